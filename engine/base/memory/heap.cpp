// Heaps: a segmented sub-allocator over MEM_* with colours, huge blocks and
// a spare reserve (contract in heap.h).
//
// Layout. A segment is one MEM_* allocation: a Segment header, then a data
// area of 16-byte units holding blocks back to back, closed by a 16-byte
// end marker (so the header after any block can be read without looking
// the segment up). Every block starts
// with a 16-byte BlockHdr (total size, size of the previous block in the
// segment, state magic, colour), so the data that follows is 16-byte
// aligned and neighbours are found in O(1) in both directions. A free
// block keeps two links (next, prev) in its first data bytes; the smallest
// block is 32 bytes.
//
// Free blocks are kept in size classes: one exact class per 16 bytes up to
// 1024, then eight classes per power of two. A bitmap of non-empty classes
// finds the first class that can hold a request; within a class the
// smallest fitting block is taken (an exact fit at once), so allocation is
// best fit without walking the segments.
//
// Invariants (HEAP_check verifies them): blocks of a segment tile its data
// area exactly; prev_size links agree; no two free blocks are adjacent;
// every free block is in the class list of its size and vice versa. A
// segment whose data area becomes one free block is released.
//
// Pointers handed to free/realloc are validated against the heap's segment
// index (a sorted array of data areas) before any header is read, so a
// foreign pointer or a double free is reported without touching memory
// that is not ours.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>
#include <new>
#include <unordered_map>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

constexpr uint16_t kHeapMagic = 809;
constexpr uint16_t kSegMagic = 536;
constexpr uint16_t kUsed = 0xB10C;
constexpr uint16_t kFree = 0xF4EE;
constexpr uint16_t kEnd = 0xE4D0;
constexpr uint32_t kHugeMagic = 13557;
constexpr size_t kHdr = 16;
constexpr size_t kMinBlock = 32;
constexpr int kExactClasses = 63;  // 32..1024 by 16
constexpr int kClasses = 120;
constexpr uint32_t kFirstDefault = 16384;
constexpr uint32_t kGrowthDefault = 4096;

struct BlockHdr {
  uint32_t size;       // whole block, header included, multiple of 16
  uint32_t prev_size;  // previous block in the segment (0: first)
  uint16_t magic;      // kUsed / kFree
  int16_t colour;      // -1 or 0..255
  uint32_t pad;
};
static_assert(sizeof(BlockHdr) == kHdr);

struct FreeLinks {
  BlockHdr* next;
  BlockHdr* prev;
};

struct Segment {
  Segment* next;
  Segment* prev;
  char* data;        // first block
  size_t data_size;  // bytes of the blocks; the end marker follows
  size_t total;      // bytes of the MEM_* allocation
  uint16_t magic;
};

struct HugeRec {
  size_t size;
  int colour;
  uint32_t magic;
};

}  // namespace

struct Heap {
  uint16_t magic = kHeapMagic;
  Segment* segs = nullptr;
  int seg_count = 0;
  size_t seg_bytes = 0;
  std::vector<std::pair<uintptr_t, Segment*>> segmap;  // by data start
  std::unordered_map<void*, HugeRec> huge;
  size_t huge_bytes = 0;
  BlockHdr* cls[kClasses] = {};
  uint64_t bits[2] = {0, 0};
  uint32_t first_size = kFirstDefault;
  uint32_t growth = kGrowthDefault;
  Heap* next_heap = nullptr;
  long last_size = -1;
  char name[24] = {};
  // Spare reserve: flag 0 none, 1 held, -1 given up (taken again at the
  // next free).
  int spare_flag = 0;
  size_t spare_size = 0;
  void* spare_block = nullptr;
  HeapSpareFn spare_fn = nullptr;
  void* spare_arg = nullptr;
  Mutex own_mutex = {};
  Mutex* mutex = nullptr;
  bool embedded = false;  // the default heap lives in the package record
};

struct HeapPkg {
  Mutex mutex;
  Heap heap0;
};

