// Command-line switches: the forms, the parse rules, the environment
// fallback, the listing, and command-line preferences over a schema.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/config/cdb.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/config/sw.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// The row order is part of the tests: results come back by index, so res_[2] is _DEBUG and res_[4]
// is verbose. A letter of 0 means no short form, and a leading underscore hides a row from the
// plain forms.
const SwRow kRows[] = {
    {'l', "LANGUAGE", SW_TEXT},   {'c', "CHARMAP", SW_TEXT},
    {'d', "_DEBUG", SW_INT},      {0, "COMMON", SW_FNAME},
    {'v', "verbose", SW_FLAG},
};
// Must equal the number of rows in kRows, since it is both the row count given to the parser and
// the size of res_.
constexpr int kN = 5;

class SwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Positive results are start-up warnings and still leave a usable record, so only negative
    // ones stop the test.
    ASSERT_GE(zeltest::StartKernel(&gsv_), 0);
    // A switch missing from the command line falls back to ZEL10 plus its upper-case name, so
    // values inherited from the caller's shell would change the results.
    for (const SwRow& r : kRows) unsetenv(("ZEL10" + Upper(r.name)).c_str());
  }
  void TearDown() override { UTL_destroy(gsv_, 1); }
  static std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Parses the blank-separated words; the remaining argv goes to *rest.
  int Parse(const std::string& words, std::string* rest) {
    // The words live in a member, not a local, so the argv text is still there when a test reads
    // res_ after this returns. The next call drops it.
    store_.clear();
    std::istringstream in(words);
    std::string w;
    while (in >> w) store_.push_back(w);
    std::vector<char*> argv;
    // Pointers are taken only once store_ is complete, because a growing vector moves its strings.
    for (std::string& s : store_) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = int(store_.size());
    // The parser removes the words it consumed and lowers argc, so the loop below sees just what
    // was left over.
    int r = UTL_argparse(gsv_, &argc, argv.data(), kN, kRows, res_);
    rest->clear();
    for (int i = 0; i < argc; ++i) *rest += (i ? " " : "") + std::string(argv[size_t(i)]);
    return r;
  }
  // Valid for text and file-name rows, whose value holds a pointer. Integer rows are read from
  // value directly.
  const char* Text(int row) { return reinterpret_cast<const char*>(res_[row].value); }
  _GsvRec* gsv_ = nullptr;
  std::vector<std::string> store_;
  SwResult res_[kN];
};

TEST_F(SwTest, ParseRules) {
  // Parsing ends at the first plain word, so "file -l german" stays whole, while a lone "-" or an
  // unknown switch is kept and passed over. A value may not look like a switch ("-l -c" fails), a
  // switch may not repeat, and a flag takes no "=value". Hidden rows need the underscore: "-_d 7"
  // is consumed, "-d 7" is left.
  struct Case {
    const char* argv;
    int result;
    const char* rest;
  } cases[] = {
      {"prog -l german file", 0, "prog file"},
      {"prog file -l german", 0, "prog file -l german"},
      {"prog -l", -2, ""},
      {"prog -l a -l b", -2, ""},
      {"prog -l -c", -2, ""},
      {"prog - -LANGUAGE x -zz val file -c m", 0, "prog - -zz val file -c m"},
      {"prog /language=fr /Verbose file", 0, "prog file"},
      {"prog /verbose=1", -2, ""},
      {"prog /language", -2, ""},
      {"prog /language=", -2, ""},
      {"prog /nothing=1 x", 0, "prog /nothing=1 x"},
      {"prog -_d 7 -v", 0, "prog"},
      {"prog -d 7", 0, "prog -d 7"},  // plain letter form skips hidden rows
      {"prog -_debug 0x10", 0, "prog"},
      {"prog -_debug seven", -2, ""},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(Parse(c.argv, &rest), c.result) << c.argv;
    // After a failure the remaining words are not compared.
    if (c.result == 0) {
      EXPECT_EQ(rest, c.rest) << c.argv;
    }
  }
  std::string rest;
  // After C++ escaping the value is a\\b/./c with two backslashes; importing turns them into one
  // slash and drops the "." step.
  ASSERT_EQ(Parse("prog -_d 7 /language=fr -v -COMMON a\\\\b/./c", &rest), 0);
  EXPECT_EQ(res_[2].present, 1);
  EXPECT_EQ(res_[2].value, 7);
  EXPECT_STREQ(Text(0), "fr");
  EXPECT_EQ(res_[4].present, 1);
  EXPECT_STREQ(Text(3), "a/b/c");  // file names are imported
  EXPECT_EQ(res_[1].present, 0);
  // No table is passed, so a slash word cannot be matched to a known name: "/x" counts as plain,
  // "/?" as a switch.
  EXPECT_TRUE(UTL_isswitch(gsv_, "-x"));
  EXPECT_TRUE(UTL_isswitch(gsv_, "/?"));
  EXPECT_FALSE(UTL_isswitch(gsv_, "/x"));
  EXPECT_FALSE(UTL_isswitch(gsv_, "file"));
}

