/*
** The field-merge driver DMRG: appends the document data ("ddd") of
** several partitions, in order, into one output database.
**
** Every output field outside the database's no-merge mask takes part,
** except fields that hold one entry for the whole partition (tables of at
** most one record, write-once fields, and the partition-wide "_DOCIDX", "_PARTDESC",
** "_DDDSTAMP", which the driver writes itself).  Input i's documents land
** after those of the inputs before it; a field that an input fills only
** partly is blank-filled up to the next input's first document.  Key
** lists are joined: (1, 10) then (11, 5) make (1, 15).
**
** With the deletion flag, documents whose "_SECURITY" is negative (marked
** deleted) keep their place but arrive with empty variable-width fields.
**
** A partition holds at most kDmrgMaxDocs documents: a merge that would
** pass it is refused before anything is written for that input.  An
** output opened here is deleted when the merge fails; a given output is
** committed only on success (its uncommitted changes are left to the
** caller, who discards them).
*/
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const long kDmrgMaxDocs = 65520;
const uint32_t kOutputOpen = VDB_OPEN_RW | VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB;
const uint32_t kInputOpen = VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB;
const int kDateText = 33; /* "DOC_DT" printed values: 32 characters */

const char* const kEntryZeroFields[] = {"_DOCIDX", "_PARTDESC", "_DDDSTAMP"};
const char* const kAtFields[] = {"_AT_TYPE_MAJ", "_AT_TYPE_MIN", "_AT_DOCID",
                                 "_AT_INDEX",    "_AT_BLOB",     "_AT_STREAM"};

struct MergeField {
  int fid;
  std::string name;
};

struct Merge {
  DmrgArgs* a;
  VDB* out = nullptr;
  bool opened = false;
  std::vector<MergeField> fields;
  int docidx = -1;            /* output "_DOCIDX", or -1 */
  std::vector<uint32_t> keys; /* joined key list */
  long base = 0;              /* documents already in the output */
};

bool named(const std::string& name, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (name == list[i]) return true;
  return false;
}

int build_field_list(_GsvRec* gsv, Merge& m) {
  int nf = VDB_num_fields(gsv, m.out);
  std::vector<uint8_t> skip(size_t(nf > 0 ? nf : 0) + 1, 0);
  if (VDB_nomerge_mask(gsv, m.out, skip.data()) < 0) return MSG_FAIL;
  /* With the deletion flag a dispatch field that takes part carries its
  ** sub-fields; one the no-merge mask keeps out (as it does every
  ** dispatch field) leaves them in the list, or the merged documents
  ** would lose their references. */
  for (int id = 0; id < nf; id++) {
    if (!m.a->deleted || skip[size_t(id)] || (VDBF_type(gsv, m.out, id) & 0xF) != VDB_DSP) continue;
    int of = -1, sz = -1, fn = -1;
    if (VDBF_dispatch_fids(gsv, m.out, id, &of, &sz, &fn) < 0) continue;
    for (int sub : {of, sz, fn})
      if (sub >= 0) skip[size_t(sub)] = 1;
  }
  for (int id = 0; id < nf; id++) {
    if (skip[size_t(id)]) continue;
    std::string name = VDBF_name(gsv, m.out, id);
    if (VDBF_max_entries(gsv, m.out, id) == 1 || (VDBF_type(gsv, m.out, id) & 0xF) == VDB_WRM ||
        named(name, kEntryZeroFields, std::size(kEntryZeroFields)))
      continue;
    if (m.a->special && named(name, kAtFields, std::size(kAtFields))) continue;
    m.fields.push_back({id, name});
  }
  if (m.fields.empty()) return MSG_message(gsv, MC_ERROR, MN_DMRG_NO_FIELDS);
  return 0;
}

/* Blank records from the field's end up to (not including) `upto`. */
int blank_fill(_GsvRec* gsv, VDB* db, int fid, long upto) {
  for (long r = VDBF_num_entries(gsv, db, fid); r < upto; r++)
    if (VDBF_blank_to_record(gsv, db, fid, r) < 0) return MSG_FAIL;
  return 0;
}

/* Per-document deletion marks of an input ("_SECURITY" negative). */
std::vector<uint8_t> deleted_marks(_GsvRec* gsv, VDB* in, long n) {
  std::vector<uint8_t> del;
  int sec = VDBN_id_quiet(gsv, in, "_SECURITY");
  if (sec < 0) return del;
  del.assign(size_t(n), 0);
  for (long i = 0; i < n && i < VDBF_num_entries(gsv, in, sec); i++) {
    long v = 0;
    if (VDBF_read_integer(gsv, in, sec, i, &v) >= 0 && int32_t(v) < 0) del[size_t(i)] = 1;
  }
  return del;
}

