/*
** The partition merge PMRG: one new partition made from several (merge),
** or from one without its deleted documents (pack).
**
** Steps, in order:
**   1. checks; packed input names split; when merging, every input's
**      word index and document data must count the same documents;
**   2. pack mode: the first input's deleted documents (every document
**      deleted: nothing is made, the output name is emptied, success);
**   3. naming: when the output names an input, the new databases are made
**      under a temporary name beside it;
**   4. the new document database ("ddd") and word index ("did") from the
**      style; stamps T (ddd) and T + 1 (did), T = now;
**   5. words: PPCK (pack) or MRG (merge) into the new word index;
**   6. fields: DMRG into the new document database;
**   7. both closed (committed); under a temporary name the old databases
**      are renamed "_pmerge_.<ext>" beside it and the new ones take the
**      output name (each rename atomic; the caller removes the old);
**   8. the carda index through TMRG, when a carda set is named;
**   9. partition info (PRTI), when asked;
**  10. optimise (both databases rewritten as fixed-size version-3 files).
** Partition info runs before the optimise (unlike the first order of
** these steps): it writes ids and key lists into the new document
** database, which an optimised database refuses to grow for.
**
** A failure before step 7 deletes both new databases; the inputs are only
** read. A later failure leaves the new partition in place, whole.
**
** Pack mode keeps each document's place: DMRG keeps deleted documents as
** empty entries, so the word index drops their postings without
** renumbering the documents after them (the two stay aligned).
*/
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const uint32_t kOpenNew = VDB_OPEN_RW | VDB_OPEN_LOWCACHE;
const char kOldName[] = "_pmerge_";
const uint32_t kSecurityDeleted = 0x80000000u;
const int kDebugSteps = 16; /* kernel debug flag: step messages */
const int kDebugNames = 32; /* kernel debug flag: naming messages */
const int kPhaseMerge = 3;  /* processed-callback phase of a merge */

/* The crash points of a merge ("pmrg.merge.*"): a hook that asks to stop
** makes the run stop there as if it had failed. */
bool step(StepSite site) { return STEP_at(site); }

struct Run {
  PmrgArgs* a;
  std::vector<std::string> inputs;
  std::vector<const char*> inputPtrs;
  std::string work;  /* root the new databases are made under */
  bool temp = false; /* work is a temporary name */
  VDB* ddd = nullptr;
  VDB* did = nullptr;
  uint32_t stamp = 0;
  std::vector<uint8_t> deleted; /* pack mode */
  long docs = 0;
};

void processed(Run& r, int percent) {
  if (r.a->coll) ZelAdminMakeProcessedCB(r.a->coll, kPhaseMerge, 1, 0, percent);
}

std::string with_ext(const std::string& root, const char* ext) { return root + "." + ext; }

/* Step 1. */
int check_args(_GsvRec* gsv, Run& r) {
  PmrgArgs* a = r.a;
  if (a->inputs && a->packed_inputs) return MSG_message(gsv, MC_ERROR, MN_PMRG_BOTH_NAMES);
  if (a->input_count < 1 || (!a->inputs && !a->packed_inputs))
    return MSG_message(gsv, MC_ERROR, MN_PMRG_NO_INPUTS);
  if (!a->output || !*a->output) return MSG_message(gsv, MC_ERROR, MN_PMRG_NO_OUTPUT);
  if (!a->style || !*a->style) return MSG_message(gsv, MC_ERROR, MN_PMRG_NO_STYLE);
  const char* p = a->packed_inputs;
  for (int i = 0; i < a->input_count; i++) {
    const char* n = a->inputs ? a->inputs[i] : p;
    if (!n || !*n) return MSG_message(gsv, MC_ERROR, MN_PMRG_NO_INPUTS);
    r.inputs.push_back(n);
    if (!a->inputs) p += strlen(p) + 1;
  }
  for (const std::string& s : r.inputs) r.inputPtrs.push_back(s.c_str());
  return 0;
}

/* Deleted documents of a partition from its own document data: bit 31
** of "_SECURITY" marks a deleted (or never indexed) document. */
int deleted_from_ddd(_GsvRec* gsv, Run& r, const std::string& part) {
  VDB* ddd = nullptr;
  std::string name = with_ext(part, "ddd");
  if (VDB_open(gsv, &ddd, name.c_str(), VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB) < 0 || !ddd)
    return MSG_message(gsv, MC_ERROR, MN_PMRG_NOT_FOUND, part.c_str());
  r.docs = DDD_count_docs(gsv, ddd);
  int sec = VDBN_id_quiet(gsv, ddd, "_SECURITY");
  int rc = r.docs < 0 ? MSG_message(gsv, MC_ERROR, MN_PMRG_NOT_FOUND, part.c_str()) : 0;
  if (rc == 0) r.deleted.assign((size_t)(r.docs / 8 + 1), 0);
  for (long d = 0; rc == 0 && sec >= 0 && d < r.docs; d++) {
    long v = 0;
    if (VDBF_read_integer(gsv, ddd, sec, d, &v) < 0) rc = MSG_FAIL;
    if ((uint32_t)v & kSecurityDeleted) r.deleted[(size_t)(d >> 3)] |= (uint8_t)(1u << (d & 7));
  }
  VDB_close(gsv, ddd, 0);
  return rc;
}

