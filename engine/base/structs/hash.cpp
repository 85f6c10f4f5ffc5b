/*
** Hash tables and string hashes (see hash.h).
**
** UtlHashTable nodes come in blocks of max(100, entries / 2) nodes from the
** table's allocator and go to a free list when deleted; copied keys come
** from the same allocator.  Every public operation holds the table's
** (recursive) mutex.
*/
#include "engine/base/structs/hash.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/base/memory/arrmem.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"

// Both halves of the hash step through this table. The index is always one byte, so it needs all
// 256 entries, and changing an entry changes the hashes of existing keys.
const unsigned char Hashtab[256] = {
    166, 231, 148, 61,  50,  131, 0,   57,  126, 223, 44,  245, 138, 251, 24,  113,
    86,  215, 196, 173, 226, 115, 48,  169, 46,  207, 92,  101, 58,  235, 72,  225,
    6,   199, 244, 29,  146, 99,  96,  25,  222, 191, 140, 213, 234, 219, 120, 81,
    182, 183, 36,  141, 66,  83,  144, 137, 142, 175, 188, 69,  154, 203, 168, 193,
    102, 167, 84,  253, 242, 67,  192, 249, 62,  159, 236, 181, 74,  187, 216, 49,
    22,  151, 132, 109, 162, 51,  240, 105, 238, 143, 28,  37,  250, 171, 8,   161,
    198, 135, 180, 221, 82,  35,  32,  217, 158, 127, 76,  149, 170, 155, 56,  17,
    118, 119, 228, 77,  2,   19,  80,  73,  78,  111, 124, 5,   90,  139, 104, 129,
    38,  103, 20,  189, 178, 3,   128, 185, 254, 95,  172, 117, 10,  123, 152, 241,
    214, 87,  68,  45,  98,  243, 176, 41,  174, 79,  220, 229, 186, 107, 200, 97,
    134, 71,  116, 157, 18,  227, 224, 153, 94,  63,  12,  85,  106, 91,  248, 209,
    54,  55,  164, 13,  194, 211, 16,  9,   14,  47,  60,  197, 26,  75,  40,  65,
    230, 39,  212, 125, 114, 195, 64,  121, 190, 31,  108, 53,  202, 59,  88,  177,
    150, 23,  4,   237, 34,  179, 112, 233, 110, 15,  156, 165, 122, 43,  136, 33,
    70,  7,   52,  93,  210, 163, 160, 89,  30,  255, 204, 21,  42,  27,  184, 145,
    246, 247, 100, 205, 130, 147, 208, 201, 206, 239, 252, 133, 218, 11,  232, 1,
};

namespace {

/* The two-byte scheme over n bytes (upper: through the charset's toupper). */
uint16_t hashBytes(_GsvRec *gsv, const unsigned char *p, size_t n, bool upper) {
  const StrCharset *cs = upper ? STR_cs(gsv) : nullptr;
  auto map = [&](unsigned char b) { return upper ? cs->toupper[b] : b; };
  unsigned b0 = n ? map(p[0]) : 0;
  // The halves see the same bytes but start apart, the low one from the first byte plus 1 (0xFF
  // wraps to 0), so they take different paths. Empty input skips the loop and gives 1.
  unsigned hi = 0, lo = (b0 + 1) & 0xFF;
  for (size_t i = 0; i < n; i++) {
    unsigned b = map(p[i]);
    hi = Hashtab[hi ^ b];
    lo = Hashtab[lo ^ b];
  }
  return (uint16_t)(hi << 8 | lo);
}

} // namespace

uint16_t UTL_strhash(_GsvRec *gsv, const char *text) {
  if (!text) text = "";
  return hashBytes(gsv, (const unsigned char *)text, std::strlen(text), false);
}

// Strings that differ only in case hash alike, which a table needs when it compares with
// UtlHashCmpStringCase.
uint16_t UTL_strihash(_GsvRec *gsv, const char *text) {
  if (!text) text = "";
  return hashBytes(gsv, (const unsigned char *)text, std::strlen(text), true);
}

