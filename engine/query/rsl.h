// Result lists: the hits of a search gathered partition by partition and
// read by rank while the search may still run.
//
// A list is a tree of depth one: a root (an implementation's own id) whose
// children are the hits in rank order; a hit's node id is private to the
// implementation and its leaf is the collection-wide document number. The
// interface (Rsl) has the type id and 17 operations in this fixed slot
// order: Destroy (the destructor), Delete, Merge, NthChild, NumChildren,
// GetRoot, Leaf, Find, Depth, Parent, FieldPop, Load, Rank, Comp, IdToNth,
// DeleteRange, Ids. Ranks count from 1.
//
// Score-bucket list (Srsl, type 3): 101 buckets, one per score; node id =
// score << 24 | index within the bucket; root 0x7b000000. Descending
// lists read the buckets from 100 down, ascending (RSL_F_ASCENDING) from 1
// up. Hits of equal score keep their load order, and a later partition's
// hits go in front of an earlier one's (the comparison inverted by
// RSL_F_OLDEST_FIRST). Merge keeps at most `limit` hits, dropping from the
// worst buckets.
//
// Array list (Arsl, type 1): a ready array of documents; node id =
// position; root -1. Its Delete, Merge and DeleteRange change nothing and
// succeed.
//
// Sorted list (Brsl, type 2), for every sort that is not by score alone:
// each hit is loaded with the values of its sort keys (SortVals, made by
// SortPartAcalc for the partition); loads collect apart from the merged
// view, and Merge sorts them into the view by the keys, ties by the tie
// rule, keeping at most `limit` hits. Node id = rank - 1; root -1.
//
// The head every list shares: the document list its hits come from (the
// session's list: leaves are its keys) and two sort-field names; a name
// beginning with '$' or '#' is a computed document field, attached while
// the list holds it. A list seen as a document list ("ResultKey", made by
// DlstCreateResult) is owned by that document list.
#ifndef ZEL_ENGINE_QUERY_RSL_H
#define ZEL_ENGINE_QUERY_RSL_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct _GsvRec;
struct Dlst;

enum RslType : int { RSL_ARRAY = 1, RSL_BTREE = 2, RSL_SCORE = 3 };
enum : uint32_t {
  RSL_F_MERGE = 32,         // the search merges after loads
  RSL_F_OLDEST_FIRST = 64,  // given by the creator
  RSL_F_ASCENDING = 128
};
constexpr uint32_t RSL_DEFAULT_LIMIT = 500;
constexpr uint32_t RSL_SCORES = 101;
constexpr uint32_t SRSL_ROOT = 0x7b000000;
constexpr uint32_t RSL_ROOT = 0xFFFFFFFF;

struct SortVals;

// The change callback of a list: (argument, code); code 2 after hits were
// deleted.
typedef void (*RslChangeFn)(void* arg, int code);
enum : int { RSL_CHANGE_DELETED = 2 };

class Rsl {
 public:
  virtual ~Rsl();  // unbinds the computed sort fields it attached
  virtual int Type() const = 0;
  virtual int Delete(const uint32_t* nodes, uint32_t n) = 0;
  virtual int Merge() = 0;
  // The node of rank n (from 1) under `root`; -2 when there is none.
  virtual int NthChild(uint32_t root, uint32_t n, uint32_t* node) = 0;
  virtual uint32_t NumChildren(uint32_t root) = 0;
  virtual uint32_t GetRoot() = 0;
  // The document of a node (the root: the best hit); -2 for a foreign id.
  virtual int Leaf(uint32_t node, uint32_t* doc) = 0;
  // The node of `doc` at or after rank `start`; -2 when absent.
  virtual int Find(uint32_t start, uint32_t doc, uint32_t* node) = 0;
  virtual int Depth(uint32_t node) { return node == GetRoot() ? 0 : 1; }
  virtual uint32_t Parent(uint32_t) { return GetRoot(); }
  // Writes every kept hit's score into the first sort field through the
  // document list: 0, or -2 when a write fails (or the list has neither).
  virtual int FieldPop();
  // Hits of one partition: `hits` are document numbers inside it (first =
  // its first collection-wide number), `scores` one byte per partition
  // document or null (every hit scores 100); `total` documents searched.
  virtual int Load(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total,
                   const unsigned char* scores) = 0;
  // The same with the hits' sort-key values (rows in hit order), or null.
  virtual int LoadKeyed(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total,
                        const unsigned char* scores, const SortVals*) {
    return Load(hits, count, first, total, scores);
  }
  virtual uint32_t Rank(uint32_t node) = 0;  // 0 for a foreign id
  virtual int Comp(uint32_t a, uint32_t b) = 0;
  virtual int IdToNth(uint32_t doc) = 0;  // rank, or -2
  virtual int DeleteRange(uint32_t first, uint32_t count) = 0;
  virtual void Ids(std::vector<uint32_t>* out) = 0;
  // The score a hit was loaded with (0..100; 100 when not known).
  virtual int HitScore(uint32_t node) { return 100; }

