/*
** The word-index pack PPCK: a partition's word index without its deleted
** documents, written into a new word index.
**
** Every word keeps its entry number (a word whose documents were all
** deleted stays, with the empty pack record), so cluster values copy
** unchanged; postings are packed with the renumbering table (a kept
** document's number less the deleted documents before it). NUMWORDS
** keeps the kept documents' entries. Postings of documents the partition
** does not hold (past its count, or past the deleted list) are dropped
** as damage. Zones are packed too, but only zones
** with a document left are written, renumbered one after another. The
** header gets the search accelerator, the kept document count and the
** new stamps.
**
** The input is only read. The output is committed on success; on failure
** its writes stay uncommitted for the caller to discard or delete.
*/
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwdrv.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/storage/vdb.h"

namespace {

const uint32_t kOpenInput = VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB;
const int kWordSize = 260;
const char* const kClusterFields[] = {"CASEDEX", "STEMDEX", "SOUNDEX"};

struct Run {
  PpckArgs* a;
  uint32_t flags;
  VDB* in = nullptr;
  FwDid inDid{}, outDid{};
  long docs = 0, kept = 0;
  uint16_t* delta = nullptr;
};

bool is_deleted(const uint8_t* v, long d) { return v[d >> 3] & (1u << (d & 7)); }

int open_both(_GsvRec* gsv, Run& r) {
  char name[IO_PATH_SIZE];
  STR_sprintf(gsv, name, IO_PATH_SIZE, "%s", r.a->input ? r.a->input : "");
  IO_add_extension(gsv, name, "did", 0);
  if (!r.a->output_db) return MSG_message(gsv, MC_ERROR, MN_MRG_NO_OUTPUT);
  if (!r.a->deleted) return MSG_message(gsv, MC_ERROR, MN_PPCK_NO_DELETED, name);
  if (VDB_open(gsv, &r.in, name, kOpenInput) < 0 || !r.in) {
    r.in = nullptr;
    return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_OPEN, name);
  }
  if (VDBN_id(gsv, r.in, "FWWORD") < 0 || VDBN_id(gsv, r.a->output_db, "FWWORD") < 0)
    return MSG_FAIL;
  if (FwDid_init(gsv, &r.inDid, r.in, nullptr, 1) < 0) return MSG_FAIL;
  if (FW_read_numdocs(gsv, r.in, &r.docs) < 0) return MSG_FAIL;
  if (r.a->deleted_docs > 0 && r.a->deleted_docs < r.docs) r.docs = r.a->deleted_docs;
  r.kept = r.docs;
  bool keep = r.flags & PPCK_KEEP_PLACES;
  for (long d = 0; d < r.docs && !keep; d++)
    if (is_deleted(r.a->deleted, d)) r.kept--;
  r.delta = FwDelta_init(gsv, keep ? nullptr : r.a->deleted, (uint32_t)r.docs);
  return r.delta ? 0 : MSG_FAIL;
}

/* The output's aux widths follow the input's. */
int copy_widths(_GsvRec* gsv, Run& r) {
  VDB* out = r.a->output_db;
  for (const char* f : {"Qualify_Bytes", "Location_Bytes"}) {
    int fi = VDBN_id_quiet(gsv, r.in, f), fo = VDBN_id_quiet(gsv, out, f);
    if (fi < 0 || fo < 0 || VDBF_num_entries(gsv, r.in, fi) <= 0) continue;
    long w = 0;
    if (VDBF_read_integer(gsv, r.in, fi, 0, &w) < 0 || VDBF_write_integer(gsv, out, fo, 0, w) < 0)
      return MSG_FAIL;
  }
  return FwDid_init(gsv, &r.outDid, out, nullptr, 1);
}

int copy_numwords(_GsvRec* gsv, Run& r) {
  int fi = VDBN_id_quiet(gsv, r.in, "NUMWORDS"),
      fo = VDBN_id_quiet(gsv, r.a->output_db, "NUMWORDS");
  if (fi < 0 || fo < 0) return 0;
  long n = std::min(VDBF_num_entries(gsv, r.in, fi), r.docs), at = 0;
  for (long d = 0; d < n; d++) {
    if (is_deleted(r.a->deleted, d) && !(r.flags & PPCK_KEEP_PLACES)) continue;
    long v = 0;
    if (VDBF_read_integer(gsv, r.in, fi, d, &v) < 0 ||
        VDBF_write_integer(gsv, r.a->output_db, fo, at++, v) < 0)
      return MSG_FAIL;
  }
  return 0;
}