uint16_t UtlHashString(void *user, const void *key, uint32_t) {
  return UTL_strhash((_GsvRec *)user, (const char *)key);
}
// Here user really is used as the _GsvRec that supplies the charset, so a table with this function
// must have a null user or a _GsvRec there.
uint16_t UtlHashStringCase(void *user, const void *key, uint32_t) {
  return UTL_strihash((_GsvRec *)user, (const char *)key);
}
// Reads exactly four bytes whatever the key length says, in memory order, so the hash of a number
// depends on the machine's byte order.
uint16_t UtlHash4to2(void *user, const void *key, uint32_t) {
  return hashBytes((_GsvRec *)user, (const unsigned char *)key, 4, false);
}
uint16_t UtlHashCBIGto2(void *user, const void *key, uint32_t) {
  return hashBytes((_GsvRec *)user, (const unsigned char *)key, 4, false);
}
uint16_t UtlHashBufto2(void *user, const void *key, uint32_t keyLen) {
  return hashBytes((_GsvRec *)user, (const unsigned char *)key, keyLen, false);
}
int UtlHashCmpString(void *, const void *a, const void *b, uint32_t) {
  return std::strcmp((const char *)a, (const char *)b);
}
int UtlHashCmpStringCase(void *user, const void *a, const void *b, uint32_t) {
  return STR_stricmp_tbl((_GsvRec *)user, (const char *)a, (const char *)b);
}
// Copying the bytes out allows unaligned keys. Comparing instead of subtracting avoids
// wrap-around: 0 against 0xFFFFFFFF gives -1.
int UtlHashCmp4(void *, const void *a, const void *b, uint32_t) {
  uint32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return (x > y) - (x < y);
}
// Tells equal from unequal only; the result gives no order, unlike UtlHashCmp4.
int UtlHashCmpCBIG(void *, const void *a, const void *b, uint32_t) {
  return std::memcmp(a, b, 4) ? 1 : 0;
}
int UtlHashCmpBuf(void *, const void *a, const void *b, uint32_t keyLen) {
  return std::memcmp(a, b, keyLen);
}

/* ------------------------------------------------------------------ */

struct UtlHashBlock {
  UtlHashBlock *next;
  uint32_t count;
  UtlHashNode nodes[1];
};

