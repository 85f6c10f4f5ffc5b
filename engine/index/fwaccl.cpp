// fwaccl.cpp - the search accelerator of a word index and the word search
// that uses it. Node layout and header: fwi.h.
//
// The tree holds the probes of the plain binary search (mid = lo + (hi -
// lo) / 2; below: [lo, mid), above: [mid + 1, hi)), so the accelerated
// search is the plain search with most key reads answered by 3-byte nodes.
// A node settles a comparison when the key and the node's bytes differ in
// weight within the first three bytes, or either ends there; otherwise the
// stored key is read. The tree is only used while the order it was built
// over still has the number of entries recorded with it (FWIDX entry 8 for
// words, 9 for stems); a word list grown since is searched plainly.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/storage/vdb.h"

namespace {

constexpr long kHeader[2] = {1, 2};      // header entries of the kinds
constexpr long kCountEntry[2] = {8, 9};  // entry counts the trees were built over
constexpr int kKeyMax = 255;             // key bytes compared (as the database does)

using Cmp = FwCmpArg;

int Sign(int d) { return d < 0 ? -1 : d > 0; }

// Weight order of two byte strings (exact or through the upper-case map).
int CmpText(const StrCharset* cs, bool nocase, const uint8_t* a, long la, const uint8_t* b,
             long lb) {
  long n = std::min(la, lb);
  for (long i = 0; i < n; i++) {
    uint8_t x = nocase ? cs->toupper[a[i]] : a[i], y = nocase ? cs->toupper[b[i]] : b[i];
    if (int d = int(cs->sort[x]) - int(cs->sort[y])) return Sign(d);
  }
  return la < lb ? -1 : la > lb;
}

long TextLen(const void* p, long max) {
  return (long)strnlen(static_cast<const char*>(p), (size_t)max);
}

int StemOf(_GsvRec* gsv, const Cmp* c, const char* word, char* out) {
  std::memset(out, 0, kKeyMax + 2);
  STR_stemcpy(gsv, out, word, kKeyMax + 1);
  if (c->stemWidth > 0 && c->stemWidth <= kKeyMax) out[c->stemWidth] = 0;
  return (int)std::strlen(out);
}

int Compare(_GsvRec* gsv, const Cmp* c, const void* key, const uint8_t* entry, long len) {
  const StrCharset* cs = STR_cs(gsv);
  char word[kKeyMax + 2] = {};
  long wl = std::min(TextLen(entry, len), (long)kKeyMax);
  std::memcpy(word, entry, (size_t)wl);
  if (c->mode == FW_CMP_SOUND) {
    uint32_t a = *static_cast<const uint32_t*>(key);
    uint32_t b = cs->soundex ? (uint32_t)cs->soundex(gsv, word) : 0;
    return a < b ? -1 : a > b;
  }
  const auto* k = static_cast<const uint8_t*>(key);
  long kl = TextLen(key, kKeyMax);
  if (c->mode == FW_CMP_STEM) {
    char st[kKeyMax + 2];
    int sl = StemOf(gsv, c, word, st);
    return CmpText(cs, false, k, kl, reinterpret_cast<uint8_t*>(st), sl);
  }
  return CmpText(cs, c->mode == FW_CMP_NOCASE, k, kl, reinterpret_cast<uint8_t*>(word), wl);
}

// The comparison from a node's three bytes, or 2 when they do not settle it.
int Decide(const StrCharset* cs, bool nocase, const uint8_t* key, long kl, const uint8_t* node) {
  for (int i = 0; i < FW_ACCL_NODE; i++) {
    bool kend = i >= kl, nend = node[i] == 0;
    if (kend || nend) return kend && nend ? 0 : kend ? -1 : 1;
    uint8_t x = nocase ? cs->toupper[key[i]] : key[i], y = nocase ? cs->toupper[node[i]] : node[i];
    if (int d = int(cs->sort[x]) - int(cs->sort[y])) return Sign(d);
  }
  return 2;
}

struct Order {
  VDB* db;
  int orderFid, wordFid;
  // The words and this order in memory (null: read from the database).
  const FwKeptWords* kept = nullptr;
  const std::vector<uint32_t>* values = nullptr;
};

// The word entry at position p of the order and its text (NUL-ended, at
// most kKeyMax bytes) into buf; its length, or -2.
long ReadAt(_GsvRec* gsv, const Order& o, long p, long* entry, uint8_t* buf) {
  if (o.kept) {
    long rec = o.values ? (long)((*o.values)[(size_t)p] & ~FW_CLUSTER_MARK) : p;
    if (rec < 0 || rec >= o.kept->n) return MSG_FAIL;
    *entry = rec;
    std::memset(buf, 0, kKeyMax + 1);
    const char* text = o.kept->bytes + o.kept->at[rec];
    long n = (long)strnlen(text, kKeyMax);
    std::memcpy(buf, text, (size_t)n);
    return n;
  }
  long rec = p;
  if (o.orderFid >= 0) {
    long v = 0;
    if (VDBF_read_integer(gsv, o.db, o.orderFid, p, &v) < 0) return MSG_FAIL;
    rec = v & ~(long)FW_CLUSTER_MARK;
  }
  *entry = rec;
  std::memset(buf, 0, kKeyMax + 1);
  const uint8_t* at = nullptr;
  long n = 0;
  int in_place = VDBF_view_entry(gsv, o.db, o.wordFid, rec, &at, &n);  // a search's mapped read
  if (in_place < 0) return MSG_FAIL;
  if (in_place) {
    n = std::min(n, (long)kKeyMax);
    std::memcpy(buf, at, (size_t)n);
    return TextLen(buf, n);
  }
  n = VDBF_entry_size(gsv, o.db, o.wordFid, rec);
  if (n < 0) return MSG_FAIL;
  n = std::min(n, (long)kKeyMax);
  if (n > 0 && VDBF_read_entry(gsv, o.db, o.wordFid, rec, buf, n) < 0) return MSG_FAIL;
  return TextLen(buf, n);
}

int FwIdx(_GsvRec* gsv, VDB* db) {
  int fid = VDBN_id_quiet(gsv, db, "FWIDX");
  return fid >= 0 ? fid : -1;
}

// FWIDX entry e (3 bytes); 1 when missing.
int ReadIdx(_GsvRec* gsv, VDB* db, int fid, long e, uint8_t* b) {
  std::memset(b, 0, FWIDX_ENTRY);
  if (VDBF_num_entries(gsv, db, fid) <= e) return 1;
  return VDBF_read_entry(gsv, db, fid, e, b, FWIDX_ENTRY) < 0 ? MSG_FAIL : 0;
}

int WriteIdx(_GsvRec* gsv, VDB* db, int fid, long e, const uint8_t* b) {
  static const uint8_t zero[FWIDX_ENTRY] = {};
  for (long n = VDBF_num_entries(gsv, db, fid); n < e; n++)
    if (VDBF_write_entry(gsv, db, fid, n, zero, FWIDX_ENTRY) < 0) return MSG_FAIL;
  return VDBF_write_entry(gsv, db, fid, e, b, FWIDX_ENTRY) < 0 ? MSG_FAIL : 0;
}

struct Header {
  int depth = 0;
  bool casedex = false;
  long first = 0;
  long count = 0;  // entries the tree was built over
};

int ReadHeader(_GsvRec* gsv, VDB* db, int idx, int kind, Header* h) {
  uint8_t b[FWIDX_ENTRY], c[FWIDX_ENTRY];
  *h = Header{};
  if (ReadIdx(gsv, db, idx, kHeader[kind], b) < 0 ||
      ReadIdx(gsv, db, idx, kCountEntry[kind], c) < 0)
    return MSG_FAIL;
  h->depth = std::min(b[0] & 0x7F, (int)FW_ACCL_MAX_DEPTH);
  h->casedex = (b[0] & FW_ACCL_CASEDEX) != 0;
  h->first = b[1] | b[2] << 8;
  h->count = c[0] | c[1] << 8 | c[2] << 16;
  return 0;
}

int ClusterFid(_GsvRec* gsv, VDB* db, const char* name) {
  int s = FW_access_cluster(gsv, db, name);
  return s >= 0 ? s : -1;
}

// Fills the nodes of [lo, hi) at `node` in pre-order.
struct Builder {
  _GsvRec* gsv;
  Order o;
  Cmp cmp;
  int depth;
  std::vector<uint8_t> nodes;
  int fill(long lo, long hi, int level, long node) {
    if (level >= depth || lo >= hi) return 0;
    long mid = lo + (hi - lo) / 2, entry;
    uint8_t word[kKeyMax + 1];
    if (ReadAt(gsv, o, mid, &entry, word) < 0) return MSG_FAIL;
    uint8_t* n = &nodes[(size_t)node * FW_ACCL_NODE];
    if (cmp.mode == FW_CMP_STEM) {
      char st[kKeyMax + 2];
      StemOf(gsv, &cmp, reinterpret_cast<char*>(word), st);
      std::memcpy(n, st, FW_ACCL_NODE);
    } else {
      std::memcpy(n, word, FW_ACCL_NODE);
    }
    if (fill(lo, mid, level + 1, node + 1) < 0) return MSG_FAIL;
    return fill(mid + 1, hi, level + 1, node + (1L << (depth - level - 1)));
  }
};

long EntriesOf(_GsvRec* gsv, const Order& o) {
  long n = VDBF_num_entries(gsv, o.db, o.wordFid);
  if (o.orderFid >= 0) n = std::min(n, VDBF_num_entries(gsv, o.db, o.orderFid));
  return n;
}

int StemWidth(_GsvRec* gsv, VDB* db, int wordFid) {
  int w = VDBF_physical_width(gsv, db, wordFid);
  return w > 0 && w <= kKeyMax ? w : 0;
}

}  // namespace

