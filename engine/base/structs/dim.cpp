/*
** Dimension sets (see dim.h).
**
** Run data area (16 bytes): a value word (the uniform byte, or the buffer
** pointer in state 3), the state, and the buffer's capacity in positions.
** Buffers keep every bit or byte beyond the run's length cleared, so a
** run can grow without stale values showing up.
**
** Requests: for writes srcKind says how the source is given (uniform value
** in r->value, a bit array or a byte array in r->buffer, position i of the
** request at index r->base + i); for reads it gives the target form.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/dim.h"

#include <cstring>

#include "engine/base/memory/arrmem.h"
#include "engine/base/structs/bit.h"

namespace {

enum { SRC_UNIFORM = 0, SRC_BITS = 1, SRC_BYTES = 2 };
// The run tree numbers its kinds differently from the TDIM_ kinds (bits are 2 here and 1 there,
// bytes 3 and 8), so TdimCreate translates one into the other.
enum { AVL_RANGES = 1, AVL_BITS = 2, AVL_BYTES = 3 };
const uint32_t kMaxRun = 2048;
// One past the last position, held in 64 bits so that a stretch ending exactly at position
// 0xFFFFFFFF can still be expressed.
const uint64_t kSpace = 1ULL << 32;

// For bits the state alone tells a uniform run's value and the value word is 0. For bytes the word
// holds the byte, which is 0 in a zero run, so two runs can be compared by state and value.
struct RunData {
  uintptr_t value;
  uint32_t state;
  uint32_t cap;
};

// Range trees are created with no data area, so this must not be used on them; the callbacks
// return or branch on AVL_RANGES first.
inline RunData *rd(AvlNode *n) { return (RunData *)n->data(); }
inline bool isBits(const Avl *t) { return t->kind == AVL_BITS; }

// Bit 0 is the lowest bit of byte 0, so position 10 is bit 2 of byte 1.
inline int getBit(const unsigned char *b, uint64_t i) { return (b[i >> 3] >> (i & 7)) & 1; }
inline void setBit(unsigned char *b, uint64_t i, int v) {
  if (v)
    b[i >> 3] |= BITMask[i & 7];
  else
    b[i >> 3] &= BITMask0[i & 7];
}

inline size_t bufBytes(bool bits, uint32_t len) { return bits ? (len + 7) / 8 : len; }

/* Value of position i of a run (bits 0/1, bytes the byte). */
inline unsigned valueAt(const Avl *t, AvlNode *n, uint32_t i) {
  // A range run stores nothing: the existence of the node is the value.
  if (t->kind == AVL_RANGES) return 1;
  RunData *d = rd(n);
  switch (d->state) {
  case TDIM_SET: return isBits(t) ? 1 : (unsigned)(d->value & 0xFF);
  case TDIM_BUFFER: {
    const unsigned char *b = (const unsigned char *)d->value;
    return isBits(t) ? (unsigned)getBit(b, i) : b[i];
  }
  default: return 0;
  }
}

/* Value of position i of a write request. */
inline unsigned srcAt(bool bits, const AvlReq *r, uint32_t i) {
  // Brings the source to the run's own form: in a bits set a source byte of 7 counts as 1, in a
  // bytes set it stays 7. A uniform source ignores i.
  switch (r->srcKind) {
  case SRC_BITS: return (unsigned)getBit((const unsigned char *)r->buffer, (uint64_t)r->base + i);
  case SRC_BYTES: {
    unsigned v = ((const unsigned char *)r->buffer)[(uint64_t)r->base + i];
    return bits ? (v != 0) : v;
  }
  default: return bits ? (r->value != 0) : (unsigned)(r->value & 0xFF);
  }
}