namespace {

// Marks a node that is in use. releaseNode clears it, so UtlHashTableCheck can spot a released
// node still linked in a chain.
const uint8_t kCheck = 0x5A;

// Holds the mutex for the life of the object, so every early return unlocks. As the mutex is
// recursive, public functions may call each other on one thread.
struct Lock {
  UtlHashTable *t;
  explicit Lock(UtlHashTable *t) : t(t) { MutexLock(t->gsv, &t->mutex); }
  ~Lock() { MutexUnlock(t->gsv, &t->mutex); }
};

void *tAlloc(UtlHashTable *t, size_t n) { return t->alloc->ops.alloc(&t->alloc->ops, n); }
void tFree(UtlHashTable *t, void *p) {
  if (p) t->alloc->ops.free(&t->alloc->ops, p);
}

// Hash and compare functions get the table's own _GsvRec when no user pointer was given; the
// built-in string functions count on this.
void *userOf(UtlHashTable *t) { return t->user ? t->user : t->gsv; }

UtlHashNode *newNode(UtlHashTable *t) {
  if (!t->freeList) {
    // Up to 201 entries a block has 100 nodes; with 500 entries it has 250, so large tables
    // allocate less often.
    uint32_t n = t->count / 2 > 100 ? t->count / 2 : 100;
    UtlHashBlock *b = (UtlHashBlock *)tAlloc(t, sizeof(UtlHashBlock) + (n - 1) * sizeof(UtlHashNode));
    if (!b) return nullptr;
    std::memset(b, 0, sizeof(UtlHashBlock) + (n - 1) * sizeof(UtlHashNode));
    b->count = n;
    b->next = t->blocks;
    t->blocks = b;
    for (uint32_t i = 0; i < n; i++) {
      b->nodes[i].next = t->freeList;
      t->freeList = &b->nodes[i];
    }
  }
  UtlHashNode *n = t->freeList;
  t->freeList = n->next;
  // Clears the free-list link and leaves key null, which releaseNode relies on when an insert
  // fails before the key is copied.
  std::memset(n, 0, sizeof *n);
  return n;
}

void releaseNode(UtlHashTable *t, UtlHashNode *n) {
  // Only a copied key belongs to the table. The value is merely forgotten, so freeing what it
  // points to is up to the caller.
  if (t->copyKeys) tFree(t, const_cast<void *>(n->key));
  n->key = nullptr;
  n->value = nullptr;
  n->check = 0;
  n->next = t->freeList;
  t->freeList = n;
}

// Moves all nodes into a new bucket array using their cached hashes, so no key is hashed again.
// The size must be a power of two because the index is a mask. If the allocation fails the old
// table is untouched.
int rebuild(UtlHashTable *t, uint32_t size) {
  UtlHashNode **b = (UtlHashNode **)tAlloc(t, size * sizeof(UtlHashNode *));
  if (!b) return MSG_FAIL;
  std::memset(b, 0, size * sizeof(UtlHashNode *));
  uint32_t empties = size;
  for (uint32_t i = 0; i < t->size; i++) {
    for (UtlHashNode *n = t->buckets[i], *next; n; n = next) {
      next = n->next;
      uint32_t k = n->hash & (size - 1);
      // Counts down from all buckets empty, once for each bucket that receives its first node.
      if (!b[k]) empties--;
      n->next = b[k];
      b[k] = n;
    }
  }
  tFree(t, t->buckets);
  t->buckets = b;
  t->size = size;
  t->empties = empties;
  return 0;
}

uint32_t targetSize(uint32_t count) {
  // The smallest power of two above count, at least 256: 300 entries give 512. It stops at 65536
  // because a 16-bit hash cannot reach more buckets.
  uint32_t s = 256;
  while (s <= count && s < 65536) s <<= 1;
  return s;
}

void maybeGrow(UtlHashTable *t, uint32_t limit) {
  if (t->size >= 65535) return;
  // With limit 3, 256 buckets are rebuilt at 768 entries and become 1024. The result can be
  // ignored, since a failed rebuild leaves a working table with longer chains.
  if (t->count / t->size >= limit) rebuild(t, targetSize(t->count));
}

// Compares the cached hash first and calls cmp only on a match. The link is the address of the
// pointer that leads to the node, so the caller can unlink a chain's first node like any other; it
// is not set when nothing matches.
UtlHashNode *findNode(UtlHashTable *t, const void *key, uint16_t h, UtlHashNode ***link) {
  UtlHashNode **p = &t->buckets[h & (t->size - 1)];
  for (; *p; p = &(*p)->next) {
    if ((*p)->hash == h && t->cmp(userOf(t), (*p)->key, key, t->keyLen) == 0) {
      if (link) *link = p;
      return *p;
    }
  }
  return nullptr;
}

} // namespace

