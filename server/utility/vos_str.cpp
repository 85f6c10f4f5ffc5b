// Vos strings: comparisons, case, trimming, URL escaping and the name hash.
//
// VosStrHash runs two 8-bit lanes over the upper-cased bytes of a text:
// lane A starts at 0, lane B at the upper-cased first byte + 1; each byte x
// makes A = T[A ^ x] and B = T[B ^ x] for a fixed permutation T of 0..255.
// The hash is A * 256 + B as a signed 16-bit value, so the empty text
// hashes to 1. Hashes never leave memory; T is any fixed permutation.
#include <array>
#include <cstdlib>
#include <cstring>

#include "server/utility/vos.h"

namespace {

// A Fisher-Yates shuffle of 0..255 driven by a fixed xorshift sequence.
constexpr std::array<uint8_t, 256> MakeHashtab() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i);
  uint32_t s = 0x9E3779B9u;
  for (int i = 255; i > 0; --i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    int j = int(s % uint32_t(i + 1));
    uint8_t tmp = t[i];
    t[i] = t[j];
    t[j] = tmp;
  }
  return t;
}
constexpr std::array<uint8_t, 256> Hashtab = MakeHashtab();

inline unsigned char Up(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
inline unsigned char Low(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
inline int Sign(int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
inline bool Trimmable(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int Compare(const char* a, const char* b, size_t n, bool fold) {
  if (!a || !b) return Sign(int(a != nullptr) - int(b != nullptr));
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (fold) {
      x = Low(x);
      y = Low(y);
    }
    if (x != y) return Sign(int(x) - int(y));
    if (x == 0) break;
  }
  return 0;
}

}  // namespace

int VosStrCmp(const char* a, const char* b) { return Compare(a, b, SIZE_MAX, false); }
int VosStrCmpN(const char* a, const char* b, size_t n) { return Compare(a, b, n, false); }
int VosStrCaseCmp(const char* a, const char* b) { return Compare(a, b, SIZE_MAX, true); }
int VosStrCaseCmpN(const char* a, const char* b, size_t n) { return Compare(a, b, n, true); }

size_t VosStrLen(const char* s) { return s ? std::strlen(s) : 0; }
char* VosStrCpy(char* to, const char* from) { return std::strcpy(to, from); }
char* VosStrCat(char* to, const char* from) { return std::strcat(to, from); }

char* VosStrToLower(char* s) {
  for (char* p = s; p && *p; ++p) *p = char(Low(static_cast<unsigned char>(*p)));
  return s;
}

char* VosStrToUpper(char* s) {
  for (char* p = s; p && *p; ++p) *p = char(Up(static_cast<unsigned char>(*p)));
  return s;
}

char* VosStrRev(char* s) {
  if (!s) return s;
  for (size_t i = 0, j = std::strlen(s); j > i + 1; ++i, --j) {
    char t = s[i];
    s[i] = s[j - 1];
    s[j - 1] = t;
  }
  return s;
}

char* VosStrTok(char* s, const char* delim, char** state) {
  return strtok_r(s, delim, state);
}

long VosStrToInt(const char* s) { return s ? std::strtol(s, nullptr, 10) : 0; }
double VosStrToFloat(const char* s) { return s ? std::strtod(s, nullptr) : 0.0; }
const char* VosStrGetEnv(const char* name) { return name ? std::getenv(name) : nullptr; }

const char* VosStrStr(const char* text, const char* what) {
  return text && what ? std::strstr(text, what) : nullptr;
}

void VosStrStripWhite(const char** text, size_t* length) {
  if (!text || !*text || !length) return;
  const char* p = *text;
  size_t n = *length;
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (n > 0 && white(*p)) ++p, --n;
  while (n > 0 && white(p[n - 1])) --n;
  *text = p;
  *length = n;
}

char* VosStrTrimR(char* s) {
  if (!s) return s;
  size_t n = std::strlen(s);
  while (n > 0 && Trimmable(s[n - 1])) --n;
  s[n] = '\0';
  return s;
}

char* VosStrTrimL(char* s) {
  while (s && Trimmable(*s)) ++s;
  return s;
}

char* VosStrTrim(char* s) { return VosStrTrimL(VosStrTrimR(s)); }

char* VosUrlEsc(char* out, const char* in, int path) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!out) return out;
  char* o = out;
  for (const char* p = in; p && *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= '0' && c <= '9') || (Up(c) >= 'A' && Up(c) <= 'Z') || std::strchr("._-@*", c)) {
      *o++ = char(c);
    } else if (path && std::strchr(";/?:&=", c)) {
      *o++ = char(c);
    } else if (!path && c == ' ') {
      *o++ = '+';
    } else {
      *o++ = '%';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 15];
    }
  }
  *o = '\0';
  return out;
}

int16_t VosStrHash(const char* text) {
  if (!text) text = "";
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  unsigned a = 0;
  unsigned b = (Up(p[0]) + 1u) & 0xFF;
  for (; *p; ++p) {
    unsigned x = Up(*p);
    a = Hashtab[a ^ x];
    b = Hashtab[b ^ x];
  }
  return int16_t(uint16_t(a << 8 | b));
}
