// The retrieval engine over partitions held in memory: ranking, ties,
// ranges already searched, progress, and the notifier's stop.
#include "engine/query/reteng.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/query/evacc.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tests/fakepost.h"
#include "engine/query/tpop.h"
#include "tests/support/support.h"

namespace {

// Gives n distinct words, each with a space in front, so it can be appended to a word: "cat" +
// filler(99) is a document of 100 words with "cat" once.
std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " f" + std::to_string(i);
  return s;
}

// Partitions of fake postings, numbered from 1, 100 documents apart.
class Parts : public RetPartSource {
 public:
  // The part holds a bare pointer to the postings, so both are kept on the heap and their
  // addresses survive growth of the vectors. The pointer and the sizes must be taken from p before
  // it is moved away.
  void Add(const std::vector<std::string>& docs) {
    auto p = std::make_unique<FakePostings>(docs);
    auto e = std::make_unique<EvPart>();
    e->docs = static_cast<uint32_t>(docs.size());
    e->postings = p.get();
    e->sizes = p->Sizes();
    e->sizes_unknown = false;
    post.push_back(std::move(p));
    part.push_back(std::move(e));
  }
  // Returns 1 with the next partition in out, or 0 at the end. The position is not rewound, so one
  // Parts serves one run. The second partition gets number 2 and first document 100; more than 100
  // documents in a partition would overlap the next one's numbers.
  int Next(_GsvRec*, RetPartInfo* out) override {
    if (at >= part.size()) return 0;
    out->part = part[at].get();
    out->number = static_cast<uint32_t>(at + 1);
    out->first_doc = static_cast<uint32_t>(at * 100);
    at++;
    return 1;
  }
  uint32_t Count() const override { return static_cast<uint32_t>(part.size()); }
  size_t at = 0;
  std::vector<std::unique_ptr<FakePostings>> post;
  std::vector<std::unique_ptr<EvPart>> part;
};

class RetEngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k = std::make_unique<zeltest::Kernel>(ZelQueryPackages);
    ASSERT_GE(k->rc, 0);
    gsv = k->gsv;
    list.reset(SrslCreate(gsv, 0, 0));
  }
  // Releases only the program that node holds now, while the kernel still exists. Tests that build
  // no expression pass null here.
  void TearDown() override { EvProgUnbind(gsv, node); }
  // Builds a flat program: one term per word, then one operator over all of them. Accrue terms
  // weigh 50 and others 100, which is where the expected scores come from. A second call
  // overwrites node, so the earlier program has to be unbound first.
  EvProgNode* words(uint16_t base, std::vector<const char*> w) {
    AccProg* p = new AccProg;
    AccAsm a(p);
    for (size_t i = 0; i < w.size(); i++) {
      a.Term(EvWrdNode(gsv, TPOP_WORD, 0, w[i]), false, base == ACC_ACCRUE ? WTOS[50] : WTOS[100]);
      // And gets one group per term: two words give the groups {0} and {1}.
      if (base == ACC_AND) p->groups.push_back({static_cast<uint16_t>(i)});
    }
    a.Op(base, static_cast<uint16_t>(w.size()), 32768);
    EXPECT_EQ(a.Finish(gsv, "q"), 0);
    return node = EvAccNode(gsv, p);
  }
  // (document, score) in rank order.
  std::vector<std::pair<uint32_t, int>> ranked(RetSearch& s) {
    // Hides the fixture's list on purpose of reading the search's own, which may be a different
    // one.
    Rsl* list = s.list;
    std::vector<std::pair<uint32_t, int>> out;
    // Ranks count from 1, so the last one equals the number of children.
    for (uint32_t r = 1; r <= list->NumChildren(list->GetRoot()); r++) {
      uint32_t n, d;
      list->NthChild(list->GetRoot(), r, &n);
      list->Leaf(n, &d);
      // The top byte of a node number is its score.
      out.push_back({d, static_cast<int>(n >> 24)});
    }
    return out;
  }
  std::unique_ptr<zeltest::Kernel> k;
  _GsvRec* gsv = nullptr;
  // Declared after k, so it is destroyed before the kernel it was created with.
  std::unique_ptr<Rsl> list;
  EvProgNode* node = nullptr;
};

