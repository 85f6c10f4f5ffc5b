// Evaluation programs: the bound form of a query that is evaluated one
// partition at a time into a result vector (a bit or a byte per document).
//
// An evaluation node (EvProgNode) has an evaluation type (the operator
// table's OpEvType): 1 accrual (a stack program over further nodes, run by
// the accrual machine, evacc.h), 2 positional (cells and words walked by
// the trackers, evpxe.h), 3 word (one word's postings), 4 field filter.
// Binding is independent of the partition: one bound node serves every
// partition of a search.
//
// A partition is seen by the evaluators through EvPart: its document count,
// its word postings (EvPostings, opened per word), its document sizes, and
// its evidence list (documents found with a nonzero result, each once, in
// the order found). The partition package fills an EvPart for the
// partition it retrieves; tests fill one over postings held in memory.
//
// Invariants: document numbers inside a partition are u16 (0..65534;
// EV_NO_DOC = 65535 means none); positions are u32, structured as
// paragraph << 16 | sentence << 8 | word unless the postings say plain.
#ifndef ZEL_ENGINE_QUERY_EVPROG_H
#define ZEL_ENGINE_QUERY_EVPROG_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/query/evutil.h"

struct _GsvRec;
struct Partition;

// Evaluation types (the operator table's OpEvType).
enum EvType : uint8_t {
  EV_TYPE_NONE = 0,
  EV_TYPE_ACCRUAL = 1,
  EV_TYPE_POSITIONAL = 2,
  EV_TYPE_WORD = 3,
  EV_TYPE_FIELD = 4,
  EV_TYPES
};

// Candidate mode of a node: 1 only documents with positive word evidence
// can get a nonzero result; 2 others can too.
enum : uint8_t { EV_CAND_EVIDENCE = 1, EV_CAND_ANY = 2 };

// One word's postings in a partition, walked forward only.
class EvCursor {
 public:
  virtual ~EvCursor() = default;
  // The first document at or after `doc` that holds the word, or
  // EV_NO_DOC. Never moves backwards.
  virtual uint32_t Seek(uint32_t doc) = 0;
  // The word's positions in `doc`, ascending (doc is the last Seek result).
  virtual const uint32_t* Positions(uint32_t doc, uint32_t* count) = 0;
  // Visits every document with its instance count, word entry by word
  // entry (a document can come once per entry of an expanded word); false
  // when the cursor has no such walk. Only on a cursor not yet moved.
  typedef void (*EachFn)(void* arg, uint32_t doc, uint32_t count);
  virtual bool Each(EachFn, void*) { return false; }
  // Each's walk appended to `out` as doc << 16 | count (a count held to
  // 0xFFFF); false when the cursor has no such walk or records it only
  // through Each. Only on a cursor not yet moved.
  virtual bool Record(std::vector<uint32_t>*) { return false; }
  // Sets found[k] for each of the ascending positions want[0..n) that the
  // word has in `doc` (the last Seek result), decoding no more of its
  // positions there than it must; they can still be read after. This one
  // reads them all.
  virtual void Mark(uint32_t doc, const uint32_t* want, uint32_t n, uint8_t* found) {
    uint32_t k = 0;
    const uint32_t* p = Positions(doc, &k);
    EvMarkIn(p, k, want, n, found);
  }
  // The bytes of postings behind the cursor, a measure of what reading a
  // document's positions costs next to other words' (0: unknown).
  virtual uint64_t Weight() const { return 0; }

  // Sets found[k] for each of the ascending want[0..n) found in the
  // ascending p[0..np).
  static void EvMarkIn(const uint32_t* p, uint32_t np, const uint32_t* want, uint32_t n,
                       uint8_t* found) {
    uint32_t i = 0, k = 0;
    while (i < np && k < n) {
      if (p[i] < want[k]) {
        i++;
      } else {
        if (p[i] == want[k]) found[k] = 1;
        k++;
      }
    }
  }
};

// The postings of a partition: a cursor per word (text, operator with its
// modifiers, operator argument); null when the word is absent. `zone`
// opens a zone name (positions are zone ranges: start, end pairs).
struct EvWordCache;
struct EvProgNode;
struct SpanWLCache;
struct RetPartRec;

