// Carda indexes of partitions that the mkpart program built: XID stores
// the documents each indexed carda of a set selects, TMRG merges the
// indexes of two partitions into the index of their merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/crdtdb.h"
#include "engine/query/evxid.h"
#include "engine/query/pret.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/retpart.h"
#include "engine/query/xid.h"
#include "engine/storage/vdb.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace {

const std::string kFix = std::string(ZEL_TEST_FIXTURES);
// Stored-index slots the fixture outline gives the words "cat" and "dog".
constexpr int kCat = 2, kDog = 5;

class Xid : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(kFix + "/index/style/" + f, dir.P(f));
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
    PartPkgArg a{};
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
    std::filesystem::create_directory(dir.P("sysind"));
    std::filesystem::create_directory(dir.P("systop"));
    if (setFile.empty()) setFile = dir.P("set.std");
    ASSERT_EQ(
        CRDtdb_create(gsv, &set, setFile.c_str(), CRDS_SYSTEM | CRDS_CREATE | CRDS_NOLEVELS, 1), 0)
        << k.log.Text();
    ASSERT_EQ(CRD_otl_load(gsv, set, outline.c_str(), 0), 0) << k.log.Text();
  }
  void TearDown() override {
    if (set) CRDtdb_destroy(gsv, set);
    PartPkgDestroy(gsv);
  }
  Partition* Mkpart(const std::string& name, const std::vector<std::string>& docs) {
    std::string in = dir.P(name + "_docs");
    std::filesystem::create_directory(in);
    for (size_t i = 0; i < docs.size(); i++)
      dir.Write(name + "_docs/d" + std::to_string(100 + i) + ".txt", docs[i] + "\n");
    std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P(name) + " " +
                      in + " > " + dir.P("out.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
    std::string path = dir.P(name);
    PartOpenArg o{};
    o.path = path.c_str();
    o.timeMinor = 0xFFFFFFFFu;
    Partition* p = nullptr;
    EXPECT_EQ(PartPartOpen(gsv, &p, &o), 0) << k.log.Text();
    return p;
  }
  // TMRG of the carda indexes of p1 and p2 into p3's.
  int MergeP1P2() {
    static const char* inputs[] = {"p1", "p2"};
    std::string setDir = dir.path();
    TmrgArgs t{};
    t.set_name = setDir.c_str();
    t.output = "p3";
    t.inputs = inputs;
    t.input_count = 2;
    return PMRG_run_tmrg(gsv, &t);
  }
  // XID over one partition into sysind/<name>.sid.
  int Index(Partition* p) {
    std::string out = dir.P("sysind/" + std::string(p->name) + ".sid");
    XidArgs a{};
    a.set = set;
    a.partition = p;
    a.output_path = out.c_str();
    int rc = XID_startup(gsv, &a);
    if (rc == 0) rc = XID_driver(gsv, &a);
    XID_shutdown(gsv, &a);
    return rc;
  }
  int Slot(const char* name) {
    CrdTopHandle h = set->namemap(gsv, 2, name, 0);
    return h ? CRD_sugar_int(gsv, h, CRDA_IID) : 0;
  }
  // The documents entry `slot` of the index selects (-1: no usable entry).
  std::vector<int> Docs(const std::string& name, int slot, long* stamp = nullptr,
                        const std::string& file = "") {
    VDB* db = nullptr;
    std::string path = file.empty() ? dir.P("sysind/" + name + ".sid") : file;
    EXPECT_EQ(VDB_open(gsv, &db, path.c_str(), 0), 0) << k.log.Text();
    if (!db) return {-1};
    long docs = 0, flag = 0, st = 0;
    VDBN_read_integer(gsv, db, "NUMDOCS", 0, &docs);
    std::vector<int> out;
    if (VDBN_read_integer(gsv, db, "FLAG", slot, &flag) < 0 ||
        VDBN_read_integer(gsv, db, "STAMP", slot, &st) < 0 || st == 0) {
      VDB_destroy(gsv, db);
      return {-1};
    }
    if (stamp) *stamp = st;
    bool bytes = flag != long(XID_FLAG_EMPTY) && (flag & long(XID_FLAG_BYTES));
    unsigned char tinv[64] = {}, vec[64] = {};
    long n = VDBN_entry_size(gsv, db, "TINV", slot);
    if (n > 0) VDBN_read_entry(gsv, db, "TINV", slot, tinv, n);
    uint32_t len = bytes ? uint32_t(docs) : uint32_t((docs + 7) / 8);
    EXPECT_EQ(EvXidDecode(uint32_t(flag), tinv, uint32_t(std::max(0L, n)), bytes, vec, len), 0);
    for (int d = 0; d < docs; d++)
      if (bytes ? vec[d] != 0 : ((vec[d >> 3] >> (d & 7)) & 1)) out.push_back(d);
    VDB_destroy(gsv, db);
    return out;
  }
  zeltest::Kernel k{ZelQueryPackages, [](UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }};
  _GsvRec* gsv = k.gsv;
  zeltest::ScratchDir dir{"xid"};
  CrdStore* set = nullptr;
  std::string setFile;  // the set's file (default set.std)
  std::string outline = kFix + "/search/xid/topics.otl";  // loaded into the set
};

