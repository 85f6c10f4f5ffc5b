// Configuration location (cfgpath.h).
#include "server/config/cfgpath.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "server/config/cfghive.h"

namespace {

// The configuration's file and key are found by trying sources in a fixed order, then adjusted by
// entries in the file itself. GetConfigPathFrom picks the location and passes it once through
// GetRedirectedPath; FindServerInitPathFrom later extends a key by the section mapped to the
// server's host and port. Locations are edited in place in caller buffers of CFG_PATH_SIZE bytes.
const char kDefaultFile[] = "tarnlow.ini";

bool IsFile(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies a value into a location buffer; false when it does not fit.
bool Take(char* out, const char* value) {
  size_t n = std::strlen(value);
  if (n >= CFG_PATH_SIZE) return false;
  std::memcpy(out, value, n + 1);
  return true;
}

// One location part from the rules: 0 set, 1 not given, CFG_BADARG too long.
struct Finder {
  char* out;
  bool done = false;
  int Offer(const char* value) {
    // The first non-empty value wins, so the order of the offers is the order of precedence. An
    // empty value leaves the part open for the next source.
    if (done || !value || !*value) return 0;
    if (!Take(out, value)) return CFG_BADARG;
    done = true;
    return 0;
  }
};

}  // namespace

std::string AppendSectionToPath(const std::string& path, const char* section) {
  if (!section) return path;
  if (path.empty()) return section;
  // Exactly one separator ends up between the parts: "a" and "b", "a\" and "b", and "a\" and "\b"
  // all give "a\b".
  bool p_sep = path.back() == '\\', s_sep = *section == '\\';
  if (p_sep && s_sep) return path + (section + 1);
  if (!p_sep && !s_sep) return path + "\\" + section;
  return path + section;
}

int AppendSectionToPath(char* path, size_t size, const char* section) {
  try {
    std::string r = AppendSectionToPath(std::string(path), section);
    // The buffer is left unchanged when the result and its terminator do not fit.
    if (r.size() >= size) return CFG_BADARG;
    std::memcpy(path, r.c_str(), r.size() + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}

// For "Sec(12)" the digits start at 4, the result is 12 and the name is cut to "Sec". Without a
// valid index the result is -1 and the name stays as it was.
int ParseIndexFromName(char* name) {
  size_t n = name ? std::strlen(name) : 0;
  if (n < 4 || name[n - 1] != ')') return -1;
  size_t open = n - 1;
  while (open > 0 && name[open - 1] >= '0' && name[open - 1] <= '9') --open;
  // At least one digit, a "(" before them, and a name before that.
  if (open == n - 1 || open < 2 || name[open - 1] != '(') return -1;
  // Nine digits, at most 999999999, fit an int.
  if (n - 1 - open > 9) return -1;  // beyond an int
  int index = std::atoi(name + open);
  if (index == 0) return -1;
  name[open - 1] = 0;
  return index;
}

// File and key are settled separately: arguments first, then the lookup's variables, then the
// environment. Only the file has further fallbacks, in the working folder and beside the program.
int GetConfigPathFrom(int argc, char** argv, const CfgVarLookup& vars, char* path, char* key) {
  path[0] = key[0] = 0;
  Finder p{path}, k{key};
  int rc = 0;
  auto offer = [&](Finder& f, const char* v) {
    if (rc == 0) rc = f.Offer(v);
  };
  for (int i = 0; argv && i + 1 < argc; ++i) {
    if (::strcasecmp(argv[i], "-configPath") == 0) offer(p, argv[i + 1]);
    if (::strcasecmp(argv[i], "-configKey") == 0) offer(k, argv[i + 1]);
  }
  struct VarRule {
    Finder* finder;
    const char* name;
  } var_rules[] = {{&p, "configPath"}, {&p, "TARNLOW_CONFIGPATH"}, {&k, "configKey"}, {&k, "TARNLOW_CONFIGKEY"}};
  for (const VarRule& r : var_rules) {
    if (!vars || r.finder->done) continue;
    char buf[CFG_PATH_SIZE];
    unsigned long size = sizeof buf;
    buf[0] = 0;
    bool found = vars(r.name, buf, &size);
    // A value too long for the buffer is an error rather than a reason to try the next source.
    if (!found && size > sizeof buf && rc == 0) rc = CFG_BADARG;
    if (found) offer(*r.finder, buf);
  }
  offer(p, std::getenv("TARNLOW_CONFIGPATH"));
  offer(k, std::getenv("TARNLOW_CONFIGKEY"));
  if (rc) return rc;
  if (!p.done && IsFile(kDefaultFile)) offer(p, kDefaultFile);
  if (!p.done && argc > 0 && argv && argv[0]) {
    std::string prog = argv[0];
    size_t slash = prog.rfind('/');
    if (slash != prog.npos) {
      std::string beside = prog.substr(0, slash + 1) + kDefaultFile;
      if (IsFile(beside.c_str())) offer(p, beside.c_str());
    }
  }
  if (rc) return rc;
  return GetRedirectedPath(path, key);
}

// One redirect is followed, not a chain. An empty path, a file that cannot be opened or a missing
// "UseCfgPath" leaves the location alone and still gives 0.
int GetRedirectedPath(char* path, char* key) {
  if (!path[0]) return 0;
  CConfigHive hive(path, key, 1, CFG_READ, CFG_TYPE_UNDECIDED);
  const char* use;
  if (hive.Status() || hive.GetValue("UseCfgPath", &use) || ::strcasecmp(use, "True") != 0) return 0;
  const char *new_path = nullptr, *new_key = nullptr;
  hive.GetValue("ConfigPath", &new_path);
  hive.GetValue("ConfigKey", &new_key);
  // Both lengths are checked before either buffer is written, so an error changes nothing.
  if ((new_path && std::strlen(new_path) >= CFG_PATH_SIZE) ||
      (new_key && std::strlen(new_key) >= CFG_PATH_SIZE))
    return CFG_BADARG;
  if (new_path && *new_path) {
    Take(path, new_path);
    // The old key belonged to the old file; without a "ConfigKey" the new one is read from its
    // root.
    key[0] = 0;
  }
  if (new_key) Take(key, new_key);
  return 0;
}

int FindServerInitPathFrom(const CfgVarLookup& vars, char* path, char* key) {
  if (!path || !path[0] || !key) return CFG_BADARG;
  auto var = [&](const char* name, std::string* out) {
    char buf[CFG_PATH_SIZE];
    unsigned long size = sizeof buf;
    if (!vars || !vars(name, buf, &size) || !buf[0]) return false;
    *out = buf;
    return true;
  };
  try {
    std::string host, port;
    if (!var("HTTP_HOST", &host) && !var("SERVER_NAME", &host)) host = "*";
    if (!var("SERVER_PORT", &port)) port = "*";
    std::string map_key = AppendSectionToPath(std::string(key), "ServerMap");
    CConfigHive hive(path, map_key.c_str(), 1, CFG_READ, CFG_TYPE_UNDECIDED);
    if (hive.Status()) return CFG_NOTFOUND;
    std::string names[4] = {host + ":" + port, host + ":*", "*:" + port, "*:*"};
    // Host "www" and port "80" try "www:80", "www:*", "*:80" and "*:*". A part that is already "*"
    // makes some names equal, and these flags skip the repeats.
    bool use[4] = {true, port != "*", host != "*", host != "*" && port != "*"};
    for (int i = 0; i < 4; ++i) {
      const char* v;
      if (!use[i] || hive.GetValue(names[i].c_str(), &v) != 0 || !*v) continue;
      // The mapped value is a section below the given key, not a full key: "App" with the value
      // "site1" becomes "App\site1".
      std::string k = AppendSectionToPath(std::string(key), v);
      if (k.size() >= CFG_PATH_SIZE) return CFG_BADARG;
      std::memcpy(key, k.c_str(), k.size() + 1);
      return 0;
    }
    return CFG_NOTFOUND;
  } catch (const std::bad_alloc&) {
    return CFG_NOMEM;
  }
}
