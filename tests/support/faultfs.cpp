// The test file system of faultfs.h: an operation table over the system's
// own, with the durable-state model and the fault counters.
#include "tests/support/faultfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <execinfo.h>

#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/files/sys.h"

namespace fs = std::filesystem;

namespace zeltest {

// Sends the engine's file operations through to a real directory while modelling what a power cut
// would leave of it, and makes chosen calls fail. A FaultFs installs kFaultOps, whose functions
// reach the model through `current`, so one instance can be active at a time. A typical tracked
// write asks Count for an injected failure, then Mutate for the crash point, makes the system call
// and records the result in pending_. Fsync moves a file's bytes into data_ or a directory's names
// into dirs_, and Lose rebuilds the tree from those two. PowerLossTable repeats an operation, with
// the crash one mutating call later in each round.
FaultFs* FaultFs::current = nullptr;

namespace {

const IoSysOps* P() { return IO_sys_posix(); }

// Normalizes by text alone, so the file need not exist yet; symbolic links are not resolved.
std::string Abs(const char* path) {
  std::error_code ec;
  fs::path p(path);
  if (p.is_relative()) p = fs::current_path(ec) / p;
  return p.lexically_normal().string();
}

// ---- the operation table ----
FaultFs* F() { return FaultFs::current; }

// An open is mutating only if it may create or truncate and also asks for write access. Such an
// open counts as both kOpen and kCreate, but a kOpen fault short-circuits the kCreate count.
int Open(const char* path, int flags, mode_t mode) {
  FaultFs* f = F();
  if (!f->Tracked(path)) return P()->open(path, flags, mode);
  bool mutating = (flags & (O_CREAT | O_TRUNC)) && (flags & (O_WRONLY | O_RDWR));
  if (f->Count(FaultFs::kOpen) || (mutating && f->Count(FaultFs::kCreate))) {
    if (getenv("ZEL_FAULT_TRACE")) {
      fprintf(stderr, "FAULT open of %s\n", path);
      void* frames[24];
      backtrace_symbols_fd(frames, backtrace(frames, 24), 2);
    }
    return -1;
  }
  if (mutating ? f->Mutate() : f->Dead()) return errno = EIO, -1;
  int fd = P()->open(path, flags, mode);
  if (fd >= 0) f->Opened(fd, path);
  // O_TRUNC is recorded as a pending cut to length 0, so the old durable bytes can still come back
  // after a power loss.
  if (fd >= 0 && mutating && (flags & O_TRUNC)) f->Wrote(fd, 0, nullptr, 0);
  return fd;
}
// The descriptor is really closed before a fault is injected, so a failing close leaks nothing.
// WrittenFd is asked first, while the model still has its state for the descriptor.
int Close(int fd) {
  FaultFs* f = F();
  bool tracked = f->WrittenFd(fd);
  f->Closed(fd);
  int rc = P()->close(fd);
  if (tracked && f->Count(FaultFs::kClose)) return -1;
  return rc;
}
void Trace(int fd, const char* what) {
  if (!getenv("ZEL_FAULT_TRACE")) return;
  char link[64], target[512] = {};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator; the zeroed buffer and the length of one less than its size
  // provide it.
  ssize_t n = readlink(link, target, sizeof target - 1);
  (void)n;
  fprintf(stderr, "FAULT %s on %s\n", what, target);
  void* frames[24];
  backtrace_symbols_fd(frames, backtrace(frames, 24), 2);
}
ssize_t Read(int fd, void* buf, size_t n) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->read(fd, buf, n);
  if (f->Count(FaultFs::kRead)) return Trace(fd, "read"), -1;
  if (f->Dead()) return errno = EIO, -1;
  return P()->read(fd, buf, n);
}
ssize_t Pread(int fd, void* buf, size_t n, off_t off) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->pread(fd, buf, n, off);
  if (f->Count(FaultFs::kRead)) return Trace(fd, "pread"), -1;
  if (f->Dead()) return errno = EIO, -1;
  return P()->pread(fd, buf, n, off);
}
ssize_t Write(int fd, const void* buf, size_t n) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->write(fd, buf, n);
  if (f->Count(FaultFs::kWrite) || f->Mutate()) return -1;
  // A short write passes on half the bytes, 5 becoming 2. One-byte writes are left out, as half of
  // one would be 0.
  if (n > 1 && f->Count(FaultFs::kShort)) n /= 2;
  struct stat st;
  // The offset must be taken before the write moves it. With O_APPEND the data goes to the end of
  // the file whatever the position, so the size is used instead. If the offset can't be found, the
  // write is not recorded.
  off_t at = (fcntl(fd, F_GETFL) & O_APPEND) ? (P()->fstat(fd, &st) == 0 ? st.st_size : -1)
                                             : P()->lseek(fd, 0, SEEK_CUR);
  ssize_t r = P()->write(fd, buf, n);
  // Records r, the bytes really written, rather than the n asked for.
  if (r > 0 && at >= 0) f->Wrote(fd, at, buf, size_t(r));
  return r;
}
ssize_t Pwrite(int fd, const void* buf, size_t n, off_t off) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->pwrite(fd, buf, n, off);
  if (f->Count(FaultFs::kWrite) || f->Mutate()) return -1;
  if (n > 1 && f->Count(FaultFs::kShort)) n /= 2;
  ssize_t r = P()->pwrite(fd, buf, n, off);
  if (r > 0) f->Wrote(fd, off, buf, size_t(r));
  return r;
}
off_t Lseek(int fd, off_t off, int wh) { return P()->lseek(fd, off, wh); }
int Fsync(int fd) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->fsync(fd);
  if (f->Count(FaultFs::kFsync)) return Trace(fd, "fsync"), -1;
  // If this call is the crash point, Mutate still returns false and the sync below takes effect;
  // only later calls are refused.
  if (f->Mutate()) return -1;
  // The model decides what survives, not the disk: the system's own sync
  // would only make every test wait for the disk.
  struct stat st;
  // Takes the place of the real sync's check of the descriptor: a bad one still gives -1 and
  // errno.
  if (P()->fstat(fd, &st) != 0) return -1;
  f->Synced(fd);
  return 0;
}
int Ftruncate(int fd, off_t size) {
  FaultFs* f = F();
  if (!f->TrackedFd(fd)) return P()->ftruncate(fd, size);
  if (f->Count(FaultFs::kTruncate) || f->Mutate()) return -1;
  int r = P()->ftruncate(fd, size);
  // Null data marks a change of length, with the new size in the offset argument.
  if (r == 0) f->Wrote(fd, size, nullptr, 0);
  return r;
}
int Fstat(int fd, struct stat* st) {
  if (F()->TrackedFd(fd) && F()->Dead()) return errno = EIO, -1;
  return P()->fstat(fd, st);
}
int Fchmod(int fd, mode_t m) { return P()->fchmod(fd, m); }
int Stat(const char* path, struct stat* st) {
  if (F()->Tracked(path) && F()->Dead()) return errno = EIO, -1;
  return P()->stat(path, st);
}
int Lstat(const char* path, struct stat* st) {
  if (F()->Tracked(path) && F()->Dead()) return errno = EIO, -1;
  return P()->lstat(path, st);
}
int Access(const char* path, int m) {
  if (F()->Tracked(path) && F()->Dead()) return errno = EIO, -1;
  return P()->access(path, m);
}
int Rename(const char* from, const char* to) {
  FaultFs* f = F();
  if (!f->Tracked(from) && !f->Tracked(to)) return P()->rename(from, to);
  if (f->Count(FaultFs::kRename) || f->Mutate()) return -1;
  // Must come before the rename, while `to` still names the inode that is about to be replaced.
  f->Unnaming(to);
  struct stat st;
  // Looked up before the rename, after which `from` is gone.
  bool dir = P()->lstat(from, &st) == 0 && S_ISDIR(st.st_mode);
  int rc = P()->rename(from, to);
  // A directory's rename is durable at once in the model. A file's rename leaves dirs_ alone, so
  // its old name comes back until the directory is synced.
  if (rc == 0 && dir) f->DirRenamed(from, to);
  return rc;
}
// A new name for a file: counted with the renames (both change names).
int Link(const char* from, const char* to) {
  FaultFs* f = F();
  if (!f->Tracked(from) && !f->Tracked(to)) return P()->link(from, to);
  if (f->Count(FaultFs::kRename) || f->Mutate()) return -1;
  return P()->link(from, to);
}
int Unlink(const char* path) {
  FaultFs* f = F();
  if (!f->Tracked(path)) return P()->unlink(path);
  if (f->Mutate()) return -1;
  // Looks up the inode by its name, so it has to run before the unlink. dirs_ keeps the name until
  // the directory is synced, so a power loss can undo the removal.
  f->Unnaming(path);
  return P()->unlink(path);
}
int Mkdir(const char* path, mode_t m) {
  FaultFs* f = F();
  if (f->Tracked(path) && (f->Count(FaultFs::kMkdir) || f->Mutate())) return -1;
  // New directories need no sync to survive: Lose removes files and symbolic links but leaves
  // directories standing.
  return P()->mkdir(path, m);
}
int Rmdir(const char* path) {
  FaultFs* f = F();
  if (f->Tracked(path) && f->Mutate()) return -1;
  return P()->rmdir(path);
}
// Passed on even after the crash point. Modes are not modelled: Lose recreates files with 0666
// less the umask.
int Chmod(const char* path, mode_t m) { return P()->chmod(path, m); }
int Lock(int fd, int cmd, struct flock* fl) { return P()->lock(fd, cmd, fl); }
DIR* Opendir(const char* path) {
  if (F()->Tracked(path) && F()->Dead()) return errno = EIO, nullptr;
  return P()->opendir(path);
}
struct dirent* Readdir(DIR* d) { return P()->readdir(d); }
int Closedir(DIR* d) { return P()->closedir(d); }
int Utimes(const char* path, const struct timeval tv[2]) {
  if (F()->Tracked(path) && F()->Dead()) return errno = EIO, -1;
  return P()->utimes(path, tv);
}

