// part.h - the partition package of a session: the table of open
// partitions, found by path, by partition number, by session document
// number, by document id and in time order; opening and closing a
// partition's databases ("ddd", "did", "sid", "uid").
//
// Numbers: every partition covers session document numbers first ..
// first + count - 1 (count <= 65535). A document id holds the collection
// number less one in its top 8 bits. A key list is pairs of u32 (first id,
// run length) ended by a first id of 0; on disk ("_DOCIDX", little-endian)
// the ids carry no collection bits, which the open adds.
//
// Invariants: pnum is an Omap slot (1..65534, never 0) and stays fixed for
// the life of the record, as do first and the time keys; the databases can
// be closed and reopened any number of times. State 2 marks a partition
// whose last open failed (the next open tries again). A partition whose
// document count is not known when it is opened (its open failed) covers
// no session numbers: the open that first counts it gives it its first
// number (the package's next one, unless the opener chose it) and enters
// its numbers and id runs then.
#ifndef ZEL_ENGINE_INDEX_PART_H
#define ZEL_ENGINE_INDEX_PART_H

#include <cstdint>

struct _GsvRec;
struct VDB;
struct Nmap;
struct Omap;
struct OldVHash;
struct ZelCollectionRec;

enum : uint32_t {
  PART_LIMIT_DEFAULT = 10000000,
  PART_FLAG_SHARED = 0x08,  // opens of ddd/did add open flag 0x2000
  PART_BORROW_DDD = 1,
  PART_BORROW_DID = 2,
  PART_BORROW_SID = 4,
  PART_BORROW_UID = 8,
  PART_STATE_OK = 0,
  PART_STATE_FAILED = 2,
  PART_CLOSE_QUIET = 1,    // no message when a time key is missing
  PART_CLOSE_KEEPKEYS = 2, // leave the key map alone
  PART_XID_SID_OPEN = 0x10,   // package carda-index flags
  PART_XID_SID_CHECK = 0x20,
  PART_XID_SID_CREATE = 0x40,
  PART_XID_UID_OPEN = 0x01,
  PART_XID_UID_CREATE = 0x02,
  PART_PEND_SES = 1,       // no session numbers yet (count unknown)
  PART_PEND_FIRST = 2,     // ... and the first one is the package's next
  PART_PEND_KEYS = 4,      // id runs not entered yet
};

struct Partition {
  uint32_t first;          // first session document number
  uint32_t *keys;          // key list (pairs, ending in first id 0)
  ZelCollectionRec *collection;
  char *name;              // root of the path; `path` follows in the same block
  char *path;
  VDB *ddd, *did, *sid, *uid;
  uint16_t pnum;
  uint16_t count;
  uint32_t timeMajor, timeMinor;
  uint8_t state;
  uint8_t flags;
  uint8_t borrowed;
  uint8_t ownsKeys;
  uint8_t collNum;         // collection number (0 = none) for the key bits
  uint8_t pending;         // PART_PEND_*: numbers still to enter
  Partition *hashNext;     // name table chain
  uint16_t hash;
};

struct PartOpenArg {
  const char *path;
  int mode;                // 0 = default 4
  const uint32_t *keys;
  uint16_t count;
  VDB *ddd, *did, *sid, *uid;
  uint32_t timeMajor;      // 0 = not given
  uint32_t timeMinor;      // 0xFFFFFFFF = the next clock value
  uint32_t first;          // 0 = the package's next number
  uint8_t flags;
  uint8_t copyKeys;
  uint8_t noKeys;
  ZelCollectionRec *collection;
  uint8_t collNum;         // collection number for "_DOCIDX" ids (0 = none)
};

struct PartPkgArg {
  const char *descriptor;  // ".pdd" name ("-" or null: none)
  const char *listSpec;    // file-list specification
  const char *list;        // names, each NUL-ended, ended by an empty name
  uint32_t first;          // 0 = 1
  uint32_t limit;          // 0 = PART_LIMIT_DEFAULT
  uint8_t indexFlags;
};

struct PartPkg {
  uint32_t indexFlags;
  uint32_t clock;
  uint32_t nextFirst;
  OldVHash *names;
  Omap *numbers;
  Nmap *timeMajor, *timeMinor;
  Nmap *sessions;
  Nmap *keys;
  uint32_t limit;
};

// Carda-index services of the query layer ("sid"/"uid" names and stamps),
// installed from above; without them no "sid"/"uid" is opened.
struct PartXidOps {
  // The carda-index name of set kind (16 system, 32 user) for `part` into
  // buf (256 bytes); 0, or 1 when the collection has no such set.
  int (*name)(_GsvRec *gsv, Partition *part, int kind, char *buf);
  // Stamp check of a carda index: 0 pass, 3 stamps only differ, else fail.
  int (*check)(_GsvRec *gsv, VDB *db, int kind, Partition *part);
  // Writes the carda stamps of set kind into db; 0 / -2.
  int (*stamps)(_GsvRec *gsv, VDB *db, int kind, Partition *part, uint32_t *stamp);
};
void PartSetXidOps(const PartXidOps *ops);

// Package state slot (the index layer's registration list takes it).
void PART_register();
PartPkg *PartPkgGet(_GsvRec *gsv);

int PartPkgInit(_GsvRec *gsv, const PartPkgArg *args);
void PartPkgDestroy(_GsvRec *gsv);
int PartPkgReinit(_GsvRec *gsv, const PartPkgArg *args);
int PartPkgBegin(_GsvRec *gsv, uint32_t *start, uint32_t *end, uint32_t *total, uint16_t *parts);

int PartPartOpen(_GsvRec *gsv, Partition **out, const PartOpenArg *args);
int PartPartClose(_GsvRec *gsv, Partition *part, int flags);
int PartPartAssignName(_GsvRec *gsv, Partition *part, const char *path);
int PartDbsOpen(_GsvRec *gsv, Partition *part, int mode);
// PartDbsOpen, with the word index's did stamp it read on the way (mode 0
// with the word index open; 0 otherwise) into *stampOut.
int PartDbsOpenStamp(_GsvRec *gsv, Partition *part, int mode, uint32_t *stampOut);
int PartDbsClose(_GsvRec *gsv, Partition *part);

Partition *PartByName(_GsvRec *gsv, const char *path);
Partition *PartByPnum(_GsvRec *gsv, uint16_t pnum, int mode);
int PartBySes(_GsvRec *gsv, uint32_t sesno, Partition **part, uint32_t *index);
uint32_t PartByPri(_GsvRec *gsv, uint32_t id);
Partition *PartByTime(_GsvRec *gsv, Partition *part, uint32_t cursor);
Partition *PartLstLoop(_GsvRec *gsv, uint32_t *cursor);
int PartSesDeleteRange(_GsvRec *gsv, uint32_t start, uint32_t count);
int PartDbsXidSync(_GsvRec *gsv, VDB *db, int kind, long count, const char *name, Partition *part);
int PartDbsScavenge(_GsvRec *gsv);
int PartLst2File(_GsvRec *gsv, const char *file);
// "(%d %s-%d <%ld>)" of a partition into buf.
void PartDumpOne(const Partition *part, char *buf, int size);

// Number of key-list words (pairs and the closing zero) of a list.
uint32_t PartKeysLen(const uint32_t *keys);

#endif  // ZEL_ENGINE_INDEX_PART_H
