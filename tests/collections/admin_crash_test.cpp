// Backups and purges killed (SIGKILL) at each of their steps. Afterwards
// the collection opens whole and finds its documents (all of them, or
// after a purge possibly none, never some), and a backup is either
// complete (it opens active with every document) or clearly incomplete
// (it opens down, or is no collection at all).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zeladmin.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

const std::vector<const char*> kKeys = {"alpha", "beta", "gamma", "delta"};

// A collection c1 with two partitions of two documents each.
std::string MakeCollection(const apitest::Scratch& s) {
  Engine e;
  std::string path = s.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path, true);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &a) != 0) return "";
  if (!MakePart(e.gsv(), path, 1, {"alpha", "beta"}) ||
      !MakePart(e.gsv(), path, 2, {"gamma", "delta"}))
    return "";
  std::string p1 = path + "/parts/00000001", p2 = path + "/parts/00000002";
  const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
  return ZelPddBuildAdd(c, both) == 0 ? path : "";
}

// Opens `path` in a fresh engine: the open result (10: down) and, when it
// opened active, the number of kKeys found (-1 otherwise).
struct Opened {
  int rc = -99;
  int found = -1;
};
Opened Open(const std::string& path, bool bring_up = false) {
  Engine r;
  _ZelCollectionOpenArg a = OpenArg(path);
  if (bring_up) a.activation = ZEL_ACT_UP;
  ZelCollectionRec* c = nullptr;
  Opened o;
  o.rc = ZelCollectionOpen(r.s, &c, &a);
  if (o.rc != 0 && !(bring_up && o.rc == ZEL_OPEN_DOWN)) return o;
  if (bring_up && ZelPddRefresh(c) != ZEL_PDD_OK) return o;
  uint32_t* ids = nullptr;
  ZelKeyPos* pos = nullptr;
  int found = 0;
  if (ZelKeyMap(r.s->engine, c, kKeys.data(), int(kKeys.size()), &ids, &found, &pos, 0) == 0) {
    o.found = found;
    ZelKeyMapFree(r.s->engine, ids, found, pos);
  }
  return o;
}

TEST(AdminCrash, BackupKilledAtAnyStepLeavesSourceWholeAndCopyMarked) {
  std::set<StepSite> walked;
  for (StepSite step : STEP_sites("zel.backup")) {
    SCOPED_TRACE(STEP_name(step));
    walked.insert(step);
    apitest::Scratch s;
    std::string src = MakeCollection(s);
    ASSERT_FALSE(src.empty());
    std::string target = s.P("back up");
    int rc = zeltest::RunChild([&] {
      Engine e;
      _ZelCollectionOpenArg a = OpenArg(src);
      ZelCollectionRec* c = nullptr;
      if (ZelCollectionOpen(e.s, &c, &a) != 0) return 1;
      zeltest::DieAtStep(step);
      _ZelAdminBackupArg b{};
      ZelRecInit(&b);
      b.collection = c;
      b.target = target.c_str();
      b.create = ZEL_YES;
      b.replace = ZEL_NO;
      b.when = ZEL_NO;
      return ZelAdminBackup(e.s, &b) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    Opened o = Open(src);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.found, 4);
    Opened copy = Open(target);
    EXPECT_EQ(copy.rc, ZEL_OPEN_DOWN) << "an incomplete backup opens down";
  }
  zeltest::ExpectWalksAll("zel.backup", walked);
}

TEST(AdminCrash, FinishedBackupOpensActive) {
  apitest::Scratch s;
  std::string src = MakeCollection(s);
  ASSERT_FALSE(src.empty());
  Engine e;
  _ZelCollectionOpenArg a = OpenArg(src);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  zeltest::StepRecord record("zel.backup");
  _ZelAdminBackupArg b{};
  ZelRecInit(&b);
  b.collection = c;
  std::string target = s.P("copy");
  b.target = target.c_str();
  b.create = ZEL_YES;
  b.replace = ZEL_NO;
  b.when = ZEL_NO;
  ASSERT_EQ(ZelAdminBackup(e.s, &b), 0);
  std::vector<StepSite> passed = record.sites();
  EXPECT_EQ(std::set<StepSite>(passed.begin(), passed.end()).size(),
            STEP_sites("zel.backup").size())
      << "every step was passed";
  Opened o = Open(target);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.found, 4);
}

// The power lost after any write of a backup: the source stays whole and
// the copy is complete or clearly incomplete; a backup that reported
// success is complete after the loss.
TEST(AdminCrash, BackupWithThePowerLostLeavesTheCopyMarkedOrWhole) {
  apitest::Scratch s;
  std::string src = s.P("c1"), target = s.P("copy");
  zeltest::PowerLossTable(
      {[&](const zeltest::LossRound&) {
         fs::remove_all(src);
         fs::remove_all(target);
         EXPECT_EQ(MakeCollection(s), src);
         // The lock file the backup's lock makes, there beforehand: one the
         // power takes away is made again by the next lock.
         std::ofstream(src + "/collectn.lck") << "\n\n";
         return s.dir;
       },
       [&](const zeltest::LossRound&) {
         Engine e;
         _ZelCollectionOpenArg a = OpenArg(src);
         ZelCollectionRec* c = nullptr;
         if (ZelCollectionOpen(e.s, &c, &a) != 0) return 1;
         _ZelAdminBackupArg b{};
         ZelRecInit(&b);
         b.collection = c;
         b.target = target.c_str();
         b.create = ZEL_YES;
         b.replace = ZEL_NO;
         b.when = ZEL_NO;
         return ZelAdminBackup(e.s, &b) == 0 ? 0 : 2;
       },
       [&](const zeltest::LossRound& r) -> std::string {
         Opened o = Open(src);
         if (o.rc != 0 || o.found != 4)
           return "the source opens " + std::to_string(o.rc) + " with " + std::to_string(o.found);
         Opened copy = Open(target);
         if (copy.rc == 0 && copy.found == 4) return "";
         if (r.done) return "the finished copy opens " + std::to_string(copy.rc) + " with " +
                            std::to_string(copy.found) + " documents";
         if (copy.rc == 0) return "an incomplete copy opens active with " + std::to_string(copy.found);
         return "";
       }});
}

TEST(AdminCrash, PurgeKilledAtAnyStepLeavesAllOrNoDocuments) {
  // `step` counts the sites in the order a purge reaches them.
  const std::vector<StepSite> sites = STEP_sites("zel.purge");
  ASSERT_EQ(sites.size(), 4u);
  for (int step = 1; step <= 4; step++) {
    SCOPED_TRACE(STEP_name(sites[size_t(step - 1)]));
    apitest::Scratch s;
    std::string src = MakeCollection(s);
    ASSERT_FALSE(src.empty());
    int rc = zeltest::RunChild([&] {
      Engine e;
      _ZelCollectionOpenArg a = OpenArg(src);
      ZelCollectionRec* c = nullptr;
      if (ZelCollectionOpen(e.s, &c, &a) != 0) return 1;
      zeltest::DieAtStep(sites[size_t(step - 1)]);
      _ZelAdminPurgeArg p{};
      ZelRecInit(&p);
      p.collection = c;
      p.wait_ms = 20;
      p.when = ZEL_NO;
      return ZelAdminPurge(e.s, &p) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    // The purge took it down; an administrator brings it up again.
    Opened o = Open(src, true);
    EXPECT_TRUE(o.found == 4 || o.found == 0) << o.found << " documents, open " << o.rc;
    EXPECT_TRUE(fs::exists(src + "/style/style.pdd"));
    if (step >= 3) {
      EXPECT_EQ(o.found, 0);
    }
  }
}

}  // namespace
