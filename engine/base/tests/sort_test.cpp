// Sorting: the quicksorts against std::sort, list and permutation sorts
// against std::stable_sort, the built-in orders at the edges of the signed
// and unsigned ranges, and the yield hook.
#include "engine/base/structs/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Feeds the sort routines fixed and pseudo-random input and compares most results with what the
// standard library makes of the same data. The fixture supplies gsv, the kernel record that the
// sort calls take. Generators are seeded with constants, so a failing round comes back on the next
// run. Where equal elements can be told apart, the checks either demand the stable order or look
// only at the values.
class SortTest : public zeltest::KernelTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function; this wrapper stops here
    // too.
    ASSERT_NO_FATAL_FAILURE(KernelTest::SetUp());
    ASSERT_NE(gsv, nullptr);
  }
};

// Values that stress three-way comparison: both ends of both ranges.
std::vector<uint32_t> edgy(std::mt19937 &rng, size_t n) {
  // Read as signed, 0x7FFFFFFF is the largest value, 0x80000000 the smallest and 0xFFFFFFFF is -1,
  // so signed and unsigned orders disagree, and a comparison by plain subtraction would overflow.
  static const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE,
                                   0xFFFFFFFF};
  std::vector<uint32_t> v(n);
  for (auto &x : v) {
    // About a quarter of the values are edges and a quarter lie in 0..15, which gives many
    // duplicates; the rest are arbitrary.
    switch (rng() % 4) {
    case 0: x = edges[rng() % 8]; break;
    case 1: x = rng() % 16; break;
    default: x = (uint32_t)rng();
    }
  }
  return v;
}

TEST_F(SortTest, Qsort4AgreesWithStdSortForEveryCode) {
  std::mt19937 rng(42);
  for (int round = 0; round < 300; round++) {
    // Rounds 0 to 39 use their own number as length, so the empty, one-element and other tiny
    // arrays are each tried; later lengths reach 2999.
    size_t n = round < 40 ? round : rng() % 3000;
    std::vector<uint32_t> v = edgy(rng, n);
    for (int code = 1; code <= 4; code++) {
      std::vector<uint32_t> got = v, want = v;
      ASSERT_EQ(SortQsort4(gsv, got.data(), (uint32_t)n, code), 0);
      switch (code) {
      case 1: std::sort(want.begin(), want.end()); break;
      case 2: std::sort(want.begin(), want.end(), std::greater<uint32_t>()); break;
      case 3:
        std::sort(want.begin(), want.end(),
                  [](uint32_t a, uint32_t b) { return (int32_t)a < (int32_t)b; });
        break;
      case 4:
        std::sort(want.begin(), want.end(),
                  [](uint32_t a, uint32_t b) { return (int32_t)a > (int32_t)b; });
        break;
      }
      ASSERT_EQ(got, want) << "code " << code << " n " << n;
    }
  }
}

