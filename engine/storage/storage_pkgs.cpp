// The storage layer's registration list: the base layer's list, then every
// storage package that joins start-up, in this order. Runs once per
// process. Contract in engine/base/kernel/pkg.h.
#include "engine/storage/storage_pkgs.h"

#include <mutex>

#include "engine/base/kernel/pkg.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vfloat.h"

void ZelStoragePackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZelBasePackages();
    VFLOAT_register_str();    // "%f" of the formatter reads portable numbers
    VCT_register_package();   // containers and the block cache
    VDB_register_package();   // databases and the message catalogue reader
  });
}
