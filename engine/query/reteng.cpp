// The retrieval engine (see reteng.h): the partition walk and the
// per-partition service.
//
// Invariants: the scratch vectors are zeroed over the partition's length
// before each use; the hit and score vectors grow to the largest partition
// searched (a search of small partitions allocates little, and freeing it
// hands nothing back to the system, which cost more than the search); a
// partial range is searched through a candidate vector whose bits outside
// the range are clear, so hits outside it never appear. The span word-list
// caches made during a run are freed at its end, with the run's every
// exit.
#include "engine/query/reteng.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/part.h"
#include "engine/query/evfld.h"
#include "engine/query/evpinfo.h"
#include "engine/query/spanwl.h"

namespace {

constexpr int64_t kMergeEveryMs = 1000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Engine {
  std::vector<unsigned char> bits, bytes, cand, filter, security;
  std::vector<uint16_t> hits;
  SortVals vals;      // the hits' sort-key values for a sorted list
  EvWordCache words;  // decoded postings of the partition being retrieved
  EvEvidence evidence;
  SpanWLCache* spans = nullptr;  // the search's span word-list caches
};

// The span word-list cache of the partition's collection, when its span
// list covers the partition: words are then expanded once per search.
void span_for(_GsvRec* gsv, Engine& e, const Partition* p) {
  SpanWL* list = p && p->collection ? p->collection->spanwl : nullptr;
  SpanWLCache* cache = nullptr;
  int index = 0;
  if (list && SpanWLCacheForPart(gsv, list, p->path, &e.spans, &cache, &index) == 0) {
    e.words.span = cache;
    e.words.span_index = index;
  }
}

void spans_free(_GsvRec* gsv, Engine& e) {
  while (e.spans) SpanWLCacheFree(gsv, e.spans, &e.spans);
}

uint32_t count_bits(const unsigned char* v, uint32_t docs) {
  uint32_t n = 0, full = docs / 8;
  for (uint32_t b = 0; b < full; b++) n += __builtin_popcount(v[b]);
  for (uint32_t d = full * 8; d < docs; d++) n += (v[d >> 3] >> (d & 7)) & 1;
  return n;
}

// Bits of the documents [first, docs).
void range_bits(unsigned char* v, uint32_t first, uint32_t docs) {
  std::memset(v, 0, EvBitLen(docs));
  for (uint32_t d = first; d < docs; d++) v[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
}

// The load step: hits into the result list, then a merge and the notifier
// when due (at most once a second, always at the end).
void load_step(_GsvRec* gsv, RetSearch* s, const uint16_t* hits, uint32_t n, uint32_t first_doc,
               uint32_t searched, const unsigned char* scores, const SortVals* vals, bool end) {
  bool loaded = !end;
  if (loaded && s->list) RslLoad(gsv, s->list, hits, n, first_doc, searched, scores, vals);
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
                 uint8_t min, Engine& e, unsigned char* match) {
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

// One partition: match bits, score bytes for the matches, hit list, load.
int retpart(_GsvRec* gsv, RetSearch* s, Engine& e, const RetPartInfo& pi, uint32_t first) {
  EvPart* part = pi.part;
  uint32_t docs = part->docs, bitlen = part->BitLen();
  if (e.hits.size() < size_t(docs) + 2) e.hits.resize(size_t(docs) + 2);
  const unsigned char* cand = nullptr;
  if (first > 0) {
    range_bits(e.cand.data(), first, docs);
    cand = e.cand.data();
  }
  e.evidence.Init(docs);
  e.words.Clear();
  span_for(gsv, e, part->partition);
  // The view outlives the search: its pointers into the engine go on
  // every exit.
  struct Lend {
    EvPart* p;
    ~Lend() { p->evidence = nullptr, p->words = nullptr, p->stored_index = false, p->first = 0; }
  } lend{part};
  part->evidence = &e.evidence;
  part->words = &e.words;
  part->stored_index = !s->no_stored_index;
  part->first = first;
  // The live documents, the security filter, then the filter narrow the
  // candidates of the match.
  if (s->live_only) {
    const unsigned char* live = nullptr;
    if (EvFldLive(gsv, part, &live) < 0) return MSG_FAIL;
    if (live && cand) {
      for (uint32_t b = 0; b < bitlen; b++) e.cand[b] &= live[b];
    } else if (live) {
      cand = live;
    }
  }
  if (narrow(gsv, s->security, part, &cand, e.security.data()) < 0 ||
      narrow(gsv, s->filter, part, &cand, e.filter.data()) < 0)
    return MSG_FAIL;
  unsigned char* match = e.bits.data();
  if (s->match && s->min_match) {
    if (match_scored(gsv, s->match, part, cand, s->min_match, e, match) < 0) return MSG_FAIL;
  } else if (s->match) {
    std::memset(match, 0, bitlen);
    EvRequest r;
    r.part = part;
    r.cand = cand;
    r.result = match;
    r.form = EV_FORM_BITS;
    if (EvPartAcalc(gsv, s->match, &r) < 0) return MSG_FAIL;
  } else if (cand) {
    std::memcpy(match, cand, bitlen);
  } else {
    range_bits(match, 0, docs);
  }
  uint32_t nhits = count_bits(match, docs);
  const unsigned char* scores = nullptr;
  if (nhits && s->score) {
    size_t need = static_cast<size_t>(docs) * (s->score_bytes ? s->score_bytes : 1);
    if (e.bytes.size() < need) e.bytes.resize(need);
    std::memset(e.bytes.data(), 0, need);
    EvRequest r;
    r.part = part;
    r.cand = match;
    r.result = e.bytes.data();
    r.form = EV_FORM_BYTES;
    r.bytes_per_doc = s->score_bytes;
    if (EvPartAcalc(gsv, s->score, &r) < 0) return MSG_FAIL;
    scores = e.bytes.data();
  }
  part->evidence = nullptr;
  static const SortProg by_score = [] {
    SortProg p;
    SortKey k;
    k.flags = SORT_K_DESC;
    p.keys.push_back(k);
    return p;
  }();
  const SortProg* prog = s->sort ? s->sort : &by_score;
  bool keyed = s->list && s->list->Type() == RSL_BTREE;
  uint32_t n;
  if (keyed || !prog->ByScoreOnly()) {
    int got = SortPartAcalc(gsv, part->partition, pi.first_doc, prog, match, scores, docs,
                            e.hits.data(), keyed ? &e.vals : nullptr);
    if (got < 0) return MSG_FAIL;
    n = static_cast<uint32_t>(got);
  } else {
    n = SortPartAcalc(prog, match, scores, docs, e.hits.data());
  }
  s->hits += n;
  s->parts_done++;
  s->docs_done += docs - first;
  s->processed[pi.number] = docs;
  load_step(gsv, s, e.hits.data(), n, pi.first_doc, docs - first, scores, keyed ? &e.vals : nullptr,
            false);
  return 0;
}

}  // namespace

int RetProgress(const RetSearch* s) {
  if (!s->parts_total) return 100;
  uint32_t p = s->parts_done * 100 / s->parts_total;
  return static_cast<int>(p > 100 ? 100 : p);
}

int RetEngRun(_GsvRec* gsv, RetSearch* s, RetPartSource* src) {
  Engine e;
  try {
    e.bits.resize(RET_SCRATCH_BITS);
    e.cand.resize(RET_SCRATCH_BITS);
    e.filter.resize(RET_SCRATCH_BITS);
    e.security.resize(RET_SCRATCH_BITS);
  } catch (const std::bad_alloc&) {
    s->status = MSG_FAIL;
    return MSG_FAIL;
  }
  s->parts_total = src->Count();
  int rc = 0;
  while (!s->stop) {
    RetPartInfo pi;
    int got = src->Next(gsv, &pi);
    if (got < 0) rc = MSG_FAIL;
    if (got <= 0) break;
    auto done = s->processed.find(pi.number);
    uint32_t first = done == s->processed.end() ? 0 : done->second;
    if (!pi.part || first >= pi.part->docs) {  // skipped or fully searched
      s->parts_done++;
      continue;
    }
    int part_rc = MSG_FAIL;
    try {
      part_rc = retpart(gsv, s, e, pi, first);
    } catch (const std::bad_alloc&) {  // scratch vectors grow with the partition
    }
    if (part_rc < 0) {
      rc = MSG_FAIL;
      break;
    }
  }
  spans_free(gsv, e);
  load_step(gsv, s, nullptr, 0, 0, 0, nullptr, nullptr, true);
  EvPinfoRelease(gsv);
  if (rc < 0) s->status = rc;
  return rc;
}