int FwAccl_compare(_GsvRec* gsv, const void* key, const void* entry, long len, void* arg) {
  return Compare(gsv, static_cast<const Cmp*>(arg), key, static_cast<const uint8_t*>(entry), len);
}

int FwAccl_depth(long words) {
  if (words < FW_ACCL_MIN_WORDS) return 0;
  if (words / 8192 >= 20) return FW_ACCL_MAX_DEPTH;
  int d = 12;
  while (d >= 4 && words / (1L << d) < 20) d--;
  return d >= 4 ? d : 0;
}

int FwAccl_index(_GsvRec* gsv, VDB* db, int kind, int depth, const FwKeptWords* kept) {
  if (kind != FW_ACCL_WORDS && kind != FW_ACCL_STEMS)
    return MSG_message(gsv, MC_ERROR, MN_FW_ACCL_KIND, kind), MSG_FAIL;
  int idx = FwIdx(gsv, db), wf = VDBN_id_quiet(gsv, db, "FWWORD");
  if (idx < 0 || wf < 0) return 0;
  Order o{db, -1, wf};
  Cmp cmp{FW_CMP_EXACT, 0};
  if (kind == FW_ACCL_STEMS) {
    if ((o.orderFid = ClusterFid(gsv, db, "STEMDEX")) < 0) return 0;
    cmp = {FW_CMP_STEM, StemWidth(gsv, db, wf)};
  } else {
    o.orderFid = ClusterFid(gsv, db, "CASEDEX");
  }
  long n = EntriesOf(gsv, o);
  // The kept words serve when they are the whole table, and the kept
  // order when there is one and it is the field's.
  if (kept && kept->bytes && kept->at && kept->n == VDBF_num_entries(gsv, db, wf)) {
    const std::vector<uint32_t>* values = kind == FW_ACCL_STEMS ? &kept->stemdex : &kept->casedex;
    if (o.orderFid < 0) {
      o.kept = kept;
    } else if ((long)values->size() == VDBF_num_entries(gsv, db, o.orderFid)) {
      o.kept = kept;
      o.values = values;
    }
  }
  int d = depth ? std::min(depth, (int)FW_ACCL_MAX_DEPTH) : FwAccl_depth(n);
  if (n < FW_ACCL_MIN_WORDS || d < 4) return 0;
  Header mine, other;
  if (ReadHeader(gsv, db, idx, kind, &mine) < 0 || ReadHeader(gsv, db, idx, 1 - kind, &other) < 0)
    return MSG_FAIL;
  if (mine.depth)
    return MSG_message(gsv, MC_ERROR, MN_FW_ACCL_EXISTS, VDB_name(gsv, db), kind), MSG_FAIL;
  long start = other.depth ? other.first + (1L << other.depth) : (long)FWIDX_NODES;
  long count = (1L << d) - 1;
  Builder b{gsv, o, cmp, d, {}};
  try {
    b.nodes.assign((size_t)count * FW_ACCL_NODE, 0);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_FW_NOMEM), MSG_FAIL;
  }
  if (b.fill(0, n, 0, 0) < 0) return MSG_FAIL;
  static const uint8_t zero[FWIDX_ENTRY] = {};
  if (WriteIdx(gsv, db, idx, FWIDX_NODES - 1, zero) < 0 ||
      (VDBF_num_entries(gsv, db, idx) < start && WriteIdx(gsv, db, idx, start - 1, zero) < 0))
    return MSG_FAIL;
  if (VDBF_write_column(gsv, db, idx, start, start + count, b.nodes.data(), (long)b.nodes.size()) <
      0)
    return MSG_FAIL;
  STEP_at(StepSite::FW_ACCEL_NODES_WRITTEN);
  uint8_t cnt[FWIDX_ENTRY] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16)};
  uint8_t hdr[FWIDX_ENTRY] = {
      (uint8_t)(d | (o.orderFid >= 0 && kind == FW_ACCL_WORDS ? FW_ACCL_CASEDEX : 0)),
      (uint8_t)start, (uint8_t)(start >> 8)};
  if (WriteIdx(gsv, db, idx, kCountEntry[kind], cnt) < 0) return MSG_FAIL;
  STEP_at(StepSite::FW_ACCEL_COUNT_WRITTEN);
  return WriteIdx(gsv, db, idx, kHeader[kind], hdr);  // last: makes the tree visible
}

