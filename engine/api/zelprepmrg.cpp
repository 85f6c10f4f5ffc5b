// Merging partitions, squeezing and defragmenting them, and the
// collection's word list.
//
// MRG: the partition merge writes the target partition P/parts/NNNNNNNN
// from the sources (they are only read); the commit lists the target in
// place of the run of sources and marks the sources ("NNNNNNNN.mrg") so
// that housekeeping removes them once no descriptor lists them and the
// marker is older than housekeeping_age.
//
// SQUEEZE / DEFRAG: the i-th partition of a unit with target T and n
// partitions is rewritten as P/parts/tXXXXXXX (seven lower-case hex digits
// of T - n + 1 + i): squeezed without its deleted documents (nothing when
// every document is deleted) or copied in optimised layout. The commit
// renames each result to number T - n + 1 + i and lists it in place of its
// source; a source without a result leaves the list. Nothing is kept
// between run and commit but these names, so a commit after a restart
// finds the same results (a result already renamed counts as present).
//
// WORDS: a word-index merge of every partition's word index in span-list
// mode (at most 255 partitions: more are reported and left out) into a
// temporary name in P/assists, committed, optimised and renamed to the
// next "????????.wld"; the previous list is touched so that it ages from
// now; the collection then holds the new list in place of its old one
// (not for the older format). The list keeps the descriptor revision it
// was made from as its document-data stamp: a list of another revision is
// out of date. The
// list's descriptor is P/style/style.wld, written from the built-in text
// below when the style has none.
//
// Carda indexes: while the engine has a system carda set holding cardas,
// a new or merged partition gets the carda index of that set, named by
// XidIdxName (engine/query/xid.h) where searches look for it: for a set
// kept as revisions, P/cardaidx/<set folder>/<revision>/NNNNNNNN.sid. XID
// computes it for a built partition, the merge's carda step combines the
// sources' indexes and falls back to XID when one of them has none. An
// index that cannot be made leaves the partition without one (-26565 as a
// warning); the partition itself is never failed for it.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwi.h"
#include "engine/index/imdrv.h"
#include "engine/index/part.h"
#include "engine/index/prti.h"
#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/retpart.h"
#include "engine/query/xid.h"
#include "engine/storage/vdb.h"

namespace {

const uint32_t kDebugTimes = 0x10;
const int kMergeType = 3, kWordsType = 7;
const uint32_t kWordsFlags = MRG_SPANS | MRG_CLUSTERS | MRG_ACCEL;  // 0x200F

const char kWldDesc[] = R"($control: 1
descriptor:
{
  data-table: wl1
  {
    varwidth: FWWORD wlw
    varwidth: FWSPAN wls
    fixwidth: CASEDEX 4 UNSIGNED-INTEGER
    fixwidth: STEMDEX 4 UNSIGNED-INTEGER
    fixwidth: SOUNDEX 4 UNSIGNED-INTEGER
  }
  data-table: wl2
  {
    fixwidth: PARTNUM 4 UNSIGNED-INTEGER
  }
  data-table: wl3
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }
void Report(ZelCollectionRec* c, int type, int pct) { ZelAdminMakeProcessedCB(c, 1, type, 0, pct); }
std::string PartBase(ZelCollectionRec* c, long n) {
  char buf[256];
  return ZelPddFullName(c, n, buf) ? buf : "";
}
long NumberOf(const char* name) {
  const char* f = std::strrchr(name, '/');
  return std::strtol(f ? f + 1 : name, nullptr, 10);
}
bool Exists(const std::string& path) { return IO_sys_exists(path.c_str()); }

// Runs the partition merge into `output` (emptied when a pack leaves
// nothing). 0 / -2.
int RunPmrg(ZelCollectionRec* c, char* output, const char* const* inputs, int count, int pack,
            int optimise) {
  _GsvRec* gsv = Gsv(c);
  std::string style = ZelIdxName(c, "style/style"), tmp = ZelIdxName(c, "temp");
  std::string set = ZelPrepSidSet(c);
  PmrgArgs a{};
  a.carda_set = set.c_str();
  a.rebuild = ZelPrepSID;
  a.output = output;
  a.style = style.c_str();
  a.tmp_dir = tmp.c_str();
  a.optimise = optimise;
  a.pack = pack;
  a.inputs = inputs;
  a.input_count = count;
  a.coll = c;
  int rc = PMRG_startup(gsv, &a);
  if (rc == 0) rc = PMRG_driver(gsv, &a);
  if (PMRG_shutdown(gsv, &a) != 0) rc = MSG_FAIL;
  return rc == 0 ? 0 : MSG_FAIL;
}

void Mark(_GsvRec* gsv, const char* const* parts, int count) {
  for (int i = 0; i < count; i++) DMRG_touch(gsv, parts[i]);
}

}  // namespace

