// Messages: names, texts and the catalogue, class mask, positional and
// error-number arguments, C-varargs entries, the default handler's routing
// over the output channels, and the error stack.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

using zeltest::Capture;
using zeltest::Msg;

// Checks the message functions against a kernel record that this class starts anew for each test.
// Start-up installs Capture as handler, so a message that passes the class mask lands in msgs,
// where the test reads its class, number, group and text. Routed swaps in the default handler for
// one function and returns what reached channels 1 and 3. Further down, small catalogue readers
// are plugged in through MsgCatalogueOps and taken out again at the end of the test. The last two
// tests use no fixture: one starts its own kernel, the other runs the table generator as a
// program.
class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler argument is the address of a member, so it stays valid until TearDown has
    // destroyed the kernel.
    UtlInitOptions o = zeltest::KernelOptions(Capture, &msgs);
    o.skip_prefs = 0;  // start-up reads the preferences too
    o.msg_overrides = overrides;
    ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    // Start-up may have sent messages of its own; dropping them lets each test count from zero.
    msgs.clear();
  }
  void TearDown() override { UTL_destroy(gsv, 1); }
  // Redirects channels 1 and 3 to files and returns their contents after
  // running `fn` with the default handler in formatted mode.
  std::pair<std::string, std::string> Routed(void (*fn)(_GsvRec*)) {
    // The folder lives until the function returns, so both files are read before it goes away.
    zeltest::ScratchDir scratch("msgch");  // runs of other builds share /tmp
    std::string p1 = scratch.P("msg_ch1.txt"), p3 = scratch.P("msg_ch3.txt");
    OSTR *s1, *s3;
    EXPECT_EQ(OSTR_FILE_create(gsv, &s1, p1.c_str(), 0), 0);
    EXPECT_EQ(OSTR_FILE_create(gsv, &s3, p3.c_str(), 0), 0);
    IO_stdio_redirect(gsv, 1, s1);
    IO_stdio_redirect(gsv, 3, s3);
    // The argument 1 selects formatted mode, with a header before errors; RawModeAndPerror passes
    // null and gets the bare text.
    MsgHandlerSet(gsv, MsgHandlerStdio, reinterpret_cast<void*>(1));
    fn(gsv);
    // Capture goes back in before the streams close, so a message sent while closing reaches msgs
    // and not a channel that is being taken down.
    MsgHandlerSet(gsv, Capture, &msgs);
    // This closes s1 and s3, which now belong to the channels, so they are not destroyed here. It
    // must come before Slurp, or text still buffered could be missing from the files.
    IO_stdio_destroy(gsv);
    return {Slurp(p1), Slurp(p3)};
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The pair with a null text ends the list. Entry 19 is read back in
  // TextsFromTheTableAndMissingTexts.
  UtlMsgOverride overrides[3] = {{19, "No memory left"}, {99, "ignored"}, {0, nullptr}};
  _GsvRec* gsv = nullptr;
  std::vector<Msg> msgs;
};

// A name is cut from the low 16 bits: bit 15 gives E or M, four bits the facility in hex, five the
// group, six the index. So 256 is 4 << 6, group 4 index 0, "M0-0400", and 32767 has all lower bits
// set: facility F, group 31, index 63. The last row is the positive int 0xD1C9, which shows that a
// number need not be sign-extended to be named.
TEST_F(MsgTest, PrintableNames) {
  struct {
    int number;
    const char* name;
  } cases[] = {
      {MN_VERSION, "E0-0021"}, {0, ""},           {5, ""},           {23, ""},
      {-1, "EOF"},         {-2, "FAIL"},      {256, "M0-0400"},  {MN_HEAP_CHECK_REPORT, "E0-1402"},
      {-32768, "E0-0000"}, {32767, "MF-3163"}, {-1 & 0x7FFF, "MF-3163"},
      {0x8000 | (0xA << 11) | (7 << 6) | 9, "EA-0709"},
  };
  for (auto& c : cases) EXPECT_STREQ(MsgName(gsv, c.number), c.name) << c.number;
}

