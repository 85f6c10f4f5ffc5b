// The plug-in's own cost per results page, in process and without a web
// server: the demo configuration (server/demo/tarnlow.ini.in) over a
// collection, and the requests of bench/qs_search_load.sh (a results page
// of ResultCount documents for one word, the words in turn) through
// HttpRequest over an adapter that drops the output. What is timed is
// everything the plug-in does for a request: attribute decoding, the
// service manager, the session pool's slot and child session, the search,
// the field reads and the template.
//
// Usage: bench_qsearch_page_bench COLLECTION WORDS [requests [threads
//                                  [sessions [count [mix]]]]]
//   COLLECTION a collection folder (e.g. made by `zelbench index`);
//   WORDS one word a line (the second column of the query file's "word"
//   and "rare" lines); requests 20000 in all; threads 1; sessions (the
//   pool's slots) the thread count; count (ResultCount) 10; "mix": the
//   requests of scripts/load.sh instead (bench/qsearch_load.lua: result
//   pages 1-3 of a word, then the view of its first document).
// Prints microseconds per request and requests per second (each thread
// runs requests / threads of them), the process's CPU time per request
// (steadier than the wall time on a loaded machine), and the bytes of one
// page, so that a page that lost its results shows. Run it in a Release
// build, pinned (taskset) for one thread.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/adapter/http_adapter.h"
#include "server/service/svcmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullAdapter : public CHttpAdapter {
 public:
  NullAdapter(const std::string& config, std::string query) : config_(config), query_(std::move(query)) {}
  int GetServerVariable(const char* name, char* buf, unsigned long* size) override {
    const char* v = Value(name);
    if (!v) return 0;
    size_t n = std::strlen(v);
    if (n + 1 > *size) {
      *size = n + 1;
      return 0;
    }
    std::memcpy(buf, v, n + 1);
    *size = n + 1;
    return 1;
  }
  int IsPersistent() override { return 1; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void* data, unsigned long len) override {
    bytes_ += len;
    if (keep_) page_.append(static_cast<const char*>(data), len);
    return 1;
  }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
  size_t bytes_ = 0;
  bool keep_ = false;
  std::string page_;

 private:
  const char* Value(const char* name) {
    if (!std::strcmp(name, "configPath")) return config_.c_str();
    if (!std::strcmp(name, "REQUEST_METHOD")) return "GET";
    if (!std::strcmp(name, "QUERY_STRING")) return query_.c_str();
    if (!std::strcmp(name, "SCRIPT_NAME")) return "/qsearch";
    if (!std::strcmp(name, "SERVER_NAME")) return "127.0.0.1";
    if (!std::strcmp(name, "SERVER_PORT")) return "8080";
    if (!std::strcmp(name, "REMOTE_ADDR")) return "127.0.0.1";
    return nullptr;
  }
  std::string config_, query_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s COLLECTION WORDS [requests [threads [sessions [count]]]]\n", argv[0]);
    return 2;
  }
  std::string coll = argv[1];
  std::vector<std::string> words;
  {
    std::ifstream in(argv[2]);
    for (std::string w; std::getline(in, w);)
      if (!w.empty()) words.push_back(w);
  }
  if (words.empty()) {
    std::fprintf(stderr, "no words in %s\n", argv[2]);
    return 2;
  }
  long requests = argc > 3 ? std::atol(argv[3]) : 20000;
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  int sessions = argc > 5 ? std::atoi(argv[5]) : threads;
  std::string count = argc > 6 ? argv[6] : "10";
  bool mix = argc > 7 && std::strcmp(argv[7], "mix") == 0;

  std::stringstream tpl;
  tpl << std::ifstream(QS_SOURCE "/server/demo/tarnlow.ini.in").rdbuf();
  std::string ini_text = Replace(Replace(Replace(tpl.str(), "@ZELHOME@", QS_INSTALL), "@TEMPLATES@",
                                         QS_INSTALL "/share/qsearch/templates"),
                                 "@DOCS@", coll);
  ini_text = Replace(ini_text, "Sessions=4", "Sessions=" + std::to_string(sessions));
  // The catalogue: the host finds it beside its program, this program is
  // outside the install tree.
  ini_text = Replace(ini_text, "[Common]\n", "[Common]\ncardaHome=" QS_INSTALL "/common\n");
  std::string ini = "/tmp/qsearch_page_bench" + std::to_string(::getpid()) + ".ini";
  std::ofstream(ini) << ini_text;

  std::vector<std::string> queries;
  for (const std::string& w : words) {
    if (!mix) {
      queries.push_back("Template=results.htm&ResultCount=" + count + "&QueryText=" + w);
      continue;
    }
    for (int page = 0; page < 3; ++page)
      queries.push_back("Template=results.htm&QueryText=" + w + "&ResultStart=" + std::to_string(page * 10 + 1));
    queries.push_back("action=view&QueryZip=" + w + "&DocOffset=1");
  }
  {
    NullAdapter start(ini, queries[0]);
    start.keep_ = true;
    start.Initialize(1);
    if (HttpAppInit(&start, 0, nullptr, nullptr, 1) != 0) {
      std::fprintf(stderr, "start-up failed: %s\n", start.page_.c_str());
      return 1;
    }
  }
  std::atomic<long> bad{0};
  auto run = [&](long n, size_t first) {
    for (long i = 0; i < n; ++i) {
      NullAdapter a(ini, queries[(first + size_t(i)) % queries.size()]);
      a.Initialize(1);
      HttpRequest(&a);
      if (a.bytes_ == 0) bad++;
    }
  };
  {
    NullAdapter a(ini, queries[0]);
    a.keep_ = true;
    a.Initialize(1);
    HttpRequest(&a);
    bool results = a.page_.find("class=\"result\"") != std::string::npos;
    bool error = a.page_.find("<h3>") != std::string::npos;
    std::printf("page of \"%s\": %zu bytes%s%s\n", words[0].c_str(), a.page_.size(),
                results ? ", with results" : ", WITHOUT results", error ? ", WITH an error block" : "");
  }
  run(long(queries.size()) * 2, 0);  // every slot's session made, template cached
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  double c0 = cpu();
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(run, requests / threads, size_t(t) * 7);
  for (auto& t : pool) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double c = cpu() - c0;
  long done = requests / threads * threads;
  std::printf("%ld requests on %d thread(s), %d session(s), ResultCount %s: %.1f us per request "
              "(per thread), %.0f requests/s, %.1f us of CPU time per request%s\n",
              done, threads, sessions, count.c_str(), s * 1e6 * threads / double(done), double(done) / s,
              c * 1e6 / double(done), bad ? ", SOME PAGES EMPTY" : "");
  HttpAppCleanup();
  std::remove(ini.c_str());
  return 0;
}
