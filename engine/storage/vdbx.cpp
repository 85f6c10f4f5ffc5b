// vdbx.cpp - value indexes, min/max columns, index answers to filters,
// retained writes and the sync family.
//
// Index column ("%s_IX", unsigned, 3 bytes, in the field's table): entry i
// holds the record number of the i-th value in ascending order (texts
// case-sensitively when the field is "case-sensitive", else without case;
// FLOAT by the portable compare). Bit 0x800000 of an entry is a group mark;
// this implementation never sets marks and computes groups by comparing
// neighbours, so dictionary bit 2 stays clear.
//
// Dictionary flag of a field ("_DDFLAG" entry = field id): bit 1 the index
// or min/max is stale, bit 2 group marks valid, bit 4 the varwidth field is
// not contiguous. Without a dictionary the flag reads as 5.
//
// A retained batch commits all or nothing (vjournal.h): its write-back is
// captured and then written through a rollback journal.
//
// Writes keep the index current (the old entry is taken out, the new one
// put in: O(n) per write) unless the database was opened with deferred
// index maintenance (0x100): then writes only mark the field stale and
// VDB_index_update rebuilds it once.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/structs/sort.h"
#include "engine/base/text/str.h"
#include "engine/base/text/date.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vdir.h"
#include "engine/storage/vjournal.h"

// ------------------------------------------------------ dictionary flags

int VDBu_ddflag_read(_GsvRec *gsv, VDB *db, int fid) {
  if (!db || !(db->cls->flags & VDBC_DICT)) return 5;
  if (fid < 0 || fid >= (long)db->tab[0].count) return 0;
  int64_t v = 0;
  if (vdb_read_int(gsv, db, 0, fid, &v) < 0) return 5;
  return (int)v;
}

static int ddflag_write(_GsvRec *gsv, VDB *db, int fid, int value) {
  if (!(db->cls->flags & VDBC_DICT)) return 0;
  int rc = VDBF_null_to_record(gsv, db, 0, fid);
  if (rc < 0) return rc;
  return vdb_write_int(gsv, db, 0, fid, value & 0xFF);
}

int VDBu_ddflag_set(_GsvRec *gsv, VDB *db, int fid, int bits) {
  if (!db || !(db->cls->flags & VDBC_DICT)) return 0;
  int old = VDBu_ddflag_read(gsv, db, fid);
  if ((old & bits) == bits) return 0;
  return ddflag_write(gsv, db, fid, old | bits);
}

int VDBu_ddflag_clear(_GsvRec *gsv, VDB *db, int fid, int bits) {
  if (!db || !(db->cls->flags & VDBC_DICT)) return 0;
  int old = VDBu_ddflag_read(gsv, db, fid);
  if (!(old & bits)) return 0;
  return ddflag_write(gsv, db, fid, old & ~bits);
}

// ------------------------------------------------------------- helpers

namespace {

constexpr long kMaxText = 256;

struct Val {
  std::vector<uint8_t> b;  // bytes (texts NUL-terminated)
  long len = 0;
};

int read_val(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, Val *v) {
  v->b.assign(kMaxText + 1, 0);
  return vdb_read_bounded(gsv, db, f->id, rec, v->b.data(), kMaxText + 1, &v->len);
}

int cmp_val(_GsvRec *gsv, VdbField *f, const uint8_t *a, long la, const uint8_t *b, long lb) {
  return vdb_value_cmp(gsv, f, a, la, b, lb);
}

// Index entry at position p (group mark removed).
int ix_at(_GsvRec *gsv, VDB *db, VdbField *f, int64_t p, int64_t *rec) {
  int64_t v;
  int rc = vdb_read_int(gsv, db, f->ix_id, p, &v);
  if (rc < 0) return rc;
  *rec = v & ~0x800000LL;
  return 0;
}

// First position in [0, n) whose value is > key (upper) or >= key (lower),
// with position `skip` treated as absent (-1: none). The result is a
// position in the array without `skip`.
int bound(_GsvRec *gsv, VDB *db, VdbField *f, int64_t n, int64_t skip, const uint8_t *key, long klen, bool upper,
          int64_t *out) {
  int64_t m = skip >= 0 ? n - 1 : n;
  int64_t lo = 0, hi = m;
  Val v;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    int64_t p = (skip >= 0 && mid >= skip) ? mid + 1 : mid;
    int64_t rec;
    if (ix_at(gsv, db, f, p, &rec) < 0 || read_val(gsv, db, f, rec, &v) < 0) return MSG_FAIL;
    int c = cmp_val(gsv, f, v.b.data(), v.len, key, klen);
    if (upper ? c <= 0 : c < 0) lo = mid + 1;
    else hi = mid;
  }
  *out = lo;
  return 0;
}