namespace {

inline FreeLinks* Links(BlockHdr* b) {
  return reinterpret_cast<FreeLinks*>(reinterpret_cast<char*>(b) + kHdr);
}
inline void* Data(BlockHdr* b) { return reinterpret_cast<char*>(b) + kHdr; }
inline BlockHdr* HdrOf(void* p) {
  return reinterpret_cast<BlockHdr*>(static_cast<char*>(p) - kHdr);
}
inline char* End(Segment* s) { return s->data + s->data_size; }
// The header after `b`: the next block or the segment's end marker.
inline BlockHdr* After(BlockHdr* b) {
  return reinterpret_cast<BlockHdr*>(reinterpret_cast<char*>(b) + b->size);
}
inline BlockHdr* NextBlock(Segment*, BlockHdr* b) {
  BlockHdr* n = After(b);
  return n->magic == kEnd ? nullptr : n;
}
inline BlockHdr* PrevBlock(Segment* s, BlockHdr* b) {
  if (reinterpret_cast<char*>(b) == s->data) return nullptr;
  return reinterpret_cast<BlockHdr*>(reinterpret_cast<char*>(b) - b->prev_size);
}

int ClassOf(size_t size) {
  if (size <= 1024) return int(size / 16) - 2;
  size_t v = size - 1;
  int lg = 63 - __builtin_clzll(v);
  if (lg > 16) return kClasses - 1;
  int sub = int((v >> (lg - 3)) & 7);
  return kExactClasses + (lg - 10) * 8 + sub;
}

void ClassInsert(Heap* h, BlockHdr* b) {
  int c = ClassOf(b->size);
  FreeLinks* l = Links(b);
  l->prev = nullptr;
  l->next = h->cls[c];
  if (h->cls[c]) Links(h->cls[c])->prev = b;
  h->cls[c] = b;
  h->bits[c >> 6] |= uint64_t(1) << (c & 63);
}

void ClassRemove(Heap* h, BlockHdr* b) {
  int c = ClassOf(b->size);
  FreeLinks* l = Links(b);
  if (l->prev)
    Links(l->prev)->next = l->next;
  else
    h->cls[c] = l->next;
  if (l->next) Links(l->next)->prev = l->prev;
  if (!h->cls[c]) h->bits[c >> 6] &= ~(uint64_t(1) << (c & 63));
}

// First non-empty class >= c, or -1.
int NextClass(Heap* h, int c) {
  while (c < kClasses) {
    uint64_t w = h->bits[c >> 6] & (~uint64_t(0) << (c & 63));
    if (w) return (c & ~63) + __builtin_ctzll(w);
    c = (c & ~63) + 64;
  }
  return -1;
}

// Best fit: the smallest free block of at least `need` bytes.
BlockHdr* FindFit(Heap* h, size_t need) {
  int c = ClassOf(need);
  for (c = NextClass(h, c); c >= 0; c = NextClass(h, c + 1)) {
    BlockHdr* best = nullptr;
    for (BlockHdr* b = h->cls[c]; b; b = Links(b)->next) {
      if (b->size == need) return b;
      if (b->size > need && (!best || b->size < best->size)) best = b;
    }
    if (best) return best;
  }
  return nullptr;
}

inline void Lock(Heap* h) {
  if (h->mutex) MutexLock(nullptr, h->mutex);
}
inline void Unlock(Heap* h) {
  if (h->mutex) MutexUnlock(nullptr, h->mutex);
}

void Trace(_GsvRec* gsv, const char* fmt, Heap* h, uintptr_t a = 0,
           uintptr_t b = 0) {
  if (!(gsv->trace & 4)) return;
  IO_fprintf(gsv, 3, fmt, uintptr_t(h), a, b);
}

// Applies the colour rule; -2 for a colour outside -1..255.
int EffectiveColour(_GsvRec* gsv, int colour) {
  if (colour < -1 || colour > 255) return MSG_FAIL;
  if (colour >= 9 && colour <= 63 && !(gsv->debug & UTL_DEBUG_COLOURS))
    return -1;
  return colour;
}

Segment* NewSegment(_GsvRec* gsv, Heap* h, size_t need) {
  size_t want = h->segs ? h->growth : h->first_size;
  size_t hdr = (sizeof(Segment) + 15) & ~size_t(15);
  size_t total = hdr + need + 32;  // room to align, and the end marker
  if (total < want) total = want;
  char* raw = static_cast<char*>(MEM_alloc(gsv, total, 0));
  if (!raw) return nullptr;
  if (h->segs) {
    if (h->growth < 16384)
      h->growth *= 2;
    else
      h->growth = 32768;
  }
  Segment* s = reinterpret_cast<Segment*>(raw);
  uintptr_t d = (reinterpret_cast<uintptr_t>(raw) + sizeof(Segment) + 15) & ~uintptr_t(15);
  s->data = reinterpret_cast<char*>(d);
  s->data_size = ((total - (d - reinterpret_cast<uintptr_t>(raw))) & ~size_t(15)) - kHdr;
  s->total = total;
  s->magic = kSegMagic;
  s->prev = nullptr;
  s->next = h->segs;
  if (h->segs) h->segs->prev = s;
  h->segs = s;
  h->seg_count++;
  h->seg_bytes += total;
  auto pos = std::lower_bound(h->segmap.begin(), h->segmap.end(), std::make_pair(d, s));
  h->segmap.insert(pos, {d, s});
  BlockHdr* end = reinterpret_cast<BlockHdr*>(End(s));
  end->size = kHdr;
  end->prev_size = uint32_t(s->data_size);
  end->magic = kEnd;
  end->colour = -1;
  BlockHdr* b = reinterpret_cast<BlockHdr*>(s->data);
  b->size = uint32_t(s->data_size);
  b->prev_size = 0;
  b->magic = kFree;
  b->colour = -1;
  ClassInsert(h, b);
  return s;
}

void ReleaseSegment(_GsvRec* gsv, Heap* h, Segment* s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    h->segs = s->next;
  if (s->next) s->next->prev = s->prev;
  auto pos = std::lower_bound(h->segmap.begin(), h->segmap.end(),
                              std::make_pair(reinterpret_cast<uintptr_t>(s->data), s));
  if (pos != h->segmap.end() && pos->second == s) h->segmap.erase(pos);
  h->seg_count--;
  h->seg_bytes -= s->total;
  s->magic = 0;
  MEM_free(gsv, s);
}

// The segment whose data area holds `p`, or null.
Segment* SegmentOf(Heap* h, const void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  auto it = std::upper_bound(h->segmap.begin(), h->segmap.end(), a,
                             [](uintptr_t v, const std::pair<uintptr_t, Segment*>& e) {
                               return v < e.first;
                             });
  if (it == h->segmap.begin()) return nullptr;
  --it;
  Segment* s = it->second;
  return a < reinterpret_cast<uintptr_t>(End(s)) ? s : nullptr;
}

// The live block whose data starts at `p`, or null (with *seg set when it
// lies in a segment, and *was_free when it is a free block).
BlockHdr* LiveBlock(Heap* h, void* p, Segment** seg, bool* was_free) {
  *was_free = false;
  Segment* s = SegmentOf(h, p);
  *seg = s;
  if (!s) return nullptr;
  uintptr_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s->data);
  if (off < kHdr || (off & 15)) return nullptr;
  BlockHdr* b = HdrOf(p);
  if (b->magic != kUsed && b->magic != kFree) return nullptr;
  if (b->size < kMinBlock || (b->size & 15) ||
      reinterpret_cast<char*>(b) + b->size > End(s))
    return nullptr;
  BlockHdr* prev = PrevBlock(s, b);
  if (prev && (reinterpret_cast<char*>(prev) < s->data || prev->size != b->prev_size))
    return nullptr;
  if (After(b)->prev_size != b->size) return nullptr;
  if (b->magic == kFree) {
    *was_free = true;
    return nullptr;
  }
  return b;
}

