/*
** Partition descriptors, part 2: the partition-info driver PRTI.
**
** One run, in this order: find (or create) the descriptor "<base>.pdd";
** read the partitions it lists; remove the ones named; add the new ones;
** write the partition list file "<base>.pil" (one path a line); hand out
** document ids to new partitions; append the new entries to the
** descriptor; then the word list and the choices when asked.
**
** Failure rules:
**   - create mode builds the descriptor under a temporary name beside it
**     and renames it into place only when the run succeeded, so a failed or
**     killed run never leaves a half-written newest ".pdd";
**   - update mode keeps the descriptor's writes retained and commits them
**     at the end: a failure discards them all;
**   - writes into the partitions' ddd (ids, key lists, "_PARTDESC") are
**     committed just before the descriptor: a run that dies between the
**     two leaves partitions whose stored key lists the next run takes.
*/
#include <cstring>
#include <string>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const int kPathSize = IO_PATH_SIZE;
const int kPathRead = 256;

/* The commit's crash points ("prti.write.*"): a hook that asks to stop
** makes the run stop there as if it had failed. */
bool step(StepSite site) { return STEP_at(site); }

/* What one run holds; released by finish(). */
struct Run {
  PrtiArgs* a;
  char pdd_name[kPathSize];  /* the descriptor's final name */
  char work_name[kPathSize]; /* the name it is written under */
  char fashion[kPathSize];
  VDB* pdd = nullptr;
  bool creating = false;
  PartInfo* infos = nullptr; /* in descriptor order */
  PartInfo* added = nullptr; /* first added info */
};

void append_info(Run& r, PartInfo* p) {
  PartInfo** t = &r.infos;
  while (*t) t = &(*t)->next;
  *t = p;
}

void free_infos(_GsvRec* gsv, Run& r, int commit) {
  while (PartInfo* p = r.infos) {
    r.infos = p->next;
    PINFO_free(gsv, p, commit);
  }
}

/* Step 1: the descriptor's name, and the directory when creating. */
int find_descriptor(_GsvRec* gsv, Run& r) {
  STR_sprintf(gsv, r.pdd_name, kPathSize, "%s", r.a->pdd);
  if (!*IO_get_extension(gsv, r.pdd_name) && IO_add_extension(gsv, r.pdd_name, "pdd", 0) < 0)
    return MSG_FAIL;
  if (IO_fileexists(gsv, r.pdd_name)) return 0;
  if (r.a->create == PRTI_UPDATE)
    return MSG_message(gsv, MC_ERROR, MN_PRTI_NO_DESCRIPTOR, r.a->pdd);
  if (r.a->create > 0 && !IO_isdir(gsv, r.a->pdd) && IO_mkdir(gsv, r.a->pdd) < 0) return MSG_FAIL;
  return 0;
}

/* Step 2: the fashion base name. */
int fashion_base(_GsvRec* gsv, Run& r) {
  if (r.a->fashion && *r.a->fashion) {
    STR_sprintf(gsv, r.fashion, kPathSize, "%s", r.a->fashion);
    return 0;
  }
  char dir[kPathSize], fdir[kPathSize];
  if (IO_fname_getparent(gsv, r.pdd_name, dir) == 0) strcpy(dir, ".");
  STR_sprintf(gsv, fdir, kPathSize, "%s/%s", dir, "fashion");
  if (r.a->create != PRTI_UPDATE && !IO_isdir(gsv, fdir) && IO_mkdir(gsv, fdir) < 0)
    return MSG_FAIL;
  STR_sprintf(gsv, r.fashion, kPathSize, "%s/%s", fdir, "fashion");
  return 0;
}

/* Step 3, update: the partitions listed in the descriptor. */
int open_existing(_GsvRec* gsv, Run& r) {
  strcpy(r.work_name, r.pdd_name);
  if (VDB_open(gsv, &r.pdd, r.pdd_name, VDB_OPEN_LAZY_WRITE) < 0) return MSG_FAIL;
  if (VDB_begin_retain(gsv, r.pdd) < 0) return MSG_FAIL;
  int fid = VDBN_id(gsv, r.pdd, "_PDD_PARTPATH");
  if (fid < 0) return MSG_FAIL;
  long n = VDBF_num_entries(gsv, r.pdd, fid);
  for (long i = 0; i < n; i++) {
    char path[kPathRead];
    if (VDBF_read_printed(gsv, r.pdd, fid, i, path, kPathRead, 0) < 0) return MSG_FAIL;
    if (*path) append_info(r, PINFO_alloc(gsv, path, int(i)));
  }
  return 0;
}

