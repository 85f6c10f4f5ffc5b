// Operator table: the stored rows, lookup by name with aliases and
// modifiers, printing, precedence, filter dissection, relational tests and
// the name tables' publication only when complete.
#include "engine/query/tpop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/text/date.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/query_pkgs.h"
#include "engine/storage/vfloat.h"

namespace {

// Each test runs against a freshly initialised environment held in gsv, so name tables, localised
// names and the time offset that one test sets do not reach the next. The two short helpers wrap
// lookup and printing, which lets a case read as text in, code out, or the reverse.
class TpOpTest : public ::testing::Test {
 protected:
  // The options start zeroed, so just the debug flags and skip_prefs differ from the defaults. The
  // assertion is fatal: if initialisation fails, gtest skips the test body instead of running it
  // without a usable gsv.
  void SetUp() override {
    UtlInitOptions o{};
    o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
    o.skip_prefs = 1;
    ZelQueryPackages();
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
  }
  void TearDown() override { UTL_destroy(gsv, 1); }
  // Leaving arg out passes null, for cases that look at the code alone. A result of 0 is how a
  // refused name shows up in the tests below.
  OpCode by(const char *t, long *arg = nullptr) { return TpOp_byname(gsv, t, arg); }
  // Copies the text into a std::string at once, so the result stays valid however often the
  // printer's rotating buffers are reused.
  std::string pr(OpCode c, long arg = 0) { return TpOp_name_withoparg(gsv, c, arg); }
  _GsvRec *gsv = nullptr;
};

// The acc column is a mask over the modifier bits in the last column: Word's 0x600 is Case 0x200
// plus Many 0x400, and Near's 0xc00 is Many plus Order 0x800. Message numbers do not follow the
// row number throughout: row 34 has 0xa2, but row 35 has 0xa8 and row 36 has 0xa7.
TEST_F(TpOpTest, RowsAreTheStoredOnes) {
  // The whole table, row by row: row numbers are stored on disk (carda
  // sets, outlines, pre-tokenised query text) and never change.  Near also
  // takes Many, so "<Many> <Order> Near/5" is one operator.
  struct { uint32_t row; const char *name; uint16_t prec, ev, res, msg, flags, acc, bit; } rows[] = {
      {0, "None", 0, 0, 0, 0x80, 0, 0, 0},
      {1, "_Assign", 80, 0, 0, 0x81, 0, 0, 0},
      {2, "Not", 75, 0, 0, 0x82, 0, 0, 0x100},
      {3, "Case", 75, 0, 0, 0x83, 0, 0, 0x200},
      {4, "Many", 75, 0, 0, 0x84, 0, 0, 0x400},
      {5, "Accrue", 70, 1, 8, 0x85, 0, 0, 0},
      {6, "Or", 70, 1, 8, 0x86, 0, 0, 0},
      {7, "_Average", 70, 1, 8, 0x87, 4, 0, 0},
      {8, "And", 70, 1, 8, 0x88, 0, 0, 0},
      {9, "_System", 60, 0, 0, 0x89, 5, 0, 0},
      {10, "_Sql", 60, 0, 0, 0x8a, 5, 0, 0},
      {11, "All", 50, 2, 1, 0x8b, 0, 0xc00, 0},
      {12, "Paragraph", 45, 2, 1, 0x8c, 0, 0xc00, 0},
      {13, "Sentence", 40, 2, 1, 0x8d, 0, 0xc00, 0},
      {14, "Phrase", 30, 2, 1, 0x8e, 0, 0xc00, 0},
      {15, "Any", 25, 2, 1, 0x8f, 0, 0x400, 0},
      {16, "Carda", 20, 0, 0, 0x90, 0, 0, 0},
      {17, "Field", 20, 0, 0, 0x91, 0, 0, 0},
      {18, "Word", 10, 3, 1, 0x92, 1, 0x600, 0},
      {19, "Stem", 10, 3, 1, 0x93, 1, 0x400, 0},
      {20, "Soundex", 10, 3, 1, 0x94, 1, 0x400, 0},
      {21, "Thesaurus", 10, 3, 1, 0x95, 3, 0x400, 0},
      {22, "Wildcard", 10, 3, 1, 0x96, 1, 0x600, 0},
      {23, "=", 55, 4, 1, 0x97, 1, 0x300, 0},
      {24, ">", 55, 4, 1, 0x98, 1, 0x300, 0},
      {25, "<", 55, 4, 1, 0x99, 1, 0x300, 0},
      {26, ">=", 55, 4, 1, 0x9a, 1, 0x300, 0},
      {27, "<=", 55, 4, 1, 0x9b, 1, 0x300, 0},
      {28, "Substring", 55, 4, 1, 0x9c, 1, 0x300, 0},
      {29, "Starts", 55, 4, 1, 0x9d, 1, 0x300, 0},
      {30, "Ends", 55, 4, 1, 0x9e, 1, 0x300, 0},
      {31, "Matches", 55, 4, 1, 0x9f, 1, 0x300, 0},
      {32, "_Sec", 55, 4, 1, 0xa0, 1, 0x300, 0},
      {33, "Through", 55, 4, 1, 0xa1, 1, 0x300, 0},
      {34, "Contains", 55, 4, 1, 0xa2, 1, 0x300, 0},
      {35, "Typo", 10, 3, 1, 0xa8, 3, 0x400, 0},
      {36, "Suggest", 10, 3, 1, 0xa7, 3, 0x400, 0},
      {37, "_Leaf", 10, 0, 0, 0xa4, 0, 0, 0},
      {38, "_Comb", 70, 0, 0, 0xa5, 0, 0, 0},
      {39, "_Phrs", 30, 0, 0, 0xa6, 0, 0, 0},
      {40, "Near", 35, 2, 8, 0xa9, 0, 0xc00, 0},
      {41, "Recent", 55, 0, 8, 0xaa, 5, 0, 0},
      {42, "_ZoneType", 48, 0, 1, 0xac, 0, 0xc00, 0},
      {43, "In", 48, 2, 1, 0xab, 0, 0x400, 0},
      {44, "Order", 75, 0, 0, 0xad, 0, 0, 0x800},
      {45, "Sum", 70, 1, 8, 0xae, 0, 0, 0},
      {46, "Product", 70, 1, 8, 0xaf, 0, 0, 0},
      {47, "Complement", 70, 1, 8, 0xb0, 8, 0, 0},
      {48, "YesNo", 70, 1, 8, 0xb1, 8, 0, 0},
  };
  // Must come before the loops: it stops the test when a row is added to the table but not here,
  // and it keeps the next loop, which counts to TPOP_ROWS, inside the local array.
  ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t)TPOP_ROWS);
  for (uint32_t i = 0; i < TPOP_ROWS; i++) ASSERT_EQ(rows[i].row, i);
  for (auto &r : rows) {
    const TpOpDescRow &d = TpOpDesc[r.row];
    EXPECT_STREQ(d.name, r.name);
    EXPECT_EQ(d.precedence, r.prec) << r.name;
    EXPECT_EQ(d.evtype, r.ev) << r.name;
    EXPECT_EQ(d.result, r.res) << r.name;
    EXPECT_EQ(d.message, r.msg) << r.name;
    EXPECT_EQ(d.flags, r.flags) << r.name;
    EXPECT_EQ(d.accepts, r.acc) << r.name;
    EXPECT_EQ(d.modbit, r.bit) << r.name;
  }
  // Every row's display name comes from the catalogue and equals its name
  // (the built-in table serves as the catalogue here).
  MSG_set_catalogue_ops(gsv, nullptr);
  ASSERT_EQ(MsgVdbInit(gsv, nullptr, 0), 0);
  // Drops any name tables built so far, so the display names checked next are made after the
  // message catalogue was set up.
  TpOp_destroy(gsv);
  for (uint32_t i = 0; i < TPOP_ROWS; i++) EXPECT_STREQ(TpOp_display_name(gsv, i), TpOpDesc[i].name);
  char text[MSG_TEXT_MAX];
  // Reads by message number rather than by row: 0xa7 belongs to row 36, while row 35, Typo,
  // carries 0xa8. Swapping the two numbers would show here.
  EXPECT_EQ(MsgVdbRead(gsv, 0xa7, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "Suggest");
}

