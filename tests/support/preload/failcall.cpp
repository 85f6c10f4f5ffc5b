// failcall: a library preloaded into a real program (LD_PRELOAD) by tests,
// to see and fail the calls by which it changes files under one folder.
//
// Only paths under ZEL_FAILCALL_ROOT (an absolute path without symbolic
// links) count; everything else passes untouched.
//   ZEL_FAILCALL_LOG=path   every counted call is appended to the file as
//                           one line: the kind, a tab and its path(s)
//                           ("rename" and "symlink": from/target, a tab, to)
//   ZEL_FAILCALL="kind n errno"
//                           the n-th counted call of kind fails once with
//                           that errno (a number) and does nothing; kind
//                           "kill" ends the process by SIGKILL just before
//                           its n-th counted call of any kind
// Kinds: create (a creating or truncating open, fopen for writing, mkstemp),
// flush (fflush of a file opened for writing), fsync (fsync, fdatasync),
// close (fclose or close of a file opened for writing: it still closes),
// rename, mkdir, symlink, unlink, fchmod.
// A data write inside stdio cannot be caught here (the C library writes
// below its own interface); a failing flush or close stands for it, and a
// file-size limit for a short write.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename F>
F Real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Config {
  bool loaded = false;
  const char *root = nullptr;
  size_t rootLen = 0;
  const char *log = nullptr;
  char failKind[16] = "";
  long failNth = 0;
  int failErrno = 0;
  long counts[16] = {};
  long any = 0;
  bool writing[4096] = {};  // descriptors opened for writing under the root
};
Config g;

const char *const kKinds[] = {"create", "flush", "fsync", "close", "rename",
                              "mkdir",  "symlink", "unlink", "fchmod"};
enum { kCreate, kFlush, kFsync, kClose, kRename, kMkdir, kSymlink, kUnlink, kFchmod };

void Load() {
  if (g.loaded) return;
  g.loaded = true;
  g.root = getenv("ZEL_FAILCALL_ROOT");
  g.rootLen = g.root ? strlen(g.root) : 0;
  g.log = getenv("ZEL_FAILCALL_LOG");
  if (const char *f = getenv("ZEL_FAILCALL"))
    if (sscanf(f, "%15s %ld %d", g.failKind, &g.failNth, &g.failErrno) != 3) g.failNth = 0;
}

// The absolute path of p, with "." and empty parts left out.
void Absolute(const char *p, char *out, size_t cap) {
  char raw[8192];
  if (p[0] == '/') {
    snprintf(raw, sizeof raw, "%s", p);
  } else {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    snprintf(raw, sizeof raw, "%s/%s", cwd, p);
  }
  size_t n = 0;
  for (char *part = strtok(raw, "/"); part; part = strtok(nullptr, "/")) {
    if (strcmp(part, ".") == 0) continue;
    n += (size_t)snprintf(out + n, n < cap ? cap - n : 0, "/%s", part);
    if (n >= cap) break;
  }
  if (n == 0) snprintf(out, cap, "/");
}

bool Under(const char *abs) {
  return g.root && strncmp(abs, g.root, g.rootLen) == 0 &&
         (abs[g.rootLen] == '/' || abs[g.rootLen] == '\0');
}

bool FdPath(int fd, char *out, size_t cap) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, cap - 1);
  if (n < 0) return false;
  out[n] = '\0';
  return true;
}

void Log(int kind, const char *a, const char *b) {
  if (!g.log) return;
  static auto realOpen = Real<int (*)(const char *, int, ...)>("open");
  int fd = realOpen(g.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[16400];
  int n = snprintf(line, sizeof line, "%s\t%s%s%s\n", kKinds[kind], a, b ? "\t" : "", b ? b : "");
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

// Counts a call of kind on paths a (and b); true when it is to fail.
bool Count(int kind, const char *a, const char *b = nullptr) {
  Load();
  g.any++;
  g.counts[kind]++;
  if (strcmp(g.failKind, "kill") == 0 && g.any == g.failNth) raise(SIGKILL);
  Log(kind, a, b);
  if (g.failNth > 0 && strcmp(g.failKind, kKinds[kind]) == 0 && g.counts[kind] == g.failNth) {
    errno = g.failErrno;
    return true;
  }
  return false;
}

bool Tracked(const char *path, char *abs, size_t cap) {
  Load();
  if (!g.root || !path) return false;
  Absolute(path, abs, cap);
  return Under(abs);
}

bool TrackedFd(int fd, char *abs, size_t cap) {
  Load();
  return g.root && fd >= 0 && FdPath(fd, abs, cap) && Under(abs);
}

void Writing(int fd, bool on) {
  if (fd >= 0 && fd < 4096) g.writing[fd] = on;
}
bool IsWriting(int fd) { return fd >= 0 && fd < 4096 && g.writing[fd]; }

}  // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  static auto real = Real<int (*)(const char *, int, ...)>("open");
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  char abs[8192];
  bool creating = (flags & O_CREAT) || ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY);
  if (creating && Tracked(path, abs, sizeof abs) && Count(kCreate, abs)) return -1;
  int fd = real(path, flags, mode);
  if (fd >= 0) Writing(fd, (flags & O_ACCMODE) != O_RDONLY && Tracked(path, abs, sizeof abs));
  return fd;
}
int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = (mode_t)va_arg(ap, int);
    va_end(ap);
  }
  return open(path, flags, mode);
}

