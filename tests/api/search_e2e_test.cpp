// A collection built from fixture documents (mkpart writes the partition,
// the descriptor takes it in), opened through the public calls, searched,
// its ranked results read with their fields, and a document read back as
// a stream with the query's hits marked.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <csignal>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/query/kb.h"
#include "engine/storage/vdb.h"
#include "engine_e2e.h"
#include "one_partition.h"
#include "tests/support/steps.h"

namespace {

namespace fs = std::filesystem;

// The documents, by key; "apple" twice in a.html and c.txt, once in b.txt.
const e2e::Docs kDocs = {
    {"a.html",
     "<html><head><title>Apples</title></head><body><p>An apple and another apple "
     "fell.</p></body></html>"},
    {"b.txt", "One apple among many words of a longer plain text document."},
    {"c.txt", "Apple pie, apple tart."},
    {"d.txt", "Bananas only."},
    {"e.txt", "Nothing to see here at all."},
};

struct Collection : e2e::OnePartitionTest {
  Collection() : OnePartitionTest(kDocs) {}
  ZelSearchRec* Search(const char* text) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = text;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &a), 0);
    return q;
  }
  ZelSearchRec* SearchWith(_ZelSearchNewArg a, int* rc = nullptr) {
    ZelRecInit(&a);
    ZelSearchRec* q = nullptr;
    int r = ZelSearchNew(s, &q, &a);
    if (rc) *rc = r;
    return q;
  }
  // The keys of the result list, in rank order.
  std::vector<std::string> Keys(ZelSearchRec* q) {
    std::vector<std::string> rows = Read(q, 0, 50, {"ZelVgwKey"});
    return rows;
  }
  std::vector<std::string> Read(ZelSearchRec* q, int first, int count,
                                std::vector<const char*> fields) {
    _ZelDocReadBatchArg a{};
    ZelRecInit(&a);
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
  // A value buffer smaller than the type word cuts it, as any value.
  const char* typed[] = {"_ZelDosType", "_ZelDocId"};
  _ZelDocReadBatchArg small{};
  ZelRecInit(&small);
  small.search = q;
  small.count = 1;
  small.nfields = 2;
  small.fields = typed;
  small.value_size = 2;
  _ZelDocReadBatchOut* so = nullptr;
  ASSERT_EQ(ZelDocReadBatch(s, &small, &so), 0);
  EXPECT_STREQ(so->values[0], "t");
  EXPECT_EQ(strlen(so->values[1]), 1u);
  ZelDocReadBatchFree(so);
  // Key and id map into each other.
  int32_t pos = -1;
  ASSERT_EQ(ZelSearchDocIdToNth(q, IdOf("c.txt"), &pos), 0);
  EXPECT_EQ(rows[size_t(3 * pos)], "c.txt");
  ZelSearchFree(q);
}

// The result list's own fields in a batch: "SCORE" (weight text, 0..100,
// in rank order, as ZelSearchNthToDocId gives it), "VALUE" (the same as a
// number) and "DOCNUM" (the document's place in its partition).
TEST_F(Collection, ScoreValueAndPlaceOfEachResult) {
  for (const char* sort : {static_cast<const char*>(nullptr), "SCORE asc"}) {
    _ZelSearchNewArg a{};
    a.query_text = "apple";
    a.sort = sort;
    ZelSearchRec* q = SearchWith(a);
    ASSERT_NE(q, nullptr);
    std::vector<std::string> rows = Read(q, 0, 10, {"SCORE", "VALUE", "DOCNUM", "ZelVgwKey"});
    ASSERT_EQ(rows.size(), 12u);
    std::vector<int> scores;
    std::vector<std::string> places;
    for (size_t i = 0; i < 3; i++) {
      const std::string& t = rows[4 * i];
      ASSERT_EQ(t.size(), 3u) << t;
      ASSERT_TRUE(std::all_of(t.begin(), t.end(), ::isdigit)) << t;
      int n = std::stoi(t);
      EXPECT_GT(n, 0);
      EXPECT_LE(n, 100);
      EXPECT_EQ(rows[4 * i + 1], std::to_string(n));
      uint8_t byte = 0;
      ASSERT_EQ(ZelSearchNthToDocId(q, int32_t(i), nullptr, &byte), 0);
      EXPECT_EQ(int(byte), n) << rows[4 * i + 3];
      const std::string& at = rows[4 * i + 2];
      EXPECT_TRUE(at.size() > 4 && at.front() == '<' && at.back() == '>' &&
                  at.find(':') != std::string::npos)
          << at;
      scores.push_back(n);
      places.push_back(at);
    }
    if (sort)
      EXPECT_TRUE(std::is_sorted(scores.begin(), scores.end())) << "ascending";
    else
      EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend())) << "best first";
    EXPECT_GT(scores.front() + scores.back(), 0);
    std::sort(places.begin(), places.end());
    EXPECT_EQ(std::unique(places.begin(), places.end()), places.end()) << "one place each";
    ZelSearchFree(q);
  }
}

// The source query selects the documents a search considers; the ranking
// query ranks them, and a document it does not find is no result.
TEST_F(Collection, TheSourceQuerySelectsAndTheRankingQueryRanks) {
  struct Case {
    const char *source, *query;
    std::vector<std::string> keys;
  } cases[] = {
      {"longer", "apple", {"b.txt"}},
      {"apple", "tart", {"c.txt"}},
      {"bananas", "apple", {}},
      {"bananas", nullptr, {"d.txt"}},
  };
  for (const Case& c : cases) {
    _ZelSearchNewArg a{};
    a.source_text = c.source;
    a.query_text = c.query;
    ZelSearchRec* q = SearchWith(a);
    ASSERT_NE(q, nullptr) << c.source;
    EXPECT_EQ(Keys(q), c.keys) << c.source << " / " << (c.query ? c.query : "-");
    ZelSearchFree(q);
  }
}