// A writeback hint is passed on: it makes nothing durable, so the model
// neither counts it as a mutation nor takes the file's bytes as synced.
int SyncRange(int fd, off_t off, off_t len, unsigned flags) {
  if (F()->TrackedFd(fd) && F()->Dead()) return errno = EIO, -1;
  return P()->sync_range(fd, off, len, flags);
}

// The initializers go by position and must follow the field order of IoSysOps. Swapping two of the
// same signature, such as Stat and Lstat or Rename and Link, would still compile.
const IoSysOps kFaultOps = {
    Open,  Close,  Read,    Pread,   Write,    Pwrite, Lseek,  Fsync,     Ftruncate,
    Fstat, Fchmod, Stat,    Lstat,   Access,   Rename, Unlink, Mkdir,     Rmdir,
    Chmod, Lock,   Opendir, Readdir, Closedir, Utimes, Link,   SyncRange,
};

// Uses pread so that the file position of the engine's own descriptor stays where it was.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t r = P()->pread(fd, buf, sizeof buf, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, size_t(r));
    off += r;
  }
  return out;
}

}  // namespace

const char* FaultFs::KindName(Kind k) {
  // The order must match the Kind enum; the assertion below checks only the number of names.
  static const char* const kNames[] = {"open",     "read",  "write", "fsync",      "rename",
                                       "ftruncate", "mkdir", "close", "short write", "creating open"};
  static_assert(sizeof kNames / sizeof kNames[0] == kKinds);
  return k >= 0 && k < kKinds ? kNames[k] : "?";
}

