// Cardas in the session's stores: creating, linking and renaming with their
// refusals, query text to carda with the parser settings, printing back
// and parsing again into the same tree, canonical text and word lists.
#include "engine/query/crd.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/base/config/pref.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/query/ksv.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

// The tree below h: operator, modifiers, argument, name, value; each child
// with its link's NOT and weight (no weight shows as the default).
std::string Tree(_GsvRec* gsv, CrdTopHandle h, int depth = 0) {
  // Levels 0 to 50 are printed and anything below becomes "...", so a link loop or runaway nesting
  // ends in a readable string instead of exhausting the stack. Two trees that differ only below
  // that level compare as equal.
  if (depth > 50) return "...";
  OpCode op = CRD_op(gsv, h);
  // The code holds the operator's row and its modifier bits together, so the bits must be masked
  // off before it can index the table. They are then appended one by one in a fixed order, which
  // the expected strings depend on: Case, then Many, then Order.
  std::string s = TpOpDesc[op & OP_ROW].name;
  if (op & OP_NOT) s += "+Not";
  if (op & OP_CASE) s += "+Case";
  if (op & OP_MANY) s += "+Many";
  if (op & OP_ORDER) s += "+Order";
  // An argument of 0 prints nothing, so an operator with argument 0 and one with none look alike
  // here.
  if (int32_t a = CRD_sugar_int(gsv, h, CRDA_OPARG)) s += "/" + std::to_string(a);
  // The returned text is copied into s within the same statement, so it never has to outlast the
  // reads made further down the tree.
  if (const char* n = CRD_sugar_text(gsv, h, CRDA_NAME)) s += std::string("{") + n + "}";
  if (const char* v = CRD_sugar_text(gsv, h, CRDA_VALUE)) s += std::string(":") + v;
  // A carda without children ends here with no parentheses: a leaf gives "Stem:a", and an empty
  // named one gives "Accrue{cars}".
  if (!CRD_sugar_int(gsv, h, CRDA_CHILD)) return s;
  s += "(";
  // A link whose weight equals the default prints no weight, just like a link that has none. Under
  // Accrue a weight of 50 is hidden and 45 shows as "[45]"; under any other operator it is 100
  // that is hidden.
  int deflt = (op & OP_ROW) == TPOP_ACCRUE ? 50 : 100;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l)) {
    // The first link is recognised by its handle, so the comma goes before each later one.
    if (l != CRD_nth_child(gsv, h, 0)) s += ",";
    CrdLinkInfo info{};
    CRDlnk_getinfo(gsv, l, &info);
    // NOT comes before the weight, so a negated link of weight 40 under And reads "![40]Stem:a".
    if (info.negate) s += "!";
    int w = info.weight == CRD_NO_WEIGHT ? deflt : info.weight;
    if (w != deflt) s += "[" + std::to_string(w) + "]";
    s += Tree(gsv, CRD_link_child(gsv, l), depth + 1);
  }
  return s + ")";
}

