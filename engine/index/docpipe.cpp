// docpipe.cpp - the default document stream, the lexer stream and the
// document pipeline (rules in docpipe.h).
//
// Both streams keep their expensive state across documents: the default
// stream its parsed composition description (freed when the path changes),
// the lexer stream its loaded lexer (reloaded when the style name
// changes). The lexer stream puts a text splitter (DSTR_TEXT) in front of
// its input once, so lines and chunks reach the lexer as bulk runs of
// bytes and every other item of the input passes through as a token.
// Read-many over the hardwired lexer feeds it itself: whenever the lexer
// holds nothing, the next piece comes straight from the splitter, which
// passes over the plain items the reader does not want in one call.
#include "engine/index/docpipe.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/config/comp.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/index/dlst.h"
#include "engine/index/lex.h"
#include "engine/index/lex_int.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace {

constexpr int kFieldText = 258;  // DOCFORMAT / _STYLE values read

enum DftInfo : int { kInfoField = 1, kInfoAuto = 2, kInfoFilter = 3, kInfoComposite = 4 };

struct DstrDft final : Dstr {
  Dstr* src = nullptr;
  std::string descPath;  // the parsed description's file
  CompPart* parts = nullptr;
  // The last description looked for (style and file name) and where it was
  // found, kept for the stream's life as the parsed description is: the
  // documents of a build mostly share one.
  std::string foundStyle, foundName, foundPath;
  bool found = false;
  DstrCompAccess acc{};
  int info = 0;
  char field[kFieldText] = "";
};

// ---- document-list access for the composite stream ----

int acc_ftype(_GsvRec* gsv, void* list, long entry, const char* field) {
  return DlstEntFtype(gsv, static_cast<Dlst*>(list), int32_t(entry), field);
}
int acc_dspfname(_GsvRec* gsv, void* list, long entry, const char* field, char* buf, int size) {
  return DlstEntDspFname(gsv, static_cast<Dlst*>(list), int32_t(entry), field, buf, size);
}
int acc_rdprn(_GsvRec* gsv, void* list, long entry, const char* field, char* buf, int size) {
  int rc = DlstEntRdPrn(gsv, static_cast<Dlst*>(list), int32_t(entry), field, buf, size, 0);
  return rc < 0 ? MSG_FAIL : int(std::strlen(buf));
}
int acc_stream(_GsvRec* gsv, void* list, long entry, const char* field, int mode, Dstr** out) {
  void* s = nullptr;
  int rc = DlstEntStream(gsv, static_cast<Dlst*>(list), int32_t(entry), field, &s, mode);
  *out = static_cast<Dstr*>(s);
  return rc < 0 ? MSG_FAIL : 0;
}

// The style of the partition that holds `entry`: the descriptor its
// document data was made from, without extension (as the indexer takes it);
// empty when there is none.
void part_style(_GsvRec* gsv, Dlst* list, long entry, char* style) {
  void* part = nullptr;
  int32_t index = 0;
  if (DlstEntGetPart(gsv, list, int32_t(entry), &part, &index) < 0 || !part) return;
  auto* p = static_cast<Partition*>(part);
  if (PartDbsOpen(gsv, p, 2) < 0 || !p->ddd) return;
  const char* sire = VDB_sire(gsv, p->ddd);
  char path[IO_PATH_SIZE] = "";
  if (!sire || !*sire || IO_rootcat(gsv, VDB_path(gsv, p->ddd), sire, path) < 0) return;
  char* ext = IO_get_extension(gsv, path);
  if (ext && *ext) *ext = 0;
  size_t n = std::strlen(path);
  if (n < size_t(kFieldText)) std::memcpy(style, path, n + 1);  // a longer one is never cut
}

// The text of `field` (at most kFieldText - 1 bytes); empty when absent.
void read_text(_GsvRec* gsv, Dlst* list, long entry, const char* field, char* buf) {
  buf[0] = 0;
  if (DlstEntRdPrn(gsv, list, int32_t(entry), field, buf, kFieldText, 0) < 0) buf[0] = 0;
}

