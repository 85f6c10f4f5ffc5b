// Prepared retrieval over partitions on disk: a search made from cardas
// and a filter text, run over the session's partitions, read by rank; the
// search table's ids; searching again after a partition arrives; the load
// callback's stop; a failed creation leaving nothing behind; partitions
// opened while a search runs; match and score fields; the explicit
// partition list of the engine preferences.
#include "engine/query/pret.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/config/pref.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/ksv.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/retpart.h"
#include "engine/query/tests/partfix.h"
#include "engine/query/tpop.h"
#include "tests/support/retrieval.h"

namespace {

using zeltest::Ranked;

// Adds to the retrieval fixture a way to write a partition and open it in one call. OpenB is
// public because the load callback open_b calls it from outside the class.
class PretTest : public zeltest::RetrievalTest {
 protected:
  PretTest() : RetrievalTest("pret") {}
  void SetUp() override {
    RetrievalTest::SetUp();
    cfg.autowild = 0;
  }
  Partition* Open(const std::string& name, const std::vector<std::string>& docs, uint32_t id) {
    // A failed assertion inside Write returns only from Write, so the open below is still tried;
    // tests that need the partition check the pointer they get.
    partfix::Write(gsv, dir, name, docs, id);
    return OpenPart(name);
  }

 public:
  // Partition "b" ("cat"), written once.
  Partition* OpenB() {
    // The files stay on disk after the partition is closed, so a second call only has to open them
    // again.
    if (!wrote_b) partfix::Write(gsv, dir, "b", {"cat"}, 10);
    wrote_b = true;
    return OpenPart("b");
  }
  bool wrote_b = false;
};

TEST_F(PretTest, SearchRanksAndSearchesOnlyNewPartitionsAgain) {
  Partition* a = Open("a", {"cat dog", "cat f1 f2 f3", "dog", "bird"}, 1);
  ASSERT_NE(a, nullptr);
  PretSpec spec;
  // One carda both selects and scores. A document with both words scores 75 and one with a single
  // word 50; "bird" has neither and is no hit.
  spec.carda = spec.score_carda = Carda("cat Accrue dog");
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
  ASSERT_EQ(Run(s), 0) << k.log.Text();
  // Results carry document numbers of the session, so expectations are built from the partition's
  // first number and not from the ids stored on disk.
  uint32_t f = a->first;
  // f + 2 comes before f + 1 because equal scores go to the higher document number first.
  EXPECT_EQ(Read(s), (Ranked{{f, 75}, {f + 2, 50}, {f + 1, 50}}));
  intptr_t v = 0;
  EXPECT_EQ(PretGetInfo(s, PRET_I_PROGRESS, &v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_EQ(PretGetInfo(s, PRET_I_STATUS, &v), 0);
  EXPECT_EQ(v, 0);

  Partition* b = Open("b", {"dog cat"}, 10);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Run(s), 0);
  // Three hits from the first partition and one from the second. Searching the first one twice
  // would give 7.
  EXPECT_EQ(PretHits(s), 4u) << "the first partition is not searched again";
  EXPECT_EQ(Read(s), (Ranked{{b->first, 75}, {f, 75}, {f + 2, 50}, {f + 1, 50}}));
}

TEST_F(PretTest, FilterTextNarrowsTheMatchAndNoMatchTakesEveryDocument) {
  Partition* a = Open("a", {"cat dog", "cat", "dog"}, 1);
  ASSERT_NE(a, nullptr);
  PretSpec spec;
  spec.carda = Carda("cat");
  spec.filter = "dog";
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
  ASSERT_EQ(Run(s), 0);
  // The filter removes the document that has only "cat". Without a score carda a hit scores 100.
  EXPECT_EQ(Read(s), (Ranked{{a->first, 100}}));
  // a filter text that is negated whole keeps its NOT
  spec.filter = "Not dog";
  Pret* without = nullptr;
  ASSERT_EQ(PretCreate(gsv, &without, &spec), 0) << k.log.Text();
  ASSERT_EQ(Run(without), 0);
  EXPECT_EQ(Read(without), (Ranked{{a->first + 1, 100}}));
  Pret* all = nullptr;
  // A null spec sets no condition, so all three documents are hits.
  ASSERT_EQ(PretCreate(gsv, &all, nullptr), 0);
  ASSERT_EQ(Run(all), 0);
  EXPECT_EQ(Read(all).size(), 3u);
}

TEST_F(PretTest, SearchIdsDifferForOneSlotAndFindTheirSearch) {
  Pret* s1 = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s1, nullptr), 0);
  intptr_t id1 = 0, id2 = 0;
  PretGetInfo(s1, PRET_I_ID, &id1);
  // The second argument picks the kind of key: 0 looks up by search id, 1 by the list that
  // PretList returns.
  EXPECT_EQ(PretFind(gsv, 0, id1), s1);
  EXPECT_EQ(PretFind(gsv, 1, reinterpret_cast<intptr_t>(PretList(s1))), s1);
  PretDestroy(gsv, s1);
  EXPECT_EQ(PretFind(gsv, 0, id1), nullptr);
  Pret* s2 = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s2, nullptr), 0);
  PretGetInfo(s2, PRET_I_ID, &id2);
  // The low 16 bits of an id name the table slot and the rest changes on reuse, so an id kept from
  // a destroyed search cannot find the one that took its slot.
  EXPECT_EQ(id1 & 0xFFFF, id2 & 0xFFFF) << "the slot is used again";
  EXPECT_NE(id1, id2);
  Pret* s3 = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s3, nullptr), 0);
  // The walk starts from a cursor of 0; PretLoop moves it on and answers null after the last
  // search.
  uint32_t cursor = 0;
  EXPECT_EQ(PretLoop(gsv, &cursor), s2);
  EXPECT_EQ(PretLoop(gsv, &cursor), s3);
  EXPECT_EQ(PretLoop(gsv, &cursor), nullptr);
  EXPECT_EQ(PretDeactivate(gsv, PretList(s3)), 0);
  EXPECT_EQ(PretIsActive(gsv, PretList(s2)), 0);
  intptr_t dummy;
  // An unknown item number is answered with 1, and the output value is not looked at.
  EXPECT_EQ(PretGetInfo(s2, 99, &dummy), 1);
}

