// The zone filter ("zone"): marked-up text (SGML-like tags and entities)
// or RFC 822-like header blocks become text chunks (258) plus zone tags
// (341), field values (340), MARKUP (309) and PUNCT (304) tokens, so the
// index knows the zone of every word and can keep some zones as fields.
//
// Options: -html (built-in HTML tables, ISO 8859-1 text converted through
// the "8859" map), -email, -news, -traffic (header blocks), -config <file>
// (a "zonespec" style), -dump (write the style to standard output; the
// create then fails). No option: every element is a zone.
//
// Refill: each getc hands out the next token of the token array; when it
// is used up, a refill fills it again: text runs (at most 4096 bytes
// each) and tags that lie in the current input run are read in place, up
// to 64 tokens; anything else takes one reading step of the byte reader
// (one header line, one text run, one tag or entity). Token texts live in
// an arena reset at each refill, so they stay valid at least until the
// next getc. The text between "<" and "&", and a tag's name, attributes
// and quoted values, are found by vector scans over the input's bulk
// runs; nothing is allocated per tag once the buffers have grown. The
// commonest tags (a short name, the whole tag in the run) are read in the
// run loop itself, and a memo of recent names tells whether a tag is only
// markup. With Latin-1 conversion, the stretch of a run known to be ASCII
// is copied as it is.
//
// Sound behaviour where the rules were loose: a numeric entity above 255
// (or one that overflows) stays raw text; a growing buffer that cannot
// grow fails the refill (-2) instead of dropping text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/chr.h"
#include "engine/index/flt.h"
#include "engine/index/lex_int.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using U8 = unsigned char;

struct ZoneEntry {
  std::string name;
  bool ignore, field;
  // set by index_tables: the name in ASCII upper case, when it is all
  // ASCII (else empty)
  std::string upper = {};
};
struct EntityEntry {
  std::string name, text;
  bool ignore, markup;
};

// ---- built-in tables ----

const char* const kHtmlIgnored[] = {"li",   "dl",      "dd",     "dt",     "ul",     "ol", "dir",
                                    "menu", "p",       "b",      "em",     "i",      "tt", "kbd",
                                    "u",    "isindex", "nextid", "strike", "strong", "br", "hr",
                                    "img",  "input",   "option", "select"};
const char* const kHtmlZones[] = {"a",    "address", "body", "blockquote", "head",    "h1",
                                  "h2",   "h3",      "h4",   "h5",         "h6",      "html",
                                  "cite", "code",    "samp", "form",       "textarea"};
struct Hdr {
  const char* name;
  bool field;
};
const Hdr kEmailHeaders[] = {{"To", true},  {"From", true}, {"Subject", true},      {"Date", true},
                             {"Cc", false}, {"Bcc", false}, {"Organization", false}};
const Hdr kNewsHeaders[] = {{"From", true},     {"Subject", true},    {"Date", true},
                            {"Keywords", true}, {"Newsgroups", true}, {"Organization", false},
                            {"Summary", false}};
struct Ent {
  const char* name;
  unsigned char latin1;  // replaced entities
};
const char* const kMarkupEntities[][2] = {{"amp", "&"},  {"lt", "<"},  {"gt", ">"},
                                          {"nbsp", " "}, {"shy", "-"}, {"quot", "\""}};
const Ent kLatin1Entities[] = {
    {"AElig", 198},  {"Aacute", 193}, {"Acirc", 194},  {"Agrave", 192}, {"Aring", 197},
    {"Atilde", 195}, {"Auml", 196},   {"Ccedil", 199}, {"ETH", 208},    {"Eacute", 201},
    {"Ecirc", 202},  {"Egrave", 200}, {"Euml", 203},   {"Iacute", 205}, {"Icirc", 206},
    {"Igrave", 204}, {"Iuml", 207},   {"Ntilde", 209}, {"Oacute", 211}, {"Ocirc", 212},
    {"Ograve", 210}, {"Oslash", 216}, {"Otilde", 213}, {"Ouml", 214},   {"THORN", 222},
    {"Uacute", 218}, {"Ucirc", 219},  {"Ugrave", 217}, {"Uuml", 220},   {"Yacute", 221},
    {"aacute", 225}, {"acirc", 226},  {"aelig", 230},  {"agrave", 224}, {"aring", 229},
    {"atilde", 227}, {"auml", 228},   {"ccedil", 231}, {"eacute", 233}, {"ecirc", 234},
    {"egrave", 232}, {"eth", 240},    {"euml", 235},   {"iacute", 237}, {"icirc", 238},
    {"igrave", 236}, {"iuml", 239},   {"ntilde", 241}, {"oacute", 243}, {"ocirc", 244},
    {"ograve", 242}, {"oslash", 248}, {"otilde", 245}, {"ouml", 246},   {"szlig", 223},
    {"thorn", 254},  {"uacute", 250}, {"ucirc", 251},  {"ugrave", 249}, {"uuml", 252},
    {"yacute", 253}, {"yuml", 255},
};
static_assert(sizeof kLatin1Entities / sizeof kLatin1Entities[0] == 62, "62 entities");

constexpr int kRunMax = 4096;
constexpr size_t kFieldMax = 32000;
constexpr int kIoRun = -1000;  // internal: an input token was queued

// ---- arena for token texts ----

// Texts are put one after another in 64 KB blocks; a block keeps kSpare
// bytes free past its last text, so that a short text is moved 16 bytes
// at a time (the bytes past its end are overwritten by the next text).
constexpr size_t kSpare = 32;

class Arena {
 public:
  char* put(const char* p, size_t n) {
    char* d = room(n + 1);
    if (n) std::memcpy(d, p, n);
    d[n] = 0;
    used_ += n + 1;
    return d;
  }
  // p[0..n), terminated, where `readable` bytes from p on may be read.
  [[gnu::always_inline]] char* put_run(const char* p, size_t n, size_t readable) {
    char* d = room(n + 1);
#if defined(__SSE2__)
    if (n <= 16 && readable >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if (n - 16 <= 16) {  // 16 < n <= 32: two moves that may overlap
      __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), head);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), tail);
    } else
#endif
      std::memcpy(d, p, n);
    d[n] = 0;
    used_ += n + 1;
    return d;
  }
  // "<" (or another byte) followed by p[0..n), terminated.
  char* put_after(char first, const char* p, size_t n) {
    char* d = room(n + 2);
    d[0] = first;
    if (n) std::memcpy(d + 1, p, n);
    d[n + 1] = 0;
    used_ += n + 2;
    return d;
  }
  void reset() {
    cur_ = 0;
    used_ = 0;
    cap_ = blocks_.empty() ? 0 : sizes_[0];
    base_ = blocks_.empty() ? nullptr : blocks_[0].get();
  }

 private:
  // Where `need` bytes go, with kSpare more free behind them.
  [[gnu::always_inline]] char* room(size_t need) {
    if (used_ + need + kSpare > cap_) grow(need + kSpare);  // cap_ is 0 before the first block
    return base_ + used_;
  }
  [[gnu::noinline]] void grow(size_t need) {
    while (cur_ + 1 < blocks_.size()) {
      ++cur_;
      used_ = 0;
      cap_ = sizes_[cur_];
      base_ = blocks_[cur_].get();
      if (cap_ >= need) return;
    }
    size_t sz = need > 65536 ? need : 65536;
    blocks_.emplace_back(new char[sz]);
    sizes_.push_back(sz);
    cur_ = blocks_.size() - 1;
    used_ = 0;
    cap_ = sz;
    base_ = blocks_[cur_].get();
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> sizes_;
  size_t cur_ = 0, used_ = 0, cap_ = 0;
  char* base_ = nullptr;
};