int open_doc_lines(_GsvRec* gsv, DstrDft* d, Dlst* list, long entry) {
  d->info = kInfoField;
  std::strcpy(d->field, "DOC");
  return acc_stream(gsv, list, entry, "DOC", DSTR_LINES, &d->src);
}

// What the parts of a description make of the document (DstrDftGetInfo).
int composite_info(const CompPart* p, char* field) {
  if (!p || p->next || p->kind != COMP_FIELD) return kInfoComposite;
  std::snprintf(field, kFieldText, "%s", p->text ? p->text : "");
  if (!p->filter || !*p->filter) return kInfoField;
  return strncasecmp(p->filter, "auto", 4) == 0 && (p->filter[4] == 0 || p->filter[4] == ' ')
             ? kInfoAuto
             : kInfoFilter;
}

// Keeps, replaces or drops the parsed description for `path`. 1 when the
// file does not exist (the caller reads DOC), 0, or -2.
int load_description(_GsvRec* gsv, DstrDft* d, const char* path, bool exists) {
  if (d->parts && strcasecmp(path, d->descPath.c_str()) == 0) return 0;
  COMP_parse_free(gsv, &d->parts);
  d->descPath.clear();
  if (!exists) return 1;
  if (DFT_parse(gsv, path, &d->parts) < 0) return MSG_FAIL;
  d->descPath = path;
  return 0;
}

int dft_bulk(_GsvRec* gsv, Dstr* s, const uint8_t** run);

// Opens the current document's source (rules in docpipe.h).
int dft_open(_GsvRec* gsv, DstrDft* d, const DstrDocRef* doc) {
  DSTR_destroy(gsv, d->src);
  d->src = nullptr;
  d->info = 0;
  d->field[0] = 0;
  if (!doc || !doc->list) return 0;
  auto* list = static_cast<Dlst*>(doc->list);
  long entry = doc->entry;
  int ft = DlstEntFtype(gsv, list, int32_t(entry), "DOCFORMAT");
  if (ft && (ft & 0x0F) == VDB_CMP) {
    d->info = kInfoField;
    std::strcpy(d->field, "DOCFORMAT");
    return acc_stream(gsv, list, entry, "DOCFORMAT", DSTR_RAW, &d->src);
  }
  char fmt[kFieldText] = "", style[kFieldText] = "";
  if (ft) {
    read_text(gsv, list, entry, "DOCFORMAT", fmt);
    if (!fmt[0]) return open_doc_lines(gsv, d, list, entry);
  }
  read_text(gsv, list, entry, "_STYLE", style);
  if (!style[0] && doc->style) std::snprintf(style, sizeof style, "%s", doc->style);
  if (!style[0]) part_style(gsv, list, entry, style);
  char name[IO_PATH_SIZE], path[IO_PATH_SIZE];
  std::snprintf(name, sizeof name, "%s", fmt[0] ? fmt : IO_getroot(gsv, style));
  if (IO_add_extension(gsv, name, "dft", 0) < 0) return MSG_FAIL;
  if (d->foundName.empty() || d->foundStyle != style || d->foundName != name) {
    path[0] = 0;
    d->found = IO_findfile(gsv, style, name, path, 1) == 0;
    d->foundStyle = style;
    d->foundName = name;
    d->foundPath = path;
  }
  bool exists = d->found;
  std::snprintf(path, sizeof path, "%s", d->foundPath.c_str());
  int rc = load_description(gsv, d, path, exists);
  if (rc < 0) return MSG_FAIL;
  if (rc == 1) return open_doc_lines(gsv, d, list, entry);
  Dlst* best = list;
  int32_t key = int32_t(entry);
  if (DlstBestRep(gsv, list, key, &best, &key) < 0) return MSG_FAIL;
  d->acc = {best, key, acc_ftype, acc_dspfname, acc_rdprn, acc_stream};
  d->info = composite_info(d->parts, d->field);
  return DstrCompCreate(gsv, &d->src, d->parts, 0, &d->acc) == 0 ? 0 : MSG_FAIL;
}

