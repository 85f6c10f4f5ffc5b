/*
** Counted B-tree of document entries (see btree.h).
**
** Node layout (one block per node): count, flags (bit 0 leaf, bit 1 dirty:
** changed by a deletion and not yet rebalanced), the leaf chain links, and
** the payload: a leaf's entries, or an inner node's children, their
** subtree sizes and their first entries (the separating keys; the key of
** child 0 is the node's own first entry).
**
** Insertion takes the pending entries that belong to one leaf (those not
** ordered after the first entry of the next leaf), merges them with the
** leaf in one pass, spreads the result over as many leaves as the
** distribution rule asks, and carries the new children up, splitting
** parents by the same rule.  Every node a step needs is allocated before
** the tree is touched, so a failed allocation leaves the tree as it was.
**
** Deletion removes entries in place, marks the nodes it touched, and then
** merges runs of adjacent marked-level children that hold less than half
** their capacity, spreading them by the same rule.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/btree.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/memory/arrmem.h"

const char BTREE_DOC_FIELD[] = "_DOCID";

namespace {
// Child 0 has a stored key as well, so children, sizes and keys all have this many slots.
const uint32_t kInnerCap = BTREE_INNER_CAP + 1; /* children per inner node */
const uint16_t kLeaf = 1, kDirty = 2;
} // namespace

struct BtreeNode {
  // Entries in a leaf, children in an inner node.
  uint16_t count;
  uint16_t flags;
  BtreeNode *next, *prev; /* leaf chain */
  /* payload follows */
};

