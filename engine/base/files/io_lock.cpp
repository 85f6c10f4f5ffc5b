// Record locks, sleeping and temporary names.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the
// open file, not to the process, so two kernel records of one process
// exclude each other as two processes do, and closing some other
// descriptor of the same file (the existence cache does) keeps them. A
// process-wide registry (file identity, range, owning kernel record) lets a
// kernel record that asks again for a lock it holds fail at once instead
// of waiting for itself.
//
// Temporary names: "t%x%s.%s" with a per-process tag (process id x 4 XOR
// the time, low 16 bits; recomputed after fork) and two base-26 trailers
// from one process-wide atomic counter. The counter makes names unique
// within the process; across processes callers create their files
// exclusively (IO_MODE_EXCL / O_EXCL) and take another name on collision.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/base/files/sys.h"
#include "engine/base/files/io.h"
#include "engine/base/files/io_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/files/vct_contract.h"

namespace {

// The wait a lock's retry stands for: IO_lock_set waits up to `retries`
// of them in all.
constexpr long kLockStepUs = 250000;

struct RegEntry {
  dev_t dev;
  ino_t ino;
  int len;
  _GsvRec* owner;
};
std::mutex g_reg_mutex;
std::vector<RegEntry> g_registry;

bool reg_held_by(dev_t dev, ino_t ino, _GsvRec* owner) {
  std::lock_guard<std::mutex> lk(g_reg_mutex);
  for (const RegEntry& e : g_registry)
    if (e.dev == dev && e.ino == ino && (!owner || e.owner == owner)) return true;
  return false;
}

void reg_add(dev_t dev, ino_t ino, int len, _GsvRec* owner) {
  std::lock_guard<std::mutex> lk(g_reg_mutex);
  g_registry.push_back({dev, ino, len, owner});
}

void reg_remove(dev_t dev, ino_t ino, int len, _GsvRec* owner) {
  std::lock_guard<std::mutex> lk(g_reg_mutex);
  for (size_t i = 0; i < g_registry.size(); ++i) {
    const RegEntry& e = g_registry[i];
    if (e.dev == dev && e.ino == ino && e.len == len && e.owner == owner) {
      g_registry.erase(g_registry.begin() + long(i));
      return;
    }
  }
}

int ofd_lock(int fd, short type, int len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = len;
  int r;
  do r = IO_sys()->lock(fd, F_OFD_SETLK, &fl);
  while (r < 0 && errno == EINTR);
  return r;
}

// Lends (k > 0) or gives back (k < 0) pool handles. True when the pool
// lent them: only what was lent may be given back, or the pool's limit
// would grow past its size.
bool borrow(_GsvRec* gsv, int k) {
  const VctHooks* hk = gsv ? gsv->vct_hooks : nullptr;
  return hk && hk->borrow_fptr && hk->borrow_fptr(gsv, k) == 0;
}

}  // namespace

long IoBackoff::next() {
  long w = step_ < left_ ? step_ : left_;
  left_ -= w;
  step_ = step_ >= IO_BACKOFF_MAX_US / 2 ? long(IO_BACKOFF_MAX_US) : step_ * 2;
  return w;
}

bool IoBackoff::wait(_GsvRec* gsv) {
  long w = next();
  if (w <= 0) return false;
  IO_sleep(gsv, w);
  return true;
}

int IO_sleep(_GsvRec* gsv, long microseconds) {
  if (gsv && gsv->yield_fn && UTL_yield(gsv, 0) != 0) return 0;
  long ms = microseconds / 1000;
  if (ms < 1) ms = 1;
  while (ms > 0) {
    int step = ms > 100000 ? 100000 : int(ms);
    poll(nullptr, 0, step);
    ms -= step;
  }
  return 0;
}

