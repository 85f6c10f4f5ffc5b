// fwwrd.cpp - word buffers, the document-instance reader and the
// operations over word lists (multiplex, bits, instance listing, pack,
// compress, append), the instance filter with its application callback,
// the notes test and the document renumbering table.
//
// Invariants: a word buffer owns its three blocks (postings, qualify,
// location) from FwWrd_alloc/FwWrd_read until FwWrd_clear; a chain made by
// FwWrd_init owns one array of further buffers, freed by FwWrd_flush. Every
// failure path frees what the operation allocated and leaves the caller's
// first buffer reset.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/bulk.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

// ------------------------------------------------------------ heap blocks

void *FwHeapAlloc(_GsvRec *gsv, size_t size) { return HEAP_alloc_huge(gsv, gsv->heap0, size ? size : 1, HEAP_NOCOLOUR); }

// Takes null, so failure paths can hand over a block that was not obtained without testing it
// first.
void FwHeapFree(_GsvRec *gsv, void *p) {
  if (p) HEAP_free_huge(gsv, gsv->heap0, p);
}

// A scratch block of `cap` bytes holding the `n` bytes of `b`'s block,
// which it replaces (bulk memory: a large work area is faulted in by
// large pages).
static void* ScratchRegrow(FwBuf* b, size_t cap) {
  // The new block is obtained before the old one goes, so on failure `b` still holds its bytes.
  // BULK_free needs the old capacity, so FwBufGrow sets `p` and `cap` only after this returns.
  void* p = BULK_alloc(cap);
  if (!p) return nullptr;
  if (b->n) std::memcpy(p, b->p, b->n);
  BULK_free(b->p, b->cap);
  return p;
}

// Makes room for `more` bytes behind `n` without moving `n`; the caller advances it. Growth is by
// half plus 64, so many small appends cause few copies: with n = cap = 100 and more = 10 the new
// capacity is 214. A failure sticks: `failed` makes each later call return false, so a caller can
// append many times and test once. The old block stays in `b` for FwBufFree.
bool FwBufGrow(FwBuf *b, size_t more) {
  if (b->failed) return false;
  size_t want = b->n + more;
  size_t cap = std::max<size_t>(want, b->cap + b->cap / 2 + 64);
  void* p = b->scratch ? ScratchRegrow(b, cap)
            : b->p     ? HEAP_realloc_huge(b->gsv, b->gsv->heap0, b->p, cap, HEAP_NOCOLOUR)
                       : FwHeapAlloc(b->gsv, cap);
  if (!p) {
    b->failed = true;
    return false;
  }
  b->p = static_cast<uint8_t *>(p);
  b->cap = cap;
  return true;
}

// Gives back slack beyond `n` + `keep`, but only when it is worth a reallocation: for want = 1000
// a capacity up to 1189 stays, while 1500 is cut to 1000. Scratch blocks are left alone because
// they do not come from the heap that the reallocation works on.
void FwBufTrim(FwBuf *b, size_t keep) {
  size_t want = b->n + keep;
  if (!b->p || b->failed || b->scratch || b->cap <= want + want / 8 + 64) return;
  void *p = HEAP_realloc_huge(b->gsv, b->gsv->heap0, b->p, want, HEAP_NOCOLOUR);
  if (!p) return;  // the larger block stays
  b->p = static_cast<uint8_t *>(p);
  b->cap = want;
}

// The copy is a heap block even when `b` is scratch, so its new owner releases it with FwHeapFree.
// The `spare` bytes behind the data are not initialised. Null means no memory, and no message has
// been given.
uint8_t* FwBufCopyOut(const FwBuf* b, size_t spare) {
  auto* p = static_cast<uint8_t*>(FwHeapAlloc(b->gsv, b->n + spare));
  if (p && b->n) std::memcpy(p, b->p, b->n);
  return p;
}

// The block must go back to the allocator it came from, so `scratch` may not change while the
// buffer holds a block. `failed` is not cleared here.
void FwBufFree(FwBuf *b) {
  if (b->scratch)
    BULK_free(b->p, b->cap);
  else
    FwHeapFree(b->gsv, b->p);
  b->p = nullptr;
  b->n = b->cap = 0;
}

// A missing value reads as 0: no block, a zero width, the instance number -1 of a reset buffer, or
// a value that would run past the block. With width 4, instance 2 needs a block of at least 12
// bytes.
uint32_t FwAuxGet(const uint8_t *aux, uint32_t auxlen, int width, int32_t i) {
  if (!aux || width < 1 || i < 0 || (uint64_t)(i + 1) * (uint32_t)width > auxlen) return 0;
  return FwGetN(aux + (size_t)i * (size_t)width, width);
}

// ----------------------------------------------------------- word buffers

void FwWrd_reset(FwWrd *w) {
  // Releases nothing, so it is meant for a new structure or one whose blocks are already gone; on
  // a loaded buffer the blocks would leak. Entry and instance become -1 because 0 is a valid
  // number for both.
  std::memset(w, 0, sizeof *w);
  w->inst = -1;
  w->doc = FW_DOC_END;
  w->pos = FW_POS_END;
  w->entry = -1;
  // -1 marks a size not looked up yet; FwWrd_sizes fills it in on first use.
  w->szPost = w->szAux1 = w->szAux2 = -1;
}

