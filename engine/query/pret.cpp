// Prepared retrieval (see pret.h): the session's search table, making and
// freeing a search, running it through the retrieval engine, and its
// items.
//
// The table (state slot "pret") maps a 16-bit slot (1..65535) to its
// search; a new search takes the lowest free slot and the next generation
// (16 bits, skipping 0). A search's id is generation << 16 | slot.
#include "engine/query/pret.h"

#include <climits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/ksv.h"
#include "engine/query/pqcarda.h"
#include "engine/query/rsldlst.h"
#include "engine/query/tpop.h"

struct Pret {
  uint32_t id = 0;
  uint32_t flags = 0;
  int16_t status = 0;
  PretLoadFn callback = nullptr;
  void* callback_arg = nullptr;
  EvProgNode* security = nullptr;
  EvProgNode* filter = nullptr;
  EvProgNode* match = nullptr;
  EvProgNode* score = nullptr;
  SortProg* sort = nullptr;
  Rsl* list = nullptr;
  Dlst* doclist = nullptr;   // the result document list (owns `list`)
  bool caller_owns = false;  // the creator took the document list
  std::string match_field, score_field;  // attached document fields ("": none)
  RetSearch run;  // counters and the processed-partition map
  // The creator's reference and, while it runs, the retrieval's: a search
  // ended from outside while it runs (by its own load callback) is freed
  // when its retrieval returns.
  int refs = 1;
  bool released = false;  // the creator's reference is gone
  bool running = false;
};

