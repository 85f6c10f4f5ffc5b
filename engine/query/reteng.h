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
// The load step throttles merges and notifications to one per second
// (always at the end); a notifier answering nonzero stops the search after
// the current partition.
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
};

// The partitions of a collection in time order.
class RetPartSource {
 public:
  virtual ~RetPartSource() = default;
  // The next partition: 1 with *out filled, 0 at the end, negative on error.
  virtual int Next(_GsvRec* gsv, RetPartInfo* out) = 0;
  // Partitions in the collection (for progress).
  virtual uint32_t Count() const = 0;
};

// Called after a merge: (argument, whether a partition was loaded);
// nonzero asks the search to stop.
typedef int (*RetNotifyFn)(void* arg, int loaded);

// What a search asks of the engine, and its counters.
struct RetSearch {
  bool live_only = false;          // documents marked deleted never match (EvFldLive)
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
  // counters
  uint32_t parts_done = 0, docs_done = 0, hits = 0;
  uint32_t parts_total = 0;
  bool stop = false;
  int status = 0;
  int64_t next_merge_ms = 0;               // bit 0: a merge happened since
  std::map<uint32_t, uint32_t> processed;  // partition -> documents searched
};

// Runs the search over every partition of `src`: 0, or -2 (status set).
int RetEngRun(_GsvRec* gsv, RetSearch* s, RetPartSource* src);

// Progress in percent: partitions done of those in the collection (100
// when there are none).
int RetProgress(const RetSearch* s);

#endif  // ZEL_ENGINE_QUERY_RETENG_H
