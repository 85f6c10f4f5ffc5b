// Field access over gateway columns and the document-list type 3
// "SrvSesKey".
//
// A field that is one of the collection's gateway columns (its
// "DOCUMENTS" table) is read, written or streamed through the gateway by
// the document's key, the field "ZelVgwKey"; every other field is served
// by the collection's own storage.
//
// SrvSesKey: entries are session document ids (the collection number - 1
// in the top 8 bits); parent type 5 (partition key). Fields that begin
// with "$" or "#" are list fields, which this list does not hold: -2.
//
// ZelVgwDocRead: a driver reads a field of the document its stream
// belongs to through the document reference handed to it (VgwDocRef, with
// a magic word so a stale or foreign pointer gives -11, not a crash).
#include <strings.h>

#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/dstr.h"
#include "engine/index/part.h"

namespace {

enum : int {
  KEY_SIZE = 257,      // printed "ZelVgwKey" value: 256 bytes and a NUL
  LIST_KIND_TEXT = 2,  // list field kinds of the column types
  LIST_KIND_STREAM = 4,
  ACCESS_MODES = 11,
};
const char* const kAllOnes = reinterpret_cast<const char*>(~uintptr_t(0));

// The document key: the caller's, else the entry's printed "ZelVgwKey".
const char* KeyOf(_GsvRec* gsv, Dlst* list, int32_t entry, const char* key, char* buf) {
  if (key) return key;
  buf[0] = 0;
  if (!list || DlstEntRdPrn(gsv, list, entry, kVgwKeyField, buf, KEY_SIZE, 0) < 0 || !buf[0])
    return nullptr;
  return buf;
}

void CopyOut(const char* text, DlstAccess* a) {
  if (!a->buf || a->len <= 0) return;
  size_t n = text ? strlen(text) : 0;
  if (n >= size_t(a->len)) n = size_t(a->len) - 1;
  if (n) memcpy(a->buf, text, n);
  a->buf[n] = 0;
}

int ReadPrinted(_GsvRec* gsv, VgwTable* t, const char* key, const char* field, DlstAccess* a) {
  _VgwReadArg r{};
  ZelRecInit(&r);
  r.nkeys = 1;
  r.keys = &key;
  r.ncols = 1;
  r.cols = &field;
  VgwReadResult* got = nullptr;
  if (VgwTableRead(gsv, t, &r, &got) < 0 || !got) return MSG_FAIL;
  int rc = got->nrows && got->ncols && got->values ? 0 : MSG_FAIL;
  if (rc == 0) CopyOut(got->values[0], a);
  VgwTableReadFree(gsv, t, got);
  return rc;
}

int WritePrinted(_GsvRec* gsv, VgwTable* t, const char* key, const char* field, DlstAccess* a) {
  _VgwUpdateArg u{};
  ZelRecInit(&u);
  const char* value = a->text ? a->text : "";
  u.nrows = 1;
  u.keys = &key;
  u.ncols = 1;
  u.cols = &field;
  u.values = &value;
  return VgwTableUpdate(gsv, t, &u) < 0 ? MSG_FAIL : 0;
}

int OpenStream(_GsvRec* gsv, Dlst* list, int32_t entry, ZelCollectionRec* c, const char* key,
               const char* field, DlstAccess* a) {
  VgwDocRef ref{VGW_DOCREF_MAGIC, gsv, list, entry, c};
  _VgwStreamNewArg s{};
  ZelRecInit(&s);
  s.coll_word = c->appdata;
  s.owner = c;
  s.field = field;
  s.key = key;
  s.docref = &ref;  // VgwStreamNew keeps its own copy
  intptr_t flags = 0;
  if (list && DlstGetInfo(gsv, list, DLST_I_FLAG32, &flags) == 0 && (flags & 1)) s.flags = 1;
  Dstr* d = nullptr;
  if (DstrVgwCreate(gsv, &d, c->vgw_table, &s) < 0 || !d) return MSG_FAIL;
  a->stream = d;
  return 0;
}

// ------------------------------------------------- type 3 "SrvSesKey"

// The open collection of a session document id, or null. The type's
// singleton list carries the engine in its user word.
ZelCollectionRec* CollOfDoc(_GsvRec* gsv, int32_t id) {
  Dlst* self = DlstLookup(gsv, DLST_T_SESKEY);
  auto* e = self ? reinterpret_cast<ZelEngineRec*>(self->user) : nullptr;
  if (!e) return nullptr;
  int32_t number = int32_t(uint32_t(id) >> 24) + 1;
  for (int i = 0; i < e->coll_array.count; i++) {
    auto* c = static_cast<ZelCollectionRec*>(e->coll_array.items[i]);
    if (c && c->number == number) return c;
  }
  return nullptr;
}

int srvkey_Find(_GsvRec*, Dlst*, int32_t key, int32_t* base) {
  *base = key;
  return key ? 0 : MSG_FAIL;
}

int32_t srvkey_EntGetBase(_GsvRec* gsv, Dlst*, int32_t key) {
  Partition* p = nullptr;
  uint32_t index = 0;
  if (PartBySes(gsv, uint32_t(key), &p, &index) < 0 || !p) return 0;
  return int32_t(uint32_t(p->pnum) << 16 | index);
}

int srvkey_EntAccess(_GsvRec* gsv, Dlst* l, int32_t id, const char* field, int mode,
                     DlstAccess* a) {
  if (!field) return MSG_FAIL;
  if (field[0] == '$' || field[0] == '#') return DfldAccess(gsv, field, uint32_t(id), mode, a);
  ZelCollectionRec* c = CollOfDoc(gsv, id);
  if (c && c->vgw_table) {
    const VgwColumn* col = VgwUtlColInfo(gsv, c->vgw_table, field);
    if (col && !(mode == DLST_A_RDPRN && col->type == VGW_COL_STREAM))
      return VgwUtlAccess(gsv, l, id, c, nullptr, field, mode, a);
  }
  int32_t base = l->base ? srvkey_EntGetBase(gsv, l, id) : 0;
  if (!base) return MSG_FAIL;
  return l->base->m->EntAccess(gsv, l->base, base, field, mode, a);
}

// A document field's stored values over session documents first ..
// first + count - 1: width 1 a bit array, 8 a byte array (see dfld.h).
int srvkey_RngRdInt(_GsvRec* gsv, Dlst*, int32_t first, int32_t count, const char* field, void* buf,
                    int width) {
  if (!field || count < 0) return MSG_FAIL;
  return DfldRngRdInt(gsv, field, uint32_t(first), uint32_t(count), buf, width);
}
int srvkey_RngWrInt(_GsvRec* gsv, Dlst*, int32_t first, int32_t count, const char* field,
                    const void* buf, int width) {
  if (!field || count < 0) return MSG_FAIL;
  return DfldRngWrInt(gsv, field, uint32_t(first), uint32_t(count), buf, width);
}

const DlstFtab kSrvSesKey = {
    DLST_T_SESKEY,
    DLST_T_PRTKEY,
    0,
    1,
    kZelDlstSrvSesKey,
    {nullptr, nullptr, nullptr, srvkey_Find, nullptr, srvkey_EntGetBase, nullptr, srvkey_EntAccess,
     nullptr, srvkey_RngRdInt, srvkey_RngWrInt}};

}  // namespace

