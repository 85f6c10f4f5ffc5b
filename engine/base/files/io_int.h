// Private state of the file-access package (io*.cpp only).
//
// One IoState per kernel record (gsv->files): program name, the three
// directory lists, temporary directory, install directory, the existence
// cache and the record locks this kernel record holds. Texts are owned
// std::strings, so no name is ever cut to a fixed buffer.
#ifndef ZEL_ENGINE_BASE_IO_INT_H
#define ZEL_ENGINE_BASE_IO_INT_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "engine/base/files/io.h"

struct IoLock {
  IoLock* next;
  std::string path;
  uint32_t handle;  // the caller's handle, or 0 for a lock file we opened
  int fd;           // descriptor the lock is on
  int len;          // 0 whole file, 2 first two bytes
  bool borrowed;    // a handle was borrowed from the pool
  dev_t dev;
  ino_t ino;
};

struct IoState {
  std::string progname;
  PathList* datapath = nullptr;
  PathList* progpath = nullptr;
  PathList* sysdatapath = nullptr;
  std::string tmpdir;       // with trailing "/", empty when none
  std::string root;         // last IO_getroot result
  std::string tmpname;      // last temporary name
  std::string install_dir;
  bool cache_on = false;    // existence cache
  uint32_t cache_handle = 0;
  std::string cache_name;
  IoLock* locks = nullptr;
};

// The record, created on first use (null only when memory is short).
IoState* io_state(_GsvRec* gsv);
// The record when it exists, else null (for stop and release paths).
IoState* io_state_if(_GsvRec* gsv);
// Reports a name that does not fit IO_PATH_SIZE; returns -2.
int io_toolong(_GsvRec* gsv, const char* name);
// Copies `s` into `out` (IO_PATH_SIZE). 0, or -2 (reported) when too long.
int io_put(_GsvRec* gsv, const std::string& s, char* out);
// Portable form of a name (see IO_fname_import), without a size limit.
std::string io_import(const char* name);
// `name` joined to the directory part of `base`, fixed up.
std::string io_rootcat(const char* base, const char* name);
std::string io_fixup(const std::string& path);
bool io_exists(const char* path);
// Forgets the locks this kernel record holds on `handle`, which is being
// closed (closing it releases them).
void io_lock_forget(_GsvRec* gsv, uint32_t handle);
bool io_isregular_or_exists(const char* path);

#endif  // ZEL_ENGINE_BASE_IO_INT_H
