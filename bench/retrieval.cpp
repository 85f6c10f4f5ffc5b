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

const char* kDdd = R"($control: 1
descriptor:
{
  data-table: doc
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
  }
  data-table: hdr
  {
    varwidth: _DOCIDX dix
    fixwidth: _DDDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

using Post = std::map<std::string, std::vector<std::pair<uint16_t, uint32_t>>>;

bool write_part(_GsvRec* gsv, const std::string& dir, uint32_t docs, int tokens) {
  std::string cls = dir + "/b.ddd.desc";
  FILE* f = std::fopen(cls.c_str(), "w");
  if (!f) return false;
  std::fputs(kDdd, f);
  std::fclose(f);
  VDB* ddd = nullptr;
  if (VDB_open_create(gsv, &ddd, (dir + "/p.ddd").c_str(), 0, VDB_OPEN_RW, cls.c_str()) < 0)
    return false;
  for (uint32_t i = 0; i < docs; i++) VDBN_write_integer(gsv, ddd, "_DOCID", i, 1 + i);
  uint8_t keys[12] = {};
  FwPut32(keys, 1);
  FwPut32(keys + 4, docs);
  VDBN_write_entry(gsv, ddd, "_DOCIDX", 0, keys, sizeof keys);
  VDBN_write_integer(gsv, ddd, "_DDDSTAMP", 0, 7);
  VDB_destroy(gsv, ddd);

  std::mt19937 rng(7);
  std::vector<double> cdf(20000);
  double sum = 0;
  for (size_t i = 0; i < cdf.size(); i++) cdf[i] = (sum += 1.0 / (i + 1));
  Post post;
  for (uint32_t d = 0; d < docs; d++)
    for (int t = 0; t < tokens; t++) {
      double u = std::uniform_real_distribution<double>(0, sum)(rng);
      size_t w = std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
      post["w" + std::to_string(w)].push_back({static_cast<uint16_t>(d), static_cast<uint32_t>(t)});
    }
  for (int p = 0; p < 5000; p++) {
    char name[16];
    std::snprintf(name, sizeof name, "px%04d", p);
    for (int k = 0; k < 13; k++)
      post[name].push_back(
          {static_cast<uint16_t>((p * 13 + k) % docs), static_cast<uint32_t>(tokens)});
  }
  std::string style =
      (std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures/index/style/style.did")
          .string();
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, (dir + "/p.did").c_str(), 0, VDB_OPEN_RW, style.c_str()) < 0)
    return false;
  FwDid did;
  FwDid_init(gsv, &did, db, nullptr, 0);
  std::vector<const Post::value_type*> order;
  for (auto& w : post) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(), [gsv](auto* a, auto* b) {
    return STR_strcmp(gsv, a->first.c_str(), b->first.c_str()) < 0;
  });
  int wf = VDBN_id(gsv, db, "FWWORD");
  long e = 0;
  for (auto* w : order) {
    auto list = w->second;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::vector<FwInvCell> cells(list.size());
    for (size_t i = 0; i < list.size(); i++) {  // newest first
      size_t r = list.size() - 1 - i;
      cells[i] = {i + 1 < list.size() ? static_cast<int32_t>(i + 1) : -1,
                  static_cast<int32_t>(list[r].second), list[r].first, 0};
    }
    FwWrd b;
    FwWrd_reset(&b);
    FwLimit lim{0x7FFFFFFF, 0};
    FwWrd_compress(gsv, &did, &b, cells.data(), 0, &lim, w->first.c_str(), nullptr, nullptr);
    FwWrd_write(gsv, &did, &b, e++, wf, w->first.c_str());
    FwWrd_clear(gsv, &b);
  }
  FWI_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM);
  FwAccl_create(gsv, db, FW_CLUSTER_STEM);
  for (uint32_t d = 0; d < docs; d++) VDBN_write_integer(gsv, db, "NUMWORDS", d, tokens);
  FW_write_numdocs(gsv, db, docs);
  FW_write_dddstamp(gsv, db, 7);
  FW_write_didstamp(gsv, db, 7, "iso");
  VDB_destroy(gsv, db);
  return true;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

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