struct Open {
  std::string name;  // upper case
  bool field;
  std::string collect;
};

struct Zone {
  // configuration
  std::vector<ZoneEntry> zones, headers;
  std::vector<EntityEntry> entities;
  bool header_start = false, sgml = true, all_headers = false, all_elements = true;
  bool conv = false;
  const unsigned char* map = nullptr;
  bool map_ascii = false;  // the map leaves bytes below 128 alone
  // entry numbers of `zones` and `headers` by folded first byte (see
  // index_tables), so that a name is compared with the few entries that
  // can be it
  std::vector<uint16_t> zone_first[256], header_first[256];
  // entry numbers of `entities` by first byte, in table order
  std::vector<uint16_t> entity_first[256];
  // element names looked up in `zones` lately (see element_entry)
  struct alignas(16) NameMemo {
    uint64_t a = 0, b = 0;  // the name's bytes, zeros after it (a is 0 in an empty slot)
    int32_t entry = -1;     // the entry found, -1 none
    bool markup = false;    // the tag is only markup (its element is ignored)
  };
  NameMemo memo[64];
  // per document: the tokens of the last refill are toks[0..ntok), handed
  // out from `next` (the array only grows: its slots are reused); a
  // token's value is its record when `payload`, else its first word
  struct Tok {
    _ZelToken t;
    bool payload;
  };
  std::vector<Tok> toks;
  size_t ntok = 0, next = 0, tok_slots = 0;  // tok_slots: toks.size()
  int fields_open = 0;  // open zones collecting a field's text
  Arena arena;
  // the open zones are stack[0..depth); the entries above are kept for
  // their buffers
  std::vector<Open> stack;
  size_t depth = 0;
  bool header = false;
  bool ended = false;
  // input
  int pushed = -1;
  std::string line_back;  // a pushed-back header line
  size_t line_pos = 0;
  const U8* run = nullptr;  // current input text
  size_t run_len = 0, run_pos = 0;
  bool run_is_line = false;  // the run is a 257 line: an LF follows it
  // run[ascii_from, ascii_to) needs no conversion: no byte in it is at or
  // above 128 (a map that keeps ASCII), or nothing is converted and it is
  // all the run; see conv_run
  size_t ascii_from = 0, ascii_to = SIZE_MAX;
  bool cr = false;           // last byte was CR
  std::string scratch, tag;  // text being built; raw tag text
  std::string tname;         // the upper-case name of a tag read in place
  _GsvRec* gsv = nullptr;
  Dstr* self = nullptr;
};

// quick_tag compares a name with a memo slot's first 16 bytes at once
static_assert(offsetof(Zone::NameMemo, a) == 0 && offsetof(Zone::NameMemo, b) == 8);

Zone* Z(Dstr* s) { return *static_cast<Zone**>(FLT_priv(s)); }

// ---- tokens ----

// The first byte of p[0..n) at or above 128; n when none. Sixteen bytes a
// step where the processor has SSE2, the last step overlapping the one
// before (its bytes before i are known to be below 128).
size_t first_high(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (m) return i + size_t(__builtin_ctz(unsigned(m)));
    }
    if (i == n) return n;
    int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return m ? n - 16 + size_t(__builtin_ctz(unsigned(m))) : n;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (v & 0x8080808080808080ull) break;
  }
  while (i < n && !(U8(p[i]) & 0x80)) ++i;
  return i;
}

// Maps the n bytes at d through the character map, when converting.
void conv_in_place(Zone* z, char* d, size_t n) {
  if (z->conv && z->map)
    for (size_t i = z->map_ascii ? first_high(d, n) : 0; i < n; ++i) d[i] = char(z->map[U8(d[i])]);
}

const char* conv_text(Zone* z, const char* p, size_t n) {
  char* d = z->arena.put(p, n);
  conv_in_place(z, d, n);
  return d;
}

// Nothing is known of the current run's bytes (they need no conversion
// when nothing is converted).
void forget_ascii(Zone* z) {
  bool none = !z->conv || !z->map;
  z->ascii_from = none ? 0 : SIZE_MAX;
  z->ascii_to = none ? SIZE_MAX : 0;
}

// conv_run past the known stretch. With a map that keeps ASCII the
// stretch is looked for again from the copy's start only where a copy
// reaches past it, so that text and tags read in order are scanned for
// high bytes once.
[[gnu::noinline]] void conv_run_rest(Zone* z, char* d, size_t at, size_t n) {
  if (!z->map_ascii) {
    conv_in_place(z, d, n);
    return;
  }
  if (at < z->ascii_from || at > z->ascii_to) {
    z->ascii_from = at;
    z->ascii_to = at + first_high(reinterpret_cast<const char*>(z->run) + at, z->run_len - at);
  }
  if (at + n <= z->ascii_to) return;
  for (size_t i = z->ascii_to - at; i < n; ++i) d[i] = char(z->map[U8(d[i])]);
  forget_ascii(z);
}

// Maps d[0..n), a copy of run[at, at + n), through the character map,
// when converting.
inline void conv_run(Zone* z, char* d, size_t at, size_t n) {
  if (at < z->ascii_from || at + n > z->ascii_to) conv_run_rest(z, d, at, n);
}

[[gnu::noinline]] void grow_toks(Zone* z) {
  z->toks.resize(z->toks.size() * 2 + 64);
  z->tok_slots = z->toks.size();
}

inline void add_tok(Zone* z, int kind, intptr_t w0, intptr_t w1 = 0, intptr_t w2 = 0,
                    intptr_t w3 = 0) {
  if (z->ntok == z->tok_slots) grow_toks(z);
  Zone::Tok& tok = z->toks[z->ntok++];
  tok.payload = DSTR_is_payload(kind);  // mostly settled when compiled
  _ZelToken& t = tok.t;
  t.kind = uint16_t(kind);
  t.w[0] = w0;
  t.w[1] = w1;
  t.w[2] = w2;
  t.w[3] = w3;
}

// Offers text to the open fields.
void collect_open(Zone* z, const char* p, size_t n) {
  for (size_t i = 0; i < z->depth; ++i) {
    Open& o = z->stack[i];
    if (!o.field || o.collect.size() >= kFieldMax) continue;
    size_t k = std::min(n, kFieldMax - o.collect.size());
    o.collect.append(p, k);
  }
}

inline void collect(Zone* z, const char* p, size_t n) {
  if (z->fields_open > 0) collect_open(z, p, n);
}

// A chunk of the text t[0..n), converted, in the arena.
[[gnu::always_inline]] inline void chunk_tok(Zone* z, const char* t, size_t n) {
  collect(z, t, n);
  add_tok(z, DSTR_TOK_CHUNK, intptr_t(n), intptr_t(t));
}

void add_chunk(Zone* z, const char* p, size_t n) {
  if (n > 0) chunk_tok(z, conv_text(z, p, n), n);
}

