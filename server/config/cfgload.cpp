// Loading the configuration at start-up (cfgload.h).
#include "server/config/cfgload.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "server/adapter/http_adapter.h"
#include "server/config/cfghive.h"
#include "server/config/cfgpath.h"
#include "server/config/confns.h"
#include "server/namesp/namespace.h"
#include "server/namesp/settings.h"

namespace {

// Start-up configuration travels from a located file and key to name spaces on a repository's
// stack, and from there into the engine kernel and the collection lists. LoadCommonCfg has to run
// before LoadAppCfg, because GetAppCfgPath works out the application's location from the common
// name space it finds on the stack. UtilPkgInit and the collection functions read through
// SettingGet on the same repository, so they depend on what has been pushed by then. The path
// rules and the server map are applied by cfgpath.cpp, which gets the adapter's variables from
// here as lookup functions.
const char kCommonName[] = "CommonConfig";
const char kAppName[] = "AppConfig";

enum { kFileHandles = 16, kCachePages = 64 };
// Classes fatal, error and warning.
const unsigned kClassMask = (1u << MC_FATAL) | (1u << MC_ERROR) | (1u << MC_WARNING);

// Server variables of the service, never of the client: a name the
// request itself answers (the adapter also looks names up among the
// request's headers and fields, which a client chooses) is not taken.
CfgVarLookup ServiceVars(CHttpAdapter* adapter) {
  // Without an adapter the lookup is empty; GetConfigPathFrom tests for that before calling it.
  if (!adapter) return nullptr;
  return [adapter](const char* name, char* buf, unsigned long* size) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    char probe[8];
    unsigned long probe_size = sizeof probe;
    // An answer to the lower-case spelling makes the whole lookup fail. The small probe only
    // detects an answer: a value of 20 characters does not fit, but the needed size 21 exceeds the
    // 8 bytes and is refused as well.
    if (adapter->GetServerVariable(lower.c_str(), probe, &probe_size) || probe_size > sizeof probe)
      return false;
    return adapter->GetServerVariable(name, buf, size) == 1;
  };
}

// The configuration name space behind a record of the stack, or null.
VConfigNS* ConfigOf(_NameSpace* rec) { return rec ? dynamic_cast<VConfigNS*>(rec->owner) : nullptr; }

// The result is 0 once the record is on the stack, NS_NOTSETTABLE when the repository has no push,
// and -2 for every other failure. The name space is opened for reading only.
int PushConfig(_NsRepos* repos, const char* name, const char* path, const char* key) {
  if (!repos || !repos->push) return NS_NOTSETTABLE;
  auto* ns = new (std::nothrow) VConfigNS(name, path, key, -1, CFG_READ);
  if (!ns) return -2;
  _NameSpace* rec;
  if (ns->Status() != 0 || ns->CreateNSStruct(&rec) != 0) {
    // Until CreateNSStruct has succeeded no record refers to the object, so it is deleted
    // directly; after that it must be released through the record's own _free, as the failed push
    // below does.
    delete ns;
    return -2;
  }
  if (repos->push(repos, rec, nullptr) != 0) {
    rec->_free(rec);
    return -2;
  }
  return 0;
}

// True when `key` names a section of the file, or the parent of one.
bool SectionExists(const char* path, const std::string& key) {
  // The key is split at its last separator: "A\B\C" opens the hive at "A\B" and asks it for "C". A
  // key without a separator is looked up from an empty root key.
  size_t bs = key.rfind('\\');
  std::string parent = bs == std::string::npos ? std::string() : key.substr(0, bs);
  std::string last = bs == std::string::npos ? key : key.substr(bs + 1);
  CConfigHive hive(path, parent.c_str(), 1, CFG_READ, CFG_TYPE_UNDECIDED);
  CConfigHive* k;
  return hive.Status() == 0 && hive.GetKey(last.c_str(), &k) == 0;
}