int copy_dates(_GsvRec* gsv, Merge& m, int ofid, VDB* in, int ifid, long n) {
  for (long i = 0; i < n; i++) {
    char text[kDateText];
    if (VDBF_read_printed(gsv, in, ifid, i, text, kDateText, 0) < 0 ||
        VDBF_write_printed(gsv, m.out, ofid, m.base + i, text) < 0)
      return MSG_FAIL;
  }
  return 0;
}

int copy_keeping_deleted_empty(_GsvRec* gsv, Merge& m, int ofid, VDB* in, int ifid, long n,
                               const std::vector<uint8_t>& del) {
  for (long i = 0; i < n; i++) {
    if (size_t(i) < del.size() && del[size_t(i)]) { /* entries past the documents: no mark */
      if (VDBF_write_string(gsv, m.out, ofid, m.base + i, "") < 0) return MSG_FAIL;
    } else if (VDBF_copy(gsv, m.out, ofid, m.base + i, in, ifid, i, i + 1, nullptr) < 0) {
      return MSG_FAIL;
    }
  }
  return 0;
}

int append_field(_GsvRec* gsv, Merge& m, const MergeField& f, VDB* in, const char* in_name,
                 const std::vector<uint8_t>& del) {
  int ifid = VDBN_id_quiet(gsv, in, f.name.c_str());
  if (ifid < 0) return MSG_message(gsv, MC_ERROR, MN_DMRG_FIELD_MISSING, f.name.c_str(), in_name);
  long n = VDBF_num_entries(gsv, in, ifid);
  if (n <= 0) return 0;
  if (m.base + n > kDmrgMaxDocs)
    return MSG_message(gsv, MC_ERROR, MN_DMRG_TOO_MANY, int(kDmrgMaxDocs));
  if (blank_fill(gsv, m.out, f.fid, m.base) < 0) return MSG_FAIL;
  int kind = VDBF_type(gsv, m.out, f.fid) & 0xF;
  if (m.a->special && STR_stricmp(gsv, f.name.c_str(), "DOC_DT") == 0)
    return copy_dates(gsv, m, f.fid, in, ifid, n);
  if (m.a->deleted && !del.empty() && kind == VDB_VWD)
    return copy_keeping_deleted_empty(gsv, m, f.fid, in, ifid, n, del);
  return VDBF_copy(gsv, m.out, f.fid, m.base, in, ifid, 0, n, nullptr);
}

int append_keys(_GsvRec* gsv, Merge& m, VDB* in, const char* in_name) {
  int fid = VDBN_id_quiet(gsv, in, "_DOCIDX");
  std::vector<uint32_t> runs;
  if (fid >= 0 && VDBF_num_entries(gsv, in, fid) > 0) {
    void* buf = nullptr;
    long len = 0;
    if (VDBF_read_alloc(gsv, in, fid, 0, &buf, &len) < 0) return MSG_FAIL;
    PRTI_keys_decode(static_cast<const uint8_t*>(buf), len, &runs);
    VDBF_read_free(gsv, &buf);
  }
  if (runs.empty()) return MSG_message(gsv, MC_ERROR, MN_DMRG_NO_KEYLIST, in_name);
  PRTI_keys_join(&m.keys, runs);
  return 0;
}

int merge_input(_GsvRec* gsv, Merge& m, VDB* in, const char* in_name) {
  if (m.a->marker < 0 && DMRG_touch(gsv, in_name) < 0) return MSG_FAIL;
  if (m.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_DMRG_INPUT, in_name);
  if (m.docidx >= 0 && append_keys(gsv, m, in, in_name) < 0) return MSG_FAIL;
  long n = DDD_count_docs(gsv, in);
  if (n < 0) n = 0;
  if (m.base + n > kDmrgMaxDocs)
    return MSG_message(gsv, MC_ERROR, MN_DMRG_TOO_MANY, int(kDmrgMaxDocs));
  std::vector<uint8_t> del;
  if (m.a->deleted) del = deleted_marks(gsv, in, n);
  for (const MergeField& f : m.fields) {
    if (append_field(gsv, m, f, in, in_name, del) < 0) return MSG_FAIL;
  }
  m.base += n;
  return 0;
}

