// Searching partitions on disk: query text through the parser and the
// binder, evaluated over word indexes written by the index layer's own
// writers, with hits, scores and order read from the result list.
#include "engine/query/retpart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/evfw.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/reteng.h"
#include "engine/query/tests/partfix.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"
#include "tests/support/retrieval.h"

namespace {

using zeltest::Ranked;

std::string filler(int n, const char* stem = "f") { return zeltest::Filler(n, stem); }

class RetPartTest : public zeltest::RetrievalTest {
 protected:
  RetPartTest() : RetrievalTest("retpart") {}

  Partition* Open(const std::string& name, const std::vector<std::string>& docs, uint32_t id) {
    partfix::Write(gsv, dir, name, docs, id);
    return OpenPart(name);
  }

  // The query as both match and score expression over every partition:
  // (document, score) in rank order.
  Ranked Search(const char* q, RetSearch* out = nullptr) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    EvProgNode* n = nullptr;
    EXPECT_EQ(EvProgBind(gsv, &n, h, nullptr), 0) << q << k.log.Text();
    std::unique_ptr<Rsl> list(SrslCreate(gsv, 0, 0));
    RetSearch s;
    s.match = s.score = n;
    s.list = list.get();
    RetPartList src(RetPartAll(gsv));
    EXPECT_EQ(RetEngRun(gsv, &s, &src), 0) << k.log.Text();
    Ranked r;
    for (uint32_t i = 1; i <= list->NumChildren(list->GetRoot()); i++) {
      uint32_t node = 0, doc = 0;
      list->NthChild(list->GetRoot(), i, &node);
      list->Leaf(node, &doc);
      r.push_back({doc, static_cast<int>(node >> 24)});
    }
    if (out) *out = s;
    EvProgUnbind(gsv, n);
    return r;
  }
};

TEST_F(RetPartTest, RanksWordsOfOnePartition) {
  Partition* p = Open("p1", {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)}, 1);
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  RetSearch s;
  EXPECT_EQ(Search("cat Accrue dog", &s), (Ranked{{f, 75}, {f + 2, 50}, {f + 1, 50}}));
  EXPECT_EQ(RetProgress(&s), 100);
  EXPECT_EQ(Search("cat And dog"), (Ranked{{f, 100}}));
  EXPECT_EQ(Search("CAT And Dog"), (Ranked{{f, 100}})) << "words match ignoring case";
  EXPECT_TRUE(Search("cow").empty());
}

TEST_F(RetPartTest, MatchAndScorePassesDecodeEachWordOnce) {
  Partition* p = Open("p1", {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)}, 1);
  ASSERT_NE(p, nullptr);
  EvPart* ev = RetPartView(gsv, p);
  ASSERT_NE(ev, nullptr);
  uint32_t before = ev->posting_opens;
  uint32_t f = p->first;
  EXPECT_EQ(Search("cat Accrue dog"), (Ranked{{f, 75}, {f + 2, 50}, {f + 1, 50}}));
  EXPECT_EQ(ev->posting_opens - before, 2u) << "two words, two decodes for both passes";
  EXPECT_EQ(ev->words, nullptr) << "the cache lives for one search";
  EXPECT_EQ(Search("cat"), (Ranked{{f, 100}, {f + 1, 97}})) << "scores from the cached visit";
}

TEST_F(RetPartTest, LaterPartitionRanksFirstOnTies) {
  Partition* a = Open("a", {"cat", "dog"}, 1);
  Partition* b = Open("b", {"dog", "cat"}, 10);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Search("cat"), (Ranked{{b->first + 1, 100}, {a->first, 100}}));
}

TEST_F(RetPartTest, PositionalQueriesReadRealPositions) {
  Partition* p = Open("p", {"a b x c", "a a b c", "x . a b c", "c b a", "<title a b >title c"}, 1);
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  EXPECT_EQ(Search("a b c"), (Ranked{{f + 4, 100}, {f + 2, 100}, {f + 1, 100}}));
  EvPart* ev = RetPartView(gsv, p);
  EvCursor* z = ev->postings->Open("title", TPOP_WORD, 0, true);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->Seek(0), 4u);
  uint32_t n = 0;
  const uint32_t* span = z->Positions(4, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(span[0], 0u);
  EXPECT_EQ(span[1], 1u);
  delete z;
  Ranked in = Search("b In title");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].first, f + 4);
  Ranked near = Search("a Near/2 c");
  EXPECT_EQ(near.size(), 5u);
}

