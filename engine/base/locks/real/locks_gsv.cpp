// Reads the kernel record's multi-task flag for the lock library. Only the
// record's layout (a header) is used: the lock library links nothing of
// the engine.
#include "engine/base/locks/real/locks_gsv.h"

#include "engine/base/kernel/utl.h"

bool LocksGsvMultiTask(_GsvRec* gsv) { return gsv && gsv->multitask != 0; }