int ZelPrepMerge(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts, int count,
                 long target, long second) {
  _GsvRec* gsv = engine->gsv;
  std::string out = PartBase(coll, target);
  bool timed = (engine->out_mask & kDebugTimes) != 0;
  if (timed) MSG_message(gsv, MC_INFO, MN_ZEL_MERGE_START, int(second), count, out.c_str());
  int64_t t0 = ZelSteadyMs();
  Report(coll, kMergeType, 1);
  for (ZelPddPart* p = coll->parts; p; p = p->next)
    if (long(p->number) == target)
      return MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 3, out.c_str());
  ZelPrepRemovePart(gsv, out);
  std::vector<char> buf(out.begin(), out.end());
  buf.push_back(0);
  int rc = STEP_at(StepSite::ZEL_PREP_MERGE_START) ? MSG_FAIL : 0;
  if (rc == 0)
    rc = RunPmrg(coll, buf.data(), parts, count, 0, coll->mode ? coll->mode->defragment : 0);
  if (rc == 0 && STEP_at(StepSite::ZEL_PREP_MERGE_MERGED)) rc = MSG_FAIL;
  if (rc < 0) {
    ZelPrepRemovePart(gsv, out);
    return MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 3, out.c_str()) < 0 ? MSG_FAIL : 0;
  }
  if (timed)
    MSG_message(gsv, MC_INFO, MN_ZEL_MERGE_TIME, int(ZelSteadyMs() - t0), int(second), count,
                out.c_str());
  Report(coll, kMergeType, 99);
  return 0;
}

int ZelPrepMergePdd(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                    int count, long target) {
  std::vector<long> numbers;
  bool placed = false;
  for (ZelPddPart* p = coll->parts; p; p = p->next) {
    bool merged = false;
    for (int i = 0; i < count && !merged; i++) merged = NumberOf(parts[i]) == long(p->number);
    if (!merged) {
      numbers.push_back(long(p->number));
    } else if (!placed) {
      numbers.push_back(target);
      placed = true;
    }
  }
  if (!placed)
    return MSG_message(engine->gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 3,
                       PartBase(coll, target).c_str());
  if (ZelPrepWritePdd(coll, numbers) < 0) return MSG_FAIL;
  Mark(engine->gsv, parts, count);
  return 0;
}

// --- Carda indexes ----------------------------------------------------------------

namespace {

// The partition `base` opened for the carda-index driver under the ids it
// is to get (its own ids when listed already), without entering its keys.
Partition* OpenForXid(ZelCollectionRec* c, const std::string& base) {
  _GsvRec* gsv = Gsv(c);
  if (Partition* p = PartByName(gsv, base.c_str())) return p;
  uint32_t first = c->number > 0 ? uint32_t(c->number - 1) << 24 : 0;
  PartOpenArg a{};
  a.path = base.c_str();
  a.timeMinor = 0xFFFFFFFFu;
  a.first = std::max(c->next_docid, first + 1);
  a.noKeys = 1;
  Partition* p = nullptr;
  unsigned old = MsgClassPushMask(gsv, 2);
  int rc = PartPartOpen(gsv, &p, &a);
  MsgClassPushMask(gsv, old);
  return rc == 0 ? p : nullptr;
}

int RunXid(_GsvRec* gsv, CrdStore* set, Partition* p, const char* out) {
  XidArgs a{};
  a.set = set;
  a.partition = p;
  a.output_path = out;
  a.kind = XID_SYSTEM;
  int rc = XID_startup(gsv, &a);
  if (rc == 0) rc = XID_driver(gsv, &a);
  if (XID_shutdown(gsv, &a) != 0) rc = MSG_FAIL;
  return rc;
}

}  // namespace

std::string ZelPrepSidSet(ZelCollectionRec* coll) {
  _GsvRec* gsv = Gsv(coll);
  CrdStore* set = CRD_havedb(gsv, XID_SYSTEM, 0);
  long named = 0;
  const char* file = nullptr;
  if (!set || CRD_getinfo(gsv, set, CRDI_NNAMED, &named) != 0 || named <= 0 ||
      CRD_getinfo(gsv, set, CRDI_DBNAME, &named, &file) != 0 || !file || !*file)
    return "";
  // Beside the folder of the set's file, where searches look for them.
  std::string dir = file;
  for (int up = 0; up < 2; up++) {
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  }
  return dir;
}

