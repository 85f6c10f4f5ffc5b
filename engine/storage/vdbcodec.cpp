// vdbcodec.cpp - byte-exact codecs of the database file formats (see
// vdbcodec.h for the formats).
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/storage/vdbcodec.h"

#include <cstdio>
#include <cstring>
#include <string>

// Turns numbers, headers and file names into the byte and text forms a database stores, and reads
// the header back. VDBu_ltod checks the range before it writes, so a refused value leaves dst
// alone; a width below 1 is refused and one above 4 is handled as 4. The header pair works on a
// fixed 256-byte block whose path text starts at byte 5. The functions share no state and need no
// order of calls.
int VDBu_ltod(int64_t value, uint8_t *dst, int width, int type) {
  if (width < 1) return MSG_FAIL;
  if (width > 4) width = 4;
  if (width == 4) {
    if (value < -2147483648LL || value > 4294967295LL) return MSG_FAIL;
  } else {
    int bits = 8 * width;
    if (type == VDB_SIGNED) {
      int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
      if (value < lo || value > hi) return MSG_FAIL;
    } else {
      if (value < 0 || value > (int64_t(1) << bits) - 1) return MSG_FAIL;
    }
  }
  uint64_t u = (uint64_t)value;
  for (int i = 0; i < width; i++) dst[i] = (uint8_t)(u >> (8 * i));
  return 0;
}

void VDBu_swap_nibbles(uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) p[i] = (uint8_t)((p[i] << 4) | (p[i] >> 4));
}

namespace {

// `tmpl` seen from the directory of `dbpath` (both relative to one
// working directory).
std::string RelativeTo(const char* dbpath, const char* tmpl) {
  const char *d = tmpl, *b = dbpath;
  for (;;) {
    const char *ds = std::strchr(d, '/'), *bs = std::strchr(b, '/');
    // Drops one shared leading directory per turn, and only while both paths still have a slash,
    // so neither file name is dropped. For dbpath "a/b/x" and tmpl "a/c/t" it drops "a/", counts
    // one slash in "b/x" and returns "../c/t".
    if (!ds || !bs || ds - d != bs - b || std::strncmp(d, b, (size_t)(ds - d)) != 0) break;
    d = ds + 1;
    b = bs + 1;
  }
  std::string rel;
  for (const char* s = std::strchr(b, '/'); s; s = std::strchr(s + 1, '/')) rel += "../";
  return rel + d;
}

}  // namespace

int VDBu_header_build(uint8_t out[VDB_HEADER_SIZE], const char *dbpath, const char *tmpl) {
  std::memset(out, 0, VDB_HEADER_SIZE);
  const char *slash = std::strrchr(dbpath, '/');
  size_t dirlen = slash ? (size_t)(slash - dbpath) + 1 : 0;
  int n;
  if (dirlen > 0 && std::strncmp(tmpl, dbpath, dirlen) == 0 && tmpl[dirlen] != '\0')
    n = std::snprintf((char *)out, VDB_HEADER_SIZE, "%s./%s", "3.00\n", tmpl + dirlen);
  else if (slash && tmpl[0] != '/' && dbpath[0] != '/')
    n = std::snprintf((char*)out, VDB_HEADER_SIZE, "%s%s", "3.00\n",
                      RelativeTo(dbpath, tmpl).c_str());
  else
    n = std::snprintf((char *)out, VDB_HEADER_SIZE, "%s%s", "3.00\n", tmpl);
  // snprintf returns the length it wanted, so exactly 256 already means that the last character
  // gave way to the NUL.
  if (n < 0 || n >= VDB_HEADER_SIZE) {
    std::memset(out + VDB_HEADER_SIZE - 1, 0, 1);
    return MSG_FAIL;
  }
  return 0;
}

int VDBu_header_parse(const uint8_t in[VDB_HEADER_SIZE], char *tmpl, size_t size) {
  if (size) tmpl[0] = '\0';
  if (std::memcmp(in, "3.00\n", 5) != 0) return MN_VDB_BAD_HEADER;
  size_t n = 0;
  while (5 + n < (size_t)VDB_HEADER_SIZE && in[5 + n] != 0) n++;
  if (size == 0) return 0;
  if (n >= size) n = size - 1;
  std::memcpy(tmpl, in + 5, n);
  tmpl[n] = '\0';
  return 0;
}

int64_t VDBu_sz_max(int width) {
  switch (width) {
    case 1: return 255;
    case 2: return 65535;
    case 3: return 16777215;
    default: return 4294967295LL;
  }
}

int64_t VDBu_vwd_limit(int width) {
  switch (width) {
    case 1: return 111;
    case 2: return 24575;
    case 3: return 8380415;
    default: return 67100671;
  }
}

// With a = 99999999 and n = 0 the difference is at least 55555556, so 0 counts as newer after the
// wrap. Equal revisions give false.
bool UtlRevNewer(long a, long n) {
  if (n > a) return n - a < 55555555L;
  return a - n >= 55555556L;
}

int UtlRevFormat(char *out, size_t size, const char *dir, long rev, const char *ext) {
  int n = std::snprintf(out, size, "%s/%08ld.%s", dir, rev, ext);
  if (n < 0 || (size_t)n >= size) return MSG_FAIL;
  return n;
}
