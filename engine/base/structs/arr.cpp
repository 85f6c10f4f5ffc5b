/*
** General arrays (see arr.h).
*/
#include "engine/base/structs/arr.h"

#include <cstring>

#include "engine/base/memory/arrmem.h"
#include "engine/base/kernel/msg.h"

/* ---- ARRSP ------------------------------------------------------------ */

int what_power(uint32_t value) {
  // Zero has no set bit, so the loop below would never end on it.
  if (value == 0) return -1;
  int p = 0;
  // Counts the trailing zero bits, which is the exact logarithm for a power of two: 64 gives 6.
  while (!(value & 1)) {
    value >>= 1;
    p++;
  }
  return p;
}

// Chooses the table sizes from the expected count, then allocates just the record and the top
// directory; ARRSP_set makes middle tables and leaves on demand. The expected count is a sizing
// hint and not a limit, because the top directory can grow later.
int ARRSP_alloc(_GsvRec *gsv, ARRSP **out, uint32_t expected, uint32_t elemSize) {
  *out = nullptr;
  if (elemSize == 0) return MSG_FAIL;
  ARRSP *a = (ARRSP *)arrAlloc(gsv, sizeof(ARRSP));
  if (!a) {
    MSG_message(gsv, MC_ERROR, MN_ARRSP_NOMEM);
    return MSG_FAIL;
  }
  // Leaves start at 8 elements and double until they hold 256 bytes, so 4-byte elements give n =
  // 64. Doubling keeps n a power of two, which the shifts and masks need.
  uint32_t top = 16, mid = 32, n = 8;
  while ((uint64_t)n * elemSize < 256) n *= 2;
  // The capacity with the starting sizes: 16 top entries times 32 middle entries is 512 leaves.
  uint64_t bound = (uint64_t)n * 512;
  // Spreads growth over the three levels, doubling no more of them than the count needs. With
  // 4-byte elements and 100000 expected, bound is 32768: top becomes 32 and mid 64, while n stays
  // 64, which gives room for 131072. If a round doubles fewer than three levels, expected is below
  // the next bound and the loop ends.
  for (int guard = 0; expected >= bound && guard < 16; guard++) {
    top *= 2;
    if (expected >= 2 * bound) mid *= 2;
    if (expected >= 4 * bound) n *= 2;
    bound *= 8;
  }
  a->elemSize = elemSize;
  a->topSize = top;
  a->midSize = mid;
  a->leafSize = n;
  a->leafShift = what_power(n);
  a->midShift = what_power(mid);
  // The entries are not cleared here, yet a null entry means "no middle table", so this relies on
  // arrAlloc returning zeroed memory. The same holds for maxElem in the record.
  a->top = (unsigned char ***)arrAlloc(gsv, top * sizeof(void *));
  if (!a->top) {
    arrFree(gsv, a);
    MSG_message(gsv, MC_ERROR, MN_ARRSP_NOMEM);
    return MSG_FAIL;
  }
  *out = a;
  return 0;
}

int ARRSP_free(_GsvRec *gsv, ARRSP *a) {
  if (!a) return 0;
  for (uint32_t t = 0; t < a->topSize; t++) {
    if (!a->top[t]) continue;
    // Leaves that were never made are passed on as null pointers.
    for (uint32_t m = 0; m < a->midSize; m++) arrFree(gsv, a->top[t][m]);
    arrFree(gsv, a->top[t]);
  }
  arrFree(gsv, a->top);
  arrFree(gsv, a);
  return 0;
}

// Splits the index into three parts. With leafShift 6 and midShift 5, index 5000 gives top entry
// 2, middle entry 14 and leaf slot 8. An element that was never set but shares a leaf with one
// that was reads as zero bytes and returns 0.
int ARRSP_get(_GsvRec *, ARRSP *a, uint32_t index, void *out) {
  uint64_t t = (uint64_t)index >> (a->leafShift + a->midShift);
  uint32_t m = (index >> a->leafShift) & (a->midSize - 1);
  if (t >= a->topSize || !a->top[t] || !a->top[t][m]) return MSG_FAIL;
  if (out)
    std::memcpy(out, a->top[t][m] + (size_t)(index & (a->leafSize - 1)) * a->elemSize,
                a->elemSize);
  return 0;
}

