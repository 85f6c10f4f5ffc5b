// The "Web" and "Request" name spaces (webns.h).
#include "server/namesp/webns.h"

#include <strings.h>

#include <new>
#include <vector>

#include "server/adapter/http_adapter.h"
#include "server/utility/vos.h"

namespace {

// Answers property lookups for one request from the adapter's server variables and its decoded
// fields. In VWebXface a name or position becomes a row index, and GetProp fetches that row and
// keeps the text. REzuvRequestXArray enters the fields in its section store on first use and then
// leaves lookups to VNSSection, while REzuvRequestXface asks the adapter each time. The string
// properties set here borrow their text from the cache or the adapter, so they must not outlive
// it.
enum { kFirstBuffer = 1024, kServerUrlRow = 12 };

struct WebRow {
  const char* property;
  const char* variable;  // null: built
};

// Order matters: kServerUrlRow, kServerHostRow and kServerPortRow are indexes into this table, so
// moving a row means changing them too.
const WebRow kWebRows[VWebXface::kRows] = {
    {"AcceptedFormats", "HTTP_ACCEPT"},
    {"ClientAddress", "REMOTE_ADDR"},
    {"ClientHost", "REMOTE_HOST"},
    {"RefererPage", "HTTP_REFERER"},
    {"User", "REMOTE_USER"},
    {"ClientSoftware", "HTTP_USER_AGENT"},
    {"ServerSoftware", "SERVER_SOFTWARE"},
    {"RequestMethod", "REQUEST_METHOD"},
    {"QueryString", "QUERY_STRING"},
    {"ScriptName", "SCRIPT_NAME"},
    {"ServerHost", "SERVER_NAME"},
    {"ServerPort", "SERVER_PORT"},
    {"ServerURL", nullptr},
    {"UserName", "UserName"},
    {"UserPassword", "UserPassword"},
    {"serverRemoteHost", "serverRemoteHost"},
    {"language", "language"},
    {"HTTP_RANGE", "HTTP_RANGE"},
};
const int kServerHostRow = 10, kServerPortRow = 11;

// Lends the string's own buffer, so s must stay alive and unchanged while the property is in use;
// GetProp therefore passes a cache entry, not its local value.
void SetString(_NsProp* out, const std::string& s) {
  *out = _NsProp{};
  out->type = NSPROP_STRING3;
  out->value.str = s.c_str();
}

}  // namespace

int VWebXface::GetPropByName(const char* name, _NsProp* out, int) {
  if (!name || !out) return NS_BADARG;
  for (int row = 0; row < kRows; ++row)
    if (VosNameIs(kWebRows[row].property, name)) return GetProp(row, out);
  return NS_NOTFOUND;
}

int VWebXface::GetPropNth(int n, const char** name, _NsProp* out, int) {
  if (!name || !out) return NS_BADARG;
  // Positions start at 1: n = 13 reads row 12, ServerURL.
  if (n < 1 || n > kRows) return NS_NOTFOUND;
  *name = kWebRows[n - 1].property;
  return GetProp(n - 1, out);
}

int VWebXface::GetProp(int row, _NsProp* out) {
  // Only successes are kept; a variable that was missing is asked for again on the next lookup.
  if (m_cached[row]) {
    SetString(out, m_cache[row]);
    return 0;
  }
  try {
    std::string value;
    if (row == kServerUrlRow) {
      _NsProp host, port;
      // Host and port land in cache entries of their own, so host stays valid while port is read.
      // If either is missing, so is ServerURL.
      if (int rc = GetProp(kServerHostRow, &host)) return rc;
      if (int rc = GetProp(kServerPortRow, &port)) return rc;
      value = std::string("http://") + host.value.str;
      if (std::string(port.value.str) != "80") value += std::string(":") + port.value.str;
    } else {
      if (!m_adapter) return NS_NOTFOUND;
      std::vector<char> buf(kFirstBuffer);
      unsigned long size = buf.size();
      if (!m_adapter->GetServerVariable(kWebRows[row].variable, buf.data(), &size)) {
        // A failure with size above the buffer's means the value needs more room; otherwise the
        // variable is absent. A size of 3000 against 1024 grows the buffer to 3001 for one more
        // try.
        if (size <= buf.size()) return NS_NOTFOUND;
        buf.resize(size + 1);
        size = buf.size();
        if (!m_adapter->GetServerVariable(kWebRows[row].variable, buf.data(), &size)) return NS_NOTFOUND;
      }
      value = buf.data();
      if (value.empty()) return NS_NOTFOUND;
    }
    m_cache[row] = std::move(value);
    m_cached[row] = true;
    SetString(out, m_cache[row]);
    return 0;
  } catch (const std::bad_alloc&) {
    return NS_NOMEM;
  }
}

