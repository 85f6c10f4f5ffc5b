// Result lists, hit lists of a partition, stored results, and the kernel
// services record.
#include "engine/query/rsl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/config/pref.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/evxid.h"
#include "engine/query/ksv.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/support.h"

namespace {

class RslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k = std::make_unique<zeltest::Kernel>(ZelQueryPackages);
    ASSERT_GE(k->rc, 0);
    gsv = k->gsv;
  }
  // The documents of a list in rank order.
  std::vector<uint32_t> ranked(Rsl* l) {
    std::vector<uint32_t> out;
    for (uint32_t r = 1; r <= l->NumChildren(l->GetRoot()); r++) {
      uint32_t node, doc;
      EXPECT_EQ(l->NthChild(l->GetRoot(), r, &node), 0);
      EXPECT_EQ(l->Rank(node), r);
      EXPECT_EQ(l->Leaf(node, &doc), 0);
      out.push_back(doc);
    }
    return out;
  }
  std::unique_ptr<zeltest::Kernel> k;
  _GsvRec* gsv = nullptr;
};

// One partition's hits: documents 0..n-1 with the given scores.
struct Load {
  std::vector<uint16_t> hits;
  std::vector<unsigned char> scores;
  Load(std::initializer_list<unsigned char> s) : scores(s) {
    for (uint16_t i = 0; i < scores.size(); i++) hits.push_back(i);
  }
};

TEST_F(RslTest, SortedListMergesPartitionsByItsKeysWithinItsLimit) {
  // By score with the runs kept, then the document number descending: a
  // sorted list (type 2), made by RslCreate for any key but the score alone.
  SortKey keys[2];
  keys[0].flags = SORT_K_DESC | SORT_K_KEEP_RUNS;
  std::snprintf(keys[1].field, sizeof keys[1].field, "%s", "DOCNUM");
  keys[1].flags = SORT_K_DESC;
  Rsl* raw = nullptr;
  ASSERT_EQ(RslCreate(gsv, &raw, keys, 0, 4, 2), 0);
  std::unique_ptr<Rsl> l(raw);
  EXPECT_EQ(l->Type(), RSL_BTREE);
  Load a{50, 90, 50};
  Load b{50, 10};
  ASSERT_EQ(RslLoad(gsv, l.get(), a.hits.data(), 3, 100, 3, a.scores.data()), 0);
  ASSERT_EQ(RslLoad(gsv, l.get(), b.hits.data(), 2, 200, 2, b.scores.data()), 0);
  ASSERT_EQ(RslMerge(gsv, l.get()), 0);
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{101, 200, 102, 100})) << "201 beyond the limit";
  uint32_t node = 0;
  ASSERT_EQ(l->NthChild(l->GetRoot(), 1, &node), 0);
  EXPECT_EQ(l->HitScore(node), 90);
  EXPECT_EQ(l->IdToNth(102), 3);
  EXPECT_EQ(l->NthChild(l->GetRoot(), 5, &node), MSG_FAIL);
  ASSERT_EQ(l->DeleteRange(100, 3), 0);
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{200}));
  // Many loads of one hit each: memory follows the hits kept.
  for (uint32_t i = 0; i < 5000; i++) {
    uint16_t hit = 0;
    unsigned char score = static_cast<unsigned char>(i % 101);
    ASSERT_EQ(RslLoad(gsv, l.get(), &hit, 1, 1000 + i, 1, &score), 0);
    ASSERT_EQ(RslMerge(gsv, l.get()), 0);
  }
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{5948, 5847, 5746, 5645}))
      << "the newest hits of score 100";
}

