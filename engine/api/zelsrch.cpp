// Searches: ZelSearchNew and the calls on a search handle (type 4).
//
// A search record (ZelSearchObj, zelsearch.h) is made zeroed, pushed at
// the head of its session's search list, and filled in the order the
// creation steps give: conflicts, sort keys, maximum, collections,
// knowledge bases, restriction, queries, callback, result list, then the
// retrieval (RetEngAcalc) at once or queued for ZelService. Any failure
// frees the record, so a failed ZelSearchNew leaves nothing behind.
//
// Searched ranges: each collection of a search contributes the ids of the
// documents it has when the search is made (zelSearchDisablePart), or all
// of its 2^24 ids for whole ranges or retrieval option 1, so that a
// queued search does not see documents added before it runs unless asked.
//
// Refining: every retrieval keeps its whole match set (each hit in its
// ranges, however few the result list keeps); a search made to refine it
// is restricted to that set through a temporary field holding 1 for each
// of its documents. An earlier search still queued runs first, when the
// refining search runs.
//
// The result list is a score-bucket list of session document ids (ranks
// from 1 inside; positions from 0 at the interface); its node ids carry
// the score in their top byte.
//
// Invariants: a search is in exactly one session's list from creation to
// its free; its parsed trees, texts and arrays are its own.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/crd.h"
#include "engine/query/rsl.h"

