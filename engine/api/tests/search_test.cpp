// Searches and batch reads through the public calls, over a fake retrieval
// that loads ten documents (ids 0..9, document i scoring 10 * i).
#include <string>
#include <vector>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/query/rsl.h"

using namespace apitest;

namespace {

// Scores go out as one byte each, 10 * i, so the count can rise to 26 (25 * 10 = 250) before a
// score wraps and the ranking the tests expect breaks.
constexpr uint32_t kDocs = 10;
// Counts retrieval runs across all tests in the process, so a test that checks it must set it to
// zero first.
int g_runs = 0;

// Ids are loaded in ascending order with ascending scores, the reverse of the expected ranking. A
// test that sees id 9 first therefore proves that the result list sorted by score and did not just
// keep load order.
int FakeRetrieval(_GsvRec* gsv, ZelSearchRec* sr) {
  auto* q = static_cast<ZelSearchObj*>(sr);
  g_runs++;
  // A search without a result list succeeds with nothing loaded, but the run has already been
  // counted.
  if (!q->list) return 0;
  uint16_t hits[kDocs];
  unsigned char scores[kDocs];
  for (uint32_t i = 0; i < kDocs; i++) {
    hits[i] = uint16_t(i);
    scores[i] = uint8_t(10 * i);
  }
  if (RslLoad(gsv, q->list, hits, kDocs, 0, kDocs, scores) != 0) return MSG_FAIL;
  // The totals are set before the progress notice goes out, and whatever the notice returns
  // becomes the result of the retrieval.
  q->found = q->searched = kDocs;
  return zelSrchUpd(q, ZEL_SK_PROGRESS, 500);
}

struct Fixture {
  Sink sink;
  ZelSessionRec* s = nullptr;
  // The retrieval function is set globally rather than per session, so it has to be in place
  // before a test makes its first search.
  Fixture() {
    ZelSearchSetRetrieval(FakeRetrieval);
    _ZelSessionNewArg a = NewArg(&sink);
    EXPECT_EQ(ZelSessionNew(&s, &a), 0);
  }
  // The session goes first, while the fake is still installed. Setting null afterwards keeps the
  // fake out of tests that do not use this fixture.
  ~Fixture() {
    ZelSessionFree(s);
    ZelSearchSetRetrieval(nullptr);
  }
};

// The record keeps the caller's text pointer. Null leaves the query text out, for a test that
// supplies map terms instead.
_ZelSearchNewArg SearchArg(const char* text = "apple") {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = text;
  a.coll_count = ZEL_NONE;
  return a;
}

// If the call gives no record this returns 0, and the failed expectation is recorded as well.
uint32_t MaxOf(ZelSearchRec* q) {
  _ZelSearchGetInfoOut* o = nullptr;
  EXPECT_EQ(ZelSearchGetInfo(q, nullptr, &o), 0);
  uint32_t max = o ? o->max_docs : 0;
  ZelSearchGetInfoFree(o);
  return max;
}

struct Status {
  std::vector<uint16_t> kinds;
};
// Both arguments arrive as integers: the first is the status_arg given with the search, here a
// Status, the second the address of the notice.
int OnStatus(intptr_t arg, intptr_t rec) {
  reinterpret_cast<Status*>(arg)->kinds.push_back(
      reinterpret_cast<const _ZelSearchStatusCBArg*>(rec)->kind);
  return 0;
}

}  // namespace

TEST(Search, RanksByScoreAndPositionsRoundTrip) {
  Fixture f;
  _ZelSearchNewArg a = SearchArg();
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(f.s, &q, &a), 0);
  for (int32_t pos = 0; pos < int32_t(kDocs); pos++) {
    uint32_t id = 0;
    uint8_t score = 0;
    ASSERT_EQ(ZelSearchNthToDocId(q, pos, &id, &score), 0);
    // Position 0 must be id 9 with score 90, and position 9 id 0 with score 0.
    EXPECT_EQ(id, kDocs - 1 - uint32_t(pos));
    EXPECT_EQ(score, 10 * id);
    int32_t back = -1;
    EXPECT_EQ(ZelSearchDocIdToNth(q, id, &back), 0);
    EXPECT_EQ(back, pos);
  }
  uint32_t id = 0;
  EXPECT_EQ(ZelSearchNthToDocId(q, int32_t(kDocs), &id, nullptr), MSG_FAIL);
  // SearchArg leaves max_docs at zero, which settles to the default.
  EXPECT_EQ(MaxOf(q), ZEL_MAX_DEFAULT);
  EXPECT_EQ(ZelSearchFree(q), 0);
  EXPECT_EQ(ZelSearchFree(q), ZEL_ERR_HANDLE);
}

