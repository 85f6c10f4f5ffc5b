// vdbf.cpp - field access: the storage drivers of the ten storage kinds and
// the VDBF_* operations that validate a field id and dispatch to them.
//
// Layouts by kind (see vdb.h for the record layout):
//   CNT  no storage; every record has the descriptor's value.
//   FIX  the field's width bytes at its offset inside record r of its table;
//        texts are zero padded.
//   VWD  record r holds the "OF" and "SZ" columns; the bytes lie at the data
//        file's offset + OF, SZ bytes long; the first 32 bytes after the
//        data file's offset are reserved, so OF = 0 means "never written".
//   DSP  record r holds "FN", "OF", "SZ": SZ bytes at OF of the named file.
//   CMP  no storage; a composition stream over other fields.
//   IND  record r holds "RN", a record number in the referred field, whose
//        entry 0 is the empty value.
//   EXT  values come from a "VDBFIELD" driver.
//   AUT  computed from the database's and its template's paths.
//   WRM  one value per field: entry (field id) of "_DDVALUE".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdbi.h"

// ------------------------------------------------------------ driver table

namespace {

struct Drv {
  long (*size)(_GsvRec *, VDB *, VdbField *, int64_t);
  int (*read)(_GsvRec *, VDB *, VdbField *, int64_t, void *, long);
  int (*write)(_GsvRec *, VDB *, VdbField *, int64_t, const void *, long);
  int (*rcol)(_GsvRec *, VDB *, VdbField *, int64_t, int64_t, void *, long);
  int (*wcol)(_GsvRec *, VDB *, VdbField *, int64_t, int64_t, const void *, long);
  int (*rstream)(_GsvRec *, VDB *, VdbField *, int64_t, void **, int);
  int (*wstream)(_GsvRec *, VDB *, VdbField *, int64_t, void *);
  int (*rhuge)(_GsvRec *, VDB *, VdbField *, int64_t, void *, long);
  int (*whuge)(_GsvRec *, VDB *, VdbField *, int64_t, const void *, long);
};

VdbTable *tab_of(VDB *db, const VdbField *f) { return db->cls->tables[f->table]; }
VdbTableState &ts_of(VDB *db, const VdbField *f) { return db->tab[f->table]; }

int unsupported(_GsvRec *gsv, VDB *db, VdbField *f, const char *op) {
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, op, db->fname.c_str(), f->name.c_str(), (int)f->kind());
}

// ------------------------------------------------------------------- FIX

long fix_size(_GsvRec *, VDB *, VdbField *f, int64_t) { return f->width; }

int fix_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void *buf, long len) {
  VdbTableState &ts = ts_of(db, f);
  if (r < 0 || r >= ts.count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts.count);
  VdbTable *t = tab_of(db, f);
  int64_t off = VDBu_record_offset(t->file.offset, r, t->width);
  if (off < 0) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts.count);
  long n = std::min<long>(len, f->width);
  int rc = vdb_ct_read(gsv, db, &ts.ct, off + f->offset, n, buf);
  if (rc < 0) return rc;
  if (len > f->width) ((uint8_t *)buf)[f->width] = 0;
  return 0;
}

// The mapped bytes of record r's value of fixed-width column `c` while
// reads are mapped (VDB_map_reads), or null: then fix_read reads it.
const uint8_t* fix_view(_GsvRec* gsv, VDB* db, VdbField* c, int64_t r) {
  VdbTableState& ts = ts_of(db, c);
  if (r < 0 || r >= ts.count) return nullptr;
  const VdbTable* t = tab_of(db, c);
  int64_t off = VDBu_record_offset(t->file.offset, r, t->width);
  return off < 0 ? nullptr : vdb_ct_view(gsv, db, &ts.ct, off + c->offset, c->width);
}

// Makes record r exist: r == count appends a record. Checks the limits.
int fix_prepare(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, int64_t *off) {
  VdbTableState &ts = ts_of(db, f);
  VdbTable *t = tab_of(db, f);
  if (r < 0 || r > ts.count) return vdb_msg(gsv, 2, MN_VDBF_PAST_END, (long)r, (long)ts.count);
  if (ts.maxrec >= 1 && r >= ts.maxrec) return vdb_msg(gsv, 2, MN_VDBF_MAX_RECORDS, (long)r, (long)ts.maxrec);
  *off = VDBu_record_offset(t->file.offset, r, t->width);
  if (*off < 0) return vdb_msg(gsv, 2, MN_VDBF_EXTEND, db->fname.c_str(), (long)r);
  return 0;
}

int fix_append_done(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, int64_t off) {
  VdbTableState &ts = ts_of(db, f);
  VdbTable *t = tab_of(db, f);
  if (r != ts.count) return 0;
  if (f->offset + f->width < t->width) {
    int rc = vdb_ct_writable(gsv, db, &ts.ct);
    if (rc < 0) return rc;
    int32_t want = (int32_t)(off + t->width);
    int32_t got = VCT_extend(gsv, ts.ct.h, want, VCT_EXT_ATLEAST);
    if (got < want) return vdb_msg(gsv, 2, MN_VDBF_EXTEND, db->fname.c_str(), (long)r);
  }
  ts.count = r + 1;
  return 0;
}

int fix_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, const void *val, long len) {
  int64_t off = 0;
  int rc = fix_prepare(gsv, db, f, r, &off);
  if (rc < 0) return rc;
  long n = std::min<long>(len, f->width);
  rc = vdb_ct_write(gsv, db, &ts_of(db, f).ct, off + f->offset, n, val);
  if (rc < 0) return rc;
  return fix_append_done(gsv, db, f, r, off);
}

// Copies the `w` bytes at the start of each of `n` records of `stride`
// bytes to `to`, one after another (the common small widths unrolled).
template <int W>
void pick_fixed(uint8_t *to, const uint8_t *from, int64_t n, int stride) {
  for (int64_t j = 0; j < n; j++, to += W, from += stride) std::memcpy(to, from, W);
}

void pick_field(uint8_t *to, const uint8_t *from, int64_t n, int w, int stride) {
  switch (w) {
    case 1: return pick_fixed<1>(to, from, n, stride);
    case 2: return pick_fixed<2>(to, from, n, stride);
    case 4: return pick_fixed<4>(to, from, n, stride);
    default:
      for (int64_t j = 0; j < n; j++, to += w, from += stride) std::memcpy(to, from, (size_t)w);
  }
}

// Bytes of one run of records that a column read or write moves in one
// container call: below the cache's direct-read size, so that a run reads
// and writes cached pages.
constexpr int kFixRun = 4000;

// Records of field `f` in one run: from the first record's field to the
// last one's within kFixRun bytes (at least one).
int64_t fix_run_records(const VdbField *f, const VdbTable *t) {
  return f->width <= kFixRun ? (kFixRun - f->width) / t->width + 1 : 1;
}

int fix_rcol(_GsvRec *gsv, VDB *db, VdbField *f, int64_t first, int64_t end, void *buf, long len) {
  VdbTableState &ts = ts_of(db, f);
  VdbTable *t = tab_of(db, f);
  if (end > ts.count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)end - 1, (long)ts.count);
  int64_t n = end - first;
  if (n <= 0) return 0;
  if (n * f->width > len) return vdb_msg(gsv, 2, MN_VDBF_RCOLUMN, db->fname.c_str(), f->name.c_str(), (long)first, (long)n);
  int64_t off = VDBu_record_offset(t->file.offset, first, t->width);
  if (off < 0) return MSG_FAIL;
  if (f->width == t->width) return vdb_ct_read(gsv, db, &ts.ct, off, (long)(n * f->width), buf);
  // A field inside wider records: picked out of the mapped records, or
  // runs of records in one read each, from the first record's field to the
  // last one's, the field picked out.
  if (const uint8_t *v = vdb_ct_view(gsv, db, &ts.ct, off + f->offset, (n - 1) * t->width + f->width)) {
    pick_field((uint8_t *)buf, v, n, f->width, t->width);
    if (db->cls->flags & VDBC_ENCRYPT) VDBu_swap_nibbles((uint8_t *)buf, (size_t)(n * f->width));
    return 0;
  }
  uint8_t span[kFixRun];
  int64_t per = fix_run_records(f, t);
  uint8_t *p = (uint8_t *)buf;
  for (int64_t i = 0; i < n; i += per) {
    int64_t m = std::min(per, n - i);
    int64_t from = off + i * t->width + f->offset;
    if (per == 1) {
      int rc = vdb_ct_read(gsv, db, &ts.ct, from, f->width, p + i * f->width);
      if (rc < 0) return rc;
      continue;
    }
    int rc = vdb_ct_read(gsv, db, &ts.ct, from, (long)((m - 1) * t->width + f->width), span);
    if (rc < 0) return rc;
    pick_field(p + i * f->width, span, m, f->width, t->width);
  }
  return 0;
}

