// Gateway streams: opening, reading and freeing a driver's document
// stream, and the read-only fallback driver "KorvelStubROVgw".
//
// A read-out is a batch of token records of `stride` bytes (0: the size of
// _ZelToken); a batch of 0 records is the end of the stream. Token
// kinds are read as signed 16-bit values, so the fallback's single token
// of kind 0xFFFF reads as -1, the end of the data: a reader gets exactly
// one token and stops.
//
// With a session character map the stream hands out one token per
// read-out, its text converted into the engine's character set in the
// stream's own buffer (valid until the next read); the driver's end
// read-out is handed on unchanged. A chunk converts by its length: a NUL
// byte in it stays a NUL, and the text after it is converted too.
//
// A driver cuts its text into chunks (258 tokens) without regard to
// characters, so a character of more than one byte may straddle two
// chunks. When the map can say how many bytes at the end of a chunk begin
// a character the chunk does not complete (its optional ImportTail), the
// stream holds those bytes back and converts them at the front of the
// next chunk; a chunk that is all held back gives no token. Before any
// other token, and before the end of the stream, the held bytes go out
// as a chunk of their own (converted as the map converts a broken
// character), so no byte is lost.
//
// The fallback driver offers StreamNew, StreamRead and StreamFree only:
// StreamNew warns (-26238) with the field, the key and the owner's name;
// StreamRead always answers the same read-out of one end token.
#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelvgw.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/index/chr.h"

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

// --- Conversion through the session's character map -------------------------

const long kChunkStart = 1024;  // first conversion buffer (bytes per character is 1)

VduCharMap* MapOf(const VgwStream* st) { return static_cast<VduCharMap*>(st->charmap); }

// Makes the buffer at least `size` bytes, keeping its first `keep` bytes.
bool Grow(_GsvRec* gsv, VgwStream* st, long size, long keep = 0) {
  if (size <= st->bufsize) return true;
  auto* b = static_cast<char*>(HEAP_alloc_huge(gsv, gsv->heap0, size_t(size), kColour));
  if (!b) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), false;
  if (keep > 0) std::memcpy(b, st->buf, size_t(keep));
  if (st->buf) HEAP_free(gsv, gsv->heap0, st->buf);
  st->buf = b;
  st->bufsize = size;
  return true;
}

// The held bytes and `len` bytes of `src`, less (when `carry`) the bytes
// of a character they begin and do not complete, which become the held
// bytes. -2 when the map fails.
int JoinHeld(_GsvRec* gsv, VgwStream* st, const char* src, long len, bool carry,
             std::string* text) {
  text->assign(st->held, st->nheld);
  text->append(src, size_t(len));
  st->nheld = 0;
  long tail = carry ? VduStrImportTail(gsv, MapOf(st), text->data(), long(text->size())) : 0;
  if (tail < 0) return MSG_FAIL;
  if (tail > VGW_HELD_MAX) return 0;  // no character is that long: convert it all
  st->nheld = uint32_t(tail);
  std::memcpy(st->held, text->data() + text->size() - size_t(tail), size_t(tail));
  text->resize(text->size() - size_t(tail));
  return 0;
}

// Converts `text` into the stream's buffer by the map's call: the
// converted length, or -2. The call converts a NUL-ended text, so the
// text goes a run at a time between its NULs, and each NUL stays a NUL
// (as a table map and a gateway without a map keep it): the rest of a
// chunk is never lost behind a NUL. A run may need more room than the
// buffer has: the buffer is grown to what the map asks for and the run
// converted once more.
long ImportByCall(_GsvRec* gsv, VgwStream* st, const std::string& text) {
  long put = 0;
  for (size_t at = 0;;) {
    const char* run = text.c_str() + at;  // ends at the next NUL, or at the end
    size_t len = std::strlen(run);
    long rest = long(text.size() - at - len);  // the NUL after the run and what follows it
    if (!Grow(gsv, st, put + long(len) + rest + 1, put)) return MSG_FAIL;  // a byte for each left
    for (int round = 0;; round++) {
      long got = 0, room = st->bufsize - put;
      long need = VduStrNImportHuge(gsv, MapOf(st), st->buf + put, run, room, &got);
      if (need < 0) return MSG_FAIL;
      if (need <= room) {
        put += got;
        break;
      }
      if (round == 1 || !Grow(gsv, st, put + need + rest, put)) return MSG_FAIL;
    }
    at += len;
    if (at == text.size()) return put;
    st->buf[put++] = 0;  // room for it: the run's own NUL was written there
    at++;
  }
}

