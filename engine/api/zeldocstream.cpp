// Document streams: a document read back as tokens (the display pipeline
// of its partition: default stream, filters and lexer), with the hits of a
// search's query marked, or as its raw text.
//
// Modes: 1 tokens with hits (the search's query); 0 tokens without hits;
// 2 the raw text (only for a document held as one field behind the
// automatic filter, else tokens); 3 the text with hits (tokens unless as
// for 2); 4 the stream of a field (tokens for a composed document); 128
// and 129 as 0 and 1 with the document's markup shown. Any other mode:
// -14.
//
// The flag 0x800 selects the second form for the token modes: the lexer's
// tokens go through a highlight stream (the search's query, when hits are
// asked for) and a format stream (markup text kept for mode bit 128), and
// a read hands out the format stream's text (258) and hit (313) tokens
// whole: a token that would pass the byte limit waits in the stream's
// token queue for the next read (result 15), unless it is the first of
// the read, which then is given alone (also 15). The text modes read as
// the first form.
//
// A read (ZelDocStreamRead) hands out tokens of kind 258 (text: {length,
// bytes}), 313 (a hit: {length, bytes, byte offset of the word in the
// text handed out so far}) and, at the end, 65535. Text is gathered in
// pieces of at most 1024 bytes. A read stops once its byte limit (0: 4096)
// is passed, with the result 15 (more to read); the last read gives 0.
// Concatenating the texts of all 258 and 313 tokens gives the document as
// the lexer saw it, layout positions expanded into newlines and blanks.
//
// Word positions follow the word index: paragraph << 16 | sentence << 8 |
// word, or the running word number when the hits count plain numbers
// (FwPos), so a hit is the word whose position the highlight list names.
// Those positions are the words of the document as it was indexed. A
// document whose file changed since (another size than the one stored
// with it, or written after its partition's word index) is first read
// through a highlight stream, which finds the words that satisfy the query
// in the text as it reads now; its hits are then given by word number.
//
// Layout tokens (320) move to a line and column: the newlines and blanks
// needed are given out within the byte limit, the rest carried to the
// next read; a target behind the current place gives nothing.
//
// Markup: the text of markup tokens (309: the tags of a zoned document)
// is given out only when mode bit 128 is set (modes 128 and 129), in
// either form.
//
// A document's default stream kind and display field are asked once per
// partition and format: the answer is kept (per kernel record) under the
// partition's path and revision and the document's "DOCFORMAT" and
// "_STYLE" values, which are all it depends on, so documents of one
// partition in different formats each get their own.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/config/comp.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/structs/arr.h"
#include "engine/index/chr.h"
#include "engine/index/dlst.h"
#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/dstrfmt.h"
#include "engine/index/flt.h"
#include "engine/index/fwdrv.h"
#include "engine/index/part.h"
#include "engine/query/hl.h"
#include "engine/query/rsl.h"
#include "engine/storage/vdb.h"

namespace {

constexpr int kDefaultLimit = 4096;
constexpr int kHeaderOnly = -2;
constexpr size_t kTextPiece = 1024;
constexpr uint32_t kTokensStep = 32;
constexpr uint16_t kEndToken = ZEL_TOK_END;
constexpr int32_t kFlagSecond = ZEL_DS_FORMATTED;
constexpr char kTextFilter[] = "autoicf";  // the automatic filter of the text modes

enum Mode : int32_t {
  kTokens = ZEL_DS_TOKENS,
  kTokensHits = ZEL_DS_TOKENS_HITS,
  kRaw = ZEL_DS_TEXT,
  kTextHits = ZEL_DS_TEXT_HITS,
  kField = ZEL_DS_FIELD,
  kTokens128 = ZEL_DS_TOKENS | ZEL_DS_MARKUP,
  kTokensHits129 = ZEL_DS_TOKENS_HITS | ZEL_DS_MARKUP,
};

bool WithHits(int32_t mode) {
  return mode == kTokensHits || mode == kTextHits || mode == kTokensHits129;
}

}  // namespace

struct ZelDocStreamRec {
  ZelHandle h;
  ZelSessionRec* session;
  ZelSearchRec* search;
  int32_t mode;  // as settled
  int32_t asked;
  int32_t selector;
  uint32_t id;
  bool by_position;  // the id is the search's document at `selector`
  ZelCollectionRec* coll;
  Dstr* lex;    // token modes
  Dstr* text;   // text modes
  HLHit* hits;  // by position
  HLHit* next_hit;
  uint32_t* text_hits;  // a changed document: its hits by word number, ascending
  uint32_t ntext_hits, next_text_hit;
  uint32_t words;  // words that took a position so far
  FwPos pos;
  uint64_t offset;               // bytes handed out
  uint32_t line, col;            // of the text handed out
  uint32_t pad_lines, pad_cols;  // layout still to give out
  uint16_t more;                 // 1 until the end
  Dstr* fmt;                     // the second form: the format stream
  TokQueue* queue;               // ... and tokens kept for the next read
};

