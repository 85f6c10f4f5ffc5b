/*
** Partition descriptors, part 3: the collection-wide lists that partition
** info refreshes beside the descriptor.
**
** "words.wld": every word of the collection's partitions with its
** clusters, no postings: a word-index merge (MRG with the word-list flags)
** of the partitions' word indexes. Update mode merges the existing list
** with the added partitions; rebuild mode merges every partition.
**
** "choices.chd": one table per chosen field holding each distinct value
** of that field over the partitions once (values compared as printed,
** at most 768 bytes each). Update mode adds the added partitions' values;
** rebuild mode starts from a new database.
**
** Both are written beside the old list under a temporary name and renamed
** over it only when complete: a failed or killed run leaves the old list
** whole. Delete mode removes the list.
*/
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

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

const int kPathSize = IO_PATH_SIZE;
const int kValueSize = 768;         /* a choices value, printed */
const size_t kChoiceBuckets = 1024; /* initial size of a field's value set */

/* "<directory of the descriptor>/<name>". */
std::string beside(_GsvRec* gsv, const char* pdd_name, const char* name) {
  char dir[kPathSize];
  if (IO_fname_getparent(gsv, pdd_name, dir) == 0) strcpy(dir, ".");
  return std::string(dir) + "/" + name;
}

int delete_db(_GsvRec* gsv, const std::string& name, int verbose) {
  if (!IO_fileexists(gsv, name.c_str())) return 0;
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, name.c_str(), VDB_OPEN_RW | VDB_OPEN_FIND_DB) < 0 || !db) return MSG_FAIL;
  if (VDB_delete(gsv, db, 0) < 0) return MSG_FAIL;
  if (verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_DELETED, name.c_str());
  return 0;
}

/* A new list database: `target` itself when missing, else a temporary
** name beside it (`*work`). */
int create_list(_GsvRec* gsv, const std::string& target, const char* desc, std::string* work,
                VDB** out) {
  *work = target;
  if (IO_fileexists(gsv, target.c_str())) {
    const char* t = IO_gentmp_nextto(gsv, target.c_str());
    if (!t) return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, target.c_str());
    *work = t;
  }
  return VDB_open_create(gsv, out, work->c_str(), 0, VDB_OPEN_RW, desc) < 0 ? MSG_FAIL : 0;
}

/* Closes a list made by create_list and puts it in place; on failure it
** is deleted. */
int place_list(_GsvRec* gsv, VDB* db, const std::string& work, const std::string& target, bool ok) {
  if (!ok) {
    VDB_delete(gsv, db, 0);
    return MSG_FAIL;
  }
  if (work == target) return VDB_close(gsv, db, VCT_SYNC_COMMIT) < 0 ? MSG_FAIL : 0;
  if (VDB_commit(gsv, db, VCT_SYNC_COMMIT) < 0) {
    VDB_delete(gsv, db, 0);
    return MSG_FAIL;
  }
  return VDB_rename(gsv, db, target.c_str()) < 0 ? MSG_FAIL : 0;
}

/* The descriptor text of a list: the fashion file "<fashion>.<ext>" when
** it exists, else the database layer's own "<ext>". */
std::string list_desc(_GsvRec* gsv, const char* fashion, const char* ext) {
  std::string f = std::string(fashion) + "." + ext;
  if (!IO_fileexists(gsv, f.c_str())) return ext;
  char norm[kPathSize];
  PRTI_normalise_desc(f.c_str(), norm, kPathSize);
  return norm;
}

std::string did_of(_GsvRec* gsv, const PartInfo* p) {
  char name[kPathSize];
  STR_sprintf(gsv, name, kPathSize, "%s", p->ddd_name ? p->ddd_name : p->path);
  IO_add_extension(gsv, name, "did", 1);
  return name;
}

/* The distinct values of one choices field. */
int fill_choices(_GsvRec* gsv, VDB* chd, int fid, PartInfo* infos, int verbose) {
  const char* name = VDBF_name(gsv, chd, fid);
  if (verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_CHOICE_FIELD, name);
  std::unordered_set<std::string> seen;
  char value[kValueSize];
  long n = VDBF_num_entries(gsv, chd, fid);
  try {
    seen.reserve(kChoiceBuckets);
    for (long i = 0; i < n; i++) {
      value[0] = 0;
      if (VDBF_read_printed(gsv, chd, fid, i, value, kValueSize, 0) < 0) return MSG_FAIL;
      if (*value) seen.insert(value);
    }
    for (PartInfo* p = infos; p; p = p->next) {
      int f = p->ddd ? VDBN_id_quiet(gsv, p->ddd, name) : -1;
      if (f < 0) continue;
      int choices = -1;
      if (VDB_choices_id(gsv, p->ddd, f, &choices) == 0 && choices >= 0) f = choices;
      long m = VDBF_num_entries(gsv, p->ddd, f);
      for (long i = 0; i < m; i++) {
        value[0] = 0;
        if (VDBF_read_printed(gsv, p->ddd, f, i, value, kValueSize, 0) < 0) return MSG_FAIL;
        if (!*value || !seen.insert(value).second) continue;
        if (VDBF_write_string(gsv, chd, fid, n++, value) < 0) return MSG_FAIL;
      }
    }
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_PRTI_CHOICES_NOMEM);
  }
  return 0;
}

