/*
** Private records shared by the container drivers: container state, the
** cached-container record of the block cache, the virtual-device record
** and pool state, and the helpers (memory, messages, little-endian codecs)
** that the drivers use.  Nothing outside engine/storage/vct*, vdev*,
** cache* and vdir* includes this header.
*/
#ifndef ZEL_STORAGE_VCT_INT_H
#define ZEL_STORAGE_VCT_INT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/vct.h"

/* Message numbers of the container layer. */
constexpr int VCT_E_FILES = 17; /* "Available files (%d) less than min %d" */
constexpr int VCT_E_VDIRFULL = -32464; /* packed file full */
constexpr int VCT_E_DAMAGED = -32468; /* member entry outside the limits */
constexpr int VCT_E_V3FULL = -32469;
constexpr int VCT_E_OPTWRITE = -32470;
constexpr int VCT_E_OPTREAD = -32471;
constexpr int VCT_E_OPTOPEN = -32472;
constexpr int VCT_E_FIXEDSIZE = -32473;
constexpr int VCT_E_NOSLOT = -32474; /* no free member entry */
constexpr int VCT_E_TOUCH = -32478;
constexpr int VCT_E_BADMAGIC = -32481;
constexpr int VCT_E_V3DELETE = -32482;
constexpr int VCT_E_V3TRUNC = -32483;
constexpr int VCT_E_TRUNCALL = -32484;
constexpr int VCT_E_HDRREAD = -32485;
constexpr int VCT_E_HDRWRITE = -32486;
constexpr int VCT_E_LIMIT = -32487;
constexpr int VCT_E_NEWBLOCK = -32488;
constexpr int VCT_E_NOMEMBER = -32489;
constexpr int VCT_E_NOELEM = -32491;
constexpr int VCT_E_SYNC = -32497;
constexpr int VCT_E_PGWRITE = -32498;
constexpr int VCT_E_PGREAD = -32499;
constexpr int VCT_E_HELD = -32500;
constexpr int VCT_E_NOCAND = -32501;
constexpr int VCT_E_NOFREE = -32502;
constexpr int VCT_E_NOTREG = -32503;
constexpr int VCT_E_EXTEND = -32504;
constexpr int VCT_E_MWRITE = -32505;
constexpr int VCT_E_MREAD = -32506;
constexpr int VCT_E_BWRITE = -32507;
constexpr int VCT_E_BREAD = -32508;
constexpr int VCT_E_KIND = -32509;
constexpr int VCT_E_NOTIMPL = -32510;
constexpr int VCT_E_MISSING = -32511;
constexpr int VCT_E_NOMEM = -32512;
constexpr int VCT_E_BADARG = -32463; /* offset or size outside the container limit */
constexpr int VCT_E_REPLACED = -32462; /* a pooled file's name names another file */
constexpr int VCT_M_DUMP1 = 266;
constexpr int VCT_M_DUMP2 = 267;
constexpr int VCT_M_DUMP3 = 268;
constexpr int VCT_M_DUMP4 = 269;

enum { VCT_BLOCK = 1024, VCT_STAGE = 65536 };
constexpr int64_t VCT_MAXSIZE = 0x7FFFFFFF;

/* Reports a message through the kernel record's handler; returns num. */
template <typename... A>
inline int vct_msg(_GsvRec *gsv, MessageClass cls, int num, const A &...args) {
  return MSG_message(gsv, cls, num, args...);
}

/* Memory from the default heap; any size; zeroed. */
void *vct_alloc(_GsvRec *gsv, size_t n);
void vct_free(_GsvRec *gsv, void *p);
char *vct_strdup(_GsvRec *gsv, const char *s);

/* Sets (on) or clears flag bits in a record; 0xFFFF means keep them. */
inline void vct_change_flags(uint16_t *f, unsigned flags, int on) {
  if (flags == 0xFFFF) return;
  if (on)
    *f |= (uint16_t)flags;
  else
    *f &= (uint16_t)~flags;
}

/* Little-endian codecs for on-disk words. */
inline uint16_t vct_get16(const uint8_t *p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint32_t vct_get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}
inline void vct_put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void vct_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

struct VcmPage;

/* Block-cache record of one cached container.  It heads a virtual-device
** record, or comes from the container state's pool (packed-directory
** members and plain "UIO" files). */
struct VcmFileRecord {
  VcmFileRecord *hnext; /* container hash chain */
  VctHandle handle;     /* underlying handle, without the cache bit */
  int32_t lsize;        /* logical size: what readers see */
  int32_t dsize;        /* size on disk */
  int32_t pos;          /* position for transfers at offset -1 */
  uint16_t flags;       /* container flags; low bits weight replacement */
  uint16_t clock;       /* container clock */
  uint16_t opencnt;     /* cached opens sharing the record */
  uint8_t pooled;       /* 1: record belongs to the container state pool */
  uint8_t registered;
  uint8_t fixed;        /* 1: a packed-file member stored as one run: it
                        ** cannot grow past its size on disk */
  int32_t npages;       /* pages currently hashed for this record */
  VcmPage *plist;       /* those pages */
  struct VcmKept *klist; /* clean pages replacement freed, kept for reuse */
  VcmFileRecord *pnext; /* pool: free list */
  VcmFileRecord *anext; /* pool: every record allocated */
};

