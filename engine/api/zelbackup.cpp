// Backup of a collection and the list of its files.
//
// The walk (zelBackupIdx) visits the collection's files in one order for
// both uses: the current partition descriptor, then, under the collection
// lock, the transaction file and the "????????.wrk" work files; after the
// lock, each partition's "ddd" and "did" databases in descriptor order,
// each with every file its description keeps beside it (as the word
// index's data files), the current word list, the current about file, and
// the files of "vde".
// Copy mode writes each file to "<target>/<dir base>/<file>"; list mode
// collects "<dir base>/<file>" in the fixed list, or, for the transaction
// and work files, the changing list.
//
// Target rules (both at submit and when the copy runs): a target that
// holds a collection is refused (-26409), and so is a target equal to,
// inside or around the collection's own directory, so a backup never
// deletes the collection or anything outside its target. An existing
// target is deleted only with replace-target, a missing one made only with
// create-target (-26579 otherwise).
//
// A copy in progress is marked by the target's stop file ("DOWN\n"),
// written before the first file is copied and deleted after the last: a
// backup killed on the way is clearly incomplete (the copy opens down),
// a finished one opens active. An immediate backup that fails removes the
// copy it began, so that it can be run again as it was.
//
// A BACKUP unit also leaves its request file in the target's "temp"
// folder as soon as the target is made. When the unit is taken over after
// its worker died, a target that is down and holds that very request file
// is the unit's own incomplete copy: it is made again from the start
// instead of being refused as a collection. Anything else at the target
// keeps the rules above.
//
// No-repair marker P/collectn.nrp: "%8.8x %d\n" (stamp, live lists). Each
// list made with no-repair counts itself in; its free counts itself out
// and deletes the marker with the last. Counting runs under the
// collection lock, so two lists never take each other's protection away.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zeladmin.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/storage/vdb.h"

namespace fs = std::filesystem;

