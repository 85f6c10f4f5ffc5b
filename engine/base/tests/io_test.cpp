// File access end to end: names, search, install tree, files, locks and
// temporary names, through real files in a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Message numbers from any record made by NewGsv land here, whichever record sent them. Tests
// clear it right before the call whose message they look for.
std::vector<int> g_msgs;

// Uses EXPECT because ASSERT can't be used in a function that returns a value, so the result may
// be null after a failure. A positive start-up result is accepted as well as 0.
_GsvRec* NewGsv() {
  _GsvRec* g = nullptr;
  EXPECT_GE(zeltest::StartKernel(&g, zeltest::CaptureNumbers, &g_msgs), 0);
  return g;
}

bool Has(int n) { return zeltest::Seen(g_msgs, n); }

// Gives a test an empty scratch directory and a running kernel record. The record is destroyed
// before the directory is removed, so nothing it still holds open is left in there.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_msgs.clear();
    dir_ = zeltest::MakeScratchDir("zel_io_");
    ASSERT_FALSE(dir_.empty());
    gsv_ = NewGsv();
    ASSERT_NE(gsv_, nullptr);
  }
  void TearDown() override {
    UTL_destroy(gsv_, 1);
    ASSERT_EQ(zeltest::RemoveScratchDir(dir_), 0);
  }
  std::string P(const std::string& rel) { return dir_ + "/" + rel; }
  void Touch(const std::string& rel, const std::string& text = "x") {
    std::string p = P(rel);
    // Makes the missing parents from the outside in: for "data2/db/db.dat" it makes data2, then
    // data2/db. The result of mkdir is ignored, since a parent may exist already.
    for (size_t i = dir_.size() + 1; i < p.size(); ++i)
      if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0777);
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(p) << text;
  }
  std::string dir_;
  _GsvRec* gsv_ = nullptr;
};

