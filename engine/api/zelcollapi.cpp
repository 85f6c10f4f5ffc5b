// Collections at the interface: open, close, set-info, submit, get-info
// and from-path. Each public call is a guard (zel.h order) in front of its
// worker IZelCollection*.
//
// Open: the settings of the open record are applied through set-info, the
// collection joins the session's searched collections (unless the record
// says no), and any failure closes the half-opened collection. A path that
// is already open in the instance gives its handle and 1 (it joins no
// search list again); when the settings then fail the open fails, but the
// collection stays open for its other holders.
//
// Take-over: a unit no process holds goes back to the queue at once
// (zeltrnfind.cpp), not only after its estimated end.
//
// Submit: the work file writer belongs to the work machinery, which
// installs it (ZelSetSubmitWriter); without it a submit fails clearly.
#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/chr.h"

namespace {

// Runs the life of a collection for callers of the interface. The public functions check handles
// and records, then run a worker through ZelLocked; the workers expect checked arguments and call
// each other directly, as open calls set-info. Set-info calls itself for each member of a map, so
// one call reaches a whole tree. Get-info builds a record that the caller hands back to its free
// function. The two pointers below are the state shared here, and submit depends on the first
// being installed before it is called.
ZelSubmitWriterFn g_writer = nullptr;
ZelPrepTillDoneFn g_prep = nullptr;

// `text` through the session's character map: imported into the engine's
// characters, or exported into the session's. False when it cannot be.
bool MapText(_GsvRec* gsv, ZelSessionRec* s, const char* text, bool import, std::string* out) {
  // Without a character map the text is still copied, so there is one allocated string to free
  // whichever way was taken.
  auto* map = static_cast<VduCharMap*>(s->charmap);
  char* t = !map ? VduStrCpy(gsv, text)
            : import ? VduStrImport(gsv, map, text)
                     : VduStrExport(gsv, map, text);
  if (!t) return false;
  *out = t;
  VduStrFree(gsv, t);
  return true;
}

// Submit refuses these kinds outright. Set-info refuses them a mode, an activation or about
// records, but still takes appdata, the callback mask and a service level.
bool RefusesKind(ZelCollectionRec* c) {
  return c->kind == ZEL_KIND_PREFS || c->kind == ZEL_KIND_OLDFT;
}

// Folds the engine's states into the interface's codes. ZEL_STATE_REPAIR and the value after it
// both come out as ZEL_COLL_REPAIR, so a caller cannot tell them apart.
int StateCode(int state) {
  switch (state) {
    case ZEL_STATE_ACTIVE:
      return ZEL_COLL_ONLINE;
    case ZEL_STATE_DOWN:
      return ZEL_COLL_DOWN;
    case ZEL_STATE_REPAIR:
    case ZEL_STATE_REPAIR + 1:
      return ZEL_COLL_REPAIR;
    default:
      return ZEL_COLL_UNKNOWN;
  }
}

// A map returns 0 at once; its members get the activation when set-info calls itself for them. A
// value that is not one of the three requests, such as one left unset, changes nothing and is no
// failure.
int Activate(ZelCollectionRec* c, uint32_t how) {
  if (c->kind == ZEL_KIND_MAP) return 0;
  switch (how) {
    case ZEL_ACT_UP:
      return ZelIdxActivate(c);
    case ZEL_ACT_DOWN:
      return ZelIdxDeactivate(c, 1);
    case ZEL_ACT_REPAIR:
      return ZelIdxDeactivate(c, 2);
    default:
      return 0;
  }
}

// Steps 4 and 5 of set-info: the mode and the service level.
int ApplyMode(_GsvRec*, ZelCollectionRec* c, const _ZelCollectionSetInfoArg& a) {
  if (a.mode) {
    PolicyMode* m = nullptr;
    if (ZelIdxFindMode(c, a.mode, &m, 1) < 0) return MSG_FAIL;
    // A collection of this kind given another builtin, writable mode gets kZelModeZel10 in its
    // place. A read-only or non-builtin mode is kept as asked.
    if (c->kind == ZEL_KIND_ZEL10 && m->builtin && !m->read_only &&
        strcasecmp(m->name, kZelModeZel10) != 0)
      ZelIdxFindMode(c, kZelModeZel10, &m, 1);
    // A collection that is itself read-only makes its mode read-only too. That makes the test
    // after this block choose search-only service, whatever level was asked for.
    if (c->read_only) {
      m->read_only = 1;
      m->work_interval = m->disk_free_interval = -1;
      m->maintenance_interval = m->housekeeping_interval = -1;
    }
    c->mode = m;
  }
  // This looks at the mode now in force, also when this call named none. A read-only mode
  // therefore wins over a.svc_level; otherwise a level of 0 leaves the service as it is.
  if (c->mode && c->mode->read_only) return ZelIdxSetSvcLevel(c, ZEL_SVC_SEARCH);
  if (a.svc_level) return ZelIdxSetSvcLevel(c, int(a.svc_level));
  return 0;
}

}  // namespace