// A queued search that builds its results from keys maps them when it
// runs: it is made whatever its keys name, and a key that names no
// document fails the search when it runs.
int OnFailure(intptr_t arg, intptr_t rec) {
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  if (r->kind == ZEL_SK_ERROR) ++*reinterpret_cast<int*>(arg);
  return 0;
}

TEST_F(Collection, QueuedKeySearchMapsItsKeysWhenItRuns) {
  const char* keys[] = {"c.txt", "b.txt"};
  int errors = 0;
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.key_count = 2;
  a.keys = keys;
  a.key_kind = ZEL_KEYS_DOC;
  a.from_keys = ZEL_YES;
  a.queue = ZEL_YES;
  a.status_cb = reinterpret_cast<ZelAnyFn>(OnFailure);
  a.status_arg = &errors;
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  const char* none[] = {"x.txt"};
  _ZelSearchNewArg b = a;
  b.keys = none;
  b.key_count = 1;
  int rc = -1;
  ZelSearchRec* nothing = SearchWith(b, &rc);
  ASSERT_NE(nothing, nullptr) << "no key is mapped yet: " << rc;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, 0);
  for (int i = 0; i < 10 && ZelService(s) == 0; i++) {
  }
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt", "b.txt"})) << "in the keys' order";
  uint32_t id = 0;
  EXPECT_EQ(ZelSearchNthToDocId(nothing, 0, &id, nullptr), MSG_FAIL) << "no key found a document";
  EXPECT_EQ(errors, 1) << "the run that mapped no key failed";
  ZelSearchFree(nothing);
  ZelSearchFree(q);
  // A source query with keys that are still to be mapped is refused, as
  // with mapped ones (both restrict the search).
  b.keys = keys;
  b.source_text = "apple";
  EXPECT_EQ(SearchWith(b, &rc), nullptr);
  EXPECT_EQ(rc, ZEL_ERR_POINTER);
  b.queue = ZEL_NO;
  EXPECT_EQ(SearchWith(b, &rc), nullptr);
  EXPECT_EQ(rc, ZEL_ERR_POINTER);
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
  ZelRecInit(&a);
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
      if (k.kind == ZEL_TOK_END) {
        r.ended = true;
        continue;
      }
      std::string t(reinterpret_cast<const char*>(k.w[1]), size_t(k.w[0]));
      if (k.kind == ZEL_TOK_HIT) {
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
  ZelRecInit(&a);
  a.mode = ZEL_DS_TOKENS_HITS;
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
  a.mode = ZEL_DS_TOKENS;
  a.id = IdOf("b.txt");
  ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0);
  r = ReadAll(ds, 0);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_NE(r.text.find("One apple among"), std::string::npos);
  ZelDocStreamFree(ds);
  a.mode = 7;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), ZEL_ERR_POINTER);
  a.mode = ZEL_DS_TOKENS_HITS;
  a.id = 0;
  a.selector = 50;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), MSG_FAIL);
  EXPECT_EQ(ds, nullptr);
  a.search = nullptr;
  EXPECT_EQ(ZelDocStreamNew(s, &ds, &a), ZEL_ERR_FIELD);
  ZelSearchFree(q);
}

// Keys restrict a search to their documents; with "from keys" the list
// is in the keys' order; a refined search stays inside the earlier list.
TEST_F(Collection, SearchesAddressedByKeysAndRefined) {
  const char* keys[] = {"c.txt", "nothing.txt", "d.txt", "b.txt"};
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.key_count = 4;
  a.keys = keys;
  a.key_kind = ZEL_KEYS_DOC;
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  std::vector<std::string> got = Keys(q);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"b.txt", "c.txt"})) << "a.html is not among the keys";
  _ZelSearchGetInfoArg ga{};
  ZelRecInit(&ga);
  ga.keys = ZEL_YES;
  _ZelSearchGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelSearchGetInfo(q, &ga, &info), 0);
  ASSERT_EQ(info->key_count, 4);
  EXPECT_STREQ(info->keys[3], "b.txt");
  EXPECT_EQ(info->key_kind, 1);
  ZelSearchGetInfoFree(info);
  ZelSearchFree(q);

  a.from_keys = ZEL_YES;
  q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt", "b.txt"})) << "the keys' order";
  ZelSearchFree(q);
  a.max_docs = 1;
  q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt", "b.txt"})) << "every key found is kept";
  ZelSearchFree(q);
  a.max_docs = 0;
  a.query_text = nullptr;  // no query: every keyed document
  q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt", "d.txt", "b.txt"}));
  ZelSearchFree(q);

  const char* none[] = {"x.txt", "y.txt"};
  a.keys = none;
  a.key_count = 2;
  int rc = 0;
  EXPECT_EQ(SearchWith(a, &rc), nullptr);
  EXPECT_LT(rc, 0) << "no key names a document";
  a.keys = keys;
  a.key_count = 4;
  a.restrict_field = "$SECURITY";
  EXPECT_EQ(SearchWith(a, &rc), nullptr);
  EXPECT_EQ(rc, ZEL_ERR_POINTER) << "keys and a restriction field";

  // Refining: "bananas" inside the documents of "apple" finds nothing,
  // "pie" inside them finds c.txt.
  ZelSearchRec* apple = Search("apple");
  _ZelSearchNewArg r{};
  r.refine = apple;
  r.query_text = "bananas";
  q = SearchWith(r);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(Keys(q).empty());
  ZelSearchFree(q);
  r.query_text = "pie";
  q = SearchWith(r);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt"}));
  ZelSearchFree(q);
  ZelSearchFree(apple);
}