TEST_F(Xid, TheCardaIndexHoldsEachIndexedCardasHits) {
  Partition* p = Mkpart("p1", {"cat dog", "a lion", "horse", "dog only", "lion and cat"});
  ASSERT_NE(p, nullptr);
  ASSERT_GT(Slot("felines"), 0) << "an indexed carda has a slot";
  ASSERT_EQ(Index(p), 0) << k.log.Text();
  EXPECT_EQ(Docs("p1", Slot("felines")), (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(Docs("p1", kDog), (std::vector<int>{0, 3}));
  EXPECT_EQ(Docs("p1", kCat), (std::vector<int>{0, 4}));
}

// Searches read the partitions' carda indexes: the fixture's set is the
// session's system set (in the collection folder's "systop"), so that a
// partition's index is found beside it, in "sysind".
class StoredIndex : public Xid {
 protected:
  void SetUp() override {
    char name[IO_PATH_SIZE];
    std::filesystem::create_directory(dir.P("systop"));
    ASSERT_NE(CrdSetNextName(gsv, dir.P("systop").c_str(), name), nullptr);
    setFile = name;
    Xid::SetUp();
    CRDtdb_destroy(gsv, set);
    set = nullptr;
    CRD_generic_shutdown(gsv);
    ASSERT_EQ(CRD_generic_startup(gsv, dir.P("systop").c_str(), nullptr), 0) << k.log.Text();
    sys = CRD_havedb(gsv, XID_SYSTEM, 0);
    ASSERT_NE(sys, nullptr);
    PartPkgArg a{};
    a.indexFlags = PART_XID_SID_OPEN;
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
    p = Mkpart("p1", {"cat dog", "a lion", "horse", "dog only", "lion and cat"});
    ASSERT_NE(p, nullptr);
    set = sys;
    ASSERT_EQ(Index(p), 0) << k.log.Text();
    set = nullptr;  // the session owns it
    felines = sys->namemap(gsv, 2, "felines", 0);
    ASSERT_NE(felines, 0u);
    ASSERT_NE(Docs("p1", Slot("felines"), &stamp), (std::vector<int>{-1}));
  }
  int Slot(const char* name) {
    CrdTopHandle h = sys->namemap(gsv, 2, name, 0);
    return h ? CRD_sugar_int(gsv, h, CRDA_IID) : 0;
  }
  // (document, score) of the hits, by rank.
  std::vector<std::pair<int, int>> Hits(CrdTopHandle match, CrdTopHandle score,
                                        bool stored = true) {
    PretSpec spec;
    spec.carda = match;
    spec.score_carda = score;
    spec.no_stored_index = !stored;
    Pret* s = nullptr;
    EXPECT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    if (!s) return {};
    RetPartList src(RetPartAll(gsv));
    EXPECT_EQ(RetEngAcalc(gsv, s, &src), 0) << k.log.Text();
    std::vector<std::pair<int, int>> r;
    Rsl* list = PretList(s);
    for (uint32_t i = 1; list && i <= list->NumChildren(list->GetRoot()); i++) {
      uint32_t node = 0, doc = 0;
      list->NthChild(list->GetRoot(), i, &node);
      list->Leaf(node, &doc);
      r.push_back({int(doc - p->first), PretScore(s, node)});
    }
    PretDestroy(gsv, s);
    return r;
  }
  // Rewrites felines' entry: `docs` set, as score bytes of 100 or bits.
  void Forge(long entryStamp, std::vector<int> docs, bool bytes) {
    ASSERT_EQ(PartDbsClose(gsv, p), 0);
    RetPartForget(gsv, p);
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p1.sid").c_str(), VDB_OPEN_RW), 0);
    std::vector<unsigned char> v(p->count, 0);
    for (int d : docs) {
      if (bytes)
        v[size_t(d)] = 100;
      else
        v[size_t(d) / 8] |= static_cast<unsigned char>(1u << (d % 8));
    }
    uint32_t len = bytes ? p->count : (p->count + 7u) / 8;
    ASSERT_EQ(EvPartSaveRawIndex(gsv, db, Slot("felines"), int(entryStamp), v.data(), len, bytes),
              0);
    VDB_close(gsv, db, VCT_SYNC_COMMIT);
  }
  CrdStore* sys = nullptr;
  Partition* p = nullptr;
  CrdTopHandle felines = 0;
  long stamp = 0;
  using Hit = std::vector<std::pair<int, int>>;
};

TEST_F(StoredIndex, AnEntryOfTheCardasStampAnswersForItsEvaluation) {
  Hit evaluated = Hits(felines, 0);
  ASSERT_EQ(evaluated, (Hit{{4, 100}, {1, 100}, {0, 100}}));
  Forge(stamp, {2}, true);
  EXPECT_EQ(Hits(felines, felines), (Hit{{2, 100}})) << "the stored entry, not the postings";
  EXPECT_EQ(Hits(felines, 0, false), evaluated) << "unless the search switches them off";
  Forge(stamp + 1, {2}, true);
  EXPECT_EQ(Hits(felines, 0), evaluated) << "an entry of another stamp is evaluated anew";
  EXPECT_FALSE(k.log.Saw(MN_PART_SID)) << k.log.Text();
}

TEST_F(StoredIndex, AnEntryServesOnlyTheFormsItCanGive) {
  Forge(stamp, {2}, false);
  EXPECT_EQ(Hits(felines, 0), (Hit{{2, 100}})) << "bits answer a match";
  std::vector<int> scored;
  for (auto [doc, score] : Hits(0, felines)) scored.push_back(doc);
  std::sort(scored.begin(), scored.end());
  EXPECT_EQ(scored, (std::vector<int>{0, 1, 4})) << "bits are not read as scores: evaluated";
}

// An index made for another number of documents than the partition holds
// (a partition built again under its name in the same second keeps its word
// index's stamp) is not the partition's: its entries are not read.
TEST_F(StoredIndex, AnIndexOfAnotherDocumentCountIsNotRead) {
  Forge(stamp, {2}, true);
  ASSERT_EQ(Hits(felines, 0), (Hit{{2, 100}}));
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  RetPartForget(gsv, p);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p1.sid").c_str(), VDB_OPEN_RW), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "NUMDOCS", 0, 3), 0);
  VDB_close(gsv, db, VCT_SYNC_COMMIT);
  EXPECT_EQ(Hits(felines, 0), (Hit{{4, 100}, {1, 100}, {0, 100}}));
}

// Instance ids past 16 bits: "horses" (65537) and "ponies" (-65535) keep
// the low 16 bits of felines' id 1, at the same stamp, and are indexed too;
// "zebras" (3000000) raises the set's highest id far past any slot.
class HighIds : public StoredIndex {
 protected:
  void SetUp() override {
    dir.Write("high.otl",
              "$control: 1\n\t/carda-major-id = 3\n\t/carda-minor-id = 7\n\n"
              "felines Or\n\t/ids = \"1 1 0\"\n\t/indexed = 1\n"
              "* \"cat\"\n\t/ids = \"2 1 0\"\n* \"lion\"\n\t/ids = \"3 1 0\"\n"
              "horses Or\n\t/ids = \"65537 1 0\"\n\t/indexed = 1\n"
              "* \"horse\"\n\t/ids = \"65540 1 0\"\n* \"pony\"\n\t/ids = \"65541 1 0\"\n"
              "ponies Or\n\t/ids = \"-65535 1 0\"\n\t/indexed = 1\n"
              "* \"dog\"\n\t/ids = \"5 1 0\"\n"
              "zebras Or\n\t/ids = \"3000000 1 0\"\n\t/indexed = 1\n* \"zebra\"\n");
    outline = dir.P("high.otl");
    StoredIndex::SetUp();
  }
  std::vector<int> Found(const char* name, bool stored = true) {
    std::vector<int> docs;
    for (auto [doc, score] : Hits(sys->namemap(gsv, 2, name, 0), 0, stored)) docs.push_back(doc);
    std::sort(docs.begin(), docs.end());
    return docs;
  }
};

// A carda is answered from the stored index only under an id that is its
// own: cardas whose ids agree in their low 16 bits never read each other's
// entries, and the entry of the id that fits stays the one carda's.
TEST_F(HighIds, CardasWhoseIdsShareTheirLow16BitsAreEachEvaluatedAsTheirOwn) {
  const std::pair<const char*, std::vector<int>> want[] = {
      {"felines", {0, 1, 4}}, {"horses", {2}}, {"ponies", {0, 3}}};
  for (const auto& [name, docs] : want) {
    EXPECT_EQ(Found(name, false), docs) << name << " evaluated";
    EXPECT_EQ(Found(name), docs) << name << " with the stored index";
  }
  EXPECT_EQ(Docs("p1", 1), (std::vector<int>{0, 1, 4})) << "entry 1 is felines'";
  Forge(stamp, {3}, false);
  EXPECT_EQ(Found("felines"), (std::vector<int>{3})) << "felines still reads its entry";
  EXPECT_EQ(Found("horses"), (std::vector<int>{2}));
}

// No slot lies past 32767, so the index holds no records beyond it however
// high the set's ids run (an id near 2^31 made the build write 2^31 records).
TEST_F(HighIds, TheIndexEndsAtTheHighestSlot) {
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p1.sid").c_str(), 0), 0) << k.log.Text();
  long entries = VDBN_num_entries(gsv, db, "STAMP");
  VDB_destroy(gsv, db);
  EXPECT_GT(entries, 5);
  EXPECT_LE(entries, 32768);
}

// A user set holding the carda "cats" (cat Or lion, stored-index slot 7,
// stamp -3) and partition "p1" of five documents, whose user carda index
// ("uid") is made beside the user set when the partition opens.
class UserXid : public Xid {
 protected:
  void SetUp() override {
    Xid::SetUp();
    std::filesystem::create_directory(dir.P("usrtop"));
    std::string user = dir.P("usrtop/u.utd");
    dir.Write("user.otl", "$control: 1\n\ncats Or\n\t/ids = \"7 -3 0\"\n* \"cat\"\n* \"lion\"\n");
    CrdStore* u = nullptr;
    // with levels: a load into a set without them gives every carda level -1
    ASSERT_EQ(CRDtdb_create(gsv, &u, user.c_str(), CRDS_USER | CRDS_CREATE | CRDS_LEVELS, 1), 0)
        << k.log.Text();
    ASSERT_EQ(CRD_otl_load(gsv, u, dir.P("user.otl").c_str(), 0), 0) << k.log.Text();
    CRDtdb_destroy(gsv, u);
    CRD_generic_shutdown(gsv);
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, user.c_str()), 0) << k.log.Text();
    CrdStore* us = CRD_havedb(gsv, XID_USER, 0);
    ASSERT_NE(us, nullptr);
    PartPkgArg a{};
    a.indexFlags = PART_XID_UID_CREATE;
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
    p = Mkpart("p1", {"cat dog", "a lion", "horse", "dog only", "lion and cat"});
    ASSERT_NE(p, nullptr);
    cats = us->namemap(gsv, 2, "cats", 0);
    ASSERT_NE(cats, 0u);
  }
  // The documents of p1 a search for "cats" ranks (sorted), with the
  // search's status after the run.
  std::vector<int> Hits(intptr_t* status = nullptr) {
    PretSpec spec;
    spec.carda = spec.score_carda = cats;
    Pret* s = nullptr;
    EXPECT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    RetPartList src(RetPartAll(gsv));
    EXPECT_EQ(RetEngAcalc(gsv, s, &src), 0) << k.log.Text();
    std::vector<int> docs;
    Rsl* list = PretList(s);
    for (uint32_t i = 1; list && i <= list->NumChildren(list->GetRoot()); i++) {
      uint32_t node = 0, doc = 0;
      list->NthChild(list->GetRoot(), i, &node);
      list->Leaf(node, &doc);
      docs.push_back(int(doc - p->first));
    }
    if (status) PretGetInfo(s, PRET_I_STATUS, status);
    PretDestroy(gsv, s);
    std::sort(docs.begin(), docs.end());
    return docs;
  }
  Partition* p = nullptr;
  CrdTopHandle cats = 0;
  const std::string uid = dir.P("usrtop/../usrind/p1.uid");
};

