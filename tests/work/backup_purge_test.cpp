// Backups restored elsewhere and purges, end to end through the public
// interface on collections indexed from document files: a backup run at
// once or as a BACKUP unit opens in another engine, finds what the
// original finds and takes new documents; a purge run at once or as a
// PURGE unit leaves the collection searchable and writable, also for a
// session of another engine that had it open throughout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/msgnums.h"
#include "tests/support/steps.h"
#include "tests/work/work_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";
const char* const kQueries[] = {"penguin", "glacier", "krill", "emperor", "seal"};
// Every kind of work, backups and purges among them.
const int kLevel = worktest::kAllWork | 0x100 | ZEL_SVC_PURGE;

// A collection made with a style that indexes document files.
struct Indexed {
  colltest::Engine e;
  ZelCollectionRec* c = nullptr;
  std::string path;
  explicit Indexed(const std::string& at = "") {
    path = at.empty() ? e.P("c") : at;
    _ZelCollectionOpenArg a = colltest::OpenArg(path, at.empty(), &kStyle);
    EXPECT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    EXPECT_EQ(ZelIdxSetSvcLevel(c, kLevel), 0);
  }
  int Add(const std::string& prefix, const std::vector<std::string>& texts) {
    std::vector<std::string> docs;
    for (size_t i = 0; i < texts.size(); i++) {
      docs.push_back(e.P(prefix + std::to_string(i) + ".txt"));
      std::ofstream(docs.back()) << texts[i] << "\n";
    }
    return worktest::SubmitAndServe(e.s, c, docs);
  }
  void Serve() {
    for (int k = 0; k < 30; k++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) break;
    }
  }
};

std::vector<int> Hits(ZelSessionRec* s) {
  std::vector<int> v;
  for (const char* q : kQueries) v.push_back(worktest::SearchHits(s, q));
  return v;
}

_ZelAdminBackupArg BackupArg(ZelCollectionRec* c, const std::string& target, int when) {
  _ZelAdminBackupArg b{};
  ZelRecInit(&b);
  b.collection = c;
  b.target = target.c_str();
  b.create = ZEL_YES;
  b.replace = ZEL_NO;
  b.when = when;
  return b;
}

TEST(BackupRestore, ACopyMadeAtOnceOrAsWorkSearchesAndGrowsLikeTheOriginal) {
  Indexed x;
  ASSERT_EQ(x.Add("a", {"penguin glacier krill", "penguin emperor"}), 0);
  ASSERT_EQ(x.Add("b", {"glacier ice", "emperor penguin glacier"}), 0);
  const std::vector<int> want = Hits(x.e.s);
  ASSERT_EQ(want, (std::vector<int>{3, 3, 1, 2, 0}));
  _ZelAdminAssistArg words{};
  ZelRecInit(&words);
  words.collection = x.c;
  words.background = ZEL_NO;
  words.build = ZEL_YES;
  ASSERT_EQ(ZelAdminAssist(x.e.s, &words), 0);
  ASSERT_FALSE(worktest::Files(x.path + "/assists", ".wld").empty());
  // The files the collection lists as its own that do not change while it
  // is open: a copy holds each of them byte for byte.
  _ZelCollectionFilesArg fa{};
  ZelRecInit(&fa);
  fa.collection = x.c;
  fa.no_repair = ZEL_NO;
  _ZelCollectionFilesOut* list = nullptr;
  ASSERT_EQ(ZelCollectionFiles(x.c, &fa, &list), 0);
  const std::vector<std::string> fixed(list->fixed, list->fixed + list->nfixed);
  ZelCollectionFilesFree(list);

  for (int when : {ZEL_NO, ZEL_YES}) {
    SCOPED_TRACE(when == ZEL_NO ? "at once" : "as work");
    std::string target = x.e.P(when == ZEL_NO ? "now" : "work");
    x.e.sink.shown.clear();
    _ZelAdminBackupArg b = BackupArg(x.c, target, when);
    ASSERT_EQ(ZelAdminBackup(x.e.s, &b), 0);
    x.Serve();
    // A backup that worked says nothing about its own copy being down.
    EXPECT_FALSE(x.e.Saw(MN_ZEL_COLL_STOPPED));
    for (const auto& m : x.e.sink.shown) EXPECT_NE(m.level, MC_ERROR) << m.text;
    for (const std::string& f : fixed)
      EXPECT_EQ(worktest::Slurp(target + "/" + f), worktest::Slurp(x.path + "/" + f)) << f;

    // The copy, in another engine: active, the same results, and new
    // documents take ids after the copied ones.
    Indexed r;
    _ZelCollectionOpenArg ra = colltest::OpenArg(target, false, &kStyle);
    ZelCollectionRec* copy = nullptr;
    ASSERT_EQ(ZelCollectionOpen(r.e.s, &copy, &ra), 0);
    EXPECT_EQ(Hits(r.e.s), want);
    ASSERT_EQ(ZelIdxSetSvcLevel(copy, kLevel), 0);
    r.c = copy;
    ASSERT_EQ(r.Add("n", {"seal penguin"}), 0);
    EXPECT_EQ(Hits(r.e.s), (std::vector<int>{4, 3, 1, 2, 1}));
    EXPECT_EQ(Hits(x.e.s), want) << "the original is untouched";
  }
}

