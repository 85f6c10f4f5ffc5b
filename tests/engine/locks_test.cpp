// Record locks between processes and between kernel records of one
// process: a waiter gets its error after the retries or proceeds once the
// holder lets go, a lock dies with its process, and writers that take turns
// on one database under the lock lose nothing.
#include "tests/engine/engine_e2e.h"

#include <algorithm>
#include <chrono>

#include "engine/storage/vdev.h"

namespace {

using namespace e2e;

// The lock message of a refused lock.
constexpr int kLockRefused = MN_IO_LOCK_SET;

TEST(EngineLocks, AnotherProcessHoldsTheLockUntilItLetsGo) {
  Scratch s;
  s.Write("db.lck", "");
  const std::string lck = s.P("db.lck");
  Pipe held, release;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      Kernel k;
      if (IO_lock_set(k.gsv, lck.c_str(), 0, 0, 0) != 0) code = 1;
      held.Send(code ? 'x' : 'h');
      if (!code && release.Receive() != 'r') code = 2;
      if (!code && IO_lock_reset(k.gsv, lck.c_str(), 0, 0, 0) != 0) code = 3;
      held.Send('u');
      // Hold a second lock and die with it.
      if (!code && release.Receive() != 'r') code = 4;
      if (!code && IO_lock_set(k.gsv, lck.c_str(), 0, 0, 0) != 0) code = 5;
      held.Send(code ? 'x' : 'h');
      if (!code) raise(SIGKILL);
    }
    _exit(code);
  }
  ASSERT_EQ(held.Receive(), 'h');
  Kernel k;
  EXPECT_EQ(IO_lock_test(k.gsv, lck.c_str(), 0), 0);
  // Two retries, 250 ms apart: refused with the lock message.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IO_lock_set(k.gsv, lck.c_str(), 0, 2, 0), -2);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  ASSERT_TRUE(k.Saw(kLockRefused)) << k.Text();
  EXPECT_NE(k.msgs.back().text.find(lck), std::string::npos) << k.Text();
  EXPECT_EQ(k.msgs.back().cls, MC_ERROR);
  // Quietly refused: no message.
  k.msgs.clear();
  EXPECT_EQ(IO_lock_set(k.gsv, lck.c_str(), 0, 0, 1), -2);
  EXPECT_TRUE(k.msgs.empty()) << k.Text();
  // Released while this process waits: the waiter proceeds.
  ASSERT_TRUE(release.Send('r'));
  EXPECT_EQ(IO_lock_set(k.gsv, lck.c_str(), 0, 120, 0), 0) << k.Text();
  ASSERT_EQ(held.Receive(), 'u');
  EXPECT_EQ(IO_lock_reset(k.gsv, lck.c_str(), 0, 0, 0), 0);
  // The child locks again and is killed holding the lock: it is free.
  ASSERT_TRUE(release.Send('r'));
  ASSERT_EQ(held.Receive(), 'h');
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(IO_lock_test(k.gsv, lck.c_str(), 0), -2);
  EXPECT_EQ(IO_lock_set(k.gsv, lck.c_str(), 0, 0, 0), 0) << k.Text();
  EXPECT_EQ(IO_lock_reset(k.gsv, lck.c_str(), 0, 0, 0), 0);
}

