// Fuzz harness of stored posting records. Byte 0 picks the reading:
//   bit 0     encoding: 0 paragraph/sentence/word, 1 word counts
//   bits 1-3  qualify aux width (values above 4 read as 0)
//   bit 4     span records (word counts only)
// Bytes 1-2 (LE) give the record's length, cut to what follows; the record
// comes next and the rest is its qualify aux array. The record is walked
// by pop, count, skip, track, bits, dump and pack, and the same bytes are
// read as a "_notes_fieldpara" table. A record cut short or missing its
// terminator must read as "end", never past its block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/fwdrv.h"
#include "fuzz/fuzz_util.h"

namespace {

void Sink(void*, const char*) {}

void Walk(_GsvRec* gsv, const FwDrv* drv, FwDid* did, const uint8_t* rec, uint32_t len,
          const uint8_t* aux, uint32_t auxlen, bool span, int pass) {
  FwWrd w;
  FwWrd_reset(&w);
  if (FwWrd_alloc(gsv, &w, len, auxlen, 0) < 0) return;
  if (len) std::memcpy(w.data, rec, len);
  if (auxlen) std::memcpy(w.aux1, aux, auxlen);
  w.span = span;
  FwDrvSeed(drv, &w);
  switch (pass) {
    case 0:
      for (int i = 0; i < 200000 && drv->pop(gsv, did, &w) == 0; i++) {
      }
      break;
    case 1: {
      FwCount c;
      drv->count(gsv, &w, 0, &c);
      drv->skip(gsv, did, &w, 7);
      uint32_t first = 0, last = 0, next = 0;
      drv->track(gsv, did, &w, 9, 0, 0xFFFFFF, 0, &first, &last, &next);
      break;
    }
    case 2: {
      std::vector<uint8_t> vec(8192), seen(8192);
      std::vector<uint32_t> list(65536);
      uint32_t listCount = 0;
      FwBitsArg a{};
      a.vector = vec.data();
      a.seen = seen.data();
      a.list = list.data();
      a.listCount = &listCount;
      drv->bits(gsv, did, &w, &a);
      break;
    }
    case 3:
      drv->dump(gsv, did, &w, Sink, nullptr);
      break;
    default: {
      std::vector<uint8_t> del(8192);
      for (size_t i = 0; i < del.size(); i++) del[i] = (uint8_t)(i * 37);
      uint16_t* delta = FwDelta_init(gsv, del.data(), 65535);
      if (delta) drv->pack(gsv, did, &w, del.data(), delta);
      FwDelta_destroy(gsv, delta);
      break;
    }
  }
  FwWrd_clear(gsv, &w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static zelfuzz::Kernel k;
  _GsvRec* gsv = k.gsv();
  if (!gsv) return 0;
  const FwDrv* drv = data[0] & 1 ? &FwDrvWct : &FwDrvPsw;
  int width = (data[0] >> 1) & 7;
  if (width > 4) width = 0;
  bool span = drv == &FwDrvWct && (data[0] & 0x10);
  uint32_t len = data[1] | data[2] << 8;
  const uint8_t* rec = data + 3;
  size_t rest = size - 3;
  if (len > rest) len = (uint32_t)rest;
  FwDid did{};
  did.drv = drv;
  did.qualWidth = width;
  did.qualFid = width ? 0 : -1;
  did.locFid = did.zoneFid = -1;
  for (int pass = 0; pass < 5; pass++)
    Walk(gsv, drv, &did, rec, len, rec + len, (uint32_t)(rest - len), span, pass);
  int field = 0, run = 0;
  uint32_t offset = 0;
  FwDid_notes_lookup(data + 1, size - 1, data[0] * 17u, &field, &offset, &run);
  return 0;
}
