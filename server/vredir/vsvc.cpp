// Backend server control and the backend client. See vsvc.h for the files,
// the processes and the waits.
#include "server/vredir/vsvc.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "engine/base/files/sys.h"
#include "engine/base/kernel/step.h"
#include "server/service/delivery.h"

extern char **environ;

namespace {

constexpr int kRetryMs = 500;         // between two connect tries
constexpr int kStaleLockMarginMs = 5000;  // beyond the start wait
constexpr size_t kRecvChunk = 4096;

// The children this process started and has not reaped yet.
std::mutex children_mutex;
std::set<pid_t> children;

// Reaps PID if it is a child of ours that has ended; true when it is gone
// (reaped here, or not ours and no longer there).
bool reap(pid_t pid) {
  std::lock_guard<std::mutex> g(children_mutex);
  if (children.count(pid)) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      children.erase(pid);
      return true;
    }
    return false;
  }
  return kill(pid, 0) < 0 && errno == ESRCH;
}

void reap_all() {
  std::lock_guard<std::mutex> g(children_mutex);
  for (auto it = children.begin(); it != children.end();) {
    int status;
    pid_t r = waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) it = children.erase(it);
    else ++it;
  }
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Stops a child that did not answer its start: SIGINT, and a moment to end
// and be reaped.
void end_child(pid_t pid) {
  kill(pid, SIGINT);
  for (int i = 0; i < 50 && !reap(pid); ++i) sleep_ms(20);
}

// A name beside PATH for this thread's temporary file.
std::string temp_name(const std::string &path) {
  return path + ".tmp" + std::to_string(getpid()) + "." +
         std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

// The process id a pid or lock file holds: decimal digits and an optional
// line end, nothing else; -1 when it is missing or holds anything else.
long read_pid(const std::string &path) {
  std::string text;
  if (IO_sys_read_file(path.c_str(), &text) != 0) return -1;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > 10) return -1;
  long pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 && pid <= INT32_MAX ? pid : -1;
}

// Writes "<pid>\n" into a new temporary file beside PATH, durable: its
// name, or "" on failure (nothing left behind).
std::string write_temp(const std::string &path, long pid) {
  std::string tmp = temp_name(path);
  int fd = IO_sys()->open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "";
  std::string text = std::to_string(pid) + "\n";
  bool ok = IO_sys_write_all(fd, text.data(), text.size()) == 0 && IO_sys()->fsync(fd) == 0;
  ok = IO_sys()->close(fd) == 0 && ok;
  if (ok) return tmp;
  IO_sys()->unlink(tmp.c_str());
  return "";
}

// Writes PID into PATH through a temporary file renamed over it, then
// makes the name durable: a reader sees the old id or the new one whole.
bool write_pid(const std::string &path, pid_t pid) {
  std::string tmp = write_temp(path, pid);
  if (tmp.empty()) return false;
  STEP_at(StepSite::VSVC_START_PID_WRITTEN);
  if (IO_sys()->rename(tmp.c_str(), path.c_str()) != 0) {
    IO_sys()->unlink(tmp.c_str());
    return false;
  }
  STEP_at(StepSite::VSVC_START_PID_RENAMED);
  return IO_sys_sync_parent(path.c_str()) == 0;
}

// Removes PATH and makes that durable.
void remove_durably(const std::string &path) {
  if (IO_sys()->unlink(path.c_str()) == 0) IO_sys_sync_parent(path.c_str());
}