// Drops the blocks and the read position but keeps `entry`, `filter`, `span`, `next` and the
// cached sizes, so the buffer can be read again and a chain can still be walked. Borrowed postings
// belong to the database and are merely forgotten.
void FwWrd_clear(_GsvRec *gsv, FwWrd *w) {
  if (!w->borrowed) FwHeapFree(gsv, w->data);
  w->borrowed = 0;
  FwHeapFree(gsv, w->aux1);
  FwHeapFree(gsv, w->aux2);
  w->data = w->aux1 = w->aux2 = nullptr;
  w->len = w->aux1len = w->aux2len = w->cur = 0;
  w->doc = FW_DOC_END;
  w->pos = FW_POS_END;
  w->inst = -1;
  w->docOpen = 0;
}

// Leaves room for FW_PSW_SPARE bytes behind the postings that `len` does not count. An aux block
// of size 0 stays null, which is not an error.
int FwWrd_alloc(_GsvRec *gsv, FwWrd *w, uint32_t bytes, uint32_t aux1, uint32_t aux2) {
  FwWrd_clear(gsv, w);
  w->data = static_cast<uint8_t *>(FwHeapAlloc(gsv, (size_t)bytes + FW_PSW_SPARE));
  if (aux1) w->aux1 = static_cast<uint8_t *>(FwHeapAlloc(gsv, aux1));
  if (aux2) w->aux2 = static_cast<uint8_t *>(FwHeapAlloc(gsv, aux2));
  if (!w->data || (aux1 && !w->aux1) || (aux2 && !w->aux2)) {
    FwWrd_clear(gsv, w);
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  w->len = bytes;
  w->aux1len = aux1;
  w->aux2len = aux2;
  return 0;
}

void FwWrd_flush(_GsvRec *gsv, FwWrd *first) {
  // The first link points at the start of the single array that holds the other buffers, so it is
  // the pointer to free. That has to wait until the loop ends, since the loop reads `next` out of
  // that array.
  FwWrd *array = first->next;
  for (FwWrd *w = first; w; w = w->next) FwWrd_clear(gsv, w);
  FwHeapFree(gsv, array);
  // Filter and span are the caller's settings, not results of a read, so they outlive the reset.
  int32_t filter = first->filter;
  uint8_t span = first->span;
  FwWrd_reset(first);
  first->filter = filter;
  first->span = span;
}

// Builds the chain from a counted list: {3, 7, 9, 12} puts entry 7 in `first` and 9 and 12 in the
// array behind it. Nothing is read yet. The caller sets `first->span` beforehand, so it is saved
// across the reset and copied to each buffer. Blocks still held by `first` are not released here.
int FwWrd_init(_GsvRec *gsv, FwDid *, FwWrd *first, const int32_t *list, int32_t filter, int loud) {
  uint8_t span = first->span;
  FwWrd_reset(first);
  first->span = span;
  first->filter = filter;
  int32_t n = list ? list[0] : 0;
  if (n <= 0) return MSG_message(gsv, MC_ERROR, MN_FW_EMPTY_LIST);
  if (n > (int32_t)FW_MAX_WORDS) {
    if (loud) MSG_message(gsv, MC_ERROR, MN_FW_WORDS_COUNT, (long)n);
    MSG_message(gsv, MC_ERROR, MN_FW_TOO_MANY_WORDS);
    // Returned as its own code so that callers such as FwWrd_multiplex can tell this limit from
    // other failures and stay quiet about it.
    return MN_FW_TOO_MANY_WORDS;
  }
  first->entry = list[1];
  if (n == 1) return 0;
  auto *more = static_cast<FwWrd *>(FwHeapAlloc(gsv, sizeof(FwWrd) * (size_t)(n - 1)));
  if (!more) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  FwWrd *prev = first;
  for (int32_t i = 0; i < n - 1; i++) {
    FwWrd_reset(&more[i]);
    more[i].entry = list[i + 2];
    more[i].filter = filter;
    more[i].span = span;
    prev->next = &more[i];
    prev = &more[i];
  }
  return 0;
}

// Reads entry `rec` of `fid` into a fresh block of its size + spare.
static int ReadBlock(_GsvRec *gsv, VDB *db, int fid, long rec, uint32_t spare, uint8_t **out, uint32_t *len) {
  // The outputs are set only on success, so a failed read leaves the caller's pointers as they
  // were. An empty entry gives a real block with length 0.
  long n = VDBF_entry_size(gsv, db, fid, rec);
  if (n < 0) return MSG_FAIL;
  auto *b = static_cast<uint8_t *>(FwHeapAlloc(gsv, (size_t)n + spare + 1));
  if (!b) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  if (n > 0 && VDBF_read_entry(gsv, db, fid, rec, b, n) < 0) {
    FwHeapFree(gsv, b);
    return MSG_FAIL;
  }
  *out = b;
  *len = (uint32_t)n;
  return 0;
}

// Loads one word: postings, then on request the qualify and location values, each from its own
// field under the same entry number. Zones have postings alone, taken from the zone field. A
// failure at any step drops what was loaded, so the buffer is either complete or empty.
static int read_word(_GsvRec *gsv, FwDid *did, FwWrd *w, int qual, int loc, uint32_t spare,
                     bool in_place) {
  FwWrd_clear(gsv, w);
  int fid = w->span ? did->zoneFid : did->postFid;
  if (fid < 0 || w->entry < 0) return MSG_FAIL;
  const uint8_t *at = nullptr;
  long n = 0;
  // Three outcomes: above 0 the entry can be viewed where it lies, 0 means it has to be copied,
  // below 0 is a failure. Without `in_place` the 0 leads straight to the copy. A view gets no
  // spare bytes behind it, whatever `spare` asks for.
  int rc = in_place ? VDBF_view_entry(gsv, did->db, fid, w->entry, &at, &n) : 0;
  if (rc > 0) {
    w->data = const_cast<uint8_t *>(at);  // only read (see FwWrd::borrowed)
    w->len = (uint32_t)n;
    w->borrowed = 1;
  } else if (rc == 0) {
    rc = ReadBlock(gsv, did->db, fid, w->entry, spare, &w->data, &w->len);
  }
  if (rc >= 0 && !w->span && qual && did->qualFid >= 0 && did->qualWidth)
    rc = ReadBlock(gsv, did->db, did->qualFid, w->entry, 0, &w->aux1, &w->aux1len);
  if (rc >= 0 && !w->span && loc && did->locFid >= 0 && did->locWidth)
    rc = ReadBlock(gsv, did->db, did->locFid, w->entry, 0, &w->aux2, &w->aux2len);
  if (rc < 0) FwWrd_clear(gsv, w);
  return rc < 0 ? MSG_FAIL : 0;
}

// The postings are a copy owned by the buffer, so they may be changed in place and have `spare`
// bytes behind them.
int FwWrd_read(_GsvRec *gsv, FwDid *did, FwWrd *w, int qual, int loc, uint32_t spare) {
  return read_word(gsv, did, w, qual, loc, spare, false);
}

// The postings may point into the database's own memory, so they must not be written to or relied
// on for spare bytes.
int FwWrd_read_in_place(_GsvRec *gsv, FwDid *did, FwWrd *w, int qual, int loc, uint32_t spare) {
  return read_word(gsv, did, w, qual, loc, spare, true);
}

// Largest value the size column of `fid` can hold (65535 for a 2-byte
// column, 2^32 - 1 for a 4-byte one).
static uint64_t SizeLimit(_GsvRec *gsv, VDB *db, int fid) {
  std::string sz = std::string(VDBF_name(gsv, db, fid)) + "_SZ";
  int szid = VDBN_id_quiet(gsv, db, sz.c_str());
  // Without a size column, or with one of 4 bytes or more, the answer is the largest uint32_t,
  // which no record length can exceed. A 3-byte column gives 16777215.
  int width = szid >= 0 ? VDBF_physical_width(gsv, db, szid) : 4;
  if (width <= 0 || width >= 4) return 0xFFFFFFFFull;
  return (1ull << (8 * width)) - 1;
}

static int WriteBlock(_GsvRec *gsv, VDB *db, int fid, long rec, const uint8_t *p, uint32_t len) {
  // every size column holds 255: only longer records look the column up
  if (len > 0xFF && len > SizeLimit(gsv, db, fid))
    return MSG_message(gsv, MC_ERROR, MN_FW_RECORD_BAD, VDBF_name(gsv, db, fid), (long)len);
  // An empty record may come with a null pointer, as an aux block of size 0 does; the write is
  // given the address of a real byte instead.
  static const uint8_t none = 0;
  return VDBF_write_entry(gsv, db, fid, rec, len ? p : &none, len) < 0 ? MSG_FAIL : 0;
}

// Stores the blocks under one entry number and stops at the first failure; fields written before
// it stay written. The word goes last, with its closing zero, and a null `word` leaves the stored
// text alone, which PackOne relies on.
int FwWrd_write(_GsvRec *gsv, FwDid *did, FwWrd *w, long entry, int wordFid, const char *word) {
  int fid = w->span ? did->zoneFid : did->postFid;
  if (fid < 0) return MSG_FAIL;
  int rc = WriteBlock(gsv, did->db, fid, entry, w->data, w->len);
  if (rc >= 0 && !w->span && did->qualFid >= 0 && did->qualWidth)
    rc = WriteBlock(gsv, did->db, did->qualFid, entry, w->aux1, w->aux1len);
  if (rc >= 0 && !w->span && did->locFid >= 0 && did->locWidth)
    rc = WriteBlock(gsv, did->db, did->locFid, entry, w->aux2, w->aux2len);
  if (rc >= 0 && word && wordFid >= 0)
    rc = VDBF_write_entry(gsv, did->db, wordFid, entry, word, (long)std::strlen(word) + 1) < 0 ? MSG_FAIL : 0;
  return rc;
}

// Yields the largest size of each kind over the chain, not the sum: postings of 40, 100 and 60
// bytes give 100. Sizes are kept in the buffers, so a second call does not ask the database again.
int FwWrd_sizes(_GsvRec *gsv, FwDid *did, FwWrd *chain, long *post, long *qual, long *loc) {
  *post = *qual = *loc = 0;
  for (FwWrd *w = chain; w; w = w->next) {
    int fid = w->span ? did->zoneFid : did->postFid;
    if (w->szPost < 0) w->szPost = VDBF_entry_size(gsv, did->db, fid, w->entry);
    if (w->szPost < 0) return MSG_FAIL;
    if (w->szAux1 < 0) w->szAux1 = (did->qualFid >= 0 && !w->span) ? VDBF_entry_size(gsv, did->db, did->qualFid, w->entry) : 0;
    if (w->szAux2 < 0) w->szAux2 = (did->locFid >= 0 && !w->span) ? VDBF_entry_size(gsv, did->db, did->locFid, w->entry) : 0;
    if (w->szAux1 < 0 || w->szAux2 < 0) return MSG_FAIL;
    *post = std::max(*post, w->szPost);
    *qual = std::max(*qual, w->szAux1);
    *loc = std::max(*loc, w->szAux2);
  }
  return 0;
}

// Values are indexed by cell number but written in chain order, which lines them up with the
// encoded instances. For the chain 5, 2 and width 2, values[5] goes to byte 0 and values[2] to
// byte 2, and the result is 2. `out` must have room for the whole chain.
int FwWrd_transfer(const uint32_t *values, const FwInvCell *cells, int32_t head, int width, uint8_t *out) {
  int n = 0;
  for (int32_t i = head; i >= 0; i = cells[i].next, n++) FwPutN(out + (size_t)n * (size_t)width, width, values[i]);
  return n;
}

// ----------------------------------------------------------------- reader

int FwDid_init(_GsvRec *gsv, FwDid *did, VDB *db, const FwDidAccess *access, int loadLoc) {
  std::memset(did, 0, sizeof *did);
  did->db = db;
  // Field numbers start at -1 because 0 counts as a valid field in the tests elsewhere.
  did->qualFid = did->locFid = did->zoneFid = -1;
  // The field that is present picks the driver for all later work. FWCOUNT is asked for first, so
  // it wins if both fields exist.
  int fid = VDBN_id_quiet(gsv, db, "FWCOUNT");
  if (fid >= 0) {
    did->drv = &FwDrvWct;
  } else if ((fid = VDBN_id_quiet(gsv, db, "FWDATA")) >= 0) {
    did->drv = &FwDrvPsw;
  } else {
    return MSG_message(gsv, MC_ERROR, MN_FW_NO_POSTINGS, VDB_name(gsv, db));
  }
  did->postFid = fid;
  did->zoneFid = VDBN_id_quiet(gsv, db, "FWZONEDATA");
  if (did->zoneFid < 0) did->zoneFid = -1;
  if (FW_access_fwaux(gsv, db, 1, &did->qualFid, &did->qualWidth) < 0) return MSG_FAIL;
  // Without `loadLoc` the location field stays -1, and then FwWrd_read skips locations and
  // FwWrd_write does not store them either.
  if (loadLoc && FW_access_fwaux(gsv, db, 0, &did->locFid, &did->locWidth) < 0) return MSG_FAIL;
  if (access) {
    did->base = access->base;
    did->cbMode = access->cbMode;
    did->cb = access->cb;
    did->cbData = access->cbData;
    did->ctx[0] = access->ctx[0];
    did->ctx[1] = access->ctx[1];
  }
  // Comes after the access settings so that an explicit mode wins. An index with qualify values
  // but no stated mode compares them with the filter for equality.
  if (did->cbMode == 0 && did->qualFid >= 0 && did->qualWidth) did->cbMode = FW_FILTER_EQUAL;
  return 0;
}

// Lays out one instance as the fixed record that callbacks receive. FwDid_make_callback and
// FwDid_notes_qualify read it back by the same offsets, so all three must change together.
void FwDid_record(const FwDid *did, const FwWrd *w, uint32_t aux, uint8_t *rec) {
  std::memset(rec, 0, FW_CALLBACK_RECSIZE);
  FwPut16(rec, FW_CALLBACK_RECSIZE);
  rec[2] = 'V';
  rec[3] = 1;
  FwPut32(rec + 4, did->ctx[0]);
  FwPut32(rec + 8, did->ctx[1]);
  FwPut32(rec + 12, (uint32_t)w->filter);
  FwPut32(rec + 16, aux);
  FwPut32(rec + 20, w->doc + did->base);
  // A driver with a nonzero low flag byte has a single running position, stored whole at 24.
  // Otherwise the position is split: 0x00030205 becomes paragraph 3, sentence 2, word 5. The form
  // not used stays zero from the memset.
  if (did->drv && did->drv->flags & 0xFF) {
    FwPut32(rec + 24, w->pos);
  } else {
    FwPut16(rec + 28, w->pos >> 16);
    FwPut16(rec + 30, w->pos >> 8 & 0xFF);
    FwPut16(rec + 32, w->pos & 0xFF);
  }
}

// Works from the record alone, without the word buffer. The built-in tests answer 100 or 0; in the
// remaining modes the application's own result is passed on.
int FwDid_make_callback(_GsvRec *gsv, FwDid *did, const uint8_t *rec) {
  uint32_t filter = FwGet32(rec + 12), aux = FwGet32(rec + 16);
  switch (did->cbMode) {
    case FW_FILTER_EQUAL:
      return aux == filter ? 100 : 0;
    case FW_FILTER_BITS:
      return (aux & filter) ? 100 : 0;
    case FW_FILTER_NOTES:
      return FwDid_notes_qualify(gsv, did, rec);
    default:
      return ZelMakeCallBackX(gsv, 8, did->cb, (intptr_t)did->cbData, (intptr_t)rec, 0, 0, 0);
  }
}

// Decides whether the current instance of `w` passes the filter. The two value tests are answered
// here without building a record, as this runs per instance; they must agree with
// FwDid_make_callback. An instance without a qualify value counts as 0, so under the equality test
// it passes a filter of 0.
int FwDid_accept(_GsvRec *gsv, FwDid *did, FwWrd *w) {
  uint32_t aux = FwAuxGet(w->aux1, w->aux1len, did->qualWidth, w->inst);
  if (did->cbMode == FW_FILTER_EQUAL) return aux == (uint32_t)w->filter;
  if (did->cbMode == FW_FILTER_BITS) return (aux & (uint32_t)w->filter) != 0;
  uint8_t rec[FW_CALLBACK_RECSIZE];
  FwDid_record(did, w, aux, rec);
  return FwDid_make_callback(gsv, did, rec) != 0;
}

// ----------------------------------------------------------- notes test

namespace {
FwNotesHooks g_notes = {};
}

// The hooks are copied, so the caller's structure need not live on; null removes them.
void FwDid_set_notes_hooks(const FwNotesHooks *hooks) { g_notes = hooks ? *hooks : FwNotesHooks{}; }

// Finds the field that covers `key`. After a 6-byte head (count, unit, shift) come 4-byte pairs of
// start and field number. The last start not above the key wins, and neighbouring pairs of the
// same field are joined backwards. With shift 0 and pairs (0,1) (10,2) (20,2) (30,3), key 25 gives
// field 2, offset 15 from start 10, and run 2.
int FwDid_notes_lookup(const uint8_t *v, size_t len, uint32_t key, int *field, uint32_t *offset, int *run) {
  if (!v || len < 6) return MSG_FAIL;
  uint32_t count = FwGet16(v), shift = FwGet16(v + 4);
  if (6 + 4 * (size_t)count > len) return MSG_FAIL;
  // The offset below is computed in 32 bits, where a shift of 32 or more is undefined.
  if (shift > 31) return MSG_FAIL;
  int found = -1;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t start = (uint64_t)FwGet16(v + 6 + 4 * i) << shift;
    // Stopping here needs the starts in ascending order.
    if (start > key) break;
    found = (int)i;
  }
  // An empty table, or a key before the first start, belongs to no field.
  if (found < 0) return -1;
  int fnum = FwGet16(v + 6 + 4 * found + 2);
  int first = found;
  while (first > 0 && FwGet16(v + 6 + 4 * (first - 1) + 2) == fnum) first--;
  if (field) *field = fnum;
  if (offset) *offset = key - ((uint32_t)FwGet16(v + 6 + 4 * first) << shift);
  if (run) *run = found - first + 1;
  return 0;
}