/* Step 2: 1 when every document is deleted (nothing to make). */
int pack_set(_GsvRec* gsv, Run& r) {
  if (!r.a->pack) return 0;
  const std::string& first = r.inputs[0];
  if (r.a->deleted_of) {
    const uint8_t* v = nullptr;
    int rc = r.a->deleted_of(gsv, r.a->coll, first.c_str(), &v, &r.docs);
    if (rc < 0) return MSG_FAIL;
    if (rc > 0) return MSG_message(gsv, MC_ERROR, MN_PMRG_NOT_FOUND, first.c_str());
    r.deleted.assign((size_t)(r.docs / 8 + 1), 0);
    if (v) std::memcpy(r.deleted.data(), v, (size_t)((r.docs + 7) / 8));
  } else if (deleted_from_ddd(gsv, r, first) < 0) {
    return MSG_FAIL;
  }
  for (long d = 0; d < r.docs; d++)
    if (!(r.deleted[(size_t)(d >> 3)] & (1u << (d & 7)))) return 0;
  return 1;
}

/* Merge mode: every input's word index and document data hold the same
** documents. The words of input i are raised by the word indexes'
** counts before it and its fields by the document data's: a damaged
** count in one would put every later input's words on other documents'
** fields. Such an input is refused before anything is made. */
int check_counts(_GsvRec* gsv, Run& r) {
  if (r.a->pack) return 0;
  for (const std::string& in : r.inputs) {
    VDB *ddd = nullptr, *did = nullptr;
    long docs = -1, words = -1;
    std::string dn = with_ext(in, "ddd"), wn = with_ext(in, "did");
    if (VDB_open(gsv, &did, wn.c_str(), VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB) < 0 || !did)
      return MSG_message(gsv, MC_ERROR, MN_MRG_INPUT_OPEN, wn.c_str());
    int rc = FW_read_numdocs(gsv, did, &words);
    VDB_close(gsv, did, 0);
    if (rc < 0) return MSG_FAIL;
    if (VDB_open(gsv, &ddd, dn.c_str(), VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB) < 0 || !ddd)
      return MSG_message(gsv, MC_ERROR, MN_DMRG_INPUT_OPEN, dn.c_str());
    docs = DDD_count_docs(gsv, ddd);
    VDB_close(gsv, ddd, 0);
    if (docs >= 0 && words != docs)
      return MSG_message(gsv, MC_ERROR, MN_PMRG_DOC_COUNTS, in.c_str(), words, docs);
  }
  return 0;
}

/* Step 3. */
int choose_name(_GsvRec* gsv, Run& r) {
  r.work = r.a->output;
  const char* ofile = IO_getfname(gsv, r.a->output);
  for (const std::string& in : r.inputs)
    if (STR_stricmp(gsv, IO_getfname(gsv, in.c_str()), ofile) == 0) r.temp = true;
  if (!r.temp) {
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PMRG_OUTPUT, r.a->output);
    return 0;
  }
  const char* t = IO_gentmp_nextto(gsv, r.a->output);
  if (!t) return MSG_message(gsv, MC_ERROR, MN_FILE_CREATE, r.a->output);
  r.work = t;
  if (gsv->debug & kDebugNames)
    MSG_message(gsv, MC_PLAIN6, MN_PMRG_TEMPNAME, r.a->output, kOldName);
  return 0;
}

/* Step 4. */
int create_dbs(_GsvRec* gsv, Run& r) {
  uint32_t opt = r.a->optimise ? uint32_t(VDB_OPEN_SEPARATE) : 0u;
  char desc[IO_PATH_SIZE];
  STR_sprintf(gsv, desc, IO_PATH_SIZE, "%s", r.a->style);
  IO_add_extension(gsv, desc, "ddd", 1);
  if (VDB_open_create(gsv, &r.ddd, with_ext(r.work, "ddd").c_str(), 0, kOpenNew | opt, desc) < 0)
    return MSG_FAIL;
  IO_add_extension(gsv, desc, "did", 1);
  if (VDB_open_create(gsv, &r.did, with_ext(r.work, "did").c_str(), 0, kOpenNew | opt, desc) < 0)
    return MSG_FAIL;
  r.stamp = (uint32_t)time(nullptr);
  processed(r, 5);
  return step(StepSite::PMRG_MERGE_CREATED) ? MSG_FAIL : 0;
}

