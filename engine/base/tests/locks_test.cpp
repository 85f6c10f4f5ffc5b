// Semaphores and mutexes of the real lock library on real threads. Each
// test runs in its own process (ctest), so the process-wide package state
// starts at 0 in every test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "engine/base/locks/locks.h"

namespace {

// Allocator that counts its calls, to see records freed exactly once.
struct CountingAlloc {
  VAllocator ops;
  std::atomic<int> allocs{0}, frees{0};
};
void* ca_alloc(void* self, size_t n) {
  static_cast<CountingAlloc*>(self)->allocs++;
  return std::calloc(1, n);
}
void ca_free(void* self, void* p) {
  static_cast<CountingAlloc*>(self)->frees++;
  std::free(p);
}
CountingAlloc* make_alloc() {
  auto* a = new CountingAlloc;
  a->ops = {ca_alloc, nullptr, ca_free, nullptr};
  return a;
}

void wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(cond());
}

// The number of threads blocked in SemaTake on `s`, read while they run.
int Waiters(Semaphore* s) { return std::atomic_ref<int16_t>(s->waiters).load(); }

TEST(Locks, NoOpUntilPackageIsOn) {
  EXPECT_EQ(SemaPkgState(), 0);
  Semaphore s;
  std::memset(&s, 0, sizeof s);
  Mutex m;
  std::memset(&m, 0, sizeof m);
  // Not initialised, package off: everything succeeds and changes nothing
  // (a take on an empty semaphore does not block).
  EXPECT_EQ(SemaTake(nullptr, &s), 0);
  EXPECT_EQ(SemaGive(nullptr, &s), 0);
  EXPECT_EQ(SemaTryTake(nullptr, &s), 0);
  EXPECT_EQ(SemaCount(nullptr, &s), 0);
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
  EXPECT_EQ(MutexLock(nullptr, &m), 0);
  EXPECT_EQ(MutexUnlock(nullptr, &m), 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.magic, 0);

  // Creating a semaphore turns the package on: an empty one now refuses
  // a try.
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING, 0), 0);
  EXPECT_EQ(SemaPkgState(), 1);
  EXPECT_EQ(SemaTryTake(nullptr, &s), -2);
  EXPECT_EQ(SemaPkgInit(nullptr), 0);  // already on
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
}

TEST(Locks, BinaryAndCountingCounts) {
  Semaphore b{};
  ASSERT_EQ(SemaInit(nullptr, &b, SEMA_BINARY, 5), 0);
  EXPECT_EQ(SemaCount(nullptr, &b), 1);  // binary: count > 0 becomes 1
  EXPECT_EQ(SemaTake(nullptr, &b), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SemaGive(nullptr, &b), 0);
  EXPECT_EQ(SemaCount(nullptr, &b), 1);
  EXPECT_EQ(SemaTake(nullptr, &b), 0);
  EXPECT_EQ(SemaTryTake(nullptr, &b), -2);
  EXPECT_EQ(SemaDestroy(nullptr, &b), 0);

  Semaphore c{};
  ASSERT_EQ(SemaInit(nullptr, &c, SEMA_COUNTING | SEMA_BINARY, 3), 0);
  EXPECT_EQ(c.flags & SEMA_BINARY, 0);  // counting removes binary
  EXPECT_EQ(SemaCount(nullptr, &c), 3);
  EXPECT_EQ(SemaBumpCount(nullptr, &c, -5), 0);
  EXPECT_EQ(SemaCount(nullptr, &c), -2);
  EXPECT_EQ(SemaTryTake(nullptr, &c), -2);
  EXPECT_EQ(SemaBumpCount(nullptr, &c, 40000), 0);
  EXPECT_EQ(SemaCount(nullptr, &c), 32767);  // saturates, never wraps
  EXPECT_EQ(SemaDestroy(nullptr, &c), 0);

  // A destroyed or never-initialised record: -2 (count reads 0).
  EXPECT_EQ(SemaGive(nullptr, &c), -2);
  EXPECT_EQ(SemaTake(nullptr, &c), -2);
  EXPECT_EQ(SemaCount(nullptr, &c), 0);
  EXPECT_EQ(SemaDestroy(nullptr, &c), -2);
}

