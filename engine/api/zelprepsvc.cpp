// Collection service scheduling: the slices of work that ZelService runs
// for every collection in service, the readers' refresh, and the
// synchronous run of a submit that waits for its work.
//
// One slice of a collection: due by work_interval (single-task mode), not
// at service level 1, disk space checked every disk_free_interval (at
// every slice when that is 0 or below; too little: nothing is done and
// nothing is lost, the work stays queued), then start, run and commit of
// at most one unit. Slice results: 0 nothing
// done, 1 a unit was handled, 2 work waits behind a unit of another
// worker, negative a failure (the collection is then taken out of
// service). Times are seconds since 1970; the collection's service stamp
// is the time of its last slice that found no work (0: due now). A time
// noted ahead of the clock (the clock was set back) counts as due now.
//
// Every slice runs on the calling thread inside ZelService. When the
// yield check ends a pass, the next pass starts with the collection after
// the one that used it up.
#include <ctime>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"

namespace {

const int kSearchDueMax = 30;
const int kSecurityEvery = 200;
enum : int { SLICE_NONE = 0, SLICE_DONE = 1, SLICE_WAITING = 2 };

int64_t Now() { return int64_t(time(nullptr)); }

bool Served(const ZelCollectionRec* c) {
  return c->kind == ZEL_KIND_DIR || c->kind == ZEL_KIND_ZEL10;
}

// The task's current collection while a slice runs.
class TaskScope {
 public:
  TaskScope(_GsvRec* gsv, ZelCollectionRec* c) : t_(UTL_task_rec(gsv)) {
    if (!t_) return;
    coll_ = t_->collection;
    t_->collection = c;
  }
  ~TaskScope() {
    if (t_) t_->collection = coll_;
  }

 private:
  UtlTaskRec* t_;
  void* coll_ = nullptr;
};

// 0 go on, 1 finish, -2 failure: what a start or commit result means.
int React(ZelEngineRec* e, ZelCollectionRec* c, int rc) {
  switch (rc) {
    case ZEL_WORK_OK:
      return 0;
    case ZEL_PDD_DOWN:
      return 1;
    case ZEL_WORK_RECOVER:
      ZelRecoverCollection(e, c, 0);
      return 1;
    case ZEL_WORK_REPAIR:
      ZelIdxDeactivate(c, ZEL_STATE_REPAIR);
      return 0;
    case ZEL_WORK_STOP:
      ZelIdxSetSvcLevel(c, ZEL_SVC_SEARCH);
      return 1;
    default:
      return MSG_FAIL;
  }
}

bool DiskShort(ZelCollectionRec* c, int64_t now) {
  int64_t every = c->mode ? c->mode->disk_free_interval : 300;
  if (c->disk_check == 0 || c->disk_check > now || c->disk_check + every <= now) {
    c->disk_check = now;
    c->disk_short = ZelUtlCheckDiskSpace(c) < 0;
  }
  return c->disk_short != 0;
}

// Run and commit of a started unit: 1 handled, -2 failure.
int RunUnit(ZelEngineRec* e, ZelCollectionRec* c, TrnUnit* u) {
  c->svc_stamp = 0;
  int rc = ZelDoWork(e, c, u);
  if (rc == ZEL_WORK_REPAIR) {
    ZelIdxDeactivate(c, ZEL_STATE_REPAIR);
    return SLICE_DONE;
  }
  if (rc == ZEL_WORK_STOP) ZelIdxSetSvcLevel(c, ZEL_SVC_SEARCH);
  if (rc == ZEL_WORK_CANCELLED) return SLICE_DONE;
  if (rc != 0 && rc != ZEL_WORK_STOP) return MSG_FAIL;
  STEP_at(StepSite::ZEL_TRN_UNIT_DONE);
  return React(e, c, ZelCommitWork(e, c, u)) < 0 ? MSG_FAIL : SLICE_DONE;
}

}  // namespace

