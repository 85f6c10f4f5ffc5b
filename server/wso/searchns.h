// The search component and its name space.
//
// The search component runs one engine search per request and publishes
// its results as a name space (by default "Result"): counts, page numbers,
// page URLs, the query in its zipped engine form, and one name space per
// result document (VDocNS). It is a component driver registered as
// "SearchService" and "vsearch"; each action that uses it keeps a session
// pool (ZelSessionMgr).
//
// Limits that keep one request's cost bounded (requests choose these
// numbers): "ResultCount" at most kMaxPageSize rows, and rows x fields
// within the field reader's 65,536 values; "ResultColSize" at most
// kMaxColSize bytes; "ResultField" names beyond the room of 43 fields are
// dropped, the built-in fields always kept. Page arithmetic runs in 64
// bits, so no request value overflows it.
//
// The zipped query ("QueryZip") is the query printed by the parser map,
// so that running it again with the simple parser gives the same documents
// in the same order; the document view relies on that to find a result by
// its position.
//
// URLs carry request values URL-escaped, the search action too.
#ifndef ZEL_SERVER_WSO_SEARCHNS_H
#define ZEL_SERVER_WSO_SEARCHNS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "server/namesp/namespace.h"
#include "server/tutil/verrorstack.h"

class ZelSessionMgr;
class VDocNS;
struct _VDelivery;
struct _VServiceInfo;
struct _GsvRec;
struct DriverAttr;

inline constexpr int kMaxPageSize = 1000;     // rows of one page
inline constexpr int kMaxColSize = 65536;     // bytes of one value read
inline constexpr int kMaxFields = 43;
inline constexpr int kMaxBatchValues = 65536;  // the field reader's limit

struct _VSNSearchLsv {
  _GsvRec* gsv;
  Heap* heap;
  std::string name;  // "-name", default "Result"
};

class VSearchNS : public VErrorStack, public VNSInterface {
 public:
  VSearchNS(_GsvRec* gsv, Heap* heap);
  ~VSearchNS() override;

  int Init(ZelSessionMgr* pool, _NsRepos* repos, const char* name);
  int Cleanup() override;
  const char* GetName() override;
  int GetPropByName(const char* name, _NsProp* out, int index) override;

  const char* GetCommonUrl();
  const char* GetCommonSearchUrl();
  const char* GetResultPageUrl(long page);

  // Per document of the page (n from 0); 0 / null outside the page.
  uint32_t GetDocId(int n);
  const char* GetDocKey(int n);
  const char* GetDocMimeType(int n);
  const char* GetFileName(int n, char* buf, size_t size);
  const char* GetDocUrl(int n);
  const char* GetColumn(int n, const char* field);  // last matching column
  // A field that is no column: read for every document of the page in
  // one batch at its first use. The value of row n ("" when it has none),
  // or null when the field is not read so (the caller reads it alone).
  const char* GetPageField(int n, const char* field);
  _NameSpace* GetCollNSFromPath(const char* path);
  // The name space of row n of the page, made at its first use.
  int AllocDocNS(int n, _NameSpace** out);

  int SearchCB(const _ZelSearchStatusCBArg* st);
  int MessageCB(const _ZelMessageCBArg* msg);
  static int vsrchNodeSearchCB(intptr_t user, intptr_t st);
  static int vsrchNodeMsgCB(void* user, const _ZelMessageCBArg* msg);

  // What the per-document name space reads.
  ZelSessionRec* Session() const { return m_session; }
  long Start() const { return m_start; }
  uint32_t Found() const { return m_found; }
  int DocsOnPage() const { return m_docsOnPage; }
  int ColSize() const { return m_colSize; }
  long PageNumber() const { return m_page; }
  const std::string& QueryZip() const { return m_queryZip; }
  const std::string& SourceQueryZip() const { return m_sourceZip; }
  const std::string& ViewServerUrl() const { return m_viewServerUrl; }
  const std::string& ViewScript() const { return m_viewScript; }
  const std::string& ViewAction() const { return m_viewAction; }
  const std::string& XmlVarName() const { return m_xmlVar; }
  const std::string& PdfVarName() const { return m_pdfVar; }
  bool SupportSearchUrl() const { return m_searchUrl; }
  _NsRepos* Repos() const { return m_repos; }
  // The parts every document's view link shares, made once a page: the
  // head up to the key ("<server><script>?action=<view>&ZelVgwKey=") and
  // the tail after the document's own numbers (the zipped queries, the
  // common variables, the page's own URL).
  const std::string& DocUrlHead();
  const std::string& DocHtmlUrlTail();