TEST_F(IoTest, NameImportFixupAndParts) {
  // Backslashes become slashes, repeated ones collapse, "." is dropped and ".." cancels the name
  // before it: "c/./d/../e" gives "c/e". A ".." with nothing to cancel stays, as does a leading
  // "//". The short "a/." is kept as it is, although "dir/sub/." loses its end.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\\\\b//c/./d/../e", "a/b/c/e"},
      {"./x", "x"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"../../x", "../../x"},
      {"/a/../../b", "/../b"},
      {"//host/share", "//host/share"},
      {"dir/sub/.", "dir/sub"},
      {"a/.", "a/."},
      {"a/b/", "a/b/"},
  };
  char out[IO_PATH_SIZE];
  for (auto& c : cases) {
    EXPECT_EQ(IO_fname_import(gsv_, c.in, out), 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  EXPECT_EQ(IO_fname_export(gsv_, "a/b.c", out), 1);
  EXPECT_STREQ(out, "a/b.c");

  // The parent is usually the name with its last part cut off. For ".", ".." and names ending in
  // ".." there is nothing to cut, so the parent is reached by going up one more level.
  struct {
    const char* in;
    const char* parent;
  } parents[] = {{"a/b/c", "a/b"}, {"a/b/", "a"}, {"/x", "/"}, {"name", "."},
                 {".", ".."}, {"..", "../.."}, {"a/..", "a/../.."}};
  for (auto& c : parents) {
    EXPECT_GT(IO_fname_getparent(gsv_, c.in, out), 0) << c.in;
    EXPECT_STREQ(out, c.parent) << c.in;
  }
  // An empty name has no parent, and 0 says so.
  EXPECT_EQ(IO_fname_getparent(gsv_, "", out), 0);

  // The result is the index of the last separator of either kind, here the backslash at 3, or -1
  // when there is none.
  EXPECT_EQ(IO_leadpath(gsv_, "a/b\\c.d"), 3);
  EXPECT_EQ(IO_leadpath(gsv_, "plain"), -1);
  EXPECT_STREQ(IO_getfname(gsv_, "a/b/c.d"), "c.d");
  EXPECT_STREQ(IO_getroot(gsv_, "a/b/c.d"), "c");
  EXPECT_STREQ(IO_get_extension(gsv_, "a.b/c.dat"), ".dat");
  // The dot belongs to the directory "a.b", so the file has no extension.
  EXPECT_STREQ(IO_get_extension(gsv_, "a.b/c"), "");
  char p[IO_PATH_SIZE] = "dir/file";
  EXPECT_EQ(IO_add_extension(gsv_, p, "cfg", 0), 0);
  EXPECT_STREQ(p, "dir/file.cfg");
  // With 0 as the last argument an extension already there is kept and the call still succeeds;
  // with 1 it is replaced.
  EXPECT_EQ(IO_add_extension(gsv_, p, "txt", 0), 0);
  EXPECT_STREQ(p, "dir/file.cfg");
  EXPECT_EQ(IO_add_extension(gsv_, p, "txt", 1), 0);
  EXPECT_STREQ(p, "dir/file.txt");
  // The second name is taken relative to the directory of the first: "base/dir/" and "../g.cfg"
  // give "base/g.cfg". An absolute second name is used alone.
  EXPECT_EQ(IO_rootcat(gsv_, "base/dir/f.cfg", "../g.cfg", out), 0);
  EXPECT_STREQ(out, "base/g.cfg");
  EXPECT_EQ(IO_rootcat(gsv_, "base/f", "/abs/x", out), 0);
  EXPECT_STREQ(out, "/abs/x");
}

TEST_F(IoTest, OverlongNamesAreErrorsNotCut) {
  std::string longname(IO_PATH_SIZE + 10, 'a');
  char out[IO_PATH_SIZE];
  EXPECT_EQ(IO_fname_import(gsv_, longname.c_str(), out), 0);
  EXPECT_TRUE(Has(MN_IO_NAME_LONG));
  // The output is emptied on failure, so a caller that ignores the result doesn't get a shortened
  // name.
  EXPECT_STREQ(out, "");
  g_msgs.clear();
  EXPECT_EQ(IO_findfile(gsv_, "", longname.c_str(), out, 0), -2);
  EXPECT_TRUE(Has(MN_IO_NAME_LONG));
  char p[IO_PATH_SIZE];
  // The name fits the buffer by itself, but ".ext" brings it to IO_PATH_SIZE + 1 characters, even
  // before the terminator.
  std::string almost(IO_PATH_SIZE - 3, 'b');
  std::strcpy(p, almost.c_str());
  EXPECT_EQ(IO_add_extension(gsv_, p, "ext", 0), -2);
  EXPECT_STREQ(p, almost.c_str());  // unchanged
}

TEST_F(IoTest, DirectoryListsAndTmpdir) {
  mkdir(P("d1").c_str(), 0777);
  mkdir(P("d2").c_str(), 0777);
  // Blanks and colons both separate entries, and quotes may surround one. The entries are relative
  // to the directory of the base name, and that file itself need not exist.
  std::string text = "d1 : 'd2' missing \"\" d1 ''";  // empty ones name nothing
  std::string base = P("prefs");
  // The result is 1 and not 0 because a directory was missing; those that exist are still put on
  // the list.
  EXPECT_EQ(IO_set_datapath(gsv_, text.c_str(), base.c_str()), 1);
  EXPECT_TRUE(Has(MN_IO_PATH_NODIR));
  const PathList* l = IO_get_datapath(gsv_);
  ASSERT_NE(l, nullptr);
  // Directories are stored with a trailing slash, so a file name can be appended directly.
  EXPECT_EQ(std::string(l->dir), P("d1/"));
  ASSERT_NE(l->next, nullptr);
  EXPECT_EQ(std::string(l->next->dir), P("d2/"));
  EXPECT_EQ(l->next->next, nullptr);  // duplicate skipped, missing left out
  char* ascii = IO_path_make_ascii(gsv_, l);
  EXPECT_EQ(std::string(ascii), P("d1/") + " " + P("d2/"));
  // The text was made for the caller, who has to hand it back through this call.
  IO_free_text(gsv_, ascii);

  g_msgs.clear();
  Touch("plainfile");
  EXPECT_EQ(IO_set_tmpdir(gsv_, P("plainfile").c_str()), -2);
  EXPECT_TRUE(Has(MN_IO_TMPDIR));
  // The refused name was not stored, so the record still has no directory for temporary files.
  EXPECT_EQ(IO_get_tmpdir(gsv_), nullptr);
  EXPECT_EQ(IO_set_tmpdir(gsv_, P("d1").c_str()), 0);
  EXPECT_EQ(std::string(IO_get_tmpdir(gsv_)), P("d1/"));
}

TEST_F(IoTest, FindfileModes) {
  Touch("base/local.cfg");
  Touch("data1/shared.cfg");
  Touch("data2/db/db.dat");     // database kept in its own directory
  Touch("data2/flat.dat");
  Touch("sys/zel10.lng");
  Touch("prog/tool.drv");
  std::string base = P("base/main.cfg");
  std::string dp = P("data1") + " " + P("data2");
  ASSERT_EQ(IO_set_datapath(gsv_, dp.c_str(), ""), 0);
  char out[IO_PATH_SIZE];
  // Mode 0 only builds the name beside the base file: nothing called "anything" exists, and the
  // call still succeeds.
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "anything", out, 0), 0);
  EXPECT_EQ(std::string(out), P("base/anything"));
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "local.cfg", out, 1), 0);
  // Mode 1 looks only beside the base file. Mode 3 goes on along the data path, where the same
  // name is found.
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "shared.cfg", out, 1), -2);
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "shared.cfg", out, 3), 0);
  EXPECT_EQ(std::string(out), P("data1/shared.cfg"));
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "nothere.cfg", out, 3), -2);
  // After a miss the output still holds the name beside the base file, ready to be used for
  // creating it.
  EXPECT_EQ(std::string(out), P("base/nothere.cfg"));
  // Mode 2 looks for a database, which may lie in a directory of its own name: "db.dat" is found
  // as db/db.dat, while "flat.dat" is found directly.
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "db.dat", out, 2), 0);
  EXPECT_EQ(std::string(out), P("data2/db/db.dat"));
  EXPECT_EQ(IO_findfile(gsv_, base.c_str(), "flat.dat", out, 2), 0);
  EXPECT_EQ(std::string(out), P("data2/flat.dat"));
  EXPECT_EQ(IO_findfile(gsv_, P("x").c_str(), "data2/db.dat", out, 2), 0);
  EXPECT_EQ(std::string(out), P("data2/db/db.dat"));
  mkdir(P("data2/newdb").c_str(), 0777);  // a new database's directory
  EXPECT_EQ(IO_findfile(gsv_, P("x").c_str(), "data2/newdb.dat", out, 2), -2);
  // The file is missing, so the result is -2, but because the directory newdb exists the name
  // offered lies inside it. For "none.dat" there is no such directory and the plain name is
  // returned.
  EXPECT_EQ(std::string(out), P("data2/newdb/newdb.dat"));
  EXPECT_EQ(IO_findfile(gsv_, P("x").c_str(), "data2/none.dat", out, 2), -2);
  EXPECT_EQ(std::string(out), P("data2/none.dat"));
  std::string abs = P("base/local.cfg");
  EXPECT_EQ(IO_findfile(gsv_, "", abs.c_str(), out, 4), 0);
  g_msgs.clear();
  // Mode 6 is out of range and refused.
  EXPECT_EQ(IO_findfile(gsv_, "", "x", out, 6), -2);

  // A search along a list of the caller's instead of the data path.
  PathList* l = nullptr;
  ASSERT_EQ(IO_path_from_ascii(gsv_, P("prog").c_str(), "", &l, 1), 0);
  // shared.cfg is on the data path, but the caller's list replaces that path for this call, so it
  // is not found.
  EXPECT_EQ(IO_findfile_new_path(gsv_, base.c_str(), "shared.cfg", l, out, 3), -2);
  EXPECT_EQ(IO_findfile_new_path(gsv_, base.c_str(), "tool.drv", l, out, 3), 0);
  EXPECT_EQ(std::string(out), P("prog/tool.drv"));
  // The list built by IO_path_from_ascii belongs to the caller and has to be freed here.
  IO_path_free(gsv_, &l);
}

