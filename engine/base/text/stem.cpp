// Built-in stemmers (English, Swedish and its ISO 8859 variant, Spanish,
// German), the English sound-alike code and the stem-table runner. See
// stem.h for the shapes and the destination-size rule.
//
// Rule engine (English and Swedish): a row {suffix, replacement, next row,
// minimum word length, length decrease} applies when the word is at least
// its minimum length and ends with the suffix; the suffix is replaced, the
// length drops by the decrease and the run goes on at `next`; a row that
// does not apply passes to the following row. An empty suffix, the row
// count, or a word shorter than 3 ends the run.
//
// The German values the rules leave open are chosen here, in one place
// (kGermanSuffix and kGermanPrefix below): minimum lengths, decreases and
// which rows stop.
#include "engine/base/text/stem.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/kernel/utl.h"

namespace {

using U8 = unsigned char;

struct Rule {
  const char* suffix;
  const char* repl;
  int next;
  int minlen;
  int suflen;
  int decrease;
};

// English rows; 17, 23 and 31 end the run.
const Rule kEnglish[] = {
    {"ABLY", "", 28, 8, 4, 4},     {"IBLY", "", 32, 8, 4, 4},     {"ILY", "", 5, 7, 3, 3},
    {"OUS", "", 32, 7, 3, 3},      {"IES", "Y", 18, 7, 3, 2},     {"SS", "SS", 32, 6, 2, 0},
    {"S", "", 14, 5, 1, 1},        {"IED", "Y", 18, 7, 3, 2},     {"ED", "", 24, 6, 2, 2},
    {"ING", "", 24, 7, 3, 3},      {"N'T", "", 14, 6, 3, 3},      {"'RE", "", 32, 6, 3, 3},
    {"'", "", 32, 4, 1, 1},        {"PPLE", "PPLE", 32, 5, 4, 0}, {"E", "", 24, 5, 1, 1},
    {"AL", "", 16, 6, 2, 2},       {"ION", "", 27, 7, 3, 3},      {"", "", 0, 0, 0, 0},
    {"ARY", "", 32, 7, 3, 3},      {"ABILITY", "", 28, 10, 7, 7}, {"IBILITY", "", 32, 10, 7, 7},
    {"ITY", "", 26, 7, 3, 3},      {"IFY", "", 32, 7, 3, 3},      {"", "", 0, 0, 0, 0},
    {"ABL", "", 28, 7, 3, 3},      {"IBL", "", 32, 7, 3, 3},      {"IV", "", 27, 6, 2, 2},
    {"AT", "", 28, 6, 2, 2},       {"IS", "", 32, 6, 2, 2},       {"IFIC", "", 32, 8, 4, 4},
    {"OLV", "OLUT", 32, 7, 3, -1}, {"", "", 0, 0, 0, 0},
};
constexpr int kEnglishRows = int(sizeof kEnglish / sizeof kEnglish[0]);

// Swedish suffixes in table order, as given (the bytes 144, 145 and 153
// stand where they stand). Minimum length 8, except the rows listed in
// swedish_rule(); only TOR has a replacement; four rows continue.
const char* const kSwedish[] = {
    "ABEL",      "AD",      "AGE",         "AKTIG", "AL",     "ANDE",    "AND",      "ANS",
    "ANT",       "AN",      "AREN",        "ARE",   "ARINNA", "ARTAD",   "NINGARNA", "NINGAR",
    "BAR",       "AR",      "AS",          "ATIV",  "ATOR",   "ATRIS",   "ATUR",     "AT\x99R",
    "AT",        "BETONAD", "BO",          "DOM",   "ELIG",   "ELL",     "ELSER",    "ELSE",
    "ENDE",      "END",     "ENHET",       "ENLIG", "ENS",    "EN\x90R", "NINGEN",   "EN",
    "ERAD",      "ERA",     "ERNA",        "ERI",   "ERSKA",  "ER",      "ESSA",     "ESS",
    "ES",        "ETT",     "ET",          "DE",    "E",      "FIL",     "FOB",      "FON",
    "FULL",      "F\x99R",  "GRAFI",       "GRAF",  "HET",    "IBEL",    "ID",       "IER",
    "IG",        "IKER",    "IK",          "IL",    "NING",   "ING",     "INNA",     "IN",
    "ISERAD",    "ISK",     "ISM",         "ISSA",  "IST",    "IS",      "ITET",     "IT",
    "I\x90R",    "I",       "LEDES",       "LEK",   "LIGEN",  "LIG",     "LING",     "LOGI",
    "LOG",       "LUNDA",   "L\x99S",      "MANG",  "MAN",    "MENT",    "ENT",      "M\x91SSIG",
    "NAD",       "NA",      "N\x91R",      "OID",   "OM",     "ON",      "OS",       "OT",
    "RIKTIG",    "SAM",     "SEL",         "SEN",   "SION",   "SKA",     "SKOP",     "TION",
    "TIV",       "TOR",     "TRIS",        "UNG",   "UR",     "VART",    "VIS",      "V\x91GEN",
    "V\x91NLIG", "V\x91RD", "V\x91RDINNA", "YR",    "\x91R",  "\x99R",   "\x99S",    "S",
    "A",         "N",       "DE",
};
constexpr int kSwedishRows = int(sizeof kSwedish / sizeof kSwedish[0]);
static_assert(kSwedishRows == 131, "the Swedish table has 131 rows");
constexpr int kSwedishStop = 131;

Rule swedish_rule(int i) {
  const char* s = kSwedish[i];
  int n = int(std::strlen(s));
  Rule r{s, "", kSwedishStop, 8, n, n};
  if (!std::strcmp(s, "ENHET"))
    r = {s, "", 127, 10, n, n};
  else if (!std::strcmp(s, "NINGEN"))
    r.minlen = 10;
  else if (!std::strcmp(s, "NINGARNA"))
    r.minlen = 12;
  else if (!std::strcmp(s, "EN"))
    r.next = 4;
  else if (!std::strcmp(s, "TOR"))
    r = {s, "T", kSwedishStop, 8, 3, 2};
  if (i == 127) r.next = 128;  // S continues with A
  if (i == 128) r.next = 19;   // A continues with ATIV
  return r;
}

// The last bytes are compared first: most rows fail there.
bool ends_with(const char* w, int len, const char* suf, int slen) {
  if (slen > len) return false;
  if (slen == 0) return true;
  return w[len - 1] == suf[slen - 1] && std::memcmp(w + len - slen, suf, size_t(slen)) == 0;
}

// Applies one row to dest (length *len) if it fits; true when applied.
bool apply(const Rule& r, char* dest, int* len, int size) {
  if (*len < r.minlen || !ends_with(dest, *len, r.suffix, r.suflen)) return false;
  int rl = int(std::strlen(r.repl));
  int nl = *len - r.suflen + rl;
  if (nl > size - 1) return false;
  std::memcpy(dest + *len - r.suflen, r.repl, rl);
  *len = nl;
  dest[nl] = 0;
  return true;
}

// For each English row and last byte of a word: the first row from there
// on that can apply to a word ending in that byte (its suffix ends in it)
// or that ends the run. Rows in between cannot apply, so a run may skip
// them.
struct EnglishSkip {
  uint8_t next[kEnglishRows][256];
  EnglishSkip() {
    for (int b = 0; b < 256; ++b) {
      int at = kEnglishRows;
      for (int i = kEnglishRows - 1; i >= 0; --i) {
        const Rule& r = kEnglish[i];
        if (!*r.suffix || U8(r.suffix[r.suflen - 1]) == b) at = i;
        next[i][b] = uint8_t(at);
      }
    }
  }
};

int run_english(char* dest, int len, int size) {
  static const EnglishSkip skip;
  for (int i = 0; i < kEnglishRows && len >= 3;) {
    i = skip.next[i][U8(dest[len - 1])];
    if (i >= kEnglishRows) break;
    const Rule& r = kEnglish[i];
    if (!*r.suffix) break;
    if (apply(r, dest, &len, size)) {
      len = int(std::strlen(dest));
      i = r.next;
    } else {
      ++i;
    }
  }
  return len;
}

int run_swedish(char* dest, int len, int size) {
  for (int i = 0; i < kSwedishRows && len >= 3;) {
    Rule r = swedish_rule(i);
    if (apply(r, dest, &len, size)) {
      len = int(std::strlen(dest));  // the word's true length
      i = r.next;
    } else {
      ++i;
    }
  }
  return len;
}

}  // namespace

