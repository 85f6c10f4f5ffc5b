/*
** Block cache ("Cache" driver).
**
** Pages of 1024 bytes.  Each cached container has a record (VcmFileRecord)
** with a logical size (what readers see) and a size on disk; a page lives
** in the block hash (4096 chains, key ((h >> 16) + h + (offset >> 10) +
** (offset >> 1)) & 0xFFF with h the underlying handle) and in its record's
** page list.  Records are found through the container hash (256 chains,
** key ((h >> 16) ^ h) & 255), most recently used first.
**
** Page flags: bits 0-1, 0x20 and 0x40 are replacement weights taken from
** the container's flags; 0x10 kept dirty; 0x100 dirty; 0x200 held by a
** block read; 0x400 being read or written (never replaced meanwhile).
**
** Replacement scores each unheld page as
**   container age = (container clock - page stamp) & 0xFFFF, x4 with 0x40
**   global age    = (global clock - page stamp) >> (flags & 3),
**                   halved again when dirty with 0x20
**   score         = (2 x container age + global age) | 1
** and keeps a candidate list of up to a quarter of the pages whose score is
** within a quarter of the highest; a dirty candidate flushes its whole
** container (a packed-file member first tries a grouped write of all the
** file's members).  A replacement started while one runs frees the single
** best page, never a dirty page of a packed-file member.
**
** A retained container (container flag 16) keeps its changes in the
** cache until a commit or a discard: its pages are kept dirty when they
** become dirty, replacement never writes them (a cache full of them makes
** the next page fault fail with -32501), and its reads, writes and
** extends never bypass the cache.  Clearing flag 16 or a sync with 0x800
** ends the keeping.
**
** Kept pages: a clean page of a container that is not retained that
** replacement frees, or writes back and frees, is copied to a store
** of kept pages (at most VCM_KEEP_FACTOR times the cache's pages, oldest
** reused first), so that its next fault copies it back instead of reading
** the file.  The cache's own pages, their stamps and the replacement order
** are the same with or without the store: it only saves the read (a
** packed-file member's fault still makes the read's lookups of its blocks
** through the cache, VDIRi_read_lookups).  A kept
** page leaves the store when it is faulted in, when bytes reach its block
** by any other way (a direct write, a write through the device:
** VCMi_forget_block), and with all of its container's kept pages on any
** release that replacement did not ask for (a sync or close that
** releases, rereads, empties or deletes; a member emptied or deleted) and
** on unregistering.
**
** Invariants: logical size >= size on disk; bytes of a page beyond the
** logical size are zero; a clean page equals the bytes on disk, and so
** does a kept page, which never sits beside a cached page of its block.  Large
** reads write back the dirty pages of their range before reading the
** underlying container directly, and large writes refresh the cached
** copies of the blocks they send directly, so no read sees stale bytes.
*/
#include "engine/storage/cache.h"

#include <algorithm>
#include <cstdio>

#include "engine/storage/vct_int.h"
#include "engine/storage/vdev.h"

enum : uint16_t {
  PF_WEIGHTS = 0x63,
  PF_KEEP = 0x10,
  PF_DIRTY = 0x100,
  PF_HELD = 0x200,
  PF_BUSY = 0x400,
};

enum { VCM_BHASH = 4096, VCM_CHASH = 256, VCM_BIGREAD = 4096,
       VCM_BIGWRITE = 10240, VCM_MAXPIECES = 1024 };

/* The store of kept pages holds up to this many times the cache's pages,
** allocated as they are first needed, VCM_KEEP_SLAB at a time. */
enum { VCM_KEEP_FACTOR = 4, VCM_KEEP_SLAB = 64 };

/* Internal sync flag: pages that the write-back leaves clean and frees
** are kept (replacement's write-back, never a release asked for). */
enum : unsigned { VCM_SYNC_KEEP = 0x10000 };

/* Container flag of a retained container: its pages are kept dirty. */
enum : uint16_t { VCM_RETAIN = VCT_FL_RETAIN };

struct VcmPage {
  VcmPage *hnext; /* block hash chain, or free list */
  VcmPage *rnext, *rprev;
  VcmFileRecord *rec;
  int32_t boff;
  uint8_t *buf;
  void *aio; /* pending asynchronous request: always null here */
  uint32_t gstamp;
  uint16_t cstamp;
  uint16_t uses;
  uint16_t score;
  uint16_t flags;
  uint8_t isfree;
  uint8_t hashed;
};

/* A clean page freed by replacement (see "Kept pages" above). */
struct VcmKept {
  VcmKept *hnext;          /* kept hash chain, or free list */
  VcmKept *older, *newer;  /* age list of the whole store */
  VcmKept *rnext, *rprev;  /* the record's kept pages */
  VcmFileRecord *rec;
  int32_t boff;
  uint8_t buf[VCT_BLOCK];
};

struct VcmKeptSlab {
  VcmKeptSlab *next;
  VcmKept k[VCM_KEEP_SLAB];
};

struct VcmState {
  int npages, nfree;
  VcmPage *pages;
  uint8_t *bufmem;
  VcmPage *freelist;
  VcmPage **bhash;
  VcmFileRecord **chash;
  uint32_t clock;
  VcmPage **cand;
  int ncand, candcap;
  int nest;
  VcmStats st;
  /* kept pages */
  VcmKept **khash;          /* VCM_BHASH chains, allocated with the first */
  VcmKept *kfree;
  VcmKept *koldest, *knewest;
  VcmKeptSlab *kslabs;
  int nkept, kalloc, kcap;
};

static inline unsigned vcm_bkey(VctHandle h, int32_t off) {
  uint32_t o = (uint32_t)off;
  return ((h >> 16) + h + (o >> 10) + (o >> 1)) & (VCM_BHASH - 1);
}
static inline unsigned vcm_ckey(VctHandle h) {
  return ((h >> 16) ^ h) & (VCM_CHASH - 1);
}
static inline bool vcm_member(const VcmFileRecord *r) {
  return (r->handle & VCTH_VDIR) != 0;
}

/* ------------------------------------------------------------------ */
/* Pages                                                               */

static void page_hash(VcmState *cs, VcmPage *p) {
  unsigned k = vcm_bkey(p->rec->handle, p->boff);
  p->hnext = cs->bhash[k];
  cs->bhash[k] = p;
  VcmFileRecord *r = p->rec;
  p->rprev = nullptr;
  p->rnext = r->plist;
  if (r->plist) r->plist->rprev = p;
  r->plist = p;
  r->npages++;
  p->hashed = 1;
}

static int page_unhash(VcmState *cs, VcmPage *p) {
  if (!p->hashed) return -1;
  unsigned k = vcm_bkey(p->rec->handle, p->boff);
  VcmPage **pp = &cs->bhash[k];
  while (*pp && *pp != p) pp = &(*pp)->hnext;
  if (!*pp) return -1;
  *pp = p->hnext;
  VcmFileRecord *r = p->rec;
  if (p->rprev)
    p->rprev->rnext = p->rnext;
  else
    r->plist = p->rnext;
  if (p->rnext) p->rnext->rprev = p->rprev;
  r->npages--;
  p->hashed = 0;
  return 0;
}

