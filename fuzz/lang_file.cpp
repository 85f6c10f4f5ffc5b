// Fuzz harness of language files and character maps: the first input
// byte chooses the reader (language file or character-map file) for the
// rest; a language file that reads is used to stem and compare words.
#include <cstdint>
#include <string>

#include "engine/base/text/stem.h"
#include "engine/index/chr.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size < 1 || size > 65536) return 0;
  std::string file = zelfuzz::ScratchPath("f.cfg");
  zelfuzz::WriteFile(file, data + 1, size - 1);
  if (data[0] % 2) {
    CMAP_parse(gsv, file.c_str(), nullptr);
  } else {
    StrCharset cs = *STR_cs(gsv);
    if (CHR_parse(gsv, file.c_str(), &cs) == 0 && cs.stemcpy) {
      char out[64];
      for (const char* w : {"hopping", "ab", "nationalities", "\xe9t\xe9"}) {
        int n = cs.ext[1]
                    ? LngStemTable(gsv, static_cast<StemTable*>(cs.ext[1]), out, w, sizeof out)
                    : cs.stemcpy(gsv, out, w, sizeof out);
        if (n < 0 || n >= int(sizeof out)) __builtin_trap();
      }
    }
  }
  zelfuzz::ClearScratch();
  return 0;
}
