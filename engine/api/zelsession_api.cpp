// The public session calls: each tests its arguments in the guard order of
// zel.h, runs its worker and passes the result through ZelSysErrorX (so a
// generic -2 becomes the code recorded during the call). The output record
// of ZelSessionGetInfo and what it holds are built here too.
//
// Every call runs its worker under the instance's call lock (ZelLocked,
// zel_engine.h); ZelSessionFree holds it too, and the lock outlives an
// instance freed with its last session until the call ends.
#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/config/pref.h"
#include "engine/index/chr.h"

namespace {

// Given in the argument's release field, this value makes IZelSessionGetInfo dump the heap before
// it allocates the record.
const int kReleaseDump = -99;
const char* const kRelease[] = {"Korvel engine 1.0", "interface 342"};

// The output record and, behind it, the kernel record it was made in.
struct InfoBlock {
  // Must stay the first member: ZelSessionGetInfoFree casts the record's address back to the
  // block, and FreeInfo passes that same address to ZelOutFreeX.
  _ZelSessionGetInfoOut out;
  _GsvRec* gsv;
  ZelEngineRec* engine;  // whose call lock the free holds
};

// Copies the array of handles, not what they point to. With n of 0 or less it succeeds and leaves
// the list untouched, so an empty list keeps the state the record was allocated with.
bool ListFrom(_GsvRec* gsv, ZelOutList* out, void* const* items, int n) {
  if (n <= 0) return true;
  out->items = static_cast<void**>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(void*) * n, HEAP_NOCOLOUR));
  if (!out->items) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return false;
  }
  memcpy(out->items, items, sizeof(void*) * n);
  out->count = static_cast<uint16_t>(n);
  return true;
}

bool ListFromArray(_GsvRec* gsv, ZelOutList* out, const ZelArray& a) {
  return ListFrom(gsv, out, a.items, a.count);
}

// A null text counts as success and leaves the field unset; false therefore means the copy failed,
// not that there was nothing to copy.
bool Str(_GsvRec* gsv, char** dst, const char* text) {
  if (!text) return true;
  return (*dst = ZelStrDup(gsv, text)) != nullptr;
}

// A copy of `text`, kept in the engine's characters, in the character map
// of the session (as it is when the session has none).
bool SessionStr(_GsvRec* gsv, const ZelSessionRec* s, char** dst, const char* text) {
  auto* map = static_cast<VduCharMap*>(s->charmap);
  if (!text || !map) return Str(gsv, dst, text);
  char* out = VduStrExport(gsv, map, text);
  if (!out) return false;
  // Copied once more because FreeInfo releases the record's strings with ZelStrFree, while an
  // exported string has to go back through VduStrFree.
  bool ok = Str(gsv, dst, out);
  VduStrFree(gsv, out);
  return ok;
}

// Also runs on a record that Fill gave up halfway, so it reads fields nobody has set; these must
// be zero from the allocation on. The handles inside the lists belong to the instance or its
// sessions and are left alone.
void FreeInfo(_GsvRec* gsv, _ZelSessionGetInfoOut* o) {
  for (int i = 0; o->release && i < o->release_count; i++)
    ZelStrFree(gsv, o->release[i]);
  HEAP_free_huge(gsv, gsv->heap0, o->release);
  for (char* s : {o->home, o->carda_set, o->data_path, o->log_file,
                  o->import_datefmt, o->export_datefmt, o->user_name,
                  o->security_query, o->charmap})
    ZelStrFree(gsv, s);
  for (ZelOutList* l : {&o->colls, &o->all_kbs, &o->colls2, &o->searched,
                        &o->searches, &o->qparsers, &o->fields, &o->own_kbs,
                        &o->kbs_in_order})
    HEAP_free_huge(gsv, gsv->heap0, l->items);
  // Goes last, since the pointers released above are stored in this block.
  ZelOutFreeX(gsv, o);
}

bool Release(_GsvRec* gsv, _ZelSessionGetInfoOut* o) {
  // Taken from the table, so a line added to kRelease is reported without a change here.
  const int n = int(sizeof kRelease / sizeof *kRelease);
  o->release = static_cast<char**>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(char*) * n, HEAP_NOCOLOUR));
  if (!o->release) return false;
  o->release_count = n;
  for (int i = 0; i < n; i++)
    if (!Str(gsv, &o->release[i], kRelease[i])) return false;
  return true;
}