namespace {

// What one read gathers.
struct Reader {
  _GsvRec* gsv;
  ZelDocStreamRec* ds;
  std::vector<_ZelToken> tokens;
  std::string piece;
  uint64_t limit;
  uint64_t given = 0;  // bytes of this read
};

char* Copy(const char* text, size_t n) {
  auto* p = new (std::nothrow) char[n + 1];
  if (!p) return nullptr;
  if (n) memcpy(p, text, n);
  p[n] = 0;
  return p;
}

void Count(ZelDocStreamRec* ds, const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\n') {
      ds->line++;
      ds->col = 0;
    } else {
      ds->col++;
    }
  }
  ds->offset += n;
}

bool Flush(Reader& r) {
  if (r.piece.empty()) return true;
  char* t = Copy(r.piece.data(), r.piece.size());
  if (!t) return false;
  _ZelToken k{};
  k.kind = DSTR_TOK_CHUNK;
  k.w[0] = intptr_t(r.piece.size());
  k.w[1] = reinterpret_cast<intptr_t>(t);
  r.tokens.push_back(k);
  r.piece.clear();
  return true;
}

bool Text(Reader& r, const char* text, size_t n) {
  while (n) {
    size_t room = kTextPiece - r.piece.size();
    size_t take = std::min(room, n);
    r.piece.append(text, take);
    Count(r.ds, text, take);
    r.given += take;
    text += take;
    n -= take;
    if (r.piece.size() == kTextPiece && !Flush(r)) return false;
  }
  return true;
}

bool Hit(Reader& r, const char* text, size_t n) {
  if (!Flush(r)) return false;
  char* t = Copy(text, n);
  if (!t) return false;
  _ZelToken k{};
  k.kind = DSTR_TOK_STRETCH;
  k.w[0] = intptr_t(n);
  k.w[1] = reinterpret_cast<intptr_t>(t);
  k.w[2] = intptr_t(r.ds->offset);
  r.tokens.push_back(k);
  Count(r.ds, text, n);
  r.given += n;
  return true;
}

// Gives out what is left of a layout move, within the limit.
bool Pad(Reader& r) {
  ZelDocStreamRec* ds = r.ds;
  while ((ds->pad_lines || ds->pad_cols) && r.given < r.limit) {
    char c = ds->pad_lines ? '\n' : ' ';
    if (ds->pad_lines)
      ds->pad_lines--;
    else
      ds->pad_cols--;
    if (!Text(r, &c, 1)) return false;
  }
  return true;
}

void Layout(ZelDocStreamRec* ds, const CompPos* p) {
  if (!p) return;
  uint32_t line = p->row > 0 ? uint32_t(p->row) : ds->line + uint32_t(std::max(p->drow, 0));
  uint32_t col = p->col > 0 ? uint32_t(p->col)
                            : (line > ds->line ? 0u : ds->col) + uint32_t(std::max(p->dcol, 0));
  if (line < ds->line || (line == ds->line && col < ds->col)) return;
  ds->pad_lines = line - ds->line;
  ds->pad_cols = line > ds->line ? col : col - ds->col;
}

// A word: a hit when its position is the next highlight's.
bool Word(Reader& r, int kind, const char* text, size_t n, bool nopos) {
  ZelDocStreamRec* ds = r.ds;
  if (ds->text_hits) {
    bool hit = !nopos && ds->next_text_hit < ds->ntext_hits &&
               ds->text_hits[ds->next_text_hit] == ds->words;
    if (hit) ds->next_text_hit++;
    if (!nopos) ds->words++;
    return hit ? Hit(r, text, n) : Text(r, text, n);
  }
  uint32_t at = FwPosValue(&ds->pos);
  while (ds->next_hit && ds->next_hit->pos < at) ds->next_hit = ds->next_hit->next;
  bool hit = !nopos && ds->next_hit && ds->next_hit->pos == at;
  if (hit) ds->next_hit = ds->next_hit->next;
  if (!nopos) FwPosBump(&ds->pos, kind);
  return hit ? Hit(r, text, n) : Text(r, text, n);
}

// One token of the lexer. 0 go on, 1 the end, -2 failure.
int Token(Reader& r, int c) {
  ZelDocStreamRec* ds = r.ds;
  Dstr* s = ds->lex;
  if (c == DSTR_EOF) {
    FwPosBump(&ds->pos, DSTR_EOF);
    return 1;
  }
  if (c < 0) return MSG_FAIL;
  if (c < 256) {
    char b = char(c);
    return Text(r, &b, 1) ? 0 : MSG_FAIL;
  }
  if (c == DSTR_TOK_POS) {
    Layout(ds, static_cast<const CompPos*>(s->value));
    return Pad(r) ? 0 : MSG_FAIL;
  }
  long n = 0;
  const char* t = c == DSTR_TOK_FIELD || c == DSTR_TOK_ZONE ? nullptr : DSTR_token_text(s, c, &n);
  bool ok = true;
  if (c == DSTR_TOK_WORD || c == DSTR_TOK_WORDREC) {
    bool nopos =
        c == DSTR_TOK_WORDREC && (static_cast<const DstrWordRec*>(s->value)->flags & DSTR_WR_NOPOS);
    ok = Word(r, c, t ? t : "", t ? size_t(n) : 0, nopos);
  } else {
    if (c == DSTR_TOK_PARA || c == DSTR_TOK_EOS) FwPosBump(&ds->pos, c);
    bool shown = c != DSTR_TOK_MARKUP || (ds->mode & kTokens128);
    if (t && n > 0 && shown) ok = Text(r, t, size_t(n));
  }
  return ok ? 0 : MSG_FAIL;
}