FaultFs::FaultFs(const std::string& root) : root_(Abs(root.c_str())) {
  // The grave lies beside the root: outside the tracked tree and its scans, yet normally on the
  // same file system, which hard links require. If it can't be made, Pin does nothing.
  grave_ = root_ + ".graveXXXXXX";
  if (!mkdtemp(grave_.data())) grave_.clear();
  // What is on disk at the start counts as durable.
  SyncAll();
  current = this;
  saved_ = IO_sys_set(&kFaultOps);
}

FaultFs::~FaultFs() {
  // The table goes back before `current` is cleared, because the fault functions dereference it.
  IO_sys_set(saved_);
  current = nullptr;
  std::error_code ec;
  if (!grave_.empty()) fs::remove_all(grave_, ec);
}

void FaultFs::Reset() {
  // Zero disarms both triggers: Count compares after incrementing, so no call has number 0, and
  // Mutate ignores a crash point of 0.
  crash_after_ = mutations_ = fail_nth_ = 0;
  for (long& c : calls_) c = 0;
  dead_ = failed_ = false;
}

bool FaultFs::Tracked(const char* path) const {
  if (!path) return false;
  std::string a = Abs(path);
  // The slash keeps siblings out: with root /t/db, /t/db/a is tracked but /t/db2 is not.
  return a == root_ || a.compare(0, root_.size() + 1, root_ + "/") == 0;
}

