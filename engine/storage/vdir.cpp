/*
** Packed directory files ("VDIR" driver): several named members in one
** file.  The byte layout is described in vdir.h; every number is read and
** written through the little-endian codecs of vct_int.h.
**
** The header (block 0) is the only metadata.  Every member operation reads
** it through the block interface of the packed file's handle as it was
** opened (so a cached packed file keeps its header and its indirect blocks
** in the block cache), while member data moves through the packed file's
** handle without the cache bit.  New blocks are taken at the end of the
** file, in the order the member needs them (an indirect block before the
** data block it maps), and never reused: emptying or deleting a member
** clears its slots and leaves its blocks unreachable until the optimiser
** rewrites the file.
**
** Invariants kept here: a free entry is all zeros once reused; a member's
** size never passes what its blocks can hold (no byte at or beyond
** 0x3FFC000); a read-only open never changes the file.  An entry whose
** size or place lies outside those limits, or a member stored as one run
** that reaches past the end of the file, marks a damaged header: the
** member is refused with a message rather than read, written or copied.
*/
#include "engine/storage/vdir.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "engine/storage/cache.h"
#include "engine/storage/vct_int.h"

enum : int32_t {
  VDIR_LIMIT = 0x3FFC000,
  VDIR_V12_AT = 64,
  VDIR_V12_SIZE = 60,
  VDIR_V3_AT = 44,
  VDIR_V3_SIZE = 20,
  VDIR_DIRECT = 15,
  VDIR_PER_IND = 512,
  VDIR_SINGLE_END = 15 + 8 * 512, /* 4111 */
  VDIR_COPY = 31744,
};

static const uint8_t vdir_magic[3][4] = {
    {'t', 'W', 'b', 'c'}, {'t', 'W', 'b', 'd'}, {0x14, 'W', 'b', 'e'}};

int vdir_is_magic(const uint8_t *b) {
  for (int i = 0; i < 3; i++)
    if (memcmp(b, vdir_magic[i], 4) == 0) return i + 1;
  return 0;
}

VctHandle VDIRi_file_handle(VctHandle m) {
  VctHandle f =
      m & ~(VCTH_MEMBER_MASK | VCTH_VDIR | VCTH_VDIR_CACHED | VCTH_CACHED);
  if (m & VCTH_VDIR_CACHED) f |= VCTH_CACHED;
  return f;
}

static VctHandle vdir_member_handle(VctHandle fileh, int idx) {
  VctHandle m = (fileh & ~VCTH_CACHED) | VCTH_VDIR |
                ((VctHandle)idx << VCTH_MEMBER_SHIFT);
  if (fileh & VCTH_CACHED) m |= VCTH_VDIR_CACHED;
  return m;
}

/* Entry name as a NUL-terminated text (at most 4 bytes). */
static void vdir_entry_name(const uint8_t *e, char out[5]) {
  memcpy(out, e, 4);
  out[4] = 0;
}

static bool vdir_name_eq(const uint8_t *e, const char *name) {
  return strncmp((const char *)e, name, 4) == 0;
}

/* True when a member is stored as one run of bytes (version 3, or a
** contiguous version-2 member). */
static bool vdir_entry_contig(int ver, const uint8_t *e) {
  return ver == 3 || (ver == 2 && vct_get16(e + 12) == 0xFFFF);
}

/* True when a used entry's size or place lies outside what a packed file
** can hold, or a member stored as one run reaches past the end of the
** file (`fsize` bytes): the header is damaged.  Such a member is refused,
** since moving its bytes could reach the header, wrap past the 2 GiB limit
** or read what the file does not hold. */
static bool vdir_entry_damaged(int ver, const uint8_t *e, int64_t fsize) {
  int64_t size = vct_get32(e + 4);
  if (vdir_entry_contig(ver, e)) {
    int64_t base = ver == 3 ? (int64_t)vct_get32(e + 8)
                            : (int64_t)vct_get16(e + 14) * VCT_BLOCK;
    int64_t limit = ver == 3 ? VCT_MAXSIZE : (int64_t)VDIR_LIMIT;
    return size > 0 && (base < VCT_BLOCK || base + size > limit || base + size > fsize);
  }
  return size > VDIR_LIMIT;
}

/* The size of the packed file when the entry is stored as one run (the
** only case that needs it), else the largest size a file can have. */
static int64_t vdir_file_limit(_GsvRec *gsv, VctHandle fileh, int ver, const uint8_t *e) {
  if (!vdir_entry_contig(ver, e) || vct_get32(e + 4) == 0) return VCT_MAXSIZE;
  int32_t fsize = VCT_getsize(gsv, fileh);
  return fsize < 0 ? 0 : fsize;
}

/* Reports a damaged entry with the member and file names. */
static int vdir_damaged_msg(_GsvRec *gsv, const uint8_t *e, const char *fname) {
  char name[5];
  vdir_entry_name(e, name);
  return vct_msg(gsv, MC_ERROR, VCT_E_DAMAGED, name, fname);
}

/* ------------------------------------------------------------------ */
/* Member context: the header block held for one operation             */

struct VdirCtx {
  VctHandle m, fileh, rawh;
  int idx, ver;
  bool write, hdirty;
  uint8_t *hb;
  void *htok;
  uint8_t *e;
  /* indirect blocks held during a walk: [0] single, [1] double */
  int32_t iblk[2];
  uint8_t *ibuf[2];
  void *itok[2];
  bool idirty[2];
  /* the file's size as last looked up (-1: not yet) */
  int64_t fsize;
};

