// Operations over carda trees in the session's default store: scratch
// tables and their recursion, the change stamp, the standard field names,
// finding cardas by value or by text (and the value forms read back), and
// the repair of trees whose operators stand where they may not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/crd.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

// Operator (with modifiers), value and children; weights and NOT shown.
std::string Tree(_GsvRec* gsv, CrdTopHandle h, int depth = 0) {
  // A link that leads back to an ancestor would recurse without end, so anything deeper than 50
  // levels prints as "...".
  if (depth > 50) return "...";
  OpCode op = CRD_op(gsv, h);
  // OP_ROW cuts the modifiers off the operator, which leaves the index into TpOpDesc. Of the
  // modifiers, just Order and Many are added back, so an expected string says nothing about the
  // others, such as OP_CASE.
  std::string s = TpOpDesc[op & OP_ROW].name;
  if (op & OP_ORDER) s += "+Order";
  if (op & OP_MANY) s += "+Many";
  if (const char* v = CRD_sugar_text(gsv, h, CRDA_VALUE)) s += std::string(":") + v;
  if (!CRD_sugar_int(gsv, h, CRDA_CHILD)) return s;
  s += "(";
  int n = 0;
  // The handles walked here are links, not cardas: CRD_nth_child gives the first link, and
  // CRD_link_child turns a link into the carda below it. A 0 ends the list.
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l), n++) {
    if (n > 100) return s + "...)";
    if (n) s += ",";
    CrdLinkInfo info{};
    CRDlnk_getinfo(gsv, l, &info);
    if (info.negate) s += "!";
    if (info.weight != CRD_NO_WEIGHT) s += "[" + std::to_string(info.weight) + "]";
    s += Tree(gsv, CRD_link_child(gsv, l), depth + 1);
  }
  return s + ")";
}

// Each test gets its own kernel and a session started without a system or user set. The helpers
// pass a null store, which means the session's default store, so whatever they build can be found
// by later calls that pass null too.
class CrdOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
  }
  // The children exist before their parent, and the position -1 puts each new link last, so the
  // list order is the child order. CRDlnk_create_noprec links without the precedence check; with
  // the checked call the misplaced trees the repair tests need could not be built. EXPECT is used
  // since a gtest ASSERT cannot stand in a function that returns a value.
  CrdTopHandle Op(OpCode op, std::initializer_list<CrdTopHandle> kids, const char* name = nullptr) {
    CrdTopHandle h = 0, l = 0;
    EXPECT_EQ(CRDtop_create(gsv, nullptr, name, op, &h), 0) << k.log.Text();
    for (CrdTopHandle c : kids) EXPECT_EQ(CRDlnk_create_noprec(gsv, &l, h, c, -1, nullptr), 0);
    return h;
  }
  CrdTopHandle W(const char* w, OpCode op = TPOP_WORD) {
    CrdTopHandle h = 0;
    EXPECT_EQ(CRDtop_create(gsv, nullptr, w, op, &h), 0) << k.log.Text();
    return h;
  }
  CrdTopHandle Zone(const char* zones, CrdTopHandle kid) {
    CrdTopHandle h = 0, l = 0;
    EXPECT_EQ(CRD_zone_create(gsv, nullptr, TPOP_IN, zones, &h), 0) << k.log.Text();
    EXPECT_EQ(CRDlnk_create_noprec(gsv, &l, h, kid, -1, nullptr), 0);
    return h;
  }
  // Counts the cardas of the default store, so a test can show that a call made nothing by
  // comparing the number before and after.
  long Count() {
    long n = 0;
    CRD_getinfo(gsv, nullptr, CRDI_NCARDAS, &n);
    return n;
  }
  // The kernel must be declared before gsv: members are initialised in the order of declaration,
  // and gsv is read from k.
  zeltest::Kernel k{ZelQueryPackages};
  _GsvRec* gsv = k.gsv;
};