// Builds the path from the top down and stores the element last. If an allocation fails, the
// levels already made stay linked, where ARRSP_free finds them, and maxElem is unchanged.
int ARRSP_set(_GsvRec *gsv, ARRSP *a, uint32_t index, const void *element) {
  uint64_t t = (uint64_t)index >> (a->leafShift + a->midShift);
  uint32_t m = (index >> a->leafShift) & (a->midSize - 1);
  if (t >= a->topSize) {
    // Doubling in 64 bits cannot wrap while it passes t.
    uint64_t ns = a->topSize;
    while (ns <= t) ns *= 2;
    // The result goes to a separate pointer so that the old directory stays reachable when the
    // call fails.
    unsigned char ***nt = (unsigned char ***)arrRealloc(gsv, a->top, ns * sizeof(void *));
    if (!nt) {
      MSG_message(gsv, MC_ERROR, MN_ARRSP_NOMEM);
      return MSG_FAIL;
    }
    // The added entries must be null before use, because the tests below and in ARRSP_get take
    // anything else for a middle table.
    std::memset(nt + a->topSize, 0, (ns - a->topSize) * sizeof(void *));
    a->top = nt;
    a->topSize = (uint32_t)ns;
  }
  if (!a->top[t]) {
    a->top[t] = (unsigned char **)arrAlloc(gsv, a->midSize * sizeof(void *));
    if (!a->top[t]) {
      MSG_message(gsv, MC_ERROR, MN_ARRSP_NOMEM);
      return MSG_FAIL;
    }
  }
  if (!a->top[t][m]) {
    a->top[t][m] = (unsigned char *)arrAlloc(gsv, (size_t)a->leafSize * a->elemSize);
    if (!a->top[t][m]) {
      MSG_message(gsv, MC_ERROR, MN_ARRSP_NOMEM);
      return MSG_FAIL;
    }
  }
  std::memcpy(a->top[t][m] + (size_t)(index & (a->leafSize - 1)) * a->elemSize, element,
              a->elemSize);
  /* The count after the last index has no 32-bit room: it stays there. */
  uint32_t reach = index == 0xFFFFFFFFu ? index : index + 1;
  // Writing below the highest index must not lower the mark.
  if (reach > a->maxElem) a->maxElem = reach;
  return 0;
}

uint32_t ARRSP_maxelem(_GsvRec *, ARRSP *a) { return a->maxElem; }

/* ---- Arrx ------------------------------------------------------------- */

