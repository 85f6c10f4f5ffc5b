// String package: character sets (compare, case, collation), plain
// helpers, escapes, wildcards, dotted prefixes, command lines, the
// formatter and the scanner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// A started kernel record (no banner, internal errors do not exit).
class StrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zeltest::StartKernel(&g), 0);
    ASSERT_NE(g, nullptr);
  }
  void TearDown() override { UTL_destroy(g, 1); }
  _GsvRec* g = nullptr;
};

// cp850 bytes used below.
constexpr char kE_acute = '\x82', kE_ACUTE = '\x90', kA_ring = '\x86';

TEST_F(StrTest, CompareThroughSortMap) {
  EXPECT_EQ(std::string(STR_cs(g)->name), "english");
  EXPECT_EQ(STR_stricmp(g, "Hello", "hELLO"), 0);
  EXPECT_LT(STR_strcmp(g, "abc", "abd"), 0);
  EXPECT_LT(STR_strcmp(g, "ab", "abc"), 0);
  EXPECT_GT(STR_strcmp(g, "abc", "ab"), 0);
  EXPECT_NE(STR_strcmp(g, "abc", "ABC"), 0);
  // Dictionary order: case variants are neighbours, accents follow the
  // plain letter.
  EXPECT_LT(STR_strcmp(g, "A", "a"), 0);
  EXPECT_LT(STR_strcmp(g, "a", "B"), 0);
  std::string e_acute(1, kE_acute);
  EXPECT_LT(STR_strcmp(g, "e", e_acute.c_str()), 0);
  EXPECT_LT(STR_strcmp(g, e_acute.c_str(), "f"), 0);
  EXPECT_EQ(STR_strncmp(g, "abcX", "abcY", 3), 0);
  EXPECT_EQ(STR_strncmp(g, "x", "y", 0), 0);
  EXPECT_EQ(STR_strnicmp(g, "ABCx", "abcy", 3), 0);
  EXPECT_EQ(STR_strnicmp(g, "a", "b", -4), 0);

  // A language changes collation: byte order for 7bit, A-ring after z for
  // Norwegian, with the case-blind compare following it.
  std::string a_ring(1, kA_ring);
  EXPECT_LT(STR_strcmp(g, a_ring.c_str(), "b"), 0);
  ASSERT_EQ(STR_set_charset(g, "NORSK"), 0);
  EXPECT_EQ(std::string(STR_cs(g)->name), "norsk");
  EXPECT_GT(STR_strcmp(g, a_ring.c_str(), "z"), 0);
  EXPECT_GT(STR_stricmp(g, a_ring.c_str(), "Z"), 0);
  ASSERT_EQ(STR_set_charset(g, "7bit"), 0);
  EXPECT_LT(STR_strcmp(g, "B", "a"), 0);
}

TEST_F(StrTest, CaseMappingPerCharset) {
  EXPECT_EQ(STR_toupper(g, kE_acute), static_cast<unsigned char>(kE_ACUTE));
  EXPECT_EQ(STR_tolower(g, kE_ACUTE), static_cast<unsigned char>(kE_acute));
  EXPECT_TRUE(STR_isalpha(g, kE_acute));
  EXPECT_FALSE(STR_isdigit(g, '\xFD'));  // superscript two is no digit
  EXPECT_TRUE(STR_isspace(g, '\xFF'));   // no-break space
  char buf[16];
  EXPECT_EQ(STR_uppercpy(g, buf, "caf\x82!", sizeof buf), 5);
  EXPECT_STREQ(buf, "CAF\x90!");
  EXPECT_EQ(STR_uppercpy_tbl(g, buf, "abcdef", 4), 3);  // always terminated
  EXPECT_STREQ(buf, "ABC");
  char t[] = "mixed Case \x82";
  STR_toupper_buf(g, t);
  EXPECT_STREQ(t, "MIXED CASE \x90");

  ASSERT_EQ(STR_set_charset(g, "sv8859"), 0);
  EXPECT_EQ(STR_toupper(g, 0xE9), 0xC9);  // e-acute in ISO 8859-1
  EXPECT_EQ(STR_toupper(g, 0x82), 0x82);  // a control there
  ASSERT_EQ(STR_set_charset(g, "7bit"), 0);
  EXPECT_EQ(STR_toupper(g, 0x82), 0x82);
  EXPECT_EQ(STR_toupper(g, 'q'), 'Q');
  // A null kernel record reads the built-in "english" set.
  EXPECT_EQ(STR_toupper(nullptr, kE_acute), static_cast<unsigned char>(kE_ACUTE));
}

