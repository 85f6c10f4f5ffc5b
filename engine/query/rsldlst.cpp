// Result lists seen as document lists: the list type 1 "ResultKey" and
// the tree view of lists that carry a result list.
//
// A "ResultKey" list's data is its result list (Rsl, owned: freeing the
// document list destroys it) and its base is the result list's document
// list (the session list, whose keys are session document numbers). An
// entry key is a node id of the result list; its base key is the node's
// leaf. Pseudo fields: "SCORE" (or an empty name) reads the hit's score,
// "VALUE" the result list's per-entry value (the score the hit was loaded
// with); any other field is read through the base list.
//
// Tree view: the result list's own root, ranks (child n, from 0, is rank
// n + 1), depth 0 for the root and 1 for a hit.
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/dlst.h"
#include "engine/query/crd.h"
#include "engine/query/pret.h"
#include "engine/query/rsl.h"
#include "engine/query/rsldlst.h"

namespace {

constexpr int kFtypeField = 34;  // file type of a computed value ('"')
constexpr int kSettableWord = 26;
constexpr int kPercentMin = 1, kPercentMax = 100;

Rsl* rsl(Dlst* l) { return static_cast<Rsl*>(l->data); }

int res_Free(_GsvRec* gsv, Dlst* l) {
  if (Rsl* r = rsl(l)) {
    PretForgetList(gsv, l);
    delete r;
  }
  l->data = nullptr;
  return 0;
}

int res_GetInfo(_GsvRec* gsv, Dlst* l, int code, intptr_t* value) {
  Rsl* r = rsl(l);
  if (!r) return MSG_FAIL;
  switch (code) {
    case DLST_I_NAME1:
      *value = reinterpret_cast<intptr_t>(r->name1);
      return 0;
    case DLST_I_NAME2:
      *value = reinterpret_cast<intptr_t>(r->name2);
      return 0;
    case DLST_I_WORD1:
      *value = r->word1;
      return 0;
    case DLST_I_WORD2:
      *value = r->word2;
      return 0;
    case DLST_I_FLAG32:
      *value = (r->flags & RSL_F_MERGE) != 0;
      return 0;
    case DLST_I_COUNT:
      *value = static_cast<intptr_t>(r->NumChildren(r->GetRoot()));
      return 0;
    case DLST_I_COUNT + 1:
      *value = static_cast<intptr_t>(r->loaded);
      return 0;
    case DLST_I_COUNT + 2:
      *value = static_cast<intptr_t>(r->total);
      return 0;
    case DLST_I_PERCENT:
      *value = RslPercentDone(gsv, l);
      return 0;
    case kSettableWord:
      *value = r->settable;
      return 0;
    default:
      return MSG_FAIL;
  }
}

int res_SetInfo(_GsvRec*, Dlst* l, int code, intptr_t value) {
  Rsl* r = rsl(l);
  if (!r) return MSG_FAIL;
  switch (code) {
    case DLST_I_WORD1:
      r->word1 = value;
      return 0;
    case DLST_I_WORD2:
      r->word2 = value;
      return 0;
    case DLST_I_FLAG32:
      r->flags = value ? (r->flags | RSL_F_MERGE) : (r->flags & ~uint32_t{RSL_F_MERGE});
      return 0;
    case kSettableWord:
      r->settable = value;
      return 0;
    default:
      return MSG_FAIL;
  }
}

// The document of a node: 0 with *doc, or -2.
int leaf(Dlst* l, int32_t key, uint32_t* doc) {
  Rsl* r = rsl(l);
  uint32_t node = static_cast<uint32_t>(key);
  if (!r || node == r->GetRoot()) return MSG_FAIL;
  return r->Leaf(node, doc);
}

int res_Find(_GsvRec*, Dlst* l, int32_t key, int32_t* base) {
  uint32_t doc = 0;
  *base = 0;
  if (leaf(l, key, &doc) < 0) return MSG_FAIL;
  *base = static_cast<int32_t>(doc);
  return 0;
}

int32_t res_EntGetBase(_GsvRec*, Dlst* l, int32_t key) {
  uint32_t doc = 0;
  return leaf(l, key, &doc) < 0 ? 0 : static_cast<int32_t>(doc);
}

// Deletes hits (keys are nodes); with a deletion mode the documents go
// through the document list too.
int res_Delete(_GsvRec* gsv, Dlst* l, const int32_t* keys, int count, int flags, const char* field,
               int* results) {
  Rsl* r = rsl(l);
  if (!r || count <= 0) return r ? 0 : MSG_FAIL;
  std::vector<uint32_t> nodes;
  int rc = 0;
  for (int i = 0; i < count; i++) {
    uint32_t doc = 0;
    if (leaf(l, keys[i], &doc) < 0) {
      if (results) results[i] = 1;
      rc = MSG_FAIL;
      continue;
    }
    if ((flags & 0xF) && RslDoDel(gsv, r, doc, flags, field, results ? &results[i] : nullptr) < 0) {
      rc = MSG_FAIL;
      continue;
    }
    nodes.push_back(static_cast<uint32_t>(keys[i]));
  }
  r->Delete(nodes.data(), static_cast<uint32_t>(nodes.size()));
  if (r->change) r->change(r->change_arg, RSL_CHANGE_DELETED);
  return results ? 0 : rc;
}

// The hit's score: the first sort field of a list ordered by a field, else
// the score it was loaded with.
int score_of(_GsvRec* gsv, Rsl* r, uint32_t node, uint32_t doc, intptr_t* out) {
  *out = r->HitScore(node);
  if (r->Type() == RSL_SCORE || !r->name1[0] || !r->source) return 0;
  return DlstEntRdInt(gsv, r->source, static_cast<int32_t>(doc), r->name1, out);
}

int pseudo(_GsvRec* gsv, Dlst* l, uint32_t node, uint32_t doc, bool score, int mode,
           DlstAccess* a) {
  Rsl* r = rsl(l);
  switch (mode) {
    case DLST_A_FTYPE:
      a->ftype = kFtypeField;
      return 0;
    case DLST_A_SIZE:
      a->value = 1;
      return 0;
    case DLST_A_RDINT:
      if (!score) return a->value = r->HitScore(node), 0;
      return score_of(gsv, r, node, doc, &a->value);
    case DLST_A_RDPRN: {
      intptr_t v = r->HitScore(node);
      if (score && score_of(gsv, r, node, doc, &v) < 0) return MSG_FAIL;
      char w[16];  // a weight's text, or any int
      const char* text = score ? CRD_weight_to_string(static_cast<int>(v), w) : nullptr;
      if (!text) std::snprintf(w, sizeof w, "%ld", static_cast<long>(v)), text = w;
      if (a->buf && a->len > 0) std::snprintf(a->buf, static_cast<size_t>(a->len), "%s", text);
      return 0;
    }
    default:
      return MSG_message(gsv, MC_ERROR, MN_DLST_NOT_IN_RESULT, DlstName(gsv, l)), MSG_FAIL;
  }
}

// Whether `field` names pseudo field n (the catalogue's name; without a
// catalogue, its usual name).
bool pseudo_name(_GsvRec* gsv, const char* field, int n, const char* usual) {
  const char* name = FIELD_translate(gsv, n);
  if (!name || std::strcmp(name, "???") == 0) name = usual;
  return std::strcmp(field, name) == 0;
}

int res_EntAccess(_GsvRec* gsv, Dlst* l, int32_t key, const char* field, int mode, DlstAccess* a) {
  uint32_t doc = 0;
  if (leaf(l, key, &doc) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DLST_NOT_IN_RESULT, DlstName(gsv, l)), MSG_FAIL;
  uint32_t node = static_cast<uint32_t>(key);
  if (!field || !*field || pseudo_name(gsv, field, 0, "SCORE"))
    return pseudo(gsv, l, node, doc, true, mode, a);
  if (pseudo_name(gsv, field, 1, "VALUE")) return pseudo(gsv, l, node, doc, false, mode, a);
  if (!l->base) return dlstError(gsv, l, key, "EntAccess");
  return l->base->m->EntAccess(gsv, l->base, static_cast<int32_t>(doc), field, mode, a);
}

const DlstFtab kResultKey = {DLST_T_RESULT,
                             -1,
                             0,
                             1,
                             "ResultKey",
                             {res_Free, res_GetInfo, res_SetInfo, res_Find, res_Delete,
                              res_EntGetBase, nullptr, res_EntAccess, nullptr, nullptr, nullptr}};

// --- The tree view ------------------------------------------------------------

int32_t tv_root(_GsvRec*, Dlst* l) { return static_cast<int32_t>(rsl(l)->GetRoot()); }

bool is_root(Dlst* l, int32_t key) { return static_cast<uint32_t>(key) == rsl(l)->GetRoot(); }

int32_t tv_parent(_GsvRec*, Dlst* l, int32_t key) {
  return is_root(l, key) || !rsl(l)->Rank(static_cast<uint32_t>(key)) ? MSG_FAIL
                                                                      : tv_root(nullptr, l);
}

int32_t tv_nth(_GsvRec*, Dlst* l, int32_t key, int32_t n) {
  uint32_t node = 0;
  if (n < 0 ||
      rsl(l)->NthChild(static_cast<uint32_t>(key), static_cast<uint32_t>(n) + 1, &node) < 0)
    return MSG_FAIL;
  return static_cast<int32_t>(node);
}

int32_t tv_count(_GsvRec*, Dlst* l, int32_t key) {
  return static_cast<int32_t>(rsl(l)->NumChildren(static_cast<uint32_t>(key)));
}

int tv_depth(_GsvRec*, Dlst* l, int32_t key) { return rsl(l)->Depth(static_cast<uint32_t>(key)); }

int32_t tv_walk(_GsvRec* gsv, Dlst* l, int32_t key, int dir) {
  if (is_root(l, key)) return dir < 0 ? MSG_FAIL : tv_nth(gsv, l, key, 0);
  uint32_t rank = rsl(l)->Rank(static_cast<uint32_t>(key));
  if (!rank) return MSG_FAIL;
  if (dir < 0 && rank == 1) return tv_root(gsv, l);
  return tv_nth(gsv, l, tv_root(gsv, l), static_cast<int32_t>(dir < 0 ? rank - 2 : rank));
}

int tv_idtonth(_GsvRec*, Dlst* l, uint32_t doc) {
  int rank = rsl(l)->IdToNth(doc);
  return rank > 0 ? rank - 1 : MSG_FAIL;
}

int tv_comp(_GsvRec*, Dlst* l, int32_t a, int32_t b) {
  return rsl(l)->Comp(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
}

int tv_delrange(_GsvRec*, Dlst* l, uint32_t first, uint32_t count) {
  Rsl* r = rsl(l);
  int rc = r->DeleteRange(first, count);
  if (r->change) r->change(r->change_arg, RSL_CHANGE_DELETED);
  return rc;
}

int tv_merge(_GsvRec* gsv, Dlst* l) { return RslMerge(gsv, rsl(l)); }

const DlstTreeOps kTree = {tv_root, tv_parent,  tv_nth,  tv_count,    tv_depth,
                           tv_walk, tv_idtonth, tv_comp, tv_delrange, tv_merge};

}  // namespace

void RSLDLST_register() {
  DlstRegisterType(&kResultKey);
  DlstSetTreeOps(&kTree);
}

int DlstCreateResult(_GsvRec* gsv, Dlst** out, Rsl* list, intptr_t user) {
  *out = nullptr;
  Dlst* l = nullptr;
  if (!list || DlstAlloc(gsv, &l, DLST_T_RESULT, static_cast<int>(sizeof(Dlst))) < 0)
    return MSG_FAIL;
  l->data = list;
  l->base = list->source;
  l->user = user;
  *out = l;
  return 0;
}

Rsl* DlstResultList(_GsvRec* gsv, Dlst* list) {
  return list && DlstGetType(gsv, list) == DLST_T_RESULT ? rsl(list) : nullptr;
}

int RslPercentDone(_GsvRec* gsv, Dlst* l) {
  Rsl* r = rsl(l);
  int search = 100;
  intptr_t p = 0;
  if (Pret* s = PretFind(gsv, 1, reinterpret_cast<intptr_t>(l)))
    if (PretGetInfo(s, PRET_I_PROGRESS, &p) == 0) search = static_cast<int>(p);
  int list = r->expected ? static_cast<int>(uint64_t{100} * r->total / r->expected) : 100;
  int v = search < list ? search : list;
  return v < kPercentMin ? kPercentMin : (v > kPercentMax ? kPercentMax : v);
}