// Hands the load flag back as its answer, so the call that reports a loaded partition also asks
// the search to stop. The counter shows how often it was called.
int stop_now(void* arg, int loaded) {
  ++*static_cast<int*>(arg);
  return loaded;
}

TEST_F(PretTest, CallbackAnsweringNonzeroStopsAfterThePartition) {
  Open("a", {"cat"}, 1);
  Open("b", {"cat"}, 10);
  PretSpec spec;
  spec.carda = Carda("cat");
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0);
  int calls = 0;
  // Callback and argument travel as integers through the general setter, and both must be in place
  // before the run starts.
  PretSetInfo(s, PRET_I_CALLBACK, reinterpret_cast<intptr_t>(&stop_now));
  PretSetInfo(s, PRET_I_CALLBACK_ARG, reinterpret_cast<intptr_t>(&calls));
  ASSERT_EQ(Run(s), 0);
  EXPECT_EQ(PretHits(s), 1u);
  intptr_t progress = 0;
  PretGetInfo(s, PRET_I_PROGRESS, &progress);
  // One of two partitions was searched, so progress stays at 50.
  EXPECT_EQ(progress, 50);
  EXPECT_EQ(calls, 2) << "after the partition, and at the end";
}

// The load callback of a running search ends the search from outside:
// the search stops after that partition, its callback is not called
// again, and the search is gone once its retrieval returns.
struct Ender {
  // The callback receives a single pointer, so the session and the list that identifies the search
  // travel in this struct with the counter.
  _GsvRec* gsv;
  Rsl* list;
  int calls;
};

int end_search(void* arg, int) {
  Ender* e = static_cast<Ender*>(arg);
  // Only the first call ends the search. A second one would just raise the count, which the test
  // would notice.
  if (++e->calls == 1) {
    EXPECT_EQ(PretDeactivate(e->gsv, e->list), 0);
  }
  // Zero means carry on, so the stop in this test can come only from the deactivation and not from
  // the answer.
  return 0;
}