std::string FaultFs::Rel(const std::string& abs) const {
  // Cuts by length without checking the prefix, so the path must lie below root_. The root itself
  // gives "", its key in dirs_.
  return abs.size() <= root_.size() ? std::string() : abs.substr(root_.size() + 1);
}

bool FaultFs::Count(Kind kind) {
  // The test is for equality, so an armed fault strikes once and later calls of that kind succeed.
  // Calls are counted even when nothing is armed.
  if (++calls_[kind] != fail_nth_ || kind != fail_kind_ || dead_) return false;
  // A short write is still a successful call, so it does not set failed_.
  failed_ = kind != kShort;
  errno = fail_errno_ ? fail_errno_ : (kind == kWrite || kind == kMkdir || kind == kTruncate || kind == kCreate) ? ENOSPC : EIO;
  return true;
}

bool FaultFs::Mutate() {
  if (dead_) return errno = EIO, true;
  ++mutations_;
  // With crash_after_ 3, calls 1 to 3 are carried out and the fourth gets EIO. Refused calls do
  // not add to mutations_.
  if (crash_after_ > 0 && mutations_ >= crash_after_) dead_ = true;  // this call is the last
  return false;
}

void FaultFs::Opened(int fd, const char* path) {
  fds_.insert(fd);
  struct stat st;
  // A sync of a directory passes only the descriptor, while SnapshotDir needs a path to list, so
  // the path is kept from the open.
  if (P()->fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) dir_fds_[fd] = Abs(path);
}

// The model keys files by inode number. A hard link in the grave keeps the inode allocated after
// its last name in the tree goes, so that a new file can't take over its number. A failed link is
// forgotten, so a later call may try again.
void FaultFs::Pin(ino_t ino, const std::string& path) {
  if (grave_.empty() || !pinned_.insert(ino).second) return;
  std::string link = grave_ + "/" + std::to_string(ino);
  if (::link(path.c_str(), link.c_str()) != 0) pinned_.erase(ino);
}

void FaultFs::SnapshotFile(ino_t ino, int fd) { data_[ino] = ReadAll(fd); }

void FaultFs::DirRenamed(const char* from, const char* to) {
  std::string a = Rel(Abs(from)), b = Rel(Abs(to));
  auto under = [](const std::string& key, const std::string& dir) {
    return key == dir || key.compare(0, dir.size() + 1, dir + "/") == 0;
  };
  // Names recorded for a directory that the rename replaced must not mix with the moved ones.
  std::erase_if(dirs_, [&](const auto& d) { return under(d.first, b); });
  std::map<std::string, std::map<std::string, ino_t>> moved;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (!under(it->first, a)) {
      ++it;
      continue;
    }
    // Renaming x to y turns the key "x/s" into "y/s". The new keys are gathered apart, so the loop
    // walks only the old ones.
    moved[b + it->first.substr(a.size())] = std::move(it->second);
    it = dirs_.erase(it);
  }
  dirs_.merge(moved);
}

void FaultFs::SnapshotDir(const std::string& abs) {
  std::map<std::string, ino_t>& names = dirs_[Rel(abs)];
  // Starting from nothing makes removals since the last sync durable too. Only regular files
  // directly in this directory are listed; subdirectories have entries of their own.
  names.clear();
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(abs, ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names[e.path().filename().string()] = st.st_ino;
    Pin(st.st_ino, e.path().string());
  }
}

void FaultFs::Wrote(int fd, off_t off, const void* data, size_t n) {
  // Marks the descriptor as written until Synced takes it out again.
  written_fds_.insert(fd);
  struct stat st;
  if (P()->fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  Pending w{st.st_ino, off, std::string(), data == nullptr};
  if (data) w.bytes.assign(static_cast<const char*>(data), n);
  pending_.push_back(std::move(w));
}

void FaultFs::Unnaming(const char* path) {
  struct stat st;
  // Only the loss of the last name matters: another link, or the pin in the grave, keeps the inode
  // number in use.
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return;
  if (pinned_.count(st.st_ino)) return;
  // Its inode may be reused by a file made later: its writes must not
  // land in that one.
  std::erase_if(pending_, [&](const Pending& w) { return w.ino == st.st_ino; });
}

void FaultFs::Synced(int fd) {
  written_fds_.erase(fd);
  auto d = dir_fds_.find(fd);
  // Syncing a directory makes its names durable but not the contents of the files they name.
  if (d != dir_fds_.end()) return SnapshotDir(d->second);
  struct stat st;
  if (P()->fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  SnapshotFile(st.st_ino, fd);
  std::erase_if(pending_, [&](const Pending& w) { return w.ino == st.st_ino; });
  // Pin the inode through any name it has now (found by a scan).
  if (pinned_.count(st.st_ino)) return;
  // ::link needs a path and the sync gives only a descriptor. A file with no name left is not
  // found and stays unpinned.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_, ec)) {
    struct stat s2;
    if (::lstat(e.path().c_str(), &s2) == 0 && s2.st_ino == st.st_ino) {
      Pin(st.st_ino, e.path().string());
      break;
    }
  }
}

void FaultFs::SyncAll() {
  data_.clear();
  dirs_.clear();
  pending_.clear();
  std::error_code ec;
  // The recursive iterator does not yield the root itself, so its names are taken separately.
  SnapshotDir(root_);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_, ec)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      SnapshotDir(e.path().string());
    } else if (S_ISREG(st.st_mode)) {
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        SnapshotFile(st.st_ino, fd);
        ::close(fd);
      }
    }
  }
}