TEST_F(MsgTest, TextsFromTheTableAndMissingTexts) {
  char fac[64], grp[64], text[MSG_TEXT_MAX];
  EXPECT_EQ(MsgVdbRead(gsv, MN_VERSION, fac, grp, text), 0);
  EXPECT_STREQ(text, "1");
  EXPECT_STREQ(fac, "Kernel");
  EXPECT_STREQ(grp, "Kernel");
  EXPECT_EQ(MsgVdbRead(gsv, -1, fac, grp, text), 0);
  EXPECT_STREQ(text, "EOF");
  EXPECT_EQ(MsgVdbRead(gsv, 19, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "No memory left") << "override of a hard-wired text";
  EXPECT_EQ(MsgVdbRead(gsv, 13, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "???");
  EXPECT_EQ(MsgVdbRead(gsv, 0, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "");
  // A facility without a record, and a text missing in a known group.
  EXPECT_EQ(MsgVdbRead(gsv, 0x8000 | (0xE << 11), fac, grp, text), -2);
  EXPECT_STREQ(text, "Message EE-0000 Missing");
  EXPECT_STREQ(grp, "");
  // Facility 0, group 14, index 63: the group exists, as it holds MN_HEAP_NOMEM (E0-1400), but
  // this index has no text.
  EXPECT_EQ(MsgVdbRead(gsv, -32768 | (14 << 6) | 63, nullptr, nullptr, text), -2);
  EXPECT_STREQ(text, "Message E0-1463 Missing");
  // The message still reaches the handler.
  EXPECT_EQ(MSG_message(gsv, MC_INFO, 0x8000 | (0xE << 11), "x"), 0x8000 | (0xE << 11));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "Message EE-0000 Missing");
  // MSG_strcpy hands out a heap copy that the caller owns and must give back with HEAP0_free.
  char* copy = MSG_strcpy(gsv, MN_VERSION);
  EXPECT_STREQ(copy, "1");
  HEAP0_free(gsv, copy);
}

TEST_F(MsgTest, EveryCatalogueEntryIsReadable) {
  int n = 0;
  const MsgCatalogueEntry* e = MsgCatalogueEntries(&n);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    // The length must stay strictly below the buffer size to leave a byte for the closing NUL.
    EXPECT_LT(e[i].len, MSG_TEXT_MAX);
    if (i > 0) {
      // Order is by key first and by entry number within one key. Both comparisons are strict, so
      // a pair that occurs twice fails as well.
      int c = std::strcmp(e[i - 1].key, e[i].key);
      EXPECT_TRUE(c < 0 || (c == 0 && e[i - 1].entry < e[i].entry)) << "sorted, unique";
    }
  }
}

TEST_F(MsgTest, ClassMask) {
  // The number comes back even when the mask holds the message back, so the return value does not
  // tell whether it was shown.
  EXPECT_EQ(MSG_message(gsv, MC_DEBUG, MSG_TEXT, "hidden"), MSG_TEXT);
  EXPECT_TRUE(msgs.empty()) << "class 7 is off at mask 31";
  // Pushing returns the mask that was in force. Bit n stands for class n: 31 covers classes 0 to
  // 4, and pushing 0 leaves 2, the bit of class 1.
  EXPECT_EQ(MsgClassPushMask(gsv, 0), 31u);
  EXPECT_EQ(gsv->msg_mask, 2) << "class 1 is always on";
  MSG_message(gsv, MC_INFO, MSG_TEXT, "off");
  MSG_message(gsv, MC_FATAL, MSG_TEXT, "on");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "on");
  // MC_DEBUG is 7, so the new mask is 31 | 128 = 159.
  MsgClassPushMask(gsv, 31 | (1 << MC_DEBUG));
  MSG_message(gsv, MC_DEBUG, MSG_TEXT, "shown");
  EXPECT_EQ(msgs.back().text, "shown");
  // Number 0 means no message: nothing reaches the handler, and the count below stays at 2.
  EXPECT_EQ(MSG_message(gsv, MC_INFO, 0, "none"), 0);
  EXPECT_EQ(msgs.size(), 2u);
}

