// Documents by id: which collection owns an id (ZelDocIdToIdx), keys to
// ids and back (ZelDocMap), deleting documents through their collections'
// work queues (ZelDocDelete), and clearing documents out of every search
// at once (ZelDocClearById, used by the collection maintenance).
//
// A document id holds the collection number less one in its top 8 bits
// and the document's number inside the collection in the low 24 bits;
// collection numbers belong to the engine instance, so an id names the
// same collection in every session of the instance.
//
// ZelDocClearById: the ids leave the result list of every search of the
// session (or of every session of an instance), their "$SECURITY" value
// becomes 0 where that field is bound, and with the delete switch they are
// marked deleted in their partitions, one run of one collection at a time
// (ids taken in ascending order). flags[i] (one byte per id, in the
// caller's order) is 1 when id i could not be deleted.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/rsl.h"

namespace {

constexpr char kSecurityField[] = "$SECURITY";
constexpr char kKeyField[] = "ZelVgwKey";
// A whole key: a bulk record's key may hold up to 8192 bytes, and keys
// are looked up by the very key.
constexpr int kKeySize = 8193;
constexpr int kDeleteFlags = 4;  // the partition list's "really delete"

uint32_t CollBits(uint32_t id) { return id >> 24; }

// Removes `ids` (sorted) from one search's result list.
void ClearSearch(ZelSearchObj* q, const std::vector<uint32_t>& ids) {
  if (!q->list) return;
  std::vector<uint32_t> all, nodes;
  q->list->Ids(&all);
  uint32_t root = q->list->GetRoot();
  for (size_t r = 0; r < all.size(); r++) {
    uint32_t node = 0;
    if (std::binary_search(ids.begin(), ids.end(), all[r]) &&
        q->list->NthChild(root, uint32_t(r) + 1, &node) == 0)
      nodes.push_back(node);
  }
  RslDeleteNodes(q->list, nodes.data(), uint32_t(nodes.size()));
}

void ClearSession(ZelSessionRec* s, const std::vector<uint32_t>& ids) {
  for (ZelSearchRec* q = s->searches; q; q = q->next)
    ClearSearch(static_cast<ZelSearchObj*>(q), ids);
}

// Zero in "$SECURITY" hides a document from every search that uses it.
void HideAll(_GsvRec* gsv, const std::vector<uint32_t>& ids) {
  if (!DfldByName(gsv, kSecurityField, 0)) return;
  for (uint32_t id : ids) {
    DlstAccess a{};
    DfldAccess(gsv, kSecurityField, id, DLST_A_WRINT, &a);
  }
}

// Marks the ids of one collection's run deleted; failed ids get flag 1.
void DeleteRun(_GsvRec* gsv, const uint32_t* ids, const size_t* where, size_t n, uint8_t* flags) {
  Dlst* prt = DlstLookup(gsv, DLST_T_PRTKEY);
  std::vector<int32_t> keys;
  std::vector<size_t> at;
  for (size_t i = 0; i < n; i++) {
    int32_t key = 0;
    if (prt && DlstFind(gsv, prt, int32_t(ids[i]), &key) == 0 && key) {
      keys.push_back(key);
      at.push_back(where[i]);
    } else if (flags) {
      flags[where[i]] = 1;
    }
  }
  if (keys.empty()) return;
  std::vector<int> results(keys.size(), 0);
  int rc =
      DlstDelete(gsv, prt, keys.data(), int(keys.size()), kDeleteFlags, nullptr, results.data());
  for (size_t i = 0; flags && i < keys.size(); i++)
    if (rc < 0 || results[i]) flags[at[i]] = 1;
}

int ClearWorker(ZelEngineRec* e, ZelSessionRec* only, const uint32_t* ids, int count, int del,
                uint8_t* flags) {
  _GsvRec* gsv = e->gsv;
  if (flags) memset(flags, 0, size_t(count));
  std::vector<size_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
  std::vector<uint32_t> sorted(static_cast<size_t>(count));
  for (size_t i = 0; i < order.size(); i++) sorted[i] = ids[order[i]];
  for (ZelSessionRec* s = only ? only : e->sessions; s; s = only ? nullptr : s->next)
    ClearSession(s, sorted);
  HideAll(gsv, sorted);
  if (!del) return 0;
  for (size_t from = 0; from < sorted.size();) {
    size_t to = from + 1;
    while (to < sorted.size() && CollBits(sorted[to]) == CollBits(sorted[from])) to++;
    DeleteRun(gsv, &sorted[from], &order[from], to - from, flags);
    from = to;
  }
  return 0;
}

}  // namespace

