/*
** Block cache.
**
** Keeps 1024-byte pages of containers in memory.  A container opened with
** class-word bit 64 is served by the "Cache" driver (VCM_ftab in vct.h),
** which reads and writes pages and passes everything else to the
** underlying container.  Dirty pages reach the file when they are chosen
** for replacement, when their container is synced with flag 4 (or closed
** with it), and at shutdown; closing without flag 4 drops them.
**
** Clean pages that replacement frees are kept in a bounded store beside
** the cache and copied back on their next fault, without a read; the
** cache's pages and their order are the same with or without it.
**
** Large reads (4096 bytes and more) go straight to the underlying
** container after the dirty pages in their range have been written back;
** large writes (more than 10240 bytes) send their whole blocks straight to
** the underlying container and refresh any cached copies of those blocks.
*/
#ifndef ZEL_STORAGE_CACHE_H
#define ZEL_STORAGE_CACHE_H

#include <cstdint>

#include "engine/storage/vct.h"

/* A read or write of `count` bytes at `off` inside one page of cached
** container h, made as VCT_read / VCT_write make it, without their
** dispatch: true with the bytes moved (or the error) in *got / *put;
** false when the transfer is no such one (nothing done: the caller goes
** through VCT_read / VCT_write). */
bool VCM_small_read(_GsvRec *gsv, VctHandle h, int32_t off, int32_t count, void *buf,
                    int32_t *got);
bool VCM_small_write(_GsvRec *gsv, VctHandle h, int32_t off, int32_t count, const void *buf,
                     int32_t *put);

/* Whether cached handle h has changes that its file does not have yet
** (dirty pages, a retain, a logical size past the file's); false for a
** handle the cache does not serve. */
bool VCM_dirty(_GsvRec *gsv, VctHandle h);

/* Same report as VDEV_dump. */
int VCM_dump(_GsvRec *gsv, int detail);

/* Cache figures, for tests and benchmarks. */
struct VcmStats {
  int pages;            /* pages the cache holds */
  int free_pages;
  int dirty_pages;
  uint32_t lookups;     /* page lookups by reads, writes and block reads */
  uint32_t hits;
  uint32_t fills;       /* pages read from the underlying container */
  uint32_t kept_hits;   /* pages faulted in from the kept pages instead */
  int kept_pages;       /* clean pages kept after replacement freed them */
  uint32_t page_writes; /* single-page write-backs */
  uint32_t multi_writes;/* multi-piece write-backs */
  uint32_t direct_reads;
  uint32_t direct_writes;
  uint64_t direct_write_bytes;
};
void VCM_stats(_GsvRec *gsv, VcmStats *out);

/* Bounds the store of kept pages to `pages` (0: nothing is kept, and what
** was is dropped); for tests that compare the cache with and without it. */
void VCM_set_keep(_GsvRec *gsv, int pages);

#endif
