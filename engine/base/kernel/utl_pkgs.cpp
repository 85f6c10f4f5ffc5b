// The foundation packages that join start-up through registration (file
// access, configuration types, preferences and switches, dates, drivers)
// register themselves from static objects in their own sources. A static
// library only links the objects a program refers to, so the kernel refers
// to one symbol of each here; UTL_init calls UtlBasePackages() to keep
// these references. (Registration itself stays with the static objects, so
// a program may still replace a hook, e.g. the switch parser, before
// UTL_init.)
#include "engine/base/config/cdb.h"
#include "engine/base/text/date.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/config/pref.h"
#include "engine/base/config/sw.h"
#include "engine/base/kernel/utl.h"

// Returns the number of packages referred to (never 0).
int UtlBasePackages() {
  static volatile const void* const refs[] = {
      reinterpret_cast<const void*>(&IO_initialize),  reinterpret_cast<const void*>(&CDB_initialize),
      reinterpret_cast<const void*>(&PREF_create),    reinterpret_cast<const void*>(&SW_utl_argparse),
      reinterpret_cast<const void*>(&VDATE_destroy),  reinterpret_cast<const void*>(&DRVR_destroy),
  };
  return int(sizeof refs / sizeof refs[0]);
}