namespace {

constexpr uint32_t kSlots = 65535;
constexpr char kSecurityField[] = "$SECURITY";

struct PretTable {
  std::map<uint16_t, Pret*> searches;
  uint16_t generation = 0;
};

int g_slot = -1;

PretTable* table(_GsvRec* gsv, bool make) {
  PretTable* t = static_cast<PretTable*>(UTL_state(gsv, g_slot));
  if (!t && make) {
    t = new (std::nothrow) PretTable;
    if (t) UTL_set_state(gsv, g_slot, t);
  }
  return t;
}

void pret_stop(_GsvRec* gsv) {
  PretPkgDestroy(gsv);
  delete table(gsv, false);
  UTL_set_state(gsv, g_slot, nullptr);
}

void free_search(_GsvRec* gsv, Pret* s) {
  for (const std::string* f : {&s->match_field, &s->score_field})
    if (!f->empty()) DfldUnbind(gsv, f->c_str());
  EvProgUnbind(gsv, s->security);
  EvProgUnbind(gsv, s->filter);
  EvProgUnbind(gsv, s->match);
  EvProgUnbind(gsv, s->score);
  if (s->sort) SortProgDestroy(s->sort);
  if (!s->doclist)
    delete s->list;
  else if (!s->caller_owns)
    DlstFree(gsv, s->doclist);  // destroys the result list
  delete s;
}

// Drops a reference to `s`; the last takes it out of the table and frees
// it.
void unref(_GsvRec* gsv, Pret* s) {
  if (--s->refs > 0) return;
  if (PretTable* t = table(gsv, false)) {
    auto it = t->searches.find(static_cast<uint16_t>(s->id & 0xFFFF));
    if (it != t->searches.end() && it->second == s) t->searches.erase(it);
  }
  free_search(gsv, s);
}

// Takes a slot and an id for `s`: 0, or -2 after -30589.
int enter(_GsvRec* gsv, PretTable* t, Pret* s) {
  uint32_t slot = 1;
  for (auto& [k, v] : t->searches) {  // the lowest free slot
    if (k != slot) break;
    slot++;
  }
  if (slot > kSlots) return MSG_message(gsv, MC_ERROR, MN_PRET_TABLE_FULL), MSG_FAIL;
  if (++t->generation == 0) t->generation = 1;
  s->id = static_cast<uint32_t>(t->generation) << 16 | slot;
  t->searches[static_cast<uint16_t>(slot)] = s;
  return 0;
}

// The bind options of the search's expressions: explain mode into the
// caller's table when the caller record asks for it and bind mode 3
// (PRET_F_BIND_MODE3, or a caller mode of 2 or 3) does not; else plain.
EvBindOpts bind_opts(uint32_t flags, const PretCaller* caller) {
  EvBindOpts o;
  constexpr uint32_t kExplain = 1;
  if (caller && caller->mode == kExplain && caller->table && !(flags & PRET_F_BIND_MODE3)) {
    o.mode = EV_BIND_EXPLAIN;
    o.table = caller->table;
  }
  return o;
}

// The filter text as a query of the default parser settings.
int bind_filter(_GsvRec* gsv, const char* text, EvProgNode** out) {
  PqParserCfg cfg{};
  cfg.autoop = 1;
  cfg.defleaf = TPOP_WORD;
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = TPOP_AND;
  CrdTopHandle h = 0;
  if (PqStrToCarda(gsv, text, &cfg, nullptr, &h, nullptr) < 0) return MSG_FAIL;
  int rc = EvProgBind(gsv, out, h, nullptr);
  CRD_delete_unnamed(gsv, h);
  return rc;
}

// The security filter: documents whose "$SECURITY" bit is set.
int bind_security(_GsvRec* gsv, EvProgNode** out) {
  if (!DfldByName(gsv, kSecurityField, 0)) return 0;
  CrdTopHandle h = 0;
  if (CRD_filter_create(gsv, nullptr, nullptr, TPOP_EQ, kSecurityField, "1", &h) < 0)
    return MSG_FAIL;
  int rc = EvProgBind(gsv, out, h, nullptr);
  CRD_delete_unnamed(gsv, h);
  return rc;
}

// The result list's document list: the session list, as the hits are
// session document numbers.
int make_doclist(_GsvRec* gsv, Pret* s, const PretSpec* spec, bool wanted) {
  if (RslSetSource(gsv, s->list, DlstLookup(gsv, DLST_T_SESKEY), spec->list_field, nullptr) < 0)
    return MSG_FAIL;
  if (!DlstLookup(gsv, DLST_T_RESULT)) return wanted ? MSG_FAIL : 0;
  return DlstCreateResult(gsv, &s->doclist, s->list, 0);
}

// Attaches the document field `name` (null/empty: none) as *out: 0, or
// -2 after a message (no such field).
int attach(_GsvRec* gsv, const char* name, std::string* out) {
  if (!name || !*name) return 0;
  if (!DfldByName(gsv, name, 1) || DfldAttach(gsv, name) < 0) return MSG_FAIL;
  *out = name;
  return 0;
}

// The match: a match field, or the filter and the carda.
int build_match(_GsvRec* gsv, Pret* s, const PretSpec* spec, const EvBindOpts& opts) {
  if (spec->match_field && *spec->match_field)
    return attach(gsv, spec->match_field, &s->match_field);
  if (spec->filter && *spec->filter && bind_filter(gsv, spec->filter, &s->filter) < 0)
    return MSG_FAIL;
  if (spec->carda && EvProgBind(gsv, &s->match, spec->carda, &opts) < 0) return MSG_FAIL;
  return 0;
}

int build(_GsvRec* gsv, Pret* s, const PretSpec* spec, const PretCaller* caller, bool doclist) {
  EvBindOpts opts = bind_opts(s->flags, caller);
  s->run.no_stored_index = spec->no_stored_index != 0;
  s->run.min_match = spec->min_match;
  if (!spec->no_security && bind_security(gsv, &s->security) < 0) return MSG_FAIL;
  if (build_match(gsv, s, spec, opts) < 0) return MSG_FAIL;
  if (spec->score_field && *spec->score_field) {
    if (attach(gsv, spec->score_field, &s->score_field) < 0) return MSG_FAIL;
  } else if (spec->score_carda && EvProgBind(gsv, &s->score, spec->score_carda, &opts) < 0) {
    return MSG_FAIL;
  }
  SortKey by_score;
  by_score.flags = SORT_K_DESC;
  const SortKey* keys = spec->nkeys ? spec->keys : &by_score;
  uint32_t nkeys = spec->nkeys ? spec->nkeys : 1;
  bool asc = s->flags & PRET_F_TIES_ASC;
  s->sort = SortProgCreate(gsv, keys, nkeys, spec->min_score, asc, spec->no_list);
  if (spec->no_list) return doclist ? MSG_FAIL : 0;
  if (RslCreate(gsv, &s->list, keys, asc ? uint32_t{RSL_F_OLDEST_FIRST} : 0u, spec->limit, nkeys,
                DlstLookup(gsv, DLST_T_SESKEY)) < 0)
    return MSG_FAIL;
  return make_doclist(gsv, s, spec, doclist);
}

int notify(void* arg, int loaded) {
  Pret* s = static_cast<Pret*>(arg);
  return s->callback ? s->callback(s->callback_arg, loaded) : 0;
}

}  // namespace

