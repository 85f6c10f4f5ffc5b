// Partition evaluation: the dispatcher by evaluation type, the word
// evaluator and the evidence list.
//
// A word's result is a bit per document (the word occurs) or a byte (its
// density score over the document's size). A missing word index or word
// gives an empty result, not an error. Results are restricted to the
// request's candidate vector; documents found are entered in the
// partition's evidence list when the partition tracks one.
//
// Stored carda-index entries (see EvPartAcalc in evprog.h) are read and
// written here, around the evaluators.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/part.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/evacc.h"
#include "engine/query/evfld.h"
#include "engine/query/evprog.h"
#include "engine/query/evpxe.h"
#include "engine/query/evxid.h"
#include "engine/query/reteng.h"
#include "engine/query/tpop.h"
#include "engine/query/xid.h"
#include "engine/storage/vdb.h"

namespace {

struct EvWord {
  uint32_t arg;
  std::string text;
};

typedef int (*EvAcalcFn)(_GsvRec*, EvProgNode*, EvRequest*);
const EvAcalcFn kAcalc[EV_TYPES] = {nullptr, EvAccAcalc, EvPxeAcalc, EvWrdAcalc, EvFldAcalc};

inline bool is_cand(const unsigned char* cand, uint32_t d) {
  return !cand || ((cand[d >> 3] >> (d & 7)) & 1);
}

// The next candidate document at or after d (docs when none).
inline uint32_t next_cand(const unsigned char* cand, uint32_t d, uint32_t docs) {
  if (!cand) return d;
  while (d < docs) {
    unsigned char c = cand[d >> 3] >> (d & 7);
    if (c) return d + __builtin_ctz(c);
    d = (d | 7) + 1;
  }
  return docs;
}

// One document of a word's walk entry by entry (EvCursor::Each): its bit,
// or its density combined with what other entries of the word gave it.
struct EachArg {
  EvRequest* req;
  bool bytes;
};

// One document of a word's visit into the request's result: its bit, or
// its density byte combined with what earlier words gave it.
inline void put_bit(EvPart* part, unsigned char* r, uint32_t d) {
  r[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
  if (part->evidence) part->evidence->Add(d);
}

inline void put_score(unsigned char* r, uint32_t d, int s, EvEvidence* ev) {
  r[d] = static_cast<unsigned char>(r[d] ? EvUtlCombine(r[d], s) : s);
  if (ev) ev->Add(d);
}

inline void put_density(EvPart* part, unsigned char* r, uint32_t d, uint32_t n) {
  put_score(r, d, EvUtlDensity(n, part->sizes, part->sizes_unknown, d), part->evidence);
}

void each_doc(void* a, uint32_t d, uint32_t n) {
  EachArg* x = static_cast<EachArg*>(a);
  EvPart* part = x->req->part;
  if (d >= part->docs || !is_cand(x->req->cand, d)) return;
  if (x->bytes)
    put_density(part, x->req->result, d, n);
  else
    put_bit(part, x->req->result, d);
}

// The candidate bits of documents [64k, 64k + 64) (all set without
// candidates), from a vector of `bitlen` bytes.
inline uint64_t cand_word(const unsigned char* cand, uint32_t k, uint32_t bitlen) {
  if (!cand) return ~uint64_t(0);
  uint64_t v = 0;
  uint32_t at = k * 8;
  if (at + 8 <= bitlen) {
    std::memcpy(&v, cand + at, 8);
  } else if (at < bitlen) {
    std::memcpy(&v, cand + at, bitlen - at);
  }
  return v;
}

// The visit's documents as bits (EvWordVisit::found), made once.
bool found_of(EvWordVisit* visit, uint32_t docs) {
  if (!visit->found.empty()) return true;
  try {
    visit->found.assign(docs / 64 + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint64_t* f = visit->found.data();
  for (uint32_t v : visit->entries) {
    uint32_t d = v >> 16;
    if (d < docs) f[d >> 6] |= uint64_t(1) << (d & 63);
  }
  return true;
}

// A cached visit into bits: each_doc's bit form without a call per entry.
void visit_bits(const EvWordVisit& visit, EvRequest* req) {
  EvPart* part = req->part;
  const unsigned char* cand = req->cand;
  unsigned char* r = req->result;
  for (uint32_t v : visit.entries) {
    uint32_t d = v >> 16;
    if (d < part->docs && is_cand(cand, d)) put_bit(part, r, d);
  }
}

// A cached visit into density bytes, as each_doc gives them. (What the
// loop reads of the partition is read once: for all the compiler knows,
// the result's bytes could overlay it.)
void visit_bytes(const EvWordVisit& visit, EvRequest* req) {
  const EvPart* part = req->part;
  const unsigned char* cand = req->cand;
  unsigned char* r = req->result;
  const uint32_t docs = part->docs;
  const EvDensity density = EvUtlDensityFor(part->sizes, part->sizes_unknown);
  EvEvidence* ev = part->evidence;
  for (uint32_t v : visit.entries) {
    uint32_t d = v >> 16;
    if (d >= docs || !is_cand(cand, d)) continue;
    put_score(r, d, density(v & 0xFFFF, d), ev);
  }
}

// Serves a byte request from the scores a pass over the visit kept, when
// they were made for every candidate of the request: false when not.
// (The request's result is zero, as for visit_bytes.)
bool scores_kept(const EvWordVisit& visit, EvRequest* req) {
  if (visit.scores.empty()) return false;
  const EvPart* part = req->part;
  const unsigned char* cand = req->cand;
  const uint32_t docs = part->docs, bitlen = part->BitLen();
  if (!visit.scored_all) {
    if (!cand) return false;
    for (uint32_t b = 0; b < bitlen; b++)
      if (cand[b] & static_cast<unsigned char>(~visit.scored[b])) return false;
  }
  const unsigned char* kept = visit.scores.data();
  unsigned char* r = req->result;
  EvEvidence* ev = part->evidence;
  auto take = [&](uint32_t d) {
    if (!kept[d]) return;
    r[d] = kept[d];
    if (ev) ev->Add(d);
  };
  if (!cand) {
    for (uint32_t d = 0; d < docs; d++) take(d);
    return true;
  }
  for (uint32_t b = 0; b < bitlen; b++)
    for (uint32_t bits = cand[b]; bits; bits &= bits - 1) {
      uint32_t d = b * 8 + uint32_t(__builtin_ctz(bits));
      if (d < docs) take(d);
    }
  return true;
}

// Keeps the scores visit_bytes just made for the request's candidates.
void keep_scores(EvWordVisit* visit, const EvRequest* req) {
  const EvPart* part = req->part;
  try {
    visit->scores.assign(req->result, req->result + part->docs);
    visit->scored_all = !req->cand;
    if (req->cand)
      visit->scored.assign(req->cand, req->cand + part->BitLen());
    else
      visit->scored.clear();
  } catch (const std::bad_alloc&) {
    visit->scores.clear();
  }
}

// Records a word's visit for the cache, then serves it.
constexpr size_t kScratchKept = 1 << 18;  // entries of recording room kept between words
struct CacheArg {
  std::vector<uint32_t>* out;
};

void record_doc(void* a, uint32_t d, uint32_t n) {
  static_cast<CacheArg*>(a)->out->push_back(d << 16 | (n > 0xFFFF ? 0xFFFF : n));
}

// The word's cached visit, decoded on first use; null when its cursor has
// no entry-by-entry walk.
EvWordVisit* cached_word(EvPart* part, const EvWord* w, uint16_t op) {
  std::string key = w->text;
  key.push_back('\0');
  key += std::to_string(op) + ":" + std::to_string(w->arg);
  auto it = part->words->words.find(key);
  if (it != part->words->words.end()) return &it->second;
  part->posting_opens++;
  EvCursor* c = part->postings->OpenIn(part->words, w->text.c_str(), op, w->arg, false);
  // recorded where the room grown for earlier words is kept, then kept in
  // a block of its size
  thread_local std::vector<uint32_t> scratch;
  scratch.clear();
  CacheArg arg{&scratch};
  bool walked = !c || c->Record(&scratch) || c->Each(record_doc, &arg);
  delete c;
  if (!walked) return nullptr;
  part->words->decoded++;
  EvWordVisit visit;
  visit.entries.assign(scratch.begin(), scratch.end());
  if (scratch.capacity() > kScratchKept) std::vector<uint32_t>().swap(scratch);
  return &(part->words->words[key] = std::move(visit));
}

// ---- stored carda-index entries

enum : int { kStoredHit = 0, kStoredNone = 1, kStoredSave = 2 };

// The binding of the carda index a node's entry lives in ("sid" for a
// stamp of 0 or more, else "uid"), or null when the partition has none.
RetXid* stored_xid(_GsvRec* gsv, const EvProgNode* node, EvPart* part) {
  return RetPartXid(gsv, part->rec, node->xid_stamp >= 0 ? RET_DB_SYS_XID : RET_DB_USR_XID);
}

uint32_t result_len(const EvRequest* req) {
  return req->form == EV_FORM_BYTES ? req->part->docs : req->part->BitLen();
}

// Fills the result from the node's entry when it holds the node's stamp in
// a form that serves: score bytes serve a match too (a nonzero score is a
// match); bits cannot give scores. A stamp of 0 is a record never written.
bool read_entry(_GsvRec* gsv, const EvProgNode* node, EvRequest* req) {
  bool bytes = req->form == EV_FORM_BYTES;
  RetXid* x = stored_xid(gsv, node, req->part);
  if (!x) return false;
  VDB* db = x->db;
  long slot = node->xid_slot, stamp = 0, flag = 0;
  if (slot >= x->entries || VDBF_read_integer(gsv, db, x->stamp, slot, &stamp) < 0 || stamp == 0 ||
      stamp != node->xid_stamp || VDBF_read_integer(gsv, db, x->flag, slot, &flag) < 0)
    return false;
  bool stored_bytes = flag != long(XID_FLAG_EMPTY) && (flag & long(XID_FLAG_BYTES));
  if (bytes && flag != long(XID_FLAG_EMPTY) && !stored_bytes) return false;
  long size = VDBF_entry_size(gsv, db, x->tinv, slot);
  std::vector<unsigned char> stored(size_t(size > 0 ? size : 0) + 1);
  if (size < 0 || (size > 0 && VDBF_read_entry(gsv, db, x->tinv, slot, stored.data(), size) < 0))
    return false;
  uint32_t docs = req->part->docs;
  if (stored_bytes && !bytes) {
    std::vector<unsigned char> scores(docs + 1, 0);
    EvXidDecode(uint32_t(flag), stored.data(), uint32_t(size), true, scores.data(), docs);
    EvUtlConvert(scores.data(), req->result, 0, docs, 1);
  } else {
    EvXidDecode(uint32_t(flag), stored.data(), uint32_t(size), bytes, req->result,
                result_len(req));
  }
  return true;
}

// kStoredHit when the entry answered; else kStoredSave for a user carda
// never edited whose entry may be written in the form asked (its
// operator's); else kStoredNone.
int read_stored(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  if (read_entry(gsv, node, req)) {
    req->started = true;
    return kStoredHit;
  }
  bool bytes = req->form == EV_FORM_BYTES;
  if (node->xid_stamp >= 0 || !node->carda || (TpOp_evres(node->op) != 1) != bytes ||
      !stored_xid(gsv, node, req->part))
    return kStoredNone;
  CrdTopHandle h = static_cast<CrdTopHandle>(reinterpret_cast<uintptr_t>(node->carda));
  return CRD_isedited(gsv, h) ? kStoredNone : kStoredSave;
}


// Clears what lies outside the request's candidates.
void restrict_to(EvRequest* req) {
  const unsigned char* cand = req->cand;
  if (!cand) return;
  uint32_t docs = req->part->docs;
  if (req->form != EV_FORM_BYTES) {
    for (uint32_t b = 0; b < req->part->BitLen(); b++) req->result[b] &= cand[b];
    return;
  }
  for (uint32_t d = 0; d < docs; d++)
    if (!is_cand(cand, d)) req->result[d] = 0;
}

}  // namespace

void EvEvidence::Init(uint32_t n) {
  bits.assign(n / 8 + 1, 0);
  docs.clear();
  docs.reserve(64);
}

int RetDocsInit(_GsvRec* gsv, EvEvidence* ev, uint32_t docs) {
  try {
    ev->Init(docs);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  return 0;
}

void RetDocsClean(EvEvidence* ev) {
  std::vector<unsigned char>().swap(ev->bits);
  std::vector<uint16_t>().swap(ev->docs);
}

void RetDocsScanEvidence(EvEvidence* ev, const unsigned char* result, int form, uint32_t docs) {
  if (form == EV_FORM_BITS) {
    for (uint32_t b = 0; b < EvBitLen(docs); b++) {
      unsigned char fresh = result[b] & static_cast<unsigned char>(~ev->bits[b]);
      while (fresh) {
        uint32_t d = b * 8 + __builtin_ctz(fresh);
        fresh &= static_cast<unsigned char>(fresh - 1);
        if (d < docs) ev->Add(d);
      }
    }
    return;
  }
  for (uint32_t d = 0; d < docs; d++)
    if (result[d]) ev->Add(d);
}

int EvPartAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  EvAcalcFn fn = node->ev_type < EV_TYPES ? kAcalc[node->ev_type] : nullptr;
  if (!fn) return MSG_FAIL;
  EvPart* part = req->part;
  if (!part->stored_index || !part->rec || node->xid_slot < 1 || req->save < 0 ||
      req->bytes_per_doc != 1)
    return fn(gsv, node, req);
  int rc = read_stored(gsv, node, req);
  if (rc == kStoredHit) {
    restrict_to(req);
    if (part->evidence) RetDocsScanEvidence(part->evidence, req->result, req->form, part->docs);
    return 0;
  }
  if (rc != kStoredSave) return fn(gsv, node, req);
  // Every document, so that the entry serves any later candidates.
  EvRequest whole = *req;
  whole.cand = nullptr;
  whole.save = 1;
  rc = fn(gsv, node, &whole);
  if (rc < 0) return rc;
  req->started = whole.started;
  EvPartSaveIndex(gsv, node, req);  // a failed write leaves the search going
  restrict_to(req);
  return rc;
}

int EvPartSaveIndex(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  RetXid* x = stored_xid(gsv, node, req->part);
  if (!x || node->xid_slot < 1) return 0;
  int rc = EvPartSaveRawIndex(gsv, x->db, node->xid_slot, node->xid_stamp, req->result,
                              result_len(req), req->form == EV_FORM_BYTES);
  if (rc != 0) return rc;
  x->written++;
  if (node->xid_slot >= x->entries) x->entries = node->xid_slot + 1;
  return 0;
}

const char* EvWrdText(const EvProgNode* node, uint32_t* arg) {
  if (!node || node->ev_type != EV_TYPE_WORD || !node->kind) return nullptr;
  const EvWord* w = static_cast<const EvWord*>(node->kind);
  if (arg) *arg = w->arg;
  return w->text.c_str();
}

EvProgNode* EvWrdNode(_GsvRec*, uint16_t op, uint32_t arg, const char* text) {
  EvProgNode* n = new EvProgNode;
  n->op = op;
  n->ev_type = EV_TYPE_WORD;
  n->cand_mode = EV_CAND_EVIDENCE;
  n->kind = new EvWord{arg, text ? text : ""};
  return n;
}

int EvWrdAcalc(_GsvRec*, EvProgNode* node, EvRequest* req) {
  const EvWord* w = static_cast<const EvWord*>(node->kind);
  EvPart* part = req->part;
  req->started = true;
  if (w->text.empty() || !part->postings) return 0;
  EachArg each{req, req->form == EV_FORM_BYTES};
  if (part->words) {
    if (EvWordVisit* visit = cached_word(part, w, node->op)) {
      if (!each.bytes)
        visit_bits(*visit, req);
      else if (!scores_kept(*visit, req))
        visit_bytes(*visit, req), keep_scores(visit, req);
      return 0;
    }
  }
  part->posting_opens++;
  EvCursor* c = part->postings->OpenIn(part->words, w->text.c_str(), node->op, w->arg, false);
  if (!c) return 0;
  if (c->Each(each_doc, &each)) {
    delete c;
    return 0;
  }
  const unsigned char* cand = req->cand;
  bool bytes = req->form == EV_FORM_BYTES;
  uint32_t docs = part->docs;
  for (uint32_t d = next_cand(cand, 0, docs); d < docs;) {
    uint32_t hit = c->Seek(d);
    if (hit >= docs) break;
    if (is_cand(cand, hit)) {
      if (bytes) {
        uint32_t n = 0;
        c->Positions(hit, &n);
        req->result[hit] = static_cast<unsigned char>(
            EvUtlDensity(n ? n : 1, part->sizes, part->sizes_unknown, hit));
      } else {
        req->result[hit >> 3] |= static_cast<unsigned char>(1u << (hit & 7));
      }
      if (part->evidence) part->evidence->Add(hit);
      d = next_cand(cand, hit + 1, docs);
    } else {
      d = next_cand(cand, hit, docs);
    }
  }
  delete c;
  return 0;
}

bool EvWrdFoundBits(EvProgNode* node, EvPart* part, const unsigned char* cand, unsigned char* out) {
  if (!node || node->ev_type != EV_TYPE_WORD || !part->words || !part->postings) return false;
  if (part->stored_index && node->xid_slot >= 1) return false;
  const EvWord* w = static_cast<const EvWord*>(node->kind);
  if (w->text.empty()) return true;
  EvWordVisit* visit = cached_word(part, w, node->op);
  if (!visit || !found_of(visit, part->docs)) return false;
  const uint32_t bitlen = part->BitLen();
  for (uint32_t k = 0; k < visit->found.size(); k++) {
    uint64_t x = visit->found[k] & cand_word(cand, k, bitlen);
    if (!x) continue;
    uint32_t at = k * 8, n = std::min<uint32_t>(8, bitlen > at ? bitlen - at : 0);
    for (uint32_t b = 0; b < n; b++) out[at + b] |= static_cast<unsigned char>(x >> (8 * b));
  }
  return true;
}

void EvProgUnbind(_GsvRec* gsv, EvProgNode* node) {
  if (!node) return;
  switch (node->ev_type) {
    case EV_TYPE_ACCRUAL: {
      AccProg* p = static_cast<AccProg*>(node->kind);
      if (!p) break;  // its program could not be made
      for (EvProgNode* t : p->bit_terms) EvProgUnbind(gsv, t);
      for (EvProgNode* t : p->score_terms) EvProgUnbind(gsv, t);
      delete p;
      break;
    }
    case EV_TYPE_POSITIONAL:
      EvPxeFree(static_cast<PxeProg*>(node->kind));
      break;
    case EV_TYPE_WORD:
      delete static_cast<EvWord*>(node->kind);
      break;
    case EV_TYPE_FIELD:
      EvFldUnbind(node);
      break;
    default:
      break;
  }
  if (node->expansion) AssistFree(gsv, node->expansion);
  delete node;
}
