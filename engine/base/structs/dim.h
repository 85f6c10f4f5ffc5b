/*
** Dimension sets (Tdim): one small value per position of a large, sparse
** position space (document numbers).
**
** Kinds: TDIM_RANGES (0) presence only, TDIM_BITS (1) a yes/no bit,
** TDIM_BYTES (8) a byte (scores 0..100).
**
** A set keeps two representations: a run tree (runs of at most 2048
** positions for bits and bytes, unbounded plain ranges for presence) that
** takes all writes, and a sorted position list holding positions fixed
** earlier, whose value bytes are written in place.  A position that is in
** the position list is read and written there; any other position lives in
** the run tree.  A run is uniform "set" (bits: every position 1; bytes:
** every position the run's byte), uniform zero, or an explicit buffer
** (bits: bit i of the run in byte i/8 under 1 << (i%8); bytes: one byte per
** position); a buffer that becomes uniform after a write collapses back.
**
** Positions run from 0 to 0xFFFFFFFF; a stretch that would pass the last
** position is refused with -2.
*/
#ifndef ZEL_ENGINE_BASE_DIM_H
#define ZEL_ENGINE_BASE_DIM_H

#include <cstdint>

#include "engine/base/structs/avl.h"
#include "engine/base/structs/pos.h"

struct _GsvRec;

enum { TDIM_RANGES = 0, TDIM_BITS = 1, TDIM_BYTES = 8 };

/* Run states. */
enum { TDIM_UNSET = 0, TDIM_SET = 1, TDIM_ZERO = 2, TDIM_BUFFER = 3 };

struct Tdim {
  Avl *runs;
  Slst *list;
  int kind;
};

/* Creates an empty set of the kind; -2 and a null set on failure (message
** -31808 or -31800 when memory runs out, -2 alone for an unknown kind). */
int TdimCreate(_GsvRec *gsv, Tdim **out, int kind);
int TdimDestroy(_GsvRec *gsv, Tdim *set);
/* Empties both representations, keeping the kind. */
int TdimInit(_GsvRec *gsv, Tdim *set);
int TdimKind(const Tdim *set);

/* Writes one position: ranges presence; bits set when value != 0; bytes
** the low byte of value. */
int TdimWrite1(_GsvRec *gsv, Tdim *set, uint32_t position, uint32_t value);
/* Writes count consecutive positions from values (bits: a bit array from
** bit 0; bytes: a byte array; ranges: ignored).  A null array means all
** set (bits 1; bytes 100). */
int TdimWrite(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
              const unsigned char *values);
/* The value of a position (0 when absent): ranges 1 for present, bits 1
** or 0, bytes the byte. */
int TdimRead1(_GsvRec *gsv, Tdim *set, uint32_t position, uint32_t *value);
/* Fills buffer for [first, first + count): a bit array for ranges and
** bits, a byte array for bytes.  Absent positions read 0. */
int TdimRead(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
             unsigned char *buffer);
/* Removes [first, first + count) from both representations (listed
** positions keep their slot with value 0). */
int TdimDelete(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count);
/* Counts present positions and non-zero values in the stretch; returns 1
** when fewer than count positions are present, else 0; -2 on failure. */
int TdimPoscnt(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
               uint32_t *present, uint32_t *nonzero);
/* Replaces to's contents by a copy of from's (same kind). */
int TdimCopy(_GsvRec *gsv, Tdim *from, Tdim *to);
/* From *cursor, the next stretch of consecutive run-tree positions holding
** one value: 0 with *first, *length, *value and *cursor past it; -1 at the
** end (cursor 0xFFFFFFFF); -2 when called with the cursor at 0xFFFFFFFF. */
int TdimLoop(_GsvRec *gsv, Tdim *set, uint32_t *cursor, uint32_t *first,
             uint32_t *length, uint32_t *value);
/* Moves the runs of the run tree into the position list's range map and
** empties the run tree; -2 with message -31799 on failure. */
int TdimCompress(_GsvRec *gsv, Tdim *set);

#endif
