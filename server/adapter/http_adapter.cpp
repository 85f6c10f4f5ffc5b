// The abstract HTTP adapter: cached CGI variables, attribute decoding, the
// response header sent once, sticky write failure, HTML and URL escaping.
#include "server/adapter/http_adapter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Value of a hex digit in either case, or -1. NUL also gives -1, which lets ParseAttributes stop
// at the end of its text.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes attribute decoding acts on (NUL ends the text).
constexpr struct SpecialBytes {
  bool on[256] = {};
  constexpr SpecialBytes() {
    // A byte listed here needs its own branch in ParseAttributes, as every other byte is copied
    // without reaching the branches.
    for (unsigned char c : {'\\', '+', '%', '=', '&'}) on[c] = true;
  }
  constexpr bool operator[](unsigned char c) const { return on[c]; }
} kSpecial;

// Written as ASCII ranges, so the locale has no say. Punctuation such as '-' and '.' is escaped
// too.
bool UrlKeeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char kHex[] = "0123456789ABCDEF";

// The HTML entity of c, or null when c stays as it is.
const char* HtmlEntity(unsigned char c, size_t* len) {
  // `*len` is set only when an entity is returned. The cases must match the bytes in kHtmlEscaped:
  // WriteHtmlSafe asks that table first, while StrdupForHTML relies on this switch alone.
  switch (c) {
    case '"': *len = 6; return "&quot;";
    case '&': *len = 5; return "&amp;";
    case '<': *len = 4; return "&lt;";
    case '>': *len = 4; return "&gt;";
    case '\'': *len = 5; return "&#39;";
    default: return nullptr;
  }
}

// The bytes WriteHtmlSafe replaces.
constexpr struct HtmlEscaped {
  bool on[256] = {};
  constexpr HtmlEscaped() {
    for (unsigned char c : {'"', '&', '<', '>', '\''}) on[c] = true;
  }
  constexpr bool operator[](unsigned char c) const { return on[c]; }
} kHtmlEscaped;

// Length of the URL-safe form of data.
size_t UrlSafeLength(const unsigned char* p, size_t len) {
  size_t n = 0;
  // Must count exactly what UrlSafeChar writes, because urlize sizes its buffer by it: "a b/"
  // counts 1 + 1 + 1 + 3 = 6, for "a+b%2F".
  for (size_t i = 0; i < len; ++i) n += (UrlKeeps(p[i]) || p[i] == ' ') ? 1 : 3;
  return n;
}

// Writes the URL-safe form of c at d; returns the bytes written.
size_t UrlSafeChar(unsigned char c, char* d) {
  if (UrlKeeps(c)) {
    *d = char(c);
    return 1;
  }
  if (c == ' ') {
    *d = '+';
    return 1;
  }
  // High half first: '/' is 0x2F, giving 2 and 15, so "%2F". No NUL is written; callers end the
  // text themselves.
  d[0] = '%';
  d[1] = kHex[c >> 4];
  d[2] = kHex[c & 15];
  return 3;
}

// The methods of HTTP the adapter does not serve (405; any other name 501).
bool KnownMethod(const char* m) {
  for (const char* k : {"PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"})
    if (strcasecmp(m, k) == 0) return true;
  return false;
}

// A line break in a header's text would end the header's line early and
// let the rest pose as other headers or as the body.
bool BreaksLine(const char* value) { return value && std::strpbrk(value, "\r\n"); }

// Cuts a value that is too long and always terminates the field; null empties it.
void CopyField(char* field, size_t size, const char* value) {
  std::snprintf(field, size, "%s", value ? value : "");
}

}  // namespace

// An empty string marks a request field as not read yet and a response field as not set, so each
// first byte must be zero before any getter or WriteBegin runs.
CHttpAdapter::CHttpAdapter() {
  m_scriptName[0] = m_pathInfo[0] = m_pathTranslated[0] = 0;
  m_serverLocation[0] = m_contentType[0] = 0;
  m_respContentType[0] = m_respContentSize[0] = m_respStatus[0] = 0;
}

// The names and values point into m_attrText or m_queryString, so only the two pointer arrays are
// freed, not their elements.
CHttpAdapter::~CHttpAdapter() {
  std::free(m_queryString);
  std::free(m_attrText);
  std::free(m_attrNames);
  std::free(m_attrValues);
}

// ---- request ----------------------------------------------------------------

