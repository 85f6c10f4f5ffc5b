// B-tree with positions against a sorted-vector model: random sorted
// batches and deletes in ascending, descending and document order; nth,
// ordinal and cursor agree; the maximum size keeps the first N; leaf
// splitting and the dump of an empty tree.  Column values come from a fake
// column reader (two integer columns per document).
#include "engine/base/structs/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Fake document list: doc -> (a, b); docs >= kDocs cannot be read.
const uint32_t kDocs = 20000;
// Holds the two column values of each document, indexed by document number. The tree reaches them
// through kOps and the model through Order, so both sort the same data. Tests change a tree and a
// sorted vector of document numbers alike, then expectSame compares structure, count and key
// order. BtreeTest::SetUp must have filled the vectors before a tree or Order reads them.
std::vector<int32_t> g_a, g_b;

// Picks the column by the first letter of its name. The whole value slot is cleared before the
// 4-byte integer goes in, so no stale bytes remain behind it. Document 0 is refused because the
// tree calls return 0 for no document.
int fakeRead(_GsvRec *, void *, uint32_t doc, const char *field, void *value) {
  if (doc == 0 || doc >= kDocs) return MSG_FAIL;
  int32_t v = field[0] == 'a' ? g_a[doc] : g_b[doc];
  std::memset(value, 0, BTREE_VALUE_SIZE);
  std::memcpy(value, &v, 4);
  return 0;
}

// Copies the integers out because the pointers need not be aligned, and compares without
// subtracting, which could overflow.
int fakeCmp(_GsvRec *, void *, const void *x, const void *y) {
  int32_t a, b;
  std::memcpy(&a, x, 4);
  std::memcpy(&b, y, 4);
  return (a > b) - (a < b);
}

const BtreeListOps kOps = {fakeRead, fakeCmp};

class BtreeTest : public zeltest::KernelTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base set-up does not stop this function by itself; the macro returns
    // before the rest runs.
    ASSERT_NO_FATAL_FAILURE(KernelTest::SetUp());
    std::mt19937 rng(99);
    g_a.resize(kDocs);
    g_b.resize(kDocs);
    for (uint32_t d = 0; d < kDocs; d++) {
      // Values run from -25 to 24, about 400 documents each, so column b and the document number
      // often decide the order.
      g_a[d] = (int32_t)(rng() % 50) - 25;  // many ties
      g_b[d] = (int32_t)(rng() % 1000);
    }
  }

  // A maxSize of 0 sets no limit, and with the default entry size an entry is just the 4-byte
  // document number. The column table is static, so the pointer in arg outlives the call, but the
  // next call rewrites it.
  Btree *open(uint32_t maxSize, uint8_t flags, bool descA, bool withB, uint16_t entrySize = 4) {
    static BtreeColSpec cols[2];
    cols[0] = BtreeColSpec{"a", descA ? 1u : 0u};
    cols[1] = BtreeColSpec{"b", 1u};  // b descending
    BtreeOpenArg arg{nullptr, &kOps, maxSize, flags, (uint8_t)(withB ? 2 : 1), entrySize, cols};
    Btree *t = nullptr;
    // ASSERT macros need a function returning void, so a failure here is recorded and a null tree
    // may come back.
    EXPECT_EQ(BtreeOpen(gsv, &arg, &t), 0);
    return t;
  }
};

// Model order of two documents; ties (no document column) are 0.
struct Order {
  bool descA, withB, docCol, docDesc;
  // Negative when x orders before y. Comparing a, then b, then the document number makes the order
  // total; without the document column, documents equal in the columns give 0.
  int operator()(uint32_t x, uint32_t y) const {
    int c = (g_a[x] > g_a[y]) - (g_a[x] < g_a[y]);
    if (descA) c = -c;
    if (c) return c;
    if (withB) {
      // The operands are swapped against column a because b is always descending.
      c = (g_b[x] < g_b[y]) - (g_b[x] > g_b[y]);
      if (c) return c;
    }
    if (docCol) {
      c = (x > y) - (x < y);
      return docDesc ? -c : c;
    }
    return 0;
  }
};

// Its ASSERTs leave only this function, so a caller goes on after a mismatch.
void expectSame(_GsvRec *gsv, Btree *t, const std::vector<uint32_t> &m) {
  ASSERT_EQ(BtreeCheck(gsv, t), 0);
  ASSERT_EQ(BtreePosCount(t), m.size());
  // One slot more than expected, so a surplus key is reported and not cut off.
  std::vector<uint32_t> got(m.size() + 1);
  ASSERT_EQ(BtreeGetKeys(gsv, t, got.data(), (uint32_t)got.size()), m.size());
  got.resize(m.size());
  ASSERT_EQ(got, m);
}

