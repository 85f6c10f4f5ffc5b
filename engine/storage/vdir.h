/*
** Packed directory files: several small named members in one file.
**
** Layout (all numbers little-endian, blocks of 1024 bytes, block n at byte
** n x 1024, block 0 is the header):
**
**   version 1 "tWbc", version 2 "tWbd": bytes 4-63 zero; entry i (0..15)
**     at 64 + 60 i: name (4 bytes, up to 3 characters and NUL; first byte
**     0 = free), u32 size, u32 zero, 24 u16 block slots.  Slots 0-14 are
**     direct; 15-22 single indirect (member block k in 15..4110 at index
**     (k - 15) mod 512 of the block in slot 15 + (k - 15) / 512); slot 23
**     double indirect (k >= 4111).  Block 0 in a slot means a hole that
**     reads as zeros.  In version 2, slot 0 = 0xFFFF marks a contiguous
**     member starting at the block in slot 1.
**   version 3, bytes 0x14 'W' 'b' 'e' (written only by the optimiser):
**     bytes 4-43 zero; entry i (0..48) at 44 + 20 i: name (4), u32 size,
**     u32 byte offset of the member (multiple of 1024, 0 when empty),
**     8 bytes zero.  Members are contiguous.
**
** Block numbers are 16-bit: no member byte may lie at or beyond 0x3FFC000.
** Blocks are allocated at the end of the file and never reused.
**
** A member handle is the packed file's handle with bit 28 set and the
** member index in bits 16-23; a cached packed file's bit 30 becomes bit 29.
** Members are opened with VCT_open(class word 16, optionally + 64) and the
** attribute {VCT_ATTR_VDIR, packed file handle}.
*/
#ifndef ZEL_STORAGE_VDIR_H
#define ZEL_STORAGE_VDIR_H

#include <cstdint>

#include "engine/storage/vct.h"

enum { VDIR_V12_ENTRIES = 16, VDIR_V3_ENTRIES = 49 };

/* 1, 2 or 3 for the three magics, 0 otherwise. */
int vdir_is_magic(const uint8_t *bytes);
/* 1 when the container starts with a packed-file magic, else 0. */
int VDIR_is_packed(_GsvRec *gsv, VctHandle h);

/* For tests: packed files grow to at most `bytes` (0: the format's own
** limit of 65520 blocks), so that a test can fill one with little data.
** Process-wide. */
void VDIR_set_test_limit(int64_t bytes);
/* The bytes a packed file may grow to: 65520 blocks of 1 KB, or the test
** limit when one is set. */
int64_t VDIR_limit_bytes();
/* Empties every member of a version-1 file, keeping names and the first
** 256 bytes of member "$$$". 0 or error. */
int VDIR_truncate_all(_GsvRec *gsv, VctHandle h);
/* Writes a version-3 copy of packed file `source` into the empty
** container `target`. 0 or error. */
int VDIR_optimize_layout(_GsvRec *gsv, VctHandle target, VctHandle source);
/* Appends container `source` as member `name` of the version-3 file
** `target`. 0, 1 when the name is present (nothing done), or error. */
int VDIR_optimize_append(_GsvRec *gsv, VctHandle target, VctHandle source,
                         const char *name);

struct VDirInfo {
  int version;  /* 1-3, 0 when the magic is unknown */
  int count;    /* used entries */
  char name[VDIR_V3_ENTRIES][5]; /* NUL-terminated */
  uint32_t size[VDIR_V3_ENTRIES];
  uint32_t offset[VDIR_V3_ENTRIES];
};
/* 0 when every member of the packed file lies inside it: each block a
** member's bytes fall in (and each indirect block on the way) is held
** whole by the file, and a member stored as one run ends at or before its
** end.  A file cut short fails with the damaged-entry message naming the
** first member it cut.  Reads the header and the indirect blocks only. */
int VDIR_check_extent(_GsvRec *gsv, VctHandle fileh);
/* Reads the header into a fresh VDirInfo (free with VDirGetInfoFree). */
int VDirGetInfo(_GsvRec *gsv, VctHandle h, VDirInfo **out);
void VDirGetInfoFree(_GsvRec *gsv, VDirInfo *info);

#endif