int STR_stemcpy_english(_GsvRec* gsv, char* dest, const char* word, int size) {
  int len = STR_uppercpy(gsv, dest, word, size);
  return len < 3 ? len : run_english(dest, len, size);
}

int STR_stemcpy_swedish(_GsvRec* gsv, char* dest, const char* word, int size) {
  int len = STR_uppercpy(gsv, dest, word, size);
  return len < 3 ? len : run_swedish(dest, len, size);
}

namespace {
U8 sw8859_swap(U8 c) {
  switch (c) {
    case 196:
      return 221;
    case 221:
      return 196;
    case 197:
      return 220;
    case 220:
      return 197;
    case 214:
      return 231;
    case 231:
      return 214;
    default:
      return c;
  }
}
}  // namespace

int STR_stemcpy_sw8859(_GsvRec* gsv, char* dest, const char* word, int size) {
  if (size < 1) return 0;
  const unsigned char* up = STR_cs(gsv)->toupper;
  int len = 0;
  for (; word && word[len] && len < size - 1; ++len)
    dest[len] = char(sw8859_swap(up[U8(word[len])]));
  dest[len] = 0;
  if (len >= 3) len = run_swedish(dest, len, size);
  for (int i = 0; i < len; ++i) dest[i] = char(sw8859_swap(U8(dest[i])));
  return len;
}

