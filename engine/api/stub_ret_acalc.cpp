// Stand-in for a queued retrieval step: fails with a clear message. Goes
// when retrieval lands.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

int RetEngAcalc(_GsvRec* gsv, ZelSearchRec*) {
  return MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "Retrieval");
}
