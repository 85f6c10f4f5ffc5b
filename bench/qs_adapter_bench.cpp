// The plug-in's request and response text: attribute decoding of a 1 MB
// query string (MB/s), and HTML-safe and URL-safe writes through the
// adapter (MB/s of input per second of processor time, output to a sink
// that keeps nothing), for text
// without markup and for text of which every eighth byte needs escaping.
//
// Usage: bench_qs_adapter_bench [rounds]   (default 20)
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/adapter/http_adapter.h"

namespace {

class SinkAdapter : public CHttpAdapter {
 public:
  unsigned long written = 0;
  int GetServerVariable(const char*, char*, unsigned long*) override { return 0; }
  int IsPersistent() override { return 0; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void*, unsigned long len) override {
    written += len;
    return 1;
  }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
};

// This thread's processor time: the figures hold on a machine busy with
// other work.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A query of `bytes` bytes: short attributes with "+" and "%XX" forms.
std::string Query(size_t bytes) {
  std::string q;
  for (int i = 0; q.size() < bytes; ++i)
    q += "QueryText" + std::to_string(i % 100) + "=apple+pie%20and%26more&n=" + std::to_string(i) + "&";
  q.resize(bytes);
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  const size_t kMB = 1000 * 1000;

  std::string q = Query(kMB);
  std::vector<char> buf(q.size() + 1);
  double parse = 0;
  int attrs = 0;
  for (int r = 0; r < rounds; ++r) {
    std::copy(q.begin(), q.end(), buf.begin());
    buf[q.size()] = 0;
    SinkAdapter a;
    double t0 = CpuNow();
    a.ParseAttributes(buf.data());
    parse += CpuNow() - t0;
    attrs = a.GetAttributeCount();
  }
  std::printf("ParseAttributes, 1 MB query (%d attributes): %8.1f MB/s\n", attrs,
              double(rounds) * double(kMB) / 1e6 / parse);

  std::string plain(kMB, 'a'), marked(kMB, 'a');
  for (size_t i = 0; i < marked.size(); i += 8) marked[i] = "<>&\""[(i / 8) % 4];
  struct {
    const char* what;
    const std::string* text;
    bool html;
  } rows[] = {{"WriteHtmlSafe, no markup  ", &plain, true},
              {"WriteHtmlSafe, 1 byte in 8", &marked, true},
              {"WriteUrlSafe, letters     ", &plain, false},
              {"WriteUrlSafe, 1 byte in 8 ", &marked, false}};
  for (const auto& row : rows) {
    SinkAdapter a;
    double t0 = CpuNow();
    for (int r = 0; r < rounds; ++r)
      for (size_t off = 0; off < row.text->size(); off += 4096) {
        const char* p = row.text->data() + off;
        unsigned long n = std::min<size_t>(4096, row.text->size() - off);
        if (row.html) a.WriteHtmlSafe(p, n);
        else a.WriteUrlSafe(p, n);
      }
    double s = CpuNow() - t0;
    std::printf("%s (4 KiB writes): %8.1f MB/s in, %.2f bytes out per byte\n", row.what,
                double(rounds) * double(kMB) / 1e6 / s, double(a.written) / (double(rounds) * double(kMB)));
  }
  return 0;
}
