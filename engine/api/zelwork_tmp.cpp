// Stand-ins for the unit run steps until they land: each does nothing and
// succeeds, so that units go through start, run and commit. This file goes
// when the real steps land.
#include "engine/api/zelwork_tmp.h"

int ZelPrepBuildKeys(ZelEngineRec*, ZelCollectionRec*, long, const char* const*, int, int, int) {
  return 0;
}
int ZelPrepBuildMeta(ZelEngineRec*, ZelCollectionRec*, long, const char*, int64_t, int64_t,
                     int64_t* next, int64_t* left, int64_t* docs, int) {
  *next = -1;
  *left = 0;
  *docs = 0;
  return 0;
}
int ZelPrepBuildPdd(ZelCollectionRec*, long, int) { return 0; }
int ZelPrepDelete(ZelEngineRec*, ZelCollectionRec*, const char* const*, int, int, int) {
  return 0;
}
int ZelPrepDeleteMeta(ZelEngineRec*, ZelCollectionRec*, const char*) { return 0; }
int ZelPrepMerge(ZelEngineRec*, ZelCollectionRec*, const char* const*, int, long, long) {
  return 0;
}
int ZelPrepMergePdd(ZelEngineRec*, ZelCollectionRec*, const char* const*, int, long) { return 0; }
int ZelPrepOptimizeCheck(ZelCollectionRec*, char*** names, int* count, int) {
  *names = nullptr;
  *count = 0;
  return 0;
}
int ZelPrepOptimize(ZelEngineRec*, ZelCollectionRec*, TrnUnit*, int) { return 0; }
int ZelPrepOptimizePdd(ZelCollectionRec*, TrnFile*, TrnUnit*, int) { return 0; }
int ZelPrepBuildWords(ZelEngineRec*, ZelCollectionRec*) { return 0; }
int ZelPrepReap(ZelEngineRec*, ZelCollectionRec*) { return 0; }
int ZelRecoverCollection(ZelEngineRec*, ZelCollectionRec*, int) { return 0; }
int ZelRecoverIdxGoAway(ZelCollectionRec*, int) { return 0; }
int ZelRecoverPddInstallError(ZelEngineRec*, ZelCollectionRec*) { return 0; }
