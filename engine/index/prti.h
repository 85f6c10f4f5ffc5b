/*
** Partition descriptors: the ".pdd" database that lists a collection's
** partitions, the fashion descriptor texts it is created from, the
** partition-info records the PRTI driver works over, the id-range checker
** that hands out document ids, and the small document-data ("ddd")
** helpers: "_PARTDESC", "_DDDSTAMP" and the deleted-document mask.
**
** Key lists: a partition's document ids as runs (first id, length) of
** 32-bit little-endian words, ended by one zero word; stored in entry 0 of
** the ddd's "_DOCIDX" and copied into the descriptor's "_PDD_DOCIDX".
** Document ids keep their collection's number out of their low 24 bits,
** so no run may reach past 0xFFFFFF.
*/
#ifndef ZEL_ENGINE_INDEX_PRTI_H
#define ZEL_ENGINE_INDEX_PRTI_H

#include <cstdint>
#include <string>
#include <vector>

struct _GsvRec;
struct VDB;

/* The engine version named in "_PARTDESC". */
inline constexpr char kZelEngineVersion[] = "Version 1.5.6";
/* The largest document id inside a collection. */
inline constexpr long kPrtiMaxDocId = 0xFFFFFF;

/* --- Id-range checker ---------------------------------------------------- */

/* Disjoint closed ranges [first, last] of document ids, in order. */
struct ChkIdList {
  std::vector<std::pair<long, long>> runs;
};
void CHKID_init(_GsvRec* gsv, ChkIdList* list);
/* Adds [first, first + count - 1]: -2 (quietly) when it overlaps a range
** already present; a range that touches a neighbour is joined to it.  0. */
int CHKID_next(_GsvRec* gsv, ChkIdList* list, long first, long count);
void CHKID_term(_GsvRec* gsv, ChkIdList* list);

/* The names of a list specification: names separated by blanks or
** commas (each may be "@file" or hold wild cards, as file lists allow). */
std::vector<std::string> PRTI_split_names(const char* spec);

/* --- Key lists ----------------------------------------------------------- */

/* Decodes a stored key list (pairs up to the zero word, or the end of the
** bytes) into `runs`; an empty list when the first word is 0. */
void PRTI_keys_decode(const uint8_t* bytes, long len, std::vector<uint32_t>* runs);
/* The stored bytes of `runs` (pairs) with the closing zero word. */
std::vector<uint8_t> PRTI_keys_encode(const std::vector<uint32_t>& runs);
/* Appends `more` to `runs`, joining the last run with the first of `more`
** when they are contiguous. */
void PRTI_keys_join(std::vector<uint32_t>* runs, const std::vector<uint32_t>& more);

/* --- Partition info ------------------------------------------------------ */

struct PartInfo {
  PartInfo* next;
  char* name;                  /* root of the path */
  char* path;                  /* the partition's path name as listed */
  char* ddd_name;              /* resolved "ddd" file name */
  VDB* ddd;                    /* open while the driver runs */
  int docid_fid;               /* "_DOCID", or -1 */
  uint16_t count;              /* documents */
  std::vector<uint32_t>* keys; /* key-list runs, or null when none */
  int index;                   /* entry in the descriptor, -1 for a new partition */
};

PartInfo* PINFO_alloc(_GsvRec* gsv, const char* path, int index);
/* Opens the partition's ddd (the path with extension "ddd", relative to
** the directory of `pdd_name`), counts its documents and takes its key
** list: with mode -1 from "_DOCIDX" when stored; otherwise built from the
** "_DOCID" values and written back.  0 / -2. */
int PINFO_init(_GsvRec* gsv, PartInfo* info, int mode, const char* pdd_name);
/* Writes the info's key list to `fid` entry `entry` of `db`; nothing when
** it has none.  0 / -2. */
int PINFO_write_docidx(_GsvRec* gsv, PartInfo* info, VDB* db, int fid, long entry);
/* Closes the ddd (committing it when `commit`) and frees the record. */
void PINFO_free(_GsvRec* gsv, PartInfo* info, int commit);

/* --- Descriptor texts ---------------------------------------------------- */

/* Writes the fashion file "<name>.pdd" of a partition descriptor.  0/-2. */
int PDD_write_fashion(_GsvRec* gsv, const char* name);
/* Writes the fashion file "<name>.chd" with one table per field of the
** field list specification (names separated by blanks or commas).  0/-2.*/
int CHD_write_fashion(_GsvRec* gsv, const char* name, const char* fields);
/* The name handed to the database layer for a descriptor text: a name
** without a directory becomes "./<name>". */
void PRTI_normalise_desc(const char* name, char* out, int size);

/* Appends the partitions from `first` on to the descriptor, with the
** collection's revision when the descriptor keeps one.  0 / -2. */
int PDD_write(_GsvRec* gsv, VDB* pdd, PartInfo* first, long revision);

/* --- Collection-wide lists beside the descriptor ------------------------ */

/* Refreshes "words.wld" beside `pdd_name`: PRTI_LIST_UPDATE merges the
** existing list with the partitions from `added` on, PRTI_LIST_REBUILD
** merges every partition of `all`, PRTI_LIST_DELETE removes it.  The
** descriptor text is "<fashion>.wld" when it exists, else "wld".  0/-2. */
int WLD_update(_GsvRec* gsv, const char* pdd_name, int mode, PartInfo* all, PartInfo* added,
               const char* fashion, int verbose);
/* Refreshes "choices.chd" beside `pdd_name` with the distinct values of
** its fields over `infos`: PRTI_LIST_UPDATE adds to the existing file,
** PRTI_LIST_REBUILD makes it anew (from "<fashion>.chd", written first
** from `fields` when given), PRTI_LIST_DELETE removes it.  0/-2. */
int CHD_update(_GsvRec* gsv, const char* pdd_name, PartInfo* infos, int mode, const char* fields,
               const char* fashion, int verbose);

/* --- Document data ------------------------------------------------------- */

/* The number of documents of a ddd: the entries of the first field that
** exists among "ZelVgwKey", "_DOCID", "DOCFORMAT", "DOC"; -1 when none
** exists (no message). */
long DDD_count_docs(_GsvRec* gsv, VDB* ddd);
int DDD_write_partdesc(_GsvRec* gsv, VDB* ddd);
int DDD_write_dddstamp(_GsvRec* gsv, VDB* ddd, long stamp);
/* 0 with the stamp (0 when the ddd keeps none). */
int DDD_read_dddstamp(_GsvRec* gsv, VDB* ddd, long* stamp);
/* The security mask of a ddd: a new bit vector (count / 8 + 1 bytes,
** from HEAP_alloc_huge of the default heap; bit order of the field
** filter) in *mask whose bit d is the field filter's answer for document
** d: its "_SECURITY" value passes `_Sec` against 0x00FFFFFF, or, without
** that field, its "_DELETE" value is 0. `count` 0 counts the documents
** first. Neither field: 0 with no mask. On failure -2 and no mask (out of
** memory: message -28608). */
int DDD_security_mask(_GsvRec* gsv, VDB* ddd, long count, uint8_t** mask);

#endif  // ZEL_ENGINE_INDEX_PRTI_H
