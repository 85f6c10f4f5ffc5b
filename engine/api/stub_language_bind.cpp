// Stand-in for binding a language driver to a session: fails with a clear
// message. Goes when language binding lands.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

int ZelLanguageBind(ZelSessionRec* session, const char*) {
  return MSG_message(session->engine->gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "A language driver");
}