// Writes the values of `n` existing records from byte `off` (the first
// record's start) of field `f`, which lies inside wider records: a run of
// records is read, the field's values are put in, and the run is written
// back, so that the table's bytes are those of writing the values one by
// one.
int fix_wcol_existing(_GsvRec *gsv, VDB *db, VdbField *f, int64_t off, int64_t n, const uint8_t *p) {
  VdbTableState &ts = ts_of(db, f);
  const VdbTable *t = tab_of(db, f);
  uint8_t span[kFixRun];
  int64_t per = fix_run_records(f, t);
  for (int64_t i = 0; i < n; i += per) {
    int64_t m = std::min(per, n - i);
    int64_t from = off + i * t->width + f->offset;
    long bytes = (long)((m - 1) * t->width + f->width);
    int rc = vdb_ct_read(gsv, db, &ts.ct, from, bytes, span);
    if (rc < 0) return rc;
    for (int64_t j = 0; j < m; j++)
      std::memcpy(span + j * t->width, p + (i + j) * f->width, (size_t)f->width);
    rc = vdb_ct_write(gsv, db, &ts.ct, from, bytes, span);
    if (rc < 0) return rc;
  }
  return 0;
}

int fix_wcol(_GsvRec *gsv, VDB *db, VdbField *f, int64_t first, int64_t end, const void *buf, long len) {
  VdbTableState &ts = ts_of(db, f);
  VdbTable *t = tab_of(db, f);
  int64_t n = end - first;
  if (n <= 0) return 0;
  if (first > ts.count) return vdb_msg(gsv, 2, MN_VDBF_PAST_END, (long)first, (long)ts.count);
  if (ts.maxrec >= 1 && end > ts.maxrec) return vdb_msg(gsv, 2, MN_VDBF_MAX_RECORDS, (long)end - 1, (long)ts.maxrec);
  if (n * f->width > len) return vdb_msg(gsv, 2, MN_VDBF_WCOLUMN, db->fname.c_str(), f->name.c_str(), (long)first, (long)n);
  int64_t off = VDBu_record_offset(t->file.offset, first, t->width);
  int64_t last = VDBu_record_offset(t->file.offset, end - 1, t->width);
  if (off < 0 || last < 0) return vdb_msg(gsv, 2, MN_VDBF_EXTEND, db->fname.c_str(), (long)end - 1);
  int rc;
  if (f->width == t->width) {
    rc = vdb_ct_write(gsv, db, &ts.ct, off, (long)(n * f->width), buf);
    if (rc < 0) return rc;
  } else if (end <= ts.count && fix_run_records(f, t) > 1) {
    rc = fix_wcol_existing(gsv, db, f, off, n, static_cast<const uint8_t *>(buf));
    if (rc < 0) return rc;
  } else {
    const uint8_t *p = (const uint8_t *)buf;
    for (int64_t i = 0; i < n; i++) {
      rc = vdb_ct_write(gsv, db, &ts.ct, off + i * t->width + f->offset, f->width, p + i * f->width);
      if (rc < 0) return rc;
    }
    if (end > ts.count && f->offset + f->width < t->width) {
      int32_t want = (int32_t)(last + t->width);
      if (VCT_extend(gsv, ts.ct.h, want, VCT_EXT_ATLEAST) < want)
        return vdb_msg(gsv, 2, MN_VDBF_EXTEND, db->fname.c_str(), (long)end - 1);
    }
  }
  if (end > ts.count) ts.count = end;
  return 0;
}

// ------------------------------------------------------------------- VWD

VdbCt *vwd_ct(VDB *db, VdbField *f) { return &db->vwd[f->vwd]; }

// The OF and SZ columns of varwidth field `f` when they lie side by side
// in one record (in either order: a declared SZ column comes before the
// field's own OF): one read or write then moves both, the bytes being
// those of the two. False when they do not.
struct VwdPair {
  VdbField *of, *sz, *first, *last;
  int at_of, at_sz;  // offsets of the values in the pair's bytes
};

bool vwd_pair(VDB* db, VdbField* f, VwdPair* p) {
  VdbField *of = db->cls->fmap[f->of_id], *sz = db->cls->fmap[f->sz_id];
  if (of->table != sz->table || of->kind() != VDB_FIX || sz->kind() != VDB_FIX || of->width > 4 ||
      sz->width > 4)
    return false;
  bool of_first = sz->offset == of->offset + of->width;
  if (!of_first && of->offset != sz->offset + sz->width) return false;
  *p = {of,
        sz,
        of_first ? of : sz,
        of_first ? sz : of,
        of_first ? 0 : sz->width,
        of_first ? of->width : 0};
  return true;
}

// Reads OF and SZ of record r through one read of their pair; 1 when
// they are no pair or r is no record (the caller reads them one by one).
int vwd_ofsz_pair(_GsvRec* gsv, VDB* db, VdbField* f, int64_t r, int64_t* of, int64_t* sz) {
  VwdPair p;
  if (!vwd_pair(db, f, &p)) return 1;
  VdbTableState& ts = ts_of(db, p.of);
  if (r < 0 || r >= ts.count) return 1;
  int64_t off = VDBu_record_offset(tab_of(db, p.of)->file.offset, r, tab_of(db, p.of)->width);
  if (off < 0) return 1;
  uint8_t b[8] = {};
  if (vdb_ct_read(gsv, db, &ts.ct, off + p.first->offset, p.of->width + p.sz->width, b) < 0)
    return vdb_msg(gsv, 2, MN_VDBF_VWD_SIZE, db->fname.c_str(), f->name.c_str(), (long)r);
  *of = VDBu_dtol(b + p.at_of, p.of->width, p.of->vtype());
  *sz = VDBu_dtol(b + p.at_sz, p.sz->width, p.sz->vtype());
  return 0;
}

// Writes OF and SZ of record r through one write of their pair, as the
// two writes would (record r made when it is the next, the table's file
// extended to the record's end); 1 when they are no pair or a value does
// not fit its column (the caller writes them one by one and reports).
int vwd_write_pair(_GsvRec* gsv, VDB* db, VdbField* f, int64_t r, int64_t of, int64_t sz) {
  VwdPair p;
  if (!vwd_pair(db, f, &p)) return 1;
  uint8_t b[8];
  if (VDBu_ltod(of, b + p.at_of, p.of->width, p.of->vtype()) < 0 ||
      VDBu_ltod(sz, b + p.at_sz, p.sz->width, p.sz->vtype()) < 0)
    return 1;
  int64_t off = 0;
  int rc = fix_prepare(gsv, db, p.first, r, &off);
  if (rc < 0) return rc;
  rc = vdb_ct_write(gsv, db, &ts_of(db, p.first).ct, off + p.first->offset,
                    p.of->width + p.sz->width, b);
  if (rc < 0) return rc;
  return fix_append_done(gsv, db, p.last, r, off);  // the pair ends where its last column does
}

// The mapped bytes of OF and SZ of record r of varwidth field `f`; false
// when either is not mapped (or not a fixed-width column vwd_ofsz reads).
bool ofsz_views(_GsvRec* gsv, VDB* db, VdbField* f, int64_t r, const uint8_t** po,
                const uint8_t** ps) {
  if (f->of_id < 0 || f->sz_id < 0) return false;
  VdbField *o = db->cls->fmap[f->of_id], *s = db->cls->fmap[f->sz_id];
  if (o->kind() != VDB_FIX || s->kind() != VDB_FIX || o->width > 4 || s->width > 4) return false;
  *po = fix_view(gsv, db, o, r);
  *ps = *po ? fix_view(gsv, db, s, r) : nullptr;
  return *ps != nullptr;
}

// OF and SZ of record r of varwidth field `f` from their mappings, as
// vwd_ofsz reads them; false when either is not mapped.
bool vwd_ofsz_mapped(_GsvRec* gsv, VDB* db, VdbField* f, int64_t r, int64_t* of, int64_t* sz) {
  const uint8_t *po, *ps;
  if (!ofsz_views(gsv, db, f, r, &po, &ps)) return false;
  VdbField *o = db->cls->fmap[f->of_id], *s = db->cls->fmap[f->sz_id];
  *of = VDBu_dtol(po, o->width, o->vtype());
  *sz = VDBu_dtol(ps, s->width, s->vtype());
  return true;
}

