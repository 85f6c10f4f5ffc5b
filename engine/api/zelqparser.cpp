// The query-parser registry: the instance's three built-in parsers, the
// parsers a session derives from them (handle type 5), and parsing query
// text into carda trees with a parser's settings (a carda name no set
// holds is expanded from the session's knowledge bases), and repairing
// the precedence of a parsed tree before it is evaluated.
//
// A parser owns its settings record (PqParserCfg), copies of the settings
// strings (default field, zone specification), the stop-word file name and
// the loaded stop-word lexicon. The lexicon is never shared: a derived
// parser loads its own, even from the same file. Built-in parsers have no
// session and live until the instance ends (ZelQParserFreeAll); a
// session's parsers sit in its `qparsers` array and go with it.
//
// Invariants: a parser's cfg.lexicon is set exactly when `lex` is loaded,
// and cfg.deffield / cfg.zonespec point at the parser's own copies.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/index/lex.h"
#include "engine/query/kbexp.h"

struct ZelQParserRec {
  ZelHandle h;  // type 5
  ZelEngineRec* engine;
  ZelSessionRec* session;  // null for the built-ins
  PqParserCfg cfg;
  char* deffield;  // string 1 (owned)
  char* zonespec;  // string 2 (owned)
  char* lexfile;   // stop-word source or compiled file (owned)
  WordLex* lex;
};

ZelSessionRec* ZelHandleKind<ZelQParserRec>::Session(const ZelQParserRec* p) { return p->session; }
// The built-in parsers have no session and are never handles of a call.
bool ZelHandleKind<ZelQParserRec>::Live(const ZelQParserRec* p) { return p->session != nullptr; }

namespace {

enum { kSimple = 0, kEngine = 1, kFreeText = 2 };
constexpr intptr_t kRefSimple2 = -1, kRefEngine = -2, kRefFreeText = -3;
constexpr intptr_t kLowestHandle = 4096;  // below: never an object's address
constexpr char kLexExt[] = "stp";
constexpr char kLexCompiledExt[] = "stc";

// Settings words set by the ten switches of a parser record, in order.
int32_t PqParserCfg::*const kSwitchWord[ZEL_QP_SWITCHES] = {
    &PqParserCfg::automatch,  &PqParserCfg::autowild,   &PqParserCfg::autohyphen,
    &PqParserCfg::autoop,     &PqParserCfg::punctleaf,  &PqParserCfg::autoweight,
    &PqParserCfg::force_case, &PqParserCfg::force_many, &PqParserCfg::force_order,
    &PqParserCfg::freetext};
OpCode PqParserCfg::*const kOpWord[3] = {&PqParserCfg::defleaf, &PqParserCfg::defphrs,
                                         &PqParserCfg::defcomb};

intptr_t Ref(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The stop-word test the parse calls: the word (len bytes) is looked up in
// the parser's lexicon.
int InLexicon(void* arg, const char* word, int len) {
  auto* p = static_cast<ZelQParserRec*>(arg);
  char buf[WORDLEX_LINE_MAX + 1];
  if (len < 0 || len > WORDLEX_LINE_MAX) return 0;
  memcpy(buf, word, size_t(len));
  buf[len] = 0;
  return WordLexWordInLex(p->engine->gsv, p->lex, buf) == 1;
}

bool SetStr(_GsvRec* gsv, char** slot, const char* text) {
  ZelStrFree(gsv, *slot);
  *slot = nullptr;
  return !text || !*text || (*slot = ZelStrDup(gsv, text)) != nullptr;
}

void FreeParts(_GsvRec* gsv, ZelQParserRec* p) {
  if (p->lex) WordLexDestroy(gsv, p->lex);
  p->lex = nullptr;
  p->cfg.lexicon = nullptr;
  p->cfg.lexicon_arg = nullptr;
  for (char** s : {&p->deffield, &p->zonespec, &p->lexfile}) {
    ZelStrFree(gsv, *s);
    *s = nullptr;
  }
}

void FreeParser(_GsvRec* gsv, ZelQParserRec* p) {
  if (!p) return;
  FreeParts(gsv, p);
  ZelObjFreeX(gsv, p);
}

// Modification time in nanoseconds (-1: no such file).
int64_t MTimeNs(const char* path) {
  struct stat st;
  if (IO_sys()->stat(path, &st) != 0) return -1;
  return IO_sys_ns(st.st_mtim);
}

// `path` with its extension replaced by `ext`.
void WithExt(const char* path, const char* ext, char* out) {
  snprintf(out, IO_PATH_SIZE, "%s", path);
  char* slash = strrchr(out, '/');
  char* dot = strrchr(out, '.');
  if (dot && (!slash || dot > slash)) *dot = 0;
  size_t n = strlen(out);
  snprintf(out + n, IO_PATH_SIZE - n, ".%s", ext);
}

// Loads the stop words of `found` (the compiled form when it is not older
// than the source). 0 / -2.
int LoadLexicon(_GsvRec* gsv, ZelQParserRec* p, const char* found) {
  char compiled[IO_PATH_SIZE];
  WithExt(found, kLexCompiledExt, compiled);
  int64_t src = MTimeNs(found), bin = MTimeNs(compiled);
  if (WordLexCreate(gsv, &p->lex, 0) != 0) return MSG_FAIL;
  int rc = bin >= 0 && bin >= src ? WordLexLoadCompiled(gsv, p->lex, compiled)
                                  : WordLexLoadFromFile(gsv, p->lex, found);
  if (rc == 0) rc = WordLexCompile(gsv, p->lex);
  if (rc != 0) return MSG_FAIL;
  p->cfg.lexicon = InLexicon;
  p->cfg.lexicon_arg = p;
  return 0;
}

// The parser's stop-word file: `name` (or the default file for the mark);
// -26 recorded when it cannot be found. 0 / -2.
int SetLexicon(_GsvRec* gsv, ZelQParserRec* p, const char* name) {
  if (!name || name == ZEL_QP_CLEAR || (name != ZEL_QP_LEX_DEFAULT && !*name)) return 0;
  char found[IO_PATH_SIZE];
  int rc = name == ZEL_QP_LEX_DEFAULT ? IO_findfile(gsv, nullptr, kLexExt, found, 4)
                                      : IO_findfile(gsv, nullptr, name, found, 3);
  if (rc != 0) {
    ZelSysRecordError(gsv, ZEL_ERR_NOFILE);
    return MSG_FAIL;
  }
  if (!(p->lexfile = ZelStrDup(gsv, found))) return MSG_FAIL;
  return LoadLexicon(gsv, p, found);
}

// Operator `name` into the settings word; 0 / -2 for an unknown name.
int SetOp(_GsvRec* gsv, OpCode* word, const char* name) {
  if (!name) return 0;
  if (name == ZEL_QP_CLEAR || !*name) {
    *word = 0;
    return 0;
  }
  OpCode code = TpOp_byname(gsv, name, nullptr);
  if (!code) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_QP_OPERATOR, name);
    return MSG_FAIL;
  }
  *word = code;
  return 0;
}