TEST_F(MsgTest, PositionalAndErrorNumberArguments) {
  // The digit after "%$" picks the argument, so 7 and "b" come out in swapped order. With
  // MSG_TEXT, on the next line, the string is taken literally and its "%$1s" survives.
  MSG_message(gsv, MC_INFO, MSG_FORMAT, "%$2s then %$1d", 7, "b");
  MSG_message(gsv, MC_INFO, MSG_TEXT, "whole text %$1s");
  MSG_message(gsv, MC_INFO, MN_HEAP_NOMEM, 4000);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, "b then 7");
  EXPECT_EQ(msgs[1].text, "whole text %$1s");
  EXPECT_EQ(msgs[2].text, "No memory for a heap block of 4000 bytes");
  EXPECT_EQ(msgs[2].group, "Heaps");
  msgs.clear();

  // "%$$s" and "%$$d" take no argument but read errno, so it is set directly before the call, with
  // nothing between that could change it.
  errno = ENOENT;
  MSG_message(gsv, MC_ERROR, MSG_FORMAT, "open %$1s: %$$s (%$$d)", "f");
  ASSERT_EQ(msgs.size(), 1u);
  std::string want = std::string("open f: ") + std::strerror(ENOENT) + " (" +
                     std::to_string(ENOENT) + ")";
  EXPECT_EQ(msgs[0].text, want);
  // The error also stays behind as the stack summary until it is reset; the lines below clear it
  // so that it reads as null.
  EXPECT_STREQ(MsgStackSummary(gsv), want.c_str()) << "a text with the error number";
  MsgStackSummarySet(gsv, "");
  EXPECT_EQ(MsgStackSummary(gsv), nullptr);
  msgs.clear();

  // A format that does not match its arguments is an error, never a read
  // of garbage; the message goes out with its unformatted text.
  MSG_message(gsv, MC_INFO, MSG_FORMAT, "%$1d and %$2s", "text-for-int");
  // One call gives two messages: first the report on the bad format, then the message itself.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].cls, MC_ERROR);
  EXPECT_NE(msgs[0].text.find("Invalid format"), std::string::npos) << msgs[0].text;
  EXPECT_EQ(msgs[1].text, "%$1d and %$2s");
  msgs.clear();
  char buf[MSG_TEXT_MAX];
  // The result is the length without the closing NUL, as with sprintf.
  int len = MSG_sprintf(gsv, buf, MN_HEAP_CHECK_REPORT, 1, 2, 3, 4);
  EXPECT_EQ(len, int(std::strlen(buf)));
  EXPECT_STREQ(buf, "Heap check: 1 bytes in 2 huge blocks, 3 blocks used, 4 free");
}

TEST_F(MsgTest, CVarargsEntries) {
  // Plain C varargs carry no types, so each argument's type has to come from its conversion, and
  // the arguments must be fetched by position, not in the order the text uses them. The value 1L
  // << 40 does not fit in 32 bits and would come out wrong if "%$3ld" were read as an int.
  EXPECT_EQ(MSG_messagec(gsv, MC_INFO, MSG_FORMAT, "%$2s %$1d %$3ld", 5, "a", 1L << 40),
            MSG_FORMAT);
  MSG_messagec(gsv, MC_INFO, MN_HEAP_DUMP, "H", 10L, 20L, 3, 4);
  MSG_messagec(gsv, MC_INFO, MSG_TEXT, "plain");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].text, "a 5 1099511627776");
  EXPECT_EQ(msgs[1].text, "Heap H: 10 bytes (was 20), 3 segments, 4 huge blocks");
  EXPECT_EQ(msgs[2].text, "plain");
  msgs.clear();
  // Unreadable conversions: reported, the text goes out as it stands.
  MSG_messagec(gsv, MC_INFO, MSG_FORMAT, "%$1q", 1);
  // No conversion names argument 1, so its type is unknown and argument 2 cannot be reached.
  MSG_messagec(gsv, MC_INFO, MSG_FORMAT, "%$2d", 1);  // a gap
  // Each of the two calls sends an error report and then its text, which puts the texts at 1 and
  // 3.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].text, "%$1q");
  EXPECT_EQ(msgs[3].text, "%$2d");
}