// A second collection "c2" of the session, of one partition of `docs`.
void OpenSecond(e2e::Scratch& dir, ZelSessionRec* s, const e2e::Docs& docs) {
  std::string path = dir.P("c2");
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.style_dir = e2e::kCollectionStyle.c_str();
  o.create = ZEL_YES;
  o.reserved = ZEL_NO;
  o.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
  fs::create_directory(dir.P("docs-c2"));
  for (const auto& [key, text] : docs) dir.Write("docs-c2/" + key, text + "\n");
  std::string part = path + "/parts/00000001";
  ASSERT_NO_FATAL_FAILURE(e2e::MakePart(dir, path, part, "docs-c2"));
  const char* names[] = {part.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
}

// A refining search is restricted to every document the earlier search
// matched, not only those its result list kept: over two partitions of c1
// and a second collection, an earlier "apple" that keeps one result.
TEST_F(Collection, RefiningTakesEveryMatchOfTheEarlierSearch) {
  std::string part;
  ASSERT_NO_FATAL_FAILURE(e2e::MakeSecondPartition(dir, s, "f.txt", "Apple juice.", &part));
  const char* names[] = {part.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
  ASSERT_NO_FATAL_FAILURE(
      OpenSecond(dir, s, {{"h.txt", "Apple juice and cider."}, {"i.txt", "Grape juice."}}));
  auto Sorted = [this](ZelSearchRec* q) {
    std::vector<std::string> k = Keys(q);
    std::sort(k.begin(), k.end());
    return k;
  };
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.max_docs = 1;
  ZelSearchRec* apple = SearchWith(a);
  ASSERT_NE(apple, nullptr);
  ASSERT_EQ(Keys(apple).size(), 1u) << "the earlier search keeps one result";
  const std::vector<std::string> kJuice = {"f.txt", "h.txt"};
  struct Case {
    const char* query;
    std::vector<std::string> keys;
  } cases[] = {
      {"juice", kJuice},
      {"apple", {"a.html", "b.txt", "c.txt", "f.txt", "h.txt"}},
      {"bananas", {}},
  };
  for (const Case& k : cases) {
    _ZelSearchNewArg r{};
    r.refine = apple;
    r.query_text = k.query;
    ZelSearchRec* q = SearchWith(r);
    ASSERT_NE(q, nullptr) << k.query;
    EXPECT_EQ(Sorted(q), k.keys) << k.query;
    ZelSearchFree(q);
  }

  // An earlier search still queued runs first: a search made now, and a
  // queued one that ZelService runs before it (the newer first).
  a.queue = ZEL_YES;
  ZelSearchRec* waiting = SearchWith(a);
  ASSERT_NE(waiting, nullptr);
  _ZelSearchNewArg r{};
  r.refine = waiting;
  r.query_text = "juice";
  ZelSearchRec* now = SearchWith(r);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(Sorted(now), kJuice);
  EXPECT_EQ(Keys(waiting).size(), 1u) << "the earlier search ran";
  ZelSearchFree(now);
  ZelSearchFree(waiting);
  waiting = SearchWith(a);
  r.refine = waiting;
  r.queue = ZEL_YES;
  ZelSearchRec* later = SearchWith(r);
  ASSERT_TRUE(waiting && later);
  for (int i = 0; i < 10 && ZelService(s) == 0; i++) {
  }
  EXPECT_EQ(Sorted(later), kJuice);
  ZelSearchFree(later);

  // The earlier search freed before the queued one runs: that run fails
  // with -11 and finds nothing.
  int errors = 0;
  r.status_cb = reinterpret_cast<ZelAnyFn>(OnFailure);
  r.status_arg = &errors;
  ZelSearchFree(waiting);
  waiting = SearchWith(a);
  r.refine = waiting;
  later = SearchWith(r);
  ASSERT_TRUE(waiting && later);
  ZelSearchFree(waiting);
  for (int i = 0; i < 10 && ZelService(s) == 0; i++) {
  }
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(Keys(later).empty());
  ZelSearchFree(later);

  // A freed search, or one of another session, cannot be refined.
  int rc = 0;
  r = _ZelSearchNewArg{};
  r.query_text = "juice";
  r.refine = waiting;
  EXPECT_EQ(SearchWith(r, &rc), nullptr);
  EXPECT_EQ(rc, ZEL_ERR_HANDLE);
  _ZelSessionNewArg na{};
  ZelRecInit(&na);
  na.home = e2e::kInstall.c_str();
  ZelSessionRec* other = nullptr;
  ASSERT_EQ(ZelSessionNew(&other, &na), 0);
  _ZelSearchNewArg o{};
  ZelRecInit(&o);
  o.query_text = "apple";
  ZelSearchRec* foreign = nullptr;
  ASSERT_EQ(ZelSearchNew(other, &foreign, &o), 0);
  r.refine = foreign;
  EXPECT_EQ(SearchWith(r, &rc), nullptr);
  EXPECT_EQ(rc, ZEL_ERR_HANDLE);
  ZelSearchFree(foreign);
  ZelSessionFree(other);
  ZelSearchFree(apple);
}

// Progressive delivery: the hits reach the status callback in batches
// of ids and score bytes; the search keeps no list.
struct Delivered {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> scores;
  int finished = 0;
};
int OnDelivery(intptr_t arg, intptr_t rec) {
  auto* d = reinterpret_cast<Delivered*>(arg);
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  if (r->kind == ZEL_SK_FINISHED) d->finished++;
  for (uint32_t i = 0; r->kind == ZEL_SK_PROGRESS && i < r->count; i++) {
    d->ids.push_back(r->ids[i]);
    d->scores.push_back(r->scores[i]);
  }
  return 0;
}

TEST_F(Collection, ProgressiveDelivery) {
  Delivered d;
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.progressive = ZEL_YES;
  a.status_cb = reinterpret_cast<ZelAnyFn>(OnDelivery);
  a.status_arg = &d;
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(d.finished, 1);
  ASSERT_EQ(d.ids.size(), 3u);
  std::vector<uint32_t> want = {IdOf("a.html"), IdOf("b.txt"), IdOf("c.txt")};
  std::vector<uint32_t> got = d.ids;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (uint8_t sc : d.scores) EXPECT_GT(sc, 0);
  uint32_t id = 0;
  EXPECT_EQ(ZelSearchNthToDocId(q, 0, &id, nullptr), ZEL_ERR_HANDLE) << "no result list";
  ZelSearchFree(q);
}

TEST_F(Collection, SortByFieldAndItsLimits) {
  for (auto [key, title] : {std::pair{"a.html", "Beta"}, {"b.txt", "Alpha"}, {"c.txt", "Gamma"}}) {
    _ZelDocWriteArg w{};
    ZelRecInit(&w);
    w.id = IdOf(key);
    w.field = "TITLE";
    w.mode = ZEL_FIELD_TEXT;
    w.data = title;
    ASSERT_EQ(ZelDocWrite(s, &w), 0);
  }
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.sort = "TITLE desc";
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"c.txt", "a.html", "b.txt"}));
  ZelSearchFree(q);
  a.sort = "title ASC";
  q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q), (std::vector<std::string>{"b.txt", "a.html", "c.txt"}));
  ZelSearchFree(q);
  int rc = 0;
  a.max_docs = 20000;
  q = SearchWith(a, &rc);
  EXPECT_EQ(rc, ZEL_RES_MAX_LOWERED);
  if (q) ZelSearchFree(q);
  struct Bad {
    const char* spec;
    const char* why;
  } bad[] = {
      {"TITLE", "a field without an order word"},
      {"TITLE down", "an order word other than asc and desc"},
      {"TITLE desc A asc B asc C asc D asc E asc F asc G asc H asc", "more than 16 words"},
  };
  for (const Bad& b : bad) {
    a.sort = b.spec;
    EXPECT_EQ(SearchWith(a, &rc), nullptr) << b.why;
    EXPECT_EQ(rc, ZEL_ERR_POINTER) << b.why;
  }
  // Sixteen words are taken; the score's name sorts by score.
  a.sort = "SCORE desc TITLE asc A asc B asc C asc D asc E asc F asc";
  q = SearchWith(a, &rc);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(rc, 0) << "a list by score keeps a maximum above 15000";
  EXPECT_EQ(Keys(q).size(), 3u);
  ZelSearchFree(q);
}

