// Language files, sort orders, stem tables in language files, character
// maps and the conversion calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/stem.h"
#include "engine/index/chr.h"
#include "engine/index/index_pkgs.h"
#include "tests/support/support.h"

using zeltest::Kernel;
using zeltest::ScratchDir;

namespace {

// Wraps a body in the control line, the language braces and the closing $$, so that a case spells
// out only its own entries. The body must end with a newline because the closing brace is appended
// straight after it.
std::string Lang(const std::string& body) {
  return "$control: 1\nlanguage:\n{\n" + body + "}\n$$\n";
}

TEST(LanguageFile, SortOrderRanksListedBytesFirst) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // The number after text is the index the string starts at. In TOUPPER, 97 is 'a', so a, b and c
  // become X, Y and Z, and 'd' is the first entry left alone.
  dir.Write("l.lng", Lang(" decimal: \",\"\n table: SORTORDER\n {\n  text: 0 \"CBA\"\n }\n"
                          " table: TOUPPER\n {\n  text: 97 \"XYZ\"\n }\n"));
  // A copy of the session's character set: the parse fills this local struct and the one behind
  // k.gsv stays as it was for later use.
  StrCharset cs = *STR_cs(k.gsv);
  ASSERT_EQ(CHR_parse(k.gsv, dir.P("l.lng").c_str(), &cs), 0) << k.log.Text();
  EXPECT_EQ(cs.sort['C'], 1);
  EXPECT_EQ(cs.sort['B'], 2);
  EXPECT_EQ(cs.sort['A'], 3);
  // Byte 1 is not listed, so it takes the first rank after the three listed bytes, 3 + 1 = 4. Byte
  // 0 keeps rank 0, below everything else.
  EXPECT_EQ(cs.sort[1], 4);
  EXPECT_EQ(cs.sort[0], 0);
  EXPECT_EQ(cs.toupper['a'], 'X');
  EXPECT_EQ(cs.toupper['d'], 'D');  // untouched
  EXPECT_EQ(cs.decimal_point, ',');
}

TEST(LanguageFile, BadTablesFailAndLeaveTheCharsetAlone) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // Each body breaks one rule: seven letters from 250 would reach index 256, one past the last
  // byte; "ABA" ranks A twice; and the stemmer names a driver that does not exist.
  struct Case {
    const char* body;
    int msg;
  } cases[] = {
      {" table: CTYPE\n {\n  text: 250 \"abcdefg\"\n }\n", MN_CHR_OVERFLOW},
      {" table: SORTORDER\n {\n  text: 0 \"ABA\"\n }\n", MN_CHR_SORT_DUP},
      {" stemmer: no-such-stemmer-driver\n", MN_CHR_FAILED},
  };
  for (const Case& c : cases) {
    // Without this, a message logged by an earlier case would satisfy the checks of a later one.
    k.log.Clear();
    dir.Write("b.lng", Lang(c.body));
    StrCharset cs = *STR_cs(k.gsv);
    // Taken before the parse, so that the memcmp shows a failed parse leaving not even part of a
    // table behind.
    const StrCharset before = cs;
    EXPECT_EQ(CHR_parse(k.gsv, dir.P("b.lng").c_str(), &cs), -2) << c.body;
    EXPECT_TRUE(k.log.Saw(c.msg)) << c.body << k.log.Text();
    EXPECT_TRUE(k.log.Saw(MN_CHR_FAILED));
    EXPECT_EQ(0, std::memcmp(&cs, &before, sizeof cs));
  }
}