// Token modes: lexer tokens until the limit is passed or the end.
int ReadTokens(Reader& r) {
  if (!Pad(r)) return MSG_FAIL;
  while (r.given < r.limit) {
    int rc = Token(r, DSTR_getc(r.gsv, r.ds->lex));
    if (rc < 0) return MSG_FAIL;
    if (rc == 1) return 1;
  }
  return 0;
}

// Text modes: the bytes of the text stream.
int ReadText(Reader& r) {
  while (r.given < r.limit) {
    int c = DSTR_getc(r.gsv, r.ds->text);
    if (c == DSTR_EOF) return 1;
    if (c < 0) return MSG_FAIL;
    if (c < 256) {
      char b = char(c);
      if (!Text(r, &b, 1)) return MSG_FAIL;
      continue;
    }
    long n = 0;
    const char* t = DSTR_token_text(r.ds->text, c, &n);
    if (t && n > 0 && !Text(r, t, size_t(n))) return MSG_FAIL;
  }
  return 0;
}

// --- The second form -----------------------------------------------------------

// A token put back for the next read: a copy of it with its own text.
void ReleaseQueued(_GsvRec*, void*, int, void* value) {
  auto* k = static_cast<_ZelToken*>(value);
  delete[] reinterpret_cast<char*>(k->w[1]);
  delete k;
}

// The text of a format-stream token as an output token (own copy).
bool Own(int c, const void* value, _ZelToken* out) {
  *out = {};
  out->kind = uint16_t(c);
  const char* text = nullptr;
  size_t n = 0;
  if (c == DSTR_TOK_CHUNK) {
    auto* ch = static_cast<const DstrChunk*>(value);
    text = ch->text;
    n = ch->len ? size_t(ch->len) : strlen(ch->text);
  } else {
    auto* st = static_cast<const DstrStretch*>(value);
    text = st->text;
    n = size_t(st->len);
    out->w[2] = st->offset;
  }
  char* t = Copy(text ? text : "", text ? n : 0);
  if (!t) return false;
  out->w[0] = intptr_t(text ? n : 0);
  out->w[1] = reinterpret_cast<intptr_t>(t);
  return true;
}

// The next token: the queue's first, else the format stream's (text and
// hits only). 0 with *k, 1 at the end, -2.
int NextSecond(Reader& r, _ZelToken* k) {
  ZelDocStreamRec* ds = r.ds;
  int kind = 0;
  void* value = nullptr;
  if (TokQueueGet(ds->queue, &kind, &value) == 0) {
    auto* q = static_cast<_ZelToken*>(value);
    *k = *q;
    char* t = Copy(reinterpret_cast<const char*>(q->w[1]), size_t(q->w[0]));
    if (!t) return MSG_FAIL;
    k->w[1] = reinterpret_cast<intptr_t>(t);
    return 0;
  }
  for (;;) {
    int c = DSTR_getc(r.gsv, ds->fmt);
    if (c == DSTR_EOF) return 1;
    if (c < 0) return MSG_FAIL;
    if (c != DSTR_TOK_CHUNK && c != DSTR_TOK_STRETCH) continue;
    return Own(c, ds->fmt->value, k) ? 0 : MSG_FAIL;
  }
}

// Puts a token back for the next read (the queue takes it).
bool putToken(ZelDocStreamRec* ds, const _ZelToken& k) {
  auto* q = new (std::nothrow) _ZelToken(k);
  if (!q) return false;
  if (TokQueuePut(ds->queue, q->kind, q, ReleaseQueued, nullptr) != 0) {
    delete q;
    return false;
  }
  return true;
}

// Token modes of the second form: whole tokens up to the byte limit.
int ReadSecond(Reader& r) {
  if (DstrFmtSetMaxSize(r.gsv, r.ds->fmt, int(std::min<uint64_t>(r.limit + 1, 65535))) != 0)
    return MSG_FAIL;
  for (;;) {
    _ZelToken k{};
    int rc = NextSecond(r, &k);
    if (rc != 0) return rc;
    uint64_t n = uint64_t(k.w[0]);
    if (r.given + n > r.limit && !r.tokens.empty()) {
      bool ok = putToken(r.ds, k);
      if (ok) k.w[1] = 0;  // the queue's copy owns the text now
      delete[] reinterpret_cast<char*>(k.w[1]);
      return ok ? 0 : MSG_FAIL;
    }
    r.tokens.push_back(k);
    r.given += n;
    if (r.given >= r.limit) return 0;
  }
}

void FreeTokens(_ZelToken* tokens, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (tokens[i].kind == DSTR_TOK_CHUNK || tokens[i].kind == DSTR_TOK_STRETCH)
      delete[] reinterpret_cast<char*>(tokens[i].w[1]);
  delete[] tokens;
}

}  // namespace

