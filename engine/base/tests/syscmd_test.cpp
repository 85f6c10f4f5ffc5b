// Command templates: variables, alternatives, arithmetic, formats, shell
// quoting and the reverse escaping.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/kernel/msg.h"
#include "engine/base/config/syscmd.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Filled by the CaptureNumbers handler with the number of each message, and emptied for every test
// by SetUp.
std::vector<int> g_msgs;

int g_getter_calls = 0;
// Returns a new heap copy on each call, and the counter shows whether the expansion keeps the
// first one.
char* Getter(_GsvRec*, void* arg) {
  ++g_getter_calls;
  return strdup(static_cast<const char*>(arg));
}

// A negative result means the name is unknown here, which lets the environment variable in the
// Expansion test still be found. On success the result is the length written.
int Callback(_GsvRec*, void*, const char* name, char* out, int room) {
  if (std::strcmp(name, "cbvar") != 0) return -1;
  std::snprintf(out, size_t(room), "from-callback");
  // Measured from the buffer, so a cut-off text would report what fits and not the full length.
  return int(std::strlen(out));
}

class SyscmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_msgs.clear();
    ASSERT_GE(zeltest::StartKernel(&gsv_, zeltest::CaptureNumbers, &g_msgs), 0);
  }
  void TearDown() override { UTL_destroy(gsv_, 1); }
  // Returns the construct result: 0 when everything was expanded, 1 when something was left as
  // written, -2 when the buffer was too small.
  int Run(const char* tmpl, std::string* out, const char* dollar = nullptr,
          bool shell = false) {
    char buf[512];
    int r = shell ? UTL_SYSCALL_construct_shell(gsv_, tmpl, buf, sizeof buf, dollar,
                                                table_, Callback, nullptr)
                  : UTL_SYSCALL_construct(gsv_, tmpl, buf, sizeof buf, dollar,
                                          table_, Callback, nullptr);
    *out = buf;
    return r;
  }
  _GsvRec* gsv_ = nullptr;
  char src_[16] = "input.txt";
  char n_[8] = "41";
  // Holds a command separator, blanks and single quotes, so it reaches the shell as one word only
  // if quoting works.
  char evil_[32] = "x; rm -rf /tmp/y 'q'";
  // The row with a null name ends the table. The lazy row starts without a value and names a
  // getter with its argument; tests refer to it as index 3.
  SyscallVar table_[6] = {{"src", src_, nullptr, nullptr, nullptr},
                          {"n", n_, nullptr, nullptr, nullptr},
                          {"evil", evil_, nullptr, nullptr, nullptr},
                          {"lazy", nullptr, Getter, nullptr, (void*)"made"},
                          {"str", (char*)"abc", nullptr, nullptr, nullptr},
                          {nullptr, nullptr, nullptr, nullptr, nullptr}};
};

TEST_F(SyscmdTest, Expansion) {
  setenv("ZEL_SYSCMD_ENV", "from-env", 1);
  // ":" gives a default for an unknown name, "?" a word used only if the name is known, and "+"
  // adds a number: n is 41, so "+1" gives 42 and "+-50" gives -9. Names ignore case. Formats apply
  // to the value, so 41 becomes 00041 with %05d and 29 with %x.
  struct {
    const char* tmpl;
    const char* out;
    int result;
  } cases[] = {
      {"cp $src ${dst:default.out}", "cp input.txt default.out", 0},
      {"${n+1}", "42", 0},
      {"${n+-50}", "-9", 0},
      {"${src?set} ${dst?set}", "set ${dst?set}", 1},
      {"$unknown stays", "$unknown stays", 1},
      {"${SRC}", "input.txt", 0},
      {"$cbvar $ZEL_SYSCMD_ENV", "from-callback from-env", 0},
      {"$(%05d)n|${(%-4s)str}|$(%x)n", "00041|abc |29", 0},
      {"100$$ and $ alone", "100$ and $ alone", 0},
      {"$lazy$lazy", "$lazy$lazy", 1},  // one name: "lazy$lazy"
      {"${lazy}/${lazy}", "made/made", 0},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(Run(c.tmpl, &out), c.result) << c.tmpl;
    EXPECT_EQ(out, c.out) << c.tmpl;
  }
  // Two uses of ${lazy} share one call, since the first result is kept in the table until
  // SYSCALL_cleanup resets it to null.
  EXPECT_EQ(g_getter_calls, 1);  // the getter ran once
  EXPECT_STREQ(SYSCALL_get_text(gsv_, table_, "LAZY"), "made");
  SYSCALL_cleanup(gsv_, table_);
  EXPECT_EQ(table_[3].value, nullptr);
}

