// Queries written the ways users write them, searched through the public
// calls over a collection of one partition: the free-text parser, query
// maps printed and searched again, lists of zones, words copied from the
// documents (hyphens, apostrophes, paths, accented letters in several
// character sets), Near windows and named queries of a knowledge base.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using Keys = std::vector<std::string>;
using e2e::Scratch;

// n words between two others.
std::string Filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " filler";
  return s;
}

const e2e::Docs kDocs = {
    {"p1.html",
     "<html><head><title>Colonies</title></head><body><h2>Penguin colonies</h2><p>Colonies "
     "of birds on ice.</p></body></html>"},
    {"p2.html",
     "<html><head><title>Birds</title></head><body><h1>Penguin</h1><p>Flightless birds "
     "of the southern ice.</p></body></html>"},
    {"p3.html", "<html><body><p>A penguin waddles to the sea.</p></body></html>"},
    {"north.txt", "Apples of the north keep well in winter."},
    {"south.txt", "Sweet apples grow in the south."},
    {"mail.txt",
     "Send e-mail, don't wait: GPL-2 code for x86_64 in snake_case_name at www.example.com, "
     "see /usr/share/doc and C:\\zel\\bin."},
    {"utf8.txt", "Herr M\xC3\xBCller und Frau J\xC3\xA4ger."},
    {"latin1.txt", "Herr M\xFCller und Frau J\xE4ger."},
    {"cp850.txt", "Herr M\x81ller und Frau J\x84ger."},
    {"far.txt", "free" + Filler(3000) + " software"},
};

