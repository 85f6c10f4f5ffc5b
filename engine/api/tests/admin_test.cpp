// Backup, file lists and purge of collections made through the public
// interface with partitions of keyed documents: what a backup copies and
// where it refuses to go, the request line of a backup unit, the two file
// lists and their no-repair marker, and what a purge leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

// The documents of `keys` that the collection at `path`, opened in a
// fresh engine, finds; -1 when it does not open active.
int Found(const std::string& path, std::vector<const char*> keys) {
  // A separate engine makes the answer come from what is on disk, not from what the fixture's
  // engine already holds in memory.
  Engine r;
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(r.s, &c, &a) != 0) return -1;
  uint32_t* ids = nullptr;
  int found = 0;
  ZelKeyPos* pos = nullptr;
  // A failed lookup also gives -1, which keeps it apart from 0, a lookup that worked and found
  // none of the keys.
  if (ZelKeyMap(r.s->engine, c, keys.data(), int(keys.size()), &ids, &found, &pos, 0) != 0)
    return -1;
  ZelKeyMapFree(r.s->engine, ids, found, pos);
  return found;
}

// Builds collection c1 with two partitions of two documents each: alpha and beta in the first,
// gamma and delta in the second. The tests therefore expect 4 from Found while the collection is
// whole and 0 once it is purged.
struct Admin : ::testing::Test {
  Engine e;
  ZelCollectionRec* c = nullptr;
  std::vector<int> percents;  // progress reports of the status callback
  void SetUp() override {
    std::string path = e.P("c1");
    _ZelCollectionOpenArg a = OpenArg(path, true);
    // The callback is installed at open, so reports made during the set-up can land in `percents`
    // too; a test that compares the whole list clears it first.
    a.state_cb = reinterpret_cast<ZelAnyFn>(OnStatus);
    a.state_arg = this;
    a.cb_mask = ZEL_CB_PROCESSED;
    ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"alpha", "beta"}));
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 2, {"gamma", "delta"}));
    std::string p1 = e.P("c1/parts/00000001"), p2 = e.P("c1/parts/00000002");
    // The list carries no count; the null pointer ends it.
    const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildAdd(c, both), 0);
  }
  // `arg` is the fixture pointer given as state_arg. Kind and percentage are packed into one
  // number: kind 5 at 10 permille is 5 * 1000 + 10 / 10 = 5001. The division drops the remainder,
  // so 999 permille counts as 99.
  static int OnStatus(intptr_t arg, intptr_t rec) {
    auto* r = reinterpret_cast<const _ZelCollectionStatusCBArg*>(rec);
    reinterpret_cast<Admin*>(arg)->percents.push_back(r->kind * 1000 + r->permille / 10);
    return 0;
  }
  int Backup(const std::string& target, bool create, bool replace) {
    _ZelAdminBackupArg a{};
    ZelRecInit(&a);
    a.collection = c;
    a.target = target.c_str();
    a.create = create ? ZEL_YES : ZEL_NO;
    a.replace = replace ? ZEL_YES : ZEL_NO;
    // With ZEL_NO the backup is done within the call; ZEL_YES leaves it to a work unit, as
    // BackupAndPurgeRunAsWorkUnits shows.
    a.when = ZEL_NO;
    return ZelAdminBackup(e.s, &a);
  }
  int Purge(uint32_t wait_ms) {
    _ZelAdminPurgeArg a{};
    ZelRecInit(&a);
    a.collection = c;
    a.wait_ms = wait_ms;
    a.when = ZEL_NO;
    return ZelAdminPurge(e.s, &a);
  }
};

// The keys span both partitions, so a count of 4 proves that neither was lost.
const std::vector<const char*> kKeys = {"alpha", "beta", "gamma", "delta"};

TEST_F(Admin, BackupToANewDirectoryWithBlanksOpensWithTheDocuments) {
  std::string target = e.P("back ups/copy one");
  // Only the parent is made here; the target itself is left for the backup to create.
  fs::create_directory(e.P("back ups"));
  ASSERT_EQ(Backup(target, true, false), 0);
  EXPECT_EQ(Found(target, kKeys), 4);
  EXPECT_FALSE(fs::exists(target + "/collectn.stp"));
  EXPECT_TRUE(fs::exists(target + "/parts/00000002.ddd"));
  // Compares presence on both sides: the copy has a transaction file exactly when the source has
  // one.
  EXPECT_TRUE(fs::exists(target + "/trans/data.trn") == fs::exists(e.P("c1/trans/data.trn")));
  EXPECT_EQ(Found(e.P("c1"), kKeys), 4);
  // Reports of a backup carry kind 5: the first is at 1 percent and the last at 99.
  EXPECT_EQ(percents.front(), 5001);
  EXPECT_EQ(percents.back(), 5099);
}

