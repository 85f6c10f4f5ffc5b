// Benchmarks of the in-memory structures: SortQsort4 against std::sort on
// 1e7 32-bit values, dimension-set writes and reads of 1e7 positions, and
// bit-vector AND/OR/count over 16 M bits.  Prints one line per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/base/structs/bit.h"
#include "engine/base/structs/dim.h"
#include "engine/base/structs/sort.h"
#include "engine/base/kernel/utl.h"

namespace {

// Times the engine's sort, dimension sets and bit vectors on random data, each case run through
// timed(), which calls a lambda and returns its wall-clock seconds. Inputs and buffers are
// prepared outside the lambdas, so only the engine calls and their loops are measured. The
// generator has a fixed seed and is used in sequence, so adding or moving a draw changes the later
// data.
double secondsOf(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F> double timed(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return secondsOf(t0);
}

}  // namespace

int main(int argc, char **argv) {
  // Counts and positions are passed on as 32-bit values and the widest case below spans 3 * n
  // positions, so n must not exceed 1431655765.
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000000;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  _GsvRec *gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) < 0 || !gsv) return 1;

  std::mt19937 rng(1);
  std::vector<uint32_t> base(n);
  for (auto &x : base) x = rng();
  // Runs codes 1 and 3: the first is checked against unsigned order, the second against signed
  // order.
  for (int code = 1; code <= 3; code += 2) {
    std::vector<uint32_t> a = base, b = base;
    double ours = timed([&] { SortQsort4(gsv, a.data(), (uint32_t)n, code); });
    double std_ = timed([&] {
      if (code == 1) std::sort(b.begin(), b.end());
      else std::sort(b.begin(), b.end(), [](uint32_t x, uint32_t y) { return (int32_t)x < (int32_t)y; });
    });
    std::printf("SortQsort4 code %d, %zu values: %.3f s (std::sort %.3f s)%s\n", code, n, ours, std_,
                a == b ? "" : "  MISMATCH");
  }
  std::vector<uint32_t> few(n);
  // Only 16 distinct values, to time the sort on heavy duplication.
  for (auto &x : few) x = rng() % 16;
  double dup = timed([&] { SortQsort4(gsv, few.data(), (uint32_t)n, 1); });
  std::printf("SortQsort4, %zu values of 16 kinds: %.3f s\n", n, dup);

  for (uint32_t step : {1u, 3u})
  for (int kind : {TDIM_BITS, TDIM_BYTES}) {
    Tdim *s = nullptr;
    TdimCreate(gsv, &s, kind);
    double w = timed([&] {
      // Every seventh write stores 0 and the others 1 to 100: i = 14 writes 0, i = 15 writes 16.
      for (uint32_t i = 0; i < n; i++) TdimWrite1(gsv, s, i * step, (i % 7) ? 1 + i % 100 : 0);
    });
    uint64_t sum = 0;
    double r = timed([&] {
      uint32_t v;
      for (uint32_t i = 0; i < n; i++) {
        TdimRead1(gsv, s, i * step, &v);
        // The sum is printed below, which keeps the reads from being dropped as unused.
        sum += v;
      }
    });
    // One byte or one bit per position, bits rounded up to whole bytes: 30 positions need 30 bytes
    // or 4.
    std::vector<unsigned char> buf(kind == TDIM_BYTES ? step * n : (step * n + 7) / 8);
    double rr = timed([&] { TdimRead(gsv, s, 0, (uint32_t)(step * n), buf.data()); });
    std::printf("Tdim %s, every %u: %zu single writes %.3f s, reads %.3f s, one range read %.3f s (sum %llu)\n",
                kind == TDIM_BITS ? "bits" : "bytes", step, n, w, r, rr, (unsigned long long)sum);
    TdimDestroy(gsv, s);
  }

  {
    Tdim *s = nullptr;
    TdimCreate(gsv, &s, TDIM_BYTES);
    uint32_t m = (uint32_t)(n / 10);
    double w = timed([&] {
      // Runs from m down to 1; position 0 is not written, since an unsigned i could not end the
      // loop by going below zero.
      for (uint32_t i = m; i > 0; i--) TdimWrite1(gsv, s, i, i % 100);
    });
    std::printf("Tdim bytes: %u single writes in descending order %.3f s\n", m, w);
    TdimDestroy(gsv, s);
  }

  // 16777216 bits, or 2 MiB per vector.
  const uint32_t bits = 16u << 20;
  std::vector<unsigned char> x(bits / 8), y(bits / 8);
  for (auto &c : x) c = (unsigned char)rng();
  for (auto &c : y) c = (unsigned char)rng();
  double tand = timed([&] { for (int i = 0; i < 10; i++) BIT_merge(gsv, x.data(), y.data(), bits, BIT_OP_AND); });
  double tor = timed([&] { for (int i = 0; i < 10; i++) BIT_merge(gsv, x.data(), y.data(), bits, BIT_OP_OR); });
  uint64_t cnt = 0;
  double tcnt = timed([&] { for (int i = 0; i < 10; i++) cnt += BIT_count(gsv, x.data(), bits); });
  std::printf("16 M bits x10: AND %.3f s, OR %.3f s, count %.3f s (%llu)\n", tand, tor, tcnt,
              (unsigned long long)cnt);
  UTL_destroy(gsv, 1);
  return 0;
}