TEST_F(CrdOps, ScratchTablesHoldTheirWidthAndRefuseBeyondTheCap) {
  struct {
    int width;
    // A value wider than the table is cut to its low bytes and the write still succeeds: 0x1FF in
    // a one-byte table reads back as 0xFF, 0x1FFFF in a two-byte one as 0xFFFF.
    uint32_t put, back;
  } cases[] = {{1, 0x1FF, 0xFF}, {2, 0x1FFFF, 0xFFFF}, {4, 0xDEADBEEF, 0xDEADBEEF}};
  CrdTopHandle h = W("cat");
  for (const auto& c : cases) {
    CrdTmp* t = nullptr;
    ASSERT_EQ(CRDtmp_create(gsv, &t, c.width), 0);
    EXPECT_EQ(CRDtmp_get(gsv, t, h), 0u) << "never written";
    ASSERT_EQ(CRDtmp_setx(gsv, t, h, c.put), 0);
    EXPECT_EQ(CRDtmp_get(gsv, t, h), c.back) << c.width;
    k.log.Clear();
    // The upper bits of a real handle are kept and its number is replaced by CRD_MAX_CARDAS, the
    // first number out of range. The write is refused with a message and a read gives 0, the same
    // as for an entry never written.
    EXPECT_EQ(CRDtmp_setx(gsv, t, (h & ~0xFFFFu) | CRD_MAX_CARDAS, 1), MSG_FAIL);
    EXPECT_EQ(CRDtmp_get(gsv, t, (h & ~0xFFFFu) | CRD_MAX_CARDAS), 0u);
    EXPECT_TRUE(k.log.Saw(MN_CRD_TMP_RANGE));
    ASSERT_EQ(CRDtmp_reset(gsv, t), 0);
    EXPECT_EQ(CRDtmp_get(gsv, t, h), 0u) << "emptied";
    ASSERT_EQ(CRDtmp_setx(gsv, t, h, 1), 0) << "usable after a reset";
    CRDtmp_destroy(gsv, t);
  }
  CrdTmp* t = nullptr;
  // Three is no supported width. The caller's pointer must stay null, so there is nothing to
  // destroy.
  EXPECT_EQ(CRDtmp_create(gsv, &t, 3), MSG_FAIL);
  EXPECT_EQ(t, nullptr);
}

TEST_F(CrdOps, RecursionFollowsTheModes) {
  CrdTopHandle w1 = W("a"), w2 = W("b"), w3 = W("c"), w4 = W("d");
  CrdTopHandle phrase = Op(TPOP_PHRASE, {w1, w2}), any = Op(TPOP_ANY, {w3});
  CrdTopHandle root = Op(TPOP_ACCRUE, {phrase, any, w4});
  struct {
    // Mode 0 marks the root and its children but does not go below the phrase or the Any. Mode 2
    // also goes below the Any, which adds c, and mode 1 goes everywhere.
    int mode;
    const char* marked;  // root phrase any a b c d
  } cases[] = {{0, "1110001"}, {1, "1111111"}, {2, "1110011"}};
  const CrdTopHandle all[] = {root, phrase, any, w1, w2, w3, w4};
  for (const auto& c : cases) {
    // The marks have to be cleared in each round: mode 1 marks all seven cardas, and without the
    // reset a and b would still hold 7 when mode 2 is read.
    ASSERT_EQ(CRD_data1_init(gsv), 0);
    ASSERT_EQ(CRD_data1_recurse(gsv, root, 7, c.mode), 0);
    std::string got;
    for (CrdTopHandle h : all) got += CRD_data1_get(gsv, h) == 7 ? '1' : '0';
    EXPECT_EQ(got, c.marked) << "mode " << c.mode;
  }
  // 300 does not fit one byte; a one-byte table would give back 44.
  ASSERT_EQ(CRD_data1_set(gsv, w1, 300), 0);
  EXPECT_EQ(CRD_data1_get(gsv, w1), 300u) << "two bytes wide";
}

