// The retrieval engine: a search walks the collection's partitions in time
// order; for each it evaluates the match expression into document bits,
// the score expression into bytes (only for matched documents), sorts the
// partition's hits and loads them into the search's result list.
//
// The engine state holds scratch bit and byte vectors, grown to the
// largest partition searched and reused by every partition, and the
// evidence list of the partition being retrieved.
// Partitions come from a source (RetPartSource) in time order; a partition
// already in the search's processed map is counted, not evaluated again,
// and only the range still to search is searched.
//
// The load step (PretLoad) throttles merges and notifications to one per
// second (always at the end); a notifier answering nonzero stops the search
// after the current partition.
//
// A walk covers the partitions that exist when it begins (time keys up to
// the partition package's clock then); a partition opened while it runs is
// left to a later run unless the search covers every partition
// (`all_parts`). Documents in the collection (the source's total) become
// the result list's expected count, so its percent done follows the
// documents searched.
#ifndef ZEL_ENGINE_QUERY_RETENG_H
#define ZEL_ENGINE_QUERY_RETENG_H

#include <cstdint>
#include <map>
#include <vector>

#include "engine/query/evprog.h"
#include "engine/query/rsl.h"

// One partition handed to the engine: its evaluation view, its number and
// its first collection-wide document number.
struct RetPartInfo {
  EvPart* part = nullptr;  // null: the partition cannot be opened (skipped)
  uint32_t number = 0;
  uint32_t first_doc = 0;
  uint32_t time = 0;  // the partition's time key (0: not known, always covered)
};

// The partitions of a collection in time order.
class RetPartSource {
 public:
  virtual ~RetPartSource() = default;
  // The next partition: 1 with *out filled, 0 at the end, negative on error.
  virtual int Next(_GsvRec* gsv, RetPartInfo* out) = 0;
  // Partitions in the collection (for progress).
  virtual uint32_t Count() const = 0;
  // Documents in the collection (0: not known).
  virtual uint32_t Docs() const { return 0; }
};

// The processed-partition map of a search: partition number -> documents
// searched (from the partition's first document).
typedef std::map<uint32_t, uint32_t> PretProc;

PretProc* PretProcCreate();  // null when out of memory
void PretProcDestroy(PretProc* map);
// Records `docs` documents of `partition` as searched: 0, or -2.
int PretProcInsert(PretProc* map, uint32_t partition, uint32_t docs);
// Forgets a partition (it went away): 0, or 1 when it was not there.
int PretProcDelete(PretProc* map, uint32_t partition);
// The range of `partition` (of `count` documents) still to search: 0 with
// [*first, *first + *n), or 1 when it is fully searched.
int PretProcPending(const PretProc* map, uint32_t partition, uint32_t count, uint32_t* first,
                    uint32_t* n);

// Called after a merge: (argument, whether a partition was loaded);
// nonzero asks the search to stop.
typedef int (*RetNotifyFn)(void* arg, int loaded);

// What a search asks of the engine, and its counters.
struct RetSearch {
  EvProgNode* security = nullptr;  // null: none; else only its documents match
  EvProgNode* filter = nullptr;    // the same, within the security filter's
  EvProgNode* match = nullptr;   // null: every document matches
  EvProgNode* score = nullptr;  // null: hits score 100
  SortProg* sort = nullptr;     // null: by score, descending
  Rsl* list = nullptr;          // null: hits are counted only
  RetNotifyFn notify = nullptr;
  void* notify_arg = nullptr;
  uint8_t score_bytes = 1;  // bytes per document of the score
  uint8_t min_match = 0;    // above 0: the match is scored, and documents
                            // scoring below this are not considered
  bool no_stored_index = false;  // carda-index entries are neither read nor written
  bool all_parts = false;        // cover partitions opened while the walk runs
  const char* match_field = nullptr;  // a document field matching instead of `match`
  const char* score_field = nullptr;  // a document field scoring instead of `score`
  // Given: the document id of every hit loaded is appended here (each
  // partition's hits in document order), however few the list keeps.
  std::vector<uint32_t>* matched = nullptr;
  // counters
  uint32_t parts_done = 0, docs_done = 0, hits = 0;
  uint32_t parts_total = 0;
  uint32_t docs_total = 0;            // documents in the collection (0: not known)
  uint32_t time_lo = 0, time_hi = 0;  // time keys of the partitions covered
  bool stop = false;
  bool refused = false;  // the list refused a load: the search fails
  int status = 0;
  int64_t next_merge_ms = 0;  // bit 0: a merge happened since
  PretProc processed;
};

// Runs the search over every partition of `src`: 0, or -2 (status set).
int RetEngRun(_GsvRec* gsv, RetSearch* s, RetPartSource* src);