TEST_F(SortTest, Qsort2AndGenericAndPointerAgreeWithStdSort) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    size_t n = round < 30 ? round : rng() % 2000;
    std::vector<uint16_t> v(n);
    // About a third of the values are 0x8000 or 0xFFFF, giving long runs of equal keys that are
    // negative when read as signed.
    for (auto &x : v) x = (rng() % 3) ? (uint16_t)rng() : (uint16_t)(rng() % 4 ? 0x8000 : 0xFFFF);
    for (int code = 1; code <= 4; code++) {
      std::vector<uint16_t> got = v, want = v;
      ASSERT_EQ(SortQsort2(gsv, got.data(), (uint32_t)n, code), 0);
      // Widening decides the order: 0xFFFF becomes 65535 for codes 1 and 2 but -1 for 3 and 4. Odd
      // codes ascend, even codes descend.
      auto key = [code](uint16_t a) -> int32_t { return code <= 2 ? (int32_t)a : (int16_t)a; };
      std::sort(want.begin(), want.end(), [&](uint16_t a, uint16_t b) {
        return code % 2 ? key(a) < key(b) : key(a) > key(b);
      });
      ASSERT_EQ(got, want) << "code " << code;
    }
    // 12-byte records by their first word (signed), then second.
    struct Rec { int32_t a; uint32_t b; uint32_t c; };
    std::vector<Rec> recs(n);
    for (auto &r : recs) r = Rec{(int32_t)(rng() % 50) - 25, (uint32_t)rng() % 7, (uint32_t)rng()};
    std::vector<Rec> want = recs;
    // Comparing all three words leaves ties only between identical records, so an unstable sort
    // still has one right answer and the memcmp below is fair. Three 4-byte fields leave no
    // padding to differ.
    auto cmp = [](_GsvRec *, const void *x, const void *y) {
      const Rec *p = (const Rec *)x, *q = (const Rec *)y;
      if (p->a != q->a) return p->a < q->a ? -1 : 1;
      if (p->b != q->b) return p->b < q->b ? -1 : 1;
      return p->c < q->c ? -1 : p->c > q->c ? 1 : 0;
    };
    ASSERT_EQ(SortQsort(gsv, recs.data(), (uint32_t)n, sizeof(Rec), cmp), 0);
    std::sort(want.begin(), want.end(), [&](const Rec &x, const Rec &y) { return cmp(nullptr, &x, &y) < 0; });
    for (size_t i = 0; i < n; i++) ASSERT_EQ(std::memcmp(&recs[i], &want[i], sizeof(Rec)), 0);
    // Pointers ordered by what they point to.
    std::vector<uint32_t> vals(n);
    std::vector<void *> ptrs(n);
    // vals has its full size before addresses are taken, so the pointers stay valid. Equal values
    // may come out in either order, hence only the pointed-to values are checked.
    for (size_t i = 0; i < n; i++) { vals[i] = (uint32_t)rng() % 100; ptrs[i] = &vals[i]; }
    ASSERT_EQ(SortQsortPtr(gsv, ptrs.data(), (uint32_t)n, [](_GsvRec *, void *x, void *y) {
      uint32_t p = *(uint32_t *)x, q = *(uint32_t *)y;
      return (p > q) - (p < q);
    }), 0);
    for (size_t i = 1; i < n; i++) ASSERT_LE(*(uint32_t *)ptrs[i - 1], *(uint32_t *)ptrs[i]);
  }
}

TEST_F(SortTest, BuiltInOrdersAtTheEdges) {
  uint32_t a[] = {1, 3, 2};
  SortQsort4(gsv, a, 3, SORT_UNS_DSC);
  EXPECT_EQ(std::vector<uint32_t>(a, a + 3), (std::vector<uint32_t>{3, 2, 1}));
  uint32_t b[] = {0xFFFFFFFF, 1};
  SortQsort4(gsv, b, 2, SORT_SGN_ASC);
  EXPECT_EQ(b[0], 0xFFFFFFFFu);  // -1 before 1
  SortQsort4(gsv, b, 2, SORT_UNS_ASC);
  EXPECT_EQ(b[0], 1u);
  EXPECT_EQ(b[1], 0xFFFFFFFFu);
  uint32_t c[] = {0x80000000, 0x7FFFFFFF};
  // As signed numbers c[1] is the maximum and c[0] the minimum; unsigned, c[0] is larger by one.
  // Both calls must therefore return a positive result.
  EXPECT_GT(Sort4SgnAsc(gsv, &c[1], &c[0]), 0);
  EXPECT_GT(Sort4UnsAsc(gsv, &c[0], &c[1]), 0);
  uint32_t d[] = {5, 4};
  EXPECT_EQ(SortQsort4(gsv, d, 2, 9), -2);  // unknown order: untouched
  EXPECT_EQ(d[0], 5u);
}

// A comparison that is no order at all (every element "after" every
// other) sorts nothing sensibly, but stays inside the array.
TEST_F(SortTest, InconsistentComparisonStaysInsideTheArray) {
  for (uint32_t n : {2u, 3u, 5u, 17u, 300u}) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = i;
    ASSERT_EQ(SortQsort(gsv, v.data(), n, 4, [](_GsvRec *, const void *, const void *) { return 1; }), 0);
    std::vector<void *> p(n);
    for (uint32_t i = 0; i < n; i++) p[i] = &v[i];
    ASSERT_EQ(SortQsortPtr(gsv, p.data(), n, [](_GsvRec *, void *, void *) { return 1; }), 0);
    // Sorting v afterwards must give back 0..n-1, which exposes an element lost or doubled by the
    // first sort. It has to come after the pointer sort, since p points into v.
    std::sort(v.begin(), v.end());
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(v[i], i);  // a permutation of what was there
  }
}

// SortLink is told no link offsets, so the position of next and prev at the start matters. seq
// holds the input position and tells equal keys apart.
struct Node {
  Node *next;
  Node *prev;
  int key;
  int seq;
};

