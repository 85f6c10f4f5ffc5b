// Collections inside the interface layer: the index object behind a
// collection handle, its directory layout, its partition list and
// descriptors, about files, document keys, virtual collections, file
// utilities, the lock dispatch and the system log.
//
// Directory of a collection P (kinds 1 and 5):
//   P/style    style.ddd, style.did, style.pdd (required), style.plc, ...
//   P/pdd      partition descriptors "NNNNNNNN.pdd" (newest highest),
//              P/pdd/temp.pdd
//   P/parts    partitions "NNNNNNNN" (eight digits)
//   P/work P/trans (data.trn, temp.trn) P/morgue P/temp P/cardaidx
//   P/assists  word lists "NNNNNNNN.wld", about files "NNNNNNNN.abt"
//   P/collectn.lck, P/collectn.stp, P/sysinfo.log, P/sysinfo.lck
// Every name is at most 255 characters: a collection path is at most 235.
// Revision and partition numbers are eight decimal digits and wrap after
// 99999999.
//
// Readers of an open collection (searches, document reads, the work
// machinery) use:
//   ZelCollectionParts(coll)  the partition list, in descriptor order;
//                             each entry's `part` is the open partition
//                             (engine/index/part.h), `first` its first
//                             document id and `count` its documents;
//   ZelPddRefresh(coll)       brings the list up to date with the newest
//                             descriptor (cheap when nothing changed);
//   ZelIdxName(coll, "pdd")   a name of the layout.
// Opening and closing go through ZelCollectionOpen / ZelCollectionClose
// (zel.h) or their workers IZelCollectionOpen / IZelCollectionClose.
#ifndef ZEL_ENGINE_API_ZELCOLL_H
#define ZEL_ENGINE_API_ZELCOLL_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"

struct Partition;
struct PolicyMode;
struct OSTR;

// One partition of a collection's list (descriptor order).
struct ZelPddPart {
  ZelPddPart* next;
  uint32_t number;   // the root of the partition's name, read as decimal
  uint32_t first;    // first document id (collection bits included)
  Partition* part;   // the open partition, null while not open
  uint32_t date;     // descriptor file date of the open partition (VDATE)
  int64_t ddd_ns;    // its document database's modification time (ns)
  int64_t did_ns;    // its word index's modification time (ns): written
                     // once, when the partition is built
  uint16_t count;    // documents
  uint8_t no_merge;  // ends a merge candidate
  char* path;        // partition path (kinds 2 and 4), else null
  // Bytes of its documents table, word index and postings as the last merge
  // planning found them (0: not known); a merge keeps their sums within
  // what one file of each can hold.
  int64_t ddd_bytes, did_bytes, fwd_bytes;
};

enum : int { ZEL_MAX_COLLS = 128, ZEL_PATH_MAX = 235, ZEL_NAME_MAX = 255 };
enum : long { ZEL_REV_MAX = 99999999 };
// ZelPddRefresh results.
enum : int { ZEL_PDD_OK = 0, ZEL_PDD_DOWN = 1, ZEL_PDD_REPAIR = 2, ZEL_PDD_BAD = 3 };

// --- Index object (zelidx.cpp, zelidxopen.cpp) -------------------------------

// "P/<name>" of a collection directory.
std::string ZelIdxName(const ZelCollectionRec* coll, const char* name);
// P/style/style.<ext> into buf (256 bytes). 0, or -2 when it would not fit.
int ZelIdxStyleFile(const ZelCollectionRec* coll, const char* ext, char* buf);
// True when the path names a map file: it begins with "@" or its extension
// is "clm" (any case).
bool ZelIdxIsMapFile(const char* path);
// The open collection of the engine whose canonical name is `name` (exact
// comparison), or null.
ZelCollectionRec* ZelIdxFindOpen(ZelEngineRec* engine, const char* name);
// The canonical name of `path` (absolute, symbolic links resolved for the
// part that exists). Empty on failure.
std::string ZelIdxCanonical(const char* path);
// Opens (or creates) the index object. 0, 1 (already open: the existing
// object), 10 (down, under repair or unreadable descriptor), 14 (read-only
// stub gateway), -2.
int ZelIdxOpen(ZelSessionRec* session, ZelCollectionRec** out, const _ZelCollectionOpenArg* arg,
               const char* style_dir, int create);