TEST_F(CrdOps, ChangesMoveTheStampOn) {
  long stamp = -1;
  // The call compares the caller's stamp with the store's and brings it up to date. It returns 1
  // when they differed, so the second call in a row gives 0 until something changes. The starting
  // value -1 counts as different.
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 1);
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 0);
  CrdTopHandle h = W("cat");
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 1);
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 0);
  ASSERT_EQ(CRDtop_set_wordbody(gsv, h, "dog"), 0);
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 1);
}

TEST_F(CrdOps, StandardFieldNamesComeFromTheCatalogue) {
  EXPECT_STREQ(FIELD_translate(gsv, 0), "???") << "this kernel has no catalogue";
  // A second kernel, given the install tree, reads the catalogue that the fixture's kernel does
  // without. The three names take the numbers 0 to 2; 3 and -1 test both sides of that range.
  zeltest::Kernel full{ZelQueryPackages,
                       [](UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }};
  ASSERT_EQ(CRD_initialize(full.gsv), 0);
  const char* names[] = {"SCORE", "VALUE", "DOCNUM"};
  for (int n = 0; n < 3; n++) EXPECT_STREQ(FIELD_translate(full.gsv, n), names[n]);
  EXPECT_STREQ(FIELD_translate(full.gsv, 3), "???");
  EXPECT_STREQ(FIELD_translate(full.gsv, -1), "???");
}

TEST_F(CrdOps, ValueFormsReadBack) {
  // The text between backquotes is the word, and a backquote that is doubled or follows a
  // backslash stands for itself, so the first row reads as a, backquote, b. The number in square
  // brackets becomes arg, or 0 when there is none. The failing rows lack a word, use an operator
  // that takes no word, leave a parenthesis or quote open, or go on after the end.
  struct {
    const char* text;
    int rc;
    OpCode op;
    const char* word;
    long arg;
  } words[] = {
      {"(<Many> <Case> <Word>`a``b`)[3]", 0, TPOP_WORD | OP_MANY | OP_CASE, "a`b", 3},
      {"(Stem cats)", 0, TPOP_STEM, "cats", 0},
      {" ( <Wildcard> `ca\\`t*` ) [12] ", 0, TPOP_WILDCARD, "ca`t*", 12},
      {"<Soundex>`smith`", 0, TPOP_SOUNDEX, "smith", 0},
      {"(<Word>)", MSG_FAIL, 0, "", 0},
      {"(<Or> `x`)", MSG_FAIL, 0, "", 0},
      {"(<Word> `x`", MSG_FAIL, 0, "", 0},
      {"(<Word> `x`) trailing", MSG_FAIL, 0, "", 0},
      {"(<Word> `open)", MSG_FAIL, 0, "", 0},
  };
  for (const auto& c : words) {
    OpCode op = 0;
    char word[64] = "";
    // Starting from -1 shows that a form without brackets really writes 0 into arg.
    long arg = -1;
    EXPECT_EQ(CRDtxt_dissect_wordval(gsv, c.text, &op, word, sizeof word, &arg), c.rc) << c.text;
    // After a refusal the outputs are not looked at, so the op and word in the failing rows are
    // mere fillers.
    if (c.rc) continue;
    EXPECT_EQ(op, c.op) << c.text;
    EXPECT_STREQ(word, c.word) << c.text;
    EXPECT_EQ(arg, c.arg) << c.text;
  }
  // Modifiers may stand inside the parentheses or before them, and the word Field may be left out.
  // A filter needs a field, a filter operator and a value: Stem is refused as the operator, and so
  // is a form that ends after the equals sign.
  struct {
    const char* text;
    int rc;
    OpCode op;
    const char* field;
    const char* value;
  } filters[] = {
      {"(<Field> title <Substring> `a b`)", 0, TPOP_SUBSTRING, "title", "a b"},
      {"(<Case> <Not> Field author = smith)", 0, TPOP_EQ | OP_CASE | OP_NOT, "author", "smith"},
      {"<Case> (title <Substring> `big cats`)", 0, TPOP_SUBSTRING | OP_CASE, "title", "big cats"},
      {"(title = smith", MSG_FAIL, 0, "", ""},
      {"(<Field> title <Stem> x)", MSG_FAIL, 0, "", ""},
      {"(<Field> title =)", MSG_FAIL, 0, "", ""},
  };
  for (const auto& c : filters) {
    OpCode op = 0;
    char field[32] = "", value[32] = "";
    EXPECT_EQ(CRDtxt_dissect_filtval(gsv, c.text, &op, field, sizeof field, value, sizeof value),
              c.rc)
        << c.text;
    if (c.rc) continue;
    EXPECT_EQ(op, c.op) << c.text;
    EXPECT_STREQ(field, c.field) << c.text;
    EXPECT_STREQ(value, c.value) << c.text;
  }
  OpCode op = 0;
  // The word "longer" needs seven bytes with its terminator and the buffer has four.
  char small[4];
  long arg = 0;
  EXPECT_EQ(CRDtxt_dissect_wordval(gsv, "(<Word> `longer`)", &op, small, sizeof small, &arg),
            MSG_FAIL)
      << "a word that does not fit is refused, not cut";
}

