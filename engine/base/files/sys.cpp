// The platform seam's default table: each entry calls the system. Contract
// in sys.h.
#include "engine/base/files/sys.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Binds the engine's file operations to a swappable table of function pointers and builds
// whole-file, stream and tree helpers on top of it. The helpers reach the system through g_io_sys
// and read that pointer afresh at each operation, so a descriptor or stream opened under one table
// is read, written and closed through whichever table is in force later. Failures travel as -1 or
// null with errno set, so cleanup steps save errno around the close. Interrupted opens, reads and
// writes are retried here and do not reach the caller.
int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysLock(int fd, int cmd, struct flock* fl) { return ::fcntl(fd, cmd, fl); }
int SysSyncRange(int fd, off_t offset, off_t length, unsigned flags) {
  return ::sync_file_range(fd, offset, length, flags);
}

// Filled by position, so the order must match the fields of IoSysOps. Neighbours such as stat and
// lstat share a signature, and swapping them would still compile.
const IoSysOps kPosix = {
    SysOpen,   ::close,     ::read,   ::pread,  ::write,      ::pwrite, ::lseek,
    ::fsync,   ::ftruncate, ::fstat,  ::fchmod, ::stat,       ::lstat,  ::access,
    ::rename,  ::unlink,    ::mkdir,  ::rmdir,  ::chmod,      SysLock,  ::opendir,
    ::readdir, ::closedir,  ::utimes, ::link,   SysSyncRange,
};

}  // namespace

const IoSysOps* g_io_sys = &kPosix;

const IoSysOps* IO_sys_posix() { return &kPosix; }

// Keeps the pointer, not a copy: the table must outlive its time in force. Passing the returned
// pointer back restores the earlier table.
const IoSysOps* IO_sys_set(const IoSysOps* ops) {
  const IoSysOps* old = g_io_sys;
  g_io_sys = ops ? ops : &kPosix;
  return old;
}

int IO_sys_sync_dir(const char* dir) {
  int fd;
  do fd = g_io_sys->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int rc = g_io_sys->fsync(fd);
  // Some file systems cannot sync a directory; their entries are durable
  // by other means.
  if (rc != 0 && (errno == EINVAL || errno == ENOTSUP)) rc = 0;
  int e = errno;
  g_io_sys->close(fd);
  errno = e;
  return rc;
}

int IO_sys_sync_parent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // "a/b/c" syncs "a/b", "/x" syncs "/", and a bare "x" syncs ".".
  if (!slash) return IO_sys_sync_dir(".");
  if (slash == path) return IO_sys_sync_dir("/");
  return IO_sys_sync_dir(std::string(path, size_t(slash - path)).c_str());
}

// ---- Whole files and streams over the table ----

int IO_sys_write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = g_io_sys->write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno and might repeat forever, so it becomes an I/O error.
      if (w == 0) errno = EIO;
      return -1;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

namespace {

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = g_io_sys->open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes `fd`; the first error of `rc` or the close is kept in errno.
int CloseKeep(int fd, int rc) {
  // A failed close counts only when the work before it succeeded; otherwise the earlier errno is
  // put back.
  int e = errno;
  if (g_io_sys->close(fd) != 0 && rc == 0) return -1;
  errno = e;
  return rc;
}

int WriteTo(const char* path, int flags, const void* data, size_t n, bool sync) {
  int fd = OpenRetry(path, flags, 0666);
  if (fd < 0) return -1;
  int rc = IO_sys_write_all(fd, data, n);
  if (rc == 0 && sync) rc = g_io_sys->fsync(fd);
  return CloseKeep(fd, rc);
}

ssize_t CookieRead(void* c, char* buf, size_t n) {
  // The cookie is the descriptor number itself, so there is no allocation to free at close.
  int fd = int(reinterpret_cast<intptr_t>(c));
  ssize_t r;
  do r = g_io_sys->read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t CookieWrite(void* c, const char* buf, size_t n) {
  // fopencookie expects 0, not a negative value, from a failed write.
  return IO_sys_write_all(int(reinterpret_cast<intptr_t>(c)), buf, n) == 0 ? ssize_t(n) : 0;
}

int CookieSeek(void* c, off64_t* pos, int whence) {
  off_t r = g_io_sys->lseek(int(reinterpret_cast<intptr_t>(c)), off_t(*pos), whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

int CookieClose(void* c) { return g_io_sys->close(int(reinterpret_cast<intptr_t>(c))); }

}  // namespace

int IO_sys_read_file(const char* path, std::string* out) {
  // Emptied before the open, so a failure leaves no old contents, though bytes read before a read
  // error stay.
  out->clear();
  int fd = OpenRetry(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  char buf[16384];
  int rc = 0;
  for (;;) {
    ssize_t r = g_io_sys->read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) rc = -1;
    if (r <= 0) break;
    out->append(buf, size_t(r));
  }
  return CloseKeep(fd, rc);
}

// Opened read-write, as the engine's other writers are, so that a table
// that keeps synced contents can read them back through the descriptor.
int IO_sys_write_file(const char* path, const void* data, size_t n, bool sync) {
  return WriteTo(path, O_RDWR | O_CREAT | O_TRUNC, data, n, sync);
}

int IO_sys_append_file(const char* path, const void* data, size_t n) {
  return WriteTo(path, O_RDWR | O_CREAT | O_APPEND, data, n, false);
}

std::FILE* IO_sys_fopen(const char* path, const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd = OpenRetry(path, flags, 0666);
  if (fd < 0) return nullptr;
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  // An append stream is also "w" here: creating, emptying and appending were settled by the open
  // flags, and O_APPEND sends each write to the end.
  std::FILE* f = fopencookie(reinterpret_cast<void*>(intptr_t(fd)), mode[0] == 'r' ? "r" : "w", io);
  if (!f) CloseKeep(fd, -1);
  return f;
}

bool IO_sys_isdir(const char* path) {
  struct stat st;
  return g_io_sys->stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IO_sys_isreg(const char* path) {
  struct stat st;
  return g_io_sys->stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IO_sys_exists(const char* path) {
  struct stat st;
  return g_io_sys->stat(path, &st) == 0;
}

int IO_sys_remove(const char* path) {
  struct stat st;
  if (g_io_sys->lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return g_io_sys->unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  // The names first, then each removed: the listing is not held open
  // while the folder changes.
  std::vector<std::string> names;
  DIR* d = g_io_sys->opendir(path);
  if (!d) return errno == ENOENT ? 0 : -1;
  // readdir returns null both at the end and on error; only errno, cleared first, tells them
  // apart.
  errno = 0;
  while (struct dirent* e = g_io_sys->readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  // Saved before closedir, which may change it.
  int e = errno;
  g_io_sys->closedir(d);
  if (e != 0) return errno = e, -1;
  std::string base = path;
  if (base.empty() || base.back() != '/') base += '/';
  // Depth first, because rmdir takes only an empty directory. The first failure stops the walk.
  for (const std::string& n : names)
    if (IO_sys_remove((base + n).c_str()) != 0) return -1;
  // ENOENT counts as success here too, in case something else removed the folder meanwhile.
  return g_io_sys->rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
}
