// Strings: plain helpers, escapes, searching, wildcards, dotted prefixes
// and command-line splitting.
//
// Every class and case decision goes through the active character set
// (STR_cs). Escaped text uses backslash escapes: \b \t \n \v \f \r, \e
// (parse only), \x with hex digits, \ooo octal, and a backslash before a
// quote or backslash; STR_strUnparse output always parses back to the
// same bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"

namespace {

// char may be signed; without this, bytes from 128 up would give negative table indexes.
inline unsigned char U(char c) { return static_cast<unsigned char>(c); }

// Takes an int so that a reader's -1 for end of input can be tested directly.
bool is_octal(int c) { return c >= '0' && c <= '7'; }

// Maps a byte for comparison: through toupper when `nocase`.
struct Fold {
  // Borrowed from the character set, not copied, so that must outlive the Fold.
  const unsigned char* up;
  bool nocase;
  int operator()(char c) const { return nocase ? up[U(c)] : U(c); }
};

}  // namespace

// --- Plain helpers -----------------------------------------------------

int STR_0ncpy(_GsvRec*, char* dest, const char* src, int size) {
  // Copies what fits and returns the copied length. A cut is not signalled; STR_0cpy_checked is
  // the variant that refuses instead. A null src copies as empty text.
  if (!dest || size < 1) return 0;
  int n = 0;
  if (src)
    for (; n < size - 1 && src[n]; ++n) dest[n] = src[n];
  dest[n] = 0;
  return n;
}

int STR_0cpy_checked(_GsvRec* gsv, char* dest, const char* src, int size) {
  if (!dest || size < 1) return MSG_FAIL;
  // A length equal to size already fails, because the terminator needs a byte. The destination is
  // emptied rather than left with old contents.
  if (src && std::strlen(src) >= static_cast<size_t>(size)) {
    *dest = 0;
    return MSG_FAIL;
  }
  return STR_0ncpy(gsv, dest, src, size);
}

int STR_0len(_GsvRec* gsv, const char* s) {
  return s ? STR_strlen(gsv, s) : 0;
}

// Writes terminators into the caller's text and keeps its place in *cursor, so separate texts can
// be split side by side. Runs of separators count as one: "a,,b" with "," yields a, b, then null.
char* STR_strtok(_GsvRec*, char** cursor, const char* sep) {
  if (!cursor || !*cursor) return nullptr;
  if (!sep) sep = "";
  char* p = *cursor + std::strspn(*cursor, sep);
  // The cursor stays on the terminator, so further calls keep returning null.
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* e = p + std::strcspn(p, sep);
  // Steps on only if a separator was found; at the end of the text the cursor must not pass the
  // terminator.
  if (*e) *e++ = 0;
  *cursor = e;
  return p;
}

long STR_atol(const char* t) {
  if (!t) return 0;
  while (*t == ' ' || *t == '\t' || *t == '\n') ++t;
  unsigned long v = 0;
  // The largest long: all bits set, shifted right by one.
  const unsigned long kMax = static_cast<unsigned long>(-1) >> 1;
  bool over = false;
  // Takes 0x1f as well as x1f. No sign is accepted before a hex number: "-0x10" goes down the
  // decimal path and stops at the x with 0.
  if ((t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) || t[0] == 'x' ||
      t[0] == 'X') {
    t += (t[0] == '0') ? 2 : 1;
    for (int d; (d = tohex(U(*t))) >= 0; ++t) {
      // Tested before the shift: above kMax >> 4, four more bits would exceed kMax.
      if (v > (kMax >> 4)) over = true;
      v = (v << 4) | unsigned(d);
    }
    return over ? static_cast<long>(kMax) : static_cast<long>(v & kMax);
  }
  bool neg = false;
  if (*t == '-') {
    neg = true;
    ++t;
  }
  for (; *t >= '0' && *t <= '9'; ++t) {
    unsigned d = unsigned(*t - '0');
    // Rearranged from v * 10 + d > kMax so that the test itself cannot overflow. over must stay
    // set, since v goes on wrapping and may look small again.
    if (v > (kMax - d) / 10) over = true;
    v = v * 10 + d;
  }
  if (over) v = kMax;  // saturate rather than wrap
  // A negative overflow gives -kMax, so the most negative long is not returned even when the text
  // spells it out.
  return neg ? -static_cast<long>(v) : static_cast<long>(v);
}