// A sort field that is a number in some partitions and a text in others
// (two collections of different styles, or a document data without it):
// the list still holds one order, whatever order the partitions load in;
// missing values first, then numbers by value, then texts. A list cut to
// n documents is the head of the uncut one.
TEST_F(RslTest, SortedListOrdersValuesOfMixedKindsConsistently) {
  struct Part {
    uint32_t first;
    uint8_t kind;
    std::vector<int64_t> nums;
    std::vector<std::string> texts;
  };
  const std::vector<Part> parts = {{100, SORT_V_INT, {5, 1, 9}, {}},
                                   {200, SORT_V_TEXT, {}, {"b", "a"}},
                                   {300, SORT_V_NONE, {0}, {}},
                                   {400, SORT_V_INT, {3, 7}, {}},
                                   {500, SORT_V_TEXT, {}, {"c"}}};
  SortKey key;
  std::snprintf(key.field, sizeof key.field, "%s", "DATE");
  auto run = [&](uint32_t limit, bool reversed) {
    Rsl* raw = nullptr;
    EXPECT_EQ(RslCreate(gsv, &raw, &key, RSL_F_OLDEST_FIRST, limit, 1), 0);
    std::unique_ptr<Rsl> l(raw);
    std::vector<Part> order = parts;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const Part& p : order) {
      uint32_t n = uint32_t(p.kind == SORT_V_TEXT ? p.texts.size() : p.nums.size());
      SortVals v;
      v.kind = {p.kind};
      v.rows = n;
      v.num.assign(n, 0);
      std::vector<uint16_t> hits;
      for (uint32_t r = 0; r < n; r++) hits.push_back(uint16_t(r));
      if (p.kind == SORT_V_TEXT) {
        v.has_text = true;
        v.text.assign(size_t(n) * (SORT_TEXT + 1), 0);
        for (uint32_t r = 0; r < n; r++) v.text[r * (SORT_TEXT + 1)] = p.texts[r][0];
      } else {
        v.num = p.nums;
      }
      EXPECT_EQ(RslLoad(gsv, l.get(), hits.data(), n, p.first, n, nullptr, &v), 0);
      EXPECT_EQ(RslMerge(gsv, l.get()), 0);
    }
    return ranked(l.get());
  };
  // 300 (none), 101 (1), 400 (3), 100 (5), 401 (7), 102 (9), 201 (a),
  // 200 (b), 500 (c)
  const std::vector<uint32_t> want = {300, 101, 400, 100, 401, 102, 201, 200, 500};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "newest partition first" : "oldest first");
    EXPECT_EQ(run(0, reversed), want);
    for (uint32_t n = 1; n < want.size(); n++)
      EXPECT_EQ(run(n, reversed), std::vector<uint32_t>(want.begin(), want.begin() + n)) << n;
  }
}

TEST_F(RslTest, ScoreListRanksByScoreThenNewerPartitionFirst) {
  std::unique_ptr<Rsl> l(SrslCreate(gsv, 0, 0));
  Load a{50, 90, 50};
  Load b{50, 10};
  ASSERT_EQ(RslLoad(gsv, l.get(), a.hits.data(), 3, 100, 3, a.scores.data()), 0);
  ASSERT_EQ(RslLoad(gsv, l.get(), b.hits.data(), 2, 200, 2, b.scores.data()), 0);
  ASSERT_EQ(RslMerge(gsv, l.get()), 0);
  // 90 first; the 50s: the later partition's hit in front, each load in
  // its own order; 10 last.
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{101, 200, 100, 102, 201}));
  EXPECT_EQ(l->IdToNth(102), 4);
  EXPECT_EQ(l->IdToNth(999), MSG_FAIL);
  uint32_t best;
  ASSERT_EQ(l->Leaf(l->GetRoot(), &best), 0);
  EXPECT_EQ(best, 101u);
  EXPECT_EQ(l->NthChild(l->GetRoot(), 6, &best), MSG_FAIL);
  EXPECT_EQ(l->total, 5u);
}

TEST_F(RslTest, AscendingListAndOldestFirstFlag) {
  std::unique_ptr<Rsl> l(SrslCreate(gsv, RSL_F_ASCENDING | RSL_F_OLDEST_FIRST, 0));
  Load a{50, 90};
  Load b{50};
  RslLoad(gsv, l.get(), a.hits.data(), 2, 0, 2, a.scores.data());
  RslLoad(gsv, l.get(), b.hits.data(), 1, 10, 1, b.scores.data());
  RslMerge(gsv, l.get());
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{0, 10, 1}));
}