namespace {

inline unsigned char *payload(BtreeNode *n) { return (unsigned char *)(n + 1); }
inline bool isLeaf(const BtreeNode *n) { return n->flags & kLeaf; }

/* Inner payload: children[kInnerCap], sizes[kInnerCap], keys[kInnerCap]. */
inline BtreeNode **kids(BtreeNode *n) { return (BtreeNode **)payload(n); }
inline uint32_t *sizes(BtreeNode *n) { return (uint32_t *)(payload(n) + kInnerCap * sizeof(void *)); }
// The keys lie behind the child pointers and the 4-byte sizes. They are whole entries and have no
// particular alignment, so they are read through memcpy.
inline unsigned char *keyAt(Btree *t, BtreeNode *n, uint32_t i) {
  return payload(n) + kInnerCap * (sizeof(void *) + 4) + (size_t)i * t->entrySize;
}
inline unsigned char *entryAt(Btree *t, BtreeNode *n, uint32_t i) {
  return payload(n) + (size_t)i * t->entrySize;
}
// An entry begins with its document number in the first 4 bytes; whatever follows is carried along
// unread.
inline uint32_t docOf(const unsigned char *e) {
  uint32_t d;
  std::memcpy(&d, e, 4);
  return d;
}

size_t nodeBytes(Btree *t, bool leaf) {
  size_t p = leaf ? (size_t)t->leafCap * t->entrySize
                  : kInnerCap * (sizeof(void *) + 4 + (size_t)t->entrySize);
  return sizeof(BtreeNode) + p;
}

// Sets nothing but the flags. BtreeInsertKey uses a new root's count and links straight away, so
// the code relies on arrAlloc returning zeroed memory.
BtreeNode *newNode(_GsvRec *gsv, Btree *t, bool leaf) {
  BtreeNode *n = (BtreeNode *)arrAlloc(gsv, nodeBytes(t, leaf));
  if (n) n->flags = leaf ? kLeaf : 0;
  return n;
}

void freeRec(_GsvRec *gsv, BtreeNode *n) {
  if (!n) return;
  if (!isLeaf(n))
    for (uint32_t i = 0; i < n->count; i++) freeRec(gsv, kids(n)[i]);
  arrFree(gsv, n);
}

uint32_t subtreeSize(BtreeNode *n) {
  if (isLeaf(n)) return n->count;
  uint32_t s = 0;
  for (uint32_t i = 0; i < n->count; i++) s += sizes(n)[i];
  return s;
}

/* First entry of a non-empty subtree. */
const unsigned char *firstEntry(Btree *t, BtreeNode *n) {
  // An inner node's key 0 repeats the first entry of its leftmost leaf, so no descent is needed as
  // long as the keys below are up to date.
  return isLeaf(n) ? entryAt(t, n, 0) : keyAt(t, n, 0);
}

/* Nodes for n entries of a node type holding cap: the slack rule, but
** never more nodes than entries (a leaf of one entry would otherwise get
** empty siblings, whose missing first entries cannot separate children). */
inline uint32_t dist(uint32_t n, uint32_t cap) {
  // Aims at nodes about five sixths full, leaving room for later insertions. With cap 10, 11
  // entries give 13 with slack and (13 - 1) / 10 + 1 = 2 nodes; 100 entries give 12. With cap 1, 5
  // entries would give 6 nodes and are held to 5.
  if (n <= cap) return n ? 1 : 0;
  uint32_t k = 1 + ((uint32_t)((uint64_t)n * 120 / 100) - 1) / cap;
  return k < n ? k : n;
}

/* --- comparisons -------------------------------------------------------- */

/* Reads the column values of doc into buf (one value per column). */
int readValues(_GsvRec *gsv, Btree *t, uint32_t doc, unsigned char *buf) {
  for (uint32_t c = 0; c < t->ncols; c++) {
    if (t->cols[c].flags & BTREE_COL_DOCNUM) continue;
    if (!t->ops || !t->ops->typeRead ||
        t->ops->typeRead(gsv, t->list, doc, t->cols[c].name, buf + c * BTREE_VALUE_SIZE))
      return MSG_FAIL;
  }
  return 0;
}

/* Order of the probe (values in t->probe, document probeDoc) against the
** entry of document doc: < 0 before, 0 equal, > 0 after; -2 (in *fail)
** when a value cannot be read or compared. */
int cmpProbe(_GsvRec *gsv, Btree *t, uint32_t probeDoc, uint32_t doc, int *fail) {
  bool read = false;
  for (uint32_t c = 0; c < t->ncols; c++) {
    int r;
    if (t->cols[c].flags & BTREE_COL_DOCNUM) {
      r = (probeDoc > doc) - (probeDoc < doc);
    } else {
      // The entry's values are read once, and only when a column needs them; a difference in a
      // leading document-number column saves the read.
      if (!read) {
        if (readValues(gsv, t, doc, t->work)) {
          *fail = 1;
          return 0;
        }
        read = true;
      }
      r = t->ops->typeCmp(gsv, t->list, t->probe + c * BTREE_VALUE_SIZE,
                          t->work + c * BTREE_VALUE_SIZE);
      // Results outside -1..1 are taken as a failed comparison, not as an order.
      if (r < -1 || r > 1) {
        *fail = 1;
        return 0;
      }
    }
    if (t->cols[c].flags & BTREE_COL_DESC) r = -r;
    if (r) return r;
  }
  return 0;
}

// There is one probe buffer per tree, so each call replaces the values that later cmpProbe calls
// compare with.
int loadProbe(_GsvRec *gsv, Btree *t, uint32_t doc) { return readValues(gsv, t, doc, t->probe); }

/* First index in [lo, hi) whose document (docAt) does not order before
** the probe; hi when there is none. */
template <class DocAt>
uint32_t firstNotBefore(_GsvRec *gsv, Btree *t, uint32_t probeDoc, uint32_t lo, uint32_t hi,
                        DocAt docAt, int *fail) {
  // Everything below lo orders before the probe and everything from hi on does not. Equal entries
  // move hi down, so the first of a group of equals is found.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = cmpProbe(gsv, t, probeDoc, docAt(mid), fail);
    if (*fail) return 0;
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

/* Child of an inner node where the probe's insertion point lies: the last
** child i >= 1 whose first entry orders before the probe, else 0. */
uint32_t findChild(_GsvRec *gsv, Btree *t, BtreeNode *n, uint32_t probeDoc, int *fail) {
  // The search starts at 1 because child 0 takes whatever orders before the other keys. A probe
  // equal to key i goes to child i - 1, whose end may hold further equal entries: with keys 10,
  // 20, 30, probe 20 leads to child 0.
  uint32_t j = firstNotBefore(gsv, t, probeDoc, 1, n->count,
                              [&](uint32_t i) { return docOf(keyAt(t, n, i)); }, fail);
  return *fail ? 0 : j - 1;
}

/* First index in a leaf whose entry does not order before the probe. */
uint32_t findInLeaf(_GsvRec *gsv, Btree *t, BtreeNode *n, uint32_t probeDoc, int *fail) {
  // Returns n->count when all entries order before the probe; the insertion point is then the
  // start of the next leaf, if there is one.
  return firstNotBefore(gsv, t, probeDoc, 0, n->count,
                        [&](uint32_t i) { return docOf(entryAt(t, n, i)); }, fail);
}

/* --- insertion ---------------------------------------------------------- */

struct Item { /* one child of an inner node being rebuilt */
  BtreeNode *node;
  // Kept beside the pointer so that a parent's arrays can be overwritten while its items are
  // spread again.
  uint32_t size;
};

void setKey(Btree *t, BtreeNode *parent, uint32_t i, BtreeNode *child) {
  // A child without entries has no first entry to copy, so its key slot stays untouched.
  if (child->count) std::memcpy(keyAt(t, parent, i), firstEntry(t, child), t->entrySize);
}

/* Fills inner node n with items [from, from + cnt). */
void fillInner(Btree *t, BtreeNode *n, const std::vector<Item> &items, size_t from, uint32_t cnt) {
  // Copies keys from the children, so the children must be complete before their parent is filled.
  n->count = (uint16_t)cnt;
  for (uint32_t i = 0; i < cnt; i++) {
    kids(n)[i] = items[from + i].node;
    sizes(n)[i] = items[from + i].size;
    setKey(t, n, i, items[from + i].node);
  }
}

/* Spreads items over k inner nodes (nodes[0..k)); returns them as items. */
std::vector<Item> spreadInner(Btree *t, const std::vector<Item> &items, std::vector<BtreeNode *> &nodes) {
  uint32_t n = (uint32_t)items.size(), k = (uint32_t)nodes.size();
  std::vector<Item> out;
  size_t at = 0;
  for (uint32_t i = 0; i < k; i++) {
    // The first n % k nodes take one item more: 11 items over 3 nodes become 4, 4 and 3.
    uint32_t cnt = n / k + (i < n % k ? 1 : 0);
    fillInner(t, nodes[i], items, at, cnt);
    at += cnt;
    out.push_back(Item{nodes[i], subtreeSize(nodes[i])});
  }
  return out;
}

/* Spreads entries over k leaves (nodes[0..k)), which replace `first` in
** the chain (first == nodes[0]). */
void spreadLeaves(Btree *t, const unsigned char *entries, uint32_t n, std::vector<BtreeNode *> &nodes) {
  uint32_t k = (uint32_t)nodes.size();
  // Read first, because the loop relinks nodes[0]->next when there is more than one leaf.
  BtreeNode *after = nodes[0]->next;
  size_t at = 0;
  for (uint32_t i = 0; i < k; i++) {
    uint32_t cnt = n / k + (i < n % k ? 1 : 0);
    nodes[i]->count = (uint16_t)cnt;
    std::memcpy(payload(nodes[i]), entries + at * t->entrySize, (size_t)cnt * t->entrySize);
    at += cnt;
    if (i > 0) {
      nodes[i]->prev = nodes[i - 1];
      nodes[i - 1]->next = nodes[i];
    }
  }
  nodes[k - 1]->next = after;
  if (after) after->prev = nodes[k - 1];
}

struct PathStep {
  BtreeNode *node;
  uint32_t child;
};

/* Places the pending entries [j, count) that belong to one leaf. */
int insertStep(_GsvRec *gsv, Btree *t, const unsigned char *pending, uint32_t count, uint32_t *j) {
  int fail = 0;
  uint32_t p0 = docOf(pending + (size_t)*j * t->entrySize);
  if (loadProbe(gsv, t, p0)) return MSG_FAIL;
  std::vector<PathStep> path;
  BtreeNode *n = t->root;
  while (!isLeaf(n)) {
    uint32_t ci = findChild(gsv, t, n, p0, &fail);
    if (fail) return MSG_FAIL;
    // The path remembers the child taken at each level, as nodes have no parent link.
    path.push_back(PathStep{n, ci});
    n = kids(n)[ci];
  }
  BtreeNode *leaf = n;
  /* Pending entries up to (and equal to) the next leaf's first entry. */
  uint32_t e = *j + 1;
  if (!leaf->next) {
    // The last leaf has no upper bound and takes all that is left.
    e = count;
  } else {
    // This relies on the next leaf not being empty; rebalance removes emptied leaves after a
    // deletion.
    uint32_t bound = docOf(entryAt(t, leaf->next, 0));
    while (e < count) {
      if (loadProbe(gsv, t, docOf(pending + (size_t)e * t->entrySize))) return MSG_FAIL;
      int c = cmpProbe(gsv, t, docOf(pending + (size_t)e * t->entrySize), bound, &fail);
      if (fail) return MSG_FAIL;
      // An entry equal to the bound still belongs to this leaf, so it ends up before the equal
      // entry already there. The first pending entry is taken without a test, so each step makes
      // progress.
      if (c > 0) break;
      e++;
    }
  }
  /* Merge: a pending entry goes before existing entries it does not
  ** order after. */
  uint32_t added = e - *j, total = leaf->count + added;
  std::vector<unsigned char> merged((size_t)total * t->entrySize);
  {
    uint32_t a = 0, b = *j, out = 0;
    // Tells whether t->probe holds the values of pending entry b. It starts false because the scan
    // above may have left another entry's values there, and it saves reading them again for each
    // leaf entry passed.
    bool loaded = false;
    while (a < leaf->count || b < e) {
      bool takeNew;
      if (a >= leaf->count) {
        takeNew = true;
      } else if (b >= e) {
        takeNew = false;
      } else {
        uint32_t pd = docOf(pending + (size_t)b * t->entrySize);
        if (!loaded) {
          if (loadProbe(gsv, t, pd)) return MSG_FAIL;
          loaded = true;
        }
        int c = cmpProbe(gsv, t, pd, docOf(entryAt(t, leaf, a)), &fail);
        if (fail) return MSG_FAIL;
        // On a tie the new entry goes first, matching the descent, which leads to the front of a
        // group of equals.
        takeNew = c <= 0;
      }
      const unsigned char *src = takeNew ? pending + (size_t)b++ * t->entrySize : entryAt(t, leaf, a++);
      if (takeNew) loaded = false;
      std::memcpy(&merged[(size_t)out++ * t->entrySize], src, t->entrySize);
    }
  }
  /* Plan and allocate every node this step needs. */
  uint32_t kLeaf = dist(total, t->leafCap);
  std::vector<uint32_t> kLevel(path.size());
  uint32_t carry = kLeaf;
  for (size_t L = path.size(); L-- > 0;) {
    // One child is replaced by carry nodes: a parent with 5 children whose child splits into 3
    // needs room for 5 + 3 - 1 = 7.
    uint32_t c = path[L].node->count + carry - 1;
    kLevel[L] = dist(c, kInnerCap);
    carry = kLevel[L];
  }
  std::vector<uint32_t> rootLevels; /* node counts of new root levels */
  // A carry above 1 means the old root itself was split, so levels are planned on top until a
  // single node is left.
  for (uint32_t c = carry; c > 1;) {
    uint32_t k = dist(c, kInnerCap);
    rootLevels.push_back(k);
    c = k;
  }
  std::vector<BtreeNode *> fresh;
  auto take = [&](bool leafNode) -> BtreeNode * {
    BtreeNode *x = newNode(gsv, t, leafNode);
    // Records only the nodes made in this step, so a failure can free exactly these and leave the
    // nodes already in the tree alone.
    if (x) fresh.push_back(x);
    return x;
  };
  std::vector<BtreeNode *> leaves{leaf};
  bool ok = true;
  // The comma expression stores the new pointer and then tests it, so a null from take ends the
  // loop with ok false.
  for (uint32_t i = 1; i < kLeaf && ok; i++) ok = (leaves.emplace_back(take(true)), leaves.back());
  std::vector<std::vector<BtreeNode *>> inner(path.size());
  for (size_t L = 0; L < path.size() && ok; L++) {
    // The existing node is reused as the first of its group and keeps its address; only the
    // additional nodes are new.
    inner[L].push_back(path[L].node);
    for (uint32_t i = 1; i < kLevel[L] && ok; i++) ok = (inner[L].emplace_back(take(false)), inner[L].back());
  }
  std::vector<std::vector<BtreeNode *>> roots(rootLevels.size());
  for (size_t r = 0; r < rootLevels.size() && ok; r++)
    for (uint32_t i = 0; i < rootLevels[r] && ok; i++) ok = (roots[r].emplace_back(take(false)), roots[r].back());
  if (!ok) {
    for (BtreeNode *x : fresh) arrFree(gsv, x);
    return MSG_FAIL;
  }
  /* Commit. */
  spreadLeaves(t, merged.data(), total, leaves);
  std::vector<Item> items;
  for (BtreeNode *l : leaves) items.push_back(Item{l, l->count});
  // Runs from the lowest parent up to the root even when nothing was split, because sizes and
  // first entries along the path change with each insertion.
  for (size_t L = path.size(); L-- > 0;) {
    BtreeNode *p = path[L].node;
    std::vector<Item> all;
    for (uint32_t i = 0; i < p->count; i++) {
      // The rebuilt nodes take the place of the child that was descended into; the other children
      // keep their saved sizes.
      if (i == path[L].child)
        all.insert(all.end(), items.begin(), items.end());
      else
        all.push_back(Item{kids(p)[i], sizes(p)[i]});
    }
    items = spreadInner(t, all, inner[L]);
  }
  for (size_t r = 0; r < roots.size(); r++) {
    items = spreadInner(t, items, roots[r]);
    // The level counts the steps from root to leaf, so each new root layer adds one.
    t->level++;
  }
  // The plan ended at a carry of 1, so exactly one item is left.
  t->root = items[0].node;
  t->size += added;
  *j = e;
  return 0;
}

/* --- deletion ----------------------------------------------------------- */

/* Removes entries with ordinals [a, a + cnt) of the subtree; returns how
** many went. */
uint32_t delOrdinals(Btree *t, BtreeNode *n, uint64_t a, uint64_t cnt) {
  // Every node visited is marked, so fixUp can follow the marks down from the root. Sizes are
  // corrected here, but keys may be out of date until fixUp copies them again.
  n->flags |= kDirty;
  if (isLeaf(n)) {
    uint64_t s = a, e = a + cnt < n->count ? a + cnt : n->count;
    if (s >= e) return 0;
    std::memmove(entryAt(t, n, (uint32_t)s), entryAt(t, n, (uint32_t)e), (n->count - e) * t->entrySize);
    n->count = (uint16_t)(n->count - (e - s));
    return (uint32_t)(e - s);
  }
  uint64_t pos = 0, end = a + cnt;
  uint32_t removed = 0;
  for (uint32_t i = 0; i < n->count; i++) {
    uint64_t s = sizes(n)[i];
    // Clips the range to this child and makes it relative to it. With child sizes 4, 4, 4,
    // removing 6 from ordinal 3 takes 1 from offset 3 of the first, all 4 of the second and 1 from
    // the start of the third.
    uint64_t lo = a > pos ? a : pos, hi = end < pos + s ? end : pos + s;
    if (lo < hi) {
      uint32_t r = delOrdinals(t, kids(n)[i], lo - pos, hi - lo);
      sizes(n)[i] -= r;
      removed += r;
    }
    // Advances by the old size saved in s, since sizes(n)[i] has already shrunk and the ordinals
    // refer to the state before the deletion.
    pos += s;
  }
  return removed;
}

/* Removes entries whose document lies in [first, first + count). */
uint32_t delDocs(Btree *t, BtreeNode *n, uint64_t first, uint64_t count) {
  // The tree is not ordered by document number alone, so all leaves are scanned. First and count
  // come in 64 bits, which keeps their sum from wrapping.
  uint32_t removed = 0;
  if (isLeaf(n)) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < n->count; i++) {
      uint64_t d = docOf(entryAt(t, n, i));
      if (d >= first && d < first + count) {
        removed++;
        continue;
      }
      // Survivors move down within the leaf and keep their order.
      if (out != i) std::memcpy(entryAt(t, n, out), entryAt(t, n, i), t->entrySize);
      out++;
    }
    n->count = (uint16_t)out;
  } else {
    for (uint32_t i = 0; i < n->count; i++) {
      uint32_t r = delDocs(t, kids(n)[i], first, count);
      sizes(n)[i] -= r;
      removed += r;
    }
  }
  // Marks are set on the way back up, and only where something went, so untouched subtrees are
  // skipped by fixUp.
  if (removed) n->flags |= kDirty;
  return removed;
}

