// Span word lists: one word table spanning a collection's partitions, read
// through a per-search cache so that a query word is expanded once for
// every partition and each partition only picks its own word ids.
//
// File: the newest "<collection>/assists/????????.wld" with the fields
//   "PARTNUM"  integer per entry: the partitions covered, in order (at
//              least 2; the first 255 count; span index = place from 1)
//   "FWWORD"   the word table (at least one word) and its clusters
//              "CASEDEX", "STEMDEX", "SOUNDEX" (any may be missing)
//   "FWSPAN"   per word: u32 little-endian instances, each
//              (span index << 24) | the word's id in that partition
//   the partition-descriptor stamp (FWIDX entries 3 and 4)
// A missing or incomplete list is not an error: partitions then expand
// their words themselves. So does a partition whose word index is newer
// than the list (its number was given again to other documents): its ids
// in the list are not its own.
//
// Cache: 128 chains keyed by (hash of the word XOR the operator's low
// byte) & 127; Case words hash and compare exactly, others case-blind.
// A cached word holds, for each span index from the highest down that has
// ids, a header (index << 24 | count) and the ids, then 0; or the
// too-many mark when instances + partitions + 1 exceed 8192.
#ifndef ZEL_ENGINE_QUERY_SPANWL_H
#define ZEL_ENGINE_QUERY_SPANWL_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/tpop.h"

struct _GsvRec;
struct VDB;

constexpr int SPANWL_MAX_PARTS = 255;
constexpr long SPANWL_MAX_INSTANCES = 8192;
constexpr int SPANWL_CHAINS = 128;

struct SpanWL {
  int refs = 0;
  uint8_t nparts = 0;
  std::vector<long> partnums;
  std::string dir, pattern, name;
  VDB* db = nullptr;
  long count = 0;
  int fwword = -1, fwspan = -1, casedex = -1, stemdex = -1, soundex = -1;
  long expansions = 0;  // words expanded over the list, all searches together
  int64_t written_ns = 0;  // the list file's modification time
};

struct SpanWLWord {
  std::string word;
  OpCode op = 0;
  bool tooMany = false;
  std::vector<uint32_t> table;
  size_t cursor = 0;
};

struct SpanWLCache {
  SpanWLCache *next = nullptr, *prev = nullptr;
  SpanWL* list = nullptr;
  int refs = 0;
  std::vector<SpanWLWord*> chains[SPANWL_CHAINS];
  long expansions = 0;  // words expanded over the span table
};

// The newest span list of the collection in collDir (referenced once), or
// null when there is none or it is incomplete.
SpanWL* SpanWLNew(_GsvRec* gsv, const char* collDir);
void SpanWLFree(_GsvRec* gsv, SpanWL* list);
void SpanWLAttach(SpanWL* list);
void SpanWLDetach(_GsvRec* gsv, SpanWL* list);
// 0 when list is the newest revision (or none exists), -2 when a newer one
// exists or list is null.
int SpanWLisStale(_GsvRec* gsv, SpanWL* list, const char* collDir);

// A cache over list at the head of *chain.
SpanWLCache* SpanWLCacheNew(_GsvRec* gsv, SpanWL* list, SpanWLCache** chain);
void SpanWLCacheAttach(SpanWLCache* cache);
void SpanWLCacheDetach(_GsvRec* gsv, SpanWLCache* cache, SpanWLCache** chain);
void SpanWLCacheFree(_GsvRec* gsv, SpanWLCache* cache, SpanWLCache** chain);
// The cache of list in *chain (made when missing) and the span index of
// the partition whose file is partFile (its numeric root name looked up
// in "PARTNUM").  -2 when list is null or the partition is not covered
// (not listed, or its "did" written after the list).
int SpanWLCacheForPart(_GsvRec* gsv, SpanWL* list, const char* partFile, SpanWLCache** chain,
                       SpanWLCache** cache, int* spanIndex);
// The word's ids in the partition of spanIndex (none is an empty list);
// -2 when the word has the too-many mark (expand it in the partition).
int SpanWLLookup(_GsvRec* gsv, SpanWLCache* cache, int spanIndex, const char* word, OpCode op,
                 std::vector<uint32_t>* ids);

#endif
