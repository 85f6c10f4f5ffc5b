// vdbfprint.cpp - typed views of field values: printed (text) forms,
// integers, value comparison, bounded entry reads, and field filters.
//
// Printed forms: signed "%ld", unsigned "%lu" (32-bit values), "_hexdata"
// integers "0x" and 2 x width hex digits, DATE/XDATE and FLOAT in their
// exported text, "_hexdata" texts "0x" and two hex digits per byte, other
// texts as stored.
//
// Filters test every entry of a range against an operator (23 "=", 24 ">",
// 25 "<", 26 ">=", 27 "<=" ... with the modifiers Not 0x100 and Case 0x200)
// and set bit (entry - first) of a bit vector (bit i = 1 << (i & 7) of byte
// i >> 3). The relational tests come from the operator table of the query
// layer (VDB_set_filter_ops); without it a built-in subset serves 23-27.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/structs/bit.h"
#include "engine/base/text/date.h"
#include "engine/base/files/io.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vfloat.h"

namespace {

// Stays null until VDB_set_filter_ops is called. Users test both the table and the member they
// need, so a table with some members null still works and the built-in tests fill the gaps.
const VdbFilterOps *g_ops = nullptr;

// These types are held as integers of at most 4 bytes; FLOAT and TEXT take their own paths
// wherever this is asked.
bool int_type(int vt) { return vt == VDB_SIGNED || vt == VDB_UNSIGNED || vt == VDB_DATE || vt == VDB_XDATE; }

// Compares instead of subtracting, so distant values cannot overflow and flip the sign of the
// result.
int cmp3(int64_t a, int64_t b) { return a < b ? -1 : a > b; }

// Result of a relational operator from a three-way comparison of stored
// value a with the operand b.
int rel(int op, int c) {
  int r;
  // The low byte selects the operator and the modifiers sit above it: 0x117 is 23 with Not, so c =
  // 0 gives r = 1 and the result 0.
  switch (op & 0xFF) {
    case 23: case 34: r = c == 0; break;
    case 24: r = c > 0; break;
    case 25: r = c < 0; break;
    case 26: r = c >= 0; break;
    case 27: r = c <= 0; break;
    // Returns before Not is applied, so an operator without a test here passes nothing, negated or
    // not.
    default: return 0;
  }
  return (op & 0x100) ? !r : r;
}

// Orders by the common prefix first and by length second: "ab" against "abc" compares 2 bytes as
// equal, then cmp3(2, 3) gives -1.
int text_cmp(_GsvRec *gsv, const char *a, long la, const char *b, long lb, bool cs) {
  long n = std::min(la, lb);
  int c = cs ? STR_strncmp(gsv, a, b, (int)n) : STR_strnicmp(gsv, a, b, (int)n);
  if (c != 0 || n == 0) return c != 0 ? c : cmp3(la, lb);
  // STR_strn* stop at a NUL: equal prefixes, the length decides.
  return cmp3(la, lb);
}

// Text test used when the operator table has no strtest. A negative length means the text is
// NUL-terminated and is measured here; a null text counts as empty.
int fallback_strtest(_GsvRec *gsv, int op, const char *a, const char *b, int la, int lb) {
  if (!a) a = "";
  if (!b) b = "";
  if (la < 0) la = (int)std::strlen(a);
  if (lb < 0) lb = (int)std::strlen(b);
  int k = op & 0xFF;
  if (k < 23 || k > 27) return 0;
  bool cs = (op & 0x200) != 0;
  if (k == 23) {
    // Different lengths settle equality without looking at the bytes, and two empty texts are
    // equal without a call to text_cmp.
    int r = la == lb && (la == 0 || text_cmp(gsv, a, la, b, lb, cs) == 0);
    return (op & 0x100) ? !r : r;
  }
  return rel(op, text_cmp(gsv, a, la, b, lb, cs));
}

// The filter operand, converted once by convert_operand and then tested against many entries.
// vtype says which of ival, fval and text holds the value.
struct Operand {
  int vtype = VDB_TEXT;
  bool fits = true;  // the value can be stored in the field (indexes may answer)
  int64_t ival = 0;
  VFLOAT fval{};
  std::string text;
};

}  // namespace

// Keeps the pointer, not a copy, so the table must stay valid as long as filters may run.
void VDB_set_filter_ops(const VdbFilterOps *ops) { g_ops = ops; }