/* Makes sure the run has a buffer of at least its length (tdimInitbuf);
** values at and above oldLen are cleared. */
int ensureBuffer(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t oldLen) {
  RunData *d = rd(n);
  bool bits = isBits(t);
  if (d->state == TDIM_BUFFER) {
    // The node already carries its new length here, while oldLen is the length before it grew. The
    // new capacity is exactly that length, with no spare room.
    if (n->length > d->cap) {
      uint32_t cap = n->length;
      void *p = arrRealloc(gsv, (void *)d->value, bufBytes(bits, cap));
      if (!p) {
        arrReport(gsv, MN_AVL_NOMEM);
        return MSG_FAIL;
      }
      // Only whole bytes past the old capacity are cleared here. Growing bits from 10 to 20
      // positions goes from 2 to 3 bytes, so one byte is cleared; the loop below handles the bits
      // inside the old last byte.
      size_t had = bufBytes(bits, d->cap);
      std::memset((unsigned char *)p + had, 0, bufBytes(bits, cap) - had);
      d->value = (uintptr_t)p;
      d->cap = cap;
    }
    unsigned char *b = (unsigned char *)d->value;
    for (uint32_t i = oldLen; i < n->length; i++) {
      if (bits)
        setBit(b, i, 0);
      else
        b[i] = 0;
    }
    return 0;
  }
  unsigned char *b = (unsigned char *)arrAlloc(gsv, bufBytes(bits, n->length));
  if (!b) {
    arrReport(gsv, MN_AVL_NOMEM);
    return MSG_FAIL;
  }
  // Spells out the former uniform value over the old length only. A run of five 7s growing to
  // eight becomes 7 7 7 7 7 0 0 0, where the zeros rely on the allocation being zero-filled.
  if (d->state == TDIM_SET) {
    if (bits) {
      for (uint32_t i = 0; i < oldLen; i++) setBit(b, i, 1);
    } else {
      std::memset(b, (int)(d->value & 0xFF), oldLen);
    }
  }
  d->value = (uintptr_t)b;
  d->state = TDIM_BUFFER;
  d->cap = n->length;
  return 0;
}

/* Collapses a buffer that holds one value throughout (tdimReinitbuf). */
void reinitBuffer(_GsvRec *gsv, Avl *t, AvlNode *n) {
  RunData *d = rd(n);
  // An empty run has no position 0 to compare with, so it keeps its buffer.
  if (d->state != TDIM_BUFFER || n->length == 0) return;
  const unsigned char *b = (const unsigned char *)d->value;
  bool bits = isBits(t);
  unsigned v0 = bits ? (unsigned)getBit(b, 0) : b[0];
  for (uint32_t i = 1; i < n->length; i++)
    if ((bits ? (unsigned)getBit(b, i) : b[i]) != v0) return;
  arrFree(gsv, (void *)d->value);
  d->state = v0 ? TDIM_SET : TDIM_ZERO;
  d->value = bits ? 0 : v0;
  d->cap = 0;
}

// Stores count values, starting at request position roff, into the run from off on. The run
// becomes a buffer only when one uniform value cannot describe it, and falls back to uniform at
// the end if the write made it so.
int cbPut(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off, AvlReq *r, uint32_t roff,
          uint32_t count, uint32_t oldLen) {
  if (t->kind == AVL_RANGES) return 0;
  RunData *d = rd(n);
  bool bits = isBits(t);
  if (r->srcKind == SRC_UNIFORM) {
    unsigned v = srcAt(bits, r, 0);
    uint32_t st = v ? TDIM_SET : TDIM_ZERO;
    // A fresh run takes the uniform value as a whole without looking at off or count, so the
    // request has to cover all of it.
    if (d->state == TDIM_UNSET) {
      d->state = st;
      d->value = bits ? 0 : v;
      return 0;
    }
    // The run already holds this value everywhere. Since the state applies to the whole length,
    // positions just added by growth are covered too.
    if (d->state == st && (bits || st == TDIM_ZERO || d->value == v)) return 0;
  }
  // An unset run has no old values worth keeping, so it passes 0 and every position starts
  // cleared. The buffer pointer may change in this call and is therefore read afterwards.
  if (ensureBuffer(gsv, t, n, d->state == TDIM_UNSET ? 0 : oldLen)) return MSG_FAIL;
  unsigned char *b = (unsigned char *)d->value;
  if (bits) {
    for (uint32_t i = 0; i < count; i++) setBit(b, (uint64_t)off + i, (int)srcAt(true, r, roff + i));
  } else if (r->srcKind == SRC_BYTES) {
    std::memcpy(b + off, (const unsigned char *)r->buffer + r->base + roff, count);
  } else {
    // Reached for a uniform value or a bit source; bits land in a bytes set as 0 or 1.
    for (uint32_t i = 0; i < count; i++) b[off + i] = (unsigned char)srcAt(false, r, roff + i);
  }
  reinitBuffer(gsv, t, n);
  return 0;
}