// Turns a used block free, merges it with free neighbours and releases the
// segment when it became wholly free. Returns the merged free block, or
// null when the segment was released.
BlockHdr* FreeBlock(_GsvRec* gsv, Heap* h, Segment* s, BlockHdr* b) {
  b->magic = kFree;
  b->colour = -1;
  if (gsv->debug & UTL_DEBUG_HEAPCHECK) std::memset(Data(b), 0x3F, b->size - kHdr);
  BlockHdr* prev = PrevBlock(s, b);
  if (prev && prev->magic == kFree) {
    ClassRemove(h, prev);
    prev->size += b->size;
    b->magic = 0;
    b = prev;
  }
  BlockHdr* next = NextBlock(s, b);
  if (next && next->magic == kFree) {
    ClassRemove(h, next);
    b->size += next->size;
    next->magic = 0;
  }
  After(b)->prev_size = b->size;
  if (b->size == s->data_size) {
    ReleaseSegment(gsv, h, s);
    return nullptr;
  }
  ClassInsert(h, b);
  return b;
}

int CheckLocked(_GsvRec* gsv, Heap* h, int report);

// Allocation without the heap mutex. `colour` is already effective.
void* AllocLocked(_GsvRec* gsv, Heap* h, size_t n, int colour) {
  if (gsv->debug & UTL_DEBUG_HEAPCHECK) CheckLocked(gsv, h, 0);
  size_t need = ((n + 15) & ~size_t(15)) + kHdr;
  if (need < kMinBlock) need = kMinBlock;
  BlockHdr* b = FindFit(h, need);
  while (!b) {
    if (NewSegment(gsv, h, need)) {
      b = FindFit(h, need);
      break;
    }
    if (h->spare_flag == 1) {
      // Give up the reserve and try again.
      Segment* s = SegmentOf(h, h->spare_block);
      h->spare_flag = -1;
      FreeBlock(gsv, h, s, HdrOf(h->spare_block));
      h->spare_block = nullptr;
      if (h->spare_fn)
        h->spare_fn(gsv, h->spare_arg);
      else
        MSG_message(gsv, MC_WARNING, MN_HEAP_SPARE_USED);
      b = FindFit(h, need);
      continue;
    }
    if (gsv->debug & UTL_DEBUG_HEAPCHECK) {
      MSG_message(gsv, MC_INFO, MN_HEAP_NOMEM, n);
      CheckLocked(gsv, h, 0);
    }
    return nullptr;
  }
  ClassRemove(h, b);
  if (b->size - need >= kMinBlock) {
    BlockHdr* rest = reinterpret_cast<BlockHdr*>(reinterpret_cast<char*>(b) + need);
    rest->size = uint32_t(b->size - need);
    rest->prev_size = uint32_t(need);
    rest->magic = kFree;
    rest->colour = -1;
    b->size = uint32_t(need);
    After(rest)->prev_size = rest->size;
    ClassInsert(h, rest);
  }
  b->magic = kUsed;
  b->colour = int16_t(colour);
  std::memset(Data(b), 0, b->size - kHdr);
  return Data(b);
}

