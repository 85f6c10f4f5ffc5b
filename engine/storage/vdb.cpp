// vdb.cpp - databases: opening instances and classes, creating instances,
// the instance header, closing, deleting, the registry by name, finding
// values, and the field-by-name forms.
//
// An instance is either a packed directory file whose member "$$$" holds
// the 256-byte header "3.00\n<template path>" (see vdbcodec.h), or a
// descriptor text with "instance-of: <template>". Any other descriptor text
// is a class used directly. Older instances keep their header in a file
// named like the database with its last character replaced by "$".
//
// Tables and varwidth data files of a packed instance are members of the
// packed file when their name starts with "$" or their file description is
// packed (varwidth data files: unless the database opens them as separate
// files, flag 0x1000); every other one is the separate file "<path>.<name>".
//
// Beside a database whose retained commit was cut short lies its rollback
// journal "<path>.jnl" (vjournal.h): every open rolls it back first.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/text/date.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/cache.h"
#include "engine/storage/vct_int.h"
#include "engine/storage/vdbi.h"
#include "engine/storage/vdev.h"
#include "engine/storage/vdir.h"
#include "engine/storage/vjournal.h"

// ------------------------------------------------------------- package

VdbState *vdb_state_make(_GsvRec *gsv) {
  // Gives the storage state of a kernel record, made at the first call and kept in gsv->vdb. A
  // null record gives null. When vdb_new gives null, gsv->vdb stays null too, so the next call
  // tries again.
  if (!gsv) return nullptr;
  if (!gsv->vdb) gsv->vdb = vdb_new<VdbState>(gsv);
  return static_cast<VdbState *>(gsv->vdb);
}

// Makes the state if there is none and empties the registry. Databases listed there are dropped
// from the list without being closed; closing them is the work of VDBE_destroy.
int VDBE_initialize(_GsvRec *gsv) {
  VdbState *st = vdb_state(gsv);
  if (!st) return MSG_FAIL;
  st->registry.clear();
  return 0;
}

void VDBE_destroy(_GsvRec *gsv) {
  if (!gsv || !gsv->vdb) return;
  VdbState *st = static_cast<VdbState *>(gsv->vdb);
  // Close what the registry still holds (templates opened once and kept).
  while (!st->registry.empty()) {
    // The entry leaves the registry before the close, and the flag goes with it, so VDB_close does
    // not search the list for it. Setting opencnt to 1 makes this close the last one however many
    // opens are still counted; pointers held elsewhere are dead afterwards.
    VDB *db = st->registry.back().second;
    st->registry.pop_back();
    db->flags &= ~VDB_OPEN_BYNAME;
    db->opencnt = 1;
    VDB_close(gsv, db, VCT_SYNC_COMMIT);
  }
  // The state goes last because every VDB_close above still works with it.
  vdb_delete(gsv, st);
  gsv->vdb = nullptr;
}

// ---------------------------------------------------------- container I/O

VdbView::~VdbView() {
  if (base) munmap(base, len);
}

namespace {

// Views compare this number only for equality to learn that something was written since they last
// looked, so relaxed ordering is enough. It does not order the written data itself.
std::atomic<uint64_t> g_writes{0};  // VDB_write_count: the whole process

// A mapping of the file that device `dev` (a cached handle of a plain
// file) opened, found by `path`: none when the name now names another file.
std::shared_ptr<VdbView> map_file(_GsvRec *gsv, const char *path, VctHandle dev) {
  uint64_t want_dev = 0, want_ino = 0;
  // The identity of the open file is its device and inode number. It is compared with fstat on the
  // new descriptor, not with a second lookup of the path, so the file that was checked is also the
  // file that gets mapped.
  if (!VDEVi_file_id(gsv, dev & ~VCTH_CACHED, &want_dev, &want_ino)) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void *p = MAP_FAILED;
  // An empty file is left out because mmap refuses a length of zero. MAP_SHARED lets later writes
  // to the file show through the mapping.
  if (fstat(fd, &st) == 0 && (uint64_t)st.st_dev == want_dev && (uint64_t)st.st_ino == want_ino &&
      st.st_size > 0 && st.st_size <= VDB_CONTAINER_LIMIT)
    p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  // The mapping stays valid after its descriptor is closed; the VdbView unmaps it when the last
  // shared_ptr to it goes.
  if (p == MAP_FAILED) return nullptr;
  auto v = std::make_shared<VdbView>();
  v->base = static_cast<uint8_t *>(p);
  v->len = (size_t)st.st_size;
  return v;
}

// Maps a read-only container at its first read (see VdbCt). A mapping is
// taken only when it holds exactly the bytes the container has.
void ct_view(_GsvRec *gsv, VDB *db, VdbCt *ct) {
  // Set before any test, so a container that cannot be mapped is tried once and then read through
  // the cache without another attempt at each read.
  ct->view_tried = true;
  int32_t size = VCT_getsize(gsv, ct->h);
  if (size <= 0) return;
  std::shared_ptr<VdbView> map;
  int64_t base = 0, len = 0;
  if (!ct->member) {
    // A separate file is mapped whole: base stays 0 and len is the file's length. A member can be
    // viewed only when it is stored as one run, and then lies at base inside the packed file's
    // mapping.
    map = map_file(gsv, ct->view_path.c_str(), ct->h);
    len = map ? (int64_t)map->len : 0;
  } else if (VDIRi_member_run(gsv, ct->h & ~VCTH_CACHED, &base, &len) == 1) {
    // All members of one packed file share a single mapping, kept in the database. The flag
    // records the attempt, not the success, so a failed mapping is not repeated for each member.
    if (!db->inst_view_tried) {
      db->inst_view_tried = true;
      db->inst_view = map_file(gsv, db->path.c_str(), db->inst);
    }
    map = db->inst_view;
    // A run must end inside the mapping. With base 4096, len 1000 and a mapping of 5000 bytes the
    // end would be 5096, so there is no view and the cache is used.
    if (map && base + len > (int64_t)map->len) map = nullptr;
  }
  // The length must equal the size the cache reports. Pages changed in the cache are not in the
  // file yet, and a view would show the old bytes, so a dirty container gets no view.
  if (!map || len != size || VCM_dirty(gsv, ct->h)) return;
  // Remembers the write count at which the container was known to have no dirty pages; vdb_ct_view
  // tests again only after the count has moved.
  ct->view_writes = g_writes.load(std::memory_order_relaxed);
  ct->view_map = std::move(map);
  ct->view = ct->view_map->base + base;
  ct->view_len = len;
}

}  // namespace

// Returns the former setting so that a caller can put it back, or false when there is no state.
// Views already taken are not unmapped: vdb_ct_view looks at the setting at each call.
bool VDB_map_reads(_GsvRec *gsv, bool on) {
  VdbState *st = vdb_state(gsv);
  if (!st) return false;
  bool was = st->map_reads;
  st->map_reads = on;
  return was;
}

// Gives a pointer straight into the mapped file, or null when the caller must read through the
// cache. The bytes are as stored on disk, so for a class with VDBC_ENCRYPT the caller has to swap
// the nibbles itself, as vdb_ct_read does on its copy. The pointer lives no longer than the
// mapping in ct.
const uint8_t *vdb_ct_view(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, int64_t n) {
  if (!ct->viewable || ct->writable || !gsv->vdb || !static_cast<VdbState *>(gsv->vdb)->map_reads)
    return nullptr;
  if (!ct->view_tried) ct_view(gsv, db, ct);
  // The whole range must lie in the view. A read past its end gets null and takes the slow path,
  // which can notice that a separate file has grown.
  if (!ct->view || off < 0 || n < 0 || off + n > ct->view_len) return nullptr;
  uint64_t w = g_writes.load(std::memory_order_relaxed);
  // Some write took place in the process since the last look, perhaps through another VdbCt with
  // the same handle. While pages are dirty the remembered count stays old, so each later call
  // tests again until they have reached the file.
  if (w != ct->view_writes) {
    if (VCM_dirty(gsv, ct->h)) return nullptr;
    ct->view_writes = w;
  }
  return ct->view + off;
}

