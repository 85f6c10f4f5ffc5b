// The platform seam: every POSIX call the engine makes on files and
// directories goes through one replaceable table of operations, IoSysOps.
//
// The default table calls the system (open, read, pread, write, pwrite,
// lseek, fsync, ftruncate, fstat, fchmod, stat, lstat, access, rename,
// unlink, mkdir, rmdir, chmod, utimes, link, record locks through fcntl,
// directory listing through opendir/readdir/closedir, and the writeback
// hint sync_file_range). A test replaces the table to
// fail chosen calls or to model a file system that loses power; it wraps
// the default table for what it does not change. `dlopen` and the console
// stay outside the seam.
//
// Contract of every entry: the system call's own (result, errno). The
// table is process-wide; replace it only while no engine call runs.
#ifndef ZEL_ENGINE_BASE_FILES_SYS_H
#define ZEL_ENGINE_BASE_FILES_SYS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct IoSysOps {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t size);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, mode_t mode);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*access)(const char* path, int mode);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*lock)(int fd, int cmd, struct flock* fl);  // fcntl(F_OFD_*LK...)
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*utimes)(const char* path, const struct timeval times[2]);  // null: now
  int (*link)(const char* from, const char* to);                   // a hard link
  // sync_file_range(2): with SYNC_FILE_RANGE_WRITE it starts the writeback
  // of the range's dirty pages and returns; a hint that makes nothing
  // durable (only fsync does). A table without it (null) gives no hints.
  int (*sync_range)(int fd, off_t offset, off_t length, unsigned flags);
};

// A file time (st_mtim, st_ctim) in nanoseconds since 1970, negative before.
// A time that 64 bits of nanoseconds cannot count (after 2262-04-11, as a
// file system may keep up to 2446; before 1677) stands at the nearest end,
// so that times keep their order.
inline int64_t IO_sys_ns(const struct timespec& t) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(int64_t(t.tv_sec), int64_t(1000000000), &ns) ||
      __builtin_add_overflow(ns, int64_t(t.tv_nsec), &ns))
    return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

// The table in force, and the system's own.
extern const IoSysOps* g_io_sys;
inline const IoSysOps* IO_sys() { return g_io_sys; }
const IoSysOps* IO_sys_posix();
// Replaces the table (null: the system's again); returns the previous one.
const IoSysOps* IO_sys_set(const IoSysOps* ops);

// Makes the directory entries of `dir` durable (opens it and fsyncs it).
// 0, or -1 with errno set.
int IO_sys_sync_dir(const char* dir);
// The same for the directory that holds `path` ("." for a bare name).
int IO_sys_sync_parent(const char* path);

// ---- Whole files and streams over the table ----
// Each does all its file work through the table in force, so a test table
// sees (and may fail) every call. 0, or -1 with errno set.

// Reads the whole file into *out.
int IO_sys_read_file(const char* path, std::string* out);
// Writes all `n` bytes at the descriptor's position (retries short writes).
int IO_sys_write_all(int fd, const void* data, size_t n);
// Creates or empties `path` and writes `data` into it; with `sync` set the
// data is durable (fsync) before the call returns. The name itself is
// durable only once its directory is synced (IO_sys_sync_parent).
int IO_sys_write_file(const char* path, const void* data, size_t n, bool sync);
// Appends `data` to `path`, creating it.
int IO_sys_append_file(const char* path, const void* data, size_t n);
// A stdio stream whose reads, writes, seeks and close go through the table.
// `mode` is "r", "w" or "a" (a "b" is accepted and ignored). Null with errno
// set when the file cannot be opened.
std::FILE* IO_sys_fopen(const char* path, const char* mode);
// Whether `path` names a directory, a regular file, or anything.
bool IO_sys_isdir(const char* path);
bool IO_sys_isreg(const char* path);
bool IO_sys_exists(const char* path);
// Removes `path`: a file, or a folder with everything in it. The name is
// taken as it stands (never a pattern) and a symbolic link is removed, not
// followed. A missing path is no failure. 0, or -1 with errno set (what
// could be removed before the failure is gone).
int IO_sys_remove(const char* path);

#endif  // ZEL_ENGINE_BASE_FILES_SYS_H
