// The index layer's registration list: the storage layer's list, then every
// index package that joins start-up or keeps state per kernel record, in
// this order (one register call per line). Runs once per process. Contract
// in engine/base/kernel/pkg.h.
#include "engine/index/index_pkgs.h"

#include <mutex>

#include "engine/index/chr.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/flt.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/storage/storage_pkgs.h"

void ZelIndexPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZelStoragePackages();
    CHR_register_package();
    FLT_register_package();
    DSTR_register_package();
    PART_register();
    DLST_register();
    PrtKeyRegister();  // document-list type 5 "PartitionKey"
    DFLD_register();
    DYL_register();
    DOCPIPE_register();
  });
}
