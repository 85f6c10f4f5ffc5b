// The assist administration call: builds a collection's assist word list
// (P/assists/NNNNNNNN.wld) over its partitions' word indexes, either at
// once or as WORDS work that the work machinery runs on a later service.
//
// Refused for a preferences file or an older index (no word lists of
// their own, -35), a read-only collection (-37) and one that is down or
// under repair (-33), which is read from the collection's files as backup
// reads it: another process may have taken it down. A request with build
// ZEL_NO does nothing.
#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"

int IZelAdminAssist(_GsvRec* gsv, ZelSessionRec*, const _ZelAdminAssistArg* arg) {
  ZelCollectionRec* c = arg->collection;
  if (int rc = ZelGuardAdminColl(gsv, c, ZEL_ADMIN_NULL_FIELD | ZEL_ADMIN_ACTIVE)) return rc;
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
