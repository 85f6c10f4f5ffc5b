// Stand-in for opening a collection on a session: fails with a clear
// message. Goes when collections land.
#include "engine/api/zel_seams.h"
#include "engine/base/kernel/msg.h"

int IZelCollectionOpen(_GsvRec* gsv, ZelSessionRec*, ZelCollectionRec** out, const char*, int) {
  if (out) *out = nullptr;
  return MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "Opening a collection");
}