namespace {

constexpr int kMaxSortWords = 16;
constexpr uint32_t kMaxDocsCap = 0x7FFFFFFFu;
constexpr char kDefaultScoreField[] = "$SECURITY";
constexpr int32_t kPermilleDone = 1000;
constexpr int32_t kPermilleQueuedCap = 990;
constexpr int kFullScore = 100;
constexpr int kCollShift = 24;  // a collection's ids: its number - 1 above 24 bits
constexpr uint64_t kCollIds = uint64_t(1) << kCollShift;
constexpr intptr_t kAllOnes = -1;

ZelSearchObj* Obj(ZelSearchRec* q) { return static_cast<ZelSearchObj*>(q); }

// The score's own names: the search's score field and the standard
// score field of the catalogue ("SCORE").
bool IsScoreName(_GsvRec* gsv, const ZelSearchObj* q, const char* name) {
  return (q->score_field && strcasecmp(name, q->score_field) == 0) ||
         strcasecmp(name, FIELD_translate(gsv, 0)) == 0;
}

// Splits the specification into keys; -14 for a bad one. 0 / -14 / -2.
int zelSearchSortParse(_GsvRec* gsv, ZelSearchObj* q, const char* spec) {
  if (!spec) return 0;
  char buf[512];
  if (strlen(spec) >= sizeof buf) return ZEL_ERR_POINTER;
  strcpy(buf, spec);
  const char* words[kMaxSortWords];
  int n = 0;
  char* cur = buf;  // a cursor of our own: searches run on several threads
  for (char* w; (w = STR_strtok(gsv, &cur, " \t"));) {
    if (n == kMaxSortWords) return ZEL_ERR_POINTER;  // nothing silently dropped
    words[n++] = w;
  }
  if (n == 0) return 0;
  if (n % 2) return ZEL_ERR_POINTER;
  q->sort_keys = new (std::nothrow) SortKey[size_t(n / 2 + 1)];
  if (!q->sort_keys) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  for (int i = 0; i < n; i += 2) {
    bool desc = strcasecmp(words[i + 1], "desc") == 0;
    if (!desc && strcasecmp(words[i + 1], "asc") != 0) return ZEL_ERR_POINTER;
    if (strlen(words[i]) >= sizeof q->sort_keys[0].field) return ZEL_ERR_POINTER;
    SortKey& k = q->sort_keys[q->nsort++];
    if (!IsScoreName(gsv, q, words[i])) strcpy(k.field, words[i]);
    k.flags = desc ? SORT_K_DESC : 0;
  }
  return 0;
}

bool ByScore(const ZelSearchObj* q) {
  return q->nsort == 0 ||
         (q->nsort >= 1 && !q->sort_keys[0].field[0] && (q->sort_keys[0].flags & SORT_K_DESC));
}

// The maximum and the call's result (0 or 16).
int SettleMax(ZelSearchObj* q, uint32_t asked) {
  uint32_t max = asked == 0 ? ZEL_MAX_DEFAULT : asked > kMaxDocsCap ? kMaxDocsCap : asked;
  int rc = 0;
  if (!ByScore(q) && max > ZEL_MAX_FIELD_SORT) {
    max = ZEL_MAX_FIELD_SORT;
    if (asked != ZEL_MAX_ALL) rc = ZEL_RES_MAX_LOWERED;
  }
  q->max_docs = max;
  return rc;
}

// Appends `c`, or its members when it maps child collections.
int AddLeaves(_GsvRec* gsv, ZelArray* out, ZelCollectionRec* c, int depth) {
  if (c->kind != 3 || c->members.count == 0 || depth > 8) return ZelArrayAppendX(gsv, out, c);
  for (int i = 0; i < c->members.count; i++)
    if (AddLeaves(gsv, out, static_cast<ZelCollectionRec*>(c->members.items[i]), depth + 1))
      return MSG_FAIL;
  return 0;
}

int SetColls(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  if (a.coll_count == ZEL_NONE) return 0;
  ZelArray given{};
  const ZelArray* from = &s->collections;
  if (a.coll_count) {
    if (ZelArrayCopyX(gsv, ZEL_H_COLLECTION, &given, a.coll_count, a.colls) != 0)
      return ZelArrayFree(gsv, &given), MSG_FAIL;
    from = &given;
  }
  int rc = 0;
  for (int i = 0; rc == 0 && i < from->count; i++)
    rc = AddLeaves(gsv, &q->colls, static_cast<ZelCollectionRec*>(from->items[i]), 0);
  ZelArrayFree(gsv, &given);
  return rc;
}

int SetKbs(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  if (a.kb_count == ZEL_NONE) return 0;
  if (a.kb_count) return ZelArrayCopyX(gsv, ZEL_H_KB, &q->kbs, a.kb_count, a.kbs);
  return ZelArrayCopyX(gsv, 0, &q->kbs, s->kbs.count, s->kbs.items);
}

bool LiveSearch(ZelSessionRec* s, ZelSearchRec* r) {
  for (ZelSearchRec* q = s->searches; q; q = q->next)
    if (q == r) return ZelHandleOk(r);
  return false;
}

// A temporary restriction field holding 1 for each of `ids`. 0 / -2.
int RestrictTo(_GsvRec* gsv, ZelSearchObj* q, const uint32_t* ids, size_t n) {
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = 1;
  if (DfldBind(gsv, q->key_field, &b) != 0) return MSG_FAIL;
  for (size_t i = 0; i < n; i++) {
    DlstAccess acc{};
    acc.value = 1;
    if (DfldAccess(gsv, q->key_field, ids[i], DLST_A_WRINT, &acc) < 0) return MSG_FAIL;
  }
  return (q->restrict_field = ZelStrDup(gsv, q->key_field)) ? 0 : MSG_FAIL;
}

// Copies the keys (kind 1: imported from the session's character set).
int CopyKeys(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  if (!a.keys) return ZEL_ERR_FIELD;
  q->keys = new (std::nothrow) char*[a.key_count]();
  if (!q->keys) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  q->nkeys = a.key_count;
  q->key_kind = a.key_kind;
  q->from_keys = a.from_keys == ZEL_YES;
  auto* map = a.key_kind == ZEL_KEYS_DOC ? static_cast<VduCharMap*>(s->charmap) : nullptr;
  for (int i = 0; i < a.key_count; i++) {
    const char* k = a.keys[i] ? a.keys[i] : "";
    char* in = map ? VduStrImport(gsv, map, k) : nullptr;
    q->keys[i] = ZelStrDup(gsv, map ? (in ? in : "") : k);
    if (map) VduStrFree(gsv, in);
    if (!q->keys[i] || (map && !in)) return MSG_FAIL;
  }
  return 0;
}

// Document keys to ids (in key order); the search is restricted to them.
// None found: -26355 and the search fails; some: warning -26356.
int zelSearchMapKeys(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q) {
  uint32_t* ids = nullptr;
  ZelKeyPos* pos = nullptr;
  int found = 0;
  if (ZelKeyMap(s->engine, nullptr, q->keys, q->nkeys, &ids, &found, &pos, 0) != 0) return MSG_FAIL;
  ZelKeyMapFree(s->engine, ids, found, nullptr);
  q->key_ids = new (std::nothrow) uint32_t[q->nkeys + 1u];
  if (!q->key_ids) return ZelKeyMapFree(s->engine, nullptr, 0, pos), MSG_FAIL;
  for (int i = 0; pos && i < q->nkeys; i++)
    if (pos[i].found) q->key_ids[q->nkey_ids++] = pos[i].id;
  ZelKeyMapFree(s->engine, nullptr, 0, pos);
  if (q->nkey_ids == 0) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_KEYS_NONE, int(q->nkeys));
    return MSG_FAIL;
  }
  if (q->nkey_ids < q->nkeys)
    MSG_message(gsv, MC_WARNING, MN_ZEL_KEYS_SOME, int(q->nkey_ids), int(q->nkeys));
  std::vector<uint32_t> sorted(q->key_ids, q->key_ids + q->nkey_ids);
  std::sort(sorted.begin(), sorted.end());
  return RestrictTo(gsv, q, sorted.data(), sorted.size());
}