int FwDid_notes_qualify(_GsvRec *gsv, FwDid *did, const uint8_t *rec) {
  if (!g_notes.read) return MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "_notes_fieldpara");
  const uint8_t *v = nullptr;
  size_t len = 0;
  void *handle = nullptr;
  // A document whose table cannot be read does not match; it is not treated as an error.
  if (g_notes.read(gsv, FwGet32(rec + 20), &v, &len, &handle) < 0) return 0;
  bool words = len >= 4 && FwGet16(v + 2) == 2;
  uint32_t key = words ? FwGet32(rec + 24) : FwGet16(rec + 28);
  // A table counted in words needs a word number. For a driver with split positions the slot at 24
  // is zero, so the word part at 32 is used instead.
  if (did->drv && !(did->drv->flags & 0xFF) && words) key = FwGet16(rec + 32);
  int field = -1;
  int rc = FwDid_notes_lookup(v, len, key, &field, nullptr, nullptr);
  if (g_notes.release) g_notes.release(gsv, handle);
  // The filter holds the field number plus one: filter 3 accepts field 2, and filter 0 matches no
  // field.
  return rc == 0 && field == (int)FwGet32(rec + 12) - 1 ? 100 : 0;
}

// ---------------------------------------------------- list operations

static const FwDrv *DrvFor(const FwDid *did, const FwWrd *w) { return w->span ? &FwDrvWct : did->drv; }

