// Fuzz harness of work files. The input is the text of a "work/*.wrk";
// when it reads whole, its submits are written into a transaction file,
// which must read back with the same submits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv) return 0;
  TrnFile f;
  std::vector<std::string> withdrawn;
  if (zelTrnWorkParse(gsv, reinterpret_cast<const char*>(data), size, "t0000001", 1700000000, &f,
                      &withdrawn) != 0) {
    if (!f.submits.empty()) std::abort();  // a bad work file gives nothing
    return 0;
  }
  std::string text;
  zelTrnDumpZelTrnFile(gsv, f, ZEL_ACCESS_PLAIN, &text);
  TrnFile g;
  if (zelTrnFileParse(gsv, text.data(), text.size(), &g) != 0) std::abort();
  if (g.submits.size() != f.submits.size()) std::abort();
  for (size_t i = 0; i < f.submits.size(); i++)
    if (g.submits[i].item != f.submits[i].item || g.submits[i].type != f.submits[i].type) std::abort();
  return 0;
}
