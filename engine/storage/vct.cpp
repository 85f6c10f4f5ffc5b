/*
** Container dispatch and the "Compound" default driver.
**
** Every public VCT_* call decodes the handle (vct.h), picks the driver's
** operation table and calls the slot; an empty slot falls back to the
** Compound default of this file, which works in 1024-byte blocks over the
** driver's own byte transfers:
**
**  - block buffers: a list of {handle, block offset, buffer, use count,
**    dirty}; a block is read once and shared until its last free, when a
**    dirty buffer is written back (1024 bytes) unless discarded;
**  - extend: a new size below the current one is refused (the current size
**    is returned, so callers compare); zero fill goes in batches of up to
**    32 whole-block pieces through multi write;
**  - multi-piece transfers: runs of pieces that follow each other are
**    moved in transfers of up to 64 KiB through one staging buffer per
**    kernel record (used by one transfer at a time); other pieces move
**    one by one.
**
** Sizes and offsets are signed 32-bit; arithmetic that could pass 2^31 is
** done in 64 bits and refused.  On-disk words of the small transfers are
** little-endian.
*/
#include "engine/storage/vct_int.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/base/memory/heap.h"
#include "engine/base/files/io.h"
#include "engine/storage/vdev.h"

/* ------------------------------------------------------------------ */
/* Memory and state                                                    */

void *vct_alloc(_GsvRec *gsv, size_t n) {
  // A request for zero bytes becomes one byte, so callers can read a null result as out of memory.
  return HEAP_alloc_huge(gsv, gsv->heap0, n ? n : 1, -1);
}

// Null is accepted, so error paths can free a buffer whose allocation failed.
void vct_free(_GsvRec *gsv, void *p) {
  if (p) HEAP_free_huge(gsv, gsv->heap0, p);
}

// The copy includes the terminator and belongs to the caller, who frees it with vct_free. The
// result is null when memory runs out; s itself must not be null.
char *vct_strdup(_GsvRec *gsv, const char *s) {
  size_t n = strlen(s) + 1;
  char *d = (char *)vct_alloc(gsv, n);
  if (d) memcpy(d, s, n);
  return d;
}

VctState *vct_state(_GsvRec *gsv) { return gsv->vct; }

// Gives 0 without a kernel record and also before the package starts or after it stops.
uint32_t VCT_full_count(_GsvRec *gsv) { return gsv && gsv->vct ? gsv->vct->full : 0; }

// Cache records sit on up to two lists. recall links each allocated record through anext until
// vct_state_clear frees it; recpool links those waiting for reuse through pnext and is tried
// first.
VcmFileRecord *vct_record_get(_GsvRec *gsv) {
  VctState *st = gsv->vct;
  if (!st) return nullptr;
  VcmFileRecord *r = st->recpool;
  if (r) {
    st->recpool = r->pnext;
    // anext must survive the clearing. Without it the recall list would end at this record, and
    // the ones behind it would never be freed.
    VcmFileRecord *keep = r->anext;
    memset(r, 0, sizeof *r);
    r->anext = keep;
  } else {
    r = (VcmFileRecord *)vct_alloc(gsv, sizeof *r);
    if (!r) return nullptr;
    r->anext = st->recall;
    st->recall = r;
  }
  // The flag is 1 while a record is handed out and 0 while it waits in the pool.
  r->pooled = 1;
  return r;
}

// The memory is kept for the next vct_record_get and stays on the recall list. A record must be
// put back once only: a second put in a row would link it to itself.
void vct_record_put(_GsvRec *gsv, VcmFileRecord *r) {
  VctState *st = gsv->vct;
  if (!st || !r) return;
  r->pnext = st->recpool;
  r->pooled = 0;
  st->recpool = r;
}

/* ------------------------------------------------------------------ */
/* Dispatch                                                            */

const VctFtab *vct_class_ftab(uint32_t cls) {
  switch (cls & 15) {
    case 1: return &VDEV_ftab;
    case 2:
    case 3: return &GUIO_ftab;
    default: return nullptr;
  }
}

// The order matters: the cached bit is tested first, so a cached handle reaches the cache layer
// whatever its other bits name, then the VDIR bit, then the class field. A handle with the top bit
// set is refused, which also catches negative codes used as handles.
const VctFtab *VCT_ftab_for(VctHandle h) {
  if (h & 0x80000000u) return nullptr;
  if (h & VCTH_CACHED) return &VCM_ftab;
  if (h & VCTH_VDIR) return &VDIR_ftab;
  return vct_class_ftab((h & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT);
}

// As VCT_ftab_for, but a handle without a driver is reported. The public calls then return
// VCT_E_KIND themselves.
static const VctFtab *vct_tab(_GsvRec *gsv, VctHandle h) {
  const VctFtab *t = VCT_ftab_for(h);
  if (!t) vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)h);
  return t;
}

int VCTi_notimplemented(_GsvRec *gsv) {
  return vct_msg(gsv, MC_ERROR, VCT_E_NOTIMPL);
}

// Computes a new position from the start, the current position or the size, in 64 bits. With size
// 100, offset -10 and origin 2 it gives 90. A position past the end is allowed up to VCT_MAXSIZE.
int32_t vct_seekpos(int32_t *pos, int32_t size, int32_t off, int origin) {
  int64_t np;
  switch (origin) {
    case 0: np = off; break;
    case 1: np = (int64_t)*pos + off; break;
    case 2: np = (int64_t)size + off; break;
    default: return -1;
  }
  // Checked before the store, so a refused seek leaves the old position in place.
  if (np < 0 || np > VCT_MAXSIZE) return -1;
  *pos = (int32_t)np;
  return *pos;
}

