// The query layer's registration list: the index layer's list, then every
// query package that joins start-up, installs a hook below, or keeps state
// per kernel record, in this order (one register call per line). Runs once
// per process. Contract in engine/base/kernel/pkg.h.
#include "engine/query/query_pkgs.h"

#include <mutex>

#include "engine/index/index_pkgs.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/evfld.h"
#include "engine/query/evpinfo.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"
#include "engine/query/ksv.h"
#include "engine/query/pret.h"
#include "engine/query/retpart.h"
#include "engine/query/rsldlst.h"
#include "engine/query/tpop.h"
#include "engine/query/xid.h"

void ZelQueryPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZelIndexPackages();
    TpOp_register_vdb();  // filter tests of the database layer
    CRD_register();       // carda context (state slot, shutdown)
    CRD_otl_register();   // outline reader as the checkpoint loader
    KB_register();        // knowledge bases of a session (state slot, shutdown)
    KB_expand_register();  // knowledge-base names for the query parser
    Assist_register();     // assist databases of a session (state slot, shutdown)
    KSV_register();       // kernel services of a session
    RETPART_register();   // retrieval views of partitions (state slot)
    PRET_register();      // the session's searches (state slot)
    RSLDLST_register();   // document-list type 1 "ResultKey", tree view of result lists
    EV_register();        // document fields compile and evaluate queries
    EVPINFO_register();   // partition descriptors of field filters (state slot)
    TMRG_register();      // the partition merge's carda-index step (hook)
    XID_register();       // carda-index names and stamps of partitions (hook)
  });
}