void RetakeSpare(_GsvRec* gsv, Heap* h) {
  if (h->spare_flag != -1) return;
  void* p = AllocLocked(gsv, h, h->spare_size, HEAP_COLOUR_SPARE);
  if (p) {
    h->spare_block = p;
    h->spare_flag = 1;
  }
}

int FreeLocked(_GsvRec* gsv, Heap* h, void* p, const char* who) {
  Segment* s;
  bool was_free;
  BlockHdr* b = LiveBlock(h, p, &s, &was_free);
  if (!b) {
    UTL_internal_error(gsv, -1, "%s Failed", who);
    return MSG_FAIL;
  }
  if (p == h->spare_block) {  // the reserve is freed only by the heap
    UTL_internal_error(gsv, -1, "%s Failed", who);
    return MSG_FAIL;
  }
  FreeBlock(gsv, h, s, b);
  RetakeSpare(gsv, h);
  return 0;
}

bool Valid(_GsvRec* gsv, Heap* h, const char* who) {
  if (!h || (h->magic & 0xFFF) != (kHeapMagic & 0xFFF)) {
    UTL_internal_error(gsv, -1, "%s Failed", who);
    return false;
  }
  return true;
}

// The colour rule for an allocation; -2 (reported) for a colour outside
// -1..255.
int AllocColour(_GsvRec* gsv, int colour) {
  int c = EffectiveColour(gsv, colour);
  if (c == -2) UTL_internal_error(gsv, -1, "HEAP_alloc: bad color %d", colour);
  return c;
}

using HugeIter = std::unordered_map<void*, HugeRec>::iterator;

// Returns a huge block to MEM_* and forgets it; the next entry.
HugeIter DropHuge(_GsvRec* gsv, Heap* h, HugeIter it) {
  h->huge_bytes -= it->second.size;
  MEM_free(gsv, it->first);
  return h->huge.erase(it);
}

// Frees a block of either kind (`who` names the caller when the heap is
// not one).
int FreeAny(_GsvRec* gsv, Heap* h, void* p, const char* who) {
  if (!p) return 0;
  if (!Valid(gsv, h, who)) return MSG_FAIL;
  Lock(h);
  auto it = h->huge.empty() ? h->huge.end() : h->huge.find(p);
  int rc = 0;
  if (it != h->huge.end()) {
    DropHuge(gsv, h, it);
    RetakeSpare(gsv, h);  // a huge block gives memory back too
  } else {
    rc = FreeLocked(gsv, h, p, "HEAP_free");
  }
  Unlock(h);
  if (rc == 0) Trace(gsv, "*heap* %lx freed %lx\n", h, uintptr_t(p));
  return rc;
}

// Usable size of the ordinary block `p` that may be reallocated in the
// effective colour `c`; 0 (reported as "HEAP_realloc Failed") when `p` is
// no live block of the heap, has another colour, or is the reserve.
size_t ReallocSize(_GsvRec* gsv, Heap* h, void* p, int c) {
  Lock(h);
  Segment* s;
  bool was_free;
  BlockHdr* b = LiveBlock(h, p, &s, &was_free);
  size_t n = b && c != -2 && b->colour == c && p != h->spare_block ? b->size - kHdr : 0;
  Unlock(h);
  if (!n) UTL_internal_error(gsv, -1, "%s Failed", "HEAP_realloc");
  return n;
}

void DestroyContents(_GsvRec* gsv, Heap* h) {
  for (auto& [p, rec] : h->huge) MEM_free(gsv, p);
  h->huge.clear();
  h->huge_bytes = 0;
  while (h->segs) {
    Segment* s = h->segs;
    h->segs = s->next;
    s->magic = 0;
    MEM_free(gsv, s);
  }
  h->segmap.clear();
  h->seg_count = 0;
  h->seg_bytes = 0;
  std::memset(h->cls, 0, sizeof h->cls);
  h->bits[0] = h->bits[1] = 0;
  h->spare_flag = 0;
  h->spare_block = nullptr;
}

void InitHeap(Heap* h, int first_kb, int growth_kb, const char* name) {
  h->first_size = first_kb > 0 ? uint32_t(first_kb) * 1024 : kFirstDefault;
  h->growth = growth_kb > 0 ? uint32_t(growth_kb) * 1024 : kGrowthDefault;
  if (h->growth > 32768) h->growth = 32768;
  if (h->first_size > (1u << 24)) h->first_size = 1u << 24;
  std::snprintf(h->name, sizeof h->name, "%s", name ? name : "");
}

