// The redirect component through the host and the real plug-in, against
// the test backend (qsearch_test_backend) on 127.0.0.1: forwarding GET and
// POST requests, starting the backend when it is down, the Server*
// commands, bounded waits on a backend that never answers, and no process
// or descriptor left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/host.h"
#include "tests/support/support.h"

extern char **environ;

namespace {

using qstest::FreePort;

using qstest::HostProcess;
using qstest::HttpConnect;
using qstest::HttpGet;
using qstest::HttpRead;
using qstest::HttpReader;
using qstest::HttpResponse;
using qstest::HttpSend;
using zeltest::ScratchDir;

bool Has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// A field of /proc/PID/status ("Threads"), or -1.
long Status(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

int CountFds(pid_t pid) {
  int n = 0;
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The process is gone: neither running nor a zombie.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return !in.good();
}

class Redirect : public ::testing::Test {
 protected:
  ScratchDir dir{"qsredir"};
  int port = FreePort();
  std::unique_ptr<HostProcess> host;

  void StartHost(const std::string &extra = "") {
    std::string cfg = "[Common]\ncharmap = 8859\n[KVAPP\\2.0.0]\nTitle=Redirect\n"
                      "redirHost=127.0.0.1\nredirPort=" + std::to_string(port) +
                      "\nredirServiceTmpDir=" + dir.path() +
                      "\nredirServiceProg=" QS_BACKEND "\nredirServiceArgs=-port=" +
                      std::to_string(port) + "\nredirServiceWaitTime=5000\n" + extra;
    int n = 1;
    for (const char *a : {"fwd", "ServerStart", "ServerStop", "ServerInfo"})
      cfg += "[KVAPP\\2.0.0\\Actions(" + std::to_string(n++) + ")]\nname=" + a + "\nspec=redir\n";
    cfg += "[KVAPP\\2.0.0\\Components(1)]\nname=redir\nspec=vredir\n";
    dir.Write("t.ini", cfg);
    host = std::make_unique<HostProcess>(
        QS_HOST,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--plugin", QS_PLUGIN, "--param",
                                 "configPath=" + dir.P("t.ini")},
        dir.P("host.err"));
    ASSERT_GT(host->port(), 0) << host->first_line();
  }
  std::string PidFile() { return dir.P("qsearch_test_backend" + std::to_string(port) + ".pid"); }
  pid_t BackendPid() {
    std::ifstream in(PidFile());
    long pid = -1;
    in >> pid;
    return in ? pid_t(pid) : -1;
  }
  void TearDown() override {
    if (host) {
      pid_t b = BackendPid();
      if (b > 0) HttpGet(host->port(), "/qsearch?action=ServerStop");
      if (b > 0 && !Gone(b)) kill(b, SIGTERM);  // commands were not the client's
      EXPECT_EQ(0, host->Stop());
    }
  }
};

TEST_F(Redirect, ForwardStartsTheBackendAndServerCommandsControlIt) {
  StartHost("redirServiceControl=YES\n");
  // Down at first: the plug-in starts it, records its pid, and forwards.
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=fwd&q=a%26b",
                           "User-Agent: agent/1\r\n");
  EXPECT_TRUE(Has(r.body, "backend: GET /qsearch?action=fwd&q=a%26b HTTP/1.0\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "header: HTTP_USER_AGENT: agent/1\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "header: QUERY_STRING: action=fwd&q=a%26b\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "header: REQUEST_METHOD: GET\n")) << r.body;
  EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
  pid_t pid = BackendPid();
  ASSERT_GT(pid, 0);

  r = HttpGet(host->port(), "/qsearch?action=ServerInfo");
  EXPECT_TRUE(Has(r.body, "Server is currently Started")) << r.body;
  r = HttpGet(host->port(), "/qsearch?action=ServerStart");
  EXPECT_TRUE(Has(r.body, "Failed in Starting Server")) << "it runs already: " << r.body;
  r = HttpGet(host->port(), "/qsearch?action=ServerStop");
  EXPECT_TRUE(Has(r.body, "Successfully Stopped Server")) << r.body;
  EXPECT_NE(0, access(PidFile().c_str(), F_OK));
  EXPECT_TRUE(Gone(pid)) << "the backend is left running or as a zombie";
  r = HttpGet(host->port(), "/qsearch?action=ServerInfo");
  EXPECT_TRUE(Has(r.body, "Server is currently Stopped")) << r.body;
  r = HttpGet(host->port(), "/qsearch?action=ServerStop");
  EXPECT_TRUE(Has(r.body, "Failed in Stopping Server")) << r.body;

  // A start through the command, then no descriptor of the host leaks
  // over further cycles.
  r = HttpGet(host->port(), "/qsearch?action=ServerStart");
  EXPECT_TRUE(Has(r.body, "Successfully Started Server")) << r.body;
  HttpGet(host->port(), "/qsearch?action=ServerStop");
  // A connection may still be closing when the count is taken: the
  // fewest descriptors seen over a moment.
  auto settled = [&] {
    int n = CountFds(host->pid());
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = std::min(n, CountFds(host->pid()));
    }
    return n;
  };
  int fds = settled();
  for (int i = 0; i < 3; ++i) {
    HttpGet(host->port(), "/qsearch?action=ServerStart");
    HttpGet(host->port(), "/qsearch?action=fwd&x=1");
    HttpGet(host->port(), "/qsearch?action=ServerStop");
  }
  int now = CountFds(host->pid());
  for (int i = 0; i < 50 && now > fds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = CountFds(host->pid());
  }
  EXPECT_LE(now, fds) << "descriptors left open by the start and stop cycles";
}

// Without "redirServiceControl=YES" no client starts or stops the backend,
// from whatever address (behind a proxy every client is on the loopback
// one): the commands are forwarded as any request, and the backend a
// failed forward started keeps running.
TEST_F(Redirect, CommandsNeedTheConfigurationsYes) {
  StartHost();
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=fwd");
  EXPECT_TRUE(Has(r.body, "backend: GET /qsearch?action=fwd HTTP/1.0\n")) << r.body;
  pid_t pid = BackendPid();
  ASSERT_GT(pid, 0);
  for (const char *command : {"ServerStop", "ServerInfo", "ServerStart"}) {
    r = HttpGet(host->port(), std::string("/qsearch?action=") + command);
    EXPECT_TRUE(Has(r.body, std::string("backend: GET /qsearch?action=") + command)) << r.body;
    for (const char *answer : {"Successfully", "Failed in", "Server is currently"})
      EXPECT_FALSE(Has(r.body, answer)) << command << ": " << r.body;
  }
  EXPECT_FALSE(Gone(pid));
  EXPECT_EQ(pid, BackendPid());
}

TEST_F(Redirect, PostFieldsArriveEscapedOnePairEach) {
  StartHost("redirServiceControl=YES\n");
  ASSERT_TRUE(Has(HttpGet(host->port(), "/qsearch?action=ServerStart").body, "Successfully"));
  std::string body = "action=fwd&v=a%26b%3Dc&w=%25&x=a+b&y=%0D%0AGET+/evil+HTTP/1.0";
  int fd = HttpConnect(host->port());
  ASSERT_GE(fd, 0);
  HttpSend(fd, "POST /qsearch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  HttpReader in(fd);
  HttpResponse r = HttpRead(in);
  close(fd);
  EXPECT_TRUE(Has(r.body, "backend: POST /qsearch HTTP/1.0\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "body: action=fwd&v=a%26b%3Dc&w=%25&x=a+b&y=%0D%0AGET+%2Fevil+HTTP%2F1.0&\n"))
      << r.body;
  EXPECT_FALSE(Has(r.body, "backend: GET /evil")) << r.body;

  // A form posted to an address with a query of its own: the posted fields
  // are the body, and the address keeps its query.
  body = "action=fwd&q=apple+pie";
  fd = HttpConnect(host->port());
  ASSERT_GE(fd, 0);
  HttpSend(fd, "POST /qsearch?lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  HttpReader in2(fd);
  r = HttpRead(in2);
  close(fd);
  EXPECT_TRUE(Has(r.body, "backend: POST /qsearch?lang=en HTTP/1.0\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "Content-Length: 23\n")) << r.body;
  EXPECT_TRUE(Has(r.body, "body: action=fwd&q=apple+pie&\n")) << r.body;
}

// Every action that holds the redirect component has an instance of it:
// one action whose set-up fails after its redirect was made (here: a
// component that cannot be loaded) takes nothing from the others, whose
// forwards go on working, before and after it.
TEST_F(Redirect, ActionThatFailsItsSetUpLeavesTheOtherForwardsWorking) {
  StartHost("redirServiceControl=YES\n[KVAPP\\2.0.0\\Actions(5)]\nname=broken\n"
            "spec=redir, nosuchdriver\n");
  ASSERT_TRUE(Has(HttpGet(host->port(), "/qsearch?action=ServerStart").body, "Successfully"));
  HttpResponse r = HttpGet(host->port(), "/qsearch?action=fwd&n=1");
  EXPECT_TRUE(Has(r.body, "backend: GET /qsearch?action=fwd&n=1 HTTP/1.0\n")) << r.body;
  for (int i = 0; i < 2; ++i) {
    r = HttpGet(host->port(), "/qsearch?action=broken");
    EXPECT_TRUE(Has(r.body, "Failed in loading driver (nosuchdriver)")) << r.body;
    r = HttpGet(host->port(), "/qsearch?action=fwd&n=2");
    EXPECT_TRUE(Has(r.body, "backend: GET /qsearch?action=fwd&n=2 HTTP/1.0\n")) << r.body;
    EXPECT_FALSE(Has(r.body, "<h3>")) << r.body;
  }
}

// What the client sent never ends a line of the forwarded request early.
// The host refuses such requests itself, but a server may hand on a raw
// query with blanks or a folded header with its line break (qsearch_run
// does): the query is escaped in the request line, and a header whose
// value holds a line break is not forwarded.
TEST_F(Redirect, ClientTextStaysInsideItsLineOfTheForwardedRequest) {
  StartHost("redirServiceControl=YES\n");
  ASSERT_TRUE(Has(HttpGet(host->port(), "/qsearch?action=ServerStart").body, "Successfully"));
  std::string out = dir.P("run.out");
  std::vector<std::string> args = {QS_RUN, "--plugin", QS_PLUGIN, "--param",
                                   "configPath=" + dir.P("t.ini"), "--query",
                                   "action=fwd&q=a HTTP/1.0\r\nX-Injected: query\r\n", "--header",
                                   "user-agent=agent/1\r\nX-Injected: header"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, QS_RUN, &fa, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&fa);
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::string body = dir.Read("run.out");
  EXPECT_TRUE(Has(body, "backend: GET /qsearch?action=fwd&q=a%20HTTP/1.0%0D%0AX-Injected:%20query%0D%0A "
                        "HTTP/1.0\n"))
      << body;
  EXPECT_FALSE(Has(body, "header: X-Injected")) << body;
  EXPECT_FALSE(Has(body, "header: HTTP_USER_AGENT")) << body;
  EXPECT_TRUE(Has(body, "header: REQUEST_METHOD: GET\n")) << body;
}

TEST_F(Redirect, SilentBackendEndsEveryRequestWithinTheIdleTimeout) {
  // A backend that accepts and never answers, started here.
  std::string portArg = "-port=" + std::to_string(port);
  const char *argv[] = {QS_BACKEND, "-hang", portArg.c_str(), nullptr};
  pid_t backend;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(0, posix_spawn(&backend, QS_BACKEND, &fa, nullptr, const_cast<char **>(argv), environ));
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 100 && HttpConnect(port) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StartHost("redirIdleTimeout=1000\n");
  long idle_threads = Status(host->pid(), "Threads");

  constexpr int kRequests = 50;
  std::vector<std::string> bodies(kRequests);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&, i] { bodies[i] = HttpGet(host->port(), "/qsearch?action=fwd").body; });
  for (auto &t : clients) t.join();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(8));
  for (const std::string &b : bodies) EXPECT_TRUE(Has(b, "Failed to forward request")) << b;
  // The host's connection threads end with their connections.
  long threads = -1;
  for (int i = 0; i < 100; ++i) {
    threads = Status(host->pid(), "Threads");
    if (threads <= idle_threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(threads, idle_threads);
  kill(backend, SIGINT);
  int st;
  waitpid(backend, &st, 0);
}

}  // namespace