TEST_F(MsgTest, DefaultHandlerRouting) {
  // Routed takes a plain function pointer, so the lambda can capture nothing and gets the kernel
  // as its parameter.
  auto [out, err] = Routed([](_GsvRec* g) {
    MsgClassPushMask(g, 31 | (1 << MC_DEBUG) | (1 << MC_PLAIN5));
    MSG_message(g, MC_FATAL, MN_VERSION);
    MSG_message(g, MC_INFO, MSG_TEXT, "info");
    MSG_message(g, MC_PLAIN5, MSG_TEXT, "plain");
    MSG_message(g, MC_DEBUG, MN_HEAP_NOMEM, 12);
    MSG_message(g, MC_ERROR, MSG_TEXT, "stacked");
    MSG_message(g, MC_NONE, MSG_TEXT, "zero");
  });
  // A fatal message adds a second line and, in this set-up, returns to the caller. Info and plain
  // texts go out without a header, the error goes to the stack instead of a channel, and class
  // MC_NONE gives the invalid-class line in place of its text.
  EXPECT_EQ(out,
            "Fatal Error E0-0021 (Kernel): 1\nMsgHandlerStdio(): Fatal error\n"
            "info\nplain\nMsgHandlerStdio: MCLASS_INVALID\n");
  EXPECT_EQ(err, "Debug E0-1400 (Heaps): No memory for a heap block of 12 bytes\n");
  ASSERT_EQ(gsv->msg_stack_count, 1);
  // MSG_TEXT has neither a message name nor a group, which leaves two blanks and empty
  // parentheses.
  EXPECT_STREQ(gsv->msg_stack[0].text, "Error  (): stacked");
  MsgStackClear(gsv);
}

TEST_F(MsgTest, ErrorStackHoldsSeventeenNewestFirst) {
  auto [out, err] = Routed([](_GsvRec* g) {
    for (int i = 1; i <= 18; ++i) {
      // The buffer is reused in each round, so the stack must keep its own copy of the text.
      char t[16];
      std::snprintf(t, sizeof t, "e%d", i);
      MSG_message(g, i % 2 ? MC_ERROR : MC_WARNING, MSG_TEXT, t);
    }
    // The cursor starts at 0 and the loop ends with the first nonzero result. Walking takes
    // nothing off the stack, as the display below still prints it all.
    int cursor = 0, cls = 0, number = 0;
    const char* text = nullptr;
    int n = 0;
    while (MsgStackLoop(g, &cursor, &cls, &number, &text) == 0) ++n;
    EXPECT_EQ(n, 17);
    MSG_display_stack(g);
    MSG_display_stack(g);  // empty now: nothing more
  });
  std::string want = "Error stack display:\n";
  // The stack is full after e17, so e18 is the one that is lost; the rest prints from the newest,
  // e17, down to e1. Odd numbers were sent as errors, even ones as warnings.
  for (int i = 17; i >= 1; --i)
    want += std::string(i % 2 ? "Error" : "Warning") + "  (): e" + std::to_string(i) + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(gsv->msg_stack_count, 0);
}

TEST_F(MsgTest, RawModeAndPerror) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Without the argument the handler bypasses the channels: errors go to stderr, information to
  // stdout, each as bare text and a newline.
  MsgHandlerSet(gsv, MsgHandlerStdio, nullptr);
  MSG_message(gsv, MC_ERROR, MSG_TEXT, "to stderr");
  MSG_message(gsv, MC_INFO, MSG_TEXT, "to stdout");
  MsgHandlerSet(gsv, Capture, &msgs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  MSG_perror(gsv, "write", 28);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].number, MN_PERROR_CODE);
  // MSG_perror takes the error number as an argument instead of reading errno, and prints the
  // number, not its description.
  EXPECT_EQ(msgs[0].text, "write: error 28");
}