bool Put(char* out, const std::string& s) {
  // The buffer must hold CFG_PATH_SIZE bytes. A text of exactly that length is refused, because
  // the terminator needs one byte more.
  if (s.size() >= CFG_PATH_SIZE) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// Null means a missing property or one that is not text, while a text property with a null pointer
// reads as "". The result points at the property's own text, so callers that keep it must copy it,
// as GetCollPathArray does.
const char* StrProp(_NameSpace* ns, const char* name) {
  _NsProp p{};
  if (!ns || ns->_getProp(ns, name, &p, NS_INDEX_NONE) != 0 || !NsPropIsString(p.type)) return nullptr;
  return p.value.str ? p.value.str : "";
}

bool IsTrueText(const char* v, const char* what) { return v && ::strcasecmp(v, what) == 0; }

// The folder of this library, where the install tree is searched from
// when the program's own folder has none.
std::string OwnFolder() {
  Dl_info info;
  // The address of this very function lets dladdr name the library that contains it:
  // "/opt/x/lib.so" gives "/opt/x". An empty result makes UtilPkgInit pass no search hint.
  if (!::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return "";
  std::string f = info.dli_fname;
  size_t slash = f.rfind('/');
  return slash == std::string::npos ? "" : f.substr(0, slash);
}

// The configured collections, and the request's choice among them.
constexpr SvcSetting kCollectionRows[] = {
    {"Collections", SETTING_LIST, SET_BY_CONFIG, nullptr, CHECK_NONE,
     "the collections: sections of Path, State, Alias, DefaultList"},
    {"Collection", SETTING_LIST, SET_BY_REQUEST, nullptr, CHECK_NONE,
     "the configured collections to search, by alias or path"},
};

// What the plug-in's own kernel record is started with.
constexpr SvcSetting kStartRows[] = {
    {"charmap", SETTING_TEXT, SET_BY_CONFIG, "8859", CHECK_NONE, "the character map"},
    {"cardaHome", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the engine's common folder"},
    {"language", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the engine's language"},
    {"impDateFmt", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the import date format"},
    {"expDateFmt", SETTING_TEXT, SET_BY_CONFIG, nullptr, CHECK_NONE, "the export date format"},
};

// Walks the configured collection entries (one section or an array).
template <class F>
void ForEachCollection(_NsRepos* repos, F&& f) {
  _NsProp colls{};
  if (!repos || SettingGet(repos, kCollectionRows[0], &colls) != 0) return;
  if (colls.type == NSPROP_NAMESPACE) {
    // A lone section is passed with the flag true, which lets GetCollPathArray disregard its
    // DefaultList. The callback's result does not matter here, as there is nothing left to walk.
    f(colls.value.ns, true);
    return;
  }
  if (colls.type != NSPROP_LIST || colls.value.elemType != NSPROP_NAMESPACE) return;
  // List elements are numbered from 1. An element that cannot be read or is no name space is
  // skipped, and a callback returning false ends the walk.
  for (int i = 1; i <= colls.count; ++i) {
    _NsProp e{};
    if (SettingGet(repos, kCollectionRows[0], &e, i) == 0 && e.type == NSPROP_NAMESPACE)
      if (!f(e.value.ns, false)) return;
  }
}

}  // namespace

int GetConfigPath(CHttpAdapter* adapter, int* argc, char*** argv, char* path, char* key) {
  return GetConfigPathFrom(argc ? *argc : 0, argv ? *argv : nullptr, ServiceVars(adapter), path, key);
}

int FindServerInitPath(CHttpAdapter* adapter, char* path, char* key) {
  if (!adapter) return CFG_BADARG;
  // The map is read once, with the first request: what it is keyed by must
  // be the server's, or that request would choose the section of every
  // later one. The server's name and port are its own; a host name comes
  // only from the service, never from a header the client named so.
  CfgVarLookup service = ServiceVars(adapter);
  CfgVarLookup vars = [adapter, service](const char* name, char* buf, unsigned long* size) {
    // When the service gives no host name here, FindServerInitPathFrom goes on to SERVER_NAME.
    if (::strcasecmp(name, "HTTP_HOST") == 0) return service(name, buf, size);
    return adapter->GetServerVariable(name, buf, size) == 1;
  };
  return FindServerInitPathFrom(vars, path, key);
}

int LoadCommonCfg(_NsRepos* repos, const char* name, CHttpAdapter* adapter, int* argc, char*** argv) {
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE];
  if (GetConfigPath(adapter, argc, argv, path, key) != 0) return -2;
  // GetAppCfgPath later strips this last part again to get back to the located key, so the two
  // must change together.
  if (AppendSectionToPath(key, sizeof key, "Common") != 0) return -2;
  return PushConfig(repos, name ? name : kCommonName, path, key);
}

// Both output buffers must hold CFG_PATH_SIZE bytes, and their contents count only when the result
// is 0. Without a section the server map or a redirect works on the parent key itself; with a
// section but no subsection neither is applied.
int GetAppCfgPath(_NsRepos* repos, const char* commonName, CHttpAdapter* adapter, const char* section,
                  const char* subsection, const char* appendSection, char* path, char* key,
                  int noServerMap) {
  VConfigNS* common = repos && repos->nsGet ? ConfigOf(repos->nsGet(repos, commonName ? commonName : kCommonName))
                                            : nullptr;
  // A name space of another class under the common name also ends here, since ConfigOf yields null
  // for it.
  if (!common) return -2;
  try {
    std::string parent = common->GetRootKey();
    // A trailing separator would otherwise be taken for the last one. The root key "Base\Common"
    // becomes "Base", and "Common" alone becomes the empty key.
    if (!parent.empty() && parent.back() == '\\') parent.pop_back();
    size_t bs = parent.rfind('\\');
    parent = bs == std::string::npos ? std::string() : parent.substr(0, bs);
    if (!Put(path, common->GetPath()) || !Put(key, parent)) return -2;
    bool mapped = false;
    if (section) {
      std::string key1 = AppendSectionToPath(parent, section);
      if (!Put(key, key1)) return -2;
      if (subsection) {
        std::string key2 = AppendSectionToPath(key1, subsection);
        char k2[CFG_PATH_SIZE];
        if (!Put(k2, key2)) return -2;
        // The map works on the copy k2, so key still holds the section's own location if nothing
        // matches. Any failure of the map, a null adapter included, counts as no match and leads
        // to the redirect.
        if (!noServerMap && FindServerInitPath(adapter, path, k2) == 0) {
          std::memcpy(key, k2, sizeof k2);
          mapped = true;
        } else {
          if (GetRedirectedPath(path, k2) != 0) return -2;
          // The subsection is optional: when the file has no such section, key stays at the
          // section above it.
          if (SectionExists(path, k2)) std::memcpy(key, k2, sizeof k2);
        }
      }
    } else if (!noServerMap && FindServerInitPath(adapter, path, key) == 0) {
      mapped = true;
    } else if (GetRedirectedPath(path, key) != 0) {
      return -2;
    }
    (void)mapped;
    // The extra section goes on last, below whatever location the map or redirect has chosen.
    if (appendSection && AppendSectionToPath(key, CFG_PATH_SIZE, appendSection) != 0) return -2;
    return 0;
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

int LoadAppCfg(_NsRepos* repos, const char* commonName, const char* name, CHttpAdapter* adapter,
               const char* section, const char* subsection, const char* appendSection,
               int noServerMap) {
  char path[CFG_PATH_SIZE], key[CFG_PATH_SIZE];
  if (GetAppCfgPath(repos, commonName, adapter, section, subsection, appendSection, path, key,
                    noServerMap) != 0)
    return -2;
  return PushConfig(repos, name ? name : kAppName, path, key);
}

// The name space is reloaded in place on the stack. One that is missing or not a VConfigNS gives
// -2.
int RefreshAppCfg(_NsRepos* repos, const char* name) {
  VConfigNS* ns = repos && repos->nsGet ? ConfigOf(repos->nsGet(repos, name ? name : kAppName)) : nullptr;
  return ns ? ns->Refresh() : -2;
}

int UtilPkgInit(_GsvRec** out, _NsRepos* repos, int* argc, char*** argv, char* arg,
                MessageHandler handler, void* handlerArg, int protect) {
  *out = nullptr;
  // Rows are addressed by position in kStartRows, so reordering that table means changing the
  // numbers passed here. A setting that cannot be read becomes null.
  auto conf = [repos](int row) {
    _NsProp p{};
    return SettingGet(repos, kStartRows[row], &p) == 0 ? NsPropStr(&p) : nullptr;
  };
  const char* charmap = conf(0);
  // The string has to live until UTL_init returns, because search_hint points into it.
  std::string hint = OwnFolder();
  UtlInitOptions opt{};
  opt.max_files = kFileHandles;
  opt.cache_pages = kCachePages;
  opt.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  opt.stop_mode = 1;  // a missing or old message catalogue fails the start
  opt.msg_handler = handler;
  opt.msg_handler_arg = handlerArg;
  // An empty charmap setting is replaced by the default as well as a missing one.
  opt.charmap = charmap && *charmap ? charmap : "8859";
  opt.common = conf(1);
  opt.language = conf(2);
  opt.datefmt = conf(3);
  opt.date_export = conf(4);
  opt.search_hint = hint.empty() ? nullptr : hint.c_str();
  _GsvRec* gsv = nullptr;
  int rc = UTL_init(&gsv, argc, argv, arg, &opt);
  if (rc != 0) {
    // UTL_init may leave a partly made record behind when it fails; it is destroyed here and the
    // caller's pointer stays null.
    if (gsv) UTL_destroy(gsv, 1);
    return rc;
  }
  if (protect == 1) HEAP_protect(gsv, gsv->heap0, 1);
  MsgClassPushMask(gsv, 0);
  MsgClassPushMask(gsv, kClassMask);
  *out = gsv;
  return 0;
}

int IsCollectionRequested(_NsProp* entry, _NsProp* requested) {
  if (!entry || !requested || entry->type != NSPROP_NAMESPACE) return 0;
  const char* alias = StrProp(entry->value.ns, "Alias");
  // An entry without a text "Alias" can never be requested by name.
  if (!alias) return 0;
  if (NsPropIsString(requested->type)) return IsTrueText(requested->value.str, alias);
  if (requested->type != NSPROP_LIST || !requested->answer) return 0;
  _NameSpace* ns = requested->answer;
  for (int i = 1; i <= requested->count; ++i) {
    _NsProp e{};
    // The list's elements are not in the property itself; each is read again by index from the
    // name space that answered the request.
    if (ns->_getProp(ns, "Collection", &e, i) == 0 && NsPropIsString(e.type) &&
        IsTrueText(e.value.str, alias))
      return 1;
  }
  return 0;
}

const char* GetCollAttribute(_NameSpace* ns, const char* name) { return StrProp(ns, name); }

const SvcSettingTable kStartSettings = {"start-up", kStartRows, std::size(kStartRows)};
const SvcSettingTable kCollectionSettings = {"collections", kCollectionRows, std::size(kCollectionRows)};

// With enabled entries A, B and C, where C has DefaultList "False", a request naming nothing gets
// the paths of A and B, and one naming C gets only C's. Null stands both for no matching
// collection and for lack of memory.
char** GetCollPathArray(_NsRepos* repos) {
  _NsProp requested{};
  bool asked = repos && SettingGet(repos, kCollectionRows[1], &requested) == 0;
  std::vector<char*> paths;
  bool ok = true;
  ForEachCollection(repos, [&](_NameSpace* ns, bool single) {
    _NsProp entry{};
    entry.type = NSPROP_NAMESPACE;
    entry.value.ns = ns;
    if (asked && !IsCollectionRequested(&entry, &requested)) return true;
    if (!IsTrueText(StrProp(ns, "State"), "Enabled")) return true;
    // The default list leaves an entry out only when the request names
    // no collection: one it names is searched.
    if (!single && !asked && IsTrueText(StrProp(ns, "DefaultList"), "False")) return true;
    const char* path = StrProp(ns, "Path");
    if (!path) return true;
    char* copy = ::strdup(path);
    // Returning false stops the walk, and the cleared flag sends the copies made so far to the
    // release loop at the end.
    if (!copy) return ok = false;
    paths.push_back(copy);
    return true;
  });
  if (ok && !paths.empty()) {
    // The extra element stays zero from calloc and is the terminator FreeCollPathArray stops at.
    auto** out = static_cast<char**>(std::calloc(paths.size() + 1, sizeof(char*)));
    if (out) {
      std::memcpy(out, paths.data(), paths.size() * sizeof(char*));
      return out;
    }
  }
  for (char* p : paths) std::free(p);
  return nullptr;
}

void FreeCollPathArray(char** paths) {
  if (!paths) return;
  for (char** p = paths; *p; ++p) std::free(*p);
  std::free(paths);
}

// A given path always means a new name space, which the caller has to release when *owned is 1. A
// record found through the repository stays the repository's and must not be freed.
_NameSpace* GetActionCfgNS(_NsRepos* repos, const char* section, const char* path, const char* key,
                           int* owned) {
  *owned = 0;
  if (path && *path) {
    std::string k = AppendSectionToPath(std::string(key ? key : ""), section);
    auto* ns = new (std::nothrow) VConfigNS("ActionConfig", path, k.c_str(), -1, CFG_READ);
    _NameSpace* rec;
    if (!ns || ns->Status() != 0 || ns->CreateNSStruct(&rec) != 0) {
      // This also covers a failed allocation, as deleting null does nothing.
      delete ns;
      return nullptr;
    }
    *owned = 1;
    return rec;
  }
  if (!section || !repos) return nullptr;
  // A name space of that name takes precedence over a property that holds one.
  if (_NameSpace* rec = repos->nsGet ? repos->nsGet(repos, section) : nullptr) return rec;
  _NsProp p{};
  if (repos->propGet && repos->propGet(repos, nullptr, section, &p, NS_INDEX_NONE) == 0 &&
      p.type == NSPROP_NAMESPACE)
    return p.value.ns;
  return nullptr;
}

_NameSpace* GetCollNSFromAttr(_NsRepos* repos, const char* attribute, const char* value) {
  _NameSpace* found = nullptr;
  if (!attribute || !value) return nullptr;
  ForEachCollection(repos, [&](_NameSpace* ns, bool) {
    if (!IsTrueText(StrProp(ns, attribute), value)) return true;
    found = ns;
    // False ends the walk, so the first match in configuration order wins.
    return false;
  });
  return found;
}
