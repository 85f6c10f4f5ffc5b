// The adapter over the web server: request facts from the server's
// parameter blocks, the response through http_status, http_start_response
// and net_write; the service object with its one-time start-up.
#include "server/adapter/nsapi_adapter.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// A null text reads as empty. The cast to unsigned char keeps tolower defined for bytes above 127,
// which may be negative as a plain char.
std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size protocol of server variables: copy when the value fits.
int CopyOut(const char* value, char* buf, unsigned long* size) {
  // The size includes the closing zero: "GET" needs 4. With a buffer of 3, or a null buffer, the
  // caller gets 0 and *size = 4, and can call again with enough room.
  unsigned long need = std::strlen(value) + 1;
  if (!buf || need > *size) {
    *size = need;
    return 0;
  }
  std::memcpy(buf, value, need);
  *size = need;
  return 1;
}

// Replaces the response header `name` (lower case) by one pair.
void ReplaceHeader(pblock* hdrs, const char* name, const char* value) {
  while (pb_param* p = _pblock_fr(name, hdrs, 1)) param_free(p);
  // The 1 makes _pblock_fr unlink the pair it finds, so the loop has to free each one. When it
  // ends no pair of that name is left, and this insert makes the header occur exactly once.
  pblock_nvinsert(name, value, hdrs);
}

}  // namespace

CNsapiAdapter::CNsapiAdapter(pblock* pb, Session* sn, Request* rq) : m_pb(pb), m_sn(sn), m_rq(rq) {}

CNsapiAdapter::~CNsapiAdapter() { std::free(m_location); }

void CNsapiAdapter::Refuse(const char* text) {
  http_status(m_sn, m_rq, 403, text);
  log_error(LOG_WARN, GetNsEntryPointName(), m_sn, m_rq, "%s", text);
  // The result stays set after the lookup that failed: Serve reads it through ResultCode and ends
  // the request on it, even when Initialize itself succeeded.
  m_result = REQ_ABORTED;
  // The header this request may still send carries the refusal.
  if (!HeaderBegun()) {
    // "No content-length." becomes "403 No content-length.", which WriteBeginImp later splits into
    // code and reason. http_status above is not enough, because WriteBeginImp calls it again with
    // the adapter's own status.
    std::string status = std::string("403 ") + text;
    SetHeaderStatus(status.c_str());
  }
}

char* CNsapiAdapter::Header(const char* name, const char* refusal, bool* refused) {
  *refused = false;
  // Headers already in the request's block are used first; request_header is asked only for the
  // others. A null return with *refused false means just that the header is absent.
  if (char* v = pblock_findval(name, m_rq->headers)) return v;
  char* v = nullptr;
  if (request_header(name, &v, m_sn, m_rq) == REQ_ABORTED) {
    Refuse(refusal);
    *refused = true;
    return nullptr;
  }
  return v;
}

long CNsapiAdapter::GetContentLength() {
  if (m_nsContentLengthRead) return m_nsContentLength;
  // Marked before the lookup, so an absent or refused header is looked up once only and later
  // calls give 0.
  m_nsContentLengthRead = true;
  if (m_method == HTTP_METHOD_GET) return 0;
  bool refused;
  const char* v = Header("content-length", "No content-length.", &refused);
  if (!v) return 0;
  // Digits only; a value beyond the range reads as the largest, which any
  // cap refuses.
  while (*v == ' ' || *v == '\t') ++v;
  // A sign is not a digit, so "-5" gives 0 and never a negative length.
  if (!std::isdigit(static_cast<unsigned char>(*v))) return 0;
  // strtol sets errno on overflow but does not clear it on success; an old ERANGE would turn a
  // good length into LONG_MAX.
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (errno == ERANGE) n = LONG_MAX;
  m_nsContentLength = n;
  return n;
}

// This getter and the three below return pointers into the server's parameter blocks. The text
// belongs to the server, so callers must not free it.
char* CNsapiAdapter::GetQueryString() { return pblock_findval("query", m_rq->reqpb); }
char* CNsapiAdapter::GetScriptName() { return pblock_findval("uri", m_rq->reqpb); }
char* CNsapiAdapter::GetPathInfo() { return pblock_findval("path-info", m_rq->vars); }
char* CNsapiAdapter::GetPathTranslated() { return pblock_findval("path", m_rq->vars); }

char* CNsapiAdapter::GetContentType() {
  bool refused;
  return Header("content-type", "No content-type.", &refused);
}

char* CNsapiAdapter::GetServerLocation() {
  if (!m_location) m_location = http_uri2url("", "");
  return m_location;
}