// The second function may be null: a submit that is to do its work at once then returns 0 after
// the writer has succeeded.
void ZelSetSubmitWriter(ZelSubmitWriterFn fn, ZelPrepTillDoneFn prep) {
  g_writer = fn;
  g_prep = prep;
}

// Applies the about records first, then appdata and mask, mode and service level, activation, and
// last the members. A step that fails does not undo the ones before it, so a failed call may have
// changed part of the settings.
int IZelCollectionSetInfo(_GsvRec* gsv, ZelCollectionRec* c, const _ZelCollectionSetInfoArg* arg) {
  _ZelCollectionSetInfoArg a{};
  // A shorter record from the caller fills only the front of the copy. The fields behind it stay
  // zero, which the steps below read as "not asked for".
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  // A count of about records without the records changes nothing.
  if (a.nabout && !a.about) return ZEL_ERR_FIELD;
  if (RefusesKind(c) && (a.mode || a.activation || a.nabout)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_KIND_REFUSES, c->path);
    ZelSysRecordError(gsv, ZEL_ERR_KIND);
    return MSG_FAIL;
  }
  // The mode tested is the one from before this call, since ApplyMode runs later: about records
  // sent together with a change to a writable mode are still refused. For a map the records are
  // passed over without an error.
  if (a.nabout && c->kind != ZEL_KIND_MAP) {
    if (c->mode && c->mode->read_only) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_READ_ONLY, c->path);
      ZelSysRecordError(gsv, ZEL_ERR_READONLY);
      return MSG_FAIL;
    }
    // The labels and values are kept in the engine's characters.
    ZelAboutRec** recs = nullptr;
    ZelEngineRec* e = c->session->engine;
    if (ZelIdxAboutImport(e, c->session->charmap, a.nabout, a.about, &recs) < 0) return MSG_FAIL;
    int rc = ZelIdxAboutSubmit(c, a.nabout, recs, 0);
    // Freed before the result is looked at, so the imported records are released on failure too.
    ZelIdxAboutFree2(e, a.nabout, recs);
    if (rc < 0) return MSG_FAIL;
  }
  // Zero means "leave alone" for both fields, so this call cannot set either back to zero.
  if (a.appdata) c->appdata = a.appdata;
  if (a.cb_mask) c->status_mask = a.cb_mask;
  if (ApplyMode(gsv, c, a) < 0) return MSG_FAIL;
  // A failed activation is only remembered, so the members still get their settings, and is
  // reported at the end. A member that fails ends the loop at once, and the members after it are
  // not reached.
  bool act_failed = Activate(c, a.activation) < 0;
  for (uint16_t i = 0; i < c->members.count; i++) {
    // Members get the same settings except the about records, which describe a single collection.
    _ZelCollectionSetInfoArg child = a;
    child.nabout = 0;
    if (IZelCollectionSetInfo(gsv, static_cast<ZelCollectionRec*>(c->members.items[i]), &child) < 0)
      return MSG_FAIL;
  }
  return act_failed ? MSG_FAIL : 0;
}

