/*
** AVL run trees.
**
** An Avl is a height-balanced binary tree of non-overlapping runs of
** 32-bit positions; run [first, first + length) carries a data area of a
** fixed size per tree, managed by the tree owner's callbacks.  It is the
** base of the engine's range containers (range maps, the run side of
** dimension sets).
**
** Invariants: runs never overlap and never reach past 0xFFFFFFFF; in-order
** traversal gives ascending first positions; each node's balance is the
** height of its right subtree minus that of its left, in -1..+1; flag bit 0
** is set exactly on right children.  A run is at most the tree's maximum
** run length (-1 = unlimited; 0 = writes never extend a run).  A tree whose
** data area size is 0 (plain ranges) joins touching runs when runs may
** grow.
**
** With kernel debug flag 4 every write, delete and split checks the whole
** tree before and after and reports a fault.
*/
#ifndef ZEL_ENGINE_BASE_AVL_H
#define ZEL_ENGINE_BASE_AVL_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct Avl;

struct AvlNode {
  AvlNode *left;
  AvlNode *right;
  AvlNode *parent;
  int16_t bal;    /* -1, 0, +1 */
  uint16_t flags; /* bit 0: right child of its parent */
  uint32_t first;
  uint32_t length;
  /* data area (tree's data size bytes, pointer-aligned) follows */
  void *data() { return (void *)(this + 1); }
};

/* A write, read or count request.  What value/buffer/srcKind mean is the
** callbacks' business; the tree only uses first and length. */
struct AvlReq {
  uint32_t first;
  uint32_t length;
  uintptr_t value;   /* a uniform value */
  int srcKind;       /* how the source is given (owner-defined) */
  void *buffer;      /* source of a write or target of a read */
  uint32_t base;     /* index in buffer of the request's first position */
  void *user;        /* owner's context */
  uint32_t present;  /* counting results */
  uint32_t nonzero;
};

/* Callbacks.  "off" is the offset inside the run, "roff" the offset inside
** the request; all return 0 or -2 (which aborts the operation). */
/* Removes count values at off (later values move down); the node's
** length is still the old one. */
typedef int (*AvlDelFn)(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off,
                        uint32_t count);
/* Writes count values from the request at roff into the run at off.  The
** run may just have grown: oldLength is its length before this write
** (values at and above it are new and uninitialised). */
typedef int (*AvlPutFn)(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off,
                        AvlReq *r, uint32_t roff, uint32_t count,
                        uint32_t oldLength);
/* Reads count values at off of the run into the request at roff; n is
** null for a gap (the owner clears the values). */
typedef int (*AvlGetFn)(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off,
                        AvlReq *r, uint32_t roff, uint32_t count);
/* Adds the run's count values at off to the request's counters. */
typedef int (*AvlCountFn)(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off,
                          uint32_t count, AvlReq *r);
/* Releases what the data area holds. */
typedef void (*AvlFreeFn)(_GsvRec *gsv, Avl *t, AvlNode *n);
/* Moves the values from off to the end of run n into the fresh run tail
** (whose data area is zeroed); n keeps its length until the tree trims it.
** Also used to copy a whole run (off 0) into a fresh node. */
typedef int (*AvlSplitFn)(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off,
                          AvlNode *tail);

/* Appends the values of run right to run left, whose length has already
** grown by right's length (oldLength is left's length before).  right is
** then removed without its free callback, so join takes over or releases
** what right's data area holds.  Optional: without it touching runs are
** never joined. */
typedef int (*AvlJoinFn)(_GsvRec *gsv, Avl *t, AvlNode *left, AvlNode *right,
                         uint32_t oldLength);

struct AvlCallbacks {
  AvlDelFn del;
  AvlPutFn put;
  AvlGetFn get;
  AvlCountFn count;
  AvlFreeFn free;
  AvlSplitFn split;
  AvlJoinFn join;
};

struct Avl {
  AvlNode *root;
  AvlNode *cursor; /* node last found */
  int kind;
  uint32_t dataSize;
  int64_t maxRun; /* -1 unlimited, 0 never extend */
  AvlCallbacks cb;
  void *owner;    /* owner's context */
};

/* Creates an empty tree.  Returns 0, or -2 with message -31808 when memory
** runs out. */
int AvlCreate(_GsvRec *gsv, Avl **out, int kind, int64_t maxRun,
              uint32_t dataSize, const AvlCallbacks *cb);
int AvlGetType(_GsvRec *gsv, const Avl *t);
/* Frees every node (calling free on each). */
int AvlInit(_GsvRec *gsv, Avl *t);
int AvlDestroy(_GsvRec *gsv, Avl *t);
/* Replaces the runs of to by copies of those of from (same kind). */
int AvlCopy(_GsvRec *gsv, const Avl *from, Avl *to);

/* Writes the stretch [r->first, r->first + r->length).  -2 when the stretch
** would pass 0xFFFFFFFF, memory runs out (-31808) or a callback fails. */
int AvlWrite(_GsvRec *gsv, Avl *t, AvlReq *r);
/* Removes the stretch [first, first + length). */
int AvlDelete(_GsvRec *gsv, Avl *t, uint32_t first, uint32_t length);
/* Calls get for the run holding r->first (with partial, else for a run
** starting inside the request, trimming the request to start there).
** -2 when nothing is there. */
int AvlRead(_GsvRec *gsv, Avl *t, AvlReq *r, int partial);
/* Calls get for every run and every gap of the request's stretch in
** order, so the caller's buffer is filled completely. */
int AvlReadRange(_GsvRec *gsv, Avl *t, AvlReq *r);
/* Calls count for every run overlapping the request's stretch. */
int AvlCount(_GsvRec *gsv, Avl *t, AvlReq *r);

/* The run holding position; when none, direction 0 gives null, a positive
** direction the following run, a negative one the preceding run.  Sets
** the cursor. */
AvlNode *AvlSearch(_GsvRec *gsv, Avl *t, uint32_t position, int direction);
AvlNode *AvlFirst(_GsvRec *gsv, Avl *t);
AvlNode *AvlNext(_GsvRec *gsv, Avl *t, AvlNode *n);
AvlNode *AvlCur(_GsvRec *gsv, Avl *t);

/* Prints the tree as information messages (or "<Empty Tree>\n"). */
int AvlDump(_GsvRec *gsv, Avl *t);
/* Checks order, parent links, flags and balance heights; 0 or -2 (the
** fault is reported with label). */
int AvlCheck(_GsvRec *gsv, Avl *t, const char *label);
/* Number of runs. */
uint32_t AvlNodeCount(const Avl *t);

#endif
