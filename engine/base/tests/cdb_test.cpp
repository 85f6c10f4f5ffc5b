// The configuration language end to end: reading real files with every
// directive, the listing read back, reading errors with file and line,
// schemas with typed values, tree access and building, usage text.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Messages gathered by Collect as pairs of number and text. The callback makes no use of its
// context pointer, so they go to a global; tests clear it between steps so that Has and the size
// checks see one read at a time.
std::vector<std::pair<int, std::string>> g_msgs;

// A null text is stored as an empty string, because building a std::string from a null pointer is
// undefined.
void Collect(_GsvRec*, void*, MessageClass, int number, const char*, const char* text) {
  g_msgs.emplace_back(number, text ? text : "");
}

std::string Fixture(const char* name) {
  return std::string(ZEL_TEST_FIXTURES) + "/config/" + name;
}

// The tree as text: one line per node, children indented.
void Dump(CdbKw* n, int depth, std::string* out) {
  // The walk starts at the children of n, so the root itself is not printed and a tree without
  // keywords gives an empty string.
  for (CdbKw* c = n->child; c; c = c->next) {
    out->append(size_t(depth) * 2, ' ');
    if (c->flags & CDBKW_MODIFIER) *out += '/';
    *out += c->name;
    *out += ':';
    // Brackets show where each value ends: one value "a b" prints as [a b], two values as [a] [b].
    for (int i = 0; i < c->nvals; ++i) *out += " [" + std::string(c->vals[i].raw) + "]";
    *out += '\n';
    Dump(c, depth + 1, out);
  }
}

