// Span word-list benchmark: the files under CORPUSDIR made into a
// collection of 64 partitions (the policy's new-documents limit set to a
// 64th of the corpus, merging off), then every word of the query file
// searched alone, first with each partition expanding its words in its own
// word index, then again through the span word list (built as the
// maintenance work builds it) and its per-search cache.
//
//   bench_span_bench CORPUSDIR QUERYFILE [RUNS]
// QUERYFILE has "kind<TAB>words" lines (../shared/bench/queries-*.txt);
// every word of them is one search, RUNS times (default 3). Prints
// key<TAB>value lines: partitions, searches, p50/p95 per search in ms
// without and with the list, the list's expansions, the cache's hit rate
// (partition look-ups answered without an expansion: each partition looks
// up each word once) and the time saved. Run it by hand in a Release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch.h"
#include "engine/api/zelwork_do.h"
#include "engine/query/spanwl.h"
#include "tools/jobs/jobs.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kParts = 64;
constexpr int kMaxDocs = 100000;

double Ms(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

int OnMessage(intptr_t, intptr_t rec) {
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  if (m->text && *m->text) std::fprintf(stderr, "span_bench: %s\n", m->text);
  return 0;
}

ZelSessionRec* NewSession() {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.num_pages = 32768;
  a.home = ZEL_BENCH_HOME;
  a.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
  a.out_mask = ZEL_LVL_FATAL | ZEL_LVL_ERROR | ZEL_LVL_WARN;
  ZelSessionRec* s = nullptr;
  return ZelSessionNew(&s, &a) == 0 ? s : nullptr;
}

// A new collection in service for indexing, joined to the session's
// searched collections (the searches name none).
ZelCollectionRec* CreateCollection(ZelSessionRec* s, const std::string& path) {
  _ZelCollectionOpenArg a{};
  ZelRecInit(&a);
  a.path = path.c_str();
  a.style_dir = ZEL_BENCH_STYLE;
  a.create = ZEL_YES;
  a.reserved = ZEL_NO;
  a.svc_level = ZEL_SVC_SEARCH | ZEL_SVC_INDEX;
  a.join = ZEL_YES;
  ZelCollectionRec* c = nullptr;
  return ZelCollectionOpen(s, &c, &a) == 0 ? c : nullptr;
}

// A bulk-file value in double quotes, its backslashes escaped.
void PutValue(std::string* out, const char* name, const std::string& v) {
  *out += name;
  *out += ":\"";
  for (char ch : v) {
    if (ch == '\\') *out += '\\';
    *out += ch;
  }
  *out += "\"\n";
}

// The bulk file of every file under root; the number of documents.
long WriteBulk(const std::string& root, const std::string& bulk) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) files.push_back(fs::absolute(e.path()).lexically_normal().string());
  std::sort(files.begin(), files.end());
  std::string rec;
  for (const std::string& f : files) {
    std::string ext = fs::path(f).extension().string();
    PutValue(&rec, "ZelVgwKey", f);
    PutValue(&rec, "DOC_FN", f);
    PutValue(&rec, "DOCFORMAT", ext == ".html" || ext == ".htm" ? "style" : "");
    PutValue(&rec, "TITLE", fs::path(f).filename().string());
    rec += "<<EOD>>\n";
  }
  std::ofstream(bulk, std::ios::binary) << rec;
  return long(files.size());
}

int Fill(ZelCollectionRec* c, const std::string& bulk) {
  if (zeljobs::Submit(c, bulk, nullptr) != 0) return -1;
  int rc = 0;
  while ((rc = ZelService(c->session)) == 0) {
  }
  return rc < 0 ? -1 : 0;
}

std::vector<std::string> QueryWords(const std::string& file) {
  std::set<std::string> words;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream ws(line.substr(tab + 1));
    std::string w;
    while (ws >> w)
      if (std::all_of(w.begin(), w.end(), [](char ch) { return std::isalnum((unsigned char)ch); }))
        words.insert(w);
  }
  return {words.begin(), words.end()};
}

