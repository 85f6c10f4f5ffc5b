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
// table is counted as done without words. Each batch is sorted by the
// charset's exact order and encoded into a run kept in memory; the runs
// are merged word by word (document numbers raised by each batch's first
// document) and the word index is written once, in order. When the runs
// pass the memory budget they go to temporary word indexes that the word
// index merge (MRG) joins at the end. Positions:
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
  FWI_SPILL_DEFAULT = 48L << 20,  // memory of batch runs before they go to disk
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
  const char* tmp_desc;
  FwiProgress progress;
  long spill_budget;  // 0: FWI_SPILL_DEFAULT; FWI_SPILL_ALL
  // results of the last run
  long docs, batches, words;
};

int FWI_startup(_GsvRec* gsv, FwiArgs* args);
int FWI_driver(_GsvRec* gsv, FwiArgs* args);
int FWI_shutdown(_GsvRec* gsv, FwiArgs* args);

// Test hook: called at the inverter's steps (1 a batch is inverted, 2 the
// word index is written, 3 it is committed); the process may die there.
extern void (*fwi_step_hook)(int step);

#endif  // ZEL_ENGINE_INDEX_FWINV_H