int CHttpAdapter::Initialize(int readAttributes) {
  // Returns 1 when the request can be served. On 0, m_initStatus holds the status line to answer
  // with, so it is set ahead of each step that may fail.
  m_readAttributes = readAttributes;
  char method[32];
  unsigned long size = sizeof method;
  bool known = false;
  if (GetServerVariable("REQUEST_METHOD", method, &size)) {
    // HEAD is handled as GET from here on.
    if (strcasecmp(method, "GET") == 0 || strcasecmp(method, "HEAD") == 0) m_method = HTTP_METHOD_GET;
    else if (strcasecmp(method, "POST") == 0) m_method = HTTP_METHOD_POST;
    else known = KnownMethod(method);
  }
  if (m_method == HTTP_METHOD_UNKNOWN) {
    m_initStatus = known ? "405 Method Not Allowed" : "501 Not Implemented";
    return 0;
  }
  // The default for what follows: a failed allocation returns without setting a status of its own.
  m_initStatus = "500 Internal Server Error";
  if (!readAttributes) return 1;
  char* text = nullptr;
  if (m_method == HTTP_METHOD_GET) {
    text = GetQueryString();
    // Parsing rewrites the text in place. A persistent adapter therefore parses a copy, leaving
    // m_queryString as received; otherwise the cached query string itself is cut up.
    if (text && IsPersistent()) {
      m_attrText = strdup(text);
      if (!m_attrText) return 0;
      text = m_attrText;
    }
  } else if (m_method == HTTP_METHOD_POST) {
    long n = GetContentLength();
    // Checked before allocating, so the announced length cannot demand more than kMaxPostBody
    // bytes.
    if (n > kMaxPostBody) {
      m_initStatus = "413 Content Too Large";
      return 0;
    }
    if (n > 0) {
      // One byte more than the body, for the NUL that ends the parse.
      m_attrText = static_cast<char*>(std::calloc(size_t(n) + 1, 1));
      if (!m_attrText) return 0;
      unsigned long got = static_cast<unsigned long>(n);
      if (!ReadClient(m_attrText, &got)) {
        m_initStatus = "400 Bad Request";
        return 0;
      }
      // `got` is the count ReadClient reports. It is capped at n, so the NUL stays inside the
      // buffer, and a short body ends where its data ends.
      m_attrText[got < static_cast<unsigned long>(n) ? got : static_cast<unsigned long>(n)] = 0;
      text = m_attrText;
    }
  }
  if (text && !ParseAttributes(text)) {
    // Separates too many attributes from lack of memory, which keeps the 500 set above.
    if (m_tooMany) m_initStatus = m_method == HTTP_METHOD_GET ? "414 URI Too Long" : "413 Content Too Large";
    return 0;
  }
  return 1;
}

bool CHttpAdapter::ReadVariable(const char* name, char* field, unsigned long size) {
  // GetServerVariable takes the size by pointer, so it works on a copy.
  unsigned long n = size;
  if (GetServerVariable(name, field, &n)) return true;
  // Emptied again on failure, so a partly written field is not taken for a cached value by the
  // getters.
  field[0] = 0;
  return false;
}

long CHttpAdapter::GetContentLength() {
  // A flag marks the value as read because 0 is a valid length. A missing or negative length
  // counts as 0.
  if (!m_contentLengthRead) {
    char buf[32];
    m_contentLengthRead = true;
    m_contentLength = ReadVariable("CONTENT_LENGTH", buf, sizeof buf) ? std::atol(buf) : 0;
    if (m_contentLength < 0) m_contentLength = 0;
  }
  return m_contentLength;
}

char* CHttpAdapter::GetQueryString() {
  if (!m_queryString) {
    // Read into a stack buffer first, so the kept copy takes only the length it needs. A failed
    // read caches nothing, and the next call asks again.
    char buf[1200];
    if (!ReadVariable("QUERY_STRING", buf, sizeof buf)) return nullptr;
    m_queryString = strdup(buf);
  }
  return m_queryString;
}

char* CHttpAdapter::GetPathInfo() {
  // Null means the variable could not be read; one that is present but empty gives "". In both
  // cases the field stays empty, so the next call asks the server again. The three getters below
  // work the same way.
  if (!m_pathInfo[0] && !ReadVariable("PATH_INFO", m_pathInfo, sizeof m_pathInfo)) return nullptr;
  return m_pathInfo;
}

char* CHttpAdapter::GetPathTranslated() {
  if (!m_pathTranslated[0] &&
      !ReadVariable("PATH_TRANSLATED", m_pathTranslated, sizeof m_pathTranslated))
    return nullptr;
  return m_pathTranslated;
}

