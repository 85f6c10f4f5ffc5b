// Tests of directory scans, file lists, removal (symbolic links included)
// and the small system services, over real scratch directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/tests/kernel_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<int> g_numbers;
bool hasMsg(int number) { return zeltest::Seen(g_numbers, number); }

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zeltest::StartKernel(&gsv_, zeltest::CaptureNumbers, &g_numbers), 0);
    g_numbers.clear();
    root_ = fs::temp_directory_path() /
            ("zel_dir_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    UTL_destroy(gsv_, 0);
    fs::remove_all(root_);
  }
  std::string p(const std::string& rel) { return (root_ / rel).string(); }
  void touch(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(p(rel)).parent_path());
    std::ofstream(p(rel)) << text;
  }
  std::vector<std::string> scan(const std::string& dir, const char* pattern,
                                int flags) {
    std::vector<std::string> out;
    IoDirScan* s = nullptr;
    EXPECT_EQ(IO_diropen(gsv_, &s, dir.c_str(), pattern, flags), 0);
    char entry[IO_PATH_SIZE];
    while (s && IO_dirread(gsv_, s, entry) == 0) out.push_back(entry);
    EXPECT_STREQ(entry, "");
    EXPECT_EQ(IO_dirclose(gsv_, s), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  _GsvRec* gsv_ = nullptr;
  fs::path root_;
};

TEST_F(DirTest, ScansMatchPatternsAndSkipDirectories) {
  touch("a.txt");
  touch("b.txt");
  touch("c.dat");
  fs::create_directories(p("sub.txt"));
  EXPECT_EQ(scan(root_, "*.txt", 0),
            (std::vector<std::string>{p("a.txt"), p("b.txt")}));
  EXPECT_EQ(scan(root_, "*.txt", IO_DIR_WITHDIRS),
            (std::vector<std::string>{p("a.txt"), p("b.txt"), p("sub.txt")}));
  EXPECT_EQ(scan(root_, nullptr, 0).size(), 3u);
  EXPECT_EQ(scan(p("sub.txt"), "*", 0).size(), 0u);  // -1 at the first read
  // A missing directory fails with -2 and a message.
  IoDirScan* s = reinterpret_cast<IoDirScan*>(1);
  EXPECT_EQ(IO_diropen(gsv_, &s, p("missing").c_str(), "*", 0), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(hasMsg(MN_PERROR_CODE));
  // dirscan stops at a negative callback result and hands it back.
  struct Count {
    int n = 0;
  } count;
  auto cb = [](_GsvRec*, void* arg, const char*, IoDirScan*) {
    return ++static_cast<Count*>(arg)->n == 2 ? -5 : 3;
  };
  EXPECT_EQ(IO_dirscan(gsv_, root_.c_str(), "*", 0, cb, &count), -5);
  EXPECT_EQ(count.n, 2);
  count.n = 0;
  EXPECT_EQ(IO_dirscan(gsv_, root_.c_str(), "*.dat", 0, cb, &count), 3);
  EXPECT_EQ(IO_dirscan(gsv_, p("missing").c_str(), "*", 0, cb, &count), -2);
  // Exact spelling of an entry; a modification date.
  touch("Readme");
  EXPECT_EQ(IO_dir_isfile(gsv_, p("Readme").c_str()), 1);
  EXPECT_EQ(IO_dir_isfile(gsv_, p("README").c_str()), 0);
  EXPECT_EQ(IO_dir_isfile(gsv_, p("nodir/Readme").c_str()), 0);
  uint32_t date = 0;
  EXPECT_EQ(IO_dir_vdate(gsv_, nullptr, p("Readme").c_str(), &date), 0);
  EXPECT_GT(date, 3000000000u);  // after 1999
}

TEST_F(DirTest, FileListOfNameListFileAndWildcard) {
  touch("docs/one.txt");
  touch("docs/two.txt");
  touch("docs/skip.dat");
  fs::create_directories(p("docs/dir.txt"));
  touch("names.lst",
        "# comment line\n"
        "\n"
        "first.doc\n"
        "   second trailing words\n"
        "\"with blank.doc\"\n"
        "'single quoted'\n"
        "noext\n");
  std::string plain = p("plain");
  std::string lst = "@" + p("names.lst");
  std::string wild = p("docs/*.txt");
  const char* names[] = {plain.c_str(), lst.c_str(), wild.c_str()};
  IoFlist list;
  ASSERT_EQ(IO_flist_init(gsv_, &list, 3, names, "ext"), 0);
  std::vector<std::string> got;
  char out[IO_PATH_SIZE];
  int r;
  while ((r = IO_flist_next(gsv_, &list, out)) == 0) got.push_back(out);
  EXPECT_EQ(r, -2);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], plain + ".ext");
  EXPECT_EQ(got[1], "first.doc");
  EXPECT_EQ(got[2], "second.ext");
  EXPECT_EQ(got[3], "with blank.doc");
  EXPECT_EQ(got[4], "single quoted.ext");
  EXPECT_EQ(got[5], "noext.ext");
  std::set<std::string> wildset(got.begin() + 6, got.end());
  EXPECT_EQ(wildset, (std::set<std::string>{p("docs/one.txt"),
                                            p("docs/two.txt")}));
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -2);

  // Count -1: the argument is itself a list file; a missing list file is
  // an error (-3) and the list goes on.
  std::string lstname = p("names.lst");
  std::string missing = "@" + p("nothere.lst");
  const char* one[] = {lstname.c_str()};
  ASSERT_EQ(IO_flist_init(gsv_, &list, -1, one, nullptr), 0);
  ASSERT_EQ(IO_flist_next(gsv_, &list, out), 0);
  EXPECT_STREQ(out, "first.doc");
  IO_flist_end(gsv_, &list);
  const char* bad[] = {missing.c_str(), plain.c_str()};
  ASSERT_EQ(IO_flist_init(gsv_, &list, 2, bad, nullptr), 0);
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -3);
  EXPECT_TRUE(hasMsg(MN_IO_LISTFILE));
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), 0);
  EXPECT_EQ(std::string(out), plain);
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -2);

  // A name longer than 255 characters is an error, never cut to another
  // name; the list goes on after it. A last line without a newline counts.
  std::string longname(300, 'n');
  touch("long.lst", "before\n" + longname + "\n\"" + longname + "\"\nafter");
  std::string longlst = "@" + p("long.lst");
  const char* lng[] = {longlst.c_str()};
  ASSERT_EQ(IO_flist_init(gsv_, &list, 1, lng, nullptr), 0);
  ASSERT_EQ(IO_flist_next(gsv_, &list, out), 0);
  EXPECT_STREQ(out, "before");
  g_numbers.clear();
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -3);
  EXPECT_TRUE(hasMsg(MN_IO_NAME_LONG));
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -3);
  ASSERT_EQ(IO_flist_next(gsv_, &list, out), 0);
  EXPECT_STREQ(out, "after");
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -2);
  // A default extension that does not fit is an error too.
  std::string nearly(IO_PATH_SIZE - 3, 'x');
  const char* big[] = {nearly.c_str()};
  ASSERT_EQ(IO_flist_init(gsv_, &list, 1, big, "ext"), 0);
  EXPECT_EQ(IO_flist_next(gsv_, &list, out), -3);
}