uint32_t capOf(Btree *t, BtreeNode *n) { return isLeaf(n) ? t->leafCap : kInnerCap; }

/* Rebalances the marked part of a subtree (btreeDeleteNonL). */
void fixUp(_GsvRec *gsv, Btree *t, BtreeNode *n) {
  // An unmarked node has nothing changed below it, so its whole subtree can be skipped.
  if (!(n->flags & kDirty)) return;
  n->flags &= (uint16_t)~kDirty;
  if (isLeaf(n)) return;
  // The children come first: their final counts decide which of them are merged here.
  for (uint32_t i = 0; i < n->count; i++) fixUp(gsv, t, kids(n)[i]);
  std::vector<Item> out;
  uint32_t i = 0;
  while (i < n->count) {
    BtreeNode *c = kids(n)[i];
    // With a capacity of 10, a child with 5 entries stays as it is, while one with 4 joins the run
    // of neighbours to be merged.
    if (c->count * 2 >= capOf(t, c)) {
      out.push_back(Item{c, sizes(n)[i]});
      i++;
      continue;
    }
    uint32_t j = i;
    while (j < n->count && kids(n)[j]->count * 2 < capOf(t, kids(n)[j])) j++;
    /* merge children [i, j) */
    std::vector<BtreeNode *> run(kids(n) + i, kids(n) + j);
    bool leaf = isLeaf(run[0]);
    uint32_t total = 0;
    for (BtreeNode *r : run) total += r->count;
    // Each node of the run is less than half full, so k does not exceed the number of nodes at
    // hand and nothing has to be allocated. When the run is empty throughout, k is 0.
    uint32_t k = dist(total, capOf(t, run[0]));
    std::vector<BtreeNode *> keep(run.begin(), run.begin() + k);
    if (leaf) {
      // The extra byte keeps &all[at] a valid element when at has reached the end of the entries.
      std::vector<unsigned char> all((size_t)total * t->entrySize + 1);
      size_t at = 0;
      for (BtreeNode *r : run) {
        std::memcpy(&all[at], payload(r), (size_t)r->count * t->entrySize);
        at += (size_t)r->count * t->entrySize;
      }
      // The neighbours outside the run are read before any of its leaves is freed, as both links
      // are needed to close the chain.
      BtreeNode *before = run.front()->prev, *after = run.back()->next;
      for (size_t q = k; q < run.size(); q++) arrFree(gsv, run[q]);
      if (k) {
        keep[0]->next = after; /* spreadLeaves links `after` behind the last */
        spreadLeaves(t, all.data(), total, keep);
        keep[0]->prev = before;
        if (before) before->next = keep[0];
      } else {
        if (before) before->next = after;
        if (after) after->prev = before;
      }
    } else {
      std::vector<Item> all;
      // The grandchildren are collected before the surplus nodes holding their pointers are freed.
      for (BtreeNode *r : run)
        for (uint32_t q = 0; q < r->count; q++) all.push_back(Item{kids(r)[q], sizes(r)[q]});
      for (size_t q = k; q < run.size(); q++) arrFree(gsv, run[q]);
      if (k) spreadInner(t, all, keep);
    }
    for (BtreeNode *r : keep) out.push_back(Item{r, subtreeSize(r)});
    i = j;
  }
  // Refills n even if no child was merged, which renews the keys of children that lost their first
  // entry. If all children vanished, n ends with count 0 and is removed by its parent's merge or
  // by rebalance.
  fillInner(t, n, out, 0, (uint32_t)out.size());
}

