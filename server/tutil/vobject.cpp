// VUtilObject and VVosObject: heap operations forwarded to the engine's
// heaps and to the Vos heaps.
#include "server/tutil/vobject.h"

#include "engine/base/kernel/utl.h"

// Gives two object families the same memory calls, each passed on to the allocator behind the
// object's m_heap. On the engine side a missing heap makes the calls that need one return null or
// V_FAIL; on the Vos side a null heap is passed through and means the process heap. heapCreate
// replaces m_heap and leaves the previous heap to its holder, while heapDestroy clears it, so
// blocks must be finished with before their heap is destroyed.
VUtilObject::VUtilObject(_GsvRec* gsv, Heap* heap, int colour)
    : m_gsv(gsv), m_heap(heap ? heap : gsv ? gsv->heap0 : nullptr), m_colour(colour) {}

VUtilObject::~VUtilObject() {
  m_gsv = nullptr;
  m_heap = nullptr;
  m_colour = HEAP_NOCOLOUR;
}

char* VUtilObject::heapStrcpy(const char* text) {
  return m_heap ? HEAP_strcpy(m_gsv, m_heap, text, m_colour) : nullptr;
}

void* VUtilObject::heapAlloc(size_t size) {
  // A block of exactly 32752 bytes still comes from HEAP_alloc; 32753 goes to the huge allocator.
  if (!m_heap || size == 0) return nullptr;
  return size > HEAP_MAX_BLOCK ? HEAP_alloc_huge(m_gsv, m_heap, size, m_colour)
                               : HEAP_alloc(m_gsv, m_heap, size, m_colour);
}

// The huge form takes blocks of either kind and moves them between kinds
// as the size asks.
void* VUtilObject::heapRealloc(size_t size, void* block) {
  // Size 0 is refused rather than treated as a free, so the block still belongs to the caller.
  if (!m_heap || size == 0) return nullptr;
  return HEAP_realloc_huge(m_gsv, m_heap, block, size, m_colour);
}

int VUtilObject::heapFree(void* block) {
  return m_heap ? HEAP_free(m_gsv, m_heap, block) : V_FAIL;
}

void* VUtilObject::heapHAlloc(size_t size) {
  if (!m_heap || size == 0) return nullptr;
  return HEAP_alloc_huge(m_gsv, m_heap, size, m_colour);
}

void* VUtilObject::heapHRealloc(size_t size, void* block) {
  return heapRealloc(size, block);
}

int VUtilObject::heapHFree(void* block) {
  return m_heap ? HEAP_free_huge(m_gsv, m_heap, block) : V_FAIL;
}

// An uncoloured object has no colour to free (the engine would take the
// call for an internal error).
int VUtilObject::heapFreeColor() {
  if (!m_heap || m_colour < 0) return V_FAIL;
  return HEAP_free_color(m_gsv, m_heap, m_colour) < 0 ? V_FAIL : 0;
}

int VUtilObject::heapDestroy() {
  if (!m_heap) return V_FAIL;
  int rc = HEAP_destroy(m_gsv, m_heap);
  // Cleared even when the destroy failed, so a second call returns V_FAIL without touching the
  // heap again.
  m_heap = nullptr;
  return rc < 0 ? V_FAIL : 0;
}

int VUtilObject::heapCreate(const char* name, int protect) {
  Heap* h = HEAP_create(m_gsv, 4, 0, name);
  if (!h) return V_FAIL;
  if (HEAP_protect(m_gsv, h, protect) < 0) {
    HEAP_destroy(m_gsv, h);
    return V_FAIL;
  }
  // Adopted only after protection succeeded; on either failure the object keeps the heap it had.
  m_heap = h;
  return 0;
}

char* VVosObject::heapStrcpy(const char* text) { return VosHeapStrCpy(m_heap, text); }
void* VVosObject::heapRealloc(size_t size, void* block) {
  return VosHeapRealloc(m_heap, block, size);
}
void* VVosObject::heapAlloc(size_t size) { return VosHeapAlloc(m_heap, size); }
int VVosObject::heapFree(void* block) {
  VosHeapFree(m_heap, block);
  return 0;
}
void* VVosObject::heapHRealloc(size_t size, void* block) {
  return VosHeapRealloc(m_heap, block, size);
}
void* VVosObject::heapHAlloc(size_t size) { return VosHeapAlloc(m_heap, size); }
int VVosObject::heapHFree(void* block) { return heapFree(block); }
int VVosObject::heapFreeColor() { return V_FAIL; }

int VVosObject::heapDestroy() {
  VosHeapDestroy(m_heap);
  m_heap = nullptr;
  return 0;
}

int VVosObject::heapCreate(const char* name, int protect) {
  (void)protect;
  _VosHeap* h = nullptr;
  // Created through a local because VosHeapCreate writes null to its output when out of memory,
  // which would lose the current heap.
  if (VosHeapCreate(&h, name) != VOS_OK) return V_FAIL;
  m_heap = h;
  return 0;
}