  Dlst* source = nullptr;  // the document list of the hits, or null
  char name1[33] = {};     // sort fields ("" none)
  char name2[33] = {};
  _GsvRec* gsv = nullptr;  // the session of the attached fields
  uint8_t attached = 0;    // bit 0: name1, bit 1: name2 attached
  RslChangeFn change = nullptr;
  void* change_arg = nullptr;
  intptr_t word1 = 0, word2 = 0;  // two words kept for the list's user
  // A word any holder of the list may set (a "ResultKey" list's value 26);
  // a search reports it with each status and then sets it to all ones.
  intptr_t settable = 0;
  uint32_t expected = 0;          // documents the search will cover (0: not known)

  uint32_t loaded = 0;  // documents loaded
  uint32_t kept = 0;    // hits kept
  uint32_t total = 0;   // documents searched
  uint32_t limit = RSL_DEFAULT_LIMIT;
  uint32_t loads = 0;
  uint32_t flags = 0;
  uint32_t since_compact = 0;
};

// Makes a score-bucket list (flags RSL_F_*; a limit of 0 means the
// default) or an array list. Null after message -30400.
Rsl* SrslCreate(_GsvRec* gsv, uint32_t flags, uint32_t limit);
Rsl* ArslCreate(_GsvRec* gsv, const uint32_t* docs, uint32_t count);

// The result list for the sort keys (null or none: by score,
// descending): a score-bucket list when no key has a field name and the
// first has no keep-runs flag (ascending unless SORT_K_DESC;
// RSL_F_OLDEST_FIRST taken from `option`), else a sorted list over all
// `nkeys` keys (ties
// ascending with RSL_F_OLDEST_FIRST). Both merge after loads. 0 with *out,
// or -2 after message -30400. With a document list `source` of type 2
// and the engine preference "???" set, the limit becomes 0 (the
// default); no built-in document list has type 2.
struct SortKey;
int RslCreate(_GsvRec* gsv, Rsl** out, const SortKey* keys, uint32_t option, uint32_t limit,
              uint32_t nkeys = 1, Dlst* source = nullptr);

// Loads under the session's interface lock and counts for compaction.
int RslLoad(_GsvRec* gsv, Rsl* list, const uint16_t* hits, uint32_t count, uint32_t first,
            uint32_t total, const unsigned char* scores, const SortVals* vals = nullptr);
int RslMerge(_GsvRec* gsv, Rsl* list);
// Deletes single hits (nodes of the list) and tells the list's change
// callback (RSL_CHANGE_DELETED) when any went. The result of Delete.
int RslDeleteNodes(Rsl* list, const uint32_t* nodes, uint32_t n);
// Gives a list its document list and sort fields (null: none), attaching
// the computed ones: 0, or -2 after -30461 (a computed field not bound),
// with nothing attached.
int RslSetSource(_GsvRec* gsv, Rsl* list, Dlst* source, const char* field1, const char* field2);
// Deletes document `doc` (a key of the list's document list) there
// (DlstDelete with `flags` and `field`) and, unless the deletion mode (the
// low four flag bits) is 2, clears the entry's computed sort fields.
// 0, or -2 when the document list refuses.
int RslDoDel(_GsvRec* gsv, Rsl* list, uint32_t doc, int flags, const char* field, int* result);

