// Internals of the engine object, sessions, messages and the guard frame:
// the workers behind the public calls of zel.h and what the later parts of
// the interface layer use of them.
//
// Guards: every public call tests its handle and record in the order
// zel.h gives, holds the instance's call lock (ZelCallScope) and passes
// its worker's result through ZelSysErrorX. ZelSessionCall does all of it
// for a call on a session, ZelLocked the lock and the result for a call
// that tested its own handle, ZelReadWithCallback a read with a callback.
//
// Deferred frees: a handle freed while a callback runs (cb_depth > 0) or
// while a session is being freed is queued on the instance's free list
// (ZelSysFreeListAppend) and freed by ZelSysFreeListFree, which frees each
// queued handle with the worker registered for its type.
#ifndef ZEL_ENGINE_API_ZEL_ENGINE_H
#define ZEL_ENGINE_API_ZEL_ENGINE_H

#include <mutex>
#include <string>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/locks/locks.h"

// --- Guard frame ------------------------------------------------------------
//
// Threads: an instance made with multitask ZEL_YES gets a call lock, a
// recursive mutex that every public call on the instance holds from its
// handle check to its result (callbacks run with it held, so a callback
// may call the engine on its own thread but must not wait for another
// thread's call). Sessions spawned from one instance may so be used from
// several threads at once; their calls take turns. In single-task mode
// the lock is null and a call pays one test of it.

struct ZelCallLock {
  std::recursive_mutex mutex;
  int depth = 0;          // calls of the holding thread in progress
  bool orphaned = false;  // the instance was freed inside a call
};
// Makes (when `on`) the instance's call lock: 0, or -2 for no memory.
int ZelCallLockNew(ZelEngineRec* engine, bool on);
// Frees the lock with its instance, or leaves it to the call in progress
// that freed the instance.
void ZelCallLockFree(ZelEngineRec* engine);

// Holds an instance's call lock for one public call (nothing for a null
// instance or in single-task mode). Touches only the lock afterwards, so
// the call may free the instance; an orphaned lock is freed on the way out.
class ZelCallScope {
 public:
  explicit ZelCallScope(ZelEngineRec* e) : lock_(e ? e->call_lock : nullptr) {
    if (!lock_) return;
    lock_->mutex.lock();
    lock_->depth++;
  }
  ZelCallScope(const ZelCallScope&) = delete;
  ZelCallScope& operator=(const ZelCallScope&) = delete;
  ~ZelCallScope() {
    if (!lock_) return;
    bool last = --lock_->depth == 0 && lock_->orphaned;
    lock_->mutex.unlock();
    if (last) delete lock_;
  }

 private:
  ZelCallLock* lock_;
};

// The instance behind the handle or output record a public call names,
// for its ZelCallScope; null for a bad handle (the call then fails its own
// handle test).
inline ZelEngineRec* ZelEngineOf(const ZelSessionRec* s) {
  return s && s->h.type == ZEL_H_SESSION && !s->h.link ? s->engine : nullptr;
}
inline ZelEngineRec* ZelEngineOf(const ZelSearchRec* q) {
  return q && q->h.type == ZEL_H_SEARCH && !q->h.link ? ZelEngineOf(q->session) : nullptr;
}
inline ZelEngineRec* ZelEngineOf(const ZelCollectionRec* c) {
  return c && c->h.type == ZEL_H_COLLECTION && !c->h.link ? ZelEngineOf(c->session) : nullptr;
}
// An output record that names its session.
template <class Out>
ZelEngineRec* ZelEngineOfOut(const Out* o) {
  return o && o->h.size >= sizeof *o ? ZelEngineOf(o->session) : nullptr;
}

// The guard of a public call's worker: the instance's call lock and, when
// the kernel runs multi-tasking, the kernel semaphore (ZEL_ERR_LOCK when it
// cannot be taken); the result passed through ZelSysErrorX.
template <class F>
int ZelLocked(ZelEngineRec* e, F worker) {
  ZelCallScope scope(e);
  _GsvRec* gsv = e->gsv;
  if (gsv->multitask && SemaTake(gsv, &gsv->kernel_sema) != 0) return ZEL_ERR_LOCK;
  int rc = ZelSysErrorX(e, worker());
  if (gsv->multitask) SemaGive(gsv, &gsv->kernel_sema);
  return rc;
}

// The session behind a public call, tested as the guard order says. 0, or
// -11 for a null handle, a wrong type, a queued handle or an owner that is
// not a live instance; -21 for a terminated instance.
int ZelGuardSession(ZelSessionRec* session);
// True when `size` is at least `min` (the record's header carries it).
inline bool ZelRecordOk(const void* rec, size_t min) {
  return rec && static_cast<const ZelRecHeader*>(rec)->size >= min;
}

// The whole guard of a public call on a session, in the order of zel.h:
// the handle, the record (at least `min` bytes; 0: none taken), the
// instance and its terminated flag, then the worker under ZelLocked.
template <class F>
int ZelSessionCall(ZelSessionRec* s, const void* rec, size_t min, F worker) {
  if (!s || s->h.type != ZEL_H_SESSION || s->h.link) return ZEL_ERR_HANDLE;
  if (min && !ZelRecordOk(rec, min)) return ZEL_ERR_RECORD;
  ZelEngineRec* e = s->engine;
  if (!e || e->h.type != ZEL_H_ENGINE) return ZEL_ERR_HANDLE;
  ZelCallScope scope(e);
  if (int rc = ZelGuardSession(s)) return rc;
  return ZelLocked(e, worker);
}