// Returns the index of the entry, not its value. The list ends at the first id 0, so 0 itself can
// never be found.
int VCTi_find_attr(const VctAttr *attrs, int32_t id) {
  if (!attrs) return MSG_FAIL;
  for (int i = 0; attrs[i].id != 0; i++)
    if (attrs[i].id == id) return i;
  return MSG_FAIL;
}

/* ------------------------------------------------------------------ */
/* Compound defaults                                                   */

static const uint8_t vct_zeros[VCT_BLOCK] = {0};

// With a current size of 1000 and an amount of 500, the result is 500 for absolute, 1000 for at
// least, and 1500 without either flag. Absolute wins if both are set. A result outside the size
// range gives -1.
int32_t vct_newsize(int32_t cur, int64_t amount, unsigned flags) {
  int64_t n;
  if (flags & VCT_EXT_ABSOLUTE)
    n = amount;
  else if (flags & VCT_EXT_ATLEAST)
    n = amount > cur ? amount : cur;
  else
    n = (int64_t)cur + amount;
  if (n > VCT_MAXSIZE || n < 0) return -1;
  return (int32_t)n;
}

/* Byte transfer through blocks: a first partial block goes through the
** driver's block read and free (access 0x110, or 0x210 with the dirty
** length when writing), the rest through the driver's own slot 5 or 6. */
static int32_t vctaux_stransfer(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                                int32_t off, int32_t count, uint8_t *buf,
                                bool write) {
  // The second read and write slots are preferred; the plain ones serve only when those are empty.
  VctReadFn rd = tab->read2 ? tab->read2 : tab->read;
  VctWriteFn wr = tab->write2 ? tab->write2 : tab->write;
  // A slot that holds this same default would call itself without end, so it counts as not
  // implemented.
  if (write ? (!wr || wr == vctaux_swrite) : (!rd || rd == vctaux_sread))
    return VCTi_notimplemented(gsv);
  unsigned access = write ? 0x210 : 0x110;
  int32_t done = 0;
  // Only an offset inside a block needs the block path. A negative offset skips it and reaches the
  // driver unchanged.
  if (off >= 0 && (off % VCT_BLOCK) != 0) {
    VctBreadFn br = tab->bread ? tab->bread : vctaux_bread;
    VctBfreeFn bf = tab->bfree ? tab->bfree : vctaux_bfree;
    // Offset 1500 with count 3000 gives block 1024 and n = 548; the remaining 2452 bytes then
    // start at 2048, on a block boundary.
    int32_t b = off & ~(VCT_BLOCK - 1);
    uint8_t *p;
    void *tok;
    int r = br(gsv, tab, h, b, access, &p, &tok);
    if (r < 0) return r;
    int32_t n = std::min(VCT_BLOCK - (off - b), count);
    // A block read fills a short last block with zeros, so the size has to limit what is copied.
    if (!write && tab->getsize) {
      /* the block's zeros past the end of the container are no data */
      int32_t size = tab->getsize(gsv, tab, h);
      // Lowering count as well ends the transfer here. With size 1600 and offset 1500, 100 bytes
      // are copied and the direct read below is skipped.
      if (size >= 0 && (int64_t)off + n > size)
        count = n = std::max(0, size - off);
    }
    if (write)
      memcpy(p + (off - b), buf, n);
    else
      memcpy(buf, p + (off - b), n);
    // The dirty length runs from the start of the block to the end of the changed bytes. When
    // reading, the result of the free is ignored, since the data is already copied.
    r = bf(gsv, tab, h, b, write ? (off - b) + n : 0, access, p, tok);
    if (write && r < 0) return r;
    done = n;
  }
  if (done < count) {
    int32_t at = off < 0 ? off : off + done;
    int32_t r = write ? wr(gsv, tab, h, at, count - done, buf + done)
                      : rd(gsv, tab, h, at, count - done, buf + done);
    // A driver error is returned as it is, even if the partial block before it was already moved.
    if (r < 0) return r;
    return done + r;
  }
  return count;
}

int32_t vctaux_sread(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                     int32_t off, int32_t count, void *buf) {
  return vctaux_stransfer(gsv, tab, h, off, count, (uint8_t *)buf, false);
}

int32_t vctaux_swrite(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                      int32_t off, int32_t count, const void *buf) {
  // The cast drops const for the shared routine, which stores into buf only when reading.
  return vctaux_stransfer(gsv, tab, h, off, count, (uint8_t *)buf, true);
}