// A chunk of the n bytes of the current run from `at` on.
[[gnu::always_inline]] inline void add_run_chunk(Zone* z, size_t at, size_t n) {
  char* t = z->arena.put_run(reinterpret_cast<const char*>(z->run) + at, n, z->run_len - at);
  conv_run(z, t, at, n);
  chunk_tok(z, t, n);
}

void add_text_tok(Zone* z, int kind, const std::string& s) {
  const char* t = conv_text(z, s.data(), s.size());
  if (kind == DSTR_TOK_PUNCT) collect(z, t, s.size());
  add_tok(z, kind, intptr_t(t));
}

std::string compress(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// An open zone's name in the arena (a string's buffer holds capacity()
// + 1 bytes, so short names move 16 bytes at a time).
inline const char* put_name(Zone* z, const std::string& name) {
  return z->arena.put_run(name.data(), name.size(), name.capacity() + 1);
}

void close_top(Zone* z) {
  Open& o = z->stack[z->depth - 1];
  const char* name = put_name(z, o.name);
  add_tok(z, DSTR_TOK_ZONE, intptr_t(name), DSTR_ZONE_END);
  if (o.field) {
    std::string c = compress(o.collect);
    add_tok(z, DSTR_TOK_FIELD, intptr_t(name), 0, 0, intptr_t(z->arena.put(c.data(), c.size())));
    --z->fields_open;
  }
  --z->depth;
}

// Copies a pending input token into the array (texts duplicated).
void make_zel_token(Zone* z, int kind, void* value) {
  auto dup = [&](const char* t, long n = -1) -> intptr_t {
    if (!t) return 0;
    return intptr_t(z->arena.put(t, n < 0 ? std::strlen(t) : size_t(n)));
  };
  if (!value) {
    add_tok(z, kind, 0);
    return;
  }
  switch (kind) {
    case DSTR_TOK_WORDREC: {
      auto* w = static_cast<DstrWordRec*>(value);
      add_tok(z, kind, dup(w->text), w->flags, w->w2, w->w3);
      break;
    }
    case DSTR_TOK_FIELD: {
      auto* f = static_cast<DstrField*>(value);
      long n = f->len ? long(f->len) : -1;
      add_tok(z, kind, dup(f->name), f->reserved, f->len, dup(f->text, n));
      break;
    }
    case DSTR_TOK_ZONE: {
      auto* zt = static_cast<DstrZone*>(value);
      add_tok(z, kind, dup(zt->name), zt->flags & 0xFFFF);
      break;
    }
    case DSTR_TOK_STRETCH: {
      auto* st = static_cast<DstrStretch*>(value);
      add_tok(z, kind, st->len, dup(st->text, long(st->len)), st->offset);
      break;
    }
    case DSTR_TOK_CHUNK: {
      auto* c = static_cast<DstrChunk*>(value);
      long n = c->len ? long(c->len) : long(std::strlen(c->text));
      add_tok(z, kind, n, dup(c->text, n));
      break;
    }
    case DSTR_TOK_POS:
    case DSTR_TOK_FORMAT:
    case DSTR_TOK_HLHIT:
    case DSTR_TOK_HLSET:
      add_tok(z, kind, intptr_t(value));  // records, passed as they are
      break;
    default:
      add_tok(z, kind, dup(static_cast<const char*>(value)));
  }
}

// ---- input ----

// Makes p[0..n) the current input run.
void set_run(Zone* z, const U8* p, size_t n, bool is_line) {
  z->run = p;
  z->run_len = n;
  z->run_pos = 0;
  z->run_is_line = is_line;
  forget_ascii(z);
}

// Next input byte (CR LF and lone CR become LF), -1 at the end, -2 on an
// error, or kIoRun after queuing an input token.
int zget(Zone* z) {
  for (;;) {
    int c;
    if (z->pushed >= 0) {
      c = z->pushed;
      z->pushed = -1;
      return c;
    }
    if (z->line_pos < z->line_back.size()) return U8(z->line_back[z->line_pos++]);
    if (z->run_pos < z->run_len) {
      c = z->run[z->run_pos++];
    } else if (z->run_is_line) {
      z->run_is_line = false;
      c = '\n';
    } else {
      const uint8_t* r = nullptr;
      int n = DSTR_bulk(z->gsv, z->self->input, &r);
      if (n > 0) {
        set_run(z, r, size_t(n), false);
        continue;
      }
      c = DSTR_getc(z->gsv, z->self->input);
      if (c > 255) {
        Dstr* in = z->self->input;
        long len = 0;
        const char* t = nullptr;
        if (c == DSTR_TOK_LINE || c == DSTR_TOK_CHUNK || c == DSTR_TOK_WORD ||
            c == DSTR_TOK_WORDREC)
          t = DSTR_token_text(in, c, &len);
        if (t) {
          set_run(z, reinterpret_cast<const U8*>(t), size_t(len), c == DSTR_TOK_LINE);
          continue;
        }
        make_zel_token(z, c, in->value);
        return kIoRun;
      }
    }
    if (c < 0) return c;
    if (z->cr) {
      z->cr = false;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      z->cr = true;
      return '\n';
    }
    return c;
  }
}

void zunget(Zone* z, int c) {
  if (c >= 0 && c <= 255) z->pushed = c;
}

// True when the next byte is the current input run's, read in place:
// nothing pushed back, no CR pending.
bool in_run(const Zone* z) {
  return z->pushed < 0 && z->line_pos >= z->line_back.size() && !z->cr &&
         z->run_pos < z->run_len;
}

bool name_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\v'; }

// ---- entities ----

void entity(Zone* z) {
  std::string name;
  int c;
  while ((c = zget(z)) >= 0 && (name_char(c) || c == '#')) name += char(c);
  if (name.empty()) {
    std::string t = "&";
    if (c >= 0 && c <= 255) t += char(c);
    add_chunk(z, t.data(), t.size());
    return;
  }
  bool semi = c == ';';
  if (!semi) zunget(z, c);
  for (uint16_t at : z->entity_first[U8(name[0])]) {
    const EntityEntry& e = z->entities[at];
    if (e.name != name) continue;
    std::string raw = "&" + name;
    if (e.markup) {
      if (semi) raw += ';';
      add_text_tok(z, DSTR_TOK_PUNCT, raw);
    } else if (e.ignore) {
      add_chunk(z, raw.data(), raw.size());
    } else {
      // replacement texts are Latin-1 like the document
      add_chunk(z, e.text.data(), e.text.size());
    }
    return;
  }
  const char* d = name.c_str() + (name[0] == '#' ? 1 : 0);
  bool numeric = *d && std::strspn(d, "0123456789") == std::strlen(d);
  long v = 0;
  for (const char* p = d; numeric && *p && v <= 255; ++p) v = v * 10 + (*p - '0');
  if (numeric && v > 0 && v <= 255) {
    char b = char(v);
    add_chunk(z, &b, 1);
    return;
  }
  std::string raw = "&" + name + (semi ? ";" : "");
  add_chunk(z, raw.data(), raw.size());
}

// ---- the tag reader ----

// The first entry of the name (any case) in table `t`, whose entry
// numbers by folded first byte are `first`. Names are compared only with
// the entries of their first byte (and length): most tags of a page are in
// no table.
int fold_first(const std::string& name) { return name.empty() ? 0 : U8(name[0]) | 0x20; }

U8 ascii_upper(U8 c) { return c >= 'a' && c <= 'z' ? U8(c - 32) : c; }

// True when the entry's name and `name` (of the same length) differ in an
// ASCII byte beyond letter case: no locale's strcasecmp finds them equal
// then. False leaves the answer to strcasecmp.
bool ascii_differ(const ZoneEntry& e, const std::string& name) {
  if (e.upper.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    U8 c = U8(name[i]);
    if (c & 0x80) return false;
    if (ascii_upper(c) != U8(e.upper[i])) return true;
  }
  return false;
}

const ZoneEntry* find_zone(const std::vector<ZoneEntry>& t, const std::vector<uint16_t>* first,
                           const std::string& upper) {
  if (upper.empty()) {
    for (const ZoneEntry& e : t)
      if (e.name.empty()) return &e;
    return nullptr;
  }
  for (uint16_t i : first[fold_first(upper)]) {
    const ZoneEntry& e = t[i];
    if (e.name.size() == upper.size() && !ascii_differ(e, upper) &&
        !strcasecmp(e.name.c_str(), upper.c_str()))
      return &e;
  }
  return nullptr;
}

// The memo key of a name of 1..16 bytes: its bytes, zeros after them.
struct NameKey {
  uint64_t a = 0, b = 0;
};

NameKey name_key(std::string_view name) {
  NameKey k;
  if (name.size() > 16) return k;
  char key[16] = {};
  std::memcpy(key, name.data(), name.size());
  std::memcpy(&k.a, key, 8);
  std::memcpy(&k.b, key + 8, 8);
  return k;
}

// The memo slot of a name's key, chosen by its first 8 bytes (names
// that share them are told apart when the slot is compared).
inline Zone::NameMemo& memo_slot(Zone* z, uint64_t a) {
  return z->memo[(a * 0x9E3779B97F4A7C15ull) >> 58];
}

// find_zone over the element table; the answer is kept in memo slot `m`
// when there is one.
[[gnu::noinline]] const ZoneEntry* element_lookup(Zone* z, std::string_view name, NameKey k,
                                                  Zone::NameMemo* m) {
  const ZoneEntry* e = find_zone(z->zones, z->zone_first, std::string(name));
  if (m) *m = {k.a, k.b, e ? int32_t(e - z->zones.data()) : -1, e ? e->ignore : !z->all_elements};
  return e;
}

// find_zone over the element table, remembered for names of 1..16 bytes
// (pages use a few element names over and over; the tables do not change
// while a style is in use). `k` is the name's key: its bytes tell its
// length, as no name byte is zero.
inline const ZoneEntry* element_entry(Zone* z, std::string_view name, NameKey k) {
  size_t n = name.size();
  if (n == 0 || n > 16) return element_lookup(z, name, k, nullptr);
  Zone::NameMemo& m = memo_slot(z, k.a);
  if (m.a == k.a && m.b == k.b) return m.entry < 0 ? nullptr : &z->zones[size_t(m.entry)];
  return element_lookup(z, name, k, &m);
}

// Builds the first-byte lists of the zone, header and entity tables
// (after every change of the tables) and notes whether the map keeps
// ASCII as it is.
void index_tables(Zone* z) {
  for (Zone::NameMemo& m : z->memo) m = {};
  auto build = [](std::vector<ZoneEntry>& t, std::vector<uint16_t>* first) {
    for (ZoneEntry& e : t) {
      e.upper.clear();
      for (char c : e.name) {
        if (U8(c) & 0x80) {
          e.upper.clear();
          break;
        }
        e.upper += char(ascii_upper(U8(c)));
      }
    }
    for (int b = 0; b < 256; ++b) first[b].clear();
    for (size_t i = 0; i < t.size() && i < 0xFFFF; ++i)
      if (!t[i].name.empty()) first[fold_first(t[i].name)].push_back(uint16_t(i));
  };
  build(z->zones, z->zone_first);
  build(z->headers, z->header_first);
  for (int b = 0; b < 256; ++b) z->entity_first[b].clear();
  for (size_t i = 0; i < z->entities.size() && i < 0xFFFF; ++i)
    if (!z->entities[i].name.empty())
      z->entity_first[U8(z->entities[i].name[0])].push_back(uint16_t(i));
  z->map_ascii = z->map != nullptr;
  for (int b = 0; z->map && b < 128; ++b)
    if (z->map[b] != b) z->map_ascii = false;
}

void end_of_input(Zone* z) {
  while (z->depth > 0) close_top(z);
  z->ended = true;
}

void not_a_tag(Zone* z, const std::string& extra) {
  z->tag += extra;
  add_chunk(z, z->tag.data(), z->tag.size());
}

// A tag that opens or closes a zone (entry `e`, or none when every
// element is a zone): an end tag closes the zones up to the innermost
// open one of its name, if any.
[[gnu::noinline]] void zone_tag(Zone* z, const ZoneEntry* e, bool end, std::string_view name,
                                const char* markup) {
  if (end) {
    int at = -1;
    for (int i = int(z->depth) - 1; i >= 0; --i)
      if (z->stack[i].name == name) {  // both upper case
        at = i;
        break;
      }
    while (at >= 0 && int(z->depth) > at) close_top(z);
    add_tok(z, DSTR_TOK_MARKUP, intptr_t(markup));
    return;
  }
  bool field = e && e->field;
  if (z->depth == z->stack.size()) z->stack.emplace_back();
  Open& o = z->stack[z->depth++];
  o.name.assign(name.data(), name.size());
  o.field = field;
  o.collect.clear();
  if (field) ++z->fields_open;
  add_tok(z, DSTR_TOK_ZONE, intptr_t(put_name(z, o.name)), 0);
  add_tok(z, DSTR_TOK_MARKUP, intptr_t(markup));
}

// A whole tag read: `name` is its name in upper case (`key` its memo
// key), `markup` its raw text, converted, in the arena. Most tags of a
// page are ignored: their text is markup.
inline void tag_done(Zone* z, bool special, bool end, std::string_view name, NameKey key,
                     const char* markup) {
  const ZoneEntry* e = special ? nullptr : element_entry(z, name, key);
  if (special || (e ? e->ignore : !z->all_elements))
    add_tok(z, DSTR_TOK_MARKUP, intptr_t(markup));
  else
    zone_tag(z, e, end, name, markup);
}

// The first byte of p[0..n) that is a, b or c; n when none. Sixteen bytes
// a step where the processor has SSE2.
[[gnu::always_inline]] inline size_t find3(const U8* p, size_t n, U8 a, U8 b, U8 c) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(char(a)), vb = _mm_set1_epi8(char(b)),
                vc = _mm_set1_epi8(char(c));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                               _mm_cmpeq_epi8(v, vc));
    int m = _mm_movemask_epi8(hit);
    if (m) return i + size_t(__builtin_ctz(unsigned(m)));
  }