static void page_tofree(VcmState *cs, VcmPage *p) {
  p->rec = nullptr;
  p->flags = 0;
  p->score = 0;
  p->uses = 0;
  p->isfree = 1;
  p->rnext = p->rprev = nullptr;
  p->hnext = cs->freelist;
  cs->freelist = p;
  cs->nfree++;
}

static int page_release(VcmState *cs, VcmPage *p) {
  int r = page_unhash(cs, p);
  page_tofree(cs, p);
  return r;
}

static VcmPage *page_take(VcmState *cs) {
  VcmPage *p = cs->freelist;
  if (!p) return nullptr;
  cs->freelist = p->hnext;
  cs->nfree--;
  p->hnext = nullptr;
  p->isfree = 0;
  return p;
}

/* Looks a page up without touching its stamps. */
static inline VcmPage *page_peek(VcmState *cs, VcmFileRecord *rec, int32_t boff) {
  for (VcmPage *p = cs->bhash[vcm_bkey(rec->handle, boff)]; p; p = p->hnext)
    if (p->rec == rec && p->boff == boff) return p;
  return nullptr;
}

/* Looks a page up as a use: refreshes its stamps and clears its score. */
static inline VcmPage *page_find(VcmState *cs, VcmFileRecord *rec, int32_t boff) {
  cs->st.lookups++;
  VcmPage *p = page_peek(cs, rec, boff);
  if (!p) return nullptr;
  cs->st.hits++;
  if (cs->clock - p->gstamp > 4) p->gstamp = ++cs->clock;
  if ((uint16_t)(rec->clock - p->cstamp) > 1) p->cstamp = ++rec->clock;
  if (!(p->flags & PF_HELD)) p->score = 0;
  return p;
}

static uint16_t page_score(VcmState *cs, VcmPage *p) {
  uint32_t cage = (uint16_t)(p->rec->clock - p->cstamp);
  if (p->flags & 0x40) cage *= 4;
  uint32_t gage = (cs->clock - p->gstamp) >> (p->flags & 3);
  if ((p->flags & 0x120) == 0x120) gage >>= 1;
  return (uint16_t)((2 * cage + gage) | 1);
}

/* Marks a page dirty; a page of a retained container is kept dirty too,
** so that only a commit (or a discard) ends its changes. */
static void page_dirty(VcmFileRecord *rec, VcmPage *p) {
  p->flags |= PF_DIRTY;
  if (rec->flags & VCM_RETAIN) p->flags |= PF_KEEP;
}

static bool page_replaceable(const VcmPage *p) {
  return p->hashed && !(p->flags & (PF_HELD | PF_BUSY)) &&
         (p->flags & (PF_KEEP | PF_DIRTY)) != (PF_KEEP | PF_DIRTY);
}

/* ------------------------------------------------------------------ */
/* Kept pages                                                          */

static VcmKept *kept_peek(VcmState *cs, const VcmFileRecord *rec, int32_t boff) {
  if (!cs->nkept) return nullptr;
  for (VcmKept *k = cs->khash[vcm_bkey(rec->handle, boff)]; k; k = k->hnext)
    if (k->rec == rec && k->boff == boff) return k;
  return nullptr;
}

static void kept_drop(VcmState *cs, VcmKept *k) {
  VcmKept **pp = &cs->khash[vcm_bkey(k->rec->handle, k->boff)];
  while (*pp != k) pp = &(*pp)->hnext;
  *pp = k->hnext;
  if (k->older) k->older->newer = k->newer; else cs->koldest = k->newer;
  if (k->newer) k->newer->older = k->older; else cs->knewest = k->older;
  if (k->rprev) k->rprev->rnext = k->rnext; else k->rec->klist = k->rnext;
  if (k->rnext) k->rnext->rprev = k->rprev;
  k->rec = nullptr;
  k->hnext = cs->kfree;
  cs->kfree = k;
  cs->nkept--;
}

static void kept_drop_block(VcmState *cs, const VcmFileRecord *rec, int32_t boff) {
  if (VcmKept *k = kept_peek(cs, rec, boff)) kept_drop(cs, k);
}

static void kept_drop_record(VcmState *cs, VcmFileRecord *rec) {
  while (rec->klist) kept_drop(cs, rec->klist);
}

/* A free entry: the oldest kept page's when the store is full, else from
** the free list or a new slab. */
static VcmKept *kept_entry(_GsvRec *gsv, VcmState *cs) {
  if (cs->nkept >= cs->kcap && cs->koldest) kept_drop(cs, cs->koldest);
  if (!cs->kfree && cs->kalloc < cs->kcap) {
    if (!cs->khash) {
      cs->khash = (VcmKept **)vct_alloc(gsv, sizeof(VcmKept *) * VCM_BHASH);
      if (!cs->khash) return nullptr;
      memset(cs->khash, 0, sizeof(VcmKept *) * VCM_BHASH);
    }
    VcmKeptSlab *sl = (VcmKeptSlab *)vct_alloc(gsv, sizeof(VcmKeptSlab));
    if (sl) {
      sl->next = cs->kslabs;
      cs->kslabs = sl;
      cs->kalloc += VCM_KEEP_SLAB;
      for (int i = VCM_KEEP_SLAB - 1; i >= 0; i--) {
        sl->k[i].rec = nullptr;
        sl->k[i].hnext = cs->kfree;
        cs->kfree = &sl->k[i];
      }
    }
  }
  if (!cs->kfree && cs->koldest) kept_drop(cs, cs->koldest);
  VcmKept *k = cs->kfree;
  if (k) cs->kfree = k->hnext;
  return k;
}

/* Keeps a copy of a clean page that is about to be freed. */
static void kept_put(_GsvRec *gsv, VcmState *cs, const VcmPage *p) {
  VcmFileRecord *rec = p->rec;
  if (cs->kcap == 0 || (p->flags & PF_DIRTY) || (rec->flags & VCM_RETAIN)) return;
  kept_drop_block(cs, rec, p->boff);
  VcmKept *k = kept_entry(gsv, cs);
  if (!k) return;
  memcpy(k->buf, p->buf, VCT_BLOCK);
  k->rec = rec;
  k->boff = p->boff;
  unsigned key = vcm_bkey(rec->handle, p->boff);
  k->hnext = cs->khash[key];
  cs->khash[key] = k;
  k->newer = nullptr;
  k->older = cs->knewest;
  if (cs->knewest) cs->knewest->newer = k; else cs->koldest = k;
  cs->knewest = k;
  k->rprev = nullptr;
  k->rnext = rec->klist;
  if (rec->klist) rec->klist->rprev = k;
  rec->klist = k;
  cs->nkept++;
}

/* Moves the kept copy of a block, if any, into a page being faulted in:
** true when it was there. */
static bool kept_take(VcmState *cs, const VcmFileRecord *rec, int32_t boff, uint8_t *buf) {
  VcmKept *k = kept_peek(cs, rec, boff);
  if (!k) return false;
  memcpy(buf, k->buf, VCT_BLOCK);
  kept_drop(cs, k);
  return true;
}