// --------------------------------------------------------------- values

int vdb_import_text(_GsvRec *gsv, int vtype, const char *text, uint8_t out[8], int *width) {
  if (!text) text = "";
  // Clearing first defines the bytes a shorter value does not fill, and makes blank DATE, XDATE
  // and FLOAT texts come out as zero bytes.
  std::memset(out, 0, 8);
  switch (vtype) {
    case VDB_SIGNED:
    case VDB_UNSIGNED: {
      long v = STR_atol(text);
      // Keeps the low 32 bits without a range check: -1 is stored as four FF bytes, whether the
      // type is signed or unsigned.
      VDBu_put_u32(out, (uint32_t)v);
      *width = 4;
      return 0;
    }
    case VDB_DATE:
    case VDB_XDATE: {
      *width = 4;
      const char *p = text;
      while (*p == ' ' || *p == '\t') p++;
      // A blank date is a valid value, stored as 0. VDBF_read_printed turns 0 back into an empty
      // text, so blanks survive a round trip.
      if (!*p) return 0;
      uint32_t v = 0;
      int rc = vtype == VDB_DATE ? VDATE_import(gsv, text, &v) : XDATE_import(gsv, text, &v);
      if (rc != 0) return MSG_FAIL;
      VDBu_put_u32(out, v);
      return 0;
    }
    case VDB_FLOAT: {
      *width = 8;
      const char *p = text;
      while (*p == ' ' || *p == '\t') p++;
      if (!*p) return 0;
      VFLOAT v;
      if (VFLOAT_import(gsv, text, &v) != 0) return MSG_FAIL;
      std::memcpy(out, v.b, 8);
      return 0;
    }
    default: {
      // At most 7 bytes are taken so that the cleared eighth ends the text. The width counts that
      // NUL: "abc" gives 4.
      size_t n = std::min<size_t>(std::strlen(text), 7);
      std::memcpy(out, text, n);
      *width = (int)n + 1;
      return 0;
    }
  }
}

int vdb_value_cmp(_GsvRec *gsv, const VdbField *f, const void *a, long alen, const void *b, long blen) {
  int vt = f->vtype();
  if (int_type(vt)) {
    // A field without a width of its own is taken as 4 bytes. The cap keeps the reads below within
    // a 32-bit value.
    int w = f->width > 0 ? std::min(f->width, 4) : 4;
    return cmp3(VDBu_dtol((const uint8_t *)a, w, vt), VDBu_dtol((const uint8_t *)b, w, vt));
  }
  // The lengths are not consulted here, so both values must be full 8-byte floats.
  if (vt == VDB_FLOAT) return VFLOAT_cmp(gsv, (const VFLOAT *)a, (const VFLOAT *)b);
  const char *sa = (const char *)a, *sb = (const char *)b;
  // A negative length means NUL-terminated. Otherwise the length is only an upper bound, and an
  // earlier NUL ends the text.
  long la = alen < 0 ? (long)std::strlen(sa) : (long)strnlen(sa, (size_t)alen);
  long lb = blen < 0 ? (long)std::strlen(sb) : (long)strnlen(sb, (size_t)blen);
  return text_cmp(gsv, sa, la, sb, lb, (f->flags & VDBF_F_CASE) != 0);
}

int vdb_read_bounded(_GsvRec *gsv, VDB *db, int fid, int64_t rec, uint8_t *buf, long size, long *len) {
  VdbField *f = db->cls->fmap[fid];
  // size must be at least 1, since one byte is kept for the closing NUL even when the entry is
  // empty.
  std::memset(buf, 0, (size_t)size);
  long n = VDBF_entry_size(gsv, db, fid, (long)rec);
  if (n < 0) return MSG_FAIL;
  // A longer entry is cut, not refused: 300 bytes into a buffer of 257 reads 256 and puts the NUL
  // at index 256.
  long want = std::min(n, size - 1);
  if (want > 0 && VDBF_read_entry(gsv, db, fid, (long)rec, buf, want) < 0) return MSG_FAIL;
  buf[want] = 0;
  *len = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)buf, (size_t)want) : want;
  return 0;
}

// -------------------------------------------------------------- printed

