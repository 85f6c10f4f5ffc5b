// What a search does with its hits over a collection of many partitions
// (mkcoll gives each file its own): a list cut to n documents is the head
// of the uncut list whatever the sort and however scores tie across
// partitions; positions and ids map into each other and fail past the
// ends; counts, lowered maxima, refining and a callback that stops.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using e2e::Scratch;

// Plain text takes its first line as TITLE; the titles tie in pairs.
// "kiwi" finds six documents that all score alike; "kiwi, mango, lime"
// finds all eight with scores that tie across partitions.
const e2e::Docs kDocs = {
    {"p1.txt", "Alpha\nkiwi mango"}, {"p2.txt", "Beta\nkiwi mango lime"},
    {"p3.txt", "Alpha\nkiwi lime"},  {"p4.txt", "Beta\nkiwi mango"},
    {"p5.txt", "Gamma\nmango"},      {"p6.txt", "Gamma\nkiwi mango lime"},
    {"p7.txt", "Delta\nkiwi kiwi"},  {"p8.txt", "Delta\nlime"},
};
const char* const kAll = "kiwi, mango, lime";

struct SearchResults : ::testing::Test {
  static inline Scratch* made = nullptr;
  static void SetUpTestSuite() {
    made = new Scratch;
    std::filesystem::create_directory(made->P("docs"));
    for (const auto& [key, text] : kDocs) made->Write("docs/" + key, text + "\n");
    std::string cmd = std::string(ZEL_MKCOLL) + " -q " + made->P("c1") + " " + ZEL_DOCSTYLE + " " +
                      made->P("docs") + " > " + made->P("mkcoll.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << made->Read("mkcoll.txt");
    std::filesystem::copy(made->P("c1"), made->P("c2"), std::filesystem::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  void SetUp() override {
    _ZelSessionNewArg a{};
    ZelRecInit(&a);
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
    std::string path = made->P("c1");
    _ZelCollectionOpenArg o{};
    ZelRecInit(&o);
    o.path = path.c_str();
    o.join = ZEL_YES;
    ASSERT_GE(ZelCollectionOpen(s, &c, &o), 0);
  }
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }

  ZelSearchRec* New(_ZelSearchNewArg a, int* rc = nullptr) {
    ZelRecInit(&a);
    ZelSearchRec* q = nullptr;
    int r = ZelSearchNew(s, &q, &a);
    if (rc) *rc = r;
    return q;
  }
  // The ids of the result list by rank, read until a position fails.
  std::vector<uint32_t> Ids(ZelSearchRec* q) {
    std::vector<uint32_t> v;
    for (int32_t i = 0;; i++) {
      uint32_t id = 0;
      if (ZelSearchNthToDocId(q, i, &id, nullptr) != 0) break;
      v.push_back(id);
    }
    return v;
  }
  _ZelSearchGetInfoOut Info(ZelSearchRec* q) {
    _ZelSearchGetInfoArg ga{};
    ZelRecInit(&ga);
    _ZelSearchGetInfoOut* o = nullptr;
    EXPECT_EQ(ZelSearchGetInfo(q, &ga, &o), 0);
    _ZelSearchGetInfoOut copy{};
    if (o) copy = *o, copy.field1 = copy.field2 = nullptr, ZelSearchGetInfoFree(o);
    return copy;
  }

  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
};

const char* const kSorts[] = {nullptr,         "SCORE asc",     "SCORE desc",
                              "TITLE asc",     "TITLE desc",    "TITLE asc SCORE desc",
                              "SCORE desc TITLE desc"};

// For every sort and every cut, the cut list is the head of the uncut one,
// and its count says how many it kept.
TEST_F(SearchResults, ACutListIsTheHeadOfTheUncutList) {
  for (const char* query : {"kiwi", kAll}) {
    for (const char* sort : kSorts) {
      for (int32_t queued : {ZEL_NO, ZEL_YES}) {
        std::string what = std::string(query) + " / " + (sort ? sort : "-") +
                           (queued == ZEL_YES ? " / queued" : "");
        _ZelSearchNewArg a{};
        a.query_text = query;
        a.sort = sort;
        a.queue = queued;
        auto run = [&](uint32_t max) {
          a.max_docs = max;
          ZelSearchRec* q = New(a);
          EXPECT_NE(q, nullptr) << what;
          if (!q) return std::vector<uint32_t>{};
          if (queued == ZEL_YES)
            for (int i = 0; i < 20 && ZelService(s) == 0; i++) {
            }
          std::vector<uint32_t> ids = Ids(q);
          EXPECT_EQ(Info(q).merged, ids.size()) << what << " cut " << max;
          ZelSearchFree(q);
          return ids;
        };
        std::vector<uint32_t> all = run(0);
        ASSERT_EQ(all.size(), query == kAll ? 8u : 6u) << what;
        std::vector<uint32_t> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << what;
        for (uint32_t n = 1; n <= all.size(); n++)
          EXPECT_EQ(run(n), std::vector<uint32_t>(all.begin(), all.begin() + n))
              << what << " cut to " << n;
      }
    }
  }
}

// A sort by the score and then by a field orders the hits of equal score
// by that field, however the partitions holding them were loaded.
TEST_F(SearchResults, AFieldAfterTheScoreOrdersEqualScores) {
  struct Case {
    const char* sort;
    bool score_desc, title_desc;
  } cases[] = {{"SCORE desc TITLE desc", true, true},
               {"SCORE desc TITLE asc", true, false},
               {"SCORE asc TITLE asc", false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sort);
    _ZelSearchNewArg a{};
    a.query_text = kAll;
    a.sort = k.sort;
    ZelSearchRec* q = New(a);
    ASSERT_NE(q, nullptr);
    std::vector<std::pair<int, std::string>> rows;  // (score, title) by rank
    const char* fields[] = {"TITLE"};
    for (int32_t i = 0;; i++) {
      uint32_t id = 0;
      uint8_t score = 0;
      if (ZelSearchNthToDocId(q, i, &id, &score) != 0) break;
      _ZelDocReadBatchArg ra{};
      ZelRecInit(&ra);
      ra.search = q;
      ra.first = i;
      ra.count = 1;
      ra.nfields = 1;
      ra.fields = fields;
      _ZelDocReadBatchOut* o = nullptr;
      ASSERT_EQ(ZelDocReadBatch(s, &ra, &o), 0);
      ASSERT_EQ(o->ndocs, 1);
      rows.push_back({score, o->values[0]});
      ZelDocReadBatchFree(o);
    }
    ASSERT_EQ(rows.size(), 8u);
    std::set<int> scores;
    for (size_t i = 0; i + 1 < rows.size(); i++) {
      const auto &x = rows[i], &y = rows[i + 1];
      scores.insert(x.first);
      if (x.first != y.first) {
        EXPECT_EQ(x.first > y.first, k.score_desc) << i;
        continue;
      }
      EXPECT_TRUE(k.title_desc ? x.second >= y.second : x.second <= y.second)
          << i << ": " << x.second << " then " << y.second << " at score " << x.first;
    }
    EXPECT_LT(scores.size(), 7u) << "scores tie";
    ZelSearchFree(q);
  }
}

// Positions and ids map into each other; a position before the first or
// past the last, and an id the list does not hold, are failures with
// nothing written.
TEST_F(SearchResults, PositionsAndIdsAtAndPastTheEnds) {
  for (const char* sort : kSorts) {
    _ZelSearchNewArg a{};
    a.query_text = "kiwi";
    a.sort = sort;
    a.max_docs = 5;
    ZelSearchRec* q = New(a);
    ASSERT_NE(q, nullptr);
    std::vector<uint32_t> ids = Ids(q);
    ASSERT_EQ(ids.size(), 5u) << (sort ? sort : "-");
    for (int32_t i = 0; i < 5; i++) {
      int32_t pos = -7;
      EXPECT_EQ(ZelSearchDocIdToNth(q, ids[size_t(i)], &pos), 0);
      EXPECT_EQ(pos, i);
    }
    for (int32_t at : {-1, 5, 6, 1 << 30}) {
      uint32_t id = 12345;
      uint8_t score = 77;
      EXPECT_NE(ZelSearchNthToDocId(q, at, &id, &score), 0) << at;
      EXPECT_EQ(id, 12345u) << at;
    }
    // The ids of the cut-off hits, of a document without kiwi, and none.
    _ZelSearchNewArg m{};
    m.query_text = kAll;
    ZelSearchRec* mango = New(m);
    ASSERT_NE(mango, nullptr);
    std::vector<uint32_t> every = Ids(mango);
    ZelSearchFree(mango);
    ASSERT_EQ(every.size(), 8u);
    for (uint32_t id : every) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      int32_t pos = -7;
      EXPECT_NE(ZelSearchDocIdToNth(q, id, &pos), 0) << id;
    }
    int32_t pos = -7;
    EXPECT_NE(ZelSearchDocIdToNth(q, 0xFFFFFFu, &pos), 0);
    ZelSearchFree(q);
  }
}

// Lowering the maximum of an open search cuts its list to the head; a
// larger one is refused and changes nothing.
TEST_F(SearchResults, LoweringTheMaximumKeepsTheHead) {
  for (const char* sort : kSorts) {
    _ZelSearchNewArg a{};
    a.query_text = "kiwi";
    a.sort = sort;
    ZelSearchRec* q = New(a);
    ASSERT_NE(q, nullptr);
    std::vector<uint32_t> all = Ids(q);
    ASSERT_EQ(all.size(), 6u);
    _ZelSearchSetInfoArg si{};
    ZelRecInit(&si);
    si.max_docs = 3;
    ASSERT_EQ(ZelSearchSetInfo(q, &si), 0);
    EXPECT_EQ(Ids(q), std::vector<uint32_t>(all.begin(), all.begin() + 3)) << (sort ? sort : "-");
    EXPECT_EQ(Info(q).max_docs, 3u);
    si.max_docs = 4;
    EXPECT_EQ(ZelSearchSetInfo(q, &si), ZEL_ERR_POINTER);
    EXPECT_EQ(Info(q).max_docs, 3u);
    ZelSearchFree(q);
  }
}

// The finished report counts what the list holds, what was found and what
// was searched; a callback that asks to stop ends the search early and
// the list holds only what was found before.
struct Reports {
  int finished = 0, progress = 0, stop_after = -1;
  uint32_t merged = 0, found = 0, searched = 0;
  int32_t last_progress = -1;
};
int OnStatus(intptr_t arg, intptr_t rec) {
  auto* r = reinterpret_cast<Reports*>(arg);
  auto* st = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  if (st->kind == ZEL_SK_FINISHED) {
    r->finished++;
    r->merged = st->merged, r->found = st->found, r->searched = st->searched;
    r->last_progress = st->progress;
  }
  if (st->kind == ZEL_SK_PROGRESS) {
    r->progress++;
    EXPECT_GE(st->progress, 0);
    EXPECT_LE(st->progress, 1000);
    if (r->stop_after >= 0 && r->progress > r->stop_after) return 1;
  }
  return 0;
}

TEST_F(SearchResults, CountsProgressAndACallbackThatStops) {
  Reports r;
  _ZelSearchNewArg a{};
  a.query_text = "kiwi";
  a.max_docs = 4;
  a.status_cb = reinterpret_cast<ZelAnyFn>(&OnStatus);
  a.status_arg = &r;
  ZelSearchRec* q = New(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(r.finished, 1);
  EXPECT_EQ(r.merged, 4u) << "the list keeps four";
  EXPECT_EQ(r.found, 6u);
  EXPECT_EQ(r.searched, 8u);
  EXPECT_EQ(r.last_progress, 1000);
  _ZelSearchGetInfoOut info = Info(q);
  EXPECT_EQ(info.merged, 4u);
  EXPECT_EQ(info.found, 6u);
  EXPECT_EQ(info.searched, 8u);
  ZelSearchFree(q);

  Reports stop;
  stop.stop_after = 0;
  a.max_docs = 0;
  a.status_arg = &stop;
  q = New(a);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(stop.progress, 1) << "no report after the one that stopped";
  info = Info(q);
  EXPECT_LT(info.searched, 8u);
  EXPECT_EQ(Ids(q).size(), info.merged);
  EXPECT_LE(info.merged, info.found);
  ZelSearchFree(q);
}

// A refining search finds only documents of the earlier one, ranked and
// cut by its own query and maximum.
TEST_F(SearchResults, RefiningKeepsToTheEarlierSearch) {
  _ZelSearchNewArg a{};
  a.query_text = "kiwi";
  ZelSearchRec* kiwi = New(a);
  ASSERT_NE(kiwi, nullptr);
  std::vector<uint32_t> k = Ids(kiwi);
  std::sort(k.begin(), k.end());
  _ZelSearchNewArg r{};
  r.refine = kiwi;
  r.query_text = kAll;
  ZelSearchRec* q = New(r);
  ASSERT_NE(q, nullptr);
  std::vector<uint32_t> got = Ids(q);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, k);
  ZelSearchFree(q);
  r.max_docs = 2;
  r.sort = "TITLE asc";
  q = New(r);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Ids(q).size(), 2u);
  ZelSearchFree(q);
  ZelSearchFree(kiwi);
}

