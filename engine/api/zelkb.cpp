// Knowledge-base handles (type 10) over the query layer's knowledge bases
// (rules in zelkb.h).
//
// A handle belongs to the session that opened it: it sits in that
// session's `opened_kbs` (closed with the session), in its `kbs` (the
// KBs its parses and searches expand names from, opened last = last) and
// in the instance's `kbs`. Freeing a handle takes it out of these and of
// every session's `kbs` (a session may have been given it, or inherited
// it) before the query-layer KB is closed, so no array keeps a dead one.
#include "engine/api/zelkb.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/query/kb.h"

// The record behind a KB handle. FreeHandle and the arrays pass it around as an untyped pointer,
// and Adopt fills every field before the handle reaches an array or a caller.
struct ZelKBRec {
  ZelHandle h;  // type 10
  ZelEngineRec* engine;
  ZelSessionRec* session;
  // Owned by the handle: FreeHandle closes it. Null marks a dead handle, which is what the
  // liveness test below looks at.
  KbObject* kb;
};

ZelSessionRec* ZelHandleKind<ZelKBRec>::Session(const ZelKBRec* k) { return k->session; }
bool ZelHandleKind<ZelKBRec>::Live(const ZelKBRec* k) { return k->kb != nullptr; }

namespace {

bool Live(const ZelKBRec* k) { return ZelHandleOk(k); }

// The instance of a KB handle, for its call lock (null for a bad handle).
ZelEngineRec* EngineOf(const ZelKBRec* k) { return Live(k) ? k->engine : nullptr; }
// Callers build their call scope from this before they have checked o, so it must stand bad input:
// the size field is compared before o->kb is followed, and a null or wrongly sized record gives a
// null engine.
template <class Out>
ZelEngineRec* EngineOfOut(const Out* o) {
  return o && o->h.size == sizeof *o ? EngineOf(o->kb) : nullptr;
}

// The handle's guard: -11 for a bad handle or session, -21 terminated.
int Guard(ZelKBRec* k) { return ZelGuard(k); }

// A text imported from the session's character set (a copy either way).
struct Imported {
  _GsvRec* gsv;
  char* text = nullptr;
  // A null text is left null and is no error, so optional arguments such as an alias or a parent
  // can be passed straight through.
  Imported(ZelSessionRec* s, const char* t) : gsv(s->engine->gsv) {
    if (!t) return;
    auto* map = static_cast<VduCharMap*>(s->charmap);
    text = map ? VduStrImport(gsv, map, t) : VduStrCpy(gsv, t);
  }
  ~Imported() { VduStrFree(gsv, text); }
  // Tells an absent text from a failed copy: a null source gives false, a source without a copy
  // gives true. Pass the same pointer the constructor was given.
  bool failed(const char* from) const { return from && !text; }
};

// Undoes Adopt, also a half-done one, so an array it deletes from need not hold the handle. The
// handle is gone whatever the close returns; that result is only passed on.
int FreeHandle(_GsvRec* gsv, void* h) {
  auto* k = static_cast<ZelKBRec*>(h);
  if (ZelSessionRec* s = k->session) ZelArrayDeleteX(gsv, &s->opened_kbs, k);
  if (ZelEngineRec* e = k->engine) {
    ZelArrayDeleteX(gsv, &e->kbs, k);
    // any session may hold it: given at its creation, or inherited
    for (ZelSessionRec* s = e->sessions; s; s = s->next) ZelArrayDeleteX(gsv, &s->kbs, k);
    // The loop reaches only sessions linked into the engine's list; this covers the opening
    // session if it is not among them.
    if (k->session) ZelArrayDeleteX(gsv, &k->session->kbs, k);
  }
  int rc = k->kb ? IZelKBClose(gsv, k->kb) : 0;
  k->kb = nullptr;
  ZelObjFreeX(gsv, k);
  return rc;
}

// A handle for kb, in the session's and the instance's arrays.
int Adopt(ZelSessionRec* s, KbObject* kb, ZelKBRec** out) {
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  auto* k = static_cast<ZelKBRec*>(ZelObjAllocX(gsv, sizeof(ZelKBRec), ZEL_H_KB));
  // Adopt owns kb from the moment it is called: on failure it is closed here or through
  // FreeHandle, so a caller must not close it again.
  if (!k) {
    IZelKBClose(gsv, kb);
    return MSG_FAIL;
  }
  k->engine = e;
  k->session = s;
  k->kb = kb;
  // The appends stop at the first failure, so the handle may sit in one or two of the arrays.
  // FreeHandle takes it out of them and closes the KB.
  if (ZelArrayAppendX(gsv, &s->opened_kbs, k) != 0 || ZelArrayAppendX(gsv, &s->kbs, k) != 0 ||
      ZelArrayAppendX(gsv, &e->kbs, k) != 0) {
    FreeHandle(gsv, k);
    return MSG_FAIL;
  }
  *out = k;
  return 0;
}

// Finds what a call opened by comparing the query layer's list before and after it. A map file
// that opens three KBs thus yields three handles, and *out gets the one whose KB IZelKBOpen itself
// returned.
int OpenWorker(ZelSessionRec* s, const _ZelKBOpenArg& a, ZelKBRec** out) {
  _GsvRec* gsv = s->engine->gsv;
  Imported path(s, a.path), alias(s, a.alias);
  if (path.failed(a.path) || alias.failed(a.alias)) return MSG_FAIL;
  // A map file opens several: every KB new after the call gets a handle.
  std::vector<KbObject*> before = ZelKBList(gsv);
  KbObject* kb = nullptr;
  int rc = IZelKBOpen(gsv, &kb, a.user, path.text, a.mode, alias.text);
  std::vector<KbObject*> after = ZelKBList(gsv);  // newest first
  // Walks from oldest to newest so that the session's `kbs` stays in opening order. With A open
  // before and a list of C, B, A after, A is skipped, then B and C are adopted, leaving C last.
  for (size_t i = after.size(); i-- > 0;) {
    if (std::find(before.begin(), before.end(), after[i]) != before.end()) continue;
    ZelKBRec* k = nullptr;
    // A failed Adopt does not end the loop: the remaining new KBs still need an owner, or nothing
    // in the session would close them. The call as a whole then reports failure.
    if (Adopt(s, after[i], &k) < 0) rc = MSG_FAIL;
    if (after[i] == kb) *out = k;
  }
  if (rc < 0) *out = nullptr;  // what did open stays with the session
  return rc;
}

}  // namespace

