// Scoring helpers of the evaluators (see evutil.h for the formats).
//
// The density score saturates: x = n * 65536 / size is capped at 0xFFFF,
// so a document matched as often as it is long scores 100 rather than
// wrapping to a low value. Combination is kept to 0..100.
#include "engine/query/evutil.h"

#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kManyBase = 0.44384;
constexpr double kNearBase = 0.94730;
// Density of n matches (0..31) in a document of unknown size.
constexpr uint8_t kDefSize[EV_DEF_SIZES] = {0,  78, 80, 82, 84, 86, 87, 88, 90, 91, 92,
                                            93, 93, 94, 95, 95, 96, 96, 97, 97, 97, 98,
                                            98, 98, 98, 99, 99, 99, 99, 99, 99, 100};

struct Tables {
  uint16_t t[4][256];
};

void fill(uint16_t* hi, uint16_t* lo, double q) {
  for (int i = 0; i < 256; i++) {
    hi[i] = static_cast<uint16_t>(std::floor(EV_ONE * std::pow(q, i) + 1e-9));
    lo[i] = static_cast<uint16_t>(std::floor(EV_ONE * std::pow(q, i / 256.0) + 1e-9));
  }
}

// Out of line, so that the callers' fast path (the tables made) keeps a
// light frame.
[[gnu::noinline, gnu::cold]] Tables make_tables() {
  Tables tab;
  fill(tab.t[EV_TAB_HBMANY], tab.t[EV_TAB_LBMANY], kManyBase);
  fill(tab.t[EV_TAB_HBNEAR], tab.t[EV_TAB_LBNEAR], kNearBase);
  return tab;
}

// Filled once, on first use (a function-local static: thread-safe, and
// after the first call a single test on every density).
const Tables& tables() {
  static const Tables tab = make_tables();
  return tab;
}

// 32768 * q^(x/256) as the product of the two tables.
inline uint32_t expo(const Tables& t, int hi, int lo, uint32_t x) {
  return (static_cast<uint32_t>(t.t[hi][x >> 8]) * t.t[lo][x & 255]) >> 16;
}

}  // namespace

const uint16_t WTOS[101] = {
#define W(i) static_cast<uint16_t>((i)*32768 / 100)
    W(0),  W(1),  W(2),  W(3),  W(4),  W(5),  W(6),  W(7),  W(8),  W(9),  W(10), W(11), W(12),
    W(13), W(14), W(15), W(16), W(17), W(18), W(19), W(20), W(21), W(22), W(23), W(24), W(25),
    W(26), W(27), W(28), W(29), W(30), W(31), W(32), W(33), W(34), W(35), W(36), W(37), W(38),
    W(39), W(40), W(41), W(42), W(43), W(44), W(45), W(46), W(47), W(48), W(49), W(50), W(51),
    W(52), W(53), W(54), W(55), W(56), W(57), W(58), W(59), W(60), W(61), W(62), W(63), W(64),
    W(65), W(66), W(67), W(68), W(69), W(70), W(71), W(72), W(73), W(74), W(75), W(76), W(77),
    W(78), W(79), W(80), W(81), W(82), W(83), W(84), W(85), W(86), W(87), W(88), W(89), W(90),
    W(91), W(92), W(93), W(94), W(95), W(96), W(97), W(98), W(99), W(100)
#undef W
};

const uint16_t* EvUtlTable(int which) { return tables().t[which & 3]; }

EvDensity EvUtlDensityFor(const uint16_t* sizes, bool sizes_unknown) {
  const Tables& t = tables();
  return EvDensity{sizes, sizes_unknown, kDefSize, t.t[EV_TAB_HBMANY], t.t[EV_TAB_LBMANY]};
}

int EvUtlDensity(uint32_t n, const uint16_t* sizes, bool sizes_unknown, uint32_t doc) {
  return EvUtlDensityFor(sizes, sizes_unknown)(n, doc);
}