// The bytes of a file, as a byte source.
class MemorySourceForTest : public CdbByteSource {
 public:
  explicit MemorySourceForTest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
  }
  long read(char* buf, long n) override {
    // Gives at most what is left of the text, so once everything has been handed out k is 0 and
    // the reader sees the end of input.
    long k = std::min(n, long(text_.size() - pos_));
    std::memcpy(buf, text_.data() + pos_, size_t(k));
    pos_ += size_t(k);
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Gives each test a fresh kernel whose messages go to Collect, and a scratch directory of its own.
// TearDown ends the kernel before it removes the directory, and a failed removal fails the test.
class CdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_msgs.clear();
    ASSERT_GE(zeltest::StartKernel(&gsv_, Collect), 0);
    dir_ = zeltest::MakeScratchDir("zel_cdb_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    UTL_destroy(gsv_, 1);
    ASSERT_EQ(zeltest::RemoveScratchDir(dir_), 0);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Reads `path`; the tree's text goes to *tree.
  int Read(const std::string& path, std::string* tree, unsigned flags = 0,
           const char* const* defines = nullptr) {
    CDB* cdb = nullptr;
    EXPECT_EQ(CDB_create(gsv_, &cdb, path.c_str()), 0);
    // The result is kept and the tree dumped whatever it is, so a caller can check both the return
    // code and that a failed read left nothing behind. The CDB is destroyed here, so tests that
    // need the nodes themselves create their own.
    int r = CDB_read(gsv_, cdb, path.c_str(), 0, defines, flags);
    // Dump appends, so text from an earlier read must go first.
    tree->clear();
    Dump(CDB_get_rootkw(gsv_, cdb), 0, tree);
    CDB_destroy(gsv_, cdb);
    return r;
  }
  bool Has(int n) {
    for (auto& m : g_msgs)
      if (m.first == n) return true;
    return false;
  }
  _GsvRec* gsv_ = nullptr;
  std::string dir_;
};

// Expected for the fixture file and again for its listing. Children sit two spaces deeper than
// their parent, and a modifier shows as a leading slash.
const char kFullTree[] =
    "title: [Quoted \"text\" with\ttab] [plain] [single # not a comment]\n"
    "os: [unix] [1.5.0]\n"
    "branch: [elifdef]\n"
    "cmp: [greater]\n"
    "field: [name]\n"
    "  /index:\n"
    "  /weight: [5]\n"
    "  type: [text]\n"
    "    sub: [deeper]\n"
    "      subsub: [deepest]\n"
    "    sub2: [x]\n"
    "  star: [child-of-field]\n"
    "item: [one] [blue]\n"
    "item: [two] [blue]\n"
    "item: [three] [blue]\n"
    "  nested: [under-star]\n"
    "included: [yes]\n"
    "empty: []\n"
    "last: [continued line]\n";

TEST_F(CdbTest, FullFileAndListingReadBack) {
  std::string listing = dir_ + "/listing.cfg";
  // The fixture learns through this define where to write its listing, which keeps the listing in
  // the scratch directory.
  std::string def = "LISTING=" + listing;
  const char* defines[] = {def.c_str(), nullptr};
  std::string tree;
  ASSERT_EQ(Read(Fixture("full.cfg"), &tree, 0, defines), 0);
  EXPECT_EQ(tree, kFullTree);
  // A good read is silent; any message is reported as a failure with its number and text.
  for (auto& m : g_msgs) ADD_FAILURE() << m.first << " " << m.second;

  // The listing is itself a configuration file with the same tree.
  std::ifstream in(listing);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.compare(0, 11, "# CPP for /"), 0) << text;
  EXPECT_NE(text.find("\n$control: 1\n"), std::string::npos);
  // A directive already carried out appears in the listing as a comment with its symbols filled
  // in, so reading the listing does not evaluate it again. The $control line stays live, since an
  // ordinary read demands it.
  EXPECT_NE(text.find("\n#$IF: UNIXOS = UNIXOS\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "$$\n");
  std::string back;
  // This read passes no defines, so the listing has to stand by itself, without the symbols the
  // first read was given.
  ASSERT_EQ(Read(listing, &back), 0) << text;
  EXPECT_EQ(back, kFullTree) << text;
}

TEST_F(CdbTest, ReadingErrorsNameFileAndLineAndLeaveNoTree) {
  // Two names on either side of the limit: 64 characters are refused in the table, 63 are accepted
  // near the end of the test.
  std::string name64(64, 'n'), name63(63, 'n');
  std::string nest16 = "$control: 1\n";
  for (int i = 0; i < 16; ++i) nest16 += "$ifdef: TP_OS\n";
  struct Case {
    const char* what;
    std::string text;
    int message;
    int line;
  } cases[] = {
      {"no control", "a: 1\n", MN_CDB_NO_CONTROL, 1},
      {"long name", "$control: 1\nok: 1\n" + name64 + ": x\n", MN_CDB_NAME_LONG, 3},
      {"unclosed", "$control: 1\na: \"open\n", MN_CDB_UNCLOSED, 2},
      {"if values", "$control: 1\n$if: a =\n", MN_CDB_IF_VALUES, 2},
      {"if op", "$control: 1\n$if: a ~ b\n", MN_CDB_IF_OP, 2},
      {"nest 16", nest16, MN_CDB_NEST, 17},
      {"unknown directive", "$control: 1\n$frobnicate: x\n", MN_CDB_DIRECTIVE, 2},
      {"control value", "$control: 2\n", MN_CDB_CONTROL, 1},
      {"no colon", "$control: 1\nname value\n", MN_CDB_NO_COLON, 2},
      {"values", "$control: 1\nk: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", MN_CDB_VALUES, 2},
      {"stars", "$control: 1\na: 1\n**b: 2\n", MN_CDB_STARS, 3},
      {"brace alone", "$control: 1\na: 1\n{ b: 2\n", MN_CDB_OPEN_BRACE, 3},
      {"brace first", "$control: 1\n{\n", MN_CDB_OPEN_BRACE, 2},
      {"close alone", "$control: 1\na: 1\n{\n} x\n", MN_CDB_CLOSE_BRACE, 4},
      {"extra close", "$control: 1\na: 1\n}\n", MN_CDB_TRAILING, 3},
      {"missing close", "$control: 1\na: 1\n{\nb: 2\n", MN_CDB_MISSING_BRACE, 4},
      {"modifier first", "$control: 1\n/m\n", MN_CDB_MODIFIER, 2},
      {"modifier values", "$control: 1\na: 1\n/m = 1 2\n", MN_CDB_MODIFIER, 3},
      {"else twice", "$control: 1\n$ifdef: x\n$else\n$else\n", MN_CDB_NO_IF, 4},
      {"endif alone", "$control: 1\n$endif\n", MN_CDB_NO_IF, 2},
      {"open if", "$control: 1\n$ifdef: x\na: 1\n", MN_CDB_OPEN_IF, 3},
      {"undef", "$control: 1\n$undef: nothing\n", MN_CDB_UNDEF, 2},
      {"define values", "$control: 1\n$define: a b c\n", MN_CDB_DIR_MANY, 2},
      {"for words", "$control: 1\n$for: w 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", MN_CDB_VALUES, 2},
      {"for no done", "$control: 1\n$for: w a b\nx: $w\n", MN_CDB_NO_DONE, 3},
      {"include missing", "$control: 1\n$include: nowhere.cfg\n", MN_CDB_INCLUDE, 2},
      {"value long", "$control: 1\nv: " + std::string(32001, 'x') + "\n", MN_CDB_VALUE_LONG, 2},
      {"substitution long", "$control: 1\n$subst: 1\n$define: x " + std::string(300, 'x') +
           "\nv: ${x}${x}${x}${x}\n", MN_CDB_VALUE_LONG, 4},
  };
  for (const Case& c : cases) {
    g_msgs.clear();
    std::string path = Write("bad.cfg", c.text);
    std::string tree;
    EXPECT_EQ(Read(path, &tree), -2) << c.what;
    EXPECT_EQ(tree, "") << c.what;
    // A syntax error gives exactly two messages: first the one that says what is wrong, then
    // MN_CDB_WHERE with the quoted path and the line.
    ASSERT_EQ(g_msgs.size(), 2u) << c.what;
    EXPECT_EQ(g_msgs[0].first, c.message) << c.what << ": " << g_msgs[0].second;
    EXPECT_EQ(g_msgs[1].first, MN_CDB_WHERE) << c.what;
    std::string where = "\"" + path + "\" at line " + std::to_string(c.line);
    EXPECT_NE(g_msgs[1].second.find(where), std::string::npos)
        << c.what << ": " << g_msgs[1].second;
  }
  // 63 characters are fine; a FOR of 32 words too.
  std::string tree;
  std::string words;
  for (int i = 0; i < 32; ++i) words += " w" + std::to_string(i);
  // The 32 words travel in one quoted value that $for splits itself, so the limit of 16 values on
  // a line is not met. The unquoted "for words" case above has 17 values and fails on that limit
  // instead.
  std::string ok = "$control: 1\n$subst: 1\n" + name63 + ": x\n$for: w '" + words + "'\nk: $w\n$done\n";
  EXPECT_EQ(Read(Write("ok.cfg", ok), &tree), 0);
  EXPECT_NE(tree.find(name63 + ": [x]"), std::string::npos);
  g_msgs.clear();
  // The loop's last pass produced a keyword, so all words up to w31 were used.
  EXPECT_NE(tree.find("k: [w31]"), std::string::npos);
  // One more word beside the quoted 32 makes 33, which $for refuses.
  EXPECT_EQ(Read(Write("ok.cfg", ok + "$for: w '" + words + "' w32\n$done\n"), &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_FOR_WORDS));
}

// The end of the input ends a last line that has no line end, in the
// main file, an included file and a command's output alike.
TEST_F(CdbTest, LastLineWithoutLineEnd) {
  // The output file of a $system command is created in this directory, so it has to be set before
  // a file with that directive is read.
  ASSERT_EQ(IO_set_tmpdir(gsv_, dir_.c_str()), 0);
  Write("inc.cfg", "$control: 1\nincluded: \"quoted last\"");
  std::string tree;
  // In the command, $$ stands for the output file. Here printf writes no line end, so the included
  // file, the command's output and the main file all stop in the middle of a line. Their keywords
  // must still appear in the order of the directives.
  EXPECT_EQ(Read(Write("a.cfg", "$control: 1\n$include: inc.cfg\n"
                                 "$system: \"printf 'made: 1' > $$\"\nlast: value"),
                 &tree),
            0)
      << (g_msgs.empty() ? "" : g_msgs[0].second);
  EXPECT_EQ(tree, "included: [quoted last]\nmade: [1]\nlast: [value]\n");
  EXPECT_TRUE(g_msgs.empty());
  // If the unended $endif were lost, the read would fail with an open $ifdef.
  EXPECT_EQ(Read(Write("b.cfg", "$control: 1\n$ifdef: TP_OS\nk: v\n$endif"), &tree), 0);
  EXPECT_EQ(tree, "k: [v]\n");
  EXPECT_EQ(Read(Write("c.cfg", "$control: 1"), &tree), 0);
}

// $subst takes 1/YES/TRUE and 0/NO/FALSE; any other value leaves the
// setting as it was (on stays on, off stays off) and is not an error.
TEST_F(CdbTest, SubstWithAnUnknownValueKeepsTheSetting) {
  std::string tree;
  // The value of k tells the two states apart: $x becomes 7 while substitution is on and stays as
  // the text $x while it is off.
  EXPECT_EQ(Read(Write("on.cfg", "$control: 1\n$define: x 7\n$subst: yes\n$subst: maybe\nk: $x\n"), &tree), 0);
  EXPECT_EQ(tree, "k: [7]\n");
  EXPECT_EQ(Read(Write("off.cfg", "$control: 1\n$define: x 7\n$subst: 0\n$subst: maybe\nk: $x\n"), &tree), 0);
  EXPECT_EQ(tree, "k: [$x]\n");
  EXPECT_TRUE(g_msgs.empty());
}

// A source that fails after some lines: what was read is not kept.
class FailingSource : public CdbByteSource {
 public:
  long read(char* buf, long n) override {
    if (calls_++) return MSG_FAIL;
    const char text[] = "$control: 1\nfirst: 1\nsecond: 2\n";
    // sizeof counts the closing NUL of the literal; one less keeps it out of the input.
    long k = long(sizeof text - 1) < n ? long(sizeof text - 1) : n;
    std::memcpy(buf, text, size_t(k));
    return k;
  }

 private:
  int calls_ = 0;
};

// A listing is never also read: a file listing itself, or including the
// listing being written, would chase its own output forever.
TEST_F(CdbTest, ListingThatIsAlsoReadIsRefused) {
  std::string tree;
  std::string self = dir_ + "/self-list.cfg";
  // The listing's path is the very file being read, which is refused at the $cpp line itself.
  EXPECT_EQ(Read(Write("self-list.cfg", "$control: 1\na: 1\n$cpp: " + self + "\nb: 2\n"), &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_CPP));
  g_msgs.clear();
  std::string out = dir_ + "/out.lst";
  // Here the listing is a separate file and may be opened; it is the later $include of that file
  // that is refused, as a recursive one.
  EXPECT_EQ(Read(Write("inc-list.cfg", "$control: 1\n$cpp: " + out + "\na: 1\n$include: " + out +
                                           "\nb: 2\n"),
                 &tree),
            -2);
  EXPECT_TRUE(Has(MN_CDB_RECURSIVE));
  EXPECT_EQ(tree, "");
}

TEST_F(CdbTest, IncludeOfItselfAndFilesThatCannotBeRead) {
  std::string tree;
  EXPECT_EQ(Read(Fixture("self.cfg"), &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_RECURSIVE));
  EXPECT_EQ(tree, "");
  g_msgs.clear();
  EXPECT_EQ(Read(dir_ + "/missing.cfg", &tree), -2);
  // There is no position message here, because the file could not be opened and no line was
  // reached.
  ASSERT_EQ(g_msgs.size(), 1u);
  EXPECT_EQ(g_msgs[0].first, MN_CDB_OPEN);
  EXPECT_NE(g_msgs[0].second.find("configuration file"), std::string::npos);
  // A directory is no configuration file, read optionally or not.
  for (unsigned flags : {0u, unsigned(CDB_READ_OPTIONAL)}) {
    g_msgs.clear();
    // CDB_READ_OPTIONAL does not turn a directory into a missing or empty file: the result is -2
    // with the same single message either way.
    EXPECT_EQ(Read(dir_, &tree, flags), -2);
    ASSERT_EQ(g_msgs.size(), 1u);
    EXPECT_EQ(g_msgs[0].first, MN_CDB_OPEN);
  }
  g_msgs.clear();
  // A directory with a file's name, so the $include finds something at that path that it cannot
  // read.
  mkdir((dir_ + "/sub.cfg").c_str(), 0777);
  EXPECT_EQ(Read(Write("d.cfg", "$control: 1\na: 1\n$include: sub.cfg\n"), &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_INCLUDE));
  EXPECT_EQ(tree, "");
  // A read that fails part way leaves no tree, and says where.
  g_msgs.clear();
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, "stream"), 0);
  FailingSource src;
  EXPECT_EQ(CDB_read_source(gsv_, cdb, &src, "stream", 0, nullptr, 0), -2);
  // The CDB and its root remain usable after a failed read; just the keywords are gone. The caller
  // still has to destroy the CDB.
  EXPECT_EQ(CDB_get_rootkw(gsv_, cdb)->child, nullptr);
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_EQ(g_msgs[0].first, MN_CDB_OPEN);
  EXPECT_EQ(g_msgs[1].first, MN_CDB_WHERE);
  CDB_destroy(gsv_, cdb);
}

