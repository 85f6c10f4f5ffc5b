// The format stream (kind 14): see dstrfmt.h for its tokens, the
// highlighting handshake and its invariants.
//
// State: the text buffer of the current stretch of document (`buf`, `used`
// bytes, the document offset of its first byte in `doc_off`), the words
// registered in it (offset, length, the value handed to the table), the
// hits that came back, and the queue of delivered items. Delivered items
// are single blocks (payload record followed by its text) freed when the
// reader takes the next item.
#include "engine/index/dstrfmt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/config/comp.h"
#include "engine/base/kernel/msg.h"

namespace {

constexpr int kMaxLimit = 65535;

struct Reg {
  uint32_t off, len, value;
};

struct Item {
  int kind;
  char* block;  // payload record + text, or null
};

struct DstrFmt final : Dstr {
  int max = DSTR_FMT_MAX_DEFAULT;
  bool markup = false;
  DstrHlSetter setter{};
  bool have_setter = false;
  char* buf = nullptr;  // `cap` bytes, of which `used` are text
  size_t cap = 0;
  size_t used = 0;
  uint64_t doc_off = 0;
  long line = 1, col = 0;  // where the end of the text stands, counted up to `scanned`
  size_t scanned = 0;
  bool registered = false;     // a word is registered in the buffer
  bool record_next = false;    // a 311 without text came: register the next 308
  bool ended = false;          // the input ended: the end follows the queue
  std::vector<Reg> regs;       // registered words, ascending
  std::vector<uint32_t> hits;  // values of 310 tokens
  std::vector<Item> queue;
  size_t head = 0;
  char* taken = nullptr;  // the block handed out last
  ~DstrFmt() override {
    delete[] buf;
    delete[] taken;
    for (size_t i = head; i < queue.size(); i++) delete[] queue[i].block;
  }
};

int nomem(_GsvRec* gsv, Dstr* s) {
  s->value = nullptr;
  MSG_message(gsv, MC_ERROR, MN_HL_NOMEM);
  return MSG_FAIL;
}

int clamp_max(int size) {
  if (size <= 0) return DSTR_FMT_MAX_DEFAULT;
  return std::clamp(size, int(DSTR_FMT_MAX_MIN), kMaxLimit);
}

// Queues a 258 chunk or a 313 stretch of `len` bytes at `text`.
bool put(DstrFmt* f, int kind, const char* text, size_t len, uint64_t off) {
  size_t head = kind == DSTR_TOK_CHUNK ? sizeof(DstrChunk) : sizeof(DstrStretch);
  char* b = new (std::nothrow) char[head + len + 1];
  if (!b) return false;
  char* t = b + head;
  std::memcpy(t, text, len);
  t[len] = 0;
  if (kind == DSTR_TOK_CHUNK)
    *reinterpret_cast<DstrChunk*>(b) = {intptr_t(len), t};
  else
    *reinterpret_cast<DstrStretch*>(b) = {intptr_t(len), t, intptr_t(off)};
  try {
    f->queue.push_back({kind, b});
  } catch (const std::bad_alloc&) {
    delete[] b;
    return false;
  }
  return true;
}

bool put_plain(DstrFmt* f, size_t from, size_t to) {
  size_t step = size_t(f->max - 1);
  for (size_t p = from; p < to; p += step)
    if (!put(f, DSTR_TOK_CHUNK, f->buf + p, std::min(step, to - p), 0)) return false;
  return true;
}

// The (offset, length) of hit value v: a registered word, or the value
// taken apart. False when it lies outside the buffer.
bool hit_span(const DstrFmt* f, uint32_t v, uint32_t* off, uint32_t* len) {
  auto it = std::lower_bound(f->regs.begin(), f->regs.end(), v,
                             [](const Reg& r, uint32_t x) { return r.value < x; });
  if (it != f->regs.end() && it->value == v) {
    *off = it->off, *len = it->len;
  } else {
    *off = v >> 8, *len = v & 0xFF;
  }
  return *len && uint64_t(*off) + *len <= f->used;
}

// Brings line and col up to the end of the buffer.
void sync_layout(DstrFmt* f) {
  const char* p = f->buf + f->scanned;
  const char* e = f->buf + f->used;
  while (p < e) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(e - p)));
    if (!nl) {
      f->col += long(e - p);
      break;
    }
    f->line++, f->col = 0;
    p = nl + 1;
  }
  f->scanned = f->used;
}

