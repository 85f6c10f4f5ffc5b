// Kernel record: start-up phases and warnings, stop modes, banner and done
// lines, destroy callbacks, package registration, yield, assertions,
// internal errors, system commands and the callback table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

using zeltest::Capture;
using zeltest::Msg;
// The Capture handler appends here through msg_handler_arg. Tests that start several kernels clear
// it between them.
std::vector<Msg> g_msgs;

bool Has(int cls, int number) {
  for (const Msg& m : g_msgs)
    if (m.cls == cls && m.number == number) return true;
  return false;
}

// Zeroed options with messages captured. UTL_DEBUG_NOEXIT is the default because a stop or a
// negative internal error would otherwise end the test process.
UtlInitOptions Opts(uint32_t debug = UTL_DEBUG_NOEXIT) {
  UtlInitOptions o{};
  o.debug = debug;
  o.msg_handler = Capture;
  o.msg_handler_arg = &g_msgs;
  return o;
}

// A catalogue reader that cannot open anything, and one whose version is 0.
int NoOpen(_GsvRec*, const char*, void**) { return MSG_FAIL; }
void NoClose(_GsvRec*, void*) {}
int NoRead(_GsvRec*, void*, const char*, long, char*, int) { return MSG_FAIL; }
const MsgCatalogueOps kMissing = {NoOpen, NoClose, NoRead};

// The handle only has to be non-null: the address of a static serves, and there is nothing to
// close.
int OldOpen(_GsvRec*, const char*, void** cat) {
  static int token;
  *cat = &token;
  return 0;
}
// Returns the text length, or MSG_FAIL for an entry it lacks.
int OldRead(_GsvRec*, void*, const char* key, long entry, char* buf, int size) {
  if (std::strcmp(key, "E0") != 0) return MSG_FAIL;
  // Group name, a null byte, then the group's first entry number. The literal is in two pieces
  // because "\033" in one would be read as a single octal escape.
  const char group[] = "Kernel\0" "33";
  if (entry == 1) {
    std::memcpy(buf, group, sizeof group);
    // Counts the inner null but not the final one: 6 + 1 + 2 = 9.
    return int(sizeof group) - 1;
  }
  // The version is message 21 of a group whose entries start at 33, so it is entry 54.
  if (entry == 33 + 21) return std::snprintf(buf, size_t(size), "0");
  return MSG_FAIL;
}
const MsgCatalogueOps kOld = {OldOpen, NoClose, OldRead};

// Starts no kernel itself, as each test needs its own options. The catalogue functions are
// process-wide, so TearDown restores the defaults even after a failed assertion.
class UtlTest : public ::testing::Test {
 protected:
  void SetUp() override { g_msgs.clear(); }
  void TearDown() override { MSG_set_catalogue_ops(nullptr, nullptr); }
};

TEST_F(UtlTest, NullOptionsStartWithDefaults) {
  _GsvRec* gsv = nullptr;
  // Null options select the stdio handler, so the banner and done lines go to standard output.
  testing::internal::CaptureStdout();
  char arg0[] = "/usr/bin/prog";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  int argc = 1;
  ASSERT_EQ(UTL_init(&gsv, &argc, &argv, nullptr, nullptr), 0);
  ASSERT_NE(gsv, nullptr);
  // State 2 is a started record; during UTL_destroy it is -1, as ExitInsideDestroyReturns shows.
  EXPECT_EQ(gsv->state, 2);
  EXPECT_EQ(gsv->msg_mask, 31);
  EXPECT_EQ(gsv->msg_handler, MsgHandlerStdio);
  EXPECT_NE(gsv->heap0, nullptr);
  UTL_destroy(gsv, 0);
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix. The program name is the last part of argv[0],
  // without its directory.
  EXPECT_EQ(out.rfind("prog - ", 0), 0u) << out;
  EXPECT_NE(out.find("\nprog done\n"), std::string::npos) << out;
}

TEST_F(UtlTest, DebugFlag8SilencesBannerAndDone) {
  for (uint32_t debug : {0u, 8u}) {
    g_msgs.clear();
    UtlInitOptions o = Opts(debug | UTL_DEBUG_NOEXIT);
    _GsvRec* gsv = nullptr;
    ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    UTL_destroy(gsv, 0);
    EXPECT_EQ(Has(MC_INFO, MSGH_BANNER), debug == 0) << debug;
    EXPECT_EQ(Has(MC_INFO, MSGH_DONE), debug == 0) << debug;
  }
}