// Merges the listed words into one record held by `first`, which the caller then owns and must
// clear. On failure the whole chain is released and `first` is reset. `quiet` silences only the
// two size limits, which a caller may expect to hit; other failures are still reported.
int FwWrd_multiplex(_GsvRec *gsv, FwDid *did, FwWrd *first, const int32_t *list, int32_t filter, int quiet) {
  int rc = FwWrd_init(gsv, did, first, list, filter, !quiet);
  if (rc >= 0) rc = DrvFor(did, first)->multiplex(gsv, did, first);
  if (rc < 0) {
    FwWrd_flush(gsv, first);
    if (!(quiet && (rc == MN_FW_TOO_MANY_WORDS || rc == MN_FW_MULTIPLEX_SIZE)))
      MSG_message(gsv, MC_ERROR, MN_FW_MULTIPLEX_FAILED, VDB_name(gsv, did->db));
    return rc;
  }
  // The merged record stays in the first buffer; the others go.
  FwWrd *array = first->next;
  // FwWrd_flush would release the merged record as well, so the rest of the chain is taken down by
  // hand.
  for (FwWrd *w = array; w; w = w->next) FwWrd_clear(gsv, w);
  FwHeapFree(gsv, array);
  first->next = nullptr;
  return 0;
}

long FwWrd_bits(_GsvRec *gsv, FwDid *did, const int32_t *list, int32_t filter, FwBitsArg *arg) {
  FwWrd first;
  FwWrd_reset(&first);
  long rc = FwWrd_init(gsv, did, &first, list, filter, 1);
  if (rc >= 0) rc = did->drv->bits(gsv, did, &first, arg);
  // Runs on success and failure alike, since the driver may have loaded any part of the chain. Too
  // many words has already been reported by FwWrd_init and gets no second message.
  FwWrd_flush(gsv, &first);
  if (rc < 0 && rc != MN_FW_TOO_MANY_WORDS) MSG_message(gsv, MC_ERROR, MN_FW_BITS_FAILED, VDB_name(gsv, did->db));
  return rc;
}