TEST_F(SortTest, LinkSortIsStableAndRebuildsBackLinks) {
  std::mt19937 rng(3);
  auto cmp = [](_GsvRec *, const void *a, const void *b) {
    int x = ((const Node *)a)->key, y = ((const Node *)b)->key;
    return (x > y) - (x < y);
  };
  void *head = nullptr;
  ASSERT_EQ(SortLink(gsv, &head, cmp, 1), 0);  // empty list stays empty
  EXPECT_EQ(head, nullptr);
  for (int round = 0; round < 50; round++) {
    size_t n = round < 5 ? round : rng() % 700;
    std::vector<Node> nodes(n);
    for (size_t i = 0; i < n; i++) {
      // prev starts null throughout, so correct back links after the sort can only come from
      // SortLink.
      nodes[i] = Node{i + 1 < n ? &nodes[i + 1] : nullptr, nullptr, (int)(rng() % 20) - 10, (int)i};
    }
    head = n ? &nodes[0] : nullptr;
    ASSERT_EQ(SortLink(gsv, &head, cmp, 1), 0);
    // Only key and seq of this copy are used; its links still point into nodes.
    std::vector<Node> want = nodes;
    std::stable_sort(want.begin(), want.end(), [](const Node &a, const Node &b) { return a.key < b.key; });
    Node *prev = nullptr;
    size_t i = 0;
    for (Node *p = (Node *)head; p; p = p->next, i++) {
      // Stops the walk if the links form a cycle, and keeps want[i] in range.
      ASSERT_LT(i, n);
      EXPECT_EQ(p->seq, want[i].seq);
      EXPECT_EQ(p->prev, prev);
      prev = p;
    }
    // A chain that ends early, having dropped nodes, is caught here.
    EXPECT_EQ(i, n);
  }
}

TEST_F(SortTest, YSortGivesTheStablePermutation) {
  const char recs[] = {'b', 'a', 'b'};
  auto cmp = [](_GsvRec *, const void *a, const void *b) {
    return (int)*(const char *)a - (int)*(const char *)b;
  };
  uint32_t *perm = nullptr;
  ASSERT_EQ(YSort(gsv, recs, 3, 1, cmp, &perm), 0);
  // The 'a' at index 1 comes first, then the two 'b's in input order, 0 before 2. The array comes
  // from YSort and is handed back through YSortFreeRecnos.
  EXPECT_EQ(std::vector<uint32_t>(perm, perm + 3), (std::vector<uint32_t>{1, 0, 2}));
  YSortFreeRecnos(gsv, perm);

  std::mt19937 rng(11);
  for (int round = 0; round < 40; round++) {
    uint32_t n = round < 4 ? round : rng() % 5000;
    std::vector<int32_t> v(n);
    for (auto &x : v) x = (int32_t)(rng() % 100) - 50;
    uint32_t *p = nullptr;
    ASSERT_EQ(YSort(gsv, v.data(), n, 4, Sort4SgnAsc, &p), 0);
    std::vector<uint32_t> want(n);
    for (uint32_t i = 0; i < n; i++) want[i] = i;
    // Stable sorting of the indices 0..n-1 by the values they select gives the expected
    // permutation; v itself is never moved.
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return v[a] < v[b]; });
    ASSERT_EQ(std::vector<uint32_t>(p, p + n), want);
    YSortFreeRecnos(gsv, p);
  }
}

int g_yields[1000];
int countYield(void *, int flag) {
  // flag indexes the array directly, so codes outside 0..999 are left uncounted.
  if (flag >= 0 && flag < 1000) g_yields[flag]++;
  return 0;
}

TEST_F(SortTest, YieldHookIsCalledWithTheRoutineCodes) {
  // The counters are global and must be cleared before the hook is installed.
  std::memset(g_yields, 0, sizeof g_yields);
  UTL_set_yield(gsv, countYield, nullptr);
  uint32_t a[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 3, 1};
  SortQsort4(gsv, a, 12, SORT_UNS_ASC);
  EXPECT_TRUE(std::is_sorted(a, a + 12));
  EXPECT_GT(g_yields[702], 0);
  // The list runs 3, 1, 2, so a correct sort must change the head. Keys this small make the
  // subtracting comparison below free of overflow.
  Node n[3] = {{&n[1], nullptr, 3, 0}, {&n[2], nullptr, 1, 1}, {nullptr, nullptr, 2, 2}};
  void *head = &n[0];
  SortLink(gsv, &head, [](_GsvRec *, const void *x, const void *y) {
    return ((const Node *)x)->key - ((const Node *)y)->key;
  }, 0);
  EXPECT_EQ(((Node *)head)->key, 1);
  EXPECT_GT(g_yields[709], 0);
  EXPECT_GT(g_yields[710], 0);
}

}  // namespace