static void kept_free_all(_GsvRec *gsv, VcmState *cs) {
  while (VcmKeptSlab *sl = cs->kslabs) {
    cs->kslabs = sl->next;
    vct_free(gsv, sl);
  }
  vct_free(gsv, cs->khash);
  cs->khash = nullptr;
  cs->kfree = cs->koldest = cs->knewest = nullptr;
  cs->nkept = cs->kalloc = 0;
}

/* ------------------------------------------------------------------ */
/* Block sync and flush                                                */

/* Writes a dirty page with flag 4; frees it with flags 1 or 2; otherwise
** sets (0x400) or clears (0x800) kept-dirty. */
static int vcm_block_sync(_GsvRec *gsv, VcmPage *p, unsigned flags) {
  VcmState *cs = gsv->vcm;
  VcmFileRecord *rec = p->rec;
  if (p->flags & PF_HELD)
    return vct_msg(gsv, MC_ERROR, VCT_E_HELD, VCT_nameguess(gsv, rec->handle));
  if ((flags & VCT_SYNC_COMMIT) && (p->flags & PF_DIRTY)) {
    int64_t n = std::min<int64_t>(VCT_BLOCK, (int64_t)rec->lsize - p->boff);
    if (n > 0) {
      p->flags |= PF_BUSY;
      int32_t w = VCT_write(gsv, rec->handle, p->boff, (int32_t)n, p->buf);
      p->flags &= ~PF_BUSY;
      cs->st.page_writes++;
      if (w != n)
        return vct_msg(gsv, MC_ERROR, VCT_E_PGWRITE,
                       VCT_nameguess(gsv, rec->handle));
      if (p->boff + n > rec->dsize) rec->dsize = (int32_t)(p->boff + n);
    }
    p->flags &= ~PF_DIRTY;
  }
  if (flags & 3) {
    if (flags & VCM_SYNC_KEEP) kept_put(gsv, cs, p);
    if (page_release(cs, p) < 0)
      return vct_msg(gsv, MC_ERROR, VCT_E_PGWRITE,
                     VCT_nameguess(gsv, rec->handle));
  } else {
    if (flags & VCT_BLK_KEEPDIRTY) p->flags |= PF_KEEP;
    if (flags & VCT_BLK_UNKEEPDIRTY) p->flags &= ~PF_KEEP;
  }
  return 0;
}

int VCMi_block_sync(_GsvRec *gsv, VcmPage *p, unsigned flags) {
  return vcm_block_sync(gsv, p, flags);
}

static bool page_less(const VcmPage *a, const VcmPage *b) {
  return a->boff < b->boff;
}

int VCMi_flush(_GsvRec *gsv, VcmFileRecord *rec, int32_t except,
               unsigned flags) {
  VcmState *cs = gsv->vcm;
  if (!cs) return 0;
  /* A release asked for drops what was kept too: the caller is about to
  ** reread, empty, delete or give up the container. */
  if ((flags & 3) && !(flags & VCM_SYNC_KEEP)) kept_drop_record(cs, rec);
  if (rec->npages == 0) return 0;
  VcmPage **arr = (VcmPage **)vct_alloc(gsv, sizeof(VcmPage *) * rec->npages);
  if (!arr)
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM,
                   (long)(sizeof(VcmPage *) * rec->npages));
  int n = 0;
  for (VcmPage *p = rec->plist; p; p = p->rnext) {
    if (p->flags & (PF_HELD | PF_BUSY)) continue;
    if (p->boff == except) continue;
    if (except == -2 && (p->flags & (PF_DIRTY | PF_KEEP)) != PF_DIRTY) continue;
    arr[n++] = p;
  }
  std::sort(arr, arr + n, page_less);
  for (int i = 0; i < n; i++) arr[i]->flags |= PF_BUSY;
  int rc = 0;
  if ((flags & VCT_SYNC_COMMIT) && n >= 2) {
    VctPiece *pc = (VctPiece *)vct_alloc(
        gsv, sizeof(VctPiece) * std::min(n, (int)VCM_MAXPIECES));
    if (!pc) rc = vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof(VctPiece));
    for (int i = 0; i < n && rc == 0;) {
      int k = 0, first = i;
      int32_t top = rec->dsize;
      for (; i < n && k < VCM_MAXPIECES; i++) {
        VcmPage *p = arr[i];
        if (!(p->flags & PF_DIRTY)) continue;
        int64_t len = std::min<int64_t>(VCT_BLOCK, (int64_t)rec->lsize - p->boff);
        if (len <= 0) continue;
        pc[k].offset = (uint32_t)p->boff;
        pc[k].length = (uint32_t)len;
        pc[k].buf = p->buf;
        pc[k].buf2 = nullptr;
        k++;
        if (p->boff + len > top) top = (int32_t)(p->boff + len);
      }
      if (k == 0) continue;
      int r = VCT_multi_write(gsv, rec->handle, pc, k);
      cs->st.multi_writes++;
      if (r < 0) {
        rc = r;
        break;
      }
      for (int j = first; j < i; j++) arr[j]->flags &= ~PF_DIRTY;
      if (top > rec->dsize) rec->dsize = top;
    }
    vct_free(gsv, pc);
  }
  for (int i = 0; i < n; i++) {
    VcmPage *p = arr[i];
    p->flags &= ~PF_BUSY;
    if (rc < 0) continue;
    int r = vcm_block_sync(gsv, p, flags);
    if (r < 0) rc = r;
  }
  vct_free(gsv, arr);
  return rc;
}