int shout_cmp(_GsvRec*, const char*, const char*) { return 42; }

TEST_F(StrTest, UnknownNamesAndOverrides) {
  ASSERT_EQ(STR_set_charset(g, "klingon"), 0);
  EXPECT_EQ(std::string(STR_cs(g)->name), "klingon");  // kept for .lng
  EXPECT_EQ(STR_toupper(g, kE_acute), static_cast<unsigned char>(kE_acute));
  EXPECT_EQ(STR_set_charset(g, "a-name-that-is-much-longer-than-31"), -2);
  EXPECT_EQ(std::string(STR_cs(g)->name), "klingon");  // unchanged

  StrCharset over;
  std::memset(&over, 0, sizeof over);
  over.strcmp = shout_cmp;
  over.decimal_point = ',';
  ASSERT_EQ(STR_set_charset(g, "deutsch", &over), 0);
  EXPECT_EQ(STR_strcmp(g, "a", "a"), 42);
  EXPECT_EQ(STR_stricmp(g, "a", "A"), 0);  // not overridden
  EXPECT_EQ(STR_cs(g)->decimal_point, ',');
  ASSERT_EQ(STR_set_charset_english(g), 0);
  EXPECT_EQ(STR_strcmp(g, "a", "a"), 0);
  EXPECT_EQ(STR_cs(g)->decimal_point, '.');

  EXPECT_EQ(STR_set_charmap(g, "latin1", 1), 0);
  EXPECT_STREQ(STR_get_charmap(g), "latin1");
  ASSERT_EQ(STR_set_charset(g, "svenska"), 0);
  EXPECT_STREQ(STR_get_charmap(g), "latin1");  // survives a charset change
  EXPECT_EQ(STR_init_charset(g), 0);  // no language loader: nothing to do
}

std::string g_lng_path;
int good_lng(_GsvRec*, const char* path, StrCharset* cs) {
  g_lng_path = path;
  cs->decimal_point = ',';
  cs->toupper['q'] = 'Z';
  return 0;
}
int bad_lng(_GsvRec*, const char*, StrCharset* cs) {
  cs->toupper['q'] = '?';  // half-done work must not leak into the record
  return MSG_FAIL;
}

TEST_F(StrTest, LanguageFileRefinesCharset) {
  // A charset name that is an absolute path lets the test place the file.
  std::string name = "/tmp/zelstr" + std::to_string(getpid());
  std::string file = name + ".lng";
  ASSERT_EQ(STR_set_charset(g, name.c_str()), 0);
  EXPECT_EQ(STR_init_charset(g), 0);  // no file: the built-in set stays
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("language: {}\n", f);
  std::fclose(f);
  EXPECT_EQ(STR_init_charset(g), 0);  // no reader registered: unchanged
  EXPECT_EQ(STR_toupper(g, 'q'), 'Q');

  STR_set_lang_loader(bad_lng);
  EXPECT_EQ(STR_init_charset(g), -2);
  EXPECT_EQ(STR_toupper(g, 'q'), 'Q');
  EXPECT_EQ(STR_cs(g)->decimal_point, '.');

  STR_set_lang_loader(good_lng);
  EXPECT_EQ(STR_init_charset(g), 0);
  EXPECT_EQ(g_lng_path, file);
  EXPECT_EQ(STR_toupper(g, 'q'), 'Z');
  EXPECT_EQ(STR_cs(g)->decimal_point, ',');
  STR_set_lang_loader(nullptr);
  std::remove(file.c_str());
}

