/*
** Portable numbers (VFLOAT).
**
** A VFLOAT is 8 bytes, big-endian, with the bit layout of an IEEE 754
** double: byte 0 bit 7 is the sign; the 11 exponent bits (biased by 1023)
** are byte 0 bits 0-6 (high) and byte 1 bits 4-7 (low); the 52 fraction
** bits run from byte 1 bits 0-3 to byte 7.  Exponent 2047 marks a bad
** number (not a number); all-zero bytes are zero.  The form is stored in
** FLOAT fields, so it is the same on every machine.
**
** All arithmetic is done in software on an unpacked form (sign, biased
** exponent, 64-bit mantissa with an explicit leading one), never with the
** host's floating point, so results are bit-exact everywhere.  Packing
** truncates the mantissa to 52 fraction bits.
*/
#ifndef ZEL_ENGINE_STORAGE_VFLOAT_H
#define ZEL_ENGINE_STORAGE_VFLOAT_H

#include <cstdint>

struct _GsvRec;

struct VFLOAT {
  unsigned char b[8];
};

/* Reads a number: blanks, optional sign, blanks, digits with at most one
** decimal separator ("." or ","), an optional exponent ("e"/"E", optional
** sign, digits), blanks, an optional "%" (divides by 100), blanks.
** Returns 0, or -2 with *out set to zero when the text is not a number. */
int VFLOAT_import(_GsvRec *gsv, const char *text, VFLOAT *out);

/* Writes the decimal text of a number into buffer (at most size bytes
** including the terminator), with the current language's decimal
** separator: "1234.5", "0.0", "1.0e20", "-2.5e-7".  The longest text is
** 28 bytes with its terminator.  Returns 0; -2 with "ERR" for a bad
** number; -2 with an empty buffer when the text does not fit (a cut
** number would read as a different one). */
int VFLOAT_export(_GsvRec *gsv, const VFLOAT *value, char *buffer, int size);

/* -1, 0 or 1 as a orders below, equal to or above b. */
int VFLOAT_cmp(_GsvRec *gsv, const VFLOAT *a, const VFLOAT *b);

/* Arithmetic; any bad operand (and a zero divisor) gives the bad number.
** out may be the same object as an operand.  All return 0. */
int VFLOAT_negate(_GsvRec *gsv, const VFLOAT *a, VFLOAT *out);
int VFLOAT_add(_GsvRec *gsv, const VFLOAT *a, const VFLOAT *b, VFLOAT *out);
int VFLOAT_subtract(_GsvRec *gsv, const VFLOAT *a, const VFLOAT *b,
                    VFLOAT *out);
int VFLOAT_multiply(_GsvRec *gsv, const VFLOAT *a, const VFLOAT *b,
                    VFLOAT *out);
int VFLOAT_divide(_GsvRec *gsv, const VFLOAT *a, const VFLOAT *b, VFLOAT *out);

/* Converts to a 32-bit integer, truncating toward zero (magnitudes below 1
** give 0).  Returns 0; -2 with *out = 0 for a bad number or a value
** outside the 32-bit signed range. */
int VFLOAT_to_long(_GsvRec *gsv, const VFLOAT *a, int32_t *out);

/* Converts an integer exactly (magnitudes up to 2^53; larger ones are
** truncated to 53 significant bits).  Returns 0. */
int VFLOAT_from_long(_GsvRec *gsv, int64_t value, VFLOAT *out);

/* 1 when the number is the bad number (exponent 2047). */
int VFLOAT_isbad(const VFLOAT *a);

/* Lets the string formatter and scanner ("%f") reach VFLOAT_export and
** VFLOAT_import.  Done at program start whenever this module is linked;
** the storage start-up may call it again (harmless). */
void VFLOAT_register_str();

#endif