namespace {

/* Makes room for n more segments at position at. */
int arrxInsertSegs(_GsvRec *gsv, Arrx *a, uint32_t at, uint32_t n) {
  // nsegs is a 16-bit field, so more segments could not be counted.
  if ((uint32_t)a->nsegs + n > 65535) return MSG_FAIL;
  if (a->nsegs + n > a->segCap) {
    uint32_t cap = a->segCap ? a->segCap : 8;
    while (cap < (uint32_t)a->nsegs + n) cap *= 2;
    // Doubling can reach 65536, which would be stored as 0 in the 16-bit segCap.
    if (cap > 65535) cap = 65535;
    ArrxSegment *s = (ArrxSegment *)arrRealloc(gsv, a->segs, cap * sizeof(ArrxSegment));
    if (!s) return MSG_FAIL;
    a->segs = s;
    a->segCap = (uint16_t)cap;
  }
  // Opens the gap, then zeroes it: a new segment must start with null data and no used or cap,
  // because arrxGrowSeg reallocates from those fields.
  std::memmove(a->segs + at + n, a->segs + at, (a->nsegs - at) * sizeof(ArrxSegment));
  std::memset(a->segs + at, 0, n * sizeof(ArrxSegment));
  a->nsegs = (uint16_t)(a->nsegs + n);
  return 0;
}

// Grows a segment to hold need values, which must not exceed ARRX_SEGMENT. The spare room equals
// the values in use, cut at the segment limit: 100 used and 101 needed gives 201, while 300 used
// and 301 needed gives 512. An empty segment gets exactly what it needs. The used count is left to
// the caller.
int arrxGrowSeg(_GsvRec *gsv, ArrxSegment *s, uint32_t need) {
  if (need <= s->cap) return 0;
  uint32_t spare = s->used < ARRX_SEGMENT - need ? s->used : ARRX_SEGMENT - need;
  if (need + spare > ARRX_SEGMENT) spare = ARRX_SEGMENT - need;
  uint32_t cap = need + spare;
  ArrxValue *d = (ArrxValue *)arrRealloc(gsv, s->data, cap * sizeof(ArrxValue));
  if (!d) return MSG_FAIL;
  s->data = d;
  s->cap = (uint16_t)cap;
  return 0;
}

/* Segment and offset of index. */
bool arrxLocate(Arrx *a, uint32_t index, uint32_t *seg, uint32_t *off) {
  if (index >= a->count) return false;
  // Walks the segments and makes index relative to the current one. With 512 and 200 values, index
  // 600 ends in segment 1 at offset 88. Empty segments are passed over.
  for (uint32_t i = 0; i < a->nsegs; i++) {
    if (index < a->segs[i].used) {
      *seg = i;
      *off = index;
      return true;
    }
    index -= a->segs[i].used;
  }
  return false;
}

// Removes the segment alone; the caller must correct count and cancel the cursor, whose segment
// number may no longer fit.
void arrxDropSeg(_GsvRec *gsv, Arrx *a, uint32_t i) {
  arrFree(gsv, a->segs[i].data);
  std::memmove(a->segs + i, a->segs + i + 1, (a->nsegs - i - 1) * sizeof(ArrxSegment));
  a->nsegs--;
}

} // namespace

int ArrxCreate(_GsvRec *gsv, Arrx **out) {
  *out = (Arrx *)arrAlloc(gsv, sizeof(Arrx));
  return *out ? 0 : MSG_FAIL;
}

int ArrxFree(_GsvRec *gsv, Arrx *a) {
  if (!a) return 0;
  for (uint32_t i = 0; i < a->nsegs; i++) arrFree(gsv, a->segs[i].data);
  arrFree(gsv, a->segs);
  arrFree(gsv, a);
  return 0;
}

uint32_t ArrxSize(_GsvRec *, Arrx *a) { return a->count; }

