// The file-handle pool under pressure: a kernel record started with a
// small pool (from command-line switches or ZEL10* environment variables)
// keeps many databases open at once, packed and with separate data files,
// writes and reads them interleaved, and never holds more real files than
// its limit; a fresh kernel record reads the same values back. The
// preference "_max_files" read from a preferences file resizes the pool
// unless a switch fixed it; when the process runs out of descriptors the
// pool shrinks and goes on. Plain files opened through the pool keep what
// was written to them.
#include "tests/engine/engine_e2e.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iterator>
#include <map>

#include "engine/base/config/pref.h"
#include "engine/storage/cache.h"
#include "engine/storage/vdev.h"

namespace {

using namespace e2e;

constexpr int kDbs = 10;

// Writes record after record into the databases in a scrambled order,
// then reads them back in another, checking the pool's limit throughout.
void Exercise(Kernel &k, const Scratch &s, int limit) {
  VdevStats st{};
  VDEV_stats(k.gsv, &st);
  ASSERT_EQ(st.limit, limit);
  std::vector<VDB *> dbs(kDbs, nullptr);
  std::vector<long> count(kDbs, 0);
  for (int d = 0; d < kDbs; d++) {
    const std::string path = s.P("p" + std::to_string(d) + ".ddd");
    ASSERT_EQ(VDB_open_create(k.gsv, &dbs[d], path.c_str(), 0, VDB_OPEN_RW | (d % 2 ? VDB_OPEN_SEPARATE : 0u), kClass), 0)
        << path << k.Text();
  }
  int most = 0;
  auto watch = [&] {
    VDEV_stats(k.gsv, &st);
    most = std::max(most, st.open_real);
  };
  uint32_t x = 12345;
  auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 8; };
  for (int i = 0; i < 1200; i++) {
    int d = (int)(next() % kDbs);
    char tag = (char)('a' + d);
    ASSERT_EQ(WriteRecords(k.gsv, dbs[d], count[d], count[d] + 1, tag), "") << d << k.Text();
    count[d]++;
    // Now and then a record written earlier is read back at once.
    long r = (long)(next() % (uint32_t)count[d]);
    ASSERT_EQ(CheckRecords(k.gsv, dbs[d], r, r + 1, tag), "") << d << k.Text();
    watch();
  }
  EXPECT_LE(most, limit);
  EXPECT_GT(st.records, limit) << "the test did not need more files than the pool holds";
  for (int i = 0; i < 1500; i++) {
    int d = (int)(next() % kDbs);
    long r = (long)(next() % (uint32_t)count[d]);
    ASSERT_EQ(CheckRecords(k.gsv, dbs[d], r, r + 1, (char)('a' + d)), "") << d << k.Text();
    watch();
  }
  EXPECT_LE(most, limit);
  for (int d = 0; d < kDbs; d++) {
    EXPECT_EQ(VDBN_num_entries(k.gsv, dbs[d], "u1"), count[d]);
    EXPECT_EQ(VDB_destroy(k.gsv, dbs[d]), 0) << k.Text();
  }
  // A kernel record with the default pool reads the same values.
  Kernel fresh;
  for (int d = 0; d < kDbs; d++)
    EXPECT_EQ(CheckDatabase(fresh.gsv, s.P("p" + std::to_string(d) + ".ddd"), count[d], (char)('a' + d)), "")
        << d << fresh.Text();
}

TEST(EnginePool, SwitchesSetASmallPoolThatServesManyDatabases) {
  Scratch s;
  WriteClass(s);
  // "-_f": the letter of a hidden switch (_MAX_FILES); the "/" form of
  // DISKCACHE.
  char a0[] = "prog", a1[] = "-_f", a2[] = "6", a3[] = "/diskcache=40", a4[] = "data";
  char *args[] = {a0, a1, a2, a3, a4, nullptr};
  int argc = 5;
  char **argv = args;
  Kernel k({}, &argc, &argv);
  ASSERT_EQ(k.rc, 0) << k.Text();
  // The start-up switches are taken out of the command line.
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "data");
  VcmStats cs{};
  VCM_stats(k.gsv, &cs);
  EXPECT_EQ(cs.pages, 40);
  Exercise(k, s, 6);
}