TEST_F(UtlTest, MissingCatalogueUnderEachStopMode) {
  MSG_set_catalogue_ops(nullptr, &kMissing);
  struct Case {
    int stop_mode, result;
    bool record;
  } cases[] = {{0, 0, true}, {1, 2, true}, {2, 2, false}};
  // The same fault under three modes: 0 hides the warning and returns 0, 1 returns the warning
  // code with the record, and 2 returns the code but abandons the record.
  for (const Case& c : cases) {
    g_msgs.clear();
    UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
    o.stop_mode = uint8_t(c.stop_mode);
    // Starts as a non-null dummy, so a null afterwards proves that UTL_init cleared it.
    _GsvRec* gsv = reinterpret_cast<_GsvRec*>(1);
    EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), c.result) << c.stop_mode;
    EXPECT_EQ(gsv != nullptr, c.record) << c.stop_mode;
    EXPECT_TRUE(Has(MC_ERROR, MSGH_CATALOGUE));
    // The start-up warning message appears just in the modes that keep the record.
    EXPECT_EQ(Has(MC_ERROR, MSGH_WARN_INIT), c.record) << c.stop_mode;
    if (gsv) {
      // Without a catalogue only texts are lost.
      EXPECT_STREQ(MSG_text(gsv, MN_VERSION), "Message E0-0021 Missing");
      UTL_destroy(gsv, 0);
    }
  }
}

TEST_F(UtlTest, AbandonedStartUpShowsWhy) {
  // Stop mode 2 leaves no record, so the stacked reasons are shown.
  MSG_set_catalogue_ops(nullptr, &kMissing);
  // No handler is set here, so the default one prints and the stack display can be captured.
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.stop_mode = 2;
  _GsvRec* gsv = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), UTL_WARN_CATALOGUE_MISSING);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(gsv, nullptr);
  // Compares the whole output, so an extra line would fail as well.
  EXPECT_EQ(out, "Error stack display:\nError  (): Error initializing message database\n");
}

// The old catalogue holds its version and one group entry: the texts it
// cannot give come from the program's own table, not "Missing"; a number
// no table has stays missing.
TEST_F(UtlTest, OldCatalogueGivesWarning3AndTheProgramsTexts) {
  MSG_set_catalogue_ops(nullptr, &kOld);
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  o.stop_mode = 1;
  _GsvRec* gsv = nullptr;
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), UTL_WARN_CATALOGUE_OLD);
  ASSERT_NE(gsv, nullptr);
  bool found = false;
  for (const Msg& m : g_msgs)
    if (m.number == MSGH_CATALOGUE_VERSION && m.cls == MC_WARNING) {
      found = true;
      // The "0" in the text is the version that OldRead returned for entry 54.
      EXPECT_EQ(m.text, "Incorrect message database version (0)");
    }
  EXPECT_TRUE(found);
  EXPECT_STREQ(MSG_text(gsv, MN_VERSION), "0") << "the catalogue's own text first";
  char fac[64], grp[64], text[MSG_TEXT_MAX];
  // The old catalogue has no such entry, yet the result is 0 because the program's own table
  // supplies text, facility and group.
  EXPECT_EQ(MsgVdbRead(gsv, MN_PERROR, fac, grp, text), 0);
  EXPECT_STREQ(text, "%$1s: %$$s");
  EXPECT_STREQ(fac, "Kernel");
  EXPECT_STREQ(grp, "Kernel");
  // The number packs the group above a six-bit entry: 14 and 63 show up as "1463" in the missing
  // text. Neither source has it, so the read fails but still fills the buffer.
  EXPECT_EQ(MsgVdbRead(gsv, -32768 | (14 << 6) | 63, fac, grp, text), MSG_FAIL);
  EXPECT_STREQ(text, "Message E0-1463 Missing");
  EXPECT_STREQ(grp, "");
  UTL_destroy(gsv, 0);
}

TEST_F(UtlTest, CharacterSetThatCannotBeSetGivesWarning4) {
  const std::string name(40, 'k');  // longer than a character-set name
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  // The options keep only a pointer, so the string has to outlive both UTL_init calls.
  o.language = name.c_str();
  o.stop_mode = 1;
  _GsvRec* gsv = nullptr;
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), UTL_WARN_CHARSET);
  ASSERT_NE(gsv, nullptr);
  EXPECT_TRUE(Has(MC_ERROR, MSGH_WARN_INIT));
  UTL_destroy(gsv, 0);
  // Same warning code as before, but mode 2 gives up the record.
  o.stop_mode = 2;
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), UTL_WARN_CHARSET);
  EXPECT_EQ(gsv, nullptr);
}

