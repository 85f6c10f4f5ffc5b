// vdbmaint.cpp - database maintenance: revision-numbered file names, whole
// file copy, ordered lists of record numbers, the optimiser, renaming and
// field-to-field copy.
//
// Revision names are "%s/%08ld.%s" (directory, revision, extension).
// Revisions run 0 .. 99999999 and wrap; the newest of a set is decided
// cyclically (vdbcodec.h, UtlRevNewer).
//
// VdbOptimize rewrites a packed database as a version-3 packed file. It
// never loses the database: the new file is built under a temporary name
// next to the old one (its separate files as "<temporary>.<name>"),
// checked by opening it, and then moved into place by renames, the
// separate files first and the main file last (each rename atomic). Until
// the main file is renamed the old database is complete and untouched
// (separate files hold the same bytes in both); after it, the new one is.
// Separate data files that the new file took in as members are removed
// only after that switch. On a failure before the switch only the
// temporary files are removed.
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vdir.h"

// ------------------------------------------------------------ revisions

namespace {

struct RevScan {
  long newest = -1;
  bool any = false;
};

int rev_cb(_GsvRec *gsv, void *arg, const char *path, IoDirScan *) {
  RevScan *rs = static_cast<RevScan *>(arg);
  const char *name = IO_getfname(gsv, path);
  if (!name || !STR_isdigit(gsv, (unsigned char)name[0])) return 0;
  long n = STR_atol(name);
  if (n < 0 || n > 99999999) return 0;
  if (!rs->any || UtlRevNewer(rs->newest, n)) rs->newest = n;
  rs->any = true;
  return 0;
}

// The pattern with its extension in upper case.
std::string upper_ext(_GsvRec *gsv, const char *pattern) {
  std::string p = pattern;
  size_t dot = p.find_last_of('.');
  if (dot == std::string::npos) return p;
  for (size_t i = dot + 1; i < p.size(); i++) p[i] = (char)STR_toupper(gsv, (unsigned char)p[i]);
  return p;
}

std::string upper(_GsvRec *gsv, const char *s) {
  std::string p = s ? s : "";
  for (char &c : p) c = (char)STR_toupper(gsv, (unsigned char)c);
  return p;
}

}  // namespace

long UtlLastRev(_GsvRec *gsv, const char *dir, const char *pattern, int *up) {
  if (up) *up = 0;
  RevScan rs;
  if (IO_dirscan(gsv, dir, pattern, 0, rev_cb, &rs) == -2) return -4;
  if (rs.any) return rs.newest;
  std::string p = upper_ext(gsv, pattern);
  if (p == pattern) return -3;
  if (IO_dirscan(gsv, dir, p.c_str(), 0, rev_cb, &rs) == -2) return -4;
  if (!rs.any) return -3;
  if (up) *up = 1;
  return rs.newest;
}

long UtlNextRev(_GsvRec *gsv, const char *dir, const char *pattern) {
  int up;
  long last = UtlLastRev(gsv, dir, pattern, &up);
  if (last == -4) return -4;
  if (last < 0 || last >= 99999999) return 0;
  return last + 1;
}

int UtlRevNone(_GsvRec *gsv, const char *name) {
  size_t n = name ? std::strlen(name) : 0;
  if (n < 5) return 1;
  return STR_isdigit(gsv, (unsigned char)name[n - 5]) ? 0 : 1;
}

int UtlRevLastName(_GsvRec *gsv, const char *dir, char *name, const char *pattern, const char *ext) {
  name[0] = 0;
  int up = 0;
  long last = UtlLastRev(gsv, dir, pattern, &up);
  if (last == -4) return MSG_FAIL;
  if (last < 0) return 0;
  std::string e = up ? upper(gsv, ext) : std::string(ext);
  return UtlRevFormat(name, IO_PATH_SIZE, dir, last, e.c_str()) < 0 ? MSG_FAIL : 0;
}

