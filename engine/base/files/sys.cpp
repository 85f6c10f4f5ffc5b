// The platform seam's default table: each entry calls the system. Contract
// in sys.h.
#include "engine/base/files/sys.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysLock(int fd, int cmd, struct flock* fl) { return ::fcntl(fd, cmd, fl); }

const IoSysOps kPosix = {
    SysOpen,   ::close, ::read,  ::pread,  ::write,  ::pwrite,  ::lseek,   ::fsync,
    ::ftruncate, ::fstat, ::fchmod, ::stat, ::lstat, ::access, ::rename, ::unlink,
    ::mkdir,   ::rmdir, ::chmod, SysLock, ::opendir, ::readdir, ::closedir,
};

}  // namespace

const IoSysOps* g_io_sys = &kPosix;

const IoSysOps* IO_sys_posix() { return &kPosix; }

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
  if (!slash) return IO_sys_sync_dir(".");
  if (slash == path) return IO_sys_sync_dir("/");
  return IO_sys_sync_dir(std::string(path, size_t(slash - path)).c_str());
}