static int vdir_ctx_open(_GsvRec *gsv, VctHandle m, bool write, VdirCtx *c) {
  memset(c, 0, sizeof *c);
  c->m = m & ~VCTH_CACHED;
  c->fileh = VDIRi_file_handle(m);
  c->rawh = c->fileh & ~VCTH_CACHED;
  c->idx = (int)((m & VCTH_MEMBER_MASK) >> VCTH_MEMBER_SHIFT);
  c->write = write;
  c->iblk[0] = c->iblk[1] = -1;
  c->fsize = -1;
  int r = VCT_block_read(gsv, c->fileh, 0, write ? VCT_BLK_MODIFY : VCT_BLK_READ,
                         &c->hb, &c->htok);
  if (r < 0) {
    c->hb = nullptr;
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRREAD, VCT_nameguess(gsv, c->fileh));
  }
  c->ver = vdir_is_magic(c->hb);
  int nent = c->ver == 3 ? VDIR_V3_ENTRIES : VDIR_V12_ENTRIES;
  if (c->ver == 0 || c->idx >= nent) {
    VCT_block_free(gsv, c->fileh, 0, 0, VCT_BLK_READ, c->hb, c->htok);
    c->hb = nullptr;
    return vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, VCT_nameguess(gsv, c->fileh));
  }
  c->e = c->ver == 3 ? c->hb + VDIR_V3_AT + VDIR_V3_SIZE * c->idx
                     : c->hb + VDIR_V12_AT + VDIR_V12_SIZE * c->idx;
  if (c->e[0] == 0) {
    char fname[160];
    snprintf(fname, sizeof fname, "%s", VCT_nameguess(gsv, c->fileh));
    VCT_block_free(gsv, c->fileh, 0, 0, VCT_BLK_READ, c->hb, c->htok);
    c->hb = nullptr;
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEMBER, "", fname);
  }
  if (vdir_entry_damaged(c->ver, c->e, vdir_file_limit(gsv, c->fileh, c->ver, c->e))) {
    char fname[160];
    snprintf(fname, sizeof fname, "%s", VCT_nameguess(gsv, c->fileh));
    int r = vdir_damaged_msg(gsv, c->e, fname);
    VCT_block_free(gsv, c->fileh, 0, 0, VCT_BLK_READ, c->hb, c->htok);
    c->hb = nullptr;
    return r;
  }
  return 0;
}

static int vdir_ind_release(_GsvRec *gsv, VdirCtx *c, int lv) {
  if (c->iblk[lv] < 0) return 0;
  int r = VCT_block_free(gsv, c->fileh, c->iblk[lv] * VCT_BLOCK,
                         c->idirty[lv] ? VCT_BLOCK : 0,
                         c->idirty[lv] ? VCT_BLK_MODIFY : VCT_BLK_READ,
                         c->ibuf[lv], c->itok[lv]);
  c->iblk[lv] = -1;
  c->idirty[lv] = false;
  return r;
}

static int vdir_ctx_close(_GsvRec *gsv, VdirCtx *c) {
  int rc = 0;
  for (int lv = 0; lv < 2; lv++) {
    int r = vdir_ind_release(gsv, c, lv);
    if (r < 0) rc = r;
  }
  if (c->hb) {
    int r = VCT_block_free(gsv, c->fileh, 0, c->hdirty ? VCT_BLOCK : 0,
                           c->hdirty ? VCT_BLK_MODIFY : VCT_BLK_READ, c->hb,
                           c->htok);
    c->hb = nullptr;
    if (r < 0 && rc == 0) rc = r;
  }
  return rc;
}

static uint8_t *vdir_slots(VdirCtx *c) { return c->e + 12; }
static uint32_t vdir_size(VdirCtx *c) { return vct_get32(c->e + 4); }
static bool vdir_contig(VdirCtx *c) {
  return c->ver == 3 || (c->ver == 2 && vct_get16(vdir_slots(c)) == 0xFFFF);
}
static int64_t vdir_base(VdirCtx *c) {
  return c->ver == 3 ? (int64_t)vct_get32(c->e + 8)
                     : (int64_t)vct_get16(vdir_slots(c) + 2) * VCT_BLOCK;
}

static std::atomic<int64_t> g_test_limit{0};

void VDIR_set_test_limit(int64_t bytes) { g_test_limit.store(bytes, std::memory_order_relaxed); }

int64_t VDIR_limit_bytes() {
  int64_t test = g_test_limit.load(std::memory_order_relaxed);
  return test > 0 && test < VDIR_LIMIT ? test : int64_t(VDIR_LIMIT);
}

/* Notes that a packed file ran out of room (VCT_full_count). */
static void vdir_count_full(_GsvRec *gsv) {
  if (VctState *st = vct_state(gsv)) st->full++;
}

/* Takes the block just past the end of the file. */
static int vdir_alloc_block(_GsvRec *gsv, VdirCtx *c) {
  int32_t fsize = VCT_getsize(gsv, c->fileh);
  if (fsize < 0) return fsize;
  int64_t b = ((int64_t)fsize + VCT_BLOCK - 1) / VCT_BLOCK;
  int64_t want = (b + 1) * VCT_BLOCK;
  int64_t test = g_test_limit.load(std::memory_order_relaxed);
  if (want > VDIR_LIMIT || b > 0xFFFF || (test > 0 && want > test)) {
    vdir_count_full(gsv);
    /* Once a file is full every dirty page of it that the cache tries to
    ** write fails here: the message is given for the first. */
    VctState *st = vct_state(gsv);
    if (st && st->full_file == c->rawh && st->full_size == fsize) return VCT_E_VDIRFULL;
    if (st) st->full_file = c->rawh, st->full_size = fsize;
    return vct_msg(gsv, MC_ERROR, VCT_E_VDIRFULL, VCT_nameguess(gsv, c->fileh));
  }
  int32_t r = VCT_extend(gsv, c->fileh, (int32_t)want,
                         VCT_EXT_ABSOLUTE | VCT_EXT_LAZY);
  if (r < want)
    return vct_msg(gsv, MC_ERROR, VCT_E_NEWBLOCK, VCT_nameguess(gsv, c->fileh));
  return (int)b;
}

static int vdir_ind_get(_GsvRec *gsv, VdirCtx *c, int lv, int32_t blk,
                        uint8_t **out) {
  if (c->iblk[lv] != blk) {
    int r = vdir_ind_release(gsv, c, lv);
    if (r < 0) return r;
    r = VCT_block_read(gsv, c->fileh, blk * VCT_BLOCK,
                       c->write ? VCT_BLK_MODIFY : VCT_BLK_READ, &c->ibuf[lv],
                       &c->itok[lv]);
    if (r < 0) return r;
    c->iblk[lv] = blk;
  }
  *out = c->ibuf[lv];
  return 0;
}

static int vdir_limit_msg(_GsvRec* gsv, VdirCtx* c, int num);

/* True when block `b` starts inside the file.  Blocks are taken at the end
** of the file, so a slot naming one at or past the end is damaged: read
** through the block cache it would give zeros, and a reader would take the
** member's lost bytes for data. */
static bool vdir_block_inside(_GsvRec* gsv, VdirCtx* c, uint16_t b) {
  int64_t at = (int64_t)b * VCT_BLOCK;
  if (at < c->fsize) return true;
  int32_t fsize = VCT_getsize(gsv, c->fileh);
  c->fsize = fsize < 0 ? -1 : fsize;
  return at < c->fsize;
}