// Googletest builds a new fixture for each test, so cardas left in the store by one test never
// reach another. Within a test, changes to cfg stay in force for every later query, and several
// tests build on that.
class CrdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test runs on a kernel that
    // did not start.
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0);
    // These settings decide how bare text is read: operator words count without angle brackets, a
    // lone word becomes Stem, words side by side become a Phrase, and a comma list becomes an
    // Accrue.
    cfg.autoop = 1;
    cfg.defleaf = TPOP_STEM;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
  }
  // The log is emptied first so that later checks see only this query's messages. A failed parse
  // is reported without ending the test, because googletest's fatal checks cannot be used in a
  // function that returns a value. The tree stays in the store until the caller deletes it or the
  // kernel goes.
  CrdTopHandle Make(const char* q) {
    CrdTopHandle h = 0;
    k.log.Clear();
    EXPECT_EQ(PqStrToCarda(k.gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << "\n" << k.log.Text();
    return h;
  }
  CrdTopHandle Word(const char* w, OpCode op = TPOP_WORD) {
    CrdTopHandle h = 0;
    EXPECT_EQ(CRDtop_create(k.gsv, nullptr, w, op, &h), 0) << k.log.Text();
    return h;
  }
  zeltest::Kernel k{ZelQueryPackages};
  PqParserCfg cfg{};
};

// The cases show which default applies where: words in double quotes become Word instead of Stem,
// a field's value takes the rest of the words ("x y"), Case on a Phrase moves down to its words,
// and "x*" stays a Stem while autowild is off.
TEST_F(CrdTest, QueriesBecomeTrees) {
  struct {
    const char* query;
    const char* tree;
  } cases[] = {
      {"a b, c", "Accrue(Phrase(Stem:a,Stem:b),Stem:c)"},
      {"a And b Not c", "And(Stem:b,!Stem:c,Stem:a)"},  // the left goes last
      {"[30] a, Not b", "Accrue([30]Stem:a,!Stem:b)"},
      {"title = x y", "=:title x y"},
      {"\"big dog\" Near/4 cat", "Near/4(Phrase(Word:big,Word:dog),Stem:cat)"},
      {"a In (title, body)", "In:(title, body)(Stem:a)"},
      {"Case Phrase(x, y)", "Phrase(Word+Case:x,Word+Case:y)"},
      {"x*", "Stem:x*"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tree(k.gsv, Make(c.query)), c.tree) << c.query;
}

// A zone over an evidence operator is put round each carda below it that
// does not combine evidence; nothing of the tree as first built is left.
TEST_F(CrdTest, ZoneOverAnEvidenceOperatorHoldsEachOfItsCardas) {
  struct {
    const char* query;
    const char* tree;
  } cases[] = {
      {"(a Or b) In title", "Or(In:title(Stem:a),In:title(Stem:b))"},
      {"(a And (b Near/3 c)) In (h1, h2)",
       "And(In:(h1, h2)(Stem:a),In:(h1, h2)(Near/3(Stem:b,Stem:c)))"},
      {"([20] a, Not b) In title", "Accrue([20]In:title(Stem:a),!In:title(Stem:b))"},
      {"((a Or b) In title) In body", "Or(In:body(In:title(Stem:a)),In:body(In:title(Stem:b)))"},
      // a field filter tests the document, not words in a zone: it stays outside
      {"(a Or size > 5) In title", "Or(In:title(Stem:a),>:size 5)"},
  };
  // The callback captures nothing so that it can be passed as a plain function pointer; the
  // counter therefore travels through the void pointer. The comma expression raises it first and
  // then returns 0.
  auto live = [&] {
    int n = 0;
    CRD_iterate(
        k.gsv, nullptr, 3, [](_GsvRec*, CrdTopHandle, void* n) { return ++*(int*)n, 0; }, &n);
    return n;
  };
  for (const auto& c : cases) {
    // The count is taken before the conversion, so an In carda or first-built operator that was
    // replaced but not deleted would show up as a surplus after the tree itself is gone.
    int before = live();
    CrdTopHandle h = Make(c.query);
    EXPECT_EQ(Tree(k.gsv, h), c.tree) << c.query;
    EXPECT_EQ(CRD_delete_unnamed(k.gsv, h), 0);
    EXPECT_EQ(live(), before) << c.query;
  }
  // A zone specification of the parser round a query of several words.
  cfg.zonespec = "title";
  // The setting acts like a written "In title" round the whole query, so it is spread over the
  // operands of the Accrue in the same way.
  EXPECT_EQ(Tree(k.gsv, Make("a, b")), "Accrue(In:title(Stem:a),In:title(Stem:b))");
  EXPECT_EQ(Tree(k.gsv, Make("a, size > 5")), "Accrue(In:title(Stem:a),>:size 5)");
  // When the query is nothing but a field filter, no In is made at all.
  EXPECT_EQ(Tree(k.gsv, Make("size > 5")), ">:size 5");
  // The zone setting is still on here. Through becomes two filters on the default field, both ends
  // included, and neither of them is put in the zone.
  cfg.deffield = "date";
  EXPECT_EQ(Tree(k.gsv, Make("x Through y")), "And(>=:date x,<=:date y)");
}

TEST_F(CrdTest, SettingsShapeTheConversion) {
  // The settings pile up from here on: autowild is still on when autohyphen and autoweight are
  // added.
  cfg.autowild = 1;
  EXPECT_EQ(Tree(k.gsv, Make("x*")), "Wildcard:x*");
  // The hyphen becomes the one-character set "[-]", which turns the word into a Wildcard pattern.
  cfg.autohyphen = 1;
  EXPECT_EQ(Tree(k.gsv, Make("e-mail")), "Wildcard:e[-]mail");
  // the printed form of that wildcard reads back as it is, not marked again
  EXPECT_EQ(Tree(k.gsv, Make("<Wildcard> `e[-]mail`")), "Wildcard:e[-]mail");
  // Nine operands get 45 each, the value the autoweight table test expects for 9. Since 45 differs
  // from Accrue's default of 50, Tree prints it on every link.
  cfg.autoweight = 1;
  EXPECT_EQ(Tree(k.gsv, Make("Accrue(a, b, c, d, e, f, g, h, i)")),
            "Accrue([45]Stem:a,[45]Stem:b,[45]Stem:c,[45]Stem:d,[45]Stem:e,[45]Stem:f,[45]Stem:g,"
            "[45]Stem:h,[45]Stem:i)");
  EXPECT_EQ(Tree(k.gsv, Make("Accrue([20] a, b)")),
            "Accrue([20]Stem:a,Stem:b)");  // written weight wins
  cfg.force_case = 1;
  EXPECT_EQ(Tree(k.gsv, Make("Word x")), "Word+Case:x");
  // Case must be off again before the zone check, which expects a Stem without modifiers.
  cfg.force_case = 0;
  cfg.zonespec = "title";
  EXPECT_EQ(Tree(k.gsv, Make("a")), "In:title(Stem:a)");
}

TEST_F(CrdTest, StoredCardasAreFoundByName) {
  CrdTopHandle named = 0;
  // The carda has to exist before the queries run, since both the braces and automatch look it up
  // by name. It has no children, so it prints as "Accrue{cars}".
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "cars", TPOP_ACCRUE, &named), 0);
  EXPECT_EQ(Tree(k.gsv, Make("{cars}, x")), "Accrue(Accrue{cars},Stem:x)");
  // With automatch a bare word that equals a stored name stands for that carda; "x" matches no
  // name and stays a Stem.
  cfg.automatch = 1;
  EXPECT_EQ(Tree(k.gsv, Make("cars Or x")), "Or(Accrue{cars},Stem:x)");
  CrdTopHandle h = 0;
  EXPECT_LT(PqStrToCarda(k.gsv, "{nothere}", &cfg, nullptr, &h, nullptr), 0);
  EXPECT_TRUE(k.log.Saw(MC_WARNING, MN_PQ_NO_CARDA));
  // The same kind of unknown name that failed above now yields a new named Accrue without
  // children.
  cfg.autocreate = 1;
  EXPECT_EQ(Tree(k.gsv, Make("{fresh}")), "Accrue{fresh}");
}