TEST_F(PretTest, ASearchEndedByItsOwnCallbackStopsAndGoesWhenItsRetrievalReturns) {
  Open("a", {"cat"}, 1);
  Open("b", {"cat"}, 10);
  PretSpec spec;
  spec.carda = Carda("cat");
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0);
  Ender end{gsv, PretList(s), 0};
  PretSetInfo(s, PRET_I_CALLBACK, reinterpret_cast<intptr_t>(&end_search));
  PretSetInfo(s, PRET_I_CALLBACK_ARG, reinterpret_cast<intptr_t>(&end));
  EXPECT_EQ(PretIsActive(gsv, end.list), 0);
  // After this return the search no longer exists and s must not be used. That is why the test
  // goes on with its own counter and the search table.
  EXPECT_EQ(Run(s), -2) << "ended from outside";
  EXPECT_EQ(end.calls, 1);
  uint32_t cursor = 0;
  EXPECT_EQ(PretLoop(gsv, &cursor), nullptr);
}

TEST_F(PretTest, FailedCreateLeavesNothingInTheTable) {
  // The match binds; the score expression, a Near over 65 words, does not.
  CrdTopHandle near = 0;
  ASSERT_EQ(CRDtop_create(gsv, nullptr, nullptr, TPOP_NEAR, &near), 0);
  // Each word becomes a child of the Near through its own link.
  for (int i = 0; i < 65; i++) {
    CrdTopHandle w = 0, l = 0;
    ASSERT_EQ(CRDtop_create(gsv, nullptr, ("w" + std::to_string(i)).c_str(), TPOP_WORD, &w), 0);
    ASSERT_EQ(CRDlnk_create(gsv, &l, near, w, -1, nullptr), 0) << k.log.Text();
  }
  PretSpec spec;
  spec.carda = Carda("cat");
  spec.score_carda = near;
  // Starting from a pointer that is not null shows that the failed creation itself sets it to
  // null.
  Pret* s = reinterpret_cast<Pret*>(1);
  EXPECT_EQ(PretCreate(gsv, &s, &spec), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_EV_NEAR_CHILDREN));
  uint32_t cursor = 0;
  // The match was already bound when the score failed, so this checks that the half-made search
  // was taken out again.
  EXPECT_EQ(PretLoop(gsv, &cursor), nullptr);
}

TEST_F(PretTest, SortsByDocumentDataAcrossPartitions) {
  Partition* a = Open("a", {"cat", "cat dog", "dog"}, 1);
  Partition* b = Open("b", {"cat dog", "cat"}, 10);
  ASSERT_TRUE(a && b);
  SortKey keys[2];
  // The stored ids are 1 to 3 in "a" and 10 and 11 in "b", so descending order runs through "b"
  // backwards and then through "a". The scores come along but do not decide the order.
  std::snprintf(keys[0].field, sizeof keys[0].field, "%s", "_DOCID");
  keys[0].flags = SORT_K_DESC;
  PretSpec spec;
  spec.carda = spec.score_carda = Carda("cat Accrue dog");
  spec.keys = keys;
  spec.nkeys = 1;
  EXPECT_EQ(Search(spec), (Ranked{{b->first + 1, 50},
                                  {b->first, 75},
                                  {a->first + 2, 50},
                                  {a->first + 1, 75},
                                  {a->first, 50}}))
      << "by the stored document id, highest first, over both partitions";
  // Score first, then the document number ascending.
  keys[0] = SortKey{};
  // This key names no field and so sorts by score; DOCNUM, with no flags, then settles equal
  // scores in ascending order.
  keys[0].flags = SORT_K_DESC | SORT_K_KEEP_RUNS;
  std::snprintf(keys[1].field, sizeof keys[1].field, "%s", "DOCNUM");
  spec.nkeys = 2;
  EXPECT_EQ(Search(spec), (Ranked{{a->first + 1, 75},
                                  {b->first, 75},
                                  {a->first, 50},
                                  {a->first + 2, 50},
                                  {b->first + 1, 50}}));
  // A limit keeps the best; a field the documents lack leaves the tie rule.
  std::snprintf(keys[0].field, sizeof keys[0].field, "%s", "NOSUCH");
  keys[0].flags = 0;
  spec.nkeys = 1;
  spec.limit = 2;
  // With no usable key the higher document number wins, even over a better score: the hit with 50
  // comes before the one with 75.
  EXPECT_EQ(Search(spec), (Ranked{{b->first + 1, 50}, {b->first, 75}}));
}

