// Sessions: creation of an instance with its root session, spawning
// further sessions, their settings, freeing them, and the service call.
//
// List invariants: an instance's sessions are chained newest first through
// ZelSessionRec::next (e->sessions); the root session is the first one made
// and, once freed, the head of the remaining list. A session's searches are
// chained through ZelSearchRec::next in service order.
//
// Inheritance: a spawned session copies its parent's searched collections
// (count 0) or searches none (65535) or the given ones; likewise its
// knowledge bases. It never owns what it inherits: only the collections and
// knowledge bases opened on it are closed with it.
//
// Security: a security level equal to the root session's counts as none
// (the root session's level stands for "unrestricted"); a root session has
// none when the preference "_optimize" is set. The security query (parsed
// with the security parser, else the default one) and the level bind the
// session's security field: every search of the session is restricted to
// the documents it passes, and a document it fails is not found by id or
// key (zelSessionMaySee). A level of none leaves the query alone in force.
#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/config/pref.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/index/dfld.h"
#include "engine/query/crd.h"

namespace {

const intptr_t kNoSecurity = -1;
const int kServiceDelayMs = 30000;
const int kSecurityNameSize = 64;  // a security field's name
[[maybe_unused]] const char kDefaultCharmap[] = "850";

// The session free worker used by the deferred-free list: the instance
// itself is ended by the list's owner once no session is left.
int FreeQueuedSession(_GsvRec*, void* handle) {
  auto* s = static_cast<ZelSessionRec*>(handle);
  zelSessionRelease(s->engine, s);
  return 0;
}

bool InList(const ZelEngineRec* e, const ZelSessionRec* s) {
  for (const ZelSessionRec* p = e->sessions; p; p = p->next)
    if (p == s) return true;
  return false;
}

void Unlink(ZelEngineRec* e, ZelSessionRec* s) {
  for (ZelSessionRec** pp = &e->sessions; *pp; pp = &(*pp)->next)
    if (*pp == s) {
      *pp = s->next;
      return;
    }
}

// True when every one of the `n` handles is a live collection or
// knowledge base (`type`) of the instance `e`. A handle of another
// instance must not enter a session's lists: nothing takes it out again
// when its own instance closes it, and its records live in another
// kernel's heaps. Otherwise -11 is recorded.
bool OwnHandles(_GsvRec* gsv, ZelEngineRec* e, int n, void* const* items, uint32_t type) {
  for (int i = 0; i < n; i++) {
    auto* h = static_cast<ZelHandle*>(items[i]);
    ZelEngineRec* owner = nullptr;
    if (h && h->type == type && type == ZEL_H_COLLECTION)
      owner = ZelEngineOf(static_cast<ZelCollectionRec*>(items[i]));
    else if (h && h->type == type && type == ZEL_H_KB)
      owner = zelKBEngine(items[i]);
    if (owner != e) {
      ZelSysRecordError(gsv, ZEL_ERR_HANDLE);
      return false;
    }
  }
  return true;
}

// Copies `n` handles of `type` into the array in reverse order.
int AppendReversed(_GsvRec* gsv, ZelArray* a, int n, void* const* items) {
  for (int i = n - 1; i >= 0; i--)
    if (ZelArrayAppendX(gsv, a, items[i]) != 0) return MSG_FAIL;
  return 0;
}

// The searched collections or knowledge bases of a new session.
int Inherit(_GsvRec* gsv, ZelEngineRec* e, ZelArray* dst, const ZelArray* parent, int n,
            void* const* items, uint32_t type, bool reversed) {
  if (n == ZEL_NONE) return 0;
  if (n == ZEL_INHERIT)
    return parent ? ZelArrayCopyX(gsv, 0, dst, parent->count, parent->items)
                  : 0;
  if (!items) {
    ZelSysRecordError(gsv, ZEL_ERR_POINTER);
    return MSG_FAIL;
  }
  if (!OwnHandles(gsv, e, n, items, type)) return MSG_FAIL;
  return reversed ? AppendReversed(gsv, dst, n, items)
                  : ZelArrayCopyX(gsv, type, dst, n, items);
}

int RegisterDrivers(_GsvRec* gsv, const DriverRegistryEntry* d, int n) {
  for (int i = 0; d && i < n; i++)
    if (d[i].name && DriverRegister(gsv, &d[i]) < 0) return MSG_FAIL;
  return 0;
}

intptr_t SecurityLevel(_GsvRec* gsv, ZelEngineRec* e, bool root,
                       intptr_t given) {
  if (!root) return e->root && given == e->root->security_level ? kNoSecurity
                                                                  : given;
  return PREF_get_kw_not_defval(gsv, "_optimize") ? kNoSecurity : given;
}

// Binds the named character map as the session's (none for no name); a
// name no map answers to is reported (-31738) and fails the session.
int BindCharmap(_GsvRec* gsv, ZelSessionRec* s, const char* name) {
  if (!name || !*name) return 0;
  if (!(s->charmap_name = ZelStrDup(gsv, name))) return MSG_FAIL;
  VduCharMap* map = nullptr;
  if (VduCharMapBind(gsv, name, &map) != 0) return MSG_FAIL;
  s->charmap = map;
  return 0;
}

// The user name, imported through the session's map like every text of
// the session (GetInfo exports it again). 0 / -2.
int ImportName(_GsvRec* gsv, ZelSessionRec* s, const char* name) {
  if (!name) return 0;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* text = map ? VduStrImport(gsv, map, name) : VduStrCpy(gsv, name);
  if (!text) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  s->user_name = ZelStrDup(gsv, text);
  VduStrFree(gsv, text);
  return s->user_name ? 0 : MSG_FAIL;
}

// The security query, imported through the session's map and parsed with
// the security parser (else the default one), binds with the level the
// session's security field; the tree goes once the field holds it. The
// binding's name is kept in security_binding. 0 / -2.
int BindSecurity(_GsvRec* gsv, ZelSessionRec* s, const _ZelSessionSpawnArg& a) {
  if (!a.security_query || !*a.security_query) return 0;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* text = map ? VduStrImport(gsv, map, a.security_query) : VduStrCpy(gsv, a.security_query);
  if (!text) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  s->security_query = ZelStrDup(gsv, text);
  void* parser = a.security_qparser ? a.security_qparser : a.default_qparser;
  CrdTopHandle tree = 0;
  int rc = s->security_query ? ZelQParserParse(s, parser, text, &tree, 0, 0) : MSG_FAIL;
  VduStrFree(gsv, text);
  if (rc != 0) return MSG_FAIL;
  char name[kSecurityNameSize] = "";
  void* filter = reinterpret_cast<void*>(static_cast<uintptr_t>(tree));
  rc = DfldInitSecurity(gsv, name, sizeof name, uint32_t(s->security_level),
                        tree ? filter : nullptr);
  if (tree) CRDbplus_delete(gsv, tree);
  if (rc != 0) return MSG_FAIL;
  if (name[0] && !(s->security_binding = ZelStrDup(gsv, name))) {
    DfldUnbind(gsv, name);
    return MSG_FAIL;
  }
  return 0;
}

}  // namespace

