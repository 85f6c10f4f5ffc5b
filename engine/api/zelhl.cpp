// Highlights: the hits of a query in one document (ZelHighlightRead) and
// their places in text the application holds (ZelHighlightMS).
//
// ZelHighlightRead parses the query with the session's default parser and
// asks the word index of the document's partition for the hits
// (HLdid_create); the output keeps them, sorted by word position, until
// ZelHighlightReadFree.
//
// ZelHighlightNext walks that list for the application.
//
// ZelHighlightMS lexes the caller's two pieces as one text with the
// collection's lexer and counts word positions exactly as the indexer and
// the document streams do (FwPos: paragraph, sentence and word numbers of
// 8 bits each, or the running word number when the index counts plain
// numbers), so a word is a hit when its position is the next hit's. The
// byte offset of a token is the sum of the lengths of all the text before
// it. Places: (length << 24) | offset, both capped (length 255, offset
// 0xFFFFFF), stored zero-extended in a pointer-wide array.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/index/dlst.h"
#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "engine/query/hl.h"

namespace {

constexpr uint32_t kLenMax = 0xFF;
enum : int32_t { kKindText = ZEL_HL_TEXT, kKindWords = ZEL_HL_WORDS };

int ModeOf(int32_t kind) {
  return kind == kKindText ? HLDID_TEXT_BY_POS : kind == kKindWords ? HLDID_WORDS : HLDID_BY_POS;
}

void FreePlaces(_ZelHighlightReadOut* o) {
  delete[] o->places;
  o->places = nullptr;
  o->nplaces = 0;
}

void FreeOut(_GsvRec* gsv, _ZelHighlightReadOut* o) {
  if (!o) return;
  HLdid_destroy(gsv, o->hits, ModeOf(o->kind), nullptr);
  FreePlaces(o);
  ZelStrFree(gsv, o->query);
  ZelOutFreeX(gsv, o);
}

// The hits of the query in the document. 0 / -2.
int Hits(ZelSessionRec* s, _ZelHighlightReadOut* o, Dlst* list) {
  _GsvRec* gsv = s->engine->gsv;
  if (!o->query || !*o->query) return 0;
  CrdTopHandle tree = 0;
  if (ZelQParserParse(s, nullptr, o->query, &tree, 0, 0) != 0) return MSG_FAIL;
  if (!tree) return 0;
  int rc = HLdid_create(gsv, list, int32_t(o->id), nullptr, tree, ModeOf(o->kind), &o->hits,
                        nullptr, nullptr, nullptr, nullptr);
  CRDbplus_delete(gsv, tree);
  if (rc < 0) return MSG_FAIL;
  for (HLHit* h = o->hits; h; h = h->next) o->count++;
  return 0;
}

int IZelHighlightRead(ZelSessionRec* s, const _ZelHighlightReadArg& a, _ZelHighlightReadOut** out) {
  _GsvRec* gsv = s->engine->gsv;
  uint32_t id = a.id;
  ZelCollectionRec* coll = nullptr;
  if (int rc = IZelWhichDoc(s, nullptr, a.selector, &id, &coll)) return rc;
  auto* o = static_cast<_ZelHighlightReadOut*>(ZelOutAllocX(gsv, sizeof(_ZelHighlightReadOut)));
  if (!o) return MSG_FAIL;
  o->session = s;
  o->id = id;
  o->keep = a.keep;
  o->kind = a.kind;
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  auto* map = static_cast<VduCharMap*>(s->charmap);
  int rc = 0;
  if (a.query) {
    char* in = map ? VduStrImport(gsv, map, a.query) : nullptr;
    o->query = ZelStrDup(gsv, map ? in : a.query);
    if (map) VduStrFree(gsv, in);
    if (!o->query) rc = MSG_FAIL;
  }
  o->flat = zelDocFlatPositions(gsv, list, id) ? ZEL_YES : ZEL_NO;
  if (rc == 0) rc = Hits(s, o, list);
  if (rc != 0) {
    FreeOut(gsv, o);
    return MSG_FAIL;
  }
  *out = o;
  return 0;
}

// --- Places in the caller's text ---------------------------------------------

struct Scan {
  _GsvRec* gsv;
  _ZelHighlightReadOut* o;
  FwPos pos;
  const HLHit* next;
  uint64_t offset = 0;
  std::vector<uintptr_t> places;
};

int Place(Scan& sc, size_t len) {
  uint32_t off = sc.offset > ZEL_HL_OFFSET_MAX ? ZEL_HL_OFFSET_MAX : uint32_t(sc.offset);
  uint32_t n = len > kLenMax ? kLenMax : uint32_t(len);
  sc.places.push_back(uintptr_t(n) << ZEL_HL_LEN_SHIFT | off);
  return 0;
}

int Word(Scan& sc, int kind, size_t len, bool nopos) {
  if (!nopos) {
    uint32_t at = FwPosValue(&sc.pos);
    while (sc.next && sc.next->pos < at) sc.next = sc.next->next;
    bool hit = sc.next && sc.next->pos == at;
    FwPosBump(&sc.pos, kind);
    if (hit) {
      sc.next = sc.next->next;
      if (Place(sc, len) != 0) return MSG_FAIL;
    }
  }
  sc.offset += len;
  return 0;
}

// One token of the lexer: 0 go on, 1 the end, -2 failure.
int Token(Scan& sc, Dstr* lex, int c) {
  if (c == DSTR_EOF) return 1;
  if (c < 0) {
    MSG_message(sc.gsv, MC_ERROR, MN_FWI_STREAM_ERROR, long(sc.o->id), long(sc.o->id), c);
    return MSG_FAIL;
  }
  if (c < 256) return sc.offset++, 0;
  if (c == DSTR_TOK_CHUNK) return MSG_FAIL;  // text inside the text
  long n = 0;
  const char* t = c == DSTR_TOK_FIELD || c == DSTR_TOK_ZONE || c == DSTR_TOK_POS
                      ? nullptr
                      : DSTR_token_text(lex, c, &n);
  size_t len = t && n > 0 ? size_t(n) : 0;
  if (c == DSTR_TOK_WORD || c == DSTR_TOK_WORDREC) {
    bool nopos = c == DSTR_TOK_WORDREC &&
                 (static_cast<const DstrWordRec*>(lex->value)->flags & DSTR_WR_NOPOS);
    return Word(sc, c, len, nopos);
  }
  if (c == DSTR_TOK_PARA || c == DSTR_TOK_EOS) FwPosBump(&sc.pos, c);
  sc.offset += len;
  return 0;
}

int MsWorker(_ZelHighlightReadOut* o, const char* first, const char* second) {
  _GsvRec* gsv = o->session->engine->gsv;
  FreePlaces(o);
  std::string text = std::string(first ? first : "") + (second ? second : "");
  if (!o->hits || text.empty()) return 0;
  auto* copy = new (std::nothrow) char[text.size()];
  if (!copy) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  memcpy(copy, text.data(), text.size());
  Dstr *buf = nullptr, *lex = nullptr;
  if (DSTR_BUF_create_owned(gsv, &buf, copy, long(text.size())) != 0) return MSG_FAIL;
  if (DSTR_LEX_create(gsv, &lex) != 0) {
    DSTR_destroy(gsv, buf);
    return MSG_FAIL;
  }
  lex->input = buf;
  Scan sc{gsv, o, {}, o->hits, 0, {}};
  FwPosInit(&sc.pos, o->flat == ZEL_YES);
  DstrDocRef ref{nullptr, 0, nullptr, 0};
  int rc = DSTR_init(gsv, lex, &ref) < 0 ? MSG_FAIL : 0;
  try {
    while (rc == 0) rc = Token(sc, lex, DSTR_getc(gsv, lex));
  } catch (const std::bad_alloc&) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    rc = MSG_FAIL;
  }
  DSTR_destroy(gsv, lex);
  if (rc < 0) return MSG_FAIL;
  if (sc.places.empty()) return 0;
  o->places = new (std::nothrow) uintptr_t[sc.places.size()];
  if (!o->places) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  std::copy(sc.places.begin(), sc.places.end(), o->places);
  o->nplaces = uint32_t(sc.places.size());
  return 0;
}

