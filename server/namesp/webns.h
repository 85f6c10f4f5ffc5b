// The request's own name spaces, made per request over the HTTP adapter:
//   "Web"      server and client facts under fixed names, read from the
//              adapter's server variables when first asked and kept;
//              "ServerURL" is "http://" + ServerHost (+ ":" + ServerPort
//              unless it is 80). Not settable.
//   "Request"  the decoded query or form fields, filled on the first
//              lookup; a field named twice, or "x[2]" / "x(2)", makes an
//              array; a value for an element the field holds already is
//              left out. Names and values stay in the adapter's memory.
// Both live for one request and take no locks.
#ifndef QSEARCH_SERVER_NAMESP_WEBNS_H
#define QSEARCH_SERVER_NAMESP_WEBNS_H

#include <string>

#include "server/namesp/namespace.h"
#include "server/namesp/propstore.h"

class CHttpAdapter;

class VWebXface : public VNSInterface {
 public:
  enum { kRows = 18 };
  explicit VWebXface(CHttpAdapter* adapter) : m_adapter(adapter) {}
  const char* GetName() override { return "Web"; }
  int GetNumOfProp() override { return kRows; }
  int GetPropByName(const char* name, _NsProp* out, int index) override;
  int GetPropNth(int n, const char** name, _NsProp* out, int index) override;
  void PropFree(_NsProp*) override {}

 private:
  int GetProp(int row, _NsProp* out);
  CHttpAdapter* m_adapter;
  std::string m_cache[kRows];
  bool m_cached[kRows] = {};
};

class REzuvRequestXArray : public VNSSection {
 public:
  explicit REzuvRequestXArray(CHttpAdapter* adapter, _VosHeap* heap = nullptr)
      : VNSSection(heap, nullptr), m_adapter(adapter) {}
  const char* GetName() override { return "Request"; }
  int GetPropByName(const char* name, _NsProp* out, int index) override;
  int GetPropNth(int n, const char** name, _NsProp* out, int index) override;
  // Sets after the request's fields, so that a component's set replaces a
  // field instead of meeting it later.
  int SetProp(const char* name, _NsProp* value, _SetNsPropArg* arg) override;
  using VNSSection::SetProp;
  // Sets every field of the request once. A field whose element index is
  // out of range is left out; any other failure empties the store. Later
  // calls do nothing.
  virtual int Initialize();
  virtual int IsInitialized() { return m_initialized; }

 private:
  CHttpAdapter* m_adapter;
  int m_initialized = 0;
};

// A lighter "Request" name space straight over the adapter's fields, with
// no arrays: a field given twice answers its first value.
class REzuvRequestXface : public VNSInterface {
 public:
  explicit REzuvRequestXface(CHttpAdapter* adapter) : m_adapter(adapter) {}
  const char* GetName() override { return "Request"; }
  int GetNumOfProp() override;
  int GetPropNth(int n, const char** name, _NsProp* out, int index) override;
  int GetPropByName(const char* name, _NsProp* out, int index) override;

 private:
  CHttpAdapter* m_adapter;
};

// A new "Web" / "Request" name space over the adapter and its record (one
// reference) in *out: 0, -2 when the object cannot be made, or the
// record's failure.
int HttpEnvCreateNS(_NameSpace** out, CHttpAdapter* adapter);
int HttpReqCreateNS(_NameSpace** out, CHttpAdapter* adapter);

#endif