TEST_F(CrdOps, CardasAreFoundByValueAndByText) {
  // The two cardas differ in operator and in case. A search for the Word "cats" has no exact
  // match, so it falls back to "Cats"; the Stem of the same text must not be taken instead.
  CrdTopHandle stem = W("cats", TPOP_STEM), word = W("Cats");
  CrdTopHandle classed = W("run", TPOP_STEM);
  // The selector 2 sets the operator's argument, here the word class 4. The searches below use it
  // to tell this carda from a "run" of class 0.
  ASSERT_EQ(CRDtop_set_op(gsv, classed, 2, TPOP_STEM, 4, 0), 0);
  CrdTopHandle filt = 0, named = Op(TPOP_OR, {stem}, "pets");
  ASSERT_EQ(CRD_filter_create(gsv, nullptr, nullptr, TPOP_SUBSTRING, "title", "big cats", &filt),
            0);

  CrdTopHandle h = 0;
  EXPECT_EQ(CRD_findword(gsv, nullptr, nullptr, "cats", TPOP_WORD, 0, &h), 0);
  EXPECT_EQ(h, word) << "case-blind when no exact value";
  EXPECT_EQ(CRD_findword(gsv, nullptr, nullptr, "cats", TPOP_STEM, 0, &h), 0);
  EXPECT_EQ(h, stem);
  EXPECT_EQ(CRD_findword(gsv, nullptr, nullptr, "run", TPOP_STEM, 0, &h), MSG_FAIL)
      << "the word class must match";
  EXPECT_EQ(CRD_findfilt(gsv, nullptr, nullptr, "TITLE", TPOP_SUBSTRING, "Big Cats", &h), 0);
  EXPECT_EQ(h, filt);
  // The operator is part of what is looked for: field and value match the filter above, but it was
  // made with Substring.
  EXPECT_EQ(CRD_findfilt(gsv, nullptr, nullptr, "title", TPOP_EQ, "big cats", &h), MSG_FAIL);

  long before = Count();
  // The find-or-create calls return 1 when the carda was there already and 0 when they made it,
  // which is why the count must not move until "dogs" is asked for.
  EXPECT_EQ(CRD_findfilt_create(gsv, nullptr, nullptr, "title", TPOP_SUBSTRING, "big cats", &h), 1);
  EXPECT_EQ(h, filt);
  EXPECT_EQ(CRD_findword_create(gsv, nullptr, nullptr, "cats", TPOP_STEM, 0, &h), 1);
  EXPECT_EQ(Count(), before) << "found, nothing made";
  EXPECT_EQ(CRD_findword_create(gsv, nullptr, nullptr, "dogs", TPOP_STEM, 0, &h), 0);
  EXPECT_EQ(Tree(gsv, h), "Stem:dogs");
  EXPECT_EQ(CRD_findfilt_create(gsv, nullptr, nullptr, "title", TPOP_EQ, "x", &h), 0);
  EXPECT_EQ(Tree(gsv, h), "=:title x");

  // every carda is found again from its printed text
  for (CrdTopHandle c : {stem, word, classed, filt, named}) {
    // The text belongs to the caller and goes back through CRD_print_free.
    char* text = CRDbplus_print(gsv, c, nullptr, 0, nullptr, 0);
    ASSERT_NE(text, nullptr);
    CrdTopHandle found = 0;
    EXPECT_EQ(CRD_findbytext(gsv, nullptr, text, &found), 0) << text;
    EXPECT_EQ(found, c) << text;
    CRD_print_free(text);
  }
  // A want of 0 means the text must not be found. Names match without regard to case, outer blanks
  // or braces. Single quotes mean a Stem, and "'run'" alone fails because the only such carda has
  // class 4.
  struct {
    const char* text;
    CrdTopHandle want;
  } texts[] = {{"pets", named},
               {"  PETS ", named},
               {"{pets}", named},
               {"'run'[4]", classed},
               {"(Stem run)[4]", classed},
               {"(<Field> title <Substring> `big cats`)", filt},
               {"'run'", 0},
               {"nosuch", 0},
               {"(garbage", 0},
               {"", 0}};
  for (const auto& t : texts) {
    CrdTopHandle found = 0;
    EXPECT_EQ(CRD_findbytext(gsv, nullptr, t.text, &found), t.want ? 0 : MSG_FAIL) << t.text;
    EXPECT_EQ(found, t.want) << t.text;
  }
}