bool zelSessionMaySee(ZelSessionRec* s, uint32_t id) {
  auto* name = static_cast<const char*>(s->security_binding);
  if (!name) return true;
  intptr_t v = 0;
  return DfldSrvForce(s->engine->gsv, name, nullptr, int32_t(id), &v) == 0 && v != 0;
}

namespace {

// Releases the session's security field binding.
void ReleaseSecurity(_GsvRec* gsv, ZelSessionRec* s) {
  auto* name = static_cast<char*>(s->security_binding);
  if (!name) return;
  DfldUnbind(gsv, name);
  ZelStrFree(gsv, name);
  s->security_binding = nullptr;
}

int FillSession(_GsvRec* gsv, ZelEngineRec* e, ZelSessionRec* parent,
                ZelSessionRec* s, const _ZelSessionSpawnArg& a) {
  s->appdata = a.appdata;
  s->default_qparser = a.default_qparser;
  s->status_cb = a.status_cb;
  s->status_arg = a.status_cb_arg;
  s->status_flags = a.status_flags ? a.status_flags : 1;
  if (RegisterDrivers(gsv, a.drivers, a.driver_count) != 0) return MSG_FAIL;
  if (BindCharmap(gsv, s, a.charmap) != 0) return MSG_FAIL;
  if (ImportName(gsv, s, a.user_name) != 0) return MSG_FAIL;
  const ZelArray* pc = parent ? &parent->collections : nullptr;
  const ZelArray* pk = parent ? &parent->kbs : nullptr;
  if (Inherit(gsv, e, &s->collections, pc, a.coll_count, a.colls,
              ZEL_H_COLLECTION, false) != 0 ||
      Inherit(gsv, e, &s->kbs, pk, a.kb_count, a.kbs, ZEL_H_KB, true) != 0)
    return MSG_FAIL;
  s->security_level = SecurityLevel(gsv, e, parent == nullptr,
                                    a.security_level);
  if (BindSecurity(gsv, s, a) != 0) return MSG_FAIL;
  return 0;
}

// Removes `h` from the instance's deferred-free list when it waits there.
void DropQueued(ZelEngineRec* e, ZelHandle* h) {
  if (!h->link) return;
  for (ZelHandle** pp = &e->h.link; *pp && *pp != ZelFreeListEnd();
       pp = &(*pp)->link)
    if (*pp == h) {
      *pp = h->link;
      break;
    }
  h->link = nullptr;
}

void FreeSearches(_GsvRec* gsv, ZelEngineRec* e, ZelSessionRec* s) {
  ZelFreeFn fn = ZelSysFreeGet(ZEL_H_SEARCH);
  while (ZelSearchRec* q = s->searches) {
    DropQueued(e, &q->h);
    if (UtlTaskRec* t = UTL_task_rec(gsv); t && t->search == q)
      t->search = nullptr;
    if (fn) fn(gsv, q);
    if (s->searches == q) {  // the worker left it in the list
      s->searches = q->next;
      ZelObjFreeX(gsv, q);
    }
  }
}

// Rotates a session's searches so that those after `ran` come first.
void RotateAfter(ZelSessionRec* s, ZelSearchRec* ran) {
  if (!ran->next) return;
  ZelSearchRec* tail = ran->next;
  ran->next = nullptr;
  ZelSearchRec* last = tail;
  while (last->next) last = last->next;
  last->next = s->searches;
  s->searches = tail;
}

// Runs queued retrieval steps: 1 when one ran, 2 when the yield check
// ended the slice, 0 when none waited.
int RunSearches(_GsvRec* gsv, ZelEngineRec* e) {
  int ran = 0;
  for (ZelSessionRec* s = e->sessions; s; s = s->next) {
    for (ZelSearchRec* q = s->searches; q; q = q->next) {
      if (!q->queued) continue;
      zelSearchStep(gsv, q);
      ran = 1;
      if (ZelTaskYield(gsv) != 0) {
        RotateAfter(s, q);
        return 2;
      }
    }
  }
  return ran;
}

}  // namespace

