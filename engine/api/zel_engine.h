// Internals of the engine object, sessions, messages and the guard frame:
// the workers behind the public calls of zel.h and what the later parts of
// the interface layer use of them.
//
// Guards: ZelGuard collects the tests every public call makes in the
// order zel.h gives, and passes the worker's result through ZelSysErrorX.
//
// Deferred frees: a handle freed while a callback runs (cb_depth > 0) or
// while a session is being freed is queued on the instance's free list
// (ZelSysFreeListAppend) and freed by ZelSysFreeListFree, which frees each
// queued handle with the worker registered for its type.
#ifndef ZEL_ENGINE_API_ZEL_ENGINE_H
#define ZEL_ENGINE_API_ZEL_ENGINE_H

#include "engine/api/zel.h"
#include "engine/base/kernel/utl.h"

// --- Guard frame ------------------------------------------------------------

// The session behind a public call, tested as the guard order says. 0, or
// -11 for a null handle, a wrong type, a queued handle or an owner that is
// not a live instance; -21 for a terminated instance.
int ZelGuardSession(ZelSessionRec* session);
// True when `size` is at least `min` (the record's header carries it).
inline bool ZelRecordOk(const void* rec, size_t min) {
  return rec && static_cast<const ZelRecHeader*>(rec)->size >= min;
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
  if (int rc = ZelGuardSession(s)) return rc;
  ZelEngineRec* e = s->engine;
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
int ZelServiceInit(ZelEngineRec* engine);
int ZelServiceDestroy(ZelEngineRec* engine, int at_once);

#endif  // ZEL_ENGINE_API_ZEL_ENGINE_H