// The package functions are lambdas turned into plain function pointers, which cannot capture, so
// they log to a global.
std::vector<std::string> g_order;

TEST_F(UtlTest, RegisteredPackagesStartInOrderAndStopInReverse) {
  g_order.clear();
  // Registered in the opposite order to the expected start, so the result shows that the phase
  // decides and not the order of registration.
  UTL_register_package(UTL_PKG_PREFS, "t-prefs", [](_GsvRec*, const UtlInitOptions*) {
    g_order.push_back("start prefs");
    return 0;
  }, [](_GsvRec*) { g_order.push_back("stop prefs"); });
  UTL_register_package(UTL_PKG_CONTAINERS, "t-vct", [](_GsvRec*, const UtlInitOptions* o) {
    // Logging max_files shows that a package receives the caller's options.
    g_order.push_back("start vct " + std::to_string(o->max_files));
    return 0;
  }, [](_GsvRec*) { g_order.push_back("stop vct"); });
  UTL_register_package(UTL_PKG_FILES, "t-files", [](_GsvRec*, const UtlInitOptions*) {
    g_order.push_back("start files");
    return 0;
  }, [](_GsvRec*) { g_order.push_back("stop files"); });
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  o.max_files = 77;
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  UTL_destroy(gsv, 0);
  // Containers stop before file access, which holds the lock files their
  // last write-back still needs.
  std::vector<std::string> want = {"start files", "start vct 77", "start prefs",
                                   "stop prefs",  "stop vct",     "stop files"};
  EXPECT_EQ(g_order, want);

  // skip_prefs leaves phase 2 out.
  g_order.clear();
  // The packages stay registered from one UTL_init to the next, so the same three serve here, with
  // preferences skipped.
  o.skip_prefs = 1;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  UTL_destroy(gsv, 0);
  EXPECT_EQ(std::count(g_order.begin(), g_order.end(), "start prefs"), 0);

  // A failing container start gives message 16 and no record; a preference
  // warning gives 6.
  UTL_register_package(UTL_PKG_CONTAINERS, "t-vct",
                       [](_GsvRec*, const UtlInitOptions*) -> int { return MSG_FAIL; }, nullptr);
  g_msgs.clear();
  o.skip_prefs = 0;
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), -2);
  EXPECT_EQ(gsv, nullptr);
  EXPECT_TRUE(Has(MC_ERROR, MSGH_IO_INIT));
  // Must go before the next start, which would otherwise fail in the container phase and never
  // reach preferences.
  UTL_unregister_package("t-vct");
  UTL_register_package(UTL_PKG_PREFS, "t-prefs",
                       [](_GsvRec*, const UtlInitOptions*) { return 1; }, nullptr);
  // Stop mode 1 makes the warning visible as a result while still handing out the record.
  o.stop_mode = 1;
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), UTL_WARN_PREFS);
  ASSERT_NE(gsv, nullptr);
  UTL_destroy(gsv, 0);
  UTL_unregister_package("t-prefs");
  UTL_unregister_package("t-files");
  // A second removal finds nothing and returns 1. Registrations are process-wide, so leftovers
  // would run in later tests.
  EXPECT_EQ(UTL_unregister_package("t-files"), 1);
}

TEST_F(UtlTest, CommonAndZelhomeTogetherFail) {
  ZelBasePackages();  // its switch parser is replaced here, not after
  // Stands in for the real parser and reports both switches as given. Rows are matched by name, so
  // the test does not depend on their order in the kernel's table.
  UTL_set_argparse([](_GsvRec*, int*, char***, int rows, const UtlSwitch* t, UtlSwitchValue* v) {
    for (int i = 0; i < rows; ++i)
      if (!std::strcmp(t[i].name, "COMMON") || !std::strcmp(t[i].name, "ZELHOME")) {
        v[i].set = 1;
        v[i].text = "/tmp";
      }
    return 0;
  });
  char arg0[] = "prog";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  int argc = 1;
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  EXPECT_EQ(UTL_init(&gsv, &argc, &argv, nullptr, &o), -2);
  EXPECT_EQ(gsv, nullptr);
  EXPECT_TRUE(Has(MC_ERROR, MSGH_ARGS));
  // The parser is shared by the whole process, so later tests would otherwise see both switches
  // set.
  UTL_set_argparse(nullptr);
}

// Order log for destroy callbacks, which get just the record and cannot capture.
std::vector<int> g_calls;