TEST_F(CdbTest, ControlLineRawModeAndEndMarker) {
  std::string tree;
  std::string comments = Write("c.cfg", "# only comments\n\n   # and blanks\n");
  // A file with nothing but comments and blank lines gives 1, without a message, when the read is
  // optional. The same file read without the flag fails for want of a control line.
  EXPECT_EQ(Read(comments, &tree, CDB_READ_OPTIONAL), 1);
  EXPECT_TRUE(g_msgs.empty());
  EXPECT_EQ(Read(comments, &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_NO_CONTROL));
  g_msgs.clear();
  // Raw mode: no control line, modifiers at the top, quotes recorded.
  std::string raw = Write("r.cfg", "/top\n9lives: 'q' \"d\" bare\n");
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, raw.c_str()), 0);
  ASSERT_EQ(CDB_read(gsv_, cdb, raw.c_str(), 0, nullptr, CDB_READ_RAW), 0);
  CdbKw* root = CDB_get_rootkw(gsv_, cdb);
  ASSERT_NE(root->child, nullptr);
  EXPECT_TRUE(root->child->flags & CDBKW_MODIFIER);
  // Lookup by name ignores case: 9LIVES finds the keyword written as 9lives.
  CdbKw* k = CDBN_get_childkw(gsv_, root, "9LIVES", 0);
  ASSERT_NE(k, nullptr);
  // After a raw read, len holds the quote character the value was written with, or 0 for a bare
  // value, and not a length. Code that takes len as a length must not be given such a tree.
  EXPECT_EQ(k->vals[0].len, '\'');
  EXPECT_EQ(k->vals[1].len, '"');
  EXPECT_EQ(k->vals[2].len, 0);
  CDB_destroy(gsv_, cdb);
  // "$$" ends the input; what follows is not read.
  EXPECT_EQ(Read(Write("e.cfg", "$control: 1\na: 1\n$$\nthis is not: [read\n"), &tree), 0);
  EXPECT_EQ(tree, "a: [1]\n");
}

