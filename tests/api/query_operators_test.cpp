// The operators of the query language over a collection whose documents
// were written so that every answer is known by hand: which documents a
// query finds and, where the scoring rules give them, the scores and their
// order. Queries run through the public calls over mkcoll's collection (HTML
// through the zone filter, so zones and titles are there), with the
// engine's own parsers and a few derived from them.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/query/crd.h"
#include "engine/query/pqcarda.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using e2e::Scratch;

std::string Filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " filler";
  return s;
}

// Plain-text documents take their first line as title; the two HTML ones
// have zones (TITLE, H1, H2) and the title of their head. The hardwired
// lexer ends a sentence at ". ? !" and a paragraph at an empty line; past
// 255 words a sentence goes on in the next one.
const e2e::Docs kDocs = {
    {"a01.txt", "apple banana cherry"},
    {"a02.txt", "banana apple"},
    {"a03.txt", "apple apple apple pie"},
    {"a04.txt", "Apple Pie"},
    {"a05.txt", "apples running"},
    {"a06.txt", "cherry" + Filler(40) + " apple"},
    {"a07.txt", "apple tree. banana tree."},
    {"a08.txt", "apple one\n\nbanana two"},
    {"a09.html",
     "<html><head><title>Fruit salad</title></head><body><h1>banana split</h1><p>apple "
     "cherry</p></body></html>"},
    {"a10.html",
     "<html><head><title>Cherry pie</title></head><body><h2>apple</h2><p>banana</p></body>"
     "</html>"},
    {"a11.txt", "the quick brown fox"},
    {"a12.txt", "quick fox brown"},
    {"a13.txt", "Robert Smyth wrote"},
    {"b01.txt", "walks walked"},
    {"b02.txt", "walking"},
    {"b03.txt", "kiwi kiwi mango lime"},
    {"b04.txt", "kiwi" + Filler(99)},
    {"b05.txt", "email e-mail co-op"},
    {"b06.txt", "Is it ripe? Yes it is! Fine."},
    {"b07.txt", "lime" + Filler(300) + " mango"},
    {"b08.txt", "coop store"},
    {"b09.txt", "the co op"},
};

const char* const kAppleDocs = "a01 a02 a03 a04 a06 a07 a08 a09 a10";

