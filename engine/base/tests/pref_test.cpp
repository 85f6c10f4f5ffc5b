// Preferences end to end: reading the "defaults" file, getters and
// setters, writing changes back line by line, refusing to overwrite a file
// changed by someone else, the utility preferences and the WRAP helpers.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/config/cdb.h"
#include "engine/base/config/pref.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/tests/kernel_fixture.h"
#include "tests/support/steps.h"

namespace {

// Takes a preferences file through its whole life: read it, apply a schema, change values, write
// it back. Each test works on its own copy of the fixture file in a scratch folder, so a dump can
// replace it freely. Message numbers from every kernel in these tests collect in g_msgs, which is
// cleared just before a step whose message matters. The usual order is PREF_read, then
// UTL_PREF_refresh or PREF_parse to give the entries a schema, then setters, then PREF_dump. A
// second kernel from New shows what a fresh reader would find on disk.
std::vector<int> g_msgs;

std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}, {CDBT_INT, 0, nullptr}};
// The numbers 31 and 32 are what the getters ending in "c" take in place of the name.
const CdbSchemaKeyword kColour = {"colour", 31, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kSize = {"size", 32, 1, 2, kInt, nullptr, 0, -1};
// A null pointer ends the schema.
CdbSchema kAppSchema[] = {&kColour, &kSize, nullptr};

class PrefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_msgs.clear();
    dir_ = zeltest::MakeScratchDir("zel_pref_");
    ASSERT_FALSE(dir_.empty());
    // The fixture's data_path names data1 and data2, so both must exist for a refresh to succeed.
    mkdir((dir_ + "/data1").c_str(), 0777);
    mkdir((dir_ + "/data2").c_str(), 0777);
    file_ = dir_ + "/defaults";
    std::ofstream(file_) << Slurp(std::string(ZEL_TEST_FIXTURES) + "/config/defaults.prefs");
    gsv_ = New();
  }
  void TearDown() override {
    // The kernel goes first, so that nothing it still holds in the folder is in use when the
    // folder is removed.
    UTL_destroy(gsv_, 1);
    ASSERT_EQ(zeltest::RemoveScratchDir(dir_), 0);
  }
  _GsvRec* New() {
    _GsvRec* g = nullptr;
    // A positive result of start-up is a warning and is accepted; only negative values fail.
    EXPECT_GE(zeltest::StartKernel(&g, zeltest::CaptureNumbers, &g_msgs), 0);
    return g;
  }
  bool Has(int n) { return zeltest::Seen(g_msgs, n); }
  _GsvRec* gsv_ = nullptr;
  std::string dir_, file_;
};

TEST_F(PrefTest, ReadParseAndApplyUtilityPreferences) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  EXPECT_STREQ(PREF_fname(gsv_), file_.c_str());
  ASSERT_EQ(UTL_PREF_refresh(gsv_), 0);
  // data_path is taken relative to the preferences file.
  const PathList* d = IO_get_datapath(gsv_);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->dir), dir_ + "/data1/");
  ASSERT_NE(d->next, nullptr);
  EXPECT_EQ(std::string(d->next->dir), dir_ + "/data2/");
  EXPECT_EQ(PREF_get_value(gsv_, "nice"), 5);
  EXPECT_STREQ(PREF_get_value_string(gsv_, "datefmt"), "USA");
  // Changed marks: set by parsing, cleared by asking.
  EXPECT_EQ(PREF_get_changed(gsv_, "nice"), 0);  // refresh asked already
  EXPECT_EQ(PREF_set_string(gsv_, "tmp_dir", (dir_ + "/nowhere").c_str()), 0);
  EXPECT_EQ(PREF_get_changed(gsv_, "tmp_dir"), 1);
  EXPECT_EQ(PREF_get_changed(gsv_, "tmp_dir"), 0);
  // The two queries above used up the changed mark. Setting the same value again raises it, so
  // that the refresh looks at tmp_dir.
  PREF_set_string(gsv_, "tmp_dir", (dir_ + "/nowhere").c_str());
  g_msgs.clear();
  EXPECT_EQ(UTL_PREF_refresh(gsv_), 1);  // not a directory
  EXPECT_TRUE(Has(MN_IO_TMPDIR));
  PREF_set_string(gsv_, "tmp_dir", (dir_ + "/data1").c_str());
  EXPECT_EQ(UTL_PREF_refresh(gsv_), 0);
  EXPECT_EQ(std::string(IO_get_tmpdir(gsv_)), dir_ + "/data1/");
  // A file that is not there is no error.
  EXPECT_EQ(PREF_read(gsv_, (dir_ + "/none").c_str(), nullptr), 1);
}

