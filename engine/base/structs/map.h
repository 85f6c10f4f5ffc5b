/*
** Range maps (Nmap) and small-id object maps (Omap).
**
** An Nmap maps ranges of 32-bit positions to a value, over an AVL run tree.
** Types: 0 no value, 2 a 16-bit value, 4 a 32-bit value, 8 a 64-bit value.
** Ranges never overlap; inserting over mapped positions replaces their
** value.  With the joining flag, touching ranges of equal value become one
** range without a length limit.
**
** An Omap hands out ids 1..65534 for pointer values.  Freed ids are reused,
** the last freed first.  Slot 0 of the table heads the free list; a free
** slot holds (next free id * 2 + 1), so stored values must be even (any
** aligned pointer is).
*/
#ifndef ZEL_ENGINE_BASE_MAP_H
#define ZEL_ENGINE_BASE_MAP_H

#include <cstdint>

#include "engine/base/structs/avl.h"

struct _GsvRec;

struct Nmap {
  Avl *tree;
  int type;
  int joining;
};

/* Creates a map of the given type (0, 2, 4, 8; another type is the
** internal error "Nmap type").  -2 with message -31805 when memory runs
** out. */
int NmapCreate(_GsvRec *gsv, Nmap **out, int joining, int type);
int NmapDestroy(_GsvRec *gsv, Nmap *map);
/* Maps [first, first + count) to value.  -2 on failure or when the range
** would pass 0xFFFFFFFF. */
int NmapInsert(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count,
               uint64_t value);
int NmapDelete(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count);
/* The range holding position: its remaining length from position, the
** offset of position in it and its value (outputs may be null).  -2 when
** not mapped. */
int NmapFind(_GsvRec *gsv, Nmap *map, uint32_t position, uint32_t *length,
             uint32_t *offset, uint64_t *value);
/* The first mapped stretch of [*first, *first + *count): trims *first and
** *count to it.  1 when nothing in the range is mapped. */
int NmapReadInv(_GsvRec *gsv, Nmap *map, uint32_t *first, uint32_t *count,
                uint64_t *value);
/* The first range at or after *cursor: *position its start (or *cursor when
** inside it), *length its length from there, *value its value; advances
** *cursor past it.  1 when there is none.  A cursor of 0xFFFFFFFF means
** finished: a range reaching the last position ends the walk. */
int NmapNext(_GsvRec *gsv, Nmap *map, uint32_t *cursor, uint32_t *position,
             uint32_t *length, uint64_t *value);
/* Number of mapped positions in [first, first + count). */
uint32_t NmapCount(_GsvRec *gsv, Nmap *map, uint32_t first, uint32_t count);
int NmapCopy(_GsvRec *gsv, Nmap *from, Nmap *to);
int NmapDump(_GsvRec *gsv, Nmap *map);

struct Omap {
  uintptr_t *slots;
  uint16_t size;
};

int OmapCreate(_GsvRec *gsv, Omap **out);
int OmapDestroy(_GsvRec *gsv, Omap *map);
/* Stores an even, non-zero value; returns its id (1..65534), or 0 (message
** -31804 when memory runs out, or an odd value, or the table is full). */
uint32_t OmapInsert(_GsvRec *gsv, Omap *map, void *value);
/* The value of id, or null. */
void *OmapFind(_GsvRec *gsv, Omap *map, uint32_t id);
/* Frees id; -2 for a free or out-of-range id. */
int OmapDelete(_GsvRec *gsv, Omap *map, uint32_t id);
/* The next value after *cursor in id order (start with 0); null and
** *cursor = 65535 at the end. */
void *OmapLoop(_GsvRec *gsv, Omap *map, uint32_t *cursor);
/* Prints the values (each through formatter into a text, or as "%lx ")
** as debug messages -31797 and the free ids ("%d ") as debug messages
** -31796, a message whenever a line passes 60 characters. */
typedef void (*OmapFormatFn)(void *arg, void *value, char *text, int size);
int OmapDump(_GsvRec *gsv, Omap *map, OmapFormatFn formatter, void *arg);

#endif
