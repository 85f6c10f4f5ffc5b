/*
** Virtual devices ("VDEV" driver) and the pool of real file handles.
**
** Each virtual device is an element of a fixed-item pool (32 per chunk);
** its handle is 0x01000000 + element number.  The record heads with the
** block cache's container record, then keeps the name, mode, size and the
** logical position of the file, and the handle of the real file (a "UIO"
** container) while that is open.  Records are shared by name through a
** 256-chain hash, but only while the name still names the file the record
** opened (device and inode): when the file was replaced under that name
** (a new file renamed over it, or deleted and made again), an open makes
** a new record and the old one leaves the hash, serving its own opens
** until they close.  So an open always reads the file as it is now.  A
** device whose real file the pool closed meanwhile does not follow the
** name: its next operation fails (E0-0450) rather than read another
** file's bytes, or make a removed file again; a reread follows it.  An
** open for writing of a record opened for reading reopens its real file
** for writing (its writes would fail on the read-only descriptor).  Real files open at once never exceed the pool limit:
** before a real open at the limit, a device fault closes the real file of
** the best candidate (see vdev.h for the score).  Every operation reopens
** the real file on demand, so callers never see the pool.
**
** Positions: the device keeps its own position, so a transfer at offset -1
** continues where the last one ended even when the real file was closed
** and reopened in between.  A device opened for reading only reads no
** further than its size (as its open found it, or as writes through the
** device made it): a read to the end asks the file for exactly the bytes
** left, and a read at the end asks nothing.
**
** Capture: while a commit captures a device (vjournal.h), the device's
** writes go to the capture and its reads see them; the file is written
** only when the commit ends.  A reread, emptying or deletion of a captured
** device is refused.
**
** A device opened both plainly and through the block cache shares one
** record; the cache record in its head counts the cached opens, and every
** write through the device keeps the cache's sizes and clean pages true
** to what reached the file.
*/
#include "engine/storage/vdev.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/memory/heap.h"
#include "engine/base/structs/hash.h"
#include "engine/storage/cache.h"
#include "engine/storage/vct_int.h"
#include "engine/storage/vjournal.h"

struct VdevRecord {
  VcmFileRecord cm; /* must stay first: the block cache's record */
  VctHandle handle;
  int32_t size;
  uint16_t flags;
  uint16_t opencnt;
  char *name;
  VctHandle base; /* real file, 0 while closed */
  int32_t pos;
  VdevRecord *onext, *oprev; /* open list, most recently opened first */
  VdevRecord *hnext;         /* name hash chain */
  uint16_t mode, stamp, score, namehash;
  uint8_t cls, pinned, dirty, used, reopened;
  long elem;
  VjFile* cap; /* commit capture, or null */
  uint64_t dev, ino; /* the file opened (ino 0: not known) */
};

enum { VDEV_CAND = 10, VDEV_HASH = 256 };

struct VdevState {
  MPOOL *pool;
  VdevRecord *cand[VDEV_CAND];
  int ncand;
  int limit, nopen, fixed;
  uint16_t counter;
  VdevRecord *ohead;
  VdevRecord *hash[VDEV_HASH];
  char namebuf[160];
  int records;
  int shrunk; /* handles given up by VDEV_shrink */
};

static VdevRecord *vdev_nth(_GsvRec *gsv, long elem) {
  VdevState *st = gsv->vdev;
  if (!st || elem < 1) return nullptr;
  VdevRecord *r = (VdevRecord *)MPOOL_nth(gsv, st->pool, elem);
  return r && r->used ? r : nullptr;
}

static VdevRecord *vdev_rec(_GsvRec *gsv, VctHandle h) {
  VdevRecord *r = ((h & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT) == 1
                      ? vdev_nth(gsv, (long)(h & VCTH_SLOT_MASK))
                      : nullptr;
  if (!r) vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)h);
  return r;
}

static void vdev_unlink_open(VdevState *st, VdevRecord *r) {
  if (r->oprev)
    r->oprev->onext = r->onext;
  else
    st->ohead = r->onext;
  if (r->onext) r->onext->oprev = r->oprev;
  r->onext = r->oprev = nullptr;
}

/* Closes the real file of a device (it reopens on demand). */
static int vdev_drop(_GsvRec *gsv, VdevRecord *r) {
  VdevState *st = gsv->vdev;
  if (!r->base) return 0;
  VctHandle b = r->base;
  r->base = 0;
  vdev_unlink_open(st, r);
  st->nopen--;
  return VCT_close(gsv, b, 0);
}

