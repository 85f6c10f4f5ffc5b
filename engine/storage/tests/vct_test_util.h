// Shared set-up of the container tests: a kernel record whose messages are
// captured, a scratch directory, and small file helpers.
#ifndef ZEL_STORAGE_TESTS_VCT_TEST_UTIL_H
#define ZEL_STORAGE_TESTS_VCT_TEST_UTIL_H

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/vct.h"
#include "tests/support/support.h"

using CapturedMsg = zeltest::Msg;

inline std::vector<CapturedMsg> &captured() {
  static std::vector<CapturedMsg> v;
  return v;
}

inline void capture_handler(_GsvRec *gsv, void *, MessageClass cls, int number,
                            const char *group, const char *text) {
  zeltest::Capture(gsv, &captured(), cls, number, group, text);
}

// True when a message with `number` was captured (and its text contains
// `part`, when given).
inline bool saw(int number, const std::string &part = "") {
  for (auto &m : captured())
    if (m.number == number && m.text.find(part) != std::string::npos)
      return true;
  return false;
}

struct Kernel {
  _GsvRec *gsv = nullptr;
  explicit Kernel(int max_files = 0, int pages = 0) {
    UtlInitOptions o{};
    o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
    o.max_files = max_files;
    o.cache_pages = pages;
    o.skip_prefs = 1;
    o.msg_handler = capture_handler;
    captured().clear();
    // Containers alone: no catalogue reader, so messages keep their
    // built-in texts.
    ZelBasePackages();
    VCT_register_package();
    UTL_init(&gsv, nullptr, nullptr, nullptr, &o);
  }
  ~Kernel() {
    if (gsv) UTL_destroy(gsv, 0);
  }
};

// A scratch folder of the support library (removed whole), under the
// names these tests use.
struct ScratchDir : zeltest::ScratchDir {
  ScratchDir() : zeltest::ScratchDir("zelvct") {}
  const std::string &path = dir;
  std::string file(const std::string &name) const { return P(name); }
};

inline std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write((const char *)b.data(), (std::streamsize)b.size());
}

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
inline uint16_t le16(const std::vector<uint8_t> &b, size_t at) {
  return (uint16_t)(b[at] | (b[at + 1] << 8));
}

// Number of descriptors this process has open.
inline int open_fds() { return int(zeltest::OpenDescriptors().size()); }

#endif