// Ties FreeHandle to the handle type. ZelKBClose hands over just the handle and never names the
// function.
void ZelKBRegister() { ZelSysFreeSet(ZEL_H_KB, FreeHandle); }

ZelEngineRec* zelKBEngine(void* handle) {
  return ZelEngineOf(static_cast<ZelKBRec*>(handle));
}

// Opens with every other argument at its initial value and drops the handle, which the session's
// arrays keep until the session closes. There is no guard or call scope here, so the caller must
// pass a valid session, and the result does not go through ZelSysErrorX.
int zelKBOpenNamed(ZelSessionRec* s, const char* path) {
  _ZelKBOpenArg a{};
  ZelRecInit(&a);
  a.path = path;
  ZelKBRec* kb = nullptr;
  return OpenWorker(s, a, &kb);
}

// The KB stays owned by the handle, so the pointer must not be closed by the caller or kept past
// the handle's end.
KbObject* ZelKBObject(void* handle) {
  auto* k = static_cast<ZelKBRec*>(handle);
  return Live(k) ? k->kb : nullptr;
}

int ZelKBOpen(ZelSessionRec* s, ZelKBRec** out, const _ZelKBOpenArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  // Tested ahead of the guard so that *out can be cleared first; every later error then leaves the
  // caller with null, not a stale handle.
  if (!out) return ZEL_ERR_FIELD;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof(_ZelKBOpenArg))) return rc;
  if (!arg->path || !*arg->path) return ZEL_ERR_FIELD;
  return ZelSysErrorX(s->engine, OpenWorker(s, *arg, out));
}

int ZelKBClose(ZelKBRec* kb) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  // Fetched before the free, because kb may no longer exist when ZelSysErrorX needs the engine.
  ZelEngineRec* e = kb->engine;
  return ZelSysErrorX(e, ZelSysFreeOrQueue(e, kb));
}