int IO_lock_set(_GsvRec* gsv, const char* path, long handle, int retries,
                int quiet) {
  IoState* st = io_state(gsv);
  if (!st || (!path && handle <= 0)) return MSG_FAIL;
  if (UTL_yield(gsv, 3)) return MSG_FAIL;
  const char* what = path ? path : "";
  int fd = -1, len = 0;
  bool own = false, lent = false;
  auto fail = [&]() {
    if (own) IO_sys()->close(fd);
    if (lent) borrow(gsv, -1);
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_LOCK_SET, 1, what);
    return MSG_FAIL;
  };
  if (handle > 0) {
    fd = IO_handle_fd(uint32_t(handle));
    if (fd < 0) {
      if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_LOCK_HANDLE, uint32_t(handle));
      return fail();
    }
    len = 2;
  } else {
    lent = borrow(gsv, 1);
    fd = IO_sys()->open(path, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return fail();
    own = true;
  }
  struct stat sb;
  if (IO_sys()->fstat(fd, &sb) != 0) return fail();
  if (reg_held_by(sb.st_dev, sb.st_ino, gsv)) return fail();
  IoBackoff waits(long(retries > 0 ? retries : 0) * kLockStepUs);
  for (;;) {
    if (ofd_lock(fd, F_WRLCK, len) == 0) break;
    bool busy = errno == EAGAIN || errno == EACCES || errno == EDEADLK;
    if (!busy || !waits.wait(gsv)) return fail();
  }
  reg_add(sb.st_dev, sb.st_ino, len, gsv);
  IoLock* rec = new (std::nothrow) IoLock;
  if (!rec) {
    ofd_lock(fd, F_UNLCK, len);
    reg_remove(sb.st_dev, sb.st_ino, len, gsv);
    return fail();
  }
  rec->path = what;
  rec->handle = handle > 0 ? uint32_t(handle) : 0;
  rec->fd = fd;
  rec->len = len;
  rec->borrowed = lent;
  rec->dev = sb.st_dev;
  rec->ino = sb.st_ino;
  rec->next = st->locks;
  st->locks = rec;
  return 0;
}

int IO_lock_reset(_GsvRec* gsv, const char* path, long handle, int retries,
                  int quiet) {
  IoState* st = io_state(gsv);
  if (!st) return MSG_FAIL;
  IoLock** pp = &st->locks;
  for (; *pp; pp = &(*pp)->next) {
    IoLock* l = *pp;
    if (handle > 0 ? l->handle == uint32_t(handle)
                   : (l->handle == 0 && path && l->path == path))
      break;
  }
  if (!*pp) {
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_LOCK_RESET, path ? path : "");
    return MSG_FAIL;
  }
  IoLock* l = *pp;
  bool ok = false;
  for (int attempt = 0;; ++attempt) {
    if (ofd_lock(l->fd, F_UNLCK, l->len) == 0) {
      ok = true;
      break;
    }
    if (attempt >= retries) break;
    IO_sleep(gsv, 100000);
  }
  if (!ok) {
    if (!quiet) MSG_message(gsv, MC_ERROR, MN_IO_LOCK_RESET, l->path.c_str());
    return MSG_FAIL;
  }
  reg_remove(l->dev, l->ino, l->len, gsv);
  if (l->handle == 0) {
    IO_sys()->close(l->fd);
    if (l->borrowed) borrow(gsv, -1);
  }
  *pp = l->next;
  delete l;
  return 0;
}