TEST_F(PrefTest, SettersGettersAndSchemas) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(PREF_parse(gsv_, kAppSchema), 0);
  EXPECT_EQ(PREF_get_kw(gsv_, "colour"), nullptr);
  EXPECT_EQ(PREF_set_string(gsv_, "colour", "red"), 0);
  // A string value is held as a pointer inside the numeric value type, hence the cast.
  EXPECT_STREQ(reinterpret_cast<const char*>(PREF_get_value(gsv_, "colour")), "red");
  EXPECT_EQ(PREF_get_kwc(gsv_, 31), PREF_get_kw(gsv_, "colour"));
  EXPECT_STREQ(PREF_get_value_stringc(gsv_, 31), "red");
  // The arguments after the name are the index, counted from 1, the number of values, and the
  // value. The second one is set first, to show that the order is free.
  EXPECT_EQ(PREF_set_valuei(gsv_, "size", 2, 2, 640), 0);
  EXPECT_EQ(PREF_set_valuei(gsv_, "size", 1, 2, 480), 0);
  EXPECT_EQ(PREF_get_valuei(gsv_, "size", 1), 480);
  EXPECT_EQ(PREF_get_valueic(gsv_, 32, 2), 640);
  EXPECT_EQ(PREF_set_string(gsv_, "size", "big"), -2);
  EXPECT_TRUE(Has(MN_CDB_BAD_INT));
  // The refused "big" leaves the keyword in place with a value that was set, not a default.
  EXPECT_EQ(PREF_get_kw_not_defval(gsv_, "size"), PREF_get_kw(gsv_, "size"));
  EXPECT_TRUE(PREF_modified_test(gsv_));
  PrefKwLink* l = PREF_collect_kwlinks(gsv_, "size", 64, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->kw, PREF_get_kw(gsv_, "size"));
  EXPECT_EQ(l->next, nullptr);
  // The collected list belongs to the caller; the keywords it points to stay with the kernel.
  PREF_free_kwlinks(gsv_, l);
  PREF_modified_clear(gsv_);
  EXPECT_FALSE(PREF_modified_test(gsv_));
  g_msgs.clear();
  // With the modified marks cleared there is nothing to write, which a dump reports as an error.
  EXPECT_EQ(PREF_dump(gsv_, 0), -2);
  EXPECT_TRUE(Has(MN_PREF_NOTHING));

  // At most eight schemas.
  static CdbSchemaKeyword rows[8];
  static const CdbSchemaKeyword* schemas[8][2];
  for (int i = 0; i < 8; ++i) {
    rows[i] = {"x", 100 + i, 0, 1, nullptr, nullptr, 0, -1};
    schemas[i][0] = &rows[i];
    schemas[i][1] = nullptr;
  }
  int ok = 0;
  for (int i = 0; i < 8; ++i) ok += PREF_parse(gsv_, schemas[i]) == 0;
  EXPECT_EQ(ok, 7);  // kAppSchema is the first of the eight
  g_msgs.clear();
  // This schema was already refused in the loop; it is offered again so that its message can be
  // seen alone.
  EXPECT_EQ(PREF_parse(gsv_, schemas[7]), -2);
  EXPECT_TRUE(Has(MN_PREF_SCHEMAS));
}