int UtlHashTableCreate(_GsvRec *gsv, void *user, int copyKeys, int uniqueKeys,
                       uint32_t keyLen, UtlHashFn hash, UtlHashCmpFn cmp,
                       UtlHashTable **out) {
  *out = nullptr;
  // The string defaults fit only zero-terminated keys, which are marked by keyLen 0; keys of fixed
  // length must bring both functions.
  if (keyLen && (!hash || !cmp)) return MSG_FAIL;
  VHeapAllocator *a = VHeapAllocatorNew(gsv, "HashTable");
  if (!a) return MSG_FAIL;
  // The table lives in its own heap, so from here on destroying the allocator is enough to undo
  // everything.
  UtlHashTable *t = (UtlHashTable *)a->ops.alloc(&a->ops, sizeof(UtlHashTable));
  if (!t) {
    VHeapAllocatorDestroy(a);
    return MSG_FAIL;
  }
  std::memset(t, 0, sizeof *t);
  t->gsv = gsv;
  t->alloc = a;
  t->user = user;
  t->copyKeys = copyKeys;
  t->uniqueKeys = uniqueKeys;
  t->keyLen = keyLen;
  t->hash = hash ? hash : UtlHashString;
  t->cmp = cmp ? cmp : UtlHashCmpString;
  t->size = 256;
  t->empties = 256;
  t->buckets = (UtlHashNode **)tAlloc(t, 256 * sizeof(UtlHashNode *));
  if (!t->buckets || MutexInit(gsv, &t->mutex, 0) < 0) {
    VHeapAllocatorDestroy(a);
    return MSG_FAIL;
  }
  std::memset(t->buckets, 0, 256 * sizeof(UtlHashNode *));
  *out = t;
  return 0;
}

int UtlHashTableDestroy(UtlHashTable *t) {
  if (!t) return 0;
  // The mutex lies inside the table and so inside the heap; it has to go before the heap does.
  MutexDestroy(t->gsv, &t->mutex);
  VHeapAllocatorDestroy(t->alloc); /* the heap holds every block */
  return 0;
}

// Nodes return to the free list. Blocks and the bucket array keep their size, so refilling needs
// few allocations.
int UtlHashTableEmpty(UtlHashTable *t) {
  Lock l(t);
  for (uint32_t i = 0; i < t->size; i++) {
    for (UtlHashNode *n = t->buckets[i], *next; n; n = next) {
      next = n->next;
      releaseNode(t, n);
    }
    t->buckets[i] = nullptr;
  }
  t->count = 0;
  t->empties = t->size;
  return 0;
}

int UtlHashTableInsert(UtlHashTable *t, const void *key, void *value) {
  Lock l(t);
  uint16_t h = t->hash(userOf(t), key, t->keyLen);
  if (t->uniqueKeys) {
    // A key that is already there gives 1 and keeps its old value.
    if (findNode(t, key, h, nullptr)) return 1;
    // Growing has to come before the bucket is chosen below, as it changes the mask. Tables that
    // allow duplicates do not grow here, but on the next find or optimize.
    maybeGrow(t, 3); /* integer average above 2 */
  }
  UtlHashNode *n = newNode(t);
  if (!n) return MSG_FAIL;
  if (t->copyKeys) {
    // Key length 0 means a string, copied with its terminator.
    size_t len = t->keyLen ? t->keyLen : std::strlen((const char *)key) + 1;
    void *k = tAlloc(t, len);
    if (!k) {
      releaseNode(t, n);
      return MSG_FAIL;
    }
    std::memcpy(k, key, len);
    n->key = k;
  } else {
    // The caller's key itself is kept: it must outlive the entry and must not change, or its hash
    // no longer fits its chain.
    n->key = key;
  }
  n->value = value;
  n->hash = h;
  n->check = kCheck;
  UtlHashNode **b = &t->buckets[h & (t->size - 1)];
  if (!*b) t->empties--;
  // New nodes go to the front, so among duplicates the latest is found first, until a rebuild
  // reorders the chains.
  n->next = *b;
  *b = n;
  t->count++;
  return 0;
}

int UtlHashTableDelete(UtlHashTable *t, const void *key) {
  Lock l(t);
  uint16_t h = t->hash(userOf(t), key, t->keyLen);
  UtlHashNode **link = nullptr;
  // Removes one entry per call; with duplicates the others stay.
  UtlHashNode *n = findNode(t, key, h, &link);
  if (!n) return 1;
  *link = n->next;
  if (!t->buckets[h & (t->size - 1)]) t->empties++;
  releaseNode(t, n);
  t->count--;
  return 0;
}

