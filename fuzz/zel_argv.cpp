// Fuzz harness: an engine command string, as an application hands it to
// ZelSessionNew with a negative argument count, split into words in place
// by zelMakeArgv. Every word must lie inside the buffer and be terminated,
// and the vector must end with a null.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/api/zel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf(reinterpret_cast<const char*>(data), size);
  buf.resize(strnlen(buf.c_str(), size));  // a C string ends at its NUL
  const char* lo = buf.data();
  const char* hi = lo + buf.size() + 1;
  char* argv[41];
  int n = zelMakeArgv(nullptr, buf.data(), argv, 40);
  if (n < -2 || n > 40) abort();
  int words = n < 0 ? 39 : n;
  for (int i = 0; i < words && argv[i]; i++) {
    if (argv[i] < lo || argv[i] >= hi) abort();
    if (!memchr(argv[i], 0, size_t(hi - argv[i]))) abort();
  }
  if (n >= 0 && argv[n] != nullptr) abort();
  return 0;
}