// Reserves capacity and places the cursor, while used and count rise only in ArrxAdd. All the
// memory is obtained here, so ArrxAdd has no allocation that could fail.
int ArrxExtend(_GsvRec *gsv, Arrx *a, uint32_t n, int atFront) {
  // An earlier reservation ends here, even when n is 0 or the call fails.
  a->curLeft = a->curSegLeft = 0;
  if (n == 0) return 0;
  if ((uint64_t)a->count + n > 0x7FFFFFFF) return MSG_FAIL;
  if (!atFront) {
    if (a->nsegs && a->segs[a->nsegs - 1].used + n <= ARRX_SEGMENT) {
      ArrxSegment *s = &a->segs[a->nsegs - 1];
      if (arrxGrowSeg(gsv, s, s->used + n)) return MSG_FAIL;
      a->curSeg = (uint16_t)(a->nsegs - 1);
      a->curPos = s->used;
      a->curSegLeft = n;
      // The values ahead of the last segment, from which ArrxAdd works out the index it returns.
      a->curBefore = a->count - s->used;
    } else {
      // Rounds up to whole segments: 1000 values take two, with shares of 512 and 488.
      uint32_t k = (n + ARRX_SEGMENT - 1) / ARRX_SEGMENT, at = a->nsegs;
      if (arrxInsertSegs(gsv, a, at, k)) return MSG_FAIL;
      for (uint32_t i = 0; i < k; i++) {
        uint32_t share = i + 1 < k ? ARRX_SEGMENT : n - (k - 1) * ARRX_SEGMENT;
        if (arrxGrowSeg(gsv, &a->segs[at + i], share)) {
          // Takes back the whole batch. Segments not reached yet still have the null data set by
          // arrxInsertSegs.
          for (uint32_t j = 0; j < k; j++) arrFree(gsv, a->segs[at + j].data);
          a->nsegs = (uint16_t)at;
          return MSG_FAIL;
        }
      }
      a->curSeg = (uint16_t)at;
      a->curPos = 0;
      a->curSegLeft = n < ARRX_SEGMENT ? n : ARRX_SEGMENT;
      a->curBefore = a->count;
    }
  } else {
    if (a->nsegs && a->segs[0].used + n <= ARRX_SEGMENT) {
      if (arrxGrowSeg(gsv, &a->segs[0], a->segs[0].used + n)) return MSG_FAIL;
      // The new values will go before the ones already in this segment; ArrxAdd shifts those up as
      // it fills.
      a->curSegLeft = n;
    } else {
      uint32_t k = (n + ARRX_SEGMENT - 1) / ARRX_SEGMENT;
      if (arrxInsertSegs(gsv, a, 0, k)) return MSG_FAIL;
      for (uint32_t i = 0; i < k; i++) {
        uint32_t share = i + 1 < k ? ARRX_SEGMENT : n - (k - 1) * ARRX_SEGMENT;
        if (arrxGrowSeg(gsv, &a->segs[i], share)) {
          for (uint32_t j = 0; j < k; j++) arrFree(gsv, a->segs[j].data);
          // Closes the gap at the front so that the old segments return to their former places.
          std::memmove(a->segs, a->segs + k, (a->nsegs - k) * sizeof(ArrxSegment));
          a->nsegs = (uint16_t)(a->nsegs - k);
          return MSG_FAIL;
        }
      }
      a->curSegLeft = n < ARRX_SEGMENT ? n : ARRX_SEGMENT;
    }
    a->curSeg = 0;
    a->curPos = 0;
    a->curBefore = 0;
  }
  a->curLeft = n;
  return 0;
}

int64_t ArrxAdd(_GsvRec *, Arrx *a, ArrxValue value) {
  if (a->curLeft == 0) return MSG_FAIL;
  // The cursor segment has its share, so the cursor moves to the next reserved one. The finished
  // segment's count must be added to curBefore before curSeg changes.
  if (a->curSegLeft == 0) {
    a->curBefore += a->segs[a->curSeg].used;
    a->curSeg++;
    a->curPos = 0;
    a->curSegLeft = a->curLeft < ARRX_SEGMENT ? a->curLeft : ARRX_SEGMENT;
  }
  ArrxSegment *s = &a->segs[a->curSeg];
  // True only when values lie after the cursor, as in a front reservation within an occupied
  // segment. Adding A and then B before C gives A, B, C.
  if (a->curPos < s->used)
    std::memmove(s->data + a->curPos + 1, s->data + a->curPos, (s->used - a->curPos) * sizeof(ArrxValue));
  s->data[a->curPos] = value;
  s->used++;
  a->count++;
  int64_t index = (int64_t)a->curBefore + a->curPos;
  a->curPos++;
  a->curSegLeft--;
  a->curLeft--;
  return index;
}

// A stored 0 and an index out of range give the same result; compare with ArrxSize to tell them
// apart.
ArrxValue ArrxRead(_GsvRec *, Arrx *a, uint32_t index) {
  uint32_t seg, off;
  return arrxLocate(a, index, &seg, &off) ? a->segs[seg].data[off] : 0;
}

int ArrxWrite(_GsvRec *, Arrx *a, uint32_t index, ArrxValue value) {
  uint32_t seg, off;
  if (!arrxLocate(a, index, &seg, &off)) return MSG_FAIL;
  a->segs[seg].data[off] = value;
  return 0;
}

int ArrxDelete(_GsvRec *gsv, Arrx *a, uint32_t index) {
  uint32_t seg, off;
  if (!arrxLocate(a, index, &seg, &off)) return MSG_FAIL;
  ArrxSegment *s = &a->segs[seg];
  std::memmove(s->data + off, s->data + off + 1, (s->used - off - 1) * sizeof(ArrxValue));
  s->used--;
  a->count--;
  // Dropping a segment renumbers the later ones, which is one reason why the reservation is
  // cancelled below.
  if (s->used == 0) arrxDropSeg(gsv, a, seg);
  a->curLeft = a->curSegLeft = 0;
  return 0;
}

