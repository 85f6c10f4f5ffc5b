// Output streams and channels: file streams (create, append, stamps,
// line cuts, position), console streams, channel redirection, the display
// map, heap trace lines and bad input.
#include <gtest/gtest.h>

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

// Runs the output streams against real files and compares the bytes that end up in them. The
// fixture starts a kernel with a program name, because stamped lines carry it, and gathers
// messages in msgs for the failure cases. A stream is either destroyed by the test or handed to a
// channel with IO_stdio_redirect, after which IO_stdio_destroy closes it. Either way the closing
// comes before Slurp reads the file.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OstrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UtlInitOptions o = zeltest::KernelOptions(Capture, &msgs);
    o.skip_prefs = 0;  // start-up reads the preferences too
    // The stamp tests look for this name, which start-up takes from argv[0].
    char arg0[] = "ostrprog";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    int argc = 1;
    ASSERT_EQ(UTL_init(&gsv, &argc, &argv, nullptr, &o), 0);
    msgs.clear();
  }
  void TearDown() override { UTL_destroy(gsv, 1); }
  // Files in a folder of this test's own: runs of other builds share /tmp.
  std::string Path(const char* name) { return scratch.P(name); }
  // TearDown destroys the kernel before members are destroyed, so the folder outlives streams that
  // are still open.
  zeltest::ScratchDir scratch{"ostr"};
  _GsvRec* gsv = nullptr;
  std::vector<Msg> msgs;
};

TEST_F(OstrTest, FileStreamLinesPositionAndAppend) {
  std::string p = Path("ostr_lines.txt");
  OSTR* s = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv, &s, p.c_str(), OSTR_FLUSH), 0);
  EXPECT_EQ(OSTR_puts(gsv, s, "ab"), 0);
  EXPECT_EQ(OSTR_putline(gsv, s, "c"), 0);
  // A line is cut to 255 characters plus its newline; the other 45 are dropped, and the call still
  // returns 0.
  std::string longline(300, 'x');
  EXPECT_EQ(OSTR_puts(gsv, s, (longline + "\n").c_str()), 0);
  EXPECT_EQ(OSTR_printf(gsv, s, "%s=%d\n", "n", 5), 0);
  EXPECT_EQ(OSTR_FILE_tell(gsv, s), int64_t(4 + 256 + 4));
  EXPECT_EQ(OSTR_destroy(gsv, s), 0);
  EXPECT_EQ(Slurp(p), "abc\n" + std::string(255, 'x') + "\nn=5\n");

  // Appending starts at the end; creating anew truncates.
  ASSERT_EQ(OSTR_FILE_create(gsv, &s, p.c_str(), OSTR_APPEND), 0);
  EXPECT_EQ(OSTR_FILE_tell(gsv, s), int64_t(4 + 256 + 4));
  OSTR_putline(gsv, s, "more");
  OSTR_destroy(gsv, s);
  EXPECT_EQ(Slurp(p).substr(264), "more\n");
  ASSERT_EQ(OSTR_FILE_create(gsv, &s, p.c_str(), 0), 0);
  OSTR_destroy(gsv, s);
  EXPECT_EQ(Slurp(p), "");
}

TEST_F(OstrTest, StampedLines) {
  std::string p = Path("ostr_stamp.txt");
  OSTR* s = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv, &s, p.c_str(), OSTR_STAMP), 0);
  OSTR_putline(gsv, s, "one");
  // The stamp belongs to the line, not to the call: two calls that make up one line get one stamp.
  OSTR_puts(gsv, s, "two ");
  OSTR_puts(gsv, s, "parts\n");
  OSTR_destroy(gsv, s);
  std::istringstream in(Slurp(p));
  std::string l1, l2, extra;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, extra));
  for (const std::string& l : {l1, l2}) {
    size_t at = l.find(" (ostrprog): ");
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_GT(at, 0u) << "a date comes first";
  }
  EXPECT_EQ(l1.substr(l1.find("): ") + 3), "one");
  EXPECT_EQ(l2.substr(l2.find("): ") + 3), "two parts");
}