// --- Finding the document ------------------------------------------------------

// The document a call names: the id given, else the search's document at
// `position`; and its collection. 0 / -13 / -25 one the session may not
// see / -2.
int IZelWhichDoc(ZelSessionRec* s, ZelSearchRec* search, int32_t position, uint32_t* id,
                 ZelCollectionRec** coll) {
  if (!*id) {
    if (!search) return ZEL_ERR_FIELD;
    auto* q = static_cast<ZelSearchObj*>(search);
    if (!q->list) return ZEL_ERR_FIELD;
    uint32_t node = 0;
    if (position < 0 || q->list->NthChild(q->list->GetRoot(), uint32_t(position) + 1, &node) != 0 ||
        q->list->Leaf(node, id) != 0)
      return MSG_FAIL;
  }
  if (!zelSessionMaySee(s, *id)) return ZEL_ERR_NOTFOUND;
  return ZelDocIdToIdx(s, *id, coll);
}

namespace {

// Default stream kinds already asked, by partition and format.
struct DftAnswer {
  int kind;
  std::string field;
};
using DftCache = std::unordered_map<std::string, DftAnswer>;
int g_dft_slot = -1;
constexpr size_t kFormatText = 258;

void DftCacheStop(_GsvRec* gsv) {
  delete static_cast<DftCache*>(UTL_state(gsv, g_dft_slot));
  UTL_set_state(gsv, g_dft_slot, nullptr);
}

// What the document's default stream depends on: its partition (path and
// revision) and its format fields. Empty when the id has no partition.
std::string DftKey(_GsvRec* gsv, Dlst* list, uint32_t id) {
  void* part = nullptr;
  int32_t index = 0;
  if (DlstEntGetPart(gsv, list, int32_t(id), &part, &index) < 0 || !part) return {};
  auto* p = static_cast<Partition*>(part);
  std::string key = p->path ? p->path : "";
  key += '\n' + std::to_string(p->timeMajor) + ':' + std::to_string(p->timeMinor) + '\n';
  int ft = DlstEntFtype(gsv, list, int32_t(id), "DOCFORMAT");
  key += std::to_string(ft) + '\n';
  for (const char* f : {"DOCFORMAT", "_STYLE"}) {
    char buf[kFormatText] = "";
    if ((ft || f[0] == '_') && DlstEntRdPrn(gsv, list, int32_t(id), f, buf, sizeof buf, 0) < 0)
      buf[0] = 0;
    key.append(buf).push_back('\n');
  }
  ZelSysRecordError(gsv, 0);  // an absent format field is no error
  return key;
}

// Asks a default document stream made for the document.
int DftAsk(_GsvRec* gsv, Dlst* list, uint32_t id, char* field) {
  Dstr* d = nullptr;
  if (DSTR_DFT_create(gsv, &d) < 0 || !d) return MSG_FAIL;
  DstrDocRef ref{list, long(id), nullptr, 0};
  int kind = DSTR_init(gsv, d, &ref) < 0 ? MSG_FAIL : DstrDftGetInfo(gsv, d, field);
  DSTR_destroy(gsv, d);
  if (kind < 0) return MSG_FAIL;
  if (kind != 4 && !field[0]) MSG_message(gsv, MC_WARNING, MN_ZEL_DOC_NO_TEXT, long(id));
  return kind;
}

}  // namespace

// The document's default stream kind (DstrDftGetInfo) and its field name,
// from the cache when its partition and format were asked before.
int zelDocDftStreamGetInfo(_GsvRec* gsv, Dlst* list, uint32_t id, char* field) {
  auto* cache = static_cast<DftCache*>(UTL_state(gsv, g_dft_slot));
  if (!cache && (cache = new (std::nothrow) DftCache)) UTL_set_state(gsv, g_dft_slot, cache);
  std::string key = cache ? DftKey(gsv, list, id) : std::string();
  if (!key.empty()) {
    auto it = cache->find(key);
    if (it != cache->end()) {
      snprintf(field, kFormatText, "%s", it->second.field.c_str());
      return it->second.kind;
    }
  }
  int kind = DftAsk(gsv, list, id, field);
  if (kind >= 0 && !key.empty()) {
    try {
      cache->emplace(std::move(key), DftAnswer{kind, field});
    } catch (const std::bad_alloc&) {  // not kept: asked again next time
    }
  }
  return kind;
}

namespace {

// The mode a document can be given in.
int32_t Settle(int32_t mode, int kind) {
  if (mode == kRaw && kind != 2) return kTokens;
  if (mode == kTextHits && kind != 2) return kTokensHits;
  if (mode == kField && kind == 4) return kTokens;
  return mode;
}

}  // namespace

// True when the document's word index counts plain word numbers.
bool zelDocFlatPositions(_GsvRec* gsv, Dlst* list, uint32_t id) {
  void* part = nullptr;
  int32_t index = 0;
  if (DlstEntGetPart(gsv, list, int32_t(id), &part, &index) < 0 || !part) return false;
  auto* p = static_cast<Partition*>(part);
  if (PartDbsOpen(gsv, p, 8) < 0 || !p->did) return false;
  FwDid did;
  if (FwDid_init(gsv, &did, p->did, nullptr, 0) < 0) return false;
  return did.drv == &FwDrvWct;
}