// Converts `len` bytes of gateway text (after the held bytes) into the
// stream's buffer: the converted length, or -2. A table map converts byte
// for byte; a map that converts by call goes through ImportByCall. With
// `carry`, a character cut by the end of the text is held back for the
// next chunk.
long ImportChunk(_GsvRec* gsv, VgwStream* st, const char* src, long len, bool carry) {
  VduCharMap* map = MapOf(st);
  if (const unsigned char* t = map->tables[VDU_IMPORT]) {
    if (!Grow(gsv, st, len + 1)) return MSG_FAIL;
    for (long i = 0; i < len; i++) st->buf[i] = char(t[uint8_t(src[i])]);
    st->buf[len] = 0;
    return len;
  }
  std::string text;
  if (JoinHeld(gsv, st, src, len, carry, &text) < 0) return MSG_FAIL;
  return ImportByCall(gsv, st, text);
}

// A NUL-ended text converted into the stream's last string. 0 / -2.
int ImportText(_GsvRec* gsv, VgwStream* st, intptr_t word, intptr_t* into) {
  VduStrFree(gsv, st->text);
  st->text = VduStrImport(gsv, MapOf(st), reinterpret_cast<const char*>(word));
  *into = reinterpret_cast<intptr_t>(st->text);
  return st->text ? 0 : MSG_FAIL;
}

// A (length, bytes) chunk: length 0 means NUL-ended; a negative length
// counts no bytes. 0 / -2.
int ImportCounted(_GsvRec* gsv, VgwStream* st, intptr_t length, intptr_t bytes, intptr_t* len_out,
                  intptr_t* bytes_out, bool carry = false) {
  const char* src = reinterpret_cast<const char*>(bytes);
  long len = src && length == 0 ? long(std::strlen(src)) : length < 0 ? 0 : long(length);
  long got = src ? ImportChunk(gsv, st, src, len, carry) : 0;
  if (got < 0) return MSG_FAIL;
  *len_out = got;
  *bytes_out = reinterpret_cast<intptr_t>(src ? st->buf : nullptr);
  return 0;
}

// The stream's own token from the driver's `in`, its text converted by
// kind. 0 / -2.
int ImportToken(_GsvRec* gsv, VgwStream* st, const _ZelToken* in) {
  _ZelToken& t = st->tok;
  t = {};
  t.kind = in->kind;
  const intptr_t* w = in->w;
  switch (in->kind) {
    case 256:
    case 257:
    case 301:
    case 302:
    case 303:
    case 304:
      return ImportText(gsv, st, w[0], &t.w[0]);
    case VGW_TOKEN_TEXT:
      return ImportCounted(gsv, st, w[0], w[1], &t.w[0], &t.w[1], true);
    case 313:
      t.w[2] = w[2];
      return ImportCounted(gsv, st, w[0], w[1], &t.w[0], &t.w[1]);
    case 308:
      t.w[1] = w[1], t.w[2] = w[2], t.w[3] = w[3];
      return ImportText(gsv, st, w[0], &t.w[0]);
    case VGW_TOKEN_EMBEDDED:
      t.w[0] = w[0], t.w[1] = w[1];
      if (w[2] < 0) {  // a single value word, no text: handed on as it is
        t.w[2] = w[2], t.w[3] = w[3];
        return 0;
      }
      return ImportCounted(gsv, st, w[2], w[3], &t.w[2], &t.w[3]);
    case 341:
      t.w[0] = w[0], t.w[1] = w[1];
      return 0;
    default:
      return 0;
  }
}

