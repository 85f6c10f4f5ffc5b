/*
** AVL run trees (see avl.h).
**
** Balancing follows the textbook scheme with parent links: insertion walks
** up from the new leaf adjusting balances and rotates once at the first
** node that leaves -1..+1; deletion unlinks a node with at most one child
** (a node with two is first given its in-order successor's run and data)
** and walks up rotating wherever needed.  Rotations use the general
** balance update rules, so single and double rotations share code.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/avl.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/memory/arrmem.h"

namespace {

// One past the last position. Run ends are computed in 64 bits, so a run that reaches 0xFFFFFFFF
// ends at this value instead of wrapping to 0.
const uint64_t kSpace = 1ULL << 32; /* positions are 0..0xFFFFFFFF */

inline uint64_t endOf(const AvlNode *n) { return (uint64_t)n->first + n->length; }
inline size_t nodeBytes(const Avl *t) {
  // Rounds the data area up to a multiple of 8 bytes: a data size of 12 takes 16, a size of 0
  // takes nothing.
  return sizeof(AvlNode) + ((t->dataSize + 7) & ~(size_t)7);
}

AvlNode *newNode(_GsvRec *gsv, Avl *t, uint32_t first, uint32_t length) {
  AvlNode *n = (AvlNode *)arrAlloc(gsv, nodeBytes(t));
  if (!n) {
    arrReport(gsv, MN_AVL_NOMEM);
    return nullptr;
  }
  // Clears the data area too, so callbacks that are handed a fresh run find it zeroed.
  std::memset(n, 0, nodeBytes(t));
  n->first = first;
  n->length = length;
  return n;
}

// Keeps the child link, the back link and flag bit 0 in step. A null parent makes child the root;
// a null child just empties the slot.
inline void setChild(Avl *t, AvlNode *parent, AvlNode *child, bool right) {
  if (!parent)
    t->root = child;
  else if (right)
    parent->right = child;
  else
    parent->left = child;
  if (child) {
    child->parent = parent;
    // The root gets a clear bit whatever right says, and that clear bit is what ends the climb in
    // AvlNext.
    child->flags = (uint16_t)((child->flags & ~1u) | (parent && right ? 1u : 0u));
  }
}

inline bool isRight(const AvlNode *n) { return n->parent && n->parent->right == n; }

AvlNode *rotateLeft(Avl *t, AvlNode *x) {
  AvlNode *y = x->right, *p = x->parent;
  // The side must be read before any relinking, because isRight looks at the parent's current
  // right pointer.
  bool r = isRight(x);
  // The left subtree of y has to move first, since the last of the three links overwrites y->left.
  setChild(t, x, y->left, true);
  setChild(t, p, y, r);
  setChild(t, y, x, false);
  int bx = x->bal, by = y->bal;
  // The new balances follow from the old ones alone, x first because y's formula uses its new
  // value. With x at 2 and y at 1, both become 0. With y at 0, x ends at 1 and y at -1: the
  // subtree keeps its height, which removeNode tests for.
  bx = bx - 1 - (by > 0 ? by : 0);
  by = by - 1 + (bx < 0 ? bx : 0);
  x->bal = (int16_t)bx;
  y->bal = (int16_t)by;
  return y;
}

AvlNode *rotateRight(Avl *t, AvlNode *x) {
  AvlNode *y = x->left, *p = x->parent;
  bool r = isRight(x);
  setChild(t, x, y->right, false);
  setChild(t, p, y, r);
  setChild(t, y, x, true);
  int bx = x->bal, by = y->bal;
  // Mirror image of rotateLeft: x at -2 and y at -1 give -2 + 1 + 1 = 0 and -1 + 1 + 0 = 0.
  bx = bx + 1 - (by < 0 ? by : 0);
  by = by + 1 + (bx > 0 ? bx : 0);
  x->bal = (int16_t)bx;
  y->bal = (int16_t)by;
  return y;
}

/* Rebalances a node whose balance is +-2; returns the new subtree root. */
AvlNode *rebalance(Avl *t, AvlNode *x) {
  if (x->bal > 1) {
    // A child leaning the other way would only shift the excess across, so it is turned first.
    // With x at 2, its child at -1 and the grandchild at 0, the first rotation leaves the new
    // right child at 1 and the second brings all three to 0.
    if (x->right->bal < 0) rotateRight(t, x->right);
    return rotateLeft(t, x);
  }
  if (x->left->bal > 0) rotateLeft(t, x->left);
  return rotateRight(t, x);
}

