// Document streams: the head calls, the file and container stream (raw
// bytes, characters, lines, blocks), the buffer stream (plain, copied,
// taken over, scrambled), the token-push stream, the gateway stream and
// the application wrapper. The composite stream is in dstrcomp.cpp.
//
// File stream state: a 16 KB buffer refilled with VCT_read; `before` counts
// the bytes consumed before the current buffer, `used` all bytes handed
// out (against the limit); one pushed-back byte. In character mode CR LF
// and a lone CR give LF (the byte after a lone CR is pushed back) and
// Ctrl-Z ends the stream. Line mode collects at most 8191 bytes up to LF,
// CR, Ctrl-Z or the end; a CR not followed by LF pushes that byte back.
//
// Bulk reads (raw and character modes): the rest of the buffer up to the
// limit, cut before the first CR or Ctrl-Z in character mode, so both
// paths deliver the same bytes.
//
// Text splitter: every read goes through one step (text_piece) that hands
// out a run of text or the next item that is no text, so a lexer takes
// either in one call. It reads its input at the end of the input's
// pass-through chain (dstr.h): one call per item however many layers
// (default stream, composite stream) lie between it and the filter.
#include "engine/index/dstr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/arr.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdev.h"

namespace {

std::atomic<bool> g_bulk{true};
std::atomic<const DstrVgwOps*> g_vgw{nullptr};

enum : int { kCtrlZ = 26, kCR = 13, kLF = 10 };
// The key of scrambled buffers (a build constant of the program's own).
constexpr uint8_t kScrambleKey = 0xA5;

}  // namespace

// ---- head ----

void DSTR_set_bulk_enabled(bool on) { g_bulk.store(on); }
bool DSTR_bulk_enabled() { return g_bulk.load(); }

int DSTR_bulk(_GsvRec* gsv, Dstr* s, const uint8_t** run) {
  if (!s || !s->bulk || !g_bulk.load(std::memory_order_relaxed)) return 0;
  return s->bulk(gsv, s, run);
}

int DSTR_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  if (!s) return 0;
  if (s->init) return s->init(gsv, s, doc);
  return s->input ? DSTR_init(gsv, s->input, doc) : 0;
}

int DSTR_destroy_input(_GsvRec* gsv, Dstr* s) {
  int rc = 0;
  if (s->input) {
    rc = DSTR_destroy(gsv, s->input);
    s->input = nullptr;
  }
  return rc;
}

int DSTR_destroy(_GsvRec* gsv, Dstr* s) {
  if (!s) return 0;
  if (s->destroy) return s->destroy(gsv, s);  // frees s
  int rc = DSTR_destroy_input(gsv, s);
  delete s;
  return rc;
}

const char* DSTR_token_text(Dstr* s, int kind, long* len) {
  if (len) *len = 0;
  if (!s || !s->value) return nullptr;
  const char* t = nullptr;
  long n = -1;
  switch (kind) {
    case DSTR_TOK_CHUNK: {
      auto* c = static_cast<DstrChunk*>(s->value);
      t = c->text;
      n = c->len ? long(c->len) : -1;
      break;
    }
    case DSTR_TOK_WORDREC:
      t = static_cast<DstrWordRec*>(s->value)->text;
      break;
    case DSTR_TOK_FIELD: {
      auto* f = static_cast<DstrField*>(s->value);
      t = f->text;
      n = f->len ? long(f->len) : -1;
      break;
    }
    case DSTR_TOK_ZONE:
      t = static_cast<DstrZone*>(s->value)->name;
      break;
    case DSTR_TOK_STRETCH: {
      auto* st = static_cast<DstrStretch*>(s->value);
      t = st->text;
      n = long(st->len);
      break;
    }
    case DSTR_TOK_POS:
    case DSTR_TOK_FORMAT:
    case DSTR_TOK_HLHIT:
    case DSTR_TOK_HLSET:
      return nullptr;
    default:
      t = static_cast<const char*>(s->value);
  }
  if (t && len) *len = n >= 0 ? n : long(std::strlen(t));
  return t;
}

// ---- file and container streams ----

