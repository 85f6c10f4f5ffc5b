/*
** Sorting: quicksorts over arrays of fixed-size elements, of 16-bit and
** 32-bit values and of pointers; an in-place sort of singly linked lists;
** and a stable merge sort that returns a sorted permutation of record
** numbers without moving the records.
**
** Every routine takes the kernel record first and gives the application's
** yield hook a chance to run while it works (codes 702 for the quicksort
** finish, 709/710 for list sorting).  Counts below 2 return at once.
**
** Built-in orders (the "code" argument of SortQsort4 and SortQsort2):
**   1 unsigned ascending, 2 unsigned descending,
**   3 signed ascending,   4 signed descending.
** Built-in orders compare values three-way; they never subtract, so the
** full unsigned and signed ranges sort correctly.
*/
#ifndef ZEL_ENGINE_BASE_SORT_H
#define ZEL_ENGINE_BASE_SORT_H

#include <cstdint>

struct _GsvRec;

/* Comparison of two elements: < 0, 0 or > 0 when a orders before, with or
** after b. */
typedef int (*SortCmpFn)(_GsvRec *gsv, const void *a, const void *b);
/* Comparison of two pointer values (SortQsortPtr). */
typedef int (*SortPtrCmpFn)(_GsvRec *gsv, void *a, void *b);

enum {
  SORT_UNS_ASC = 1,
  SORT_UNS_DSC = 2,
  SORT_SGN_ASC = 3,
  SORT_SGN_DSC = 4
};

/* Sorts count elements of size bytes each in place.  Not stable. */
int SortQsort(_GsvRec *gsv, void *array, uint32_t count, uint32_t size,
              SortCmpFn compare);

/* Sorts count 32-bit values in place by the built-in order code.
** Returns 0, or -2 for an unknown code (array unchanged). */
int SortQsort4(_GsvRec *gsv, uint32_t *array, uint32_t count, int code);

/* Sorts count 16-bit values in place by the built-in order code.
** Returns 0, or -2 for an unknown code (array unchanged). */
int SortQsort2(_GsvRec *gsv, uint16_t *array, uint32_t count, int code);

/* Sorts count pointers in place by compare on the pointer values. */
int SortQsortPtr(_GsvRec *gsv, void **array, uint32_t count,
                 SortPtrCmpFn compare);

/* Sorts a singly linked list in place into ascending order; equal elements
** keep their original order.  The link to the next element is the first
** pointer-sized word of each element.  With twoWay set, the second word is
** the link to the previous element and is rebuilt (null on the first).
** *head is the first element (null for an empty list) and receives the new
** first element. */
int SortLink(_GsvRec *gsv, void **head, SortCmpFn compare, int twoWay);

/* Builds the permutation of record numbers 0..count-1 that lists the
** records (count records of size bytes at records) in ascending order;
** equal records keep their original order.  The records do not move.
** On success *out receives an array of count record numbers (free it with
** YSortFreeRecnos) and the result is 0; -2 when memory runs out (*out is
** left as it was).  count 0 gives a null array. */
int YSort(_GsvRec *gsv, const void *records, uint32_t count, uint32_t size,
          SortCmpFn compare, uint32_t **out);

/* Frees an array returned by YSort (null accepted). */
void YSortFreeRecnos(_GsvRec *gsv, uint32_t *recnos);

/* The built-in comparators, in the comparator calling form. */
int Sort4UnsAsc(_GsvRec *gsv, const void *a, const void *b);
int Sort4UnsDsc(_GsvRec *gsv, const void *a, const void *b);
int Sort4SgnAsc(_GsvRec *gsv, const void *a, const void *b);
int Sort4SgnDsc(_GsvRec *gsv, const void *a, const void *b);
int Sort2UnsAsc(_GsvRec *gsv, const void *a, const void *b);
int Sort2UnsDsc(_GsvRec *gsv, const void *a, const void *b);
int Sort2SgnAsc(_GsvRec *gsv, const void *a, const void *b);
int Sort2SgnDsc(_GsvRec *gsv, const void *a, const void *b);

#endif
