// The base layer's registration list: every package of engine/base that
// joins start-up, registered explicitly and in this order (within one
// start-up phase, registration order is start order). UTL_init calls the
// list; it runs once per process. Contract in pkg.h.
#include <mutex>

#include "engine/base/config/cdb.h"
#include "engine/base/config/pref.h"
#include "engine/base/config/sw.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/text/date.h"

void ZelBasePackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    IO_register_package();   // files, install-tree search, existence cache
    CDB_register_package();  // configuration value types
    SW_register_package();   // start-up switch parser
    PREF_register();         // preferences, date formats, utility prefs
    VDATE_register_package();
    DRVR_register_package();
  });
}