int ArrxTruncate(_GsvRec *gsv, Arrx *a, uint32_t n) {
  if (n >= a->count) return 0;
  uint32_t seen = 0, i = 0;
  // Passes the segments that are kept whole. For n = 600 with segments of 512 and 200 values, seen
  // stops at 512 and the second segment is cut to 88.
  for (; i < a->nsegs && seen + a->segs[i].used <= n; i++) seen += a->segs[i].used;
  if (i < a->nsegs && n > seen) {
    a->segs[i].used = (uint16_t)(n - seen);
    i++;
  }
  while (a->nsegs > i) arrxDropSeg(gsv, a, a->nsegs - 1);
  a->count = n;
  a->curLeft = a->curSegLeft = 0;
  return 0;
}

/* ---- MARR1 ------------------------------------------------------------ */

namespace {
// Finds an element without a range check, so callers test the index first. Elements never straddle
// chunks: with 12-byte elements a chunk holds 85, and index 100 lies in chunk 1 at byte 180.
inline unsigned char *marrAt(MARR1 *a, uint32_t i) {
  return a->chunk[i / a->perChunk] + (size_t)(i % a->perChunk) * a->elemSize;
}
} // namespace

int MARR1_alloc(_GsvRec *gsv, MARR1 **out, uint32_t count, uint32_t elemSize) {
  *out = nullptr;
  // An element larger than a chunk would make perChunk 0, and the count calculation divides by it.
  if (elemSize == 0 || elemSize > 1024) return MSG_FAIL;
  MARR1 *a = (MARR1 *)arrAlloc(gsv, sizeof(MARR1));
  if (!a) return MSG_FAIL;
  a->elemSize = elemSize;
  a->perChunk = 1024 / elemSize;
  if (MARR1_realloc(gsv, a, count)) {
    arrFree(gsv, a);
    return MSG_FAIL;
  }
  *out = a;
  return 0;
}

int MARR1_free(_GsvRec *gsv, MARR1 *a) {
  if (!a) return 0;
  for (uint32_t i = 0; i < a->chunks; i++) arrFree(gsv, a->chunk[i]);
  arrFree(gsv, a->chunk);
  arrFree(gsv, a);
  return 0;
}

int MARR1_realloc(_GsvRec *gsv, MARR1 *a, uint32_t count) {
  // Rounds up, in 64 bits so that the sum cannot wrap: 257 elements of 4 bytes need two chunks.
  uint32_t need = (uint32_t)(((uint64_t)count + a->perChunk - 1) / a->perChunk);
  if (need > a->chunks) {
    unsigned char **t = (unsigned char **)arrRealloc(gsv, a->chunk, need * sizeof(void *));
    if (!t) return MSG_FAIL;
    a->chunk = t;
    for (uint32_t i = a->chunks; i < need; i++) {
      t[i] = (unsigned char *)arrAlloc(gsv, 1024);
      if (!t[i]) {
        // Records just the chunks that exist, so the array stays usable with its old count after a
        // failure.
        a->chunks = i;
        return MSG_FAIL;
      }
      a->chunks = i + 1;
    }
  } else {
    while (a->chunks > need) arrFree(gsv, a->chunk[--a->chunks]);
  }
  /* elements beyond a shrunken count read as zero when regrown */
  for (uint32_t i = count; i < a->count && i < a->chunks * a->perChunk; i++)
    std::memset(marrAt(a, i), 0, a->elemSize);
  // Set last because the clearing loop needs the old count to know where the dropped elements end.
  a->count = count;
  return 0;
}

uint32_t MARR1_size(_GsvRec *, MARR1 *a) { return a->count; }

int MARR1_get(_GsvRec *, MARR1 *a, uint32_t index, void *out) {
  if (index >= a->count) return MSG_FAIL;
  std::memcpy(out, marrAt(a, index), a->elemSize);
  return 0;
}

