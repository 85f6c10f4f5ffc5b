// The HTTP adapter: one object per request between the plug-in and the web
// server. It decodes the request's attributes (query string or form body),
// answers CGI-style server variables, and sends the response: the header
// exactly once before the first byte of the body, then the body; after a
// failed write every later write of the request is dropped.
//
// Once CollectWrites is called, the body's bytes are collected and handed
// to WriteClient in blocks (when the block is full, and at Flush) instead
// of one call per write; a block that fails to go out fails the writes
// after it. The application collects the writes of every request and
// flushes when the request ends.
//
// Between HoldOutput and ReleaseOutput the header is held back too: what
// is written is kept, and the status it goes out with is whatever is set
// by the release. The application's start-up writes under a hold, so that
// a failed start-up is not answered "200 OK".
//
// Request fields (attributes) are counted here, for the query string and
// the form body alike: a request with more than kMaxAttributes of them is
// refused (414 for a query, 413 for a form body). The web server bounds
// the bytes of a request; the adapter bounds its fields.
//
// CHttpAdapter is abstract; CNsapiAdapter (nsapi_adapter.h) binds it to the
// web server. Everything above the adapter sees only CHttpAdapter.
#ifndef ZEL_SERVER_ADAPTER_HTTP_ADAPTER_H
#define ZEL_SERVER_ADAPTER_HTTP_ADAPTER_H

#include <cstddef>
#include <string>

// Request methods. HEAD reads as GET: the server drops the body of its
// answer.
enum : int { HTTP_METHOD_UNKNOWN = 0, HTTP_METHOD_GET = 1, HTTP_METHOD_POST = 2 };

class CHttpAdapter {
 public:
  // Largest form body the adapter reads; a longer one fails Initialize.
  static constexpr long kMaxPostBody = 8L * 1024 * 1024;
  // Most request fields a request may carry.
  static constexpr int kMaxAttributes = 2000;
  // The methods the adapter serves (for an Allow header).
  static constexpr const char* kAllowedMethods = "GET, HEAD, POST";

  CHttpAdapter();
  virtual ~CHttpAdapter();
  CHttpAdapter(const CHttpAdapter&) = delete;
  CHttpAdapter& operator=(const CHttpAdapter&) = delete;

  // Reads the method and, when readAttributes is set, the attributes of
  // the query string (GET, HEAD) or form body (POST). 1 success, 0
  // failure; InitStatus then says why.
  virtual int Initialize(int readAttributes);
  // The status line of a failed Initialize: "405 Method Not Allowed" (an
  // HTTP method other than GET, HEAD and POST), "501 Not Implemented" (a
  // method HTTP does not name), "413 Content Too Large" (a form body over
  // kMaxPostBody, or with too many fields), "414 URI Too Long" (a query
  // with too many fields), "400 Bad Request" (a body shorter than its
  // length), "500 Internal Server Error" (no memory).
  const char* InitStatus() const { return m_initStatus; }
  // Request facts, read once and cached. Text getters return null when
  // unknown; the content length is 0 then.
  virtual long GetContentLength();
  virtual char* GetQueryString();
  virtual char* GetPathInfo();
  virtual char* GetPathTranslated();
  virtual char* GetContentType();
  virtual char* GetScriptName();
  virtual char* GetServerLocation();
  // The variable `name` into buf: 1 and *size = length + 1; 0 when it is
  // unknown or *size is too small (then *size = length + 1).
  virtual int GetServerVariable(const char* name, char* buf, unsigned long* size) = 0;
  // name null or "" sets the status line text ("404 Not Found");
  // "Content-Type" and "Content-Length" (any case) those headers; any
  // other name goes to the server's headers. 1 success; 0 for a value
  // holding a line break, or once the header has gone out (nothing is set).
  virtual int SetResponseHeader(const char* name, const char* value);
  virtual int WriteEnd();
  // True when the query string stays valid after the call returns (the
  // attributes are then decoded in a copy).
  virtual int IsPersistent() = 0;
  // Reads *n bytes of the request body; 1 success (*n = bytes read).
  virtual int ReadClient(void* buf, unsigned long* n) = 0;
  virtual int WriteClient(const void* data, unsigned long len) = 0;
  virtual int SetHeaderMisc(const char* name, const char* value);
  // Sends the header (status, content type, content size); 1 when the body
  // may follow.
  virtual int WriteBeginImp() = 0;
  virtual int ResponseEnd() = 0;