/* Entry `idx` of a u16 table at `tab`; allocates a block for a zero entry
** when asked.  `dirty` is set when the table changed.  A slot that names a
** block past the end of the file is refused as damaged. */
static int vdir_slot(_GsvRec *gsv, VdirCtx *c, uint8_t *tab, int idx,
                     bool alloc, bool *dirty, uint16_t *out) {
  uint16_t v = vct_get16(tab + 2 * idx);
  if (!v && alloc) {
    int b = vdir_alloc_block(gsv, c);
    if (b < 0) return b;
    v = (uint16_t)b;
    vct_put16(tab + 2 * idx, v);
    *dirty = true;
  } else if (v && !vdir_block_inside(gsv, c, v)) {
    return vdir_limit_msg(gsv, c, VCT_E_DAMAGED);
  }
  *out = v;
  return 0;
}

/* Physical block of member block k (0 = hole). */
static int vdir_map(_GsvRec *gsv, VdirCtx *c, int64_t k, bool alloc,
                    uint16_t *phys) {
  uint8_t *slots = vdir_slots(c);
  *phys = 0;
  if (k < VDIR_DIRECT)
    return vdir_slot(gsv, c, slots, (int)k, alloc, &c->hdirty, phys);
  uint16_t ind = 0;
  uint8_t *ib;
  int r;
  if (k < VDIR_SINGLE_END) {
    int64_t j = k - VDIR_DIRECT;
    r = vdir_slot(gsv, c, slots, (int)(15 + j / VDIR_PER_IND), alloc,
                  &c->hdirty, &ind);
    if (r < 0 || !ind) return r;
    j %= VDIR_PER_IND;
    r = vdir_ind_get(gsv, c, 0, ind, &ib);
    if (r < 0) return r;
    return vdir_slot(gsv, c, ib, (int)j, alloc, &c->idirty[0], phys);
  }
  int64_t j = k - VDIR_SINGLE_END;
  if (j >= (int64_t)VDIR_PER_IND * VDIR_PER_IND) return VCT_E_LIMIT;
  uint16_t dbl = 0;
  r = vdir_slot(gsv, c, slots, 23, alloc, &c->hdirty, &dbl);
  if (r < 0 || !dbl) return r;
  uint8_t *db;
  r = vdir_ind_get(gsv, c, 1, dbl, &db);
  if (r < 0) return r;
  r = vdir_slot(gsv, c, db, (int)(j / VDIR_PER_IND), alloc, &c->idirty[1],
                &ind);
  if (r < 0 || !ind) return r;
  r = vdir_ind_get(gsv, c, 0, ind, &ib);
  if (r < 0) return r;
  return vdir_slot(gsv, c, ib, (int)(j % VDIR_PER_IND), alloc, &c->idirty[0],
                   phys);
}

static int vdir_limit_msg(_GsvRec *gsv, VdirCtx *c, int num) {
  char name[5], fname[160];
  vdir_entry_name(c->e, name);
  snprintf(fname, sizeof fname, "%s", VCT_nameguess(gsv, c->fileh));
  return vct_msg(gsv, MC_ERROR, num, name, fname);
}

int VDIRi_member_run(_GsvRec *gsv, VctHandle m, int64_t *base, int64_t *size) {
  VdirCtx c;
  if (!(m & VCTH_VDIR) || vdir_ctx_open(gsv, m, false, &c) < 0) return 0;
  bool one = vdir_contig(&c);
  *base = one ? vdir_base(&c) : 0;
  *size = one ? (int64_t)vdir_size(&c) : 0;
  vdir_ctx_close(gsv, &c);
  return one ? 1 : 0;
}

int VDIRi_refuse_growth(_GsvRec *gsv, VctHandle m) {
  VdirCtx c;
  if (vdir_ctx_open(gsv, m, false, &c) < 0) return VCT_E_FIXEDSIZE;
  vdir_limit_msg(gsv, &c, VCT_E_FIXEDSIZE);
  vdir_ctx_close(gsv, &c);
  return VCT_E_FIXEDSIZE;
}

/* Keeps the block cache's view of a member true to bytes written past it
** (by a plain open of a member that also has cached opens): clean cached
** copies of the blocks written are dropped, and the sizes follow growth.
** The cache's own write-backs change nothing here: their pages are busy,
** and the sizes they reach are already the cache's. */
static void vdir_cache_written(_GsvRec *gsv, VctHandle m, int32_t off,
                               int32_t n, int64_t size) {
  VcmFileRecord *rec = nullptr;
  if (VCMi_find_cmvct(gsv, m, &rec) < 0 || !rec) return;
  if (rec->npages || rec->klist)
    for (int64_t b = off & ~(VCT_BLOCK - 1); b < (int64_t)off + n; b += VCT_BLOCK)
      VCMi_forget_block(gsv, rec, (int32_t)b);
  if (rec->dsize < size) rec->dsize = (int32_t)size;
  if (rec->lsize < size) rec->lsize = (int32_t)size;
}

/* Moves bytes of a member: reads are clipped to the member size; writes
** allocate missing blocks and raise the size.  A read into no buffer
** makes the read's lookups and counts its bytes without moving them. */
static int32_t vdir_xfer(_GsvRec *gsv, VctHandle m, int32_t off, int32_t count,
                         uint8_t *buf, bool write) {
  if (off < 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_BADARG, VCT_nameguess(gsv, m));
  VdirCtx c;
  int r = vdir_ctx_open(gsv, m, write, &c);
  if (r < 0) return r;
  int64_t size = vdir_size(&c);
  int32_t done = 0;
  if (!write) {
    if (off >= size) count = 0;
    else if (count > size - off) count = (int32_t)(size - off);
  }
  int64_t end = (int64_t)off + count;
  if (count <= 0) {
    /* nothing */
  } else if (vdir_contig(&c)) {
    if (write && end > size) {
      done = vdir_limit_msg(gsv, &c, VCT_E_FIXEDSIZE);
    } else {
      int64_t at = vdir_base(&c) + off;
      done = write ? VCT_write(gsv, c.rawh, (int32_t)at, count, buf)
             : buf ? VCT_read(gsv, c.rawh, (int32_t)at, count, buf)
                   : count;
    }
  } else if (end > VDIR_LIMIT) {
    if (write) vdir_count_full(gsv);
    done = vdir_limit_msg(gsv, &c, VCT_E_LIMIT);
  } else {
    /* Walk the blocks, merging runs of consecutive physical blocks. */
    int64_t pos = off, run_at = -1, run_len = 0, run_buf = 0;
    bool run_zero = false;
    int err = 0;
    auto flush = [&]() -> bool {
      if (run_len == 0) return true;
      int32_t got;
      if (!buf) {
        got = (int32_t)run_len;
      } else if (run_zero) {
        memset(buf + run_buf, 0, run_len);
        got = (int32_t)run_len;
      } else {
        got = write ? VCT_write(gsv, c.rawh, (int32_t)run_at, (int32_t)run_len,
                                buf + run_buf)
                    : VCT_read(gsv, c.rawh, (int32_t)run_at, (int32_t)run_len,
                               buf + run_buf);
      }
      if (got > 0) done += got;
      bool ok = got == run_len;
      if (got < 0) err = got;
      run_len = 0;
      return ok;
    };
    bool ok = true;
    while (pos < end && ok) {
      int64_t k = pos / VCT_BLOCK, in = pos % VCT_BLOCK;
      int64_t n = std::min<int64_t>(VCT_BLOCK - in, end - pos);
      uint16_t phys;
      int mr = vdir_map(gsv, &c, k, write, &phys);
      if (mr < 0) {
        ok = flush();
        err = mr;
        break;
      }
      if (write && !phys) {
        ok = flush();
        break;
      }
      bool zero = phys == 0;
      int64_t at = (int64_t)phys * VCT_BLOCK + in;
      if (run_len && zero == run_zero && (zero || run_at + run_len == at)) {
        run_len += n;
      } else {
        ok = flush();
        run_at = at;
        run_len = n;
        run_buf = pos - off;
        run_zero = zero;
      }
      pos += n;
    }
    if (ok) flush();
    if (done == 0 && err < 0) done = err;
  }
  if (write && done > 0 && (int64_t)off + done > size) {
    vct_put32(c.e + 4, (uint32_t)(off + done));
    c.hdirty = true;
  }
  if (write && done > 0) vdir_cache_written(gsv, c.m, off, done, vdir_size(&c));
  r = vdir_ctx_close(gsv, &c);
  if (r < 0 && done >= 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRWRITE, "",
                   VCT_nameguess(gsv, VDIRi_file_handle(m)));
  return done;
}