class EvPostings {
 public:
  virtual ~EvPostings() = default;
  virtual EvCursor* Open(const char* text, uint16_t op, uint32_t arg, bool zone) = 0;
  // The same, keeping what finding the word costs in `cache` (one search's
  // partition) for its next open there.
  virtual EvCursor* OpenIn(EvWordCache* cache, const char* text, uint16_t op, uint32_t arg,
                           bool zone) {
    return Open(text, op, arg, zone);
  }
  virtual bool PlainPositions() const { return false; }
};

// One word's visit kept for a search's partition (EvWordCache::words).
struct EvWordVisit {
  std::vector<uint32_t> entries;  // document << 16 | instances, in the cursor's order
  // A bit per document found, made when a pass first narrows candidates
  // by the word (empty until then).
  std::vector<uint64_t> found;
  // The density bytes of a pass that asked for them (empty until then),
  // made for the documents of `scored` (candidate bits), or for all when
  // `scored_all`: a later pass whose candidates they cover is served
  // from them.
  std::vector<unsigned char> scores, scored;
  bool scored_all = false;
};

// The decoded postings of the words a search evaluated in one partition,
// so that its match and score passes decode each word once: by word (text,
// operator, argument) the (document << 16 | instances) of every entry in
// the order the word's cursor visited them. Lives for one partition of one
// search (the engine clears it).
struct EvWordCache {
  std::unordered_map<std::string, EvWordVisit> words;
  uint32_t decoded = 0;  // words decoded (the others came from the cache)
  // By word, the index entries it stands for (EvPostings::OpenIn), so that
  // the passes of a positional node look each word up once.
  std::unordered_map<std::string, std::vector<int32_t>> entries;
  // The search's span word-list cache of the partition's collection and
  // the partition's span index there (null: the partition expands its
  // words in its own tables).
  SpanWLCache* span = nullptr;
  int span_index = 0;
  // By positional node, what its walk over the candidates found: the
  // documents that match with their score bytes (0: matched, no score),
  // so that the match and score passes walk the positions once.
  struct Positional {
    bool all = true;                  // the walk saw every document
    std::vector<unsigned char> cand;  // else the candidate bits it saw
    std::vector<uint16_t> docs;
    std::vector<uint8_t> bytes;
  };
  std::unordered_map<const EvProgNode*, Positional> positional;
  // The index entries the search's words stand for in the partition, each
  // word counted once (EvPostings::OpenIn keeps it within its budget).
  std::unordered_set<std::string> charged;
  uint64_t charged_entries = 0;
  bool over = false;  // past the budget: said once
  void Clear() {
    words.clear();
    entries.clear();
    span = nullptr;
    span_index = 0;
    positional.clear();
    charged.clear();
    charged_entries = 0;
    over = false;
  }
};

// Evidence list of a partition.
struct EvEvidence {
  std::vector<unsigned char> bits;  // one bit per document
  std::vector<uint16_t> docs;       // in the order found
  void Init(uint32_t docs_in_part);
  void Add(uint32_t doc) {
    unsigned char m = static_cast<unsigned char>(1u << (doc & 7));
    if (!(bits[doc >> 3] & m)) {
      bits[doc >> 3] |= m;
      docs.push_back(static_cast<uint16_t>(doc));
    }
  }
};

// The partition as the evaluators see it.
// A field filter's bits over every document of a partition, kept between
// searches (evfld.cpp) with what they were read under.
struct EvKeptBits {
  std::string key;       // field, operator and value
  const void* db = nullptr;
  uint64_t writes = 0;   // VDB_write_count
  int64_t stamp = 0;     // the collection descriptor's stamp
  std::vector<unsigned char> bits;
  uint32_t docs = 0;  // the partition's documents when they were kept
  bool all = false;   // every one of them passes
};

