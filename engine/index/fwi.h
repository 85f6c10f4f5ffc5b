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
int FWI_cluster(_GsvRec *gsv, VDB *db, int flags);

// The entries of the cluster group holding position `pos` of cluster field
// `fid`, found by its bit-23 marks: up to `max` entry numbers (without the
// mark) into `out`; their count, or < 0.
long FWI_cluster_group(_GsvRec *gsv, VDB *db, int fid, long pos, int32_t *out, long max);

#endif  // ZEL_ENGINE_INDEX_FWI_H