// Looks for a handle whose KB has exactly this path, first in the session and then in the root
// session. It makes no handle: a result of 0 with *out null means the query layer accepted the
// path but neither session has a handle for it.
int ZelKBFromPath(ZelSessionRec* s, const char* path, ZelKBRec** out) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_FIELD;
  *out = nullptr;
  if (int rc = ZelGuard(s)) return rc;
  if (!path) return ZEL_ERR_FIELD;
  _GsvRec* gsv = s->engine->gsv;
  Imported p(s, path);
  if (p.failed(path)) return ZelSysErrorX(s->engine, MSG_FAIL);
  // The root may be null, hence the test of `in`. If s is the root itself, its list is merely
  // searched twice.
  for (ZelSessionRec* in : {s, s->engine->root}) {
    for (int i = 0; in && i < in->opened_kbs.count; i++) {
      auto* k = static_cast<ZelKBRec*>(in->opened_kbs.items[i]);
      KbInfo info;
      if (Live(k) && IZelKBGetInfo(gsv, k->kb, &info) == 0 && info.path == p.text) {
        *out = k;
        return 0;
      }
    }
  }
  KbObject* other = nullptr;  // open elsewhere, or only openable
  return ZelSysErrorX(s->engine, IZelKBFromPath(gsv, p.text, &other) < 0 ? MSG_FAIL : 0);
}

int ZelKBSetInfo(ZelKBRec* kb, const _ZelKBSetInfoArg* arg) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBSetInfoArg))) return ZEL_ERR_RECORD;
  // This and the default alias are special pointer values, compared by address and not by text.
  if (arg->alias == ZEL_KB_ALIAS_REFUSED) return ZEL_ERR_POINTER;
  ZelSessionRec* s = kb->session;
  _GsvRec* gsv = s->engine->gsv;
  // The default marker is replaced by null before the import, so it is never read as a string.
  const char* alias = arg->alias == ZEL_KB_ALIAS_DEFAULT ? nullptr : arg->alias;
  Imported a(s, alias);
  if (a.failed(alias)) return ZelSysErrorX(s->engine, MSG_FAIL);
  // Three cases reach the query layer: the marker becomes KbRestoreAlias, a null alias stays null,
  // and a text arrives as its imported copy.
  const char* given = arg->alias == ZEL_KB_ALIAS_DEFAULT ? KbRestoreAlias : a.text;
  return ZelSysErrorX(s->engine, IZelKBSetInfo(gsv, kb->kb, arg->user, given));
}

