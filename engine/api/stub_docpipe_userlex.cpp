// Stand-in for the document pipeline's application lexer: refused with a
// clear message. Goes when the document pipeline lands.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

void* DOCPIPE_set_userlex(_GsvRec* gsv, ZelAnyFn, void*) {
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "An application lexer");
  return nullptr;
}
