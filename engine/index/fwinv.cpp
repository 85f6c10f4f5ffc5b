// fwinv.cpp - the full-word inverter: documents through the pipeline into
// batches of instance cells, batches into pieces of each word's record,
// records into the word index. Rules and formats: fwinv.h, fwdrv.h.
//
// Batch memory: the word table is an open-addressing hash whose slots are
// the word records themselves (hash, first bytes and chain head in one
// 32-byte slot; texts in a batch arena whose blocks are kept from batch to
// batch); a word's number in the batch finds its slot through `slotOf`.
// Every instance takes the next 12-byte cell and is linked newest-first
// into its word's chain; `owner` remembers each cell's word number so that
// a document that does not fit can be withdrawn by unlinking its cells
// from the top of every chain (cells of a document are the newest of each
// chain), and `cellsOf` counts each word's cells in its chain, so that the
// batch's cells are gathered word by word in one pass, as instances (a
// cell without its link). The cells, the gathered instances and the
// owners are one block made for the run; the word table keeps its size
// from batch to batch. Nothing is allocated per token. What only batches
// use is freed when the last is done, the segment once it is written.
//
// Segment memory: the words of the batches since the last spill, each
// with its record so far as a list of pieces (one per batch) in a pool of
// large blocks, found through a hash of their own; the work areas that
// pieces and records are built in are kept from word to word. A spill
// empties the segment but keeps its memory, already faulted in, for the
// next one; the budget charges what the segment holds, not what it keeps.
//
// Invariants: cell 0 is never used; a zone occurrence is a start cell
// followed by its end cell, the end cell heading the pair in the chain;
// end cells hold -1 until their zone closes. A word's cells, taken in
// cell order, are in position order. A segment word's pieces joined are
// its record without its closing bytes.
#include "engine/index/fwinv.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <queue>
#include <string>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/io.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/bulk.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/date.h"
#include "engine/base/text/lexm.h"
#include "engine/base/text/str.h"
#include "engine/index/dlst.h"
#include "engine/index/docpipe.h"
#include "engine/index/fwbuf.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/fwstop.h"
#include "engine/index/imdrv.h"
#include "engine/index/mrgpost.h"
#include "engine/index/prti.h"
#include "engine/storage/vdb.h"

namespace {
FwiGatewayCopyFn g_gateway_copy = nullptr;
}  // namespace

void FWI_set_gateway_copy(FwiGatewayCopyFn fn) { g_gateway_copy = fn; }

namespace {

constexpr int32_t kOpenEnd = -1;          // position of an unclosed zone end
constexpr int32_t kEndCell = 0x40000000;  // owner bit of a zone's end cell
constexpr int32_t kNoOwner = -1;          // a cell taken out of its chain
constexpr uint32_t kSecFailed = 0x80000000u;
constexpr int kPswLimit = 256;  // words per sentence, sentences per paragraph
constexpr int kZoneNameMax = 64;
constexpr int kYieldWrite = 701;
constexpr uint16_t kZoneClose = 1;

// Bump allocator for word texts, emptied once per batch (or run). Its
// blocks (all of kBlock bytes) are kept for the next batch up to kKeep
// bytes, so that a batch's texts reuse pages already mapped; the rest are
// freed.
struct Arena {
  static constexpr size_t kBlock = size_t(1) << 16;
  static constexpr size_t kKeep = size_t(4) << 20;
  std::vector<char*> blocks;
  size_t inUse = 0;  // blocks handed out since the last reset
  char* p = nullptr;
  size_t left = 0;
  size_t used = 0;
  // n bytes (n <= kBlock); null when memory is short
  char* take(size_t n) {
    if (n > left) {
      char* b = inUse < blocks.size() ? blocks[inUse] : static_cast<char*>(std::malloc(kBlock));
      if (!b) return nullptr;
      if (inUse == blocks.size()) {
        try {
          blocks.push_back(b);
        } catch (const std::bad_alloc&) {
          std::free(b);
          return nullptr;
        }
      }
      inUse++;
      p = b;
      left = kBlock;
    }
    char* r = p;
    p += n;
    left -= n;
    used += n;
    return r;
  }
  const char* put(const char* s, size_t n) {
    char* r = take(n + 1);
    if (!r) return nullptr;
    std::memcpy(r, s, n);
    r[n] = 0;
    return r;
  }
  // Empties the arena, keeping up to kKeep bytes of blocks.
  void reset() { trim(kKeep / kBlock); }
  // Empties the arena, keeping all its blocks.
  void rewind() { trim(blocks.size()); }
  // Empties the arena and frees every block.
  void release() { trim(0); }
  void trim(size_t keep) {
    for (size_t i = keep; i < blocks.size(); i++) std::free(blocks[i]);
    if (blocks.size() > keep) blocks.resize(keep);
    inUse = 0;
    p = nullptr;
    left = used = 0;
  }
  ~Arena() { release(); }
};

// A word (or zone name) of the batch: a slot of the word table. Its first
// bytes are kept in the slot too, so that a probe compares a short word,
// and a token reaches its chain, within the slot's cache line.
constexpr size_t kInline = 8;

struct alignas(32) WRec {
  uint64_t first;    // FirstBytes of the text
  const char* text;  // null: an empty slot
  uint32_t hash;
  int32_t head;  // newest cell of its chain, -1 none
  int32_t rec;   // its number in the batch (the owner of its cells)
  uint16_t len;
  uint8_t zone;
  uint8_t stop;
};
static_assert(sizeof(WRec) == 32, "two word slots a cache line");

// Loads of fixed sizes only: a word shorter than eight bytes is put
// together, as a little-endian number, from two loads that may overlap
// (their common bytes agree).
inline uint64_t FirstBytes(const char* s, size_t n) {
  uint64_t v = 0;
  if (n >= kInline) {
    std::memcpy(&v, s, kInline);
    return v;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, s, 4);
    std::memcpy(&hi, s + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    return uint64_t(lo) | uint64_t(hi) << (8 * (n - 4));
  }
  if (n) v = uint64_t(u[0]) | uint64_t(u[n / 2]) << (8 * (n / 2)) | uint64_t(u[n - 1]) << (8 * (n - 1));
  return v;
}

// Pieces of the segment's records (fwdrv.h FwEncodePiece): one per word
// and batch, in blocks of at least 1 MiB, addressed by 32-bit numbers of
// 4-byte units (a slot per MiB, so a piece larger than a block takes a
// block of its own over several slots). Blocks are cut from chunks of
// bulk memory (large pages); the pool's bytes count its blocks. A spill
// rewinds the pool: its chunks, faulted in once, serve the next segment
// (the bytes counted, and so the spills, are the same). A piece
// is: next piece (address + 1, 0 none), the length of its posting bytes,
// with aux arrays the lengths of the two, then the bytes of each.
class Pool {
 public:
  static constexpr uint32_t kSlotShift = 18;  // units of a slot
  static constexpr size_t kUnit = 4;
  static constexpr size_t kSlot = kUnit << kSlotShift;
  ~Pool() { reset(); }
  uint8_t* at(uint32_t a) {
    return slots_[a >> kSlotShift] + size_t(a & ((1u << kSlotShift) - 1)) * kUnit;
  }
  // The address of `bytes` free bytes; false when memory is short.
  bool take(size_t bytes, uint32_t* out) {
    size_t units = (bytes + kUnit - 1) / kUnit;
    if (units > left_) {
      size_t nslots = (units * kUnit + kSlot - 1) / kSlot;
      if ((slots_.size() + nslots) << kSlotShift > UINT32_MAX) return false;
      uint8_t* b = cut(nslots * kSlot);
      if (!b) return false;
      try {
        for (size_t i = 0; i < nslots; i++) slots_.push_back(b + i * kSlot);
      } catch (const std::bad_alloc&) {
        return false;
      }
      next_ = uint32_t((slots_.size() - nslots) << kSlotShift);
      left_ = nslots << kSlotShift;
      bytes_ += nslots * kSlot;
    }
    *out = next_;
    next_ += uint32_t(units);
    left_ -= units;
    return true;
  }
  size_t bytes() const { return bytes_; }
  void reset() {
    for (const Chunk& c : chunks_) BULK_free(c.p, c.size);
    chunks_.clear();
    rewind();
  }
  // Empties the pool but keeps its chunks, already faulted in, for the
  // pieces of the next segment; its bytes count from 0 again.
  void rewind() {
    chunk_at_ = 0;
    chunk_left_ = chunks_.empty() ? 0 : chunks_[0].size;
    slots_.clear();
    next_ = 0;
    left_ = 0;
    bytes_ = 0;
  }

 private:
  struct Chunk {
    uint8_t* p;
    size_t size;
  };
  // `bytes` (whole slots) from the current chunk; else a free chunk that
  // holds them, or a new one, becomes the current one (the rest of the
  // last is left unused, as a fresh chunk would leave it).
  uint8_t* cut(size_t bytes) {
    if (bytes > chunk_left_) {
      size_t free_at = chunks_.empty() ? 0 : chunk_at_ + 1;
      size_t k = free_at;
      while (k < chunks_.size() && chunks_[k].size < bytes) k++;
      if (k == chunks_.size()) {
        size_t size = std::max<size_t>(bytes, BULK_UNIT);
        auto* p = static_cast<uint8_t*>(BULK_alloc(size));
        if (!p) return nullptr;
        try {
          chunks_.push_back({p, size});
        } catch (const std::bad_alloc&) {
          BULK_free(p, size);
          return nullptr;
        }
      }
      std::swap(chunks_[k], chunks_[free_at]);
      chunk_at_ = free_at;
      chunk_left_ = chunks_[free_at].size;
    }
    const Chunk& c = chunks_[chunk_at_];
    uint8_t* at = c.p + (c.size - chunk_left_);
    chunk_left_ -= bytes;
    return at;
  }
  std::vector<Chunk> chunks_;
  size_t chunk_at_ = 0;  // the chunk cut from: those before it are full, those after free
  size_t chunk_left_ = 0;
  std::vector<uint8_t*> slots_;
  uint32_t next_ = 0;
  size_t left_ = 0, bytes_ = 0;
};

// A word (or zone name) of the segment and its record so far.
struct SegWord {
  const char* text;
  uint32_t hash;
  uint32_t head, tail;  // pieces (address + 1; 0 none)
  uint32_t pieces;
  uint32_t auxExtra;  // aux values of the first piece past its kept instances
  FwRecTail rec;
  uint64_t alone;  // bytes of the batches' own records, summed
  uint16_t len;
  uint8_t zone;
  uint8_t stop;    // a batch's record passed the limit: a stop word
  uint8_t atBase;  // its first piece is of the segment's first batch
};
static_assert(sizeof(SegWord) <= 56, "a segment word in 56 bytes");

// What the budget charges for each word of the segment's list: the size
// a word had when the budget was set, so that a segment spills after the
// same batches whatever its words' layout.
constexpr size_t kChargedWordBytes = 64;

// The batches since the last spill: every word's record of those
// documents, growing a piece per batch, so that a word is sorted, looked
// up and written once rather than once per batch.
struct Segment {
  static constexpr size_t kTableMin = size_t(1) << 14;
  uint32_t base = 0, end = 0;  // its documents: base .. end - 1
  long batches = 0;
  std::vector<SegWord, BulkAllocator<SegWord>> words;
  std::vector<uint64_t, BulkAllocator<uint64_t>> table;  // slot: hash << 32 | word + 1; 0 empty
  Arena names;
  Pool pool;
  // The word list and table are charged against the budget that decides
  // when the segment spills at the sizes that growth by doubling gives
  // them, whatever room is made for them ahead of a batch (SegReserve),
  // so that the batches a segment holds do not depend on how its arrays
  // are reserved: the list at a power of two above the most words it ever
  // held (it never shrinks), the table from kTableMin slots, doubled at
  // every probe that finds it half full (charge_probe).
  size_t mostWords = 0, chargedSlots = 0;
  void charge_probe() {
    if (words.size() * 2 >= chargedSlots) chargedSlots = chargedSlots ? chargedSlots * 2 : kTableMin;
  }
  size_t bytes() const {
    size_t listed = mostWords ? std::bit_ceil(mostWords) : 0;
    return pool.bytes() + names.used + listed * kChargedWordBytes + chargedSlots * sizeof(uint64_t);
  }
  // Empties the segment for the next one, keeping its memory: the list's
  // room, the table (emptied), the names' blocks and the pool's chunks.
  void reset() {
    chargedSlots = 0;
    words.clear();
    std::fill(table.begin(), table.end(), 0);
    names.rewind();
    pool.rewind();
    batches = 0;
  }
  // Empties the segment and frees all its memory (it is still charged for
  // the most words it held).
  void release() {
    reset();
    decltype(words)().swap(words);
    decltype(table)().swap(table);
    names.release();
    pool.reset();
  }
};

// The hash of a word or zone name s[0..n) whose first bytes are `first`:
// eight bytes a step (a longer word's last step reads the eight bytes that
// end it), mixed so that the low bits, which pick the slot, depend on all.
[[gnu::always_inline]] inline uint32_t HashText(uint64_t first, const char* s, size_t n,
                                                uint8_t zone) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = (first ^ (uint64_t(n) << 1 | zone)) * kMul;
  for (size_t i = kInline; i < n; i += kInline) {
    uint64_t v;
    std::memcpy(&v, s + (i + kInline <= n ? i : n - kInline), kInline);
    h = (h ^ (h >> 29) ^ v) * kMul;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return uint32_t(h ^ (h >> 32));
}

}  // namespace

