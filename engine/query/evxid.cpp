// The stored form of evaluated results (see evxid.h).
#include "engine/query/evxid.h"

#include <cstring>

// A score vector 0, 0, 5, 0, 7, 0 gives offset 2, length 3 and flag 0x8002; inner zeros are kept.
bool EvXidEncode(const unsigned char* vec, uint32_t len, bool bytes, EvXidEntry* out) {
  uint32_t first = 0, last = len;
  while (first < len && !vec[first]) first++;
  if (first == len) {
    *out = {XID_FLAG_EMPTY, 0, 0};
    return true;
  }
  while (last > first && !vec[last - 1]) last--;
  if (first > XID_OFFSET_MAX) return false;
  *out = {first | (bytes ? XID_FLAG_BYTES : 0), first, last - first};
  return true;
}

int EvXidDecode(uint32_t flag, const unsigned char* tinv, uint32_t tinv_len, bool bytes,
                unsigned char* vec, uint32_t len) {
  // Must precede the form test: 65535 has the 0x8000 bit set, so bit-vector readers would
  // otherwise reject empty entries.
  if (flag == XID_FLAG_EMPTY) return 0;
  if (((flag & XID_FLAG_BYTES) != 0) != bytes) return 1;
  uint32_t off = flag & 0x7FFF;
  if (off >= len) return 0;  // beyond the vector: empty
  // Since off < len here, the subtraction cannot wrap; len 8 and off 6 cap the copy at 2 bytes.
  uint32_t n = tinv_len < len - off ? tinv_len : len - off;
  std::memcpy(vec + off, tinv, n);
  return 0;
}