// Must follow each deletion, with t->size already lowered, because the size decides whether the
// root is dropped.
void rebalance(_GsvRec *gsv, Btree *t) {
  if (!t->root) return;
  fixUp(gsv, t, t->root);
  // A root with a single child adds only a step to each search, so it is removed, over several
  // levels if need be.
  while (!isLeaf(t->root) && t->root->count == 1) {
    BtreeNode *only = kids(t->root)[0];
    arrFree(gsv, t->root);
    t->root = only;
    t->level--;
  }
  // An empty tree is kept as a null root, which the read and search functions test for.
  if (t->size == 0 || t->root->count == 0) {
    freeRec(gsv, t->root);
    t->root = nullptr;
    t->level = 0;
    t->size = 0;
  }
}

BtreeNode *firstLeaf(BtreeNode *n) {
  while (n && !isLeaf(n)) n = kids(n)[0];
  return n;
}
BtreeNode *lastLeaf(BtreeNode *n) {
  while (n && !isLeaf(n)) n = kids(n)[n->count - 1];
  return n;
}

/* Leaf and index of ordinal n (n < size). */
BtreeNode *locate(BtreeNode *n, uint32_t ord, uint32_t *index) {
  while (!isLeaf(n)) {
    uint32_t i = 0;
    while (i + 1 < n->count && ord >= sizes(n)[i]) ord -= sizes(n)[i++];
    n = kids(n)[i];
  }
  *index = ord;
  return n;
}

