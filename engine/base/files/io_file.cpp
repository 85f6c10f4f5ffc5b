// Plain files: the Unix driver (UNXGIO), the generic driver (GUIO) over it,
// and the IO_* file calls over containers.
//
// A plain-file handle is class << 24 | slot. Slots 1..65535 index a
// process-wide table of descriptors (stored as fd + 1, 0 = free), so a
// descriptor number never has to fit 16 bits. Reads and writes at an offset
// use pread/pwrite and leave the current position where it was; offset -1
// transfers at the current position and moves it. Transfers loop over
// short counts and EINTR.
//
// Writeback: every kWritebackEvery bytes written to a file through its
// handle start the writeback of its dirty pages (sync_file_range with
// SYNC_FILE_RANGE_WRITE through the seam), so that the data of a large
// write stream is on its way to the disk before the fsync that makes it
// durable, and that fsync waits for less. A hint only: nothing is
// durable before the fsync, and a failed hint is ignored.
//
// Handles of other classes (virtual devices, cached files) belong to the
// container package, reached through gsv->vct_hooks.
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/base/files/sys.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/files/io_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/files/vct_contract.h"

namespace {

// A slot number must fit the uint16_t that handles carry, so 65536 entries cover its whole range;
// entry 0 stays unused because slot 0 means "no slot".
constexpr int kSlots = 65536;
std::atomic<int> g_fds[kSlots];  // fd + 1; 0 free
constexpr long kWritebackEvery = 4L << 20;
std::atomic<long> g_unhinted[kSlots];  // bytes written since the last hint
std::mutex g_slot_mutex;
// Where the next search starts, kept within 1..65535 and touched only under g_slot_mutex.
int g_slot_hint = 1;

// Claims a free slot for `fd` by scanning circularly from the hint, visiting each of the 65535
// usable slots once. Starting after the last slot handed out delays the reuse of a freed one, and
// with it of its handle value. Returns 0 when every slot is taken; `fd` then still belongs to the
// caller.
uint16_t slot_alloc(int fd) {
  std::lock_guard<std::mutex> lk(g_slot_mutex);
  for (int n = 0; n < kSlots - 1; ++n) {
    int s = g_slot_hint + n;
    // Wraps past the end to slot 1, never to 0: with the hint at 65535 and n = 1, s is 65536 and
    // becomes 65536 - 65535 = 1.
    if (s >= kSlots) s -= kSlots - 1;
    if (g_fds[s].load() == 0) {
      // The counter is cleared before the descriptor is published, so the new file does not
      // inherit bytes counted for the slot's previous one.
      g_unhinted[s].store(0);
      g_fds[s].store(fd + 1);
      g_slot_hint = s + 1 >= kSlots ? 1 : s + 1;
      return uint16_t(s);
    }
  }
  return 0;
}

// Slot 0 gives -1 directly, and a free slot gives it through the stored 0 minus 1, so callers need
// only one test for a bad handle.
int slot_fd(uint16_t slot) { return slot ? g_fds[slot].load() - 1 : -1; }

void slot_free(uint16_t slot) {
  if (slot) g_fds[slot].store(0);
}

// Counts `n` bytes written through `slot`; every kWritebackEvery of them
// start the file's writeback.
void written(uint16_t slot, int fd, long n) {
  // fetch_add returns the old total, so n is added again to get the new one: 3 MiB pending plus a
  // 2 MiB write makes 5 MiB, which passes the 4 MiB mark.
  if (n <= 0 || g_unhinted[slot].fetch_add(n) + n < kWritebackEvery) return;
  // The excess over the mark is not carried forward, since the hint below covers everything
  // written so far. Counts lost to a concurrent writer only shift the next hint.
  g_unhinted[slot].store(0);
  // Offset 0 with length 0 means the whole file up to its end. The seam may leave sync_range null,
  // in which case there is no hint.
  if (IO_sys()->sync_range) (void)IO_sys()->sync_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Only classes 2 and 3 with neither flag bit set go to the plain driver; the IO_* calls use this
// test to choose between GUIO and the container hooks.
bool is_plain(uint32_t h) {
  uint32_t cls = (h & VCTH_CLASS_MASK) >> VCTH_CLASS_SHIFT;
  return (h & (VCTH_VDIR | VCTH_CACHED)) == 0 && (cls == 2 || cls == 3);
}

const VctHooks* hooks(_GsvRec* gsv) { return gsv ? gsv->vct_hooks : nullptr; }

const char* mode_letter(unsigned mode) {
  switch (mode & 3) {
    case 0: return "R";
    case 1: return "U";
    case 2: return "C";
  }
  return "?";
}

// Any origin other than 0 or 1 counts as the end, matching the choice unxgio_seek makes, so a
// message names the seek that was really tried.
const char* seek_letter(int origin) {
  return origin == 0 ? "S" : origin == 1 ? "C" : "E";
}

// VctFtab adapters.
int ft_open(_GsvRec* gsv, const VctFtab* tab, uint32_t cls, VctHandle* out,
            const char* name, uint16_t mode, uint16_t flags,
            const VctAttr* attrs) {
  return GUIO_open(gsv, tab, cls, out, name, mode, flags, attrs);
}
int ft_close(_GsvRec* gsv, const VctFtab* tab, VctHandle h) {
  return GUIO_close(gsv, tab, h);
}
// The table's entries take the length before the buffer, while GUIO_read and GUIO_write take the
// buffer first; this adapter and ft_write swap the two.
int32_t ft_read(_GsvRec* gsv, const VctFtab* tab, VctHandle h, int32_t off,
                int32_t n, void* buf) {
  return int32_t(GUIO_read(gsv, tab, h, off, buf, n));
}
int32_t ft_write(_GsvRec* gsv, const VctFtab* tab, VctHandle h, int32_t off,
                 int32_t n, const void* buf) {
  return int32_t(GUIO_write(gsv, tab, h, off, buf, n));
}
int32_t ft_getsize(_GsvRec* gsv, const VctFtab* tab, VctHandle h) {
  long n = GUIO_getsize(gsv, tab, h);
  // Sizes that do not fit 32 bits are capped rather than wrapped: a 3 GiB file reports 2147483647,
  // not a negative number that would look like a failure.
  return n > 0x7FFFFFFFL ? 0x7FFFFFFF : int32_t(n);
}
int32_t ft_seek(_GsvRec* gsv, const VctFtab* tab, VctHandle h, int32_t off,
                int origin) {
  return int32_t(GUIO_seek(gsv, tab, h, off, origin));
}
int ft_sync(_GsvRec* gsv, const VctFtab* tab, VctHandle h, unsigned flags) {
  return GUIO_sync(gsv, tab, h, flags);
}

}  // namespace

// The initializers are positional, so their order must follow the declaration of VctFtab. The read
// and write adapters each fill two entries.
const VctFtab GUIO_ftab = {
    "UIO",   ft_open, ft_close, ft_read, ft_write, ft_read,  ft_write,
    nullptr, nullptr, nullptr,  nullptr, ft_getsize, nullptr, ft_seek,
    nullptr, ft_sync, nullptr,  nullptr,
};

// Returns a borrowed descriptor: the slot table still owns it, so it must not be closed directly.
// A free slot or a handle of another class gives -1.
int IO_handle_fd(uint32_t handle) {
  if (!is_plain(handle)) return -1;
  return slot_fd(uint16_t(handle & VCTH_SLOT_MASK));
}

// --- UNXGIO ------------------------------------------------------------------

int UNXGIO_initialize(_GsvRec* gsv, long pages) {
  // Raises the soft descriptor limit towards `pages` and returns the limit in force. With soft
  // 1024 and hard 4096, 2000 gives 2000, 0 or 9000 gives 4096, and 500 leaves 1024, since the
  // limit is never lowered.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    MSG_message(gsv, MC_ERROR, MSGH_FD_TABLE);
    return MSG_FAIL;
  }
  rlim_t want = (pages <= 0 || rlim_t(pages) > rl.rlim_max) ? rl.rlim_max
                                                             : rlim_t(pages);
  if (want > rl.rlim_cur) {
    struct rlimit nr = rl;
    nr.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &nr) != 0) {
      MSG_message(gsv, MC_ERROR, MSGH_FD_TABLE);
      return MSG_FAIL;
    }
    rl.rlim_cur = want;
  }
  // An unlimited or very large limit is capped so that it cannot turn negative in the int result.
  return rl.rlim_cur > 0x7FFFFFFF ? 0x7FFFFFFF : int(rl.rlim_cur);
}