int cbGet(_GsvRec *, Avl *t, AvlNode *n, uint32_t off, AvlReq *r, uint32_t roff,
          uint32_t count) {
  unsigned char *out = (unsigned char *)r->buffer;
  uint64_t at = (uint64_t)r->base + roff;
  bool toBits = r->srcKind == SRC_BITS;
  // No node means a gap between runs. It must be written as zeros because the caller's buffer may
  // hold anything.
  if (!n) {
    if (toBits)
      for (uint32_t i = 0; i < count; i++) setBit(out, at + i, 0);
    else
      std::memset(out + at, 0, count);
    return 0;
  }
  for (uint32_t i = 0; i < count; i++) {
    unsigned v = valueAt(t, n, off + i);
    // A set bit read into a byte array becomes 100, the same value TdimWrite gives bytes for a
    // null array. Ranges are not bits here and give 1.
    if (toBits)
      setBit(out, at + i, v != 0);
    else
      out[at + i] = (unsigned char)(isBits(t) && v ? 100 : v);
  }
  return 0;
}

// Closes the hole inside a run while n->length is still the old length. With length 10, off 2 and
// count 3, positions 5 to 9 move to 2 to 6, and 7 to 9 are cleared. Uniform runs need no change,
// as a shorter one has the same value.
int cbDel(_GsvRec *, Avl *t, AvlNode *n, uint32_t off, uint32_t count) {
  if (t->kind == AVL_RANGES) return 0;
  RunData *d = rd(n);
  if (d->state != TDIM_BUFFER) return 0;
  unsigned char *b = (unsigned char *)d->value;
  uint32_t len = n->length;
  if (isBits(t)) {
    // Going upwards reads each bit before it is overwritten, since the source lies count positions
    // ahead.
    for (uint32_t i = off; i + count < len; i++) setBit(b, i, getBit(b, (uint64_t)i + count));
    for (uint32_t i = len - count; i < len; i++) setBit(b, i, 0);
  } else {
    std::memmove(b + off, b + off + count, len - off - count);
    std::memset(b + len - count, 0, count);
  }
  return 0;
}

int cbCount(_GsvRec *, Avl *t, AvlNode *n, uint32_t off, uint32_t count, AvlReq *r) {
  // Every position of a run counts as present, even when its value is zero; only the non-zero
  // count depends on the state.
  r->present += count;
  if (t->kind == AVL_RANGES) {
    r->nonzero += count;
    return 0;
  }
  RunData *d = rd(n);
  if (d->state == TDIM_SET) {
    r->nonzero += count;
  } else if (d->state == TDIM_BUFFER) {
    for (uint32_t i = 0; i < count; i++)
      if (valueAt(t, n, off + i)) r->nonzero++;
  }
  return 0;
}

void cbFree(_GsvRec *gsv, Avl *t, AvlNode *n) {
  if (t->kind == AVL_RANGES) return;
  RunData *d = rd(n);
  if (d->state == TDIM_BUFFER) arrFree(gsv, (void *)d->value);
  // Resetting the state keeps a second call on the same node from freeing the buffer again.
  d->state = TDIM_UNSET;
  d->value = 0;
}