// ---- Spanish ----

namespace {

struct SpRule {
  const char* suffix;
  int minlen;
};

// First table (62, in order; ANZA, ANCIA, ENCIA, ISTA, ERIA twice).
// Minimum length = suffix length + 4, except the first ANZA (7) and AZO and
// EZA (6).
const SpRule kSpanish1[] = {
    {"ANZA", 7},     {"EDAD", 8},    {"IDAD", 8},    {"ERIA", 8},    {"ISMO", 8},
    {"ANCIA", 9},    {"ENCIA", 9},   {"ANZA", 8},    {"ATORIA", 10}, {"ACION", 9},
    {"ICION", 9},    {"ADURA", 9},   {"EDURA", 9},   {"IDURA", 9},   {"AMIENTO", 11},
    {"IMIENTO", 11}, {"ANCIA", 9},   {"ENCIA", 9},   {"ADERA", 9},   {"ANTE", 8},
    {"IENTE", 9},    {"ISTA", 8},    {"ARIO", 8},    {"ADERO", 9},   {"EDERO", 9},
    {"IDERO", 9},    {"ADOR", 8},    {"EDOR", 8},    {"IDOR", 8},    {"ADURIA", 10},
    {"EDURIA", 10},  {"IDURIA", 10}, {"ERIA", 8},    {"ATORIO", 10}, {"ITORIO", 10},
    {"AMEN", 8},     {"ERIO", 8},    {"AMENTA", 10}, {"IMENTA", 10}, {"ISTICA", 10},
    {"ISTA", 8},     {"ABLE", 8},    {"IBLE", 8},    {"IDA", 7},     {"AZO", 6},
    {"ERA", 7},      {"ERO", 7},     {"EZA", 6},     {"ADA", 7},     {"ADO", 7},
    {"IDO", 7},      {"ICO", 7},     {"ICA", 7},     {"AJE", 7},     {"EDO", 7},
    {"EDA", 7},      {"ENA", 7},     {"URA", 7},     {"EZ", 6},      {"OR", 6},
    {"AR", 6},       {"AL", 6},
};
static_assert(sizeof kSpanish1 / sizeof kSpanish1[0] == 62, "62 rows");
// Second table (18), minimum length = suffix length + 4.
const char* const kSpanish2[] = {"IAN",  "AN",   "ARI", "E\xA5", "ER", "ESC",  "IN", "OS", "ATIV",
                                 "ITIV", "TORI", "UN",  "AD",    "ID", "IENT", "IZ", "UD", "DIZ"};
static_assert(sizeof kSpanish2 / sizeof kSpanish2[0] == 18, "18 rows");

U8 spanish_upper(U8 c) {
  if (c >= 'a' && c <= 'z') return U8(c - 'a' + 'A');
  switch (c) {
    case 130:
      return 'E';
    case 160:
      return 'A';
    case 161:
      return 'I';
    case 162:
      return 'O';
    case 163:
      return 'U';
    case 164:
      return 165;
    default:
      return c;
  }
}

bool cut(char* w, int* len, const char* suf, int minlen) {
  int sl = int(std::strlen(suf));
  if (*len < minlen || !ends_with(w, *len, suf, sl)) return false;
  *len -= sl;
  w[*len] = 0;
  return true;
}

bool spanish_reduce(char* w, int* len) {
  if (*len > 0 && w[*len - 1] == 'S') w[--*len] = 0;
  for (const SpRule& r : kSpanish1)
    if (cut(w, len, r.suffix, r.minlen)) return true;
  if (*len >= 5 && (w[*len - 1] == 'A' || w[*len - 1] == 'O')) {
    w[--*len] = 0;
    for (const char* s : kSpanish2)
      if (cut(w, len, s, int(std::strlen(s)) + 4)) return true;
  }
  return false;
}

}  // namespace