int fill_all_choices(_GsvRec* gsv, VDB* chd, PartInfo* infos, int verbose) {
  int nf = VDB_num_fields(gsv, chd);
  std::vector<uint8_t> skip(size_t(nf > 0 ? nf : 0) + 1, 0);
  if (VDB_nomerge_mask(gsv, chd, skip.data()) < 0) return MSG_FAIL;
  for (int f = 0; f < nf; f++) {
    if (skip[size_t(f)]) continue;
    int k = VDBF_type(gsv, chd, f) & 0x0F;
    if (k != VDB_VWD && k != VDB_FIX) continue; /* hidden columns and the like */
    if (fill_choices(gsv, chd, f, infos, verbose) < 0) return MSG_FAIL;
  }
  return 0;
}

}  // namespace

int WLD_update(_GsvRec* gsv, const char* pdd_name, int mode, PartInfo* all, PartInfo* added,
               const char* fashion, int verbose) {
  std::string wld = beside(gsv, pdd_name, "words.wld");
  if (mode == PRTI_LIST_DELETE) return delete_db(gsv, wld, verbose);
  std::vector<std::string> names;
  if (mode == PRTI_LIST_UPDATE) {
    if (IO_fileexists(gsv, wld.c_str())) names.push_back(wld);
    for (PartInfo* p = added; p; p = p->next) names.push_back(did_of(gsv, p));
  } else {
    for (PartInfo* p = all; p; p = p->next) names.push_back(did_of(gsv, p));
  }
  if (names.empty()) return 0;
  std::vector<const char*> ptrs;
  for (const std::string& n : names) ptrs.push_back(n.c_str());
  std::string desc = list_desc(gsv, fashion, "wld"), work;
  VDB* out = nullptr;
  if (create_list(gsv, wld, desc.c_str(), &work, &out) < 0) return MSG_FAIL;
  MrgArgs m{};
  m.output_db = out;
  m.inputs = ptrs.data();
  m.input_count = int(ptrs.size());
  m.input_ext = "did";
  m.verbose = verbose;
  m.flags = MRG_WORDLIST;
  int rc = MRG_startup(gsv, &m);
  if (rc == 0) rc = MRG_driver(gsv, &m);
  if (rc == 0) rc = MRG_shutdown(gsv, &m);
  return place_list(gsv, out, work, wld, rc == 0);
}

int CHD_update(_GsvRec* gsv, const char* pdd_name, PartInfo* infos, int mode, const char* fields,
               const char* fashion, int verbose) {
  std::string chd = beside(gsv, pdd_name, "choices.chd");
  if (mode == PRTI_LIST_DELETE) return delete_db(gsv, chd, verbose);
  VDB* db = nullptr;
  std::string work = chd;
  bool made = mode == PRTI_LIST_REBUILD || !IO_fileexists(gsv, chd.c_str());
  if (made) {
    if (fields && *fields) {
      if (verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_CHD_FASHION);
      if (CHD_write_fashion(gsv, fashion, fields) < 0) return MSG_FAIL;
    }
    std::string desc = list_desc(gsv, fashion, "chd");
    if (create_list(gsv, chd, desc.c_str(), &work, &db) < 0) return MSG_FAIL;
  } else if (VDB_open(gsv, &db, chd.c_str(), VDB_OPEN_RW) < 0 || !db ||
             VDB_begin_retain(gsv, db) < 0) {
    if (db) VDB_close(gsv, db, 0);
    return MSG_FAIL;
  }
  int rc = fill_all_choices(gsv, db, infos, verbose);
  if (made) return place_list(gsv, db, work, chd, rc == 0);
  /* An update commits all its values or none. */
  if (VDB_release_retain(gsv, db, rc == 0 ? 1 : 0) < 0) rc = MSG_FAIL;
  if (VDB_close(gsv, db, rc == 0 ? unsigned(VCT_SYNC_COMMIT) : 0u) < 0) rc = MSG_FAIL;
  return rc < 0 ? MSG_FAIL : 0;
}