TEST_F(UtlTest, DestroyCallbacksRunLastInFirstOutAndTheTableIsBounded) {
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  g_calls.clear();
  static UtlDestroyFn fns[] = {
      [](_GsvRec*) { g_calls.push_back(1); }, [](_GsvRec*) { g_calls.push_back(2); },
      [](_GsvRec*) { g_calls.push_back(3); }};
  // Counts what this test added. The table's own count is compared with the limit instead, because
  // start-up may have pushed callbacks of its own.
  int pushed = 0;
  while (UTL_push_destroy(gsv, fns[pushed % 3]) == 0) ++pushed;
  EXPECT_EQ(gsv->destroy_count, UTL_MAX_DESTROY);
  EXPECT_EQ(UTL_push_destroy(gsv, fns[0]), -2) << "the 33rd is refused";
  ASSERT_GE(pushed, 3);
  UTL_destroy(gsv, 0);
  ASSERT_EQ(int(g_calls.size()), pushed);
  // Callback i was pushed at position pushed-1-i, and the functions repeat every three. With 32
  // pushed, the first call comes from position 31, which logs 31 % 3 + 1 = 2.
  for (int i = 0; i < pushed; ++i) EXPECT_EQ(g_calls[size_t(i)], (pushed - 1 - i) % 3 + 1);
  UTL_destroy(nullptr, 0);  // nothing
  UTL_destroy(gsv, 0);      // already destroyed: nothing, no read of it
  EXPECT_EQ(int(g_calls.size()), pushed);
}

TEST_F(UtlTest, ExitInsideDestroyReturns) {
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  g_calls.clear();
  // Runs in the middle of UTL_destroy. If UTL_exit did not return, the next line would log nothing
  // and the comparison would fail.
  UTL_push_destroy(gsv, [](_GsvRec* g) {
    UTL_exit(g, 3);  // must return: the record is being destroyed
    g_calls.push_back(g->state);
  });
  UTL_destroy(gsv, 0);
  EXPECT_EQ(g_calls, std::vector<int>{-1});
}