int vwd_ofsz(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, int64_t *of, int64_t *sz) {
  // Mapped, they are read where they lie in the record (a declared SZ
  // column need not stand beside its OF); else as a pair, else one by one.
  if (vwd_ofsz_mapped(gsv, db, f, r, of, sz)) return 0;
  int prc = vwd_ofsz_pair(gsv, db, f, r, of, sz);
  if (prc <= 0) return prc;
  int rc = vdb_read_int(gsv, db, f->sz_id, r, sz);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_VWD_SIZE, db->fname.c_str(), f->name.c_str(), (long)r);
  rc = vdb_read_int(gsv, db, f->of_id, r, of);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_VWD_OFFSET, db->fname.c_str(), f->name.c_str(), (long)r);
  return 0;
}

long vwd_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r) {
  if (r < 0 || r >= ts_of(db, f).count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts_of(db, f).count);
  int64_t sz;
  int rc = vdb_read_int(gsv, db, f->sz_id, r, &sz);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_VWD_SIZE, db->fname.c_str(), f->name.c_str(), (long)r);
  return (long)sz;
}

int vwd_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void *buf, long len) {
  if (r < 0 || r >= ts_of(db, f).count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts_of(db, f).count);
  int64_t of, sz;
  int rc = vwd_ofsz(gsv, db, f, r, &of, &sz);
  if (rc < 0) return rc;
  if (sz == 0 || of == 0) {
    if (len > 0) std::memset(buf, 0, (size_t)len);
    return 0;
  }
  long n = (long)std::min<int64_t>(sz, len);
  rc = vdb_ct_read(gsv, db, vwd_ct(db, f), f->file.offset + of, n, buf);
  if (rc < 0) return rc;
  if (len > n) ((uint8_t *)buf)[n] = 0;
  return 0;
}

// Writes a varwidth entry; `stream` non-null copies a stream instead of
// `val` (len then unknown, -1).
int vwd_waux(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, const void *val, long len, void *stream) {
  VdbTableState &ts = ts_of(db, f);
  if (r < 0 || r > ts.count) return vdb_msg(gsv, 2, MN_VDBF_VWD_PAST_END, (long)r, (long)ts.count);
  int szw = db->cls->fmap[f->sz_id]->width;
  int64_t szmax = VDBu_sz_max(szw);
  if (!stream && len > szmax) {
    vdb_msg(gsv, 3, MN_VDBF_CUT, f->name.c_str(), (long)szmax, (long)len);
    len = (long)szmax;
  }
  VdbCt *ct = vwd_ct(db, f);
  int64_t dbase = f->file.offset;
  int64_t of = 0, sz = 0;
  bool isnew = (r == ts.count);
  int rc;
  if (!isnew) {
    rc = vwd_ofsz(gsv, db, f, r, &of, &sz);
    if (rc < 0) return rc;
  }
  if (dbase < 0 || dbase + 32 > VDB_CONTAINER_LIMIT)  // the reserved bytes lie past the limit
    return vdb_msg(gsv, 2, MN_VDBF_WRITE, db->fname.c_str(), f->name.c_str(), (long)r, (long)len);
  int64_t fsize = vdb_ct_size(gsv, ct);
  if (fsize < 0) return (int)fsize;
  if (fsize < dbase + 32) {
    rc = vdb_ct_writable(gsv, db, ct);
    if (rc < 0) return rc;
    int32_t want = (int32_t)(dbase + 32);
    if (VCT_extend(gsv, ct->h, want, VCT_EXT_ATLEAST | VCT_EXT_ZEROFILL) < want)
      return vdb_msg(gsv, 2, MN_VDBF_WRITE, db->fname.c_str(), f->name.c_str(), (long)r, (long)len);
    fsize = want;
  }
  int64_t fend = fsize - dbase;  // data-file end relative to the offset
  bool inplace = of != 0 && ((!stream && len <= sz) || of + sz == fend);
  int64_t newof = inplace ? of : fend;
  int64_t newlen = 0;
  if (!stream) {
    if (dbase + newof + len > VDB_CONTAINER_LIMIT)
      return vdb_msg(gsv, 2, MN_VDBF_WRITE, db->fname.c_str(), f->name.c_str(), (long)r, (long)len);
    if (len > 0) {
      rc = vdb_ct_write(gsv, db, ct, dbase + newof, len, val);
      if (rc < 0) return rc;
    }
    newlen = len;
  } else {
    VdbState *st = vdb_state(gsv);
    if (!st->have_hooks || !st->hooks.read) return unsupported(gsv, db, f, "write stream");
    uint8_t piece[256];
    for (;;) {
      long n = st->hooks.read(gsv, stream, piece, sizeof piece);
      if (n < 0) return MSG_FAIL;
      if (n == 0) break;
      if (newlen + n > szmax) {
        vdb_msg(gsv, 3, MN_VDBF_CUT, f->name.c_str(), (long)szmax, (long)(newlen + n));
        n = (long)(szmax - newlen);
      }
      if (dbase + newof + newlen + n > VDB_CONTAINER_LIMIT)
        return vdb_msg(gsv, 2, MN_VDBF_WRITE, db->fname.c_str(), f->name.c_str(), (long)r, (long)(newlen + n));
      rc = vdb_ct_write(gsv, db, ct, dbase + newof + newlen, n, piece);
      if (rc < 0) return rc;
      newlen += n;
      if (newlen >= szmax) break;
    }
  }
  // Contiguous property of the field (dictionary flag bit 4).
  if (!f->nofast && (db->cls->flags & VDBC_DICT)) {
    bool keeps = false;
    if (!stream && newlen > 0 && ((const uint8_t *)val)[newlen - 1] == 0) {
      if (inplace && newlen == sz) keeps = true;
      else if (isnew) {
        if (r == 0) keeps = (newof == 32);
        else {
          int64_t pof, psz;
          if (vwd_ofsz(gsv, db, f, r - 1, &pof, &psz) == 0 && pof + psz == newof) keeps = true;
        }
      }
    }
    if (!keeps && !(VDBu_ddflag_read(gsv, db, f->id) & 4)) VDBu_ddflag_set(gsv, db, f->id, 4);
  }
  int result = 0;
  bool wof = isnew || newof != of;
  // Both columns change: one write of the pair where it is one.
  int prc = wof && (isnew || newlen != sz || r == ts.count - 1)
                ? vwd_write_pair(gsv, db, f, r, newof, newlen)
                : 1;
  if (prc < 0) return prc;
  if (wof && prc > 0) {
    rc = vdb_write_int(gsv, db, f->of_id, r, newof);
    if (rc < 0) return rc;
  }
  if (wof) {
    int64_t limit = vdb_vwd_limit(db, f);
    if (limit > 0 && newof >= limit) result = MN_VDBF_FILE_FULL;
  }
  if (prc > 0 && (isnew || newlen != sz || r == ts.count - 1)) {
    rc = vdb_write_int(gsv, db, f->sz_id, r, newlen);
    if (rc < 0) return rc;
  }
  if (result == MN_VDBF_FILE_FULL) vdb_msg(gsv, 3, MN_VDBF_FILE_FULL, db->fname.c_str(), f->name.c_str(), (long)newof);
  return result;
}

int vwd_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, const void *val, long len) {
  return vwd_waux(gsv, db, f, r, val, len, nullptr);
}

int vwd_rcol(_GsvRec *gsv, VDB *db, VdbField *f, int64_t first, int64_t end, void *buf, long len) {
  if (end > ts_of(db, f).count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)end - 1, (long)ts_of(db, f).count);
  if (end <= first) return 0;
  uint8_t *p = (uint8_t *)buf;
  if (!(VDBu_ddflag_read(gsv, db, f->id) & 4)) {
    // One read from the first entry to the end of the last. Records that
    // other fields appended leave entries never written (offset 0) at the
    // end: such a range is read entry by entry below.
    int64_t of0, sz0, ofl, szl;
    int rc = vwd_ofsz(gsv, db, f, first, &of0, &sz0);
    if (rc < 0) return rc;
    rc = vwd_ofsz(gsv, db, f, end - 1, &ofl, &szl);
    if (rc < 0) return rc;
    int64_t total = ofl + szl - of0;
    if (of0 != 0 && ofl != 0 && total > 0) {
      if (total > len)
        return vdb_msg(gsv, 2, MN_VDBF_RCOLUMN, db->fname.c_str(), f->name.c_str(), (long)first, (long)(end - first));
      return vdb_ct_read(gsv, db, vwd_ct(db, f), f->file.offset + of0, (long)total, p);
    }
  }
  long used = 0;
  for (int64_t r = first; r < end; r++) {
    int64_t of, sz;
    int rc = vwd_ofsz(gsv, db, f, r, &of, &sz);
    if (rc < 0) return rc;
    if (sz == 0 || of == 0) {
      if (used + 1 > len) return vdb_msg(gsv, 2, MN_VDBF_RCOLUMN, db->fname.c_str(), f->name.c_str(), (long)first, (long)(end - first));
      p[used++] = 0;
      continue;
    }
    if (used + sz > len) return vdb_msg(gsv, 2, MN_VDBF_RCOLUMN, db->fname.c_str(), f->name.c_str(), (long)first, (long)(end - first));
    rc = vdb_ct_read(gsv, db, vwd_ct(db, f), f->file.offset + of, (long)sz, p + used);
    if (rc < 0) return rc;
    used += (long)sz;
  }
  return 0;
}