TEST_F(Admin, BackupRefusesTargetsThatAreOrTouchACollection) {
  ZelCollectionRec* other = e.Create("c2");
  ASSERT_NE(other, nullptr);
  fs::create_directory(e.P("c1/inner"));
  // Replace is on in all but one case, so the refusal must come from the target's relation to a
  // collection, not from the flags. The cases cover the source itself, places inside it, the
  // directory that holds it, another collection, and a path that reaches the source through "..".
  struct {
    std::string target;
    bool create, replace;
  } cases[] = {
      {e.P("c1"), true, true},           {e.P("c1/"), true, true},
      {e.P("c1/inner"), true, true},     {e.P("c1/parts/new"), true, false},
      {e.dir.dir, true, true},           {e.P("c2"), true, true},
      {e.P("c1/../c1/pdd"), true, true},
  };
  for (auto& t : cases) {
    // Without this, the message of an earlier case would satisfy the check below.
    e.sink.shown.clear();
    EXPECT_EQ(Backup(t.target, t.create, t.replace), -2) << t.target;
    EXPECT_TRUE(e.Saw(MN_ZEL_BACKUP_TARGET)) << t.target;
  }
  EXPECT_EQ(Found(e.P("c1"), kKeys), 4);
  EXPECT_TRUE(fs::exists(e.P("c2/style/style.pdd")));
  EXPECT_TRUE(fs::exists(e.P("c1/inner")));
}

TEST_F(Admin, BackupPreparesATargetOnlyAsAsked) {
  fs::create_directory(e.P("old"));
  std::ofstream(e.P("old/keep.txt")) << "x";
  // A sibling of the target: replacing `old` must empty that directory alone.
  std::ofstream(e.P("beside.txt")) << "y";
  e.sink.shown.clear();
  EXPECT_EQ(Backup(e.P("old"), true, false), -2);  // exists, no replace
  EXPECT_TRUE(e.Saw(MN_ZEL_BACKUP_PREPARE));
  EXPECT_TRUE(fs::exists(e.P("old/keep.txt")));
  EXPECT_EQ(Backup(e.P("missing"), false, false), -2);  // missing, no create
  EXPECT_FALSE(fs::exists(e.P("missing")));
  ASSERT_EQ(Backup(e.P("old"), false, true), 0);  // replaced
  EXPECT_FALSE(fs::exists(e.P("old/keep.txt")));
  EXPECT_TRUE(fs::exists(e.P("beside.txt")));
  EXPECT_EQ(Found(e.P("old"), kKeys), 4);
  // A finished backup is a collection: it is not overwritten.
  EXPECT_EQ(Backup(e.P("old"), false, true), -2);
  EXPECT_EQ(Found(e.P("old"), kKeys), 4);
}

TEST_F(Admin, BackupChecksItsArguments) {
  // One fault is mended at a time, so each result belongs to a single check: no collection, a
  // session passed as a collection, then a wrong record size. The last call still has the bad size
  // but returns ZEL_ERR_HANDLE, so the session is checked before the record.
  _ZelAdminBackupArg a{};
  ZelRecInit(&a);
  a.target = "/tmp/x";
  a.when = ZEL_NO;
  EXPECT_EQ(ZelAdminBackup(e.s, &a), ZEL_ERR_FIELD);
  a.collection = reinterpret_cast<ZelCollectionRec*>(e.s);
  EXPECT_EQ(ZelAdminBackup(e.s, &a), ZEL_ERR_HANDLE);
  a.collection = c;
  a.h.size = 8;
  EXPECT_EQ(ZelAdminBackup(e.s, &a), ZEL_ERR_RECORD);
  EXPECT_EQ(ZelAdminBackup(nullptr, &a), ZEL_ERR_HANDLE);
}

// Another process takes the collection down through its stop file: the
// word-list build reads that from disk (as backup does) and refuses, while
// this process's record still says active.
TEST_F(Admin, AssistWordListsReadTheStateFromTheCollectionsFiles) {
  _ZelAdminAssistArg a{};
  ZelRecInit(&a);
  a.collection = c;
  a.build = ZEL_NO;
  // Success here shows that the later refusal is due to the stop file alone; removing the file
  // makes the same call work again.
  ASSERT_EQ(ZelAdminAssist(e.s, &a), 0);
  ASSERT_EQ(c->state, ZEL_STATE_ACTIVE);
  std::ofstream(e.P("c1/collectn.stp")) << "DOWN\n";
  EXPECT_EQ(ZelAdminAssist(e.s, &a), ZEL_ERR_COLLOPEN);
  EXPECT_EQ(Backup(e.P("copy"), true, false), ZEL_ERR_COLLOPEN);
  fs::remove(e.P("c1/collectn.stp"));
  EXPECT_EQ(ZelAdminAssist(e.s, &a), 0);
}