// A user carda never edited is evaluated once: the search writes its
// entry into the partition's user carda index, and later searches read it.
TEST_F(UserXid, AUserCardaIsStoredByTheFirstSearchAndReadByTheNext) {
  ASSERT_EQ(Hits(), (std::vector<int>{0, 1, 4}));
  ASSERT_TRUE(std::filesystem::exists(uid));
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  RetPartForget(gsv, p);
  long stamp = 0;
  EXPECT_EQ(Docs("p1", 7, &stamp, uid), (std::vector<int>{0, 1, 4})) << "written by the search";
  EXPECT_EQ(stamp, -3);
  // The next search reads the entry: a forged one shows.
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, uid.c_str(), VDB_OPEN_RW), 0);
  unsigned char v[5] = {0, 0, 100, 0, 0};
  ASSERT_EQ(EvPartSaveRawIndex(gsv, db, 7, -3, v, 5, true), 0);
  VDB_close(gsv, db, VCT_SYNC_COMMIT);
  EXPECT_EQ(Hits(), (std::vector<int>{2}));
}

// The entries a search writes are committed when it leaves the partition;
// a commit that fails leaves the hits whole and the search's status failed.
TEST_F(UserXid, AnEntryThatDoesNotCommitFailsTheSearchsStatusNotItsHits) {
  RetPartView(gsv, p);  // the user carda index is made
  ASSERT_TRUE(std::filesystem::exists(uid));
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  RetPartForget(gsv, p);
  intptr_t status = 1;
  {
    zeltest::FaultFs fs(dir.path());
    fs.FailNth(zeltest::FaultFs::kWrite, 1);
    EXPECT_EQ(Hits(&status), (std::vector<int>{0, 1, 4})) << k.log.Text();
    EXPECT_TRUE(fs.Failed()) << "the commit wrote";
    EXPECT_LT(status, 0) << "a commit that failed is not reported as success";
    ASSERT_EQ(PartDbsClose(gsv, p), 0);
    RetPartForget(gsv, p);
  }
  EXPECT_EQ(Hits(&status), (std::vector<int>{0, 1, 4}));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  RetPartForget(gsv, p);
  long stamp = 0;
  EXPECT_EQ(Docs("p1", 7, &stamp, uid), (std::vector<int>{0, 1, 4})) << "stored once it commits";
}