// The stream offers bulk reads only while its source does (a reader then
// goes straight to getc). Its items are its source's: the source is its
// pass-through.
int dft_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* d = static_cast<DstrDft*>(s);
  d->through = nullptr;
  d->through_end = 0;
  int rc = dft_open(gsv, d, doc);
  d->bulk = d->src && d->src->bulk ? dft_bulk : nullptr;
  d->through = d->src;
  return rc;
}

int dft_getc(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DstrDft*>(s);
  if (!d->src) return DSTR_EOF;
  int c = DSTR_getc_through(gsv, d, d->src);
  d->value = d->src->value;
  if (c < 0) {
    DSTR_destroy(gsv, d->src);
    d->src = d->through = nullptr;
  }
  return c;
}

int dft_bulk(_GsvRec* gsv, Dstr* s, const uint8_t** run) {
  auto* d = static_cast<DstrDft*>(s);
  return d->src ? DSTR_bulk(gsv, d->src, run) : 0;
}

int dft_destroy(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DstrDft*>(s);
  int rc = DSTR_destroy(gsv, d->src);
  COMP_parse_free(gsv, &d->parts);
  rc |= DSTR_destroy_input(gsv, d);
  delete d;
  return rc ? MSG_FAIL : 0;
}

// ---- the lexer stream ----

// Texts of one read-many batch: room for its tokens' texts, copied out of
// the lexer (whose next token overwrites them) and, for a lexer other than
// the hardwired one over the splitter, its window (which the next read of
// the input may free). The hardwired lexer's tokens of its window go out
// in place: the batch ends before the lexer may read on.
constexpr size_t kBatchText = 16384;

struct DstrLexer final : Dstr {
  LEX* lex = nullptr;
  std::string style;
  bool loaded = false;
  bool split = false;  // the text splitter is in front of the input
  char batch[kBatchText];
};

int lex_style(_GsvRec* gsv, const DstrDocRef* doc, char* style) {
  style[0] = 0;
  if (!doc) return 0;
  if (doc->style && *doc->style) {
    std::snprintf(style, kFieldText, "%s", doc->style);
    return 0;
  }
  if (!doc->list) return 0;
  read_text(gsv, static_cast<Dlst*>(doc->list), doc->entry, "_STYLE", style);
  if (!style[0]) part_style(gsv, static_cast<Dlst*>(doc->list), doc->entry, style);
  return 0;
}

int lex_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* l = static_cast<DstrLexer*>(s);
  char style[kFieldText];
  lex_style(gsv, doc, style);
  if (!l->loaded || l->style != style) {
    LEX_destroy(gsv, l->lex);
    l->loaded = false;
    l->lex = LEX_create(gsv);
    if (!l->lex || LEX_load_style(gsv, l->lex, style) < 0) return MSG_FAIL;
    l->style = style;
    l->loaded = true;
  } else if (LEX_reset(gsv, l->lex) < 0) {
    return MSG_FAIL;
  }
  if (!l->split && l->input) {
    Dstr* t = nullptr;
    if (DSTR_TEXT_create(gsv, &t) != 0) return MSG_FAIL;
    t->input = l->input;
    l->input = t;
    l->split = true;
  }
  int rc = DSTR_init(gsv, l->input, doc);
  LEX_reset(gsv, l->lex);
  LEX_dstr_attach(l->lex, l->input);
  return rc;
}

