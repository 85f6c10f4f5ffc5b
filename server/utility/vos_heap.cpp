// Vos heaps: named heaps keep their blocks on a ring so that destroying the
// heap frees them all; the null heap is the process allocator. See vos.h.
#include <cstdlib>
#include <cstring>

#include "server/utility/vos.h"

// Header ahead of every block of a named heap. 32 bytes, so that the user
// bytes keep malloc's 16-byte alignment.
struct _VosBlock {
  _VosBlock* prev;
  _VosBlock* next;
  // User bytes after rounding up to kMinBlock, header excluded; VosHeapRealloc reads it to find
  // where the new tail starts.
  size_t size;
  size_t spare;
};
static_assert(sizeof(_VosBlock) % 16 == 0);

namespace {

// Smaller requests are raised to this, so a size of 0 still asks for a real block and never
// reaches calloc or realloc as 0.
constexpr size_t kMinBlock = 8;

_VosBlock* HeaderOf(void* block) { return static_cast<_VosBlock*>(block) - 1; }

// Inserts b just before the ring's first block, which is the tail: with A and B linked and A
// first, C goes between B and A, and heap->ring stays on A.
void Link(_VosHeap* heap, _VosBlock* b) {
  if (!heap->ring) {
    b->prev = b->next = b;
    heap->ring = b;
    return;
  }
  _VosBlock* first = heap->ring;
  b->next = first;
  b->prev = first->prev;
  first->prev->next = b;
  first->prev = b;
}

void Unlink(_VosHeap* heap, _VosBlock* b) {
  // A block that is its own neighbour is the last one, so the ring becomes empty.
  if (b->next == b) {
    heap->ring = nullptr;
  } else {
    b->prev->next = b->next;
    b->next->prev = b->prev;
    if (heap->ring == b) heap->ring = b->next;
  }
  b->prev = b->next = nullptr;
}

}  // namespace

int VosHeapCreate(_VosHeap** out, const char* name) {
  if (!out) return VOS_BADARG;
  auto* heap = static_cast<_VosHeap*>(std::calloc(1, sizeof(_VosHeap)));
  *out = heap;
  if (!heap) return VOS_NOMEM;
  const char* n = name && *name ? name : "Heap";
  std::strncpy(heap->name, n, VOS_HEAP_NAME_MAX);
  heap->name[VOS_HEAP_NAME_MAX] = '\0';
  return VOS_OK;
}

void VosHeapDestroy(_VosHeap* heap) {
  if (!heap) return;
  while (heap->ring) {
    _VosBlock* b = heap->ring;
    Unlink(heap, b);
    std::free(b);
  }
  std::free(heap);
}

void* VosHeapAlloc(_VosHeap* heap, size_t size) {
  if (size < kMinBlock) size = kMinBlock;
  if (!heap) return std::calloc(1, size);
  // Without this check the header plus a huge size would wrap round to a small allocation.
  if (size > SIZE_MAX - sizeof(_VosBlock)) return nullptr;
  auto* b = static_cast<_VosBlock*>(std::calloc(1, sizeof(_VosBlock) + size));
  if (!b) return nullptr;
  b->size = size;
  Link(heap, b);
  return b + 1;
}

void* VosHeapRealloc(_VosHeap* heap, void* block, size_t size) {
  if (!block) return VosHeapAlloc(heap, size);
  if (size < kMinBlock) size = kMinBlock;
  if (!heap) return std::realloc(block, size);
  if (size > SIZE_MAX - sizeof(_VosBlock)) return nullptr;
  _VosBlock* b = HeaderOf(block);
  size_t old = b->size;
  // Taken off the ring first because realloc may move the block, which would leave its neighbours
  // pointing at freed memory; on failure the old block is linked again.
  Unlink(heap, b);
  auto* nb = static_cast<_VosBlock*>(std::realloc(b, sizeof(_VosBlock) + size));
  if (!nb) {
    Link(heap, b);
    return nullptr;
  }
  // Growing from 16 to 40 bytes clears bytes 16 to 39.
  if (size > old) std::memset(reinterpret_cast<char*>(nb + 1) + old, 0, size - old);
  nb->size = size;
  Link(heap, nb);
  return nb + 1;
}

void VosHeapFree(_VosHeap* heap, void* block) {
  if (!block) return;
  if (!heap) {
    std::free(block);
    return;
  }
  _VosBlock* b = HeaderOf(block);
  Unlink(heap, b);
  std::free(b);
}

char* VosHeapStrCpy(_VosHeap* heap, const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  // With a null heap the copy is a process-heap block and must be freed with a null heap too.
  auto* copy = static_cast<char*>(VosHeapAlloc(heap, n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void VosMemMove(void* to, const void* from, ptrdiff_t n) {
  if (n <= 0 || to == from || !to || !from) return;
  std::memmove(to, from, size_t(n));
}