TEST_F(RslTest, LimitKeepsTheBest) {
  std::unique_ptr<Rsl> l(SrslCreate(gsv, 0, 500));
  std::vector<uint16_t> hits(600);
  std::vector<unsigned char> scores(600);
  for (uint16_t i = 0; i < 600; i++) hits[i] = i, scores[i] = i < 450 ? 90 : 40;
  RslLoad(gsv, l.get(), hits.data(), 600, 0, 600, scores.data());
  RslMerge(gsv, l.get());
  auto r = ranked(l.get());
  ASSERT_EQ(r.size(), 500u);
  EXPECT_EQ(r[449], 449u);
  EXPECT_EQ(r[450], 450u);  // 50 of the 40s, in load order
  EXPECT_EQ(r[499], 499u);
  // A newer partition's 40s rank before the older 40s (newer first), so
  // the oldest 40s make room.
  Load c{40, 40};
  RslLoad(gsv, l.get(), c.hits.data(), 2, 1000, 2, c.scores.data());
  RslMerge(gsv, l.get());
  EXPECT_EQ(l->kept, 500u);
  EXPECT_EQ(l->IdToNth(1000), 451);
  EXPECT_EQ(l->IdToNth(499), MSG_FAIL);
  EXPECT_EQ(l->IdToNth(497), 500);
  // A bucket at the limit: a newer partition's hits of its score rank
  // first, and its oldest hits make room (a list cut to n documents holds
  // the first n of the list without a limit).
  for (uint32_t limit : {1u, 2u, 3u}) {
    SCOPED_TRACE(limit);
    std::unique_ptr<Rsl> t(SrslCreate(gsv, 0, limit));
    for (uint32_t first : {100u, 200u, 300u}) {
      Load one{100};
      RslLoad(gsv, t.get(), one.hits.data(), 1, first, 1, one.scores.data());
      RslMerge(gsv, t.get());
    }
    Load two{100, 100};
    RslLoad(gsv, t.get(), two.hits.data(), 2, 400, 2, two.scores.data());
    RslMerge(gsv, t.get());
    std::vector<uint32_t> all = {400, 401, 300, 200, 100};
    EXPECT_EQ(ranked(t.get()), std::vector<uint32_t>(all.begin(), all.begin() + limit));
  }
}

// A list of 120,000 hits over two partitions: finding documents deep in
// it and deleting half of it at once (a collection going away) take one
// pass each, not one per document; ranks stay consecutive.
TEST_F(RslTest, LargeScoreListsFindAndDeleteInOnePass) {
  constexpr uint32_t kPart = 60000, kHits = 2 * kPart;
  std::unique_ptr<Rsl> l(SrslCreate(gsv, 0, kHits));
  std::vector<uint16_t> hits(kPart);
  std::vector<unsigned char> scores(kPart);
  for (uint32_t i = 0; i < kPart; i++) hits[i] = uint16_t(i), scores[i] = uint8_t(1 + i % 100);
  for (uint32_t first : {0u, 1u << 24})
    ASSERT_EQ(RslLoad(gsv, l.get(), hits.data(), kPart, first, kPart, scores.data()), 0);
  ASSERT_EQ(RslMerge(gsv, l.get()), 0);
  ASSERT_EQ(l->kept, kHits);
  auto start = std::chrono::steady_clock::now();
  auto late = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(20); };
  // Score 1 ranks last: the newer partition's ones, then the older's.
  uint32_t found = 0;
  for (uint32_t d = 0; d < kPart && !late(); d += 100, found++) {
    int rank = l->IdToNth(d);
    ASSERT_EQ(rank, int(kHits - kPart / 100 + 1 + d / 100)) << d;
    uint32_t node = 0;
    ASSERT_EQ(l->Find(uint32_t(rank), d, &node), 0);
    EXPECT_EQ(l->Rank(node), uint32_t(rank));
    EXPECT_EQ(l->Find(uint32_t(rank) + 1, d, &node), MSG_FAIL) << "only at or after a rank";
  }
  EXPECT_EQ(found, kPart / 100) << "documents found in 20 s";
  std::vector<uint32_t> nodes, ids;
  l->Ids(&ids);
  for (uint32_t r = 1; r <= kHits; r++)
    if (ids[r - 1] < kPart) {
      uint32_t node = 0;
      ASSERT_EQ(l->NthChild(l->GetRoot(), r, &node), 0);
      nodes.push_back(node);
    }
  ASSERT_EQ(nodes.size(), kPart);
  ASSERT_EQ(l->Delete(nodes.data(), uint32_t(nodes.size())), 0);
  EXPECT_FALSE(late()) << "deleting took too long";
  std::vector<uint32_t> left = ranked(l.get());
  ASSERT_EQ(left.size(), kPart);
  for (uint32_t r = 0; r < kPart; r++) ASSERT_GE(left[r], 1u << 24) << r;
  EXPECT_EQ(l->IdToNth(1u << 24), int(kPart - kPart / 100 + 1));
  EXPECT_EQ(l->IdToNth(0), MSG_FAIL);
}

