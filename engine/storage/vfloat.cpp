/*
** Portable numbers (see vfloat.h).
**
** Unpacked form: sign (1 = negative), biased exponent, 64-bit mantissa.
** When the exponent is not 0 the mantissa's top bit is set and the value
** is  mantissa / 2^64 * 2^(exponent - 1022)  (the IEEE 1.f * 2^(e-1023)
** read as 0.1f * 2^(e-1022)).  Exponent 0 with a zero mantissa is zero;
** exponent 2047 is the bad number.  Every operation works on the full
** 64-bit mantissa and truncates: alignment shifts drop low bits, products
** keep their top 64 bits, quotients are floored, and packing keeps the 52
** bits below the leading one.  An exponent that falls to 0 or below
** during normalisation gives zero; one that reaches 2047 gives the bad
** number.
*/
#include "engine/base/kernel/msg.h"
#include "engine/storage/vfloat.h"

#include <cstdio>
#include <cstring>

#include "engine/base/text/str.h"

namespace {

struct Unp {
  int sign;      /* 1 = negative */
  int exp;       /* biased; 0 = zero, 2047 = bad */
  uint64_t mant; /* leading one in bit 63 unless zero */
};

const int EXP_BAD = 2047;

inline Unp mkZero() { return Unp{0, 0, 0}; }
inline Unp mkBad() { return Unp{0, EXP_BAD, 0}; }
inline bool isBad(const Unp &u) { return u.exp >= EXP_BAD; }
inline bool isZero(const Unp &u) { return !isBad(u) && u.mant == 0; }

/* Shifts the mantissa up to the leading one, lowering the exponent, and
** only then tests the range: a product whose exponent is 2047 before the
** shift is still a number. */
Unp normalise(Unp u) {
  if (u.mant == 0) return u.exp >= EXP_BAD ? mkBad() : mkZero();
  int sh = __builtin_clzll(u.mant);
  u.mant <<= sh;
  u.exp -= sh;
  if (u.exp <= 0) return mkZero();
  if (u.exp >= EXP_BAD) return mkBad();
  return u;
}

Unp unpack(const VFLOAT &v) {
  const unsigned char *b = v.b;
  Unp u;
  u.sign = b[0] >> 7;
  u.exp = ((b[0] & 0x7f) << 4) | (b[1] >> 4);
  uint64_t frac = (uint64_t)(b[1] & 0x0f) << 48;
  for (int i = 2; i < 8; i++) frac |= (uint64_t)b[i] << (8 * (7 - i));
  if (u.exp == EXP_BAD) return mkBad();
  if (u.exp == 0) return mkZero(); /* zero (subnormals read as zero) */
  u.mant = (1ULL << 63) | (frac << 11);
  return u;
}

VFLOAT pack(const Unp &u0) {
  VFLOAT v;
  std::memset(v.b, 0, 8);
  if (isBad(u0)) {
    v.b[0] = 0x7f;
    v.b[1] = 0xf0;
    return v;
  }
  if (u0.mant == 0 || u0.exp <= 0) return v;
  uint64_t frac = (u0.mant >> 11) & ((1ULL << 52) - 1);
  uint64_t w = ((uint64_t)(u0.sign & 1) << 63) | ((uint64_t)u0.exp << 52) | frac;
  for (int i = 0; i < 8; i++) v.b[i] = (unsigned char)(w >> (8 * (7 - i)));
  return v;
}

Unp uFromU64(uint64_t mag, int neg) {
  Unp u{neg ? 1 : 0, 1022 + 64, mag};
  return normalise(u);
}

/* Adds magnitudes of equal-sign numbers or subtracts them otherwise. */
Unp uAdd(Unp a, Unp b) {
  if (isBad(a) || isBad(b)) return mkBad();
  if (isZero(a)) return b;
  if (isZero(b)) return a;
  /* Let a be the one of larger magnitude. */
  if (b.exp > a.exp || (b.exp == a.exp && b.mant > a.mant)) {
    Unp t = a;
    a = b;
    b = t;
  }
  int d = a.exp - b.exp;
  uint64_t bm = d >= 64 ? 0 : b.mant >> d;
  Unp r{a.sign, a.exp, 0};
  if (a.sign == b.sign) {
    uint64_t s = a.mant + bm;
    if (s < a.mant) { /* carry out of bit 63 */
      s = (s >> 1) | (1ULL << 63);
      r.exp++;
    }
    r.mant = s;
  } else {
    r.mant = a.mant - bm;
  }
  return normalise(r);
}

Unp uNeg(Unp a) {
  if (!isBad(a) && !isZero(a)) a.sign ^= 1;
  return a;
}

Unp uMul(Unp a, Unp b) {
  if (isBad(a) || isBad(b)) return mkBad();
  if (isZero(a) || isZero(b)) return mkZero();
  unsigned __int128 p = (unsigned __int128)a.mant * b.mant;
  Unp r{a.sign ^ b.sign, a.exp + b.exp - 1022, (uint64_t)(p >> 64)};
  if (r.exp + 1 <= 0) return mkZero();
  /* normalise with the exponent possibly far out of range */
  if (r.exp >= EXP_BAD + 1) return mkBad();
  return normalise(r);
}

Unp uDiv(Unp a, Unp b) {
  if (isBad(a) || isBad(b) || isZero(b)) return mkBad();
  if (isZero(a)) return mkZero();
  unsigned __int128 n = (unsigned __int128)a.mant << 64;
  unsigned __int128 q = n / b.mant; /* in (2^63, 2^65) */
  Unp r{a.sign ^ b.sign, a.exp - b.exp + 1022, 0};
  if (q >> 64) {
    q >>= 1;
    r.exp++;
  }
  r.mant = (uint64_t)q;
  if (r.exp >= EXP_BAD + 64) return mkBad();
  if (r.exp <= -64) return mkZero();
  return normalise(r);
}

int uCmp(const Unp &a, const Unp &b) {
  if (a.sign != b.sign) return a.sign ? -1 : 1;
  int r = 0;
  if (a.exp != b.exp)
    r = a.exp < b.exp ? -1 : 1;
  else if (a.mant != b.mant)
    r = a.mant < b.mant ? -1 : 1;
  return a.sign ? -r : r;
}

/* Integer part of a non-negative number below 2^64 (truncated). */
uint64_t uIntPart(const Unp &u) {
  if (isZero(u) || u.exp < 1023) return 0;
  int sh = 1086 - u.exp;
  if (sh <= 0) return u.mant; /* caller guarantees no overflow */
  return u.mant >> sh;
}

/* 10^n for n >= 0 by square and multiply of ten. */
Unp uPow10(unsigned n) {
  Unp r = uFromU64(1, 0), base = uFromU64(10, 0);
  while (n) {
    if (n & 1) r = uMul(r, base);
    n >>= 1;
    if (n) base = uMul(base, base);
  }
  return r;
}

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

char separatorOf(_GsvRec *gsv) {
  char c = STR_cs(gsv)->decimal_point;
  return c ? c : '.';
}

} // namespace