// A queued search covers the documents its collections had when it was
// made; with whole ranges it covers what they hold when it runs.
TEST_F(Collection, QueuedSearchCoversTheRangeItWasMadeWith) {
  _ZelSearchNewArg a{};
  a.query_text = "apple";
  a.queue = ZEL_YES;
  ZelSearchRec* made = SearchWith(a);
  a.whole = ZEL_YES;
  ZelSearchRec* whole = SearchWith(a);
  ASSERT_TRUE(made && whole);
  // A second partition with one more document of "apple".
  std::string part;
  ASSERT_NO_FATAL_FAILURE(e2e::MakeSecondPartition(dir, s, "f.txt", "Apple juice.", &part));
  const char* names[] = {part.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
  for (int i = 0; i < 10 && ZelService(s) == 0; i++) {
  }
  std::vector<std::string> got = Keys(made), all = Keys(whole);
  std::sort(got.begin(), got.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.html", "b.txt", "c.txt"}));
  EXPECT_EQ(all, (std::vector<std::string>{"a.html", "b.txt", "c.txt", "f.txt"}));
  ZelSearchFree(made);
  ZelSearchFree(whole);
  a.queue = ZEL_NO;
  a.whole = ZEL_NO;
  ZelSearchRec* now = SearchWith(a);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(Keys(now).size(), 4u) << "a search made now covers the new document";
  ZelSearchFree(now);
}

// A partition that reaches past the ids a queued search was made with (a
// merge of its documents with newer ones) is searched whole; the hits past
// the range are neither listed nor counted as found, so the count found
// is what can be read, with and without progressive delivery.
TEST_F(Collection, HitsPastTheSearchedRangeAreNotCountedAsFound) {
  uint32_t a_id = IdOf("a.html"), b_id = IdOf("b.txt"), c_id = IdOf("c.txt");
  ASSERT_TRUE(a_id < c_id && b_id < c_id) << "c.txt holds the partition's newest apple";
  for (int32_t progressive : {ZEL_NO, ZEL_YES}) {
    SCOPED_TRACE(progressive == ZEL_YES ? "progressive" : "listed");
    _ZelSearchNewArg a{};
    a.query_text = "apple";
    a.queue = ZEL_YES;
    a.progressive = progressive;
    Delivered d;
    if (progressive == ZEL_YES) a.status_cb = reinterpret_cast<ZelAnyFn>(OnDelivery), a.status_arg = &d;
    ZelSearchRec* q = SearchWith(a);
    ASSERT_NE(q, nullptr);
    // The collection held the documents before c.txt when the search was
    // made.
    auto* obj = static_cast<ZelSearchObj*>(q);
    ASSERT_EQ(obj->nranges, 1);
    obj->ranges[1] = c_id;
    for (int i = 0; i < 10 && ZelService(s) == 0; i++) {
    }
    _ZelSearchGetInfoArg ga{};
    ZelRecInit(&ga);
    _ZelSearchGetInfoOut* info = nullptr;
    ASSERT_EQ(ZelSearchGetInfo(q, &ga, &info), 0);
    if (progressive == ZEL_YES) {
      std::sort(d.ids.begin(), d.ids.end());
      EXPECT_EQ(d.ids, (std::vector<uint32_t>{a_id, b_id}));
    } else {
      std::vector<std::string> got = Keys(q);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"a.html", "b.txt"}));
      EXPECT_EQ(info->merged, 2u);
    }
    EXPECT_EQ(info->found, 2u);
    ZelSearchGetInfoFree(info);
    ZelSearchFree(q);
  }
}