TEST(Search, SortSpecificationsAndMaximum) {
  Fixture f;
  struct Case {
    const char* sort;
    uint32_t max;
    int rc;
    uint32_t settled;
  } cases[] = {
      {"TITLE desc", 20000, ZEL_RES_MAX_LOWERED, ZEL_MAX_FIELD_SORT},
      {"title ASC", ZEL_MAX_ALL, 0, ZEL_MAX_FIELD_SORT},  // all: no warning result
      {"$SECURITY desc", 20000, 0, 20000},                // the score field: by score
      {"score DESC", 20000, 0, 20000},                    // the standard score name too
      {nullptr, 0xFFFFFFF0u, 0, 0x7FFFFFFFu},
      {"TITLE", 0, ZEL_ERR_POINTER, 0},
      {"TITLE up", 0, ZEL_ERR_POINTER, 0},
      {"a asc b asc c asc d asc e asc f asc g asc h asc i", 0, ZEL_ERR_POINTER, 0},
  };
  for (const Case& c : cases) {
    _ZelSearchNewArg a = SearchArg();
    a.sort = c.sort;
    a.max_docs = c.max;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(f.s, &q, &a), c.rc) << (c.sort ? c.sort : "-");
    // Only negative results are failures. ZEL_RES_MAX_LOWERED is a notice that comes with a usable
    // search, so that row goes on to check the settled maximum and free the search.
    if (c.rc < 0) {
      EXPECT_EQ(q, nullptr);
      EXPECT_EQ(f.s->searches, nullptr);  // nothing left behind
      continue;
    }
    EXPECT_EQ(MaxOf(q), c.settled);
    ZelSearchFree(q);
  }
}

TEST(Search, ConflictingFieldsChangeNothing) {
  Fixture f;
  _ZelQueryMapTerm term{"pear", ZEL_QP_SIMPLE2, ZEL_W_REQUIRED};
  _ZelQueryMapTerm* terms[] = {&term};
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so the term array has to be
    // passed in as a parameter.
    void (*set)(_ZelSearchNewArg&, _ZelQueryMapTerm**);
    int rc;
  } cases[] = {
      {"whole not queued", [](_ZelSearchNewArg& a, _ZelQueryMapTerm**) { a.whole = ZEL_YES; },
       ZEL_ERR_POINTER},
      {"progressive without callback",
       [](_ZelSearchNewArg& a, _ZelQueryMapTerm**) { a.progressive = ZEL_YES; }, ZEL_ERR_FIELD},
      {"restriction and source",
       [](_ZelSearchNewArg& a, _ZelQueryMapTerm**) {
         a.restrict_field = "$X";
         a.source_text = "pear";
       },
       ZEL_ERR_POINTER},
      {"text and map",
       [](_ZelSearchNewArg& a, _ZelQueryMapTerm** t) {
         // The query text "apple" from SearchArg is still set, which makes the conflict.
         a.map_count = 1;
         a.map_terms = t;
       },
       ZEL_ERR_POINTER},
      {"map count without terms",
       [](_ZelSearchNewArg& a, _ZelQueryMapTerm**) {
         // The text is cleared so that the missing term array is the only fault left.
         a.query_text = nullptr;
         a.map_count = 1;
       },
       ZEL_ERR_POINTER},
      {"refine a dead search",
       [](_ZelSearchNewArg& a, _ZelQueryMapTerm**) {
         // The address is readable memory but holds an argument record, not a search, so the
         // handle check must refuse it.
         a.refine = reinterpret_cast<ZelSearchRec*>(&a);
       },
       ZEL_ERR_HANDLE},
  };
  for (const Case& c : cases) {
    _ZelSearchNewArg a = SearchArg();
    c.set(a, terms);
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(f.s, &q, &a), c.rc) << c.what;
    EXPECT_EQ(q, nullptr) << c.what;
    EXPECT_EQ(f.s->searches, nullptr) << c.what;
  }
  _ZelSearchNewArg a = SearchArg("(apple");  // does not parse
  ZelSearchRec* q = nullptr;
  EXPECT_LT(ZelSearchNew(f.s, &q, &a), 0);
  EXPECT_EQ(f.s->searches, nullptr);
}

