// Binding query text (parsed into cardas) into evaluation programs and
// evaluating them over postings held in memory.
#include "engine/query/evbind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/query/crd.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/evacc.h"
#include "engine/query/evfld.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tests/fakepost.h"
#include "tests/support/support.h"

namespace {

std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " f" + std::to_string(i);
  return s;
}

class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0);
    cfg.autoop = 1;
    cfg.defleaf = TPOP_WORD;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
  }
  // Scores of a bound program over `docs` (byte form).
  std::vector<int> Eval(EvProgNode* n, const std::vector<std::string>& docs) {
    FakePostings post(docs);
    EvPart part;
    part.docs = static_cast<uint32_t>(docs.size());
    part.postings = &post;
    part.sizes = post.Sizes();
    part.sizes_unknown = false;
    std::vector<unsigned char> out(docs.size());
    EvRequest r;
    r.part = &part;
    r.result = out.data();
    r.form = EV_FORM_BYTES;
    EXPECT_EQ(EvPartAcalc(k.gsv, n, &r), 0);
    return std::vector<int>(out.begin(), out.end());
  }
  // Scores of the query over `docs` (byte form), or {-2} when it fails to
  // bind.
  std::vector<int> Scores(const char* q, const std::vector<std::string>& docs) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(k.gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    EvProgNode* n = nullptr;
    if (EvProgBind(k.gsv, &n, h, nullptr) < 0) return {-2};
    FakePostings post(docs);
    EvPart part;
    part.docs = static_cast<uint32_t>(docs.size());
    part.postings = &post;
    part.sizes = post.Sizes();
    part.sizes_unknown = false;
    std::vector<unsigned char> out(docs.size());
    EvRequest r;
    r.part = &part;
    r.result = out.data();
    r.form = EV_FORM_BYTES;
    EXPECT_EQ(EvPartAcalc(k.gsv, n, &r), 0);
    last_cand = n->cand_mode;
    EvProgUnbind(k.gsv, n);
    return std::vector<int>(out.begin(), out.end());
  }
  zeltest::Kernel k{ZelQueryPackages};
  PqParserCfg cfg{};
  int last_cand = 0;
};

TEST_F(BindTest, AccrualQueriesScoreAsTheMachineSays) {
  std::vector<std::string> docs{"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)};
  EXPECT_EQ(Scores("cat Accrue dog", docs), (std::vector<int>{75, 50, 50, 0}));
  EXPECT_EQ(last_cand, EV_CAND_EVIDENCE);
  EXPECT_EQ(Scores("cat And dog", docs), (std::vector<int>{100, 0, 0, 0}));
  EXPECT_EQ(Scores("cat Or dog", docs), (std::vector<int>{100, 100, 100, 0}));
  EXPECT_EQ(Scores("cat And Not dog", docs), (std::vector<int>{0, 100, 0, 0}));
  // A negated link scores its weight where the word is absent, so every
  // document is a candidate.
  EXPECT_EQ(Scores("cat, Not dog", docs), (std::vector<int>{50, 75, 0, 50}));
  EXPECT_EQ(last_cand, EV_CAND_ANY);
}

TEST_F(BindTest, PositionalQueries) {
  std::vector<std::string> docs{"a b x c", "a a b c", "a x x b", "b a"};
  EXPECT_EQ(Scores("a b c", docs), (std::vector<int>{0, 100, 0, 0}));
  std::vector<int> near = Scores("a near/10 b", docs);
  EXPECT_EQ(near[0], 100);
  EXPECT_EQ(near[2], EvUtlNear(3, 2, false));
  EXPECT_EQ(near[3], 100);
}

TEST_F(BindTest, FieldFiltersBindAsFieldNodes) {
  // Over postings held in memory there is no document data: a filter
  // matches nothing, and an Or with a word is open to every document.
  EXPECT_EQ(Scores("_DOCID > 2", {"cat", "dog"}), (std::vector<int>{0, 0}));
  EXPECT_EQ(last_cand, EV_CAND_ANY);
  EXPECT_EQ(Scores("cat Or _DOCID > 2", {"cat", "dog"}), (std::vector<int>{100, 0}));
  EXPECT_EQ(last_cand, EV_CAND_ANY);
  EXPECT_EQ(Scores("cat And _DOCID > 2", {"cat", "dog"}), (std::vector<int>{0, 0}));
  EXPECT_EQ(last_cand, EV_CAND_EVIDENCE);
  // A field name longer than a filter takes is refused at bind.
  CrdTopHandle h = 0;
  std::string name(EV_FIELD_NAME + 1, 'F');
  ASSERT_EQ(CRD_filter_create(k.gsv, nullptr, nullptr, TPOP_EQ, name.c_str(), "1", &h), 0);
  EvProgNode* n = nullptr;
  k.log.Clear();
  EXPECT_EQ(EvProgBind(k.gsv, &n, h, nullptr), MSG_FAIL);
  EXPECT_EQ(n, nullptr);
  EXPECT_TRUE(k.log.Saw(MN_EV_BAD_FILTER));
}

// A chain of `levels` YesNo cardas over the word "cat", linked through
// the store itself (a link made the checked way walks the chain below it
// each time).
CrdTopHandle yesno_chain(_GsvRec* gsv, int levels) {
  CrdTopHandle root = 0;
  EXPECT_EQ(CRDtop_create(gsv, nullptr, nullptr, TPOP_YESNO, &root), 0);
  CrdTopHandle cur = root;
  for (int i = 0; i <= levels; i++) {
    CrdTopHandle next = 0;
    bool last = i == levels;
    EXPECT_EQ(CRDtop_create(gsv, nullptr, last ? "cat" : nullptr, last ? TPOP_WORD : TPOP_YESNO,
                            &next),
              0);
    CrdStore* st = CRDi_resolve(gsv, cur);
    CrdTopHandle l = 0;
    EXPECT_EQ(st->lnk_create(gsv, &l, cur, next, -1), 0);
    EXPECT_EQ(st->write_int(gsv, l, CRDA_L_WEIGHT, CRD_NO_WEIGHT), 0);
    cur = next;
  }
  return root;
}

// Nesting a program cannot hold is refused as too long, however deep it
// goes (a tree of named cardas can nest as deep as the set holds cardas);
// the deepest nesting that fits still binds and scores.
TEST_F(BindTest, NestingBeyondWhatAProgramHoldsIsRefusedWithoutWalkingIt) {
  std::vector<std::string> docs{"cat", "dog"};
  auto bind = [&](int levels) {
    EvProgNode* n = nullptr;
    k.log.Clear();
    CrdTopHandle h = yesno_chain(k.gsv, levels);
    int rc = EvProgBind(k.gsv, &n, h, nullptr);
    if (rc == 0) {
      EXPECT_EQ(Eval(n, docs), (std::vector<int>{100, 0}));
      EvProgUnbind(k.gsv, n);
    }
    EXPECT_EQ(CRD_delete_unnamed(k.gsv, h), 0);
    return rc;
  };
  // 5332 operators over the word: 3 words each, 3 for the word, the
  // closing 0: 16000 words.
  EXPECT_EQ(bind(5331), 0) << k.log.Text();
  EXPECT_EQ(bind(5332), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_EV_TOO_LONG));
  EXPECT_EQ(bind(19000), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_EV_TOO_LONG));
}

}  // namespace