int vwd_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void **out, int) {
  VdbState *st = vdb_state(gsv);
  if (!st->have_hooks || !st->hooks.vct_stream) return unsupported(gsv, db, f, "read stream");
  int64_t of = 0, sz = 0;
  if (r < ts_of(db, f).count) {
    int rc = vwd_ofsz(gsv, db, f, r, &of, &sz);
    if (rc < 0) return rc;
  }
  return st->hooks.vct_stream(gsv, out, vwd_ct(db, f)->h, (long)(f->file.offset + of), (long)sz, 0);
}

int vwd_wstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void *stream) {
  return vwd_waux(gsv, db, f, r, nullptr, -1, stream);
}

// ------------------------------------------------------------- CNT, AUT

long cnt_size(_GsvRec *, VDB *, VdbField *f, int64_t) { return (long)f->cvalue.size(); }

int copy_out(const void *src, long n, void *buf, long len) {
  long k = std::min(n, len);
  if (k > 0) std::memcpy(buf, src, (size_t)k);
  if (len > k) ((uint8_t *)buf)[k] = 0;
  return 0;
}

int cnt_read(_GsvRec *, VDB *, VdbField *f, int64_t, void *buf, long len) {
  return copy_out(f->cvalue.data(), (long)f->cvalue.size(), buf, len);
}

std::string aut_value(VDB *db, VdbField *f) {
  const std::string &p = (f->autoval == 0 || f->autoval == 1 || f->autoval == 4) ? db->path : db->sire;
  std::string name = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  switch (f->autoval) {
    case 0: case 2: return name;
    case 1: case 3: return p;
    default: {
      size_t dot = name.find_last_of('.');
      return dot == std::string::npos ? name : name.substr(0, dot);
    }
  }
}

long aut_size(_GsvRec *, VDB *db, VdbField *f, int64_t) { return (long)aut_value(db, f).size() + 1; }

int aut_read(_GsvRec *, VDB *db, VdbField *f, int64_t, void *buf, long len) {
  std::string v = aut_value(db, f);
  return copy_out(v.c_str(), (long)v.size() + 1, buf, len);
}

// ------------------------------------------------------------------- WRM

long wrm_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t) {
  if (f->id >= VDBF_num_entries(gsv, db, 1)) return 0;
  return VDBF_entry_size(gsv, db, 1, f->id);
}

int wrm_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t, void *buf, long len) {
  if (f->id >= VDBF_num_entries(gsv, db, 1)) {
    if (len > 0) std::memset(buf, 0, (size_t)len);
    return 0;
  }
  return VDBF_read_entry(gsv, db, 1, f->id, buf, len);
}

int wrm_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t, const void *val, long len) {
  int rc = VDBF_null_to_record(gsv, db, 1, f->id);
  if (rc < 0) return rc;
  return vdb_raw_write(gsv, db, db->cls->fmap[1], f->id, val, len);
}

// ------------------------------------------------------------------- IND

long ind_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r) {
  int64_t rn;
  if (r >= ts_of(db, f).count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts_of(db, f).count);
  int rc = vdb_read_int(gsv, db, f->rn_id, r, &rn);
  if (rc < 0) return rc;
  if (rn == 0) return db->cls->fmap[f->ref_id]->kind() == VDB_FIX ? db->cls->fmap[f->ref_id]->width : 0;
  return VDBF_entry_size(gsv, db, f->ref_id, (long)rn);
}

int ind_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void *buf, long len) {
  int64_t rn;
  if (r < 0 || r >= ts_of(db, f).count) return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, (long)r, (long)ts_of(db, f).count);
  int rc = vdb_read_int(gsv, db, f->rn_id, r, &rn);
  if (rc < 0) return rc;
  if (rn == 0) {
    if (len > 0) std::memset(buf, 0, (size_t)len);
    return 0;
  }
  return VDBF_read_entry(gsv, db, f->ref_id, (long)rn, buf, len);
}

// 1 when entry `rec` of the referred text field equals the key in full, 0
// when not, negative on a read failure. A find compares at most 255 bytes,
// so a longer value is checked here before it is shared.
int ind_same(_GsvRec *gsv, VDB *db, VdbField *ref, long rec, const uint8_t *key, long klen) {
  if (ref->vtype() != VDB_TEXT) return 1;
  long n = VDBF_entry_size(gsv, db, ref->id, rec);
  if (n < 0) return MSG_FAIL;
  if (n < 255 && (long)strnlen((const char *)key, (size_t)klen) < 255) return 1;  // the find saw it all
  void *full = nullptr;
  long flen = 0;
  if (VDBF_read_alloc(gsv, db, ref->id, rec, &full, &flen) < 0) return MSG_FAIL;
  int same = vdb_value_cmp(gsv, ref, key, klen, full, flen) == 0;
  VDBF_read_free(gsv, &full);
  return same;
}

int ind_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, const void *val, long len) {
  VdbField *ref = db->cls->fmap[f->ref_id];
  // The key as the referred field stores it.
  std::vector<uint8_t> key((size_t)std::max<long>(len, 0) + 1, 0);
  if (len > 0) std::memcpy(key.data(), val, (size_t)len);
  long pos = 0, rec = -1;
  int rc = 1;
  long nref = VDBF_num_entries(gsv, db, ref->id);
  if (nref > 1) {
    rc = VDB_find_ez(gsv, db, ref->id, key.data(), &pos, &rec);
    if (rc < 0) return rc;
    if (rc == 0 && rec == 0) rc = 1;  // entry 0 is the empty value, not a match
    if (rc == 0) {
      int same = ind_same(gsv, db, ref, rec, key.data(), (long)key.size());
      if (same < 0) return same;
      if (!same) {  // equal on 255 bytes only: look for the full value
        rc = 1;
        for (long e = 1; e < nref && rc != 0; e++) {
          same = ind_same(gsv, db, ref, e, key.data(), (long)key.size());
          if (same < 0) return same;
          if (same) {
            rc = 0;
            rec = e;
          }
        }
      }
    }
  }
  if (rc != 0) {
    long n = VDBF_num_entries(gsv, db, ref->id);
    if (n == 0) {
      uint8_t zero[256] = {0};
      long w = ref->kind() == VDB_FIX ? ref->width : 1;
      rc = VDBF_write_entry(gsv, db, ref->id, 0, zero, std::min<long>(w, 256));
      if (rc < 0) return rc;
      n = 1;
    }
    rc = VDBF_write_entry(gsv, db, ref->id, n, val, len);
    if (rc < 0 && rc != MN_VDBF_FILE_FULL) return rc;
    rec = n;
  }
  int wrc = VDBF_write_integer(gsv, db, f->rn_id, (long)r, rec);
  // The referred field's data file past its limit: the caller rolls over.
  return wrc < 0 ? wrc : (rc == MN_VDBF_FILE_FULL ? rc : wrc);
}

// ------------------------------------------------------------------- DSP

