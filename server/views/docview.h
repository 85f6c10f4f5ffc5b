// The document-view component ("DocViewService" / "vdocview"): shows one
// document of a search result. It finds the document again (by its key
// "ZelVgwKey", or by running the zipped query "QueryZip" and taking the
// result at "DocOffset"), works out its type and picks a view: escaped
// text, HTML with its own markup, the file's raw bytes (with byte
// ranges), or for word-processor and PDF documents asked for with
// "doctype=xml" the description of the hits their outside viewers read
// (hlxml.h; always sent at once). The view either streams the document at once with the query's
// hits highlighted (the action chain stops) or, when "ViewTemplate" is
// set, is left to the formatter through the name spaces "doc" (the
// document's fields) and "docView" (the view: DocumentPrint, CurrentURL,
// PrevDocURL, NextDocURL, ...).
#ifndef ZEL_SERVER_VIEWS_DOCVIEW_H
#define ZEL_SERVER_VIEWS_DOCVIEW_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "server/namesp/namespace.h"

struct _GsvRec;
struct _VDelivery;
class ZelSessionMgr;

// Document types.
enum DocType { DOC_UNDEFINED = 0, DOC_TEXT = 1, DOC_WP = 2, DOC_HTML = 3, DOC_PDF = 4, DOC_DP = 5 };

// One parsed item of a Range header: [first, last] of a file of `size`
// bytes. ParseByteRanges keeps the satisfiable items ("N-M", "N-", "-N"),
// with last clamped to size - 1; false when the header is not a byte-range
// set at all. An empty result means: send the whole file.
struct ByteRange {
  int64_t first, last;
};
bool ParseByteRanges(const char* header, int64_t size, std::vector<ByteRange>* out);

// The component's settings.
struct SvcSettingTable;
extern const SvcSettingTable kDocViewSettings;

// The document found again for one request; holds the request's engine
// session until it is freed.
class VDocSearch {
 public:
  VDocSearch(_GsvRec* gsv, ZelSessionMgr* pool, _NsRepos* repos, _VDelivery* dlv);
  ~VDocSearch();
  VDocSearch(const VDocSearch&) = delete;
  VDocSearch& operator=(const VDocSearch&) = delete;

  // Takes a session and finds the document: 0, or -2 with an error block.
  int Process();
  int GetDocType();
  // The 1-based position in the result list; -1 when not given.
  long GetViewDocOffset() const { return m_offset; }
  long Found() const { return m_found; }
  // The field's text, or "" when missing or empty.
  std::string GetFieldValue(const char* name);
  // The field's value read in `mode` (2 bytes, 3 text) into *out: the engine's result.
  int ReadField(const char* name, int mode, std::string* out);
  // The request's "ZelVgwKey" ("" when the document was found by a search).
  const std::string& Key() const { return m_key; }
  const std::string& GetURL();
  const std::string& GetFileName();
  ZelSessionRec* Session() const { return m_session; }
  ZelSearchRec* Search() const { return m_search; }
  uint32_t DocId() const { return m_id; }
  // The value of `name` in the request's name spaces (null when absent or empty).
  const char* Text(const char* ns, const char* name) const;
  _NsRepos* Repos() const { return m_repos; }
  _VDelivery* Delivery() const { return m_dlv; }
  void SetDelivery(_VDelivery* dlv) { m_dlv = dlv; }
  _GsvRec* Gsv() const { return m_gsv; }
  void Error(const std::string& text);

 private:
  int RunTheSearch();
  int RunSearch(const char* zip, const char* key, uint32_t max);
  static int SearchCB(intptr_t user, intptr_t st);
  static int MessageCB(void* user, const _ZelMessageCBArg* msg);

  _GsvRec* m_gsv;
  ZelSessionMgr* m_pool;
  _NsRepos* m_repos;
  _VDelivery* m_dlv;
  ZelSessionRec* m_session = nullptr;
  ZelSearchRec* m_search = nullptr;
  bool m_taking = false;
  uint32_t m_id = 0;
  long m_offset = -1;
  long m_found = 0;
  std::string m_key;
  std::string m_url, m_file;
  bool m_haveUrl = false, m_haveFile = false;
  int m_type = -1;
};

#endif  // ZEL_SERVER_VIEWS_DOCVIEW_H
