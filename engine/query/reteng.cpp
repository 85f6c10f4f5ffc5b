// The retrieval engine (see reteng.h): the partition walk and the
// per-partition service.
//
// Invariants: the scratch vectors are zeroed over the partition's length
// before each use; the bit, hit and score vectors grow to the largest
// partition searched (a search of small partitions allocates little, and freeing it
// hands nothing back to the system, which cost more than the search); a
// partial range is searched through a candidate vector whose bits outside
// the range are clear, so hits outside it never appear. The span word-list
// caches made during a run are freed at its end, with the run's every
// exit.
#include "engine/query/reteng.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/part.h"
#include "engine/query/evpinfo.h"
#include "engine/query/spanwl.h"
#include "engine/storage/vdb.h"

struct RetEng {
  RetSearch* s = nullptr;
  std::vector<unsigned char> bits, bytes, cand, filter, security;
  std::vector<uint16_t> hits;
  SortVals vals;      // the hits' sort-key values for a sorted list
  EvWordCache words;  // decoded postings of the partition being retrieved
  EvEvidence evidence;
  SpanWLCache* spans = nullptr;  // the search's span word-list caches
  RetPartRec* current = nullptr;
};

namespace {

constexpr int64_t kMergeEveryMs = 1000;

// The monotonic clock at the kernel's tick (a few ms): it times merges a
// second apart, after every partition, for a fraction of a full read.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The span word-list cache of the partition's collection, when its span
// list covers the partition: words are then expanded once per search.
void span_for(_GsvRec* gsv, RetEng& e, const Partition* p) {
  SpanWL* list = p && p->collection ? p->collection->spanwl : nullptr;
  SpanWLCache* cache = nullptr;
  int index = 0;
  if (list && SpanWLCacheForPart(gsv, list, p->path, &e.spans, &cache, &index) == 0) {
    e.words.span = cache;
    e.words.span_index = index;
  }
}

void spans_free(_GsvRec* gsv, RetEng& e) {
  while (e.spans) SpanWLCacheFree(gsv, e.spans, &e.spans);
}

uint32_t count_bits(const unsigned char* v, uint32_t docs) {
  uint32_t n = 0, full = docs / 8, b = 0;
  for (; b + 8 <= full; b += 8) {  // eight bytes a count
    uint64_t w;
    std::memcpy(&w, v + b, 8);
    if (w) n += uint32_t(__builtin_popcountll(w));  // most words of a sparse match are empty
  }
  for (; b < full; b++) n += __builtin_popcount(v[b]);
  for (uint32_t d = full * 8; d < docs; d++) n += (v[d >> 3] >> (d & 7)) & 1;
  return n;
}

// Bits of the documents [first, docs).
void range_bits(unsigned char* v, uint32_t first, uint32_t docs) {
  std::memset(v, 0, EvBitLen(docs));
  for (uint32_t d = first; d < docs; d++) v[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
}

// Evaluates `node` (when given) into `bits` within *cand, which then
// points at the result.
int narrow(_GsvRec* gsv, EvProgNode* node, EvPart* part, const unsigned char** cand,
           unsigned char* bits) {
  if (!node) return 0;
  std::memset(bits, 0, part->BitLen());
  EvRequest r;
  r.part = part;
  r.cand = *cand;
  r.result = bits;
  r.form = EV_FORM_BITS;
  if (EvPartAcalc(gsv, node, &r) < 0) return MSG_FAIL;
  *cand = bits;
  return 0;
}

// The match as scores: a bit for every candidate scoring `min` or more.
int match_scored(_GsvRec* gsv, EvProgNode* node, EvPart* part, const unsigned char* cand,
                 uint8_t min, RetEng& e, unsigned char* match) {
  uint32_t docs = part->docs;
  if (e.bytes.size() < docs) e.bytes.resize(docs);
  std::memset(e.bytes.data(), 0, docs);
  std::memset(match, 0, part->BitLen());
  EvRequest r;
  r.part = part;
  r.cand = cand;
  r.result = e.bytes.data();
  r.form = EV_FORM_BYTES;
  if (EvPartAcalc(gsv, node, &r) < 0) return MSG_FAIL;
  for (uint32_t d = 0; d < docs; d++)
    if (e.bytes[d] >= min && (!cand || (cand[d >> 3] >> (d & 7)) & 1))
      match[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
  return 0;
}

// A document field's values over the partition, restricted to `cand`:
// bits or bytes into `out` (zeroed here; nothing when the field gives
// none). 0, or -2.
int field_values(_GsvRec* gsv, const char* name, EvPart* part, const unsigned char* cand, int form,
                 unsigned char* out) {
  std::memset(out, 0, form == DFLD_FORM_BITS ? part->BitLen() : part->docs);
  if (!part->partition) return 0;
  DfldEvalState st{};
  st.todo = part->docs;
  st.form = form;
  st.out = out;
  st.cand = cand;
  return DfldSrvAcalc(gsv, part->partition, name, &st) < 0 ? MSG_FAIL : 0;
}

// The match bits of the partition within `cand` (null: every document).
int match_bits(_GsvRec* gsv, RetSearch* s, RetEng& e, EvPart* part, const unsigned char* cand,
               unsigned char* match) {
  if (s->match_field) return field_values(gsv, s->match_field, part, cand, DFLD_FORM_BITS, match);
  if (s->match && s->min_match)
    return match_scored(gsv, s->match, part, cand, s->min_match, e, match);
  if (s->match) {
    std::memset(match, 0, part->BitLen());
    EvRequest r;
    r.part = part;
    r.cand = cand;
    r.result = match;
    r.form = EV_FORM_BITS;
    return EvPartAcalc(gsv, s->match, &r) < 0 ? MSG_FAIL : 0;
  }
  if (cand)
    std::memcpy(match, cand, part->BitLen());
  else
    range_bits(match, 0, part->docs);
  return 0;
}

// The score bytes of the matched documents (*scores null when the search
// does not score).
int score_bytes(_GsvRec* gsv, RetSearch* s, RetEng& e, EvPart* part, const unsigned char* match,
                const unsigned char** scores) {
  *scores = nullptr;
  if (!s->score && !s->score_field) return 0;
  uint32_t per = s->score_field ? 1 : (s->score_bytes ? s->score_bytes : 1);
  size_t need = static_cast<size_t>(part->docs) * per;
  if (e.bytes.size() < need) e.bytes.resize(need);
  if (s->score_field) {
    if (field_values(gsv, s->score_field, part, match, DFLD_FORM_BYTES, e.bytes.data()) < 0)
      return MSG_FAIL;
  } else {
    std::memset(e.bytes.data(), 0, need);
    EvRequest r;
    r.part = part;
    r.cand = match;
    r.result = e.bytes.data();
    r.form = EV_FORM_BYTES;
    r.bytes_per_doc = s->score_bytes;
    if (EvPartAcalc(gsv, s->score, &r) < 0) return MSG_FAIL;
  }
  *scores = e.bytes.data();
  return 0;
}

// The partition's hit list into rec.hits: its length, or -2.
int hit_list(_GsvRec* gsv, RetSearch* s, RetEng& e, const RetPartRec& rec,
             const unsigned char* match, const unsigned char* scores) {
  const RetPartInfo& pi = rec.pi;
  static const SortProg by_score = [] {
    SortProg p;
    SortKey k;
    k.flags = SORT_K_DESC;
    p.keys.push_back(k);
    return p;
  }();
  const SortProg* prog = s->sort ? s->sort : &by_score;
  bool keyed = s->list && s->list->Type() == RSL_BTREE;
  uint32_t docs = pi.part->docs;
  if (keyed || !prog->ByScoreOnly())
    return SortPartAcalc(gsv, pi.part->partition, pi.first_doc, prog, match, scores, docs, rec.hits,
                         keyed ? &e.vals : nullptr);
  if (!rec.nmatch) return 0;  // no match bit to list
  return static_cast<int>(SortPartAcalc(prog, match, scores, docs, rec.hits));
}

// One partition: match bits, score bytes for the matches, hit list, load.
int retpart(_GsvRec* gsv, RetSearch* s, RetEng& e, RetPartRec& rec) {
  const RetPartInfo& pi = rec.pi;
  EvPart* part = pi.part;
  uint32_t docs = rec.docs, first = rec.first;
  e.words.Clear();
  span_for(gsv, e, part->partition);
  // The view outlives the search: its pointers into the engine go on
  // every exit.
  struct Lend {
    EvPart* p;
    ~Lend() {
      p->evidence = nullptr, p->words = nullptr, p->stored_index = false, p->first = 0;
      p->rec = nullptr;
    }
  } lend{part};
  part->evidence = rec.evidence;
  part->words = &e.words;
  part->stored_index = !s->no_stored_index;
  part->first = first;
  part->rec = &rec;
  const unsigned char* cand = rec.cand;
  // The security filter, then the filter, narrow the candidates of the match.
  if (narrow(gsv, s->security, part, &cand, e.security.data()) < 0 ||
      narrow(gsv, s->filter, part, &cand, e.filter.data()) < 0)
    return MSG_FAIL;
  unsigned char* match = rec.match;
  if (match_bits(gsv, s, e, part, cand, match) < 0) return MSG_FAIL;
  rec.nmatch = count_bits(match, docs);
  const unsigned char* scores = nullptr;
  if (!rec.inhibit && rec.nmatch && score_bytes(gsv, s, e, part, match, &scores) < 0)
    return MSG_FAIL;
  part->evidence = nullptr;
  if (rec.inhibit) return RetEngConsume(&e, pi), 0;
  int n = hit_list(gsv, s, e, rec, match, scores);
  if (n < 0) return MSG_FAIL;
  s->hits += static_cast<uint32_t>(n);
  s->parts_done++;
  s->docs_done += docs - first;
  if (PretProcInsert(&s->processed, pi.number, docs) < 0) return MSG_FAIL;
  rec.nhits = static_cast<uint32_t>(n);
  rec.scores = scores;
  rec.vals = s->list && s->list->Type() == RSL_BTREE ? &e.vals : nullptr;
  RetEngLoad(gsv, &e, &rec);
  return 0;
}

// The time bounds of the covered partitions widened to `time`.
void widen(RetSearch* s, uint32_t time) {
  if (!time) return;
  if (!s->time_lo || time < s->time_lo) s->time_lo = time;
  if (time > s->time_hi) s->time_hi = time;
}

// Appends the partition's hits to the search's match set. 0 / -2.
int keep_matched(_GsvRec* gsv, std::vector<uint32_t>* out, const uint16_t* hits, uint32_t n,
                 uint32_t first_doc) {
  size_t at = out->size();
  try {
    out->resize(at + n);  // grows geometrically: no copy per partition
  } catch (const std::bad_alloc&) {
    MSG_message(gsv, MC_ERROR, MN_EV_NOMEM);
    return MSG_FAIL;
  }
  uint32_t* to = out->data() + at;
  for (uint32_t i = 0; i < n; i++) to[i] = first_doc + hits[i];
  return 0;
}

}  // namespace

int RetProgress(const RetSearch* s) {
  if (!s->parts_total) return 100;
  uint32_t p = s->parts_done * 100 / s->parts_total;
  return static_cast<int>(p > 100 ? 100 : p);
}

PretProc* PretProcCreate() { return new (std::nothrow) PretProc; }

void PretProcDestroy(PretProc* map) { delete map; }

int PretProcInsert(PretProc* map, uint32_t partition, uint32_t docs) {
  try {
    (*map)[partition] = docs;
  } catch (const std::bad_alloc&) {
    return MSG_FAIL;
  }
  return 0;
}

int PretProcDelete(PretProc* map, uint32_t partition) { return map->erase(partition) ? 0 : 1; }

int PretProcPending(const PretProc* map, uint32_t partition, uint32_t count, uint32_t* first,
                    uint32_t* n) {
  auto it = map->find(partition);
  *first = it == map->end() ? 0 : it->second;
  if (*first >= count) {
    *n = 0;
    return 1;
  }
  *n = count - *first;
  return 0;
}

void PretLoad(_GsvRec* gsv, RetSearch* s, const uint16_t* hits, uint32_t n, uint32_t first_doc,
              uint32_t searched, const unsigned char* scores, const SortVals* vals, bool end) {
  bool loaded = !end;
  if (loaded && (s->list || s->matched)) {
    if (MEM_safety(gsv, 0) < 0) {  // memory is short: these hits are left out
      MSG_message(gsv, MC_ERROR, MN_PRET_LOWMEM);
    } else {
      // A list that cannot take the hits (out of memory, said by its
      // message) ends the search: its results would lack them.
      if (s->list && RslLoad(gsv, s->list, hits, n, first_doc, searched, scores, vals) < 0)
        s->refused = s->stop = true;
      if (s->matched && keep_matched(gsv, s->matched, hits, n, first_doc) != 0)
        s->status = MSG_FAIL;
    }
  }
  int64_t now = now_ms();
  bool due = end;
  if (!end) {
    if (!(s->next_merge_ms & 1)) {
      if (n)
        due = true;
      else if (!s->next_merge_ms)
        s->next_merge_ms = (now + kMergeEveryMs) & ~int64_t{1};
      else
        due = now >= s->next_merge_ms;
    } else {
      due = now >= (s->next_merge_ms & ~int64_t{1});
    }
  }
  if (!due) return;
  s->next_merge_ms = (now + kMergeEveryMs) | 1;
  if (s->list) RslMerge(gsv, s->list);
  if (s->notify && s->notify(s->notify_arg, loaded)) s->stop = true;
}

void RetEngConsume(RetEng* e, const RetPartInfo& pi) {
  RetSearch* s = e->s;
  s->parts_done++;
  widen(s, pi.time);
  uint32_t first = 0, n = 0;
  if (pi.part) {
    if (PretProcPending(&s->processed, pi.number, pi.part->docs, &first, &n) == 0)
      PretProcInsert(&s->processed, pi.number, pi.part->docs);
  } else if (!s->processed.count(pi.number)) {
    PretProcInsert(&s->processed, pi.number, 0);  // searched once it opens
  }
}

RetPartRec* RetEngFindPart(RetEng* e, uint32_t number) {
  return e && e->current && e->current->pi.number == number ? e->current : nullptr;
}

int RetEngInhibit(RetPartRec* rec) {
  if (!rec || rec->loaded) return 0;
  rec->inhibit = true;
  return 1;
}

void RetEngLoad(_GsvRec* gsv, RetEng* e, RetPartRec* rec) {
  if (!rec) {
    PretLoad(gsv, e->s, nullptr, 0, 0, 0, nullptr, nullptr, true);
    return;
  }
  rec->loaded = true;
  PretLoad(gsv, e->s, rec->hits, rec->nhits, rec->pi.first_doc, rec->pi.part->docs - rec->first,
           rec->scores, rec->vals, false);
}

int RetPartCreate(_GsvRec* gsv, RetEng* e, const RetPartInfo& pi, uint32_t first,
                  RetPartRec** out) {
  *out = nullptr;
  if (!pi.part) return MSG_FAIL;
  RetPartRec* r = new (std::nothrow) RetPartRec;
  if (!r) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  r->e = e;
  r->pi = pi;
  r->docs = pi.part->docs;
  r->bitlen = EvBitLen(r->docs);
  r->first = first < r->docs ? first : r->docs;
  r->count = r->docs - r->first;
  try {
    if (e) {  // the engine's scratch vectors, grown to the partition
      if (e->hits.size() < size_t(r->docs) + 2) e->hits.resize(size_t(r->docs) + 2);
      for (std::vector<unsigned char>* v : {&e->bits, &e->cand, &e->filter, &e->security})
        if (v->size() < size_t(r->bitlen) + 1) v->resize(size_t(r->bitlen) + 1);
      r->match = e->bits.data();
      r->cand = r->first ? e->cand.data() : nullptr;
      r->hits = e->hits.data();
      r->evidence = &e->evidence;
    } else {
      r->own_match.resize(r->bitlen + 1);
      if (r->first) r->own_cand.resize(r->bitlen + 1);
      r->own_hits.resize(size_t(r->docs) + 2);
      r->match = r->own_match.data();
      r->cand = r->first ? r->own_cand.data() : nullptr;
      r->hits = r->own_hits.data();
      r->evidence = &r->own_evidence;
    }
  } catch (const std::bad_alloc&) {
    delete r;
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  if (RetDocsInit(gsv, r->evidence, r->docs) < 0) {
    delete r;
    return MSG_FAIL;
  }
  if (r->cand) range_bits(r->cand, r->first, r->docs);
  *out = r;
  return 0;
}

int RetPartCancel(_GsvRec* gsv, RetPartRec* rec) {
  if (!rec) return 0;
  int rc = 0;
  for (RetXid& x : rec->xid) {
    if (!x.db || !x.written) continue;
    int c = VDB_commit(gsv, x.db, 0);
    if (c < 0 && rc == 0) rc = c;
    x.written = 0;
  }
  if (rc < 0 && rec->e) rec->e->s->status = rc;
  if (!rec->e) RetDocsClean(&rec->own_evidence);
  delete rec;
  return rc;
}

namespace {

VDB* part_db(const Partition* p, int what) {
  switch (what) {
    case RET_DB_DOCS:
      return p->ddd;
    case RET_DB_WORDS:
      return p->did;
    case RET_DB_SYS_XID:
      return p->sid;
    case RET_DB_USR_XID:
      return p->uid;
    default:
      return nullptr;
  }
}

// The entry fields of a carda index: false when it has not all of them.
bool bind_xid(_GsvRec* gsv, VDB* db, RetXid* x) {
  *x = RetXid{};
  x->db = db;
  x->tinv = VDBN_id_quiet(gsv, db, "TINV");
  x->stamp = VDBN_id_quiet(gsv, db, "STAMP");
  x->flag = VDBN_id_quiet(gsv, db, "FLAG");
  if (x->tinv < 0 || x->stamp < 0 || x->flag < 0) return false;
  x->entries = VDBF_num_entries(gsv, db, x->tinv);
  return x->entries >= 0;
}

}  // namespace

int RetPartLazyInit(_GsvRec* gsv, RetPartRec* rec, int what) {
  Partition* p = rec && rec->pi.part ? rec->pi.part->partition : nullptr;
  if (!p || what < RET_DB_DOCS || what > RET_DB_USR_XID || what == 3 || what == 4) return 1;
  uint32_t bit = 1u << what;
  if (rec->bound & bit) return 0;
  // A partition whose last open failed binds nothing until the package
  // opens it again.
  if (p->state == PART_STATE_FAILED) return 1;
  VDB* db = part_db(p, what);
  if (!db && !rec->opened) {
    rec->opened = true;
    int rc = PartDbsOpen(gsv, p, 0);
    db = part_db(p, what);
    if (rc < 0 && (p->state == PART_STATE_FAILED || !db)) return rc;
  }
  if (!db) return 1;
  if (what == RET_DB_SYS_XID || what == RET_DB_USR_XID) {
    RetXid* x = &rec->xid[what - RET_DB_SYS_XID];
    if (!bind_xid(gsv, db, x)) {
      *x = RetXid{};
      return 1;
    }
  }
  rec->bound |= bit;
  return 0;
}

RetXid* RetPartXid(_GsvRec* gsv, RetPartRec* rec, int what) {
  if (!rec || (what != RET_DB_SYS_XID && what != RET_DB_USR_XID) ||
      RetPartLazyInit(gsv, rec, what) != 0)
    return nullptr;
  return &rec->xid[what - RET_DB_SYS_XID];
}

int RetPartAcalc(_GsvRec* gsv, RetEng* e, const RetPartInfo& pi, uint32_t first) {
  if (!pi.part) return RetEngConsume(e, pi), 0;
  RetPartRec* rec = nullptr;
  if (RetPartCreate(gsv, e, pi, first, &rec) < 0) return MSG_FAIL;
  if (RetPartLazyInit(gsv, rec, RET_DB_WORDS) < 0) {  // the word index will not open
    RetPartCancel(gsv, rec);
    return RetEngConsume(e, pi), 0;
  }
  e->current = rec;
  int rc = MSG_FAIL;
  try {
    rc = retpart(gsv, e->s, *e, *rec);
  } catch (const std::bad_alloc&) {  // scratch vectors grow with the partition
    MSG_message(gsv, MC_ERROR, MN_EV_NOMEM);
  }
  e->current = nullptr;
  RetPartCancel(gsv, rec);
  if (rc == 0) widen(e->s, pi.time);
  return rc;
}

int RetEngRun(_GsvRec* gsv, RetSearch* s, RetPartSource* src) {
  RetEng e;
  e.s = s;
  VdbMapReads mapped(gsv);  // the partitions read from mappings of their files
  // The walk covers the partitions of this moment, whose time keys lie
  // below the package's clock (with all_parts, those opened while it runs
  // too).
  const PartPkg* pkg = s->all_parts ? nullptr : PartPkgGet(gsv);
  uint32_t end = pkg ? pkg->clock - 1 : UINT32_MAX;
  s->parts_total = src->Count();
  s->docs_total = src->Docs();
  if (s->list) s->list->expected = s->docs_total;
  int rc = 0;
  while (!s->stop) {
    if (MEM_safety(gsv, 0) < 0) {  // memory is short: the search stops here
      MSG_message(gsv, MC_ERROR, MN_RET_LOWMEM);
      rc = MSG_FAIL;
      break;
    }
    RetPartInfo pi;
    int got = src->Next(gsv, &pi);
    if (got < 0) rc = MSG_FAIL;
    if (got <= 0) break;
    if (pi.time > end) continue;  // opened after the walk began: a later run's
    uint32_t first = 0, n = 0;
    if (pi.part && PretProcPending(&s->processed, pi.number, pi.part->docs, &first, &n) != 0) {
      RetEngConsume(&e, pi);  // fully searched before
      continue;
    }
    // A partition whose words passed their budget (said by the message)
    // ends the search: its results would lack those words.
    if (RetPartAcalc(gsv, &e, pi, first) < 0 || e.words.over) {
      rc = MSG_FAIL;
      break;
    }
  }
  if (s->refused) rc = MSG_FAIL;
  spans_free(gsv, e);
  RetEngLoad(gsv, &e, nullptr);
  RetDocsClean(&e.evidence);
  EvPinfoRelease(gsv);
  if (rc < 0) s->status = rc;
  return rc;
}