// The next token of the lexer: its code and text, or (lex->passed set) an
// item of the input. A hand-written lexer (the hardwired one) is called as
// LEX_match would call it, without the extra call.
inline int lex_match(_GsvRec* gsv, LEX* x, const char** text, Dstr* in) {
  return (x->kind & LEX_KIND_HANDWRITTEN) && x->hand_match
             ? x->hand_match(gsv, x, text, LEX_dstr_source, in)
             : LEX_match(gsv, x, text, LEX_dstr_source, in);
}

int lex_getc(_GsvRec* gsv, Dstr* s) {
  auto* l = static_cast<DstrLexer*>(s);
  if (!l->lex || !l->input) return DSTR_EOF;
  static const char kEmpty[1] = {0};
  const char* text = kEmpty;
  int code = lex_match(gsv, l->lex, &text, l->input);
  // a token of the input comes with the input's value
  l->value = l->lex->passed ? l->input->value : const_cast<char*>(text);
  return code;
}

// Whether the hardwired lexer holds nothing of its own but perhaps an item
// of the input met at the end of its last token: its window used up,
// nothing given back, no white space kept after a line end, its classes
// those of `gsv`. Its next token then is that item, or begins with the
// next piece of its source, which it would take as it comes (a run as its
// window, an item handed out as it is, a byte given back to its ring).
bool hw_idle(_GsvRec* gsv, const LEX* x) {
  const HwLexState& hw = static_cast<const LexRec*>(x)->hw;
  return x->wp >= x->we && !x->pushcount && !hw.wlen && hw.gsv == gsv;
}

enum HwStep { kToLexer, kItem };

// Read-many's step for an idle hardwired lexer (hw_idle): the item it
// holds, else the next piece of the splitter, taken as the lexer would
// take it; plain items that `skip` leaves out are passed over (the
// splitter passes over those it meets itself). kItem with the item in
// *code, or kToLexer when the lexer goes on (a run set as its window, a
// byte given back to it, or a byte it holds).
HwStep hw_step(_GsvRec* gsv, LEX* x, Dstr* in, bool skip, int* code) {
  int c = 0;
  if (x->has_pending) {
    c = x->pending;
    if (c >= 0 && c <= 255) return kToLexer;
    x->has_pending = false;
    if (!(skip && DSTR_is_plain(c))) {
      *code = c;
      return kItem;
    }
  }
  const uint8_t* run = nullptr;
  int len = DSTR_TEXT_piece_skip(gsv, in, &run, &c, skip);
  if (len > 0) {
    x->wp = run;
    x->we = run + len;
    return kToLexer;
  }
  if (c >= 0 && c <= 255) {
    uint8_t b = uint8_t(c);
    LEX_unread(x, &b, 1);
    return kToLexer;
  }
  *code = c;
  return kItem;
}

// Copies the texts of out[from, to), which lie in this order in the
// lexer's window, into the batch at *used: the stretch from the first to
// the end of the last at once when it fits, else one by one.
void keep_texts(DstrLexer* l, LexTok* out, int from, int to, size_t* used) {
  if (from >= to) return;
  auto* first = static_cast<const char*>(out[from].value);
  size_t span = size_t(static_cast<const char*>(out[to - 1].value) + out[to - 1].len - first);
  if (span <= kBatchText - *used) {
    char* d = l->batch + *used;
    std::memcpy(d, first, span);
    ptrdiff_t moved = d - first;
    for (int i = from; i < to; i++) out[i].value = static_cast<const char*>(out[i].value) + moved;
    *used += span;
    return;
  }
  for (int i = from; i < to; i++) {
    char* d = l->batch + *used;
    std::memcpy(d, out[i].value, size_t(out[i].len));
    out[i].value = d;
    *used += size_t(out[i].len);
  }
}

