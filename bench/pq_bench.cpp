// Query parser benchmark: parse, convert to a carda tree and print, for
// the 200 public queries (translated into the query language), a table of
// long queries, and generated 5-15-term queries; then a carda set: 10k
// named cardas made in an edit layer and pushed.
//
//   bench_pq_bench [QUERYFILE] [GENERATED]
// QUERYFILE defaults to ../shared/bench/queries-public.txt beside the
// tree; GENERATED (default 100000) is the number of generated queries.
// Prints key<TAB>value lines (microseconds per query, queries per second,
// peak RSS). Run it by hand in a Release build.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts the words at spaces, where a run of spaces adds no empty word, and joins them with the
// operator of the kind: "near" with "red  fox" gives "red Near/10 fox". The prefix kind appends
// one star to the untouched text, and an unknown kind returns the text as it came.
std::string Translate(const std::string& kind, const std::string& words) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < words.size()) {
    size_t j = words.find(' ', i);
    if (j == std::string::npos) j = words.size();
    if (j > i) w.push_back(words.substr(i, j - i));
    i = j + 1;
  }
  auto join = [&](const char* sep) {
    std::string s;
    for (size_t k = 0; k < w.size(); k++) s += (k ? sep : "") + w[k];
    return s;
  };
  if (kind == "and") return join(" And ");
  if (kind == "or") return join(" Or ");
  if (kind == "phrase") return "\"" + join(" ") + "\"";
  if (kind == "prefix") return words + "*";
  if (kind == "near") return join(" Near/10 ");
  return words;
}

// Mean microseconds per query. fullUs includes a parse of its own, so converting and printing cost
// roughly fullUs minus parseUs.
struct Timing {
  double parseUs = 0, fullUs = 0;
};

// Times two separate loops over the same queries with one parser reused throughout. The divisor is
// queries times passes, so both must be at least 1.
Timing Run(_GsvRec* gsv, const std::vector<std::string>& queries, const PqParserCfg& cfg,
           int passes) {
  PqParser* pq = nullptr;
  PqCreate(gsv, &pq);
  Timing t;
  auto t0 = Clock::now();
  for (int p = 0; p < passes; p++)
    for (const std::string& q : queries) PqParse(gsv, pq, &cfg, q.c_str());
  auto t1 = Clock::now();
  char buf[8192];
  for (int p = 0; p < passes; p++)
    for (const std::string& q : queries) {
      // The conversion takes its tree from pq, so each query has to be parsed again just before
      // it. A rejected query is skipped here but still counts in the divisor.
      if (PqParse(gsv, pq, &cfg, q.c_str()) < 0) continue;
      CrdTopHandle h = 0;
      if (PqTreeToCarda(gsv, pq, nullptr, &h, nullptr) < 0 || !h) continue;
      CRDbplus_print(gsv, h, buf, sizeof buf, nullptr, 0);
      // Deleting inside the timed loop keeps cardas from piling up over the passes; its cost is
      // part of fullUs.
      CRDtop_delete(gsv, h, 1);
    }
  auto t2 = Clock::now();
  double n = (double)queries.size() * passes;
  t.parseUs = std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
  t.fullUs = std::chrono::duration<double, std::micro>(t2 - t1).count() / n;
  PqDestroy(gsv, pq);
  return t;
}

