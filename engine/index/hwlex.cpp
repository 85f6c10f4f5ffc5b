// The hardwired lexer: fixed rules over the character classes of the
// kernel record's character set, for collections without a lexer style.
//
//   WORD     letters and digits; a "." followed by a letter or digit stays
//            in the word while it has fewer than 248 characters; at most 250
//   WHITE    white space up to the next other character (at most 250)
//   NEWLINE  a line end: white space before it, the LF and the white space
//   PARA     after it (at most 250 in all); PARA when that holds another LF.
//            The text ends at the last LF; the white space after it is the
//            next token (WHITE)
//   EOS      ".", "?" or "!" with the following characters of ".?! \t"
//   PUNCT    a run of other characters, stopping before a letter, digit,
//            white space or ".?!" (at most 250)
// Token kinds of the input pass through with empty text (lex->passed
// set: a PUNCT that begins with a NUL byte has an empty text too).
//
// Speed: words and white runs are scanned straight out of the matcher's
// bulk window when nothing is pushed back, and the byte that ends a token
// is looked at there in place instead of being read and given back. A
// reader that takes many tokens a call (HWLEX_take_window) goes on after a
// token through every further token that ends in sight in the window,
// pointing at the window rather than copying.
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/dstr.h"
#include "engine/index/lex_int.h"

namespace {

constexpr int kMax = HWLEX_TOKEN_MAX;
constexpr int kWordDot = 248;

struct Scan {
  _GsvRec* gsv;
  LEX* lex;
  LexSourceFn src;
  void* source;
  const unsigned char* ct;
  char* out;
  int len = 0;