struct EvPart {
  uint32_t docs = 0;                // document count
  EvPostings* postings = nullptr;   // null: no word index (empty results)
  const uint16_t* sizes = nullptr;  // "NUMWORDS", or null
  bool sizes_unknown = true;        // no "NUMWORDS" column
  EvEvidence* evidence = nullptr;   // null: not tracked
  EvWordCache* words = nullptr;     // null: words are decoded on every use
  uint32_t posting_opens = 0;       // words opened (for the optimiser)
  Partition* partition = nullptr;   // its document data (field filters), or null
  bool stored_index = false;        // a search may use and add carda-index entries
  uint32_t first = 0;               // the first document of the searched range
  RetPartRec* rec = nullptr;        // the retrieval's record of the partition, or null
  std::vector<EvKeptBits> kept;     // field filters' bits (evfld.cpp)
  uint32_t BitLen() const { return EvBitLen(docs); }
};

struct EvProgNode;

// One node evaluation over one partition.
struct EvRequest {
  EvPart* part = nullptr;
  const unsigned char* cand = nullptr;  // candidate bits, or null (all)
  unsigned char* result = nullptr;      // zeroed by the caller
  int16_t save = 0;                     // nonzero: store as the carda's index entry;
                                        // negative: all documents, no stored index
  bool started = false;                 // set by the evaluator
  uint8_t form = EV_FORM_BITS;
  uint8_t bytes_per_doc = 1;  // byte form of a per-child program
};

// An evaluation node; the kind record is owned by the node.
struct EvProgNode {
  void* carda = nullptr;  // the carda node it was bound from (or null)
  uint16_t op = 0;        // operator code with its modifier bits
  int16_t xid_slot = 0;   // stored-index slot (below 1: none)
  int16_t xid_stamp = 0;  // stored-index stamp
  uint8_t ev_type = EV_TYPE_NONE;
  uint8_t cand_mode = EV_CAND_EVIDENCE;
  void* kind = nullptr;
  uint32_t expansion = 0;  // an assist's expansion bound in the carda's place (owned)
};

// Evaluates one node over one partition: 0, 2 (run later), or negative.
// During a search (EvPart::stored_index, with the partition's record
// binding the carda indexes), a node with a stored-index slot is read
// from the partition's carda index when its entry holds the node's
// stamp ("sid" for a stamp of 0 or more, else "uid"), in the form asked or
// as score bytes for a match; a user carda without a usable entry that was
// not edited is evaluated over every document and its entry written (the
// record commits it when it goes). The result is then restricted to the
// request's candidates.
int EvPartAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req);

// Writes the node's result (every document) as its entry of the
// partition's carda index (by the sign of its stamp), to be committed
// with the partition's record: 0 (also when the partition has no such
// index), or -2 after a message from the database (the entry is then
// evaluated again next time).
int EvPartSaveIndex(_GsvRec* gsv, EvProgNode* node, EvRequest* req);

// Frees a node and everything bound under it.
void EvProgUnbind(_GsvRec* gsv, EvProgNode* node);

// Word nodes: a word record (operator argument, word text).
EvProgNode* EvWrdNode(_GsvRec* gsv, uint16_t op, uint32_t arg, const char* text);
int EvWrdAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req);
// ORs into `out` a bit for each document under `cand` (null: all) that
// word node `node` finds in the partition, from the word's visit kept for
// the search, without scores and without entering the documents in the
// evidence list: what the node's result would hold, for narrowing
// candidates before it is evaluated. False (nothing written) when the
// partition keeps no visits or the node is not a plain word read that way
// (a stored index may answer it).
bool EvWrdFoundBits(EvProgNode* node, EvPart* part, const unsigned char* cand, unsigned char* out);
// The text of a word node and its operator argument (null for other nodes).
const char* EvWrdText(const EvProgNode* node, uint32_t* arg);

// Makes `ev` the empty evidence list of a partition of `docs` documents:
// 0, or -2 after -30592 (out of memory).
int RetDocsInit(_GsvRec* gsv, EvEvidence* ev, uint32_t docs);
// Frees what the evidence list holds.
void RetDocsClean(EvEvidence* ev);
// Scans a result into the partition's evidence list.
void RetDocsScanEvidence(EvEvidence* ev, const unsigned char* result, int form, uint32_t docs);

#endif  // ZEL_ENGINE_QUERY_EVPROG_H