int EvUtlNear(uint32_t distance, int terms, bool plain) {
  int64_t words;
  if (plain) {
    words = distance;
  } else if (distance >> 16) {
    words = static_cast<int64_t>(distance >> 16) * 100;
  } else if ((distance & 0xFFFF) > 255) {
    words = static_cast<int64_t>((distance >> 8) & 0xFF) * 15;
  } else {
    words = distance & 0xFF;
  }
  int64_t d = words - (terms - 1);
  if (terms < 2 || d < 1) return 100;
  if (d >= 1024) return 0;
  uint32_t i = static_cast<uint32_t>(d * 65536 / 2048);
  uint32_t f = expo(tables(), EV_TAB_HBNEAR, EV_TAB_LBNEAR, i);
  return static_cast<int>((f * 400) >> 16);
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Of eight score bytes, 1 in each byte that is not zero (the top bit of
// each nonzero byte, moved down).
inline uint64_t nonzero_ones(const unsigned char* src) {
  uint64_t eight;
  std::memcpy(&eight, src, 8);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return (((eight & kLow7) + kLow7) | eight) >> 7 & kOnes;
}

// Those ones gathered into one bit byte (byte i to bit i).
inline unsigned char gather_ones(uint64_t ones) {
  return static_cast<unsigned char>((ones * 0x0102040810204080ull) >> 56);
}

// Of 64 score bytes, bit i set when byte i is not zero.
inline uint64_t nonzero_bits64(const unsigned char* src) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  for (int i = 0; i < 4; i++) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
    zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))))
             << (16 * i);
  }
  return ~zeros;
#else
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits |= static_cast<uint64_t>(gather_ones(nonzero_ones(src + 8 * i))) << (8 * i);
  return bits;
#endif
}

// The bits of the bytes of documents [8 * b, docs) (fewer than eight).
inline unsigned char tail_bits(const unsigned char* src, uint32_t b, uint32_t docs) {
  unsigned char bits = 0;
  for (uint32_t d = b * 8; d < docs; d++)
    if (src[d]) bits |= static_cast<unsigned char>(1u << (d & 7));
  return bits;
}

}  // namespace

void EvUtlMaskedBits(const unsigned char* src, const unsigned char* mask, unsigned char* dst,
                     uint32_t docs, bool add) {
  uint32_t whole = docs / 8, bitlen = EvBitLen(docs), b = 0;
  for (; b + 8 <= whole; b += 8) {  // 64 documents at a time
    uint64_t m = ~0ull;
    if (mask) std::memcpy(&m, mask + b, 8);
    if (!m) {
      if (!add) std::memset(dst + b, 0, 8);
      continue;
    }
    uint64_t bits = nonzero_bits64(src + b * 8);
    unsigned char* o = dst + b;
    for (uint32_t i = 0; i < 8; i++) {
      unsigned char byte = static_cast<unsigned char>(bits >> (8 * i));
      o[i] = add ? static_cast<unsigned char>(o[i] | byte) : byte;
    }
  }
  for (; b < bitlen; b++) {
    unsigned char bits = 0;
    if (!mask || mask[b])
      bits = b < whole ? gather_ones(nonzero_ones(src + b * 8)) : tail_bits(src, b, docs);
    dst[b] = add ? static_cast<unsigned char>(dst[b] | bits) : bits;
  }
}

uint32_t EvUtlConvert(const unsigned char* src, unsigned char* dst, uint32_t first, uint32_t end,
                      int direction) {
  uint32_t set = 0;
  if (first >= end) return 0;
  if (direction == 1) {
    // Bytes to bits. Bit byte d / 8 lies at or before byte d and is written
    // after the eight bytes it covers were read, so this runs in place;
    // the bytes left beyond the bits are cleared afterwards.
    unsigned char* out = dst;
    uint32_t d = first;
    while (d < end) {
      if (!(d & 7) && d + 8 <= end) {  // eight bytes into one bit byte at once
        uint64_t ones = nonzero_ones(src + d);
        out[d / 8] = gather_ones(ones);
        set += static_cast<uint32_t>((ones * kOnes) >> 56);
        d += 8;
        continue;
      }
      uint32_t base = d & ~7u;
      unsigned char bits = (d & 7) && src != dst ? out[base / 8] : 0;
      bits &= static_cast<unsigned char>((1u << (d & 7)) - 1);
      for (; d < end && d < base + 8; d++) {
        if (src[d]) {
          bits |= static_cast<unsigned char>(1u << (d & 7));
          set++;
        }
      }
      out[base / 8] = bits;
    }
    if (src == dst) {
      uint32_t keep = EvBitLen(end);
      uint32_t from = first > keep ? first : keep;
      if (end > from) std::memset(dst + from, 0, end - from);
    }
    return set;
  }
  // Bits to bytes, downwards so that in-place use never reads a byte that
  // was already written.
  uint32_t start = first & ~7u;
  for (uint32_t d = end; d-- > start;) {
    unsigned char v = (src[d >> 3] >> (d & 7)) & 1 ? 100 : 0;
    if (d >= first) {
      dst[d] = v;
      set += v ? 1 : 0;
    }
  }
  return set;
}
