/*
** Memory and reporting helpers shared by the in-memory containers (arrays,
** maps, hash tables, run trees, dimension sets, sorting, B-tree).  Blocks
** come from the kernel record's default heap: ordinary blocks up to the
** heap's block limit, "huge" blocks (any size) for arrays that may grow
** large.  A null kernel record is not accepted.
*/
#ifndef ZEL_ENGINE_BASE_ARRMEM_H
#define ZEL_ENGINE_BASE_ARRMEM_H

#include <cstddef>
#include <cstdint>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/utl.h"

/* A zeroed block of size bytes (any size), or null. */
inline void *arrAlloc(_GsvRec *gsv, size_t size) {
  if (size == 0) size = 1;
  return HEAP_alloc_huge(gsv, gsv->heap0, size, HEAP_NOCOLOUR);
}
inline void arrFree(_GsvRec *gsv, void *p) {
  if (p) HEAP_free_huge(gsv, gsv->heap0, p);
}
/* Grows or shrinks a block from arrAlloc (null allocates); null on
** failure, the old block then kept. */
inline void *arrRealloc(_GsvRec *gsv, void *p, size_t size) {
  if (size == 0) size = 1;
  return HEAP_realloc_huge(gsv, gsv->heap0, p, size, HEAP_NOCOLOUR);
}
inline int arrDebugFlags(_GsvRec *gsv) { return gsv ? gsv->debug : 0; }
inline bool arrHasYield(_GsvRec *gsv) { return gsv && gsv->yield_fn; }

/* Posts an out-of-memory style message (class 2) with no arguments. */
void arrReport(_GsvRec *gsv, int number);
/* Reports a consistency fault text as an internal error (class 2). */
void arrReportText(_GsvRec *gsv, const char *text);
/* Writes diagnostic text as an information message (class 4). */
void arrPrint(_GsvRec *gsv, const char *text);

#endif