// A group entry is the group name, a NUL, and in decimal the entry where the group's texts start.
// The literal is split because "\033" would be read as one octal escape.
const char kGroupE0[] = "Kernel\0" "33";
int CatOpen(_GsvRec*, const char* name, void** cat) {
  static int token;
  // MsgVdbInit is called with "other" and adds the extension before it opens the catalogue.
  if (std::string(name) != "other.rsd") return MSG_FAIL;
  *cat = &token;
  return 0;
}
void CatClose(_GsvRec*, void*) {}
// Entry 0 is the facility name, entry 1 belongs to group 0, and a text sits at the group's start
// plus its index: E0-0021, the version, is 33 + 21 = 54.
int CatRead(_GsvRec*, void*, const char* key, long entry, char* buf, int size) {
  std::string v;
  if (std::string(key) != "E0") return MSG_FAIL;
  if (entry == 0) v = "Kernel";
  else if (entry == 1) v.assign(kGroupE0, sizeof kGroupE0 - 1);
  else if (entry == 33 + 21) v = "7";
  else if (entry == 33 + 3) v = "three %$1s";
  else return MSG_FAIL;
  // At most size - 1 bytes are copied and a NUL follows, yet the full length is returned, so the
  // result can be larger than what the buffer holds.
  int n = int(v.size()) < size - 1 ? int(v.size()) : size - 1;
  std::memcpy(buf, v.data(), size_t(n));
  buf[n] = 0;
  return int(v.size());
}

TEST_F(MsgTest, CatalogueReaderAndVersionCheck) {
  const MsgCatalogueOps ops = {CatOpen, CatClose, CatRead};
  MSG_set_catalogue_ops(gsv, &ops);
  EXPECT_EQ(MsgVdbInit(gsv, "nosuch", 1), UTL_WARN_CATALOGUE_MISSING);
  ASSERT_EQ(msgs.size(), 1u) << "only the failure, the open itself is silent";
  EXPECT_EQ(msgs[0].number, MSGH_CATALOGUE);
  msgs.clear();
  // The catalogue's version text is "7", so asking for 7 is accepted and asking for 8 below is too
  // old.
  EXPECT_EQ(MsgVdbInit(gsv, "other", 7), 0);
  EXPECT_EQ(gsv->msg_mask, 31) << "mask restored";
  MSG_message(gsv, MC_INFO, -32768 + 3, "x");
  EXPECT_EQ(msgs.back().text, "three x");
  EXPECT_EQ(MsgVdbInit(gsv, "other", 8), UTL_WARN_CATALOGUE_OLD);
  EXPECT_EQ(msgs.back().number, MSGH_CATALOGUE_VERSION);
  EXPECT_EQ(msgs.back().text, "Incorrect message database version (7)");
  // The reader is taken out before ops leaves scope; after that the version is "1" again, from the
  // built-in table.
  MSG_set_catalogue_ops(gsv, nullptr);
  EXPECT_EQ(MsgVdbInit(gsv, nullptr, 1), 0);
  EXPECT_STREQ(MSG_text(gsv, MN_VERSION), "1");
}

// A catalogue whose group entry holds no NUL and number within what is
// read (a damaged file) is not used for that text: the number is never
// looked for past the bytes read, and the program's own text stands in.
std::string g_damaged_group;
// Serves the damaged entry for every group, 1 to 32, and a plausible text for the rest, so a
// lookup that went on in spite of the damage would show "text".
int LongGroupRead(_GsvRec*, void*, const char*, long entry, char* buf, int size) {
  std::string v = entry == 0 ? "Kernel" : entry <= 32 ? g_damaged_group : "text";
  int n = int(v.size()) < size - 1 ? int(v.size()) : size - 1;
  std::memcpy(buf, v.data(), size_t(n));
  buf[n] = 0;
  return int(v.size());
}
int AnyOpen(_GsvRec*, const char*, void** cat) {
  static int token;
  *cat = &token;
  return 0;
}

