// Fuzz harness of the merge's posting appender over stored records. Byte 0
// picks the reading:
//   bit 0     encoding: 0 paragraph/sentence/word, 1 word counts
//   bits 1-3  aux width (values above 4 read as 0)
//   bit 4     span records (word counts only)
// Byte 1 is the second input's document base; bytes 2-3 (LE) the first
// record's length, cut to what follows. The first record comes next, the
// rest is the second record, and both serve as their own aux arrays. The
// two are appended (the second also with a deleted-document vector) and
// the result is read back to its end: a record cut short or malformed
// must append only what it holds, never read past its block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/mrgpost.h"
#include "fuzz/fuzz_util.h"

namespace {

FwWrd Input(const uint8_t* rec, uint32_t len, bool span) {
  FwWrd w;
  FwWrd_reset(&w);
  w.data = const_cast<uint8_t*>(rec);
  w.len = len;
  w.aux1 = w.aux2 = const_cast<uint8_t*>(rec);
  w.aux1len = w.aux2len = len;
  w.span = span;
  return w;
}

void ReadBack(_GsvRec* gsv, const FwDrv* drv, const MrgPost& m, bool span) {
  FwWrd w;
  FwWrd_reset(&w);
  uint32_t n = (uint32_t)m.rec.n;
  if (FwWrd_alloc(gsv, &w, n, 0, 0) < 0) return;
  if (n) std::memcpy(w.data, m.rec.p, n);
  w.span = span;
  FwDrvSeed(drv, &w);
  for (int i = 0; i < 400000 && drv->pop(gsv, nullptr, &w) == 0; i++) {
  }
  FwWrd_clear(gsv, &w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static zelfuzz::Kernel k;
  _GsvRec* gsv = k.gsv();
  if (!gsv) return 0;
  bool psw = !(data[0] & 1);
  int width = (data[0] >> 1) & 7;
  if (width > 4) width = 0;
  bool span = !psw && (data[0] & 0x10);
  uint32_t base = data[1];
  uint32_t len = data[2] | data[3] << 8;
  const uint8_t* rec = data + 4;
  size_t rest = size - 4;
  if (len > rest) len = (uint32_t)rest;
  FwWrd a = Input(rec, len, span), b = Input(rec + len, (uint32_t)(rest - len), span);
  std::vector<uint8_t> del(8192);
  for (size_t i = 0; i < del.size(); i++) del[i] = (uint8_t)(i * 37);
  const FwDrv* drv = psw ? &FwDrvPsw : &FwDrvWct;
  for (int pass = 0; pass < 2; pass++) {
    MrgPost m;
    m.init(gsv, psw, span, width, width);
    m.add(a, 0, nullptr);
    m.add(b, base, pass ? del.data() : nullptr);
    m.finish();
    if (!m.failed()) ReadBack(gsv, drv, m, span);
    m.free();
  }
  return 0;
}