#endif
  while (i < n && p[i] != a && p[i] != b && p[i] != c) ++i;
  return i;
}

// Byte classes that stop a direct scan of a tag: a non-name byte (after
// the name), ">" or a quote (attributes), a quote or backslash (inside a
// quoted value). CR always stops: zget turns it into LF.
struct TagStops {
  bool name[256] = {}, attr[256] = {}, quoted[256] = {};
  TagStops() {
    for (int c = 0; c < 256; ++c) name[c] = !name_char(c);
    attr[U8('>')] = attr[U8('"')] = attr[U8('\r')] = true;
    quoted[U8('"')] = quoted[U8('\\')] = quoted[U8('\r')] = true;
  }
};
const TagStops kTagStops;

// Appends to the raw tag the bytes of the current input run before the
// first byte of class `stop`, when the run can be read in place (nothing
// pushed back, no CR pending); the next zget reads on from there. The
// count appended.
size_t tag_run(Zone* z, const bool* stop) {
  if (!in_run(z)) return 0;
  const U8* p = z->run + z->run_pos;
  size_t n = z->run_len - z->run_pos, i = 0;
  if (stop == kTagStops.attr)
    i = find3(p, n, '>', '"', '\r');
  else if (stop == kTagStops.quoted)
    i = find3(p, n, '"', '\\', '\r');
  else
    while (i < n && !stop[p[i]]) ++i;
  z->tag.append(reinterpret_cast<const char*>(p), i);
  z->run_pos += i;
  return i;
}