/* ------------------------------------------------------------------ */
/* Driver operations                                                   */

static int vdir_open(_GsvRec *gsv, const VctFtab *, uint32_t, VctHandle *out,
                     const char *name, uint16_t mode, uint16_t flags,
                     const VctAttr *attrs) {
  *out = 0;
  int ai = VCTi_find_attr(attrs, VCT_ATTR_VDIR);
  if (ai < 0 || !name || !*name) {
    vct_msg(gsv, MC_ERROR, VCT_E_KIND, (long)VCT_CW_VDIR);
    return MSG_FAIL;
  }
  VctHandle fileh = (VctHandle)attrs[ai].value;
  bool canwrite = (mode & VCT_ACC_MASK) != VCT_ACC_READ;
  bool quiet = (mode & VCT_MODE_QUIET) != 0;
  char fname[160];
  snprintf(fname, sizeof fname, "%s", VCT_nameguess(gsv, fileh));
  int32_t fsize = VCT_getsize(gsv, fileh);
  if (fsize < 0) return fsize;
  if (fsize < VCT_BLOCK) {
    if (!canwrite) {
      if (!quiet) vct_msg(gsv, MC_ERROR, VCT_E_NOMEMBER, name, fname);
      return VCT_E_NOMEMBER;
    }
    if (fsize > 0) {
      /* A short file that is not empty is no packed file: leave it. */
      return vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, fname);
    }
    int32_t r = VCT_extend(gsv, fileh, VCT_BLOCK,
                           VCT_EXT_ABSOLUTE | VCT_EXT_ZEROFILL);
    if (r < VCT_BLOCK ||
        VCT_write(gsv, fileh, 0, 4, vdir_magic[0]) != 4)
      return vct_msg(gsv, MC_ERROR, VCT_E_HDRWRITE, name, fname);
  }
  uint8_t *hb;
  void *tok;
  int r = VCT_block_read(gsv, fileh, 0, canwrite ? VCT_BLK_MODIFY : VCT_BLK_READ,
                         &hb, &tok);
  if (r < 0) return vct_msg(gsv, MC_ERROR, VCT_E_HDRREAD, fname);
  int ver = vdir_is_magic(hb);
  bool changed = false, emptied = false;
  int idx = -1, rc = 0;
  if (ver == 0) {
    rc = vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, fname);
  } else if (ver == 3) {
    for (int i = 0; i < VDIR_V3_ENTRIES && idx < 0; i++) {
      uint8_t *e = hb + VDIR_V3_AT + VDIR_V3_SIZE * i;
      if (e[0] && vdir_name_eq(e, name)) idx = i;
    }
    if (idx < 0) {
      if (!quiet) vct_msg(gsv, MC_ERROR, VCT_E_NOMEMBER, name, fname);
      rc = VCT_E_NOMEMBER;
    }
  } else {
    for (int i = 0; i < VDIR_V12_ENTRIES && idx < 0; i++) {
      uint8_t *e = hb + VDIR_V12_AT + VDIR_V12_SIZE * i;
      if (e[0] && vdir_name_eq(e, name)) idx = i;
    }
    if (idx < 0 && !canwrite) {
      if (!quiet) vct_msg(gsv, MC_ERROR, VCT_E_NOMEMBER, name, fname);
      rc = VCT_E_NOMEMBER;
    } else if (idx < 0) {
      for (int i = 0; i < VDIR_V12_ENTRIES && idx < 0; i++)
        if (hb[VDIR_V12_AT + VDIR_V12_SIZE * i] == 0) idx = i;
      if (idx < 0) {
        /* No free entry: say so, naming the file and the member. */
        vct_msg(gsv, MC_ERROR, VCT_E_NOSLOT, name, fname);
        rc = MSG_FAIL;
      } else {
        uint8_t *e = hb + VDIR_V12_AT + VDIR_V12_SIZE * idx;
        memset(e, 0, VDIR_V12_SIZE);
        strncpy((char *)e, name, 4);
        changed = true;
      }
    } else if ((mode & VCT_ACC_MASK) == VCT_ACC_CREATE) {
      /* Create on an existing member empties it; its blocks are dropped
      ** so that no old bytes can show through later writes. */
      uint8_t *e = hb + VDIR_V12_AT + VDIR_V12_SIZE * idx;
      for (int b = 4; b < VDIR_V12_SIZE; b++)
        if (e[b]) changed = true;
      memset(e + 4, 0, VDIR_V12_SIZE - 4);
      emptied = true;
    }
  }
  VctHandle mh = 0;
  if (rc == 0) {
    uint8_t *e = ver == 3 ? hb + VDIR_V3_AT + VDIR_V3_SIZE * idx
                          : hb + VDIR_V12_AT + VDIR_V12_SIZE * idx;
    if (vdir_entry_damaged(ver, e, fsize)) rc = vdir_damaged_msg(gsv, e, fname);
  }
  if (rc == 0) {
    mh = vdir_member_handle(fileh, idx);
    uint8_t *e = ver == 3 ? hb + VDIR_V3_AT + VDIR_V3_SIZE * idx
                          : hb + VDIR_V12_AT + VDIR_V12_SIZE * idx;
    int32_t msize = (int32_t)vct_get32(e + 4);
    /* A member stored as one run cannot grow: the cache must refuse the
    ** growth when it is asked for, not when its pages are written back. */
    bool fixed = ver == 3 || (ver == 2 && vct_get16(e + 12) == 0xFFFF);
    if ((flags & VCT_FL_CACHED) && gsv->vcm) {
      VcmFileRecord *rec = nullptr;
      VCMi_find_cmvct(gsv, mh, &rec);
      if (!rec) {
        rec = vct_record_get(gsv);
        if (!rec) {
          rc = vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *rec);
        } else {
          rec->handle = mh;
          rec->lsize = rec->dsize = msize;
          rec->flags = flags;
          rec->opencnt = 1;
          rec->fixed = fixed;
          VCMi_register(gsv, rec);
        }
      } else {
        rec->opencnt++;
        rec->fixed = fixed;
        if (emptied) {
          VCMi_flush(gsv, rec, -1, VCT_SYNC_RELEASE2);
          rec->lsize = rec->dsize = 0;
        } else {
          rec->dsize = msize;
          if (rec->lsize < msize) rec->lsize = msize;
        }
      }
    }
  }
  int fr = VCT_block_free(gsv, fileh, 0, changed ? VCT_BLOCK : 0,
                          changed ? VCT_BLK_MODIFY : VCT_BLK_READ, hb, tok);
  if (rc == 0 && fr < 0) rc = vct_msg(gsv, MC_ERROR, VCT_E_HDRWRITE, name, fname);
  if (rc < 0) return rc;
  *out = mh;
  return 0;
}

