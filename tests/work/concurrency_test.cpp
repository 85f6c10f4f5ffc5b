// Several workers on one collection: two processes share 200 submitted
// keys without doing any twice or building two units into one partition
// number; a worker killed in the middle of a unit leaves it to be taken
// over after its estimated end, its items back with one more failure (and
// dropped past general_retry_count); two engines in two threads of one
// process see each other's unit locks.
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "tests/work/fake_ops.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kIndexing = 0x22;

// A worker process: runs units until the transaction file is empty.
int Worker(const std::string& path, const std::string& log) {
  Coll k(kIndexing, path);
  if (!k.c) return 2;
  k.c->mode->max_new_docs = 10;
  FakeScope fake(log);
  for (int idle = 0, i = 0; i < 2000 && idle < 3; i++) {
    if (k.Cycle()) {
      idle = 0;
      continue;
    }
    TrnFile f = k.Parsed();
    idle = f.units.empty() && f.submits.empty() && Files(k.P("work"), ".wrk").empty() ? idle + 1 : 0;
    usleep(20000);
  }
  return ::testing::Test::HasFailure() ? 3 : 0;
}

TEST(WorkConcurrency, TwoWorkersShareTheKeysWithoutDoingAnyTwice) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  std::vector<std::string> all = Keys("key", 200);
  for (int i = 0; i < 200; i += 10)
    ASSERT_EQ(k.Submit(TRN_S_ADD, std::vector<std::string>(all.begin() + i, all.begin() + i + 10)), 0);
  std::string log = k.e.P("runs.log");
  int rc = zeltest::RunChild([&] {
    pid_t other = fork();
    int mine = Worker(k.path, log);
    if (other == 0) _exit(mine);
    int st = 0;
    waitpid(other, &st, 0);
    return mine ? mine : (WIFEXITED(st) ? WEXITSTATUS(st) : 9);
  });
  ASSERT_EQ(rc, 0);
  std::vector<UnitRun> runs = ReadRuns(log);
  std::multiset<std::string> done;
  std::set<long> targets, pids;
  for (const UnitRun& r : runs) {
    done.insert(r.items.begin(), r.items.end());
    EXPECT_TRUE(targets.insert(r.target).second) << "partition " << r.target << " built twice";
    pids.insert(r.pid);
  }
  EXPECT_EQ(done, std::multiset<std::string>(all.begin(), all.end()));
  EXPECT_EQ(runs.size(), 20u);
  EXPECT_TRUE(k.Parsed().units.empty());
}

// Puts every unit's estimated end in the past.
void Expire(Coll& k) {
  TrnFile f = k.Parsed();
  for (auto& u : f.units) u->end = 1;
  k.Write(f);
}

TEST(WorkConcurrency, AKilledWorkersUnitIsTakenOverAfterItsEnd) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
  int rc = zeltest::RunChild([&] {
    Coll w(kIndexing, k.path);
    std::unique_ptr<TrnUnit> u = w.Start();
    if (!u) return 1;
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(rc, 1000 + SIGKILL);
  ASSERT_EQ(k.Parsed().units.size(), 1u);
  int busy = 0;
  EXPECT_FALSE(k.Start(nullptr, &busy));  // not yet past its end
  Expire(k);
  std::unique_ptr<TrnUnit> u = k.Start();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u->fails, (std::vector<uint16_t>{1, 1}));
  ZelTrnUnitUnlock(k.c, u->id);
}

TEST(WorkConcurrency, AnItemPastTheRetryCountIsDropped) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
  std::unique_ptr<TrnUnit> dead = k.Start();
  ASSERT_TRUE(dead);
  ZelTrnUnitUnlock(k.c, dead->id);  // as if its worker had died
  TrnFile f = k.Parsed();
  f.units[0]->fails = {uint16_t(k.c->mode->general_retry_count + 1), 0};
  f.units[0]->end = 1;
  k.Write(f);
  std::unique_ptr<TrnUnit> u = k.Start();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->items, std::vector<std::string>{"b"});
  EXPECT_TRUE(k.Saw(MN_ZEL_TRN_DROPPED));
  ZelTrnUnitUnlock(k.c, u->id);
}

TEST(WorkConcurrency, TwoEnginesInTwoThreadsSeeEachOthersUnitLock) {
  Coll k(kIndexing);
  ASSERT_TRUE(k.c);
  ASSERT_EQ(k.Submit(TRN_S_ADD, {"a"}), 0);
  std::unique_ptr<TrnUnit> u = k.Start();
  ASSERT_TRUE(u);
  Expire(k);
  int held = -1;
  bool taken = true;
  std::thread other([&] {
    Coll w(kIndexing, k.path);
    held = ZelTrnUnitTest(w.c, u->id);
    taken = w.Start() != nullptr;
  });
  other.join();
  EXPECT_EQ(held, 0);
  EXPECT_FALSE(taken);
  EXPECT_EQ(k.Parsed().units.size(), 1u);
  ZelTrnUnitUnlock(k.c, u->id);
}

}  // namespace
