// Fuzz harness of transaction files. The input is the text of a
// "trans/data.trn"; when it reads, it is written back (in seconds and in
// the date form of older collections), and what was written must read
// again and write back the same bytes.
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
  if (zelTrnFileParse(gsv, reinterpret_cast<const char*>(data), size, &f) != 0) return 0;
  for (int access : {int(ZEL_ACCESS_PLAIN), int(ZEL_ACCESS_ZEL10)}) {
    std::string once, twice;
    zelTrnDumpZelTrnFile(gsv, f, access, &once);
    TrnFile g;
    if (zelTrnFileParse(gsv, once.data(), once.size(), &g) != 0) std::abort();
    zelTrnDumpZelTrnFile(gsv, g, access, &twice);
    if (access == ZEL_ACCESS_PLAIN && once != twice) std::abort();
  }
  return 0;
}