// Gives the tail, whose length is already set, the values from off on. A uniform state is simply
// copied. A buffer is never shared: the tail gets its own, so that each node can free its buffer
// alone.
int cbSplit(_GsvRec *gsv, Avl *t, AvlNode *n, uint32_t off, AvlNode *tail) {
  if (t->kind == AVL_RANGES) return 0;
  RunData *d = rd(n), *e = rd(tail);
  if (d->state != TDIM_BUFFER) {
    *e = *d;
    e->cap = 0;
    return 0;
  }
  bool bits = isBits(t);
  unsigned char *b = (unsigned char *)arrAlloc(gsv, bufBytes(bits, tail->length));
  if (!b) {
    arrReport(gsv, MN_AVL_NOMEM);
    return MSG_FAIL;
  }
  const unsigned char *s = (const unsigned char *)d->value;
  if (bits)
    for (uint32_t i = 0; i < tail->length; i++) setBit(b, i, getBit(s, (uint64_t)off + i));
  else
    std::memcpy(b, s + off, tail->length);
  e->value = (uintptr_t)b;
  e->state = TDIM_BUFFER;
  e->cap = tail->length;
  // The tail may be uniform even though the whole run was not: 0 1 0 1 1 1 split at 3 leaves a
  // tail of ones.
  reinitBuffer(gsv, t, tail);
  return 0;
}

// Appends right's values to left at oldLen. Here left->length already includes the right part,
// while right->length is still its own, which is what lets ensureBuffer make enough room.
int cbJoin(_GsvRec *gsv, Avl *t, AvlNode *left, AvlNode *right, uint32_t oldLen) {
  if (t->kind == AVL_RANGES) return 0;
  RunData *l = rd(left), *r = rd(right);
  bool bits = isBits(t);
  if (l->state != TDIM_BUFFER && l->state == r->state && (bits || l->value == r->value))
    return 0; /* one uniform value throughout */
  if (ensureBuffer(gsv, t, left, oldLen)) return MSG_FAIL;
  unsigned char *b = (unsigned char *)rd(left)->value;
  for (uint32_t i = 0; i < right->length; i++) {
    unsigned v = valueAt(t, right, i);
    if (bits)
      setBit(b, (uint64_t)oldLen + i, (int)v);
    else
      b[oldLen + i] = (unsigned char)v;
  }
  // Right's values are copied by now. Marking it unset as well keeps a later cbFree on that node
  // from releasing the same buffer twice.
  if (r->state == TDIM_BUFFER) arrFree(gsv, (void *)r->value);
  r->state = TDIM_UNSET;
  r->value = 0;
  reinitBuffer(gsv, t, left);
  return 0;
}

// Initialised by position, so the order must follow the members of AvlCallbacks; it differs from
// the order of the functions above.
const AvlCallbacks kCallbacks = {cbDel, cbPut, cbGet, cbCount, cbFree, cbSplit, cbJoin};

// Takes a TDIM_ kind, not a tree kind. A value of 256 becomes 1 for bits but 0 for bytes, where
// only the low byte counts.
unsigned normValue(int kind, uint32_t v) {
  switch (kind) {
  case TDIM_RANGES: return 1;
  case TDIM_BITS: return v ? 1 : 0;
  default: return v & 0xFF;
  }
}

/* 1 all set (bits) or all one non-zero byte, 2 all zero, 3 mixed. */
int issame(bool bits, const unsigned char *v, uint32_t count, unsigned *value) {
  // Reads position 0 unconditionally, so count must be at least 1. The value is stored only when
  // the result is not 3.
  unsigned v0 = bits ? (unsigned)getBit(v, 0) : v[0];
  for (uint32_t i = 1; i < count; i++)
    if ((bits ? (unsigned)getBit(v, i) : v[i]) != v0) return 3;
  *value = v0;
  return v0 ? 1 : 2;
}

} // namespace

int TdimCreate(_GsvRec *gsv, Tdim **out, int kind) {
  *out = nullptr;
  int avlKind;
  int64_t maxRun;
  uint32_t dataSize;
  switch (kind) {
  case TDIM_RANGES: avlKind = AVL_RANGES; maxRun = -1; dataSize = 0; break;
  case TDIM_BITS: avlKind = AVL_BITS; maxRun = kMaxRun; dataSize = sizeof(RunData); break;
  case TDIM_BYTES: avlKind = AVL_BYTES; maxRun = kMaxRun; dataSize = sizeof(RunData); break;
  default: return MSG_FAIL;
  }
  Tdim *s = (Tdim *)arrAlloc(gsv, sizeof(Tdim));
  if (!s) {
    arrReport(gsv, MN_AVL_NOMEM);
    return MSG_FAIL;
  }
  s->kind = kind;
  // If either part fails, TdimDestroy takes down the half-built set and the caller's pointer stays
  // null.
  if (SlstNew(gsv, &s->list) || AvlCreate(gsv, &s->runs, avlKind, maxRun, dataSize, &kCallbacks)) {
    TdimDestroy(gsv, s);
    return MSG_FAIL;
  }
  *out = s;
  return 0;
}