// All knowledge bases: the session's, then the root session's.
bool AllKbs(_GsvRec* gsv, ZelSessionRec* s, _ZelSessionGetInfoOut* o) {
  ZelArray all{};
  bool ok = ZelArrayCopyX(gsv, 0, &all, s->kbs.count, s->kbs.items) == 0;
  ZelSessionRec* root = s->engine->root;
  // The test against s keeps the root session from listing its own knowledge bases twice. A
  // spawned session with 2 and a root with 3 give 5 entries; asked of the root itself, the result
  // is 3.
  for (int i = 0; ok && root && root != s && i < root->kbs.count; i++)
    ok = ZelArrayAppendX(gsv, &all, root->kbs.items[i]) == 0;
  ok = ok && ListFromArray(gsv, &o->all_kbs, all);
  ZelArrayFree(gsv, &all);
  return ok;
}

bool Lists(_GsvRec* gsv, ZelSessionRec* s, const _ZelSessionGetInfoArg& a,
           _ZelSessionGetInfoOut* o) {
  ZelEngineRec* e = s->engine;
  bool ok = true;
  // This list and colls2 come from the instance and are the same whichever session asks; searched
  // below is the session's own.
  if (ok && a.colls == ZEL_YES) ok = ListFromArray(gsv, &o->colls, e->coll_array);
  if (ok && a.colls2 == ZEL_YES) ok = ListFromArray(gsv, &o->colls2, e->coll_array2);
  if (ok && a.searched == ZEL_YES) ok = ListFromArray(gsv, &o->searched, s->collections);
  if (ok && a.searches == ZEL_YES) {
    ZelArray arr{};
    // Searches form a linked chain, so they are gathered into a temporary array first; it is freed
    // whether or not the copy succeeds.
    ok = ZelArrayComposeX(gsv, s->searches, &arr) == 0 &&
         ListFromArray(gsv, &o->searches, arr);
    ZelArrayFree(gsv, &arr);
  }
  if (ok && a.qparsers == ZEL_YES) ok = ListFromArray(gsv, &o->qparsers, s->qparsers);
  if (ok && a.fields == ZEL_YES) {
    ok = ListFromArray(gsv, &o->fields, s->fields);
    // Each item points to a binding whose first member is the field pointer, and is replaced by
    // that pointer. This changes the copy in the record, not s->fields, and depends on the field
    // staying first in the binding.
    for (int i = 0; ok && i < o->fields.count; i++)  // each binding's field
      o->fields.items[i] = *static_cast<void**>(o->fields.items[i]);
  }
  if (ok && a.all_kbs == ZEL_YES) ok = AllKbs(gsv, s, o);
  if (ok && a.own_kbs == ZEL_YES) ok = ListFromArray(gsv, &o->own_kbs, s->opened_kbs);
  if (ok && a.kbs_in_order == ZEL_YES) ok = ListFromArray(gsv, &o->kbs_in_order, s->kbs);
  return ok;
}

bool Fill(_GsvRec* gsv, ZelSessionRec* s, const _ZelSessionGetInfoArg& a,
          _ZelSessionGetInfoOut* o) {
  ZelEngineRec* e = s->engine;
  o->version = ZEL_INTERFACE_VERSION;
  o->kernel_flags = gsv->debug;
  o->out_mask = e->out_mask;
  o->log_mask = e->log_mask;
  o->session = s;
  o->appdata = s->appdata;
  o->default_qparser = s->default_qparser;
  o->security_level = s->security_level;
  o->status_flags = s->status_flags;
  if (a.release == ZEL_YES && !Release(gsv, o)) return false;
  // The chain stops at the first failed copy and leaves the rest unset; the caller then frees what
  // was made. A session without a map of its own reports "850".
  return Str(gsv, &o->home, e->home) && Str(gsv, &o->carda_set, e->carda_set) &&
         Str(gsv, &o->data_path, e->data_path) &&
         Str(gsv, &o->log_file, e->log_name) &&
         Str(gsv, &o->import_datefmt, PREF_get_value_string(gsv, "datefmt")) &&
         Str(gsv, &o->export_datefmt, PREF_get_value_string(gsv, "date_export")) &&
         SessionStr(gsv, s, &o->user_name, s->user_name) &&
         SessionStr(gsv, s, &o->security_query, s->security_query) &&
         Str(gsv, &o->charmap, s->charmap_name ? s->charmap_name : "850") &&
         Lists(gsv, s, a, o);
}

}  // namespace