void ZelSessionRegister() { ZelSysFreeSet(ZEL_H_SESSION, FreeQueuedSession); }

void zelSessionRelease(ZelEngineRec* e, ZelSessionRec* s) {
  _GsvRec* gsv = e->gsv;
  ZelSessionRec* was = e->freeing;
  e->freeing = s;
  FreeSearches(gsv, e, s);
  ReleaseSecurity(gsv, s);
  for (int i = 0; i < s->docstreams.count; i++)
    DropQueued(e, static_cast<ZelHandle*>(s->docstreams.items[i]));
  zelFreeHandles(gsv, &s->docstreams);
  zelTFieldFreeAll(s);
  zelFreeHandles(gsv, &s->qparsers);
  zelFreeHandles(gsv, &s->opened_colls);
  // assists read the session's knowledge bases: they go first
  for (void* a = s->assists; a; a = *reinterpret_cast<void**>(static_cast<ZelHandle*>(a) + 1))
    DropQueued(e, static_cast<ZelHandle*>(a));
  zelAssistFreeAll(s);
  for (int i = 0; i < s->opened_kbs.count; i++)
    DropQueued(e, static_cast<ZelHandle*>(s->opened_kbs.items[i]));
  zelFreeHandles(gsv, &s->opened_kbs);
  Unlink(e, s);
  if (e->root == s) e->root = e->sessions;
  ZelArrayFree(gsv, &s->collections);
  ZelArrayFree(gsv, &s->kbs);
  ZelArrayFree(gsv, &s->coll_array2);
  for (char* p : {s->user_name, s->security_query, s->charmap_name})
    ZelStrFree(gsv, p);
  VduCharMapUnbind(gsv, static_cast<VduCharMap*>(s->charmap));
  e->freeing = was;
  ZelObjFreeX(gsv, s);
}