TEST_F(DirTest, RecursiveRemovalRemovesLinksNotWhatTheyPointTo) {
  touch("outside/keep.txt");
  touch("outside/deeper/keep2.txt");
  touch("tree/a.txt");
  touch("tree/sub/b.txt");
  touch("tree/sub/subsub/c.txt");
  fs::create_directory_symlink(p("outside"), p("tree/sub/linkdir"));
  fs::create_symlink(p("outside/keep.txt"), p("tree/linkfile"));
  std::string tree = p("tree");
  const char* names[] = {tree.c_str()};
  EXPECT_EQ(IO_rm(gsv_, 1, names, 0, 1), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree"))));
  EXPECT_TRUE(fs::exists(p("outside/keep.txt")));
  EXPECT_TRUE(fs::exists(p("outside/deeper/keep2.txt")));
}

// The seam's removal takes a name as it stands: a folder named like a
// pattern goes alone, with what is in it; its look-alikes and what its
// links point to stay.
TEST_F(DirTest, SeamRemovalTakesNamesLiterallyAndNeverFollowsLinks) {
  touch("d/[ab]*/x.txt");
  touch("d/[ab]*/sub/y.txt");
  touch("d/a1/keep.txt");
  touch("d/b/keep.txt");
  touch("d/*.txt", "star");
  touch("d/a.txt");
  touch("outside/keep.txt");
  fs::create_directory_symlink(p("outside"), p("d/[ab]*/linkdir"));
  EXPECT_EQ(IO_sys_remove(p("d/[ab]*").c_str()), 0);
  EXPECT_EQ(IO_sys_remove(p("d/*.txt").c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("d/[ab]*"))));
  EXPECT_FALSE(fs::exists(p("d/*.txt")));
  for (const char* kept : {"d/a1/keep.txt", "d/b/keep.txt", "d/a.txt", "outside/keep.txt"})
    EXPECT_TRUE(fs::exists(p(kept))) << kept;
  EXPECT_EQ(IO_sys_remove(p("d/missing").c_str()), 0);
  EXPECT_EQ(IO_sys_remove(p("d/a.txt/below").c_str()), -1);
}