FILE *fopen(const char *path, const char *how) {
  static auto real = Real<FILE *(*)(const char *, const char *)>("fopen");
  char abs[8192];
  bool writing = how[0] == 'w' || how[0] == 'a' || strchr(how, '+');
  bool tracked = writing && Tracked(path, abs, sizeof abs);
  if (tracked && (how[0] == 'w' || how[0] == 'a') && Count(kCreate, abs)) return nullptr;
  FILE *f = real(path, how);
  if (f) Writing(fileno(f), tracked);
  return f;
}
FILE *fopen64(const char *path, const char *how) { return fopen(path, how); }

int mkstemp(char *tmpl) {
  static auto real = Real<int (*)(char *)>("mkstemp");
  char abs[8192];
  if (Tracked(tmpl, abs, sizeof abs) && Count(kCreate, abs)) return -1;
  int fd = real(tmpl);
  if (fd >= 0) Writing(fd, Tracked(tmpl, abs, sizeof abs));
  return fd;
}
int mkstemp64(char *tmpl) { return mkstemp(tmpl); }

int fflush(FILE *f) {
  static auto real = Real<int (*)(FILE *)>("fflush");
  char abs[8192];
  if (f && IsWriting(fileno(f)) && TrackedFd(fileno(f), abs, sizeof abs) && Count(kFlush, abs)) {
    // What the buffer held is lost, as a write that failed.
    __fpurge(f);
    return EOF;
  }
  return real(f);
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  char abs[8192];
  if (TrackedFd(fd, abs, sizeof abs) && Count(kFsync, abs)) return -1;
  return real(fd);
}
int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  char abs[8192];
  if (TrackedFd(fd, abs, sizeof abs) && Count(kFsync, abs)) return -1;
  return real(fd);
}

int fclose(FILE *f) {
  static auto real = Real<int (*)(FILE *)>("fclose");
  int fd = f ? fileno(f) : -1;
  char abs[8192];
  bool fail = IsWriting(fd) && TrackedFd(fd, abs, sizeof abs) && Count(kClose, abs);
  int e = errno;
  Writing(fd, false);
  if (fail) __fpurge(f);
  int rc = real(f);
  if (fail) {
    errno = e;
    return EOF;
  }
  return rc;
}

int close(int fd) {
  static auto real = Real<int (*)(int)>("close");
  char abs[8192];
  bool fail = IsWriting(fd) && TrackedFd(fd, abs, sizeof abs) && Count(kClose, abs);
  int e = errno;
  Writing(fd, false);
  int rc = real(fd);
  if (fail) {
    errno = e;
    return -1;
  }
  return rc;
}

int rename(const char *from, const char *to) {
  static auto real = Real<int (*)(const char *, const char *)>("rename");
  char a[8192], b[8192];
  if (Tracked(to, b, sizeof b) && Tracked(from, a, sizeof a) && Count(kRename, a, b)) return -1;
  return real(from, to);
}

int mkdir(const char *path, mode_t mode) {
  static auto real = Real<int (*)(const char *, mode_t)>("mkdir");
  char abs[8192];
  if (Tracked(path, abs, sizeof abs)) {
    struct stat st;
    // Only a folder that is not there yet is made.
    if (stat(path, &st) != 0 && Count(kMkdir, abs)) return -1;
  }
  return real(path, mode);
}

int symlink(const char *target, const char *path) {
  static auto real = Real<int (*)(const char *, const char *)>("symlink");
  char abs[8192];
  if (Tracked(path, abs, sizeof abs) && Count(kSymlink, target, abs)) return -1;
  return real(target, path);
}

int unlink(const char *path) {
  static auto real = Real<int (*)(const char *)>("unlink");
  char abs[8192];
  if (Tracked(path, abs, sizeof abs) && Count(kUnlink, abs)) return -1;
  return real(path);
}

int fchmod(int fd, mode_t mode) {
  static auto real = Real<int (*)(int, mode_t)>("fchmod");
  char abs[8192];
  if (TrackedFd(fd, abs, sizeof abs) && Count(kFchmod, abs)) return -1;
  return real(fd, mode);
}

}  // extern "C"