int REzuvRequestXArray::Initialize() {
  if (m_initialized) return 0;
  // Set before the loop, so a call during or after the fill returns at once. A failed fill is not
  // tried again, and only the call that ran it gets the error code.
  m_initialized = 1;
  if (!m_adapter) return 0;
  for (int i = 0; i < m_adapter->GetAttributeCount(); ++i) {
    char *name, *value;
    if (m_adapter->GetAttribute(i, &name, &value) != 0) return NS_BADSHAPE;
    _SetNsPropArg arg = {NS_INDEX_NONE, 0, 0, 0};
    int rc = VNSSection::SetProp(name, value, &arg);
    // An element index out of range, or an element the field holds
    // already (given twice at one index): that value is left out, not the
    // other fields.
    if (rc == NS_BADARG || rc == NS_TYPEMISMATCH) continue;
    if (rc != 0) {
      // No half-filled store: a later lookup must not see some fields
      // (or see them twice).
      if (m_store) m_store->DeleteAllElements();
      return rc;
    }
  }
  return 0;
}

int REzuvRequestXArray::GetPropByName(const char* name, _NsProp* out, int index) {
  // A failed fill reads as a missing property here, whereas SetProp passes the code on.
  if (Initialize() != 0) return NS_NOTFOUND;
  return VNSSection::GetPropByName(name, out, index);
}

int REzuvRequestXArray::GetPropNth(int n, const char** name, _NsProp* out, int index) {
  if (Initialize() != 0) return NS_NOTFOUND;
  return VNSSection::GetPropNth(n, name, out, index);
}

int REzuvRequestXArray::SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) {
  if (int rc = Initialize()) return rc;
  return VNSSection::SetProp(name, value, arg);
}

namespace {
template <class T>
int CreateNS(_NameSpace** out, CHttpAdapter* adapter) {
  *out = nullptr;
  T* ns = new (std::nothrow) T(adapter);
  if (!ns) return -2;
  int rc = ns->CreateNSStruct(out);
  // Without a record nothing else holds the object, so it is freed here.
  if (rc) delete ns;
  return rc;
}
}  // namespace

int HttpEnvCreateNS(_NameSpace** out, CHttpAdapter* adapter) { return CreateNS<VWebXface>(out, adapter); }
int HttpReqCreateNS(_NameSpace** out, CHttpAdapter* adapter) {
  return CreateNS<REzuvRequestXArray>(out, adapter);
}

// ---- REzuvRequestXface ------------------------------------------------------

int REzuvRequestXface::GetNumOfProp() { return m_adapter ? m_adapter->GetAttributeCount() : 0; }

int REzuvRequestXface::GetPropNth(int n, const char** name, _NsProp* out, int) {
  char *k = nullptr, *v = nullptr;
  // n counts from 1 and the adapter from 0: n = 1 asks for attribute 0.
  if (!m_adapter || !out || m_adapter->GetAttribute(n - 1, &k, &v) != 0) return NS_NOTFOUND;
  if (name) *name = k;
  *out = _NsProp{};
  out->type = NSPROP_STRING3;
  out->value.str = v;  // null (no "=") reads as ""
  return 0;
}

int REzuvRequestXface::GetPropByName(const char* name, _NsProp* out, int) {
  char* v = nullptr;
  if (!m_adapter || !out || !name || !m_adapter->FindAttributeValue(name, &v)) return NS_NOTFOUND;
  *out = _NsProp{};
  out->type = NSPROP_STRING3;
  out->value.str = v;
  return 0;
}