// Numbers of a FLOAT field sort by value whatever decimal separator the
// session's language prints them with.
TEST_F(PretTest, FloatFieldsSortByValueWithEitherDecimalSeparator) {
  std::string desc = partfix::kDdd;
  const std::string id_line = "fixwidth: _DOCID 4 UNSIGNED-INTEGER";
  // The new field goes right after the id line so that it lands in the same data table, with one
  // value per document.
  desc.insert(desc.find(id_line) + id_line.size(), "\n    fixwidth: PRICE 8 FLOAT");
  partfix::Write(gsv, dir, "f", {"cat", "cat", "cat", "cat", "cat"}, 1, 7, desc.c_str());
  VDB* ddd = nullptr;
  // The prices are written straight into the document database before the partition is opened for
  // searching.
  ASSERT_EQ(VDB_open(gsv, &ddd, dir.P("f.ddd").c_str(), VDB_OPEN_RW), 0) << k.log.Text();
  const char* prices[] = {"12.5", "12.1", "9", "12.9", "-0.25"};
  for (long d = 0; d < 5; d++) ASSERT_EQ(VDBN_write_printed(gsv, ddd, "PRICE", d, prices[d]), 0);
  VDB_destroy(gsv, ddd);
  Partition* f = OpenPart("f");
  ASSERT_NE(f, nullptr);
  SortKey key;
  std::snprintf(key.field, sizeof key.field, "%s", "PRICE");
  PretSpec spec;
  spec.carda = Carda("cat");
  spec.keys = &key;
  spec.nkeys = 1;
  for (char sep : {'.', ','}) {
    SCOPED_TRACE(sep);
    // Changed only after the values were stored, so the setting can affect nothing but how they
    // are read and compared.
    gsv->cs.decimal_point = sep;
    Ranked got = Search(spec);
    std::vector<uint32_t> docs;
    for (const auto& hit : got) docs.push_back(hit.first - f->first);
    // Comparing as text would put 9 after the 12s. The three 12s differ only behind the separator,
    // so a reader that stopped there would see ties and order them by document number, giving 3,
    // 1, 0.
    EXPECT_EQ(docs, (std::vector<uint32_t>{4, 2, 1, 0, 3})) << "-0.25, 9, 12.1, 12.5, 12.9";
  }
  gsv->cs.decimal_point = '.';
}

TEST_F(PretTest, RetrievalPreferenceTurnsTiesAndPartitionsOn) {
  Partition* a = Open("a", {"cat"}, 1);
  Partition* b = Open("b", {"cat"}, 10);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(KsvInit(gsv), 0) << k.log.Text();
  PretSpec spec;
  spec.carda = Carda("cat");
  EXPECT_EQ(Search(spec), (Ranked{{b->first, 100}, {a->first, 100}})) << "newest first by default";
  struct Case {
    long pref;
    // The preference is a set of bits: 1 turns the tie order round, 2 asks for every partition,
    // and 3 is both.
    uint32_t flags;
  } cases[] = {{0, 0}, {1, PRET_F_TIES_ASC}, {2, PRET_F_ALL_PARTS}, {3, 3}};
  for (const Case& c : cases) {
    // The preference has to be set before PretCreate, which takes it into the search's flags; the
    // spec itself asks for none.
    ASSERT_EQ(PREF_set_value(gsv, KSV_P_RETRIEVAL, c.pref), 0) << k.log.Text();
    Pret* s = nullptr;
    ASSERT_EQ(PretCreate(gsv, &s, &spec), 0);
    intptr_t flags = 0;
    PretGetInfo(s, PRET_I_FLAGS, &flags);
    EXPECT_EQ(flags, static_cast<intptr_t>(c.flags)) << c.pref;
    ASSERT_EQ(Run(s), 0);
    // Only the tie bit changes the ranking here. Both partitions are open before the run, so the
    // other bit shows in the flags alone.
    if (c.pref & 1) {
      EXPECT_EQ(Read(s), (Ranked{{a->first, 100}, {b->first, 100}}));
    }
    PretDestroy(gsv, s);
  }
  EXPECT_EQ(KsvPrefText(gsv, KSV_P_PART_INDEX), nullptr) << "an engine preference left unset";
}