/* Grouped write of the dirty pages of all members of one packed file:
** the pages are mapped to file offsets and sent with one multi write of
** the packed file, then freed.  Members with a single dirty page are left
** alone; 1 when nothing was grouped. */
static int vcm_flush_vdir(_GsvRec *gsv, VctHandle fileh) {
  VcmState *cs = gsv->vcm;
  int total = 0;
  for (int k = 0; k < VCM_CHASH; k++) {
    for (VcmFileRecord *r = cs->chash[k]; r; r = r->hnext) {
      if (!vcm_member(r) || VDIRi_file_handle(r->handle) != fileh) continue;
      int d = 0;
      for (VcmPage *p = r->plist; p; p = p->rnext)
        if ((p->flags & PF_DIRTY) && !(p->flags & (PF_HELD | PF_BUSY | PF_KEEP))) d++;
      if (d >= 2) total += d;
    }
  }
  if (total == 0) return 1;
  VcmPage **pages = (VcmPage **)vct_alloc(gsv, sizeof(VcmPage *) * total);
  VctPiece *pc = (VctPiece *)vct_alloc(gsv, sizeof(VctPiece) * total);
  int *order = (int *)vct_alloc(gsv, sizeof(int) * total);
  VctPiece *sorted = (VctPiece *)vct_alloc(gsv, sizeof(VctPiece) * total);
  int rc = 0, n = 0;
  if (!pages || !pc || !order || !sorted)
    rc = vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof(VctPiece) * total);
  for (int k = 0; k < VCM_CHASH && rc == 0; k++) {
    for (VcmFileRecord *r = cs->chash[k]; r && rc == 0; r = r->hnext) {
      if (!vcm_member(r) || VDIRi_file_handle(r->handle) != fileh) continue;
      int first = n, d = 0;
      for (VcmPage *p = r->plist; p; p = p->rnext)
        if ((p->flags & PF_DIRTY) && !(p->flags & (PF_HELD | PF_BUSY | PF_KEEP))) d++;
      if (d < 2 || n + d > total) continue;
      for (VcmPage *p = r->plist; p; p = p->rnext)
        if ((p->flags & PF_DIRTY) && !(p->flags & (PF_HELD | PF_BUSY | PF_KEEP)))
          pages[n++] = p;
      std::sort(pages + first, pages + n, page_less);
      int m = first;
      for (int i = first; i < n; i++) {
        VcmPage *p = pages[i];
        int64_t len = std::min<int64_t>(VCT_BLOCK, (int64_t)r->lsize - p->boff);
        if (len <= 0) {
          /* nothing of it lies within the member: clean, not grouped */
          p->flags &= ~PF_DIRTY;
          continue;
        }
        p->flags |= PF_BUSY;
        pages[m] = p;
        pc[m].offset = (uint32_t)p->boff;
        pc[m].length = (uint32_t)len;
        pc[m].buf = p->buf;
        pc[m].buf2 = nullptr;
        if (p->boff + len > r->dsize) r->dsize = (int32_t)(p->boff + len);
        m++;
      }
      for (int i = m; i < n; i++) pages[i] = nullptr;
      for (int i = first; i < m && rc == 0; i += VCM_MAXPIECES) {
        int cnt = std::min((int)VCM_MAXPIECES, m - i);
        int r2 = VDIRi_map_pieces(gsv, r->handle, pc + i, cnt);
        if (r2 < 0) rc = r2;
      }
      n = m;
    }
  }
  if (rc == 0 && n > 0) {
    for (int i = 0; i < n; i++) order[i] = i;
    std::sort(order, order + n,
              [&](int a, int b) { return pc[a].offset < pc[b].offset; });
    for (int i = 0; i < n; i++) sorted[i] = pc[order[i]];
    rc = VCT_multi_write(gsv, fileh & ~VCTH_CACHED, sorted, n);
    cs->st.multi_writes++;
  }
  /* Pages whose bytes reached the file are freed; on failure they stay
  ** dirty for a later plain flush. */
  for (int i = 0; i < n; i++) {
    VcmPage *p = pages ? pages[i] : nullptr;
    if (!p) continue;
    p->flags &= ~PF_BUSY;
    if (rc == 0) {
      p->flags &= ~PF_DIRTY;
      kept_put(gsv, cs, p);
      page_release(cs, p);
    }
  }
  if (pages)
    for (int i = n; i < total; i++)
      if (pages[i]) pages[i]->flags &= ~PF_BUSY;
  vct_free(gsv, pages);
  vct_free(gsv, pc);
  vct_free(gsv, order);
  vct_free(gsv, sorted);
  return rc;
}

/* ------------------------------------------------------------------ */
/* Replacement                                                         */

static uint16_t vcm_score_all(VcmState *cs) {
  uint16_t hi = 0;
  for (int i = 0; i < cs->npages; i++) {
    VcmPage *p = &cs->pages[i];
    if (!page_replaceable(p)) {
      p->score = 0;
      continue;
    }
    p->score = page_score(cs, p);
    if (p->score > hi) hi = p->score;
  }
  return hi;
}

/* Replacement entered while one runs: frees the single best page. */
static int vcm_nested(_GsvRec *gsv) {
  VcmState *cs = gsv->vcm;
  VcmPage *best = nullptr;
  uint16_t bs = 0;
  for (int i = cs->npages - 1; i >= 0; i--) {
    VcmPage *p = &cs->pages[i];
    if (!page_replaceable(p)) continue;
    if ((p->flags & PF_DIRTY) && vcm_member(p->rec)) continue;
    uint16_t s = page_score(cs, p);
    if (s > bs) {
      bs = s;
      best = p;
    }
  }
  if (!best) return vct_msg(gsv, MC_ERROR, VCT_E_NOFREE);
  if (best->flags & PF_DIRTY)
    return vcm_block_sync(gsv, best, VCT_SYNC_COMMIT | VCT_SYNC_RELEASE | VCM_SYNC_KEEP);
  kept_put(gsv, cs, best);
  page_release(cs, best);
  return 0;
}

/* The file whose dirty pages are written together: a packed file for its
** members, else the container itself. */
static VctHandle vcm_flush_key(const VcmFileRecord *rec) {
  return vcm_member(rec) ? VDIRi_file_handle(rec->handle) : rec->handle;
}

/* Frees `need` pages.  A file whose dirty pages cannot be written (a
** full packed file, a full disk) keeps them, dirty, for its own sync to
** report; the fault passes over that file's pages and frees others, and
** fails only when no other page can be freed. */
static int vcm_pagefault(_GsvRec *gsv, int need) {
  VcmState *cs = gsv->vcm;
  int rc = 0;
  if (++cs->nest > 0) {
    rc = vcm_nested(gsv);
    cs->nest--;
    return rc;
  }
  enum { kStuckMax = 8 };
  VctHandle stuck[kStuckMax]; /* files whose write-back failed in this fault */
  int nstuck = 0, failed = 0;
  auto is_stuck = [&](const VcmPage *p) {
    if (!(p->flags & PF_DIRTY) || !nstuck) return false;
    VctHandle key = vcm_flush_key(p->rec);
    for (int i = 0; i < nstuck; i++)
      if (stuck[i] == key) return true;
    return false;
  };
  int target = cs->nfree + need;
  while (cs->nfree < target && rc == 0) {
    while (cs->nfree < target && cs->ncand > 0) {
      VcmPage *p = cs->cand[--cs->ncand];
      if (!page_replaceable(p) || p->score == 0 || is_stuck(p)) continue;
      if (p->flags & PF_DIRTY) {
        VcmFileRecord *rec = p->rec;
        int r = 1;
        if (vcm_member(rec)) r = vcm_flush_vdir(gsv, VDIRi_file_handle(rec->handle));
        if (r == 1)
          r = VCMi_flush(gsv, rec, -2, VCT_SYNC_COMMIT | VCT_SYNC_RELEASE | VCM_SYNC_KEEP);
        if (r < 0) {
          if (!failed) failed = r;
          if (nstuck == kStuckMax) {
            rc = failed;
            break;
          }
          stuck[nstuck++] = vcm_flush_key(rec);
        }
      } else {
        kept_put(gsv, cs, p);
        page_release(cs, p);
      }
    }
    if (rc || cs->nfree >= target) break;
    uint16_t hi = vcm_score_all(cs);
    if (nstuck) {  /* the best of the pages that can go */
      hi = 0;
      for (int i = 0; i < cs->npages; i++) {
        VcmPage *p = &cs->pages[i];
        if (p->score > hi && !is_stuck(p)) hi = p->score;
      }
    }
    uint16_t lim = (uint16_t)(hi - hi / 4);
    cs->ncand = 0;
    for (int i = cs->npages - 1; i >= 0 && cs->ncand < cs->candcap; i--) {
      VcmPage *p = &cs->pages[i];
      if (page_replaceable(p) && p->score && p->score >= lim && !is_stuck(p))
        cs->cand[cs->ncand++] = p;
    }
    if (cs->ncand == 0) rc = failed ? failed : vct_msg(gsv, MC_ERROR, VCT_E_NOCAND);
  }
  cs->nest--;
  return rc;
}