// One read-many batch (rules in docpipe.h): tokens one after another while
// it has room, with the hardwired lexer's tokens of its window taken at
// once after each. kHw: the hardwired lexer reads the text splitter in
// bulk; then, while the lexer is idle, the item it holds and the
// splitter's pieces are taken here (plain items passed over in one call
// of the splitter, a run set as the lexer's window, any other item handed
// out at once), and the lexer is called directly; its tokens cut in the
// window go out in place, so the batch ends after them.
template <bool kHw>
int lex_batch(_GsvRec* gsv, DstrLexer* l, LexTok* out, int max, bool skip) {
  static const char kEmpty[1] = {0};
  LEX* x = l->lex;
  Dstr* in = l->input;
  size_t used = 0;
  int n = 0, inWindow = 0;  // out[inWindow, n) point into the window
  while (n < max) {
    if (!kHw)
      keep_texts(l, out, inWindow, n, &used);
    else if (inWindow < n)
      break;  // texts in the window go out in place, before the lexer may read on
    if (kBatchText - used < size_t(LEX_TOKEN_MAX) + 1) break;
    if (kHw && hw_idle(gsv, x)) {
      int c = 0;
      if (hw_step(gsv, x, in, skip, &c) == kItem) {
        l->value = in->value;
        out[n++] = {c, -1, l->value};
        return n;
      }
    }
    const char* text = kEmpty;
    int code = kHw ? HWLEX_match(gsv, x, &text, LEX_dstr_source, in) : lex_match(gsv, x, &text, in);
    if (x->passed) {  // an item of the input: the batch ends, unless it is passed over
      if (skip && DSTR_is_plain(code)) continue;
      l->value = in->value;
      out[n++] = {code, -1, l->value};
      return n;
    }
    if (code < 0) {
      l->value = const_cast<char*>(text);
      out[n++] = {code, -1, text};
      return n;
    }
    if (!(skip && DSTR_is_plain(code))) {
      char* d = l->batch + used;  // a token's text is short: copied up to its NUL
      size_t len = 0;
      for (; text[len]; ++len) d[len] = text[len];
      out[n++] = {code, int(len), d};
      used += len;
    }
    inWindow = n;
    if ((!kHw && x->hand_match != HWLEX_match) || x->wp >= x->we || n >= max) continue;
    int fit = kHw ? max - n : int((kBatchText - used) / HWLEX_TOKEN_MAX);
    n += HWLEX_take_window(gsv, x, out + n, std::min(max - n, fit), skip);
  }
  return n;
}

int lex_read(_GsvRec* gsv, DstrLexer* l, LexTok* out, int max, int flags) {
  if (!l->lex || !l->input) {
    out[0] = {DSTR_EOF, -1, nullptr};
    return 1;
  }
  bool skip = flags & DSTR_LEX_SKIP_PLAIN;
  const LEX* x = l->lex;
  if ((x->kind & LEX_KIND_HANDWRITTEN) && x->hand_match == HWLEX_match &&
      x->bulk == DSTR_TEXT_piece)
    return lex_batch<true>(gsv, l, out, max, skip);
  return lex_batch<false>(gsv, l, out, max, skip);
}

int lex_destroy(_GsvRec* gsv, Dstr* s) {
  auto* l = static_cast<DstrLexer*>(s);
  int rc = DSTR_destroy_input(gsv, l);
  LEX_destroy(gsv, l->lex);
  delete l;
  return rc;
}

// ---- overrides per kernel record ----

struct Overrides {
  ZelAnyFn lex = nullptr;
  void* lexArg = nullptr;
  ZelAnyFn dft = nullptr;
  void* dftArg = nullptr;
};

int g_slot = -1;

Overrides* overrides(_GsvRec* gsv, bool make) {
  auto* o = static_cast<Overrides*>(UTL_state(gsv, g_slot));
  if (!o && make) {
    o = new (std::nothrow) Overrides;
    if (o && UTL_set_state(gsv, g_slot, o) < 0) {
      delete o;
      o = nullptr;
    }
  }
  return o;
}

void docpipe_stop(_GsvRec* gsv) {
  delete overrides(gsv, false);
  UTL_set_state(gsv, g_slot, nullptr);
}