TEST_F(MsgTest, DamagedGroupEntryIsNotTrusted) {
  const MsgCatalogueOps ops = {AnyOpen, CatClose, LongGroupRead};
  MSG_set_catalogue_ops(gsv, &ops);
  // The second string needs its explicit length, 5 + 1 + 20 = 26, since it would otherwise end at
  // the NUL.
  const std::string damaged[] = {
      std::string(300, 'G'),                               // no NUL, no number
      std::string("Heaps\0" "99999999999999999999", 26),  // a number past any entry
  };
  for (const std::string& d : damaged) {
    g_damaged_group = d;
    EXPECT_EQ(MsgVdbInit(gsv, nullptr, 1), UTL_WARN_CATALOGUE_MISSING) << "the version cannot be read";
    // The text and group come from the program's own table instead.
    char grp[64], text[MSG_TEXT_MAX], own[MSG_TEXT_MAX];
    // The built-in text is fetched first with the reader removed; then the damaged catalogue is
    // put back and must give the same text.
    MSG_set_catalogue_ops(gsv, nullptr);
    ASSERT_EQ(MsgVdbInit(gsv, nullptr, 1), 0);
    ASSERT_EQ(MsgVdbRead(gsv, MN_HEAP_NOMEM, nullptr, nullptr, own), 0);
    MSG_set_catalogue_ops(gsv, &ops);
    MsgVdbInit(gsv, nullptr, 1);
    EXPECT_EQ(MsgVdbRead(gsv, MN_HEAP_NOMEM, nullptr, grp, text), 0);
    EXPECT_STREQ(text, own);
    EXPECT_STREQ(grp, "Heaps");
  }
  MSG_set_catalogue_ops(gsv, nullptr);
  EXPECT_EQ(MsgVdbInit(gsv, nullptr, 1), 0);
}

// A catalogue reader that touches files may change errno; a message's
// "%$$s" still names the error of the moment the message was issued, also
// through the C-varargs entry.
int ErrnoRead(_GsvRec* g, void* cat, const char* key, long entry, char* buf, int size) {
  // Every read spoils errno, so a message that looked at errno only after fetching its text would
  // name EBADF.
  errno = EBADF;
  // In the snprintf format "%%" yields one percent sign, so the buffer receives "open %$1s: %$$s".
  if (entry == 33 + 3) return std::snprintf(buf, size_t(size), "open %%$1s: %%$$s");
  return CatRead(g, cat, key, entry, buf, size);
}

TEST_F(MsgTest, ErrorNumberIsTheOneAtTheCall) {
  const MsgCatalogueOps ops = {CatOpen, CatClose, ErrnoRead};
  MSG_set_catalogue_ops(gsv, &ops);
  ASSERT_EQ(MsgVdbInit(gsv, "other", 1), 0);
  const std::string want = std::string("open f: ") + std::strerror(ENOENT);
  errno = ENOENT;
  MSG_message(gsv, MC_ERROR, -32768 + 3, "f");
  // The lookup for the message before has left EBADF in errno, so it is set again for each call.
  errno = ENOENT;
  MSG_messagec(gsv, MC_ERROR, -32768 + 3, "f");
  char buf[MSG_TEXT_MAX];
  errno = ENOENT;
  EXPECT_EQ(MSG_sprintf(gsv, buf, -32768 + 3, "f"), int(want.size()));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].text, want);
  EXPECT_EQ(msgs[1].text, want);
  EXPECT_EQ(buf, want);
  MSG_set_catalogue_ops(gsv, nullptr);
  MsgVdbInit(gsv, nullptr, 1);
}