// Lookup has to take one operator with its modifiers and an optional number, in any letter case,
// and give 0 for what it cannot accept in full.
TEST_F(TpOpTest, LookupByName) {
  // Both start at -1, a value no case expects, so a lookup that fails to store its argument is
  // noticed.
  long arg = -1, arg2 = -1;
  // Bracketed and dashed spellings agree, modifiers and argument alike.
  EXPECT_EQ(by("<Many> <Order> Near/5", &arg), TPOP_NEAR | OP_MANY | OP_ORDER);
  EXPECT_EQ(arg, 5);
  EXPECT_EQ(by("Many-Order-Near 5", &arg2), TPOP_NEAR | OP_MANY | OP_ORDER);
  EXPECT_EQ(arg2, 5);
  // Near's accept mask 0xc00 lacks the Case bit 0x200, and here that refuses the whole text.
  EXPECT_EQ(by("<Case> Near/5"), 0u);
  EXPECT_EQ(by("<Order> Near/5", &arg), TPOP_NEAR | OP_ORDER);
  EXPECT_EQ(arg, 5);
  // Reset because arg still holds 5 from the lookup above, which would let the next check pass
  // even if nothing were written.
  arg = -1;
  EXPECT_EQ(by("Order-Near 5", &arg), TPOP_NEAR | OP_ORDER);
  EXPECT_EQ(arg, 5);
  EXPECT_EQ(by("<Many> <Order> Phrase"), TPOP_PHRASE | OP_MANY | OP_ORDER);
  EXPECT_EQ(by("Not Not Word"), 0u);
  // Stem does not accept Case either (its mask is 0x400), but here the modifier is dropped and the
  // operator kept. Or, in the next case, is refused instead, so the two outcomes must be kept
  // apart.
  EXPECT_EQ(by("Case Stem"), (OpCode)TPOP_STEM);
  EXPECT_EQ(by("Case Or"), 0u);
  // A modifier standing alone comes back as its own operator code, not as the OP_ flag bit it sets
  // on another operator. Two modifiers with no operator to carry them give 0, as "Not Case" shows.
  EXPECT_EQ(by("Not"), (OpCode)TPOP_NOT);
  EXPECT_EQ(by("order"), (OpCode)TPOP_ORDER);
  EXPECT_EQ(by("Not Case"), 0u);
  // This spelling has no row of its own: it is the "=" row with the Not bit set, and a further
  // Case adds to it because that row's mask 0x300 allows both.
  EXPECT_EQ(by("!="), TPOP_EQ | OP_NOT);
  EXPECT_EQ(by("Case !="), TPOP_EQ | OP_NOT | OP_CASE);
  // The two-character signs must be recognised whole; stopping after the first character would
  // turn ">=" into ">".
  EXPECT_EQ(by(">="), (OpCode)TPOP_GE);
  EXPECT_EQ(by(">"), (OpCode)TPOP_GT);
  EXPECT_EQ(by("<="), (OpCode)TPOP_LE);
  EXPECT_EQ(by("<"), (OpCode)TPOP_LT);
  // Aliases lead to rows whose display names are different: "wordgroup" to Any and "FILTER" to
  // Field.
  EXPECT_EQ(by("wordgroup"), (OpCode)TPOP_ANY);
  EXPECT_EQ(by("FILTER"), (OpCode)TPOP_FIELD);
  EXPECT_EQ(by("<Case><Wildcard>"), TPOP_WILDCARD | OP_CASE);
  EXPECT_EQ(by("And Or"), 0u);
  EXPECT_EQ(by("Wor"), 0u);  // names match over their whole length
  EXPECT_EQ(by("<Case><Many<Word>"), TPOP_WORD | OP_CASE | OP_MANY);
  EXPECT_EQ(by((std::string(200000, '<') + "Word").c_str()), (OpCode)TPOP_WORD);  // no deep recursion
  EXPECT_EQ(by("Bogus"), 0u);
  // Set to -1 so that the 0 expected afterwards proves the argument was written, not left alone.
  arg = -1;
  EXPECT_EQ(by("Word 7", &arg), (OpCode)TPOP_WORD);
  EXPECT_EQ(arg, 0);  // the argument is only handed out for Near
  // The largest signed 32-bit value is still a valid distance; the twelve-digit number that
  // follows is beyond it.
  EXPECT_EQ(by("Near/2147483647", &arg), (OpCode)TPOP_NEAR);
  EXPECT_EQ(arg, 2147483647);
  EXPECT_EQ(by("Near/123456789012", &arg), 0u);  // refused, not cut to another distance
  // Localised names replace the display names for lookup.
  ASSERT_EQ(TpOp_opname_load(gsv, "near", "Nahe"), 0);
  EXPECT_EQ(by("Nahe/3", &arg), (OpCode)TPOP_NEAR);
  EXPECT_EQ(arg, 3);
  // The localised name takes the place of the built-in one rather than joining it, so "Near" is
  // unknown until the loaded names are cleared.
  EXPECT_EQ(by("Near"), 0u);
  TpOp_opname_load_clear(gsv);
  EXPECT_EQ(by("Near"), (OpCode)TPOP_NEAR);
}