char* CHttpAdapter::GetContentType() {
  if (!m_contentType[0] && !ReadVariable("CONTENT_TYPE", m_contentType, sizeof m_contentType))
    return nullptr;
  return m_contentType;
}

char* CHttpAdapter::GetScriptName() {
  if (!m_scriptName[0] && !ReadVariable("SCRIPT_NAME", m_scriptName, sizeof m_scriptName))
    return nullptr;
  return m_scriptName;
}

char* CHttpAdapter::GetServerLocation() {
  if (!m_serverLocation[0]) {
    char name[255], port[32];
    if (!ReadVariable("SERVER_NAME", name, sizeof name)) return nullptr;
    if (!ReadVariable("SERVER_PORT", port, sizeof port)) return nullptr;
    int n = std::snprintf(m_serverLocation, sizeof m_serverLocation, "http://%s:%s/", name, port);
    // A location that does not fit is dropped, not cut, since a shortened URL would name another
    // place.
    if (n < 0 || size_t(n) >= sizeof m_serverLocation) {
      m_serverLocation[0] = 0;
      return nullptr;
    }
  }
  return m_serverLocation;
}

// ---- attributes --------------------------------------------------------------

bool CHttpAdapter::AddAttribute(char* name) {
  // The limit bounds the work one request can cause; m_tooMany tells Initialize why the parse
  // stopped.
  if (m_attrCount == kMaxAttributes) {
    m_tooMany = true;
    return false;
  }
  if (m_attrCount == m_attrCapacity) {
    // Capacity runs 8, 16, 32 and so on.
    int cap = m_attrCapacity ? m_attrCapacity * 2 : 8;
    char** names = static_cast<char**>(std::realloc(m_attrNames, sizeof(char*) * size_t(cap)));
    if (!names) return false;
    // Stored at once, because realloc may have freed the old array. If the second realloc then
    // fails, the capacity still has its old value, which both arrays can hold.
    m_attrNames = names;
    char** values = static_cast<char**>(std::realloc(m_attrValues, sizeof(char*) * size_t(cap)));
    if (!values) return false;
    m_attrValues = values;
    m_attrCapacity = cap;
  }
  m_attrNames[m_attrCount] = name;
  // Stays null unless an "=" follows, so "x" and "x=" can be told apart.
  m_attrValues[m_attrCount] = nullptr;
  ++m_attrCount;
  return true;
}