// The documents `r` matched: its last retrieval's whole match set, taken
// in its ranges and sorted (a retrieval still running has given part of
// it); the ids of its result list when its retrieval records no set.
std::vector<uint32_t> MatchesOf(const ZelSearchObj* r) {
  std::vector<uint32_t> ids;
  if (!r->matched) {
    if (r->list) r->list->Ids(&ids);
  } else {
    ids.reserve(r->matched->size());
    for (uint32_t id : *r->matched)
      if (zelSearchInRange(r, id)) ids.push_back(id);
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Restricts `q` to what `r` matched (and to its keys' documents, when it
// has keys: both must hold). 0 / -2.
int RefineBy(_GsvRec* gsv, ZelSearchObj* q, const ZelSearchObj* r) {
  std::vector<uint32_t> ids = MatchesOf(r);
  if (q->key_field[0]) {
    std::vector<uint32_t> keyed(q->key_ids, q->key_ids + q->nkey_ids), both;
    std::sort(keyed.begin(), keyed.end());
    std::set_intersection(ids.begin(), ids.end(), keyed.begin(), keyed.end(),
                          std::back_inserter(both));
    DfldUnbind(gsv, q->key_field);
    q->key_field[0] = 0;
    ZelStrFree(gsv, q->restrict_field);
    q->restrict_field = nullptr;
    ids.swap(both);
  }
  return RestrictTo(gsv, q, ids.data(), ids.size());
}

// A search refining an earlier one that was still queued: that search's
// retrieval runs first when it still waits (as ZelService would run it
// next), then its matches restrict this one. -11, on this pass and any
// later one, when it was freed meanwhile.
int RefineLater(_GsvRec* gsv, ZelSearchObj* q) {
  ZelSearchObj* r = q->refine_of;
  if (r && LiveSearch(q->session, r) && r->queued)
    zelSearchStep(gsv, r);  // its failure goes to its own callback
  if (!r || q->refine_of != r || !LiveSearch(q->session, r)) {
    q->refine_of = nullptr;
    q->refine_gone = 1;
    return ZEL_ERR_HANDLE;
  }
  q->refine_of = nullptr;
  return RefineBy(gsv, q, r);
}

// The restriction: a named field, the matches of a refined search, or
// the documents of the keys. 0 / -14 / -13 / -11 / -2.
int SetRestriction(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  const char* field = a.restrict_field && *a.restrict_field ? a.restrict_field : nullptr;
  if (field && (a.refine || a.key_count)) return ZEL_ERR_POINTER;
  if (field && a.source_text && *a.source_text) return ZEL_ERR_POINTER;
  // (A freed search's address may be this new one's.)
  if (a.refine && (a.refine == q || !LiveSearch(s, a.refine))) return ZEL_ERR_HANDLE;
  if (a.key_count) {
    if (int rc = CopyKeys(gsv, s, q, a)) return rc;
    // A queued search that builds its results from its keys maps them
    // when it runs, so that it sees the documents of that moment (with a
    // search to refine, at once: the two restrictions meet here).
    if (a.key_kind == ZEL_KEYS_DOC && q->from_keys && a.queue == ZEL_YES && !a.refine) {
      if (a.source_text && *a.source_text) return ZEL_ERR_POINTER;  // a restriction to come
      q->keys_later = 1;
    } else if (a.key_kind == ZEL_KEYS_DOC && zelSearchMapKeys(gsv, s, q) != 0) {
      return MSG_FAIL;
    }
  }
  if (a.refine) {
    ZelSearchObj* r = Obj(a.refine);
    if (!r->queued) return RefineBy(gsv, q, r);
    // Its matches are not known yet: they are taken when this search
    // runs.
    q->refine_of = r;
    return 0;
  }
  if (field && !(q->restrict_field = ZelStrDup(gsv, field))) return MSG_FAIL;
  return 0;
}

// The ranking query text (mapped when terms are given). 0 / -14 / -2.
int SetQueries(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  int forms = (a.raw_query != 0) + (a.query_text != nullptr) + (a.map_count != 0);
  if (forms > 1 || (a.map_count && !a.map_terms)) return ZEL_ERR_POINTER;
  if ((q->restrict_field || q->refine_of) && a.source_text && *a.source_text)
    return ZEL_ERR_POINTER;
  const char* text = a.query_text;
  _ZelQueryMapOut* mapped = nullptr;
  if (a.map_count) {
    _ZelQueryMapArg m{};
    ZelRecInit(&m);
    m.mode = ZEL_QMAP_PARSER;
    m.count = a.map_count;
    m.terms = a.map_terms;
    if (IZelQueryMap(s->engine, s, &m, &mapped) != 0) return MSG_FAIL;
    text = mapped->text;
  }
  bool ok = (!text || (q->query_text = ZelStrDup(gsv, text))) &&
            (!a.source_text || (q->source_text = ZelStrDup(gsv, a.source_text)));
  IZelQueryMapFree(s->engine, mapped);
  if (!ok) return MSG_FAIL;
  q->raw_query = a.raw_query;
  // Carda names are expanded from the search's knowledge bases.
  if (ZelQParserParse(s, a.source_parser, q->source_text, &q->source_tree, 0, 0, &q->kbs) != 0 ||
      ZelQParserResolve(s, &q->source_tree) != 0)
    return MSG_FAIL;
  if (ZelQParserParse(s, a.query_parser, q->query_text, &q->query_tree, 0, 0, &q->kbs) != 0)
    return MSG_FAIL;
  return ZelQParserResolve(s, &q->query_tree);
}

void ListChanged(void* arg, int code);

int MakeList(_GsvRec* gsv, ZelSearchObj* q) {
  if (q->progressive) return 0;
  // Retrieval option 2: equal hits in ascending document order.
  uint32_t ties = q->options & ZEL_RO_TIES_ASC ? uint32_t(RSL_F_OLDEST_FIRST) : 0u;
  if (q->nsort) {
    if (RslCreate(gsv, &q->list, q->sort_keys, ties, q->max_docs, uint32_t(q->nsort)) != 0)
      return MSG_FAIL;
    if (!q->merged) q->list->flags &= ~RSL_F_MERGE;
  } else {
    q->list = SrslCreate(gsv, (q->merged ? uint32_t(RSL_F_MERGE) : 0u) | ties, q->max_docs);
    if (!q->list) return MSG_FAIL;
  }
  q->list->change = ListChanged;
  q->list->change_arg = q;
  q->changing = 1;
  return 0;
}

void Unlink(ZelSearchObj* q) {
  for (ZelSearchRec** pp = &q->session->searches; *pp; pp = &(*pp)->next)
    if (*pp == q) {
      *pp = q->next;
      break;
    }
}

void Release(_GsvRec* gsv, ZelSearchObj* q) {
  if (UtlTaskRec* t = UTL_task_rec(gsv); t && t->search == q) t->search = nullptr;
  ZelArrayFree(gsv, &q->colls);
  ZelArrayFree(gsv, &q->kbs);
  delete q->list;
  delete[] q->sort_keys;
  if (q->key_field[0]) DfldUnbind(gsv, q->key_field);
  for (int i = 0; q->keys && i < q->nkeys; i++) ZelStrFree(gsv, q->keys[i]);
  delete[] q->keys;
  delete[] q->key_ids;
  delete[] q->ranges;
  delete q->matched;
  for (CrdTopHandle t : {q->source_tree, q->query_tree})
    if (t) CRDbplus_delete(gsv, t);
  for (char* p : {q->restrict_field, q->source_text, q->query_text, q->sort_text, q->score_field})
    ZelStrFree(gsv, p);
  ZelObjFreeX(gsv, q);
}

int IZelSearchFree(_GsvRec* gsv, void* h) {
  auto* q = static_cast<ZelSearchObj*>(h);
  Unlink(q);
  // Searches waiting to be restricted by this one's matches lose them.
  for (ZelSearchRec* p = q->session->searches; p; p = p->next)
    if (Obj(p)->refine_of == q) Obj(p)->refine_of = nullptr, Obj(p)->refine_gone = 1;
  Release(gsv, q);
  return 0;
}

int Tell(ZelSearchObj* q, uint32_t kind, int16_t code) {
  if (!q->status_cb || !(q->kinds & kind)) return 0;
  _ZelSearchStatusCBArg r{};
  ZelRecInit(&r);
  r.session = q->session;
  r.search = q;
  r.code = code;
  r.kind = uint16_t(kind);
  r.merged = q->list ? q->list->NumChildren(q->list->GetRoot()) : 0;
  r.found = q->found;
  r.searched = q->searched;
  r.progress = q->progress;
  r.list_word = q->list ? q->list->settable : kAllOnes;
  if (q->list) q->list->settable = kAllOnes;
  return ZelMakeCallBackX(q->session->engine->gsv, ZEL_CB_8, q->status_cb,
                          reinterpret_cast<intptr_t>(q->status_arg), reinterpret_cast<intptr_t>(&r),
                          0, 0, 0);
}

// Hits left the result list (a document cleared, a collection gone):
// the application hears of the further step.
void ListChanged(void* arg, int code) {
  auto* q = static_cast<ZelSearchObj*>(arg);
  if (code == RSL_CHANGE_DELETED) zelSrchUpd(q, ZEL_SK_STEP, q->progress);
}

// The end of a retrieval: the list settles and the application hears it.
void Finish(_GsvRec* gsv, ZelSearchObj* q, int rc) {
  if (q->started_ms && rc == 0)
    MSG_message(gsv, MC_INFO, MN_ZEL_SEARCH_TIME, int(ZelSteadyMs() - q->started_ms));
  q->started_ms = 0;
  q->queued = 0;
  if (q->list) RslMerge(gsv, q->list);
  q->changing = 0;
  q->progress = kPermilleDone;
  if (rc != 0)
    Tell(q, ZEL_SK_ERROR, int16_t(ZelSysRecordedError(gsv) ? ZelSysRecordedError(gsv) : rc));
  else if (q->fault)  // the results stand; the failure is told all the same
    Tell(q, ZEL_SK_ERROR, int16_t(q->fault));
  Tell(q, ZEL_SK_FINISHED, 0);
}

// Steps after the record is linked. 0, 16 or a status.
int Fill(_GsvRec* gsv, ZelSessionRec* s, ZelSearchObj* q, const _ZelSearchNewArg& a) {
  int rc = (q->score_field = ZelStrDup(gsv, kDefaultScoreField)) ? 0 : MSG_FAIL;
  if (rc == 0 && a.sort && !(q->sort_text = ZelStrDup(gsv, a.sort))) rc = MSG_FAIL;
  if (rc == 0) rc = zelSearchSortParse(gsv, q, a.sort);
  int lowered = rc == 0 ? SettleMax(q, a.max_docs) : 0;
  if (rc == 0) rc = SetColls(gsv, s, q, a);
  if (rc == 0) rc = SetKbs(gsv, s, q, a);
  if (rc == 0) rc = ZelPrepSvcSearch(s->engine) < 0 ? MSG_FAIL : 0;
  if (rc == 0) rc = SetRestriction(gsv, s, q, a);
  if (rc == 0) rc = SetQueries(gsv, s, q, a);
  if (rc != 0) return rc;
  q->status_cb = a.status_cb;
  q->status_arg = a.status_arg;
  q->kinds = a.kinds ? a.kinds : ZEL_SK_ALL;
  q->whole = a.whole == ZEL_YES;
  q->merged = a.merged != ZEL_NO;
  q->progressive = a.progressive == ZEL_YES;
  q->options = uint16_t((a.options & ZEL_SO_1 ? ZEL_RO_ALL_PARTS : 0) |
                        (a.options & ZEL_SO_2 ? ZEL_RO_TIES_ASC : 0) |
                        (a.options & ZEL_SO_8 ? ZEL_RO_BIND_MODE3 : 0));
  q->source_threshold = a.source_threshold;
  q->score_threshold = a.score_threshold;
  if (MakeList(gsv, q) != 0) return MSG_FAIL;
  if (q->colls.count && !(q->ranges = new (std::nothrow) uint32_t[size_t(q->colls.count) * 2]))
    return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  q->parts_fresh = !q->whole && !(q->options & ZEL_RO_ALL_PARTS);
  for (int i = 0; i < q->colls.count; i++)
    if (zelSearchDisablePart(gsv, q, static_cast<ZelCollectionRec*>(q->colls.items[i])) != 0)
      return MSG_FAIL;
  return lowered;
}

// Results from keys: the documents of the keys that the retrieval found,
// in the order of the keys, however many (the retrieval's list kept room
// for every key); their number is the search's count found. 0 / -2.
int zelSearchBuildResults(_GsvRec* gsv, ZelSearchObj* q) {
  if (!q->from_keys || !q->list || !q->key_ids) return 0;
  if (RslMerge(gsv, q->list) < 0) return MSG_FAIL;
  // The ids the retrieval kept, sorted once: each key is then a binary
  // search, not a walk of the list (65,535 keys over as many hits).
  std::vector<uint32_t> held, kept;
  q->list->Ids(&held);
  std::sort(held.begin(), held.end());
  for (int i = 0; i < q->nkey_ids; i++)
    if (std::binary_search(held.begin(), held.end(), q->key_ids[i])) kept.push_back(q->key_ids[i]);
  Rsl* list = ArslCreate(gsv, kept.data(), uint32_t(kept.size()));
  if (!list) return MSG_FAIL;
  list->change = ListChanged;
  list->change_arg = q;
  list->settable = q->list->settable;
  delete q->list;
  q->list = list;
  q->found = uint32_t(kept.size());
  return 0;
}

// Runs the retrieval now (or as the queued step) and reports its end.
int Run(_GsvRec* gsv, ZelSearchObj* q) {
  int rc = 0;
  q->fault = 0;
  // Another pass (the search marked for re-evaluation) fills a new list.
  if (q->passes++ && q->list) {
    intptr_t word = q->list->settable;
    delete q->list;
    q->list = nullptr;
    q->found = q->searched = 0;
    if (MakeList(gsv, q) != 0) rc = MSG_FAIL;
    if (q->list) q->list->settable = word;
  }
  // Another pass, an earlier search or a key mapping run first: the
  // retrieval reads the collections' partition lists again.
  if (q->passes > 1 || q->refine_of || q->refine_gone || q->keys_later) q->parts_fresh = 0;
  if (rc == 0 && (q->refine_of || q->refine_gone)) rc = RefineLater(gsv, q);
  if (rc == 0 && q->keys_later) {
    q->keys_later = 0;
    rc = zelSearchMapKeys(gsv, q->session, q);
  }
  // A search that builds its results from its keys keeps every key found.
  if (rc == 0 && q->from_keys && q->list && q->list->limit < uint32_t(q->nkey_ids))
    q->list->limit = uint32_t(q->nkey_ids);
  if (rc == 0) rc = RetEngAcalc(gsv, q);
  if (rc == 0) rc = zelSearchBuildResults(gsv, q);
  Finish(gsv, q, rc);
  return rc;
}

int IZelSearchNew(_GsvRec* gsv, ZelSessionRec* s, ZelSearchRec** out, const _ZelSearchNewArg& a) {
  if (a.whole == ZEL_YES && a.queue != ZEL_YES) return ZEL_ERR_POINTER;
  if (a.progressive == ZEL_YES && !a.status_cb) return ZEL_ERR_FIELD;
  auto* q = static_cast<ZelSearchObj*>(ZelObjAllocX(gsv, sizeof(ZelSearchObj), ZEL_H_SEARCH));
  if (!q) return MSG_FAIL;
  q->session = s;
  q->appdata = a.appdata;
  q->next = s->searches;
  s->searches = q;
  int rc = Fill(gsv, s, q, a);
  if (rc >= 0 && rc != ZEL_RES_MAX_LOWERED && rc != 0) rc = MSG_FAIL;
  if (rc >= 0) {
    q->started_ms = ZelSteadyMs();
    *out = q;
    if (a.queue == ZEL_YES) {
      q->queued = 1;
      q->parts_fresh = 0;
      ZelServiceRequest(s->engine, 0);
    } else {
      q->started_ms = 0;
      int r = Run(gsv, q);
      if (r != 0) rc = r;
    }
  }
  if (rc < 0) {
    *out = nullptr;
    IZelSearchFree(gsv, q);
  }
  return rc;
}

// The rank-1-based node of a position; -2 when none.
int NodeAt(ZelSearchObj* q, int32_t position, uint32_t* node) {
  if (position < 0) return MSG_FAIL;
  return q->list->NthChild(q->list->GetRoot(), uint32_t(position) + 1, node);
}

}  // namespace

int zelSearchDisablePart(_GsvRec*, ZelSearchObj* q, ZelCollectionRec* c) {
  uint32_t first = uint32_t(c->number > 0 ? c->number - 1 : 0) << kCollShift;
  uint64_t end = uint64_t(first) + kCollIds;
  // Whole ranges, and retrieval option 1 (partitions gained while the
  // search runs), cover all 2^24 ids; otherwise the documents the
  // collection has now, its newest descriptor read.
  if (!q->whole && !(q->options & ZEL_RO_ALL_PARTS)) {
    if (ZelPddRefresh(c) != ZEL_PDD_OK) q->parts_fresh = 0;
    end = std::min<uint64_t>(end, std::max(first, c->next_docid));
  }
  q->ranges[2 * q->nranges] = first;
  q->ranges[2 * q->nranges + 1] = uint32_t(std::min<uint64_t>(end, UINT32_MAX));
  q->nranges++;
  return 0;
}

bool zelSearchInRange(const ZelSearchObj* q, uint32_t id) {
  for (int i = 0; i < q->nranges; i++)
    if (id >= q->ranges[2 * i] && id < q->ranges[2 * i + 1]) return true;
  return false;
}

void ZelSearchRegister() { ZelSysFreeSet(ZEL_H_SEARCH, IZelSearchFree); }

int zelSrchUpd(ZelSearchObj* q, uint32_t kind, int32_t permille) {
  if (q->queued && permille > kPermilleQueuedCap) permille = kPermilleQueuedCap;
  q->progress = permille;
  if (q->stop) return MSG_FAIL;
  return Tell(q, kind, 0) != 0 ? MSG_FAIL : 0;
}

int zelSearchLoad(ZelSearchObj* q, const uint32_t* ids, const uint8_t* scores, uint32_t count) {
  if (q->stop) return MSG_FAIL;
  if (!q->status_cb || !(q->kinds & ZEL_SK_PROGRESS)) return 0;
  _ZelSearchStatusCBArg r{};
  ZelRecInit(&r);
  r.session = q->session;
  r.search = q;
  r.kind = ZEL_SK_PROGRESS;
  r.merged = r.found = count;
  r.searched = q->searched;
  r.progress = q->progress > kPermilleQueuedCap ? kPermilleQueuedCap : q->progress;
  r.count = count;
  r.ids = ids;
  r.scores = scores;
  r.list_word = kAllOnes;
  int rc = ZelMakeCallBackX(q->session->engine->gsv, ZEL_CB_8, q->status_cb,
                            reinterpret_cast<intptr_t>(q->status_arg),
                            reinterpret_cast<intptr_t>(&r), 0, 0, 0);
  if (rc != 0) q->stop = 1;  // the retrieval stops at its next report
  return rc != 0 ? MSG_FAIL : 0;
}

int zelSearchScore(const ZelSearchObj* q, uint32_t node) {
  if (!q->list) return kFullScore;
  if (q->list->Type() != RSL_SCORE) return q->list->HitScore(node);
  return node == SRSL_ROOT ? kFullScore : int(node >> 24);
}

int zelSearchStep(_GsvRec* gsv, ZelSearchRec* q) {
  q->queued = 0;
  return Run(gsv, Obj(q));
}

namespace {

// What the guard brings into engine characters: the two query texts and
// the query-map terms (the keys are imported with the search's keys).
struct Imported {
  ZelSessionRec* s;
  char* source = nullptr;
  char* query = nullptr;
  void* terms = nullptr;
  ~Imported() {
    _GsvRec* gsv = s->engine->gsv;
    VduStrFree(gsv, source);
    VduStrFree(gsv, query);
    ZelQueryMapAuxFree(s->engine, terms);
  }
  // Replaces the texts and terms of `a` by engine copies. 0 / -2.
  int Into(_ZelSearchNewArg* a) {
    _GsvRec* gsv = s->engine->gsv;
    auto* map = static_cast<VduCharMap*>(s->charmap);
    if (map && a->source_text &&
        !(a->source_text = source = VduStrImport(gsv, map, a->source_text)))
      return MSG_FAIL;
    if (map && a->query_text && !(a->query_text = query = VduStrImport(gsv, map, a->query_text)))
      return MSG_FAIL;
    if (a->map_count && a->map_terms) {
      if (ZelQueryMapAuxImport(s->engine, s, a->map_count, a->map_terms, &terms) != 0)
        return MSG_FAIL;
      a->map_terms = zelQueryMapAuxTerms(terms);
    }
    return 0;
  }
};

}  // namespace

int ZelSearchNew(ZelSessionRec* s, ZelSearchRec** out, const _ZelSearchNewArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, kZelSearchNewMinSize)) return rc;
  _ZelSearchNewArg a{};
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  Imported in{s};
  if (in.Into(&a) != 0) return ZelSysErrorX(s->engine, MSG_FAIL);
  return ZelSysErrorX(s->engine, IZelSearchNew(s->engine->gsv, s, out, a));
}