int CNsapiAdapter::GetServerVariable(const char* name, char* buf, unsigned long* size) {
  if (!name || !size) return 0;
  const char* value = nullptr;
  // Holds values that are built here rather than found. It must outlive the branches, because
  // value points into it until CopyOut has run.
  std::string text;
  bool refused = false;
  if (strcasecmp(name, "REQUEST_METHOD") == 0) {
    value = pblock_findval("method", m_rq->reqpb);
  } else if (strcasecmp(name, "CONTENT_TYPE") == 0) {
    value = GetContentType();
  } else if (strcasecmp(name, "QUERY_STRING") == 0) {
    value = GetQueryString();
  } else if (strcasecmp(name, "PATH_INFO") == 0) {
    value = GetPathInfo();
  } else if (strcasecmp(name, "PATH_TRANSLATED") == 0) {
    value = GetPathTranslated();
  } else if (strcasecmp(name, "SCRIPT_NAME") == 0) {
    value = GetScriptName();
  } else if (strcasecmp(name, "CONTENT_LENGTH") == 0) {
    text = std::to_string(GetContentLength());
    value = text.c_str();
  } else if (strcasecmp(name, "SERVER_NAME") == 0 || strcasecmp(name, "SERVER_PORT") == 0) {
    const char* loc = GetServerLocation();
    if (!loc) return 0;
    // The host part: after the scheme's "://", up to the path.
    const char* host = std::strstr(loc, "://");
    host = host ? host + 3 : loc;
    // A location whose part after the scheme is "web1:8080/docs" gives "web1:8080" here;
    // SERVER_NAME is then "web1" and SERVER_PORT "8080".
    std::string hostport(host, std::strcspn(host, "/"));
    size_t colon = hostport.rfind(':');
    if (strcasecmp(name, "SERVER_NAME") == 0) {
      text = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    } else {
      std::string digits = colon == std::string::npos ? "" : hostport.substr(colon + 1);
      bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      text = ok ? digits : "80";
    }
    value = text.c_str();
  } else if (strcasecmp(name, "HTTP_USER_AGENT") == 0) {
    value = Header("user-agent", "No USER_AGENT.", &refused);
  } else if (strcasecmp(name, "HTTP_RANGE") == 0) {
    value = Header("range", nullptr, &refused);
  } else if (strcasecmp(name, "REMOTE_ADDR") == 0) {
    value = pblock_findval("ip", m_sn->client);
  } else if (strcasecmp(name, "REMOTE_USER") == 0) {
    value = pblock_findval("auth-user", m_rq->vars);
  } else if (strcasecmp(name, "REMOTE_HOST") == 0) {
    value = pblock_findval("host", m_sn->client);
    if (!value) value = pblock_findval("hostname", m_sn->client);
    if (!value) value = pblock_findval("ip", m_sn->client);
  } else {
    // The first match wins: request line, server variables, headers, and last the plug-in's own
    // parameters in m_pb, so a configured parameter cannot hide a value of the request.
    value = pblock_findval(name, m_rq->reqpb);
    if (!value) value = pblock_findval(name, m_rq->vars);
    if (!value) value = pblock_findval(name, m_rq->headers);
    if (!value) {
      char* v = nullptr;
      if (request_header(name, &v, m_sn, m_rq) == REQ_ABORTED) {
        Refuse("No request_header.");
        return 0;
      }
      value = v;
    }
    if (!value) value = pblock_findval(name, m_pb);
  }
  // An unknown variable leaves *size untouched, while a buffer that is too small gets the needed
  // size from CopyOut; both return 0.
  if (!value || refused) return 0;
  return CopyOut(value, buf, size);
}

int CNsapiAdapter::ReadClient(void* buf, unsigned long* n) {
  if (!buf || !n || *n == 0 || m_method == HTTP_METHOD_GET || !m_sn->inbuf) return 0;
  unsigned char* out = static_cast<unsigned char*>(buf);
  netbuf* in = m_sn->inbuf;
  unsigned long i = 0;
  for (; i < *n; ++i) {
    int c;
    // Bytes already buffered are taken first. netbuf_next refills the buffer only once these are
    // used up, and returns the first new byte itself.
    if (in->inbuf && in->pos < in->cursize) c = in->inbuf[in->pos++];
    else c = netbuf_next(in, 1);
    // A negative result fails the whole read and leaves *n as it was, even if some bytes were
    // already stored in buf.
    if (c < 0) return 0;
    out[i] = static_cast<unsigned char>(c);
    // The zero is stored but not counted: with *n = 10 and the input 'a', 'b', 0, the caller gets
    // *n = 2 and a terminated text.
    if (c == 0) break;  // the text ends here
  }
  *n = i;
  return 1;
}

int CNsapiAdapter::WriteClient(const void* data, unsigned long len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // net_write takes an int, so a longer block goes out in parts of at most 1 GiB; 2.5 GiB takes
    // three calls.
    int part = len > (1UL << 30) ? (1 << 30) : int(len);
    if (net_write(m_sn->csd, p, part) == IO_ERROR) return 0;
    p += part;
    len -= static_cast<unsigned long>(part);
  }
  return 1;
}

