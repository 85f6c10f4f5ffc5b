// A file system for tests that can lose power or fail chosen calls.
//
// FaultFs replaces the platform seam (engine/base/files/sys.h) while it
// lives. Files stay real files under `root`; beside them it keeps, in
// memory, the durable state of that tree:
//   - for every file (by inode), the bytes it held at its last fsync;
//   - for every directory, the names (and inodes) of its regular files at
//     its last fsync.
// At construction the whole tree counts as durable. PowerLoss() puts the
// tree back to its durable state: unsynced data is dropped, names made or
// removed since their directory's last sync are undone, a durable name
// whose file was never synced comes back empty (two durable names of one
// file come back as two files with its durable bytes). Directories themselves are
// kept (their creation is not modelled). Paths outside `root` pass through
// untouched.
//
// Two kinds of fault, each counted over the calls since the last Reset():
//   - CrashAfter(n): the n-th mutating call (a creating or truncating open,
//     write, ftruncate, fsync, rename, link, unlink, mkdir, rmdir) is the last
//     that reaches the disk; every later call fails with EIO (close still
//     closes) until PowerLoss().
//   - FailNth(kind, n): the n-th call of `kind` fails once (EIO; ENOSPC for
//     a write) and does nothing. A hard link counts as a rename.
// A sync under root only updates the model (the disk is not asked to).
// Inodes the model may restore are pinned by hard links in a graveyard
// folder beside `root`, so the system never reuses them meanwhile.
// One instance at a time; single-threaded use.
#ifndef ZEL_TESTS_SUPPORT_FAULTFS_H
#define ZEL_TESTS_SUPPORT_FAULTFS_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

struct IoSysOps;

namespace zeltest {

class FaultFs {
 public:
  enum Kind { kOpen, kRead, kWrite, kFsync, kRename, kKinds };
  static const char* KindName(Kind k);

  explicit FaultFs(const std::string& root);
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Counters and faults back to none (durable state is kept).
  void Reset();
  void CrashAfter(long n) { crash_after_ = n; }
  void FailNth(Kind kind, long n) { fail_kind_ = kind, fail_nth_ = n; }
  long Mutations() const { return mutations_; }
  long Calls(Kind kind) const { return calls_[kind]; }
  bool Crashed() const { return dead_; }
  bool Failed() const { return failed_; }
  // Makes the tree what the model says survives a power loss, then
  // Reset(). Call it with no engine record open on the tree.
  void PowerLoss();
  // Marks everything under root durable as it is now.
  void SyncAll();

  // ---- used by the operation table ----
  static FaultFs* current;
  bool Tracked(const char* path) const;
  bool TrackedFd(int fd) const { return fds_.count(fd) != 0; }
  bool Dead() const { return dead_; }
  // Counts a call; true when it is to fail (errno is set then).
  bool Count(Kind kind);
  // Counts a mutating call; true when it is refused (dead): errno EIO.
  bool Mutate();
  void Opened(int fd, const char* path);
  void Closed(int fd) { fds_.erase(fd), dir_fds_.erase(fd); }
  void Synced(int fd);
  void Pin(ino_t ino, const std::string& path);

 private:
  std::string Rel(const std::string& abs) const;
  void SnapshotDir(const std::string& abs);
  void SnapshotFile(ino_t ino, int fd);

  std::string root_, grave_;
  const IoSysOps* saved_ = nullptr;
  std::map<ino_t, std::string> data_;                       // durable bytes
  std::map<std::string, std::map<std::string, ino_t>> dirs_;  // durable names
  std::set<ino_t> pinned_;
  std::set<int> fds_;                       // descriptors under root
  std::map<int, std::string> dir_fds_;      // those that are directories
  long crash_after_ = 0, mutations_ = 0;
  long fail_nth_ = 0;
  Kind fail_kind_ = kOpen;
  long calls_[kKinds] = {};
  bool dead_ = false, failed_ = false;
};

}  // namespace zeltest

#endif  // ZEL_TESTS_SUPPORT_FAULTFS_H