std::vector<size_t> FaultFs::Kept(uint64_t seed, size_t* torn_len) const {
  // The choice depends only on the seed and the pending list, so a reported seed can be replayed.
  std::mt19937_64 rng(seed);
  const size_t n = pending_.size();
  std::vector<size_t> keep;
  // Half of the draws keep a prefix, as if writes reached the disk in order; the others keep a
  // random subset, as if they were reordered.
  if (rng() & 1) {
    for (size_t i = 0, j = size_t(rng() % (n + 1)); i < j; i++) keep.push_back(i);
  } else {
    for (size_t i = 0; i < n; i++)
      if (rng() & 1) keep.push_back(i);
  }
  *torn_len = 0;
  if (keep.empty()) return keep;
  const Pending& w = pending_[keep.back()];
  *torn_len = w.bytes.size();
  // The sector boundaries inside the write; one of them, or none (whole).
  const off_t kSector = 512, end = w.off + off_t(w.bytes.size());
  // The first boundary strictly after the start, so a torn write keeps at least one byte. A write
  // of 1000 bytes at 700 ends at 1700 and has cuts at 1024 and 1536: c = 0 keeps 324 bytes, c = 1
  // keeps 836 and c = 2 keeps them all.
  off_t first = (w.off / kSector + 1) * kSector;
  if (!w.truncate && first < end) {
    uint64_t cuts = uint64_t((end - 1 - first) / kSector + 1), c = rng() % (cuts + 1);
    if (c < cuts) *torn_len = size_t(first + off_t(c) * kSector - w.off);
  }
  return keep;
}

void FaultFs::PowerLoss() { Lose(nullptr); }
void FaultFs::PartialPowerLoss(uint64_t seed) { Lose(&seed); }

void FaultFs::Lose(const uint64_t* seed) {
  // The bytes each file comes back with: its durable bytes, and in a
  // partial loss the unsynced writes kept.
  std::map<ino_t, std::string> now = data_;
  if (seed) {
    size_t torn_len = 0;
    std::vector<size_t> keep = Kept(*seed, &torn_len);
    for (size_t i : keep) {
      const Pending& w = pending_[i];
      // Creates an empty entry for a file that was never synced, so kept writes land on zero
      // bytes.
      std::string& b = now[w.ino];
      // Only the last kept write can be torn; the earlier ones are applied whole.
      size_t off = size_t(w.off), len = i == keep.back() ? torn_len : w.bytes.size();
      if (w.truncate) {
        b.resize(off);
      } else if (len) {
        // Growing fills with zeros: 10 bytes at 512 in a file of 100 make it 522 long, with a hole
        // of zeros where a write was dropped.
        if (b.size() < off + len) b.resize(off + len);
        std::memcpy(&b[off], w.bytes.data(), len);
      }
    }
  }
  // Every regular file goes; the durable names come back with those bytes
  // (a name whose file was never synced comes back empty, or with the
  // writes a partial loss kept).
  std::error_code ec;
  // The paths are collected first, because removing entries during the walk could disturb the
  // iterator.
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root_, ec))
    if (e.is_regular_file(ec) || e.is_symlink(ec)) files.push_back(e.path());
  for (const fs::path& p : files) fs::remove(p, ec);
  for (const auto& [rel, names] : dirs_) {
    std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
    for (const auto& [name, ino] : names) {
      std::string path = dir + "/" + name;
      // Calls the system directly, since after the crash point the fault table would refuse it.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      // The directory may have been removed since its names were recorded; they are then skipped.
      if (fd < 0) continue;
      auto d = now.find(ino);
      if (d != now.end() && !d->second.empty()) {
        ssize_t w = ::write(fd, d->second.data(), d->second.size());
        (void)w;
      }
      ::close(fd);
    }
  }
  // The restored files have new inodes: take the model again from the disk.
  pinned_.clear();
  // The old pins hold inodes of the removed files, so the grave is emptied together with pinned_.
  if (!grave_.empty()) {
    fs::remove_all(grave_, ec);
    fs::create_directory(grave_, ec);
  }
  SyncAll();
  // Ends the crashed state, so the engine can open the restored tree under the same FaultFs.
  Reset();
}

