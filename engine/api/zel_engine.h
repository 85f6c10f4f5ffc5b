// Internals of the engine object, sessions, messages and the guard frame:
// the workers behind the public calls of zel.h and what the later parts of
// the interface layer use of them.
//
// Guards: every public call tests its handle and record in the order
// zel.h gives (the guard of each handle kind is in zelguard.h), holds the
// instance's call lock (ZelCallScope) and passes its worker's result
// through ZelSysErrorX (ZelLocked).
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
// Threads: an instance made with multitask ZEL_YES has a call lock, a
// recursive mutex that every public call on the instance holds from its
// handle check to its result (callbacks run with it held, so a callback
// may call the engine on its own thread but must not wait for another
// thread's call). Sessions spawned from one instance may so be used from
// several threads at once; their calls take turns. In single-task mode
// the record is there too, without taking its mutex: it counts the calls
// in progress.
//
// The end of the outermost call is where an instance whose sessions were
// all freed inside callbacks ends: no handle is left for the call outside
// callbacks that would free them (ZelSysFreeStranded).

struct ZelCallLock {
  std::recursive_mutex mutex;
  bool multitask = false;          // take the mutex
  int depth = 0;                   // calls of the holding thread in progress
  bool orphaned = false;           // the instance was freed inside a call
  ZelEngineRec* engine = nullptr;  // the instance, until it is freed
};
// Makes the instance's call record (its mutex taken when `multitask`): 0,
// or -2 for no memory.
int ZelCallLockNew(ZelEngineRec* engine, bool multitask);
// Frees the lock with its instance, or leaves it to the call in progress
// that freed the instance.
void ZelCallLockFree(ZelEngineRec* engine);
// Ends the instance when every one of its sessions waits on the deferred-
// free list and no callback, service slice or free is in progress.
void ZelSysFreeStranded(ZelEngineRec* engine);

// Holds an instance's call lock for one public call (nothing for a null
// instance). Touches only the lock afterwards, so the call may free the
// instance; an orphaned lock is freed on the way out.
class ZelCallScope {
 public:
  explicit ZelCallScope(ZelEngineRec* e) : lock_(e ? e->call_lock : nullptr) {
    if (!lock_) return;
    if (lock_->multitask) lock_->mutex.lock();
    lock_->depth++;
  }
  ZelCallScope(const ZelCallScope&) = delete;
  ZelCallScope& operator=(const ZelCallScope&) = delete;
  ~ZelCallScope() {
    if (!lock_) return;
    if (lock_->depth == 1 && !lock_->orphaned) ZelSysFreeStranded(lock_->engine);
    bool last = --lock_->depth == 0 && lock_->orphaned;
    if (lock_->multitask) lock_->mutex.unlock();
    if (last) delete lock_;
  }

 private:
  ZelCallLock* lock_;
};

// The guard of a public call's worker: the instance's call lock, and the
// result passed through ZelSysErrorX.
template <class F>
int ZelLocked(ZelEngineRec* e, F worker) {
  ZelCallScope scope(e);
  return ZelSysErrorX(e, worker());
}

// The session behind a public call, tested as the guard order says. 0, or
// -11 for a null handle, a wrong type, a queued handle or an owner that is
// not a live instance; -21 for a terminated instance.
int ZelGuardSession(ZelSessionRec* session);
// True when `size` is at least `min` (the record's header carries it).
inline bool ZelRecordOk(const void* rec, size_t min) {
  return rec && static_cast<const ZelRecHeader*>(rec)->size >= min;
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

#endif  // ZEL_ENGINE_API_ZEL_ENGINE_H
