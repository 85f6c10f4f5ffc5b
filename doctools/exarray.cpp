/*
** exarray.cpp: growable arrays, hash tables and associative arrays of the
** documentation tools.
**
** tExArray layout: one malloc block holding a header padded to the largest
** alignment, then the elements.  Callers hold a pointer to the first element;
** the header is found just before it and carries the signature 0xEAEA, which
** every operation checks (DT_ASSERT) so that a stray pointer stops the program
** instead of corrupting memory.
**
** tHashTable: chains of buckets; bucket = byte sum of the key modulo the
** bucket count; new entries go to the head of their chain.
**
** tAssocArray: a tExArray of element pointers and a hash table from key to
** position + 1.  The index is rebuilt lazily (Mapped clear) after deletions
** and sorts.
*/
#include "doctools/doclib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kExSignature = 0xEAEA;

struct alignas(alignof(std::max_align_t)) ExHeader {
  uint16_t Signature;
  // Sixteen bits wide, which is why newExArray refuses an element size above 0xFFFF.
  uint16_t ElementSize;
  int Allocated;
  int InUse;
  int Increment;
  int Decrement;
  tFreeFunc FreeFunc;
};

// Steps back one header from the first element, so the argument must be the element pointer
// itself, not the address of the variable holding it and not a pointer to a later element.
ExHeader *Header(const void *array) {
  DT_ASSERT(array != nullptr);
  ExHeader *h = (ExHeader *)((char *)array - sizeof(ExHeader));
  DT_ASSERT(h->Signature == kExSignature);
  return h;
}

char *Elements(ExHeader *h) { return (char *)(h + 1); }

/* Passes the first pointer-sized word of an element to the free function. */
void FreeElement(ExHeader *h, const char *elem) {
  if (!h->FreeFunc) return;
  void *word = nullptr;
  // An element shorter than a pointer fills only the leading bytes of word; the rest stay zero
  // from the initialisation. Copying also avoids reading the element through a pointer of another
  // type.
  memcpy(&word, elem, std::min<size_t>(h->ElementSize, sizeof(void *)));
  h->FreeFunc(word);
}

/* Reallocates the block for room elements; updates *addr. 0 or -1. */
int Resize(void **addr, ExHeader *h, int room) {
  // The block may move. After success h and any element pointer held by a caller are stale, so
  // insertExArray fetches the header again; after failure the old block and *addr are still valid.
  ExHeader *n = (ExHeader *)realloc(h, sizeof(ExHeader) + (size_t)room * h->ElementSize);
  if (!n) return -1;
  n->Allocated = room;
  *addr = Elements(n);
  return 0;
}

}  // namespace

// Sizes of zero or less fall back to defaults: 10 slots at first, growth by 10, shrinking by 50.
// The slots are left uninitialised and InUse starts at 0.
void *newExArray(size_t elemSize, int initial, int increment, int decrement,
                 tFreeFunc freeFunc) {
  if (elemSize == 0 || elemSize > 0xFFFF) return nullptr;
  if (initial <= 0) initial = 10;
  ExHeader *h = (ExHeader *)malloc(sizeof(ExHeader) + (size_t)initial * elemSize);
  if (!h) return nullptr;
  h->Signature = kExSignature;
  h->ElementSize = (uint16_t)elemSize;
  h->Allocated = initial;
  h->InUse = 0;
  h->Increment = increment > 0 ? increment : 10;
  h->Decrement = decrement > 0 ? decrement : 50;
  h->FreeFunc = freeFunc;
  return Elements(h);
}

// Takes the address of the caller's array pointer, passed as void *, so that the pointer can be
// set to null once the block is gone.
void delExArray(void *array) {
  void **addr = (void **)array;
  DT_ASSERT(addr != nullptr);
  ExHeader *h = Header(*addr);
  // Must come before the signature is cleared, because emptyExArray checks it.
  emptyExArray(*addr);
  h->Signature = 0;
  free(h);
  *addr = nullptr;
}