TEST(LanguageFile, StemTablesAndTheirErrors) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // One rule and one label are enough to follow a word through: "ing" maps to nothing and jumps to
  // "again", where a doubled final letter is reduced. So hopping becomes hopp and then HOP, three
  // letters, in upper case.
  dir.Write("s.lng", Lang(" stemtable:\n {\n  minlen: 3\n  map: ing \"\" again\n"
                          "  label: again\n  {\n   position: -1\n  }\n  doubles: \"\"\n }\n"));
  StrCharset cs = *STR_cs(k.gsv);
  ASSERT_EQ(CHR_parse(k.gsv, dir.P("s.lng").c_str(), &cs), 0) << k.log.Text();
  // The parsed stem table hangs off the character set as an untyped pointer, hence the casts
  // below; it must be there before LngStemTable can use it.
  ASSERT_NE(cs.ext[1], nullptr);
  char out[64];
  EXPECT_EQ(LngStemTable(k.gsv, static_cast<StemTable*>(cs.ext[1]), out, "hopping", 64), 3);
  EXPECT_STREQ(out, "HOP");
  // "at" is shorter than the minlen of 3, and the result is its own length, 2.
  EXPECT_EQ(LngStemTable(k.gsv, static_cast<StemTable*>(cs.ext[1]), out, "at", 64), 2);
  // In turn: a label declared twice, a jump to a label that is declared nowhere, and a label with
  // an empty name.
  struct Case {
    std::string body;
    int msg;
  } cases[] = {
      {"  label: x\n  label: x\n", MN_STEM_LABEL_DUP},
      {"  map: a b nowhere\n", MN_STEM_LABEL_UNDEF},
      {"  label: \"\"\n", MN_STEM_LABEL_EMPTY},
  };
  std::string many;
  // 1001 identical rules are each valid alone; only their number makes the parse fail with
  // MN_STEM_TOOMANY.
  for (int i = 0; i < 1001; ++i) many += "  map: a b\n";
  for (const Case& c : cases) {
    k.log.Clear();
    dir.Write("e.lng", Lang(" stemtable:\n {\n" + c.body + " }\n"));
    StrCharset e = *STR_cs(k.gsv);
    EXPECT_EQ(CHR_parse(k.gsv, dir.P("e.lng").c_str(), &e), -2) << c.body;
    EXPECT_TRUE(k.log.Saw(c.msg)) << c.body;
  }
  k.log.Clear();
  dir.Write("m.lng", Lang(" stemtable:\n {\n" + many + " }\n"));
  StrCharset m = *STR_cs(k.gsv);
  EXPECT_EQ(CHR_parse(k.gsv, dir.P("m.lng").c_str(), &m), -2);
  EXPECT_TRUE(k.log.Saw(MN_STEM_TOOMANY));
}

TEST(CharMap, ExportKeepsTheSmallerByteAndTildeForUnmapped) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  // Both bytes from 200 on, 200 and 201, import to 0x41, so three outside bytes now share 'A' and
  // the map cannot be reversed exactly.
  dir.Write("m.chm",
            "$control: 1\ncharmap:\n{\n table: twice\n {\n  text: 200 \"\\x41\\x41\"\n }\n}\n$$\n");
  CMapRec* first = nullptr;
  ASSERT_EQ(CMAP_parse(k.gsv, dir.P("m.chm").c_str(), &first), 0) << k.log.Text();
  ASSERT_NE(first, nullptr);
  // A parsed map is found by the name after "table:". Import and export are separate tables of 256
  // bytes, the second derived from the first.
  const unsigned char* imp = CMAP_get_import(k.gsv, "twice");
  const unsigned char* exp = CMAP_get_export(k.gsv, "twice");
  ASSERT_TRUE(imp && exp);
  EXPECT_EQ(imp[200], 'A');
  EXPECT_EQ(imp[201], 'A');
  EXPECT_EQ(imp[7], 7);      // bytes the file leaves out stay themselves
  EXPECT_EQ(exp['A'], 65);   // 65, 200 and 201 import to A: the smallest wins
  EXPECT_EQ(exp[200], '~');  // no outside byte maps to 200 any more
  EXPECT_EQ(CMAP_get_import(k.gsv, "none"), nullptr);
  EXPECT_TRUE(k.log.Saw(MN_CMAP_NOTFOUND));
  // Two letters from 255 need index 256, so the table overflows. The record pointer may be null
  // when the caller does not want it.
  dir.Write("o.chm", "$control: 1\ncharmap:\n{\n table: over\n {\n  text: 255 \"ab\"\n }\n}\n$$\n");
  EXPECT_EQ(CMAP_parse(k.gsv, dir.P("o.chm").c_str(), nullptr), -2);
  EXPECT_TRUE(k.log.Saw(MN_CMAP_OVERFLOW));
}