struct FwiState {
  Dstr* pipe = nullptr;
  FwStops stops;
  // bound to one run
  FwiArgs* a = nullptr;
  VDB* ddd = nullptr;
  VDB* did = nullptr;
  Dlst* list = nullptr;
  FwDid fd{};
  std::string style;
  std::string didDir;  // where temporary runs go unless a temporary folder is given
  uint32_t dddStamp = 0;
  int wordFid = -1, zoneFid = -1, numwordsFid = -1;
  int secFid = -1, dateFid = -1;
  uint32_t flags = 0;
  bool fold = false, keepQual = false, keepLoc = false;  // the run keeps aux values
  FwLimit limit{};
  long count = 0;
  // batch
  FwInvCell* cells = nullptr;
  int32_t* owner = nullptr;
  uint32_t* qualVals = nullptr;
  uint32_t* locVals = nullptr;
  long capacity = 0;
  int32_t used = 1;
  bool fullReported = false;
  std::vector<WRec, BulkAllocator<WRec>> table;  // the word table (open addressing)
  std::vector<uint32_t> slotOf;  // batch word number -> its slot
  std::vector<int32_t> cellsOf;  // batch word number -> its cells in the chain
  // the batch's instances gathered word by word for encoding (see
  // gather): arrays of the cells' size, made with them and kept for the run
  FwInst* byWord = nullptr;
  uint32_t* qualByWord = nullptr;
  uint32_t* locByWord = nullptr;
  std::vector<int32_t> wordAt, fillAt;
  Arena arena;
  Segment seg;
  FwBuf piece, rec, aux1, aux2;      // work areas kept from word to word
  long budget = 0;                   // segment memory before spilling; < 0: every batch
  std::vector<std::string> spilled;  // temporary runs, in order
  // The words as written to the index, in entry order (texts at
  // keptAt), so that its clusters are made without reading them back.
  std::vector<char> keptBytes;
  std::vector<uint32_t> keptAt;
  bool wordsKept = true;  // false once memory for them ran short
  void KeepWord(const char* text) {
    if (!wordsKept) return;
    try {
      keptAt.push_back(uint32_t(keptBytes.size()));
      keptBytes.insert(keptBytes.end(), text, text + std::strlen(text) + 1);
    } catch (const std::bad_alloc&) {
      wordsKept = false;
      std::vector<char>().swap(keptBytes);
      std::vector<uint32_t>().swap(keptAt);
    }
  }
  std::vector<uint16_t> numwords;
  // document
  uint16_t bdoc = 0;
  long doc = 0;
  uint32_t para = 0, sent = 0, word = 0;
  uint32_t wpos = 1;
  uint32_t wposMax = FW_VAR_MAX;  // wct: the last position a document may have
  uint32_t pos = 1;  // the position of the next word (CurPos), kept by SyncPos
  long words = 0, sentWords = 0, paras = 0, sents = 0;
  long charOff = 0;
  bool charOffOn = true;
  uint32_t qual = 0, loc = 0;
  bool auxSticky = false;
  int noIndex = 0;
  bool dropRest = false;
  bool dateGiven = false;
  char openZone[kZoneNameMax + 1] = "";
  int openZones = 0;  // zones of the document opened and not yet closed
  const unsigned char* lower = nullptr;  // the character set's lower case, per document
  char wbuf[LEX_TOKEN_MAX + 1];
  // batch totals
  long bParas = 0, bSents = 0, bWords = 0;
};