int call_factory(_GsvRec* gsv, ZelAnyFn fn, void* arg, Dstr** out) {
  *out = nullptr;
  int rc = ZelMakeCallBackX(gsv, ZEL_CB_12, fn, intptr_t(gsv), intptr_t(out), intptr_t(arg), 0, 0);
  if (rc != 0 || !*out) return MSG_FAIL;
  return 0;
}

}  // namespace

int DSTR_DFT_create(_GsvRec*, Dstr** out) {
  auto* d = new (std::nothrow) DstrDft;
  *out = d;
  if (!d) return MSG_FAIL;
  d->kind = DSTR_DFT;
  d->init = dft_init;
  d->getc = dft_getc;
  d->destroy = dft_destroy;
  return 0;
}

int DstrDftGetInfo(_GsvRec*, Dstr* s, char* field) {
  if (!s || s->kind != DSTR_DFT) return MSG_FAIL;
  auto* d = static_cast<DstrDft*>(s);
  if (!d->info) return MSG_FAIL;
  if (field) std::memcpy(field, d->field, kFieldText);
  return d->info;
}

int DSTR_DFT_numdocs(_GsvRec* gsv, VDB* db, long* count) {
  *count = 0;
  static const char* const kFields[] = {"ZelVgwKey", "_DOCID", "DOCFORMAT", "DOC"};
  for (const char* f : kFields) {
    int fid = db ? VDBN_id_quiet(gsv, db, f) : -1;
    if (fid < 0) continue;
    long n = VDBF_num_entries(gsv, db, fid);
    if (n < 0) break;
    *count = n;
    return 0;
  }
  return MSG_message(gsv, MC_ERROR, MN_DSTR_NO_DOCCOUNT, db ? VDB_name(gsv, db) : "");
}

int DSTR_LEX_create(_GsvRec*, Dstr** out) {
  auto* l = new (std::nothrow) DstrLexer;
  *out = l;
  if (!l) return MSG_FAIL;
  l->kind = DSTR_LEX;
  l->init = lex_init;
  l->getc = lex_getc;
  l->destroy = lex_destroy;
  return 0;
}

int DSTR_LEX_read(_GsvRec* gsv, Dstr* s, LexTok* out, int max, int flags) {
  if (max <= 0) return 0;
  if (s && s->kind == DSTR_LEX && s->getc == lex_getc)
    return lex_read(gsv, static_cast<DstrLexer*>(s), out, max, flags);
  int code = DSTR_getc(gsv, s);
  out[0] = {code, -1, s ? s->value : nullptr};
  return 1;
}

void* DOCPIPE_set_userlex(_GsvRec* gsv, ZelAnyFn factory, void* arg) {
  Overrides* o = overrides(gsv, true);
  if (o) {
    o->lex = factory;
    o->lexArg = arg;
  }
  return o;
}

void* DOCPIPE_set_userdft(_GsvRec* gsv, ZelAnyFn factory, void* arg) {
  Overrides* o = overrides(gsv, true);
  if (o) {
    o->dft = factory;
    o->dftArg = arg;
  }
  return o;
}

int DOCPIPE_create_lex(_GsvRec* gsv, Dstr** out) {
  *out = nullptr;
  Overrides* o = overrides(gsv, false);
  if (o && o->lex) return call_factory(gsv, o->lex, o->lexArg, out);
  Dstr* lex = nullptr;
  if (DSTR_LEX_create(gsv, &lex) != 0) return MSG_FAIL;
  int rc = o && o->dft ? call_factory(gsv, o->dft, o->dftArg, &lex->input)
                       : DSTR_DFT_create(gsv, &lex->input);
  if (rc != 0) {
    DSTR_destroy(gsv, lex);
    return MSG_FAIL;
  }
  *out = lex;
  return 0;
}

void DOCPIPE_register() {
  g_slot = UTL_state_slot("docpipe");
  UTL_register_package(UTL_PKG_UPPER, "docpipe", nullptr, docpipe_stop);
}