int VgwUtlAccess(_GsvRec* gsv, Dlst* list, int32_t entry, ZelCollectionRec* c, const char* key,
                 const char* field, int mode, DlstAccess* a) {
  VgwTable* t = c ? c->vgw_table : nullptr;
  const VgwColumn* col = t ? VgwUtlColInfo(gsv, t, field) : nullptr;
  if (!col || !a || mode < 0 || mode >= ACCESS_MODES) return MSG_FAIL;
  if (mode == DLST_A_FTYPE || mode == DLST_A_TYPERD) {
    if (col->type != VGW_COL_TEXT && col->type != VGW_COL_STREAM) return MSG_FAIL;
    a->ftype = uint8_t(col->type == VGW_COL_TEXT ? LIST_KIND_TEXT : LIST_KIND_STREAM);
    if (mode == DLST_A_FTYPE) return 0;
  }
  if (mode == DLST_A_SIZE) return col->maxlen;
  if (mode == DLST_A_DSPFNAME) return CopyOut(kZelFNameVgwStream, a), 0;
  if (mode != DLST_A_TYPERD && mode != DLST_A_RDPRN && mode != DLST_A_WRPRN &&
      mode != DLST_A_STREAM)
    return MSG_FAIL;
  char buf[KEY_SIZE];
  const char* k = KeyOf(gsv, list, entry, key, buf);
  if (!k) return MSG_FAIL;
  if (mode == DLST_A_WRPRN) return WritePrinted(gsv, t, k, col->name, a);
  if (mode == DLST_A_STREAM) return OpenStream(gsv, list, entry, c, k, col->name, a);
  return ReadPrinted(gsv, t, k, col->name, a);
}

void SrvKeyRegister() { DlstRegisterType(&kSrvSesKey); }
void srvkey_LinkMe() {}

int IZelVgwDocRead(_GsvRec* gsv, const VgwDocRef* ref, const char* field, char* buf, int len) {
  if (!buf || len <= 0) return MSG_FAIL;
  buf[0] = 0;
  if (field == kAllOnes) field = kVgwKeyField;
  return DlstEntRdPrn(gsv, ref->list, ref->entry, field, buf, len, 0) < 0 ? MSG_FAIL : 0;
}

int ZelVgwDocRead(void* docref, const char* field, char* buf, int len) {
  auto* ref = static_cast<const VgwDocRef*>(docref);
  if (!ref || ref->magic != VGW_DOCREF_MAGIC || !ref->coll || !ref->coll->session)
    return ZEL_ERR_HANDLE;
  ZelEngineRec* e = ref->coll->session->engine;
  if (!e || e->h.type != ZEL_H_ENGINE || !e->gsv) return ZEL_ERR_HANDLE;
  if (e->terminated) return ZEL_ERR_TERMINATED;
  return ZelLocked(e, [&] { return IZelVgwDocRead(e->gsv, ref, field, buf, len); });
}