struct QueryOperators : ::testing::Test {
  static inline Scratch* made = nullptr;
  static void SetUpTestSuite() {
    made = new Scratch;
    std::filesystem::create_directory(made->P("docs"));
    for (const auto& [key, text] : kDocs) made->Write("docs/" + key, text + "\n");
    std::string cmd = std::string(ZEL_MKCOLL) + " -q " + made->P("c1") + " " + ZEL_DOCSTYLE + " " +
                      made->P("docs") + " > " + made->P("mkcoll.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << made->Read("mkcoll.txt");
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  void SetUp() override {
    _ZelSessionNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    std::string path = made->P("c1");
    _ZelCollectionOpenArg o{};
    o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    o.path = path.c_str();
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
  }
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }

  // A parser derived from the simple one: the operator words read, or a
  // default field, zones to search in, or hyphen variants.
  void* Parser(_ZelQParserNewArg a) {
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    void* p = nullptr;
    EXPECT_EQ(ZelQParserNew(s, &p, &a), 0);
    return p;
  }
  void* Words() {
    _ZelQParserNewArg a{};
    a.op[0] = "Word";
    a.sw[3] = ZEL_YES;  // autoop
    return Parser(a);
  }

  // The documents a query finds by rank, "name:score" each (name without
  // its extension); *rc the search's answer, "-" when it made no search.
  std::string Ranked(const char* text, void* parser = nullptr, int* rc = nullptr) {
    _ZelSearchNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.query_text = text;
    a.query_parser = parser;
    ZelSearchRec* q = nullptr;
    int r = ZelSearchNew(s, &q, &a);
    if (rc) *rc = r;
    if (!q) return "-";
    std::vector<std::pair<int, std::string>> found;  // score, name
    const char* field[] = {"ZelVgwKey"};
    _ZelDocReadBatchArg b{};
    b.h = {sizeof b, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    b.search = q;
    b.count = 50;
    b.nfields = 1;
    b.fields = field;
    _ZelDocReadBatchOut* o = nullptr;
    if (ZelDocReadBatch(s, &b, &o) == 0 && o) {
      for (int32_t i = 0; i < o->ndocs; i++) {
        uint32_t id = 0;
        uint8_t score = 0;
        EXPECT_EQ(ZelSearchNthToDocId(q, i, &id, &score), 0);
        found.emplace_back(score, std::filesystem::path(o->values[i]).stem().string());
      }
      ZelDocReadBatchFree(o);
    }
    ZelSearchFree(q);
    // Documents of one score come last id first, and the ids follow the
    // order mkcoll listed the files in, which is the file system's: ties
    // are put in the order of a listing by name.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::string out;
    for (const auto& [score, name] : found)
      out += (out.empty() ? "" : " ") + name + ":" + std::to_string(score);
    return out;
  }
  // The names alone, sorted.
  std::string Found(const char* text, void* parser = nullptr, int* rc = nullptr) {
    std::string ranked = Ranked(text, parser, rc);
    if (ranked == "-") return ranked;
    std::vector<std::string> names;
    for (size_t at = 0; at < ranked.size();) {
      size_t colon = ranked.find(':', at), end = ranked.find(' ', at);
      names.push_back(ranked.substr(at, colon - at));
      at = end == std::string::npos ? ranked.size() : end + 1;
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  // Every document but the given ones.
  static std::string AllBut(const std::vector<std::string>& skip) {
    std::string out;
    for (const auto& [key, text] : kDocs) {
      std::string name = std::filesystem::path(key).stem().string();
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      out += (out.empty() ? "" : " ") + name;
    }
    return out;
  }

  struct Case {
    const char* query;
    std::string want;
  };
  // Each case's query finds what it wants: by rank with scores, or the
  // names alone.
  void Check(const std::vector<Case>& cases, bool ranked, void* parser = nullptr) {
    for (const Case& c : cases) {
      int rc = -99;
      std::string got = ranked ? Ranked(c.query, parser, &rc) : Found(c.query, parser, &rc);
      EXPECT_EQ(got, c.want) << c.query;
      EXPECT_EQ(rc, 0) << c.query;
    }
  }

  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
};

}  // namespace

// Word operators and their modifiers: which spellings of a word they find.
// The simple parser's words are Stem with Many, its phrases Phrase.
TEST_F(QueryOperators, WordOperatorsFindTheirForms) {
  Check(
      {
          {"<Word> apple", kAppleDocs},
          {"<Case> Apple", "a04"},
          {"<Case> apple", "a01 a02 a03 a06 a07 a08 a09 a10"},  // Stem with Case is Word
          {"walk", "b01 b02"},
          {"<Word> walks", "b01"},
          {"<Thesaurus> walked", "b01 b02"},  // without an assist: Stem
          {"app*", "a01 a02 a03 a04 a05 a06 a07 a08 a09 a10"},
          {"?pple", kAppleDocs},
          {"<Soundex> smith", "a13"},
          {"@smith@", "a13"},
          {"`apple`", kAppleDocs},
          {"\"kiwi mango\"", "b03"},
          {"\"mango kiwi\"", ""},
          {"'walks walked'", "b01"},
          {"e-mail", "b05"},  // the words the indexer cut it into, side by side
          {"co-op", "b05 b09"},
      },
      false);
}

// Evidence operators combine their children's scores: min, max, Accrue's
// 1 - (1 - a)(1 - b), sums and products cut at 100, weights as fractions.
TEST_F(QueryOperators, EvidenceOperatorsScoreByTheirRules) {
  Check(
      {
          {"cherry <And> banana", "a10:100 a09:100 a01:100"},
          {"cherry <Or> banana", "a10:100 a09:100 a08:100 a07:100 a06:100 a02:100 a01:100"},
          {"cherry <Accrue> banana", "a10:75 a09:75 a01:75 a08:50 a07:50 a06:50 a02:50"},
          {"cherry, banana", "a10:75 a09:75 a01:75 a08:50 a07:50 a06:50 a02:50"},
          {"cherry <Not> banana", "a06:100"},
          {"[70] cherry <Or> [30] banana", "a10:70 a09:70 a06:70 a01:70 a08:30 a07:30 a02:30"},
          {"[70] cherry <And> [30] banana", "a10:30 a09:30 a01:30"},
          {"[80] cherry <Accrue> [20] banana", "a10:84 a09:84 a01:84 a06:80 a08:20 a07:20 a02:20"},
          {"<Sum>([70] cherry, [40] banana)",
           "a10:100 a09:100 a01:100 a06:70 a08:40 a07:40 a02:40"},
          {"<Product>([70] cherry, [50] banana)", "a10:35 a09:35 a01:35"},
          {"cherry <And> <Complement>([30] banana)", "a06:100 a10:70 a09:70 a01:70"},
          {"<YesNo>([30] banana) <And> cherry", "a10:100 a09:100 a01:100"},
          {"[30] <Not> banana <And> cherry", "a06:30"},
          {"cherry <And> (banana <Or> <Not> kiwi)", "a10:100 a09:100 a06:100 a01:100"},
          // Many words score by density: once in 100 words 97.
          {"kiwi", "b03:100 b04:97"},
          {"[.5] kiwi", "b03:50 b04:48"},
          {"[0] kiwi", ""},
          {"kiwi <Accrue> mango <Accrue> lime", "b03:88 b07:69 b04:48"},
      },
      true);
}

// Positional operators: words side by side, in one sentence or paragraph,
// within a distance (scored by nearness past five words), in order, in
// zones.
TEST_F(QueryOperators, PositionalOperatorsMatchByPositions) {
  Check(
      {
          {"apple <Phrase> banana", "a10:100 a01:100"},
          {"\"banana apple\"", "a02:100"},
          {"\"kiwi kiwi mango\"", "b03:100"},
          {"\"apple apple apple\"", "a03:100"},
          {"\"apple apple apple apple\"", ""},
          {"apple <Sentence> banana", "a10:100 a09:100 a02:100 a01:100"},
          {"ripe <Sentence> yes", ""},
          {"apple <Paragraph> banana", "a10:100 a09:100 a07:100 a02:100 a01:100"},
          {"lime <Paragraph> mango", "b07:100 b03:100"},
          {"apple <All> banana", "a10:100 a09:100 a08:100 a07:100 a02:100 a01:100"},
          {"cherry <Any> kiwi", "b04:100 b03:100 a10:100 a09:100 a06:100 a01:100"},
          // phrases sharing a word: one of them leaping ahead on it must
          // not hide a document from the other
          {"<Any>(coop store, co store)", "b08:100"},
          {"<Any>(co store, coop store)", "b08:100"},
          {"apple <Near> banana", "a10:100 a02:100 a01:100 a09:99 a07:90 a08:51"},
          {"cherry <Near> apple", "a09:100 a10:99 a01:99 a06:76"},
          {"cherry <Near/30> apple", "a09:100 a10:99 a01:99"},
          {"apple <Near/2> banana", "a10:100 a09:100 a02:100 a01:100"},  // one sentence
          {"lime <Near/250> mango", "b03:100"},
          {"lime <Near/400> mango", "b03:100 b07:90"},
          {"<Near>(apple, banana, cherry)", "a01:100 a10:99 a09:99"},
          {"apple <Order-Near> banana", "a10:100 a08:100 a07:100 a01:100"},
          {"<Order> (banana <Near> apple)", "a09:100 a02:100"},
          {"banana <Order-Sentence> apple", "a09:100 a02:100"},
          {"<Order-Near>(apple, cherry, banana)", ""},
          {"apple <In> H2", "a10:100"},
          {"banana <In> H1", "a09:100"},
          {"cherry <In> TITLE", "a10:100"},
          {"apple <In> (H1, H2)", "a10:100"},
          {"(apple <Or> banana) <In> H1", "a09:100"},
          {"(apple <And> banana) <In> H1", ""},
          {"(banana <Phrase> split) <In> H1", "a09:100"},
          {"<Case> (Apple <Phrase> Pie)", "a04:100"},
          {"\"Apple Pie\"", "a04:100 a03:100"},
      },
      true);
}

// Field relations test the stored values: strings without regard to case
// unless Case asks, numbers as numbers; the default field takes relations
// written without one.
TEST_F(QueryOperators, FieldRelationsTestStoredValues) {
  Check(
      {
          {"TITLE <Substring> pie", "a03 a04 a10"},
          {"TITLE = \"Cherry pie\"", "a10"},
          {"TITLE = cherry pie", "a10"},
          {"TITLE <Starts> cherry", "a06 a10"},
          {"<Case> TITLE <Starts> Cherry", "a10"},
          {"TITLE <Ends> salad", "a09"},
          {"TITLE <Matches> *PIE", "a03 a04 a10"},
          {"TITLE <Contains> \"fruit sal*\"", "a09"},
          {"TITLE <Contains> \"salad fruit\"", ""},
          {"<Field>(TITLE <Starts> fruit)", "a09"},
          // mkcoll numbers the documents from 1, in its own order
          {"_DOCID < 1", ""},
          {"apple <And> _DOCID >= 1", kAppleDocs},
          {"_DOCID <Substring> 1", ""},  // numbers know no substrings
      },
      false);
  _ZelQParserNewArg a{};
  a.str[0] = "TITLE";
  void* field = Parser(a);
  Check({{"= Cherry pie", "a10"}, {"D <Through> G", "a09 b05"}}, false, field);
}

// A parser's zones hold the whole query; its NOT and weight stand above
// them: not in the zones, and a score of the weight.
TEST_F(QueryOperators, ParserZonesHoldTheQuery) {
  _ZelQParserNewArg a{};
  a.str[1] = "H2";
  void* zoned = Parser(a);
  Check({{"apple", "a10:100"}, {"[40] apple", "a10:40"}, {"apple <Or> kiwi", "a10:100"}}, true,
        zoned);
  Check({{"<Not> apple", AllBut({"a10"})}, {"<Not> (apple <Or> kiwi)", AllBut({"a10"})}}, false,
        zoned);
}

// A parser that reads hyphens finds a hyphenated word however the
// documents write it: joined, apart or hyphenated.
TEST_F(QueryOperators, HyphenatedWordsFindTheirVariants) {
  _ZelQParserNewArg a{};
  a.sw[2] = ZEL_YES;  // autohyphen
  void* hyphens = Parser(a);
  Check(
      {
          {"co-op", "b05 b08 b09"},
          {"co-op-store", "b08"},  // "coop store" of the variants of two hyphens
          {"the-co-op", "b09"},    // "the co op"
          {"e-mail", "b05"},
          {"-email", "b05"},
          {"e*-mail", "b05"},
          {"<Case> E-mail", ""},
          {"co-op <Or> walk", "b01 b02 b05 b08 b09"},
          {"store <Near> co-op", "b08"},
      },
      false, hyphens);
}

// Binding of the operator words, loosest first: Or; And; infix Not.
TEST_F(QueryOperators, OperatorWordsBindByPrecedence) {
  void* words = Words();
  Check(
      {
          {"apple and banana or cherry", "a01 a02 a06 a07 a08 a09 a10"},
          {"apple or banana and cherry", kAppleDocs},
          {"(apple or banana) and cherry", "a01 a06 a09 a10"},
          {"apple and banana not cherry", "a02 a07 a08"},
          {"not banana and apple", "a03 a04 a06"},
          {"apple near banana", "a01 a02 a07 a08 a09 a10"},
      },
      false, words);
  Check(
      {
          {"apple, ", kAppleDocs},
          {", apple", kAppleDocs},
          {"<Not> <Not> apple", kAppleDocs},
          {"apple <Not> <Not> banana", "a01 a02 a07 a08 a09 a10"},
      },
      false);
}

// Malformed queries and queries the operators cannot take are refused:
// the search fails, never quietly finding nothing.
TEST_F(QueryOperators, MalformedQueriesAreRefused) {
  void* words = Words();
  _ZelQParserNewArg a{};
  a.str[0] = "TITLE";
  void* field = Parser(a);
  struct Refused {
    const char* query;
    void* parser;
  } cases[] = {
      {"(apple", nullptr},
      {"apple)", nullptr},
      {"()", nullptr},
      {"\"\"", nullptr},
      {"apple <Bogus> banana", nullptr},
      {"<Near/x> apple", nullptr},
      {"apple | banana", nullptr},
      {"<And>", nullptr},
      {"apple <And>", nullptr},
      {"<And> apple", nullptr},
      {"apple <In>", nullptr},
      {"<Not> apple [50]", nullptr},
      {"<Complement>(apple, banana)", nullptr},
      {"apple <Phrase> (banana <And> cherry)", nullptr},
      {"D <Through> G", nullptr},  // no default field
      {"{nosuch}", nullptr},
      {"apple not banana not cherry", words},
      {"apple sum banana", words},
      // a positional operator cannot weigh a negated child
      {"apple <Near> <Not> banana", nullptr},
      {"<Not> apple <Near> banana", nullptr},
      {"apple <Phrase> <Not> banana", nullptr},
      {"(<Not> apple) <In> H2", nullptr},
      {"apple near not banana", words},
      // with a default field, words and their positions have no place
      {"cherry", field},
      {"apple <Near> banana", field},
      {"<Starts> fruit <Near> <Starts> cherry", field},
  };
  for (const Refused& c : cases) {
    int rc = 0;
    EXPECT_EQ(Ranked(c.query, c.parser, &rc), "-") << c.query;
    EXPECT_LT(rc, 0) << c.query;
  }
  // Under an evidence operator inside a zone the negation holds.
  Check({{"(apple <Or> <Not> banana) <In> H1", AllBut({"a09"})}}, false);
}

// A query printed from its tree searches as the query itself does.
TEST_F(QueryOperators, PrintedQueriesSearchAlike) {
  PqParserCfg cfg{};
  PqParserStyle(&cfg, 1);  // the simple parser's settings
  cfg.andornot = 1;
  _GsvRec* gsv = s->engine->gsv;
  for (const char* q :
       {"apple <Order-Near> banana", "apple <Near/10> banana", "[30] cherry, banana",
        "<Case> Apple", "(apple <Or> banana) <In> H1", "apple <In> (H1, H2)",
        "<Case> TITLE <Starts> Cherry", "TITLE != `Cherry pie`", "kiwi <Phrase> (mango <Any> lime)",
        "cherry <Accrue> <Not> banana", "<Sum>([70] cherry, [40] banana)"}) {
    CrdTopHandle h = 0;
    ASSERT_EQ(CRDbplus_create_pq(gsv, q, &cfg, &h), 0) << q;
    char* text = CRDbplus_print(gsv, h, nullptr, 0, nullptr, 1);
    CRDbplus_delete(gsv, h);
    ASSERT_NE(text, nullptr) << q;
    EXPECT_EQ(Ranked(text), Ranked(q)) << q << " printed as " << text;
    CRD_print_free(text);
  }
}