namespace {

struct DstrFile final : Dstr {
  uint32_t h = 0;
  long before = 0;    // bytes consumed before the current buffer
  long used = 0;      // bytes handed out
  long limit = -1;    // -1: none
  long readoff = -1;  // next read offset; -1 sequential
  long start = 0;
  int pos = 0, fill = 0;
  bool eof = false;
  int pushed = -1;
  int owns = 0;
  int mode = 0;
  char* name = nullptr;
  DstrChunk chunk{};
  uint8_t buf[DSTR_BLOCK];
  char line[DSTR_LINE_MAX + 1];
};

// Refills the buffer; false at the end (sets eof).
bool file_fill(_GsvRec* gsv, DstrFile* f) {
  if (f->eof) return false;
  f->before += f->fill;
  f->pos = f->fill = 0;
  int32_t n = VCT_read(gsv, f->h, int32_t(f->readoff), DSTR_BLOCK, f->buf);
  if (n < 1) {
    f->eof = true;
    return false;
  }
  if (f->readoff != -1) f->readoff += n;
  f->fill = n;
  return true;
}

int file_raw(_GsvRec* gsv, DstrFile* f) {
  if (f->pushed >= 0) {
    int c = f->pushed;
    f->pushed = -1;
    ++f->used;
    return c;
  }
  if (f->limit >= 0 && f->used >= f->limit) return DSTR_EOF;
  if (f->pos >= f->fill && !file_fill(gsv, f)) return DSTR_EOF;
  ++f->used;
  return f->buf[f->pos++];
}

void file_push(DstrFile* f, int c) {
  f->pushed = c;
  --f->used;
}

int DstrFileGetraw(_GsvRec* gsv, Dstr* s) { return file_raw(gsv, static_cast<DstrFile*>(s)); }

int DstrFileGetchar(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFile*>(s);
  int c = file_raw(gsv, f);
  if (c == kCtrlZ) {
    f->limit = f->used;  // nothing after it
    return DSTR_EOF;
  }
  if (c != kCR) return c;
  int d = file_raw(gsv, f);
  if (d >= 0 && d != kLF) file_push(f, d);
  return kLF;
}

// The rest of the buffer (raw), or up to the first CR / Ctrl-Z (chars).
int DstrFileBulk(_GsvRec* gsv, Dstr* s, const uint8_t** run) {
  auto* f = static_cast<DstrFile*>(s);
  if (f->pushed >= 0) return 0;
  if (f->pos >= f->fill && !file_fill(gsv, f)) return 0;
  long n = f->fill - f->pos;
  if (f->limit >= 0 && n > f->limit - f->used) n = f->limit - f->used;
  if (n <= 0) return 0;
  const uint8_t* p = f->buf + f->pos;
  if (f->mode == DSTR_CHARS) {
    for (long i = 0; i < n; ++i)
      if (p[i] == kCR || p[i] == kCtrlZ) {
        n = i;
        break;
      }
    if (n == 0) return 0;
  }
  *run = p;
  f->pos += int(n);
  f->used += n;
  return int(n);
}

// Copies the bytes of the buffer before the next LF, CR or Ctrl-Z (within
// the limit and the room of the line) to the line; the count copied.
int line_run(DstrFile* f, int n) {
  static const bool* const stop = [] {
    static bool t[256] = {};
    t[kLF] = t[kCR] = t[kCtrlZ] = true;
    return t;
  }();
  if (f->pushed >= 0) return 0;
  long m = std::min<long>(f->fill - f->pos, DSTR_LINE_MAX - n);
  if (f->limit >= 0 && m > f->limit - f->used) m = f->limit - f->used;
  if (m <= 0) return 0;
  const uint8_t* p = f->buf + f->pos;
  long i = 0;
  while (i < m && !stop[p[i]]) ++i;
  std::memcpy(f->line + n, p, size_t(i));
  f->pos += int(i);
  f->used += i;
  return int(i);
}

int DstrFileGetline(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFile*>(s);
  int n = 0;
  for (;;) {
    n += line_run(f, n);
    if (n == DSTR_LINE_MAX) break;
    int c = file_raw(gsv, f);
    if (c == DSTR_EOF || c == kCtrlZ) {
      // After a Ctrl-Z nothing is read again; the end of the file ends
      // every later getc by itself (until the stream is started again).
      if (n == 0) {
        if (c == kCtrlZ) f->limit = f->used;
        return DSTR_EOF;
      }
      f->limit = f->used;  // the next getc ends
      break;
    }
    if (c == kLF) break;
    if (c == kCR) {
      int d = file_raw(gsv, f);
      if (d >= 0 && d != kLF) file_push(f, d);
      break;
    }
    f->line[n++] = char(c);
    if (n == DSTR_LINE_MAX) break;
  }
  f->line[n] = 0;
  f->value = f->line;
  return DSTR_TOK_LINE;
}

int DstrFileGetbuf(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFile*>(s);
  if (f->pushed >= 0) {  // never in block mode, but keep the byte
    f->line[0] = char(f->pushed);
    f->pushed = -1;
    ++f->used;
    f->chunk = {1, f->line};
    f->value = &f->chunk;
    return DSTR_TOK_CHUNK;
  }
  if (f->limit >= 0 && f->used >= f->limit) return DSTR_EOF;
  if (f->pos >= f->fill && !file_fill(gsv, f)) return DSTR_EOF;
  long n = f->fill - f->pos;
  if (f->limit >= 0 && n > f->limit - f->used) n = f->limit - f->used;
  f->chunk = {intptr_t(n), reinterpret_cast<char*>(f->buf + f->pos)};
  f->pos += int(n);
  f->used += n;
  f->value = &f->chunk;
  return DSTR_TOK_CHUNK;
}

int DstrFileInit(_GsvRec*, Dstr* s, const DstrDocRef*) {
  auto* f = static_cast<DstrFile*>(s);
  // Only a stream read by explicit offsets can start again.
  if (f->readoff != -1 && (f->before || f->fill)) {
    f->readoff = f->start;
    f->before = f->used = 0;
    f->pos = f->fill = 0;
    f->eof = false;
    f->pushed = -1;
  }
  return 0;
}

int DstrFileDestroy(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFile*>(s);
  int rc = DSTR_destroy_input(gsv, f);
  if ((f->owns & DSTR_OWN_CLOSE) && f->h) VCT_close(gsv, f->h, 0);
  if ((f->owns & DSTR_OWN_DELETE) && f->name) IO_delete(gsv, f->name, 0);
  if (f->owns & DSTR_OWN_HANDLE) VDEV_borrow_fptr(gsv, -1);
  std::free(f->name);
  delete f;
  return rc;
}

void file_setup(DstrFile* f, int kind, int mode) {
  static const DstrGetcFn kGetc[] = {DstrFileGetraw, DstrFileGetchar, DstrFileGetline,
                                     DstrFileGetbuf};
  f->kind = kind;
  f->mode = mode;
  f->getc = kGetc[mode];
  f->init = DstrFileInit;
  f->destroy = DstrFileDestroy;
  if (mode == DSTR_RAW || mode == DSTR_CHARS) f->bulk = DstrFileBulk;
}

}  // namespace

