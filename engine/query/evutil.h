// Scoring helpers shared by every evaluator: the weight-to-score table, the
// density score of a word that matched n times in a document, the nearness
// score of a span, the combination of two scores, and the conversion
// between document bit vectors and byte vectors.
//
// Scores outside the accrual machine are bytes 0..100. Inside it a score
// is a u16 fraction with EV_ONE (32768) = 1.0. Bit vectors hold document i
// in bit (i & 7) of byte i / 8, least significant bit first; byte vectors
// hold one byte per document.
//
// The exponential tables behind density and nearness are 256 u16 entries
// each, 32768 * q^i (high table) and 32768 * q^(j/256) (low table), rounded
// down, with q = 0.44384 for density and 0.94730 for nearness; together
// they give 32768 * q^(x/256) for any 16-bit x.
#ifndef ZEL_ENGINE_QUERY_EVUTIL_H
#define ZEL_ENGINE_QUERY_EVUTIL_H

#include <cstdint>

constexpr uint32_t EV_ONE = 32768;     // 1.0 in the accrual machine
constexpr int EV_SIZES_UNKNOWN = -1;   // "NUMWORDS" absent
constexpr int EV_FORM_BITS = 1;        // result form: a bit per doc
constexpr int EV_FORM_BYTES = 8;       // result form: a byte per doc
constexpr uint16_t EV_NO_DOC = 65535;  // "no further document"

// Weight 0..100 to a machine score: i * 32768 / 100 rounded down.
extern const uint16_t WTOS[101];

// The exponential tables (index 0..255); built on first use.
const uint16_t* EvUtlTable(int which);
enum { EV_TAB_HBMANY, EV_TAB_LBMANY, EV_TAB_HBNEAR, EV_TAB_LBNEAR };

// Density score of a document in which a node matched `n` times. `sizes`
// holds the document sizes in words (null: no size table, any match scores
// 100); `sizes_unknown` says the partition has no sizes (default table).
// A document at least as often matched as it is long scores 100.
int EvUtlDensity(uint32_t n, const uint16_t* sizes, bool sizes_unknown, uint32_t doc);

// The same for many documents of one partition: the tables found once and
// the arithmetic inline. EvUtlDensityFor(sizes, sizes_unknown)(n, doc) is
// EvUtlDensity(n, sizes, sizes_unknown, doc).
constexpr uint32_t EV_DEF_SIZES = 32;  // the default table's counts 0..31
struct EvDensity {
  const uint16_t* sizes;
  bool sizes_unknown;
  const uint8_t* def;          // EV_DEF_SIZES scores of unknown sizes
  const uint16_t *high, *low;  // the density's exponential tables
  int operator()(uint32_t n, uint32_t doc) const {
    if (n == 0) return 0;
    if (sizes_unknown) return n < EV_DEF_SIZES ? def[n] : 100;
    if (!sizes) return 100;
    uint32_t size = sizes[doc];
    if (size == 0) return 100;
    // n * 65536 / size reaches 0x10000 exactly when n >= size; below that
    // n < size <= 65535, and the product fits 32 bits.
    uint32_t x = n >= size ? 0xFFFF : (n << 16) / size;
    uint32_t f = (static_cast<uint32_t>(high[x >> 8]) * low[x & 255]) >> 16;
    return 100 - static_cast<int>((f * 100) >> 16);
  }
};
EvDensity EvUtlDensityFor(const uint16_t* sizes, bool sizes_unknown);

// Nearness score of a span over `terms` words. With `plain` clear the span
// is packed (paragraphs in bits 16-31 count 100 words, sentences in bits
// 8-15 count 15 when the low 16 bits exceed 255, else the low 8 bits).
int EvUtlNear(uint32_t distance, int terms, bool plain);

// Two scores of 50..100 combined; the result is kept to 0..100.
inline int EvUtlCombine(int a, int b) {
  int r = 100 - (100 - a) * (100 - b) / 25;
  return r < 0 ? 0 : (r > 100 ? 100 : r);
}

// Direction 1: bytes `src` to bits `dst` over documents [first, end); the
// bytes may be the same memory as the bits (they are cleared on the way).
// Direction 0: bits to bytes (100 for a set bit), worked from the end down
// so that it runs in place too. Returns the number of documents set.
uint32_t EvUtlConvert(const unsigned char* src, unsigned char* dst, uint32_t first, uint32_t end,
                      int direction);

// Bytes `src` over documents [0, docs) to bits in `dst`, a bit for each
// nonzero byte, ORed into `dst` when `add`, else written. Bytes under no
// bit of `mask` (null: none such) may be passed over as if 0: for callers
// whose bytes are 0 there, or who mask the bits afterwards. Not in place.
void EvUtlMaskedBits(const unsigned char* src, const unsigned char* mask, unsigned char* dst,
                     uint32_t docs, bool add);

// Bytes of a bit vector over `docs` documents.
inline uint32_t EvBitLen(uint32_t docs) { return (docs + 7) / 8; }

#endif  // ZEL_ENGINE_QUERY_EVUTIL_H