// Returns the non-negative code of ZelIdxOpen on success, so callers must test for < 0 and not for
// != 0. *out is set only on success.
int IZelCollectionOpen(_GsvRec* gsv, ZelSessionRec* s, ZelCollectionRec** out,
                       const _ZelCollectionOpenArg* arg) {
  *out = nullptr;
  if (!arg->path || !*arg->path) return ZEL_ERR_FIELD;
  // A map file is never created here, and the style directory is withheld from it as well.
  bool create = arg->create == ZEL_YES && !ZelIdxIsMapFile(arg->path);
  ZelCollectionRec* c = nullptr;
  int result =
      ZelIdxOpen(s, &c, arg, ZelIdxIsMapFile(arg->path) ? nullptr : arg->style_dir, create);
  if (result < 0) return MSG_FAIL;
  _ZelCollectionSetInfoArg si{};
  si.h = {uint16_t(sizeof si), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  si.mode = arg->mode;
  si.svc_level = arg->svc_level;
  // A stub is not opened for indexing. If indexing was the only level asked for, the value becomes
  // 0 and ApplyMode leaves the service level as it is.
  if (result == ZEL_OPEN_STUB) si.svc_level &= ~uint32_t(ZEL_SVC_INDEX);
  si.activation = arg->activation;
  // The default is filled in here because set-info would take a zero mask as "no change".
  si.cb_mask = arg->cb_mask ? arg->cb_mask : uint16_t(ZEL_CB_DEFAULT);
  si.nabout = arg->nabout;
  si.about = arg->about;
  // Dropping the mode lets these kinds open even when the caller names one. An activation or about
  // records still make set-info refuse, and so the open fails.
  if (RefusesKind(c)) si.mode = nullptr;
  int rc = IZelCollectionSetInfo(gsv, c, &si);
  if (result == ZEL_OPEN_ALREADY) {
    // Shared with its other holders: a failure closes nothing.
    if (rc < 0) return MSG_FAIL;
    *out = c;
    return result;
  }
  // Anything but ZEL_NO joins. This is the last step that can fail, so a collection closed below
  // is not left in the session's list.
  if (rc == 0 && arg->join != ZEL_NO) rc = ZelArrayAppendX(gsv, &s->collections, c);
  if (rc < 0) {
    ZelIdxClose(c);
    return MSG_FAIL;
  }
  // Reports a collection that came up in some state other than active. It comes after every
  // failure exit, so the callback is not told of a collection about to be closed again.
  if (c->status_cb && (c->status_mask & ZEL_CB_STATE) && c->state != ZEL_STATE_ACTIVE)
    ZelIdxMakeStateChangeCB(c);
  *out = c;
  return result;
}

// The short form: it joins the search list, uses the default callback mask and turns every
// successful code into 0. A caller who must know whether the path was already open needs the
// record form.
int IZelCollectionOpen(_GsvRec* gsv, ZelSessionRec* s, ZelCollectionRec** out, const char* path,
                       int create) {
  _ZelCollectionOpenArg a{};
  a.h = {uint16_t(sizeof a), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.path = path;
  a.create = create == ZEL_YES ? ZEL_YES : ZEL_NO;
  a.reserved = ZEL_NO;
  a.join = ZEL_YES;
  int rc = IZelCollectionOpen(gsv, s, out, &a);
  return rc < 0 ? rc : 0;
}

int IZelCollectionClose(_GsvRec*, ZelCollectionRec* c) {
  // Inside a callback the callers further up the stack may still be using the record, so the close
  // is put off.
  if (c->session->engine->cb_depth > 0) return ZelIdxCloseDeferred(c);
  return ZelIdxClose(c);
}

namespace {

// The checks run from the collection to the request, and the first that fails decides the error.
// Nothing is written until all have passed.
int Submit(_GsvRec* gsv, ZelCollectionRec* c, const _ZelCollectionSubmitArg& a) {
  if (RefusesKind(c)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_KIND_REFUSES, c->path);
    ZelSysRecordError(gsv, ZEL_ERR_KIND);
    return MSG_FAIL;
  }
  if (c->state != ZEL_STATE_ACTIVE) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_STOPPED, c->path);
    ZelSysRecordError(gsv, ZEL_ERR_COLLOPEN);
    return MSG_FAIL;
  }
  if (c->read_only || (c->mode && c->mode->read_only)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_READ_ONLY, c->path);
    ZelSysRecordError(gsv, ZEL_ERR_READONLY);
    return MSG_FAIL;
  }
  // Only ZEL_NO asks for the work to be done within this call. Any other value just queues it,
  // which needs no index service level.
  bool sync = a.queue_only == ZEL_NO;
  if (sync && !(c->svc_level & (ZEL_SVC_INDEX | ZEL_SVC_INDEX2))) return ZEL_ERR_POINTER;
  if (!a.count || !a.items) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_SUBMIT_EMPTY);
    return ZEL_ERR_FIELD;
  }
  // The range test relies on insert being the lowest type and bulk delete the highest; a new type
  // must lie between them or move a bound.
  if (a.type < ZEL_SUBMIT_INSERT || a.type > ZEL_SUBMIT_BULK_DELETE) return ZEL_ERR_POINTER;
  if (!g_writer) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "Submitting work");
    return MSG_FAIL;
  }
  // The flag covers both the writer and the run that follows, and is cleared after them whether or
  // not they succeeded.
  if (sync) {
    c->sync_prep = 1;
    c->svc_stamp = 0;
  }
  int rc = g_writer(c, int(a.type), a.items, int(a.count), a.extra1, a.extra2, a.extra3);
  // For work done at once the result of the run replaces the writer's; for queued work the caller
  // gets the writer's own non-negative result.
  if (rc >= 0 && sync) rc = g_prep ? g_prep(c) : 0;
  c->sync_prep = 0;
  // A run that failed takes the collection out of service (repair, down)
  // or back to search only, and its slices then find nothing to do: the
  // work was not done, whatever the last slice said.
  if (rc >= 0 && sync &&
      (c->state != ZEL_STATE_ACTIVE || !(c->svc_level & (ZEL_SVC_INDEX | ZEL_SVC_INDEX2)))) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_SUBMIT_NOT_DONE, c->path);
    rc = MSG_FAIL;
  }
  return rc < 0 ? MSG_FAIL : rc;
}

}  // namespace