int DSTR_VCT_create(_GsvRec* gsv, Dstr** out, uint32_t h, int mode, long start, long limit,
                    int flags) {
  *out = nullptr;
  if (mode < DSTR_RAW || mode > DSTR_BLOCKS) return MSG_FAIL;
  auto* f = new (std::nothrow) DstrFile;
  if (!f) return MSG_FAIL;
  file_setup(f, DSTR_VCT, mode);
  f->h = h;
  f->start = start < 0 ? 0 : start;
  f->readoff = start;
  f->limit = limit;
  f->owns = flags;
  *out = f;
  return 0;
}

int DSTR_FILE_create(_GsvRec* gsv, Dstr** out, const char* name, int mode, long start, long limit) {
  *out = nullptr;
  if (mode < DSTR_RAW || mode > DSTR_BLOCKS) return MSG_FAIL;
  auto* f = new (std::nothrow) DstrFile;
  if (!f) return MSG_FAIL;
  file_setup(f, DSTR_FILE, mode);
  f->limit = limit;
  const char* shown = name ? name : "(standard input)";
  bool ok = true;
  if (limit != 0) {
    f->name = strdup(name ? name : "/dev/stdin");
    ok = f->name != nullptr;
    if (ok && name) {
      ok = VDEV_borrow_fptr(gsv, 1) == 0;
      if (ok) f->owns = DSTR_OWN_HANDLE;
    }
    VctHandle h = 0;
    if (ok) ok = VCT_attach(gsv, 3, 0, &h, f->name, VCT_ACC_READ | VCT_MODE_QUIET, 0, nullptr) == 0;
    if (ok) {
      f->h = h;
      f->owns |= DSTR_OWN_CLOSE | (start == -1 ? DSTR_OWN_DELETE : 0);
      f->start = start < 0 ? 0 : start;
      f->readoff = name ? f->start : -1;
    }
  }
  if (!ok) {
    DstrFileDestroy(gsv, f);
    return MSG_message(gsv, MC_ERROR, MN_DSTR_OPEN, shown), MSG_FAIL;
  }
  *out = f;
  return 0;
}