int IO_lock_test(_GsvRec* gsv, const char* path, long handle) {
  int fd;
  int len = 0;
  bool own = false;
  if (handle > 0) {
    fd = IO_handle_fd(uint32_t(handle));
    len = 2;
  } else {
    fd = path ? IO_sys()->open(path, O_RDONLY | O_CLOEXEC, 0) : -1;
    own = true;
  }
  if (fd < 0) return MSG_FAIL;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = len;
  int held = IO_sys()->lock(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  struct stat sb;
  if (!held && IO_sys()->fstat(fd, &sb) == 0) held = reg_held_by(sb.st_dev, sb.st_ino, nullptr);
  if (own) IO_sys()->close(fd);
  (void)gsv;
  return held ? 0 : MSG_FAIL;
}

void io_lock_forget(_GsvRec* gsv, uint32_t handle) {
  IoState* st = io_state_if(gsv);
  for (IoLock** pp = st ? &st->locks : nullptr; pp && *pp;) {
    IoLock* l = *pp;
    if (l->handle == 0 || l->handle != handle) {
      pp = &l->next;
      continue;
    }
    reg_remove(l->dev, l->ino, l->len, gsv);
    *pp = l->next;
    delete l;
  }
}

void IO_lock_release_all(_GsvRec* gsv) {
  IoState* st = io_state_if(gsv);
  while (st && st->locks) {
    IoLock* l = st->locks;
    if (IO_lock_reset(gsv, l->path.c_str(), long(l->handle), 0, 1) < 0) {
      // Could not unlock: forget it anyway; closing our descriptor drops it.
      reg_remove(l->dev, l->ino, l->len, gsv);
      if (l->handle == 0) IO_sys()->close(l->fd);
      if (l->borrowed) borrow(gsv, -1);
      st->locks = l->next;
      delete l;
    }
  }
}

// --- Temporary names -----------------------------------------------------

namespace {

constexpr int kTrailers = 17576;  // 26^3
std::atomic<uint32_t> g_tmp_counter{0};
std::atomic<long> g_tag_pid{0};
std::atomic<unsigned> g_tag{0};

unsigned tmp_tag() {
  long pid = long(getpid());
  if (g_tag_pid.load() != pid) {
    g_tag.store(unsigned((pid * 4) ^ long(time(nullptr))) & 0xFFFFu);
    g_tag_pid.store(pid);
  }
  return g_tag.load();
}

void trailer(int n, char* out) {
  out[0] = char('a' + n / 676);
  out[1] = char('a' + n / 26 % 26);
  out[2] = char('a' + n % 26);
  out[3] = 0;
}

// Names are "t<tag><major><minor>": the process's tag in hexadecimal and
// two trailers of the counter, with no extension. A database made under a
// temporary name keeps its tables beside it as "<name>.<table>", so no two
// names handed out may differ only in their extension (nor may a name have
// one that a table could take): every name has a base of its own.
const char* gentmp(_GsvRec* gsv, std::string dir) {
  IoState* st = io_state(gsv);
  if (!st) return nullptr;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  unsigned tag = tmp_tag();
  for (int tries = 0; tries < 100000; ++tries) {
    uint32_t n = g_tmp_counter.fetch_add(1) % uint32_t(kTrailers * kTrailers);
    char major[4], minor[4], name[64];
    trailer(int(n / kTrailers), major);
    trailer(int(n % kTrailers), minor);
    std::snprintf(name, sizeof name, "t%x%s%s", tag, major, minor);
    std::string full = dir + name;
    if (full.size() >= size_t(IO_PATH_SIZE)) {
      io_toolong(gsv, full.c_str());
      return nullptr;
    }
    if (!io_exists(full.c_str())) {
      st->tmpname = full;
      return st->tmpname.c_str();
    }
  }
  return nullptr;
}

std::string default_tmpdir(_GsvRec* gsv) {
  if (const char* t = IO_get_tmpdir(gsv)) return t;
  const char* e = std::getenv("TMPDIR");
  return e && *e ? std::string(e) : std::string("/tmp/");
}

}  // namespace

const char* IO_gentmp(_GsvRec* gsv) { return gentmp(gsv, default_tmpdir(gsv)); }

void IO_gentmp_counter_set(uint32_t n) { g_tmp_counter.store(n); }

const char* IO_gentmp_nextto(_GsvRec* gsv, const char* path) {
  int k = path ? IO_leadpath(gsv, path) : -1;
  return gentmp(gsv, k >= 0 ? std::string(path, size_t(k) + 1) : std::string());
}

const char* IO_gentmp_in(_GsvRec* gsv, const char* dir) {
  if (!dir || !*dir) return IO_gentmp(gsv);
  return gentmp(gsv, dir);
}

uint32_t IO_gentmp_create(_GsvRec* gsv, const char* nextto, const char** name) {
  if (name) *name = nullptr;
  for (int i = 0; i < 100; ++i) {
    const char* t = nextto ? IO_gentmp_nextto(gsv, nextto) : IO_gentmp(gsv);
    if (!t) break;
    uint32_t h = IO_open(gsv, t, IO_MODE_CREATE | IO_MODE_EXCL | IO_MODE_QUIET);
    if (h) {
      if (name) *name = t;
      return h;
    }
    if (!io_exists(t)) break;  // no collision: the directory is unusable
  }
  return 0;
}

int IO_trailer(_GsvRec*, int n, char* out) {
  if (n < 0 || n >= kTrailers) return MSG_FAIL;
  trailer(n, out);
  return 0;
}

int IO_untrailer(_GsvRec*, const char* text) {
  if (!text) return -1;
  if (*text == '.') ++text;
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    int c = text[i];
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c < 'a' || c > 'z') return -1;
    n = n * 26 + (c - 'a');
  }
  return n;
}

int IO_trailercmp(int a, int b) {
  if (a == b) return 0;
  if (a < b) return b - a > 13520 ? 1 : -1;
  return a - b < 13521 ? 1 : -1;
}
