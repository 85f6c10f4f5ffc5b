// The plug-in interface implemented over one request of the host programs:
// parameter blocks as lists of pairs, request headers from the request's
// block, the response handed to the request's sink, the error log on
// standard error, critical sections and condition variables over the
// standard library.
#include "platform/nsapi/nsapi_host.h"

#include <strings.h>

#include <cctype>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace nsapi {

// Gives the C calls below access to the private state of a HostRequest, which names this struct as
// a friend. The request is found from either handle the plug-in holds: its Session, through
// `host`, or its connection, which is itself the HostRequest pointer.
struct Access {
  static HostRequest* Of(Session* sn) { return sn ? static_cast<HostRequest*>(sn->host) : nullptr; }
  static HostRequest* Of(SYS_NETFD sd) { return static_cast<HostRequest*>(sd); }
  static ResponseSink* Sink(HostRequest* r) { return r->sink_; }
  // Lower-cases the name before the lookup because RefuseHeader stores names in lower case; both
  // must fold the same way for a match.
  static bool Refused(HostRequest* r, const char* name) {
    std::string n(name);
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    return r->refused_.count(n) != 0;
  }
  static bool& Started(HostRequest* r) { return r->started_; }
  static bool& Failed(HostRequest* r) { return r->failed_; }
  static bool NoBody(HostRequest* r) { return r->no_body_; }
  static std::string& Body(HostRequest* r) { return r->body_; }
};

namespace {

// Guards g_server_url, which SetServerUrl may replace while http_uri2url reads it.
std::mutex g_url_mutex;
std::string g_server_url = "http://127.0.0.1";
std::mutex g_log_mutex;

// Copies with malloc because the results are released with free: by param_free, by http_status, or
// by the caller of http_uri2url. `s` must not be null.
char* Dup(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(std::malloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

}  // namespace

// Both the session and the connection handles point back at this object, so it must stay at one
// address, which is why copying is deleted. Until SetBody runs, the zeroed netbuf has no bytes and
// netbuf_next reports IO_EOF.
HostRequest::HostRequest(ResponseSink* sink) : sink_(sink) {
  pb = NewBlock();
  sn.client = NewBlock();
  sn.csd = this;
  sn.host = this;
  sn.inbuf = new netbuf{};
  sn.inbuf->sd = this;
  rq.vars = NewBlock();
  rq.reqpb = NewBlock();
  rq.headers = NewBlock();
  rq.srvhdrs = NewBlock();
  rq.loadhdrs = 1;
  rq.status_num = 200;
}

// Deletes only the netbuf record; the bytes it points at belong to body_. The reason text came
// from Dup, hence free rather than delete.
HostRequest::~HostRequest() {
  FreeBlock(pb);
  FreeBlock(sn.client);
  delete sn.inbuf;
  FreeBlock(rq.vars);
  FreeBlock(rq.reqpb);
  FreeBlock(rq.headers);
  FreeBlock(rq.srvhdrs);
  std::free(rq.statpb_reason);
}

void HostRequest::SetBody(const std::string& body) {
  body_ = body;
  // Points into body_, not into the caller's string, so the bytes stay valid as long as the
  // request does or until the next SetBody.
  sn.inbuf->inbuf = reinterpret_cast<unsigned char*>(body_.data());
  sn.inbuf->pos = 0;
  sn.inbuf->cursize = int(body_.size());
  sn.inbuf->maxsize = int(body_.size());
}

void HostRequest::RefuseHeader(const std::string& name) {
  std::string n(name);
  for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  refused_.insert(n);
}

pblock* NewBlock() { return new pblock{}; }

void FreeBlock(pblock* pb) {
  if (!pb) return;
  for (pb_entry* e = pb->head; e;) {
    // The link is read before the entry is deleted.
    pb_entry* next = e->next;
    param_free(e->param);
    delete e;
    e = next;
  }
  delete pb;
}

// Removes every pair of this name first, so the new one lands at the end of the list whatever
// place the old one had. `value` must not point into a pair being replaced, since that is freed
// before the insert copies it.
void SetValue(pblock* pb, const char* name, const char* value) {
  while (pb_param* p = _pblock_fr(name, pb, 1)) param_free(p);
  pblock_nvinsert(name, value, pb);
}

void SetServerUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_url_mutex);
  g_server_url = url;
}