long DSTR_FILE_tell(_GsvRec*, Dstr* s) {
  if (!s || s->kind != DSTR_FILE) return -1;
  auto* f = static_cast<DstrFile*>(s);
  return f->start + f->before + f->pos - (f->pushed >= 0 ? 1 : 0);
}

// ---- buffer stream ----

namespace {

struct DstrBuf final : Dstr {
  const uint8_t* data = nullptr;
  long len = 0;
  long pos = 0;
  bool scrambled = false;
  uint8_t* owned = nullptr;
};

int DstrBufGetc(_GsvRec*, Dstr* s) {
  auto* b = static_cast<DstrBuf*>(s);
  if (b->scrambled) {
    uint8_t c = b->data[b->pos] ^ kScrambleKey;
    if (c == 0) return DSTR_EOF;
    ++b->pos;
    return c;
  }
  return b->pos < b->len ? int(b->data[b->pos++]) : int(DSTR_EOF);
}

int DstrBufBulk(_GsvRec*, Dstr* s, const uint8_t** run) {
  auto* b = static_cast<DstrBuf*>(s);
  long n = b->len - b->pos;
  if (n <= 0) return 0;
  if (n > 0x40000000) n = 0x40000000;
  *run = b->data + b->pos;
  b->pos += n;
  return int(n);
}

int DstrBufInit(_GsvRec*, Dstr* s, const DstrDocRef*) {
  static_cast<DstrBuf*>(s)->pos = 0;
  return 0;
}

int DstrBufDestroy(_GsvRec* gsv, Dstr* s) {
  auto* b = static_cast<DstrBuf*>(s);
  int rc = DSTR_destroy_input(gsv, b);
  delete[] b->owned;
  delete b;
  return rc;
}

}  // namespace

void DSTR_scramble(void* data, long len) {
  auto* p = static_cast<uint8_t*>(data);
  for (long i = 0; i < len; ++i) p[i] ^= kScrambleKey;
}

int DSTR_BUF_create(_GsvRec*, Dstr** out, const void* data, long len) {
  *out = nullptr;
  if (!data && len != 0) return MSG_FAIL;
  auto* b = new (std::nothrow) DstrBuf;
  if (!b) return MSG_FAIL;
  b->kind = DSTR_BUF;
  b->getc = DstrBufGetc;
  b->init = DstrBufInit;
  b->destroy = DstrBufDestroy;
  auto* p = static_cast<const uint8_t*>(data);
  if (len >= 0) {
    b->data = p;
    b->len = len;
  } else if (len == DSTR_BUF_NUL || len == DSTR_BUF_TAKE) {
    b->data = p;
    b->len = long(std::strlen(static_cast<const char*>(data)));
    if (len == DSTR_BUF_TAKE) b->owned = const_cast<uint8_t*>(p);
  } else if (len == DSTR_BUF_COPY) {
    b->len = long(std::strlen(static_cast<const char*>(data)));
    b->owned = new (std::nothrow) uint8_t[b->len + 1];
    if (!b->owned) {
      delete b;
      return MSG_FAIL;
    }
    std::memcpy(b->owned, p, b->len + 1);
    b->data = b->owned;
  } else if (len == DSTR_BUF_SCRAMBLED) {
    b->data = p;
    b->scrambled = true;
  } else {
    delete b;
    return MSG_FAIL;
  }
  if (!b->scrambled) b->bulk = DstrBufBulk;
  *out = b;
  return 0;
}