// Delivers the record through `out`, through the callback, or both; at least one is required.
// Errors found by the guard or the record test return without calling back, while later failures
// do reach the callback, with a null record and the code.
int ZelKBGetInfo(ZelKBRec* kb, const _ZelKBGetInfoArg* arg, _ZelKBGetInfoOut** out) {
  ZelCallScope scope(EngineOf(kb));
  // Runs before the record test, so the size is compared first; a shorter record may not contain
  // `cb` at all.
  bool cb = arg && arg->h.size >= sizeof *arg && arg->cb;
  if (!out && !cb) return ZEL_ERR_POINTER;
  if (out) *out = nullptr;
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBGetInfoArg))) return ZEL_ERR_RECORD;
  ZelSessionRec* s = kb->session;
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  KbInfo info;
  int rc = IZelKBGetInfo(gsv, kb->kb, &info);
  _ZelKBGetInfoOut* o = nullptr;
  if (rc == 0) {
    o = new (std::nothrow) _ZelKBGetInfoOut{};
    auto* map = static_cast<VduCharMap*>(s->charmap);
    auto out_text = [&](const std::string& t) {
      return map ? VduStrExport(gsv, map, t.c_str()) : VduStrCpy(gsv, t.c_str());
    };
    if (o) {
      // The header and `kb` are set before the texts are exported because ZelKBGetInfoFree checks
      // both. Without them it would refuse a half-filled record and its memory would be lost.
      o->h = {uint16_t(sizeof *o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
      o->kb = kb;
      o->session = s;
      o->user = info.user;
      o->mode = info.mode;
      o->path = out_text(info.path);
      o->alias = out_text(info.alias);
    }
    if (!o || !o->path || !o->alias) rc = ZEL_ERR_NOMEM;
  }
  if (rc < 0 && o) ZelKBGetInfoFree(o), o = nullptr;
  rc = ZelSysErrorX(e, rc);
  if (cb) {
    ZelMakeCallBackX(gsv, ZEL_CB_10, arg->cb, reinterpret_cast<intptr_t>(arg->cb_arg),
                     reinterpret_cast<intptr_t>(o), 0, 0, rc);
    // Without `out` nobody else holds the record, so it lives only during the callback, which must
    // copy what it wants to keep. With `out` the caller frees it.
    if (!out) ZelKBGetInfoFree(o), o = nullptr;
  }
  if (out) *out = o;
  return rc;
}

int ZelKBGetInfoFree(_ZelKBGetInfoOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  // The engine that frees the texts is found through the handle, so a record must be given back
  // before its KB is closed; afterwards this returns an error and frees nothing.
  if (!Live(o->kb)) return ZEL_ERR_HANDLE;
  _GsvRec* gsv = o->kb->engine->gsv;
  VduStrFree(gsv, const_cast<char*>(o->path));
  VduStrFree(gsv, const_cast<char*>(o->alias));
  delete o;
  return 0;
}

namespace {

// The query as text of the engine's own syntax: one required term parsed
// with its parser, or the caller's weighted terms.
int MapQuery(ZelSessionRec* s, const _ZelKBSaveQueryArg& a, std::string* text) {
  ZelEngineRec* e = s->engine;
  _ZelQueryMapTerm one{a.query, a.parser, ZEL_W_REQUIRED};
  _ZelQueryMapTerm* ones[] = {&one};
  _ZelQueryMapArg m{};
  ZelRecInit(&m);
  m.mode = ZEL_QMAP_PARSER;
  void* im = nullptr;
  if (a.query) {
    m.count = 1;
    m.terms = ones;
  } else if (ZelQueryMapAuxImport(e, s, a.map_count, a.map_terms, &im) != 0) {
    return MSG_FAIL;
  } else {
    m.count = a.map_count;
    m.terms = zelQueryMapAuxTerms(im);
  }
  _ZelQueryMapOut* mapped = nullptr;
  int rc = IZelQueryMap(e, s, &m, &mapped);
  // Copied out before IZelQueryMapFree releases it. A successful mapping without a text leaves
  // *text as the caller set it.
  if (rc == 0 && mapped && mapped->text) *text = mapped->text;
  IZelQueryMapFree(e, mapped);
  ZelQueryMapAuxFree(e, im);
  return rc == 0 ? 0 : MSG_FAIL;
}

}  // namespace

int ZelKBSaveQuery(ZelKBRec* kb, const _ZelKBSaveQueryArg* arg) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBSaveQueryArg))) return ZEL_ERR_RECORD;
  const _ZelKBSaveQueryArg& a = *arg;
  bool terms = a.map_count != 0;
  // Exactly one source is accepted: neither a query nor terms gives ZEL_ERR_FIELD here, both
  // together give ZEL_ERR_POINTER on the next test.
  if (!a.key || !*a.key || (!a.query && !terms)) return ZEL_ERR_FIELD;
  if (a.query && terms) return ZEL_ERR_POINTER;
  if (terms && (!a.map_terms || a.map_count == ZEL_NONE)) return ZEL_ERR_POINTER;
  ZelSessionRec* s = kb->session;
  _GsvRec* gsv = s->engine->gsv;
  Imported key(s, a.key), parent(s, a.parent), query(s, a.query);
  if (key.failed(a.key) || parent.failed(a.parent) || query.failed(a.query))
    return ZelSysErrorX(s->engine, MSG_FAIL);
  // A copy of the argument whose query is the imported text, since MapQuery reads it from the
  // record. The caller's own record stays unchanged, and its weighted terms are imported inside
  // MapQuery.
  _ZelKBSaveQueryArg in = a;
  in.query = query.text;
  std::string text;
  int rc = MapQuery(s, in, &text);
  if (rc == 0) rc = IZelKBSaveQuery(gsv, kb->kb, key.text, text.c_str(), parent.text);
  return ZelSysErrorX(s->engine, rc);
}

int ZelKBDelete(ZelKBRec* kb, const _ZelKBDeleteArg* arg) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBDeleteArg))) return ZEL_ERR_RECORD;
  if (!arg->key || !*arg->key) return ZEL_ERR_FIELD;
  ZelSessionRec* s = kb->session;
  // The parent is optional: a null one passes through as null, while the key has already been
  // required.
  Imported key(s, arg->key), parent(s, arg->parent);
  if (key.failed(arg->key) || parent.failed(arg->parent)) return ZelSysErrorX(s->engine, MSG_FAIL);
  return ZelSysErrorX(s->engine, IZelKBDelete(s->engine->gsv, kb->kb, key.text, parent.text));
}