TEST_F(CrdOps, MisplacedOperatorsAreRepairedInACopy) {
  struct Case {
    const char* what;
    CrdTopHandle root;
    const char* repaired;  // null: nothing to repair
  };
  Case cases[] = {
      {"evidence under a phrase becomes Any",
       Op(TPOP_PHRASE, {W("a"), Op(TPOP_ACCRUE, {W("b"), W("c")})}),
       "Phrase(Word:a,Any(Word:b,Word:c))"},
      {"And under a phrase becomes All, which the phrase takes with its order",
       Op(TPOP_PHRASE, {W("a"), Op(TPOP_AND, {W("b"), W("c")})}),
       "All+Order(Word:a,All(Word:b,Word:c))"},
      {"a stronger positional child lends its operator",
       Op(TPOP_NEAR, {W("a"), Op(TPOP_SENTENCE | OP_MANY, {W("b"), W("c")})}),
       "Sentence(Word:a,Sentence+Many(Word:b,Word:c))"},
      {"zones go down to the cardas that do not combine evidence",
       Op(TPOP_ACCRUE, {Zone("title", Op(TPOP_OR, {Op(TPOP_PHRASE, {W("a"), W("b")}), W("c")})),
                        Op(TPOP_PHRASE, {W("d"), Op(TPOP_OR, {W("e"), W("f")})})}),
       "Accrue(Or(In:title(Phrase(Word:a,Word:b)),In:title(Word:c)),"
       "Phrase(Word:d,Any(Word:e,Word:f)))"},
      {"a sound tree stays", Op(TPOP_ACCRUE, {Op(TPOP_PHRASE, {W("a"), W("b")}), W("c")}), nullptr},
      {"a zone passes its context through",
       Op(TPOP_PARAGRAPH, {Zone("body", Op(TPOP_PHRASE, {W("a"), W("b")}))}), nullptr},
  };
  for (const Case& c : cases) {
    std::string before = Tree(gsv, c.root);
    CrdTopHandle out = 0;
    k.log.Clear();
    // The result is 1 when a repaired copy was made and 0 when the tree was sound, in which case
    // out is the root that was passed in and not a copy.
    int rc = CRD_resolve_prec(gsv, nullptr, c.root, &out);
    if (!c.repaired) {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(out, c.root) << c.what;
      continue;
    }
    ASSERT_EQ(rc, 1) << c.what << "\n" << k.log.Text();
    EXPECT_NE(out, c.root) << c.what;
    EXPECT_EQ(Tree(gsv, out), c.repaired) << c.what;
    EXPECT_EQ(Tree(gsv, c.root), before) << c.what << ": the tree given stays as it was";
    CrdTopHandle again = 0;
    // Repairing the copy again must find nothing to do; otherwise one pass would not have been
    // enough.
    EXPECT_EQ(CRD_resolve_prec(gsv, nullptr, out, &again), 0) << c.what << ": the copy is sound";
  }
}