struct Mode {
  bool descA, withB;
  uint8_t flags;
  uint16_t entrySize;  // 100 bytes: leaves of 10 entries, several inner levels
};

// Stable test names, e.g. "DescA_WithB_Flags3_Size4".
std::ostream &operator<<(std::ostream &os, const Mode &m) {
  // The flags are an 8-bit type that a stream would print as a character, hence the cast.
  return os << (m.descA ? "DescA" : "AscA") << '_' << (m.withB ? "WithB" : "NoB") << "_Flags" << int(m.flags)
            << "_Size" << m.entrySize;
}

// Entries of the given size: the document, then a payload derived from it.
std::vector<unsigned char> entriesOf(const std::vector<uint32_t> &docs, uint16_t size) {
  std::vector<unsigned char> e((size_t)docs.size() * size);
  for (size_t i = 0; i < docs.size(); i++) {
    std::memcpy(&e[i * size], &docs[i], 4);
    // The payload depends on the document and the offset. With 4-byte entries the loop does not
    // run.
    for (uint16_t k = 4; k < size; k++) e[i * size + k] = (unsigned char)(docs[i] * 7 + k);
  }
  return e;
}

class BtreeModelTest : public BtreeTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(BtreeModelTest, RandomBatchesAndDeletesAgreeWithModel) {
  Mode mode = GetParam();
  Order ord{mode.descA, mode.withB, (mode.flags & BTREE_OPEN_DOCCOL) != 0,
            (mode.flags & BTREE_OPEN_DOCDESC) != 0};
  Btree *t = open(0, mode.flags, mode.descA, mode.withB, mode.entrySize);
  ASSERT_NE(t, nullptr);
  std::vector<uint32_t> m;
  std::set<uint32_t> in;
  // Seeds from the mode, so a failing parameter set replays the same steps.
  std::mt19937 rng(5 + mode.flags + 2 * mode.descA);
  auto less = [&](uint32_t x, uint32_t y) { return ord(x, y) < 0; };
  int maxLevel = 0;
  for (int step = 0; step < 60; step++) {
    int op = rng() % 5;
    // Below 100 entries every step inserts, so deletes have something to work on. Three of four
    // batches stay under 300 documents and the rest under 3000; an empty batch can occur too.
    if (op < 3 || m.size() < 100) {
      uint32_t n = rng() % (rng() % 4 ? 300 : 3000);
      std::vector<uint32_t> batch;
      for (uint32_t i = 0; i < n; i++) {
        uint32_t d = 1 + rng() % (kDocs - 1);
        // The set covers the tree and the current batch, so a document is entered at most once.
        if (in.insert(d).second) batch.push_back(d);
      }
      // Insertion expects the batch in tree order. A stable sort keeps tied documents in batch
      // order, the order the tree must show as well.
      std::stable_sort(batch.begin(), batch.end(), less);
      std::vector<unsigned char> ents = entriesOf(batch, mode.entrySize);
      ASSERT_EQ(BtreeInsertKey(gsv, t, (uint32_t)batch.size(), ents.data()), 0);
      std::vector<uint32_t> merged;
      // The batch has to be the first range, because std::merge takes equal elements from the
      // first range first.
      std::merge(batch.begin(), batch.end(), m.begin(), m.end(), std::back_inserter(merged), less);
      m = merged;  // new entries before equal old ones
    } else if (op == 3) {
      // The subtraction leaves at least 1, so the modulo is never by zero and b stays inside the
      // vector.
      uint32_t a = rng() % m.size(), b = a + rng() % std::min<size_t>(m.size() - a, 2000);
      bool toEnd = rng() % 5 == 0;
      // Both end keys are included. The key 0x7FFFFFFF stands for the end of the tree, so
      // everything from m[a] on goes.
      ASSERT_EQ(BtreeDeleteKey(gsv, t, m[a], toEnd ? 0x7FFFFFFF : m[b]), 0);
      for (uint32_t i = a; i < (toEnd ? m.size() : b + 1); i++) in.erase(m[i]);
      m.erase(m.begin() + a, toEnd ? m.end() : m.begin() + b + 1);
    } else {
      // Deletes by document number, not by position, so the victims are scattered over the tree.
      // The range may be empty or reach past the last document.
      uint32_t first = rng() % kDocs, count = rng() % 3000;
      ASSERT_EQ(BtreeDeleteRange(gsv, t, first, count), 0);
      std::vector<uint32_t> keep;
      for (uint32_t d : m) {
        if (d >= first && d < (uint64_t)first + count) in.erase(d);
        else keep.push_back(d);
      }
      m = keep;
    }
    expectSame(gsv, t, m);
    maxLevel = std::max<int>(maxLevel, t->level);
    // nth and ordinal
    for (int k = 0; k < 20 && !m.empty(); k++) {
      uint32_t i = rng() % m.size();
      // These two calls are inverses: the key at position i must report position i again.
      ASSERT_EQ(BtreeNthKey(gsv, t, i), m[i]);
      ASSERT_EQ(BtreePosKey(gsv, t, m[i]), (int64_t)i) << "doc " << m[i];
      BtreePos p;
      ASSERT_EQ(BtreeGetPos(gsv, t, m[i], &p), 0);
      // Without the document number in the order, the columns cannot tell tied documents apart, so
      // the exact hit is asserted only with it.
      if (ord.docCol) {
        ASSERT_TRUE(BtreePosExist(t, &p, m[i]));
      }
    }
    ASSERT_EQ(BtreeNthKey(gsv, t, (uint32_t)m.size()), 0u);
  }
  if (mode.entrySize == 100) {
    // With entries of 100 bytes the tree has to grow at least two levels above the leaves, or the
    // inner-node code would go untested.
    EXPECT_GE(maxLevel, 2);
  }
  // cursors both ways
  std::vector<uint32_t> fw, bw;
  // The cursor starts outside the entries, before the first or after the last, so the first step
  // returns an end entry. Document 0 ends each loop.
  BtreePosBeg(t);
  for (uint32_t d; (d = BtreePosNext(t));) fw.push_back(d);
  BtreePosEnd(t);
  for (uint32_t d; (d = BtreePosPrev(t));) bw.push_back(d);
  std::reverse(bw.begin(), bw.end());
  EXPECT_EQ(fw, m);
  EXPECT_EQ(bw, m);
  // scanning from a document finds it next (document order makes it exact)
  if (ord.docCol && !m.empty()) {
    uint32_t d = m[m.size() / 2];
    ASSERT_EQ(BtreeScanCur(gsv, t, d), 0);
    EXPECT_EQ(BtreePosNext(t), d);
  }
  // a copy holds the same entries and stays usable
  Btree *c = nullptr;
  ASSERT_EQ(BtreeCopy(gsv, t, &c), 0);
  expectSame(gsv, c, m);
  uint32_t extra[1] = {0};
  for (uint32_t d = 1; d < kDocs; d++)
    if (!in.count(d)) { extra[0] = d; break; }
  std::vector<unsigned char> ex = entriesOf({extra[0]}, mode.entrySize);
  // Inserts a document the tree does not hold, found by the loop above, so the copy must end up
  // one entry larger.
  ASSERT_EQ(BtreeInsertKey(gsv, c, 1, ex.data()), 0);
  EXPECT_EQ(BtreePosCount(c), m.size() + 1);
  EXPECT_EQ(BtreeCheck(gsv, c), 0);
  BtreeClose(gsv, c);
  BtreeClose(gsv, t);
}

