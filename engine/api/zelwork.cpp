// Work units: submitting work, and the three steps a service slice runs
// for one unit: start (choose and lock it), run (apply it to the index)
// and commit (record it in the transaction file and install the new
// partition descriptor with it).
//
// Result codes: start 0 (with or without a unit), 3 failure, 4 no memory,
// or the descriptor refresh's code; run 0 or 5 (the unit failed); commit
// 0, 3, 5 or the refresh's code. The slice (zelprepsvc.cpp) reacts: 2
// recover, 3 put the collection under repair, 5 service level 1.
//
// A unit that failed stays in the transaction file, its lock released;
// after its estimated end time a later pass takes it over and gives its
// items back with their failure counts raised. A unit that is no longer
// in the file at commit (taken over meanwhile) is not committed twice.
//
// Commit order (crash safety): the new descriptor is written as
// P/pdd/temp.pdd by the build step, the new transaction text reaches
// temp.trn complete, then the descriptor is renamed into place (the commit
// point) and temp.trn over data.trn (zeltrnio.cpp recovers a death
// between the two). A bulk input file that is done is deleted only after
// the install, so a crash before it never loses the file of work that has
// to be redone.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"

namespace {

const int kCommitRetries = 2500;
const int kRetryLimit = 1000;
enum : int { PHASE_START = 0, PHASE_RUN = 1, PHASE_DONE = 2 };

void Report(ZelCollectionRec* c, int ttype, int phase, int percent) {
  int kind = zelWorkGetType(ttype);
  if (kind >= 0) ZelAdminMakeProcessedCB(c, phase, kind, 0, percent);
}

// The task's creation mask is the mode's permissions while work runs.
class MaskScope {
 public:
  MaskScope(_GsvRec* gsv, ZelCollectionRec* c) : t_(UTL_task_rec(gsv)) {
    if (!t_) return;
    old_ = t_->cmask;
    if (c->mode) t_->cmask = uint32_t(c->mode->permissions);
  }
  ~MaskScope() {
    if (t_) t_->cmask = old_;
  }

 private:
  UtlTaskRec* t_;
  uint32_t old_ = 0;
};

std::vector<const char*> Ptrs(const TrnUnit* u) {
  std::vector<const char*> v;
  v.reserve(u->items.size() + 1);
  for (const std::string& s : u->items) v.push_back(s.c_str());
  v.push_back(nullptr);
  return v;
}

int Writer(ZelCollectionRec* c, int type, const char* const* items, int count, uint32_t first,
           uint32_t second, uint32_t last) {
  static const int kMap[] = {-1, TRN_S_ADD, TRN_S_UPDATE, TRN_S_DEL, TRN_S_BULKADD,
                             TRN_S_BULKUPDATE, TRN_S_BULKDELETE};
  if (type < ZEL_SUBMIT_INSERT || type > ZEL_SUBMIT_BULK_DELETE) return MSG_FAIL;
  return ZelSubmitWork(c->session->engine, c, kMap[type], items, count, int64_t(first),
                       int64_t(second), int(last));
}

int TillDone(ZelCollectionRec* c) { return ZelPrepSvcPrepTillDone(c); }

// An about change written to `file` becomes ABOUT work.
int QueueAbout(ZelCollectionRec* c, const char* file) {
  const char* items[] = {file};
  return ZelSubmitWork(c->session->engine, c, TRN_S_ABOUT, items, 1, 0, 0, 0);
}

}  // namespace

int zelWorkGetType(int t) {
  switch (t) {
    case TRN_T_ADD: case TRN_T_BULKADD: return 0;
    case TRN_T_UPDATE: case TRN_T_BULKUPDATE: return 1;
    case TRN_T_DEL: case TRN_T_DELBYID: case TRN_T_BULKDELETE: return 2;
    case TRN_T_MRG: case TRN_T_OPT: case TRN_T_SQUEEZE: case TRN_T_DEFRAG: return 3;
    case TRN_T_CLEAN: case TRN_T_ABOUT: return 4;
    case TRN_T_BACKUP: return 5;
    case TRN_T_WORDS: return 7;
    default: return -1;
  }
}

void ZelWorkRegister() {
  ZelSetSubmitWriter(Writer, TillDone);
  ZelSetAboutQueue(QueueAbout);
}

// --- Submit -----------------------------------------------------------------------

int ZelSubmitWork(ZelEngineRec* e, ZelCollectionRec* c, int stype, const char* const* items,
                  int count, int64_t b1, int64_t b2, int bulk_kind) {
  if (count <= 0) return 0;
  _GsvRec* gsv = e->gsv;
  int rc;
  {
    MaskScope mask(gsv, c);
    rc = ZelTrnSubmitWork(c, stype, items, count, b1, b2, bulk_kind == TRN_BULK_DELETE_FILE ? 1 : 0);
  }
  if (rc < 0) return MSG_FAIL;
  if (stype == TRN_S_DEL || stype == TRN_S_DELBYID)
    ZelPrepDelete(e, c, items, count, 0, stype == TRN_S_DELBYID);
  if (c->svc_level != ZEL_SVC_SEARCH) {
    c->svc_stamp = 0;
    ZelServiceRequest(e, 0);
  }
  return 0;
}

