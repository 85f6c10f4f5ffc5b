// The highlight engine, the highlight stream (kind 13) and highlights from
// the word index (see hl.h).
//
// Engine: the query's program is walked once; word nodes and positional
// nodes are collected (accrual nodes are walked through their terms, less
// those only a Not reaches) and every word goes into the table with its
// operator and argument. Marking
// is the evaluators' work: EvPxeHL walks a positional node's cells over
// the table, EvWrdHL marks every instance of a word node.
//
// Stream: positions are counted as the inverter counts them; the hits of a
// paragraph are computed when the paragraph ends (hierarchical) or at the
// end of the document (flat). Queued items are kept in a vector that is
// reused, so nothing is allocated per token.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/dstrfmt.h"
#include "engine/index/fwdrv.h"
#include "engine/index/part.h"
#include "engine/query/evacc.h"
#include "engine/query/evbind.h"
#include "engine/query/evfw.h"
#include "engine/query/evpxe.h"
#include "engine/query/hl.h"
#include "engine/query/hl_int.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

struct HLeng {
  _GsvRec* gsv = nullptr;      // the kernel record it was made in
  std::string field;           // attached field ("" when the query was bound here)
  EvProgNode* prog = nullptr;  // the program
  bool owns = false;           // bound here: unbound on destroy
  HLtab* tab = nullptr;        // null: nothing to highlight
  std::vector<EvProgNode*> nodes;
};

namespace {

// ---- the evaluators' view of the table ----

class TabSource final : public PxeHlSource {
 public:
  TabSource(_GsvRec* gsv, HLtab* t) : gsv_(gsv), t_(t) {}
  int Lookup(const char* text, uint16_t op, uint32_t arg, bool zone, const uint32_t** pos,
             uint32_t* n) override {
    HLEntry* e = HLtab_find(gsv_, t_, text, zone ? HL_ZONE : HLtab_kind(op), arg);
    if (!e) return -1;
    e->pos.clear();
    for (uint32_t i : e->insts) {
      e->pos.push_back(t_->pool[i].pos);
      if (zone) e->pos.push_back(t_->pool[i].end);
    }
    *pos = e->pos.data();
    *n = uint32_t(e->pos.size());
    return int(e - t_->entries.data());
  }
  void Mark(int id, uint32_t i) override {
    HLEntry& e = t_->entries[size_t(id)];
    if (e.kind != HL_ZONE && i < e.insts.size()) t_->pool[e.insts[i]].marked = true;
  }