int UtlRevNextName(_GsvRec *gsv, const char *dir, char *name, const char *pattern, const char *ext) {
  name[0] = 0;
  int up = 0;
  long last = UtlLastRev(gsv, dir, pattern, &up);
  if (last == -4) return MSG_FAIL;
  long next = (last < 0 || last >= 99999999) ? 0 : last + 1;
  std::string e = up ? upper(gsv, ext) : std::string(ext);
  return UtlRevFormat(name, IO_PATH_SIZE, dir, next, e.c_str()) < 0 ? MSG_FAIL : 0;
}

// ------------------------------------------------------------- copying

namespace {

// Copies container `src` into the new file `target` in `piece`-byte
// pieces; the target is committed and closed, or deleted on failure.
int copy_into(_GsvRec *gsv, VctHandle src, const char *target, int32_t piece) {
  VctHandle dst = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &dst, target, VCT_ACC_CREATE, 0, nullptr) < 0 || !dst) return MSG_FAIL;
  std::vector<char> buf((size_t)piece);
  int32_t size = VCT_getsize(gsv, src);
  int rc = size < 0 ? MSG_FAIL : 0;
  for (int32_t off = 0; rc == 0 && off < size; off += piece) {
    int32_t n = std::min(piece, size - off);
    if (VCT_read(gsv, src, off, n, buf.data()) != n || VCT_write(gsv, dst, off, n, buf.data()) != n) rc = MSG_FAIL;
  }
  // The handle is gone after either close, failed or not.
  if (rc == 0) rc = VCT_close(gsv, dst, VCT_SYNC_COMMIT) < 0 ? MSG_FAIL : 0;
  else VCT_close(gsv, dst, 0);
  if (rc < 0) IO_delete(gsv, target, 0);
  return rc;
}

}  // namespace

int VCT_copy(_GsvRec *gsv, const char *target, const char *source) {
  // The source is read through the block cache, so changes a cached open
  // of it has not yet committed are copied too.
  VctHandle src = 0;
  if (VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &src, source, VCT_ACC_READ, VCT_FL_RDONLY, nullptr) < 0 || !src)
    return vdb_msg(gsv, 2, MN_VCT_COPY, source, target);
  int rc = copy_into(gsv, src, target, 32768);
  VCT_close(gsv, src, 0);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VCT_COPY, source, target);
  return 0;
}

// ------------------------------------------------------- ordered lists

namespace {

long positive_count(_GsvRec *gsv, VDB *db, int order) { return VDBF_positive_entries(gsv, db, order); }

long find_rec(_GsvRec *gsv, VDB *db, int order, long n, long rec) {
  for (long p = 0; p < n; p++) {
    long v;
    if (VDBF_read_integer(gsv, db, order, p, &v) < 0) return MSG_FAIL;
    if (v == rec) return p;
  }
  return -1;
}

}  // namespace

int VDB_mapindex(_GsvRec *gsv, VDB *db, int order_fid, int key_fid, VdbCompare cmp, int mode, const void *key,
                 long *out) {
  long n = positive_count(gsv, db, order_fid);
  if (n < 0) return MSG_FAIL;
  long pos = -1, rec = -1;
  switch (mode) {
    case 0:
    case 2: {
      int rc = VDB_find(gsv, db, order_fid, key_fid, 0, n, cmp, nullptr, key, 1, &pos, &rec);
      if (rc < 0) return rc;
      *out = mode == 0 ? pos : rec;
      return rc;
    }
    case 1: {
      long p = find_rec(gsv, db, order_fid, n, *(const long *)key);
      if (p == -2) return MSG_FAIL;
      if (p < 0) return 1;
      *out = p;
      return 0;
    }
    case 3: {
      long p = *(const long *)key;
      if (p < 0 || p >= n) return 1;
      return VDBF_read_integer(gsv, db, order_fid, p, out);
    }
    default:
      return MSG_FAIL;
  }
}