// A search's walk covers the partitions of its start; one opened while it
// runs is searched by a later run, or at once by a search of every
// partition.
struct Arrival {
  // Carries the fixture into the callback and the opened partition back out; b stays null until
  // the first load.
  PretTest* t;
  Partition* b = nullptr;
};
int open_b(void* arg, int loaded) {
  auto* a = static_cast<Arrival*>(arg);
  // The null check keeps a later load, such as that of "b" itself, from opening the partition
  // again.
  if (loaded && !a->b) a->b = a->t->OpenB();
  return 0;
}

TEST_F(PretTest, PartitionsOpenedDuringTheWalkWaitUnlessEveryPartitionIsAsked) {
  Partition* a = Open("a", {"cat", "dog"}, 1);
  ASSERT_NE(a, nullptr);
  // Both passes start with only "a" open. They differ in whether the running walk picks up "b"
  // when it appears.
  for (uint32_t flags : {0u, uint32_t{PRET_F_ALL_PARTS}}) {
    PretSpec spec;
    spec.carda = spec.score_carda = Carda("cat");
    spec.flags = flags;
    Pret* s = nullptr;
    ASSERT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    Arrival arr{this};
    PretSetInfo(s, PRET_I_CALLBACK, reinterpret_cast<intptr_t>(&open_b));
    PretSetInfo(s, PRET_I_CALLBACK_ARG, reinterpret_cast<intptr_t>(&arr));
    RetPartByTime walk(gsv);
    ASSERT_EQ(RetEngAcalc(gsv, s, &walk), 0) << k.log.Text();
    ASSERT_NE(arr.b, nullptr);
    Ranked both{{arr.b->first, 100}, {a->first, 100}};
    if (flags) {
      EXPECT_EQ(Read(s), both) << "every partition: the new one at once";
    } else {
      EXPECT_EQ(Read(s), (Ranked{{a->first, 100}})) << "the new partition waits";
      RetPartByTime again(gsv);
      ASSERT_EQ(RetEngAcalc(gsv, s, &again), 0);
      EXPECT_EQ(Read(s), both);
      // Two documents of "a" and one of "b". Searching "a" again would make it 5.
      EXPECT_EQ(PretDocsSearched(s), 3u) << "the first partition is not searched again";
    }
    // The search goes first, then "b" is closed, so the next pass again finds "b" absent and its
    // callback can open it anew.
    PretDestroy(gsv, s);
    ASSERT_EQ(PartPartClose(gsv, arr.b, 0), 0);
  }
}