TEST_F(IoTest, InstallTreeSearch) {
  // D/english/zel10.rsd marks an install directory D.
  Touch("inst/common/english/zel10.rsd");
  Touch("inst/common/english/zel10.lng");
  Touch("inst/common/zel10.drv");
  // Through the common directory.
  {
    // The install directory is kept in the record, so the parts of this test use a new record each
    // and can't see an earlier result.
    _GsvRec* g = NewGsv();
    // The directory passed is the one above "common", and that one is also what gets reported as
    // the install directory.
    EXPECT_EQ(IO_init_find(g, nullptr, nullptr, P("inst").c_str()), 0);
    EXPECT_EQ(std::string(IO_get_install_dir(g)), P("inst/"));
    char out[IO_PATH_SIZE];
    // Modes 4 and 5 take a bare extension and complete it from the install tree: the language file
    // comes from common/english, the driver from common itself.
    EXPECT_EQ(IO_findfile(g, "", "lng", out, 4), 0);
    EXPECT_EQ(std::string(out), P("inst/common/english/zel10.lng"));
    EXPECT_EQ(IO_findfile(g, "", "drv", out, 5), 0);
    EXPECT_EQ(std::string(out), P("inst/common/zel10.drv"));
    UTL_destroy(g, 1);
  }
  // Start-up does the same with the options' common directory.
  {
    UtlInitOptions o = zeltest::KernelOptions(zeltest::CaptureNumbers, &g_msgs);
    std::string common = P("inst");
    // Only the pointer is put in the options, so the string has to live until UTL_init returns.
    o.common = common.c_str();
    _GsvRec* g = nullptr;
    ASSERT_GE(UTL_init(&g, nullptr, nullptr, nullptr, &o), 0);
    ASSERT_NE(IO_get_install_dir(g), nullptr);
    EXPECT_EQ(std::string(IO_get_install_dir(g)), P("inst/"));
    UTL_destroy(g, 1);
  }
  // Through the program's directory (inst/bin/../common).
  mkdir(P("inst/bin").c_str(), 0777);
  {
    _GsvRec* g = NewGsv();
    // No file called tool exists in inst/bin; only the directory part of the name matters for the
    // search.
    std::string prog = P("inst/bin/tool");
    EXPECT_EQ(IO_init_find(g, nullptr, prog.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(IO_get_install_dir(g)), P("inst/"));
    UTL_destroy(g, 1);
  }
  // Through PATH.
  {
    const char* old = std::getenv("PATH");
    // Copied because setenv may overwrite or release the text that getenv returned.
    std::string saved = old ? old : "";
    // The first entry doesn't exist, which shows that the search goes on to the next one.
    std::string path = "/nonexistent:" + P("inst/bin");
    setenv("PATH", path.c_str(), 1);
    _GsvRec* g = NewGsv();
    EXPECT_EQ(IO_init_find(g, nullptr, "tool", nullptr), 0);
    EXPECT_EQ(std::string(IO_get_install_dir(g)), P("inst/"));
    UTL_destroy(g, 1);
    setenv("PATH", saved.c_str(), 1);
  }
  // An older layout is put on the data path.
  Touch("old/legacy/carda31.ddd");
  {
    _GsvRec* g = NewGsv();
    // Returns 1 for the older layout, where the searches that found an install directory returned
    // 0.
    EXPECT_EQ(IO_init_find(g, P("old").c_str(), nullptr, nullptr), 1);
    const PathList* d = IO_get_datapath(g);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->dir), P("old/legacy/"));
    UTL_destroy(g, 1);
  }
}