TEST_F(CrdTest, ConversionFailuresLeaveNothing) {
  long before = 0;
  CRD_getinfo(k.gsv, nullptr, CRDI_NCARDAS, &before);
  // A 0 in the warning column means no warning is checked; a 0 in the error column marks a query
  // that must convert.
  struct {
    const char* query;
    int warning, error;
  } cases[] = {
      {"", 0, MN_PQ_EMPTY},
      {"(a", MN_PQ_SYNTAX, MN_PQ_NOPARSE},
      {"Phrase(a Or b, c)", MN_PQ_NEED_ACCRUE, MN_PQ_NOCONVERT},
      {"Near(a, Not b)", MN_PQ_NEED_ACCRUE, MN_PQ_NOCONVERT},
      {"Complement(a, b)", MN_PQ_UNARY_KIDS, MN_PQ_NOCONVERT},
      {"x = 5", 0, 0},
      // an operator whose every operand was dropped goes with them
      {"{none} {other}", MN_PQ_NO_CARDA, MN_PQ_EMPTY_RESULT},
      {"--- Or ...", MN_PQ_NO_LETTERS, MN_PQ_EMPTY_RESULT},
      {"Sum({none}) In title", MN_PQ_NO_CARDA, MN_PQ_EMPTY_RESULT},
  };
  // Without a default combining operator, the plain list "a, b" further down has nothing to join
  // its two words.
  cfg.defcomb = 0;
  for (const auto& c : cases) {
    k.log.Clear();
    CrdTopHandle h = 0;
    int rc = PqStrToCarda(k.gsv, c.query, &cfg, nullptr, &h, nullptr);
    if (!c.error) {
      EXPECT_EQ(rc, 0) << c.query;
      // The one successful conversion has to be removed with its children, because the following
      // cases expect an empty store.
      CRDtop_delete(k.gsv, h, 1);
      continue;
    }
    EXPECT_LT(rc, 0) << c.query;
    // A failed conversion must leave the caller's handle at 0, not at a partly built tree.
    EXPECT_EQ(h, 0u);
    if (c.warning) {
      EXPECT_TRUE(k.log.Saw(c.warning)) << c.query << "\n" << k.log.Text();
    }
    EXPECT_TRUE(k.log.Saw(c.error)) << c.query << "\n" << k.log.Text();
    // What is left in the store is gathered as printed trees instead of a count, so a failure
    // message shows which cardas stayed behind.
    std::string l2;
    CRD_iterate(
        k.gsv, nullptr, 3,
        [](_GsvRec* g, CrdTopHandle h, void* s) { return *(std::string*)s += Tree(g, h) + " ", 0; },
        &l2);
    EXPECT_EQ(l2, "") << c.query;
  }
  k.log.Clear();
  CrdTopHandle h = 0;
  EXPECT_LT(PqStrToCarda(k.gsv, "a, b", &cfg, nullptr, &h, nullptr), 0);
  EXPECT_TRUE(k.log.Saw(MC_WARNING, MN_PQ_NO_COMBOP));
  EXPECT_TRUE(k.log.Saw(MN_PQ_EMPTY_RESULT));
  // With a default field set, an explicit Word, Near or Phrase is dropped with a warning. It is
  // the whole query in each of these cases, so the result is empty and the conversion fails.
  cfg.deffield = "title";
  for (const char* q : {"Word x", "x Near y", "Phrase(= 1, = 2)"}) {
    k.log.Clear();
    EXPECT_LT(PqStrToCarda(k.gsv, q, &cfg, nullptr, &h, nullptr), 0) << q;
    EXPECT_TRUE(k.log.Saw(MC_WARNING, MN_PQ_DEFFIELD_OP)) << q << "\n" << k.log.Text();
    EXPECT_TRUE(k.log.Saw(MN_PQ_EMPTY_RESULT)) << q;
  }
  // every carda a failed conversion made was deleted again
  std::string left;
  // The check in the loop above covers only the table's cases; this one also takes in the failures
  // provoked since then.
  CRD_iterate(
      k.gsv, nullptr, 3,
      [](_GsvRec* g, CrdTopHandle h, void* s) { return *(std::string*)s += Tree(g, h) + " ", 0; },
      &left);
  EXPECT_EQ(left, "");
}

