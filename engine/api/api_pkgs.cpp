// The interface layer's registration list: the query layer's list, then
// every interface package that joins start-up, installs a hook below, or
// keeps state per kernel record, in this order (one register call per
// line). Runs once per process. Contract in engine/base/kernel/pkg.h.
#include "engine/api/api_pkgs.h"

#include <mutex>

#include "engine/api/zel_engine.h"
#include "engine/api/zelassist.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelvgw.h"
#include "engine/query/query_pkgs.h"

void ZelApiPackages() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZelQueryPackages();
    ZelMsgRegister();      // the yield check behind ZelTaskYield
    ZelSessionRegister();  // the session free worker
    VgwRegister();         // the gateway calls of the document streams
    SrvKeyRegister();      // document-list type 3 "SrvSesKey"
    ZelCollRegister();     // the collection free worker (handle type 3)
    ZelQParserRegister();  // the query-parser free worker
    ZelGblCardaRegister();  // the global carda set's free worker
    ZelSearchRegister();    // the search free worker
    ZelWorkRegister();      // the submit writer, the synchronous preparation, about work
    ZelDocStreamRegister();  // the document-stream free worker
    ZelDocFieldRegister();   // the notes test's field read
    ZelLanguageRegister();   // the language driver of an instance
    ZelKbGatewayRegister();  // the knowledge-base layer's gateway calls
    ZelKBRegister();         // the knowledge-base free worker (handle type 10)
    ZelAssistRegister();     // the assist free worker (handle type 7)
    VgwCopyRegister();       // the inverter's gateway field copy
  });
}
