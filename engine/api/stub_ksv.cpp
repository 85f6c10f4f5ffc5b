// Stand-in for the retrieval kernel of an instance: nothing to start or
// stop. Goes when the retrieval kernel lands.
#include "engine/api/zel_seams.h"

int KsvInit(_GsvRec*) { return 0; }
int KsvSvcInit(_GsvRec*, int) { return 0; }
void KsvSvcDestroy(_GsvRec*) {}