int dsp_open(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, VctHandle *h, int64_t *of, int64_t *sz) {
  char name[IO_PATH_SIZE];
  int rc = VDBF_dispatch_fname(gsv, db, f->id, (long)r, name, sizeof name);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_DSP_FNAME, db->fname.c_str(), f->name.c_str(), (long)r);
  rc = vdb_read_int(gsv, db, f->sz_id, r, sz);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_DSP_SIZE, db->fname.c_str(), f->name.c_str(), (long)r);
  rc = vdb_read_int(gsv, db, f->of_id, r, of);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_DSP_OFFSET, db->fname.c_str(), f->name.c_str(), (long)r);
  *h = 0;
  if (!name[0] || *sz == 0) return 1;
  std::string full;
  if (db->cls->flags & VDBC_COLLECTION) {
    // Relative to the directory two levels above the database's own.
    std::string d = db->path;
    size_t s = d.find_last_of('/');
    d = s == std::string::npos ? std::string() : d.substr(0, s);  // own directory
    int up = 2;
    while (up > 0 && !d.empty()) {
      size_t k = d.find_last_of('/');
      if (k == std::string::npos) {
        d.clear();
      } else {
        d.erase(k == 0 ? 1 : k);
        if (k == 0) { up--; break; }
      }
      up--;
    }
    std::string prefix;
    for (int i = 0; i < up; i++) prefix += "../";
    full = (d.empty() ? prefix : (d == "/" ? d : d + "/")) + name;
  } else {
    // A relative name is looked for beside the database and along the
    // data path; an absolute one is taken as it is (the open reports it
    // missing).
    char out[1024];
    IO_findfile(gsv, db->path.c_str(), name, out, IO_is_abs(name) ? 0 : 3);
    full = out;
  }
  // The file is outside the database and may have changed since it was
  // written: one that is now a named pipe or a device would hold the open
  // until a writer came, so only a regular file is opened.
  struct stat st;
  if (IO_sys()->stat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return vdb_msg(gsv, 2, MN_VDBF_DSP_OPEN, full.c_str());
  rc = VCT_open(gsv, VCT_CLASS_VDEV, h, full.c_str(), VCT_ACC_READ, VCT_FL_RDONLY, nullptr);
  if (rc < 0 || !*h) return vdb_msg(gsv, 2, MN_VDBF_DSP_OPEN, full.c_str());
  return 0;
}

long dsp_size(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r) {
  int64_t sz;
  int rc = vdb_read_int(gsv, db, f->sz_id, r, &sz);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_DSP_SIZE, db->fname.c_str(), f->name.c_str(), (long)r);
  return (long)sz;
}

int dsp_read(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void *buf, long len) {
  VctHandle h;
  int64_t of, sz;
  int rc = dsp_open(gsv, db, f, r, &h, &of, &sz);
  if (rc < 0) return rc;
  if (rc == 1) {
    if (len > 0) std::memset(buf, 0, (size_t)len);
    return 0;
  }
  long n = (long)std::min<int64_t>(sz, len);
  int64_t at = f->file.offset + of;
  if (at < 0 || at + n > VDB_CONTAINER_LIMIT) {  // a damaged offset column
    VCT_close(gsv, h, 0);
    return vdb_msg(gsv, 2, MN_VDB_SHORT_READ, 0L, n);
  }
  int32_t got = VCT_read(gsv, h, (int32_t)at, (int32_t)n, buf);
  VCT_close(gsv, h, 0);
  if (got != n) return vdb_msg(gsv, 2, MN_VDB_SHORT_READ, (long)got, n);
  if (len > n) ((uint8_t *)buf)[n] = 0;
  return 0;
}

int dsp_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void **out, int) {
  VdbState *st = vdb_state(gsv);
  if (!st->have_hooks || !st->hooks.vct_stream || !st->hooks.buf_stream) return unsupported(gsv, db, f, "read stream");
  VctHandle h;
  int64_t of, sz;
  int rc = dsp_open(gsv, db, f, r, &h, &of, &sz);
  if (rc < 0) return rc;
  if (rc == 1) return st->hooks.buf_stream(gsv, out, "", 0);
  rc = st->hooks.vct_stream(gsv, out, h, (long)(f->file.offset + of), (long)sz, 1);
  if (rc < 0) VCT_close(gsv, h, 0);
  return rc;
}

// ------------------------------------------------------------------- CMP

int cmp_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void **out, int) {
  VdbState *st = vdb_state(gsv);
  if (!st->have_hooks || !st->hooks.comp_stream) return unsupported(gsv, db, f, "read stream");
  return st->hooks.comp_stream(gsv, out, db, (long)r, f->comp);
}

// Default read stream: the printed value as a buffer stream.
int def_rstream(_GsvRec *gsv, VDB *db, VdbField *f, int64_t r, void **out, int flags) {
  VdbState *st = vdb_state(gsv);
  if (!st->have_hooks || !st->hooks.buf_stream) return unsupported(gsv, db, f, "read stream");
  std::vector<char> buf(32752);
  int rc = VDBF_read_printed(gsv, db, f->id, (long)r, buf.data(), (int)buf.size(), flags);
  if (rc < 0) return rc;
  return st->hooks.buf_stream(gsv, out, buf.data(), (long)std::strlen(buf.data()));
}

}  // namespace

// EXT lives in vdbfext.cpp (driver connection and argument templates).
long vdbf_ext_size(_GsvRec *, VDB *, VdbField *, int64_t);
int vdbf_ext_read(_GsvRec *, VDB *, VdbField *, int64_t, void *, long);
int vdbf_ext_write(_GsvRec *, VDB *, VdbField *, int64_t, const void *, long);
int vdbf_ext_rstream(_GsvRec *, VDB *, VdbField *, int64_t, void **, int);