int VCMi_block_fault(_GsvRec *gsv, void *request, VcmFileRecord *rec,
                     int32_t boff, VcmPage **out, int nofill) {
  VcmState *cs = gsv->vcm;
  *out = nullptr;
  int reserve = vcm_member(rec) ? 5 : 1;
  if (cs->nfree < reserve) {
    int r = vcm_pagefault(gsv, reserve - cs->nfree);
    if (r < 0 && cs->nfree == 0) return r;
  }
  VcmPage *p = page_take(cs);
  if (!p) return vct_msg(gsv, MC_ERROR, VCT_E_NOFREE);
  p->rec = rec;
  p->boff = boff;
  p->flags = (uint16_t)((rec->flags & PF_WEIGHTS) | PF_BUSY);
  p->gstamp = ++cs->clock;
  p->cstamp = ++rec->clock;
  p->score = 0;
  p->uses = 0;
  p->aio = request;
  if (gsv->vct) gsv->vct->misses++;
  if (!nofill && boff < rec->dsize) {
    int32_t n = std::min<int32_t>(VCT_BLOCK, rec->dsize - boff);
    int32_t r;
    if (kept_take(cs, rec, boff, p->buf)) {
      /* A member's read looks its blocks up through the cache: those
      ** lookups are made all the same, so that the stamps and the
      ** replacement order stay those of the read. */
      cs->st.kept_hits++;
      r = vcm_member(rec) ? VDIRi_read_lookups(gsv, rec->handle, boff, n) : n;
    } else {
      cs->st.fills++;
      r = VCT_read(gsv, rec->handle, boff, n, p->buf);
    }
    if (r != n) {
      page_tofree(cs, p);
      if (r < 0) return r;
      return vct_msg(gsv, MC_ERROR, VCT_E_PGREAD, VCT_nameguess(gsv, rec->handle));
    }
    memset(p->buf + n, 0, VCT_BLOCK - n);
  } else if (!nofill) {
    memset(p->buf, 0, VCT_BLOCK);
  }
  kept_drop_block(cs, rec, boff); /* a page of the block stands for it now */
  p->flags &= ~PF_BUSY;
  p->aio = nullptr;
  page_hash(cs, p);
  *out = p;
  return 0;
}

static inline int vcm_get(_GsvRec *gsv, VcmFileRecord *rec, int32_t boff, int nofill,
                          VcmPage **out) {
  VcmPage *p = page_find(gsv->vcm, rec, boff);
  if (p) {
    *out = p;
    return 0;
  }
  return VCMi_block_fault(gsv, nullptr, rec, boff, out, nofill);
}

/* ------------------------------------------------------------------ */
/* Records                                                             */

int VCMi_find_cmvct(_GsvRec *gsv, VctHandle h, VcmFileRecord **out) {
  VcmState *cs = gsv->vcm;
  *out = nullptr;
  if (!cs) return VCT_E_NOTREG;
  VcmFileRecord **pp = &cs->chash[vcm_ckey(h)];
  if (*pp && (*pp)->handle == h) { /* already the most recent */
    *out = *pp;
    return 0;
  }
  for (; *pp; pp = &(*pp)->hnext) {
    VcmFileRecord *r = *pp;
    if (r->handle == h) {
      *pp = r->hnext;
      r->hnext = cs->chash[vcm_ckey(h)];
      cs->chash[vcm_ckey(h)] = r;
      *out = r;
      return 0;
    }
  }
  return VCT_E_NOTREG;
}

int VCMi_forget_block(_GsvRec *gsv, VcmFileRecord *rec, int32_t boff) {
  VcmState *cs = gsv->vcm;
  if (!cs) return 0;
  kept_drop_block(cs, rec, boff);
  VcmPage *p = page_peek(cs, rec, boff);
  if (p && !(p->flags & (PF_HELD | PF_BUSY | PF_DIRTY))) page_release(cs, p);
  return 0;
}

int VCMi_register(_GsvRec *gsv, VcmFileRecord *rec) {
  VcmState *cs = gsv->vcm;
  if (!cs || rec->registered) return 0;
  unsigned k = vcm_ckey(rec->handle);
  rec->hnext = cs->chash[k];
  cs->chash[k] = rec;
  rec->registered = 1;
  rec->plist = nullptr;
  rec->klist = nullptr;
  rec->npages = 0;
  return 0;
}

int VCMi_unregister(_GsvRec *gsv, VcmFileRecord *rec) {
  VcmState *cs = gsv->vcm;
  if (!cs) {
    rec->registered = 0;
    return 0;
  }
  if (!rec->registered)
    return vct_msg(gsv, MC_ERROR, VCT_E_NOTREG, VCT_nameguess(gsv, rec->handle));
  while (rec->plist) page_release(cs, rec->plist);
  kept_drop_record(cs, rec);
  VcmFileRecord **pp = &cs->chash[vcm_ckey(rec->handle)];
  while (*pp && *pp != rec) pp = &(*pp)->hnext;
  if (*pp) *pp = rec->hnext;
  rec->registered = 0;
  return 0;
}

static VcmFileRecord *vcm_rec(_GsvRec *gsv, VctHandle h) {
  VcmFileRecord *r;
  if (VCMi_find_cmvct(gsv, h & ~VCTH_CACHED, &r) < 0) {
    vct_msg(gsv, MC_ERROR, VCT_E_NOTREG, VCT_nameguess(gsv, h));
    return nullptr;
  }
  return r;
}

/* ------------------------------------------------------------------ */
/* The "Cache" driver                                                  */

static int vcm_close(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VctHandle u = h & ~VCTH_CACHED;
  VcmFileRecord *rec = nullptr;
  VCMi_find_cmvct(gsv, u, &rec);
  const VctFtab *ut = VCT_ftab_for(u);
  int rc = ut && ut->close ? ut->close(gsv, ut, u) : VCT_E_KIND;
  if (rec && rec->opencnt > 0) rec->opencnt--;
  if (rec && rec->pooled && rec->opencnt == 0) {
    VCMi_unregister(gsv, rec);
    vct_record_put(gsv, rec);
  }
  return rc;
}

/* Whether a transfer lies within one page, and is not all of it (the
** common small transfer). */
static inline bool vcm_in_one_page(int32_t off, int32_t count) {
  return count > 0 && count < VCT_BLOCK && (off & (VCT_BLOCK - 1)) + count <= VCT_BLOCK;
}

/* One transfer within a page, as vcm_blockwise makes it. */
[[gnu::always_inline]] static inline int32_t vcm_page_move(_GsvRec *gsv, VcmFileRecord *rec, int32_t off,
                                    int32_t count, uint8_t *buf, bool write) {
  int32_t b0 = off & ~(VCT_BLOCK - 1);
  VcmPage *p;
  int r = vcm_get(gsv, rec, b0, 0, &p);
  if (r < 0) return r;
  if (write) {
    memcpy(p->buf + (off - b0), buf, count);
    page_dirty(rec, p);
    if (off + count > rec->lsize) rec->lsize = off + count;
  } else {
    memcpy(buf, p->buf + (off - b0), count);
  }
  return count;
}

