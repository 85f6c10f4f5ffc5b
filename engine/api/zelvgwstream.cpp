// Gateway streams: opening, reading and freeing a driver's document
// stream, and the read-only fallback driver "KorvelStubROVgw".
//
// A read-out is a batch of token records of `stride` bytes (0: the size of
// _ZelToken); a batch of 0 records is the end of the stream. Token
// kinds are read as signed 16-bit values, so the fallback's single token
// of kind 0xFFFF reads as -1, the end of the data: a reader gets exactly
// one token and stops.
//
// The fallback driver offers StreamNew, StreamRead and StreamFree only:
// StreamNew warns (-26238) with the field, the key and the owner's name;
// StreamRead always answers the same read-out of one end token.
#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"

namespace {

const int kColour = 13;

template <class... A>
int Call(_GsvRec* gsv, Driver* d, int slot, A... a) {
  intptr_t args[3] = {intptr_t(a)...};
  const int shape = sizeof...(A) == 1 ? ZEL_CB_8 : sizeof...(A) == 2 ? ZEL_CB_12 : ZEL_CB_16;
  return ZelMakeCallBackX(gsv, shape, reinterpret_cast<ZelAnyFn>(d->slots[slot]),
                          reinterpret_cast<intptr_t>(d->appdata), args[0], args[1], args[2], 0);
}
bool Has(const Driver* d, int slot) { return d && d->slots && d->slots[slot]; }

// --- The read-only fallback driver ------------------------------------------

_ZelToken g_end_token = {VGW_TOKEN_END, {0, 0, 0, 0}};
_VgwStreamReadOut g_end_out = {{sizeof(_VgwStreamReadOut), ZEL_REC_MAGIC, ZEL_REC_VERSION},
                               sizeof(_ZelToken),
                               1,
                               &g_end_token};
char g_empty_stream;  // the shared empty stream of every fallback session

int StubStreamNew(intptr_t, intptr_t, intptr_t stream, intptr_t arg) {
  auto* st = reinterpret_cast<VgwStream*>(stream);
  auto* a = reinterpret_cast<const _VgwStreamNewArg*>(arg);
  VgwSession* s = st->session;
  MSG_message(s->pkg->gsv, MC_WARNING, MN_ZEL_VGW_STUB_STREAM, a->field ? a->field : "",
              a->key ? a->key : "", vgwOwnerName(s->owner, s->owner_is_coll));
  st->handle = &g_empty_stream;
  return 0;
}

int StubStreamRead(intptr_t, intptr_t, intptr_t out) {
  *reinterpret_cast<_VgwStreamReadOut**>(out) = &g_end_out;
  return 0;
}

int StubStreamFree(intptr_t, intptr_t) { return 0; }

const DriverAttr kStubAttrs[] = {{kVgwKind, nullptr},
                                 {"StreamNew", reinterpret_cast<void*>(StubStreamNew)},
                                 {"StreamRead", reinterpret_cast<void*>(StubStreamRead)},
                                 {"StreamFree", reinterpret_cast<void*>(StubStreamFree)},
                                 {nullptr, nullptr}};

}  // namespace

const DriverRegistryEntry VgwStubRODriver = {kVgwStubName, kStubAttrs};

const _ZelToken* VgwToken(const _VgwStreamReadOut* out, uint32_t i) {
  uint32_t stride = out->stride ? out->stride : sizeof(_ZelToken);
  return reinterpret_cast<const _ZelToken*>(reinterpret_cast<const char*>(out->tokens) +
                                                size_t(stride) * i);
}

int VgwTokenKind(const _VgwStreamReadOut* out, uint32_t i) {
  return int16_t(VgwToken(out, i)->kind);
}

int VgwStreamNew(_GsvRec* gsv, VgwTable* t, VgwStream** out, _VgwStreamNewArg* arg) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  VgwSession* s = t ? t->session : nullptr;
  if (!arg || !s || !Has(s->driver, VGW_STREAM_NEW)) return MSG_FAIL;
  auto* st = static_cast<VgwStream*>(HEAP_alloc(gsv, gsv->heap0, sizeof(VgwStream), kColour));
  if (!st) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  st->table = t;
  st->session = s;
  st->driver = s->driver;
  _VgwStreamNewArg a = *arg;
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.driver_session = s->handle;
  st->docref = {};
  if (arg->docref) {
    st->docref = *static_cast<const VgwDocRef*>(arg->docref);
    a.docref = &st->docref;
  }
  if (Call(gsv, st->driver, VGW_STREAM_NEW, s->handle, st, &a) < 0) {
    HEAP_free(gsv, gsv->heap0, st);
    return MSG_FAIL;
  }
  *out = st;
  return 0;
}

int VgwStreamRead(_GsvRec* gsv, VgwStream* st, _VgwStreamReadOut** out) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  if (!st || !Has(st->driver, VGW_STREAM_READ)) return MSG_FAIL;
  if (Call(gsv, st->driver, VGW_STREAM_READ, st->handle, out) < 0) return MSG_FAIL;
  if (!*out || !ZelRecordOk(*out, sizeof(_VgwStreamReadOut)) ||
      ((*out)->count && !(*out)->tokens)) {
    *out = nullptr;
    ZelSysRecordError(gsv, ZEL_ERR_RECORD);
    return MSG_FAIL;
  }
  return 0;
}

int VgwStreamFree(_GsvRec* gsv, VgwStream* st) {
  if (!st) return 0;
  int rc = 0;
  if (Has(st->driver, VGW_STREAM_FREE)) rc = Call(gsv, st->driver, VGW_STREAM_FREE, st->handle);
  st->docref.magic = 0;
  HEAP_free(gsv, gsv->heap0, st);
  return rc;
}