int FwAccl_clear(_GsvRec* gsv, VDB* db) {
  int idx = FwIdx(gsv, db);
  if (idx < 0) return 0;
  static const uint8_t zero[FWIDX_ENTRY] = {};
  for (long e : {kHeader[0], kHeader[1], kCountEntry[0], kCountEntry[1]})
    if (VDBF_num_entries(gsv, db, idx) > e &&
        VDBF_write_entry(gsv, db, idx, e, zero, FWIDX_ENTRY) < 0)
      return MSG_FAIL;
  return 0;
}

int FwAccl_create(_GsvRec* gsv, VDB* db, int flags, const FwKeptWords* kept) {
  if (FwIdx(gsv, db) < 0) return 0;
  if (FwAccl_index(gsv, db, FW_ACCL_WORDS, 0, kept) < 0) return MSG_FAIL;
  return flags & FW_CLUSTER_STEM ? FwAccl_index(gsv, db, FW_ACCL_STEMS, 0, kept) : 0;
}

namespace {

// Whether the tree of `kind` serves a search of this order; fills h.
bool Usable(_GsvRec* gsv, VDB* db, const Order& o, int kind, int mode, long total, Header* h) {
  int idx = FwIdx(gsv, db);
  if (idx < 0 || mode == FW_CMP_SOUND || (kind != FW_ACCL_WORDS && kind != FW_ACCL_STEMS))
    return false;
  if (o.wordFid != VDBN_id_quiet(gsv, db, "FWWORD")) return false;
  if (ReadHeader(gsv, db, idx, kind, h) < 0 || h->depth < 4 || h->count != total) return false;
  if (VDBF_num_entries(gsv, db, idx) < h->first + (1L << h->depth) - 1)
    return false;  // nodes cut off
  if ((kind == FW_ACCL_STEMS) != (mode == FW_CMP_STEM)) return false;
  int want = kind == FW_ACCL_STEMS ? ClusterFid(gsv, db, "STEMDEX")
             : h->casedex          ? ClusterFid(gsv, db, "CASEDEX")
                                   : -1;
  return want == o.orderFid && (kind == FW_ACCL_WORDS || want >= 0);
}

}  // namespace