/* Moves bytes page by page: looks each page up or faults it in (a write
** of a whole page does not read it first); writes mark the page dirty and
** raise the logical size.  Bytes moved, or the error when none moved. */
static int32_t vcm_blockwise(_GsvRec *gsv, VcmFileRecord *rec, int32_t off,
                             int32_t count, uint8_t *buf, bool write) {
  if (vcm_in_one_page(off, count)) return vcm_page_move(gsv, rec, off, count, buf, write);
  int32_t done = 0;
  while (done < count) {
    int32_t at = off + done;
    int32_t b = at & ~(VCT_BLOCK - 1);
    int32_t n = std::min(VCT_BLOCK - (at - b), count - done);
    VcmPage *p;
    int r = vcm_get(gsv, rec, b, write && n == VCT_BLOCK, &p);
    if (r < 0) return done ? done : r;
    if (write) {
      memcpy(p->buf + (at - b), buf + done, n);
      page_dirty(rec, p);
      if (at + n > rec->lsize) rec->lsize = at + n;
    } else {
      memcpy(buf + done, p->buf + (at - b), n);
    }
    done += n;
  }
  return done;
}

/* Writes back the dirty pages of a byte range (before a direct read). */
static int vcm_writeback_range(_GsvRec *gsv, VcmFileRecord *rec, int32_t off,
                               int32_t count) {
  VcmState *cs = gsv->vcm;
  if (rec->npages == 0) return 0;
  int64_t end = (int64_t)off + count;
  for (int64_t b = off & ~(VCT_BLOCK - 1); b < end; b += VCT_BLOCK) {
    VcmPage *p = page_peek(cs, rec, (int32_t)b);
    if (p && (p->flags & PF_DIRTY) && !(p->flags & (PF_HELD | PF_BUSY))) {
      int r = vcm_block_sync(gsv, p, VCT_SYNC_COMMIT);
      if (r < 0) return r;
    }
  }
  return 0;
}

static int32_t vcm_read(_GsvRec *gsv, const VctFtab *, VctHandle h,
                        int32_t off, int32_t count, void *buf) {
  VcmState *cs = gsv->vcm;
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  if (off == -1) off = rec->pos;
  if (off < 0) return vct_msg(gsv, MC_ERROR, VCT_E_BADARG, VCT_nameguess(gsv, h));
  if (off >= rec->lsize) return 0;
  if (count > rec->lsize - off) count = rec->lsize - off;
  uint8_t *out = (uint8_t *)buf;
  if (count >= VCM_BIGREAD && !(rec->flags & VCM_RETAIN)) {
    /* A large read goes to the underlying container, after the dirty
    ** pages of its range have reached it.  Past the size on disk the
    ** bytes are zeros; a file that gives less than it holds is a short
    ** read, as a page fill reports it. */
    int r = vcm_writeback_range(gsv, rec, off, count);
    if (r < 0) return r;
    int32_t got = VCT_read(gsv, rec->handle, off, count, out);
    cs->st.direct_reads++;
    if (got < 0) return got;
    if (got < count && got < rec->dsize - off)
      return vct_msg(gsv, MC_ERROR, VCT_E_PGREAD, VCT_nameguess(gsv, rec->handle));
    if (got < count) memset(out + got, 0, count - got);
    rec->pos = off + count;
    return count;
  }
  int32_t done = vcm_blockwise(gsv, rec, off, count, out, false);
  if (done > 0) rec->pos = off + done;
  return done;
}

/* A member stored as one run cannot grow: growth to `end` is refused when
** it is asked for (the write-back would fail, and with it the write-back
** of the member's other pages). 0, or the reported refusal. */
static int vcm_check_growth(_GsvRec *gsv, const VcmFileRecord *rec, int64_t end) {
  if (!rec->fixed || end <= rec->dsize) return 0;
  return VDIRi_refuse_growth(gsv, rec->handle);
}

static int32_t vcm_small_write(_GsvRec *gsv, VcmFileRecord *rec, int32_t off,
                               int32_t count, const uint8_t *in) {
  return vcm_blockwise(gsv, rec, off, count, (uint8_t *)in, true);
}

static int32_t vcm_write(_GsvRec *gsv, const VctFtab *, VctHandle h,
                         int32_t off, int32_t count, const void *buf) {
  VcmState *cs = gsv->vcm;
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  if (off == -1) off = rec->pos;
  if (off < 0 || (int64_t)off + count > VCT_MAXSIZE)
    return vct_msg(gsv, MC_ERROR, VCT_E_BADARG, VCT_nameguess(gsv, h));
  if (count > 0) {
    int g = vcm_check_growth(gsv, rec, (int64_t)off + count);
    if (g < 0) return g;
  }
  const uint8_t *in = (const uint8_t *)buf;
  if (count <= VCM_BIGWRITE || (rec->flags & VCM_RETAIN)) {
    int32_t w = vcm_small_write(gsv, rec, off, count, in);
    if (w > 0) rec->pos = off + w;
    return w;
  }
  /* Head through the cache, whole blocks directly, tail through the
  ** cache.  Cached copies of the direct blocks are refreshed. */
  int32_t head = (off % VCT_BLOCK) ? VCT_BLOCK - off % VCT_BLOCK : 0;
  if (head) {
    int32_t w = vcm_small_write(gsv, rec, off, head, in);
    if (w != head) return w;
  }
  int r = VCMi_flush(gsv, rec, -2, VCT_SYNC_COMMIT);
  if (r < 0) return r;
  int32_t a = off + head;
  int32_t len = ((count - head) / VCT_BLOCK) * VCT_BLOCK;
  int32_t w = VCT_write(gsv, rec->handle, a, len, in + head);
  cs->st.direct_writes++;
  if (w > 0) cs->st.direct_write_bytes += (uint64_t)w;
  if (w < 0) return w;
  if (a + w > rec->lsize) rec->lsize = a + w;
  if (a + w > rec->dsize) rec->dsize = a + w;
  if (rec->klist)
    for (int32_t b = a; b < a + w; b += VCT_BLOCK) kept_drop_block(cs, rec, b);
  if (rec->npages) {
    /* Cached copies take the new bytes; a block the write reached only
    ** in part is dropped and read again when next needed. */
    for (int32_t b = a; b < a + w; b += VCT_BLOCK) {
      VcmPage *p = page_peek(cs, rec, b);
      if (!p) continue;
      if (b + VCT_BLOCK <= a + w)
        memcpy(p->buf, in + head + (b - a), VCT_BLOCK);
      else
        VCMi_forget_block(gsv, rec, b);
    }
  }
  if (w != len) return head + w;
  int32_t tail = count - head - len;
  if (tail) {
    int32_t t = vcm_small_write(gsv, rec, a + len, tail, in + head + len);
    if (t != tail) return head + len + (t > 0 ? t : 0);
  }
  rec->pos = off + count;
  return count;
}