int IZelSessionSpawn(_GsvRec* gsv, ZelEngineRec* e, ZelSessionRec* parent,
                     ZelSessionRec** out, const _ZelSessionSpawnArg* arg) {
  *out = nullptr;
  _ZelSessionSpawnArg a{};
  if (arg) memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  auto* s = static_cast<ZelSessionRec*>(
      ZelObjAllocX(gsv, sizeof(ZelSessionRec), ZEL_H_SESSION));
  if (!s) return MSG_FAIL;
  s->engine = e;
  s->next = e->sessions;
  e->sessions = s;
  if (FillSession(gsv, e, parent, s, a) != 0) {
    zelSessionRelease(e, s);
    return MSG_FAIL;
  }
  *out = s;
  return 0;
}

int IZelSessionNew(ZelSessionRec** out, _ZelSessionNewArg* arg) {
  ZelEngineRec* e = nullptr;
  int rc = ZelGlobalNew(&e, arg);
  if (rc != 0) return rc;
  _GsvRec* gsv = e->gsv;
  const _ZelSessionNewArg& c = *e->create;
  _ZelSessionSpawnArg sp{};
  ZelRecInit(&sp);
  sp.appdata = c.appdata;
  sp.default_qparser = c.default_qparser;
  sp.user_name = c.user_name;
  sp.user_password = c.user_password;
  sp.security_query = c.security_query;
  sp.security_qparser = c.security_qparser;
  sp.security_level = c.security_level;
  sp.status_cb = c.status_cb;
  sp.status_cb_arg = c.status_cb_arg;
  sp.status_flags = c.status_flags;
  // The kernel's own map (a command-line or environment switch) wins.
  const char* kmap = STR_get_charmap(gsv);
  sp.charmap = kmap && *kmap ? kmap : c.charmap;
  sp.coll_count = ZEL_NONE;
  sp.kb_count = ZEL_NONE;
  ZelSessionRec* s = nullptr;
  rc = IZelSessionSpawn(gsv, e, nullptr, &s, &sp);
  if (rc == 0) {
    e->root = s;
    if (c.import_datefmt || c.export_datefmt) {
      _ZelSessionSetInfoArg si{};
      ZelRecInit(&si);
      si.import_datefmt = c.import_datefmt;
      si.export_datefmt = c.export_datefmt;
      rc = IZelSessionSetInfo(gsv, s, &si);
    }
  }
  if (rc == 0 && c.collection && *c.collection) {
    ZelCollectionRec* coll = nullptr;
    if (IZelCollectionOpen(gsv, s, &coll, c.collection, ZEL_YES) != 0)
      rc = ZEL_ERR_COLLOPEN;
  }
  if (rc == 0 && c.kb && *c.kb && zelKBOpenNamed(s, c.kb) != 0) rc = MSG_FAIL;
  if (rc == 0 && c.language_driver && *c.language_driver &&
      ZelLanguageBind(s, c.language_driver) != 0)
    rc = MSG_FAIL;
  if (rc != 0) {
    rc = ZelSysErrorX(e, rc);
    ZelGlobalFree(e);
    return rc;
  }
  *out = s;
  return 0;
}

int IZelSessionFree(_GsvRec* gsv, void* handle) {
  auto* s = static_cast<ZelSessionRec*>(handle);
  ZelEngineRec* e = s->engine;
  if (!InList(e, s)) return ZEL_ERR_NOTOWNED;
  if (e->cb_depth > 0 || e->freeing) return ZelSysFreeListAppend(e, s);
  ZelSysFreeListFree(e);
  (void)gsv;
  zelSessionRelease(e, s);
  if (!e->sessions) ZelGlobalFree(e);
  return 0;
}

