// Postings of a partition's word index ("did") as the evaluators see them
// (EvPostings, evprog.h): a query word is expanded into the index's word
// entries by its operator, and each entry's posting record is decoded
// forward once by the index's own encoder (psw or wct).
//
// Expansion by operator is the word index's own (DYL_expand_name: Word,
// Case, Stem, Soundex and Wildcard through the clusters and the search
// accelerator); the operators without clusters of their own (Thesaurus,
// Typo, Suggest) expand as Word. A failed expansion (its message given)
// evaluates as an absent word. Within a search, a partition covered by
// its collection's span word list (spanwl.h) takes its word entries from
// the list, which expands each word once for all partitions; a word the
// list marks as too common, or an id past the partition's word table,
// falls back to the partition's own expansion.
//
// Zones: "FWZONE" is read once per open index (names in case-folded
// order); a zone name is found ignoring case, a pattern such
// as "{title,head}" names every zone it matches. Zone positions are
// (start, end) pairs.
//
// Cursors: one word entry reads its record once and decodes it forward;
// an expanded list merges its entries' cursors by document: up to 16 (a
// word's case and stem variants) in an array with its lowest document
// kept, more (a prefix's words) in a heap, never by a scan over a long
// list per step. Each() visits a cursor's documents entry by entry with
// their instance counts, the fast way to OR a large expansion into a bit
// or byte vector. Nothing is allocated per posting: a cursor owns its
// record block and one reused position array, into which a merged
// cursor's entries decode a document's runs.
//
// Invariants: the index database outlives the FwPostings made over it;
// cursors are deleted before their FwPostings.
#ifndef ZEL_ENGINE_QUERY_EVFW_H
#define ZEL_ENGINE_QUERY_EVFW_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/index/fwdrv.h"
#include "engine/query/evprog.h"

struct VDB;

class FwPostings : public EvPostings {
 public:
  ~FwPostings() override;
  // Opens the postings of index `did`: 0 with *out, 1 when the database
  // has no postings field (no word index: *out null), -2 on failure.
  static int Make(_GsvRec* gsv, VDB* did, std::unique_ptr<FwPostings>* out);

  EvCursor* Open(const char* text, uint16_t op, uint32_t arg, bool zone) override;
  EvCursor* OpenIn(EvWordCache* cache, const char* text, uint16_t op, uint32_t arg,
                   bool zone) override;
  bool PlainPositions() const override;

  // The word entries of `text` under operator `op` (ascending), as Open
  // expands them: 0, or -2 after the expansion's message. Expansions are
  // kept for as long as these postings live, which is while the index is
  // unchanged: up to kExpansionsKept words holding kEntriesKept entries,
  // then all are forgotten at once.
  int Expand(const char* text, uint16_t op, std::vector<int32_t>* out);
  static constexpr size_t kExpansionsKept = 4096, kEntriesKept = 262144;
  // The same through the search's span word list of `cache` when the
  // partition has one and it knows the word; else as Expand.
  int ExpandIn(EvWordCache* cache, const char* text, uint16_t op, std::vector<int32_t>* out);
  // The index entries one search may open in one partition, all its words
  // together, each word counted once: ten of the broadest wildcards
  // (FW_EXPAND_MAX entries each). A query past it (a request of hundreds
  // of wildcards) stops with a message instead of running for minutes.
  static constexpr uint64_t kEntriesPerSearch = 100000;
  // The expansion of `text` under `op` these postings keep; null when none.
  const std::vector<int32_t>* Kept(const char* text, uint16_t op) const;
  // Document sizes from "NUMWORDS" (one u16 per document; saturated), or
  // null when the column is absent.
  const uint16_t* Sizes(uint32_t docs);
  struct Table;

 private:
  FwPostings() = default;
  // Counts a word's entries against the search's budget the first time the
  // search opens it in the partition: false, with the message once, past it.
  bool Charge(EvWordCache* cache, const std::string& key, size_t entries);
  int LoadZones();
  // A cursor over the entries (zone spans when `zone`), null when none.
  EvCursor* Cursor(const std::vector<int32_t>& list, bool zone);
  long ReadSizes(int fid, long first, long end);
  _GsvRec* gsv_ = nullptr;
  FwDid did_{};
  int word_fid_ = -1;
  long word_count_ = -1;  // "FWWORD" entries (-1 not read yet)
  std::unique_ptr<Table> zones_;
  std::unordered_map<std::string, std::vector<int32_t>> expanded_;  // by text, NUL, operator
  size_t expanded_entries_ = 0;
  std::vector<uint16_t> sizes_;
  int sizes_state_ = 0;  // 0 not read, 1 read, -1 absent
};

#endif  // ZEL_ENGINE_QUERY_EVFW_H
