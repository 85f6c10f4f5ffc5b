// Session benchmark: microseconds per spawn and free of a child session
// (what the plug-in does once per request, no security query), per
// ZelSessionGetInfo plus ZelSessionGetInfoFree (the guard and output-record
// overhead), and, as the floor of the same run, per malloc and free of a
// block of the session record's size.
//
// Usage: bench_session_bench [pairs [home]]   (default 200000 pairs)
// The engine home (an install tree holding common/english/zel10.rsd) is the
// second argument, else ZEL10ZELHOME, else build/install.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::time_point t0, long n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 200000;
  if (n <= 0) n = 1;
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  const char* home = argc > 2 ? argv[2] : std::getenv("ZEL10ZELHOME");
  a.home = home ? home : "build/install";
  ZelSessionRec* root = nullptr;
  int rc = ZelSessionNew(&root, &a);
  if (rc != 0) {
    std::fprintf(stderr, "ZelSessionNew failed: %d\n", rc);
    return 1;
  }
  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);

  auto t0 = Clock::now();
  for (long i = 0; i < n; i++) {
    ZelSessionRec* child = nullptr;
    if (ZelSessionSpawn(root, &child, &sa) != 0 || ZelSessionFree(child) != 0) {
      std::fprintf(stderr, "spawn/free failed at %ld\n", i);
      return 1;
    }
  }
  double spawn = Us(t0, n);

  _ZelSessionGetInfoArg ia{};
  ZelRecInit(&ia);
  t0 = Clock::now();
  for (long i = 0; i < n; i++) {
    _ZelSessionGetInfoOut* out = nullptr;
    if (ZelSessionGetInfo(root, &ia, &out) != 0 || ZelSessionGetInfoFree(out) != 0) {
      std::fprintf(stderr, "get info failed at %ld\n", i);
      return 1;
    }
  }
  double info = Us(t0, n);

  t0 = Clock::now();
  for (long i = 0; i < n; i++) {
    void* volatile p = std::malloc(sizeof(ZelSessionRec));
    static_cast<char*>(p)[0] = 1;
    std::free(p);
  }
  double floor = Us(t0, n);
  ZelSessionFree(root);

  std::printf("pairs\t%ld\n", n);
  std::printf("spawn_free_us\t%.3f\n", spawn);
  std::printf("getinfo_free_us\t%.3f\n", info);
  std::printf("malloc_free_us\t%.4f\n", floor);
  std::printf("spawn_free_vs_floor\t%.1f\n", floor > 0 ? spawn / floor : 0.0);
  return 0;
}