INSTANTIATE_TEST_SUITE_P(Orders, BtreeModelTest,
                         ::testing::Values(Mode{false, false, BTREE_OPEN_DOCCOL, 4},
                                           Mode{true, true, BTREE_OPEN_DOCCOL, 4},
                                           Mode{false, true, BTREE_OPEN_DOCCOL | BTREE_OPEN_DOCDESC, 4},
                                           Mode{true, false, 0, 4},
                                           Mode{false, true, BTREE_OPEN_DOCCOL, 100},
                                           Mode{true, false, 0, 100},
                                           // one entry per leaf: the spreading rule must not
                                           // make more leaves than entries
                                           Mode{false, true, BTREE_OPEN_DOCCOL, 600}));

TEST_F(BtreeTest, MaximumSizeKeepsTheFirstEntries) {
  Btree *t = open(500, BTREE_OPEN_DOCCOL, false, true);
  Order ord{false, true, true, false};
  auto less = [&](uint32_t x, uint32_t y) { return ord(x, y) < 0; };
  std::vector<uint32_t> all, batch;
  std::mt19937 rng(12);
  std::set<uint32_t> used;
  for (int round = 0; round < 5; round++) {
    batch.clear();
    for (int i = 0; i < 400; i++) {
      uint32_t d = 1 + rng() % (kDocs - 1);
      if (used.insert(d).second) batch.push_back(d);
    }
    std::sort(batch.begin(), batch.end(), less);
    // Entries are 4 bytes here, so the array of document numbers is passed as it stands.
    ASSERT_EQ(BtreeInsertKey(gsv, t, (uint32_t)batch.size(), batch.data()), 0);
    all.insert(all.end(), batch.begin(), batch.end());
    std::sort(all.begin(), all.end(), less);
    // Cutting the model after each round matches the tree: an entry pushed past place 500 cannot
    // come back, since later insertions only move it further. The first round stays under the
    // limit and the second crosses it.
    if (all.size() > 500) all.resize(500);
    expectSame(gsv, t, all);
  }
  BtreeClose(gsv, t);
}

