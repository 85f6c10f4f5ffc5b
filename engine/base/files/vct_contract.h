/*
** The container contract: what a container is to the code that drives it
** and to the drivers that serve it.  It lives in the foundation because
** the foundation's file-access layer implements the plain-file driver
** ("UIO") and reaches the container operations through the kernel
** record's vct_hooks, while the container package itself (the storage
** layer, engine/storage/vct.h) implements the rest.  Nothing here calls
** anything: types, numbers and tables only.
**
** A container is named by a 32-bit handle (VctHandle):
**
**   bits  0-15  driver-private slot (virtual-device element number for
**               class 1, platform file slot for classes 2 and 3)
**   bits 16-23  member index inside a packed directory file (with bit 28)
**   bits 24-27  driver class: 1 "VDEV", 2 and 3 "UIO"; 0 is never valid
**   bit  28     member of a packed directory file, served by "VDIR"
**   bit  29     (members only) the packed directory file itself is cached
**   bit  30     cached: served by "Cache"
**   bit  31     always 0
**
** Driver choice: bit 30 -> "Cache"; else bit 28 -> "VDIR"; else the class
** table entry of bits 24-27.
**
** Offsets and counts are signed 32-bit values; an offset of -1 in a read
** or write means "at the current position".  Results are byte counts or
** sizes (>= 0) or negative message numbers; -2 means "already reported".
*/
#ifndef ZEL_ENGINE_BASE_FILES_VCT_CONTRACT_H
#define ZEL_ENGINE_BASE_FILES_VCT_CONTRACT_H

#include <cstdint>

struct _GsvRec;

typedef uint32_t VctHandle;

/* Handle bits. */
enum : uint32_t {
  VCTH_SLOT_MASK = 0x0000FFFFu,
  VCTH_MEMBER_SHIFT = 16,
  VCTH_MEMBER_MASK = 0x00FF0000u,
  VCTH_CLASS_SHIFT = 24,
  VCTH_CLASS_MASK = 0x0F000000u,
  VCTH_VDIR = 0x10000000u,        /* bit 28 */
  VCTH_VDIR_CACHED = 0x20000000u, /* bit 29 */
  VCTH_CACHED = 0x40000000u,      /* bit 30 */
};

/* Driver classes (bits 24-27) and class-word bits of VCT_open. */
enum : uint32_t {
  VCT_CLASS_VDEV = 1,
  VCT_CLASS_UIO = 2,
  VCT_CLASS_UIO2 = 3,
  VCT_CW_VDIR = 16,  /* class word bit: open a packed-directory member */
  VCT_CW_CACHE = 64, /* class word bit: put the block cache in front */
  /* A packed-directory member behind the cache (class word 80). */
  VCT_CW_CACHED_MEMBER = VCT_CW_VDIR | VCT_CW_CACHE,
};

/* Open mode (u16): bits 0-1 access; bits 2-3 first-open options. */
enum : uint16_t {
  VCT_ACC_READ = 0,
  VCT_ACC_RDWR = 1,
  VCT_ACC_CREATE = 2,
  VCT_ACC_MASK = 3,
  VCT_MODE_QUIET = 0x8000, /* no message when the open fails */
};

/* Open flags (u16).  Bits 0-1 are a replacement priority, 0x20 and 0x40
** replacement weights for the cache; other bits are passed through. */
enum : uint16_t {
  VCT_FL_RETAIN = 16, /* cache: keep changes until a commit or a discard */
  VCT_FL_TEMP = 32,
  VCT_FL_LOWPRIO = 64,
  VCT_FL_RDONLY = 128,
  VCT_FL_CACHED = 0x1000,
};

/* Block access flags (block read / block free). */
enum : unsigned {
  VCT_BLK_WRITENOW = 1,
  VCT_BLK_DISCARD = 2,
  VCT_BLK_COMPOUND = 16,
  VCT_BLK_READ = 0x100,
  VCT_BLK_MODIFY = 0x200,
  VCT_BLK_KEEPDIRTY = 0x400,
  VCT_BLK_UNKEEPDIRTY = 0x800,
};

/* Sync flags. */
enum : unsigned {
  VCT_SYNC_RELEASE = 1,
  VCT_SYNC_RELEASE2 = 2,
  VCT_SYNC_COMMIT = 4,
  VCT_SYNC_END_RETAIN = 0x800, /* cache: the retained changes are kept no more */
  VCT_SYNC_REREAD = 0x1000,
  VCT_SYNC_TRUNCATE = 0x2000,
  VCT_SYNC_DELETE = 0x4000,
  VCT_SYNC_QUIET = 0x8000,
};

/* Sync words the database package uses, by what they do. */
enum : unsigned {
  /* Write, sync and release (5). */
  VCT_SYNC_COMMIT_RELEASE = VCT_SYNC_COMMIT | VCT_SYNC_RELEASE,
  /* Release both ways without writing (3). */
  VCT_SYNC_RELEASE_ALL = VCT_SYNC_RELEASE | VCT_SYNC_RELEASE2,
  /* Commit a retained batch: write it and sync (0x804). */
  VCT_SYNC_COMMIT_RETAINED = VCT_SYNC_END_RETAIN | VCT_SYNC_COMMIT,
  /* Drop what was not written and read again (0x1002). */
  VCT_SYNC_DISCARD = VCT_SYNC_REREAD | VCT_SYNC_RELEASE2,
  /* Empty the container (0x2002). */
  VCT_SYNC_EMPTY = VCT_SYNC_TRUNCATE | VCT_SYNC_RELEASE2,
  /* Write, sync and read again (0x1005). */
  VCT_SYNC_COMMIT_REREAD = VCT_SYNC_REREAD | VCT_SYNC_COMMIT | VCT_SYNC_RELEASE,
  /* Release both ways and read again (0x1003). */
  VCT_SYNC_REREAD_ALL = VCT_SYNC_REREAD | VCT_SYNC_RELEASE | VCT_SYNC_RELEASE2,
};

