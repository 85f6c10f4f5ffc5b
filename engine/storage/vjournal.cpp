// vjournal.cpp - the rollback journal of retained commits (see vjournal.h
// for the protocol).
//
// Capture: a captured device keeps, per 1 KiB block it was written in,
// the block's original bytes (read from the file at the first write; zero
// past the file's end) and its new bytes. Zeros written wholly past the
// file's original end are not kept: a block that has none reads as zeros,
// and the file's new size brings them. Reads take the file's bytes, then
// the captured blocks over them.
//
// Journal "<database path>.jnl" (numbers little-endian):
//   "ZJN1"                        magic and version
//   u32 total                     bytes of the whole journal
//   u32 nfiles
//   nfiles times:
//     u16 namelen, name           the file's name in the journal's folder
//                                 (no '/': a journal reaches no other file)
//     u32 size                    the file's original size
//     u32 nranges
//     nranges times: u32 offset, u32 length, the original bytes
//   u32 check                     FNV-1a of every byte before it
// A journal whose length, structure or check does not hold is torn: it was
// being written when its commit died, before anything was written in
// place. Ranges lie within their file's original size.
//
// Commit order: journal written, synced, its folder synced; blocks that
// changed written in place, in runs; each file set to its new size and
// synced; journal removed and the folder synced. The committer holds an
// open-file-description write lock on the journal from its creation to its
// removal. An opener that finds a journal waits for that lock (a commit in
// progress), then rolls back. All file calls go through the platform seam.
#include "engine/storage/vjournal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/storage/vct_int.h"
#include "engine/storage/vdev.h"

struct VjBlock {
  int32_t boff;
  int32_t origlen;  // bytes of the block within the original file
  uint8_t orig[VCT_BLOCK];
  uint8_t cur[VCT_BLOCK];
};

struct VjFile {
  VctHandle dev = 0;
  std::string name;
  int32_t origsize = 0, size = 0;
  std::unordered_map<int32_t, VjBlock*> at;
  std::deque<VjBlock> blocks;
  std::vector<const VjBlock*> sorted;  // by offset, made when committing
  bool changed = false;                // the commit writes this file
};

struct VjBatch {
  std::string dbpath;
  std::deque<VjFile> files;
};