// --- Start ------------------------------------------------------------------------

int ZelStartWork(ZelEngineRec* e, ZelCollectionRec* c, std::unique_ptr<TrnUnit>* unit, int* busy) {
  _GsvRec* gsv = e->gsv;
  unit->reset();
  if (ZelIdxLock(gsv, c) < 0) return ZelPddRefresh(c);
  int rc = ZelPddRefresh(c);
  // At a repair or purge level the work goes on over a collection that is
  // down or whose descriptor does not read, except that a collection put
  // under repair is repaired first where the level allows repairs: a unit
  // chosen now would only find it out of service again.
  bool go_on = (c->svc_level & (ZEL_SVC_REPAIR | ZEL_SVC_PURGE)) &&
               !(rc == ZEL_PDD_REPAIR && (c->svc_level & ZEL_SVC_REPAIR));
  if (rc != 0 && !go_on) {
    ZelIdxUnlock(gsv, c);
    return rc;
  }
  MaskScope mask(gsv, c);
  if (ZelTrnGetWork(c, unit, busy) < 0) {
    ZelIdxUnlock(gsv, c);
    unit->reset();
    return ZEL_WORK_REPAIR;
  }
  ZelIdxUnlock(gsv, c);
  if (*unit) Report(c, (*unit)->type, PHASE_START, 0);
  return 0;
}

// --- Run --------------------------------------------------------------------------