// ---- power-loss tables ----

std::string LossRound::Name() const {
  std::string s = "power lost after mutating call " + std::to_string(k) + " of " +
                  std::to_string(steps);
  // Seed 0 stands for a loss of all unsynced writes.
  if (seed) s += ", partially (seed " + std::to_string(seed) + ")";
  return s;
}

namespace {

uint64_t BaseSeed() {
  const char* e = getenv("ZEL_FAULT_SEED");
  return e && *e ? strtoull(e, nullptr, 10) : 1;
}

// The bytes of every regular file below dir, by path.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    // Opened directly, so that the comparison does not advance the fault counters.
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    out[e.path().string()] = ReadAll(fd);
    ::close(fd);
  }
  return out;
}

}  // namespace

// A first run without faults counts the mutating calls. With 3 of them, rounds 1 to 3 crash after
// that call, and round 4 lets the operation finish before the power goes. The setup runs anew for
// each loss.
void PowerLossTable(const LossTable& t) {
  LossRound count;
  {
    std::string root = t.setup(count);
    // A fatal assertion inside setup returns only from setup, so it has to be noticed here.
    if (::testing::Test::HasFatalFailure()) return;
    FaultFs f(root);
    int rc = t.op(count);
    count.steps = f.Mutations();
    if (rc != 0) return (void)(ADD_FAILURE() << "the operation fails without a fault: " << rc);
  }
  if (count.steps <= 0) return (void)(ADD_FAILURE() << "the operation made no mutating call");
  const uint64_t base = BaseSeed();
  for (long k = 1; k <= count.steps + 1; k++) {
    bool unsynced = t.partial;  // the all-or-nothing round says whether any writes were lost
    // The partial round runs only if the full loss found unsynced writes; otherwise there would be
    // nothing to choose from.
    for (int partial = 0; partial <= (unsynced ? 1 : 0); partial++) {
      LossRound r = count;
      r.k = k;
      // Gives each k its own seed: base 1 and k 5 make 1000008, the number that Name prints.
      r.seed = partial ? base * 1000003u + uint64_t(k) : 0;
      SCOPED_TRACE(r.Name());
      const bool last = k > count.steps;
      std::string root = t.setup(r);
      if (::testing::Test::HasFatalFailure()) return;
      std::string lost;
      {
        FaultFs f(root);
        f.CrashAfter(last ? 0 : k);
        int rc = t.op(r);
        // Read before the power loss, whose Reset clears the crash. An operation can return 0
        // although the crash came at its last mutating call; that round does not count as done.
        r.done = rc == 0 && !f.Crashed();
        std::map<std::string, std::string> left;
        if (last && !partial) left = Files(root);
        if (!partial) unsynced = unsynced && f.Unsynced() > 0;
        if (partial)
          f.PartialPowerLoss(r.seed);
        else
          f.PowerLoss();
        // What a finished operation left is durable (files it removed may
        // come back: garbage, not damage).
        std::map<std::string, std::string> after = left.empty() ? left : Files(root);
        for (const auto& [path, bytes] : left) {
          auto a = after.find(path);
          if (a == after.end() || a->second != bytes) lost += " " + path;
        }
      }
      if (last) {
        EXPECT_TRUE(r.done) << "the operation did not succeed";
      }
      // By now the FaultFs is gone, so check sees the restored tree through the ordinary table. It
      // is skipped if files were already found lost.
      std::string err = lost.empty() ? t.check(r) : "a finished operation lost" + lost;
      EXPECT_EQ(err, "");
      if (!err.empty()) return;  // one clear failure, not a hundred
    }
  }
}

}  // namespace zeltest