// Hangs n in as a leaf, comparing first positions only; the caller must make sure that n overlaps
// no run already in the tree.
void insertNode(Avl *t, AvlNode *n) {
  AvlNode *p = nullptr, *c = t->root;
  bool right = false;
  while (c) {
    p = c;
    right = n->first > c->first;
    c = right ? c->right : c->left;
  }
  n->left = n->right = nullptr;
  n->bal = 0;
  setChild(t, p, n, right);
  /* Walk up adjusting balances. */
  AvlNode *child = n;
  while (p) {
    p->bal += isRight(child) ? 1 : -1;
    // The shorter side has caught up, so this subtree is as high as before and nothing above it
    // changes.
    if (p->bal == 0) break;
    if (p->bal == 2 || p->bal == -2) {
      // One rotation restores the height the subtree had before the insertion, so the walk can end
      // here.
      rebalance(t, p);
      break;
    }
    child = p;
    p = p->parent;
  }
}

/* Unlinks node n (whose data area is already released) and frees it. */
void removeNode(_GsvRec *gsv, Avl *t, AvlNode *n) {
  // With two children, n lives on with its successor's run and the successor's node is the one
  // freed. Pointers to the following run may therefore be stale after this call, which is why the
  // deleting loops search again instead of stepping on.
  if (n->left && n->right) {
    AvlNode *s = n->right;
    while (s->left) s = s->left;
    n->first = s->first;
    n->length = s->length;
    // Whatever the data area owns passes to n by this bytewise copy, so s is freed without the
    // free callback.
    std::memcpy(n->data(), s->data(), t->dataSize);
    n = s;
  }
  AvlNode *ch = n->left ? n->left : n->right;
  AvlNode *p = n->parent;
  // Must be read before unlinking: without a child to take n's place, the parent no longer shows
  // which side got shorter.
  bool right = isRight(n);
  setChild(t, p, ch, right);
  arrFree(gsv, n);
  /* Walk up: the subtree on side `right` of p got shorter. */
  while (p) {
    p->bal += right ? -1 : 1;
    AvlNode *top = p;
    if (p->bal == 2 || p->bal == -2) {
      top = rebalance(t, p);
      // A non-zero balance here means the rotated subtree kept its height. At zero it is one level
      // lower, and the parent has to be adjusted as well.
      if (top->bal != 0) break;
    } else if (p->bal != 0) {
      // The balance was 0 before, so the other side still sets the height and no ancestor is
      // affected.
      break;
    }
    right = isRight(top);
    p = top->parent;
  }
  // The cursor could point at the node just freed.
  t->cursor = nullptr;
}

// Checks a subtree against the interval [lo, hi) its ancestors leave to it and hands back its
// height. The first fault found ends the walk and is named in why.
int checkRec(const AvlNode *n, const AvlNode *parent, uint64_t lo, uint64_t hi,
             int *height, std::string &why) {
  if (!n) {
    *height = 0;
    return 0;
  }
  if (n->parent != parent) return why = "parent link", -2;
  if ((n->flags & 1) != (parent && parent->right == n ? 1 : 0))
    return why = "right-child flag", -2;
  if (n->length == 0) return why = "empty run", -2;
  if (n->first < lo || endOf(n) > hi) return why = "run order", -2;
  int hl, hr;
  // Each side gets the part of the interval that the run leaves free, so touching runs pass and
  // overlapping ones do not.
  if (checkRec(n->left, n, lo, n->first, &hl, why)) return MSG_FAIL;
  if (checkRec(n->right, n, endOf(n), hi, &hr, why)) return MSG_FAIL;
  if (hr - hl != n->bal || n->bal < -1 || n->bal > 1) return why = "balance", -2;
  *height = 1 + (hl > hr ? hl : hr);
  return 0;
}

inline bool checking(_GsvRec *gsv) { return arrDebugFlags(gsv) & 4; }

// Recurses to the left and loops to the right; the right link is saved first because n is gone
// when it is needed.
void freeAll(_GsvRec *gsv, Avl *t, AvlNode *n) {
  while (n) {
    freeAll(gsv, t, n->left);
    AvlNode *r = n->right;
    if (t->cb.free) t->cb.free(gsv, t, n);
    arrFree(gsv, n);
    n = r;
  }
}