namespace {

int RunKeys(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  bool update = u->type == TRN_T_UPDATE;
  PrepProgress p{1, int16_t(update ? 78 : 99), zelWorkGetType(u->type)};
  std::vector<const char*> items = Ptrs(u);
  int built = 0;
  int rc = ZelPrepBuildKeys(e, c, u->target, items.data(), int(u->items.size()), &p, &built);
  if (rc < 0 || size_t(built) >= u->items.size()) return rc;
  // The keys past what fitted go back as submits at the commit; the unit
  // keeps the ones its partition holds.
  u->rest.clear();
  for (size_t i = size_t(built); i < u->items.size(); i++) {
    TrnSubmit s{};
    s.type = update ? TRN_S_UPDATE : TRN_S_ADD;
    s.item = u->items[i];
    s.file = -1;
    s.fails = i < u->fails.size() ? u->fails[i] : 0;
    u->rest.push_back(std::move(s));
  }
  u->items.resize(size_t(built));
  if (u->fails.size() > size_t(built)) u->fails.resize(size_t(built));
  return rc;
}

int RunBulk(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  PrepProgress p{1, int16_t(u->type == TRN_T_BULKUPDATE ? 78 : 99), zelWorkGetType(u->type)};
  int64_t next = -1, left = 0;
  long docs = 0;
  const char* file = u->items.empty() ? "" : u->items[0].c_str();
  int rc = ZelPrepBuildMeta(e, c, u->target, file, u->bulk1, u->bulk2, &next, &left, &docs, &p);
  if (rc < 0) return rc;
  u->bulk1 = next;
  u->bulk2 = left;
  u->docs = docs;
  return 0;
}

int RunBulkDelete(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  int64_t next = -1, left = 0;
  const char* file = u->items.empty() ? "" : u->items[0].c_str();
  int rc = ZelPrepDeleteMeta(e, c, file, u->bulk1, u->bulk2, &next, &left);
  if (rc < 0) return rc;
  u->bulk1 = next;
  u->bulk2 = left;
  return 0;
}

int RunDelete(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  Report(c, u->type, PHASE_RUN, 1);
  std::vector<const char*> items = Ptrs(u);
  int rc = ZelPrepDelete(e, c, items.data(), int(u->items.size()), 1, u->type == TRN_T_DELBYID);
  Report(c, u->type, PHASE_RUN, 99);
  return rc;
}

int RunMerge(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  std::vector<const char*> items = Ptrs(u);
  return ZelPrepMerge(e, c, items.data(), int(u->items.size()), u->target, u->second);
}

int RunOptimize(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  std::vector<const char*> items = Ptrs(u);
  return ZelPrepOptimize(e, c, items.data(), int(u->items.size()), u->target,
                         u->type == TRN_T_SQUEEZE);
}

// CLEAN keeps the partitions that units of the transaction file build,
// and the files its submits and units name (a backup's or a purge's
// request file waits in P/temp for as long as its work does).
int RunClean(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  TrnFile f;
  std::vector<long> keep;
  std::set<std::string> items;
  if (ZelTrnRead(c, &f) < 0) return MSG_FAIL;
  auto name = [](const std::string& item) { return item.substr(item.rfind('/') + 1); };
  for (const auto& v : f.units) {
    if (v->target > 0) keep.push_back(v->target);
    for (const std::string& i : v->items) items.insert(name(i));
  }
  for (const TrnSubmit& s : f.submits) items.insert(name(s.item));
  int rc = ZelPrepReap(e, c, u->start, keep.data(), int(keep.size()), &items);
  return rc >= 0 ? 0 : MSG_FAIL;
}

int RunLogClean(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit*) { return ZelSysLogClnUp(e, c); }
int RunWords(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit*) { return ZelPrepBuildWords(e, c); }
int RunAbout(ZelEngineRec*, ZelCollectionRec* c, TrnUnit* u) {
  return ZelPrepBuildAbout(c, u->items.empty() ? "" : u->items[0].c_str());
}
// BACKUP and PURGE run the collection administration's backup and purge
// over the unit's request file.
int RunBackup(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  return ZelDoBackup(e, c, u->items.empty() ? nullptr : u->items[0].c_str(), u->id);
}
int RunPurge(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  return ZelDoPurge(e, c, u->items.empty() ? nullptr : u->items[0].c_str());
}

// Commit steps: the new descriptor (P/pdd/temp.pdd) of a unit that ran.
int PddKeys(ZelEngineRec*, ZelCollectionRec* c, TrnUnit* u) {
  bool update = u->type == TRN_T_UPDATE || u->type == TRN_T_BULKUPDATE;
  if (TrnIsBulkT(u->type) && u->docs <= 0) return 0;
  return ZelPrepBuildPdd(c, u->target, update);
}
int PddMerge(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  std::vector<const char*> items = Ptrs(u);
  return ZelPrepMergePdd(e, c, items.data(), int(u->items.size()), u->target);
}
int PddTouch(ZelEngineRec*, ZelCollectionRec* c, TrnUnit*) {
  return ZelPddTouchPdds(c) < 0 ? MSG_FAIL : 0;
}
int PddOptimize(ZelEngineRec*, ZelCollectionRec* c, TrnUnit* u) {
  std::vector<const char*> items = Ptrs(u);
  return ZelPrepOptimizePdd(c, items.data(), int(u->items.size()), u->target,
                            u->type == TRN_T_SQUEEZE);
}

ZelWorkOps MakeDefault() {
  ZelWorkOps o{};
  o.run[TRN_T_ADD] = o.run[TRN_T_UPDATE] = RunKeys;
  o.run[TRN_T_MRG] = RunMerge;
  o.run[TRN_T_DEL] = o.run[TRN_T_DELBYID] = RunDelete;
  o.run[TRN_T_CLEAN] = RunClean;
  o.run[TRN_T_LOGCLEAN] = RunLogClean;
  o.run[TRN_T_WORDS] = RunWords;
  o.run[TRN_T_BULKADD] = o.run[TRN_T_BULKUPDATE] = RunBulk;
  o.run[TRN_T_BULKDELETE] = RunBulkDelete;
  o.run[TRN_T_ABOUT] = RunAbout;
  o.run[TRN_T_BACKUP] = RunBackup;
  o.run[TRN_T_PURGE] = RunPurge;
  o.run[TRN_T_SQUEEZE] = o.run[TRN_T_DEFRAG] = RunOptimize;
  o.pdd[TRN_T_ADD] = o.pdd[TRN_T_UPDATE] = PddKeys;
  o.pdd[TRN_T_BULKADD] = o.pdd[TRN_T_BULKUPDATE] = PddKeys;
  o.pdd[TRN_T_MRG] = PddMerge;
  o.pdd[TRN_T_DEL] = o.pdd[TRN_T_DELBYID] = o.pdd[TRN_T_BULKDELETE] = PddTouch;
  o.pdd[TRN_T_SQUEEZE] = o.pdd[TRN_T_DEFRAG] = PddOptimize;
  return o;
}

const ZelWorkOps kDefaultOps = MakeDefault();
const ZelWorkOps* g_ops = &kDefaultOps;

}  // namespace

const ZelWorkOps* ZelWorkSetOps(const ZelWorkOps* ops) {
  const ZelWorkOps* was = g_ops;
  g_ops = ops ? ops : &kDefaultOps;
  return was;
}

const ZelWorkOps* ZelWorkDefaultOps() { return &kDefaultOps; }

int ZelDoWork(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  MaskScope mask(e->gsv, c);
  ZelWorkFn fn = u->type >= 0 && u->type < TRN_T_COUNT ? g_ops->run[u->type] : nullptr;
  int rc = fn ? fn(e, c, u) : 0;  // OPT and none do nothing
  if (rc < 0) {
    u->failed = 1;
    return ZEL_WORK_STOP;
  }
  if (u->type != TRN_T_CLEAN) c->clean_run = 0;
  return 0;
}