/* The record of cached handle h as vcm_rec finds it (the most recent one
** of its chain without a call), or null without a report: the caller then
** goes the usual way, which reports it. */
static inline VcmFileRecord *vcm_rec_fast(_GsvRec *gsv, VctHandle h) {
  VcmState *cs = gsv->vcm;
  VctHandle u = h & ~VCTH_CACHED;
  if (!cs) return nullptr;
  VcmFileRecord *r = cs->chash[vcm_ckey(u)];
  if (r && r->handle == u) return r;
  return VCMi_find_cmvct(gsv, u, &r) < 0 ? nullptr : r;
}

bool VCM_small_read(_GsvRec *gsv, VctHandle h, int32_t off, int32_t count, void *buf,
                    int32_t *got) {
  if ((h & 0x80000000u) || !(h & VCTH_CACHED) || off < 0 || !vcm_in_one_page(off, count))
    return false;
  VcmFileRecord *rec = vcm_rec_fast(gsv, h);
  if (!rec || off + count > rec->lsize) return false;  /* vcm_read reports or cuts it */
  int32_t done = vcm_page_move(gsv, rec, off, count, (uint8_t *)buf, false);
  if (done > 0) rec->pos = off + done;
  *got = done;
  return true;
}

bool VCM_dirty(_GsvRec *gsv, VctHandle h) {
  if ((h & 0x80000000u) || !(h & VCTH_CACHED)) return false;
  VcmFileRecord *rec = vcm_rec_fast(gsv, h);
  if (!rec) return false;
  if ((rec->flags & VCM_RETAIN) || rec->lsize != rec->dsize) return true;
  for (VcmPage *p = rec->plist; p; p = p->rnext)
    if (p->flags & PF_DIRTY) return true;
  return false;
}

bool VCM_small_write(_GsvRec *gsv, VctHandle h, int32_t off, int32_t count, const void *buf,
                     int32_t *put) {
  if ((h & 0x80000000u) || !(h & VCTH_CACHED) || off < 0 || !vcm_in_one_page(off, count) ||
      (int64_t)off + count > VCT_MAXSIZE)
    return false;
  VcmFileRecord *rec = vcm_rec_fast(gsv, h);
  if (!rec || (rec->fixed && off + count > rec->dsize)) return false;  /* vcm_write refuses it */
  int32_t w = vcm_page_move(gsv, rec, off, count, (uint8_t *)buf, true);
  if (w > 0) rec->pos = off + w;
  *put = w;
  return true;
}

static int vcm_bread(_GsvRec *gsv, const VctFtab *, VctHandle h, int32_t boff,
                     unsigned access, uint8_t **buf, void **token) {
  *buf = nullptr;
  if (token) *token = nullptr;
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  VcmPage *p;
  int r = vcm_get(gsv, rec, boff & ~(VCT_BLOCK - 1), 0, &p);
  if (r < 0) return r;
  if (!(p->flags & PF_HELD)) {
    p->flags |= PF_HELD;
    p->uses = 1;
  } else {
    p->uses++;
  }
  *buf = p->buf;
  if (token) *token = p;
  return 0;
}

static int vcm_bfree(_GsvRec *gsv, const VctFtab *, VctHandle h, int32_t boff,
                     int32_t dirty_len, unsigned access, uint8_t *buf,
                     void *token) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  boff &= ~(VCT_BLOCK - 1);
  VcmPage *p = (VcmPage *)token;
  if (!p || p->rec != rec || p->boff != boff) p = page_peek(gsv->vcm, rec, boff);
  if (!p || !(p->flags & PF_HELD))
    return vct_msg(gsv, MC_ERROR, VCT_E_BWRITE, VCT_nameguess(gsv, h));
  if (p->uses) p->uses--;
  if (p->uses == 0) p->flags &= ~PF_HELD;
  int grow = 0;
  if (access & VCT_BLK_MODIFY) {
    page_dirty(rec, p);
    if (!(access & VCT_BLK_DISCARD)) {
      int64_t end = (int64_t)boff + dirty_len;
      grow = vcm_check_growth(gsv, rec, end);
      if (grow == 0 && end > rec->lsize && end <= VCT_MAXSIZE) rec->lsize = (int32_t)end;
    }
  }
  if (p->uses == 0) {
    unsigned sf = 0;
    if (access & VCT_BLK_WRITENOW) sf |= VCT_SYNC_COMMIT;
    if (access & VCT_BLK_DISCARD) sf |= VCT_SYNC_RELEASE2;
    if (sf) {
      int r = vcm_block_sync(gsv, p, sf);
      if (r < 0) return r;
    }
  }
  return grow;
}

static int32_t vcm_getsize(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  return rec ? rec->lsize : VCT_E_NOTREG;
}

static int32_t vcm_extend(_GsvRec *gsv, const VctFtab *, VctHandle h,
                          int32_t amount, unsigned flags) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  int32_t nsize = vct_newsize(rec->lsize, amount, flags);
  if (nsize < 0) {
    vct_msg(gsv, MC_ERROR, VCT_E_EXTEND, VCT_nameguess(gsv, h));
    return rec->lsize;
  }
  if (nsize <= rec->lsize) return rec->lsize;
  if (vcm_check_growth(gsv, rec, nsize) < 0) return rec->lsize;
  if (!(flags & VCT_EXT_LAZY) && !(rec->flags & VCM_RETAIN) &&
      (int64_t)nsize - rec->lsize >= 4096) {
    int32_t r = VCT_extend(gsv, rec->handle, nsize,
                           VCT_EXT_ABSOLUTE | (flags & VCT_EXT_ZEROFILL));
    if (r < nsize) return rec->lsize;
    if (nsize > rec->dsize) rec->dsize = nsize;
  }
  rec->lsize = nsize;
  return nsize;
}

static int32_t vcm_seek(_GsvRec *gsv, const VctFtab *, VctHandle h,
                        int32_t off, int origin) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  return vct_seekpos(&rec->pos, rec->lsize, off, origin);
}

static int vcm_setflags(_GsvRec *gsv, const VctFtab *, VctHandle h,
                        unsigned mode, unsigned flags, int on) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  vct_change_flags(&rec->flags, flags, on);
  if (flags != 0xFFFF && !on && (flags & VCM_RETAIN))
    for (VcmPage *p = rec->plist; p; p = p->rnext) p->flags &= ~PF_KEEP;
  int r = VCT_setflags(gsv, rec->handle, mode, flags, on);
  return r == VCT_E_MISSING ? 0 : r;
}