int ZelSearchFree(ZelSearchRec* q) {
  ZelCallScope scope(ZelEngineOf(q));
  if (int rc = ZelGuard(q)) return rc;
  if (!LiveSearch(q->session, q)) return ZEL_ERR_NOTOWNED;
  ZelEngineRec* e = q->session->engine;
  return ZelSysErrorX(e, ZelSysFreeOrQueue(e, q));
}

int ZelSearchNthToDocId(ZelSearchRec* sr, int32_t position, uint32_t* doc_id, uint8_t* score) {
  ZelCallScope scope(ZelEngineOf(sr));
  if (int rc = ZelGuard(sr)) return rc;
  ZelSearchObj* q = Obj(sr);
  if (!q->list) return ZEL_ERR_HANDLE;
  uint32_t node = 0, doc = 0;
  if (NodeAt(q, position, &node) != 0 || q->list->Leaf(node, &doc) != 0) return MSG_FAIL;
  if (doc_id) *doc_id = doc;
  if (score) *score = uint8_t(zelSearchScore(q, node));
  return 0;
}

int ZelSearchDocIdToNth(ZelSearchRec* sr, uint32_t doc_id, int32_t* position) {
  ZelCallScope scope(ZelEngineOf(sr));
  if (int rc = ZelGuard(sr)) return rc;
  ZelSearchObj* q = Obj(sr);
  if (!q->list) return ZEL_ERR_HANDLE;
  int rank = q->list->IdToNth(doc_id);
  if (rank <= 0) return MSG_FAIL;
  if (position) *position = rank - 1;
  return 0;
}

