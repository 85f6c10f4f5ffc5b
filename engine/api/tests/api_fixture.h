// Helpers of the interface tests: a creation record over the build's
// install tree with a message callback that records what it is shown, and
// scratch directories.
#ifndef ZEL_ENGINE_API_TESTS_API_FIXTURE_H
#define ZEL_ENGINE_API_TESTS_API_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_engine.h"

namespace apitest {

const std::string kInstall = ZEL_BUILD_INSTALL_DIR;

struct Shown {
  uint16_t level;
  int code;
  std::string text;
};

// What the message callback saw, and an optional action run inside it.
struct Sink {
  std::vector<Shown> shown;
  std::function<void()> inside;
};

inline int OnMessage(intptr_t arg, intptr_t rec) {
  auto* sink = reinterpret_cast<Sink*>(arg);
  auto* m = reinterpret_cast<const _ZelMessageCBArg*>(rec);
  sink->shown.push_back({m->level, m->code, m->text ? m->text : ""});
  if (sink->inside) {
    auto fn = std::move(sink->inside);
    sink->inside = nullptr;
    fn();
  }
  return 0;
}

// A creation record with the install tree as home and `sink` as the
// message callback.
inline _ZelSessionNewArg NewArg(Sink* sink, const char* home = nullptr) {
  _ZelSessionNewArg a{};
  ZelRecInit(&a);
  a.home = home ? home : kInstall.c_str();
  a.msg_cb = reinterpret_cast<ZelAnyFn>(OnMessage);
  a.msg_cb_arg = sink;
  return a;
}

inline _ZelSessionSpawnArg SpawnArg() {
  _ZelSessionSpawnArg a{};
  ZelRecInit(&a);
  return a;
}

inline _ZelSessionGetInfoArg InfoArg() {
  _ZelSessionGetInfoArg a{};
  ZelRecInit(&a);
  return a;
}

// The test process. Scratch folders are named after it: one that a forked
// child makes and never removes (the crash tests kill their children at a
// step, with an engine and its folder inside) is removed when the test
// process ends.
inline const pid_t kTestPid = getpid();

inline std::string ScratchPrefix() { return "zelapi" + std::to_string(kTestPid) + "-"; }

struct ScratchReaper {
  ~ScratchReaper() {
    if (getpid() != kTestPid) return;
    std::error_code ec;
    const std::string prefix = ScratchPrefix();
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) left.push_back(e.path());
    for (const auto& p : left) std::filesystem::remove_all(p, ec);
  }
};
inline ScratchReaper scratch_reaper;

// A fresh directory under /tmp, removed with everything in it.
struct Scratch {
  std::string dir;
  Scratch() {
    std::string tmpl = "/tmp/" + ScratchPrefix() + "XXXXXX";
    if (mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  std::string Read(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace apitest

#endif  // ZEL_ENGINE_API_TESTS_API_FIXTURE_H