TEST_F(DirTest, RemovalWithoutRecursionAndWithPatterns) {
  touch("d/a.txt");
  touch("d/b.dat");
  touch("d/sub/c.txt");
  std::string all = p("d/*");
  const char* names[] = {all.c_str()};
  EXPECT_EQ(IO_rm(gsv_, 1, names, 0, 0), 0);
  EXPECT_FALSE(fs::exists(p("d/a.txt")));
  EXPECT_FALSE(fs::exists(p("d/b.dat")));
  EXPECT_TRUE(fs::exists(p("d/sub/c.txt")));  // sub-directories stay

  touch("e/a.txt");
  touch("e/b.dat");
  touch("e/sub/c.txt");
  EXPECT_EQ(IO_rmpattern(gsv_, p("e").c_str(), "*.txt"), 0);
  EXPECT_FALSE(fs::exists(p("e/a.txt")));
  EXPECT_TRUE(fs::exists(p("e/b.dat")));
  EXPECT_EQ(IO_rmstar(gsv_, p("e").c_str()), 0);
  EXPECT_FALSE(fs::exists(p("e/b.dat")));
  EXPECT_TRUE(fs::exists(p("e/sub/c.txt")));

  // A name that is no valid pattern stands for itself.
  touch("odd/a{b");
  touch("odd/x]");
  touch("odd/ab");
  std::string odd1 = p("odd/a{b"), odd2 = p("odd/x]");
  const char* odd[] = {odd1.c_str(), odd2.c_str()};
  EXPECT_EQ(IO_rm(gsv_, 2, odd, 0, 0), 0);
  EXPECT_FALSE(fs::exists(p("odd/a{b")));
  EXPECT_FALSE(fs::exists(p("odd/x]")));
  EXPECT_TRUE(fs::exists(p("odd/ab")));

  // An entry that is no file is an error and stays.
  ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
  std::string fifo = p("fifo");
  const char* ff[] = {fifo.c_str()};
  EXPECT_EQ(IO_rm(gsv_, 1, ff, 0, 1), -2);
  EXPECT_TRUE(hasMsg(MN_IO_RM_NOTFILE));
  EXPECT_TRUE(fs::exists(fs::symlink_status(p("fifo"))));

  // A sub-directory that cannot be scanned (its path is longer than a scan
  // holds) fails the removal; quietly when asked.
  std::string deep = "deep/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  for (int quiet : {1, 0}) {
    touch(deep + "/f.txt");
    std::string top = p("deep");
    const char* dn[] = {top.c_str()};
    g_numbers.clear();
    EXPECT_EQ(IO_rm(gsv_, 1, dn, quiet, 1), -2);
    EXPECT_EQ(hasMsg(MN_PERROR_CODE), quiet == 0) << quiet;
    EXPECT_TRUE(fs::exists(p(deep + "/f.txt")));
  }
  fs::remove_all(p("deep"));

  // A file that cannot be deleted (not for the superuser).
  touch("ro/locked/f.txt");
  fs::permissions(p("ro/locked"), fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() != 0) {
    std::string target = p("ro/locked/f.txt");
    const char* t[] = {target.c_str()};
    g_numbers.clear();
    EXPECT_EQ(IO_rm(gsv_, 1, t, 0, 0), -2);
    EXPECT_TRUE(hasMsg(MN_IO_RM_FILE));
    g_numbers.clear();
    EXPECT_EQ(IO_rm(gsv_, 1, t, 1, 0), -2);  // quiet: no message
    EXPECT_FALSE(hasMsg(MN_IO_RM_FILE));
  }
  fs::permissions(p("ro/locked"), fs::perms::owner_all);
}