// Returns the position used, or -1 with the array unchanged when it cannot grow. A position below
// 0 or past the end means append. The array argument is the address of the caller's pointer, since
// growth may move the block; for the same reason elem must not point into this array.
int insertExArray(void *array, const void *elem, int pos) {
  void **addr = (void **)array;
  DT_ASSERT(addr != nullptr);
  ExHeader *h = Header(*addr);
  // Growth happens only when every slot is taken: with 20 slots and an increment of 10, the 21st
  // insertion makes room for 30.
  if (h->InUse == h->Allocated) {
    if (Resize(addr, h, h->Allocated + h->Increment) < 0) return -1;
    h = Header(*addr);
  }
  if (pos < 0 || pos > h->InUse) pos = h->InUse;
  char *base = Elements(h);
  size_t size = h->ElementSize;
  // Opens a gap at pos. With 3 elements in use and pos 1, the 2 elements from slot 1 on move to
  // slot 2.
  memmove(base + (pos + 1) * size, base + pos * size, (h->InUse - pos) * size);
  memcpy(base + pos * size, elem, size);
  h->InUse++;
  return pos;
}

int appendExArray(void *array, const void *elem) {
  return insertExArray(array, elem, -1);
}

int deleteExArray(void *array, int pos) {
  void **addr = (void **)array;
  DT_ASSERT(addr != nullptr);
  ExHeader *h = Header(*addr);
  if (pos < 0 || pos >= h->InUse) return -1;
  char *base = Elements(h);
  size_t size = h->ElementSize;
  // The free function has to see the element before the move below overwrites its slot.
  FreeElement(h, base + pos * size);
  memmove(base + pos * size, base + (pos + 1) * size, (h->InUse - pos - 1) * size);
  h->InUse--;
  // Shrinks only if at least one slot stays free afterwards. With 60 slots and a decrement of 50,
  // 10 elements in use keep the block (10 + 50 is not below 60), while 9 cut it to 10 slots.
  if (h->Decrement < h->Allocated && h->InUse + h->Decrement < h->Allocated)
    Resize(addr, h, h->Allocated - h->Decrement); /* keeps the block if it fails */
  return pos;
}

// Takes the element pointer, not its address: the block keeps its size and place, so the caller's
// pointer stays valid.
void emptyExArray(void *array) {
  ExHeader *h = Header(array);
  char *base = Elements(h);
  for (int i = 0; i < h->InUse; i++) FreeElement(h, base + (size_t)i * h->ElementSize);
  h->InUse = 0;
}

int lengthExArray(const void *array) { return Header(array)->InUse; }

/* ------------------------------------------------------------ hash table */

unsigned hashValue(const char *key, int flags) {
  unsigned sum = 0;
  for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
    unsigned c = *p;
    // Folds the same ASCII letters as stricmp. If the two differed, keys that KeysEqual calls
    // equal could land in different chains and not be found.
    if ((flags & HASH_NOCASE) && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // The order of bytes does not count: "ab" and "ba" both give 97 + 98 = 195 and share a chain,
    // so lookups must still compare the names.
    sum += c;
  }
  return sum;
}

static bool KeysEqual(const tHashTable *t, const char *a, const char *b) {
  return (t->Flags & HASH_NOCASE) ? stricmp(a, b) == 0 : strcmp(a, b) == 0;
}

tHashTable *newHashTable(int size, int flags, tFreeFunc freeFunc) {
  if (size < 10) size = 10;
  tHashTable *t = (tHashTable *)calloc(1, sizeof(tHashTable));
  if (!t) return nullptr;
  t->Buckets = (tHashBucket **)calloc((size_t)size, sizeof(tHashBucket *));
  if (!t->Buckets) {
    free(t);
    return nullptr;
  }
  t->NumBuckets = size;
  t->FreeFunc = freeFunc;
  t->Flags = flags;
  return t;
}

void delHashTable(tHashTable *table) {
  DT_ASSERT(table != nullptr);
  emptyHashTable(table);
  free(table->Buckets);
  free(table);
}

// Stores its own copy of the key but does not look for an existing one. A repeated key hides the
// older entry, because searches meet the head of the chain first; deleting the newer entry brings
// the older one back.
int insertHashTable(tHashTable *table, const char *key, uintptr_t value) {
  DT_ASSERT(table != nullptr && key != nullptr);
  tHashBucket *b = (tHashBucket *)malloc(sizeof(tHashBucket));
  if (!b) return -1;
  b->Name = strdup(key);
  if (!b->Name) {
    free(b);
    return -1;
  }
  b->Value = value;
  unsigned i = hashValue(key, table->Flags) % (unsigned)table->NumBuckets;
  b->Next = table->Buckets[i];
  table->Buckets[i] = b;
  return 0;
}