int GuardOut(const _ZelHighlightReadOut* o) {
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  return ZelGuard(o->session);
}

}  // namespace

int ZelHighlightRead(ZelSessionRec* s, const _ZelHighlightReadArg* arg,
                     _ZelHighlightReadOut** out) {
  ZelCallScope scope(ZelEngineOf(s));
  return ZelReadWithCallback(s, arg, out, IZelHighlightRead, FreeOut);
}

int ZelHighlightReadFree(_ZelHighlightReadOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (int rc = GuardOut(o)) return rc;
  FreeOut(o->session->engine->gsv, o);
  return 0;
}

int ZelHighlightNext(const _ZelHighlightReadOut* o, const HLHit** at, _ZelHighlightHit* hit) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (int rc = GuardOut(o)) return rc;
  if (!at || !hit) return ZEL_ERR_POINTER;
  const HLHit* h = *at ? (*at)->next : o->hits;
  if (!h) return ZEL_HL_END;
  *at = h;
  *hit = {h->pos, h->len, o->kind == kKindText || o->kind == kKindWords ? h->text : nullptr};
  return 0;
}

int ZelHighlightMS(_ZelHighlightReadOut* o, const char* first, const char* second) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (int rc = GuardOut(o)) return rc;
  return ZelSysErrorX(o->session->engine, MsWorker(o, first, second));
}

int ZelHighlightMSFree(_ZelHighlightReadOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (int rc = GuardOut(o)) return rc;
  FreePlaces(o);
  return 0;
}

int ZelFiltersDirectory(ZelSessionRec* s, char* buf, int size) {
  ZelCallScope scope(ZelEngineOf(s));
  if (int rc = ZelGuard(s)) return rc;
  if (!buf) return ZEL_ERR_POINTER;
  char dir[IO_PATH_SIZE] = {};
  if (FLT_auto_filters_dir(s->engine->gsv, dir, int(sizeof dir)) != 0 ||
      strlen(dir) >= size_t(size > 0 ? size : 0))
    return ZelSysErrorX(s->engine, MSG_FAIL);
  memcpy(buf, dir, strlen(dir) + 1);
  return 0;
}