int DSTR_BUF_create_owned(_GsvRec* gsv, Dstr** out, char* data, long len) {
  int rc = DSTR_BUF_create(gsv, out, data, len);
  if (rc == 0) static_cast<DstrBuf*>(*out)->owned = reinterpret_cast<uint8_t*>(data);
  return rc;
}

// ---- text splitter ----

namespace {

struct DstrText final : Dstr {
  const char* p = nullptr;
  long left = 0;
  bool lf = false;  // an LF is owed after a line
  // An item of the input that is no text, read by a bulk call looking for
  // the next text: the next getc hands it out with the value it came with
  // (whose stream is not read again before).
  int held = 0;
  bool has_held = false;
  void* held_value = nullptr;
};

const uint8_t kLfRun[1] = {kLF};

// A run of at most 1 GB of the current text.
int text_run(DstrText* t, const uint8_t** run) {
  long n = t->left > 0x40000000 ? 0x40000000 : t->left;
  *run = reinterpret_cast<const uint8_t*>(t->p);
  t->p += n;
  t->left -= n;
  return int(n);
}

// A chunk or line of the input: a run of its text when it holds any (what
// is left of a text over 1 GB stays current; a line owes its LF, and one
// that holds no text gives the LF at once), else 0.
int text_take(DstrText* t, int c, const void* value, const uint8_t** run) {
  if (c == DSTR_TOK_CHUNK) {
    const auto* k = static_cast<const DstrChunk*>(value);
    const char* p = k ? k->text : nullptr;
    long n = !p ? 0 : k->len ? long(k->len) : long(std::strlen(p));
    if (n <= 0) return 0;
    if (n <= 0x40000000) {  // taken whole: nothing of it stays current
      *run = reinterpret_cast<const uint8_t*>(p);
      return int(n);
    }
    t->p = p;
    t->left = n;
    return text_run(t, run);
  }
  t->p = static_cast<const char*>(value);
  t->left = t->p ? long(std::strlen(t->p)) : 0;
  if (t->left > 0) {
    t->lf = true;
    return text_run(t, run);
  }
  *run = kLfRun;
  return 1;
}

// The next piece of the splitter: a run of text (its length), or 0 with
// the next item that is no text in *code and its value in *value; with
// `skip_plain`, items of the plain kinds are passed over. Items of the
// input are read where its pass-through chain leads. The chain above the
// stream read last stays as it is while that stream hands out items (a
// stream changes its `through` only in its own getc and init), so the walk
// goes on from there; an end taken over by a holder starts it again.
int text_piece(_GsvRec* gsv, DstrText* t, const uint8_t** run, int* code, void** value,
               bool skip_plain) {
  if (t->has_held) {
    t->has_held = false;
    *code = t->held;
    *value = t->held_value;
    return 0;
  }
  if (t->left > 0) return text_run(t, run);
  if (t->lf) {
    t->lf = false;
    *run = kLfRun;
    return 1;
  }
  Dstr* x = t->input;
  if (!x) {
    *code = DSTR_EOF;
    *value = nullptr;
    return 0;
  }
  bool shortcuts = g_bulk.load(std::memory_order_relaxed);
  Dstr* holder = nullptr;  // the stream whose pass-through x is
  for (;;) {
    if (shortcuts) {
      for (; x->through; x = x->through) holder = x;
      if (x->bulk) {
        int n = x->bulk(gsv, x, run);
        if (n > 0) return n;
      }
    }
    int c = x->getc ? x->getc(gsv, x) : int(DSTR_EOF);
    if (c < 0 && holder) {  // the holder takes it when the outer getc reaches it
      holder->through_end = c;
      holder = nullptr;
      x = t->input;
      c = DSTR_getc(gsv, x);
    }
    if (c == DSTR_TOK_CHUNK || c == DSTR_TOK_LINE) {
      int n = text_take(t, c, x->value, run);
      if (n > 0) return n;
    } else if (!(skip_plain && DSTR_is_plain(c))) {
      *code = c;
      *value = x->value;
      return 0;
    }
  }
}

int DstrTextGetc(_GsvRec* gsv, Dstr* s) {
  auto* t = static_cast<DstrText*>(s);
  if (t->left > 0 && !t->has_held) {
    --t->left;
    return uint8_t(*t->p++);
  }
  const uint8_t* run = nullptr;
  int c = 0;
  int n = text_piece(gsv, t, &run, &c, &t->value, false);
  if (n <= 0) return c;
  t->p = reinterpret_cast<const char*>(run + 1);  // the rest of the run goes on
  t->left = n - 1;
  return run[0];
}

// A piece that is no run is held for the next getc.
int DstrTextBulk(_GsvRec* gsv, Dstr* s, const uint8_t** run) {
  auto* t = static_cast<DstrText*>(s);
  int c = 0;
  void* v = nullptr;
  int n = text_piece(gsv, t, run, &c, &v, false);
  if (n > 0) return n;
  t->held = c;
  t->held_value = v;
  t->has_held = true;
  return 0;
}

int DstrTextInit(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* t = static_cast<DstrText*>(s);
  t->p = nullptr;
  t->left = 0;
  t->lf = false;
  t->has_held = false;
  return t->input ? DSTR_init(gsv, t->input, doc) : 0;
}

}  // namespace