int ZelSearchMerge(ZelSearchRec* sr) {
  ZelCallScope scope(ZelEngineOf(sr));
  if (int rc = ZelGuard(sr)) return rc;
  ZelSearchObj* q = Obj(sr);
  if (!q->list) return ZEL_ERR_POINTER;
  _GsvRec* gsv = q->session->engine->gsv;
  int rc = RslMerge(gsv, q->list);
  Tell(q, ZEL_SK_MERGED, 0);
  return ZelSysErrorX(q->session->engine, rc);
}

int ZelSearchSetInfo(ZelSearchRec* sr, const _ZelSearchSetInfoArg* a) {
  ZelCallScope scope(ZelEngineOf(sr));
  if (int rc = ZelGuard(sr)) return rc;
  if (!ZelRecordOk(a, sizeof *a)) return ZEL_ERR_RECORD;
  ZelSearchObj* q = Obj(sr);
  if (a->max_docs > q->max_docs) return ZEL_ERR_POINTER;
  if (a->merged && !q->list) return ZEL_ERR_POINTER;
  q->appdata = a->appdata;
  if (a->max_docs) {
    q->max_docs = a->max_docs;
    if (q->list) q->list->limit = a->max_docs;
    // A merged list is cut to the lowered maximum at once; an unmerged one
    // at its next merge.
    if (q->list && q->merged && !a->merged) RslMerge(q->session->engine->gsv, q->list);
  }
  if (a->kinds) q->kinds = a->kinds;
  if (a->stop == ZEL_YES) q->stop = 1;
  if (a->merged) {
    q->merged = a->merged == ZEL_YES;
    q->list->flags = q->merged ? q->list->flags | RSL_F_MERGE : q->list->flags & ~RSL_F_MERGE;
    if (q->merged) return ZelSearchMerge(sr);
  }
  return 0;
}