int TdimDestroy(_GsvRec *gsv, Tdim *set) {
  if (!set) return 0;
  AvlDestroy(gsv, set->runs);
  SlstFree(gsv, set->list);
  arrFree(gsv, set);
  return 0;
}

int TdimInit(_GsvRec *gsv, Tdim *set) {
  AvlInit(gsv, set->runs);
  SlstInit(gsv, set->list);
  return 0;
}

int TdimKind(const Tdim *set) { return set->kind; }

int TdimWrite1(_GsvRec *gsv, Tdim *set, uint32_t position, uint32_t value) {
  unsigned v = normValue(set->kind, value);
  // A listed position is updated in place and must not enter the run tree as well; only when the
  // list does not take the write does the tree get it.
  if (set->list->count && SlstWrite1(gsv, set->list, position, (unsigned char)v) == 0) return 0;
  AvlReq r{};
  r.first = position;
  r.length = 1;
  r.srcKind = SRC_UNIFORM;
  r.value = v;
  return AvlWrite(gsv, set->runs, &r);
}

int TdimWrite(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
              const unsigned char *values) {
  // Summed in 64 bits so the check cannot wrap: first 0xFFFFFFFF with count 1 is accepted, with
  // count 2 refused.
  uint64_t end = (uint64_t)first + count;
  if (end > kSpace) return MSG_FAIL;
  if (count == 0) return 0;
  bool bits = set->kind == TDIM_BITS;
  AvlReq r{};
  if (set->kind == TDIM_RANGES || !values) {
    r.srcKind = SRC_UNIFORM;
    r.value = set->kind == TDIM_BYTES ? 100 : 1;
  } else {
    unsigned u;
    // A long uniform array is sent as one value, which spares the runs their buffers. Below 256
    // positions the scan is skipped and cbPut collapses what it can.
    int same = count >= 256 ? issame(bits, values, count, &u) : 3;
    if (same != 3) {
      r.srcKind = SRC_UNIFORM;
      r.value = u;
    } else {
      r.srcKind = bits ? SRC_BITS : SRC_BYTES;
      r.buffer = const_cast<unsigned char *>(values);
    }
  }
  /* Listed positions take their values in the position list; the
  ** stretches between them go to the run tree. */
  Slst *l = set->list;
  uint64_t pos = first;
  uint32_t i = l->count ? SlstLowerBound(l, first) : 0;
  // With first 10, count 10 and position 13 listed, the tree gets 10 to 12 from source 0, the list
  // takes source 3 for position 13, and the tree gets 14 to 19 from source 4.
  while (pos < end) {
    uint64_t stop = (i < l->count && l->pos[i] < end) ? l->pos[i] : end;
    // Neighbouring listed positions leave an empty stretch between them, which is not sent to the
    // tree.
    if (stop > pos) {
      r.first = (uint32_t)pos;
      r.length = (uint32_t)(stop - pos);
      r.base = (uint32_t)(pos - first);
      if (AvlWrite(gsv, set->runs, &r)) return MSG_FAIL;
    }
    if (stop < end) {
      // The index passed below already counts from the start of values, so a base left over from
      // the last stretch would be added twice.
      r.base = 0;
      l->val[i] = (unsigned char)srcAt(bits, &r, (uint32_t)(stop - first));
      if (set->kind == TDIM_RANGES) l->val[i] = 1;
      i++;
      pos = stop + 1;
    } else {
      pos = end;
    }
  }
  return 0;
}

int TdimRead1(_GsvRec *gsv, Tdim *set, uint32_t position, uint32_t *value) {
  unsigned char b;
  if (set->list->count && SlstRead1(gsv, set->list, position, &b) == 0) {
    *value = b;
    return 0;
  }
  AvlNode *n = AvlSearch(gsv, set->runs, position, 0);
  *value = n ? valueAt(set->runs, n, position - n->first) : 0;
  return 0;
}

