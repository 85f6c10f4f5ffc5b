// Fuzz harness of portable-number import: the input is split at its first
// newline into two number texts; each goes through VFLOAT_import and, when
// it reads, VFLOAT_export and the integer conversion; the two numbers then
// go through the four operations and the comparison.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/storage/vfloat.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nl = all.find('\n');
  std::string text[2] = {all.substr(0, nl), nl == std::string::npos ? "1" : all.substr(nl + 1)};
  VFLOAT v[2];
  for (int i = 0; i < 2; ++i) {
    text[i].resize(strlen(text[i].c_str()));
    if (VFLOAT_import(gsv, text[i].c_str(), &v[i]) != 0) continue;
    char buf[28];
    if (VFLOAT_export(gsv, &v[i], buf, sizeof buf) != 0 && !VFLOAT_isbad(&v[i])) __builtin_trap();
    int32_t n;
    VFLOAT_to_long(gsv, &v[i], &n);
  }
  VFLOAT r;
  VFLOAT_add(gsv, &v[0], &v[1], &r);
  VFLOAT_subtract(gsv, &v[0], &v[1], &r);
  VFLOAT_multiply(gsv, &v[0], &v[1], &r);
  VFLOAT_divide(gsv, &v[0], &v[1], &r);
  VFLOAT_cmp(gsv, &v[0], &v[1]);
  return 0;
}