int write_ix(_GsvRec *gsv, VDB *db, VdbField *f, int64_t pos, int64_t rec) {
  return vdb_write_int(gsv, db, f->ix_id, pos, rec);
}

// Min/max columns: MI/MX write-once values of the field.
bool mm_read(_GsvRec *gsv, VDB *db, VdbField *f, Val *mi, Val *mx) {
  VdbField *fmi = db->cls->fmap[f->mi_id];
  long n = VDBF_entry_size(gsv, db, fmi->id, 0);
  if (n <= 0) return false;
  if (read_val(gsv, db, fmi, 0, mi) < 0 || read_val(gsv, db, db->cls->fmap[f->mx_id], 0, mx) < 0) return false;
  return true;
}

int mm_write(_GsvRec *gsv, VDB *db, VdbField *f, int id, const uint8_t *v, long len) {
  long n = f->vtype() == VDB_TEXT ? len + 1 : (f->vtype() == VDB_FLOAT ? 8 : 4);
  std::vector<uint8_t> b((size_t)n, 0);
  std::memcpy(b.data(), v, (size_t)std::min(len, n));
  int rc = vdb_raw_write(gsv, db, db->cls->fmap[id], 0, b.data(), n);
  // The dictionary's data file past its size limit: the value is written
  // all the same (the warning is for writers that roll over to a new file).
  return rc == MN_VDBF_FILE_FULL ? 0 : rc;
}

// Value bytes of a write in the form a read gives them.
void norm_val(VdbField *f, const void *val, long len, Val *v) {
  v->b.assign(kMaxText + 1, 0);
  long n = std::min<long>(len, kMaxText);
  if (f->kind() == VDB_FIX) n = std::min<long>(n, f->width);
  if (n > 0) std::memcpy(v->b.data(), val, (size_t)n);
  v->len = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)v->b.data(), (size_t)n) : n;
  if (f->vtype() != VDB_TEXT && f->kind() == VDB_FIX) v->len = f->width;
}

}  // namespace

// ---------------------------------------------------- write maintenance

int vdbx_before_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, const void *val, long len, VdbIdxCtx *ctx) {
  ctx->active = false;
  if (db->flags & VDB_OPEN_DEFER_INDEX) return VDBu_ddflag_set(gsv, db, f->id, 1) < 0 ? MSG_FAIL : 0;
  if (VDBu_ddflag_read(gsv, db, f->id) & 1) return 0;  // stale: rebuilt later
  int64_t n = db->tab[f->table].count;
  // A write the driver will refuse must not touch the index.
  int64_t maxrec = db->tab[f->table].maxrec;
  if (rec < 0 || rec > n || (maxrec >= 1 && rec >= maxrec)) return 0;
  Val nv;
  norm_val(f, val, len, &nv);
  if (f->vtype() == VDB_TEXT && len > kMaxText) {
    VDBu_ddflag_set(gsv, db, f->id, 1);
    return 0;
  }
  if (f->mi_id >= 0) {
    Val mi, mx;
    bool have = mm_read(gsv, db, f, &mi, &mx);
    int rc = 0;
    bool others = n > 1 || (n == 1 && rec != 0);
    if (!have && others) {
      VDBu_ddflag_set(gsv, db, f->id, 1);  // extremes unknown: rebuild
      return 0;
    }
    if (!have) {
      rc = mm_write(gsv, db, f, f->mi_id, nv.b.data(), nv.len);
      if (rc >= 0) rc = mm_write(gsv, db, f, f->mx_id, nv.b.data(), nv.len);
    } else {
      if (cmp_val(gsv, f, nv.b.data(), nv.len, mi.b.data(), mi.len) < 0) rc = mm_write(gsv, db, f, f->mi_id, nv.b.data(), nv.len);
      if (rc >= 0 && cmp_val(gsv, f, nv.b.data(), nv.len, mx.b.data(), mx.len) > 0)
        rc = mm_write(gsv, db, f, f->mx_id, nv.b.data(), nv.len);
    }
    if (rc < 0) {
      VDBu_ddflag_set(gsv, db, f->id, 1);
      return vdb_msg(gsv, 2, MN_VDBX_MINMAX_WRITE, db->fname.c_str(), f->name.c_str());
    }
  }
  if (f->ix_id < 0) return 0;
  int64_t oldpos = n;
  if (rec < n) {
    Val ov;
    if (read_val(gsv, db, f, rec, &ov) < 0) goto lookup_failed;
    int64_t lo;
    if (bound(gsv, db, f, n, -1, ov.b.data(), ov.len, false, &lo) < 0) goto lookup_failed;
    oldpos = -1;
    for (int64_t p = lo; p < n; p++) {
      int64_t r;
      if (ix_at(gsv, db, f, p, &r) < 0) goto lookup_failed;
      if (r == rec) {
        oldpos = p;
        break;
      }
    }
    if (oldpos < 0) {  // the index does not know the record: rebuild it
      VDBu_ddflag_set(gsv, db, f->id, 1);
      return 0;
    }
  }
  {
    int64_t nv_pos;
    if (bound(gsv, db, f, rec < n ? n : n + 1, rec < n ? oldpos : n, nv.b.data(), nv.len, true, &nv_pos) < 0)
      goto lookup_failed;
    ctx->active = true;
    ctx->oldpos = oldpos;
    ctx->newpos = nv_pos;
  }
  return 0;
lookup_failed:
  VDBu_ddflag_set(gsv, db, f->id, 1);
  return vdb_msg(gsv, 2, MN_VDBX_LOOKUP, db->fname.c_str(), f->name.c_str());
}