// Every directory reached along the search list is asked once: PATH naming
// a directory twice, and the neighbours' shared "../common/" directories,
// are not probed again, and a later directory still finds an older layout.
std::vector<std::string> g_probes;
// Notes the path and passes the call on to the real access, so the search behaves as usual while
// it is being recorded.
int CountingAccess(const char* path, int mode) {
  g_probes.push_back(path);
  return IO_sys_posix()->access(path, mode);
}

TEST_F(IoTest, InstallTreeSearchAsksEachDirectoryOnce) {
  Touch("b/legacy/carda31.ddd");
  mkdir(P("a").c_str(), 0777);
  // A copy of the normal table in which only access is replaced; the other operations stay real.
  IoSysOps ops = *IO_sys_posix();
  ops.access = CountingAccess;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // "a" holds nothing and is named twice, so a search that forgets where it has been would ask for
  // the same paths again. "b" has the older layout and comes last.
  std::string path = P("a") + ":" + P("a") + ":" + P("b");
  _GsvRec* g = NewGsv();
  setenv("PATH", path.c_str(), 1);
  g_probes.clear();
  // The table is a local variable, so the former one must be put back before this function ends.
  // No ASSERT stands in between that could return early.
  const IoSysOps* was = IO_sys_set(&ops);
  EXPECT_EQ(IO_init_find(g, nullptr, nullptr, nullptr), 1);
  IO_sys_set(was);
  setenv("PATH", saved.c_str(), 1);
  std::set<std::string> once(g_probes.begin(), g_probes.end());
  // A set keeps one of each path, so the sizes are equal only if no path was probed twice.
  EXPECT_EQ(once.size(), g_probes.size());
  ASSERT_FALSE(g_probes.empty());
  // The search stops at its first hit, which makes the file that was found the last path asked
  // for.
  EXPECT_EQ(g_probes.back(), P("b/legacy/carda31.ddd"));
  const PathList* d = IO_get_datapath(g);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->dir), P("b/legacy/"));
  UTL_destroy(g, 1);
}

