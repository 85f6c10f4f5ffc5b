// Stand-ins for the work units' do-functions and recovery until they land:
// each reports that it is not available and fails.
#include "engine/api/zel_engine.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"

namespace {
// The message is reached through the collection's session and engine, so a null collection or one
// without a session fails with a bare MSG_FAIL and no message. Otherwise the caller gets what
// MSG_message returns, with the name in `what` filling the message. The engine pointer itself is
// not checked.
int NotBuilt(ZelCollectionRec* coll, const char* what) {
  if (!coll || !coll->session) return MSG_FAIL;
  return MSG_message(coll->session->engine->gsv, MC_ERROR, MN_ZEL_NOT_BUILT, what);
}
}  // namespace

int (*zel_prep_step_hook)(int step) = nullptr;

int ZelPrepBuildKeys(ZelEngineRec*, ZelCollectionRec* c, long, const char* const*, int,
                     const PrepProgress*) {
  return NotBuilt(c, "ZelPrepBuildKeys");
}
int ZelPrepBuildMeta(ZelEngineRec*, ZelCollectionRec* c, long, const char*, int64_t, int64_t,
                     int64_t* ns, int64_t* rem, long* done, const PrepProgress*) {
  // The outputs are set before the failure is reported, so a caller that reads them anyway finds
  // -1, -1 and 0 instead of leftover values. Each pointer may be null.
  if (ns) *ns = -1;
  if (rem) *rem = -1;
  if (done) *done = 0;
  return NotBuilt(c, "ZelPrepBuildMeta");
}
int ZelPrepBuildPdd(ZelCollectionRec* c, long, int) { return NotBuilt(c, "ZelPrepBuildPdd"); }
int ZelPrepDelete(ZelEngineRec*, ZelCollectionRec* c, const char* const*, int, int, int) {
  return NotBuilt(c, "ZelPrepDelete");
}
int ZelPrepDeleteMeta(ZelEngineRec*, ZelCollectionRec* c, const char*, int64_t, int64_t,
                      int64_t* ns, int64_t* rem) {
  // As in ZelPrepBuildMeta, both results read -1 although the call fails.
  if (ns) *ns = -1;
  if (rem) *rem = -1;
  return NotBuilt(c, "ZelPrepDeleteMeta");
}
int ZelPrepMerge(ZelEngineRec*, ZelCollectionRec* c, const char* const*, int, long, long) {
  return NotBuilt(c, "ZelPrepMerge");
}
int ZelPrepMergePdd(ZelEngineRec*, ZelCollectionRec* c, const char* const*, int, long) {
  return NotBuilt(c, "ZelPrepMergePdd");
}
// Succeeds where its neighbours fail: the answer is a null list with a count of 0, and no message
// is raised. The collection is not touched.
int ZelPrepOptimizeCheck(ZelCollectionRec*, char*** names, int* count, int) {
  if (names) *names = nullptr;
  if (count) *count = 0;
  return 0;
}
int ZelPrepOptimize(ZelEngineRec*, ZelCollectionRec* c, const char* const*, int, long, int) {
  return NotBuilt(c, "ZelPrepOptimize");
}
int ZelPrepOptimizePdd(ZelCollectionRec* c, const char* const*, int, long, int) {
  return NotBuilt(c, "ZelPrepOptimizePdd");
}
int ZelPrepBuildWords(ZelEngineRec*, ZelCollectionRec* c) {
  return NotBuilt(c, "ZelPrepBuildWords");
}
// Answers 0 without looking at the collection or raising a message.
int ZelPrepWordsStale(ZelCollectionRec*) { return 0; }
int ZelPrepReap(ZelEngineRec*, ZelCollectionRec* c, int64_t, const long*, int) {
  return NotBuilt(c, "ZelPrepReap");
}
int ZelRecoverCollection(ZelEngineRec*, ZelCollectionRec* c, int) {
  return NotBuilt(c, "ZelRecoverCollection");
}
int ZelRecoverPddInstallError(ZelEngineRec*, ZelCollectionRec* c) {
  return NotBuilt(c, "ZelRecoverPddInstallError");
}
int ZelRecoverIdxGoAway(ZelCollectionRec* c, int) { return NotBuilt(c, "ZelRecoverIdxGoAway"); }
int ZelRecoverCheckPart(ZelCollectionRec* c, long) { return NotBuilt(c, "ZelRecoverCheckPart"); }
// Takes no collection, so NotBuilt has nothing to work from; it fails without a message.
int ZelRecoverMvBadFile(ZelEngineRec*, const char*, const char*) { return MSG_FAIL; }