TEST_F(TpOpTest, PrintingAndItsRoundTrip) {
  // Relational operators print as bare signs, with Not folded into "!="; the word operators below
  // get angle brackets.
  EXPECT_EQ(pr(TPOP_EQ | OP_NOT), "!=");
  EXPECT_EQ(pr(TPOP_GT), ">");
  EXPECT_EQ(pr(TPOP_NEAR), "<Near>");
  // The argument appears after a slash when it is not 0; with 0, as in the case above, the plain
  // name is printed.
  EXPECT_EQ(pr(TPOP_NEAR, 5), "<Near/5>");
  EXPECT_EQ(pr(TPOP_NEAR | OP_MANY | OP_ORDER, 12), "<Many><Order><Near/12>");
  // Modifiers print in a fixed order, Not, Many, Case, Order, whatever order the flags are
  // combined in here.
  EXPECT_EQ(pr(TPOP_WORD | OP_NOT | OP_CASE | OP_MANY), "<Not><Many><Case><Word>");
  EXPECT_EQ(pr(TPOP_ASSIGN), "<_Assign>");
  // The four modifiers take 5 + 6 + 6 + 7 = 24 characters, which leaves 7 for "<Paragr"; the full
  // text would need 35.
  EXPECT_EQ(pr(TPOP_PARAGRAPH | OP_NOT | OP_MANY | OP_CASE | OP_ORDER), "<Not><Many><Case><Order><Paragr");  // cut at 31
  // Four rotating buffers: four results stay valid together.
  const char *p[4];
  // Calls the printer directly because pr would copy each result and hide a reused buffer. The
  // codes from TPOP_ALL run through All, Paragraph, Sentence and Phrase.
  for (int i = 0; i < 4; i++) p[i] = TpOp_name_withoparg(gsv, TPOP_ALL + i, 0);
  EXPECT_STREQ(p[0], "<All>");
  EXPECT_STREQ(p[3], "<Phrase>");
  // What prints reads back.
  for (OpCode c : {(OpCode)(TPOP_NEAR | OP_ORDER), (OpCode)(TPOP_EQ | OP_NOT | OP_CASE),
                   (OpCode)(TPOP_WORD | OP_MANY), (OpCode)TPOP_LE, (OpCode)(TPOP_PHRASE | OP_ORDER)}) {
    long arg;
    EXPECT_EQ(by(pr(c, 4).c_str(), &arg), c) << pr(c, 4);
  }
}