namespace {

int OpenTokens(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list) {
  if (DOCPIPE_create_lex(gsv, &ds->lex) < 0 || !ds->lex) return MSG_FAIL;
  DstrDocRef ref{list, long(ds->id), nullptr, 0};
  return DSTR_init(gsv, ds->lex, &ref) < 0 ? MSG_FAIL : 0;
}

// The automatic filter's input. A converter that wants a file name is
// given the display name, or, for a field of the collection's gateway
// (whose display name is the gateway's signature), the name of a file the
// gateway's stream of the document is copied into. One that reads text is
// given the display file, or the gateway's stream taken apart into bytes.
int FeedFilter(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list, const char* field, const char* name) {
  bool gateway = strcmp(name, kZelFNameVgwStream) == 0;
  Dstr* in = nullptr;
  int rc = 0;
  if (DSTR_FLT_flags(gsv, ds->text) & FLT_WANTS_FNAME) {
    rc = gateway ? DstrFNameVgwCreate(gsv, &in, list, long(ds->id), field)
                 : DSTR_BUF_create(gsv, &in, name, DSTR_BUF_COPY);
  } else if (!gateway) {
    rc = DSTR_FILE_create(gsv, &in, name, DSTR_RAW, 0, -1);
  } else {
    void* st = nullptr;
    rc = DlstEntStream(gsv, list, int32_t(ds->id), field, &st, DSTR_BLOCKS);
    if (rc >= 0 && st && DSTR_TEXT_create(gsv, &in) == 0 && in) {
      in->input = static_cast<Dstr*>(st);
    } else {
      DSTR_destroy(gsv, static_cast<Dstr*>(st));
      in = nullptr;
    }
  }
  if (rc < 0 || !in) return MSG_FAIL;
  ds->text->input = in;
  return 0;
}

// Modes 2 and 3: the document's display file through the automatic
// filter; mode 4: the field's own stream.
int OpenText(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list, const char* field) {
  if (ds->mode == kField) {
    void* st = nullptr;
    if (DlstEntStream(gsv, list, int32_t(ds->id), field, &st, 0) < 0 || !st) return MSG_FAIL;
    ds->text = static_cast<Dstr*>(st);
    return 0;
  }
  char name[IO_PATH_SIZE] = {};
  if (DlstEntDspFname(gsv, list, int32_t(ds->id), field, name, sizeof name) < 0 || !name[0])
    return MSG_FAIL;
  if (DSTR_FLT_create(gsv, &ds->text, kTextFilter) < 0 || !ds->text) return MSG_FAIL;
  return FeedFilter(gsv, ds, list, field, name);
}

// The query whose hits the stream shows: the search's, when its result
// list holds the document (taken from the list by position, it does). A
// document the search did not find has no hits for it, whatever words of
// the query it holds: the query's words and phrases are marked one by
// one, not as the whole query decides. A search without a list (its hits
// handed on as they came) keeps its query.
CrdTopHandle HitQuery(const ZelDocStreamRec* ds) {
  auto* q = static_cast<ZelSearchObj*>(ds->search);
  CrdTopHandle query = q ? (q->query_tree ? q->query_tree : q->source_tree) : 0;
  uint32_t node = 0;
  if (query && q->list && !ds->by_position && q->list->Find(1, ds->id, &node) != 0) return 0;
  return query;
}

// The second form: lexer, highlight stream (with hits) and format stream,
// and the token queue.
int OpenSecond(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list, bool flat) {
  if (DOCPIPE_create_lex(gsv, &ds->lex) < 0 || !ds->lex) return MSG_FAIL;
  Dstr* top = ds->lex;
  CrdTopHandle query = HitQuery(ds);
  if (WithHits(ds->mode) && query) {
    Dstr* hl = nullptr;
    if (DstrHlCreate(gsv, &hl, flat, nullptr, query) < 0 || !hl) return MSG_FAIL;
    hl->input = top;
    top = hl;
  }
  DstrFmtOptions opts;
  opts.markup = ds->mode & kTokens128;
  Dstr* fmt = nullptr;
  if (DstrFmtCreate(gsv, &fmt, &opts) < 0 || !fmt) {
    if (top != ds->lex) DSTR_destroy(gsv, top), ds->lex = nullptr;
    return MSG_FAIL;
  }
  fmt->input = top;
  ds->fmt = fmt;
  if (TokQueueCreate(gsv, &ds->queue, nullptr) != 0) return MSG_FAIL;
  DstrDocRef ref{list, long(ds->id), nullptr, 0};
  return DSTR_init(gsv, ds->fmt, &ref) < 0 ? MSG_FAIL : 0;
}

// Whether the file of the document's display field changed since its
// partition was indexed: a dispatch field whose file is now another size
// than the one stored (when the document is all of the file), or was
// written after the partition's word index. A field that is no file, a
// name that is not absolute, a file that cannot be looked at: no (reading
// it says what is wrong).
bool DocChanged(_GsvRec* gsv, Dlst* list, uint32_t id, const char* field) {
  void* part = nullptr;
  int32_t index = 0;
  if (!field[0] || DlstEntGetPart(gsv, list, int32_t(id), &part, &index) < 0 || !part) return false;
  auto* p = static_cast<Partition*>(part);
  VDB* ddd = p->ddd;
  int fid = ddd ? VDBN_id_quiet(gsv, ddd, field) : -1;
  int of_id = -1, sz_id = -1, fn_id = -1;
  if (fid < 0 || (VDBF_type(gsv, ddd, fid) & 0xF) != VDB_DSP ||
      VDBF_dispatch_fids(gsv, ddd, fid, &of_id, &sz_id, &fn_id) < 0)
    return false;
  long of = 0, sz = 0;
  char name[IO_PATH_SIZE] = {};
  if (VDBF_read_integer(gsv, ddd, of_id, index, &of) < 0 ||
      VDBF_read_integer(gsv, ddd, sz_id, index, &sz) < 0 ||
      VDBF_dispatch_fname(gsv, ddd, fid, index, name, sizeof name) < 0 || name[0] != '/')
    return false;
  struct stat doc, did;
  if (::stat(name, &doc) != 0 || !S_ISREG(doc.st_mode)) return false;
  if (of == 0 && doc.st_size != sz) return true;
  if (!p->path || ::stat((std::string(p->path) + ".did").c_str(), &did) != 0) return false;
  return doc.st_mtim.tv_sec != did.st_mtim.tv_sec ? doc.st_mtim.tv_sec > did.st_mtim.tv_sec
                                                  : doc.st_mtim.tv_nsec > did.st_mtim.tv_nsec;
}

// What reading a changed document through a highlight stream found: the
// numbers of its words that satisfy the query. Each word the stream
// matches is given its number (+1) as the handle its hit comes back with.
struct TextHits {
  DstrHlSetter* setter = nullptr;
  uint32_t words = 0;
  bool record = false;  // a matching word record comes next
  std::vector<uint32_t> hits;
};

constexpr uint32_t kNoWord = 0xFFFFFFFFu;  // a match that takes no position

void Matched(_GsvRec* gsv, TextHits& t, bool counts) {
  if (t.setter) t.setter->set_handle(gsv, t.setter->arg, counts ? t.words + 1 : kNoWord);
  if (counts) t.words++;
}

// One item of the highlight stream. 0 go on, 1 the end, -2 failure.
int TextHitItem(_GsvRec* gsv, TextHits& t, int c, void* value) {
  switch (c) {
    case DSTR_EOF:
      return 1;
    case DSTR_TOK_HLSET:
      t.setter = static_cast<DstrHlSetter*>(value);
      return 0;
    case DSTR_TOK_HLWORD:  // a word, or (without text) the record behind it
      if (value)
        Matched(gsv, t, true);
      else
        t.record = true;
      return 0;
    case DSTR_TOK_WORD:
      t.words++;
      return 0;
    case DSTR_TOK_WORDREC: {
      auto* rec = static_cast<const DstrWordRec*>(value);
      bool counts = !rec || !(rec->flags & DSTR_WR_NOPOS);
      if (t.record)
        Matched(gsv, t, counts);
      else if (counts)
        t.words++;
      t.record = false;
      return 0;
    }
    case DSTR_TOK_HLHIT: {
      auto v = uintptr_t(value);
      if (intptr_t(value) != -1 && v != kNoWord && v >= 1 && v <= t.words)
        t.hits.push_back(uint32_t(v - 1));
      return 0;
    }
    default:
      return c < 0 ? MSG_FAIL : 0;
  }
}

// The hits of a changed document, found in its text as it reads now.
int FindTextHits(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list, bool flat, CrdTopHandle query) {
  Dstr* lex = nullptr;
  if (DOCPIPE_create_lex(gsv, &lex) < 0 || !lex) return MSG_FAIL;
  Dstr* hl = nullptr;
  if (DstrHlCreate(gsv, &hl, flat, nullptr, query) < 0 || !hl) {
    DSTR_destroy(gsv, lex);
    return MSG_FAIL;
  }
  hl->input = lex;
  DstrDocRef ref{list, long(ds->id), nullptr, 0};
  TextHits t;
  int rc = DSTR_init(gsv, hl, &ref) < 0 ? MSG_FAIL : 0;
  try {
    while (rc == 0) {
      int c = DSTR_getc(gsv, hl);
      rc = TextHitItem(gsv, t, c, hl->value);
    }
  } catch (const std::bad_alloc&) {
    ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    rc = MSG_FAIL;
  }
  DSTR_destroy(gsv, hl);
  if (rc < 0) return MSG_FAIL;
  std::sort(t.hits.begin(), t.hits.end());
  t.hits.erase(std::unique(t.hits.begin(), t.hits.end()), t.hits.end());
  ds->text_hits = new (std::nothrow) uint32_t[t.hits.size() + 1];
  if (!ds->text_hits) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  std::copy(t.hits.begin(), t.hits.end(), ds->text_hits);
  ds->ntext_hits = uint32_t(t.hits.size());
  return 0;
}

int ReadHits(_GsvRec* gsv, ZelDocStreamRec* ds, Dlst* list, const char* field, bool flat) {
  CrdTopHandle query = HitQuery(ds);
  if (!query) return 0;
  if (DocChanged(gsv, list, ds->id, field)) return FindTextHits(gsv, ds, list, flat, query);
  if (HLdid_create(gsv, list, int32_t(ds->id), nullptr, query, HLDID_BY_POS, &ds->hits, nullptr,
                   nullptr, nullptr, nullptr) < 0)
    return MSG_FAIL;
  ds->next_hit = ds->hits;
  return 0;
}

void FreeStream(_GsvRec* gsv, ZelDocStreamRec* ds) {
  ZelArrayDeleteX(gsv, &ds->session->docstreams, ds);
  if (ds->queue) TokQueueDestroy(ds->queue);
  if (ds->fmt) {
    DSTR_destroy(gsv, ds->fmt);  // and the chain below it, the lexer too
    ds->lex = nullptr;
  }
  DSTR_destroy(gsv, ds->lex);
  DSTR_destroy(gsv, ds->text);
  HLdid_destroy(gsv, ds->hits, HLDID_BY_POS, nullptr);
  delete[] ds->text_hits;
  ZelObjFreeX(gsv, ds);
}

int FreeHandle(_GsvRec* gsv, void* h) {
  FreeStream(gsv, static_cast<ZelDocStreamRec*>(h));
  return 0;
}

int IZelDocStreamNew(ZelSessionRec* s, const _ZelDocStreamNewArg& a, ZelDocStreamRec** out) {
  _GsvRec* gsv = s->engine->gsv;
  int32_t mode = a.mode & ~kFlagSecond;
  if (mode != kTokens && mode != kTokensHits && mode != kRaw && mode != kTextHits &&
      mode != kField && mode != kTokens128 && mode != kTokensHits129)
    return ZEL_ERR_POINTER;
  if (a.search && (!ZelHandleOk(a.search) || a.search->session != s))
    return ZEL_ERR_HANDLE;
  uint32_t id = a.id;
  ZelCollectionRec* coll = nullptr;
  if (int rc = IZelWhichDoc(s, a.search, a.selector, &id, &coll)) return rc;
  auto* list = static_cast<Dlst*>(s->engine->dlst_srvkey);
  char field[260] = {};
  int kind = zelDocDftStreamGetInfo(gsv, list, id, field);
  if (kind < 0) return MSG_FAIL;
  auto* ds =
      static_cast<ZelDocStreamRec*>(ZelObjAllocX(gsv, sizeof(ZelDocStreamRec), ZEL_H_DOCSTREAM));
  if (!ds) return MSG_FAIL;
  ds->session = s;
  if (ZelArrayAppendX(gsv, &s->docstreams, ds) != 0) {
    ZelObjFreeX(gsv, ds);
    return MSG_FAIL;
  }
  ds->search = a.search;
  ds->asked = a.mode;
  ds->mode = Settle(mode, kind);
  ds->selector = a.selector;
  ds->by_position = a.id == 0;
  ds->id = id;
  ds->coll = coll;
  ds->more = 1;
  bool flat = zelDocFlatPositions(gsv, list, id);
  FwPosInit(&ds->pos, flat);
  bool text = ds->mode == kRaw || ds->mode == kTextHits || ds->mode == kField;
  bool second = !text && (a.mode & kFlagSecond);
  int rc = text     ? OpenText(gsv, ds, list, field)
           : second ? OpenSecond(gsv, ds, list, flat)
                    : OpenTokens(gsv, ds, list);
  if (rc == 0 && !second && WithHits(ds->mode) && ds->mode != kTextHits)
    rc = ReadHits(gsv, ds, list, field, flat);
  if (rc != 0) {
    FreeStream(gsv, ds);
    return MSG_FAIL;
  }
  *out = ds;
  return 0;
}

}  // namespace