// Decodes in place and records pointers into `text`, which must outlive the attributes. Each step
// writes no more bytes than it reads, so w never passes r. For example, "q=a%20b+c&x" gives q with
// "a b c" and x with a null value.
bool CHttpAdapter::ParseAttributes(char* text) {
  if (!text) return true;
  char* r = text;
  char* w = text;
  // The first attribute is added before any byte is read, so an empty text yields one attribute
  // with an empty name.
  if (!AddAttribute(w)) return false;
  while (*r) {
    unsigned char c = static_cast<unsigned char>(*r);
    if (!kSpecial[c]) {  // most bytes stand for themselves
      *w++ = *r++;
      continue;
    }
    if (c == '\\') {
      // The escaped byte is copied as it is, so "\&" puts an ampersand in the value instead of
      // starting a new attribute.
      if (!r[1]) break;  // a trailing backslash escapes nothing
      *w++ = r[1];
      r += 2;
    } else if (c == '+') {
      *w++ = ' ';
      ++r;
    } else if (c == '%') {
      int hi = HexValue(static_cast<unsigned char>(r[1]));
      // The second digit is read only when the first is valid, so "%" as the last byte does not
      // lead past the NUL. "%41" gives 4 * 16 + 1 = 65, the letter A.
      int lo = hi < 0 ? -1 : HexValue(static_cast<unsigned char>(r[2]));
      if (lo < 0) {  // not an escape: the "%" stays
        *w++ = '%';
        ++r;
      } else {
        *w++ = char(hi * 16 + lo);
        r += 3;
      }
    } else if (c == '=') {
      *w++ = 0;
      ++r;
      // The value starts right after the NUL that has just ended the name.
      m_attrValues[m_attrCount - 1] = w;
    } else if (c == '&') {
      *w++ = 0;
      ++r;
      if (!AddAttribute(w)) return false;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
  return true;
}

// Returns 0 on success and 1 for an index out of range, the reverse of FindAttributeValue. Either
// output pointer may be null.
int CHttpAdapter::GetAttribute(int i, char** name, char** value) const {
  if (i < 0 || i >= m_attrCount) return 1;
  if (name) *name = m_attrNames[i];
  if (value) *value = m_attrValues[i];
  return 0;
}

// Returns 1 for the first attribute whose name matches in any case; later duplicates are reached
// only through GetAttribute. A found attribute without "=" still sets *value to null.
int CHttpAdapter::FindAttributeValue(const char* name, char** value) const {
  if (!name) return 0;
  for (int i = 0; i < m_attrCount; ++i) {
    if (strcasecmp(m_attrNames[i], name) == 0) {
      if (value) *value = m_attrValues[i];
      return 1;
    }
  }
  return 0;
}

// ---- response -----------------------------------------------------------------

int CHttpAdapter::SetResponseHeader(const char* name, const char* value) {
  if (m_headerBegun) return 0;  // the header has gone out: nothing set now is sent
  // A null or empty name stands for the status line.
  if (!name || !*name) return SetHeaderStatus(value);
  if (strcasecmp(name, "Content-Type") == 0) return SetHeaderContenttype(value);
  if (strcasecmp(name, "Content-Length") == 0) return SetHeaderContentsize(value);
  return SetHeaderMisc(name, value);
}

int CHttpAdapter::SetHeaderStatus(const char* status) {
  // The earlier status stays in place when the new one is refused.
  if (BreaksLine(status)) return 0;
  CopyField(m_respStatus, sizeof m_respStatus, status);
  return 1;
}

int CHttpAdapter::SetHeaderContenttype(const char* type) {
  if (BreaksLine(type)) return 0;
  CopyField(m_respContentType, sizeof m_respContentType, type);
  return 1;
}

int CHttpAdapter::SetHeaderContentsize(const char* size) {
  // Digits only: anything else would be a header the server refuses.
  if (size && *size && std::strspn(size, "0123456789") == std::strlen(size) &&
      std::strlen(size) < sizeof m_respContentSize) {
    // The length was checked above, so CopyField cannot cut the number into a smaller one.
    CopyField(m_respContentSize, sizeof m_respContentSize, size);
    return 1;
  }
  return 0;
}

int CHttpAdapter::SetHeaderMisc(const char*, const char*) { return 0; }

int CHttpAdapter::WriteEnd() { return 1; }

int CHttpAdapter::WriteBegin() {
  // Set first, so SetResponseHeader refuses changes from now on. The defaults below get in because
  // they call the setters directly.
  m_headerBegun = 1;
  if (!m_respStatus[0]) SetHeaderStatus("200 OK");
  if (!m_respContentType[0]) SetHeaderContenttype("text/html");
  return WriteBeginImp();
}

// Output passes up to three stages: held text while m_hold is set, then the m_out buffer while
// m_collect is set, then WriteClient. Any failure sets m_writeFailed, and every later write
// returns 0.
int CHttpAdapter::Write(const void* data, unsigned long len) {
  // Held text does not begin the header, so the status and headers can still be changed until
  // ReleaseOutput.
  if (m_hold) {
    if (m_writeFailed) return 0;
    if (len == 0) return 1;
    if (!data) {
      m_writeFailed = 1;
      return 0;
    }
    try {
      m_held.append(static_cast<const char*>(data), len);
      return 1;
    } catch (const std::bad_alloc&) {
      m_writeFailed = 1;
      return 0;
    }
  }
  // The first write sends the header, even one of length 0.
  if (!m_headerBegun && !WriteBegin()) m_writeFailed = 1;
  if (m_writeFailed) return 0;
  if (len == 0) return 1;
  if (!data) {
    m_writeFailed = 1;
    return 0;
  }
  if (m_collect) {
    // Compares with the space left rather than adding the lengths, which could overflow for a huge
    // len.
    if (len <= sizeof m_out - m_outLen) {
      std::memcpy(m_out + m_outLen, data, len);
      m_outLen += len;
      return 1;
    }
    // What was collected must go out before the new data, or the bytes would reach the client out
    // of order.
    if (!Flush()) return 0;
    // Data at least as large as the buffer gains nothing from a copy and goes straight to
    // WriteClient below.
    if (len < sizeof m_out) {
      std::memcpy(m_out, data, len);
      m_outLen = len;
      return 1;
    }
  }
  if (!WriteClient(data, len)) {
    m_writeFailed = 1;
    return 0;
  }
  return 1;
}

int CHttpAdapter::Flush() {
  size_t n = m_outLen;
  // Cleared before the write, so bytes that failed to go out are dropped and not sent again.
  m_outLen = 0;
  if (m_writeFailed) return 0;
  if (n && !WriteClient(m_out, n)) {
    m_writeFailed = 1;
    return 0;
  }
  return 1;
}

int CHttpAdapter::ReleaseOutput() {
  // Must be cleared before the Write below, which would otherwise put the text back into m_held.
  m_hold = false;
  std::string held;
  held.swap(m_held);
  // With nothing held, the header is not begun here, so it can still be set afterwards.
  if (held.empty()) return m_writeFailed ? 0 : 1;
  return Write(held.data(), held.size());
}

// Null text counts as empty, which still begins the header when output is not held.
int CHttpAdapter::Write(const char* text) { return Write(text, text ? std::strlen(text) : 0); }

// The escaped text goes out in pieces of a stack buffer: no heap, and a
// value of a few hundred bytes is still one write.
int CHttpAdapter::WriteHtmlSafe(const void* data, unsigned long len) {
  if (!data || len == 0) return 1;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + len;
  const unsigned char* q = p;
  while (q < end && !kHtmlEscaped[*q]) ++q;
  // Text with nothing to escape is passed on whole, without a copy.
  if (q == end) return Write(data, len);
  char buf[1024];
  size_t o = 0;
  for (; p < end; ++p) {
    // Flushes once fewer than 8 bytes are free; the longest entity, "&quot;", takes 6, so the next
    // piece always fits.
    if (o > sizeof buf - 8) {
      if (!Write(buf, o)) return 0;
      o = 0;
    }
    size_t e = 0;
    if (const char* ent = kHtmlEscaped[*p] ? HtmlEntity(*p, &e) : nullptr) {
      std::memcpy(buf + o, ent, e);
      o += e;
    } else {
      buf[o++] = char(*p);
    }
  }
  return Write(buf, o);
}

int CHttpAdapter::WriteUrlSafe(const void* data, unsigned long len) {
  if (!data || len == 0) return 1;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  char buf[1024];
  size_t o = 0;
  for (unsigned long i = 0; i < len; ++i) {
    // One byte takes at most 3 places as "%XX", so 4 free bytes are enough.
    if (o > sizeof buf - 4) {
      if (!Write(buf, o)) return 0;
      o = 0;
    }
    o += UrlSafeChar(p[i], buf + o);
  }
  return Write(buf, o);
}

// ---- plain functions ------------------------------------------------------------

int adapter_GetAttributeCount(CHttpAdapter* adapter) {
  return adapter ? adapter->GetAttributeCount() : 0;
}

int adapter_GetAttribute(CHttpAdapter* adapter, int i, char** name, char** value) {
  return adapter ? adapter->GetAttribute(i, name, value) : 1;
}

int adapter_Write(CHttpAdapter* adapter, const void* data, unsigned long len) {
  return adapter ? adapter->Write(data, len) : 0;
}

char* UrlSafeStrCpy(char* dst, const char* src, size_t size) {
  if (!dst || !src) return nullptr;
  // With no room even for the NUL, only an empty source succeeds, and dst is left untouched.
  if (size == 0) return *src ? nullptr : dst;
  char* d = dst;
  size_t left = size;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s) {
    // Demands room for the longest form and the NUL before every byte, even a plain one: with size
    // 4, "a" fits, but "ab" stops at the b with 3 left. On failure dst holds the terminated part
    // written so far.
    if (left < 4) {
      *d = 0;
      return nullptr;
    }
    size_t n = UrlSafeChar(*s, d);
    d += n;
    left -= n;
  }
  *d = 0;
  return dst;
}

// The first pass measures, the second fills, both through HtmlEntity so that they agree: "a<b"
// needs 1 + 4 + 1 bytes plus the NUL. The caller releases the result with free.
char* StrdupForHTML(const char* src) {
  if (!src) return nullptr;
  size_t len = 0, e = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s)
    len += HtmlEntity(*s, &e) ? e : 1;
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (!out) return nullptr;
  char* d = out;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s) {
    if (const char* ent = HtmlEntity(*s, &e)) {
      std::memcpy(d, ent, e);
      d += e;
    } else {
      *d++ = char(*s);
    }
  }
  *d = 0;
  return out;
}

char* urlize(const char* src) {
  if (!src) return nullptr;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t len = std::strlen(src);
  // The exact length, plus the NUL. The result is the caller's to free.
  char* out = static_cast<char*>(std::malloc(UrlSafeLength(s, len) + 1));
  if (!out) return nullptr;
  char* d = out;
  for (size_t i = 0; i < len; ++i) d += UrlSafeChar(s[i], d);
  *d = 0;
  return out;
}