// Takes an int, so a reader's -1 fails like any other non-digit. Callers test for a negative
// result.
int tohex(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return MSG_FAIL;
}

// --- Escapes -----------------------------------------------------------

int STR_backslash(StrReaderFn rd, void* arg, int* next) {
  int dummy;
  // next hands back a character that was read one too far. -2 means none, which is distinct from
  // -1 for the end of input.
  if (!next) next = &dummy;
  *next = -2;
  // The backslash itself has already been consumed by the caller.
  int c = rd(arg);
  switch (c) {
    case -1: return -1;
    case 'b': return 8;
    case 'e': return 27;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    // 256 lies outside the byte range and marks a line continuation, so the caller can tell it
    // from a character.
    case '\n': return 256;
    // Exactly two hex digits are required here, whereas STR_strParse is content with one.
    case 'x': {
      int h1 = tohex(rd(arg));
      if (h1 < 0) return STR_BADESCAPE;
      int h2 = tohex(rd(arg));
      if (h2 < 0) return STR_BADESCAPE;
      return h1 * 16 + h2;
    }
    default: break;
  }
  // Any other character stands for itself, which covers quotes and the backslash.
  if (!is_octal(c)) return c;
  int v = c - '0';
  // Up to three octal digits; a shorter escape is only recognised by reading the character after
  // it. For 1 followed by 8, the result is 1 and *next is '8'.
  for (int i = 1; i < 3; ++i) {
    int d = rd(arg);
    if (!is_octal(d)) {
      *next = d;
      break;
    }
    v = v * 8 + (d - '0');
  }
  // Three octal digits reach 511, which is more than a byte holds.
  return v > 255 ? STR_BADESCAPE : v;
}

// Decodes escapes into dest and returns the length, which callers need because the result may
// contain zero bytes. A negative size means up to the terminator. On failure dest holds what was
// decoded so far, terminated.
int STR_strParse(_GsvRec*, const char* src, int size, char* dest,
                 int destsize) {
  if (!dest || destsize < 1) return MSG_FAIL;
  *dest = 0;
  if (!src) return 0;
  if (size < 0) size = int(std::strlen(src));
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  const unsigned char* end = s + size;
  int n = 0;
  auto put = [&](int b) {
    // Keeps the last byte of dest for the terminator.
    if (n >= destsize - 1) return false;
    dest[n++] = char(b);
    return true;
  };
  while (s < end) {
    int c = *s++;
    if (c != '\\') {
      if (!put(c)) goto overflow;
      continue;
    }
    if (s >= end) goto bad;  // a lone backslash at the end
    c = *s++;
    switch (c) {
      case 'b': c = 8; break;
      case 'e': c = 27; break;
      case 'f': c = 12; break;
      case 'n': c = 10; break;
      case 'r': c = 13; break;
      case 't': c = 9; break;
      case 'v': c = 11; break;
      case '\n': continue;  // line continuation
      case 'x': {
        int v = 0, k = 0;
        // Stops after two digits, so \x414 is the byte 41 followed by the character 4.
        for (; k < 2 && s < end && tohex(*s) >= 0; ++k) v = v * 16 + tohex(*s++);
        if (k == 0) goto bad;
        c = v;
        break;
      }
      default:
        // A character that is neither a listed escape nor an octal digit is kept, without its
        // backslash.
        if (is_octal(c)) {
          int v = c - '0';
          for (int k = 1; k < 3 && s < end && is_octal(*s); ++k)
            v = v * 8 + (*s++ - '0');
          if (v > 255) goto bad;
          c = v;
        }
        break;
    }
    if (!put(c)) goto overflow;
  }
  dest[n] = 0;
  return n;
bad:
overflow:
  dest[n < destsize ? n : destsize - 1] = 0;
  return MSG_FAIL;
}