TEST_F(PretTest, MatchAndScoreFieldsTakeThePlaceOfCardas) {
  Partition* a = Open("a", {"cat dog", "cat f1 f2 f3", "dog", "bird"}, 1);
  ASSERT_NE(a, nullptr);
  char cats[] = "$CATS", score[] = "$SCORE";
  DfldBinding b{};
  b.kind = DFLD_KIND_EVAL;
  // The binding keeps its query as a pointer, so the carda handle is widened to pointer size and
  // cast.
  b.query = reinterpret_cast<void*>(static_cast<uintptr_t>(Carda("cat")));
  ASSERT_EQ(DfldBind(gsv, cats, &b), 0) << k.log.Text();
  // The same struct serves for the second field; kind, width and query are set anew before it is
  // bound.
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  b.query = reinterpret_cast<void*>(static_cast<uintptr_t>(Carda("cat Accrue dog")));
  ASSERT_EQ(DfldBind(gsv, score, &b), 0) << k.log.Text();
  PretSpec spec;
  spec.carda = Carda("bird");  // the match field wins over the carda
  spec.match_field = cats;
  spec.score_field = score;
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
  intptr_t v = 0;
  EXPECT_EQ(PretGetInfo(s, PRET_I_MATCH_FIELD, &v), 0);
  // Names come back as a pointer inside the integer value.
  EXPECT_STREQ(reinterpret_cast<const char*>(v), cats);
  EXPECT_EQ(PretGetInfo(s, PRET_I_SCORE_FIELD, &v), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(v), score);
  ASSERT_EQ(Run(s), 0) << k.log.Text();
  uint32_t f = a->first;
  // "bird" at f + 3 is missing, so the spec's carda was ignored. The document with only "dog" is
  // missing too, because the score field ranks hits but does not add any.
  EXPECT_EQ(Read(s), (Ranked{{f, 75}, {f + 1, 50}}));
  PretDestroy(gsv, s);

  // The match field is still good and only the score field is unknown, so the creation fails with
  // one field already found and has to let go of it.
  spec.score_field = "$NONE";
  s = reinterpret_cast<Pret*>(1);
  EXPECT_EQ(PretCreate(gsv, &s, &spec), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_DFLD_NOT_FOUND));
  // Neither search holds a field now: the binder's is the last reference.
  for (const char* f : {cats, score}) {
    // Once unbound the name must be gone. A reference still held by either search would keep the
    // field alive.
    EXPECT_EQ(DfldUnbind(gsv, f), 0);
    EXPECT_EQ(DfldByName(gsv, f, 0), nullptr) << f;
  }
}

TEST_F(PretTest, TheEnginePreferencesNamePartitionsToOpen) {
  ASSERT_NE(Open("a", {"cat"}, 1), nullptr);
  ASSERT_NE(Open("b", {"dog"}, 10), nullptr);
  // A second session is needed because the first already has both partitions open; this one can
  // get them only through the preference.
  zeltest::Kernel k2{ZelQueryPackages};
  ASSERT_EQ(KsvInit(k2.gsv), 0) << k2.log.Text();
  // The preference takes a comma-separated list of paths without file extensions.
  std::string names = dir.P("a") + ", " + dir.P("b");
  ASSERT_EQ(PREF_set_string(k2.gsv, KSV_P_PART_NAMES, names.c_str()), 0) << k2.log.Text();
  // The partitions are opened here, so the list has to be set before this call.
  ASSERT_EQ(KsvSvcInit(k2.gsv, 1), 0) << k2.log.Text();
  EXPECT_NE(PartByName(k2.gsv, dir.P("a").c_str()), nullptr);
  EXPECT_NE(PartByName(k2.gsv, dir.P("b").c_str()), nullptr);
  KsvSvcDestroy(k2.gsv);
}

// Partitions handed out by a list; memory becomes short as the first
// is handed out (after the walk's own check), so only its load sees it.
class ShortAtFirst : public RetPartSource {
 public:
  ShortAtFirst(_GsvRec* gsv, std::vector<Partition*> parts) : gsv_(gsv), list_(std::move(parts)) {}
  int Next(_GsvRec* gsv, RetPartInfo* out) override {
    // Setting the limit to what is in use now makes the next allocation fail. The counter confines
    // this to the first partition, so the limit is not set again for "b".
    if (!handed_++) gsv_->mem_limit = gsv_->mem_live;
    return list_.Next(gsv, out);
  }
  uint32_t Count() const override { return list_.Count(); }

 private:
  _GsvRec* gsv_;
  RetPartList list_;
  int handed_ = 0;
};

int lift_limit(void* arg, int) {
  // A limit of 0 means none. This runs after the load of "a", so "b" is loaded with memory
  // available again.
  static_cast<_GsvRec*>(arg)->mem_limit = 0;
  return 0;
}