int VDB_reindex(_GsvRec *gsv, VDB *db, int order_fid, int key_fid, long rec, VdbCompare cmp, const void *key, int mode) {
  long n = positive_count(gsv, db, order_fid);
  if (n < 0) return MSG_FAIL;
  if (n == 0 && mode != 1) return MSG_FAIL;
  if (mode == 2 && n < 2) return 0;
  if (mode == 0 || mode == 2) {
    long p = find_rec(gsv, db, order_fid, n, rec);
    if (p < 0) return MSG_FAIL;
    if (p + 1 < n && VDBF_move(gsv, db, order_fid, p + 1, p, n - p - 1) < 0) return MSG_FAIL;
    if (VDBF_write_integer(gsv, db, order_fid, n - 1, -1) < 0) return MSG_FAIL;
    n--;
    if (mode == 0) return 0;
  }
  long pos = 0, found = -1;
  if (n > 0 && VDB_find(gsv, db, order_fid, key_fid, 0, n, cmp, nullptr, key, 1, &pos, &found) < 0) return MSG_FAIL;
  if (pos < 0) pos = 0;
  long total = VDBF_num_entries(gsv, db, order_fid);
  if (n >= total) {  // grow the list by one entry
    if (VDBF_write_integer(gsv, db, order_fid, n, -1) < 0) return MSG_FAIL;
  }
  if (pos < n && VDBF_move(gsv, db, order_fid, pos, pos + 1, n - pos) < 0) return MSG_FAIL;
  return VDBF_write_integer(gsv, db, order_fid, pos, rec);
}

// ------------------------------------------------------------ optimiser

