// vdbcodec.h - byte-exact codecs of the database file formats.
//
// Everything a database stores goes through these helpers, so the stored
// bytes never depend on the host's word size or byte order:
//
//   * integers of 1 to 4 bytes, little-endian, 3-byte integers included;
//     signed values are sign-extended on reading;
//   * the 256-byte instance header "$$$": "3.00\n" followed by the template
//     path, NUL-padded to 256 bytes;
//   * the nibble swap of "_encrypt" databases (each stored byte has its two
//     4-bit halves exchanged);
//   * record offsets, computed in 64 bits and refused beyond the largest
//     container offset (2^31 - 1, the limit of the 32-bit file format);
//   * the limits tied to the width of a varwidth field's "OF" and "SZ"
//     columns;
//   * revision-numbered file names "%s/%08ld.%s" and their cyclic order.
//
// The functions here are pure: no kernel record, no messages.
#ifndef ZEL_ENGINE_STORAGE_VDBCODEC_H
#define ZEL_ENGINE_STORAGE_VDBCODEC_H

#include <cstddef>
#include <cstdint>

// Value types (high nibble of a field's type byte).
enum : int {
  VDB_TEXT = 0,
  VDB_SIGNED = 16,
  VDB_UNSIGNED = 32,
  VDB_DATE = 48,
  VDB_FLOAT = 64,
  VDB_XDATE = 80,
  // Storage kinds (low nibble of a field's type byte).
  VDB_DEF = 0,
  VDB_CNT = 1,
  VDB_FIX = 2,
  VDB_VWD = 3,
  VDB_DSP = 4,
  VDB_CMP = 5,
  VDB_IND = 6,
  VDB_EXT = 7,
  VDB_AUT = 8,
  VDB_WRM = 9,
};

// Largest byte offset (exclusive end) any database container may reach.
constexpr int64_t VDB_CONTAINER_LIMIT = 0x7FFFFFFFLL;

// Widest fixed-width field: a field record keeps its width in 16 bits.
constexpr int VDB_FIELD_WIDTH_MAX = 0xFFFF;

// Size of the instance header member "$$$".
constexpr int VDB_HEADER_SIZE = 256;

// Converts an integer to its stored form of `width` bytes (1-4) at `dst`,
// little-endian. `type` is the value type (VDB_SIGNED or anything else,
// treated as unsigned). Returns 0, or -2 (dst untouched) when the value does
// not fit the width. A 4-byte field takes every value a 32-bit word can hold
// in either reading (-2^31 .. 2^32-1), as the 32-bit format always did.
int VDBu_ltod(int64_t value, uint8_t *dst, int width, int type);

// Reads a stored integer of `width` bytes (1-4; larger widths read 4).
// Signed types are sign-extended; other types are zero-extended.
inline int64_t VDBu_dtol(const uint8_t *src, int width, int type) {
  if (width < 1) return 0;
  if (width > 4) width = 4;
  uint64_t u = 0;
  for (int i = 0; i < width; i++) u |= (uint64_t)src[i] << (8 * i);
  if (type == VDB_SIGNED) {
    int bits = 8 * width;
    if (u & (uint64_t(1) << (bits - 1))) u |= ~uint64_t(0) << bits;
  }
  return (int64_t)u;
}

// Little-endian helpers.
inline uint32_t VDBu_get_u32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void VDBu_put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Exchanges the two 4-bit halves of every byte (its own inverse).
void VDBu_swap_nibbles(uint8_t *p, size_t n);

// Builds the 256-byte instance header for a database at `dbpath` whose
// template is `tmpl`: "3.00\n" then, when the template lies in the
// database's own directory, "./" and the rest of its path; when both paths
// are relative (to the same working directory), the template's path seen
// from the database's directory (the directories both begin with dropped,
// "../" once for each directory left in the database's path); else the
// path as given; NUL bytes to the end. Returns 0, or -2 when the text does not fit
// (at least one NUL byte always ends it).
int VDBu_header_build(uint8_t out[VDB_HEADER_SIZE], const char *dbpath, const char *tmpl);

// Reads the template path out of a header. Returns 0, or -32252 when the
// header does not start with "3.00\n". The path is cut to `size` - 1 bytes
// and never read past the 256 bytes.
int VDBu_header_parse(const uint8_t in[VDB_HEADER_SIZE], char *tmpl, size_t size);

// Byte offset of record `r` of a table whose records are `width` bytes and
// start at `base`; -1 when r is negative or the record's end would lie
// beyond VDB_CONTAINER_LIMIT.
inline int64_t VDBu_record_offset(int64_t base, int64_t r, int64_t width) {
  if (r < 0 || base < 0 || width < 0) return -1;
  if (width > 0 && r > (VDB_CONTAINER_LIMIT - base) / width) return -1;
  int64_t off = base + r * width;
  if (off + width > VDB_CONTAINER_LIMIT) return -1;
  return off;
}

// Largest entry length an "SZ" column of `width` bytes can hold.
int64_t VDBu_sz_max(int width);

// Default size limit of a varwidth data file whose "OF" column is `width`
// bytes: 111, 24575, 8380415, 67100671 for widths 1-4.
int64_t VDBu_vwd_limit(int width);

// Revisions run 0 .. 99999999 and wrap. Returns true when `n` is newer
// than `a` in the cyclic order (n > a and n - a < 55555555, or n <= a and
// a - n >= 55555556).
bool UtlRevNewer(long a, long n);

// "%s/%08ld.%s" into out (size bytes). Returns the length or -2 if cut.
int UtlRevFormat(char *out, size_t size, const char *dir, long rev, const char *ext);

#endif
