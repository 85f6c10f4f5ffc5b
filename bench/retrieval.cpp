// bench_retrieval: searches over a partition on disk, through the parser,
// the binder, the word-index postings and prepared retrieval.
//
//   bench_retrieval [DOCS [TOKENS]]   (default 65535 documents, 5 tokens)
//
// Writes one partition into a temporary folder (a Zipf vocabulary of
// 20000 words "wN", plus 5000 words "pxNNNN" in 13 documents each), then
// times each query kind (one warm-up, 20 timed runs; top 10 read): p50
// and p95 in ms, as key<TAB>value lines. The field kinds filter and sort
// by the stored document id.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_part.h"
#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/text/str.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/pqcarda.h"
#include "engine/query/pret.h"
#include "engine/query/retpart.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

using benchpart::ms_since;
using benchpart::write_part;

}  // namespace

int main(int argc, char** argv) {
  uint32_t docs = argc > 1 ? std::atoi(argv[1]) : 65535;
  int tokens = argc > 2 ? std::atoi(argv[2]) : 5;
  ZelApiPackages();
  UtlInitOptions o{};
  o.skip_prefs = 1;
  o.debug = UTL_DEBUG_NOBANNER;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  char tmpl[] = "/tmp/bench_retrieval.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  auto t0 = std::chrono::steady_clock::now();
  if (!write_part(gsv, dir, docs, tokens)) return 1;
  std::printf("docs\t%u\nbuild_ms\t%.0f\n", docs, ms_since(t0));
  CRD_generic_startup(gsv, nullptr, nullptr);
  PartPkgArg pa{};
  PartPkgInit(gsv, &pa);
  PartOpenArg oa{};
  std::string path = dir + "/p";
  oa.path = path.c_str();
  oa.timeMinor = 0xFFFFFFFFu;
  Partition* part = nullptr;
  if (PartPartOpen(gsv, &part, &oa) < 0) return 1;
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.autowild = 1;
  cfg.defleaf = TPOP_WORD;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_ACCRUE;
  struct Kind {
    const char* name;
    const char* query;
    const char* sort = nullptr;  // a field to sort by, descending
  } kinds[] = {{"word_frequent", "w1"},
               {"word_rare", "w15000"},
               {"accrue_3", "w10 Accrue w200 Accrue w3000"},
               {"and_3", "w2 And w5 And w9"},
               {"phrase_2", "\"w1 w2\""},
               {"near_10", "w1 Near/10 w3"},
               {"prefix_5000", "px*"},
               {"and_filter", "w2 And _DOCID > 30000"},
               {"sort_field", "w1", "_DOCID"}};
  for (const Kind& k : kinds) {
    CrdTopHandle h = 0;
    if (PqStrToCarda(gsv, k.query, &cfg, nullptr, &h, nullptr) < 0) continue;
    std::vector<double> ms;
    uint32_t hits = 0;
    for (int run = 0; run < 21; run++) {
      auto t = std::chrono::steady_clock::now();
      PretSpec spec;
      spec.carda = spec.score_carda = h;
      spec.limit = 10;
      SortKey key;
      if (k.sort) {
        std::snprintf(key.field, sizeof key.field, "%s", k.sort);
        key.flags = SORT_K_DESC;
        spec.keys = &key;
        spec.nkeys = 1;
      }
      Pret* s = nullptr;
      if (PretCreate(gsv, &s, &spec) < 0) break;
      RetPartList src({part});
      RetEngAcalc(gsv, s, &src);
      Rsl* list = PretList(s);
      for (uint32_t r = 1; r <= std::min<uint32_t>(10, list->NumChildren(list->GetRoot())); r++) {
        uint32_t node, d;
        list->NthChild(list->GetRoot(), r, &node);
        list->Leaf(node, &d);
      }
      hits = PretHits(s);
      PretDestroy(gsv, s);
      if (run) ms.push_back(ms_since(t));
    }
    if (ms.empty()) continue;
    std::sort(ms.begin(), ms.end());
    std::printf("%s_hits\t%u\n%s_p50_ms\t%.3f\n%s_p95_ms\t%.3f\n", k.name, hits, k.name,
                ms[ms.size() / 2], k.name, ms[ms.size() * 95 / 100]);
  }
  PartPkgDestroy(gsv);
  UTL_destroy(gsv, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