int checkRec(Btree *t, BtreeNode *n, uint32_t depth, uint32_t *count, BtreeNode **prevLeaf) {
  if (isLeaf(n)) {
    if (depth != t->level) return MSG_FAIL;
    // prevLeaf carries the leaf visited before across the whole recursion, so chain order is
    // checked against tree order, including between leaves of different parents.
    if (n->prev != *prevLeaf || (*prevLeaf && (*prevLeaf)->next != n)) return MSG_FAIL;
    if (n->count > t->leafCap) return MSG_FAIL;
    *prevLeaf = n;
    *count = n->count;
    return 0;
  }
  if (n->count == 0 || n->count > kInnerCap) return MSG_FAIL;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n->count; i++) {
    uint32_t c;
    if (checkRec(t, kids(n)[i], depth + 1, &c, prevLeaf)) return MSG_FAIL;
    if (c != sizes(n)[i] || c == 0) return MSG_FAIL;
    // The separator must match the child's first entry byte for byte, not just in order.
    if (std::memcmp(keyAt(t, n, i), firstEntry(t, kids(n)[i]), t->entrySize)) return MSG_FAIL;
    total += c;
  }
  *count = total;
  return 0;
}

} // namespace

/* ---- public ------------------------------------------------------------ */

int BtreeOpen(_GsvRec *gsv, const BtreeOpenArg *a, Btree **out) {
  *out = nullptr;
  // An entry needs 4 bytes for its document number and must fit a leaf at least once, or the leaf
  // capacity would be 0.
  if (!a || a->entrySize < 4 || a->entrySize > BTREE_NODE_PAYLOAD || (a->ncols && !a->cols) ||
      a->ncols + ((a->flags & BTREE_OPEN_DOCCOL) ? 1 : 0) > 255) /* the column count is a byte */
    return MSG_FAIL;
  Btree *t = (Btree *)arrAlloc(gsv, sizeof(Btree));
  if (!t) return MSG_FAIL;
  t->maxSize = a->maxSize;
  t->list = a->list;
  t->ops = a->ops;
  t->entrySize = a->entrySize;
  t->leafCap = BTREE_NODE_PAYLOAD / a->entrySize;
  uint32_t n = a->ncols + ((a->flags & BTREE_OPEN_DOCCOL) ? 1 : 0);
  // With no columns at all, one slot is still allocated, so that a null result can only mean a
  // failed allocation.
  t->cols = (BtreeColumn *)arrAlloc(gsv, (n ? n : 1) * sizeof(BtreeColumn));
  t->probe = (unsigned char *)arrAlloc(gsv, (n ? n : 1) * BTREE_VALUE_SIZE);
  t->work = (unsigned char *)arrAlloc(gsv, (n ? n : 1) * BTREE_VALUE_SIZE);
  bool ok = t->cols && t->probe && t->work;
  for (uint32_t c = 0; ok && c < a->ncols; c++) {
    const char *name = a->cols[c].name ? a->cols[c].name : "";
    t->cols[c].name = (char *)arrAlloc(gsv, std::strlen(name) + 1);
    ok = t->cols[c].name != nullptr;
    if (ok) std::strcpy(t->cols[c].name, name);
    t->cols[c].flags = (uint16_t)(a->cols[c].flags & 3);
    // Raised column by column, so that after a failure BtreeClose goes no further than the columns
    // reached.
    t->ncols = (uint8_t)(c + 1);
  }
  if (ok && (a->flags & BTREE_OPEN_DOCCOL)) {
    // The document-number column comes last, behind all named ones, and so settles ties between
    // equal values. BtreeCopy depends on this place.
    BtreeColumn &c = t->cols[a->ncols];
    c.name = (char *)arrAlloc(gsv, sizeof BTREE_DOC_FIELD);
    ok = c.name != nullptr;
    if (ok) std::strcpy(c.name, BTREE_DOC_FIELD);
    c.flags = (uint16_t)(BTREE_COL_DOCNUM | ((a->flags & BTREE_OPEN_DOCDESC) ? BTREE_COL_DESC : 0));
    t->ncols = (uint8_t)n;
  }
  if (!ok) {
    BtreeClose(gsv, t);
    return MSG_FAIL;
  }
  BtreePosBeg(t);
  *out = t;
  return 0;
}