// Reads exactly n bytes or reports an error; there is no partial success. It tries the mapped
// view, then the cache's short path, then VCT_read. A count of zero or less succeeds without
// touching buf.
int vdb_ct_read(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, long n, void *buf) {
  if (n <= 0) return 0;
  // Tested before the offsets are narrowed to int32_t below, so the casts see only ranges within
  // the container limit.
  if (off < 0 || off + n > VDB_CONTAINER_LIMIT) return vdb_msg(gsv, 2, MN_VDB_SHORT_READ, 0L, n);
  vdb_state(gsv)->reads++;
  if (const uint8_t *v = vdb_ct_view(gsv, db, ct, off, n)) {
    std::memcpy(buf, v, (size_t)n);
    if (db->cls->flags & VDBC_ENCRYPT) VDBu_swap_nibbles((uint8_t *)buf, (size_t)n);
    return 0;
  }
  int32_t got;
  // VCM_small_read sets got when it takes the request; when it returns false nothing has been read
  // and the general call does the work.
  if (!VCM_small_read(gsv, ct->h, (int32_t)off, (int32_t)n, buf, &got))
    got = VCT_read(gsv, ct->h, (int32_t)off, (int32_t)n, buf);
  // Only separate files get this second chance. Messages are masked during the resync, and the
  // read is repeated only when the new size covers the whole range; otherwise the first short
  // count is reported.
  if (got != n && !ct->member) {
    // The file may have grown behind our back: reread its state once.
    unsigned old = MsgClassPushMask(gsv, 2);
    VCT_sync(gsv, ct->h, VCT_SYNC_COMMIT_REREAD);
    MsgClassPushMask(gsv, old);
    if (VCT_getsize(gsv, ct->h) >= off + n) got = VCT_read(gsv, ct->h, (int32_t)off, (int32_t)n, buf);
  }
  if (got != n) return vdb_msg(gsv, 2, MN_VDB_SHORT_READ, (long)got, n);
  // The same call serves both directions: vdb_ct_write swaps before writing and this swaps back.
  if (db->cls->flags & VDBC_ENCRYPT) VDBu_swap_nibbles((uint8_t *)buf, (size_t)n);
  return 0;
}

void vdb_count_write() { g_writes.fetch_add(1, std::memory_order_relaxed); }

// Must come before each change to a container. It moves the write count even when the container is
// already writable, because that count is what makes mapped views look for dirty pages again.
int vdb_ct_writable(_GsvRec *gsv, VDB *db, VdbCt *ct) {
  if (VdbState *st = vdb_state(gsv)) st->writes++;
  vdb_count_write();
  if (ct->writable) return 0;
  // A container opened for lazy writing has read access and VCT_FL_RDONLY until now; this gives it
  // write access and clears that bit. The writable mark belongs to this VdbCt alone: tables that
  // share a file hold copies with the same handle and marks of their own.
  if (VCT_setflags(gsv, ct->h, VCT_ACC_RDWR, VCT_FL_RDONLY, 0) < 0) return vdb_msg(gsv, 2, MN_VDB_WRITABLE, db->fname.c_str());
  ct->writable = true;
  return 0;
}

// Writes all n bytes or reports an error. When a write in pieces fails part-way, the pieces before
// the failing one stay written.
int vdb_ct_write(_GsvRec *gsv, VDB *db, VdbCt *ct, int64_t off, long n, const void *buf) {
  if (n <= 0) return 0;
  if (off < 0 || off + n > VDB_CONTAINER_LIMIT) return vdb_msg(gsv, 2, MN_VDB_SHORT_WRITE, 0L, n);
  int rc = vdb_ct_writable(gsv, db, ct);
  if (rc < 0) return rc;
  if ((db->flags & VDB_OPEN_RETAIN) && n > 8192) {
    // While retaining, every byte goes through the cache (a large write
    // would go straight to the file and could not be discarded).
    const char *p = (const char *)buf;
    // Each piece is at most 8192 bytes, so the inner call does not split again. For 20000 bytes
    // the pieces are 8192, 8192 and 3616.
    for (long done = 0; done < n; done += 8192) {
      rc = vdb_ct_write(gsv, db, ct, off + done, std::min<long>(8192, n - done), p + done);
      if (rc < 0) return rc;
    }
    return 0;
  }
  int32_t put;
  if (db->cls->flags & VDBC_ENCRYPT) {
    // The caller's buffer is const and must keep its content, so the nibbles are swapped in a
    // copy.
    std::string tmp((const char *)buf, (size_t)n);
    VDBu_swap_nibbles((uint8_t *)tmp.data(), tmp.size());
    put = VCT_write(gsv, ct->h, (int32_t)off, (int32_t)n, tmp.data());
  } else if (!VCM_small_write(gsv, ct->h, (int32_t)off, (int32_t)n, buf, &put)) {
    put = VCT_write(gsv, ct->h, (int32_t)off, (int32_t)n, buf);
  }
  // A negative result is an error code and not a length, so the message shows 0 bytes for it.
  if (put != n) return vdb_msg(gsv, 2, MN_VDB_SHORT_WRITE, put < 0 ? 0L : (long)put, n);
  return 0;
}

int64_t vdb_ct_size(_GsvRec *gsv, VdbCt *ct) { return VCT_getsize(gsv, ct->h); }

// Derives the record count from the size of the container. With a file offset of 512, a width of
// 100 and a size of 1000 it is (1000 - 512) / 100 = 4; the part of a fifth record is not counted.
// An error or a size inside the offset gives 0.
void vdb_recount_table(_GsvRec *gsv, VDB *db, int t) {
  VdbTable *tb = db->cls->tables[t];
  int64_t size = vdb_ct_size(gsv, &db->tab[t].ct);
  if (size < 0) size = 0;
  int64_t n = size > tb->file.offset ? (size - tb->file.offset) / tb->width : 0;
  // A description with a fixed record count caps the result: bytes after the last described record
  // do not count as records.
  if (tb->numrec >= 0 && n > tb->numrec) n = tb->numrec;
  db->tab[t].count = n;
}

// The first rule that applies wins: the field's own maxsize, then 0 for a database with
// VDB_OPEN_KEEP, then the fixed limit for separate data files, and last a limit that follows from
// the width of the field holding the offsets.
int64_t vdb_vwd_limit(VDB *db, const VdbField *f) {
  if (f->file.maxsize > 0) return f->file.maxsize;
  if (db->flags & VDB_OPEN_KEEP) return 0;
  if (db->flags & VDB_OPEN_SEPARATE) return 2147475455LL;
  return VDBu_vwd_limit(db->cls->fmap[f->of_id]->width);
}

// ------------------------------------------------------------ opening

