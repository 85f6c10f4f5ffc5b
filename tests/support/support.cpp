// The test support library (contract in support.h).
#include "tests/support/support.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zeltest {

// Starts engine kernels whose messages land in a vector, and gives tests scratch folders, forked
// children, pipes and a check for leaked descriptors. A handler's arg must point at the vector
// type it casts to: Msg records here, plain numbers in CaptureNumbers. Kernel passes its own log
// this way, so messages from start-up on can be searched with Saw() or printed with Text().
// Failures come back as values such as -1, an empty string or 0, which the calling test has to
// check.
void Capture(_GsvRec*, void* arg, MessageClass cls, int number, const char* group,
             const char* text) {
  static_cast<std::vector<Msg>*>(arg)->push_back({cls, number, group ? group : "", text ? text : ""});
}

void CaptureNumbers(_GsvRec*, void* arg, MessageClass, int number, const char*, const char*) {
  static_cast<std::vector<int>*>(arg)->push_back(number);
}

bool Seen(const std::vector<int>& numbers, int number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

bool MessageLog::Saw(int number) const {
  for (const Msg& m : msgs)
    if (m.number == number) return true;
  return false;
}

bool MessageLog::Saw(int cls, int number) const {
  for (const Msg& m : msgs)
    if (m.cls == cls && m.number == number) return true;
  return false;
}

std::string MessageLog::Text() const {
  std::string s;
  for (const Msg& m : msgs) s += std::to_string(m.cls) + " " + std::to_string(m.number) + " " + m.text + "\n";
  return s;
}

UtlInitOptions KernelOptions(MessageHandler handler, void* arg) {
  UtlInitOptions o{};
  o.debug = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
  o.skip_prefs = 1;
  o.msg_handler = handler;
  o.msg_handler_arg = arg;
  return o;
}

int StartKernel(_GsvRec** gsv, MessageHandler handler, void* arg) {
  UtlInitOptions o = KernelOptions(handler, arg);
  return UTL_init(gsv, nullptr, nullptr, nullptr, &o);
}

void KernelTest::SetUp() { ASSERT_GE(StartKernel(&gsv), 0); }
void KernelTest::TearDown() { UTL_destroy(gsv, 1); }

// The handler is set before tweak runs, so tweak may replace it; packages runs before UTL_init. A
// failed start is only kept in rc, for the test to assert on.
Kernel::Kernel(void (*packages)(), const std::function<void(UtlInitOptions&)>& tweak, int* argc,
               char*** argv) {
  UtlInitOptions o = KernelOptions(Capture, &log.msgs);
  if (tweak) tweak(o);
  if (packages) packages();
  rc = UTL_init(&gsv, argc, argv, nullptr, &o);
}

Kernel::~Kernel() {
  if (gsv) UTL_destroy(gsv, 1);
}

std::string MakeScratchDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the six X's in place, so path itself is the result. A
  // failure gives "", which RemoveScratchDir takes as nothing to remove.
  std::string path = "/tmp/" + prefix + "XXXXXX";
  return mkdtemp(path.data()) ? path : std::string();
}

int RemoveScratchDir(const std::string& dir) {
  std::error_code ec;
  if (dir.empty()) return 0;
  std::filesystem::remove_all(dir, ec);
  return ec ? -1 : 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScratchDir::ScratchDir(const std::string& prefix) : dir(MakeScratchDir(prefix)) {}
ScratchDir::~ScratchDir() { RemoveScratchDir(dir); }
void ScratchDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream f(P(name), std::ios::binary);
  f << text;
}
std::string ScratchDir::Read(const std::string& name) const { return Slurp(P(name)); }

int RunChild(const std::function<int()>& body) {
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Stays 100 when body throws, so an exception shows up as an exit code and never unwinds into
    // the child's copy of the test runner.
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    // Skips exit handlers and static destructors, which belong to the parent. Stdio buffers are
    // not flushed either, so body must flush what it prints to stdout.
    _exit(code);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  // An exit status is at most 255, so signals from 1000 up cannot be confused with one: SIGKILL
  // (9) gives 1009.
  if (WIFSIGNALED(st)) return 1000 + WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int ChildResult(const std::string& err) {
  if (err.empty()) return 0;
  std::fprintf(stderr, "child %d: %s\n", (int)getpid(), err.c_str());
  return 1;
}

Pipe::Pipe() {
  if (pipe(fd) != 0) fd[0] = fd[1] = -1;
}
Pipe::~Pipe() {
  for (int f : fd)
    if (f >= 0) close(f);
}
bool Pipe::Send(char c) const { return write(fd[1], &c, 1) == 1; }
char Pipe::Receive(int ms) const {
  pollfd p{fd[0], POLLIN, 0};
  // A timeout, an error and a closed writing end all give 0, so a sent '\0' cannot be told from
  // them. A negative ms waits without limit.
  if (poll(&p, 1, ms) != 1) return 0;
  char c = 0;
  return read(fd[0], &c, 1) == 1 ? c : 0;
}

std::set<int> OpenDescriptors() {
  std::set<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != self) out.insert(std::atoi(e->d_name));
  closedir(d);
  return out;
}

namespace {

std::string FileOf(int fd) {
  char link[64], target[512] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string("?");
}

class DescriptorCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = OpenDescriptors(); }
  // Runs after the fixture object is destroyed, so descriptors its members close do not count as
  // leaks.
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (int fd : OpenDescriptors())
      if (!before_.count(fd)) ADD_FAILURE() << "descriptor " << fd << " (" << FileOf(fd) << ") left open";
  }
  std::set<int> before_;
};

}  // namespace

bool CheckDescriptorsAfterEachTest() {
  // A second listener would report each leak twice. The listener list owns the object and deletes
  // it.
  static bool installed = false;
  if (!installed) {
    installed = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorCheck);
  }
  return true;
}

}  // namespace zeltest