TEST_F(CrdTest, PrintedTextParsesIntoTheSameTree) {
  CrdTopHandle named = 0;
  // The query "{fruit} And apple" needs this carda both when it is first parsed and when its
  // printed text is parsed again.
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "fruit", TPOP_OR, &named), 0);
  const char* queries[] = {
      "a b, c",
      "[050] a, [.3] b, Not c",
      "a And b Or c",
      "a Near/5 b",
      "<Many> <Order> <Near/5>(a, b)",
      "Not Many Case Order Paragraph(a, b), c",
      "\"big red dog\"",
      "'running' Sentence 'fast'",
      "Word x, Stem y, Soundex z",
      "Case Word Zurich",
      "title = x, date >= 2020-01-01, name Substring `o``k`, n != 5, a <= 3",
      "Case (title Starts abc), (f <Not-Matches> x*)",
      "(a b) In (title, body), c In zone",
      "Accrue(a, b) Or All(c, d)",
      "Any(a, b) Paragraph c",
      "{fruit} And apple",
      "Wildcard `x*y`, Typo z",
      "YesNo(a), Complement(b)",
      "(a Or b) And (c Or d)",
      "Sum(a, b), Product(c)",
      "a [7]",
      "[0] a, b",                                           // printed as [000]
      "[30] (a In t), Not (b In t), [20] Not (c In t), d",  // the link's NOT and weight
      "a <Many-In> t",
  };
  // The second parse uses a copy of these settings, so automatic weights are on both times and
  // must not change weights that the printed text carries.
  cfg.autoweight = 1;
  for (const char* q : queries) {
    CrdTopHandle h = Make(q);
    ASSERT_NE(h, 0u) << q;
    // A null buffer with size 0 makes the printer supply the memory itself; the text must then go
    // back through CRD_print_free.
    char* text = CRDbplus_print(k.gsv, h, nullptr, 0, nullptr, 0);
    ASSERT_NE(text, nullptr) << q;
    PqParserCfg plain = cfg;
    plain.autoop = 0;  // the printed text needs no operator words
    CrdTopHandle again = 0;
    k.log.Clear();
    ASSERT_EQ(PqStrToCarda(k.gsv, text, &plain, nullptr, &again, nullptr), 0)
        << q << " -> " << text << "\n"
        << k.log.Text();
    // The trees are compared, not the texts, because printing may spell a query differently: "[0]
    // a" comes out as "[000]".
    EXPECT_EQ(Tree(k.gsv, again), Tree(k.gsv, h)) << q << " -> " << text;
    CRD_print_free(text);
  }
}