// Each success must be matched by one vctaux_bfree with the same handle and offset. This default
// does not look at access.
int vctaux_bread(_GsvRec *gsv, const VctFtab *tab, VctHandle h, int32_t boff,
                 unsigned access, uint8_t **buf, void **token) {
  VctState *st = gsv->vct;
  *buf = nullptr;
  if (token) *token = nullptr;
  if (!st) return VCTi_notimplemented(gsv);
  for (VctBlockBuf *b = st->bufs; b; b = b->next) {
    // A block already held is shared, not read again, so its users see each other's changes at
    // once.
    if (b->handle == h && b->boff == boff) {
      b->uses++;
      *buf = b->buf;
      if (token) *token = b;
      return 0;
    }
  }
  VctBlockBuf *b = (VctBlockBuf *)vct_alloc(gsv, sizeof *b);
  // The second allocation is tried only if the first succeeded, so one null test covers both.
  uint8_t *mem = b ? (uint8_t *)vct_alloc(gsv, VCT_BLOCK) : nullptr;
  if (!mem) {
    vct_free(gsv, b);
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)VCT_BLOCK);
  }
  VctReadFn rd = tab->read;
  int32_t r = rd ? rd(gsv, tab, h, boff, VCT_BLOCK, mem) : MSG_FAIL;
  if (r < 0) {
    vct_free(gsv, mem);
    vct_free(gsv, b);
    return r;
  }
  // A short read is accepted only at the end of the container. With size 1500, block 1024 yields
  // 476 bytes and the rest is zeroed; with size 3000 the same 476 bytes are an error, as is an
  // unknown size.
  if (r < VCT_BLOCK) {
    int32_t size = tab->getsize ? tab->getsize(gsv, tab, h) : -1;
    if (size < 0 || (int64_t)size > (int64_t)boff + r) {
      vct_free(gsv, mem);
      vct_free(gsv, b);
      return vct_msg(gsv, MC_ERROR, VCT_E_BREAD, VCT_nameguess(gsv, h));
    }
    memset(mem + r, 0, VCT_BLOCK - r);
  }
  // The entry is filled and linked only after a successful read, so a failure leaves nothing on
  // the list for a later caller to share.
  b->handle = h;
  b->boff = boff;
  b->buf = mem;
  b->uses = 1;
  b->tab = tab;
  b->next = st->bufs;
  st->bufs = b;
  *buf = mem;
  if (token) *token = b;
  return 0;
}

// The buffer is found by handle and offset alone; this default does not use dirty_len, buf or
// token.
int vctaux_bfree(_GsvRec *gsv, const VctFtab *tab, VctHandle h, int32_t boff,
                 int32_t dirty_len, unsigned access, uint8_t *buf,
                 void *token) {
  VctState *st = gsv->vct;
  VctBlockBuf **pp = st ? &st->bufs : nullptr, *b = nullptr;
  for (; pp && *pp; pp = &(*pp)->next) {
    if ((*pp)->handle == h && (*pp)->boff == boff) {
      b = *pp;
      break;
    }
  }
  if (!b) return vct_msg(gsv, MC_ERROR, VCT_E_BWRITE, VCT_nameguess(gsv, h));
  // Discarding would throw away changes of the other users, so a shared block refuses it and keeps
  // its use count.
  if ((access & VCT_BLK_DISCARD) && b->uses > 1)
    return vct_msg(gsv, MC_ERROR, VCT_E_BWRITE, VCT_nameguess(gsv, h));
  // The mark stays on the buffer, so changes of an early user are still written when the last user
  // frees the block without the modify bit.
  if (access & VCT_BLK_MODIFY) b->flags |= 0x200;
  int rc = 0;
  // A dirty block is written on the last free, or earlier if the caller asks for it at once. The
  // whole block goes out, including any zeros that filled its tail.
  if ((b->flags & 0x200) && !(access & VCT_BLK_DISCARD) &&
      ((access & VCT_BLK_WRITENOW) || b->uses == 1)) {
    int32_t w = tab->write ? tab->write(gsv, tab, h, boff, VCT_BLOCK, b->buf)
                           : MSG_FAIL;
    if (w != VCT_BLOCK)
      rc = vct_msg(gsv, MC_ERROR, VCT_E_BWRITE, VCT_nameguess(gsv, h));
    else
      b->flags &= ~0x200u;
  }
  // The use count drops even when the write failed. On the last free the buffer is then gone, and
  // the return code is the only sign that the changes did not reach the container.
  if (--b->uses <= 0) {
    *pp = b->next;
    vct_free(gsv, b->buf);
    vct_free(gsv, b);
  }
  return rc;
}

// Drops the buffers of a handle without writing them, whatever their use counts. Pointers from
// earlier block reads of that handle are invalid afterwards.
void vctaux_forget(_GsvRec *gsv, VctHandle h) {
  VctState *st = gsv->vct;
  if (!st) return;
  for (VctBlockBuf **pp = &st->bufs; *pp;) {
    VctBlockBuf *b = *pp;
    if (b->handle == h) {
      *pp = b->next;
      vct_free(gsv, b->buf);
      vct_free(gsv, b);
    } else {
      // pp moves on only when nothing was unlinked; after a removal it already points at the next
      // entry.
      pp = &b->next;
    }
  }
}