int unxgio_open(_GsvRec* gsv, uint16_t* slot, const char* path,
                unsigned mode, unsigned) {
  *slot = 0;
  int of;
  switch (mode & 3) {
    // Modes 1 and 2 both create a missing file, but only 2 empties an existing one; 0 and 3 open
    // for reading only.
    case 1: of = O_RDWR | O_CREAT; break;
    case 2: of = O_RDWR | O_CREAT | O_TRUNC; break;
    default: of = O_RDONLY; break;
  }
  // An exclusive open needs creation and write access whatever the base mode, and fails when the
  // name already exists.
  if (mode & IO_MODE_EXCL) of = (of & ~O_RDONLY) | O_RDWR | O_CREAT | O_EXCL;
  // Without a task record the descriptor is closed on exec too; only the debug bit lets child
  // programs inherit it.
  if (!gsv || !(gsv->debug & UTL_DEBUG_KEEPOPEN)) of |= O_CLOEXEC;
  // New files get 0666 under the per-task creation mask (and the
  // process's umask).
  mode_t perm = 0666;
  // A cmask of 022 turns 0666 into 0644, after which the kernel applies the umask as well.
  if (gsv && gsv->task_rec) perm &= ~mode_t(static_cast<UtlTaskRec*>(gsv->task_rec)->cmask);
  int fd;
  do fd = IO_sys()->open(path, of, perm);
  while (fd < 0 && errno == EINTR);
  // Running out of descriptors gets its own code because GUIO_open can respond by shrinking the
  // container package and trying again.
  if (fd < 0) return (errno == EMFILE || errno == ENFILE) ? MN_GUIO_NOFILES : MSG_FAIL;
  // An explicit fchmod is not subject to the creation masks, so the file ends up 0666 even where
  // they removed bits. It also applies to a file that existed before.
  if (mode & IO_MODE_UNPROT) (void)IO_sys()->fchmod(fd, 0666);
  uint16_t s = slot_alloc(fd);
  // A full slot table is reported like a lack of descriptors. errno is set after the close, which
  // may have changed it.
  if (!s) {
    IO_sys()->close(fd);
    errno = EMFILE;
    return MN_GUIO_NOFILES;
  }
  *slot = s;
  return 0;
}