TEST_F(PrefTest, DumpRewritesOnlyChangedLines) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(UTL_PREF_refresh(gsv_), 0);
  ASSERT_EQ(PREF_parse(gsv_, kAppSchema), 0);
  ASSERT_EQ(PREF_set_value(gsv_, "nice", 10), 0);
  ASSERT_EQ(PREF_set_string(gsv_, "colour", "dark blue"), 0);
  struct stat before;
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  ASSERT_EQ(PREF_dump(gsv_, 0), 0);
  // The changed "nice" keeps its place, while "colour", which the file did not have, goes in just
  // before the closing "$$". Comments, blank lines and the trailing remark stay as they were.
  EXPECT_EQ(Slurp(file_),
            "# User preferences, edited by hand.\n"
            "$control: 1\n"
            "data_path: \"data1 data2\"   # where collections live\n"
            "nice: 10\n"
            "\n"
            "# keep this comment\n"
            "datefmt: \"USA\"\n"
            "colour: \"dark blue\"\n"
            "$$\n");
  struct stat after;
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two have different inode
  // numbers.
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced, not rewritten in place
  // The file reads back with the new values.
  _GsvRec* g = New();
  ASSERT_EQ(PREF_read(g, file_.c_str(), nullptr), 0);
  ASSERT_EQ(UTL_PREF_refresh(g), 0);
  ASSERT_EQ(PREF_parse(g, kAppSchema), 0);
  EXPECT_EQ(PREF_get_value(g, "nice"), 10);
  EXPECT_STREQ(PREF_get_value_string(g, "colour"), "dark blue");
  UTL_destroy(g, 1);
  // A second dump of the same record still matches its own write.
  ASSERT_EQ(PREF_set_value(gsv_, "nice", 11), 0);
  EXPECT_EQ(PREF_dump(gsv_, 0), 0);
}