// Age of a file in ms, or -1 when it is not there. A file dated ahead of
// the clock (the clock was set back since it was written) is as old as it
// lies ahead: a fresh file is near the clock either way.
long long age_ms(const std::string &path) {
  struct stat st;
  struct timespec now;
  if (IO_sys()->stat(path.c_str(), &st) < 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  __int128 d = __int128(IO_sys_ns(now)) - IO_sys_ns(st.st_mtim);
  if (d < 0) d = -d;
  d /= 1000000;
  return d > LLONG_MAX ? LLONG_MAX : (long long)d;
}

bool alive(long pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// Removes the temporary files beside PATH that a process which has ended
// left (it died between writing one and renaming or linking it).
void sweep_temps(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  DIR *d = IO_sys()->opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> gone;
  while (dirent *e = IO_sys()->readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    long pid = strtol(e->d_name + prefix.size(), nullptr, 10);
    if (pid > 0 && !alive(pid)) gone.push_back(dir + "/" + e->d_name);
  }
  IO_sys()->closedir(d);
  for (const std::string &f : gone) IO_sys()->unlink(f.c_str());
}

// A lock file is stale when the start that made it is gone: the process
// it names has ended, or it is older than any start takes (a lock that
// names no process, as a power loss may leave it, ages out).
bool stale_lock(const std::string &lock, int wait) {
  long holder = read_pid(lock);
  if (holder > 0 && !alive(holder)) return true;
  return age_ms(lock) > (long long)wait + kStaleLockMarginMs;
}

// Takes the lock file: a durable temporary file holding our id is linked
// to its name, which fails when it exists, so the lock names its holder
// whole from the moment it is there. A stale lock is moved aside and
// removed first; when what was moved aside turns out to be another
// start's fresh lock, it is put back. True when the lock is ours.
bool take_lock(const std::string &lock, int wait) {
  std::string tmp = write_temp(lock, getpid());
  if (tmp.empty()) return false;
  STEP_at(StepSite::VSVC_START_LOCK_WRITTEN);
  bool ours = false;
  for (int attempt = 0; attempt < 2 && !ours; ++attempt) {
    if (IO_sys()->link(tmp.c_str(), lock.c_str()) == 0) {
      ours = true;
      break;
    }
    if (errno != EEXIST || attempt > 0 || !stale_lock(lock, wait)) break;
    std::string aside = temp_name(lock) + ".stale";
    if (IO_sys()->rename(lock.c_str(), aside.c_str()) != 0) break;
    if (!stale_lock(aside, wait)) {
      // Another start took the lock in between: give it back.
      IO_sys()->link(aside.c_str(), lock.c_str());
      IO_sys()->unlink(aside.c_str());
      break;
    }
    IO_sys()->unlink(aside.c_str());
  }
  IO_sys()->unlink(tmp.c_str());
  return ours;
}

}  // namespace

int SvcCreateProcess(const char *prog, const char *const *argv) {
  if (!prog || !argv) return -1;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  // A session of its own; default signal handling and an empty mask.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  int rc;
  {
    std::lock_guard<std::mutex> g(children_mutex);
    rc = posix_spawn(&pid, prog, &fa, &attr, const_cast<char *const *>(argv), environ);
    if (rc == 0) children.insert(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? int(pid) : -1;
}

VSvcControl::VSvcControl() = default;

VSvcControl::~VSvcControl() { Cleanup(); }

int VSvcControl::Cleanup() {
  m_pidFile.clear();
  m_lockFile.clear();
  m_name.clear();
  m_host.clear();
  m_prog.clear();
  VTcpAllocatorDelete(m_alloc);
  m_alloc = nullptr;
  return VVosObject::Cleanup();
}

int VSvcControl::Init(const _VSvcControlInfo *info) {
  if (IsInitialized() || !info) return -2;
  m_alloc = VTcpAllocatorNew("VSvcControl");
  if (!m_alloc) return -2;
  m_host = info->host ? info->host : "";
  m_prog = info->prog ? info->prog : "";
  m_name = info->name ? info->name : "";
  m_port = info->port & 0xFFFF;
  if (!info->stopNotNeeded) {
    std::string base;
    if (info->tmpDir && *info->tmpDir) {
      const char *slash = strrchr(m_prog.c_str(), '/');
      base = std::string(info->tmpDir) + "/" + (slash ? slash + 1 : m_prog.c_str());
    } else {
      base = m_prog;
    }
    m_pidFile = base + std::to_string(m_port) + ".pid";
    m_lockFile = base + std::to_string(m_port) + ".lck";
  }
  SetInitialized();
  return 0;
}

int VSvcControl::IsRunning(int wait) {
  if (!IsInitialized()) return 0;
  reap_all();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    VSock *s = nullptr;
    int limit = int(left > kRetryMs ? left : kRetryMs);
    if (VSockConnect(&s, m_alloc, m_host.c_str(), m_port, 0, limit) == VTCP_OK) {
      VSockDestroy(s);
      return 1;
    }
    left = std::chrono::duration_cast<std::chrono::milliseconds>(
               end - std::chrono::steady_clock::now())
               .count();
    if (left <= 0) return 0;
    sleep_ms(int(left < kRetryMs ? left : kRetryMs));
  }
}

int VSvcControl::Start(int argc, const char *const *args, int wait) {
  if (!IsInitialized()) return -2;
  std::vector<const char *> argv;
  argv.push_back(m_prog.c_str());
  for (int i = 0; i < argc; ++i) argv.push_back(args[i]);
  argv.push_back(nullptr);
  if (m_pidFile.empty()) {
    pid_t pid = SvcCreateProcess(m_prog.c_str(), argv.data());
    if (pid < 0) return -2;
    if (IsRunning(wait)) return 0;
    // Nothing records it: one left running would stay for good, and every
    // failed forward starts one more.
    end_child(pid);
    return -2;
  }
  if (!take_lock(m_lockFile, wait)) {
    // Another start is under way, or the folder cannot be written.
    return IsRunning(wait) ? 0 : -2;
  }
  STEP_at(StepSite::VSVC_START_LOCKED);
  sweep_temps(m_pidFile);
  sweep_temps(m_lockFile);
  int rc = StartLocked(int(argv.size()) - 1, argv.data(), wait);
  IO_sys()->unlink(m_lockFile.c_str());
  return rc;
}

int VSvcControl::StartLocked(int, const char *const *argv, int wait) {
  long old = read_pid(m_pidFile);
  if (old > 0 && alive(old) && IsRunning(wait)) return 0;
  pid_t pid = SvcCreateProcess(m_prog.c_str(), argv);
  if (pid < 0) return -2;
  STEP_at(StepSite::VSVC_START_STARTED);
  // Recorded before the wait, so that a start that dies while it waits
  // leaves the process it made on record for the next Stop.
  if (!write_pid(m_pidFile, pid) || !IsRunning(wait)) {
    // It does not answer: leave no process behind that nothing records,
    // and no record of it.
    end_child(pid);
    if (read_pid(m_pidFile) == pid) remove_durably(m_pidFile);
    return -2;
  }
  // What answers is another server on the port (one a start that died
  // left unrecorded) when ours has already ended: no record of ours.
  if (reap(pid) && read_pid(m_pidFile) == pid) remove_durably(m_pidFile);
  return 0;
}

int VSvcControl::Stop(int wait) {
  if (!IsInitialized() || m_pidFile.empty() || !IsRunning(0)) return -2;
  long pid = read_pid(m_pidFile);
  remove_durably(m_pidFile);
  if (pid <= 0) return -2;
  if (kill(pid_t(pid), SIGINT) < 0) return -2;
  // Wait for it to end, and reap it when it is ours.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
  while (!reap(pid_t(pid)) && std::chrono::steady_clock::now() < end) sleep_ms(10);
  return 0;
}

// ---- the backend client ----------------------------------------------

namespace {

// The allocator is shared by every redirect instance (one per action that
// holds the component): it lives from the first VSvcHelperInit to the
// VSvcHelperCleanup that matches the last one, so an instance freed early
// (its action's set-up failed) takes nothing from the others.
std::mutex helper_mutex;
VTcpAllocator *helper_alloc = nullptr;
bool helper_started = false;
long helper_users = 0;

// Every send ends within `timeout` ms of the backend taking nothing.
bool send_all(VSock *s, const std::string &text, int timeout) {
  return text.empty() || VSockSend(s, text.data(), text.size(), timeout) == VTCP_OK;
}

// Appends TEXT to a request line: a blank, a line break or another control
// byte would end the target there (or the line), so each is written as
// "%XX"; every other byte, "%" included, stands as it came.
void append_target(std::string &line, const char *text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p > ' ' && *p != 0x7F) {
      line += char(*p);
    } else {
      line += '%';
      line += hex[*p >> 4];
      line += hex[*p & 15];
    }
  }
}

// A header line holds no line break: a value that has one (a server may
// hand on a folded header so) would start lines of its own.
bool one_line(const char *text) { return !strpbrk(text, "\r\n"); }

}  // namespace