int CNsapiAdapter::SetHeaderMisc(const char* name, const char* value) {
  if (!name || !*name) return 0;
  if (!value) value = "";
  // A line break would end the header early and let the rest pose as
  // other headers or a body.
  if (std::strpbrk(name, "\r\n:") || std::strpbrk(value, "\r\n")) return 0;
  // Lower case matches the names used elsewhere for this block, so "Allow" replaces an earlier
  // "allow" instead of adding a second header.
  std::string key = Lower(name);
  ReplaceHeader(m_rq->srvhdrs, key.c_str(), value);
  return 1;
}

int CNsapiAdapter::WriteBeginImp() {
  // The headers and the status must be in place before http_start_response below, which sends
  // them.
  ReplaceHeader(m_rq->srvhdrs, "content-type", ResponseContentType());
  if (ResponseContentSize()[0]) ReplaceHeader(m_rq->srvhdrs, "content-length", ResponseContentSize());
  // The status line is the status text that was set: its code and reason.
  const char* status = ResponseStatus();
  char* end = nullptr;
  // "404 Not Found" gives code 404 and leaves end at the blank before "Not Found". Text without a
  // code from 100 to 599 goes out as 200.
  long code = std::strtol(status, &end, 10);
  if (end == status || code < 100 || code > 599) {
    http_status(m_sn, m_rq, 200, nullptr);
  } else {
    while (*end == ' ') ++end;
    // With a null reason the server supplies its own text for the code.
    http_status(m_sn, m_rq, int(code), *end ? end : nullptr);
  }
  int rc = http_start_response(m_sn, m_rq);
  // The server answers REQ_NOACTION when no body is wanted, as for HEAD. Returning 0 drops the
  // body, yet the request still counts as a success.
  if (rc == REQ_NOACTION) {
    m_result = REQ_PROCEED;
    return 0;
  }
  return rc == REQ_ABORTED ? 0 : 1;
}

// ---- the service ----------------------------------------------------------------

const char* GetNsEntryPointName() { return "KorvelCardaSearch"; }

bool CNsapiService::Start(CNsapiAdapter* adapter) {
  std::lock_guard<std::mutex> lock(m_startMutex);
  // Checked again under the lock: a request that waited here while another started the application
  // must not start it twice. The mutex already orders the load, so relaxed is enough.
  if (m_started.load(std::memory_order_relaxed)) return true;
  // What the start-up writes (its errors) waits for the status.
  adapter->HoldOutput();
  if (m_app.init(adapter, 0, nullptr, nullptr, 1) == 0) {
    // Pairs with the acquire load in Started, so a request that skips the lock sees everything
    // init wrote. After a failure the flag stays false and the next request tries again.
    m_started.store(true, std::memory_order_release);
    return true;
  }
  // Set after init has returned, so it replaces any status the start-up chose; the hold has kept
  // the header from going out.
  adapter->SetHeaderStatus(kStartFailedStatus);
  if (adapter->HeldBytes() == 0) {
    adapter->SetHeaderContenttype("text/plain");
    adapter->Write("The service could not start.\n");
  }
  return false;
}

int CNsapiService::Serve(pblock* pb, Session* sn, Request* rq) {
  if (!pb || !sn || !rq) return REQ_ABORTED;
  CNsapiAdapter adapter(pb, sn, rq);
  // A request refused while it was read (a header the server would not
  // give) ends here like one that could not be read.
  if (!adapter.Initialize(1) || adapter.ResultCode() != REQ_PROCEED) {
    // REQ_ABORTED means Refuse has already set a 403 status, which is kept. Otherwise the status
    // comes from InitStatus.
    int rc = adapter.ResultCode();
    if (rc == REQ_PROCEED) {
      // Said with the status of what failed, never as a success.
      const char* status = adapter.InitStatus();
      adapter.SetHeaderStatus(status);
      adapter.SetHeaderContenttype("text/plain");
      if (std::strncmp(status, "405", 3) == 0) adapter.SetHeaderMisc("Allow", CHttpAdapter::kAllowedMethods);
      // The first write sends the header, so status, content type and Allow have to be set before
      // it.
      adapter.Write("Adapter Initialization error.\n");
      if (adapter.TooManyAttributes())
        adapter.Write(("Too many request fields: at most " + std::to_string(CHttpAdapter::kMaxAttributes) +
                       ".\n").c_str());
      return REQ_PROCEED;
    }
    adapter.Write("Adapter Initialization error.\n");
    return rc;
  }
  // The start-up's output goes to the client after the lock is let go.
  bool started = Started() || Start(&adapter);
  adapter.ReleaseOutput();
  if (started) m_app.request(&adapter);
  return adapter.ResultCode();
}

void CNsapiService::Unload() {
  std::lock_guard<std::mutex> lock(m_startMutex);
  m_started.store(false, std::memory_order_release);
  // Runs even if the application never started, so the table's cleanup has to cope with that. A
  // later request would start the application anew.
  m_app.cleanup();
}