TEST_F(PretTest, ShortMemoryLeavesAPartitionsHitsOutAndCarriesOn) {
  Partition* a = Open("a", {"cat", "dog"}, 1);
  Partition* b = Open("b", {"cat"}, 10);
  ASSERT_TRUE(a && b);
  // A first search without a limit also keeps the allocation for those views out of the measured
  // run.
  EXPECT_EQ(Search("cat").size(), 2u);  // the partitions' views are made
  PretSpec spec;
  spec.carda = spec.score_carda = Carda("cat");
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0);
  // The load of "a" finds memory short; its notifier gives memory back.
  PretSetInfo(s, PRET_I_CALLBACK, reinterpret_cast<intptr_t>(&lift_limit));
  PretSetInfo(s, PRET_I_CALLBACK_ARG, reinterpret_cast<intptr_t>(gsv));
  ShortAtFirst src(gsv, {a, b});
  int rc = RetEngAcalc(gsv, s, &src);
  // Lifted here as well, in case the callback never ran; reading results and log needs memory.
  gsv->mem_limit = 0;
  EXPECT_EQ(rc, 0) << k.log.Text();
  // The two messages tell the cases apart: this one leaves out a partition's hits and goes on, the
  // other ends the search.
  EXPECT_TRUE(k.log.Saw(MN_PRET_LOWMEM));
  EXPECT_FALSE(k.log.Saw(MN_RET_LOWMEM));
  EXPECT_EQ(Read(s), (Ranked{{b->first, 100}})) << "the hit of a is left out, b's is kept";
  // The count includes the hit of "a" although Read cannot return it, so the two may differ after
  // a shortage.
  EXPECT_EQ(PretHits(s), 2u) << "found, but not kept";
  intptr_t status = 1;
  PretGetInfo(s, PRET_I_STATUS, &status);
  EXPECT_EQ(status, 0);
  PretDestroy(gsv, s);
}

TEST_F(PretTest, ShortMemoryBetweenPartitionsStopsTheSearchWithItsMessage) {
  Partition* a = Open("a", {"cat", "dog"}, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Search("cat"), (Ranked{{a->first, 100}}));  // the partition's view is made
  PretSpec spec;
  spec.carda = spec.score_carda = Carda("cat");
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &spec), 0);
  gsv->mem_limit = gsv->mem_live;  // no block more: memory is short
  int rc = Run(s);
  // Lifted before the checks, so that they do not run short of memory themselves.
  gsv->mem_limit = 0;
  EXPECT_EQ(rc, -2);
  EXPECT_TRUE(k.log.Saw(MN_RET_LOWMEM)) << k.log.Text();
  EXPECT_FALSE(k.log.Saw(MN_PRET_LOWMEM)) << "stopped before any partition";
  EXPECT_TRUE(Read(s).empty());
  EXPECT_EQ(PretHits(s), 0u);
  // Both start from values the search must not report, so the checks below prove they were
  // written.
  intptr_t status = 0, progress = 100;
  PretGetInfo(s, PRET_I_STATUS, &status);
  PretGetInfo(s, PRET_I_PROGRESS, &progress);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(progress, 0);
  // The limit is gone by now, so the refusal comes from the stored status and not from memory.
  EXPECT_EQ(Run(s), -2) << "a failed search does not run again";
  EXPECT_EQ(PretDestroy(gsv, s), -2) << "destroying gives the status";
}

TEST_F(PretTest, AnOperatorNameThatIsNoneIsReported) {
  // For a name that exists, the wrapper answers the same as the plain lookup, argument included.
  EXPECT_EQ(myTpOp_byname(gsv, "Near/5"), TpOp_byname(gsv, "Near/5", nullptr));
  EXPECT_NE(myTpOp_byname(gsv, "Accrue"), 0u);
  EXPECT_FALSE(k.log.Saw(MN_OTL_SYNTAX));
  // A name that merely begins with an operator is not accepted: the answer is 0 and, unlike for
  // the names above, a message is logged.
  EXPECT_EQ(myTpOp_byname(gsv, "Nearly"), 0u);
  EXPECT_TRUE(k.log.Saw(MN_OTL_SYNTAX));
}

}  // namespace