namespace {

// Container access and flags for a database's open flags.
uint16_t ct_mode(uint32_t flags) { return (flags & (VDB_OPEN_RW | VDB_OPEN_CREATE)) ? VCT_ACC_RDWR : VCT_ACC_READ; }

// The two low bits carry the replacement priority. Lazy writing is marked read-only here although
// the caller asked for writing; vdb_ct_writable clears the mark at the first write.
uint16_t ct_flags(uint32_t flags, int prio) {
  uint16_t fl = (uint16_t)(prio & 3);
  if (ct_mode(flags) == VCT_ACC_READ || (flags & VDB_OPEN_LAZY_WRITE)) fl |= VCT_FL_RDONLY;
  if (flags & VDB_OPEN_LOWCACHE) fl |= VCT_FL_LOWPRIO;
  return fl;
}

// The order of the tests matters: a name starting with "$" is a member even when the database
// keeps its data files separate, and without a packed file nothing is a member.
bool is_member(VDB *db, const VdbFile &file, bool datafile) {
  if (!db->inst) return false;
  if (file.name[0] == '$') return true;
  if (datafile && (db->flags & VDB_OPEN_SEPARATE)) return false;
  return file.packed;
}

int open_member(_GsvRec *gsv, VDB *db, const VdbFile &file, uint16_t mode, uint16_t fl, VdbCt *ct) {
  ct->member = true;
  // The attribute carries the packed file's handle, so the name is looked up in that file's
  // directory and not in the file system.
  VctAttr attrs[2] = {{VCT_ATTR_VDIR, (int64_t)db->inst}, {VCT_ATTR_END, 0}};
  return VCT_open(gsv, VCT_CW_VDIR | VCT_CW_CACHE, &ct->h, file.name, mode, fl, attrs);
}

int open_separate(_GsvRec *gsv, VDB *db, const VdbFile &file, uint16_t mode, uint16_t fl, VdbCt *ct) {
  char path[IO_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s", db->path.c_str());
  if (IO_add_extension(gsv, path, file.name, 1) < 0) return MSG_FAIL;
  ct->member = false;
  // Kept for map_file, which has to find the file again by name. It is not used when open_ct falls
  // back to the member, since ct->member is then set and the view comes from the packed file.
  ct->view_path = path;
  return VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &ct->h, path, mode, fl, nullptr);
}

// Whether the data file `file` of a packed database is there: as a member
// of its packed file, or as a separate file beside it.
bool data_exists(_GsvRec *gsv, VDB *db, const VdbFile &file, bool member) {
  if (!member) {
    char path[IO_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s", db->path.c_str());
    return IO_add_extension(gsv, path, file.name, 1) == 0 && IO_fileexists(gsv, path);
  }
  VDirInfo *info = nullptr;
  if (VDirGetInfo(gsv, db->inst, &info) < 0 || !info) return false;
  bool found = false;
  const int entries = info->version == 3 ? VDIR_V3_ENTRIES : VDIR_V12_ENTRIES;
  // At most four characters are compared, so names that agree in their first four count as the
  // same entry. The number of entries to look at depends on the directory version.
  for (int i = 0; i < entries && !found; i++) found = std::strncmp(info->name[i], file.name, 4) == 0;
  VDirGetInfoFree(gsv, info);
  return found;
}

// Opens one table or data container. A data file that is not where the
// flags say (member or separate file) is taken from the other place, so a
// database written with separate data files reads either way, and a
// writer goes on writing where the data is instead of starting an empty
// data file that would hide it.
int open_ct(_GsvRec *gsv, VDB *db, const VdbFile &file, bool datafile, VdbCt *ct) {
  uint16_t mode = ct_mode(db->flags);
  if (db->flags & VDB_OPEN_LAZY_WRITE) mode = VCT_ACC_READ;
  uint16_t fl = ct_flags(db->flags, file.prio);
  // Stays false for lazy writing, whose mode was just lowered to read access, so that the first
  // write goes through VCT_setflags.
  ct->writable = mode != VCT_ACC_READ;
  bool member = is_member(db, file, datafile);
  // A writer changes place only when the data is missing where the flags put it and present in the
  // other place. When it is in neither, the place the flags ask for is used.
  if (datafile && db->inst && mode != VCT_ACC_READ && file.name[0] != '$' &&
      !data_exists(gsv, db, file, member) && data_exists(gsv, db, file, !member))
    member = !member;
  // A reader does not look first: it tries the expected place without messages, then the other one
  // with them, so the caller sees one message and only when both fail. Names starting with "$"
  // have no second place.
  bool either = datafile && db->inst && mode == VCT_ACC_READ && file.name[0] != '$';
  uint16_t first = either ? (uint16_t)(mode | VCT_MODE_QUIET) : mode;
  int rc = member ? open_member(gsv, db, file, first, fl, ct) : open_separate(gsv, db, file, first, fl, ct);
  if ((rc < 0 || !ct->h) && either) {
    ct->h = 0;
    rc = member ? open_separate(gsv, db, file, mode, fl, ct) : open_member(gsv, db, file, mode, fl, ct);
  }
  // Only a container opened for reading may get a mapped view. Lazy writing counts as reading
  // here, and vdb_ct_view stops giving views once the container has become writable.
  ct->viewable = rc >= 0 && ct->h && mode == VCT_ACC_READ;
  return rc;
}

// Opens the tables and data files of a database and sets record counts.
int init_instance(_GsvRec *gsv, VDB *db) {
  VdbClass *cls = db->cls;
  db->tab.assign(cls->tables.size(), VdbTableState{});
  db->vwd.assign((size_t)cls->nvwd, VdbCt{});
  for (size_t t = 0; t < cls->tables.size(); t++) {
    VdbTable *tb = cls->tables[t];
    // Tables sharing a file share its container.
    for (size_t o = 0; o < t; o++)
      if (std::strcmp(cls->tables[o]->file.name, tb->file.name) == 0) db->tab[t].ct = db->tab[o].ct;
    if (!db->tab[t].ct.h && open_ct(gsv, db, tb->file, false, &db->tab[t].ct) < 0)
      return vdb_msg(gsv, 2, MN_VDB_OPEN_TABLES, db->fname.c_str());
    db->tab[t].maxrec = tb->maxrec;
    // A fixed record count asks for a minimum size: offset 0, width 8 and 100 records need 800
    // bytes. A shorter container is an error, except while creating, when it is extended with
    // zeros. Without a fixed count the size decides.
    if (tb->numrec >= 0) {
      int64_t need = tb->file.offset + (int64_t)tb->width * tb->numrec;
      if (need > VDB_CONTAINER_LIMIT) return vdb_msg(gsv, 2, MN_VDB_SHORT_TABLE, db->fname.c_str(), tb->file.name);
      if (vdb_ct_size(gsv, &db->tab[t].ct) < need) {
        if (!(db->flags & VDB_OPEN_CREATE)) return vdb_msg(gsv, 2, MN_VDB_SHORT_TABLE, db->fname.c_str(), tb->file.name);
        if (vdb_ct_writable(gsv, db, &db->tab[t].ct) < 0 ||
            VCT_extend(gsv, db->tab[t].ct.h, (int32_t)need, VCT_EXT_ATLEAST | VCT_EXT_ZEROFILL) < need)
          return vdb_msg(gsv, 2, MN_VDB_SHORT_TABLE, db->fname.c_str(), tb->file.name);
      }
      db->tab[t].count = tb->numrec;
    } else {
      vdb_recount_table(gsv, db, (int)t);
    }
  }
  for (VdbField *f : cls->fmap) {
    if (f->kind() != VDB_VWD) continue;
    // Fields sharing a data file share its container: one open, one close.
    // Two opens of one name would give one device record and one handle
    // counted twice, and the close (once per handle) would leave the
    // record, its size and its cached pages to the next database here.
    for (VdbField *o : cls->fmap) {
      // Only fields before f can have their container open already, so the search stops at f
      // itself.
      if (o == f) break;
      if (o->kind() == VDB_VWD && std::strcmp(o->file.name, f->file.name) == 0) {
        db->vwd[f->vwd] = db->vwd[o->vwd];
        break;
      }
    }
    if (db->vwd[f->vwd].h) continue;
    if (open_ct(gsv, db, f->file, true, &db->vwd[f->vwd]) < 0)
      return vdb_msg(gsv, 2, MN_VDB_OPEN_TABLES, db->fname.c_str());
  }
  return 0;
}

std::string fname_of(const std::string &path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// Reads the template path out of the "$$$" member of a packed file.
int read_header(_GsvRec *gsv, VDB *db, std::string *tmpl) {
  VctHandle h = 0;
  VctAttr attrs[2] = {{VCT_ATTR_VDIR, (int64_t)db->inst}, {VCT_ATTR_END, 0}};
  if (VCT_open(gsv, VCT_CW_VDIR | VCT_CW_CACHE, &h, "$$$", VCT_ACC_READ, VCT_FL_RDONLY, attrs) < 0 || !h)
    return vdb_msg(gsv, 2, MN_VDB_BAD_HEADER, db->path.c_str());
  uint8_t hdr[VDB_HEADER_SIZE];
  std::memset(hdr, 0, sizeof hdr);
  int32_t got = VCT_read(gsv, h, 0, VDB_HEADER_SIZE, hdr);
  VCT_close(gsv, h, 0);
  char t[VDB_HEADER_SIZE];
  // Five bytes are the length of "3.00\n"; less cannot be a header. The buffer was cleared, so a
  // short read is parsed with zeros behind it.
  if (got < 5 || VDBu_header_parse(hdr, t, sizeof t) < 0) return vdb_msg(gsv, 2, MN_VDB_BAD_HEADER, db->path.c_str());
  *tmpl = t;
  return 0;
}

// Finds a template relative to the database, then along the data path.
int find_template(_GsvRec *gsv, const std::string &dbpath, const std::string &tmpl, std::string *out) {
  char found[IO_PATH_SIZE];
  if (IO_findfile(gsv, dbpath.c_str(), tmpl.c_str(), found, 3) < 0 &&
      IO_findfile(gsv, dbpath.c_str(), tmpl.c_str(), found, 4) < 0)
    return vdb_msg(gsv, 2, MN_VDB_NO_TEMPLATE, tmpl.c_str());
  *out = found;
  return 0;
}

// Finds the class record of a template, sharing one already open.
int load_template(_GsvRec *gsv, const std::string &path, VdbClass **out, uint32_t flags) {
  VdbState *st = vdb_state(gsv);
  if (!st) return MSG_FAIL;
  // Only databases that are classes themselves, with an empty sire, offer their class for sharing.
  // An instance that parsed its own template has a sire and is passed over.
  for (auto &r : st->registry)
    if (r.second->cls && r.second->cls->path == path && r.second->sire.empty()) {
      *out = r.second->cls;
      r.second->cls->use++;
      return 1;
    }
  std::string again;
  int rc = vdb_parse_desc(gsv, path.c_str(), out, &again, flags);
  // Here 1 means that the text names a further template, so it is an instance and no class. It
  // must become an error, because callers read 1 from this function as "shared".
  if (rc == 1) return vdb_msg(gsv, 2, MN_VDB_TEMPLATE_INSTANCE, path.c_str());
  return rc;
}

// Decides by the first four bytes. A file that cannot be opened or is shorter than that counts as
// not packed, and open_path then tries it as a descriptor text.
bool packed_file(_GsvRec *gsv, const char *path) {
  VctHandle h = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &h, path, VCT_ACC_READ | VCT_MODE_QUIET, VCT_FL_RDONLY, nullptr) < 0 || !h)
    return false;
  uint8_t m[4] = {0, 0, 0, 0};
  int32_t got = VCT_read(gsv, h, 0, 4, m);
  VCT_close(gsv, h, 0);
  return got == 4 && vdir_is_magic(m) != 0;
}

int open_path(_GsvRec *gsv, VDB **out, const std::string &path, uint32_t flags) {
  *out = nullptr;
  // A commit that died part-way is undone before anything is read.
  if (VJ_recover(gsv, path.c_str()) < 0) return vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, path.c_str());
  VDB *db = vdb_new<VDB>(gsv);
  if (!db) return MSG_FAIL;
  db->path = path;
  db->fname = fname_of(path);
  // These two bits describe what happens to this database later on, so they are not taken from the
  // caller: sharing is set below when the class turns out to be shared.
  db->flags = flags & ~(VDB_OPEN_SHARED | VDB_OPEN_RETAIN);
  std::string tmpl;
  int rc = 0;
  if (packed_file(gsv, path.c_str())) {
    uint16_t mode = ct_mode(flags);
    if (flags & VDB_OPEN_LAZY_WRITE) mode = VCT_ACC_READ;
    rc = VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &db->inst, path.c_str(), mode, ct_flags(flags, 0), nullptr);
    if (rc < 0 || !db->inst) rc = vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, path.c_str());
    if (rc >= 0) rc = read_header(gsv, db, &tmpl);
    // The template in the header is replaced by a style sheet chosen by the extension: for "a.xyz"
    // it is "../style/style.xyz", looked up relative to the database. The header must be readable
    // all the same.
    if (rc >= 0 && (flags & VDB_OPEN_STYLE)) {
      const char *ext = std::strrchr(db->fname.c_str(), '.');
      tmpl = std::string("../style/style") + (ext ? ext : "");
    }
  } else {
    VdbClass *cls = nullptr;
    rc = vdb_parse_desc(gsv, path.c_str(), &cls, &tmpl, flags);
    // With 0 the text was a class, used directly and owned by this database. With 1 it was an
    // instance and tmpl names its template, which the next step looks up.
    if (rc == 0) {
      db->cls = cls;
      cls->owner = db;
    } else if (rc == 1) {
      db->unpacked_instance = true;
      rc = 0;
    }
  }
  // Reached by packed files and by instance texts; a class text has its class already.
  if (rc >= 0 && !db->cls) {
    std::string tpath;
    rc = find_template(gsv, path, tmpl, &tpath);
    if (rc >= 0) {
      VdbClass *cls = nullptr;
      rc = load_template(gsv, tpath, &cls, flags);
      if (rc >= 0) {
        db->cls = cls;
        db->sire = tpath;
        if (rc == 1) db->flags |= VDB_OPEN_SHARED;
        else cls->owner = db;
        rc = 0;
      }
    }
  }
  if (rc >= 0) rc = init_instance(gsv, db);
  if (rc < 0) {
    // Forces the close to run to its end and release the class, the packed file and whatever
    // init_instance had opened. The database is not in the registry yet, so nobody else can hold
    // it.
    db->opencnt = 1;
    VDB_close(gsv, db, 0);
    return rc;
  }
  *out = db;
  return 0;
}

}  // namespace

