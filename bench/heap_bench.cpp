// Heap and message benchmark: nanoseconds per operation of the engine heap
// against malloc/free for a realistic mix (a live set of a few thousand
// blocks, mostly small, some up to 8 KB, allocations and frees in random
// order), and of formatting one message through the positional formatter
// and delivering one message to a handler.
//
// Usage: bench_heap_bench [operations]   (default 2000000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Op {
  bool alloc;
  size_t size;
  size_t slot;
};

// The same operation script for both allocators.
std::vector<Op> Script(size_t n, size_t live_target) {
  std::mt19937 rng(7);
  std::vector<Op> ops;
  ops.reserve(n);
  size_t live = 0;
  for (size_t i = 0; i < n; ++i) {
    bool alloc = live < live_target / 2 || (live < live_target * 2 && rng() % 2);
    size_t size = 0;
    if (alloc) {
      unsigned r = rng() % 100;
      size = r < 60 ? 1 + rng() % 64 : r < 90 ? 65 + rng() % 960 : 1025 + rng() % 7000;
      ++live;
    } else {
      --live;
    }
    ops.push_back({alloc, size, rng()});
  }
  return ops;
}

template <class A, class F>
double Run(const std::vector<Op>& ops, A alloc, F release) {
  std::vector<void*> live;
  live.reserve(ops.size());
  auto t0 = Clock::now();
  for (const Op& op : ops) {
    if (op.alloc) {
      void* p = alloc(op.size);
      static_cast<char*>(p)[0] = 1;
      live.push_back(p);
    } else if (!live.empty()) {
      size_t k = op.slot % live.size();
      release(live[k]);
      live[k] = live.back();
      live.pop_back();
    }
  }
  auto t1 = Clock::now();
  for (void* p : live) release(p);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops.size());
}

void Quiet(_GsvRec*, void*, MessageClass, int, const char*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000;
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.msg_handler = Quiet;
  _GsvRec* gsv = nullptr;
  if (UTL_init(&gsv, nullptr, nullptr, nullptr, &o) != 0 || !gsv) return 1;

  std::printf("operations: %zu\n", n);
  for (size_t live : {1000, 20000}) {
    std::vector<Op> ops = Script(n, live);
    Heap* h = HEAP_create(gsv, 0, 0, "bench");
    double heap_ns = Run(ops, [&](size_t s) { return HEAP_alloc(gsv, h, s, -1); },
                         [&](void* p) { HEAP_free(gsv, h, p); });
    HEAP_destroy(gsv, h);
    double malloc_ns = Run(ops, [](size_t s) { return std::malloc(s); },
                           [](void* p) { std::free(p); });
    std::printf("live ~%5zu blocks: engine heap %.1f ns/op, malloc %.1f ns/op\n", live, heap_ns,
                malloc_ns);
  }

  char buf[MSG_TEXT_MAX];
  const int reps = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i)
    MSG_sprintf(gsv, buf, MN_HEAP_DUMP, "HEAP0", 123456L, 120000L, i, 3);
  auto t1 = Clock::now();
  for (int i = 0; i < reps; ++i) MSG_message(gsv, MC_INFO, MSG_FORMAT, "%$2s: %$1d items", i, "x");
  auto t2 = Clock::now();
  std::printf("format one catalogue message (5 positional args): %.1f ns/op\n",
              std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
  std::printf("issue one message to a handler (2 positional args): %.1f ns/op\n",
              std::chrono::duration<double, std::nano>(t2 - t1).count() / reps);
  UTL_destroy(gsv, 1);
  return 0;
}
