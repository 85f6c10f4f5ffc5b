// In-process requests for the adapter's tests (and TextAdapter, an
// adapter without a server, also for the decoding fuzz harness): a HostRequest whose
// response is kept in memory (status, headers, body, how often the header
// was sent), with writes that can be made to fail.
#ifndef ZEL_TESTS_SERVER_ADAPTER_H
#define ZEL_TESTS_SERVER_ADAPTER_H

#include <map>
#include <string>

#include "platform/nsapi/nsapi_host.h"
#include "server/adapter/http_adapter.h"

namespace qstest {

struct Captured : nsapi::ResponseSink {
  int starts = 0;
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;
  std::string body;
  int writes = 0;
  int fail_after = -1;  // writes that succeed before the client "goes"

  int Start(int code, const char* why, const pblock* hdrs) override {
    ++starts;
    status = code;
    reason = why ? why : "";
    for (pb_entry* e = hdrs ? hdrs->head : nullptr; e; e = e->next) headers[e->param->name] = e->param->value;
    return REQ_PROCEED;
  }
  bool Write(const char* data, size_t len) override {
    if (fail_after >= 0 && writes >= fail_after) return false;
    ++writes;
    body.append(data, len);
    return true;
  }
};

// A request as a server hands it over: method, query (null: none),
// headers given as "name", "value" pairs.
struct TestRequest {
  Captured out;
  nsapi::HostRequest req{&out};
  explicit TestRequest(const char* method, const char* query = nullptr) {
    pblock_nvinsert("method", method, req.rq.reqpb);
    pblock_nvinsert("uri", "/qsearch", req.rq.reqpb);
    pblock_nvinsert("protocol", "HTTP/1.1", req.rq.reqpb);
    if (query) pblock_nvinsert("query", query, req.rq.reqpb);
    pblock_nvinsert("ip", "127.0.0.1", req.sn.client);
  }
  TestRequest& Header(const char* name, const char* value) {
    pblock_nvinsert(name, value, req.rq.headers);
    return *this;
  }
  pblock* pb() { return req.pb; }
  Session* sn() { return &req.sn; }
  Request* rq() { return &req.rq; }
};

// An adapter with no server behind it, for decoding and escaping alone.
class TextAdapter : public CHttpAdapter {
 public:
  int GetServerVariable(const char*, char*, unsigned long*) override { return 0; }
  int IsPersistent() override { return 0; }
  int ReadClient(void*, unsigned long*) override { return 0; }
  int WriteClient(const void*, unsigned long) override { return 1; }
  int WriteBeginImp() override { return 1; }
  int ResponseEnd() override { return 1; }
};

}  // namespace qstest

#endif  // ZEL_TESTS_SERVER_ADAPTER_H