int FwAccl_search(_GsvRec* gsv, VDB* db, int orderFid, int wordFid, int kind, int mode,
                  const void* key, long* pos, long* entry) {
  *pos = 0;
  *entry = -1;
  Order o{db, orderFid, wordFid};
  Cmp cmp{mode, mode == FW_CMP_STEM ? StemWidth(gsv, db, wordFid) : 0};
  long total = EntriesOf(gsv, o);
  if (total <= 0) return 1;
  Header h;
  if (!Usable(gsv, db, o, kind, mode, total, &h)) {
    int rc =
        VDB_find(gsv, db, orderFid, wordFid, 0, total, FwAccl_compare, &cmp, key, 1, pos, entry);
    if (*pos < 0) *pos = total;
    return rc;
  }
  const StrCharset* cs = STR_cs(gsv);
  int idx = FwIdx(gsv, db);
  const auto* k = static_cast<const uint8_t*>(key);
  long kl = TextLen(key, kKeyMax), lo = 0, hi = total, node = h.first, rec = -1;
  uint8_t word[kKeyMax + 1], nb[FWIDX_ENTRY];
  for (int level = 0; lo < hi; level++) {
    long mid = lo + (hi - lo) / 2;
    int c = 2;
    if (level < h.depth) {
      if (ReadIdx(gsv, db, idx, node, nb) != 0) return MSG_FAIL;
      c = Decide(cs, mode == FW_CMP_NOCASE, k, kl, nb);
    }
    if (c == 2) {
      long wl = ReadAt(gsv, o, mid, &rec, word);
      if (wl < 0) return MSG_FAIL;
      c = Compare(gsv, &cmp, key, word, wl);
    }
    if (c > 0) {
      lo = mid + 1;
      node += level < h.depth ? 1L << (h.depth - level - 1) : 0;
    } else {
      hi = mid;
      node++;
    }
  }
  *pos = lo;
  if (lo >= total) return 1;
  long wl = ReadAt(gsv, o, lo, &rec, word);
  if (wl < 0) return MSG_FAIL;
  if (Compare(gsv, &cmp, key, word, wl) != 0) return 1;
  *entry = rec;
  return 0;
}
