// Helpers shared by the fuzz harnesses: confined configuration reads, a
// quiet kernel record, a scratch folder for the files a harness writes,
// and writing an input to a file.
// The scratch folder is made once per process (in /dev/shm, else /tmp) and
// removed with
// everything in it when the process ends normally.
#ifndef ZEL_FUZZ_FUZZ_UTIL_H
#define ZEL_FUZZ_FUZZ_UTIL_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/base/config/cdb.h"
#include "engine/base/kernel/utl.h"

namespace zelfuzz {

// Every configuration read of a harness is confined: $INCLUDE, $CPP and
// $USAGE stay beside the file read and $SYSTEM runs nothing, whichever
// package reads (preferences, database descriptors, ...).
inline const bool kConfined = (CDB_confine_all(1), true);

// A short PATH: a kernel record's start looks for the install tree and
// older layouts in every PATH folder, and harnesses that start one per
// input would spend most of their time there. No harness runs a program.
inline const bool kShortPath = (setenv("PATH", "/usr/bin:/bin", 1), true);

// Drops every message: fuzzed input makes many, and they are expected.
inline void Quiet(_GsvRec*, void*, MessageClass, int, const char*, const char*) {}

// Options of a harness's kernel record: no exit on fatal errors, no banner,
// no preferences, messages dropped, the build's install tree as home, and
// a small block cache (quick to start, and its pages get replaced).
inline UtlInitOptions KernelOptions() {
  UtlInitOptions o{};
  o.cache_pages = 64;
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  o.common = ZEL_BUILD_INSTALL_DIR;
  o.msg_handler = Quiet;
  return o;
}

// A kernel record started with KernelOptions, with every package of the
// engine registered, and ended with the scope.
class Kernel {
 public:
  Kernel() {
    ZelApiPackages();
    UtlInitOptions o = KernelOptions();
    if (UTL_init(&gsv_, nullptr, nullptr, nullptr, &o) < 0) gsv_ = nullptr;
  }
  ~Kernel() {
    if (gsv_) UTL_destroy(gsv_, 1);
  }
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  _GsvRec* gsv() const { return gsv_; }

 private:
  _GsvRec* gsv_ = nullptr;
};

// The process's scratch folder (made on first use; aborts when it cannot).
inline const std::string& ScratchDir() {
  // In memory where the machine has such a folder: the engine syncs the
  // files it commits, and a sync to disk per input would slow fuzzing.
  static const std::string dir = [] {
    std::string path = "/dev/shm/zelfuzz-XXXXXX";
    if (!mkdtemp(path.data())) {
      path = "/tmp/zelfuzz-XXXXXX";
      if (!mkdtemp(path.data())) std::abort();
    }
    return path;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover;
  return dir;
}

// A path `name` inside the scratch folder.
inline std::string ScratchPath(const std::string& name) { return ScratchDir() + "/" + name; }

// Empties the scratch folder (the folder itself stays).
inline void ClearScratch() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ScratchDir(), ec))
    std::filesystem::remove_all(e.path(), ec);
}

// Writes `size` bytes at `data` to `path`; true when all were written.
inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace zelfuzz

#endif  // ZEL_FUZZ_FUZZ_UTIL_H
