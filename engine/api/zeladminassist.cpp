// The assist administration call: builds a collection's assist word list
// (P/assists/NNNNNNNN.wld) over its partitions' word indexes, either at
// once or as WORDS work that the work machinery runs on a later service.
//
// Refused for a preferences file or an older index (no word lists of
// their own, -35), a read-only collection (-37) and one that is down or
// under repair (-33). A request with build ZEL_NO does nothing.
#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"

namespace {

int CheckColl(_GsvRec* gsv, ZelCollectionRec* c) {
  if (!c) return ZEL_ERR_FIELD;
  if (c->h.type != ZEL_H_COLLECTION || c->h.link) return ZEL_ERR_HANDLE;
  if (c->kind == ZEL_KIND_PREFS || c->kind == ZEL_KIND_OLDFT) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_KIND_REFUSES, c->path);
    return ZEL_ERR_KIND;
  }
  if (c->read_only || (c->mode && c->mode->read_only)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_READ_ONLY, c->path);
    return ZEL_ERR_READONLY;
  }
  if (c->state != ZEL_STATE_ACTIVE) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_STOPPED, c->path);
    return ZEL_ERR_COLLOPEN;
  }
  return 0;
}

}  // namespace

int IZelAdminAssist(_GsvRec* gsv, ZelSessionRec*, const _ZelAdminAssistArg* arg) {
  ZelCollectionRec* c = arg->collection;
  if (int rc = CheckColl(gsv, c)) return rc;
  if (arg->build != ZEL_YES) return 0;
  ZelEngineRec* e = c->session->engine;
  if (arg->background == ZEL_YES) {
    if (ZelTrnMakeSubmit(c, TRN_S_WORDS) < 0) return MSG_FAIL;
    if (c->svc_level != ZEL_SVC_SEARCH) {
      c->svc_stamp = 0;
      ZelServiceRequest(e, 0);
    }
    return 0;
  }
  if (ZelPddRefresh(c) != ZEL_PDD_OK) return MSG_FAIL;
  return ZelPrepBuildWords(e, c) < 0 ? MSG_FAIL : 0;
}

int ZelAdminAssist(ZelSessionRec* session, const _ZelAdminAssistArg* arg) {
  return ZelSessionCall(session, arg, sizeof(_ZelAdminAssistArg), [&] {
    ZelEngineRec* e = session->engine;
    return IZelAdminAssist(e->gsv, session, arg);
  });
}
