// Fuzz harness of stop-word lists (".stp" / ".go" files): the input is the
// list. It is compiled as a stop list and as a go list; when it compiles,
// every line made only of lower-case letters must be a stop word of the
// stop list and an indexed word of the go list, and a few fixed words are
// asked of both.
#include <cstdint>
#include <string>

#include "engine/index/fwstop.h"
#include "fuzz/fuzz_util.h"

namespace {

bool Plain(const std::string& w) {
  if (w.empty() || w.size() > 100) return false;
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

void Check(_GsvRec* gsv, const std::string& path, const std::string& text, bool go) {
  FwStops st;
  if (FWSTOP_load(gsv, &st, path.c_str(), go, false) == 0) {
    size_t at = 0;
    while (at <= text.size()) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (Plain(line) && FWSTOP_is_stop(gsv, &st, line.data(), line.size()) != (go ? 0 : 1))
        __builtin_trap();  // a listed plain word must match whole
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    for (const char* w : {"the", "a", "", "zz9", "Fox"}) FWSTOP_is_stop(gsv, &st, w, std::string(w).size());
  }
  FWSTOP_free(gsv, &st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size > 4096) return 0;
  std::string path = zelfuzz::ScratchPath("f.stp");
  zelfuzz::WriteFile(path, data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  Check(gsv, path, text, false);
  Check(gsv, path, text, true);
  zelfuzz::ClearScratch();
  return 0;
}