namespace {

struct SepFile {
  std::string ext;
  VctHandle h;
  bool packed;  // its description says packed: it becomes a member
};

// The separate (non-member) containers of an open database, once each.
std::vector<SepFile> separate_files(VDB *db) {
  std::vector<SepFile> out;
  auto add = [&](const VdbFile &file, VdbCt &ct) {
    if (!ct.h || ct.member) return;
    for (auto &s : out)
      if (s.ext == file.name) return;
    out.push_back({file.name, ct.h, file.packed});
  };
  for (size_t t = 0; t < db->tab.size(); t++) add(db->cls->tables[t]->file, db->tab[t].ct);
  for (VdbField *f : db->cls->fmap)
    if (f->kind() == VDB_VWD) add(f->file, db->vwd[f->vwd]);
  return out;
}

std::string with_ext(_GsvRec *gsv, const std::string &path, const std::string &ext) {
  char p[IO_PATH_SIZE];
  std::snprintf(p, sizeof p, "%s", path.c_str());
  IO_add_extension(gsv, p, ext.c_str(), 1);
  return p;
}

// A crash point of VdbOptimize ("vdb.optimize.*"): a hook that asks to stop
// stops the optimiser there as if the process had died (nothing is cleaned
// up).
bool crash(StepSite site) { return STEP_at(site); }

bool same_folder(const std::string &a, const std::string &b) {
  return a.substr(0, a.find_last_of('/') + 1) == b.substr(0, b.find_last_of('/') + 1);
}

// A rename within one folder whose durability waits for a later sync of
// that folder. 0, or -2 with the message IO_rename gives.
int rename_unsynced(_GsvRec *gsv, const std::string &from, const std::string &to) {
  if (IO_sys()->rename(from.c_str(), to.c_str()) == 0) return 0;
  return MSG_message(gsv, MC_ERROR, MN_IO_RENAME, from.c_str(), to.c_str()), MSG_FAIL;
}

// Whether a failed link means the file system has no hard links.
bool no_links(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EXDEV; }

// The separate file `from`, which the optimiser leaves as it is, under the
// temporary name `to` too, as a hard link in place of a copy of its bytes;
// its data is made durable first, as the copy's would be. 1 when linked;
// 0 when it must be copied: the file system has no links, or another open
// of the file may hold changes not yet written (a copy reads them through
// the block cache); -2 when the file cannot be synced or linked (reported
// as the copy's failure would be).
int link_unchanged(_GsvRec *gsv, VctHandle h, const std::string &from, const std::string &to) {
  if (VCT_opencnt(gsv, h) > 1) return 0;
  const IoSysOps *sys = IO_sys();
  int fd = sys->open(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
  bool synced = fd >= 0 && sys->fsync(fd) == 0;
  if (fd >= 0) sys->close(fd);
  if (synced && sys->link(from.c_str(), to.c_str()) == 0) return 1;
  if (synced && no_links(errno)) return 0;
  return vdb_msg(gsv, 2, MN_VCT_COPY, from.c_str(), to.c_str());
}

}  // namespace

int VDB_files(_GsvRec *gsv, VDB *db, VdbFileFn fn, void *arg) {
  if (!db || !fn) return MSG_FAIL;
  if (int r = fn(arg, db->path.c_str())) return r;
  for (const SepFile &s : separate_files(db)) {
    std::string path = with_ext(gsv, db->path, s.ext);
    if (path == db->path) continue;
    if (int r = fn(arg, path.c_str())) return r;
  }
  return 0;
}

int VdbOptimize(_GsvRec *gsv, const char *path, const char *tmppath) {
  std::string tmp;
  if (tmppath && *tmppath) {
    tmp = tmppath;
  } else {
    const char *t = IO_gentmp_nextto(gsv, path);
    if (!t) return MSG_FAIL;
    tmp = t;
  }
  VDB *db = nullptr;
  if (VDB_open(gsv, &db, path, 1 | VDB_OPEN_LOWCACHE) < 0) return MSG_FAIL;
  if (!db->inst) {
    VDB_destroy(gsv, db);
    return vdb_msg(gsv, 2, MN_VDB_BAD_HEADER, path);
  }
  std::vector<SepFile> seps = separate_files(db);
  std::vector<std::string> made;  // temporary files, removed on failure
  int rc = 0;
  VctHandle target = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &target, tmp.c_str(), VCT_ACC_CREATE, 0, nullptr) < 0 || !target) rc = MSG_FAIL;
  if (rc == 0) made.push_back(tmp);
  // A simulated crash stops here: memory is released, files stay as they are.
  auto die = [&]() {
    if (target) VCT_close(gsv, target, 0);
    if (db) VDB_destroy(gsv, db);
    return MSG_FAIL;
  };
  if (crash(StepSite::VDB_OPTIMIZE_TARGET_MADE)) return die();
  // Every member of the old packed file, as one contiguous run each, then
  // the separate files whose description is packed (written as separate
  // files under flag 0x1000) as further members.
  if (rc == 0 && VDIR_optimize_layout(gsv, target, db->inst) < 0) rc = MSG_FAIL;
  std::vector<SepFile> copies, absorbed;
  for (const SepFile &s : seps) {
    if (rc < 0) break;
    int a = s.packed ? VDIR_optimize_append(gsv, target, s.h, s.ext.c_str()) : MN_VDIR_V3FULL;
    if (a == 0) absorbed.push_back(s);
    else if (a == MN_VDIR_V3FULL) copies.push_back(s);  // directory full, or not packed: a separate file
    else rc = MSG_FAIL;                               // includes 1: a member of that name exists
  }
  if (target && VCT_close(gsv, target, rc == 0 ? (unsigned)VCT_SYNC_COMMIT : 0u) < 0) rc = MSG_FAIL;
  target = 0;
  if (crash(StepSite::VDB_OPTIMIZE_PACKED)) return die();
  // The other separate files keep their bytes: each is given the new
  // file's name as well, as a hard link where it can be, else as a copy.
  std::vector<bool> linked;
  for (const SepFile &s : copies) {
    if (rc < 0) break;
    std::string from = with_ext(gsv, db->path, s.ext), to = with_ext(gsv, tmp, s.ext);
    // A leftover at the new name goes first: it may be a link to a live
    // file (a run stopped after linking), which a copy would write through.
    if (IO_sys()->unlink(to.c_str()) != 0 && errno != ENOENT) {
      rc = vdb_msg(gsv, 2, MN_VCT_COPY, VCT_nameguess(gsv, s.h), to.c_str());
      break;
    }
    int how = link_unchanged(gsv, s.h, from, to);
    if (how < 0) rc = MSG_FAIL;
    else if (how == 0 && copy_into(gsv, s.h, to.c_str(), 31744) < 0)
      rc = vdb_msg(gsv, 2, MN_VCT_COPY, VCT_nameguess(gsv, s.h), to.c_str());
    if (rc == 0) {
      made.push_back(to);
      linked.push_back(how == 1);
    }
    if (crash(StepSite::VDB_OPTIMIZE_COPIED)) return die();
  }
  VDB_destroy(gsv, db);
  db = nullptr;
  // The new file must open as a database before it replaces the old one.
  if (rc == 0) {
    VDB *check = nullptr;
    if (VDB_open(gsv, &check, tmp.c_str(), 1) < 0) rc = MSG_FAIL;
    else if (VDB_destroy(gsv, check) < 0) rc = MSG_FAIL;
  }
  if (crash(StepSite::VDB_OPTIMIZE_CHECKED)) return MSG_FAIL;
  if (rc < 0) {
    for (const std::string &m : made) IO_delete(gsv, m.c_str(), 0);
    return MSG_FAIL;
  }
  // The switch: separate files (same bytes as the old ones) first, the
  // main file last; files the new one holds as members are removed only
  // after it. Whichever of the separate files' renames survive a power
  // loss, each name holds the same bytes: in one folder they need no sync
  // of their own, and the main file's rename syncs the folder for all.
  // A linked file is at its place already: its second name goes once the
  // main file is in.
  bool one_folder = same_folder(tmp, path);
  for (size_t i = 0; i < copies.size(); i++) {
    const SepFile &s = copies[i];
    std::string from = with_ext(gsv, tmp, s.ext), to = with_ext(gsv, path, s.ext);
    int moved = linked[i] ? 0 : one_folder ? rename_unsynced(gsv, from, to) : IO_rename(gsv, from.c_str(), to.c_str());
    if (moved < 0) {
      for (const SepFile &o : copies) IO_delete(gsv, with_ext(gsv, tmp, o.ext).c_str(), 0);
      IO_delete(gsv, tmp.c_str(), 0);
      return MSG_FAIL;
    }
    if (crash(StepSite::VDB_OPTIMIZE_COPY_RENAMED)) return MSG_FAIL;
  }
  if (IO_rename(gsv, tmp.c_str(), path) < 0) {
    IO_delete(gsv, tmp.c_str(), 0);
    return MSG_FAIL;
  }
  if (crash(StepSite::VDB_OPTIMIZE_RENAMED)) return MSG_FAIL;
  for (size_t i = 0; i < copies.size(); i++)
    if (linked[i]) IO_sys()->unlink(with_ext(gsv, tmp, copies[i].ext).c_str());
  for (const SepFile &s : absorbed) IO_delete(gsv, with_ext(gsv, path, s.ext).c_str(), 0);
  return 0;
}

