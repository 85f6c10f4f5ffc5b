// Language drivers: a driver of kind "Lng" gives an instance its
// character tables and string functions (ZelLanguageBind).
//
// The driver's attributes, by name (LngMethodNames, in this order):
//   "CtypeTable" "ToupperTable" "TolowerTable" "SortTable"
//       256-byte tables (a table the driver lacks stays as installed);
//   "Uppercpy" "Stemcpy"   fn(dest, src, size): shape 10 (dest, src, size
//                          as the 16-bit word), the copy's length;
//   "Soundex"              fn(word, 0): the 32-bit sound-alike code, called
//                          directly (the callback path cuts results to 16
//                          bits);
//   "SoundexStr"           fn(code, buffer): shape 8, the printable code
//                          into a buffer of the instance (64 bytes);
//   "Strcmp" "Stricmp"     fn(a, b): shape 8;
//   "Strncmp" "Strnicmp"   fn(a, b, n): shape 10;
//   "CharsetName"          the character set's name (else the entry's).
// For each function the driver has, the installed character set gets an
// engine function that calls it; the others keep the set's own. The
// connected driver is kept in the instance's state slot and disconnected
// when the instance ends or another driver is bound.
#include <cstring>
#include <new>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/text/str.h"

namespace {

enum Method : int {
  kCtype,
  kToupper,
  kTolower,
  kSort,
  kUppercpy,
  kStemcpy,
  kSoundex,
  kSoundexStr,
  kStrcmp,
  kStrncmp,
  kStricmp,
  kStrnicmp,
  kCharsetName,
  kMethods
};
const char* const kLngMethodNames[kMethods + 1] = {
    "CtypeTable", "ToupperTable", "TolowerTable", "SortTable", "Uppercpy", "Stemcpy",     "Soundex",
    "SoundexStr", "Strcmp",       "Strncmp",      "Stricmp",   "Strnicmp", "CharsetName", nullptr};
constexpr char kKind[] = "Lng";
constexpr int kNameMax = 31;

struct LngState {
  Driver* driver = nullptr;
  char soundex[64] = {};
};

int g_slot = -1;

LngState* State(_GsvRec* gsv) { return static_cast<LngState*>(UTL_state(gsv, g_slot)); }

ZelAnyFn Fn(_GsvRec* gsv, Method m) {
  LngState* st = State(gsv);
  if (!st || !st->driver || st->driver->nslots <= m) return nullptr;
  return reinterpret_cast<ZelAnyFn>(st->driver->slots[m]);
}

intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

int Uppercpy(_GsvRec* gsv, char* dest, const char* src, int size) {
  return ZelMakeCallBackX(gsv, ZEL_CB_10, Fn(gsv, kUppercpy), P(dest), P(src), 0, 0, size);
}
int Stemcpy(_GsvRec* gsv, char* dest, const char* word, int size) {
  return ZelMakeCallBackX(gsv, ZEL_CB_10, Fn(gsv, kStemcpy), P(dest), P(word), 0, 0, size);
}
long Soundex(_GsvRec* gsv, const char* word) {
  auto fn = reinterpret_cast<int32_t (*)(intptr_t, intptr_t)>(Fn(gsv, kSoundex));
  return fn ? long(fn(P(word), 0)) : 0;
}
const char* SoundexStr(_GsvRec* gsv, long code) {
  LngState* st = State(gsv);
  if (!st) return "";
  memset(st->soundex, 0, sizeof st->soundex);
  ZelMakeCallBackX(gsv, ZEL_CB_8, Fn(gsv, kSoundexStr), intptr_t(code), P(st->soundex), 0, 0, 0);
  st->soundex[sizeof st->soundex - 1] = 0;
  return st->soundex;
}
int Strcmp(_GsvRec* gsv, const char* a, const char* b) {
  return ZelMakeCallBackX(gsv, ZEL_CB_8, Fn(gsv, kStrcmp), P(a), P(b), 0, 0, 0);
}
int Stricmp(_GsvRec* gsv, const char* a, const char* b) {
  return ZelMakeCallBackX(gsv, ZEL_CB_8, Fn(gsv, kStricmp), P(a), P(b), 0, 0, 0);
}
int Strncmp(_GsvRec* gsv, const char* a, const char* b, int n) {
  return ZelMakeCallBackX(gsv, ZEL_CB_10, Fn(gsv, kStrncmp), P(a), P(b), 0, 0, n);
}
int Strnicmp(_GsvRec* gsv, const char* a, const char* b, int n) {
  return ZelMakeCallBackX(gsv, ZEL_CB_10, Fn(gsv, kStrnicmp), P(a), P(b), 0, 0, n);
}

void CopyTable(unsigned char* to, const unsigned char* installed, void* from) {
  memcpy(to, from ? from : installed, 256);
}

// The character set the driver gives.
void Fill(_GsvRec* gsv, Driver* d, StrCharset* cs) {
  const StrCharset* now = STR_cs(gsv);
  void* const* v = d->slots;
  const char* name = v[kCharsetName] ? static_cast<const char*>(v[kCharsetName]) : d->entry;
  strncpy(cs->name, name && *name ? name : kKind, kNameMax);
  CopyTable(cs->ctype, now->ctype, v[kCtype]);
  CopyTable(cs->toupper, now->toupper, v[kToupper]);
  CopyTable(cs->tolower, now->tolower, v[kTolower]);
  CopyTable(cs->sort, now->sort, v[kSort]);
  if (v[kUppercpy]) cs->uppercpy = Uppercpy;
  if (v[kStemcpy]) cs->stemcpy = Stemcpy;
  if (v[kSoundex]) cs->soundex = Soundex;
  if (v[kSoundexStr]) cs->soundex_string = SoundexStr;
  if (v[kStrcmp]) cs->strcmp = Strcmp;
  if (v[kStrncmp]) cs->strncmp = Strncmp;
  if (v[kStricmp]) cs->stricmp = Stricmp;
  if (v[kStrnicmp]) cs->strnicmp = Strnicmp;
}

void Release(_GsvRec* gsv) {
  LngState* st = State(gsv);
  if (!st) return;
  if (st->driver) DRVR_disconnect(gsv, st->driver);
  delete st;
  UTL_set_state(gsv, g_slot, nullptr);
}

void Stop(_GsvRec* gsv) { Release(gsv); }

}  // namespace

void ZelLanguageRegister() {
  g_slot = UTL_state_slot("zellng");
  UTL_register_package(UTL_PKG_UPPER, "zellng", nullptr, Stop);
}

int ZelLanguageBind(ZelSessionRec* s, const char* spec) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s)) return rc;
  if (!spec || !*spec) return 0;
  _GsvRec* gsv = s->engine->gsv;
  Driver* d = nullptr;
  if (DRVR_connect(gsv, spec, kKind, kLngMethodNames, &d) != 0 || !d) return MSG_FAIL;
  auto* st = new (std::nothrow) LngState;
  StrCharset cs{};
  if (st) Fill(gsv, d, &cs);
  if (!st || STR_set_charset(gsv, cs.name, &cs) != 0) {
    delete st;
    DRVR_disconnect(gsv, d);
    if (!st) ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  Release(gsv);  // an earlier binding
  st->driver = d;
  UTL_set_state(gsv, g_slot, st);
  s->engine->stemmer = d;
  return 0;
}