TEST_F(TpOpTest, PredicatesAndPrecedence) {
  EXPECT_TRUE(TpOp_iscarda(TPOP_AND));
  EXPECT_TRUE(TpOp_iscarda(TPOP_WORD));
  EXPECT_FALSE(TpOp_iscarda(TPOP_EQ));
  EXPECT_TRUE(TpOp_isfilter(TPOP_CONTAINS | OP_NOT));
  EXPECT_TRUE(TpOp_isexpand(TPOP_TYPO));
  EXPECT_FALSE(TpOp_isimplemented(TPOP_SQL));
  EXPECT_TRUE(TpOp_isunary(TPOP_COMPLEMENT));
  EXPECT_EQ(TpOp_ismodifier(TPOP_ORDER), 0x800u);
  // Gives 0 although the stored row for Carda says 20, so callers must ask this function rather
  // than read the table. That 0 is also why Carda is refused as a parent further down.
  EXPECT_EQ(TpOp_precedence(TPOP_CARDA), 0);
  EXPECT_EQ(TpOp_evres(TPOP_PHRASE), 1);
  // Many changes the result type from the stored 1 to 8, so the modifier bits must still be on the
  // code when this is asked.
  EXPECT_EQ(TpOp_evres(TPOP_PHRASE | OP_MANY), 8);
  // The last argument chooses the direction: 1 sets the modifier, -1 clears it. An operator that
  // does not accept the modifier, such as And with mask 0, is returned unchanged.
  EXPECT_EQ(TpOp_modify(TPOP_WORD, TPOP_CASE, 1), TPOP_WORD | OP_CASE);
  EXPECT_EQ(TpOp_modify(TPOP_WORD | OP_CASE, TPOP_CASE, -1), (OpCode)TPOP_WORD);
  EXPECT_EQ(TpOp_modify(TPOP_AND, TPOP_CASE, 1), (OpCode)TPOP_AND);
  // Copied modifiers are filtered by the receiving operator's mask: Stem accepts 0x400, so Many is
  // carried over and Case is lost.
  EXPECT_EQ(TpOp_copymods(TPOP_STEM, TPOP_WORD | OP_CASE | OP_MANY), TPOP_STEM | OP_MANY);
  EXPECT_EQ(TpOp_ismod(TPOP_WORD | OP_MANY, TPOP_MANY), 0x400u);

  // The arguments are parent, then child; 0 allows the nesting and -2 refuses it.
  EXPECT_EQ(TpOp_valid_precedence(TPOP_AND, TPOP_PHRASE), 0);    // accrual takes anything
  EXPECT_EQ(TpOp_valid_precedence(TPOP_WORD, TPOP_WORD), -2);    // terminal
  EXPECT_EQ(TpOp_valid_precedence(TPOP_CARDA, TPOP_WORD), -2);   // parent type 0
  EXPECT_EQ(TpOp_valid_precedence(TPOP_PHRASE, 0), 0);           // no child
  EXPECT_EQ(TpOp_valid_precedence(TPOP_PHRASE, TPOP_FIELD), -2); // child type 0
  // Precedence has to fall on the way down: Sentence (40) may hold Phrase (30), and the reverse in
  // the next case is refused.
  EXPECT_EQ(TpOp_valid_precedence(TPOP_SENTENCE, TPOP_PHRASE), 0);
  EXPECT_EQ(TpOp_valid_precedence(TPOP_PHRASE, TPOP_SENTENCE), -2);
  // By its stored precedence of 25 Any could not hold Paragraph at 45; ranked as All, at 50, it
  // can.
  EXPECT_EQ(TpOp_valid_precedence(TPOP_ANY, TPOP_PARAGRAPH), 0);  // Any counts as All
  EXPECT_EQ(TpOp_valid_precedence(TPOP_NEAR, TPOP_NEAR), -2);     // strictly lower under Near
  EXPECT_EQ(TpOp_valid_precedence(TPOP_NEAR, TPOP_PHRASE), 0);
}

