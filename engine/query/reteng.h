// The retrieval engine: a search walks the collection's partitions in time
// order; for each it evaluates the match expression into document bits,
// the score expression into bytes (only for matched documents), sorts the
// partition's hits and loads them into the search's result list.
//
// The engine state holds one scratch bit vector (RET_SCRATCH_BITS bytes)
// and one byte vector (RET_SCRATCH_BYTES) reused by every partition, and
// the evidence list of the partition being retrieved. Partitions come from
// a source (RetPartSource) in time order; a partition already in the
// search's processed map is counted, not evaluated again, and only the
// range still to search is searched.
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

#include "engine/query/evprog.h"
#include "engine/query/rsl.h"

constexpr uint32_t RET_SCRATCH_BITS = 8192;
constexpr uint32_t RET_SCRATCH_BYTES = 65536;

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
  // counters
  uint32_t parts_done = 0, docs_done = 0, hits = 0;
  uint32_t parts_total = 0;
  uint32_t docs_total = 0;            // documents in the collection (0: not known)
  uint32_t time_lo = 0, time_hi = 0;  // time keys of the partitions covered
  bool stop = false;
  int status = 0;
  int64_t next_merge_ms = 0;  // bit 0: a merge happened since
  PretProc processed;
};

// Runs the search over every partition of `src`: 0, or -2 (status set).
int RetEngRun(_GsvRec* gsv, RetSearch* s, RetPartSource* src);

// The engine state of a running search, and the record of the partition
// it is retrieving.
struct RetEng;
struct RetPartRec;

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