TEST_F(IoTest, PlainFilesThroughHandles) {
  std::string f = P("data.bin");
  uint32_t h = IO_open(gsv_, f.c_str(), IO_MODE_CREATE);
  ASSERT_NE(h, 0u);
  // Bits 24 to 27 of the handle are 2 for a file opened this way.
  EXPECT_EQ((h >> 24) & 0x0F, 2u);
  EXPECT_EQ(IO_write(gsv_, h, "hello world", 11), 11);
  EXPECT_EQ(IO_lseek(gsv_, h, 6, 0), 6);
  char buf[16] = {};
  EXPECT_EQ(IO_read(gsv_, h, buf, 5), 5);
  EXPECT_STREQ(buf, "world");
  // A transfer at an offset leaves the current position alone.
  EXPECT_EQ(IO_lseek(gsv_, h, 2, 0), 2);
  // Reads "world" from offset 6. The next plain read continues at 2 and gives "llo", which proves
  // that the position was not moved.
  EXPECT_EQ(GUIO_read(gsv_, nullptr, h, 6, buf, 5), 5);
  EXPECT_EQ(IO_read(gsv_, h, buf, 3), 3);
  // Only three bytes are compared, since the rest of buf still holds the end of "world".
  EXPECT_EQ(std::string(buf, 3), "llo");
  EXPECT_EQ(IO_filelength(gsv_, h), 11);
  EXPECT_EQ(IO_flush(gsv_, h), 0);
  EXPECT_EQ(IO_close(gsv_, h), 0);
  EXPECT_EQ(IO_isfile(gsv_, f.c_str()), 1);
  EXPECT_EQ(IO_isfile(gsv_, dir_.c_str()), 0);
  EXPECT_EQ(IO_isfile(gsv_, P("missing").c_str()), 0);
  g_msgs.clear();
  // 0 is not a handle but the sign of a failed open.
  EXPECT_EQ(IO_open(gsv_, P("missing").c_str(), IO_MODE_READ), 0u);
  EXPECT_TRUE(Has(MN_GUIO_OPEN));
  // Exclusive creation refuses an existing file.
  EXPECT_EQ(IO_open(gsv_, f.c_str(), IO_MODE_RDWR | IO_MODE_EXCL | IO_MODE_QUIET), 0u);
  uint32_t date = 0;
  EXPECT_EQ(IO_filevdate(gsv_, f.c_str(), &date), 0);
  EXPECT_GT(date, 2082844800u);
  // The existence cache keeps the file it found until it is turned off;
  // turning it off after the package stopped creates nothing again.
  IO_isfile_cache(gsv_, 1);
  EXPECT_EQ(IO_isfile(gsv_, f.c_str()), 1);
  // Hands over the file that IO_isfile had kept open. From here on the caller owns the handle and
  // has to close it.
  uint32_t kept = IO_isfile_cache_take(gsv_, f.c_str());
  EXPECT_NE(kept, 0u);
  EXPECT_EQ(IO_read(gsv_, kept, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  IO_close(gsv_, kept);
  // A file replaced or removed since it was found is not served from the
  // cache.
  EXPECT_EQ(IO_isfile(gsv_, f.c_str()), 1);
  std::ofstream(P("new.bin")) << "fresh";
  // The new file takes over the name while the cached one, if used, would still read "hello".
  // Reading "fresh" shows that the cache noticed the change.
  ASSERT_EQ(IO_rename(gsv_, P("new.bin").c_str(), f.c_str()), 0);
  uint32_t fresh = IO_open(gsv_, f.c_str(), IO_MODE_READ);
  ASSERT_NE(fresh, 0u);
  EXPECT_EQ(IO_read(gsv_, fresh, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "fresh");
  IO_close(gsv_, fresh);
  EXPECT_EQ(IO_isfile(gsv_, f.c_str()), 1);
  unlink(f.c_str());
  EXPECT_EQ(IO_isfile(gsv_, f.c_str()), 0);
  // Called ahead of the record's own destruction in TearDown, to see that the cache call below
  // leaves files null.
  IO_destroy(gsv_);
  EXPECT_EQ(IO_isfile_cache(gsv_, 0), 0);
  EXPECT_EQ(gsv_->files, nullptr);
}

TEST_F(IoTest, DeleteAndRename) {
  Touch("old", "new contents");
  Touch("target", "old contents");
  // An existing target is replaced.
  EXPECT_EQ(IO_rename(gsv_, P("old").c_str(), P("target").c_str()), 0);
  std::ifstream in(P("target"));
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "new contents");
  EXPECT_EQ(IO_fileexists(gsv_, P("old").c_str()), 0);
  g_msgs.clear();
  EXPECT_EQ(IO_rename(gsv_, P("nothing").c_str(), P("target").c_str()), -2);
  EXPECT_TRUE(Has(MN_IO_RENAME));
  EXPECT_EQ(IO_fileexists(gsv_, P("target").c_str()), 1);  // target kept

  g_msgs.clear();
  // The last argument is the message to send on failure. With 0 a missing file counts as success
  // and nothing is reported; with a number the same case is an error.
  EXPECT_EQ(IO_delete(gsv_, P("nothing").c_str(), 0), 0);
  EXPECT_TRUE(g_msgs.empty());
  EXPECT_EQ(IO_delete(gsv_, P("nothing").c_str(), MN_IO_DELETE), -2);
  EXPECT_TRUE(Has(MN_IO_DELETE));
  EXPECT_EQ(IO_delete(gsv_, P("target").c_str(), MN_IO_DELETE), 0);
}

TEST_F(IoTest, RenameAcrossFileSystems) {
  // The process number keeps runs that happen at the same time from using the same file.
  std::string src = "/dev/shm/zel_io_rename_" + std::to_string(getpid());
  {
    std::ofstream f(src);
    if (!f) GTEST_SKIP() << "no /dev/shm";
    f << "moved across";
  }
  Touch("target", "old");
  struct stat a, b;
  ASSERT_EQ(stat(src.c_str(), &a), 0);
  ASSERT_EQ(stat(dir_.c_str(), &b), 0);
  // On a single file system an ordinary rename would do, and the path meant to be tested, which
  // has to move the contents, would not run. The source lies outside the scratch directory, so it
  // is removed by hand before skipping.
  if (a.st_dev == b.st_dev) {
    unlink(src.c_str());
    GTEST_SKIP() << "same file system";
  }
  EXPECT_EQ(IO_rename(gsv_, src.c_str(), P("target").c_str()), 0);
  std::ifstream in(P("target"));
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "moved across");
  EXPECT_NE(access(src.c_str(), F_OK), 0);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST_F(IoTest, TemporaryNames) {
  ASSERT_EQ(IO_set_tmpdir(gsv_, dir_.c_str()), 0);
  std::string a = IO_gentmp(gsv_);
  std::string b = IO_gentmp(gsv_);
  // The names start with "t" directly inside the directory; the 2 covers the slash and that
  // letter.
  EXPECT_EQ(a.compare(0, dir_.size() + 2, dir_ + "/t"), 0);
  EXPECT_NE(a, b);
  // A database made under a temporary name keeps "<name>.<table>" beside
  // it: no name has an extension, so no two share a base.
  std::set<std::string> bases;
  for (int i = 0; i < 1000; ++i) {
    std::string n = IO_gentmp(gsv_);
    std::string f = n.substr(n.rfind('/') + 1);
    EXPECT_EQ(f.find('.'), std::string::npos) << f;
    EXPECT_TRUE(bases.insert(f.substr(0, f.find('.'))).second) << f;
  }
  // Two kernel records never get the same name.
  _GsvRec* g2 = NewGsv();
  ASSERT_EQ(IO_set_tmpdir(g2, dir_.c_str()), 0);
  std::set<std::string> seen;
  // The calls alternate between the records, so a counter kept separately in each would give the
  // same name twice at once.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(seen.insert(IO_gentmp(gsv_)).second);
    EXPECT_TRUE(seen.insert(IO_gentmp(g2)).second);
  }
  UTL_destroy(g2, 1);
  // The directory sub does not exist: this call only makes up a name and touches no file.
  std::string n = IO_gentmp_nextto(gsv_, P("sub/file.x").c_str());
  EXPECT_EQ(n.compare(0, dir_.size() + 6, dir_ + "/sub/t"), 0);
  // Created files: new, empty, and never handed out twice.
  const char* made = nullptr;
  uint32_t h = IO_gentmp_create(gsv_, P("f.x").c_str(), &made);
  ASSERT_NE(h, 0u);
  ASSERT_NE(made, nullptr);
  // Copied as text because the next call sets made again.
  std::string first = made;
  EXPECT_EQ(first.compare(0, dir_.size() + 2, dir_ + "/t"), 0);
  EXPECT_EQ(IO_filelength(gsv_, h), 0);
  IO_close(gsv_, h);
  h = IO_gentmp_create(gsv_, P("f.x").c_str(), &made);
  ASSERT_NE(h, 0u);
  EXPECT_NE(std::string(made), first);
  IO_close(gsv_, h);
  g_msgs.clear();
  // The directory is missing, so creation fails: the handle is 0, the name is null and no message
  // is sent. Reporting is left to the caller.
  EXPECT_EQ(IO_gentmp_create(gsv_, P("nodir/f.x").c_str(), &made), 0u);
  EXPECT_EQ(made, nullptr);
  EXPECT_TRUE(g_msgs.empty());

  char t[4];
  // A trailer is a number written as three letters in base 26, so the range is 0 to 26 x 26 x 26 -
  // 1 = 17575, that is "aaa" to "zzz".
  EXPECT_EQ(IO_trailer(gsv_, 0, t), 0);
  EXPECT_STREQ(t, "aaa");
  EXPECT_EQ(IO_trailer(gsv_, 17575, t), 0);
  EXPECT_STREQ(t, "zzz");
  EXPECT_EQ(IO_trailer(gsv_, 17576, t), -2);
  // A leading dot and letters of either case are accepted; a digit is not, and gives -1.
  EXPECT_EQ(IO_untrailer(gsv_, ".ZzZ"), 17575);
  EXPECT_EQ(IO_untrailer(gsv_, "a1c"), -1);
  EXPECT_EQ(IO_trailercmp(5, 5), 0);
  // The numbers run in a circle, with 0 following 17575, so the smaller number can be the later
  // one.
  EXPECT_EQ(IO_trailercmp(17575, 0), -1);  // 0 is the newer one
  EXPECT_EQ(IO_trailercmp(0, 17575), 1);
  EXPECT_EQ(IO_trailercmp(10, 20), -1);
  EXPECT_EQ(IO_trailercmp(20, 10), 1);
}

TEST_F(IoTest, LocksBetweenKernelRecordsOfOneProcess) {
  Touch("coll.lck");
  std::string lk = P("coll.lck");
  _GsvRec* other = NewGsv();
  // The test call returns 0 when the file is locked and -2 when it is not.
  EXPECT_EQ(IO_lock_test(gsv_, lk.c_str(), -1), -2);
  ASSERT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 0, 0), 0);
  EXPECT_EQ(IO_lock_test(other, lk.c_str(), -1), 0);
  // The same record asking again fails at once.
  g_msgs.clear();
  // With 100 retries of 250 ms this would take 25 seconds if it waited; a record that already
  // holds the lock can't gain by waiting for itself.
  EXPECT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 100, 0), -2);
  EXPECT_TRUE(Has(MN_IO_LOCK_SET));
  // Another record is excluded; it gives up after its retries (2 x 250 ms).
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IO_lock_set(other, lk.c_str(), -1, 2, 1), -2);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  // The budget is 500 ms; the bound is a little lower to allow for timer inaccuracy.
  EXPECT_GE(ms, 450);
  // Closing an unrelated descriptor of the file keeps the lock.
  EXPECT_EQ(IO_isfile(other, lk.c_str()), 1);
  // Classic POSIX record locks are lost when the process closes any descriptor of the file. The
  // lock must therefore belong to its own open file, or this pair of calls would release it.
  int fd = open(lk.c_str(), O_RDONLY);
  close(fd);
  EXPECT_EQ(IO_lock_set(other, lk.c_str(), -1, 0, 1), -2);
  // Released: the other record gets it.
  EXPECT_EQ(IO_lock_reset(gsv_, lk.c_str(), -1, 0, 0), 0);
  EXPECT_EQ(IO_lock_set(other, lk.c_str(), -1, 0, 0), 0);
  g_msgs.clear();
  // The record no longer holds the lock, so a second release is an error even though the file is
  // locked by the other record.
  EXPECT_EQ(IO_lock_reset(gsv_, lk.c_str(), -1, 0, 0), -2);
  EXPECT_TRUE(Has(MN_IO_LOCK_RESET));
  UTL_destroy(other, 1);  // releases its locks
  EXPECT_EQ(IO_lock_test(gsv_, lk.c_str(), -1), -2);
  // A lock on the first two bytes of a handle.
  uint32_t h = IO_open(gsv_, lk.c_str(), IO_MODE_RDWR);
  ASSERT_NE(h, 0u);
  // With a null name the file is given by its handle; with a name the handle argument is -1.
  EXPECT_EQ(IO_lock_set(gsv_, nullptr, long(h), 0, 0), 0);
  EXPECT_EQ(IO_lock_test(gsv_, lk.c_str(), -1), 0);
  EXPECT_EQ(IO_lock_reset(gsv_, nullptr, long(h), 0, 0), 0);
  IO_close(gsv_, h);
  // Closing a locked handle releases its lock; nothing remembers it.
  h = IO_open(gsv_, lk.c_str(), IO_MODE_RDWR);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(IO_lock_set(gsv_, nullptr, long(h), 0, 0), 0);
  IO_close(gsv_, h);
  EXPECT_EQ(IO_lock_test(gsv_, lk.c_str(), -1), -2);
  // Locking by name works again for the same record, so closing the handle also removed the
  // record's own note of the lock.
  EXPECT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 0, 0), 0);
  EXPECT_EQ(IO_lock_reset(gsv_, lk.c_str(), -1, 0, 0), 0);
  EXPECT_EQ(IO_lock_set(gsv_, P("missing.lck").c_str(), -1, 0, 1), -2);
}

