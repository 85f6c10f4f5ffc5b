// Build throughput through the ADD path of the work units: every file
// under CORPUSDIR becomes a document key; units of max_new_docs keys each
// are built (documents table, word index) and committed into the
// collection's next descriptor, as the work machinery does for ADD units.
//
// Usage: bench_build_bench <style dir> <corpus dir> [max_new_docs [home]]
// The style dir holds style.ddd (with a "DOC" dispatch field), style.did
// and style.pdd: tests/fixtures/maint/style will do. The engine home is
// the fourth argument, else ZEL10ZELHOME, else build/install.
// Prints "key<TAB>value": docs, raw_bytes, units, build_s, commit_s,
// docs_per_s, mb_per_s, peak_rss_mb. Build Release for figures.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelwork_do.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double PeakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// The commit's install: temp.pdd becomes the next revision.
bool Install(ZelCollectionRec* c, const std::string& path) {
  char name[1024];
  std::string tmp = path + "/pdd/temp.pdd";
  if (ZelPddNewName(c, name) < 0) return false;
  std::error_code ec;
  fs::rename(tmp, name, ec);
  if (ec) return false;
  ZelPddTouchPdds(c);
  c->pdd_stamp_ns = -1;
  return ZelPddRefresh(c) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <style dir> <corpus dir> [max_new_docs [home]]\n", argv[0]);
    return 2;
  }
  long unit = argc > 3 ? std::atol(argv[3]) : 4000;
  if (unit <= 0 || unit > 65520) unit = 4000;
  std::vector<std::string> files;
  long raw = 0;
  for (auto& f : fs::recursive_directory_iterator(argv[2])) {
    if (!f.is_regular_file()) continue;
    files.push_back(fs::absolute(f.path()).string());
    raw += long(f.file_size());
  }
  std::sort(files.begin(), files.end());
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  const char* home = argc > 4 ? argv[4] : std::getenv("ZEL10ZELHOME");
  a.home = home ? home : "build/install";
  ZelSessionRec* s = nullptr;
  if (ZelSessionNew(&s, &a) != 0) return 1;
  char tmpl[] = "/tmp/zelbuildbenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string path = std::string(tmpl) + "/c";
  _ZelCollectionOpenArg oa{};
  ZelRecInit(&oa);
  oa.path = path.c_str();
  oa.style_dir = argv[1];
  oa.create = ZEL_YES;
  oa.join = ZEL_NO;
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(s, &c, &oa) != 0) {
    std::fprintf(stderr, "cannot create the collection\n");
    return 1;
  }
  ZelEngineRec* engine = c->session->engine;
  double build = 0, commit = 0;
  long units = 0;
  for (size_t at = 0; at < files.size(); at += size_t(unit), units++) {
    size_t end = std::min(files.size(), at + size_t(unit));
    std::vector<const char*> keys;
    for (size_t i = at; i < end; i++) keys.push_back(files[i].c_str());
    long part = ZelPickNextPart(c);
    auto t0 = Clock::now();
    if (ZelPrepBuildKeys(engine, c, part, keys.data(), int(keys.size()), nullptr) != 0) return 1;
    build += Secs(t0);
    t0 = Clock::now();
    if (ZelPrepBuildPdd(c, part, 0) != 0 || !Install(c, path)) return 1;
    commit += Secs(t0);
  }
  double total = build + commit;
  std::printf("docs\t%zu\nraw_bytes\t%ld\nunits\t%ld\nbuild_s\t%.3f\ncommit_s\t%.3f\n",
              files.size(), raw, units, build, commit);
  std::printf("docs_per_s\t%.0f\nmb_per_s\t%.2f\npeak_rss_mb\t%.1f\n",
              total > 0 ? double(files.size()) / total : 0.0,
              total > 0 ? double(raw) / 1e6 / total : 0.0, PeakRssMb());
  ZelCollectionClose(c);
  ZelSessionFree(s);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