// Documents cleared out of the searches leave an open list with the ranks
// of the others consecutive and their scores as they were; the list is not
// refilled from the hits its cut dropped.
TEST_F(SearchResults, ClearedDocumentsLeaveOpenLists) {
  for (const char* sort : kSorts) {
    _ZelSearchNewArg a{};
    a.query_text = kAll;
    a.sort = sort;
    a.max_docs = 5;
    ZelSearchRec* q = New(a);
    ASSERT_NE(q, nullptr);
    std::vector<uint32_t> ids = Ids(q);
    ASSERT_EQ(ids.size(), 5u);
    std::vector<uint8_t> scores;
    for (int32_t i = 0; i < 5; i++) {
      uint8_t sc = 0;
      ASSERT_EQ(ZelSearchNthToDocId(q, i, nullptr, &sc), 0);
      scores.push_back(sc);
    }
    uint32_t gone[] = {ids[1], ids[4]};
    ASSERT_EQ(ZelDocClearById(s, gone, 2, 0, nullptr), 0);
    std::vector<uint32_t> want = {ids[0], ids[2], ids[3]};
    std::vector<uint8_t> want_scores = {scores[0], scores[2], scores[3]};
    EXPECT_EQ(Ids(q), want) << (sort ? sort : "-");
    EXPECT_EQ(Info(q).merged, 3u);
    for (int32_t i = 0; i < 3; i++) {
      uint8_t sc = 0;
      int32_t pos = -7;
      EXPECT_EQ(ZelSearchNthToDocId(q, i, nullptr, &sc), 0);
      EXPECT_EQ(sc, want_scores[size_t(i)]) << i;
      EXPECT_EQ(ZelSearchDocIdToNth(q, want[size_t(i)], &pos), 0);
      EXPECT_EQ(pos, i);
    }
    for (uint32_t id : gone) {
      int32_t pos = -7;
      EXPECT_NE(ZelSearchDocIdToNth(q, id, &pos), 0) << id;
    }
    ZelSearchFree(q);
  }
}