int MARR1_set(_GsvRec *, MARR1 *a, uint32_t index, const void *element) {
  if (index >= a->count) return MSG_FAIL;
  std::memcpy(marrAt(a, index), element, a->elemSize);
  return 0;
}

// Returns 0 when the elements are not 4 bytes wide or the index is out of range, the same as for a
// stored 0.
uint32_t MARR1_get_long(_GsvRec *gsv, MARR1 *a, uint32_t index) {
  uint32_t v = 0;
  if (a->elemSize == 4) MARR1_get(gsv, a, index, &v);
  return v;
}

int MARR1_set_long(_GsvRec *gsv, MARR1 *a, uint32_t index, uint32_t value) {
  if (a->elemSize != 4) return MSG_FAIL;
  return MARR1_set(gsv, a, index, &value);
}

int MARR1_copy(_GsvRec *gsv, MARR1 *to, MARR1 *from) {
  // Equal element sizes mean the same chunk layout, which lets whole chunks be copied.
  if (to->elemSize != from->elemSize) return MSG_FAIL;
  if (MARR1_realloc(gsv, to, from->count)) return MSG_FAIL;
  for (uint32_t c = 0; c < from->chunks; c++) std::memcpy(to->chunk[c], from->chunk[c], 1024);
  return 0;
}

int MARR1_move(_GsvRec *gsv, MARR1 *a, uint32_t from, uint32_t to, uint32_t count) {
  // The sums are made in 64 bits so that a large start plus count cannot wrap and pass the test.
  if ((uint64_t)from + count > a->count || (uint64_t)to + count > a->count) return MSG_FAIL;
  bool yield = arrHasYield(gsv);
  for (uint32_t k = 0; k < count; k++) {
    // Moving three elements from 0 to 1 copies 2, 1, 0 in that order; the other way round the
    // first copy would overwrite an element still to be moved.
    uint32_t i = to < from ? k : count - 1 - k; /* safe direction */
    std::memmove(marrAt(a, to + i), marrAt(a, from + i), a->elemSize);
    // A stop leaves the elements handled so far in their new places.
    if (yield && UTL_yield(gsv, 333)) return MSG_FAIL;
  }
  return 0;
}

int MARR1_insert(_GsvRec *gsv, MARR1 *a, uint32_t index, const void *element) {
  if (index > a->count) return MSG_FAIL;
  uint32_t old = a->count;
  // The array must grow first, because MARR1_move checks its target range against the new count.
  if (MARR1_realloc(gsv, a, old + 1)) return MSG_FAIL;
  if (index < old && MARR1_move(gsv, a, index, index + 1, old - index)) return MSG_FAIL;
  return MARR1_set(gsv, a, index, element);
}

int MARR1_remove(_GsvRec *gsv, MARR1 *a, uint32_t index) {
  if (index >= a->count) return MSG_FAIL;
  if (index + 1 < a->count && MARR1_move(gsv, a, index + 1, index, a->count - index - 1))
    return MSG_FAIL;
  // The last slot now holds a surplus copy, which the smaller count drops and clears.
  return MARR1_realloc(gsv, a, a->count - 1);
}

/* ---- MEMDX ------------------------------------------------------------ */

int MEMDX_create(_GsvRec *gsv, MEMDX **out) {
  *out = (MEMDX *)arrAlloc(gsv, sizeof(MEMDX));
  if (!*out) return MSG_FAIL;
  // Record numbers are read with MARR1_get_long, which needs 4-byte elements.
  if (MARR1_alloc(gsv, &(*out)->index, 0, 4)) {
    arrFree(gsv, *out);
    *out = nullptr;
    return MSG_FAIL;
  }
  return 0;
}

int MEMDX_free(_GsvRec *gsv, MEMDX *x) {
  if (!x) return 0;
  MARR1_free(gsv, x->index);
  arrFree(gsv, x);
  return 0;
}