/* Step 5. */
int merge_words(_GsvRec* gsv, Run& r) {
  int rc;
  if (r.a->pack) {
    PpckArgs p{};
    p.input = r.inputs[0].c_str();
    p.output_db = r.did;
    p.did_stamp = r.stamp + 1;
    p.ddd_stamp = r.stamp;
    p.deleted = r.deleted.data();
    p.deleted_docs = r.docs;
    p.flags = PPCK_DEFAULT | PPCK_KEEP_PLACES;
    rc = PPCK_startup(gsv, &p);
    if (rc == 0) rc = PPCK_driver(gsv, &p);
    if (rc == 0) rc = PPCK_shutdown(gsv, &p);
  } else {
    if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PMRG_WORDS);
    MrgArgs m{};
    m.output_db = r.did;
    m.inputs = r.inputPtrs.data();
    m.input_count = (int)r.inputPtrs.size();
    m.input_ext = "did";
    m.tmp_dir = r.a->tmp_dir;
    m.verbose = r.a->verbose;
    m.limit = r.a->limit;
    m.flags = r.a->mrg_flags;
    m.clear_flags = r.a->mrg_clear_flags;
    m.ddd_stamp = r.stamp;
    m.did_stamp = r.stamp + 1;
    /* The optimise rewrites the new word index, each member as one run:
    ** where the merge's writes placed its blocks does not stay. */
    m.run_reads = r.a->optimise;
    rc = MRG_startup(gsv, &m);
    if (rc == 0) rc = MRG_driver(gsv, &m);
    if (rc == 0) rc = MRG_shutdown(gsv, &m);
  }
  if (rc != 0) return MSG_FAIL;
  processed(r, 50);
  return step(StepSite::PMRG_MERGE_WORDS) ? MSG_FAIL : 0;
}

/* Step 6. */
int merge_fields(_GsvRec* gsv, Run& r) {
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PMRG_FIELDS);
  std::vector<VDB*> in;
  int rc = 0;
  for (const std::string& p : r.inputs) {
    VDB* db = nullptr;
    std::string n = with_ext(p, "ddd");
    if (VDB_open(gsv, &db, n.c_str(), VDB_OPEN_LOWCACHE | VDB_OPEN_FIND_DB) < 0 || !db) {
      rc = MSG_message(gsv, MC_ERROR, MN_DMRG_INPUT_OPEN, n.c_str());
      break;
    }
    in.push_back(db);
  }
  if (rc == 0) {
    DmrgArgs d{};
    d.output_db = r.ddd;
    d.input_dbs = in.data();
    d.input_count = (int)in.size();
    d.verbose = r.a->verbose;
    d.ddd_stamp = r.stamp;
    d.marker = r.a->dmrg_marker;
    d.deleted = r.a->pack ? 1 : 0;
    d.special = r.a->dmrg_special;
    d.keep_indexes = r.a->dmrg_keep_indexes;
    rc = DMRG_startup(gsv, &d);
    if (rc == 0) rc = DMRG_driver(gsv, &d);
    if (rc == 0) rc = DMRG_shutdown(gsv, &d);
  }
  for (VDB* db : in) VDB_close(gsv, db, 0);
  if (rc != 0) return MSG_FAIL;
  processed(r, 90);
  return step(StepSite::PMRG_MERGE_FIELDS) ? MSG_FAIL : 0;
}

/* Renames the database `from` (with its separate files) to `to`. */
int rename_db(_GsvRec* gsv, const std::string& from, const std::string& to) {
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, from.c_str(), VDB_OPEN_RW | VDB_OPEN_FIND_DB) < 0 || !db) return MSG_FAIL;
  return VDB_rename(gsv, db, to.c_str());
}

/* Step 7: commit and close; under a temporary name the old databases are
** renamed away first, then the new ones take the output name. */
int close_and_place(_GsvRec* gsv, Run& r) {
  if (VDB_commit(gsv, r.ddd, VCT_SYNC_COMMIT) < 0 || VDB_commit(gsv, r.did, VCT_SYNC_COMMIT) < 0)
    return MSG_FAIL;
  int rc = VDB_close(gsv, r.ddd, VCT_SYNC_COMMIT);
  r.ddd = nullptr;
  if (VDB_close(gsv, r.did, VCT_SYNC_COMMIT) < 0) rc = MSG_FAIL;
  r.did = nullptr;
  if (rc < 0 || step(StepSite::PMRG_MERGE_CLOSED)) return MSG_FAIL;
  if (!r.temp) return 0;
  char dir[IO_PATH_SIZE];
  if (IO_fname_getparent(gsv, r.a->output, dir) == 0) strcpy(dir, ".");
  const char* exts[] = {"ddd", "did"};
  for (int i = 0; i < 2; i++) {
    std::string old = with_ext(r.a->output, exts[i]);
    std::string kept = std::string(dir) + "/" + kOldName + "." + exts[i];
    if (IO_fileexists(gsv, old.c_str()) && rename_db(gsv, old, kept) < 0) return MSG_FAIL;
    if (step(i ? StepSite::PMRG_MERGE_OLD_DID : StepSite::PMRG_MERGE_OLD_DDD)) return MSG_FAIL;
  }
  for (int i = 0; i < 2; i++) {
    if (rename_db(gsv, with_ext(r.work, exts[i]), with_ext(r.a->output, exts[i])) < 0)
      return MSG_FAIL;
    if (step(i ? StepSite::PMRG_MERGE_NEW_DID : StepSite::PMRG_MERGE_NEW_DDD)) return MSG_FAIL;
  }
  r.temp = false;
  return 0;
}

