// bench_index: indexing throughput of one partition over a corpus folder.
//   bench_index CORPUSDIR STYLE [CAPACITY...]
// Loads every file under CORPUSDIR (".html"/".htm" with DOCFORMAT "html",
// read through the zone filter; others as plain text) into a partition's
// document data made from STYLE.ddd, then builds its word index with the
// inverter once per capacity (default: 200000 and 16384), each into a
// fresh word index. Prints "key<TAB>value" lines: docs, raw_bytes, load_s,
// and per capacity the seconds, MB/s and documents/s of indexing, the
// batches, the index bytes per input byte, and the peak RSS of the
// process. Build Release for figures.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/api_pkgs.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/dbgen.h"
#include "engine/index/fwinv.h"
#include "engine/index/prti.h"
#include "engine/storage/vdb.h"

namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_html(const std::string& f) {
  return f.size() > 4 && (f.compare(f.size() - 5, 5, ".html") == 0 || f.compare(f.size() - 4, 4, ".htm") == 0);
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

long dir_bytes(const std::string& dir, const std::string& root) {
  long n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(root + ".", 0) == 0 && e.path().extension() != ".ddd")
      n += long(e.file_size());
  return n;
}

long load(_GsvRec* gsv, VDB* ddd, const std::string& corpus, long* docs) {
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(corpus))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  long raw = 0;
  std::string text;
  for (size_t i = 0; i < files.size(); i++) {
    std::ifstream f(files[i], std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    long r = long(i);
    if (VDBN_write_integer(gsv, ddd, "_DOCID", r, r + 1) < 0 || VDBN_write_integer(gsv, ddd, "_SECURITY", r, 0) < 0 ||
        VDBN_write_string(gsv, ddd, "DOCFORMAT", r, is_html(files[i]) ? "html" : "") < 0 ||
        VDBN_write_entry(gsv, ddd, "DOC", r, text.data(), long(text.size())) < 0)
      return -1;
    raw += long(text.size());
  }
  *docs = long(files.size());
  return raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_index CORPUSDIR STYLE [CAPACITY...]\n");
    return 1;
  }
  ZelApiPackages();
  _GsvRec* gsv = nullptr;
  UtlInitOptions options{};
  options.debug = UTL_DEBUG_NOBANNER;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &options) < 0 || !gsv) return 2;
  MsgClassPushMask(gsv, (1u << MC_FATAL) | (1u << MC_ERROR));
  std::string style = fs::absolute(argv[2]).lexically_normal().string();
  std::string work = fs::temp_directory_path().string() + "/bench_index." + std::to_string(getpid());
  fs::create_directories(work);
  std::vector<long> caps;
  for (int i = 3; i < argc; i++) caps.push_back(std::atol(argv[i]));
  if (caps.empty()) caps = {200000, 16384};
  VDB* ddd = nullptr;
  double t0 = now();
  long docs = 0, raw = -1;
  if (DBGEN_mkddd(gsv, style.c_str(), (work + "/p").c_str(), &ddd) == 0) raw = load(gsv, ddd, argv[1], &docs);
  if (raw < 0 || DDD_write_dddstamp(gsv, ddd, 1) < 0) {
    std::fprintf(stderr, "bench_index: the corpus cannot be loaded\n");
    return 2;
  }
  std::printf("docs\t%ld\nraw_bytes\t%ld\nload_s\t%.3f\n", docs, raw, now() - t0);
  int rc = 0;
  for (size_t i = 0; i < caps.size() && rc == 0; i++) {
    std::string root = "i" + std::to_string(i), did = work + "/" + root + ".did";
    FwiArgs a{};
    a.ddd = ddd;
    a.did_path = did.c_str();
    a.capacity = caps[i];
    double t = now();
    rc = FWI_startup(gsv, &a) == 0 && FWI_driver(gsv, &a) == 0 ? 0 : 2;
    FWI_shutdown(gsv, &a);
    double s = now() - t;
    long bytes = dir_bytes(work, root);
    std::printf("capacity\t%ld\nindex_s\t%.3f\nindex_mb_s\t%.1f\ndocs_s\t%.0f\nbatches\t%ld\nwords\t%ld\n"
                "index_per_input\t%.3f\npeak_rss_mb\t%.1f\n",
                caps[i], s, double(raw) / 1e6 / s, double(docs) / s, a.batches, a.words,
                double(bytes) / double(raw), peak_rss_mb());
  }
  VDB_close(gsv, ddd, 0);
  fs::remove_all(work);
  UTL_destroy(gsv, 0);
  return rc;
}