int UtlHashTableFind(UtlHashTable *t, const void *key, void **value) {
  Lock l(t);
  if (t->count == 0) return MSG_FAIL;
  // A find can therefore reorder the whole table, even though it changes no entry.
  maybeGrow(t, 3);
  UtlHashNode *n = findNode(t, key, t->hash(userOf(t), key, t->keyLen), nullptr);
  if (!n) return MSG_FAIL;
  if (value) *value = n->value;
  return 0;
}

int UtlHashTableIterate(UtlHashTable *t, int (*fn)(void *, const void *, void *), void *arg) {
  Lock l(t);
  for (uint32_t i = 0; i < t->size; i++)
    for (UtlHashNode *n = t->buckets[i]; n; n = n->next) {
      // The next pointer is read after fn returns and the lock is held throughout. So fn must not
      // delete the entry it is given, nor call anything that may rebuild the table, finds
      // included. A non-zero result ends the walk and is returned.
      int rc = fn(arg, n->key, n->value);
      if (rc) return rc;
    }
  return 0;
}

uint32_t UtlHashTableCount(UtlHashTable *t) {
  Lock l(t);
  return t->count;
}

int UtlHashTableOptimize(UtlHashTable *t) {
  Lock l(t);
  // This can also shrink the table: 10 entries left in 4096 buckets bring it back to 256.
  return rebuild(t, targetSize(t->count));
}

int UtlHashTableCheck(UtlHashTable *t, int verbose) {
  Lock l(t);
  std::unordered_set<const void *> seen;
  uint32_t empties = 0, longest = 0, total = 0;
  auto fault = [&](const char *text) {
    arrPrint(t->gsv, text);
    return MSG_FAIL;
  };
  for (uint32_t i = 0; i < t->size; i++) {
    uint32_t len = 0;
    if (!t->buckets[i]) empties++;
    for (UtlHashNode *n = t->buckets[i]; n; n = n->next) {
      // Meeting a node twice means a loop or two chains running together; stopping here also keeps
      // the walk from going on forever.
      if (!seen.insert(n).second) return fault("Dup bucket in table");
      if (n->check != kCheck || (n->hash & (t->size - 1)) != i) return fault("bad cached hash");
      // Hashing the key again finds keys that were altered in place after they were inserted.
      if (n->hash != t->hash(userOf(t), n->key, t->keyLen)) return fault("Changed hash");
      len++;
    }
    total += len;
    if (len > longest) longest = len;
  }
  // Uses the same set as the chains, so a node that is both free and in use is found too.
  for (UtlHashNode *n = t->freeList; n; n = n->next)
    if (!seen.insert(n).second) return fault("Dup bucket in freeList");
  if (empties != t->empties || total != t->count) return fault("bad empties count");
  if (verbose) {
    char line[128];
    // The average is taken over used buckets only: 10 entries in 4 of them print as 2.
    std::snprintf(line, sizeof line, "%lu slots (%lu empty), %lu longest chain, %lu avg chain\n",
                  (unsigned long)t->size, (unsigned long)empties, (unsigned long)longest,
                  (unsigned long)(t->size > empties ? total / (t->size - empties) : 0));
    arrPrint(t->gsv, line);
  }
  return 0;
}

/* ------------------------------------------------------------------ */

namespace {
// The elements belong to the caller and carry their own key pointer, hash and link at the offsets
// given on creation. These return references, so the fields can be assigned as well as read.
inline const char *&keyOf(OldVHash *t, void *e) { return *(const char **)((char *)e + t->keyOff); }
inline uint16_t &hashOf(OldVHash *t, void *e) { return *(uint16_t *)((char *)e + t->hashOff); }
inline void *&linkOf(OldVHash *t, void *e) { return *(void **)((char *)e + t->linkOff); }
} // namespace

int OldVHashCreate(_GsvRec *gsv, OldVHash **out, const char *name, size_t keyOff,
                   size_t hashOff, size_t linkOff) {
  *out = (OldVHash *)arrAlloc(gsv, sizeof(OldVHash));
  if (!*out) {
    MSG_message(gsv, MC_ERROR, MN_VHASH_NOMEM, name ? name : "");
    return MSG_FAIL;
  }
  std::snprintf((*out)->name, sizeof (*out)->name, "%s", name ? name : "");
  (*out)->keyOff = keyOff;
  (*out)->hashOff = hashOff;
  (*out)->linkOff = linkOff;
  return 0;
}