int CheckLocked(_GsvRec* gsv, Heap* h, int report) {
  bool ok = (h->magic & 0xFFF) == (kHeapMagic & 0xFFF);
  long used = 0, nfree = 0;
  size_t hbytes = 0;
  for (auto& [p, rec] : h->huge) {
    if (!p || rec.magic != kHugeMagic) ok = false;
    hbytes += rec.size;
  }
  if (hbytes != h->huge_bytes) ok = false;
  int segs = 0;
  for (Segment* s = h->segs; ok && s; s = s->next) {
    ++segs;
    if (s->magic != kSegMagic || !s->data || SegmentOf(h, s->data) != s) {
      ok = false;
      break;
    }
    char* q = s->data;
    uint32_t prev_size = 0;
    bool prev_free = false;
    while (q < End(s)) {
      BlockHdr* b = reinterpret_cast<BlockHdr*>(q);
      if ((b->magic != kUsed && b->magic != kFree) || b->size < kMinBlock ||
          (b->size & 15) || b->prev_size != prev_size || q + b->size > End(s)) {
        ok = false;
        break;
      }
      bool is_free = b->magic == kFree;
      if (is_free && prev_free) ok = false;
      if (!is_free && (b->colour < -1 || b->colour > 255)) ok = false;
      if (is_free) ++nfree; else ++used;
      prev_free = is_free;
      prev_size = b->size;
      q += b->size;
    }
    BlockHdr* end = reinterpret_cast<BlockHdr*>(End(s));
    if (q != End(s) || end->magic != kEnd || end->prev_size != prev_size) ok = false;
  }
  if (segs != h->seg_count) ok = false;
  long listed = 0;
  for (int c = 0; ok && c < kClasses; ++c) {
    bool bit = h->bits[c >> 6] & (uint64_t(1) << (c & 63));
    if (bit != (h->cls[c] != nullptr)) ok = false;
    BlockHdr* prev = nullptr;
    for (BlockHdr* b = h->cls[c]; ok && b; b = Links(b)->next) {
      Segment* s = SegmentOf(h, b);
      if (!s || b->magic != kFree || ClassOf(b->size) != c || Links(b)->prev != prev ||
          reinterpret_cast<char*>(b) + b->size > End(s) || ++listed > nfree) {
        ok = false;
        break;
      }
      prev = b;
    }
  }
  if (ok && listed != nfree) ok = false;
  if (!ok) {
    UTL_internal_error(gsv, -1, "%s Failed", "HEAP_check");
    return MSG_FAIL;
  }
  if (report > 0) {
    char text[MSG_TEXT_MAX];
    MSG_sprintf(gsv, text, MN_HEAP_CHECK_REPORT, (unsigned long)h->huge_bytes,
                (long)h->huge.size(), used, nfree);
    MSG_message(gsv, MC_INFO, MN_HEAP_REPORT, text);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------

int HEAP_pkg_create(_GsvRec* gsv) {
  void* mem = MEM_alloc(gsv, sizeof(HeapPkg), MEM_ZERO);
  if (!mem) return MSG_FAIL;
  HeapPkg* pkg = new (mem) HeapPkg();
  MutexInit(gsv, &pkg->mutex, 1);
  gsv->heap_pkg = pkg;
  return 0;
}

void HEAP_pkg_destroy(_GsvRec* gsv) {
  HeapPkg* pkg = gsv->heap_pkg;
  if (!pkg) return;
  // Heaps their owners left behind go with the package.
  while (pkg->heap0.next_heap) HEAP_destroy(gsv, pkg->heap0.next_heap);
  DestroyContents(gsv, &pkg->heap0);
  MutexDestroy(gsv, &pkg->mutex);
  if (pkg->heap0.mutex) MutexDestroy(gsv, &pkg->heap0.own_mutex);
  gsv->heap0 = nullptr;
  gsv->heap_pkg = nullptr;
  pkg->~HeapPkg();
  MEM_free(gsv, pkg);
}

Heap* HEAP_create(_GsvRec* gsv, int first_kb, int growth_kb, const char* name) {
  void* mem = MEM_alloc(gsv, sizeof(Heap), MEM_ZERO);
  if (!mem) return nullptr;
  Heap* h = new (mem) Heap();
  InitHeap(h, first_kb, growth_kb, name);
  HeapPkg* pkg = gsv->heap_pkg;
  if (pkg) {
    MutexLock(gsv, &pkg->mutex);
    h->next_heap = pkg->heap0.next_heap;
    pkg->heap0.next_heap = h;
    MutexUnlock(gsv, &pkg->mutex);
  }
  Trace(gsv, "*heap* %lx created\n", h);
  return h;
}

Heap* HEAP_create_spare(_GsvRec* gsv, int first_kb, int growth_kb,
                        const char* name, size_t spare_size, HeapSpareFn fn,
                        void* arg) {
  Heap* h = HEAP_create(gsv, first_kb, growth_kb, name);
  if (h && HEAP_set_spare(gsv, h, spare_size, fn, arg) != 0) {
    HEAP_destroy(gsv, h);
    return nullptr;
  }
  return h;
}

int HEAP_set_spare(_GsvRec* gsv, Heap* h, size_t size, HeapSpareFn fn, void* arg) {
  if (!Valid(gsv, h, "HEAP_set_spare")) return MSG_FAIL;
  if (size == 0) size = HEAP_SPARE_DEFAULT;
  if (size > HEAP_MAX_BLOCK) {
    UTL_internal_error(gsv, -1, "HEAP_alloc(%d > %d)", (unsigned long)size,
                       (int)HEAP_MAX_BLOCK);
    return MSG_FAIL;
  }
  Lock(h);
  if (h->spare_flag == 1) {
    Segment* s = SegmentOf(h, h->spare_block);
    FreeBlock(gsv, h, s, HdrOf(h->spare_block));
  }
  h->spare_block = nullptr;
  h->spare_flag = 0;
  void* p = AllocLocked(gsv, h, size, HEAP_COLOUR_SPARE);
  int rc = MSG_FAIL;
  if (p) {
    h->spare_block = p;
    h->spare_flag = 1;
    h->spare_size = size;
    h->spare_fn = fn;
    h->spare_arg = arg;
    rc = 0;
  }
  Unlock(h);
  return rc;
}

int HEAP_has_spare(_GsvRec*, Heap* h) { return h && h->spare_flag == 1 ? 1 : 0; }

int HEAP_destroy(_GsvRec* gsv, Heap* h) {
  if (!Valid(gsv, h, "HEAP_destroy")) return MSG_FAIL;
  Trace(gsv, "*heap* %lx destroyed\n", h);
  DestroyContents(gsv, h);
  if (h->embedded) return 0;
  HeapPkg* pkg = gsv->heap_pkg;
  if (pkg) {
    MutexLock(gsv, &pkg->mutex);
    for (Heap** pp = &pkg->heap0.next_heap; *pp; pp = &(*pp)->next_heap)
      if (*pp == h) {
        *pp = h->next_heap;
        break;
      }
    MutexUnlock(gsv, &pkg->mutex);
  }
  if (h->mutex) MutexDestroy(gsv, &h->own_mutex);
  h->magic = 0;
  h->~Heap();
  MEM_free(gsv, h);
  return 0;
}

int HEAP_protect(_GsvRec* gsv, Heap* h, int on) {
  if (!Valid(gsv, h, "HEAP_protect")) return MSG_FAIL;
  if (on && !h->mutex) {
    if (MutexInit(gsv, &h->own_mutex, 1) != 0) return MSG_FAIL;
    h->mutex = &h->own_mutex;
  } else if (!on && h->mutex) {
    h->mutex = nullptr;
    MutexDestroy(gsv, &h->own_mutex);
  }
  return 0;
}

void* HEAP_alloc(_GsvRec* gsv, Heap* h, size_t n, int colour) {
  if (n == 0) {
    UTL_internal_error(gsv, -1, "0-length HEAP_alloc()");
    return nullptr;
  }
  if (n > HEAP_MAX_BLOCK) {
    UTL_internal_error(gsv, -1, "HEAP_alloc(%lu > %d)", (unsigned long)n,
                       (int)HEAP_MAX_BLOCK);
    return nullptr;
  }
  if (!Valid(gsv, h, "HEAP_alloc")) return nullptr;
  int c = AllocColour(gsv, colour);
  if (c == -2) return nullptr;
  Lock(h);
  void* p = AllocLocked(gsv, h, n, c);
  Unlock(h);
  if (p) Trace(gsv, "*heap* %lx alloced %d to %lx\n", h, n, uintptr_t(p));
  return p;
}

int HEAP_free(_GsvRec* gsv, Heap* h, void* p) { return FreeAny(gsv, h, p, "HEAP_free"); }

void* HEAP_realloc(_GsvRec* gsv, Heap* h, void* p, size_t n, int colour) {
  if (!p) return HEAP_alloc(gsv, h, n, colour);
  if (!Valid(gsv, h, "HEAP_realloc")) return nullptr;
  size_t old = ReallocSize(gsv, h, p, EffectiveColour(gsv, colour));
  if (!old) return nullptr;
  void* q = HEAP_alloc(gsv, h, n, colour);
  if (!q) return nullptr;
  std::memcpy(q, p, old < n ? old : n);
  HEAP_free(gsv, h, p);
  return q;
}

char* HEAP_strcpy(_GsvRec* gsv, Heap* h, const char* text, int colour) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* p = static_cast<char*>(n <= HEAP_MAX_BLOCK ? HEAP_alloc(gsv, h, n, colour)
                                                   : HEAP_alloc_huge(gsv, h, n, colour));
  if (p) std::memcpy(p, text, n);
  return p;
}

void* HEAP_alloc_huge(_GsvRec* gsv, Heap* h, size_t n, int colour) {
  if (n < HEAP_HUGE_MIN) return HEAP_alloc(gsv, h, n, colour);
  if (!Valid(gsv, h, "HEAP_alloc_huge")) return nullptr;
  int c = AllocColour(gsv, colour);
  if (c == -2) return nullptr;
  Lock(h);
  void* p = MEM_alloc(gsv, n, MEM_ZERO);
  if (p) {
    try {
      h->huge[p] = HugeRec{n, c, kHugeMagic};
      h->huge_bytes += n;
    } catch (const std::bad_alloc&) {
      MEM_free(gsv, p);
      p = nullptr;
    }
  }
  if (!p && (gsv->debug & UTL_DEBUG_HEAPCHECK)) {
    MSG_message(gsv, MC_INFO, MN_HEAP_HUGE_NOMEM, (unsigned long)n);
    CheckLocked(gsv, h, 0);
  }
  Unlock(h);
  if (p) Trace(gsv, "*heap* %lx alloced %d to %lx\n", h, n, uintptr_t(p));
  return p;
}

int HEAP_free_huge(_GsvRec* gsv, Heap* h, void* p) {
  return FreeAny(gsv, h, p, "HEAP_free_huge");
}

void* HEAP_realloc_huge(_GsvRec* gsv, Heap* h, void* p, size_t n, int colour) {
  if (!p) return HEAP_alloc_huge(gsv, h, n, colour);
  if (!Valid(gsv, h, "HEAP_realloc_huge")) return nullptr;
  int c = EffectiveColour(gsv, colour);
  Lock(h);
  auto it = h->huge.find(p);
  bool is_huge = it != h->huge.end();
  size_t old = 0;
  if (is_huge) {
    old = it->second.size;
    if (it->second.colour != c) {
      Unlock(h);
      UTL_internal_error(gsv, -1, "%s Failed", "HEAP_realloc");
      return nullptr;
    }
    if (n >= HEAP_HUGE_MIN) {
      void* q = MEM_realloc(gsv, p, n, old, MEM_ZERO);
      if (q) {
        h->huge.erase(it);
        h->huge[q] = HugeRec{n, c, kHugeMagic};
        h->huge_bytes += n;
        h->huge_bytes -= old;
      }
      Unlock(h);
      return q;
    }
  }
  Unlock(h);
  if (!is_huge && n < HEAP_HUGE_MIN) return HEAP_realloc(gsv, h, p, n, colour);
  if (!is_huge && !(old = ReallocSize(gsv, h, p, c))) return nullptr;
  // Between the kinds: allocate, copy the smaller size, free.
  void* q = HEAP_alloc_huge(gsv, h, n, colour);
  if (!q) return nullptr;
  std::memcpy(q, p, old < n ? old : n);
  HEAP_free_huge(gsv, h, p);
  return q;
}

int HEAP_free_color(_GsvRec* gsv, Heap* h, int colour) {
  if (!Valid(gsv, h, "HEAP_free_color")) return MSG_FAIL;
  int c = EffectiveColour(gsv, colour);
  if (colour < 0 || c != colour) {
    UTL_internal_error(gsv, -1, "Can't free color %d in HEAP %s", colour, h->name);
    return MSG_FAIL;
  }
  Lock(h);
  for (auto it = h->huge.begin(); it != h->huge.end();) {
    if (it->second.colour == c)
      it = DropHuge(gsv, h, it);
    else
      ++it;
  }
  for (Segment* s = h->segs; s;) {
    Segment* next_seg = s->next;
    char* q = s->data;
    while (q && q < End(s)) {
      BlockHdr* b = reinterpret_cast<BlockHdr*>(q);
      if (b->magic == kUsed && b->colour == c && Data(b) != h->spare_block) {
        BlockHdr* m = FreeBlock(gsv, h, s, b);
        if (!m) break;  // segment released
        q = reinterpret_cast<char*>(m) + m->size;
      } else {
        q += b->size;
      }
    }
    s = next_seg;
  }
  RetakeSpare(gsv, h);
  Unlock(h);
  Trace(gsv, "*heap* %lx freed color %d\n", h, uintptr_t(colour));
  return 0;
}

size_t HEAP_size(_GsvRec* gsv, Heap* h) {
  if (!Valid(gsv, h, "HEAP_size")) return 0;
  Lock(h);
  size_t n = h->seg_bytes + h->huge_bytes;
  Unlock(h);
  return n;
}

size_t HEAP_block_size(_GsvRec* gsv, Heap* h, const void* p) {
  if (!p || !h) return 0;
  Lock(h);
  size_t n = 0;
  auto it = h->huge.find(const_cast<void*>(p));
  if (it != h->huge.end()) {
    n = it->second.size;
  } else {
    Segment* s;
    bool was_free;
    BlockHdr* b = LiveBlock(h, const_cast<void*>(p), &s, &was_free);
    if (b) n = b->size - kHdr;
  }
  Unlock(h);
  return n;
}

int HEAP_check(_GsvRec* gsv, Heap* h, int report) {
  if (!Valid(gsv, h, "HEAP_check")) return MSG_FAIL;
  Lock(h);
  int rc = CheckLocked(gsv, h, report);
  Unlock(h);
  return rc;
}

int HEAP_dump(_GsvRec* gsv, Heap* h) {
  HeapPkg* pkg = gsv->heap_pkg;
  if (!pkg) return MSG_FAIL;
  int rc = 0;
  MutexLock(gsv, &pkg->mutex);
  for (Heap* x = h ? h : &pkg->heap0; x; x = h ? nullptr : x->next_heap) {
    size_t size = HEAP_size(gsv, x);
    char text[MSG_TEXT_MAX];
    MSG_sprintf(gsv, text, MN_HEAP_DUMP, x->name, (unsigned long)size, x->last_size,
                x->seg_count, (long)x->huge.size());
    MSG_message(gsv, MC_DEBUG, MN_HEAP_REPORT, text);
    x->last_size = long(size);
    if (HEAP_check(gsv, x, 1) != 0) rc = MSG_FAIL;
  }
  MutexUnlock(gsv, &pkg->mutex);
  return rc;
}

const char* HEAP_name(Heap* h) { return h ? h->name : ""; }

int HEAP0_create(_GsvRec* gsv) {
  HeapPkg* pkg = gsv->heap_pkg;
  if (!pkg) return MSG_FAIL;
  Heap* h = &pkg->heap0;
  InitHeap(h, 0, 0, "HEAP0");
  h->embedded = true;
  gsv->heap0 = h;
  char* k = static_cast<char*>(HEAP_alloc(gsv, h, 7, -1));
  if (!k) return MSG_FAIL;
  std::memcpy(k, "KORVEL", 7);
  return HEAP_set_spare(gsv, h, HEAP_SPARE_DEFAULT, nullptr, nullptr);
}

void HEAP0_destroy(_GsvRec* gsv) {
  if (gsv->heap0) HEAP_destroy(gsv, gsv->heap0);
}

int HEAP0_check(_GsvRec* gsv, int report) { return HEAP_check(gsv, gsv->heap0, report); }
int HEAP0_has_spare(_GsvRec* gsv) { return HEAP_has_spare(gsv, gsv->heap0); }

void HDBG_init(_GsvRec*) {}
void HDBG_show_heap(_GsvRec*, Heap*) {}
void HDBG_log_block(_GsvRec*, Heap*, void*) {}

void* HEAP0_alloc(_GsvRec* gsv, size_t size) { return HEAP_alloc(gsv, gsv->heap0, size, -1); }
void* HEAP0_realloc(_GsvRec* gsv, void* p, size_t size) {
  return HEAP_realloc(gsv, gsv->heap0, p, size, -1);
}
int HEAP0_free(_GsvRec* gsv, void* p) { return HEAP_free(gsv, gsv->heap0, p); }
char* HEAP0_strcpy(_GsvRec* gsv, const char* text) {
  return HEAP_strcpy(gsv, gsv->heap0, text, -1);
}

// ---------------------------------------------------------------------
// Heap allocator objects.

namespace {

void* VhAlloc(void* self, size_t n) {
  VHeapAllocator* a = static_cast<VHeapAllocator*>(self);
  return HEAP_alloc_huge(a->gsv, a->heap, n, 0);
}
void* VhRealloc(void* self, void* p, size_t n) {
  VHeapAllocator* a = static_cast<VHeapAllocator*>(self);
  return HEAP_realloc_huge(a->gsv, a->heap, p, n, 0);
}
void VhFree(void* self, void* p) {
  VHeapAllocator* a = static_cast<VHeapAllocator*>(self);
  HEAP_free_huge(a->gsv, a->heap, p);
}
void VhDelete(void* self) { VHeapAllocatorDestroy(static_cast<VHeapAllocator*>(self)); }

VHeapAllocator* PlaceAllocator(_GsvRec* gsv, Heap* h, int owns) {
  VHeapAllocator* a =
      static_cast<VHeapAllocator*>(HEAP_alloc(gsv, h, sizeof(VHeapAllocator), 0));
  if (!a) return nullptr;
  a->ops.alloc = VhAlloc;
  a->ops.realloc = VhRealloc;
  a->ops.free = VhFree;
  a->ops.del = VhDelete;
  a->name = h->name;
  a->heap = h;
  a->gsv = gsv;
  a->owns_heap = owns;
  return a;
}

}  // namespace

VHeapAllocator* VHeapAllocatorNew(_GsvRec* gsv, const char* name) {
  Heap* h = HEAP_create(gsv, 0, 0, name);
  if (!h) return nullptr;
  HEAP_protect(gsv, h, 1);
  VHeapAllocator* a = PlaceAllocator(gsv, h, 1);
  if (!a) HEAP_destroy(gsv, h);
  return a;
}

VHeapAllocator* VHeapAllocatorFromHeap(_GsvRec* gsv, Heap* h) {
  if (!Valid(gsv, h, "VHeapAllocatorFromHeap")) return nullptr;
  if (HEAP_protect(gsv, h, 1) != 0) return nullptr;  // objects always lock
  return PlaceAllocator(gsv, h, 0);
}

void VHeapAllocatorDestroy(VHeapAllocator* a) {
  if (!a) return;
  if (a->owns_heap)
    HEAP_destroy(a->gsv, a->heap);
  else
    HEAP_free(a->gsv, a->heap, a);
}

void* VMemBCopy(VAllocator* a, const void* src, size_t len) {
  void* p = a->alloc(a, len);
  if (p && len) std::memcpy(p, src, len);
  return p;
}