namespace {

// A text exported to the session's character set (free with VduStrFree).
char* Exported(ZelSessionRec* s, const char* t) {
  _GsvRec* gsv = s->engine->gsv;
  auto* map = static_cast<VduCharMap*>(s->charmap);
  return map ? VduStrExport(gsv, map, t) : VduStrCpy(gsv, t);
}

// Exported copies of names, in a new array; null when out of memory.
char** ExportedNames(ZelSessionRec* s, const std::vector<std::string>& names) {
  // One slot more than needed, all zeroed: two names give two pointers and a null. No names still
  // give a real array, so a null result can only mean failure.
  auto** out = new (std::nothrow) char*[names.size() + 1]();
  for (size_t i = 0; out && i < names.size(); i++) {
    if (!(out[i] = Exported(s, names[i].c_str()))) {
      // Only the entries before i were made, so just those are freed before the array itself.
      for (size_t j = 0; j < i; j++) VduStrFree(s->engine->gsv, out[j]);
      delete[] out;
      return nullptr;
    }
  }
  return out;
}

void FreeNames(_GsvRec* gsv, char** names, size_t n) {
  // A null array skips the loop, and deleting null does nothing, so callers need no test of their
  // own.
  for (size_t i = 0; names && i < n; i++) VduStrFree(gsv, names[i]);
  delete[] names;
}

}  // namespace

int ZelKBRead(ZelKBRec* kb, const char* key, const char* column, char** text, int32_t max,
              int32_t* length) {
  ZelCallScope scope(EngineOf(kb));
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (int rc = Guard(kb)) return rc;
  if (!key || !*key || !text) return ZEL_ERR_FIELD;
  ZelSessionRec* s = kb->session;
  _GsvRec* gsv = s->engine->gsv;
  Imported k(s, key), c(s, column);
  if (k.failed(key) || c.failed(column)) return ZelSysErrorX(s->engine, MSG_FAIL);
  // A missing key is reported as 1, apart from the error codes, with *text still null and *length
  // 0.
  if (ZelKBKeyExists(gsv, kb->kb, k.text) != 0) return 1;
  std::string value;
  if (IZelKBRead(gsv, kb->kb, k.text, c.text, &value) < 0) return ZelSysErrorX(s->engine, MSG_FAIL);
  // `max` counts the closing zero: with 10, at most 9 bytes are kept. Zero or a negative value
  // sets no limit. The cut is made before the export, so it counts bytes in the engine's character
  // set.
  if (max > 0 && value.size() > size_t(max - 1)) value.resize(size_t(max - 1));
  if (!(*text = Exported(s, value.c_str()))) return ZEL_ERR_NOMEM;
  // Measured after the export, as the conversion can change the number of bytes.
  if (length) *length = int32_t(std::strlen(*text));
  return 0;
}

// The text must be returned while its handle is still live, because the handle supplies the engine
// for the free.
int ZelKBTextFree(ZelKBRec* kb, char* text) {
  ZelCallScope scope(EngineOf(kb));
  if (!Live(kb)) return ZEL_ERR_HANDLE;
  VduStrFree(kb->engine->gsv, text);
  return 0;
}

int ZelKBWrite(ZelKBRec* kb, const char* key, const char* column, const char* text) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!key || !*key) return ZEL_ERR_FIELD;
  ZelSessionRec* s = kb->session;
  Imported k(s, key), c(s, column), t(s, text);
  if (k.failed(key) || c.failed(column) || t.failed(text)) return ZelSysErrorX(s->engine, MSG_FAIL);
  // A null text is written as an empty value; a null column is passed on as null.
  int rc = IZelKBWrite(s->engine->gsv, kb->kb, k.text, c.text, t.text ? t.text : "");
  return ZelSysErrorX(s->engine, rc);
}

