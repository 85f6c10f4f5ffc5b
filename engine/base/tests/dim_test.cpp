// Dimension sets, run trees, position lists and range maps against
// std::map models under random write/delete/read/count/loop sequences,
// plus the structural cases (run joining, limits, splits, refusal of
// stretches past the last position, freezing into the position list).
#include "engine/base/structs/dim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <random>
#include <vector>

#include "engine/base/structs/avl.h"
#include "engine/base/structs/map.h"
#include "engine/base/structs/pos.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Runs random and hand-picked operations on dimension sets and on the structures beneath them, and
// compares contents and shape. A Tdim keeps positions in two places: a write to a listed position
// changes its slot in the position list, other writes go to the run tree, and reads and counts
// combine both. The kind decides which values survive and how buffers are laid out, one byte per
// position for TDIM_BYTES and one bit otherwise. Tests create and destroy their own objects on the
// gsv handle from the kernel fixture.
class DimTest : public zeltest::KernelTest {};

// Model: position -> value of every present position.
using Model = std::map<uint32_t, unsigned>;

// Gives the value that a set of this kind reads back after v is written. Ranges hold 1 even for a
// written 0, bits hold 0 or 1, and bytes keep the low eight bits, so 100 reads back as 1, 1 and
// 100.
unsigned norm(int kind, unsigned v) {
  return kind == TDIM_RANGES ? 1 : kind == TDIM_BITS ? (v != 0) : (v & 0xFF);
}

// Compares n positions from lo with the model three ways: read as one stretch, read one by one,
// and counted. An absent position and a present one holding 0 both read as 0, so only the counts
// tell them apart.
void checkAgainst(_GsvRec *gsv, Tdim *s, int kind, const Model &m, uint32_t lo, uint32_t n) {
  // read: buffer form depends on the kind
  std::vector<unsigned char> buf(kind == TDIM_BYTES ? n : (n + 7) / 8, 0xCC);
  // The buffer was filled with 0xCC, so bytes that the read fails to write show up as wrong
  // values.
  ASSERT_EQ(TdimRead(gsv, s, lo, n, buf.data()), 0);
  for (uint32_t i = 0; i < n; i++) {
    auto it = m.find(lo + i);
    unsigned want = it == m.end() ? 0 : it->second;
    // Bits are packed lowest first: position lo + 10 is bit 2 of buf[1].
    unsigned got = kind == TDIM_BYTES ? buf[i] : (buf[i / 8] >> (i % 8)) & 1;
    if (kind != TDIM_BYTES) want = want != 0;
    ASSERT_EQ(got, want) << "read at " << lo + i;
    // Starts at 99, a mark that makes a read which stores nothing for an absent position visible.
    uint32_t one = 99;
    TdimRead1(gsv, s, lo + i, &one);
    ASSERT_EQ(one, it == m.end() ? 0 : it->second) << "read1 at " << lo + i;
  }
  uint32_t present = 0, nonzero = 0, wp = 0, wn = 0;
  // The end is computed in 64 bits so that a stretch reaching the top of the 32-bit space cannot
  // wrap to a small number.
  for (auto it = m.lower_bound(lo); it != m.end() && it->first < (uint64_t)lo + n; ++it) {
    wp++;
    if (it->second) wn++;
  }
  int rc = TdimPoscnt(gsv, s, lo, n, &present, &nonzero);
  ASSERT_EQ(present, wp);
  ASSERT_EQ(nonzero, wn);
  // The count returns 1 when some position of the stretch is absent and 0 when all are present.
  ASSERT_EQ(rc, wp < n ? 1 : 0);
}

// Loop over the whole set: maximal stretches of consecutive present
// positions holding one value.
void checkLoop(_GsvRec *gsv, Tdim *s, const Model &m) {
  // Built from the model by extending a stretch while the next position follows on with the same
  // value: 5 and 6 holding 1 and 7 holding 2 give (5, 2, 1) and (7, 1, 2).
  std::vector<std::tuple<uint32_t, uint32_t, unsigned>> want;
  for (auto it = m.begin(); it != m.end();) {
    uint32_t f = it->first, len = 0;
    unsigned v = it->second;
    while (it != m.end() && it->first == f + len && it->second == v) { ++it; ++len; }
    want.emplace_back(f, len, v);
  }
  std::vector<std::tuple<uint32_t, uint32_t, unsigned>> got;
  // The loop starts from cursor 0 and keeps its place there; after the -1 at the end the cursor
  // stands at 0xFFFFFFFF.
  uint32_t cursor = 0, f, len, v;
  int rc;
  while ((rc = TdimLoop(gsv, s, &cursor, &f, &len, &v)) == 0) got.emplace_back(f, len, v);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(cursor, 0xFFFFFFFFu);
  EXPECT_EQ(got, want);
}