// The text of one token exported into the character map: a new text of
// the size the export asks for (never cut), its length in w[0]. 0 / -2.
int zelExportToken(_GsvRec* gsv, VduCharMap* map, _ZelToken* k) {
  auto* t = reinterpret_cast<char*>(k->w[1]);
  if (!map || !t || (k->kind != DSTR_TOK_CHUNK && k->kind != DSTR_TOK_STRETCH)) return 0;
  int need = VduStrNExport(gsv, map, nullptr, t, 0);
  if (need < 1) return MSG_FAIL;
  char* out = new (std::nothrow) char[size_t(need)];
  if (!out) return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  VduStrNExport(gsv, map, out, t, need);
  delete[] t;
  k->w[1] = reinterpret_cast<intptr_t>(out);
  k->w[0] = intptr_t(strlen(out));
  return 0;
}

namespace {

// Token modes give their texts in the session's character map; the text
// modes give the document's bytes as they are.
int Export(_GsvRec* gsv, ZelDocStreamRec* ds, std::vector<_ZelToken>& tokens) {
  if (ds->mode == kRaw || ds->mode == kTextHits || ds->mode == kField) return 0;
  auto* map = static_cast<VduCharMap*>(ds->session->charmap);
  for (_ZelToken& k : tokens)
    if (zelExportToken(gsv, map, &k) != 0) return MSG_FAIL;
  return 0;
}

int IZelDocStreamRead(ZelDocStreamRec* ds, const _ZelDocStreamReadArg& a,
                      _ZelDocStreamReadOut** out) {
  _GsvRec* gsv = ds->session->engine->gsv;
  auto* o = static_cast<_ZelDocStreamReadOut*>(ZelOutAllocX(gsv, sizeof(_ZelDocStreamReadOut)));
  if (!o) return MSG_FAIL;
  o->session = ds->session;
  o->stream = ds;
  o->id = ds->id;
  o->mode = ds->mode;
  o->selector = ds->selector;
  o->token_size = sizeof(_ZelToken);
  if (a.limit == kHeaderOnly) return *out = o, 0;
  Reader r{gsv, ds, {}, {}, uint64_t(a.limit > 0 ? a.limit : kDefaultLimit)};
  int rc = 0;
  if (ds->more) {
    bool text = ds->mode == kRaw || ds->mode == kTextHits || ds->mode == kField;
    rc = text ? ReadText(r) : ds->fmt ? ReadSecond(r) : ReadTokens(r);
    if (rc >= 0 && !Flush(r)) rc = MSG_FAIL;
  }
  if (rc >= 0 && Export(gsv, ds, r.tokens) < 0) rc = MSG_FAIL;
  if (rc == 1 || (rc == 0 && !ds->more)) {
    _ZelToken end{};
    end.kind = kEndToken;
    if (ds->more) r.tokens.push_back(end);
    ds->more = 0;
    rc = 0;
  } else if (rc == 0) {
    rc = ZEL_RES_MORE;
  }
  uint32_t n = uint32_t(r.tokens.size());
  o->tokens = new (std::nothrow) _ZelToken[(n / kTokensStep + 1) * kTokensStep];
  if (rc < 0 || !o->tokens) {
    for (_ZelToken& k : r.tokens)
      if (k.kind != kEndToken) delete[] reinterpret_cast<char*>(k.w[1]);
    delete[] o->tokens;
    ZelOutFreeX(gsv, o);
    if (rc >= 0) ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
    return MSG_FAIL;
  }
  std::copy(r.tokens.begin(), r.tokens.end(), o->tokens);
  o->count = n;
  *out = o;
  return rc;
}

}  // namespace