int ZelKBFind(ZelKBRec* kb, const char* text, int32_t mode, int32_t count, char*** names,
              int32_t* found) {
  ZelCallScope scope(EngineOf(kb));
  if (names) *names = nullptr;
  if (found) *found = 0;
  if (int rc = Guard(kb)) return rc;
  if (!text || !names || !found) return ZEL_ERR_FIELD;
  ZelSessionRec* s = kb->session;
  Imported t(s, text);
  if (t.failed(text)) return ZelSysErrorX(s->engine, MSG_FAIL);
  std::vector<std::string> hits;
  int rc = IZelKBFind(s->engine->gsv, kb->kb, t.text, mode, count, &hits);
  if (rc < 0) return ZelSysErrorX(s->engine, rc);
  // The array and its names now belong to the caller, who returns them with ZelKBFindFree and the
  // same count.
  if (!(*names = ExportedNames(s, hits))) return ZEL_ERR_NOMEM;
  *found = int32_t(hits.size());
  return 0;
}

int ZelKBFindFree(ZelKBRec* kb, char** names, int32_t found) {
  ZelCallScope scope(EngineOf(kb));
  if (!Live(kb)) return ZEL_ERR_HANDLE;
  // `found` must be the count ZelKBFind gave: the loop trusts it, so a larger one would run past
  // the array and a smaller one would leave names unfreed. A negative count is taken as 0.
  FreeNames(kb->engine->gsv, names, found > 0 ? size_t(found) : 0);
  return 0;
}

int ZelKBBrowse(ZelKBRec* kb, const _ZelKBBrowseArg* arg, _ZelKBBrowseOut** out) {
  ZelCallScope scope(EngineOf(kb));
  if (!out) return ZEL_ERR_FIELD;
  *out = nullptr;
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBBrowseArg))) return ZEL_ERR_RECORD;
  if (arg->before < 0 || arg->max < 0) return ZEL_ERR_POINTER;
  ZelSessionRec* s = kb->session;
  Imported k(s, arg->key);
  if (k.failed(arg->key)) return ZelSysErrorX(s->engine, MSG_FAIL);
  std::vector<std::string> names;
  // Stays -1 in the result unless IZelKBBrowse sets a position.
  int index = -1;
  int rc = IZelKBBrowse(s->engine->gsv, kb->kb, k.text, arg->before, arg->max, &names, &index);
  if (rc < 0) return ZelSysErrorX(s->engine, rc);
  auto* o = new (std::nothrow) _ZelKBBrowseOut{};
  // Covers both failures at once: either the record or its names could not be made. ExportedNames
  // has already cleaned up after itself, so only the record is left to delete.
  if (!o || !(o->names = ExportedNames(s, names))) {
    delete o;
    return ZEL_ERR_NOMEM;
  }
  o->h = {uint16_t(sizeof *o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  o->kb = kb;
  o->index = index;
  o->count = int32_t(names.size());
  *out = o;
  return 0;
}

int ZelKBBrowseFree(_ZelKBBrowseOut* o) {
  ZelCallScope scope(EngineOfOut(o));
  if (!o) return 0;
  if (o->h.size != sizeof *o) return ZEL_ERR_RECORD;
  if (!Live(o->kb)) return ZEL_ERR_HANDLE;
  // Relies on the count stored by ZelKBBrowse, so a caller must leave `count` and `names` as they
  // were.
  FreeNames(o->kb->engine->gsv, o->names, size_t(o->count));
  delete o;
  return 0;
}

int ZelKBImportOtl(ZelKBRec* kb, const _ZelKBImportOtlArg* arg) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBImportOtlArg))) return ZEL_ERR_RECORD;
  ZelSessionRec* s = kb->session;
  Imported f(s, arg->file);
  if (f.failed(arg->file)) return ZelSysErrorX(s->engine, MSG_FAIL);
  return ZelSysErrorX(s->engine, IZelKBImportOtl(s->engine->gsv, kb->kb, arg->mode, f.text));
}

int ZelKBExportOtl(ZelKBRec* kb, const _ZelKBExportOtlArg* arg) {
  ZelCallScope scope(EngineOf(kb));
  if (int rc = Guard(kb)) return rc;
  if (!ZelRecordOk(arg, sizeof(_ZelKBExportOtlArg))) return ZEL_ERR_RECORD;
  ZelSessionRec* s = kb->session;
  // Both texts may be null and then reach the query layer as null; only a failed import stops the
  // export.
  Imported f(s, arg->file), k(s, arg->key);
  if (f.failed(arg->file) || k.failed(arg->key)) return ZelSysErrorX(s->engine, MSG_FAIL);
  return ZelSysErrorX(s->engine,
                      IZelKBExportOtl(s->engine->gsv, kb->kb, arg->mode, f.text, k.text));
}