TEST(CharMap, Shipped8859MapAndConversions) {
  Kernel k(ZelIndexPackages);
  // No file has been parsed here, so the map is there from the start.
  const unsigned char* imp = CMAP_get_import(k.gsv, "8859");
  ASSERT_NE(imp, nullptr);
  EXPECT_EQ(imp[0xE9], 0x82);  // e acute
  EXPECT_EQ(imp['a'], 'a');
  bool seen[256] = {};
  // 256 inputs that reach all 256 outputs cannot reach one of them twice, so export can undo
  // import without loss, unlike the map "twice" above.
  for (int b = 0; b < 256; ++b) seen[imp[b]] = true;
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(seen[b]) << b;  // one to one
  // The shipped file holds the same table.
  ScratchDir dir;
  std::string file = std::string(ZEL_BUILD_INSTALL_DIR) + "/common/8859.chm";  // installed
  std::string text = zeltest::Slurp(file);
  ASSERT_FALSE(text.empty());
  size_t at = text.find("table: 8859");
  // Both strings are 11 characters long. Under the new name the lookup cannot return the built-in
  // map, so the comparison really covers the bytes read from the file.
  text.replace(at, 11, "table: copy");
  dir.Write("copy.chm", text);
  ASSERT_EQ(CMAP_parse(k.gsv, dir.P("copy.chm").c_str(), nullptr), 0) << k.log.Text();
  EXPECT_EQ(0, std::memcmp(CMAP_get_import(k.gsv, "copy"), kCMap8859, 256));

  VduCharMap* map = nullptr;
  ASSERT_EQ(VduCharMapBind(k.gsv, "8859", &map), 0);
  char* in = VduStrImport(k.gsv, map, "caf\xe9");
  EXPECT_STREQ(in, "caf\x82");
  char* out = VduStrExport(k.gsv, map, in);
  EXPECT_STREQ(out, "caf\xe9");
  char small[4];
  // Four characters and the terminator need 5 bytes, one more than the buffer has; the call
  // returns that size.
  EXPECT_EQ(VduStrNImport(k.gsv, map, small, "caf\xe9", sizeof small), 5);
  EXPECT_STREQ(small, "");  // does not fit: empty
  std::string big(40000, 'x');
  char* cut = VduStrImport(k.gsv, map, big.c_str());
  // Text that is too long is cut to 32751 characters and still returned, not refused.
  EXPECT_EQ(std::strlen(cut), 32751u);
  const char* texts[] = {"\xe9", "", "b"};
  char** arr = nullptr;
  ASSERT_EQ(VduCharMapArray(k.gsv, map, VDU_IMPORT, texts, 3, &arr), 0);
  EXPECT_STREQ(arr[0], "\x82");
  EXPECT_STREQ(arr[1], "");
  VduCharMapArrayFree(k.gsv, arr, 3);
  VduStrFree(k.gsv, in);
  VduStrFree(k.gsv, out);
  VduStrFree(k.gsv, cut);
  VduCharMapUnbind(k.gsv, map);
  // Starts as a non-null junk value, so the last check shows that the call itself stored null.
  VduCharMap* none = reinterpret_cast<VduCharMap*>(1);
  EXPECT_EQ(VduCharMapBind(k.gsv, "", &none), 0);
  EXPECT_EQ(none, nullptr);
}


// The heap forms: copies in the caller's heap, freed with it (by colour,
// block by block, or all at once); without a heap the plain copies.
TEST(CharMap, ConversionsIntoAGivenHeap) {
  Kernel k(ZelIndexPackages);
  VduCharMap* map = nullptr;
  ASSERT_EQ(VduCharMapBind(k.gsv, "8859", &map), 0);
  Heap* heap = HEAP_create(k.gsv, 4, 4, "CMapTest");
  ASSERT_NE(heap, nullptr);
  // One colour for all three strings, so that a single HEAP_free_color can release them together.
  const int kTag = 7;
  char* in = VduStrImportX(k.gsv, heap, kTag, map, "caf\xe9");
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in, "caf\x82");
  // A block size above zero shows that the string lies in this heap and not in ordinary memory.
  EXPECT_GT(HEAP_block_size(k.gsv, heap, in), 0u);
  char* out = VduStrExportX(k.gsv, heap, kTag, map, in);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "caf\xe9");
  std::string big(40000, 'x');
  char* cut = VduStrImportX(k.gsv, heap, kTag, map, big.c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::strlen(cut), 32751u);
  EXPECT_EQ(HEAP_free_color(k.gsv, heap, kTag), 0);  // all three go with their colour
  // Without a heap the colour has nothing to act on, and the copy must go back through VduStrFree.
  char* plain = VduStrImportX(k.gsv, nullptr, kTag, map, "\xe9");
  EXPECT_STREQ(plain, "\x82");
  VduStrFree(k.gsv, plain);

  // The null entry checks that a missing text comes out as an empty string in its own slot,
  // without shifting "b".
  const char* texts[] = {"\xe9", "", nullptr, "b"};
  char** arr = nullptr;
  ASSERT_EQ(VduCharMapArrayX(k.gsv, map, VDU_IMPORT, texts, 4, &arr, heap), 0);
  EXPECT_STREQ(arr[0], "\x82");
  EXPECT_STREQ(arr[1], "");
  EXPECT_STREQ(arr[2], "");
  EXPECT_STREQ(arr[3], "b");
  EXPECT_GT(HEAP_block_size(k.gsv, heap, arr), 0u);
  // The strings go first, because the array, a heap block of its own, holds the only pointers to
  // them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(HEAP_free(k.gsv, heap, arr[i]), 0);
  EXPECT_EQ(HEAP_free(k.gsv, heap, arr), 0);
  const char* internal[] = {"caf\x82", "b"};
  ASSERT_EQ(VduCharMapArrayX(k.gsv, map, VDU_EXPORT, internal, 2, &arr, nullptr), 0);
  EXPECT_STREQ(arr[0], "caf\xe9");
  EXPECT_STREQ(arr[1], "b");
  VduCharMapArrayFree(k.gsv, arr, 2);
  EXPECT_EQ(HEAP_check(k.gsv, heap, 0), 0);
  EXPECT_EQ(HEAP_destroy(k.gsv, heap), 0);
  VduCharMapUnbind(k.gsv, map);
}

}  // namespace