int STR_stemcpy_espanol(_GsvRec*, char* dest, const char* word, int size) {
  if (size < 1) return 0;
  int len = 0;
  for (; word && word[len] && len < size - 1; ++len) dest[len] = char(spanish_upper(U8(word[len])));
  dest[len] = 0;
  if (!spanish_reduce(dest, &len) && len > 7 && ends_with(dest, len, "MENTE", 5)) {
    len -= 5;
    dest[len] = 0;
    spanish_reduce(dest, &len);
  }
  return len;
}

// ---- German ----
//
// Chosen values (the rules give only the suffixes, replacements, groups
// and once flags):
//  - verb prefixes: a separable prefix is stepped over when at least 4
//    letters follow it; GE and ZU are removed when at least 3 follow;
//  - noun suffixes: minimum word length = suffix length + 3 (a stem of at
//    least 3 letters stays); inflection endings (E, EN, ER, ES, S, EM, ERN,
//    END, ERND, IE) continue in the group of the new last letter;
//    derivation endings (UNG, HEIT, KEIT, LICH, ISCH, IK, ATION, ITION,
//    ISMU, IZ, IG, IGT, IGST, IER, IERT, ERT, TET, DET, TIN, TINNEN, ERIN,
//    ERINNEN, SS) stop;
//  - umlauts: first ß becomes SS, then the last vowel group loses its
//    umlauts (Ä Ö Ü become A O U) and an E written after A, O or U in it,
//    then every other umlaut is spelt out (AE, OE, UE).

