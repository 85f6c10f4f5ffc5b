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
// with last clamped to size - 1; false (and `out` empty) when the header is
// not a byte-range set at all, even when items before the fault were good.
// Items that overlap or touch are merged into one (the merged list in the
// order of the file; without such items the order of the header stands),
// so no byte is sent twice. A header of more than
// kMaxByteRanges items is answered with the whole file. An empty result
// means: send the whole file.
struct ByteRange {
  int64_t first, last;
};
constexpr size_t kMaxByteRanges = 64;
bool ParseByteRanges(const char* header, int64_t size, std::vector<ByteRange>* out);

// An absolute address as a source of a Content-Security-Policy list: its
// scheme, host, port and path (bytes a source cannot hold written as
// %XX), without query or fragment; "" when it has no host a source can
// name (no scheme or host, an address of a host by number in brackets).
std::string PolicySource(const std::string& url);

// The head zone of an HTML document, found in its text handed in pieces
// (Feed, in order, each with its number): from the "<" of its <HEAD> tag
// (or of a <TITLE> met before any head, which then ends at </TITLE>) to
// the ">" of the matching end tag; tag names compare without letter case.
// Comments ("<!...>") and other tags are stepped over. Letters or digits
// outside a tag before any head mean the document has none. `known` tells
// that the scan is over: with `found`, begin and end are {piece, byte
// offset} with begin <= end; without, there is no head. Pieces after the
// end are not looked at.
struct HeadScan {
  void Feed(uint32_t piece, const char* p, size_t n);
  bool known = false, found = false;
  uint32_t begin_piece = 0, begin_offset = 0, end_piece = 0, end_offset = 0;

 private:
  enum State { TEXT, TAG_START, NAME, SKIP, COMMENT };
  State state_ = TEXT;
  std::string name_, head_tag_ = "HEAD";
  bool closing_ = false, ends_head_ = false;
  uint32_t tag_piece_ = 0, tag_offset_ = 0;
};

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