int vdbx_after_write(_GsvRec *gsv, VDB *db, VdbField *f, int64_t rec, VdbIdxCtx *ctx) {
  if (!ctx->active) return 0;
  int64_t o = ctx->oldpos, nw = ctx->newpos;
  int rc = 0;
  if (nw < o) rc = VDBF_move(gsv, db, f->ix_id, (long)nw, (long)nw + 1, (long)(o - nw));
  else if (nw > o) rc = VDBF_move(gsv, db, f->ix_id, (long)o + 1, (long)o, (long)(nw - o));
  if (rc >= 0) rc = write_ix(gsv, db, f, nw, rec);
  if (rc >= 0) rc = VDBu_ddflag_clear(gsv, db, f->id, 2);
  if (rc < 0) {
    VDBu_ddflag_set(gsv, db, f->id, 1);
    return vdb_msg(gsv, 2, MN_VDBX_MOVE, db->fname.c_str(), f->name.c_str());
  }
  return 0;
}

// ------------------------------------------------------------- rebuild

namespace {

struct SortKey {
  const uint8_t *p;
  long len;
  const VdbField *f;
};
int sort_cmp(_GsvRec *gsv, const void *a, const void *b) {
  const SortKey *x = (const SortKey *)a, *y = (const SortKey *)b;
  return vdb_value_cmp(gsv, x->f, x->p, x->len, y->p, y->len);
}

int index_update(_GsvRec *gsv, VDB *db, VdbField *f) {
  int64_t n = db->tab[f->table].count;
  if (n == 0) return VDBu_ddflag_clear(gsv, db, f->id, 1 | 2);
  // The values, packed one after the other: a fixed-width field as one
  // column, other fields entry by entry (texts of at most 256 bytes).
  std::vector<uint8_t> data;
  std::vector<SortKey> keys((size_t)n);
  if (f->kind() == VDB_FIX) {
    data.resize((size_t)n * (size_t)f->width + 1);
    const long chunk = 65536;
    for (int64_t s = 0; s < n; s += chunk) {
      long m = (long)std::min<int64_t>(chunk, n - s);
      if (VDBF_read_column(gsv, db, f->id, (long)s, (long)s + m, data.data() + (size_t)s * (size_t)f->width,
                           m * f->width) < 0)
        return MSG_FAIL;
    }
    for (int64_t r = 0; r < n; r++) {
      const uint8_t *p = data.data() + (size_t)r * (size_t)f->width;
      long len = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)p, (size_t)f->width) : f->width;
      keys[(size_t)r] = SortKey{p, len, f};
    }
  } else {
    std::vector<size_t> at((size_t)n);
    Val v;
    for (int64_t r = 0; r < n; r++) {
      if (f->vtype() == VDB_TEXT) {
        long size = VDBF_entry_size(gsv, db, f->id, (long)r);
        if (size < 0) return MSG_FAIL;
        if (size > kMaxText) {
          vdb_msg(gsv, 3, MN_VDBX_TEXT_LONG, f->name.c_str(), size, kMaxText);
          return 1;
        }
      }
      if (read_val(gsv, db, f, r, &v) < 0) return MSG_FAIL;
      at[(size_t)r] = data.size();
      data.insert(data.end(), v.b.begin(), v.b.begin() + v.len);
      data.push_back(0);
      keys[(size_t)r].len = v.len;
      keys[(size_t)r].f = f;
    }
    for (int64_t r = 0; r < n; r++) keys[(size_t)r].p = data.data() + at[(size_t)r];
  }
  uint32_t *order = nullptr;
  if (n > 1 && YSort(gsv, keys.data(), (uint32_t)n, sizeof(SortKey), sort_cmp, &order) < 0) return MSG_FAIL;
  std::vector<uint32_t> perm((size_t)n);
  for (int64_t i = 0; i < n; i++) perm[(size_t)i] = order ? order[i] : (uint32_t)i;
  YSortFreeRecnos(gsv, order);
  if (f->ix_id >= 0) {
    VdbField *ix = db->cls->fmap[f->ix_id];
    std::vector<uint8_t> col((size_t)n * 3);
    for (int64_t i = 0; i < n; i++) VDBu_ltod(perm[(size_t)i], &col[(size_t)i * 3], 3, VDB_UNSIGNED);
    if (VDBF_write_column(gsv, db, ix->id, 0, (long)n, col.data(), (long)col.size()) < 0) return MSG_FAIL;
  }
  if (f->mi_id >= 0) {
    const SortKey &lo = keys[perm.front()], &hi = keys[perm.back()];
    if (mm_write(gsv, db, f, f->mi_id, lo.p, lo.len) < 0 || mm_write(gsv, db, f, f->mx_id, hi.p, hi.len) < 0)
      return MSG_FAIL;
  }
  return VDBu_ddflag_clear(gsv, db, f->id, 1 | 2);
}

}  // namespace