/* Chooses a real file to close and closes it. */
static int vdev_devfault(_GsvRec *gsv) {
  VdevState *st = gsv->vdev;
  for (int round = 0; round < 2; round++) {
    while (st->ncand > 0) {
      VdevRecord *r = st->cand[--st->ncand];
      if (r->used && r->score && r->base && !r->pinned) {
        r->score = 0;
        vdev_drop(gsv, r);
        return 0;
      }
    }
    uint16_t hi = 0;
    for (VdevRecord *r = st->ohead; r; r = r->onext) {
      if (r->pinned) {
        r->score = 0;
        continue;
      }
      int s = (r->flags & 3) >> 1;
      r->score = (uint16_t)(((uint16_t)(st->counter - r->stamp) >> s) | 3);
      if (r->score > hi) hi = r->score;
    }
    st->ncand = 0;
    for (VdevRecord *r = st->ohead; r && st->ncand < VDEV_CAND; r = r->onext)
      if (r->score && r->score >= hi / 2) st->cand[st->ncand++] = r;
    if (st->ncand == 0) break;
  }
  return vct_msg(gsv, MC_ERROR, VCT_E_FILES, 0, (int)VDEV_MIN_FILES);
}

static int vdev_replaced(const VdevRecord* r);

/* Opens the real file of a device when it is closed.  The file is opened
** again by name: unless told to `follow` the name (a reread, or a file the
** device itself made again), a name that now names another file, or none,
** is refused, so that a device never takes another file's bytes for its
** own nor makes a removed file again. */
static int vdev_acquire(_GsvRec *gsv, VdevRecord *r, bool follow = false) {
  VdevState *st = gsv->vdev;
  r->score = 0;
  if (r->base) return 0;
  if (!follow && vdev_replaced(r)) return vct_msg(gsv, MC_ERROR, VCT_E_REPLACED, r->name);
  r->pinned = 1;
  if (st->nopen >= st->limit) {
    int f = vdev_devfault(gsv);
    if (f < 0) {
      r->pinned = 0;
      return f;
    }
  }
  uint16_t mode = r->reopened ? (uint16_t)(r->mode & ~0xCu) : r->mode;
  VctHandle b = 0;
  int rc = VCT_open(gsv, r->cls, &b, r->name, mode,
                    (uint16_t)(r->flags & ~VCT_FL_CACHED), nullptr);
  r->pinned = 0;
  if (rc < 0) return rc;
  r->base = b;
  r->reopened = 1;
  r->oprev = nullptr;
  r->onext = st->ohead;
  if (st->ohead) st->ohead->oprev = r;
  st->ohead = r;
  st->nopen++;
  r->stamp = ++st->counter;
  return 0;
}

static void vdev_free(_GsvRec *gsv, VdevRecord *r) {
  VdevState *st = gsv->vdev;
  vct_free(gsv, r->name);
  long elem = r->elem;
  memset(r, 0, sizeof *r);
  MPOOL_free(gsv, st->pool, r, elem);
}

/* Puts a device behind the block cache for a cached open and counts the
** cached opens in the cache record.  A record that is already registered
** follows the device's size, which plain opens may have changed since:
** exactly when no cached open is left and it holds no pages, else only
** upwards (another cached open's logical size stands). */
static void vdev_cache_open(_GsvRec *gsv, VdevRecord *r, uint16_t flags) {
  if (!(flags & VCT_FL_CACHED) || !gsv->vcm) return;
  VcmFileRecord *c = &r->cm;
  if (!c->registered) {
    c->handle = r->handle;
    c->lsize = c->dsize = r->size;
    c->flags = flags;
    c->opencnt = 1;
    VCMi_register(gsv, c);
    return;
  }
  if (c->opencnt == 0 && c->npages == 0) {
    c->lsize = c->dsize = r->size;
  } else {
    if (c->dsize < r->size) c->dsize = r->size;
    if (c->lsize < r->size) c->lsize = r->size;
  }
  c->opencnt++;
}

