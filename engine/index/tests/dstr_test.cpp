// Document streams: file and container modes, buffers, token push and
// gateway streams, and the bulk path against the byte path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/arr.h"
#include "engine/index/dstr.h"
#include "engine/index/index_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

using zeltest::Kernel;
using zeltest::ScratchDir;

namespace {

// Every item of a stream as text: bytes as themselves, tokens as
// "<kind:text>", the end as nothing; "!" for an error.
std::string Drain(_GsvRec* gsv, Dstr* s) {
  std::string out;
  // The error code must be tested before the byte range: it is below 255 too and would otherwise
  // be added as a character. Values above 255 are tokens, whose text is taken by length and may be
  // null, which prints as "<kind:>".
  for (int c; (c = DSTR_getc(gsv, s)) != DSTR_EOF;) {
    if (c == DSTR_ERR) return out + "!";
    if (c <= 255) {
      out.push_back(char(c));
      continue;
    }
    long len = 0;
    const char* t = DSTR_token_text(s, c, &len);
    out += "<" + std::to_string(c) + ":" + (t ? std::string(t, len) : "") + ">";
  }
  return out;
}

std::string FileItems(Kernel& k, const std::string& path, int mode, long start = 0,
                      long limit = -1) {
  // A helper that returns a string can use only EXPECT, so a stream that was not created is
  // reported as "?" instead of being drained.
  Dstr* s = nullptr;
  EXPECT_EQ(DSTR_FILE_create(k.gsv, &s, path.c_str(), mode, start, limit), 0);
  if (!s) return "?";
  std::string out = Drain(k.gsv, s);
  EXPECT_EQ(DSTR_destroy(k.gsv, s), 0);
  return out;
}

TEST(FileStream, CharacterAndLineModes) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("f", "a\r\nb\rd");
  // CR LF and a lone CR both become one newline. In line mode the tokens leave the line end out,
  // and the last line counts although nothing ends it.
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_CHARS), "a\nb\nd");
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_LINES), "<257:a><257:b><257:d>");
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_RAW), "a\r\nb\rd");
  // Ctrl-Z ends the stream in character and line mode, not in raw mode.
  dir.Write("z", std::string("ab\x1a") + "cd");
  EXPECT_EQ(FileItems(k, dir.P("z"), DSTR_CHARS), "ab");
  EXPECT_EQ(FileItems(k, dir.P("z"), DSTR_LINES), "<257:ab>");
  EXPECT_EQ(FileItems(k, dir.P("z"), DSTR_RAW), std::string("ab\x1a") + "cd");
  // Start offset and limits.
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_RAW, 1, 3), "\r\nb");
  // A limit of 0 means no bytes at all; -1 is the value for no limit.
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_CHARS, 0, 0), "");
  // Two bytes from offset 2 are the LF and the b, handed over as one block token with the line end
  // unchanged.
  EXPECT_EQ(FileItems(k, dir.P("f"), DSTR_BLOCKS, 2, 2), "<258:\nb>");
}

TEST(FileStream, LongLinesSplitAt8191) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("l", std::string(10000, 'x') + "\nlast");
  Dstr* s = nullptr;
  ASSERT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("l").c_str(), DSTR_LINES, 0, -1), 0);
  std::vector<size_t> lens;
  for (int c; (c = DSTR_getc(k.gsv, s)) == DSTR_TOK_LINE;)
    lens.push_back(std::string(static_cast<char*>(s->value)).size());
  // 10000 characters come as 8191 + 1809, and then the 4 of "last". Both pieces are plain line
  // tokens, so a reader can't tell a split from a line end.
  EXPECT_EQ(lens, (std::vector<size_t>{8191, 1809, 4}));
  DSTR_destroy(k.gsv, s);
}