TEST_F(CdbTest, SystemDirectiveReadsCommandOutput) {
  // The check at the end of this test scans dir_ for leftover names that begin with t, so the
  // command's output file has to be created there.
  ASSERT_EQ(IO_set_tmpdir(gsv_, dir_.c_str()), 0);
  // The symbol's value holds a semicolon and a touch command. Pasted unquoted into the command
  // line, it would create the file pwned; passed as one argument, printf merely prints it, and
  // reading the output back splits it at the blanks into three values.
  std::string path = Write("s.cfg",
                           "$control: 1\n$define: who 'it; touch " + dir_ + "/pwned'\n"
                           "$system: \"printf 'made: %s\\\\n' $who > $$\"\nafter: 1\n");
  std::string tree;
  ASSERT_EQ(Read(path, &tree), 0) << (g_msgs.empty() ? "" : g_msgs[0].second);
  // The symbol reached the command as one argument and ran nothing.
  EXPECT_EQ(tree, "made: [it;] [touch] [" + dir_ + "/pwned]\nafter: [1]\n");
  EXPECT_NE(access((dir_ + "/pwned").c_str(), F_OK), 0);
  // The command's output file is gone.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string()[0], 't') << e.path();
}

TEST_F(CdbTest, MalformedInputNeverCrashes) {
  // Random mutations of a valid file: every read ends in 0, 1 or -2, and a
  // failed read leaves no tree.
  std::string base =
      "$control: 1\n$subst: 1\n$define: x 1\na: \"q\\tz\" 'b c' d\n/m = 2\n{\n*s: 1\n}\n"
      "$if: $x = 1\nb: $x\n$else\nb: 0\n$endif\n$for: w 'p q'\nc: $w\n$done\n";
  const char alphabet[] = "${}*/:#'\"\\\n ab1$=";
  // A fixed seed and a generator written out here give the same 300 inputs on every run, so a
  // failure can be repeated; the failing text is printed with it.
  unsigned seed = 12345;
  auto rnd = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // Uses the higher bits, as the low bits of such a generator follow short cycles. The result
    // lies between 0 and 32767.
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 300; ++i) {
    std::string t = base;
    int edits = 1 + int(rnd() % 4);
    for (int e = 0; e < edits; ++e) {
      // The base text is far longer than the 12 characters that four edits can erase at most, so
      // t.size() is not 0 and the remainder is defined.
      size_t at = rnd() % t.size();
      switch (rnd() % 3) {
        // Mostly characters with a meaning in the language, which reach more of the reader than
        // random bytes would. The minus one leaves out the literal's closing NUL.
        case 0: t[at] = alphabet[rnd() % (sizeof alphabet - 1)]; break;
        // The inserted byte may have any value, NUL included.
        case 1: t.insert(at, 1, char(rnd() % 256)); break;
        default: t.erase(at, 1 + rnd() % 3); break;
      }
    }
    std::string tree;
    g_msgs.clear();
    int r = Read(Write("fuzz.cfg", t), &tree);
    EXPECT_TRUE(r == 0 || r == 1 || r == -2) << t;
    if (r != 0) {
      EXPECT_EQ(tree, "") << t;
    }
    if (r == -2) {
      // A refused file must be explained, either with a position or as one that could not be read.
      EXPECT_TRUE(Has(MN_CDB_WHERE) || Has(MN_CDB_OPEN)) << t;
    }
  }
  g_msgs.clear();
  std::string tree;
  // ZZ are no hexadecimal digits, so the escape is an error and is not taken as plain text.
  EXPECT_EQ(Read(Write("esc.cfg", "$control: 1\na: \"\\xZZ\"\n"), &tree), -2);
  EXPECT_TRUE(Has(MN_CDB_ESCAPE));
}

