/*
 * Builds and releases the records in which gateway drivers return their answers. Arrays start out
 * null and the free functions accept null records and null arrays, so the header's templates can
 * pass a half-filled record to the matching free function when a later step fails.
 */
#include "engine/api/zelvgwout.h"

#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/base/memory/heap.h"

namespace {
const int kColour = 13;
}

char* VgwOutDup(_GsvRec* gsv, const char* text, size_t n) {
  // The extra byte means an empty text still yields a pointer, so null signals only failed memory.
  auto* p = static_cast<char*>(HEAP_alloc_huge(gsv, gsv->heap0, n + 1, kColour));
  if (p) {
    memcpy(p, text, n);
    p[n] = 0;
  }
  return p;
}

char** VgwOutStrings(_GsvRec* gsv, size_t n) {
  if (!n) return nullptr;
  auto** v = static_cast<char**>(HEAP_alloc_huge(gsv, gsv->heap0, n * sizeof(char*), kColour));
  if (v) memset(v, 0, n * sizeof(char*));
  return v;
}

void VgwOutFreeStrings(_GsvRec* gsv, char** v, size_t n) {
  if (!v) return;
  for (size_t i = 0; i < n; i++)
    if (v[i]) HEAP_free_huge(gsv, gsv->heap0, v[i]);
  HEAP_free_huge(gsv, gsv->heap0, v);
}

void VgwOutFreeRead(_GsvRec* gsv, _VgwReadOut* r) {
  if (!r) return;
  VgwOutFreeStrings(gsv, r->values, size_t(r->nrows) * r->ncols);
  ZelOutFreeX(gsv, r);
}

void VgwOutFreeFind(_GsvRec* gsv, _VgwFindOut* r) {
  if (!r) return;
  // `count` covers the names filled in, not the slots: 17 names grown by 16 occupy a 32-slot
  // array, yet `count` is 17.
  VgwOutFreeStrings(gsv, r->names, size_t(r->count));
  ZelOutFreeX(gsv, r);
}

void VgwOutFreeBrowse(_GsvRec* gsv, _VgwBrowseOut* r) {
  if (!r) return;
  VgwOutFreeStrings(gsv, r->entries, size_t(r->count));
  if (r->anchor) HEAP_free_huge(gsv, gsv->heap0, r->anchor);
  // Pairs with the direct heap allocation in VgwOutBrowseNew; the other records go through
  // ZelOutFreeX.
  HEAP_free_huge(gsv, gsv->heap0, r);
}

int VgwOutTableInfo(_GsvRec* gsv, const _VgwTableInfoArg* a, int ncols,
                    const VgwColumn* const* cols, intptr_t out) {
  auto* info = static_cast<_VgwTableInfo*>(ZelOutAllocX(gsv, sizeof(_VgwTableInfo)));
  if (!info) return MSG_FAIL;
  if (a && a->what == VGW_INFO_COLUMNS) {
    info->ncols = uint16_t(ncols);
    // The column array is lent, not copied: it must outlive the record, and VgwOutFreeTableInfo
    // leaves it alone.
    info->cols = const_cast<VgwColumn**>(cols);
  }
  *reinterpret_cast<_VgwTableInfo**>(out) = info;
  return 0;
}

int VgwOutFreeTableInfo(_GsvRec* gsv, intptr_t info) {
  auto* i = reinterpret_cast<_VgwTableInfo*>(info);
  if (!i) return 0;
  if (!ZelRecordOk(i, sizeof(_VgwTableInfo))) return ZEL_ERR_RECORD;
  ZelOutFreeX(gsv, i);
  return 0;
}

_VgwFindOut* VgwOutFindNew(_GsvRec* gsv) {
  return static_cast<_VgwFindOut*>(ZelOutAllocX(gsv, sizeof(_VgwFindOut)));
}

_VgwBrowseOut* VgwOutBrowseNew(_GsvRec* gsv) {
  auto* r =
      static_cast<_VgwBrowseOut*>(HEAP_alloc_huge(gsv, gsv->heap0, sizeof(_VgwBrowseOut), kColour));
  if (r) memset(r, 0, sizeof(_VgwBrowseOut));
  return r;
}