void FwHlInst_free(_GsvRec *gsv, FwHlInst *list) {
  while (list) {
    FwHlInst *n = list->next;
    FwHeapFree(gsv, list->text);
    FwHeapFree(gsv, list);
    list = n;
  }
}

// The "%s_SZ" value of the word (or zone) entry, less one; 0 without it.
static uint16_t WordLen(_GsvRec *gsv, FwDid *did, const FwWrd *w) {
  int fid = VDBN_id_quiet(gsv, did->db, w->span ? "FWZONE_SZ" : "FWWORD_SZ");
  long v = 0;
  // FwWrd_write stores the closing zero with the word, so a stored size of 6 means 5 letters. A
  // size below 1 gives 0 here instead of wrapping to 65535.
  if (fid < 0 || VDBF_read_integer(gsv, did->db, fid, w->entry, &v) < 0 || v < 1) return 0;
  return (uint16_t)(v - 1);
}

// Sorts a list of highlight records by position (stable).
static int SortHl(_GsvRec *gsv, FwHlInst **list, long n) {
  // `n` must be the exact length of the list, as it sizes the array. If memory runs out the list
  // is left as it was, still owned by the caller. Being stable, the sort keeps records at one
  // position in the order of their words.
  if (n < 2) return 0;
  auto **a = static_cast<FwHlInst **>(FwHeapAlloc(gsv, sizeof(FwHlInst *) * (size_t)n));
  if (!a) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  long i = 0;
  for (FwHlInst *h = *list; h; h = h->next) a[i++] = h;
  std::stable_sort(a, a + n, [](const FwHlInst *x, const FwHlInst *y) { return x->pos < y->pos; });
  for (i = 0; i + 1 < n; i++) a[i]->next = a[i + 1];
  // The record now last may still point at one that moved ahead of it; without this cut the list
  // would loop.
  a[n - 1]->next = nullptr;
  *list = a[0];
  FwHeapFree(gsv, a);
  return 0;
}