int STR_strUnparse(_GsvRec*, const char* src, int size, char* dest,
                   int destsize) {
  if (!dest || destsize < 1) return MSG_FAIL;
  *dest = 0;
  if (!src) return 0;
  if (size < 0) size = int(std::strlen(src));
  int n = 0;
  for (int i = 0; i < size; ++i) {
    unsigned c = U(src[i]);
    // Four bytes hold the longest form, a backslash and three octal digits; tmp is not terminated.
    char tmp[4];
    int k = 0;
    const char* esc = nullptr;
    switch (c) {
      case 8: esc = "b"; break;
      case 9: esc = "t"; break;
      case 10: esc = "n"; break;
      case 11: esc = "v"; break;
      case 12: esc = "f"; break;
      case 13: esc = "r"; break;
      default: break;
    }
    if (esc) {
      tmp[k++] = '\\';
      tmp[k++] = *esc;
    } else if (c == '"' || c == '\'' || c == '\\') {
      tmp[k++] = '\\';
      tmp[k++] = char(c);
    } else if (c < 32 || c == 127 || c == 255) {
      // All three octal digits are written even for small values. Byte 1 followed by the character
      // 7 becomes \0017; a shorter form would swallow the 7 when parsed back. Byte 27 also comes
      // out this way, as \033.
      tmp[k++] = '\\';
      tmp[k++] = char('0' + ((c >> 6) & 3));
      tmp[k++] = char('0' + ((c >> 3) & 7));
      tmp[k++] = char('0' + (c & 7));
    } else {
      tmp[k++] = char(c);
    }
    // An escape is written whole or not at all, so a failed result still ends on a complete one.
    if (n + k > destsize - 1) {
      dest[n] = 0;
      return MSG_FAIL;
    }
    std::memcpy(dest + n, tmp, size_t(k));
    n += k;
  }
  dest[n] = 0;
  return n;
}

// --- Searching ---------------------------------------------------------

namespace {

// Returns a pointer into text or null. Negative lengths are measured; given lengths are taken as
// they are, so zero bytes can be compared too.
const char* find_sub(_GsvRec* gsv, const char* text, const char* pat,
                     int tlen, int plen, bool nocase) {
  if (!text || !pat) return nullptr;
  if (tlen < 0) tlen = int(std::strlen(text));
  if (plen < 0) plen = int(std::strlen(pat));
  // An empty pattern is found at the start of the text.
  if (plen == 0) return text;
  Fold f{STR_cs(gsv)->toupper, nocase};
  // Written as a sum so that a pattern longer than the text simply yields no pass.
  for (int i = 0; i + plen <= tlen; ++i) {
    int k = 0;
    while (k < plen && f(text[i + k]) == f(pat[k])) ++k;
    if (k == plen) return text + i;
  }
  return nullptr;
}

}  // namespace

const char* STR_substr(_GsvRec* gsv, const char* text, const char* pat,
                       int textlen, int patlen) {
  return find_sub(gsv, text, pat, textlen, patlen, false);
}

const char* STR_isubstr(_GsvRec* gsv, const char* text, const char* pat,
                        int textlen, int patlen) {
  return find_sub(gsv, text, pat, textlen, patlen, true);
}

