// The formatter and request-filter components (formatter.h): choosing the
// template, the template's own name space, the cache of parsed templates,
// the messages of the result codes, and the component drivers.
//
// Messages are written as error blocks titled with the component's name.
// They are formatted with the engine formatter into a bounded buffer (it
// keeps no state in the kernel record, so request threads may format at
// once); the delivery escapes them.
#include "server/tpl/formatter.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "engine/base/drivers/drv.h"
#include "engine/base/kernel/msg.h"
#include "server/namesp/namespace.h"
#include "server/namesp/settings.h"
#include "server/service/components.h"
#include "server/service/delivery.h"
#include "server/utility/vos.h"

namespace {

// Paths of templates in a folder list are skipped from this length on.
constexpr size_t kMaxListedPath = 256;

template <class... A>
void Message(_GsvRec* gsv, _VDelivery* dlv, const char* title, const char* format, const A&... a) {
  if (!dlv) return;
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  char text[MSG_TEXT_MAX];
  if (STR_format(gsv, text, sizeof text, format, args, int(sizeof...(A))) < 0) text[0] = 0;
  dlv->WriteErrorStr(dlv, VDLV_ERROR, reinterpret_cast<const uchar*>(title),
                     reinterpret_cast<const uchar*>(text), 1);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A template name that stays inside the template folders: not absolute,
// no ".." component, no backslash, no escaped ".", "/" or "\".
bool InsideFolders(const char* name) {
  if (name[0] == '/') return false;
  for (const char* p = name; *p; p++) {
    if (*p == '\\') return false;
    if (*p == '%' && Hex(p[1]) >= 0 && Hex(p[2]) >= 0) {
      int c = Hex(p[1]) * 16 + Hex(p[2]);
      if (c == '.' || c == '/' || c == '\\') return false;
    }
  }
  for (const char* p = name; *p;) {
    const char* end = std::strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    p += n;
    if (*p == '/') p++;
  }
  return true;
}

// Folder + "/" (unless it ends in one) + name; the folder's trailing
// blanks do not count. False for a folder of blanks only.
bool JoinPath(const char* dir, const char* name, std::string* out) {
  size_t n = std::strlen(dir);
  while (n > 0 && (dir[n - 1] == ' ' || dir[n - 1] == '\t')) n--;
  if (n == 0) return false;
  out->assign(dir, n);
  if (out->back() != '/') *out += '/';
  *out += name;
  return true;
}

bool IsString(const _NsProp& p) { return NsPropIsString(p.type); }


// The components' settings, in the order of kFormatRows.
enum FormatSetting { FS_TEMPLATE, FS_FILTER, FS_DIR, FS_CACHE, FS_MAX_LOOPS, FS_MAX_OUTPUT, FS_ROWS };

constexpr SvcSetting kFormatRows[FS_ROWS] = {
    // Lists: a name given twice is refused as "Multiple 'Template' variable".
    {"Template", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "the formatter's template, by name (one)"},
    {"Filter", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE, "the request filter's template, by name (one)"},
    {"TemplateDir", SETTING_LIST, SET_BY_CONFIG, nullptr, CHECK_NONE, "the template folder, or folders"},
    {"EnableScriptCache", SETTING_SWITCH, SET_BY_CONFIG, nullptr, CHECK_NONE, "keep parsed templates"},
    {"TemplateMaxLoops", SETTING_NUMBER, SET_BY_CONFIG, "1000000", CHECK_NONE,
     "loop iterations one template run may make"},
    {"TemplateMaxOutput", SETTING_NUMBER, SET_BY_CONFIG, "268435456", CHECK_NONE,
     "bytes one template run may write; four times as many of text its expressions may take and make"},
};

const SvcSetting& TemplateRow(const char* property) {
  return strcasecmp(property, kFormatRows[FS_FILTER].name) == 0 ? kFormatRows[FS_FILTER]
                                                                  : kFormatRows[FS_TEMPLATE];
}

}  // namespace

const SvcSettingTable kFormatterSettings = {"formatter", kFormatRows, FS_ROWS};

// ---- the cache of parsed templates ----------------------------------------------

VParseTreeStore::~VParseTreeStore() { PurgeAllTrees(); }

TplTree* VParseTreeStore::FindParseTree(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_trees.find(path);
  return it == m_trees.end() ? nullptr : it->second;
}

TplTree* VParseTreeStore::AddParseTree(const std::string& path, TplTree* tree) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_trees.size() >= kMaxTrees && !m_trees.count(path)) return nullptr;
  auto [it, added] = m_trees.emplace(path, tree);
  return it->second;
}

void VParseTreeStore::PurgeAllTrees() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [path, tree] : m_trees) TplFree(m_gsv, tree);
  m_trees.clear();
}

// ---- the template's own name space --------------------------------------------------

VNSFormatter::VNSFormatter(_VosHeap* heap, const char* name) : VNSPropStore(heap) {
  SetName(name, 0);
}

VNSFormatter::~VNSFormatter() {
  // The list's copies live in the heap: the list goes first.
  delete m_store;
  m_store = nullptr;
  VosHeapDestroy(m_heap);
  m_heap = nullptr;
}

