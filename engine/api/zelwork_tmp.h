// Stand-ins for the unit run steps until their own header lands; this file
// goes then.
#ifndef ZEL_ENGINE_API_ZELWORK_TMP_H
#define ZEL_ENGINE_API_ZELWORK_TMP_H

#include <cstdint>

#include "engine/base/drivers/zelsvc.h"

// Declaring the two types is enough here because the functions below take them only by pointer;
// code that reads their fields needs the full definitions.
struct TrnUnit;
struct TrnFile;

int ZelPrepBuildKeys(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* const* keys, int count, int pct_from, int pct_to);
// The body reads no input and writes through next, left and docs without a null check, so all
// three must point to real storage. They come back as -1, 0 and 0: no offset to continue from, no
// records left, no documents built.
int ZelPrepBuildMeta(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* file, int64_t start, int64_t remaining, int64_t* next,
                     int64_t* left, int64_t* docs, int pct_to);
int ZelPrepBuildPdd(ZelCollectionRec* coll, long partition, int update);
int ZelPrepDelete(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* items,
                  int count, int immediate, int by_id);
int ZelPrepDeleteMeta(ZelEngineRec* engine, ZelCollectionRec* coll, const char* file);
int ZelPrepMerge(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                 int count, long target, long second);
int ZelPrepMergePdd(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                    int count, long target);
// Sets *names to null and *count to 0 whatever squeeze is, so both pointers must be valid and the
// caller gets no list to free.
int ZelPrepOptimizeCheck(ZelCollectionRec* coll, char*** names, int* count, int squeeze);
int ZelPrepOptimize(ZelEngineRec* engine, ZelCollectionRec* coll, TrnUnit* unit, int squeeze);
int ZelPrepOptimizePdd(ZelCollectionRec* coll, TrnFile* file, TrnUnit* unit, int squeeze);
int ZelPrepBuildWords(ZelEngineRec* engine, ZelCollectionRec* coll);
int ZelPrepReap(ZelEngineRec* engine, ZelCollectionRec* coll);
// Returns 0 for either value of check_only and leaves the collection untouched.
int ZelRecoverCollection(ZelEngineRec* engine, ZelCollectionRec* coll, int check_only);
int ZelRecoverIdxGoAway(ZelCollectionRec* coll, int detach);
int ZelRecoverPddInstallError(ZelEngineRec* engine, ZelCollectionRec* coll);

#endif  // ZEL_ENGINE_API_ZELWORK_TMP_H