TEST(EnginePool, EnvironmentSetsTheSmallestPool) {
  Scratch s;
  WriteClass(s);
  // In a child, so the environment of the other tests stays as it is.
  EXPECT_EQ(RunChild([&] {
              setenv("ZEL10_MAX_FILES", "5", 1);
              setenv("ZEL10DISKCACHE", "33", 1);
              char a0[] = "prog";
              char *args[] = {a0, nullptr};
              int argc = 1;
              char **argv = args;
              Kernel k({}, &argc, &argv);
              if (k.rc != 0) return ChildResult("start\n" + k.Text());
              VcmStats cs{};
              VCM_stats(k.gsv, &cs);
              if (cs.pages != 33) return ChildResult("cache pages " + std::to_string(cs.pages));
              Exercise(k, s, 5);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  // Fewer than five files is refused at start-up.
  EXPECT_EQ(RunChild([&] {
              setenv("ZEL10_MAX_FILES", "3", 1);
              char a0[] = "prog";
              char *args[] = {a0, nullptr};
              int argc = 1;
              char **argv = args;
              Kernel k({}, &argc, &argv);
              return k.rc < 0 && !k.gsv ? 0 : 1;
            }),
            0);
}

TEST(EnginePool, ThePreferencesFileSizesThePoolUnlessASwitchFixedIt) {
  Scratch s;
  WriteClass(s);
  s.Write("defaults", "$control: 1\n_max_files: 6\n$$\n");
  const std::string defaults = s.P("defaults");
  {
    Kernel k;
    ASSERT_EQ(k.rc, 0) << k.Text();
    VdevStats st{};
    VDEV_stats(k.gsv, &st);
    ASSERT_GT(st.limit, 6);
    ASSERT_EQ(PREF_read(k.gsv, defaults.c_str(), nullptr), 0) << k.Text();
    ASSERT_EQ(UTL_PREF_refresh(k.gsv), 0) << k.Text();
    Exercise(k, s, 6);
  }
  Kernel k([](UtlInitOptions &o) { o.max_files = 8; });
  ASSERT_EQ(PREF_read(k.gsv, defaults.c_str(), nullptr), 0) << k.Text();
  ASSERT_EQ(UTL_PREF_refresh(k.gsv), 0) << k.Text();
  VdevStats st{};
  VDEV_stats(k.gsv, &st);
  EXPECT_EQ(st.limit, 8);
}

// The pool believes it may hold as many files as the system allows, but
// the program keeps descriptors of its own: opens that fail for lack of
// descriptors shrink the pool, and every database still works.
TEST(EnginePool, RunningOutOfDescriptorsShrinksThePool) {
  Scratch s;
  WriteClass(s);
  EXPECT_EQ(RunChild([&] {
              struct rlimit rl{40, 40};
              if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return ChildResult("setrlimit");
              Kernel k;
              if (k.rc != 0) return ChildResult("start\n" + k.Text());
              VdevStats st{};
              VDEV_stats(k.gsv, &st);
              if (st.limit != 40) return ChildResult("limit " + std::to_string(st.limit));
              // The program's own descriptors leave 14 of the 40 to the engine,
              // whatever this process inherited.
              std::vector<int> own;
              for (;;) {
                int fd = open("/dev/null", O_RDONLY);
                if (fd < 0) break;
                if (fd >= 40 - 14) {
                  close(fd);
                  break;
                }
                own.push_back(fd);
              }
              std::vector<VDB *> dbs(12, nullptr);
              std::string err;
              for (int d = 0; d < 12 && err.empty(); d++) {
                const std::string path = s.P("x" + std::to_string(d) + ".ddd");
                err = MakeDatabase(k.gsv, path, 10, d % 2 ? uint32_t(VDB_OPEN_SEPARATE) : 0u, (char)('a' + d));
                if (err.empty() && VDB_open(k.gsv, &dbs[d], path.c_str(), VDB_OPEN_RW) != 0) err = "open " + path;
              }
              std::vector<long> count(12, 10);
              for (int i = 0; i < 300 && err.empty(); i++) {
                int d = (i * 7) % 12, e = (i * 5 + 3) % 12;
                err = WriteRecords(k.gsv, dbs[d], count[d], count[d] + 1, (char)('a' + d));
                count[d]++;
                if (err.empty()) err = CheckRecords(k.gsv, dbs[e], 0, count[e], (char)('a' + e));
              }
              VDEV_stats(k.gsv, &st);
              if (err.empty() && st.limit >= 40) err = "the pool did not shrink";
              for (VDB *db : dbs)
                if (db && VDB_destroy(k.gsv, db) != 0 && err.empty()) err = "close";
              for (int d = 0; d < 12 && err.empty(); d++)
                err = CheckDatabase(k.gsv, s.P("x" + std::to_string(d) + ".ddd"), count[d], (char)('a' + d));
              for (int fd : own) close(fd);
              return ChildResult(err.empty() ? err : err + "\n" + k.Text());
            }),
            0);
}

// Plain files opened through the pool and the block cache (IO_open with
// mode flag 128), more of them than the pool holds, written and read back
// interleaved; closing them keeps what was written.
TEST(EnginePool, PooledPlainFilesKeepWhatWasWrittenWhenClosed) {
  Scratch s;
  Kernel k([](UtlInitOptions &o) { o.max_files = 5; });
  ASSERT_EQ(k.rc, 0) << k.Text();
  constexpr int kFiles = 9;
  std::vector<uint32_t> hs(kFiles, 0);
  std::vector<std::string> want(kFiles);
  for (int f = 0; f < kFiles; f++) {
    hs[f] = IO_open(k.gsv, s.P("f" + std::to_string(f)).c_str(), IO_MODE_POOLED | IO_MODE_CREATE);
    ASSERT_NE(hs[f], 0u) << k.Text();
  }
  for (int round = 0; round < 40; round++)
    for (int f = 0; f < kFiles; f++) {
      std::string piece = "file " + std::to_string(f) + " round " + std::to_string(round) + ";" +
                          std::string((size_t)(round * 13 + f) % 200, (char)('A' + f));
      ASSERT_EQ(IO_write(k.gsv, hs[f], piece.data(), (long)piece.size()), (long)piece.size()) << k.Text();
      want[f] += piece;
    }
  // Half of them are read back before closing (a large read also writes
  // back what the cache holds of its range), the others are just closed.
  for (int f = 0; f < kFiles; f += 2) {
    ASSERT_EQ(IO_filelength(k.gsv, hs[f]), (long)want[f].size());
    ASSERT_EQ(IO_lseek(k.gsv, hs[f], 0, 0), 0);
    std::string got(want[f].size(), '\0');
    ASSERT_EQ(IO_read(k.gsv, hs[f], got.data(), (long)got.size()), (long)got.size()) << k.Text();
    EXPECT_EQ(got, want[f]);
  }
  for (int f = 0; f < kFiles; f++) EXPECT_EQ(IO_close(k.gsv, hs[f]), 0) << k.Text();
  for (int f = 0; f < kFiles; f++) {
    std::ifstream in(s.P("f" + std::to_string(f)), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), want[f].size()) << f;
    EXPECT_TRUE(got == want[f]) << f;
  }
}

// Databases opened read-only until their first write (flag 0x200), more of
// them than the pool holds, with retained batches now committed, now
// discarded: each container changes its access through the pool while
// other devices come and go, and only the committed records remain.
TEST(EnginePool, LazyWritersRetainingThroughASmallPool) {
  Scratch s;
  WriteClass(s);
  Kernel k([](UtlInitOptions &o) { o.max_files = 5; });
  ASSERT_EQ(k.rc, 0) << k.Text();
  constexpr int kDb = 8;
  std::vector<VDB *> dbs(kDb, nullptr);
  std::vector<long> count(kDb, 20);
  for (int d = 0; d < kDb; d++) {
    const std::string path = s.P("z" + std::to_string(d) + ".ddd");
    ASSERT_EQ(MakeDatabase(k.gsv, path, 20, d % 2 ? uint32_t(VDB_OPEN_SEPARATE) : 0u, (char)('a' + d)), "") << k.Text();
    ASSERT_EQ(VDB_open(k.gsv, &dbs[d], path.c_str(), VDB_OPEN_RW | VDB_OPEN_LAZY_WRITE), 0) << k.Text();
  }
  for (int i = 0; i < 200; i++) {
    const int d = (i * 3) % kDb, e = (d + 1) % kDb;
    const bool retain = i % 5 == 0, commit = i % 10 == 0;
    if (retain) {
      ASSERT_EQ(VDB_begin_retain(k.gsv, dbs[d]), 0) << k.Text();
    }
    ASSERT_EQ(WriteRecords(k.gsv, dbs[d], count[d], count[d] + 1, (char)('a' + d)), "") << i << k.Text();
    count[d]++;
    if (retain) {
      ASSERT_EQ(VDB_release_retain(k.gsv, dbs[d], commit), 0) << k.Text();
      if (!commit) count[d]--;
      EXPECT_EQ(VDBN_num_entries(k.gsv, dbs[d], "u1"), count[d]);
    }
    ASSERT_EQ(CheckRecords(k.gsv, dbs[e], 0, count[e], (char)('a' + e)), "") << i << k.Text();
  }
  for (VDB *db : dbs) ASSERT_EQ(VDB_destroy(k.gsv, db), 0) << k.Text();
  Kernel fresh;
  for (int d = 0; d < kDb; d++)
    EXPECT_EQ(CheckDatabase(fresh.gsv, s.P("z" + std::to_string(d) + ".ddd"), count[d], (char)('a' + d)), "")
        << d << fresh.Text();
}

}  // namespace
