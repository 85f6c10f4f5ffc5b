// A worker killed (SIGKILL) at each step of submitting, starting, running
// and committing a unit. Afterwards another worker opens the collection,
// takes over what the dead one left and runs all work: nothing submitted
// is lost, a unit whose commit went through is never done again, one
// whose commit did not is done again, and the transaction file and the
// descriptors are whole.
#include <signal.h>

#include <set>

#include "tests/support/steps.h"
#include "tests/work/fake_ops.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kIndexing = 0x22;

int DieNow() {
  raise(SIGKILL);
  return 0;
}

void Expire(Coll& k) {
  TrnFile f = k.Parsed();
  for (auto& u : f.units) u->end = 1;
  k.Write(f);
}

// The keys of the units run by this process.
std::multiset<std::string> RunToIdle(Coll& k, const std::string& log) {
  FakeScope fake(log);
  // A pass may only clear up after the dead worker (its leftovers can
  // bring back a unit with a later end): expire before every pass.
  for (int i = 0, idle = 0; i < 20 && idle < 2; i++) {
    Expire(k);
    idle = k.Cycle() ? 0 : idle + 1;
  }
  std::multiset<std::string> keys;
  for (const UnitRun& r : ReadRuns(log)) keys.insert(r.items.begin(), r.items.end());
  return keys;
}

// What a later worker finds whole after the kill.
void CheckWhole(Coll& k) {
  TrnFile f = k.Parsed();
  EXPECT_TRUE(f.units.empty());
  EXPECT_TRUE(f.submits.empty());
  EXPECT_FALSE(fs::exists(k.P("trans/temp.trn")));
  EXPECT_FALSE(fs::exists(k.P("pdd/temp.pdd")));
  EXPECT_TRUE(Files(k.P("work"), ".wrk").size() <= 1u);  // a reserved, empty name at most
  for (const std::string& w : Files(k.P("work"), ".wrk")) EXPECT_EQ(fs::file_size(w), 0u);
  Coll again(0, k.path);
  ASSERT_TRUE(again.c);
  EXPECT_EQ(ZelPddRefresh(again.c), 0);
}

TEST(WorkCrash, KilledWhileSubmittingLeavesNoHalfWork) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  int rc = zeltest::RunChild([&] {
    Coll w(kIndexing, k.path);
    zeltest::DieAtStepCall("zel.trn", 1);
    return w.Submit(TRN_S_ADD, {"a", "b"});
  });
  EXPECT_EQ(rc, 1000 + SIGKILL);
  EXPECT_TRUE(RunToIdle(k, k.e.P("parent.log")).empty());
  CheckWhole(k);
}

// Crash points reached in one start (merge written, named, installed;
// unit written, named, installed) and one commit of an ADD unit (written,
// named, descriptor installed, installed).
const int kStartCalls = 6;
const int kCommitCalls = 4;
const int kCommitPoint = kStartCalls + 3;  // the descriptor rename

TEST(WorkCrash, KilledAtEachStepOfStartAndCommit) {
  for (int step = 1; step <= kStartCalls + kCommitCalls; step++) {
    SCOPED_TRACE("crash point " + std::to_string(step));
    Coll k(kIndexing);
    ASSERT_TRUE(k.c);
    ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
    std::string child_log = k.e.P("child.log");
    int rc = zeltest::RunChild([&] {
      Coll w(kIndexing, k.path);
      FakeScope fake(child_log);
      zeltest::DieAtStepCall("zel.trn", step);
      w.Cycle();
      return 0;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    std::multiset<std::string> redone = RunToIdle(k, k.e.P("parent.log"));
    bool committed = step >= kCommitPoint;
    std::multiset<std::string> want;
    if (!committed) want = {"a", "b"};
    EXPECT_EQ(redone, want);
    EXPECT_EQ(ReadRuns(child_log).size(), step > kStartCalls ? 1u : 0u);
    CheckWhole(k);
  }
}

TEST(WorkCrash, KilledWhileRunningAUnit) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
  int rc = zeltest::RunChild([&] {
    Coll w(kIndexing, k.path);
    FakeScope fake(k.e.P("child.log"));
    g_in_run = DieNow;
    w.Cycle();
    return 0;
  });
  ASSERT_EQ(rc, 1000 + SIGKILL);
  EXPECT_EQ(RunToIdle(k, k.e.P("parent.log")), (std::multiset<std::string>{"a", "b"}));
  CheckWhole(k);
}

}  // namespace