// --- Commit -----------------------------------------------------------------------

namespace {

int LockForCommit(_GsvRec* gsv, ZelCollectionRec* c) {
  if (ZelIdxLock(gsv, c) == 0) return 0;
  if (!c->mode || c->mode->lock_retry_count >= kRetryLimit) return MSG_FAIL;
  uint16_t was = c->mode->lock_retry_count;
  c->mode->lock_retry_count = kCommitRetries;
  int rc = ZelIdxLock(gsv, c);
  c->mode->lock_retry_count = was;
  return rc;
}

// The new descriptor (P/pdd/temp.pdd) for a unit that ran. 0 / -2.
int BuildPdd(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  ZelWorkFn fn = g_ops->pdd[u->type];
  return fn ? fn(e, c, u) : 0;
}

bool Joint(const TrnUnit* u) {
  if (u->failed) return false;
  switch (u->type) {
    case TRN_T_MRG: case TRN_T_SQUEEZE: case TRN_T_DEFRAG: return true;
    case TRN_T_ADD: case TRN_T_UPDATE: return !u->items.empty();
    case TRN_T_BULKADD: case TRN_T_BULKUPDATE: return u->docs > 0;
    default: return false;
  }
}

// The rest of a unit as new submits (the oldest work: first): the keys a
// build could not fit, or the rest of a bulk file.
void Continue(TrnFile* f, const TrnUnit* u) {
  f->submits.insert(f->submits.begin(), u->rest.begin(), u->rest.end());
  if (!TrnIsBulkT(u->type)) return;
  if (u->bulk1 < 1 || u->bulk2 < 0 || u->items.empty()) return;
  TrnSubmit s{};
  s.type = u->type == TRN_T_BULKUPDATE ? TRN_S_BULKUPDATE : TRN_S_BULKADD;
  s.item = u->items[0];
  s.file = -1;
  s.bulk1 = u->bulk1;
  s.bulk2 = u->bulk2;
  s.bulk3 = u->bulk3;
  f->submits.insert(f->submits.begin(), std::move(s));
}

void Release(_GsvRec* gsv, ZelCollectionRec* c, long id, bool coll_locked) {
  ZelTrnUnitUnlock(c, id);
  if (coll_locked) ZelIdxUnlock(gsv, c);
}

}  // namespace

int ZelCommitWork(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  _GsvRec* gsv = e->gsv;
  int retry = c->mode ? c->mode->general_retry_count : 3;
  if (u->failed && u->fail_count < retry) {
    ZelTrnUnitUnlock(c, u->id);
    Report(c, u->type, PHASE_DONE, 100);
    return 0;
  }
  if (LockForCommit(gsv, c) < 0) {
    ZelTrnUnitUnlock(c, u->id);
    return ZEL_WORK_STOP;
  }
  int rc = ZelPddRefresh(c);
  if (rc != 0) {
    Release(gsv, c, u->id, true);
    return rc;
  }
  MaskScope mask(gsv, c);
  TrnFile f;
  if (ZelTrnRead(c, &f) < 0) {
    Release(gsv, c, u->id, true);
    return ZEL_WORK_REPAIR;
  }
  TrnUnit* mine = zelTrnFindUnit(&f, u->id);
  if (!mine) {
    Release(gsv, c, u->id, true);
    Report(c, u->type, PHASE_DONE, 100);
    return 0;
  }
  bool bulk = TrnIsBulkT(u->type);
  if (!u->failed && BuildPdd(e, c, u) < 0) {
    Release(gsv, c, u->id, true);
    return ZEL_WORK_REPAIR;
  }
  if (!u->failed) Continue(&f, u);
  if (u->failed) ZelDumpBadZelTrn(c, u);
  zelTrnRemoveUnit(&f, mine);
  bool joint = Joint(u);
  if (ZelTrnWriteTemp(c, &f) < 0) {
    Release(gsv, c, u->id, true);
    return ZEL_WORK_REPAIR;
  }
  if ((joint ? ZelPddTrnInstall(c) : ZelTrnInstall(c)) < 0) {
    Release(gsv, c, u->id, true);
    if (joint) ZelRecoverPddInstallError(e, c);
    return ZEL_WORK_REPAIR;
  }
  if (joint) ZelPddRefresh(c);
  if (!u->failed && bulk && u->bulk1 == -1 && u->bulk3 && !u->items.empty())
    IO_delete(gsv, u->items[0].c_str(), 0);
  Release(gsv, c, u->id, true);
  Report(c, u->type, PHASE_DONE, 100);
  return 0;
}