namespace {

// Keeps the file-existence cache on for the life of the object (the many
// lookups of one open find the same files) and restores its previous
// state afterwards.
class ExistCacheOn {
 public:
  // IO_isfile_cache returns the state it replaces. When the cache was on before, the destructor
  // leaves it on, so nested opens do not switch it off for the outer one.
  explicit ExistCacheOn(_GsvRec *gsv) : gsv_(gsv), was_(IO_isfile_cache(gsv, 1)) {}
  ~ExistCacheOn() {
    if (!was_) IO_isfile_cache(gsv_, 0);
  }
  ExistCacheOn(const ExistCacheOn &) = delete;
  ExistCacheOn &operator=(const ExistCacheOn &) = delete;

 private:
  _GsvRec *gsv_;
  int was_;
};

}  // namespace

int VDB_open(_GsvRec *gsv, VDB **out, const char *name, uint32_t flags) {
  if (!out) return MSG_FAIL;
  ExistCacheOn cache(gsv);
  *out = nullptr;
  if (!name || !*name) return vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, "");
  // A registered database is handed out again with one more open counted. The flags of this call
  // are then ignored: the database keeps those of its first open.
  if (VDB *r = VDBu_reference_byname(gsv, name)) {
    r->opencnt++;
    *out = r;
    return 0;
  }
  int kind = (int)(flags & VDB_OPEN_SEARCH);
  // Without search bits the name is looked up in the manner of kind 1.
  if (kind == 0) kind = 1;
  char path[IO_PATH_SIZE];
  if (IO_findfile(gsv, "", name, path, kind) < 0) return vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, name);
  // Second look, now with the path that was found: the same database may be registered under
  // another spelling of its name.
  if (VDB *r = VDBu_reference_byname(gsv, path)) {
    r->opencnt++;
    *out = r;
    return 0;
  }
  VDB *db = nullptr;
  int rc = open_path(gsv, &db, path, flags);
  if (rc < 0) return rc;
  // Only databases opened by name enter the registry. Any other open makes a VDB of its own, even
  // for a path that is open already.
  if (flags & VDB_OPEN_BYNAME) {
    db->regname = name;
    if (VdbState *st = vdb_state(gsv)) st->registry.push_back({db->regname, db});
  }
  *out = db;
  return 0;
}

int VDB_wrap_instance(_GsvRec *gsv, const char *path, const char *tmpl) {
  std::string t = tmpl ? tmpl : "";
  // A short template name without a dot gets the standard prefix: "abc" becomes "zel10.abc", while
  // a path or a name with a dot stays as it is.
  if (t.size() < 4 && t.find('.') == std::string::npos) t = "zel10." + t;
  const char *prog = IO_get_progname(gsv);
  const char *date = VDATE_asctime(gsv);
  std::string text = std::string("# ") + fname_of(path) + " - created by " + (prog ? prog : "") + " - " +
                     (date ? date : "") + "\n" +
                     "$control: 1\ndescriptor:\n{\n  instance-of: " + t + "\n}\n$$\n";
  VctHandle h = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &h, path, VCT_ACC_CREATE, 0, nullptr) < 0 || !h)
    return vdb_msg(gsv, 2, MN_FILE_CREATE, path);
  int32_t put = VCT_write(gsv, h, 0, (int32_t)text.size(), text.data());
  int rc = VCT_close(gsv, h, VCT_SYNC_COMMIT);
  // The close commits, so its result counts as much as the write's. After a failure the partial
  // text is deleted, since a later open would take it for a descriptor.
  if (put != (int32_t)text.size() || rc < 0) {
    IO_delete(gsv, path, 0);
    return vdb_msg(gsv, 2, MN_FILE_CREATE, path);
  }
  return 0;
}