// A tag's name in ASCII upper case and its memo key.
struct TagName {
  alignas(16) char buf[16];  // the name when it has at most 16 bytes
  std::string_view name;
  NameKey key;
};

#if defined(__SSE2__)
// 0xFF bytes then zeros: 16 bytes read from kKeep + 16 - n keep n bytes.
alignas(16) const unsigned char kKeep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The bits of the bytes of v that may stand in a name (name_char), and
// v in ASCII upper case. A byte is within [lo, lo + n) when, moved so
// that lo lands on -128, it compares below -128 + n.
inline unsigned name_bytes(__m128i v, __m128i* upper) {
  __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(folded, _mm_set1_epi8(char(128 - 'a'))),
                                  _mm_set1_epi8(char(-128 + 26)));
  __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(128 - '0'))),
                                 _mm_set1_epi8(char(-128 + 10)));
  __m128i other =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  *upper = _mm_andnot_si128(_mm_and_si128(letter, _mm_set1_epi8(0x20)), v);
  return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), other)));
}
#endif

// Reads the tag name at p[0..n) (its first byte a letter) into `t`; its
// length. A name shorter than 16 bytes, with 16 bytes to read, is
// measured, put in upper case and keyed sixteen bytes at once where the
// processor has SSE2.
size_t read_name(Zone* z, const U8* p, size_t n, TagName* t) {
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i up;
    unsigned m = name_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), &up);
    if (m != 0xFFFF) {
      size_t len = size_t(__builtin_ctz(~m));
      up = _mm_and_si128(up, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - len)));
      _mm_store_si128(reinterpret_cast<__m128i*>(t->buf), up);
      t->key.a = uint64_t(_mm_cvtsi128_si64(up));
      t->key.b = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(up, up)));
      t->name = std::string_view(t->buf, len);
      return len;
    }
  }
#endif
  size_t len = 0;
  while (len < n && !kTagStops.name[p[len]]) ++len;
  char* d = t->buf;
  if (len > sizeof t->buf) {
    z->tname.resize(len);
    d = z->tname.data();
  }
  for (size_t k = 0; k < len; ++k) d[k] = char(ascii_upper(p[k]));
  t->name = std::string_view(d, len);
  t->key = name_key(t->name);
  return len;
}

// The end of a tag's attributes from p[i] on, as the byte reader takes
// them: the index past the closing ">"; 0 when the tag does not end in
// p[0..n) or holds a CR. Outside quotes the scan stops at ">", a quote
// or CR; inside, at a quote, a backslash (which escapes the next byte) or
// CR. Where the processor has SSE2, the stops of 16 bytes are found at
// once. In a block with no backslash or CR the quotes only toggle: the
// bits inside quotes are the running parity of the quote bits, and the
// first ">" outside them ends the tag. Other blocks are walked stop by
// stop, however many quotes they hold.
[[gnu::always_inline]] inline size_t attrs_end(const U8* p, size_t n, size_t i) {
  if (i < n && p[i] == '>') return i + 1;  // most tags have no attributes
  bool quoted = false;
#if defined(__SSE2__)
  const __m128i gt = _mm_set1_epi8('>'), quote = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\'),
                cr = _mm_set1_epi8('\r');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned q = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    unsigned g = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, gt)));
    unsigned b = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bs)));
    unsigned r = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    if ((b | r) == 0) {
      unsigned inside = q ^ (q << 1);
      inside ^= inside << 2;
      inside ^= inside << 4;
      inside ^= inside << 8;
      if (quoted) inside = ~inside;
      if (unsigned end = g & ~inside) return i + size_t(__builtin_ctz(end)) + 1;
      quoted = (inside >> 15) & 1;
      i += 16;
      continue;
    }
    unsigned out = q | r | g, in = q | r | b;
    size_t at = 0;  // the block's bytes before `at` are taken
    for (unsigned m; (m = (quoted ? in : out) >> at) != 0;) {
      size_t k = at + size_t(__builtin_ctz(m));
      U8 c = p[i + k];
      if (c == '"') {
        quoted = !quoted;
        at = k + 1;
      } else if (c == '>') {
        return i + k + 1;
      } else if (c == '\\' && i + k + 1 < n && p[i + k + 1] != '\r') {
        at = k + 2;  // the escaped byte, perhaps the next block's first
      } else {
        return 0;  // CR, or an escape with no byte to escape
      }
    }
    i += at > 16 ? at : 16;
  }
#endif
  while (i < n) {
    U8 c = p[i++];
    if (c == '\r') return 0;
    if (!quoted) {
      if (c == '>') return i;
      quoted = c == '"';
    } else if (c == '"') {
      quoted = false;
    } else if (c == '\\') {
      if (i >= n || p[i] == '\r') return 0;
      ++i;
    }
  }
  return 0;
}

#if defined(__SSE2__)
// After the "<" at run[pos - 1] (run[0..run_len) is the current run),
// the commonest tag read at once: a start or end tag whose name has 1..15
// bytes (the first a letter), with 16 bytes from the name on and the whole
// tag in the current run, and no CR in it. It gives what tag_in_run
// gives; the run index past the ">", or 0 with nothing done for any other
// tag. The caller has seen that the next byte is the run's (in_run).
[[gnu::always_inline]] inline size_t quick_tag(Zone* z, const U8* run, size_t run_len, size_t pos) {
  const U8* p = run + pos;
  size_t n = run_len - pos, i = p[0] == '/';
  if (n < i + 16) return 0;
  __m128i up;
  unsigned m = name_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), &up);
  size_t len = size_t(__builtin_ctz(~m));  // at most 16
  if (len - 1 >= 15 || U8((p[i] | 0x20) - 'a') >= 26) return 0;
  up = _mm_and_si128(up, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - len)));
  size_t end = p[i + len] == '>' ? i + len + 1 : attrs_end(p, n, i + len);
  if (end == 0) return 0;
  char* markup = z->arena.put_run(reinterpret_cast<const char*>(p) - 1, end + 1, n + 1);
  conv_run(z, markup + 1, pos, end);
  Zone::NameMemo& slot = memo_slot(z, uint64_t(_mm_cvtsi128_si64(up)));
  __m128i seen = _mm_load_si128(reinterpret_cast<const __m128i*>(&slot.a));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(seen, up)) != 0xFFFF || !slot.markup) {
    alignas(16) char name[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(name), up);
    NameKey k;
    std::memcpy(&k.a, name, 8);
    std::memcpy(&k.b, name + 8, 8);
    const ZoneEntry* e = element_entry(z, std::string_view(name, len), k);
    if (!slot.markup) {
      zone_tag(z, e, i == 1, std::string_view(name, len), markup);
      return pos + end;
    }
  }
  add_tok(z, DSTR_TOK_MARKUP, intptr_t(markup));
  return pos + end;
}
#endif