static int vdir_close(_GsvRec *, const VctFtab *, VctHandle) { return 0; }

int32_t VDIRi_read_lookups(_GsvRec *gsv, VctHandle m, int32_t off, int32_t count) {
  return count > 0 ? vdir_xfer(gsv, m, off, count, nullptr, false) : 0;
}

static int32_t vdir_read(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         int32_t off, int32_t count, void *buf) {
  return vdir_xfer(gsv, h, off, count, (uint8_t *)buf, false);
}

static int32_t vdir_write(_GsvRec *gsv, const VctFtab *, VctHandle h,
                          int32_t off, int32_t count, const void *buf) {
  return vdir_xfer(gsv, h, off, count, (uint8_t *)buf, true);
}

static int32_t vdir_getsize(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VdirCtx c;
  int r = vdir_ctx_open(gsv, h, false, &c);
  if (r < 0) return r;
  int32_t s = (int32_t)vdir_size(&c);
  vdir_ctx_close(gsv, &c);
  return s;
}

static bool vdir_pieces_blockwise(const VctPiece *p, int n) {
  if (n < 2) return false;
  for (int i = 0; i < n; i++)
    if ((p[i].offset % VCT_BLOCK) != 0 || p[i].length > VCT_BLOCK) return false;
  return true;
}

int VDIRi_map_pieces(_GsvRec *gsv, VctHandle m, VctPiece *p, int n) {
  VdirCtx c;
  int r = vdir_ctx_open(gsv, m, true, &c);
  if (r < 0) return r;
  int rc = 0;
  int64_t size = vdir_size(&c), top = size;
  if (vdir_contig(&c)) {
    int64_t base = vdir_base(&c);
    for (int i = 0; i < n && rc == 0; i++) {
      if ((int64_t)p[i].offset + p[i].length > size)
        rc = vdir_limit_msg(gsv, &c, VCT_E_FIXEDSIZE);
      else
        p[i].offset = (uint32_t)(base + p[i].offset);
    }
  } else {
    for (int i = 0; i < n && rc == 0; i++) {
      int64_t end = (int64_t)p[i].offset + p[i].length;
      if ((p[i].offset % VCT_BLOCK) != 0 || p[i].length > VCT_BLOCK) {
        rc = VCTi_notimplemented(gsv);
        break;
      }
      if (end > VDIR_LIMIT) {
        vdir_count_full(gsv);
        rc = vdir_limit_msg(gsv, &c, VCT_E_LIMIT);
        break;
      }
      uint16_t phys;
      int mr = vdir_map(gsv, &c, p[i].offset / VCT_BLOCK, true, &phys);
      if (mr < 0) {
        rc = mr;
        break;
      }
      p[i].offset = (uint32_t)phys * VCT_BLOCK;
      if (end > top) top = end;
    }
    if (rc == 0 && top > size) {
      vct_put32(c.e + 4, (uint32_t)top);
      c.hdirty = true;
    }
  }
  r = vdir_ctx_close(gsv, &c);
  return rc < 0 ? rc : r;
}

static bool piece_before(const VctPiece &a, const VctPiece &b) {
  return a.offset < b.offset;
}

static int vdir_mwrite(_GsvRec *gsv, const VctFtab *, VctHandle h, VctPiece *p,
                       int n) {
  if (!vdir_pieces_blockwise(p, n))
    return vctaux_mwrite(gsv, &VDIR_ftab, h, p, n);
  VctPiece *q = (VctPiece *)vct_alloc(gsv, sizeof(VctPiece) * n);
  if (!q) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof(VctPiece) * n);
  memcpy(q, p, sizeof(VctPiece) * n);
  int r = VDIRi_map_pieces(gsv, h, q, n);
  if (r >= 0) {
    std::sort(q, q + n, piece_before);
    r = VCT_multi_write(gsv, VDIRi_file_handle(h) & ~VCTH_CACHED, q, n);
  }
  for (int i = 0; i < n && r >= 0; i++)
    vdir_cache_written(gsv, h & ~VCTH_CACHED, (int32_t)p[i].offset,
                       (int32_t)p[i].length,
                       (int64_t)p[i].offset + p[i].length);
  vct_free(gsv, q);
  return r;
}

