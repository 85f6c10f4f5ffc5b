// fwinv.h - the full-word inverter (FWI): builds the word index ("did") of
// one partition from the documents of its document data ("ddd"), read
// through the document pipeline.
//
// Driver convention (imdrv.h): FWI_startup, FWI_driver (any number of
// times), FWI_shutdown over one argument record; 0, or -2 after a message.
//
// Batches: the instance table holds `capacity` cells of 12 bytes; a zone
// takes two. A batch ends at the document that no longer fits (inverted
// again in the next batch); a document that alone overflows the empty
// table is counted as done without words. At the end of a batch every
// word's instances are encoded once, as a piece appended to that word's
// record of the segment (the batches since the last spill); the segment's
// words are sorted by the charset's exact order and written once. The
// stored bytes are those of encoding each batch on its own and appending
// the batches (document numbers raised by each batch's first document),
// size limits included. When the segment has passed the memory budget
// and another batch comes, it goes to a temporary run (a plain file of
// its words and records, written and read once, in order); after the last
// batch it is written as it stands, or, when runs were written, it is
// the last run. At the end the runs are merged as the word index
// merge (MRG) joins word indexes and each word is written once, so that
// the index file is that of a build that kept every batch in memory.
// Positions:
// paragraph << 16 | sentence << 8 | word (FWDATA), or the running word
// number from 1 (FWCOUNT).
//
// Failure: a run that fails deletes the word index it created; document
// data fields it wrote stay uncommitted in the open ddd.
#ifndef ZEL_ENGINE_INDEX_FWINV_H
#define ZEL_ENGINE_INDEX_FWINV_H

#include <cstdint>

struct _GsvRec;
struct VDB;
struct ZelCollectionRec;
struct FwiState;

enum : long {
  FWI_CAPACITY_DEFAULT = 200000,    // cells of a batch
  FWI_CAPACITY_MIN = 16384,         // halving stops here
  FWI_MAXPOST_DEFAULT = 64L << 20,  // bytes of one posting record
  FWI_NUMWORDS_MAX = 65520,
  FWI_WORD_MAX = 251,             // bytes of an indexed word
  FWI_PARA_MAX = 65535,           // paragraphs indexed per document
  FWI_SPILL_DEFAULT = 48L << 20,  // memory of a segment before it goes to disk
  FWI_SPILL_ALL = -1,             // every batch goes to a temporary index
};

// Index flags of a run.
enum : uint32_t {
  FWI_F_CASE = 1,
  FWI_F_STEM = 2,
  FWI_F_SOUND = 4,
  FWI_F_ACCEL = 8,
  FWI_F_AUX = 32,
  FWI_F_NUMWORDS = 64,
  FWI_F_ZONES = 128,
  FWI_F_ALL = 239,
  FWI_F_CLUSTERS = FWI_F_CASE | FWI_F_STEM | FWI_F_SOUND,  // the cluster orders
};

// Progress reported through the collection's processed callback.
struct FwiProgress {
  uint16_t first, last;  // percentages of the run's start and end
  int32_t phase;         // phase code
};

struct FwiArgs {
  ZelCollectionRec* coll;  // processed callback (null: none)
  const char* ddd_name;    // document data, opened when `ddd` is null
  VDB* ddd;
  const char* did_path;  // word index, created when `did` is null
  VDB* did;
  long max_post;        // 0: FWI_MAXPOST_DEFAULT
  long capacity;        // 0: FWI_CAPACITY_DEFAULT
  const char* tmp_dir;  // temporary word indexes (empty: beside the index)
  FwiState* state;      // made by FWI_startup
  const char* tmp_desc;  // descriptor of temporary word indexes (unused: runs are plain files)
  FwiProgress progress;
  long spill_budget;  // 0: FWI_SPILL_DEFAULT; FWI_SPILL_ALL
  // results of the last run
  long docs, batches, words;
};

int FWI_startup(_GsvRec* gsv, FwiArgs* args);
int FWI_driver(_GsvRec* gsv, FwiArgs* args);
int FWI_shutdown(_GsvRec* gsv, FwiArgs* args);
// For tests: the last word position of a document in an index of the
// wct encoding (0: the encoding's own, FW_VAR_MAX), so that a test can
// pass it with a few words. Process-wide; read when a run starts.
void FWI_set_test_position_limit(uint32_t last);

// The gateway field copy of the collection layer (installed from above):
// before a document's words are read, fields of the document data named
// by the collection's gateway are filled from the gateway row of the
// document's key. Without it, or without a collection, nothing is copied.
// A failure is reported by the copy and leaves the fields blank.
typedef int (*FwiGatewayCopyFn)(_GsvRec* gsv, ZelCollectionRec* coll, VDB* ddd, long doc);
void FWI_set_gateway_copy(FwiGatewayCopyFn fn);

#endif  // ZEL_ENGINE_INDEX_FWINV_H