// ---- one run -----------------------------------------------------------------------

int VFormatter::Report(int code, bool fromInit) {
  // The template's name under the template folder: a page never shows the
  // server's own folders.
  const char* arg = m_template.c_str();
  switch (code) {
    case TPL_OK:
    case TPL_ERR_SYNTAX:
    case TPL_STOPPED:
      break;
    case TPL_ERR_MEMORY:
      if (fromInit) Message(m_gsv, m_dlv, m_name, "Insufficient memory");
      else Message(m_gsv, m_dlv, m_name, "Insufficient memory to process template %$1s", arg);
      break;
    case TPL_ERR_OPEN:
      // A name outside the template folders is reported whatever the
      // quiet flag says: someone asked for a file there.
      if (!fromInit || !m_quiet || m_refused) Message(m_gsv, m_dlv, m_name, "Cannot open template file %$1s", arg);
      break;
    case TPL_ERR_RUN_BOUND:
    case TPL_ERR_RUN:
      Message(m_gsv, m_dlv, m_name, "Run-time error in template %$1s", arg);
      break;
    case TPL_ERR_NO_TEMPLATE:
      if (!m_quiet) Message(m_gsv, m_dlv, m_name, "Cannot find 'Template' variable");
      break;
    case TPL_ERR_NO_DIR:
      Message(m_gsv, m_dlv, m_name, "Cannot find 'TemplateDir' variable in configuration");
      break;
    case TPL_ERR_MULTIPLE:
      Message(m_gsv, m_dlv, m_name, "Multiple 'Template' variable");
      break;
    default:
      Message(m_gsv, m_dlv, m_name, "Unexpected error in template %$1s", arg);
      break;
  }
  return code;
}

int VFormatter::Init(const char* name, _NsRepos* repos, _VDelivery* dlv, VParseTreeStore* store,
                     _GsvRec* gsv, int quiet, const char* propertyName) {
  m_name = name ? name : "";
  m_repos = repos;
  m_dlv = dlv;
  m_store = store;
  m_gsv = gsv;
  m_quiet = quiet;
  m_propName = propertyName ? propertyName : "Template";
  if (!repos) {
    Message(m_gsv, m_dlv, m_name, "Unexpected error in template %$1s", "");
    return TPL_ERR_RUN;
  }
  int rc = InitTemplateName();
  if (rc != TPL_OK) return Report(rc, true);

  _VosHeap* heap = nullptr;
  if (VosHeapCreate(&heap, m_name) != 0) return Report(TPL_ERR_MEMORY, true);
  auto* own = new (std::nothrow) VNSFormatter(heap, m_name);
  if (!own) {
    VosHeapDestroy(heap);
    return Report(TPL_ERR_MEMORY, true);
  }
  _NameSpace* rec = nullptr;
  if (own->CreateNSStruct(&rec) != 0) {
    delete own;
    return Report(TPL_ERR_MEMORY, true);
  }
  if (_NsReposPush(repos, rec, m_name) != 0) {
    rec->_free(rec);  // the last reference: the name space goes
    return Report(TPL_ERR_MEMORY, true);
  }
  m_nsRec = rec;
  return TPL_OK;
}

int VFormatter::InitTemplateName() {
  _NsProp p{};
  if (SettingGet(m_repos, TemplateRow(m_propName), &p) != 0) return TPL_ERR_NO_TEMPLATE;
  if (p.type == NSPROP_LIST) return TPL_ERR_MULTIPLE;
  if (!IsString(p) || !*NsPropStr(&p)) return TPL_ERR_NO_TEMPLATE;
  m_template = NsPropStr(&p);
  if (!InsideFolders(m_template.c_str())) {
    m_refused = true;
    return TPL_ERR_OPEN;
  }
  _NsProp dir{};
  if (SettingGet(m_repos, kFormatRows[FS_DIR], &dir) != 0) return TPL_ERR_NO_DIR;
  if (dir.type == NSPROP_LIST) return FindTemplatePath(m_template.c_str());
  if (!IsString(dir) || !*NsPropStr(&dir)) return TPL_ERR_NO_DIR;
  if (!JoinPath(NsPropStr(&dir), m_template.c_str(), &m_path)) return TPL_ERR_NO_DIR;
  return TPL_OK;
}

int VFormatter::FindTemplatePath(const char* name) {
  _NsProp list{};
  if (SettingGet(m_repos, kFormatRows[FS_DIR], &list) != 0) return TPL_ERR_OPEN;
  for (int i = 1; i <= list.count; i++) {
    _NsProp dir{};
    if (SettingGet(m_repos, kFormatRows[FS_DIR], &dir, i) != 0) continue;
    if (!IsString(dir) || !*NsPropStr(&dir)) continue;
    if (std::strlen(NsPropStr(&dir)) + std::strlen(name) + 3 >= kMaxListedPath) continue;
    std::string path;
    if (JoinPath(NsPropStr(&dir), name, &path) && VosFileExists(path.c_str())) {
      m_path = path;
      return TPL_OK;
    }
  }
  return TPL_ERR_OPEN;
}