/* Compound block buffer. */
struct VctBlockBuf {
  VctBlockBuf *next;
  VctHandle handle;
  int32_t boff;
  uint8_t *buf;
  int32_t uses;
  uint32_t flags; /* 0x200 dirty */
  const VctFtab *tab;
};

/* Per kernel record container state. */
struct VctState {
  VctBlockBuf *bufs;
  VcmFileRecord *recpool; /* free pool records */
  int32_t settings[3];
  uint32_t misses;
  uint32_t full; /* packed files that ran out of room (VCT_full_count) */
  /* the packed file last reported full, at that size: its later failures
  ** (the cache flushing more of its pages) are not reported again */
  VctHandle full_file;
  int32_t full_size;
  VcmFileRecord *recall; /* every pool record, for destroy */
  uint8_t *stage;
  int32_t stage_size;
  int stage_busy;
};

VctState *vct_state(_GsvRec *gsv);

/* Shared helpers of the drivers. */
const VctFtab *vct_class_ftab(uint32_t cls);
int32_t vctaux_extend_to(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                         int32_t amount, unsigned flags);
VcmFileRecord *vct_record_get(_GsvRec *gsv);
void vct_record_put(_GsvRec *gsv, VcmFileRecord *r);
int32_t vct_newsize(int32_t cur, int64_t amount, unsigned flags);
/* Moves a position: origin 0 start, 1 current, 2 end (of `size`).  The
** new position, or -1 for another origin or a place outside 0..2^31-1. */
int32_t vct_seekpos(int32_t *pos, int32_t size, int32_t off, int origin);

/* Compound defaults, callable by the other drivers with their own table. */
int32_t vctaux_sread(_GsvRec *, const VctFtab *, VctHandle, int32_t, int32_t,
                     void *);
int32_t vctaux_swrite(_GsvRec *, const VctFtab *, VctHandle, int32_t, int32_t,
                      const void *);
int vctaux_bread(_GsvRec *, const VctFtab *, VctHandle, int32_t, unsigned,
                 uint8_t **, void **);
int vctaux_bfree(_GsvRec *, const VctFtab *, VctHandle, int32_t, int32_t,
                 unsigned, uint8_t *, void *);
int vctaux_mread(_GsvRec *, const VctFtab *, VctHandle, VctPiece *, int);
int vctaux_mwrite(_GsvRec *, const VctFtab *, VctHandle, VctPiece *, int);
int32_t vctaux_extend(_GsvRec *, const VctFtab *, VctHandle, int32_t,
                      unsigned);
int vctaux_aiord(_GsvRec *, const VctFtab *, VctAioRequest *, VctHandle,
                 int32_t, int32_t, void *);
/* Drops every Compound block buffer of a handle (its file went away). */
void vctaux_forget(_GsvRec *gsv, VctHandle h);

/* Block cache internals used by the other drivers. */
int VCMi_initialize(_GsvRec *gsv, int pages);
void VCMi_destroy(_GsvRec *gsv);
int VCMi_register(_GsvRec *gsv, VcmFileRecord *rec);
int VCMi_unregister(_GsvRec *gsv, VcmFileRecord *rec);
int VCMi_find_cmvct(_GsvRec *gsv, VctHandle h, VcmFileRecord **out);
int VCMi_flush(_GsvRec *gsv, VcmFileRecord *rec, int32_t except,
               unsigned flags);
/* Drops a clean, unheld cached page so that it is read again. */
int VCMi_forget_block(_GsvRec *gsv, VcmFileRecord *rec, int32_t boff);

/* Virtual-device internals. */
int VDEVi_initialize(_GsvRec *gsv, int max_files);
int VDEVi_destroy(_GsvRec *gsv);
char *VDEVi_namebuf(_GsvRec *gsv);
const char *VDEVi_name(_GsvRec *gsv, VctHandle h);

/* Packed-directory internals. */
int VDIRi_map_pieces(_GsvRec *gsv, VctHandle member, VctPiece *pieces, int n);
VctHandle VDIRi_file_handle(VctHandle member);
/* Where a member stored as one run lies in its packed file: 1 with its
** first byte's offset and its size, 0 for a member stored in blocks (or
** no member). */
int VDIRi_member_run(_GsvRec *gsv, VctHandle member, int64_t *base, int64_t *size);
/* Reports that a member stored as one run cannot grow (member and file
** named); returns VCT_E_FIXEDSIZE. */
int VDIRi_refuse_growth(_GsvRec *gsv, VctHandle member);
/* What a read of `count` bytes at `off` of a member does but for moving
** the bytes: the member's header and indirect blocks are looked up in the
** packed file as the read looks them up.  The count the read would give,
** or its error. */
int32_t VDIRi_read_lookups(_GsvRec *gsv, VctHandle member, int32_t off, int32_t count);

#endif