  // LEX_next, with its commonest case (a byte of the window, nothing given
  // back or pending) taken here in line.
  int next() {
    if (lex->wp < lex->we && fast()) return *lex->wp++;
    return LEX_next(gsv, lex, src, source);
  }
  // Gives back a value read too far: a byte to the ring, anything else as
  // the pending value (the ring is empty then, so the order holds).
  void back(int c) {
    if (c >= 0 && c <= 255) {
      uint8_t b = uint8_t(c);
      LEX_unread(lex, &b, 1);
    } else {
      lex->has_pending = true;
      lex->pending = c;
    }
  }
  bool fast() const { return lex->pushcount == 0 && !lex->has_pending; }
  // Copies bytes of class `mask` straight from the window. The window and
  // the length are held in locals: the byte stores into `out` may alias
  // the lexer record, so the compiler would reload them every byte.
  void run(unsigned char mask, int max) {
    if (!fast()) return;
    const uint8_t* p = lex->wp;
    const uint8_t* e = lex->we;
    int n = len;
    char* o = out;
    const unsigned char* t = ct;
    while (n < max && p < e && (t[*p] & mask)) o[n++] = char(*p++);
    lex->wp = p;
    len = n;
  }
  int finish(int token) {
    out[len] = 0;
    return token;
  }
};

bool is_eos(int c) { return c == '.' || c == '?' || c == '!'; }

int word(Scan& s) {
  for (;;) {
    s.run(STR_ALNUM, kMax);
    if (s.len >= kMax) return s.finish(DSTR_TOK_WORD);
    if (s.fast() && s.lex->wp < s.lex->we) {  // the byte after the run is in sight
      const uint8_t* w = s.lex->wp;
      if (*w != '.' || s.len >= kWordDot) return s.finish(DSTR_TOK_WORD);
      if (w + 1 < s.lex->we) {
        if (!(s.ct[w[1]] & STR_ALNUM)) return s.finish(DSTR_TOK_WORD);
        s.out[s.len++] = '.';
        s.out[s.len++] = char(w[1]);
        s.lex->wp += 2;
        continue;
      }
    }
    int c = s.next();
    if (c >= 0 && c <= 255 && (s.ct[c] & STR_ALNUM)) {
      s.out[s.len++] = char(c);
      continue;
    }
    if (c == '.' && s.len < kWordDot) {
      int d = s.next();
      if (d >= 0 && d <= 255 && (s.ct[d] & STR_ALNUM)) {
        s.out[s.len++] = '.';
        s.out[s.len++] = char(d);
        continue;
      }
      s.back(d);
    }
    s.back(c);
    return s.finish(DSTR_TOK_WORD);
  }
}

// From the first LF on: the rest of the line-end token.
int line_end(Scan& s, HwLexState* hw) {
  int last_lf = s.len - 1, lfs = 1;
  for (;;) {
    if (s.fast()) {  // white space of the window, in locals as in Scan::run
      const uint8_t* p = s.lex->wp;
      const uint8_t* e = s.lex->we;
      int n = s.len;
      const unsigned char* ct = s.ct;
      char* out = s.out;
      for (; n < kMax && p < e && (ct[*p] & STR_SPACE); ++n, ++p) {
        out[n] = char(*p);
        if (*p == '\n') {
          last_lf = n;
          ++lfs;
        }
      }
      s.lex->wp = p;
      s.len = n;
      if (n < kMax && p < e) break;  // the next byte ends the token: leave it
    }
    int c = s.len < kMax ? s.next() : -3;
    if (c >= 0 && c <= 255 && (s.ct[c] & STR_SPACE)) {
      s.out[s.len++] = char(c);
      if (c == '\n') {
        last_lf = s.len - 1;
        ++lfs;
      }
      continue;
    }
    if (c != -3) s.back(c);
    break;
  }
  int tail = s.len - last_lf - 1;
  hw->wlen = tail;
  std::memcpy(hw->white, s.out + last_lf + 1, tail);
  s.len = last_lf + 1;
  return s.finish(lfs > 1 ? DSTR_TOK_PARA : DSTR_TOK_NEWLINE);
}

int white(Scan& s, HwLexState* hw) {
  for (;;) {
    if (s.fast()) {  // in locals, as in Scan::run
      const uint8_t* p = s.lex->wp;
      const uint8_t* e = s.lex->we;
      int n = s.len;
      const unsigned char* ct = s.ct;
      char* out = s.out;
      while (n < kMax && p < e && (ct[*p] & STR_SPACE) && *p != '\n') out[n++] = char(*p++);
      s.lex->wp = p;
      s.len = n;
    }
    if (s.len >= kMax) return s.finish(DSTR_TOK_WHITE);
    if (s.fast() && s.lex->wp < s.lex->we && *s.lex->wp != '\n')
      return s.finish(DSTR_TOK_WHITE);  // stopped before another byte: leave it
    int c = s.next();
    if (c == '\n') {
      s.out[s.len++] = '\n';
      return line_end(s, hw);
    }
    if (c >= 0 && c <= 255 && (s.ct[c] & STR_SPACE)) {
      s.out[s.len++] = char(c);
      continue;
    }
    s.back(c);
    return s.finish(DSTR_TOK_WHITE);
  }
}

int eos(Scan& s) {
  for (;;) {
    int c = s.len < kMax ? s.next() : -3;
    if (c == '.' || c == '?' || c == '!' || c == ' ' || c == '\t') {
      s.out[s.len++] = char(c);
      continue;
    }
    if (c != -3) s.back(c);
    return s.finish(DSTR_TOK_EOS);
  }
}

int punct(Scan& s) {
  for (;;) {
    int c = s.len < kMax ? s.next() : -3;
    if (c >= 0 && c <= 255 && !(s.ct[c] & (STR_ALNUM | STR_SPACE)) && !is_eos(c)) {
      s.out[s.len++] = char(c);
      continue;
    }
    if (c != -3) s.back(c);
    return s.finish(DSTR_TOK_PUNCT);
  }
}

int hw_reset(_GsvRec*, LEX* lex) {
  lex->pushcount = lex->ringidx = 0;
  lex->has_pending = false;
  lex->wp = lex->we = nullptr;
  lex->text[0] = 0;
  HwLexState& hw = static_cast<LexRec*>(lex)->hw;
  hw.wlen = 0;
  hw.gsv = nullptr;  // the classes are looked up again at the next match
  return 0;
}

}  // namespace

namespace {

// Every token but the commonest two (see HWLEX_match).
__attribute__((noinline)) int hw_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
                                       void* source) {
  auto* lx = static_cast<LexRec*>(lex);
  if (lx->hw.gsv != gsv || !lx->hw.ctype) {
    lx->hw.ctype = STR_cs(gsv)->ctype;
    lx->hw.gsv = gsv;
  }
  Scan s{gsv, lex, src, source, lx->hw.ctype, lex->text};
  *text = lex->text;
  if (lx->hw.wlen) {
    std::memcpy(s.out, lx->hw.white, lx->hw.wlen);
    s.len = lx->hw.wlen;
    lx->hw.wlen = 0;
    return s.finish(DSTR_TOK_WHITE);
  }
  int c = s.next();
  if (c < 0 || c > 255) {
    lex->passed = true;
    return s.finish(0), c;
  }
  s.out[s.len++] = char(c);
  if (s.ct[c] & STR_ALNUM) return word(s);
  if (c == '\n') return line_end(s, &lx->hw);
  if (s.ct[c] & STR_SPACE) return white(s, &lx->hw);
  if (is_eos(c)) return eos(s);
  return punct(s);
}

