// The hits of a search seen as a document list ("ResultKey"): walked by
// rank, read through (score, per-entry value, fields of the documents),
// deleted from, cut by a document range, popped into a computed field;
// and the explanation an explaining search leaves in its caller's table.
// Partitions come from the mkpart program; the session list below them is
// a small stand-in for the interface layer's (session document numbers
// mapped to partition keys).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/evbind.h"
#include "engine/query/rsldlst.h"
#include "tests/support/retrieval.h"

namespace {

// Each test starts from a fixture that has mkpart build partition p1 from four small text files,
// opens it and registers a session list type, through which a result entry can reach its
// document's own fields. Start prepares and runs a search whose hits land in a result list; the
// tests then read that list by rank, delete from it or store its scores in a field. Expected
// numbers count from f, the session number of the partition's first document, so d2 is f + 2.
// Search and list are released separately, in either order. Explain adds a table that a search
// fills with one value per query node.
int32_t ses_base(_GsvRec* gsv, Dlst*, int32_t key) {
  Partition* p = nullptr;
  uint32_t index = 0;
  if (PartBySes(gsv, uint32_t(key), &p, &index) < 0 || !p) return 0;
  // The partition number goes in the high 16 bits and the document's index in the low 16:
  // partition 1, index 2 gives 0x10002. The index must stay below 65536 or it would run into the
  // partition number.
  return int32_t(uint32_t(p->pnum) << 16 | index);
}
// A session key is its own base key, so it is handed back unchanged. Only key 0 is refused, though
// base is written even then.
int ses_find(_GsvRec*, Dlst*, int32_t key, int32_t* base) {
  *base = key;
  return key ? 0 : MSG_FAIL;
}
// Links session keys to partition keys through two callbacks, ses_find and ses_base; the other
// slots stay null.
const DlstFtab kSessionList = {DLST_T_SESKEY,
                               DLST_T_PRTKEY,
                               0,
                               1,
                               "SrvSesKey",
                               {nullptr, nullptr, nullptr, ses_find, nullptr, ses_base, nullptr,
                                nullptr, nullptr, nullptr, nullptr}};

// arg must point to a std::vector<int> that outlives the notifications. Codes are kept in order of
// arrival, so a test can check both which changes came and how many.
void Changed(void* arg, int code) { static_cast<std::vector<int>*>(arg)->push_back(code); }

class Results : public zeltest::RetrievalTest {
 protected:
  Results() : RetrievalTest("results") {}
  // The style files go into the directory first, since mkpart reads them below. The list type is
  // registered before the list package is initialised, and the partition is built and opened last.
  void SetUp() override {
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/" + f, dir.P(f));
    RetrievalTest::SetUp();
    DlstRegisterType(&kSessionList);
    ASSERT_EQ(DlstSrvPkgInit(gsv), 0);
    std::filesystem::create_directory(dir.P("docs"));
    const char* docs[] = {"cat dog", "cat", "dog", "bird"};
    // Numbering from 100 keeps name order equal to index order, so docs[i] becomes document f + i.
    // The filler makes d1 100 words long and d2 10, while d0 and d3 get none.
    for (int i = 0; i < 4; i++)
      dir.Write("docs/d" + std::to_string(100 + i) + ".txt", docs[i] +
                                                                 zeltest::Filler(i == 1   ? 99
                                                                                 : i == 2 ? 9
                                                                                          : 0) +
                                                                 "\n");
    // Both output streams go to out.txt, so that a failed build can show mkpart's own messages in
    // the assertion.
    std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P("p1") + " " +
                      dir.P("docs") + " > " + dir.P("out.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
    p = OpenPart("p1");
    // A failed ASSERT leaves SetUp here, so p->first is not read through a null pointer.
    ASSERT_NE(p, nullptr);
    f = p->first;
  }
  // gsv is still used after the base TearDown, so the base must leave it usable.
  void TearDown() override {
    RetrievalTest::TearDown();
    DlstPkgDestroy(gsv);
  }
  // A search of "cat Accrue dog" (d0 75, d2 50, d1 50) with its result
  // document list taken.
  Pret* Start(Dlst** dl, const char* list_field = nullptr) {
    PretSpec spec;
    spec.carda = spec.score_carda = Carda("cat Accrue dog");
    spec.list_field = list_field;
    Pret* s = nullptr;
    // ASSERT macros need a function returning void, so failures are only recorded here. Callers
    // must check both s and dl before using them.
    EXPECT_EQ(PretCreate(gsv, &s, dl, &spec), 0) << k.log.Text();
    EXPECT_NE(*dl, nullptr);
    if (s) {
      EXPECT_EQ(Run(s), 0) << k.log.Text();
    }
    return s;
  }
  // The session documents of the list, by rank.
  std::vector<uint32_t> Docs(Dlst* dl) {
    std::vector<uint32_t> v;
    // Entry keys of the result list are not session numbers, so each child of the root is
    // translated by DlstGetSesKey. Ranks start at 0.
    int32_t root = DlstRoot(gsv, dl);
    for (int32_t n = 0; n < DlstNumChildren(gsv, dl, root); n++)
      v.push_back(DlstGetSesKey(gsv, dl, DlstNthChild(gsv, dl, root, n)));
    return v;
  }
  intptr_t Security(uint32_t index) {
    intptr_t v = 0;
    // Reads through the partition list directly, with the same packed key that ses_base builds.
    // The tests take a negative value as the mark of a deleted document.
    EXPECT_EQ(DlstEntRdInt(gsv, DlstLookup(gsv, DLST_T_PRTKEY), int32_t(p->pnum << 16 | index),
                           "_SECURITY", &v),
              0);
    return v;
  }
  Partition* p = nullptr;
  uint32_t f = 0;
};

TEST_F(Results, TheResultDocumentListWalksAndReadsTheHitsByRank) {
  Dlst* dl = nullptr;
  Pret* s = Start(&dl);
  ASSERT_TRUE(s && dl);
  EXPECT_EQ(DlstGetType(gsv, dl), DLST_T_RESULT);
  // The search can be found again from its list's address.
  EXPECT_EQ(PretFind(gsv, 1, reinterpret_cast<intptr_t>(dl)), s);
  EXPECT_EQ(Docs(dl), (std::vector<uint32_t>{f, f + 2, f + 1}));
  int32_t root = DlstRoot(gsv, dl);
  int32_t first = DlstNthChild(gsv, dl, root, 0), second = DlstNthChild(gsv, dl, root, 1);
  EXPECT_EQ(DlstDepth(gsv, dl, root), 0);
  EXPECT_EQ(DlstDepth(gsv, dl, first), 1);
  EXPECT_EQ(DlstParent(gsv, dl, first), root);
  // The walk places the root just before rank 0: one step forward from it reaches the first hit,
  // and one step back from that hit returns to it.
  EXPECT_EQ(DlstWalk(gsv, dl, root, 1), first);
  EXPECT_EQ(DlstWalk(gsv, dl, first, 1), second);
  EXPECT_EQ(DlstWalk(gsv, dl, second, -1), first);
  EXPECT_EQ(DlstWalk(gsv, dl, first, -1), root);
  EXPECT_LT(DlstComp(gsv, dl, first, second), 0);
  // The lookup takes a session document number, not an entry key: d2 has index 2 but rank 1.
  EXPECT_EQ(DlstIdToNth(gsv, dl, f + 2), 1);
  EXPECT_LT(DlstIdToNth(gsv, dl, f + 3), 0) << "not a hit";
  // The hit's score (pseudo fields), and the document's own fields below.
  intptr_t v = 0;
  EXPECT_EQ(DlstEntRdInt(gsv, dl, first, "SCORE", &v), 0);
  EXPECT_EQ(v, 75);
  EXPECT_EQ(DlstEntRdInt(gsv, dl, second, "", &v), 0);
  EXPECT_EQ(v, 50);
  EXPECT_EQ(DlstEntRdInt(gsv, dl, second, "VALUE", &v), 0);
  EXPECT_EQ(v, 50);
  char buf[64] = "";
  EXPECT_EQ(DlstEntRdPrn(gsv, dl, first, "SCORE", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "075") << "the score as a weight";
  EXPECT_EQ(DlstEntFtype(gsv, dl, first, "SCORE"), 34);
  EXPECT_EQ(DlstEntRdInt(gsv, dl, second, "_SECURITY", &v), 0) << k.log.Text();
  EXPECT_EQ(v, 0) << "read from the partition through the session list";
  // A key that belongs to no hit must fail the read and also log a message, which the next line
  // looks for.
  EXPECT_LT(DlstEntRdInt(gsv, dl, int32_t(0x12345678), "SCORE", &v), 0);
  EXPECT_TRUE(k.log.Saw(MN_DLST_NOT_IN_RESULT));
  // Counts and progress.
  EXPECT_EQ(DlstGetValue(gsv, dl, DLST_I_COUNT), 3);
  EXPECT_EQ(DlstGetValue(gsv, dl, DLST_I_COUNT + 2), 4) << "documents searched";
  EXPECT_EQ(DlstGetValue(gsv, dl, DLST_I_PERCENT), 100);
  EXPECT_EQ(DlstSetInfo(gsv, dl, 26, 7), 0);
  EXPECT_EQ(DlstGetValue(gsv, dl, 26), 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(DlstGetValue(gsv, dl, DLST_I_NAME1)), "");
  // The caller owns the list: it outlives its search, and freeing it
  // frees the hits.
  EXPECT_EQ(PretDestroy(gsv, s), 0);
  EXPECT_EQ(Docs(dl), (std::vector<uint32_t>{f, f + 2, f + 1}));
  EXPECT_EQ(DlstFree(gsv, dl), 0);
}

TEST_F(Results, PercentDoneIsTheLowerOfTheSearchAndTheDocumentsSearched) {
  // The result list is filled by hand, without a search, so the percentage can depend only on its
  // own two counters.
  Rsl* r = SrslCreate(gsv, 0, 0);
  Dlst* dl = nullptr;
  ASSERT_EQ(DlstCreateResult(gsv, &dl, r, 0), 0);
  // 3 * 100 / 4 gives 75.
  r->total = 3;
  r->expected = 4;
  EXPECT_EQ(DlstGetValue(gsv, dl, DLST_I_PERCENT), 75) << "3 of 4 done and no search";
  r->total = 0;
  EXPECT_EQ(DlstGetValue(gsv, dl, DLST_I_PERCENT), 1) << "never below 1";
  EXPECT_EQ(DlstFree(gsv, dl), 0);
}

// A search expects the documents of the partitions it walks: after the
// first of two partitions (4 of 16 documents), a quarter is done though
// half the partitions are.
TEST_F(Results, PercentDoneFollowsTheDocumentsOfTheWalk) {
  std::filesystem::create_directory(dir.P("docs2"));
  for (int i = 0; i < 12; i++) dir.Write("docs2/e" + std::to_string(100 + i) + ".txt", "cat\n");
  std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P("p2") + " " +
                    dir.P("docs2") + " > " + dir.P("out.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
  ASSERT_NE(OpenPart("p2"), nullptr);
  PretSpec spec;
  spec.carda = Carda("cat");
  Pret* s = nullptr;
  Dlst* dl = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, &dl, &spec), 0) << k.log.Text();
  // The callback is a plain function pointer and can capture nothing, so what it needs travels
  // through its void pointer. The struct must live until Run returns.
  struct Seen {
    _GsvRec* gsv;
    Dlst* dl;
    std::vector<intptr_t> percent;
  } seen{gsv, dl, {}};
  PretLoadFn note = [](void* arg, int) {
    auto* v = static_cast<Seen*>(arg);
    v->percent.push_back(DlstGetValue(v->gsv, v->dl, DLST_I_PERCENT));
    return 0;
  };
  // Both settings come before Run, because the first reading has to be the one taken after the
  // four documents of p1: 4 * 100 / 16 = 25.
  PretSetInfo(s, PRET_I_CALLBACK, reinterpret_cast<intptr_t>(note));
  PretSetInfo(s, PRET_I_CALLBACK_ARG, reinterpret_cast<intptr_t>(&seen));
  ASSERT_EQ(Run(s), 0) << k.log.Text();
  // front() and back() are undefined on an empty vector, so the test stops here if the callback
  // was not called.
  ASSERT_FALSE(seen.percent.empty());
  EXPECT_EQ(seen.percent.front(), 25) << "4 of 16 documents searched";
  EXPECT_EQ(seen.percent.back(), 100);
  EXPECT_EQ(PretDestroy(gsv, s), 0);
  EXPECT_EQ(DlstFree(gsv, dl), 0);
}

TEST_F(Results, DeletingFromTheListDeletesTheDocumentAndTellsTheList) {
  Dlst* dl = nullptr;
  Pret* s = Start(&dl);
  ASSERT_TRUE(s && dl);
  std::vector<int> changes;
  Rsl* r = DlstResultList(gsv, dl);
  ASSERT_NE(r, nullptr);
  // The hook is set before the first deletion so that none goes unrecorded. The list keeps the
  // address of changes, which must therefore outlive it.
  r->change = Changed;
  r->change_arg = &changes;
  // Rank 1 is d2, which is why index 2 is checked in the partition afterwards.
  int32_t second = DlstNthChild(gsv, dl, DlstRoot(gsv, dl), 1);
  // Starting at -1 shows that the call itself wrote the 0.
  int result = -1;
  ASSERT_EQ(DlstDelete(gsv, dl, &second, 1, 4, nullptr, &result), 0) << k.log.Text();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Docs(dl), (std::vector<uint32_t>{f, f + 1}));
  EXPECT_LT(Security(2), 0) << "the document is marked deleted in its partition";
  EXPECT_EQ(changes, std::vector<int>{RSL_CHANGE_DELETED});
  // A partition that went away: its document range leaves the list.
  ASSERT_EQ(DlstDeleteRange(gsv, dl, f, 1), 0);
  EXPECT_EQ(Docs(dl), std::vector<uint32_t>{f + 1});
  EXPECT_EQ(DlstIdToNth(gsv, dl, f + 1), 0) << "ranks stay consecutive";
  EXPECT_EQ(changes.size(), 2u);
  // Freed by its owner before its search: the search lists nothing more.
  EXPECT_EQ(DlstFree(gsv, dl), 0);
  // Freeing the list also detaches it from the search, so the later Run and PretDestroy do not
  // touch freed memory.
  EXPECT_EQ(PretList(s), nullptr);
  EXPECT_EQ(Run(s), 0);
  EXPECT_EQ(PretDestroy(gsv, s), 0);
}

TEST_F(Results, FieldPopWritesTheScoresAndDeletionClearsThem) {
  char sc[] = "$SC";
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  // The field must be bound before Start names it, since PretCreate fails on an unknown list
  // field. The binding has no query: its values come from FieldPop.
  ASSERT_EQ(DfldBind(gsv, sc, &b), 0) << k.log.Text();
  Dlst* dl = nullptr;
  Pret* s = Start(&dl, sc);
  ASSERT_TRUE(s && dl);
  EXPECT_STREQ(reinterpret_cast<const char*>(DlstGetValue(gsv, dl, DLST_I_NAME1)), sc);
  Rsl* r = DlstResultList(gsv, dl);
  ASSERT_EQ(r->FieldPop(), 0) << k.log.Text();
  // Reading through the session list gets the stored field rather than anything held by the hit,
  // and also works for d3, which is not in the result.
  Dlst* ses = DlstLookup(gsv, DLST_T_SESKEY);
  auto value = [&](uint32_t doc) {
    // -1 keeps a failed read from passing for a cleared or unset value of 0.
    intptr_t v = -1;
    EXPECT_EQ(DlstEntRdInt(gsv, ses, int32_t(doc), sc, &v), 0) << k.log.Text();
    return v;
  };
  EXPECT_EQ(value(f), 75);
  EXPECT_EQ(value(f + 1), 50);
  EXPECT_EQ(value(f + 2), 50);
  EXPECT_EQ(value(f + 3), 0) << "not a hit";
  // Deletion mode 2 keeps the entry's fields; another mode clears them.
  EXPECT_EQ(RslDoDel(gsv, r, f, 2, nullptr, nullptr), 0);
  EXPECT_EQ(value(f), 75);
  EXPECT_GE(Security(0), 0) << "mode 2 marks nothing";
  // Mode 4 does both things mode 2 leaves out: the stored 50 of d1 becomes 0 and its _SECURITY
  // turns negative.
  EXPECT_EQ(RslDoDel(gsv, r, f + 1, 4, nullptr, nullptr), 0) << k.log.Text();
  EXPECT_EQ(value(f + 1), 0);
  EXPECT_LT(Security(1), 0);
  // The list held the field: after it and the binder let go, it is gone.
  EXPECT_EQ(PretDestroy(gsv, s), 0);
  EXPECT_EQ(DlstFree(gsv, dl), 0);
  EXPECT_EQ(DfldUnbind(gsv, sc), 0);
  EXPECT_EQ(DfldByName(gsv, sc, 0), nullptr);
}

TEST_F(Results, AFieldMissingForTheListFailsTheSearchCleanly) {
  Dlst* dl = nullptr;
  PretSpec spec;
  spec.carda = Carda("cat");
  spec.list_field = "$NONE";
  Pret* s = nullptr;
  // No field of this name is bound. The failing call must leave both pointers null, so the caller
  // has nothing to release.
  EXPECT_LT(PretCreate(gsv, &s, &dl, &spec), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(dl, nullptr);
}

// The explanation: what the first document of the searched range got,
// per node of the accrual tree.
class Explain : public Results {
 protected:
  void SetUp() override {
    Results::SetUp();
    ASSERT_EQ(CRDtmp_create(gsv, &table, 2), 0);
    root = Carda("cat Accrue dog");
    // Children hang on links: the first link leads to the cat node and the link after it to the
    // dog node.
    CrdTopHandle l = CRD_nth_child(gsv, root, 0);
    cat = CRD_link_child(gsv, l);
    dog = CRD_link_child(gsv, CRD_link_next(gsv, l));
    ASSERT_TRUE(cat && dog);
  }
  // Undoes SetUp in reverse, releasing the table while gsv is still in use.
  void TearDown() override {
    CRDtmp_destroy(gsv, table);
    Results::TearDown();
  }
  // Values come in the order root, cat, dog, which the expected vectors follow. The table is read
  // by node handle, so the searches here use root itself instead of parsing the query again.
  std::vector<uint32_t> Explained() {
    return {CRDtmp_get(gsv, table, root), CRDtmp_get(gsv, table, cat), CRDtmp_get(gsv, table, dog)};
  }
  CrdTmp* table = nullptr;
  CrdTopHandle root = 0, cat = 0, dog = 0;
};

TEST_F(Explain, AnExplainingSearchWritesItsFirstHitsResults) {
  PretSpec spec;
  spec.carda = spec.score_carda = root;
  PretCaller caller;
  caller.mode = 1;
  caller.table = table;
  Pret* s = nullptr;
  ASSERT_EQ(PretCreate(gsv, &s, nullptr, &spec, &caller), 0) << k.log.Text();
  ASSERT_EQ(Run(s), 0);
  zeltest::Ranked hits = Read(s);
  // Three documents match, yet the table holds the values of d0 alone; the later hits do not
  // overwrite them.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits.front(), (zeltest::Ranked::value_type{f, 75})) << "explaining changes no score";
  EXPECT_EQ(Explained(), (std::vector<uint32_t>{75, 100, 100})) << "d0: both words, the Accrue 75";
  PretDestroy(gsv, s);
  // Bind mode 3 explains nothing.
  ASSERT_EQ(CRDtmp_reset(gsv, table), 0);
  spec.flags = PRET_F_BIND_MODE3;
  ASSERT_EQ(PretCreate(gsv, &s, nullptr, &spec, &caller), 0);
  ASSERT_EQ(Run(s), 0);
  EXPECT_EQ(Explained(), (std::vector<uint32_t>{0, 0, 0}));
  PretDestroy(gsv, s);
}

TEST_F(Explain, EachHitIsExplainedByASearchStartingAtIt) {
  EvBindOpts opts;
  opts.mode = EV_BIND_EXPLAIN;
  opts.table = table;
  EvProgNode* prog = nullptr;
  // The program is bound once and shared by the four runs, each of which only borrows it, so it is
  // unbound after the last.
  ASSERT_EQ(EvProgBind(gsv, &prog, root, &opts), 0) << k.log.Text();
  struct Case {
    uint32_t doc;
    std::vector<uint32_t> want;  // root, cat, dog
  } cases[] = {{0, {75, 100, 100}}, {1, {50, 100, 0}}, {2, {50, 0, 100}}, {3, {0, 0, 0}}};
  for (const Case& c : cases) {
    // d3 matches neither word and writes nothing, so values left from d2 would otherwise show up
    // as its own.
    ASSERT_EQ(CRDtmp_reset(gsv, table), 0);
    RetSearch run;
    run.match = run.score = prog;
    // Skipping the earlier documents makes c.doc the first one searched. From 1, the first hit is
    // d1, which has only cat: 50 for the root, 100 for cat, 0 for dog.
    run.processed[p->pnum] = c.doc;  // search from this document on
    RetPartList src(RetPartAll(gsv));
    ASSERT_EQ(RetEngRun(gsv, &run, &src), 0) << k.log.Text();
    EXPECT_EQ(Explained(), c.want) << "d" << c.doc;
  }
  EvProgUnbind(gsv, prog);
}

}  // namespace
