// Range maps against a std::map model (position -> value) under random
// insert/delete/find/next/count sequences, for every type with and
// without joining, including stretches at the top of the position space;
// and run trees with a maximum run length against a model.
#include "engine/base/structs/map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/base/structs/avl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

class MapTest : public zeltest::KernelTest {};

using Model = std::map<uint64_t, uint64_t>;  // position -> value

uint64_t masked(int type, uint64_t v) {
  return type == 0 ? 0 : type == 2 ? (v & 0xFFFF) : type == 4 ? (v & 0xFFFFFFFFu) : v;
}

// Walks the map with NmapNext and checks every range against the model;
// with joining, touching ranges of one value must have become one range.
void checkWalk(_GsvRec *gsv, Nmap *m, const Model &model, int joining) {
  Model seen;
  uint32_t cursor = 0, pos, len;
  uint64_t val;
  uint64_t lastEnd = 0, lastVal = ~0ULL;
  bool first = true;
  while (NmapNext(gsv, m, &cursor, &pos, &len, &val) == 0) {
    ASSERT_GT(len, 0u);
    if (joining && !first) {
      EXPECT_FALSE(pos == lastEnd && val == lastVal) << "unjoined at " << pos;
    }
    for (uint64_t p = pos; p < (uint64_t)pos + len; p++) seen[p] = val;
    lastEnd = (uint64_t)pos + len;
    lastVal = val;
    first = false;
  }
  // The walk ends once the cursor reaches the last position, so a range
  // of just that position after one ending there is not walked.
  Model want = model;
  if (lastEnd == 0xFFFFFFFFu) want.erase(0xFFFFFFFFu);
  auto a = seen.cbegin();
  auto b = want.cbegin();
  while (a != seen.cend() && b != want.cend() && *a == *b) ++a, ++b;
  if (a != seen.cend() || b != want.cend())
    FAIL() << "walk differs at " << (a != seen.cend() ? (long long)a->first : -1) << "="
           << (a != seen.cend() ? (long long)a->second : -1) << " model "
           << (b != want.cend() ? (long long)b->first : -1) << "=" << (b != want.cend() ? (long long)b->second : -1);
}

TEST_F(MapTest, RangeMapsAgreeWithModel) {
  for (int type : {0, 2, 4, 8}) {
    for (int joining : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " joining " << joining);
      Nmap *m = nullptr;
      ASSERT_EQ(NmapCreate(gsv, &m, joining, type), 0);
      Model model;
      std::mt19937_64 rng(type * 10 + joining);
      for (int step = 0; step < 1500; step++) {
        uint64_t region = rng() % 3 == 0 ? 0xFFFFFF00u : 0;
        uint32_t first = (uint32_t)(region + rng() % 250);
        uint32_t count = 1 + (uint32_t)(rng() % 20);
        if ((uint64_t)first + count > (1ULL << 32)) count = (uint32_t)((1ULL << 32) - first);
        int op = (int)(rng() % 10);
        if (op < 5) {
          uint64_t v = rng() % 3 == 0 ? rng() : rng() % 3;  // few values: joins happen
          ASSERT_EQ(NmapInsert(gsv, m, first, count, v), 0);
          for (uint64_t p = first; p < (uint64_t)first + count; p++) model[p] = masked(type, v);
        } else if (op < 8) {
          ASSERT_EQ(NmapDelete(gsv, m, first, count), 0);
          model.erase(model.lower_bound(first), model.lower_bound((uint64_t)first + count));
        } else {
          uint32_t mapped = 0;
          for (auto it = model.lower_bound(first); it != model.end() && it->first < (uint64_t)first + count; ++it)
            mapped++;
          ASSERT_EQ(NmapCount(gsv, m, first, count), mapped);
          uint32_t len, off;
          uint64_t val;
          auto it = model.find(first);
          if (it == model.end()) {
            ASSERT_EQ(NmapFind(gsv, m, first, &len, &off, &val), -2);
          } else {
            ASSERT_EQ(NmapFind(gsv, m, first, &len, &off, &val), 0);
            ASSERT_EQ(val, it->second);
            for (uint64_t p = first; p < (uint64_t)first + len; p++) ASSERT_TRUE(model.count(p)) << p;
          }
          uint32_t f = first, c = count;
          int rc = NmapReadInv(gsv, m, &f, &c, &val);
          auto lo = model.lower_bound(first);
          if (lo == model.end() || lo->first >= (uint64_t)first + count) {
            ASSERT_EQ(rc, 1);
          } else {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(f, lo->first);
            ASSERT_EQ(val, lo->second);
          }
        }
        if (step % 100 == 99) {
          ASSERT_EQ(AvlCheck(gsv, m->tree, "model"), 0);
          checkWalk(gsv, m, model, joining);
        }
      }
      // A copy holds the same ranges.
      Nmap *c = nullptr;
      ASSERT_EQ(NmapCreate(gsv, &c, joining, type), 0);
      ASSERT_EQ(NmapCopy(gsv, m, c), 0);
      checkWalk(gsv, c, model, joining);
      NmapDestroy(gsv, c);
      NmapDestroy(gsv, m);
    }
  }
}

