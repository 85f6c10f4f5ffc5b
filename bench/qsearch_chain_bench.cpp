// The service manager's own cost per request: requests through an action
// of one component that does nothing (the test component "ret 0"), in
// process over an adapter that drops the output. What is timed is the
// manager's road: the two stack copies, the Config wrapper, the Web and
// Request name spaces, the component call and the delivery record.
//
// Usage: bench_qsearch_chain_bench [requests] [threads]
//   (default 200000 requests on 1 thread)
// Prints microseconds per request and requests per second. Run it in a
// Release build; the component library comes from the build tree.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/adapter/http_adapter.h"
#include "server/service/svcmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullAdapter : public CHttpAdapter {
 public:
  NullAdapter(const std::string& config, const char* query) : config_(config), query_(query) {
    ParseAttributes(query_.data());
  }
  int GetServerVariable(const char* name, char* buf, unsigned long* size) override {
    std::string v = std::string(name) == "configPath" ? config_
                    : std::string(name) == "SERVER_NAME" ? "127.0.0.1"
                    : std::string(name) == "SERVER_PORT" ? "80" : "";
    if (v.empty() || v.size() + 1 > *size) {
      if (!v.empty()) *size = v.size() + 1;
      return 0;
    }
    std::snprintf(buf, *size, "%s", v.c_str());
    *size = v.size() + 1;
    return 1;
  }
  int IsPersistent() override { return 1; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void*, unsigned long) override { return 1; }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }

 private:
  std::string config_, query_;
};

}  // namespace

int main(int argc, char** argv) {
  long requests = argc > 1 ? std::atol(argv[1]) : 200000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  std::string ini = "/tmp/qsearch_chain_bench" + std::to_string(::getpid()) + ".ini";
  std::ofstream(ini) << "[Common]\ncharmap=8859\ncardaHome=" << QS_INSTALL << "/common\n[KVAPP\\2.0.0\\Actions(1)]\nname=noop\nspec=DLL:"
                     << QS_TESTDRV << ":ret 0\n";
  {
    NullAdapter start(ini, "x=1");
    if (HttpAppInit(&start, 0, nullptr, nullptr, 1) != 0) {
      std::fprintf(stderr, "start-up failed\n");
      return 1;
    }
  }
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      NullAdapter a(ini, "action=noop&x=1&y=2");
      HttpRequest(&a);
    }
  };
  run(1000);  // the action's set-up and warm caches
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(run, requests / threads);
  for (auto& t : pool) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%ld requests on %d thread(s): %.2f us per request, %.0f requests/s\n", requests, threads,
              s * 1e6 * threads / double(requests), double(requests) / s);
  HttpAppCleanup();
  std::remove(ini.c_str());
  return 0;
}
