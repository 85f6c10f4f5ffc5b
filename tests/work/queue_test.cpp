// The work queue of one collection: new work merged once, bad work files
// (a marker first, the morgue the second time), the order of deletes and
// adds of one key, partition numbers of new units, and the transaction
// file replaced by one rename with a crash's leftovers handled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "engine/base/kernel/step.h"
#include "tests/work/fake_ops.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kQueueOnly = 0x100;  // a level that makes no unit from these submits
const int kIndexing = 0x22;

std::vector<std::string> Pending(const TrnFile& f) {
  std::vector<std::string> out;
  for (const TrnSubmit& s : f.submits) out.push_back(std::string(Trn_STrans[s.type]) + " " + s.item);
  return out;
}

// Start, run and commit until no unit is made.
std::vector<UnitRun> RunAll(Coll& k, const std::string& log) {
  for (int i = 0; i < 100 && k.Cycle(); i++) {
  }
  return ReadRuns(log);
}

TEST(WorkQueue, BadWorkFileGetsAMarkerThenGoesToTheMorgue) {
  Coll k(kQueueOnly);
  ASSERT_TRUE(k.c);
  std::string bad = k.P("work/t0000001.wrk");
  Spit(bad, "SUBMIT 0  ADD \"lost1\"\nSUBMIT 0  ADD \"lost2\"\n");  // no EOS
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"good"}), 0);
  k.Start();
  EXPECT_TRUE(fs::exists(k.P("work/t0000001.bad")));
  EXPECT_EQ(Slurp(k.P("work/t0000001.bad")), std::string("test", 5));
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_EQ(Pending(k.Parsed()), std::vector<std::string>{"ADD good"});
  k.Start();
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(k.P("work/t0000001.bad")));
  EXPECT_TRUE(fs::exists(k.P("morgue/t0000001.wrk")));
  EXPECT_TRUE(k.Saw(MN_ZEL_TRN_BAD_WORK));
  EXPECT_TRUE(k.Saw(MN_ZEL_TRN_WORK_ITEM));
  EXPECT_TRUE(k.Saw(MN_ZEL_TRN_BAD_WORK_END));
  EXPECT_EQ(Pending(k.Parsed()), std::vector<std::string>{"ADD good"});
}

TEST(WorkQueue, WorkFilesAreReadEachOnItsOwnInTimeOrder) {
  Coll k(kQueueOnly);
  ASSERT_TRUE(k.c);
  // No line end after the first file's EOS, CR LF in the second: nothing
  // of one file is carried into the next.
  Spit(k.P("work/t0000002.wrk"), "SUBMIT 0  ADD \"first\"\nSUBMIT 0  EOS \"\"");
  Spit(k.P("work/t0000001.wrk"), "SUBMIT 0  ADD \"second\"\r\nSUBMIT 0  EOS \"\"\r\n");
  struct utimbuf older{1000, 1000};
  ::utime(k.P("work/t0000002.wrk").c_str(), &older);
  k.Start();
  EXPECT_EQ(Pending(k.Parsed()), (std::vector<std::string>{"ADD first", "ADD second"}));
  EXPECT_TRUE(Files(k.P("work"), ".wrk").empty());
  EXPECT_TRUE(Files(k.P("work"), ".bad").empty());
}

TEST(WorkQueue, AWorkFileLeftAfterItsMergeIsNotReadTwice) {
  Coll k(kQueueOnly);
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"once"}), 0);
  std::string w = Files(k.P("work"), ".wrk").at(0), text = Slurp(w);
  struct stat st;
  ASSERT_EQ(::stat(w.c_str(), &st), 0);
  k.Start();
  ASSERT_FALSE(fs::exists(w));
  // As if the process had died between the install and the deletion.
  Spit(w, text);
  struct utimbuf same{st.st_mtime, st.st_mtime};
  ::utime(w.c_str(), &same);
  k.Start();
  EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(Pending(k.Parsed()), std::vector<std::string>{"ADD once"});
}