TEST_F(CrdOps, TerminalCardasAreSharedAndAFailedRepairLeavesNothing) {
  CrdTopHandle a = W("a"), b = W("b");
  CrdTopHandle root = Op(TPOP_PHRASE, {a, Op(TPOP_ACCRUE, {b})});
  CrdTopHandle out = 0;
  ASSERT_EQ(CRD_resolve_prec(gsv, nullptr, root, &out), 1);
  // The copy links to the same word carda as the original, so a now has two parents: the phrase in
  // the tree given and the root of the copy.
  EXPECT_EQ(CRD_link_child(gsv, CRD_nth_child(gsv, out, 0)), a);
  EXPECT_EQ(CRD_pcount(gsv, a), 2);

  // a store that cannot be written: the copy fails whole
  CrdStore* empty = nullptr;
  ASSERT_EQ(CRDtdb_create_empty(gsv, &empty, CRDS_SYSTEM), 0);
  long before = Count();
  // Here out still holds the first copy, so the call has to set it to 0 itself. The count covers
  // the default store, where no half-made copy may remain either.
  EXPECT_EQ(CRD_resolve_prec(gsv, empty, root, &out), MSG_FAIL);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(Count(), before);
  CRDtdb_destroy(gsv, empty);
}

TEST_F(CrdOps, AnOperatorChangeIsCheckedThroughAnyCardas) {
  // each case changes the operator of `at` with the check on
  struct Case {
    const char* what;
    CrdTopHandle at;
    OpCode op;
    bool allowed;
  };
  CrdTopHandle deep = Op(TPOP_OR, {Op(TPOP_ANY, {Op(TPOP_SENTENCE, {W("a"), W("b")})})});
  CrdTopHandle plain = Op(TPOP_OR, {Op(TPOP_ANY, {W("c"), W("d")})});
  CrdTopHandle under = Op(TPOP_PARAGRAPH, {W("e"), W("f")});
  // Linked without the check, this puts a paragraph below a phrase with an Any between them. The
  // returned handle is not needed, since the cases start from the carda named under.
  Op(TPOP_PHRASE, {Op(TPOP_ANY, {under})});
  CrdTopHandle top = Op(TPOP_ANY, {Op(TPOP_ANY, {W("g")})});
  Op(TPOP_PARAGRAPH, {top});
  // The rows run in order on shared cardas: deep is a Paragraph from the second row until the last
  // turns it into And. The refused change of under adds Many because it is a Paragraph already,
  // and the check that the operator stayed needs the two to differ.
  Case cases[] = {
      {"a phrase may not hold the sentence below an Any", deep, TPOP_PHRASE, false},
      {"a paragraph may", deep, TPOP_PARAGRAPH, true},
      {"words below an Any fit a phrase", plain, TPOP_PHRASE, true},
      {"a phrase above an Any may not hold a paragraph", under, TPOP_PARAGRAPH | OP_MANY, false},
      {"nor a sentence", under, TPOP_SENTENCE, false},
      {"but a phrase", under, TPOP_PHRASE, true},
      {"an evidence operator over anything", deep, TPOP_AND, true},
  };
  for (const Case& c : cases) {
    k.log.Clear();
    // The selector 1 changes the operator, and the final 1 switches on the check against parents
    // and children, looking through Any cardas in both directions.
    int rc = CRDtop_set_op(gsv, c.at, 1, c.op, 0, 1);
    if (c.allowed) {
      EXPECT_EQ(rc, 0) << c.what << "\n" << k.log.Text();
      EXPECT_EQ(CRD_op(gsv, c.at), c.op) << c.what;
    } else {
      EXPECT_EQ(rc, MN_CRD_OPCHANGE) << c.what;
      EXPECT_NE(CRD_op(gsv, c.at), c.op) << c.what << ": the operator stays";
    }
  }
  EXPECT_EQ(CRDtop_set_op(gsv, top, 1, TPOP_SENTENCE, 0, 0), 0) << "unchecked: any operator";
}