namespace {

// A separate file beside `path` that has a second name is a leftover of an
// interrupted database move (VDB_rename): the file may be another
// database's. Its name here goes, so a new database never writes through it.
void drop_linked_files(_GsvRec *gsv, const char *path, VdbClass *cls) {
  auto drop = [&](const VdbFile &file) {
    if (file.name[0] == '$') return;
    char p[IO_PATH_SIZE];
    std::snprintf(p, sizeof p, "%s", path);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is not followed and, being no regular
    // file, is left alone. Only a link count above 1 marks a leftover, and the instance path
    // itself is never dropped.
    if (IO_add_extension(gsv, p, file.name, 1) == 0 && std::strcmp(p, path) != 0 &&
        IO_sys()->lstat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
      IO_sys()->unlink(p);
  };
  for (VdbTable *t : cls->tables) drop(t->file);
  for (VdbField *f : cls->fmap)
    if (f->kind() == VDB_VWD) drop(f->file);
}

// Creates the instance file of class `cls` (template path `tpath`) at path.
int create_instance(_GsvRec *gsv, const char *path, const std::string &tpath, VdbClass *cls) {
  // A journal left by a database that was here before is not this one's.
  IO_delete(gsv, VJ_journal_name(path).c_str(), 0);
  drop_linked_files(gsv, path, cls);
  if (!(cls->flags & VDBC_PACKED))
    return VDB_wrap_instance(gsv, path, tpath.c_str()) < 0 ? vdb_msg(gsv, 2, MN_VDB_CREATE, path) : 0;
  VctHandle pf = 0, hm = 0;
  if (VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &pf, path, VCT_ACC_CREATE, 0, nullptr) < 0 || !pf)
    return vdb_msg(gsv, 2, MN_VDB_CREATE, path);
  VctAttr attrs[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {VCT_ATTR_END, 0}};
  uint8_t hdr[VDB_HEADER_SIZE];
  int rc = VDBu_header_build(hdr, path, tpath.c_str());
  if (rc >= 0) rc = VCT_open(gsv, VCT_CW_VDIR | VCT_CW_CACHE, &hm, "$$$", VCT_ACC_CREATE, 0, attrs);
  if (rc >= 0 && hm) {
    // The header member is written and closed before the packed file is synced and closed, so its
    // pages are in the packed file when that is committed.
    if (VCT_write(gsv, hm, 0, VDB_HEADER_SIZE, hdr) != VDB_HEADER_SIZE) rc = MSG_FAIL;
    if (VCT_close(gsv, hm, VCT_SYNC_COMMIT_RELEASE) < 0) rc = MSG_FAIL;
  } else {
    rc = MSG_FAIL;
  }
  if (rc >= 0 && VCT_sync(gsv, pf, VCT_SYNC_COMMIT_RELEASE) < 0) rc = MSG_FAIL;
  // After an error the file is closed without a commit, as it is deleted next anyway.
  if (VCT_close(gsv, pf, rc >= 0 ? (unsigned)VCT_SYNC_COMMIT : 0u) < 0) rc = MSG_FAIL;
  if (rc < 0) {
    IO_delete(gsv, path, 0);
    return vdb_msg(gsv, 2, MN_VDB_CREATE, path);
  }
  return 0;
}

std::string class_name(const char *cls) {
  std::string c = cls ? cls : "";
  if (c.size() < 4) c = "zel10." + c;
  return c;
}

}  // namespace

int VDB_open_create(_GsvRec *gsv, VDB **out, const char *path, int try_open, uint32_t flags, const char *cls) {
  if (!out) return MSG_FAIL;
  ExistCacheOn cache(gsv);
  *out = nullptr;
  if (try_open) {
    unsigned old = MsgClassPushMask(gsv, 2);  // fatal only: a missing file is normal
    int rc = VDB_open(gsv, out, path, flags | VDB_OPEN_RW);
    MsgClassPushMask(gsv, old);
    // Any failed open, not only a missing file, goes on to the creation below. The message mask is
    // back in place by then, so errors of the creation are reported.
    if (rc >= 0) return rc;
  }
  std::string cname = class_name(cls);
  std::string tpath;
  int rc = find_template(gsv, path, cname, &tpath);
  if (rc < 0) return rc;
  VdbClass *c = nullptr;
  rc = load_template(gsv, tpath, &c, flags);
  if (rc < 0) return rc;
  rc = create_instance(gsv, path, tpath, c);
  // The class was loaded only to learn how to create the files. Its use is given back here, and it
  // is freed unless an open database owns or uses it; VDB_open below loads the template again.
  if (--c->use == 0 && !c->owner) vdb_class_free(gsv, c);
  if (rc < 0) return rc;
  // The search bits are cleared so that the file just created at path is opened and not one found
  // elsewhere. VDB_OPEN_CREATE lets init_instance extend tables with a fixed record count.
  return VDB_open(gsv, out, path, (flags & ~VDB_OPEN_SEARCH) | VDB_OPEN_CREATE);
}

// Creates the instance with its tables and data files, then closes it with a commit, leaving only
// the files.
int VDB_make_instance(_GsvRec *gsv, const char *path, const char *cls) {
  VDB *db = nullptr;
  int rc = VDB_open_create(gsv, &db, path, 0, 0, cls);
  if (rc < 0) return rc;
  return VDB_destroy(gsv, db);
}

int VDB_open_class(_GsvRec *gsv, VDB **out, const char *name) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  char path[IO_PATH_SIZE];
  if (IO_findfile(gsv, "", name, path, 3) < 0 && IO_findfile(gsv, "", name, path, 4) < 0)
    return vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, name);
  VdbClass *cls = nullptr;
  int rc = load_template(gsv, path, &cls, 0);
  if (rc < 0) return rc;
  VDB *db = vdb_new<VDB>(gsv);
  if (!db) {
    // The use taken by load_template has no database to carry it, so it is returned here.
    if (--cls->use <= 0 && !cls->owner) vdb_class_free(gsv, cls);
    return MSG_FAIL;
  }
  db->cls = cls;
  db->path = path;
  db->fname = fname_of(path);
  if (rc == 1) db->flags |= VDB_OPEN_SHARED;
  else cls->owner = db;
  // Sized although no container is opened, so that code indexing tab and vwd by the class's
  // numbers stays in range.
  db->tab.assign(cls->tables.size(), VdbTableState{});
  db->vwd.assign((size_t)cls->nvwd, VdbCt{});
  db->flags |= VDB_OPEN_KEEP;  // no containers to close
  *out = db;
  return 0;
}