int unxgio_close(_GsvRec*, uint16_t slot) {
  int fd = slot_fd(slot);
  if (fd < 0) {
    errno = EBADF;
    return MSG_FAIL;
  }
  // The slot is released first: once close returns, the kernel may give the same number to another
  // open, and this slot must not refer to that file.
  slot_free(slot);
  // EINTR counts as closed and is not retried: on Linux the descriptor is already gone, and a
  // second close could hit a file another thread has just opened.
  return IO_sys()->close(fd) == 0 || errno == EINTR ? 0 : MSG_FAIL;
}

long unxgio_read(_GsvRec*, uint16_t slot, long offset, void* buf,
                 long length) {
  // Reads until `length` bytes have arrived or the file ends. For 100 bytes at offset 500, a first
  // transfer of 60 is followed by one of 40 at offset 560. With offset -1 the kernel advances the
  // position itself.
  int fd = slot_fd(slot);
  if (fd < 0 || offset < -1) return MSG_FAIL;
  long done = 0;
  while (done < length) {
    char* p = static_cast<char*>(buf) + done;
    ssize_t r = offset == -1 ? IO_sys()->read(fd, p, size_t(length - done))
                             : IO_sys()->pread(fd, p, size_t(length - done), off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // Bytes that arrived before an error are still returned; MSG_FAIL means that nothing was read.
    if (r < 0) return done ? done : MSG_FAIL;
    if (r == 0) break;
    done += r;
  }
  return done;
}

long unxgio_write(_GsvRec*, uint16_t slot, long offset, const void* buf,
                  long length) {
  int fd = slot_fd(slot);
  if (fd < 0 || offset < -1) return MSG_FAIL;
  long done = 0;
  bool failed = false;
  while (done < length) {
    const char* p = static_cast<const char*>(buf) + done;
    ssize_t r = offset == -1 ? IO_sys()->write(fd, p, size_t(length - done))
                             : IO_sys()->pwrite(fd, p, size_t(length - done), off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 ends the loop as a failure too, since repeating a write that makes no progress
    // could loop forever.
    if (r <= 0) {
      failed = true;
      break;
    }
    done += r;
  }
  int err = errno;  // the write's, not the hint's
  // Bytes of a partly failed write are counted as well, because they also left dirty pages; errno
  // is saved around the call so that the caller sees the write's error.
  written(slot, fd, done);
  errno = err;
  return failed && !done ? MSG_FAIL : done;
}

long unxgio_seek(_GsvRec*, uint16_t slot, long offset, int origin) {
  int fd = slot_fd(slot);
  if (fd < 0) return MSG_FAIL;
  int wh = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  off_t r = IO_sys()->lseek(fd, off_t(offset), wh);
  return r < 0 ? MSG_FAIL : long(r);
}

long unxgio_getsize(_GsvRec*, uint16_t slot) {
  int fd = slot_fd(slot);
  struct stat st;
  if (fd < 0 || IO_sys()->fstat(fd, &st) != 0) return MSG_FAIL;
  return long(st.st_size);
}

int unxgio_sync(_GsvRec*, uint16_t slot, unsigned flags) {
  int fd = slot_fd(slot);
  if (fd < 0) return MSG_FAIL;
  // Only a commit reaches the disk. Other flags succeed without doing anything, leaving the data
  // to the kernel's own writeback.
  if (flags & VCT_SYNC_COMMIT) return IO_sys()->fsync(fd) == 0 ? 0 : MSG_FAIL;
  return 0;
}

int unxgio_truncate(_GsvRec*, uint16_t slot, long size) {
  int fd = slot_fd(slot);
  if (fd < 0) return MSG_FAIL;
  return IO_sys()->ftruncate(fd, off_t(size)) == 0 ? 0 : MSG_FAIL;
}

// --- GUIO --------------------------------------------------------------------

int GUIO_open(_GsvRec* gsv, const VctFtab* driver, unsigned class_byte,
              uint32_t* out, const char* path, unsigned mode, unsigned flags,
              const VctAttr* attrs) {
  // The default also keeps driver->name valid for the error message below.
  if (!driver) driver = &GUIO_ftab;
  *out = 0;
  if (UTL_yield(gsv, 1)) return MSG_FAIL;
  // Modes that only read must not change the permissions of the file they open.
  if ((mode & 3) == 0 || (mode & 3) == 3) mode &= ~unsigned(IO_MODE_UNPROT);
  uint16_t slot = 0;
  int r = MSG_FAIL;
  // Makes up to five attempts, each retry following a request to the container package to give up
  // descriptors. Any other error, a missing hook or a negative answer from it ends the loop at
  // once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = unxgio_open(gsv, &slot, path, mode, flags);
    if (r != MN_GUIO_NOFILES) break;
    const VctHooks* hk = hooks(gsv);
    if (!hk || !hk->shrink || hk->shrink(gsv) < 0) break;
  }
  if (r == 0 && attrs) {
    // The list ends at VCT_ATTR_END, and only the size attribute has an effect here. If setting
    // the size fails, the file is closed again, so no slot stays in use behind a zero `*out`.
    for (const VctAttr* a = attrs; a->id != VCT_ATTR_END; ++a)
      if (a->id == VCT_ATTR_SIZE && unxgio_truncate(gsv, slot, long(a->value)) < 0) {
        unxgio_close(gsv, slot);
        r = MSG_FAIL;
        break;
      }
  }
  if (r != 0) {
    if (!(mode & IO_MODE_QUIET))
      MSG_message(gsv, MC_ERROR, MN_GUIO_OPEN, driver->name, path,
                  mode_letter(mode));
    // The lack of descriptors stays distinguishable for the caller; every other failure becomes
    // MSG_FAIL.
    return r == MN_GUIO_NOFILES ? r : MSG_FAIL;
  }
  *out = (uint32_t(class_byte & 0x0F) << VCTH_CLASS_SHIFT) | slot;
  return 0;
}

int GUIO_close(_GsvRec* gsv, const VctFtab* driver, uint32_t handle) {
  // Must run while the handle still names this file: once the slot is free, another open can
  // receive the same handle value.
  io_lock_forget(gsv, handle);
  if (unxgio_close(gsv, uint16_t(handle & VCTH_SLOT_MASK)) < 0) {
    MSG_message(gsv, MC_ERROR, MN_GUIO_CLOSE, driver ? driver->name : "UIO",
                handle);
    return MSG_FAIL;
  }
  return 0;
}

long GUIO_read(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
               long offset, void* buf, long length) {
  // A length of zero or less succeeds before the handle is looked at.
  if (length <= 0) return 0;
  long r = unxgio_read(gsv, uint16_t(handle & VCTH_SLOT_MASK), offset, buf, length);
  if (r < 0) {
    MSG_message(gsv, MC_ERROR, MN_GUIO_READ, driver ? driver->name : "UIO",
                handle, r, length);
    return MSG_FAIL;
  }
  return r;
}

long GUIO_write(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
                long offset, const void* buf, long length) {
  if (length <= 0) return 0;
  long r = unxgio_write(gsv, uint16_t(handle & VCTH_SLOT_MASK), offset, buf, length);
  // Unlike a short read, which is normal at the end of a file, a short write is reported. Its
  // count is still returned, so callers must compare it with the length and not just test for a
  // negative value.
  if (r != length) {
    MSG_message(gsv, MC_ERROR, MN_GUIO_WRITE, driver ? driver->name : "UIO",
                handle, r, length);
    return r < 0 ? MSG_FAIL : r;
  }
  return r;
}

long GUIO_seek(_GsvRec* gsv, const VctFtab* driver, uint32_t handle,
               long offset, int origin) {
  long r = unxgio_seek(gsv, uint16_t(handle & VCTH_SLOT_MASK), offset, origin);
  if (r < 0) {
    MSG_message(gsv, MC_ERROR, MN_GUIO_SEEK, driver ? driver->name : "UIO",
                handle, offset, seek_letter(origin));
    return MSG_FAIL;
  }
  return r;
}

long GUIO_getsize(_GsvRec* gsv, const VctFtab*, uint32_t handle) {
  return unxgio_getsize(gsv, uint16_t(handle & VCTH_SLOT_MASK));
}

int GUIO_sync(_GsvRec* gsv, const VctFtab*, uint32_t handle, unsigned flags) {
  return unxgio_sync(gsv, uint16_t(handle & VCTH_SLOT_MASK), flags);
}

// --- IO_* over containers ----------------------------------------------------

namespace {

// Handle and name are set and cleared together; a zero handle means the cache is empty.
void cache_drop(_GsvRec* gsv, IoState* st) {
  if (st->cache_handle) {
    GUIO_close(gsv, &GUIO_ftab, st->cache_handle);
    st->cache_handle = 0;
    st->cache_name.clear();
  }
}

// Whether the existence cache holds `name`, and the file it holds is still
// the one of that name: a file replaced (renamed over) or removed since is
// dropped, so nobody reads a stale file through the cache.
bool cache_holds(_GsvRec* gsv, IoState* st, const char* name) {
  // Another name is a plain miss and leaves the entry in place; only an entry that has gone stale
  // is dropped here.
  if (!st->cache_handle || !name || st->cache_name != name) return false;
  struct stat held, now;
  // Device and inode together identify a file. The open descriptor keeps the held inode in use, so
  // a replacement file cannot show up under the same number.
  if (IO_sys()->fstat(IO_handle_fd(st->cache_handle), &held) == 0 && IO_sys()->stat(name, &now) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino)
    return true;
  cache_drop(gsv, st);
  return false;
}

}  // namespace

uint32_t IO_isfile_cache_take(_GsvRec* gsv, const char* name) {
  IoState* st = io_state_if(gsv);
  if (!st || !st->cache_handle) return 0;
  if (cache_holds(gsv, st, name)) {
    // Ownership passes to the caller, who must close the handle; the entry is emptied without
    // closing it.
    uint32_t h = st->cache_handle;
    st->cache_handle = 0;
    st->cache_name.clear();
    return h;
  }
  // Reached on a different name as well, so a failed take always leaves the cache empty. If
  // cache_holds has already dropped the entry, this does nothing.
  cache_drop(gsv, st);
  return 0;
}

int IO_isfile_cache(_GsvRec* gsv, int on) {
  // Turning the cache off must not create a record after the package
  // stopped.
  IoState* st = on ? io_state(gsv) : io_state_if(gsv);
  if (!st) return 0;
  int old = st->cache_on ? 1 : 0;
  st->cache_on = on != 0;
  // Switching off closes the held file, so no descriptor stays open on behalf of a disabled cache.
  if (!on) cache_drop(gsv, st);
  return old;
}

int IO_isfile(_GsvRec* gsv, const char* name) {
  // Existence is tested by opening for reading, so a file the process may not read counts as
  // absent. With the cache on, the open file is kept for a following IO_open of the same name.
  IoState* st = io_state(gsv);
  if (!st || !name || !*name) return 0;
  if (cache_holds(gsv, st, name)) return 1;
  uint32_t h = 0;
  if (GUIO_open(gsv, &GUIO_ftab, 2, &h, name, IO_MODE_READ | IO_MODE_QUIET,
                VCT_FL_RDONLY, nullptr) != 0)
    return 0;
  struct stat sb;
  // A directory can be opened read-only too, so its type has to be checked separately.
  if (IO_sys()->fstat(IO_handle_fd(h), &sb) != 0 || S_ISDIR(sb.st_mode)) {
    GUIO_close(gsv, &GUIO_ftab, h);
    return 0;
  }
  if (st->cache_on) {
    // The cache has a single entry; overwriting it without this would leak the previous file's
    // slot and descriptor.
    cache_drop(gsv, st);
    st->cache_handle = h;
    st->cache_name = name;
  } else {
    GUIO_close(gsv, &GUIO_ftab, h);
  }
  return 1;
}

uint32_t IO_open(_GsvRec* gsv, const char* name, unsigned mode) {
  // Failure is reported as 0, which no plain handle can equal because its slot is at least 1.
  // Pooled files need the container package; others use it when it offers an open, and the plain
  // driver otherwise.
  if (!name) return 0;
  const VctHooks* hk = hooks(gsv);
  uint32_t h = 0;
  if (mode & IO_MODE_POOLED) {
    mode &= ~unsigned(IO_MODE_POOLED);
    if (!hk || !hk->open) {
      if (!(mode & IO_MODE_QUIET))
        MSG_message(gsv, MC_ERROR, MN_GUIO_OPEN, "VDEV", name, mode_letter(mode));
      return 0;
    }
    return hk->open(gsv, 65, &h, name, uint16_t(mode), 0, nullptr) == 0 ? h : 0;
  }
  if (hk && hk->open)
    return hk->open(gsv, 2, &h, name, uint16_t(mode), 0, nullptr) == 0 ? h : 0;
  IoState* st = io_state(gsv);
  // The cached file was opened read-only, so it serves only requests whose low 15 mode bits are
  // all zero. IO_isfile never reads from it, so its position is still at the start.
  if (st && (mode & 0x7FFF) == 0) {
    uint32_t c = IO_isfile_cache_take(gsv, name);
    if (c) return c;
  }
  unsigned flags = (mode & 3) == 0 ? VCT_FL_RDONLY : 0;
  return GUIO_open(gsv, &GUIO_ftab, 2, &h, name, mode, flags, nullptr) == 0 ? h : 0;
}

int IO_close(_GsvRec* gsv, uint32_t handle) {
  // Through the container package when it is there (it may keep counts
  // for what it opened), else straight to the plain-file driver. A pooled
  // file is closed with a commit: closing a cached container without one
  // drops what the cache still holds of the writes.
  const VctHooks* hk = hooks(gsv);
  if (hk && hk->close) return hk->close(gsv, handle, is_plain(handle) ? 0u : unsigned(VCT_SYNC_COMMIT));
  return is_plain(handle) ? GUIO_close(gsv, &GUIO_ftab, handle) : MSG_FAIL;
}

long IO_read(_GsvRec* gsv, uint32_t handle, void* buf, long length) {
  // Offset -1 selects the current position, so successive reads and writes continue where the last
  // one ended.
  if (is_plain(handle)) return GUIO_read(gsv, &GUIO_ftab, handle, -1, buf, length);
  const VctHooks* hk = hooks(gsv);
  return hk && hk->read ? hk->read(gsv, handle, -1, int32_t(length), buf) : MSG_FAIL;
}

long IO_write(_GsvRec* gsv, uint32_t handle, const void* buf, long length) {
  if (is_plain(handle)) return GUIO_write(gsv, &GUIO_ftab, handle, -1, buf, length);
  const VctHooks* hk = hooks(gsv);
  return hk && hk->write ? hk->write(gsv, handle, -1, int32_t(length), buf) : MSG_FAIL;
}

long IO_lseek(_GsvRec* gsv, uint32_t handle, long offset, int origin) {
  if (is_plain(handle)) return GUIO_seek(gsv, &GUIO_ftab, handle, offset, origin);
  const VctHooks* hk = hooks(gsv);
  return hk && hk->seek ? hk->seek(gsv, handle, int32_t(offset), origin) : MSG_FAIL;
}

int IO_flush(_GsvRec* gsv, uint32_t handle) {
  if (is_plain(handle)) return GUIO_sync(gsv, &GUIO_ftab, handle, VCT_SYNC_COMMIT);
  const VctHooks* hk = hooks(gsv);
  if (!hk || !hk->sync) return 0;
  int r = hk->sync(gsv, handle, VCT_SYNC_COMMIT);
  // A container without a sync function has nothing to flush here, so that answer counts as
  // success, as does a missing hook above.
  return r == MN_VCT_MISSING ? 0 : r;
}

long IO_filelength(_GsvRec* gsv, uint32_t handle) {
  if (is_plain(handle)) return GUIO_getsize(gsv, &GUIO_ftab, handle);
  const VctHooks* hk = hooks(gsv);
  return hk && hk->getsize ? hk->getsize(gsv, handle) : MSG_FAIL;
}

// --- Other file operations -----------------------------------------------------

int IO_delete(_GsvRec* gsv, const char* name, int message) {
  if (UTL_yield(gsv, 3)) return MSG_FAIL;
  if (!name) return MSG_FAIL;
  if (IO_sys()->unlink(name) == 0) return 0;
  // With message 0 a file that is already gone counts as deleted. A nonzero message is the code to
  // report, and then a missing file is a failure like any other.
  if (errno == ENOENT && message == 0) return 0;
  if (message) MSG_message(gsv, MC_ERROR, message, name);
  return MSG_FAIL;
}

namespace {

// Copies `from` into a new file next to `to` and renames it over `to`
// (used only across file systems). 0 / -1.
int copy_over(_GsvRec* gsv, const char* from, const char* to) {
  int in = IO_sys()->open(from, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return -1;
  struct stat st;
  const char* t = nullptr;
  // A failed fstat leaves `out` at 0 just as a failed creation does, so one cleanup path covers
  // both.
  uint32_t out = IO_sys()->fstat(in, &st) == 0 ? IO_gentmp_create(gsv, to, &t) : 0;
  if (!out) {
    IO_sys()->close(in);
    return -1;
  }
  // The name is copied so that the later steps do not depend on the storage `t` points to.
  std::string tmp = t;
  // Carries over the permission bits, including set-id and sticky, before any content is written;
  // owner and times are not copied.
  bool ok = IO_sys()->fchmod(IO_handle_fd(out), st.st_mode & 07777) == 0;
  char buf[65536];
  while (ok) {
    ssize_t r = IO_sys()->read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    ok = IO_write(gsv, out, buf, r) == r;
  }
  IO_sys()->close(in);
  // The data must be on disk before the rename, or a crash could leave `to` naming an incomplete
  // file. Flush and close run even after a failed copy, so that the slot is released.
  if (IO_flush(gsv, out) != 0) ok = false;
  if (IO_close(gsv, out) != 0) ok = false;
  // The temporary file lies next to `to`, so this rename stays within one file system and replaces
  // the target in a single step.
  if (!ok || IO_sys()->rename(tmp.c_str(), to) != 0) {
    int e = errno;
    IO_sys()->unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  // The source is removed last, so a failure in any earlier step leaves it intact.
  IO_sys()->unlink(from);
  return 0;
}

// Compares the text before the last slash: "a/x" and "a/y" match. Two spellings of one directory,
// such as "a/x" and "./a/y", do not, which costs only a redundant sync.
bool same_dir(const char* a, const char* b) {
  const char* sa = std::strrchr(a, '/');
  const char* sb = std::strrchr(b, '/');
  size_t la = sa ? size_t(sa - a) : 0, lb = sb ? size_t(sb - b) : 0;
  return la == lb && std::strncmp(a, b, la) == 0;
}

}  // namespace

int IO_rename(_GsvRec* gsv, const char* from, const char* to) {
  if (UTL_yield(gsv, 3)) return MSG_FAIL;
  if (!from || !to) return MSG_FAIL;
  int r = IO_sys()->rename(from, to);
  // rename cannot cross file systems and reports EXDEV; only that error falls back to copying.
  if (r != 0 && errno == EXDEV) r = copy_over(gsv, from, to);
  // The new name is durable only once its directory is synced (and the
  // old name's, when that is another directory).
  if (r == 0) r = IO_sys_sync_parent(to);
  if (r == 0 && !same_dir(from, to)) r = IO_sys_sync_parent(from);
  // Also taken when the rename itself worked but a directory sync failed, so a failure here does
  // not prove that `from` still exists.
  if (r != 0) {
    MSG_message(gsv, MC_ERROR, MN_IO_RENAME, from, to);
    return MSG_FAIL;
  }
  return 0;
}

int IO_unprotect(_GsvRec* gsv, const char* name) {
  if (UTL_yield(gsv, 3)) return MSG_FAIL;
  return name && IO_sys()->chmod(name, 0666) == 0 ? 0 : MSG_FAIL;
}

int IO_filevdate(_GsvRec* gsv, const char* name, uint32_t* date) {
  *date = 0;
  if (UTL_yield(gsv, 3)) return MSG_FAIL;
  struct stat st;
  if (!name || IO_sys()->stat(name, &st) != 0) return MSG_FAIL;
  // Seconds from 1904-01-01 to 1970-01-01.
  long long v = (long long)st.st_mtime + 2082844800LL;
  // The result must fit an unsigned 32-bit value, and 0 is kept for "no date". An mtime of 0 gives
  // 2082844800; the latest one accepted is 2212122495.
  if (v <= 0 || v > 0xFFFFFFFFLL) return MSG_FAIL;
  *date = uint32_t(v);
  return 0;
}

// --- Package -----------------------------------------------------------------

int IO_initialize(_GsvRec* gsv) {
  return io_state(gsv) ? 0 : MSG_FAIL;
}

void IO_destroy(_GsvRec* gsv) {
  // Does nothing when no record was created, or when an earlier call has already removed it.
  if (!gsv || !gsv->files) return;
  IoState* st = static_cast<IoState*>(gsv->files);
  // The cached file is closed while the record still exists, since cache_drop writes to it;
  // likewise the paths below are freed before the record that holds them.
  cache_drop(gsv, st);
  IO_lock_release_all(gsv);
  IO_path_free(gsv, &st->datapath);
  IO_path_free(gsv, &st->progpath);
  IO_path_free(gsv, &st->sysdatapath);
  delete st;
  // Cleared so that a repeated call returns at the first test instead of using the deleted record.
  gsv->files = nullptr;
}