// A public read whose result goes to `out`, to the record's callback
// (shape 10, with the result and its status), or to both. Runs the guard
// tests, the worker and the callback; a result that only the callback saw
// is freed with `free_out` when it returns.
template <class Arg, class Out, class Work, class FreeFn>
int ZelReadWithCallback(ZelSessionRec* s, const Arg* arg, Out** out, Work work,
                        FreeFn free_out) {
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (!s || s->h.type != ZEL_H_SESSION || s->h.link) return ZEL_ERR_HANDLE;
  if (!ZelRecordOk(arg, sizeof *arg)) return ZEL_ERR_RECORD;
  ZelEngineRec* e = s->engine;
  if (!e || e->h.type != ZEL_H_ENGINE) return ZEL_ERR_HANDLE;
  ZelCallScope scope(e);
  if (int rc = ZelGuardSession(s)) return rc;
  Out* o = nullptr;
  int rc = ZelSysErrorX(e, work(s, *arg, &o));
  if (cb) {
    ZelMakeCallBackX(e->gsv, ZEL_CB_10, arg->cb, reinterpret_cast<intptr_t>(arg->cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
    if (!out) free_out(e->gsv, o), o = nullptr;
  }
  if (out) *out = o;
  return rc;
}

// Holds the record lock of a lock file for a scope: the file is made when
// missing, and the lock is tried `retries` times 250 ms apart. With `take`
// false nothing is locked (held() is false).
class ZelLockFile {
 public:
  ZelLockFile(_GsvRec* gsv, std::string path, int retries, bool take = true);
  ~ZelLockFile();
  ZelLockFile(const ZelLockFile&) = delete;
  ZelLockFile& operator=(const ZelLockFile&) = delete;
  bool held() const { return held_; }

 private:
  _GsvRec* gsv_;
  std::string path_;
  bool held_ = false;
};

// Frees one handle of a type (the handle's own worker): 0 or a status.
typedef int (*ZelFreeFn)(_GsvRec* gsv, void* handle);
// Registers the worker that frees handles of `type` (1..15) when they
// leave the deferred-free list or their session. 0, or -2 for a bad type.
int ZelSysFreeSet(uint32_t type, ZelFreeFn fn);
ZelFreeFn ZelSysFreeGet(uint32_t type);
// Frees every queued handle in the order queued (see zel_engine.h head).
// The last non-zero result, else 0; a type without a worker counts -11.
int ZelSysFreeListFree(ZelEngineRec* engine);
// Frees `handle` now with its type's worker, or queues it when the engine
// is inside a callback or freeing a session. 0 or a status.
int ZelSysFreeOrQueue(ZelEngineRec* engine, void* handle);
// Frees every handle of the array with its type's worker (last first),
// then the array. Handles without a worker are left alone.
void zelFreeHandles(_GsvRec* gsv, ZelArray* array);

// --- Engine object ----------------------------------------------------------

int ZelGlobalNew(ZelEngineRec** out, _ZelSessionNewArg* arg);
int ZelGlobalFree(ZelEngineRec* engine);
int ZelGlobalSetOutput(ZelEngineRec* engine, uint16_t out_mask,
                       uint16_t log_mask, const char* log_file);
// A copy of `text` in the default heap (colour 13); null (error -22) when
// memory is short, null for null.
char* ZelStrDup(_GsvRec* gsv, const char* text);
void ZelStrFree(_GsvRec* gsv, char* text);

// --- Messages and callbacks -------------------------------------------------

void ZelMsgHandler(_GsvRec* gsv, void* arg, MessageClass cls, int number,
                   const char* group, const char* text);
void ZelMsgSetMask(_GsvRec* gsv, uint16_t out_mask, uint16_t log_mask);
// Records the status code a message number stands for (priority rule).
void zelMsgErrno(_GsvRec* gsv, int number);
// The yield check behind ZelTaskYield (zelsvc.h): 0 go on, -2 end the
// current slice. ZelMsgRegister installs it.
int zelTaskYieldCheck(_GsvRec* gsv);
void ZelMsgRegister();
void ZelServiceRequest(ZelEngineRec* engine, int delay_ms);
// Milliseconds of a steady clock (64-bit).
int64_t ZelSteadyMs();

// --- Sessions ---------------------------------------------------------------

// Registers the session package (its free worker for handle type 2).
void ZelSessionRegister();

int IZelSessionNew(ZelSessionRec** out, _ZelSessionNewArg* arg);
int IZelSessionSpawn(_GsvRec* gsv, ZelEngineRec* engine,
                     ZelSessionRec* parent, ZelSessionRec** out,
                     const _ZelSessionSpawnArg* arg);
int IZelSessionGetInfo(_GsvRec* gsv, ZelSessionRec* session,
                       const _ZelSessionGetInfoArg* arg,
                       _ZelSessionGetInfoOut** out);
int IZelSessionSetInfo(_GsvRec* gsv, ZelSessionRec* session,
                       const _ZelSessionSetInfoArg* arg);
int IZelSessionFree(_GsvRec* gsv, void* session);
// Frees a session and what it holds without ending the instance.
void zelSessionRelease(ZelEngineRec* engine, ZelSessionRec* session);
int IZelService(_GsvRec* gsv, ZelSessionRec* session);
// The preparation service (zelprepsvc.cpp): its search step, and one step
// of collection service (1: nothing to do). 0 / 1 / -2.
int ZelPrepSvcSearch(ZelEngineRec* engine);
int ZelPrepService(ZelEngineRec* engine);
int ZelServiceInit(ZelEngineRec* engine);
int ZelServiceDestroy(ZelEngineRec* engine, int at_once);

#endif  // ZEL_ENGINE_API_ZEL_ENGINE_H