// A word's case variants are separate entries, merged by document: a
// document of one variant, variants one after another, variants
// interleaved; zone spans of several zones come by start.
TEST_F(RetPartTest, VariantsMergeTheirPositionsByDocument) {
  Partition* p = Open("p",
                      {"python Python python x", "PYTHON x", "Python Python python", "other",
                       "python PYTHON Python python", "x python", "<title a >title <head b >head",
                       "<head a >head <title b >title"},
                      1);
  ASSERT_NE(p, nullptr);
  EvPart* ev = RetPartView(gsv, p);
  ASSERT_TRUE(ev && ev->postings);
  std::unique_ptr<EvCursor> c(ev->postings->Open("python", TPOP_WORD, 0, false));
  ASSERT_NE(c, nullptr);
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> want = {
      {0, {0, 1, 2}}, {1, {0}}, {2, {0, 1, 2}}, {4, {0, 1, 2, 3}}, {5, {1}}};
  uint32_t d = 0;
  for (const auto& [doc, pos] : want) {
    d = c->Seek(d);
    ASSERT_EQ(d, doc);
    for (int again = 0; again < 2; again++) {
      uint32_t n = 0;
      const uint32_t* at = c->Positions(d, &n);
      EXPECT_EQ(std::vector<uint32_t>(at, at + n), pos) << "document " << d;
    }
    d++;
  }
  EXPECT_EQ(c->Seek(d), EV_NO_DOC);
  std::unique_ptr<EvCursor> z(ev->postings->Open("{title,head}", TPOP_WORD, 0, true));
  ASSERT_NE(z, nullptr);
  for (uint32_t doc = 6; doc <= 7; doc++) {
    ASSERT_EQ(z->Seek(doc), doc);
    uint32_t n = 0;
    const uint32_t* span = z->Positions(doc, &n);
    EXPECT_EQ(std::vector<uint32_t>(span, span + n), (std::vector<uint32_t>{0, 0, 1, 1}))
        << "document " << doc;
  }
}

// The documents of a search, in number order.
std::vector<uint32_t> sorted_docs(const Ranked& r) {
  std::vector<uint32_t> d;
  for (auto& x : r) d.push_back(x.first);
  std::sort(d.begin(), d.end());
  return d;
}