int IZelService(_GsvRec* gsv, ZelSessionRec* s) {
  ZelEngineRec* e = s->engine;
  if (e->busy) return ZEL_ERR_BUSY;
  if (e->cb_depth > 0) return ZEL_ERR_BUSY;
  e->busy = 1;
  e->last_yield = ZelSteadyMs();
  ZelSysFreeListFree(e);
  int result = 0;
  int delay = -1;
  ZelPrepSvcSearch(e);
  int ran = ZelTaskYield(gsv) != 0 ? 2 : RunSearches(gsv, e);
  if (ran == 0 && ZelPrepService(e) == 1) {
    result = 1;
    delay = kServiceDelayMs;
  }
  e->busy = 0;
  if (delay >= 0) ZelServiceRequest(e, delay);
  return result;
}

namespace {

// A date format given to SetInfo: the values from -2 (as a pointer) up
// restore the default.
int SetDateFormat(_GsvRec* gsv, const char* pref, const char* fmt) {
  if (!fmt) return 0;
  if (reinterpret_cast<intptr_t>(fmt) >= -2 &&
      reinterpret_cast<intptr_t>(fmt) < 0)
    fmt = "";
  return PREF_set_string(gsv, pref, fmt) < 0 ? MSG_FAIL : 0;
}

int SetHandles(_GsvRec* gsv, ZelEngineRec* e, ZelArray* a, int n, void* const* items,
               uint32_t type) {
  if (n == 0) return 0;
  if (n == ZEL_NONE) {
    a->count = 0;
    return 0;
  }
  if (!items) {
    ZelSysRecordError(gsv, ZEL_ERR_POINTER);
    return MSG_FAIL;
  }
  if (!OwnHandles(gsv, e, n, items, type)) return MSG_FAIL;
  return ZelArrayCopyX(gsv, type, a, n, items);
}

}  // namespace

int IZelSessionSetInfo(_GsvRec* gsv, ZelSessionRec* s,
                       const _ZelSessionSetInfoArg* arg) {
  ZelEngineRec* e = s->engine;
  _ZelSessionSetInfoArg a{};
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  if (a.data_path) {
    char* dp = ZelStrDup(gsv, a.data_path);
    if (!dp) return MSG_FAIL;
    ZelStrFree(gsv, e->data_path);
    e->data_path = dp;
    if (IO_set_datapath(gsv, dp, nullptr) < 0) return MSG_FAIL;
  }
  if (a.out_mask) e->out_mask = a.out_mask | ZEL_LVL_FATAL;
  if (a.out_mask || a.log_mask) ZelMsgSetMask(gsv, e->out_mask, a.log_mask ? a.log_mask : e->log_mask);
  if ((a.log_file || a.log_mask) &&
      ZelGlobalSetOutput(e, 0, a.log_mask, a.log_file) != 0)
    return MSG_FAIL;
  if (a.status_flags) s->status_flags = a.status_flags;
  if (a.kernel_flags) gsv->debug = a.kernel_flags;
  if (a.default_qparser) s->default_qparser = a.default_qparser;
  if (a.appdata) s->appdata = a.appdata;
  if (SetHandles(gsv, e, &s->collections, a.coll_count, a.colls,
                 ZEL_H_COLLECTION) != 0 ||
      SetHandles(gsv, e, &s->kbs, a.kb_count, a.kbs, ZEL_H_KB) != 0)
    return MSG_FAIL;
  if (a.cache == ZEL_YES) IO_isfile_cache(gsv, 0);
  if (a.cache == ZEL_NO) ZelPrepSvcSearch(e);
  if (a.driver_count &&
      zelKernelDriverRegister(gsv, a.drivers, a.driver_count) != 0)
    return MSG_FAIL;
  if (SetDateFormat(gsv, "datefmt", a.import_datefmt) != 0 ||
      SetDateFormat(gsv, "date_export", a.export_datefmt) != 0)
    return MSG_FAIL;
  return 0;
}