TEST_F(UtlTest, ExitEndsTheProcess) {
  // The block runs in a child process. UTL_DEBUG_NOEXIT is left out on purpose, so UTL_exit really
  // ends the child with its status.
  EXPECT_EXIT(
      {
        UtlInitOptions o = Opts(UTL_DEBUG_NOBANNER);
        _GsvRec* gsv = nullptr;
        UTL_init(&gsv, nullptr, nullptr, nullptr, &o);
        UTL_exit(gsv, 3);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(UtlTest, NegativeStatusShowsTheErrorStackNewestFirst) {
  // Built without Opts: a capture handler would take the messages away from standard output, where
  // the display is checked.
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT;
  _GsvRec* gsv = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  MSG_message(gsv, MC_ERROR, MSG_TEXT, "first");
  MSG_message(gsv, MC_WARNING, MSG_TEXT, "second");
  // A negative status adds the fatal message on top of the stack and then shows the stack before
  // the done line.
  UTL_destroy(gsv, -2);
  std::string out = testing::internal::GetCapturedStdout();
  size_t disp = out.find("Error stack display:\n");
  ASSERT_NE(disp, std::string::npos) << out;
  // Searching starts at the display heading, so an earlier print of the same messages cannot
  // satisfy the order checks.
  std::string rest = out.substr(disp);
  size_t fatal = rest.find("Error  (): Fatal error - exiting");
  size_t second = rest.find("Warning  (): second");
  size_t first = rest.find("Error  (): first");
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(fatal, second);
  EXPECT_LT(second, first);
  // The search begins at the oldest message, so the done line has to follow the whole stack.
  EXPECT_NE(out.find(" done\n", first), std::string::npos);
}

TEST_F(UtlTest, InternalErrors) {
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  g_msgs.clear();
  // The code is returned unchanged and its sign picks the class: negative is fatal, otherwise an
  // error. With UTL_DEBUG_NOEXIT set even the fatal one returns.
  EXPECT_EQ(UTL_internal_error(gsv, -7, "bad %s %d", "thing", 4), -7);
  EXPECT_EQ(UTL_internal_error(gsv, 5, "mild"), 5);
  // Gives a fixed -1 and puts its argument into the text.
  EXPECT_EQ(programming_error(gsv, 12), -1);
  ASSERT_EQ(g_msgs.size(), 3u);
  EXPECT_EQ(g_msgs[0].cls, MC_FATAL);
  EXPECT_EQ(g_msgs[0].number, MSG_FORMAT);
  EXPECT_EQ(g_msgs[0].text, "Internal error: bad thing 4");
  EXPECT_EQ(g_msgs[1].cls, MC_ERROR);
  EXPECT_EQ(g_msgs[2].text, "Internal error: error 12");
  UTL_destroy(gsv, 0);

  // Without debug flag 1 a negative code ends the process.
  EXPECT_EXIT(
      {
        UtlInitOptions o2{};
        o2.debug = UTL_DEBUG_NOBANNER;
        _GsvRec* g = nullptr;
        UTL_init(&g, nullptr, nullptr, nullptr, &o2);
        HEAP_alloc(g, g->heap0, 0, -1);
      },
      testing::ExitedWithCode(255), "");
}

TEST_F(UtlTest, YieldAssertSystemAndPriority) {
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  g_msgs.clear();
  // With no yield function installed the answer is 0 for a nonzero flag too.
  EXPECT_EQ(UTL_yield(gsv, 1), 0);
  int seen = -1;
  // Plain function pointer: the place to record the flag comes in through the argument given to
  // UTL_set_yield.
  UTL_set_yield(gsv, [](void* arg, int flag) {
    *static_cast<int*>(arg) = flag;
    return flag == 0 ? 0 : 5;
  }, &seen);
  EXPECT_EQ(UTL_yield(gsv, 0), 0);
  EXPECT_TRUE(g_msgs.empty());
  // A nonzero answer means cancel: it is returned as it is and posts one error, while 0 stays
  // silent.
  EXPECT_EQ(UTL_yield(gsv, 3), 5);
  EXPECT_EQ(seen, 3);
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0].number, MN_YIELD_CANCEL);
  EXPECT_EQ(g_msgs[0].cls, MC_ERROR);
  g_msgs.clear();

  EXPECT_EQ(UTL_assertx(gsv, "f.c", 12, "x > 0"), -2);
  // Null file and expression are accepted and replaced by "Unknown-File" and an empty text.
  EXPECT_EQ(UTL_assertx(gsv, nullptr, 3, nullptr), -2);
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_EQ(g_msgs[0].text, "Assert \"x > 0\" at (12:f.c)");
  EXPECT_EQ(g_msgs[1].text, "Assert \"\" at (3:Unknown-File)");
  EXPECT_EQ(g_msgs[0].cls, MC_FATAL);
  g_msgs.clear();

  EXPECT_EQ(UTL_system(gsv, "true", 0), 0);
  // The command's status 3 is not passed on: the result is -2 with one message. The successful
  // command before it posted none.
  EXPECT_EQ(UTL_system(gsv, "exit 3", -1), -2);
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0].number, MN_SYSTEM_FAILED);
  EXPECT_EQ(UTL_setprio(gsv, 0), 0);
  UTL_destroy(gsv, 0);
}

TEST_F(UtlTest, CallbackTableAndOverrides) {
  static int calls = 0;
  // Entry 11 replaces the heap allocation callback, and the row with a null function ends the
  // list. The unary plus turns the lambda into a function pointer, which reinterpret_cast needs.
  UtlFncOverride over[] = {{11, reinterpret_cast<UtlAnyFn>(+[](_GsvRec*, size_t) -> void* {
                              ++calls;
                              return nullptr;
                            })},
                           {0, nullptr}};
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  o.fnc_overrides = over;
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  // The null comes from the override; the counter confirms that it ran.
  EXPECT_EQ(gsv->fncs->uFncHeap0Alloc(gsv, 10), nullptr);
  EXPECT_EQ(calls, 1);
  // The default table is untouched and forwards with the record first.
  void* p = UTL_default_fncs()->uFncHeap0Alloc(gsv, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gsv->fncs->uFncHeap0Free(gsv, p), 0);
  g_msgs.clear();
  // Numbered arguments: the text takes the second, "n", before the first, 4, giving "n=4". The
  // result is the message number.
  EXPECT_EQ(gsv->fncs->uFncMSG_message(gsv, MC_INFO, MSG_FORMAT, "%$2s=%$1d", 4, "n"), MSG_FORMAT);
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0].text, "n=4");
  char buf[32];
  // Returns the length without the terminator, 3 for "a-7".
  EXPECT_EQ(gsv->fncs->uFncSTR_sprintf(gsv, buf, sizeof buf, "%s-%d", "a", 7), 3);
  EXPECT_STREQ(buf, "a-7");
  EXPECT_EQ(gsv->fncs->uFncunix2macpath(), 0);
  UTL_destroy(gsv, 0);
}