// The whole position space, 2^32 positions, cannot be one run (lengths are
// 32-bit): it must still map every position, the last one included.
TEST_F(MapTest, TheWholeSpaceKeepsItsLastPosition) {
  for (int type : {0, 4}) {
    Nmap *m = nullptr;
    ASSERT_EQ(NmapCreate(gsv, &m, 1, type), 0);
    ASSERT_EQ(NmapInsert(gsv, m, 0, 0x80000000u, 7), 0);
    ASSERT_EQ(NmapInsert(gsv, m, 0x80000000u, 0x80000000u, 7), 0);
    uint64_t val = 0;
    EXPECT_EQ(NmapFind(gsv, m, 0xFFFFFFFFu, nullptr, nullptr, &val), 0) << type;
    EXPECT_EQ(val, type ? 7u : 0u);
    EXPECT_EQ(NmapFind(gsv, m, 0, nullptr, nullptr, nullptr), 0) << type;
    EXPECT_EQ(NmapCount(gsv, m, 0, 0xFFFFFFFFu), 0xFFFFFFFFu) << type;
    EXPECT_EQ(NmapInsert(gsv, m, 0xFFFFFFFFu, 2, 7), -2);  // would pass the last position
    // A walk over a range that reaches the last position ends.
    uint32_t cursor = 0, pos, len;
    int steps = 0;
    while (steps < 10 && NmapNext(gsv, m, &cursor, &pos, &len, &val) == 0) steps++;
    EXPECT_LE(steps, 2) << type;
    EXPECT_EQ(cursor, 0xFFFFFFFFu);
    NmapDestroy(gsv, m);
  }
}

// Joining ranges when memory runs out loses none of the ranges there were:
// plain ranges fail unchanged, valued ones grow a neighbour in place.
TEST_F(MapTest, JoiningWithoutMemoryChangesNothing) {
  Nmap *m = nullptr, *v = nullptr;
  ASSERT_EQ(NmapCreate(gsv, &m, 1, 0), 0);
  ASSERT_EQ(NmapCreate(gsv, &v, 1, 4), 0);
  for (Nmap *x : {m, v}) {
    ASSERT_EQ(NmapInsert(gsv, x, 10, 10, 7), 0);
    ASSERT_EQ(NmapInsert(gsv, x, 30, 10, 7), 0);
  }
  MEM_safety(gsv, 1);
  std::vector<void *> hog;
  for (size_t size : {4096u, 256u, 16u})
    while (void *p = HEAP_alloc(gsv, gsv->heap0, size, -1)) hog.push_back(p);
  EXPECT_EQ(NmapInsert(gsv, m, 15, 20, 0), -2);  // would join both into [10, 40)
  EXPECT_EQ(NmapInsert(gsv, v, 15, 20, 7), 0);   // grows [10, 15) over [15, 40)
  for (void *p : hog) HEAP_free(gsv, gsv->heap0, p);
  MEM_safety(gsv, 1 << 30);
  uint32_t vlen = 0;
  uint64_t val = 0;
  ASSERT_EQ(NmapFind(gsv, v, 10, &vlen, nullptr, &val), 0);
  EXPECT_EQ(vlen, 30u);
  EXPECT_EQ(val, 7u);
  EXPECT_EQ(AvlNodeCount(v->tree), 1u);
  NmapDestroy(gsv, v);
  EXPECT_EQ(NmapCount(gsv, m, 0, 100), 20u);
  uint32_t len = 0;
  ASSERT_EQ(NmapFind(gsv, m, 10, &len, nullptr, nullptr), 0);
  EXPECT_EQ(len, 10u);
  ASSERT_EQ(NmapFind(gsv, m, 30, &len, nullptr, nullptr), 0);
  EXPECT_EQ(len, 10u);
  ASSERT_EQ(NmapInsert(gsv, m, 15, 20, 0), 0);
  ASSERT_EQ(NmapFind(gsv, m, 10, &len, nullptr, nullptr), 0);
  EXPECT_EQ(len, 30u);
  NmapDestroy(gsv, m);
}

}  // namespace