std::string repeat(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A phrase takes its starts from its rarest word and looks the common one
// up only there: in long runs of case variants, after the rare word, at
// the document's first position (no start before it), and not at all
// where the rare words do not line up.
TEST_F(RetPartTest, APhraseLooksItsCommonWordUpWhereItsRareOnesStand) {
  Partition* p =
      Open("p",
           {"cat " + repeat(40, "the x The y ") + "the cat", "cat the " + repeat(40, "the y "),
            "The cat sat", repeat(40, "the z "), "the dog cat", "THE CAT",
            repeat(30, "The q ") + "the cat sat the cat", "cat sat the " + repeat(20, "the sat "),
            "cat the cat " + repeat(40, "the w ")},
           1);
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  EXPECT_EQ(sorted_docs(Search("the cat")), (std::vector<uint32_t>{f, f + 2, f + 5, f + 6, f + 8}));
  EXPECT_EQ(sorted_docs(Search("the cat sat")), (std::vector<uint32_t>{f + 2, f + 6}));
  EXPECT_EQ(sorted_docs(Search("cat sat the")), (std::vector<uint32_t>{f + 6, f + 7}));
  EXPECT_EQ(sorted_docs(Search("sat the cat")), (std::vector<uint32_t>{f + 6}));
  EXPECT_EQ(sorted_docs(Search("cat the cat")), (std::vector<uint32_t>{f + 8}));

  // The cursor's own look-up: what its positions hold, read after as
  // before, and its walk going on past the document.
  EvPart* ev = RetPartView(gsv, p);
  ASSERT_TRUE(ev && ev->postings);
  std::unique_ptr<EvCursor> all(ev->postings->Open("the", TPOP_WORD, 0, false));
  std::unique_ptr<EvCursor> c(ev->postings->Open("the", TPOP_WORD, 0, false));
  ASSERT_TRUE(all && c);
  for (uint32_t d = all->Seek(0); d != EV_NO_DOC; d = all->Seek(d + 1)) {
    uint32_t n = 0;
    const uint32_t* at = all->Positions(d, &n);
    std::vector<uint32_t> pos(at, at + n), want;
    for (uint32_t i = 0; i < n; i++) want.push_back(pos[i] + (i % 3 == 1));  // some there, some not
    want.erase(std::unique(want.begin(), want.end()), want.end());
    ASSERT_EQ(c->Seek(d), d);
    for (size_t upto : {want.size() / 2, want.size()}) {
      std::vector<uint8_t> found(upto, 0);
      c->Mark(d, want.data(), uint32_t(upto), found.data());
      for (size_t k = 0; k < upto; k++)
        EXPECT_EQ(found[k] != 0, std::binary_search(pos.begin(), pos.end(), want[k]))
            << "document " << d << " position " << want[k];
    }
    if (d % 2) {  // every other document's positions read after its marks
      uint32_t m = 0;
      const uint32_t* again = c->Positions(d, &m);
      EXPECT_EQ(std::vector<uint32_t>(again, again + m), pos) << "document " << d;
    }
  }
  EXPECT_EQ(c->Seek(9), EV_NO_DOC);
}

// Branches of an Any that hold the same word: each leaps to its own next
// document, and neither may hide the other's documents. Each word of the
// program is opened once however the branches take turns.
TEST_F(RetPartTest, AnyBranchesSharingAWordFindEachOthersDocuments) {
  std::vector<std::string> docs;
  for (int i = 0; i < 60; i++)
    docs.push_back(i % 3 == 0 ? "new york" : i % 3 == 1 ? "new jersey" : "old york new");
  Partition* p = Open("p", docs, 1);
  ASSERT_NE(p, nullptr);
  EvPart* ev = RetPartView(gsv, p);
  ASSERT_NE(ev, nullptr);
  uint32_t f = p->first;
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 60; i++)
    if (i % 3 != 2) want.push_back(f + i);
  uint32_t before = ev->posting_opens;
  EXPECT_EQ(sorted_docs(Search("<Any>(\"new york\", \"new jersey\")")), want);
  EXPECT_LE(ev->posting_opens - before, 8u) << "four word cells, a match and a score pass";
  want.clear();
  for (uint32_t i = 0; i < 60; i++) want.push_back(f + i);
  EXPECT_EQ(sorted_docs(Search("<Any>(\"new york\", \"new jersey\", \"york new\")")), want);
}

TEST_F(RetPartTest, WildcardsAndPrefixesExpandThroughTheWordTable) {
  Partition* p = Open("p", {"cat", "car", "cab", "dog", "Cart"}, 1);
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  EXPECT_EQ(sorted_docs(Search("ca*")), (std::vector<uint32_t>{f, f + 1, f + 2, f + 4}));
  EXPECT_EQ(sorted_docs(Search("ca?")), (std::vector<uint32_t>{f, f + 1, f + 2}));
  EXPECT_EQ(sorted_docs(Search("c*t")), (std::vector<uint32_t>{f, f + 4}));
  EXPECT_TRUE(Search("z*").empty());
  EXPECT_EQ(sorted_docs(Search("Stem cat")), (std::vector<uint32_t>{f}))
      << "through the stem cluster";
}

// The word table keeps the case of each word, in exact order ("PYTHON" <
// "Python" < "package" < "py..."): a prefix finds every case variant.
TEST_F(RetPartTest, APrefixFindsEveryCaseVariant) {
  Partition* p = Open("p", {"Python", "python", "PYTHON", "pyramid", "package", "Pascal"}, 1);
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  Ranked r = Search("py*");
  std::vector<uint32_t> d;
  for (auto& x : r) d.push_back(x.first);
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<uint32_t>{f, f + 1, f + 2, f + 3}));
  EXPECT_EQ(Search("PY*").size(), 4u);
  EXPECT_EQ(Search("p*").size(), 6u);
}