TEST_F(BtreeTest, LeavesSplitByTheDistributionRule) {
  Btree *t = open(0, BTREE_OPEN_DOCCOL, false, false);
  EXPECT_EQ(t->leafCap, 253u);
  std::vector<uint32_t> docs(253);
  for (uint32_t i = 0; i < 253; i++) docs[i] = i + 1;
  Order ord{false, false, true, false};
  std::sort(docs.begin(), docs.end(), [&](uint32_t x, uint32_t y) { return ord(x, y) < 0; });
  ASSERT_EQ(BtreeInsertKey(gsv, t, 253, docs.data()), 0);
  EXPECT_EQ(t->level, 0);  // one full leaf
  uint32_t one[1] = {300};
  // Document 300 is not among 1 to 253, so this is a true 254th entry, one more than a leaf holds.
  ASSERT_EQ(BtreeInsertKey(gsv, t, 1, one), 0);
  EXPECT_EQ(t->level, 1);  // 254 entries: two leaves of 127
  char dump[8192];
  BtreeDump(gsv, t, dump, sizeof dump);
  EXPECT_NE(std::string(dump).find("Btree current size\t = 254\n"), std::string::npos);
  EXPECT_NE(std::string(dump).find("Root: [2, "), std::string::npos) << dump;
  EXPECT_EQ(BtreeCheck(gsv, t), 0);
  BtreeClose(gsv, t);
}

TEST_F(BtreeTest, EmptyTreeAndEdges) {
  Btree *t = open(0, BTREE_OPEN_DOCCOL, false, true);
  char dump[64];
  BtreeDump(gsv, t, dump, sizeof dump);
  EXPECT_STREQ(dump, "Empty Tree.\n");
  BtreePosBeg(t);
  EXPECT_EQ(BtreePosNext(t), 0u);
  BtreePosEnd(t);
  EXPECT_EQ(BtreePosPrev(t), 0u);
  // A count of 0 accepts a null array, and the deletes below succeed on an empty tree.
  EXPECT_EQ(BtreeInsertKey(gsv, t, 0, nullptr), 0);
  EXPECT_EQ(BtreeDeleteKey(gsv, t, 0, 0), 0);
  EXPECT_EQ(BtreeDeleteKey(gsv, t, 0x7FFFFFFF, 0x7FFFFFFF), 0);
  EXPECT_EQ(BtreePosKey(gsv, t, 5), -2);
  EXPECT_EQ(BtreeNthKey(gsv, t, 0), 0u);
  uint32_t docs[3] = {10, 11, 12};
  std::sort(docs, docs + 3, [](uint32_t x, uint32_t y) { return Order{false, true, true, false}(x, y) < 0; });
  ASSERT_EQ(BtreeInsertKey(gsv, t, 3, docs), 0);
  EXPECT_EQ(BtreePosKey(gsv, t, 13), -2);     // readable but absent
  EXPECT_EQ(BtreePosKey(gsv, t, kDocs), -2);  // unreadable
  // The sign is the reverse of a usual comparator: 1 means the first document comes earlier. An
  // unreadable first document gives -2, an unreadable second one -1.
  EXPECT_EQ(BtreeComp(gsv, t, docs[0], docs[1]), 1);
  EXPECT_EQ(BtreeComp(gsv, t, docs[1], docs[0]), -1);
  EXPECT_EQ(BtreeComp(gsv, t, docs[1], docs[1]), 0);
  EXPECT_EQ(BtreeComp(gsv, t, kDocs, docs[1]), -2);
  EXPECT_EQ(BtreeComp(gsv, t, docs[1], kDocs), -1);
  // Column tables that cannot be held are refused.
  std::vector<BtreeColSpec> many(255, BtreeColSpec{"a", 0});
  BtreeOpenArg wide{nullptr, &kOps, 0, BTREE_OPEN_DOCCOL, 255, 4, many.data()};
  Btree *w = nullptr;
  // The document column would make 256 columns, more than eight bits can count. The same 255
  // columns open once the flag is cleared.
  EXPECT_EQ(BtreeOpen(gsv, &wide, &w), -2);
  EXPECT_EQ(w, nullptr);
  wide.flags = 0;
  ASSERT_EQ(BtreeOpen(gsv, &wide, &w), 0);
  BtreeClose(gsv, w);
  wide.cols = nullptr;
  EXPECT_EQ(BtreeOpen(gsv, &wide, &w), -2);
  // A column that cannot be read fails the insertion.
  uint32_t bad[1] = {kDocs + 5};
  EXPECT_EQ(BtreeInsertKey(gsv, t, 1, bad), -2);
  // The failed insertion must leave the three earlier entries and the structure intact.
  EXPECT_EQ(BtreePosCount(t), 3u);
  EXPECT_EQ(BtreeCheck(gsv, t), 0);
  BtreeDeleteRange(gsv, t, 0, kDocs);
  EXPECT_EQ(BtreePosCount(t), 0u);
  BtreeDump(gsv, t, dump, sizeof dump);
  EXPECT_STREQ(dump, "Empty Tree.\n");
  BtreeClose(gsv, t);
  BtreeClose(gsv, nullptr);
}

