// Stand-in for the global carda set: naming one fails creation with a
// clear message. Goes when the global carda set lands.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

int ZelGblCardaNew(ZelEngineRec* engine, const char*) {
  return MSG_message(engine->gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "The global carda set");
}