// A filter is split into field, operator and value; the buffer sizes given here are part of what
// is tested.
TEST_F(TpOpTest, FilterDissection) {
  char field[16], value[64];
  OpCode code = 0;
  // Blanks around the parts and the enclosing quotes are removed, while the blank inside the
  // quoted value stays.
  ASSERT_EQ(TpOp_filter_dissect(gsv, "  title  Starts  \"Big Data\"  ", field, sizeof field, &code, value,
                                sizeof value), 0);
  EXPECT_STREQ(field, "title");
  EXPECT_EQ(code, (OpCode)TPOP_STARTS);
  EXPECT_STREQ(value, "Big Data");
  ASSERT_EQ(TpOp_filter_dissect(gsv, "size >= 100", field, sizeof field, &code, value, sizeof value), 0);
  EXPECT_EQ(code, (OpCode)TPOP_GE);
  ASSERT_EQ(TpOp_filter_dissect(gsv, "a != 'x'", field, sizeof field, &code, value, sizeof value), 0);
  EXPECT_EQ(code, TPOP_EQ | OP_NOT);
  EXPECT_STREQ(value, "x");
  ASSERT_EQ(TpOp_filter_dissect(gsv, "a = ''", field, sizeof field, &code, value, sizeof value), 0);
  EXPECT_STREQ(value, "''");  // two characters: quotes kept
  // Near is a known operator but not a relational one, so knowing the name is not enough to make a
  // filter. The two cases after it lack a value and lack everything.
  EXPECT_EQ(TpOp_filter_dissect(gsv, "title Near x", field, sizeof field, &code, value, sizeof value), -2);
  EXPECT_EQ(TpOp_filter_dissect(gsv, "title =", field, sizeof field, &code, value, sizeof value), -2);
  EXPECT_EQ(TpOp_filter_dissect(gsv, "   ", field, sizeof field, &code, value, sizeof value), -2);
  // A field name longer than the caller's room is refused, not cut.
  EXPECT_EQ(TpOp_filter_dissect(gsv, "averyverylongfieldname = 1", field, sizeof field, &code, value,
                                sizeof value), -2);
  // Fifteen characters and the terminator just fill the 16-byte field buffer; the
  // sixteen-character name in the next case no longer fits.
  EXPECT_EQ(TpOp_filter_dissect(gsv, "abcdefghijklmno = 1", field, sizeof field, &code, value, sizeof value), 0);
  EXPECT_EQ(TpOp_filter_dissect(gsv, "abcdefghijklmnop = 1", field, sizeof field, &code, value, sizeof value), -2);
}

