// Engine memory: the low-level allocator (MEM_*), heaps (HEAP_*), fixed-item
// pools (MPOOL_*) and heap allocator objects.
//
// MEM_* wraps three replaceable functions (allocate, free, reallocate) with
// a live-allocation count and an optional limit, all kept in the kernel
// record under its memory mutex.
//
// A heap hands out blocks of 1..HEAP_MAX_BLOCK bytes from segments of at
// most 32 KB that it takes from MEM_*. Blocks are zero-filled and aligned
// to 16 bytes. Free blocks are kept per size class, so an allocation finds
// the smallest free block that fits (best fit) without scanning segments;
// freed blocks merge with free neighbours, and a segment that becomes wholly
// free goes back to MEM_*. A block may carry a colour (0..255) so that
// every block of one colour can be freed at once; colours 9..63 are dropped
// (treated as uncoloured, -1) unless debug flag 0x4000 is set. Huge blocks
// (HEAP_alloc_huge of HEAP_HUGE_MIN bytes or more) come straight from
// MEM_* and are listed in the heap. A heap may hold a spare reserve block
// that it gives up when memory runs out and takes again at the next free.
//
// Misuse (size 0 or above the limit, a pointer that is not a live block of
// the heap, a double free, freeing a dropped colour) is an internal error
// (UTL_internal_error, code -1) and changes nothing.
//
// Every kernel record owns the default heap HEAP0 (gsv->heap0), whose first
// block holds "KORVEL" and which keeps an 8192-byte reserve.
#ifndef ZEL_ENGINE_BASE_HEAP_H
#define ZEL_ENGINE_BASE_HEAP_H

#include <cstddef>
#include <cstdint>

#include "engine/base/locks/locks.h"
#include "engine/base/kernel/utl.h"

enum : size_t {
  HEAP_MAX_BLOCK = 32752,  // largest HEAP_alloc block
  HEAP_HUGE_MIN = 8192,    // HEAP_alloc_huge: from here on straight to MEM
  HEAP_SPARE_DEFAULT = 8192,
  HEAP_ALIGN = 16,
};

enum : unsigned {
  MEM_ZERO = 0x8000,  // MEM_alloc / MEM_realloc: zero the (new) memory
};

enum {
  HEAP_NOCOLOUR = -1,
  HEAP_COLOUR_SPARE = 4,     // colour of the reserve block
  HEAP_COLOUR_MSGSTACK = 21, // texts of the error stack
  HEAP_COLOUR_MPOOL = 36,    // MPOOL records
};

typedef void (*HeapSpareFn)(_GsvRec* gsv, void* arg);

// ---------------------------------------------------------------------
// Low level.

// Clears the low-level state; null functions take the system's. 0.
int MEM_initialize(_GsvRec* gsv, MemAllocFn alloc, MemFreeFn free,
                   MemReallocFn realloc);
// Allocates `size` bytes (MEM_ZERO in `flags` zeroes them). Size 0 is the
// internal error "0-length MEM_alloc()". Null when the allocation limit is
// reached or the system has no memory.
void* MEM_alloc(_GsvRec* gsv, size_t size, unsigned flags);
// Frees memory from MEM_alloc (null is ignored).
void MEM_free(_GsvRec* gsv, void* ptr);
// Reallocates; a null pointer allocates. With MEM_ZERO the grown tail
// (beyond `old_size`) is zeroed. Null on failure (the old block is kept).
void* MEM_realloc(_GsvRec* gsv, void* ptr, size_t new_size, size_t old_size,
                  unsigned flags);
// A non-zero limit replaces the allocation limit. -2 when a limit is set
// and the live count has reached it, else 0.
int MEM_safety(_GsvRec* gsv, int limit);
// Message 270 (class 7) with the live count and the limit.
void MEM_dump(_GsvRec* gsv);
int MEM_debug(_GsvRec* gsv, int value);
// Zeroes the whole kernel record and frees it (the last step of
// UTL_destroy).
void MEM_destroy(_GsvRec* gsv);
// 3-byte little-endian unsigned integers.
uint32_t MEM_threep(const void* p);
void MEM_set_threep(void* p, uint32_t value);
// Moves `n` bytes between possibly overlapping areas.
void xMemmove(void* dest, const void* src, size_t n);

// ---------------------------------------------------------------------
// Heaps. A colour argument of -1 means uncoloured.

int HEAP_pkg_create(_GsvRec* gsv);
void HEAP_pkg_destroy(_GsvRec* gsv);

// Creates a heap: first segment `first_kb` KB (0: 16 KB), growth
// `growth_kb` KB (0: 4 KB); `name` is kept (23 characters). Null on
// failure.
Heap* HEAP_create(_GsvRec* gsv, int first_kb, int growth_kb,
                  const char* name);
// HEAP_create then HEAP_set_spare; the heap is destroyed when the spare
// cannot be had.
Heap* HEAP_create_spare(_GsvRec* gsv, int first_kb, int growth_kb,
                        const char* name, size_t spare_size, HeapSpareFn fn,
                        void* arg);
// Frees an existing reserve, then takes a reserve block of `size` bytes
// (0: 8192) in colour 4 and records the callback. 0 / -2.
int HEAP_set_spare(_GsvRec* gsv, Heap* heap, size_t size, HeapSpareFn fn,
                   void* arg);