/* Step 8. */
int carda_index(_GsvRec* gsv, Run& r) {
  if (!r.a->carda_set || !*r.a->carda_set) return 0;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PMRG_CARDA);
  TmrgArgs t{};
  t.set_name = r.a->carda_set;
  t.output = r.a->output;
  t.inputs = r.inputPtrs.data();
  t.input_count = (int)r.inputPtrs.size();
  t.verbose = r.a->verbose;
  t.did_stamp = r.stamp + 1;
  t.coll = r.a->coll;
  t.rebuild = r.a->rebuild;
  t.pack = r.a->pack;
  return PMRG_run_tmrg(gsv, &t);
}

/* Step 9. */
int partition_info(_GsvRec* gsv, Run& r) {
  if (!r.a->prti) return 0;
  if (r.a->verbose) MSG_message(gsv, MC_PLAIN6, MN_PMRG_PRTI);
  PrtiArgs p = *r.a->prti;
  const char* add[] = {r.a->output, nullptr};
  p.add_list = add;
  p.remove_list = r.inputPtrs.data();
  p.remove_count = (int)r.inputPtrs.size();
  if (p.verbose == 0) p.verbose = r.a->verbose;
  int rc = PRTI_startup(gsv, &p);
  if (rc == 0) rc = PRTI_driver(gsv, &p);
  if (rc == 0) rc = PRTI_shutdown(gsv, &p);
  r.a->prti->highest = p.highest;
  if (rc != 0) return MSG_FAIL;
  return step(StepSite::PMRG_MERGE_PRTI) ? MSG_FAIL : 0;
}

/* Step 10. */
int optimise(_GsvRec* gsv, Run& r) {
  if (!r.a->optimise) return 0;
  MSG_message(gsv, MC_INFO, MN_PMRG_OPTIMIZE);
  if (VdbOptimize(gsv, with_ext(r.a->output, "ddd").c_str(), nullptr) < 0) return MSG_FAIL;
  if (VdbOptimize(gsv, with_ext(r.a->output, "did").c_str(), nullptr) < 0) return MSG_FAIL;
  return step(StepSite::PMRG_MERGE_OPTIMISED) ? MSG_FAIL : 0;
}

/* On failure: the new databases made by this run, while still open (or
** still under the temporary name), go with their files. */
void cleanup(_GsvRec* gsv, Run& r) {
  if (r.ddd) VDB_delete(gsv, r.ddd, 0);
  if (r.did) VDB_delete(gsv, r.did, 0);
  r.ddd = r.did = nullptr;
}

}  // namespace

int PMRG_startup(_GsvRec*, PmrgArgs*) { return 0; }
int PMRG_shutdown(_GsvRec*, PmrgArgs*) { return 0; }

int PMRG_driver(_GsvRec* gsv, PmrgArgs* a) {
  if (!a) return MSG_FAIL;
  Run r;
  r.a = a;
  int rc = check_args(gsv, r);
  if (rc >= 0) rc = pack_set(gsv, r);
  if (rc == 1) {
    a->output[0] = 0;
    return 0;
  }
  if (rc >= 0) rc = check_counts(gsv, r);
  if (rc >= 0) rc = choose_name(gsv, r);
  if (rc >= 0) rc = create_dbs(gsv, r);
  if (rc >= 0) rc = merge_words(gsv, r);
  if (rc >= 0) rc = merge_fields(gsv, r);
  if (rc >= 0) rc = close_and_place(gsv, r);
  if (rc < 0) {
    cleanup(gsv, r);
    return MSG_FAIL;
  }
  if (carda_index(gsv, r) < 0 || partition_info(gsv, r) < 0 || optimise(gsv, r) < 0)
    return MSG_FAIL;
  if (gsv->debug & kDebugSteps) MSG_message(gsv, MC_PLAIN6, MN_PMRG_DONE, a->output);
  return 0;
}