 private:
  _GsvRec* gsv_;
  HLtab* t_;
};

// The terms of an accrual program that reach its result only through an
// odd number of Nots (a term used both ways, or one the walk cannot
// follow, counts as wanted): whether bit term i and score term i are
// excluded. The program is walked once as the machine runs it, each value
// carrying the terms it was made of.
void excluded_terms(const AccProg* p, std::vector<bool>* bits, std::vector<bool>* scores) {
  bits->assign(p->bit_terms.size(), false);
  scores->assign(p->score_terms.size(), false);
  // A term's tag: index << 2 | 2 for a score term | 1 when negated.
  using Val = std::vector<uint32_t>;
  std::vector<Val> stack, regs(p->registers), out;
  Val a;
  const uint16_t* pc = p->code.data();
  const uint16_t* end = pc + p->code.size();
  while (pc < end) {
    uint16_t op = *pc++;
    size_t need = op == ACC_END || op == ACC_NOP ? 0 : op == ACC_NEG || op == ACC_EMIT ? 1 : 2;
    if (op > ACC_LAST || size_t(end - pc) < need) return;  // not followed: nothing excluded
    if (op == ACC_END) break;
    switch (op) {
      case ACC_NEG:
        for (uint32_t& t : a) t ^= 1;
        break;
      case ACC_BIT:
      case ACC_SCORE:
        stack.push_back(std::move(a));
        a.assign(1, uint32_t(pc[0]) << 2 | (op == ACC_SCORE ? 2 : 0));
        break;
      case ACC_LOAD:
        if (pc[0] >= regs.size()) return;
        stack.push_back(std::move(a));
        a = regs[pc[0]];
        break;
      case ACC_STORE:
        if (pc[0] >= regs.size()) return;
        regs[pc[0]] = a;
        break;
      case ACC_EMIT:
        for (uint32_t k = 1; k < pc[0]; k++) {
          if (stack.empty()) return;
          out.push_back(std::move(stack.back()));
          stack.pop_back();
        }
        break;
      case ACC_ONE:
      case ACC_ONE + 1:
      case ACC_COMPL:
      case ACC_COMPL + 1:
      case ACC_YESNO:
      case ACC_YESNO + 1:
        break;
      default:  // And, Or, Mean, Accrue, Sum, Product over n values
        for (uint32_t k = 1; k < pc[0]; k++) {
          if (stack.empty()) return;
          a.insert(a.end(), stack.back().begin(), stack.back().end());
          stack.pop_back();
        }
        break;
    }
    pc += need;
  }
  out.push_back(std::move(a));
  std::vector<uint8_t> bit_use(bits->size()), score_use(scores->size());  // 1 wanted, 2 excluded
  for (const Val& v : out)
    for (uint32_t t : v) {
      auto& use = t & 2 ? score_use : bit_use;
      if ((t >> 2) < use.size()) use[t >> 2] |= t & 1 ? 2 : 1;
    }
  for (size_t i = 0; i < bit_use.size(); i++) (*bits)[i] = bit_use[i] == 2;
  for (size_t i = 0; i < score_use.size(); i++) (*scores)[i] = score_use[i] == 2;
}

// Collects the word and positional nodes under `n` that the query wants
// found; those reached only through a Not (`negated` an odd number of
// them above) name what the query excludes and mark nothing.
int collect(_GsvRec* gsv, HLeng* e, EvProgNode* n, bool negated = false) {
  if (!n) return 0;
  switch (n->ev_type) {
    case EV_TYPE_ACCRUAL: {
      const AccProg* p = static_cast<const AccProg*>(n->kind);
      if (!p) return 0;
      std::vector<bool> bits, scores;
      try {
        excluded_terms(p, &bits, &scores);
      } catch (const std::bad_alloc&) {
        return HL_memerr(gsv), MSG_FAIL;
      }
      for (size_t i = 0; i < p->bit_terms.size(); i++)
        if (collect(gsv, e, p->bit_terms[i], negated != bits[i]) < 0) return MSG_FAIL;
      for (size_t i = 0; i < p->score_terms.size(); i++)
        if (collect(gsv, e, p->score_terms[i], negated != scores[i]) < 0) return MSG_FAIL;
      return 0;
    }
    case EV_TYPE_POSITIONAL: {
      const PxeProg* p = static_cast<const PxeProg*>(n->kind);
      if (!p || negated) return 0;
      for (size_t i = 1; i < p->words.size(); i++) {
        const PxeWord& w = p->words[i];
        if (HLtab_insert(gsv, e->tab, p->pool.c_str() + w.text, w.zone ? 0 : w.op, w.arg) < 0)
          return MSG_FAIL;
      }
      break;
    }
    case EV_TYPE_WORD: {
      if (negated) return 0;
      uint32_t arg = 0;
      const char* text = EvWrdText(n, &arg);
      if (text && HLtab_insert(gsv, e->tab, text, n->op, arg) < 0) return MSG_FAIL;
      break;
    }
    default:
      return 0;
  }
  try {
    e->nodes.push_back(n);
  } catch (const std::bad_alloc&) {
    return HL_memerr(gsv), MSG_FAIL;
  }
  return 0;
}

}  // namespace

// ================================================================ engine

