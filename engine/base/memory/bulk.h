// Bulk memory: large arrays that are filled at once and worked over in
// bulk (an inverter's batch cells and its segment of records).
//
// A block of BULK_MIN bytes or more is a mapping of its own, a whole number
// of BULK_UNIT (2 MiB) units aligned to a unit, which the system is asked
// to back with large pages: it is then faulted in once per unit rather
// than once per 4 KiB page (a fault is costly under a hypervisor). A
// smaller block comes from malloc.
//
// Freed mappings are kept for the next request, up to BULK_KEEP bytes in
// all, so that the memory of one batch or segment serves the next without
// being faulted in again; a request is cut from the smallest kept mapping
// that holds it. BULK_trim gives the kept mappings back. The keep list is the
// process's (mappings are), guarded by a mutex.
//
// Contents: BULK_alloc leaves them undefined; BULK_calloc zeroes them.
// BULK_free takes the size the block was asked for. Null when memory is
// short; nothing is reported (callers have their own message).
#ifndef ZEL_ENGINE_BASE_BULK_H
#define ZEL_ENGINE_BASE_BULK_H

#include <cstddef>
#include <new>

enum : size_t {
  BULK_UNIT = size_t(2) << 20,   // mapping granule: one large page
  BULK_MIN = size_t(1) << 20,    // from here on a mapping of its own
  BULK_KEEP = size_t(16) << 20,  // freed mappings kept for reuse
};

void* BULK_alloc(size_t n);
void* BULK_calloc(size_t n);
void BULK_free(void* p, size_t n);
// Unmaps every kept mapping.
void BULK_trim();
// Bytes of the mappings now kept.
size_t BULK_kept();

// A standard allocator over BULK_*, for vectors that grow large.
template <class T>
struct BulkAllocator {
  using value_type = T;
  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = BULK_alloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { BULK_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BulkAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const BulkAllocator<U>&) const {
    return false;
  }
};

#endif
