// Formatter benchmark: nanoseconds per STR_sprintf of one typical message
// line (sequential and positional directives), next to the C library's
// snprintf for scale.
//
// Usage: bench_str_bench [iterations]   (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/base/text/str.h"

namespace {

// Measures the average cost of formatting one message line with STR_sprintf and with snprintf.
// ns_per_op runs a lambda the given number of times and divides the elapsed time by that count, so
// loop overhead is included and the count must not be zero.
template <class F>
double ns_per_op(long iters, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) f(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(iters);
}

// Volatile, so each call's result has to be stored and the calls cannot be dropped.
volatile int sink;

}  // namespace

int main(int argc, char** argv) {
  long iters = argc > 1 ? std::atol(argv[1]) : 1000000;
  // Text that is not a number reads as 0 and also ends up as one iteration.
  if (iters < 1) iters = 1;
  char buf[256];
  const char* file = "/var/zel/collections/news/parts/p0001.ddd";

  double seq = ns_per_op(iters, [&](long i) {
    sink = STR_sprintf(nullptr, buf, sizeof buf,
                       "%s (%s): cannot open \"%s\" at offset %ld (%d)", "zelidx",
                       "12-Dec-2026 10:44:27", file, long(i) * 512, -32738);
  });
  double pos = ns_per_op(iters, [&](long i) {
    sink = STR_sprintf(nullptr, buf, sizeof buf,
                       "Database %$2s: record %$1d of %$3d is damaged", int(i), file, 90000);
  });
  // Same format and arguments as the sequential case, so only those two compare directly.
  double libc = ns_per_op(iters, [&](long i) {
    sink = std::snprintf(buf, sizeof buf,
                         "%s (%s): cannot open \"%s\" at offset %ld (%d)", "zelidx",
                         "12-Dec-2026 10:44:27", file, long(i) * 512, -32738);
  });
  std::printf("STR_sprintf message line (sequential): %8.1f ns/op\n", seq);
  std::printf("STR_sprintf message line (positional): %8.1f ns/op\n", pos);
  std::printf("snprintf same line (reference):        %8.1f ns/op\n", libc);
  return 0;
}