int VDB_check_extent(_GsvRec *gsv, VDB *db) {
  if (!db) return MSG_FAIL;
  return db->inst ? (VDIR_check_extent(gsv, db->inst) < 0 ? MSG_FAIL : 0) : 0;
}

int VdbSegmentsUnique(_GsvRec *gsv, VDB *a, VDB *b) {
  if (!a || !b) return MSG_FAIL;
  auto names = [](VDB *db) {
    std::vector<std::string> out;
    for (VdbTable *t : db->cls->tables)
      if (t->file.name[0] != '$') out.push_back(t->file.name);
    for (VdbField *f : db->cls->fmap)
      if (f->kind() == VDB_VWD && f->file.name[0] != '$') out.push_back(f->file.name);
    return out;
  };
  std::vector<std::string> na = names(a), nb = names(b);
  for (const std::string &x : na)
    if (std::find(nb.begin(), nb.end(), x) != nb.end()) return MSG_FAIL;
  (void)gsv;
  return 0;
}

namespace {

struct Move {
  std::string from, to;
};

// Removes the names `moves[..].to` made so far (links to files that keep
// their old names).
void unlink_new(const std::vector<Move> &moves, size_t made) {
  for (size_t i = 0; i < made; i++) IO_sys()->unlink(moves[i].to.c_str());
}

// Moves a database's separate files and its main file (`from_main`, or
// none when empty) so that, as seen after a crash or a power loss, the
// database is whole under one of its names:
//   1. each separate file gets its new name as a hard link (a file already
//      at that name, a leftover of an interrupted move, goes first);
//   2. the directory is synced: the new names are durable;
//   3. the main file is renamed (and the directory synced): the commit;
//   4. the old names of the separate files are removed.
// A failure before 3 removes the new names again; a failed sync after the
// rename keeps both sets (the rename is made, but may not survive).
// Before 3 the old name opens whole and the new one has no main file;
// after it the new name opens whole and the old one has none. Leftover
// links of either set are removed by the next move to that name, and a
// database created there never writes through them (create_instance).
// Where the file system has no hard links the files are renamed one by
// one, the main file last.
int move_db(_GsvRec *gsv, const std::vector<Move> &moves, const std::string &from_main, const std::string &to_main) {
  const IoSysOps *sys = IO_sys();
  bool linked = true;
  for (size_t i = 0; i < moves.size(); i++) {
    const Move &m = moves[i];
    if ((sys->unlink(m.to.c_str()) != 0 && errno != ENOENT) || sys->link(m.from.c_str(), m.to.c_str()) != 0) {
      int e = errno;
      unlink_new(moves, i);
      if (i == 0 && no_links(e)) {
        linked = false;
        break;
      }
      errno = e;
      return MSG_message(gsv, MC_ERROR, MN_IO_RENAME, m.from.c_str(), m.to.c_str()), MSG_FAIL;
    }
  }
  if (!linked) {
    for (const Move &m : moves)
      if (IO_rename(gsv, m.from.c_str(), m.to.c_str()) < 0) return MSG_FAIL;
  } else if (!moves.empty() && IO_sys_sync_parent(to_main.c_str()) != 0) {
    int e = errno;
    unlink_new(moves, moves.size());
    errno = e;
    return MSG_message(gsv, MC_ERROR, MN_IO_RENAME, moves[0].from.c_str(), moves[0].to.c_str()), MSG_FAIL;
  }
  if (!from_main.empty()) {
    if (!linked) return IO_rename(gsv, from_main.c_str(), to_main.c_str());
    if (sys->rename(from_main.c_str(), to_main.c_str()) != 0) {
      int e = errno;
      unlink_new(moves, moves.size());
      errno = e;
      return MSG_message(gsv, MC_ERROR, MN_IO_RENAME, from_main.c_str(), to_main.c_str()), MSG_FAIL;
    }
    // Renamed but perhaps not durable: both sets of names stay, so the
    // main file finds its separate files under whichever name survives.
    if (IO_sys_sync_parent(to_main.c_str()) != 0)
      return MSG_message(gsv, MC_ERROR, MN_IO_RENAME, from_main.c_str(), to_main.c_str()), MSG_FAIL;
  }
  if (!linked || moves.empty()) return 0;
  // Done: the old names are leftovers now, removed quietly.
  for (const Move &m : moves) sys->unlink(m.from.c_str());
  IO_sys_sync_parent(to_main.c_str());
  return 0;
}

}  // namespace