namespace {

struct GerPrefix {
  const char* prefix;
  bool removable;  // GE, ZU: removed; the others are stepped over
};
const GerPrefix kGermanPrefix[] = {
    {"AB", false},   {"AN", false},    {"AUF", false},   {"AUS", false},
    {"BEI", false},  {"DABEI", false}, {"DAHIN", false}, {"DAVON", false},
    {"DAZU", false}, {"DA", false},    {"DURCH", false}, {"EIN", false},
    {"MIT", false},  {"UM", false},    {"GE", true},     {"ZU", true},
};
constexpr int kGerStepMin = 4, kGerRemoveMin = 3;

struct GerSuffix {
  const char* suffix;
  const char* repl;
  bool stop;
  bool once;
};
const GerSuffix kGermanSuffix[] = {
    {"END", "", false, false}, {"ERND", "", false, false},   {"IE", "", false, true},
    {"E", "", false, true},    {"UNG", "", true, false},     {"IG", "", true, false},
    {"LICH", "", true, false}, {"ISCH", "", true, false},    {"IK", "", true, false},
    {"EM", "", false, false},  {"TINNEN", "T", true, false}, {"ERINNEN", "", true, false},
    {"EN", "", false, false},  {"ERN", "", false, false},    {"ERIN", "", true, false},
    {"TIN", "T", true, false}, {"ITION", "", true, false},   {"ATION", "", true, false},
    {"IER", "", true, false},  {"ER", "", false, false},     {"SS", "SS", true, false},
    {"ES", "", false, true},   {"S", "", false, true},       {"TET", "T", true, false},
    {"DET", "D", true, false}, {"IERT", "", true, false},    {"ERT", "", true, false},
    {"IGT", "", true, false},  {"IGST", "", true, false},    {"HEIT", "", true, false},
    {"KEIT", "", true, false}, {"ISMU", "", true, false},    {"IZ", "", true, false},
};
constexpr int kGerSuffixExtra = 3;

bool is_vowel(U8 c) {
  return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U' || c == 'Y' || c == 142 ||
         c == 153 || c == 154;
}

void erase(char* w, int* len, int at, int n) {
  std::memmove(w + at, w + at + n, *len - at - n + 1);
  *len -= n;
}

void german_verb(char* w, int* len) {
  if (!ends_with(w, *len, "T", 1) && !ends_with(w, *len, "EN", 2)) return;
  int pos = 0;
  bool stepped = true;
  while (stepped) {
    stepped = false;
    for (const GerPrefix& p : kGermanPrefix) {
      int pl = int(std::strlen(p.prefix));
      int rest = *len - pos - pl;
      if (std::strncmp(w + pos, p.prefix, pl) != 0) continue;
      if (p.removable) {
        if (rest >= kGerRemoveMin) erase(w, len, pos, pl);
        if (rest >= kGerRemoveMin) return;
        continue;
      }
      if (pos == 0 && rest >= kGerStepMin) {  // one separable prefix
        pos += pl;
        stepped = true;
        break;
      }
    }
  }
}

void german_suffix(char* w, int* len, int size) {
  bool removed = false;
  for (bool again = true; again && *len > 4;) {
    again = false;
    for (const GerSuffix& s : kGermanSuffix) {
      int sl = int(std::strlen(s.suffix));
      if (s.suffix[sl - 1] != w[*len - 1]) continue;  // the group
      if (s.once && removed) continue;
      if (*len < sl + kGerSuffixExtra || !ends_with(w, *len, s.suffix, sl)) continue;
      int rl = int(std::strlen(s.repl));
      if (*len - sl + rl > size - 1) return;
      std::memcpy(w + *len - sl, s.repl, rl);
      *len = *len - sl + rl;
      w[*len] = 0;
      removed = true;
      again = !s.stop;
      break;
    }
  }
}

void german_umlauts(char* w, int* len, int size) {
  char out[1024];
  int cap = size - 1 < int(sizeof out) - 1 ? size - 1 : int(sizeof out) - 1;
  int last = *len - 1;  // the last vowel group is [gbeg, gend]
  while (last >= 0 && !is_vowel(U8(w[last]))) --last;
  int gbeg = last;
  while (gbeg > 0 && is_vowel(U8(w[gbeg - 1]))) --gbeg;
  int n = 0;
  for (int i = 0; i < *len; ++i) {
    U8 c = U8(w[i]);
    bool in_group = last >= 0 && i >= gbeg && i <= last;
    const char* rep = nullptr;
    char one[2] = {char(c), 0};
    if (c == 225)
      rep = "SS";
    else if (c == 142)
      rep = in_group ? "A" : "AE";
    else if (c == 153)
      rep = in_group ? "O" : "OE";
    else if (c == 154)
      rep = in_group ? "U" : "UE";
    else if (in_group && c == 'E' && n > 0 && i > gbeg &&
             (out[n - 1] == 'A' || out[n - 1] == 'O' || out[n - 1] == 'U'))
      rep = "";
    else
      rep = one;
    int rl = int(std::strlen(rep));
    if (n + rl > cap) break;
    std::memcpy(out + n, rep, rl);
    n += rl;
  }
  std::memcpy(w, out, n);
  w[n] = 0;
  *len = n;
}

}  // namespace

int STR_stemcpy_german(_GsvRec* gsv, char* dest, const char* word, int size) {
  int len = STR_uppercpy(gsv, dest, word, size);
  if (len < 4) return len;
  german_verb(dest, &len);
  if (len > 0 && U8(dest[len - 1]) == 225 && len + 1 <= size - 1) {
    dest[len - 1] = 'S';
    dest[len++] = 'S';
    dest[len] = 0;
  }
  german_suffix(dest, &len, size);
  german_umlauts(dest, &len, size);
  return len;
}

StrStemcpyFn STR_stemmer_by_name(const char* name) {
  struct Named {
    const char* name;
    StrStemcpyFn fn;
  };
  static const Named kNamed[] = {
      {"english", STR_stemcpy_english}, {"espanol", STR_stemcpy_espanol},
      {"german", STR_stemcpy_german},   {"deutsch", STR_stemcpy_german},
      {"swedish", STR_stemcpy_swedish}, {"svenska", STR_stemcpy_swedish},
      {"norsk", STR_stemcpy_swedish},   {"sw8859", STR_stemcpy_sw8859},
      {"nop", STR_stemcpy_nop},
  };
  if (!name) return nullptr;
  for (const Named& n : kNamed)
    if (!strcasecmp(n.name, name)) return n.fn;
  return nullptr;
}