// 1 while the reserve is held, else 0.
int HEAP_has_spare(_GsvRec* gsv, Heap* heap);
// Frees every block of the heap; a heap other than the default one is
// unlinked and its record freed. 0 / -2.
int HEAP_destroy(_GsvRec* gsv, Heap* heap);
// on != 0: every later operation of the heap takes the heap's own mutex.
int HEAP_protect(_GsvRec* gsv, Heap* heap, int on);

// A zeroed block of `size` bytes (1..HEAP_MAX_BLOCK), or null.
void* HEAP_alloc(_GsvRec* gsv, Heap* heap, size_t size, int colour);
// Frees a block, huge ones too (null is ignored). -2 (internal error
// "HEAP_free Failed") when `ptr` is not a live block of this heap.
int HEAP_free(_GsvRec* gsv, Heap* heap, void* ptr);
// A null pointer allocates. The colour must equal the block's colour.
// Allocates anew, copies the smaller size, frees the old block. Null on
// failure (the old block is kept).
void* HEAP_realloc(_GsvRec* gsv, Heap* heap, void* ptr, size_t size,
                   int colour);
// A copy of `text` with its terminator (null for a null text); a text
// longer than HEAP_MAX_BLOCK gets a huge block.
char* HEAP_strcpy(_GsvRec* gsv, Heap* heap, const char* text, int colour);
// Any size: below HEAP_HUGE_MIN as HEAP_alloc, else zeroed memory from
// MEM_* listed in the heap.
void* HEAP_alloc_huge(_GsvRec* gsv, Heap* heap, size_t size, int colour);
// Accept both kinds of block.
int HEAP_free_huge(_GsvRec* gsv, Heap* heap, void* ptr);
void* HEAP_realloc_huge(_GsvRec* gsv, Heap* heap, void* ptr, size_t size,
                        int colour);
// Frees every block (huge ones too) of `colour`; wholly free segments are
// released. -2 (internal error) for a colour the colour rule drops.
int HEAP_free_color(_GsvRec* gsv, Heap* heap, int colour);
// Bytes of all segments plus all huge blocks.
size_t HEAP_size(_GsvRec* gsv, Heap* heap);
// Usable size of a block of this heap (huge or not); 0 when it is none.
size_t HEAP_block_size(_GsvRec* gsv, Heap* heap, const void* ptr);
// Checks the heap's structure. 0, or -2 (internal error "HEAP_check
// Failed"). With report > 0 it issues message -32765 (class 4) with the
// text of message -31870 (huge bytes, huge count, used and free blocks).
int HEAP_check(_GsvRec* gsv, Heap* heap, int report);
// Size, segment and huge count of the heap (of every heap when null) as
// message -32765 class 7, then HEAP_check with report 1.
int HEAP_dump(_GsvRec* gsv, Heap* heap);
const char* HEAP_name(Heap* heap);

// The default heap.
int HEAP0_create(_GsvRec* gsv);
void HEAP0_destroy(_GsvRec* gsv);
int HEAP0_check(_GsvRec* gsv, int report);
int HEAP0_has_spare(_GsvRec* gsv);

// Diagnostic hooks: do nothing.
void HDBG_init(_GsvRec* gsv);
void HDBG_show_heap(_GsvRec* gsv, Heap* heap);
void HDBG_log_block(_GsvRec* gsv, Heap* heap, void* ptr);

// Convenience on the default heap, colour -1 (the UtlFncs slots 11-14).
void* HEAP0_alloc(_GsvRec* gsv, size_t size);
void* HEAP0_realloc(_GsvRec* gsv, void* ptr, size_t size);
int HEAP0_free(_GsvRec* gsv, void* ptr);
char* HEAP0_strcpy(_GsvRec* gsv, const char* text);

// ---------------------------------------------------------------------
// Pools of fixed-size items numbered from 1. An item keeps its ordinal
// for as long as the pool lives.

struct MPOOL;
// item size at least 8, rounded up to even; items per block 0: 1024 / size
// (at least 1). 0 / -2.
int MPOOL_create(_GsvRec* gsv, MPOOL** out, size_t item_size,
                 int items_per_block);
void MPOOL_destroy(_GsvRec* gsv, MPOOL* pool);
// A zeroed item and its ordinal; null when memory is short.
void* MPOOL_alloc(_GsvRec* gsv, MPOOL* pool, long* ordinal);
// Frees an item; with a null item it is found by ordinal. 0 / -2.
int MPOOL_free(_GsvRec* gsv, MPOOL* pool, void* item, long ordinal);
// The item of an ordinal; null below 1 or beyond the blocks made so far.
void* MPOOL_nth(_GsvRec* gsv, MPOOL* pool, long ordinal);
long MPOOLi_numfree(_GsvRec* gsv, MPOOL* pool);

// ---------------------------------------------------------------------
// Heap allocator objects: four operation slots (VAllocator, locks.h), then
// the state. The slots call the huge-block operations in colour 0.

struct VHeapAllocator {
  VAllocator ops;      // must stay first
  const char* name;
  Heap* heap;
  _GsvRec* gsv;
  int owns_heap;
};
// A protected heap named `name` with the object inside it. Null on failure.
VHeapAllocator* VHeapAllocatorNew(_GsvRec* gsv, const char* name);
// The object placed in an existing heap. Null on failure.
VHeapAllocator* VHeapAllocatorFromHeap(_GsvRec* gsv, Heap* heap);
// Destroys an owned heap, else frees the object.
void VHeapAllocatorDestroy(VHeapAllocator* a);
// Allocates `len` bytes through slot 0 and copies `src`.
void* VMemBCopy(VAllocator* a, const void* src, size_t len);

#endif  // ZEL_ENGINE_BASE_HEAP_H