long EvWrdHL(_GsvRec* gsv, EvProgNode* node, HLtab* t) {
  uint32_t arg = 0;
  const char* text = EvWrdText(node, &arg);
  if (!text) return 0;
  HLEntry* e = HLtab_find(gsv, t, text, HLtab_kind(node->op), arg);
  if (!e) {
    MSG_message(gsv, MC_ERROR, MN_HL_IERR, text, TpOp_name_withoparg(gsv, node->op, long(arg)),
                long(arg));
    return 0;
  }
  for (uint32_t i : e->insts) t->pool[i].marked = true;
  return long(e->insts.size());
}

int HLeng_create(_GsvRec* gsv, HLeng** out, const char* field, CrdTopHandle query) {
  *out = nullptr;
  std::unique_ptr<HLeng> e(new (std::nothrow) HLeng);
  if (!e) return HL_memerr(gsv), MSG_FAIL;
  e->gsv = gsv;
  if (query) {
    if (EvProgBind(gsv, &e->prog, query, nullptr) < 0) return MSG_FAIL;
    e->owns = true;
  } else if (field && *field) {
    if (DfldAttach(gsv, field) < 0) return MSG_FAIL;
    e->field = field;
    intptr_t prog = 0;
    DfldGetInfo(gsv, field, DFLD_I_PROGRAM, &prog);
    e->prog = reinterpret_cast<EvProgNode*>(prog);
  }
  if (e->prog) {
    if (HLtab_create(gsv, &e->tab) < 0 || collect(gsv, e.get(), e->prog) < 0) {
      HLeng_destroy(gsv, e.release());
      return MSG_FAIL;
    }
  }
  *out = e.release();
  return 0;
}

long HLeng_highlight(_GsvRec* gsv, HLeng* e, const uint8_t* mask, int flat) {
  if (!e || !e->tab) return 0;
  TabSource src(gsv, e->tab);
  for (size_t i = 0; i < e->nodes.size(); i++) {
    if (mask && !((mask[i >> 3] >> (i & 7)) & 1)) continue;
    EvProgNode* n = e->nodes[i];
    if (n->ev_type == EV_TYPE_POSITIONAL)
      EvPxeHL(gsv, n, &src, flat != 0);
    else
      EvWrdHL(gsv, n, e->tab);
  }
  long marked = 0;
  for (const HLInst& i : e->tab->pool) marked += i.marked;
  e->tab->cursor = marked ? 1u : uint32_t(HL_CURSOR_NONE);
  return marked;
}

void HLeng_destroy(_GsvRec* gsv, HLeng* e) {
  if (!e) return;
  if (!gsv) gsv = e->gsv;
  HLtab_destroy(gsv, e->tab);
  if (e->owns) EvProgUnbind(gsv, e->prog);
  if (!e->field.empty()) DfldUnbind(gsv, e->field.c_str());
  delete e;
}

HLtab* HLeng_table(HLeng* e) { return e ? e->tab : nullptr; }

// ================================================================ stream