// A replaced hard-wired line that does not format with (name, group, text)
// is reported once and the built-in line is used; reporting it must not
// run into the same line again and again.
TEST(MsgOverrideTest, BadReplacedLineFormatIsReportedOnce) {
  // The error line is formatted with three strings, so "%d" matches none of them.
  UtlMsgOverride bad[] = {{MSGH_ERROR_LINE, "Error %d %d %d"}, {0, nullptr}};
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.msg_overrides = bad;
  _GsvRec* gsv = nullptr;
  ASSERT_EQ(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  // No handler was given, so the default one puts the error on the stack, where the loop below can
  // read it.
  MSG_message(gsv, MC_ERROR, MSG_TEXT, "boom");
  std::vector<std::string> stack;
  int cursor = 0;
  const char* text = nullptr;
  while (MsgStackLoop(gsv, &cursor, nullptr, nullptr, &text) == 0) stack.push_back(text);
  // The stack reads from the newest entry, so the report below "boom" was pushed before it. Both
  // have the built-in layout.
  std::vector<std::string> want = {
      "Error  (): boom",
      "Error  (): Internal error: STR_sprintf: Invalid format (Error %d %d %d)"};
  EXPECT_EQ(stack, want);
  MsgStackClear(gsv);
  UTL_destroy(gsv, 1);
}

// The table generator checks every line; a bad table fails the build with
// the line and the reason, a good one yields numbers and catalogue entries.
TEST(MsgTableTest, GeneratorChecksTheTable) {
  const std::string gen = std::string(ZEL_TEST_BINDIR) + "/engine/base/zel_msggen";
  zeltest::ScratchDir scratch("msggen");  // runs of other builds share /tmp
  const std::string dir = scratch.path() + "/";
  // Only facility E3 and its group 2 are declared, which is why a body line that uses M3 or group
  // 3 must fail.
  const std::string head = "F E3 Files\nG E3 2 Names\n";
  struct Case {
    std::string body;
    const char* error;  // null: must succeed
  } cases[] = {
      {"E3-0201 MN_T_ONE 2 Cannot read %$1s\nM3-0000 MN_T_TWO 4 two\n", "no F line"},
      {"E3-0201 MN_T_ONE 2 a\nE3-0201 MN_T_TWO 2 b\n", "defined twice"},
      {"E3-0201 MN_T_ONE 2 a\nE3-0202 MN_T_ONE 2 b\n", "used twice"},
      {"E3-0301 MN_T_ONE 2 a\n", "has no G line"},
      {"E3-0264 MN_T_ONE 2 a\n", "index above 63"},
      {"E3-201 MN_T_ONE 2 a\n", "bad message name"},
      {"E3-0201 T_ONE 2 a\n", "start with MN_"},
      {"E3-0201 MN_T_ONE 0 a\n", "class must be 1..9"},
      {"E3-0201 MN_T_ONE 2\n", "empty text"},
      {"E3-0201 MN_T_ONE 2 " + std::string(256, 'x') + "\n", "longer than 255"},
      {"E3-0201 MN_T_ONE 2 tab\\q\n", "unknown escape"},
      {"# comment\n\nE3-0201 MN_T_ONE 2 Cannot read %$1s\n", nullptr},
  };
  int k = 0;
  for (const Case& c : cases) {
    std::string tbl = dir + "gen_case.tbl", h = dir + "gen_case.h", cpp = dir + "gen_case.cpp";
    // The temporary stream closes at the end of the statement, so the table is complete on disk
    // before the generator starts.
    std::ofstream(tbl) << head << c.body;
    std::string cmd = gen + " " + tbl + " " + h + " " + cpp + " 2>" + dir + "gen_case.err";
    int rc = std::system(cmd.c_str());
    std::ifstream ef(dir + "gen_case.err");
    std::stringstream err;
    err << ef.rdbuf();
    if (c.error) {
      EXPECT_NE(rc, 0) << k;
      EXPECT_NE(err.str().find(c.error), std::string::npos) << k << ": " << err.str();
      EXPECT_NE(err.str().find("gen_case.tbl:"), std::string::npos) << "names the line";
    } else {
      EXPECT_EQ(rc, 0) << err.str();
      std::ifstream hf(h);
      std::stringstream hs;
      hs << hf.rdbuf();
      // E3-0201: 0x8000 | 3 << 11 | 2 << 6 | 1 = 0x9881, i.e. -26495.
      EXPECT_NE(hs.str().find("inline constexpr int MN_T_ONE = -26495;"), std::string::npos)
          << hs.str();
      std::ifstream cf(cpp);
      std::stringstream cs;
      cs << cf.rdbuf();
      // Group 2 is entry 2 + 1 = 3, and its length is 5 + 1 + 2 = 8. The NUL is written with three
      // octal digits so that "33" stays text.
      EXPECT_NE(cs.str().find("{\"E3\", 3, \"Names\\00033\", 8}"), std::string::npos)
          << "group entry: name, NUL, first text entry";
      // Index 1 lands at 33 + 1 = 34.
      EXPECT_NE(cs.str().find("{\"E3\", 34, \"Cannot read %$1s\", 16}"), std::string::npos)
          << cs.str();
    }
    ++k;
  }
}

}  // namespace