// ---- sound-alike code ----

namespace {
// Codes of A..Z.
const char kCodes[] = "01230120022455012623010202";

int sound_code(U8 c) {
  if (c >= 'A' && c <= 'Z') return kCodes[c - 'A'] - '0';
  return c >= '0' && c <= '9' ? 7 : 0;
}
}  // namespace

long STR_soundex_english(_GsvRec* gsv, const char* word) {
  if (!word || !*word) return 0;
  const unsigned char* up = STR_cs(gsv)->toupper;
  U8 first = up[U8(word[0])];
  int prev = sound_code(first);
  long code = long(first) << 12;
  int digits = 0;
  for (const char* p = word + 1; *p && digits < 3; ++p) {
    int c = sound_code(up[U8(*p)]);
    if (c == prev) continue;
    prev = c;
    if (c) code |= long(c) << (4 * (2 - digits++));
  }
  return code;
}

const char* STR_soundex_string_english(_GsvRec* gsv, long code) {
  static thread_local char fallback[8];
  char* buf = gsv ? const_cast<char*>(STR_cs(gsv)->soundex_buf) : fallback;
  std::snprintf(buf, 8, "%c-%03lX", char((code >> 12) & 0xFF), code & 0xFFF);
  return buf;
}

// ---- stem tables ----

namespace {

// Replace rule at one place or everywhere; true when anything changed.
bool table_replace(const StemRule& r, char* w, int* len, int size) {
  int sl = int(std::strlen(r.suffix)), rl = int(std::strlen(r.repl));
  auto replace_at = [&](int at) {
    if (*len - sl + rl > size - 1) return false;
    std::memmove(w + at + rl, w + at + sl, *len - at - sl + 1);
    std::memcpy(w + at, r.repl, rl);
    *len += rl - sl;
    return true;
  };
  if (r.position == 0) {
    bool any = false;
    for (int at = 0; at + sl <= *len;) {
      if (sl > 0 && std::memcmp(w + at, r.suffix, sl) == 0) {
        if (!replace_at(at)) return any;
        any = true;
        at += rl;
      } else if (sl == 0) {
        return replace_at(*len);  // an empty suffix always applies
      } else {
        ++at;
      }
    }
    return any;
  }
  // Worked out in 64 bits: a language file may give any int as position.
  long long at = r.position > 0 ? r.position - 1LL : *len + (r.position + 1LL) - sl;
  if (at < 0 || at + sl > *len || std::memcmp(w + at, r.suffix, sl) != 0) return false;
  return replace_at(int(at));
}

bool table_doubles(const StemRule& r, char* w, int* len) {
  if (r.position == 0) {
    bool any = false;
    for (int i = 0; i + 1 < *len;)
      if (w[i] == w[i + 1]) {
        erase(w, len, i, 1);
        any = true;
      } else {
        ++i;
      }
    return any;
  }
  long long at = r.position > 0 ? r.position - 1LL : *len - 1LL + r.position;
  if (at < 0 || at + 1 >= *len || w[at] != w[at + 1]) return false;
  erase(w, len, int(at), 1);
  return true;
}

}  // namespace

int LngStemTable(_GsvRec* gsv, const StemTable* t, char* dest, const char* word, int size) {
  int len = STR_uppercpy(gsv, dest, word, size);
  if (!t || len < t->minlen) return len;
  // A label may lead back to an earlier rule: bound the steps so that a
  // table whose rules keep applying still ends.
  long steps = long(t->nrules) * 64 + 64;
  for (int i = 0; i >= 0 && i < t->nrules && steps-- > 0;) {
    const StemRule& r = t->rules[i];
    bool applied = len >= r.minlen && (r.kind == STEM_DOUBLES ? table_doubles(r, dest, &len)
                                                              : table_replace(r, dest, &len, size));
    i = applied && r.next >= 0 ? r.next : i + 1;
  }
  return len;
}

int STR_stemcpy_table(_GsvRec* gsv, char* dest, const char* word, int size) {
  auto* t = static_cast<const StemTable*>(STR_cs(gsv)->ext[1]);
  return LngStemTable(gsv, t, dest, word, size);
}