/* Step 3, create: a new descriptor under a temporary name. */
int create_new(_GsvRec* gsv, Run& r) {
  if (r.a->remove || r.a->remove_list) return MSG_message(gsv, MC_ERROR, MN_PRTI_REMOVE_CREATE);
  char fpdd[kPathSize], desc[kPathSize];
  STR_sprintf(gsv, fpdd, kPathSize, "%s.pdd", r.fashion);
  bool given = r.a->fashion && *r.a->fashion;
  if (!given && !IO_fileexists(gsv, fpdd) && PDD_write_fashion(gsv, r.fashion) < 0) return MSG_FAIL;
  PRTI_normalise_desc(fpdd, desc, kPathSize);
  const char* t = IO_gentmp_nextto(gsv, r.pdd_name);
  if (!t) return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, r.pdd_name);
  STR_sprintf(gsv, r.work_name, kPathSize, "%s", t);
  r.creating = true;
  if (VDB_open_create(gsv, &r.pdd, r.work_name, 0, VDB_OPEN_RW, desc) < 0) return MSG_FAIL;
  return step(StepSite::PRTI_WRITE_CREATED) ? MSG_FAIL : 0;
}

/* Step 4: removals. */
int remove_parts(_GsvRec* gsv, Run& r) {
  std::vector<const char*> names;
  if (r.a->remove_list) {
    for (int i = 0; i < r.a->remove_count; i++) names.push_back(r.a->remove_list[i]);
  } else if (r.a->remove) {
    names.push_back(r.a->remove);
  }
  if (names.empty()) return 0;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_REMOVING);
  int fname = VDBN_id(gsv, r.pdd, "_PDD_PARTNAME");
  int fpath = VDBN_id(gsv, r.pdd, "_PDD_PARTPATH");
  if (fname < 0 || fpath < 0) return MSG_FAIL;
  for (const char* n : names) {
    std::string root = IO_getroot(gsv, n);
    PartInfo** pp = &r.infos;
    while (*pp && STR_stricmp(gsv, (*pp)->name, root.c_str()) != 0) pp = &(*pp)->next;
    if (!*pp) {
      MSG_message(gsv, MC_INFO, MN_PRTI_NOT_LISTED, root.c_str());
      continue;
    }
    PartInfo* p = *pp;
    if (VDBF_write_string(gsv, r.pdd, fname, p->index, "") < 0 ||
        VDBF_write_string(gsv, r.pdd, fpath, p->index, "") < 0)
      return MSG_FAIL;
    *pp = p->next;
    PINFO_free(gsv, p, 0);
  }
  return 0;
}

int init_info(_GsvRec* gsv, Run& r, PartInfo* p) {
  if (r.a->verbose) {
    MSG_message(gsv, MC_PLAIN6, MN_PRTI_INFO, p->path);
    MSG_message(gsv, MC_PLAIN6, MN_PRTI_INFO_OPEN, p->path);
  }
  return PINFO_init(gsv, p, -1, r.pdd_name);
}

int add_one(_GsvRec* gsv, Run& r, const char* name) {
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_INFO_OPEN, name);
  std::string root = IO_getroot(gsv, name);
  for (PartInfo* p = r.infos; p; p = p->next)
    if (STR_stricmp(gsv, p->name, root.c_str()) == 0)
      return MSG_message(gsv, MC_ERROR, MN_PRTI_DUPLICATE, name);
  PartInfo* p = PINFO_alloc(gsv, name, -1);
  append_info(r, p);
  if (!r.added) r.added = p;
  return init_info(gsv, r, p);
}

/* Step 6: additions, from the array or the file-list specification. */
int add_parts(_GsvRec* gsv, Run& r) {
  if (!r.a->add_list && !(r.a->add_spec && *r.a->add_spec)) return 0;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_ADDING);
  if (r.a->add_list) {
    for (const char* const* n = r.a->add_list; *n; n++)
      if (add_one(gsv, r, *n) < 0) return MSG_FAIL;
    return 0;
  }
  std::vector<std::string> names = PRTI_split_names(r.a->add_spec);
  std::vector<const char*> ptrs;
  for (const std::string& n : names) ptrs.push_back(n.c_str());
  IoFlist list;
  IO_flist_init(gsv, &list, int(ptrs.size()), ptrs.data(), nullptr);
  char name[kPathSize];
  int rc;
  while ((rc = IO_flist_next(gsv, &list, name)) != -2) {
    if (rc == -3 || add_one(gsv, r, name) < 0) {
      IO_flist_end(gsv, &list);
      return MSG_FAIL;
    }
  }
  IO_flist_end(gsv, &list);
  return 0;
}