// Document 0 holds both words, 1 only "cat" among 100 words, 2 only "dog" among 10, and 3 neither,
// so it must never be a hit.
std::vector<std::string> fixture() {
  return {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)};
}

TEST_F(RetEngTest, AccrueRanksAndAndMatchesBoth) {
  Parts src;
  src.Add(fixture());
  RetSearch s;
  // Two terms of weight 50 are expected to give 75, which is 100 * (1 - 0.5 * 0.5); a single one
  // gives 50 whatever the document's length.
  s.match = s.score = words(ACC_ACCRUE, {"cat", "dog"});
  s.list = list.get();
  ASSERT_EQ(RetEngRun(gsv, &s, &src), 0);
  // Ties: the newer document first.
  EXPECT_EQ(ranked(s), (std::vector<std::pair<uint32_t, int>>{{0, 75}, {2, 50}, {1, 50}}));
  EXPECT_EQ(RetProgress(&s), 100);

  // The first source is used up by its run, so the second search needs a fresh one.
  Parts again;
  again.Add(fixture());
  std::unique_ptr<Rsl> l2(SrslCreate(gsv, 0, 0));
  RetSearch t;
  // Must come before words() replaces node, or the first program would never be released. The
  // search s still points to it and must not run again.
  EvProgUnbind(gsv, node);
  t.match = t.score = words(ACC_AND, {"cat", "dog"});
  t.list = l2.get();
  ASSERT_EQ(RetEngRun(gsv, &t, &again), 0);
  EXPECT_EQ(ranked(t), (std::vector<std::pair<uint32_t, int>>{{0, 100}}));
}

TEST_F(RetEngTest, NoPartitionsMeansDoneAndNothingFound) {
  Parts none;
  RetSearch s;
  s.list = list.get();
  ASSERT_EQ(RetEngRun(gsv, &s, &none), 0);
  // With a partition count of zero, progress still has to read 100.
  EXPECT_EQ(RetProgress(&s), 100);
  EXPECT_EQ(list->NumChildren(list->GetRoot()), 0u);
}

TEST_F(RetEngTest, WithoutExpressionsEveryDocumentMatches) {
  Parts src;
  src.Add({"a", "b"});
  src.Add({"c"});
  RetSearch s;
  s.list = list.get();
  ASSERT_EQ(RetEngRun(gsv, &s, &src), 0);
  EXPECT_EQ(s.hits, 3u);
  // The later partition's documents first, each newest first.
  EXPECT_EQ(ranked(s), (std::vector<std::pair<uint32_t, int>>{{100, 100}, {1, 100}, {0, 100}}));
}

TEST_F(RetEngTest, ProcessedPartitionsAndRanges) {
  Parts src;
  src.Add({"cat", "cat", "cat", "cat"});
  src.Add({"cat"});
  RetSearch s;
  s.match = words(ACC_OR, {"cat"});
  s.list = list.get();
  // Keyed by partition number, which starts at 1; the value counts documents from the partition's
  // start.
  s.processed[1] = 2;  // documents 0 and 1 searched before
  s.processed[2] = 1;  // fully searched
  ASSERT_EQ(RetEngRun(gsv, &s, &src), 0);
  EXPECT_EQ(ranked(s), (std::vector<std::pair<uint32_t, int>>{{3, 100}, {2, 100}}));
  // The fully searched partition counts as done too, but only documents 2 and 3 of the first add
  // to docs_done.
  EXPECT_EQ(s.parts_done, 2u);
  EXPECT_EQ(s.docs_done, 2u);
}

TEST_F(RetEngTest, NotifierStopsAfterTheCurrentPartition) {
  Parts src;
  src.Add({"cat"});
  src.Add({"cat"});
  src.Add({"cat"});
  RetSearch s;
  s.match = words(ACC_OR, {"cat"});
  s.list = list.get();
  int calls = 0;
  // A nonzero return asks for the stop, here from the first call on. The run still returns 0, and
  // the hits of the finished partition stay in the list.
  s.notify = [](void* arg, int) { return ++*static_cast<int*>(arg) >= 1 ? 1 : 0; };
  s.notify_arg = &calls;
  ASSERT_EQ(RetEngRun(gsv, &s, &src), 0);
  EXPECT_EQ(s.parts_done, 1u);
  EXPECT_EQ(list->NumChildren(list->GetRoot()), 1u);
  // One partition of three, rounded down.
  EXPECT_EQ(RetProgress(&s), 33);
}