namespace {

char kNoText[] = "";

struct DstrHlS final : Dstr {
  HLeng* eng = nullptr;
  HLtab* tab = nullptr;
  FwPos pos;
  bool flat = false;
  bool pending = false;  // words since the last paragraph's hits
  bool stopped = false;  // past the paragraph limit: items pass unchanged
  DstrHlSetter setter{};
  DstrWordRec rec{};  // the copy of a matching word record
  std::vector<std::pair<int, void*>> q;
  size_t head = 0;
  ~DstrHlS() override { HLeng_destroy(nullptr, eng); }
};

void set_handle(_GsvRec* gsv, void* arg, uint32_t handle) {
  HLtab_sethandle(gsv, static_cast<DstrHlS*>(arg)->tab, handle);
}

void push(DstrHlS* h, int kind, void* value) { h->q.emplace_back(kind, value); }

// Queued behind a word that forced a paragraph's end (value: the count's
// result): the paragraph is finished when the reader comes back for the
// next item, once it has seen the word (and given it its handle).
constexpr int kBreakDue = INT_MIN;

void on_break(_GsvRec* gsv, DstrHlS* h, int kind, int rc);
int hl_getc(_GsvRec* gsv, Dstr* s);

int take(_GsvRec* gsv, DstrHlS* h) {
  if (h->head >= h->q.size()) return 0;
  auto [k, v] = h->q[h->head++];
  if (h->head == h->q.size()) h->q.clear(), h->head = 0;
  if (k == kBreakDue) {
    on_break(gsv, h, 0, int(intptr_t(v)));
    return hl_getc(gsv, h);
  }
  h->value = v;
  return k;
}

void finish(_GsvRec* gsv, DstrHlS* h) {
  HLtab_reverse(gsv, h->tab);
  HLeng_highlight(gsv, h->eng, nullptr, h->flat);
  while (uint32_t v = HLtab_iterate(gsv, h->tab, 1))
    push(h, DSTR_TOK_HLHIT, reinterpret_cast<void*>(uintptr_t(v)));
  push(h, DSTR_TOK_HLHIT, reinterpret_cast<void*>(intptr_t(-1)));
  HLtab_clear(gsv, h->tab, 1, -1);
  h->pending = false;
}

// A break in the count (see bump). A word that forces it is handed out
// first: its reader registers it (a format stream gives its instances a
// handle) before the paragraph's hits are made.
[[gnu::noinline]] void on_break(_GsvRec* gsv, DstrHlS* h, int kind, int rc) {
  if (kind == DSTR_TOK_WORD || kind == DSTR_TOK_WORDREC) {
    if (rc == FWPOS_PARA_BREAK || rc == FWPOS_PARA_LIMIT)
      push(h, kBreakDue, reinterpret_cast<void*>(intptr_t(rc)));
    return;
  }
  if (rc == FWPOS_PARA_BREAK && kind != DSTR_TOK_PARA) {
    finish(gsv, h);
    push(h, DSTR_TOK_PARA, kNoText);
  } else if (rc == FWPOS_PARA_LIMIT) {
    if (h->pending) finish(gsv, h);
    MSG_message(gsv, MC_WARNING, MN_HL_TOO_MANY_PARAS, long(FWPOS_PARA_MAX - 1));
    h->stopped = true;
  }
}

// Counts an item; a forced paragraph end finishes the paragraph behind
// the queued item, the paragraph limit ends highlighting.
inline void bump(_GsvRec* gsv, DstrHlS* h, int kind) {
  if (int rc = FwPosBumpQuick(&h->pos, kind)) on_break(gsv, h, kind, rc);
}

[[gnu::noinline]] bool lookup(_GsvRec* gsv, DstrHlS* h, const char* text) {
  size_t len = 0;
  if (!HLtab_may_match(gsv, h->tab, text, &len)) {
    h->tab->current.clear();
    return false;
  }
  HLtab_setpos(h->tab, FwPosValue(&h->pos));
  return HLtab_doword(gsv, h->tab, text, uint32_t(len)) > 0;
}

// Whether the word matches an entry (the table then holds its instances).
// Most words fail the quick test on their first byte, here in line.
inline bool matches(_GsvRec* gsv, DstrHlS* h, const char* text) {
  HLtab* t = h->tab;
  if (!t->quick_stale && !t->screen[uint8_t(text[0])]) {
    t->current.clear();
    return false;
  }
  return lookup(gsv, h, text);
}

// A word record: its kind to hand out now (a matching word comes out as
// 311 without value, its record copy queued behind it).
int on_record(_GsvRec* gsv, DstrHlS* h, void* v) {
  const DstrWordRec* r = static_cast<const DstrWordRec*>(v);
  bool counts = !r || !(r->flags & DSTR_WR_NOPOS);
  int k = DSTR_TOK_WORDREC;
  if (r && r->text && *r->text && matches(gsv, h, r->text)) {
    h->rec = *r;
    push(h, DSTR_TOK_WORDREC, &h->rec);
    h->value = nullptr;
    k = DSTR_TOK_HLWORD;
  }
  if (counts) bump(gsv, h, DSTR_TOK_WORDREC);
  return k;
}

// The input items that end or count something, other than words.
[[gnu::noinline]] int on_input(_GsvRec* gsv, DstrHlS* h, int c, void* v) {
  switch (c) {
    case DSTR_EOF:
      if (!h->pending) return DSTR_EOF;
      finish(gsv, h);
      push(h, DSTR_EOF, nullptr);
      return take(gsv, h);
    case DSTR_TOK_PARA:
      if (!h->flat) {
        finish(gsv, h);
        push(h, c, v);
        bump(gsv, h, c);
        return take(gsv, h);
      }
      bump(gsv, h, c);
      return c;
    case DSTR_TOK_EOS:
      h->pending = true;
      bump(gsv, h, c);
      return c;
    case DSTR_TOK_WORDREC:
      h->pending = true;
      return on_record(gsv, h, v);
    default:
      return c;
  }
}

// Items come out at once; what a paragraph's end adds (its hits, a forced
// paragraph item) waits in the queue behind them. The queue is empty
// whenever an input item is read. Words are the hot path.
int hl_getc(_GsvRec* gsv, Dstr* s) {
  auto* h = static_cast<DstrHlS*>(s);
  if (h->head < h->q.size()) return take(gsv, h);
  Dstr* in = h->input;  // DSTR_getc, without the call
  int c = in && in->getc ? in->getc(gsv, in) : DSTR_EOF;
  void* v = in ? in->value : nullptr;
  h->value = v;
  if (!h->tab || h->stopped) return c;
  if (c == DSTR_TOK_WORD) {
    h->pending = true;
    int k = v && matches(gsv, h, static_cast<const char*>(v)) ? DSTR_TOK_HLWORD : c;
    bump(gsv, h, c);
    return k;
  }
  if (c == DSTR_EOF || c == DSTR_TOK_PARA || c == DSTR_TOK_EOS || c == DSTR_TOK_WORDREC)
    return on_input(gsv, h, c, v);
  return c;
}

int hl_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* h = static_cast<DstrHlS*>(s);
  FwPosInit(&h->pos, h->flat);
  h->pending = h->stopped = false;
  h->q.clear();
  h->head = 0;
  if (h->tab) {
    HLtab_clear(gsv, h->tab, 1, -1);
    h->tab->quick_stale = true;  // for the charset in force now
    push(h, DSTR_TOK_HLSET, &h->setter);
  }
  return DSTR_init(gsv, h->input, doc);
}

}  // namespace

