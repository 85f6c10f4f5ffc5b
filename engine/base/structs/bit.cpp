/*
** Bit-vector operations (see bit.h).  Whole bytes are combined eight at a
** time where the arrays allow it; the result is the same as combining
** byte by byte.
*/
#include "engine/base/kernel/msg.h"
#include "engine/base/structs/bit.h"

#include <cstring>

#include "engine/base/kernel/utl.h"

const unsigned char BITMask[8] = {1, 2, 4, 8, 16, 32, 64, 128};
const unsigned char BITMask0[8] = {254, 253, 251, 247, 239, 223, 191, 127};
// Entry k keeps the k lowest bits. Entry 0 is 0, not 255, so users test for a partial byte before
// applying it.
const unsigned char BITMask1[8] = {0, 1, 3, 7, 15, 31, 63, 127};

namespace {
// Copying through memcpy allows any alignment. Byte order does not matter, as the words are only
// combined bit by bit or counted.
inline uint64_t load8(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline void store8(unsigned char *p, uint64_t w) { std::memcpy(p, &w, 8); }

template <class Op>
void combine(unsigned char *t, const unsigned char *s, uint32_t bytes, Op op) {
  uint32_t i = 0;
  for (; i + 8 <= bytes; i += 8) store8(t + i, op(load8(t + i), load8(s + i)));
  // The bytes widen to 64 bits, so the cast drops the high bits that NOR and NAND set.
  for (; i < bytes; i++) t[i] = (unsigned char)op(t[i], s[i]);
}
} // namespace

// Each B6 block covers 64 byte values; the top two bits of the byte add 0, 1, 1 or 2 to its
// counts.
const unsigned char BITMaskc[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B2
#undef B4
#undef B6
};

int BIT_boole(_GsvRec *, unsigned char *vector, uint32_t position, int code,
              int newBit) {
  unsigned char &byte = vector[position >> 3];
  unsigned char mask = BITMask[position & 7];
  // Turns the old and new bit into a bit number within code. For code 14 with old 1 and new 0 the
  // index is 1, and (14 >> 1) & 1 gives 1.
  int index = ((byte & mask) ? 0 : 2) + (newBit ? 0 : 1);
  if ((code >> index) & 1) {
    byte |= mask;
    return mask;
  }
  byte &= (unsigned char)~mask;
  return 0;
}

int BIT_merge(_GsvRec *gsv, unsigned char *target, const unsigned char *source,
              uint32_t bits, int code) {
  // Widened so that a bit count near 2^32 does not wrap. Spare bits of the last byte are combined
  // too: 9 bits change 2 whole bytes.
  uint32_t bytes = (uint32_t)(((uint64_t)bits + 7) / 8);
  switch (code) {
  case BIT_OP_AND:
    combine(target, source, bytes, [](uint64_t a, uint64_t b) { return a & b; });
    return 0;
  case BIT_OP_COPY:
    std::memmove(target, source, bytes);
    return 0;
  case BIT_OP_OR:
    combine(target, source, bytes, [](uint64_t a, uint64_t b) { return a | b; });
    return 0;
  case BIT_OP_NOR:
    combine(target, source, bytes,
            [](uint64_t a, uint64_t b) { return ~(a | b); });
    return 0;
  case BIT_OP_NAND:
    combine(target, source, bytes,
            [](uint64_t a, uint64_t b) { return ~(a & b); });
    return 0;
  }
  UTL_internal_error(gsv, 2, "Bad bit combo %d", code);
  return MSG_FAIL;
}

int BIT_vctand(_GsvRec *, unsigned char *target, unsigned char *source,
               uint32_t bytes, uint32_t bits) {
  if (bytes == 0) return 0;
  // Without this, stray bits past the end could survive in the target and turn the result into 1.
  if (bits & 7) source[bytes - 1] &= BITMask1[bits & 7];
  uint64_t any = 0;
  uint32_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t w = load8(target + i) & load8(source + i);
    store8(target + i, w);
    any |= w;
  }
  for (; i < bytes; i++) {
    target[i] &= source[i];
    any |= target[i];
  }
  return any ? 1 : 0;
}

uint32_t BIT_count(_GsvRec *, const unsigned char *vector, uint32_t bits) {
  uint32_t whole = bits >> 3, n = 0, i = 0;
  for (; i + 8 <= whole; i += 8) n += (uint32_t)__builtin_popcountll(load8(vector + i));
  for (; i < whole; i++) n += BITMaskc[vector[i]];
  // The last byte is read only when it is partly used, so a vector of whole bytes is not read past
  // its end. For 11 bits it is masked with 7.
  if (bits & 7) n += BITMaskc[vector[whole] & BITMask1[bits & 7]];
  return n;
}