int VDBF_read_printed(_GsvRec *gsv, VDB *db, int fid, long rec, char *buf, int size, int flags) {
  if (!buf || size < 1) return MSG_FAIL;
  // The buffer holds an empty text from here on, so the early returns below leave something
  // printable behind.
  buf[0] = 0;
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  int k = f->kind();
  // A dispatch field prints the exported name of the entry's file, not the file's contents. This
  // branch comes before the record range check.
  if (k == VDB_DSP) {
    char name[IO_PATH_SIZE];
    int rc = VDBF_dispatch_fname(gsv, db, fid, rec, name, sizeof name);
    if (rc < 0) return rc;
    IO_fname_export(gsv, name, name);
    std::snprintf(buf, (size_t)size, "%s", name);
    return 0;
  }
  // Reads of these kinds are not limited by the table's record count, so the range check below
  // leaves them out.
  bool single = k == VDB_CNT || k == VDB_AUT || k == VDB_WRM || k == VDB_CMP || k == VDB_EXT;
  // A record outside the table prints as empty text with result 0; callers cannot tell it from an
  // empty value by the status.
  if (!single && (rec < 0 || rec >= db->tab[f->table].count)) return 0;
  int vt = f->vtype();
  if (int_type(vt) || vt == VDB_FLOAT) {
    uint8_t v[8] = {0};
    int w = vt == VDB_FLOAT ? 8 : (f->width > 0 ? std::min(f->width, 4) : 4);
    int rc = VDBF_read_entry(gsv, db, fid, rec, v, w);
    if (rc < 0) return rc;
    if (vt == VDB_FLOAT) {
      // The exported text whole ("ERR" for a bad number), or nothing and -2
      // when the buffer cannot hold it: a cut number would be another one.
      VFLOAT fv;
      std::memcpy(fv.b, v, 8);
      char t[64] = {0};
      VFLOAT_export(gsv, &fv, t, sizeof t);
      // The closing NUL needs room too: "3.25" is 4 characters, so a size of 4 fails and 5
      // succeeds.
      if ((int)std::strlen(t) >= size) return MSG_FAIL;
      std::memcpy(buf, t, std::strlen(t) + 1);
      return 0;
    }
    int64_t iv = VDBu_dtol(v, w, vt);
    if (vt == VDB_DATE || vt == VDB_XDATE) {
      // Zero is the stored form of a blank date and prints as empty text.
      if (iv == 0) return 0;
      if (vt == VDB_DATE) VDATE_export(gsv, nullptr, (VDATE)iv, buf, size);
      else XDATE_export(gsv, nullptr, (XDATE)iv, buf, size);
      return 0;
    }
    // The digit count follows the stored width, so 255 in a 2-byte field prints as "0x00FF".
    if (f->flags & VDBF_F_HEXDATA)
      std::snprintf(buf, (size_t)size, "0x%0*lX", 2 * w, (unsigned long)(uint32_t)iv);
    else if (vt == VDB_SIGNED)
      std::snprintf(buf, (size_t)size, "%ld", (long)(int32_t)iv);
    else
      std::snprintf(buf, (size_t)size, "%lu", (unsigned long)(uint32_t)iv);
    return 0;
  }
  long n = VDBF_entry_size(gsv, db, fid, rec);
  if (n < 0) return (int)n;
  // Only what the printed form can show is read (a damaged size column
  // may claim gigabytes).
  long maxb = (size - 3) / 2;
  // The hex form spends 2 bytes on "0x" and 1 on the NUL, then 2 per data byte: a size of 11 gives
  // maxb = 4, and 2 + 8 + 1 fills it exactly.
  n = std::min<long>(n, (f->flags & VDBF_F_HEXDATA) ? std::max<long>(maxb, 0) : size);
  // The extra zero byte keeps the vector non-empty when the entry has no bytes.
  std::vector<uint8_t> v((size_t)n + 1, 0);
  int rc = n > 0 ? VDBF_read_entry(gsv, db, fid, rec, v.data(), n) : 0;
  if (rc < 0) return rc;
  if (f->flags & VDBF_F_HEXDATA) {
    std::string out = "0x";
    for (long i = 0; i < n && i < maxb; i++) {
      char h[3];
      std::snprintf(h, sizeof h, "%02X", v[(size_t)i]);
      out += h;
    }
    std::snprintf(buf, (size_t)size, "%s", out.c_str());
    return 0;
  }
  long len = (long)strnlen((const char *)v.data(), (size_t)n);
  // n may equal size here, so one byte is given back for the NUL.
  len = std::min<long>(len, size - 1);
  std::memcpy(buf, v.data(), (size_t)len);
  buf[len] = 0;
  // Bit 2 of flags turns tabs and line breaks into spaces, which keeps the value on one line and
  // in one column.
  if (flags & 2)
    for (long i = 0; i < len; i++)
      if (buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n') buf[i] = ' ';
  return 0;
}

int VDBF_write_printed(_GsvRec *gsv, VDB *db, int fid, long rec, const char *text) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (!text) text = "";
  int k = f->kind();
  // For these kinds VDBF_blank_to_record has to succeed before the value is written; a failure
  // stops here with the value unwritten.
  if (k == VDB_FIX || k == VDB_VWD || k == VDB_IND) {
    int rc = VDBF_blank_to_record(gsv, db, fid, rec);
    if (rc < 0) return rc;
  }
  int vt = f->vtype();
  if (vt == VDB_TEXT) return VDBF_write_string(gsv, db, fid, rec, text);
  uint8_t v[8];
  int w = 0, result = 0;
  // A text that does not convert is reported, but the write still goes ahead with a zero value,
  // and result 1 tells the caller so.
  if (vdb_import_text(gsv, vt, text, v, &w) < 0) {
    if (vt == VDB_FLOAT) vdb_msg(gsv, 3, MN_VDBF_BAD_FLOAT, text, f->name.c_str());
    else vdb_msg(gsv, 3, MN_VDBF_BAD_DATE, text, f->name.c_str());
    std::memset(v, 0, sizeof v);
    result = 1;
  }
  int rc;
  if (vt == VDB_FLOAT) rc = VDBF_write_entry(gsv, db, fid, rec, v, 8);
  else rc = VDBF_write_integer(gsv, db, fid, rec, (long)VDBu_dtol(v, 4, vt == VDB_SIGNED ? VDB_SIGNED : VDB_UNSIGNED));
  // A nonzero status from the write wins over the conversion result, so 1 from a bad text shows
  // only when the write itself returned 0.
  return rc < 0 ? rc : (rc > 0 ? rc : result);
}

