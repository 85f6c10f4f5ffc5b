/*
** Containers: the storage layer's abstract byte stores.
**
** A container is a numbered sequence of bytes (at most 2^31 - 1 of them)
** that is read, written, extended, synced and closed through one set of
** operations, whatever lies underneath: a plain file ("UIO"), a virtual
** device over the pool of real file handles ("VDEV"), a member of a packed
** directory file ("VDIR"), and any of these behind the block cache
** ("Cache").  A fifth driver, "Compound", supplies default operations that
** the others borrow for the slots they leave empty.
**
** The handle layout, the flag words, the attribute list, the driver
** table (VctFtab) and the hooks the file-access layer calls (VctHooks)
** are the container contract: engine/base/files/vct_contract.h.
*/
#ifndef ZEL_STORAGE_VCT_H
#define ZEL_STORAGE_VCT_H

#include <cstdint>

#include "engine/base/files/vct_contract.h"

/* Package start and stop.  VCT_initialize creates the container state,
** the block cache (cache_pages; 0 = 1024) and the virtual-device pool
** (max_files; 0 = the platform limit).  0 or -2. */
int VCT_initialize(_GsvRec *gsv, int max_files, int cache_pages);
/* Registers the container package with start-up (phase 1 start with the
** options' file and page counts, stop at destroy); the storage layer's
** registration list calls it. */
void VCT_register_package();
int VCT_destroy(_GsvRec *gsv);
int VCT_set_state(_GsvRec *gsv, unsigned mask, int value);

/* Opens a container.  kind: 1 temporary file, 2/4/5 plain file through a
** virtual device (cached adds the cache), 3/6 plain file through "UIO".
** Other kinds: -32509. */
int VCT_attach(_GsvRec *gsv, int kind, int cached, VctHandle *out,
               const char *name, uint16_t mode, uint16_t flags,
               const VctAttr *attrs);
/* Opens by class word: bit 16 "VDIR" (attribute 5 names the packed file),
** else bits 0-3 the class; bit 64 puts the cache in front.  0 or error. */
int VCT_open(_GsvRec *gsv, uint32_t cls, VctHandle *out, const char *name,
             uint16_t mode, uint16_t flags, const VctAttr *attrs);
/* Syncs with sync_flags + 1 and closes.  Without flag 4 the unwritten
** changes of a cached container are dropped. */
int VCT_close(_GsvRec *gsv, VctHandle h, unsigned sync_flags);

/* Byte transfers: bytes moved (short at the end of the container) or a
** negative error; a count <= 0 returns 0 without calling the driver. */
int32_t VCT_read(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                 void *buf);
int32_t VCT_write(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                  const void *buf);
int VCT_block_read(_GsvRec *gsv, VctHandle h, int32_t boff, unsigned access,
                   uint8_t **buf, void **token);
int VCT_block_free(_GsvRec *gsv, VctHandle h, int32_t boff, int32_t dirty_len,
                   unsigned access, uint8_t *buf, void *token);
int VCT_multi_read(_GsvRec *gsv, VctHandle h, VctPiece *pieces, int count);
int VCT_multi_write(_GsvRec *gsv, VctHandle h, VctPiece *pieces, int count);
/* New size; a failed extend returns the current size, so callers compare. */
int32_t VCT_extend(_GsvRec *gsv, VctHandle h, int32_t amount, unsigned flags);
int VCT_aiord(_GsvRec *gsv, VctAioRequest *req, VctHandle h, int32_t offset,
              int32_t count, void *buf);
int32_t VCT_getsize(_GsvRec *gsv, VctHandle h);
/* -32511 when the driver lacks the operation. */
int32_t VCT_seek(_GsvRec *gsv, VctHandle h, int32_t offset, int origin);
int VCT_setflags(_GsvRec *gsv, VctHandle h, unsigned mode, unsigned flags,
                 int on);
int VCT_opencnt(_GsvRec *gsv, VctHandle h);
int VCT_sync(_GsvRec *gsv, VctHandle h, unsigned flags);
int VCT_release(_GsvRec *gsv, VctHandle h);

/* How many times a packed directory file of this kernel record has run
** out of room (no block number left, or a member written past the file's
** limit) since the package started.  A caller compares the count
** before and after a failed write to tell "the file is full" from other
** failures. */
uint32_t VCT_full_count(_GsvRec *gsv);

/* Text naming a container in messages (buffer owned by the pool state). */
const char *VCT_nameguess(_GsvRec *gsv, VctHandle h);

/* Small transfers; words are little-endian on disk.  0 or -2. */
int VCT_read_long(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t *value);
int VCT_write_long(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t value);
int VCT_read_fours(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t *words,
                   int n);
int VCT_write_fours(_GsvRec *gsv, VctHandle h, int32_t offset,
                    const uint32_t *words, int n);
/* Result: bytes moved / 2; 0 for n <= 0 or a read error. */
int VCT_read_shorts(_GsvRec *gsv, VctHandle h, int32_t offset,
                    uint16_t *words, int n);
int VCT_write_shorts(_GsvRec *gsv, VctHandle h, int32_t offset,
                     const uint16_t *words, int n);
/* Rewrites the first byte of a file to refresh its time; -32478 on failure. */
int VCT_touch(_GsvRec *gsv, uint32_t cls, const char *name);

int VCTi_find_attr(const VctAttr *attrs, int32_t id);
int VCTi_notimplemented(_GsvRec *gsv);

/* The driver tables. */
const VctFtab *VCT_ftab_for(VctHandle h);
extern const VctFtab VCT_compound_ftab;
extern const VctFtab VDEV_ftab;
extern const VctFtab VDIR_ftab;
extern const VctFtab VCM_ftab;

#endif