TEST_F(RslTest, DeleteRangeKeepsRanksConsecutive) {
  std::unique_ptr<Rsl> l(SrslCreate(gsv, 0, 0));
  Load a{70, 30};
  Load b{80, 30};
  RslLoad(gsv, l.get(), a.hits.data(), 2, 0, 2, a.scores.data());
  RslLoad(gsv, l.get(), b.hits.data(), 2, 10, 2, b.scores.data());
  RslMerge(gsv, l.get());
  ASSERT_EQ(l->DeleteRange(10, 2), 0);
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{0, 1}));
}

TEST_F(RslTest, ArrayListIgnoresChanges) {
  uint32_t docs[] = {7, 3, 9};
  std::unique_ptr<Rsl> l(ArslCreate(gsv, docs, 3));
  uint32_t node = 0;
  EXPECT_EQ(l->Delete(&node, 1), 0);
  EXPECT_EQ(l->Merge(), 0);
  EXPECT_EQ(l->DeleteRange(0, 100), 0);
  EXPECT_EQ(ranked(l.get()), (std::vector<uint32_t>{7, 3, 9}));
  EXPECT_EQ(l->IdToNth(9), 3);
}

// A document list of type 2 (none is built in) with the preference "???"
// set makes the limit the default; any other list keeps the limit given.
TEST_F(RslTest, ATypeTwoListWithThePreferenceTakesTheDefaultLimit) {
  static const DlstFtab kTwo = {2, -1, 0, 0, "TypeTwo", {}};
  static const DlstFtab kThree = {DLST_T_SESKEY, -1, 0, 0, "Three", {}};
  const DlstFtab* tabs[] = {&kTwo, &kThree};
  ASSERT_EQ(DlstPkgInitAux(gsv, tabs, 2), 0) << k->log.Text();
  Dlst* two = DlstLookup(gsv, 2);
  Dlst* three = DlstLookup(gsv, DLST_T_SESKEY);
  ASSERT_TRUE(two && three);
  ASSERT_EQ(KsvInit(gsv), 0);
  auto limit = [&](Dlst* source) {
    Rsl* raw = nullptr;
    EXPECT_EQ(RslCreate(gsv, &raw, nullptr, 0, 7, 1, source), 0);
    std::unique_ptr<Rsl> l(raw);
    return l ? l->limit : 0u;
  };
  EXPECT_EQ(limit(two), 7u) << "preference unset";
  ASSERT_EQ(PREF_set_string(gsv, KSV_P_PART_NAMES, "p1"), 0) << k->log.Text();
  EXPECT_EQ(limit(two), RSL_DEFAULT_LIMIT);
  EXPECT_EQ(limit(three), 7u);
  EXPECT_EQ(limit(nullptr), 7u);
  DlstPkgDestroy(gsv);
}