// Builds a parser from `base` (null: all-zero settings) and the record.
// 0 and *out, or -2 with nothing left behind.
int MakeParser(ZelEngineRec* e, ZelSessionRec* s, const ZelQParserRec* base,
               const _ZelQParserNewArg& a, ZelQParserRec** out) {
  _GsvRec* gsv = e->gsv;
  auto* p = static_cast<ZelQParserRec*>(ZelObjAllocX(gsv, sizeof(ZelQParserRec), ZEL_H_QPARSER));
  if (!p) return MSG_FAIL;
  p->engine = e;
  p->session = s;
  if (base) p->cfg = base->cfg;
  p->cfg.lexicon = nullptr;
  p->cfg.lexicon_arg = nullptr;
  bool ok = SetStr(gsv, &p->deffield,
                   a.str[0] ? a.str[0]
                   : base   ? base->deffield
                            : nullptr) &&
            SetStr(gsv, &p->zonespec,
                   a.str[1] ? a.str[1]
                   : base   ? base->zonespec
                            : nullptr);
  for (int i = 0; ok && i < 3; i++) ok = SetOp(gsv, &(p->cfg.*kOpWord[i]), a.op[i]) == 0;
  for (int i = 0; i < ZEL_QP_SWITCHES; i++)
    if (a.sw[i]) p->cfg.*kSwitchWord[i] = a.sw[i] == ZEL_YES;
  p->cfg.andornot = 1;
  p->cfg.deffield = p->deffield;
  p->cfg.zonespec = p->zonespec;
  const char* lex = a.lexicon ? a.lexicon : base ? base->lexfile : nullptr;
  if (ok) ok = SetLexicon(gsv, p, lex) == 0;
  if (!ok) {
    FreeParser(gsv, p);
    return MSG_FAIL;
  }
  *out = p;
  return 0;
}