// Lists the instances of a chain in one document: each word is read, moved forward to the document
// and popped until another document or the end appears. On failure the partial list is freed here,
// while the word buffers are left to the flush in FwWrd_hlinst.
static int HlInstGeneric(_GsvRec *gsv, FwDid *did, FwWrd *chain, uint32_t doc, FwHlInst **out) {
  FwHlInst *head = nullptr, **tail = &head;
  long n = 0;
  int words = 0;
  for (FwWrd *w = chain; w; w = w->next, words++) {
    const FwDrv *drv = DrvFor(did, w);
    if (drv->read(gsv, did, w, 3) < 0) goto fail;
    // A word that does not occur in the document is normal, so the next word is tried.
    if (drv->skip(gsv, did, w, doc) < 0) continue;
    uint16_t len = WordLen(gsv, did, w);
    int32_t ordinal = 0;
    while (drv->pop(gsv, did, w) == 0 && w->doc == doc) {
      auto *h = static_cast<FwHlInst *>(FwHeapAlloc(gsv, sizeof(FwHlInst)));
      if (!h) {
        MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
        goto fail;
      }
      std::memset(h, 0, sizeof *h);
      h->pos = w->pos;
      // In ordinal mode a record tells which occurrence of which word entry it is. Otherwise it
      // carries the end position of a zone, or the location value of a word.
      if (did->ordinal) {
        h->v1 = (uint32_t)ordinal++;
        h->v2 = (uint32_t)w->entry;
      } else {
        h->v1 = w->span ? w->spanEnd : FwAuxGet(w->aux2, w->aux2len, did->locWidth, w->inst);
      }
      h->len = len;
      *tail = h;
      tail = &h->next;
      n++;
    }
  }
  // One word yields its instances in position order already; only several words need sorting
  // together.
  if (words > 1 && SortHl(gsv, &head, n) < 0) goto fail;
  *out = head;
  return 0;
fail:
  FwHlInst_free(gsv, head);
  *out = nullptr;
  return MSG_FAIL;
}

int FwWrd_hlinst(_GsvRec *gsv, FwDid *did, const int32_t *list, uint32_t doc, FwHlInst **out, int quiet) {
  *out = nullptr;
  FwWrd first;
  FwWrd_reset(&first);
  int rc = FwWrd_init(gsv, did, &first, list, 0, !quiet);
  if (rc >= 0) {
    const FwDrv *drv = DrvFor(did, &first);
    rc = drv->hlinst ? drv->hlinst(gsv, did, &first, doc, out) : HlInstGeneric(gsv, did, &first, doc, out);
  }
  FwWrd_flush(gsv, &first);
  if (rc < 0 && !(quiet && (rc == MN_FW_TOO_MANY_WORDS || rc == MN_FW_MULTIPLEX_SIZE)))
    MSG_message(gsv, MC_ERROR, MN_FW_HLINST_FAILED, VDB_name(gsv, did->db));
  return rc;
}

