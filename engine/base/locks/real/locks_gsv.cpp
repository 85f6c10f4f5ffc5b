// Reads the kernel record's multi-task flag for the lock library.
#include "engine/base/locks/real/locks_gsv.h"

bool LocksGsvMultiTask(_GsvRec* gsv) {
  // The kernel record layout is not available yet; treat a given record as
  // single-task (the package is refused, as for every start-up today).
  (void)gsv;
  return false;
}
