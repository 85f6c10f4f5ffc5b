// The guard frame of the public calls (the session and administration
// guards behind zelguard.h) and the deferred-free list.
//
// Free table: one worker per handle type (1..15), process-wide, set by each
// package of the interface layer when it registers (sessions here;
// collections, searches, query parsers, assists, document streams by their
// own packages). A type without a worker cannot be freed from the list and
// counts as -11.
//
// Deferred-free list: the instance's h.link is the head (null or
// ZelFreeListEnd() when empty); each queued handle's link word holds the
// next one, ending at ZelFreeListEnd(). The list is taken whole, reversed
// and freed in the order the handles were queued; each link word is
// cleared before its worker runs.
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelidx.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"

namespace {

const int kColour = 13;
const uint32_t kTypes = 16;

ZelFreeFn g_free[kTypes] = {};

bool ListEmpty(const ZelEngineRec* e) {
  return !e->h.link || e->h.link == ZelFreeListEnd();
}

}  // namespace

int ZelSysFreeSet(uint32_t type, ZelFreeFn fn) {
  if (type == 0 || type >= kTypes) return MSG_FAIL;
  g_free[type] = fn;
  return 0;
}

ZelFreeFn ZelSysFreeGet(uint32_t type) {
  return type < kTypes ? g_free[type] : nullptr;
}

int ZelSysFreeListFree(ZelEngineRec* engine) {
  if (!engine) return 0;
  int result = 0;
  bool freed_session = false;
  // One at a time, oldest first, so that a worker that frees further
  // handles (a session its searches) finds the rest still queued and can
  // take them off the list.
  while (!ListEmpty(engine)) {
    ZelHandle** pp = &engine->h.link;
    while ((*pp)->link != ZelFreeListEnd()) pp = &(*pp)->link;
    ZelHandle* h = *pp;
    *pp = ZelFreeListEnd();
    h->link = nullptr;
    freed_session |= h->type == ZEL_H_SESSION;
    ZelFreeFn fn = ZelSysFreeGet(h->type);
    int r = fn ? fn(engine->gsv, h) : ZEL_ERR_HANDLE;
    if (r != 0) result = r;
  }
  // The last session went from the list: the instance ends with it,
  // unless it is already being ended.
  if (freed_session && !engine->sessions && !engine->ending)
    ZelGlobalFree(engine);
  return result;
}

void ZelSysFreeStranded(ZelEngineRec* e) {
  if (!e || !e->sessions || e->cb_depth > 0 || e->busy || e->freeing || e->ending) return;
  for (const ZelSessionRec* s = e->sessions; s; s = s->next)
    if (!s->h.link) return;  // a live session: its next call frees the rest
  ZelSysFreeListFree(e);     // frees them, and with the last the instance
}

int ZelSysFreeOrQueue(ZelEngineRec* engine, void* handle) {
  auto* h = static_cast<ZelHandle*>(handle);
  if (engine->cb_depth > 0 || engine->freeing)
    return ZelSysFreeListAppend(engine, h);
  ZelFreeFn fn = ZelSysFreeGet(h->type);
  return fn ? fn(engine->gsv, h) : ZEL_ERR_HANDLE;
}

void zelFreeHandles(_GsvRec* gsv, ZelArray* array) {
  while (array->count > 0) {
    auto* h = static_cast<ZelHandle*>(array->items[array->count - 1]);
    array->count--;
    if (ZelFreeFn fn = h ? ZelSysFreeGet(h->type) : nullptr) fn(gsv, h);
  }
  ZelArrayFree(gsv, array);
}

int ZelGuardSession(ZelSessionRec* s) {
  if (!s || ZelObjFreed(s) || s->h.type != ZEL_H_SESSION || s->h.link) return ZEL_ERR_HANDLE;
  ZelEngineRec* e = s->engine;
  if (!e || ZelObjFreed(e) || e->h.type != ZEL_H_ENGINE) return ZEL_ERR_HANDLE;
  if (e->terminated) return ZEL_ERR_TERMINATED;
  return 0;
}

int ZelGuardAdminColl(_GsvRec* gsv, ZelCollectionRec* c, unsigned checks) {
  if (!c) return checks & ZEL_ADMIN_NULL_FIELD ? ZEL_ERR_FIELD : ZEL_ERR_HANDLE;
  if (!ZelHandleOk(c)) return ZEL_ERR_HANDLE;
  if (c->kind == ZEL_KIND_PREFS || c->kind == ZEL_KIND_OLDFT ||
      (c->kind == ZEL_KIND_MAP && (checks & ZEL_ADMIN_NO_MAP))) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_KIND_REFUSES, c->path);
    return ZEL_ERR_KIND;
  }
  if (c->read_only || (c->mode && c->mode->read_only)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_READ_ONLY, c->path);
    return ZEL_ERR_READONLY;
  }
  if ((checks & ZEL_ADMIN_ACTIVE) && ZelIdxCheckActivated(c) != ZEL_STATE_ACTIVE) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_STOPPED, c->path);
    return ZEL_ERR_COLLOPEN;
  }
  return 0;
}

int64_t ZelSteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
      .count();
}

char* ZelStrDup(_GsvRec* gsv, const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  auto* p = static_cast<char*>(HEAP_alloc_huge(gsv, gsv->heap0, n, kColour));
  if (!p) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return nullptr;
  }
  memcpy(p, text, n);
  return p;
}

void ZelStrFree(_GsvRec* gsv, char* text) {
  if (text) HEAP_free_huge(gsv, gsv->heap0, text);
}

int ZelCallLockNew(ZelEngineRec* e, bool multitask) {
  e->call_lock = new (std::nothrow) ZelCallLock;
  if (!e->call_lock) return MSG_FAIL;
  e->call_lock->multitask = multitask;
  e->call_lock->engine = e;
  return 0;
}

void ZelCallLockFree(ZelEngineRec* e) {
  ZelCallLock* lock = e->call_lock;
  e->call_lock = nullptr;
  if (!lock) return;
  lock->engine = nullptr;
  // Inside a call on this thread the scope frees it when the call ends.
  if (lock->depth > 0)
    lock->orphaned = true;
  else
    delete lock;
}

ZelLockFile::ZelLockFile(_GsvRec* gsv, std::string path, int retries, bool take)
    : gsv_(gsv), path_(std::move(path)) {
  if (!take) return;
  uint32_t h = IO_open(gsv_, path_.c_str(), IO_MODE_RDWR | IO_MODE_QUIET);
  if (h) IO_close(gsv_, h);
  held_ = h && IO_lock_set(gsv_, path_.c_str(), 0, retries, 0) == 0;
}

ZelLockFile::~ZelLockFile() {
  if (held_) IO_lock_reset(gsv_, path_.c_str(), 0, 0, 1);
}
