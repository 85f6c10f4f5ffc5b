// Backend control and the backend client against the test backend
// (qsearch_test_backend) and small servers made here, all on 127.0.0.1.
#include "server/vredir/vsvc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "server/service/delivery.h"
#include "tests/server/host.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace {

using qstest::FreePort;

using zeltest::ScratchDir;

// A delivery record that collects what is written.
struct Collect {
  _VDelivery dlv{};
  std::string out;
  Collect() {
    dlv.name = "collect";
    dlv.Write = [](_VDelivery *d, const uchar *data, int len) {
      reinterpret_cast<Collect *>(d)->out.append(reinterpret_cast<const char *>(data), len);
      return 0;
    };
  }
};

bool ProcessGone(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

struct Control {
  ScratchDir dir{"vsvc"};
  int port = FreePort();
  std::string portText = std::to_string(port);
  VSvcControl ctl;
  explicit Control(bool files = true) {
    _VSvcControlInfo info{files ? dir.path().c_str() : nullptr, "127.0.0.1", "test backend",
                          QS_BACKEND, port, files ? 0 : 1};
    EXPECT_EQ(0, ctl.Init(&info));
  }
  int Start(int wait = 10000) {
    const char *args[] = {"-port", portText.c_str()};
    return ctl.Start(2, args, wait);
  }
  ~Control() {
    long pid = -1;
    if (FILE *f = fopen(ctl.PidFile().c_str(), "r")) {
      if (fscanf(f, "%ld", &pid) != 1) pid = -1;
      fclose(f);
    }
    if (pid > 0) ctl.Stop(5000);
  }
};

TEST(VSvcTest, StartRecordsThePidAndStopEndsAndReapsIt) {
  Control c;
  EXPECT_EQ(0, c.ctl.IsRunning(0));
  ASSERT_EQ(0, c.Start());
  EXPECT_EQ(c.dir.P("qsearch_test_backend" + c.portText + ".pid"), c.ctl.PidFile());
  EXPECT_FALSE(access(c.ctl.LockFile().c_str(), F_OK) == 0) << "the lock file outlives the start";
  pid_t pid = std::stoi(c.dir.Read("qsearch_test_backend" + c.portText + ".pid"));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(1, c.ctl.IsRunning(0));
  // A second start finds it running and starts nothing.
  EXPECT_EQ(0, c.Start());
  EXPECT_EQ(pid, std::stoi(c.dir.Read("qsearch_test_backend" + c.portText + ".pid")));
  ASSERT_EQ(0, c.ctl.Stop(5000));
  EXPECT_NE(0, access(c.ctl.PidFile().c_str(), F_OK));
  EXPECT_TRUE(ProcessGone(pid)) << "the backend is left running or as a zombie";
  EXPECT_EQ(0, c.ctl.IsRunning(0));
  EXPECT_EQ(-2, c.ctl.Stop(0)) << "nothing to stop";
}

TEST(VSvcTest, StalePidFileIsRewrittenAndStaleLockIsCleared) {
  Control c;
  // The id of a process that has ended.
  c.dir.Write("qsearch_test_backend" + c.portText + ".pid", "999999999\n");
  // A lock file left by a start that died long ago.
  std::string lock = c.ctl.LockFile();
  c.dir.Write("qsearch_test_backend" + c.portText + ".lck", "");
  timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(0, utimes(lock.c_str(), old));
  ASSERT_EQ(0, c.Start(5000));
  pid_t pid = std::stoi(c.dir.Read("qsearch_test_backend" + c.portText + ".pid"));
  EXPECT_NE(999999999, pid);
  EXPECT_NE(0, access(lock.c_str(), F_OK));
}

// The same with the lock dated ahead of the clock: the clock was set back
// after the start that left it died. It is cleared at once, not once the
// clock has caught up.
TEST(VSvcTest, StaleLockDatedAheadOfTheClockIsCleared) {
  struct Case {
    const char* what;
    time_t t;
  } cases[] = {{"an hour ahead", time(nullptr) + 3600},
               {"a year ahead", time(nullptr) + 365 * 86400},
               {"2446-05-10 22:38:55", time_t(15032385535)}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Control c;
    std::string lock = c.ctl.LockFile();
    c.dir.Write("qsearch_test_backend" + c.portText + ".lck", "");
    timeval ahead[2] = {{k.t, 0}, {k.t, 0}};
    ASSERT_EQ(0, utimes(lock.c_str(), ahead));
    ASSERT_EQ(0, c.Start(5000));
    EXPECT_EQ(1, c.ctl.IsRunning(0));
    EXPECT_NE(0, access(lock.c_str(), F_OK));
  }
}

TEST(VSvcTest, StartWhileAnotherStartHoldsTheLockStartsNothing) {
  Control c;
  c.dir.Write("qsearch_test_backend" + c.portText + ".lck", "");  // fresh: a start under way
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-2, c.Start(600));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_NE(0, access(c.ctl.PidFile().c_str(), F_OK));
  EXPECT_EQ(0, c.ctl.IsRunning(0));
}