TEST_F(PrefTest, DumpReplacesAValueContinuedOverLines) {
  std::ofstream(file_, std::ios::trunc)
      << "$control: 1\ncolour: \"first part \\\n second part\"\nsize: 1\n";
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(PREF_parse(gsv_, kAppSchema), 0);
  // Backslash and line end vanish and the parts are joined as they are: the blank before the
  // backslash and the one that starts the next line make two.
  EXPECT_STREQ(PREF_get_value_string(gsv_, "colour"), "first part  second part");
  ASSERT_EQ(PREF_set_string(gsv_, "colour", "green"), 0);
  ASSERT_EQ(PREF_dump(gsv_, 0), 0);
  // Both lines of the old value give way to one. If only the first were replaced, the rest of the
  // value would stay behind as a stray line.
  EXPECT_EQ(Slurp(file_), "$control: 1\ncolour: \"green\"\nsize: 1\n");

  // Only a quoted value continues: a plain value ending in a backslash, or
  // an escaped backslash before the line end, does not take the next line
  // with it; line ends of either kind; quotes count only where a value
  // begins, as the reader takes them.
  struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"$control: 1\ncolour: c:\\dir\\\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
      {"$control: 1\ncolour: \"a\\\\\"\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
      {"$control: 1\r\ncolour: \"a \\\r\n b\\\r\n c\" # x\r\nsize: 1\r\n",
       "$control: 1\r\ncolour: \"red\"\nsize: 1\r\n"},
      // A quote inside a plain value or a comment opens nothing.
      {"$control: 1\ncolour: it's\\\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
      {"$control: 1\ncolour: x # it's \\\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
      {"$control: 1\ncolour: a\"b\\\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
      {"$control: 1\ncolour:'a\\\n b'\nsize: 1\n", "$control: 1\ncolour: \"red\"\nsize: 1\n"},
  };
  for (auto& c : cases) {
    // Binary mode keeps the "\r\n" line ends of the third case as written. There the untouched
    // lines keep their ends, while the rewritten line ends in a plain "\n".
    std::ofstream(file_, std::ios::trunc | std::ios::binary) << c.before;
    // A new kernel for each case, since gsv_ already holds the values of the file read above.
    _GsvRec* g = New();
    ASSERT_EQ(PREF_read(g, file_.c_str(), nullptr), 0) << c.before;
    ASSERT_EQ(PREF_parse(g, kAppSchema), 0) << c.before;
    ASSERT_EQ(PREF_set_string(g, "colour", "red"), 0);
    ASSERT_EQ(PREF_dump(g, 0), 0);
    EXPECT_EQ(Slurp(file_), c.after) << c.before;
    UTL_destroy(g, 1);
  }
}

TEST_F(PrefTest, DumpRefusesAFileChangedSinceItWasRead) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(UTL_PREF_refresh(gsv_), 0);
  ASSERT_EQ(PREF_set_value(gsv_, "nice", 3), 0);
  // Someone else writes the file (same second, same size).
  std::string text = Slurp(file_);
  // Changing one letter keeps the size, so neither the size nor a time in whole seconds is enough
  // to notice the change.
  text[text.find("nice: 5")] = 'N';
  std::ofstream(file_, std::ios::trunc) << text;
  g_msgs.clear();
  // The result 1 tells a refusal from a failure. With 1 as its last argument, as below, the dump
  // goes ahead anyway.
  EXPECT_EQ(PREF_dump(gsv_, 0), 1);
  EXPECT_TRUE(Has(MN_PREF_CHANGED));
  EXPECT_EQ(Slurp(file_), text);  // nothing written
  EXPECT_EQ(PREF_dump(gsv_, 1), 0);  // forced
  EXPECT_NE(Slurp(file_).find("nice: 3\n"), std::string::npos);
}

// A preferences file named through symbolic links is rewritten where the
// links lead: the links stay links, and the file they name (its mode
// kept) holds the new values.
TEST_F(PrefTest, DumpThroughASymbolicLinkRewritesTheFileItNames) {
  mkdir((dir_ + "/real").c_str(), 0777);
  const std::string real = dir_ + "/real/prefs";
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // (link, target)
  } cases[] = {
      {"relative", {{file_, "real/prefs"}}},
      {"absolute", {{file_, real}}},
      {"chain", {{file_, "hop"}, {dir_ + "/hop", "real/prefs"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // symlink fails if the name exists, so the links of the round before, or at first the plain
    // file from SetUp, are removed.
    unlink(file_.c_str());
    unlink((dir_ + "/hop").c_str());
    std::ofstream(real, std::ios::trunc) << "$control: 1\nnice: 5\n";
    // The mode is set explicitly because the one given at creation depends on the umask.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // A relative target is resolved from the folder of the link, not from the working directory.
    for (auto& l : c.links) ASSERT_EQ(symlink(l.second.c_str(), l.first.c_str()), 0);
    _GsvRec* g = New();
    ASSERT_EQ(PREF_read(g, file_.c_str(), nullptr), 0);
    ASSERT_EQ(UTL_PREF_refresh(g), 0);
    ASSERT_EQ(PREF_set_value(g, "nice", 9), 0);
    ASSERT_EQ(PREF_dump(g, 0), 0);
    EXPECT_EQ(PREF_set_value(g, "nice", 10), 0);
    EXPECT_EQ(PREF_dump(g, 0), 0);  // its own write is no change by others
    UTL_destroy(g, 1);
    for (auto& l : c.links) {
      struct stat st;
      // lstat looks at the link itself; stat would follow it and could not show that the link is
      // still there.
      ASSERT_EQ(lstat(l.first.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.first;
    }
    EXPECT_EQ(Slurp(real), "$control: 1\nnice: 10\n");
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

// A process killed at each step of a dump leaves the old file or the new
// one, whole (the last step: the new one).
TEST_F(PrefTest, CrashDuringDumpLeavesOldOrNewFile) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(UTL_PREF_refresh(gsv_), 0);
  // One copy serves all rounds: the file on disk stays the old one until the step after the
  // rename, which comes last.
  const std::string old_text = Slurp(file_);
  std::set<StepSite> walked;
  for (StepSite step : STEP_sites("pref.dump")) {
    SCOPED_TRACE(STEP_name(step));
    walked.insert(step);
    // Output still buffered would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      zeltest::DieAtStep(step);
      // The child changes its own copy of the memory, so the parent's record stays as read and
      // each round starts alike.
      PREF_set_value(gsv_, "nice", CdbVal(1000017));
      PREF_dump(gsv_, 1);
      // Status 3 is no SIGKILL, so the parent's check fails if the step was never reached. _exit
      // also keeps the child from running the parent's exit handlers.
      _exit(3);  // the hook did not fire
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    std::string now = Slurp(file_);
    size_t at = now.find("nice: ");
    ASSERT_NE(at, std::string::npos) << now;
    std::string line = now.substr(at, now.find('\n', at) - at);
    // Once the rename is done the new value must be there; at every earlier step the file must
    // equal the old text byte for byte.
    if (step == StepSite::PREF_DUMP_RENAMED) {
      EXPECT_EQ(line, "nice: 1000017");
    } else {
      EXPECT_EQ(now, old_text);
    }
    EXPECT_EQ(now.substr(now.size() - 3), "$$\n");
  }
  // Fails the test if a step of the dump was left out of the walk.
  zeltest::ExpectWalksAll("pref.dump", walked);
}

TEST_F(PrefTest, CommandLineAndEnvironmentBeatTheFile) {
  // The variable's name is the prefix ZEL10 followed by the preference's name in capitals.
  setenv("ZEL10DATEFMT", "EUR", 1);
  std::vector<std::string> words = {"prog", "-nice", "7", "-data_path", "data2", "rest"};
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not change while argv is in use.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = int(words.size());
  ASSERT_EQ(UTL_PREF_init(gsv_, &argc, argv.data()), 1);  // data2 not found yet
  // Options and their values are taken out of the argument list, which leaves "prog" and "rest".
  EXPECT_EQ(argc, 2);
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  // Now that the file has been read, data2 is looked for beside it and is found. The file says 5
  // and USA, but though it was read later, it does not replace the values from the command line
  // and the environment.
  EXPECT_EQ(UTL_PREF_refresh(gsv_), 0);
  EXPECT_EQ(PREF_get_value(gsv_, "nice"), 7);
  EXPECT_STREQ(PREF_get_value_string(gsv_, "datefmt"), "EUR");
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("ZEL10DATEFMT");
}

TEST_F(PrefTest, StartUpTakesUtilityPreferencesFromTheCommandLine) {
  std::vector<std::string> words = {"prog", "-_free_files", "4", "-tmp_dir", dir_, "file"};
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  int argc = int(words.size());
  char** argv = args.data();
  UtlInitOptions o = zeltest::KernelOptions(zeltest::CaptureNumbers, &g_msgs);
  o.skip_prefs = 0;  // the preferences are what this start-up is about
  _GsvRec* g = nullptr;
  ASSERT_EQ(UTL_init(&g, &argc, &argv, nullptr, &o), 0);
  ASSERT_NE(g, nullptr);
  // Of the six words the two options and their values are gone; the program name and "file"
  // remain.
  EXPECT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "file");
  EXPECT_EQ(g->free_files, 4);
  // The folder was given without a closing slash; it is stored with one.
  EXPECT_EQ(std::string(IO_get_tmpdir(g)), dir_ + "/");
  CdbKw* k = PREF_get_kw(g, "tmp_dir");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->source, CDB_SRC_CMDLINE);
  UTL_destroy(g, 1);
}

TEST_F(PrefTest, WrapFindfile) {
  ASSERT_EQ(PREF_read(gsv_, file_.c_str(), nullptr), 0);
  ASSERT_EQ(UTL_PREF_refresh(gsv_), 0);
  // The file lies in the second folder of data_path, so the search has to go past data1 to find
  // it.
  std::ofstream(dir_ + "/data2/style.lex") << "x";
  char out[IO_PATH_SIZE];
  EXPECT_EQ(WRAP_findfile(gsv_, "style", "lex", out), 0);
  EXPECT_EQ(std::string(out), dir_ + "/data2/style.lex");
  EXPECT_EQ(WRAP_fixup_findfile(gsv_, ".\\style.lex", "lex", out), 0);
  g_msgs.clear();
  // A name that already has an extension must have the one asked for; "style.zon" is refused for
  // that, not because it is missing.
  EXPECT_EQ(WRAP_findfile(gsv_, "style.zon", "lex", out), -2);
  EXPECT_TRUE(Has(MN_WRAP_EXT));
  g_msgs.clear();
  EXPECT_EQ(WRAP_findfile(gsv_, "other", "lex", out), -2);
  EXPECT_TRUE(Has(MN_WRAP_NOTFOUND));
  char* a = WRAP_filearg(gsv_, "a//b/../c");
  ASSERT_NE(a, nullptr);
  // The doubled slash is reduced to one and "b/.." cancels out. The result is a heap string that
  // the caller frees.
  EXPECT_STREQ(a, "a/c");
  HEAP0_free(gsv_, a);
}

}  // namespace