// The waits between a refused lock's tries: 1 ms first, doubled up to
// 250 ms, the last cut so that the whole wait is the budget (a lock's
// retries x 250 ms, as when every wait was 250 ms).
TEST(IoBackoffTest, WaitsDoubleFromOneMillisecondWithinTheBudget) {
  // For 250000 the waits up to 64 ms add up to 127 ms, which leaves 123 for the last. For 750000
  // they reach 255 after 128, the next doubling is held at 250, and 245 remain.
  struct Case {
    long budget;
    std::vector<long> waits;  // microseconds
  } cases[] = {
      {0, {}},
      {1000, {1000}},
      {2500, {1000, 1500}},
      {250000, {1000, 2000, 4000, 8000, 16000, 32000, 64000, 123000}},
      {750000, {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 250000, 245000}},
  };
  for (const Case& c : cases) {
    IoBackoff b(c.budget);
    std::vector<long> got;
    // next() returns 0 once the budget is used up, which ends the loop; with a budget of 0 that is
    // the very first call.
    for (long w; (w = b.next()) > 0;) got.push_back(w);
    EXPECT_EQ(got, c.waits) << c.budget;
  }
}

// A lock held by another record is asked for again after each wait: one
// retry's 250 ms are 8 waits, so 9 tries where a fixed 250 ms step made 2.
std::vector<int> g_lock_tries;
int CountingLock(int fd, int cmd, struct flock* fl) {
  // Only attempts to take a write lock are counted; releases and queries pass through uncounted.
  if (cmd == F_OFD_SETLK && fl->l_type == F_WRLCK) g_lock_tries.push_back(fd);
  return IO_sys_posix()->lock(fd, cmd, fl);
}