int DSTR_TEXT_create(_GsvRec*, Dstr** out) {
  *out = nullptr;
  auto* t = new (std::nothrow) DstrText;
  if (!t) return MSG_FAIL;
  t->kind = DSTR_TEXT;
  t->getc = DstrTextGetc;
  t->bulk = DstrTextBulk;
  t->init = DstrTextInit;
  *out = t;
  return 0;
}

int DSTR_TEXT_piece(_GsvRec* gsv, void* text, const uint8_t** run, int* code) {
  auto* t = static_cast<DstrText*>(text);
  return text_piece(gsv, t, run, code, &t->value, false);
}

int DSTR_TEXT_piece_skip(_GsvRec* gsv, Dstr* text, const uint8_t** run, int* code,
                         bool skip_plain) {
  auto* t = static_cast<DstrText*>(text);
  return text_piece(gsv, t, run, code, &t->value, skip_plain);
}

int DSTR_piece(_GsvRec* gsv, Dstr* s, const uint8_t** run, int* code) {
  if (s && s->kind == DSTR_TEXT && g_bulk.load(std::memory_order_relaxed))
    return DSTR_TEXT_piece(gsv, s, run, code);
  int n = DSTR_bulk(gsv, s, run);
  if (n <= 0) *code = DSTR_getc(gsv, s);
  return n > 0 ? n : 0;
}

// ---- token push stream ----

namespace {

struct DstrPush final : Dstr {
  TokQueue* queue = nullptr;
};

int DstrPushGetc(_GsvRec* gsv, Dstr* s) {
  auto* p = static_cast<DstrPush*>(s);
  int kind = 0;
  void* value = nullptr;
  if (p->queue && TokQueueGet(p->queue, &kind, &value) == 0) {
    p->value = value;
    return kind;
  }
  if (!p->input) return DSTR_EOF;
  int c = DSTR_getc(gsv, p->input);
  p->value = p->input->value;
  return c;
}

int DstrPushDestroy(_GsvRec* gsv, Dstr* s) {
  auto* p = static_cast<DstrPush*>(s);
  if (p->input) DSTR_init(gsv, p->input, nullptr);
  int rc = DSTR_destroy_input(gsv, p);
  if (p->queue) TokQueueDestroy(p->queue);
  delete p;
  return rc;
}

}  // namespace