namespace {

enum : int { kRequestMax = 4096 };

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

bool IsDir(const std::string& p) {
  struct stat st;
  return IO_sys()->lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsFile(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool Exists(const std::string& p) {
  struct stat st;
  return IO_sys()->lstat(p.c_str(), &st) == 0;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string BaseName(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  size_t slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

// Files of `dir` whose names match `pattern` (shell wild cards), sorted.
std::vector<std::string> Matching(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  if (DIR* d = IO_sys()->opendir(dir.c_str())) {
    while (struct dirent* e = IO_sys()->readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
          fnmatch(pattern, e->d_name, 0) == 0)
        out.push_back(dir + "/" + e->d_name);
    IO_sys()->closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Target checks ------------------------------------------------------------

std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  std::string s = ec ? path : p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Within(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (outer == "/" || inner[outer.size()] == '/');
}

// The name and bytes of a BACKUP unit's request file ("" at once).
struct Request {
  std::string name, text;
};

// True when `target` is the incomplete copy that the unit of `req` began:
// down, and holding the same request file in its "temp" folder.
bool OwnIncompleteCopy(const std::string& target, const Request& req) {
  if (req.name.empty() || !IsDir(target)) return false;
  std::string text;
  return IsFile(target + "/" + kZelStopFile) &&
         IO_sys_read_file((target + "/temp/" + req.name).c_str(), &text) == 0 && text == req.text;
}

// -26409 when the target holds a collection (other than the unit's own
// incomplete copy) or overlaps the source.
int CheckTarget(ZelCollectionRec* c, const std::string& target, const Request& req = {}) {
  std::string t = Canonical(target), src = Canonical(c->path);
  bool bad = t == src || Within(t, src) || Within(src, t) ||
             (IsDir(target) && ZelIdxTest(c->session->engine, target.c_str()) == 0 &&
              !OwnIncompleteCopy(target, req));
  if (!bad) return 0;
  return MSG_message(Gsv(c), MC_ERROR, MN_ZEL_BACKUP_TARGET, target.c_str(), c->path);
}

// --- The walk ----------------------------------------------------------------

struct Walk {
  Walk(ZelCollectionRec* coll, std::string to, long u) : c(coll), target(std::move(to)), unit(u) {}
  ZelCollectionRec* c;
  std::string target;  // empty: list mode
  long unit;
  Request request;  // of a BACKUP unit
  std::vector<std::string> fixed, changing;
  std::vector<std::string>* list = &fixed;

  bool listing() const { return target.empty(); }

  // zelBackupCopyFile: one file to "<target>/<dir base>/<file>", or into
  // the current list. A source that is not a file is skipped.
  int CopyFile(const std::string& src) {
    if (!IsFile(src)) return 0;
    fs::path p(src);
    std::string rel = BaseName(p.parent_path().string()) + "/" + p.filename().string();
    if (listing()) {
      list->push_back(rel);
      return 0;
    }
    _GsvRec* gsv = Gsv(c);
    std::string dst = target + "/" + rel;
    IO_delete(gsv, dst.c_str(), 0);
    if (VCT_copy(gsv, dst.c_str(), src.c_str()) == 0) return 0;
    return MSG_message(gsv, MC_ERROR, MN_ZEL_BACKUP_FILE, p.filename().c_str(), target.c_str());
  }
  // A partition's database and every file its description keeps beside
  // it (the word index's data files among them). A database that does not
  // open gives its own file only, as it is.
  int CopyPartFiles(const std::string& db_path) {
    _GsvRec* gsv = Gsv(c);
    std::vector<std::string> files;
    VDB* db = nullptr;
    unsigned old = MsgClassPushMask(gsv, 1u << MC_FATAL);
    int rc = VDB_open(gsv, &db, db_path.c_str(), 0);
    MsgClassPushMask(gsv, old);
    if (rc < 0 || !db) return CopyFile(db_path);
    VDB_files(
        gsv, db,
        [](void* arg, const char* path) {
          static_cast<std::vector<std::string>*>(arg)->push_back(path);
          return 0;
        },
        &files);
    VDB_destroy(gsv, db);
    return CopyAll(files);
  }
  int CopyAll(const std::vector<std::string>& files) {
    for (const std::string& f : files)
      if (CopyFile(f) < 0) return MSG_FAIL;
    return 0;
  }
};

// The current descriptor, transaction file and work files: under the lock.
int WalkLocked(Walk& w) {
  ZelCollectionRec* c = w.c;
  char name[IO_PATH_SIZE];
  if (ZelPddLastName(c, name) < 0) return MSG_FAIL;
  if (*name && w.CopyFile(name) < 0) return MSG_FAIL;
  if (w.listing()) w.list = &w.changing;
  if (w.CopyFile(ZelIdxName(c, "trans/data.trn")) < 0) return MSG_FAIL;
  if (w.CopyAll(Matching(ZelIdxName(c, "work"), "????????.wrk")) < 0) return MSG_FAIL;
  w.list = &w.fixed;
  return 0;
}

int WalkParts(Walk& w) {
  ZelCollectionRec* c = w.c;
  std::string parts = ZelIdxName(c, "parts");
  for (ZelPddPart* p = c->parts; p; p = p->next) {
    char base[16];
    snprintf(base, sizeof base, "/%8.8lu", (unsigned long)p->number);
    for (const char* ext : {".ddd", ".did"})
      if (w.CopyPartFiles(parts + base + ext) < 0) return MSG_FAIL;
    STEP_at(StepSite::ZEL_BACKUP_PART);
  }
  return 0;
}

int WalkRest(Walk& w) {
  ZelCollectionRec* c = w.c;
  std::vector<std::string> wld = Matching(ZelIdxName(c, "assists"), "????????.wld");
  if (!wld.empty() && w.CopyFile(wld.back()) < 0) return MSG_FAIL;
  char about[IO_PATH_SIZE];
  if (ZelIdxAboutLastName(c, about) < 0 || (*about && w.CopyFile(about) < 0)) return MSG_FAIL;
  std::string vde = ZelIdxName(c, "vde");
  if (!IsDir(vde)) return 0;
  if (!w.listing() && !IsDir(w.target + "/vde") &&
      IO_mkdir(Gsv(c), (w.target + "/vde").c_str()) < 0)
    return MSG_FAIL;
  return w.CopyAll(Matching(vde, "*.*"));
}

// zelBackupSetTargetColl: an empty collection at the target, with this
// collection's style, marked incomplete by its stop file (and, for a unit,
// holding its request file). 0 / -2. *replaced: the folder that was at
// the target was removed; *made: the target folder was made here.
int PrepareTarget(ZelCollectionRec* c, const std::string& target, int create, int replace,
                  const Request& req, bool* made, bool* replaced) {
  _GsvRec* gsv = Gsv(c);
  bool fail = false;
  *made = *replaced = false;
  if (IsDir(target)) {
    // The target itself, never a pattern, never through a link.
    if (replace || OwnIncompleteCopy(target, req))
      fail = IO_sys_remove(target.c_str()) != 0;
    else
      fail = true;
    *replaced = !fail;
  } else if (Exists(target) || !create) {
    fail = true;
  }
  if (!fail) fail = IO_mkdir(gsv, target.c_str()) < 0;
  *made = !fail;
  std::string stop = target + "/" + kZelStopFile;
  if (!fail) {
    uint32_t h = IO_open(gsv, stop.c_str(), IO_MODE_CREATE);
    fail = !h || IO_write(gsv, h, "DOWN\n", 5) != 5;
    if (h && IO_close(gsv, h) < 0) fail = true;
  }
  if (!fail) {
    std::string style = ZelIdxName(c, "style");
    _ZelCollectionOpenArg a{};
    a.h = {uint16_t(sizeof a), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.path = target.c_str();
    a.style_dir = style.c_str();
    a.create = ZEL_YES;
    a.reserved = ZEL_NO;
    a.join = ZEL_NO;
    ZelCollectionRec* t = nullptr;
    // The target opens down, as its stop file says; that is no error of
    // the backup, so the open keeps quiet (a failure is reported below).
    unsigned old = MsgClassPushMask(gsv, 1u << MC_FATAL);
    fail = IZelCollectionOpen(gsv, c->session, &t, &a) < 0 || !t;
    MsgClassPushMask(gsv, old);
    if (!fail && ZelUtlCheckDiskSpace(t) < 0) fail = true;
    if (t) IZelCollectionClose(gsv, t);
  }
  if (!fail && !req.name.empty()) {
    std::string own = target + "/temp/" + req.name;
    uint32_t h = IO_open(gsv, own.c_str(), IO_MODE_CREATE);
    fail = !h || IO_write(gsv, h, req.text.data(), long(req.text.size())) != long(req.text.size());
    if (h && IO_close(gsv, h) < 0) fail = true;
  }
  if (!fail) return 0;
  return MSG_message(gsv, MC_ERROR, MN_ZEL_BACKUP_PREPARE, target.c_str());
}

// zelBackupEditTrn: the copy of the transaction file without the BACKUP
// unit that made it (through temp.trn, renamed over data.trn).
int zelBackupEditTrn(ZelCollectionRec* c, const std::string& target, long unit) {
  _GsvRec* gsv = Gsv(c);
  std::string data = target + "/trans/data.trn", temp = target + "/trans/temp.trn";
  std::string text;
  if (!IsFile(data)) return 0;
  if (IO_sys_read_file(data.c_str(), &text) < 0) return MSG_perror(gsv, data.c_str(), 0), MSG_FAIL;
  TrnFile f;
  if (zelTrnFileParse(gsv, text.data(), text.size(), &f) < 0) return MSG_FAIL;
  for (const auto& u : f.units)
    if (u->id == unit && u->type == TRN_T_BACKUP) {
      zelTrnRemoveUnit(&f, u.get());
      break;
    }
  std::string out;
  zelTrnDumpZelTrnFile(gsv, f, c->access, &out);
  uint32_t h = IO_open(gsv, temp.c_str(), IO_MODE_CREATE);
  bool ok = h && IO_write(gsv, h, out.data(), long(out.size())) == long(out.size());
  if (h && IO_close(gsv, h) < 0) ok = false;
  return ok && IO_rename(gsv, temp.c_str(), data.c_str()) == 0 ? 0 : MSG_FAIL;
}

// Makes every file under `dir` and every folder's names durable. 0 / -1.
int SyncTree(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = IO_sys()->opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = IO_sys()->readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  IO_sys()->closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    if (IO_sys()->lstat(path.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      if (SyncTree(path) != 0) return -1;
    } else if (S_ISREG(st.st_mode)) {
      int fd = IO_sys()->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (fd < 0) return -1;
      bool ok = IO_sys()->fsync(fd) == 0;
      if (IO_sys()->close(fd) != 0) ok = false;
      if (!ok) return -1;
    }
  }
  return IO_sys_sync_dir(dir.c_str());
}

// The copy is complete: everything in it is made durable before its stop
// file goes, and the stop file's removal after, so that a power loss never
// leaves a copy that opens active without all of its files, nor takes back
// the completion of a backup that reported success.
int FinishTarget(ZelCollectionRec* c, const std::string& target) {
  _GsvRec* gsv = Gsv(c);
  std::string stop = target + "/" + kZelStopFile;
  if (SyncTree(target) != 0) return MSG_perror(gsv, target.c_str(), 0), MSG_FAIL;
  if (IO_delete(gsv, stop.c_str(), MN_ZEL_BACKUP_WALK) < 0) return MSG_FAIL;
  if (IO_sys_sync_dir(target.c_str()) != 0) return MSG_perror(gsv, target.c_str(), 0), MSG_FAIL;
  return 0;
}

// A backup that failed leaves its target so that the same backup can be
// run again. An immediate one takes back the copy it began: being a
// collection (down), it would refuse that run. A unit's copy stays for the
// unit's next run, which knows it as its own. A folder that was replaced
// is there again, empty, for a run that may not create one.
void DiscardCopy(Walk& w, bool made, bool replaced) {
  if (made && w.unit == ZEL_BACKUP_AT_ONCE) {
    if (IO_sys_remove(w.target.c_str()) != 0) return;
    made = false;
  }
  if (replaced && !made) IO_mkdir(Gsv(w.c), w.target.c_str());
}

// zelBackupIdx: the walk, copying to w.target or listing.
int zelBackupIdx(Walk& w, int create, int replace) {
  ZelCollectionRec* c = w.c;
  _GsvRec* gsv = Gsv(c);
  ZelAdminMakeProcessedCB(c, 1, ZEL_WORK_BACKUP, 0, 1);
  bool made = false, replaced = false;
  if (!w.listing()) {
    if (CheckTarget(c, w.target, w.request) < 0) return MSG_FAIL;
    int rc = PrepareTarget(c, w.target, create, replace, w.request, &made, &replaced);
    if (rc < 0) return DiscardCopy(w, made, replaced), MSG_FAIL;
    STEP_at(StepSite::ZEL_BACKUP_TARGET_READY);
  } else {
    w.CopyAll(Matching(ZelIdxName(c, "style"), "style.*"));
  }
  ZelAdminLock lock(c);
  if (!lock.held() || ZelPddRefresh(c) != ZEL_PDD_OK) {
    lock.Release();
    DiscardCopy(w, made, replaced);
    return MSG_message(gsv, MC_ERROR, MN_ZEL_BACKUP_REFRESH, c->path);
  }
  int rc = WalkLocked(w);
  lock.Release();
  STEP_at(StepSite::ZEL_BACKUP_LOCKED_COPY);
  if (rc == 0) rc = WalkParts(w);
  if (rc == 0) rc = WalkRest(w);
  if (rc == 0 && !w.listing() && w.unit != ZEL_BACKUP_AT_ONCE) {
    rc = zelBackupEditTrn(c, w.target, w.unit);
    if (rc == 0) rc = w.CopyAll(Matching(ZelIdxName(c, "temp"), "*"));
  }
  STEP_at(StepSite::ZEL_BACKUP_DONE);
  if (rc == 0 && !w.listing()) rc = FinishTarget(c, w.target);
  if (rc < 0) {
    DiscardCopy(w, made, replaced);
    return MSG_message(gsv, MC_ERROR, MN_ZEL_BACKUP_WALK, c->path);
  }
  ZelAdminMakeProcessedCB(c, 1, ZEL_WORK_BACKUP, 0, 99);
  return 0;
}

// --- Checks and submitting ----------------------------------------------------

// zelBackupSubmit: the request file for a BACKUP unit.
int zelBackupSubmit(ZelCollectionRec* c, const std::string& target, int create, int replace) {
  _GsvRec* gsv = Gsv(c);
  if (CheckTarget(c, target) < 0) return MSG_FAIL;
  char path[IO_PATH_SIZE];
  uint32_t h = ZelUtlUniqueFD(c, path, ZelIdxName(c, "temp").c_str(), "bkp");
  if (!h) return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, path);
  std::string line = target + " " + (create ? "1" : "0") + " " + (replace ? "1" : "0") + "\n";
  bool ok = IO_write(gsv, h, line.data(), long(line.size())) == long(line.size());
  ok = IO_close(gsv, h) >= 0 && ok;
  if (!ok) {
    IO_delete(gsv, path, 0);
    return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, path);
  }
  const char* items[] = {path};
  if (ZelSubmitWork(c->session->engine, c, TRN_S_BACKUP, items, 1, 0, 0, 0) == 0) return 0;
  IO_delete(gsv, path, 0);
  return MSG_FAIL;
}

int ReadRequest(_GsvRec* gsv, const char* path, std::string* text) {
  text->clear();
  uint32_t h = path ? IO_open(gsv, path, IO_MODE_READ | IO_MODE_QUIET) : 0;
  if (!h) return MSG_FAIL;
  char buf[kRequestMax];
  long n = IO_read(gsv, h, buf, sizeof buf);
  IO_close(gsv, h);
  if (n < 0 || n >= long(sizeof buf)) return MSG_FAIL;
  text->assign(buf, size_t(n));
  return 0;
}

// --- File lists ---------------------------------------------------------------

struct ListInternal {
  std::vector<std::string> fixed, changing;
  std::vector<char*> fixed_ptrs, changing_ptrs;
  std::string marker;  // the no-repair marker this list counts in, or ""
};

// Adds `delta` to the marker's count (creating or deleting it): under the
// collection lock. 0 / -2.
int CountMarker(ZelCollectionRec* c, int delta) {
  _GsvRec* gsv = Gsv(c);
  std::string path = ZelIdxName(c, kZelNoRepairFile);
  ZelAdminLock lock(c);
  if (!lock.held()) return MSG_FAIL;
  unsigned stamp = 0;
  int count = 0;
  std::string text;
  if (IsFile(path) && ReadRequest(gsv, path.c_str(), &text) == 0 &&
      sscanf(text.c_str(), "%8x %d", &stamp, &count) < 2)
    count = text.empty() ? 0 : 1;  // a marker without a count: one list
  count += delta;
  if (count <= 0) return IO_delete(gsv, path.c_str(), 0) < 0 ? MSG_FAIL : 0;
  if (delta > 0) stamp = unsigned(NowMs()) ^ unsigned(uintptr_t(c) & 0xFFFFFFFFu);
  char line[32];
  int len = snprintf(line, sizeof line, "%8.8x %d\n", stamp, count);
  std::string tmp = path + ".tmp";
  uint32_t h = IO_open(gsv, tmp.c_str(), IO_MODE_CREATE);
  bool ok = h && IO_write(gsv, h, line, len) == len;
  if (h && IO_close(gsv, h) < 0) ok = false;
  return ok && IO_rename(gsv, tmp.c_str(), path.c_str()) == 0 ? 0 : MSG_FAIL;
}

void FreeFilesOut(_GsvRec* gsv, _ZelCollectionFilesOut* o) {
  delete static_cast<ListInternal*>(o->internal);
  ZelOutFreeX(gsv, o);
}

int FillFilesOut(_GsvRec* gsv, ZelCollectionRec* c, Walk& w, _ZelCollectionFilesOut** out) {
  auto* o = static_cast<_ZelCollectionFilesOut*>(ZelOutAllocX(gsv, sizeof(_ZelCollectionFilesOut)));
  auto* in = new (std::nothrow) ListInternal;
  if (!o || !in) {
    delete in;
    if (o) ZelOutFreeX(gsv, o);
    return MSG_FAIL;
  }
  in->fixed = std::move(w.fixed);
  in->changing = std::move(w.changing);
  for (std::string& s : in->fixed) in->fixed_ptrs.push_back(s.data());
  for (std::string& s : in->changing) in->changing_ptrs.push_back(s.data());
  o->collection = c;
  o->nfixed = uint16_t(in->fixed_ptrs.size());
  o->fixed = in->fixed_ptrs.data();
  o->nchanging = uint16_t(in->changing_ptrs.size());
  o->changing = in->changing_ptrs.data();
  o->internal = in;
  *out = o;
  return 0;
}

}  // namespace

// --- Workers ----------------------------------------------------------------------

int zelBackupParseRequest(const std::string& text, std::string* target, int* create, int* replace) {
  if (text.empty() || text.back() != '\n') return MSG_FAIL;
  std::string line = text.substr(0, text.size() - 1);
  if (line.find('\n') != std::string::npos) return MSG_FAIL;
  size_t b2 = line.rfind(' ');
  if (b2 == std::string::npos || b2 == 0) return MSG_FAIL;
  size_t b1 = line.rfind(' ', b2 - 1);
  if (b1 == std::string::npos || b1 == 0) return MSG_FAIL;
  std::string w2 = line.substr(b1 + 1, b2 - b1 - 1), w3 = line.substr(b2 + 1);
  auto flag = [](const std::string& w, int* out) {
    if (w != "0" && w != "1") return false;
    *out = w == "1";
    return true;
  };
  if (!flag(w2, create) || !flag(w3, replace)) return MSG_FAIL;
  *target = line.substr(0, b1);
  return 0;
}

int IZelAdminBackup(_GsvRec* gsv, ZelSessionRec* session, const _ZelAdminBackupArg* arg,
                    _ZelCollectionFilesOut** files) {
  ZelCollectionRec* c = arg->collection;
  if (int rc = ZelGuardAdminColl(gsv, c, ZEL_ADMIN_NULL_FIELD | ZEL_ADMIN_NO_MAP | ZEL_ADMIN_ACTIVE))
    return rc;
  Walk w(c, {}, ZEL_BACKUP_AT_ONCE);
  if (files) {
    if (zelBackupIdx(w, 0, 0) < 0) return MSG_FAIL;
    return FillFilesOut(gsv, c, w, files);
  }
  if (!arg->target || !*arg->target) return ZEL_ERR_FIELD;
  int create = arg->create == ZEL_YES, replace = arg->replace == ZEL_YES;
  if (arg->when != ZEL_NO) return zelBackupSubmit(c, arg->target, create, replace);
  w.target = arg->target;
  while (w.target.size() > 1 && w.target.back() == '/') w.target.pop_back();
  (void)session;
  return zelBackupIdx(w, create, replace);
}

int ZelDoBackup(ZelEngineRec* engine, ZelCollectionRec* c, const char* request, long unit) {
  _GsvRec* gsv = engine->gsv;
  std::string text, target;
  int create = 0, replace = 0;
  if (ReadRequest(gsv, request, &text) < 0 ||
      zelBackupParseRequest(text, &target, &create, &replace) < 0)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, request ? request : "");
  Walk w(c, target, unit);
  w.request = {fs::path(request).filename().string(), text};
  if (zelBackupIdx(w, create, replace) < 0)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, request);
  return 0;
}

int ZelAdminBackup(ZelSessionRec* session, const _ZelAdminBackupArg* arg) {
  return ZelSessionCall(session, arg, sizeof(_ZelAdminBackupArg), [&] {
    return IZelAdminBackup(session->engine->gsv, session, arg, nullptr);
  });
}

int ZelCollectionFiles(ZelCollectionRec* c, const _ZelCollectionFilesArg* arg,
                       _ZelCollectionFilesOut** out) {
  if (!out) return ZEL_ERR_POINTER;
  *out = nullptr;
  ZelCallScope scope(ZelEngineOf(c));
  if (int rc = ZelGuard(c, arg, sizeof(_ZelCollectionFilesArg))) return rc;
  ZelEngineRec* e = c->session->engine;
  _GsvRec* gsv = e->gsv;
  return ZelLocked(e, [&] {
    _ZelAdminBackupArg b{};
    ZelRecInit(&b);
    b.collection = c;
    int rc = IZelAdminBackup(gsv, c->session, &b, out);
    if (rc == 0 && arg->no_repair == ZEL_YES) {
      auto* in = static_cast<ListInternal*>((*out)->internal);
      if (CountMarker(c, 1) < 0) {
        FreeFilesOut(gsv, *out);
        *out = nullptr;
        rc = MSG_FAIL;
      } else {
        in->marker = ZelIdxName(c, kZelNoRepairFile);
        (*out)->no_repair = ZEL_YES;
      }
    }
    return rc;
  });
}

int ZelCollectionFilesFree(_ZelCollectionFilesOut* out) {
  if (!out) return 0;
  if (!ZelRecordOk(out, sizeof(_ZelCollectionFilesOut))) return ZEL_ERR_RECORD;
  ZelCollectionRec* c = out->collection;
  if (!ZelHandleTagged(c)) return ZEL_ERR_HANDLE;
  ZelCallScope scope(ZelEngineOf(c));
  _GsvRec* gsv = Gsv(c);
  auto* in = static_cast<ListInternal*>(out->internal);
  int rc = in && !in->marker.empty() ? CountMarker(c, -1) : 0;
  FreeFilesOut(gsv, out);
  return rc;
}

// --- The collection lock ------------------------------------------------------

ZelAdminLock::ZelAdminLock(ZelCollectionRec* coll) : coll_(coll) {
  held_ = ZelIdxLock(Gsv(coll), coll) == 0;
}

ZelAdminLock::~ZelAdminLock() { Release(); }

void ZelAdminLock::Release() {
  if (held_) ZelIdxUnlock(Gsv(coll_), coll_);
  held_ = false;
}
