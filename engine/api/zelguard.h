// Handle guards: one guard for every kind of handle a public call takes.
//
// A handle is live when it is not null, carries its kind's type tag, is
// not queued for freeing (its link is null) and passes what its kind adds
// (a knowledge base whose store is open, an assist or query parser that
// still has its session). A call on a handle then tests, in the order of
// zel.h: the handle (ZEL_ERR_HANDLE), its argument record (ZEL_ERR_RECORD),
// the session and instance behind it (ZEL_ERR_HANDLE) and the instance's
// terminated flag (ZEL_ERR_TERMINATED).
//
// The kinds are the specialisations of ZelHandleKind below, one a record
// type: its type tag, the session that owns a handle of it, and its own
// liveness test. Records private to one file (document streams, knowledge
// bases, assists, query parsers) declare their kind here and define its
// two functions in that file, the only place their guard is instantiated.
//
// ZelGuardAdminColl is the guard of the administration calls that take a
// collection in their record (backup, purge, assist word lists); each
// caller names what it refuses besides a bad handle.
#ifndef ZEL_ENGINE_API_ZELGUARD_H
#define ZEL_ENGINE_API_ZELGUARD_H

#include <cstddef>
#include <cstdint>

#include "engine/api/zel_engine.h"

template <class Rec>
struct ZelHandleKind;  // the table of kinds: one specialisation a record type

template <>
struct ZelHandleKind<ZelSessionRec> {
  static constexpr uint32_t kTag = ZEL_H_SESSION;
  static ZelSessionRec* Session(const ZelSessionRec* s) { return const_cast<ZelSessionRec*>(s); }
  static bool Live(const ZelSessionRec*) { return true; }
};

template <>
struct ZelHandleKind<ZelCollectionRec> {
  static constexpr uint32_t kTag = ZEL_H_COLLECTION;
  static ZelSessionRec* Session(const ZelCollectionRec* c) { return c->session; }
  static bool Live(const ZelCollectionRec*) { return true; }
};

template <>
struct ZelHandleKind<ZelSearchRec> {
  static constexpr uint32_t kTag = ZEL_H_SEARCH;
  static ZelSessionRec* Session(const ZelSearchRec* q) { return q->session; }
  static bool Live(const ZelSearchRec*) { return true; }
};

struct ZelDocStreamRec;  // zeldocstream.cpp
template <>
struct ZelHandleKind<ZelDocStreamRec> {
  static constexpr uint32_t kTag = ZEL_H_DOCSTREAM;
  static ZelSessionRec* Session(const ZelDocStreamRec* d);
  static bool Live(const ZelDocStreamRec* d);
};

struct ZelKBRec;  // zelkb.cpp: live while its store is open
template <>
struct ZelHandleKind<ZelKBRec> {
  static constexpr uint32_t kTag = ZEL_H_KB;
  static ZelSessionRec* Session(const ZelKBRec* k);
  static bool Live(const ZelKBRec* k);
};

struct ZelAssistRec;  // zelassist.cpp: live while it has its session
template <>
struct ZelHandleKind<ZelAssistRec> {
  static constexpr uint32_t kTag = ZEL_H_ASSIST;
  static ZelSessionRec* Session(const ZelAssistRec* a);
  static bool Live(const ZelAssistRec* a);
};

struct ZelQParserRec;  // zelqparser.cpp: live while it has its session
template <>
struct ZelHandleKind<ZelQParserRec> {
  static constexpr uint32_t kTag = ZEL_H_QPARSER;
  static ZelSessionRec* Session(const ZelQParserRec* p);
  static bool Live(const ZelQParserRec* p);
};

// True for a live handle of its kind. A handle already freed (its memory
// may be gone) is refused before anything of it is read.
template <class Rec>
bool ZelHandleOk(const Rec* h) {
  using K = ZelHandleKind<Rec>;
  return h && !ZelObjFreed(h) && h->h.type == K::kTag && !h->h.link && K::Live(h);
}

// True for a handle of its kind whether live or queued for freeing: what
// the free of an output record takes of the handle the record names.
template <class Rec>
bool ZelHandleTagged(const Rec* h) {
  return h && !ZelObjFreed(h) && h->h.type == ZelHandleKind<Rec>::kTag;
}

// The instance behind a live handle, for its call's ZelCallScope; null for
// a bad handle (the call then fails its own guard).
template <class Rec>
ZelEngineRec* ZelEngineOf(const Rec* h) {
  if (!ZelHandleOk(h)) return nullptr;
  ZelSessionRec* s = ZelHandleKind<Rec>::Session(h);
  return s && !ZelObjFreed(s) && s->h.type == ZEL_H_SESSION && !s->h.link ? s->engine : nullptr;
}
// The instance of an output record that names its session.
template <class Out>
ZelEngineRec* ZelEngineOfOut(const Out* o) {
  return o && o->h.size >= sizeof *o ? ZelEngineOf(o->session) : nullptr;
}

// The guard of a call on a handle: the handle, the record (at least `min`
// bytes; 0: none taken), then the session and instance behind the handle.
// 0 or the code.
template <class Rec>
int ZelGuard(Rec* h, const void* rec = nullptr, size_t min = 0) {
  if (!ZelHandleOk(h)) return ZEL_ERR_HANDLE;
  if (min && !ZelRecordOk(rec, min)) return ZEL_ERR_RECORD;
  return ZelGuardSession(ZelHandleKind<Rec>::Session(h));
}

// The whole guard of a public call on a handle, then its worker under the
// instance's call lock (ZelLocked).
template <class Rec, class F>
int ZelGuardCall(Rec* h, const void* rec, size_t min, F worker) {
  ZelCallScope scope(ZelEngineOf(h));
  if (int rc = ZelGuard(h, rec, min)) return rc;
  return ZelLocked(ZelHandleKind<Rec>::Session(h)->engine, worker);
}
// The same for a call on a session (the most common kind).
template <class F>
int ZelSessionCall(ZelSessionRec* s, const void* rec, size_t min, F worker) {
  return ZelGuardCall(s, rec, min, worker);
}

// A public read whose result goes to `out`, to the record's callback
// (shape 10, with the result and its status), or to both. Runs the guard,
// the worker and the callback; a result that only the callback saw is
// freed with `free_out` when it returns.
template <class Arg, class Out, class Work, class FreeFn>
int ZelReadWithCallback(ZelSessionRec* s, const Arg* arg, Out** out, Work work,
                        FreeFn free_out) {
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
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

// What an administration call on a collection refuses besides a bad
// handle and a preferences file or older index (ZEL_ERR_KIND) or a
// read-only collection (ZEL_ERR_READONLY).
enum : unsigned {
  ZEL_ADMIN_NULL_FIELD = 1,  // no collection: ZEL_ERR_FIELD (else ZEL_ERR_HANDLE)
  ZEL_ADMIN_NO_MAP = 2,      // a combined collection (ZEL_ERR_KIND): it has
                             // no files of its own
  ZEL_ADMIN_ACTIVE = 4,      // a collection not active on disk
                             // (ZEL_ERR_COLLOPEN)
};
// 0 or the code; every refusal but the handle's is reported by message.
int ZelGuardAdminColl(_GsvRec* gsv, ZelCollectionRec* c, unsigned checks);

#endif  // ZEL_ENGINE_API_ZELGUARD_H