// Returns the resulting size, or a negative code if the size cannot be read. Refusals and failed
// writes also return a size, so callers must compare it with the one they wanted.
int32_t vctaux_extend(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                      int32_t amount, unsigned flags) {
  if (!tab->getsize || !tab->write) return VCTi_notimplemented(gsv);
  int32_t cur = tab->getsize(gsv, tab, h);
  if (cur < 0) return cur;
  int32_t nsize = vct_newsize(cur, amount, flags);
  if (nsize < 0) {
    vct_msg(gsv, MC_ERROR, VCT_E_EXTEND, VCT_nameguess(gsv, h));
    return cur;
  }
  if (nsize <= cur) return cur;
  bool ok = true;
  // From 1500 to 5000, the fill writes 548 bytes up to 2048, then the two blocks at 2048 and 3072,
  // and last 904 bytes from 4096.
  if (flags & VCT_EXT_ZEROFILL) {
    int32_t at = cur;
    // The minimum covers growth that ends inside the same block: from 1500 to 1600 the edge is
    // 1600 and this first write is the only one.
    int32_t edge = (int32_t)std::min<int64_t>(
        ((int64_t)at + VCT_BLOCK - 1) & ~(int64_t)(VCT_BLOCK - 1), nsize);
    if (edge > at) {
      ok = tab->write(gsv, tab, h, at, edge - at, vct_zeros) == edge - at;
      at = edge;
    }
    VctMultiFn mw = tab->mwrite ? tab->mwrite : vctaux_mwrite;
    VctPiece pc[32];
    while (ok && nsize - at >= VCT_BLOCK) {
      int n = 0;
      while (n < 32 && nsize - at >= VCT_BLOCK) {
        pc[n].offset = (uint32_t)at;
        pc[n].length = VCT_BLOCK;
        // Every piece points at the same block of zeros. The cast drops const, which holds because
        // a write only reads the piece buffers.
        pc[n].buf = (void *)vct_zeros;
        pc[n].buf2 = nullptr;
        n++;
        at += VCT_BLOCK;
      }
      ok = mw(gsv, tab, h, pc, n) >= 0;
    }
    if (ok && at < nsize)
      ok = tab->write(gsv, tab, h, at, nsize - at, vct_zeros) == nsize - at;
  } else {
    // Without zero fill a single byte at the new end makes the container grow; what the gap then
    // holds is up to the driver.
    ok = tab->write(gsv, tab, h, nsize - 1, 1, vct_zeros) == 1;
  }
  if (!ok) {
    vct_msg(gsv, MC_ERROR, VCT_E_EXTEND, VCT_nameguess(gsv, h));
    // The size is asked again, because some of the batches may have been written before the
    // failure.
    return tab->getsize(gsv, tab, h);
  }
  return nsize;
}

// buf2 is used only when buf is null.
static uint8_t *vct_piece_buf(const VctPiece &p) {
  return (uint8_t *)(p.buf ? p.buf : p.buf2);
}

// Gives null when the buffer is in use or cannot be had. That is no error: the caller then moves
// its pieces one by one. Once allocated, the buffer stays until the state is cleared.
static uint8_t *vct_stage(_GsvRec *gsv) {
  VctState *st = gsv->vct;
  if (!st || st->stage_busy) return nullptr;
  if (!st->stage) {
    st->stage = (uint8_t *)vct_alloc(gsv, VCT_STAGE);
    if (!st->stage) return nullptr;
    st->stage_size = VCT_STAGE;
  }
  return st->stage;
}

// Moves the pieces in the order given and stops at the first failure, so the pieces before it have
// been moved already.
static int vctaux_multi(_GsvRec *gsv, const VctFtab *tab, VctHandle h,
                        VctPiece *p, int n, bool write) {
  if (n <= 0) return 0;
  int err = write ? VCT_E_MWRITE : VCT_E_MREAD;
  uint8_t *stage = vct_stage(gsv);
  VctState *st = gsv->vct;
  // The mark keeps a transfer started inside a driver call from overwriting the data staged here;
  // that one finds the buffer busy and goes piece by piece.
  if (stage) st->stage_busy = 1;
  int rc = 0;
  /* Runs of pieces that follow each other, up to the staging buffer's
  ** size, move with one driver call; any other piece moves alone. */
  for (int i = 0; i < n && rc == 0;) {
    int j = i + 1;
    int64_t total = p[i].length;
    if (stage && p[i].length <= VCT_STAGE) {
      // A run grows while the next piece starts where the last one ended and the sum still fits.
      // Pieces of 1024 at 0, 1024 at 1024 and 512 at 4096 become one transfer of 2048 and one of
      // 512.
      while (j < n && p[j].offset == p[j - 1].offset + p[j - 1].length &&
             total + p[j].length <= VCT_STAGE)
        total += p[j++].length;
    }
    int32_t r;
    if (j == i + 1) {
      // An empty piece counts as done without a driver call.
      r = total == 0 ? 0
          : write ? tab->write(gsv, tab, h, (int32_t)p[i].offset,
                               (int32_t)total, vct_piece_buf(p[i]))
                  : tab->read(gsv, tab, h, (int32_t)p[i].offset,
                              (int32_t)total, vct_piece_buf(p[i]));
    } else {
      // Gathers the pieces into the staging buffer in order, so that one write covers the run.
      if (write) {
        int32_t at = 0;
        for (int k = i; k < j; k++) {
          memcpy(stage + at, vct_piece_buf(p[k]), p[k].length);
          at += (int32_t)p[k].length;
        }
      }
      r = write ? tab->write(gsv, tab, h, (int32_t)p[i].offset, (int32_t)total,
                             stage)
                : tab->read(gsv, tab, h, (int32_t)p[i].offset, (int32_t)total,
                            stage);
      // The data is handed out only after a complete read; a short one leaves the buffers of the
      // whole run as they were.
      if (!write && r == total) {
        int32_t at = 0;
        for (int k = i; k < j; k++) {
          memcpy(vct_piece_buf(p[k]), stage + at, p[k].length);
          at += (int32_t)p[k].length;
        }
      }
    }
    // Anything but the full length is an error, so a read that meets the end of the container
    // fails here instead of giving a short count.
    if (r != total) rc = vct_msg(gsv, MC_ERROR, err, VCT_nameguess(gsv, h));
    i = j;
  }
  // Errors leave the loop through rc and still get here. A return inside the loop would leave the
  // buffer marked busy, and later transfers would never be joined again.
  if (stage) st->stage_busy = 0;
  return rc;
}

