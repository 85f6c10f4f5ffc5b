// Partition evaluation: the dispatcher by evaluation type, the word
// evaluator and the evidence list.
//
// A word's result is a bit per document (the word occurs) or a byte (its
// density score over the document's size). A missing word index or word
// gives an empty result, not an error. Results are restricted to the
// request's candidate vector; documents found are entered in the
// partition's evidence list when the partition tracks one.
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/query/evacc.h"
#include "engine/query/evfld.h"
#include "engine/query/evprog.h"
#include "engine/query/evpxe.h"
#include "engine/query/tpop.h"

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

void each_doc(void* a, uint32_t d, uint32_t n) {
  EachArg* x = static_cast<EachArg*>(a);
  EvPart* part = x->req->part;
  if (d >= part->docs || !is_cand(x->req->cand, d)) return;
  unsigned char* r = x->req->result;
  if (x->bytes) {
    int s = EvUtlDensity(n, part->sizes, part->sizes_unknown, d);
    r[d] = static_cast<unsigned char>(r[d] ? EvUtlCombine(r[d], s) : s);
  } else {
    r[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
  }
  if (part->evidence) part->evidence->Add(d);
}

// Records a word's visit for the cache, then serves it.
struct CacheArg {
  std::vector<uint32_t>* out;
};

void record_doc(void* a, uint32_t d, uint32_t n) {
  static_cast<CacheArg*>(a)->out->push_back(d << 16 | (n > 0xFFFF ? 0xFFFF : n));
}

// The word's cached visit, decoded on first use; null when its cursor has
// no entry-by-entry walk.
const std::vector<uint32_t>* cached_word(EvPart* part, const EvWord* w, uint16_t op) {
  std::string key = w->text;
  key.push_back('\0');
  key += std::to_string(op) + ":" + std::to_string(w->arg);
  auto it = part->words->words.find(key);
  if (it != part->words->words.end()) return &it->second;
  part->posting_opens++;
  EvCursor* c = part->postings->Open(w->text.c_str(), op, w->arg, false);
  std::vector<uint32_t> visit;
  CacheArg arg{&visit};
  bool walked = !c || c->Each(record_doc, &arg);
  delete c;
  if (!walked) return nullptr;
  part->words->decoded++;
  return &(part->words->words[key] = std::move(visit));
}

}  // namespace

void EvEvidence::Init(uint32_t n) {
  bits.assign(n / 8 + 1, 0);
  docs.clear();
  docs.reserve(64);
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
  return fn(gsv, node, req);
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
    if (const std::vector<uint32_t>* visit = cached_word(part, w, node->op)) {
      for (uint32_t v : *visit) each_doc(&each, v >> 16, v & 0xFFFF);
      return 0;
    }
  }
  part->posting_opens++;
  EvCursor* c = part->postings->Open(w->text.c_str(), node->op, w->arg, false);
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

void EvProgUnbind(_GsvRec* gsv, EvProgNode* node) {
  if (!node) return;
  switch (node->ev_type) {
    case EV_TYPE_ACCRUAL: {
      AccProg* p = static_cast<AccProg*>(node->kind);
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
  delete node;
}