TEST(SortPart, ScoreOrderWithTieRules) {
  std::vector<unsigned char> scores(64, 0), match(8, 0);
  for (int d = 0; d < 40; d++) scores[d] = d % 2 ? 60 : 80, match[d >> 3] |= 1 << (d & 7);
  scores[50] = 99;  // not matched: left out
  SortKey key;
  key.flags = SORT_K_DESC;
  std::unique_ptr<SortProg, void (*)(SortProg*)> desc(SortProgCreate(nullptr, &key, 1, 0, false, 0),
                                                      SortProgDestroy);
  std::vector<uint16_t> out(64);
  ASSERT_EQ(SortPartAcalc(desc.get(), match.data(), scores.data(), 64, out.data()), 40u);
  EXPECT_EQ(out[0], 38);  // 80s, newest first
  EXPECT_EQ(out[19], 0);
  EXPECT_EQ(out[20], 39);
  std::unique_ptr<SortProg, void (*)(SortProg*)> asc(SortProgCreate(nullptr, &key, 1, 70, true, 0),
                                                     SortProgDestroy);
  ASSERT_EQ(SortPartAcalc(asc.get(), match.data(), scores.data(), 64, out.data()), 20u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[19], 38);
  std::unique_ptr<SortProg, void (*)(SortProg*)> none(SortProgCreate(nullptr, &key, 1, 0, false, 1),
                                                      SortProgDestroy);
  EXPECT_EQ(SortPartAcalc(none.get(), match.data(), scores.data(), 64, out.data()), 0u);
}

std::vector<int> g_ran;