TEST(EngineLocks, KernelRecordsOfOneProcessExcludeEachOther) {
  Scratch s;
  s.Write("db.lck", "");
  const std::string lck = s.P("db.lck");
  Kernel a, b;
  ASSERT_EQ(IO_lock_set(a.gsv, lck.c_str(), 0, 0, 0), 0) << a.Text();
  // The holder asking again fails at once, whatever the retries.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IO_lock_set(a.gsv, lck.c_str(), 0, 20, 0), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(a.Saw(kLockRefused));
  EXPECT_EQ(IO_lock_set(b.gsv, lck.c_str(), 0, 1, 0), -2);
  EXPECT_TRUE(b.Saw(kLockRefused)) << b.Text();
  // Another process sees the lock of this one.
  EXPECT_EQ(RunChild([&] {
              Kernel k;
              return IO_lock_set(k.gsv, lck.c_str(), 0, 0, 1) == -2 && IO_lock_test(k.gsv, lck.c_str(), 0) == 0 ? 0 : 1;
            }),
            0);
  // Only the holder can release it.
  EXPECT_EQ(IO_lock_reset(b.gsv, lck.c_str(), 0, 0, 1), -2);
  EXPECT_EQ(IO_lock_reset(a.gsv, lck.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(IO_lock_set(b.gsv, lck.c_str(), 0, 0, 0), 0) << b.Text();
  // A kernel record that ends releases its locks.
  {
    Kernel c;
    EXPECT_EQ(IO_lock_set(c.gsv, lck.c_str(), 0, 0, 1), -2);
  }
  EXPECT_EQ(IO_lock_reset(b.gsv, lck.c_str(), 0, 0, 0), 0);
  {
    Kernel c;
    ASSERT_EQ(IO_lock_set(c.gsv, lck.c_str(), 0, 0, 0), 0);
  }
  EXPECT_EQ(IO_lock_test(a.gsv, lck.c_str(), 0), -2);
  EXPECT_EQ(IO_lock_set(a.gsv, lck.c_str(), 0, 0, 0), 0) << a.Text();
  EXPECT_EQ(IO_lock_reset(a.gsv, lck.c_str(), 0, 0, 0), 0);
}

// Two processes and a second kernel record of this one append batches to
// one database, each batch under the lock file; every batch arrives whole
// and in place.
TEST(EngineLocks, WritersTakingTurnsUnderTheLockLoseNothing) {
  Scratch s;
  WriteClass(s);
  s.Write("db.lck", "");
  const std::string path = s.P("turns.ddd"), lck = s.P("db.lck");
  constexpr int kRounds = 8, kBatch = 25;
  {
    Kernel k;
    ASSERT_EQ(MakeDatabase(k.gsv, path, 0), "") << k.Text();
  }
  // One round: lock, open, append a batch signed with `tag` after the
  // records already there, close, unlock.
  auto round = [&](Kernel &k, char tag) -> std::string {
    if (IO_lock_set(k.gsv, lck.c_str(), 0, 400, 0) != 0) return "lock\n" + k.Text();
    VDB *db = nullptr;
    std::string err;
    if (VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW) != 0) err = "open\n" + k.Text();
    long n = err.empty() ? VDBN_num_entries(k.gsv, db, "u1") : 0;
    if (err.empty() && n % kBatch) err = "a batch was cut: " + std::to_string(n);
    if (err.empty()) err = WriteRecords(k.gsv, db, n, n + kBatch, tag);
    if (db && VDB_destroy(k.gsv, db) != 0 && err.empty()) err = "close\n" + k.Text();
    if (IO_lock_reset(k.gsv, lck.c_str(), 0, 0, 0) != 0 && err.empty()) err = "unlock\n" + k.Text();
    return err;
  };
  std::vector<pid_t> pids;
  for (char tag : {'p', 'q'}) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string err;
      {
        Kernel k;
        for (int i = 0; i < kRounds && err.empty(); i++) {
          err = round(k, tag);
          usleep(1000 * (i % 3));
        }
      }
      _exit(ChildResult(err));
    }
    pids.push_back(pid);
  }
  {
    Kernel k;
    for (int i = 0; i < kRounds; i++) ASSERT_EQ(round(k, 'r'), "");
  }
  for (pid_t pid : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  Kernel k;
  std::string tags;
  ASSERT_EQ(CheckDatabase(k.gsv, path, 3 * kRounds * kBatch, 'a', &tags), "") << k.Text();
  for (char tag : {'p', 'q', 'r'}) EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), kRounds * kBatch) << tag;
  for (size_t b = 0; b < tags.size(); b += kBatch)
    EXPECT_EQ(tags.substr(b, kBatch), std::string(kBatch, tags[b])) << "batch at " << b << " is mixed";
}

// Each lock file held takes one real file from the file-handle pool; the
// pool gives back exactly what it lent, however many locks are held, while
// databases go on working through what is left.
TEST(EngineLocks, LockFilesBorrowFromASmallPoolAndGiveBackWhatTheyTook) {
  Scratch s;
  WriteClass(s);
  Kernel k([](UtlInitOptions &o) { o.max_files = 5; });
  ASSERT_EQ(k.rc, 0) << k.Text();
  auto limit = [&] {
    VdevStats st{};
    VDEV_stats(k.gsv, &st);
    return st.limit;
  };
  ASSERT_EQ(limit(), 5);
  std::vector<VDB *> dbs(3, nullptr);
  for (size_t d = 0; d < dbs.size(); d++) {
    const std::string path = s.P("l" + std::to_string(d) + ".ddd");
    ASSERT_EQ(MakeDatabase(k.gsv, path, 50, 0, (char)('a' + d)), "") << k.Text();
    ASSERT_EQ(VDB_open(k.gsv, &dbs[d], path.c_str(), 0), 0) << k.Text();
  }
  // More lock files than the pool has handles.
  std::vector<std::string> locks;
  for (int i = 0; i < 7; i++) {
    locks.push_back(s.P("f" + std::to_string(i) + ".lck"));
    s.Write("f" + std::to_string(i) + ".lck", "");
    ASSERT_EQ(IO_lock_set(k.gsv, locks.back().c_str(), 0, 0, 0), 0) << k.Text();
    EXPECT_GE(limit(), 1);
    for (size_t d = 0; d < dbs.size(); d++)
      ASSERT_EQ(CheckRecords(k.gsv, dbs[d], 0, 50, (char)('a' + d)), "") << i << k.Text();
  }
  for (const std::string &l : locks) ASSERT_EQ(IO_lock_reset(k.gsv, l.c_str(), 0, 0, 0), 0) << k.Text();
  EXPECT_EQ(limit(), 5);
  // Taking and giving back again changes nothing.
  for (const std::string &l : locks) ASSERT_EQ(IO_lock_set(k.gsv, l.c_str(), 0, 0, 0), 0);
  for (const std::string &l : locks) ASSERT_EQ(IO_lock_reset(k.gsv, l.c_str(), 0, 0, 0), 0);
  EXPECT_EQ(limit(), 5);
  for (VDB *db : dbs) EXPECT_EQ(VDB_destroy(k.gsv, db), 0);
}

}  // namespace