/* Inserts the plain range [s, e) into a tree without data, joining every
** run it overlaps or touches.  The joined run is made before anything is
** removed, so running out of memory changes nothing.  The whole position
** space does not fit one run (lengths are 32-bit): it is kept as two. */
int writeJoined(_GsvRec *gsv, Avl *t, uint64_t s, uint64_t e) {
  uint64_t ns = s, ne = e;
  // Searching from s - 1 also finds a run that ends exactly at s, and the test against ne admits
  // one that starts exactly there. With runs [5, 10) and [15, 20), writing [10, 15) meets both and
  // yields [5, 20).
  for (AvlNode *n = AvlSearch(gsv, t, s ? (uint32_t)(s - 1) : 0, 1); n && n->first <= ne;
       n = AvlNext(gsv, t, n)) {
    if (n->first < ns) ns = n->first;
    if (endOf(n) > ne) ne = endOf(n);
  }
  // Only the full space is split, into [0, 0xFFFFFFFF) and the single position 0xFFFFFFFF.
  uint64_t split = ne - ns >= kSpace ? kSpace - 1 : ne;
  AvlNode *a = newNode(gsv, t, (uint32_t)ns, (uint32_t)(split - ns));
  AvlNode *b = split < ne ? newNode(gsv, t, (uint32_t)split, (uint32_t)(ne - split)) : nullptr;
  if (!a || (split < ne && !b)) {
    arrFree(gsv, a);
    arrFree(gsv, b);
    return MSG_FAIL;
  }
  // Searches from ns each time, as removeNode may free the node of the next run.
  for (AvlNode *n; (n = AvlSearch(gsv, t, (uint32_t)ns, 1)) && n->first < ne;) removeNode(gsv, t, n);
  insertNode(t, a);
  if (b) insertNode(t, b);
  return 0;
}

/* Joins run n with the run that starts where n ends, when the join
** callback exists and the joined run stays within the maximum length. */
void joinRight(_GsvRec *gsv, Avl *t, AvlNode *n) {
  if (!t->cb.join || t->maxRun == 0 || endOf(n) >= kSpace) return;
  AvlNode *m = AvlNext(gsv, t, n);
  if (!m || m->first != endOf(n)) return;
  uint64_t total = (uint64_t)n->length + m->length;
  // With a maximum of 8, runs of 5 and 3 join, while runs of 5 and 4 stay apart.
  if (total >= kSpace || (t->maxRun > 0 && total > (uint64_t)t->maxRun)) return;
  uint32_t old = n->length;
  // The length grows before the callback because join expects it so. If join fails, the old length
  // returns and both runs stay; the write does not count this as an error.
  n->length = (uint32_t)total;
  if (t->cb.join(gsv, t, n, m, old)) {
    n->length = old;
    return;
  }
  m->length = 0; /* its values now live in n */
  // Frees the node of m or of the run after m, so n stays valid for the caller.
  removeNode(gsv, t, m);
}

} // namespace

int AvlCreate(_GsvRec *gsv, Avl **out, int kind, int64_t maxRun,
              uint32_t dataSize, const AvlCallbacks *cb) {
  *out = nullptr;
  Avl *t = (Avl *)arrAlloc(gsv, sizeof(Avl));
  if (!t) {
    arrReport(gsv, MN_AVL_NOMEM);
    return MSG_FAIL;
  }
  std::memset(t, 0, sizeof *t);
  t->kind = kind;
  t->maxRun = maxRun;
  t->dataSize = dataSize;
  if (cb) t->cb = *cb;
  *out = t;
  return 0;
}

int AvlGetType(_GsvRec *, const Avl *t) { return t ? t->kind : MSG_FAIL; }

// Kind, limits and callbacks survive, so the tree can be filled again.
int AvlInit(_GsvRec *gsv, Avl *t) {
  if (!t) return 0;
  freeAll(gsv, t, t->root);
  t->root = t->cursor = nullptr;
  return 0;
}

int AvlDestroy(_GsvRec *gsv, Avl *t) {
  if (!t) return 0;
  AvlInit(gsv, t);
  arrFree(gsv, t);
  return 0;
}