// Ctrl-Z ends a stream for good wherever it stands, also at the start of a
// line: a reader that asks again after the end (DSTR_read is called until
// it gives 0) gets nothing of what follows it.
TEST(FileStream, CtrlZEndsTheStreamForGood) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // The literals are broken after \x1a because c and d are hex digits and would otherwise become
  // part of the escape. In line mode DSTR_read ends each line with a newline, so "ab" cut off by
  // Ctrl-Z is still wanted as "ab\n".
  struct Case {
    std::string text;
    int mode;
    std::string want;
  } cases[] = {
      {"ab\n\x1a" "cd\n", DSTR_LINES, "ab\n"},
      {"ab\r\x1a" "cd", DSTR_LINES, "ab\n"},
      {"\x1a" "cd", DSTR_LINES, ""},
      {"ab\x1a" "cd", DSTR_LINES, "ab\n"},
      {"ab\n\x1a" "cd", DSTR_CHARS, "ab\n"},
      {"ab\r\x1a" "cd", DSTR_CHARS, "ab\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
    dir.Write("z", c.text);
    Dstr* s = nullptr;
    ASSERT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("z").c_str(), c.mode, 0, -1), 0);
    std::string got;
    char buf[4];
    // The longest wanted text is 3 bytes and the buffer takes 4, so ten calls go well past the
    // end. The later ones must add nothing.
    for (int i = 0; i < 10; i++) {
      long n = DSTR_read(k.gsv, s, buf, sizeof buf);
      ASSERT_GE(n, 0);
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(DSTR_getc(k.gsv, s), DSTR_EOF);
    DSTR_destroy(k.gsv, s);
  }
  // The end of the file is no such end: started again, a stream read to
  // the end of its lines reads what the file holds now.
  dir.Write("g", "ab\n");
  Dstr* s = nullptr;
  ASSERT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("g").c_str(), DSTR_LINES, 0, -1), 0);
  EXPECT_EQ(Drain(k.gsv, s), "<257:ab>");
  dir.Write("g", "ab\ncd\n");
  // The stream stands at its end after the first Drain; init takes it back to the start, so "ab"
  // is read a second time along with the new line.
  ASSERT_EQ(DSTR_init(k.gsv, s, nullptr), 0);
  EXPECT_EQ(Drain(k.gsv, s), "<257:ab><257:cd>");
  DSTR_destroy(k.gsv, s);
}

TEST(FileStream, TellCountsPushedBackBytes) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("t", "ab\rc");
  Dstr* s = nullptr;
  ASSERT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("t").c_str(), DSTR_CHARS, 0, -1), 0);
  EXPECT_EQ(DSTR_FILE_tell(k.gsv, s), 0);
  DSTR_getc(k.gsv, s);
  DSTR_getc(k.gsv, s);
  EXPECT_EQ(DSTR_getc(k.gsv, s), '\n');  // the lone CR; c waits
  // To tell a lone CR from CR LF the stream has to look at the next byte, so c is already taken
  // from the file. Not yet delivered, it is left out of the position: 3, not 4.
  EXPECT_EQ(DSTR_FILE_tell(k.gsv, s), 3);
  DSTR_destroy(k.gsv, s);
}

TEST(FileStream, MissingFileAndDeleteOnDestroy) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // A pointer that is not null to begin with, so the check below proves that a failed create sets
  // it to null.
  Dstr* s = reinterpret_cast<Dstr*>(1);
  EXPECT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("none").c_str(), DSTR_RAW, 0, -1), -2);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_DSTR_OPEN));
  dir.Write("tmp", "xy");
  // A start of -1 reads from the beginning and has the file deleted when the stream is destroyed.
  ASSERT_EQ(DSTR_FILE_create(k.gsv, &s, dir.P("tmp").c_str(), DSTR_RAW, -1, -1), 0);
  EXPECT_EQ(Drain(k.gsv, s), "xy");
  DSTR_destroy(k.gsv, s);
  EXPECT_FALSE(IO_fileexists(k.gsv, dir.P("tmp").c_str()));
}

TEST(BufferStream, LengthsCopiesAndScrambling) {
  Kernel k(ZelIndexPackages);
  Dstr* s = nullptr;
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &s, "abc", DSTR_BUF_NUL), 0);
  EXPECT_EQ(Drain(k.gsv, s), "abc");
  DSTR_init(k.gsv, s, nullptr);  // rewinds
  EXPECT_EQ(Drain(k.gsv, s), "abc");
  DSTR_destroy(k.gsv, s);
  // With an explicit length the NUL in the middle is data; DSTR_BUF_NUL would stop at it.
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &s, "a\0b", 3), 0);
  EXPECT_EQ(Drain(k.gsv, s), std::string("a\0b", 3));
  DSTR_destroy(k.gsv, s);
  std::string text = "secret";
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &s, text.c_str(), DSTR_BUF_COPY), 0);
  // Changing the caller's text after creation shows that the stream reads its own copy.
  text[0] = 'X';
  EXPECT_EQ(Drain(k.gsv, s), "secret");
  DSTR_destroy(k.gsv, s);
  char scrambled[] = "hidden";
  // 7 covers the six letters and the NUL. The stream is given no length, so it has to find the
  // scrambled terminator itself.
  DSTR_scramble(scrambled, 7);  // with its terminator
  EXPECT_NE(std::memcmp(scrambled, "hidden", 6), 0);
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &s, scrambled, DSTR_BUF_SCRAMBLED), 0);
  EXPECT_EQ(Drain(k.gsv, s), "hidden");
  DSTR_destroy(k.gsv, s);
}