  // Attributes: names and values point into the decoded text; a null
  // value means the attribute had no "=".
  int GetAttributeCount() const { return m_attrCount; }
  // 0 and the pair, or 1 when i is outside 0..count-1.
  int GetAttribute(int i, char** name, char** value) const;
  // 1 and the value of the first attribute named `name` (any case), else 0.
  int FindAttributeValue(const char* name, char** value) const;
  int GetMethod() const { return m_method; }

  // Begins the response (once): status "200 OK" and content type
  // "text/html" unless set, then WriteBeginImp.
  int WriteBegin();
  int SetHeaderStatus(const char* status);
  int SetHeaderContenttype(const char* type);
  int SetHeaderContentsize(const char* size);
  // 1 written, 0 failed or dropped.
  int Write(const void* data, unsigned long len);
  int Write(const char* text);
  CHttpAdapter& operator<<(const char* text) {
    Write(text);
    return *this;
  }
  int WriteCRLF() { return Write("\r\n", 2); }
  // Escaped forms; null data or zero length writes nothing and gives 1.
  int WriteHtmlSafe(const void* data, unsigned long len);
  int WriteUrlSafe(const void* data, unsigned long len);
  // Writes from now on are collected into blocks (see above).
  void CollectWrites() { m_collect = true; }
  // Hands the collected bytes to WriteClient. 1 written (or none
  // waiting), 0 failed.
  int Flush();
  // Holds the header and the body back (see above); HeldBytes says how
  // much is kept. ReleaseOutput writes what was kept (the header first
  // when there was any): 1 written or nothing kept, 0 failed.
  void HoldOutput() { m_hold = true; }
  size_t HeldBytes() const { return m_held.size(); }
  int ReleaseOutput();
  // True once the header went out (or failed to).
  bool HeaderBegun() const { return m_headerBegun != 0; }

  // Decodes `text` in place into the attribute arrays (the text must live
  // as long as the adapter): "&" separates attributes, "=" ends a name (a
  // later one in the same attribute moves the value start), "+" is a blank,
  // "%XX" a byte, "\" takes the next byte literally. A "%" without two hex
  // digits after it stays literal; a trailing "\" is dropped. A decoded
  // byte never separates. False without memory, or past kMaxAttributes
  // attributes (TooManyAttributes() tells).
  bool ParseAttributes(char* text);
  bool TooManyAttributes() const { return m_tooMany; }

 protected:
  // The status, content type and size set for the response ("" = unset).
  const char* ResponseStatus() const { return m_respStatus; }
  const char* ResponseContentType() const { return m_respContentType; }
  const char* ResponseContentSize() const { return m_respContentSize; }

  char m_scriptName[255];
  char m_pathInfo[255];
  char m_pathTranslated[255];
  char m_serverLocation[255];
  char m_contentType[255];
  char* m_queryString = nullptr;  // owned copy
  char* m_attrText = nullptr;     // owned: the decoded attributes live here
  long m_contentLength = 0;
  bool m_contentLengthRead = false;
  int m_attrCount = 0;
  int m_attrCapacity = 0;
  char** m_attrNames = nullptr;
  char** m_attrValues = nullptr;
  int m_method = HTTP_METHOD_UNKNOWN;
  int m_headerBegun = 0;
  int m_readAttributes = 0;
  int m_writeFailed = 0;
  bool m_collect = false;
  bool m_hold = false;
  std::string m_held;  // written while held
  bool m_tooMany = false;
  const char* m_initStatus = "500 Internal Server Error";
  size_t m_outLen = 0;
  char m_out[8192];  // the collected bytes
  char m_respContentType[255];
  char m_respContentSize[32];
  char m_respStatus[257];

 private:
  bool AddAttribute(char* name);
  // Reads a variable of at most size - 1 bytes into a cache field; false
  // when it is unknown or too long.
  bool ReadVariable(const char* name, char* field, unsigned long size);
};

// Plain-function wrappers for driver tables.
int adapter_GetAttributeCount(CHttpAdapter* adapter);
int adapter_GetAttribute(CHttpAdapter* adapter, int i, char** name, char** value);
int adapter_Write(CHttpAdapter* adapter, const void* data, unsigned long len);

// URL-safe copy of src into dst (size bytes): letters and digits stay, a
// blank becomes "+", every other byte "%XX". Stops when fewer than four
// bytes of dst remain; dst, or null when src did not fit (dst then holds
// what fitted).
char* UrlSafeStrCpy(char* dst, const char* src, size_t size);
// A new string (free() it) with '"', '&', '<' and '>' replaced by their
// HTML entities; null without memory or for null src.
char* StrdupForHTML(const char* src);
// A new URL-safe string (free() it); null without memory or for null src.
char* urlize(const char* src);

#endif  // ZEL_SERVER_ADAPTER_HTTP_ADAPTER_H
