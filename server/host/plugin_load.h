// Loading the plug-in's shared object and finding its service function;
// shared by the host programs.
#ifndef ZEL_SERVER_HOST_PLUGIN_LOAD_H
#define ZEL_SERVER_HOST_PLUGIN_LOAD_H

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/nsapi/nsapi.h"

namespace qshost {

struct Plugin {
  void* handle = nullptr;
  ServiceFunction service = nullptr;
};

// Loads `file` and finds "KorvelCardaSearch"; prints what failed on
// standard error (as `prog`: ...) and returns false.
inline bool LoadPlugin(const char* prog, const std::string& file, Plugin* out) {
  out->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!out->handle) {
    std::fprintf(stderr, "%s: %s\n", prog, dlerror());
    return false;
  }
  out->service = reinterpret_cast<ServiceFunction>(dlsym(out->handle, "KorvelCardaSearch"));
  if (!out->service) {
    std::fprintf(stderr, "%s: %s: no KorvelCardaSearch\n", prog, file.c_str());
    dlclose(out->handle);
    out->handle = nullptr;
    return false;
  }
  return true;
}

// "name=value" into its two halves; false without "=" or with an empty name.
inline bool SplitPair(const std::string& s, std::string* name, std::string* value) {
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = s.substr(0, eq);
  *value = s.substr(eq + 1);
  return true;
}

}  // namespace qshost

#endif  // ZEL_SERVER_HOST_PLUGIN_LOAD_H
