// The plug-in's top: the service function the web server calls, its body,
// and the unload, over the one application the plug-in runs, the service
// manager (server/service/svcmgr.h). The manager's start-up, request and
// clean-up reach the adapter as an explicit table; nothing else names
// them, and no function here is defined a second time anywhere.
//
// The shared object exports these two functions and nothing else
// (server/qsearch.map). The server calls KorvelCardaSearch for every
// request, on many threads at once; the first request the adapter accepts
// starts the manager (CNsapiService, server/adapter/nsapi_adapter.h).
//
// The unload runs when the server unloads the shared object, or at the
// process's exit after the runtime destroyed the static objects of the
// plug-in and of the libraries it loaded: the service object it uses must
// therefore have no destructor to run, and the manager's clean-up touches
// nothing the runtime has destroyed.
#include <type_traits>

#include "platform/nsapi/nsapi.h"
#include "server/adapter/nsapi_adapter.h"
#include "server/service/svcmgr.h"

extern "C" {
// The service function the web server calls for every request.
int KorvelCardaSearch(pblock* pb, Session* sn, Request* rq);
// Its body: start-up on the first request, then the request.
int adapter_nsapi_entryproc(pblock* pb, Session* sn, Request* rq);
}

namespace {

constexpr HttpAppTable kServiceManager = {&HttpAppInit, &HttpRequest, &HttpAppCleanup};

constinit CNsapiService g_service{kServiceManager};
static_assert(std::is_trivially_destructible_v<CNsapiService>,
              "the unload uses the service after the runtime destroyed the static objects");

__attribute__((destructor)) void PluginUnload() { g_service.Unload(); }

}  // namespace

extern "C" int adapter_nsapi_entryproc(pblock* pb, Session* sn, Request* rq) { return g_service.Serve(pb, sn, rq); }

extern "C" int KorvelCardaSearch(pblock* pb, Session* sn, Request* rq) { return adapter_nsapi_entryproc(pb, sn, rq); }