// Mode 1 of the query map expands free text through an assist; the text
// it makes searches like the term.
TEST_F(Collection, QueryMapThroughAnAssist) {
  _ZelQueryMapTerm t{"apple", nullptr, ZEL_W_REQUIRED};
  _ZelQueryMapTerm* terms[] = {&t};
  _ZelQueryMapArg m{};
  ZelRecInit(&m);
  m.mode = ZEL_QMAP_ASSIST;
  m.count = 1;
  m.terms = terms;
  _ZelQueryMapOut* o = nullptr;
  ASSERT_EQ(ZelQueryMap(s, &m, &o), 0);
  ASSERT_NE(o, nullptr);
  std::string text = o->text;
  ZelQueryMapFree(o);
  EXPECT_NE(text.find("apple"), std::string::npos) << text;
  _ZelSearchNewArg a{};
  a.query_text = text.c_str();
  a.query_parser = ZEL_QP_ENGINE;
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr) << text;
  EXPECT_EQ(Keys(q).size(), 3u) << text;
  ZelSearchFree(q);
}

// The hits of a document and their places in its text held in two pieces.
TEST_F(Collection, HighlightsPointAtTheHitWords) {
  _ZelHighlightReadArg a{};
  ZelRecInit(&a);
  a.id = IdOf("c.txt");
  a.query = "apple";
  _ZelHighlightReadOut* o = nullptr;
  ASSERT_EQ(ZelHighlightRead(s, &a, &o), 0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->count, 2);
  const std::string text = "Apple pie, apple tart.\n";
  for (size_t cut : {size_t(0), size_t(3), size_t(13), text.size()}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(ZelHighlightMS(o, text.substr(0, cut).c_str(), text.substr(cut).c_str()), 0);
    ASSERT_EQ(o->nplaces, 2u);
    for (int i = 0; i < 2; i++) {
      uintptr_t v = o->places[i];
      std::string w = text.substr(v & 0xFFFFFF, v >> 24);
      std::transform(w.begin(), w.end(), w.begin(), ::tolower);
      EXPECT_EQ(w, "apple");
    }
  }
  EXPECT_EQ(ZelHighlightMSFree(o), 0);
  EXPECT_EQ(ZelHighlightReadFree(o), 0);
  a.id = 0;
  EXPECT_EQ(ZelHighlightRead(s, &a, &o), ZEL_ERR_FIELD);
  char buf[2];
  EXPECT_EQ(ZelFiltersDirectory(s, nullptr, 10), ZEL_ERR_POINTER);
  EXPECT_EQ(ZelFiltersDirectory(s, buf, sizeof buf), MSG_FAIL) << "no folder name fits";
}

// Plain and query-bound fields of the session.
TEST_F(Collection, ComputedFields) {
  _ZelTFieldBoundNewArg b{};
  ZelRecInit(&b);
  _ZelQueryMapTerm t{"apple", nullptr, ZEL_W_REQUIRED};
  _ZelQueryMapTerm* terms[] = {&t};
  const char* name = nullptr;
  EXPECT_EQ(ZelTFieldBoundNew(s, &name, &b), ZEL_ERR_FIELD) << "neither text nor terms";
  b.query = "apple";
  b.map_count = 1;
  b.map_terms = terms;
  EXPECT_EQ(ZelTFieldBoundNew(s, &name, &b), ZEL_ERR_POINTER) << "both";
  b.map_count = 0;
  b.name = "$APPLES";
  ASSERT_EQ(ZelTFieldBoundNew(s, &name, &b), 0);
  EXPECT_STREQ(name, "$APPLES");
  // The bound field restricts a search to the documents of its query.
  _ZelSearchNewArg a{};
  a.restrict_field = name;
  a.query_text = "bananas";
  ZelSearchRec* q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(Keys(q).empty()) << "d.txt holds no apple";
  ZelSearchFree(q);
  a.query_text = nullptr;
  q = SearchWith(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Keys(q).size(), 3u);
  ZelSearchFree(q);

  _ZelTFieldNewArg f{};
  ZelRecInit(&f);
  const char* mine = nullptr;
  ASSERT_EQ(ZelTFieldNew(s, &mine, &f), 0);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine[0], '#') << "a field without a name gets one";
  uint32_t d = IdOf("d.txt");
  _ZelTFieldWriteRangeArg w{};
  ZelRecInit(&w);
  w.first = d;
  w.count = 1;
  w.value = 1;
  ASSERT_EQ(ZelTFieldWriteRange(s, mine, &w), 0);
  _ZelTFieldIterateArg it{};
  ZelRecInit(&it);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(ZelTFieldIterate(s, mine, &it), 0);
    if (!it.id) break;
    ids.push_back(it.id);
  }
  EXPECT_EQ(ids, std::vector<uint32_t>{d});
  _ZelDocReadArg r{};
  ZelRecInit(&r);
  r.id = d;
  r.field = mine;
  r.mode = ZEL_FIELD_INT;
  _ZelDocReadOut* ro = nullptr;
  ASSERT_EQ(ZelDocRead(s, &r, &ro), 0);
  EXPECT_EQ(ro->value, 1);
  ZelDocReadFree(s, ro);
  std::string copy = mine;
  EXPECT_EQ(ZelTFieldFree(s, copy.c_str()), 0);
  EXPECT_EQ(ZelTFieldFree(s, copy.c_str()), ZEL_ERR_NOTOWNED);
  EXPECT_EQ(ZelTFieldFree(s, "$apples"), 0) << "names compare without case";
  EXPECT_EQ(ZelTFieldWriteRange(s, "$APPLES", &w), MSG_FAIL);
}