const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string WireName(const char* name) {
  std::string s(name);
  bool start = true;
  for (char& c : s) {
    c = start ? char(std::toupper(static_cast<unsigned char>(c)))
              : char(std::tolower(static_cast<unsigned char>(c)));
    // A letter after a hyphen starts a new word: "x-FORWARDED-for" becomes "X-Forwarded-For".
    start = c == '-';
  }
  return s;
}

}  // namespace nsapi

using nsapi::Access;

extern "C" {

// Gives the value of the first pair with this exact name. The text still belongs to the pair and
// is gone once the pair is freed.
char* pblock_findval(const char* name, const pblock* pb) {
  if (!name || !pb) return nullptr;
  for (pb_entry* e = pb->head; e; e = e->next)
    if (std::strcmp(e->param->name, name) == 0) return e->param->value;
  return nullptr;
}

// Appends a copy of both strings, a null value becoming "". An existing pair of the same name is
// kept, and lookups go on finding the older one.
pb_param* pblock_nvinsert(const char* name, const char* value, pblock* pb) {
  if (!name || !pb) return nullptr;
  pb_param* p = static_cast<pb_param*>(std::calloc(1, sizeof(pb_param)));
  pb_entry* e = new (std::nothrow) pb_entry{};
  if (p) {
    p->name = nsapi::Dup(name);
    p->value = nsapi::Dup(value ? value : "");
  }
  // All four allocations are checked together. calloc left the unset strings null, so param_free
  // can release a half-built pair.
  if (!p || !e || !p->name || !p->value) {
    param_free(p);
    delete e;
    return nullptr;
  }
  e->param = p;
  pb_entry** tail = &pb->head;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  return p;
}

pb_param* _pblock_fr(const char* name, pblock* pb, int remove) {
  if (!name || !pb) return nullptr;
  // Walks the links rather than the entries, so removing the head needs no case of its own.
  for (pb_entry** link = &pb->head; *link; link = &(*link)->next) {
    pb_entry* e = *link;
    if (std::strcmp(e->param->name, name) != 0) continue;
    pb_param* p = e->param;
    if (remove) {
      *link = e->next;
      // Only the list entry goes; the pair itself is handed to the caller, who must free it.
      delete e;
    }
    return p;
  }
  return nullptr;
}

int param_free(pb_param* pp) {
  if (!pp) return 0;
  std::free(pp->name);
  std::free(pp->value);
  std::free(pp);
  return 1;
}

int request_header(const char* name, char** value, Session* sn, Request* rq) {
  // Cleared first, so that a refusal also leaves the caller with null instead of an old pointer.
  if (value) *value = nullptr;
  nsapi::HostRequest* r = Access::Of(sn);
  if (!name || !value || !rq) return REQ_ABORTED;
  if (r && Access::Refused(r, name)) return REQ_ABORTED;
  std::string lower(name);
  // The block holds header names in lower case and pblock_findval compares exactly. A header that
  // is absent still gives REQ_PROCEED, with a null value.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  *value = pblock_findval(lower.c_str(), rq->headers);
  return REQ_PROCEED;
}

void http_status(Session* sn, Request* rq, int n, const char* reason) {
  if (!rq) return;
  rq->status_num = n;
  // The old text is freed before the new one is copied, so `reason` must not be the current
  // statpb_reason.
  std::free(rq->statpb_reason);
  rq->statpb_reason = nsapi::Dup(reason ? reason : nsapi::StatusText(n));
}

int http_start_response(Session* sn, Request* rq) {
  nsapi::HostRequest* r = Access::Of(sn);
  if (!r || !rq) return REQ_ABORTED;
  if (Access::Started(r)) return REQ_ABORTED;
  // Set before the sink is called, so the header is given to it at most once; a second call gets
  // REQ_ABORTED.
  Access::Started(r) = true;
  rq->senthdrs = 1;
  // Covers both a service function that never called http_status and a reason text that could not
  // be copied.
  const char* reason = rq->statpb_reason ? rq->statpb_reason : nsapi::StatusText(rq->status_num);
  int rc = Access::Sink(r)->Start(rq->status_num, reason, rq->srvhdrs);
  if (rc == REQ_ABORTED) Access::Failed(r) = true;
  // Lets a sink that accepts the header stay unaware of SetNoBody; the plug-in is still told to
  // write nothing.
  if (rc == REQ_PROCEED && Access::NoBody(r)) return REQ_NOACTION;
  return rc;
}

char* http_uri2url(const char* prefix, const char* suffix) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(nsapi::g_url_mutex);
    url = nsapi::g_server_url;
  }
  url += prefix ? prefix : "";
  url += suffix ? suffix : "";
  return nsapi::Dup(url.c_str());
}

