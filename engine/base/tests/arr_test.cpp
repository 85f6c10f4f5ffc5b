// Arrays: sparse arrays, segmented arrays and chunked arrays against
// std::vector/std::map models; the sorted index; scratch buffers; token
// queues with their deferred release.
#include "engine/base/structs/arr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Runs each container beside a standard-library model, applies the same change to both and
// compares the two. The generators have fixed seeds, so a failing run repeats exactly. Return
// codes count as much as contents: 0 is success, -2 an index or slot that is not there, 1 a key
// not found or an empty queue. The release checks watch side effects instead: a global sum of
// kinds, and the bytes that leave a heap.
class ArrTest : public zeltest::KernelTest {};

TEST_F(ArrTest, SparseArrayAgreesWithModel) {
  EXPECT_EQ(what_power(0), -1);
  EXPECT_EQ(what_power(256), 8);
  ARRSP *a = nullptr;
  ASSERT_EQ(ARRSP_alloc(gsv, &a, 1000, 12), 0);
  struct E { uint32_t x, y, z; };
  std::map<uint32_t, E> m;
  std::mt19937 rng(2);
  for (int i = 0; i < 5000; i++) {
    // Three of four indices stay below 100000, which makes rewrites of a used index likely; the
    // rest spread over the full 32-bit range.
    uint32_t idx = rng() % 4 ? rng() % 100000 : rng();
    E e{idx, (uint32_t)i, 7};
    ASSERT_EQ(ARRSP_set(gsv, a, idx, &e), 0);
    m[idx] = e;
  }
  uint32_t maxi = m.rbegin()->first;
  EXPECT_EQ(ARRSP_maxelem(gsv, a), maxi + 1);
  for (auto &[k, v] : m) {
    E got;
    ASSERT_EQ(ARRSP_get(gsv, a, k, &got), 0);
    ASSERT_EQ(got.y, v.y);
  }
  // never written and below maxelem: its block does not exist
  uint32_t hole = 0x7FFFFFF0;
  while (m.count(hole)) hole++;
  // Only a hole below the highest written index tests the missing block; above it the index would
  // simply be past the end.
  if (hole < maxi) {
    EXPECT_EQ(ARRSP_get(gsv, a, hole, nullptr), -2);
  }
  // the last index: its count has no 32-bit room, so maxelem stops there
  // rather than wrapping to 0
  E top{1, 2, 3}, got{};
  ASSERT_EQ(ARRSP_set(gsv, a, 0xFFFFFFFFu, &top), 0);
  EXPECT_EQ(ARRSP_maxelem(gsv, a), 0xFFFFFFFFu);
  ASSERT_EQ(ARRSP_get(gsv, a, 0xFFFFFFFFu, &got), 0);
  EXPECT_EQ(got.z, 3u);
  // A write at a low index must not pull the maximum down again.
  ARRSP_set(gsv, a, 5, &top);
  EXPECT_EQ(ARRSP_maxelem(gsv, a), 0xFFFFFFFFu);
  ARRSP_free(gsv, a);
}

TEST_F(ArrTest, SegmentedArrayAgreesWithModel) {
  Arrx *a = nullptr;
  ASSERT_EQ(ArrxCreate(gsv, &a), 0);
  std::vector<ArrxValue> m;
  // reserving 600 at once takes two segments of at most 512
  ASSERT_EQ(ArrxExtend(gsv, a, 600, 0), 0);
  for (int i = 0; i < 600; i++) {
    // The shift leaves the low 32 bits zero, so a value cut to 32 bits would read back as 0 and
    // show up.
    ASSERT_EQ(ArrxAdd(gsv, a, (ArrxValue)i << 33), i);
    m.push_back((ArrxValue)i << 33);
  }
  EXPECT_EQ(ArrxAdd(gsv, a, 1), -2);  // nothing reserved any more
  EXPECT_EQ(a->nsegs, 2);
  std::mt19937 rng(8);
  for (int step = 0; step < 3000; step++) {
    int op = rng() % 6;
    if (op == 0) {
      uint32_t n = 1 + rng() % 700;
      int front = rng() % 2;
      ASSERT_EQ(ArrxExtend(gsv, a, n, front), 0);
      // The whole reservation is filled before the next step, so no reserved slot is open when a
      // delete or truncate runs. The model inserts at the index ArrxAdd reports; for a front
      // reservation these must run 0, 1, 2 and so on.
      for (uint32_t i = 0; i < n; i++) {
        ArrxValue v = rng();
        int64_t idx = ArrxAdd(gsv, a, v);
        ASSERT_GE(idx, 0);
        m.insert(m.begin() + idx, v);
        if (front) {
          ASSERT_EQ((uint32_t)idx, i);
        }
      }
    } else if (op <= 2 && !m.empty()) {
      uint32_t i = rng() % m.size();
      ASSERT_EQ(ArrxDelete(gsv, a, i), 0);
      m.erase(m.begin() + i);
    } else if (op == 3 && !m.empty()) {
      uint32_t i = rng() % m.size();
      ArrxWrite(gsv, a, i, 42);
      m[i] = 42;
    } else if (op == 4 && rng() % 20 == 0) {
      // Reached in about one step of 120, since a truncation throws away much of what the other
      // steps built. The new size is below the old one, so this never grows the array.
      uint32_t n = m.empty() ? 0 : rng() % m.size();
      ArrxTruncate(gsv, a, n);
      m.resize(n);
    } else {
      for (uint32_t i = 0; i < m.size(); i += 1 + rng() % 50) ASSERT_EQ(ArrxRead(gsv, a, i), m[i]);
    }
    ASSERT_EQ(ArrxSize(gsv, a), m.size());
    for (uint32_t s = 0; s < a->nsegs; s++) ASSERT_LE(a->segs[s].used, 512);
  }
  for (uint32_t i = 0; i < m.size(); i++) ASSERT_EQ(ArrxRead(gsv, a, i), m[i]);
  // One past the end, a read gives 0 while a write is refused.
  EXPECT_EQ(ArrxRead(gsv, a, (uint32_t)m.size()), 0u);
  EXPECT_EQ(ArrxWrite(gsv, a, (uint32_t)m.size(), 1), -2);
  ArrxFree(gsv, a);
}