// --- Schemas ----------------------------------------------------------------------

const CdbEnumName kModes[] = {{1, "slow"}, {2, "fast"}, {0, nullptr}};
// A value description holds the type, an argument whose meaning depends on that type, and the
// default text or null.
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
// For an enum the argument is the address of its name table, which ends at the entry with a null
// name.
const CdbValueDesc kEnum[] = {{CDBT_ENUM, reinterpret_cast<intptr_t>(kModes), nullptr}};
const CdbValueDesc kPstr[] = {{CDBT_PSTR, 0, nullptr}};
// The argument 1 makes the string a file name; usage text shows it as <fname>, where kStr gives
// <str>.
const CdbValueDesc kFname[] = {{CDBT_STR, 1, nullptr}};
const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kDefaults[] = {{CDBT_STR, 0, "first"}, {CDBT_INT, 0, "7"}};

// After the name come the number used for lookups, the least and the most values allowed, the
// value descriptions, the rows allowed as children, and the flags. A group must have at least one
// member and may have several.
const CdbSchemaKeyword kMember = {"member", 21, 1, 1, kStr, nullptr, CDBF_REPEAT | CDBF_REQUIRED, -1};
const CdbSchemaKeyword kOpt = {"opt", 22, 0, 1, kStr, nullptr, 0, -1};
CdbSchema kGroupRows[] = {&kMember, &kOpt, nullptr};
// Required, so the cases for other errors start with "count: 1"; otherwise they would fail on the
// missing keyword.
const CdbSchemaKeyword kCount = {"count", 1, 1, 1, kInt, nullptr, CDBF_REQUIRED, -1};
const CdbSchemaKeyword kHex = {"hexcount", 2, 1, 1, kInt, nullptr, 0, -1};
const CdbSchemaKeyword kMode = {"mode", 3, 1, 1, kEnum, nullptr, 0, -1};
const CdbSchemaKeyword kBlob = {"blob", 4, 1, 1, kPstr, nullptr, 0, -1};
const CdbSchemaKeyword kPath = {"path", 5, 1, 1, kFname, nullptr, 0, -1};
// With neither CDBF_REPEAT nor CDBF_UNIQUE, a second dup replaces the first without an error.
// Compare kRep, which keeps all of them, and kUniq, where a second one is refused.
const CdbSchemaKeyword kDup = {"dup", 6, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kRep = {"rep", 7, 1, 1, kInt, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword kGroup = {"group", 8, 1, 1, kStr, kGroupRows, 0, -1};
// When the file lacks this keyword, parsing adds it with the values "first" and 7 and marks it
// CDBKW_DEFAULT.
const CdbSchemaKeyword kAbsent = {"_absent", 9, 0, 2, kDefaults, nullptr, CDBF_DEFAULT, -1};
const CdbSchemaKeyword kUniq = {"uniq", 10, 0, 1, kStr, nullptr, CDBF_UNIQUE, -1};
const CdbSchemaKeyword kIncl = {nullptr, 0, 0, 0, nullptr, kGroupRows, 0, -1};
CdbSchema kSchema[] = {&kCount, &kHex, &kMode, &kBlob, &kPath, &kDup, &kRep,
                       &kGroup, &kAbsent, &kUniq, nullptr};


// A loader fills all 256 entries for a name it knows and returns MSG_FAIL for others. Here 'a',
// 97, maps to 65, 'A', and bytes outside a to z map to themselves.
int UpperMap(_GsvRec*, const char* name, unsigned char t[256]) {
  if (std::strcmp(name, "upper") != 0) return MSG_FAIL;
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
  return 0;
}

TEST_F(CdbTest, CharmapAndUsageDirectives) {
  std::string tree;
  std::string cm = Write("m.cfg", "$control: 1\nbefore: abc\n$charmap: upper\nafter: abc\n");
  EXPECT_EQ(Read(cm, &tree), -2);  // no character maps yet
  EXPECT_TRUE(Has(MN_CDB_CHARMAP));
  // The loader is set without a kernel argument and so is not tied to this test's kernel. It is
  // set back to null below so that it does not carry over into other tests.
  CDB_set_charmap_loader(UpperMap);
  EXPECT_EQ(Read(cm, &tree), 0);
  // The map works from the line after the directive onward, on keyword names as well as values;
  // the line before it keeps its lower case.
  EXPECT_EQ(tree, "before: [abc]\nAFTER: [ABC]\n");
  CDB_set_charmap_loader(nullptr);

  std::string usage = dir_ + "/usage.txt";
  std::string path = Write("u.cfg", "$control: 1\n$_usage: " + usage + "\ncount: 1\n");
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, path.c_str()), 0);
  ASSERT_EQ(CDB_read(gsv_, cdb, path.c_str(), 0, nullptr, 0), 0);
  // The reader is not given a schema, so the usage text that $_usage asks for cannot be written
  // before this call.
  ASSERT_EQ(CDB_parse(gsv_, cdb, kSchema), 0);
  CDB_destroy(gsv_, cdb);
  std::ifstream in(usage);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.compare(0, 13, "count: <int>\n"), 0) << text;
  EXPECT_NE(text.find("_absent: Optional: <str>[first] <int>[7]\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), "$$\n");
}

TEST_F(CdbTest, SchemaParsesTypedValues) {
  CDB* cdb = nullptr;
  CdbKw* first = nullptr;
  ASSERT_EQ(CDB_readparse(gsv_, &cdb, Fixture("schema.cfg").c_str(), 0, kSchema, &first, "count"), 0)
      << (g_msgs.empty() ? "" : g_msgs[0].second);
  CdbKw* root = CDB_get_rootkw(gsv_, cdb);
  // Index 1 is the first value. Index 0 gives the keyword's name as a string pointer, and -1 gives
  // its schema number, which for count is 1.
  EXPECT_EQ(CDB_get_argval(gsv_, first, 1), 42);
  EXPECT_EQ(CDB_get_argval(gsv_, first, -1), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(CDB_get_argval(gsv_, first, 0)), "count");
  // The count includes the name at index 0, so a keyword with one value gives 2.
  EXPECT_EQ(CDB_get_argct(gsv_, first), 2);
  EXPECT_EQ(CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 2, 0), 1), 31);
  EXPECT_EQ(CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 3, 0), 1), 2);
  auto blob = reinterpret_cast<const unsigned char*>(
      CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 4, 0), 1));
  ASSERT_NE(blob, nullptr);
  // A pstr starts with a byte for its length, followed by the data, which is how it can hold a
  // NUL.
  EXPECT_EQ(blob[0], 4);
  // The literal is split because A and B are hexadecimal digits and would otherwise be read as
  // part of the \x00 escape.
  EXPECT_EQ(std::memcmp(blob + 1, "\x01\x00" "AB", 4), 0);  // a NUL byte kept
  EXPECT_STREQ(reinterpret_cast<const char*>(CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 5, 0), 1)),
               "dir/file.txt");
  CdbKw* dup = CDB_get_childkw(gsv_, root, 6, 0);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, dup, 1), "second");  // last wins
  // The earlier dup is gone from the tree altogether, not just hidden behind the later one.
  EXPECT_EQ(CDB_get_childct(gsv_, root, 6), 1);
  EXPECT_EQ(CDB_get_childct(gsv_, root, 7), 3);
  // Positions count from 0 among the keywords with this number, so 1 is the second rep;
  // CDB_nextchildkw goes on to the third.
  CdbKw* rep = CDB_get_childkw(gsv_, root, 7, 1);
  EXPECT_EQ(CDB_get_argval(gsv_, rep, 1), 2);
  EXPECT_EQ(CDB_get_argval(gsv_, CDB_nextchildkw(gsv_, rep), 1), 3);
  CdbKw* group = CDB_get_childkw(gsv_, root, 8, 0);
  EXPECT_EQ(CDB_get_childct(gsv_, group, 21), 2);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, CDB_get_childkw(gsv_, group, 22, 0), 1), "x y");
  CdbKw* absent = CDB_get_childkw(gsv_, root, 9, 0);
  ASSERT_NE(absent, nullptr);
  EXPECT_TRUE(absent->flags & CDBKW_DEFAULT);
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, absent, 1), "first");
  // The default is written as the text "7" in the schema and arrives as the integer 7, so defaults
  // pass through the same conversion as values from a file.
  EXPECT_EQ(CDB_get_argval(gsv_, absent, 2), 7);
  EXPECT_EQ(CDB_warn_unparsed(gsv_, root), 0);

  // Values written back in their external form.
  std::string out;
  // CDB_uncook appends to the string, so the four results can be joined with bars and compared in
  // one go.
  CDB_uncook(gsv_, kEnum, 2, &out);
  out += '|';
  CDB_uncook(gsv_, kInt, CdbVal(-5), &out);
  out += '|';
  CDB_uncook(gsv_, kPstr, CDB_get_argval(gsv_, CDB_get_childkw(gsv_, root, 4, 0), 1), &out);
  out += '|';
  CDB_uncook(gsv_, kStr, reinterpret_cast<CdbVal>("a \"q\"\n"), &out);
  // A pstr is written with every byte as a \x escape, even printable ones such as A, while a str
  // escapes just the quotes and the line end here.
  EXPECT_EQ(out, "fast|-5|\"\\x01\\x00\\x41\\x42\"|\"a \\\"q\\\"\\n\"");
  g_msgs.clear();
  out.clear();
  EXPECT_NE(CDB_uncook(gsv_, kEnum, 9, &out), 0);
  EXPECT_TRUE(Has(MN_CDB_ENUM_VALUE));
  CDB_destroy(gsv_, cdb);
  // A missing required root keyword.
  g_msgs.clear();
  EXPECT_EQ(CDB_readparse(gsv_, &cdb, Fixture("schema.cfg").c_str(), 0, kSchema, &first, "nothere"), -2);
  // After a failure there is no CDB for the caller to destroy.
  EXPECT_EQ(cdb, nullptr);
  EXPECT_TRUE(Has(MN_CDB_ROOT));
}