TEST_F(Xid, MergedIndexShiftsTheSecondInputByTheFirstsDocuments) {
  Partition* a = Mkpart("p1", {"cat", "dog", "lion"});
  Partition* b = Mkpart("p2", {"horse", "cat", "dog", "lion", "cat dog"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Index(a), 0) << k.log.Text();
  ASSERT_EQ(Index(b), 0) << k.log.Text();
  ASSERT_EQ(MergeP1P2(), 0) << k.log.Text();
  EXPECT_EQ(Docs("p3", Slot("felines")), (std::vector<int>{0, 2, 4, 6, 7}));
  EXPECT_EQ(Docs("p3", kDog), (std::vector<int>{1, 5, 7}));

  // An entry whose stamp differs between the inputs is left out.
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p2.sid").c_str(), VDB_OPEN_RW), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "STAMP", kDog, 99), 0);
  VDB_destroy(gsv, db);
  std::filesystem::remove(dir.P("sysind/p3.sid"));
  ASSERT_EQ(MergeP1P2(), 0) << k.log.Text();
  EXPECT_EQ(Docs("p3", kDog), (std::vector<int>{-1}));
  EXPECT_EQ(Docs("p3", Slot("felines")), (std::vector<int>{0, 2, 4, 6, 7}));

  // Inputs made for other versions of the set fail the merge.
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p2.sid").c_str(), VDB_OPEN_RW), 0);
  long min = 0;
  VDBN_read_integer(gsv, db, "TOPSTAMP_MIN", 0, &min);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "TOPSTAMP_MIN", 0, min + 1), 0);
  VDB_destroy(gsv, db);
  EXPECT_EQ(MergeP1P2(), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_TMRG_STAMP));
}

