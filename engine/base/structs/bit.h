/*
** Bit vectors: plain operations on byte arrays holding one bit per
** position.  Bit i of a vector lives in byte i / 8 under the mask
** 1 << (i % 8) (BITMask).
**
** Truth-table codes (BitOpCode) combine an old bit with a new one:
**   bit 0 = result for (old 1, new 1), bit 1 = (1, 0),
**   bit 2 = (0, 1),                    bit 3 = (0, 0).
** Codes used by BIT_merge: 1 AND, 5 copy, 7 OR, 8 NOR, 14 NAND.
*/
#ifndef ZEL_ENGINE_BASE_BIT_H
#define ZEL_ENGINE_BASE_BIT_H

#include <cstdint>

struct _GsvRec;

enum BitOpCode {
  BIT_OP_AND = 1,
  BIT_OP_COPY = 5,
  BIT_OP_OR = 7,
  BIT_OP_NOR = 8,
  BIT_OP_NAND = 14
};

/* {1, 2, 4, ..., 128}; their complements; low-bit masks {0, 1, 3, ...,
** 127}; the number of set bits of each byte value. */
extern const unsigned char BITMask[8];
extern const unsigned char BITMask0[8];
extern const unsigned char BITMask1[8];
extern const unsigned char BITMaskc[256];

/* Combines the bit at position with newBit (non-zero = 1) by the
** truth-table code (any of the 16), stores the result and returns the
** bit's mask when the result is 1, else 0. */
int BIT_boole(_GsvRec *gsv, unsigned char *vector, uint32_t position,
              int code, int newBit);

/* target = target <code> source over (bits + 7) / 8 whole bytes, for the
** codes 1, 5, 7, 8 and 14.  Any other code is the internal error
** "Bad bit combo %d": the target is left unchanged and -2 returned. */
int BIT_merge(_GsvRec *gsv, unsigned char *target, const unsigned char *source,
              uint32_t bits, int code);

/* When bits is not a multiple of 8, first clears the bits of the source's
** last byte (source[bytes - 1]) at and above bit (bits % 8); then
** target &= source over bytes bytes.  Returns 1 when any result byte is
** non-zero, else 0. */
int BIT_vctand(_GsvRec *gsv, unsigned char *target, unsigned char *source,
               uint32_t bytes, uint32_t bits);

/* Number of set bits among the first bits positions. */
uint32_t BIT_count(_GsvRec *gsv, const unsigned char *vector, uint32_t bits);

#endif