// A combined collection has no files of its own: backup and purge refuse
// it (ZEL_ERR_KIND) and leave its member alone.
TEST_F(Admin, BackupAndPurgeRefuseACombinedCollection) {
  // The map file names c1 as the only member of the combined collection.
  std::ofstream(e.P("v.CLM")) << "$control: 1\nvirtual-collection: news\n{\n"
                                 "node: c1\n{\ncollection-path: c1\n}\n}\n";
  std::string p = e.P("v.CLM");
  _ZelCollectionOpenArg o = OpenArg(p);
  ZelCollectionRec* v = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &v, &o), 0);
  ASSERT_EQ(v->kind, ZEL_KIND_MAP);
  _ZelAdminBackupArg b{};
  ZelRecInit(&b);
  b.collection = v;
  b.create = ZEL_YES;
  b.when = ZEL_NO;
  std::string target = e.P("copy");
  b.target = target.c_str();
  EXPECT_EQ(ZelAdminBackup(e.s, &b), ZEL_ERR_KIND);
  // The refusal has to come before the target is created, even though create is on.
  EXPECT_FALSE(fs::exists(target));
  _ZelAdminPurgeArg u{};
  ZelRecInit(&u);
  u.collection = v;
  u.when = ZEL_NO;
  EXPECT_EQ(ZelAdminPurge(e.s, &u), ZEL_ERR_KIND);
  EXPECT_EQ(Found(e.P("c1"), kKeys), 4);
}

TEST(BackupRequest, LastTwoWordsAreTheFlags) {
  // Reading the flags from the end lets the target contain blanks: "/my back ups/x 0 1\n" gives
  // the target "/my back ups/x", create 0 and replace 1. Refused with -2 are a missing newline, a
  // flag other than 0 or 1, a missing target, text after the newline, and an empty request.
  struct {
    const char* text;
    int rc;
    const char* target;
    int create, replace;
  } cases[] = {
      {"/a/b 1 0\n", 0, "/a/b", 1, 0},    {"/my back ups/x 0 1\n", 0, "/my back ups/x", 0, 1},
      {"/a/b 1 0", -2, "", 0, 0},  // cut off: no newline
      {"/a/b 2 0\n", -2, "", 0, 0},       {"1 0\n", -2, "", 0, 0},
      {"/a/b 1 0\nmore\n", -2, "", 0, 0}, {"", -2, "", 0, 0},
  };
  for (auto& t : cases) {
    std::string target;
    // Starting at -1, which no valid request yields, exposes a flag the parser failed to set.
    int create = -1, replace = -1;
    EXPECT_EQ(zelBackupParseRequest(t.text, &target, &create, &replace), t.rc) << t.text;
    if (t.rc) continue;
    EXPECT_EQ(target, t.target);
    EXPECT_EQ(create, t.create);
    EXPECT_EQ(replace, t.replace);
  }
}

TEST_F(Admin, FileListsAndTheirNoRepairMarker) {
  _ZelCollectionFilesArg a{};
  ZelRecInit(&a);
  a.collection = c;
  a.no_repair = ZEL_YES;
  _ZelCollectionFilesOut* one = nullptr;
  _ZelCollectionFilesOut* two = nullptr;
  ASSERT_EQ(ZelCollectionFiles(c, &a, &one), 0);
  std::vector<std::string> fixed(one->fixed, one->fixed + one->nfixed);
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), "style/style.pdd"), fixed.end());
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), "pdd/00000001.pdd"), fixed.end());
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), "parts/00000002.ddd"), fixed.end());
  // The files that may change lie under trans/ or work/; rfind with position 0 tests for a prefix.
  for (int i = 0; i < one->nchanging; i++)
    EXPECT_EQ(std::string(one->changing[i]).rfind("trans/", 0) == 0 ||
                  std::string(one->changing[i]).rfind("work/", 0) == 0,
              true);
  std::string marker = e.P("c1/collectn.nrp");
  EXPECT_TRUE(fs::exists(marker));
  // Two lists are now held at once. The marker must outlive the first free and go with the second,
  // whichever list created it.
  ASSERT_EQ(ZelCollectionFiles(c, &a, &two), 0);
  EXPECT_EQ(ZelCollectionFilesFree(one), 0);
  EXPECT_TRUE(fs::exists(marker)) << "the second list still protects its files";
  EXPECT_EQ(ZelCollectionFilesFree(two), 0);
  EXPECT_FALSE(fs::exists(marker));
  a.no_repair = ZEL_NO;
  ASSERT_EQ(ZelCollectionFiles(c, &a, &one), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ZelCollectionFilesFree(one), 0);
}