// Entries past the last slot (32767), as an index built before slots were
// bounded holds them, are never read: the merge does not carry them over.
TEST_F(Xid, MergeStopsAtTheLastSlot) {
  Partition* a = Mkpart("p1", {"cat", "dog"});
  Partition* b = Mkpart("p2", {"lion", "cat"});
  ASSERT_TRUE(a && b);
  for (Partition* p : {a, b}) {
    ASSERT_EQ(Index(p), 0) << k.log.Text();
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/" + std::string(p->name) + ".sid").c_str(),
                       VDB_OPEN_RW),
              0);
    unsigned char v[1] = {1};
    ASSERT_EQ(EvPartSaveRawIndex(gsv, db, 40000, 1, v, 1, false), 0);
    VDB_destroy(gsv, db);
  }
  ASSERT_EQ(MergeP1P2(), 0) << k.log.Text();
  EXPECT_EQ(Docs("p3", Slot("felines")), (std::vector<int>{0, 2, 3}));
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p3.sid").c_str(), 0), 0);
  EXPECT_LE(VDBN_num_entries(gsv, db, "TINV"), 32768);
  VDB_destroy(gsv, db);
}

TEST_F(Xid, MergeWithoutACompleteInputIndexAsksForARebuild) {
  Partition* a = Mkpart("p1", {"cat"});
  Partition* b = Mkpart("p2", {"dog"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Index(a), 0);
  static long asked = -1;
  const char* inputs[] = {"p1", "p2"};
  TmrgArgs t{};
  std::string setDir = dir.path();
  t.set_name = setDir.c_str();
  t.output = "p00017";
  t.inputs = inputs;
  t.input_count = 2;
  t.rebuild = [](ZelCollectionRec*, long part) {
    asked = part;
    return 0;
  };
  ASSERT_EQ(PMRG_run_tmrg(gsv, &t), 0) << k.log.Text();
  EXPECT_EQ(asked, 17) << "p2 has no carda index";
  EXPECT_FALSE(std::filesystem::exists(dir.P("sysind/p00017.sid")));
}

TEST_F(Xid, AnInputWhoseDocumentCountNoPartitionHoldsIsRebuiltNotMerged) {
  Partition* a = Mkpart("p1", {"cat", "dog", "lion"});
  Partition* b = Mkpart("p2", {"cat dog"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Index(a), 0) << k.log.Text();
  ASSERT_EQ(Index(b), 0) << k.log.Text();
  static long asked;
  std::string setDir = dir.path();
  const char* inputs[] = {"p1", "p2"};
  TmrgArgs t{};
  t.set_name = setDir.c_str();
  t.output = "p00009";
  t.inputs = inputs;
  t.input_count = 2;
  t.rebuild = [](ZelCollectionRec*, long part) {
    asked = part;
    return 0;
  };
  // a damaged count: below zero, or more documents than a partition holds
  for (long docs : {-1L, -3L, 65536L, 1L << 30}) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, dir.P("sysind/p2.sid").c_str(), VDB_OPEN_RW), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "NUMDOCS", 0, docs), 0);
    VDB_destroy(gsv, db);
    asked = -1;
    std::filesystem::remove(dir.P("sysind/p00009.sid"));
    EXPECT_EQ(PMRG_run_tmrg(gsv, &t), 0) << docs << "\n" << k.log.Text();
    EXPECT_EQ(asked, 9) << "NUMDOCS " << docs;
    EXPECT_FALSE(std::filesystem::exists(dir.P("sysind/p00009.sid"))) << docs;
  }
}