bool VFormatter::CacheEnabled() {
  _NsProp p{};
  if (!m_store || SettingGet(m_repos, kFormatRows[FS_CACHE], &p) != 0) return false;
  if (p.type == NSPROP_INT) return p.value.i == 1;
  if (!IsString(p)) return false;
  const char* v = NsPropStr(&p);
  return !strcasecmp(v, "1") || !strcasecmp(v, "On") || !strcasecmp(v, "Yes");
}

int VFormatter::Process() {
  if (!m_nsRec) return Report(TPL_ERR_RUN, false);
  bool cache = CacheEnabled();
  _Tpl t;
  t.gsv = m_gsv;
  t.ns = m_nsRec;
  t.repos = m_repos;
  t.dlv = m_dlv;
  t.quiet = m_quiet;
  t.component = m_name;
  t.file = m_template.c_str();
  t.path = m_path.c_str();
  t.max_loops = SettingNumber(m_repos, kFormatRows[FS_MAX_LOOPS]);
  t.max_output = SettingNumber(m_repos, kFormatRows[FS_MAX_OUTPUT]);
  // Text made and taken by expressions: four times what a page may hold.
  t.max_text = t.max_output <= 0 ? 0 : t.max_output > LONG_MAX / 4 ? LONG_MAX : 4 * t.max_output;
  // Kept under the file's name as written without "." steps and doubled
  // slashes: the spellings a request may choose for one file are one key.
  const std::string key = cache ? std::filesystem::path(m_path).lexically_normal().string() : "";
  if (cache) t.tree = m_store->FindParseTree(key);
  bool own = !t.tree;  // parsed for this run alone
  if (!t.tree) {
    int rc = TplNew(m_path.c_str(), &t);
    if (rc == TPL_ERR_SYNTAX) return rc;
    if (rc != TPL_OK) return Report(rc, false);
    if (cache) {
      if (TplTree* stored = m_store->AddParseTree(key, t.tree)) {
        if (stored != t.tree) TplFree(m_gsv, t.tree);
        t.tree = stored;
        own = false;
      }
    }
  }
  int rc = TplEvalDlv(&t);
  if (rc != TPL_OK && rc != TPL_STOPPED) Report(rc, false);
  if (own) TplFree(m_gsv, t.tree);
  return rc;
}

// ---- component drivers -------------------------------------------------------------

int VSNFormatterCreate(void** data, intptr_t argc, char** argv, const DriverAttr* env) {
  _GsvRec* gsv = nullptr;
  for (const DriverAttr* a = env; a && a->name; a++)
    if (!strcasecmp(a->name, "GSV")) gsv = static_cast<_GsvRec*>(a->value);
  if (!data || !gsv) return -2;
  // A connection shared by several actions runs the constructor again with
  // the record it already has: keep that one.
  if (*data) return 0;
  auto* d = new (std::nothrow) VSNFormatterData{gsv, nullptr, "Formatter"};
  if (d) d->store = new (std::nothrow) VParseTreeStore(gsv);
  if (!d || !d->store) {
    delete d;
    return -2;
  }
  *data = d;
  return 0;
}

int VSNFormatterDestroy(void* data, intptr_t) {
  auto* d = static_cast<VSNFormatterData*>(data);
  if (d) delete d->store;
  delete d;
  return 0;
}

short VSNFormatterNew(void*, void** instance, _NsRepos*, _VDelivery*) {
  if (instance) *instance = nullptr;
  return 0;
}

short VSNFormatterFree(void*, void*) { return 0; }

namespace {
short Run(void* data, _NsRepos* repos, _VDelivery* dlv, const char* name, int quiet,
          const char* property) {
  auto* d = static_cast<VSNFormatterData*>(data);
  if (!d) return -2;
  VFormatter f;
  int rc = f.Init(name, repos, dlv, d->store, d->gsv, quiet, property);
  if (rc == TPL_ERR_NO_TEMPLATE && quiet) return 0;  // no filter for this action
  if (rc == TPL_OK) rc = f.Process();
  if (rc == TPL_STOPPED) rc = SVC_DONE;
  return static_cast<short>(rc);
}
}  // namespace

short VSNFormatterProcess(void* data, void*, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo*) {
  return Run(data, repos, dlv, "Formatter", 0, "Template");
}

short VSNReqFilterProcess(void* data, void*, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo*) {
  return Run(data, repos, dlv, "Filter", 1, "Filter");
}

const SvcComponent kFormatterComponent = {
    "FormatterService", "vformat",          VSNFormatterCreate, VSNFormatterDestroy, VSNFormatterNew,
    VSNFormatterFree,   VSNFormatterProcess, nullptr,           &kFormatterSettings,
};

const SvcComponent kReqFilterComponent = {
    "ReqFilterService", "vfilter",           VSNFormatterCreate, VSNFormatterDestroy, VSNFormatterNew,
    VSNFormatterFree,   VSNReqFilterProcess, nullptr,            &kFormatterSettings,
};
