// The search component and its name space. See searchns.h.
#include "server/wso/searchns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/base/drivers/drv.h"
#include "engine/base/memory/heap.h"
#include "server/adapter/http_adapter.h"
#include "server/config/cfgload.h"
#include "server/namesp/settings.h"
#include "server/service/components.h"
#include "server/service/delivery.h"
#include "server/service/servicenode.h"
#include "server/utility/vos.h"
#include "server/wso/docns.h"
#include "server/wso/filemap.h"
#include "server/wso/sessmgr.h"

namespace {

// Runs one search for a request and offers its results as a name space. The component functions
// make a heap per connection and a session pool per node; processing a request creates a VSearchNS
// and pushes it on the request's stack. Init takes a session, runs the search, whose callback
// works out the page, then reads the page's rows in one batch and prepares the zipped queries and
// link parts. Later reads by name use that state, building links and document name spaces at first
// use. Cleanup releases the engine's objects.
const char* const kBuiltinFields[] = {"ZelVgwKey", "URL",          "Rank",          "Score",
                                      "_ZelDocId", "DOC_FN",       "CONTENT_LEN",   "LAST_MODIFIED",
                                      "CONTENT_TYPE", "DOC",       "FileName"};

// The component's settings, in the order of kSearchRows.
enum SearchSetting {
  SR_STRICT, SR_SOURCE_ZIP, SR_SOURCE_TEXT, SR_SOURCE_MODE, SR_SOURCE_THRESHOLD, SR_QUERY_ZIP,
  SR_QUERY_TEXT, SR_QUERY_MODE, SR_QUERY_WEIGHT, SR_SORT_FIELD, SR_SORT_ORDER, SR_SORT_SPEC,
  SR_SCORE_THRESHOLD, SR_MAX_DOCS, SR_MAX_PAGES, SR_START, SR_COUNT, SR_COL_SIZE, SR_FIELD,
  SR_RESULT_TEMPLATE, SR_TEMPLATE, SR_SEARCH_SERVER, SR_SEARCH_SCRIPT, SR_SEARCH_ACTION,
  SR_VIEW_SERVER, SR_VIEW_SCRIPT, SR_VIEW_ACTION, SR_XML_VAR, SR_PDF_VAR, SR_SUPPORT_SEARCH_URL,
  SR_ROWS
};

// Indexed by SearchSetting, so a row added or moved here needs the same change in the enum;
// otherwise Text and Get read a neighbouring setting. The defaults matter to the code below:
// SetUrlInfo assigns some of them without a null test.
constexpr SvcSetting kSearchRows[SR_ROWS] = {
    {"StrictCheckColl", SETTING_SWITCH, SET_BY_CONFIG, "NO", CHECK_NONE, "a collection that fails to open fails the search"},
    {"SourceQueryZip", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the source query, zipped"},
    {"SourceQueryText", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the source query"},
    {"SourceQueryMode", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the source query's parser"},
    {"SourceThreshold", SETTING_NUMBER, SET_BY_REQUEST, nullptr, CHECK_NONE, "the source query's lowest score"},
    {"QueryZip", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the query, zipped"},
    {"QueryText", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "the query, or its parts"},
    {"QueryMode", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "each part's parser"},
    {"QueryWeight", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "each part's weight"},
    {"SortField", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "the fields to sort by"},
    {"SortOrder", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "each sort field's order"},
    {"SortSpec", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the sort, when no SortField"},
    {"ScoreThreshold", SETTING_NUMBER, SET_BY_REQUEST, nullptr, CHECK_NONE, "the lowest score listed"},
    {"ResultMaxDocs", SETTING_NUMBER, SET_BY_REQUEST, "200", CHECK_NONE, "documents a search lists at most"},
    {"ResultMaxPages", SETTING_NUMBER, SET_BY_REQUEST, "20", CHECK_NONE, "result pages offered"},
    {"ResultStart", SETTING_NUMBER, SET_BY_REQUEST, "1", CHECK_NONE, "the page's first document"},
    {"ResultCount", SETTING_NUMBER, SET_BY_REQUEST, "10", CHECK_NONE, "documents of a page"},
    {"ResultColSize", SETTING_NUMBER, SET_BY_REQUEST, "256", CHECK_NONE, "bytes of a field value read"},
    {"ResultField", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "the fields read of each document"},
    {"ResultTemplate", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the results page's template, by name"},
    {"Template", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the template, by name"},
    {"SearchServerUrl", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the head of result page links (else Web.ServerURL)"},
    {"SearchScriptName", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the script of result page links (else Web.ScriptName)"},
    {"SearchAction", SETTING_TEXT, SET_BY_REQUEST, nullptr, CHECK_NONE, "the action of result page links (else Request.action)"},
    {"ViewServerUrl", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the head of document links"},
    {"ViewScript", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the script of document links"},
    {"ViewAction", SETTING_TEXT, SET_BY_REQUEST, "view", CHECK_NONE, "the action of document links"},
    {"ViewXmlVarName", SETTING_TEXT, SET_BY_REQUEST, "xml", CHECK_NONE, "the name of a document's XML link, escaped in it"},
    {"ViewPdfVarName", SETTING_TEXT, SET_BY_REQUEST, "acrohls", CHECK_NONE, "the name of a document's PDF link, escaped in it"},
    {"SupportSearchUrl", SETTING_SWITCH, SET_BY_CONFIG, "YES", CHECK_NONE, "document links carry the results page's address"},
};

// The parser selector of a query mode.
void* ModeParser(const char* mode) {
  // No mode and an unknown mode both select ZEL_QP_SIMPLE, while the word "Simple" selects
  // ZEL_QP_SIMPLE2. The two are distinct selectors, so an absent mode must not be replaced by
  // "Simple".
  if (!mode || !*mode) return ZEL_QP_SIMPLE;
  if (strcasecmp(mode, "Simple") == 0) return ZEL_QP_SIMPLE2;
  if (strcasecmp(mode, "FreeText") == 0) return ZEL_QP_FREETEXT;
  if (strcasecmp(mode, "BoolPlus") == 0) return ZEL_QP_ENGINE;
  return ZEL_QP_SIMPLE;
}

// Five words have fixed weights, compared ignoring case; other text is read as a number. "300"
// gives 300, and a word that is neither gives 0, the same as no weight.
uint16_t Weight(const char* w) {
  if (!w || !*w) return 0;
  if (strcasecmp(w, "Required") == 0) return ZEL_W_REQUIRED;
  if (strcasecmp(w, "Important") == 0) return ZEL_W_IMPORTANT;
  if (strcasecmp(w, "Nice") == 0) return ZEL_W_NICE;
  if (strcasecmp(w, "Excluded") == 0) return ZEL_W_EXCLUDED;
  if (strcasecmp(w, "Optional") == 0) return ZEL_W_OPTIONAL;
  return uint16_t(atol(w));
}

// A value escaped for a URL.
std::string Esc(const char* v) {
  if (!v) return "";
  char* e = urlize(v);
  std::string out = e ? e : "";
  free(e);
  return out;
}

// The links of a page repeat the request's values, each link and each
// value within kUrlRoom bytes: a pair ("name=escaped&") that does not fit
// what is left of `url` is left out whole, never cut, so that a few
// kilobytes of request cannot make every link of a page as long.
constexpr size_t kUrlRoom = 2048;

// False when the pair was left out.
bool AddPair(std::string* url, const char* name, const std::string& escaped) {
  // The 2 stands for '=' and '&'. With an empty url and the name "QueryZip" (8 bytes), an escaped
  // value of 2037 bytes makes 2047 and fits; one of 2038 makes 2048 and is left out.
  size_t n = std::strlen(name) + escaped.size() + 2;
  if (url->size() + n >= kUrlRoom) return false;
  *url += name;
  *url += '=';
  *url += escaped;
  *url += '&';
  return true;
}

// Values outside 32 bits become the nearest limit instead of wrapping, because the property holds
// an int32_t.
void SetInt(_NsProp* out, long v) {
  out->type = NSPROP_INT;
  out->value.i = int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// Stores the pointer, not a copy, so the string must outlive the reader's use of the property. The
// callers pass members of the name space or strings it keeps.
void SetStr(_NsProp* out, const char* s) {
  out->type = NSPROP_STRING;
  out->value.str = s;
}

}  // namespace

VSearchNS::VSearchNS(_GsvRec* gsv, Heap* heap) : VErrorStack(gsv, heap) {}

VSearchNS::~VSearchNS() { Cleanup(); }

const SvcSettingTable kSearchSettings = {"search", kSearchRows, SR_ROWS};

// The setting's text, or null without a repository. The result belongs to the settings' side, so
// values needed for longer are copied into members.
const char* VSearchNS::Text(int setting) {
  if (!m_repos) return nullptr;
  return SettingText(m_repos, kSearchRows[setting]);
}

// Returns 0 when the setting has a value. For a list setting, an index from 1 selects one element,
// which is how the query parts and sort fields are walked.
int VSearchNS::Get(int setting, _NsProp* out, int index) {
  return SettingGet(m_repos, kSearchRows[setting], out, index);
}

// Reads a property of another name space on the stack, such as Web or Request, and turns an empty
// value into null so that callers need a single test.
const char* VSearchNS::Fact(const char* ns, const char* name) {
  if (!m_repos) return nullptr;
  const char* v = GetNsReposPropStr(m_repos, ns, name, NS_INDEX_NONE);
  return v && *v ? v : nullptr;
}

// The steps depend on one another: the search needs the session, the batch needs the search and
// the page position, and the zips need the session and the search's arguments. On failure,
// whatever was already acquired stays in the members for Cleanup, which the destructor runs.
int VSearchNS::Init(ZelSessionMgr* pool, _NsRepos* repos, const char* name) {
  if (m_ready || !pool) return -2;
  m_pool = pool;
  m_repos = repos;
  m_name = name && *name ? name : "results";
  int strict = 0;
  strict = SettingSwitch(repos, kSearchRows[SR_STRICT]);
  if (pool->CreateSession(&m_session, repos, &VSearchNS::vsrchNodeMsgCB, this, strict) != 0) {
    PushErrorMsg("Cannot get session from the session pool");
    SetErrorCode(-2);
    return -2;
  }
  _ZelSearchNewArg arg{};
  // Must come before ZelSearchNew: the status callback computes the page from m_start, m_pageSize
  // and m_maxDocs, which this call sets.
  SetSearchArg(&arg);
  int rc = ZelSearchNew(m_session, &m_search, &arg);
  // 16: the search ran, its list sorted by a field cut to the engine's
  // 15000 documents; a page past them is empty, not an error.
  if (rc != 0 && rc != ZEL_RES_MAX_LOWERED) {
    PushErrorMsg(("ZelSearchNew failed, error " + std::to_string(rc)).c_str());
    SetErrorCode(short(rc));
    return -2;
  }
  _ZelDocReadBatchArg dargs{};
  SetDocArg(&dargs);
  // A failed batch read does not fail the search. The counts and page links still work, but the
  // rows have no columns, keys or ids.
  if (dargs.nfields && dargs.count > 0 && ZelDocReadBatch(m_session, &dargs, &m_batch) == 0 && m_batch)
    SetFieldNames();
  SetZippedInfo(&arg);
  if (const char* t = Text(SR_RESULT_TEMPLATE)) m_template = t;
  else if (const char* t2 = Text(SR_TEMPLATE)) m_template = t2;
  SetUrlInfo();
  // Set last, because GetPropByName refuses to answer until every part it reads is in place.
  m_ready = true;
  return 0;
}

// Turns the settings into the engine's arguments and records the page position on the way. The
// argument record holds bare pointers, so the zips, the terms and the sort text are kept in
// members that outlive the call.
void VSearchNS::SetSearchArg(_ZelSearchNewArg* arg) {
  *arg = _ZelSearchNewArg{};
  ZelRecInit(arg);
  arg->status_cb = reinterpret_cast<ZelAnyFn>(&VSearchNS::vsrchNodeSearchCB);
  arg->status_arg = this;
  // Asks for callbacks on errors and on the end of the search; SearchCB works out the page at the
  // end.
  arg->kinds = ZEL_SK_ERROR | ZEL_SK_FINISHED;
  arg->queue = ZEL_NO;
  arg->merged = ZEL_YES;
  if (const char* z = Text(SR_SOURCE_ZIP)) {
    m_sourceZip = z;
    arg->source_text = m_sourceZip.c_str();
  } else if (_NsProp st{}; Get(SR_SOURCE_TEXT, &st) == 0 && NsPropStr(&st)) {
    const char* t = NsPropStr(&st);
    arg->source_text = t;
    arg->source_parser = ModeParser(Text(SR_SOURCE_MODE));
  }
  if (const char* v = Text(SR_SOURCE_THRESHOLD)) arg->source_threshold = uint8_t(atol(v));
  _NsProp q{};
  bool haveQ = m_repos && Get(SR_QUERY_TEXT, &q) == 0;
  // The zip wins over QueryText. Result page links may carry both, and the zip is what makes the
  // next page repeat the same query.
  if (const char* z = Text(SR_QUERY_ZIP)) {
    m_queryZip = z;
    arg->query_text = m_queryZip.c_str();  // a zip is parsed by the simple parser
  } else if (haveQ && q.type == NSPROP_LIST) {
    // Text, mode and weight of a part share one index, counted from 1. A part without text is
    // skipped along with its mode and weight. A missing mode gives ZEL_QP_SIMPLE2 and a missing
    // weight ZEL_W_NICE, but a mode that is set and empty goes through ModeParser and gives
    // ZEL_QP_SIMPLE.
    for (int i = 1; i <= q.count; ++i) {
      _NsProp pt{};
      const char* text = Get(SR_QUERY_TEXT, &pt, i) == 0 ? NsPropStr(&pt) : nullptr;
      if (!text) continue;
      _NsProp pm{}, pw{};
      bool hasMode = Get(SR_QUERY_MODE, &pm, i) == 0;
      bool hasWeight = Get(SR_QUERY_WEIGHT, &pw, i) == 0;
      m_terms.push_back({text, hasMode ? ModeParser(NsPropStr(&pm)) : ZEL_QP_SIMPLE2,
                         hasWeight ? Weight(NsPropStr(&pw)) : uint16_t(ZEL_W_NICE)});
      if (m_terms.size() == 65534) break;  // the engine's count limit
    }
  } else if (const char* text = Text(SR_QUERY_TEXT)) {
    void* parser = ModeParser(Text(SR_QUERY_MODE));
    // A weight can only be carried by a term, so a single weighted text becomes a list of one;
    // without a weight it is passed as plain query text.
    if (const char* w = Text(SR_QUERY_WEIGHT)) {
      m_terms.push_back({text, parser, Weight(w)});
    } else {
      arg->query_text = text;
      arg->query_parser = parser;
    }
  }
  if (!m_terms.empty()) {
    // The pointers are taken only after the last term is in, because a growing vector moves its
    // elements and would leave earlier pointers dangling.
    for (auto& t : m_terms) m_termPtrs.push_back(&t);
    arg->map_count = uint16_t(m_terms.size());
    arg->map_terms = m_termPtrs.data();
  }
  m_sort = GetSortSpec();
  if (!m_sort.empty()) arg->sort = m_sort.c_str();
  if (const char* v = Text(SR_SCORE_THRESHOLD)) arg->score_threshold = uint8_t(atol(v));
  // A negative maximum switches the cap off: the later uses test m_maxDocs >= 0 before applying
  // it.
  if (_NsProp md{}; Get(SR_MAX_DOCS, &md) == 0 && NsPropStr(&md) && *NsPropStr(&md))
    m_maxDocs = atol(NsPropStr(&md));
  // A positive number of at most 32 bits (the engine counts results in
  // 32 bits; a larger one, however many digits, is the largest), else
  // the default.
  auto pos = [this](SearchSetting name, long dflt) {
    _NsProp p{};
    const char* v = Get(name, &p) == 0 ? NsPropStr(&p) : nullptr;
    long n = v ? atol(v) : 0;
    return n > 0 ? std::min<long>(n, INT32_MAX) : dflt;
  };
  m_maxPages = pos(SR_MAX_PAGES, 20);
  // ResultStart counts from 1, m_start from 0: ResultStart=21 gives 20.
  m_start = pos(SR_START, 1) - 1;
  // Since pos returns at least 1 here, the page size can serve as a divisor in SearchCB.
  m_pageSize = std::min<long>(pos(SR_COUNT, 10), kMaxPageSize);
  // 64-bit arithmetic: no request value overflows it.
  long long want = (long long)m_start + m_pageSize;
  // The engine is asked for no more than the page needs. Start 20 with 10 per page wants 30
  // documents; a ResultMaxDocs of 25 lowers that to 25.
  if (m_maxDocs >= 0 && m_maxDocs < want) want = m_maxDocs;
  arg->max_docs = uint32_t(std::min<long long>(want, 0xFFFFFFFELL));
  if (arg->max_docs == 0) arg->max_docs = 1;  // 0 would mean the default
}

// Joins the sort fields into one text such as "Date Desc Title Asc". SortSpec is used only when no
// sort field yields anything.
std::string VSearchNS::GetSortSpec() {
  std::string spec;
  _NsProp f{};
  if (m_repos && Get(SR_SORT_FIELD, &f) == 0 &&
      (f.type == NSPROP_LIST || (NsPropIsString(f.type) && f.value.str && *f.value.str))) {
    int n = f.type == NSPROP_LIST ? f.count : 1;
    for (int i = 1; i <= n; ++i) {
      _NsProp pf{}, po{};
      const char* field = Get(SR_SORT_FIELD, &pf, f.type == NSPROP_LIST ? i : NS_INDEX_NONE) == 0 ? NsPropStr(&pf) : nullptr;
      // A skipped field does not shift the others: the order is read with the field's own index.
      if (!field || !*field) continue;
      const char* order = Get(SR_SORT_ORDER, &po, f.type == NSPROP_LIST ? i : NS_INDEX_NONE) == 0 ? NsPropStr(&po) : nullptr;
      // An order starting with "desc" in either case sorts downwards; anything else, including no
      // order, sorts upwards.
      bool desc = order && strncasecmp(order, "desc", 4) == 0;
      if (!spec.empty()) spec += ' ';
      spec += std::string(field) + (desc ? " Desc" : " Asc");
    }
    if (spec.size() > 255) spec.resize(255);
  }
  if (spec.empty())
    if (const char* s = Text(SR_SORT_SPEC)) spec = s;
  return spec;
}

// Chooses the columns and rows of the page's batch read. It needs m_search and the page position,
// so it runs after the search.
void VSearchNS::SetDocArg(_ZelDocReadBatchArg* arg) {
  if (_NsProp cs{}; Get(SR_COL_SIZE, &cs) == 0 && NsPropStr(&cs) && *NsPropStr(&cs)) {
    const char* v = NsPropStr(&cs);
    long n = atol(v);
    // A request can raise the column size, up to kMaxColSize, but a smaller value leaves the
    // present size in force.
    if (n > m_colSize) m_colSize = int(std::min<long>(n, kMaxColSize));
  }
  *arg = _ZelDocReadBatchArg{};
  ZelRecInit(arg);
  arg->search = m_search;
  arg->first = int32_t(m_start);
  // The engine's field is 16 bits wide, so larger column sizes are cut here for the batch;
  // GetPageField declines them altogether.
  arg->value_size = uint16_t(std::min(m_colSize, 65535));
  // The named fields first (as many as leave room for the built-in ones
  // they do not name), then the built-in fields.
  std::vector<std::string> named;
  _NsProp f{};
  if (m_repos && Get(SR_FIELD, &f) == 0) {
    if (f.type == NSPROP_LIST) {
      for (int i = 1; i <= f.count; ++i)
        if (_NsProp e{}; Get(SR_FIELD, &e, i) == 0 && NsPropStr(&e) && *NsPropStr(&e)) named.push_back(NsPropStr(&e));
    } else if (const char* s = NsPropStr(&f); s && *s) {
      named.push_back(s);
    }
  }
  auto names = [&](const char* b) {
    for (auto& n : named)
      if (strcasecmp(n.c_str(), b) == 0) return true;
    return false;
  };
  // A built-in field the request already named is not added again, so that it does not take two
  // columns. With "URL" named, 10 of the 11 built-in fields are appended.
  std::vector<std::string> builtins;
  for (const char* b : kBuiltinFields)
    if (!names(b)) builtins.push_back(b);
  size_t room = kMaxFields - builtins.size();
  // Dropping a name that was also a built-in field puts that field back into builtins, so the room
  // shrinks and has to be computed again. Each round removes one name, so the loop ends. The
  // built-in fields are kept because ids, keys and links depend on them.
  while (named.size() > room) {
    // Dropped: a name beyond the room (built-in names it carried come back).
    std::string last = named.back();
    named.pop_back();
    for (const char* b : kBuiltinFields)
      if (strcasecmp(last.c_str(), b) == 0 && !names(b)) builtins.push_back(b);
    room = kMaxFields - builtins.size();
  }
  m_fieldStore = named;
  m_fieldStore.insert(m_fieldStore.end(), builtins.begin(), builtins.end());
  m_fields.clear();
  // Pointers into m_fieldStore, taken once it is complete; changing the store afterwards would
  // invalidate them. A field's position here is also its column number in the batch.
  for (auto& s : m_fieldStore) m_fields.push_back(s.c_str());
  arg->nfields = uint16_t(m_fields.size());
  arg->fields = m_fields.data();
  // Rows x fields stay within what one batch may read.
  long rows = std::min<long>(m_pageSize, kMaxBatchValues / std::max<long>(1, long(m_fields.size())));
  arg->count = int32_t(rows);
}

// Looks up the columns that the row accessors need, by name and ignoring case, because their
// positions change with the fields the request named. A field that is absent gets -1, which Cell
// answers with null.
void VSearchNS::SetFieldNames() {
  auto col = [this](const char* name) {
    for (size_t i = 0; i < m_fields.size(); ++i)
      if (strcasecmp(m_fields[i], name) == 0) return int(i);
    return -1;
  };
  m_colKey = col("ZelVgwKey");
  m_colUrl = col("URL");
  m_colId = col("_ZelDocId");
  m_colType = col("CONTENT_TYPE");
  m_colDoc = col("DOC");
  m_colFile = col("FileName");
  // The rows actually read bound the documents on the page.
  if (m_batch && m_batch->ndocs < m_docsOnPage) m_docsOnPage = m_batch->ndocs;
}

// Has the engine turn the query that ran into its zipped text, so that links can repeat it. A zip
// that came with the request is kept as it is. If the conversion fails the zip stays empty and the
// links go without it.
void VSearchNS::SetZippedInfo(const _ZelSearchNewArg* arg) {
  auto zip = [this](std::vector<_ZelQueryMapTerm> terms, std::string* out) {
    // terms is this lambda's own copy, so these pointers stay valid until ZelQueryMap returns, and
    // m_terms is left alone.
    std::vector<_ZelQueryMapTerm*> ptrs;
    for (auto& t : terms) ptrs.push_back(&t);
    _ZelQueryMapArg map{};
    ZelRecInit(&map);
    map.mode = ZEL_QMAP_PARSER;
    map.count = uint16_t(ptrs.size());
    map.terms = ptrs.data();
    _ZelQueryMapOut* res = nullptr;
    // The text is copied out before the result that owns it is freed.
    if (!ptrs.empty() && ZelQueryMap(m_session, &map, &res) == 0 && res && res->text) *out = res->text;
    if (res) ZelQueryMapFree(res);
  };
  if (m_queryZip.empty()) {
    if (!m_terms.empty()) zip(m_terms, &m_queryZip);
    else if (arg->query_text && *arg->query_text)
      zip({{arg->query_text, arg->query_parser, ZEL_W_REQUIRED}}, &m_queryZip);
  }
  if (m_sourceZip.empty() && arg->source_text && *arg->source_text)
    zip({{arg->source_text, arg->source_parser, ZEL_W_REQUIRED}}, &m_sourceZip);
}

// Settles the parts of the links once: the component's own setting first, then the value from the
// other name space, then empty.
void VSearchNS::SetUrlInfo() {
  auto pick = [this](SearchSetting own, const char* ns, const char* other) -> std::string {
    if (const char* v = Text(own)) return v;
    if (const char* v = Fact(ns, other)) return v;
    return "";
  };
  m_serverUrl = pick(SR_SEARCH_SERVER, "Web", "ServerURL");
  m_scriptName = pick(SR_SEARCH_SCRIPT, "Web", "ScriptName");
  m_searchAction = pick(SR_SEARCH_ACTION, "Request", "action");
  // Document links use the results page's server and script unless they have their own.
  m_viewServerUrl = Text(SR_VIEW_SERVER) ? Text(SR_VIEW_SERVER) : m_serverUrl;
  m_viewScript = Text(SR_VIEW_SCRIPT) ? Text(SR_VIEW_SCRIPT) : m_scriptName;
  // This setting and the two after it have defaults in kSearchRows. A setting without one would
  // need a null test, as a std::string cannot be assigned a null pointer.
  m_viewAction = Text(SR_VIEW_ACTION);
  m_xmlVar = Text(SR_XML_VAR);
  m_pdfVar = Text(SR_PDF_VAR);
  m_searchUrl = SettingSwitch(m_repos, kSearchRows[SR_SUPPORT_SEARCH_URL]);
}

// Takes the counts from the engine and, when the search is finished, derives the page's size and
// number and the number of pages.
int VSearchNS::SearchCB(const _ZelSearchStatusCBArg* st) {
  if (!st) return 0;
  uint32_t kind = st->kind;
  if (kind == ZEL_SK_PROGRESS || kind == ZEL_SK_STEP || kind == ZEL_SK_MERGED || kind == ZEL_SK_FINISHED) {
    m_merged = st->merged;
    m_found = st->found;
    m_searched = st->searched;
  }
  if (kind != ZEL_SK_FINISHED) return 0;
  long merged = long(m_merged);
  // With a start of 20 and 10 per page, 25 merged documents leave 5 on the page, 40 fill it with
  // 10, and 20 leave it empty.
  if (merged <= m_start) m_docsOnPage = 0;
  else if (merged <= m_start + m_pageSize) m_docsOnPage = int(merged - m_start);
  else m_docsOnPage = int(m_pageSize);
  long long found = m_found;
  // Pages are counted only over the documents the search may list. 95 found at 10 per page make 10
  // pages; with ResultMaxDocs at 50 they make 5.
  if (m_maxDocs >= 0 && found >= m_maxDocs) found = m_maxDocs;
  m_pageCount = long((found + m_pageSize - 1) / m_pageSize);
  // An empty page does not set a page number, and GetPropByName then offers no next or previous
  // link.
  if (m_docsOnPage > 0) m_page = m_start / m_pageSize + 1;
  return 0;
}

// Keeps messages of levels 1 and 2 on the error stack, where vsearchError picks them up if Init
// fails; other levels are ignored.
int VSearchNS::MessageCB(const _ZelMessageCBArg* msg) {
  if (msg && (msg->level == 1 || msg->level == 2)) {
    SetErrorCode(short(msg->code));
    if (msg->text) PushErrorMsg(msg->text);
  }
  return 0;
}

// The engine calls a plain function, so the object travels as status_arg, set in SetSearchArg, and
// is turned back here.
int VSearchNS::vsrchNodeSearchCB(intptr_t user, intptr_t st) {
  auto* self = reinterpret_cast<VSearchNS*>(user);
  return self ? self->SearchCB(reinterpret_cast<const _ZelSearchStatusCBArg*>(st)) : 0;
}

// The same bridge for messages; its user pointer is the object that Init passes to CreateSession.
int VSearchNS::vsrchNodeMsgCB(void* user, const _ZelMessageCBArg* msg) {
  auto* self = static_cast<VSearchNS*>(user);
  return self ? self->MessageCB(msg) : 0;
}

const char* VSearchNS::GetName() { return m_name.c_str(); }

// Repeats one request value as link pairs. A list gives a pair for each element that has a value,
// as in "SortField=a&SortField=b&". Each pair is subject to the room left, so some elements may be
// missing.
void VSearchNS::AddPropVariable(const char* name, std::string* url) {
  _NsProp p{};
  if (!m_repos || m_repos->propGet(m_repos, "Request", name, &p, NS_INDEX_NONE) != 0) return;
  if (p.type == NSPROP_LIST) {
    for (int i = 1; i <= p.count; ++i)
      if (const char* v = GetNsReposPropStr(m_repos, "Request", name, i)) AddPair(url, name, Esc(v));
  } else if (NsPropIsString(p.type)) {
    AddPair(url, name, Esc(NsPropStr(&p)));
  }
}

const char* VSearchNS::GetCommonUrl() {
  // A flag rather than a test for empty, because a request that set none of these values has an
  // empty result that is worth keeping too.
  if (!m_haveCommonUrl) {
    m_haveCommonUrl = true;
    // What the request itself chose; never who it is or what the
    // configuration restricts (a password would end up in logs and
    // Referer headers).
    for (const char* k : {"Knowledgebase", "Collection", "AccessQueryText", "SortSpec", "SortField",
                          "SortOrder", "ScoreThreshold", "SourceThreshold", "ViewTemplate",
                          "BeginHighlight", "EndHighlight"})
      AddPropVariable(k, &m_commonUrl);
  }
  return m_commonUrl.empty() ? nullptr : m_commonUrl.c_str();
}

// The part shared by the links to the result pages. The order is a priority: the pairs share one
// limit, so the zipped queries come first and the less important values take what room is left.
const char* VSearchNS::GetCommonSearchUrl() {
  if (!m_haveCommonSearchUrl) {
    m_haveCommonSearchUrl = true;
    std::string& u = m_commonSearchUrl;
    // True only for what the request itself carried. A query that came from elsewhere is not
    // written into the links.
    auto asked = [this](const char* name) {
      _NsProp p{};
      return m_repos && m_repos->propGet(m_repos, "Request", name, &p, NS_INDEX_NONE) == 0;
    };
    // A page of another search is no page of this one: when a query the
    // request searched with does not fit, the pages get no links at all.
    if ((asked("SourceQueryText") || asked("SourceQueryZip")) && !m_sourceZip.empty())
      m_queryLeftOut |= !AddPair(&u, "SourceQueryZip", Esc(m_sourceZip.c_str()));
    if ((asked("QueryText") || asked("QueryZip")) && !m_queryZip.empty())
      m_queryLeftOut |= !AddPair(&u, "QueryZip", Esc(m_queryZip.c_str()));
    if (asked("ResultMaxDocs")) AddPair(&u, "ResultMaxDocs", std::to_string(m_maxDocs));
    if (asked("ResultMaxPages")) AddPair(&u, "ResultMaxPages", std::to_string(m_maxPages));
    for (const char* k : {"ResultColSize", "Template", "ResultTemplate", "ResultField",
                          "SourceQueryText", "QueryText"})
      AddPropVariable(k, &u);
    if (!m_searchAction.empty()) AddPair(&u, "action", Esc(m_searchAction.c_str()));
    const char* c = GetCommonUrl();
    // The common part is added whole or not at all, so it is not cut in the middle of a pair.
    if (c && u.size() + std::strlen(c) < kUrlRoom) u += c;
  }
  return m_commonSearchUrl.empty() ? nullptr : m_commonSearchUrl.c_str();
}

// Stops right after "ZelVgwKey=", because VDocNS appends the escaped key of its row there.
const std::string& VSearchNS::DocUrlHead() {
  if (!m_haveDocUrlHead) {
    m_haveDocUrlHead = true;
    m_docUrlHead = m_viewServerUrl + m_viewScript + "?action=" + Esc(m_viewAction.c_str()) + "&ZelVgwKey=";
  }
  return m_docUrlHead;
}

// The part of the HTML links that is the same for all rows, built once. Unlike the result page
// links, it carries the zipped queries even when the request did not send them.
const std::string& VSearchNS::DocHtmlUrlTail() {
  if (!m_haveDocHtmlUrlTail) {
    m_haveDocHtmlUrlTail = true;
    std::string& u = m_docHtmlUrlTail;
    // Each part within kUrlRoom: the zipped queries, the common URL and
    // the results page's address.
    std::string zips;
    if (!m_queryZip.empty()) AddPair(&zips, "QueryZip", Esc(m_queryZip.c_str()));
    if (!m_sourceZip.empty()) AddPair(&zips, "SourceQueryZip", Esc(m_sourceZip.c_str()));
    u += zips;
    if (const char* c = GetCommonUrl()) u += c;
    // The results page as a path on this server: the document view takes
    // no other address from a request.
    if (m_searchUrl)
      if (const char* page = GetResultPageUrl(-1)) {
        // Skips the server's head when the link begins with it, leaving the script's path and its
        // query.
        if (m_serverUrl.size() && std::strncmp(page, m_serverUrl.c_str(), m_serverUrl.size()) == 0)
          page += m_serverUrl.size();
        std::string back;
        // The page link's values are already escaped, and the whole link is escaped again because
        // it is itself a value here. If it grows beyond the room, the document link goes without
        // SearchUrl.
        AddPair(&back, "SearchUrl", Esc(page));
        u += back;
      }
  }
  return m_docHtmlUrlTail;
}

// Pages count from 1, and a negative number means the current page. Null is returned outside 1 to
// m_pageCount, which covers the current page of an empty result, where m_page is not set.
const char* VSearchNS::GetResultPageUrl(long page) {
  if (page < 0) page = m_page;
  if (page < 1 || page > m_pageCount) return nullptr;
  // Must run before the next test, because building the common part is what sets m_queryLeftOut.
  const char* common = GetCommonSearchUrl();
  if (m_queryLeftOut) return nullptr;
  std::string& u = m_pageUrls[page];
  if (u.empty()) {
    // Page 3 at 10 documents per page gives ResultStart=21 and ResultCount=10.
    u = m_serverUrl + m_scriptName + "?" + (common ? common : "") +
        "ResultStart=" + std::to_string((long long)(page - 1) * m_pageSize + 1) +
        "&ResultCount=" + std::to_string(m_pageSize);
  }
  return u.c_str();
}

// Null means that the batch has no such row, column or value, and VDocNS then goes on to read the
// field from the engine. An empty string in the batch is returned as it is, unlike in Cell.
const char* VSearchNS::GetColumn(int n, const char* field) {
  if (!m_batch || n < 0 || n >= m_docsOnPage || n >= m_batch->ndocs) return nullptr;
  int found = -1;
  for (size_t i = 0; i < m_fields.size(); ++i)
    if (VosNameIs(m_fields[i], field)) found = int(i);
  if (found < 0) return nullptr;
  // The values lie row after row: with 11 fields, column 4 of row 2 is at 2 * 11 + 4 = 26.
  return m_batch->values[size_t(n) * m_batch->nfields + size_t(found)];
}

// Reads a field outside the batch for all rows of the page in one call, so a template listing it
// for 10 documents costs one read instead of 10. Null tells VDocNS to read the single document
// instead.
const char* VSearchNS::GetPageField(int n, const char* field) {
  // The batch's own names read other than one field alone does, and its
  // values are cut a byte shorter at the largest column size.
  static const char* const kBatchNames[] = {"_ZelDocId", "_ZelDosType", "DOCNUM", "SCORE",
                                            "VALUE"};
  if (!m_search || !field || !*field || n < 0 || n >= m_docsOnPage || m_colSize > 65535)
    return nullptr;
  for (const char* b : kBatchNames)
    if (strcasecmp(field, b) == 0) return nullptr;
  _ZelDocReadBatchOut* out = nullptr;
  auto at = std::find_if(m_pageFields.begin(), m_pageFields.end(),
                         [&](const auto& f) { return VosNameIs(f.first.c_str(), field); });
  if (at != m_pageFields.end()) {
    out = at->second;
  } else {
    const char* fields[] = {field};
    _ZelDocReadBatchArg a{};
    ZelRecInit(&a);
    a.search = m_search;
    a.first = int32_t(m_start);
    a.count = m_docsOnPage;
    a.nfields = 1;
    a.fields = fields;
    a.value_size = uint16_t(m_colSize);
    if (ZelDocReadBatch(m_session, &a, &out) != 0) out = nullptr;
    // A failed read is stored too, as null, so it is not tried again for the other rows. Cleanup
    // frees the results that are there.
    m_pageFields.emplace_back(field, out);
  }
  if (!out || n >= out->ndocs || out->nfields != 1) return nullptr;
  // An empty string says that the row was read and has no value, which differs from null, "not
  // answered here".
  return out->values[n] ? out->values[n] : "";
}

namespace {
// The checked access behind the row getters: the row must lie within both the page and the batch.
// An empty cell becomes null, so callers treat it as missing.
const char* Cell(_ZelDocReadBatchOut* b, int n, int col, int docs) {
  if (!b || col < 0 || n < 0 || n >= docs || n >= b->ndocs || col >= b->nfields) return nullptr;
  const char* v = b->values[size_t(n) * b->nfields + size_t(col)];
  return v && *v ? v : nullptr;
}
}  // namespace

// The id arrives as decimal text. A missing one gives 0, which VDocNS takes as "no document" and
// skips its engine calls.
uint32_t VSearchNS::GetDocId(int n) {
  const char* v = Cell(m_batch, n, m_colId, m_docsOnPage);
  return v ? uint32_t(strtoul(v, nullptr, 10)) : 0;
}
const char* VSearchNS::GetDocKey(int n) { return Cell(m_batch, n, m_colKey, m_docsOnPage); }
const char* VSearchNS::GetDocMimeType(int n) { return Cell(m_batch, n, m_colType, m_docsOnPage); }

// Tries the DOC field, then the key, then the FileName field resolved against the collection's
// folder; the file must exist in each case. The result is written to buf.
const char* VSearchNS::GetFileName(int n, char* buf, size_t size) {
  if (!buf || size == 0) return nullptr;
  auto put = [&](const char* v) -> const char* {
    // A path that does not fit is refused rather than cut, since a shortened path could name
    // another file.
    if (!v || !*v || strlen(v) >= size) return nullptr;
    memcpy(buf, v, strlen(v) + 1);
    return buf;
  };
  if (const char* d = Cell(m_batch, n, m_colDoc, m_docsOnPage); d && VosFileExists(d)) return put(d);
  if (const char* k = GetDocKey(n); k && VosFileExists(k)) return put(k);
  if (const char* f = Cell(m_batch, n, m_colFile, m_docsOnPage)) {
    char path[1024];
    // The last way needs a buffer of at least 1024 bytes; GetDocUrl passes exactly that.
    if (size >= sizeof path && GetAdobePath(m_session, GetDocId(n), f, path)) return put(path);
  }
  return nullptr;
}

// The document's own URL field comes first. Otherwise its file is found and mapped to an address
// through the server file map, and null is returned when no map section applies.
const char* VSearchNS::GetDocUrl(int n) {
  if (const char* u = Cell(m_batch, n, m_colUrl, m_docsOnPage)) return u;
  if (n < 0 || n >= m_docsOnPage) return nullptr;
  // Sized once for the whole page, so later calls do not move the strings whose pointers were
  // already handed out.
  if (m_docUrls.empty()) m_docUrls.resize(size_t(m_docsOnPage));
  std::string& u = m_docUrls[size_t(n)];
  if (u.empty()) {
    char file[1024], mapped[1024];
    if (!GetFileName(n, file, sizeof file)) return nullptr;
    if (!GetServerFileMap(m_gsv, m_repos, file, mapped, sizeof mapped)) return nullptr;
    u = mapped;
  }
  return u.c_str();
}

_NameSpace* VSearchNS::GetCollNSFromPath(const char* path) {
  return path ? GetCollNSFromAttr(m_repos, "Path", path) : nullptr;
}

// Makes the row's name space at its first use and returns the same record afterwards. Here n
// counts from 0.
int VSearchNS::AllocDocNS(int n, _NameSpace** out) {
  if (n < 0 || n >= m_docsOnPage) return -2;
  if (m_docRecs.size() < size_t(m_docsOnPage)) m_docRecs.resize(size_t(m_docsOnPage), nullptr);
  if (!m_docRecs[n]) {
    auto* doc = new (std::nothrow) VDocNS(m_gsv, m_heap);
    _NameSpace* rec = nullptr;
    // Until CreateNSStruct succeeds the object belongs to this function and is deleted here; after
    // that its record owns it, and Cleanup frees the record.
    if (!doc || doc->Init(this, n, nullptr) != 0 || doc->CreateNSStruct(&rec) != 0) {
      delete doc;
      return -2;
    }
    m_docRecs[n] = rec;
  }
  *out = m_docRecs[n];
  return 0;
}

// Answers by name, with -2 for an unknown or unset property. Strings point into this object, so
// they are usable only while it lives.
int VSearchNS::GetPropByName(const char* name, _NsProp* out, int index) {
  if (!m_ready || !name || !out) return -2;
  *out = _NsProp{};
  auto is = [name](const char* n) { return VosNameIs(name, n); };
  if (is("DocsMerged")) SetInt(out, m_merged);
  else if (is("DocsStart")) SetInt(out, m_docsOnPage ? m_start + 1 : 0);
  else if (is("DocsEnd")) SetInt(out, m_docsOnPage ? m_start + m_docsOnPage : 0);
  else if (is("DocsCount")) SetInt(out, m_docsOnPage);
  else if (is("DocsFound")) SetInt(out, m_found);
  else if (is("DocsSearched")) SetInt(out, m_searched);
  else if (is("PageNumber")) SetInt(out, m_page);
  else if (is("ResultTemplate") || is("Template")) {
    if (m_template.empty()) return -2;
    SetStr(out, m_template.c_str());
  } else if (is("QueryZip") || is("RefinedQueryZip")) {
    if (m_queryZip.empty()) return -2;
    SetStr(out, m_queryZip.c_str());
  } else if (is("SourceQueryZip")) {
    if (m_sourceZip.empty()) return -2;
    SetStr(out, m_sourceZip.c_str());
  } else if (is("NextPageUrl") || is("PrevPageUrl")) {
    // Without a current page there are no neighbours; otherwise m_page + 1 would offer page 1 from
    // an empty result.
    if (m_page < 1) return -2;
    const char* u = GetResultPageUrl(is("NextPageUrl") ? m_page + 1 : m_page - 1);
    if (!u) return -2;
    SetStr(out, u);
  } else if (is("PageUrls")) {
    if (index >= 0) {
      const char* u = GetResultPageUrl(index);
      if (!u) return -2;
      SetStr(out, u);
    } else {
      out->type = NSPROP_LIST;
      out->value.elemType = NSPROP_STRING;
      // Called for its effect on m_queryLeftOut, so that the count says 0 when the single links
      // would be refused.
      GetCommonSearchUrl();
      out->count = m_queryLeftOut ? 0 : int32_t(std::min<long>(m_pageCount, NS_INDEX_MAX));
    }
  } else if (is("Documents")) {
    // Index 1 is the first row. Any lower index asks for the list itself, which carries just the
    // type and the count.
    if (index < 1) {
      out->type = NSPROP_LIST;
      out->value.elemType = NSPROP_NAMESPACE;
      out->count = m_docsOnPage;
    } else {
      _NameSpace* rec = nullptr;
      if (AllocDocNS(index - 1, &rec) != 0) return -2;
      out->type = NSPROP_NAMESPACE;
      out->value.ns = rec;
    }
  } else {
    return -2;
  }
  return 0;
}

// Releases in order of dependence: the document name spaces that point to this object, the batches
// read from the search, the search, and then its session, which goes back through the pool. The
// pointers are cleared, so the destructor may run this again.
int VSearchNS::Cleanup() {
  for (_NameSpace* rec : m_docRecs)
    if (rec) rec->_free(rec);  // the last record frees the document name space
  m_docRecs.clear();
  if (m_batch) ZelDocReadBatchFree(m_batch);
  m_batch = nullptr;
  for (auto& f : m_pageFields)
    if (f.second) ZelDocReadBatchFree(f.second);
  m_pageFields.clear();
  if (m_search) ZelSearchFree(m_search);
  m_search = nullptr;
  if (m_session && m_pool) m_pool->DestroySession(m_session);
  m_session = nullptr;
  m_ready = false;
  return 0;
}

// ---- the component ------------------------------------------------------

void vsearchError(_VDelivery* dlv, const char* module, const std::string& text, VErrorStack* stack) {
  // Writes the text first and then each message on the stack, so the stack's owner must still
  // exist when this is called. Without a delivery or its writer nothing happens.
  if (!dlv || !dlv->WriteErrorStr) return;
  auto put = [&](const char* t) {
    dlv->WriteErrorStr(dlv, VDLV_ERROR, reinterpret_cast<const uchar*>(module),
                       reinterpret_cast<const uchar*>(t), 0);
  };
  put(text.c_str());
  if (stack)
    for (unsigned short i = 0; i < stack->GetErrorMsgStackCount(); ++i)
      if (const char* m = stack->GetErrorMsgStack(i)) put(m);
}

// The same sequence, sent to the delivery's log instead of its error output.
void vsearchLog(_VDelivery* dlv, const char* module, const std::string& text, VErrorStack* stack) {
  if (!dlv || !dlv->LogMsgStr) return;
  auto put = [&](const char* t) {
    dlv->LogMsgStr(dlv, VDLV_INFO, reinterpret_cast<const uchar*>(module),
                   reinterpret_cast<const uchar*>(t));
  };
  put(text.c_str());
  if (stack)
    for (unsigned short i = 0; i < stack->GetErrorMsgStackCount(); ++i)
      if (const char* m = stack->GetErrorMsgStack(i)) put(m);
}

int VSNSearchCreate(void** data, intptr_t argc, char** argv, const DriverAttr* attrs) {
  if (*data) return 0;  // a shared connection keeps its record
  _GsvRec* gsv = nullptr;
  for (const DriverAttr* a = attrs; a && a->name; ++a)
    if (strcasecmp(a->name, "GSV") == 0) gsv = static_cast<_GsvRec*>(a->value);
  if (!gsv) return -2;
  auto* lsv = new (std::nothrow) _VSNSearchLsv{gsv, nullptr, "Result"};
  if (!lsv) return -2;
  long pageinit = 4, pageincr = 0;
  // Options come in pairs, and i + 1 < argc makes sure a value follows. "-name", "R" sets the name
  // to "R", and ++i steps over the value so that it is not read as an option.
  for (intptr_t i = 1; i + 1 < argc; ++i) {
    if (argv[i][0] != '-') continue;
    if (strcasecmp(argv[i] + 1, "name") == 0) lsv->name = argv[++i];
    else if (strcasecmp(argv[i] + 1, "pageinit") == 0) pageinit = atol(argv[++i]);
    else if (strcasecmp(argv[i] + 1, "pageincr") == 0) pageincr = atol(argv[++i]);
  }
  lsv->heap = HEAP_create(gsv, int(pageinit), int(pageincr), "SearchService");
  // A heap that was created but could not be protected is destroyed again; *data is set only after
  // everything has succeeded.
  if (!lsv->heap || HEAP_protect(gsv, lsv->heap, 1) != 0) {
    if (lsv->heap) HEAP_destroy(gsv, lsv->heap);
    delete lsv;
    return -2;
  }
  *data = lsv;
  return 0;
}

int VSNSearchDestroy(void* data, intptr_t) {
  auto* lsv = static_cast<_VSNSearchLsv*>(data);
  if (!lsv) return 0;
  // The heap goes before the record that holds its gsv. Session pools made by VSNSearchNew use
  // this heap, so they have to be freed earlier.
  HEAP_destroy(lsv->gsv, lsv->heap);
  delete lsv;
  return 0;
}

// Makes the session pool that the node's requests share. If Init fails, the error is written
// before the pool is deleted, because the messages are on the pool's own stack.
short VSNSearchNew(void* data, void** node, _NsRepos* repos, _VDelivery* dlv) {
  auto* lsv = static_cast<_VSNSearchLsv*>(data);
  if (!lsv || !node) return -2;
  auto* pool = new (std::nothrow) ZelSessionMgr(lsv->gsv, lsv->heap);
  if (!pool) return -2;
  if (pool->Init(repos, 1, 1) != 0) {
    vsearchError(dlv, lsv->name.c_str(),
                 "Session could not be initialized: " + std::to_string(pool->GetLastErrorCode()), pool);
    delete pool;
    return -2;
  }
  *node = pool;
  return 0;
}

short VSNSearchFree(void*, void* node) {
  delete static_cast<ZelSessionMgr*>(node);
  return 0;
}

// Runs the search for one request and leaves its name space on the request's stack. On success
// nothing is freed here, since later steps read the results from there.
short VSNSearchProcess(void* data, void* node, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo*) {
  auto* lsv = static_cast<_VSNSearchLsv*>(data);
  auto* pool = static_cast<ZelSessionMgr*>(node);
  if (!lsv || !pool) return -2;
  auto* ns = new (std::nothrow) VSearchNS(lsv->gsv, lsv->heap);
  if (!ns) {
    vsearchError(dlv, lsv->name.c_str(), "Internal Error: Cannot create search object, probably out of memory", nullptr);
    return -2;
  }
  if (ns->Init(pool, repos, lsv->name.c_str()) != 0) {
    // Reported before the delete, as both the error code and the messages belong to ns.
    vsearchError(dlv, lsv->name.c_str(), "Search failed: " + std::to_string(ns->GetLastErrorCode()), ns);
    delete ns;
    return -2;
  }
  _NameSpace* rec = nullptr;
  int rc = ns->CreateNSStruct(&rec);
  if (rc == 0) rc = repos->push(repos, rec, nullptr);
  if (rc != 0) {
    vsearchError(dlv, lsv->name.c_str(), "Internal Error: Cannot push Search NameSpace in stack: " + std::to_string(rc), ns);
    // Once a record exists it owns ns, so freeing the record is enough; deleting ns as well would
    // free it twice. Without a record ns is deleted directly.
    if (rec) rec->_free(rec);
    else delete ns;
    return -2;
  }
  return 0;
}

const char* VSNSearchVersion(void*, void* node) {
  auto* pool = static_cast<ZelSessionMgr*>(node);
  return pool ? pool->GetVersion() : nullptr;
}

const SvcComponent kSearchComponent = {
    "SearchService", "vsearch",   VSNSearchCreate,  VSNSearchDestroy, VSNSearchNew,
    VSNSearchFree,   VSNSearchProcess, VSNSearchVersion, &kSearchSettings,
};