int vctaux_mread(_GsvRec *gsv, const VctFtab *tab, VctHandle h, VctPiece *p,
                 int n) {
  return vctaux_multi(gsv, tab, h, p, n, false);
}

int vctaux_mwrite(_GsvRec *gsv, const VctFtab *tab, VctHandle h, VctPiece *p,
                  int n) {
  return vctaux_multi(gsv, tab, h, p, n, true);
}

// The default does the read at once, before it returns. Success and end of data both give 0, so
// only the count added to the request shows how much arrived.
int vctaux_aiord(_GsvRec *gsv, const VctFtab *tab, VctAioRequest *req,
                 VctHandle h, int32_t off, int32_t count, void *buf) {
  int32_t r = tab->read(gsv, tab, h, off, count, buf);
  if (r <= 0) return r;
  if (req) req->count += r;
  return 0;
}

/* Stubs of the Compound table for the slots it cannot serve. */
static int cmp_open(_GsvRec *gsv, const VctFtab *, uint32_t, VctHandle *,
                    const char *, uint16_t, uint16_t, const VctAttr *) {
  return VCTi_notimplemented(gsv);
}
static int cmp_close(_GsvRec *gsv, const VctFtab *, VctHandle) {
  return VCTi_notimplemented(gsv);
}
static int32_t cmp_read2(_GsvRec *gsv, const VctFtab *, VctHandle, int32_t,
                         int32_t, void *) {
  return VCTi_notimplemented(gsv);
}
static int32_t cmp_write2(_GsvRec *gsv, const VctFtab *, VctHandle, int32_t,
                          int32_t, const void *) {
  return VCTi_notimplemented(gsv);
}
static int32_t cmp_size(_GsvRec *gsv, const VctFtab *, VctHandle) {
  return VCTi_notimplemented(gsv);
}
static int32_t cmp_seek(_GsvRec *gsv, const VctFtab *, VctHandle, int32_t,
                        int) {
  return VCTi_notimplemented(gsv);
}
static int cmp_setflags(_GsvRec *gsv, const VctFtab *, VctHandle, unsigned,
                        unsigned, int) {
  return VCTi_notimplemented(gsv);
}
static int cmp_sync(_GsvRec *gsv, const VctFtab *, VctHandle, unsigned) {
  return VCTi_notimplemented(gsv);
}
static int cmp_opencnt(_GsvRec *gsv, const VctFtab *, VctHandle) {
  return VCTi_notimplemented(gsv);
}

// The entries are matched to the fields by position, so their order must follow VctFtab. The byte
// transfers here find themselves in the read and write slots and answer not implemented.
const VctFtab VCT_compound_ftab = {
    "Compound",    cmp_open,      cmp_close,     vctaux_sread,
    vctaux_swrite, cmp_read2,     cmp_write2,    vctaux_bread,
    vctaux_bfree,  vctaux_mread,  vctaux_mwrite, cmp_size,
    vctaux_extend, cmp_seek,      cmp_setflags,  cmp_sync,
    cmp_opencnt,   vctaux_aiord,
};

/* ------------------------------------------------------------------ */
/* Public operations                                                   */

int VCT_open(_GsvRec *gsv, uint32_t cls, VctHandle *out, const char *name,
             uint16_t mode, uint16_t flags, const VctAttr *attrs) {
  *out = 0;
  // The cache request travels as a bit of the class and is passed on to the driver as a flag.
  bool cached = (cls & VCT_CW_CACHE) != 0;
  if (cached) flags |= VCT_FL_CACHED;
  /* A read-only plain open of the file the existence cache holds takes
  ** over its handle; any other open closes the held file. */
  if (cls == 2 && (mode & VCT_ACC_MASK) == 0 && (!attrs || attrs[0].id == 0) &&
      !(flags & ~0x1080u) && name) {
    VctHandle held = IO_isfile_cache_take(gsv, name);
    if (held) {
      *out = held;
      // The caller now owns the held handle, and no driver open takes place.
      return 0;
    }
  } else {
    IO_isfile_cache_take(gsv, nullptr);
  }
  // The VDIR bit decides before the class number does.
  const VctFtab *tab =
      (cls & VCT_CW_VDIR) ? &VDIR_ftab : vct_class_ftab(cls & 15);
  if (!tab || !tab->open) return vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)cls);
  uint32_t dcls = cls & ~(uint32_t)VCT_CW_CACHE;
  if (dcls == 0) dcls = 2;
  // Plain read access also sets the read-only flag, so the driver learns it from either argument.
  if ((mode & VCT_ACC_MASK) == VCT_ACC_READ) flags |= VCT_FL_RDONLY;
  VctHandle h = 0;
  int r = tab->open(gsv, tab, dcls, &h, name, mode, flags, attrs);
  if (r < 0) return r;
  if (cached) {
    // Without a cache the handle goes out without the cached bit, and later calls go straight to
    // the driver.
    if (!gsv->vcm) {
      *out = h;
      return 0; /* no cache: plain container */
    }
    if (tab == &GUIO_ftab) {
      /* plain files keep their cache record in the container state pool */
      VcmFileRecord *rec = vct_record_get(gsv);
      // The file is already open at this point, so it is closed again; the caller gets an error
      // and no handle.
      if (!rec) {
        tab->close(gsv, tab, h);
        return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *rec);
      }
      int32_t size = tab->getsize(gsv, tab, h);
      rec->handle = h;
      // Both sizes start from the size of the opened file; a failed size query counts as 0.
      rec->lsize = rec->dsize = size < 0 ? 0 : size;
      rec->flags = flags;
      rec->opencnt = 1;
      VCMi_register(gsv, rec);
    }
    // From here on this bit sends each call on the handle to the cache layer. The record above
    // keeps the handle without it.
    h |= VCTH_CACHED;
  }
  *out = h;
  return 0;
}

