// The query parser: tree shapes for a table of queries (binding levels,
// merging of equal operators, brackets, prefix forms, filters, quotes,
// zones, pre-tokenised operators, settings), the failures with their
// messages (syntax, lexical, empty phrase, nesting, length) and warnings
// that leave the parse standing.
#include "engine/query/pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

// Turns a parse tree into one line of text, calling itself for the children, so a test can compare
// a whole tree as a string. The marks come in a fixed order: "!" for negate, "[n]" for a weight,
// then "C:", "M:" and "O:". The expected strings in the tables rely on that order, as in
// "C:M:O:a".
std::string Dump(_GsvRec* gsv, const PqNode* n) {
  std::string s;
  if (n->negate) s += "!";
  if (n->weight != PQ_NO_WEIGHT) s += "[" + std::to_string(n->weight) + "]";
  if (n->cas) s += "C:";
  if (n->many) s += "M:";
  if (n->order) s += "O:";
  const char* name = TpOpDesc[n->op & OP_ROW].name;
  if (n->kind == PQN_LEAF) {
    // A plain word prints bare; another leaf operator is named, so "a" gives "a" but "'running'"
    // gives "Stem:running".
    if ((n->op & OP_ROW) != TPOP_LEAF) s += std::string(name) + ":";
    s.append(n->text, (size_t)n->len);
  } else if (n->kind == PQN_FILTER) {
    if (n->field) s += n->field;
    // A filter carries its negation in the operator bits, apart from the node's negate flag: "a !=
    // b" prints "!" and then the name "=".
    s += (n->op & OP_NOT) ? "!" : "";
    s += std::string(name) + n->text;
  } else {
    s += name;
    // Many and Order can sit in the operator itself or on the node. "Many-Order-Near/5(a, b)" sets
    // the operator bits and gives "Near+Many+Order/5(a,b)", while the bracketed "<Many> <Order>
    // <Near/5>" sets node flags and gives "M:O:Near/5(a,b)".
    if (n->op & OP_MANY) s += "+Many";
    if (n->op & OP_ORDER) s += "+Order";
    // Zero counts as no argument and is left out. The leaf branch prints no argument at all, which
    // is why "a [7]" shows as "a".
    if (n->oparg) s += "/" + std::to_string(n->oparg);
    s += "(";
    for (int i = 0; i < n->nkids; i++) s += (i ? "," : "") + Dump(gsv, n->kids[i]);
    s += ")";
  }
  return s;
}

// Gives each test its own kernel, parser and settings. Operator words are recognised by default
// here (autoop), and tests change cfg between parses, since it is handed over with every PqParse.
class PqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(PqCreate(k.gsv, &pq), 0);
    cfg.autoop = 1;
  }
  void TearDown() override { PqDestroy(k.gsv, pq); }
  std::string Parse(const std::string& q) {
    // Emptying the log first means a later Saw can only find messages of this query.
    k.log.Clear();
    if (PqParse(k.gsv, pq, &cfg, q.c_str()) != 0) return "FAIL";
    // The text is copied out of the tree at once, because the next parse replaces the tree in the
    // parser.
    return Dump(k.gsv, PqRoot(pq));
  }
  zeltest::Kernel k{ZelQueryPackages};
  PqParser* pq = nullptr;
  PqParserCfg cfg{};
};