// Bounded copies never write past the buffer: a cut copy ends in a
// terminator, a checked copy that would be cut is refused.
TEST_F(StrTest, BoundedCopiesStayInTheBuffer) {
  char b[8];
  std::memset(b, 'x', sizeof b);
  EXPECT_EQ(STR_0ncpy(g, b, "abc", 1), 0);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 'x');
  EXPECT_EQ(STR_0ncpy(g, b, nullptr, 8), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(STR_0ncpy(g, b, "abcdefghij", 8), 7);
  EXPECT_STREQ(b, "abcdefg");
  EXPECT_EQ(STR_0cpy_checked(g, b, "abcdefgh", 8), -2);  // refused, not cut
  EXPECT_STREQ(b, "");
  EXPECT_EQ(STR_0cpy_checked(g, b, "abcdefg", 8), 7);
  EXPECT_EQ(STR_0len(g, nullptr), 0);
  EXPECT_EQ(STR_0len(g, "four"), 4);
}

// Tokens skip runs of separators; the end gives null again and again.
TEST_F(StrTest, TokensSkipRunsOfSeparators) {
  char line[] = ",,one,two;;three";
  char* cur = line;
  std::vector<std::string> toks;
  while (char* t = STR_strtok(g, &cur, ",;")) toks.push_back(t);
  EXPECT_EQ(toks, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(STR_strtok(g, &cur, ",;"), nullptr);
}

// Numbers: decimal or hexadecimal (0x, x), leading space skipped, no sign
// but '-', saturating at the largest long.
TEST_F(StrTest, NumbersFromText) {
  struct { const char* in; long out; } atol_cases[] = {
      {" 0x1F", 31}, {"-12abc", -12}, {"\t\n 42", 42}, {"x1f", 31},
      {"X10", 16}, {"0X7fffffff", 0x7fffffffL}, {"", 0}, {"abc", 0},
      {"- 5", 0}, {"+5", 0}, {"007", 7}, {"4294967296", 4294967296L},
      {"99999999999999999999999", LONG_MAX},
  };
  for (auto& c : atol_cases) EXPECT_EQ(STR_atol(c.in), c.out) << c.in;
  EXPECT_EQ(tohex('a'), 10);
  EXPECT_EQ(tohex('F'), 15);
  EXPECT_EQ(tohex('g'), -2);
  EXPECT_STREQ(UTL_valstr(1), "fname");
  EXPECT_STREQ(UTL_valstr(7), "?");
}

struct Reader {
  const char* p;
  static int next(void* self) {
    auto* r = static_cast<Reader*>(self);
    return *r->p ? static_cast<unsigned char>(*r->p++) : -1;
  }
};

TEST(StrEscapes, Backslash) {
  struct { const char* in; int out; int next; } cases[] = {
      {"n", 10, -2},  {"t", 9, -2},   {"e", 27, -2},  {"b", 8, -2},
      {"v", 11, -2},  {"\n", 256, -2}, {"x41", 0x41, -2}, {"xg1", -32754, -2},
      {"x4", -32754, -2}, {"101", 65, -2}, {"7z", 7, 'z'}, {"12", 10, -1},
      {"400", -32754, -2}, {"q", 'q', -2}, {"", -1, -2},
  };
  for (auto& c : cases) {
    Reader r{c.in};
    int next = 0;
    EXPECT_EQ(STR_backslash(Reader::next, &r, &next), c.out) << c.in;
    EXPECT_EQ(next, c.next) << c.in;
  }
}

TEST(StrEscapes, UnparseParseRoundTripAllBytes) {
  char all[256];
  for (int i = 0; i < 256; ++i) all[i] = char(i);
  char esc[4 * 256 + 1];
  int n = STR_strUnparse(nullptr, all, 256, esc, sizeof esc);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(esc[i]);
    EXPECT_TRUE(c >= 32 && c != 127 && c != 255) << i;  // printable only
  }
  char back[257];
  ASSERT_EQ(STR_strParse(nullptr, esc, n, back, sizeof back), 256);
  EXPECT_EQ(std::memcmp(all, back, 256), 0);

  char b[16];
  EXPECT_EQ(STR_strUnparse(nullptr, "\x7f", 1, b, sizeof b), 4);
  EXPECT_STREQ(b, "\\177");
  EXPECT_EQ(STR_strUnparse(nullptr, "a\"b'\\\n", -1, b, sizeof b), 10);
  EXPECT_STREQ(b, "a\\\"b\\'\\\\\\n");
  EXPECT_EQ(STR_strUnparse(nullptr, "\x01\x01", 2, b, 8), -2);  // no room
  // Parse: hex with one or two digits, octal, continuation; bad escapes
  // and overflow are errors.
  EXPECT_EQ(STR_strParse(nullptr, "\\x4a\\x9Z\\101\\\nq", -1, b, sizeof b), 5);
  EXPECT_EQ(std::string(b, 5), "J\tZAq");
  EXPECT_EQ(STR_strParse(nullptr, "\\xZ", -1, b, sizeof b), -2);
  EXPECT_EQ(STR_strParse(nullptr, "\\777", -1, b, sizeof b), -2);
  EXPECT_EQ(STR_strParse(nullptr, "abc\\", -1, b, sizeof b), -2);
  EXPECT_EQ(STR_strParse(nullptr, "abcdef", -1, b, 4), -2);
}