TEST(Locks, ProducersAndConsumers) {
  Semaphore s{};
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING, 0), 0);
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (SemaTake(nullptr, &s) == 0) taken++;
    });
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) SemaGive(nullptr, &s);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), kThreads * kEach);
  EXPECT_EQ(SemaCount(nullptr, &s), 0);
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
}

TEST(Locks, TimedTakeWaitsAtMostItsTime) {
  Semaphore s{};
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING | SEMA_REPORT_WAITERS, 1), 0);
  EXPECT_EQ(SemaTakeTimed(nullptr, &s, 0), 0);  // free: taken at once
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SemaTakeTimed(nullptr, &s, 50), SEMA_TIMEDOUT);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_EQ(SemaCount(nullptr, &s), 0);
  EXPECT_EQ(SemaHasWaiters(nullptr, &s), 0);
  // A give while it waits: taken, long before its time runs out.
  std::atomic<int> result{99};
  std::thread t([&] { result = SemaTakeTimed(nullptr, &s, 60000); });
  wait_for([&] { return SemaHasWaiters(nullptr, &s) == 1; });
  EXPECT_EQ(SemaGive(nullptr, &s), 0);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(SemaCount(nullptr, &s), 0);
  // Destroyed while it waits: -2.
  std::thread d([&] { result = SemaTakeTimed(nullptr, &s, 60000); });
  wait_for([&] { return SemaHasWaiters(nullptr, &s) == 1; });
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
  d.join();
  EXPECT_EQ(result.load(), -2);
  EXPECT_EQ(SemaTakeTimed(nullptr, &s, 10), -2);  // no longer valid
}

// A wait longer than the clock can count to (LONG_MAX milliseconds is
// some 292 million years) waits until a give, like a wait without limit.
TEST(Locks, TimedTakeBeyondTheClockWaitsForAGive) {
  Semaphore s{};
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING | SEMA_REPORT_WAITERS, 0), 0);
  for (long ms : {LONG_MAX, LONG_MAX / 1000, 10000000000000L}) {
    std::atomic<int> result{99};
    std::thread t([&] { result = SemaTakeTimed(nullptr, &s, ms); });
    wait_for([&] { return SemaHasWaiters(nullptr, &s) == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), 99) << ms;  // still waiting
    EXPECT_EQ(SemaGive(nullptr, &s), 0);
    t.join();
    EXPECT_EQ(result.load(), 0) << ms;
  }
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
}

TEST(Locks, DestroyWakesWaiterBeforeFreeing) {
  // The record comes from an allocator: it must be freed only after the
  // waiter has left (the waiter returns -2, nothing is freed under it).
  CountingAlloc* a = make_alloc();
  Semaphore* s = nullptr;
  ASSERT_EQ(SemaNew(nullptr, &a->ops, &s, SEMA_COUNTING | SEMA_REPORT_WAITERS, 0), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owner, &a->ops);
  std::atomic<int> result{99};
  std::thread t([&] { result = SemaTake(nullptr, s); });
  wait_for([&] { return SemaHasWaiters(nullptr, s) == 1; });
  EXPECT_EQ(SemaDestroy(nullptr, s), 0);  // returns once the waiter left
  t.join();
  EXPECT_EQ(result.load(), -2);
  EXPECT_EQ(a->allocs.load(), 1);
  EXPECT_EQ(a->frees.load(), 1);
  delete a;
}