int IZelCollectionSubmit(_GsvRec* gsv, ZelCollectionRec* c, const _ZelCollectionSubmitArg* arg) {
  _ZelCollectionSubmitArg a{};
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  return Submit(gsv, c, a);
}

namespace {

// Also used on a record that Fill left half done. Only the children, about records and path belong
// to the record; name, mode and fields point into the collection and must not be freed here. The
// record goes last because its pointers are read first.
void FreeInfo(_GsvRec* gsv, _ZelCollectionGetInfoOut* o) {
  ZelEngineRec* e = gsv->engine;
  if (o->children) zelIdxMapGetInfoFree(e, o->children);
  if (o->about) ZelIdxAboutFree2(e, o->nabout, o->about);
  ZelStrFree(gsv, o->path);
  ZelOutFreeX(gsv, o);
}

// On false the record may be partly filled, and the caller must release it with FreeInfo.
bool Fill(_GsvRec* gsv, ZelCollectionRec* c, const _ZelCollectionGetInfoArg& a,
          _ZelCollectionGetInfoOut* o) {
  ZelEngineRec* e = c->session->engine;
  o->session = c->session;
  o->collection = c;
  o->appdata = c->appdata;
  o->cb_mask = uint16_t(c->status_mask);
  std::string path;
  if (!MapText(gsv, c->session, c->given_path, false, &path) ||
      !(o->path = ZelStrDup(gsv, path.c_str())))
    return false;
  o->name = c->name;
  o->kind = uint32_t(c->kind);
  o->mode = c->mode ? c->mode->name : nullptr;
  o->svc_level = c->svc_level;
  o->state = uint32_t(StateCode(c->state));
  if (c->kind != ZEL_KIND_MAP) {
    // The top 8 bits hold the number less one. Collection 3 starts at (2 << 24) + 1 = 33554433,
    // and collection 1 at 1. If next_docid equals first_id, last_id is one less and the range is
    // empty.
    o->first_id = (uint32_t(c->number - 1) << 24) + 1;
    o->last_id = c->next_docid - 1;
  }
  // A map returns from here, so requests for about records or fields have no effect on it. With
  // depth 0 the children are not gathered and the count is 0.
  if (c->kind == ZEL_KIND_MAP) {
    uint16_t n = 0;
    if (a.depth > 0 && zelIdxMapGetInfo(c, a.depth, &n, &o->children) < 0) return false;
    o->nchildren = n;
    return true;
  }
  // The about records are loaded into the collection before they can be exported from it.
  if (a.want_about == ZEL_YES &&
      (ZelIdxAboutLoad(c) < 0 || ZelIdxAboutExport(e, c, &o->nabout, &o->about) < 0))
    return false;
  if (a.want_fields == ZEL_YES) {
    // Borrowed from the collection, so the pointer is good only as long as its schema is.
    o->nfields = c->nschema;
    o->fields = c->schema;
  }
  return true;
}

}  // namespace

