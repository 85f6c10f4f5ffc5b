// Query parsers, query maps and the global carda set through a real engine
// instance over the build's install tree.
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/lex.h"
#include "engine/query/crdtdb.h"

using namespace apitest;

namespace {

struct Engine {
  Sink sink;
  ZelSessionRec* s = nullptr;
  explicit Engine(const char* carda_dir = nullptr) {
    _ZelSessionNewArg a = NewArg(&sink);
    a.carda_set = carda_dir;
    EXPECT_EQ(ZelSessionNew(&s, &a), 0);
  }
  ~Engine() {
    if (s) ZelSessionFree(s);
  }
  _GsvRec* gsv() const { return ZelSessionGetGsv(s); }
  bool Saw(const char* fragment) const {
    for (const Shown& m : sink.shown)
      if (m.text.find(fragment) != std::string::npos) return true;
    return false;
  }
};

_ZelQParserNewArg ParserArg() {
  _ZelQParserNewArg a{};
  ZelRecInit(&a);
  return a;
}

// The query the parser makes of `text`, printed in the engine's syntax.
std::string Printed(Engine& e, void* parser, const char* text) {
  CrdTopHandle tree = 0;
  int rc = ZelQParserParse(e.s, parser, text, &tree, 0, 0);
  ZelSysErrorX(e.s->engine, 0);  // as a public call ends
  if (rc != 0) return "<fail>";
  if (!tree) return "";
  char* p = CRDbplus_print(e.gsv(), tree, nullptr, 0, nullptr, 0);
  std::string r = p ? p : "<noprint>";
  CRD_print_free(p);
  CRDbplus_delete(e.gsv(), tree);
  return r;
}

void SetMTime(const std::string& path, time_t t) {
  struct utimbuf u {
    t, t
  };
  ASSERT_EQ(utime(path.c_str(), &u), 0);
}

}  // namespace

TEST(QParser, GuardsAndBuiltinReferences) {
  Engine e;
  _ZelQParserNewArg a = ParserArg();
  EXPECT_EQ(ZelQParserNew(nullptr, nullptr, &a), ZEL_ERR_POINTER);  // before the handle
  void* p = nullptr;
  EXPECT_EQ(ZelQParserNew(nullptr, &p, &a), ZEL_ERR_HANDLE);
  a.h.size = 8;
  EXPECT_EQ(ZelQParserNew(e.s, &p, &a), ZEL_ERR_RECORD);
  a = ParserArg();
  a.base = e.s;  // a handle, but not a parser
  EXPECT_EQ(ZelQParserNew(e.s, &p, &a), ZEL_ERR_HANDLE);
  EXPECT_EQ(p, nullptr);
  for (void* ref : {ZEL_QP_SIMPLE2, ZEL_QP_ENGINE, ZEL_QP_FREETEXT})
    EXPECT_EQ(ZelQParserFree(ref), ZEL_ERR_POINTER);
  a = ParserArg();
  a.op[0] = "NoSuchOperator";
  EXPECT_EQ(ZelQParserNew(e.s, &p, &a), MSG_FAIL);
  EXPECT_TRUE(e.Saw("no query operator named"));
}

// A number that is neither a built-in reference nor a handle names no
// parser: every call that takes a parser refuses it instead of reading it.
TEST(QParser, UnknownReferencesAreRefused) {
  Engine e;
  for (intptr_t r : {intptr_t(-4), intptr_t(-1000), intptr_t(1), intptr_t(3), intptr_t(4095)}) {
    void* ref = reinterpret_cast<void*>(r);
    _ZelQParserNewArg a = ParserArg();
    a.base = ref;
    void* p = nullptr;
    EXPECT_EQ(ZelQParserNew(e.s, &p, &a), ZEL_ERR_HANDLE) << r;
    EXPECT_EQ(p, nullptr) << r;
    EXPECT_EQ(Printed(e, ref, "apple"), "<fail>") << r;
    _ZelSearchNewArg sa{};
    ZelRecInit(&sa);
    sa.query_text = "apple";
    sa.query_parser = ref;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(e.s, &q, &sa), ZEL_ERR_HANDLE) << r;
    EXPECT_EQ(q, nullptr) << r;
    sa.query_parser = nullptr;
    sa.source_text = "apple";
    sa.source_parser = ref;
    EXPECT_EQ(ZelSearchNew(e.s, &q, &sa), ZEL_ERR_HANDLE) << r;
    EXPECT_EQ(q, nullptr) << r;
  }
}