namespace {

const Drv kDrivers[16] = {
    /* 0 DEF */ {nullptr, nullptr, nullptr, nullptr, nullptr, def_rstream, nullptr, nullptr, nullptr},
    /* 1 CNT */ {cnt_size, cnt_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* 2 FIX */ {fix_size, fix_read, fix_write, fix_rcol, fix_wcol, nullptr, nullptr, fix_read, fix_write},
    /* 3 VWD */ {vwd_size, vwd_read, vwd_write, vwd_rcol, nullptr, vwd_rstream, vwd_wstream, vwd_read, vwd_write},
    /* 4 DSP */ {dsp_size, dsp_read, nullptr, nullptr, nullptr, dsp_rstream, nullptr, nullptr, nullptr},
    /* 5 CMP */ {nullptr, nullptr, nullptr, nullptr, nullptr, cmp_rstream, nullptr, nullptr, nullptr},
    /* 6 IND */ {ind_size, ind_read, ind_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* 7 EXT */ {vdbf_ext_size, vdbf_ext_read, vdbf_ext_write, nullptr, nullptr, vdbf_ext_rstream, nullptr, nullptr, nullptr},
    /* 8 AUT */ {aut_size, aut_read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    /* 9 WRM */ {wrm_size, wrm_read, wrm_write, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {}, {}, {}, {}, {}, {},
};

const Drv &drv(const VdbField *f) {
  int k = f->kind();
  return k <= 9 ? kDrivers[k] : kDrivers[0];
}

}  // namespace

// -------------------------------------------------------- shared helpers

// Reports a driver failure with the operation's message number.
static int drv_fail(_GsvRec *gsv, VDB *db, int fid, int num, long rec, long count) {
  char nb[32];
  return vdb_msg(gsv, 2, num, db->fname.c_str(), vdb_fname(db, fid, nb, sizeof nb), rec, count);
}

VdbField *vdb_field(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_fieldq(db, fid);
  if (!f) vdb_msg(gsv, 2, MN_VDB_BAD_FID, db ? db->fname.c_str() : "", fid);
  return f;
}

const char *vdb_fname(VDB *db, int fid, char *buf, size_t size) {
  VdbField *f = vdb_fieldq(db, fid);
  if (f) return f->name.c_str();
  std::snprintf(buf, size, "(FID: %d)", fid);
  return buf;
}

int vdb_read_int(_GsvRec *gsv, VDB *db, int fid, int64_t rec, int64_t *v) {
  VdbField *f = db->cls->fmap[fid];
  uint8_t b[5] = {0, 0, 0, 0, 0};
  int w = std::min(f->width, 4);
  int rc = fix_read(gsv, db, f, rec, b, w);
  if (rc < 0) return rc;
  *v = VDBu_dtol(b, w, f->vtype());
  return 0;
}

int vdb_write_int(_GsvRec *gsv, VDB *db, int fid, int64_t rec, int64_t v) {
  VdbField *f = db->cls->fmap[fid];
  uint8_t b[4];
  if (VDBu_ltod(v, b, f->width, f->vtype()) < 0) return vdb_msg(gsv, 2, MN_VDBF_INT_RANGE, f->name.c_str(), (long)v);
  return fix_write(gsv, db, f, rec, b, f->width);
}

int vdb_raw_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, const void *val, long len) {
  const Drv &d = drv(f);
  if (!d.write) return unsupported(gsv, db, f, "write");
  if (f->kind() == VDB_FIX && len < f->width) {
    std::vector<uint8_t> pad((size_t)f->width, 0);
    if (len > 0) std::memcpy(pad.data(), val, (size_t)len);
    return d.write(gsv, db, f, rec, pad.data(), f->width);
  }
  return d.write(gsv, db, f, rec, val, len);
}

// ---------------------------------------------------------------- VDBF_*

// Records that a write appends hold zeros (an empty text) in the other
// columns of their table. An index or min/max columns of such a column do
// not know that value, so when the write is done they are marked for
// rebuilding; filters read the column itself until then. The written
// field's own index (and that of an indirect field's record numbers) is
// kept by the write, unless `self` says the write went round it.
namespace {
struct AppendGuard {
  _GsvRec *gsv;
  VDB *db;
  VdbField *f;
  int64_t before;
  bool self;
  AppendGuard(_GsvRec *g, VDB *d, VdbField *w, bool s = false)
      : gsv(g), db(d), f(w), before(d->tab[(size_t)w->table].count), self(s) {}
  ~AppendGuard() {
    VdbTable *t = db->cls->tables[(size_t)f->table];
    if (!t->keyed || db->tab[(size_t)f->table].count <= before) return;
    for (VdbField *c : t->flist)
      if ((c->ix_id >= 0 || c->mi_id >= 0) && (self || (c != f && c->id != f->rn_id)))
        VDBu_ddflag_set(gsv, db, c->id, 1);
  }
};
}  // namespace

long VDBF_entry_size(_GsvRec *gsv, VDB *db, int fid, long rec) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  const Drv &d = drv(f);
  if (!d.size) return 0;
  long n = d.size(gsv, db, f, rec);
  if (n < 0) return drv_fail(gsv, db, fid, MN_VDBF_SIZE, rec, 0);
  return n;
}

// Reads an entry through one read slot of the field's driver (`op` names
// the operation when the kind has none, `failnum` reports a failure).
static int read_through(_GsvRec *gsv, VDB *db, int fid, long rec, void *buf, long len,
                        int (*Drv::*slot)(_GsvRec *, VDB *, VdbField *, int64_t, void *, long), const char *op,
                        int failnum) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  auto fn = drv(f).*slot;
  if (!fn) return unsupported(gsv, db, f, op);
  int rc = fn(gsv, db, f, rec, buf, len);
  if (rc < 0) return drv_fail(gsv, db, fid, failnum, rec, len);
  return rc;
}

int VDBF_read_entry(_GsvRec *gsv, VDB *db, int fid, long rec, void *buf, long len) {
  return read_through(gsv, db, fid, rec, buf, len, &Drv::read, "read", MN_VDBF_READ);
}

int VDBF_view_entry(_GsvRec *gsv, VDB *db, int fid, long rec, const uint8_t **p, long *n) {
  VdbField *f = vdb_fieldq(db, fid);
  if (!f || f->kind() != VDB_VWD || (db->cls->flags & VDBC_ENCRYPT) || rec < 0 ||
      rec >= ts_of(db, f).count)
    return 0;
  int64_t of, sz;
  if (vwd_ofsz(gsv, db, f, rec, &of, &sz) < 0) return drv_fail(gsv, db, fid, MN_VDBF_READ, rec, 0);
  if (sz <= 0 || of == 0) return 0;
  const uint8_t *v = vdb_ct_view(gsv, db, vwd_ct(db, f), f->file.offset + of, sz);
  if (!v) return 0;
  *p = v;
  *n = (long)sz;
  return 1;
}

void VDBF_prefetch_entries(_GsvRec* gsv, VDB* db, int fid, const int32_t* recs, size_t n) {
  VdbField* f = vdb_fieldq(db, fid);
  if (!f || f->kind() != VDB_VWD || (db->cls->flags & VDBC_ENCRYPT)) return;
  for (size_t i = 0; i < n; i++) {
    const uint8_t *o, *s;
    if (!ofsz_views(gsv, db, f, recs[i], &o, &s)) return;  // not mapped: nothing to start
    __builtin_prefetch(o);
    __builtin_prefetch(s);
  }
  for (size_t i = 0; i < n; i++) {
    int64_t off, size;
    if (!vwd_ofsz_mapped(gsv, db, f, recs[i], &off, &size) || size <= 0 || off <= 0) continue;
    if (const uint8_t* e = vdb_ct_view(gsv, db, vwd_ct(db, f), f->file.offset + off, size))
      __builtin_prefetch(e);
  }
}

int VDBF_write_entry(_GsvRec *gsv, VDB *db, int fid, long rec, const void *val, long len) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  AppendGuard grown(gsv, db, f);
  const Drv &d = drv(f);
  if (!d.write) return unsupported(gsv, db, f, "write");
  // A dispatch file name is refused rather than cut to its column: a cut
  // name would send every read of the field to another file.
  if (f->fname && f->kind() == VDB_FIX && val && len > 0 &&
      (long)strnlen(static_cast<const char*>(val), (size_t)len) > f->width) {
    std::string name(static_cast<const char*>(val),
                     strnlen(static_cast<const char*>(val), (size_t)len));
    return vdb_msg(gsv, 2, MN_DSP_FNAME_LONG, name.c_str(), (long)f->width, f->name.c_str(),
                   db->fname.c_str());
  }
  int rc;
  if (f->ix_id >= 0 || f->mi_id >= 0) {
    VdbIdxCtx ctx;
    rc = vdbx_before_write(gsv, db, f, rec, val, len, &ctx);
    if (rc < 0) return drv_fail(gsv, db, fid, MN_VDBF_WRITE, rec, len);
    rc = vdb_raw_write(gsv, db, f, rec, val, len);
    if (rc < 0 && rc != MN_VDBF_FILE_FULL) return drv_fail(gsv, db, fid, MN_VDBF_WRITE, rec, len);
    int rc2 = vdbx_after_write(gsv, db, f, rec, &ctx);
    if (rc2 < 0) return drv_fail(gsv, db, fid, MN_VDBF_WRITE, rec, len);
    return rc;
  }
  rc = vdb_raw_write(gsv, db, f, rec, val, len);
  if (rc < 0 && rc != MN_VDBF_FILE_FULL) return drv_fail(gsv, db, fid, MN_VDBF_WRITE, rec, len);
  return rc;
}

int VDBF_read_huge(_GsvRec *gsv, VDB *db, int fid, long rec, void *buf, long len) {
  return read_through(gsv, db, fid, rec, buf, len, &Drv::rhuge, "read huge", MN_VDBF_RHUGE);
}

int VDBF_write_huge(_GsvRec *gsv, VDB *db, int fid, long rec, const void *val, long len) {
  if (len < 32768) return VDBF_write_entry(gsv, db, fid, rec, val, len);
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  AppendGuard grown(gsv, db, f);
  const Drv &d = drv(f);
  if (!d.whuge) return unsupported(gsv, db, f, "write huge");
  if (f->ix_id >= 0 || f->mi_id >= 0) return VDBF_write_entry(gsv, db, fid, rec, val, len);
  int rc = d.whuge(gsv, db, f, rec, val, len);
  if (rc < 0 && rc != MN_VDBF_FILE_FULL) return drv_fail(gsv, db, fid, MN_VDBF_WHUGE, rec, len);
  return rc;
}

// An entry in a new buffer of its size plus a NUL, read by `reader`.
static int read_alloc_with(_GsvRec *gsv, VDB *db, int fid, long rec, void **out, long *len,
                           int (*reader)(_GsvRec *, VDB *, int, long, void *, long)) {
  *out = nullptr;
  long n = VDBF_entry_size(gsv, db, fid, rec);
  if (n < 0) return (int)n;
  uint8_t *b = static_cast<uint8_t *>(MEM_alloc(gsv, (size_t)n + 1, 0));
  if (!b) return vdb_msg(gsv, 2, MN_VDB_NOMEM, n + 1);
  int rc = reader(gsv, db, fid, rec, b, n + 1);
  if (rc < 0) {
    MEM_free(gsv, b);
    return rc;
  }
  b[n] = 0;
  *out = b;
  if (len) *len = n;
  return 0;
}

int VDBF_read_alloc(_GsvRec *gsv, VDB *db, int fid, long rec, void **out, long *len) {
  return read_alloc_with(gsv, db, fid, rec, out, len, VDBF_read_entry);
}

void VDBF_read_free(_GsvRec *gsv, void **buf) {
  if (buf && *buf) {
    MEM_free(gsv, *buf);
    *buf = nullptr;
  }
}

int VDBF_read_alloch(_GsvRec *gsv, VDB *db, int fid, long rec, void **out, long *len) {
  VdbField *f = vdb_fieldq(db, fid);
  bool huge = f && drv(f).rhuge;
  return read_alloc_with(gsv, db, fid, rec, out, len, huge ? VDBF_read_huge : VDBF_read_entry);
}