// Over two collections of the same documents, every hit ties with its
// twin in the other collection; cut lists are still the head of the uncut
// one, and each list holds both collections' documents.
TEST_F(SearchResults, CutListsOverTwoCollections) {
  std::string path = made->P("c2");
  _ZelCollectionOpenArg o{};
  ZelRecInit(&o);
  o.path = path.c_str();
  o.join = ZEL_YES;
  ZelCollectionRec* c2 = nullptr;
  ASSERT_GE(ZelCollectionOpen(s, &c2, &o), 0);
  ASSERT_NE(c2->number, c->number);
  for (const char* sort : kSorts) {
    _ZelSearchNewArg a{};
    a.query_text = kAll;
    a.sort = sort;
    ZelSearchRec* q = New(a);
    ASSERT_NE(q, nullptr);
    std::vector<uint32_t> all = Ids(q);
    ZelSearchFree(q);
    ASSERT_EQ(all.size(), 16u) << (sort ? sort : "-");
    for (uint32_t n : {1u, 3u, 7u, 9u, 15u}) {
      a.max_docs = n;
      q = New(a);
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(Ids(q), std::vector<uint32_t>(all.begin(), all.begin() + n))
          << (sort ? sort : "-") << " cut to " << n;
      ZelSearchFree(q);
    }
  }
}

}  // namespace