long Search(ZelSessionRec* s, const std::string& text) {
  _ZelSearchNewArg a{};
  ZelRecInit(&a);
  a.query_text = text.c_str();
  a.max_docs = kMaxDocs;
  ZelSearchRec* q = nullptr;
  int rc = ZelSearchNew(s, &q, &a);
  if (rc != 0) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "span_bench: search \"%s\" refused (%d)\n", text.c_str(), rc);
    told = true;
    return -1;
  }
  long n = 0;
  uint32_t id = 0;
  while (ZelSearchNthToDocId(q, int(n), &id, nullptr) == 0) n++;
  ZelSearchFree(q);
  return n;
}

struct Timing {
  std::vector<double> ms;
  long found = 0, failed = 0;
  double total = 0;
};

Timing Run(ZelSessionRec* s, const std::vector<std::string>& words, int runs) {
  Timing t;
  for (int r = 0; r < runs; r++)
    for (const std::string& w : words) {
      auto a = Clock::now();
      long n = Search(s, w);
      double ms = Ms(a);
      t.ms.push_back(ms);
      t.total += ms;
      if (r == 0) t.found += n < 0 ? 0 : n;
      if (n < 0) t.failed++;
    }
  std::sort(t.ms.begin(), t.ms.end());
  return t;
}

void Report(const char* key, const Timing& t) {
  std::printf("%s_p50_ms\t%.3f\n%s_p95_ms\t%.3f\n", key, t.ms[t.ms.size() / 2], key,
              t.ms[t.ms.size() * 95 / 100]);
  std::printf("%s_total_ms\t%.1f\n%s_found\t%ld\n%s_failed\t%ld\n", key, t.total, key, t.found, key,
              t.failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_span_bench CORPUSDIR QUERYFILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::string> words = QueryWords(argv[2]);
  char tmpl[] = "/tmp/spanbenchXXXXXX";
  std::string dir = mkdtemp(tmpl), path = dir + "/coll", bulk = dir + "/bulk";
  long docs = WriteBulk(argv[1], bulk);
  ZelSessionRec* s = NewSession();
  ZelCollectionRec* c = s ? CreateCollection(s, path) : nullptr;
  int rc = 1;
  if (c && docs > 0 && !words.empty()) {
    c->mode->max_new_docs = uint16_t((docs + kParts - 1) / kParts);
    c->mode->merge_parts = 0;
    c->mode->maxparts = c->mode->goalparts = kParts;
    c->mode->work_interval = 0;
    auto a = Clock::now();
    if (Fill(c, bulk) == 0) {
      long parts = 0;
      for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) parts++;
      std::printf("docs\t%ld\npartitions\t%ld\nindex_s\t%.1f\nwords\t%zu\nruns\t%d\n", docs, parts,
                  Ms(a) / 1000, words.size(), runs);
      Run(s, words, 1);  // warm the caches
      Timing without = Run(s, words, runs);
      a = Clock::now();
      if (ZelPrepBuildWords(c->session->engine, c) == 0 && c->spanwl) {
        std::printf("span_list_build_s\t%.2f\n", Ms(a) / 1000);
        Run(s, words, 1);
        long before = c->spanwl->expansions;
        Timing with = Run(s, words, runs);
        long expansions = c->spanwl->expansions - before;
        double lookups = double(words.size()) * runs * parts;
        Report("per_partition", without);
        Report("span_list", with);
        std::printf("span_expansions\t%ld\nspan_hit_rate\t%.4f\ntime_saved_pct\t%.1f\n", expansions,
                    1 - expansions / lookups, 100 * (1 - with.total / without.total));
        rc = with.found == without.found ? 0 : 1;
        if (rc) std::fprintf(stderr, "span_bench: the two passes found different documents\n");
      }
    }
  }
  if (c) ZelCollectionClose(c);
  if (s) ZelSessionFree(s);
  fs::remove_all(dir);
  return rc;
}