// A channel redirected to a stamped file stream stamps every line of
// channel output, messages included, not only the first.
TEST_F(OstrTest, RedirectedChannelStampsEachLine) {
  std::string p = Path("ostr_chan_stamp.txt");
  OSTR* s = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv, &s, p.c_str(), OSTR_STAMP), 0);
  IO_stdio_redirect(gsv, 1, s);
  IO_puts(gsv, "one");
  IO_printf(gsv, "%s\n", "two");
  // In formatted mode an MC_INFO text goes to channel 1, and so through the same stamped stream.
  MsgHandlerSet(gsv, MsgHandlerStdio, reinterpret_cast<void*>(1));
  MSG_message(gsv, MC_INFO, MSG_TEXT, "three");
  MsgHandlerSet(gsv, Capture, &msgs);
  IO_stdio_destroy(gsv);
  std::istringstream in(Slurp(p));
  std::vector<std::string> bodies;
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find(" (ostrprog): ");
    ASSERT_NE(at, std::string::npos) << l;
    // 13 is the length of " (ostrprog): ", so what remains is the text after the stamp.
    bodies.push_back(l.substr(at + 13));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(OstrTest, ChannelsRedirectionDisplayMapAndConsoleStream) {
  std::string p = Path("ostr_chan.txt");
  OSTR* f = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv, &f, p.c_str(), 0), 0);
  IO_stdio_redirect(gsv, 1, f);
  IO_stdio_redirect(gsv, 2, f);  // shared: destroyed once
  IO_puts(gsv, "to one");
  IO_fputs(gsv, "to two\n", 2);
  IO_printf(gsv, "%d+%d\n", 1, 2);

  // A console stream gathers characters and writes them to channel 1.
  OSTR* con = nullptr;
  ASSERT_EQ(OSTR_CON_create(gsv, &con), 0);
  OSTR_puts(gsv, con, "buffered ");
  OSTR_putline(gsv, con, "line");  // flag 2: flushed at the line end
  std::string big(300, 'b');
  // The text has no newline, so the mapped "bAnAnA" follows it directly in the file.
  OSTR_puts(gsv, con, big.c_str());  // more than the buffer: straight out
  OSTR_destroy(gsv, con);

  // The map gives the output byte for each input byte, so it starts as the identity and changes
  // only 'a'. It is taken out again before the next output.
  static unsigned char map[256];
  for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
  map['a'] = 'A';
  IO_set_display_map(gsv, map);
  IO_fputs(gsv, "banana\n", 1);
  IO_set_display_map(gsv, nullptr);

  // The channels are 1 to 3; another number writes nothing and is reported as an error.
  EXPECT_EQ(IO_fputs(gsv, "x", 4), -2);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].text, "Internal error: invalid arg to display_string");
  IO_stdio_destroy(gsv);
  EXPECT_EQ(gsv->channels[0], nullptr);
  EXPECT_EQ(Slurp(p), "to one\nto two\n1+2\nbuffered line\n" + big + "bAnAnA\n");
}

TEST_F(OstrTest, HeapTraceLinesOnChannel3) {
  std::string p = Path("ostr_trace.txt");
  OSTR* f = nullptr;
  ASSERT_EQ(OSTR_FILE_create(gsv, &f, p.c_str(), 0), 0);
  IO_stdio_redirect(gsv, 3, f);
  // Tracing is switched on only after channel 3 leads to the file, so that the heap's first line
  // is caught as well.
  gsv->trace = 4;
  Heap* h = HEAP_create(gsv, 0, 0, "traced");
  void* b = HEAP_alloc(gsv, h, 10, -1);
  HEAP_free(gsv, h, b);
  // No block was allocated here with colour 5, yet the trace line is written all the same.
  HEAP_free_color(gsv, h, 5);
  HEAP_destroy(gsv, h);
  IO_stdio_destroy(gsv);
  EXPECT_EQ(gsv->trace, 0u) << "cleared with the channels";
  std::string t = Slurp(p);
  char hx[32], bx[32];
  std::snprintf(hx, sizeof hx, "%lx", (unsigned long)reinterpret_cast<uintptr_t>(h));
  std::snprintf(bx, sizeof bx, "%lx", (unsigned long)reinterpret_cast<uintptr_t>(b));
  // The trace prints addresses in hex without a prefix, so the expected text is put together from
  // the pointers of this run.
  std::string want = std::string("*heap* ") + hx + " created\n*heap* " + hx + " alloced 10 to " +
                     bx + "\n*heap* " + hx + " freed " + bx + "\n*heap* " + hx +
                     " freed color 5\n*heap* " + hx + " destroyed\n";
  EXPECT_EQ(t, want);
}

TEST_F(OstrTest, OpenFailureIsReportedAndStoresNull) {
  // The pointer starts as a non-null dummy, so the null below proves that the failed call stored
  // it.
  OSTR* s = reinterpret_cast<OSTR*>(1);
  EXPECT_EQ(OSTR_FILE_create(gsv, &s, "/nonexistent-dir/x/out.txt", 0), -2);
  EXPECT_EQ(s, nullptr);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].cls, MC_ERROR);
  EXPECT_EQ(msgs[0].number, MN_OSTR_OPEN);
  EXPECT_NE(msgs[0].text.find("/nonexistent-dir/x/out.txt"), std::string::npos);
  EXPECT_NE(msgs[0].text.find("No such file"), std::string::npos) << msgs[0].text;
  // A null stream is an error for tell but is accepted by destroy.
  EXPECT_EQ(OSTR_FILE_tell(gsv, nullptr), -2);
  EXPECT_EQ(OSTR_destroy(gsv, nullptr), 0);
}

}  // namespace