// The first string is the stored value and the second the query's, which matters for Starts, Ends
// and Matches. Letter case counts only with the Case bit. Operators that are no string test answer
// 0, and adding Not to _Sec does not turn that into 1.
TEST_F(TpOpTest, StringTests) {
  struct { OpCode code; const char *a, *b; int want; } cases[] = {
      {TPOP_EQ, "Apple", "apple", 1},            {TPOP_EQ | OP_CASE, "Apple", "apple", 0},
      {TPOP_EQ | OP_NOT, "Apple", "apple", 0},   {TPOP_EQ, "Apple", "Apples", 0},
      {TPOP_SUBSTRING, "Big Data Inc", "DATA", 1}, {TPOP_SUBSTRING | OP_CASE, "Big Data", "DATA", 0},
      {TPOP_STARTS, "Report 1998", "report", 1}, {TPOP_STARTS, "Rep", "Report", 0},
      {TPOP_ENDS, "Report 1998", "1998", 1},     {TPOP_ENDS, "98", "1998", 0},
      {TPOP_MATCHES, "Report.txt", "rep*.TXT", 1}, {TPOP_MATCHES | OP_CASE, "Report.txt", "rep*.TXT", 0},
      {TPOP_MATCHES | OP_CASE, "Report.txt", "Rep*.txt", 1},
      {TPOP_CONTAINS, "the quick brown fox", "QUICK brown", 1},
      {TPOP_CONTAINS, "the quick brown fox", "qu* brown", 1},
      {TPOP_CONTAINS, "the quick brown fox", "fox quick", 0},
      {TPOP_CONTAINS, "", "x", 0},
      {TPOP_LT, "abc", "abd", 1},                {TPOP_GT, "abcd", "abc", 1},
      {TPOP_LE, "abc", "ABC", 1},                {TPOP_GE, "ab", "abc", 0},
      {TPOP_SEC, "a", "a", 0},                   {TPOP_SEC | OP_NOT, "a", "a", 0},
      {TPOP_THROUGH, "a", "a", 0},               {TPOP_AND, "a", "a", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(TpOp_strtest(gsv, c.code, c.a, c.b, -1, -1), c.want) << pr(c.code) << " " << c.a << " " << c.b;
  // A malformed pattern matches nothing, and Not does not turn that into
  // a match of every document.
  for (OpCode c : {(OpCode)TPOP_MATCHES, (OpCode)(TPOP_MATCHES | OP_NOT)})
    EXPECT_EQ(TpOp_strtest(gsv, c, "abc", "[ab", -1, -1), 0) << pr(c);
  // A 200-character pattern is handled like the malformed one: 0 with and without Not. An ordinary
  // miss, checked just after, does become 1 under Not.
  std::string longPat(200, 'x');
  for (OpCode c : {(OpCode)TPOP_CONTAINS, (OpCode)(TPOP_CONTAINS | OP_NOT)})
    EXPECT_EQ(TpOp_strtest(gsv, c, "abc", longPat.c_str(), -1, -1), 0) << pr(c);
  EXPECT_EQ(TpOp_strtest(gsv, TPOP_CONTAINS | OP_NOT, "abc", "xyz", -1, -1), 1);
  EXPECT_EQ(TpOp_strtest(gsv, TPOP_EQ, nullptr, "", -1, -1), 1);  // absent counts as empty
  // A length of 3 limits the first string to "abc", which equals the pattern; -1 takes a string up
  // to its terminator.
  EXPECT_EQ(TpOp_strtest(gsv, TPOP_EQ, "abcdef", "abc", 3, -1), 1);
}

TEST_F(TpOpTest, NumberAndSecurityTests) {
  EXPECT_EQ(TpOp_inttest(TPOP_LT, -5, 3), 1);
  // A query value beyond 32 bits does not wrap into the stored range.
  EXPECT_EQ(TpOp_inttest(TPOP_LT, 5, 5000000000LL), 1);
  EXPECT_EQ(TpOp_inttest(TPOP_GT, 5, -5000000000LL), 1);
  // 5000000000 less 2^32 is 705032704, so cutting the query value to 32 bits would make these two
  // equal.
  EXPECT_EQ(TpOp_uinttest(TPOP_EQ, 705032704u, 5000000000ULL), 0);
  // 0xFFFFFFFB is 4294967291 here; read as a signed number it would be -5 and wrongly count as
  // less than 3.
  EXPECT_EQ(TpOp_uinttest(TPOP_LT, 0xFFFFFFFB, 3), 0);
  EXPECT_EQ(TpOp_inttest(TPOP_CONTAINS, 3, 3), 1);
  EXPECT_EQ(TpOp_inttest(TPOP_GE | OP_NOT, 3, 3), 0);
  EXPECT_EQ(TpOp_inttest(TPOP_STARTS, 3, 3), 0);
  // Starts has no meaning for numbers and answers 0 either way, whereas Not does invert a real
  // comparison such as the >= above.
  EXPECT_EQ(TpOp_inttest(TPOP_STARTS | OP_NOT, 3, 3), 0);
  // security words: (document, user)
  EXPECT_EQ(TpOp_security_okay(4, 0), 1);
  // The order of the words matters: against user word 5, document word 6 passes and 4 does not. In
  // the next pair, 0x100 is among the bits of 0x300 and passes, while 0x400 is not and fails.
  EXPECT_EQ(TpOp_security_okay(6, 5), 1);
  EXPECT_EQ(TpOp_security_okay(4, 5), 0);
  EXPECT_EQ(TpOp_security_okay(0x100, 0x300), 1);
  EXPECT_EQ(TpOp_security_okay(0x400, 0x300), 0);
  EXPECT_EQ(TpOp_security_okay(0xFFFFFFFF, 0x80000001), 0);  // negative document word
  VFLOAT a, b;
  VFLOAT_import(gsv, "2.5", &a);
  VFLOAT_import(gsv, "-1e3", &b);
  // "-1e3" is -1000, so sign and exponent must both be read for 2.5 to be the greater.
  EXPECT_EQ(TpOp_floattest(gsv, TPOP_GT, &a, &b), 1);
  EXPECT_EQ(TpOp_floattest(gsv, TPOP_EQ, &a, &a), 1);
  EXPECT_EQ(TpOp_floattest(gsv, TPOP_EQ | OP_NOT, &a, &a), 0);
}

// A date bound that falls on local midnight stands for the range from that midnight up to, but not
// including, the next one. The offsets, in minutes, check that midnight is taken in local time and
// not in UTC.
TEST_F(TpOpTest, DateBoundOnLocalMidnightMeansTheWholeDay) {
  for (int offset : {0, 60, -300}) {
    VDATE_set_gmtoff(gsv, offset);
    // Takes off the seconds since local midnight. With offset 60, 3000003600 % 86400 is 22800,
    // giving 2999977200, and adding the hour back gives a multiple of 86400. For -300 the unsigned
    // sum wraps but still comes out right.
    uint32_t midnight = 3000000000u - (3000000000u + offset * 60) % 86400;  // a local midnight
    uint32_t noon = midnight + 43200, next = midnight + 86400;
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_EQ, noon, midnight), 1) << offset;
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_EQ, next, midnight), 0);
    // Greater-than begins at the next midnight, so noon of the same day is not later than the
    // bound.
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_GT, noon, midnight), 0);
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_GT, next, midnight), 1);
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_LE, noon, midnight), 1);
    // Noon lies inside the bound's day, so it is not before it, although <= holds for it.
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_LT, noon, midnight), 0);
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_EQ | OP_NOT, noon, midnight), 0);
    // One second past midnight is exact.
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_EQ, noon, midnight + 1), 0);
    EXPECT_EQ(TpOp_datetest(gsv, TPOP_EQ, midnight + 1, midnight + 1), 1);
    uint32_t xm = (uint32_t)(1000000 * 1440 - offset);  // minutes: a local midnight
    // The same rule counted in minutes: 700 is within the 1440 of a day, so it equals the midnight
    // bound. Moving the bound by one minute makes the comparison exact.
    EXPECT_EQ(TpOp_xdatetest(gsv, TPOP_EQ, xm + 700, xm), 1);
    EXPECT_EQ(TpOp_xdatetest(gsv, TPOP_EQ, xm + 700, xm + 1), 0);
    EXPECT_EQ(TpOp_xdatetest(gsv, TPOP_GE, xm + 1440, xm), 1);
  }
}