// A directory whose listing breaks off with an error (an I/O error, a
// stale handle) is a failure, never taken for its end: a scan, a file list
// and a removal each report it instead of going on without the rest.
std::string g_broken_dir;  // the listing of this directory fails
int g_read_before_error = 0;
DIR* BrokenOpendir(const char* path) {
  DIR* d = IO_sys_posix()->opendir(path);
  if (d && g_broken_dir == path) g_read_before_error = 0;
  return d;
}
struct dirent* BrokenReaddir(DIR* d) {
  struct dirent* e = IO_sys_posix()->readdir(d);
  // Any listing of the chosen directory fails after its first two entries
  // ("." and ".." count); the other directories list as they are.
  if (e && !g_broken_dir.empty() && ++g_read_before_error > 2) {
    errno = EIO;
    return nullptr;
  }
  return e;
}

TEST_F(DirTest, ListingThatBreaksOffIsAFailure) {
  for (const char* f : {"d/a.txt", "d/b.txt", "d/c.txt", "d/e.txt"}) touch(f);
  IoSysOps ops = *IO_sys_posix();
  ops.opendir = BrokenOpendir;
  ops.readdir = BrokenReaddir;
  g_broken_dir = p("d");
  const IoSysOps* was = IO_sys_set(&ops);

  IoDirScan* s = nullptr;
  ASSERT_EQ(IO_diropen(gsv_, &s, g_broken_dir.c_str(), "*", 0), 0);
  char entry[IO_PATH_SIZE];
  int r;
  while ((r = IO_dirread(gsv_, s, entry)) == 0) {
  }
  EXPECT_EQ(r, -2);
  EXPECT_STREQ(entry, "");
  EXPECT_TRUE(hasMsg(MN_PERROR_CODE));
  IO_dirclose(gsv_, s);

  auto count = [](_GsvRec*, void* arg, const char*, IoDirScan*) {
    ++*static_cast<int*>(arg);
    return 0;
  };
  int seen = 0;
  EXPECT_EQ(IO_dirscan(gsv_, g_broken_dir.c_str(), "*", 0, count, &seen), -2);

  std::string wild = p("d/*.txt");
  const char* names[] = {wild.c_str()};
  IoFlist list;
  ASSERT_EQ(IO_flist_init(gsv_, &list, 1, names, nullptr), 0);
  char out[IO_PATH_SIZE];
  while ((r = IO_flist_next(gsv_, &list, out)) == 0) {
  }
  EXPECT_EQ(r, -3);
  IO_flist_end(gsv_, &list);

  g_numbers.clear();
  EXPECT_EQ(IO_rm(gsv_, 1, names, 0, 0), -2);
  EXPECT_TRUE(hasMsg(MN_PERROR_CODE));
  g_numbers.clear();
  EXPECT_EQ(IO_rmpattern(gsv_, g_broken_dir.c_str(), "*.txt"), -2);
  EXPECT_FALSE(hasMsg(MN_PERROR_CODE));  // quietly

  IO_sys_set(was);
  g_broken_dir.clear();
  EXPECT_EQ(IO_rmstar(gsv_, p("d").c_str()), 0);
  EXPECT_TRUE(fs::is_empty(p("d")));
}

// An entry whose kind cannot be learnt (its folder may be listed but not
// searched, for instance) stays where it is: its removal fails and says
// so, unlike an entry already gone, which is no failure.
std::string g_unreadable;  // lstat of this path fails with EACCES
int RefusingLstat(const char* path, struct stat* st) {
  if (g_unreadable == path) {
    errno = EACCES;
    return -1;
  }
  return IO_sys_posix()->lstat(path, st);
}