namespace {

bool OutList(_GsvRec* gsv, ZelOutList* out, const ZelArray& a) {
  if (a.count == 0) return true;
  out->items = new (std::nothrow) void*[a.count];
  if (!out->items) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), false;
  memcpy(out->items, a.items, sizeof(void*) * a.count);
  out->count = a.count;
  return true;
}

// The keys, exported into the session's character set (kind 1).
bool OutKeys(_GsvRec* gsv, ZelSearchObj* q, _ZelSearchGetInfoOut* o) {
  if (!q->nkeys) return true;
  o->keys = new (std::nothrow) char*[q->nkeys]();
  if (!o->keys) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), false;
  o->key_count = q->nkeys;
  auto* map = q->key_kind == ZEL_KEYS_DOC ? static_cast<VduCharMap*>(q->session->charmap) : nullptr;
  for (int i = 0; i < q->nkeys; i++) {
    char* ex = map ? VduStrExport(gsv, map, q->keys[i]) : nullptr;
    o->keys[i] = ZelStrDup(gsv, map ? (ex ? ex : "") : q->keys[i]);
    if (map) VduStrFree(gsv, ex);
    if (!o->keys[i]) return false;
  }
  return true;
}

void FreeInfo(_GsvRec* gsv, _ZelSearchGetInfoOut* o) {
  if (!o) return;
  delete[] o->colls.items;
  delete[] o->kbs.items;
  for (int i = 0; o->keys && i < o->key_count; i++) ZelStrFree(gsv, o->keys[i]);
  delete[] o->keys;
  ZelStrFree(gsv, o->field1);
  ZelStrFree(gsv, o->field2);
  ZelOutFreeX(gsv, o);
}

