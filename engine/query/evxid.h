// The stored form of a carda's evaluated result (an entry of a
// partition's carda index): which bytes of the result vector are kept and
// the flag word that says where they go.
//
// Entry fields: "TINV" the bytes from the first to the last nonzero byte
// of the vector; "STAMP" the carda's stamp; "FLAG" 65535 when the vector
// is empty, else the offset of the first nonzero byte, plus 0x8000 for a
// byte (score) vector. Bit vectors are least significant bit first.
//
// Rules kept here: an offset that does not fit in 15 bits (or would read
// back as the empty marker) is not stored, so the reader evaluates anew;
// an entry is used only in the form it was written in; stored bytes are
// copied no further than the vector's end, whatever the entry claims.
#ifndef ZEL_ENGINE_QUERY_EVXID_H
#define ZEL_ENGINE_QUERY_EVXID_H

#include <cstdint>

constexpr uint32_t XID_FLAG_EMPTY = 65535;
constexpr uint32_t XID_FLAG_BYTES = 0x8000;
constexpr uint32_t XID_OFFSET_MAX = 0x7FFE;  // largest storable offset

struct EvXidEntry {
  uint32_t flag;
  uint32_t offset;  // of the first stored byte in the vector
  uint32_t length;  // stored bytes
};

// What to store for `vec` (len bytes; bytes = a score vector). Returns
// false when the entry must not be stored (offset out of range).
bool EvXidEncode(const unsigned char* vec, uint32_t len, bool bytes, EvXidEntry* out);

// Fills `vec` (len bytes, zeroed by the caller) from a stored entry.
// Returns 0 when used, 1 when the entry cannot serve this form (evaluate
// anew).
int EvXidDecode(uint32_t flag, const unsigned char* tinv, uint32_t tinv_len, bool bytes,
                unsigned char* vec, uint32_t len);

#endif  // ZEL_ENGINE_QUERY_EVXID_H
