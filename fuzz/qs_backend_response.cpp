// Fuzz harness of the backend client's reading of an answer: the first
// byte sets the size of the chunks the rest arrives in. The header must
// end at the same byte however the answer is cut, and never past it.
#include <cstdint>
#include <cstring>

#include "server/vredir/vsvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 64 + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  VSvcHeaderScan whole;
  size_t head = VSvcScanHeader(&whole, text, n);
  if (head > n) __builtin_trap();
  VSvcHeaderScan cut;
  size_t seen = 0, in_head = 0;
  while (seen < n) {
    size_t len = n - seen < chunk ? n - seen : chunk;
    size_t used = VSvcScanHeader(&cut, text + seen, len);
    if (used > len) __builtin_trap();
    in_head += used;
    seen += len;
  }
  if (cut.done != whole.done || in_head != head) __builtin_trap();
  return 0;
}