TEST(QParser, DerivedParserAppliesOperatorsAndIsFreedOnce) {
  Engine e;
  _ZelQParserNewArg a = ParserArg();
  a.base = ZEL_QP_SIMPLE;
  a.op[0] = "Word";
  a.op[2] = "And";
  void* p = nullptr;
  ASSERT_EQ(ZelQParserNew(e.s, &p, &a), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Printed(e, p, "apple, pear"), "<And>(\"apple\", \"pear\")");
  EXPECT_NE(Printed(e, p, "apple"), Printed(e, ZEL_QP_SIMPLE, "apple"));
  // The session's default parser: freeing it leaves the simple parser.
  _ZelSessionSetInfoArg set{};
  ZelRecInit(&set);
  set.default_qparser = p;
  ASSERT_EQ(ZelSessionSetInfo(e.s, &set), 0);
  EXPECT_EQ(Printed(e, nullptr, "apple"), Printed(e, p, "apple"));
  // A base of 0 or -1 is the simple parser, whatever the session's default.
  for (void* base : {ZEL_QP_SIMPLE, ZEL_QP_SIMPLE2}) {
    _ZelQParserNewArg b = ParserArg();
    b.base = base;
    void* d = nullptr;
    ASSERT_EQ(ZelQParserNew(e.s, &d, &b), 0);
    EXPECT_EQ(Printed(e, d, "apple, pear"), Printed(e, ZEL_QP_SIMPLE2, "apple, pear"));
    EXPECT_EQ(ZelQParserFree(d), 0);
  }
  // A spawned session given it as its default, and one that took it later.
  _ZelSessionSpawnArg sp = SpawnArg();
  sp.default_qparser = p;
  ZelSessionRec* child = nullptr;
  ASSERT_EQ(ZelSessionSpawn(e.s, &child, &sp), 0);
  ZelSessionRec* other = nullptr;
  ASSERT_EQ(ZelSessionSpawn(e.s, &other, &(sp = SpawnArg())), 0);
  ASSERT_EQ(ZelSessionSetInfo(other, &set), 0);
  EXPECT_EQ(ZelQParserFree(p), 0);
  EXPECT_EQ(Printed(e, nullptr, "apple"), Printed(e, ZEL_QP_SIMPLE, "apple"));
  for (ZelSessionRec* s : {child, other}) {
    CrdTopHandle tree = 0;
    EXPECT_EQ(ZelQParserParse(s, nullptr, "apple", &tree, 0, 0), 0);
    ZelSysErrorX(s->engine, 0);
    EXPECT_NE(tree, 0u);
    if (tree) CRDbplus_delete(e.gsv(), tree);
  }
  // A parser made later is nobody's default.
  void* q = nullptr;
  ASSERT_EQ(ZelQParserNew(e.s, &q, &a), 0);
  for (ZelSessionRec* s : {e.s, child, other}) EXPECT_NE(s->default_qparser, q);
  EXPECT_EQ(ZelQParserFree(q), 0);
  EXPECT_EQ(ZelQParserFree(p), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelSessionFree(other), 0);
  EXPECT_EQ(ZelSessionFree(child), 0);
}