// Maps the kinds to classes: 1, 2, 4 and 5 open class 1, while 3 and 6 open class 2 and ignore the
// cached argument.
int VCT_attach(_GsvRec *gsv, int kind, int cached, VctHandle *out,
               const char *name, uint16_t mode, uint16_t flags,
               const VctAttr *attrs) {
  *out = 0;
  switch (kind) {
    case 1:
      // A temporary container without a name gets a generated one; a name given by the caller is
      // kept.
      if (!name) name = IO_gentmp(gsv);
      if (!name) return MSG_FAIL;
      flags |= VCT_FL_TEMP;
      [[fallthrough]];
    case 2:
    case 4:
    case 5:
      return VCT_open(gsv, 1u | (cached ? (uint32_t)VCT_CW_CACHE : 0u), out, name, mode,
                      flags, attrs);
    case 3:
    case 6:
      return VCT_open(gsv, 2, out, name, mode, flags, attrs);
    default:
      return vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)kind);
  }
}

// The close runs even if the sync before it failed, so the handle is given up either way. A sync
// error takes precedence in the result.
int VCT_close(_GsvRec *gsv, VctHandle h, unsigned sync_flags) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  int rs = 0;
  // This calls the driver slot directly, not VCT_sync, so the shortcut there for cached handles
  // does not apply.
  if (tab->sync) rs = tab->sync(gsv, tab, h, sync_flags + 1);
  int rc = tab->close ? tab->close(gsv, tab, h) : VCTi_notimplemented(gsv);
  VctState *st = gsv->vct;
  if (st && st->full_file == (h & ~VCTH_CACHED)) st->full_file = 0;  /* the handle may be reused */
  return rs < 0 ? rs : rc;
}

int32_t VCT_read(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                 void *buf) {
  // An empty transfer succeeds before the handle is looked at, so a bad handle goes unnoticed
  // here.
  if (count <= 0) return 0;
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->read ? tab->read : vctaux_sread)(gsv, tab, h, offset, count,
                                                buf);
}

int32_t VCT_write(_GsvRec *gsv, VctHandle h, int32_t offset, int32_t count,
                  const void *buf) {
  if (count <= 0) return 0;
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  // The sum is taken in 64 bits: 2147483000 + 1000 would turn negative in 32. A negative offset is
  // not checked here and is left to the driver.
  if (offset >= 0 && (int64_t)offset + count > VCT_MAXSIZE)
    return vct_msg(gsv, MC_ERROR, VCT_E_BADARG, VCT_nameguess(gsv, h));
  return (tab->write ? tab->write : vctaux_swrite)(gsv, tab, h, offset, count,
                                                   buf);
}

// Pairs with VCT_block_free. The buffer belongs to the container layer and may be used only until
// that call.
int VCT_block_read(_GsvRec *gsv, VctHandle h, int32_t boff, unsigned access,
                   uint8_t **buf, void **token) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->bread ? tab->bread : vctaux_bread)(gsv, tab, h, boff, access,
                                                  buf, token);
}

int VCT_block_free(_GsvRec *gsv, VctHandle h, int32_t boff, int32_t dirty_len,
                   unsigned access, uint8_t *buf, void *token) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->bfree ? tab->bfree : vctaux_bfree)(gsv, tab, h, boff, dirty_len,
                                                  access, buf, token);
}

int VCT_multi_read(_GsvRec *gsv, VctHandle h, VctPiece *pieces, int count) {
  if (count <= 0) return 0;
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->mread ? tab->mread : vctaux_mread)(gsv, tab, h, pieces, count);
}

// An empty list is success, as for the single transfers.
int VCT_multi_write(_GsvRec *gsv, VctHandle h, VctPiece *pieces, int count) {
  if (count <= 0) return 0;
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->mwrite ? tab->mwrite : vctaux_mwrite)(gsv, tab, h, pieces,
                                                     count);
}

// The result is a size or a negative code, so a caller finds out whether the container grew by
// comparing it with the size it asked for.
int32_t VCT_extend(_GsvRec *gsv, VctHandle h, int32_t amount, unsigned flags) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->extend ? tab->extend : vctaux_extend)(gsv, tab, h, amount,
                                                     flags);
}

int VCT_aiord(_GsvRec *gsv, VctAioRequest *req, VctHandle h, int32_t offset,
              int32_t count, void *buf) {
  if (count <= 0) return 0;
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return (tab->aiord ? tab->aiord : vctaux_aiord)(gsv, tab, req, h, offset,
                                                  count, buf);
}

int32_t VCT_getsize(_GsvRec *gsv, VctHandle h) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  // The Compound default has nothing to offer for this slot, so an empty one gives VCT_E_MISSING;
  // seek, setflags, opencnt and sync do the same.
  return tab->getsize ? tab->getsize(gsv, tab, h) : VCT_E_MISSING;
}

int32_t VCT_seek(_GsvRec *gsv, VctHandle h, int32_t offset, int origin) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return tab->seek ? tab->seek(gsv, tab, h, offset, origin) : VCT_E_MISSING;
}

int VCT_setflags(_GsvRec *gsv, VctHandle h, unsigned mode, unsigned flags,
                 int on) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return tab->setflags ? tab->setflags(gsv, tab, h, mode, flags, on)
                       : VCT_E_MISSING;
}