void VDBF_read_freeh(_GsvRec *gsv, void **buf) { VDBF_read_free(gsv, buf); }

int VDBF_read_column(_GsvRec *gsv, VDB *db, int fid, long first, long end, void *buf, long len) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (first < 0 || end - first < 1) return vdb_msg(gsv, 2, MN_VDBF_BAD_RANGE, db->fname.c_str(), f->name.c_str(), first, end - first);
  const Drv &d = drv(f);
  if (!d.rcol) return unsupported(gsv, db, f, "read column");
  int rc = d.rcol(gsv, db, f, first, end, buf, len);
  if (rc < 0) return drv_fail(gsv, db, fid, MN_VDBF_RCOLUMN, first, end - first);
  return rc;
}

int VDBF_write_column(_GsvRec *gsv, VDB *db, int fid, long first, long end, const void *buf, long len) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  AppendGuard grown(gsv, db, f, true);
  if (first < 0 || end - first < 1) return vdb_msg(gsv, 2, MN_VDBF_BAD_RANGE, db->fname.c_str(), f->name.c_str(), first, end - first);
  const Drv &d = drv(f);
  if (!d.wcol) return unsupported(gsv, db, f, "write column");
  if (f->ix_id >= 0 || f->mi_id >= 0) VDBu_ddflag_set(gsv, db, fid, 1);
  int rc = d.wcol(gsv, db, f, first, end, buf, len);
  if (rc < 0) return drv_fail(gsv, db, fid, MN_VDBF_WCOLUMN, first, end - first);
  return rc;
}

int VDBF_read_stream(_GsvRec *gsv, VDB *db, int fid, void **stream, long rec, int flags) {
  *stream = nullptr;
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  const Drv &d = drv(f);
  int rc = (d.rstream ? d.rstream : def_rstream)(gsv, db, f, rec, stream, flags);
  if (rc < 0) return drv_fail(gsv, db, fid, MN_VDBF_RSTREAM, rec, 0);
  return rc;
}

int VDBF_write_stream(_GsvRec *gsv, VDB *db, int fid, void *stream, long rec) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  AppendGuard grown(gsv, db, f, true);
  const Drv &d = drv(f);
  if (!d.wstream) return unsupported(gsv, db, f, "write stream");
  if (f->ix_id >= 0 || f->mi_id >= 0) VDBu_ddflag_set(gsv, db, fid, 1);
  int rc = d.wstream(gsv, db, f, rec, stream);
  if (rc < 0 && rc != MN_VDBF_FILE_FULL) return drv_fail(gsv, db, fid, MN_VDBF_WSTREAM, rec, 0);
  return rc;
}

static bool int_type(int vt) { return vt == VDB_SIGNED || vt == VDB_UNSIGNED || vt == VDB_DATE || vt == VDB_XDATE; }

int VDBF_read_integer(_GsvRec *gsv, VDB *db, int fid, long rec, long *value) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (!int_type(f->vtype())) return vdb_msg(gsv, 2, MN_VDBF_NOT_INTEGER, db->fname.c_str(), f->name.c_str());
  uint8_t b[8] = {0};
  int w = f->width > 0 ? std::min(f->width, 4) : 4;
  int rc = VDBF_read_entry(gsv, db, fid, rec, b, w);
  if (rc < 0) return rc;
  *value = (long)VDBu_dtol(b, w, f->vtype());
  return 0;
}

// ---------------------------------------------------------------- runs

namespace {

// Entries [first, first + n) one by one (kinds without a run read).
int entries_one_by_one(_GsvRec* gsv, VDB* db, int fid, long first, long n, VdbEntries* out,
                       long max_bytes) {
  for (long i = 0; i < n; i++) {
    long sz = VDBF_entry_size(gsv, db, fid, first + i);
    if (sz < 0) return (int)sz;
    if (max_bytes > 0 && i > 0 && (long)out->bytes.size() + sz > max_bytes) {
      out->at.resize((size_t)i);
      out->size.resize((size_t)i);
      return 0;
    }
    size_t at = out->bytes.size();
    out->bytes.resize(at + (size_t)sz);
    if (sz > 0) {
      int rc = VDBF_read_entry(gsv, db, fid, first + i, out->bytes.data() + at, sz);
      if (rc < 0) return rc;
    }
    out->at[(size_t)i] = (uint32_t)at;
    out->size[(size_t)i] = (uint32_t)sz;
  }
  return 0;
}

// The OF and SZ columns of varwidth field `f` when a run of its records
// can be read at once: fixed-width integers of one table.
bool run_columns(VDB* db, VdbField* f, VdbField** of, VdbField** sz) {
  if (f->kind() != VDB_VWD || f->of_id < 0 || f->sz_id < 0) return false;
  *of = db->cls->fmap[f->of_id];
  *sz = db->cls->fmap[f->sz_id];
  return (*of)->kind() == VDB_FIX && (*sz)->kind() == VDB_FIX && (*of)->table == (*sz)->table &&
         (*of)->width >= 1 && (*of)->width <= 4 && (*sz)->width >= 1 && (*sz)->width <= 4;
}

// Offsets and sizes of the n records from `first`, read as one run of the
// records of their table.
int run_ofsz(_GsvRec* gsv, VDB* db, VdbField* o, VdbField* s, long first, long n,
             std::vector<int64_t>* of, std::vector<int64_t>* sz) {
  VdbTable* t = tab_of(db, o);
  VdbTableState& ts = ts_of(db, o);
  if (first < 0 || n > ts.count - first)
    return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, first + n - 1, (long)ts.count);
  int64_t off = VDBu_record_offset(t->file.offset, first, t->width);
  if (off < 0 || VDBu_record_offset(t->file.offset, first + n - 1, t->width) < 0)
    return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, first + n - 1, (long)ts.count);
  std::vector<uint8_t> recs((size_t)(n * t->width));
  int rc = vdb_ct_read(gsv, db, &ts.ct, off, (long)recs.size(), recs.data());
  if (rc < 0) return rc;
  of->resize((size_t)n);
  sz->resize((size_t)n);
  for (long i = 0; i < n; i++) {
    const uint8_t* r = recs.data() + (size_t)i * (size_t)t->width;
    (*of)[(size_t)i] = VDBu_dtol(r + o->offset, o->width, o->vtype());
    (*sz)[(size_t)i] = VDBu_dtol(r + s->offset, s->width, s->vtype());
  }
  return 0;
}

}  // namespace

int VDBF_read_entries(_GsvRec* gsv, VDB* db, int fid, long first, long n, VdbEntries* out,
                      long max_bytes) {
  VdbField* f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  out->bytes.clear();
  out->at.assign((size_t)std::max(n, 0L), 0);
  out->size.assign((size_t)std::max(n, 0L), 0);
  if (n <= 0) return 0;
  VdbField *o, *s;
  if (!run_columns(db, f, &o, &s))
    return entries_one_by_one(gsv, db, fid, first, n, out, max_bytes);
  std::vector<int64_t> of, sz;
  int64_t total = 0;
  int rc = run_ofsz(gsv, db, o, s, first, n, &of, &sz);
  for (long i = 0; rc >= 0 && i < n; i++) {
    if (sz[(size_t)i] <= 0 || of[(size_t)i] == 0) continue;
    if (max_bytes > 0 && i > 0 && total + sz[(size_t)i] > max_bytes) {
      n = i;  // the run ends before the entry that passes the limit
      out->at.resize((size_t)n);
      out->size.resize((size_t)n);
      break;
    }
    if (f->file.offset + of[(size_t)i] + sz[(size_t)i] > VDB_CONTAINER_LIMIT) rc = MSG_FAIL;
    total += sz[(size_t)i];
  }
  if (rc < 0 || total > VDB_CONTAINER_LIMIT) return drv_fail(gsv, db, fid, MN_VDBF_READ, first, n);
  out->bytes.resize((size_t)total);
  // Each stretch of entries that lie one after another (empty ones between
  // them included) in one read.
  size_t pos = 0;
  for (long i = 0; i < n;) {
    int64_t start = 0, end = 0;
    bool started = false;
    long j = i;
    for (; j < n; j++) {
      int64_t o1 = of[(size_t)j], s1 = sz[(size_t)j];
      bool empty = s1 <= 0 || o1 == 0;
      if (!empty && !started) {
        start = end = o1;
        started = true;
      } else if (!empty && o1 != end) {
        break;
      }
      out->at[(size_t)j] = (uint32_t)(pos + (size_t)(end - start));
      out->size[(size_t)j] = empty ? 0 : (uint32_t)s1;
      if (!empty) end += s1;
    }
    if (end > start) {
      rc = vdb_ct_read(gsv, db, vwd_ct(db, f), f->file.offset + start, (long)(end - start),
                       out->bytes.data() + pos);
      if (rc < 0) return drv_fail(gsv, db, fid, MN_VDBF_READ, first + i, j - i);
      pos += (size_t)(end - start);
    }
    i = j;
  }
  return 0;
}