size_t VSvcScanHeader(VSvcHeaderScan *scan, const char *buf, size_t len) {
  size_t i = 0;
  while (!scan->done && i < len) {
    char c = buf[i++];
    scan->crlf = (c == '\r' || c == '\n') ? scan->crlf + 1 : 0;
    if (scan->crlf == 4) scan->done = true;
  }
  return i;
}

int VSvcHelperInit() {
  std::lock_guard<std::mutex> g(helper_mutex);
  VTcpStartup();
  helper_started = true;
  if (!helper_alloc) helper_alloc = VTcpAllocatorNew("VSvcHelper");
  if (!helper_alloc) return -2;
  ++helper_users;
  return 0;
}

int VSvcHelperCleanup() {
  std::lock_guard<std::mutex> g(helper_mutex);
  if (helper_users > 1) {
    --helper_users;
    return 0;
  }
  helper_users = 0;
  VTcpAllocatorDelete(helper_alloc);
  helper_alloc = nullptr;
  if (helper_started) {
    VTcpCleanup();
    helper_started = false;
  }
  return 0;
}

int VSvcHelperExec(const _VSvcHelperExecArg *a, _VDelivery *dlv) {
  if (!a) return -2;
  return VSvcHelperCall(a->host, a->port, a->method, a->script, a->hdrNames, a->hdrValues,
                        a->hdrCount, a->query, a->idleTimeout, dlv);
}

