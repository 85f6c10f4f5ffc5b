/*
** The hook through which the partition merge reaches the carda-index
** merge of the query layer (see imdrv.h).  One process-wide record of
** three functions; the query layer installs it when its packages register.
*/
#include <atomic>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/index/imdrv.h"

namespace {
std::atomic<const TmrgHooks*> g_tmrg{nullptr};
}  // namespace

void PMRG_set_tmrg_hooks(const TmrgHooks* hooks) { g_tmrg = hooks; }

int PMRG_run_tmrg(_GsvRec* gsv, TmrgArgs* args) {
  const TmrgHooks* h = g_tmrg;
  if (!h || !h->driver) return MSG_message(gsv, MC_ERROR, MN_PMRG_NO_TMRG);
  int rc = h->startup ? h->startup(gsv, args) : 0;
  if (rc == 0) rc = h->driver(gsv, args);
  int rc2 = h->shutdown ? h->shutdown(gsv, args) : 0;
  return rc != 0 || rc2 != 0 ? MSG_FAIL : 0;
}