// Returns the removed value without calling FreeFunc, so releasing it is up to the caller; 0 means
// the key was not found.
uintptr_t deleteHashTable(tHashTable *table, const char *key) {
  DT_ASSERT(table != nullptr && key != nullptr);
  unsigned i = hashValue(key, table->Flags) % (unsigned)table->NumBuckets;
  // Walks the addresses of the links rather than the buckets, so the first entry of a chain is
  // unlinked in the same way as a later one.
  for (tHashBucket **pp = &table->Buckets[i]; *pp; pp = &(*pp)->Next) {
    if (KeysEqual(table, (*pp)->Name, key)) {
      tHashBucket *b = *pp;
      uintptr_t v = b->Value;
      *pp = b->Next;
      free(b->Name);
      free(b);
      return v;
    }
  }
  return 0;
}

// Returns 0 for a missing key, so a stored 0 looks the same as no entry. That is why associative
// arrays store position + 1: position 0 becomes 1.
uintptr_t searchHashTable(const tHashTable *table, const char *key) {
  DT_ASSERT(table != nullptr && key != nullptr);
  unsigned i = hashValue(key, table->Flags) % (unsigned)table->NumBuckets;
  for (tHashBucket *b = table->Buckets[i]; b; b = b->Next)
    if (KeysEqual(table, b->Name, key)) return b->Value;
  return 0;
}

void emptyHashTable(tHashTable *table) {
  DT_ASSERT(table != nullptr);
  for (int i = 0; i < table->NumBuckets; i++) {
    tHashBucket *b = table->Buckets[i];
    while (b) {
      tHashBucket *next = b->Next;
      if (table->FreeFunc && b->Value) table->FreeFunc((void *)b->Value);
      free(b->Name);
      free(b);
      b = next;
    }
    table->Buckets[i] = nullptr;
  }
}

/* ------------------------------------------------------------ associative array */

static const char *KeyOf(const tAssocArray *a, const void *elem) {
  // Without an index function the element itself is taken as the key string.
  return a->IndexFunc ? a->IndexFunc(elem) : (const char *)elem;
}

tAssocArray *newAssocArray(int initial, int increment, int decrement,
                           int hashSize, int flags, tIndexFunc indexFunc,
                           tElemFreeFunc freeFunc, tDupFunc dupFunc) {
  tAssocArray *a = (tAssocArray *)calloc(1, sizeof(tAssocArray));
  if (!a) return nullptr;
  // Neither container gets a free function: elements are released through FreeElem alone, so a
  // slot can be dropped without freeing what it points to.
  a->Array = (void **)newExArray(sizeof(void *), initial, increment, decrement, nullptr);
  a->Hash = newHashTable(hashSize, flags, nullptr);
  if (!a->Array || !a->Hash) {
    if (a->Array) delExArray(&a->Array);
    if (a->Hash) delHashTable(a->Hash);
    free(a);
    return nullptr;
  }
  a->IndexFunc = indexFunc;
  a->FreeFunc = freeFunc;
  a->DupFunc = dupFunc;
  // An empty index correctly describes an empty array.
  a->Mapped = 1;
  return a;
}

void delAssocArray(tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  emptyAssocArray(array);
  delExArray(&array->Array);
  delHashTable(array->Hash);
  free(array);
}

static void FreeElem(tAssocArray *a, void *elem) {
  if (a->FreeFunc && elem) a->FreeFunc(elem);
}

// Rebuilds the index from the current order. When two elements share a key, the later one is
// found, being inserted last. On failure the partial index is dropped and Mapped stays clear, so
// the next lookup tries again.
int mapAssocArray(tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  emptyHashTable(array->Hash);
  int n = lengthExArray(array->Array);
  for (int i = 0; i < n; i++) {
    if (insertHashTable(array->Hash, KeyOf(array, array->Array[i]), (uintptr_t)i + 1) < 0) {
      emptyHashTable(array->Hash);
      array->Mapped = 0;
      return -1;
    }
  }
  array->Mapped = 1;
  return 0;
}

// With a DupFunc the element's own key is checked for a duplicate; without one the element is
// appended even if its key is already present.
int insertAssocArray(tAssocArray *array, void *elem) {
  return replaceAssocArray(array, nullptr, elem);
}