int DstrHlCreate(_GsvRec* gsv, Dstr** out, int flat, const char* field, CrdTopHandle query) {
  *out = nullptr;
  auto* h = new (std::nothrow) DstrHlS;
  if (!h) return HL_memerr(gsv), MSG_FAIL;
  if (HLeng_create(gsv, &h->eng, field, query) < 0) {
    delete h;
    return MSG_FAIL;
  }
  h->kind = DSTR_HL;
  h->init = hl_init;
  h->getc = hl_getc;
  h->tab = HLeng_table(h->eng);
  h->flat = flat != 0;
  h->setter = {set_handle, h};
  FwPosInit(&h->pos, h->flat);
  try {
    h->q.reserve(64);
  } catch (const std::bad_alloc&) {
    delete h;
    return HL_memerr(gsv), MSG_FAIL;
  }
  *out = h;
  return 0;
}

// ================================================================ index

namespace {

constexpr long kWordText = 257;  // "FWWORD" texts read, with the NUL

// Reads the text of word entry `entry` into buf (kWordText bytes).
long word_text(_GsvRec* gsv, VDB* db, int fid, uint32_t entry, char* buf) {
  buf[0] = 0;
  if (fid < 0 || VDBF_read_entry(gsv, db, fid, long(entry), buf, kWordText - 1) < 0) return -1;
  buf[kWordText - 1] = 0;
  return long(std::strlen(buf));
}

// The document's instances of every table entry.
int load_instances(_GsvRec* gsv, HLtab* t, FwPostings* post, FwDid* did, uint32_t doc) {
  int wordFid = VDBN_id_quiet(gsv, did->db, "FWWORD");
  char text[kWordText];
  for (uint32_t id = 0; id < t->entries.size(); id++) {
    const HLEntry& e = t->entries[id];
    if (e.kind == HL_ZONE) {  // zone ranges, as retrieval reads them
      std::unique_ptr<EvCursor> cur(post->Open(e.text.c_str(), 0, 0, true));
      if (!cur || cur->Seek(doc) != doc) continue;
      uint32_t n = 0;
      const uint32_t* p = cur->Positions(doc, &n);
      for (uint32_t i = 0; i + 1 < n; i += 2)
        if (HLtab_add_instance(t, id, p[i], 0, 0, p[i + 1]) < 0) return HL_memerr(gsv), MSG_FAIL;
      continue;
    }
    std::vector<int32_t> list;
    if (post->Expand(e.text.c_str(), e.op, &list) < 0) continue;  // reported: no instances
    if (list.empty()) continue;
    list.insert(list.begin(), int32_t(list.size()));
    FwHlInst* insts = nullptr;
    int rc = FwWrd_hlinst(gsv, did, list.data(), doc, &insts, 1);
    if (rc == MN_FW_TOO_MANY_WORDS || rc == MN_FW_MULTIPLEX_SIZE) {
      MSG_message(gsv, MC_ERROR, rc);
      MSG_message(gsv, MC_ERROR, MN_DYL_FAILED, TpOp_name_withoparg(gsv, e.op, long(e.handle)));
      continue;
    }
    if (rc < 0) return MSG_FAIL;
    for (FwHlInst* h = insts; h; h = h->next) {
      uint32_t len =
          h->len ? h->len : uint32_t(std::max(0L, word_text(gsv, did->db, wordFid, h->v2, text)));
      if (HLtab_add_instance(t, id, h->pos, len, h->v2, 0) < 0) {
        FwHlInst_free(gsv, insts);
        return HL_memerr(gsv), MSG_FAIL;
      }
    }
    FwHlInst_free(gsv, insts);
  }
  return 0;
}

// Moves the marked instances into a sorted hit list.
int make_hits(_GsvRec* gsv, HLtab* t, int mode, std::vector<HLHit*>* out) {
  for (const HLInst& i : t->pool) {
    if (!i.marked || t->entries[i.entry].kind == HL_ZONE) continue;
    HLHit* h = new (std::nothrow) HLHit{nullptr, i.pos, i.len, i.handle, nullptr};
    if (!h) return HL_memerr(gsv), MSG_FAIL;
    try {
      out->push_back(h);
    } catch (const std::bad_alloc&) {
      delete h;
      return HL_memerr(gsv), MSG_FAIL;
    }
  }
  auto by_pos = [](const HLHit* a, const HLHit* b) {
    return a->pos != b->pos ? a->pos < b->pos : a->entry < b->entry;
  };
  auto by_entry = [](const HLHit* a, const HLHit* b) {
    return a->entry != b->entry ? a->entry < b->entry : a->pos < b->pos;
  };
  std::stable_sort(out->begin(), out->end(), mode == HLDID_WORDS ? by_entry : by_pos);
  // One hit per place (several entries can mark the same word), and with
  // HLDID_WORDS one per word.
  size_t k = 0;
  for (size_t i = 0; i < out->size(); i++) {
    HLHit* h = (*out)[i];
    bool dup = k && (*out)[k - 1]->entry == h->entry &&
               (mode == HLDID_WORDS || (*out)[k - 1]->pos == h->pos);
    if (dup)
      delete h;
    else
      (*out)[k++] = h;
  }
  out->resize(k);
  return 0;
}

char* copy_text(const char* text, long len, HLCopyFn copy, void* arg) {
  if (copy) return copy(arg, text, len);
  char* t = new (std::nothrow) char[size_t(len) + 1];
  if (t) std::memcpy(t, text, size_t(len) + 1);
  return t;
}

}  // namespace