namespace {

// Points into the text that was split; it owns nothing, is not terminated and is valid only as
// long as that text.
struct Span {
  const char* p;
  int n;
};

// Splits [s, s+len) into words: runs of letters and digits (and, for a
// pattern, '*' and '?').
std::vector<Span> words_of(const StrCharset* cs, const char* s, int len,
                           bool pattern) {
  std::vector<Span> out;
  auto wordch = [&](char c) {
    return (cs->ctype[U(c)] & STR_ALNUM) || (pattern && (c == '*' || c == '?'));
  };
  for (int i = 0; i < len;) {
    // Separators leave no trace, so "foo-bar" and "foo bar" split into the same two words.
    if (!wordch(s[i])) {
      ++i;
      continue;
    }
    int j = i;
    while (j < len && wordch(s[j])) ++j;
    out.push_back({s + i, j - i});
    i = j;
  }
  return out;
}

// Wildcard match of one pattern word ('*' any run, '?' one character)
// against one text word, iterative with a single backtrack point.
bool word_match(const Span& p, const Span& t, const Fold& f) {
  // star is the pattern index of the last '*', mark the text position up to which it has
  // swallowed. For a*c against abcc the c first matches at index 2, text remains, so the star
  // takes one more and the final c matches.
  int pi = 0, ti = 0, star = -1, mark = 0;
  while (ti < t.n) {
    if (pi < p.n && p.p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.n && (p.p[pi] == '?' || f(p.p[pi]) == f(t.p[ti]))) {
      ++pi;
      ++ti;
    } else if (star >= 0) {
      // Going back to the latest star is enough: whatever an earlier star could swallow, the later
      // one can as well.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.n && p.p[pi] == '*') ++pi;
  return pi == p.n;
}

}  // namespace

// Looks for the pattern's words as consecutive whole words of the text: "qu* brown" is found in
// "the quick brown fox". Nonzero exact makes the comparison case-sensitive; '*' and '?' work
// either way.
int str_subtok(_GsvRec* gsv, const char* text, int textlen, const char* pat,
               int patlen, int exact) {
  if (!text || !pat) return 0;
  if (textlen < 0) textlen = int(std::strlen(text));
  if (patlen < 0) patlen = int(std::strlen(pat));
  if (patlen > 132) return MSG_FAIL;
  const StrCharset* cs = STR_cs(gsv);
  std::vector<Span> pw = words_of(cs, pat, patlen, true);
  // A pattern without any word, such as blanks or punctuation, matches every text.
  if (pw.empty()) return 1;
  std::vector<Span> tw = words_of(cs, text, textlen, false);
  Fold f{cs->toupper, !exact};
  // Adding on the left avoids an unsigned subtraction that would wrap when the pattern has more
  // words than the text.
  for (size_t i = 0; i + pw.size() <= tw.size(); ++i) {
    size_t k = 0;
    while (k < pw.size() && word_match(pw[k], tw[i + k], f)) ++k;
    if (k == pw.size()) return 1;
  }
  return 0;
}

int STR_subtoken(_GsvRec* gsv, const char* text, const char* pat, int exact) {
  return str_subtok(gsv, text, -1, pat, -1, exact);
}

// table gives each byte a rank. The result is the byte with the smallest rank above that of c's
// upper-case form, or c itself if there is none or no table. With ranks A 1, C 2 and B 3, 'a' is
// followed by C.
int STR_nextchari(_GsvRec* gsv, const unsigned char* table, int c) {
  c &= 0xFF;
  if (!table) return c;
  const unsigned char* up = STR_cs(gsv)->toupper;
  int cur = up[c];
  int best = -1;
  for (int i = 0; i < 256; ++i) {
    // The second test skips the other case of the same letter, which may rank higher but is no
    // step forward.
    if (table[i] <= table[cur] || up[i] == cur) continue;
    // On equal ranks the strict comparison keeps the lowest byte value.
    if (best < 0 || table[i] < table[best]) best = i;
  }
  return best < 0 ? c : best;
}

// --- Wildcards ---------------------------------------------------------

namespace {

bool is_wild(char c) {
  return c == '*' || c == '?' || c == '!' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '\\';
}

// Scans `pat` for wildcard syntax. Returns 1 (wildcards), 0 (plain) or -2
// (unbalanced brackets or braces).
int wild_scan(const char* p, int len) {
  int wild = 0, braces = 0;
  for (int i = 0; i < len; ++i) {
    char c = p[i];
    if (c == '\\') {
      // An escape counts as wildcard syntax even if nothing else is there, because the matcher has
      // to remove the backslash. Skipping the next character keeps an escaped bracket out of the
      // balance.
      wild = 1;
      ++i;
    } else if (c == '[') {
      wild = 1;
      int j = i + 1;
      if (j < len && p[j] == '^') ++j;
      // The same rule as in Matcher::cls: "[]a]" holds the members ] and a. The two must agree, or
      // a pattern accepted here would be matched with different class ends.
      if (j < len && p[j] == ']') ++j;  // a leading ']' is a member
      for (; j < len && p[j] != ']'; ++j)
        if (p[j] == '\\') ++j;
      if (j >= len) return MSG_FAIL;
      i = j;
    } else if (c == ']') {
      return MSG_FAIL;
    } else if (c == '{') {
      wild = 1;
      ++braces;
    } else if (c == '}') {
      // Groups may nest, so a counter is kept; a closing brace without an opening one fails at
      // once.
      if (--braces < 0) return MSG_FAIL;
    } else if (c == '*' || c == '?' || c == '!') {
      wild = 1;
    }
  }
  return braces ? -2 : wild;
}

// Matches one pattern against text ending at tend, which need not be terminated. Both matchers
// expect a pattern that wild_scan has accepted, with closed classes and balanced braces.
struct Matcher {
  Fold f;
  const char* tend;

  // Class at p (just after '['): returns the position after ']' and
  // whether `c` is a member.
  const char* cls(const char* p, const char* pend, char c, bool* in) const {
    bool neg = false;
    if (p < pend && *p == '^') {
      neg = true;
      ++p;
    }
    bool hit = false;
    // Lets a ']' in first place be a member instead of closing the class.
    bool first = true;
    int tc = f(c);
    while (p < pend && (*p != ']' || first)) {
      first = false;
      char lo = *p++;
      if (lo == '\\' && p < pend) lo = *p++;
      char hi = lo;
      // A '-' directly before the closing bracket is an ordinary member: "[a-]" holds a and '-'.
      if (p + 1 < pend && *p == '-' && p[1] != ']') {
        ++p;
        hi = *p++;
        if (hi == '\\' && p < pend) hi = *p++;
      }
      // The ends of a range are folded like the character, so without case "[a-c]" is compared as
      // A to C.
      int a = f(lo), b = f(hi);
      if (a <= tc && tc <= b) hit = true;
    }
    *in = hit != neg;
    return p < pend ? p + 1 : p;
  }

  bool match(const char* p, const char* pend, const char* t) const {
    const char* star_p = nullptr;
    const char* star_t = nullptr;
    for (;;) {
      if (p < pend && *p == '*') {
        while (p < pend && *p == '*') ++p;
        // A star at the end takes all remaining text, so nothing is left to check.
        if (p == pend) return true;
        star_p = p;
        star_t = t;
        continue;
      }
      if (p == pend) {
        if (t == tend) return true;
      } else if (t < tend) {
        bool ok;
        const char* np;
        char c = *p;
        // '!' acts like '?': exactly one character of any kind.
        if (c == '?' || c == '!') {
          ok = true;
          np = p + 1;
        } else if (c == '[') {
          np = cls(p + 1, pend, *t, &ok);
        } else {
          np = p + 1;
          if (c == '\\' && np < pend) c = *np++;
          ok = f(c) == f(*t);
        }
        if (ok) {
          p = np;
          ++t;
          continue;
        }
      }
      // Mismatch: let the last star swallow one more character.
      if (!star_p || star_t >= tend) return false;
      p = star_p;
      t = ++star_t;
    }
  }

  // Matcher for patterns with braces. Matching is a search over the states
  // (pattern position, text position): a star goes on or swallows one
  // character, an opening brace leads to each of its alternatives, the
  // comma ending an alternative leads past the group's closing brace. Each
  // state is visited once, so the work stays bounded by pattern length
  // times text length however the groups are nested or repeated, and the
  // search runs on an explicit stack rather than by recursion.
  bool match_groups(const char* pat, int plen, const char* text) const {
    // Group structure: alternative starts of each '{', the group of each
    // comma that ends an alternative, the '}' of each group.
    std::vector<int> group(size_t(plen), -1);
    std::vector<int> close(size_t(plen), -1);
    std::vector<std::vector<int>> alts{size_t(plen)};
    std::vector<int> open;
    // Records the brace structure once, before matching. For "{ab,c}" alts[0] is 1 and 4, the
    // comma at 3 and the brace at 5 belong to group 0, and close[0] is 5, so reaching the comma
    // leads on to position 6.
    for (int i = 0; i < plen;) {
      char c = pat[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '[') {
        bool in;
        // Only the end position is wanted; the character tested and its result are dummies. Braces
        // and commas inside a class are skipped this way.
        i = int(cls(pat + i + 1, pat + plen, 0, &in) - pat);
      } else if (c == '{') {
        open.push_back(i);
        alts[size_t(i)].push_back(i + 1);
        ++i;
      } else if (c == ',' && !open.empty()) {
        group[size_t(i)] = open.back();
        alts[size_t(open.back())].push_back(i + 1);
        ++i;
      } else if (c == '}' && !open.empty()) {
        close[size_t(open.back())] = i;
        group[size_t(i)] = open.back();
        open.pop_back();
        ++i;
      } else {
        ++i;
      }
    }
    const int tlen = int(tend - text);
    std::unordered_set<uint64_t> seen;
    std::vector<std::pair<int, int>> todo{{0, 0}};
    while (!todo.empty()) {
      auto [pi, ti] = todo.back();
      todo.pop_back();
      // ti runs from 0 to tlen, so the key is unique: with tlen 4, state (2, 3) becomes 2 * 5 + 3
      // = 13.
      if (!seen.insert(uint64_t(pi) * uint64_t(tlen + 1) + uint64_t(ti)).second)
        continue;
      if (pi >= plen) {
        if (ti == tlen) return true;
        continue;
      }
      char c = pat[pi];
      if (c == '*') {
        todo.push_back({pi + 1, ti});
        if (ti < tlen) todo.push_back({pi, ti + 1});
        continue;
      }
      if (c == '{' && !alts[size_t(pi)].empty()) {
        for (int a : alts[size_t(pi)]) todo.push_back({a, ti});
        continue;
      }
      // A comma outside any group has no group entry and falls through to be matched literally.
      if (c == ',' && group[size_t(pi)] >= 0) {
        todo.push_back({close[size_t(group[size_t(pi)])] + 1, ti});
        continue;
      }
      if (c == '}' && group[size_t(pi)] >= 0) {
        todo.push_back({pi + 1, ti});
        continue;
      }
      // From here on a text character is needed. Stars and braces take none, so they had to be
      // handled first to work at the end of the text.
      if (ti >= tlen) continue;
      const char* np;
      bool ok;
      if (c == '?' || c == '!') {
        ok = true;
        np = pat + pi + 1;
      } else if (c == '[') {
        np = cls(pat + pi + 1, pat + plen, text[ti], &ok);
      } else {
        np = pat + pi + 1;
        if (c == '\\' && pi + 1 < plen) c = *np++;
        ok = f(c) == f(text[ti]);
      }
      if (ok) todo.push_back({int(np - pat), ti + 1});
    }
    return false;
  }
};

}  // namespace

int STR_wildcard_test(_GsvRec*, const char* pat, int len) {
  if (!pat) return 0;
  if (len < 0) len = int(std::strlen(pat));
  return wild_scan(pat, len);
}

int STR_wildcard_prefix(_GsvRec*, const char* pat, int* prefixlen) {
  if (prefixlen) *prefixlen = 0;
  if (!pat) return 0;
  int len = int(std::strlen(pat));
  int w = wild_scan(pat, len);
  // The literal prefix is measured and stored even for an unbalanced pattern that then returns
  // MSG_FAIL.
  int n = 0;
  while (n < len && !is_wild(pat[n])) ++n;
  if (prefixlen) *prefixlen = n;
  if (w < 0) return MSG_FAIL;
  // 1 means a plain prefix test is enough: "abc*" gives length 3 and 1, "abc*d" gives 3 and 0. A
  // pattern without wildcards also gives 0.
  return (n == len - 1 && pat[n] == '*') ? 1 : 0;
}

int STR_wildcard_match(_GsvRec* gsv, const char* pat, const char* text,
                       int textlen, int nocase) {
  if (!pat || !text) return 0;
  int plen = int(std::strlen(pat));
  // Must come before either matcher, since both rely on this check.
  if (wild_scan(pat, plen) < 0) return MSG_FAIL;
  if (textlen < 0) textlen = int(std::strlen(text));
  Matcher m{Fold{STR_cs(gsv)->toupper, nocase != 0}, text + textlen};
  // An escaped or bracketed '{' also selects the group matcher, which handles the whole syntax and
  // merely costs more.
  if (std::memchr(pat, '{', size_t(plen)))
    return m.match_groups(pat, plen, text) ? 1 : 0;
  return m.match(pat, pat + plen, text) ? 1 : 0;
}

// --- Dotted prefixes ---------------------------------------------------

int STR_pfxget(_GsvRec*, const char* text, char* name, int namesize) {
  if (name && namesize > 0) *name = 0;
  // -1 says there is no prefix, which STR_prefix treats differently from MSG_FAIL for one that is
  // not closed.
  if (!text || text[0] != '.') return -1;
  const char* close = std::strchr(text + 1, '.');
  if (!close) return MSG_FAIL;
  int n = int(close - (text + 1));
  if (name) {
    if (n >= namesize) return MSG_FAIL;
    std::memcpy(name, text + 1, size_t(n));
    name[n] = 0;
  }
  // Counts both dots, so text plus the result is what follows the prefix: ".abc.x" gives 5.
  return n + 2;
}

int pfxeq(_GsvRec* gsv, const char* pfx, const char* name) {
  if (!pfx || !name) return 0;
  int a = int(std::strlen(pfx)), b = int(std::strlen(name));
  // One trailing dot is ignored on either side, so "abc." equals "abc". Leading dots are compared
  // as they stand.
  if (a > 0 && pfx[a - 1] == '.') --a;
  if (b > 0 && name[b - 1] == '.') --b;
  return a == b && STR_strnicmp(gsv, pfx, name, a) == 0;
}

// Splits ".sys.name" into ".sys." and "name". Without a prefix in the text, deflt is used, given
// without dots and wrapped in them here; with no default either, prefix stays empty.
int STR_prefix(_GsvRec* gsv, const char* text, const char* deflt,
               char* prefix, int prefixsize, char* rest, int restsize) {
  if (!prefix || prefixsize < 1 || !rest || restsize < 1) return MSG_FAIL;
  *prefix = *rest = 0;
  if (!text) text = "";
  int n = STR_pfxget(gsv, text, nullptr, 0);
  if (n == -2) return MSG_FAIL;
  std::string p;
  if (n > 0) {
    p.assign(text, size_t(n));
    text += n;
  } else if (deflt && *deflt) {
    p = std::string(".") + deflt + ".";
  }
  // Both lengths are checked before anything is copied, so a failure leaves both outputs empty.
  if (p.size() >= size_t(prefixsize) || std::strlen(text) >= size_t(restsize))
    return MSG_FAIL;
  std::memcpy(prefix, p.c_str(), p.size() + 1);
  std::strcpy(rest, text);
  return 0;
}

// --- Command lines -----------------------------------------------------

int UTL_makeargv(_GsvRec* gsv, char* text, char** argv, int* count, int max) {
  int dummy;
  if (!count) count = &dummy;
  *count = 0;
  if (argv && max < 1) return MSG_FAIL;
  if (!text) {
    if (argv) argv[0] = nullptr;
    return 0;
  }
  const unsigned char* ct = STR_cs(gsv)->ctype;
  const bool store = argv != nullptr;
  // One slot of argv is kept for the closing null pointer. A null argv only counts the arguments
  // and leaves the text untouched.
  const int limit = store ? max - 1 : 32767;
  char* r = text;  // reader
  // Arguments are compacted in place. Dropping quotes and backslashes only shortens them, so w
  // does not overtake r.
  char* w = text;  // writer (only used when storing)
  int n = 0;
  int rc = 0;
  for (;;) {
    while (*r && (ct[U(*r)] & STR_SPACE)) ++r;
    if (!*r) break;
    if (n >= limit) {
      // The arguments stored before this point stay valid, and argv and *count are still completed
      // below.
      rc = -2;  // more arguments than room: refused, not cut silently
      break;
    }
    char quote = 0;
    // A quote is special only at the start of an argument; in the middle it is an ordinary
    // character.
    if (*r == '"' || *r == '\'') quote = *r++;
    char* start = w = r;
    while (*r) {
      if (quote ? *r == quote : (ct[U(*r)] & STR_SPACE) != 0) break;
      // The character after a backslash is taken literally, be it a space or a quote. A backslash
      // at the very end is kept.
      if (*r == '\\' && r[1]) ++r;
      if (store) *w++ = *r;
      ++r;
    }
    // Read before the terminator is written: w may equal r, and the write would then wipe out the
    // separator this test looks at.
    bool more = *r != 0;
    // After a closing quote the next argument starts at once, even without a space between them.
    if (more) ++r;  // past the closing quote or the separator
    if (store) {
      *w = 0;
      argv[n] = start;
    }
    ++n;
    if (!more) break;
  }
  if (store) argv[n] = nullptr;
  *count = n;
  return rc;
}

void UTL_bootstrap_args(_GsvRec*) {}

const char* UTL_getenv(_GsvRec*, const char* name) {
  return name ? std::getenv(name) : nullptr;
}

const char* UTL_valstr(int type) {
  // Indexed by the type code, so the order is fixed, and a new name needs the bound below raised
  // as well.
  static const char* const kNames[] = {"opt", "fname", "str", "long", "int"};
  return type >= 0 && type < 5 ? kNames[type] : "?";
}