int VDBF_read_integers(_GsvRec* gsv, VDB* db, int fid, long first, long n, long* out) {
  VdbField* f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (n <= 0) return 0;
  if (!int_type(f->vtype()))
    return vdb_msg(gsv, 2, MN_VDBF_NOT_INTEGER, db->fname.c_str(), f->name.c_str());
  if (f->kind() != VDB_FIX || f->width < 1 || f->width > 4 || first < 0) {
    for (long i = 0; i < n; i++) {
      int rc = VDBF_read_integer(gsv, db, fid, first + i, &out[i]);
      if (rc < 0) return rc;
    }
    return 0;
  }
  // The run of records in one read, the values picked out of them.
  VdbTable* t = tab_of(db, f);
  VdbTableState& ts = ts_of(db, f);
  int64_t off = VDBu_record_offset(t->file.offset, first, t->width);
  if (n > ts.count - first || off < 0 ||
      VDBu_record_offset(t->file.offset, first + n - 1, t->width) < 0)
    return vdb_msg(gsv, 2, MN_VDBF_NO_RECORD, first + n - 1, (long)ts.count);
  std::vector<uint8_t> recs((size_t)(n * t->width));
  if (vdb_ct_read(gsv, db, &ts.ct, off, (long)recs.size(), recs.data()) < 0)
    return drv_fail(gsv, db, fid, MN_VDBF_READ, first, n);
  for (long i = 0; i < n; i++)
    out[i] = (long)VDBu_dtol(recs.data() + (size_t)i * (size_t)t->width + f->offset, f->width,
                             f->vtype());
  return 0;
}

int VDBF_write_integer(_GsvRec *gsv, VDB *db, int fid, long rec, long value) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (!int_type(f->vtype())) return vdb_msg(gsv, 2, MN_VDBF_NOT_INTEGER, db->fname.c_str(), f->name.c_str());
  uint8_t b[4];
  int w = f->width > 0 ? std::min(f->width, 4) : 4;
  if (VDBu_ltod(value, b, w, f->vtype()) < 0) return vdb_msg(gsv, 2, MN_VDBF_INT_RANGE, f->name.c_str(), value);
  return VDBF_write_entry(gsv, db, fid, rec, b, w);
}

int VDBF_write_string(_GsvRec *gsv, VDB *db, int fid, long rec, const char *text) {
  if (!text) text = "";
  return VDBF_write_entry(gsv, db, fid, rec, text, (long)std::strlen(text) + 1);
}

int VDBF_move(_GsvRec *gsv, VDB *db, int fid, long from, long to, long count) {
  VdbField *f = vdb_fieldq(db, fid);
  if (!f) return vdb_msg(gsv, 2, MN_VDBF_MOVE_NOFIELD, db ? db->fname.c_str() : "", fid);
  if (f->kind() != VDB_FIX) return vdb_msg(gsv, 2, MN_VDBF_MOVE_KIND, db->fname.c_str(), f->name.c_str());
  if (count <= 0 || from == to) return 0;
  AppendGuard grown(gsv, db, f, true);
  // Entries move under the index: it is rebuilt later.
  if (f->ix_id >= 0 || f->mi_id >= 0) VDBu_ddflag_set(gsv, db, fid, 1);
  uint8_t buf[3072];
  long per = std::max<long>(1, 3072 / f->width);
  if (to > from) {  // move up: from the end
    long left = count;
    while (left > 0) {
      long n = std::min(per, left);
      long s = from + left - n;
      int rc = fix_rcol(gsv, db, f, s, s + n, buf, sizeof buf);
      if (rc < 0) return rc;
      rc = fix_wcol(gsv, db, f, s + (to - from), s + (to - from) + n, buf, sizeof buf);
      if (rc < 0) return rc;
      left -= n;
    }
  } else {
    long done = 0;
    while (done < count) {
      long n = std::min(per, count - done);
      int rc = fix_rcol(gsv, db, f, from + done, from + done + n, buf, sizeof buf);
      if (rc < 0) return rc;
      rc = fix_wcol(gsv, db, f, to + done, to + done + n, buf, sizeof buf);
      if (rc < 0) return rc;
      done += n;
    }
  }
  return 0;
}

const char *VDBF_name(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  return f ? f->name.c_str() : nullptr;
}

int VDBF_type(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  return f ? f->type : MN_VDB_BAD_FID;
}

int VDBF_physical_width(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  return f->kind() == VDB_FIX ? f->width : 0;
}

long VDBF_num_entries(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  return (long)db->tab[f->table].count;
}

long VDBF_max_entries(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  return (long)db->tab[f->table].maxrec;
}

int VDBF_null_to_record(_GsvRec *gsv, VDB *db, int fid, long rec) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  AppendGuard grown(gsv, db, f, true);
  static const uint8_t zero[256] = {0};
  while (db->tab[f->table].count < rec) {
    long r = (long)db->tab[f->table].count;
    int rc;
    if (f->kind() == VDB_VWD) rc = vwd_waux(gsv, db, f, r, zero, 0, nullptr);
    else if (f->kind() == VDB_FIX) rc = fix_write(gsv, db, f, r, zero, std::min(f->width, 256));
    else rc = VDBF_write_entry(gsv, db, fid, r, zero, 0);
    if (rc < 0 && rc != MN_VDBF_FILE_FULL) return rc;
    if (db->tab[f->table].count <= r) return MSG_FAIL;
  }
  return 0;
}

int VDBF_blank_to_record(_GsvRec *gsv, VDB *db, int fid, long rec) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  static const uint8_t zero[256] = {0};
  while (db->tab[f->table].count < rec) {
    long r = (long)db->tab[f->table].count;
    int rc = VDBF_write_entry(gsv, db, fid, r, zero, f->kind() == VDB_FIX ? std::min(f->width, 256) : 1);
    if (rc < 0 && rc != MN_VDBF_FILE_FULL) return rc;
    if (db->tab[f->table].count <= r) return MSG_FAIL;
  }
  return 0;
}

long VDBF_positive_entries(_GsvRec *gsv, VDB *db, int fid) {
  long n = VDBF_num_entries(gsv, db, fid);
  if (n < 0) return n;
  while (n > 0) {
    long v = 0;
    if (VDBF_read_integer(gsv, db, fid, n - 1, &v) < 0) return MSG_FAIL;
    if (v >= 0) break;
    n--;
  }
  return n;
}

int VDBF_is_nocache(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  return (f->flags & VDBF_F_NOCACHE) ? 1 : 0;
}

int VDBF_dispatch_fids(_GsvRec *gsv, VDB *db, int fid, int *of, int *sz, int *fn) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f || f->kind() != VDB_DSP) return MSG_FAIL;
  if (of) *of = f->of_id;
  if (sz) *sz = f->sz_id;
  if (fn) *fn = f->fn_id;
  return 0;
}

int VDBF_dispatch_fname(_GsvRec *gsv, VDB *db, int fid, long rec, char *buf, int size) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f || f->kind() != VDB_DSP || size < 1) return MSG_FAIL;
  long n = VDBF_entry_size(gsv, db, f->fn_id, rec);
  if (n < 0) return MSG_FAIL;
  std::vector<char> tmp((size_t)n + 1, 0);
  int rc = VDBF_read_entry(gsv, db, f->fn_id, rec, tmp.data(), n + 1);
  if (rc < 0) return rc;
  tmp[(size_t)n] = 0;
  // A name is never cut: one that does not fit is refused, named whole.
  if (std::strlen(tmp.data()) >= (size_t)size) {
    buf[0] = 0;
    return vdb_msg(gsv, 2, MN_IO_NAME_LONG, (int)std::strlen(tmp.data()), size - 1, tmp.data());
  }
  std::snprintf(buf, (size_t)size, "%s", tmp.data());
  return 0;
}

void VDB_set_stream_hooks(_GsvRec *gsv, const VdbStreamHooks *hooks) {
  VdbState *st = vdb_state(gsv);
  if (!st) return;
  if (hooks) {
    st->hooks = *hooks;
    st->have_hooks = true;
  } else {
    st->hooks = VdbStreamHooks{};
    st->have_hooks = false;
  }
}