TEST_F(RslTest, KernelServicesShutDownOnceInReverse) {
  ASSERT_EQ(KsvInit(gsv), 0);
  ASSERT_EQ(KsvSvcInit(gsv, KSV_SVC_PLAIN), 0);
  g_ran.clear();
  static KsvDstFn fns[] = {[](_GsvRec*) { g_ran.push_back(0); },
                           [](_GsvRec*) { g_ran.push_back(1); }};
  // KsvInit pushed the carda package's shutdown: seven more fit.
  for (int i = 1; i < KSV_MAX_DESTROY; i++) ASSERT_EQ(KsvPushDstFnc(gsv, fns[i & 1]), 0);
  k->log.Clear();
  EXPECT_EQ(KsvPushDstFnc(gsv, fns[0]), MSG_FAIL);  // the ninth
  EXPECT_TRUE(k->log.Saw(MN_KSV_PUSH_FULL));
  intptr_t v = 0;
  EXPECT_EQ(KsvSetInfo(gsv, KSV_I_USER1, 42), 0);
  EXPECT_EQ(KsvGetInfo(gsv, KSV_I_USER1, &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(KsvGetInfo(gsv, 6, &v), MSG_FAIL);
  KsvSvcDestroy(gsv);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(CRDi_deftrans(gsv), nullptr) << "the carda package stopped last";
  KsvDestroy(gsv);  // once only
  EXPECT_EQ(g_ran.size(), 7u);
  EXPECT_EQ(KsvGetInfo(gsv, KSV_I_USER1, &v), MSG_FAIL);
}

// The first service starts the lists, searches and partitions (no assist
// package without a partition descriptor): with the carda package's, five
// shutdowns, so three more fit. A failing start leaves nothing running.
TEST_F(RslTest, KernelServicesStartTheRetrievalPackages) {
  zeltest::ScratchDir dir;
  dir.Write("prefs", "$control: 1\n_bplus_parser_cfg: web\n$$\n");
  ASSERT_EQ(PREF_create(gsv), 0);
  ASSERT_EQ(KsvInit(gsv, dir.P("prefs").c_str()), 0) << k->log.Text();
  EXPECT_STREQ(KsvPrefText(gsv, KSV_P_PARSER_CFG), "web");
  ASSERT_EQ(PartPkgGet(gsv), nullptr);
  ASSERT_EQ(KsvSvcInit(gsv, KSV_SVC_PLAIN), 0);
  EXPECT_EQ(PartPkgGet(gsv), nullptr) << "the plain service starts nothing";
  ASSERT_EQ(KsvSvcInit(gsv, 1), 0) << k->log.Text();
  ASSERT_NE(PartPkgGet(gsv), nullptr);
  EXPECT_EQ(PartPkgGet(gsv)->indexFlags, uint32_t(KSV_PART_XID_FLAGS));
  EXPECT_NE(DlstLookup(gsv, DLST_T_GENERIC), nullptr);
  static KsvDstFn none = [](_GsvRec*) {};
  for (int i = 0; i < 3; i++) EXPECT_EQ(KsvPushDstFnc(gsv, none), 0);
  EXPECT_EQ(KsvPushDstFnc(gsv, none), MSG_FAIL);
  KsvSvcDestroy(gsv);
  KsvSvcDestroy(gsv);
  EXPECT_EQ(PartPkgGet(gsv), nullptr);
  EXPECT_EQ(DlstLookup(gsv, DLST_T_GENERIC), nullptr);

  zeltest::Kernel k2{ZelQueryPackages};
  dir.Write("bad", "$control: 1\npart_index: " + dir.P("missing.pdd") + "\n$$\n");
  ASSERT_EQ(PREF_create(k2.gsv), 0);
  ASSERT_EQ(KsvInit(k2.gsv, dir.P("bad").c_str()), 0) << k2.log.Text();
  EXPECT_EQ(KsvSvcInit(k2.gsv, 1), MSG_FAIL);
  intptr_t status = 0;
  EXPECT_EQ(KsvGetInfo(k2.gsv, KSV_I_STATUS, &status), 0);
  EXPECT_EQ(status, MSG_FAIL);
  EXPECT_EQ(PartPkgGet(k2.gsv), nullptr);
  EXPECT_EQ(DlstLookup(k2.gsv, DLST_T_GENERIC), nullptr);
  EXPECT_EQ(CRDi_deftrans(k2.gsv), nullptr) << "the carda package stopped too";
}

}  // namespace

// --- Stored results (carda index entries) -------------------------------

namespace {

TEST(EvXid, EncodeDecodeAndTheGuards) {
  std::vector<unsigned char> v(2000, 0), back(2000, 0);
  EvXidEntry e;
  ASSERT_TRUE(EvXidEncode(v.data(), 2000, true, &e));  // empty
  EXPECT_EQ(e.flag, XID_FLAG_EMPTY);
  EXPECT_EQ(e.length, 0u);
  v[999] = 7;
  ASSERT_TRUE(EvXidEncode(v.data(), 2000, true, &e));
  EXPECT_EQ(e.flag, 999u | XID_FLAG_BYTES);
  EXPECT_EQ(e.length, 1u);
  EXPECT_EQ(EvXidDecode(e.flag, &v[999], 1, true, back.data(), 2000), 0);
  EXPECT_EQ(back, v);
  EXPECT_EQ(EvXidDecode(e.flag, &v[999], 1, false, back.data(), 2000), 1);  // other form
  // A corrupt entry longer than the vector is clamped.
  std::vector<unsigned char> junk(5000, 1), small(1010, 0);
  EXPECT_EQ(EvXidDecode(999 | XID_FLAG_BYTES, junk.data(), 5000, true, small.data(), 1010), 0);
  EXPECT_EQ(small[1009], 1);
  // A first nonzero byte at 32767 or beyond is not stored.
  std::vector<unsigned char> big(65535, 0);
  big[32767] = 1;
  EXPECT_FALSE(EvXidEncode(big.data(), 65535, true, &e));
  big[32767] = 0, big[32766] = 1;
  EXPECT_TRUE(EvXidEncode(big.data(), 65535, true, &e));
  EXPECT_NE(e.flag, XID_FLAG_EMPTY);
}

}  // namespace