TEST(QParser, BlankTextGivesNoTreeAndBadTextFails) {
  Engine e;
  CrdTopHandle tree = 7;
  for (const char* blank : {"   ", "\t", "\n", " \r\n ", "\f\v"}) {
    tree = 7;
    EXPECT_EQ(ZelQParserParse(e.s, ZEL_QP_SIMPLE, blank, &tree, 0, 0), 0) << int(blank[0]);
    EXPECT_EQ(tree, 0u);
    for (void* parser : {ZEL_QP_ENGINE, ZEL_QP_FREETEXT})
      EXPECT_EQ(Printed(e, parser, blank), "") << int(blank[0]);
  }
  EXPECT_EQ(ZelQParserParse(e.s, ZEL_QP_ENGINE, "<And>(apple", &tree, 0, 0), MSG_FAIL);
  EXPECT_EQ(tree, 0u);
}

TEST(QParser, LexiconPrefersTheCompiledFileOnlyWhenNotOlder) {
  Engine e;
  Scratch dir;
  std::string src = dir.P("words.stp"), bin = dir.P("words.stc");
  {
    std::ofstream(src) << "zebra\n";
    WordLex* wl = nullptr;
    ASSERT_EQ(WordLexCreate(e.gsv(), &wl, 0), 0);
    ASSERT_EQ(WordLexAddWord(e.gsv(), wl, "apple"), 0);
    ASSERT_EQ(WordLexCompile(e.gsv(), wl), 0);
    ASSERT_EQ(WordLexSaveCompiled(e.gsv(), wl, bin.c_str()), 0);
    WordLexDestroy(e.gsv(), wl);
  }
  struct Case {
    time_t src, bin;
    const char* dropped;
    const char* kept;
  } cases[] = {{2000, 1000, "zebra", "apple"},   // compiled older: the source
               {1000, 2000, "apple", "zebra"},   // compiled newer
               {1000, 1000, "apple", "zebra"}};  // same date counts as not older
  for (const Case& c : cases) {
    SetMTime(src, c.src);
    SetMTime(bin, c.bin);
    _ZelQParserNewArg a = ParserArg();
    a.op[0] = "Word";
    a.lexicon = src.c_str();
    void* p = nullptr;
    ASSERT_EQ(ZelQParserNew(e.s, &p, &a), 0);
    std::string both = Printed(e, p, std::string(std::string(c.dropped) + " " + c.kept).c_str());
    EXPECT_EQ(both, Printed(e, p, c.kept)) << c.src << " " << both;
    EXPECT_EQ(ZelQParserFree(p), 0);
  }
  _ZelQParserNewArg a = ParserArg();
  a.lexicon = "no-such-words.stp";
  void* p = nullptr;
  EXPECT_EQ(ZelQParserNew(e.s, &p, &a), ZEL_ERR_NOFILE);
}

TEST(QParser, FreeTextParserDropsDefaultStopWords) {
  Engine e;
  EXPECT_EQ(Printed(e, ZEL_QP_FREETEXT, "the apple of the tree"),
            Printed(e, ZEL_QP_FREETEXT, "apple tree"));
}

// --- Query maps ------------------------------------------------------------------

namespace {

struct Map {
  std::vector<_ZelQueryMapTerm> terms;
  std::vector<_ZelQueryMapTerm*> ptrs;
  _ZelQueryMapArg arg{};
  Map(std::initializer_list<_ZelQueryMapTerm> t) : terms(t) {
    for (auto& x : terms) ptrs.push_back(&x);
    ZelRecInit(&arg);
    arg.mode = ZEL_QMAP_PARSER;
    arg.count = uint16_t(terms.size());
    arg.terms = ptrs.data();
  }
};

std::string Mapped(Engine& e, Map& m, int* rc = nullptr) {
  _ZelQueryMapOut* out = nullptr;
  int r = ZelQueryMap(e.s, &m.arg, &out);
  if (rc) *rc = r;
  if (r != 0) return "<" + std::to_string(r) + ">";
  std::string text = out->text;
  EXPECT_EQ(ZelQueryMapFree(out), 0);
  return text;
}

}  // namespace

