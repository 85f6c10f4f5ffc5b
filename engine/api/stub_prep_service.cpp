// Stand-in for the preparation service: there is never collection work.
// Goes when collection service scheduling lands.
#include "engine/api/zel_seams.h"

int ZelPrepSvcSearch(ZelEngineRec*) { return 0; }

// 1: nothing to do.
int ZelPrepService(ZelEngineRec*) { return 1; }
