// A collection built from fixture documents (mkpart writes the partition,
// the descriptor takes it in), opened through the public calls, searched,
// its ranked results read with their fields, and a document read back as
// a stream with the query's hits marked.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/query/kb.h"
#include "engine_e2e.h"

namespace {

namespace fs = std::filesystem;

const std::string kStyle = std::string(ZEL_TEST_FIXTURES) + "/collections/style";

// The documents, by key; "apple" twice in a.html and c.txt, once in b.txt.
const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"a.html",
     "<html><head><title>Apples</title></head><body><p>An apple and another apple "
     "fell.</p></body></html>"},
    {"b.txt", "One apple among many words of a longer plain text document."},
    {"c.txt", "Apple pie, apple tart."},
    {"d.txt", "Bananas only."},
    {"e.txt", "Nothing to see here at all."},
};

struct Collection : ::testing::Test {
  e2e::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  void SetUp() override {
    _ZelSessionNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    std::string path = dir.P("c1");
    _ZelCollectionOpenArg o{};
    o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    o.path = path.c_str();
    o.style_dir = kStyle.c_str();
    o.create = ZEL_YES;
    o.reserved = ZEL_NO;
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
    fs::create_directory(dir.P("docs"));
    for (const auto& [key, text] : kDocs) dir.Write("docs/" + key, text + "\n");
    std::string part = path + "/parts/00000001";
    std::string cmd = std::string(ZEL_MKPART) + " -q " + path + "/style/style " + part + " " +
                      dir.P("docs") + " > " + dir.P("mkpart.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("mkpart.txt");
    const char* names[] = {part.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
  }
  uint32_t IdOf(const char* key) {
    _ZelDocMapArg m{};
    m.h = {sizeof m, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    m.key = key;
    _ZelDocMapOut* o = nullptr;
    EXPECT_EQ(ZelDocMap(s, &m, &o), 0);
    uint32_t id = o ? o->id : 0;
    if (o) ZelDocMapFree(o);
    return id;
  }
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }
  ZelSearchRec* Search(const char* text) {
    _ZelSearchNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.query_text = text;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &a), 0);
    return q;
  }
  std::vector<std::string> Read(ZelSearchRec* q, int first, int count,
                                std::vector<const char*> fields) {
    _ZelDocReadBatchArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.search = q;
    a.first = first;
    a.count = count;
    a.nfields = uint16_t(fields.size());
    a.fields = fields.data();
    _ZelDocReadBatchOut* o = nullptr;
    EXPECT_EQ(ZelDocReadBatch(s, &a, &o), 0);
    if (!o) return {};
    std::vector<std::string> v(o->values, o->values + size_t(o->ndocs) * o->nfields);
    ZelDocReadBatchFree(o);
    return v;
  }
};

