// Postings of a partition's word index ("did") as the evaluators see them
// (EvPostings, evprog.h): a query word is expanded into the index's word
// entries by its operator, and each entry's posting record is decoded
// forward once by the index's own encoder (psw or wct).
//
// Expansion by operator (the operator row, with the Case modifier):
//   Case, or Word with Case   the entries spelled exactly so;
//   Word (and the operators without a cluster of their own: Soundex,
//   Thesaurus, Typo, Suggest)  every entry equal to the word ignoring case;
//   Stem                      every entry whose stem equals the word's stem
//                             (ignoring case);
//   Wildcard                  every entry the pattern matches (case-blind
//                             unless Case): the literal prefix narrows the
//                             range, a pattern that is its prefix and one
//                             trailing '*' takes the whole range unfiltered.
// Zones are looked up exactly in "FWZONE"; their positions are (start, end)
// pairs.
//
// The word table: every "FWWORD" entry is read once per open index, with
// an order by exact spelling and one by case-folded key (the stem order is
// built on the first Stem word). Lookups are binary searches and a prefix
// is a contiguous range of the case-folded order, so a prefix over
// thousands of words costs only the reading of their postings.
//
// Cursors: one word entry reads its record once and decodes it forward;
// an expanded list merges its entries' cursors with a heap by document,
// never by a scan over every entry per step. Each() visits a cursor's
// documents entry by entry with their instance counts, the fast way to OR
// a large expansion into a bit or byte vector. Nothing is allocated per
// posting: a cursor owns its record block and one reused position array.
//
// Invariants: the index database outlives the FwPostings made over it;
// cursors are deleted before their FwPostings.
#ifndef ZEL_ENGINE_QUERY_EVFW_H
#define ZEL_ENGINE_QUERY_EVFW_H

#include <cstdint>
#include <memory>
#include <string>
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
  bool PlainPositions() const override;

  // The word entries of `text` under operator `op` (ascending), as Open
  // expands them: 0, or -2 when the word table cannot be read.
  int Expand(const char* text, uint16_t op, std::vector<int32_t>* out);
  // Document sizes from "NUMWORDS" (one u16 per document; saturated), or
  // null when the column is absent.
  const uint16_t* Sizes(uint32_t docs);
  // Word entries in the index.
  uint32_t Words();

  struct Table;

 private:
  FwPostings() = default;
  int LoadWords();
  int LoadZones();
  _GsvRec* gsv_ = nullptr;
  FwDid did_{};
  std::unique_ptr<Table> words_, zones_;
  std::vector<uint16_t> sizes_;
  int sizes_state_ = 0;  // 0 not read, 1 read, -1 absent
};

#endif  // ZEL_ENGINE_QUERY_EVFW_H
