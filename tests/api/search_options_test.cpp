// A search's retrieval options and thresholds, through the public calls
// over a collection built from fixture documents: option 2 puts equal
// hits in ascending document order, the score threshold leaves out hits
// scoring below it, the source query selects the documents (with its
// threshold, those scoring at least that much) that the ranking query
// scores; option 8 changes nothing in a search with no computed fields to
// explain; option 1 searches a partition the collection gains while the
// search runs. A raw ranking query (a carda) ranks as the text would.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine/query/crd.h"
#include "engine/query/tpop.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

std::string Filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " filler" + std::to_string(i);
  return s;
}

// "kiwi" scores 100 in a, b and c (once in at most two words) and 97 in d
// (once in 100 words); "mango" is in c and e.
const e2e::Docs kDocs = {
    {"a.txt", "kiwi"},  {"b.txt", "kiwi"}, {"c.txt", "kiwi mango"}, {"d.txt", "kiwi" + Filler(99)},
    {"e.txt", "mango"},
};

struct Options : e2e::OnePartitionTest {
  Options() : OnePartitionTest(kDocs) {}
  // The keys of the hits, in rank order (the search freed).
  std::vector<std::string> Keys(_ZelSearchNewArg a) {
    ZelRecInit(&a);
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &a), 0);
    if (!q) return {};
    const char* fields[] = {"ZelVgwKey"};
    _ZelDocReadBatchArg r{};
    ZelRecInit(&r);
    r.search = q;
    r.count = 50;
    r.nfields = 1;
    r.fields = fields;
    _ZelDocReadBatchOut* o = nullptr;
    EXPECT_EQ(ZelDocReadBatch(s, &r, &o), 0);
    std::vector<std::string> keys;
    if (o) keys.assign(o->values, o->values + o->ndocs);
    if (o) ZelDocReadBatchFree(o);
    ZelSearchFree(q);
    return keys;
  }
};

using KeyList = std::vector<std::string>;

TEST_F(Options, OptionsAndThresholdsReachTheRetrieval) {
  struct Case {
    const char* what;
    const char* source;
    const char* query;
    uint16_t options;
    uint8_t source_threshold, score_threshold;
    KeyList want;
  } cases[] = {
      {"equal hits newest first", nullptr, "kiwi", 0, 0, 0, {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {"option 2: oldest first",
       nullptr,
       "kiwi",
       ZEL_SO_2,
       0,
       0,
       {"a.txt", "b.txt", "c.txt", "d.txt"}},
      {"option 1", nullptr, "kiwi", ZEL_SO_1, 0, 0, {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {"option 8", nullptr, "kiwi", ZEL_SO_8, 0, 0, {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {"score threshold", nullptr, "kiwi", 0, 0, 98, {"c.txt", "b.txt", "a.txt"}},
      {"score threshold at the score",
       nullptr,
       "kiwi",
       0,
       0,
       97,
       {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {"the source selects, the query ranks", "kiwi", "mango", 0, 0, 0, {"c.txt"}},
      {"source alone", "kiwi", nullptr, 0, 0, 0, {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {"source threshold", "kiwi", "kiwi", 0, 98, 0, {"c.txt", "b.txt", "a.txt"}},
      {"source threshold, options 2",
       "kiwi",
       nullptr,
       ZEL_SO_2,
       98,
       0,
       {"a.txt", "b.txt", "c.txt"}},
  };
  for (const Case& k : cases) {
    _ZelSearchNewArg a{};
    a.source_text = k.source;
    a.query_text = k.query;
    a.options = k.options;
    a.source_threshold = k.source_threshold;
    a.score_threshold = k.score_threshold;
    EXPECT_EQ(Keys(a), k.want) << k.what;
  }
}

TEST_F(Options, ARawRankingQueryIsTakenAsItIs) {
  _GsvRec* gsv = s->engine->gsv;
  CrdTopHandle mango = 0;
  ASSERT_EQ(CRDtop_create(gsv, nullptr, "mango", TPOP_WORD, &mango), 0);
  _ZelSearchNewArg a{};
  a.raw_query = mango;
  EXPECT_EQ(Keys(a), (KeyList{"e.txt", "c.txt"}));
  a.source_text = "kiwi";
  EXPECT_EQ(Keys(a), (KeyList{"c.txt"})) << "the source selects, the raw query ranks";
  a.query_text = "kiwi";
  ZelRecInit(&a);
  ZelSearchRec* q = nullptr;
  EXPECT_EQ(ZelSearchNew(s, &q, &a), ZEL_ERR_POINTER) << "two forms of the ranking query";
  EXPECT_EQ(q, nullptr);
  CRDbplus_delete(gsv, mango);
}

// The collection gains a partition ("kiwi" in f.txt) when the search has
// loaded its first one.
struct Gain {
  ZelCollectionRec* c;
  std::string part;
  int added = 0;
};
int AddPartition(intptr_t arg, intptr_t rec) {
  auto* g = reinterpret_cast<Gain*>(arg);
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  if (r->kind != ZEL_SK_PROGRESS || g->added++) return 0;
  const char* names[] = {g->part.c_str(), nullptr};
  EXPECT_EQ(ZelPddBuildAdd(g->c, names), 0);
  EXPECT_EQ(ZelPddRefresh(g->c), ZEL_PDD_OK);
  return 0;
}

TEST_F(Options, OptionOneSearchesAPartitionGainedWhileRunning) {
  std::string part;
  ASSERT_NO_FATAL_FAILURE(e2e::MakeSecondPartition(dir, s, "f.txt", "kiwi", &part));
  struct Case {
    uint16_t options;
    KeyList want;
  } cases[] = {
      {0, {"c.txt", "b.txt", "a.txt", "d.txt"}},
      {ZEL_SO_1, {"f.txt", "c.txt", "b.txt", "a.txt", "d.txt"}},
  };
  for (const Case& k : cases) {
    Gain g{c, part};
    _ZelSearchNewArg a{};
    a.query_text = "kiwi";
    a.options = k.options;
    a.status_cb = reinterpret_cast<ZelAnyFn>(AddPartition);
    a.status_arg = &g;
    EXPECT_EQ(Keys(a), k.want) << k.options;
    EXPECT_GT(g.added, 0);
    // The next search covers the gained partition either way.
    _ZelSearchNewArg again{};
    again.query_text = "kiwi";
    EXPECT_EQ(Keys(again), (KeyList{"f.txt", "c.txt", "b.txt", "a.txt", "d.txt"}));
    const char* names[] = {part.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildDelete(c, names), 0);
    ASSERT_EQ(ZelPddRefresh(c), ZEL_PDD_OK);
  }
}

}  // namespace