TEST_F(ArrTest, ChunkedArrayAndSortedIndex) {
  MARR1 *a = nullptr;
  ASSERT_EQ(MARR1_alloc(gsv, &a, 0, 4), 0);
  std::vector<uint32_t> m;
  std::mt19937 rng(4);
  for (int i = 0; i < 1500; i++) {
    // The position may equal the size, which appends. With 1500 insertions and a removal on every
    // third round, 1000 elements remain.
    uint32_t pos = m.empty() ? 0 : rng() % (m.size() + 1), v = rng();
    ASSERT_EQ(MARR1_insert(gsv, a, pos, &v), 0);
    m.insert(m.begin() + pos, v);
    if (i % 3 == 0) {
      uint32_t r = rng() % m.size();
      ASSERT_EQ(MARR1_remove(gsv, a, r), 0);
      m.erase(m.begin() + r);
    }
  }
  ASSERT_EQ(MARR1_size(gsv, a), m.size());
  for (uint32_t i = 0; i < m.size(); i++) ASSERT_EQ(MARR1_get_long(gsv, a, i), m[i]);
  MARR1 *b = nullptr;
  ASSERT_EQ(MARR1_alloc(gsv, &b, 3, 4), 0);
  ASSERT_EQ(MARR1_copy(gsv, b, a), 0);
  for (uint32_t i = 0; i < m.size(); i++) ASSERT_EQ(MARR1_get_long(gsv, b, i), m[i]);
  uint32_t out;
  EXPECT_EQ(MARR1_get(gsv, a, (uint32_t)m.size(), &out), -2);
  MARR1_free(gsv, a);
  MARR1_free(gsv, b);

  // A sorted index over records keyed by a table of strings.
  static std::vector<std::string> keys;
  keys = {"pear", "apple", "fig", "kiwi", "banana"};
  MEMDX *x = nullptr;
  ASSERT_EQ(MEMDX_create(gsv, &x), 0);
  // The strings are static, so this lambda reads them without a capture and can still convert to a
  // plain function pointer.
  auto cmp = [](void *, const void *key, uint32_t rec) {
    return std::string((const char *)key).compare(keys[rec]);
  };
  for (uint32_t r = 0; r < keys.size(); r++)
    ASSERT_EQ(MEMDX_reindex(gsv, x, cmp, nullptr, r, keys[r].c_str(), 1), 0);
  std::vector<std::string> order;
  // The index holds record numbers, not keys, so each one is looked up in the key table.
  for (uint32_t i = 0; i < keys.size(); i++) order.push_back(keys[MARR1_get_long(gsv, x->index, i)]);
  EXPECT_EQ(order, (std::vector<std::string>{"apple", "banana", "fig", "kiwi", "pear"}));
  int64_t pos;
  uint32_t rec;
  // Position and record number are both 3 here only by coincidence: kiwi is fourth in sorted order
  // and also fourth in the table.
  EXPECT_EQ(MEMDX_find(gsv, x, cmp, nullptr, "kiwi", &pos, &rec), 0);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(rec, 3u);
  // A miss returns 1 and sets pos to the entry the key would follow, or -1 when it belongs before
  // the first.
  EXPECT_EQ(MEMDX_find(gsv, x, cmp, nullptr, "cherry", &pos, &rec), 1);
  EXPECT_EQ(pos, 1);  // after banana
  EXPECT_EQ(MEMDX_find(gsv, x, cmp, nullptr, "aaa", &pos, &rec), 1);
  EXPECT_EQ(pos, -1);
  keys[0] = "aardvark";  // record 0 changes its key
  // The comparator reads the current key table, so the new key must be stored before this call.
  // Record 0 moves from last place to first, giving the record order 0, 1, 4, 2, 3 that the checks
  // below rely on.
  ASSERT_EQ(MEMDX_reindex(gsv, x, cmp, nullptr, 0, keys[0].c_str(), 2), 0);
  EXPECT_EQ(MARR1_get_long(gsv, x->index, 0), 0u);
  EXPECT_EQ(MEMDX_search(gsv, x, 4), 2);
  uint32_t r = 99;
  // The mode picks what is given: 2 finds a record by key, 3 takes a position and returns the
  // record, 1 takes a record and returns its position.
  EXPECT_EQ(MEMDX_mapindex(gsv, x, cmp, nullptr, "fig", 2, nullptr, &r), 0);
  EXPECT_EQ(r, 2u);
  pos = 4;
  EXPECT_EQ(MEMDX_mapindex(gsv, x, cmp, nullptr, nullptr, 3, &pos, &r), 0);
  EXPECT_EQ(keys[r], "kiwi");
  r = 4;  // banana
  EXPECT_EQ(MEMDX_mapindex(gsv, x, cmp, nullptr, nullptr, 1, &pos, &r), 0);
  EXPECT_EQ(pos, 2);
  MEMDX_free(gsv, x);
}