// `shape` with each {x} replaced by the piece of the one-letter term x as
// the simple parser prints it.
std::string Shape(std::string shape) {
  for (size_t at; (at = shape.find('{')) != std::string::npos;)
    shape.replace(at, 3, std::string("<Many> <Stem>`") + shape[at + 1] + "`");
  return shape;
}

TEST(QueryMap, GoldenShapes) {
  Engine e;
  void* P = ZEL_QP_SIMPLE2;
  const uint16_t R = ZEL_W_REQUIRED, X = ZEL_W_EXCLUDED;
  EXPECT_EQ(Printed(e, P, "a"), Shape("{a}"));
  struct Case {
    std::vector<_ZelQueryMapTerm> terms;
    const char* want;
  } cases[] = {
      {{{"a", P, R}}, "{a}"},
      {{{"a", P, R}, {"b", P, X}}, "<And>({a}, <Not> {b})"},
      {{{"b", P, X}}, "<Not> {b}"},
      {{{"c", P, 100}}, "[1.0]{c}"},
      {{{"c", P, 100}, {"d", P, 5}}, "<Accrue>([1.0]{c}, [.05]{d})"},
      {{{"a", P, R}, {"b", P, X}, {"c", P, 100}, {"d", P, 5}},
       "<Accrue>([.10](<And>({a}, <Not> {b})), [1.0]<And>((<And>({a}, <Not> {b})), "
       "(<Accrue>([1.0]{c}, [.05]{d}))))"},
      {{{"  ", P, R}, {"", P, 50}, {nullptr, P, 50}, {"\r\n", P, X}}, ""},
      {{{"\n", P, R}, {"c", P, 100}}, "[1.0]{c}"},
  };
  for (const Case& c : cases) {
    Map m{};
    m.terms = c.terms;
    for (auto& t : m.terms) m.ptrs.push_back(&t);
    m.arg.count = uint16_t(m.terms.size());
    m.arg.terms = m.ptrs.data();
    std::string got = Mapped(e, m);
    EXPECT_EQ(got, Shape(c.want));
    // Every non-empty result is a query of the engine's own syntax.
    if (*c.want) {
      EXPECT_NE(Printed(e, ZEL_QP_ENGINE, got.c_str()), "<fail>") << got;
    }
  }
}

TEST(QueryMap, BadRecordsAndTerms) {
  Engine e;
  Map m{{"a", ZEL_QP_SIMPLE2, ZEL_W_REQUIRED}};
  int rc = 0;
  for (uint16_t count : {uint16_t(0), uint16_t(65535)}) {
    m.arg.count = count;
    Mapped(e, m, &rc);
    EXPECT_EQ(rc, ZEL_ERR_POINTER) << count;
  }
  m.arg.count = 1;
  m.arg.mode = 3;
  Mapped(e, m, &rc);
  EXPECT_EQ(rc, ZEL_ERR_POINTER);
  m.arg.mode = ZEL_QMAP_PARSER;
  m.arg.terms = nullptr;
  Mapped(e, m, &rc);
  EXPECT_EQ(rc, ZEL_ERR_FIELD);
  m.arg.terms = m.ptrs.data();
  EXPECT_EQ(ZelQueryMap(e.s, &m.arg, nullptr), ZEL_ERR_FIELD);
  m.terms[0].text = "(a";  // does not parse: nothing is returned
  _ZelQueryMapOut* out = reinterpret_cast<_ZelQueryMapOut*>(&m);
  EXPECT_LT(ZelQueryMap(e.s, &m.arg, &out), 0);
  EXPECT_EQ(out, nullptr);
  // Through an assist: free text is expanded and printed quoted; a word
  // expansion needs the collections' word list.
  m.arg.mode = ZEL_QMAP_ASSIST;
  m.terms[0].text = "a";
  m.terms[0].arg = nullptr;
  EXPECT_EQ(Mapped(e, m, &rc), "[1.0] \"a\"");
  EXPECT_EQ(rc, 0);
  m.terms[0].text = " \r\n";  // blank: nothing to expand
  EXPECT_EQ(Mapped(e, m, &rc), "");
  EXPECT_EQ(rc, 0);
  m.terms[0].text = "a";
  m.terms[0].arg = reinterpret_cast<void*>(ZEL_ASSIST_STEM);
  Mapped(e, m, &rc);
  EXPECT_EQ(rc, MSG_FAIL);
  EXPECT_TRUE(e.Saw("has no word list") || e.Saw("have no word list"));
}