void ZelDocStreamRegister() {
  ZelSysFreeSet(ZEL_H_DOCSTREAM, FreeHandle);
  g_dft_slot = UTL_state_slot("zeldftkind");
  UTL_register_package(UTL_PKG_UPPER, "zeldftkind", nullptr, DftCacheStop);
}

int ZelDocStreamNew(ZelSessionRec* s, ZelDocStreamRec** out, const _ZelDocStreamNewArg* arg) {
  ZelCallScope scope(ZelEngineOf(s));
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  if (int rc = ZelGuard(s, arg, sizeof *arg)) return rc;
  return ZelSysErrorX(s->engine, IZelDocStreamNew(s, *arg, out));
}

ZelSessionRec* ZelHandleKind<ZelDocStreamRec>::Session(const ZelDocStreamRec* d) {
  return d->session;
}
bool ZelHandleKind<ZelDocStreamRec>::Live(const ZelDocStreamRec*) { return true; }

int ZelDocStreamRead(ZelDocStreamRec* ds, const _ZelDocStreamReadArg* arg,
                     _ZelDocStreamReadOut** out) {
  ZelCallScope scope(ZelEngineOf(ds));
  if (out) *out = nullptr;
  if (int rc = ZelGuard(ds)) return rc;
  if (!ZelRecordOk(arg, sizeof *arg)) return ZEL_ERR_RECORD;
  if (!out && arg->no_output != ZEL_YES) return ZEL_ERR_POINTER;
  // Without an output the read still moves the stream on; what it read
  // goes.
  _ZelDocStreamReadOut* dropped = nullptr;
  int rc = ZelSysErrorX(ds->session->engine, IZelDocStreamRead(ds, *arg, out ? out : &dropped));
  if (dropped) ZelDocStreamReadFree(dropped);
  return rc;
}

int ZelDocStreamReadFree(_ZelDocStreamReadOut* o) {
  ZelCallScope scope(ZelEngineOfOut(o));
  if (!o || !ZelRecordOk(o, sizeof *o)) return ZEL_ERR_RECORD;
  if (int rc = ZelGuard(o->session)) return rc;
  FreeTokens(o->tokens, o->count);
  ZelOutFreeX(o->session->engine->gsv, o);
  return 0;
}

int ZelDocStreamFree(ZelDocStreamRec* ds) {
  ZelCallScope scope(ZelEngineOf(ds));
  if (int rc = ZelGuard(ds)) return rc;
  ZelEngineRec* e = ds->session->engine;
  return ZelSysErrorX(e, ZelSysFreeOrQueue(e, ds));
}