// ---------------------------------------------------------------- filters

int VDBu_filter_test(_GsvRec *gsv, int op, int vtype, int width, const void *operand, const void *entry) {
  const VdbFilterOps *o = g_ops;
  switch (vtype) {
    case VDB_SIGNED: {
      // For integer and date types the operand must point to a long, while the entry is raw stored
      // bytes of the given width. test_entry prepares the operand that way.
      long a = (long)VDBu_dtol((const uint8_t *)entry, width, VDB_SIGNED), b = *(const long *)operand;
      return o && o->inttest ? o->inttest(gsv, op, a, b) : rel(op, cmp3(a, b));
    }
    case VDB_UNSIGNED: {
      unsigned long a = (unsigned long)VDBu_dtol((const uint8_t *)entry, width, VDB_UNSIGNED);
      unsigned long b = (unsigned long)*(const long *)operand;
      return o && o->uinttest ? o->uinttest(gsv, op, a, b) : rel(op, cmp3((int64_t)a, (int64_t)b));
    }
    case VDB_DATE:
    case VDB_XDATE: {
      // Dates are read as 4 bytes whatever width is passed, so the entry must have 4 readable
      // bytes.
      uint32_t a = (uint32_t)VDBu_dtol((const uint8_t *)entry, 4, VDB_UNSIGNED);
      uint32_t b = (uint32_t)*(const long *)operand;
      auto fn = vtype == VDB_DATE ? (o ? o->datetest : nullptr) : (o ? o->xdatetest : nullptr);
      return fn ? fn(gsv, op, a, b) : rel(op, cmp3(a, b));
    }
    case VDB_FLOAT:
      // Entry first, operand second, as in the other tests: "greater" means that the entry is
      // greater than the operand.
      if (o && o->floattest) return o->floattest(gsv, op, (const VFLOAT *)entry, (const VFLOAT *)operand);
      return rel(op, VFLOAT_cmp(gsv, (const VFLOAT *)entry, (const VFLOAT *)operand));
    default: {
      const char *a = (const char *)entry, *b = (const char *)operand;
      // A positive width bounds the entry, so a fixed-width text may fill its column without a
      // NUL. With a width of 0 or less the NUL decides, so empty texts must arrive NUL-terminated.
      int la = width > 0 ? (int)strnlen(a, (size_t)width) : -1;
      return o && o->strtest ? o->strtest(gsv, op, a, b, la, -1) : fallback_strtest(gsv, op, a, b, la, -1);
    }
  }
}

