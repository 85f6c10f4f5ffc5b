// Low-level allocation (MEM_*): three replaceable functions with a live
// allocation count and an optional limit, kept in the kernel record and
// guarded by its memory mutex. Small byte helpers live here too.
#include <cstdlib>
#include <cstring>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

void* osd_malloc(size_t n) { return std::malloc(n); }
void osd_free(void* p) { std::free(p); }
void* osd_realloc(void* p, size_t n) { return std::realloc(p, n); }

}  // namespace

int MEM_initialize(_GsvRec* gsv, MemAllocFn alloc, MemFreeFn free,
                   MemReallocFn realloc) {
  gsv->mem_alloc = alloc ? alloc : osd_malloc;
  gsv->mem_free = free ? free : osd_free;
  // A caller's own allocate/free pair without reallocate gets none, so that
  // MEM_realloc copies through the pair rather than mixing allocators.
  gsv->mem_realloc = realloc ? realloc : (alloc || free ? nullptr : osd_realloc);
  gsv->mem_limit = 0;
  gsv->mem_live = 0;
  MutexInit(gsv, &gsv->mem_mutex, 1);
  return 0;
}

void* MEM_alloc(_GsvRec* gsv, size_t size, unsigned flags) {
  if (size == 0) {
    UTL_internal_error(gsv, -1, "0-length MEM_alloc()");
    return nullptr;
  }
  // The default allocator zeroes through calloc, which need not touch
  // fresh pages (a large cache is then paid for as it is used).
  bool zero = flags & MEM_ZERO;
  bool calloced = zero && gsv->mem_alloc == osd_malloc;
  MutexLock(gsv, &gsv->mem_mutex);
  void* p = nullptr;
  if (gsv->mem_limit <= 0 || gsv->mem_live < gsv->mem_limit) {
    p = calloced ? std::calloc(1, size) : gsv->mem_alloc(size);
    if (p) gsv->mem_live++;
  }
  MutexUnlock(gsv, &gsv->mem_mutex);
  if (p && zero && !calloced) std::memset(p, 0, size);
  return p;
}

void MEM_free(_GsvRec* gsv, void* ptr) {
  if (!ptr) return;
  MutexLock(gsv, &gsv->mem_mutex);
  gsv->mem_free(ptr);
  gsv->mem_live--;
  MutexUnlock(gsv, &gsv->mem_mutex);
}

void* MEM_realloc(_GsvRec* gsv, void* ptr, size_t new_size, size_t old_size,
                  unsigned flags) {
  if (!ptr) return MEM_alloc(gsv, new_size, flags);
  if (new_size == 0) {
    UTL_internal_error(gsv, -1, "0-length MEM_alloc()");
    return nullptr;
  }
  void* p = nullptr;
  if (gsv->mem_realloc) {
    MutexLock(gsv, &gsv->mem_mutex);
    p = gsv->mem_realloc(ptr, new_size);
    MutexUnlock(gsv, &gsv->mem_mutex);
  } else {
    p = MEM_alloc(gsv, new_size, 0);
    if (p) {
      std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
      MEM_free(gsv, ptr);
    }
  }
  if (p && (flags & MEM_ZERO) && new_size > old_size)
    std::memset(static_cast<char*>(p) + old_size, 0, new_size - old_size);
  return p;
}

int MEM_safety(_GsvRec* gsv, int limit) {
  if (limit) gsv->mem_limit = limit;
  return (gsv->mem_limit > 0 && gsv->mem_live >= gsv->mem_limit) ? MSG_FAIL : 0;
}

void MEM_dump(_GsvRec* gsv) {
  MSG_message(gsv, MC_DEBUG, MN_MEM_DUMP, gsv->mem_live, gsv->mem_limit);
}

int MEM_debug(_GsvRec*, int value) { return value; }

void MEM_destroy(_GsvRec* gsv) {
  if (!gsv) return;
  MemFreeFn free_fn = gsv->mem_free ? gsv->mem_free : osd_free;
  MutexDestroy(gsv, &gsv->mem_mutex);
  std::memset(static_cast<void*>(gsv), 0, sizeof *gsv);
  free_fn(gsv);
}

uint32_t MEM_threep(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
}

void MEM_set_threep(void* p, uint32_t value) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = value & 0xFF;
  b[1] = (value >> 8) & 0xFF;
  b[2] = (value >> 16) & 0xFF;
}

void xMemmove(void* dest, const void* src, size_t n) {
  if (n) std::memmove(dest, src, n);
}
