// Fuzz harness of date import: the first byte picks the rule list (MDY,
// DMY or YMD), the rest is date text for VDATE_import, XDATE_import and
// VDATE_parse_tm. A date that imports must also export.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/text/date.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size == 0) return 0;
  static const char* const kRules[] = {"MDY", "DMY", "YMD"};
  VDATE_rules_init(gsv, kRules[data[0] % 3]);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text.resize(strlen(text.c_str()));
  char buf[256];
  VDATE v = 0;
  if (VDATE_import(gsv, text.c_str(), &v) == 0 && v != 0) {
    if (VDATE_export(gsv, "$Dy $Mon $dd $hh24:$mi:$ss $yyyy", v, buf, sizeof buf) != 0) __builtin_trap();
  }
  XDATE x = 0;
  if (XDATE_import(gsv, text.c_str(), &x) == 0 && x != 0) {
    if (XDATE_export(gsv, "$dd $Mon $yyyy $hh24:$mi", x, buf, sizeof buf) != 0) __builtin_trap();
  }
  VDATE_tm tm{};
  VDATE_parse_tm(gsv, text.c_str(), &tm);
  return 0;
}
