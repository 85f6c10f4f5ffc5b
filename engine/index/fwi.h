// fwi.h - the fields of a partition's word index database ("did"): aux
// array widths, the FWIDX header, cluster status, the search accelerator
// and word-list expansion.
//
// FWIDX entries are 3 bytes each:
//   0      00, document count (u16 LE)
//   1, 2   word / stem accelerator header: depth d, first node entry (u16 LE)
//   3, 4   ddd stamp: 00 + high 16 bits LE, 00 + low 16 bits LE
//   5, 6   did stamp, same form
//   7      first three bytes of the charset name (written with the did stamp)
//   8..15  reserved (null entries)
//   16..   accelerator nodes, 2^d - 1 per accelerator
// A stamp whose entries are missing reads as 0.
//
// Clusters (CASEDEX, STEMDEX, SOUNDEX) list every word entry once, grouped
// by key; bit 23 flips at every group boundary (first group clear).
#ifndef ZEL_ENGINE_INDEX_FWI_H
#define ZEL_ENGINE_INDEX_FWI_H

#include <cstdint>
#include <vector>

struct _GsvRec;
struct VDB;

enum : uint32_t {
  FW_CLUSTER_MARK = 0x800000,  // group-boundary bit of a cluster value
  FW_CLUSTER_CASE = 1,         // cluster flags of the index builders
  FW_CLUSTER_STEM = 2,
  FW_CLUSTER_SOUND = 4,
  FWIDX_ENTRY = 3,             // bytes per FWIDX entry
  FWIDX_NODES = 16,            // first accelerator node entry
  FW_EXPAND_MAX = 10000,       // entries of an expanded word list
};

// Status of a cluster field: -1 absent or unusable; -2 present but not an
// integer column, or unfilled (first two entries 0); else the field id.
enum : int { FW_CLUSTER_ABSENT = -1, FW_CLUSTER_UNSORTED = -2 };

// Aux array field and width: which 1 = qualify, 0 = location. Absent gives
// field -1, width 0; a width outside 0..4 gives -28223.
int FW_access_fwaux(_GsvRec *gsv, VDB *db, int which, int *fid, int *width);

// Writes the width of an aux array (which as above) into a word index that
// has the field; nothing when it has none.
int FW_write_fwaux_width(_GsvRec *gsv, VDB *db, int which, int width);

int FW_read_numdocs(_GsvRec *gsv, VDB *db, long *count);
int FW_write_numdocs(_GsvRec *gsv, VDB *db, long count);
int FW_read_dddstamp(_GsvRec *gsv, VDB *db, uint32_t *stamp);
int FW_write_dddstamp(_GsvRec *gsv, VDB *db, uint32_t stamp);
int FW_read_didstamp(_GsvRec *gsv, VDB *db, uint32_t *stamp);
// Writes the did stamp and entry 7 (the charset name's first 3 bytes).
int FW_write_didstamp(_GsvRec *gsv, VDB *db, uint32_t stamp, const char *charset);

// Cluster status of `name` over a finished index / one being written.
int FW_access_cluster(_GsvRec *gsv, VDB *db, const char *name);
int FW_access_cluster_new(_GsvRec *gsv, VDB *db, const char *name);

// Builds the clusters named by `flags` (FW_CLUSTER_*) over every word of
// FWWORD, after a batch has been written: case (upper-case copy), stem
// (the charset's stemmer) and sound-alike (the charset's code) orders, each
// stable by entry number, with bit 23 flipped at every change of key.
// -28199 when memory is short.
int FW_cluster(_GsvRec *gsv, VDB *db, int flags);
// FW_cluster over the words the caller has just written: word i (entry i
// of FWWORD) is the text at bytes + at[i]. The same clusters as FW_cluster,
// without reading the words back; it reads them when they are not all of
// the field's entries (n is not its count) or one is longer than a read
// of an entry gives.
int FW_cluster_words(_GsvRec *gsv, VDB *db, int flags, const char *bytes, const uint32_t *at, long n,
                     struct FwKeptWords *kept = nullptr);

// A new index's words as its builder holds them (word entry i is the text
// at bytes + at[i], n of them), and the CASEDEX and STEMDEX values
// FW_cluster_words wrote (empty when it wrote none): the accelerator is
// then built without reading the word table back through the cache.
struct FwKeptWords {
  const char *bytes = nullptr;
  const uint32_t *at = nullptr;
  long n = 0;
  std::vector<uint32_t> casedex, stemdex;
};

// Sort prefixes: the weights (charset sort table `sort`) of the first
// eight bytes of a string, big-endian, the terminator's weight repeated
// past its end. When no other byte weighs what the terminator weighs
// (FW_prefix_usable), a string whose prefix is smaller is smaller under
// the table's compare; equal prefixes decide nothing.
bool FW_prefix_usable(const unsigned char* sort);
uint64_t FW_sort_prefix(const unsigned char* sort, const char* s);

// The entries of the cluster group holding position `pos` of cluster field
// `fid`, found by its bit-23 marks: up to `max` entry numbers (without the
// mark) into `out`; their count, or < 0.
long FW_cluster_group(_GsvRec *gsv, VDB *db, int fid, long pos, int32_t *out, long max);