// Field names, values and zone names that the parser would read as something else
// under its settings (an operator word, a weight where words name
// cardas) still read back as what they were.
TEST_F(CrdTest, PrintedNamesAndValuesReadBackWhateverTheSettings) {
  // The backquotes keep OR, order, Near and Not as plain names and values. The printer has to
  // quote them again, or autoop would turn them into operators on the second parse.
  CrdTopHandle h = Make("state = `OR`, `order` = 5, `Near` <Starts> `Not`, size > .5");
  char* text = CRDbplus_print(k.gsv, h, nullptr, 0, nullptr, 0);
  ASSERT_NE(text, nullptr);
  PqParserCfg words = cfg, cardas = cfg;
  cardas.defleaf = TPOP_CARDA;
  // The same text is read twice, once with bare words as stems and once with bare words as names
  // of cardas, so it may not lean on either default.
  for (const PqParserCfg& c : {words, cardas}) {
    CrdTopHandle again = 0;
    k.log.Clear();
    ASSERT_EQ(PqStrToCarda(k.gsv, text, &c, nullptr, &again, nullptr), 0) << text << "\n"
                                                                          << k.log.Text();
    EXPECT_EQ(Tree(k.gsv, again), Tree(k.gsv, h)) << text;
  }
  CRD_print_free(text);
  // zone names likewise
  h = Make("a In `order`, b In (`all`, body)");
  text = CRDbplus_print(k.gsv, h, nullptr, 0, nullptr, 0);
  ASSERT_NE(text, nullptr);
  CrdTopHandle again = 0;
  EXPECT_EQ(PqStrToCarda(k.gsv, text, &cfg, nullptr, &again, nullptr), 0) << text;
  EXPECT_EQ(Tree(k.gsv, again), Tree(k.gsv, h)) << text;
  CRD_print_free(text);
}

TEST_F(CrdTest, PrintFailsWholeWhenTheTextDoesNotFit) {
  CrdTopHandle h = Make("title = aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa, b");
  // The value of the title filter alone is longer than these 24 bytes. The caller gets null, not a
  // shortened text.
  char small[24];
  EXPECT_EQ(CRDbplus_print(k.gsv, h, small, sizeof small, nullptr, 0), nullptr);
  // Here the buffer is the printer's own and 200 is its size limit. That is less than the space
  // that must stay spare, so printing fails however short the text is.
  EXPECT_EQ(CRDbplus_print(k.gsv, h, nullptr, 200, nullptr, 0),
            nullptr);  // 256 bytes must stay spare
  // The same carda prints without a limit, which shows that the two nulls above came from the
  // sizes.
  char* t = CRDbplus_print(k.gsv, h, nullptr, 0, nullptr, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(std::string(t).find("aaaaaaaa"), std::string::npos);
  CRD_print_free(t);
}

TEST_F(CrdTest, NamedCardasPrintWithTheCallersPrefix) {
  CrdTopHandle fruit = 0, smith = 0, open = 0, top = 0, l = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "fruit", TPOP_OR, &fruit), 0);
  // A leading dot marks a prefix that a second dot closes: ".au.smith" has the prefix "au".
  // ".open" has no second dot, so its prefix is never closed.
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, ".au.smith", TPOP_OR, &smith), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, ".open", TPOP_OR, &open), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "both", TPOP_AND, &top), 0);
  // Position -1 appends, so fruit comes before smith in the printed text. The link handle is not
  // needed and is simply overwritten.
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, top, fruit, -1, nullptr), 0);
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, top, smith, -1, nullptr), 0);
  struct {
    CrdTopHandle h;
    const char* prefix;
    // When this is 1 the carda given is written out as its operator and children, not as "{both}";
    // its named children still appear as names.
    int inlined;
    const char* text;  // null: the print fails
  } cases[] = {
      {fruit, nullptr, 0, "{fruit}"},
      {fruit, "", 0, "{fruit}"},
      {fruit, "kb", 0, "{.kb.fruit}"},
      {smith, "kb", 0, "{.au.smith}"},  // its own prefix stays
      {top, "kb", 1, "<And>({.kb.fruit}, {.au.smith})"},
      {top, nullptr, 1, "<And>({fruit}, {.au.smith})"},
      {open, "kb", 0, nullptr},  // an unclosed prefix cannot be completed
      {open, nullptr, 0, "{.open}"},
  };
  for (const auto& c : cases) {
    char* t = CRDbplus_print(k.gsv, c.h, nullptr, 0, c.prefix, c.inlined);
    if (!c.text) {
      EXPECT_EQ(t, nullptr) << CRD_hname(k.gsv, c.h, 1);
      // The expected result is null, so the free function is called with null whenever this case
      // passes.
      CRD_print_free(t);
      continue;
    }
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_STREQ(t, c.text);
    CRD_print_free(t);
  }
}