int ZelPrepSID(ZelCollectionRec* coll, long partition) {
  _GsvRec* gsv = Gsv(coll);
  std::string dir = ZelPrepSidSet(coll);
  if (dir.empty()) return 0;
  std::string base = PartBase(coll, partition);
  std::string root = base.substr(base.rfind('/') + 1);
  char out[IO_PATH_SIZE];
  bool named = XidIdxName(gsv, coll, XID_SYSTEM, dir.c_str(), root.c_str(), out, 1) >= 0;
  if (!named || !out[0]) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_SID_CREATE, coll->path);
    return 0;
  }
  IO_sys()->unlink(out);  // an index left under this name belongs to another partition
  Partition* p = OpenForXid(coll, base);
  bool mine = p && !p->collection;
  int rc = p ? RunXid(gsv, CRD_havedb(gsv, XID_SYSTEM, 0), p, out) : MSG_FAIL;
  if (mine) {
    RetPartForget(gsv, p);
    PartPartClose(gsv, p, PART_CLOSE_QUIET | PART_CLOSE_KEEPKEYS);
  }
  if (rc != 0) {
    IO_sys()->unlink(out);
    MSG_message(gsv, MC_WARNING, MN_ZEL_SID_CREATE, coll->path);
  }
  return 0;
}

// --- Squeeze and defragment ------------------------------------------------------

namespace {

// 1 when the partition holds a deleted or refused document.
int HoldsDeleted(_GsvRec* gsv, const std::string& base) {
  VDB* db = nullptr;
  std::string ddd = base + ".ddd";
  if (VDB_open(gsv, &db, ddd.c_str(), 0) < 0 || !db) return MSG_FAIL;
  int sec = VDBN_id_quiet(gsv, db, "_SECURITY");
  long n = sec >= 0 ? VDBF_num_entries(gsv, db, sec) : 0;
  int found = 0;
  for (long i = 0; i < n && !found; i++) {
    long v = 0;
    if (VDBF_read_integer(gsv, db, sec, i, &v) == 0 && (v < 0 || (uint32_t(v) & 0x80000000u)))
      found = 1;
  }
  VDB_destroy(gsv, db);
  return found;
}

std::string TempName(ZelCollectionRec* c, long number) {
  char buf[16];
  snprintf(buf, sizeof buf, "/t%07lx", number & 0xFFFFFFFL);
  return std::string(c->pdd_dir ? c->pdd_dir : "") + buf;
}

}  // namespace

int ZelPrepOptimizeCheck(ZelCollectionRec* coll, char*** names, int* count, int squeeze) {
  _GsvRec* gsv = Gsv(coll);
  *names = nullptr;
  *count = 0;
  int limit = coll->mode ? int(coll->mode->maxparts) : int(ZEL_MAX_PARTS);
  std::vector<long> chosen;
  for (ZelPddPart* p = coll->parts; p && int(chosen.size()) < limit; p = p->next) {
    int q = squeeze ? HoldsDeleted(gsv, PartBase(coll, long(p->number)))
                    : (ZelIdxPartIsOptimized(coll, long(p->number)) == 0 ? 1 : 0);
    if (q > 0) chosen.push_back(long(p->number));
  }
  if (chosen.empty()) return 0;
  auto** out =
      static_cast<char**>(HEAP_alloc(gsv, gsv->heap0, sizeof(char*) * (chosen.size() + 1), 13));
  if (!out) return MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, coll->path);
  for (size_t i = 0; i < chosen.size(); i++) {
    out[i] = ZelPddFullName(coll, chosen[i], nullptr);
    if (!out[i]) {
      ZelUtlInfoLstFree(coll->session->engine, out, int(i));
      return MSG_FAIL;
    }
  }
  out[chosen.size()] = nullptr;
  *names = out;
  *count = int(chosen.size());
  return 0;
}