TEST(Purge, AtOnceOrAsWorkLeavesTheCollectionSearchableAndWritableForEveryReader) {
  for (int when : {ZEL_NO, ZEL_YES}) {
    SCOPED_TRACE(when == ZEL_NO ? "at once" : "as work");
    Indexed x;
    ASSERT_EQ(x.Add("a", {"penguin glacier krill", "penguin emperor"}), 0);
    ASSERT_EQ(x.Add("b", {"glacier ice", "emperor penguin glacier"}), 0);
    // A reader in another engine, open across merges, housekeeping and
    // the purge.
    colltest::Engine r;
    _ZelCollectionOpenArg ra = colltest::OpenArg(x.path);
    ZelCollectionRec* rc = nullptr;
    ASSERT_EQ(ZelCollectionOpen(r.s, &rc, &ra), 0);
    EXPECT_EQ(Hits(r.s), (std::vector<int>{3, 3, 1, 2, 0}));
    ASSERT_EQ(x.Add("d", {"penguin seal"}), 0);
    ASSERT_EQ(ZelPrepReap(x.e.s->engine, x.c, time(nullptr) + 3 * 86400, nullptr, 0), 0);
    EXPECT_EQ(Hits(r.s), (std::vector<int>{4, 3, 1, 2, 1}));

    _ZelAdminPurgeArg p{};
    ZelRecInit(&p);
    p.collection = x.c;
    p.wait_ms = 20;
    p.when = when;
    ASSERT_EQ(ZelAdminPurge(x.e.s, &p), 0);
    x.Serve();
    EXPECT_TRUE(worktest::Files(x.path + "/parts", ".ddd").empty());
    EXPECT_TRUE(fs::exists(x.path + "/style/style.ddd"));
    EXPECT_FALSE(fs::exists(x.path + "/collectn.stp")) << "the collection is up again";
    std::string trn = worktest::Slurp(x.path + "/trans/data.trn");
    EXPECT_EQ(trn.find("PURGE"), std::string::npos) << trn;
    EXPECT_EQ(Hits(x.e.s), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(Hits(r.s), (std::vector<int>{0, 0, 0, 0, 0}));

    ASSERT_EQ(x.Add("c", {"seal krill"}), 0);
    EXPECT_EQ(Hits(x.e.s), (std::vector<int>{0, 0, 1, 0, 1}));
    EXPECT_EQ(Hits(r.s), (std::vector<int>{0, 0, 1, 0, 1}));
  }
}

// The documents of `target` that a search of "penguin" finds in a fresh
// engine; -1 when it does not open active.
int RestoredPenguins(const std::string& target) {
  colltest::Engine r;
  _ZelCollectionOpenArg ra = colltest::OpenArg(target, false, &kStyle);
  ZelCollectionRec* copy = nullptr;
  if (ZelCollectionOpen(r.s, &copy, &ra) != 0) return -1;
  return worktest::SearchHits(r.s, "penguin");
}

TEST(BackupRestore, BackupsTakenWhileAnotherProcessIndexesAndMergesAreWhole) {
  Indexed x;
  ASSERT_EQ(x.Add("a", {"penguin one", "penguin two"}), 0);
  const int kBatches = 8;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 0;
    {
      Indexed w(x.path);  // its own engine on the same collection
      for (int b = 0; b < kBatches && rc == 0; b++)
        if (w.Add("w" + std::to_string(b), {"penguin krill", "penguin seal"}) != 0) rc = 1;
    }
    _exit(rc);
  }
  std::vector<std::string> targets;
  for (bool done = false; !done;) {
    int st = 0;
    if (waitpid(child, &st, WNOHANG) == child) {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      done = true;  // one more backup, of the finished collection
    }
    targets.push_back(x.e.P("b" + std::to_string(targets.size())));
    _ZelAdminBackupArg b = BackupArg(x.c, targets.back(), ZEL_NO);
    ASSERT_EQ(ZelAdminBackup(x.e.s, &b), 0) << targets.back();
  }
  int last = 0;
  for (const std::string& t : targets) {
    int n = RestoredPenguins(t);
    EXPECT_TRUE(n >= last && n % 2 == 0 && n <= 2 + 2 * kBatches) << t << ": " << n;
    last = std::max(n, last);
  }
  EXPECT_EQ(RestoredPenguins(targets.back()), 2 + 2 * kBatches);
}