static int vcm_sync(_GsvRec *gsv, const VctFtab *, VctHandle h,
                    unsigned flags) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  /* While another cached open shares the record, a release without
  ** commit (a close without flag 4) keeps the pages: they may hold that
  ** open's writes, which it has yet to commit. */
  if (!(flags & (VCT_SYNC_COMMIT | 0x7000)) && rec->opencnt > 1)
    flags &= ~3u;
  if (flags & 0x7000) flags |= (flags & VCT_SYNC_COMMIT) ? 1 : 3;
  int rc = 0;
  if ((flags & VCT_SYNC_COMMIT) && (int64_t)rec->lsize - rec->dsize > 4096) {
    int32_t r = VCT_extend(gsv, rec->handle, rec->lsize, VCT_EXT_ABSOLUTE);
    if (r < rec->lsize)
      rc = vct_msg(gsv, MC_ERROR, VCT_E_SYNC, VCT_nameguess(gsv, h));
    else
      rec->dsize = rec->lsize;
  }
  int r = VCMi_flush(gsv, rec, -1, flags & (0xF | 0xC00));
  if (r < 0 && rc == 0)
    rc = vct_msg(gsv, MC_ERROR, VCT_E_SYNC, VCT_nameguess(gsv, h));
  /* A commit leaves the file as long as the logical size, before the
  ** underlying sync below may read the size back from the file. */
  if ((flags & VCT_SYNC_COMMIT) && rec->lsize > rec->dsize) {
    int32_t want = rec->lsize;
    int32_t x = VCT_extend(gsv, rec->handle, want,
                           VCT_EXT_ABSOLUTE | VCT_EXT_ZEROFILL);
    if (x < want) {
      if (rc == 0) rc = vct_msg(gsv, MC_ERROR, VCT_E_SYNC, VCT_nameguess(gsv, h));
    } else {
      rec->dsize = want;
    }
  }
  if (flags > 15) {
    r = VCT_sync(gsv, rec->handle, flags & 0xFFF0);
    if (r < 0 && r != VCT_E_MISSING && rc == 0) rc = MSG_FAIL;
    /* The sizes follow the file again only when the pages went with
    ** 0x1000, 0x2000 or 0x4000; kept-dirty changes (0x400, 0x800) leave
    ** the pages, and so the logical size, in place. */
    if (flags & 0x7000) {
      /* a deleted member has no entry left to ask */
      bool gone = (flags & VCT_SYNC_DELETE) && vcm_member(rec) && r >= 0;
      int32_t s = gone ? 0 : VCT_getsize(gsv, rec->handle);
      if (s >= 0) rec->lsize = rec->dsize = s;
    }
  }
  return rc;
}

static int vcm_opencnt(_GsvRec *gsv, const VctFtab *, VctHandle h) {
  VcmFileRecord *rec = vcm_rec(gsv, h);
  if (!rec) return VCT_E_NOTREG;
  if (rec->pooled) return rec->opencnt;
  return VCT_opencnt(gsv, rec->handle);
}

static int vcm_open(_GsvRec *gsv, const VctFtab *, uint32_t, VctHandle *,
                    const char *, uint16_t, uint16_t, const VctAttr *) {
  return VCTi_notimplemented(gsv);
}

const VctFtab VCM_ftab = {
    "Cache",   vcm_open,     vcm_close,   vcm_read,    vcm_write,
    vcm_read,  vcm_write,    vcm_bread,   vcm_bfree,   nullptr,
    nullptr,   vcm_getsize,  vcm_extend,  vcm_seek,    vcm_setflags,
    vcm_sync,  vcm_opencnt,  nullptr,
};

/* ------------------------------------------------------------------ */
/* Package                                                             */

static void vcm_free_state(_GsvRec *gsv, VcmState *cs) {
  kept_free_all(gsv, cs);
  vct_free(gsv, cs->cand);
  vct_free(gsv, cs->pages);
  vct_free(gsv, cs->bufmem);
  vct_free(gsv, cs->bhash);
  vct_free(gsv, cs->chash);
  vct_free(gsv, cs);
}

int VCMi_initialize(_GsvRec *gsv, int pages) {
  if (gsv->vcm) VCMi_destroy(gsv);
  if (pages <= 0) pages = 1024;
  if (pages < 32) pages = 32;
  VcmState *cs = (VcmState *)vct_alloc(gsv, sizeof *cs);
  if (!cs) return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)sizeof *cs);
  cs->nest = -1;
  cs->bhash = (VcmPage **)vct_alloc(gsv, sizeof(VcmPage *) * VCM_BHASH);
  cs->chash =
      (VcmFileRecord **)vct_alloc(gsv, sizeof(VcmFileRecord *) * VCM_CHASH);
  /* Keep as many pages as memory gives, down to 16. */
  int n = pages;
  while (n >= 16 && cs->bhash && cs->chash) {
    cs->bufmem = (uint8_t *)vct_alloc(gsv, (size_t)n * VCT_BLOCK);
    cs->pages = cs->bufmem ? (VcmPage *)vct_alloc(gsv, sizeof(VcmPage) * n)
                           : nullptr;
    if (cs->pages) break;
    vct_free(gsv, cs->bufmem);
    cs->bufmem = nullptr;
    n /= 2;
  }
  cs->candcap = n / 4 > 0 ? n / 4 : 1;
  cs->cand = (VcmPage **)vct_alloc(gsv, sizeof(VcmPage *) * cs->candcap);
  if (!cs->pages || !cs->cand || n < 16) {
    vcm_free_state(gsv, cs);
    return vct_msg(gsv, MC_ERROR, VCT_E_NOMEM, (long)pages * VCT_BLOCK);
  }
  cs->npages = n;
  cs->kcap = n * VCM_KEEP_FACTOR;
  for (int i = n - 1; i >= 0; i--) {
    VcmPage *p = &cs->pages[i];
    p->buf = cs->bufmem + (size_t)i * VCT_BLOCK;
    page_tofree(cs, p);
  }
  gsv->vcm = cs;
  return 0;
}

void VCMi_destroy(_GsvRec *gsv) {
  VcmState *cs = gsv->vcm;
  if (!cs) return;
  /* Write back and free every page; writing a packed-file member may dirty
  ** a header page of its file, which the next pass writes. */
  for (bool any = true; any;) {
    any = false;
    for (int k = VCM_BHASH - 1; k >= 0; k--) {
      while (cs->bhash[k]) {
        VcmPage *p = cs->bhash[k];
        any = true;
        p->flags &= ~(PF_HELD | PF_BUSY);
        if (vcm_block_sync(gsv, p, VCT_SYNC_COMMIT | VCT_SYNC_RELEASE) < 0 &&
            p->hashed)
          page_release(cs, p);
      }
    }
  }
  for (int k = 0; k < VCM_CHASH; k++)
    for (VcmFileRecord *r = cs->chash[k]; r; r = r->hnext) {
      r->registered = 0;
      r->klist = nullptr;
    }
  gsv->vcm = nullptr;
  vcm_free_state(gsv, cs);
}

int VCM_dump(_GsvRec *gsv, int detail) { return VDEV_dump(gsv, detail); }

void VCM_set_keep(_GsvRec *gsv, int pages) {
  VcmState *cs = gsv->vcm;
  if (!cs) return;
  cs->kcap = pages > 0 ? pages : 0;
  while (cs->nkept > cs->kcap) kept_drop(cs, cs->koldest);
}

void VCM_stats(_GsvRec *gsv, VcmStats *out) {
  memset(out, 0, sizeof *out);
  VcmState *cs = gsv->vcm;
  if (!cs) return;
  *out = cs->st;
  out->pages = cs->npages;
  out->free_pages = cs->nfree;
  out->kept_pages = cs->nkept;
  for (int i = 0; i < cs->npages; i++)
    if (cs->pages[i].hashed && (cs->pages[i].flags & PF_DIRTY))
      out->dirty_pages++;
}