/* Extend flags. */
enum : unsigned {
  VCT_EXT_ZEROFILL = 1,
  VCT_EXT_ABSOLUTE = 2,
  VCT_EXT_ATLEAST = 4,
  VCT_EXT_LAZY = 8, /* cache: only the logical size changes */
};

/* Attribute ids. */
enum : int32_t {
  VCT_ATTR_END = 0,
  VCT_ATTR_CLASS = 4,  /* class of the container a virtual device opens */
  VCT_ATTR_VDIR = 5,   /* handle of the packed file that holds a member */
  VCT_ATTR_SIZE = 6,   /* size the platform file is set to at open */
};

/* Attribute list: pairs {id, value}, ended by id 0. */
struct VctAttr {
  int32_t id;
  int64_t value;
};

/* One piece of a multi-piece transfer.  buf2 is used when buf is null. */
struct VctPiece {
  uint32_t offset;
  uint32_t length;
  void *buf;
  void *buf2;
};

/* Asynchronous read request: count accumulates the bytes read. */
struct VctAioRequest {
  int32_t count;
  void *user;
};

struct VctFtab;

typedef int (*VctOpenFn)(_GsvRec *gsv, const VctFtab *tab, uint32_t cls,
                         VctHandle *out, const char *name, uint16_t mode,
                         uint16_t flags, const VctAttr *attrs);
typedef int (*VctCloseFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h);
typedef int32_t (*VctReadFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                             int32_t offset, int32_t count, void *buf);
typedef int32_t (*VctWriteFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                              int32_t offset, int32_t count, const void *buf);
typedef int (*VctBreadFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                          int32_t boff, unsigned access, uint8_t **buf,
                          void **token);
typedef int (*VctBfreeFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                          int32_t boff, int32_t dirty_len, unsigned access,
                          uint8_t *buf, void *token);
typedef int (*VctMultiFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                          VctPiece *pieces, int count);
typedef int32_t (*VctSizeFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h);
typedef int32_t (*VctExtendFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                               int32_t amount, unsigned flags);
typedef int32_t (*VctSeekFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                             int32_t offset, int origin);
typedef int (*VctSetflagsFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                             unsigned mode, unsigned flags, int on);
typedef int (*VctSyncFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                         unsigned flags);
typedef int (*VctOpencntFn)(_GsvRec *gsv, const VctFtab *tab, VctHandle h);
typedef int (*VctAiordFn)(_GsvRec *gsv, const VctFtab *tab,
                          VctAioRequest *req, VctHandle h, int32_t offset,
                          int32_t count, void *buf);

/* Driver operation table: 18 slots in this order.  A null slot means the
** driver leaves it to the "Compound" default (or, for seek, set flags and
** open count, that the operation is missing). */
struct VctFtab {
  const char *name;      /* 0 */
  VctOpenFn open;        /* 1 */
  VctCloseFn close;      /* 2 */
  VctReadFn read;        /* 3 */
  VctWriteFn write;      /* 4 */
  VctReadFn read2;       /* 5: every driver puts its read here too */
  VctWriteFn write2;     /* 6 */
  VctBreadFn bread;      /* 7 */
  VctBfreeFn bfree;      /* 8 */
  VctMultiFn mread;      /* 9 */
  VctMultiFn mwrite;     /* 10 */
  VctSizeFn getsize;     /* 11 */
  VctExtendFn extend;    /* 12 */
  VctSeekFn seek;        /* 13 */
  VctSetflagsFn setflags;/* 14 */
  VctSyncFn sync;        /* 15 */
  VctOpencntFn opencnt;  /* 16 */
  VctAiordFn aiord;      /* 17 */
};

/* Container operations that the file-access layer (which cannot link the
** storage library) reaches through the kernel record's vct_hooks pointer.
** VCT_initialize installs them; VCT_destroy removes them. */
struct VctHooks {
  int (*open)(_GsvRec *gsv, uint32_t cls, VctHandle *out, const char *name,
              uint16_t mode, uint16_t flags, const VctAttr *attrs);
  int (*close)(_GsvRec *gsv, VctHandle h, unsigned sync_flags);
  int32_t (*read)(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                  void *buf);
  int32_t (*write)(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                   const void *buf);
  int32_t (*seek)(_GsvRec *gsv, VctHandle h, int32_t offset, int origin);
  int32_t (*getsize)(_GsvRec *gsv, VctHandle h);
  int32_t (*extend)(_GsvRec *gsv, VctHandle h, int32_t amount,
                    unsigned flags);
  int (*sync)(_GsvRec *gsv, VctHandle h, unsigned flags);
  int (*setflags)(_GsvRec *gsv, VctHandle h, unsigned mode, unsigned flags,
                  int on);
  int (*borrow_fptr)(_GsvRec *gsv, int k); /* VDEV_borrow_fptr */
  int (*shrink)(_GsvRec *gsv);             /* VDEV_shrink */
  int (*reinitialize)(_GsvRec *gsv, int n); /* VDEV_reinitialize */
};

#endif /* ZEL_ENGINE_BASE_FILES_VCT_CONTRACT_H */