TEST_F(IoTest, ARefusedLockIsTriedAgainSoonThenMoreSeldom) {
  Touch("coll.lck");
  std::string lk = P("coll.lck");
  _GsvRec* other = NewGsv();
  // Taken before the counting table is put in, so only the other record's tries are counted.
  ASSERT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 0, 0), 0);
  IoSysOps ops = *IO_sys_posix();
  ops.lock = CountingLock;
  g_lock_tries.clear();
  const IoSysOps* was = IO_sys_set(&ops);
  EXPECT_EQ(IO_lock_set(other, lk.c_str(), -1, 1, 1), -2);
  IO_sys_set(was);
  // The first try and one more after each of the 8 waits.
  EXPECT_EQ(g_lock_tries.size(), 9u);
  EXPECT_EQ(IO_lock_reset(gsv_, lk.c_str(), -1, 0, 0), 0);
  UTL_destroy(other, 1);
}

// Writes start their file's writeback every 4 MB written through its
// handle (a hint only: the data is whole either way), and a table without
// the hint writes the same.
std::vector<int> g_hints;
int CountingSyncRange(int fd, off_t off, off_t len, unsigned flags) {
  // Counts only calls that start writing for the whole file; a length of 0 means up to the end of
  // the file.
  if (flags == SYNC_FILE_RANGE_WRITE && off == 0 && len == 0) g_hints.push_back(fd);
  return IO_sys_posix()->sync_range(fd, off, len, flags);
}