TEST_F(Xid, AnIndexCutShortByAKillIsRebuiltNotMerged) {
  Partition* a = Mkpart("p1", {"cat", "dog"});
  Partition* b = Mkpart("p2", {"lion", "cat dog"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(Index(a), 0);
  static long asked;
  std::string setDir = dir.path();
  auto merge = [&](const char* first, const char* second, const char* output) {
    const char* inputs[] = {first, second};
    TmrgArgs t{};
    t.set_name = setDir.c_str();
    t.output = output;
    t.inputs = inputs;
    t.input_count = 2;
    t.rebuild = [](ZelCollectionRec*, long part) {
      asked = part;
      return 0;
    };
    asked = -1;
    return PMRG_run_tmrg(gsv, &t);
  };
  for (int nth : {1, 2}) {
    std::filesystem::remove(dir.P("sysind/p2.sid"));
    int status = zeltest::RunChild([&] {
      zeltest::DieAtStep(StepSite::XID_BUILD_TOPIC, nth);
      Index(b);
      return 0;
    });
    ASSERT_EQ(status, 1000 + SIGKILL);
    ASSERT_EQ(merge("p1", "p2", "p00003"), 0) << k.log.Text();
    EXPECT_EQ(asked, 3) << "the index of p2 was cut short at entry " << nth;
  }
  // A merge cut short is not merged either.
  ASSERT_EQ(Index(b), 0) << k.log.Text();
  int status = zeltest::RunChild([&] {
    zeltest::DieAtStep(StepSite::XID_MERGE_ENTRY);
    merge("p1", "p2", "p00003");
    return 0;
  });
  ASSERT_EQ(status, 1000 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(dir.P("sysind/p00003.sid")));
  ASSERT_EQ(merge("p1", "p00003", "p00004"), 0) << k.log.Text();
  EXPECT_EQ(asked, 4) << "the merged index was cut short";
  zeltest::ExpectWalksAll("xid", {StepSite::XID_BUILD_TOPIC, StepSite::XID_MERGE_ENTRY});
}

TEST_F(Xid, BadMergeArgumentsAreRefused) {
  const char* inputs[] = {"p1"};
  struct Case {
    const char* set;
    const char* output;
    int count;
    int message;
  } cases[] = {{nullptr, "p3", 1, MN_TMRG_NO_SET},
               {"x", nullptr, 1, MN_TMRG_NO_OUTPUT},
               {"x", "p3", 0, MN_TMRG_NO_INPUTS}};
  for (const Case& c : cases) {
    TmrgArgs t{};
    t.set_name = c.set;
    t.output = c.output;
    t.inputs = inputs;
    t.input_count = c.count;
    k.log.Clear();
    EXPECT_EQ(PMRG_run_tmrg(gsv, &t), MSG_FAIL);
    EXPECT_TRUE(k.log.Saw(c.message)) << k.log.Text();
  }
}

}  // namespace