// -12 when not open; 0, or -2 when releasing failed.
int ZelIdxClose(ZelCollectionRec* coll);
// The close asked inside an application callback: the object goes to the
// engine's deferred-free list (`closing` ZEL_CLOSE_DEFERRED) and is closed
// by the next flush of that list. -12 when not open, else 0.
enum : uint8_t { ZEL_CLOSE_DEFERRED = 2 };
int ZelIdxCloseDeferred(ZelCollectionRec* coll);
// 0 when `path` is a collection of any kind, else -2.
int ZelIdxTest(ZelEngineRec* engine, const char* path);
int ZelIdxSetSvcLevel(ZelCollectionRec* coll, int level);
// 0 when the directory exists or was made (*created = 1), else -2.
int ZelIdxDirectory(_GsvRec* gsv, const char* path, int create, int* created);
int ZelIdxChkDirs(ZelCollectionRec* coll, int create, int* created, int service);
// Takes the lowest free collection number (message -26613 when all are in
// use). 0 / -2.
int zelIdxNumber(ZelEngineRec* engine, ZelCollectionRec* coll);
// True for a directory "*.ft" (any case) holding "partind.pdd".
bool zelIdxIsOldIndex(const char* path);
// The partition descriptor a preferences file names ("part_index" along
// "data_path"). 0, or -2 (with `report`, message -26402 when it names
// none).
int zelIdxPrefsDescriptor(_GsvRec* gsv, const char* path, std::string* desc, int report);
// Registers the collection free worker (handle type 3).
void ZelCollRegister();

// --- Collections at the interface (zelcollapi.cpp) ---------------------------

int IZelCollectionOpen(_GsvRec* gsv, ZelSessionRec* session, ZelCollectionRec** out,
                       const _ZelCollectionOpenArg* arg);
// Opens the collection `path` on the session with the defaults (create
// when `create` is 11); the creation record's collection. 0 or a status.
int IZelCollectionOpen(_GsvRec* gsv, ZelSessionRec* session, ZelCollectionRec** out,
                       const char* path, int create);
int IZelCollectionClose(_GsvRec* gsv, ZelCollectionRec* coll);
int IZelCollectionSubmit(_GsvRec* gsv, ZelCollectionRec* coll, const _ZelCollectionSubmitArg* arg);
int IZelCollectionGetInfo(_GsvRec* gsv, ZelCollectionRec* coll, const _ZelCollectionGetInfoArg* arg,
                          _ZelCollectionGetInfoOut** out);
int IZelCollectionFromPath(_GsvRec* gsv, ZelSessionRec* session, const char* path,
                           ZelCollectionRec** out);
// The work machinery installs the work-file writer (submit type 1-6, the
// items, the three extra numbers in writer order) and the synchronous
// preparation; without a writer a submit fails with a clear message.
typedef int (*ZelSubmitWriterFn)(ZelCollectionRec* coll, int type, const char* const* items,
                                 int count, uint32_t first, uint32_t second, uint32_t last);
typedef int (*ZelPrepTillDoneFn)(ZelCollectionRec* coll);
void ZelSetSubmitWriter(ZelSubmitWriterFn writer, ZelPrepTillDoneFn prep);
int IZelCollectionSetInfo(_GsvRec* gsv, ZelCollectionRec* coll,
                          const _ZelCollectionSetInfoArg* arg);
// The partition list of an open collection (null when it has none).
inline ZelPddPart* ZelCollectionParts(ZelCollectionRec* coll) { return coll->parts; }

// --- Partition descriptors (zelpdd.cpp, zelmerge.cpp) ------------------------