int ZelPrepSvcPrep(ZelCollectionRec* c) {
  ZelEngineRec* e = c->session->engine;
  _GsvRec* gsv = e->gsv;
  int64_t now = Now();
  int64_t every = c->mode ? c->mode->work_interval : 30;
  if (c->svc_stamp > now) c->svc_stamp = 0;  // the clock was set back: due now
  if (c->svc_stamp && (every < 0 || c->svc_stamp + every > now)) return 0;
  if (c->svc_level == ZEL_SVC_SEARCH) return 0;
  TaskScope scope(gsv, c);
  if (DiskShort(c, now)) return 0;
  std::unique_ptr<TrnUnit> unit;
  int busy = 0;
  int go = React(e, c, ZelStartWork(e, c, &unit, &busy));
  if (go < 0) return MSG_FAIL;
  if (!unit) {
    if (go == 0 && !busy) c->svc_stamp = now;
    return busy ? SLICE_WAITING : SLICE_NONE;
  }
  if (go > 0) {
    ZelTrnUnitUnlock(c, unit->id);
    return SLICE_DONE;
  }
  int rc = RunUnit(e, c, unit.get());
  if (rc < 0) return MSG_FAIL;
  return busy ? SLICE_WAITING : SLICE_DONE;
}

int ZelPrepSvcDeadIdx(ZelCollectionRec* c) {
  ZelRecoverIdxGoAway(c, 1);
  return ZelIdxSetSvcLevel(c, ZEL_SVC_SEARCH);
}

// Every open collection once, in list order, starting after the one whose
// slice used up the last pass (so that one busy collection does not hold
// the others back until its work is done), else at the head.
int ZelPrepService(ZelEngineRec* e) {
  int n = 0;
  ZelCollectionRec* start = e->open_colls;
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open, n++)
    if (e->svc_after && c->number == e->svc_after) start = c->next_open ? c->next_open : e->open_colls;
  e->svc_after = 0;
  bool pending = false;
  ZelCollectionRec* c = start;
  for (int i = 0; i < n && c; i++, c = c->next_open ? c->next_open : e->open_colls) {
    if (!Served(c) || c->svc_level == ZEL_SVC_SEARCH || c->closing) continue;
    int rc = ZelPrepSvcPrep(c);
    if (rc == SLICE_DONE || rc == SLICE_WAITING) pending = true;
    if (rc < 0) ZelPrepSvcDeadIdx(c);
    if (rc != 0 && ZelTaskYield(e->gsv) != 0) {
      e->svc_after = c->number;
      return 0;
    }
  }
  return pending ? 0 : 1;
}

int ZelPrepSvcSearch(ZelEngineRec* e) {
  _GsvRec* gsv = e->gsv;
  if (e->gbl_carda) ZelGblCardaRefresh(e, 1);
  int64_t now = Now();
  int64_t due = kSearchDueMax;
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open) {
    if (!Served(c) || c->read_only || c->closing) continue;
    int64_t every = c->mode ? c->mode->work_interval : 30;
    int64_t left = 0;
    if (c->svc_stamp > now) c->svc_stamp = 0;  // the clock was set back
    if (c->svc_stamp) {
      if (every < 1) continue;
      left = c->svc_stamp + every - now;
    }
    if (left > 0) {
      if (left < due) due = left;
      continue;
    }
    if (c->svc_level == ZEL_SVC_SEARCH) c->svc_stamp = now;
    TaskScope scope(gsv, c);
    ZelPddRefresh(c);
    int64_t check = every > kSecurityEvery ? every : kSecurityEvery;
    if (now > c->security_check + check || c->security_check > now) {
      ZelPddCheckSecurity(c);
      c->security_check = now;
    }
    if (every > 0 && every < due) due = every;
    if (ZelTaskYield(gsv) != 0) return 0;
  }
  return int(due);
}

int ZelPrepSvcPrepTillDone(ZelCollectionRec* c) {
  _GsvRec* gsv = c->session->engine->gsv;
  int rc;
  c->svc_stamp = 0;
  while ((rc = ZelPrepSvcPrep(c)) > 0) {
    if (rc == SLICE_WAITING) {
      int64_t every = c->mode ? c->mode->work_interval : 30;
      IO_sleep(gsv, long(every > 0 ? every : 1) * 1000000L);
    }
    c->svc_stamp = 0;
  }
  return rc;
}