TEST_F(DirTest, EntryThatCannotBeExaminedIsNotTakenForGone) {
  touch("d/a.txt");
  touch("d/b.txt");
  IoSysOps ops = *IO_sys_posix();
  ops.lstat = RefusingLstat;
  g_unreadable = p("d/b.txt");
  const IoSysOps* was = IO_sys_set(&ops);
  std::string all = p("d/*.txt"), one = p("d/b.txt"), gone = p("d/c.txt");
  for (const std::string& name : {all, one}) {
    const char* names[] = {name.c_str()};
    g_numbers.clear();
    EXPECT_EQ(IO_rm(gsv_, 1, names, 0, 1), -2) << name;
    EXPECT_TRUE(hasMsg(MN_IO_RM_FILE)) << name;
  }
  EXPECT_EQ(IO_rmpattern(gsv_, p("d").c_str(), "*"), -2);
  const char* missing[] = {gone.c_str()};
  EXPECT_EQ(IO_rm(gsv_, 1, missing, 0, 1), 0);
  IO_sys_set(was);
  g_unreadable.clear();
  EXPECT_FALSE(fs::exists(p("d/a.txt")));
  EXPECT_TRUE(fs::exists(p("d/b.txt")));
}

TEST_F(DirTest, DirectoryServices) {
  char buf[256];
  char* cwd = nullptr;
  ASSERT_EQ(IO_getcwd(gsv_, &cwd, buf), 0);
  EXPECT_EQ(cwd, buf);
  std::string old = buf;
  ASSERT_EQ(IO_chdir(gsv_, root_.c_str()), 0);
  ASSERT_EQ(IO_getcwd(gsv_, &cwd, buf), 0);
  EXPECT_EQ(fs::path(buf), fs::canonical(root_));
  ASSERT_EQ(IO_chdir(gsv_, old.c_str()), 0);
  EXPECT_EQ(IO_chdir(gsv_, p("missing").c_str()), -2);
  EXPECT_TRUE(hasMsg(MN_IO_CHDIR));

  // New directories get 0777 under the task's creation mask.
  auto* task = static_cast<UtlTaskRec*>(gsv_->task_rec);
  ASSERT_NE(task, nullptr);
  task->cmask = 077;
  ASSERT_EQ(IO_mkdir(gsv_, p("private").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(p("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  task->cmask = 0;
  EXPECT_EQ(IO_mkdir(gsv_, p("private").c_str()), -2);
  EXPECT_TRUE(hasMsg(MN_IO_MKDIR));
  EXPECT_EQ(IO_rmdir(gsv_, p("private").c_str()), 0);
  EXPECT_EQ(IO_rmdir(gsv_, p("private").c_str()), -2);
  EXPECT_TRUE(hasMsg(MN_IO_RMDIR));
  EXPECT_EQ(IO_getpid(), (long)getpid());

  touch("f");
  EXPECT_EQ(IO_permissions(gsv_, p("f").c_str(), 0), -2);
  EXPECT_EQ(IO_permissions(gsv_, p("f").c_str(), IO_PERM_READ), 0);
  EXPECT_EQ(IO_permissions(gsv_, p("f").c_str(),
                           IO_PERM_READ | IO_PERM_WRITE), 0);
  EXPECT_EQ(IO_permissions(gsv_, p("f").c_str(), IO_PERM_EXEC), -1);
  EXPECT_EQ(IO_permissions(gsv_, p("nope").c_str(), IO_PERM_READ), -1);
}

TEST_F(DirTest, FreeSpaceInKilobytesStaysRightBeyondFourTebibytes) {
  int64_t kb = -1;
  ASSERT_EQ(IO_kbytes_free(gsv_, root_.c_str(), &kb), 0);
  EXPECT_GT(kb, 0);
  EXPECT_EQ(IO_kbytes_free(gsv_, p("missing").c_str(), &kb), -2);
  EXPECT_TRUE(hasMsg(MN_IO_KB_NOPATH));
  const uint64_t TiB = uint64_t(1) << 40;
  struct Case {
    uint64_t fragments, fragsize;
    int64_t kb;
  } cases[] = {
      {5 * TiB / 4096, 4096, int64_t(5 * TiB / 1024)},
      {9 * TiB / 512, 512, int64_t(9 * TiB / 1024)},
      {3 * TiB / 1024, 1024, int64_t(3 * TiB / 1024)},
      {uint64_t(1) << 40, 65536, int64_t(64) << 40},
      {7, 512, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IO_kbytes_of(c.fragments, c.fragsize), c.kb) << c.fragsize;
}

}  // namespace
