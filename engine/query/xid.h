// xid.h - the carda-index drivers: XID computes a partition's carda index,
// TMRG merges the carda indexes of merged partitions, TCMP compiles an
// outline into a carda set. Each is three functions <NAME>_startup,
// <NAME>_driver and <NAME>_shutdown over one argument record, called in
// that order (engine/index/imdrv.h); results 0, 1 (TCMP: a print
// problem) or -2 after a message.
//
// Carda index (classes "zel10.sid" for the system set, "zel10.uid" for the
// user set): entry n of "TINV", "STAMP", "FLAG" is the stored result of the
// carda whose stored-index slot (attribute 3) is n: the bytes from the
// first to the last nonzero byte of its result vector (evxid.h), the
// carda's stamp (attribute 4) and the flag word (65535 empty, else the
// offset of the first stored byte, plus 0x8000 for score bytes). Record 0
// of "NUMDOCS", "PARTNAME", "TOPSTAMP_MAJ", "TOPSTAMP_MIN", "_DIDSTAMP"
// binds it to its partition and its set. Bit vectors are least
// significant bit first, one bit per document of the partition.
//
// Merging (TMRG) concatenates the inputs' vectors in input order: the
// second input's documents follow the first's, so its bits move by the
// first's document count (shifted bit by bit when that is not a multiple of
// 8). An entry whose stamps or kinds differ between inputs is left out.
#ifndef ZEL_ENGINE_QUERY_XID_H
#define ZEL_ENGINE_QUERY_XID_H

#include <cstdint>

#include "engine/index/imdrv.h"

struct _GsvRec;
struct VDB;
struct Partition;
struct ZelCollectionRec;
class CrdStore;
struct XidState;

enum : int { XID_SYSTEM = 16, XID_USER = 32 };

// Carda index names. A partition of an ordinary collection (access mode 1
// or 5) indexed against a system set kept as numbered revisions
// "<set folder>/NNNNNNNN.std" has its own:
//   <collection>/cardaidx/<set folder's last name>/NNNNNNNN/<partition>.sid
// (the revision of the set in use), so collections sharing one set never
// share an index and a new set revision starts with fresh indexes. Any
// other partition and set keep the folder beside the set's:
//   <folder above the set's>/sysind/<partition>.sid (usrind/.uid for a
//   user set), or "<setHome>/sysind/..." when setHome is given.
// Empty when the session has no such set (or the name does not fit); the
// folders are made when makeDirs is set. 0 / -2.
constexpr char kXidIndexRoot[] = "cardaidx";
int XidIdxName(_GsvRec* gsv, const ZelCollectionRec* coll, int kind, const char* setHome,
               const char* base, char* out, int makeDirs);

// ---- XID: one partition's carda index ----

struct XidArgs {
  CrdStore* set;            // the carda set whose indexed cardas are computed
  Partition* partition;     // the partition (opened by the partition package)
  XidState* state;          // made by XID_startup, freed by XID_shutdown
  VDB* output;              // the carda index to write (null: opened by name)
  const char* output_path;  // ... this one (null: XidIdxName of the partition)
  int kind;                 // XID_SYSTEM (0) or XID_USER
};

int XID_startup(_GsvRec* gsv, XidArgs* args);
int XID_driver(_GsvRec* gsv, XidArgs* args);
int XID_shutdown(_GsvRec* gsv, XidArgs* args);

// Installs the carda-index services of the partition package: the name
// of a partition's "sid"/"uid" beside the session's sets, the check of its
// stamps against the partition's word index and the sets, and writing
// them (the query layer's registration list calls it).
void XID_register();

// Writes one carda's result (len bytes: the bit length of the partition
// for bits, its document count for bytes) as entry `slot` of the carda
// index `db` with `stamp`. Nothing is written for a slot below 1 or a
// result whose first nonzero byte lies too far to be stored. 0 / -2.
int EvPartSaveRawIndex(_GsvRec* gsv, VDB* db, int slot, int stamp, const unsigned char* vec,
                       uint32_t len, bool bytes);

// XID and TMRG reach a crash point after each entry they write
// ("xid.build.topic", "xid.merge.entry"). The binding header is written
// after the last entry, so an index cut short is never taken for a whole
// one.

// ---- TMRG: merged partitions' carda indexes (TmrgArgs in imdrv.h) ----

int TMRG_startup(_GsvRec* gsv, TmrgArgs* args);
int TMRG_driver(_GsvRec* gsv, TmrgArgs* args);
int TMRG_shutdown(_GsvRec* gsv, TmrgArgs* args);
// Installs TMRG as the partition merge's carda-index step (the query
// layer's registration list calls it).
void TMRG_register();

#endif  // ZEL_ENGINE_QUERY_XID_H