TEST_F(IoTest, WritesStartTheirFilesWritebackEveryFourMegabytes) {
  const long kPiece = 1L << 20;
  std::string piece((size_t)kPiece, 'z');
  for (bool hints : {true, false}) {
    SCOPED_TRACE(hints ? "with the hint" : "a table without it");
    IoSysOps ops = *IO_sys_posix();
    // A null entry means that the system has no such call. Writing has to go on without it.
    ops.sync_range = hints ? CountingSyncRange : nullptr;
    g_hints.clear();
    const IoSysOps* was = IO_sys_set(&ops);
    std::string f = P(hints ? "big1" : "big2");
    uint32_t h = IO_open(gsv_, f.c_str(), IO_MODE_CREATE);
    ASSERT_NE(h, 0u);
    // Nine pieces of 1 MB pass the 4 MB mark twice, at 4 and at 8; the ninth leaves 1 MB that
    // starts nothing.
    for (int i = 0; i < 9; i++) ASSERT_EQ(IO_write(gsv_, h, piece.data(), kPiece), kPiece);
    EXPECT_EQ(g_hints.size(), hints ? 2u : 0u);
    EXPECT_EQ(IO_close(gsv_, h), 0);
    // Comes after the close, so the handle is used with the same table from its opening to its
    // end.
    IO_sys_set(was);
    EXPECT_EQ(std::filesystem::file_size(f), uintmax_t(9 * kPiece));
  }
}

TEST_F(IoTest, LocksAcrossProcesses) {
  Touch("coll.lck");
  std::string lk = P("coll.lck");
  // The child reports through ready that it has tried to lock, and waits on done until the parent
  // has finished its own attempts. The order of events thus doesn't depend on timing.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child makes its own record and leaves alone the copy of gsv_ that it inherited from the
    // parent.
    _GsvRec* g = NewGsv();
    int rc = g ? IO_lock_set(g, lk.c_str(), -1, 0, 1) : -2;
    // A failure is reported as 'n', so the parent stops at its assertion instead of waiting for a
    // byte that never comes.
    char c = rc == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // _exit skips the rest of the test, including TearDown, which would delete the directory the
    // parent still uses. The end of the process closes the child's files and with them its lock.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has written, so the checks below run while the lock is held.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(IO_lock_test(gsv_, lk.c_str(), -1), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 4, 1), -2);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  // Four retries give a budget of 1000 ms. The lower bound allows for timer inaccuracy, the upper
  // one for a busy machine.
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 5000);
  (void)!write(done[1], "x", 1);
  int st = 0;
  // The child must be gone before the next try, which has no retries and would fail while the lock
  // still exists.
  waitpid(pid, &st, 0);
  EXPECT_EQ(IO_lock_set(gsv_, lk.c_str(), -1, 0, 0), 0);
  EXPECT_EQ(IO_lock_reset(gsv_, lk.c_str(), -1, 0, 0), 0);
}

}  // namespace