TEST(WorkQueue, ForOneKeyTheLaterSubmissionWins) {
  struct Case {
    const char* name;
    int first, second;
    bool present;  // the last unit touching the key adds it
  } cases[] = {{"add then delete", TRN_S_ADD, TRN_S_DEL, false},
               {"delete then add", TRN_S_DEL, TRN_S_ADD, true},
               {"update then delete", TRN_S_UPDATE, TRN_S_DEL, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Coll k(kIndexing);
    ASSERT_TRUE(k.c);
    FakeScope fake(k.P("runs.log"));
    ASSERT_EQ(k.Submit(t.first, {"k1", "other"}), 0);
    ASSERT_EQ(k.Submit(t.second, {"k1"}), 0);
    std::vector<UnitRun> runs = RunAll(k, k.P("runs.log"));
    ASSERT_FALSE(runs.empty());
    bool present = false;
    for (const UnitRun& r : runs)
      for (const std::string& i : r.items)
        if (i == "k1") present = r.target > 0;  // units with a target build
    EXPECT_EQ(present, t.present);
    EXPECT_TRUE(k.Parsed().submits.empty());
  }
}

TEST(WorkQueue, ADeleteWaitsForAnAddUnitHoldingItsKey) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  FakeScope fake(k.P("runs.log"));
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"k1"}), 0);
  std::unique_ptr<TrnUnit> add = k.Start();
  ASSERT_TRUE(add);
  ASSERT_EQ(add->type, TRN_T_ADD);
  ASSERT_EQ(k.Submit(TRN_S_DEL, {"k1"}), 0);
  EXPECT_FALSE(k.Start());  // the DEL waits
  ASSERT_EQ(ZelDoWork(k.e.s->engine, k.c, add.get()), 0);
  ASSERT_EQ(ZelCommitWork(k.e.s->engine, k.c, add.get()), 0);
  std::unique_ptr<TrnUnit> del = k.Cycle();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->type, TRN_T_DEL);
}

TEST(WorkQueue, NewUnitsTakeANumberPastEveryPartitionInUseOrBeingBuilt) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  FakeScope fake(k.P("runs.log"));
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a"}), 0);
  std::unique_ptr<TrnUnit> u = k.Start();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->target, 1);
  // Another worker's unit building 1 is in the file: the next ADD takes 2.
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"b"}), 0);
  std::unique_ptr<TrnUnit> v = k.Start();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->target, 2);
  // A partition folder name higher than every unit counts as well.
  Spit(k.P("parts/00000041.ddd"), "");
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"c"}), 0);
  std::unique_ptr<TrnUnit> w = k.Start();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->target, 42);
  for (auto* x : {u.get(), v.get(), w.get()}) ZelTrnUnitUnlock(k.c, x->id);
}

int g_missing = 0;
std::string g_data;
int CheckData(StepSite site) {
  if (STEP_under(site, "zel.trn") && !fs::exists(g_data)) g_missing++;
  return 0;
}

TEST(WorkQueue, TheTransactionFileIsReplacedByOneRenameAndNeverMissing) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  FakeScope fake(k.P("runs.log"));
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
  k.Start();  // the data file exists from here on
  g_data = k.P("trans/data.trn");
  g_missing = 0;
  STEP_set_hook(CheckData);
  // The old file stays open here: its inode cannot be freed and handed to
  // a later temp.trn, so "another inode" means it was replaced, never
  // rewritten in place.
  int old = ::open(g_data.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"c"}), 0);
  k.Cycle();
  STEP_set_hook(nullptr);
  struct stat before, after;
  ASSERT_EQ(::fstat(old, &before), 0);
  ::close(old);
  ASSERT_EQ(::stat(g_data.c_str(), &after), 0);
  EXPECT_EQ(g_missing, 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_nlink, 0u) << "the old file is gone from every name";
  EXPECT_FALSE(fs::exists(k.P("trans/temp.trn")));
  EXPECT_TRUE(Files(k.P("trans"), ".trn").size() == 1u);
}

TEST(WorkQueue, LeftoversOfADeadProcessAreRolledForwardOrBack) {
  Coll k(kQueueOnly);
  ASSERT_TRUE(k.c);
  k.Start();
  std::string data = k.Trn();
  std::string next = data + "SUBMIT 0 DEL \"x\"\n";
  // temp.trn alone: the install had begun; it is completed.
  Spit(k.P("trans/temp.trn"), next);
  k.Start();
  EXPECT_EQ(k.Trn(), next);
  // temp.trn beside temp.pdd: the unit had not committed; both go.
  Spit(k.P("trans/temp.trn"), data);
  Spit(k.P("pdd/temp.pdd"), "not yet");
  k.Start();
  EXPECT_EQ(k.Trn(), next);
  EXPECT_FALSE(fs::exists(k.P("trans/temp.trn")));
  EXPECT_FALSE(fs::exists(k.P("pdd/temp.pdd")));
}

}  // namespace