/* Keeps the block cache's view of a device true to bytes written past it
** (by a plain open of a device that also has cached opens): clean cached
** copies of the blocks written are dropped, and the sizes follow growth.
** The cache's own write-backs change nothing here: their pages are busy
** or dirty, and the sizes they reach are already the cache's. */
static void vdev_cache_written(_GsvRec *gsv, VdevRecord *r, int32_t off,
                               int32_t n) {
  VcmFileRecord *c = &r->cm;
  if (c->npages || c->klist)
    for (int64_t b = off & ~(VCT_BLOCK - 1); b < (int64_t)off + n; b += VCT_BLOCK)
      VCMi_forget_block(gsv, c, (int32_t)b);
  if (c->dsize < r->size) c->dsize = r->size;
  if (c->lsize < r->size) c->lsize = r->size;
}

static void vdev_unhash_name(VdevState *st, VdevRecord *r) {
  VdevRecord **pp = &st->hash[r->namehash & (VDEV_HASH - 1)];
  while (*pp && *pp != r) pp = &(*pp)->hnext;
  if (*pp) *pp = r->hnext;
  r->hnext = nullptr;
}

static void vdev_note_file(VdevRecord* r);

/* The size of the real file just opened, noting which file it is: one
** fstat of its descriptor where the real file is a plain one. */
static int32_t vdev_size_and_file(_GsvRec *gsv, VdevRecord *r) {
  struct stat sb;
  int fd = IO_handle_fd(r->base);
  if (fd >= 0 && IO_sys()->fstat(fd, &sb) == 0) {
    r->dev = (uint64_t)sb.st_dev;
    r->ino = (uint64_t)sb.st_ino;
    return sb.st_size > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)sb.st_size;
  }
  int32_t size = VCT_getsize(gsv, r->base);
  if (size >= 0) vdev_note_file(r);
  return size;
}

/* Notes which file the record's name names now. */
static void vdev_note_file(VdevRecord* r) {
  struct stat sb;
  if (IO_sys()->stat(r->name, &sb) == 0) {
    r->dev = (uint64_t)sb.st_dev;
    r->ino = (uint64_t)sb.st_ino;
  }
}

/* 1 when the record's name no longer names the file it opened. */
static int vdev_replaced(const VdevRecord* r) {
  if (!r->ino) return 0;
  struct stat sb;
  if (IO_sys()->stat(r->name, &sb) != 0) return 1;
  return (uint64_t)sb.st_dev != r->dev || (uint64_t)sb.st_ino != r->ino;
}

/* Changes the access of the real file (reopened with it). 0 / error. */
static int vdev_access(_GsvRec* gsv, VdevRecord* r, unsigned mode) {
  uint16_t old = r->mode;
  vdev_drop(gsv, r);
  r->mode = (uint16_t)((r->mode & ~VCT_ACC_MASK) | (mode & VCT_ACC_MASK));
  r->reopened = 0;
  int rc = vdev_acquire(gsv, r);
  if (rc < 0) {
    r->mode = old;
    return rc;
  }
  if ((r->mode & VCT_ACC_MASK) == VCT_ACC_CREATE)
    r->mode = (uint16_t)((r->mode & ~VCT_ACC_MASK) | VCT_ACC_RDWR);
  r->mode &= (uint16_t)~0xCu;
  return 0;
}

/* An open for writing of a device first opened for reading makes the
** shared real file writable: its writes would fail otherwise. */
static int vdev_writable(_GsvRec* gsv, VdevRecord* r, unsigned mode) {
  if ((mode & VCT_ACC_MASK) == VCT_ACC_READ || (r->mode & VCT_ACC_MASK) != VCT_ACC_READ) return 0;
  return vdev_access(gsv, r, VCT_ACC_RDWR);
}

/* ------------------------------------------------------------------ */
/* Driver operations                                                   */