// Reads a stream by bulk runs where offered, else by getc.
std::string DrainBulk(_GsvRec* gsv, Dstr* s) {
  std::string out;
  for (;;) {
    const uint8_t* run = nullptr;
    // No run on offer doesn't mean the end: one item is taken by getc, then a run is tried again.
    // Only a negative code from getc stops the loop, be it end or error. Tokens would be cut down
    // to a char, so this suits byte modes only.
    int n = DSTR_bulk(gsv, s, &run);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(run), n);
      continue;
    }
    int c = DSTR_getc(gsv, s);
    if (c < 0) return out;
    out.push_back(char(c));
  }
}

TEST(FileStream, BulkRunsEqualTheBytePath) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  const char alphabet[] = "ab \r\n\x1a";
  for (int round = 0; round < 20; ++round) {
    std::string text(rng() % 40000, 'x');
    // Ctrl-Z is the sixth character, so only odd rounds can contain it. Even rounds draw from the
    // first five, which lets character mode run through the whole text instead of ending at an
    // early Ctrl-Z.
    for (char& c : text) c = alphabet[rng() % (round % 2 ? 6 : 5)];
    dir.Write("r", text);
    // Raw mode must keep line ends and Ctrl-Z as they are, while character mode has to change or
    // stop at them, also where a run ends. The limit of half the size can fall between a CR and
    // its LF.
    for (int mode : {DSTR_RAW, DSTR_CHARS})
      for (long limit : {-1L, long(text.size() / 2)}) {
        Dstr* a = nullptr;
        Dstr* b = nullptr;
        ASSERT_EQ(DSTR_FILE_create(k.gsv, &a, dir.P("r").c_str(), mode, 0, limit), 0);
        ASSERT_EQ(DSTR_FILE_create(k.gsv, &b, dir.P("r").c_str(), mode, 0, limit), 0);
        // Drain marks an error with "!" and DrainBulk does not, so an error on the byte path shows
        // up as a difference.
        EXPECT_EQ(Drain(k.gsv, a), DrainBulk(k.gsv, b)) << round << " " << mode;
        DSTR_destroy(k.gsv, a);
        DSTR_destroy(k.gsv, b);
      }
  }
}

TEST(TokenPush, QueuedTokensComeFirstThenTheInput) {
  Kernel k(ZelIndexPackages);
  TokQueue* q = nullptr;
  ASSERT_EQ(TokQueueCreate(k.gsv, &q, nullptr), 0);
  static char word[] = "queued";
  TokQueuePut(q, DSTR_TOK_WORD, word, nullptr, nullptr);
  Dstr* push = nullptr;
  ASSERT_EQ(DstrTokenPushCreate(k.gsv, &push, q), 0);
  // The input is attached to the push stream after creation. It is read once the queue has run
  // dry, so "queued" comes before "in".
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &push->input, "in", DSTR_BUF_NUL), 0);
  EXPECT_EQ(Drain(k.gsv, push), "<303:queued>in");
  DSTR_destroy(k.gsv, push);
}