// Takes over elem in every case: it is either stored or passed to FreeFunc, also when -1 is
// returned. A key that is not found only leads to an append, and the element is then indexed under
// its own key, not the one passed.
int replaceAssocArray(tAssocArray *array, const char *key, void *elem) {
  DT_ASSERT(array != nullptr && elem != nullptr);
  if (!array->Mapped && mapAssocArray(array) < 0) {
    FreeElem(array, elem);
    return -1;
  }
  if (!key && array->DupFunc) key = KeyOf(array, elem);
  if (key) {
    uintptr_t v = searchHashTable(array->Hash, key);
    if (v) {
      int pos = (int)(v - 1);
      void *old = array->Array[pos];
      // A DupFunc result of 0 or more keeps the old element and frees the new one; a negative
      // result, or no DupFunc, replaces the old one.
      if (!array->DupFunc || array->DupFunc(old, elem) < 0) {
        /* The new element takes the old one's place.  When it was found
        ** under a key other than its own, the index is rebuilt later. */
        if (!KeysEqual(array->Hash, KeyOf(array, old), KeyOf(array, elem)) ||
            !KeysEqual(array->Hash, key, KeyOf(array, elem)))
          array->Mapped = 0;
        array->Array[pos] = elem;
        // Freed only after the key comparisons above, which still read the old element.
        FreeElem(array, old);
      } else {
        FreeElem(array, elem);
      }
      return pos;
    }
  }
  int pos = appendExArray(&array->Array, &elem);
  if (pos < 0) {
    FreeElem(array, elem);
    return -1;
  }
  if (insertHashTable(array->Hash, KeyOf(array, elem), (uintptr_t)pos + 1) < 0) {
    // Undoes the append so that array and index agree again. This removes just the slot; the
    // element is freed once, by the next line.
    deleteExArray(&array->Array, pos);
    FreeElem(array, elem);
    return -1;
  }
  return pos;
}

// Returns -1 both for an unknown key and for a failed rebuild; *pos is written only on success.
int indexAssocArray(tAssocArray *array, const char *key, int *pos) {
  DT_ASSERT(array != nullptr && key != nullptr);
  if (!array->Mapped && mapAssocArray(array) < 0) return -1;
  uintptr_t v = searchHashTable(array->Hash, key);
  if (!v) return -1;
  if (pos) *pos = (int)(v - 1);
  return 0;
}

void *searchAssocArray(tAssocArray *array, const char *key) {
  int pos;
  if (indexAssocArray(array, key, &pos) < 0) return nullptr;
  return array->Array[pos];
}

int deleteNumAssocArray(tAssocArray *array, int pos) {
  DT_ASSERT(array != nullptr);
  if (pos < 0 || pos >= lengthExArray(array->Array)) return -1;
  void *elem = array->Array[pos];
  deleteExArray(&array->Array, pos);
  FreeElem(array, elem);
  // Later elements have moved down one place. After deleting position 1 of 4, the elements now at
  // 1 and 2 are still indexed as 3 and 4. Clearing the flag lets a run of deletions by position
  // share one rebuild.
  array->Mapped = 0;
  return pos;
}

int deleteAssocArray(tAssocArray *array, const char *key) {
  int pos;
  if (indexAssocArray(array, key, &pos) < 0) return -1;
  return deleteNumAssocArray(array, pos);
}

int lengthAssocArray(const tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  return lengthExArray(array->Array);
}

// The result holds only until the next insertion or deletion, either of which may move the block.
void **baseAssocArray(const tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  return array->Array;
}

void sortAssocArray(tAssocArray *array, tCompareFunc cmp) {
  DT_ASSERT(array != nullptr && cmp != nullptr);
  int n = lengthExArray(array->Array);
  // Elements that compare equal keep their order. The comparison function receives pointers to the
  // slots, as with qsort, and must dereference once to reach an element.
  std::stable_sort(array->Array, array->Array + n,
                   [cmp](void *const &a, void *const &b) { return cmp(&a, &b) < 0; });
  array->Mapped = 0;
}

void emptyAssocArray(tAssocArray *array) {
  DT_ASSERT(array != nullptr);
  int n = lengthExArray(array->Array);
  for (int i = 0; i < n; i++) FreeElem(array, array->Array[i]);
  emptyExArray(array->Array);
  emptyHashTable(array->Hash);
  // Both sides are empty now, so even an index that was out of date is valid again.
  array->Mapped = 1;
}