static bool is_filter_op(_GsvRec *gsv, int op) {
  if (g_ops && g_ops->isfilter) return g_ops->isfilter(gsv, op) != 0;
  // Only the low byte is looked at, so the Not and Case modifiers do not affect whether an
  // operator is accepted.
  int k = op & 0xFF;
  return k >= 23 && k <= 34;
}

// Gives the operator's name for the messages of the filter functions; the built-in list covers 23
// to 27 and anything else shows as "?".
static const char *op_name(_GsvRec *gsv, int op) {
  if (g_ops && g_ops->name) return g_ops->name(gsv, op);
  static const char *n[] = {"=", ">", "<", ">=", "<="};
  int k = op & 0xFF;
  return (k >= 23 && k <= 27) ? n[k - 23] : "?";
}

namespace {

// Converts the operand text by the field's value type.
int convert_operand(_GsvRec *gsv, VdbField *f, const char *text, Operand *o, std::vector<uint8_t> *bytes) {
  o->vtype = f->vtype();
  int w = 0;
  uint8_t v[8];
  switch (o->vtype) {
    case VDB_SIGNED:
    case VDB_UNSIGNED:
      // A number is not rejected here. Whether it suits the field's width is settled below through
      // fits.
      o->ival = STR_atol(text);
      break;
    case VDB_DATE:
    case VDB_XDATE:
      if (vdb_import_text(gsv, o->vtype, text, v, &w) < 0) return vdb_msg(gsv, 2, MN_VDBF_BAD_DATE_OPERAND, text, f->name.c_str());
      o->ival = VDBu_get_u32(v);
      break;
    case VDB_FLOAT:
      if (vdb_import_text(gsv, o->vtype, text, v, &w) < 0) return vdb_msg(gsv, 2, MN_VDBF_BAD_FLOAT_OPERAND, text, f->name.c_str());
      std::memcpy(o->fval.b, v, 8);
      break;
    default:
      o->text = text;
      break;
  }
  // The operand in stored form, for comparisons with index entries.
  bytes->assign(8, 0);
  if (int_type(o->vtype)) {
    // A value outside the field's range has no stored form: the indexes
    // cannot place it, the scan compares it as it is.
    int fw = f->width > 0 ? std::min(f->width, 4) : 4;
    // With a width of 1 the signed range is -128 to 127 and the unsigned one 0 to 255. The shifts
    // are done in 64 bits, so a width of 4 does not overflow.
    int64_t lo = o->vtype == VDB_SIGNED ? -(int64_t(1) << (8 * fw - 1)) : 0;
    int64_t hi = o->vtype == VDB_SIGNED ? (int64_t(1) << (8 * fw - 1)) - 1 : (int64_t(1) << (8 * fw)) - 1;
    // The range test comes first, so the value is converted only when it fits. An operand of 300
    // on a 1-byte unsigned field clears fits, and VDBF_filter goes straight to the scan.
    o->fits = o->ival >= lo && o->ival <= hi && VDBu_ltod(o->ival, bytes->data(), fw, o->vtype) == 0;
  } else if (o->vtype == VDB_FLOAT) {
    std::memcpy(bytes->data(), o->fval.b, 8);
  } else {
    bytes->assign(o->text.begin(), o->text.end());
    // The stored form of a text operand includes its NUL, and the length handed to the index
    // search counts it.
    bytes->push_back(0);
  }
  return 0;
}

int test_entry(_GsvRec *gsv, int op, VdbField *f, const Operand &o, const uint8_t *entry, int width) {
  switch (o.vtype) {
    case VDB_SIGNED:
    case VDB_UNSIGNED:
    case VDB_DATE:
    case VDB_XDATE: {
      // VDBu_filter_test reads integer operands through a long pointer. The copy matters because
      // int64_t and long need not have the same size.
      long b = (long)o.ival;
      return VDBu_filter_test(gsv, op, o.vtype, width, &b, entry);
    }
    case VDB_FLOAT:
      return VDBu_filter_test(gsv, op, o.vtype, 8, &o.fval, entry);
    default:
      return VDBu_filter_test(gsv, op, VDB_TEXT, width, o.text.c_str(), entry);
  }
}

// Only sets bits, so the vector must start out cleared. Bit 10 lands in byte 1 with mask 4.
void setbit(uint8_t *bits, long i) { bits[i >> 3] |= (uint8_t)(1u << (i & 7)); }

bool same_bytes(const uint8_t *a, const uint8_t *b, int w) {
  switch (w) {
    case 1: return a[0] == b[0];
    case 2: return a[0] == b[0] && a[1] == b[1];
    case 4: {
      uint32_t x, y;
      // Copying to locals avoids an unaligned 32-bit read. Only equality is asked, so byte order
      // does not matter.
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      return x == y;
    }
    default: return std::memcmp(a, b, (size_t)w) == 0;
  }
}

// The driver filter over [first, end) into `out` (cleared by the caller).
int driver_filter(_GsvRec *gsv, VDB *db, VdbField *f, long first, long end, int op, const Operand &o, uint8_t *out,
                  uint8_t *buf, long bufsize) {
  int k = f->kind();
  if (k == VDB_CNT || k == VDB_AUT || k == VDB_WRM) {
    uint8_t v[257];
    long len;
    // These kinds have one value for the whole field. It is read once at record 0, and the outcome
    // is applied to the entire range.
    if (vdb_read_bounded(gsv, db, f->id, 0, v, sizeof v, &len) < 0) return MSG_FAIL;
    if (test_entry(gsv, op, f, o, v, f->vtype() == VDB_TEXT ? (int)len : f->width))
      for (long i = first; i < end; i++) setbit(out, i - first);
    return 0;
  }
  if (k == VDB_FIX) {
    // A test depends on the entry's bytes alone: a run of equal entries
    // (a column of flags or levels is mostly one value) is tested once.
    long per = std::max<long>(1, std::min<long>(bufsize / f->width, 128));
    // Kept outside the chunk loop, so a run of equal entries that crosses a chunk border is still
    // tested once.
    std::vector<uint8_t> last((size_t)f->width);
    bool have = false;
    int pass = 0;
    for (long s = first; s < end; s += per) {
      long n = std::min(per, end - s);
      // A chunk has to fit in buf: 8192 bytes at width 100 allow 81 entries, while width 4 would
      // allow 2048 and is held to 128.
      if (VDBF_read_column(gsv, db, f->id, s, s + n, buf, bufsize) < 0) return MSG_FAIL;
      for (long i = 0; i < n; i++) {
        const uint8_t *e = buf + i * f->width;
        if (!have || !same_bytes(e, last.data(), f->width)) {
          pass = test_entry(gsv, op, f, o, e, f->width);
          std::memcpy(last.data(), e, (size_t)f->width);
          have = true;
        }
        if (pass) setbit(out, s + i - first);
      }
    }
    return 0;
  }
  if (k == VDB_IND) {
    VdbField *ref = db->cls->fmap[f->ref_id];
    long nref = (long)db->tab[ref->table].count;
    // Record 0 of the referenced table is not a target, so a table with no more than that record
    // leaves the output empty.
    if (nref <= 1) return 0;
    std::vector<uint8_t> match((size_t)(nref + 7) / 8, 0);
    // Tests the referenced table once and keeps the outcome as bits, so the loop below needs only
    // the record number of each row. buf can be shared because that loop does not use it.
    if (driver_filter(gsv, db, ref, 1, nref, op, o, match.data(), buf, bufsize) < 0) return MSG_FAIL;
    for (long r = first; r < end; r++) {
      int64_t rn;
      if (vdb_read_int(gsv, db, f->rn_id, r, &rn) < 0) return MSG_FAIL;
      // Bit 0 of match stands for record 1, hence rn - 1: a link to record 10 looks at bit 9, byte
      // 1, mask 2. A link that is 0 or out of range does not pass, even under Not.
      if (rn >= 1 && rn < nref && (match[(size_t)(rn - 1) >> 3] & (1u << ((rn - 1) & 7)))) setbit(out, r - first);
    }
    return 0;
  }
  if (k == VDB_VWD) {
    // Chunks of 128 entries: the OF and SZ columns in one read each, and
    // the entries' bytes in one read when they lie close together.
    VdbField *fo = db->cls->fmap[f->of_id], *fs = db->cls->fmap[f->sz_id];
    // Sized for offset and size columns of at most 4 bytes per entry.
    uint8_t ofb[128 * 4], szb[128 * 4];
    std::vector<uint8_t> span;
    uint8_t v[257];
    for (long s = first; s < end; s += 128) {
      long m = std::min<long>(128, end - s);
      if (VDBF_read_column(gsv, db, fo->id, s, s + m, ofb, sizeof ofb) < 0 ||
          VDBF_read_column(gsv, db, fs->id, s, s + m, szb, sizeof szb) < 0)
        return MSG_FAIL;
      int64_t lo = INT64_MAX, hi = 0;
      std::vector<int64_t> ofs((size_t)m), szs((size_t)m);
      for (long i = 0; i < m; i++) {
        ofs[(size_t)i] = VDBu_dtol(ofb + i * fo->width, fo->width, VDB_UNSIGNED);
        szs[(size_t)i] = VDBu_dtol(szb + i * fs->width, fs->width, VDB_UNSIGNED);
        // An offset or size of 0 marks an empty entry. It must stay out of the extent, or an
        // offset of 0 would pull lo down to the start of the file.
        if (ofs[(size_t)i] != 0 && szs[(size_t)i] != 0) {
          lo = std::min(lo, ofs[(size_t)i]);
          hi = std::max(hi, ofs[(size_t)i] + szs[(size_t)i]);
        }
      }
      // Entries at 100 (20 bytes) and 500 (40 bytes) give lo = 100 and hi = 540, so one read of
      // 440 bytes serves both. If the whole chunk is empty, hi stays 0 and nothing is read.
      bool one = hi > lo && hi - lo <= 65536;
      if (one) {
        span.resize((size_t)(hi - lo));
        if (vdb_ct_read(gsv, db, &db->vwd[f->vwd], f->file.offset + lo, (long)(hi - lo), span.data()) < 0) return MSG_FAIL;
      }
      for (long i = 0; i < m; i++) {
        long len = 0;
        int64_t of = ofs[(size_t)i], sz = szs[(size_t)i];
        // Clearing removes the previous entry's bytes. It also gives empty entries a zero value
        // and keeps a NUL after the at most 256 bytes copied in.
        std::memset(v, 0, sizeof v);
        if (of != 0 && sz != 0) {
          // Only the first 256 bytes of an entry take part in the test.
          long n = (long)std::min<int64_t>(sz, 256);
          if (one) {
            std::memcpy(v, span.data() + (of - lo), (size_t)n);
          } else if (vdb_ct_read(gsv, db, &db->vwd[f->vwd], f->file.offset + of, n, v) < 0) {
            return MSG_FAIL;
          }
          len = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)v, (size_t)n) : n;
        }
        if (test_entry(gsv, op, f, o, v, f->vtype() == VDB_TEXT ? (int)len : f->width)) setbit(out, s + i - first);
      }
    }
    return 0;
  }
  if (k == VDB_EXT) {
    uint8_t v[257];
    for (long r = first; r < end; r++) {
      long len;
      // External values are fetched record by record, and the first failing read ends the filter.
      if (vdb_read_bounded(gsv, db, f->id, r, v, sizeof v, &len) < 0) return MSG_FAIL;
      if (test_entry(gsv, op, f, o, v, f->vtype() == VDB_TEXT ? (int)len : f->width)) setbit(out, r - first);
    }
    return 0;
  }
  return vdb_msg(gsv, 2, MN_VDBF_UNSUPPORTED, "filter", db->fname.c_str(), f->name.c_str(), k);
}

}  // namespace