// On a miss, position is the last entry that sorts before the key, so the key belongs at position
// + 1. With keys 10, 20, 30 and key 25, the probes at 1 and 2 leave position 1. Among equal keys
// any of them may be the one found, and recno is not written on a miss.
int MEMDX_find(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context, const void *key,
               int64_t *position, uint32_t *recno) {
  // Signed 64-bit bounds let hi become -1, as it is at once for an empty index.
  int64_t lo = 0, hi = (int64_t)x->index->count - 1, last = -1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    uint32_t r = MARR1_get_long(gsv, x->index, (uint32_t)mid);
    int c = cmp(context, key, r);
    if (c == 0) {
      if (position) *position = mid;
      if (recno) *recno = r;
      return 0;
    }
    if (c < 0) {
      hi = mid - 1;
      last = mid - 1;
    } else {
      lo = mid + 1;
      last = mid;
    }
  }
  if (position) *position = last;
  return 1;
}

// The entries are in key order, not record order, so a binary search cannot be used. With
// duplicates the last position is returned.
int64_t MEMDX_search(_GsvRec *gsv, MEMDX *x, uint32_t recno) {
  for (int64_t i = (int64_t)x->index->count - 1; i >= 0; i--)
    if (MARR1_get_long(gsv, x->index, (uint32_t)i) == recno) return i;
  return -1;
}

int MEMDX_mapindex(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context, const void *key,
                   int mode, int64_t *position, uint32_t *recno) {
  switch (mode) {
  case 0:
  case 2: {
    int64_t p;
    uint32_t r = 0;
    int rc = MEMDX_find(gsv, x, cmp, context, key, &p, &r);
    // Written on a miss too, so the caller learns where the key would belong, whereas mode 2
    // leaves recno untouched.
    if (mode == 0 && position) *position = p;
    if (mode == 2 && recno && rc == 0) *recno = r;
    return rc;
  }
  case 1: {
    // A null recno searches for record 0.
    int64_t p = MEMDX_search(gsv, x, recno ? *recno : 0);
    if (position) *position = p;
    return p < 0 ? 1 : 0;
  }
  case 3:
    if (!position || *position < 0 || *position >= (int64_t)x->index->count) return MSG_FAIL;
    if (recno) *recno = MARR1_get_long(gsv, x->index, (uint32_t)*position);
    return 0;
  }
  return MSG_FAIL;
}

int MEMDX_reindex(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context, uint32_t recno,
                  const void *newKey, int mode) {
  if (mode == 0 || mode == 2) {
    // The old entry is looked up by record number since newKey need not match its present place.
    // It is removed before the search below, which would otherwise compare against an entry that
    // may be out of order.
    int64_t p = MEMDX_search(gsv, x, recno);
    if (p < 0) return MSG_FAIL;
    if (MARR1_remove(gsv, x->index, (uint32_t)p)) return MSG_FAIL;
  }
  if (mode == 1 || mode == 2) {
    int64_t p;
    MEMDX_find(gsv, x, cmp, context, newKey, &p, nullptr);
    // Position -1 becomes index 0, and a record with an equal key goes directly after the entry
    // that was found.
    return MARR1_insert(gsv, x->index, (uint32_t)(p + 1), &recno);
  }
  return mode == 0 ? 0 : -2;
}

/* ---- ReBuf ------------------------------------------------------------ */

int ReBufInit(_GsvRec *gsv, ReBuf *b, Heap *heap, size_t size) {
  b->gsv = gsv;
  b->heap = heap ? heap : gsv->heap0;
  // Cleared before ReBufSet, which reads both fields. A buffer still held by b would be lost, so
  // call ReBufFree before initialising again.
  b->buffer = nullptr;
  b->size = 0;
  return size ? ReBufSet(b, size) : 0;
}

int ReBufSet(ReBuf *b, size_t size) {
  if (size <= b->size) return 0;
  // The old buffer stays in b until the call succeeds, so a failure loses nothing.
  void *p = HEAP_realloc_huge(b->gsv, b->heap, b->buffer, size, HEAP_NOCOLOUR);
  if (!p) return MSG_FAIL;
  b->buffer = p;
  b->size = size;
  return 0;
}