TEST(Search, MappedQueryAndQueuedRunInService) {
  Fixture f;
  _ZelQueryMapTerm term{"pear", ZEL_QP_SIMPLE2, ZEL_W_REQUIRED};
  _ZelQueryMapTerm* terms[] = {&term};
  _ZelSearchNewArg a = SearchArg(nullptr);
  a.map_count = 1;
  a.map_terms = terms;
  a.queue = ZEL_YES;
  Status st;
  a.status_cb = reinterpret_cast<ZelAnyFn>(OnStatus);
  a.status_arg = &st;
  // The fake reports progress on each run that has a list, so only this mask keeps that notice
  // from the callback.
  a.kinds = ZEL_SK_FINISHED;
  ZelSearchRec* q = nullptr;
  g_runs = 0;
  ASSERT_EQ(ZelSearchNew(f.s, &q, &a), 0);
  // A queued search is only registered by ZelSearchNew; the retrieval waits for ZelService.
  EXPECT_EQ(g_runs, 0);
  EXPECT_TRUE(st.kinds.empty());
  uint32_t id = 0;
  EXPECT_EQ(ZelSearchNthToDocId(q, 0, &id, nullptr), MSG_FAIL);  // nothing yet
  EXPECT_GE(ZelService(f.s), 0);
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(st.kinds, std::vector<uint16_t>{ZEL_SK_FINISHED});  // progress not asked for
  EXPECT_EQ(ZelSearchNthToDocId(q, 0, &id, nullptr), 0);
  EXPECT_EQ(id, kDocs - 1);
  _ZelSearchSetInfoArg set{};
  ZelRecInit(&set);
  set.max_docs = 501;
  EXPECT_EQ(ZelSearchSetInfo(q, &set), ZEL_ERR_POINTER);  // only lowering
  set.max_docs = 5;
  EXPECT_EQ(ZelSearchSetInfo(q, &set), 0);
  EXPECT_EQ(MaxOf(q), 5u);
}