int VdbIndexForceUpdate(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  if (f->ix_id < 0 && f->mi_id < 0) return 1;
  int rc = index_update(gsv, db, f);
  if (rc < 0) {
    VDBu_ddflag_set(gsv, db, fid, 1);
    return vdb_msg(gsv, 2, f->ix_id >= 0 ? MN_VDBX_REBUILD : MN_VDBX_MINMAX, db->fname.c_str(), f->name.c_str());
  }
  return rc;
}

int VDB_index_update(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  int result = 0;
  for (VdbField *f : db->cls->fmap) {
    if (f->ix_id < 0 && f->mi_id < 0) continue;
    if (!(VDBu_ddflag_read(gsv, db, f->id) & 1)) continue;
    if (VdbIndexForceUpdate(gsv, db, f->id) < 0) result = MSG_FAIL;
  }
  return result;
}

int VDBu_IDX_getfids(_GsvRec *gsv, VDB *db, int fid, int *ix, int *mi, int *mx, int *grouped) {
  *ix = *mi = *mx = -1;
  if (grouped) *grouped = 0;
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  // Without a dictionary the flag reads 5: writes never maintain such an
  // index, so it is never offered.
  int flag = VDBu_ddflag_read(gsv, db, fid);
  if (flag & 1) return 0;
  *ix = f->ix_id;
  *mi = f->mi_id;
  *mx = f->mx_id;
  if (grouped) *grouped = (flag & 2) ? 1 : 0;
  return 0;
}

int VDB_index_id(_GsvRec *gsv, VDB *db, int fid, int *id) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  *id = f->ix_id;
  return 0;
}

int VDB_choices_id(_GsvRec *gsv, VDB *db, int fid, int *id) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  *id = f->kind() == VDB_IND ? f->ref_id : -1;
  return 0;
}

int VDB_expand_cluster(_GsvRec *gsv, VDB *db, int ixfid, long pos, int (*cb)(_GsvRec *, void *, long), void *data) {
  // ixfid is an index column; find its field.
  VdbField *f = nullptr;
  for (VdbField *c : db->cls->fmap)
    if (c->ix_id == ixfid) f = c;
  if (!f) return MSG_FAIL;
  int64_t n = db->tab[f->table].count;
  if (pos < 0 || pos >= n) return MSG_FAIL;
  int64_t r0;
  Val v0, v;
  if (ix_at(gsv, db, f, pos, &r0) < 0 || read_val(gsv, db, f, r0, &v0) < 0) return MSG_FAIL;
  int64_t lo = pos, hi = pos;
  while (lo > 0) {
    int64_t r;
    if (ix_at(gsv, db, f, lo - 1, &r) < 0 || read_val(gsv, db, f, r, &v) < 0) return MSG_FAIL;
    if (cmp_val(gsv, f, v.b.data(), v.len, v0.b.data(), v0.len) != 0) break;
    lo--;
  }
  while (hi + 1 < n) {
    int64_t r;
    if (ix_at(gsv, db, f, hi + 1, &r) < 0 || read_val(gsv, db, f, r, &v) < 0) return MSG_FAIL;
    if (cmp_val(gsv, f, v.b.data(), v.len, v0.b.data(), v0.len) != 0) break;
    hi++;
  }
  for (int64_t p = lo; p <= hi; p++) {
    int64_t r;
    if (ix_at(gsv, db, f, p, &r) < 0) return MSG_FAIL;
    int rc = cb(gsv, data, (long)r);
    if (rc < 0) return rc;
  }
  return 0;
}