// A word (run > 0) or white run (run < 0) of |run| bytes from the start of
// the window to its end: the bytes go to the token text and the rest is
// read as hw_match would read it, from the same state. (Six arguments, so
// that HWLEX_match calls it as its last act without a frame.)
__attribute__((noinline)) int run_on(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
                                     void* source, int run) {
  auto* lx = static_cast<LexRec*>(lex);
  Scan s{gsv, lex, src, source, lx->hw.ctype, lex->text};
  *text = lex->text;
  s.len = run < 0 ? -run : run;
  std::memcpy(s.out, lex->wp, size_t(s.len));
  lex->wp += s.len;
  return run > 0 ? word(s) : white(s, &lx->hw);
}

// The window is used up: the next run (matched from the start again), or
// the next item of the source (a token handed out as it is; a byte given
// back to the ring for hw_match).
__attribute__((noinline)) int next_window(_GsvRec* gsv, LEX* lex, const char** text,
                                          LexSourceFn src, void* source) {
  const uint8_t* run = nullptr;
  int c = 0;
  int n = lex->bulk ? lex->bulk(gsv, source, &run, &c) : 0;
  if (n > 0) {
    lex->wp = run;
    lex->we = run + n;
    return HWLEX_match(gsv, lex, text, src, source);
  }
  if (!lex->bulk) c = src(gsv, source);
  if (c >= 0 && c <= 255) {
    uint8_t b = uint8_t(c);
    LEX_unread(lex, &b, 1);
    return hw_match(gsv, lex, text, src, source);
  }
  lex->text[0] = 0;
  *text = lex->text;
  lex->passed = true;
  return c;
}

}  // namespace

// The commonest tokens are taken here with a small frame (every call out
// of it is its last act): a word, or white space without a line end, that
// lies wholly in the window with the byte that ends it (so that it cannot
// go on, and the rules of word and white give the same token); a token of
// the input that ended the last token or is met with the window used up.
// Anything else goes to hw_match with nothing consumed.
int HWLEX_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src, void* source) {
  auto* lx = static_cast<LexRec*>(lex);
  lex->passed = false;
  if (lx->hw.gsv != gsv || lx->hw.wlen || lex->pushcount)
    return hw_match(gsv, lex, text, src, source);
  if (lex->has_pending) {  // the token of the input that ended the last one
    int c = lex->pending;
    if (c >= 0 && c <= 255) return hw_match(gsv, lex, text, src, source);
    lex->has_pending = false;
    lex->text[0] = 0;
    *text = lex->text;
    lex->passed = true;
    return c;
  }
  const uint8_t* p = lex->wp;
  const uint8_t* e = lex->we;
  if (p >= e) return next_window(gsv, lex, text, src, source);
  const unsigned char* ct = lx->hw.ctype;
  const uint8_t* lim = e - p > kMax - 1 ? p + (kMax - 1) : e;
  const uint8_t* q = p + 1;
  int kind = 0;
  if (ct[*p] & STR_ALNUM) {
    kind = DSTR_TOK_WORD;
    while (q < lim && (ct[*q] & STR_ALNUM)) ++q;
  } else if ((ct[*p] & STR_SPACE) && *p != '\n') {
    kind = DSTR_TOK_WHITE;
    while (q < lim && (ct[*q] & STR_SPACE) && *q != '\n') ++q;
  }
  // The run ends in sight, unless a "." could go on with the word or an LF
  // makes a line end of the white space; a run that reaches the end of the
  // window below the limits goes on with what comes after it.
  if (!kind || q >= lim || *q == (kind == DSTR_TOK_WORD ? '.' : '\n')) {
    if (kind && q == e && e - p < kMax - 1)
      return run_on(gsv, lex, text, src, source, kind == DSTR_TOK_WORD ? int(q - p) : -int(q - p));
    return hw_match(gsv, lex, text, src, source);
  }
  size_t n = size_t(q - p);
  char* out = lex->text;
  if (e - q >= 8) {  // eight bytes a step: the window holds what is read
    for (size_t i = 0; i < n; i += 8) std::memcpy(out + i, p + i, 8);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = char(p[i]);
  }
  out[n] = 0;
  lex->wp = q;
  *text = out;
  return kind;
}

