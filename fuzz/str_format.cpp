// Fuzz harness of the formatter and scanner. The input is split at its
// first newline: the first part is a format, the rest a text. The format
// goes through STR_format over fixed typed arguments (integers of both
// widths, texts, a portable number, a stamp, a null pointer), with a
// positional "%$$" error number available, into a small and a large
// buffer; then through STR_scan of the text into fixed typed targets.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/base/text/str.h"
#include "engine/storage/vfloat.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nl = all.find('\n');
  std::string fmt = all.substr(0, nl);
  std::string text = nl == std::string::npos ? std::string() : all.substr(nl + 1);
  fmt.resize(std::strlen(fmt.c_str()));
  text.resize(std::strlen(text.c_str()));

  VFLOAT num;
  VFLOAT_from_long(gsv, -12345, &num);
  uint32_t stamp = 0x7FFF1234u;
  const StrArg args[] = {StrArg(42), StrArg(-7L), StrArg(4000000000u), StrArg("text"),
                         StrArg(static_cast<const VFLOAT*>(&num)), StrArg(&stamp),
                         StrArg(nullptr), StrArg(static_cast<long long>(1) << 40),
                         StrArg(""), StrArg('x')};
  StrFmtErrno err{2, "No such file", 0};
  char small[8], large[512];
  STR_format(gsv, small, sizeof small, fmt.c_str(), args, 10, &err);
  STR_format(gsv, large, sizeof large, fmt.c_str(), args, 10, &err);
  STR_format(gsv, large, sizeof large, fmt.c_str(), args, 2, nullptr);

  short sh = 0;
  int in = 0;
  long lg = 0;
  char word[16];
  VFLOAT vf;
  const StrScanArg targets[] = {StrScanArg(&sh), StrScanArg(&in), StrScanArg(&lg),
                                StrScanArg(word), StrScanArg(static_cast<void*>(&vf)),
                                StrScanArg(&in)};
  STR_scan(gsv, text.c_str(), fmt.c_str(), targets, 6);
  return 0;
}