// The target is emptied before the source is read, so the two must be different trees. The walk
// moves the source's cursor in spite of the const. After a failure, to keeps the runs copied so
// far.
int AvlCopy(_GsvRec *gsv, const Avl *from, Avl *to) {
  AvlInit(gsv, to);
  Avl *f = const_cast<Avl *>(from);
  for (AvlNode *n = AvlFirst(gsv, f); n; n = AvlNext(gsv, f, n)) {
    AvlNode *c = newNode(gsv, to, n->first, n->length);
    if (!c) return MSG_FAIL;
    if (to->dataSize && to->cb.split && to->cb.split(gsv, to, n, 0, c)) {
      arrFree(gsv, c);
      return MSG_FAIL;
    }
    insertNode(to, c);
  }
  return 0;
}

// The last node passed on each side is the nearest run there. With runs [10, 15) and [20, 25),
// position 17 gives the second for direction 1, the first for -1 and null for 0.
AvlNode *AvlSearch(_GsvRec *, Avl *t, uint32_t pos, int direction) {
  AvlNode *n = t->root, *below = nullptr, *above = nullptr;
  while (n) {
    if (pos < n->first) {
      above = n;
      n = n->left;
    } else if (pos - n->first < n->length) {
      t->cursor = n;
      return n;
    } else {
      below = n;
      n = n->right;
    }
  }
  n = direction > 0 ? above : direction < 0 ? below : nullptr;
  t->cursor = n;
  return n;
}

AvlNode *AvlFirst(_GsvRec *, Avl *t) {
  AvlNode *n = t->root;
  while (n && n->left) n = n->left;
  t->cursor = n;
  return n;
}

// The next run is the leftmost node of the right subtree or, without one, the first ancestor
// reached from a left child. Past the last run, both result and cursor are null.
AvlNode *AvlNext(_GsvRec *, Avl *t, AvlNode *n) {
  if (!n) return nullptr;
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
  } else {
    while (n->flags & 1) n = n->parent; /* climb while a right child */
    n = n->parent;
  }
  t->cursor = n;
  return n;
}

AvlNode *AvlCur(_GsvRec *, Avl *t) { return t->cursor; }

uint32_t AvlNodeCount(const Avl *t) {
  uint32_t c = 0;
  Avl *m = const_cast<Avl *>(t);
  // The walk below moves the cursor, so it is saved and put back.
  AvlNode *keep = m->cursor;
  for (AvlNode *n = AvlFirst(nullptr, m); n; n = AvlNext(nullptr, m, n)) c++;
  m->cursor = keep;
  return c;
}

int AvlCheck(_GsvRec *gsv, Avl *t, const char *label) {
  int h;
  std::string why;
  if (checkRec(t->root, nullptr, 0, kSpace, &h, why) == 0) return 0;
  arrReportText(gsv, (std::string(label ? label : "") + " bad tree: " + why).c_str());
  return MSG_FAIL;
}

// Each pass of the loop settles one stretch: part of an existing run, growth of the run ending at
// pos, or a new run. With a maximum of 4, writing 10 positions from 0 into an empty tree makes
// runs of 4, 4 and 2. An error stops the loop, but stretches already written stay.
int AvlWrite(_GsvRec *gsv, Avl *t, AvlReq *r) {
  uint64_t s = r->first, e = s + r->length;
  if (e > kSpace) return MSG_FAIL;
  if (r->length == 0) return 0;
  if (checking(gsv) && AvlCheck(gsv, t, "Enter AvlWrite:")) return MSG_FAIL;
  int rc = 0;
  if (t->dataSize == 0 && t->maxRun < 0) {
    rc = writeJoined(gsv, t, s, e);
  } else {
    uint64_t pos = s;
    while (pos < e && rc == 0) {
      AvlNode *n = AvlSearch(gsv, t, (uint32_t)pos, 1);
      if (n && n->first <= pos) {
        uint64_t cnt = (endOf(n) < e ? endOf(n) : e) - pos;
        if (t->cb.put)
          rc = t->cb.put(gsv, t, n, (uint32_t)(pos - n->first), r,
                         (uint32_t)(pos - s), (uint32_t)cnt, n->length);
        pos += cnt;
        continue;
      }
      uint64_t gapEnd = n && n->first < e ? n->first : e;
      uint64_t len = gapEnd - pos;
      // Position pos is free, so a run holding pos - 1 ends exactly at pos and can grow into the
      // gap.
      AvlNode *p = pos ? AvlSearch(gsv, t, (uint32_t)(pos - 1), 0) : nullptr;
      if (p && t->maxRun != 0) {
        uint64_t room = t->maxRun < 0 ? len
                        : (uint64_t)t->maxRun > p->length ? (uint64_t)t->maxRun - p->length
                                                          : 0;
        if (room > 0) {
          uint32_t c = (uint32_t)(len < room ? len : room);
          uint32_t old = p->length;
          // Raised before put, so that the callback sees the grown run; a failing put gets the old
          // length restored.
          p->length += c;
          if (t->cb.put) {
            rc = t->cb.put(gsv, t, p, old, r, (uint32_t)(pos - s), c, old);
            if (rc) p->length = old;
          }
          pos += c;
          // Only a completely filled gap brings p up against the next run.
          if (rc == 0 && pos == gapEnd) joinRight(gsv, t, p);
          continue;
        }
      }
      uint64_t c = t->maxRun > 0 && (uint64_t)t->maxRun < len ? (uint64_t)t->maxRun : len;
      AvlNode *nn = newNode(gsv, t, (uint32_t)pos, (uint32_t)c);
      if (!nn) {
        rc = MSG_FAIL;
        break;
      }
      // A failed put may have left something in the data area, so free is called before the node
      // goes. The node is not in the tree yet and needs no unlinking.
      if (t->cb.put && t->cb.put(gsv, t, nn, 0, r, (uint32_t)(pos - s), (uint32_t)c, 0)) {
        if (t->cb.free) t->cb.free(gsv, t, nn);
        arrFree(gsv, nn);
        rc = MSG_FAIL;
        break;
      }
      insertNode(t, nn);
      pos += c;
      if (pos == gapEnd) joinRight(gsv, t, nn);
    }
  }
  if (checking(gsv) && AvlCheck(gsv, t, "End AvlWrite:")) return MSG_FAIL;
  return rc;
}