// Puts the end of every unit of `x` in the past, as when its worker died
// long ago.
void ExpireUnits(Indexed& x) {
  std::string t = worktest::Slurp(x.path + "/trans/data.trn");
  TrnFile f;
  ASSERT_EQ(zelTrnFileParse(x.e.gsv(), t.data(), t.size(), &f), 0) << t;
  for (auto& u : f.units) u->end = 1;
  t.clear();
  zelTrnDumpZelTrnFile(x.e.gsv(), f, x.c->access, &t);
  worktest::Spit(x.path + "/trans/data.trn", t);
}

TEST(BackupRestore, ABackupUnitKilledOnTheWayIsTakenOverAndFinished) {
  for (StepSite step : {StepSite::ZEL_BACKUP_TARGET_READY, StepSite::ZEL_BACKUP_PART,
                        StepSite::ZEL_BACKUP_DONE}) {
    SCOPED_TRACE(STEP_name(step));
    Indexed x;
    ASSERT_EQ(x.Add("a", {"penguin one", "penguin two"}), 0);
    ASSERT_EQ(x.Add("b", {"penguin three", "seal"}), 0);
    std::string target = x.e.P("copy");
    _ZelAdminBackupArg b = BackupArg(x.c, target, ZEL_YES);
    ASSERT_EQ(ZelAdminBackup(x.e.s, &b), 0);
    int rc = zeltest::RunChild([&] {
      Indexed w(x.path);
      zeltest::DieAtStep(step);
      w.Serve();
      return 3;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(RestoredPenguins(target), -1) << "the copy is incomplete";
    ExpireUnits(x);
    x.e.sink.shown.clear();
    x.Serve();
    for (const auto& m : x.e.sink.shown) EXPECT_NE(m.level, MC_ERROR) << m.text;
    EXPECT_EQ(RestoredPenguins(target), 3);
    std::string trn = worktest::Slurp(x.path + "/trans/data.trn");
    EXPECT_EQ(trn.find("BACKUP"), std::string::npos) << trn;
  }
}

TEST(BackupRestore, ACollectionFoundAtTheTargetWhenTheUnitRunsIsLeftAlone) {
  Indexed x;
  ASSERT_EQ(x.Add("a", {"penguin one"}), 0);
  std::string target = x.e.P("copy");
  _ZelAdminBackupArg b = BackupArg(x.c, target, ZEL_YES);
  b.replace = ZEL_YES;
  ASSERT_EQ(ZelAdminBackup(x.e.s, &b), 0);
  // Meanwhile another collection, down, appears at the target.
  {
    colltest::Engine o;
    _ZelCollectionOpenArg a = colltest::OpenArg(target, true, &kStyle);
    ZelCollectionRec* other = nullptr;
    ASSERT_EQ(ZelCollectionOpen(o.s, &other, &a), 0);
  }
  worktest::Spit(target + "/collectn.stp", "DOWN\n");
  worktest::Spit(target + "/temp/t0000000.bkp", "not this request\n");
  x.Serve();
  EXPECT_TRUE(x.e.Saw(MN_ZEL_BACKUP_TARGET));
  EXPECT_TRUE(fs::exists(target + "/temp/t0000000.bkp")) << "the other collection is kept";
  EXPECT_TRUE(fs::exists(target + "/style/style.ddd"));
}

// Sets the modification time of every file of `dir` two days back.
void AgeFiles(const std::string& dir) {
  for (const auto& f : fs::directory_iterator(dir))
    fs::last_write_time(f.path(), fs::file_time_type::clock::now() - std::chrono::hours(48));
}

// Runs one CLEAN unit of `x` now.
void Clean(Indexed& x) {
  TrnUnit u{};
  u.type = TRN_T_CLEAN;
  u.start = time(nullptr);
  ASSERT_EQ(ZelDoWork(x.e.s->engine, x.c, &u), 0);
}

TEST(Housekeeping, KeepsTheRequestFilesOfBackupsAndPurgesThatWaitForService) {
  Indexed x;
  ASSERT_EQ(x.Add("a", {"penguin one", "penguin two"}), 0);
  // Neither kind of work is allowed here, so both wait, for days.
  ASSERT_EQ(ZelIdxSetSvcLevel(x.c, worktest::kAllWork), 0);
  std::string target = x.e.P("copy");
  _ZelAdminBackupArg b = BackupArg(x.c, target, ZEL_YES);
  ASSERT_EQ(ZelAdminBackup(x.e.s, &b), 0);
  x.Serve();
  worktest::Spit(x.path + "/temp/t0000001.tmp", "left over\n");
  AgeFiles(x.path + "/temp");
  Clean(x);
  EXPECT_FALSE(fs::exists(x.path + "/temp/t0000001.tmp")) << "an old file nobody names goes";

  ASSERT_EQ(ZelIdxSetSvcLevel(x.c, kLevel), 0);
  x.e.sink.shown.clear();
  x.Serve();
  EXPECT_FALSE(x.e.Saw(MN_ZEL_REQUEST_FILE));
  EXPECT_EQ(RestoredPenguins(target), 2);

  ASSERT_EQ(ZelIdxSetSvcLevel(x.c, worktest::kAllWork), 0);
  _ZelAdminPurgeArg p{};
  ZelRecInit(&p);
  p.collection = x.c;
  p.wait_ms = 20;
  p.when = ZEL_YES;
  ASSERT_EQ(ZelAdminPurge(x.e.s, &p), 0);
  x.Serve();
  AgeFiles(x.path + "/temp");
  Clean(x);
  ASSERT_EQ(ZelIdxSetSvcLevel(x.c, kLevel), 0);
  x.Serve();
  EXPECT_FALSE(x.e.Saw(MN_ZEL_REQUEST_FILE));
  EXPECT_EQ(worktest::SearchHits(x.e.s, "penguin"), 0) << "the purge ran";
}

TEST(Purge, APurgeUnitKilledOnTheWayFinishesOnceTheCollectionIsBroughtUp) {
  for (StepSite step : STEP_sites("zel.purge")) {
    SCOPED_TRACE(STEP_name(step));
    Indexed x;
    ASSERT_EQ(x.Add("a", {"penguin one", "penguin two"}), 0);
    _ZelAdminPurgeArg p{};
    ZelRecInit(&p);
    p.collection = x.c;
    p.wait_ms = 20;
    p.when = ZEL_YES;
    ASSERT_EQ(ZelAdminPurge(x.e.s, &p), 0);
    int rc = zeltest::RunChild([&] {
      Indexed w(x.path);
      zeltest::DieAtStep(step);
      w.Serve();
      return 3;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    ExpireUnits(x);
    x.Serve();
    EXPECT_NE(x.c->state, ZEL_STATE_ACTIVE) << "a purge cut short leaves the collection down";
    {  // an administrator brings it up
      colltest::Engine a;
      _ZelCollectionOpenArg ra = colltest::OpenArg(x.path, false, &kStyle);
      ra.activation = ZEL_ACT_UP;
      ZelCollectionRec* up = nullptr;
      ASSERT_GE(ZelCollectionOpen(a.s, &up, &ra), 0);
    }
    x.Serve();  // notices the collection is up
    x.Serve();  // takes the dead unit over
    EXPECT_EQ(x.c->state, ZEL_STATE_ACTIVE);
    EXPECT_EQ(worktest::SearchHits(x.e.s, "penguin"), 0);
    ASSERT_EQ(x.Add("c", {"seal penguin"}), 0);
    EXPECT_EQ(worktest::SearchHits(x.e.s, "penguin"), 1);
    std::string trn = worktest::Slurp(x.path + "/trans/data.trn");
    EXPECT_EQ(trn.find("PURGE"), std::string::npos) << trn;
  }
}

}  // namespace