int ZelPrepOptimize(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* parts,
                    int count, long target, int squeeze) {
  _GsvRec* gsv = engine->gsv;
  for (int i = 0; i < count; i++) {
    std::string tmp = TempName(coll, target - count + 1 + i);
    if (tmp.size() < 3) return MSG_message(gsv, MC_ERROR, MN_ZEL_OPT_TEMPNAME, coll->path);
    ZelPrepRemovePart(gsv, tmp);
    MSG_message(gsv, MC_INFO, MN_ZEL_OPT_START, parts[i]);
    int64_t t0 = ZelSteadyMs();
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back(0);
    const char* one[] = {parts[i], nullptr};
    int optimise = squeeze ? (coll->mode ? coll->mode->defragment : 0) : 1;
    int rc = STEP_at(StepSite::ZEL_PREP_OPTIMIZE_START)
                 ? MSG_FAIL
                 : RunPmrg(coll, buf.data(), one, 1, squeeze, optimise);
    if (rc == 0 && STEP_at(StepSite::ZEL_PREP_OPTIMIZE_WRITTEN)) rc = MSG_FAIL;
    if (rc < 0) {
      ZelPrepRemovePart(gsv, tmp);
      return MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 4, parts[i]) < 0 ? MSG_FAIL : 0;
    }
    // A squeeze that leaves nothing empties the name: no result.
    if (!buf[0]) ZelPrepRemovePart(gsv, tmp);
    MSG_message(gsv, MC_INFO, MN_ZEL_OPT_TIME, int(ZelSteadyMs() - t0), parts[i]);
    Report(coll, kMergeType, 99 * (i + 1) / count);
  }
  return 0;
}

int ZelPrepOptimizePdd(ZelCollectionRec* coll, const char* const* parts, int count, long target,
                       int squeeze) {
  _GsvRec* gsv = Gsv(coll);
  std::vector<long> result(size_t(count), -1);
  for (int i = 0; i < count; i++) {
    long number = target - count + 1 + i;
    std::string tmp = TempName(coll, number), dest = PartBase(coll, number);
    if (Exists(tmp + ".ddd")) {
      if (ZelIdxPartRename(gsv, (tmp + ".ddd").c_str(), (dest + ".ddd").c_str()) < 0 ||
          ZelIdxPartRename(gsv, (tmp + ".did").c_str(), (dest + ".did").c_str()) < 0)
        return MSG_FAIL;
    }
    if (Exists(dest + ".ddd")) result[size_t(i)] = number;
  }
  if (STEP_at(StepSite::ZEL_PREP_OPTIMIZE_RENAMED)) return MSG_FAIL;
  std::vector<long> numbers;
  for (ZelPddPart* p = coll->parts; p; p = p->next) {
    long n = long(p->number);
    int at = -1;
    for (int i = 0; i < count && at < 0; i++)
      if (NumberOf(parts[i]) == n) at = i;
    if (at < 0) {
      numbers.push_back(n);
    } else if (result[size_t(at)] > 0) {
      numbers.push_back(result[size_t(at)]);
    }
  }
  if (squeeze) ZelIdxGoAway(coll, 0);
  if (ZelPrepWritePdd(coll, numbers) < 0) return MSG_FAIL;
  Mark(gsv, parts, count);
  return 0;
}

// --- Word lists -----------------------------------------------------------------

namespace {

// "????????.wld" names of P/assists, newest last.
std::string NewestWld(ZelCollectionRec* c) {
  long last = ZelRevLast(Gsv(c), ZelIdxName(c, "assists").c_str(), "wld");
  return last >= 0 ? ZelRevName(ZelIdxName(c, "assists").c_str(), last, "wld") : "";
}

// The word-list descriptor, written from the built-in text when missing.
int WldDescriptor(ZelCollectionRec* c, std::string* path) {
  *path = ZelIdxName(c, "style/style.wld");
  if (Exists(*path)) return 0;
  // Written whole and synced under a temporary name, then renamed into
  // place (IO_rename syncs the folder): after a power loss the descriptor
  // is either missing, and written again, or complete.
  std::string tmp = *path + ".tmp";
  bool ok = IO_sys_write_file(tmp.c_str(), kWldDesc, sizeof kWldDesc - 1, true) == 0;
  if (!ok || IO_rename(Gsv(c), tmp.c_str(), path->c_str()) < 0) {
    IO_sys()->unlink(tmp.c_str());
    return MSG_message(Gsv(c), MC_ERROR, MN_FILE_CREATE, path->c_str());
  }
  return 0;
}

}  // namespace

int ZelPrepWordsStale(ZelCollectionRec* coll) {
  std::string wld = NewestWld(coll);
  if (wld.empty()) return coll->parts ? 1 : 0;
  // A list belongs to the descriptor revision it was made from.
  _GsvRec* gsv = Gsv(coll);
  VDB* db = nullptr;
  unsigned old = MsgClassPushMask(gsv, 1u << MC_FATAL);
  uint32_t stamp = 0;
  bool ok = VDB_open(gsv, &db, wld.c_str(), 0) == 0 && db && FW_read_dddstamp(gsv, db, &stamp) == 0;
  if (db) VDB_destroy(gsv, db);
  MsgClassPushMask(gsv, old);
  return !ok || stamp != uint32_t(coll->revision) ? 1 : 0;
}