int ZelPddRefresh(ZelCollectionRec* coll);
// Reads the newest descriptor into the list whatever the collection's
// state, which it leaves as it was: the recovery checks the partitions of
// a collection that is down or under repair, which a refresh would leave
// with no list at all. A listed partition that does not open leaves its
// entry unopened (a refresh fails on it). A ZelPddRefresh result (never 1
// or 2).
int ZelPddReadNewest(ZelCollectionRec* coll);
// 1 when the descriptor's date differs from the one of the last refresh.
int ZelPddIsModified(ZelCollectionRec* coll);
// Writes the current list as descriptor `path` (the revision grows by
// `increment`), then refreshes. 0 / -2.
int ZelPddBuild(ZelCollectionRec* coll, const char* path, int increment);
// Appends the partitions (full names, null-ended) as a new revision.
int ZelPddBuildAdd(ZelCollectionRec* coll, const char* const* names);
// Removes the named partitions as a new revision.
int ZelPddBuildDelete(ZelCollectionRec* coll, const char* const* names);
// Replaces the run of listed partitions by `name` as a new revision.
int ZelPddBuildMerge(ZelCollectionRec* coll, const char* name, const char* const* names);
int ZelPddTouchPdds(ZelCollectionRec* coll);
// The security check of every open partition: one whose document database
// changed since the last look loses its cached "$SECURITY" values and is
// read again. 0 / -2.
int ZelPddCheckSecurity(ZelCollectionRec* coll);
// Newest "????????.pdd" of the collection into `out` (IO_PATH_SIZE); empty
// when none. 0 / -2.
int ZelPddLastName(ZelCollectionRec* coll, char* out);
// The next revision name. 0 / -2.
int ZelPddNewName(ZelCollectionRec* coll, char* out);
int ZelPddNone(ZelCollectionRec* coll, const char* name);
// Closes the partitions of the list and frees it.
void ZelPddDrop(ZelCollectionRec* coll);
// Highest partition number plus one (0 after 99999999).
long ZelPickNextPart(ZelCollectionRec* coll);
// Opens the collection's newest span word list in place of the one it
// holds (none when there is no usable list); with `when_stale`, only
// when the held list is not the newest. ZelPddSpanWLDrop lets it go.
void ZelPddSpanWL(ZelCollectionRec* coll, int when_stale);
void ZelPddSpanWLDrop(ZelCollectionRec* coll);
void ZelPddDump(ZelCollectionRec* coll);

// Merge planning over a list with the mode's limits: the chosen entries
// (list order) and their document sum. Empty when nothing is worth merging.
void ZelPddPlan(const ZelPddPart* list, const PolicyMode* mode,
                std::vector<const ZelPddPart*>* chosen, long* docs);
// The runs of a list (start index, length) for maxdocs.
void zelPddRuns(const std::vector<const ZelPddPart*>& list, long maxdocs,
                std::vector<std::pair<size_t, size_t>>* runs);
// ZelPddMerge: the plan as full partition names (null-ended), their count
// and document sum; 0 with no names when nothing is chosen. -2 on memory.
int ZelPddMerge(ZelCollectionRec* coll, char*** names, int* count, long* docs);
void ZelPddMergeFree(ZelEngineRec* engine, char** names, int count);

// Revision helpers over "????????.<ext>" in `dir`: the newest number (-1
// none, -2 failure) and the next one (1 when none, 0 after 99999999).
long ZelRevLast(_GsvRec* gsv, const char* dir, const char* ext);
long ZelRevNext(_GsvRec* gsv, const char* dir, const char* ext);
std::string ZelRevName(const char* dir, long rev, const char* ext);

// --- File utilities (zelutl.cpp) ------------------------------------------------

// Creates "<dir>/t%7.7lx.<ext>" exclusively; the handle (0 on failure,
// message -26357). `buf` (256 bytes) receives the name.
uint32_t ZelUtlUniqueFD(ZelCollectionRec* coll, char* buf, const char* dir, const char* ext);
// The same, but closes the file: 0 / -2.
int ZelUtlUniqueFilename(ZelCollectionRec* coll, char* buf, const char* dir, const char* ext);
int ZelUtlSafeClose(_GsvRec* gsv, uint32_t* handle);
// Null-ended full partition names in list order. 0, or -2 (message -26624).
int ZelUtlPartsToInfoLst(ZelCollectionRec* coll, char*** names, int* count);
// Frees `count` names (negative: up to the null) and the array.
void ZelUtlInfoLstFree(ZelEngineRec* engine, char** names, int count);
// 0 when the free kilobytes reach the mode's min_disk_free, else -26619, -2.
int ZelUtlCheckDiskSpace(ZelCollectionRec* coll);
// Every failure reported with -26591; -2 when any.
int ZelUtlCheckPermissions(ZelCollectionRec* coll);

// --- About files (zelabout.cpp) ---------------------------------------------------

// Loads the newest about file (kinds 2 and 4: the made-up records). 0 / -2.
int ZelIdxAboutLoad(ZelCollectionRec* coll);
// Merges `records` into the newest about file and installs the result
// (directly when the collection was created in this open, else through
// the work queue). With `bootstrap` writes the first file instead. 0 / -2.
int ZelIdxAboutSubmit(ZelCollectionRec* coll, int count, ZelAboutRec* const* records,
                      int bootstrap);
// Writes the merged about text to `out`: 0, or 1 when there is no about
// file (nothing written), -2.
int ZelIdxAboutWriteCDB(ZelCollectionRec* coll, std::string* out, int count,
                        ZelAboutRec* const* records, int internal);
