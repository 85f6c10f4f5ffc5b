// Preferences the way a program meets them: a kernel record started with
// command-line switches and ZEL10* environment variables, then the
// "defaults" file read and applied (the command line and the environment
// keep priority; the file's data path finds a database by name), changes
// dumped back into the file, and a second start that reads them; a dump
// over a file another process rewrote is refused.
#include "tests/engine/engine_e2e.h"

#include <sstream>
#include <sys/stat.h>

#include "engine/base/config/pref.h"

namespace {

using namespace e2e;

std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Sets an environment variable for the life of the object.
struct Env {
  std::string name;
  Env(const char *n, const char *v) : name(n) { setenv(n, v, 1); }
  ~Env() { unsetenv(name.c_str()); }
};

const char *kDefaults =
    "# Site preferences, edited by hand.\n"
    "$control: 1\n"
    "data_path: \"data\"   # collections\n"
    "USER: \"fileuser\"\n"
    "\n"
    "_gmtoff: 60\n"
    "$$\n";

class EnginePrefs : public ::testing::Test {
 protected:
  Scratch s;
  std::string defaults;
  void SetUp() override {
    ASSERT_FALSE(s.dir.empty());
    std::filesystem::create_directory(s.P("data"));
    s.Write("defaults", kDefaults);
    defaults = s.P("defaults");
    // A database in the data directory, reached by name only.
    s.Write("data/zel10.e2e", kClassText);
    Kernel k;
    ASSERT_EQ(MakeDatabase(k.gsv, s.P("data/coll.ddd"), 20), "") << k.Text();
  }
  // A kernel record that reads its preferences: phase 2 of start-up runs.
  static std::function<void(UtlInitOptions &)> WithPrefs() {
    return [](UtlInitOptions &o) { o.skip_prefs = 0; };
  }
  // Reads the file and applies it, as a program does after start-up.
  void ReadDefaults(Kernel &k) {
    ASSERT_EQ(PREF_read(k.gsv, defaults.c_str(), nullptr), 0) << k.Text();
    ASSERT_EQ(UTL_PREF_refresh(k.gsv), 0) << k.Text();
  }
  // The database found along the data path holds its records.
  std::string FindByName(Kernel &k) {
    VDB *db = nullptr;
    if (VDB_open(k.gsv, &db, "coll.ddd", 3) != 0) return "not found along the data path\n" + k.Text();
    std::string err = VDBN_num_entries(k.gsv, db, "u1") == 20 ? CheckRecords(k.gsv, db, 0, 20) : "record count";
    VDB_destroy(k.gsv, db);
    return err;
  }
};

TEST_F(EnginePrefs, SwitchesEnvironmentAndFileThenDumpAndStartAgain) {
  {
    Env gmt("ZEL10_GMTOFF", "120");
    char a0[] = "prog", a1[] = "-USER", a2[] = "cmduser", a3[] = "query";
    char *args[] = {a0, a1, a2, a3, nullptr};
    int argc = 4;
    char **argv = args;
    Kernel k(WithPrefs(), &argc, &argv);
    ASSERT_EQ(k.rc, 0) << k.Text();
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "query");
    EXPECT_STREQ(PREF_get_value_string(k.gsv, "USER"), "cmduser");
    ReadDefaults(k);
    // The command line and the environment win over the file.
    EXPECT_STREQ(PREF_get_value_string(k.gsv, "USER"), "cmduser");
    EXPECT_EQ(PREF_get_value(k.gsv, "_gmtoff"), 120);
    EXPECT_STREQ(PREF_get_value_string(k.gsv, "data_path"), "data");
    EXPECT_EQ(FindByName(k), "");
    // The program changes two preferences and writes them back.
    ASSERT_EQ(PREF_set_string(k.gsv, "USER", "dumped"), 0);
    ASSERT_EQ(PREF_set_value(k.gsv, "_max_allocs", 100000), 0);
    ASSERT_EQ(PREF_dump(k.gsv, 0), 0) << k.Text();
  }
  const std::string text = Slurp(defaults);
  EXPECT_EQ(text,
            "# Site preferences, edited by hand.\n"
            "$control: 1\n"
            "data_path: \"data\"   # collections\n"
            "USER: \"dumped\"\n"
            "\n"
            "_gmtoff: 60\n"
            "_max_allocs: 100000\n"
            "$$\n");
  // A second start, without switches, reads what was dumped.
  Kernel k(WithPrefs());
  ASSERT_EQ(k.rc, 0) << k.Text();
  ReadDefaults(k);
  EXPECT_STREQ(PREF_get_value_string(k.gsv, "USER"), "dumped");
  EXPECT_EQ(PREF_get_value(k.gsv, "_gmtoff"), 60);
  EXPECT_EQ(PREF_get_value(k.gsv, "_max_allocs"), 100000);
  EXPECT_EQ(FindByName(k), "");
}

TEST_F(EnginePrefs, DumpOverAFileAnotherProcessRewroteIsRefused) {
  Kernel k(WithPrefs());
  ReadDefaults(k);
  ASSERT_EQ(PREF_set_string(k.gsv, "USER", "mine"), 0);
  // Another process reads, changes and dumps the same file first.
  ASSERT_EQ(RunChild([&] {
              Kernel c(WithPrefs());
              if (PREF_read(c.gsv, defaults.c_str(), nullptr) != 0 || UTL_PREF_refresh(c.gsv) != 0)
                return ChildResult("read\n" + c.Text());
              if (PREF_set_value(c.gsv, "_gmtoff", 90) != 0) return ChildResult("set");
              return ChildResult(PREF_dump(c.gsv, 0) == 0 ? "" : "dump\n" + c.Text());
            }),
            0);
  const std::string theirs = Slurp(defaults);
  EXPECT_NE(theirs.find("_gmtoff: 90"), std::string::npos) << theirs;
  k.msgs.clear();
  EXPECT_EQ(PREF_dump(k.gsv, 0), 1);
  EXPECT_TRUE(k.Saw(MN_PREF_CHANGED)) << k.Text();
  EXPECT_EQ(Slurp(defaults), theirs);
  // Forced, the dump replaces the line it owns and keeps the others.
  ASSERT_EQ(PREF_dump(k.gsv, 1), 0) << k.Text();
  const std::string now = Slurp(defaults);
  EXPECT_NE(now.find("USER: \"mine\""), std::string::npos) << now;
  EXPECT_NE(now.find("_gmtoff: 90"), std::string::npos) << now;
}

}  // namespace
