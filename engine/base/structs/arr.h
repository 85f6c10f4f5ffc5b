/*
** General arrays: a sparse array (ARRSP), an extensible array of
** pointer-sized values in segments (Arrx), a chunked array of fixed-size
** elements (MARR1) with a sorted index over it (MEMDX), a growable scratch
** buffer (ReBuf) and a token queue (TokQueue).  All memory comes from the
** kernel record's heaps; exhaustion is reported with a message and -2.
**
** ARRSP: three levels (top directory, middle tables, leaf blocks of n
** elements, n a power of two with blocks of at least 256 bytes); index i
** lives in top[i >> (log n + log mid)], middle (i >> log n) & (mid - 1),
** leaf slot i & (n - 1).  Leaves are zero-filled when made.
**
** Arrx: segments of at most 512 values; a cursor points at the slots that
** ArrxExtend reserved and ArrxAdd fills in order.
**
** MARR1: 1024-byte chunks of 1024 / size elements each.
*/
#ifndef ZEL_ENGINE_BASE_ARR_H
#define ZEL_ENGINE_BASE_ARR_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct Heap;

/* ---- ARRSP ------------------------------------------------------------ */

struct ARRSP {
  uint32_t elemSize;
  uint32_t maxElem; /* highest index written + 1 */
  uint32_t topSize, midSize, leafSize;
  int leafShift, midShift;
  unsigned char ***top;
};

/* Bit position of a power of two; -1 for 0. */
int what_power(uint32_t value);
int ARRSP_alloc(_GsvRec *gsv, ARRSP **out, uint32_t expected, uint32_t elemSize);
int ARRSP_free(_GsvRec *gsv, ARRSP *a);
/* Copies element index into out (null only tests); -2 when its block was
** never written. */
int ARRSP_get(_GsvRec *gsv, ARRSP *a, uint32_t index, void *out);
/* Stores element index, making missing levels; -2 with message -31869
** when memory runs out. */
int ARRSP_set(_GsvRec *gsv, ARRSP *a, uint32_t index, const void *element);
/* Highest index written + 1; a write at 0xFFFFFFFF leaves it 0xFFFFFFFF. */
uint32_t ARRSP_maxelem(_GsvRec *gsv, ARRSP *a);

/* ---- Arrx ------------------------------------------------------------- */

typedef uintptr_t ArrxValue;
constexpr uint32_t ARRX_SEGMENT = 512;

struct ArrxSegment {
  ArrxValue *data;
  uint16_t used;
  uint16_t cap;
};

struct Arrx {
  uint32_t count;
  ArrxSegment *segs;
  uint16_t nsegs;
  uint16_t segCap;
  /* cursor over reserved slots */
  uint16_t curSeg;
  uint16_t curPos;
  uint32_t curSegLeft; /* reserved slots left in the cursor segment */
  uint32_t curLeft;    /* reserved slots left in all */
  uint32_t curBefore;  /* values in the segments before the cursor's */
};

int ArrxCreate(_GsvRec *gsv, Arrx **out);
int ArrxFree(_GsvRec *gsv, Arrx *a);
uint32_t ArrxSize(_GsvRec *gsv, Arrx *a);
/* Reserves n slots at the end (or at the front) for ArrxAdd.  0 / -2. */
int ArrxExtend(_GsvRec *gsv, Arrx *a, uint32_t n, int atFront);
/* Fills the next reserved slot; returns its index, -2 when none is left. */
int64_t ArrxAdd(_GsvRec *gsv, Arrx *a, ArrxValue value);
/* The value at index, 0 when out of range. */
ArrxValue ArrxRead(_GsvRec *gsv, Arrx *a, uint32_t index);
/* -2 when out of range. */
int ArrxWrite(_GsvRec *gsv, Arrx *a, uint32_t index, ArrxValue value);
/* Removes one value (later values move down). -2 when out of range. */
int ArrxDelete(_GsvRec *gsv, Arrx *a, uint32_t index);
/* Keeps the first n values. */
int ArrxTruncate(_GsvRec *gsv, Arrx *a, uint32_t n);

/* ---- MARR1 and MEMDX -------------------------------------------------- */

struct MARR1 {
  uint32_t elemSize;
  uint32_t perChunk;
  uint32_t chunks;
  uint32_t count;
  unsigned char **chunk;
};