int VDB_rename(_GsvRec *gsv, VDB *db, const char *newname) {
  if (!db || !newname) return MSG_FAIL;
  std::string oldpath = db->path;
  std::string dirpart;
  size_t s = oldpath.find_last_of('/');
  if (s != std::string::npos) dirpart = oldpath.substr(0, s + 1);
  std::string newpath = dirpart + IO_getfname(gsv, newname);
  std::vector<SepFile> seps = separate_files(db);
  std::vector<int> opened(seps.size(), 1);
  for (size_t i = 0; i < seps.size(); i++) {
    int n = VCT_opencnt(gsv, seps[i].h);
    opened[i] = n > 0 ? n : 1;
  }
  int rc = vdbx_sync(gsv, db, VCT_SYNC_COMMIT_RELEASE);
  // Close the containers, then move the separate files that only this
  // database had open, and the main file.
  bool had_inst = db->inst != 0;
  if (vdbx_close_cts(gsv, db, VCT_SYNC_COMMIT_RELEASE) < 0) rc = MSG_FAIL;
  std::vector<Move> moves;
  for (size_t i = 0; i < seps.size(); i++)
    if (opened[i] == 1) {
      Move m{with_ext(gsv, oldpath, seps[i].ext), with_ext(gsv, newpath, seps[i].ext)};
      if (m.from != m.to) moves.push_back(m);
    }
  bool has_main = had_inst || db->unpacked_instance || db->sire.empty();
  if (rc == 0 && newpath != oldpath && move_db(gsv, moves, has_main ? oldpath : "", newpath) < 0) rc = MSG_FAIL;
  db->flags |= VDB_OPEN_KEEP;
  db->opencnt = 1;
  if (VDB_close(gsv, db, 0) < 0) rc = MSG_FAIL;
  return rc;
}