static int vdev_open(_GsvRec *gsv, const VctFtab *, uint32_t, VctHandle *out,
                     const char *name, uint16_t mode, uint16_t flags,
                     const VctAttr *attrs) {
  VdevState *st = gsv->vdev;
  *out = 0;
  if (!st || !name || !*name) return vct_msg(gsv, MC_ERROR, VCT_E_KIND, 1L);
  uint16_t hs = UTL_strhash(gsv, name);
  for (VdevRecord *r = st->hash[hs & (VDEV_HASH - 1)]; r; r = r->hnext) {
    if (r->namehash == hs && strcmp(r->name, name) == 0) {
      if (vdev_replaced(r)) {
        vdev_unhash_name(st, r); /* its opens keep it; new ones get a new record */
        break;
      }
      int rc = vdev_writable(gsv, r, mode);
      if (rc < 0) return rc;
      r->opencnt++;
      r->stamp = ++st->counter;
      vdev_cache_open(gsv, r, flags);
      *out = r->handle;
      return 0;
    }
  }
  int ai = VCTi_find_attr(attrs, VCT_ATTR_CLASS);
  uint32_t cls = ai >= 0 ? (uint32_t)attrs[ai].value : 2;
  if (cls != 2 && cls != 3) return vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)cls);
  long elem = 0;
  VdevRecord *r = (VdevRecord *)MPOOL_alloc(gsv, st->pool, &elem);
  if (!r || elem > 0xFFFF) {
    if (r) MPOOL_free(gsv, st->pool, r, elem);
    return vct_msg(gsv, MC_ERROR, VCT_E_NOELEM, name);
  }
  r->elem = elem;
  r->used = 1;
  r->handle = (VCT_CLASS_VDEV << VCTH_CLASS_SHIFT) + (VctHandle)elem;
  r->name = vct_strdup(gsv, name);
  r->mode = mode;
  r->flags = flags;
  r->cls = (uint8_t)cls;
  r->namehash = hs;
  if (!r->name) {
    vdev_free(gsv, r);
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)strlen(name) + 1);
  }
  int rc = vdev_acquire(gsv, r);
  int32_t size = rc < 0 ? rc : vdev_size_and_file(gsv, r);
  if (size < 0) {
    vdev_drop(gsv, r);
    vdev_free(gsv, r);
    return size;
  }
  r->size = size;
  if ((r->mode & VCT_ACC_MASK) == VCT_ACC_CREATE)
    r->mode = (uint16_t)((r->mode & ~VCT_ACC_MASK) | VCT_ACC_RDWR);
  r->opencnt = 1;
  r->hnext = st->hash[hs & (VDEV_HASH - 1)];
  st->hash[hs & (VDEV_HASH - 1)] = r;
  st->records++;
  vdev_cache_open(gsv, r, flags);
  *out = r->handle;
  return 0;
}

static int vdev_close(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VdevState *st = gsv->vdev;
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  if (r->opencnt > 1) {
    r->opencnt--;
    return vdev_drop(gsv, r);
  }
  int rc = 0;
  if (r->dirty && r->base) {
    int s = VCT_sync(gsv, r->base, VCT_SYNC_COMMIT);
    if (s < 0 && s != VCT_E_MISSING) rc = s;
  }
  int c = vdev_drop(gsv, r);
  if (c < 0 && rc == 0) rc = c;
  vdev_unhash_name(st, r);
  if (r->cm.registered) VCMi_unregister(gsv, &r->cm);
  vctaux_forget(gsv, h);
  st->records--;
  vdev_free(gsv, r);
  return rc;
}

static int32_t vdev_read(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         int32_t off, int32_t count, void *buf) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  int rc = vdev_acquire(gsv, r);
  if (rc < 0) return rc;
  if (off == -1) off = r->pos;
  if (!r->cap && (r->mode & VCT_ACC_MASK) == VCT_ACC_READ && off >= 0 && count > r->size - off)
    count = off < r->size ? r->size - off : 0;
  int32_t n = r->cap ? VJi_read(gsv, r->cap, r->base, off, count, buf, r->size)
                     : VCT_read(gsv, r->base, off, count, buf);
  if (n >= 0) r->pos = off + n;
  return n;
}

static int32_t vdev_write(_GsvRec *gsv, const VctFtab *, VctHandle h,
                          int32_t off, int32_t count, const void *buf) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  int rc = vdev_acquire(gsv, r);
  if (rc < 0) return rc;
  if (off == -1) off = r->pos;
  if (off < 0 || (int64_t)off + count > VCT_MAXSIZE)
    return vct_msg(gsv, MC_ERROR, VCT_E_BADARG, VCT_nameguess(gsv, h));
  int32_t n = r->cap ? VJi_write(gsv, r->cap, r->base, off, count, buf)
                     : VCT_write(gsv, r->base, off, count, buf);
  if (n > 0) {
    r->pos = off + n;
    if (!r->cap) r->dirty = 1;
    if (r->pos > r->size) r->size = r->pos;
    if (r->cm.registered) vdev_cache_written(gsv, r, off, n);
  }
  return n;
}

