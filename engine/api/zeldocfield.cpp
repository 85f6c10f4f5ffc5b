// Single field values of single documents: ZelDocWrite and ZelDocRead.
//
// Modes: 1 an integer, 2 raw bytes, 3 text (in the session's character
// set; imported on write, exported on read). Values go through the
// session's document list, so document fields ("$...", "#...") and the
// stored fields of the partitions are reached alike.
//
// A write to a field the document's partition stores is committed at once
// and the collection's descriptors are touched, so other engines see the
// new value when they next refresh. The write is a retained batch of the
// partition's database committed through its journal, so a process that
// dies before the commit ends leaves the old value. Crash points
// ("zel.docwrite.*"): the value written, not committed; committed, the
// descriptors not yet touched.
//
// Reads: mode 2 with a caller's buffer fills at most the buffer; without
// one the whole entry is read into a buffer the output owns (an empty
// entry counts 1 byte). Mode 3 reads into a work buffer of the given size
// (0: 1024) and exports it; without a caller's buffer the exported text is
// sized from what the export needs, so a character map that widens
// characters never cuts the text.
#include <cstring>
#include <new>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/index/chr.h"
#include "engine/index/dlst.h"
#include "engine/index/fwdrv.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace {

constexpr int kWorkSize = 1024;

enum : int32_t { kInt = ZEL_FIELD_INT, kRaw = ZEL_FIELD_RAW, kText = ZEL_FIELD_TEXT };

Dlst* ListOf(ZelSessionRec* s) { return static_cast<Dlst*>(s->engine->dlst_srvkey); }
VduCharMap* MapOf(ZelSessionRec* s) { return static_cast<VduCharMap*>(s->charmap); }

// The database of the document's partition when it stores the field, else
// null (a document field of the session, or a field the partition lacks).
VDB* StoringDb(_GsvRec* gsv, ZelSessionRec* s, uint32_t id, const char* field) {
  void* part = nullptr;
  int32_t index = 0;
  if (DlstEntGetPart(gsv, ListOf(s), int32_t(id), &part, &index) < 0 || !part) return nullptr;
  auto* p = static_cast<Partition*>(part);
  return p->ddd && VDBN_id_quiet(gsv, p->ddd, field) >= 0 ? p->ddd : nullptr;
}

int WriteValue(_GsvRec* gsv, ZelSessionRec* s, Dlst* list, const _ZelDocWriteArg& a) {
  switch (a.mode) {
    case kInt:
      return DlstEntWrInt(gsv, list, int32_t(a.id), a.field, a.value) < 0 ? MSG_FAIL : 0;
    case kRaw:
      return DlstEntWrRaw(gsv, list, int32_t(a.id), a.field, static_cast<const char*>(a.data),
                          int(a.length)) < 0
                 ? MSG_FAIL
                 : 0;
    default: {
      const char* t = a.data ? static_cast<const char*>(a.data) : "";
      char* in = MapOf(s) ? VduStrImport(gsv, MapOf(s), t) : VduStrCpy(gsv, t);
      if (!in) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
      int rc = DlstEntWrPrn(gsv, list, int32_t(a.id), a.field, in) < 0 ? MSG_FAIL : 0;
      VduStrFree(gsv, in);
      return rc;
    }
  }
}

// A write to a stored field is one retained batch of the partition's
// database, committed through its journal, then published by touching the
// collection's descriptors. 0 / -2.
int IZelDocWrite(ZelSessionRec* s, const _ZelDocWriteArg& a) {
  _GsvRec* gsv = s->engine->gsv;
  if (!a.field || !*a.field) return ZEL_ERR_FIELD;
  if (a.mode != kInt && a.mode != kRaw && a.mode != kText) return ZEL_ERR_POINTER;
  if (a.mode == kRaw && (a.length < 0 || (a.length && !a.data))) return ZEL_ERR_POINTER;
  Dlst* list = ListOf(s);
  if (!list) return MSG_FAIL;
  VDB* db = StoringDb(gsv, s, a.id, a.field);
  if (db && VDB_begin_retain(gsv, db) < 0) return MSG_FAIL;
  int rc = WriteValue(gsv, s, list, a);
  if (!db) return rc;
  if (rc == 0 && STEP_at(StepSite::ZEL_DOCWRITE_WRITTEN)) rc = MSG_FAIL;
  if (VDB_release_retain(gsv, db, rc == 0) < 0) rc = MSG_FAIL;
  if (rc == 0 && STEP_at(StepSite::ZEL_DOCWRITE_COMMITTED)) rc = MSG_FAIL;
  ZelCollectionRec* c = nullptr;
  if (rc == 0 && (ZelDocIdToIdx(s, a.id, &c) != 0 || ZelPddTouchPdds(c) < 0)) rc = MSG_FAIL;
  return rc;
}

// Mode 2: the raw entry.
int ReadRaw(_GsvRec* gsv, Dlst* list, const _ZelDocReadArg& a, _ZelDocReadOut* o) {
  long size = DlstEntSize(gsv, list, int32_t(a.id), a.field);
  if (size < 0) return MSG_FAIL;
  if (size == 0) size = 1;
  char* buf = static_cast<char*>(a.buf);
  long len = size;
  if (buf) {
    if (a.size < 0) return ZEL_ERR_POINTER;  // as for text: no room to speak of
    len = a.size < size ? long(a.size) : size;
  } else {
    buf = new (std::nothrow) char[size_t(size)];
    if (!buf) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
    o->owned = ZEL_YES;
  }
  o->data = buf;
  o->size = int32_t(size);
  o->length = int32_t(len);
  return DlstEntRdRaw(gsv, list, int32_t(a.id), a.field, buf, int(len)) < 0 ? MSG_FAIL : 0;
}