int InfoWorker(_GsvRec* gsv, ZelSearchObj* q, const _ZelSearchGetInfoArg& a,
               _ZelSearchGetInfoOut** out) {
  auto* o = static_cast<_ZelSearchGetInfoOut*>(ZelOutAllocX(gsv, sizeof(_ZelSearchGetInfoOut)));
  if (!o) return MSG_FAIL;
  o->session = q->session;
  o->search = q;
  o->appdata = q->appdata;
  o->max_docs = q->max_docs;
  o->merged = q->list ? q->list->NumChildren(q->list->GetRoot()) : 0;
  o->found = q->found;
  o->searched = q->searched;
  o->progress = q->queued && q->progress > kPermilleQueuedCap ? kPermilleQueuedCap : q->progress;
  o->whole = q->whole ? ZEL_YES : ZEL_NO;
  o->merged_flag = q->merged ? ZEL_YES : ZEL_NO;
  o->reserved = ZEL_NO;
  o->no_list = q->list ? ZEL_NO : ZEL_YES;
  o->changing = q->changing || q->queued ? ZEL_YES : ZEL_NO;
  o->kinds = q->kinds;
  bool ok = (!q->restrict_field || (o->field1 = ZelStrDup(gsv, q->restrict_field))) &&
            (!q->score_field || (o->field2 = ZelStrDup(gsv, q->score_field))) &&
            (a.colls != ZEL_YES || OutList(gsv, &o->colls, q->colls)) &&
            (a.kbs != ZEL_YES || OutList(gsv, &o->kbs, q->kbs));
  o->key_kind = q->key_kind;
  o->from_keys = q->from_keys ? ZEL_YES : ZEL_NO;
  if (ok && a.keys == ZEL_YES) ok = OutKeys(gsv, q, o);
  if (!ok) {
    FreeInfo(gsv, o);
    return MSG_FAIL;
  }
  *out = o;
  return 0;
}

}  // namespace

int ZelSearchGetInfo(ZelSearchRec* sr, const _ZelSearchGetInfoArg* arg,
                     _ZelSearchGetInfoOut** out) {
  ZelCallScope scope(ZelEngineOf(sr));
  if (!out && !(arg && arg->cb)) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (int rc = ZelGuard(sr)) return rc;
  _ZelSearchGetInfoArg a{};
  if (arg) {
    if (!ZelRecordOk(arg, offsetof(_ZelSearchGetInfoArg, colls))) return ZEL_ERR_RECORD;
    memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  }
  ZelEngineRec* e = sr->session->engine;
  _ZelSearchGetInfoOut* o = nullptr;
  int rc = ZelSysErrorX(e, InfoWorker(e->gsv, Obj(sr), a, &o));
  if (a.cb) {
    ZelMakeCallBackX(e->gsv, ZEL_CB_10, a.cb, reinterpret_cast<intptr_t>(a.cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
    FreeInfo(e->gsv, o);
    return rc;
  }
  *out = o;
  return rc;
}

int ZelSearchGetInfoFree(_ZelSearchGetInfoOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(o->session)) return rc;
  FreeInfo(o->session->engine->gsv, o);
  return 0;
}