int VDBF_filter(_GsvRec *gsv, VDB *db, int fid, long first, long end, int op, const char *operand, uint8_t *bits,
                void *buf, long bufsize, int combine) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  if (!is_filter_op(gsv, op)) return vdb_msg(gsv, 2, MN_VDBF_NOT_FILTER, op_name(gsv, op));
  Operand o;
  std::vector<uint8_t> obytes;
  // A null operand is treated as an empty text, which means 0 or blank for the typed fields.
  if (convert_operand(gsv, f, operand ? operand : "", &o, &obytes) < 0) return vdb_msg(gsv, 2, MN_VDBF_FILTER, op_name(gsv, op));
  int k = f->kind();
  // The column scan needs room for at least one whole entry, so this is refused before any bits
  // are touched.
  if (k == VDB_FIX && f->width > bufsize) return vdb_msg(gsv, 2, MN_VDBF_WIDE, f->width, bufsize);
  bool single = k == VDB_CNT || k == VDB_AUT || k == VDB_WRM;
  if (!single) end = std::min<long>(end, (long)db->tab[f->table].count);
  // Bit 0 belongs to the adjusted first: a range of -5 to 10 yields 10 bits starting at record 0.
  if (first < 0) first = 0;
  long nbits = std::max<long>(0, end - first);
  size_t nbytes = (size_t)(nbits + 7) / 8;
  std::vector<uint8_t> tmp;
  uint8_t *out = bits;
  // Combine mode 5 replaces the caller's bits and works on them directly. Other modes need the old
  // bits for the merge, so the result is built aside, and a failed scan leaves the caller's vector
  // as it was.
  if (combine != 5) {
    tmp.assign(nbytes ? nbytes : 1, 0);
    out = tmp.data();
  } else if (nbytes) {
    std::memset(bits, 0, nbytes);
  }
  if (nbits > 0) {
    int answer = 1;
    // Tries the value indexes first. answer drops to 0 when they have filled the bits; if it stays
    // nonzero, or the operand does not fit the field, the entries are scanned.
    int rc = o.fits ? vdbx_filter_index(gsv, db, f, first, end, op, obytes.data(), (long)obytes.size(), out, &answer) : 0;
    if (rc < 0) return vdb_msg(gsv, 2, MN_VDBF_FILTER, op_name(gsv, op));
    if (answer != 0) {
      std::vector<uint8_t> own;
      uint8_t *b = (uint8_t *)buf;
      // A missing or very small buffer is replaced by a private one of 8192 bytes; the caller's
      // pointer is then not used.
      if (!b || bufsize < 256) {
        own.assign(8192, 0);
        b = own.data();
        bufsize = (long)own.size();
      }
      if (driver_filter(gsv, db, f, first, end, op, o, out, b, bufsize) < 0)
        return vdb_msg(gsv, 2, MN_VDBF_FILTER, op_name(gsv, op));
    }
  }
  // With an empty range there is nothing to merge, and the caller's bits stay unchanged.
  if (combine != 5 && nbits > 0 && BIT_merge(gsv, bits, out, (uint32_t)nbits, combine) < 0)
    return vdb_msg(gsv, 2, MN_VDBF_FILTER, op_name(gsv, op));
  return 0;
}

