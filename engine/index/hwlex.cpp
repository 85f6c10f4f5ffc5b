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
// Speed: a token that lies wholly in the matcher's bulk window, with the
// byte that settles its end in sight and within the limits above, is cut
// there in one pass over a table of byte classes made once per character
// set (cut below); only a token that may go on past the window, reach a
// limit, or hold a NUL takes the general path, which reads a byte at a
// time and gives back what it read too far. A line end in sight ends at
// its last LF and leaves the white space after it to be cut as the next
// token, as the general path would hand it out. A reader that takes many
// tokens a call (HWLEX_take_window) goes on through every token cut in the
// window, pointing at the window rather than copying.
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

// The rest of a line-end token, from `lfs` LFs read, the last at
// `last_lf` of the text.
int line_end(Scan& s, HwLexState* hw, int last_lf, int lfs) {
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
      return line_end(s, hw, s.len - 1, 1);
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

// Byte classes for the cuts inside a window, made from the character set's
// classes. A byte is of one class of the first five (a NUL of none); the
// last bit marks the bytes that go on with an end of sentence.
enum : uint8_t {
  kWord = 0x01,     // letter or digit
  kWhite = 0x02,    // white space but LF
  kLf = 0x04,       // LF
  kEos = 0x08,      // ".", "?", "!"
  kPunct = 0x10,    // anything else but NUL
  kEosMore = 0x20,  // ".", "?", "!", " ", "\t"
};

// Makes the byte classes of `ct` in hw->cls; hw->cuts tells whether the
// cuts may use them: letters and white space apart, an LF that is white
// space, ".?!" neither, and a NUL neither (else it would be cut into a
// word's or a white run's text, which the one-token path ends at it).
void classify(HwLexState* hw, const unsigned char* ct) {
  bool ok = true;
  for (int b = 0; b < 256; ++b) {
    bool alnum = ct[b] & STR_ALNUM, space = ct[b] & STR_SPACE;
    uint8_t k = alnum       ? kWord
                : b == '\n' ? kLf
                : space     ? kWhite
                : is_eos(b) ? kEos
                : b         ? kPunct
                            : 0;
    if (is_eos(b) || b == ' ' || b == '\t') k |= kEosMore;
    if (alnum && space) ok = false;
    if ((b == '\n' && (alnum || !space)) || (is_eos(b) && (alnum || space)) ||
        (!b && (alnum || space)))
      ok = false;
    hw->cls[b] = k;
  }
  hw->cuts = ok;
}

// The end of the run of word bytes from q: the first byte that is none, or
// lim. Four bytes a step while four are left before lim.
__attribute__((always_inline)) inline const uint8_t* word_run(const uint8_t* cls, const uint8_t* q,
                                                              const uint8_t* lim) {
  for (; lim - q >= 4; q += 4) {
    if (!(cls[q[0]] & kWord)) return q;
    if (!(cls[q[1]] & kWord)) return q + 1;
    if (!(cls[q[2]] & kWord)) return q + 2;
    if (!(cls[q[3]] & kWord)) return q + 3;
  }
  while (q < lim && (cls[*q] & kWord)) ++q;
  return q;
}

// What cut did with a token: kCutNone, kCutDone, or the kind of a token that
// runs from its start to the end of the window below its limits (NEWLINE
// for a line end), so that what it holds so far is what the one-token
// rules would have read of it.
constexpr int kCutNone = 0, kCutDone = 1;

// Where a token starts in the window, as far as the caller knows it.
enum Room {
  kAnywhere,
  kFar,   // e - p > kMax - 1: every run meets its limit before the end
  kNear,  // e - p <= kMax - 1: every run meets the end before its limit
};

// Cuts the token that starts at p (p < e) when the rules settle it in
// sight inside the window: the byte that ends a run is in the window, and
// the run is short of the limits, where the one-token rules would cut it
// otherwise. put(kind, end) takes the token, true when it takes more; then
// a single space between two words, the commonest white space, and the
// word after it are cut at once. Not cut: a run that goes on past the
// window (the kind returned) or may reach a limit, a "." after a word with
// nothing in sight after it, a NUL (whose token text would end at it). A
// line end ends at its last LF; the white space after it is the next token.
template <Room kRoom = kAnywhere, class Put>
__attribute__((always_inline)) inline int cut(const uint8_t* cls, const uint8_t* p,
                                              const uint8_t* e, Put&& put) {
  const uint8_t* q = p + 1;
  uint8_t k = cls[*p];
  // Runs of words and white space stop short of the limit (see above);
  // ends of sentences and punctuation may reach it.
  const uint8_t* lim = kRoom == kNear ? e : kRoom == kFar || e - p > kMax - 1 ? p + (kMax - 1) : e;
  if (k & kWord) {
    for (;;) {
      for (;;) {
        q = word_run(cls, q, lim);
        if (q >= lim) return q == e ? DSTR_TOK_WORD : kCutNone;
        if (*q != '.' || q - p >= kWordDot) break;
        if (q + 1 >= e) return kCutNone;
        if (!(cls[q[1]] & kWord)) break;
        q += 2;
      }
      if (!put(DSTR_TOK_WORD, q) || q + 1 >= e || !(cls[*q] & kWhite) || !(cls[q[1]] & kWord))
        return kCutDone;
      if (!put(DSTR_TOK_WHITE, q + 1)) return kCutDone;
      p = q + 1;
      q = p + 1;
      if (kRoom != kNear) lim = e - p > kMax - 1 ? p + (kMax - 1) : e;
    }
  }
  if (k & kWhite) {
    while (q < lim && (cls[*q] & kWhite)) ++q;
    if (q >= lim) return q == e ? DSTR_TOK_WHITE : kCutNone;
    if (*q != '\n') {
      put(DSTR_TOK_WHITE, q);
      return kCutDone;
    }
    k = kLf;
    ++q;  // the line end goes on from its first LF
  }
  if (k & kLf) {
    const uint8_t* last = q - 1;  // the last LF
    bool para = false;
    for (; q < lim && (cls[*q] & (kWhite | kLf)); ++q) {
      if (*q == '\n') {
        last = q;
        para = true;
      }
    }
    if (q >= lim) return q == e ? DSTR_TOK_NEWLINE : kCutNone;
    if (para)
      put(DSTR_TOK_PARA, last + 1);
    else
      put(DSTR_TOK_NEWLINE, last + 1);
    return kCutDone;
  }
  lim += lim < e;
  if (k & kEos) {
    while (q < lim && (cls[*q] & kEosMore)) ++q;
    if (q == e && q - p < kMax) return DSTR_TOK_EOS;
    put(DSTR_TOK_EOS, q);
    return kCutDone;
  }
  if (!k) return kCutNone;
  while (q < lim && (cls[*q] & kPunct)) ++q;
  if (q < lim && !*q) return kCutNone;
  if (q == e && q - p < kMax) return DSTR_TOK_PUNCT;
  put(DSTR_TOK_PUNCT, q);
  return kCutDone;
}

// Every token that cannot be cut in the window (see HWLEX_match).
__attribute__((noinline)) int hw_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
                                       void* source) {
  auto* lx = static_cast<LexRec*>(lex);
  if (lx->hw.gsv != gsv || !lx->hw.ctype) {
    lx->hw.ctype = STR_cs(gsv)->ctype;
    lx->hw.gsv = gsv;
    classify(&lx->hw, lx->hw.ctype);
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
  if (c == '\n') return line_end(s, &lx->hw, 0, 1);
  if (s.ct[c] & STR_SPACE) return white(s, &lx->hw);
  if (is_eos(c)) return eos(s);
  return punct(s);
}

// A token of `kind` that runs from the read position to the end of the
// window (see cut). Its bytes go to the token text at once; the next piece
// of the source ends it (an item of the input, given back as the pending
// value) or is read on by the rules of its kind.
__attribute__((noinline)) int run_out(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
                                      void* source, int kind) {
  auto* lx = static_cast<LexRec*>(lex);
  const uint8_t* p = lex->wp;
  const uint8_t* e = lex->we;
  Scan s{gsv, lex, src, source, lx->hw.ctype, lex->text};
  s.len = int(e - p);
  std::memcpy(s.out, p, size_t(s.len));
  *text = lex->text;
  lex->wp = e;
  int last = -1, lfs = 0;  // a line end's last LF in the text, and how many
  if (kind == DSTR_TOK_NEWLINE) {
    for (int i = s.len; i-- > 0;) {
      if (s.out[i] == '\n') {
        if (last < 0) last = i;
        ++lfs;
      }
    }
  }
  const uint8_t* run = nullptr;
  int c = 0;
  int n = lex->bulk(gsv, source, &run, &c);
  if (n > 0) {
    lex->wp = run;
    lex->we = run + n;
  } else if (c >= 0 && c <= 255) {
    uint8_t b = uint8_t(c);
    LEX_unread(lex, &b, 1);
  } else {  // the item ends the token; the next match hands it out
    lex->has_pending = true;
    lex->pending = c;
    if (!lfs) return s.finish(kind);
    lx->hw.wlen = s.len - last - 1;  // (from the copy: the window may be gone)
    std::memcpy(lx->hw.white, s.out + last + 1, size_t(lx->hw.wlen));
    s.len = last + 1;
    return s.finish(lfs > 1 ? DSTR_TOK_PARA : DSTR_TOK_NEWLINE);
  }
  switch (kind) {
    case DSTR_TOK_NEWLINE:
      return line_end(s, &lx->hw, last, lfs);
    case DSTR_TOK_WORD:
      return word(s);
    case DSTR_TOK_WHITE:
      return white(s, &lx->hw);
    case DSTR_TOK_EOS:
      return eos(s);
    default:
      return punct(s);
  }
}

// The token at the window's read position, cut there and copied to the
// token text, or by run_out or hw_match when it cannot be cut.
__attribute__((noinline)) int cut_one(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
                                      void* source) {
  auto* lx = static_cast<LexRec*>(lex);
  const uint8_t* p = lex->wp;
  const uint8_t* e = lex->we;
  const uint8_t* q = nullptr;
  int kind = 0;
  int how = cut(lx->hw.cls, p, e, [&](int k, const uint8_t* end) {
    kind = k;
    q = end;
    return false;
  });
  if (how == kCutNone) return hw_match(gsv, lex, text, src, source);
  if (how != kCutDone) return run_out(gsv, lex, text, src, source, how);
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

// The window is used up: the first token of the next run, or the next item
// of the source (a token handed out as it is; a byte given back to the ring
// for hw_match). HWLEX_match has found the lexer with nothing given back or
// pending, which the bulk read leaves so.
__attribute__((noinline)) int next_window(_GsvRec* gsv, LEX* lex, const char** text,
                                          LexSourceFn src, void* source) {
  const uint8_t* run = nullptr;
  int c = 0;
  int n = lex->bulk ? lex->bulk(gsv, source, &run, &c) : 0;
  if (n > 0) {
    lex->wp = run;
    lex->we = run + n;
    return cut_one(gsv, lex, text, src, source);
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

// Read-many over the window from *pp: the tokens cut, those of the plain
// kinds left out with kSkip. *pp ends at the first token not cut.
template <bool kSkip>
int take(const uint8_t* cls, const uint8_t** pp, const uint8_t* e, LexTok* out, int max) {
  const uint8_t* p = *pp;
  LexTok* o = out;
  LexTok* end = out + max;
  auto put = [&](int kind, const uint8_t* q) {
    if (!kSkip || (kind != DSTR_TOK_WHITE && kind != DSTR_TOK_PUNCT && kind != DSTR_TOK_NEWLINE))
      *o++ = {kind, int(q - p), p};
    p = q;
    return o < end;
  };
  bool more = true;
  while (more && o < end && e - p > kMax - 1) more = cut<kFar>(cls, p, e, put) == kCutDone;
  while (more && o < end && p < e) more = cut<kNear>(cls, p, e, put) == kCutDone;
  *pp = p;
  return int(o - out);
}

}  // namespace

// Hands out with a small frame (every call out of it is its last act) a
// token of the input that ended the last token; the rest goes to the
// window's next token (cut_one), the next window (next_window) or, with
// something given back or white space held after a line end, hw_match.
int HWLEX_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src, void* source) {
  auto* lx = static_cast<LexRec*>(lex);
  lex->passed = false;
  if (lx->hw.gsv != gsv || lx->hw.wlen || lex->pushcount || !lx->hw.cuts)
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
  return cut_one(gsv, lex, text, src, source);
}

int HWLEX_take_window(_GsvRec* gsv, LEX* lex, LexTok* out, int max, bool skip_plain) {
  auto* lx = static_cast<LexRec*>(lex);
  if (lx->hw.gsv != gsv || !lx->hw.cuts || lx->hw.wlen || lex->pushcount || lex->has_pending)
    return 0;
  const uint8_t* p = lex->wp;
  int n = skip_plain ? take<true>(lx->hw.cls, &p, lex->we, out, max)
                     : take<false>(lx->hw.cls, &p, lex->we, out, max);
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
  lex->bulk = !DSTR_bulk_enabled()                  ? nullptr
              : stream && stream->kind == DSTR_TEXT ? DSTR_TEXT_piece
                                                    : dstr_bulk;
  lex->wp = lex->we = nullptr;
}