namespace {

bool eos_more(uint8_t c) { return is_eos(c) || c == ' ' || c == '\t'; }
bool punct_more(const unsigned char* ct, uint8_t c) {
  return !(ct[c] & (STR_ALNUM | STR_SPACE)) && !is_eos(c);
}

// The end of the token that starts at p (p < e), by the rules of word,
// white, eos and punct, when it ends in sight inside the window and within
// their limits; null when HWLEX_match must take it (a line end, a run that
// may go on past the window, a "." that may go on with a word, a NUL that
// the one-token path would end the text at).
const uint8_t* token_end(const unsigned char* ct, const uint8_t* p, const uint8_t* e, int* kind) {
  const uint8_t* q = p + 1;
  uint8_t c = *p;
  if (ct[c] & STR_ALNUM) {
    const uint8_t* lim = e - p > kMax - 1 ? p + (kMax - 1) : e;
    while (q < lim && (ct[*q] & STR_ALNUM)) ++q;
    if (q >= lim || (*q == '.' && (q + 1 >= e || (ct[q[1]] & STR_ALNUM)))) return nullptr;
    *kind = DSTR_TOK_WORD;
    return q;
  }
  if (c == '\n') return nullptr;
  if (ct[c] & STR_SPACE) {
    const uint8_t* lim = e - p > kMax - 1 ? p + (kMax - 1) : e;
    while (q < lim && (ct[*q] & STR_SPACE) && *q != '\n') ++q;
    if (q >= lim || *q == '\n') return nullptr;
    *kind = DSTR_TOK_WHITE;
    return q;
  }
  const uint8_t* lim = e - p > kMax ? p + kMax : e;
  if (is_eos(c)) {
    while (q < lim && eos_more(*q)) ++q;
    *kind = DSTR_TOK_EOS;
  } else {
    if (!c) return nullptr;
    while (q < lim && *q && punct_more(ct, *q)) ++q;
    if (q < e && !*q && q - p < kMax) return nullptr;
    *kind = DSTR_TOK_PUNCT;
  }
  return q == e && q - p < kMax ? nullptr : q;
}

}  // namespace

int HWLEX_take_window(_GsvRec* gsv, LEX* lex, LexTok* out, int max, bool skip_plain) {
  auto* lx = static_cast<LexRec*>(lex);
  if (lx->hw.gsv != gsv || !lx->hw.ctype || lx->hw.wlen || lex->pushcount || lex->has_pending)
    return 0;
  const unsigned char* ct = lx->hw.ctype;
  if (ct[0] & (STR_ALNUM | STR_SPACE)) return 0;  // a NUL would end a word's text
  const uint8_t* p = lex->wp;
  const uint8_t* e = lex->we;
  int n = 0, kind = 0;
  while (n < max && p < e) {
    const uint8_t* q = token_end(ct, p, e, &kind);
    if (!q) break;
    if (!skip_plain || (kind != DSTR_TOK_WHITE && kind != DSTR_TOK_PUNCT))
      out[n++] = {kind, int(q - p), p};
    p = q;
  }
  lex->wp = p;
  return n;
}

int HWLEX_reset(_GsvRec* gsv, LEX* lex) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx) return MSG_FAIL;
  if (lx->rflags & LEXR_SHARED) return MSG_FAIL;
  lx->Uncompile();
  lx->kind = LEX_KIND_HANDWRITTEN;
  lx->hand_match = HWLEX_match;
  lx->hand_reset = hw_reset;
  lx->hand_data = &lx->hw;
  lx->rflags |= LEXR_HARDWIRED | LEXR_COMPILED;
  return hw_reset(gsv, lex);
}

// ---- feeding a lexer from a document stream ----

namespace {
int dstr_bulk(_GsvRec* gsv, void* source, const uint8_t** run, int* value) {
  return DSTR_piece(gsv, static_cast<Dstr*>(source), run, value);
}
}  // namespace

int LEX_dstr_source(_GsvRec* gsv, void* stream) {
  return DSTR_getc(gsv, static_cast<Dstr*>(stream));
}

void LEX_dstr_attach(LEX* lex, Dstr* stream) {
  lex->bulk = !DSTR_bulk_enabled()                      ? nullptr
              : stream && stream->kind == DSTR_TEXT ? DSTR_TEXT_piece
                                                    : dstr_bulk;
  lex->wp = lex->we = nullptr;
}
