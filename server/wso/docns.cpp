// The per-document name space. See docns.h.
#include "server/wso/docns.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/api/zelsearch.h"
#include "server/adapter/http_adapter.h"
#include "server/config/cfgload.h"
#include "server/utility/vos.h"
#include "server/wso/searchns.h"

namespace {

// Builds the links and properties of one result row on demand, for a reader that asks for them by
// name. GetPropByName is the way in: it tries the links, the MIME type and the collection's data,
// then the columns already read for the page, then the engine. The getters build on one another
// and keep their results in members until Cleanup. Init must bind the search and the row first,
// because the getters use m_search without testing it.
std::string Esc(const std::string& v) {
  char* e = urlize(v.c_str());
  std::string out = e ? e : "";
  free(e);
  return out;
}

}  // namespace

int VDocNS::Init(VSearchNS* search, int n, const char* name) {
  if (m_search || !search || n < 0 || n >= search->DocsOnPage()) return -2;
  m_search = search;
  m_n = n;
  m_name = name && *name ? name : "doc";
  return 0;
}

int VDocNS::Cleanup() {
  m_search = nullptr;
  m_n = 0;
  m_name.clear();
  m_common.clear();
  m_html.clear();
  m_raw.clear();
  m_xml.clear();
  m_xmlUrl.clear();
  m_pdfUrl.clear();
  m_collPath.clear();
  m_collName.clear();
  m_collAlias.clear();
  m_haveColl = m_havePath = m_haveNames = false;
  m_coll = nullptr;
  m_value.clear();
  return 0;
}

// An empty m_common means "not built yet". The closing '&' keeps the built value from being empty
// and lets callers append further "name=value" pairs directly. Without a key the link still
// carries an empty ZelVgwKey.
const std::string& VDocNS::GetDocCommonUrl() {
  if (m_common.empty()) {
    const char* key = m_search->GetDocKey(m_n);
    m_common = m_search->DocUrlHead();
    if (key) {
      char* e = urlize(key);
      if (e) m_common += e;
      free(e);
    }
    m_common += '&';
  }
  return m_common;
}

const std::string& VDocNS::GetDocHtmlUrl() {
  if (m_html.empty()) {
    std::string& u = m_html;
    u = GetDocCommonUrl();
    u += "DocOffset=";
    // DocOffset counts from 1 over the whole result list: with Start() 10 and row 2 of the page it
    // is 13.
    u += std::to_string(m_search->Start() + 1 + m_n);
    u += "&DocsFound=";
    u += std::to_string(m_search->Found());
    u += '&';
    u += m_search->DocHtmlUrlTail();
  }
  return m_html;
}

// The row's own address wins, be it a URL field or a mapped file. Only without one does the link
// go through the document view with doctype=raw, and then the collection's alias goes along when
// there is one.
const std::string& VDocNS::GetDocRawUrl() {
  if (m_raw.empty()) {
    if (const char* own = m_search->GetDocUrl(m_n); own && *own) {
      m_raw = own;
    } else {
      m_raw = GetDocCommonUrl() + "doctype=raw&";
      const std::string& alias = GetDocCollectionAlias();
      if (!alias.empty()) m_raw += "Collection=" + Esc(alias) + "&";
    }
  }
  return m_raw;
}

const std::string& VDocNS::GetDocXml() {
  if (m_xml.empty()) {
    m_xml = GetDocCommonUrl() + "doctype=xml&";
    const std::string& alias = GetDocCollectionAlias();
    if (!alias.empty()) m_xml += "Collection=" + Esc(alias) + "&";
    if (!m_search->QueryZip().empty()) m_xml += "QueryZip=" + Esc(m_search->QueryZip()) + "&";
  }
  return m_xml;
}

// The view's variable name may come from the request: escaped like every
// other request value of a link.
const std::string& VDocNS::GetDocXmlUrl() {
  // The XML link rides behind "#" as a fragment of the raw link, so a raw address "/docs/a.pdf"
  // with the variable name "xml" becomes "/docs/a.pdf#xml=" followed by the XML link.
  if (m_xmlUrl.empty()) m_xmlUrl = GetDocRawUrl() + "#" + Esc(m_search->XmlVarName()) + "=" + GetDocXml();
  return m_xmlUrl;
}

const std::string& VDocNS::GetDocPdfUrl() {
  if (m_pdfUrl.empty()) m_pdfUrl = GetDocRawUrl() + "#" + Esc(m_search->PdfVarName()) + "=" + GetDocXml();
  return m_pdfUrl;
}

ZelCollectionRec* VDocNS::GetDocCollection() {
  if (!m_haveColl) {
    // Set before the lookup, so a failed lookup is remembered as null and not repeated. The path
    // and the names below use their flags the same way, since empty is a valid result for them.
    m_haveColl = true;
    _ZelDocMapArg arg{};
    ZelRecInit(&arg);
    arg.id = m_search->GetDocId(m_n);
    _ZelDocMapOut* out = nullptr;
    if (arg.id && ZelDocMap(m_search->Session(), &arg, &out) == 0 && out) m_coll = out->coll;
    if (out) ZelDocMapFree(out);
  }
  return m_coll;
}