// After "<", the common case read in place: the whole tag (an optional
// "/", or "!" or "?", a name, attributes with quoted values and their
// backslash escapes, the closing ">") lies in the current input run, with
// no CR in it. It gives what the byte reader of read_tag gives for the
// same bytes; false, with nothing consumed, leaves every other case (a tag
// across runs, CR, "<>", no tag at all) to it. The caller has seen that
// the next byte is the run's (in_run).
bool tag_in_run(Zone* z) {
  if (z->run_pos >= z->run_len) return false;
  const U8* p = z->run + z->run_pos;
  size_t n = z->run_len - z->run_pos, i = 0;
  bool end = p[0] == '/', special = false;
  if (end) ++i;
  if (i >= n) return false;
  TagName name;
  if (!end && (p[i] == '?' || p[i] == '!')) {
    special = true;
    ++i;
  } else if ((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')) {
    i += read_name(z, p + i, n - i, &name);
  } else {
    return false;
  }
  i = attrs_end(p, n, i);
  if (i == 0) return false;
  // the raw tag goes straight to the arena (the MARKUP token's text),
  // with the "<" before it when that is the run's too
  char* markup = z->run_pos > 0 && p[-1] == '<'
                     ? z->arena.put_run(reinterpret_cast<const char*>(p) - 1, i + 1, n + 1)
                     : z->arena.put_after('<', reinterpret_cast<const char*>(p), i);
  conv_run(z, markup + 1, z->run_pos, i);
  z->run_pos += i;
  tag_done(z, special, end, name.name, name.key, markup);
  return true;
}

// After "<": reads the rest of a possible tag.
void read_tag(Zone* z) {
  if (in_run(z) && tag_in_run(z)) return;
  z->tag = "<";
  bool special = false, end = false;
  std::string name;
  int c = zget(z);
  if (c == '/') {
    end = true;
    z->tag += '/';
    c = zget(z);
  }
  if (c < 0) {
    add_chunk(z, z->tag.data(), z->tag.size());
    if (c == -1) end_of_input(z);
    return;
  }
  if (!end && (c == '?' || c == '!')) {
    special = true;
    z->tag += char(c);
  } else if (!end && c == '>') {
    z->tag.clear();  // "<>" disappears
    return;
  } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    for (; c >= 0 && name_char(c); c = zget(z)) {
      z->tag += char(c);
      size_t from = z->tag.size() - 1;
      tag_run(z, kTagStops.name);
      for (size_t i = from; i < z->tag.size(); ++i) {
        char u = z->tag[i];
        name += u >= 'a' && u <= 'z' ? char(u - 32) : u;
      }
    }
    zunget(z, c);
  } else {
    std::string extra(1, char(c));
    if (is_white(c)) {
      int d;
      while ((d = zget(z)) >= 0 && is_white(d)) extra += char(d);
      zunget(z, d);
    } else if (c == kIoRun)
      extra.clear();
    not_a_tag(z, extra);
    return;
  }
  for (;;) {  // inside the tag: attributes are not interpreted
    tag_run(z, kTagStops.attr);
    c = zget(z);
    if (c == '>') {
      z->tag += '>';
      tag_done(z, special, end, name, name_key(name), conv_text(z, z->tag.data(), z->tag.size()));
      return;
    }
    if (c < 0 && c != kIoRun) {
      add_chunk(z, z->tag.data(), z->tag.size());
      if (c == -1) end_of_input(z);
      return;
    }
    if (c == kIoRun) continue;
    z->tag += char(c);
    if (c == '"')
      for (int d; tag_run(z, kTagStops.quoted), (d = zget(z)) >= 0;) {
        z->tag += char(d);
        if (d == '\\') {
          int e = zget(z);
          if (e >= 0) z->tag += char(e);
        } else if (d == '"') {
          break;
        }
      }
  }
}

// The text gathered in `scratch`, as a chunk before the input token just
// queued (the last token).
void chunk_before_input_token(Zone* z) {
  if (z->scratch.empty()) return;
  _ZelToken t = z->toks[--z->ntok].t;
  add_chunk(z, z->scratch.data(), z->scratch.size());
  add_tok(z, t.kind, t.w[0], t.w[1], t.w[2], t.w[3]);
}

constexpr size_t kBatchToks = 64;  // tokens one refill takes from a run

// Reads text and tags that lie wholly in the current input run, in place,
// until the token array holds kBatchToks tokens or the next item needs
// the byte reader: an entity, a CR, text that runs on past the run, a tag
// tag_in_run leaves alone (read here by read_tag, which ends the batch).
// Gives what the byte reader gives for the same bytes. Nothing here pushes
// back a byte or leaves a CR pending: one in_run check serves the batch.
void scan_run(Zone* z) {
  if (!in_run(z)) return;
  const U8* run = z->run;
  const size_t len = z->run_len;
  size_t pos = z->run_pos;
  while (z->ntok < kBatchToks && pos < len) {
    const U8* p = run + pos;
    if (p[0] != '<') {  // the text before "<" or "&", or a full text token of it
      size_t n = std::min(len - pos, size_t(kRunMax));
      size_t i = find3(p, n, '<', '&', '\r');
      if (i == 0 || (i == n ? n < size_t(kRunMax) : p[i] == '\r')) break;
      add_run_chunk(z, pos, i);
      pos += i;
      continue;
    }
#if defined(__SSE2__)
    if (size_t past = quick_tag(z, run, len, pos + 1)) {
      pos = past;
      continue;
    }
#endif
    z->run_pos = pos + 1;
    if (!tag_in_run(z)) {
      read_tag(z);
      return;
    }
    pos = z->run_pos;
  }
  z->run_pos = pos;
}