int IZelSessionGetInfo(_GsvRec* gsv, ZelSessionRec* s,
                       const _ZelSessionGetInfoArg* arg,
                       _ZelSessionGetInfoOut** out) {
  _ZelSessionGetInfoArg a{};
  // A shorter record leaves zeros in the tail of the copy, and a longer one is cut to the size
  // known here.
  memcpy(&a, arg, arg->h.size < sizeof a ? arg->h.size : sizeof a);
  if (a.release == kReleaseDump) HEAP_dump(gsv, nullptr);
  auto* blk = static_cast<InfoBlock*>(ZelOutAllocX(gsv, sizeof(InfoBlock)));
  _ZelSessionGetInfoOut* o = blk ? &blk->out : nullptr;
  int rc = MSG_FAIL;
  if (o) {
    // The free call receives nothing but the record, so the heap and the lock it needs are
    // remembered behind it.
    blk->gsv = gsv;
    blk->engine = ZelEngineOf(s);
    o->h.size = sizeof *o;
    if (Fill(gsv, s, a, o)) {
      rc = 0;
    } else {
      ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
      FreeInfo(gsv, o);
      o = nullptr;
    }
  }
  // The callback is also called on failure, with a null record and ZEL_ERR_NOMEM. The record lives
  // just for the callback: it is freed right after, and out is not written, so the caller gets
  // null back.
  if (a.cb) {
    int status = rc == 0 ? 0 : ZEL_ERR_NOMEM;
    ZelMakeCallBackX(gsv, ZEL_CB_10, a.cb, reinterpret_cast<intptr_t>(a.cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, status);
    if (o) FreeInfo(gsv, o);
    return rc;
  }
  *out = o;
  return rc;
}

// No session exists yet to guard or to take a lock from, and IZelSessionNew has already passed its
// errors through ZelSysErrorX. A null arg is let through; a given one must have at least the full
// record size.
int ZelSessionNew(ZelSessionRec** out, _ZelSessionNewArg* arg) {
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (arg && arg->h.size < sizeof(_ZelSessionNewArg)) return ZEL_ERR_RECORD;
  return static_cast<int16_t>(IZelSessionNew(out, arg));
}

// The new session inherits from s, which is passed on as the parent. Clearing *out before the
// other checks means a refused call leaves null there.
int ZelSessionSpawn(ZelSessionRec* s, ZelSessionRec** out,
                    const _ZelSessionSpawnArg* arg) {
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (!ZelRecordOk(arg, sizeof *arg)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(s)) return rc;
  ZelEngineRec* e = s->engine;
  return ZelLocked(e, [&] { return IZelSessionSpawn(e->gsv, e, s, out, arg); });
}

int ZelSessionGetInfo(ZelSessionRec* s, const _ZelSessionGetInfoArg* arg,
                      _ZelSessionGetInfoOut** out) {
  // The size is tested before cb is read, so a short record is not read past its end. Such a
  // record with a null out yields ZEL_ERR_POINTER, not ZEL_ERR_RECORD.
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = s->engine;
  // The worker writes here because out may be null when a callback is given.
  _ZelSessionGetInfoOut* tmp = nullptr;
  int rc = ZelLocked(e, [&] { return IZelSessionGetInfo(e->gsv, s, arg, &tmp); });
  if (out) *out = tmp;
  return rc;
}

// Takes a record returned through out, while its instance still exists, because the heap is
// reached through the stored pointers. A record seen in a callback must not be passed here, as the
// worker frees that one itself.
int ZelSessionGetInfoFree(_ZelSessionGetInfoOut* out) {
  if (!ZelRecordOk(out, sizeof *out)) return ZEL_ERR_RECORD;
  auto* blk = reinterpret_cast<InfoBlock*>(out);
  ZelCallScope scope(blk->engine);
  FreeInfo(blk->gsv, out);
  return 0;
}

// Accepts records from kZelSetInfoMinSize up; fields beyond a short record count as zero, which
// leaves those settings unchanged.
int ZelSessionSetInfo(ZelSessionRec* s, const _ZelSessionSetInfoArg* arg) {
  if (int rc = ZelGuard(s, arg, kZelSetInfoMinSize)) return rc;
  ZelEngineRec* e = s->engine;
  return ZelLocked(e, [&] { return IZelSessionSetInfo(e->gsv, s, arg); });
}

// The worker may release the session and, with the last one, the instance, so neither may be
// touched after it returns. During a callback or another session's release, the session is put on
// the deferred-free list instead.
int ZelSessionFree(ZelSessionRec* s) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s)) return rc;
  return static_cast<int16_t>(IZelSessionFree(s->engine->gsv, s));
}

// Returns 1 when no search step ran and ZelPrepService reported 1, in which case service is
// requested again after 30000 ms. A pass that ran a search step returns 0; a call from inside a
// callback or another service pass gets ZEL_ERR_BUSY.
int ZelService(ZelSessionRec* s) {
  if (int rc = ZelGuard(s)) return rc;
  ZelEngineRec* e = s->engine;
  return ZelLocked(e, [&] { return IZelService(e->gsv, s); });
}

// Null when the guard refuses the session. The lock ends with this call and does not cover later
// use of the pointer.
_GsvRec* ZelSessionGetGsv(ZelSessionRec* s) {
  ZelCallScope scope(ZelEngineOf(s));
  return ZelGuard(s) == 0 ? s->engine->gsv : nullptr;
}