TEST_F(CdbTest, SchemaRejectsWrongValues) {
  // The length of a pstr is held in one byte, so 255 is the longest it can be and 256 is one too
  // many.
  std::string big(256, 'x');
  struct Case {
    std::string text;
    int message;
  } cases[] = {
      {"count: abc", MN_CDB_BAD_INT},
      {"count: 99999999999", MN_CDB_BAD_INT},
      {"count: 1\nmode: medium", MN_CDB_BAD_ENUM},
      {"count: 1 2", MN_CDB_TOO_MANY},
      {"count:", MN_CDB_TOO_FEW},
      {"count: 1\nuniq: a\nuniq: b", MN_CDB_UNIQUE},
      {"hexcount: 1", MN_CDB_REQUIRED},
      {"count: 1\ngroup: g\n{\nopt: x\n}", MN_CDB_CHILD_REQUIRED},
      {"count: 1\ngroup: g\n{\nmember: m\nstranger: s\n}", MN_CDB_UNKNOWN_CHILD},
      {"count: 1\nblob: " + big, MN_CDB_PSTR_LONG},
  };
  for (const Case& c : cases) {
    g_msgs.clear();
    std::string path = Write("s.cfg", "$control: 1\n" + c.text + "\n");
    CDB* cdb = nullptr;
    ASSERT_EQ(CDB_create(gsv_, &cdb, path.c_str()), 0);
    // The text of each case is sound as a configuration file; the read must succeed so that the
    // error can come from the schema alone.
    ASSERT_EQ(CDB_read(gsv_, cdb, path.c_str(), 0, nullptr, 0), 0) << c.text;
    EXPECT_EQ(CDB_parse(gsv_, cdb, kSchema), -2) << c.text;
    ASSERT_FALSE(g_msgs.empty()) << c.text;
    EXPECT_EQ(g_msgs[0].first, c.message) << c.text << ": " << g_msgs[0].second;
    CDB_destroy(gsv_, cdb);
  }
  // Unknown top-level keywords are kept for the caller to warn about.
  g_msgs.clear();
  std::string path = Write("s.cfg", "$control: 1\ncount: 1\nextra: 1\n");
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, path.c_str()), 0);
  ASSERT_EQ(CDB_read(gsv_, cdb, path.c_str(), 0, nullptr, 0), 0);
  // An unknown keyword at the top does not fail the parse, unlike an unknown child of a group,
  // which the table above expects to be refused. CDB_warn_unparsed then reports it and returns how
  // many there were, here 1 for extra.
  EXPECT_EQ(CDB_parse(gsv_, cdb, kSchema), 0);
  EXPECT_EQ(CDB_warn_unparsed(gsv_, CDB_get_rootkw(gsv_, cdb)), 1);
  EXPECT_TRUE(Has(MN_CDB_UNPARSED));
  CDB_destroy(gsv_, cdb);
}

