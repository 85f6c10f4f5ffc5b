// fwi.cpp - word index fields: aux widths, the FWIDX header entries and
// cluster status. Formats: fwi.h.
#include "engine/index/fwi.h"

#include <algorithm>
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/storage/vdb.h"

namespace {

// Access to the small bookkeeping fields of a word index: aux array widths, the fixed FWIDX header
// entries, and whether a cluster field can be used. The stamp functions share ReadStamp and
// WriteStamp, which split a 32-bit value over two neighbouring entries, and everything stored in
// FWIDX passes through ReadEntry and WriteEntry. Fields are looked up by name on each call, so
// nothing is cached between calls. Reading tolerates entries not yet written, while writing needs
// the FWIDX field to exist.
constexpr int kStampDdd = 3, kStampDid = 5, kCharsetEntry = 7;

int FwIdx(_GsvRec *gsv, VDB *db) {
  int fid = VDBN_id_quiet(gsv, db, "FWIDX");
  return fid >= 0 ? fid : -1;
}

// Reads FWIDX entry `e` (3 bytes); 1 when it is missing.
int ReadEntry(_GsvRec *gsv, VDB *db, int fid, long e, uint8_t *b) {
  if (VDBF_num_entries(gsv, db, fid) <= e) return 1;
  return VDBF_read_entry(gsv, db, fid, e, b, FWIDX_ENTRY) < 0 ? MSG_FAIL : 0;
}

// Extends FWIDX with null entries so that entry `e` exists, then writes it.
int WriteEntry(_GsvRec *gsv, VDB *db, int fid, long e, const uint8_t *b) {
  // With only entry 0 present, writing entry 3 first appends null entries 1 and 2, so the
  // accelerator headers read as zero until a tree is built.
  for (long n = VDBF_num_entries(gsv, db, fid); n < e; n++) {
    static const uint8_t zero[FWIDX_ENTRY] = {};
    if (VDBF_write_entry(gsv, db, fid, n, zero, FWIDX_ENTRY) < 0) return MSG_FAIL;
  }
  return VDBF_write_entry(gsv, db, fid, e, b, FWIDX_ENTRY) < 0 ? MSG_FAIL : 0;
}

// A missing field or entry gives stamp 0 with result 0; only a failed read is negative, so callers
// cannot tell an absent stamp from a stored 0.
int ReadStamp(_GsvRec *gsv, VDB *db, int k, uint32_t *stamp) {
  *stamp = 0;
  int fid = FwIdx(gsv, db);
  if (fid < 0) return 0;
  uint8_t hi[3], lo[3];
  int a = ReadEntry(gsv, db, fid, k, hi);
  if (a != 0) return a < 0 ? a : 0;
  int b = ReadEntry(gsv, db, fid, k + 1, lo);
  if (b != 0) return b < 0 ? b : 0;
  *stamp = (uint32_t)(hi[1] | hi[2] << 8) << 16 | (uint32_t)(lo[1] | lo[2] << 8);
  return 0;
}

int WriteStamp(_GsvRec *gsv, VDB *db, int k, uint32_t stamp) {
  int fid = FwIdx(gsv, db);
  if (fid < 0) return MSG_FAIL;
  // Stamp 0x12345678 becomes 00 34 12 in entry k and 00 78 56 in entry k + 1.
  uint8_t hi[3] = {0, (uint8_t)(stamp >> 16), (uint8_t)(stamp >> 24)};
  uint8_t lo[3] = {0, (uint8_t)stamp, (uint8_t)(stamp >> 8)};
  if (WriteEntry(gsv, db, fid, k, hi) < 0) return MSG_FAIL;
  return WriteEntry(gsv, db, fid, k + 1, lo);
}

// The names of an aux field and of its width field, by `which` (0
// location, 1 qualify): the current names, then those of older indexes.
struct AuxNames {
  const char *field, *width, *oldField, *oldWidth;
};
constexpr AuxNames kAuxNames[2] = {{"Location", "Location_Bytes", "FWAUX0", "FWAUX0SIZE"},
                                   {"Qualify", "Qualify_Bytes", "FWAUX1", "FWAUX1SIZE"}};

// Any nonzero `which` selects qualify.
const AuxNames& AuxNamesOf(int which) { return kAuxNames[which ? 1 : 0]; }

}  // namespace

int FW_access_fwaux(_GsvRec *gsv, VDB *db, int which, int *fid, int *width) {
  *fid = -1;
  *width = 0;
  const AuxNames& an = AuxNamesOf(which);
  const char* wname = an.width;
  int f = VDBN_id_quiet(gsv, db, an.field);
  if (f < 0) {
    f = VDBN_id_quiet(gsv, db, an.oldField);
    if (f < 0) return 0;
    // The width must come from the same generation of names as the field, so an old field never
    // pairs with a current width name.
    wname = an.oldWidth;
  }
  int wf = VDBN_id_quiet(gsv, db, wname);
  long w = 0;
  if (wf >= 0 && VDBF_num_entries(gsv, db, wf) == 0) return 0;  // never written: absent
  // An array whose width field is missing or unreadable is an error, not an absent array, since
  // its values could not be split. The outputs still hold -1 and 0 then.
  if (wf < 0 || VDBF_read_integer(gsv, db, wf, 0, &w) < 0 || w < 0 || w > 4)
    return MSG_message(gsv, MC_ERROR, MN_FW_AUX_WIDTH, wname);
  if (w == 0) return 0;
  *fid = f;
  *width = (int)w;
  return 0;
}