// A prefix of 5000 words: every document found once, through the
// entry-by-entry walk (no per-document scan over all words).
TEST_F(RetPartTest, PrefixOverThousandsOfWords) {
  std::vector<std::string> docs;
  for (int d = 0; d < 1000; d++) docs.push_back(filler(5, ("w" + std::to_string(d) + "x").c_str()));
  docs.push_back("other");
  Partition* p = Open("big", docs, 1);
  ASSERT_NE(p, nullptr);
  EvPart* ev = RetPartView(gsv, p);
  ASSERT_TRUE(ev && ev->postings);
  std::vector<int32_t> list;
  ASSERT_EQ(static_cast<FwPostings*>(ev->postings)->Expand("w*", TPOP_WILDCARD, &list), 0);
  EXPECT_EQ(list.size(), 5000u);
  RetSearch s;
  Search("w*", &s);
  EXPECT_EQ(s.hits, 1000u);
  // The positions of an expansion merge in order.
  EvCursor* c = ev->postings->Open("w1*", TPOP_WILDCARD, 0, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Seek(0), 1u);
  uint32_t n = 0;
  const uint32_t* pos = c->Positions(1, &n);
  ASSERT_EQ(n, 5u);
  EXPECT_TRUE(std::is_sorted(pos, pos + n));
  EXPECT_EQ(c->Seek(2), 10u);
  delete c;
}

TEST_F(RetPartTest, PartitionWithoutWordIndexFindsNothing) {
  Partition* p = Open("p", {"cat"}, 1);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(std::remove(dir.P("p.did").c_str()), 0);
  RetPartForget(gsv);
  PartDbsClose(gsv, p);
  RetSearch s;
  EXPECT_TRUE(Search("cat", &s).empty());
  EXPECT_EQ(RetProgress(&s), 100);
}

// A partition record used alone: its range's candidates, its own evidence
// list, and databases bound on first use through the partition package.
TEST_F(RetPartTest, APartitionRecordBindsEachDatabaseOnFirstUse) {
  Partition* p = Open("p", {"cat", "dog", "cat dog"}, 1);
  ASSERT_NE(p, nullptr);
  RetPartInfo pi;
  RetPartInfoOf(gsv, p, &pi);
  ASSERT_NE(pi.part, nullptr);
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  ASSERT_EQ(p->ddd, nullptr);
  RetPartRec* r = nullptr;
  ASSERT_EQ(RetPartCreate(gsv, nullptr, pi, 1, &r), 0) << k.log.Text();
  EXPECT_EQ(r->docs, 3u);
  EXPECT_EQ(r->count, 2u);
  ASSERT_NE(r->cand, nullptr);
  EXPECT_EQ(r->cand[0], 0x06) << "documents 1 and 2";
  EXPECT_EQ(r->evidence->bits.size(), 1u);
  EXPECT_TRUE(r->evidence->docs.empty());
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_DOCS), 0) << k.log.Text();
  EXPECT_NE(p->ddd, nullptr) << "opened through the partition package";
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_WORDS), 0);
  EXPECT_NE(p->did, nullptr);
  // No carda sets: no carda indexes, nothing to bind.
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_SYS_XID), 1);
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_USR_XID), 1);
  EXPECT_EQ(RetPartXid(gsv, r, RET_DB_USR_XID), nullptr);
  EXPECT_EQ(RetPartLazyInit(gsv, r, 4), 1) << "no such database";
  EXPECT_EQ(RetPartCancel(gsv, r), 0);
  // A whole partition has no candidate vector.
  ASSERT_EQ(RetPartCreate(gsv, nullptr, pi, 0, &r), 0);
  EXPECT_EQ(r->cand, nullptr);
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(RetPartCancel(gsv, r), 0);
  EXPECT_EQ(RetPartCancel(gsv, nullptr), 0);
  RetPartForget(gsv);
}

TEST_F(RetPartTest, ADatabaseThatWillNotOpenFailsItsBindingAndTheSearchSkipsIt) {
  Partition* p = Open("p", {"cat"}, 1);
  Partition* q = Open("q", {"cat"}, 10);
  ASSERT_TRUE(p && q);
  RetPartInfo pi;
  RetPartInfoOf(gsv, p, &pi);
  ASSERT_NE(pi.part, nullptr);
  ASSERT_EQ(PartDbsClose(gsv, p), 0);
  ASSERT_EQ(std::remove(dir.P("p.did").c_str()), 0);
  RetPartRec* r = nullptr;
  ASSERT_EQ(RetPartCreate(gsv, nullptr, pi, 0, &r), 0);
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_WORDS), MN_PART_DID_OPEN);
  EXPECT_TRUE(k.log.Saw(MN_PART_DID_OPEN));
  EXPECT_EQ(p->state, PART_STATE_FAILED);
  EXPECT_EQ(RetPartLazyInit(gsv, r, RET_DB_DOCS), 1) << "a failed partition binds nothing";
  EXPECT_EQ(RetPartCancel(gsv, r), 0);
  // A search counts the partition and finds the other's hit.
  RetPartForget(gsv);
  RetSearch s;
  EXPECT_EQ(Search("cat", &s), (Ranked{{q->first, 100}}));
  EXPECT_EQ(s.parts_done, 2u);
}