TEST_F(SyscmdTest, HostileFormatsAreRefused) {
  // One value is passed, so a format must have exactly one plain conversion that suits it. These
  // write memory (%n), want more arguments (%s%s, *), pick another position (5$), ask for a huge
  // width, print a pointer, treat "abc" as a number, or convert nothing.
  const char* bad[] = {"$(%n)n", "$(%s%s)str", "$(%d)str", "$(%5$s)str",
                       "$(%*d)n", "$(%99999d)n", "$(%p)n", "$(plain)n"};
  for (const char* t : bad) {
    g_msgs.clear();
    std::string out;
    EXPECT_EQ(Run(t, &out), 1) << t;
    EXPECT_EQ(out, t);  // left as written
    EXPECT_EQ(g_msgs.size(), 1u) << t;
    EXPECT_EQ(g_msgs[0], MN_SYSCALL_FORMAT);
  }
  std::string out;
  // A doubled percent sign is literal text and does not count as a conversion.
  EXPECT_EQ(Run("$(%%d=%d%%)n", &out), 0);
  EXPECT_EQ(out, "%d=41%");
}

TEST_F(SyscmdTest, ShellQuotingAndDollarValue) {
  std::string out;
  // With a dollar value given, $$ yields that value instead of a single $, and it is quoted like a
  // variable.
  EXPECT_EQ(Run("cat $evil > $$", &out, "/tmp/t x", true), 0);
  // A quote inside the value closes the quoting, adds an escaped quote and opens it again.
  EXPECT_EQ(out, "cat 'x; rm -rf /tmp/y '\\''q'\\''' > '/tmp/t x'");
  // Alternatives are the template's own words: not quoted.
  EXPECT_EQ(Run("ls ${nothing:-l -a} ${src?-v} $src", &out, nullptr, true), 0);
  EXPECT_EQ(out, "ls -l -a -v 'input.txt'");
  // The quoted command really passes the value as one argument.
  std::string cmd;
  // The right side spells the same value by hand with the quote characters in double quotes, so
  // the shell's test succeeds only if both are one equal argument.
  EXPECT_EQ(Run("test $evil = 'x; rm -rf /tmp/y '\"'\"'q'\"'\"", &cmd, nullptr, true), 0);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(SyscmdTest, FullBufferAndUnconstruct) {
  char small[8];
  EXPECT_EQ(UTL_SYSCALL_construct(gsv_, "$src", small, sizeof small, nullptr,
                                  table_, nullptr, nullptr), -2);
  // "input.txt" has 9 characters; 7 and the terminator fit in 8 bytes, and the cut text is still
  // terminated.
  EXPECT_STREQ(small, "input.t");
  const char* text = "cost $5 and $$ and ${x}";
  char esc[64], back[64];
  EXPECT_EQ(UTL_SYSCALL_unconstruct(gsv_, text, esc, sizeof esc, 0), 0);
  EXPECT_STREQ(esc, "cost $$5 and $$$$ and $${x}");
  // Every $ was doubled, so no name is left to look up and the table, callback and dollar value
  // can be null.
  EXPECT_EQ(UTL_SYSCALL_construct(gsv_, esc, back, sizeof back, nullptr, nullptr,
                                  nullptr, nullptr), 0);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(UTL_SYSCALL_unconstruct(gsv_, text, esc, sizeof esc, 1), 0);
  EXPECT_STREQ(esc, "");
  // The escaped text needs 27 characters and a terminator, so 10 bytes are too few.
  EXPECT_EQ(UTL_SYSCALL_unconstruct(gsv_, text, esc, 10, 0), -2);
}

}  // namespace