// A fake gateway: two batches (stride 0, then an explicit wider stride),
// then the end.
struct Wide {
  // The token stands first, so the address of wide[0].t is also that of the record. A reader that
  // stepped by the size of a bare token would land on pad instead of the second token.
  _ZelToken t;
  long pad;
};
// The stream is just a heap int that counts the reads; fake_free deletes it.
int fake_new(_GsvRec*, void*, void** out, void*) {
  *out = new int(0);
  return 0;
}
int fake_read(_GsvRec*, void* stream, _VgwStreamReadOut** out) {
  static char word[] = "gw";
  static char zone[] = "TITLE";
  static _ZelToken plain[1];
  static Wide wide[2];
  // The batch and its tokens are static because the reader uses them after this function has
  // returned.
  static _VgwStreamReadOut batch;
  int& n = *static_cast<int*>(stream);
  // Clearing the batch on each call is also what makes the end: from the third read on neither
  // branch fills it, and the count stays 0.
  batch = {};
  if (n == 0) {
    plain[0] = {DSTR_TOK_WORD, {intptr_t(word), 0, 0, 0}};
    // Stride 0 goes with a plain array of _ZelToken; the second batch names its record size
    // instead.
    batch.stride = 0;
    batch.count = 1;
    batch.tokens = plain;
  } else if (n == 1) {
    wide[0].t = {DSTR_TOK_ZONE, {intptr_t(zone), 0, 0, 0}};
    // The second value marks this as the closing zone token. Drain prints only kind and text, so
    // both zone tokens look alike in the expected string.
    wide[1].t = {DSTR_TOK_ZONE, {intptr_t(zone), DSTR_ZONE_END, 0, 0}};
    batch.stride = sizeof(Wide);
    batch.count = 2;
    batch.tokens = &wide[0].t;
  }
  ++n;
  *out = &batch;
  return 0;
}
int fake_free(_GsvRec*, void* stream) {
  delete static_cast<int*>(stream);
  return 0;
}

TEST(GatewayStream, BatchesWithEitherStrideAndMissingService) {
  Kernel k(ZelIndexPackages);
  Dstr* s = nullptr;
  // The service table is set without a kernel argument, so it outlasts the kernel of one test. It
  // is cleared here to provoke the refusal, and again at the end so that no later test finds the
  // fake.
  DSTR_set_vgw_ops(nullptr);
  EXPECT_EQ(DstrVgwCreate(k.gsv, &s, nullptr, nullptr), -2);
  EXPECT_TRUE(k.log.Saw(MN_DSTR_NOVGW));
  static const DstrVgwOps ops = {fake_new, fake_read, fake_free, nullptr};
  DSTR_set_vgw_ops(&ops);
  ASSERT_EQ(DstrVgwCreate(k.gsv, &s, nullptr, nullptr), 0);
  EXPECT_EQ(Drain(k.gsv, s), "<303:gw><341:TITLE><341:TITLE>");
  DSTR_destroy(k.gsv, s);
  DSTR_set_vgw_ops(nullptr);
}

}  // namespace

namespace {

// A stored compound field reads as the composition of the other fields of
// its record: a constant and a varwidth field here.
TEST(CompoundField, StreamsItsCompositionOverTheRecord) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir("compound");
  dir.Write("c.dd", R"($control: 1
descriptor:
{
  data-table: t
  {
    varwidth: txt tx1
    _compound: cm
    {
      constant: "Title "
      field: txt
    }
  }
}
$$
)");
  VDB* db = nullptr;
  ASSERT_EQ(
      VDB_open_create(k.gsv, &db, dir.P("c.db").c_str(), 0, VDB_OPEN_RW, dir.P("c.dd").c_str()), 0)
      << k.log.Text();
  // Only "txt" is stored. Nothing is ever written to "cm"; its text is put together from the
  // constant and this value when it is read.
  ASSERT_EQ(VDBN_write_string(k.gsv, db, "txt", 0, "hello world"), 0);
  void* s = nullptr;
  // The stream comes back as a void pointer to a Dstr, which the caller has to destroy.
  ASSERT_EQ(VDBF_read_stream(k.gsv, db, VDBN_id(k.gsv, db, "cm"), &s, 0, 0), 0) << k.log.Text();
  std::string text;
  char buf[128];
  for (long n; (n = DSTR_read(k.gsv, static_cast<Dstr*>(s), buf, sizeof buf)) > 0;)
    text.append(buf, n);
  // The parts are searched for, not compared as a whole, so whatever the composition puts between
  // them is left open.
  EXPECT_NE(text.find("Title"), std::string::npos) << text;
  EXPECT_NE(text.find("hello world"), std::string::npos) << text;
  // The stream reads from the record, so it goes before the database does.
  DSTR_destroy(k.gsv, static_cast<Dstr*>(s));
  VDB_destroy(k.gsv, db);
}

}  // namespace