static int vdir_mread(_GsvRec *gsv, const VctFtab *, VctHandle h, VctPiece *p,
                      int n) {
  if (!vdir_pieces_blockwise(p, n))
    return vctaux_mread(gsv, &VDIR_ftab, h, p, n);
  VdirCtx c;
  int r = vdir_ctx_open(gsv, h, false, &c);
  if (r < 0) return r;
  VctPiece *q = (VctPiece *)vct_alloc(gsv, sizeof(VctPiece) * n);
  int k = 0, rc = 0;
  if (!q) rc = vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof(VctPiece) * n);
  int64_t size = vdir_size(&c);
  bool contig = vdir_contig(&c);
  int64_t base = contig ? vdir_base(&c) : 0;
  for (int i = 0; i < n && rc == 0; i++) {
    uint8_t *b = (uint8_t *)(p[i].buf ? p[i].buf : p[i].buf2);
    int64_t len = std::min<int64_t>(p[i].length, size - (int64_t)p[i].offset);
    if (len < (int64_t)p[i].length)
      memset(b + std::max<int64_t>(len, 0), 0,
             p[i].length - std::max<int64_t>(len, 0));
    if (len <= 0) continue;
    if (contig) {
      q[k] = p[i];
      q[k].offset = (uint32_t)(base + p[i].offset);
      q[k].length = (uint32_t)len;
      k++;
      continue;
    }
    uint16_t phys;
    int mr = vdir_map(gsv, &c, p[i].offset / VCT_BLOCK, false, &phys);
    if (mr < 0) {
      rc = mr;
      break;
    }
    if (!phys) {
      memset(b, 0, len);
      continue;
    }
    q[k] = p[i];
    q[k].offset = (uint32_t)phys * VCT_BLOCK;
    q[k].length = (uint32_t)len;
    k++;
  }
  vdir_ctx_close(gsv, &c);
  if (rc == 0 && k > 0) {
    std::sort(q, q + k, piece_before);
    rc = VCT_multi_read(gsv, c.rawh, q, k);
  }
  vct_free(gsv, q);
  return rc;
}

static int vdir_setflags(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         unsigned mode, unsigned flags, int on) {
  VctHandle m = h & ~VCTH_CACHED;
  if (flags != 0xFFFF) {
    VcmFileRecord *rec = nullptr;
    if (VCMi_find_cmvct(gsv, m, &rec) < 0 || !rec) return MSG_FAIL;
    vct_change_flags(&rec->flags, flags, on);
  }
  if (mode != 0xFFFF) {
    int r = VCT_setflags(gsv, VDIRi_file_handle(m), mode, flags, on);
    if (r < 0 && r != VCT_E_MISSING) return r;
  }
  return 0;
}

static int vdir_sync(_GsvRec *gsv, const VctFtab *, VctHandle h,
                     unsigned flags) {
  if (!(flags & (VCT_SYNC_TRUNCATE | VCT_SYNC_DELETE | VCT_SYNC_REREAD)))
    return 0;
  VctHandle m = h & ~VCTH_CACHED;
  VctHandle fileh = VDIRi_file_handle(m);
  if (flags & VCT_SYNC_REREAD) {
    /* Forget the cached header so that it is read from the file again. */
    VcmFileRecord *frec = nullptr;
    if ((fileh & VCTH_CACHED) && VCMi_find_cmvct(gsv, fileh & ~VCTH_CACHED, &frec) == 0)
      VCMi_forget_block(gsv, frec, 0);
  }
  if (!(flags & (VCT_SYNC_TRUNCATE | VCT_SYNC_DELETE))) return 0;
  VdirCtx c;
  int r = vdir_ctx_open(gsv, m, true, &c);
  if (r < 0) return r;
  int rc = 0;
  if (c.ver == 3) {
    rc = vdir_limit_msg(gsv, &c, (flags & VCT_SYNC_DELETE) ? VCT_E_V3DELETE
                                                          : VCT_E_V3TRUNC);
  } else if (flags & VCT_SYNC_DELETE) {
    memset(c.e, 0, VDIR_V12_SIZE);
    c.hdirty = true;
  } else {
    memset(c.e + 4, 0, VDIR_V12_SIZE - 4);
    c.hdirty = true;
  }
  r = vdir_ctx_close(gsv, &c);
  return rc < 0 ? rc : r;
}

static int vdir_aiord(_GsvRec *gsv, const VctFtab *, VctAioRequest *req,
                      VctHandle h, int32_t off, int32_t count, void *buf) {
  int32_t r = vdir_xfer(gsv, h, off, count, (uint8_t *)buf, false);
  if (r <= 0) return r;
  if (req) req->count += r;
  return 0;
}

const VctFtab VDIR_ftab = {
    "VDIR",      vdir_open,    vdir_close,  vdir_read,     vdir_write,
    vdir_read,   vdir_write,   nullptr,     nullptr,       vdir_mread,
    vdir_mwrite, vdir_getsize, nullptr,     nullptr,       vdir_setflags,
    vdir_sync,   nullptr,      vdir_aiord,
};

/* ------------------------------------------------------------------ */
/* Whole-file operations                                               */

int VDIR_is_packed(_GsvRec *gsv, VctHandle h) {
  uint8_t b[4];
  if (VCT_read(gsv, h, 0, 4, b) != 4) return 0;
  return vdir_is_magic(b) ? 1 : 0;
}