_ZelQParserNewArg BuiltinArg(int which) {
  _ZelQParserNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  switch (which) {
    case kSimple:
      a.op[0] = "Many Stem";
      a.op[1] = "Many Phrase";
      a.op[2] = "Accrue";
      a.sw[0] = a.sw[1] = ZEL_YES;  // automatch, autowild
      break;
    case kEngine:
      a.op[0] = "Carda";
      a.op[1] = a.op[2] = ZEL_QP_CLEAR;
      a.sw[3] = ZEL_YES;  // autoop
      break;
    default:
      // Free text: each word stemmed, the words side by side accrued
      // (weighted automatically); with no leaf operator every word would
      // be dropped and nothing searched.
      a.op[0] = "Many Stem";
      a.op[1] = "Accrue";
      a.sw[0] = a.sw[4] = a.sw[5] = a.sw[9] = ZEL_YES;
      a.lexicon = ZEL_QP_LEX_DEFAULT;
      break;
  }
  return a;
}

ZelQParserRec* Builtin(ZelEngineRec* e, int which) {
  if (!e->qparsers[which]) {
    ZelQParserRec* p = nullptr;
    if (MakeParser(e, nullptr, nullptr, BuiltinArg(which), &p) != 0) return nullptr;
    e->qparsers[which] = p;
  }
  return e->qparsers[which];
}

int FreeHandle(_GsvRec* gsv, void* h) {
  auto* p = static_cast<ZelQParserRec*>(h);
  ZelSessionRec* s = p->session;
  if (s) ZelArrayDeleteX(gsv, &s->qparsers, p);
  // Any session may have taken it as its default (a spawned session takes
  // its parent's): each such session is left with none.
  for (ZelSessionRec* t = p->engine->sessions; t; t = t->next)
    if (t->default_qparser == p) t->default_qparser = nullptr;
  FreeParser(gsv, p);
  return 0;
}

bool IsBuiltinRef(intptr_t r) {
  return r == 0 || r == kRefSimple2 || r == kRefEngine || r == kRefFreeText;
}

// Inserts the parser at the head of the session's array. 0 / -2.
int LinkFirst(_GsvRec* gsv, ZelSessionRec* s, ZelQParserRec* p) {
  if (ZelArrayAppendX(gsv, &s->qparsers, p) != 0) return MSG_FAIL;
  memmove(s->qparsers.items + 1, s->qparsers.items, sizeof(void*) * (s->qparsers.count - 1u));
  s->qparsers.items[0] = p;
  return 0;
}

}  // namespace

void ZelQParserRegister() { ZelSysFreeSet(ZEL_H_QPARSER, FreeHandle); }

const PqParserCfg* ZelQParserCfg(const ZelQParserRec* p) { return &p->cfg; }

int ZelQParserInitAll(ZelEngineRec* e) {
  _GsvRec* gsv = e->gsv;
  // Parsing builds cardas in the default store; without a global carda
  // set that is an empty set with its edit layer.
  int rc = CRDi_deftrans(gsv) ? 0 : CRD_generic_startup(gsv, nullptr, nullptr);
  if (rc == 0 && Builtin(e, kSimple) && Builtin(e, kEngine)) return 0;
  ZelQParserFreeAll(e);
  return MSG_message(gsv, MC_ERROR, MN_ZEL_QP_INIT);
}

void ZelQParserFreeAll(ZelEngineRec* e) {
  for (ZelQParserRec*& p : e->qparsers) {
    FreeParser(e->gsv, p);
    p = nullptr;
  }
}

ZelQParserRec* ZelQParserLookup(ZelSessionRec* s, void* ref) {
  ZelEngineRec* e = s->engine;
  intptr_t r = Ref(ref);
  if (!r && s->default_qparser) r = Ref(s->default_qparser);
  if (r == 0 || r == kRefSimple2) return Builtin(e, kSimple);
  if (r == kRefEngine) return Builtin(e, kEngine);
  if (r == kRefFreeText) return Builtin(e, kFreeText);
  auto* p = reinterpret_cast<ZelQParserRec*>(r);
  // A built-in parser's own address is taken too (it has no session). No
  // other reference is negative and no handle lies in the first page: such
  // a number is refused before it is read as a parser.
  if (r < kLowestHandle || !ZelHandleTagged(p) || p->h.link || p->engine != e) {
    ZelSysRecordError(e->gsv, ZEL_ERR_HANDLE);
    return nullptr;
  }
  return p;
}