int DstrTokenPushCreate(_GsvRec*, Dstr** out, TokQueue* queue) {
  *out = nullptr;
  auto* p = new (std::nothrow) DstrPush;
  if (!p) return MSG_FAIL;
  p->kind = DSTR_TOKPUSH;
  p->getc = DstrPushGetc;
  p->destroy = DstrPushDestroy;
  p->queue = queue;
  *out = p;
  return 0;
}

// ---- gateway stream ----

void DSTR_set_vgw_ops(const DstrVgwOps* ops) { g_vgw.store(ops); }
const DstrVgwOps* DSTR_vgw_ops() { return g_vgw.load(); }

namespace {

struct DstrVgw final : Dstr {
  void* stream = nullptr;
  _VgwStreamReadOut* batch = nullptr;
  uint32_t next = 0;
  bool done = false;
};

int DstrVgwGetc(_GsvRec* gsv, Dstr* s) {
  auto* v = static_cast<DstrVgw*>(s);
  const DstrVgwOps* ops = g_vgw.load();
  while (!v->done && (!v->batch || v->next >= v->batch->count)) {
    v->batch = nullptr;
    v->next = 0;
    if (ops->stream_read(gsv, v->stream, &v->batch) != 0 || !v->batch) {
      v->done = true;
      return DSTR_ERR;
    }
    if (v->batch->count == 0) v->done = true;
  }
  if (v->done) return DSTR_EOF;
  size_t stride = v->batch->stride ? v->batch->stride : sizeof(_ZelToken);
  auto* rec =
      reinterpret_cast<_ZelToken*>(reinterpret_cast<char*>(v->batch->tokens) + stride * v->next++);
  int kind = int16_t(rec->kind);  // 0xFFFF is -1, the end of the data
  if (kind == DSTR_EOF) {
    v->done = true;
    return DSTR_EOF;
  }
  v->value =
      DSTR_is_payload(kind) ? static_cast<void*>(rec->w) : reinterpret_cast<void*>(rec->w[0]);
  return kind;
}

int DstrVgwDestroy(_GsvRec* gsv, Dstr* s) {
  auto* v = static_cast<DstrVgw*>(s);
  int rc = DSTR_destroy_input(gsv, v);
  if (v->stream) g_vgw.load()->stream_free(gsv, v->stream);
  delete v;
  return rc;
}

}  // namespace

int DstrVgwCreate(_GsvRec* gsv, Dstr** out, void* gateway, void* args) {
  *out = nullptr;
  const DstrVgwOps* ops = g_vgw.load();
  if (!ops || !ops->stream_new || !ops->stream_read || !ops->stream_free)
    return MSG_message(gsv, MC_ERROR, MN_DSTR_NOVGW, "VgwStreamNew"), MSG_FAIL;
  auto* v = new (std::nothrow) DstrVgw;
  if (!v) return MSG_FAIL;
  v->kind = DSTR_VGW;
  v->getc = DstrVgwGetc;
  v->destroy = DstrVgwDestroy;
  if (ops->stream_new(gsv, gateway, &v->stream, args) != 0 || !v->stream) {
    v->stream = nullptr;
    delete v;
    return MSG_FAIL;
  }
  *out = v;
  return 0;
}

int DSTR_fname_vgw_create(_GsvRec* gsv, Dstr** out, void* list, long entry, const char* field,
                          TokQueue* queue) {
  *out = nullptr;
  const DstrVgwOps* ops = g_vgw.load();
  if (!ops || !ops->fname_create)
    return MSG_message(gsv, MC_ERROR, MN_DSTR_NOVGW, kZelFNameVgwStream), MSG_FAIL;
  return ops->fname_create(gsv, out, list, entry, field, queue);
}

// ---- application wrapper ----

int DstrWrapCreate(_GsvRec* gsv, Dstr** out, ZelAnyFn cb, void* arg) {
  *out = nullptr;
  if (!cb) return MSG_FAIL;
  return ZelMakeCallBackX(gsv, ZEL_CB_10, cb, intptr_t(arg), intptr_t(out), 0, 0, 10);
}