TEST_F(UtlTest, StartUpMakesThePerTaskRecord) {
  UtlInitOptions o = Opts(UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER);
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  EXPECT_FALSE(Has(MC_ERROR, MSGH_THREAD_INIT));
  ASSERT_NE(gsv->task_rec, nullptr);
  // The record is a block of the kernel's own heap, and its size must cover the whole structure.
  EXPECT_GE(HEAP_block_size(gsv, gsv->heap0, gsv->task_rec), sizeof(UtlTaskRec));
  UTL_destroy(gsv, 0);
}

}  // namespace

namespace {

// A package keeps its state in an indexed slot: one number per name for
// the whole process, null until set, and separate for every record.
TEST(UtlSlots, OneSlotPerNameHoldsEachRecordsState) {
  // Asking again with the same name returns the same number, so a package may look its slot up
  // more than once. Slots are obtained before a record exists.
  int a = UTL_state_slot("t-slot-a");
  int b = UTL_state_slot("t-slot-b");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(UTL_state_slot("t-slot-a"), a);
  EXPECT_EQ(UTL_state_slot(nullptr), -2);
  // The name has 35 characters, over the limit, and is refused with -2.
  EXPECT_EQ(UTL_state_slot("a-name-that-is-longer-than-31-bytes"), -2);

  UtlInitOptions o = zeltest::KernelOptions();
  _GsvRec* g1 = nullptr;
  _GsvRec* g2 = nullptr;
  ASSERT_EQ(UTL_init(&g1, nullptr, nullptr, nullptr, &o), 0);
  ASSERT_EQ(UTL_init(&g2, nullptr, nullptr, nullptr, &o), 0);
  // Only the addresses matter: they show that one slot holds a different pointer in each record.
  int x = 1, y = 2;
  EXPECT_EQ(UTL_state(g1, a), nullptr);
  EXPECT_EQ(UTL_set_state(g1, a, &x), 0);
  EXPECT_EQ(UTL_set_state(g2, a, &y), 0);
  EXPECT_EQ(UTL_state(g1, a), &x);
  EXPECT_EQ(UTL_state(g2, a), &y);
  EXPECT_EQ(UTL_state(g1, b), nullptr);
  // Valid slots run from 0 to UTL_STATE_SLOTS - 1. Storing out of range or without a record gives
  // -2, while reading a bad slot gives null.
  EXPECT_EQ(UTL_set_state(g1, UTL_STATE_SLOTS, &x), -2);
  EXPECT_EQ(UTL_set_state(nullptr, a, &x), -2);
  EXPECT_EQ(UTL_state(g1, -1), nullptr);
  UTL_destroy(g2, 1);
  UTL_destroy(g1, 1);
}

// A package joins start-up through the upper layers' phase: it starts at
// the end of phase 1 (after the catalogue) and stops first.
TEST(UtlSlots, UpperLayerPackagesStartLastAndStopFirst) {
  // Static so that the lambdas can use it without a capture, and cleared because it outlives the
  // test body.
  static std::vector<std::string> order;
  order.clear();
  // Registered before the catalogue package but expected to start after it, so the phase sets the
  // order.
  UTL_register_package(UTL_PKG_UPPER, "t-upper", [](_GsvRec*, const UtlInitOptions*) {
    order.push_back("start upper");
    return 0;
  }, [](_GsvRec*) { order.push_back("stop upper"); });
  UTL_register_package(UTL_PKG_CATALOGUE, "t-cat", [](_GsvRec*, const UtlInitOptions*) {
    order.push_back("start cat");
    return 0;
  }, [](_GsvRec*) { order.push_back("stop cat"); });
  UtlInitOptions o = zeltest::KernelOptions();
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  UTL_destroy(gsv, 1);
  std::vector<std::string> want = {"start cat", "start upper", "stop upper", "stop cat"};
  EXPECT_EQ(order, want);
  // A failing upper package fails start-up.
  UTL_register_package(UTL_PKG_UPPER, "t-upper",
                       [](_GsvRec*, const UtlInitOptions*) -> int { return MSG_FAIL; }, nullptr);
  // The package's MSG_FAIL becomes -2 from UTL_init, with no record handed out.
  EXPECT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), -2);
  EXPECT_EQ(gsv, nullptr);
  // Removed because a failing package left registered would make later starts in this process
  // fail.
  UTL_unregister_package("t-upper");
  UTL_unregister_package("t-cat");
}

}  // namespace