// ---- pid and lock files against a killed start and lost power ---------------

// Ends the test backends that serve PORT (a start that died may leave one
// that nothing records; lost power would have ended it) and reaps those
// that are ours.
void EndBackendsOn(int port) {
  std::string arg = std::to_string(port);
  std::vector<pid_t> found;
  for (const auto &e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that ends meanwhile fails the read
    // (ESRCH), which a stream would throw on.
    std::string cmd;
    int fd = open((e.path() / "cmdline").c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, size_t(n));
    close(fd);
    std::vector<std::string> words;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      words.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    if (words.size() == 3 && words[0] == QS_BACKEND && words[1] == "-port" && words[2] == arg)
      found.push_back(pid_t(std::stol(name)));
  }
  for (pid_t pid : found) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);  // ours: reaped; else it goes to its parent
    for (int i = 0; i < 200 && !ProcessGone(pid); ++i) usleep(10000);
  }
}

// What a reader finds in the pid file: "" when there is none, "ok" when it
// holds a whole decimal id, else the torn text.
std::string PidFileState(const std::string &path) {
  std::ifstream f(path);
  if (!f) return "";
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  bool whole = text.size() > 1 && text.back() == '\n' &&
               text.find_first_not_of("0123456789") == text.size() - 1;
  return whole ? "ok" : "torn: [" + text + "]";
}

// The names left in the folder besides the pid file.
std::vector<std::string> Leftovers(const ScratchDir &d, const std::string &pidFile) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(d.path()))
    if (e.path() != pidFile) out.push_back(e.path().filename());
  return out;
}

// After whatever a start that died left, the next start works at once (a
// lock whose holder has ended is cleared without waiting for it to age),
// a backend answers, the pid file is whole or absent, and no lock or
// temporary file is left. When the dead start's backend is on record,
// Stop ends it; one it made and could not record yet (killed between the
// start and the record) still answers, and nothing can stop it but a hand.
void NextStartWorks(Control &c, bool recorded = true) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(0, c.Start(4000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(1, c.ctl.IsRunning(0));
  std::string pid = PidFileState(c.ctl.PidFile());
  EXPECT_TRUE(pid == "ok" || (!recorded && pid.empty())) << pid;
  EXPECT_EQ(std::vector<std::string>{}, Leftovers(c.dir, c.ctl.PidFile()));
  if (recorded) {
    EXPECT_EQ(0, c.ctl.Stop(500));
  } else {
    c.ctl.Stop(500);
  }
  EndBackendsOn(c.port);
  EXPECT_EQ(0, c.ctl.IsRunning(0));
}

// A backend that starts but does not answer on the port (its arguments
// name another one) is stopped again, with pid files or without: each
// failed forward starts one, so one left running would pile up with
// every request.
TEST(VSvcTest, StartThatDoesNotAnswerLeavesNoProcess) {
  for (bool files : {true, false}) {
    Control c(files);
    int other = FreePort();
    std::string otherText = std::to_string(other);
    const char *args[] = {"-port", otherText.c_str()};
    EXPECT_EQ(-2, c.ctl.Start(2, args, 1500)) << files;
    auto answers = [&] {
      int fd = qstest::HttpConnect(other);
      if (fd >= 0) close(fd);
      return fd >= 0;
    };
    bool up = answers();
    for (int i = 0; i < 100 && up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      up = answers();
    }
    EXPECT_FALSE(up) << "a backend left running, pid files: " << files;
    if (up) EndBackendsOn(other);
  }
}

TEST(VSvcFaults, StartKilledAtEachStepLeavesNoTornFileAndTheNextStartWorks) {
  // The backend a killed start made comes to this process, which reaps it.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  for (StepSite at : STEP_sites("vsvc.start")) {
    SCOPED_TRACE(STEP_name(at));
    Control c;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      zeltest::DieAtStep(at);
      c.Start(4000);
      _exit(3);  // not reached: the start dies at its step
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_NE("torn", PidFileState(c.ctl.PidFile()).substr(0, 4));
    if (at != StepSite::VSVC_START_LOCK_WRITTEN) {
      EXPECT_EQ(0, access(c.ctl.LockFile().c_str(), F_OK)) << "the dead start's lock is there";
    }
    NextStartWorks(c, at != StepSite::VSVC_START_STARTED && at != StepSite::VSVC_START_PID_WRITTEN);
  }
}