// The driver's next read-out, checked. 0 / -2.
int DriverRead(_GsvRec* gsv, VgwStream* st, _VgwStreamReadOut** out) {
  if (Call(gsv, st->driver, VGW_STREAM_READ, st->handle, out) < 0) return MSG_FAIL;
  // Tokens are read whole at every stride: a record narrower than a token
  // would be read past its end.
  if (!*out || !ZelRecordOk(*out, sizeof(_VgwStreamReadOut)) ||
      ((*out)->count && (!(*out)->tokens ||
                         ((*out)->stride && (*out)->stride < sizeof(_ZelToken))))) {
    *out = nullptr;
    ZelSysRecordError(gsv, ZEL_ERR_RECORD);
    return MSG_FAIL;
  }
  return 0;
}

// The held bytes alone as the stream's own text token. 0 / -2.
int FlushHeld(_GsvRec* gsv, VgwStream* st) {
  long got = ImportChunk(gsv, st, "", 0, false);
  if (got < 0) return MSG_FAIL;
  st->tok = {};
  st->tok.kind = VGW_TOKEN_TEXT;
  st->tok.w[0] = got;
  st->tok.w[1] = reinterpret_cast<intptr_t>(st->buf);
  return 0;
}

// With a map: one converted token per read-out; the driver's end (a
// read-out of no token) is handed on as it is, once the held bytes are
// out.
int ReadConverted(_GsvRec* gsv, VgwStream* st, _VgwStreamReadOut** out) {
  for (;;) {
    if (!st->cur || (st->cur->count && st->next >= st->cur->count)) {
      st->cur = nullptr;
      if (DriverRead(gsv, st, &st->cur) < 0) return MSG_FAIL;
      st->next = 0;
    }
    const _ZelToken* in = st->next < st->cur->count ? VgwToken(st->cur, st->next) : nullptr;
    bool text = in && in->kind == VGW_TOKEN_TEXT;
    if (st->nheld && !text) {
      if (FlushHeld(gsv, st) < 0) return MSG_FAIL;
    } else if (!in) {
      *out = st->cur;
      st->cur = nullptr;
      return 0;
    } else {
      st->next++;
      if (ImportToken(gsv, st, in) < 0) return MSG_FAIL;
      if (text && st->tok.w[0] == 0 && st->nheld) continue;  // all of it held back
    }
    st->one = {{sizeof st->one, ZEL_REC_MAGIC, ZEL_REC_VERSION}, sizeof(_ZelToken), 1, &st->tok};
    *out = &st->one;
    return 0;
  }
}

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
  st->charmap = s->charmap;
  _VgwStreamNewArg a = *arg;
  ZelRecInit(&a);
  a.driver_session = s->handle;
  st->docref = {};
  if (arg->docref) {
    st->docref = *static_cast<const VgwDocRef*>(arg->docref);
    a.docref = &st->docref;
  }
  char* key = nullptr;
  bool ok = true;
  if (st->charmap) {
    ok = Grow(gsv, st, kChunkStart);
    if (ok && arg->key) {
      key = VduStrExport(gsv, MapOf(st), arg->key);
      a.key = key;
      ok = key != nullptr;
    }
  }
  ok = ok && Call(gsv, st->driver, VGW_STREAM_NEW, s->handle, st, &a) >= 0;
  VduStrFree(gsv, key);
  if (!ok) {
    if (st->buf) HEAP_free(gsv, gsv->heap0, st->buf);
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
  return st->charmap ? ReadConverted(gsv, st, out) : DriverRead(gsv, st, out);
}

int VgwStreamFree(_GsvRec* gsv, VgwStream* st) {
  if (!st) return 0;
  int rc = 0;
  if (Has(st->driver, VGW_STREAM_FREE)) rc = Call(gsv, st->driver, VGW_STREAM_FREE, st->handle);
  st->docref.magic = 0;
  if (st->buf) HEAP_free(gsv, gsv->heap0, st->buf);
  VduStrFree(gsv, st->text);
  HEAP_free(gsv, gsv->heap0, st);
  return rc;
}