int VFLOAT_isbad(const VFLOAT *a) { return isBad(unpack(*a)) ? 1 : 0; }

int VFLOAT_import(_GsvRec *gsv, const char *text, VFLOAT *out) {
  const char *p = text ? text : "";
  int neg = 0;
  while (isBlank(*p)) p++;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  while (isBlank(*p)) p++;
  Unp v = mkZero();
  const Unp ten = uFromU64(10, 0);
  int digits = 0, seps = 0;
  long fracDigits = 0;
  for (;; p++) {
    if (*p >= '0' && *p <= '9') {
      v = uAdd(uMul(v, ten), uFromU64((uint64_t)(*p - '0'), 0));
      digits++;
      if (seps) fracDigits++;
    } else if (*p == '.' || *p == ',') {
      if (++seps > 1) break;
    } else {
      break;
    }
  }
  bool bad = digits == 0 || seps > 1;
  long exp10 = 0;
  if (!bad && (*p == 'e' || *p == 'E')) {
    p++;
    int eneg = 0;
    if (*p == '-' || *p == '+') eneg = *p++ == '-';
    if (!(*p >= '0' && *p <= '9')) bad = true;
    while (*p >= '0' && *p <= '9') {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
      p++;
    }
    if (eneg) exp10 = -exp10;
  }
  if (!bad) {
    while (isBlank(*p)) p++;
    if (*p == '%') {
      p++;
      exp10 -= 2;
      while (isBlank(*p)) p++;
    }
    if (*p == '\n' || *p == '\r') {
      while (*p == '\n' || *p == '\r' || isBlank(*p)) p++;
    }
    if (*p) bad = true;
  }
  if (bad) {
    *out = pack(mkZero());
    return MSG_FAIL;
  }
  long scale = exp10 - fracDigits;
  if (!isZero(v) && scale != 0) {
    unsigned n = (unsigned)(scale < 0 ? -scale : scale);
    if (n > 5000) n = 5000; /* far beyond the range either way */
    Unp s = uPow10(n);
    if (scale < 0 && isBad(s)) {
      /* 10^n itself is out of range although the quotient may not be
      ** (many fraction digits on a very small number): divide by 10^300
      ** until the rest is in range; a quotient too small to hold is 0. */
      while (n > 300 && !isZero(v)) {
        v = uDiv(v, uPow10(300));
        n -= 300;
      }
      if (!isZero(v)) v = uDiv(v, uPow10(n));
    } else {
      v = scale < 0 ? uDiv(v, s) : uMul(v, s);
    }
  }
  if (isBad(v)) { /* out of range */
    *out = pack(mkZero());
    return MSG_FAIL;
  }
  if (neg && !isZero(v)) v = uNeg(v);
  *out = pack(v);
  return 0;
}