int VDBF_copy(_GsvRec *gsv, VDB *tdb, int tfid, long tstart, VDB *sdb, int sfid, long first, long end,
              const uint8_t *skip) {
  VdbField *tf = vdb_field(gsv, tdb, tfid), *sf = vdb_field(gsv, sdb, sfid);
  if (!tf || !sf) return MSG_FAIL;
  if (end <= first) return 0;
  if (tf->kind() == VDB_FIX && sf->kind() == VDB_FIX && tf->width == sf->width && sf->ix_id < 0 && sf->mi_id < 0 &&
      tf->ix_id < 0 && tf->mi_id < 0 && !skip) {
    long per = std::max<long>(1, 65536 / sf->width);
    std::vector<uint8_t> buf((size_t)per * (size_t)sf->width);
    for (long s = first; s < end; s += per) {
      long n = std::min(per, end - s);
      if (VDBF_read_column(gsv, sdb, sfid, s, s + n, buf.data(), (long)buf.size()) < 0) return MSG_FAIL;
      if (VDBF_write_column(gsv, tdb, tfid, tstart + (s - first), tstart + (s - first) + n, buf.data(), (long)buf.size()) < 0)
        return MSG_FAIL;
    }
    return 0;
  }
  std::vector<uint8_t> buf(256);
  long to = tstart;
  for (long r = first; r < end; r++) {
    if (skip && (skip[(size_t)(r - first) >> 3] & (1u << ((r - first) & 7)))) continue;
    long n = VDBF_entry_size(gsv, sdb, sfid, r);
    if (n < 0) return MSG_FAIL;
    if ((size_t)n + 1 > buf.size()) buf.resize((size_t)n + 1);
    if (n > 0 && VDBF_read_entry(gsv, sdb, sfid, r, buf.data(), n) < 0) return MSG_FAIL;
    int rc = VDBF_write_entry(gsv, tdb, tfid, to, buf.data(), n);
    if (rc < 0 && rc != MN_VDBF_FILE_FULL) return MSG_FAIL;
    to++;
  }
  return 0;
}