int BtreeClose(_GsvRec *gsv, Btree *t) {
  if (!t) return 0;
  freeRec(gsv, t->root);
  if (t->cols)
    for (uint32_t c = 0; c < t->ncols; c++) arrFree(gsv, t->cols[c].name);
  arrFree(gsv, t->cols);
  arrFree(gsv, t->probe);
  arrFree(gsv, t->work);
  arrFree(gsv, t);
  return 0;
}

// Entries must be sorted in tree order. If a step fails, the groups placed before it stay in the
// tree.
int BtreeInsertKey(_GsvRec *gsv, Btree *t, uint32_t count, const void *entries) {
  if (count == 0) return 0;
  if (!t->root) {
    t->root = newNode(gsv, t, true);
    if (!t->root) return MSG_FAIL;
    t->level = 0;
  }
  uint32_t j = 0;
  int rc = 0;
  while (j < count && rc == 0) rc = insertStep(gsv, t, (const unsigned char *)entries, count, &j);
  // Reached with size 0 only when the first step failed on an empty tree; the new root is then
  // dropped again.
  if (t->size == 0) rebalance(gsv, t);
  if (t->maxSize && t->size > t->maxSize) {
    // Keeps the first maxSize entries in tree order and drops the rest: with a limit of 100 and
    // 103 entries, ordinals 100 to 102 go. A limit of 0 means none.
    delOrdinals(t, t->root, t->maxSize, t->size - t->maxSize);
    t->size = t->maxSize;
    rebalance(gsv, t);
  }
  // Leaves may have been split, refilled or freed, so the old cursor cannot be kept.
  BtreePosBeg(t);
  return rc ? MSG_FAIL : 0;
}

// Removes everything from one document to the other, both included, by their places in the tree.
// The value 0x7FFFFFFF as to stands for the last entry; if to lies before from, nothing is
// removed.
int BtreeDeleteKey(_GsvRec *gsv, Btree *t, uint32_t from, uint32_t to) {
  if ((from == 0 && to == 0) || (from == 0x7FFFFFFF && to == 0x7FFFFFFF)) return 0;
  int64_t a = BtreePosKey(gsv, t, from);
  if (a < 0) return MSG_FAIL;
  int64_t b = to == 0x7FFFFFFF ? (int64_t)t->size - 1 : BtreePosKey(gsv, t, to);
  if (b < 0) return MSG_FAIL;
  if (b < a) return 0;
  // Ordinals 2 to 4, for example, are a count of 4 - 2 + 1 = 3.
  uint32_t r = delOrdinals(t, t->root, (uint64_t)a, (uint64_t)(b - a + 1));
  t->size -= r;
  rebalance(gsv, t);
  BtreePosBeg(t);
  return 0;
}

int BtreeDeleteRange(_GsvRec *gsv, Btree *t, uint32_t first, uint32_t count) {
  if (!t->root || count == 0) return 0;
  uint32_t r = delDocs(t, t->root, first, count);
  t->size -= r;
  rebalance(gsv, t);
  BtreePosBeg(t);
  return 0;
}

int BtreeCopy(_GsvRec *gsv, Btree *t, Btree **out) {
  *out = nullptr;
  std::vector<BtreeColSpec> cols;
  for (uint32_t c = 0; c < t->ncols; c++)
    if (!(t->cols[c].flags & BTREE_COL_DOCNUM)) cols.push_back(BtreeColSpec{t->cols[c].name, t->cols[c].flags});
  // The document-number column was left out of cols because BtreeOpen adds it itself when asked by
  // flag.
  bool doc = cols.size() != t->ncols;
  uint8_t flags = doc ? BTREE_OPEN_DOCCOL : 0;
  if (doc && (t->cols[t->ncols - 1].flags & BTREE_COL_DESC)) flags |= BTREE_OPEN_DOCDESC;
  BtreeOpenArg a{t->list, t->ops, t->maxSize, flags, (uint8_t)cols.size(), t->entrySize, cols.data()};
  Btree *c = nullptr;
  if (BtreeOpen(gsv, &a, &c)) return MSG_FAIL;
  /* Copy the entries in order: they are already sorted, so the copy is
  ** laid out leaf by leaf. */
  std::vector<unsigned char> all((size_t)t->size * t->entrySize + 1);
  size_t at = 0;
  for (BtreeNode *l = firstLeaf(t->root); l; l = l->next) {
    std::memcpy(&all[at], payload(l), (size_t)l->count * t->entrySize);
    at += (size_t)l->count * t->entrySize;
  }
  if (t->size) {
    /* Entries keep their order: lay them out without comparisons. */
    std::vector<BtreeNode *> made;
    auto fresh = [&](bool leaf) {
      BtreeNode *x = newNode(gsv, c, leaf);
      if (x) made.push_back(x);
      return x;
    };
    bool ok = true;
    std::vector<BtreeNode *> leaves;
    // Uses the same slack rule as insertion, so the copy may have another node layout than the
    // source while the order is identical.
    uint32_t k = dist(t->size, c->leafCap);
    for (uint32_t i = 0; i < k && ok; i++) ok = (leaves.emplace_back(fresh(true)), leaves.back());
    std::vector<Item> items;
    if (ok) {
      spreadLeaves(c, all.data(), t->size, leaves);
      for (BtreeNode *l : leaves) items.push_back(Item{l, l->count});
    }
    // Builds one inner level per pass until a single node is left as the root; a lone leaf needs
    // no pass.
    while (ok && items.size() > 1) {
      uint32_t kk = dist((uint32_t)items.size(), kInnerCap);
      std::vector<BtreeNode *> nodes;
      for (uint32_t i = 0; i < kk && ok; i++) ok = (nodes.emplace_back(fresh(false)), nodes.back());
      if (ok) {
        items = spreadInner(c, items, nodes);
        c->level++;
      }
    }
    if (!ok) {
      // The new nodes are not yet reachable from c->root, so BtreeClose would not free them.
      for (BtreeNode *x : made) arrFree(gsv, x);
      BtreeClose(gsv, c);
      return MSG_FAIL;
    }
    c->root = items[0].node;
    c->size = t->size;
  }
  BtreePosBeg(c);
  *out = c;
  return 0;
}

