// Bulk memory: unit-aligned mappings with large pages, and the list of
// freed mappings kept for reuse (contract in bulk.h).
//
// Invariants: every kept mapping is a whole number of units, aligned to a
// unit, and no longer used; `g_kept_bytes` is the sum of their sizes and
// never passes BULK_KEEP; at most kSlots mappings are kept.
#include "engine/base/memory/bulk.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kSlots = 32;

struct Kept {
  void* p;
  size_t size;
};

std::mutex g_mutex;
Kept g_kept[kSlots];
int g_count = 0;
size_t g_kept_bytes = 0;

size_t mapping_size(size_t n) { return (n + BULK_UNIT - 1) / BULK_UNIT * BULK_UNIT; }

// A fresh unit-aligned mapping of `size` bytes (zeroed by the system).
void* map_fresh(size_t size) {
  size_t over = size + BULK_UNIT;
  void* raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto at = reinterpret_cast<uintptr_t>(raw);
  uintptr_t start = (at + BULK_UNIT - 1) & ~uintptr_t(BULK_UNIT - 1);
  if (start > at) munmap(raw, start - at);
  size_t tail = at + over - (start + size);
  if (tail) munmap(reinterpret_cast<void*>(start + size), tail);
  void* p = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
  return p;
}

// `size` bytes from the smallest kept mapping that holds them, taken off
// the list; the rest of a larger mapping stays on it as a mapping of its
// own (sizes are whole units, so the rest is aligned). Null when none.
void* take_kept(size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int best = -1;
  for (int i = 0; i < g_count; i++)
    if (g_kept[i].size >= size && (best < 0 || g_kept[i].size < g_kept[best].size)) best = i;
  if (best < 0) return nullptr;
  Kept& k = g_kept[best];
  void* p = k.p;
  g_kept_bytes -= size;
  if (k.size > size) {
    k.p = static_cast<char*>(k.p) + size;
    k.size -= size;
  } else {
    k = g_kept[--g_count];
  }
  return p;
}

// Puts a freed mapping on the list; false when the list is full.
bool keep(void* p, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_count == kSlots || g_kept_bytes + size > BULK_KEEP) return false;
  g_kept[g_count++] = {p, size};
  g_kept_bytes += size;
  return true;
}

}  // namespace

void* BULK_alloc(size_t n) {
  if (n < BULK_MIN) return std::malloc(n ? n : 1);
  size_t size = mapping_size(n);
  if (void* p = take_kept(size)) return p;
  return map_fresh(size);
}

void* BULK_calloc(size_t n) {
  if (n < BULK_MIN) return std::calloc(1, n ? n : 1);
  size_t size = mapping_size(n);
  if (void* p = take_kept(size)) {
    std::memset(p, 0, n);
    return p;
  }
  return map_fresh(size);
}

void BULK_free(void* p, size_t n) {
  if (!p) return;
  if (n < BULK_MIN) return std::free(p);
  size_t size = mapping_size(n);
  if (!keep(p, size)) munmap(p, size);
}

void BULK_trim() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < g_count; i++) munmap(g_kept[i].p, g_kept[i].size);
  g_count = 0;
  g_kept_bytes = 0;
}

size_t BULK_kept() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_kept_bytes;
}
