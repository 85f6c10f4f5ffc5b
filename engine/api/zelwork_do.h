// What work units do to a collection, and collection recovery: the
// do-functions the unit dispatch (ZelDoWork) calls for each unit type, the
// commit-step descriptor builders, the choosers the unit finder asks, the
// housekeeping pass and the recovery entry points.
//
// Partitions: a unit's target number N names P/parts/NNNNNNNN (.ddd, .did);
// a build writes it whole or deletes what it wrote. Nothing a unit builds
// is visible until its commit installs a new descriptor.
//
// Descriptor contract with the commit step: ZelPrepBuildPdd,
// ZelPrepMergePdd and ZelPrepOptimizePdd write the next descriptor to the
// temporary name P/pdd/temp.pdd and install nothing; the commit installs
// temp.pdd and temp.trn together (and recovery renames a temp.pdd left
// behind beside a temp.trn). Partitions replaced by a merge or optimise are
// touched with merge markers ("NNNNNNNN.mrg") at that point: housekeeping
// only removes partitions that no descriptor lists, so an early marker is
// harmless.
//
// Optimising keeps no state between run and commit: the temporary result of
// the i-th partition of a unit with target T and n partitions is
// P/parts/tXXXXXXX (seven lower-case hex digits of T - n + 1 + i); a missing
// result means the partition had nothing left (squeeze).
//
// Results: 0 success, -2 failure already reported, unless said otherwise.
#ifndef ZEL_ENGINE_API_ZELWORK_DO_H
#define ZEL_ENGINE_API_ZELWORK_DO_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"

// Progress of a build: the first and last percentage it reports and the
// work type of the reports (0 add, 1 update, 2 delete, 3 merge, 7 words).
struct PrepProgress {
  int16_t start;
  int16_t end;
  int32_t work_type;
};

// --- Building partitions, bulk files and deletes ------------------------------

// ADD / UPDATE: builds partition `partition` from `count` document keys.
// With `built`, a partition that does not fit its files (a packed file
// full) is built again from the first half of the keys, and so on, as a
// bulk build is; *built says how many of the keys it holds (the rest are
// the caller's to hand on). Without, it holds them all or the build fails.
int ZelPrepBuildKeys(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* const* keys, int count, const PrepProgress* progress,
                     int* built = nullptr);
// BULKADD / BULKUPDATE: builds partition `partition` from the bulk file,
// reading from byte `start`, at most `remaining` records (0: up to the
// mode's max_new_docs). *next_start: where a following unit continues (-1
// when the file is done), *still_remaining: the records it still has to do
// (-1 with *next_start -1 when the file was missing or held nothing),
// *done: documents built (0: the commit adds no partition). A missing bulk
// file succeeds with a warning.
int ZelPrepBuildMeta(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* bulk_file, int64_t start, int64_t remaining, int64_t* next_start,
                     int64_t* still_remaining, long* done, const PrepProgress* progress);
// Commit of a build: partition `partition` added to the current list as
// P/pdd/temp.pdd; with `update` the older versions of its keys are deleted
// first.
int ZelPrepBuildPdd(ZelCollectionRec* coll, long partition, int update);
// DEL / DELBYID: clears documents by key or by local decimal id (ids
// outside 0..2^24-1 are skipped with a message); by key, the documents
// found are submitted again as one DELBYID work item of "%010lu" ids.
// `immediate` is set when the unit runs (unknown keys are reported then,
// with error_on_bad_update).
int ZelPrepDelete(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* items, int count,
                  int immediate, int by_id);
// BULKDELETE: the whole bulk file in one unit; *next_start -1, and
// *still_remaining 0 (-1 when the file was missing).
int ZelPrepDeleteMeta(ZelEngineRec* engine, ZelCollectionRec* coll, const char* bulk_file,
                      int64_t start, int64_t remaining, int64_t* next_start,
                      int64_t* still_remaining);

// Writes the descriptor of the partitions `numbers` (list order) as
// P/pdd/temp.pdd with the next revision number; nothing is installed.
int ZelPrepWritePdd(ZelCollectionRec* coll, const std::vector<long>& numbers);
// Removes every file "<base>.*" of a partition (an earlier attempt's, or a
// failed one's).
void ZelPrepRemovePart(_GsvRec* gsv, const std::string& base);

// --- Merging, optimising and word lists -------------------------------------

