// Keeps the documentation tools inside the scratch folder while a harness
// runs them. Their titles, book and node files name the pages they write,
// so an input naming "/d" or "../../d" would have them write there: on the
// machine that fuzzes them, anywhere. The harness executables of those
// tools are linked with --wrap for every call that makes or removes a
// name, and while a Confine scope is open each such call is refused
// (EACCES) unless the folder it acts in lies inside the scratch folder,
// links resolved. Outside a scope the calls pass through unchanged.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fuzz/confine/confine.h"

namespace zelfuzz {
namespace {

std::string g_root;  // the scratch folder, resolved; empty: not confined

// Whether `path` names an entry whose folder lies inside the root.
bool Inside(const char* path) {
  if (!path || !*path) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return true;  // the call fails by itself
  std::string r = real;
  return r == g_root || r.compare(0, g_root.size() + 1, g_root + "/") == 0;
}

bool Refused(const char* path) {
  if (g_root.empty() || Inside(path)) return false;
  errno = EACCES;
  return true;
}

}  // namespace

Confine::Confine(const std::string& root) {
  char real[PATH_MAX];
  g_root = realpath(root.c_str(), real) ? real : root;
}

Confine::~Confine() { g_root.clear(); }

}  // namespace zelfuzz

extern "C" {
int __real_mkdir(const char*, mode_t);
int __real_rename(const char*, const char*);
int __real_symlink(const char*, const char*);
int __real_unlink(const char*);
int __real_mkstemp(char*);

int __wrap_mkdir(const char* path, mode_t mode) {
  return zelfuzz::Refused(path) ? -1 : __real_mkdir(path, mode);
}
int __wrap_rename(const char* from, const char* to) {
  return zelfuzz::Refused(from) || zelfuzz::Refused(to) ? -1 : __real_rename(from, to);
}
int __wrap_symlink(const char* target, const char* path) {
  return zelfuzz::Refused(path) ? -1 : __real_symlink(target, path);
}
int __wrap_unlink(const char* path) { return zelfuzz::Refused(path) ? -1 : __real_unlink(path); }
int __wrap_mkstemp(char* templ) { return zelfuzz::Refused(templ) ? -1 : __real_mkstemp(templ); }
}
