/*
** Sorting routines (see sort.h).
**
** Quicksort scheme shared by every array form: a partition [lo, hi) takes
** its middle element as pivot, or the median of first, middle and last
** when it holds at least 6 elements; partitions of fewer than 4 elements
** are left alone.  Recursion goes into the smaller side and the larger
** side is looped on, so the stack stays logarithmic.  A single straight
** insertion pass then finishes the array; the smallest of the first four
** elements (every small partition's elements are no greater than those to
** its right, so that is the minimum) is first swapped to the front as a
** sentinel.  The inner loop still tests the lower bound: a caller's
** comparison that is not a consistent order (one that subtracts and
** overflows, say) must not make it run off the array.
**
** List sorting is a stable merge sort (n log n) producing the same order
** as repeated stable selection.  YSort is a stable bottom-up merge sort of
** record numbers between two arrays.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/sort.h"

#include <cstring>
#include <utility>

#include "engine/base/memory/arrmem.h"

namespace {

inline bool sortHasYield(_GsvRec *gsv) { return arrHasYield(gsv); }

template <class T> inline int cmp3(T a, T b) { return (a > b) - (a < b); }

/* The partitioning passes over [lo, hi), shared by every array form.  The
** accessor compares (c) and swaps (sw) elements by index.  The pivot waits
** at lo while the two scans meet, then goes to its place. */
template <class Acc> void qstRun(const Acc &x, uint32_t lo, uint32_t hi) {
  while (hi - lo >= 4) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (hi - lo >= 6) { /* median of three into mid */
      uint32_t l = lo, r = hi - 1;
      if (x.c(mid, l) < 0) x.sw(mid, l);
      if (x.c(r, mid) < 0) {
        x.sw(r, mid);
        if (x.c(mid, l) < 0) x.sw(mid, l);
      }
    }
    x.sw(lo, mid);
    int64_t i = lo + 1, j = (int64_t)hi - 1;
    for (;;) {
      while (i <= j && x.c((uint32_t)i, lo) < 0) i++;
      while (j >= i && x.c((uint32_t)j, lo) > 0) j--;
      if (i >= j) break;
      x.sw((uint32_t)i, (uint32_t)j);
      i++;
      j--;
    }
    uint32_t p = (uint32_t)j; /* a[p] <= pivot <= a[p + 1 ...] */
    x.sw(lo, p);
    uint32_t ln = p - lo, rn = hi - (p + 1);
    if (ln < rn) {
      if (ln >= 4) qstRun(x, lo, p);
      lo = p + 1;
    } else {
      if (rn >= 4) qstRun(x, p + 1, hi);
      hi = p;
    }
  }
}

/* Swaps the smallest of the first four elements (the array's minimum once
** the partitions are done) to the front as the insertion pass's sentinel. */
template <class Acc> void qstSentinel(const Acc &x, uint32_t n) {
  uint32_t m = 0, lim = n < 4 ? n : 4;
  for (uint32_t k = 1; k < lim; k++)
    if (x.c(k, m) < 0) m = k;
  x.sw(0, m);
}

template <class T, class Cmp> struct TypedAcc {
  T *a;
  Cmp cmp;
  int c(uint32_t i, uint32_t j) const { return cmp(a[i], a[j]); }
  void sw(uint32_t i, uint32_t j) const { std::swap(a[i], a[j]); }
};

/* Quicksort of values, finished by a straight insertion pass that asks
** the yield hook (702) at every shift. */
template <class T, class Cmp> void qstTyped(_GsvRec *gsv, T *a, uint32_t n, Cmp cmp) {
  if (n < 2) return;
  TypedAcc<T, Cmp> x{a, cmp};
  qstRun(x, 0, n);
  qstSentinel(x, n);
  bool yield = sortHasYield(gsv);
  for (uint32_t k = 1; k < n; k++) {
    T v = a[k];
    uint32_t j = k;
    while (j > 0 && cmp(a[j - 1], v) > 0) {
      a[j] = a[j - 1];
      j--;
      if (yield) UTL_yield(gsv, 702);
    }
    a[j] = v;
  }
}

/* The four built-in orders of unsigned values U (S: the signed type of the
** same width). */
template <class U, class S> int qstCoded(_GsvRec *gsv, U *a, uint32_t n, int code) {
  switch (code) {
  case SORT_UNS_ASC: qstTyped(gsv, a, n, [](U x, U y) { return cmp3(x, y); }); return 0;
  case SORT_UNS_DSC: qstTyped(gsv, a, n, [](U x, U y) { return cmp3(y, x); }); return 0;
  case SORT_SGN_ASC: qstTyped(gsv, a, n, [](U x, U y) { return cmp3((S)x, (S)y); }); return 0;
  case SORT_SGN_DSC: qstTyped(gsv, a, n, [](U x, U y) { return cmp3((S)y, (S)x); }); return 0;
  }
  return MSG_FAIL;
}

inline void swapBytes(unsigned char *a, unsigned char *b, uint32_t size) {
  if (a == b) return;
  unsigned char t[64];
  while (size) {
    uint32_t k = size < sizeof t ? size : (uint32_t)sizeof t;
    std::memcpy(t, a, k);
    std::memcpy(a, b, k);
    std::memcpy(b, t, k);
    a += k;
    b += k;
    size -= k;
  }
}

/* Elements of any size, compared through the caller's function. */
struct Generic {
  _GsvRec *gsv;
  unsigned char *base;
  uint32_t size;
  SortCmpFn cmp;
  unsigned char *at(uint64_t i) const { return base + i * size; }
  int c(uint32_t i, uint32_t j) const { return cmp(gsv, at(i), at(j)); }
  void sw(uint32_t i, uint32_t j) const { swapBytes(at(i), at(j), size); }
};

} // namespace