// Integer switches read numbers as configuration files do: decimal (a
// leading zero is no octal prefix) or "0x" hexadecimal, and only what 32
// bits hold; a number out of that range is a malformed command line, not
// a value wrapped into a different one.
TEST_F(SwTest, IntegerValues) {
  // Hexadecimal may fill all 32 bits, so 0xFFFFFFFF is stored as -1, while decimal stops at
  // 2147483647. Wrapping would have turned 4294967297 into 1. Negative numbers use the slash form,
  // because after a blank they would look like switches.
  struct Case {
    const char* argv;
    int result;
    long value;
  } cases[] = {
      {"prog -_debug 010", 0, 10},
      {"prog -_debug 09", 0, 9},
      {"prog -_debug 0x10", 0, 16},
      {"prog -_debug 0XfF", 0, 255},
      {"prog -_debug 0xFFFFFFFF", 0, -1},
      {"prog -_debug 2147483647", 0, 2147483647L},
      {"prog /_debug=-2147483648", 0, -2147483647L - 1},
      {"prog -_debug 2147483648", -2, 0},
      {"prog -_debug 4294967297", -2, 0},
      {"prog -_debug 99999999999999999999", -2, 0},
      {"prog -_debug 0x100000000", -2, 0},
      {"prog /_debug=-2147483649", -2, 0},
      {"prog -_debug 0x", -2, 0},
      {"prog -_debug 12abc", -2, 0},
      {"prog -_debug +5", -2, 0},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(Parse(c.argv, &rest), c.result) << c.argv;
    if (c.result == 0) {
      EXPECT_EQ(res_[2].present, 1) << c.argv;
      EXPECT_EQ(long(res_[2].value), c.value) << c.argv;
    }
  }
}

TEST_F(SwTest, EnvironmentFallback) {
  setenv("ZEL10CHARMAP", "latin1", 1);
  setenv("ZEL10LANGUAGE", "deutsch", 1);
  // This bad number does no harm while -_d is given, as the environment is consulted only for
  // absent switches.
  setenv("ZEL10_DEBUG", "notanumber", 1);
  std::string rest;
  EXPECT_EQ(Parse("prog -_d 3 -l english", &rest), 0);
  // present tells the source: 1 for the command line, 2 for the environment, 0 for neither.
  EXPECT_EQ(res_[1].present, 2);
  EXPECT_STREQ(Text(1), "latin1");
  EXPECT_EQ(res_[0].present, 1);  // the command line wins
  EXPECT_STREQ(Text(0), "english");
  EXPECT_EQ(Parse("prog", &rest), -2);  // a bad value from the environment
  unsetenv("ZEL10CHARMAP");
  unsetenv("ZEL10LANGUAGE");
  unsetenv("ZEL10_DEBUG");
}

