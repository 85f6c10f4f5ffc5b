// Stand-in for a search's retrieval step over its collections: runs the
// retrieval installed with ZelSearchSetRetrieval (tests install a fake),
// else fails with a clear message. Goes when retrieval over the partitions
// of open collections lands.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

namespace {
ZelRetrievalFn g_retrieval = nullptr;
}

void ZelSearchSetRetrieval(ZelRetrievalFn fn) { g_retrieval = fn; }

int RetEngAcalc(_GsvRec* gsv, ZelSearchRec* search) {
  if (g_retrieval) return g_retrieval(gsv, search);
  return MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "Retrieval");
}