// Opens a database whose header lies in a neighbour file. The template name comes from that file
// or else from cls; with neither the call fails. The tables themselves are opened beside path.
int VDBu_open_2x(_GsvRec *gsv, VDB **out, const char *path, const char *cls) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  std::string dollar = path;
  if (dollar.empty()) return vdb_msg(gsv, 2, MN_VDB_NOT_FOUND, path);
  // "/d/abc.db" has its header in "/d/abc.d$".
  dollar.back() = '$';
  std::string tmpl;
  VctHandle h = 0;
  if (VCT_open(gsv, VCT_CLASS_UIO, &h, dollar.c_str(), VCT_ACC_READ | VCT_MODE_QUIET, VCT_FL_RDONLY, nullptr) >= 0 && h) {
    // Filled with ones so that a failed read is not mistaken for the four zero bytes tested below.
    uint8_t head[4] = {1, 1, 1, 1};
    VCT_read(gsv, h, 0, 4, head);
    VCT_close(gsv, h, 0);
    bool packed = vdir_is_magic(head) != 0;
    if (!packed && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 0) {
      // "$$$" holds "Sire\n" and the template name.
      VctHandle pf = 0, hm = 0;
      if (VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &pf, dollar.c_str(), VCT_ACC_READ, VCT_FL_RDONLY, nullptr) >= 0) {
        VctAttr attrs[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {VCT_ATTR_END, 0}};
        // One byte more than is read, and cleared, so the name ends in a zero even when all 256
        // bytes are filled.
        char b[257] = {0};
        if (VCT_open(gsv, VCT_CW_VDIR | VCT_CW_CACHE, &hm, "$$$", VCT_ACC_READ, VCT_FL_RDONLY, attrs) >= 0) {
          VCT_read(gsv, hm, 0, 256, b);
          VCT_close(gsv, hm, 0);
          if (std::strncmp(b, "Sire\n", 5) == 0) tmpl = b + 5;
        }
        VCT_close(gsv, pf, 0);
      }
    } else {
      // A text whose line "instance-of:" names the template.
      VctHandle th = 0;
      if (VCT_open(gsv, VCT_CLASS_UIO, &th, dollar.c_str(), VCT_ACC_READ, VCT_FL_RDONLY, nullptr) >= 0) {
        // Only the first 4096 bytes are searched for the line.
        std::string text(4096, '\0');
        int32_t n = VCT_read(gsv, th, 0, (int32_t)text.size(), text.data());
        VCT_close(gsv, th, 0);
        text.resize(n > 0 ? (size_t)n : 0);
        size_t pos = 0;
        while (pos < text.size()) {
          size_t e = text.find('\n', pos);
          std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
          size_t b = line.find_first_not_of(" \t");
          // 12 is the length of "instance-of:". Blanks before the word are skipped, and the value
          // runs to the next blank, tab or carriage return. The first such line ends the search
          // even when no value follows it.
          if (b != std::string::npos && line.compare(b, 12, "instance-of:") == 0) {
            size_t w = line.find_first_not_of(" \t", b + 12);
            if (w != std::string::npos) tmpl = line.substr(w, line.find_first_of(" \t\r", w) - w);
            break;
          }
          if (e == std::string::npos) break;
          pos = e + 1;
        }
      }
    }
  }
  if (tmpl.empty()) {
    if (!cls) return vdb_msg(gsv, 2, MN_VDB_OLD_DESC, dollar.c_str());
    tmpl = class_name(cls);
  }
  std::string tpath;
  int rc = find_template(gsv, path, tmpl, &tpath);
  if (rc < 0) return rc;
  VdbClass *c = nullptr;
  rc = load_template(gsv, tpath, &c, 0);
  if (rc < 0) return rc;
  VDB *db = vdb_new<VDB>(gsv);
  if (!db) {
    if (--c->use <= 0 && !c->owner) vdb_class_free(gsv, c);
    return MSG_FAIL;
  }
  db->cls = c;
  db->path = path;
  db->fname = fname_of(path);
  db->sire = tpath;
  db->flags = VDB_OPEN_RW;
  if (rc == 1) db->flags |= VDB_OPEN_SHARED;
  else c->owner = db;
  if (init_instance(gsv, db) < 0) {
    VDB_close(gsv, db, 0);
    return MSG_FAIL;
  }
  *out = db;
  return 0;
}

// --------------------------------------------------------------- close

int vdbx_close_cts(_GsvRec *gsv, VDB *db, unsigned flags) {
  int rc = 0;
  // Beside another open's retain the containers close without a commit:
  // the shared pages stay for that open to commit or drop.
  if (!(db->flags & VDB_OPEN_RETAIN) && vdb_other_retainer(gsv, db)) flags &= ~(unsigned)VCT_SYNC_COMMIT;
  std::vector<VctHandle> done;
  auto close1 = [&](VdbCt &ct) {
    if (!ct.h) return;
    // Tables or fields that share a file hold the same handle. A second close would release an
    // open that belongs to someone else, so handles already closed are remembered.
    if (std::find(done.begin(), done.end(), ct.h) == done.end()) {
      done.push_back(ct.h);
      if (VCT_close(gsv, ct.h, flags) < 0) rc = MSG_FAIL;
    }
    ct.h = 0;
  };
  for (auto &v : db->vwd) close1(v);
  for (auto &t : db->tab) close1(t.ct);
  // The packed file goes last, because its members are written into it when they close.
  if (db->inst) {
    if (VCT_close(gsv, db->inst, flags) < 0) rc = MSG_FAIL;
    db->inst = 0;
  }
  return rc;
}

// Only the call that brings opencnt to zero closes anything; earlier ones just count down. After
// that last call db is freed, whatever the return value says.
int VDB_close(_GsvRec *gsv, VDB *db, unsigned flags) {
  if (!db) return 0;
  if (--db->opencnt > 0) return 0;
  int rc = 0;
  if (db->flags & VDB_OPEN_BYNAME) VDBu_delete_byname(gsv, db);
  bool written = false;
  for (auto &t : db->tab) written = written || t.ct.writable;
  for (auto &v : db->vwd) written = written || v.writable;
  if (!(db->flags & VDB_OPEN_KEEP)) rc = vdbx_close_cts(gsv, db, flags);
  if (written) vdb_count_write();  // what it wrote is in its files now
  vdb_retain_forget(gsv, db);
  VdbClass *cls = db->cls;
  if (cls) {
    // A class can outlive the database that parsed it while others still use it. Clearing the
    // owner keeps it from pointing at freed memory, and the last user frees the class.
    if (cls->owner == db) cls->owner = nullptr;
    if (--cls->use <= 0) vdb_class_free(gsv, cls);
  }
  // Copied because the message below needs the name after db is gone.
  std::string name = db->fname;
  vdb_delete(gsv, db);
  if (rc < 0) return vdb_msg(gsv, 2, MN_VDB_CLOSE, name.c_str());
  return 0;
}

int VDB_destroy(_GsvRec *gsv, VDB *db) { return VDB_close(gsv, db, VCT_SYNC_COMMIT); }

// Removes the database's files and frees db, even when other opens are still counted. The result
// reports only a failed delete of the descriptor text, which is removed just for an unpacked
// instance and when with_descriptor is set.
int VDB_delete(_GsvRec *gsv, VDB *db, int with_descriptor) {
  if (!db) return MSG_FAIL;
  int rc = 0;
  std::string path = db->path;
  if (db->unpacked_instance && with_descriptor) {
    if (IO_delete(gsv, path.c_str(), 0) < 0) rc = MSG_FAIL;
  }
  std::vector<VctHandle> done;
  auto del = [&](VdbCt &ct) {
    if (!ct.h) return;
    if (std::find(done.begin(), done.end(), ct.h) == done.end()) {
      done.push_back(ct.h);
      // The delete is asked for while the handle is still open, and the close without a commit
      // follows. Shared handles are handled once, as in vdbx_close_cts.
      VCT_sync(gsv, ct.h, VCT_SYNC_DELETE | VCT_SYNC_QUIET);
      VCT_close(gsv, ct.h, 0);
    }
    ct.h = 0;
  };
  for (auto &v : db->vwd) del(v);
  for (auto &t : db->tab) del(t.ct);
  if (db->inst) {
    VCT_sync(gsv, db->inst, VCT_SYNC_DELETE | VCT_SYNC_QUIET);
    VCT_close(gsv, db->inst, 0);
    db->inst = 0;
    IO_delete(gsv, path.c_str(), 0);
  }
  // Without its database the journal would be rolled back into whatever is created at this path
  // next.
  IO_delete(gsv, VJ_journal_name(path.c_str()).c_str(), 0);
  db->opencnt = 1;
  // The containers are gone already, so VDB_close is told to leave them and only releases the
  // class, the registry entry and the record.
  db->flags |= VDB_OPEN_KEEP;
  VDB_close(gsv, db, 0);
  return rc;
}

// -------------------------------------------------------- accessors

int VDB_num_fields(_GsvRec *, VDB *db) { return db ? (int)db->cls->fmap.size() : 0; }
VdbClass *VDB_descriptor(_GsvRec *, VDB *db) { return db ? db->cls : nullptr; }
uint64_t VDB_write_count(_GsvRec *) { return g_writes.load(std::memory_order_relaxed); }

const char *VDB_name(_GsvRec *, VDB *db) { return db ? db->fname.c_str() : nullptr; }
const char *VDB_path(_GsvRec *, VDB *db) { return db ? db->path.c_str() : nullptr; }
const char *VDB_sire(_GsvRec *, VDB *db) { return db ? db->sire.c_str() : nullptr; }
uint32_t VDB_getflags(_GsvRec *, VDB *db) { return db ? db->flags : 0; }

// Changes only the bits. Containers that are open keep their mode, so just the later tests of
// db->flags notice the change.
void VDB_setflags(_GsvRec *, VDB *db, uint32_t bits, int on) {
  if (!db) return;
  if (on) db->flags |= bits;
  else db->flags &= ~bits;
}