// Sums the kinds released. The test uses 1, 2 and 4, so each sum names exactly which entries are
// gone: 1 is the first alone, 7 is all three.
int g_released;
void release(_GsvRec *, void *, int kind, void *) { g_released += kind; }

TEST_F(ArrTest, TokenQueueReleasesConsumedEntriesLater) {
  TokQueue *q = nullptr;
  ASSERT_EQ(TokQueueCreate(gsv, &q, nullptr), 0);
  g_released = 0;
  TokQueuePut(q, 1, (void *)11, release, nullptr);
  TokQueuePut(q, 2, (void *)22, release, nullptr);
  TokQueuePut(q, 4, (void *)44, release, nullptr);
  int kind;
  void *v;
  ASSERT_EQ(TokQueueGet(q, &kind, &v), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(g_released, 0);  // still valid until the next get
  ASSERT_EQ(TokQueueGet(q, &kind, &v), 0);
  EXPECT_EQ(v, (void *)22);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(TokQueueIsEmpty(q), 0);
  // Releases both the entry handed out last and the one never fetched, which takes the sum from 1
  // to 7.
  TokQueueFlush(q);
  EXPECT_EQ(g_released, 7);
  EXPECT_EQ(TokQueueIsEmpty(q), 1);
  EXPECT_EQ(TokQueueGet(q, &kind, &v), 1);
  TokQueueDestroy(q);

  // The standard release frees token data by kind: count the huge blocks
  // that leave a heap of their own (every block is made huge to be seen).
  struct { int kind; int freed; } kinds[] = {{258, 2}, {313, 2}, {306, 1}, {308, 2}, {340, 3}, {257, 0}};
  const size_t kBlock = 20000;
  for (auto &k : kinds) {
    Heap *h = HEAP_create(gsv, 0, 0, "tokdata");
    ASSERT_NE(h, nullptr);
    void **data = (void **)HEAP_alloc_huge(gsv, h, kBlock, -1);
    for (int w = 0; w < 4; w++) data[w] = HEAP_alloc_huge(gsv, h, kBlock, -1);
    size_t before = HEAP_size(gsv, h);
    ASSERT_EQ(TokQueueCreate(gsv, &q, nullptr), 0);
    // The entry is never fetched, so destroying the queue has to release it; the heap travels
    // along as the callback's last argument.
    TokQueuePut(q, k.kind, data, TokQueueFreeTokData, h);
    TokQueueDestroy(q);
    size_t gone = before - HEAP_size(gsv, h);
    // Bounds the drop from both sides: for two freed blocks it must be at least 40000 and below
    // 60000 bytes, which leaves room for overhead per block.
    EXPECT_GE(gone, k.freed * kBlock) << k.kind;
    EXPECT_LT(gone, (k.freed + 1) * kBlock) << k.kind;
    HEAP_destroy(gsv, h);
  }

  ReBuf b;
  ASSERT_EQ(ReBufInit(gsv, &b, nullptr, 10), 0);
  // A smaller request keeps the size at 10; only a larger one changes it.
  ASSERT_EQ(ReBufSet(&b, 5), 0);
  EXPECT_EQ(b.size, 10u);
  ASSERT_EQ(ReBufSet(&b, 40000), 0);
  EXPECT_EQ(b.size, 40000u);
  ReBufFree(&b);
}

}  // namespace