TEST_F(Collection, RankedResultsWithTheirFields) {
  ZelSearchRec* q = Search("apple");
  ASSERT_NE(q, nullptr);
  std::vector<std::string> rows = Read(q, 0, 10, {"ZelVgwKey", "_ZelDosType", "_ZelDocId"});
  ASSERT_EQ(rows.size(), 9u) << "three documents hold the word";
  std::vector<std::string> keys = {rows[0], rows[3], rows[6]};
  EXPECT_EQ(keys[0], "c.txt") << "twice in four words ranks first";
  EXPECT_LT(std::find(keys.begin(), keys.end(), "c.txt"),
            std::find(keys.begin(), keys.end(), "b.txt"))
      << "once ranks below twice";
  for (int i = 0; i < 3; i++) {
    uint32_t id = 0;
    uint8_t score = 0;
    ASSERT_EQ(ZelSearchNthToDocId(q, i, &id, &score), 0);
    EXPECT_EQ(id >> 24, uint32_t(c->number - 1));
    EXPECT_EQ(rows[size_t(3 * i + 2)], std::to_string(id));
    int32_t pos = -1;
    EXPECT_EQ(ZelSearchDocIdToNth(q, id, &pos), 0);
    EXPECT_EQ(pos, i);
    std::string type = rows[size_t(3 * i + 1)];
    EXPECT_EQ(type, keys[size_t(i)] == "a.html" ? "htm" : "txt");
  }
  // Key and id map into each other.
  _ZelDocMapArg m{};
  m.h = {sizeof m, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  m.key = "c.txt";
  _ZelDocMapOut* mo = nullptr;
  ASSERT_EQ(ZelDocMap(s, &m, &mo), 0);
  int32_t pos = -1;
  EXPECT_EQ(ZelSearchDocIdToNth(q, mo->id, &pos), 0);
  EXPECT_EQ(rows[size_t(3 * pos)], "c.txt");
  ZelDocMapFree(mo);
  ZelSearchFree(q);
}

// Reads the whole stream with a small byte limit: the texts in order and
// the hits as (offset, text).
struct Streamed {
  std::string text;
  std::vector<std::pair<size_t, std::string>> hits;
  int reads = 0;
  bool ended = false;
};
Streamed ReadAll(ZelDocStreamRec* ds, int limit) {
  Streamed r;
  _ZelDocStreamReadArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.limit = limit;
  for (int rc = ZEL_RES_MORE; rc == ZEL_RES_MORE && r.reads < 1000;) {
    _ZelDocStreamReadOut* o = nullptr;
    rc = ZelDocStreamRead(ds, &a, &o);
    EXPECT_TRUE(rc == 0 || rc == ZEL_RES_MORE) << rc;
    if (!o) break;
    EXPECT_EQ(o->token_size, sizeof(_ZelToken));
    r.reads++;
    for (uint32_t i = 0; i < o->count; i++) {
      const _ZelToken& k = o->tokens[i];
      if (k.kind == 65535) {
        r.ended = true;
        continue;
      }
      std::string t(reinterpret_cast<const char*>(k.w[1]), size_t(k.w[0]));
      if (k.kind == 313) {
        EXPECT_EQ(size_t(k.w[2]), r.text.size());
        r.hits.push_back({r.text.size(), t});
      }
      r.text += t;
    }
    ZelDocStreamReadFree(o);
  }
  return r;
}

TEST_F(Collection, DocumentReadBackWithItsHits) {
  ZelSearchRec* q = Search("apple");
  ASSERT_NE(q, nullptr);
  _ZelDocStreamNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.mode = 1;
  a.search = q;
  a.id = IdOf("b.txt");  // one hit
  ZelDocStreamRec* ds = nullptr;
  ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0);
  Streamed r = ReadAll(ds, 16);
  EXPECT_TRUE(r.ended);
  EXPECT_GT(r.reads, 2) << "a small limit takes several reads";
  EXPECT_NE(r.text.find("One apple among many words"), std::string::npos) << r.text;
  EXPECT_EQ(ZelDocStreamFree(ds), 0);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].second, "apple");
  EXPECT_EQ(r.text.substr(r.hits[0].first, 5), "apple");
  // The two hits of the first document (by its position), whatever its form.
  a.id = 0;
  a.selector = 0;
  ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0);
  r = ReadAll(ds, 0);
  EXPECT_EQ(ZelDocStreamFree(ds), 0);
  EXPECT_EQ(r.reads, 1);
  ASSERT_EQ(r.hits.size(), 2u) << r.text;
  for (const auto& [at, word] : r.hits) {
    std::string w = r.text.substr(at, 5);
    std::transform(w.begin(), w.end(), w.begin(), ::tolower);
    EXPECT_EQ(w, "apple");
  }
  // Without hits; bad modes and selectors.
  a.mode = 0;
  a.id = IdOf("b.txt");
  ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0);
  r = ReadAll(ds, 0);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_NE(r.text.find("One apple among"), std::string::npos);
  ZelDocStreamFree(ds);
  a.mode = 7;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), ZEL_ERR_POINTER);
  a.mode = 1;
  a.id = 0;
  a.selector = 50;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), MSG_FAIL);
  EXPECT_EQ(ds, nullptr);
  a.search = nullptr;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), ZEL_ERR_FIELD);
  ZelSearchFree(q);
}

// A knowledge base of cardas made from an outline; a query that names one
// of its cardas finds what the carda's expansion finds.
TEST_F(Collection, QueryNamesACardaOfAKnowledgeBase) {
  _GsvRec* gsv = s->engine->gsv;
  dir.Write("fruit.otl", "$control: 1\n\nfruit Or\n* \"bananas\"\n* \"pie\"\n");
  std::string folder = dir.P("topics");
  KbObject* kb = nullptr;
  ASSERT_EQ(IZelKBOpen(gsv, &kb, nullptr, folder.c_str(), KB_MODE_CREATE, nullptr), 0);
  ASSERT_EQ(ZelKBImportOtl(gsv, kb, KB_MODE_CREATE, dir.P("fruit.otl").c_str()), 0);
  ZelSearchRec* q = Search("{fruit}");
  ASSERT_NE(q, nullptr);
  std::vector<std::string> keys = Read(q, 0, 10, {"ZelVgwKey"});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"c.txt", "d.txt"}));
  ZelSearchFree(q);
  IZelKBClose(gsv, kb);
}

}  // namespace