// Marks fields with 1 and never writes 0, so the caller passes a cleared mask with a byte for each
// field id. Besides fields of certain kinds it marks the helper fields others refer to: offsets
// and sizes, references, index, minimum and maximum.
int VDB_nomerge_mask(_GsvRec *gsv, VDB *db, uint8_t *mask) {
  if (!db || !mask) return MSG_FAIL;
  VdbClass *cls = db->cls;
  for (VdbField *f : cls->fmap) {
    int k = f->kind();
    if (k == VDB_CNT || k == VDB_DSP || k == VDB_CMP || k == VDB_EXT || k == VDB_AUT) mask[f->id] = 1;
    if (k == VDB_VWD) {
      mask[f->of_id] = 1;
      mask[f->sz_id] = 1;
    }
    if (k == VDB_IND) {
      mask[f->rn_id] = 1;
      mask[f->ref_id] = 1;
    }
    // A negative id means that the field has no such helper.
    if (f->ix_id >= 0) mask[f->ix_id] = 1;
    if (f->mi_id >= 0) mask[f->mi_id] = 1;
    if (f->mx_id >= 0) mask[f->mx_id] = 1;
  }
  if (cls->flags & VDBC_DICT) mask[0] = mask[1] = 1;
  (void)gsv;
  return 0;
}

// ------------------------------------------------------------ registry

VDB *VDBu_reference_byname(_GsvRec *gsv, const char *name) {
  VdbState *st = vdb_state(gsv);
  if (!st || !name) return nullptr;
  for (auto &r : st->registry)
    if (r.first == name || r.second->path == name) return r.second;
  return nullptr;
}

// Refuses a name that is taken, even by the same database. Paths are not compared here.
int VDBu_record_byname(_GsvRec *gsv, const char *name, VDB *db) {
  VdbState *st = vdb_state(gsv);
  if (!st) return MSG_FAIL;
  for (auto &r : st->registry)
    if (r.first == name) return vdb_msg(gsv, 2, MN_VDB_NAME_TAKEN, name);
  st->registry.push_back({name, db});
  db->regname = name;
  db->flags |= VDB_OPEN_BYNAME;
  return 0;
}

// Takes gsv->vdb as it is, so no state is made just to search it. Returns 1 when the database was
// not registered, which VDB_close ignores.
int VDBu_delete_byname(_GsvRec *gsv, VDB *db) {
  VdbState *st = gsv ? static_cast<VdbState *>(gsv->vdb) : nullptr;
  if (!st) return 1;
  for (size_t i = 0; i < st->registry.size(); i++)
    if (st->registry[i].second == db) {
      st->registry.erase(st->registry.begin() + (long)i);
      return 0;
    }
  return 1;
}

// Closes registered databases that own their class and are its only user, such as templates whose
// instances are all closed. opencnt is not asked, so pointers to such a database must not be used
// after this call.
int VDB_gc_byname(_GsvRec *gsv) {
  VdbState *st = vdb_state(gsv);
  bool again = true;
  int rc = 0;
  while (again) {
    again = false;
    for (size_t i = 0; i < st->registry.size(); i++) {
      VDB *db = st->registry[i].second;
      if (db->cls && db->cls->owner == db && db->cls->use <= 1) {
        st->registry.erase(st->registry.begin() + (long)i);
        db->flags &= ~VDB_OPEN_BYNAME;
        db->opencnt = 1;
        if (VDB_close(gsv, db, VCT_SYNC_COMMIT) < 0) rc = MSG_FAIL;
        // The erase has shifted the entries behind this one, so the scan starts over until a whole
        // pass closes nothing.
        again = true;
        break;
      }
    }
  }
  return rc;
}

int VDB_dump(_GsvRec *gsv) {
  VdbState *st = vdb_state(gsv);
  vdb_msg(gsv, 7, MN_VDB_DUMP_HEAD);
  for (auto &r : st->registry) {
    VDB *db = r.second;
    vdb_msg(gsv, 7, MN_VDB_DUMP_LINE, db->fname.c_str(), db->path.c_str(), (long)db->flags,
            (int)db->cls->tables.size(), (int)db->cls->fmap.size(), db->cls->nvwd);
  }
  return 0;
}

int VDB_describe(_GsvRec *gsv, const char *label, VDB *db, int count_fid, int int_fid) {
  if (!db) return MSG_FAIL;
  vdb_msg(gsv, 7, MN_VDB_DESCRIBE_HEAD, label ? label : "", db->fname.c_str(), db->path.c_str());
  for (VdbTable *t : db->cls->tables)
    vdb_msg(gsv, 7, MN_VDB_DESCRIBE_TABLE, t->file.name, (long)db->tab[t->num].count, t->width);
  for (VdbField *f : db->cls->fmap)
    vdb_msg(gsv, 7, MN_VDB_DESCRIBE_FIELD, f->id, f->name.c_str(), (int)f->type, f->width);
  (void)count_fid;
  (void)int_fid;
  return 0;
}

// ----------------------------------------------------------------- find

namespace {

int default_cmp(_GsvRec *gsv, VdbField *f, const void *key, const uint8_t *entry, long len) {
  int vt = f->vtype();
  if (vt == VDB_SIGNED || vt == VDB_UNSIGNED || vt == VDB_DATE || vt == VDB_XDATE) {
    // Numbers are compared on at most 4 bytes; a width that is not positive counts as 4.
    int w = f->width > 0 ? std::min(f->width, 4) : 4;
    int64_t a = VDBu_dtol((const uint8_t *)key, w, vt), b = VDBu_dtol(entry, w, vt);
    // Compared and not subtracted, since a 64-bit difference need not fit the int result.
    return a < b ? -1 : a > b;
  }
  // Entries are compared on their first 255 bytes: the key likewise.
  long klen = f->vtype() == VDB_TEXT ? (long)strnlen((const char *)key, 255) : -1;
  return vdb_value_cmp(gsv, f, key, klen, entry, len);
}

}  // namespace

// Returns 0 when found, 1 when not and a negative code on error. pos counts in the order of
// order_fid when one is given, and rec is the record it leads to; without an order field both are
// the same.
int VDB_find(_GsvRec *gsv, VDB *db, int order_fid, int fid, long first, long count, VdbCompare cmp, void *cmparg,
             const void *key, int binary, long *pos, long *rec) {
  if (pos) *pos = -1;
  if (rec) *rec = -1;
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  VdbField *of = order_fid >= 0 ? vdb_field(gsv, db, order_fid) : nullptr;
  if (order_fid >= 0 && !of) return MSG_FAIL;
  int k = f->kind();
  // Fields of these three kinds are searched as a single entry and not one per record.
  long total = (k == VDB_CNT || k == VDB_AUT || k == VDB_WRM) ? 1 : (long)db->tab[f->table].count;
  if (of) total = std::min<long>(total, (long)db->tab[of->table].count);
  // A negative count, or one that runs past the end, is cut to the rest: with 100 entries, first
  // 90 and count 50 leave 10. An empty range returns 1 with pos and rec at -1.
  if (count < 0 || first + count > total) count = std::max<long>(0, total - first);
  if (count <= 0) return 1;
  int sec = VDBN_id_quiet(gsv, db, "_SECURITY");
  // A search on the security field itself must see every record, so the filter is switched off for
  // it.
  if (sec == fid) sec = -1;
  uint8_t buf[256];
  auto entry_at = [&](long p, long *r, long *len) -> int {
    long rn = p;
    if (of) {
      int64_t v;
      if (vdb_read_int(gsv, db, order_fid, p, &v) < 0) return MSG_FAIL;
      // The order field can carry a mark in bit 0x800000 beside the record number: 0x800005 leads
      // to record 5.
      rn = (long)(v & ~0x800000LL);
    }
    *r = rn;
    return vdb_read_bounded(gsv, db, fid, rn, buf, sizeof buf, len);
  };
  auto compare = [&](long len) -> int {
    return cmp ? cmp(gsv, key, buf, len, cmparg) : default_cmp(gsv, f, key, buf, len);
  };
  // A record is hidden only when its security value can be read and is negative. Records past the
  // end of that field, or with an unreadable value, count as visible.
  auto secure = [&](long r) -> bool {
    if (sec < 0) return true;
    long v = 0;
    if (r >= VDBF_num_entries(gsv, db, sec)) return true;
    if (VDBF_read_integer(gsv, db, sec, r, &v) < 0) return true;
    return v >= 0;
  };
  // Needs the entries of the range in ascending order of the same comparison. It narrows to the
  // first entry not below the key: for 3, 5, 5, 9 and key 5 the probes at 2, 1 and 0 end with lo =
  // 1.
  if (binary) {
    long lo = first, hi = first + count;  // [lo, hi)
    while (lo < hi) {
      long mid = lo + (hi - lo) / 2, r, len;
      if (entry_at(mid, &r, &len) < 0) return vdb_msg(gsv, 2, MN_VDB_FIND, db->fname.c_str(), f->name.c_str());
      int c = compare(len);
      if (c > 0) lo = mid + 1;
      else hi = mid;
    }
    // Set even when nothing matches: it is then the place where the key would be inserted, or the
    // first equal entry when all equal ones are hidden.
    if (pos) *pos = lo;
    if (lo < first + count) {
      long r, len;
      if (entry_at(lo, &r, &len) < 0) return vdb_msg(gsv, 2, MN_VDB_FIND, db->fname.c_str(), f->name.c_str());
      // Among equal entries, the first one a reader may see.
      for (long p = lo; p < first + count; p++) {
        if (p != lo && entry_at(p, &r, &len) < 0) return vdb_msg(gsv, 2, MN_VDB_FIND, db->fname.c_str(), f->name.c_str());
        // Equal entries stand together, so the first different one ends the walk.
        if (compare(len) != 0) break;
        if (secure(r)) {
          if (pos) *pos = p;
          if (rec) *rec = r;
          return 0;
        }
      }
    }
    return 1;
  }
  // Without an order to rely on, each entry is compared in turn. A miss leaves pos just behind the
  // range.
  for (long p = first; p < first + count; p++) {
    long r, len;
    if (entry_at(p, &r, &len) < 0) return vdb_msg(gsv, 2, MN_VDB_FIND, db->fname.c_str(), f->name.c_str());
    if (compare(len) == 0 && secure(r)) {
      if (pos) *pos = p;
      if (rec) *rec = r;
      return 0;
    }
  }
  if (pos) *pos = first + count;
  return 1;
}