int VDIR_truncate_all(_GsvRec *gsv, VctHandle fileh) {
  char fname[160];
  snprintf(fname, sizeof fname, "%s", VCT_nameguess(gsv, fileh));
  uint8_t *hb;
  void *tok;
  if (VCT_block_read(gsv, fileh, 0, VCT_BLK_MODIFY, &hb, &tok) < 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRREAD, fname);
  if (vdir_is_magic(hb) != 1) {
    VCT_block_free(gsv, fileh, 0, 0, VCT_BLK_READ, hb, tok);
    return vct_msg(gsv, MC_ERROR, VCT_E_TRUNCALL, fname);
  }
  char names[VDIR_V12_ENTRIES][4];
  bool used[VDIR_V12_ENTRIES];
  uint8_t saved[256];
  int saved_idx = -1;
  for (int i = 0; i < VDIR_V12_ENTRIES; i++) {
    uint8_t *e = hb + VDIR_V12_AT + VDIR_V12_SIZE * i;
    used[i] = e[0] != 0;
    memcpy(names[i], e, 4);
    if (!used[i]) continue;
    VctHandle mh = vdir_member_handle(fileh, i);
    if (saved_idx < 0 && memcmp(e, "$$$", 4) == 0 && vct_get16(e + 12) != 0) {
      memset(saved, 0, sizeof saved);
      /* the header block is held: read the member through its blocks */
      uint16_t b0 = vct_get16(e + 12);
      uint32_t n = std::min<uint32_t>(256, vct_get32(e + 4));
      if (n && VCT_read(gsv, fileh & ~VCTH_CACHED, b0 * VCT_BLOCK, (int32_t)n,
                        saved) != (int32_t)n) {
        VCT_block_free(gsv, fileh, 0, 0, VCT_BLK_READ, hb, tok);
        return vct_msg(gsv, MC_ERROR, VCT_E_HDRWRITE, "$$$", fname);
      }
      saved_idx = i;
    }
    VcmFileRecord *rec = nullptr;
    if (VCMi_find_cmvct(gsv, mh, &rec) == 0 && rec) {
      VCMi_flush(gsv, rec, -1, VCT_SYNC_RELEASE | VCT_SYNC_RELEASE2);
      rec->lsize = rec->dsize = 0;
    }
  }
  memset(hb, 0, VCT_BLOCK);
  int rc = VCT_block_free(gsv, fileh, 0, VCT_BLOCK, VCT_BLK_MODIFY, hb, tok);
  if (rc >= 0)
    rc = VCT_sync(gsv, fileh, VCT_SYNC_TRUNCATE | VCT_SYNC_RELEASE |
                                  VCT_SYNC_RELEASE2);
  if (rc == VCT_E_MISSING) rc = 0;
  if (rc >= 0 && VCT_getsize(gsv, fileh) != 0) rc = MSG_FAIL;
  if (rc >= 0 && VCT_extend(gsv, fileh, VCT_BLOCK, 0) < VCT_BLOCK) rc = MSG_FAIL;
  if (rc >= 0) {
    uint8_t nh[VCT_BLOCK] = {0};
    memcpy(nh, vdir_magic[0], 4);
    for (int i = 0; i < VDIR_V12_ENTRIES; i++)
      if (used[i]) memcpy(nh + VDIR_V12_AT + VDIR_V12_SIZE * i, names[i], 4);
    if (VCT_write(gsv, fileh, 0, VCT_BLOCK, nh) != VCT_BLOCK) rc = MSG_FAIL;
  }
  if (rc >= 0 && saved_idx >= 0) {
    VctHandle mh = vdir_member_handle(fileh, saved_idx);
    if (vdir_xfer(gsv, mh, 0, 256, saved, true) != 256) rc = MSG_FAIL;
  }
  if (rc >= 0) {
    int s = VCT_sync(gsv, fileh, VCT_SYNC_COMMIT | VCT_SYNC_RELEASE);
    if (s < 0 && s != VCT_E_MISSING) rc = s;
  }
  if (rc < 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRWRITE, saved_idx >= 0 ? "$$$" : "",
                   fname);
  return 0;
}

/* Copies `size` bytes of `src` (from 0) to `dst` at `at`, in pieces of at
** most 31 blocks, each starting on a block boundary of `dst` when
** `blockwise`.  Returns the bytes the copy took in the target, rounded to
** blocks, or an error number (not reported). */
static int64_t vdir_copy(_GsvRec *gsv, VctHandle dst, int64_t at, VctHandle src,
                         int32_t size, uint8_t *buf) {
  int64_t used = 0;
  for (int32_t done = 0; done < size;) {
    int32_t n = std::min<int32_t>(VDIR_COPY, size - done);
    if (VCT_read(gsv, src, done, n, buf) != n) return VCT_E_OPTREAD;
    if (at + used + n > VCT_MAXSIZE) return VCT_E_OPTWRITE;
    if (VCT_write(gsv, dst, (int32_t)(at + used), n, buf) != n)
      return VCT_E_OPTWRITE;
    used += ((int64_t)n + VCT_BLOCK - 1) / VCT_BLOCK * VCT_BLOCK;
    done += n;
  }
  return used;
}

int VDIR_optimize_layout(_GsvRec *gsv, VctHandle target, VctHandle source) {
  char sname[160];
  snprintf(sname, sizeof sname, "%s", VCT_nameguess(gsv, source));
  uint8_t sh[VCT_BLOCK];
  if (VCT_read(gsv, source, 0, VCT_BLOCK, sh) != VCT_BLOCK)
    return vct_msg(gsv, MC_ERROR, VCT_E_OPTREAD, sname);
  int ver = vdir_is_magic(sh);
  if (!ver) return vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, sname);
  uint8_t *buf = (uint8_t *)vct_alloc(gsv, VDIR_COPY);
  if (!buf) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)VDIR_COPY);
  uint8_t nh[VCT_BLOCK] = {0};
  memcpy(nh, vdir_magic[2], 4);
  int nent = ver == 3 ? VDIR_V3_ENTRIES : VDIR_V12_ENTRIES;
  int64_t next = 1;
  int j = 0, rc = 0;
  for (int i = 0; i < nent && rc == 0; i++) {
    const uint8_t *e = ver == 3 ? sh + VDIR_V3_AT + VDIR_V3_SIZE * i
                                : sh + VDIR_V12_AT + VDIR_V12_SIZE * i;
    if (!e[0]) continue;
    char name[5];
    vdir_entry_name(e, name);
    VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)source}, {0, 0}};
    VctHandle mh;
    if (VCT_open(gsv, VCT_CW_VDIR | VCT_CW_CACHE, &mh, name,
                 VCT_ACC_READ | VCT_MODE_QUIET, 0, at) < 0) {
      rc = vct_msg(gsv, MC_ERROR, VCT_E_OPTOPEN, sname);
      break;
    }
    int32_t size = VCT_getsize(gsv, mh);
    uint8_t *ne = nh + VDIR_V3_AT + VDIR_V3_SIZE * j;
    memcpy(ne, name, 3);
    vct_put32(ne + 4, (uint32_t)std::max(size, 0));
    vct_put32(ne + 8, size > 0 ? (uint32_t)(next * VCT_BLOCK) : 0);
    if (size > 0) {
      int64_t used = vdir_copy(gsv, target, next * VCT_BLOCK, mh, size, buf);
      if (used < 0) rc = vct_msg(gsv, MC_ERROR, (int)used, sname);
      else next += used / VCT_BLOCK;
    } else if (size < 0) {
      rc = vct_msg(gsv, MC_ERROR, VCT_E_OPTREAD, sname);
    }
    VCT_close(gsv, mh, 0);
    j++;
  }
  if (rc == 0 && VCT_write(gsv, target, 0, VCT_BLOCK, nh) != VCT_BLOCK)
    rc = vct_msg(gsv, MC_ERROR, VCT_E_OPTWRITE, sname);
  vct_free(gsv, buf);
  return rc;
}