int VFLOAT_export(_GsvRec *gsv, const VFLOAT *value, char *buffer, int size) {
  char text[64];
  int rc = 0;
  Unp v = unpack(*value);
  char sep = separatorOf(gsv);
  if (isBad(v)) {
    std::snprintf(text, sizeof text, "ERR");
    rc = MSG_FAIL;
  } else if (isZero(v)) {
    std::snprintf(text, sizeof text, "0%c0", sep);
  } else {
    int neg = v.sign;
    v.sign = 0;
    int e = 0;
    const Unp one = uFromU64(1, 0), ten = uFromU64(10, 0);
    const Unp ten9 = uFromU64(1000000000, 0);
    if (v.exp > 1054) {
      while (v.exp > 1053) {
        v = uDiv(v, ten9);
        e += 9;
      }
      while (uCmp(v, ten) >= 0) {
        v = uDiv(v, ten);
        e += 1;
      }
    } else if (v.exp < 992) {
      while (v.exp < 993) {
        v = uMul(v, ten9);
        e -= 9;
      }
      while (uCmp(v, one) < 0) {
        v = uMul(v, ten);
        e -= 1;
      }
    }
    uint64_t i = uIntPart(v);
    Unp frac = uAdd(v, uNeg(uFromU64(i, 0)));
    const Unp half{0, 1022, 1ULL << 63};
    Unp t = uAdd(uMul(frac, ten9), half);
    uint64_t f = uIntPart(t);
    if (f >= 1000000000ULL) {
      i++;
      if (e != 0 && i == 10) {
        i = 1;
        e++;
      }
      f -= 1000000000ULL;
    }
    int n = 0;
    if (neg) text[n++] = '-';
    if (f != 0) {
      char fd[24];
      std::snprintf(fd, sizeof fd, "%09llu", (unsigned long long)f);
      int fl = 9;
      while (fl > 1 && fd[fl - 1] == '0') fl--;
      fd[fl] = 0;
      n += std::snprintf(text + n, sizeof text - n, "%llu%c%s",
                         (unsigned long long)i, sep, fd);
    } else {
      n += std::snprintf(text + n, sizeof text - n, "%llu%c0",
                         (unsigned long long)i, sep);
    }
    if (e != 0) std::snprintf(text + n, sizeof text - n, "e%02d", e);
  }
  if (buffer && size > 0) {
    size_t len = std::strlen(text);
    if (len >= (size_t)size) { /* a cut number would read as another one */
      buffer[0] = 0;
      return MSG_FAIL;
    }
    std::memcpy(buffer, text, len + 1);
  }
  return rc;
}

int VFLOAT_cmp(_GsvRec *, const VFLOAT *a, const VFLOAT *b) {
  return uCmp(unpack(*a), unpack(*b));
}

int VFLOAT_negate(_GsvRec *, const VFLOAT *a, VFLOAT *out) {
  *out = pack(uNeg(unpack(*a)));
  return 0;
}

int VFLOAT_add(_GsvRec *, const VFLOAT *a, const VFLOAT *b, VFLOAT *out) {
  *out = pack(uAdd(unpack(*a), unpack(*b)));
  return 0;
}

int VFLOAT_subtract(_GsvRec *, const VFLOAT *a, const VFLOAT *b,
                    VFLOAT *out) {
  *out = pack(uAdd(unpack(*a), uNeg(unpack(*b))));
  return 0;
}

int VFLOAT_multiply(_GsvRec *, const VFLOAT *a, const VFLOAT *b,
                    VFLOAT *out) {
  *out = pack(uMul(unpack(*a), unpack(*b)));
  return 0;
}

int VFLOAT_divide(_GsvRec *, const VFLOAT *a, const VFLOAT *b, VFLOAT *out) {
  *out = pack(uDiv(unpack(*a), unpack(*b)));
  return 0;
}

int VFLOAT_to_long(_GsvRec *, const VFLOAT *a, int32_t *out) {
  Unp u = unpack(*a);
  *out = 0;
  if (isBad(u)) return MSG_FAIL;
  if (isZero(u) || u.exp < 1023) return 0;
  if (u.exp > 1054) return MSG_FAIL; /* magnitude of 2^32 or more */
  uint64_t mag = (u.mant >> 32) >> (1054 - u.exp);
  if (u.sign ? mag > 0x80000000ULL : mag > 0x7fffffffULL) return MSG_FAIL;
  *out = u.sign ? (int32_t)(0 - (int64_t)mag) : (int32_t)mag;
  return 0;
}

int VFLOAT_from_long(_GsvRec *, int64_t value, VFLOAT *out) {
  uint64_t mag = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  *out = pack(uFromU64(mag, value < 0));
  return 0;
}

void VFLOAT_register_str() {
  STR_set_vfloat_fns(
      [](_GsvRec *g, const void *v, char *o, int n) {
        return VFLOAT_export(g, static_cast<const VFLOAT *>(v), o, n);
      },
      [](_GsvRec *g, const char *t, void *v) { return VFLOAT_import(g, t, static_cast<VFLOAT *>(v)); });
}