// Delivers the buffer: text around the hits in chunks, each hit as a
// stretch. Unless final, a rest shorter than max stays for the next split.
bool split(DstrFmt* f, bool final) {
  sync_layout(f);
  std::sort(f->hits.begin(), f->hits.end());
  size_t at = 0;
  uint32_t last = 0;
  bool any = false;
  for (uint32_t v : f->hits) {
    if (any && v == last) continue;
    any = true, last = v;
    uint32_t off, len;
    if (!hit_span(f, v, &off, &len) || off < at) continue;
    if (!put_plain(f, at, off)) return false;
    if (!put(f, DSTR_TOK_STRETCH, f->buf + off, len, f->doc_off + off)) return false;
    at = off + len;
  }
  size_t rest = f->used - at;
  if (!final && rest < size_t(f->max)) {
    if (at) std::memmove(f->buf, f->buf + at, rest);
  } else {
    if (!put_plain(f, at, f->used)) return false;
    at = f->used;
    rest = 0;
  }
  f->doc_off += at;
  f->used = f->scanned = rest;
  return true;
}

// Room for `need` bytes of text in the buffer (growing by at least max).
[[gnu::noinline]] bool grow(DstrFmt* f, size_t need) {
  size_t n = std::max(need + size_t(f->max), f->cap * 2);
  char* b = new (std::nothrow) char[n];
  if (!b) return false;
  if (f->used) std::memcpy(b, f->buf, f->used);
  delete[] f->buf;
  f->buf = b;
  f->cap = n;
  return true;
}

inline bool reserve(DstrFmt* f, size_t need) { return need <= f->cap || grow(f, need); }

// Whether the buffer is delivered before `len` more bytes join it: it is
// when nothing in it is registered and it would reach the chunk limit.
bool split_before(const DstrFmt* f, size_t len) {
  return !f->registered && f->used && f->used + len >= size_t(f->max);
}

bool append(DstrFmt* f, const char* text, size_t len) {
  if (split_before(f, len) && !split(f, true)) return false;
  if (!reserve(f, f->used + len)) return false;
  if (len) std::memcpy(f->buf + f->used, text, len);
  f->used += len;
  return true;
}

// append(text, strlen(text)) for a token's text. Most tokens are short:
// they are measured and copied behind the buffer's text in one pass, and
// moved to the front when the buffer is delivered first.
constexpr size_t kShortText = 32;

[[gnu::noinline]] bool append_long(DstrFmt* f, const char* text, size_t n) {
  return append(f, text, n + std::strlen(text + n));
}

// Delivers the buffer, then moves the `n` bytes copied behind it to the front.
[[gnu::noinline]] bool split_behind(DstrFmt* f, size_t n) {
  size_t at = f->used;
  if (!split(f, true)) return false;
  std::memmove(f->buf + f->used, f->buf + at, n);
  return true;
}

inline bool append_text(DstrFmt* f, const char* text) {
  if (!reserve(f, f->used + kShortText)) return false;
  char* d = f->buf + f->used;
  size_t n = 0;
  for (char c; n < kShortText && (c = text[n]) != 0; n++) d[n] = c;
  if (n == kShortText) return append_long(f, text, n);
  if (split_before(f, n) && !split_behind(f, n)) return false;
  f->used += n;
  return true;
}

bool fill(DstrFmt* f, const CompPos* p) {
  if (!p) return true;
  sync_layout(f);
  long lines = std::max(0L, long(p->row) + 1 - f->line) + std::max(0, p->drow);
  std::string t(size_t(lines), '\n');
  long col = lines ? 0 : f->col;
  t.append(size_t(std::max(0L, long(p->col) - col) + std::max(0, p->dcol)), ' ');
  return append(f, t.data(), t.size());
}

void register_word(_GsvRec* gsv, DstrFmt* f, size_t len) {
  uint32_t v = uint32_t(f->used) << 8 | uint32_t(len);
  if (f->have_setter && f->setter.set_handle) f->setter.set_handle(gsv, f->setter.arg, v);
  if (f->regs.empty() || f->regs.back().value < v)
    f->regs.push_back({uint32_t(f->used), uint32_t(len), v});
  f->registered = true;
}

// Takes the next queued item: its kind with the value set, or 0 when
// the queue is empty.
int take(DstrFmt* f) {
  delete[] f->taken;
  f->taken = nullptr;
  if (f->head >= f->queue.size()) {
    f->queue.clear();
    f->head = 0;
    return 0;
  }
  Item it = f->queue[f->head++];
  f->taken = it.block;
  f->value = it.block;
  return it.kind;
}

// The kinds whose text is appended as it stands: 301 to 307.
static_assert(DSTR_TOK_EOS == DSTR_TOK_PARA + 1 && DSTR_TOK_WORD == DSTR_TOK_PARA + 2 &&
              DSTR_TOK_PUNCT == DSTR_TOK_PARA + 3 && DSTR_TOK_NEWLINE == DSTR_TOK_PARA + 4 &&
              DSTR_TOK_WHITE == DSTR_TOK_PARA + 5 && DSTR_TOK_TAB == DSTR_TOK_PARA + 6);