TEST(VSvcFaults, PowerLostAtEachStepLeavesOldOrNewPidFileAndTheNextStartWorks) {
  long steps;
  {
    Control c;
    zeltest::FaultFs f(c.dir.path());
    ASSERT_EQ(0, c.Start(4000));
    steps = f.Mutations();
    c.ctl.Stop(5000);
  }
  ASSERT_GT(steps, 4);
  for (long n = 1; n <= steps; ++n) {
    SCOPED_TRACE("power lost after mutating call " + std::to_string(n));
    Control c;
    c.dir.Write("qsearch_test_backend" + c.portText + ".pid", "999999999\n");  // the old record
    {
      zeltest::FaultFs f(c.dir.path());
      f.CrashAfter(n);
      c.Start(1000);
      f.PowerLoss();
    }
    // Lost power ends every process, this start's too, and the clock moves
    // on while the machine is down: a lock that survived names a start
    // that is gone (here it names this test, which lives on, so it is aged
    // instead).
    EndBackendsOn(c.port);
    timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    utimes(c.ctl.LockFile().c_str(), old);
    EXPECT_EQ("ok", PidFileState(c.ctl.PidFile())) << "the old id or the new one, whole";
    NextStartWorks(c);
  }
}

TEST(VSvcTest, ClientForwardsRequestsAndRelaysTheBody) {
  Control c;
  ASSERT_EQ(0, c.Start());
  ASSERT_EQ(0, VSvcHelperInit());
  const char *names[] = {"HTTP_USER_AGENT", "REMOTE_ADDR", "SKIPPED"};
  const char *values[] = {"agent/1", "127.0.0.1", nullptr};
  {
    Collect col;
    EXPECT_EQ(0, VSvcHelperCall("127.0.0.1", c.port, "GET", "/cgi-bin/qsearch", names, values, 3,
                                "a=1&b=x%26y", 2000, &col.dlv));
    EXPECT_NE(std::string::npos, col.out.find("backend: GET /cgi-bin/qsearch?a=1&b=x%26y HTTP/1.0"))
        << col.out;
    EXPECT_NE(std::string::npos, col.out.find("header: HTTP_USER_AGENT: agent/1"));
    EXPECT_NE(std::string::npos, col.out.find("header: Accept: */*"));
    EXPECT_EQ(std::string::npos, col.out.find("SKIPPED"));
    EXPECT_EQ(std::string::npos, col.out.find("HTTP/1.0 200 OK")) << "the header is relayed";
  }
  {
    Collect col;
    EXPECT_EQ(0, VSvcHelperCall(nullptr, c.port, "post", "/s", nullptr, nullptr, 0, "q=a+b",
                                2000, &col.dlv));
    EXPECT_NE(std::string::npos, col.out.find("backend: POST /s HTTP/1.0")) << col.out;
    EXPECT_NE(std::string::npos, col.out.find("Content-Length: 5"));
    EXPECT_NE(std::string::npos, col.out.find("body: q=a+b"));
  }
  {
    // A request far longer than any fixed buffer.
    Collect col;
    std::string q = "q=" + std::string(20000, 'x');
    EXPECT_EQ(0, VSvcHelperCall(nullptr, c.port, "GET", "/s", nullptr, nullptr, 0, q.c_str(),
                                2000, &col.dlv));
    EXPECT_NE(std::string::npos, col.out.find(q + " HTTP/1.0"));
  }
  _VSvcHelperExecArg none;
  none.port = FreePort();  // nothing listens
  Collect col;
  EXPECT_EQ(-2, VSvcHelperExec(&none, &col.dlv));
  EXPECT_EQ(-2, VSvcHelperExec(nullptr, &col.dlv));
  VSvcHelperCleanup();
}