static int vdev_bread(_GsvRec *gsv, const VctFtab *, VctHandle h, int32_t boff,
                      unsigned access, uint8_t **buf, void **token) {
  return vctaux_bread(gsv, &VDEV_ftab, h, boff, access, buf, token);
}

static int vdev_bfree(_GsvRec *gsv, const VctFtab *, VctHandle h, int32_t boff,
                      int32_t dlen, unsigned access, uint8_t *buf,
                      void *token) {
  return vctaux_bfree(gsv, &VDEV_ftab, h, boff, dlen, access, buf, token);
}

static int vdev_mread(_GsvRec *gsv, const VctFtab *, VctHandle h, VctPiece *p,
                      int n) {
  return vctaux_mread(gsv, &VDEV_ftab, h, p, n);
}

static int vdev_mwrite(_GsvRec *gsv, const VctFtab *, VctHandle h,
                       VctPiece *p, int n) {
  return vctaux_mwrite(gsv, &VDEV_ftab, h, p, n);
}

static int32_t vdev_getsize(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VdevRecord *r = vdev_rec(gsv, h);
  return r ? r->size : VCT_E_KIND;
}

static int32_t vdev_extend(_GsvRec *gsv, const VctFtab *, VctHandle h,
                           int32_t amount, unsigned flags) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  int rc = vdev_acquire(gsv, r);
  if (rc < 0) return rc;
  int32_t n = vctaux_extend(gsv, &VDEV_ftab, h, amount, flags);
  if (n > r->size) r->size = n;
  return n;
}

static int32_t vdev_seek(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         int32_t off, int origin) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  return vct_seekpos(&r->pos, r->size, off, origin);
}

static int vdev_setflags(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         unsigned mode, unsigned flags, int on) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  vct_change_flags(&r->flags, flags, on);
  if (mode != 0xFFFF && (mode & VCT_ACC_MASK) != (r->mode & VCT_ACC_MASK))
    return vdev_access(gsv, r, mode);
  return 0;
}

static int vdev_sync(_GsvRec *gsv, const VctFtab *, VctHandle h,
                     unsigned flags) {
  VdevRecord *r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  int rc = 0;
  if (r->cap && (flags & (VCT_SYNC_REREAD | VCT_SYNC_TRUNCATE | VCT_SYNC_DELETE)))
    return vct_msg(gsv, MC_ERROR, VCT_E_SYNC, r->name);
  if (flags & VCT_SYNC_REREAD) {
    vdev_drop(gsv, r);
    rc = vdev_acquire(gsv, r, true);
    if (rc < 0) return rc;
    int32_t s = VCT_getsize(gsv, r->base);
    if (s >= 0) r->size = s;
    vdev_note_file(r);
  }
  if (flags & VCT_SYNC_DELETE) {
    vdev_drop(gsv, r);
    vctaux_forget(gsv, h);
    if (r->opencnt == 1) {
      int m = (flags & VCT_SYNC_QUIET) ? 0 : MN_VDEV_DELETE;
      if (IO_delete(gsv, r->name, m) < 0) rc = MSG_FAIL;
      r->size = 0;
      r->pos = 0;
      r->ino = 0; /* removed on purpose: a later write makes it again */
    }
    r->dirty = 0;
  }
  if ((flags & VCT_SYNC_TRUNCATE) && r->size != 0) {
    if (r->base) {
      int s = VCT_sync(gsv, r->base, VCT_SYNC_COMMIT);
      if (s < 0 && s != VCT_E_MISSING) rc = s;
    }
    vdev_drop(gsv, r);
    vctaux_forget(gsv, h);
    IO_delete(gsv, r->name, 0);
    r->size = 0;
    r->pos = 0;
    r->dirty = 0;
    uint16_t keep = r->mode;
    r->mode = (uint16_t)((r->mode & ~VCT_ACC_MASK) | VCT_ACC_RDWR);
    r->reopened = 0;
    int a = vdev_acquire(gsv, r, true);
    r->mode = (uint16_t)(keep & ~0xCu);
    if (a < 0) return a;
    vdev_note_file(r); /* made again: another file */
  }
  if (flags & VCT_SYNC_COMMIT) {
    if (r->base) {
      int s = VCT_sync(gsv, r->base, VCT_SYNC_COMMIT);
      if (s < 0 && s != VCT_E_MISSING) rc = s;
    }
    if (rc == 0) r->dirty = 0;
  }
  return rc;
}