int VDIR_optimize_append(_GsvRec *gsv, VctHandle target, VctHandle source,
                         const char *name) {
  char tname[160];
  snprintf(tname, sizeof tname, "%s", VCT_nameguess(gsv, target));
  uint8_t th[VCT_BLOCK];
  if (VCT_read(gsv, target, 0, VCT_BLOCK, th) != VCT_BLOCK)
    return vct_msg(gsv, MC_ERROR, VCT_E_OPTREAD, tname);
  if (vdir_is_magic(th) != 3) return vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, tname);
  int idx = -1;
  for (int i = 0; i < VDIR_V3_ENTRIES; i++) {
    const uint8_t *e = th + VDIR_V3_AT + VDIR_V3_SIZE * i;
    if (!e[0]) {
      idx = i;
      break;
    }
    if (strncmp((const char *)e, name, 3) == 0) return 1;
  }
  if (idx < 0) return VCT_E_V3FULL;
  int32_t size = VCT_getsize(gsv, source);
  int32_t tsize = VCT_getsize(gsv, target);
  if (size < 0 || tsize < 0) return vct_msg(gsv, MC_ERROR, VCT_E_OPTREAD, tname);
  int64_t off = ((int64_t)tsize + VCT_BLOCK - 1) / VCT_BLOCK * VCT_BLOCK;
  uint8_t *buf = (uint8_t *)vct_alloc(gsv, VDIR_COPY);
  if (!buf) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)VDIR_COPY);
  int rc = 0;
  if (size > 0) {
    int64_t used = vdir_copy(gsv, target, off, source, size, buf);
    if (used < 0) rc = vct_msg(gsv, MC_ERROR, (int)used, tname);
  }
  vct_free(gsv, buf);
  if (rc < 0) return rc;
  uint8_t ne[VDIR_V3_SIZE] = {0};
  strncpy((char *)ne, name, 3);
  vct_put32(ne + 4, (uint32_t)size);
  vct_put32(ne + 8, size > 0 ? (uint32_t)off : 0);
  if (VCT_write(gsv, target, VDIR_V3_AT + VDIR_V3_SIZE * idx, VDIR_V3_SIZE,
                ne) != VDIR_V3_SIZE)
    return vct_msg(gsv, MC_ERROR, VCT_E_OPTWRITE, tname);
  return 0;
}

int VDirGetInfo(_GsvRec *gsv, VctHandle h, VDirInfo **out) {
  *out = nullptr;
  uint8_t *hb;
  void *tok;
  if (VCT_block_read(gsv, h, 0, VCT_BLK_READ, &hb, &tok) < 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRREAD, VCT_nameguess(gsv, h));
  VDirInfo *info = (VDirInfo *)vct_alloc(gsv, sizeof *info);
  if (!info) {
    VCT_block_free(gsv, h, 0, 0, VCT_BLK_READ, hb, tok);
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *info);
  }
  memset(info, 0, sizeof *info);
  info->version = vdir_is_magic(hb);
  if (info->version == 3) {
    for (int i = 0; i < VDIR_V3_ENTRIES; i++) {
      const uint8_t *e = hb + VDIR_V3_AT + VDIR_V3_SIZE * i;
      if (!e[0]) continue;
      int k = info->count++;
      memcpy(info->name[k], e, 4);
      info->size[k] = vct_get32(e + 4);
      info->offset[k] = vct_get32(e + 8);
    }
  } else if (info->version) {
    for (int i = 0; i < VDIR_V12_ENTRIES; i++) {
      const uint8_t *e = hb + VDIR_V12_AT + VDIR_V12_SIZE * i;
      if (!e[0]) continue;
      int k = info->count++;
      memcpy(info->name[k], e, 4);
      info->size[k] = vct_get32(e + 4);
      uint16_t s0 = vct_get16(e + 12);
      info->offset[k] = (info->version == 2 && s0 == 0xFFFF)
                            ? (uint32_t)vct_get16(e + 14) * VCT_BLOCK
                            : (uint32_t)s0 * VCT_BLOCK;
    }
  }
  VCT_block_free(gsv, h, 0, 0, VCT_BLK_READ, hb, tok);
  *out = info;
  return 0;
}

void VDirGetInfoFree(_GsvRec *gsv, VDirInfo *info) { vct_free(gsv, info); }

/* True when `bytes` bytes of block `b` (0: a hole) are held by a file of
** `fsize` bytes. */
static bool vdir_held(uint16_t b, int64_t bytes, int64_t fsize) {
  return b == 0 || (int64_t)b * VCT_BLOCK + bytes <= fsize;
}

/* Walks the block map of the member open in `c`: every data block holds
** the member's bytes that fall in it, every indirect block met on the way
** is whole.  0, or the damaged-entry message. */
static int vdir_check_blocks(_GsvRec *gsv, VdirCtx *c, int64_t fsize) {
  int64_t size = vdir_size(c);
  for (int64_t k = 0; k * VCT_BLOCK < size; k++) {
    uint16_t phys = 0;
    int r = vdir_map(gsv, c, k, false, &phys);
    if (r < 0) return r;
    int64_t bytes = std::min<int64_t>(VCT_BLOCK, size - k * VCT_BLOCK);
    bool held = vdir_held(phys, bytes, fsize);
    for (int lv = 0; lv < 2 && held; lv++)
      if (c->iblk[lv] > 0) held = vdir_held((uint16_t)c->iblk[lv], VCT_BLOCK, fsize);
    if (!held) return vdir_limit_msg(gsv, c, VCT_E_DAMAGED);
  }
  return 0;
}

int VDIR_check_extent(_GsvRec *gsv, VctHandle fileh) {
  int32_t fsize = VCT_getsize(gsv, fileh);
  if (fsize < 0) return fsize;
  uint8_t *hb;
  void *tok;
  if (VCT_block_read(gsv, fileh, 0, VCT_BLK_READ, &hb, &tok) < 0)
    return vct_msg(gsv, MC_ERROR, VCT_E_HDRREAD, VCT_nameguess(gsv, fileh));
  int ver = vdir_is_magic(hb);
  int nent = ver == 3 ? VDIR_V3_ENTRIES : VDIR_V12_ENTRIES;
  int at = ver == 3 ? VDIR_V3_AT : VDIR_V12_AT;
  int width = ver == 3 ? VDIR_V3_SIZE : VDIR_V12_SIZE;
  bool used[VDIR_V3_ENTRIES] = {};
  for (int i = 0; ver && i < nent; i++) used[i] = hb[at + width * i] != 0;
  VCT_block_free(gsv, fileh, 0, 0, VCT_BLK_READ, hb, tok);
  if (!ver) return vct_msg(gsv, MC_ERROR, VCT_E_BADMAGIC, VCT_nameguess(gsv, fileh));
  for (int i = 0; i < nent; i++) {
    if (!used[i]) continue;
    VdirCtx c;
    /* The open refuses an entry outside the limits and a member stored
    ** as one run that reaches past the end of the file. */
    int r = vdir_ctx_open(gsv, vdir_member_handle(fileh, i), false, &c);
    if (r < 0) return r;
    if (!vdir_contig(&c)) r = vdir_check_blocks(gsv, &c, fsize);
    int cr = vdir_ctx_close(gsv, &c);
    if (r < 0) return r;
    if (cr < 0) return cr;
  }
  return 0;
}