int AvlDelete(_GsvRec *gsv, Avl *t, uint32_t first, uint32_t length) {
  uint64_t s = first, e = s + length;
  // A stretch past the last position is cut here, whereas AvlWrite refuses it.
  if (e > kSpace) e = kSpace;
  if (length == 0) return 0;
  if (checking(gsv) && AvlCheck(gsv, t, "Enter AvlDelete:")) return MSG_FAIL;
  uint64_t pos = s;
  int rc = 0;
  while (pos < e && rc == 0) {
    AvlNode *n = AvlSearch(gsv, t, (uint32_t)pos, 1);
    if (!n || n->first >= e) break;
    // Both ends are taken now, because the branches below change or free n.
    uint64_t ns = n->first, ne = endOf(n);
    if (ns >= s && ne <= e) { /* whole run */
      // Must come before removeNode, which may overwrite this data with the successor's.
      if (t->cb.free) t->cb.free(gsv, t, n);
      removeNode(gsv, t, n);
    } else if (ns < s && ne <= e) { /* tail of the run */
      if (t->cb.del) rc = t->cb.del(gsv, t, n, (uint32_t)(s - ns), (uint32_t)(ne - s));
      if (!rc) n->length = (uint32_t)(s - ns);
    } else if (ns >= s) { /* head of the run */
      if (t->cb.del) rc = t->cb.del(gsv, t, n, 0, (uint32_t)(e - ns));
      if (!rc) {
        // Moving the start up keeps the tree order, since the run still ends where it did.
        n->first = (uint32_t)e;
        n->length = (uint32_t)(ne - e);
      }
    } else { /* middle: split at e, then cut the tail of the head part */
      // For run [0, 10) and a deletion of [3, 5), the tail is [5, 10) and takes the values from
      // offset 5; del then drops 7 values from offset 3, and n keeps 3.
      AvlNode *tail = newNode(gsv, t, (uint32_t)e, (uint32_t)(ne - e));
      if (!tail) return MSG_FAIL;
      if (t->dataSize && t->cb.split && t->cb.split(gsv, t, n, (uint32_t)(e - ns), tail)) {
        arrFree(gsv, tail);
        return MSG_FAIL;
      }
      if (t->cb.del) rc = t->cb.del(gsv, t, n, (uint32_t)(s - ns), (uint32_t)(ne - s));
      if (rc) {
        if (t->cb.free) t->cb.free(gsv, t, tail);
        arrFree(gsv, tail);
        break;
      }
      // Cut before the tail goes in, so that the two runs do not overlap.
      n->length = (uint32_t)(s - ns);
      insertNode(t, tail);
      if (checking(gsv) && AvlCheck(gsv, t, "End avlSplit:")) return MSG_FAIL;
    }
    pos = ne;
  }
  if (checking(gsv) && AvlCheck(gsv, t, "End AvlDelete:")) return MSG_FAIL;
  return rc;
}