// Lists all words of one document, each record with its own copy of the text, freed by
// FwHlInst_free. The index is ordered by word, so each word's postings are read and the cost
// follows the size of the index, not of the document. One word's blocks are held at a time.
int FwDid_allinst(_GsvRec *gsv, FwDid *did, uint32_t doc, FwHlInst **out) {
  *out = nullptr;
  int wf = VDBN_id_quiet(gsv, did->db, "FWWORD");
  if (wf < 0) return MSG_message(gsv, MC_ERROR, MN_FW_HLINST_FAILED, VDB_name(gsv, did->db));
  long words = VDBF_num_entries(gsv, did->db, wf);
  FwHlInst *head = nullptr, **tail = &head;
  long n = 0;
  std::string text;
  for (long e = 0; e < words; e++) {
    FwWrd w;
    FwWrd_reset(&w);
    w.entry = (int32_t)e;
    const FwDrv *drv = DrvFor(did, &w);
    bool ok = drv->read(gsv, did, &w, 3) >= 0;
    if (ok && drv->skip(gsv, did, &w, doc) >= 0) {
      long size = VDBF_entry_size(gsv, did->db, wf, e);
      text.assign(size > 0 ? (size_t)size : 0, '\0');
      ok = size >= 0 && (size == 0 || VDBF_read_entry(gsv, did->db, wf, e, text.data(), size) >= 0);
      // The stored entry includes its closing zero; cutting at the first zero leaves the bare
      // word.
      text.resize(std::strlen(text.c_str()));
      uint16_t len = WordLen(gsv, did, &w);
      while (ok && drv->pop(gsv, did, &w) == 0 && w.doc == doc) {
        auto *h = static_cast<FwHlInst *>(FwHeapAlloc(gsv, sizeof(FwHlInst)));
        char *copy = h ? static_cast<char *>(FwHeapAlloc(gsv, text.size() + 1)) : nullptr;
        // Covers both allocations, since `copy` is null when `h` is; freeing a null `h` is
        // harmless.
        if (!copy) {
          FwHeapFree(gsv, h);
          MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
          ok = false;
          break;
        }
        std::memset(h, 0, sizeof *h);
        std::memcpy(copy, text.c_str(), text.size() + 1);
        h->pos = w.pos;
        h->v1 = FwAuxGet(w.aux2, w.aux2len, did->locWidth, w.inst);
        h->len = len;
        h->text = copy;
        *tail = h;
        tail = &h->next;
        n++;
      }
    }
    FwWrd_clear(gsv, &w);
    if (!ok) {
      FwHlInst_free(gsv, head);
      return MSG_message(gsv, MC_ERROR, MN_FW_HLINST_FAILED, VDB_name(gsv, did->db));
    }
  }
  if (SortHl(gsv, &head, n) < 0) {
    FwHlInst_free(gsv, head);
    return MSG_FAIL;
  }
  *out = head;
  return 0;
}

// Reads a record, lets the driver drop deleted documents and renumber the rest, and writes it back
// under the same entry. If reading or packing fails nothing is written, so the stored record stays
// as it was. The driver's own result is passed on when it is not negative.
static long PackOne(_GsvRec *gsv, FwDid *did, long entry, const uint8_t *deleted, const uint16_t *delta, bool span) {
  FwWrd w;
  FwWrd_reset(&w);
  w.entry = (int32_t)entry;
  w.span = span;
  const FwDrv *drv = DrvFor(did, &w);
  long rc = drv->read(gsv, did, &w, 3);
  if (rc >= 0) rc = span ? drv->zone_pack(gsv, did, &w, deleted, delta) : drv->pack(gsv, did, &w, deleted, delta);
  if (rc >= 0 && FwWrd_write(gsv, did, &w, entry, -1, nullptr) < 0) rc = MSG_FAIL;
  FwWrd_clear(gsv, &w);
  return rc < 0 ? MSG_FAIL : rc;
}

long FwWrd_pack(_GsvRec *gsv, FwDid *did, long entry, const uint8_t *deleted, const uint16_t *delta) {
  return PackOne(gsv, did, entry, deleted, delta, false);
}

long FwWrd_zone_pack(_GsvRec *gsv, FwDid *did, long entry, const uint8_t *deleted, const uint16_t *delta) {
  return PackOne(gsv, did, entry, deleted, delta, true);
}

// Encodes one word's cells into `w` and adds the qualify and location values in the same order.
// The links in `cells` are turned round for good: a chain 7, 4, 1 becomes 1, 4, 7, and the
// caller's `head` is then its last cell.
int FwWrd_compress(_GsvRec *gsv, FwDid *did, FwWrd *w, FwInvCell *cells, int32_t head, const FwLimit *limit,
                   const char *word, const uint32_t *qualVals, const uint32_t *locVals) {
  // Reverse the newest-first chain into position order, counting.
  long insts = 0, docs = 0;
  int32_t prev = -1;
  uint32_t lastDoc = FW_DOC_END;
  bool start = true;
  for (int32_t i = head; i >= 0;) {
    int32_t nx = cells[i].next;
    cells[i].next = prev;
    prev = i;
    i = nx;
  }
  head = prev;
  for (int32_t i = head; i >= 0; i = cells[i].next) {
    insts++;
    // Counts changes of document, so the cells of a document must lie together. A zone takes two
    // cells, and only its opening one is looked at: cells in documents 3, 3, 5, 5 make 2 documents
    // and, after the halving below, 2 instances.
    if ((!w->span || start) && cells[i].doc != lastDoc) {
      docs++;
      lastDoc = cells[i].doc;
    }
    start = !start;
  }
  if (w->span) insts /= 2;
  const FwDrv *drv = DrvFor(did, w);
  int rc = drv->compress(gsv, w, cells, head, docs, insts, limit);
  if (rc < 0) return rc;
  if (rc == 2) MSG_message(gsv, MC_WARNING, MN_FW_TOO_LARGE, word ? word : "", insts, docs);
  // Values are stored only beside a full encoding, one per instance; with the other results the
  // number of values would have no matching instances to rely on.
  if (rc == 0 && !w->span && head >= 0) {
    int qw = did->qualWidth, lw = did->locWidth;
    if ((qw && qualVals) || (lw && locVals)) {
      uint32_t q = qualVals && qw ? (uint32_t)(insts * qw) : 0, l = locVals && lw ? (uint32_t)(insts * lw) : 0;
      uint8_t *qa = q ? static_cast<uint8_t *>(FwHeapAlloc(gsv, q)) : nullptr;
      uint8_t *la = l ? static_cast<uint8_t *>(FwHeapAlloc(gsv, l)) : nullptr;
      // Both blocks must exist before either replaces an old one, so that the buffer does not end
      // up with values of one kind only.
      if ((q && !qa) || (l && !la)) {
        FwHeapFree(gsv, qa);
        FwHeapFree(gsv, la);
        FwWrd_clear(gsv, w);
        return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
      }
      if (qa) FwWrd_transfer(qualVals, cells, head, qw, qa);
      if (la) FwWrd_transfer(locVals, cells, head, lw, la);
      FwHeapFree(gsv, w->aux1);
      FwHeapFree(gsv, w->aux2);
      w->aux1 = qa;
      w->aux1len = q;
      w->aux2 = la;
      w->aux2len = l;
    }
  }
  // A result of 1 reaches the caller only when the limit does not ask for a stop word; otherwise
  // it counts as success, as does a record reported as too large.
  if (rc == 1 && !(limit && limit->stop)) return 1;
  return 0;
}