// --------------------------------------------------------- index answers

namespace {

void setbit(uint8_t *bits, long i) { bits[i >> 3] |= (uint8_t)(1u << (i & 7)); }

void set_all(uint8_t *bits, long first, long end, bool on) {
  if (!on) return;
  for (long i = first; i < end; i++) setbit(bits, i - first);
}

bool relop(int op) {
  int k = op & 0xFF;
  return k >= 23 && k <= 27;
}

}  // namespace

int vdbx_filter_index(_GsvRec *gsv, VDB *db, VdbField *f, long first, long end, int op, const void *operand, long oplen,
                      uint8_t *bits, int *answer) {
  *answer = 1;
  int k = f->kind();
  const uint8_t *key = (const uint8_t *)operand;
  long klen = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)key, (size_t)oplen) : oplen;
  if (k == VDB_CNT || k == VDB_AUT || k == VDB_WRM) return 0;  // the driver tests the one value
  if (!relop(op)) return 0;
  if (VDBu_ddflag_read(gsv, db, f->id) & 1) return 0;
  bool textcase_ok = f->vtype() != VDB_TEXT || (((op & 0x200) != 0) == ((f->flags & VDBF_F_CASE) != 0));
  if (!textcase_ok) return 0;
  int64_t klong = 0;
  if (f->vtype() == VDB_DATE || f->vtype() == VDB_XDATE) {
    klong = VDBu_dtol(key, 4, VDB_UNSIGNED);
    // A date at midnight stands for its whole day: let the driver decide.
    if (f->vtype() == VDB_DATE && VDATE_is_imprecise(gsv, (VDATE)klong)) return 0;
    if (f->vtype() == VDB_XDATE) return 0;
  }
  int kk = op & 0xFF;
  bool neg = (op & 0x100) != 0;
  // 2. min/max short cut.
  if (f->mi_id >= 0) {
    Val mi, mx;
    if (mm_read(gsv, db, f, &mi, &mx)) {
      int cl = cmp_val(gsv, f, key, klen, mi.b.data(), mi.len);  // key vs min
      int ch = cmp_val(gsv, f, key, klen, mx.b.data(), mx.len);  // key vs max
      int known = -1;  // 1 all, 0 none
      if (cmp_val(gsv, f, mi.b.data(), mi.len, mx.b.data(), mx.len) == 0) {
        // every value equals the min: value vs key is -cl
        int c = -cl;
        int r = kk == 23 ? c == 0 : kk == 24 ? c > 0 : kk == 25 ? c < 0 : kk == 26 ? c >= 0 : c <= 0;
        known = r;
      } else if (cl < 0) {  // every value > key
        known = (kk == 24 || kk == 26) ? 1 : 0;
      } else if (ch > 0) {  // every value < key
        known = (kk == 25 || kk == 27) ? 1 : 0;
      }
      if (known >= 0) {
        if (neg) known = !known;
        set_all(bits, first, end, known == 1);
        *answer = 0;
        return 0;
      }
    }
  }
  // 3. the index.
  if (f->ix_id < 0) return 0;
  int64_t n = db->tab[f->table].count;
  int64_t lo, hi;
  if (bound(gsv, db, f, n, -1, key, klen, false, &lo) < 0 || bound(gsv, db, f, n, -1, key, klen, true, &hi) < 0)
    return vdb_msg(gsv, 2, MN_VDBX_LOOKUP, db->fname.c_str(), f->name.c_str());
  int64_t a, b;  // selected positions [a, b)
  switch (kk) {
    case 23: a = lo; b = hi; break;
    case 24: a = hi; b = n; break;
    case 25: a = 0; b = lo; break;
    case 26: a = lo; b = n; break;
    default: a = 0; b = hi; break;
  }
  // Set the records of positions [from, to) of the index.
  auto mark = [&](int64_t from, int64_t to) -> int {
    std::vector<uint8_t> col;
    const int64_t chunk = 65536;
    for (int64_t s = from; s < to; s += chunk) {
      int64_t m = std::min(chunk, to - s);
      col.resize((size_t)m * 3);
      if (VDBF_read_column(gsv, db, f->ix_id, (long)s, (long)(s + m), col.data(), (long)col.size()) < 0) return MSG_FAIL;
      for (int64_t i = 0; i < m; i++) {
        int64_t r = VDBu_dtol(&col[(size_t)i * 3], 3, VDB_UNSIGNED) & ~0x800000LL;
        if (r >= first && r < end) setbit(bits, (long)(r - first));
      }
    }
    return 0;
  };
  if (!neg) {
    if (mark(a, b) < 0) return MSG_FAIL;
  } else if (mark(0, a) < 0 || mark(b, n) < 0) {
    return MSG_FAIL;
  }
  *answer = 0;
  return 0;
}

