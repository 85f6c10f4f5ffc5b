// The web host in tests: HostProcess starts qsearch_host over a plug-in on
// 127.0.0.1 port 0 and reads the port from its first line; stopping it
// sends SIGTERM to that child only and expects exit status 0 (a leak report
// of the sanitizers fails it). Http* are a plain socket client that sends
// bytes as given and reads one response (Content-Length, chunked, or up to
// the close).
#ifndef ZEL_TESTS_SERVER_HOST_H
#define ZEL_TESTS_SERVER_HOST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace qstest {

// ---- a socket client ----------------------------------------------------------

struct HttpResponse {
  int status = 0;  // 0: no status line came
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_lines;       // as received
  std::string body;
  bool closed = false;  // the server closed the connection
};

// A port of 127.0.0.1 that nothing holds right now (for a backend a test
// starts itself). It is taken below the range the system hands out for
// outgoing connections (32768 up, by default): a port from that range
// could become the local port of any client connection of the tests
// running beside this one before the backend binds it, and the backend
// would then never come up.
inline int FreePort() {
  static unsigned next = 0;
  unsigned start = (static_cast<unsigned>(getpid()) * 7919u + next++ * 104729u) % 12000u;
  for (unsigned i = 0; i < 12000u; i++) {
    int port = 20000 + static_cast<int>((start + i) % 12000u);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (ok) return port;
  }
  return 0;
}

// A connection to 127.0.0.1:port; from `from` (another loopback address,
// as a second client machine) when given.
inline int HttpConnect(int port, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool HttpSend(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads from fd into buf until `more` says stop; false at the end of input
// or after `ms` milliseconds without bytes.
class HttpReader {
 public:
  explicit HttpReader(int fd, int ms = 20000) : fd_(fd), ms_(ms) {}
  // The next line without its CRLF; false when none came.
  bool Line(std::string* line) {
    for (;;) {
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        *line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  bool Bytes(size_t n, std::string* out) {
    while (buf_.size() < n)
      if (!Fill()) return false;
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  void Rest(std::string* out) {
    while (Fill()) {
    }
    out->append(buf_);
    buf_.clear();
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms_) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_, ms_;
  std::string buf_;
};

// Reads one response. `head` true: the request was HEAD (no body).
inline HttpResponse HttpRead(HttpReader& in, bool head = false) {
  HttpResponse r;
  std::string line;
  if (!in.Line(&line)) {
    r.closed = true;
    return r;
  }
  r.status_line = line;
  size_t sp = line.find(' ');
  if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
  while (in.Line(&line) && !line.empty()) {
    r.header_lines.push_back(line);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  if (head) return r;
  if (r.headers.count("content-length")) {
    in.Bytes(std::strtoull(r.headers["content-length"].c_str(), nullptr, 10), &r.body);
  } else if (r.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      if (!in.Line(&line)) break;
      size_t n = std::strtoull(line.c_str(), nullptr, 16);
      if (n == 0) {
        in.Line(&line);
        break;
      }
      if (!in.Bytes(n, &r.body) || !in.Line(&line)) break;
    }
  } else {
    in.Rest(&r.body);
    r.closed = true;
  }
  return r;
}

// One request on a fresh connection; `extra` are more header lines.
inline HttpResponse HttpGet(int port, const std::string& target, const std::string& extra = "",
                            const std::string& host = "127.0.0.1") {
  int fd = HttpConnect(port);
  if (fd < 0) return {};
  HttpSend(fd, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n");
  HttpReader in(fd);
  HttpResponse r = HttpRead(in);
  close(fd);
  return r;
}

// ---- the host program -------------------------------------------------------------

// The peak resident size of a process in KiB (VmHWM), or -1.
inline long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

class HostProcess {
 public:
  // Starts `program` with `args`; standard output on a pipe (the first
  // line gives the port), standard error into `errfile`.
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              const std::string& errfile) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    if (pid_ > 0) ReadFirstLine();
  }
  ~HostProcess() {
    if (pid_ > 0) Stop();
    if (out_ >= 0) close(out_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_; }

  // SIGTERM, then the exit status (1000 + signal when one ended it).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  }

 private:
  // A host that fails exits and closes the pipe at once; the wait is long only
  // for a start-up slowed by a loaded machine (sanitizer builds, parallel tests).
  void ReadFirstLine() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (first_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      first_ += c;
    }
    const std::string prefix = "qsearch_host: listening on 127.0.0.1:";
    if (first_.rfind(prefix, 0) == 0) port_ = std::atoi(first_.c_str() + prefix.size());
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string first_;
};

}  // namespace qstest

#endif  // ZEL_TESTS_SERVER_HOST_H