// Script, query and header values come from the request: none of their
// bytes may end the request line or a header line early. Line breaks,
// blanks and other control bytes of the request line are escaped; a header
// whose value holds a line break is left out.
TEST(VSvcTest, RequestTextNeverBreaksTheRequestHead) {
  Control c;
  ASSERT_EQ(0, c.Start());
  ASSERT_EQ(0, VSvcHelperInit());
  struct Row {
    const char *script, *query, *agent;
    const char *line;   // the request line the backend read
    bool agent_sent;
  } rows[] = {
      {"/s", "a=1 HTTP/1.0\r\nX-Injected: q\r\n", "agent/1",
       "backend: GET /s?a=1%20HTTP/1.0%0D%0AX-Injected:%20q%0D%0A HTTP/1.0\n", true},
      {"/s x\n", "a=\t\x7f", "agent/1", "backend: GET /s%20x%0A?a=%09%7F HTTP/1.0\n", true},
      {"/s", "a=1", "agent\r\nX-Injected: h", "backend: GET /s?a=1 HTTP/1.0\n", false},
      {"/s", "a=1", "agent\nX-Injected: h", "backend: GET /s?a=1 HTTP/1.0\n", false},
      {"/s", "a=1", "agent\rX-Injected: h", "backend: GET /s?a=1 HTTP/1.0\n", false},
      {"/s", "a=%20b&c=d+e", "a b\tc", "backend: GET /s?a=%20b&c=d+e HTTP/1.0\n", true},
  };
  for (const Row &r : rows) {
    const char *names[] = {"HTTP_USER_AGENT", "REMOTE_ADDR"};
    const char *values[] = {r.agent, "127.0.0.1"};
    Collect col;
    EXPECT_EQ(0, VSvcHelperCall(nullptr, c.port, "GET", r.script, names, values, 2, r.query, 2000,
                                &col.dlv));
    EXPECT_EQ(0u, col.out.find(r.line)) << col.out;
    EXPECT_EQ(std::string::npos, col.out.find("header: X-Injected")) << col.out;
    EXPECT_EQ(r.agent_sent, col.out.find("header: HTTP_USER_AGENT: ") != std::string::npos) << col.out;
    EXPECT_NE(std::string::npos, col.out.find("header: REMOTE_ADDR: 127.0.0.1\n")) << col.out;
  }
  // A body may hold anything: it is sent as it is.
  Collect col;
  EXPECT_EQ(0, VSvcHelperCall(nullptr, c.port, "POST", "/s", nullptr, nullptr, 0, "a=1\r\nb",
                              2000, &col.dlv));
  EXPECT_NE(std::string::npos, col.out.find("body: a=1\r\nb\n")) << col.out;
  VSvcHelperCleanup();
}

// A server that answers one connection with the given pieces, pausing
// between them, and then (unless told to hang) closes.
struct OneShot {
  VTcpAllocator *alloc = VTcpAllocatorNew("oneshot");
  VSockServer *srv = nullptr;
  int port = FreePort();
  std::thread t;
  OneShot(std::vector<std::string> pieces, int hang_ms = 0) {
    EXPECT_EQ(VTCP_OK, VSockServerCreate(&srv, alloc, nullptr, port, 0));
    t = std::thread([this, pieces, hang_ms] {
      VSock *s = nullptr;
      if (VSockServerAccept(srv, &s, 5000) != VTCP_OK) return;
      for (const std::string &p : pieces) {
        VSockSend(s, p.data(), p.size(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      if (hang_ms) std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms));
      VSockDestroy(s);
    });
  }
  ~OneShot() {
    t.join();
    VSockServerDestroy(srv);
    VTcpAllocatorDelete(alloc);
  }
};

TEST(VSvcTest, HeaderEndIsFourLineBreakCharactersCountedAcrossChunks) {
  ASSERT_EQ(0, VSvcHelperInit());
  struct Row {
    std::vector<std::string> pieces;
    const char *body;
  } rows[] = {
      {{"HTTP/1.0 200 OK\r\n", "\r", "\nbody"}, "body"},
      {{"HTTP/1.0 200 OK\r\n\r\nhello"}, "hello"},
      // A pair of line feeds alone does not end it: four in a row do.
      {{"X\n\nnot yet\r\n\r\nafter"}, "after"},
      {{"HTTP/1.0 200 OK\r\n\r\n"}, ""},
  };
  for (const Row &r : rows) {
    OneShot server(r.pieces);
    Collect col;
    EXPECT_EQ(0, VSvcHelperCall(nullptr, server.port, "GET", "/", nullptr, nullptr, 0, "", 2000,
                                &col.dlv));
    EXPECT_EQ(r.body, col.out);
  }
  VSvcHelperCleanup();
}

TEST(VSvcTest, SilentBackendEndsTheCallAtTheIdleTimeout) {
  ASSERT_EQ(0, VSvcHelperInit());
  OneShot server({}, 1500);
  Collect col;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-2, VSvcHelperCall(nullptr, server.port, "GET", "/", nullptr, nullptr, 0, "", 300,
                               &col.dlv));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1400));
  VSvcHelperCleanup();
}

}  // namespace