// ---------------------------------------------------------------- sync

namespace {

template <class Fn>
int each_ct(VDB *db, Fn fn) {
  std::vector<VctHandle> done;
  int rc = 0;
  auto one = [&](VdbCt &ct) {
    if (!ct.h || std::find(done.begin(), done.end(), ct.h) != done.end()) return;
    done.push_back(ct.h);
    if (fn(ct) < 0) rc = MSG_FAIL;
  };
  for (auto &t : db->tab) one(t.ct);
  for (auto &v : db->vwd) one(v);
  return rc;
}

void recount_all(_GsvRec *gsv, VDB *db) {
  for (size_t t = 0; t < db->tab.size(); t++)
    if (db->cls->tables[t]->numrec < 0) vdb_recount_table(gsv, db, (int)t);
}

// While another open retains a batch of this database, a sync of the
// shared containers would commit or drop that batch. A commit, refresh or
// release only recounts the records (the shared cache already shows the
// batch); emptying or deleting is refused. 1 when the sync is done that
// way (*rc its result), 0 when the caller may sync.
int sync_beside_retain(_GsvRec *gsv, VDB *db, unsigned flags, int *rc) {
  VDB *other = vdb_other_retainer(gsv, db);
  if (!other) return 0;
  if (flags & (VCT_SYNC_TRUNCATE | VCT_SYNC_DELETE)) {
    *rc = vdb_msg(gsv, 2, MN_VDB_RETAIN_ACTIVE, db->fname.c_str());
    return 1;
  }
  recount_all(gsv, db);
  *rc = 0;
  return 1;
}

}  // namespace

// Both look at the package state only when it exists (a database may be
// closed after the package stopped).
VDB *vdb_other_retainer(_GsvRec *gsv, VDB *db) {
  VdbState *st = gsv ? static_cast<VdbState *>(gsv->vdb) : nullptr;
  if (!st || !db) return nullptr;
  for (VDB *r : st->retaining)
    if (r != db && r->path == db->path) return r;
  return nullptr;
}

void vdb_retain_forget(_GsvRec *gsv, VDB *db) {
  VdbState *st = gsv ? static_cast<VdbState *>(gsv->vdb) : nullptr;
  if (!st) return;
  st->retaining.erase(std::remove(st->retaining.begin(), st->retaining.end(), db), st->retaining.end());
}

int vdbx_sync(_GsvRec *gsv, VDB *db, unsigned flags) {
  int rc = 0;
  if (!(db->flags & VDB_OPEN_RETAIN) && sync_beside_retain(gsv, db, flags, &rc)) return rc;
  if (flags & (VCT_SYNC_TRUNCATE | VCT_SYNC_REREAD)) {
    if (db->inst) {
      if (flags & VCT_SYNC_TRUNCATE) {
        if (each_ct(db, [&](VdbCt& ct) {
              return ct.member ? VCT_sync(gsv, ct.h, VCT_SYNC_RELEASE_ALL) : 0;
            }) < 0)
          rc = MSG_FAIL;
        if (VDIR_truncate_all(gsv, db->inst) < 0) rc = MSG_FAIL;
      } else if (VCT_sync(gsv, db->inst, flags) < 0) {
        rc = MSG_FAIL;
      }
    }
    if (each_ct(db, [&](VdbCt& ct) {
          if ((flags & VCT_SYNC_TRUNCATE) && ct.member)
            return VCT_sync(gsv, ct.h, VCT_SYNC_REREAD_ALL);
          if ((flags & VCT_SYNC_TRUNCATE)) vdb_ct_writable(gsv, db, &ct);
          return VCT_sync(gsv, ct.h, flags);
        }) < 0)
      rc = MSG_FAIL;
    recount_all(gsv, db);
    return rc;
  }
  if (each_ct(db, [&](VdbCt &ct) { return VCT_sync(gsv, ct.h, flags); }) < 0) rc = MSG_FAIL;
  if (db->inst && VCT_sync(gsv, db->inst, flags) < 0) rc = MSG_FAIL;
  bool written = false;
  each_ct(db, [&](VdbCt &ct) {
    written = written || ct.writable;
    return 0;
  });
  if (written) vdb_count_write();
  return rc;
}