namespace {

constexpr char kMagic[4] = {'Z', 'J', 'N', '1'};
constexpr uint32_t kMaxName = 4095;
constexpr long kLockWaitUs = 20000, kLockTries = 500;  // up to 10 s
constexpr size_t kRun = 256 * 1024;                    // bytes per in-place write

// The crash points of a commit ("vdb.commit.*"): a hook that asks to stop
// fails the commit there, as an I/O error would.
bool step(StepSite site) { return STEP_at(site); }

uint32_t fnv(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; i++) o.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool all_zero(const uint8_t* p, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Folder part of a path, with its '/' ("" for a bare name).
std::string dir_of(const std::string& path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

int fail(_GsvRec* gsv, int num, const std::string& a, const std::string& b) {
  return MSG_message(gsv, MC_ERROR, num, a.c_str(), b.c_str());
}

// ---- file calls through the seam

int sys_open(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = IO_sys()->open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool sys_pwrite(int fd, const uint8_t* p, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = IO_sys()->pwrite(fd, p, n, off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= size_t(w), off += w;
  }
  return true;
}

bool sys_read_all(int fd, std::vector<uint8_t>* out) {
  struct stat st;
  if (IO_sys()->fstat(fd, &st) != 0 || st.st_size > (off_t)VCT_MAXSIZE) return false;
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t r = IO_sys()->pread(fd, out->data() + got, out->size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool trylock(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return IO_sys()->lock(fd, F_OFD_SETLK, &fl) == 0;
}

// True when `fd` is still the file named `path` (not removed or replaced
// since it was opened).
bool still_named(int fd, const std::string& path) {
  struct stat a, b;
  return IO_sys()->fstat(fd, &a) == 0 && IO_sys()->stat(path.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- journal contents

struct Range {
  uint32_t off, len;
  const uint8_t* bytes;
};
struct Entry {
  std::string name;
  uint32_t size = 0;
  std::vector<Range> ranges;
};

bool bare_name(const std::string& name);

// Parses a journal; false when it is torn (or names a file outside its
// folder: no journal of ours does).
bool parse(const std::vector<uint8_t>& j, std::vector<Entry>* out) {
  const size_t n = j.size();
  if (n < 16 || std::memcmp(j.data(), kMagic, 4) != 0 || get32(&j[4]) != n) return false;
  if (get32(&j[n - 4]) != fnv(j.data(), n - 4)) return false;
  size_t p = 12, end = n - 4;
  uint32_t nfiles = get32(&j[8]);
  auto need = [&](size_t k) { return end - p >= k; };
  for (uint32_t f = 0; f < nfiles; f++) {
    Entry e;
    if (!need(2)) return false;
    uint32_t nl = j[p] | j[p + 1] << 8;
    p += 2;
    if (nl == 0 || nl > kMaxName || !need(nl + 8)) return false;
    e.name.assign((const char*)&j[p], nl);
    if (!bare_name(e.name)) return false;
    p += nl;
    e.size = get32(&j[p]);
    uint32_t nr = get32(&j[p + 4]);
    p += 8;
    if (e.size > (uint32_t)VCT_MAXSIZE) return false;
    for (uint32_t r = 0; r < nr; r++) {
      if (!need(8)) return false;
      Range g{get32(&j[p]), get32(&j[p + 4]), nullptr};
      p += 8;
      if (g.len > e.size || g.off > e.size - g.len || !need(g.len)) return false;
      g.bytes = &j[p];
      p += g.len;
      e.ranges.push_back(g);
    }
    out->push_back(std::move(e));
  }
  return p == end;
}

std::string resolve(const std::string& jpath, const std::string& name) {
  return dir_of(jpath) + name;
}

// Puts the files of a journal back as they were. Empty, or the file that
// could not be restored.
std::string restore(const std::string& jpath, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    std::string path = resolve(jpath, e.name);
    int fd = sys_open(path, O_RDWR);
    if (fd < 0 && errno == ENOENT && e.size == 0) continue;  // was empty, is gone: nothing to undo
    if (fd < 0) return path;
    bool ok = true;
    for (const Range& g : e.ranges) ok = ok && sys_pwrite(fd, g.bytes, g.len, g.off);
    ok = ok && IO_sys()->ftruncate(fd, off_t(e.size)) == 0 && IO_sys()->fsync(fd) == 0;
    IO_sys()->close(fd);
    if (!ok) return path;
  }
  return std::string();
}

// Removes a journal durably. True when it is gone.
bool remove_journal(const std::string& jpath) {
  return IO_sys()->unlink(jpath.c_str()) == 0 && IO_sys_sync_parent(jpath.c_str()) == 0;
}

// ---- capture

VjBlock* block_for(_GsvRec* gsv, VjFile* f, VctHandle real, int32_t b) {
  auto it = f->at.find(b);
  if (it != f->at.end()) return it->second;
  f->blocks.emplace_back();
  VjBlock* blk = &f->blocks.back();
  blk->boff = b;
  blk->origlen = std::clamp(f->origsize - b, 0, (int32_t)VCT_BLOCK);
  std::memset(blk->orig, 0, VCT_BLOCK);
  if (blk->origlen > 0 && VCT_read(gsv, real, b, blk->origlen, blk->orig) != blk->origlen) {
    f->blocks.pop_back();
    return nullptr;
  }
  std::memcpy(blk->cur, blk->orig, VCT_BLOCK);
  f->at[b] = blk;
  return blk;
}

// Bytes of a block that a commit writes in place: none when it is as it
// was; else up to the file's new size.
int32_t changed_len(const VjFile& f, const VjBlock& b) {
  int32_t n = std::min<int32_t>(VCT_BLOCK, f.size - b.boff);
  if (n <= 0) return 0;
  if (b.boff + n <= f.origsize && std::memcmp(b.orig, b.cur, size_t(n)) == 0) return 0;
  return n;
}

struct Plan {
  std::vector<uint8_t> journal;
  size_t blocks = 0;  // blocks to write in place
  bool any = false;
};

// A file's name in the journal: its name within the database's folder,
// or "" for a file that lies elsewhere (it cannot be journalled).
std::string journal_name_of(const std::string& dbdir, const std::string& name) {
  if (name.compare(0, dbdir.size(), dbdir) == 0 &&
      name.find('/', dbdir.size()) == std::string::npos)
    return name.substr(dbdir.size());
  return std::string();
}

// A name a journal may hold: a file of its own folder, nothing else.
bool bare_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Sorts each file's blocks and writes the journal image.
Plan plan(VjBatch* b) {
  Plan pl;
  std::string dbdir = dir_of(b->dbpath);
  std::vector<uint8_t>& o = pl.journal;
  o.insert(o.end(), kMagic, kMagic + 4);
  put32(o, 0);
  put32(o, 0);
  uint32_t nfiles = 0;
  for (VjFile& f : b->files) {
    f.sorted.clear();
    for (const VjBlock& blk : f.blocks) f.sorted.push_back(&blk);
    std::sort(f.sorted.begin(), f.sorted.end(),
              [](const VjBlock* x, const VjBlock* y) { return x->boff < y->boff; });
    size_t changed = 0;
    for (const VjBlock* blk : f.sorted) changed += changed_len(f, *blk) > 0;
    f.changed = changed > 0 || f.size != f.origsize;
    if (!f.changed) continue;
    pl.blocks += changed;
    nfiles++;
    std::string name = journal_name_of(dbdir, f.name);
    o.push_back(uint8_t(name.size()));
    o.push_back(uint8_t(name.size() >> 8));
    o.insert(o.end(), name.begin(), name.end());
    put32(o, uint32_t(f.origsize));
    size_t nat = o.size();
    put32(o, 0);
    uint32_t nr = 0;
    for (const VjBlock* blk : f.sorted) {
      if (blk->origlen == 0 || changed_len(f, *blk) == 0) continue;
      put32(o, uint32_t(blk->boff));
      put32(o, uint32_t(blk->origlen));
      o.insert(o.end(), blk->orig, blk->orig + blk->origlen);
      nr++;
    }
    for (int i = 0; i < 4; i++) o[nat + i] = uint8_t(nr >> (8 * i));
  }
  pl.any = nfiles > 0;
  uint32_t total = uint32_t(o.size() + 4);
  for (int i = 0; i < 4; i++)
    o[4 + i] = uint8_t(total >> (8 * i)), o[8 + i] = uint8_t(nfiles >> (8 * i));
  put32(o, fnv(o.data(), o.size()));
  return pl;
}

// Creates the journal, locked. The descriptor, or -1 (errno set).
int create_journal(_GsvRec* gsv, const std::string& dbpath, const std::string& jpath) {
  mode_t mode = 0666 & ~mode_t(UTL_task_cmask(gsv));
  for (int attempt = 0; attempt < 20; attempt++) {
    int fd = sys_open(jpath, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      // Another commit's journal: wait for it, or roll it back.
      if (VJ_recover(gsv, dbpath.c_str()) < 0) {
        errno = EEXIST;
        return -1;
      }
      continue;
    }
    // An opener may have taken the new, empty file for a torn journal.
    if (trylock(fd) && still_named(fd, jpath)) return fd;
    IO_sys()->close(fd);
    IO_sleep(gsv, kLockWaitUs);
  }
  errno = EBUSY;
  return -1;
}

bool write_journal(int fd, const std::string& jpath, const Plan& pl) {
  if (!sys_pwrite(fd, pl.journal.data(), pl.journal.size(), 0) ||
      step(StepSite::VDB_COMMIT_JOURNAL_WRITTEN))
    return false;
  if (IO_sys()->fsync(fd) != 0 || IO_sys_sync_parent(jpath.c_str()) != 0) return false;
  return !step(StepSite::VDB_COMMIT_JOURNAL_SYNCED);
}

// Writes one file's changed blocks in runs, sets its size and syncs it.
bool apply_file(const VjFile& f, size_t* written, size_t half) {
  int fd = sys_open(f.name, O_RDWR);
  if (fd < 0) return false;
  std::vector<uint8_t> run;
  int64_t run_at = -1;
  bool ok = true;
  auto flush = [&] {
    if (!run.empty()) ok = ok && sys_pwrite(fd, run.data(), run.size(), run_at);
    run.clear();
  };
  for (const VjBlock* blk : f.sorted) {
    int32_t n = changed_len(f, *blk);
    if (n == 0) continue;
    if (run.empty() || run_at + int64_t(run.size()) != blk->boff || run.size() >= kRun) {
      flush();
      run_at = blk->boff;
    }
    run.insert(run.end(), blk->cur, blk->cur + n);
    if (++*written == half) {
      flush();
      if (step(StepSite::VDB_COMMIT_HALF_WRITTEN)) ok = false;
    }
    if (!ok) break;
  }
  flush();
  struct stat st;
  if (ok && IO_sys()->fstat(fd, &st) == 0 && st.st_size != f.size)
    ok = IO_sys()->ftruncate(fd, off_t(f.size)) == 0;
  ok = ok && IO_sys()->fsync(fd) == 0;
  IO_sys()->close(fd);
  return ok;
}

void end_capture(_GsvRec* gsv, VjBatch* b, bool keep) {
  for (VjFile& f : b->files) {
    VDEVi_capture(gsv, f.dev, nullptr, nullptr, nullptr);
    if (!keep) VDEVi_set_size(gsv, f.dev, f.origsize);
  }
  delete b;
}

// Rolls back the batch's own journal after a failure part-way.
bool undo(const std::string& jpath, const Plan& pl) {
  std::vector<Entry> entries;
  return parse(pl.journal, &entries) && restore(jpath, entries).empty() && remove_journal(jpath);
}

}  // namespace

std::string VJ_journal_name(const char* dbpath) { return std::string(dbpath) + ".jnl"; }

int VJ_begin(_GsvRec* gsv, const char* dbpath, const VctHandle* devs, int n, VjBatch** out) {
  *out = nullptr;
  VjBatch* b = new (std::nothrow) VjBatch;
  if (!b) return MSG_message(gsv, MC_ERROR, MN_VDB_NOMEM, (int)sizeof(VjBatch));
  b->dbpath = dbpath;
  for (int i = 0; i < n; i++) {
    if (std::any_of(b->files.begin(), b->files.end(),
                    [&](const VjFile& f) { return f.dev == devs[i]; }))
      continue;
    b->files.emplace_back();
    VjFile& f = b->files.back();
    f.dev = devs[i];
    const char* name = nullptr;
    int32_t size = 0;
    if (VDEVi_capture(gsv, devs[i], &f, &size, &name) < 0) {
      b->files.pop_back();
      end_capture(gsv, b, false);
      return MSG_FAIL;
    }
    f.name = name;
    f.origsize = f.size = size;
    if (!bare_name(journal_name_of(dir_of(b->dbpath), f.name))) {  // cannot be journalled
      end_capture(gsv, b, false);
      return MSG_message(gsv, MC_ERROR, MN_VDB_JOURNAL, dbpath, VJ_journal_name(dbpath).c_str());
    }
  }
  *out = b;
  return 0;
}

void VJ_abort(_GsvRec* gsv, VjBatch* b) {
  if (b) end_capture(gsv, b, false);
}

int VJ_commit(_GsvRec* gsv, VjBatch* b) {
  if (!b) return 0;
  Plan pl = plan(b);
  if (!pl.any) {
    end_capture(gsv, b, true);
    return 0;
  }
  std::string jpath = VJ_journal_name(b->dbpath.c_str());
  std::string dbpath = b->dbpath;
  int fd = create_journal(gsv, dbpath, jpath);
  if (fd < 0) {
    int e = errno;
    end_capture(gsv, b, false);
    errno = e;
    return fail(gsv, MN_VDB_JOURNAL, dbpath, jpath);
  }
  if (!write_journal(fd, jpath, pl)) {
    // Nothing was written in place: the journal goes.
    remove_journal(jpath);
    IO_sys()->close(fd);
    end_capture(gsv, b, false);
    return fail(gsv, MN_VDB_JOURNAL, dbpath, jpath);
  }
  size_t written = 0, half = (pl.blocks + 1) / 2;
  bool ok = true;
  for (const VjFile& f : b->files)
    if (f.changed) ok = ok && apply_file(f, &written, half);
  if (ok && step(StepSite::VDB_COMMIT_FILES_SYNCED)) ok = false;
  if (ok) ok = remove_journal(jpath);
  if (!ok) {
    // Left to the next open when it cannot be undone now.
    undo(jpath, pl);
    IO_sys()->close(fd);
    end_capture(gsv, b, false);
    return fail(gsv, MN_VDB_JOURNAL, dbpath, jpath);
  }
  IO_sys()->close(fd);
  end_capture(gsv, b, true);
  return 0;
}

int VJ_recover(_GsvRec* gsv, const char* dbpath) {
  std::string jpath = VJ_journal_name(dbpath);
  struct stat st;
  if (IO_sys()->stat(jpath.c_str(), &st) != 0) return 0;
  for (int attempt = 0; attempt < 20; attempt++) {
    int fd = sys_open(jpath, O_RDWR);
    if (fd < 0) {
      if (errno == ENOENT) return 0;
      return fail(gsv, MN_VDB_ROLLBACK, dbpath, jpath);
    }
    // Its committer holds it while the commit runs: asked again soon at
    // first, then more seldom, for up to kLockWaitUs x kLockTries in all.
    IoBackoff waits(kLockWaitUs * kLockTries);
    bool locked;
    while (!(locked = trylock(fd)) && waits.wait(gsv)) {
    }
    if (!locked) {
      IO_sys()->close(fd);
      return fail(gsv, MN_VDB_JOURNAL_BUSY, dbpath, jpath);
    }
    if (!still_named(fd, jpath)) {  // its commit ended meanwhile
      IO_sys()->close(fd);
      continue;
    }
    std::vector<uint8_t> j;
    std::vector<Entry> entries;
    bool read = sys_read_all(fd, &j);
    std::string bad;
    if (read && parse(j, &entries)) bad = restore(jpath, entries);
    bool ok = read && bad.empty() && remove_journal(jpath);
    IO_sys()->close(fd);
    if (!ok) return fail(gsv, MN_VDB_ROLLBACK, dbpath, bad.empty() ? jpath : bad);
    return 0;
  }
  return fail(gsv, MN_VDB_JOURNAL_BUSY, dbpath, jpath);
}

int32_t VJi_write(_GsvRec* gsv, VjFile* f, VctHandle real, int32_t off, int32_t n,
                  const void* buf) {
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  int32_t done = 0;
  while (done < n) {
    int32_t at = off + done, b = at & ~(VCT_BLOCK - 1);
    int32_t k = std::min<int32_t>(VCT_BLOCK - (at - b), n - done);
    auto it = f->at.find(b);
    VjBlock* blk = it == f->at.end() ? nullptr : it->second;
    if (!blk && b >= f->origsize && all_zero(in + done, k)) {
      done += k;  // zeros past the original end: the new size brings them
      continue;
    }
    if (!blk && !(blk = block_for(gsv, f, real, b))) return done ? done : MSG_FAIL;
    std::memcpy(blk->cur + (at - b), in + done, size_t(k));
    done += k;
  }
  if (off + n > f->size) f->size = off + n;
  return n;
}

int32_t VJi_read(_GsvRec* gsv, VjFile* f, VctHandle real, int32_t off, int32_t n, void* buf,
                 int32_t size) {
  if (off >= size || n <= 0) return 0;
  n = std::min(n, size - off);
  uint8_t* out = static_cast<uint8_t*>(buf);
  int32_t disk = 0;
  if (off < f->origsize) {
    disk = VCT_read(gsv, real, off, std::min(n, f->origsize - off), out);
    if (disk < 0) return disk;
  }
  std::memset(out + disk, 0, size_t(n - disk));
  if (f->at.empty()) return n;
  for (int64_t b = off & ~(VCT_BLOCK - 1); b < (int64_t)off + n; b += VCT_BLOCK) {
    auto it = f->at.find((int32_t)b);
    if (it == f->at.end()) continue;
    int64_t from = std::max<int64_t>(b, off),
            to = std::min<int64_t>(b + VCT_BLOCK, (int64_t)off + n);
    std::memcpy(out + (from - off), it->second->cur + (from - b), size_t(to - from));
  }
  return n;
}
