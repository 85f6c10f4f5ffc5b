// fwdrv.h - posting records of the full-word index: the two encodings, the
// word buffers that carry one word's postings, and the reader bound to one
// index database.
//
// Stored formats (byte-exact, independent of the host):
//
//   psw (field FWDATA) - positions as paragraph / sentence / word:
//     record  = block* FF FF
//     block   = doc:u16 LE, instance*, [FE], FF
//     instance= FE* P S W     paragraph = base + P (P 0..253); each FE adds
//                             254 to the base, which starts at 0 per block
//     A FE is written before a block's closing FF when that FF would fall
//     at a record offset whose low 16 bits are 0xFFFE. The stop word is
//     FF FF; a pack that keeps nothing writes FF FF FF FF.
//
//   wct (fields FWCOUNT, FWZONEDATA, span lists) - positions as word counts:
//     numbers are 7-bit groups, lowest first, top bit set on all but the
//     last byte; the fourth byte holds 8 bits (29 bits in all).
//     record  = firstdoc (inst-delta* 0) (doc-delta inst-delta* 0)*
//     span    = [marker 1..3] (start - prevstart + 4) length
//     The stop word is the empty record; a pack that keeps nothing writes
//     the number 65535 (FF FF 03).
//
// Readers keep spare bytes behind every record they load: FF FF FF FF for
// psw and FF FF 03 00 for wct (a document difference of 65535 ends the
// record). Every cursor is also clamped to the stored length, so a record
// cut short or missing its terminator reads as "end", never past its block;
// that is what lets a search walk a record where it lies in a mapping of
// its file (FW_READ_IN_PLACE), with no spare bytes behind it.
//
// Aux arrays: one value per instance, in instance order, 1..4 bytes LE
// (qualify and location); an instance's value is found by its running
// instance number, so every operation that drops instances drops their aux
// values too. Span records carry none.
//
// Document numbers inside records are partition-relative 0..65534; 65535
// is "no document" / end. The reader's base turns them into document ids.
#ifndef ZEL_ENGINE_INDEX_FWDRV_H
#define ZEL_ENGINE_INDEX_FWDRV_H

#include <cstddef>
#include <cstdint>

#include "engine/base/drivers/zelsvc.h"

struct _GsvRec;
struct VDB;
struct FwDid;
struct FwWrd;
struct FwBuf;

enum : uint32_t {
  FW_DOC_END = 65535,        // no document / end of a record
  FW_POS_END = 0xFFFFFFFFu,  // position after the last instance
  FW_MAX_WORDS = 10000,      // words of one chain
  FW_MULTIPLEX_MAX = 0x400000,  // bytes of multiplex input
  FW_PSW_SPARE = 4,          // spare bytes behind a loaded record
  FW_WCT_SPARE = 4,
  FW_PSW_ESC = 254,          // paragraph-base escape
  FW_PSW_END = 255,          // block end
  FW_WCT_SPAN_BIAS = 4,      // span starts are written + 4 (1..3 are markers)
  FW_VAR_MAX = (1u << 29) - 1,  // the largest wct number (4 bytes)
  FW_SPAN_STEP = FW_VAR_MAX - FW_WCT_SPAN_BIAS,  // longest span start step and piece
  FW_CALLBACK_RECSIZE = 36,  // instance record handed to the application
};

// Flags of a driver's read (FwDrv::read's `aux`): the qualify and location
// values loaded with the postings, and the postings walked where they lie
// when the database's reads are mapped (the buffer is then only read by
// the driver's skip, pop, tally and collect, never written or handed on).
enum : int {
  FW_READ_QUAL = 1,
  FW_READ_LOC = 2,
  FW_READ_IN_PLACE = 4,
};

// Instance-filter modes of a reader (FwDid::cbMode).
enum : int {
  FW_FILTER_EQUAL = -1,  // aux value == filter value
  FW_FILTER_BITS = -2,   // aux value & filter value != 0
  FW_FILTER_NOTES = -3,  // the notes test on "_notes_fieldpara"
};