TEST_F(StrTest, WildcardTestAndPrefix) {
  struct { const char* pat; int test; int prefix; int plen; } cases[] = {
      {"plain", 0, 0, 5},     {"abc*", 1, 1, 3},   {"*", 1, 1, 0},
      {"ab*c", 1, 0, 2},      {"ab?", 1, 0, 2},    {"a!", 1, 0, 1},
      {"x[ab]", 1, 0, 1},     {"{a,b}", 1, 0, 0},  {"a\\*", 1, 0, 1},
      {"ab**", 1, 0, 2},      {"[ab", -2, -2, 0},  {"ab]", -2, -2, 2},
      {"{a,b", -2, -2, 0},    {"a}", -2, -2, 1},   {"[]]x", 1, 0, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(STR_wildcard_test(g, c.pat, -1), c.test) << c.pat;
    int plen = -1;
    EXPECT_EQ(STR_wildcard_prefix(g, c.pat, &plen), c.prefix) << c.pat;
    EXPECT_EQ(plen, c.plen) << c.pat;
  }
  EXPECT_EQ(STR_wildcard_test(g, "abc*", 3), 0);  // length bounds the scan
}

TEST_F(StrTest, WildcardMatch) {
  struct { const char* pat; const char* text; int nocase; int out; } cases[] = {
      {"{ab,cd}*", "cdx", 0, 1},   {"{ab,cd}*", "acx", 0, 0},
      {"[^a-c]x", "bx", 0, 0},     {"[^a-c]x", "dx", 0, 1},
      {"a*b", "aXXb", 0, 1},       {"a*b", "aXXbc", 0, 0},
      {"a**?c", "abc", 0, 1},      {"a?c", "ac", 0, 0},
      {"a!c", "abc", 0, 1},        {"*", "", 0, 1},
      {"", "", 0, 1},              {"", "a", 0, 0},
      {"a\\*", "a*", 0, 1},        {"a\\*", "ab", 0, 0},
      {"[a\\]]", "]", 0, 1},       {"[]]", "]", 0, 1},
      {"HELLO*", "hello world", 1, 1}, {"HELLO*", "hello world", 0, 0},
      {"[A-C]x", "bX", 1, 1},      {"{a,b{c,d}}e", "bde", 0, 1},
      {"*{x,y}z", "qqyz", 0, 1},   {"caf\x90", "CAF\x82", 1, 1},
      {"[a-c", "a", 0, -2},
  };
  for (auto& c : cases)
    EXPECT_EQ(STR_wildcard_match(g, c.pat, c.text, -1, c.nocase), c.out)
        << c.pat << " / " << c.text;
  EXPECT_EQ(STR_wildcard_match(g, "ab", "abc", 2, 0), 1);  // text length
  // Many stars against a long text that does not match must stay fast.
  std::string text(2000, 'a');
  EXPECT_EQ(STR_wildcard_match(g, "a*a*a*a*a*a*a*a*a*b", text.c_str(), -1, 0), 0);
}

TEST_F(StrTest, WildcardGroups) {
  struct { const char* pat; const char* text; int out; } cases[] = {
      {"{,x}y", "y", 1},          {"{,x}y", "xy", 1},
      {"{a,b}{c,d}", "bc", 1},    {"{a,b}{c,d}", "ba", 0},
      {"\\{a,b\\}", "{a,b}", 1}, {"\\{a,b\\}", "a", 0},
      {"{[,x],y}z", ",z", 1},     {"{[,x],y}z", "yz", 1},
      {"{a*,b}c", "axxc", 1},     {"{a*,b}c", "bxc", 0},
      {"x{a,{b,{c,d}}}y", "xdy", 1}, {"{ab,a}bc", "abc", 1},
      {"*{x,y}*", "--y--", 1},     {"a,b", "a,b", 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(STR_wildcard_match(g, c.pat, c.text, -1, 0), c.out)
        << c.pat << " / " << c.text;
  // Repeated groups that all fail must not try every combination, and
  // deep nesting must not exhaust the stack.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "{a,a}";
  EXPECT_EQ(STR_wildcard_match(g, (many + "b").c_str(), std::string(40, 'a').c_str(), -1, 0), 0);
  EXPECT_EQ(STR_wildcard_match(g, many.c_str(), std::string(40, 'a').c_str(), -1, 0), 1);
  std::string deep = std::string(50000, '{') + "a" + std::string(50000, '}');
  EXPECT_EQ(STR_wildcard_match(g, deep.c_str(), "a", -1, 0), 1);
  EXPECT_EQ(STR_wildcard_match(g, deep.c_str(), "b", -1, 0), 0);
}

TEST_F(StrTest, SubstringsAndSubtokens) {
  const char* t = "The Quick brown fox";
  EXPECT_EQ(STR_substr(g, t, "Quick", -1, -1), t + 4);
  EXPECT_EQ(STR_substr(g, t, "quick", -1, -1), nullptr);
  EXPECT_EQ(STR_isubstr(g, t, "QUICK", -1, -1), t + 4);
  EXPECT_EQ(STR_substr(g, t, "fox", 10, -1), nullptr);  // beyond the length
  EXPECT_EQ(STR_substr(g, t, "", -1, -1), t);

  EXPECT_EQ(STR_subtoken(g, t, "quick BR*", 0), 1);
  EXPECT_EQ(STR_subtoken(g, t, "quick fox", 0), 0);  // words must follow
  EXPECT_EQ(STR_subtoken(g, t, "uick", 0), 0);       // whole words only
  EXPECT_EQ(STR_subtoken(g, t, "f?x", 0), 1);
  EXPECT_EQ(STR_subtoken(g, t, "quick", 1), 0);      // exact case
  EXPECT_EQ(STR_subtoken(g, "a-b, c", "b c", 0), 1);
  std::string longpat(133, 'a');
  EXPECT_EQ(STR_subtoken(g, t, longpat.c_str(), 0), -2);

  ASSERT_EQ(STR_set_charset(g, "7bit"), 0);
  const unsigned char* sort = STR_cs(g)->sort;
  EXPECT_EQ(STR_nextchari(g, sort, 'a'), 'B');  // skips a's case partner
  EXPECT_EQ(STR_nextchari(g, sort, 'Y'), 'Z');
  EXPECT_EQ(STR_nextchari(g, sort, 255), 255);   // nothing above
}

TEST_F(StrTest, DottedPrefixes) {
  char name[8];
  EXPECT_EQ(STR_pfxget(g, ".title.word", name, sizeof name), 7);
  EXPECT_STREQ(name, "title");
  EXPECT_EQ(STR_pfxget(g, "word", name, sizeof name), -1);
  EXPECT_EQ(STR_pfxget(g, ".open", name, sizeof name), -2);
  EXPECT_EQ(STR_pfxget(g, ".toolongname.x", name, sizeof name), -2);
  EXPECT_EQ(pfxeq(g, "title.", "TITLE"), 1);
  EXPECT_EQ(pfxeq(g, "title", "titles"), 0);

  char pfx[16], rest[16];
  EXPECT_EQ(STR_prefix(g, ".au.smith", "body", pfx, 16, rest, 16), 0);
  EXPECT_STREQ(pfx, ".au.");
  EXPECT_STREQ(rest, "smith");
  EXPECT_EQ(STR_prefix(g, "smith", "body", pfx, 16, rest, 16), 0);
  EXPECT_STREQ(pfx, ".body.");
  EXPECT_STREQ(rest, "smith");
  EXPECT_EQ(STR_prefix(g, "smith", "averyverylongdefault", pfx, 16, rest, 16), -2);
}

TEST_F(StrTest, MakeArgv) {
  char line[] = "  cmd \"two words\" 'it\\'s' a\\ b  last";
  int count = -1;
  EXPECT_EQ(UTL_makeargv(g, line, nullptr, &count, 0), 0);  // count only
  EXPECT_EQ(count, 5);
  char* argv[8];
  EXPECT_EQ(UTL_makeargv(g, line, argv, &count, 8), 0);
  ASSERT_EQ(count, 5);
  std::vector<std::string> got(argv, argv + count);
  EXPECT_EQ(got, (std::vector<std::string>{"cmd", "two words", "it's", "a b", "last"}));
  EXPECT_EQ(argv[5], nullptr);

  char many[] = "a b c d";
  char* small[3];
  EXPECT_EQ(UTL_makeargv(g, many, small, &count, 3), -2);  // no silent cut
  EXPECT_EQ(count, 2);
  EXPECT_EQ(small[2], nullptr);
}

// --- Formatter ----------------------------------------------------------

std::string last_error;
void catch_error(_GsvRec*, const char* text) { last_error = text; }
int msg_text(_GsvRec*, long n, char* buf, int size) {
  if (n != MN_TASK_INIT) return MSG_FAIL;
  return STR_0ncpy(nullptr, buf, "Task package unavailable", size);
}

template <class... A>
std::string fmt(const char* f, const A&... a) {
  char buf[256];
  int n = STR_sprintf(nullptr, buf, sizeof buf, f, a...);
  if (n < 0) return "ERR" + std::to_string(n);
  EXPECT_EQ(n, int(std::strlen(buf)));
  return buf;
}

TEST(StrFormat, Conversions) {
  const char* nul = nullptr;
  EXPECT_EQ(fmt("[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 7, 7), "[   42|42   |-0042|+7| 7]");
  EXPECT_EQ(fmt("%x %X %#x %o %#o %u", 255, 255, 255, 8, 8, 3000000000u), "ff FF 0xff 10 010 3000000000");
  EXPECT_EQ(fmt("%x %d", -1, -2147483647 - 1), "ffffffff -2147483648");
  EXPECT_EQ(fmt("%ld %lx", 5000000000L, -1L), "5000000000 ffffffffffffffff");
  EXPECT_EQ(fmt("%.3d|%.0d|%8.3x", 7, 0, 10), "007||     00a");
  EXPECT_EQ(fmt("%c%c|%-3c|", 'o', 'k', 'x'), "ok|x  |");
  EXPECT_EQ(fmt("%s|%.2s|%6s|%-6s|", "abc", "abc", "abc", "abc"), "abc|ab|   abc|abc   |");
  EXPECT_EQ(fmt("%s", nul), "<nil>");
  EXPECT_EQ(fmt("%*d|%-*s|%.*s", 4, 1, 3, "a", 2, "xyz"), "   1|a  |xy");
  EXPECT_EQ(fmt("100%%"), "100%");
  EXPECT_EQ(fmt("%r %R %R %R %r", 1994, 1994, 0, 4, 3999), "mcmxciv MCMXCIV 0 IV mmmcmxcix");
  EXPECT_EQ(fmt("%R|%R", 65536, 65535).substr(0, 6), "65536|");
  EXPECT_EQ(fmt("%R", 65535), std::string(65, 'M') + "DXXXV");
  EXPECT_EQ(fmt("%$2s %$1s", "a", "b"), "b a");
  EXPECT_EQ(fmt("%$1s=%$1s %$2d", "x", 5), "x=x 5");
  EXPECT_EQ(fmt("%$1*$2d|", 7, 4), "   7|");
  EXPECT_EQ(fmt("%d %s", 1, "x", "extra"), "1 x");  // extras are ignored
  EXPECT_EQ(fmt("%v|", nul), "|");
}

TEST(StrFormat, BadFormatsAreErrors) {
  STR_set_error_fn(catch_error);
  struct { const char* f; } bad[] = {
      {"%q"}, {"abc %"}, {"%$1s %$3s"}, {"%$0d"}, {"%$1d %d"},
      {"%$1d %$1s"}, {"%lq"}, {"%$$c"}, {"%*$0d"},
  };
  for (auto& b : bad) {
    last_error.clear();
    char buf[64] = "untouched";
    EXPECT_EQ(STR_sprintf(nullptr, buf, sizeof buf, b.f, 1, 2, 3), -2) << b.f;
    EXPECT_STREQ(buf, "") << b.f;
    EXPECT_EQ(last_error, std::string("STR_sprintf: Invalid format (") + b.f + ")");
  }
  // Arguments that do not match the format are errors, never garbage.
  EXPECT_EQ(fmt("%d", "text"), "ERR-2");
  EXPECT_EQ(fmt("%s", 12), "ERR-2");
  EXPECT_EQ(fmt("%d %d", 1), "ERR-2");
  EXPECT_EQ(fmt("%t", 5), "ERR-2");
  // A stamp is no portable number and a number is no stamp: "%f" would
  // read 8 bytes of a 4-byte stamp, "%0t" would overwrite the number.
  uint32_t stamp = 7;
  unsigned char number[8] = {0x3F, 0xF8};
  const auto* vf = reinterpret_cast<const VFLOAT*>(number);
  EXPECT_EQ(fmt("%f", &stamp), "ERR-2");
  EXPECT_EQ(fmt("%$1d %$2f", 1, &stamp), "ERR-2");
  EXPECT_EQ(fmt("%t", vf), "ERR-2");
  EXPECT_EQ(fmt("%0t", vf), "ERR-2");
  EXPECT_EQ(number[0], 0x3F);
  EXPECT_EQ(number[2], 0);
  EXPECT_EQ(fmt("%f", vf), "ERR");  // the right pointer; no number package here
  STR_set_error_fn(nullptr);
}

TEST(StrFormat, BoundedOutput) {
  char buf[8];
  EXPECT_EQ(STR_sprintf(nullptr, buf, 5, "%s", "abcdefgh"), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(STR_sprintf(nullptr, buf, 1, "%d", 123), 0);
  EXPECT_STREQ(buf, "");
  buf[0] = 'z';
  EXPECT_EQ(STR_sprintf(nullptr, buf, 0, "%d", 123), 0);
  EXPECT_EQ(buf[0], 'z');  // size < 1 writes nothing
  EXPECT_EQ(STR_sprintf(nullptr, buf, 8, "%100000d", 1), 7);
}

TEST(StrFormat, EngineConversions) {
  // m: message text through the message package's hook.
  STR_set_msgtext_fn(msg_text);
  EXPECT_EQ(fmt("[%m]", MN_TASK_INIT), "[Task package unavailable]");
  EXPECT_EQ(fmt("[%m]", 5), "[5]");
  STR_set_msgtext_fn(nullptr);
  // v: the file name in external form (here: unchanged).
  EXPECT_EQ(fmt("%v", "a/b"), "a/b");
  // f without the portable-number package reads ERR.
  int dummy = 0;
  EXPECT_EQ(fmt("%f", &dummy), "ERR");
  // t: elapsed seconds since a stamp; "0" resets the stamp.
  uint32_t stamp = STR_milli() - 2500;
  std::string el = fmt("%t", &stamp);
  EXPECT_EQ(el.substr(0, 2), "2.") << el;
  EXPECT_EQ(el.size(), 5u);
  fmt("%0t", &stamp);
  EXPECT_EQ(fmt("%t", &stamp).substr(0, 2), "0.");
  // S: through the output character map.
  _GsvRec* g = static_cast<_GsvRec*>(std::calloc(1, sizeof(_GsvRec)));
  STR_initialize(g);
  unsigned char map[256];
  for (int i = 0; i < 256; ++i) map[i] = static_cast<unsigned char>(i);
  map['a'] = 'A';
  g->cs.outmap = map;
  char buf[16];
  EXPECT_EQ(STR_sprintf(g, buf, sizeof buf, "%S|%s", "banana", "banana"), 13);
  EXPECT_STREQ(buf, "bAnAnA|banana");
  std::free(g);
  // $: the saved system error number and its text.
  StrFmtErrno e{2, "No such file", 0};
  StrArg none[1];
  EXPECT_EQ(STR_format(nullptr, buf, sizeof buf, "%$$d:%$$s", none, 0, &e), 14);
  EXPECT_STREQ(buf, "2:No such file");
  EXPECT_EQ(e.used, 1);
}

TEST(StrFormat, CVarargsEntry) {
  char buf[64];
  EXPECT_EQ(STR_vsprintf_c(nullptr, buf, sizeof buf, "%d %ld %s %x %c", -5, 5000000000L, "s", 255u, 'q'), 20);
  EXPECT_STREQ(buf, "-5 5000000000 s ff q");
  EXPECT_EQ(STR_vsprintf_c(nullptr, buf, sizeof buf, "%$2s-%$1d", 7, "x"), 3);
  EXPECT_STREQ(buf, "x-7");
  EXPECT_EQ(STR_vsprintf_c(nullptr, buf, sizeof buf, "%*d", 3, 1), 3);
  EXPECT_EQ(STR_vsprintf_c(nullptr, buf, sizeof buf, "%$1s %$3s", "a", "b", "c"), -2);
}

// --- Scanner ------------------------------------------------------------

TEST(StrScan, Directives) {
  int i = 0, n = 0;
  long x = 0;
  short h = 0;
  char word[8];
  EXPECT_EQ(STR_sscanf(nullptr, "  -42 0x1F hello rest", "%d %x %s%n", &i, &x, word, &n), 3);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(x, 31);
  EXPECT_STREQ(word, "hello");
  EXPECT_EQ(n, 16);
  EXPECT_EQ(STR_sscanf(nullptr, "12345", "%2hd%*d", &h), 1);
  EXPECT_EQ(h, 12);
  EXPECT_EQ(STR_sscanf(nullptr, "a=5", "a=%d", &i), 1);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(STR_sscanf(nullptr, "b=5", "a=%d", &i), 0);  // literal mismatch
  EXPECT_EQ(STR_sscanf(nullptr, "7", "%d %d", &i, &n), 1);  // text ends
  EXPECT_EQ(STR_sscanf(nullptr, "abc", "%d", &i), 0);
  // A word that does not fit its buffer, a bad directive or a target of
  // the wrong kind is an error.
  EXPECT_EQ(STR_sscanf(nullptr, "toolongword", "%s", word), -2);
  EXPECT_EQ(STR_sscanf(nullptr, "1", "%q", &i), -2);
  EXPECT_EQ(STR_sscanf(nullptr, "1", "%s", &i), -2);
  EXPECT_EQ(STR_sscanf(nullptr, "1.5", "%f", &i), -2);
}

}  // namespace
