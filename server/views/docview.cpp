// The document-view component and its views. See docview.h.
#include "server/views/docview.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "engine/base/drivers/drv.h"
#include "server/adapter/http_adapter.h"
#include "server/namesp/settings.h"
#include "server/service/components.h"
#include "server/service/delivery.h"
#include "server/service/servicenode.h"
#include "server/views/hlxml.h"
#include "server/wso/filemap.h"
#include "server/wso/sessmgr.h"

namespace {

const char kModule[] = "View";
const size_t kOutBatch = 8192;  // bytes of the stream's output written at once
const int32_t kReadBytes = 8192;  // bytes of the document one stream read hands out
// The first read of an HTML document, held for the scan of its head:
// large enough for the head of nearly every page.
const int32_t kHeadScanBytes = 65536;
const uint16_t kTokenText = ZEL_TOK_TEXT, kTokenHit = ZEL_TOK_HIT, kTokenEnd = ZEL_TOK_END;

// The component's settings. Highlight markup from a request is plain text
// or a bare formatting tag, a bookmark letters and digits; link heads are
// the configuration's; a "SearchUrl" of the request is a path on this
// server's script.
const SvcSetting kDocViewRows[] = {
    {"DocsFound", SETTING_NUMBER, SET_BY_REQUEST, nullptr, CHECK_NONE, "documents the search found"},
    {"DocOffset", SETTING_NUMBER, SET_BY_REQUEST, nullptr, CHECK_NONE, "the document's place in the result list"},
    {"ZelVgwKey", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the document's key"},
    {"QueryZip", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the query, zipped"},
    {"SourceQueryZip", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the source query, zipped"},
    {"SortSpec", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the search's sort"},
    {"doctype", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "\"raw\" or \"xml\": the view"},
    {"ViewTemplate", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the view's template, by name"},
    {"BeginHighlight", SETTING_TEXT, SET_BY_REQUEST, "<STRONG>", CHECK_MARKUP, "the mark before a hit"},
    {"EndHighlight", SETTING_TEXT, SET_BY_REQUEST, "</STRONG>", CHECK_MARKUP, "the mark after a hit"},
    {"HLBookMark", SETTING_TEXT, SET_BY_REQUEST, "hlhl", CHECK_WORD, "the hits' anchor names"},
    {"HLNextLabel", SETTING_TEXT, SET_BY_REQUEST, "&gt;", CHECK_MARKUP, "the next-hit link's text"},
    {"HLPrevLabel", SETTING_TEXT, SET_BY_REQUEST, "&lt;", CHECK_MARKUP, "the previous-hit link's text"},
    {"HLNavigate", SETTING_TEXT, SET_BY_REQUEST, "", CHECK_NONE, "\"Off\", \"All\" or anchors only"},
    {"ViewServerUrl", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the head of the view's links (else Web.ServerURL)"},
    {"ViewScript", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the script of the view's links (else Web.ScriptName)"},
    {"ViewAction", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the action of the document links"},
    {"action", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the action, when no ViewAction"},
    {"SearchUrl", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_LOCAL_URL, "the results page's address"},
};
const char* const kHighlightSettings[] = {"BeginHighlight", "EndHighlight", "HLBookMark",
                                          "HLNextLabel",    "HLPrevLabel",  "HLNavigate"};

}  // namespace

const SvcSettingTable kDocViewSettings = {"docview", kDocViewRows, std::size(kDocViewRows)};

namespace {

// The row of a setting the view reads (every one is in the table).
const SvcSetting* Row(const char* name) { return SettingFind(kDocViewSettings, name); }

template <typename T>
void Header(T& rec) {
  rec.h = {uint16_t(sizeof rec), ZEL_REC_MAGIC, ZEL_REC_VERSION};
}

const uchar* U(const char* s) { return reinterpret_cast<const uchar*>(s); }

std::string Esc(const char* v) {
  if (!v) return "";
  char* e = urlize(v);
  std::string out = e ? e : "";
  free(e);
  return out;
}

// A decimal number of a request value: false unless the whole text is one.
bool ParseLong(const char* s, long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || !end || *end) return false;
  *out = v;
  return true;
}

// A setting read as a number (string: decimal, integer as it is).
bool ReposNumber(_NsRepos* repos, const char* name, long* out) {
  _NsProp p{};
  const SvcSetting* row = Row(name);
  if (!repos || !row || SettingGet(repos, *row, &p) != 0) return false;
  if (p.type == NSPROP_INT) {
    *out = p.value.i;
    return true;
  }
  return NsPropIsString(p.type) && ParseLong(NsPropStr(&p), out);
}

std::string Extension(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot + 1);
}

int TypeOfText(const std::string& t) {
  auto is = [&](const char* s) { return strcasecmp(t.c_str(), s) == 0; };
  if (is("text/plain") || is("txt")) return DOC_TEXT;
  if (is("text/html") || is("html") || is("htm")) return DOC_HTML;
  if (is("application/pdf") || is("pdf")) return DOC_PDF;
  if (is("application/wysiwyg") || is("application/msword") || is("doc")) return DOC_WP;
  if (is("dp")) return DOC_DP;
  return DOC_TEXT;
}

const char* MimeOfType(int type) {
  switch (type) {
    case DOC_HTML: return "text/html";
    case DOC_WP: return "application/msword";
    case DOC_DP: return "application/wysiwyg";
    case DOC_PDF: return "application/pdf";
    default: return "text/plain";
  }
}

}  // namespace

// ---- byte ranges ----------------------------------------------------------------

namespace {

// Merges the items that overlap or touch; the list stays as it is when no
// two of them do.
void MergeRanges(std::vector<ByteRange>* ranges) {
  std::vector<ByteRange> sorted = *ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    if (!merged.empty() && r.first <= merged.back().last + 1)
      merged.back().last = std::max(merged.back().last, r.last);
    else
      merged.push_back(r);
  }
  if (merged.size() < ranges->size()) *ranges = std::move(merged);
}

}  // namespace

bool ParseByteRanges(const char* header, int64_t size, std::vector<ByteRange>* out) {
  out->clear();
  std::vector<ByteRange> kept;  // handed out only when the whole header parses
  size_t items = 0;
  if (!header) return false;
  const char* p = header;
  while (*p == ' ') ++p;
  if (strncasecmp(p, "bytes", 5) != 0) return false;
  p += 5;
  while (*p == ' ') ++p;
  if (*p++ != '=') return false;
  auto number = [](const char*& q, int64_t* v) {
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    int64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*q)); ++q) {
      if (n > (INT64_MAX - 9) / 10) return false;
      n = n * 10 + (*q - '0');
    }
    *v = n;
    return true;
  };
  for (;;) {
    while (*p == ' ') ++p;
    int64_t a = -1, b = -1;
    bool haveA = number(p, &a);
    if (*p++ != '-') return false;
    bool haveB = number(p, &b);
    while (*p == ' ') ++p;
    if (*p != ',' && *p != '\0') return false;
    if (!haveA && !haveB) return false;
    ByteRange r{};
    bool ok = true;
    if (!haveA) {  // the last b bytes
      if (b == 0 || size == 0) ok = false;
      r = {size - std::min(b, size), size - 1};
    } else {
      if (haveB && b < a) return false;  // a syntactically invalid item
      r = {a, haveB ? std::min(b, size - 1) : size - 1};
      if (a >= size) ok = false;
    }
    if (ok && r.first <= r.last) kept.push_back(r);
    if (++items > kMaxByteRanges) return true;  // the whole file
    if (*p == '\0') break;
    ++p;
  }
  MergeRanges(&kept);
  *out = std::move(kept);
  return true;
}

// ---- the page's policy ---------------------------------------------------------------

std::string PolicySource(const std::string& url) {
  auto alpha = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < url.size() && (alpha(url[i]) || (i > 0 && (digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))))
    ++i;
  if (i == 0 || url.compare(i, 3, "://") != 0) return "";
  i += 3;
  const size_t host = i;
  while (i < url.size() && (alpha(url[i]) || digit(url[i]) || url[i] == '-' || url[i] == '.')) ++i;
  if (i == host || url[host] == '.' || url[i - 1] == '.' || url.substr(host, i - host).find("..") != std::string::npos)
    return "";
  if (i < url.size() && url[i] == ':') {
    const size_t port = ++i;
    while (i < url.size() && digit(url[i])) ++i;
    if (i == port) return "";
  }
  if (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#') return "";
  std::string out = url.substr(0, i);
  static const char kHex[] = "0123456789ABCDEF";
  for (; i < url.size() && url[i] != '?' && url[i] != '#'; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool escape = c == '%' && i + 2 < url.size() && isxdigit(static_cast<unsigned char>(url[i + 1])) &&
                        isxdigit(static_cast<unsigned char>(url[i + 2]));
    if (alpha(c) || digit(c) || escape || (c != '\0' && strchr("-._~!$&()*+=:@/", c))) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- the head zone of an HTML document ---------------------------------------------

void HeadScan::Feed(uint32_t piece, const char* p, size_t n) {
  auto is = [this](const char* name) { return strcasecmp(name_.c_str(), name) == 0; };
  for (size_t j = 0; j < n && !known; ++j) {
    const unsigned char c = static_cast<unsigned char>(p[j]);
    switch (state_) {
      case TEXT:
        if (c == '<') {
          state_ = TAG_START;
          tag_piece_ = piece;
          tag_offset_ = uint32_t(j);
          name_.clear();
          closing_ = false;
        } else if (!found && isalnum(c)) {
          known = true;  // the document's text begins: it has no head
        }
        break;
      case TAG_START:
        if (c == '!') {
          state_ = COMMENT;
          break;
        }
        state_ = NAME;
        if (c == '/') {
          closing_ = true;
          break;
        }
        [[fallthrough]];
      case NAME:
        if (isalnum(c)) {
          // A name longer than "TITLE" is kept to one character more: it matches neither.
          if (name_.size() < sizeof "TITLE") name_ += char(c);
          break;
        }
        // The tag's name is complete.
        ends_head_ = false;
        if (!closing_ && !found && (is(head_tag_.c_str()) || is("TITLE"))) {
          found = true;
          if (is("TITLE")) head_tag_ = "TITLE";
          begin_piece = tag_piece_;
          begin_offset = tag_offset_;
        } else if (closing_ && found && is(head_tag_.c_str())) {
          ends_head_ = true;
        }
        state_ = SKIP;
        [[fallthrough]];
      case SKIP:
      case COMMENT:
        if (c == '>') {
          if (state_ == SKIP && ends_head_) {
            end_piece = piece;
            end_offset = uint32_t(j);
            known = true;
          }
          state_ = TEXT;
        }
        break;
    }
  }
}

// ---- the document search -----------------------------------------------------------

VDocSearch::VDocSearch(_GsvRec* gsv, ZelSessionMgr* pool, _NsRepos* repos, _VDelivery* dlv)
    : m_gsv(gsv), m_pool(pool), m_repos(repos), m_dlv(dlv) {
  long found = 0;
  if (ReposNumber(repos, "DocsFound", &found) && found > 0) m_found = found;
}

VDocSearch::~VDocSearch() {
  if (m_search) ZelSearchFree(m_search);
  if (m_session && m_pool) m_pool->DestroySession(m_session);
}

const char* VDocSearch::Text(const char* ns, const char* name) const {
  if (!m_repos) return nullptr;
  const char* v = nullptr;
  if (ns) {
    v = GetNsReposPropStr(m_repos, ns, name, NS_INDEX_NONE);
  } else if (const SvcSetting* row = Row(name)) {
    _NsProp p{};
    if (SettingGet(m_repos, *row, &p) == 0) v = NsPropStr(&p);
  }
  return v && *v ? v : nullptr;
}

void VDocSearch::Error(const std::string& text) {
  if (m_dlv && m_dlv->WriteErrorStr) m_dlv->WriteErrorStr(m_dlv, VDLV_ERROR, U(kModule), U(text.c_str()), 0);
}

int VDocSearch::MessageCB(void* user, const _ZelMessageCBArg* msg) {
  auto* self = static_cast<VDocSearch*>(user);
  if (!self || self->m_taking || !msg || !msg->text || !self->m_dlv) return 0;
  // Engine texts may quote the user's query: written escaped.
  self->m_dlv->WriteSafeStr(self->m_dlv, U(msg->text), 1);
  return 0;
}

int VDocSearch::SearchCB(intptr_t user, intptr_t st) {
  auto* self = reinterpret_cast<VDocSearch*>(user);
  auto* s = reinterpret_cast<const _ZelSearchStatusCBArg*>(st);
  if (self && s && s->kind == ZEL_SK_FINISHED) self->m_found = long(std::min<uint64_t>(s->found, LONG_MAX));
  return 0;
}

int VDocSearch::Process() {
  m_taking = true;
  int rc = m_pool ? m_pool->CreateSession(&m_session, m_repos, &VDocSearch::MessageCB, this, 0) : -2;
  m_taking = false;
  if (rc != 0 || !m_session) {
    m_session = nullptr;
    Error("ZelSessionMgr::SessionTake failed, Zel error code = " + std::to_string(rc));
    return -2;
  }
  return RunTheSearch();
}

int VDocSearch::RunSearch(const char* zip, const char* key, uint32_t max) {
  _ZelSearchNewArg arg{};
  Header(arg);
  arg.query_text = zip;
  if (const char* s = Text(nullptr, "SourceQueryZip")) arg.source_text = s;
  if (const char* s = Text(nullptr, "SortSpec")) arg.sort = s;
  arg.max_docs = max;
  arg.status_cb = reinterpret_cast<ZelAnyFn>(&VDocSearch::SearchCB);
  arg.status_arg = this;
  arg.kinds = ZEL_SK_FINISHED;
  arg.queue = ZEL_NO;
  arg.merged = ZEL_YES;
  const char* keys[1] = {key};
  if (key) {
    arg.key_count = 1;
    arg.keys = keys;
    arg.key_kind = ZEL_KEYS_DOC;
    arg.from_keys = ZEL_YES;
  }
  long found = m_found;
  int rc = ZelSearchNew(m_session, &m_search, &arg);
  if (key) m_found = found;  // a one-key search finds one document
  if (rc != 0 && rc != ZEL_RES_MAX_LOWERED) {  // 16: ran, its sorted list cut to 15000
    m_search = nullptr;
    Error("ZelSearchNew failed, Zel error code = " + std::to_string(rc));
    return -2;
  }
  return 0;
}

int VDocSearch::RunTheSearch() {
  const char* zip = Text(nullptr, "QueryZip");
  _NsProp off{};
  bool haveOffset = m_repos && SettingGet(m_repos, *Row("DocOffset"), &off) == 0;
  if (haveOffset) {
    long v = 0;
    if (!ReposNumber(m_repos, "DocOffset", &v) || v < 1 || v > INT32_MAX - 1) {
      Error("DocOffset is not a document of the result list");
      return -2;
    }
    m_offset = v;
  }
  if (const char* key = Text(nullptr, "ZelVgwKey")) {
    m_key = key;
    _ZelDocMapArg arg{};
    Header(arg);
    arg.key = key;
    _ZelDocMapOut* out = nullptr;
    int rc = ZelDocMap(m_session, &arg, &out);
    if (rc == 0 && out) m_id = out->id;
    if (out) ZelDocMapFree(out);
    if (rc != 0 || !m_id) {
      Error("ZelDocMap failed, Zel error code = " + std::to_string(rc ? rc : -25));
      return -2;
    }
    // The hits come from a search: the query over this one document.
    if (zip && RunSearch(zip, key, 1) != 0) return -2;
    if (m_search) {
      uint32_t id = 0;
      uint8_t score = 0;
      if (ZelSearchNthToDocId(m_search, 0, &id, &score) != 0 || id != m_id) {
        ZelSearchFree(m_search);  // the query does not find it: shown without hits
        m_search = nullptr;
      }
    }
    return 0;
  }
  if (!zip || m_offset < 1) {
    Error("No document to view: the request needs QueryZip and DocOffset, or ZelVgwKey");
    return -2;
  }
  if (RunSearch(zip, nullptr, uint32_t(m_offset)) != 0) return -2;
  uint32_t id = 0;
  uint8_t score = 0;
  if (m_offset > m_found || ZelSearchNthToDocId(m_search, int32_t(m_offset - 1), &id, &score) != 0 || !id) {
    Error("DocOffset " + std::to_string(m_offset) + " is beyond the " + std::to_string(m_found) +
          " documents found");
    return -2;
  }
  m_id = id;
  return 0;
}

int VDocSearch::ReadField(const char* name, int mode, std::string* out) {
  out->clear();
  if (!m_session || !m_id || !name) return ZEL_ERR_FIELD;
  _ZelDocReadArg arg{};
  Header(arg);
  arg.id = m_id;
  arg.field = name;
  arg.mode = mode;
  _ZelDocReadOut* res = nullptr;
  int rc = ZelDocRead(m_session, &arg, &res);
  if (rc == 0 && res && res->data && res->length > 0) out->assign(static_cast<const char*>(res->data), size_t(res->length));
  if (res) ZelDocReadFree(m_session, res);
  return rc;
}

std::string VDocSearch::GetFieldValue(const char* name) {
  std::string value;
  ReadField(name, ZEL_FIELD_TEXT, &value);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

int VDocSearch::GetDocType() {
  if (m_type >= 0) return m_type;
  std::string t = GetFieldValue("MIME-TYPE");
  if (t.empty()) t = GetFieldValue("CONTENT_TYPE");
  if (t.empty()) t = Extension(GetFieldValue("DOC_FN"));
  if (t.empty()) t = Extension(m_key);
  m_type = t.empty() ? DOC_UNDEFINED : TypeOfText(t);
  return m_type;
}

const std::string& VDocSearch::GetFileName() {
  if (!m_haveFile) {
    m_haveFile = true;
    std::string doc = GetFieldValue("DOC");
    struct stat st{};
    if (doc.empty()) doc = m_key;  // a collection's key is its document's path
    if (!doc.empty() && ::stat(doc.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      m_file = doc;
    } else if (GetDocType() == DOC_PDF) {
      // The file named by "FileName" beside the collection: kept only when it is there.
      std::string name = GetFieldValue("FileName");
      char path[4096] = {0};
      if (!name.empty() && GetAdobePath(m_session, m_id, name.c_str(), path)) m_file = path;
    }
  }
  return m_file;
}

const std::string& VDocSearch::GetURL() {
  if (!m_haveUrl) {
    m_haveUrl = true;
    m_url = GetFieldValue("URL");
    if (m_url.empty() && !GetFileName().empty()) {
      char buf[2048];
      if (GetServerFileMap(m_gsv, m_repos, GetFileName().c_str(), buf, sizeof buf)) m_url = buf;
    }
  }
  return m_url;
}

namespace {

// ---- the "doc" name space ------------------------------------------------------------

class VNSDocSearch : public VNSInterface {
 public:
  explicit VNSDocSearch(std::shared_ptr<VDocSearch> search) : m_search(std::move(search)) {}
  const char* GetName() override { return "doc"; }
  int GetPropByName(const char* name, _NsProp* out, int) override {
    if (!name || !out) return NS_BADARG;
    auto it = m_values.find(name);
    if (it == m_values.end()) {
      std::string v = strcasecmp(name, "URL") == 0 ? m_search->GetURL() : m_search->GetFieldValue(name);
      if (v.empty()) return NS_NOTFOUND;
      it = m_values.emplace(name, std::move(v)).first;
    }
    *out = _NsProp{};
    out->type = NSPROP_STRING;
    out->value.str = it->second.c_str();
    return 0;
  }

 private:
  std::shared_ptr<VDocSearch> m_search;
  std::map<std::string, std::string> m_values;  // stable: read once, kept
};

// ---- the views ------------------------------------------------------------------------

// The part of a stream read one delivery covers: from the first token (at
// a byte offset of its text) to the last token (up to and with a byte
// offset of its text), each kRangeNone for "from the start" and "to the
// end". `head_zone`: hits inside the document's head zone are written
// plain; `base_url`: the document has a URL for the <BASE> element.
const uint32_t kRangeNone = UINT32_MAX;
struct _DeliveryArg {
  uint32_t first_token, first_offset, last_token, last_offset;
  bool head_zone, base_url;
};

void InitDeliveryArg(_DeliveryArg* a) {
  a->first_token = a->first_offset = a->last_token = a->last_offset = kRangeNone;
  a->head_zone = a->base_url = false;
}

class VZelDocView {
 public:
  VZelDocView(std::shared_ptr<VDocSearch> search, int type) : m_search(std::move(search)), m_type(type) {}
  virtual ~VZelDocView() {
    if (m_held) ZelDocStreamReadFree(m_held);
    if (m_stream) ZelDocStreamFree(m_stream);
  }
  VZelDocView(const VZelDocView&) = delete;
  VZelDocView& operator=(const VZelDocView&) = delete;

  // Opens the document, then delivers it or (a view template shows it) pushes "doc" and "docView".
  int Process();
  virtual bool NeedToDeliver() { return GetViewTemplate().empty(); }
  virtual int DeliverDocument();
  // The document's head (nothing unless the view knows one) and the rest
  // of it, for a view template that places them apart.
  virtual int DeliverHead() { return 0; }
  virtual int DeliverBody() { return DeliverDocument(); }
  const std::string& GetCurrentURL();
  const std::string& HitLinkHead();
  const std::string& GetViewTemplate();
  virtual const char* GetMimeType() { return MimeOfType(m_type); }
  int HLNumber() const { return m_counter; }
  bool Navigating() { ReadSettings(); return m_nav; }
  bool HasQuery() const { return m_search->Search() != nullptr; }
  std::map<std::string, std::string>& Settings() { ReadSettings(); return m_settings; }
  VDocSearch* Search() const { return m_search.get(); }
  std::shared_ptr<VDocSearch> SharedSearch() const { return m_search; }
  void SetDelivery(_VDelivery* dlv) { m_search->SetDelivery(dlv); }
  std::string GetBaseDocURL();

 protected:
  virtual int OpenDocument();
  virtual int StreamMode() { return HasQuery() ? ZEL_DS_TOKENS_HITS : ZEL_DS_TOKENS; }
  // A text token and a hit token of the stream.
  virtual int DeliverText(const char* p, size_t n) { return Write(p, n); }
  virtual int DeliverHit(const char* p, size_t n) { return DeliverHighlight(p, n, true); }
  virtual int DeliverEnd() { return 0; }
  // Whether a hit gets its numbered anchor (and the links to the hits
  // before and after it).
  virtual bool NeedHLNavigation() { return Navigating(); }
  int DeliverHighlight(const char* p, size_t n, bool escape);
  // The held first read (range as given), then the rest of the stream.
  int DeliverFromCache(_DeliveryArg range);
  int DeliverFromStream();
  int DeliverTokens(const _ZelDocStreamReadOut* read, const _DeliveryArg& range);
  // The stream's output is gathered and written in pieces of about
  // kOutBatch bytes (a write for each word would cost a hand-over to the
  // server each); Flush writes what is held.
  int Write(const char* p, size_t n) {
    m_out.append(p, n);
    return m_out.size() >= kOutBatch ? Flush() : 0;
  }
  int Write(const std::string& s) { return Write(s.data(), s.size()); }
  int Flush() {
    int rc = Send(m_out.data(), m_out.size());
    m_out.clear();
    return rc;
  }
  // Writes at once (nothing may be held): 0, or the delivery's failure.
  int Send(const char* p, size_t n) {
    _VDelivery* d = m_search->Delivery();
    int rc = n == 0 || !d ? 0 : d->Write(d, U(p), int(n));
    return rc < 0 ? rc : 0;
  }
  int Send(const std::string& s) { return Send(s.data(), s.size()); }
  void ReadSettings();
  std::string Setting(const char* name) { return Settings()[name]; }

 public:
  // A highlight setting a template set on "docView"; it wins over the
  // repository's.
  void SetSetting(const char* name, const std::string& v) {
    m_set[name] = v;
    m_haveSettings = false;
  }
  // The repository may have changed (a template set a value): read again.
  void RefreshSettings() { m_haveSettings = false; }

 protected:
  std::shared_ptr<VDocSearch> m_search;
  int m_type;
  ZelDocStreamRec* m_stream = nullptr;
  bool m_end = false;                      // delivered (or nothing to deliver)
  bool m_streamEnd = false;                // the stream has no more to read
  _ZelDocStreamReadOut* m_held = nullptr;  // a read kept for delivery later
  _DeliveryArg m_range{};                  // of the delivery under way
  uint32_t m_at = 0;                       // the token being delivered ...
  bool m_atHeld = false;                   // ... of the held read
  int m_counter = 0;
  bool m_haveSettings = false, m_nav = false, m_all = false;
  std::map<std::string, std::string> m_settings;
  std::map<std::string, std::string> m_set;  // set through "docView"
  std::string m_out;
  std::string m_current, m_template, m_hitHead;
  bool m_haveCurrent = false, m_haveTemplate = false, m_haveHitHead = false;
};

// Each highlight setting from the whole repository (a view template's own
// values first, then the request's, checked, then the configuration's),
// with what the template set on "docView" over them; read again after a
// set and before each delivery from a template.
void VZelDocView::ReadSettings() {
  if (m_haveSettings) return;
  m_haveSettings = true;
  for (const char* name : kHighlightSettings) {
    auto set = m_set.find(name);
    const char* v = set != m_set.end() ? set->second.c_str() : SettingText(m_search->Repos(), *Row(name));
    m_settings[name] = v ? v : "";
  }
  const std::string& nav = m_settings["HLNavigate"];
  m_nav = !nav.empty() && strcasecmp(nav.c_str(), "Off") != 0;
  m_all = strcasecmp(nav.c_str(), "All") == 0;
}

const std::string& VZelDocView::GetViewTemplate() {
  if (!m_haveTemplate) {
    m_haveTemplate = true;
    if (const char* t = m_search->Text(nullptr, "ViewTemplate")) m_template = t;
  }
  return m_template;
}

const std::string& VZelDocView::GetCurrentURL() {
  if (!m_haveCurrent) {
    m_haveCurrent = true;
    const char* server = m_search->Text(nullptr, "ViewServerUrl");
    if (!server) server = m_search->Text("Web", "ServerURL");
    const char* script = m_search->Text(nullptr, "ViewScript");
    if (!script) script = m_search->Text("Web", "ScriptName");
    const char* query = m_search->Text("Web", "QueryString");
    m_current = std::string(server ? server : "") + (script ? script : "") + "?" + (query ? query : "");
  }
  return m_current;
}

// What the links between hits put before "#anchor": this page's address,
// escaped for the attribute, when it is no longer than a link may be
// (2048 bytes); else nothing, the anchor alone (this same page). A link is
// written at every hit, and the address carries the request's own text.
const std::string& VZelDocView::HitLinkHead() {
  if (!m_haveHitHead) {
    m_haveHitHead = true;
    const std::string& url = GetCurrentURL();
    if (url.size() <= 2048) m_hitHead = HtmlEscaped(url);
  }
  return m_hitHead;
}

std::string VZelDocView::GetBaseDocURL() {
  std::string u;
  auto text = [this](const char* ns, const char* name) { return m_search->Text(ns, name); };
  const char* server = text(nullptr, "ViewServerUrl");
  if (!server) server = text("Web", "ServerURL");
  const char* script = text(nullptr, "ViewScript");
  if (!script) script = text("Web", "ScriptName");
  if (!server || !script) return "";
  u = std::string(server) + script;
  if (const char* a = text(nullptr, "ViewAction")) u += "?ViewAction=" + Esc(a);
  else if (const char* b = text(nullptr, "action")) u += "?action=" + Esc(b);
  else return "";
  auto param = [&](const char* ns, const char* name) {
    _NsRepos* r = m_search->Repos();
    const SvcSetting* row = ns ? nullptr : Row(name);
    auto get = [&](_NsProp* out, int index) {
      if (row) return SettingGet(r, *row, out, index);
      return ns ? r->propGet(r, ns, name, out, index) : NS_NOTFOUND;
    };
    _NsProp p{};
    if (!r || get(&p, NS_INDEX_NONE) != 0) return;
    int n = p.type == NSPROP_LIST ? p.count : 1;
    for (int i = 1; i <= n; ++i) {
      _NsProp e{};
      const char* v = get(&e, p.type == NSPROP_LIST ? i : NS_INDEX_NONE) == 0 ? NsPropStr(&e) : nullptr;
      if (v) u += std::string("&") + name + "=" + Esc(v);
    }
  };
  param("Request", "Collection");
  param("Request", "ViewTemplate");
  param(nullptr, "QueryZip");
  param(nullptr, "SourceQueryZip");
  param(nullptr, "SortSpec");
  return u;
}

int VZelDocView::OpenDocument() {
  _ZelDocStreamNewArg arg{};
  Header(arg);
  arg.mode = StreamMode();
  if (m_search->Search()) {
    arg.search = m_search->Search();
    arg.selector = m_search->Search() && m_search->GetViewDocOffset() > 0 && !m_search->Text(nullptr, "ZelVgwKey")
                       ? int32_t(m_search->GetViewDocOffset() - 1)
                       : 0;
  } else {
    arg.id = m_search->DocId();
  }
  int rc = ZelDocStreamNew(m_search->Session(), &m_stream, &arg);
  if (rc != 0) {
    m_stream = nullptr;
    m_search->Error("ZelDocStreamNew failed, Zel error code = " + std::to_string(rc));
    return -2;
  }
  return 0;
}

int VZelDocView::DeliverHighlight(const char* p, size_t n, bool escape) {
  ReadSettings();
  std::string head;
  const std::string& mark = m_settings["HLBookMark"];
  const std::string& url = HitLinkHead();
  const bool nav = NeedHLNavigation();
  if (nav) {
    head += "<a name=\"" + mark + std::to_string(m_counter) + "\">";
    if (m_all && m_counter >= 1)
      head += "<A HREF=\"" + url + "#" + mark + std::to_string(m_counter - 1) + "\">" + m_settings["HLPrevLabel"] + "</A>";
  }
  head += m_settings["BeginHighlight"];
  head += escape ? HtmlEscaped(std::string(p, n)) : std::string(p, n);
  head += m_settings["EndHighlight"];
  if (nav) {
    ++m_counter;
    head += "</A>";
    if (m_all)
      head += "<A HREF=\"" + url + "#" + mark + std::to_string(m_counter) + "\">" + m_settings["HLNextLabel"] + "</A>";
  }
  return Write(head) < 0 ? -2 : 0;
}

int VZelDocView::DeliverTokens(const _ZelDocStreamReadOut* read, const _DeliveryArg& range) {
  if (!read || read->count == 0) return 0;
  m_range = range;
  m_atHeld = read == m_held;
  const uint32_t first = range.first_token == kRangeNone ? 0 : range.first_token;
  const uint32_t last = range.last_token == kRangeNone ? read->count - 1 : std::min(range.last_token, read->count - 1);
  for (uint32_t i = first; i <= last; ++i) {
    const _ZelToken& t = read->tokens[i];
    const char* text = reinterpret_cast<const char*>(t.w[1]);
    size_t len = text ? (t.w[0] > 0 ? size_t(t.w[0]) : strlen(text)) : 0;
    m_at = i;
    if (t.kind == kTokenEnd) {
      m_streamEnd = true;
      break;
    }
    if (t.kind == kTokenHit) {
      if (DeliverHit(text, len) != 0) return -2;
    } else if (t.kind == kTokenText) {
      size_t from = i == range.first_token && range.first_offset != kRangeNone ? range.first_offset : 0;
      size_t to = i == range.last_token && range.last_offset != kRangeNone ? size_t(range.last_offset) + 1 : len;
      to = std::min(to, len);
      if (from < to && DeliverText(text + from, to - from) < 0) return -2;
    }
  }
  return 0;
}

int VZelDocView::DeliverFromCache(_DeliveryArg range) {
  if (!m_held) return 0;
  range.base_url = !m_search->GetURL().empty();
  return DeliverTokens(m_held, range);
}

int VZelDocView::DeliverFromStream() {
  _DeliveryArg all;
  InitDeliveryArg(&all);
  all.base_url = !m_search->GetURL().empty();
  while (!m_streamEnd && m_stream) {
    _ZelDocStreamReadArg arg{};
    Header(arg);
    arg.limit = kReadBytes;
    _ZelDocStreamReadOut* out = nullptr;
    int rc = ZelDocStreamRead(m_stream, &arg, &out);
    if (rc < 0) {
      if (out) ZelDocStreamReadFree(out);
      Flush();
      m_search->Error("ZelDocStreamNew failed, Zel error code = " + std::to_string(rc));
      return -2;
    }
    int fail = DeliverTokens(out, all);
    if (out) ZelDocStreamReadFree(out);
    if (fail) return -2;
    if (rc == 0) m_streamEnd = true;
  }
  return 0;
}

int VZelDocView::DeliverDocument() {
  if (m_end || !m_stream) return 0;
  m_end = true;
  _DeliveryArg all;
  InitDeliveryArg(&all);
  all.head_zone = true;
  int rc = DeliverFromCache(all);
  if (rc == 0) rc = DeliverFromStream();
  if (rc == 0) rc = DeliverEnd();
  return Flush() < 0 ? -2 : rc;
}

// Plain text: escaped, a line break for each CR, LF or CR LF.
class VZelDocViewAscii : public VZelDocView {
 public:
  using VZelDocView::VZelDocView;

 protected:
  int DeliverText(const char* p, size_t n) override {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (c == '\n' && m_lastCR) {
        m_lastCR = false;
        continue;
      }
      m_lastCR = c == '\r';
      if (c == '\r' || c == '\n') out += "<BR>\n";
      else if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return Write(out);
  }
  int DeliverHit(const char* p, size_t n) override {
    m_lastCR = false;
    return DeliverHighlight(p, n, true);
  }

 private:
  bool m_lastCR = false;
};

// HTML: the document's own markup, a <BASE HREF> of the document's URL
// before </HEAD> (or after <HTML> when the head is missing), hits in the
// head written plain, hits inside the document's own links marked without
// an anchor of their own (anchors never nest).
//
// The first read of the stream is held and scanned for the head zone: from
// the "<" of its <HEAD> tag (or of a <TITLE> met before any head) to the
// ">" of the matching end tag. Text outside a tag before any head means
// the document has none. A view template can then print the head and the
// body apart (DeliverHead, DeliverBody).
class VZelTaggedAsciiDoc : public VZelDocView {
 public:
  using VZelDocView::VZelDocView;
  int DeliverHead() override;
  int DeliverBody() override;

 protected:
  int StreamMode() override {
    return (HasQuery() ? ZEL_DS_TOKENS_HITS : ZEL_DS_TOKENS) | ZEL_DS_MARKUP;
  }
  int OpenDocument() override {
    int rc = VZelDocView::OpenDocument();
    if (rc == 0) ForbidActiveContent();
    return rc != 0 ? rc : ParseDocument();
  }
  bool NeedHLNavigation() override { return Navigating() && !m_inAnchor; }
  int DeliverText(const char* p, size_t n) override {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (!m_inTag) {
        if (c == '<') {
          m_inTag = true;
          m_tag.assign(1, c);
        } else {
          out += c;
        }
        continue;
      }
      m_tag += c;
      if (c == '>' || m_tag.size() > 4096) {
        m_inTag = false;
        Tag(&out);
      }
    }
    return Write(out);
  }
  int DeliverHit(const char* p, size_t n) override {
    if (m_inTag) {
      m_tag.append(p, n);
      return 0;
    }
    if (m_inHead || InHeadZone()) return Write(p, n) < 0 ? -2 : 0;
    if (m_inNamedAnchor && NeedHLNavigation()) {  // the hit's anchor may not nest in it
      m_inNamedAnchor = false;
      if (Write("</A>", 4) < 0) return -2;
    }
    return DeliverHighlight(p, n, false);
  }
  int DeliverEnd() override {
    if (m_inTag) Write(m_tag);
    return 0;
  }

 private:
  // The tag's name in lower case ("/head" for an end tag).
  static std::string Name(const std::string& tag) {
    std::string n;
    for (size_t i = 1; i < tag.size(); ++i) {
      char c = tag[i];
      if (isalnum(static_cast<unsigned char>(c)) || (c == '/' && n.empty())) n += char(tolower(static_cast<unsigned char>(c)));
      else break;
    }
    return n;
  }
  std::string Base() {
    if (m_baseDone) return "";
    m_baseDone = true;
    if (!m_range.base_url) return "";
    return "<BASE HREF=\"" + HtmlEscaped(m_search->GetURL()) + "\">";
  }
  void Tag(std::string* out) {
    std::string name = Name(m_tag);
    if (m_afterHtml && name != "html") {  // no head after <HTML>: the base goes right after it
      m_afterHtml = false;
      if (name != "head") *out += Base();
    }
    if (name == "head") m_inHead = true;
    if (name == "/head") {
      m_inHead = false;
      *out += Base();
    }
    if (name == "body" && !m_baseDone) *out += Base();  // no head: before the body
    if (name == "a") {
      std::string lower = m_tag;
      for (char& ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
      m_inAnchor = lower.find("href") != std::string::npos;
      m_inNamedAnchor = !m_inAnchor;
    }
    if (name == "/a") m_inAnchor = m_inNamedAnchor = false;
    *out += m_tag;
    if (name == "html" && !m_baseDone) m_afterHtml = true;
    m_tag.clear();
  }
  // The document's markup is written as it is, so that it looks as its
  // author made it; what in it would run (script elements, event
  // attributes, javascript: links, plug-in objects) must not run on this
  // server's pages, with whatever rights a visitor has here, and what in
  // it would take the page over must not act either: a base element of
  // its own (it would send the view's links, and a template's, to another
  // host; only the view's own base element, when it writes one, may act),
  // a form sent to another host, and a refresh meta element (a sandboxed
  // page without scripts follows none). The sandbox keeps the page's
  // origin, its forms, new windows and downloads. The page forbids the
  // rest: set before anything is written, for the view alone and for the
  // view template that prints it.
  void ForbidActiveContent() {
    _VDelivery* d = m_search->Delivery();
    if (!d || !d->WriteControl) return;
    std::string policy = "script-src 'none'; object-src 'none'; ";
    const std::string& url = m_search->GetURL();
    if (url.empty()) {
      policy += "base-uri 'none'; ";
    } else if (std::string base = PolicySource(url); !base.empty()) {
      policy += "base-uri " + base + "; ";
    }  // (a base address no policy can name: the base element is left as it is)
    policy +=
        "form-action 'self'; sandbox allow-same-origin allow-forms allow-popups "
        "allow-popups-to-escape-sandbox allow-downloads";
    d->WriteControl(d, U("Content-Security-Policy"), U(policy.c_str()));
  }
  // Reads and holds the first part of the stream and finds the head zone in it.
  int ParseDocument();
  bool HeadKnown() const { return m_held && m_head.known && m_head.found; }
  // Whether the hit being delivered lies in the head zone found by the scan.
  bool InHeadZone() const {
    return m_range.head_zone && m_atHeld && HeadKnown() && m_at >= m_head.begin_piece && m_at <= m_head.end_piece;
  }

  bool m_inTag = false, m_inHead = false, m_inAnchor = false, m_inNamedAnchor = false, m_baseDone = false,
       m_afterHtml = false;
  std::string m_tag;
  HeadScan m_head;  // over the text tokens of the held read, by token index
  bool m_headDone = false;
};

int VZelTaggedAsciiDoc::ParseDocument() {
  _ZelDocStreamReadArg arg{};
  Header(arg);
  arg.limit = kHeadScanBytes;
  int rc = ZelDocStreamRead(m_stream, &arg, &m_held);
  if (rc < 0) {
    if (m_held) ZelDocStreamReadFree(m_held);
    m_held = nullptr;
    m_search->Error("ZelDocStreamRead failed, Zel error code = " + std::to_string(rc));
    return -2;
  }
  if (rc == 0) m_streamEnd = true;
  for (uint32_t i = 0; m_held && i < m_held->count && !m_head.known; ++i) {
    const _ZelToken& t = m_held->tokens[i];
    if (t.kind == kTokenEnd) break;
    if (t.kind != kTokenText) continue;
    const char* text = reinterpret_cast<const char*>(t.w[1]);
    if (text) m_head.Feed(i, text, t.w[0] > 0 ? size_t(t.w[0]) : strlen(text));
  }
  return 0;
}

int VZelTaggedAsciiDoc::DeliverHead() {
  if (m_end || m_headDone || !HeadKnown()) return 0;
  m_headDone = true;
  _DeliveryArg head;
  InitDeliveryArg(&head);
  head.first_token = m_head.begin_piece;
  head.first_offset = m_head.begin_offset;
  head.last_token = m_head.end_piece;
  head.last_offset = m_head.end_offset;
  head.head_zone = true;
  int rc = DeliverFromCache(head);
  return Flush() < 0 ? -2 : rc;
}

int VZelTaggedAsciiDoc::DeliverBody() {
  if (!HeadKnown()) return DeliverDocument();
  if (m_end) return 0;
  m_end = true;
  _DeliveryArg body;
  InitDeliveryArg(&body);
  body.first_token = m_head.end_piece;
  body.first_offset = m_head.end_offset + 1;
  int rc = DeliverFromCache(body);
  if (rc == 0) rc = DeliverFromStream();
  if (rc == 0) rc = DeliverEnd();
  return Flush() < 0 ? -2 : rc;
}

// Raw bytes of the document's file, with byte ranges.
class VZelDocViewRaw : public VZelDocView {
 public:
  using VZelDocView::VZelDocView;
  int OpenDocument() override { return 0; }
  bool NeedToDeliver() override { return true; }  // the bytes themselves, never a page
  int DeliverDocument() override;
};

int VZelDocViewRaw::DeliverDocument() {
  if (m_end) return 0;
  m_end = true;
  _VDelivery* d = m_search->Delivery();
  const std::string& file = m_search->GetFileName();
  int fd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    m_search->Error("The document's file cannot be read");
    return -2;
  }
  const int64_t size = st.st_size;  // the file as it is now, whatever the fields say
  std::vector<ByteRange> ranges;
  const char* range = m_search->Text("Web", "HTTP_RANGE");
  if (!range || !ParseByteRanges(range, size, &ranges)) ranges.clear();
  auto control = [d](const char* name, const std::string& value) {
    d->WriteControl(d, name ? U(name) : nullptr, U(value.c_str()));
  };
  auto copy = [&](int64_t first, int64_t last) {
    char buf[8192];
    for (int64_t at = first; at <= last;) {
      size_t want = size_t(std::min<int64_t>(int64_t(sizeof buf), last - at + 1));
      ssize_t got = ::pread(fd, buf, want, at);
      if (got <= 0) return false;
      if (d->Write(d, U(buf), int(got)) < 0) return false;
      at += got;
    }
    return true;
  };
  control("Accept-ranges", "bytes");
  // The bytes go out as the document holds them, under this server's
  // address: an HTML or SVG page's scripts, plug-in objects and refresh
  // would act with a visitor's rights here. A PDF is left alone (a browser
  // shows no sandboxed PDF).
  if (!strcasestr(GetMimeType(), "pdf"))
    control("Content-Security-Policy",
            "script-src 'none'; object-src 'none'; sandbox allow-same-origin allow-forms allow-popups "
            "allow-popups-to-escape-sandbox allow-downloads");
  bool ok = true;
  if (ranges.empty()) {
    control("Content-type", GetMimeType());
    control("Content-length", std::to_string(size));
    ok = size == 0 || copy(0, size - 1);
  } else {
    control(nullptr, "206 Partial Content");
    control("Content-type", "multipart/x-byteranges; boundary=multipart-boundary");
    for (const ByteRange& r : ranges) {
      std::string head = "\r\n--multipart-boundary\r\nContent-type: " + std::string(GetMimeType()) +
                         "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                         "/" + std::to_string(size) + "\r\n\r\n";
      Send(head);
      if (!(ok = copy(r.first, r.last))) break;
    }
    Send(std::string("\r\n--multipart-boundary--\r\n"));
  }
  ::close(fd);
  return ok ? 0 : -2;
}

// Highlight descriptions (hlxml.h) for the outside viewers of
// word-processor and PDF documents: the hits of the request's query read
// from the word index (no document stream), composed once and sent with
// their size, whether or not a view template is named.
class VZelDocViewXML : public VZelDocView {
 public:
  using VZelDocView::VZelDocView;
  bool NeedToDeliver() override { return true; }
  const char* GetMimeType() override { return "application/x-xml"; }
  int DeliverDocument() override;

 protected:
  int OpenDocument() override;
  // Composes m_xml from the hits; 0 / -2 with an error block.
  virtual int ComposeDocument(const std::vector<HLDesc>& hits, bool flat) = 0;
  std::string m_xml;
};

int VZelDocViewXML::OpenDocument() {
  std::vector<HLDesc> hits;
  bool flat = true;
  if (const char* query = m_search->Text(nullptr, "QueryZip")) {
    _ZelHighlightReadArg arg{};
    Header(arg);
    arg.kind = ZEL_HL_TEXT;  // by position, with the words
    arg.id = m_search->DocId();
    arg.query = query;
    _ZelHighlightReadOut* out = nullptr;
    int rc = ZelHighlightRead(m_search->Session(), &arg, &out);
    if (rc != 0 || !out) {
      if (out) ZelHighlightReadFree(out);
      m_search->Error("ZelHighlightRead failed, Zel error code = " + std::to_string(rc ? rc : ZEL_FAIL));
      return -2;
    }
    const HLHit* at = nullptr;
    _ZelHighlightHit hit{};
    // No more hits than lines of the shortest kind fit in the description.
    const size_t most = kXmlLimit / kXmlShortestLine + 1;
    while (hits.size() < most && ZelHighlightNext(out, &at, &hit) == ZEL_OK)
      hits.push_back({hit.pos, hit.text ? hit.text : ""});
    flat = out->flat == ZEL_YES;
    ZelHighlightReadFree(out);
  }
  return ComposeDocument(hits, flat);
}

int VZelDocViewXML::DeliverDocument() {
  if (m_end) return 0;
  m_end = true;
  _VDelivery* d = m_search->Delivery();
  if (!d) return -2;
  d->WriteControl(d, U("content-type"), U(GetMimeType()));
  d->WriteControl(d, U("content-size"), U(std::to_string(m_xml.size()).c_str()));
  return Send(m_xml) < 0 ? -2 : 0;
}

// Word-processor documents: the head names the raw document and its title.
class VZelDocViewWYSIWYG : public VZelDocViewXML {
 public:
  using VZelDocViewXML::VZelDocViewXML;

 protected:
  int ComposeDocument(const std::vector<HLDesc>& hits, bool) override {
    m_xml = ComposeWysiwyg(GetRefURL(), m_search->GetFieldValue("TITLE"), hits);
    return 0;
  }
  // The raw view of this document: by its key, else by its place in the
  // search's results; "" when the request has neither.
  std::string GetRefURL() {
    std::string base = GetBaseDocURL();
    if (base.empty()) return "";
    if (!m_search->Key().empty()) base += "&ZelVgwKey=" + Esc(m_search->Key().c_str());
    else if (m_search->GetViewDocOffset() > 0) base += "&DocOffset=" + std::to_string(m_search->GetViewDocOffset());
    else return "";
    return base + "&doctype=raw";
  }
};

// PDF documents: each hit as a page and a word in it, from the document's
// "PageMap" field.
class VZelDocViewPDF : public VZelDocViewXML {
 public:
  using VZelDocViewXML::VZelDocViewXML;
  const char* GetMimeType() override { return "text/plain"; }

 protected:
  int ComposeDocument(const std::vector<HLDesc>& hits, bool flat) override {
    std::string bytes;
    if (int rc = m_search->ReadField("PageMap", ZEL_FIELD_RAW, &bytes); rc != 0) {
      m_search->Error("ZelDocRead failed, Zel error code = " + std::to_string(rc));
      return -2;
    }
    // Pages count words: positions of paragraphs and sentences name none.
    if (!hits.empty() && !flat) {
      m_search->Error("The document's hits are not counted in words: their pages cannot be found");
      return -2;
    }
    m_xml = ComposePdf(DecodePageMap(bytes.data(), bytes.size()), hits);
    return 0;
  }
};

int VZelDocView::Process() {
  if (int rc = OpenDocument(); rc != 0) return rc;
  return 0;
}

// ---- the "docView" name space -----------------------------------------------------

class VNSDocView : public VNSInterface {
 public:
  explicit VNSDocView(std::unique_ptr<VZelDocView> view) : m_view(std::move(view)) {}
  const char* GetName() override { return "docView"; }
  void Store(const char* name, const std::string& v) { m_props[name] = v; }
  int GetPropByName(const char* name, _NsProp* out, int) override {
    if (!name || !out) return NS_BADARG;
    *out = _NsProp{};
    auto is = [name](const char* n) { return strcasecmp(name, n) == 0; };
    auto str = [out](const std::string& s) {
      out->type = NSPROP_STRING;
      out->value.str = s.c_str();
      return 0;
    };
    // Printed straight to the delivery; the value itself is empty. The
    // settings are read again first, so the template's own values count.
    if (is("DocumentPrint")) return m_view->RefreshSettings(), m_view->DeliverDocument(), str(m_empty);
    if (is("HTMLHeadPrint")) return m_view->RefreshSettings(), m_view->DeliverHead(), str(m_empty);
    if (is("HTMLBodyPrint")) return m_view->RefreshSettings(), m_view->DeliverBody(), str(m_empty);
    if (is("HLNumber")) {
      out->type = NSPROP_INT;
      out->value.i = m_view->HLNumber();
      return 0;
    }
    if (is("CurrentURL")) return str(m_view->GetCurrentURL());
    if (is("HLFirstURL")) {
      if (!m_view->HasQuery() || !m_view->Navigating()) return NS_NOTFOUND;
      std::string& v = m_props["HLFirstURL"];
      if (v.empty()) v = m_view->GetCurrentURL() + "#" + m_view->Settings()["HLBookMark"] + "0";
      return str(v);
    }
    for (auto& [k, v] : m_props)
      if (strcasecmp(k.c_str(), name) == 0) return str(v);
    for (auto& [k, v] : m_view->Settings())
      if (strcasecmp(k.c_str(), name) == 0) return str(v);
    return NS_NOTFOUND;
  }
  int SetProp(const char* name, _NsProp* value, _SetNsPropArg*) override {
    if (!name || !value) return NS_BADARG;
    for (const char* n : {"HLPrevLabel", "HLNextLabel", "BeginHighlight", "HLBookMark", "HLNavigate", "EndHighlight"}) {
      if (strcasecmp(n, name) != 0) continue;
      const char* v = NsPropIsString(value->type) ? NsPropStr(value) : nullptr;
      std::string text = v ? v : value->type == NSPROP_INT ? std::to_string(value->value.i) : "";
      m_view->SetSetting(n, text);
      return 0;
    }
    return NS_NOTSETTABLE;
  }

 private:
  std::unique_ptr<VZelDocView> m_view;
  std::map<std::string, std::string> m_props;
  const std::string m_empty;
};

std::unique_ptr<VZelDocView> MakeVDocView(std::shared_ptr<VDocSearch> search, int type) {
  const char* dt = search->Text(nullptr, "doctype");
  bool raw = dt && strcasecmp(dt, "raw") == 0;
  bool xml = dt && strcasecmp(dt, "xml") == 0;
  VZelDocView* v = nullptr;
  if (type == DOC_TEXT) v = new (std::nothrow) VZelDocViewAscii(search, type);
  else if (type == DOC_HTML) v = new (std::nothrow) VZelTaggedAsciiDoc(search, type);
  else if (raw) v = new (std::nothrow) VZelDocViewRaw(search, type);
  else if (xml && type == DOC_PDF) v = new (std::nothrow) VZelDocViewPDF(search, type);
  else if (xml && type == DOC_WP) v = new (std::nothrow) VZelDocViewWYSIWYG(search, type);
  else v = new (std::nothrow) VZelDocViewAscii(search, type);
  return std::unique_ptr<VZelDocView>(v);
}

// Pushes "doc" and "docView" for the view template. 0 / -2.
int SetupHybernate(std::unique_ptr<VZelDocView> view, _NsRepos* repos) {
  VZelDocView* v = view.get();
  auto* doc = new (std::nothrow) VNSDocSearch(v->SharedSearch());
  if (!doc) return -2;
  _NameSpace* rec = nullptr;
  if (doc->CreateNSStruct(&rec) != 0 || repos->push(repos, rec, nullptr) != 0) {
    if (rec) rec->_free(rec);
    else delete doc;
    return -2;
  }
  auto* ns = new (std::nothrow) VNSDocView(std::move(view));
  if (!ns) return -2;
  ns->Store("Template", v->GetViewTemplate());
  ns->Store("MIME-TYPE", v->GetMimeType());
  VDocSearch* s = v->Search();
  std::string base = v->GetBaseDocURL();
  std::string searchUrl;
  if (const char* su = s->Text(nullptr, "SearchUrl")) searchUrl = Esc(su);
  long off = s->GetViewDocOffset();
  // The documents around this one are found by running its query again:
  // a view opened without one (a result of an empty search, or of a query
  // too long for its links) has no way to them, and links there showed
  // only an error.
  if (!s->Text(nullptr, "QueryZip")) base.clear();
  if (!base.empty() && off > 1)
    ns->Store("PrevDocURL", base + "&DocOffset=" + std::to_string(off - 1) + "&SearchUrl=" + searchUrl);
  if (!base.empty() && off >= 1 && off < s->Found())
    ns->Store("NextDocURL", base + "&DocOffset=" + std::to_string(off + 1) + "&SearchUrl=" + searchUrl);
  if (!searchUrl.empty()) ns->Store("SearchUrl", s->Text(nullptr, "SearchUrl"));
  rec = nullptr;
  if (ns->CreateNSStruct(&rec) != 0 || repos->push(repos, rec, nullptr) != 0) {
    if (rec) rec->_free(rec);
    else delete ns;
    return -2;
  }
  return 0;
}

// ---- the component ------------------------------------------------------------------------

struct _VSNDocViewLsv {
  _GsvRec* gsv;
};

int VSNDocViewCreate(void** data, intptr_t, char**, const DriverAttr* attrs) {
  if (*data) return 0;
  _GsvRec* gsv = nullptr;
  for (const DriverAttr* a = attrs; a && a->name; ++a)
    if (strcasecmp(a->name, "GSV") == 0) gsv = static_cast<_GsvRec*>(a->value);
  if (!gsv) return -2;
  auto* lsv = new (std::nothrow) _VSNDocViewLsv{gsv};
  if (!lsv) return -2;
  *data = lsv;
  return 0;
}

int VSNDocViewDestroy(void* data, intptr_t) {
  delete static_cast<_VSNDocViewLsv*>(data);
  return 0;
}

short VSNDocViewNew(void* data, void** node, _NsRepos* repos, _VDelivery* dlv) {
  auto* lsv = static_cast<_VSNDocViewLsv*>(data);
  if (!lsv || !node || !repos) return -2;
  auto* pool = new (std::nothrow) ZelSessionMgr(lsv->gsv, nullptr);
  if (!pool) return -2;
  if (pool->Init(repos, 1, 1) != 0) {
    if (dlv && dlv->WriteErrorStr)
      dlv->WriteErrorStr(dlv, VDLV_ERROR, U(kModule),
                         U(("Session could not be initialized: " + std::to_string(pool->GetLastErrorCode())).c_str()), 0);
    delete pool;
    return -2;
  }
  *node = pool;
  return 0;
}

short VSNDocViewFree(void*, void* node) {
  delete static_cast<ZelSessionMgr*>(node);
  return 0;
}

short VSNDocViewProcess(void* data, void* node, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo*) {
  auto* lsv = static_cast<_VSNDocViewLsv*>(data);
  auto* pool = static_cast<ZelSessionMgr*>(node);
  if (!lsv || !pool || !repos) return -2;
  std::shared_ptr<VDocSearch> search(new (std::nothrow) VDocSearch(lsv->gsv, pool, repos, dlv));
  if (!search) {
    if (dlv) dlv->WriteErrorStr(dlv, VDLV_ERROR, U(kModule), U("Out of memory"), 0);
    return -2;
  }
  if (search->Process() != 0) return -2;
  int type = search->GetDocType();
  if (type == DOC_UNDEFINED) {
    std::string key = search->GetFieldValue("ZelVgwKey");
    search->Error("Document type undefined: the document " + (key.empty() ? std::string("(no key)") : key) +
                  " has no MIME-TYPE or CONTENT_TYPE field, and neither its DOC_FN field nor its key "
                  "has an extension");
    return -2;
  }
  std::unique_ptr<VZelDocView> view = MakeVDocView(search, type);
  if (!view) {
    search->Error("Out of memory");
    return -2;
  }
  if (view->Process() != 0) return -2;
  if (!view->NeedToDeliver()) {
    if (SetupHybernate(std::move(view), repos) != 0) {
      search->Error("Out of memory");
      return -2;
    }
    return 0;
  }
  return view->DeliverDocument() != 0 ? -2 : SVC_DONE;
}

const char* VSNDocViewVersion(void*, void* node) {
  auto* pool = static_cast<ZelSessionMgr*>(node);
  return pool ? pool->GetVersion() : nullptr;
}

}  // namespace

const SvcComponent kDocViewComponent = {
    "DocViewService", "vdocview",        VSNDocViewCreate,  VSNDocViewDestroy, VSNDocViewNew,
    VSNDocViewFree,   VSNDocViewProcess, VSNDocViewVersion, &kDocViewSettings,
};