int IZelCollectionGetInfo(_GsvRec* gsv, ZelCollectionRec* c, const _ZelCollectionGetInfoArg* arg,
                          _ZelCollectionGetInfoOut** out) {
  _ZelCollectionGetInfoArg a{};
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  auto* o =
      static_cast<_ZelCollectionGetInfoOut*>(ZelOutAllocX(gsv, sizeof(_ZelCollectionGetInfoOut)));
  int rc = o ? 0 : MSG_FAIL;
  if (o && !Fill(gsv, c, a, o)) {
    FreeInfo(gsv, o);
    o = nullptr;
    rc = MSG_FAIL;
  }
  // The callback also runs after a failure, with a null record and the error in rc. Its own return
  // value is not used.
  if (a.cb)
    ZelMakeCallBackX(gsv, ZEL_CB_10, a.cb, reinterpret_cast<intptr_t>(a.cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
  if (out) *out = o;
  return rc;
}

// An open collection gives 0 and its handle. Otherwise *out stays null and the result is what
// ZelIdxTest says of the path, so a caller must look at *out as well.
int IZelCollectionFromPath(_GsvRec* gsv, ZelSessionRec* s, const char* given,
                           ZelCollectionRec** out) {
  *out = nullptr;
  if (!given || !*given) return MSG_FAIL;
  // Found by the name it was opened with: the path in the engine's
  // characters, as the open imported it.
  std::string imported;
  if (!MapText(gsv, s, given, true, &imported)) return MSG_FAIL;
  const char* path = imported.c_str();
  ZelEngineRec* e = s->engine;
  bool map = ZelIdxIsMapFile(path);
  // The '@' is no part of the file name, so it is taken off before the path is made canonical and
  // put back after. "@x" is looked up as "@" plus the canonical form of "x".
  std::string canon = ZelIdxCanonical(map && path[0] == '@' ? path + 1 : path);
  if (map) canon = "@" + canon;
  if (ZelCollectionRec* c = ZelIdxFindOpen(e, canon.c_str())) {
    *out = c;
    return 0;
  }
  return ZelIdxTest(e, path);
}

// --- Public guards ---------------------------------------------------------

int ZelCollectionOpen(ZelSessionRec* s, ZelCollectionRec** out, const _ZelCollectionOpenArg* arg) {
  // *out is cleared before the guard, so a refused call leaves null and not an old handle.
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = s->engine;
  if (!arg->path || !*arg->path || (arg->nabout && !arg->about)) return ZEL_ERR_FIELD;
  return ZelLocked(e, [&] { return IZelCollectionOpen(e->gsv, s, out, arg); });
}

int ZelCollectionClose(ZelCollectionRec* c) {
  if (int rc = ZelGuard(c)) return rc;
  // Fetched before the close, since c may be gone by the time ZelLocked finishes with the engine.
  ZelEngineRec* e = c->session->engine;
  return ZelLocked(e, [&] { return IZelCollectionClose(e->gsv, c); });
}

int ZelCollectionSetInfo(ZelCollectionRec* c, const _ZelCollectionSetInfoArg* arg) {
  if (int rc = ZelGuard(c, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = c->session->engine;
  return ZelLocked(e, [&] { return IZelCollectionSetInfo(e->gsv, c, arg); });
}

int ZelCollectionSubmit(ZelCollectionRec* c, const _ZelCollectionSubmitArg* arg) {
  if (int rc = ZelGuard(c, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = c->session->engine;
  // Tested before the lock is taken, and before Submit narrows the count to int.
  if (arg->count > ZEL_SUBMIT_MAX_ITEMS) {
    MSG_message(e->gsv, MC_ERROR, MN_ZEL_SUBMIT_MANY, int(ZEL_SUBMIT_MAX_ITEMS));
    return ZEL_ERR_POINTER;
  }
  return ZelLocked(e, [&] { return IZelCollectionSubmit(e->gsv, c, arg); });
}

int ZelCollectionTakeOverWork(ZelCollectionRec* c, int32_t* taken) {
  if (taken) *taken = 0;
  return ZelGuardCall(c, nullptr, 0, [&] {
    ZelEngineRec* e = c->session->engine;
    if (int rc = ZelGuardAdminColl(e->gsv, c, ZEL_ADMIN_NO_MAP | ZEL_ADMIN_ACTIVE)) return rc;
    int n = 0;
    int rc = ZelTrnTakeOverNow(c, &n);
    // Set even when the take-over failed, so the caller sees the count reported up to then.
    if (taken) *taken = n;
    return rc < 0 ? MSG_FAIL : 0;
  });
}

int ZelCollectionGetInfo(ZelCollectionRec* c, const _ZelCollectionGetInfoArg* arg,
                         _ZelCollectionGetInfoOut** out) {
  // The size is tested before arg->cb is read, because the guard has not run yet. A record too
  // short to hold the callback counts as having none.
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (int rc = ZelGuard(c, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = c->session->engine;
  // The worker always fills tmp, even when the caller gave no out. The callback is then the only
  // one to receive the record and has to free it; with both, they share one record, to be freed
  // once.
  _ZelCollectionGetInfoOut* tmp = nullptr;
  int rc = ZelLocked(e, [&] { return IZelCollectionGetInfo(e->gsv, c, arg, &tmp); });
  if (out) *out = tmp;
  return rc;
}

int ZelCollectionGetInfoFree(_ZelCollectionGetInfoOut* o) {
  if (!ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  // The engine is reached through the record's collection, so the record is checked before the
  // collection is read from it, and the collection before its session is used.
  ZelCollectionRec* c = o->collection;
  if (!ZelHandleTagged(c)) return ZEL_ERR_HANDLE;
  ZelCallScope scope(ZelEngineOf(c->session));
  FreeInfo(c->session->engine->gsv, o);
  return 0;
}

// The path is not checked here: the worker answers a null or empty one with MSG_FAIL.
int ZelCollectionFromPath(ZelSessionRec* s, const char* path, ZelCollectionRec** out) {
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s)) return rc;
  ZelEngineRec* e = s->engine;
  return ZelLocked(e, [&] { return IZelCollectionFromPath(e->gsv, s, path, out); });
}
