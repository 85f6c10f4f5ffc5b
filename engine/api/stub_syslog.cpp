// Stand-in for the collection system log: lines are dropped. Goes when the
// system log lands.
#include "engine/api/zel_seams.h"

int ZelSysLogPuts(ZelCollectionRec*, const char*, int, const char*) { return 0; }