TEST_F(CrdOps, ZoneAndFilterValuesChangeOnlyWhenTheyDiffer) {
  std::vector<std::string> names;
  struct {
    const char* text;
    // The count is also the error code: an empty list in parentheses gives -2. Blanks around the
    // names are dropped, so the last name of the second row is plain "abstract".
    int count;
    const char* last;
  } zones[] = {{"title", 1, "title"}, {" (title, body ,abstract)", 3, "abstract"}, {"()", -2, ""}};
  for (const auto& z : zones) {
    EXPECT_EQ(CRD_zonespec_dissect(z.text, &names), z.count) << z.text;
    if (z.count > 0) {
      EXPECT_EQ(names.back(), z.last) << z.text;
    }
  }
  CrdTopHandle zone = 0, filt = 0;
  ASSERT_EQ(CRD_zone_create(gsv, nullptr, TPOP_IN, "title", &zone), 0);
  ASSERT_EQ(CRD_filter_create(gsv, nullptr, nullptr, TPOP_EQ, "author", "smith", &filt), 0);
  long stamp = 0;
  // Called for its effect alone: it brings stamp up to date after the two creations, so the next
  // check sees only what the modify calls did.
  CRD_check_modstamp(gsv, &stamp);
  ASSERT_EQ(CRD_zone_modify(gsv, zone, "title"), 0);
  ASSERT_EQ(CRD_filter_modify(gsv, filt, TPOP_EQ, "author", "smith"), 0);
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 0) << "nothing differed, nothing changed";
  ASSERT_EQ(CRD_zone_modify(gsv, zone, "(title, body)"), 0);
  ASSERT_EQ(CRD_filter_modify(gsv, filt, TPOP_SUBSTRING, "author", "smi"), 0);
  EXPECT_EQ(CRD_check_modstamp(gsv, &stamp), 1);
  EXPECT_EQ(Tree(gsv, zone), "In:(title, body)");
  EXPECT_EQ(Tree(gsv, filt), "Substring:author smi");
  // A filter accepts filter operators only, so Word is refused here as Stem is when a filter is
  // read from text.
  EXPECT_EQ(CRD_filter_modify(gsv, filt, TPOP_WORD, "author", "x"), MSG_FAIL);

  char out[16];
  // With the flag 1 a stem gets single quotes, unless it has them already; with 0 the quotes are
  // taken off.
  EXPECT_EQ(CRDtxt_do_quote("cat", TPOP_STEM, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "'cat'");
  EXPECT_EQ(CRDtxt_do_quote("'cat'", TPOP_STEM, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "'cat'");
  EXPECT_EQ(CRDtxt_do_quote("\"cat\"", TPOP_WORD, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "cat");
  // The word has 18 characters and needs 21 bytes with quotes and terminator, more than the 16 in
  // out.
  EXPECT_EQ(CRDtxt_do_quote("a-much-longer-word", TPOP_WORD, 1, out, sizeof out), MSG_FAIL);
}

TEST_F(CrdOps, BooleanPlusCardasTakeTheSessionSettings) {
  CrdTopHandle h = 0;
  ASSERT_EQ(CRDbplus_create(gsv, "\"apple\"", &h), 0) << k.log.Text();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(CRD_replaceable(gsv, h), 0);
  EXPECT_EQ(CRDbplus_keep(gsv, h), 0);
  EXPECT_EQ(CRDbplus_delete(gsv, h), 0);
  // The open parenthesis makes the parse fail, and h, which still held the deleted carda, must
  // come back as 0.
  EXPECT_EQ(CRDbplus_create(gsv, "(\"apple\"", &h), MSG_FAIL);
  EXPECT_EQ(h, 0u);
}

}  // namespace
