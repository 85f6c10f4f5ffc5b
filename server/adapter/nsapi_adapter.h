// The HTTP adapter over the web server's plug-in interface, and the
// service object that hands each request to the application behind it.
// The exported service function lives in the plug-in's top file
// (server/plugin/qsearch_entry.cpp), which names the application.
#ifndef ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H
#define ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H

#include <atomic>
#include <mutex>

#include "platform/nsapi/nsapi.h"
#include "server/adapter/http_adapter.h"

class CNsapiAdapter : public CHttpAdapter {
 public:
  CNsapiAdapter(pblock* pb, Session* sn, Request* rq);
  ~CNsapiAdapter() override;

  long GetContentLength() override;
  char* GetQueryString() override;
  char* GetPathInfo() override;
  char* GetPathTranslated() override;
  char* GetContentType() override;
  char* GetScriptName() override;
  char* GetServerLocation() override;
  int GetServerVariable(const char* name, char* buf, unsigned long* size) override;
  int IsPersistent() override { return 1; }
  int ReadClient(void* buf, unsigned long* n) override;
  int WriteClient(const void* data, unsigned long len) override;
  int SetHeaderMisc(const char* name, const char* value) override;
  int WriteBeginImp() override;
  int ResponseEnd() override { return 1; }

  // REQ_PROCEED, or REQ_ABORTED after a refused header.
  int ResultCode() const { return m_result; }

 private:
  // The header `name` (lower case) of the request; null when absent.
  // A refused lookup answers 403 with `refusal`, logs it and sets the
  // result code; *refused is then true.
  char* Header(const char* name, const char* refusal, bool* refused);
  void Refuse(const char* text);

  int m_result = REQ_PROCEED;
  long m_nsContentLength = 0;
  bool m_nsContentLengthRead = false;
  char* m_location = nullptr;  // from http_uri2url
  pblock* m_pb;
  Session* m_sn;
  Request* m_rq;
};

// The name of the service function, as the plug-in logs it.
const char* GetNsEntryPointName();

// The application behind the adapter, as a table: start-up, a request,
// clean-up. The plug-in's top file names its application (the service
// manager) in one; the adapter names none. All three are set.
struct HttpAppTable {
  // 0 started; anything else failed, the application undid itself and
  // may be started again.
  int (*init)(CHttpAdapter* adapter, int argc, char** argv, char* arg, int freeDelivery);
  // The request's response (1 processed, 4 failed; the adapter does not
  // look at it).
  int (*request)(CHttpAdapter* adapter);
  int (*cleanup)();
};

// The service function's body over one application. Serve answers one
// request: a missing record is refused (REQ_ABORTED), a request the
// adapter cannot read is answered with the adapter's status (405 for a
// method it does not serve, 413, 414 ...); neither reaches the
// application. The first request that gets through starts the application,
// once, under a lock (requests that arrive meanwhile wait for it); a
// failed start-up is answered 503 with what the start-up wrote, and the
// next request starts it again. Unload cleans the application up and
// clears the started flag (no request may be running then).
//
// Nothing here has a destructor to run: the plug-in keeps its service in a
// static object that its unload still uses after the runtime destroyed
// the others.
class CNsapiService {
 public:
  constexpr explicit CNsapiService(const HttpAppTable& app) : m_app(app) {}
  CNsapiService(const CNsapiService&) = delete;
  CNsapiService& operator=(const CNsapiService&) = delete;

  int Serve(pblock* pb, Session* sn, Request* rq);
  void Unload();
  bool Started() const { return m_started.load(std::memory_order_acquire); }

  static constexpr const char* kStartFailedStatus = "503 Service Unavailable";

 private:
  // Starts the application unless it runs; false when its start-up failed.
  bool Start(CNsapiAdapter* adapter);

  const HttpAppTable m_app;
  std::mutex m_startMutex;
  std::atomic<bool> m_started{false};
};

#endif  // ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H
