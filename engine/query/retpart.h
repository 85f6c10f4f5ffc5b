// Partitions on disk made ready for retrieval, and the partition sources
// the retrieval engine walks (RetPartSource, reteng.h).
//
// A partition of the session's partition package (engine/index/part.h) is
// seen by the evaluators through an EvPart over its word index: postings
// (FwPostings, evfw.h), the document sizes from "NUMWORDS". The views are
// kept per session (a state slot) across searches, so a partition's word
// table and sizes are read once; a view is made again when the partition's
// number, its word-index database or that database's stamp changed (the
// stamp is looked at again once the collection's descriptor or a database
// of the process changed).
//
// Invariants: a view never owns the partition's databases (the partition
// package opens and closes them); a partition that cannot be opened is
// handed to the engine without a view (skipped, counted as done).
#ifndef ZEL_ENGINE_QUERY_RETPART_H
#define ZEL_ENGINE_QUERY_RETPART_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/query/reteng.h"

struct Partition;

// The evaluation view of `part`, its databases opened: null when the
// partition cannot be opened (message given by the partition package).
// A partition without a word index gives a view with no postings (every
// word evaluates empty).
EvPart* RetPartView(_GsvRec* gsv, Partition* part);
// Drops the session's views (all, or of one partition).
void RetPartForget(_GsvRec* gsv, Partition* part = nullptr);

// What the engine is handed for partition `part`: its view (null when it
// cannot be opened), number, first document and time key.
void RetPartInfoOf(_GsvRec* gsv, Partition* part, RetPartInfo* out);

// Every partition of the session's partition package, oldest first.
std::vector<Partition*> RetPartAll(_GsvRec* gsv);

// A source over the given partitions, in the order given (oldest first).
class RetPartList : public RetPartSource {
 public:
  explicit RetPartList(std::vector<Partition*> parts) : parts_(std::move(parts)) {}
  int Next(_GsvRec* gsv, RetPartInfo* out) override;
  uint32_t Count() const override { return static_cast<uint32_t>(parts_.size()); }
  uint32_t Docs() const override;
  void Rewind() { at_ = 0; }

 private:
  std::vector<Partition*> parts_;
  size_t at_ = 0;
};

// The session's partitions in time order as the walk reaches them: a
// partition opened while a search runs is met too (the engine covers it
// only for a search of every partition).
class RetPartByTime : public RetPartSource {
 public:
  explicit RetPartByTime(_GsvRec* gsv);
  int Next(_GsvRec* gsv, RetPartInfo* out) override;
  uint32_t Count() const override { return parts_; }
  uint32_t Docs() const override { return docs_; }

 private:
  uint32_t cursor_ = 0, parts_ = 0, docs_ = 0;
};

// Registers the package (the query layer's list calls it).
void RETPART_register();

#endif  // ZEL_ENGINE_QUERY_RETPART_H