// The collection is made once by mkcoll with the documents' own style
// (HTML through the zone filter, so that zones are searched); each test
// opens it in a session of its own.
struct QueryForms : ::testing::Test {
  static inline Scratch* made = nullptr;
  static void SetUpTestSuite() {
    made = new Scratch;
    std::filesystem::create_directory(made->P("docs"));
    for (const auto& [key, text] : kDocs) made->Write("docs/" + key, text + "\n");
    std::string cmd = std::string(ZEL_MKCOLL) + " -q " + made->P("c1") + " " + ZEL_DOCSTYLE +
                      " " + made->P("docs") + " > " + made->P("mkcoll.txt") + " 2>&1";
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
  uint32_t IdOf(const char* key) { return e2e::IdOf(s, made->P("docs/" + std::string(key)).c_str()); }

  Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;

  // The keys a query finds, sorted; *rc the search's return code.
  Keys Found(const char* text, void* parser = nullptr, int* rc = nullptr) {
    _ZelSearchNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.query_text = text;
    a.query_parser = parser;
    ZelSearchRec* q = nullptr;
    int r = ZelSearchNew(s, &q, &a);
    if (rc) *rc = r;
    Keys keys;
    if (!q) return keys;
    const char* field[] = {"ZelVgwKey"};
    _ZelDocReadBatchArg b{};
    b.h = {sizeof b, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    b.search = q;
    b.count = 50;
    b.nfields = 1;
    b.fields = field;
    _ZelDocReadBatchOut* o = nullptr;
    if (ZelDocReadBatch(s, &b, &o) == 0 && o) {
      for (int32_t i = 0; i < o->ndocs; i++)
        keys.push_back(std::filesystem::path(o->values[i]).filename().string());
      ZelDocReadBatchFree(o);
    }
    ZelSearchFree(q);
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The text ZelQueryMap makes of one term.
  std::string Mapped(int mode, const char* term, void* arg, uint16_t weight, int* rc) {
    _ZelQueryMapTerm t{term, arg, weight};
    _ZelQueryMapTerm* terms[] = {&t};
    _ZelQueryMapArg m{};
    m.h = {sizeof m, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    m.mode = mode;
    m.count = 1;
    m.terms = terms;
    _ZelQueryMapOut* o = nullptr;
    *rc = ZelQueryMap(s, &m, &o);
    std::string text = o && o->text ? o->text : "";
    if (o) ZelQueryMapFree(o);
    return text;
  }
};

}  // namespace

// The free-text parser searches every word it keeps: stop words dropped,
// operator names and punctuation mere text, the rest accrued.
TEST_F(QueryForms, FreeTextParserSearchesItsWords) {
  struct Case {
    const char* text;
    Keys want;
  } cases[] = {
      {"north", {"north.txt"}},
      {"apples of the north", {"north.txt", "south.txt"}},
      {"\"apples\" AND (north) Or south!", {"north.txt", "south.txt"}},
      {"flightless (ice)", {"p1.html", "p2.html"}},
      {"penguins", {"p1.html", "p2.html", "p3.html"}},
  };
  for (const Case& c : cases) {
    int rc = -99;
    EXPECT_EQ(Found(c.text, ZEL_QP_FREETEXT, &rc), c.want) << c.text;
    EXPECT_EQ(rc, 0) << c.text;
  }
  // Ranked: the document holding both words comes first.
  _ZelSearchNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.query_text = "apples of the north";
  a.query_parser = ZEL_QP_FREETEXT;
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(s, &q, &a), 0);
  uint32_t id = 0;
  ASSERT_EQ(ZelSearchNthToDocId(q, 0, &id, nullptr), 0);
  EXPECT_EQ(id, IdOf("north.txt"));
  ZelSearchFree(q);
}

// A printed query map is a query its parsers read back, finding what the
// terms find.
TEST_F(QueryForms, PrintedQueryMapParsesBack) {
  struct Case {
    int mode;
    const char* term;
    void* arg;
    Keys want;
  } cases[] = {
      {ZEL_QMAP_ASSIST, "penguin colonies", nullptr, {"p1.html"}},
      {ZEL_QMAP_ASSIST, "apples, north", nullptr, {"north.txt", "south.txt"}},
      {ZEL_QMAP_ASSIST, "penguin <In> H2", nullptr, {"p1.html"}},
      {ZEL_QMAP_ASSIST, "penguin <In> (H1, H2)", nullptr, {"p1.html", "p2.html"}},
      {ZEL_QMAP_ASSIST, "(penguin, birds) <In> H1", nullptr, {"p2.html"}},
      {ZEL_QMAP_PARSER, "penguin colonies", ZEL_QP_SIMPLE, {"p1.html"}},
      {ZEL_QMAP_PARSER, "apples of the north", ZEL_QP_FREETEXT, {"north.txt", "south.txt"}},
  };
  for (const Case& c : cases) {
    int rc = -99;
    std::string text = Mapped(c.mode, c.term, c.arg, ZEL_W_REQUIRED, &rc);
    ASSERT_EQ(rc, 0) << c.term;
    EXPECT_EQ(text.find("_Phrs"), std::string::npos) << text;
    EXPECT_EQ(text.find("_Comb"), std::string::npos) << text;
    for (void* parser : {ZEL_QP_SIMPLE, ZEL_QP_ENGINE}) {
      int src = -99;
      EXPECT_EQ(Found(text.c_str(), parser, &src), c.want) << text;
      EXPECT_EQ(src, 0) << text;
    }
  }
}

// Every form of a zone list finds what the Or of its single zones finds.
TEST_F(QueryForms, ListOfZonesFindsWhatItsSingleZonesFind) {
  const Keys h2 = {"p1.html"}, h1 = {"p2.html"}, both = {"p1.html", "p2.html"};
  ASSERT_EQ(Found("penguin <In> H2"), h2);
  ASSERT_EQ(Found("penguin <In> H1"), h1);
  ASSERT_EQ(Found("penguin <In> H2 <Or> penguin <In> H1"), both);
  struct Case {
    const char* text;
    Keys want;
  } cases[] = {
      {"penguin <In> (H2, H1)", both},
      {"penguin <In> (H1,H2)", both},
      {"penguin <In> ( h2 ,  h1 )", both},
      {"penguin <In> (H2, H2)", h2},
      {"penguin <In> (H2)", h2},
      {"penguin <In> (H3, H2, H1)", both},
      {"penguin <In> (H3, H4)", {}},
      {"penguin <Near/3> colonies <In> (H2, H1)", h2},
      {"\"penguin colonies\" <In> (H2, H1)", h2},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.text), c.want) << c.text;
  // A parser whose zone specification is a list wraps every query in it.
  _ZelQParserNewArg pa{};
  pa.h = {sizeof pa, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  pa.base = ZEL_QP_SIMPLE;
  pa.str[1] = "(H2, H1)";
  void* zoned = nullptr;
  ASSERT_EQ(ZelQParserNew(s, &zoned, &pa), 0);
  EXPECT_EQ(Found("penguin", zoned), both);
  // So does one over a query of several words (an Accrue of them).
  EXPECT_EQ(Found("penguin, colonies", zoned), both);
  EXPECT_EQ(ZelQParserFree(zoned), 0);
}

// A zone over an evidence operator holds each of its words: the query
// finds what the same operator over the zoned words finds.
TEST_F(QueryForms, ZoneOverAnEvidenceOperatorHoldsEachWord) {
  const Keys p1 = {"p1.html"}, p2 = {"p2.html"}, both = {"p1.html", "p2.html"};
  struct Case {
    const char* text;
    const char* same_as;
    Keys want;
  } cases[] = {
      {"(colonies <Or> birds) <In> title", "colonies <In> title <Or> birds <In> title", both},
      {"(flightless <Or> colonies) <In> title", nullptr, p1},
      {"(penguin <And> colonies) <In> H2", "penguin <In> H2 <And> colonies <In> H2", p1},
      {"(penguin <And> birds) <In> (H1, H2)", nullptr, {}},
      {"(penguin <Accrue> sea) <In> (H1, H2)", nullptr, both},
      {"((penguin <Near/2> colonies) <Or> flightless) <In> H2", nullptr, p1},
      {"(birds <Or> penguin) <In> title <Or> waddles", nullptr, {"p2.html", "p3.html"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Found(c.text), c.want) << c.text;
    if (c.same_as) {
      EXPECT_EQ(Found(c.same_as), c.want) << c.same_as;
    }
  }
}

// A word copied from a document finds it: the query word is cut as the
// document's words were, its pieces searched as a phrase. (Where the
// character set has no letter for a byte, the accented words of the three
// documents are cut alike, and each finds the others too.)
TEST_F(QueryForms, WordsCopiedFromDocumentsFindThem) {
  struct Case {
    const char* word;
    const char* from;
  } cases[] = {
      {"e-mail", "mail.txt"},
      {"don't", "mail.txt"},
      {"GPL-2", "mail.txt"},
      {"x86_64", "mail.txt"},
      {"snake_case_name", "mail.txt"},
      {"www.example.com", "mail.txt"},
      {"/usr/share/doc", "mail.txt"},
      {"wait:", "mail.txt"},
      {"M\xC3\xBCller", "utf8.txt"},
      {"J\xC3\xA4ger", "utf8.txt"},
      {"M\xFCller", "latin1.txt"},
      {"J\xE4ger", "latin1.txt"},
      {"M\x81ller", "cp850.txt"},
      {"J\x84ger", "cp850.txt"},
  };
  auto finds = [](const Keys& keys, const char* key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  for (const Case& c : cases) {
    std::string quoted = std::string("\"") + c.word + "\"";
    for (auto [text, parser] : {std::pair{c.word, ZEL_QP_SIMPLE}, std::pair{c.word, ZEL_QP_FREETEXT},
                                std::pair{quoted.c_str(), ZEL_QP_SIMPLE}}) {
      int rc = -99;
      Keys keys = Found(text, parser, &rc);
      EXPECT_TRUE(finds(keys, c.from)) << text << " parser " << parser;
      EXPECT_FALSE(finds(keys, "north.txt")) << text;
      EXPECT_EQ(rc, 0) << text;
    }
  }
  // The pieces keep their order: a phrase, not any of its words.
  EXPECT_EQ(Found("mail-e"), Keys{});
  EXPECT_EQ(Found("t'don"), Keys{});
  // A word of no letters or digits searches nothing, with no syntax error.
  int rc = -99;
  EXPECT_EQ(Found("--", nullptr, &rc), Keys{});
  EXPECT_EQ(Found("penguin --", nullptr, &rc), (Keys{"p1.html", "p2.html", "p3.html"}));
  EXPECT_EQ(rc, 0);
}

// A wild-card pattern's '!' stands for one character, as '?' does, in a
// query as in a browse of the word list: the pattern is not cut there.
TEST_F(QueryForms, ExclamationMarksOfWildcardsStandForOneCharacter) {
  for (const char* text :
       {"<Wildcard> `pengui!`", "<Wildcard> `p!ngu?n`", "`pen!u*`", "<Wildcard> `[op]!nguin`"}) {
    int rc = -99;
    EXPECT_EQ(Found(text, nullptr, &rc), (Keys{"p1.html", "p2.html", "p3.html"})) << text;
    EXPECT_EQ(rc, 0) << text;
  }
  EXPECT_EQ(Found("<Case-Wildcard> `P!nguin`"), (Keys{"p1.html", "p2.html"}));
  EXPECT_EQ(Found("<Wildcard> `penguin!`"), Keys{});
  EXPECT_EQ(Found("<Wildcard> `appl!`"), Keys{});
}

// Near windows: up to the widest the evaluator holds they find what they
// say; wider or negative windows are refused with a message, never cut.
TEST_F(QueryForms, NearWindowsBeyondTheEvaluatorAreRefused) {
  const Keys far = {"far.txt"};
  int refused = -99;  // what the search answers a query it cannot read
  Found("(free", nullptr, &refused);
  ASSERT_LT(refused, 0);
  struct Case {
    const char* text;
    int rc;
    Keys want;
  } cases[] = {
      {"free <Near> software", 0, far},
      {"free <Near/2000> software", 0, {}},
      {"free <Near/3500> software", 0, far},
      {"free <Near/65535> software", 0, far},
      {"free <Near-3500> software", 0, far},
      {"free <Near/65536> software", refused, {}},
      {"free <Near/1000000> software", refused, {}},
      {"free <Near/-5> software", refused, {}},
      {"<Near/70000>(free, software)", refused, {}},
      {"(free <Near> software)[70000]", refused, {}},
  };
  for (const Case& c : cases) {
    int rc = -99;
    EXPECT_EQ(Found(c.text, nullptr, &rc), c.want) << c.text;
    EXPECT_EQ(rc, c.rc) << c.text;
  }
  // Operator words of a parser that reads them.
  _ZelQParserNewArg pa{};
  pa.h = {sizeof pa, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  pa.base = ZEL_QP_SIMPLE;
  pa.sw[3] = ZEL_YES;  // autoop
  void* words = nullptr;
  ASSERT_EQ(ZelQParserNew(s, &words, &pa), 0);
  int rc = -99;
  EXPECT_EQ(Found("free Near/3500 software", words, &rc), far);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Found("free Near/70000 software", words, &rc), Keys{});
  EXPECT_EQ(rc, refused);
  EXPECT_EQ(Found("free Near/-5 software", words, &rc), Keys{});
  EXPECT_EQ(rc, refused);
  EXPECT_EQ(ZelQParserFree(words), 0);
}

// A named query of a knowledge base written with And, Or or Not finds what
// the same text typed as a query finds.
TEST_F(QueryForms, NamedQueryRowsAreParsedAsQueries) {
  struct Case {
    const char* key;
    const char* row;
  } cases[] = {
      {"either", "north Or penguin"},
      {"both", "apples And south"},
      {"without", "apples Not north"},
      {"words", "apples of the north"},
  };
  std::string rows;
  for (const Case& c : cases) rows += std::string(c.key) + ":" + c.row + "\n";
  dir.Write("topics.skb", rows);
  std::string path = dir.P("topics.skb");
  _ZelKBOpenArg o{};
  o.h = {sizeof o, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  o.path = path.c_str();
  ZelKBRec* kb = nullptr;
  ASSERT_EQ(ZelKBOpen(s, &kb, &o), 0);
  for (const Case& c : cases) {
    Keys typed = Found(c.row);
    ASSERT_FALSE(typed.empty()) << c.row;
    std::string named = std::string("{") + c.key + "}";
    EXPECT_EQ(Found(named.c_str()), typed) << c.row;
    // Mapped as free text through an assist, the name stays a name (its
    // expansion is no query text) and finds the same.
    int rc = -99;
    std::string mapped = Mapped(ZEL_QMAP_ASSIST, named.c_str(), nullptr, ZEL_W_REQUIRED, &rc);
    EXPECT_EQ(rc, 0) << named;
    EXPECT_EQ(Found(mapped.c_str(), ZEL_QP_ENGINE, &rc), typed) << mapped;
    EXPECT_EQ(rc, 0) << mapped;
  }
  EXPECT_EQ(ZelKBClose(kb), 0);
}

// Terms expanded through the word list map the same over a virtual
// collection as over its member: the virtual collection has no word list
// of its own, its members' lists are used.
TEST_F(QueryForms, WordExpansionsThroughAVirtualCollectionUseItsMembersLists) {
  std::string list = made->P("c1/assists/00000001.wld");
  {
    _GsvRec* gsv = ZelSessionGetGsv(s);
    std::filesystem::create_directories(made->P("c1/assists"));
    VDB* db = nullptr;
    std::string style = std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did";
    ASSERT_EQ(VDB_open_create(gsv, &db, list.c_str(), 0, VDB_OPEN_RW, style.c_str()), 0);
    int wf = VDBN_id(gsv, db, "FWWORD");
    long n = 0;
    for (const char* w : {"apples", "north", "penguin"})
      ASSERT_EQ(VDBF_write_string(gsv, db, wf, n++, w), 0);
    ASSERT_EQ(VDB_close(gsv, db, VCT_SYNC_COMMIT), 0);
  }
  dir.Write("v.clm", "$control: 1\nvirtual-collection: v\n{\nnode: c1\n{\ncollection-path: " +
                         made->P("c1") + "\n}\n}\n");
  struct Case {
    const char* term;
    intptr_t source;
    Keys want;
  } cases[] = {
      {"apples", ZEL_ASSIST_WORDS, {"north.txt", "south.txt"}},
      {"apples", ZEL_ASSIST_STEM, {"north.txt", "south.txt"}},
      {"penguin", ZEL_ASSIST_CASE, {"p1.html", "p2.html", "p3.html"}},
  };
  std::vector<std::string> direct;
  for (const Case& c : cases) {
    int rc = -99;
    direct.push_back(Mapped(ZEL_QMAP_ASSIST, c.term, reinterpret_cast<void*>(c.source),
                            ZEL_W_REQUIRED, &rc));
    EXPECT_EQ(rc, 0) << c.term;
  }
  std::string path = dir.P("v.clm");
  _ZelCollectionOpenArg o{};
  o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  o.path = path.c_str();
  ZelCollectionRec* v = nullptr;
  ASSERT_EQ(ZelCollectionOpen(s, &v, &o), 0);
  _ZelSessionSetInfoArg si{};
  si.h = {sizeof si, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  void* only[] = {v};
  si.coll_count = 1;
  si.colls = only;
  ASSERT_EQ(ZelSessionSetInfo(s, &si), 0);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    int rc = -99;
    std::string text = Mapped(ZEL_QMAP_ASSIST, c.term, reinterpret_cast<void*>(c.source),
                              ZEL_W_REQUIRED, &rc);
    EXPECT_EQ(rc, 0) << c.term << " " << c.source;
    EXPECT_EQ(text, direct[i]) << c.term << " " << c.source;
    EXPECT_EQ(Found(text.c_str(), ZEL_QP_ENGINE), c.want) << text;
  }
  EXPECT_EQ(ZelCollectionClose(v), 0);
  std::filesystem::remove(list);
}