namespace {

bool IsPsw(const FwiState* st) { return st->fd.drv == &FwDrvPsw; }

// Recomputes the position after a paragraph, sentence or document change;
// a word's advance adds one to it (below the word limit a psw word number
// never carries into the sentence byte).
void SyncPos(FwiState* st) {
  st->pos = IsPsw(st) ? (st->para << 16 | st->sent << 8 | st->word) : st->wpos;
}

uint32_t CurPos(const FwiState* st) { return st->pos; }

// ---- word table ----

// A slot of the segment's table keeps the word's hash beside its number,
// so that probing past other words compares in the table.
uint64_t SlotOf(uint32_t hash, size_t rec) { return uint64_t(hash) << 32 | uint32_t(rec + 1); }

// Slots of the word table when a run starts: twice the words a batch of
// `capacity` cells is expected to meet (a new word in kCellsPerWord
// cells), so that a batch rarely grows it; at least kWordTableMin.
constexpr size_t kWordTableMin = size_t(1) << 14;
constexpr size_t kCellsPerWord = 16;
size_t FirstTableSlots(long capacity) {
  return std::max(kWordTableMin, std::bit_ceil(2 * size_t(capacity) / kCellsPerWord));
}

// Empties the word table for the next batch. The table keeps the size
// the last batch grew it to; only the slots that batch took are cleared.
// False when memory is short.
bool TableClear(FwiState* st) {
  if (st->table.empty()) {
    size_t slots = FirstTableSlots(st->capacity);
    try {
      st->table.assign(slots, WRec{});
      st->slotOf.reserve(slots / 2);
      st->cellsOf.reserve(slots / 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  for (uint32_t at : st->slotOf) st->table[at] = WRec{};
  st->slotOf.clear();
  st->cellsOf.clear();
  st->arena.reset();
  return true;
}

bool TableGrow(FwiState* st) {
  size_t n = st->table.size() * 2;
  decltype(st->table) t;
  try {
    t.assign(n, WRec{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t& at : st->slotOf) {
    const WRec& w = st->table[at];
    size_t j = w.hash & (n - 1);
    while (t[j].text) j = (j + 1) & (n - 1);
    t[j] = w;
    at = uint32_t(j);
  }
  st->table.swap(t);
  return true;
}

// Makes the slot of a word or zone name s[0..n) first seen, at the empty
// slot j its probe ended on; -1 when memory is short.
[[gnu::noinline]] long Insert(_GsvRec* gsv, FwiState* st, const char* s, size_t n, uint8_t zone,
                              uint64_t first, uint32_t h, size_t j) {
  const char* text = st->arena.put(s, n);
  if (!text) return -1;
  uint8_t stop = zone ? 0 : uint8_t(FWSTOP_is_stop(gsv, &st->stops, s, n));
  int32_t r = int32_t(st->slotOf.size());
  try {
    st->cellsOf.push_back(0);
    st->slotOf.push_back(0);
  } catch (const std::bad_alloc&) {
    st->cellsOf.resize(size_t(r));
    return -1;
  }
  if (st->slotOf.size() * 2 > st->table.size()) {
    st->slotOf.pop_back();
    if (!TableGrow(st)) {
      st->cellsOf.pop_back();
      return -1;
    }
    st->slotOf.push_back(0);  // within the capacity just given back
    size_t mask = st->table.size() - 1;
    for (j = h & mask; st->table[j].text;) j = (j + 1) & mask;
  }
  st->table[j] = {first, text, h, -1, r, uint16_t(n), zone, stop};
  st->slotOf.back() = uint32_t(j);
  return long(j);
}

// The slot of a word or zone name s[0..n), whose first bytes are `first`
// (made on first sight); -1 when memory is short. The probe of a word seen
// before is inline: it is the path of almost every token.
inline long LookupHashed(_GsvRec* gsv, FwiState* st, const char* s, size_t n, uint8_t zone,
                         uint64_t first, uint32_t h) {
  const WRec* t = st->table.data();
  size_t mask = st->table.size() - 1, j = h & mask;
  for (;; j = (j + 1) & mask) {
    const WRec& w = t[j];
    if (!w.text) return Insert(gsv, st, s, n, zone, first, h, j);
    if (w.hash == h && w.first == first && w.len == n && w.zone == zone &&
        (n <= kInline || std::memcmp(w.text + kInline, s + kInline, n - kInline) == 0))
      return long(j);
  }
}

inline long Lookup(_GsvRec* gsv, FwiState* st, const char* s, size_t n, uint8_t zone,
                   uint64_t first) {
  return LookupHashed(gsv, st, s, n, zone, first, HashText(first, s, n, zone));
}

// The first bytes and hash of every plain word token of a window, worked
// out ahead of the probes, with each word's slot asked for in the cache:
// a probe then rarely waits for memory, the slots of a window's words
// being fetched side by side rather than one after another.
struct Prehashed {
  uint64_t first[64];
  uint32_t hash[64];
};

// Prehashes toks[from..n) (n <= 64) for a run that probes them unfolded.
void Prehash(const FwiState* st, const LexTok* toks, int from, int n, Prehashed* ph) {
  const WRec* t = st->table.data();
  size_t mask = st->table.size() - 1;
  for (int i = from; i < n; i++) {
    const LexTok& tok = toks[i];
    if (tok.code != DSTR_TOK_WORD || unsigned(tok.len) - 1u >= unsigned(FWI_WORD_MAX)) continue;
    const char* s = static_cast<const char*>(tok.value);
    size_t len = size_t(tok.len);
    uint64_t first = FirstBytes(s, len);
    uint32_t h = HashText(first, s, len, 0);
    ph->first[i] = first;
    ph->hash[i] = h;
    __builtin_prefetch(t + (h & mask));
  }
}

// ---- attaching ----

enum AttachResult : int { kAttached = 0, kFull = 1 };

// A full table is the ordinary end of a batch (the document is inverted
// again in the next one), so it is reported as information, once a
// batch; a document that alone fills the table gets its own warning
// (MN_FWI_DOC_TOO_BIG).
int TableFull(_GsvRec* gsv, FwiState* st) {
  if (!st->fullReported) MSG_message(gsv, MC_INFO, MN_FWI_INSTANCES_FULL);
  st->fullReported = true;
  return kFull;
}

bool TooLong(_GsvRec* gsv, const char* s, size_t n) {
  if (n <= size_t(FWI_WORD_MAX)) return false;
  MSG_message(gsv, MC_INFO, MN_FWI_WORD_TOO_LONG, s, long(FWI_WORD_MAX - 1));
  return true;
}

// Word s[0..n) (n <= FWI_WORD_MAX) in lower case, in the state's word buffer.
inline const char* Folded(FwiState* st, const char* s, size_t n) {
  const unsigned char* lower = st->lower;
  char* wb = st->wbuf;
  for (size_t i = 0; i < n; i++) wb[i] = char(lower[uint8_t(s[i])]);
  return wb;
}

int AttachWord(_GsvRec* gsv, FwiState* st, const char* s, size_t n) {
  if (st->noIndex || st->dropRest || TooLong(gsv, s, n)) return kAttached;
  // A word is looked up in place, or folded into wbuf when the index
  // ignores case.
  if (st->fold) s = Folded(st, s, n);
  long at = Lookup(gsv, st, s, n, 0, FirstBytes(s, n));
  if (at < 0) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  WRec& w = st->table[size_t(at)];
  if (w.stop) return kAttached;
  if (st->used > st->capacity) return TableFull(gsv, st);
  int32_t c = st->used++;
  st->cells[c] = {w.head, int32_t(CurPos(st)), st->bdoc, 0};
  st->owner[c] = w.rec;
  st->cellsOf[size_t(w.rec)]++;
  w.head = c;
  if (st->qualVals) st->qualVals[c] = st->qual;
  if (st->locVals) st->locVals[c] = st->keepLoc && !st->auxSticky ? uint32_t(st->charOff) : st->loc;
  return kAttached;
}

// The open start of the newest pair of zone `w` in this document: the end
// cell in *e, the cell before the pair in *prev (-1: the pair heads the
// chain). False when none.
bool FindOpen(const FwiState* st, const WRec& w, int32_t* e, int32_t* prev) {
  *prev = -1;
  for (int32_t end = w.head; end >= 0;) {
    int32_t s = st->cells[end].next;
    if (st->cells[s].doc != st->bdoc) return false;
    if (st->cells[end].pos == kOpenEnd) {
      *e = end;
      return true;
    }
    *prev = s;
    end = st->cells[s].next;
  }
  return false;
}

void CloseZone(FwiState* st, WRec& w, int32_t e, int32_t prev, uint32_t pos) {
  int32_t s = e - 1;
  if (uint32_t(st->cells[s].pos) != pos) {
    st->cells[e].pos = int32_t(pos);
    return;
  }
  int32_t after = st->cells[s].next;  // an empty span: the pair goes
  if (prev < 0)
    w.head = after;
  else
    st->cells[prev].next = after;
  st->owner[s] = st->owner[e] = kNoOwner;
  st->cellsOf[size_t(w.rec)] -= 2;
}

int AttachZone(_GsvRec* gsv, FwiState* st, const DstrZone* z) {
  bool closing = z->flags & kZoneClose;
  const char* name = z->name && *z->name ? z->name : nullptr;
  if (!name && !closing)
    return MSG_message(gsv, MC_ERROR, MN_FWI_ZONE_NO_NAME, st->doc, long(CurPos(st))), kAttached;
  if (!name) name = st->openZone;
  size_t n = std::strlen(name);
  if (n == 7 && STR_stricmp(gsv, name, "NoIndex") == 0) {
    if (!closing)
      st->noIndex++;
    else if (st->noIndex > 0)
      st->noIndex--;
    return kAttached;
  }
  if (!n || st->dropRest || TooLong(gsv, name, n)) return kAttached;
  long at = Lookup(gsv, st, name, n, 1, FirstBytes(name, n));
  if (at < 0) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  WRec& w = st->table[size_t(at)];
  uint32_t pos = CurPos(st);
  if (closing) {
    int32_t e, prev;
    if (!FindOpen(st, w, &e, &prev))
      return MSG_message(gsv, MC_WARNING, MN_FWI_ZONE_NOT_OPEN, name), kAttached;
    CloseZone(st, w, e, prev, pos);
    st->openZones--;
    return kAttached;
  }
  if (st->used + 1 > st->capacity) return TableFull(gsv, st);
  int32_t s = st->used, e = s + 1;
  st->used += 2;
  st->cells[s] = {w.head, int32_t(pos), st->bdoc, 0};
  st->cells[e] = {s, kOpenEnd, st->bdoc, uint16_t(z->flags & 0xFFFF)};
  st->owner[s] = w.rec;
  st->owner[e] = w.rec | kEndCell;
  st->cellsOf[size_t(w.rec)] += 2;
  w.head = e;
  st->openZones++;
  size_t keep = std::min(n, sizeof st->openZone - 1);  // as "%s" into the buffer would
  std::memmove(st->openZone, name, keep);
  st->openZone[keep] = 0;
  return kAttached;
}

// Closes every zone of the document still open at its end.
void CloseOpenZones(FwiState* st, int32_t from) {
  if (!st->openZones) return;
  uint32_t pos = CurPos(st);
  for (int32_t c = from; c < st->used; c++) {
    if (st->owner[c] < 0 || !(st->owner[c] & kEndCell) || st->cells[c].pos != kOpenEnd) continue;
    uint32_t start = uint32_t(st->cells[c - 1].pos);
    st->cells[c].pos = int32_t(pos > start ? pos : start + 1);
  }
}

// Takes the cells from `from` on out of their chains (newest first).
void Withdraw(FwiState* st, int32_t from) {
  for (int32_t c = st->used - 1; c >= from; c--) {
    if (st->owner[c] == kNoOwner) continue;
    size_t r = size_t(st->owner[c] & ~kEndCell);
    st->table[st->slotOf[r]].head = st->cells[c].next;
    st->cellsOf[r]--;
  }
  st->used = from;
}

// ---- positions ----

std::atomic<uint32_t> g_testWposMax{0};

// wct: a position is written as its distance from the word's instance
// before it in the document (the first from 0), a number of at most 29
// bits; past the last position every distance can hold, the rest of the
// document is not indexed.
void CheckWpos(_GsvRec* gsv, FwiState* st) {
  if (st->wpos <= st->wposMax || st->dropRest) return;
  MSG_message(gsv, MC_WARNING, MN_FWI_TOO_MANY_POSITIONS, long(st->wposMax), st->doc);
  st->dropRest = true;
}

void EndSentence(_GsvRec* gsv, FwiState* st);

void EndPara(_GsvRec* gsv, FwiState* st, bool forced) {
  if (!forced && st->sentWords) EndSentence(gsv, st);
  st->paras++;
  if (!IsPsw(st)) {
    st->wpos++;
    CheckWpos(gsv, st);
  } else {
    st->sent = st->word = 0;
    if (st->para + 1 < uint32_t(FWI_PARA_MAX)) {
      st->para++;
    } else {
      if (!st->dropRest)
        MSG_message(gsv, MC_WARNING, MN_FWI_TOO_MANY_PARAS, long(FWI_PARA_MAX), st->doc);
      st->dropRest = true;
    }
  }
  SyncPos(st);
}

void EndSentence(_GsvRec* gsv, FwiState* st) {
  st->sents++;
  st->words += st->sentWords;
  st->sentWords = 0;
  if (!IsPsw(st)) {
    st->wpos++;
    CheckWpos(gsv, st);
    SyncPos(st);
    return;
  }
  st->word = 0;
  if (++st->sent >= uint32_t(kPswLimit)) {
    MSG_message(gsv, MC_PLAIN5, MN_FWI_SENTENCE_LIMIT, long(kPswLimit - 1), st->doc,
                long(st->para));
    EndPara(gsv, st, true);
  }
  SyncPos(st);
}

// `text` names the word in the message of the word limit: terminated when
// len < 0, else len bytes.
void AdvanceWord(_GsvRec* gsv, FwiState* st, const char* text, int len) {
  st->sentWords++;
  if (!IsPsw(st)) {
    st->wpos++;
    st->pos++;
    CheckWpos(gsv, st);
    return;
  }
  if (++st->word < uint32_t(kPswLimit)) {
    st->pos++;
  } else {
    char name[LEX_TOKEN_MAX + 1];
    if (len >= 0) {
      std::snprintf(name, sizeof name, "%.*s", len, text);
      text = name;
    }
    MSG_message(gsv, MC_PLAIN5, MN_FWI_WORD_LIMIT, long(kPswLimit - 1), text, st->doc,
                long(st->para), long(st->sent), long(st->word));
    EndSentence(gsv, st);
  }
}

// ---- one document ----

enum DocResult : int { kDocDone = 0, kDocFull = 1, kDocFailed = 2, kDocMore = 3 };

int WriteField(_GsvRec* gsv, FwiState* st, const DstrField* f) {
  int fid = f->name ? VDBN_id_quiet(gsv, st->ddd, f->name) : -1;
  if (fid < 0) return 0;
  if (fid == st->dateFid) st->dateGiven = true;
  if (VDBF_blank_to_record(gsv, st->ddd, fid, st->doc) < 0) return MSG_FAIL;
  if (f->text && f->len > 0)
    return VDBF_write_entry(gsv, st->ddd, fid, st->doc, f->text, long(f->len));
  if (f->text) return VDBF_write_printed(gsv, st->ddd, fid, st->doc, f->text);
  return VDBF_write_integer(gsv, st->ddd, fid, st->doc, long(f->reserved));
}

// A word token: its text (len bytes; len < 0: terminated) or word record.
int OnWord(_GsvRec* gsv, FwiState* st, int code, const void* value, int len) {
  const char* text = static_cast<const char*>(value);
  bool noAdvance = false;
  if (code == DSTR_TOK_WORDREC) {
    auto* r = static_cast<const DstrWordRec*>(value);
    text = r->text;
    len = -1;
    noAdvance = r->flags & DSTR_WR_NOPOS;
    if (r->flags & 2) {
      st->qual = uint32_t(r->w2);
      st->loc = uint32_t(r->w3);
      st->auxSticky = true;
    }
    st->charOffOn = false;
  }
  if (!text) return kAttached;
  size_t n = len >= 0 ? size_t(len) : std::strlen(text);
  int rc = n ? AttachWord(gsv, st, text, n) : kAttached;
  if (rc != kAttached) return rc;
  if (!noAdvance) AdvanceWord(gsv, st, text, len);
  if (st->charOffOn) st->charOff += long(n);
  return kAttached;
}

// One token of the open document: kDocMore, or how the document ends
// (kDocDone, kDocFull, kDocFailed).
int OnToken(_GsvRec* gsv, FwiState* st, const LexTok& t) {
  int c = t.code;
  const void* v = t.value;
  int rc = kAttached;
  switch (c) {
    case DSTR_TOK_WORD:
    case DSTR_TOK_WORDREC:
      rc = OnWord(gsv, st, c, v, t.len);
      break;
    case DSTR_TOK_EOS:
      EndSentence(gsv, st);
      break;
    case DSTR_TOK_PARA:
      EndPara(gsv, st, false);
      break;
    case DSTR_TOK_FIELD:
      if (v && WriteField(gsv, st, static_cast<const DstrField*>(v)) < 0) return kDocFailed;
      break;
    case DSTR_TOK_ZONE:
      if (v && (st->flags & FWI_F_ZONES))
        rc = AttachZone(gsv, st, static_cast<const DstrZone*>(v));
      break;
    case DSTR_TOK_ABORT:
      MSG_message(gsv, MC_INFO, MN_FWI_DOC_ABORTED, st->doc + 1, st->count);
      return kDocDone;
    case DSTR_EOF:
      return kDocDone;
    default:
      if (c < 0) {
        MSG_message(gsv, MC_ERROR, MN_FWI_STREAM_ERROR, st->doc + 1, st->count, long(c));
        return kDocFailed;
      }
      // character offsets are kept only for the location values
      if (c > 255 && v && st->keepLoc && st->charOffOn && !DSTR_is_payload(c))
        st->charOff += t.len >= 0 ? long(t.len) : long(std::strlen(static_cast<const char*>(v)));
      break;
  }
  if (rc == kFull) return kDocFull;
  if (rc < 0) return kDocFailed;
  return kDocMore;
}

// Whether the words of the document go through WordRun: every word is
// attached as it comes, with no aux values to keep.
bool PlainWords(const FwiState* st) {
  return !st->noIndex && !st->dropRest && !st->qualVals && !st->locVals;
}

// Stores the cell {next, pos, doc, flags 0} (docWord: the doc) with two
// stores rather than four.
inline void PutCell(FwInvCell* cell, int32_t next, uint32_t pos, uint32_t docWord) {
  static_assert(offsetof(FwInvCell, next) == 0 && offsetof(FwInvCell, pos) == 4 &&
                offsetof(FwInvCell, doc) == 8 && offsetof(FwInvCell, flags) == 10);
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t link = uint32_t(next) | uint64_t(pos) << 32;
    auto* p = reinterpret_cast<unsigned char*>(cell);
    std::memcpy(p, &link, sizeof link);
    std::memcpy(p + 8, &docWord, sizeof docWord);
  } else {
    *cell = {next, int32_t(pos), uint16_t(docWord), 0};
  }
}

// The run of ordinary word tokens from toks[i] on, attached as OnWord
// would; the index of the first token left (one that is no plain word, or
// that needs OnWord: an empty or too long word, a full table, the word
// limit of a sentence). Every word of the run advances the position by
// one, so the counters of the document are brought up to date at its end.
template <bool kPsw, bool kFold>
int WordRun(_GsvRec* gsv, FwiState* st, const LexTok* toks, int i, int n, const Prehashed* ph) {
  const int from = i;
  // a psw word number may not reach the limit here (OnWord ends the
  // sentence there), nor a wct position pass its last (the caller ends the
  // document there)
  if (kPsw)
    n = std::min<int>(n, i + int(kPswLimit - 1 - st->word));
  else
    n = int(std::min<int64_t>(n, i + int64_t(st->wposMax) + 1 - st->pos));
  int32_t used = st->used;
  const int32_t last = int32_t(st->capacity);
  uint32_t pos = st->pos;
  FwInvCell* cells = st->cells;
  int32_t* owner = st->owner;
  const uint32_t docWord = st->bdoc;  // a cell's doc and flags (0)
  for (; i < n; i++, pos++) {
    const LexTok& tok = toks[i];
    if (tok.code != DSTR_TOK_WORD || unsigned(tok.len) - 1u >= unsigned(FWI_WORD_MAX)) break;
    const char* s = static_cast<const char*>(tok.value);
    size_t len = size_t(tok.len);
    long at;
    if (kFold) {
      s = Folded(st, s, len);
      at = Lookup(gsv, st, s, len, 0, FirstBytes(s, len));
    } else {
      at = LookupHashed(gsv, st, s, len, 0, ph->first[i], ph->hash[i]);
    }
    if (at < 0) break;  // OnWord reports it
    WRec& w = st->table[size_t(at)];
    if (w.stop) continue;
    if (used > last) break;  // OnWord ends the batch
    int32_t c = used++;
    PutCell(cells + c, w.head, pos, docWord);
    owner[c] = w.rec;
    st->cellsOf[size_t(w.rec)]++;
    w.head = c;
  }
  // Character offsets feed only the location values, which a run never
  // keeps (PlainWords), so they are not counted here.
  uint32_t words = uint32_t(i - from);
  st->used = used;
  st->pos = pos;
  if (kPsw)
    st->word += words;
  else
    st->wpos = pos;
  st->sentWords += long(words);
  return i;
}

// Reads the tokens of the open document, many a call (plain-text tokens
// left out unless the location values count their bytes). kDocDone,
// kDocFull, kDocFailed.
int ReadTokens(_GsvRec* gsv, FwiState* st) {
  constexpr int kReadMany = 64;
  static_assert(kReadMany <= int(sizeof(Prehashed::hash) / sizeof(uint32_t)));
  LexTok toks[kReadMany];
  Prehashed ph;
  int flags = st->keepLoc ? 0 : DSTR_LEX_SKIP_PLAIN;
  const bool isPsw = IsPsw(st);
  for (;;) {
    int n = DSTR_LEX_read(gsv, st->pipe, toks, kReadMany, flags);
    bool hashed = false;
    for (int i = 0; i < n; i++) {
      if (toks[i].code == DSTR_TOK_WORD && PlainWords(st)) {
        // A word run probes the window's words as they stand unless the
        // index folds case; their hashes are worked out once a window.
        if (!st->fold && !hashed) {
          Prehash(st, toks, i, n, &ph);
          hashed = true;
        }
        i = !st->fold ? (isPsw ? WordRun<true, false>(gsv, st, toks, i, n, &ph)
                               : WordRun<false, false>(gsv, st, toks, i, n, &ph))
                      : (isPsw ? WordRun<true, true>(gsv, st, toks, i, n, nullptr)
                               : WordRun<false, true>(gsv, st, toks, i, n, nullptr));
        if (!isPsw) CheckWpos(gsv, st);
        if (i == n) break;
      }
      int rc = OnToken(gsv, st, toks[i]);
      if (rc != kDocMore) return rc;
    }
  }
}

void DocReset(FwiState* st, long doc) {
  st->doc = doc;
  st->para = st->sent = st->word = 0;
  st->wpos = 1;
  SyncPos(st);
  st->words = st->sentWords = st->paras = st->sents = 0;
  st->charOff = 0;
  st->qual = st->loc = 0;
  st->auxSticky = false;
  st->noIndex = 0;
  st->dropRest = false;
  st->dateGiven = false;
  st->openZone[0] = 0;
  st->openZones = 0;
}

void MarkFailed(_GsvRec* gsv, FwiState* st) {
  if (st->secFid < 0) return;
  long v = 0;
  VDBF_read_integer(gsv, st->ddd, st->secFid, st->doc, &v);
  VDBF_write_integer(gsv, st->ddd, st->secFid, st->doc, long(int32_t(uint32_t(v) | kSecFailed)));
}

void Progress(FwiState* st, long doc) {
  FwiArgs* a = st->a;
  if (!a->coll || doc % 4 != 3 || !st->count) return;
  long pct = a->progress.first + doc * (a->progress.last - a->progress.first) / st->count;
  ZelAdminMakeProcessedCB(a->coll, a->progress.phase, 1, 0, int(pct));
}

bool Skipped(_GsvRec* gsv, FwiState* st, long doc) {
  if (st->secFid < 0 || doc >= VDBF_num_entries(gsv, st->ddd, st->secFid)) return false;
  long v = 0;
  if (VDBF_read_integer(gsv, st->ddd, st->secFid, doc, &v) < 0 || v >= 0) return false;
  MSG_message(gsv, MC_INFO, MN_FWI_DOC_SKIPPED, doc + 1, st->count);
  return true;
}

void FinishDoc(_GsvRec* gsv, FwiState* st) {
  if (st->sentWords) EndSentence(gsv, st);
  if (st->sents || st->paras) st->paras++;
  st->numwords[size_t(st->doc)] = uint16_t(std::min<long>(st->words, FWI_NUMWORDS_MAX));
  st->bParas += st->paras;
  st->bSents += st->sents;
  st->bWords += st->words;
  MSG_message(gsv, MC_PLAIN5, MN_FWI_DOC_DONE, st->doc + 1, st->count, st->paras, st->sents,
              st->words, long(st->used - 1), st->capacity);
  if (st->dateFid < 0 || st->dateGiven) return;
  long v = 0;
  if (st->doc < VDBF_num_entries(gsv, st->ddd, st->dateFid) &&
      VDBF_read_integer(gsv, st->ddd, st->dateFid, st->doc, &v) == 0 && v != 0)
    return;
  VDBF_write_integer(gsv, st->ddd, st->dateFid, st->doc, long(VDATE_now(gsv)));
}

// Inverts document `doc` as batch document `bdoc`.
int InvertDoc(_GsvRec* gsv, FwiState* st, long doc, long bdoc) {
  Progress(st, doc);
  DocReset(st, doc);
  st->lower = STR_cs(gsv)->tolower;
  st->bdoc = uint16_t(bdoc);
  int32_t first = st->used;
  if (Skipped(gsv, st, doc)) {
    st->numwords[size_t(doc)] = 0;
    return kDocDone;
  }
  DstrDocRef ref{st->list, doc, st->style.c_str(), 0};
  int rc = DSTR_init(gsv, st->pipe, &ref) == 0 ? kDocDone : kDocFailed;
  if (rc == kDocFailed) MSG_message(gsv, MC_ERROR, MN_FWI_DOC_OPEN, doc + 1, st->count);
  if (rc == kDocDone && st->a->coll && g_gateway_copy)
    g_gateway_copy(gsv, st->a->coll, st->ddd, doc);
  if (rc == kDocDone) rc = ReadTokens(gsv, st);
  if (rc == kDocFull) {
    Withdraw(st, first);
    return kDocFull;
  }
  if (rc == kDocFailed) {
    Withdraw(st, first);
    MarkFailed(gsv, st);
    st->numwords[size_t(doc)] = 0;
    return kDocDone;
  }
  CloseOpenZones(st, first);
  FinishDoc(gsv, st);
  return kDocDone;
}

// ---- batches ----

int CmpWords(_GsvRec* gsv, const char* a, const char* b) {
  int c = STR_strcmp(gsv, a, b);
  return c ? c : std::strcmp(a, b);
}

// CmpWords for one sort: the character set is looked up once, and its
// sort map read in place when it compares through the table.
struct WordOrder {
  _GsvRec* gsv;
  const unsigned char* sort;  // null: the set's own compare
  explicit WordOrder(_GsvRec* g) : gsv(g) {
    const StrCharset* cs = STR_cs(g);
    sort = cs->strcmp == STR_strcmp_tbl ? cs->sort : nullptr;
  }
  bool less(const char* a, const char* b) const {
    if (!sort) return CmpWords(gsv, a, b) < 0;
    const unsigned char *x = reinterpret_cast<const unsigned char*>(a),
                        *y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
      int d = int(sort[*x]) - int(sort[*y]);
      if (d) return d < 0;
      if (!*x || !*y) break;
    }
    return *x != *y ? *x < *y : std::strcmp(a, b) < 0;
  }
};

// A cell's instance: the cell without its link.
inline FwInst InstOf(const FwInvCell& c) { return {c.pos, c.doc, c.flags}; }

// Copies the cells of the batch word by word into `byWord` (each word's
// cells in batch order, which is position order) with their aux values,
// so that a word's cells are one run of memory; word r's cells are
// byWord[wordAt[r] .. wordAt[r + 1]). False when memory is short.
bool Gather(FwiState* st) {
  size_t nrec = st->slotOf.size();
  try {
    st->wordAt.assign(nrec + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t r = 0; r < nrec; r++) st->wordAt[r + 1] = st->wordAt[r] + st->cellsOf[r];
  try {
    st->fillAt.assign(st->wordAt.begin(), st->wordAt.end() - 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int32_t* owner = st->owner;
  const FwInvCell* cells = st->cells;
  int32_t* fill = st->fillAt.data();
  FwInst* out = st->byWord;
  if (!st->qualVals && !st->locVals) {
    for (int32_t c = 1; c < st->used; c++)
      if (owner[c] != kNoOwner) out[fill[owner[c] & ~kEndCell]++] = InstOf(cells[c]);
    return true;
  }
  for (int32_t c = 1; c < st->used; c++) {
    if (owner[c] == kNoOwner) continue;
    size_t k = size_t(fill[owner[c] & ~kEndCell]++);
    out[k] = InstOf(cells[c]);
    if (st->qualVals) st->qualByWord[k] = st->qualVals[c];
    if (st->locVals) st->locByWord[k] = st->locVals[c];
  }
  return true;
}

// ---- the segment ----

// Rebuilds the segment's table with `n` slots (a power of two).
bool SegRehash(Segment* g, size_t n) {
  decltype(g->table) t;
  try {
    t.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (size_t i = 0; i < g->words.size(); i++) {
    size_t j = g->words[i].hash & (n - 1);
    while (t[j]) j = (j + 1) & (n - 1);
    t[j] = SlotOf(g->words[i].hash, i);
  }
  g->table.swap(t);
  return true;
}

bool SegGrow(Segment* g) {
  return SegRehash(g, g->table.empty() ? Segment::kTableMin : g->table.size() * 2);
}

// Makes room for `more` new words in the segment's list and table at
// once, so that they are not grown a word at a time from small blocks
// (each a fresh mapping to fault in); false when memory is short.
bool SegReserve(Segment* g, size_t more) {
  size_t need = g->words.size() + more;
  try {
    if (need > g->words.capacity()) g->words.reserve(std::max(need, 2 * g->words.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t slots = std::max(g->table.size(), Segment::kTableMin);
  while (slots <= 2 * need) slots *= 2;
  return slots == g->table.size() || SegRehash(g, slots);
}

// The segment word of batch record `w`, made on first sight; -1 when
// memory is short.
int32_t SegWordOf(Segment* g, const WRec& w) {
  g->charge_probe();
  if (g->words.size() * 2 >= g->table.size() && !SegGrow(g)) return -1;
  size_t mask = g->table.size() - 1, j = w.hash & mask;
  for (;; j = (j + 1) & mask) {
    uint64_t e = g->table[j];
    if (!e) break;
    if (uint32_t(e >> 32) != w.hash) continue;
    int32_t i = int32_t(uint32_t(e) - 1);
    const SegWord& s = g->words[size_t(i)];
    if (s.len == w.len && s.zone == w.zone && std::memcmp(s.text, w.text, w.len) == 0) return i;
  }
  const char* text = g->names.put(w.text, w.len);
  if (!text) return -1;
  try {
    SegWord made{};
    made.text = text;
    made.hash = w.hash;
    made.len = w.len;
    made.zone = w.zone;
    g->words.push_back(made);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  g->mostWords = std::max(g->mostWords, g->words.size());
  g->table[j] = SlotOf(w.hash, g->words.size() - 1);
  return int32_t(g->words.size() - 1);
}

// The head of a piece; with aux arrays two more words (their lengths)
// follow it.
struct PieceHead {
  uint32_t next, len;
};

size_t PieceHeadSize(bool aux) { return sizeof(PieceHead) + (aux ? 2 * sizeof(uint32_t) : 0); }

PieceHead* PieceAt(Segment* g, uint32_t a) {
  return reinterpret_cast<PieceHead*>(g->pool.at(a - 1));
}

// Packs `n` aux values of `width` bytes into `out` (emptied first).
void PutAux(FwBuf* out, const uint32_t* values, uint32_t n, int width) {
  out->n = 0;
  if (!values || !width || !FwBufReserve(out, size_t(n) * size_t(width))) return;
  for (uint32_t i = 0; i < n; i++) FwPutN(out->p + size_t(i) * size_t(width), width, values[i]);
  out->n = size_t(n) * size_t(width);
}

// Adds batch word `r` (cells byWord[from .. from + n)) of the batch
// starting at segment document `rel` to segment word `w`.
int AddPiece(_GsvRec* gsv, FwiState* st, SegWord* w, int32_t from, uint32_t n, uint32_t rel) {
  if (w->stop) return 0;
  const FwDrv* drv = w->zone ? &FwDrvWct : st->fd.drv;
  FwBuf* b = &st->piece;
  b->n = 0;
  FwRecTail tail = w->rec;
  FwPiece pc;
  FwEncodePiece(drv, w->zone, b, &tail, st->byWord + from, n, rel, st->limit.max, &pc);
  if (b->failed) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  if (pc.over) {
    MSG_message(gsv, MC_WARNING, MN_FW_TOO_LARGE, w->text, long(pc.insts), long(pc.docs));
    w->stop = 1;
    return 0;
  }
  if (pc.lost) MSG_message(gsv, MC_WARNING, MN_FWI_ZONE_TOO_FAR, w->text, long(pc.lost));
  // A word's only piece, of the segment's first batch, is stored as the
  // batch encoded it, with an aux value for every cell; appended pieces
  // carry the values of the instances kept.
  bool first = w->pieces == 0 && rel == 0;
  uint32_t nvals = first ? n : pc.kept;
  bool aux = !w->zone && (st->qualVals || st->locVals);
  if (aux) {
    PutAux(&st->aux1, st->qualVals ? st->qualByWord + from : nullptr, nvals,
            st->fd.qualWidth);
    PutAux(&st->aux2, st->locVals ? st->locByWord + from : nullptr, nvals, st->fd.locWidth);
    if (st->aux1.failed || st->aux2.failed) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  size_t a1 = aux ? st->aux1.n : 0, a2 = aux ? st->aux2.n : 0;
  size_t head = PieceHeadSize(aux);
  uint32_t at;
  if (!st->seg.pool.take(head + b->n + a1 + a2, &at))
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  auto* h = reinterpret_cast<PieceHead*>(st->seg.pool.at(at));
  *h = {0, uint32_t(b->n)};
  if (aux) {
    auto* lens = reinterpret_cast<uint32_t*>(h + 1);
    lens[0] = uint32_t(a1);
    lens[1] = uint32_t(a2);
  }
  uint8_t* d = reinterpret_cast<uint8_t*>(h) + head;
  std::memcpy(d, b->p, b->n);
  if (a1) std::memcpy(d + b->n, st->aux1.p, a1);
  if (a2) std::memcpy(d + b->n + a1, st->aux2.p, a2);
  if (w->tail)
    PieceAt(&st->seg, w->tail)->next = at + 1;
  else
    w->head = at + 1;
  w->tail = at + 1;
  if (first) {
    w->atBase = 1;
    w->auxExtra = n - pc.kept;
  }
  w->pieces++;
  w->alone += pc.alone;
  w->rec = tail;
  return 0;
}

int Spill(_GsvRec* gsv, FwiState* st);

// The batch's words meet their segment words in batch order, which is
// the order they were first seen, scattered over the word table, the
// segment's table, its word list, its names and its pool: each step waits
// for memory the step before it found. SegAhead asks for what the words a
// few places ahead will need, one step further the nearer they are: their
// batch slots, their segment table slots, their segment words, and those
// words' names and last pieces. It only reads; the segment's arrays do
// not move while a batch is added (SegReserve made their room).
class SegAhead {
 public:
  explicit SegAhead(FwiState* st)
      : st_(st),
        slots_(st->slotOf.data()),
        n_(st->slotOf.size()),
        batch_(st->table.data()),
        table_(st->seg.table.data()),
        mask_(st->seg.table.size() - 1) {}
  void Fetch(size_t r) {
    if (r + kSlot < n_) __builtin_prefetch(batch_ + slots_[r + kSlot]);
    if (r + kEntry < n_) __builtin_prefetch(table_ + (batch_[slots_[r + kEntry]].hash & mask_));
    if (r + kWord < n_) {
      if (const SegWord* w = Found(r + kWord)) __builtin_prefetch(w, 1);
    }
    if (r + kTail < n_) {
      if (const SegWord* w = Found(r + kTail)) {
        __builtin_prefetch(w->text);
        if (w->tail) __builtin_prefetch(st_->seg.pool.at(w->tail - 1), 1);
      }
    }
  }

 private:
  static constexpr size_t kSlot = 16, kEntry = 10, kWord = 6, kTail = 3;
  // The segment word in the first slot of batch word r's probe, if any.
  const SegWord* Found(size_t r) const {
    uint64_t e = table_[batch_[slots_[r]].hash & mask_];
    return e ? &st_->seg.words[size_t(uint32_t(e) - 1)] : nullptr;
  }
  FwiState* st_;
  const uint32_t* slots_;
  size_t n_;
  const WRec* batch_;
  const uint64_t* table_;
  size_t mask_;
};

int EndBatch(_GsvRec* gsv, FwiState* st, long first, long next) {
  MSG_message(gsv, MC_INFO, MN_FWI_BATCH_DONE, next - first, st->bParas, st->bSents, st->bWords);
  MSG_message(gsv, MC_PLAIN5, MN_FWI_WRITING);
  Segment* g = &st->seg;
  // A segment past its budget goes to a run when the next batch comes,
  // not as it fills: after a partition's last batch it is written once
  // with no run, as a segment that never filled is (its memory is spent
  // either way, and the spill would only write and read it back).
  if (st->budget > 0 && g->batches && g->bytes() > size_t(st->budget) && Spill(gsv, st) < 0)
    return MSG_FAIL;
  if (!g->batches) g->base = uint32_t(first);
  g->end = uint32_t(next);
  g->batches++;
  if (!Gather(st) || !SegReserve(g, st->slotOf.size()))
    return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
  uint32_t rel = uint32_t(first) - g->base;
  SegAhead ahead(st);
  for (size_t r = 0; r < st->slotOf.size(); r++) {
    ahead.Fetch(r);
    int32_t from = st->wordAt[r], n = st->wordAt[r + 1] - from;
    if (n <= 0) continue;
    int32_t i = SegWordOf(g, st->table[st->slotOf[r]]);
    if (i < 0) return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
    if (AddPiece(gsv, st, &g->words[size_t(i)], from, uint32_t(n), rel) < 0) return MSG_FAIL;
  }
  st->a->batches++;
  STEP_at(StepSite::FWI_BUILD_BATCH);
  if (st->budget < 0 && Spill(gsv, st) < 0) return MSG_FAIL;
  return 0;
}

// Pads the mergeable fields of the document data to `count` records and
// clears the key list of entry 0 of "_DOCIDX".
int PadDdd(_GsvRec* gsv, FwiState* st, long count) {
  int n = VDB_num_fields(gsv, st->ddd);
  std::vector<uint8_t> nomerge(size_t(std::max(n, 1)), 0);
  VDB_nomerge_mask(gsv, st->ddd, nomerge.data());
  for (int f = 0; f < n && count > 0; f++) {
    const char* name = VDBF_name(gsv, st->ddd, f);
    int kind = VDBF_type(gsv, st->ddd, f) & 0x0F;
    if (nomerge[size_t(f)] || !name || std::strncmp(name, "_DD", 3) == 0) continue;
    if (kind != VDB_FIX && kind != VDB_VWD) continue;
    if (std::strcmp(name, "_DOCIDX") == 0 || std::strcmp(name, "_PARTDESC") == 0) continue;
    if (VDBF_num_entries(gsv, st->ddd, f) < count &&
        VDBF_blank_to_record(gsv, st->ddd, f, count) < 0)
      return MSG_FAIL;
  }
  int ix = VDBN_id_quiet(gsv, st->ddd, "_DOCIDX");
  static const uint8_t zero[12] = {};
  if (ix >= 0 && VDBF_write_entry(gsv, st->ddd, ix, 0, zero, sizeof zero) < 0) return MSG_FAIL;
  return 0;
}

int ResizeCells(_GsvRec* gsv, FwiState* st, long capacity);

// A document that alone fills the table is inverted again in a batch of
// its own with twice the cells, up to kDocGrowth times the run's (a book
// of half a million words, with the collection's usual 524288); the next
// batch has the run's cells again. Past that it is done without words.
constexpr long kDocGrowth = 8;

int InvertAll(_GsvRec* gsv, FwiState* st) {
  const long base = st->capacity;
  for (long next = 0; next < st->count;) {
    long first = next;
    auto begin = [&] {
      if (!TableClear(st)) return false;
      st->used = 1;
      st->fullReported = false;
      st->bParas = st->bSents = st->bWords = 0;
      st->charOffOn = true;  // until the batch's first word record
      return true;
    };
    if (!begin()) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    while (next < st->count) {
      int rc = InvertDoc(gsv, st, next, next - first);
      if (rc == kDocFull) {
        if (next > first) break;
        long had = st->capacity;
        if (had < base * kDocGrowth) {
          if (ResizeCells(gsv, st, std::min(had * 2, base * kDocGrowth)) < 0 &&
              ResizeCells(gsv, st, had) < 0)
            return MSG_FAIL;
          if (st->capacity > had) {
            if (!begin()) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
            continue;
          }
        }
        MSG_message(gsv, MC_WARNING, MN_FWI_DOC_TOO_BIG, next + 1, st->count);
        st->numwords[size_t(next)] = 0;
        next++;
        break;
      }
      next++;
      if (UTL_yield(gsv, 0) != 0) return MSG_FAIL;
    }
    if (PadDdd(gsv, st, next) < 0 || EndBatch(gsv, st, first, next) < 0) return MSG_FAIL;
    if (st->capacity != base && ResizeCells(gsv, st, base) < 0) return MSG_FAIL;
  }
  return 0;
}

// ---- writing the segment ----

// Writes a run through a buffer of kRunBuffer bytes.
class RunOut {
 public:
  RunOut(_GsvRec* gsv, uint32_t h) : gsv_(gsv), h_(h) {}
  bool Open() {
    try {
      buf_.resize(kRunBuffer);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void Put(const void* p, size_t n) {
    const auto* s = static_cast<const uint8_t*>(p);
    while (ok_ && n) {
      if (at_ == buf_.size()) Flush();
      size_t k = std::min(n, buf_.size() - at_);
      std::memcpy(buf_.data() + at_, s, k);
      at_ += k;
      s += k;
      n -= k;
    }
  }
  void Put32(uint32_t v) {
    uint8_t b[4];
    FwPut32(b, v);
    Put(b, sizeof b);
  }
  // A word (or zone) and its record, or the end of the kind (text null).
  void Word(bool zone, const char* text, const FwWrd& w) {
    uint8_t head[4] = {uint8_t(text ? zone : kRunEnd), 0, 0, 0};
    size_t n = text ? std::strlen(text) : 0;
    FwPut16(head + 2, uint32_t(n));
    Put(head, sizeof head);
    if (!text) return;
    Put(text, n);
    Put32(w.len);
    Put32(w.aux1 ? w.aux1len : 0);
    Put32(w.aux2 ? w.aux2len : 0);
    Put(w.data, w.len);
    if (w.aux1) Put(w.aux1, w.aux1len);
    if (w.aux2) Put(w.aux2, w.aux2len);
  }
  bool Flush() {
    if (ok_ && at_ && IO_write(gsv_, h_, buf_.data(), long(at_)) != long(at_)) ok_ = false;
    at_ = 0;
    return ok_;
  }
  static constexpr uint8_t kRunEnd = 2;

 private:
  static constexpr size_t kRunBuffer = size_t(1) << 18;
  _GsvRec* gsv_;
  uint32_t h_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  bool ok_ = true;
};


int WriteOne(_GsvRec* gsv, FwDid* fd, FwWrd* w, long entry, int textFid, const char* text) {
  if (FwWrd_write(gsv, fd, w, entry, textFid, text) < 0) return MSG_FAIL;
  if (UTL_yield(gsv, kYieldWrite) != 0) return MSG_FAIL;
  return 0;
}

// Whether word `w` is written as a stop word: a batch made it one, or its
// batches appended would pass the limit (the estimate of the posting
// append, fwcodec.cpp).
bool SegStop(_GsvRec* gsv, FwiState* st, const SegWord& w, const FwDrv* drv) {
  if (w.stop) return true;
  if (w.pieces == 1 && w.atBase) return false;  // stored as its batch encoded it
  uint64_t est = drv->kind == 0 && !w.zone ? w.alone + (w.alone >> 16) + 2
                                           : w.alone + 3 * uint64_t(w.pieces) + 4;
  if (est <= st->limit.max) return false;
  MSG_message(gsv, MC_WARNING, MN_FWI_DROPPED_WORD, w.text, long(st->limit.max));
  return true;
}

// Joins the pieces of `w` into the work areas: its record and aux arrays.
bool SegJoin(FwiState* st, const SegWord& w, const FwDrv* drv) {
  st->rec.n = st->aux1.n = st->aux2.n = 0;
  bool aux = !w.zone && (st->keepQual || st->keepLoc);
  bool trim = !(w.pieces == 1 && w.atBase);
  bool firstPiece = true;
  for (uint32_t a = w.head; a; a = PieceAt(&st->seg, a)->next) {
    const PieceHead* h = PieceAt(&st->seg, a);
    const auto* lens = reinterpret_cast<const uint32_t*>(h + 1);
    uint32_t a1 = aux ? lens[0] : 0, a2 = aux ? lens[1] : 0, a1all = a1;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(h) + PieceHeadSize(aux);
    if (firstPiece && trim && w.auxExtra) {
      a1 -= std::min<uint32_t>(a1, w.auxExtra * uint32_t(st->fd.qualWidth));
      a2 -= std::min<uint32_t>(a2, w.auxExtra * uint32_t(st->fd.locWidth));
    }
    FwBufPutN(&st->rec, d, h->len);
    FwBufPutN(&st->aux1, d + h->len, a1);
    FwBufPutN(&st->aux2, d + h->len + a1all, a2);
    firstPiece = false;
  }
  uint8_t end[2];
  FwBufPutN(&st->rec, end, size_t(FwRecClose(drv, end)));
  return !st->rec.failed && !st->aux1.failed && !st->aux2.failed;
}

// Writes the segment's words (or zones) in charset order into `textFid`
// of the index `fd`.
int WriteKind(_GsvRec* gsv, FwiState* st, FwDid* fd, bool zones, int textFid, RunOut* run) {
  Segment* g = &st->seg;
  WordOrder by(gsv);
  // Words are sorted by their sort prefixes, their texts compared only
  // where the prefixes are equal (the order is the same: fwi.h).
  bool prefixed = by.sort && FW_prefix_usable(by.sort);
  struct Keyed {
    uint64_t prefix;
    int32_t word;
  };
  std::vector<Keyed, BulkAllocator<Keyed>> order;
  try {
    order.reserve(g->words.size());
    for (size_t i = 0; i < g->words.size(); i++)
      if (g->words[i].zone == zones)
        order.push_back({prefixed ? FW_sort_prefix(by.sort, g->words[i].text) : 0, int32_t(i)});
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_FWI_CLUSTER_NOMEM);
  }
  std::sort(order.begin(), order.end(), [&](const Keyed& x, const Keyed& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return by.less(g->words[size_t(x.word)].text, g->words[size_t(y.word)].text);
  });
  const FwDrv* drv = zones ? &FwDrvWct : st->fd.drv;
  bool aux = !zones && (st->keepQual || st->keepLoc);
  long entry = 0;
  auto put = [&](FwWrd* out, const char* text) {
    if (!run && !zones) st->KeepWord(text);
    if (!run) return WriteOne(gsv, fd, out, entry, textFid, text);
    run->Word(zones, text, *out);
    return UTL_yield(gsv, kYieldWrite) != 0 ? MSG_FAIL : 0;
  };
  // Words come in sorted order, scattered over the word list, and each
  // record's pieces over the pool: the words a few places ahead, then
  // their first pieces, are asked for in the cache before they are read.
  constexpr size_t kWordAhead = 8, kPieceAhead = 4;
  for (size_t at = 0; at < order.size(); at++) {
    if (at + kWordAhead < order.size()) __builtin_prefetch(&g->words[size_t(order[at + kWordAhead].word)]);
    if (at + kPieceAhead < order.size()) {
      const SegWord& next = g->words[size_t(order[at + kPieceAhead].word)];
      if (next.head) __builtin_prefetch(PieceAt(g, next.head));
    }
    const Keyed& k = order[at];
    const SegWord& w = g->words[size_t(k.word)];
    FwWrd out;
    FwWrd_reset(&out);
    out.span = zones;
    int rc = 0;
    if (SegStop(gsv, st, w, drv)) {
      rc = drv->stopword(gsv, &out) < 0 ? MSG_FAIL : 0;
      if (rc == 0) rc = put(&out, w.text);
      FwWrd_clear(gsv, &out);
    } else {
      if (!SegJoin(st, w, drv)) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
      out.data = st->rec.p;
      out.len = uint32_t(st->rec.n);
      if (aux) {  // the buffer only lends the work areas: it is never cleared
        out.aux1 = st->keepQual ? st->aux1.p : nullptr;
        out.aux1len = st->keepQual ? uint32_t(st->aux1.n) : 0;
        out.aux2 = st->keepLoc ? st->aux2.p : nullptr;
        out.aux2len = st->keepLoc ? uint32_t(st->aux2.n) : 0;
      }
      rc = put(&out, w.text);
    }
    if (rc < 0) return MSG_FAIL;
    entry++;
  }
  if (run) {
    FwWrd none;
    FwWrd_reset(&none);
    run->Word(zones, nullptr, none);
  } else if (!zones) {
    st->a->words = entry;
  }
  return 0;
}

// Writes the segment's words, then its zones, into the index `fd`, or
// into the temporary run `run`.
int WriteWords(_GsvRec* gsv, FwiState* st, FwDid* fd, RunOut* run = nullptr) {
  if (WriteKind(gsv, st, fd, false, st->wordFid, run) < 0) return MSG_FAIL;
  if ((st->flags & FWI_F_ZONES) && WriteKind(gsv, st, fd, true, st->zoneFid, run) < 0)
    return MSG_FAIL;
  return 0;
}

// ---- temporary runs ----

void DropSpilled(_GsvRec* gsv, FwiState* st) {
  for (const std::string& name : st->spilled) IO_delete(gsv, name.c_str(), 0);
  st->spilled.clear();
}

// A name for a new temporary run in `dir`; empty when no name is free.
std::string TempRunName(_GsvRec* gsv, const char* dir) {
  const char* tmp = IO_gentmp_in(gsv, dir);
  return tmp ? tmp : "";
}

// Reports a run that cannot be written or read; MSG_FAIL.
int RunFailed(_GsvRec* gsv, const std::string& name) {
  return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_OPEN, name.c_str());
}

// Writes the segment into a new temporary run and empties it. A run is
// the segment's document count (u32), then its words and then, when the
// index has zones, its zones, each kind in the order the index takes it
// and closed by an end mark: per word
//   kind (u8: 0 word, 1 zone, 2 the end) 0 (u8) text bytes (u16) text
//   posting bytes, qualify bytes, location bytes (u32 each) and the three,
// the record as the word index would store it (a stop word's included);
// numbers little-endian. Only this run writes and reads it.
int Spill(_GsvRec* gsv, FwiState* st) {
  Segment* g = &st->seg;
  if (!g->batches) return 0;
  const char* dir = st->a->tmp_dir && *st->a->tmp_dir ? st->a->tmp_dir : st->didDir.c_str();
  std::string name = TempRunName(gsv, dir);
  if (name.empty()) return MSG_FAIL;
  uint32_t h = IO_open(gsv, name.c_str(), IO_MODE_CREATE | IO_MODE_EXCL);
  if (!h) return MSG_FAIL;
  try {
    st->spilled.push_back(name);
  } catch (const std::bad_alloc&) {
    IO_close(gsv, h);
    IO_delete(gsv, name.c_str(), 0);
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  RunOut run(gsv, h);
  int rc = run.Open() ? 0 : MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  if (rc == 0) {
    run.Put32(g->end - g->base);
    rc = WriteWords(gsv, st, nullptr, &run);
  }
  if (rc == 0 && !run.Flush()) rc = RunFailed(gsv, name);
  if (IO_close(gsv, h) < 0 && rc == 0) rc = RunFailed(gsv, name);
  g->reset();
  return rc;
}

// Reads a run through a buffer, a word at a time.
class RunIn {
 public:
  RunIn(_GsvRec* gsv, const std::string* name) : gsv_(gsv), name_(name) {}
  RunIn(const RunIn&) = delete;
  ~RunIn() {
    if (h_) IO_close(gsv_, h_);
  }
  bool Open(uint32_t* docs) {
    h_ = IO_open(gsv_, name_->c_str(), IO_MODE_READ);
    if (!h_) return false;
    try {
      buf_.resize(kRunBuffer);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint8_t b[4];
    if (!Get(b, sizeof b)) return false;
    *docs = FwGet32(b);
    return true;
  }
  // The next word of the kind into `text` and its lengths, unless one is
  // there already or the kind ended; false when the run is cut short.
  bool Load() {
    if (loaded || ended) return true;
    uint8_t head[4];
    if (!Get(head, sizeof head)) return false;
    if (head[0] == RunOut::kRunEnd) {
      ended = true;
      return true;
    }
    size_t n = FwGet16(head + 2);
    if (head[0] > 1 || n > size_t(FWI_WORD_MAX) || !Get(text, n)) return false;
    text[n] = 0;
    zone = head[0];
    uint8_t lens[12];
    if (!Get(lens, sizeof lens)) return false;
    post = FwGet32(lens);
    qual = FwGet32(lens + 4);
    loc = FwGet32(lens + 8);
    loaded = true;
    return true;
  }
  // The loaded word's record into the work areas (as a word buffer that
  // lends them), or past it (w null).
  bool Take(FwiState* st, FwWrd* w) {
    loaded = false;
    if (!w) return Skip(size_t(post) + qual + loc);
    FwBuf* bufs[] = {&st->rec, &st->aux1, &st->aux2};
    uint32_t lens[] = {post, qual, loc};
    for (int i = 0; i < 3; i++) {
      bufs[i]->n = 0;
      if (!FwBufReserve(bufs[i], lens[i]) || !Get(bufs[i]->p, lens[i])) return false;
      bufs[i]->n = lens[i];
    }
    FwWrd_reset(w);
    w->data = st->rec.p;
    w->len = post;
    w->aux1 = qual ? st->aux1.p : nullptr;
    w->aux1len = qual;
    w->aux2 = loc ? st->aux2.p : nullptr;
    w->aux2len = loc;
    w->span = zone;
    return true;
  }
  const std::string& name() const { return *name_; }

  uint32_t base = 0;  // its first document in the index
  bool loaded = false, ended = false;
  uint8_t zone = 0;
  uint32_t post = 0, qual = 0, loc = 0;
  char text[FWI_WORD_MAX + 1];

 private:
  static constexpr size_t kRunBuffer = size_t(1) << 18;
  bool Fill() {
    long got = IO_read(gsv_, h_, buf_.data(), long(buf_.size()));
    if (got <= 0) return false;
    at_ = 0;
    end_ = size_t(got);
    return true;
  }
  bool Get(void* p, size_t n) {
    auto* d = static_cast<uint8_t*>(p);
    while (n) {
      if (at_ == end_ && !Fill()) return false;
      size_t k = std::min(n, end_ - at_);
      std::memcpy(d, buf_.data() + at_, k);
      at_ += k;
      d += k;
      n -= k;
    }
    return true;
  }
  bool Skip(size_t n) {
    while (n) {
      if (at_ == end_ && !Fill()) return false;
      size_t k = std::min(n, end_ - at_);
      at_ += k;
      n -= k;
    }
    return true;
  }
  _GsvRec* gsv_;
  const std::string* name_;
  uint32_t h_ = 0;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, end_ = 0;
};

// Merges the runs' words (or zones) into the word index, as the word
// index merge (MRG) joins temporary indexes: a k-way merge by the
// charset's exact comparison; a word's records are appended in run order,
// each raised by its run's first document; a record that is a stop word
// in some run, or whose joined estimate passes the limit, makes the word a
// stop word. Each word is written once, as a build that never spilled
// writes it.
int MergeKind(_GsvRec* gsv, FwiState* st, std::vector<std::unique_ptr<RunIn>>& runs, bool zones,
              int textFid) {
  MrgPost mp;
  mp.init(gsv, st->fd.drv == &FwDrvPsw, zones, st->keepQual ? st->fd.qualWidth : 0,
          st->keepLoc ? st->fd.locWidth : 0);
  const uint32_t stopLen = zones ? 0 : (st->fd.drv->flags >> 8 & 0xFF);
  std::vector<RunIn*> in;
  std::vector<size_t> sel;
  char word[FWI_WORD_MAX + 1];
  int rc = 0;
  long entry = 0;
  try {
    sel.reserve(runs.size());
    for (auto& r : runs) in.push_back(r.get());
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  }
  for (RunIn* r : in) r->ended = false;
  for (;; entry++) {
    sel.clear();
    const char* best = nullptr;
    for (size_t i = 0; i < in.size(); i++) {
      RunIn& r = *in[i];
      if (!r.Load()) return RunFailed(gsv, r.name());
      if (r.ended) continue;
      int c = best ? STR_strcmp(gsv, r.text, best) : -1;
      if (c < 0) {
        sel.clear();
        best = r.text;
      }
      if (c <= 0) sel.push_back(i);
    }
    if (sel.empty()) break;
    std::snprintf(word, sizeof word, "%s", best);
    mp.reset();
    uint64_t total = 0;
    bool stop = false;
    for (size_t i : sel) {
      if (in[i]->post <= stopLen) {
        MSG_message(gsv, MC_WARNING, MN_FW_APPEND_STOP, word, 0L);
        stop = true;
        break;
      }
      total += in[i]->post;
    }
    uint64_t est = mp.psw ? total + (total >> 16) + 2 : total + 3 * uint64_t(sel.size()) + 4;
    if (!stop && est > st->limit.max) {
      MSG_message(gsv, MC_WARNING, MN_FW_APPEND_LIMIT, word, long(est));
      stop = true;
    }
    for (size_t i : sel) {
      FwWrd w;
      if (!in[i]->Take(st, stop ? nullptr : &w)) {
        if (st->rec.failed || st->aux1.failed || st->aux2.failed)
          return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
        return RunFailed(gsv, in[i]->name());
      }
      if (!stop) mp.add(w, in[i]->base, nullptr);
      if (mp.failed()) break;
    }
    if (stop)
      mp.stop();
    else
      mp.finish();
    if (mp.failed()) {
      rc = MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
      break;
    }
    FwWrd v = mp.view();
    if (!zones) st->KeepWord(word);
    if ((rc = WriteOne(gsv, &st->fd, &v, entry, textFid, word)) < 0) break;
  }
  mp.free();
  if (rc == 0 && !zones) st->a->words = entry;
  return rc;
}

// Merges the temporary runs into the word index and deletes them.
int MergeSpilled(_GsvRec* gsv, FwiState* st) {
  MSG_message(gsv, MC_INFO, MN_FWI_MERGE_TMP);
  std::vector<std::unique_ptr<RunIn>> in;
  uint32_t base = 0;
  for (const std::string& name : st->spilled) {
    RunIn* r = new (std::nothrow) RunIn(gsv, &name);
    if (!r) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    try {
      in.emplace_back(r);
    } catch (const std::bad_alloc&) {
      delete r;
      return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    }
    uint32_t docs = 0;
    if (!r->Open(&docs)) return RunFailed(gsv, name);
    r->base = base;
    base += docs;
  }
  int rc = MergeKind(gsv, st, in, false, st->wordFid);
  if (rc == 0 && (st->flags & FWI_F_ZONES)) rc = MergeKind(gsv, st, in, true, st->zoneFid);
  in.clear();
  for (FwBuf* b : {&st->rec, &st->aux1, &st->aux2}) FwBufFree(b);
  if (rc == 0) DropSpilled(gsv, st);
  return rc;
}

int WriteNumWords(_GsvRec* gsv, FwiState* st) {
  if (st->numwordsFid >= 0)
    for (long d = 0; d < st->count; d++)
      if (VDBF_write_integer(gsv, st->did, st->numwordsFid, d, st->numwords[size_t(d)]) < 0)
        return MSG_FAIL;
  return 0;
}

// Frees the segment and the work areas its records were joined in.
void FreeSegment(FwiState* st) {
  st->seg.release();
  for (FwBuf* b : {&st->rec, &st->aux1, &st->aux2}) FwBufFree(b);
}

// The runs are merged into the index in the order and the calls in which
// a build that never spilled writes its words, and the words per document
// go in after them in both, so that the index file is the same either
// way.
int WriteIndex(_GsvRec* gsv, FwiState* st) {
  bool merged = !st->spilled.empty();
  int rc = merged ? Spill(gsv, st) : WriteWords(gsv, st, &st->fd);
  // Its words written, the segment's memory goes before the merge and the
  // clusters take their own.
  FreeSegment(st);
  if (rc < 0 || (merged && MergeSpilled(gsv, st) < 0) || WriteNumWords(gsv, st) < 0)
    return MSG_FAIL;
  if (FW_write_numdocs(gsv, st->did, st->count) < 0 ||
      FW_write_dddstamp(gsv, st->did, st->dddStamp) < 0 ||
      FW_write_didstamp(gsv, st->did, VDATE_now(gsv), STR_cs(gsv)->name) < 0)
    return MSG_FAIL;
  int clusters = int(st->flags & FWI_F_CLUSTERS);
  // Words not kept (memory ran short) leave the list short: they are read.
  FwKeptWords kept;
  kept.bytes = st->keptBytes.data();
  kept.at = st->keptAt.data();
  kept.n = long(st->keptAt.size());
  int made = clusters ? FW_cluster_words(gsv, st->did, clusters, kept.bytes, kept.at, kept.n, &kept) : 0;
  if (made >= 0 && (st->flags & FWI_F_ACCEL)) {
    MSG_message(gsv, MC_PLAIN5, MN_FWI_ACCEL);
    if (FwAccl_create(gsv, st->did, int(st->flags & FW_CLUSTER_STEM), &kept) < 0) made = MSG_FAIL;
  }
  std::vector<char>().swap(st->keptBytes);
  std::vector<uint32_t>().swap(st->keptAt);
  if (made < 0) return MSG_FAIL;
  STEP_at(StepSite::FWI_BUILD_INDEXED);
  return 0;
}

// ---- set-up and clean-up ----

// Bytes of the batch's arrays of `capacity` cells (bulk memory): the
// cells, their gathered instances, and each array of a word per cell
// (owners, aux values and their gathered copies).
size_t CellsBytes(long capacity) { return sizeof(FwInvCell) * size_t(capacity + 1); }
size_t InstsBytes(long capacity) { return sizeof(FwInst) * size_t(capacity + 1); }
size_t PerCellBytes(long capacity) { return sizeof(uint32_t) * size_t(capacity + 1); }
// The cells, the gathered instances and the owners share one block, so
// that the large pages it is faulted in by are filled by the three
// together.
size_t BatchBlockBytes(long capacity) {
  return CellsBytes(capacity) + InstsBytes(capacity) + PerCellBytes(capacity);
}

// Frees the batch's arrays (any of them may be null).
void FreeCells(FwiState* st) {
  BULK_free(st->cells, BatchBlockBytes(st->capacity));
  for (uint32_t** a : {&st->qualVals, &st->locVals, &st->qualByWord, &st->locByWord}) {
    BULK_free(*a, PerCellBytes(st->capacity));
    *a = nullptr;
  }
  st->cells = nullptr;
  st->byWord = nullptr;
  st->owner = nullptr;
}

// The batch's arrays, made once for the run: only the pages a batch
// reaches are ever touched, and they serve every later batch. The
// capacity is halved while memory is short. The aux arrays start zeroed
// (zone cells carry no aux values but are gathered with the rest).
int AllocCells(_GsvRec* gsv, FwiState* st, long capacity) {
  void* block;
  while (!(block = BULK_alloc(BatchBlockBytes(capacity)))) {
    if (capacity / 2 < FWI_CAPACITY_MIN) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
    MSG_message(gsv, MC_WARNING, MN_FWI_CAPACITY_HALVED, capacity, capacity / 2);
    capacity /= 2;
  }
  st->capacity = capacity;
  st->cells = static_cast<FwInvCell*>(block);
  st->byWord = reinterpret_cast<FwInst*>(st->cells + (capacity + 1));
  st->owner = reinterpret_cast<int32_t*>(st->byWord + (capacity + 1));
  bool short_of_memory = false;
  auto aux = [&](uint32_t** vals, uint32_t** byWord) {
    *vals = static_cast<uint32_t*>(BULK_calloc(PerCellBytes(capacity)));
    *byWord = static_cast<uint32_t*>(BULK_alloc(PerCellBytes(capacity)));
    short_of_memory |= !*vals || !*byWord;
  };
  if (st->keepQual) aux(&st->qualVals, &st->qualByWord);
  if (st->keepLoc) aux(&st->locVals, &st->locByWord);
  // Without its arrays a run would write the index without aux values.
  if (short_of_memory) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  return 0;
}

// The batch's arrays made again for `capacity` cells (what they held
// goes). 0, or -2 (reported) when memory is short.
int ResizeCells(_GsvRec* gsv, FwiState* st, long capacity) {
  FreeCells(st);
  return AllocCells(gsv, st, capacity);
}

int FieldsInit(_GsvRec* gsv, FwiState* st) {
  VDB* did = st->did;
  st->wordFid = VDBN_id_quiet(gsv, did, "FWWORD");
  if (st->wordFid < 0) return MSG_message(gsv, MC_ERROR, MN_FWI_NO_FWWORD, "FWWORD");
  if (FwDid_init(gsv, &st->fd, did, nullptr, 1) < 0) return MSG_FAIL;
  st->flags = FWI_F_ALL;
  static const char* const kClusters[] = {"CASEDEX", "STEMDEX", "SOUNDEX"};
  for (int i = 0; i < 3; i++)
    if (FW_access_cluster_new(gsv, did, kClusters[i]) == FW_CLUSTER_ABSENT) st->flags &= ~(1u << i);
  st->numwordsFid = VDBN_id_quiet(gsv, did, "NUMWORDS");
  if (st->numwordsFid < 0) st->flags &= ~uint32_t(FWI_F_NUMWORDS);
  st->zoneFid = VDBN_id_quiet(gsv, did, "FWZONE");
  if (st->zoneFid < 0 || st->fd.zoneFid < 0) st->flags &= ~uint32_t(FWI_F_ZONES);
  st->fold = !(st->flags & FWI_F_CASE);
  st->keepQual = st->fd.qualFid >= 0 && st->fd.qualWidth;
  st->keepLoc = st->fd.locFid >= 0 && st->fd.locWidth;
  st->secFid = VDBN_id_quiet(gsv, st->ddd, "_SECURITY");
  st->dateFid = VDBN_id_quiet(gsv, st->ddd, "_INDEX_DATE");
  if (st->secFid < 0) st->secFid = -1;
  if (st->dateFid < 0) st->dateFid = -1;
  return FWSTOP_prepare(gsv, &st->stops, st->style.c_str(), st->fold);
}

// The style path: the descriptor of the document data, without extension.
void StyleOf(_GsvRec* gsv, FwiState* st) {
  const char* sire = VDB_sire(gsv, st->ddd);
  char path[IO_PATH_SIZE] = "";
  if (sire && *sire) IO_rootcat(gsv, VDB_path(gsv, st->ddd), sire, path);
  char* ext = IO_get_extension(gsv, path);
  if (ext && *ext) *ext = 0;
  st->style = path;
}

int OpenDbs(_GsvRec* gsv, FwiState* st, bool* ownDdd, bool* ownDid, std::string* tmpDid) {
  FwiArgs* a = st->a;
  st->ddd = a->ddd;
  if (!st->ddd) {
    if (!a->ddd_name || VDB_open(gsv, &st->ddd, a->ddd_name, VDB_OPEN_RW) < 0) return MSG_FAIL;
    *ownDdd = true;
  }
  StyleOf(gsv, st);
  if (DSTR_DFT_numdocs(gsv, st->ddd, &st->count) < 0) return MSG_FAIL;
  // Postings number a partition's documents in 16 bits, 65535 ending a
  // record: more documents would wrap onto others' numbers.
  if (st->count > long(FW_DOC_END))
    return MSG_message(gsv, MC_ERROR, MN_DMRG_TOO_MANY, int(FW_DOC_END));
  st->did = a->did;
  char parent[IO_PATH_SIZE] = "";
  const char* where = st->did ? VDB_path(gsv, st->did) : a->did_path;
  if (where) IO_fname_getparent(gsv, where, parent);
  st->didDir = parent[0] ? parent : ".";
  if (st->did) return 0;
  if (!a->did_path) return MSG_message(gsv, MC_ERROR, MN_FWI_NO_FWWORD, "FWWORD");
  char desc[IO_PATH_SIZE];
  std::snprintf(desc, sizeof desc, "%s", st->style.c_str());
  if (IO_add_extension(gsv, desc, "did", 1) < 0) return MSG_FAIL;
  const char* tmp = IO_gentmp_nextto(gsv, a->did_path);
  if (!tmp) return MSG_FAIL;
  *tmpDid = tmp;
  if (VDB_open_create(gsv, &st->did, tmp, 0, VDB_OPEN_RW | VDB_OPEN_LOWCACHE, desc) < 0)
    return MSG_FAIL;
  *ownDid = true;
  return 0;
}

// Frees what only the batches use: done once the last batch is in the
// segment, so that writing the segment out reuses that memory rather than
// adding its own to the run's peak.
void FreeBatchArrays(FwiState* st) {
  FreeCells(st);
  FwBufFree(&st->piece);
  std::vector<uint32_t>().swap(st->slotOf);
  std::vector<int32_t>().swap(st->cellsOf);
  std::vector<int32_t>().swap(st->wordAt);
  std::vector<int32_t>().swap(st->fillAt);
  decltype(st->table)().swap(st->table);
  st->arena.release();
}

void FreeBatch(_GsvRec* gsv, FwiState* st) {
  FreeSegment(st);
  FreeBatchArrays(st);
  if (st->list) DlstFree(gsv, st->list);
  st->list = nullptr;
}

int Run(_GsvRec* gsv, FwiState* st) {
  FwiArgs* a = st->a;
  long dddStamp = 0;
  if (DDD_read_dddstamp(gsv, st->ddd, &dddStamp) < 0) return MSG_FAIL;
  st->dddStamp = uint32_t(dddStamp);
  st->budget = a->spill_budget ? a->spill_budget : FWI_SPILL_DEFAULT;
  for (FwBuf* b : {&st->piece, &st->rec, &st->aux1, &st->aux2}) {
    b->gsv = gsv;
    b->scratch = true;
    b->failed = false;
  }
  if (FieldsInit(gsv, st) < 0) return MSG_FAIL;
  if (gsv->debug & 16)
    MSG_message(gsv, MC_INFO, MN_FWI_START, VDB_name(gsv, st->did), VDB_name(gsv, st->ddd));
  if (AllocCells(gsv, st, a->capacity > 0 ? a->capacity : FWI_CAPACITY_DEFAULT) < 0)
    return MSG_FAIL;
  st->limit = {uint32_t(a->max_post > 0 ? a->max_post : FWI_MAXPOST_DEFAULT), 1};
  // The indexer may run before any search started the list package.
  if (!DlstLookup(gsv, DLST_T_GENERIC) && DlstSrvPkgInit(gsv) < 0) return MSG_FAIL;
  st->list = DlstCreateGeneric(gsv, st->ddd, st->count, nullptr);
  if (!st->list) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  st->numwords.assign(size_t(st->count), 0);
  if (InvertAll(gsv, st) < 0) return MSG_FAIL;
  FreeBatchArrays(st);
  a->docs = st->count;
  return WriteIndex(gsv, st);
}

}  // namespace

int FWI_startup(_GsvRec* gsv, FwiArgs* a) {
  if (a->state) return MSG_FAIL;
  auto* st = new (std::nothrow) FwiState;
  if (!st) return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM);
  if (DOCPIPE_create_lex(gsv, &st->pipe) != 0) {
    delete st;
    return MSG_message(gsv, MC_ERROR, MN_FWI_NO_PIPELINE);
  }
  a->state = st;
  return 0;
}

void FWI_set_test_position_limit(uint32_t last) {
  g_testWposMax.store(last, std::memory_order_relaxed);
}

int FWI_driver(_GsvRec* gsv, FwiArgs* a) {
  FwiState* st = a->state;
  if (!st) return MSG_FAIL;
  st->a = a;
  uint32_t testMax = g_testWposMax.load(std::memory_order_relaxed);
  st->wposMax = testMax ? testMax : uint32_t(FW_VAR_MAX);
  a->docs = a->batches = a->words = 0;
  st->keptBytes.clear();
  st->keptAt.clear();
  st->wordsKept = true;
  bool ownDdd = false, ownDid = false;
  std::string tmpDid;
  int rc = OpenDbs(gsv, st, &ownDdd, &ownDid, &tmpDid);
  if (rc == 0) rc = Run(gsv, st);
  FreeBatch(gsv, st);
  DropSpilled(gsv, st);
  if (rc == 0 && VDB_commit(gsv, st->did, 0) < 0) rc = MSG_FAIL;
  if (ownDid && st->did) {
    if (rc == 0) {
      STEP_at(StepSite::FWI_BUILD_COMMITTED);
      rc = VDB_rename(gsv, st->did, a->did_path);  // closes it
    } else {
      VDB_delete(gsv, st->did, 0);
    }
  }
  if (ownDdd && st->ddd) VDB_close(gsv, st->ddd, rc == 0 ? unsigned(VCT_SYNC_COMMIT) : 0u);
  st->ddd = st->did = nullptr;
  if (rc != 0) FWI_shutdown(gsv, a);
  return rc == 0 ? 0 : MSG_FAIL;
}

int FWI_shutdown(_GsvRec* gsv, FwiArgs* a) {
  FwiState* st = a->state;
  if (!st) return 0;
  FWSTOP_free(gsv, &st->stops);
  DSTR_destroy(gsv, st->pipe);
  FreeBatch(gsv, st);
  delete st;
  a->state = nullptr;
  BULK_trim();  // the run's memory, kept for its next batch, goes back
  // So do the heap's free pages: the next partition's build (a bulk load
  // makes several in one process) starts from what the process holds.
  malloc_trim(0);
  return 0;
}