// Sort program: the keys of a hit list. A key without a field name sorts
// by score.
struct SortKey {
  char field[33] = {};
  uint8_t flags = 0;  // SORT_K_*
};
enum : uint8_t { SORT_K_DESC = 1, SORT_K_KEEP_RUNS = 2 };
enum : uint8_t { SORT_TIE_DOC_DESC = 1, SORT_TIE_DOC_ASC = 2 };
struct SortProg {
  std::vector<SortKey> keys;
  uint8_t min_score = 0;
  uint8_t tie = SORT_TIE_DOC_DESC;
  uint8_t no_list = 0;  // set: no hit list is built
  _GsvRec* gsv = nullptr;  // the session whose string order compares texts
  bool ByScoreOnly() const;
};

// The sort-key values of hits, one row per hit: for each key a number
// (a score, a computed field's byte, an integer, a document number, or a
// float's bits) and, for text keys, its first SORT_TEXT printed
// characters. How a key compares is its kind.
constexpr uint32_t SORT_TEXT = 64;
enum : uint8_t { SORT_V_NONE, SORT_V_INT, SORT_V_FLOAT, SORT_V_TEXT };
struct SortVals {
  std::vector<uint8_t> kind;  // per key
  std::vector<int64_t> num;   // rows x keys
  std::vector<char> text;     // rows x keys x (SORT_TEXT + 1), when a key is text
  // rows x keys: the kind of each value, for rows appended from other
  // values (a list's rows come from partitions whose kinds may differ);
  // empty when `kind` holds for every row.
  std::vector<uint8_t> row_kind;
  uint32_t rows = 0;
  bool has_text = false;
  uint8_t KindOf(uint32_t r, uint32_t k) const {
    return row_kind.empty() ? kind[k] : row_kind[std::size_t(r) * kind.size() + k];
  }
  // Appends row `r` of `from` (same keys).
  void Append(const SortVals& from, uint32_t r);
  void Clear();
};
// Orders row a of `va` (document da) against row b of `vb` (document db):
// negative when a ranks first.
int SortCompare(const SortProg& p, const SortVals& va, uint32_t a, uint32_t da, const SortVals& vb,
                uint32_t b, uint32_t db);
// A sorted list over the program's keys (see the file top); null after
// message -30400.
Rsl* BrslCreate(_GsvRec* gsv, const SortProg& p, uint32_t flags, uint32_t limit);
SortProg* SortProgCreate(_GsvRec* gsv, const SortKey* keys, uint32_t n, uint8_t min_score,
                         bool ascending_ties, uint8_t option);
void SortProgDestroy(SortProg* p);

// The ordered hit list of a partition: documents whose match bit is set
// (match null: all) and whose score reaches the minimum, sorted by the
// score keys; ties by the tie rule. `scores` may be null. Returns the
// count written to `out` (room for docs).
uint32_t SortPartAcalc(const SortProg* p, const unsigned char* match, const unsigned char* scores,
                       uint32_t docs, uint16_t* out);
// The same over a partition on disk, for keys of any kind: a key named
// by a computed document field ("$..."/"#...") compares the field's bytes;
// "DOCNUM" the document numbers; a field of the partition's document data
// its values (signed or unsigned integers, dates, floats by value, texts
// on their first SORT_TEXT characters in the session's order); a field
// the documents lack leaves the order to the next key. `vals` receives
// the hits' key values in the order written (null: not wanted). -2 after
// a message when a field cannot be read.
struct Partition;
int SortPartAcalc(_GsvRec* gsv, Partition* part, uint32_t first_doc, const SortProg* p,
                  const unsigned char* match, const unsigned char* scores, uint32_t docs,
                  uint16_t* out, SortVals* vals);

#endif  // ZEL_ENGINE_QUERY_RSL_H