int VCT_opencnt(_GsvRec *gsv, VctHandle h) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  return tab->opencnt ? tab->opencnt(gsv, tab, h) : VCT_E_MISSING;
}

int VCT_sync(_GsvRec *gsv, VctHandle h, unsigned flags) {
  const VctFtab *tab = vct_tab(gsv, h);
  if (!tab) return VCT_E_KIND;
  if (!tab->sync) return VCT_E_MISSING;
  // For a cached handle, flags made up only of the bits 1, 2 and 8 need no work and return 0.
  // Other bits up to 0x8000 go to the cache layer.
  if ((h & VCTH_CACHED) && !(flags & 0xFFF4u)) return 0;
  return tab->sync(gsv, tab, h, flags);
}

// Acts only on handles of the VDEV driver, found after the cached bit is removed; for all others
// it does nothing and reports success.
int VCT_release(_GsvRec *gsv, VctHandle h) {
  VctHandle b = h & ~VCTH_CACHED;
  if (VCT_ftab_for(b) == &VDEV_ftab) return VDEV_release(gsv, b & 0xFFFF);
  return 0;
}

// Builds a printable name for messages. The text sits in a buffer that the next call reuses, so it
// must be used or copied before then.
const char *VCT_nameguess(_GsvRec *gsv, VctHandle h) {
  static thread_local char fallback[160];
  char *buf = gsv && gsv->vdev ? VDEVi_namebuf(gsv) : fallback;
  VctHandle f = h & ~VCTH_CACHED;
  int member = -1;
  // The member number is taken out first, because f is then replaced by the handle of the file
  // that holds the member.
  if (f & VCTH_VDIR) {
    member = (int)((f & VCTH_MEMBER_MASK) >> VCTH_MEMBER_SHIFT);
    f = VDIRi_file_handle(f) & ~VCTH_CACHED;
  }
  const char *name = nullptr;
  if (gsv && gsv->vdev && ((f & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT) == 1)
    name = VDEVi_name(gsv, f);
  if (name) {
    // Member 3 of a container is shown as its name followed by [3].
    if (member >= 0)
      snprintf(buf, 160, "%s[%d]", name, member);
    else
      snprintf(buf, 160, "%s", name);
  } else {
    // Without a known name the full handle is printed in hex, cached bit included.
    snprintf(buf, 160, "0x%lX", (unsigned long)h);
  }
  return buf;
}

/* ------------------------------------------------------------------ */
/* Small transfers                                                     */

int VCT_read_long(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t *value) {
  uint8_t b[4];
  // Anything short of four bytes fails and leaves the caller's value untouched.
  if (VCT_read(gsv, h, offset, 4, b) != 4) return MSG_FAIL;
  *value = vct_get32(b);
  return 0;
}

int VCT_write_long(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t value) {
  uint8_t b[4];
  vct_put32(b, value);
  return VCT_write(gsv, h, offset, 4, b) == 4 ? 0 : MSG_FAIL;
}

// All or nothing: a short read fails, though the array may already have been overwritten.
int VCT_read_fours(_GsvRec *gsv, VctHandle h, int32_t offset, uint32_t *words,
                   int n) {
  if (n <= 0) return 0;
  if ((int64_t)n * 4 > VCT_MAXSIZE) return MSG_FAIL;
  if (VCT_read(gsv, h, offset, n * 4, words) != n * 4) return MSG_FAIL;
  uint8_t *p = (uint8_t *)words;
  // Decoding in place works because each word is read from its own four bytes before the result
  // replaces them.
  for (int i = 0; i < n; i++) words[i] = vct_get32(p + 4 * i);
  return 0;
}

int VCT_write_fours(_GsvRec *gsv, VctHandle h, int32_t offset,
                    const uint32_t *words, int n) {
  if (n <= 0) return 0;
  if ((int64_t)n * 4 > VCT_MAXSIZE) return MSG_FAIL;
  // The words are encoded into a separate buffer, since the input is const and the stored order
  // must be little-endian on any host.
  uint8_t *p = (uint8_t *)vct_alloc(gsv, (size_t)n * 4);
  if (!p) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)n * 4);
  for (int i = 0; i < n; i++) vct_put32(p + 4 * i, words[i]);
  int32_t r = VCT_write(gsv, h, offset, n * 4, p);
  vct_free(gsv, p);
  return r == n * 4 ? 0 : MSG_FAIL;
}

// Unlike the four-byte version this returns the number of words read, with 0 for errors, so a
// caller cannot tell a failure from the end of the data.
int VCT_read_shorts(_GsvRec *gsv, VctHandle h, int32_t offset,
                    uint16_t *words, int n) {
  if (n <= 0 || (int64_t)n * 2 > VCT_MAXSIZE) return 0;
  int32_t r = VCT_read(gsv, h, offset, n * 2, words);
  if (r < 0) return 0;
  uint8_t *p = (uint8_t *)words;
  // An odd last byte is dropped: 5 bytes read give 2 words.
  int got = r / 2;
  for (int i = 0; i < got; i++) words[i] = vct_get16(p + 2 * i);
  return got;
}

int VCT_write_shorts(_GsvRec *gsv, VctHandle h, int32_t offset,
                     const uint16_t *words, int n) {
  if (n <= 0 || (int64_t)n * 2 > VCT_MAXSIZE) return 0;
  uint8_t *p = (uint8_t *)vct_alloc(gsv, (size_t)n * 2);
  if (!p) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)n * 2);
  for (int i = 0; i < n; i++) vct_put16(p + 2 * i, words[i]);
  int32_t r = VCT_write(gsv, h, offset, n * 2, p);
  vct_free(gsv, p);
  // A failed write counts as 0 words written, and a short one gives the whole words that went out.
  return r < 0 ? 0 : r / 2;
}

