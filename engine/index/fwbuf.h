// fwbuf.h - growable byte blocks of the default heap for posting records
// and aux arrays, and the little-endian helpers the encodings share.
// Internal to engine/index.
//
// A FwBuf owns its block until it is handed to a word buffer (FwBufGive):
// blocks always come from HEAP_alloc_huge on the kernel's default heap, so
// FwWrd_clear frees either kind the same way. Growth is geometric; callers
// reserve headroom once per instance or document, never per byte.
//
// A scratch FwBuf (`scratch` set) is a work area its owner keeps from one
// record to the next: its block is bulk memory (BULK_*), never handed to a
// word buffer, and records built in it are copied out at their exact size
// (FwBufCopyOut), so that building a record costs one heap block.
#ifndef ZEL_ENGINE_INDEX_FWBUF_H
#define ZEL_ENGINE_INDEX_FWBUF_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct _GsvRec;

struct FwBuf {
  _GsvRec *gsv = nullptr;
  uint8_t *p = nullptr;
  size_t n = 0, cap = 0;
  bool failed = false;  // a growth failed: later puts are dropped
  bool scratch = false;  // work area of bulk memory (see above)
};

void *FwHeapAlloc(_GsvRec *gsv, size_t size);
void FwHeapFree(_GsvRec *gsv, void *p);
// Makes room for `more` bytes behind n; false (and failed) when memory is
// short.
bool FwBufGrow(FwBuf *b, size_t more);
inline bool FwBufReserve(FwBuf *b, size_t more) {
  return b->n + more <= b->cap ? true : FwBufGrow(b, more);
}
inline void FwBufPut(FwBuf *b, uint8_t c) {
  if (FwBufReserve(b, 1)) b->p[b->n++] = c;
}
inline void FwBufPutN(FwBuf *b, const uint8_t *s, size_t len) {
  if (len && FwBufReserve(b, len)) {
    std::memcpy(b->p + b->n, s, len);
    b->n += len;
  }
}
void FwBufFree(FwBuf *b);
// The n bytes of `b` (a scratch) in a new heap block of n + `spare` bytes,
// or null when memory is short. `b` keeps its block.
uint8_t* FwBufCopyOut(const FwBuf* b, size_t spare);
// Gives back the headroom past n + `keep` bytes when it is large (blocks
// kept for a while, like the records of a batch run, hold what they use).
void FwBufTrim(FwBuf *b, size_t keep);

inline uint16_t FwGet16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline void FwPut16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void FwPut32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
inline uint32_t FwGet32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
// A value of width 1..4 (LE).
inline uint32_t FwGetN(const uint8_t *p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void FwPutN(uint8_t *p, int width, uint32_t v) {
  for (int i = 0; i < width; i++, v >>= 8) p[i] = (uint8_t)v;
}

#endif  // ZEL_ENGINE_INDEX_FWBUF_H
