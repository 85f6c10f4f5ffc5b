// The set-up the retrieval tests share: a kernel with the query layer's
// packages, the carda sets, the parser settings of a plain search (words,
// phrases, Accrue between items, automatic operators and wildcards), the
// partition package, opening a partition written into the scratch folder,
// and running a search over every open partition and reading its hits by
// rank as (document, score) pairs.
//
// Header only: it is included by tests that link the query layer (the
// support library itself needs only the foundation).
#ifndef ZEL_TESTS_SUPPORT_RETRIEVAL_H
#define ZEL_TESTS_SUPPORT_RETRIEVAL_H

#include <gtest/gtest.h>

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

namespace zeltest {

using Ranked = std::vector<std::pair<uint32_t, int>>;  // (document, score)

// n words that match nothing a test asks for: " f0 f1 ...".
inline std::string Filler(int n, const char* stem = "f") {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(" ") + stem + std::to_string(i);
  return s;
}

class RetrievalTest : public ::testing::Test {
 protected:
  explicit RetrievalTest(const char* scratch) : dir{scratch} {}

  void SetUp() override {
    ASSERT_GE(k.rc, 0);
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

  // Opens the partition written at dir/name (null after a failure).
  Partition* OpenPart(const std::string& name) {
    std::string path = dir.P(name);
    PartOpenArg o{};
    o.path = path.c_str();
    o.timeMinor = 0xFFFFFFFFu;
    Partition* p = nullptr;
    EXPECT_EQ(PartPartOpen(gsv, &p, &o), 0) << k.log.Text();
    return p;
  }
  CrdTopHandle Carda(const char* q) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    return h;
  }
  // Runs a search over every open partition, oldest first.
  int Run(Pret* s) {
    RetPartList src(RetPartAll(gsv));
    return RetEngAcalc(gsv, s, &src);
  }
  Ranked Read(Pret* s) {
    Ranked r;
    Rsl* list = PretList(s);
    if (!list) return r;
    for (uint32_t i = 1; i <= list->NumChildren(list->GetRoot()); i++) {
      uint32_t node = 0, doc = 0;
      list->NthChild(list->GetRoot(), i, &node);
      list->Leaf(node, &doc);
      r.push_back({doc, PretScore(s, node)});
    }
    return r;
  }
  // The query as both the match and the score expression: its hits, the
  // search destroyed.
  Ranked Search(const char* q) {
    PretSpec spec;
    spec.carda = spec.score_carda = Carda(q);
    return Search(spec);
  }
  Ranked Search(const PretSpec& spec) {
    Pret* s = nullptr;
    EXPECT_EQ(PretCreate(gsv, &s, &spec), 0) << k.log.Text();
    if (!s) return {};
    EXPECT_EQ(Run(s), 0) << k.log.Text();
    Ranked r = Read(s);
    PretDestroy(gsv, s);
    return r;
  }

  Kernel k{ZelQueryPackages};
  _GsvRec* gsv = k.gsv;
  ScratchDir dir;
  PqParserCfg cfg{};
};

}  // namespace zeltest

#endif  // ZEL_TESTS_SUPPORT_RETRIEVAL_H