// A result list that refuses a load (out of memory) fails the search: the
// hits it could not take are not dropped from a search that says it ran.
TEST_F(RetEngTest, AListThatRefusesALoadFailsTheSearch) {
  // Forwards to a score list; its second load fails.
  struct Refusing : Rsl {
    // Only borrows the list; the fixture keeps ownership.
    explicit Refusing(Rsl* to) : in(to) {}
    int Type() const override { return in->Type(); }
    int Delete(const uint32_t* n, uint32_t c) override { return in->Delete(n, c); }
    int Merge() override { return in->Merge(); }
    int NthChild(uint32_t r, uint32_t n, uint32_t* o) override { return in->NthChild(r, n, o); }
    uint32_t NumChildren(uint32_t r) override { return in->NumChildren(r); }
    uint32_t GetRoot() override { return in->GetRoot(); }
    int Leaf(uint32_t n, uint32_t* d) override { return in->Leaf(n, d); }
    int Find(uint32_t st, uint32_t d, uint32_t* o) override { return in->Find(st, d, o); }
    int Load(const uint16_t* h, uint32_t c, uint32_t f, uint32_t t,
             const unsigned char* sc) override {
      // Counts before comparing, so the first load goes through and the second fails without
      // reaching the inner list.
      return ++loads_seen == 2 ? MSG_FAIL : in->Load(h, c, f, t, sc);
    }
    uint32_t Rank(uint32_t n) override { return in->Rank(n); }
    int Comp(uint32_t a, uint32_t b) override { return in->Comp(a, b); }
    int IdToNth(uint32_t d) override { return in->IdToNth(d); }
    int DeleteRange(uint32_t f, uint32_t c) override { return in->DeleteRange(f, c); }
    void Ids(std::vector<uint32_t>* o) override { in->Ids(o); }
    Rsl* in;
    int loads_seen = 0;
  } refusing(list.get());
  Parts src;
  // Each partition has one hit to load, so the refusal falls on the second and leaves a third that
  // must stay unsearched.
  for (int i = 0; i < 3; i++) src.Add({"cat"});
  RetSearch s;
  s.match = words(ACC_OR, {"cat"});
  s.list = &refusing;
  EXPECT_EQ(RetEngRun(gsv, &s, &src), MSG_FAIL);
  EXPECT_LT(s.status, 0);
  EXPECT_EQ(s.parts_done, 2u) << "no partition searched after the refusal";
}

TEST(PretProc, PendingGivesTheRangeStillToSearch) {
  PretProc* m = PretProcCreate();
  ASSERT_NE(m, nullptr);
  // Start values that match no expected result, so the checks show that both were written.
  uint32_t first = 9, n = 9;
  // Returns 0 while something is left to search; an unknown partition is pending as a whole.
  EXPECT_EQ(PretProcPending(m, 7, 10, &first, &n), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(n, 10u);
  ASSERT_EQ(PretProcInsert(m, 7, 4), 0);
  EXPECT_EQ(PretProcPending(m, 7, 10, &first, &n), 0) << "the partition grew";
  EXPECT_EQ(first, 4u);
  // 10 documents less the 4 already searched.
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(PretProcInsert(m, 7, 10), 0);
  // All 10 are searched, so nothing is pending and the result is 1.
  EXPECT_EQ(PretProcPending(m, 7, 10, &first, &n), 1);
  EXPECT_EQ(PretProcDelete(m, 7), 0);
  // A second delete finds no entry and returns 1; after it the range starts at 0 again.
  EXPECT_EQ(PretProcDelete(m, 7), 1);
  EXPECT_EQ(PretProcPending(m, 7, 10, &first, &n), 0);
  EXPECT_EQ(first, 0u);
  PretProcDestroy(m);
}

}  // namespace