static int vdev_opencnt(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VdevRecord *r = vdev_rec(gsv, h);
  return r ? r->opencnt : VCT_E_KIND;
}

const VctFtab VDEV_ftab = {
    "VDEV",       vdev_open,    vdev_close,   vdev_read,     vdev_write,
    vdev_read,    vdev_write,   vdev_bread,   vdev_bfree,    vdev_mread,
    vdev_mwrite,  vdev_getsize, vdev_extend,  vdev_seek,     vdev_setflags,
    vdev_sync,    vdev_opencnt, nullptr,
};

/* ------------------------------------------------------------------ */
/* Pool                                                                */

int VDEVi_initialize(_GsvRec *gsv, int max_files) {
  if (gsv->vdev) VDEVi_destroy(gsv);
  if (max_files < 0) max_files = 0;
  if (max_files >= 1 && max_files < VDEV_MIN_FILES) {
    vct_msg(gsv, MC_FATAL, VCT_E_FILES, max_files, (int)VDEV_MIN_FILES);
    return MSG_FAIL;
  }
  int L = UNXGIO_initialize(gsv, 0);
  if (L < 0) return MSG_FAIL;
  if (L > VDEV_MAX_FILES) L = VDEV_MAX_FILES;
  if (L == 0) L = 50;
  VdevState *st = (VdevState *)vct_alloc(gsv, sizeof *st);
  if (!st) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *st);
  if (MPOOL_create(gsv, &st->pool, sizeof(VdevRecord), 32) < 0) {
    vct_free(gsv, st);
    return MSG_FAIL;
  }
  st->fixed = max_files != 0;
  st->limit = (max_files == 0 || max_files >= L) ? L : max_files;
  gsv->vdev = st;
  return 0;
}

int VDEVi_destroy(_GsvRec *gsv) {
  VdevState *st = gsv->vdev;
  if (!st) return 0;
  int rc = 0;
  for (long e = 1;; e++) {
    VdevRecord *r = (VdevRecord *)MPOOL_nth(gsv, st->pool, e);
    if (!r) break;
    if (!r->used) continue;
    if (r->dirty && r->base) {
      int s = VCT_sync(gsv, r->base, VCT_SYNC_COMMIT);
      if (s < 0 && s != VCT_E_MISSING) rc = MSG_FAIL;
    }
    if (vdev_drop(gsv, r) < 0) rc = MSG_FAIL;
    vct_free(gsv, r->name);
    r->name = nullptr;
    r->used = 0;
  }
  MPOOL_destroy(gsv, st->pool);
  gsv->vdev = nullptr;
  vct_free(gsv, st);
  return rc;
}

int VDEV_reinitialize(_GsvRec *gsv, int n) {
  VdevState *st = gsv->vdev;
  if (!st) return MSG_FAIL;
  if (st->fixed) return 1;
  if (n < VDEV_MIN_FILES) {
    vct_msg(gsv, MC_FATAL, VCT_E_FILES, n, (int)VDEV_MIN_FILES);
    return MSG_FAIL;
  }
  if (n >= st->limit) return MSG_FAIL;
  return VDEV_borrow_fptr(gsv, st->limit - n);
}

int VDEV_borrow_fptr(_GsvRec *gsv, int k) {
  VdevState *st = gsv->vdev;
  if (!st) return 0;
  int kp = k < st->limit - 1 ? k : st->limit - 1;
  if (kp > 0) {
    while (st->nopen >= st->limit - kp)
      if (vdev_devfault(gsv) < 0) break;
  }
  if (kp != k) return MSG_FAIL;
  st->limit -= k;
  return 0;
}

int VDEV_shrink(_GsvRec *gsv) {
  VdevState *st = gsv->vdev;
  if (!st) return MSG_FAIL;
  int n = st->nopen - 1;
  if (n < VDEV_MIN_FILES + 1) {
    vct_msg(gsv, MC_ERROR, VCT_E_FILES, n, (int)VDEV_MIN_FILES);
    return MSG_FAIL;
  }
  st->shrunk += st->limit - n;
  st->limit = n;
  return vdev_devfault(gsv);
}