// MRG: merges the partitions (full names, list order) into `target`;
// `second` is the unit's second number (the documents of the plan).
int ZelPrepMerge(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                 int count, long target, long second);
// Commit of a merge: `target` in place of the sources as P/pdd/temp.pdd;
// the sources get merge markers.
int ZelPrepMergePdd(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                    int count, long target);
// The partitions (full names, list order, at most merge_maxparts) a SQUEEZE
// (`squeeze` 1: holding deleted documents) or DEFRAG (0: not optimised)
// unit should take; *names null and *count 0 when none qualifies. Freed
// with ZelUtlInfoLstFree(engine, names, count).
int ZelPrepOptimizeCheck(ZelCollectionRec* coll, char*** names, int* count, int squeeze);
// SQUEEZE / DEFRAG run over the unit's partitions; `target` is the last of
// the unit's block of `count` numbers.
int ZelPrepOptimize(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                    int count, long target, int squeeze);
// Their commit: results renamed to target - count + 1 + i, the descriptor
// written as P/pdd/temp.pdd, replaced partitions marked.
int ZelPrepOptimizePdd(ZelCollectionRec* coll, const char* const* parts, int count, long target,
                       int squeeze);
// WORDS: writes the next "????????.wld" over the partitions' word indexes
// (nothing when the collection has none).
int ZelPrepBuildWords(ZelEngineRec* engine, ZelCollectionRec* coll);
// 1 when the collection's word list is out of date (none yet, or older
// than the current descriptor), else 0.
int ZelPrepWordsStale(ZelCollectionRec* coll);

// The folder above that of the engine's system carda set, when the set
// holds cardas (partitions then get carda indexes, named by XidIdxName,
// engine/query/xid.h); "" for none.
std::string ZelPrepSidSet(ZelCollectionRec* coll);
// The carda index of `partition` for that set (nothing without one). A
// failure is a warning and leaves the partition without an index: 0.
int ZelPrepSID(ZelCollectionRec* coll, long partition);

// Entry points kept for the engine's driver tables: each does nothing (the
// int ones return 0).
void ZelLoadStubs();
int ivmi(_GsvRec* gsv);
int DfldSendRngWr(_GsvRec* gsv);
int DfldSendRngRd(_GsvRec* gsv);
int DlstSendAccess(_GsvRec* gsv);

// --- Housekeeping -----------------------------------------------------------

// CLEAN: deletes superseded descriptors, word lists, about files, carda
// indexes and partitions by age against `now` (seconds, the pass's time).
// Partitions whose numbers are in `keep` (targets of units in the
// transaction file, partitions of running WORDS work) are never touched,
// nor are the files of P/temp named in `items` (the request files of
// submitted and running work, by file name). Does nothing while
// P/collectn.nrp exists. At most 1000 partitions a pass; the rest go on
// the next.
int ZelPrepReap(ZelEngineRec* engine, ZelCollectionRec* coll, int64_t now, const long* keep,
                int nkeep, const std::set<std::string>* items = nullptr);

// --- Recovery -----------------------------------------------------------------

// Checks the collection and, unless `check_only` and when its service level
// has 0x200, repairs it (bad files to P/morgue, the list cut to partitions
// that open, a new descriptor revision); a collection that cannot be
// repaired goes DOWN. 0 sound or repaired, -2 otherwise.
int ZelRecoverCollection(ZelEngineRec* engine, ZelCollectionRec* coll, int check_only);
// A descriptor install failed: reports it and recovers.
int ZelRecoverPddInstallError(ZelEngineRec* engine, ZelCollectionRec* coll);
// Drops what the engine holds of the collection (its documents in searches
// and fields, with `detach` also from the searches' collection arrays; its
// descriptor list; its partition sessions).
int ZelRecoverIdxGoAway(ZelCollectionRec* coll, int detach);
// Opens the partition's databases for checking: 0 sound; -3 / -4 damaged
// partition; -5 its carda index is damaged; -2 otherwise. With `quiet`
// off the causes of a failed open are reported (a partition just built is
// expected to open).
int ZelRecoverCheckPart(ZelCollectionRec* coll, long partition, bool quiet = true);
// Moves `from` to `to` by copying (nothing when `from` does not exist).
int ZelRecoverMvBadFile(ZelEngineRec* engine, const char* from, const char* to);

#endif  // ZEL_ENGINE_API_ZELWORK_DO_H