// Writes the first about file as `name` (temporary) and installs it.
int ZelIdxAboutBootstrap(ZelCollectionRec* coll, const char* name);
// Installs `name` as the next about revision and touches them all. 0 / -2.
int ZelPrepBuildAbout(ZelCollectionRec* coll, const char* name);
// Newest about name into `out` (empty when none). 0 / -2.
int ZelIdxAboutLastName(ZelCollectionRec* coll, char* out);
// Copies of an application's records (engine strings) with the external
// names and values imported through `charmap` (a VduCharMap; null: as
// they are); the names are kept as given, and a record without one stays
// null. *out null for none. 0 / -2.
int ZelIdxAboutImport(ZelEngineRec* engine, void* charmap, int count, ZelAboutRec* const* records,
                      ZelAboutRec*** out);
// Copies of the collection's loaded records with the external names and
// values exported through its session's character map. 0 / -2.
int ZelIdxAboutExport(ZelEngineRec* engine, ZelCollectionRec* coll, uint16_t* count,
                      ZelAboutRec*** out);
// Frees a copied record array.
void ZelIdxAboutFree2(ZelEngineRec* engine, int count, ZelAboutRec** records);
int ZelAdminMakeBadKeyCB(ZelCollectionRec* coll, int count, const char* const* keys);
// Queues the about change `file` as ABOUT work: installed by the work
// machinery, which installs the hook; without it the file is installed at
// once. 0 / -2.
typedef int (*ZelAboutQueueFn)(ZelCollectionRec* coll, const char* file);
void ZelSetAboutQueue(ZelAboutQueueFn fn);

// --- Document keys (zelkey.cpp) -----------------------------------------------------

int ZelKeyCmp(ZelEngineRec* engine, const char* a, const char* b);
// One position per key: the id and whether it was found.
struct ZelKeyPos {
  uint32_t id;
  uint8_t found;
};
// Maps keys to document ids over the engine's open partitions (only those
// of `coll` when given). 0, or -2 (memory; outputs cleared).
int ZelKeyMap(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* keys, int count,
              uint32_t** ids, int* found, ZelKeyPos** positions, int report);
void ZelKeyMapFree(ZelEngineRec* engine, uint32_t* ids, int found, ZelKeyPos* positions);
// The security test of a document (its "_SECURITY" value) for the session;
// installed by the query layer's user. Without it every document passes.
typedef int (*ZelKeySecurityFn)(ZelSessionRec* session, long security);
void ZelSetKeySecurity(ZelKeySecurityFn fn);

// --- Virtual collections (zelmap.cpp) ---------------------------------------------

// Reads the map file of a kind-3 object and opens its children. 0 / -2.
int zelIdxMapFileParse(ZelCollectionRec* coll, const char* path);
// Leaf collections (online, not virtual) in order; with a null array only
// the count.
int zelIdxMapGetLeafColl(ZelCollectionRec* coll, ZelCollectionRec** out, int* count);
// GetInfo's children at `depth`; freed by zelIdxMapGetInfoFree.
int zelIdxMapGetInfo(ZelCollectionRec* coll, int depth, uint16_t* count, ZelCollectionChild*** out);
void zelIdxMapGetInfoFree(ZelEngineRec* engine, ZelCollectionChild** children);

// --- Locks and the system log (zellock.cpp) ----------------------------------------

enum : int {
  ZEL_LOCK_CREATE = 1,
  ZEL_LOCK_DELETE = 2,
  ZEL_LOCK_EXISTS = 3,
  ZEL_LOCK_SET = 4,
  ZEL_LOCK_RESET = 5,
  ZEL_LOCK_TEST = 6,
};
struct _ZelLockCBArg {
  ZelRecHeader h;
  ZelCollectionRec* collection;
  ZelSessionRec* session;
  int32_t op;
  const char* path;
  const char* app_path;
  uint16_t wait;
};
int ZelLockCallCB(ZelCollectionRec* coll, const char* path, int wait, int op);
int ZelLockDefault(_GsvRec* gsv, const _ZelLockCBArg* arg);
int ZelLockNoop(intptr_t arg, intptr_t rec);
int ZelSysLogPuts(ZelCollectionRec* coll, const char* tag, int number, const char* line);
int ZelSysLogClnUp(ZelEngineRec* engine, ZelCollectionRec* coll);

#endif  // ZEL_ENGINE_API_ZELCOLL_H
