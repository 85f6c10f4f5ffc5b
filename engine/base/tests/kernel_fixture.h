// Test helpers shared by the kernel tests: the options a test kernel record
// starts with, a fixture holding such a record, message handlers that
// record what they are given, and scratch directories under /tmp.
#ifndef ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H
#define ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/kernel/utl.h"

namespace zeltest {

// One recorded message.
struct Msg {
  int cls;
  int number;
  std::string group, text;
};

// Records every message (class, number, group name and text) in the
// std::vector<Msg> passed as the handler argument.
inline void Capture(_GsvRec*, void* arg, MessageClass cls, int number, const char* group,
                    const char* text) {
  static_cast<std::vector<Msg>*>(arg)->push_back(
      {cls, number, group ? group : "", text ? text : ""});
}

// Records only the message numbers, in the std::vector<int> passed as the
// handler argument.
inline void CaptureNumbers(_GsvRec*, void* arg, MessageClass, int number, const char*,
                           const char*) {
  static_cast<std::vector<int>*>(arg)->push_back(number);
}

// True when `number` is among the recorded numbers.
inline bool Seen(const std::vector<int>& numbers, int number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// The options of a test kernel record: a fatal error does not end the
// process, there is no banner or done line, and no preferences file is
// read.  Messages go to `handler` (null: the default handler).
inline UtlInitOptions KernelOptions(MessageHandler handler = nullptr, void* arg = nullptr) {
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  o.msg_handler = handler;
  o.msg_handler_arg = arg;
  return o;
}

// Starts a test kernel record in *gsv; the result of UTL_init.
inline int StartKernel(_GsvRec** gsv, MessageHandler handler = nullptr, void* arg = nullptr) {
  UtlInitOptions o = KernelOptions(handler, arg);
  return UTL_init(gsv, nullptr, nullptr, nullptr, &o);
}

// A fixture holding a test kernel record for each test.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(StartKernel(&gsv), 0); }
  void TearDown() override { UTL_destroy(gsv, 1); }
  _GsvRec* gsv = nullptr;
};

// Makes a fresh directory /tmp/<prefix>XXXXXX; empty when it cannot.
inline std::string MakeScratchDir(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

// Removes `dir` with everything in it; 0 when that worked.
inline int RemoveScratchDir(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str());
}

}  // namespace zeltest

#endif  // ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H