int AvlRead(_GsvRec *gsv, Avl *t, AvlReq *r, int partial) {
  uint64_t rend = (uint64_t)r->first + r->length;
  AvlNode *n = AvlSearch(gsv, t, r->first, 0);
  if (!n && partial) {
    n = AvlSearch(gsv, t, r->first, 1);
    if (!n || n->first >= rend) return MSG_FAIL;
    // For a request of 5 positions from 5 and a run starting at 7, the request becomes 3 positions
    // from 7. The caller sees the change in r.
    r->length = (uint32_t)(rend - n->first);
    r->first = n->first;
  }
  if (!n) return MSG_FAIL;
  uint64_t cnt = (endOf(n) < rend ? endOf(n) : rend) - r->first;
  if (t->cb.get) return t->cb.get(gsv, t, n, r->first - n->first, r, 0, (uint32_t)cnt);
  return 0;
}

// With a run [3, 5), a request for [0, 8) calls get for a gap of 3, the run's 2 values and a gap
// of 3. Stretches before a failing call have already been delivered.
int AvlReadRange(_GsvRec *gsv, Avl *t, AvlReq *r) {
  uint64_t s = r->first, e = s + r->length, pos = s;
  if (e > kSpace) e = kSpace;
  AvlNode *n = AvlSearch(gsv, t, r->first, 1);
  while (pos < e) {
    if (!n || n->first >= e) {
      if (t->cb.get && t->cb.get(gsv, t, nullptr, 0, r, (uint32_t)(pos - s), (uint32_t)(e - pos)))
        return MSG_FAIL;
      break;
    }
    if (n->first > pos) {
      if (t->cb.get &&
          t->cb.get(gsv, t, nullptr, 0, r, (uint32_t)(pos - s), (uint32_t)(n->first - pos)))
        return MSG_FAIL;
      pos = n->first;
    }
    uint64_t cnt = (endOf(n) < e ? endOf(n) : e) - pos;
    if (t->cb.get &&
        t->cb.get(gsv, t, n, (uint32_t)(pos - n->first), r, (uint32_t)(pos - s), (uint32_t)cnt))
      return MSG_FAIL;
    pos += cnt;
    n = AvlNext(gsv, t, n);
  }
  return 0;
}

// Adds to the request's counters without clearing them, so the caller sets them to zero first.
int AvlCount(_GsvRec *gsv, Avl *t, AvlReq *r) {
  uint64_t s = r->first, e = s + r->length;
  if (e > kSpace) e = kSpace;
  for (AvlNode *n = AvlSearch(gsv, t, r->first, 1); n && n->first < e;
       n = AvlNext(gsv, t, n)) {
    // The first run may begin before the request and the last may end after it, so both ends are
    // clipped.
    uint64_t a = n->first > s ? n->first : s;
    uint64_t b = endOf(n) < e ? endOf(n) : e;
    if (t->cb.count) {
      if (t->cb.count(gsv, t, n, (uint32_t)(a - n->first), (uint32_t)(b - a), r)) return MSG_FAIL;
    } else {
      r->present += (uint32_t)(b - a);
    }
  }
  return 0;
}

namespace {
void dumpRec(_GsvRec *gsv, AvlNode *n, int depth, char side) {
  if (!n) return;
  dumpRec(gsv, n->left, depth + 1, 'L');
  char line[256];
  std::snprintf(line, sizeof line,
                "%*s%c:: Key: %lu, Range: %lu, Node: 0x%lx, LL: 0x%lx, RL: 0x%lx, PL: 0x%lx, "
                "Bal: %d, Flag: 0x%x\n",
                depth * 2, "", side, (unsigned long)n->first, (unsigned long)n->length,
                (unsigned long)(uintptr_t)n, (unsigned long)(uintptr_t)n->left,
                (unsigned long)(uintptr_t)n->right, (unsigned long)(uintptr_t)n->parent,
                (int)n->bal, (unsigned)n->flags);
  arrPrint(gsv, line);
  dumpRec(gsv, n->right, depth + 1, 'R');
}
} // namespace

int AvlDump(_GsvRec *gsv, Avl *t) {
  if (!t || !t->root) {
    arrPrint(gsv, "<Empty Tree>\n");
    return 0;
  }
  dumpRec(gsv, t->root, 0, 'T');
  return 0;
}