// Only the first width field found is written, the current name before the older. `width` must be
// within 0..4, or FW_access_fwaux reports an error on reading it.
int FW_write_fwaux_width(_GsvRec *gsv, VDB *db, int which, int width) {
  const AuxNames& an = AuxNamesOf(which);
  for (const char* name : {an.width, an.oldWidth}) {
    int wf = VDBN_id_quiet(gsv, db, name);
    if (wf >= 0) return VDBF_write_integer(gsv, db, wf, 0, width) < 0 ? MSG_FAIL : 0;
  }
  return 0;
}

int FW_read_numdocs(_GsvRec *gsv, VDB *db, long *count) {
  *count = 0;
  int fid = FwIdx(gsv, db);
  if (fid < 0) return MSG_FAIL;
  uint8_t b[3];
  int rc = ReadEntry(gsv, db, fid, 0, b);
  if (rc < 0) return rc;
  // Bytes 00 2C 01 give 44 + 256 = 300. A missing entry leaves the count at 0 and still succeeds,
  // unlike a missing FWIDX.
  if (rc == 0) *count = b[1] | b[2] << 8;
  return 0;
}

int FW_write_numdocs(_GsvRec *gsv, VDB *db, long count) {
  int fid = FwIdx(gsv, db);
  if (fid < 0) return MSG_FAIL;
  // Only the low 16 bits are stored, so the caller must keep the count within 0..65535.
  uint8_t b[3] = {0, (uint8_t)count, (uint8_t)(count >> 8)};
  return WriteEntry(gsv, db, fid, 0, b);
}

int FW_read_dddstamp(_GsvRec *gsv, VDB *db, uint32_t *stamp) { return ReadStamp(gsv, db, kStampDdd, stamp); }
int FW_write_dddstamp(_GsvRec *gsv, VDB *db, uint32_t stamp) { return WriteStamp(gsv, db, kStampDdd, stamp); }
int FW_read_didstamp(_GsvRec *gsv, VDB *db, uint32_t *stamp) { return ReadStamp(gsv, db, kStampDid, stamp); }

int FW_write_didstamp(_GsvRec *gsv, VDB *db, uint32_t stamp, const char *charset) {
  if (WriteStamp(gsv, db, kStampDid, stamp) < 0) return MSG_FAIL;
  uint8_t cs[3] = {};
  // "utf8" is stored as "utf"; a shorter name is padded with zeros, and a null one leaves three
  // zeros.
  if (charset) std::memcpy(cs, charset, std::min<size_t>(std::strlen(charset), sizeof cs));  // not terminated
  return WriteEntry(gsv, db, FwIdx(gsv, db), kCharsetEntry, cs);
}

int FW_access_cluster(_GsvRec *gsv, VDB *db, const char *name) {
  int fid = VDBN_id_quiet(gsv, db, name);
  if (fid < 0) return FW_CLUSTER_ABSENT;
  int wf = VDBN_id_quiet(gsv, db, "FWWORD");
  long n = VDBF_num_entries(gsv, db, fid);
  // A cluster lists every word once, so a count different from FWWORD's means it does not belong
  // to the present word list.
  if (wf < 0 || n != VDBF_num_entries(gsv, db, wf)) return FW_CLUSTER_ABSENT;
  if ((VDBF_type(gsv, db, fid) & 0x0F) == 1) return FW_CLUSTER_UNSORTED;
  // A single word's cluster rightly holds just the value 0, so the unfilled test needs two
  // entries.
  if (n >= 2) {
    long a = 0, b = 0;
    if (VDBF_read_integer(gsv, db, fid, 0, &a) < 0) return FW_CLUSTER_ABSENT;
    if (a == -1) return FW_CLUSTER_ABSENT;
    if (VDBF_read_integer(gsv, db, fid, 1, &b) < 0) return FW_CLUSTER_ABSENT;
    // Two zeros cannot occur in a filled cluster: entry 0 is listed once, and the second value
    // names another entry.
    if (a == 0 && b == 0) return FW_CLUSTER_UNSORTED;
  }
  return fid;
}

// Leaves out the count and content checks of FW_access_cluster, because the inverter asks before
// any word or cluster value is written.
int FW_access_cluster_new(_GsvRec *gsv, VDB *db, const char *name) {
  int fid = VDBN_id_quiet(gsv, db, name);
  if (fid < 0) return FW_CLUSTER_ABSENT;
  if ((VDBF_type(gsv, db, fid) & 0x0F) == 1) return FW_CLUSTER_UNSORTED;
  return fid;
}