int Sort4UnsAsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const uint32_t *)a, *(const uint32_t *)b);
}
int Sort4UnsDsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const uint32_t *)b, *(const uint32_t *)a);
}
int Sort4SgnAsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const int32_t *)a, *(const int32_t *)b);
}
int Sort4SgnDsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const int32_t *)b, *(const int32_t *)a);
}
int Sort2UnsAsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const uint16_t *)a, *(const uint16_t *)b);
}
int Sort2UnsDsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const uint16_t *)b, *(const uint16_t *)a);
}
int Sort2SgnAsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const int16_t *)a, *(const int16_t *)b);
}
int Sort2SgnDsc(_GsvRec *, const void *a, const void *b) {
  return cmp3(*(const int16_t *)b, *(const int16_t *)a);
}

int SortQsort(_GsvRec *gsv, void *array, uint32_t count, uint32_t size,
              SortCmpFn compare) {
  if (count < 2 || size == 0 || !array || !compare) return 0;
  Generic g{gsv, (unsigned char *)array, size, compare};
  qstRun(g, 0, count);
  qstSentinel(g, count);
  for (uint32_t k = 1; k < count; k++)
    for (uint32_t j = k; j > 0 && g.c(j - 1, j) > 0; j--) g.sw(j - 1, j);
  return 0;
}

int SortQsort4(_GsvRec *gsv, uint32_t *a, uint32_t n, int code) {
  return qstCoded<uint32_t, int32_t>(gsv, a, n, code);
}

int SortQsort2(_GsvRec *gsv, uint16_t *a, uint32_t n, int code) {
  return qstCoded<uint16_t, int16_t>(gsv, a, n, code);
}

int SortQsortPtr(_GsvRec *gsv, void **a, uint32_t n, SortPtrCmpFn compare) {
  if (!compare) return 0;
  qstTyped(gsv, a, n, [gsv, compare](void *x, void *y) {
    return compare(gsv, x, y);
  });
  return 0;
}

/* Links of a list element: next in word 0, previous in word 1. */
static inline void *&linkNext(void *e) { return ((void **)e)[0]; }
static inline void *&linkPrev(void *e) { return ((void **)e)[1]; }

int SortLink(_GsvRec *gsv, void **head, SortCmpFn compare, int twoWay) {
  if (!head || !compare) return 0;
  void *list = *head;
  bool yield = sortHasYield(gsv);
  if (list && linkNext(list)) {
    /* Bottom-up merge sort of the list: runs of width 1, 2, 4, ...
    ** merged left to right; ties take the left run, so it is stable. */
    for (uint64_t width = 1;; width *= 2) {
      if (yield) UTL_yield(gsv, 709);
      void *rest = list, *out = nullptr, **tail = &out;
      uint64_t merges = 0;
      while (rest) {
        merges++;
        void *a = rest;
        uint64_t na = 0;
        void *p = rest;
        while (p && na < width) {
          p = linkNext(p);
          na++;
        }
        void *b = p;
        uint64_t nb = 0;
        while (p && nb < width) {
          p = linkNext(p);
          nb++;
        }
        rest = p;
        while (na || nb) {
          void *take;
          if (!nb) {
            take = a;
            a = linkNext(a);
            na--;
          } else if (!na) {
            take = b;
            b = linkNext(b);
            nb--;
          } else {
            if (yield) UTL_yield(gsv, 710);
            if (compare(gsv, a, b) <= 0) {
              take = a;
              a = linkNext(a);
              na--;
            } else {
              take = b;
              b = linkNext(b);
              nb--;
            }
          }
          *tail = take;
          tail = &linkNext(take);
        }
      }
      *tail = nullptr;
      list = out;
      if (merges <= 1) break;
    }
  }
  if (twoWay) {
    void *prev = nullptr;
    for (void *e = list; e; e = linkNext(e)) {
      linkPrev(e) = prev;
      prev = e;
    }
  }
  *head = list;
  return 0;
}

int YSort(_GsvRec *gsv, const void *records, uint32_t count, uint32_t size,
          SortCmpFn compare, uint32_t **out) {
  if (!out) return MSG_FAIL;
  if (count == 0) {
    *out = nullptr;
    return 0;
  }
  uint64_t bytes = (uint64_t)count * sizeof(uint32_t);
  uint32_t *perm = (uint32_t *)arrAlloc(gsv, bytes);
  if (!perm) return MSG_FAIL;
  uint32_t *tmp = nullptr;
  if (count > 1) {
    tmp = (uint32_t *)arrAlloc(gsv, bytes);
    if (!tmp) {
      arrFree(gsv, perm);
      return MSG_FAIL;
    }
  }
  for (uint32_t i = 0; i < count; i++) perm[i] = i;
  const unsigned char *rec = (const unsigned char *)records;
  uint32_t *src = perm, *dst = tmp;
  for (uint64_t width = 1; width < count; width *= 2) {
    for (uint64_t lo = 0; lo < count; lo += 2 * width) {
      uint64_t mid = lo + width < count ? lo + width : count;
      uint64_t hi = lo + 2 * width < count ? lo + 2 * width : count;
      uint64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (compare(gsv, rec + (uint64_t)src[i] * size,
                    rec + (uint64_t)src[j] * size) <= 0)
          dst[k++] = src[i++];
        else
          dst[k++] = src[j++];
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != perm) std::memcpy(perm, src, bytes);
  if (tmp) arrFree(gsv, tmp);
  *out = perm;
  return 0;
}

void YSortFreeRecnos(_GsvRec *gsv, uint32_t *recnos) {
  if (recnos) arrFree(gsv, recnos);
}