TEST(DocReadBatch, RowsInRequestOrderAndLimits) {
  Fixture f;
  _ZelSearchNewArg sa = SearchArg();
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(f.s, &q, &sa), 0);
  const char* fields[] = {"_ZelDocId", "_ZelDosType"};
  _ZelDocReadBatchArg a{};
  ZelRecInit(&a);
  a.search = q;
  a.first = 0;
  a.count = 3;
  a.nfields = 2;
  a.fields = fields;
  _ZelDocReadBatchOut* o = nullptr;
  ASSERT_EQ(ZelDocReadBatch(f.s, &a, &o), 0);
  ASSERT_EQ(o->ndocs, 3);
  // Values lie row by row in one flat array: field f of row r is at r * nfields + f, so 3 rows of
  // 2 fields take 6 entries.
  std::vector<std::string> got(o->values, o->values + 6);
  EXPECT_EQ(got, (std::vector<std::string>{"9", "", "8", "", "7", ""}));
  EXPECT_EQ(ZelDocReadBatchFree(o), 0);
  // The result list's own fields: the score as weight text and as a number
  // (names without case), each row's with it.
  const char* scored[] = {"SCORE", "value", "_ZelDocId"};
  _ZelDocReadBatchArg sc = a;
  sc.nfields = 3;
  sc.fields = scored;
  ASSERT_EQ(ZelDocReadBatch(f.s, &sc, &o), 0);
  EXPECT_EQ((std::vector<std::string>(o->values, o->values + 9)),
            (std::vector<std::string>{"090", "90", "9", "080", "80", "8", "070", "70", "7"}));
  ZelDocReadBatchFree(o);
  // The size includes the terminating null, so "090" keeps one character.
  sc.value_size = 2;  // values are cut to the buffer
  ASSERT_EQ(ZelDocReadBatch(f.s, &sc, &o), 0);
  EXPECT_STREQ(o->values[0], "0");
  ZelDocReadBatchFree(o);
  // Positions 8 and 9 are the last two, so 2 rows come back for the 5 asked.
  a.first = 8;  // past the end: the documents that exist
  a.count = 5;
  ASSERT_EQ(ZelDocReadBatch(f.s, &a, &o), 0);
  EXPECT_EQ(o->ndocs, 2);
  ZelDocReadBatchFree(o);
  // 65536 is one more than 16 bits can count.
  a.count = 0x10000;
  EXPECT_EQ(ZelDocReadBatch(f.s, &a, &o), ZEL_ERR_TOOMANY);
  EXPECT_EQ(o, nullptr);
  // Ids in any order come back in request order.
  const uint32_t ids[] = {5, 1, 3};
  // The copy still has first = 8 and the oversized count, yet the call succeeds: with ids given,
  // nids sets the number of rows. The search must be cleared because a search together with ids is
  // refused.
  _ZelDocReadBatchArg b = a;
  b.search = nullptr;
  b.ids = ids;
  b.nids = 3;
  b.nfields = 1;
  ASSERT_EQ(ZelDocReadBatch(f.s, &b, &o), 0);
  EXPECT_EQ((std::vector<std::string>(o->values, o->values + 3)),
            (std::vector<std::string>{"5", "1", "3"}));
  ZelDocReadBatchFree(o);
  b.fields = scored;  // without a result list there is no score to read
  ASSERT_EQ(ZelDocReadBatch(f.s, &b, &o), 0);
  EXPECT_STREQ(o->values[0], "");
  ZelDocReadBatchFree(o);
  b.fields = fields;
  // Each entry copies a record and spoils it in one place. The last comes from a, whose count is
  // still 0x10000, so ZEL_ERR_POINTER there also shows that the clash is reported ahead of
  // ZEL_ERR_TOOMANY.
  struct Bad {
    _ZelDocReadBatchArg arg;
    int rc;
  } bad[] = {{b, 0}, {b, 0}, {b, 0}, {a, 0}};
  bad[0].arg.nfields = 0, bad[0].rc = ZEL_ERR_FIELD;
  bad[1].arg.ids = nullptr, bad[1].rc = ZEL_ERR_FIELD;
  bad[2].arg.nids = 0, bad[2].rc = ZEL_ERR_POINTER;
  bad[3].arg.ids = ids, bad[3].rc = ZEL_ERR_POINTER;  // a search and ids
  for (Bad& x : bad) {
    EXPECT_EQ(ZelDocReadBatch(f.s, &x.arg, &o), x.rc);
    // On the first round o still holds the address of the batch freed above, so null here shows
    // that a failing call clears it.
    EXPECT_EQ(o, nullptr);
  }
}

// Without Fixture no fake is installed, so the engine's own retrieval runs. Having no collections
// is not an error: the search is made, finishes at progress 1000 and is no longer changing, with
// an empty result.
TEST(Search, RetrievalOverNoCollectionsFindsNothing) {
  Sink sink;
  _ZelSessionNewArg na = NewArg(&sink);
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &na), 0);
  _ZelSearchNewArg a = SearchArg();
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(s, &q, &a), 0);
  uint32_t id = 0;
  EXPECT_EQ(ZelSearchNthToDocId(q, 0, &id, nullptr), MSG_FAIL);
  _ZelSearchGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelSearchGetInfo(q, nullptr, &o), 0);
  EXPECT_EQ(o->found, 0u);
  EXPECT_EQ(o->progress, 1000);
  EXPECT_EQ(o->changing, ZEL_NO);
  ZelSearchGetInfoFree(o);
  ZelSessionFree(s);  // frees the search with it
}