// A value is at most CDB_MAX_VALUE bytes, as a file may hold: a longer one
// set raw is refused with a message (its length would otherwise be cut to
// 16 bits: a pstr of 65546 bytes parsed as one of 10), and one of the
// largest size is written out whole and reads back.
TEST_F(CdbTest, SetValueLongerThanAFileHoldsIsRefused) {
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, "built"), 0);
  CdbKw* root = CDB_get_rootkw(gsv_, cdb);
  CdbKw* blob = CDB_add_childkw(gsv_, cdb, root, nullptr, "blob", 4);
  ASSERT_EQ(CDB_set_argval_raw(gsv_, cdb, blob, 1, "ab"), 0);
  // The first size is one past the limit. The second would look like 10 if cut to 16 bits, so a
  // check made after the cut would let it through.
  for (size_t n : {size_t(CDB_MAX_VALUE) + 1, size_t(65536 + 10)}) {
    g_msgs.clear();
    EXPECT_LT(CDB_set_argval_raw(gsv_, cdb, blob, 1, std::string(n, 'x').c_str()), 0) << n;
    EXPECT_TRUE(Has(MN_CDB_VALUE_LONG)) << n;
    EXPECT_LT(CDB_set_argval_string(gsv_, cdb, blob, 1, std::string(n, 'x').c_str()), 0) << n;
  }
  EXPECT_STREQ(CDB_get_argval_raw(gsv_, blob, 1), "ab");  // the old value stays

  const std::string longest(CDB_MAX_VALUE, 'x');
  CdbKw* dup = CDB_add_childkw(gsv_, cdb, root, nullptr, "dup", 6);
  ASSERT_EQ(CDB_set_argval_raw(gsv_, cdb, dup, 1, longest.c_str()), 0);
  std::string line;
  // Formatting at depth 0 gives the line without indentation. A value of plain x characters needs
  // no quotes, so the line can be compared directly and then read back as a file.
  ASSERT_EQ(CDB_format_kw(gsv_, &kDup, dup, 0, &line), 0);
  EXPECT_EQ(line, "dup: " + longest);
  CDB_destroy(gsv_, cdb);
  std::string tree;
  EXPECT_EQ(Read(Write("long.cfg", "$control: 1\n" + line + "\n"), &tree), 0);
  EXPECT_EQ(tree, "dup: [" + longest + "]\n");
}