uint32_t BtreeNthKey(_GsvRec *, Btree *t, uint32_t n) {
  // n counts from 0. Past the end, or in an empty tree, the result is 0.
  if (!t->root || n >= t->size) return 0;
  uint32_t i;
  BtreeNode *l = locate(t->root, n, &i);
  return docOf(entryAt(t, l, i));
}

uint32_t BtreePosNth(_GsvRec *gsv, Btree *t, uint32_t n) { return BtreeNthKey(gsv, t, n); }

uint32_t BtreeGetKeys(_GsvRec *, Btree *t, uint32_t *out, uint32_t max) {
  uint32_t k = 0;
  for (BtreeNode *l = firstLeaf(t->root); l && k < max; l = l->next)
    for (uint32_t i = 0; i < l->count && k < max; i++) out[k++] = docOf(entryAt(t, l, i));
  return k;
}

// Finds the first entry that does not order before doc, whether or not it is doc itself;
// BtreePosExist tells the difference. The probe stays loaded with doc's values, which BtreePosKey
// goes on to use.
int BtreeGetPos(_GsvRec *gsv, Btree *t, uint32_t doc, BtreePos *pos) {
  pos->leaf = nullptr;
  pos->index = 0;
  pos->after = 0;
  if (loadProbe(gsv, t, doc)) return MSG_FAIL;
  if (!t->root) return 0;
  int fail = 0;
  uint32_t ord = 0;
  BtreeNode *n = t->root;
  while (!isLeaf(n)) {
    uint32_t ci = findChild(gsv, t, n, doc, &fail);
    if (fail) return MSG_FAIL;
    // Adds up the entries in the children passed over, so that ord becomes the ordinal in the
    // whole tree.
    for (uint32_t i = 0; i < ci; i++) ord += sizes(n)[i];
    n = kids(n)[ci];
  }
  uint32_t i = findInLeaf(gsv, t, n, doc, &fail);
  if (fail) return MSG_FAIL;
  ord += i;
  // The insertion point at the end of a leaf is the same ordinal as the start of the next one, so
  // only leaf and index change.
  if (i >= n->count && n->next) {
    n = n->next;
    i = 0;
  }
  pos->leaf = n;
  pos->index = (int32_t)i;
  // Number of entries behind the one found: with 10 entries and ordinal 3 it is 6. Past the end it
  // is 0, just as for the last entry.
  pos->after = ord < t->size ? t->size - ord - 1 : 0;
  return 0;
}

void BtreePosSet(Btree *t, const BtreePos *pos) { t->cur = *pos; }

int BtreePosExist(Btree *t, const BtreePos *pos, uint32_t doc) {
  // The index is tested first, because a position past the last entry has an index equal to the
  // leaf's count.
  return pos->leaf && pos->index >= 0 && (uint32_t)pos->index < pos->leaf->count &&
         docOf(entryAt(t, pos->leaf, (uint32_t)pos->index)) == doc;
}

int64_t BtreePosKey(_GsvRec *gsv, Btree *t, uint32_t doc) {
  BtreePos p;
  if (BtreeGetPos(gsv, t, doc, &p) || !p.leaf) return MSG_FAIL;
  // Reverses the sum in BtreeGetPos: 10 - 1 - 6 gives ordinal 3 again.
  int64_t ord = (int64_t)t->size - 1 - p.after;
  if (ord < 0) return MSG_FAIL;
  /* Among entries equal to the probe, look for this very document. */
  BtreeNode *l = p.leaf;
  uint32_t i = (uint32_t)p.index;
  int fail = 0;
  while (l) {
    if (i >= l->count) {
      l = l->next;
      i = 0;
      continue;
    }
    uint32_t d = docOf(entryAt(t, l, i));
    if (d == doc) return ord;
    // The first entry that is not equal to the probe ends the group, so doc is not in the tree at
    // its place.
    if (cmpProbe(gsv, t, doc, d, &fail) != 0 || fail) return MSG_FAIL;
    i++;
    ord++;
  }
  return MSG_FAIL;
}

void BtreePosBeg(Btree *t) {
  t->cur.leaf = firstLeaf(t->root);
  // Stands before the first entry, so the first BtreePosNext returns index 0.
  t->cur.index = -1;
}

void BtreePosEnd(Btree *t) {
  t->cur.leaf = lastLeaf(t->root);
  // Stands behind the last entry, so the first BtreePosPrev returns it.
  t->cur.index = t->cur.leaf ? t->cur.leaf->count : 0;
}

uint32_t BtreePosNext(Btree *t) {
  BtreeNode *l = t->cur.leaf;
  if (!l) return 0;
  int32_t i = t->cur.index + 1;
  while (l && i >= l->count) {
    if (!l->next) {
      // Stays just behind the last entry, so further calls return 0 again and BtreePosPrev can
      // turn back.
      t->cur.index = l->count;
      return 0;
    }
    l = l->next;
    i = 0;
  }
  t->cur.leaf = l;
  t->cur.index = i;
  return docOf(entryAt(t, l, (uint32_t)i));
}

uint32_t BtreePosPrev(Btree *t) {
  BtreeNode *l = t->cur.leaf;
  if (!l) return 0;
  int32_t i = t->cur.index - 1;
  while (l && i < 0) {
    if (!l->prev) {
      // Stays just before the first entry, from where BtreePosNext can start again.
      t->cur.index = -1;
      return 0;
    }
    l = l->prev;
    i = l->count - 1;
  }
  t->cur.leaf = l;
  t->cur.index = i;
  return docOf(entryAt(t, l, (uint32_t)i));
}

int BtreeScanCur(_GsvRec *gsv, Btree *t, uint32_t doc) {
  BtreePos p;
  if (BtreeGetPos(gsv, t, doc, &p)) return MSG_FAIL;
  if (!p.leaf) {
    BtreePosBeg(t);
    return 0;
  }
  t->cur.leaf = p.leaf;
  t->cur.index = p.index - 1; /* the next step returns the entry found */
  return 0;
}

uint32_t BtreePosCount(Btree *t) { return t->size; }