// --- The global carda set ---------------------------------------------------------

namespace {

// Writes a carda set at `path` with one named carda.
void WriteSet(_GsvRec* gsv, const std::string& path, const char* name, long stamp) {
  CrdStore* set = nullptr;
  ASSERT_EQ(CRDtdb_create(gsv, &set, path.c_str(),
                          CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE, 1),
            0);
  CrdTopHandle h = 0;
  ASSERT_EQ(CRDtop_create(gsv, set, name, TPOP_ACCRUE, &h), 0);
  CRD_setinfo(gsv, set, CRDI_STAMP_MIN, stamp);
  ASSERT_EQ(CRDtdb_commit(gsv, set, 0), 0);
  ASSERT_EQ(CRDtdb_destroy(gsv, set), 0);
}

}  // namespace

TEST(GblCarda, DirectoryNameLimit) {
  Engine e;
  ZelEngineRec* eng = e.s->engine;
  std::string ok(246, 'd'), bad(247, 'd');
  EXPECT_EQ(ZelGblCardaNew(eng, ok.c_str(), 1), 0);
  EXPECT_FALSE(e.Saw("name is too long"));
  EXPECT_EQ(ZelGblCardaNew(eng, bad.c_str(), 1), MSG_FAIL);
  EXPECT_TRUE(e.Saw("name is too long"));
  EXPECT_EQ(ZelGblCardaNew(eng, bad.c_str(), 0), 0);
  ZelGblCardaFree(eng);
}

TEST(GblCarda, NamesAndRevisions) {
  Engine e;
  ZelEngineRec* eng = e.s->engine;
  struct {
    const char* name;
    int none;
  } names[] = {{"/x/????????.std", 1},
               {"/x/00000012.std", 0},
               {"/x/0000001.std", 1},
               {"/x/systop", 0},
               {"/x/abc.std", 1}};
  for (auto& n : names) EXPECT_EQ(ZelGblCardaNone(eng, n.name), n.none) << n.name;
  Scratch dir;
  char out[IO_PATH_SIZE];
  EXPECT_EQ(ZelGblCardaLastName(eng, dir.dir.c_str(), out), MSG_FAIL);
  WriteSet(e.gsv(), dir.P("00000001.std"), "one", 1);
  WriteSet(e.gsv(), dir.P("00000002.std"), "two", 2);
  ASSERT_EQ(ZelGblCardaLastName(eng, dir.dir.c_str(), out), 0);
  EXPECT_EQ(std::string(out), dir.P("00000002.std"));
}

TEST(GblCarda, EmptyDirectoryRunsWithoutASet) {
  Scratch dir;
  Engine e(dir.dir.c_str());
  EXPECT_TRUE(e.Saw("holds no carda set"));
  EXPECT_EQ(ZelGblCardaChanges(e.s->engine), -1);
  EXPECT_EQ(Printed(e, ZEL_QP_SIMPLE, "apple"), Printed(e, ZEL_QP_SIMPLE, "apple"));
  EXPECT_NE(Printed(e, ZEL_QP_SIMPLE, "apple"), "<fail>");
}