TEST_F(CrdTest, LinkingRefusals) {
  CrdTopHandle top = 0, mid = 0, phrase = 0, l = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "top", TPOP_ACCRUE, &top), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "mid", TPOP_OR, &mid), 0);
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, nullptr, TPOP_PHRASE, &phrase), 0);
  CrdTopHandle w = Word("leaf");
  // The refusals below need this chain: top holds mid, and mid holds the word.
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, top, mid, -1, nullptr), 0);
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, mid, w, -1, nullptr), 0);
  k.log.Clear();
  // top already reaches mid, so this link would close a loop; the next line is the shortest loop,
  // a carda under itself.
  EXPECT_EQ(CRDlnk_create(k.gsv, &l, mid, top, -1, nullptr), MN_CRD_CYCLE);
  EXPECT_EQ(CRDlnk_create(k.gsv, &l, mid, mid, -1, nullptr), MN_CRD_CYCLE);
  // A Phrase cannot hold an Accrue, and a Word can hold nothing at all.
  EXPECT_EQ(CRDlnk_create(k.gsv, &l, phrase, top, -1, nullptr), MN_CRD_PRECEDENCE);
  EXPECT_EQ(CRDlnk_create(k.gsv, &l, w, top, -1, nullptr), MN_CRD_TERMINAL);
  CrdTopHandle dup = 0;
  // Names are compared without regard to case, so "TOP" collides with "top".
  EXPECT_EQ(CRDtop_create(k.gsv, nullptr, "TOP", TPOP_OR, &dup), MN_CRD_NAME_USED);
  EXPECT_EQ(CRDtop_create(k.gsv, nullptr, "two words", TPOP_OR, &dup), MN_CRD_NAME_BLANK);
  EXPECT_EQ(CRDtop_create(k.gsv, nullptr, "\"q", TPOP_OR, &dup), MN_CRD_NAME_QUOTE);
  EXPECT_EQ(CRDtop_rename(k.gsv, mid, "Top"), MN_CRD_NAME_USED);
  EXPECT_EQ(CRDtop_rename(k.gsv, mid, "MID"), 0);  // a change of case only
  EXPECT_STREQ(CRD_sugar_text(k.gsv, mid, CRDA_NAME), "MID");
  // The lookup ignores case too: "mid" finds the carda now spelled "MID".
  EXPECT_EQ(CRD_namemap(k.gsv, nullptr, 2, "mid", 0), mid);
  // The counts show that the refused links left nothing behind: top still has only mid, and the
  // word has only mid as parent.
  EXPECT_EQ(CRD_ccount(k.gsv, top), 1);
  EXPECT_EQ(CRD_pcount(k.gsv, w), 1);
  // children go in at the given places
  CrdTopHandle a = Word("a"), b = Word("b");
  // Position 0 puts a before the leaf, and position 1 then puts b between them, giving a, b, leaf.
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, mid, a, 0, nullptr), 0);
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, mid, b, 1, nullptr), 0);
  EXPECT_EQ(Tree(k.gsv, mid), "Or{MID}(Word:a,Word:b,Word:leaf)");
  // Deleting the link at position 1 takes b out of mid, and the leaf moves up behind a.
  ASSERT_EQ(CRDlnk_delete(k.gsv, CRD_nth_child(k.gsv, mid, 1)), 0);
  EXPECT_EQ(Tree(k.gsv, mid), "Or{MID}(Word:a,Word:leaf)");
}

TEST_F(CrdTest, SugarTextLastsThreeMoreReads) {
  CrdTopHandle a = Word("alpha");
  // The text is not the caller's to free and is only promised to last through three further reads,
  // so anything needed longer has to be copied, as the next line does.
  const char* first = CRD_sugar_text(k.gsv, a, CRDA_VALUE);
  std::string copy = first;
  for (int i = 0; i < 3; i++) CRD_sugar_text(k.gsv, a, CRDA_VALUE);
  EXPECT_EQ(std::string(first), copy);
}

TEST_F(CrdTest, CascadeDeleteKeepsNamedAndShared) {
  // No carda is named "x", so that operand is dropped with a warning, yet the query still converts
  // because a and b remain.
  CrdTopHandle h = Make("a, b, {x}");
  (void)h;
  CrdTopHandle named = 0, l = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "kept", TPOP_OR, &named), 0);
  CrdTopHandle root = Make("c, d");
  // The named carda hangs under the same root as the unnamed words, so the cascade reaches it and
  // has to stop there.
  ASSERT_EQ(CRDlnk_create(k.gsv, &l, root, named, -1, nullptr), 0);
  ASSERT_EQ(CRDtop_delete(k.gsv, root, 1), 0);
  EXPECT_EQ(CRD_namemap(k.gsv, nullptr, 2, "kept", 0), named);
  // Its link went with the root, so it is left without a parent but can still be found by name.
  EXPECT_EQ(CRD_pcount(k.gsv, named), 0);
}