// One cell of the inverter's instance list: next cell (-1 ends), position,
// document. `flags` carries the span-closing flag value (2 = marker).
struct FwInvCell {
  int32_t next;
  int32_t pos;
  uint16_t doc;
  uint16_t flags;
};
static_assert(sizeof(FwInvCell) == 12, "inverter cells are 12 bytes");

// One instance as a record's pieces are encoded from it: a cell without
// its link.
struct FwInst {
  int32_t pos;
  uint16_t doc;
  uint16_t flags;
};
static_assert(sizeof(FwInst) == 8, "instances are 8 bytes");

// The limit of one record: maximum bytes, and whether an oversized or
// empty word becomes the stop-word record.
struct FwLimit {
  uint32_t max;
  uint8_t stop;
};

// Word buffer: one word's postings being read or written.
struct FwWrd {
  FwWrd *next;        // next buffer of a chain
  int32_t inst;       // running instance number, -1 before the first
  uint32_t pos;       // current position (psw: P << 16 | S << 8 | W)
  uint32_t spanEnd;   // current span's last position (spans)
  uint16_t doc;       // current document, FW_DOC_END at the end
  uint32_t pbase;     // running paragraph base (psw) / previous position (wct)
  int32_t entry;      // word entry in FWWORD (or FWZONE for spans)
  int32_t filter;     // instance-filter value, 0 = none
  uint8_t *data;      // postings block (len stored bytes + spare)
  uint32_t cur, len;  // cursor and stored length
  uint8_t *aux1;      // qualify values
  uint32_t aux1len;
  uint8_t *aux2;      // location values
  uint32_t aux2len;
  uint8_t span;       // span data (zones)
  uint8_t marker;     // marker of the current span (0 = none)
  uint8_t docOpen;    // cursor is inside the current document's block
  uint8_t borrowed;   // data lies in a mapping of the file: read only, not freed
  // entry sizes asked of the database once (-1 = not asked)
  long szPost, szAux1, szAux2;
};

// Application instance callback: (callback data, 36-byte record) -> 0 to
// reject the instance, non-zero to accept it.
typedef int (*FwInstCallback)(void *data, const uint8_t *record);

// Reader options handed to FwDid_init.
struct FwDidAccess {
  uint32_t base;       // added to partition document numbers
  int cbMode;          // 0 none, FW_FILTER_*, or 1 = application callback
  ZelAnyFn cb;         // application callback (FwInstCallback shape)
  void *cbData;
  uint32_t ctx[2];     // two words of the caller's evaluation context
};

struct FwDrv;

// The document-instance reader of one index database.
struct FwDid {
  const FwDrv *drv;
  VDB *db;
  int postFid;             // FWCOUNT or FWDATA
  int qualFid, qualWidth;  // -1 / 0 when absent
  int locFid, locWidth;
  int zoneFid;             // FWZONEDATA or -1
  int cbMode;
  ZelAnyFn cb;
  void *cbData;
  uint32_t base;
  uint32_t ctx[2];
  uint8_t ordinal;         // highlight records carry ordinals (highlighter)
};

// Document set handed to bits: output vector or density bytes, optional
// mask, and the caller's list of documents seen (bit vector + array).
struct FwBitsArg {
  uint8_t *vector;         // one bit per document (or null)
  uint8_t *density;        // one score per document (or null)
  const uint8_t *mask;     // documents to consider (or null)
  uint8_t *seen;           // documents already listed (or null)
  uint32_t *list;          // documents appended in first-seen order
  uint32_t *listCount;
  // density of `count` instances, and the combination with a score held
  // (the evaluation layer's functions; null: 100 / max).
  int (*density_of)(void *arg, uint32_t count);
  int (*combine)(void *arg, int old, int add);
  void *densityArg;
};

// Counts of a record.
struct FwCount {
  long docs, paras, sents, insts;
};

// One highlight instance (owned by the caller's list).
struct FwHlInst {
  FwHlInst *next;
  uint32_t pos;
  uint32_t v1, v2;   // location value (or span end); ordinal and entry
  uint16_t len;      // FWWORD_SZ / FWZONE_SZ less one
  char *text;        // word text in all-instances lists
};