// One reading step with SGML on.
int sgml_step(Zone* z) {
  scan_run(z);
  if (z->ntok > 0 || z->ended) return 0;
  z->scratch.clear();
  // fast path: scan the current run in place
  while (in_run(z) && z->scratch.size() < size_t(kRunMax)) {
    const U8* p = z->run + z->run_pos;
    size_t n = std::min(z->run_len - z->run_pos, size_t(kRunMax) - z->scratch.size());
    size_t i = find3(p, n, '<', '&', '\r');
    if (i < n && i > 0 && p[i] != '\r' && z->scratch.empty()) {
      // the whole text before "<" or "&" lies in this run: one chunk,
      // copied once; the "<" or "&" is read by the next step
      add_run_chunk(z, z->run_pos, i);
      z->run_pos += i;
      return 0;
    }
    z->scratch.append(reinterpret_cast<const char*>(p), i);
    z->run_pos += i;
    if (i < n) break;
    if (z->run_pos >= z->run_len && z->run_is_line) break;
    if (z->run_pos >= z->run_len) {
      const uint8_t* r = nullptr;
      int m = DSTR_bulk(z->gsv, z->self->input, &r);
      if (m <= 0) break;
      set_run(z, r, size_t(m), false);
    }
  }
  for (;;) {
    if (z->scratch.size() >= size_t(kRunMax)) break;
    int c = zget(z);
    if (c == kIoRun) {
      chunk_before_input_token(z);
      return 0;
    }
    if (c == '<' || c == '&' || c < 0) {
      if (!z->scratch.empty()) {
        add_chunk(z, z->scratch.data(), z->scratch.size());
        if (c >= 0)
          zunget(z, c);
        else if (c == -1)
          end_of_input(z);
        else
          return DSTR_ERR;
        return 0;
      }
      if (c == '<')
        read_tag(z);
      else if (c == '&')
        entity(z);
      else if (c == -1)
        end_of_input(z);
      else
        return DSTR_ERR;
      return 0;
    }
    z->scratch += char(c);
  }
  add_chunk(z, z->scratch.data(), z->scratch.size());
  return 0;
}

// With SGML off: text in chunks of more than 4096 bytes, or at the end.
int plain_step(Zone* z) {
  z->scratch.clear();
  for (;;) {
    int c = zget(z);
    if (c == kIoRun) {
      chunk_before_input_token(z);
      return 0;
    }
    if (c == DSTR_ERR) return DSTR_ERR;
    if (c < 0) {
      add_chunk(z, z->scratch.data(), z->scratch.size());
      end_of_input(z);
      return 0;
    }
    z->scratch += char(c);
    if (z->scratch.size() > size_t(kRunMax)) {
      add_chunk(z, z->scratch.data(), z->scratch.size());
      return 0;
    }
  }
}

// ---- header mode ----

// Reads one line with its LF into `out`; false at the end with nothing.
int read_line(Zone* z, std::string* out) {
  out->clear();
  for (;;) {
    int c = zget(z);
    if (c == kIoRun) continue;
    if (c == DSTR_ERR) return DSTR_ERR;
    if (c < 0) return out->empty() ? DSTR_EOF : 0;
    *out += char(c);
    if (c == '\n') return 0;
  }
}

bool blank_line(const std::string& s) {
  for (char c : s)
    if (!is_white(U8(c))) return false;
  return true;
}

void push_line(Zone* z, const std::string& s) {
  z->line_back = s + z->line_back.substr(z->line_pos);
  z->line_pos = 0;
}

void header_tokens(Zone* z, const std::string& line) {
  size_t n = 0;
  while (n < line.size() && name_char(U8(line[n]))) ++n;
  bool named = n > 0 && n < line.size() && line[n] == ':';
  const ZoneEntry* e = named ? find_zone(z->headers, z->header_first, line.substr(0, n)) : nullptr;
  if (!named || (e ? e->ignore : !z->all_headers)) {
    add_chunk(z, line.data(), line.size());
    return;
  }
  std::string upper = line.substr(0, n);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
  // the name, the colon and the blank after it; a value that follows
  // the colon directly is all the zone's and the field's
  size_t head = n + 1 < line.size() && is_white(U8(line[n + 1])) ? n + 2 : n + 1;
  add_chunk(z, line.data(), head);
  const char* name = z->arena.put(upper.data(), upper.size());
  add_tok(z, DSTR_TOK_ZONE, intptr_t(name), 0);
  add_chunk(z, line.data() + head, line.size() - head);
  add_tok(z, DSTR_TOK_ZONE, intptr_t(name), DSTR_ZONE_END);
  if (e && e->field) {
    std::string c = compress(line.substr(head));
    add_tok(z, DSTR_TOK_FIELD, intptr_t(name), 0, 0, intptr_t(z->arena.put(c.data(), c.size())));
  }
}

int header_step(Zone* z) {
  std::string line, next;
  int rc = read_line(z, &line);
  if (rc == DSTR_ERR) return rc;
  if (rc == DSTR_EOF) {
    end_of_input(z);
    return 0;
  }
  for (;;) {
    rc = read_line(z, &next);
    if (rc == DSTR_ERR) return rc;
    if (rc == DSTR_EOF) break;
    if (!next.empty() && (next[0] == ' ' || next[0] == '\t') && !blank_line(next)) {
      line += next;
      continue;
    }
    push_line(z, next);
    if (blank_line(next) || next[0] == '<') z->header = false;
    break;
  }
  header_tokens(z, line);
  return 0;
}

[[gnu::noinline]] int refill(Zone* z) {
  z->ntok = 0;
  z->next = 0;
  z->arena.reset();
  while (z->ntok == 0 && !z->ended) {
    int rc = z->header ? header_step(z) : z->sgml ? sgml_step(z) : plain_step(z);
    if (rc != 0) return rc;
  }
  return 0;
}

// The next token's kind, its value set in the stream.
inline int hand_out(Zone* z, Dstr* s) {
  Zone::Tok& tok = z->toks[z->next++];
  s->value = tok.payload ? static_cast<void*>(tok.t.w) : reinterpret_cast<void*>(tok.t.w[0]);
  return tok.t.kind;
}

// zone_getc when the token array is used up.
[[gnu::noinline]] int refill_getc(_GsvRec* gsv, Dstr* s, Zone* z) {
  if (z->ended) return DSTR_EOF;
  z->gsv = gsv;
  z->self = s;
  int rc = refill(z);
  if (rc != 0) return DSTR_ERR;
  if (z->ntok == 0) return DSTR_EOF;
  return hand_out(z, s);
}

int zone_getc(_GsvRec* gsv, Dstr* s) {
  // the private block of a filter stream (this getc serves no other)
  Zone* z = *static_cast<Zone**>(static_cast<DstrFltHead*>(s)->priv);
  if (z->next >= z->ntok) return refill_getc(gsv, s, z);
  return hand_out(z, s);
}

int zone_init(_GsvRec*, Dstr* s, const DstrDocRef*) {
  Zone* z = Z(s);
  z->pushed = -1;
  z->line_back.clear();
  z->line_pos = 0;
  set_run(z, nullptr, 0, false);
  z->cr = false;
  z->depth = 0;
  if (z->stack.size() > 64) std::vector<Open>().swap(z->stack);
  z->fields_open = 0;
  z->ntok = 0;
  z->next = 0;
  z->ended = false;
  z->header = z->header_start;
  if (z->scratch.capacity() > 16384) std::string().swap(z->scratch);
  if (z->tag.capacity() > 16384) std::string().swap(z->tag);
  return 0;
}

void zone_destroy(_GsvRec*, Dstr* s) {
  Zone** pz = static_cast<Zone**>(FLT_priv(s));
  if (pz) delete *pz;
}

// ---- options and styles ----

void html_tables(Zone* z) {
  z->zones.clear();
  for (const char* n : kHtmlIgnored) z->zones.push_back({n, true, false});
  for (const char* n : kHtmlZones) z->zones.push_back({n, false, false});
  z->zones.push_back({"title", false, true});
  z->entities.clear();
  for (auto& m : kMarkupEntities) z->entities.push_back({m[0], m[1], false, true});
  for (const Ent& e : kLatin1Entities)
    z->entities.push_back({e.name, std::string(1, char(e.latin1)), false, false});
  z->headers.clear();
}

