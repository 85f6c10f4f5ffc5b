/*
** Sorted position lists (see pos.h).  Positions are strictly ascending;
** lookups are binary searches.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/pos.h"

#include <cstring>

#include "engine/base/memory/arrmem.h"
#include "engine/base/structs/bit.h"
#include "engine/base/structs/dim.h"

// Keeps two records side by side: a range map of fixed positions and a pair of parallel arrays,
// positions and value bytes, searched by this lower bound. SlstAddRange changes only the map and
// SlstReLoad only the arrays, while SlstDelete touches both, so a position may be in one and not
// in the other. Single writes replace the value of a listed position but never list a new one; new
// positions come in through SlstReLoad or SlstCopy. Functions that take a stretch start at the
// lower bound and walk up to its end.
uint32_t SlstLowerBound(const Slst *list, uint32_t position) {
  uint32_t lo = 0, hi = list->count;
  // Positions before lo are smaller than the wanted one and those from hi on are not. For 8 in {3,
  // 7, 9}: mid 1 holds 7, so lo = 2; mid 2 holds 9, so hi = 2, and the result is 2. When every
  // position is smaller, the result is count, so callers must test it before indexing.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (list->pos[mid] < position)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

static int slstFind(const Slst *list, uint32_t position, uint32_t *index) {
  uint32_t i = SlstLowerBound(list, position);
  if (i < list->count && list->pos[i] == position) {
    *index = i;
    return 0;
  }
  return 1;
}

int SlstNew(_GsvRec *gsv, Slst **out) {
  *out = nullptr;
  Slst *l = (Slst *)arrAlloc(gsv, sizeof(Slst));
  if (!l) {
    arrReport(gsv, MN_SLST_NOMEM);
    return MSG_FAIL;
  }
  // Joining and without values: the map records only whether a position is covered, and touching
  // ranges melt together.
  if (NmapCreate(gsv, &l->map, 1, 0)) {
    arrFree(gsv, l);
    arrReport(gsv, MN_SLST_NOMEM);
    return MSG_FAIL;
  }
  *out = l;
  return 0;
}

// The map object itself stays, only its tree is emptied, and the array pointers are cleared
// because the list can be used again afterwards.
int SlstInit(_GsvRec *gsv, Slst *list) {
  if (!list) return 0;
  AvlInit(gsv, list->map->tree);
  arrFree(gsv, list->pos);
  arrFree(gsv, list->val);
  list->pos = nullptr;
  list->val = nullptr;
  list->count = 0;
  return 0;
}

int SlstFree(_GsvRec *gsv, Slst *list) {
  if (!list) return 0;
  // Must come before NmapDestroy, as SlstInit reaches the tree through list->map.
  SlstInit(gsv, list);
  NmapDestroy(gsv, list->map);
  arrFree(gsv, list);
  return 0;
}

int SlstCopy(_GsvRec *gsv, const Slst *from, Slst *to) {
  uint32_t *p = nullptr;
  unsigned char *v = nullptr;
  if (from->count) {
    p = (uint32_t *)arrAlloc(gsv, (size_t)from->count * 4);
    v = (unsigned char *)arrAlloc(gsv, from->count);
    // Both new arrays are obtained before anything in the target changes, so running out of memory
    // here leaves it as it was.
    if (!p || !v) {
      arrFree(gsv, p);
      arrFree(gsv, v);
      arrReport(gsv, MN_SLST_NOMEM);
      return MSG_FAIL;
    }
    std::memcpy(p, from->pos, (size_t)from->count * 4);
    std::memcpy(v, from->val, from->count);
  }
  if (NmapCopy(gsv, from->map, to->map)) {
    arrFree(gsv, p);
    arrFree(gsv, v);
    return MSG_FAIL;
  }
  // The target's old arrays are given up only after the map copy has succeeded.
  arrFree(gsv, to->pos);
  arrFree(gsv, to->val);
  to->pos = p;
  to->val = v;
  to->count = from->count;
  return 0;
}

int SlstRead1(_GsvRec *, const Slst *list, uint32_t position,
              unsigned char *value) {
  uint32_t i;
  if (slstFind(list, position, &i) == 0) {
    if (value) *value = list->val[i];
    return 0;
  }
  if (value) *value = 0;
  return 1;
}

int SlstWrite1(_GsvRec *, Slst *list, uint32_t position, unsigned char value) {
  uint32_t i;
  if (slstFind(list, position, &i)) return 1;
  list->val[i] = value;
  return 0;
}

int SlstRead(_GsvRec *, const Slst *list, uint32_t first, uint32_t count,
             unsigned char *buffer, int asBits) {
  // Held in 64 bits, because a stretch reaching the last position ends at 2^32, which would wrap
  // to 0 and match nothing.
  uint64_t end = (uint64_t)first + count;
  for (uint32_t i = SlstLowerBound(list, first); i < list->count && list->pos[i] < end; i++) {
    uint32_t off = list->pos[i] - first;
    // In bit form a zero value clears its bit; bits and bytes of unlisted positions are left
    // alone, so the caller must fill the buffer beforehand. With first 100, position 110 has
    // offset 10: byte 1, mask 2.
    if (asBits) {
      if (list->val[i])
        buffer[off >> 3] |= BITMask[off & 7];
      else
        buffer[off >> 3] &= BITMask0[off & 7];
    } else {
      buffer[off] = list->val[i];
    }
  }
  return 0;
}

int SlstDelete(_GsvRec *gsv, Slst *list, uint32_t first, uint32_t count) {
  uint64_t end = (uint64_t)first + count;
  // The map goes first, so when it fails the values have not been touched.
  if (NmapDelete(gsv, list->map, first, count)) return MSG_FAIL;
  for (uint32_t i = SlstLowerBound(list, first); i < list->count && list->pos[i] < end; i++)
    list->val[i] = 0;
  return 0;
}

int SlstPoscnt(_GsvRec *gsv, const Slst *list, uint32_t first, uint32_t count,
               uint32_t *listed, uint32_t *nonzero, uint32_t *unmapped) {
  uint64_t end = (uint64_t)first + count;
  uint32_t n = 0, nz = 0;
  for (uint32_t i = SlstLowerBound(list, first); i < list->count && list->pos[i] < end; i++) {
    n++;
    if (list->val[i]) nz++;
  }
  // Coverage comes from the map and owes nothing to the listed counts above: a covered position
  // need not be listed, nor a listed one covered.
  uint32_t mapped = NmapCount(gsv, list->map, first, count);
  if (listed) *listed = n;
  if (nonzero) *nonzero = nz;
  if (unmapped) *unmapped = count - mapped;
  return mapped ? 1 : 0;
}

int SlstLoop(_GsvRec *, const Slst *list, uint32_t *index, uint32_t *first,
             uint32_t *length, unsigned char *value) {
  uint32_t i = *index;
  if (i == SLST_NOINDEX || i >= list->count) {
    *index = SLST_NOINDEX;
    return 1;
  }
  // Extends the run while positions follow on and values match. Positions 4, 5, 6, 9 with values
  // 1, 1, 2, 2 give 4 (length 2), 6 (length 1) and 9 (length 1). The last run still returns 0; the
  // index is already SLST_NOINDEX, and the next call returns 1.
  uint32_t j = i + 1;
  while (j < list->count && list->pos[j] == list->pos[j - 1] + 1 &&
         list->val[j] == list->val[i])
    j++;
  *first = list->pos[i];
  *length = j - i;
  *value = list->val[i];
  *index = j < list->count ? j : SLST_NOINDEX;
  return 0;
}

int SlstAddRange(_GsvRec *gsv, Slst *list, uint32_t first, uint32_t count) {
  if (NmapInsert(gsv, list->map, first, count, 0)) {
    arrReport(gsv, MN_SLST_NOMEM);
    return MSG_FAIL;
  }
  return 0;
}

int SlstReLoad(_GsvRec *gsv, Slst *list, Tdim *set, const uint32_t *positions,
               uint32_t count) {
  // Duplicates are refused as well as falling positions, before anything is allocated, because the
  // binary search needs strict order.
  for (uint32_t i = 1; i < count; i++)
    if (positions[i] <= positions[i - 1]) return MSG_FAIL;
  uint32_t *p = nullptr;
  unsigned char *v = nullptr;
  if (count) {
    p = (uint32_t *)arrAlloc(gsv, (size_t)count * 4);
    v = (unsigned char *)arrAlloc(gsv, count);
    if (!p || !v) {
      arrFree(gsv, p);
      arrFree(gsv, v);
      arrReport(gsv, MN_SLST_NOMEM);
      return MSG_FAIL;
    }
  }
  // Both arrays ascend, so k never has to go back and the old list is passed through only once.
  uint32_t k = 0; /* walk the old array in step */
  for (uint32_t i = 0; i < count; i++) {
    p[i] = positions[i];
    while (k < list->count && list->pos[k] < p[i]) k++;
    if (k < list->count && list->pos[k] == p[i]) {
      v[i] = list->val[k];
    } else {
      uint32_t x = 0;
      // Only positions new to the list are read from the set, so values already held in the list
      // win over the set's. The result is cut to its low byte.
      if (set) TdimRead1(gsv, set, p[i], &x);
      v[i] = (unsigned char)x;
    }
  }
  // Freed only now, since the loop above still reads the old positions and values. A count of 0
  // installs null arrays and leaves the range map as it is.
  arrFree(gsv, list->pos);
  arrFree(gsv, list->val);
  list->pos = p;
  list->val = v;
  list->count = count;
  return 0;
}