// A stored field written through one engine is read by another.
TEST_F(Collection, DocWriteSeenByASecondEngine) {
  uint32_t id = IdOf("b.txt");
  _ZelDocWriteArg w{};
  ZelRecInit(&w);
  w.id = id;
  w.field = "TITLE";
  w.mode = ZEL_FIELD_TEXT;
  w.data = "A new title";
  ASSERT_EQ(ZelDocWrite(s, &w), 0);
  _ZelSessionNewArg na{};
  ZelRecInit(&na);
  na.home = e2e::kInstall.c_str();
  ZelSessionRec* other = nullptr;
  ASSERT_EQ(ZelSessionNew(&other, &na), 0);
  std::string path = dir.P("c1");
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ZelCollectionRec* c2 = nullptr;
  ASSERT_GE(ZelCollectionOpen(other, &c2, &o), 0);
  _ZelDocReadArg r{};
  ZelRecInit(&r);
  r.id = id;
  r.field = "TITLE";
  r.mode = ZEL_FIELD_TEXT;
  _ZelDocReadOut* ro = nullptr;
  ASSERT_EQ(ZelDocRead(other, &r, &ro), 0);
  EXPECT_STREQ(static_cast<const char*>(ro->data), "A new title");
  ZelDocReadFree(other, ro);
  ZelSessionFree(other);
}

// The second stream form hands out whole text and hit tokens within the
// byte limit; the texts still make up the document.
TEST_F(Collection, SecondStreamForm) {
  ZelSearchRec* q = Search("apple");
  ASSERT_NE(q, nullptr);
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.mode = 0x801;
  a.search = q;
  a.id = IdOf("c.txt");
  ZelDocStreamRec* ds = nullptr;
  ASSERT_EQ(ZelDocStreamNew(s, &ds, &a), 0);
  Streamed r = ReadAll(ds, 8);
  EXPECT_TRUE(r.ended);
  EXPECT_GT(r.reads, 2);
  EXPECT_NE(r.text.find("pie, "), std::string::npos) << r.text;
  ASSERT_EQ(r.hits.size(), 2u) << r.text;
  for (const auto& [at, word] : r.hits) {
    std::string w = word;
    std::transform(w.begin(), w.end(), w.begin(), ::tolower);
    EXPECT_EQ(w, "apple");
  }
  ZelDocStreamFree(ds);
  ZelSearchFree(q);
}

// The default stream of a document is asked once per partition and
// format: documents of either format, in any order, read as they do alone.
TEST_F(Collection, StreamKindKeptPerFormat) {
  auto read = [&](ZelSessionRec* in, const char* key, int32_t mode) {
    _ZelDocStreamNewArg a{};
    ZelRecInit(&a);
    a.mode = mode;
    a.id = e2e::IdOf(in, key);
    ZelDocStreamRec* ds = nullptr;
    EXPECT_EQ(ZelDocStreamNew(in, &ds, &a), 0);
    std::string text = ds ? ReadAll(ds, 0).text : "";
    if (ds) ZelDocStreamFree(ds);
    return text;
  };
  std::vector<std::pair<const char*, int32_t>> order = {
      {"a.html", ZEL_DS_TEXT}, {"b.txt", ZEL_DS_TEXT},   {"a.html", ZEL_DS_TOKENS},
      {"b.txt", ZEL_DS_FIELD}, {"a.html", ZEL_DS_FIELD}, {"b.txt", ZEL_DS_TOKENS}};
  std::vector<std::string> once;
  for (const auto& [key, mode] : order) once.push_back(read(s, key, mode));
  for (size_t i = 0; i < order.size(); i++) {
    // each alone, in a fresh session of a fresh instance
    _ZelSessionNewArg na{};
    ZelRecInit(&na);
    na.home = e2e::kInstall.c_str();
    ZelSessionRec* fresh = nullptr;
    ASSERT_EQ(ZelSessionNew(&fresh, &na), 0);
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    std::string path = dir.P("c1");
    o.path = path.c_str();
    ZelCollectionRec* c2 = nullptr;
    ASSERT_GE(ZelCollectionOpen(fresh, &c2, &o), 0);
    EXPECT_EQ(read(fresh, order[i].first, order[i].second), once[i])
        << order[i].first << " mode " << order[i].second;
    ZelSessionFree(fresh);
  }
  EXPECT_NE(once[0], once[1]);
}

// A document's default stream kind and display field (asked once per
// partition and format): the documents of the fixture are text streams
// displayed from their "DOC" field, marked up or not.
TEST_F(Collection, DefaultStreamKindAndDisplayField) {
  _GsvRec* gsv = s->engine->gsv;
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  char b[260] = "", c2[260] = "", a[260] = "";
  int kb = zelDocDftStreamGetInfo(gsv, list, IdOf("b.txt"), b);
  int kc = zelDocDftStreamGetInfo(gsv, list, IdOf("c.txt"), c2);
  int ka = zelDocDftStreamGetInfo(gsv, list, IdOf("a.html"), a);
  EXPECT_EQ(kb, 1) << "a stream of text, not of fields";
  EXPECT_STREQ(b, "DOC");
  EXPECT_EQ(kc, kb);
  EXPECT_STREQ(c2, b);
  EXPECT_EQ(ka, 1);
  EXPECT_STREQ(a, "DOC");
}

