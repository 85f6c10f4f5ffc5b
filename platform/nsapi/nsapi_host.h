// The server side of the plug-in interface: one request as the programs
// that load the plug-in (qsearch_host, qsearch_run) hand it to the service
// function, and where its response goes.
#ifndef ZEL_PLATFORM_NSAPI_NSAPI_HOST_H
#define ZEL_PLATFORM_NSAPI_NSAPI_HOST_H

#include <cstddef>
#include <set>
#include <string>

#include "platform/nsapi/nsapi.h"

namespace nsapi {

// Receives the response of one request.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The header is complete (status, its text, the response headers).
  // REQ_PROCEED, REQ_NOACTION when no body is wanted, REQ_ABORTED.
  virtual int Start(int status, const char* reason, const pblock* srvhdrs) = 0;
  // Body bytes; false once the client is gone.
  virtual bool Write(const char* data, size_t len) = 0;
};

// One request: its parameter blocks, body and response sink. The service
// function sees &sn and &rq, and `pb` as its own parameter block.
class HostRequest {
 public:
  explicit HostRequest(ResponseSink* sink);
  ~HostRequest();
  HostRequest(const HostRequest&) = delete;
  HostRequest& operator=(const HostRequest&) = delete;

  // The body netbuf_next delivers (copied).
  void SetBody(const std::string& body);
  // request_header() refuses this header (any case) with REQ_ABORTED.
  void RefuseHeader(const std::string& name);
  // http_start_response() answers REQ_NOACTION (a request without body).
  void SetNoBody(bool v) { no_body_ = v; }
  // Runs the service function.
  int Call(ServiceFunction fn) { return fn(pb, &sn, &rq); }

  // What the service function set, for a caller whose sink saw nothing.
  bool started() const { return started_; }
  int status() const { return rq.status_num; }

  Session sn{};
  Request rq{};
  pblock* pb = nullptr;

 private:
  friend struct Access;
  ResponseSink* sink_;
  std::string body_;
  std::set<std::string> refused_;
  bool no_body_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Pair helpers for the host programs.
pblock* NewBlock();
void FreeBlock(pblock* pb);
// Replaces every pair `name` of the block by one with `value`.
void SetValue(pblock* pb, const char* name, const char* value);

// The server's own address for http_uri2url ("http://127.0.0.1:8080").
void SetServerUrl(const std::string& url);
// The usual reason text of a status code ("OK", "Not Found"; "" unknown).
const char* StatusText(int code);
// A header name as sent on the wire: "content-type" -> "Content-Type".
std::string WireName(const char* name);

}  // namespace nsapi

#endif  // ZEL_PLATFORM_NSAPI_NSAPI_HOST_H