int ZelPrepBuildWords(ZelEngineRec* engine, ZelCollectionRec* coll) {
  _GsvRec* gsv = engine->gsv;
  std::vector<std::string> dids;
  std::vector<long> numbers;
  for (ZelPddPart* p = coll->parts; p; p = p->next) {
    numbers.push_back(long(p->number));
    dids.push_back(PartBase(coll, long(p->number)) + ".did");
  }
  if (dids.empty()) return 0;
  Report(coll, kWordsType, 1);
  if (dids.size() > size_t(kMrgMaxSelected)) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_WORDS_MANY, coll->path, int(kMrgMaxSelected),
                int(dids.size()));
    dids.resize(size_t(kMrgMaxSelected));
    numbers.resize(size_t(kMrgMaxSelected));
  }
  std::string desc, dir = ZelIdxName(coll, "assists");
  if (WldDescriptor(coll, &desc) < 0) return MSG_FAIL;
  char work[256];
  if (ZelUtlUniqueFilename(coll, work, dir.c_str(), "tmp") < 0) return MSG_FAIL;
  IO_sys()->unlink(work);
  VDB* out = nullptr;
  if (VDB_open_create(gsv, &out, work, 0, VDB_OPEN_RW, desc.c_str()) < 0 || !out) return MSG_FAIL;
  std::vector<const char*> ptrs;
  for (const std::string& d : dids) ptrs.push_back(d.c_str());
  std::string tmp = ZelIdxName(coll, "temp");
  MrgArgs m{};
  m.output_db = out;
  m.inputs = ptrs.data();
  m.input_count = int(ptrs.size());
  m.input_ext = "did";
  m.tmp_dir = tmp.c_str();
  m.flags = kWordsFlags;
  m.ddd_stamp = uint32_t(coll->revision);
  m.did_stamp = uint32_t(time(nullptr));
  int rc = MRG_startup(gsv, &m);
  if (rc == 0) rc = MRG_driver(gsv, &m);
  if (MRG_shutdown(gsv, &m) != 0) rc = MSG_FAIL;
  int pn = VDBN_id_quiet(gsv, out, "PARTNUM");
  for (size_t i = 0; rc == 0 && pn >= 0 && i < numbers.size(); i++)
    if (VDBF_write_integer(gsv, out, pn, long(i), numbers[i]) < 0) rc = MSG_FAIL;
  if (rc == 0) FW_write_dddstamp(gsv, out, uint32_t(coll->revision));
  if (rc == 0 && STEP_at(StepSite::ZEL_PREP_WLD_WRITTEN)) rc = MSG_FAIL;
  if (rc != 0) {
    VDB_delete(gsv, out, 0);
    return MSG_FAIL;
  }
  if (VDB_close(gsv, out, VCT_SYNC_COMMIT) < 0) {
    IO_sys()->unlink(work);
    return MSG_FAIL;
  }
  if (coll->access != ZEL_ACCESS_ZEL10 && VdbOptimize(gsv, work, nullptr) < 0) {
    IO_sys()->unlink(work);
    return MSG_FAIL;
  }
  std::string prev = NewestWld(coll);
  long next = ZelRevNext(gsv, dir.c_str(), "wld");
  std::string name = ZelRevName(dir.c_str(), next, "wld");
  if (next < 0 || STEP_at(StepSite::ZEL_PREP_WLD_CLOSED) ||
      IO_rename(gsv, work, name.c_str()) < 0) {
    IO_sys()->unlink(work);
    return MSG_FAIL;
  }
  // The old list ages from now; readers notice the new one by its name.
  if (!prev.empty()) IO_sys()->utimes(prev.c_str(), nullptr);
  if (coll->access != ZEL_ACCESS_ZEL10) ZelPddSpanWL(coll, 0);
  Report(coll, kWordsType, 99);
  return 0;
}

// Entry points kept for the engine's driver tables; they do nothing.
void ZelLoadStubs() {}
int ivmi(_GsvRec*) { return 0; }
int DfldSendRngWr(_GsvRec*) { return 0; }
int DfldSendRngRd(_GsvRec*) { return 0; }
int DlstSendAccess(_GsvRec*) { return 0; }
