// The server file map and document paths. See filemap.h.
#include "server/wso/filemap.h"

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "engine/base/files/io.h"
#include "engine/base/text/str.h"
#include "server/namesp/namespace.h"
#include "server/namesp/settings.h"
#include "server/utility/vos.h"

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The map: folders and the address each is served under, the
// configuration's alone.
constexpr SvcSetting kFileMapRows[] = {
    {"FileMap", SETTING_LIST, SET_BY_CONFIG, nullptr, CHECK_NONE,
     "sections of FileMapDir (a folder) and ServerMapDir (its address)"},
};

// The bytes a path of an address holds as they are: letters, digits, the
// separator and the marks an address's path may carry unescaped.
bool UrlPathKeeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c && std::strchr("/-._~!$&'()*+,;=:@", c));
}

// The string value of a property of a section name space, when it is set.
const char* SectionString(_NameSpace* ns, const char* name) {
  _NsProp p{};
  if (ns->_getProp(ns, name, &p, NS_INDEX_NONE) != 0) return nullptr;
  if (!NsPropIsString(p.type)) return nullptr;
  const char* s = NsPropStr(&p);
  return s && *s ? s : nullptr;
}

}  // namespace

char* IO_fname_reroot(_GsvRec* gsv, const char* path, const char* old_prefix,
                      const char* new_prefix, char* out, size_t size) {
  if (!path || !old_prefix || !new_prefix || !out || size == 0) return nullptr;
  char native[IO_PATH_SIZE], prefix[IO_PATH_SIZE];
  if (!IO_fname_import(gsv, path, native) || !IO_fname_import(gsv, old_prefix, prefix))
    return nullptr;
  int n = STR_strlen(gsv, prefix);
  // A prefix ending in a separator is matched without it: "/docs/" and
  // "/docs" map the same paths, and the root "/" maps every absolute path.
  while (n > 0 && IsSep(prefix[n - 1])) --n;
  if (STR_strnicmp(gsv, native, prefix, n) != 0) return nullptr;
  if (native[n] != '\0' && !IsSep(native[n])) return nullptr;  // not a boundary
  if (n == 0 && native[0] == '\0') return nullptr;
  // The rest begins at a separator (or is empty); it joins the new prefix
  // with one separator between them, whether or not the prefix ends in one.
  const char* rest = native + n;
  size_t newLen = std::strlen(new_prefix);
  if (newLen > 0 && IsSep(new_prefix[newLen - 1]))
    while (IsSep(*rest)) ++rest;
  std::string result = std::string(new_prefix) + rest;
  if (result.size() >= size) return nullptr;
  memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

char* GetFileMapFropProp(_GsvRec* gsv, const _NsProp* section, const char* path, char* out,
                         size_t size) {
  if (!section || section->type != NSPROP_NAMESPACE || !section->value.ns) return nullptr;
  _NameSpace* ns = section->value.ns;
  const char* dir = SectionString(ns, "FileMapDir");
  const char* server = dir ? SectionString(ns, "ServerMapDir") : nullptr;
  if (!dir || !server) return nullptr;
  if (!IO_fname_reroot(gsv, path, dir, server, out, size)) return nullptr;
  // The rest of the path goes into an address as it would be read back: a
  // byte that is no path character of an address ("#", "?", "%", a blank,
  // a quote, a byte past ASCII ...) is escaped, the new prefix is not.
  size_t keep = std::strlen(server);
  std::string url(out, keep);
  for (const char* p = out + keep; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (UrlPathKeeps(c)) {
      url += char(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  if (url.size() >= size) return nullptr;
  memcpy(out, url.c_str(), url.size() + 1);
  return out;
}

const SvcSettingTable kFileMapSettings = {"server file map", kFileMapRows, std::size(kFileMapRows)};

char* GetServerFileMap(_GsvRec* gsv, _NsRepos* repos, const char* path, char* out,
                       size_t size) {
  if (!repos || !path) return nullptr;
  _NsProp map{};
  if (SettingGet(repos, kFileMapRows[0], &map) != 0) return nullptr;
  if (map.type != NSPROP_LIST) return GetFileMapFropProp(gsv, &map, path, out, size);
  for (int i = 1; i <= map.count; ++i) {
    _NsProp section{};
    if (SettingGet(repos, kFileMapRows[0], &section, i) != 0) continue;
    if (char* r = GetFileMapFropProp(gsv, &section, path, out, size)) return r;
  }
  return nullptr;
}

char* ConvertToAbsolutePath(char* path) {
  if (!path) return path;
  for (bool changed = true; changed;) {
    changed = false;
    std::string in = path, r;
    size_t i = 0;
    if (!in.empty() && IsSep(in[0])) {
      r += in[0];
      i = 1;
    }
    // Components, each with the separator that follows it (if any).
    struct Comp {
      std::string name;
      char sep;
    };
    std::vector<Comp> comps;
    while (i < in.size()) {
      size_t j = i;
      while (j < in.size() && !IsSep(in[j])) ++j;
      std::string name = in.substr(i, j - i);
      char sep = j < in.size() ? in[j] : '\0';
      size_t k = j;
      while (k < in.size() && IsSep(in[k])) ++k;
      if (k > j + 1) changed = true;  // a run of separators
      if (name.empty()) {
        changed = true;  // only possible after the leading separator run
      } else if (name == "." && sep) {
        changed = true;
      } else if (name == ".." && sep && !comps.empty() && comps.back().name != ".." && comps.back().sep) {
        comps.pop_back();
        changed = true;
      } else {
        comps.push_back({name, sep});
      }
      i = k;
    }
    if (!comps.empty() && comps.back().sep) {
      comps.back().sep = '\0';  // a trailing separator
      changed = true;
    }
    for (const Comp& c : comps) {
      r += c.name;
      if (c.sep) r += c.sep;
    }
    if (r != in) memcpy(path, r.c_str(), r.size() + 1);
    else changed = false;
  }
  return path;
}

int GetAdobePath(ZelSessionRec* session, uint32_t id, const char* name, char* out) {
  if (!session || !name || !out) return 0;
  _ZelDocMapArg marg{};
  ZelRecInit(&marg);
  marg.id = id;
  _ZelDocMapOut* map = nullptr;
  int found = 0;
  if (ZelDocMap(session, &marg, &map) == 0 && map && map->coll) {
    _ZelCollectionGetInfoArg iarg{};
    ZelRecInit(&iarg);
    _ZelCollectionGetInfoOut* info = nullptr;
    if (ZelCollectionGetInfo(map->coll, &iarg, &info) == 0 && info && info->path) {
      std::string p = std::string(info->path) + "/..";
      std::string part;
      for (const char* c = name;; ++c) {
        if (*c == '(' || *c == ')' || *c == '\0') {
          if (!part.empty()) p += "/" + part;
          part.clear();
          if (!*c) break;
        } else {
          part += *c;
        }
      }
      if (p.size() < IO_PATH_SIZE) {
        memcpy(out, p.c_str(), p.size() + 1);
        ConvertToAbsolutePath(out);
        found = VosFileExists(out);
        if (!found) {
          for (char* q = out; *q; ++q) *q = char(tolower(static_cast<unsigned char>(*q)));
          found = VosFileExists(out);
        }
      }
    }
    if (info) ZelCollectionGetInfoFree(info);
  }
  if (map) ZelDocMapFree(map);
  return found ? 1 : 0;
}