int VCT_touch(_GsvRec *gsv, uint32_t cls, const char *name) {
  VctHandle h;
  uint8_t b;
  /* A read/write open makes a missing file: touching one must not. */
  int ok = IO_fileexists(gsv, name) &&
           VCT_open(gsv, cls, &h, name, VCT_ACC_RDWR | VCT_MODE_QUIET, 0,
                    nullptr) == 0;
  if (ok) {
    // The first byte is read and written back unchanged, which leaves the content as it was. An
    // empty file has no such byte and so cannot be touched.
    ok = VCT_read(gsv, h, 0, 1, &b) == 1 && VCT_write(gsv, h, 0, 1, &b) == 1;
    // A commit that fails at close also makes the touch fail.
    if (VCT_close(gsv, h, VCT_SYNC_COMMIT) < 0) ok = 0;
  }
  if (!ok) return vct_msg(gsv, MC_ERROR, VCT_E_TOUCH, name ? name : "");
  return 0;
}

/* ------------------------------------------------------------------ */
/* Package start and stop                                              */

static int hook_open(_GsvRec *gsv, uint32_t cls, VctHandle *out,
                     const char *name, uint16_t mode, uint16_t flags,
                     const VctAttr *attrs) {
  return VCT_open(gsv, cls, out, name, mode, flags, attrs);
}

// The table other code reaches through gsv->vct_hooks. It is filled by position, so the order must
// match VctHooks.
static const VctHooks vct_hooks = {
    hook_open,  VCT_close,    VCT_read,    VCT_write,        VCT_seek,
    VCT_getsize, VCT_extend,  VCT_sync,    VCT_setflags,     VDEV_borrow_fptr,
    VDEV_shrink, VDEV_reinitialize,
};

// Frees what the state owns but not the state block itself. Walking recall is enough for the
// records, since it also links those in the pool. Block buffers go without being written.
static void vct_state_clear(_GsvRec *gsv, VctState *st) {
  while (st->recall) {
    VcmFileRecord *r = st->recall;
    st->recall = r->anext;
    vct_free(gsv, r);
  }
  while (st->bufs) {
    VctBlockBuf *b = st->bufs;
    st->bufs = b->next;
    vct_free(gsv, b->buf);
    vct_free(gsv, b);
  }
  vct_free(gsv, st->stage);
  // Clearing removes the pool pointer, which would still lead to freed records, and resets the
  // settings as well.
  memset(st, 0, sizeof *st);
}

int VCT_initialize(_GsvRec *gsv, int max_files, int cache_pages) {
  VctState *st = gsv->vct;
  // A second start tears down the cache and the devices first and reuses the state block, so
  // gsv->vct keeps its address.
  if (st) {
    VCMi_destroy(gsv);
    VDEVi_destroy(gsv);
    vct_state_clear(gsv, st);
  } else {
    st = (VctState *)vct_alloc(gsv, sizeof *st);
    if (!st) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *st);
    gsv->vct = st;
  }
  // On failure here or below the state stays attached, so VCT_destroy can still release it.
  if (VCMi_initialize(gsv, cache_pages) < 0) return MSG_FAIL;
  if (VDEVi_initialize(gsv, max_files) < 0) return MSG_FAIL;
  // The hooks are published last, when both layers have started.
  gsv->vct_hooks = &vct_hooks;
  return 0;
}

// Each step runs even if the device layer reports an error, and the error is returned at the end.
// Without a state the two layers are still shut down.
int VCT_destroy(_GsvRec *gsv) {
  VctState *st = gsv->vct;
  int rc = 0;
  VCMi_destroy(gsv);
  if (VDEVi_destroy(gsv) < 0) rc = MSG_FAIL;
  gsv->vct_hooks = nullptr;
  if (!st) return rc;
  vct_state_clear(gsv, st);
  vct_free(gsv, st);
  // With the pointer cleared, calls such as VCT_full_count and vct_record_get see a stopped
  // package and not freed memory.
  gsv->vct = nullptr;
  return rc;
}

// The one value goes to each setting whose mask bit is set. Mask 6 with value 1 stores 1 in the
// second and 95 in the third, where 1 stands for that default.
int VCT_set_state(_GsvRec *gsv, unsigned mask, int value) {
  VctState *st = gsv->vct;
  if (!st) return MSG_FAIL;
  if (mask & 1) st->settings[0] = value;
  if (mask & 2) st->settings[1] = value;
  if (mask & 4) st->settings[2] = value == 1 ? 95 : value;
  return 0;
}

/* Start-up registration: the container package starts in phase 1 with the
** maximum files and cache pages of the options, and stops at destroy. */
static int vct_pkg_start(_GsvRec *gsv, const UtlInitOptions *o) {
  // Missing options are passed on as zeros.
  return VCT_initialize(gsv, o ? o->max_files : 0, o ? o->cache_pages : 0);
}
static void vct_pkg_stop(_GsvRec *gsv) {
  // The check makes a stop harmless if the package never started or was already destroyed.
  if (gsv->vct) VCT_destroy(gsv);
}
void VCT_register_package() {
  UTL_register_package(UTL_PKG_CONTAINERS, "containers", vct_pkg_start,
                       vct_pkg_stop);
}