int BtreeComp(_GsvRec *gsv, Btree *t, uint32_t doc, uint32_t other) {
  if (loadProbe(gsv, t, doc)) return MSG_FAIL;
  int fail = 0;
  int c = cmpProbe(gsv, t, doc, other, &fail);
  if (fail) return -1;
  // Turns the sign of cmpProbe round: 1 means that doc orders before other.
  return c < 0 ? 1 : c == 0 ? 0 : -1;
}

int BtreeCharToType(_GsvRec *, int type, const char *text, void *value, int *length) {
  if (!text || !value) return MSG_FAIL;
  switch (type) {
  case 0: {
    size_t n = std::strlen(text);
    if (n >= BTREE_VALUE_SIZE) return MSG_FAIL; /* a column value holds no more */
    std::memcpy(value, text, n + 1);
    if (length) *length = (int)n;
    return 0;
  }
  case 16: {
    char *end;
    long long v = std::strtoll(text, &end, 10);
    // Checked in 64 bits before narrowing. Text without digits fails; characters after the number
    // are ignored.
    if (end == text || v < INT32_MIN || v > INT32_MAX) return MSG_FAIL;
    int32_t x = (int32_t)v;
    std::memcpy(value, &x, 4);
    if (length) *length = 4;
    return 0;
  }
  case ' ':
  case '0':
  case 'P': {
    const char *p = text;
    while (*p == ' ') p++;
    uint64_t v = 0;
    int digits = 0;
    // Ten digits are enough for 4294967295 and cannot overflow 64 bits. An eleventh digit fails
    // the test below, even with leading zeros.
    while (*p >= '0' && *p <= '9' && digits < 10) {
      v = v * 10 + (uint64_t)(*p++ - '0');
      digits++;
    }
    if (!digits || v > 0xFFFFFFFFull || (*p >= '0' && *p <= '9')) return MSG_FAIL; /* never cut */
    uint32_t x = (uint32_t)v;
    std::memcpy(value, &x, 4);
    if (length) *length = 4;
    return 0;
  }
  }
  return MSG_FAIL;
}

int BtreeTypeToChar(_GsvRec *, int type, const void *value, char *text, int size) {
  if (!value || !text || size <= 0) return MSG_FAIL;
  int n;
  switch (type) {
  case 0: n = std::snprintf(text, (size_t)size, "%s", (const char *)value); break;
  case 16: {
    int32_t x;
    std::memcpy(&x, value, 4);
    n = std::snprintf(text, (size_t)size, "%ld", (long)x);
    break;
  }
  case ' ':
  case '0':
  case 'P': {
    uint32_t x;
    std::memcpy(&x, value, 4);
    n = std::snprintf(text, (size_t)size, "%lu", (unsigned long)x);
    break;
  }
  default: return MSG_FAIL;
  }
  if (n >= size) { /* a cut key would read as another one */
    text[0] = 0;
    return MSG_FAIL;
  }
  return 0;
}

namespace {
// Writes a node's own line before its children's. An inner node shows child 0 and its size in the
// brackets and the others with their keys in braces.
void dumpNode(Btree *t, BtreeNode *n, const char *label, std::string &s) {
  char line[160];
  if (isLeaf(n)) {
    std::snprintf(line, sizeof line, "%s: [%u, %u, 0x%lx, 0x%lx] ", label, n->count, n->flags,
                  (unsigned long)(uintptr_t)n->next, (unsigned long)(uintptr_t)n->prev);
    s += line;
    for (uint32_t i = 0; i < n->count; i++) {
      std::snprintf(line, sizeof line, "{%lu}", (unsigned long)docOf(entryAt(t, n, i)));
      s += line;
    }
    s += "\n";
    return;
  }
  std::snprintf(line, sizeof line, "%s: [%u, %u, 0x%lx, %lu] ", label, n->count, n->flags,
                (unsigned long)(uintptr_t)kids(n)[0], (unsigned long)sizes(n)[0]);
  s += line;
  for (uint32_t i = 1; i < n->count; i++) {
    std::snprintf(line, sizeof line, "{%lu 0x%lx %lu}", (unsigned long)docOf(keyAt(t, n, i)),
                  (unsigned long)(uintptr_t)kids(n)[i], (unsigned long)sizes(n)[i]);
    s += line;
  }
  s += "\n";
  for (uint32_t i = 0; i < n->count; i++) {
    std::snprintf(line, sizeof line, "Node 0x%lx", (unsigned long)(uintptr_t)kids(n)[i]);
    // Each call has its own line buffer, so the label passed down stays intact while the child is
    // written.
    dumpNode(t, kids(n)[i], line, s);
  }
}
} // namespace

int BtreeDump(_GsvRec *, Btree *t, char *buffer, int size) {
  std::string s;
  if (!t || !t->root || t->size == 0) {
    s = "Empty Tree.\n";
  } else {
    char line[96];
    std::snprintf(line, sizeof line, "Btree maximum size\t = %ld\n", (long)t->maxSize);
    s += line;
    std::snprintf(line, sizeof line, "Btree current size\t = %ld\n", (long)t->size);
    s += line;
    std::snprintf(line, sizeof line, "Btree current level\t = %d\n", (int)t->level);
    s += line;
    s += "Format: [<totelem>, <flag>, <child | next>, <size | prev>] {<key child size | key>}...\n";
    dumpNode(t, t->root, "Root", s);
  }
  if (buffer && size > 0) std::snprintf(buffer, (size_t)size, "%s", s.c_str());
  // A text that does not fit is still written, cut and terminated, but the call reports failure.
  return buffer && size > 0 && s.size() < (size_t)size ? 0 : MSG_FAIL;
}

int BtreeCheck(_GsvRec *, Btree *t) {
  if (!t->root) return t->size == 0 ? 0 : MSG_FAIL;
  uint32_t count = 0;
  BtreeNode *prev = nullptr;
  if (checkRec(t, t->root, 0, &count, &prev)) return MSG_FAIL;
  // The recursion checks links between neighbouring leaves; here the last one must also end the
  // chain.
  if (prev && prev->next) return MSG_FAIL;
  return count == t->size ? 0 : MSG_FAIL;
}
