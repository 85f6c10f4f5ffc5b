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
// kept (their creation is not modelled); a directory renamed keeps the
// names durable in it under its new name. Paths outside `root` pass through
// untouched.
//
// PartialPowerLoss(seed) is the same loss as real disks have it: every
// file keeps its durable bytes plus a seeded random choice of the writes
// (and truncations) made to it since its last sync: a prefix of all of
// them in the order they were made, or any subset. The last write kept is
// torn at a random 512-byte sector boundary inside it (a write within one
// sector is kept whole). Names are as PowerLoss() leaves them. One seed
// always loses the same way, so a failure replays.
//
// PowerLossTable (below) walks every crash point of an operation with
// both losses.
//
// Two kinds of fault, each counted over the calls since the last Reset():
//   - CrashAfter(n): the n-th mutating call (a creating or truncating open,
//     write, ftruncate, fsync, rename, link, unlink, mkdir, rmdir) is the last
//     that reaches the disk; every later call fails with EIO (close still
//     closes) until PowerLoss().
//   - FailNth(kind, n): the n-th call of `kind` fails once (EIO; ENOSPC for
//     a write, an ftruncate that grows the file and a mkdir; FailErrno()
//     chooses another) and does nothing. A hard link counts as a rename.
//     Only the close of a descriptor written since its open and its last
//     fsync counts (what was synced is on the disk whatever close says); a
//     failing one still closes it (as NFS and quota file systems report a
//     write-back failure there). kShort counts the writes
//     too: its n-th write puts only the first half of its bytes (at least
//     one) on the disk and returns that count, as a disk that fills up in
//     the middle of a write does. kCreate counts the opens that create or
//     empty a file for writing (ENOSPC). A short write is no fault by itself
//     (Failed() stays false): a caller may write the rest.
// A sync under root only updates the model (the disk is not asked to); a
// writeback hint (sync_range) is passed on and changes nothing in it.
// Inodes the model may restore are pinned by hard links in a graveyard
// folder beside `root`, so the system never reuses them meanwhile.
// One instance at a time; single-threaded use.
#ifndef ZEL_TESTS_SUPPORT_FAULTFS_H
#define ZEL_TESTS_SUPPORT_FAULTFS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct IoSysOps;

namespace zeltest {

class FaultFs {
 public:
  enum Kind { kOpen, kRead, kWrite, kFsync, kRename, kTruncate, kMkdir, kClose, kShort, kCreate, kKinds };
  static const char* KindName(Kind k);

  explicit FaultFs(const std::string& root);
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Counters and faults back to none (durable state is kept).
  void Reset();
  void CrashAfter(long n) { crash_after_ = n; }
  void FailNth(Kind kind, long n) { fail_kind_ = kind, fail_nth_ = n; }
  // The errno of the next faults (0: each kind's own).
  void FailErrno(int e) { fail_errno_ = e; }
  long Mutations() const { return mutations_; }
  // Writes and truncations made since their file's last sync.
  size_t Unsynced() const { return pending_.size(); }
  long Calls(Kind kind) const { return calls_[kind]; }
  bool Crashed() const { return dead_; }
  bool Failed() const { return failed_; }
  // Makes the tree what the model says survives a power loss, then
  // Reset(). Call it with no engine record open on the tree.
  void PowerLoss();
  // The same with a seeded random part of the unsynced writes kept.
  void PartialPowerLoss(uint64_t seed);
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
  void Closed(int fd) { fds_.erase(fd), dir_fds_.erase(fd), written_fds_.erase(fd); }
  // Whether fd was written or truncated since it was opened and synced.
  bool WrittenFd(int fd) const { return written_fds_.count(fd) != 0; }
  void Synced(int fd);
  void Pin(ino_t ino, const std::string& path);
  // An unsynced write of n bytes at off (or a truncation to off when data
  // is null) to the file of fd.
  void Wrote(int fd, off_t off, const void* data, size_t n);
  // The file at path is about to lose a name: its unsynced writes go when
  // that was its last name and the model never restores it.
  void Unnaming(const char* path);
  // A folder was renamed: the names durable in it (and in the folders
  // under it) belong to the folder, and go with it to its new name.
  void DirRenamed(const char* from, const char* to);

 private:
  struct Pending {
    ino_t ino;
    off_t off;
    std::string bytes;
    bool truncate;
  };
  void Lose(const uint64_t* seed);
  // Which pending writes a partial loss keeps (and where the last one is
  // torn: its kept length).
  std::vector<size_t> Kept(uint64_t seed, size_t* torn_len) const;
  std::string Rel(const std::string& abs) const;
  void SnapshotDir(const std::string& abs);
  void SnapshotFile(ino_t ino, int fd);

  std::string root_, grave_;
  const IoSysOps* saved_ = nullptr;
  std::map<ino_t, std::string> data_;                       // durable bytes
  std::map<std::string, std::map<std::string, ino_t>> dirs_;  // durable names
  std::set<ino_t> pinned_;
  std::vector<Pending> pending_;                              // unsynced writes, in order
  std::set<int> fds_;                       // descriptors under root
  std::map<int, std::string> dir_fds_;      // those that are directories
  std::set<int> written_fds_;               // those written since their open and sync
  long crash_after_ = 0, mutations_ = 0;
  long fail_nth_ = 0;
  Kind fail_kind_ = kOpen;
  int fail_errno_ = 0;
  long calls_[kKinds] = {};
  bool dead_ = false, failed_ = false;
};

// ---- power-loss tables ----

// One round of a table.
struct LossRound {
  long k = 0;         // the power is lost after mutating call k (steps + 1: after the operation)
  long steps = 0;     // mutating calls of the whole operation
  bool done = false;  // the operation returned success before the power went
  uint64_t seed = 0;  // the partial loss's seed; 0: the all-or-nothing loss
  std::string Name() const;
};

// Runs an operation with the power lost after each of its mutating calls
// in turn. setup(round) makes the old state and returns the folder the file
// system tracks; op(round) runs the operation there (it starts and ends its
// own engine records); check(round) says what is wrong with the state found
// afterwards, or "". Round 0 counts the calls (the operation must succeed).
// Then for k = 1 .. steps + 1 the power is lost after call k, once all or
// nothing and once partially (seeded from k and ZEL_FAULT_SEED; skipped
// when nothing unsynced was written by then, as the two are the same); in the
// last round the operation has returned success first, and every file it
// left must survive the all-or-nothing loss unchanged. Stops at the first
// round that fails.
struct LossTable {
  std::function<std::string(const LossRound&)> setup;
  std::function<int(const LossRound&)> op;
  std::function<std::string(const LossRound&)> check;
  bool partial = true;  // also the partial loss
};
void PowerLossTable(const LossTable& t);

}  // namespace zeltest

#endif  // ZEL_TESTS_SUPPORT_FAULTFS_H
