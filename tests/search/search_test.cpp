// Searching partitions that the mkpart program built from documents: the
// query text through the parser and the binder, prepared retrieval over
// the session's partitions, and the ranked hits with their scores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/pqcarda.h"
#include "engine/query/pret.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/retpart.h"
#include "engine/query/tpop.h"
#include "tests/support/support.h"

namespace {

using Ranked = std::vector<std::pair<uint32_t, int>>;  // (document, score)

std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " filler" + std::to_string(i);
  return s;
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/" + f, dir.P(f));
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
    cfg.autoop = 1;
    cfg.autowild = 1;
    cfg.defleaf = TPOP_WORD;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
    PartPkgArg a{};
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  }
  void TearDown() override {
    PretPkgDestroy(gsv);
    PartPkgDestroy(gsv);
  }
  // mkpart over the documents (files taken in name order), then opened.
  Partition* Mkpart(const std::string& name, const std::vector<std::string>& docs) {
    std::string in = dir.P(name + "_docs");
    std::filesystem::create_directory(in);
    for (size_t i = 0; i < docs.size(); i++)
      dir.Write(name + "_docs/d" + std::to_string(100 + i) + ".txt", docs[i] + "\n");
    std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P(name) + " " +
                      in + " > " + dir.P("out.txt") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
    std::string path = dir.P(name);
    PartOpenArg o{};
    o.path = path.c_str();
    o.timeMinor = 0xFFFFFFFFu;
    Partition* p = nullptr;
    EXPECT_EQ(PartPartOpen(gsv, &p, &o), 0) << k.log.Text();
    return p;
  }
  Ranked Run(const char* q) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    PretSpec spec;
    spec.carda = spec.score_carda = h;
    Pret* s = nullptr;
    EXPECT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    if (!s) return {};
    RetPartList src(RetPartAll(gsv));
    EXPECT_EQ(RetEngAcalc(gsv, s, &src), 0) << k.log.Text();
    Rsl* list = PretList(s);
    Ranked r;
    for (uint32_t i = 1; i <= list->NumChildren(list->GetRoot()); i++) {
      uint32_t node = 0, doc = 0;
      list->NthChild(list->GetRoot(), i, &node);
      list->Leaf(node, &doc);
      r.push_back({doc, PretScore(s, node)});
    }
    intptr_t progress = 0;
    PretGetInfo(s, PRET_I_PROGRESS, &progress);
    EXPECT_EQ(progress, 100);
    PretDestroy(gsv, s);
    return r;
  }
  zeltest::Kernel k{ZelQueryPackages};
  _GsvRec* gsv = k.gsv;
  zeltest::ScratchDir dir{"search"};
  PqParserCfg cfg{};
};

TEST_F(Search, WordsRankByAccrualOverAPartitionFromMkpart) {
  Partition* p = Mkpart("p1", {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)});
  ASSERT_NE(p, nullptr);
  uint32_t f = p->first;
  EXPECT_EQ(Run("cat Accrue dog"), (Ranked{{f, 75}, {f + 2, 50}, {f + 1, 50}}));
  EXPECT_EQ(Run("cat And dog"), (Ranked{{f, 100}}));
  // A word alone scores its density: once in 2 words 100, once in 100 words 97.
  EXPECT_EQ(Run("Cat"), (Ranked{{f, 100}, {f + 1, 97}})) << "a word matches in any case";
  EXPECT_TRUE(Run("cow").empty());
}

TEST_F(Search, PhrasesPrefixesAndTwoPartitions) {
  Partition* a = Mkpart("a", {"the quick brown fox", "brown quick fox", "quickly done"});
  Partition* b = Mkpart("b", {"a quick brown dog"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Run("quick brown"), (Ranked{{b->first, 100}, {a->first, 100}}))
      << "the later partition first on equal scores";
  Ranked q = Run("quick*");
  EXPECT_EQ(q.size(), 4u);
}

}  // namespace