int VDB_commit(_GsvRec *gsv, VDB *db, unsigned flags) { return db ? vdbx_sync(gsv, db, flags | 4) : MSG_FAIL; }

int VDB_truncate(_GsvRec *gsv, VDB *db) { return db ? vdbx_sync(gsv, db, VCT_SYNC_EMPTY) : MSG_FAIL; }

int VDBF_truncate_table(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  int rc = 0;
  if (!(db->flags & VDB_OPEN_RETAIN) && sync_beside_retain(gsv, db, VCT_SYNC_EMPTY, &rc)) return rc;
  VdbTableState &ts = db->tab[f->table];
  if (vdb_ct_writable(gsv, db, &ts.ct) < 0 || VCT_sync(gsv, ts.ct.h, VCT_SYNC_EMPTY) < 0) rc = MSG_FAIL;
  for (VdbField *c : db->cls->tables[f->table]->flist)
    if (c->kind() == VDB_VWD) {
      VdbCt &ct = db->vwd[c->vwd];
      if (vdb_ct_writable(gsv, db, &ct) < 0 || VCT_sync(gsv, ct.h, VCT_SYNC_EMPTY) < 0) rc = MSG_FAIL;
    }
  vdb_recount_table(gsv, db, f->table);
  return rc;
}

int VDB_release(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  return each_ct(db, [&](VdbCt &ct) { return VCT_release(gsv, ct.h); });
}

int VDB_forget(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  int rc = vdbx_sync(gsv, db, VCT_SYNC_RELEASE);
  if (VDB_release(gsv, db) < 0) rc = MSG_FAIL;
  return rc;
}

int VDB_refresh(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  int rc = vdbx_sync(gsv, db, VCT_SYNC_COMMIT_RELEASE);
  if (vdbx_sync(gsv, db, VCT_SYNC_REREAD) < 0) rc = MSG_FAIL;
  return rc;
}

int VDBN_refresh_pattern(_GsvRec *gsv, VDB *db, const char *pattern) {
  if (!db || !pattern) return MSG_FAIL;
  // The distinct table and data containers of the matching fields. A
  // malformed pattern selects nothing.
  std::vector<int> tables, datas;
  for (VdbField *f : db->cls->fmap) {
    int m = STR_wildcard_match(gsv, pattern, f->name.c_str(), -1, 1);
    if (m < 0) return vdb_msg(gsv, 2, MN_VDB_BAD_PATTERN, db->fname.c_str(), pattern);
    if (m != 1) continue;
    if (std::find(tables.begin(), tables.end(), f->table) == tables.end()) tables.push_back(f->table);
    if (f->kind() == VDB_VWD && std::find(datas.begin(), datas.end(), f->vwd) == datas.end()) datas.push_back(f->vwd);
  }
  if (tables.empty() && datas.empty()) return 0;
  int kept = 0;
  if (!(db->flags & VDB_OPEN_RETAIN) && sync_beside_retain(gsv, db, VCT_SYNC_COMMIT_REREAD, &kept)) return kept;
  if (tables.size() >= 16 || datas.size() >= 16) return VDB_refresh(gsv, db);
  std::vector<VdbCt *> cts;
  bool member = false;
  for (int t : tables) cts.push_back(&db->tab[(size_t)t].ct);
  for (int v : datas) cts.push_back(&db->vwd[(size_t)v]);
  for (VdbCt *ct : cts) member = member || ct->member;
  int rc = 0;
  if (member && db->inst && VCT_sync(gsv, db->inst, VCT_SYNC_COMMIT_REREAD) < 0) rc = MSG_FAIL;
  for (VdbCt *ct : cts)
    if (ct->h && (VCT_sync(gsv, ct->h, VCT_SYNC_COMMIT_RELEASE) < 0 ||
                  VCT_sync(gsv, ct->h, VCT_SYNC_REREAD) < 0))
      rc = MSG_FAIL;
  for (int t : tables)
    if (db->cls->tables[(size_t)t]->numrec < 0) vdb_recount_table(gsv, db, t);
  return rc;
}