// Encoder table: two leading words, then 14 operation slots.
// One document of a tally: (caller's argument, document, instances).
typedef void (*FwTallyFn)(void* arg, uint32_t doc, uint32_t count);

struct FwDrv {
  int32_t kind;   // 0 psw, 1 wct
  uint32_t flags; // low byte: word-count positions; next byte: stop length
  int (*read)(_GsvRec *gsv, FwDid *did, FwWrd *w, int aux);
  int (*skip)(_GsvRec *gsv, FwDid *did, FwWrd *w, uint32_t doc);
  int (*pop)(_GsvRec *gsv, FwDid *did, FwWrd *w);
  long (*bits)(_GsvRec *gsv, FwDid *did, FwWrd *chain, FwBitsArg *arg);
  int (*multiplex)(_GsvRec *gsv, FwDid *did, FwWrd *chain);
  int (*hlinst)(_GsvRec *gsv, FwDid *did, FwWrd *chain, uint32_t doc, FwHlInst **out);
  int (*track)(_GsvRec *gsv, FwDid *did, FwWrd *w, uint32_t doc, uint32_t lo, uint32_t hi, int mode,
               uint32_t *first, uint32_t *last, uint32_t *nextDoc);
  int (*compress)(_GsvRec *gsv, FwWrd *w, const FwInvCell *cells, int32_t head, long docs, long insts,
                  const FwLimit *limit);
  long (*append)(_GsvRec *gsv, FwDid *did, FwWrd *out, FwWrd *const *inputs, const uint32_t *bases,
                 int n, const uint8_t *deleted, uint32_t limit);
  int (*count)(_GsvRec *gsv, FwWrd *w, uint32_t fromDoc, FwCount *out);
  int (*dump)(_GsvRec *gsv, FwDid *did, FwWrd *w, void (*out)(void *arg, const char *text), void *arg);
  int (*stopword)(_GsvRec *gsv, FwWrd *w);
  long (*pack)(_GsvRec *gsv, FwDid *did, FwWrd *w, const uint8_t *deleted, const uint16_t *delta);
  long (*zone_pack)(_GsvRec *gsv, FwDid *did, FwWrd *w, const uint8_t *deleted, const uint16_t *delta);
  // Walks the rest of the record from the current document: each document
  // with accepted instances and their count, in order; the buffer ends at
  // the end of the record. Returns the documents reported.
  long (*tally)(_GsvRec* gsv, FwDid* did, FwWrd* w, FwTallyFn fn, void* arg);
  // The positions of the current document's instances from the cursor
  // on, at most `room` of them into `out`, no instance filter applied;
  // fewer than `room` when the document's block ended, the next document
  // (or the end) then current with none of its instances read. Not for
  // span records.
  uint32_t (*collect)(FwWrd* w, uint32_t* out, uint32_t room);
  // The tally's documents written to `out` as doc << 16 | count (a count
  // held to 0xFFFF), with no call per document; `out` has room for
  // FwTallyRoom(w) of them. Returns the documents written.
  long (*tally_into)(_GsvRec* gsv, FwDid* did, FwWrd* w, uint32_t* out);
  // Sets found[k] for each of the ascending positions want[0..n) that the
  // current document has from the cursor on, no instance filter applied,
  // decoding no more of its instances than it must. The buffer does not move;
  // `after` gets it as the walk left it (inside the document or on a later
  // one), from where a skip to a later document goes as from `w`. Not for
  // span records.
  void (*mark)(const FwWrd* w, const uint32_t* want, uint32_t n, uint8_t* found, FwWrd* after);
};

// Documents a tally of `w` can report at most: every one of them takes 3
// bytes or more of the record (psw: its number and end; wct: its
// difference, an instance and the end).
inline uint32_t FwTallyRoom(const FwWrd* w) { return w->len / 3 + 2; }

extern const FwDrv FwDrvPsw;
extern const FwDrv FwDrvWct;

// Loads the spare bytes behind a record already in `w` and seeds its
// cursor for the encoding of `drv`.
void FwDrvSeed(const FwDrv *drv, FwWrd *w);