// The fixed seed yields the same random numbers on each run, so results can be compared between
// builds. 5 + rng() % 11 ranges from 5 to 15 terms.
std::vector<std::string> Generated(int count) {
  static const char* ops[] = {" And ", " Or ", " ", ", ", " Near/5 ", " Not "};
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    int terms = 5 + (int)(rng() % 11);
    std::string q;
    for (int t = 0; t < terms; t++) {
      if (t) q += ops[rng() % 6];
      q += "term" + std::to_string(rng() % 5000);
    }
    out.push_back(q);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = argc > 1 ? argv[1] : "../shared/bench/queries-public.txt";
  int generated = argc > 2 ? std::atoi(argv[2]) : 100000;
  ZelApiPackages();
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0) return 1;
  CRD_generic_startup(gsv, nullptr, nullptr);
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.defleaf = TPOP_STEM | OP_MANY;
  cfg.defphrs = TPOP_PHRASE | OP_MANY;
  cfg.defcomb = TPOP_ACCRUE;

  std::vector<std::string> pub;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first tab separates kind from words; a line without a tab is ignored.
    size_t tab = line.find('\t');
    if (tab != std::string::npos)
      pub.push_back(Translate(line.substr(0, tab), line.substr(tab + 1)));
  }
  // An unreadable file leaves the list empty; its figures are then left out and the other
  // measurements still run.
  if (!pub.empty()) {
    Timing t = Run(gsv, pub, cfg, 50);
    std::printf("public_queries\t%zu\npublic_parse_us\t%.2f\npublic_parse_convert_print_us\t%.2f\n",
                pub.size(), t.parseUs, t.fullUs);
  }
  std::vector<std::string> longq;
  // One query per size, such as "w0 Or w1 Or w2" for n = 3. The printed key carries the length in
  // bytes: n = 100 gives 290 bytes of words and 99 separators of 4, so long_686_bytes.
  for (int n : {100, 1000, 10000}) {
    std::string q;
    for (int i = 0; i < n; i++) q += (i ? " Or w" : "w") + std::to_string(i);
    longq.push_back(q);
  }
  for (const std::string& q : longq) {
    Timing t = Run(gsv, {q}, cfg, 5);
    std::printf("long_%zu_bytes_parse_us\t%.1f\nlong_%zu_bytes_full_us\t%.1f\n", q.size(),
                t.parseUs, q.size(), t.fullUs);
  }
  std::vector<std::string> gen = Generated(generated);
  // This clock spans both loops of Run, so the rate counts a query once for its two parses: 2 us
  // parse and 8 us full give about 100000 per second.
  auto g0 = Clock::now();
  Timing t = Run(gsv, gen, cfg, 1);
  double secs = std::chrono::duration<double>(Clock::now() - g0).count();
  std::printf(
      "generated_queries\t%d\ngenerated_parse_us\t%.2f\ngenerated_full_us\t%.2f\n"
      "generated_queries_per_s\t%.0f\n",
      generated, t.parseUs, t.fullUs, generated / secs);

  // carda set: 10k named cardas made and pushed
  std::string path = "/tmp/pq_bench_set.std";
  std::remove(path.c_str());
  CrdStore* set = nullptr;
  CrdStore* layer = nullptr;
  // Started before the set and its layer are created, so set_create_10k_ms includes both.
  auto s0 = Clock::now();
  if (CRDtdb_create(gsv, &set, path.c_str(), CRDS_SYSTEM | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE,
                    1) == 0 &&
      CRDted_create(gsv, &layer, set, CRDS_LEVELS | CRDS_SYSTEM) == 0) {
    for (int i = 0; i < 10000; i++) {
      CrdTopHandle h = 0;
      CRDtop_create(gsv, layer, ("carda" + std::to_string(i)).c_str(), TPOP_ACCRUE, &h);
    }
    auto s1 = Clock::now();
    int rc = CRDted_push(gsv, layer);
    auto s2 = Clock::now();
    std::printf("set_create_10k_ms\t%.1f\nset_push_10k_ms\t%.1f\nset_push_rc\t%d\n",
                std::chrono::duration<double, std::milli>(s1 - s0).count(),
                std::chrono::duration<double, std::milli>(s2 - s1).count(), rc);
    // The layer was created over the set, so it goes first.
    CRDted_destroy(gsv, layer);
    CRDtdb_destroy(gsv, set);
  }
  std::remove(path.c_str());
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kilobytes. It is the peak of the whole process, all earlier
  // measurements included.
  std::printf("peak_rss_mb\t%.1f\n", ru.ru_maxrss / 1024.0);
  UTL_destroy(gsv, 1);
  return 0;
}