TEST(GblCarda, NewerRevisionReloadsAndMarksSearches) {
  Scratch dir;
  {
    Engine maker;
    WriteSet(maker.gsv(), dir.P("00000001.std"), "fruit", 1);
  }
  Engine e(dir.dir.c_str());
  ZelEngineRec* eng = e.s->engine;
  ASSERT_EQ(ZelGblCardaChanges(eng), 1);
  // The set's cardas are known to the engine-syntax parser.
  EXPECT_NE(Printed(e, ZEL_QP_ENGINE, "fruit"), "<fail>");
  EXPECT_EQ(ZelGblCardaRefresh(eng, 1), 0);  // unchanged: nothing
  EXPECT_EQ(ZelGblCardaChanges(eng), 1);
  ZelSearchRec fake{};
  fake.h.type = ZEL_H_SEARCH;
  fake.session = e.s;
  e.s->searches = &fake;
  WriteSet(e.gsv(), dir.P("00000002.std"), "veg", 2);
  EXPECT_EQ(ZelGblCardaRefresh(eng, 1), 0);
  EXPECT_EQ(ZelGblCardaChanges(eng), 2);
  EXPECT_NE(fake.queued, 0);
  e.s->searches = nullptr;
  EXPECT_NE(Printed(e, ZEL_QP_ENGINE, "veg"), "<fail>");
}
// A set is in use whatever its file's modification time: 1970-01-01
// 00:00:00 exactly (a file unpacked from an archive made with its times
// cleared) was taken for no file and the set dropped as not loading.
TEST(GblCarda, ASetLoadsWhateverTheModificationTimeOfItsFile) {
  struct Case {
    const char* what;
    time_t t;
  } cases[] = {{"1901-12-13 20:45:52", time_t(INT32_MIN)},
               {"1969-12-31 23:59:59", time_t(-1)},
               {"1970-01-01 00:00:00", time_t(0)},
               {"2100-01-01 00:00:00", time_t(4102444800)},
               {"2446-05-10 22:38:55", time_t(15032385535)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scratch dir;
    {
      Engine maker;
      WriteSet(maker.gsv(), dir.P("00000001.std"), "fruit", 1);
    }
    struct utimbuf t{k.t, k.t};
    ASSERT_EQ(utime(dir.P("00000001.std").c_str(), &t), 0);
    Engine e(dir.dir.c_str());
    EXPECT_EQ(ZelGblCardaChanges(e.s->engine), 1);
    EXPECT_NE(Printed(e, ZEL_QP_ENGINE, "fruit"), "<fail>");
    EXPECT_EQ(ZelGblCardaRefresh(e.s->engine, 1), 0);
    EXPECT_EQ(ZelGblCardaChanges(e.s->engine), 1);
  }
}

// A set that cannot be loaded is dropped with a message saying that the
// engine goes on without it, and the engine does: it starts, parses and
// has no global set. Asked to keep the set (an outline just compiled into
// it), the failure is the caller's.
TEST(GblCarda, DamagedSetIsDroppedAndTheEngineGoesOn) {
  Scratch dir;
  std::ofstream(dir.P("00000001.std")) << "not a carda set\n";
  Engine e(dir.dir.c_str());
  ASSERT_NE(e.s, nullptr);
  EXPECT_TRUE(e.Saw("goes on without it"));
  ZelEngineRec* eng = e.s->engine;
  EXPECT_EQ(ZelGblCardaChanges(eng), -1);
  EXPECT_NE(Printed(e, ZEL_QP_SIMPLE, "apple"), "<fail>");
  EXPECT_EQ(ZelGblCardaNew(eng, dir.dir.c_str(), 1), MSG_FAIL);
  EXPECT_EQ(ZelGblCardaChanges(eng), -1);
  EXPECT_EQ(ZelGblCardaNew(eng, dir.dir.c_str(), 0), 0);
  EXPECT_EQ(ZelGblCardaChanges(eng), -1);
  EXPECT_NE(Printed(e, ZEL_QP_SIMPLE, "apple"), "<fail>");
}