// Streams go with their session: a session freed with streams open leaks
// nothing (the sanitizer run checks) and its instance goes on.
TEST_F(Collection, StreamsAreFreedWithTheirSession) {
  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);
  ZelSessionRec* child = nullptr;
  ASSERT_EQ(ZelSessionSpawn(s, &child, &sa), 0);
  _ZelDocStreamNewArg a{};
  ZelRecInit(&a);
  a.mode = ZEL_DS_TOKENS;
  a.id = IdOf("b.txt");
  ZelDocStreamRec* ds[3] = {};
  for (auto*& d : ds) ASSERT_EQ(ZelDocStreamNew(child, &d, &a), 0);
  EXPECT_EQ(ZelDocStreamFree(ds[1]), 0);
  EXPECT_EQ(ZelSessionFree(child), 0);
  ZelDocStreamRec* mine = nullptr;
  ASSERT_EQ(ZelDocStreamNew(s, &mine, &a), 0);
  EXPECT_TRUE(ReadAll(mine, 0).ended);  // the root session's stream stays for TearDown
}

// --- ZelDocWrite killed at its steps ------------------------------------------------

// A new engine on the collection: the TITLE of document `id`, or an error
// text starting with "!".
std::string TitleOf(const std::string& path, uint32_t id, const char* write = nullptr) {
  _ZelSessionNewArg na{};
  ZelRecInit(&na);
  na.home = e2e::kInstall.c_str();
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &na) != 0) return "!session";
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  std::string result = "!open";
  if (ZelCollectionOpen(s, &c, &o) >= 0) {
    _ZelDocWriteArg w{};
    ZelRecInit(&w);
    w.id = id;
    w.field = "TITLE";
    w.mode = ZEL_FIELD_TEXT;
    w.data = write;
    _ZelDocReadArg r{};
    ZelRecInit(&r);
    r.id = id;
    r.field = "TITLE";
    r.mode = ZEL_FIELD_TEXT;
    _ZelDocReadOut* ro = nullptr;
    if (write && ZelDocWrite(s, &w) != 0)
      result = "!write";
    else if (ZelDocRead(s, &r, &ro) != 0)
      result = "!read";
    else
      result = static_cast<const char*>(ro->data);
    if (ro) ZelDocReadFree(s, ro);
  }
  ZelSessionFree(s);
  return result;
}

// Killed before its commit ends, a write leaves the old value; killed
// after it, the new one; either way the collection opens whole and takes
// the next write.
TEST_F(Collection, DocWriteKilledAtEachStep) {
  const std::string path = dir.P("c1");
  const uint32_t id = IdOf("b.txt");
  const struct {
    StepSite site;
    bool kept;
  } kCases[] = {
      {StepSite::ZEL_DOCWRITE_WRITTEN, false},      {StepSite::VDB_COMMIT_JOURNAL_WRITTEN, false},
      {StepSite::VDB_COMMIT_JOURNAL_SYNCED, false}, {StepSite::VDB_COMMIT_HALF_WRITTEN, false},
      {StepSite::VDB_COMMIT_FILES_SYNCED, false},   {StepSite::ZEL_DOCWRITE_COMMITTED, true},
  };
  std::set<StepSite> walked;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(STEP_name(c.site));
    if (STEP_under(c.site, "zel.docwrite")) walked.insert(c.site);
    std::string before = TitleOf(path, id);
    ASSERT_NE(before[0], '!') << before;
    std::string title = "Title " + std::to_string(++n);
    EXPECT_EQ(e2e::RunChild([&] {
                zeltest::DieAtStep(c.site);
                std::string r = TitleOf(path, id, title.c_str());
                return e2e::ChildResult("not killed: " + r);
              }),
              1000 + SIGKILL);
    EXPECT_EQ(TitleOf(path, id), c.kept ? title : before);
  }
  zeltest::ExpectWalksAll("zel.docwrite", walked);
  EXPECT_EQ(TitleOf(path, id, "After"), "After");
}

// A knowledge base of cardas made from an outline, opened through the
// public calls: a query of the session that names one of its cardas finds
// what the carda's expansion finds; closing it takes it out of the session.
TEST_F(Collection, QueryNamesACardaOfAKnowledgeBase) {
  _GsvRec* gsv = s->engine->gsv;
  dir.Write("fruit.otl", "$control: 1\n\nfruit Or\n* \"bananas\"\n* \"pie\"\n");
  std::string folder = dir.P("topics");
  _ZelKBOpenArg o{};
  ZelRecInit(&o);
  o.path = folder.c_str();
  o.mode = ZEL_KB_CREATE;
  ZelKBRec* kb = nullptr;
  ASSERT_EQ(ZelKBOpen(s, &kb, &o), 0);
  _ZelKBImportOtlArg in{};
  ZelRecInit(&in);
  in.mode = ZEL_KB_CREATE;
  std::string otl = dir.P("fruit.otl");
  in.file = otl.c_str();
  ASSERT_EQ(ZelKBImportOtl(kb, &in), 0);
  // An outline naming an operator the engine does not implement is
  // refused, and the knowledge base keeps what it held (below).
  dir.Write("mean.otl", "$control: 1\n\nmean _Average\n* \"bananas\"\n* \"pie\"\n");
  std::string mean = dir.P("mean.otl");
  in.file = mean.c_str();
  EXPECT_NE(ZelKBImportOtl(kb, &in), 0);
  in.mode = 0;  // added to the set, not replacing it
  EXPECT_NE(ZelKBImportOtl(kb, &in), 0);
  ZelKBRec* found = nullptr;
  EXPECT_EQ(ZelKBFromPath(s, folder.c_str(), &found), 0);
  EXPECT_EQ(found, kb);
  ZelSearchRec* q = Search("{fruit}");
  ASSERT_NE(q, nullptr);
  std::vector<std::string> keys = Read(q, 0, 10, {"ZelVgwKey"});
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"c.txt", "d.txt"}));
  ZelSearchFree(q);
  // The search expands names from its own knowledge bases: none here.
  _ZelSearchNewArg none{};
  none.query_text = "{fruit} Or apple";
  none.kb_count = ZEL_NONE;
  q = SearchWith(none);
  ASSERT_NE(q, nullptr);
  keys = Keys(q);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "d.txt"), 0) << "fruit is not expanded";
  ZelSearchFree(q);
  // Exported back as an outline, the carda is there.
  _ZelKBExportOtlArg ex{};
  ZelRecInit(&ex);
  std::string back = dir.P("back.otl");
  ex.file = back.c_str();
  ASSERT_EQ(ZelKBExportOtl(kb, &ex), 0);
  EXPECT_NE(dir.Read("back.otl").find("fruit"), std::string::npos);
  ex.mode = 2;
  EXPECT_EQ(ZelKBExportOtl(kb, &ex), -19);
  ex.mode = 5;
  EXPECT_EQ(ZelKBExportOtl(kb, &ex), ZEL_ERR_POINTER);
  ex.mode = 0;
  ex.file = nullptr;
  EXPECT_EQ(ZelKBExportOtl(kb, &ex), ZEL_ERR_FIELD);
  EXPECT_EQ(ZelKBClose(kb), 0);
  EXPECT_EQ(s->kbs.count, 0) << "closed: the session's searches no longer see it";
  EXPECT_EQ(s->opened_kbs.count, 0);
  EXPECT_EQ(s->engine->kbs.count, 0);
  EXPECT_TRUE(ZelKBList(gsv).empty());
}