int net_write(SYS_NETFD sd, const void* buf, int sz) {
  nsapi::HostRequest* r = Access::Of(sd);
  if (!r || sz < 0 || (sz > 0 && !buf)) return IO_ERROR;
  // Body bytes are refused before the header has started, and after one failure every later write
  // fails without reaching the sink.
  if (Access::Failed(r) || !Access::Started(r)) return IO_ERROR;
  if (sz == 0) return 0;
  if (!Access::Sink(r)->Write(static_cast<const char*>(buf), size_t(sz))) {
    Access::Failed(r) = true;
    return IO_ERROR;
  }
  return sz;
}

int netbuf_next(netbuf* buf, int timeout) {
  if (!buf || !buf->inbuf) return IO_EOF;
  if (buf->pos >= buf->cursize) return IO_EOF;
  // The bytes are unsigned, so 0xFF comes back as 255 and cannot be mistaken for IO_ERROR.
  // `timeout` has no effect, as the whole body is already in memory.
  return buf->inbuf[buf->pos++];
}

int log_error(int degree, const char* func, Session* sn, Request* rq, const char* fmt, ...) {
  // Indexed by degree, so the order must follow the LOG_ values 0 to 6 in nsapi.h.
  static const char* const kDegree[] = {"warning", "config", "security", "failure",
                                        "catastrophe", "info", "verbose"};
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  text[0] = '\0';
  // Longer messages are cut to 2047 characters.
  if (fmt) std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  for (char* p = text; *p; ++p)
    if (*p == '\n' || *p == '\r') *p = ' ';  // one line a call
  const char* level = degree >= 0 && degree <= 6 ? kDegree[degree] : "error";
  // Taken after formatting, so it is held just for the output and keeps lines of different threads
  // apart.
  std::lock_guard<std::mutex> lock(nsapi::g_log_mutex);
  std::fprintf(stderr, "[%s] %s: %s\n", level, func ? func : "", text);
  std::fflush(stderr);
  return 0;
}

// Critical sections are re-entrant; a condition variable belongs to one.
namespace {
// The section is borrowed, not owned: it must outlive the condition variable. The `_any` form is
// needed because std::condition_variable waits only on a unique_lock of a plain std::mutex.
struct CondVar {
  std::recursive_mutex* crit;
  std::condition_variable_any cv;
};
}  // namespace

// Null when memory runs out. The calls below do not test the id, so the caller must check it here.
CRITICAL crit_init(void) { return new (std::nothrow) std::recursive_mutex; }
void crit_enter(CRITICAL id) { static_cast<std::recursive_mutex*>(id)->lock(); }
void crit_exit(CRITICAL id) { static_cast<std::recursive_mutex*>(id)->unlock(); }
void crit_terminate(CRITICAL id) { delete static_cast<std::recursive_mutex*>(id); }

CONDVAR condvar_init(CRITICAL id) {
  if (!id) return nullptr;
  return new (std::nothrow) CondVar{static_cast<std::recursive_mutex*>(id), {}};
}
void condvar_wait(CONDVAR cv) {
  CondVar* c = static_cast<CondVar*>(cv);
  // The wait gives up one level of the recursive lock, so the thread should have entered the
  // section just once, or a notifier could not get in. Wake-ups may be spurious; callers test
  // their condition in a loop.
  c->cv.wait(*c->crit);
}
void condvar_notify(CONDVAR cv) { static_cast<CondVar*>(cv)->cv.notify_one(); }
void condvar_terminate(CONDVAR cv) { delete static_cast<CondVar*>(cv); }

}  // extern "C"