TEST_F(CrdTest, CanonicalText) {
  char* t = PqCanonString(k.gsv, "a and b or c", &cfg, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  // And is left out while the blanks on both sides of it stay, hence the two spaces between a and
  // b.
  EXPECT_STREQ(t, "a  b <OR> c");
  PqCanonFree(t);
  // Byte offsets of "a", "and", "or" and "c" in the query; the call rewrites them to fit the
  // canonical text.
  int pos[] = {0, 2, 8, 11};
  t = PqCanonString(
      k.gsv, "a and b or c", &cfg, pos, 4,
      [](void*, OpCode op) { return int((op & OP_ROW) == TPOP_OR); }, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t), "a  b \x1F\x06 c");
  // In the new text a is at 0, b at 3, the two-byte operator code at 5 and 6, and c at 8.
  EXPECT_EQ(pos[3], 8);  // "c" moved with the text
  EXPECT_EQ(pos[0], 0);
  PqCanonFree(t);
  t = PqCanonString(k.gsv, "x near/3 y", &cfg, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "x <NEAR/3> y");
  PqCanonFree(t);
  EXPECT_EQ(PqCanonString(k.gsv, "a # b", &cfg, nullptr, 0, nullptr, nullptr), nullptr);
  // operators written against the words: never two words made one
  const struct {
    const char *query, *canonical;
  } tight[] = {
      {"a<and>b", "a b"},
      {"a<Or>b", "a<OR>b"},
      {"(a)<and>(b)", "(a)(b)"},
      {"a<and>'b'", "a 'b'"},  // not the one word a'b'
  };
  // Leaving out an And that touches words must put a blank in its place, so "a<and>b" gives "a b".
  // Between ")" and "(" none is needed, because the brackets already part the words.
  for (const auto& c : tight) {
    t = PqCanonString(k.gsv, c.query, &cfg, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(t, nullptr) << c.query;
    EXPECT_STREQ(t, c.canonical) << c.query;
    PqCanonFree(t);
  }
  char** words = nullptr;
  int n = 0;
  // The backquoted "c d" is one entry, listed without its quotes, and it is the last: the
  // double-quoted word after it adds none.
  ASSERT_EQ(PqCanonList(k.gsv, "a And (b, `c d`) \"e\"", &cfg, &words, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(words[0], "a");
  EXPECT_STREQ(words[2], "c d");
  PqCanonFreeList(words, n);
}

// Apart from And, which the canonical text leaves out, it is the same
// query: it parses to the tree the text parses to, whatever operators and
// modifiers it is written with.
TEST_F(CrdTest, CanonicalTextParsesToTheSameTree) {
  // No query here uses And: with it left out, "a and b" would read as two adjacent words and parse
  // into a Phrase under these settings.
  const char* queries[] = {
      "a or b",
      "not a",
      "a <Near> b",
      "a <Near/5> b",
      "a near/3 b",
      "<Phrase>(a b)",
      "<Sentence>(a, b)",
      "<Paragraph>(a, b)",
      "a <Paragraph> b",
      "<Order> <Near>(a, b)",
      "<Many> <Stem> a",
      "<Many><Case><Word> Apple",
      "<Case> Apple",
      "<Wildcard> a*",
      "<Thesaurus> a",
      "<Soundex> a",
      "<Typo/2> apple",
      "title <Contains> a",
      "title <Starts> ab or title <Ends> cd",
      "title <Matches> a*",
      "title <Substring> ab",
      "size > 10 or size <= 20",
      "size = 10 or size != 11",
      "date < 2000-01-01",
      "a <In> title",
      "<Accrue>(a, b)",
      "<Sum>(a, b)",
      "<Product>(a, b)",
      "<YesNo>(a), <Complement>(b)",
      "<Any>(a, b)",
      "<All>(a, b)",
      "[50] a, [20] b",
      "a, b or c",
      "\"a b\" or `c d`",
      // operators written with their modifiers in one bracket
      "title <Not-Contains> x",
      "title <Case-Substring> Ab",
      "title <Not-Case-Starts> x or y",
      "<Many-Order-Near/5>(a, b)",
      "<Case-Word> Apple",
  };
  for (const char* q : queries) {
    char* canon = PqCanonString(k.gsv, q, &cfg, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(canon, nullptr) << q;
    // The text is copied so that the printer's memory can be released before the second parse.
    std::string text = canon;
    PqCanonFree(canon);
    CrdTopHandle a = Make(q), b = Make(text.c_str());
    ASSERT_NE(a, 0u) << q;
    ASSERT_NE(b, 0u) << q << " as " << text;
    EXPECT_EQ(Tree(k.gsv, b), Tree(k.gsv, a)) << q << " as " << text;
    CRDtop_delete(k.gsv, a, 1);
    CRDtop_delete(k.gsv, b, 1);
  }
}

TEST_F(CrdTest, BooleanPlusWrapsAWeightedRoot) {
  CrdTopHandle h = 0;
  // NOT and weight belong to a link, and a root has no link above it. An And is put on top to
  // carry them, and 40 shows in the tree because And's default is 100.
  ASSERT_EQ(CRDbplus_create_pq(k.gsv, "[40] Not a", &cfg, &h), 0);
  EXPECT_EQ(Tree(k.gsv, h), "And(![40]Stem:a)");
  EXPECT_EQ(CRDbplus_delete(k.gsv, h), 0);
  EXPECT_EQ(CRDbplus_create_pq(k.gsv, "(", &cfg, &h), -2);
}

TEST(CrdAutoweight, Table) {
  struct {
    int n, w;
  } cases[] = {{0, 50}, {1, 50}, {8, 49}, {9, 45}, {50, 11}, {99, 6}, {100, 5}, {500, 5}};
  // Among these points the weight never goes above 50, even for no operands, nor below 5, which is
  // already reached at 100.
  for (const auto& c : cases) EXPECT_EQ(PqNodeAutoweight(c.n), c.w) << c.n;
}

}  // namespace

namespace {

// The file names style 1 and sets only three keys. The leaf and phrase operators and automatch
// therefore come from the style, while the combining operator, autoop and the default field come
// from the keys.
TEST(QparserSettings, BaseStyleThenKeys) {
  zeltest::ScratchDir dir;
  zeltest::Kernel k{ZelQueryPackages};
  std::string file = dir.path() + "/defaults";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(
      "$control: 1\nqparser: 1\n{\n  op_defcomb: Or\n  autoop: 1\n  deffield: title\n}\n$$\n", f);
  std::fclose(f);
  ASSERT_EQ(PREF_create(k.gsv), 0);
  ASSERT_EQ(PREF_read(k.gsv, file.c_str(), nullptr), 0) << k.log.Text();
  // Starting from all zeros makes sure that each value checked below was set by the call.
  PqParserCfg cfg{};
  ASSERT_EQ(PREF_qparser(k.gsv, &cfg), 0) << k.log.Text();
  EXPECT_EQ(cfg.defleaf, (OpCode)(TPOP_STEM | OP_MANY));
  EXPECT_EQ(cfg.defphrs, (OpCode)(TPOP_PHRASE | OP_MANY));
  EXPECT_EQ(cfg.defcomb, (OpCode)TPOP_OR);
  EXPECT_EQ(cfg.automatch, 1);
  EXPECT_EQ(cfg.autoop, 1);
  EXPECT_STREQ(cfg.deffield, "title");
  // Settings of their own record go with their default-field copy.
  auto* own = new PqParserCfg{};
  ASSERT_EQ(PREF_qparser(k.gsv, own), 0);
  ASSERT_NE(own->deffield, nullptr);
  EXPECT_NE(own->deffield, cfg.deffield) << "each reading copies the field";
  // The record was allocated with new and is handed over here together with its field text, so the
  // test must not delete it as well.
  PREF_qparser_free(k.gsv, own);
  PREF_qparser_free(k.gsv, nullptr);
  // The heap check and the search for "Failed" in the log come after the release, so damage done
  // by freeing the record or the copied field would show.
  EXPECT_EQ(HEAP_check(k.gsv, k.gsv->heap0, 0), 0);
  EXPECT_EQ(k.log.Text().find("Failed"), std::string::npos) << k.log.Text();
  zeltest::Kernel k2{ZelQueryPackages};
  std::string bad = dir.path() + "/bad";
  f = std::fopen(bad.c_str(), "w");
  std::fputs("$control: 1\nqparser: 2\n{\n  op_defleaf: Bogus\n}\n$$\n", f);
  std::fclose(f);
  ASSERT_EQ(PREF_create(k2.gsv), 0);
  // An unknown operator name does not stop the file from being read. It is found only when the
  // parser settings are asked for, and that call returns -2.
  ASSERT_EQ(PREF_read(k2.gsv, bad.c_str(), nullptr), 0);
  EXPECT_EQ(PREF_qparser(k2.gsv, &cfg), -2);
}

}  // namespace