 private:
  void SetSearchArg(_ZelSearchNewArg* arg);
  void SetDocArg(_ZelDocReadBatchArg* arg);
  void SetFieldNames();
  void SetZippedInfo(const _ZelSearchNewArg* arg);
  void SetUrlInfo();
  std::string GetSortSpec();
  // A setting of the component's table (kSearchSettings), by its row.
  const char* Text(int setting);
  int Get(int setting, _NsProp* out, int index = NS_INDEX_NONE);
  // A fact of the request or the server, from the name space named.
  const char* Fact(const char* ns, const char* name);
  void AddPropVariable(const char* name, std::string* url);

  bool m_ready = false;
  std::string m_name;
  ZelSessionMgr* m_pool = nullptr;
  _NsRepos* m_repos = nullptr;
  std::string m_serverUrl, m_scriptName, m_searchAction, m_template;
  std::string m_queryZip, m_sourceZip;
  std::string m_viewServerUrl, m_viewScript, m_viewAction;
  std::string m_xmlVar = "xml", m_pdfVar = "acrohls";
  std::string m_commonUrl, m_commonSearchUrl;
  std::string m_docUrlHead, m_docHtmlUrlTail;
  bool m_haveDocUrlHead = false, m_haveDocHtmlUrlTail = false;
  bool m_haveCommonUrl = false, m_haveCommonSearchUrl = false;
  bool m_queryLeftOut = false;  // the page links cannot repeat the query
  std::map<long, std::string> m_pageUrls;  // by page, made when asked
  std::vector<std::string> m_docUrls;
  long m_pageCount = 0, m_page = 0;
  long m_maxDocs = 200, m_maxPages = 20, m_pageSize = 10, m_start = 0;
  int m_docsOnPage = 0;
  int m_colSize = 256;
  bool m_searchUrl = true;
  // One per row of the page, made when the row is first asked for: a
  // template may hold several rows at once (nested loops over the list).
  std::vector<_NameSpace*> m_docRecs;
  ZelSessionRec* m_session = nullptr;
  ZelSearchRec* m_search = nullptr;
  _ZelDocReadBatchOut* m_batch = nullptr;
  // Fields read for the page beyond its columns, by name (null: unread).
  std::vector<std::pair<std::string, _ZelDocReadBatchOut*>> m_pageFields;
  uint32_t m_merged = 0, m_found = 0, m_searched = 0;
  std::vector<std::string> m_fieldStore;
  std::vector<const char*> m_fields;
  int m_colKey = -1, m_colUrl = -1, m_colId = -1, m_colType = -1, m_colDoc = -1, m_colFile = -1;
  std::vector<_ZelQueryMapTerm> m_terms;
  std::vector<_ZelQueryMapTerm*> m_termPtrs;
  std::string m_sort;
  std::string m_scratch;  // the last string handed out that has no other home
};

// The component's settings.
struct SvcSettingTable;
extern const SvcSettingTable kSearchSettings;

// The component's driver functions.
int VSNSearchCreate(void** data, intptr_t argc, char** argv, const DriverAttr* attrs);
int VSNSearchDestroy(void* data, intptr_t);
short VSNSearchNew(void* data, void** node, _NsRepos* repos, _VDelivery* dlv);
short VSNSearchFree(void* data, void* node);
short VSNSearchProcess(void* data, void* node, _NsRepos* repos, _VDelivery* dlv,
                       _VServiceInfo* info);
const char* VSNSearchVersion(void* data, void* node);
// An error block of the search component (module: the component's name)
// with TEXT, then each message of STACK, oldest first.
void vsearchError(_VDelivery* dlv, const char* module, const std::string& text,
                  VErrorStack* stack);
// The same as log lines (level VDLV_INFO) through the delivery's log.
void vsearchLog(_VDelivery* dlv, const char* module, const std::string& text,
                VErrorStack* stack);

#endif