// ---- search accelerator ----
//
// A balanced search tree over one sorted order of the words (FWWORD, or
// CASEDEX when that cluster is filled, for kind 0; STEMDEX for kind 1),
// stored in pre-order as 3-byte nodes from FWIDX entry `first`: the node
// of range [lo, hi) is position mid = lo + (hi - lo) / 2, its left subtree
// covers [lo, mid), its right [mid + 1, hi); the right child of a node at
// level l is node + 2^(d - l - 1). A node holds the first three bytes of
// the key at mid (the word, or its stem for kind 1; 0 past its end). The
// header entry (1 words, 2 stems) holds the depth (bit 7 set: the tree is
// over CASEDEX order) and the first node entry (u16 LE).
//
// The tree is the probe sequence of the plain binary search, so a search
// takes every decision the plain search would take: from the node bytes
// when they settle the comparison, else from the stored key. The result is
// always the plain binary search's.
enum : int {
  FW_CMP_EXACT = 0,   // the charset's collating weights
  FW_CMP_NOCASE = 1,  // the weights of the upper-case bytes
  FW_CMP_STEM = 2,    // key: a stem; candidates are stemmed, then exact
  FW_CMP_SOUND = 3,   // key: a u32 sound-alike code; candidates coded
  FW_ACCL_WORDS = 0,  // accelerator kinds
  FW_ACCL_STEMS = 1,
  FW_ACCL_MIN_WORDS = 4096,
  FW_ACCL_MAX_DEPTH = 13,
  FW_ACCL_NODE = 3,
  FW_ACCL_CASEDEX = 0x80,  // header depth flag: tree over CASEDEX order
};

// Builds the accelerator of `kind` (depth 0 = automatic). 0 also when
// none is built (fewer than 4096 words, no FWIDX, a depth below 4);
// -28221 unknown kind, -28222 one exists, -28224 memory.
// `kept` (may be null) serves the words and orders it holds when they are
// the whole table's; the tree is the same either way.
int FwAccl_index(_GsvRec* gsv, VDB* db, int kind, int depth, const FwKeptWords* kept = nullptr);
// Drops both accelerators (their headers and entry counts read 0), as
// FW_cluster does before it writes: a word list rewritten since the trees
// were built must not be searched through them. 0 / -2.
int FwAccl_clear(_GsvRec* gsv, VDB* db);
// The word accelerator, and the stem accelerator with FW_CLUSTER_STEM.
int FwAccl_create(_GsvRec* gsv, VDB* db, int flags, const FwKeptWords* kept = nullptr);
// The depth a word list of `words` entries gets (0: none).
int FwAccl_depth(long words);
// Searches `wordFid` in the order of cluster `orderFid` (-1: its own) with
// comparison `cmp` (FW_CMP_*) for `key` (text, or a u32 code for
// FW_CMP_SOUND), through the accelerator of `kind` when it is over that
// order. 0 found (*pos the first equal position, *entry its word entry),
// 1 not found (*pos where it would be), -2 after a message.
int FwAccl_search(_GsvRec* gsv, VDB* db, int orderFid, int wordFid, int kind, int cmp,
                  const void* key, long* pos, long* entry);
// The comparison of FwAccl_search as a database comparison (arg: an
// FwCmpArg), for plain VDB_find.
struct FwCmpArg {
  int mode;       // FW_CMP_*
  int stemWidth;  // stems cut to the word field's fixed width (0: none)
};
int FwAccl_compare(_GsvRec* gsv, const void* key, const void* entry, long len, void* arg);

// ---- word-list expansion ----
//
// Lists are malloc'd arrays of int32_t: the count, then the word entries
// ascending. Free them with std::free.
enum : int {
  DYL_OP_CASE = 3,
  DYL_OP_WORD = 18,
  DYL_OP_STEM = 19,
  DYL_OP_SOUNDEX = 20,
  DYL_OP_WILDCARD = 22,
  DYL_OP_CASEFLAG = 0x200,
  DYL_WILD_EXACT = 2,  // mode bit of DYL_expand_wild: exact case
};
// One query word into the entries it stands for under operator `op`:
// Word (case-blind, or exact with the Case flag), Case, Stem, Soundex,
// Wildcard. 0 with *list (count 0 when nothing is found), -2 after a
// message, -1 after a wildcard's own message.
int DYL_expand_name(_GsvRec* gsv, VDB* db, int wordFid, const char* word, int32_t** list, int op);
// A wildcard pattern over the word field: 0 with *list, -1 after a message.
// max > 0 asks for the first max matching words only: the look stops
// there, and more matches than an expansion may hold are no failure.
int DYL_expand_wild(_GsvRec* gsv, int32_t** list, VDB* db, int wordFid, const char* pattern,
                    int mode, long max = 0);
// Issues warning -28200 for the operator once per kernel record (session).
void DYL_expand_warn(_GsvRec* gsv, int op);
void DYL_register();

#endif  // ZEL_ENGINE_INDEX_FWI_H