void PRET_register() {
  g_slot = UTL_state_slot("pret");
  UTL_register_package(UTL_PKG_UPPER, "pret", nullptr, pret_stop);
}

int PretCreate(_GsvRec* gsv, Pret** out, Dlst** doclist, const PretSpec* spec,
               const PretCaller* caller) {
  static const PretSpec none{};
  *out = nullptr;
  if (doclist) *doclist = nullptr;
  if (!spec) spec = &none;
  PretTable* t = table(gsv, true);
  Pret* s = t ? new (std::nothrow) Pret : nullptr;
  if (!s) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  // The preference "_retrieval": bit 1 asks for ascending ties, bit 2 for
  // every partition.
  long pref = KsvPrefInt(gsv, KSV_P_RETRIEVAL);
  s->flags = spec->flags | (pref & 1 ? PRET_F_TIES_ASC : 0u) | (pref & 2 ? PRET_F_ALL_PARTS : 0u);
  int rc;
  try {
    rc = build(gsv, s, spec, caller, doclist != nullptr);
    if (rc >= 0) rc = enter(gsv, t, s);
  } catch (const std::bad_alloc&) {
    MSG_message(gsv, MC_ERROR, MN_EV_NOMEM);
    rc = MSG_FAIL;
  }
  if (rc < 0) {
    free_search(gsv, s);
    return MSG_FAIL;
  }
  if (doclist) {
    *doclist = s->doclist;
    s->caller_owns = true;
  }
  *out = s;
  return 0;
}

int PretDestroy(_GsvRec* gsv, Pret* s) {
  if (!s) return MSG_FAIL;
  int status = s->status;
  if (s->released) return status;
  s->released = true;
  if (s->running) {  // its retrieval stops after this partition, unheard
    s->callback = nullptr;
    s->run.stop = true;
  }
  unref(gsv, s);
  return status;
}

int RetEngAcalc(_GsvRec* gsv, Pret* s, RetPartSource* src) {
  if (!s || !src) return MSG_FAIL;
  if (s->status < 0) return MSG_FAIL;
  RetSearch& r = s->run;
  r.security = s->security;
  r.filter = s->filter;
  r.match = s->match;
  r.score = s->score;
  r.sort = s->sort;
  r.list = s->list;
  r.match_field = s->match_field.empty() ? nullptr : s->match_field.c_str();
  r.score_field = s->score_field.empty() ? nullptr : s->score_field.c_str();
  r.all_parts = (s->flags & PRET_F_ALL_PARTS) != 0;
  r.notify = notify;
  r.notify_arg = s;
  r.stop = false;
  r.refused = false;
  r.status = 0;
  r.parts_done = 0;
  s->refs++;
  s->running = true;
  int rc = RetEngRun(gsv, &r, src);
  s->running = false;
  // A failure the walk went on after (a carda index that did not commit)
  // leaves its code in the status too.
  if (rc < 0)
    s->status = MSG_FAIL;
  else if (r.status < 0)
    s->status = static_cast<int16_t>(r.status < INT16_MIN ? MSG_FAIL : r.status);
  bool ended = s->released;  // ended from outside while it ran
  unref(gsv, s);
  return ended ? MSG_FAIL : rc;
}

Rsl* PretList(const Pret* s) { return s ? s->list : nullptr; }

int PretScore(const Pret* s, uint32_t node) {
  if (!s || !s->list) return 100;
  if (s->list->Type() != RSL_SCORE) return s->list->HitScore(node);
  return node == SRSL_ROOT ? 100 : static_cast<int>(node >> 24);
}

uint32_t PretHits(const Pret* s) { return s ? s->run.hits : 0; }
uint32_t PretDocsSearched(const Pret* s) { return s ? s->run.docs_done : 0; }