// Mode 3: the printable value, exported.
int ReadText(_GsvRec* gsv, ZelSessionRec* s, const _ZelDocReadArg& a, _ZelDocReadOut* o) {
  std::vector<char> work(size_t(a.size > 0 ? a.size : kWorkSize), 0);
  if (DlstEntRdPrn(gsv, ListOf(s), int32_t(a.id), a.field, work.data(), int(work.size()), 0) < 0)
    return MSG_FAIL;
  VduCharMap* map = MapOf(s);
  if (a.buf) {
    auto* out = static_cast<char*>(a.buf);
    if (a.size <= 0) return ZEL_ERR_POINTER;
    if (map)
      VduStrNExport(gsv, map, out, work.data(), a.size);
    else
      snprintf(out, size_t(a.size), "%s", work.data());
    o->data = out;
    o->size = o->length = int32_t(strlen(out));
    return 0;
  }
  int need = map ? VduStrNExport(gsv, map, nullptr, work.data(), 0) : int(strlen(work.data())) + 1;
  if (need < 1) need = 1;
  char* out = new (std::nothrow) char[size_t(need)];
  if (!out) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  if (map)
    VduStrNExport(gsv, map, out, work.data(), need);
  else
    memcpy(out, work.data(), size_t(need));
  o->data = out;
  o->owned = ZEL_YES;
  o->size = o->length = int32_t(strlen(out));
  return 0;
}

void FreeRead(_GsvRec* gsv, _ZelDocReadOut* o) {
  if (!o) return;
  ZelStrFree(gsv, o->field);
  if (o->owned == ZEL_YES) delete[] static_cast<char*>(o->data);
  ZelOutFreeX(gsv, o);
}

int IZelDocRead(ZelSessionRec* s, const _ZelDocReadArg& a, _ZelDocReadOut** out) {
  _GsvRec* gsv = s->engine->gsv;
  if (!a.field || !*a.field) return ZEL_ERR_FIELD;
  if (a.mode != kInt && a.mode != kRaw && a.mode != kText) return ZEL_ERR_POINTER;
  if (!zelSessionMaySee(s, a.id)) return ZEL_ERR_NOTFOUND;
  Dlst* list = ListOf(s);
  if (!list) return MSG_FAIL;
  auto* o = static_cast<_ZelDocReadOut*>(ZelOutAllocX(gsv, sizeof(_ZelDocReadOut)));
  if (!o) return MSG_FAIL;
  o->session = s;
  o->id = a.id;
  o->mode = a.mode;
  o->owned = ZEL_NO;
  int rc = (o->field = ZelStrDup(gsv, a.field)) ? 0 : MSG_FAIL;
  if (rc == 0 && a.mode == kInt) {
    intptr_t v = 0;
    rc = DlstEntRdInt(gsv, list, int32_t(a.id), a.field, &v) < 0 ? MSG_FAIL : 0;
    o->value = v;
  } else if (rc == 0) {
    rc = a.mode == kRaw ? ReadRaw(gsv, list, a, o) : ReadText(gsv, s, a, o);
  }
  if (rc != 0) {
    FreeRead(gsv, o);
    return rc;
  }
  *out = o;
  return 0;
}

}  // namespace

int ZelDocWrite(ZelSessionRec* s, const _ZelDocWriteArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = s->engine;
  int rc = ZelSysErrorX(e, IZelDocWrite(s, *arg));
  if (arg->cb)
    ZelMakeCallBackX(e->gsv, ZEL_CB_10, arg->cb, reinterpret_cast<intptr_t>(arg->cb_arg), 0, 0, 0,
                     rc);
  return rc;
}

int ZelDocRead(ZelSessionRec* s, const _ZelDocReadArg* arg, _ZelDocReadOut** out) {
  ZelCallScope scope(ZelEngineOf(s));
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  ZelEngineRec* e = s->engine;
  _ZelDocReadOut* o = nullptr;
  int rc = ZelSysErrorX(e, IZelDocRead(s, *arg, &o));
  if (cb) {
    ZelMakeCallBackX(e->gsv, ZEL_CB_10, arg->cb, reinterpret_cast<intptr_t>(arg->cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
    if (!out) FreeRead(e->gsv, o), o = nullptr;
  }
  if (out) *out = o;
  return rc;
}

namespace {

// The notes test of the word-index reader: the raw "_notes_fieldpara"
// value of a document, read through the instance's document list as
// ZelDocRead reads it; the output is the handle given back to release.
int NotesRead(_GsvRec* gsv, uint32_t doc, const uint8_t** value, size_t* len, void** handle) {
  ZelEngineRec* e = gsv ? gsv->engine : nullptr;
  if (!e || !e->root) return MSG_FAIL;
  _ZelDocReadArg a{};
  ZelRecInit(&a);
  a.id = doc;
  a.field = "_notes_fieldpara";
  a.mode = kRaw;
  _ZelDocReadOut* o = nullptr;
  if (IZelDocRead(e->root, a, &o) != 0 || !o) return MSG_FAIL;
  *value = static_cast<const uint8_t*>(o->data);
  *len = size_t(o->length);
  *handle = o;
  return 0;
}

void NotesRelease(_GsvRec* gsv, void* handle) { FreeRead(gsv, static_cast<_ZelDocReadOut*>(handle)); }

}  // namespace

void ZelDocFieldRegister() {
  static const FwNotesHooks kHooks = {NotesRead, NotesRelease};
  FwDid_set_notes_hooks(&kHooks);
}

int ZelDocReadFree(ZelSessionRec*, _ZelDocReadOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(o->session)) return rc;
  FreeRead(o->session->engine->gsv, o);
  return 0;
}