int TdimRead(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
             unsigned char *buffer) {
  AvlReq r{};
  r.first = first;
  r.length = count;
  r.buffer = buffer;
  r.srcKind = set->kind == TDIM_BYTES ? SRC_BYTES : SRC_BITS;
  // The tree must come first: it fills the whole stretch, zeros for gaps included, and the listed
  // values are then laid over it. The other order would wipe them.
  if (AvlReadRange(gsv, set->runs, &r)) return MSG_FAIL;
  if (set->list->count) SlstRead(gsv, set->list, first, count, buffer, set->kind != TDIM_BYTES);
  return 0;
}

int TdimDelete(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count) {
  // If the tree fails, the list is left alone; if the list fails, the tree has already lost its
  // positions.
  if (AvlDelete(gsv, set->runs, first, count)) return MSG_FAIL;
  return SlstDelete(gsv, set->list, first, count);
}

int TdimPoscnt(_GsvRec *gsv, Tdim *set, uint32_t first, uint32_t count,
               uint32_t *present, uint32_t *nonzero) {
  AvlReq r{};
  r.first = first;
  r.length = count;
  if (AvlCount(gsv, set->runs, &r)) return MSG_FAIL;
  uint32_t listed = 0, nz = 0;
  if (set->list->count) SlstPoscnt(gsv, set->list, first, count, &listed, &nz, nullptr);
  // Adding the two counts is right only because a position lives in the tree or in the list, not
  // in both.
  if (present) *present = r.present + listed;
  if (nonzero) *nonzero = r.nonzero + nz;
  return r.present + listed < count ? 1 : 0;
}

int TdimCopy(_GsvRec *gsv, Tdim *from, Tdim *to) {
  if (from->kind != to->kind) return MSG_FAIL;
  // The list is replaced first, so a failure in AvlCopy leaves the target with the new list.
  if (SlstCopy(gsv, from->list, to->list)) return MSG_FAIL;
  return AvlCopy(gsv, from->runs, to->runs);
}

int TdimLoop(_GsvRec *gsv, Tdim *set, uint32_t *cursor, uint32_t *first,
             uint32_t *length, uint32_t *value) {
  if (*cursor == 0xFFFFFFFFu) return MSG_FAIL;
  Avl *t = set->runs;
  AvlNode *n = AvlSearch(gsv, t, *cursor, 1);
  if (!n) {
    *cursor = 0xFFFFFFFFu;
    return -1;
  }
  // The cursor may point into the middle of a run, when an earlier call stopped at a change of
  // value inside it.
  uint32_t start = n->first > *cursor ? n->first : *cursor;
  unsigned v = valueAt(t, n, start - n->first);
  // Kept in 64 bits because a stretch through position 0xFFFFFFFF ends at 2^32; the cursor then
  // becomes 0xFFFFFFFF, the end mark.
  uint64_t at = start;
  // Runs of bits and bytes are capped at 2048 positions, so one stretch can span several nodes. It
  // goes on into the next node only if that one starts right at the end and holds the same value.
  for (;;) {
    uint64_t end = (uint64_t)n->first + n->length;
    while (at < end && valueAt(t, n, (uint32_t)(at - n->first)) == v) at++;
    if (at < end) break;
    AvlNode *m = AvlNext(gsv, t, n);
    if (!m || m->first != end) break;
    n = m;
  }
  *first = start;
  *length = (uint32_t)(at - start);
  *value = v;
  *cursor = at >= 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)at;
  return 0;
}

int TdimCompress(_GsvRec *gsv, Tdim *set) {
  Avl *t = set->runs;
  for (AvlNode *n = AvlFirst(gsv, t); n; n = AvlNext(gsv, t, n)) {
    if (SlstAddRange(gsv, set->list, n->first, n->length)) {
      arrReport(gsv, MN_TDIM_COMPRESS);
      return MSG_FAIL;
    }
  }
  // The tree is emptied only after every run was added. A failure above leaves it whole, while the
  // ranges added so far stay in the list.
  AvlInit(gsv, t);
  return 0;
}