// Joins the records of one word from `n` indexes into `out`. Sizes are checked before anything is
// read: a record no longer than the driver's stop length stands for a stop word, and one such
// input makes the joined word a stop word too.
long FwWrd_append(_GsvRec *gsv, FwDid *target, FwWrd *out, FwDid *const *dids, const long *entries,
                  const uint32_t *bases, int n, const uint8_t *deleted, uint32_t limit, const char *word) {
  const FwDrv *drv = DrvFor(target, out);
  uint32_t stopLen = drv->flags >> 8 & 0xFF;
  int fid = out->span ? -1 : 0;
  (void)fid;
  for (int i = 0; i < n; i++) {
    int pf = out->span ? dids[i]->zoneFid : dids[i]->postFid;
    long sz = VDBF_entry_size(gsv, dids[i]->db, pf, entries[i]);
    if (sz < 0) return MSG_FAIL;
    if (sz <= (long)stopLen) {
      MSG_message(gsv, MC_WARNING, MN_FW_APPEND_STOP, word ? word : "", 0L);
      return drv->stopword(gsv, out);
    }
  }
  auto *in = static_cast<FwWrd *>(FwHeapAlloc(gsv, sizeof(FwWrd) * (size_t)n));
  auto **inp = static_cast<FwWrd **>(FwHeapAlloc(gsv, sizeof(FwWrd *) * (size_t)n));
  if (!in || !inp) {
    FwHeapFree(gsv, in);
    FwHeapFree(gsv, inp);
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  long rc = 0;
  // All buffers are reset before the first read, so the clearing loop at the end can run over all
  // `n` even when a read fails halfway.
  for (int i = 0; i < n; i++) {
    FwWrd_reset(&in[i]);
    in[i].entry = (int32_t)entries[i];
    in[i].span = out->span;
    inp[i] = &in[i];
  }
  for (int i = 0; i < n && rc >= 0; i++) rc = drv->read(gsv, dids[i], &in[i], 3);
  if (rc >= 0) rc = drv->append(gsv, target, out, inp, bases, n, deleted, limit);
  // A positive result is the driver's sign that the limit was met; it is reported and returned,
  // and is not a failure.
  if (rc > 0) MSG_message(gsv, MC_WARNING, MN_FW_APPEND_LIMIT, word ? word : "", rc);
  for (int i = 0; i < n; i++) FwWrd_clear(gsv, &in[i]);
  FwHeapFree(gsv, in);
  FwHeapFree(gsv, inp);
  return rc;
}

// -------------------------------------------------------- renumbering

uint16_t *FwDelta_init(_GsvRec *gsv, const uint8_t *deleted, uint32_t docs) {
  // every number a record can name has its entry: those past the
  // partition's documents (a damaged record's) are dropped like deleted
  // ones, and their bits are never read
  docs = std::min<uint32_t>(docs, FW_DOC_END);
  // The table covers each value up to FW_DOC_END, so a lookup by any such document number stays
  // inside it. With 4 documents of which number 1 is deleted it reads 0, FW_DOC_END, 1, 2, and
  // FW_DOC_END from there on.
  auto *t = static_cast<uint16_t *>(FwHeapAlloc(gsv, sizeof(uint16_t) * (FW_DOC_END + 1)));
  if (!t) {
    MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    return nullptr;
  }
  std::fill(t + docs, t + FW_DOC_END + 1, uint16_t(FW_DOC_END));
  uint32_t gone = 0;
  for (uint32_t d = 0; d < docs; d++) {
    // One bit per document, lowest bit first: document 10 is bit 2 of byte 1. A null bitmap means
    // nothing is deleted, and the numbers stay as they are.
    if (deleted && (deleted[d >> 3] & (1u << (d & 7)))) {
      t[d] = FW_DOC_END;
      gone++;
    } else {
      t[d] = (uint16_t)(d - gone);
    }
  }
  return t;
}

void FwDelta_destroy(_GsvRec *gsv, uint16_t *delta) { FwHeapFree(gsv, delta); }
