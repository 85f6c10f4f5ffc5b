/*
** Sorted position lists (Slst): the compact side of a dimension set.
**
** A list holds a range map of plain, joining ranges (positions that have
** been fixed) and a sorted array of listed positions with one value byte
** each.  The count is 32-bit; SLST_NOINDEX stands for "no index".
*/
#ifndef ZEL_ENGINE_BASE_POS_H
#define ZEL_ENGINE_BASE_POS_H

#include <cstdint>

#include "engine/base/structs/map.h"

struct _GsvRec;
struct Tdim;

enum : uint32_t { SLST_NOINDEX = 0xFFFFFFFFu };

struct Slst {
  Nmap *map;
  uint32_t *pos;        /* ascending */
  unsigned char *val;   /* value byte of each listed position */
  uint32_t count;
};

/* New empty list; -2 with message -31800 when memory runs out. */
int SlstNew(_GsvRec *gsv, Slst **out);
int SlstFree(_GsvRec *gsv, Slst *list);
/* Empties the list. */
int SlstInit(_GsvRec *gsv, Slst *list);
int SlstCopy(_GsvRec *gsv, const Slst *from, Slst *to);

/* 0 with the value when listed, 1 (value 0) when not. */
int SlstRead1(_GsvRec *gsv, const Slst *list, uint32_t position,
              unsigned char *value);
/* Replaces the value of a listed position (0); 1 when not listed. */
int SlstWrite1(_GsvRec *gsv, Slst *list, uint32_t position,
               unsigned char value);
/* For each listed position in [first, first + count) writes its value byte
** at buffer[position - first], or (asBits) sets that bit when the value is
** non-zero. */
int SlstRead(_GsvRec *gsv, const Slst *list, uint32_t first, uint32_t count,
             unsigned char *buffer, int asBits);
/* Removes the stretch from the range map; listed positions in it keep
** their slot with value 0. */
int SlstDelete(_GsvRec *gsv, Slst *list, uint32_t first, uint32_t count);
/* Listed positions in the stretch (and how many of them hold a non-zero
** value) and positions of the stretch not covered by the range map;
** returns 1 when some of the stretch is mapped, else 0. */
int SlstPoscnt(_GsvRec *gsv, const Slst *list, uint32_t first, uint32_t count,
               uint32_t *listed, uint32_t *nonzero, uint32_t *unmapped);
/* From *index, the longest run of consecutive listed positions with equal
** values; advances *index past it, SLST_NOINDEX when done (returns 1). */
int SlstLoop(_GsvRec *gsv, const Slst *list, uint32_t *index, uint32_t *first,
             uint32_t *length, unsigned char *value);
/* Adds a range to the range map. */
int SlstAddRange(_GsvRec *gsv, Slst *list, uint32_t first, uint32_t count);
/* Installs a new sorted array of count positions; each value comes from
** the old array when the position was listed there, else from
** TdimRead1(set) (set may be null: 0).  -2 with message -31800 when memory
** runs out (the list is unchanged) or the positions are not ascending. */
int SlstReLoad(_GsvRec *gsv, Slst *list, Tdim *set, const uint32_t *positions,
               uint32_t count);
/* Index of the first listed position >= position. */
uint32_t SlstLowerBound(const Slst *list, uint32_t position);

#endif
