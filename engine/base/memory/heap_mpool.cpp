// Pools of fixed-size items (MPOOL_*) numbered from 1.
//
// A pool is an array of blocks, each holding `per_block` items of
// `item_size` bytes, taken from the default heap (huge blocks when large).
// Item k (1-based) lives in block (k-1) / per_block at slot (k-1) %
// per_block, so an item keeps its ordinal for the pool's life. Free items
// are a stack of ordinals (the most recently freed item is handed out
// first); a new block pushes its ordinals so that they come out in address
// order. A per-item flag catches frees of items that are already free.
#include <cstring>
#include <new>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/utl.h"

struct MPOOL {
  size_t item_size;
  long per_block;
  size_t block_size;
  std::vector<char*> blocks;
  std::vector<long> free_list;  // ordinals, top = back
  std::vector<bool> is_free;    // by ordinal - 1
};

int MPOOL_create(_GsvRec* gsv, MPOOL** out, size_t item_size, int items_per_block) {
  *out = nullptr;
  if (item_size < 8) item_size = 8;
  item_size = (item_size + 1) & ~size_t(1);
  long per = items_per_block > 0 ? items_per_block : long(1024 / item_size);
  if (per < 1) per = 1;
  void* mem = HEAP_alloc(gsv, gsv->heap0, sizeof(MPOOL), HEAP_COLOUR_MPOOL);
  if (!mem) return MSG_FAIL;
  MPOOL* p = new (mem) MPOOL();
  p->item_size = item_size;
  p->per_block = per;
  p->block_size = item_size * size_t(per);
  *out = p;
  return 0;
}

void MPOOL_destroy(_GsvRec* gsv, MPOOL* p) {
  if (!p) return;
  for (char* b : p->blocks) HEAP_free_huge(gsv, gsv->heap0, b);
  p->~MPOOL();
  HEAP_free(gsv, gsv->heap0, p);
}

void* MPOOL_nth(_GsvRec*, MPOOL* p, long ordinal) {
  if (!p || ordinal < 1) return nullptr;
  size_t k = size_t(ordinal - 1);
  size_t blk = k / size_t(p->per_block);
  if (blk >= p->blocks.size()) return nullptr;
  return p->blocks[blk] + (k % size_t(p->per_block)) * p->item_size;
}

void* MPOOL_alloc(_GsvRec* gsv, MPOOL* p, long* ordinal) {
  if (ordinal) *ordinal = 0;
  if (!p) return nullptr;
  if (p->free_list.empty()) {
    char* b = static_cast<char*>(HEAP_alloc_huge(gsv, gsv->heap0, p->block_size, -1));
    if (!b) return nullptr;
    try {
      if (p->blocks.size() == p->blocks.capacity()) p->blocks.reserve(p->blocks.size() + 8);
      long base = long(p->blocks.size()) * p->per_block;
      p->free_list.reserve(p->free_list.size() + size_t(p->per_block));
      p->is_free.resize(size_t(base + p->per_block), true);
      p->blocks.push_back(b);
      for (long i = p->per_block; i >= 1; --i) p->free_list.push_back(base + i);
    } catch (const std::bad_alloc&) {
      HEAP_free_huge(gsv, gsv->heap0, b);
      return nullptr;
    }
  }
  long ord = p->free_list.back();
  p->free_list.pop_back();
  p->is_free[size_t(ord - 1)] = false;
  void* item = MPOOL_nth(gsv, p, ord);
  std::memset(item, 0, p->item_size);
  if (ordinal) *ordinal = ord;
  return item;
}

int MPOOL_free(_GsvRec* gsv, MPOOL* p, void* item, long ordinal) {
  if (!p) return MSG_FAIL;
  void* at = MPOOL_nth(gsv, p, ordinal);
  if (!at || (item && item != at) || p->is_free[size_t(ordinal - 1)]) {
    UTL_internal_error(gsv, -1, "%s Failed", "MPOOL_free");
    return MSG_FAIL;
  }
  p->is_free[size_t(ordinal - 1)] = true;
  p->free_list.push_back(ordinal);
  return 0;
}

long MPOOLi_numfree(_GsvRec*, MPOOL* p) { return p ? long(p->free_list.size()) : 0; }