TEST_F(TpOpTest, TablesArePublishedOnlyWhenComplete) {
  // Initialising the environment does not build the operator tables; they come into being later,
  // on demand or through TpOp_initialize.
  EXPECT_EQ(gsv->optable, nullptr);
  // Exhaust memory: no new segments, and the default heap filled up.
  MEM_safety(gsv, 1);
  std::vector<void *> hog;
  // Goes from large blocks to small, so the later rounds fill gaps that can no longer hold a
  // larger block. Each round ends when the heap returns null.
  for (size_t size : {4096u, 256u, 16u})
    while (void *p = HEAP_alloc(gsv, gsv->heap0, size, -1)) hog.push_back(p);
  EXPECT_EQ(TpOp_initialize(gsv), -2);
  EXPECT_EQ(gsv->optable, nullptr);  // nothing half built is left behind
  // Printing depends on the tables and falls back to a placeholder without them, unlike lookup in
  // the next check.
  EXPECT_STREQ(TpOp_name_withoparg(gsv, TPOP_AND, 0), "???");
  EXPECT_EQ(TpOp_byname(gsv, "And", nullptr), (OpCode)TPOP_AND);  // lookup still works on built-in names
  // The blocks must go back to the heap they came from, and the limit must be raised again, before
  // the retry can succeed.
  for (void *p : hog) HEAP_free(gsv, gsv->heap0, p);
  MEM_safety(gsv, 1 << 30);
  EXPECT_EQ(TpOp_initialize(gsv), 0);  // the next call retries
  EXPECT_NE(gsv->optable, nullptr);
  EXPECT_STREQ(TpOp_name_withoparg(gsv, TPOP_AND, 0), "<And>");
  // Clears the pointer as well as releasing the tables, which returns gsv to the state the test
  // started from.
  TpOp_destroy(gsv);
  EXPECT_EQ(gsv->optable, nullptr);
}

}  // namespace