/* Step 7: the partition list file. */
int write_list_file(_GsvRec* gsv, Run& r) {
  if (r.a->no_list_file) return 0;
  char name[kPathSize];
  STR_sprintf(gsv, name, kPathSize, "%s", r.pdd_name);
  IO_add_extension(gsv, name, "pil", 1);
  std::string text;
  for (PartInfo* p = r.infos; p; p = p->next) text += std::string(p->path) + "\n";
  const char* t = IO_gentmp_nextto(gsv, name);
  std::string tmp = t ? t : "";
  VctHandle h = 0;
  bool ok =
      t && VCT_open(gsv, VCT_CLASS_UIO, &h, tmp.c_str(), VCT_ACC_CREATE, 0, nullptr) >= 0 && h;
  if (ok) {
    ok = VCT_write(gsv, h, 0, int32_t(text.size()), text.data()) == int32_t(text.size());
    if (VCT_close(gsv, h, VCT_SYNC_COMMIT) < 0) ok = false;
    if (ok) ok = IO_rename(gsv, tmp.c_str(), name) >= 0;
    if (!ok) IO_delete(gsv, tmp.c_str(), 0);
  }
  if (!ok) return MSG_message(gsv, MC_ERROR, MN_PRTI_LIST_FILE, name);
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_LIST_WRITTEN);
  return 0;
}

/* Gives a new partition the ids after `*highest`. */
int give_ids(_GsvRec* gsv, Run& r, PartInfo* p, long* highest) {
  long first = *highest + 1;
  if (*highest + p->count > kPrtiMaxDocId)
    return MSG_message(gsv, MC_ERROR, MN_PRTI_ID_OVERFLOW, p->path, int(kPrtiMaxDocId));
  p->keys = new std::vector<uint32_t>{uint32_t(first), uint32_t(p->count)};
  int idx = VDBN_id_quiet(gsv, p->ddd, "_DOCIDX");
  if (idx >= 0 && PINFO_write_docidx(gsv, p, p->ddd, idx, 0) < 0) return MSG_FAIL;
  for (long i = 0; i < p->count; i++)
    if (VDBF_write_integer(gsv, p->ddd, p->docid_fid, i, first + i) < 0) return MSG_FAIL;
  if (DDD_write_partdesc(gsv, p->ddd) < 0) return MSG_FAIL;
  if (r.a->verbose)
    MSG_message(gsv, MC_PLAIN5, MN_PRTI_IDS_GIVEN, p->path, int(first), int(first + p->count - 1));
  *highest += p->count;
  return 0;
}

/* Step 8: checks the ids in use and hands out new ones. */
int assign_ids(_GsvRec* gsv, Run& r) {
  if (r.a->id_mode == PRTI_NO_IDS) return 0;
  long highest = r.a->highest;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_IDS);
  ChkIdList ids;
  CHKID_init(gsv, &ids);
  for (PartInfo* p = r.infos; p; p = p->next) {
    if (p->docid_fid < 0 || !p->keys) continue;
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_ID_PART, p->path);
    const std::vector<uint32_t>& k = *p->keys;
    for (size_t i = 0; i + 1 < k.size(); i += 2) {
      long first = k[i], n = k[i + 1];
      if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_ID_RUN, int(first), int(first + n - 1));
      if (CHKID_next(gsv, &ids, first, n) < 0)
        return MSG_message(gsv, MC_ERROR, MN_PRTI_ID_OVERLAP, p->path);
      if (first + n - 1 > highest) highest = first + n - 1;
    }
  }
  CHKID_term(gsv, &ids);
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN5, MN_PRTI_IDS_DONE);
  for (PartInfo* p = r.infos; p; p = p->next)
    if (p->docid_fid >= 0 && !p->keys && give_ids(gsv, r, p, &highest) < 0) return MSG_FAIL;
  r.a->highest = highest;
  return step(StepSite::PRTI_WRITE_IDS) ? MSG_FAIL : 0;
}

/* Step 9: the new entries. */
int write_entries(_GsvRec* gsv, Run& r) {
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_WRITING);
  long revision = 0;
  if (r.a->coll) {
    if (r.a->coll->revision == 0) r.a->coll->revision = 1;
    revision = r.a->coll->revision;
  }
  if (PDD_write(gsv, r.pdd, r.added, revision) < 0) return MSG_FAIL;
  return step(StepSite::PRTI_WRITE_ENTRIES) ? MSG_FAIL : 0;
}