int ZelQParserParse(ZelSessionRec* s, void* ref, const char* text, CrdTopHandle* out, int flags,
                    int /*option*/, const ZelArray* given) {
  _GsvRec* gsv = s->engine->gsv;
  *out = 0;
  // Blank is what the parser takes for nothing: any white space, line ends
  // included (a query typed into a form ends in one).
  while (text && *text && STR_isspace(gsv, static_cast<unsigned char>(*text))) text++;
  if (!text || !*text) return 0;
  ZelQParserRec* p = ZelQParserLookup(s, ref);
  if (!p) return MSG_FAIL;
  // A carda name that no set holds is looked up in the given (else the
  // session's) knowledge bases, none when flags < 0, for this parse.
  const ZelArray& from = given ? *given : s->kbs;
  std::vector<KbObject*> list;
  for (int i = 0; flags >= 0 && i < from.count; i++)
    if (KbObject* kb = ZelKBObject(from.items[i])) list.push_back(kb);
  KbExpand* kbs = nullptr;
  if (ZelKBExpandCreate(gsv, &kbs, list.empty() ? -1 : int(list.size()), list.data()) < 0)
    return MSG_FAIL;
  // A named query's text is parsed by the session's default parser (the
  // knowledge bases name none of their own).
  ZelQParserRec* rows = ZelQParserLookup(s, nullptr);
  kbs->rows = rows ? &rows->cfg : &p->cfg;
  KbExpand* was = ZelKBExpandHookSet(gsv, kbs);
  int rc = CRDbplus_create_pq(gsv, text, &p->cfg, out);
  ZelKBExpandHookSet(gsv, was);
  if (rc == 0 && kbs->tooMany) {
    // the named queries past the limit were left out: not the query asked
    CRDbplus_delete(gsv, *out);
    *out = 0;
    rc = MSG_FAIL;
  }
  ZelKBExpandFree(gsv, kbs);
  return rc == 0 ? 0 : MSG_FAIL;
}

int ZelQParserResolve(ZelSessionRec* s, CrdTopHandle* tree) {
  _GsvRec* gsv = s->engine->gsv;
  if (!*tree) return 0;
  CrdTopHandle fixed = 0;
  int rc = CRD_resolve_prec(gsv, nullptr, *tree, &fixed);
  if (rc == 0) return 0;
  CRDbplus_delete(gsv, *tree);  // the repaired copy replaces the tree as parsed
  *tree = rc == 1 ? fixed : 0;
  return rc == 1 ? 0 : MSG_FAIL;
}

namespace {

int IZelQParserNew(ZelSessionRec* s, void** out, const _ZelQParserNewArg* arg) {
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  _ZelQParserNewArg a = *arg;
  VduCharMap* map = static_cast<VduCharMap*>(s->charmap);
  char* imported[5] = {};
  const char** strs[5] = {&a.op[0], &a.op[1], &a.op[2], &a.str[0], &a.str[1]};
  bool ok = true;
  for (int i = 0; ok && i < 5; i++) {
    const char* t = *strs[i];
    if (!t || t == ZEL_QP_CLEAR || !*t || !map) continue;
    ok = (imported[i] = VduStrImport(gsv, map, t)) != nullptr;
    *strs[i] = imported[i];
  }
  ZelQParserRec* base = nullptr;
  if (ok && !IsBuiltinRef(Ref(a.base)) && !(base = ZelQParserLookup(s, a.base))) {
    ok = false;
  } else if (ok && !base) {
    // Base 0 is the simple parser here, not the session's default parser.
    base = ZelQParserLookup(s, a.base ? a.base : ZEL_QP_SIMPLE2);
    ok = base != nullptr;
  }
  ZelQParserRec* p = nullptr;
  if (ok) ok = MakeParser(e, s, base, a, &p) == 0;
  if (ok && LinkFirst(gsv, s, p) != 0) {
    FreeParser(gsv, p);
    ok = false;
  }
  for (char* t : imported) VduStrFree(gsv, t);
  if (!ok) return MSG_FAIL;
  *out = p;
  return 0;
}

}  // namespace

int ZelQParserNew(ZelSessionRec* s, void** out, const _ZelQParserNewArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof(_ZelQParserNewArg))) return rc;
  return ZelSysErrorX(s->engine, IZelQParserNew(s, out, arg));
}

int ZelQParserFree(void* parser) {
  if (IsBuiltinRef(Ref(parser))) return ZEL_ERR_POINTER;
  auto* p = static_cast<ZelQParserRec*>(parser);
  ZelCallScope scope(ZelEngineOf(p));
  if (int rc = ZelGuard(p)) return rc;
  ZelSessionRec* s = p->session;
  bool listed = false;
  for (int i = 0; i < s->qparsers.count; i++) listed |= s->qparsers.items[i] == p;
  if (!listed) return ZEL_ERR_NOTOWNED;
  return ZelSysErrorX(s->engine, ZelSysFreeOrQueue(s->engine, p));
}
