// The test support library: what every test of the engine needs, in one
// place.
//   - Messages: Msg and MessageLog (a handler that records class, number,
//     group and text), CaptureNumbers/Seen for tests that want numbers only.
//   - Kernel records: KernelOptions (no exit on fatal errors, no banner, no
//     preferences file), StartKernel, the KernelTest fixture, and Kernel, an
//     RAII record with its own MessageLog (optionally after a layer's
//     registration list).
//   - Scratch folders: ScratchDir, a fresh folder under /tmp removed whole
//     (with everything below it) when it goes.
//   - Processes: RunChild (fork, run, report the exit status or 1000 + the
//     signal), ChildResult, Pipe (one-byte messages between processes).
//   - Descriptors: OpenDescriptors, and CheckDescriptorsAfterEachTest()
//     which makes every later test fail that ends with more descriptors
//     open than it began with.
#ifndef ZEL_TESTS_SUPPORT_SUPPORT_H
#define ZEL_TESTS_SUPPORT_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kernel/utl.h"

namespace zeltest {

// ---- messages ---------------------------------------------------------------

struct Msg {
  int cls;
  int number;
  std::string group, text;
};

// Records every message (class, number, group name and text) in the
// std::vector<Msg> passed as the handler argument.
void Capture(_GsvRec*, void* arg, MessageClass cls, int number, const char* group,
             const char* text);
// Records only the message numbers, in the std::vector<int> passed as the
// handler argument.
void CaptureNumbers(_GsvRec*, void* arg, MessageClass, int number, const char*, const char*);
// True when `number` is among the recorded numbers.
bool Seen(const std::vector<int>& numbers, int number);

// A recorded list of messages.
struct MessageLog {
  std::vector<Msg> msgs;
  bool Saw(int number) const;
  bool Saw(int cls, int number) const;
  // One line per message: "<class> <number> <text>".
  std::string Text() const;
  void Clear() { msgs.clear(); }
};

// ---- kernel records -----------------------------------------------------------

// The options of a test kernel record: a fatal error does not end the
// process, there is no banner or done line, and no preferences file is
// read. Messages go to `handler` (null: the default handler).
UtlInitOptions KernelOptions(MessageHandler handler = nullptr, void* arg = nullptr);
// Starts a test kernel record in *gsv; the result of UTL_init.
int StartKernel(_GsvRec** gsv, MessageHandler handler = nullptr, void* arg = nullptr);

// A fixture holding a test kernel record for each test.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  _GsvRec* gsv = nullptr;
};

// A kernel record whose messages are recorded in `log` (classes 1-4 only,
// unless `tweak` or the test changes the mask). `packages` is the
// registration list of the highest layer the test uses (null: the base
// layer's alone); `tweak` may change the options, argc/argv are the
// command line.
class Kernel {
 public:
  explicit Kernel(void (*packages)() = nullptr, const std::function<void(UtlInitOptions&)>& tweak = {},
                  int* argc = nullptr, char*** argv = nullptr);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  _GsvRec* gsv = nullptr;
  int rc = -99;  // result of UTL_init
  MessageLog log;
};

// ---- scratch folders -----------------------------------------------------------

// A fresh folder /tmp/<prefix>XXXXXX; removed with everything below it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "zeltest");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return dir; }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;
  std::string dir;  // empty when it could not be made
};

// Makes a fresh directory /tmp/<prefix>XXXXXX; empty when it cannot.
std::string MakeScratchDir(const std::string& prefix);
// Removes `dir` with everything in it; 0 when that worked.
int RemoveScratchDir(const std::string& dir);
// The bytes of a file ("" when it cannot be read).
std::string Slurp(const std::string& path);

// ---- processes ------------------------------------------------------------------

// Runs `body` in a child process (which ends with _exit, so the parent's
// test state and exit handlers are left alone). The child's exit status,
// or 1000 + the signal that ended it, or -1 when it could not be started.
int RunChild(const std::function<int()>& body);
// A child that reports what failed on standard error and exits 1, or 0.
int ChildResult(const std::string& err);

// One-byte messages between processes over a pipe.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe();
  ~Pipe();
  bool Send(char c) const;
  // The next byte, or 0 when none came within `ms` milliseconds.
  char Receive(int ms = 30000) const;
};

// ---- descriptors -------------------------------------------------------------------

// The descriptors this process has open.
std::set<int> OpenDescriptors();
// From now on every test that ends with a descriptor open that was not
// open when it began fails, naming the descriptor and its file. Returns
// true (so that it can initialise a variable); installing twice is
// harmless.
bool CheckDescriptorsAfterEachTest();

}  // namespace zeltest

#endif  // ZEL_TESTS_SUPPORT_SUPPORT_H