int VSvcHelperCall(const char *host, int port, const char *method, const char *script,
                   const char **hdrNames, const char **hdrValues, int hdrCount, const char *query,
                   int idleTimeout, _VDelivery *dlv) {
  VTcpAllocator *alloc;
  {
    std::lock_guard<std::mutex> g(helper_mutex);
    alloc = helper_alloc;
  }
  VSock *s = nullptr;
  // Non-blocking: a send waits for room at most the idle timeout.
  if (!alloc || VSockConnect(&s, alloc, host, port, VTCP_NONBLOCK) != VTCP_OK) return -2;
  bool post = method && strcasecmp(method, "POST") == 0;
  const char *sc = script ? script : "";
  const char *q = query ? query : "";
  std::string req;
  // The script and the query come from the request (its script name, its
  // raw query): they are kept inside the target of the request line.
  req = post ? "POST " : "GET ";
  append_target(req, sc);
  if (post) {
    req += " HTTP/1.0\r\nContent-Length: " + std::to_string(strlen(q)) + "\r\nAccept: */*\r\n";
  } else {
    req += '?';
    append_target(req, q);
    req += " HTTP/1.0\r\nAccept: */*\r\n";
  }
  for (int i = 0; i < hdrCount; ++i) {
    if (hdrNames && hdrValues && hdrNames[i] && hdrValues[i] && one_line(hdrNames[i]) &&
        one_line(hdrValues[i]))
      req += std::string(hdrNames[i]) + ": " + hdrValues[i] + "\r\n";
  }
  req += "\r\n";
  int rc = 0;
  if (!send_all(s, req, idleTimeout) || (post && !send_all(s, q, idleTimeout))) rc = -2;
  // The answer: the header ends at the fourth CR or LF in a row (the count
  // carries from one chunk to the next); the rest is the body, copied out.
  char buf[kRecvChunk];
  VSvcHeaderScan scan;
  while (rc == 0) {
    size_t len = sizeof buf;
    VTcpStatus st = VSockRecv(s, buf, &len, idleTimeout);
    if (st == VTCP_INTR) continue;
    if (st == VTCP_TIMEOUT) {
      // Silent for the whole idle timeout: without a header nothing came.
      if (!scan.done) rc = -2;
      break;
    }
    if (st != VTCP_OK) {
      if (!scan.done) rc = -2;
      break;
    }
    size_t i = VSvcScanHeader(&scan, buf, len);
    if (scan.done && i < len && dlv &&
        dlv->Write(dlv, reinterpret_cast<const uchar *>(buf + i), int(len - i)) != 0)
      break;
  }
  VSockDestroy(s);
  return rc;
}