/* Packs entry `e` of the input (word or zone) into the buffer `w`; the
** number of documents kept, or -2. */
long pack_entry(_GsvRec* gsv, Run& r, FwWrd* w, long e, bool span) {
  FwWrd_reset(w);
  w->entry = (int32_t)e;
  w->span = span;
  const FwDrv* drv = span ? &FwDrvWct : r.inDid.drv;
  if (drv->read(gsv, &r.inDid, w, 3) < 0) return MSG_FAIL;
  return span ? drv->zone_pack(gsv, &r.inDid, w, r.a->deleted, r.delta)
              : drv->pack(gsv, &r.inDid, w, r.a->deleted, r.delta);
}

int pack_words(_GsvRec* gsv, Run& r) {
  VDB* out = r.a->output_db;
  int wi = VDBN_id(gsv, r.in, "FWWORD"), wo = VDBN_id(gsv, out, "FWWORD");
  int ci[3], co[3];
  for (int c = 0; c < 3; c++) {
    ci[c] = (r.flags & (1u << c)) ? FW_access_cluster(gsv, r.in, kClusterFields[c]) : -1;
    co[c] = ci[c] >= 0 ? FW_access_cluster_new(gsv, out, kClusterFields[c]) : -1;
  }
  long n = VDBF_num_entries(gsv, r.in, wi);
  for (long e = 0; e < n; e++) {
    char word[kWordSize] = {};
    if (VDBF_read_entry(gsv, r.in, wi, e, word, kWordSize - 3) < 0) return MSG_FAIL;
    FwWrd w;
    long rc = pack_entry(gsv, r, &w, e, false);
    if (rc >= 0) rc = FwWrd_write(gsv, &r.outDid, &w, e, wo, word);
    FwWrd_clear(gsv, &w);
    if (rc < 0) return MSG_FAIL;
    for (int c = 0; c < 3; c++) {
      if (co[c] < 0) continue;
      long v = 0;
      if (VDBF_read_integer(gsv, r.in, ci[c], e, &v) < 0 ||
          VDBF_write_integer(gsv, out, co[c], e, v) < 0)
        return MSG_FAIL;
    }
  }
  return 0;
}

int pack_zones(_GsvRec* gsv, Run& r) {
  VDB* out = r.a->output_db;
  int zi = VDBN_id_quiet(gsv, r.in, "FWZONE"), zo = VDBN_id_quiet(gsv, out, "FWZONE");
  if (zi < 0 || zo < 0 || r.inDid.zoneFid < 0 || r.outDid.zoneFid < 0) return 0;
  long n = VDBF_num_entries(gsv, r.in, zi), at = 0;
  for (long e = 0; e < n; e++) {
    char name[kWordSize] = {};
    if (VDBF_read_entry(gsv, r.in, zi, e, name, kWordSize - 3) < 0) return MSG_FAIL;
    FwWrd w;
    long rc = pack_entry(gsv, r, &w, e, true);
    if (rc > 0) rc = FwWrd_write(gsv, &r.outDid, &w, at++, zo, name);
    FwWrd_clear(gsv, &w);
    if (rc < 0) return MSG_FAIL;
  }
  return 0;
}

int run(_GsvRec* gsv, Run& r) {
  if (open_both(gsv, r) < 0 || copy_widths(gsv, r) < 0) return MSG_FAIL;
  if ((r.flags & PPCK_NUMWORDS) && copy_numwords(gsv, r) < 0) return MSG_FAIL;
  if (pack_words(gsv, r) < 0 || pack_zones(gsv, r) < 0) return MSG_FAIL;
  VDB* out = r.a->output_db;
  if ((r.flags & PPCK_ACCEL) && FwAccl_create(gsv, out, (int)(r.flags & FW_CLUSTER_STEM)) < 0)
    return MSG_FAIL;
  if (FW_write_dddstamp(gsv, out, r.a->ddd_stamp) < 0 ||
      FW_write_didstamp(gsv, out, r.a->did_stamp, STR_cs(gsv)->name) < 0 ||
      FW_write_numdocs(gsv, out, r.kept) < 0)
    return MSG_FAIL;
  return VDB_commit(gsv, out, 0) < 0 ? MSG_FAIL : 0;
}

}  // namespace

int PPCK_startup(_GsvRec*, PpckArgs*) { return 0; }
int PPCK_shutdown(_GsvRec*, PpckArgs*) { return 0; }

int PPCK_driver(_GsvRec* gsv, PpckArgs* a) {
  if (!a) return MSG_FAIL;
  Run r;
  r.a = a;
  r.flags = (a->flags ? a->flags : (uint32_t)PPCK_DEFAULT) & ~a->clear_flags;
  int rc = run(gsv, r);
  if (r.in) VDB_close(gsv, r.in, 0);
  if (r.delta) FwDelta_destroy(gsv, r.delta);
  return rc < 0 ? MSG_FAIL : 0;
}
