// Fuzz harness of collection preferences files (a collection path that
// names a plain file). The input is the preferences file; its partition
// descriptor is looked up along its data path, as the collection test and
// the collection open do.
#include <cstdint>
#include <string>

#include "engine/api/zelcoll.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelfuzz::ClearScratch();
  std::string path = zelfuzz::ScratchPath("c.prefs");
  zelfuzz::WriteFile(path, data, size);
  zelfuzz::Kernel kernel;
  if (!kernel.gsv()) return 0;
  std::string desc;
  zelIdxPrefsDescriptor(kernel.gsv(), path.c_str(), &desc, 1);
  return 0;
}