TEST_F(RetPartTest, ARebindReplacesTheProgramOrLeavesItWhole) {
  Partition* p = Open("p", {"cat", "dog", "cat dog"}, 1);
  ASSERT_NE(p, nullptr);
  EvProgNode* n = nullptr;
  ASSERT_EQ(EvProgBind(gsv, &n, Carda("cat"), nullptr), 0);
  auto docs = [&] {
    std::unique_ptr<Rsl> list(SrslCreate(gsv, 0, 0));
    RetSearch s;
    s.match = n;
    s.list = list.get();
    RetPartList src(RetPartAll(gsv));
    EXPECT_EQ(RetEngRun(gsv, &s, &src), 0) << k.log.Text();
    std::vector<uint32_t> ids;
    list->Ids(&ids);
    for (uint32_t& d : ids) d -= p->first;
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(docs(), (std::vector<uint32_t>{0, 2}));
  ASSERT_EQ(EvProgRebind(gsv, n, Carda("dog"), nullptr), 0) << k.log.Text();
  EXPECT_EQ(docs(), (std::vector<uint32_t>{1, 2}));
  // A Near over 65 words does not bind: the node keeps "dog".
  CrdTopHandle near = 0;
  ASSERT_EQ(CRDtop_create(gsv, nullptr, nullptr, TPOP_NEAR, &near), 0);
  for (int i = 0; i < 65; i++) {
    CrdTopHandle w = 0, l = 0;
    ASSERT_EQ(CRDtop_create(gsv, nullptr, ("w" + std::to_string(i)).c_str(), TPOP_WORD, &w), 0);
    ASSERT_EQ(CRDlnk_create(gsv, &l, near, w, -1, nullptr), 0) << k.log.Text();
  }
  EXPECT_EQ(EvProgRebind(gsv, n, near, nullptr), -2);
  EXPECT_EQ(docs(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(EvProgRebind(gsv, nullptr, near, nullptr), -2);
  EvProgUnbind(gsv, n);
}

// A collection's partition keeps its view across searches without looking
// at its word index again while the collection's descriptor and the
// process's databases stay as they were; a write of the index makes the
// next use look again, and a changed index gets a new view.
TEST_F(RetPartTest, AKeptViewIsCheckedAgainAfterADatabaseWrite) {
  Partition* p = Open("p", {"cat", "dog"}, 1);
  ASSERT_NE(p, nullptr);
  ZelCollectionRec coll{};
  coll.pdd_stamp_ns = 1;
  p->collection = &coll;
  EvPart* view = RetPartView(gsv, p);
  ASSERT_NE(view, nullptr);
  const EvPostings* postings = view->postings;
  EXPECT_EQ(RetPartView(gsv, p), view);
  EXPECT_EQ(RetPartView(gsv, p)->postings, postings);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, dir.P("p.did").c_str(), VDB_OPEN_RW), 0) << k.log.Text();
  uint32_t stamp = 0;
  ASSERT_EQ(FW_read_didstamp(gsv, db, &stamp), 0);
  ASSERT_EQ(FW_write_didstamp(gsv, db, stamp + 1, nullptr), 0);
  EvPart* again = RetPartView(gsv, p);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->postings, postings) << "the changed index gets a new view";
  EXPECT_EQ(Search("dog"), (Ranked{{p->first + 1, 100}}));
  VDB_close(gsv, db, 0);
  RetPartForget(gsv);
  p->collection = nullptr;
}

TEST_F(RetPartTest, NoPartitionsGiveNoHitsAndFullProgress) {
  RetSearch s;
  EXPECT_TRUE(Search("cat", &s).empty());
  EXPECT_EQ(RetProgress(&s), 100);
}

}  // namespace
