// Document keys to document ids.
//
// A key is the gateway key of a document ("ZelVgwKey" of a partition's
// document database); its id is the record number plus the partition's
// first document id. ZelKeyMap looks every key up in the engine's open
// partitions in time order (only those of one collection when given): the
// first partition that holds a key and whose "_SECURITY" value the
// session's security test accepts wins. A key rejected by the security
// test counts as not found. Keys match exactly: the key field's order
// ignores case and compares the first 255 bytes only, so the entries it
// takes for equal are walked until one holds the very key (documents
// "A.txt" and "a.txt" are two documents, and deleting or updating one
// leaves the other alone).
//
// The working copy of the keys is sorted case-insensitively with nulls
// last (ZelKeyCmp); a found key's slot becomes null and the copy is sorted
// again after each partition that accepted keys, so the remaining keys
// stay in front. The lookup itself is exact. Duplicate keys in the input
// both resolve to the same id; each found key fills the first position of
// an exact match in the caller's array not filled yet.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace {

ZelKeySecurityFn g_security = nullptr;
const int kColour = 13;

bool Accepted(ZelSessionRec* s, VDB* ddd, int sec, long rec, _GsvRec* gsv) {
  if (!g_security || sec < 0) return true;
  long v = 0;
  if (VDBF_read_integer(gsv, ddd, sec, rec, &v) < 0) return false;
  return g_security(s, v) != 0;
}

// Whether record `rec` of the key field holds exactly `key`.
bool SameKey(_GsvRec* gsv, VDB* ddd, int fid, long rec, const char* key) {
  void* raw = nullptr;
  long len = 0;
  if (VDBF_read_alloc(gsv, ddd, fid, rec, &raw, &len) < 0) return false;
  const char* v = static_cast<const char*>(raw);
  size_t n = v && len > 0 ? strnlen(v, size_t(len)) : 0;
  bool same = n == strlen(key) && (n == 0 || memcmp(v, key, n) == 0);
  VDBF_read_free(gsv, &raw);
  return same;
}

// The first live record of the partition holding exactly `key`: 0 and
// *rec, or 1 when there is none.
int FindKey(_GsvRec* gsv, VDB* ddd, int fid, const char* key, long* rec) {
  long at = -1;
  for (long from = 0;; from = at + 1) {
    if (VDB_find_ez_from(gsv, ddd, fid, key, from, &at, rec) != 0 || *rec < 0 || at < 0) return 1;
    if (SameKey(gsv, ddd, fid, *rec, key)) return 0;
  }
}

}  // namespace

void ZelSetKeySecurity(ZelKeySecurityFn fn) { g_security = fn; }

int ZelKeyCmp(ZelEngineRec* engine, const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  return STR_stricmp(engine->gsv, a, b);
}

int ZelKeyMap(ZelEngineRec* e, ZelCollectionRec* coll, const char* const* keys, int count,
              uint32_t** ids, int* found, ZelKeyPos** positions, int report) {
  _GsvRec* gsv = e->gsv;
  *ids = nullptr;
  *found = 0;
  if (positions) *positions = nullptr;
  std::vector<const char*> left(keys, keys + count);
  auto less = [&](const char* a, const char* b) { return ZelKeyCmp(e, a, b) < 0; };
  std::stable_sort(left.begin(), left.end(), less);
  // A search may name 65535 keys: the arrays outgrow a plain block.
  auto* out = static_cast<uint32_t*>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(uint32_t) * (size_t(count) + 1), kColour));
  ZelKeyPos* pos = nullptr;
  if (out && positions)
    pos = static_cast<ZelKeyPos*>(
        HEAP_alloc_huge(gsv, gsv->heap0, sizeof(ZelKeyPos) * (size_t(count) + 1), kColour));
  if (!out || (positions && !pos)) {
    if (out) HEAP_free(gsv, gsv->heap0, out);
    return MSG_FAIL;
  }
  if (pos) memset(pos, 0, sizeof(ZelKeyPos) * (count + 1));
  // The caller's positions ordered by exact key, then by position: a found
  // key fills the first position of its run not filled yet, counted at the
  // run's start.
  std::vector<int> exact;
  std::vector<int> filled;
  if (pos) {
    exact.reserve(size_t(count));
    for (int k = 0; k < count; k++)
      if (keys[k]) exact.push_back(k);
    std::sort(exact.begin(), exact.end(), [&](int a, int b) {
      int c = strcmp(keys[a], keys[b]);
      return c < 0 || (c == 0 && a < b);
    });
    filled.assign(exact.size() + 1, 0);
  }
  ZelSessionRec* session = coll ? coll->session : e->root;
  int remaining = count, n = 0;
  uint32_t cursor = 0;
  while (remaining > 0) {
    Partition* p = PartLstLoop(gsv, &cursor);
    if (!p) break;
    if (coll && p->collection != coll) continue;
    if (!p->ddd) PartDbsOpen(gsv, p, 2);
    int fid = p->ddd ? VDBN_id_quiet(gsv, p->ddd, "ZelVgwKey") : -1;
    if (fid < 0) continue;
    int sec = VDBN_id_quiet(gsv, p->ddd, "_SECURITY");
    int taken = 0;
    for (int i = 0; i < remaining; i++) {
      long rec = -1;
      if (!left[i]) continue;
      if (FindKey(gsv, p->ddd, fid, left[i], &rec) != 0) continue;
      if (!Accepted(session, p->ddd, sec, rec, gsv)) continue;
      uint32_t id = p->first + uint32_t(rec);
      out[n++] = id;
      if (pos) {
        // The first position of this very key not yet filled.
        auto g = std::lower_bound(exact.begin(), exact.end(), left[i],
                                  [&](int k, const char* key) { return strcmp(keys[k], key) < 0; });
        size_t at = size_t(g - exact.begin());
        size_t first = at + filled[at]++;
        if (first < exact.size() && strcmp(keys[exact[first]], left[i]) == 0)
          pos[exact[first]] = ZelKeyPos{id, 1};
      }
      left[i] = nullptr;
      taken++;
    }
    if (taken) {
      std::stable_sort(left.begin(), left.begin() + remaining, less);
      remaining -= taken;
    }
  }
  if (report && remaining > 0) {
    for (int i = 0; i < remaining; i++)
      if (left[i]) MSG_message(gsv, MC_ERROR, MN_ZEL_KEY_NOT_FOUND, left[i]);
    if (coll) ZelAdminMakeBadKeyCB(coll, remaining, left.data());
  }
  if (n) {
    *ids = out;
    *found = n;
  } else {
    HEAP_free(gsv, gsv->heap0, out);
  }
  if (positions) *positions = pos;
  return 0;
}

void ZelKeyMapFree(ZelEngineRec* e, uint32_t* ids, int found, ZelKeyPos* positions) {
  _GsvRec* gsv = e->gsv;
  if (ids && found) HEAP_free(gsv, gsv->heap0, ids);
  if (positions) HEAP_free(gsv, gsv->heap0, positions);
}