// ---- byte formats (pure) ----
// wct number: writes v (< 2^29) at p, returns the bytes written (1..4).
int FwVarPut(uint8_t *p, uint32_t v);
// Reads a wct number at p..end; the bytes used, or 0 when it runs past end.
int FwVarGet(const uint8_t *p, const uint8_t *end, uint32_t *v);

// ---- word buffers ----
void FwWrd_reset(FwWrd *w);
// Gives the postings block `bytes` (+ the encoder's spare bytes) and the
// aux blocks their lengths; -2 (message -28224) when memory is short.
int FwWrd_alloc(_GsvRec *gsv, FwWrd *w, uint32_t bytes, uint32_t aux1, uint32_t aux2);
void FwWrd_clear(_GsvRec *gsv, FwWrd *w);
// Clears a chain set up by FwWrd_init (frees its array) and resets the
// first buffer, keeping its filter value and span flag.
void FwWrd_flush(_GsvRec *gsv, FwWrd *first);
// Chains buffers for a word list (count, entries...): -28219 empty list,
// -28210 more than FW_MAX_WORDS words (and -28218 with the count when loud).
int FwWrd_init(_GsvRec *gsv, FwDid *did, FwWrd *first, const int32_t *list, int32_t filter, int loud);
// Loads a buffer's posting (or span) entry with `spare` bytes added, and
// its aux entries when asked.
int FwWrd_read(_GsvRec *gsv, FwDid *did, FwWrd *w, int qual, int loc, uint32_t spare);
// As FwWrd_read, but the postings left where they lie in the mapping of
// the index file when its reads are mapped (see VDBF_view_entry): the
// buffer is then marked borrowed and has no spare bytes; else they are
// read into a block with `spare` bytes as by FwWrd_read.
int FwWrd_read_in_place(_GsvRec *gsv, FwDid *did, FwWrd *w, int qual, int loc, uint32_t spare);
// Writes the posting (span) block, aux blocks (not for spans) and, when
// given, the word text into `wordFid`.
int FwWrd_write(_GsvRec *gsv, FwDid *did, FwWrd *w, long entry, int wordFid, const char *word);
// Largest posting, qualify and location entries over a chain.
int FwWrd_sizes(_GsvRec *gsv, FwDid *did, FwWrd *chain, long *post, long *qual, long *loc);
// Packs the aux values of an instance chain into `out` (width 1..4).
int FwWrd_transfer(const uint32_t *values, const FwInvCell *cells, int32_t head, int width, uint8_t *out);
// An aux value of instance `i` (width 1..4; 0 beyond the block).
uint32_t FwAuxGet(const uint8_t *aux, uint32_t auxlen, int width, int32_t i);

// ---- reader ----
// Binds a reader to an index database: FWCOUNT (wct) over FWDATA (psw),
// neither gives -28220; qualify aux always, location when `loadLoc`.
int FwDid_init(_GsvRec *gsv, FwDid *did, VDB *db, const FwDidAccess *access, int loadLoc);
// The instance filter on a 36-byte record: 100 / 0 for the built-in modes,
// the application's answer otherwise.
int FwDid_make_callback(_GsvRec *gsv, FwDid *did, const uint8_t *record);
// Builds the 36-byte callback record of an instance.
void FwDid_record(const FwDid *did, const FwWrd *w, uint32_t aux, uint8_t *rec);
// Whether the current instance of `w` passes the reader's filter.
int FwDid_accept(_GsvRec *gsv, FwDid *did, FwWrd *w);

// The notes test. The value is a table of u16 LE: count, kind (2 = word
// positions, else paragraphs), shift, then `count` pairs (start, field).
// Gives the field number of `key` (and the offset into the field and the
// number of consecutive pairs of that field); -1 when no pair covers the
// key; -2 when the table is malformed (shorter than its count says).
int FwDid_notes_lookup(const uint8_t *value, size_t len, uint32_t key, int *field, uint32_t *offset,
                      int *run);