int PretGetInfo(Pret* s, int item, intptr_t* out) {
  switch (item) {
    case PRET_I_ID:
      *out = static_cast<intptr_t>(s->id);
      return 0;
    case PRET_I_DOCLIST:
      *out = reinterpret_cast<intptr_t>(s->doclist);
      return 0;
    case PRET_I_STATUS:
      *out = s->status;
      return 0;
    case PRET_I_PROGRESS:
      *out = RetProgress(&s->run);
      return 0;
    case PRET_I_FLAGS:
      *out = static_cast<intptr_t>(s->flags);
      return 0;
    case PRET_I_SCORE_FIELD:
      *out = s->score_field.empty() ? 0 : reinterpret_cast<intptr_t>(s->score_field.c_str());
      return 0;
    case PRET_I_MATCH_FIELD:
      *out = s->match_field.empty() ? 0 : reinterpret_cast<intptr_t>(s->match_field.c_str());
      return 0;
    case PRET_I_CALLBACK:
      *out = reinterpret_cast<intptr_t>(s->callback);
      return 0;
    case PRET_I_CALLBACK_ARG:
      *out = reinterpret_cast<intptr_t>(s->callback_arg);
      return 0;
    default:
      return 1;
  }
}

int PretSetInfo(Pret* s, int item, intptr_t value) {
  switch (item) {
    case PRET_I_STATUS:
      s->status = static_cast<int16_t>(value);
      return 0;
    case PRET_I_FLAGS:
      s->flags = static_cast<uint32_t>(value);
      return 0;
    case PRET_I_CALLBACK:
      s->callback = reinterpret_cast<PretLoadFn>(value);
      return 0;
    case PRET_I_CALLBACK_ARG:
      s->callback_arg = reinterpret_cast<void*>(value);
      return 0;
    case PRET_I_IGNORED:
      return 0;
    default:
      return 1;
  }
}

Pret* PretFind(_GsvRec* gsv, int kind, intptr_t key) {
  PretTable* t = table(gsv, false);
  if (!t) return nullptr;
  if (kind == 0) {
    auto it = t->searches.find(static_cast<uint16_t>(key & 0xFFFF));
    return it != t->searches.end() && it->second->id == static_cast<uint32_t>(key) ? it->second
                                                                                   : nullptr;
  }
  for (auto& [slot, s] : t->searches)
    if (kind == 1 && key &&
        (reinterpret_cast<intptr_t>(s->list) == key ||
         reinterpret_cast<intptr_t>(s->doclist) == key))
      return s;
  return nullptr;
}

void PretForgetList(_GsvRec* gsv, Dlst* doclist) {
  PretTable* t = table(gsv, false);
  if (!t || !doclist) return;
  for (auto& [slot, s] : t->searches)
    if (s->doclist == doclist) s->doclist = nullptr, s->list = nullptr;
}

Pret* PretLoop(_GsvRec* gsv, uint32_t* cursor) {
  PretTable* t = table(gsv, false);
  if (!t) return nullptr;
  auto it = t->searches.upper_bound(static_cast<uint16_t>(*cursor > kSlots ? kSlots : *cursor));
  if (*cursor >= kSlots || it == t->searches.end()) return nullptr;
  *cursor = it->first;
  return it->second;
}

int PretIsActive(_GsvRec* gsv, const Rsl* list) {
  Pret* s = PretFind(gsv, 1, reinterpret_cast<intptr_t>(list));
  return s ? s->status : MSG_FAIL;
}

int PretDeactivate(_GsvRec* gsv, const Rsl* list) {
  Pret* s = PretFind(gsv, 1, reinterpret_cast<intptr_t>(list));
  if (!s) return MSG_FAIL;
  s->status = MSG_FAIL;
  PretDestroy(gsv, s);
  return 0;
}

void PretPkgDestroy(_GsvRec* gsv) {
  PretTable* t = table(gsv, false);
  if (!t) return;
  std::vector<Pret*> all;
  for (auto& [slot, s] : t->searches) all.push_back(s);
  for (Pret* s : all) PretDestroy(gsv, s);
  // Searches still running are freed by their retrievals.
  t->searches.clear();
}