TEST_F(CdbTest, TypesTreeBuildingAndUsage) {
  // Type number 17 and the number of the existing int type are refused; 5 is accepted even with no
  // handlers at all. Using such a type fails later, in CDB_cook, with MN_CDB_TYPE_MISSING.
  EXPECT_EQ(CDB_addtype(gsv_, 17, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(CDB_addtype(gsv_, CDBT_INT, nullptr, nullptr, nullptr, nullptr), -2);
  EXPECT_EQ(CDB_addtype(gsv_, 5, nullptr, nullptr, nullptr, nullptr), 0);
  g_msgs.clear();
  CdbValueDesc d5 = {5, 0, nullptr};
  CdbVal v = 0;
  EXPECT_NE(CDB_cook(gsv_, nullptr, &d5, "x", 1, &v), 0);
  EXPECT_TRUE(Has(MN_CDB_TYPE_MISSING));

  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, "built"), 0);
  CdbKw* root = CDB_get_rootkw(gsv_, cdb);
  // A null parent means the root, as the lookups under root below confirm. The next call passes a
  // as the node to insert after.
  CdbKw* a = CDB_add_childkw(gsv_, cdb, nullptr, nullptr, "alpha", 5);
  CdbKw* b = CDB_add_childkw(gsv_, cdb, root, a, "beta", 6);
  // Three counts the name and two values, at indexes 1 and 2.
  ASSERT_EQ(CDB_set_argct(gsv_, cdb, a, 3), 0);
  EXPECT_EQ(CDB_set_argval(gsv_, cdb, a, 1, 11), 0);
  EXPECT_EQ(CDB_set_argval_string(gsv_, cdb, a, 2, "two"), 0);
  EXPECT_EQ(CDB_get_argct(gsv_, a), 3);
  EXPECT_EQ(CDB_get_argval(gsv_, a, 1), 11);
  EXPECT_STREQ(reinterpret_cast<const char*>(CDB_get_argval(gsv_, a, 2)), "two");
  // An index past the last value gives 0 and is no error, so a caller that must tell this from a
  // stored 0 has to look at CDB_get_argct.
  EXPECT_EQ(CDB_get_argval(gsv_, a, 3), 0);
  EXPECT_EQ(CDB_set_argval_raw(gsv_, cdb, b, 1, "raw"), 0);
  EXPECT_EQ(CDB_get_argct(gsv_, b), 0);  // unparsed
  // Number 0 finds alpha although its own number is 5. There is no second match while beta is
  // unparsed, yet the lookup by name still finds beta.
  EXPECT_EQ(CDB_get_childkw(gsv_, root, 0, 0), a);
  EXPECT_EQ(CDB_get_childkw(gsv_, root, 0, 1), nullptr);
  EXPECT_EQ(CDBN_get_childkw(gsv_, root, "BETA", 0), b);
  EXPECT_EQ(CDB_remove_childkw(gsv_, cdb, root, a), 0);
  EXPECT_EQ(CDBN_get_childct(gsv_, root, "alpha"), 0);
  CDB_destroy(gsv_, cdb);

  // Usage text of a schema, with enum footnotes.
  ASSERT_EQ(CDB_create(gsv_, &cdb, "usage"), 0);
  std::string u;
  // Each enum gets a numbered label, and its names follow in a footnote at the end. The _absent
  // row does not appear here, though the file written through $_usage lists it.
  EXPECT_EQ(CDB_usage_dump(gsv_, cdb, kSchema, &u), 0);
  EXPECT_EQ(u,
            "count: <int>\n"
            "hexcount: <int>\n"
            "mode: <enum1>\n"
            "blob: <pstr>\n"
            "path: <fname>\n"
            "dup: <str>\n"
            "rep: <int>\n"
            "group: <str>\n"
            "  member: <str>\n"
            "  opt: Optional: <str>\n"
            "uniq: Optional: <str>\n"
            "# <enum1>: slow fast\n");
  CDB_destroy(gsv_, cdb);
}

// A confined read keeps $INCLUDE, $CPP and $USAGE in the folder of the
// file read and runs no $SYSTEM command.
TEST_F(CdbTest, ConfinedReadKeepsSideEffectsInItsFolder) {
  // A second directory beside dir_. Whatever the read writes outside its own folder would show up
  // here, and the test ends by checking that it is still empty.
  std::string outside = zeltest::MakeScratchDir("zel_cdb_out_");
  ASSERT_FALSE(outside.empty());
  // The $include below names a folder that does not exist. A confined read keeps the last part of
  // the path, part.inc, and looks for it beside the file being read, so this copy is the one
  // found.
  Write("part.inc", "$control: 1\nincluded: here\n");
  std::string path = Write("conf.cfg",
                           "$control: 1\n"
                           "$cpp: " + outside + "/listing.cfg\n"
                           "$usage: " + outside + "/usage.txt\n"
                           "$include: " + outside + "/../nowhere/part.inc\n"
                           "$system: touch " + outside + "/ran; echo x: 1 > $$\n"
                           "count: 1\n");
  CDB* cdb = nullptr;
  ASSERT_EQ(CDB_create(gsv_, &cdb, path.c_str()), 0);
  MemorySourceForTest src(path);
  std::string tree;
  // The text comes from memory, and the path passed along tells the reader which folder to stay
  // in. The $system line is skipped without failing the read, so its x keyword is missing from the
  // tree.
  ASSERT_EQ(CDB_read_source(gsv_, cdb, &src, path.c_str(), 0, nullptr, CDB_READ_CONFINED), 0);
  Dump(CDB_get_rootkw(gsv_, cdb), 0, &tree);
  EXPECT_EQ(tree, "included: [here]\ncount: [1]\n");
  // The usage file is written during the parse, so this has to come before the check that
  // usage.txt exists.
  EXPECT_EQ(CDB_parse(gsv_, cdb, kSchema), 0);
  CDB_destroy(gsv_, cdb);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/listing.cfg"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/usage.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // TearDown removes just dir_, so this directory has to be removed here.
  ASSERT_EQ(zeltest::RemoveScratchDir(outside), 0);
}

// Nested loops multiply their passes. A confined read (anything a fuzzer
// writes) stops after 256 KiB of loop bodies; an ordinary read does all that
// its text asks.
TEST_F(CdbTest, ConfinedReadStopsLoopsThatMultiplyPastTheirBound) {
  std::string words;
  for (int i = 0; i < 32; ++i) words += " w" + std::to_string(i);
  std::string text = "$control: 1\n$subst: 1\n";
  // Two nested loops of 32 words each run the inner body 32 * 32 = 1024 times.
  for (const char* v : {"a", "b"}) text += std::string("$for: ") + v + " '" + words + "'\n";
  // The body line is 314 bytes, so 1024 passes make 321,536 bytes, above the bound of 262,144 for
  // a confined read.
  text += "k: ${a}-${b} " + std::string(300, 'x') + "\n$done\n$done\nlast: 1\n";  // 320 KB
  std::string path = Write("loops.cfg", text);
  std::string tree;
  EXPECT_EQ(Read(path, &tree), 0);
  // The pair w31-w31 belongs to the very last pass, and the keyword after the loops shows that
  // reading went on behind them.
  EXPECT_NE(tree.find("k: [w31-w31] [x"), std::string::npos);
  EXPECT_NE(tree.find("last: [1]"), std::string::npos);
  g_msgs.clear();
  // Reads the same file again, so the flag alone makes the difference between success and failure.
  EXPECT_EQ(Read(path, &tree, CDB_READ_CONFINED), -2);
  EXPECT_EQ(tree, "");
  EXPECT_TRUE(Has(MN_CDB_FOR_BODY));
}

}  // namespace