// Each row pins one rule. And binds tighter than Or, so "a And b Or c" gives "Or(And(a,b),c)".
// Equal operators merge only when their arguments agree: Near/5 twice makes one node of three
// children, while Near/5 then Near/3 nests. Written brackets keep their own node, as in
// "Or(Or(a,b),c)".
TEST_F(PqTest, TreeShapes) {
  struct {
    const char *query, *tree;
  } cases[] = {
      {"a b, c", "_Comb(_Phrs(a,b),c)"},
      {"a And b And c", "And(a,b,c)"},
      {"(a Or b) Or c", "Or(Or(a,b),c)"},
      {"a Or (b Or c)", "Or(a,Or(b,c))"},
      {"x Through y", "And(>=x,<=y)"},
      {"a Not b", "And(a,!b)"},
      {"a And b Or c", "Or(And(a,b),c)"},
      {"a Or b And c", "Or(a,And(b,c))"},
      {"a Near/5 b Near/5 c", "Near/5(a,b,c)"},
      {"a Near/5 b Near/3 c", "Near/3(Near/5(a,b),c)"},
      {"a Phrase b Sentence c Paragraph d", "Paragraph(Sentence(Phrase(a,b),c),d)"},
      {"Not a And b", "And(!a,b)"},
      {"Not Not a", "a"},
      {"[50] a, [.3] b", "_Comb([50]a,[30]b)"},
      {"a [7]", "a"},
      {"Many Case Order a", "C:M:O:a"},
      {"title = foo bar", "title=foo bar"},
      {"date <= 5", "date<=5"},
      {"date<=5", "date<=5"},
      {"a != b", "a!=b"},
      {"<5", "<5"},
      {"Field(title Starts x y)", "titleStartsx y"},
      {"\"x y\"", "Phrase(Word:x,Word:y)"},
      {"'running'", "Stem:running"},
      {"@smith@", "Soundex:smith"},
      {"{ my carda }", "Carda:my carda"},
      {"Stem running", "Stem:running"},
      {"Word(foo)", "Word:foo"},
      {"Accrue(a, b, c)", "Accrue(a,b,c)"},
      {"And(a)", "And(a)"},
      {"Accrue(a, b), c", "_Comb(Accrue(a,b),c)"},
      {"Complement(a, b)", "Complement(a,b)"},
      {"YesNo(a)", "YesNo(a)"},
      {"a In title", "In(title,a)"},
      {"a b In (t1, t2)", "In(_Comb(t1,t2),_Phrs(a,b))"},
      {"<Many> <Order> <Near/5>(a, b)", "M:O:Near/5(a,b)"},
      {"Many-Order-Near/5(a, b)", "Near+Many+Order/5(a,b)"},
      {", a ,, b ,", "_Comb(a,b)"},
      {"a \x1F\x08 b", "And(a,b)"},
      {"`lit``x` y", "_Phrs(lit`x,y)"},
      {"don't stop", "_Phrs(don't,stop)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.query), c.tree) << c.query;
}

TEST_F(PqTest, PostfixArgumentAndWeightsAreKept) {
  ASSERT_EQ(PqParse(k.gsv, pq, &cfg, "(a Near b) [7]"), 0);
  EXPECT_EQ(PqRoot(pq)->oparg, 7);
  ASSERT_EQ(PqParse(k.gsv, pq, &cfg, "[0.5] a"), 0);
  // Weights are kept in hundredths: 0.5 becomes 50.
  EXPECT_EQ(PqRoot(pq)->weight, 50);
  EXPECT_TRUE(PqRoot(pq)->atomic);
}

TEST_F(PqTest, OperatorWordsFollowTheSettings) {
  cfg.autoop = 0;
  EXPECT_EQ(Parse("a b and c"), "_Phrs(a,b,and,c)");
  EXPECT_EQ(Parse("a <And> c"), "And(a,c)");  // brackets always name an operator
  // With autoop still off, this setting brings back "and" but not "near", which stays a word
  // within the phrase.
  cfg.andornot = 1;
  EXPECT_EQ(Parse("a and b near c"), "And(a,_Phrs(b,near,c))");
  cfg.andornot = 0;
  // In free text the brackets, quotes, comma and "!" drop out and And is an ordinary word, leaving
  // one phrase of four leaves.
  cfg.freetext = 1;
  EXPECT_EQ(Parse("(a) \"b\" And, c!"), "_Phrs(a,b,And,c)");
  cfg.freetext = 0;
  cfg.punctleaf = 1;
  PqParserCfg c = cfg;
  ASSERT_EQ(PqParse(k.gsv, pq, &c, "e-mail = x"), -2);  // a ready leaf is no field name
  cfg.punctleaf = 0;
  // With this default leaf a leading bare number is taken as a weight, so "50 a" equals "[50] a".
  cfg.defleaf = TPOP_CARDA;
  EXPECT_EQ(Parse("50 a"), "[50]a");
}

TEST_F(PqTest, StopWordsAreSkipped) {
  cfg.lexicon = [](void*, const char* w, int n) {
    // The word comes with its length, so the length is tested before three bytes are read. A
    // nonzero answer makes the parser skip the word.
    return int(n == 3 && std::string(w, 3) == "the");
  };
  EXPECT_EQ(Parse("the cat"), "cat");
}

// The last rows stand just outside the limits that NestingUpToTheBoundParses stays within: 250
// brackets fail where 190 parse, and 65535 characters fail where 65534 parse.
TEST_F(PqTest, FailuresReportAndLeaveNoTree) {
  struct {
    std::string query;
    int message;
  } cases[] = {
      {"\"\"", MN_PQ_EMPTY_PHRASE},
      {"'  '", MN_PQ_EMPTY_PHRASE},
      {"(a", MN_PQ_SYNTAX},
      {"a)", MN_PQ_SYNTAX},
      {"", MN_PQ_SYNTAX},
      {",", MN_PQ_SYNTAX},
      {"a And", MN_PQ_SYNTAX},
      {"And a", MN_PQ_SYNTAX},
      {"Not a Not b", MN_PQ_SYNTAX},
      {"a Not b Not c", MN_PQ_SYNTAX},
      {"Not a [5]", MN_PQ_SYNTAX},
      {"a [5] b", MN_PQ_SYNTAX},
      {"a # b", MN_PQ_BAD_CHAR},
      {"<Bogus> a", MN_PQ_NOT_OPERATOR},
      {"a \x1F", MN_PQ_BAD_PRETOKEN},
      {"a \x1F\x25", MN_PQ_BAD_PRETOKEN},  // _Leaf has no token
      // Near windows the evaluator cannot hold, as a word or in brackets
      {"a near/70000 b", MN_PQ_NEAR_WINDOW},
      {"a <Near/-1> b", MN_PQ_NEAR_WINDOW},
      {"a near/99999999999 b", MN_PQ_NEAR_WINDOW},
      {"a <Many-Near-4294967296> b", MN_PQ_NEAR_WINDOW},
      {std::string(250, '(') + "a" + std::string(250, ')'), MN_PQ_SYNTAX},
      {std::string(70000, 'a'), MN_PQ_SYNTAX},
      {std::string(65535, 'a'), MN_PQ_SYNTAX},
  };
  for (const auto& c : cases) {
    // Without this, a message left by an earlier row could satisfy the check below.
    k.log.Clear();
    EXPECT_EQ(PqParse(k.gsv, pq, &cfg, c.query.c_str()), -2) << c.query.substr(0, 40);
    EXPECT_TRUE(k.log.Saw(c.message)) << c.query.substr(0, 40) << "\n" << k.log.Text();
    EXPECT_EQ(PqRoot(pq), nullptr);
  }
  EXPECT_EQ(PqParse(k.gsv, pq, &cfg, "a And (c"), -2);
  // The position is a byte offset from 0. "a And (c" is 8 bytes long, so 8 is its end, where the
  // closing bracket was expected.
  EXPECT_EQ(PqGetErrorPos(pq), 8);
  EXPECT_EQ(PqParse(k.gsv, pq, &cfg, "a b (c)"), -2);
  // Offset 4 is the opening bracket, which may not follow a bare phrase.
  EXPECT_EQ(PqGetErrorPos(pq), 4);
}

TEST_F(PqTest, NestingUpToTheBoundParses) {
  std::string q = std::string(190, '(') + "a" + std::string(190, ')');
  EXPECT_EQ(Parse(q), "a");
  std::string nots;
  for (int i = 0; i < 190; i++) nots += "Not ";
  // An even number of Nots cancels out, leaving "a" without negation; doubled to 380 they pass the
  // nesting bound.
  EXPECT_EQ(Parse(nots + "a"), "a");
  EXPECT_EQ(Parse(nots + nots + "a"), "FAIL");
  std::string longest(65534, 'a');
  EXPECT_EQ(PqParse(k.gsv, pq, &cfg, longest.c_str()), 0);
}

TEST_F(PqTest, WarningsKeepTheParse) {
  struct {
    const char *query, *tree;
    int warning;
  } cases[] = {
      {"'abc", "Stem:abc", MN_PQ_NO_CLOSE},        {"[abc] a", "a", MN_PQ_BAD_WEIGHT},
      {"[50] [60] a", "[50]a", MN_PQ_TWO_WEIGHTS}, {"a [x]", "a", MN_PQ_BAD_OPARG},
      {"a [5] [6]", "a", MN_PQ_TWO_OPARGS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.query), c.tree) << c.query;
    // The class is checked too, so the message must have been logged as a warning. In the row with
    // two weights the first one, 50, is kept.
    EXPECT_TRUE(k.log.Saw(MC_WARNING, c.warning)) << c.query << "\n" << k.log.Text();
  }
}

TEST_F(PqTest, PhraseTextJoinsTheLeaves) {
  ASSERT_EQ(PqParse(k.gsv, pq, &cfg, "\"big  red dog\""), 0);
  // The leaves are joined with the given character, so the two blanks after "big" in the query
  // leave a single "-".
  EXPECT_STREQ(PqPhraseToStr(pq, PqRoot(pq), '-'), "big-red-dog");
  EXPECT_STREQ(PqIdnToStr(pq, PqRoot(pq)->kids[1]->span), "red");
}


// Blocks of the parser heap: grown with their bytes kept, freed one by one
// or with the next parse and the parser.
TEST_F(PqTest, HeapBlocksGrowAndFree) {
  ASSERT_NE(Parse("big red dog"), "FAIL");
  char* joined = PqPhraseToStr(pq, PqRoot(pq), ' ');
  ASSERT_STREQ(joined, "big red dog");
  auto* grown = static_cast<char*>(PqRealloc(pq, joined, 100000));  // past the largest small block
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "big red dog");
  std::strcat(grown, " barks");
  // 20 bytes still hold the 17 characters and their terminator, so shrinking must keep the whole
  // text.
  auto* shrunk = static_cast<char*>(PqRealloc(pq, grown, 20));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_STREQ(shrunk, "big red dog barks");
  EXPECT_EQ(PqFree(pq, shrunk), 0);
  auto* zeroed = static_cast<unsigned char*>(PqAlloc(pq, 64));
  ASSERT_NE(zeroed, nullptr);
  // A new block must arrive filled with zeros, even though blocks were freed just before.
  EXPECT_EQ(std::count(zeroed, zeroed + 64, 0), 64);
  char* fresh = static_cast<char*>(PqRealloc(pq, nullptr, 8));  // a null block allocates
  ASSERT_NE(fresh, nullptr);
  char* copy = PqStrcpy(pq, "kept until the next parse");
  EXPECT_STREQ(copy, "kept until the next parse");
  EXPECT_EQ(PqFree(pq, nullptr), 0);
  EXPECT_EQ(PqFree(pq, copy), 0);
  EXPECT_NE(Parse("a"), "FAIL");  // the rest goes with the parse before
}

}  // namespace