// The engine state of a running search.
struct RetEng;
struct VDB;

// A partition's carda index as one partition record uses it: the
// database, the field ids of its entries, its number of entries, and the
// entries written during the record's life (committed when it goes).
struct RetXid {
  VDB* db = nullptr;
  int tinv = -1, stamp = -1, flag = -1;
  long entries = 0;
  uint32_t written = 0;
};

// The partition databases RetPartLazyInit binds.
enum RetPartDb : int {
  RET_DB_DOCS = 2,     // the document database ("ddd")
  RET_DB_WORDS = 5,    // the word index ("did")
  RET_DB_SYS_XID = 6,  // the system carda index ("sid")
  RET_DB_USR_XID = 7   // the user carda index ("uid")
};

// The record of one partition being retrieved (RetPartCreate). With an
// engine it borrows the engine's scratch vectors and evidence list; used
// alone (no engine) it has its own.
struct RetPartRec {
  RetEng* e = nullptr;  // null: used alone
  RetPartInfo pi;
  uint32_t docs = 0, bitlen = 0;   // documents, bytes of a bit vector
  uint32_t first = 0, count = 0;   // the range searched
  unsigned char* cand = nullptr;   // candidates: a partial range only
  unsigned char* match = nullptr;  // match bits
  uint32_t nmatch = 0;
  uint16_t* hits = nullptr;  // the ordered hit list (room for docs + 2)
  uint32_t nhits = 0;
  const unsigned char* scores = nullptr;
  const SortVals* vals = nullptr;
  RetXid xid[2];        // the system and the user carda index
  uint32_t bound = 0;   // bit per RetPartDb: bound
  bool opened = false;  // the partition package was asked to open once
  EvEvidence* evidence = nullptr;
  bool loaded = false;   // hits of the partition were handed on
  bool inhibit = false;  // skip: consume, load nothing
  // used alone
  EvEvidence own_evidence;
  std::vector<unsigned char> own_match, own_cand;
  std::vector<uint16_t> own_hits;
};

// Makes the record of partition `pi` (which has a view) searched from
// document `first`: 0 with *out, or -2 after -30592 (out of memory).
int RetPartCreate(_GsvRec* gsv, RetEng* e, const RetPartInfo& pi, uint32_t first, RetPartRec** out);
// Frees the record (null is ignored), first committing the carda indexes
// written through it. A commit that fails is reported by the database and
// stored in the search's status (the retrieval goes on); the result is
// 0, or that failure.
int RetPartCancel(_GsvRec* gsv, RetPartRec* rec);
// Binds the partition database `what` (RetPartDb), asking the partition
// package to open the partition's databases when it is not open yet: 0
// when bound, 1 when the partition has no such database (a partition
// held in memory, one whose last open failed, or an unknown `what`), a
// negative code when the open fails.
int RetPartLazyInit(_GsvRec* gsv, RetPartRec* rec, int what);
// The bound carda index of `what` (RET_DB_SYS_XID or RET_DB_USR_XID),
// binding it first; null when there is none.
RetXid* RetPartXid(_GsvRec* gsv, RetPartRec* rec, int what);

// Counts a partition as done without evaluating it and records it in the
// search's processed map (with the documents it has, when open).
void RetEngConsume(RetEng* e, const RetPartInfo& pi);
// Retrieves one partition from document `first` on: match, scores, hit
// list, load; a partition without a view is consumed. 0, or -2.
int RetPartAcalc(_GsvRec* gsv, RetEng* e, const RetPartInfo& pi, uint32_t first);
// The record of the partition being retrieved when it has that number.
RetPartRec* RetEngFindPart(RetEng* e, uint32_t number);
// Marks the partition to be skipped (consumed, nothing loaded) when
// nothing of it was loaded yet: 1 when marked, 0 when too late.
int RetEngInhibit(RetPartRec* rec);
// The default load: the record's sorted hits, counts and scores handed to
// the search (PretLoad); without a record, the end of the walk.
void RetEngLoad(_GsvRec* gsv, RetEng* e, RetPartRec* rec);
// The load step: a partition's hits into the result list (unless `end`),
// then a merge and the notifier when due (at most once a second, always at
// the end).
void PretLoad(_GsvRec* gsv, RetSearch* s, const uint16_t* hits, uint32_t n, uint32_t first_doc,
              uint32_t searched, const unsigned char* scores, const SortVals* vals, bool end);

// Progress in percent: partitions done of those in the collection (100
// when there are none).
int RetProgress(const RetSearch* s);

#endif  // ZEL_ENGINE_QUERY_RETENG_H