void header_table(Zone* z, const Hdr* h, size_t n) {
  z->zones.clear();
  z->entities.clear();
  z->headers.clear();
  for (size_t i = 0; i < n; ++i) z->headers.push_back({h[i].name, false, h[i].field});
}

bool yes(CdbKw* k, const char* mod) {
  for (CdbKw* m = k->child; m; m = m->next) {
    if (!(m->flags & CDBKW_MODIFIER) || strcasecmp(m->name, mod) != 0) continue;
    const char* v = m->nvals > 0 ? m->vals[0].raw : "yes";
    return !strcasecmp(v, "yes") || !strcasecmp(v, "true") || !strcmp(v, "1");
  }
  return false;
}

bool read_style(_GsvRec* gsv, Zone* z, const char* path) {
  CDB* cdb = nullptr;
  if (CDB_create(gsv, &cdb, path) != 0) return false;
  bool ok = CDB_read(gsv, cdb, path, MN_FLT_ZONE_STYLE, nullptr, 0) == 0;
  CdbKw* root = ok ? LexCdbTop(gsv, cdb, "zonespec") : nullptr;
  ok = root != nullptr;
  z->zones.clear();
  z->headers.clear();
  z->entities.clear();
  z->all_headers = z->all_elements = false;
  bool any_header = false, any_element = false;
  for (CdbKw* k = root ? root->child : nullptr; k; k = k->next) {
    if (k->flags & CDBKW_MODIFIER) continue;
    const char* a0 = k->nvals > 0 ? k->vals[0].raw : "";
    if (!strcasecmp(k->name, "header")) {
      any_header = true;
      if (!strcmp(a0, "*"))
        z->all_headers = true;
      else
        z->headers.push_back({a0, yes(k, "ignore"), yes(k, "field")});
    } else if (!strcasecmp(k->name, "element")) {
      any_element = true;
      if (!strcmp(a0, "*"))
        z->all_elements = true;
      else
        z->zones.push_back({a0, yes(k, "ignore"), yes(k, "field")});
    } else if (!strcasecmp(k->name, "entity")) {
      const char* a1 = k->nvals > 1 ? k->vals[1].raw : "";
      z->entities.push_back({a0, a1, yes(k, "ignore"), false});
    }
  }
  z->header_start = any_header;
  z->sgml = any_element;
  z->conv = false;
  CDB_destroy(gsv, cdb);
  return ok;
}

void dump_style(const Zone* z, std::string* out) {
  *out += "$control: 1\nzonespec:\n{\n";
  if (z->all_headers) *out += "\theader: *\n";
  for (const ZoneEntry& e : z->headers) {
    *out += "\theader: " + e.name + "\n";
    if (e.ignore) *out += "\t\t/ignore = yes\n";
    if (e.field) *out += "\t\t/field = yes\n";
  }
  *out += "\n";
  if (z->all_elements) *out += "\telement: *\n";
  for (const ZoneEntry& e : z->zones) {
    *out += "\telement: " + e.name + "\n";
    if (e.ignore) *out += "\t\t/ignore = yes\n";
    if (e.field) *out += "\t\t/field = yes\n";
  }
  *out += "\n";
  for (const EntityEntry& e : z->entities) {
    // Quotes and backslashes in the text are escaped, so the dump reads
    // back as the same style.
    std::string text;
    for (char c : e.text) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    *out += "\tentity: " + e.name + " \"" + text + "\"\n";
    if (e.ignore) *out += "\t\t/ignore = yes\n";
  }
  *out += "}\n$$\n";
  if (z->conv) *out += "# also, an internal conversion is done from ISO 8859 to code page 850\n";
}

// Parses the options of `spec` into `z`; `dump` set for -dump. 0 / -2.
int zone_options(_GsvRec* gsv, Zone* z, const char* spec, bool* dump) {
  std::string copy = spec;
  char* argv[33];
  int argc = 0;
  const char* name = "zone";
  if (UTL_makeargv(gsv, copy.data(), argv, &argc, 33) != 0) return MSG_FAIL;
  bool html = false, email = false, news = false, traffic = false, any = false;
  const char* config = nullptr;
  int plain = 0;
  for (int i = 0; i < argc; ++i) {
    const char* a = argv[i];
    if (*a != '-') {
      if (++plain > 1) return MSG_FAIL;
      name = a;
      continue;
    }
    ++a;
    if (!strcasecmp(a, "html"))
      html = true;
    else if (!strcasecmp(a, "email"))
      email = true;
    else if (!strcasecmp(a, "news"))
      news = true;
    else if (!strcasecmp(a, "traffic"))
      traffic = true;
    else if (!strcasecmp(a, "dump"))
      *dump = true;
    else if (!strcasecmp(a, "config") && i + 1 < argc)
      config = argv[++i];
    else
      return MSG_FAIL;
    any = true;
  }
  (void)name;
  if (config && !read_style(gsv, z, config)) return MSG_FAIL;
  if (html) {
    html_tables(z);
    z->header_start = false;
    z->sgml = true;
    z->all_elements = z->all_headers = false;
    z->conv = true;
    if (VduCharMapTable(gsv, "8859", VDU_IMPORT, &z->map) != 0) return MSG_FAIL;
  }
  if (email || news) {
    if (email)
      header_table(z, kEmailHeaders, 7);
    else
      header_table(z, kNewsHeaders, 7);
    z->header_start = true;
    z->sgml = z->all_elements = z->all_headers = z->conv = false;
  }
  if (traffic) {
    z->zones.clear();
    z->headers.clear();
    z->entities.clear();
    z->header_start = true;
    z->sgml = z->all_elements = z->conv = false;
    z->all_headers = true;
  }
  if (!any || (!config && !html && !email && !news && !traffic)) {
    z->zones.clear();
    z->headers.clear();
    z->entities.clear();
    z->header_start = false;
    z->sgml = true;
    z->all_elements = true;
    z->all_headers = z->conv = false;
  }
  index_tables(z);
  return 0;
}

}  // namespace

int FltZoneCreate(_GsvRec* gsv, Dstr* s) {
  if (FLT_HW_create_aux(gsv, s, zone_init, zone_getc, sizeof(Zone*)) != 0) return -1;
  Zone* z = new (std::nothrow) Zone;
  if (!z) return -1;
  *static_cast<Zone**>(FLT_priv(s)) = z;
  FLT_set_priv_destroy(s, zone_destroy);
  bool dump = false;
  if (zone_options(gsv, z, FLT_spec(s), &dump) != 0) {
    MSG_message(gsv, MC_ERROR, MN_FLT_OPTIONS, FLT_spec(s));
    return MSG_FAIL;
  }
  if (dump) {
    std::string text;
    dump_style(z, &text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return MSG_FAIL;
  }
  return 0;
}

int FltZoneDumpText(_GsvRec* gsv, const char* spec, std::string* out) {
  Zone z;
  bool dump = false;
  if (zone_options(gsv, &z, spec, &dump) != 0)
    return MSG_message(gsv, MC_ERROR, MN_FLT_OPTIONS, spec), MSG_FAIL;
  out->clear();
  dump_style(&z, out);
  return 0;
}