/* Steps 10 and 11: the word list and the choices. */
int update_lists(_GsvRec* gsv, Run& r) {
  if (r.a->wld_mode != PRTI_LIST_NONE) {
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_WORDLIST);
    if (WLD_update(gsv, r.pdd_name, r.a->wld_mode, r.infos, r.added, r.fashion, r.a->verbose) < 0)
      return MSG_FAIL;
  }
  if (r.a->chd_mode != PRTI_LIST_NONE) {
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_CHOICES);
    PartInfo* over = r.a->chd_mode == PRTI_LIST_UPDATE ? r.added : r.infos;
    if (CHD_update(gsv, r.pdd_name, over, r.a->chd_mode, r.a->chd_fields, r.fashion, r.a->verbose) <
        0)
      return MSG_FAIL;
  }
  return 0;
}

/* Commits the partitions' ddd, then the descriptor (renaming a new one
** into place).  A partition whose ids are committed is found with them by
** a later run, so a death between the two steps loses nothing. */
int commit(_GsvRec* gsv, Run& r) {
  for (PartInfo* p = r.infos; p; p = p->next)
    if (p->ddd && VDB_commit(gsv, p->ddd, 0) < 0) return MSG_FAIL;
  if (step(StepSite::PRTI_WRITE_PARTS)) return MSG_FAIL;
  int rc;
  if (r.creating) {
    rc = VDB_close(gsv, r.pdd, VCT_SYNC_COMMIT);
    r.pdd = nullptr;
    if (rc >= 0) rc = IO_rename(gsv, r.work_name, r.pdd_name);
    if (rc < 0) return MSG_FAIL;
    r.creating = false;
  } else {
    rc = VDB_release_retain(gsv, r.pdd, 1);
    if (VDB_close(gsv, r.pdd, VCT_SYNC_COMMIT) < 0) rc = MSG_FAIL;
    r.pdd = nullptr;
    if (rc < 0) return MSG_FAIL;
  }
  if (step(StepSite::PRTI_WRITE_RENAMED)) return MSG_FAIL;
  return 0;
}

/* Releases the run: on failure a descriptor this run created is deleted
** and an existing one's changes are discarded. */
void finish(_GsvRec* gsv, Run& r, bool ok) {
  if (r.pdd) {
    if (r.creating) {
      VDB_delete(gsv, r.pdd, 1);
      IO_delete(gsv, r.work_name, 0);
    } else {
      if (VDB_getflags(gsv, r.pdd) & VDB_OPEN_RETAIN) VDB_release_retain(gsv, r.pdd, 0);
      VDB_close(gsv, r.pdd, 0);
    }
    r.pdd = nullptr;
  } else if (r.creating) {
    IO_delete(gsv, r.work_name, 0);
  }
  free_infos(gsv, r, ok ? 1 : 0);
}

}  // namespace

int PRTI_startup(_GsvRec*, PrtiArgs*) { return 0; }
int PRTI_shutdown(_GsvRec*, PrtiArgs*) { return 0; }

int PRTI_driver(_GsvRec* gsv, PrtiArgs* a) {
  if (!a || !a->pdd || !*a->pdd) return MSG_FAIL;
  Run r;
  r.a = a;
  r.work_name[0] = 0;
  int rc = find_descriptor(gsv, r);
  if (rc >= 0 && a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PRTI_DESCRIPTOR, r.pdd_name);
  if (rc >= 0) rc = fashion_base(gsv, r);
  if (rc >= 0) rc = a->create == PRTI_UPDATE ? open_existing(gsv, r) : create_new(gsv, r);
  if (rc >= 0) rc = remove_parts(gsv, r);
  for (PartInfo* p = r.infos; rc >= 0 && p; p = p->next) rc = init_info(gsv, r, p);
  if (rc >= 0) rc = add_parts(gsv, r);
  if (rc >= 0) rc = write_list_file(gsv, r);
  if (rc >= 0) rc = assign_ids(gsv, r);
  if (rc >= 0) rc = write_entries(gsv, r);
  if (rc >= 0) rc = update_lists(gsv, r);
  if (rc >= 0) rc = commit(gsv, r);
  finish(gsv, r, rc >= 0);
  return rc < 0 ? MSG_FAIL : 0;
}