// A named carda whose stored tree puts an And under a Phrase (a set
// written by another tool) is repaired before the search runs: the And
// becomes an All and the phrase takes it with its order, so the document
// must hold "apple" and, after it, both "pie" and "tart". Unrepaired, the
// positional binder cannot hold the And at all.
TEST_F(Collection, PrecedenceOfANamedCardaIsRepairedBeforeTheSearch) {
  _GsvRec* gsv = s->engine->gsv;
  auto make = [&](const char* name, OpCode op, std::vector<CrdTopHandle> kids) {
    CrdTopHandle h = 0, l = 0;
    EXPECT_EQ(CRDtop_create(gsv, nullptr, name, op, &h), 0);
    for (CrdTopHandle k : kids) EXPECT_EQ(CRDlnk_create_noprec(gsv, &l, h, k, -1, nullptr), 0);
    return h;
  };
  CrdTopHandle treats =
      make("treats", TPOP_PHRASE,
           {make("apple", TPOP_WORD, {}),
            make(nullptr, TPOP_AND, {make("pie", TPOP_WORD, {}), make("tart", TPOP_WORD, {})})});
  CrdTopHandle fixed = 0;
  ASSERT_EQ(CRD_resolve_prec(gsv, nullptr, treats, &fixed), 1) << "the stored tree needs repair";
  CRDbplus_delete(gsv, fixed);
  struct Case {
    const char* query;
    std::vector<std::string> keys;
  } cases[] = {
      {"{treats}", {"c.txt"}},
      {"{treats}, bananas", {"c.txt", "d.txt"}},
  };
  for (const Case& c : cases) {
    ZelSearchRec* q = Search(c.query);
    ASSERT_NE(q, nullptr) << c.query;
    std::vector<std::string> keys = Read(q, 0, 10, {"ZelVgwKey"});
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.query;
    ZelSearchFree(q);
  }
  EXPECT_EQ(CRD_op(gsv, treats), OpCode(TPOP_PHRASE)) << "the named carda itself stays";
}

}  // namespace

namespace {

// A session with a character map of its own: its query texts and query-map
// terms come in that map, the texts of its token streams go out in it.
// The documents hold engine characters (cp850: 0x82 is e acute, 0xE9 in
// ISO 8859-1).
TEST(SessionCharacters, QueriesComeInAndTokenTextsGoOutInTheSessionsMap) {
  e2e::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  e2e::OpenOnePartition(dir, &s, &c, {{"f.txt", "Caf\x82 au lait."}, {"g.txt", "Plain words."}});
  ASSERT_TRUE(s && c);
  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);
  sa.charmap = "8859";
  ZelSessionRec* latin = nullptr;
  ASSERT_EQ(ZelSessionSpawn(s, &latin, &sa), 0);
  auto hits = [](ZelSessionRec* in, const char* text, const char* term) {
    _ZelQueryMapTerm t{term, nullptr, ZEL_W_REQUIRED};
    _ZelQueryMapTerm* terms[] = {&t};
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = text;
    if (term) a.map_count = 1, a.map_terms = terms;
    ZelSearchRec* q = nullptr;
    if (ZelSearchNew(in, &q, &a) != 0) return -1;
    int n = 0;
    uint32_t id = 0;
    while (ZelSearchNthToDocId(q, n, &id, nullptr) == 0) n++;
    ZelSearchFree(q);
    return n;
  };
  EXPECT_EQ(hits(s, "caf\x82", nullptr), 1);
  EXPECT_EQ(hits(latin, "caf\xe9", nullptr), 1) << "the query text is imported";
  EXPECT_EQ(hits(latin, nullptr, "caf\xe9"), 1) << "the query-map terms are imported";
  auto text = [&](ZelSessionRec* in) {
    _ZelDocStreamNewArg a{};
    ZelRecInit(&a);
    a.mode = ZEL_DS_TOKENS;
    a.id = e2e::IdOf(in, "f.txt");
    ZelDocStreamRec* ds = nullptr;
    EXPECT_EQ(ZelDocStreamNew(in, &ds, &a), 0);
    std::string t = ds ? ReadAll(ds, 0).text : "";
    if (ds) ZelDocStreamFree(ds);
    return t;
  };
  EXPECT_NE(text(s).find("Caf\x82 au"), std::string::npos) << text(s);
  EXPECT_NE(text(latin).find("Caf\xe9 au"), std::string::npos) << text(latin);
  ZelSessionFree(latin);
  ZelSessionFree(s);
}

}  // namespace