TEST_F(BtreeTest, KeyTextConversions) {
  char buf[32];
  int32_t v;
  int len = 0;
  // Type 16 is a signed 32-bit number; P and 0 below are unsigned, and type 0 is plain text whose
  // length leaves out the terminator.
  EXPECT_EQ(BtreeCharToType(gsv, 16, "-42", &v, &len), 0);
  EXPECT_EQ(v, -42);
  EXPECT_EQ(len, 4);
  BtreeTypeToChar(gsv, 16, &v, buf, sizeof buf);
  EXPECT_STREQ(buf, "-42");
  uint32_t u;
  EXPECT_EQ(BtreeCharToType(gsv, 'P', "4294967295", &u, &len), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  BtreeTypeToChar(gsv, '0', &u, buf, sizeof buf);
  EXPECT_STREQ(buf, "4294967295");
  // One above the largest 32-bit value, so it is refused and not wrapped to 0.
  EXPECT_EQ(BtreeCharToType(gsv, ' ', "4294967296", &u, &len), -2);
  EXPECT_EQ(BtreeCharToType(gsv, 'x', "1", &u, &len), -2);
  EXPECT_EQ(BtreeCharToType(gsv, 0, "text", buf, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_STREQ(buf, "text");
  // Nothing is cut into another key: an eleventh digit, a text longer than
  // a column value, a text buffer too small.
  u = 7;
  EXPECT_EQ(BtreeCharToType(gsv, 'P', "12345678901", &u, &len), -2);
  EXPECT_EQ(u, 7u);
  unsigned char big[2 * BTREE_VALUE_SIZE];
  std::string longText(BTREE_VALUE_SIZE, 'x');
  // The text fills the value size without room for its terminator; one character less fits. The
  // buffer is twice as large, so the limit comes from the value size.
  EXPECT_EQ(BtreeCharToType(gsv, 0, longText.c_str(), big, &len), -2);
  longText.pop_back();
  EXPECT_EQ(BtreeCharToType(gsv, 0, longText.c_str(), big, &len), 0);
  u = 4294967295u;
  char small[10];
  // Ten digits and the terminator need 11 bytes. In 10 the call fails and leaves an empty string,
  // not a shortened number.
  EXPECT_EQ(BtreeTypeToChar(gsv, 'P', &u, small, sizeof small), -2);
  EXPECT_STREQ(small, "");
  char fits[11];
  EXPECT_EQ(BtreeTypeToChar(gsv, 'P', &u, fits, sizeof fits), 0);
  EXPECT_STREQ(fits, "4294967295");
}

}  // namespace