// Takes the kind as its parameter, so the model test runs once for ranges, bits and bytes.
class DimModelTest : public DimTest, public ::testing::WithParamInterface<int> {};

// Applies 1500 random operations to a set and to the model side by side, with a comparison at
// intervals and at the end. The seed depends on the kind alone, so a failing sequence can be
// repeated.
TEST_P(DimModelTest, RandomOperationsAgreeWithModel) {
  const int kind = GetParam();
  gsv->debug |= 4;  // the run tree checks itself around every change
  Tdim *s = nullptr;
  ASSERT_EQ(TdimCreate(gsv, &s, kind), 0);
  Model m;
  std::set<uint32_t> listed;  // positions of the position list
  std::mt19937 rng(1000 + kind);
  const uint32_t base = 0xFFFF0000u;  // near the top of the space too
  for (int step = 0; step < 1500; step++) {
    uint32_t region = (rng() % 2) ? 0 : base;
    // About three counts in four are at most 40, the rest go up to 3000, longer than one bit or
    // byte run may be. Even base + 5999 + 3000 stays below the last position, so no stretch is
    // refused here.
    uint32_t first = region + rng() % 6000, count = 1 + rng() % (rng() % 4 ? 40 : 3000);
    int op = rng() % 10;
    if (op < 3) {  // single writes
      // Favours 0 and 100 so that neighbours often hold equal values and runs get joined; 100 is
      // also what a null buffer writes to a byte set.
      unsigned v = (rng() % 3 == 0) ? 0 : (rng() % 2 ? 100 : rng() % 256);
      ASSERT_EQ(TdimWrite1(gsv, s, first, v), 0);
      m[first] = norm(kind, v);
    } else if (op < 6) {  // stretch writes: uniform or mixed arrays
      std::vector<unsigned char> vals(kind == TDIM_BYTES ? count : (count + 7) / 8);
      int pattern = rng() % 4;
      // Two of the four patterns fill the buffer evenly, which lets the set store one value for
      // the run; the other two are random bytes.
      for (auto &x : vals) x = pattern == 0 ? 0 : pattern == 1 ? (kind == TDIM_BYTES ? 77 : 0xFF) : (unsigned char)rng();
      bool null = rng() % 8 == 0;
      ASSERT_EQ(TdimWrite(gsv, s, first, count, null ? nullptr : vals.data()), 0);
      for (uint32_t i = 0; i < count; i++) {
        // A null buffer means 100 for each position of a byte set and 1 for the other kinds.
        unsigned v = null ? (kind == TDIM_BYTES ? 100 : 1)
                          : kind == TDIM_BYTES ? vals[i] : (vals[i / 8] >> (i % 8)) & 1;
        m[first + i] = norm(kind, v);
      }
    } else if (op < 8) {
      ASSERT_EQ(TdimDelete(gsv, s, first, count), 0);
      m.erase(m.lower_bound(first), m.lower_bound(first + count));
      for (auto it = listed.lower_bound(first); it != listed.end() && *it < (uint64_t)first + count; ++it)
        m[*it] = 0;  // listed positions keep their slot with 0
    } else if (op == 9 && rng() % 6 == 0) {  // freeze into the position list
      Tdim *c = nullptr;
      ASSERT_EQ(TdimCreate(gsv, &c, kind), 0);
      // Compressing empties the run tree of s, so a copy made beforehand has to supply the values
      // for the reload.
      ASSERT_EQ(TdimCopy(gsv, s, c), 0);
      ASSERT_EQ(TdimCompress(gsv, s), 0);
      std::set<uint32_t> pick;
      for (auto &kv : m)
        if (rng() % 2) pick.insert(kv.first);
      // Adds positions that may not be in the set; once listed they count as present with value 0.
      for (int i = 0; i < 20; i++) pick.insert(region + rng() % 6000);
      std::vector<uint32_t> pos(pick.begin(), pick.end());
      ASSERT_EQ(SlstReLoad(gsv, s->list, c, pos.data(), (uint32_t)pos.size()), 0);
      // After the reload the set holds exactly the picked positions, so the model drops the rest.
      Model nm;
      for (uint32_t p : pos) nm[p] = m.count(p) ? m[p] : 0;
      m = nm;
      listed = pick;
      TdimDestroy(gsv, c);
    } else if (op == 8) {  // copy and continue on the copy
      Tdim *c = nullptr;
      ASSERT_EQ(TdimCreate(gsv, &c, kind), 0);
      ASSERT_EQ(TdimCopy(gsv, s, c), 0);
      // Going on with the copy after the original is gone shows that the copy stands alone. It
      // must carry the position list too, since listed stays as it was.
      TdimDestroy(gsv, s);
      s = c;
    } else {
      // This is also where the op 9 steps end up that did not freeze. The start is held at 0,
      // because first - 50 is unsigned and would wrap.
      checkAgainst(gsv, s, kind, m, first > 50 ? first - 50 : 0, count + 100);
    }
    if (step % 100 == 99) {
      ASSERT_EQ(AvlCheck(gsv, s->runs, "model"), 0);
      Model runsOnly;  // the loop walks the run tree only
      for (auto &kv : m)
        if (!listed.count(kv.first)) runsOnly.insert(kv);
      checkLoop(gsv, s, runsOnly);
    }
  }
  checkAgainst(gsv, s, kind, m, 0, 6200);
  checkAgainst(gsv, s, kind, m, base, 0xFFFFFFFFu - base);
  TdimDestroy(gsv, s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DimModelTest, ::testing::Values(TDIM_RANGES, TDIM_BITS, TDIM_BYTES));

// Sixteen positions from 0xFFFFFFF0 end exactly at 0xFFFFFFFF; a seventeenth would wrap to 0, so
// the write is refused with -2 and the earlier contents stay.
TEST_F(DimTest, StretchPastTheLastPositionIsRefused) {
  for (int kind : {TDIM_RANGES, TDIM_BITS, TDIM_BYTES}) {
    Tdim *s = nullptr;
    ASSERT_EQ(TdimCreate(gsv, &s, kind), 0);
    EXPECT_EQ(TdimWrite(gsv, s, 0xFFFFFFF0u, 16, nullptr), 0);  // ends at the last position
    EXPECT_EQ(TdimWrite(gsv, s, 0xFFFFFFF0u, 17, nullptr), -2);
    EXPECT_EQ(TdimWrite1(gsv, s, 0xFFFFFFFFu, 1), 0);
    uint32_t v = 0;
    TdimRead1(gsv, s, 0xFFFFFFFFu, &v);
    EXPECT_EQ(v, kind == TDIM_BYTES ? 1u : 1u);
    uint32_t present = 0;
    TdimPoscnt(gsv, s, 0, 0xFFFFFFFFu, &present, nullptr);
    EXPECT_EQ(present, 15u);  // [0xFFFFFFF0, 0xFFFFFFFF) of the count's stretch
    TdimDestroy(gsv, s);
  }
  Tdim *none = nullptr;
  EXPECT_EQ(TdimCreate(gsv, &none, 3), -2);  // unknown kind
  EXPECT_EQ(none, nullptr);
}

// Looks at how runs are stored. The third 32-bit word of a node's data tells the form: TDIM_SET
// for one value over the whole run, TDIM_BUFFER for values kept per position.
TEST_F(DimTest, UniformWritesNeedNoBufferAndBuffersCollapse) {
  Tdim *s = nullptr;
  ASSERT_EQ(TdimCreate(gsv, &s, TDIM_BITS), 0);
  std::vector<unsigned char> ones(300 / 8 + 1, 0xFF);
  ASSERT_EQ(TdimWrite(gsv, s, 1000, 300, ones.data()), 0);
  AvlNode *n = AvlFirst(gsv, s->runs);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->length, 300u);
  EXPECT_EQ(AvlNext(gsv, s->runs, n), nullptr);
  EXPECT_EQ(((uint32_t *)n->data())[2], (uint32_t)TDIM_SET);
  TdimDestroy(gsv, s);

  ASSERT_EQ(TdimCreate(gsv, &s, TDIM_BYTES), 0);
  unsigned char mixed[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(TdimWrite(gsv, s, 50, 10, mixed), 0);
  n = AvlFirst(gsv, s->runs);
  EXPECT_EQ(((uint32_t *)n->data())[2], (uint32_t)TDIM_BUFFER);
  // Until the tenth write the run still holds different values; only then are all of them 42 and
  // the buffer can go.
  for (uint32_t i = 0; i < 10; i++) TdimWrite1(gsv, s, 50 + i, 42);
  n = AvlFirst(gsv, s->runs);
  EXPECT_EQ(((uint32_t *)n->data())[2], (uint32_t)TDIM_SET);  // collapsed to one byte value
  uint32_t v;
  TdimRead1(gsv, s, 55, &v);
  EXPECT_EQ(v, 42u);
  // Runs of bits and bytes stay within 2048 positions.
  ASSERT_EQ(TdimWrite(gsv, s, 10000, 1500, nullptr), 0);
  // Touches the first stretch with the same value, but 3000 positions exceed the limit of 2048, so
  // the last position must lie in another run than the first.
  ASSERT_EQ(TdimWrite(gsv, s, 11500, 1500, nullptr), 0);
  n = AvlSearch(gsv, s->runs, 10000, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_LE(n->length, 2048u);
  EXPECT_NE(AvlSearch(gsv, s->runs, 12999, 0), n);
  TdimDestroy(gsv, s);

  // Writes in descending order join touching runs as well.
  for (int kind : {TDIM_BITS, TDIM_BYTES}) {
    ASSERT_EQ(TdimCreate(gsv, &s, kind), 0);
    for (uint32_t p = 5000; p >= 1; p--) ASSERT_EQ(TdimWrite1(gsv, s, p, p % 3), 0);
    // 5000 positions need at least three runs of 2048; without joining there would be thousands.
    EXPECT_LE(AvlNodeCount(s->runs), 4u);
    for (uint32_t p = 1; p <= 5000; p++) {
      uint32_t v;
      TdimRead1(gsv, s, p, &v);
      ASSERT_EQ(v, kind == TDIM_BITS ? (p % 3 != 0) : p % 3) << p;
    }
    for (AvlNode *r = AvlFirst(gsv, s->runs); r; r = AvlNext(gsv, s->runs, r)) EXPECT_LE(r->length, 2048u);
    TdimDestroy(gsv, s);
  }
}

// Works on the run tree directly: touching writes join, deleting inside a run splits it, and a
// range read reports the gaps as well as the runs.
TEST_F(DimTest, RunTreeJoinsSplitsAndFillsGaps) {
  Avl *t = nullptr;
  ASSERT_EQ(AvlCreate(gsv, &t, 1, -1, 0, nullptr), 0);
  AvlReq r{};
  r.first = 10; r.length = 10;
  AvlWrite(gsv, t, &r);
  // Runs 10 to 19 and 20 to 29 touch, so one node with first 10 and length 20 remains.
  r.first = 20;
  AvlWrite(gsv, t, &r);
  ASSERT_EQ(AvlNodeCount(t), 1u);
  EXPECT_EQ(AvlFirst(gsv, t)->length, 20u);
  static std::string dump;
  dump.clear();
  // The handler is a plain function pointer, so the lambda cannot capture anything and writes to a
  // static string instead.
  MsgHandlerSet(gsv, [](_GsvRec *, void *, MessageClass, int, const char *, const char *text) { dump += text; },
                nullptr);
  AvlDump(gsv, t);
  EXPECT_EQ(dump.find("T:: Key: 10, Range: 20, Node: 0x"), 0u) << dump;
  // Taking 15 out of 10 to 29 leaves 10 to 14 and 16 to 29.
  AvlDelete(gsv, t, 15, 1);
  ASSERT_EQ(AvlNodeCount(t), 2u);
  EXPECT_EQ(AvlSearch(gsv, t, 14, 0)->first, 10u);
  EXPECT_EQ(AvlSearch(gsv, t, 14, 0)->length, 5u);
  EXPECT_EQ(AvlSearch(gsv, t, 16, 0)->first, 16u);
  EXPECT_EQ(AvlSearch(gsv, t, 15, 0), nullptr);
  // The last argument says what to do on a miss: 0 returns null, 1 gives the next run above and -1
  // the one below.
  EXPECT_EQ(AvlSearch(gsv, t, 15, 1)->first, 16u);
  EXPECT_EQ(AvlSearch(gsv, t, 15, -1)->first, 10u);
  // Empties the tree but keeps it usable, as the dump after it shows.
  AvlInit(gsv, t);
  dump.clear();
  AvlDump(gsv, t);
  EXPECT_EQ(dump, "<Empty Tree>\n");
  AvlDestroy(gsv, t);

  // A range read visits gap, run, gap.
  static std::vector<std::pair<bool, uint32_t>> calls;
  calls.clear();
  AvlCallbacks cb{};
  // A null node marks a gap. The recorded number is the end of the piece relative to the request:
  // for 0 to 99 with a run at 40 to 49 that is 40, 50 and 100.
  cb.get = [](_GsvRec *, Avl *, AvlNode *n, uint32_t, AvlReq *, uint32_t roff, uint32_t count) {
    calls.emplace_back(n != nullptr, roff + count);
    return 0;
  };
  ASSERT_EQ(AvlCreate(gsv, &t, 1, -1, 0, &cb), 0);
  r.first = 40; r.length = 10;
  AvlWrite(gsv, t, &r);
  r.first = 0; r.length = 100;
  AvlReadRange(gsv, t, &r);
  EXPECT_EQ(calls, (std::vector<std::pair<bool, uint32_t>>{{false, 40}, {true, 50}, {false, 100}}));
  AvlDestroy(gsv, t);
}

// Makes and deletes thousands of single-position runs, so the tree has to rebalance often, then
// compares the node count and the order with a std::map.
TEST_F(DimTest, ManyRunsStayBalanced) {
  Avl *t = nullptr;
  ASSERT_EQ(AvlCreate(gsv, &t, 1, 0, 0, nullptr), 0);
  std::mt19937 rng(77);
  std::map<uint32_t, bool> m;
  for (int i = 0; i < 4000; i++) {
    // Even positions leave a gap of at least one between neighbours, so no two runs are joined and
    // nodes match map entries one to one.
    uint32_t p = (rng() % 20000) * 2;  // never touching: one node each
    AvlReq r{};
    r.first = p; r.length = 1;
    if (rng() % 3) { AvlWrite(gsv, t, &r); m[p] = true; }
    else { AvlDelete(gsv, t, p, 1); m.erase(p); }
  }
  ASSERT_EQ(AvlCheck(gsv, t, "balance"), 0);
  EXPECT_EQ(AvlNodeCount(t), m.size());
  auto it = m.begin();
  for (AvlNode *n = AvlFirst(gsv, t); n; n = AvlNext(gsv, t, n), ++it) ASSERT_EQ(n->first, it->first);
  AvlDestroy(gsv, t);
}

// Follows one small byte set from the run tree into the position list, then writes, counts and
// deletes with both parts in use.
TEST_F(DimTest, FreezingMovesRunsIntoThePositionList) {
  Tdim *s = nullptr;
  ASSERT_EQ(TdimCreate(gsv, &s, TDIM_BYTES), 0);
  // Position 102 is present with value 0, which differs from being absent: the counts below
  // include it as present but not as nonzero.
  unsigned char v[5] = {10, 20, 0, 40, 50};
  TdimWrite(gsv, s, 100, 5, v);
  // Install listed positions with values from a copy of the set.
  Tdim *src = nullptr;
  ASSERT_EQ(TdimCreate(gsv, &src, TDIM_BYTES), 0);
  ASSERT_EQ(TdimCopy(gsv, s, src), 0);
  ASSERT_EQ(TdimCompress(gsv, s), 0);
  EXPECT_EQ(AvlFirst(gsv, s->runs), nullptr);
  uint32_t listed, nonzero, unmapped;
  EXPECT_EQ(SlstPoscnt(gsv, s->list, 98, 10, &listed, &nonzero, &unmapped), 1);
  // Between compressing and reloading, the five written positions 100 to 104 count as unmapped.
  EXPECT_EQ(unmapped, 5u);
  uint32_t pos[] = {100, 101, 102, 103, 104, 200};
  ASSERT_EQ(SlstReLoad(gsv, s->list, src, pos, 6), 0);
  uint32_t x;
  TdimRead1(gsv, s, 101, &x);
  EXPECT_EQ(x, 20u);
  TdimWrite1(gsv, s, 200, 9);  // listed: written in place, not in the run tree
  EXPECT_EQ(AvlFirst(gsv, s->runs), nullptr);
  TdimRead1(gsv, s, 200, &x);
  EXPECT_EQ(x, 9u);
  uint32_t present = 0, nz = 0;
  // The 101 positions from 100 to 200 hold six present ones. 102 is 0, so the nonzero ones are
  // 100, 101, 103, 104 and 200.
  EXPECT_EQ(TdimPoscnt(gsv, s, 100, 101, &present, &nz), 1);
  EXPECT_EQ(present, 6u);
  EXPECT_EQ(nz, 5u);
  // A stretch write over listed positions updates them in the list.
  unsigned char w[3] = {7, 8, 9};
  // This stretch is shared out: 200 gets its 8 in the list, while 199 and 201 are not listed and
  // go to the run tree.
  TdimWrite(gsv, s, 199, 3, w);
  TdimRead1(gsv, s, 200, &x);
  EXPECT_EQ(x, 8u);
  TdimPoscnt(gsv, s, 199, 3, &present, &nz);
  EXPECT_EQ(present, 3u);
  TdimDelete(gsv, s, 100, 2);  // listed positions keep their slot with 0
  TdimRead1(gsv, s, 100, &x);
  EXPECT_EQ(x, 0u);
  uint32_t idx = 0, f, len;
  unsigned char val;
  ASSERT_EQ(SlstLoop(gsv, s->list, &idx, &f, &len, &val), 0);
  EXPECT_EQ(f, 100u);
  EXPECT_EQ(len, 3u);  // 100, 101 deleted to 0 and 102 written as 0
  EXPECT_EQ(val, 0);
  unsigned char rv;
  // Position 5 is not in the list, which gives 1 instead of 0.
  EXPECT_EQ(SlstRead1(gsv, s->list, 5, &rv), 1);
  TdimDestroy(gsv, s);
  TdimDestroy(gsv, src);
  // A long list: counts beyond 65535 are kept.
  Slst *l = nullptr;
  ASSERT_EQ(SlstNew(gsv, &l), 0);
  std::vector<uint32_t> many(70000);
  // Steps of 3 keep the positions apart, so 70000 separate entries are needed, with the last at
  // 209997.
  for (uint32_t i = 0; i < many.size(); i++) many[i] = i * 3;
  ASSERT_EQ(SlstReLoad(gsv, l, nullptr, many.data(), (uint32_t)many.size()), 0);
  EXPECT_EQ(SlstWrite1(gsv, l, 69999 * 3, 5), 0);
  EXPECT_EQ(SlstRead1(gsv, l, 69999 * 3, &rv), 0);
  EXPECT_EQ(rv, 5);
  SlstFree(gsv, l);
}

// Checks a map from ranges to values, where equal neighbours join and an overlapping insert
// replaces, and then a map that hands out ids for object pointers.
TEST_F(DimTest, RangeMapsAndObjectMaps) {
  Nmap *m = nullptr;
  ASSERT_EQ(NmapCreate(gsv, &m, 1, 4), 0);
  NmapInsert(gsv, m, 10, 10, 7);
  NmapInsert(gsv, m, 20, 5, 7);   // joins: equal value
  NmapInsert(gsv, m, 25, 5, 8);   // touching, other value: separate
  NmapInsert(gsv, m, 12, 2, 9);   // replaces inside: splits
  uint32_t len, off;
  uint64_t val;
  ASSERT_EQ(NmapFind(gsv, m, 15, &len, &off, &val), 0);
  EXPECT_EQ(val, 7u);
  EXPECT_EQ(len, 10u);  // 15..24
  ASSERT_EQ(NmapFind(gsv, m, 13, &len, &off, &val), 0);
  EXPECT_EQ(val, 9u);
  ASSERT_EQ(NmapFind(gsv, m, 11, &len, &off, &val), 0);
  EXPECT_EQ(val, 7u);
  EXPECT_EQ(NmapFind(gsv, m, 30, &len, &off, &val), -2);
  // Positions 10 to 29 are covered without a gap, since the insert of 9 replaced values and added
  // no positions.
  EXPECT_EQ(NmapCount(gsv, m, 0, 100), 20u);
  uint32_t cursor = 0, p;
  std::vector<uint64_t> seen;
  while (NmapNext(gsv, m, &cursor, &p, &len, &val) == 0) seen.push_back(val);
  // The ranges in order: 10 to 11 hold 7, 12 to 13 hold 9, 14 to 24 hold 7 and 25 to 29 hold 8.
  EXPECT_EQ(seen, (std::vector<uint64_t>{7, 9, 7, 8}));
  NmapDestroy(gsv, m);
  Nmap *bad = nullptr;
  EXPECT_EQ(NmapCreate(gsv, &bad, 0, 3), -2);

  Omap *o = nullptr;
  ASSERT_EQ(OmapCreate(gsv, &o), 0);
  static int objs[100];
  std::vector<uint32_t> ids;
  // Ids start at 1, so objs[i] gets id i + 1.
  for (int i = 0; i < 100; i++) ids.push_back(OmapInsert(gsv, o, &objs[i]));
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[99], 100u);
  EXPECT_EQ(OmapFind(gsv, o, 50), &objs[49]);
  EXPECT_EQ(OmapDelete(gsv, o, 50), 0);
  EXPECT_EQ(OmapDelete(gsv, o, 50), -2);
  EXPECT_EQ(OmapDelete(gsv, o, 60000), -2);
  EXPECT_EQ(OmapFind(gsv, o, 50), nullptr);
  EXPECT_EQ(OmapDelete(gsv, o, 7), 0);
  // Freed ids are reused like a stack: 50 was freed before 7, so 7 comes back first. From here id
  // 7 holds objs[0] and id 50 holds objs[1].
  EXPECT_EQ(OmapInsert(gsv, o, &objs[0]), 7u);   // last freed first
  EXPECT_EQ(OmapInsert(gsv, o, &objs[1]), 50u);
  uint32_t c = 0;
  int n = 0;
  while (OmapLoop(gsv, o, &c)) n++;
  EXPECT_EQ(n, 100);
  EXPECT_EQ(c, 65535u);
  // The dump: values through the formatter, then the free ids.
  static std::vector<std::pair<int, std::string>> lines;
  lines.clear();
  // Captures nothing, for the same reason as the dump handler above, so the lines go to a static
  // vector.
  MsgHandlerSet(gsv, [](_GsvRec *, void *, MessageClass, int number, const char *, const char *text) {
    lines.emplace_back(number, text);
  }, nullptr);
  MsgClassPushMask(gsv, 0xFFFF);
  OmapDelete(gsv, o, 3);
  OmapDelete(gsv, o, 9);
  OmapDump(gsv, o, [](void *, void *v, char *text, int size) {
    // Prints the object's index in objs, not its id, which is why id 1 shows as 0.
    std::snprintf(text, size, "%d ", (int)((int *)v - objs));
  }, nullptr);
  ASSERT_GE(lines.size(), 3u);
  auto firstFree = std::find_if(lines.begin(), lines.end(), [](auto &l) { return l.first == MN_OMAP_DUMP_FREE; });
  ASSERT_NE(firstFree, lines.end());
  // last freed first, then the spare slots of the table (ids 101 up)
  EXPECT_EQ(firstFree->second.substr(0, 12), "9 3 101 102 ");
  EXPECT_EQ(lines.back().first, MN_OMAP_DUMP_FREE);
  EXPECT_EQ(lines.front().first, MN_OMAP_DUMP_VALUES);
  EXPECT_EQ(lines.front().second.substr(0, 8), "0 1 3 4 ");  // ids 1, 2, 4, 5 hold objs 0, 1, 3, 4
  // The last line is left out of the length check.
  for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_LE(lines[i].second.size(), 64u);
  OmapDestroy(gsv, o);
}

}  // namespace