// Only detaches the elements, clearing link and hash, and frees the table itself; the elements
// remain the caller's to free.
int OldVHashDestroy(_GsvRec *gsv, OldVHash *t) {
  if (!t) return 0;
  for (auto &c : t->chains) {
    for (void *e = c, *next; e; e = next) {
      next = linkOf(t, e);
      linkOf(t, e) = nullptr;
      hashOf(t, e) = 0;
    }
  }
  arrFree(gsv, t);
  return 0;
}

int OldVHashInsert(_GsvRec *gsv, OldVHash *t, void *e) {
  uint16_t h = UTL_strihash(gsv, keyOf(t, e));
  hashOf(t, e) = h;
  // The low six bits choose one of 64 chains: hash 0x1234 goes to chain 52. Duplicates are not
  // checked, and a new element in front hides an older one with the same key.
  void *&head = t->chains[h & 63];
  linkOf(t, e) = head;
  head = e;
  return 0;
}

void *OldVHashFind(_GsvRec *gsv, OldVHash *t, const char *key, int report) {
  if (!key) key = ""; /* an absent key or element key reads as empty */
  uint16_t h = UTL_strihash(gsv, key);
  for (void *e = t->chains[h & 63]; e; e = linkOf(t, e))
    if (hashOf(t, e) == h && STR_stricmp_tbl(gsv, keyOf(t, e) ? keyOf(t, e) : "", key) == 0) return e;
  if (report) MSG_message(gsv, MC_ERROR, MN_VHASH_NOTFOUND, t->name, key);
  return nullptr;
}

int OldVHashDelete(_GsvRec *gsv, OldVHash *t, void *element) {
  // The chain is found by hashing the key again, so the key must not have changed since the
  // insert. The element is matched by address, not by key.
  uint16_t h = UTL_strihash(gsv, keyOf(t, element));
  for (void **p = &t->chains[h & 63]; *p; p = &linkOf(t, *p)) {
    if (*p == element) {
      *p = linkOf(t, element);
      linkOf(t, element) = nullptr;
      return 0;
    }
  }
  MSG_message(gsv, MC_ERROR, MN_VHASH_NOTFOUND, t->name, keyOf(t, element) ? keyOf(t, element) : "");
  return MSG_FAIL;
}

void *OldVHashLoop(_GsvRec *, OldVHash *t, void *cursor) {
  unsigned chain = 0;
  if (cursor) {
    // Continues from the cursor's own link and hash, so that element must still be in the table.
    // Fetch the next one before deleting it: OldVHashDelete clears the link, and the rest of its
    // chain would be skipped.
    if (linkOf(t, cursor)) return linkOf(t, cursor);
    chain = (hashOf(t, cursor) & 63) + 1;
  }
  for (; chain < 64; chain++)
    if (t->chains[chain]) return t->chains[chain];
  return nullptr;
}

int OldVHashDump(_GsvRec *gsv, OldVHash *t) {
  for (unsigned c = 0; c < 64; c++) {
    if (!t->chains[c]) continue;
    std::string line;
    char buf[64];
    std::snprintf(buf, sizeof buf, "Slot %d: ", (int)c);
    line += buf;
    for (void *e = t->chains[c]; e; e = linkOf(t, e)) {
      std::snprintf(buf, sizeof buf, "(%x ", (unsigned)hashOf(t, e));
      line += buf;
      // Keys are appended directly, since the 64-byte buffer would cut long ones; a null key
      // prints as nothing.
      line += keyOf(t, e) ? keyOf(t, e) : "";
      line += ") ";
    }
    line += "\n";
    arrPrint(gsv, line.c_str());
  }
  return 0;
}