inline bool plain_text_kind(int c) { return c >= DSTR_TOK_PARA && c <= DSTR_TOK_TAB; }

// One input item other than those of plain_text_kind; false on a memory
// failure.
[[gnu::noinline]] bool on_item(_GsvRec* gsv, DstrFmt* f, int c, void* v) {
  const char* text = static_cast<const char*>(v);
  switch (c) {
    case DSTR_TOK_MARKUP:
      return !f->markup || !text || append_text(f, text);
    case DSTR_TOK_WORDREC: {
      const DstrWordRec* r = static_cast<const DstrWordRec*>(v);
      size_t n = r && r->text ? std::strlen(r->text) : 0;
      if (f->record_next) register_word(gsv, f, n);
      f->record_next = false;
      return !n || append(f, r->text, n);
    }
    case DSTR_TOK_HLWORD:
      if (!text) {
        f->record_next = true;
        return true;
      }
      register_word(gsv, f, std::strlen(text));
      return append(f, text, std::strlen(text));
    case DSTR_TOK_HLSET:
      if (v) f->setter = *static_cast<const DstrHlSetter*>(v), f->have_setter = true;
      return true;
    case DSTR_TOK_POS:
      return fill(f, static_cast<const CompPos*>(v));
    case DSTR_TOK_HLHIT:
      if (intptr_t(v) != -1) {
        try {
          f->hits.push_back(uint32_t(uintptr_t(v)));
        } catch (const std::bad_alloc&) {
          return false;
        }
        return true;
      }
      if (!split(f, false)) return false;
      f->registered = false;
      f->hits.clear();
      f->regs.clear();
      return true;
    default:
      return true;  // everything else is dropped
  }
}

// Hands out the next queued item, reading input items while none is
// queued. Text tokens, the bulk of the input, are appended in place;
// every other item goes through on_item.
int fmt_getc(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFmt*>(s);
  for (;;) {
    if (f->taken || f->head < f->queue.size())
      if (int k = take(f)) return k;
    f->value = nullptr;
    if (f->ended) return DSTR_EOF;
    Dstr* in = f->input;  // DSTR_getc, without the call
    int c = in && in->getc ? in->getc(gsv, in) : DSTR_EOF;
    if (plain_text_kind(c)) {
      const char* text = static_cast<const char*>(in->value);
      if (text && !append_text(f, text)) return nomem(gsv, f);
      continue;
    }
    if (c == DSTR_ERR) return DSTR_ERR;
    if (c == DSTR_EOF) {
      if (!split(f, true)) return nomem(gsv, f);
      f->registered = false;
      f->hits.clear();
      f->regs.clear();
      f->ended = true;
      continue;
    }
    if (c < 0) return c;
    if (c < 256) {  // a byte: plain text
      char b = char(c);
      if (!append(f, &b, 1)) return nomem(gsv, f);
      continue;
    }
    if (!on_item(gsv, f, c, f->input ? f->input->value : nullptr)) return nomem(gsv, f);
  }
}

int fmt_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* f = static_cast<DstrFmt*>(s);
  delete[] f->taken;
  f->taken = nullptr;
  for (size_t i = f->head; i < f->queue.size(); i++) delete[] f->queue[i].block;
  f->queue.clear();
  f->head = 0;
  f->used = f->scanned = 0;
  f->doc_off = 0;
  f->line = 1, f->col = 0;
  f->registered = f->record_next = f->ended = false;
  f->regs.clear();
  f->hits.clear();
  f->have_setter = false;
  f->value = nullptr;
  return DSTR_init(gsv, f->input, doc);
}

}  // namespace

int DstrFmtCreate(_GsvRec* gsv, Dstr** out, const DstrFmtOptions* options) {
  *out = nullptr;
  DstrFmt* f = new (std::nothrow) DstrFmt;
  if (!f) return MSG_message(gsv, MC_ERROR, MN_HL_NOMEM), MSG_FAIL;
  f->kind = DSTR_FMT;
  f->init = fmt_init;
  f->getc = fmt_getc;
  if (options) {
    f->max = clamp_max(options->max_size);
    f->markup = options->markup != 0;
  }
  try {
    f->queue.reserve(16);
  } catch (const std::bad_alloc&) {
    delete f;
    return MSG_message(gsv, MC_ERROR, MN_HL_NOMEM), MSG_FAIL;
  }
  *out = f;
  return 0;
}

int DstrFmtSetMaxSize(_GsvRec*, Dstr* s, int size) {
  if (!s || s->kind != DSTR_FMT) return MSG_FAIL;
  static_cast<DstrFmt*>(s)->max = clamp_max(size);
  return 0;
}