int ZelDocIdToIdx(ZelSessionRec* s, uint32_t id, ZelCollectionRec** out) {
  ZelCallScope scope(ZelEngineOf(s));
  if (out) *out = nullptr;
  if (!ZelEngineOf(s)) return ZEL_ERR_HANDLE;
  ZelEngineRec* e = s->engine;
  int32_t number = int32_t(CollBits(id)) + 1;
  for (int i = 0; i < e->coll_array.count; i++) {
    auto* c = static_cast<ZelCollectionRec*>(e->coll_array.items[i]);
    if (c && c->number == number && c->kind != ZEL_KIND_MAP) {
      if (out) *out = c;
      return 0;
    }
  }
  return MSG_message(e->gsv, MC_ERROR, MN_ZEL_DOC_NO_COLL, long(id));
}

int ZelDocClearById(void* handle, const uint32_t* ids, int count, int del, uint8_t* flags) {
  auto* h = static_cast<ZelHandle*>(handle);
  if (!h || ZelObjFreed(h) || (h->type != ZEL_H_ENGINE && h->type != ZEL_H_SESSION))
    return ZEL_ERR_HANDLE;
  if (count < 0 || (count && !ids)) return ZEL_ERR_POINTER;
  ZelSessionRec* s = h->type == ZEL_H_SESSION ? static_cast<ZelSessionRec*>(handle) : nullptr;
  ZelEngineRec* e = s ? s->engine : static_cast<ZelEngineRec*>(handle);
  if (!e || !e->gsv) return ZEL_ERR_HANDLE;
  if (count == 0) return 0;
  return ClearWorker(e, s, ids, count, del, flags);
}

// --- ZelDocDelete --------------------------------------------------------------

namespace {

// The keys of one collection's run, submitted as one delete request.
int SubmitRun(_GsvRec* gsv, ZelSessionRec* s, const uint32_t* ids, size_t n) {
  ZelCollectionRec* c = nullptr;
  if (ZelDocIdToIdx(s, ids[0], &c) != 0) return MSG_FAIL;
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  std::vector<std::vector<char>> bufs;
  std::vector<const char*> keys;
  for (size_t i = 0; i < n; i++) {
    std::vector<char> b(kKeySize, 0);
    if (!list || DlstEntRdPrn(gsv, list, int32_t(ids[i]), kKeyField, b.data(), kKeySize, 0) < 0 ||
        !b[0])
      return MSG_message(gsv, MC_ERROR, MN_ZEL_DOC_NO_KEY, long(ids[i]));
    bufs.push_back(std::move(b));
    keys.push_back(bufs.back().data());
  }
  _ZelCollectionSubmitArg a{};
  ZelRecInit(&a);
  a.type = 3;
  a.count = uint32_t(keys.size());
  a.items = keys.data();
  return IZelCollectionSubmit(gsv, c, &a);
}

int IZelDocDelete(ZelSessionRec* s, const _ZelDocDeleteArg& a) {
  if (!a.ids) return ZEL_ERR_FIELD;
  if (a.count <= 0) return ZEL_ERR_POINTER;
  std::vector<uint32_t> ids(a.ids, a.ids + a.count);
  std::sort(ids.begin(), ids.end());
  int rc = 0;
  for (size_t from = 0; from < ids.size();) {
    size_t to = from + 1;
    while (to < ids.size() && CollBits(ids[to]) == CollBits(ids[from])) to++;
    if (int r = SubmitRun(s->engine->gsv, s, &ids[from], to - from); r < 0) rc = r;
    from = to;
  }
  return rc;
}

}  // namespace