void HLdid_destroy(_GsvRec*, HLHit* list, int mode, HLFreeFn free_text) {
  while (list) {
    HLHit* n = list->next;
    if (mode != HLDID_BY_POS && list->text) {
      if (free_text)
        free_text(list->text);
      else
        delete[] list->text;
    }
    delete list;
    list = n;
  }
}

int HLdid_create_part(_GsvRec* gsv, Partition* part, uint32_t doc, const char* field,
                      CrdTopHandle query, int mode, HLHit** out, long* words, HLCopyFn copy,
                      void* copy_arg, HLFreeFn free_text) {
  *out = nullptr;
  if (words) *words = 0;
  if (!part || PartDbsOpen(gsv, part, 8) < 0 || !part->did) return part ? MSG_FAIL : 0;
  HLeng* eng = nullptr;
  if (HLeng_create(gsv, &eng, field, query) < 0) return MSG_FAIL;
  std::unique_ptr<HLeng, void (*)(HLeng*)> guard(eng, [](HLeng* e) { HLeng_destroy(nullptr, e); });
  HLtab* t = HLeng_table(eng);
  if (!t) return 0;
  FwDid did;
  std::unique_ptr<FwPostings> post;
  if (FwDid_init(gsv, &did, part->did, nullptr, 0) < 0 ||
      FwPostings::Make(gsv, part->did, &post) != 0)
    return MSG_FAIL;
  did.ordinal = 1;
  if (words) VDBN_read_integer(gsv, part->did, "NUMWORDS", long(doc), words);
  if (load_instances(gsv, t, post.get(), &did, doc) < 0) return MSG_FAIL;
  HLtab_reverse(gsv, t);
  HLeng_highlight(gsv, eng, nullptr, post->PlainPositions());
  std::vector<HLHit*> hits;
  int rc = make_hits(gsv, t, mode, &hits);
  int wordFid = VDBN_id_quiet(gsv, part->did, "FWWORD");
  char text[kWordText];
  for (size_t i = 0; rc == 0 && mode != HLDID_BY_POS && i < hits.size(); i++) {
    long n = word_text(gsv, part->did, wordFid, hits[i]->entry, text);
    hits[i]->text = n < 0 ? nullptr : copy_text(text, n, copy, copy_arg);
    if (!hits[i]->text) rc = n < 0 ? MSG_FAIL : HL_memerr(gsv);
  }
  for (size_t i = hits.size(); i-- > 0;)
    hits[i]->next = i + 1 < hits.size() ? hits[i + 1] : nullptr;
  HLHit* head = hits.empty() ? nullptr : hits[0];
  if (rc < 0) {
    HLdid_destroy(gsv, head, mode, free_text);
    return MSG_FAIL;
  }
  *out = head;
  return 0;
}

int HLdid_create(_GsvRec* gsv, Dlst* list, int32_t entry, const char* field, CrdTopHandle query,
                 int mode, HLHit** out, long* words, HLCopyFn copy, void* copy_arg,
                 HLFreeFn free_text) {
  *out = nullptr;
  if (words) *words = 0;
  void* part = nullptr;
  int32_t index = 0;
  if (DlstEntGetPart(gsv, list, entry, &part, &index) < 0 || !part) return 0;
  return HLdid_create_part(gsv, static_cast<Partition*>(part), uint32_t(index), field, query, mode,
                           out, words, copy, copy_arg, free_text);
}