TEST(Locks, DestroyWakesEveryWaiter) {
  Semaphore s{};
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_BINARY | SEMA_REPORT_WAITERS, 0), 0);
  constexpr int kWaiters = 3;
  std::atomic<int> started{0};
  std::atomic<int> results[kWaiters];
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i) {
    results[i] = 99;
    ts.emplace_back([&, i] {
      started++;
      results[i] = SemaTake(nullptr, &s);
    });
  }
  // Every thread is blocked in SemaTake (the record counts its waiters),
  // not merely started: a thread that had not reached the wait would get
  // -2 from the destroyed record and pass for the wrong reason.
  wait_for([&] { return Waiters(&s) == kWaiters; });
  EXPECT_EQ(SemaHasWaiters(nullptr, &s), 1);
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
  for (auto& t : ts) t.join();
  for (auto& r : results) EXPECT_EQ(r.load(), -2);
  EXPECT_EQ(s.magic, 0);
  EXPECT_EQ(s.impl, nullptr);
}

TEST(Locks, DestroyWhileOtherThreadsEnterOperations) {
  // Threads keep giving, taking and trying while the semaphore is
  // destroyed under them: a thread that has just passed the validity test
  // must not find the critical section gone (it used to lock a freed
  // mutex). Every thread ends with -2 once the semaphore is invalid.
  for (int round = 0; round < 200; ++round) {
    Semaphore s{};
    ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING, 0), 0);
    std::atomic<int> running{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
      ts.emplace_back([&, i] {
        running++;
        for (;;) {
          int r = i == 0 ? SemaGive(nullptr, &s)
                : i == 1 ? SemaTryTake(nullptr, &s)
                         : SemaTake(nullptr, &s);
          if (r != 0 && SemaCount(nullptr, &s) == 0 &&
              SemaHasWaiters(nullptr, &s) == -2)
            break;
        }
      });
    while (running < 3) std::this_thread::yield();
    ASSERT_EQ(SemaDestroy(nullptr, &s), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(s.users, 0);
    EXPECT_EQ(s.impl, nullptr);
    EXPECT_EQ(SemaDestroy(nullptr, &s), -2);
  }
}

TEST(Locks, HasWaitersOnlyWithFlag) {
  Semaphore s{};
  ASSERT_EQ(SemaInit(nullptr, &s, SEMA_COUNTING, 0), 0);
  std::thread t([&] { SemaTake(nullptr, &s); });
  wait_for([&] { return Waiters(&s) == 1; });
  EXPECT_EQ(SemaHasWaiters(nullptr, &s), 0);  // flag 1 not set
  EXPECT_EQ(SemaGive(nullptr, &s), 0);
  t.join();
  EXPECT_EQ(SemaCount(nullptr, &s), 0);
  EXPECT_EQ(SemaDestroy(nullptr, &s), 0);
}

TEST(Locks, MutexExcludesAndRecurses) {
  Mutex m{};
  ASSERT_EQ(MutexInit(nullptr, &m, 1), 0);
  EXPECT_EQ(m.flags, 1);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(MutexLock(nullptr, &m), 0);
        ASSERT_EQ(MutexTryLock(nullptr, &m), 0);  // same thread: recursion
        ++counter;
        ASSERT_EQ(MutexUnlock(nullptr, &m), 0);
        ASSERT_EQ(MutexUnlock(nullptr, &m), 0);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 4 * 5000);

  // Unlocking a mutex held by another thread (or not held) is refused.
  ASSERT_EQ(MutexLock(nullptr, &m), 0);
  int other = 0;
  std::thread([&] { other = MutexUnlock(nullptr, &m); }).join();
  EXPECT_EQ(other, -2);
  EXPECT_EQ(MutexUnlock(nullptr, &m), 0);
  EXPECT_EQ(MutexUnlock(nullptr, &m), -2);
  EXPECT_EQ(MutexDestroy(nullptr, &m), 0);
  EXPECT_EQ(MutexLock(nullptr, &m), -2);

  CountingAlloc* a = make_alloc();
  Mutex* pm = nullptr;
  ASSERT_EQ(MutexNew(nullptr, &a->ops, &pm, 1), 0);
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(MutexLock(nullptr, pm), 0);
  EXPECT_EQ(MutexUnlock(nullptr, pm), 0);
  EXPECT_EQ(MutexDestroy(nullptr, pm), 0);
  EXPECT_EQ(a->frees.load(), 1);
  delete a;
}

}  // namespace