/* The inputs: the databases named by the input file list, or those of the array. */
int merge_inputs(_GsvRec* gsv, Merge& m) {
  if (!m.a->input_spec) {
    for (int i = 0; i < m.a->input_count; i++) {
      VDB* in = m.a->input_dbs[i];
      if (merge_input(gsv, m, in, VDB_name(gsv, in)) < 0) return MSG_FAIL;
    }
    return 0;
  }
  std::vector<std::string> names = PRTI_split_names(m.a->input_spec);
  std::vector<const char*> ptrs;
  for (const std::string& n : names) ptrs.push_back(n.c_str());
  IoFlist list;
  IO_flist_init(gsv, &list, m.a->flist_flags < 0 ? -1 : int(ptrs.size()), ptrs.data(), "ddd");
  char name[IO_PATH_SIZE];
  int rc = 0, got;
  while (rc >= 0 && (got = IO_flist_next(gsv, &list, name)) != -2) {
    VDB* in = nullptr;
    if (got == -3 || VDB_open(gsv, &in, name, kInputOpen) < 0) {
      rc = MSG_message(gsv, MC_ERROR, MN_DMRG_INPUT_OPEN, name);
      break;
    }
    rc = merge_input(gsv, m, in, name);
    VDB_close(gsv, in, 0);
  }
  IO_flist_end(gsv, &list);
  return rc < 0 ? MSG_FAIL : 0;
}

int open_output(_GsvRec* gsv, Merge& m) {
  if (m.a->output_db) {
    m.out = m.a->output_db;
    return 0;
  }
  if (VDB_open(gsv, &m.out, m.a->output, kOutputOpen) < 0)
    return MSG_message(gsv, MC_ERROR, MN_DMRG_OUTPUT_OPEN, m.a->output);
  m.opened = true;
  return 0;
}

int run(_GsvRec* gsv, Merge& m) {
  DmrgArgs* a = m.a;
  if (!a->output_db && !(a->output && *a->output))
    return MSG_message(gsv, MC_ERROR, MN_DMRG_NO_OUTPUT);
  if (a->input_count < 1 || (!a->input_spec && !a->input_dbs))
    return MSG_message(gsv, MC_ERROR, MN_DMRG_NO_INPUTS);
  if (open_output(gsv, m) < 0 || build_field_list(gsv, m) < 0) return MSG_FAIL;
  if (DDD_write_partdesc(gsv, m.out) < 0 || DDD_write_dddstamp(gsv, m.out, a->ddd_stamp) < 0)
    return MSG_FAIL;
  m.docidx = VDBN_id_quiet(gsv, m.out, "_DOCIDX");
  if (!a->keep_indexes) VDB_setflags(gsv, m.out, VDB_OPEN_DEFER_INDEX, 1);
  if (merge_inputs(gsv, m) < 0) return MSG_FAIL;
  if (!a->keep_indexes) {
    int rc = VDB_index_update(gsv, m.out);
    VDB_setflags(gsv, m.out, VDB_OPEN_DEFER_INDEX, 0);
    if (rc < 0) return MSG_FAIL;
  }
  if (m.docidx >= 0) {
    std::vector<uint8_t> bytes = PRTI_keys_encode(m.keys);
    if (VDBF_write_entry(gsv, m.out, m.docidx, 0, bytes.data(), long(bytes.size())) < 0)
      return MSG_FAIL;
  }
  return 0;
}

}  // namespace

int DMRG_startup(_GsvRec*, DmrgArgs*) { return 0; }
int DMRG_shutdown(_GsvRec*, DmrgArgs*) { return 0; }

int DMRG_driver(_GsvRec* gsv, DmrgArgs* a) {
  if (!a) return MSG_FAIL;
  Merge m;
  m.a = a;
  int rc = run(gsv, m);
  if (m.opened) {
    if (rc < 0)
      VDB_delete(gsv, m.out, 1);
    else if (VDB_close(gsv, m.out, VCT_SYNC_COMMIT) < 0)
      rc = MSG_FAIL;
  } else if (m.out && rc >= 0 && VDB_commit(gsv, m.out, 0) < 0) {
    rc = MSG_FAIL;
  }
  return rc < 0 ? MSG_FAIL : 0;
}

int DMRG_touch(_GsvRec* gsv, const char* name) {
  char path[IO_PATH_SIZE];
  STR_sprintf(gsv, path, IO_PATH_SIZE, "%s", name);
  IO_add_extension(gsv, path, "mrg", 1);
  VctHandle h = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &h, path, VCT_ACC_CREATE, 0, nullptr) < 0 || !h)
    return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, path);
  return VCT_close(gsv, h, VCT_SYNC_COMMIT) < 0 ? MSG_FAIL : 0;
}