int MARR1_alloc(_GsvRec *gsv, MARR1 **out, uint32_t count, uint32_t elemSize);
int MARR1_free(_GsvRec *gsv, MARR1 *a);
/* Sets the element count, adding zeroed chunks or freeing surplus ones. */
int MARR1_realloc(_GsvRec *gsv, MARR1 *a, uint32_t count);
uint32_t MARR1_size(_GsvRec *gsv, MARR1 *a);
/* -2 when index is out of range. */
int MARR1_get(_GsvRec *gsv, MARR1 *a, uint32_t index, void *out);
int MARR1_set(_GsvRec *gsv, MARR1 *a, uint32_t index, const void *element);
uint32_t MARR1_get_long(_GsvRec *gsv, MARR1 *a, uint32_t index);
int MARR1_set_long(_GsvRec *gsv, MARR1 *a, uint32_t index, uint32_t value);
int MARR1_copy(_GsvRec *gsv, MARR1 *to, MARR1 *from);
/* Inserts before index (index == size appends); the array grows by one. */
int MARR1_insert(_GsvRec *gsv, MARR1 *a, uint32_t index, const void *element);
int MARR1_remove(_GsvRec *gsv, MARR1 *a, uint32_t index);
/* Moves count elements from index from to index to, element by element in
** the safe direction; after each element the yield hook is asked (333)
** and a stop request ends the move with -2. */
int MARR1_move(_GsvRec *gsv, MARR1 *a, uint32_t from, uint32_t to, uint32_t count);

/* Compares a key with the record recno: < 0, 0, > 0. */
typedef int (*MemdxCmpFn)(void *context, const void *key, uint32_t recno);

/* A MARR1 of 32-bit record numbers kept in key order. */
struct MEMDX {
  MARR1 *index;
};

int MEMDX_create(_GsvRec *gsv, MEMDX **out);
int MEMDX_free(_GsvRec *gsv, MEMDX *x);
/* Binary search for key: 0 when found (position and record set), 1 when
** not (position of the last probe, -1 before the first). */
int MEMDX_find(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context,
               const void *key, int64_t *position, uint32_t *recno);
/* Linear search from the end for a record number: its position, or -1. */
int64_t MEMDX_search(_GsvRec *gsv, MEMDX *x, uint32_t recno);
/* Lookups by mode: 0 finds key -> *position; 1 searches record *recno ->
** *position; 2 finds key -> *recno; 3 the record at *position -> *recno.
** 0, or 1 when not found (-2 for a bad mode or position). */
int MEMDX_mapindex(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context, const void *key,
                   int mode, int64_t *position, uint32_t *recno);
/* mode 0 removes the record's entry, 1 inserts it at its key's place, 2
** removes and re-inserts it (its key changed: newKey). 0 / -2. */
int MEMDX_reindex(_GsvRec *gsv, MEMDX *x, MemdxCmpFn cmp, void *context,
                  uint32_t recno, const void *newKey, int mode);

/* ---- ReBuf ------------------------------------------------------------ */

struct ReBuf {
  _GsvRec *gsv;
  Heap *heap;
  void *buffer;
  size_t size;
};

/* heap null: the default heap. */
int ReBufInit(_GsvRec *gsv, ReBuf *b, Heap *heap, size_t size);
/* Grows the buffer to at least size (never shrinks). 0 / -2. */
int ReBufSet(ReBuf *b, size_t size);
int ReBufFree(ReBuf *b);

/* ---- TokQueue --------------------------------------------------------- */

typedef void (*TokReleaseFn)(_GsvRec *gsv, void *arg, int kind, void *value);

struct TokQueueEntry {
  int kind;
  void *value;
  TokReleaseFn release;
  void *arg;
  TokQueueEntry *next;
};

struct TokQueue {
  _GsvRec *gsv;
  Heap *heap;
  TokQueueEntry *head, *tail, *freeList;
};

int TokQueueCreate(_GsvRec *gsv, TokQueue **out, Heap *heap);
int TokQueueDestroy(TokQueue *q);
/* Appends an entry. 0 / -2. */
int TokQueuePut(TokQueue *q, int kind, void *value, TokReleaseFn release, void *arg);
/* Takes the first entry: 0, or 1 when empty.  The value stays valid until
** the next Get or Flush, which releases consumed entries. */
int TokQueueGet(TokQueue *q, int *kind, void **value);
int TokQueueIsEmpty(TokQueue *q);
/* Releases and frees every entry. */
int TokQueueFlush(TokQueue *q);
/* Standard release of token data by kind (a TokReleaseFn whose argument is
** the Heap the data came from; null: the default heap); words are
** pointer-sized:
** 258 and 313 free the data's second word (huge) and the data; 306 frees
** the data (huge); 308 frees its first word (huge) and the data; 340 frees
** its first word, its fourth word (huge) and the data. */
void TokQueueFreeTokData(_GsvRec *gsv, void *heap, int kind, void *data);

#endif