int VDBF_refresh(_GsvRec *gsv, VDB *db, int fid) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  return VDBN_refresh_pattern(gsv, db, f->name.c_str());
}

int VDB_vct_setflags(_GsvRec *gsv, VDB *db, unsigned mode, unsigned flags, int on) {
  if (!db) return MSG_FAIL;
  int rc = each_ct(db, [&](VdbCt &ct) { return VCT_setflags(gsv, ct.h, mode, flags, on); });
  if (db->inst && VCT_setflags(gsv, db->inst, mode, flags, on) < 0) rc = MSG_FAIL;
  return rc;
}

int VDBu_close_vcts(_GsvRec *gsv, VDB *db, unsigned flags) { return db ? vdbx_close_cts(gsv, db, flags) : MSG_FAIL; }

// --------------------------------------------------------------- retain

int VDB_begin_retain(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  if ((db->flags & VDB_OPEN_RETAIN) || vdb_other_retainer(gsv, db))
    return vdb_msg(gsv, 2, MN_VDB_RETAIN_ACTIVE, db->fname.c_str());
  int rc = vdbx_sync(gsv, db, VCT_SYNC_COMMIT_RELEASE);
  if (rc >= 0) rc = VDB_vct_setflags(gsv, db, 0xFFFF, VCT_FL_RETAIN, 1);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDB_RETAIN_START, db->fname.c_str());
  db->flags |= VDB_OPEN_RETAIN;
  vdb_state(gsv)->retaining.push_back(db);
  return 0;
}

namespace {

// Drops the retained changes: the containers read their files again.
int discard_retained(_GsvRec* gsv, VDB* db) {
  int rc = each_ct(db, [&](VdbCt& ct) { return VCT_sync(gsv, ct.h, VCT_SYNC_DISCARD); });
  if (db->inst && VCT_sync(gsv, db->inst, VCT_SYNC_DISCARD) < 0) rc = MSG_FAIL;
  recount_all(gsv, db);
  return rc;
}

// The file device under a container handle, or 0 for a container that is
// no plain file.
VctHandle device_of(VDB* db, const VdbCt& ct) {
  VctHandle h = (ct.member ? db->inst : ct.h) & ~VCTH_CACHED;
  bool vdev = (h & VCTH_VDIR) == 0 && ((h & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT) == VCT_CLASS_VDEV;
  return vdev ? h : 0;
}

// Commits a retained batch all or nothing: the write-back runs under the
// journal's capture (vjournal.h), which then writes it durably. On failure
// the files are as before the commit, and so, after a discard, is what
// this open sees.
int commit_retained(_GsvRec* gsv, VDB* db) {
  std::vector<VctHandle> devs;
  each_ct(db, [&](VdbCt& ct) {
    if (VctHandle d = device_of(db, ct)) devs.push_back(d);
    return 0;
  });
  if (db->inst) devs.push_back(db->inst & ~VCTH_CACHED);
  VjBatch* batch = nullptr;
  int rc = VJ_begin(gsv, db->path.c_str(), devs.data(), (int)devs.size(), &batch);
  if (rc >= 0) {
    rc = vdbx_sync(gsv, db, VCT_SYNC_COMMIT_RETAINED);
    if (rc < 0)
      VJ_abort(gsv, batch);
    else
      rc = VJ_commit(gsv, batch);
  }
  if (rc < 0) discard_retained(gsv, db);
  return rc;
}

}  // namespace

int VDB_release_retain(_GsvRec *gsv, VDB *db, int commit) {
  if (!db) return MSG_FAIL;
  if (!(db->flags & VDB_OPEN_RETAIN)) return vdb_msg(gsv, 2, MN_VDB_NO_RETAIN, db->fname.c_str());
  int rc = commit ? commit_retained(gsv, db) : discard_retained(gsv, db);
  vdb_count_write();
  if (VDB_vct_setflags(gsv, db, 0xFFFF, VCT_FL_RETAIN, 0) < 0) rc = MSG_FAIL;
  if (db->flags & VDB_OPEN_LAZY_WRITE) {
    each_ct(db, [&](VdbCt &ct) {
      if (ct.writable) VCT_setflags(gsv, ct.h, VCT_ACC_READ, 0xFFFF, 0);
      ct.writable = false;
      return 0;
    });
  }
  db->flags &= ~VDB_OPEN_RETAIN;
  vdb_retain_forget(gsv, db);
  if (rc < 0) return vdb_msg(gsv, 2, commit ? MN_VDB_COMMIT : MN_VDB_DISCARD, db->fname.c_str());
  return 0;
}