int ReBufFree(ReBuf *b) {
  if (b->buffer) HEAP_free_huge(b->gsv, b->heap, b->buffer);
  // The reset makes a second call harmless and lets ReBufSet start afresh on the same heap.
  b->buffer = nullptr;
  b->size = 0;
  return 0;
}

/* ---- TokQueue --------------------------------------------------------- */

namespace {
void tokRelease(TokQueue *q) {
  while (q->freeList) {
    TokQueueEntry *e = q->freeList;
    // The entry is unlinked before its callback runs, and next is read before the entry is freed.
    q->freeList = e->next;
    if (e->release) e->release(q->gsv, e->arg, e->kind, e->value);
    HEAP_free(q->gsv, q->heap, e);
  }
}
} // namespace

int TokQueueCreate(_GsvRec *gsv, TokQueue **out, Heap *heap) {
  if (!heap) heap = gsv->heap0;
  *out = (TokQueue *)HEAP_alloc(gsv, heap, sizeof(TokQueue), HEAP_NOCOLOUR);
  // The list pointers are not set here, so an empty queue depends on HEAP_alloc returning zeroed
  // memory.
  if (!*out) return MSG_FAIL;
  (*out)->gsv = gsv;
  (*out)->heap = heap;
  return 0;
}

int TokQueueDestroy(TokQueue *q) {
  if (!q) return 0;
  TokQueueFlush(q);
  HEAP_free(q->gsv, q->heap, q);
  return 0;
}

int TokQueuePut(TokQueue *q, int kind, void *value, TokReleaseFn release, void *arg) {
  TokQueueEntry *e = (TokQueueEntry *)HEAP_alloc(q->gsv, q->heap, sizeof(TokQueueEntry), HEAP_NOCOLOUR);
  // No release function has run at this point, so the value still belongs to the caller.
  if (!e) return MSG_FAIL;
  e->kind = kind;
  e->value = value;
  e->release = release;
  e->arg = arg;
  if (q->tail)
    q->tail->next = e;
  else
    q->head = e;
  q->tail = e;
  return 0;
}

int TokQueueGet(TokQueue *q, int *kind, void **value) {
  tokRelease(q);
  TokQueueEntry *e = q->head;
  if (!e) return 1;
  q->head = e->next;
  // Without this, the next Put would link its entry to one that has already been taken.
  if (!q->head) q->tail = nullptr;
  // The entry is parked rather than freed because its value is handed to the caller below.
  e->next = q->freeList;
  q->freeList = e;
  if (kind) *kind = e->kind;
  if (value) *value = e->value;
  return 0;
}

int TokQueueIsEmpty(TokQueue *q) { return q->head ? 0 : 1; }

int TokQueueFlush(TokQueue *q) {
  // Consumed entries go first, as the next line overwrites freeList. The waiting entries can then
  // be released as one chain, since both lists link through next.
  tokRelease(q);
  q->freeList = q->head;
  q->head = q->tail = nullptr;
  tokRelease(q);
  return 0;
}

void TokQueueFreeTokData(_GsvRec *gsv, void *heapArg, int kind, void *data) {
  if (!data) return;
  Heap *heap = heapArg ? (Heap *)heapArg : gsv->heap0;
  void **w = (void **)data;
  switch (kind) {
  case 258:
  case 313:
    // Inner blocks are freed before the data because their pointers are stored in it.
    if (w[1]) HEAP_free_huge(gsv, heap, w[1]);
    HEAP_free_huge(gsv, heap, data);
    break;
  case 306:
    HEAP_free_huge(gsv, heap, data);
    break;
  case 308:
    if (w[0]) HEAP_free_huge(gsv, heap, w[0]);
    HEAP_free_huge(gsv, heap, data);
    break;
  case 340:
    if (w[0]) HEAP_free_huge(gsv, heap, w[0]);
    if (w[3]) HEAP_free_huge(gsv, heap, w[3]);
    HEAP_free_huge(gsv, heap, data);
    break;
  // Other kinds are left alone, and nothing is freed for them.
  default:
    break;
  }
}
