/*
** Hash tables and the engine's 16-bit string hashes.
**
** UTL_strhash: two bytes hi, lo run through the 256-byte permutation
** Hashtab: hi = 0, lo = (first byte + 1) mod 256 (for an empty text the
** first byte is the terminator, so its hash is 1); then for every byte b:
** hi = T[hi ^ b], lo = T[lo ^ b]; the hash is hi * 256 + lo.
**
** UtlHashTable: a general table of (key, value) pairs with a mutex around
** every public operation; buckets are a power of two (256 to start);
** nodes cache their key's 16-bit hash.  With unique keys, duplicates are
** refused and the table grows itself: an insertion that finds the integer
** average chain length above 2 rebuilds it to the next power of two above
** the entry count, and so does a lookup that finds the average at 3 or
** more; a table of 65535 or more buckets is not rebuilt.  Keys are strings
** (key length 0) or fixed-length byte keys.
**
** OldVHash: an intrusive, case-insensitive table of 64 chains over the
** caller's elements, which carry the key pointer, the cached hash and the
** chain link at offsets given when the table is made.
*/
#ifndef ZEL_ENGINE_BASE_HASH_H
#define ZEL_ENGINE_BASE_HASH_H

#include <cstddef>
#include <cstdint>

#include "engine/base/locks/locks.h"

struct _GsvRec;
struct VHeapAllocator;

extern const unsigned char Hashtab[256];

uint16_t UTL_strhash(_GsvRec *gsv, const char *text);
/* The same over the bytes mapped through the charset's toupper. */
uint16_t UTL_strihash(_GsvRec *gsv, const char *text);

/* Hash and compare functions of a table: (user argument, key, key length
** of the table).  Compare returns 0 for equal keys. */
typedef uint16_t (*UtlHashFn)(void *user, const void *key, uint32_t keyLen);
typedef int (*UtlHashCmpFn)(void *user, const void *a, const void *b,
                            uint32_t keyLen);

/* Built-in functions.  The string ones expect the user argument to be the
** kernel record (or null) for the character set. */
uint16_t UtlHashString(void *user, const void *key, uint32_t keyLen);
uint16_t UtlHashStringCase(void *user, const void *key, uint32_t keyLen);
uint16_t UtlHash4to2(void *user, const void *key, uint32_t keyLen);
uint16_t UtlHashCBIGto2(void *user, const void *key, uint32_t keyLen);
uint16_t UtlHashBufto2(void *user, const void *key, uint32_t keyLen);
int UtlHashCmpString(void *user, const void *a, const void *b, uint32_t keyLen);
int UtlHashCmpStringCase(void *user, const void *a, const void *b, uint32_t keyLen);
int UtlHashCmp4(void *user, const void *a, const void *b, uint32_t keyLen);
int UtlHashCmpCBIG(void *user, const void *a, const void *b, uint32_t keyLen);
int UtlHashCmpBuf(void *user, const void *a, const void *b, uint32_t keyLen);

struct UtlHashNode {
  UtlHashNode *next;
  const void *key;
  void *value;
  uint16_t hash;
  uint8_t check;
};

struct UtlHashBlock;

struct UtlHashTable {
  _GsvRec *gsv;
  VHeapAllocator *alloc; /* "HashTable" allocator (owned) */
  Mutex mutex;
  void *user;
  int copyKeys;
  int uniqueKeys;
  uint32_t keyLen;
  UtlHashFn hash;
  UtlHashCmpFn cmp;
  uint32_t size;    /* buckets, a power of two */
  uint32_t empties; /* empty buckets */
  UtlHashNode **buckets;
  uint32_t count;
  UtlHashNode *freeList;
  UtlHashBlock *blocks;
};

/* Makes a table with its own "HashTable" allocator.  hash/cmp null take
** the string defaults; a key length without both functions fails (-2).
** The user argument is passed to hash and cmp (null: the kernel record).
** 0 / -2. */
int UtlHashTableCreate(_GsvRec *gsv, void *user, int copyKeys, int uniqueKeys,
                       uint32_t keyLen, UtlHashFn hash, UtlHashCmpFn cmp,
                       UtlHashTable **out);
int UtlHashTableDestroy(UtlHashTable *t);
/* Removes every entry (keeps the buckets). */
int UtlHashTableEmpty(UtlHashTable *t);
/* Adds (key, value).  With unique keys a key already present is refused
** with 1.  0 / 1 / -2. */
int UtlHashTableInsert(UtlHashTable *t, const void *key, void *value);
/* Removes the entry of key: 0, or 1 when absent. */
int UtlHashTableDelete(UtlHashTable *t, const void *key);
/* The value of key: 0 with *value, -2 when absent (or the table empty). */
int UtlHashTableFind(UtlHashTable *t, const void *key, void **value);
/* Calls fn(arg, key, value) for every entry until it returns non-zero;
** returns that value, or 0. */
int UtlHashTableIterate(UtlHashTable *t,
                        int (*fn)(void *arg, const void *key, void *value),
                        void *arg);
uint32_t UtlHashTableCount(UtlHashTable *t);
/* Rebuilds the buckets to the next power of two above the entry count
** (at least 256). 0 / -2. */
int UtlHashTableOptimize(UtlHashTable *t);
/* Verifies every chain; prints the first fault and returns -2, else with
** verbose prints "%lu slots (%lu empty), %lu longest chain, %lu avg
** chain\n" and returns 0. */
int UtlHashTableCheck(UtlHashTable *t, int verbose);

struct OldVHash {
  void *chains[64];
  char name[16];
  size_t keyOff;  /* const char * key */
  size_t hashOff; /* uint16_t hash */
  size_t linkOff; /* void * next element */
};

/* -2 with message -31807 when memory runs out. */
int OldVHashCreate(_GsvRec *gsv, OldVHash **out, const char *name,
                   size_t keyOff, size_t hashOff, size_t linkOff);
/* Unlinks every element (clearing its link and hash) and frees the table. */
int OldVHashDestroy(_GsvRec *gsv, OldVHash *t);
int OldVHashInsert(_GsvRec *gsv, OldVHash *t, void *element);
/* The element of key (case-insensitive), or null; when absent and report
** is set posts message -31806 with the table's name and the key. */
void *OldVHashFind(_GsvRec *gsv, OldVHash *t, const char *key, int report);
/* Unlinks element; -2 and message -31806 when it is not in the table. */
int OldVHashDelete(_GsvRec *gsv, OldVHash *t, void *element);
/* Elements chain by chain: pass null to start. */
void *OldVHashLoop(_GsvRec *gsv, OldVHash *t, void *cursor);
/* Prints every non-empty chain as "Slot %d: " and "(%x %s) " per element
** (hash, key), one line per chain, as information messages. */
int OldVHashDump(_GsvRec *gsv, OldVHash *t);

#endif
