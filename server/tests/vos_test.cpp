// The Vos layer: line reading and writing over real files, heaps, paths and
// strings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "server/utility/vos.h"
#include "tests/support/support.h"

namespace {

using zeltest::ScratchDir;

// One result of VosFileGets: VOS_MORE with a piece of a line, 0 with the end of a line, or VOS_EOF
// with an empty text.
struct Line {
  int rc;
  std::string text;
};

// Every VosFileGets result for `content` read with buffer length n, up to
// and including the first VOS_EOF.
std::vector<Line> ReadLines(const ScratchDir& dir, const std::string& content, int n) {
  dir.Write("f.txt", content);
  _VosFile* f = nullptr;
  EXPECT_EQ(VosFileOpen(&f, dir.P("f.txt").c_str(), VOS_OPEN_READ), VOS_OK);
  std::vector<Line> out;
  // The length n counts text bytes without the terminating zero, so the buffer needs one byte
  // more.
  std::vector<char> buf(size_t(n) + 1);
  // The guard ends the loop after 10000 calls if VOS_EOF does not come, so such a failure shows as
  // a wrong count instead of a hang. A failed open leaves f null and skips the loop.
  for (int guard = 0; f && guard < 10000; ++guard) {
    // Preset to a length that no text in these tests has, so a call that does not set it is
    // noticed, at VOS_EOF too.
    size_t len = 99;
    int rc = VosFileGets(f, buf.data(), n, &len);
    EXPECT_EQ(len, std::strlen(buf.data()));
    out.push_back({rc, buf.data()});
    if (rc == VOS_EOF) break;
  }
  EXPECT_EQ(VosFileClose(f), VOS_OK);
  return out;
}

TEST(VosFile, GetsSplitsLinesAsWritten) {
  ScratchDir dir("vos");
  struct Case {
    const char* name;
    std::string content;
    int n;
    std::vector<Line> want;
  };
  // Read with n of 9, the twenty letters come back as 9 + 9 + 2 bytes: two VOS_MORE pieces, then
  // "st" with code 0 because its line feed follows.
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::vector<Case> cases = {
      {"crlf", "one\r\ntwo\r\n\r\nthree\n", 80,
       {{0, "one"}, {0, "two"}, {0, ""}, {0, "three"}, {VOS_EOF, ""}}},
      {"last line without line feed", "a\nlast", 80, {{0, "a"}, {0, "last"}, {VOS_EOF, ""}}},
      {"empty file", "", 80, {{VOS_EOF, ""}}},
      {"cr alone is text", "a\rb\n", 80, {{0, "a\rb"}, {VOS_EOF, ""}}},
      {"long line in pieces", twenty + "\nx\n", 9,
       {{VOS_MORE, "abcdefghi"}, {VOS_MORE, "jklmnopqr"}, {0, "st"}, {0, "x"}, {VOS_EOF, ""}}},
      // A line of exactly n bytes is one line, not a piece and an empty
      // line; its line end may also be CR LF.
      {"exactly n", "abcdefghi\nx\n", 9, {{0, "abcdefghi"}, {0, "x"}, {VOS_EOF, ""}}},
      {"exactly n crlf", "abcdefghi\r\nx", 9, {{0, "abcdefghi"}, {0, "x"}, {VOS_EOF, ""}}},
      {"exactly n with cr in it", "abcdefgh\r\nx", 9, {{0, "abcdefgh"}, {0, "x"}, {VOS_EOF, ""}}},
      {"exactly n at the end", "abcdefghi", 9, {{0, "abcdefghi"}, {VOS_EOF, ""}}},
      {"n of 1", "ab\n", 1, {{VOS_MORE, "a"}, {0, "b"}, {VOS_EOF, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> got = ReadLines(dir, c.content, c.n);
    // The counts must agree before the loop indexes both lists; the final VOS_EOF entry is part of
    // the count.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rc, c.want[i].rc) << "line " << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << "line " << i;
    }
  }
}

// Lines across many refills of the 1024-byte buffer come back whole.
TEST(VosFile, GetsAcrossBufferRefills) {
  ScratchDir dir("vos");
  std::string content;
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    // Lines are 1 to 39 bytes long, well under the read length of 200, so none is split into
    // pieces. Together they make nearly 11000 bytes, and the changing lengths and line ends let
    // buffer borders fall at many different places in a line.
    lines.push_back(std::string(size_t(i % 37), char('a' + i % 26)) + std::to_string(i));
    content += lines.back() + (i % 3 ? "\n" : "\r\n");
  }
  std::vector<Line> got = ReadLines(dir, content, 200);
  // One entry more than the lines: the closing VOS_EOF.
  ASSERT_EQ(got.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].text, lines[i]);
}

TEST(VosFile, PutsWritesLinesAndKeepsDirections) {
  ScratchDir dir("vos");
  _VosFile* f = nullptr;
  ASSERT_EQ(VosFileOpen(&f, dir.P("w.txt").c_str(), VOS_OPEN_TRUNCATE), VOS_OK);
  // Longer than the 1024-byte buffer, so it cannot be held there whole; the line written after it
  // shows that the order is kept.
  const std::string longline(3000, 'L');
  EXPECT_EQ(VosFilePuts(f, "first", -1), VOS_OK);
  // A length of 6 writes just "second", while -1 takes the text up to its terminating zero. Each
  // call adds the line feed itself, so the null text of length 0 below gives an empty line.
  EXPECT_EQ(VosFilePuts(f, "second and more", 6), VOS_OK);
  EXPECT_EQ(VosFilePuts(f, nullptr, 0), VOS_OK);
  EXPECT_EQ(VosFilePuts(f, longline.c_str(), -1), VOS_OK);
  EXPECT_EQ(VosFilePuts(f, "after", -1), VOS_OK);
  char buf[16];
  EXPECT_EQ(VosFileGets(f, buf, 15, nullptr), VOS_BADARG);  // writing mode
  EXPECT_EQ(VosFileClose(f), VOS_OK);
  EXPECT_EQ(dir.Read("w.txt"), "first\nsecond\n\n" + longline + "\nafter\n");

  ASSERT_EQ(VosFileOpen(&f, dir.P("w.txt").c_str(), VOS_OPEN_READ), VOS_OK);
  EXPECT_EQ(VosFileGets(f, buf, 15, nullptr), VOS_OK);
  EXPECT_EQ(VosFilePuts(f, "x", -1), VOS_BADARG);  // reading mode
  EXPECT_EQ(VosFileGets(f, buf, 0, nullptr), VOS_BADARG);
  EXPECT_EQ(VosFileClose(f), VOS_OK);
}

TEST(VosFile, OpenModesAndFailures) {
  ScratchDir dir("vos");
  // A non-null start value shows that a failed open sets the pointer to null.
  _VosFile* f = reinterpret_cast<_VosFile*>(1);
  EXPECT_EQ(VosFileOpen(&f, dir.P("missing").c_str(), VOS_OPEN_READ), VOS_OPENFAIL);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(VosFileOpen(&f, dir.P("x").c_str(), 7), VOS_BADARG);
  EXPECT_EQ(VosFileStdio(&f, 3), VOS_BADARG);

  dir.Write("u.txt", "0123456789");
  ASSERT_EQ(VosFileOpen(&f, dir.P("u.txt").c_str(), VOS_OPEN_UPDATE), VOS_OK);
  EXPECT_EQ(VosFileSize(f), 10);
  // The zeroed fourth byte terminates the three bytes read below, so they can be compared as a
  // string.
  char b[4] = {};
  // The first number is the file offset and the second the byte count: 3 bytes from offset 6 are
  // "678", which leaves the position at 6 + 3 = 9.
  EXPECT_EQ(VosFileRead(f, 6, 3, b), 3);
  EXPECT_STREQ(b, "678");
  EXPECT_EQ(VosFileTell(f), 9);
  EXPECT_EQ(VosFileWrite(f, 2, 2, "ab"), 2);
  // The seek returns the new position. It is still 10, as writing two bytes at offset 2 replaces
  // "23" and does not lengthen the file.
  EXPECT_EQ(VosFileSeek(f, 0, SEEK_END), 10);
  EXPECT_EQ(VosFileClose(f), VOS_OK);
  EXPECT_EQ(dir.Read("u.txt"), "01ab456789");

  ASSERT_EQ(VosFileOpen(&f, dir.P("u.txt").c_str(), VOS_OPEN_TRUNCATE), VOS_OK);
  EXPECT_EQ(VosFileSize(f), 0);
  EXPECT_EQ(VosFileClose(f), VOS_OK);
  EXPECT_EQ(VosFileExists(dir.P("u.txt").c_str()), 1);
  EXPECT_EQ(VosFileExists(dir.path().c_str()), 0);

  // Reading a folder fails at the read.
  ASSERT_EQ(VosFileOpen(&f, dir.path().c_str(), VOS_OPEN_READ), VOS_OK);
  EXPECT_EQ(VosFileGets(f, b, 3, nullptr), VOS_READERR);
  EXPECT_EQ(VosFileClose(f), VOS_OK);
}

// With standard input closed, open hands out descriptor 0: that is a file
// like any other, and closing the record closes it.
TEST(VosFile, DescriptorZeroIsAFile) {
  ScratchDir dir("vos");
  dir.Write("z.txt", "zero\n");
  std::string path = dir.P("z.txt");
  // Run in a child process, since closing descriptor 0 here would take standard input from the
  // whole test program.
  int rc = zeltest::RunChild([&] {
    // POSIX open returns the lowest free descriptor, so the next open gets 0; the check of f->fd
    // below makes sure the case really arose.
    close(0);
    _VosFile* f = nullptr;
    if (VosFileOpen(&f, path.c_str(), VOS_OPEN_READ) != VOS_OK) return zeltest::ChildResult("open");
    if (f->fd != 0) return zeltest::ChildResult("not descriptor 0");
    char buf[8];
    if (VosFileGets(f, buf, 7, nullptr) != VOS_OK || std::strcmp(buf, "zero") != 0)
      return zeltest::ChildResult("read");
    VosFileClose(f);
    // F_GETFD fails with -1 on a descriptor that is not open.
    if (fcntl(0, F_GETFD) != -1) return zeltest::ChildResult("descriptor 0 left open");
    // A record over a standard stream leaves the stream open.
    if (VosFileStdio(&f, 2) != VOS_OK) return zeltest::ChildResult("stdio");
    VosFileClose(f);
    if (fcntl(2, F_GETFD) == -1) return zeltest::ChildResult("stderr closed");
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(VosFile, BuildRelPath) {
  struct Case {
    const char* current;
    const char* name;
    int rc;
    const char* want;
  };
  // The name is put behind the folder of the current path. A name starting with "/" or "./" comes
  // back unchanged; a current path without a slash gives no folder and is refused, as is a name
  // with a leading blank.
  const Case cases[] = {
      {"/t/main.htm", "inc.htm", VOS_OK, "/t/inc.htm"},
      {"/t/sub/", "inc.htm", VOS_OK, "/t/inc.htm"},  // the last character is not counted
      {"/t/main.htm", "/abs/x.htm", VOS_OK, "/abs/x.htm"},
      {"/t/main.htm", "./x.htm", VOS_OK, "./x.htm"},
      {"main.htm", "inc.htm", VOS_BADARG, ""},
      {"/t/main.htm", " inc.htm", VOS_BADARG, ""},
  };
  for (const Case& c : cases) {
    char out[64] = {};
    EXPECT_EQ(VosFileBuildRelPath(nullptr, c.current, c.name, out, sizeof out), c.rc) << c.name;
    if (c.rc == VOS_OK) {
      EXPECT_STREQ(out, c.want);
    }
  }
  char tiny[8];
  // "/t/long-name.htm" needs 16 bytes and the terminating zero, more than the 8 offered.
  EXPECT_EQ(VosFileBuildRelPath(nullptr, "/t/main.htm", "long-name.htm", tiny, sizeof tiny),
            VOS_BADARG);
}

TEST(VosHeap, BlocksAreZeroedAlignedAndFreedWithTheHeap) {
  // Both rounds make the same calls; in the second the heap pointer stays null, which selects the
  // process heap.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named heap" : "process heap");
    _VosHeap* heap = nullptr;
    if (named) {
      ASSERT_EQ(VosHeapCreate(&heap, "a-rather-long-heap-name"), VOS_OK);
      // The 23-character name is cut to its first 15 characters.
      EXPECT_STREQ(heap->name, "a-rather-long-h");
    }
    std::vector<void*> blocks;
    for (size_t size : {1, 8, 100, 5000, 70000}) {
      auto* p = static_cast<unsigned char*>(VosHeapAlloc(heap, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
      // A non-zero fill lets the realloc check below tell kept bytes from cleared ones.
      std::memset(p, 0xAB, size);
      blocks.push_back(p);
    }
    // Block 2 is the one of 100 bytes, so index 99 is its last old byte and index 100 the first of
    // the grown part. The cleared tail is checked for a named heap alone.
    auto* r = static_cast<unsigned char*>(VosHeapRealloc(heap, blocks[2], 200000));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[99], 0xAB);
    if (named) {
      EXPECT_EQ(r[100], 0);  // the grown tail is cleared
    }
    // The realloc may have moved the block, so the old pointer must not reach the frees below.
    blocks[2] = r;
    char* s = VosHeapStrCpy(heap, "copy");
    EXPECT_STREQ(s, "copy");
    EXPECT_EQ(VosHeapStrCpy(heap, nullptr), nullptr);
    VosHeapFree(heap, s);
    VosHeapFree(heap, nullptr);
    if (named) {
      VosHeapFree(heap, blocks[0]);
      VosHeapDestroy(heap);  // frees the rest (the leak check would see it)
    } else {
      // There is no heap to destroy in this round, so each block has to be freed by itself.
      for (void* b : blocks) VosHeapFree(nullptr, b);
    }
  }
  _VosHeap* h = nullptr;
  ASSERT_EQ(VosHeapCreate(&h, nullptr), VOS_OK);
  EXPECT_STREQ(h->name, "Heap");
  VosHeapDestroy(h);
}

TEST(VosPath, PartsOfPaths) {
  char out[64];
  // Turns a null result into "(none)", because building a std::string from a null pointer is
  // undefined.
  auto S = [](const char* p) { return std::string(p ? p : "(none)"); };
  EXPECT_EQ(S(VosPathGetName("/a/b/c.txt", out, sizeof out)), "c.txt");
  EXPECT_EQ(S(VosPathGetName("/a/b//", out, sizeof out)), "b");
  EXPECT_EQ(S(VosPathGetName("/", out, sizeof out)), "(none)");
  EXPECT_EQ(S(VosPathGetParent("/a/b/c", out, sizeof out)), "/a/b");
  EXPECT_EQ(S(VosPathGetParent("/a/b/", out, sizeof out)), "/a");
  EXPECT_EQ(S(VosPathGetParent("c", out, sizeof out)), "(none)");
  // The dot belongs to the folder; an extension is looked for in the last component alone.
  EXPECT_EQ(S(VosPathGetExtension("a.b/c", out, sizeof out)), "(none)");
  EXPECT_EQ(S(VosPathGetExtension("c.tar.gz", out, sizeof out)), "gz");
  EXPECT_EQ(S(VosPathGetMimeType("/x/Report.PDF", out, sizeof out)), "application/pdf");
  EXPECT_EQ(S(VosPathGetMimeType("/x/a.ppt", out, sizeof out)), "application/power-point");
  EXPECT_EQ(S(VosPathGetMimeType("/x/a.zip", out, sizeof out)), "(none)");
  EXPECT_EQ(S(VosPathGetMimeType("/x/noext", out, sizeof out)), "(none)");
  // The first path is taken as a folder. After the shared "a", its "b" and "c" each become "..",
  // and the rest of the second path, "d/e", follows. The next line shows that components are
  // matched without regard to case, unlike in VosPathIsEqual.
  EXPECT_EQ(S(VosPathMakeRelative("/a/b/c", "/a/d/e", out, sizeof out)), "../../d/e");
  EXPECT_EQ(S(VosPathMakeRelative("/A/b", "/a/d", out, sizeof out)), "../d");
  // With no shared first component the target comes back as its absolute path.
  EXPECT_EQ(S(VosPathMakeRelative("/x", "/a/d", out, sizeof out)), "/a/d");
  EXPECT_EQ(S(VosPathMakeRelative("x", "/a/d", out, sizeof out)), "(none)");
  EXPECT_EQ(VosPathIsEqual("/a//b/", "/a/b"), 1);
  EXPECT_EQ(VosPathIsEqual("/a/B", "/a/b"), 0);

  // The three calls below cover the join: one slash stands between the parts whether the folder,
  // the child or neither brings it. "dir/toolong" needs 12 bytes, so the 8-byte buffer is refused
  // and keeps its old text.
  char p[16] = "dir/";
  EXPECT_STREQ(VosPathAddChild(p, sizeof p, "/x"), "dir/x");
  char q[16] = "dir";
  EXPECT_STREQ(VosPathAddChild(q, sizeof q, "x"), "dir/x");
  char small[8] = "dir";
  EXPECT_EQ(VosPathAddChild(small, sizeof small, "toolong"), nullptr);
  EXPECT_STREQ(small, "dir");

  // A result that does not fit the caller's buffer is refused, not cut.
  char two[2];
  EXPECT_EQ(VosPathGetName("/a/bc", two, sizeof two), nullptr);
}

TEST(VosPath, StatusOfPaths) {
  ScratchDir dir("vos");
  dir.Write("f", "12345");
  EXPECT_EQ(VosPathExists(dir.P("f").c_str()), 1);
  EXPECT_EQ(VosPathIsDir(dir.path().c_str()), 1);
  // A missing path also counts as a file, so a result of 1 does not show that anything is there;
  // VosPathExists answers that.
  EXPECT_EQ(VosPathIsFile(dir.P("missing").c_str()), 1);
  EXPECT_EQ(VosPathGetSize(dir.P("f").c_str()), 5);
  EXPECT_EQ(VosPathGetSize(dir.path().c_str()), 0);
  EXPECT_GT(VosPathGetModDate(dir.P("f").c_str()), 0);
  EXPECT_EQ(VosPathGetModDate(dir.P("missing").c_str()), 0);
  char out[256];
  const char* u = VosPathGetUnique(dir.path().c_str(), "tmp", "htm", out, sizeof out);
  ASSERT_NE(u, nullptr);
  // The folder, a slash, the 3-letter prefix, 5 generated characters and ".htm". Only a name is
  // made: no file exists under it yet.
  EXPECT_EQ(std::string(u).size(), dir.path().size() + 1 + 3 + 5 + 4);
  EXPECT_EQ(VosPathExists(u), 0);
  EXPECT_EQ(VosPathDelete(dir.P("f").c_str()), 0);
  EXPECT_EQ(VosPathExists(dir.P("f").c_str()), 0);
}

TEST(VosStr, HashIgnoresCaseAndSpreads) {
  EXPECT_EQ(VosStrHash("Config"), VosStrHash("CONFIG"));
  EXPECT_EQ(VosStrHash("config"), VosStrHash("CONFIG"));
  EXPECT_EQ(VosStrHash(""), 1);
  EXPECT_EQ(VosStrHash(nullptr), 1);
  std::set<int16_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(VosStrHash(("prop" + std::to_string(i)).c_str()));
  // At most 49 of the 1000 names may be lost to equal hashes. An even spread over the 65536 values
  // of 16 bits would give about 8 colliding pairs.
  EXPECT_GT(seen.size(), 950u);
}

TEST(VosStr, EditingHelpers) {
  char b[32];
  std::strcpy(b, "  \tab c\r\n ");
  EXPECT_STREQ(VosStrTrim(b), "ab c");
  std::strcpy(b, "abc");
  EXPECT_STREQ(VosStrRev(b), "cba");
  std::strcpy(b, "aBc-1");
  EXPECT_STREQ(VosStrToUpper(b), "ABC-1");
  EXPECT_STREQ(VosStrToLower(b), "abc-1");
  EXPECT_EQ(VosStrCaseCmp("ABC", "abc"), 0);
  // This comparison heeds case: "A" (65) sorts before "a" (97).
  EXPECT_LT(VosStrCmp("ABC", "abc"), 0);
  EXPECT_EQ(VosStrCaseCmpN("abcX", "ABCy", 3), 0);
  EXPECT_EQ(VosStrLen(nullptr), 0u);
  EXPECT_EQ(VosStrToInt("  -42x"), -42);
  EXPECT_DOUBLE_EQ(VosStrToFloat("2.5e1"), 25.0);

  const char* t = "\t a b \r\n";
  size_t n = std::strlen(t);
  // Moves the pointer and shortens the length without writing to the text, so it works on a
  // constant string. The leading tab and blank go, 8 bytes becoming 6; the final line feed stops
  // the strip at the other end.
  VosStrStripWhite(&t, &n);
  EXPECT_EQ(std::string(t, n), "a b \r\n");  // a line feed is not white here

  char out[64];
  // With flag 0 a blank becomes "+" and the separators "&", "=" and "/" are escaped, as a single
  // value needs; "é" gives its two UTF-8 bytes. With flag 1 a blank becomes "%20" and those
  // separators stay, so a whole path or query keeps its structure.
  EXPECT_STREQ(VosUrlEsc(out, "a b&c=d/é", 0), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_STREQ(VosUrlEsc(out, "a b&c=d/x.y_z-@*", 1), "a%20b&c=d/x.y_z-@*");
}

}  // namespace
