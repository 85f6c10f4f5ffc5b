// Date import benchmark: VDATE_import of mixed date texts (numeric forms,
// month names, clock times, zones, relative words), reported as
// nanoseconds per import and imports per second.
//
// Usage: bench_date_bench [iterations]   (default 1000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/base/text/date.h"
#include "engine/base/kernel/utl.h"

// Cycles through the sample texts in one timed loop, importing each into a fresh value, and prints
// the mean cost per text with the loop overhead included. A failed import is counted and the run
// goes on, but a single failure makes the exit code 1. A count below 1, which includes an argument
// that is not a number, becomes 1.
int main(int argc, char** argv) {
  long iters = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (iters < 1) iters = 1;
  static const char* const kTexts[] = {
      "12/31/98",
      "19980704",
      "980704",
      "4 Jul 1998 10:30",
      "Sat, 04 Jul 1998 10:30:00 -0500",
      "July 4, 1998 12:30 PM",
      "041030Z JUL 1998",
      "12-25-1998",
      "today+3",
      "Jul 1998",
  };
  const long n = sizeof kTexts / sizeof kTexts[0];
  _GsvRec* gsv = nullptr;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) {
    std::fprintf(stderr, "kernel start failed\n");
    return 1;
  }
  if (!gsv->dates) VDATE_initialize(gsv);
  VDATE_set_gmtoff(gsv, 0);
  long failed = 0;
  unsigned long sum = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iters; ++i) {
    VDATE v = 0;
    if (VDATE_import(gsv, kTexts[i % n], &v) != 0) failed++;
    // Summing uses every result and gives a checksum for comparing runs; today+3 makes it change
    // with the date.
    sum += v;
  }
  auto t1 = std::chrono::steady_clock::now();
  double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
              double(iters);
  std::printf("VDATE_import: %.1f ns/text, %.0f texts/s (%ld texts, %ld "
              "failed, checksum %lu)\n",
              ns, 1e9 / ns, iters, failed, sum % 1000003);
  UTL_destroy(gsv, 0);
  return failed ? 1 : 0;
}