TEST_F(Admin, PurgeEmptiesTheCollectionAndKeepsItsDefinition) {
  // A leftover work file, so that the check for an empty work directory has something to prove.
  std::ofstream(e.P("c1/work/00000001.wrk")) << "x";
  // The files under assists are noted beforehand because a purge must keep them.
  std::vector<std::string> about;
  for (const auto& f : fs::directory_iterator(e.P("c1/assists")))
    about.push_back(f.path().string());
  percents.clear();
  // The lambda gathers the shown messages, and runs only when the assertion fails.
  ASSERT_EQ(Purge(40), 0) << [&] {
    std::string t;
    for (auto& m : e.sink.shown) t += m.text + "\n";
    return t;
  }();
  EXPECT_EQ(Found(e.P("c1"), kKeys), 0);
  EXPECT_TRUE(fs::is_empty(e.P("c1/parts")));
  EXPECT_TRUE(fs::is_empty(e.P("c1/pdd")));
  EXPECT_TRUE(fs::is_empty(e.P("c1/work")));
  EXPECT_EQ(fs::file_size(e.P("c1/trans/data.trn")), 0u);
  EXPECT_TRUE(fs::exists(e.P("c1/style/style.pdd")));
  for (const std::string& f : about) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(e.P("c1/collectn.stp")));
  EXPECT_EQ(c->next_docid, 1u);
  // A purge reports kind 6 in twenty steps of 5 percent: 6005, 6010 and so on up to 6100, with
  // none missing or repeated.
  std::vector<int> steps;
  for (int i = 1; i <= 20; i++) steps.push_back(6000 + 5 * i);
  EXPECT_EQ(percents, steps);
  // It fills again: a new partition is found.
  ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"omega"}));
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  // Partition number 1 is used again; omega is found and the purged alpha is not, hence 1.
  EXPECT_EQ(Found(e.P("c1"), {"omega", "alpha"}), 1);
}

// Runs the next unit of the collection through start, do and commit.
int RunUnit(ZelCollectionRec* c, int type) {
  ZelEngineRec* e = c->session->engine;
  std::unique_ptr<TrnUnit> u;
  int busy = 0;
  // A negative result is a failed start. That, no unit at all, or a unit of another type gives
  // -99, and a failed do-step gives -98, so a test can tell where it stopped; otherwise the
  // commit's result is returned.
  if (ZelStartWork(e, c, &u, &busy) < 0 || !u || u->type != type) return -99;
  if (ZelDoWork(e, c, u.get()) != 0) return -98;
  return ZelCommitWork(e, c, u.get());
}

TEST_F(Admin, BackupAndPurgeRunAsWorkUnits) {
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x100 | 0x400 | 0x2), 0);
  std::string target = e.P("unit copy");
  _ZelAdminBackupArg b{};
  ZelRecInit(&b);
  b.collection = c;
  b.target = target.c_str();
  b.create = ZEL_YES;
  b.replace = ZEL_NO;
  b.when = ZEL_YES;
  ASSERT_EQ(ZelAdminBackup(e.s, &b), 0) << e.sink.shown.size();
  // With `when` set to ZEL_YES the call only submits the unit; the target appears once RunUnit has
  // carried it out.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(RunUnit(c, TRN_T_BACKUP), 0);
  EXPECT_EQ(Found(target, kKeys), 4);
  // The unit that makes the copy must not be in the copied transaction file, or the copy would
  // hold a backup request of its own.
  std::string trn = e.dir.Read(target + "/trans/data.trn");
  EXPECT_EQ(trn.find("BACKUP"), std::string::npos) << trn;
  _ZelAdminPurgeArg p{};
  ZelRecInit(&p);
  p.collection = c;
  p.wait_ms = 20;
  p.when = ZEL_YES;
  ASSERT_EQ(ZelAdminPurge(e.s, &p), 0);
  // Submitting the purge removes nothing yet; the documents go when the unit runs.
  EXPECT_EQ(Found(e.P("c1"), kKeys), 4);
  EXPECT_EQ(RunUnit(c, TRN_T_PURGE), 0);
  EXPECT_EQ(Found(e.P("c1"), kKeys), 0);
  // The copy stands on its own: purging the source leaves its four documents in place.
  EXPECT_EQ(Found(target, kKeys), 4);
}

TEST(PurgeWait, FromThePolicyWithinBounds) {
  // A nonzero first argument wins, as 25 does below. Otherwise the second is multiplied by 20000,
  // so 30 gives 600000, and zero or less gives 0. The result is capped at 2000000000, reached
  // exactly at 100000, which keeps it within a 32-bit int.
  EXPECT_EQ(zelPurgeWait(0, 30), 600000);
  EXPECT_EQ(zelPurgeWait(0, -1), 0);
  EXPECT_EQ(zelPurgeWait(0, 0), 0);
  EXPECT_EQ(zelPurgeWait(0, 100001), 2000000000);
  EXPECT_EQ(zelPurgeWait(0, 100000), 2000000000);
  EXPECT_EQ(zelPurgeWait(25, 30), 25);
}

}  // namespace