// Answers from the value indexes alone, without scanning entries. Result 0 means *answer holds the
// verdict, 1 that the indexes could not decide, and a failure is reported.
int VDBF_filter_fast(_GsvRec *gsv, VDB *db, int fid, int op, const char *operand, int *answer) {
  *answer = 1;
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MN_VDB_BAD_FID;
  Operand o;
  std::vector<uint8_t> obytes;
  if (convert_operand(gsv, f, operand ? operand : "", &o, &obytes) < 0) return vdb_msg(gsv, 2, MN_VDBF_FAST, op_name(gsv, op));
  if (!o.fits) return 1;
  // At least 1, so that the bit vector has a byte even for an empty table.
  long n = std::max<long>(1, (long)db->tab[f->table].count);
  std::vector<uint8_t> bits((size_t)(n + 7) / 8, 0);
  int ans = 1;
  if (vdbx_filter_index(gsv, db, f, 0, n, op, obytes.data(), (long)obytes.size(), bits.data(), &ans) < 0)
    return vdb_msg(gsv, 2, MN_VDBF_FAST, op_name(gsv, op));
  if (ans != 0) return 1;
  // 16384: every entry passes, 0: none, else -1 (some).
  long cnt = 0;
  // For 10 records, 10 set bits give 16384, none give 0, and 3 give -1.
  for (long i = 0; i < n; i++) cnt += (bits[(size_t)i >> 3] >> (i & 7)) & 1;
  *answer = cnt == n ? 16384 : (cnt == 0 ? 0 : -1);
  return 0;
}