int ZelDocDelete(ZelSessionRec* s, const _ZelDocDeleteArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  return ZelSysErrorX(s->engine, IZelDocDelete(s, *arg));
}

// --- ZelDocMap -------------------------------------------------------------------

namespace {

void FreeMap(_GsvRec* gsv, _ZelDocMapOut* o) {
  if (!o) return;
  ZelStrFree(gsv, o->key);
  ZelOutFreeX(gsv, o);
}

// Key to id through the key map of the collection (or of every open one).
int ByKey(ZelSessionRec* s, const char* key, ZelCollectionRec* given, _ZelDocMapOut* o) {
  _GsvRec* gsv = s->engine->gsv;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* k = map ? VduStrImport(gsv, map, key) : VduStrCpy(gsv, key);
  if (!k) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  uint32_t* ids = nullptr;
  int found = 0;
  const char* keys[] = {k};
  int rc = ZelKeyMap(s->engine, given, keys, 1, &ids, &found, nullptr, 0);
  if (rc == 0 && (found == 0 || !zelSessionMaySee(s, ids[0]))) rc = ZEL_ERR_NOTFOUND;
  if (rc == 0) {
    o->id = ids[0];
    rc = ZelDocIdToIdx(s, o->id, &o->coll);
  }
  if (rc == 0 && !(o->key = ZelStrDup(gsv, key))) rc = MSG_FAIL;
  ZelKeyMapFree(s->engine, ids, found, nullptr);
  VduStrFree(gsv, k);
  return rc;
}

// Id to key: the document's "ZelVgwKey", exported into the session's map.
int ById(ZelSessionRec* s, uint32_t id, ZelCollectionRec* given, _ZelDocMapOut* o) {
  _GsvRec* gsv = s->engine->gsv;
  if (!zelSessionMaySee(s, id)) return ZEL_ERR_NOTFOUND;
  if (ZelDocIdToIdx(s, id, &o->coll) != 0) return MSG_FAIL;
  if (given && given != o->coll) return ZEL_ERR_POINTER;
  std::vector<char> buf(kKeySize, 0);
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  if (!list || DlstEntRdPrn(gsv, list, int32_t(id), kKeyField, buf.data(), kKeySize, 0) < 0 ||
      !buf[0])
    return ZEL_ERR_NOTFOUND;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* k = map ? VduStrExport(gsv, map, buf.data()) : VduStrCpy(gsv, buf.data());
  o->key = k ? ZelStrDup(gsv, k) : nullptr;
  VduStrFree(gsv, k);
  o->id = id;
  return o->key ? 0 : MSG_FAIL;
}

int MapWorker(ZelSessionRec* s, const _ZelDocMapArg& a, _ZelDocMapOut** out) {
  _GsvRec* gsv = s->engine->gsv;
  bool key = a.key && *a.key;
  if (!key && !a.id) return ZEL_ERR_FIELD;
  if (key && a.id) return ZEL_ERR_POINTER;
  if (a.coll && !ZelHandleOk(a.coll)) return ZEL_ERR_HANDLE;  // freed in a callback too
  auto* o = static_cast<_ZelDocMapOut*>(ZelOutAllocX(gsv, sizeof(_ZelDocMapOut)));
  if (!o) return MSG_FAIL;
  o->session = s;
  int rc = key ? ByKey(s, a.key, a.coll, o) : ById(s, a.id, a.coll, o);
  if (rc != 0) {
    FreeMap(gsv, o);
    return rc;
  }
  *out = o;
  return 0;
}

}  // namespace

int ZelDocMap(ZelSessionRec* s, const _ZelDocMapArg* arg, _ZelDocMapOut** out) {
  ZelCallScope scope(ZelEngineOf(s));
  return ZelReadWithCallback(s, arg, out, MapWorker, FreeMap);
}

int ZelDocMapFree(_ZelDocMapOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(o->session)) return rc;
  FreeMap(o->session->engine->gsv, o);
  return 0;
}