// "-?" lists the dash forms without hidden rows, and "/_?" lists the slash forms with them, so
// _DEBUG appears only in the second block.
TEST_F(SwTest, Listing) {
  char path[] = "/tmp/zel_sw_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  OSTR* s = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv_, &s, path, 0), 0);
  IO_stdio_redirect(gsv_, 1, s);
  std::string rest;
  EXPECT_EQ(Parse("prog -? /_?", &rest), 0);
  // The redirection is undone before the stream is destroyed, so output 1 never refers to a dead
  // stream, and the file is read after its writer is gone.
  IO_stdio_redirect(gsv_, 1, nullptr);
  OSTR_destroy(gsv_, s);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  EXPECT_EQ(ss.str(),
            "Args:\n"
            "  -LANGUAGE <str>         (-l)\n"
            "  -CHARMAP <str>          (-c)\n"
            "  -COMMON <fname>\n"
            "  -VERBOSE                (-v)\n"
            "Args:\n"
            "  /LANGUAGE=<str>\n"
            "  /CHARMAP=<str>\n"
            "  /_DEBUG=<long>\n"
            "  /COMMON=<fname>\n"
            "  /VERBOSE\n");
}

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
const CdbSchemaKeyword kLang = {"language", 1, 1, 1, kStr, nullptr, CDBF_KEEP, 'l'};
const CdbSchemaKeyword kLevel = {"level", 2, 1, 1, kInt, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kHidden = {"secret", 3, 1, 1, kStr, nullptr, CDBF_KEEP, -1};
// Null-terminated. The second field of each keyword, 1 to 3 here, is the number the lookups below
// use.
CdbSchema kSchema[] = {&kLang, &kLevel, &kHidden, nullptr};

TEST_F(SwTest, CommandLinePreferencesKeepPriority) {
  setenv("ZEL10LEVEL", "9", 1);
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, "cmdline"), 0);
  // "-_pref" takes a whole preference line as one word, so the blank inside "it s" survives.
  std::vector<std::string> words = {"prog", "-l", "fr", "-_pref", "secret: it s", "/_pref=extra:1", "file"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = int(words.size());
  ASSERT_EQ(CDB_cmdline(gsv_, cdb, kSchema, &argc, argv.data()), 0);
  EXPECT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "file");
  CdbKw* root = CDB_get_rootkw(gsv_, cdb);
  CdbKw* lang = CDB_get_childkw(gsv_, root, 1, 0);
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang->source, CDB_SRC_CMDLINE);
  CdbKw* level = CDB_get_childkw(gsv_, root, 2, 0);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->source, CDB_SRC_ENV);
  EXPECT_EQ(CDB_get_argval(gsv_, level, 1), 9);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, CDB_get_childkw(gsv_, root, 3, 0), 1), "it s");
  // This keyword is not in the schema and has no number, so it is looked up by name.
  EXPECT_NE(CDBN_get_childkw(gsv_, root, "extra", 0), nullptr);

  // A file read later does not override the command line.
  char path[] = "/tmp/zel_sw_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "$control: 1\nlanguage: de\nlevel: 3\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
  close(fd);
  ASSERT_EQ(CDB_read(gsv_, cdb, path, 0, nullptr, 0), 0);
  ASSERT_EQ(CDB_parse(gsv_, cdb, kSchema), 0);
  unlink(path);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, CDB_get_childkw(gsv_, root, 1, 0), 1), "fr");
  // The file's language line is not added as a second entry either.
  EXPECT_EQ(CDB_get_childct(gsv_, root, 1), 1);
  // The environment outranks the file too: 9 stays although the file says 3.
  EXPECT_EQ(CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 2, 0), 1), 9);
  CDB_destroy(gsv_, cdb);

  ASSERT_EQ(CDB_create(gsv_, &cdb, "string"), 0);
  // The string form has no program name in front and splits the words itself, honouring single
  // quotes.
  EXPECT_EQ(CDB_cmdline_string(gsv_, cdb, kSchema, "-language 'en gb'"), 0);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, CDB_get_childkw(gsv_, CDB_get_rootkw(gsv_, cdb), 1, 0), 1),
               "en gb");
  CDB_destroy(gsv_, cdb);
  unsetenv("ZEL10LEVEL");
}

}  // namespace
