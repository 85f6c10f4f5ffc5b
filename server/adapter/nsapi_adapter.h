// The HTTP adapter over the web server's plug-in interface, and the
// plug-in's exported service function.
#ifndef ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H
#define ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H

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

extern "C" {
// The service function the web server calls for every request.
int KorvelCardaSearch(pblock* pb, Session* sn, Request* rq);
// Its body: start-up on the first request, then the request.
int adapter_nsapi_entryproc(pblock* pb, Session* sn, Request* rq);
}

// The application behind the adapter (the service manager): start-up once,
// then every request; clean-up when the plug-in is unloaded.
int HttpAppInit(CHttpAdapter* adapter, int argc, char** argv, char* arg, int freeDelivery);
int HttpRequest(CHttpAdapter* adapter);
int HttpAppCleanup();

#endif  // ZEL_SERVER_ADAPTER_NSAPI_ADAPTER_H