const std::string& VDocNS::GetDocCollectionPath() {
  if (!m_havePath) {
    m_havePath = true;
    if (ZelCollectionRec* coll = GetDocCollection()) {
      _ZelCollectionGetInfoArg arg{};
      ZelRecInit(&arg);
      _ZelCollectionGetInfoOut* out = nullptr;
      if (ZelCollectionGetInfo(coll, &arg, &out) == 0 && out) {
        ZelCollectionRec* other = out->collection;
        // When the info names a different collection, that one's path is used. If its info cannot
        // be read the path stays empty; there is no fallback to the first path.
        if (other && other != coll) {
          _ZelCollectionGetInfoOut* o2 = nullptr;
          if (ZelCollectionGetInfo(other, &arg, &o2) == 0 && o2 && o2->path) m_collPath = o2->path;
          if (o2) ZelCollectionGetInfoFree(o2);
        } else if (out->path) {
          m_collPath = out->path;
        }
      }
      if (out) ZelCollectionGetInfoFree(out);
    }
  }
  return m_collPath;
}

namespace {
// Leaves both outputs untouched when the path is empty or no configured collection has it, so the
// caller's strings stay empty.
void NamesOf(VSearchNS* search, const std::string& path, std::string* name, std::string* alias) {
  if (path.empty()) return;
  _NameSpace* ns = search->GetCollNSFromPath(path.c_str());
  if (!ns) return;
  if (const char* n = GetCollAttribute(ns, "Name")) *name = n;
  if (const char* a = GetCollAttribute(ns, "Alias")) *alias = a;
}
}  // namespace

const std::string& VDocNS::GetDocCollectionName() {
  if (!m_haveNames) {
    m_haveNames = true;
    NamesOf(m_search, GetDocCollectionPath(), &m_collName, &m_collAlias);
  }
  return m_collName;
}

const std::string& VDocNS::GetDocCollectionAlias() {
  // Called for its side effect: one lookup fills both the name and the alias.
  GetDocCollectionName();
  return m_collAlias;
}

// Returned strings point into this object or into the search's data, not into copies. Values kept
// in m_value are overwritten by the next read that goes through it. An empty link or collection
// value counts as unset and gives -2.
int VDocNS::GetPropByName(const char* name, _NsProp* out, int index) {
  if (!m_search || !name || !out) return -2;
  *out = _NsProp{};
  auto is = [name](const char* n) { return VosNameIs(name, n); };
  auto str = [out](const std::string& s) {
    if (s.empty()) return -2;
    out->type = NSPROP_STRING;
    out->value.str = s.c_str();
    return 0;
  };
  if (is("URL_HTML")) return str(GetDocHtmlUrl());
  if (is("URL_XML")) return str(GetDocXmlUrl());
  if (is("URL_PDF")) return str(GetDocPdfUrl());
  if (is("URL")) return str(GetDocRawUrl());
  if (is("XML")) return str(GetDocXml());
  if (is("MimeType")) {
    const char* t = m_search->GetDocMimeType(m_n);
    return t ? str(m_value = t) : -2;
  }
  if (is("CollectionPath")) return str(GetDocCollectionPath());
  if (is("CollectionAlias")) return str(GetDocCollectionAlias());
  if (is("CollectionName")) return str(GetDocCollectionName());
  if (const char* v = m_search->GetColumn(m_n, name)) {
    out->type = NSPROP_STRING;
    out->value.str = v;
    return 0;
  }
  // Not a column of the page: the engine reads the field, for every
  // document of the page at once where it can.
  _ZelDocReadArg arg{};
  ZelRecInit(&arg);
  arg.id = m_search->GetDocId(m_n);
  // A non-null answer settles the matter even when it is empty: the page read covered this row and
  // found no value, so -2 is returned without a second read.
  if (const char* v = arg.id ? m_search->GetPageField(m_n, name) : nullptr) return str(m_value = v);
  arg.field = name;
  arg.mode = ZEL_FIELD_TEXT;
  arg.size = m_search->ColSize();
  _ZelDocReadOut* res = nullptr;
  int rc = -2;
  if (arg.id && ZelDocRead(m_search->Session(), &arg, &res) == 0 && res && res->data &&
      res->length > 0) {
    m_value.assign(static_cast<const char*>(res->data), size_t(res->length));
    // The length may include the terminating zero: four bytes "abc\0" become "abc".
    if (!m_value.empty() && m_value.back() == '\0') m_value.pop_back();
    if (!m_value.empty()) rc = str(m_value);
  }
  if (res) ZelDocReadFree(m_search->Session(), res);
  return rc;
}