int VDB_find_ez(_GsvRec *gsv, VDB *db, int fid, const void *key, long *pos, long *rec) {
  return VDB_find_ez_from(gsv, db, fid, key, 0, pos, rec);
}

int VDB_find_ez_from(_GsvRec *gsv, VDB *db, int fid, const void *key, long first, long *pos,
                     long *rec) {
  VdbField *f = vdb_field(gsv, db, fid);
  if (!f) return MSG_FAIL;
  int order = -1, binary = 0;
  // The index is used only when the field has one and bit 0 of its flags is clear; otherwise the
  // search goes through the records one by one. With the index, first and pos count in index
  // order.
  if (f->ix_id >= 0 && !(VDBu_ddflag_read(gsv, db, fid) & 1)) {
    order = f->ix_id;
    binary = 1;
  }
  return VDB_find(gsv, db, order, fid, first, -1, nullptr, nullptr, key, binary, pos, rec);
}

// -------------------------------------------------------------- by name

// Names match as the character set's case-blind comparison says; where two
// fields match, the higher id wins. With the table comparison two names
// match only when they have the same length and every byte pair has the
// same weight of its upper case, so only the names of the asked length
// are compared, in place. A character set with a comparison of its own
// has every name compared by it.
void vdb_index_names(VdbClass* cls) {
  std::vector<int>& ids = cls->ids_by_len;
  std::vector<int>& at = cls->len_at;
  size_t longest = 0;
  for (const VdbField* f : cls->fmap) longest = std::max(longest, std::strlen(f->name.c_str()));
  at.assign(longest + 2, 0);
  for (const VdbField* f : cls->fmap) at[std::strlen(f->name.c_str()) + 1]++;
  for (size_t n = 1; n < at.size(); n++) at[n] += at[n - 1];
  ids.assign(cls->fmap.size(), 0);
  // A separate copy of the start places moves forward as ids are filled in, so len_at keeps the
  // starts for lookups.
  std::vector<int> next(at.begin(), at.end() - 1);
  // Ids are placed from the highest down, so the first match VDBN_id_quiet meets within a length
  // is the highest id.
  for (int i = (int)cls->fmap.size() - 1; i >= 0; i--)
    ids[next[std::strlen(cls->fmap[i]->name.c_str())]++] = i;
}

// Returns the field id, or the negative number MN_VDB_NO_FIELD without any message; callers test
// for a result below zero.
int VDBN_id_quiet(_GsvRec *gsv, VDB *db, const char *name) {
  if (!db || !name) return MN_VDB_NO_FIELD;
  const VdbClass* cls = db->cls;
  const StrCharset* cs = STR_cs(gsv);
  // Also the way for a class whose names have not been indexed. The loop runs from the highest id
  // down, so both ways give the same field.
  if (cs->stricmp != STR_stricmp_tbl || cls->len_at.empty()) {
    for (int i = (int)cls->fmap.size() - 1; i >= 0; i--)
      if (STR_stricmp(gsv, cls->fmap[i]->name.c_str(), name) == 0) return i;
    return MN_VDB_NO_FIELD;
  }
  size_t len = std::strlen(name);
  // A name longer than every field name cannot match. The test also keeps len_at[len + 1] below
  // inside the table.
  if (len + 1 >= cls->len_at.size()) return MN_VDB_NO_FIELD;
  const auto* a = reinterpret_cast<const unsigned char*>(name);
  for (int k = cls->len_at[len]; k < cls->len_at[len + 1]; k++) {
    int id = cls->ids_by_len[k];
    const auto* b = reinterpret_cast<const unsigned char*>(cls->fmap[id]->name.c_str());
    size_t i = 0;
    while (i < len && cs->sort[cs->toupper[a[i]]] == cs->sort[cs->toupper[b[i]]]) i++;
    if (i == len) return id;
  }
  return MN_VDB_NO_FIELD;
}

int VDBN_id(_GsvRec *gsv, VDB *db, const char *name) {
  int id = VDBN_id_quiet(gsv, db, name);
  if (id < 0) return vdb_msg(gsv, 2, MN_VDB_NO_FIELD, db ? db->fname.c_str() : "", name ? name : "");
  return id;
}

// Expands to several statements that end in a return, so it must be the whole body of a function
// whose parameters are called gsv, db and name. An unknown name is reported by VDBN_id and its
// negative number returned, also by the functions that give a count or a size.
#define BYNAME(call)                    \
  int fid = VDBN_id(gsv, db, name);     \
  if (fid < 0) return fid;              \
  return call

int VDBN_read_entry(_GsvRec *gsv, VDB *db, const char *name, long rec, void *buf, long len) {
  BYNAME(VDBF_read_entry(gsv, db, fid, rec, buf, len));
}
int VDBN_write_entry(_GsvRec *gsv, VDB *db, const char *name, long rec, const void *val, long len) {
  BYNAME(VDBF_write_entry(gsv, db, fid, rec, val, len));
}
int VDBN_read_printed(_GsvRec *gsv, VDB *db, const char *name, long rec, char *buf, int size, int flags) {
  BYNAME(VDBF_read_printed(gsv, db, fid, rec, buf, size, flags));
}
int VDBN_write_printed(_GsvRec *gsv, VDB *db, const char *name, long rec, const char *text) {
  BYNAME(VDBF_write_printed(gsv, db, fid, rec, text));
}
long VDBN_num_entries(_GsvRec *gsv, VDB *db, const char *name) { BYNAME(VDBF_num_entries(gsv, db, fid)); }
long VDBN_entry_size(_GsvRec *gsv, VDB *db, const char *name, long rec) { BYNAME(VDBF_entry_size(gsv, db, fid, rec)); }
int VDBN_read_column(_GsvRec *gsv, VDB *db, const char *name, long first, long end, void *buf, long len) {
  BYNAME(VDBF_read_column(gsv, db, fid, first, end, buf, len));
}
int VDBN_write_string(_GsvRec *gsv, VDB *db, const char *name, long rec, const char *text) {
  BYNAME(VDBF_write_string(gsv, db, fid, rec, text));
}
int VDBN_read_integer(_GsvRec *gsv, VDB *db, const char *name, long rec, long *value) {
  BYNAME(VDBF_read_integer(gsv, db, fid, rec, value));
}
int VDBN_write_integer(_GsvRec *gsv, VDB *db, const char *name, long rec, long value) {
  BYNAME(VDBF_write_integer(gsv, db, fid, rec, value));
}