// Reads the field "_notes_fieldpara" of document id `doc` for the notes
// test (installed by the interface layer). 0 with the bytes in *value
// (freed by the matching release), or < 0.
struct FwNotesHooks {
  int (*read)(_GsvRec *gsv, uint32_t doc, const uint8_t **value, size_t *len, void **handle);
  void (*release)(_GsvRec *gsv, void *handle);
};
void FwDid_set_notes_hooks(const FwNotesHooks *hooks);
int FwDid_notes_qualify(_GsvRec *gsv, FwDid *did, const uint8_t *record);

// ---- operations over a word list ----
int FwWrd_multiplex(_GsvRec *gsv, FwDid *did, FwWrd *first, const int32_t *list, int32_t filter, int quiet);
long FwWrd_bits(_GsvRec *gsv, FwDid *did, const int32_t *list, int32_t filter, FwBitsArg *arg);
int FwWrd_hlinst(_GsvRec *gsv, FwDid *did, const int32_t *list, uint32_t doc, FwHlInst **out, int quiet);
void FwHlInst_free(_GsvRec *gsv, FwHlInst *list);
// Every instance of document `doc` of every word of FWWORD, sorted by
// position (stable): each record carries its own copy of the word's text
// (freed with the list), its location value and FWWORD_SZ less one. The
// reader's instance filter is not applied. 0 (*out null when the document
// has none), or -2 with nothing left allocated.
int FwDid_allinst(_GsvRec *gsv, FwDid *did, uint32_t doc, FwHlInst **out);
long FwWrd_pack(_GsvRec *gsv, FwDid *did, long entry, const uint8_t *deleted, const uint16_t *delta);
long FwWrd_zone_pack(_GsvRec *gsv, FwDid *did, long entry, const uint8_t *deleted, const uint16_t *delta);
// Reverses a newest-first inverter chain and encodes it into `w`; see the
// result rules in fwwrd.cpp. `word` names the word in messages.
int FwWrd_compress(_GsvRec *gsv, FwDid *did, FwWrd *w, FwInvCell *cells, int32_t head, const FwLimit *limit,
                   const char *word, const uint32_t *qualVals, const uint32_t *locVals);
// Concatenates word `entries[i]` of reader `dids[i]` (i < n) into `out`.
long FwWrd_append(_GsvRec *gsv, FwDid *target, FwWrd *out, FwDid *const *dids, const long *entries,
                  const uint32_t *bases, int n, const uint8_t *deleted, uint32_t limit, const char *word);

// ---- records built batch by batch (the inverter) ----
// A word's record of a partition grows by one piece per batch in which the
// word occurs; the pieces joined, with the end bytes, are the very bytes
// that encoding each batch on its own and appending the batches (append,
// above) gives: the 0xFFFE rule applies at the record's own offsets, and a
// wct piece starts with the difference to the document before it.
struct FwRecTail {
  uint32_t bytes;    // bytes of the record so far
  uint32_t lastDoc;  // its last document
  uint32_t docs;     // its documents (0: nothing yet)
};
// One batch's piece: its documents and instances as compress counts them,
// the instances kept (wct drops a repeated position), the bytes of the
// batch's record on its own, and whether that record passes the limit
// (compress would make the word a stop word).
struct FwPiece {
  uint32_t docs, insts, kept;
  uint64_t alone;
  bool over;
  uint32_t lost;  // spans left out: too far after the span before them
};
// Appends to `out` the piece of `n` instances of one word in position
// order (spans: start and end in pairs), document numbers raised by
// `base`, continuing the record of `tail` (updated).
void FwEncodePiece(const FwDrv* drv, bool span, FwBuf* out, FwRecTail* tail, const FwInst* insts,
                   uint32_t n, uint32_t base, uint32_t limit, FwPiece* piece);
// The bytes that close a record of `drv` (psw FF FF, wct none) into p (room
// for 2); their count.
int FwRecClose(const FwDrv* drv, uint8_t* p);

// Renumbering table: one u16 per document, 65535 for a deleted document,
// else its number less the deleted documents before it; every number from
// `docs` up to 65535 has an entry too, 65535 (no such document).
uint16_t *FwDelta_init(_GsvRec *gsv, const uint8_t *deleted, uint32_t docs);
void FwDelta_destroy(_GsvRec *gsv, uint16_t *delta);

#endif  // ZEL_ENGINE_INDEX_FWDRV_H