int VDEVi_capture(_GsvRec* gsv, VctHandle h, VjFile* cap, int32_t* size, const char** name) {
  VdevRecord* r = vdev_rec(gsv, h);
  if (!r) return VCT_E_KIND;
  if (!cap) {
    r->cap = nullptr;
    return 0;
  }
  int rc = vdev_acquire(gsv, r);
  int32_t s = rc < 0 ? rc : VCT_getsize(gsv, r->base);
  if (s < 0) return s;
  r->cap = cap;
  *size = s;
  *name = r->name;
  return 0;
}

bool VDEVi_file_id(_GsvRec* gsv, VctHandle h, uint64_t* dev, uint64_t* ino) {
  if (((h & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT) != 1) return false;
  VdevRecord* r = vdev_nth(gsv, (long)(h & VCTH_SLOT_MASK));
  if (!r || !r->ino) return false;
  *dev = r->dev;
  *ino = r->ino;
  return true;
}

void VDEVi_set_size(_GsvRec* gsv, VctHandle h, int32_t size) {
  VdevRecord* r = vdev_nth(gsv, (long)(h & VCTH_SLOT_MASK));
  if (r) r->size = size;
}

int VDEV_release(_GsvRec *gsv, int slot) {
  VdevRecord *r = vdev_nth(gsv, slot);
  return r ? vdev_drop(gsv, r) : 0;
}

char *VDEVi_namebuf(_GsvRec *gsv) { return gsv->vdev->namebuf; }

const char *VDEVi_name(_GsvRec *gsv, VctHandle h) {
  VdevRecord *r = vdev_nth(gsv, (long)(h & VCTH_SLOT_MASK));
  return r ? r->name : nullptr;
}

void VDEV_stats(_GsvRec *gsv, VdevStats *out) {
  memset(out, 0, sizeof *out);
  VdevState *st = gsv->vdev;
  if (!st) return;
  out->limit = st->limit;
  out->open_real = st->nopen;
  out->records = st->records;
}

/* Kind of a device's name for the dump: 1 catalogue, 2 temporary, 3 msg,
** 4 lck, 5-9 "dd" "di" "si" "ui" "_d" endings, 10 other. */
static int vdev_kind(_GsvRec *gsv, const char *name) {
  const char *base = strrchr(name, '/');
  base = base ? base + 1 : name;
  if (strncmp(base, "zel10", 5) == 0) return 1;
  const char *tmp = IO_get_tmpdir(gsv);
  if (tmp && *tmp && strncmp(name, tmp, strlen(tmp)) == 0) return 2;
  if (strstr(name, "/msg/")) return 3;
  if (strstr(name, "/lck/")) return 4;
  size_t n = strlen(name);
  if (n >= 3) {
    const char *e = name + n - 3;
    static const char *ends[] = {"dd", "di", "si", "ui", "_d"};
    for (int i = 0; i < 5; i++)
      if (strncmp(e, ends[i], 2) == 0) return 5 + i;
  }
  return 10;
}

int VDEV_dump(_GsvRec *gsv, int detail) {
  VdevState *st = gsv->vdev;
  VctState *vs = gsv->vct;
  if (!st) return MSG_FAIL;
  vct_msg(gsv, MC_DEBUG, VCT_M_DUMP1, (long)(vs ? vs->misses : 0),
          (long)(vs ? vs->settings[0] : 0), (long)(vs ? vs->settings[1] : 0));
  vct_msg(gsv, MC_DEBUG, VCT_M_DUMP2, st->limit, st->nopen, (int)st->counter,
          st->ncand);
  if (detail <= 0) return 0;
  int all[12] = {0}, open[12] = {0};
  for (long e = 1;; e++) {
    VdevRecord *r = (VdevRecord *)MPOOL_nth(gsv, st->pool, e);
    if (!r) break;
    int k = r->used ? vdev_kind(gsv, r->name) : 0;
    all[k]++;
    all[11]++;
    if (r->used && r->base) {
      open[k]++;
      open[11]++;
    }
  }
  vct_msg(gsv, MC_DEBUG, VCT_M_DUMP3);
  char line[160];
  int at = 0;
  for (int i = 0; i < 12; i++)
    at += snprintf(line + at, sizeof line - at, "%d ", all[i]);
  vct_msg(gsv, MC_DEBUG, VCT_M_DUMP4, "records", line);
  at = 0;
  for (int i = 0; i < 12; i++)
    at += snprintf(line + at, sizeof line - at, "%d ", open[i]);
  vct_msg(gsv, MC_DEBUG, VCT_M_DUMP4, "open", line);
  return 0;
}
