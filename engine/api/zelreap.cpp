// Housekeeping of superseded files (the CLEAN unit).
//
// Every change writes new files under new names and leaves the old ones
// to readers that may still use them; this pass deletes what nobody can
// need, judged by the file's modification time against the pass's `now`
// (seconds):
//   P/pdd      "????????.pdd" numbered below the newest, older than
//              housekeeping_age;
//   P/assists  "????????.wld" and "????????.abt" other than the newest,
//              older than housekeeping_age;
//   P/parts    partitions NNNNNNNN (their files "NNNNNNNN.xxx"; nothing
//              else that begins with the number) that the current list
//              does not hold, numbered below the highest listed, not kept
//              by the caller (targets of units in the transaction file):
//              with a merge
//              marker "NNNNNNNN.mrg" older than housekeeping_age, or
//              without one when their ".ddd" is older than a day; at most
//              1000 a pass (the rest go on the next pass, with a warning);
//   P/cardaidx/<set folder>/<revision>  carda indexes "NNNNNNNN.sid" of
//              the engine's system set whose partition is neither listed
//              nor kept, older than housekeeping_age; beside it, the
//              folders of other set revisions whose set file is older than
//              housekeeping_age (or gone), with all they hold (only a
//              collection's own index folder is swept: the folder beside a
//              set serves every collection on it);
//   P/cardaidx/<other set folder>  the index folders of set folders other
//              than the one in use (the engine's set moved), when nothing
//              in them changed for a day and for housekeeping_age (another
//              engine may still run on that set);
//   P/temp     every file older than a day, but for the request files
//              that work in the transaction file still names;
//   and temporary files "tXXXXXXX.xxx" (seven hex digits in 0-9 a-f)
//   older than a day in P/pdd, P/assists, P/parts and the set's index
//   folder's parent.
// Nothing is deleted while P/collectn.nrp exists (a file list was handed
// out). A missing directory is no failure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/crd.h"
#include "engine/query/xid.h"

namespace {

const int64_t kDay = 86400;
const size_t kMaxStale = 1000;
const int kCleanType = 4;

struct Entry {
  std::string name, path;
  int64_t mtime;
};

// Plain files of `dir` (none when it is missing).
std::vector<Entry> List(_GsvRec* gsv, const std::string& dir) {
  std::vector<Entry> out;
  IO_dirscan(
      gsv, dir.c_str(), "*", 0,
      [](_GsvRec*, void* arg, const char* path, IoDirScan*) {
        struct stat st;
        if (IO_sys()->stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        const char* f = std::strrchr(path, '/');
        static_cast<std::vector<Entry>*>(arg)->push_back(
            {f ? f + 1 : path, path, int64_t(st.st_mtim.tv_sec)});
        return 0;
      },
      &out);
  return out;
}

bool Digits(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; i++)
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  return true;
}
// "NNNNNNNN.<ext>" with the given extension (any when null).
bool Revision(const std::string& n, const char* ext) {
  if (n.size() != 12 || n[8] != '.' || !Digits(n, 0, 8)) return false;
  return !ext || n.compare(9, 3, ext) == 0;
}
bool Temporary(const std::string& n) {
  if (n.size() != 12 || n[0] != 't' || n[8] != '.') return false;
  for (size_t i = 1; i < 8; i++)
    if (!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
  return true;
}

int Delete(const std::string& path) {
  return IO_sys()->unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : MSG_FAIL;
}

int CleanTemps(_GsvRec* gsv, const std::string& dir, int64_t now) {
  int rc = 0;
  for (const Entry& e : List(gsv, dir))
    if (Temporary(e.name) && e.mtime + kDay < now && Delete(e.path) < 0) rc = MSG_FAIL;
  return rc;
}

// Revisions of `ext` in `dir` other than the newest, older than `age`.
int Revisions(_GsvRec* gsv, const std::string& dir, const char* ext, int64_t now, int64_t age) {
  std::vector<Entry> all = List(gsv, dir);
  long newest = ZelRevLast(gsv, dir.c_str(), ext);
  int rc = 0;
  for (const Entry& e : all) {
    if (!Revision(e.name, ext) || std::strtol(e.name.c_str(), nullptr, 10) == newest) continue;
    if (newest >= 0 && std::strtol(e.name.c_str(), nullptr, 10) > newest) continue;
    if (e.mtime + age < now && Delete(e.path) < 0) rc = MSG_FAIL;
  }
  return rc;
}

// Partition numbers in use: listed or kept by the caller.
std::set<long> Used(ZelCollectionRec* c, const long* keep, int nkeep) {
  std::set<long> used(keep, keep + (nkeep > 0 ? nkeep : 0));
  for (ZelPddPart* p = c->parts; p; p = p->next) used.insert(long(p->number));
  return used;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Removes each folder of `gone` with everything in it, each name as it
// stands (a folder named like a pattern never takes the folders it would
// match with it). 0 / -2 (the rest are still tried).
int RemoveFolders(_GsvRec*, const std::vector<std::string>& gone) {
  int rc = 0;
  for (const std::string& d : gone)
    if (IO_sys_remove(d.c_str()) != 0) rc = MSG_FAIL;
  return rc;
}

// Folders of the set revisions beside the current one's whose set file
// "<set folder>/<name>.std" is older than `age` or gone.
int OldSetFolders(_GsvRec* gsv, const std::string& parent, const std::string& current,
                  const std::string& setFolder, int64_t now, int64_t age) {
  std::vector<std::string> gone;
  if (DIR* d = IO_sys()->opendir(parent.c_str())) {
    while (struct dirent* ent = IO_sys()->readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == ".." || name == current) continue;
      std::string path = parent + "/" + name;
      if (!IO_sys_isdir(path.c_str())) continue;
      struct stat st;
      std::string set = setFolder + "/" + name + ".std";
      if (IO_sys()->stat(set.c_str(), &st) != 0 || int64_t(st.st_mtim.tv_sec) + age < now)
        gone.push_back(path);
    }
    IO_sys()->closedir(d);
  }
  return RemoveFolders(gsv, gone);
}

// The newest modification time of `path` and of everything under it
// (links are not followed).
int64_t Newest(const std::string& path) {
  struct stat st;
  if (IO_sys()->lstat(path.c_str(), &st) != 0) return 0;
  int64_t newest = int64_t(st.st_mtim.tv_sec);
  if (!S_ISDIR(st.st_mode)) return newest;
  if (DIR* d = IO_sys()->opendir(path.c_str())) {
    while (struct dirent* ent = IO_sys()->readdir(d)) {
      std::string name = ent->d_name;
      if (name != "." && name != "..") newest = std::max(newest, Newest(path + "/" + name));
    }
    IO_sys()->closedir(d);
  }
  return newest;
}

// The index folders of set folders other than the one in use
// (P/cardaidx/<other set folder>), left when the engine's set moved to
// another folder. Another engine may still run on such a set, so a folder
// goes only when nothing in it changed for a day and for `age`.
int OtherSetFolders(_GsvRec* gsv, const std::string& root, const std::string& current, int64_t now,
                    int64_t age) {
  std::vector<std::string> gone;
  int64_t idle = std::max(age, kDay);
  if (DIR* d = IO_sys()->opendir(root.c_str())) {
    while (struct dirent* ent = IO_sys()->readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == ".." || name == current) continue;
      std::string path = root + "/" + name;
      struct stat st;
      if (IO_sys()->lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          Newest(path) + idle < now)
        gone.push_back(path);
    }
    IO_sys()->closedir(d);
  }
  return RemoveFolders(gsv, gone);
}

// The carda indexes of this collection's partitions for the engine's
// system set (nothing without one, or when its indexes are not the
// collection's own).
int CardaIndexes(ZelCollectionRec* c, int64_t now, int64_t age, const std::set<long>& used) {
  _GsvRec* gsv = c->session->engine->gsv;
  CrdStore* set = CRD_havedb(gsv, XID_SYSTEM, 0);
  const char* file = nullptr;
  long unused = 0;
  char probe[IO_PATH_SIZE];
  if (!set || CRD_getinfo(gsv, set, CRDI_DBNAME, &unused, &file) != 0 || !file || !*file ||
      XidIdxName(gsv, c, XID_SYSTEM, nullptr, "00000000", probe, 0) < 0 || !probe[0])
    return 0;
  std::string dir = Parent(probe), root = ZelIdxName(c, kXidIndexRoot) + "/";
  if (dir.compare(0, root.size(), root) != 0) return 0;
  int rc = 0;
  for (const Entry& e : List(gsv, dir)) {
    if (!Revision(e.name, "sid") || used.count(std::strtol(e.name.c_str(), nullptr, 10))) continue;
    if (e.mtime + age < now && Delete(e.path) < 0) rc = MSG_FAIL;
  }
  std::string parent = Parent(dir);
  if (OldSetFolders(gsv, parent, Leaf(dir), Parent(file), now, age) < 0) rc = MSG_FAIL;
  if (OtherSetFolders(gsv, Parent(parent), Leaf(parent), now, age) < 0) rc = MSG_FAIL;
  if (CleanTemps(gsv, parent, now) < 0) rc = MSG_FAIL;
  return rc;
}

int Partitions(ZelCollectionRec* c, int64_t now, int64_t age, const std::set<long>& used) {
  _GsvRec* gsv = c->session->engine->gsv;
  std::string dir = c->pdd_dir ? c->pdd_dir : ZelIdxName(c, "parts");
  long highest = 0;
  for (ZelPddPart* p = c->parts; p; p = p->next) highest = std::max(highest, long(p->number));
  std::vector<Entry> all = List(gsv, dir);
  std::set<long> stale;
  for (const Entry& e : all) {
    if (!Revision(e.name, nullptr)) continue;
    long n = std::strtol(e.name.c_str(), nullptr, 10);
    if (n < highest && !used.count(n)) stale.insert(n);
  }
  if (stale.size() > kMaxStale) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_REAP_MANY, c->path, int(kMaxStale));
    stale.erase(std::next(stale.begin(), long(kMaxStale)), stale.end());
  }
  int rc = 0;
  for (long n : stale) {
    char root[16];
    snprintf(root, sizeof root, "%08ld.", n);
    // Times before 1970 are negative: whether a file is there is told
    // apart from its time.
    std::optional<int64_t> mrg, ddd, newest;
    for (const Entry& e : all) {
      if (!Revision(e.name, nullptr) || e.name.compare(0, 9, root) != 0) continue;
      if (e.name == std::string(root) + "mrg") mrg = e.mtime;
      if (e.name == std::string(root) + "ddd") ddd = e.mtime;
      newest = std::max(newest.value_or(e.mtime), e.mtime);
    }
    if (!ddd) ddd = newest;  // files left without their ddd
    bool go = mrg ? *mrg + age < now : (ddd && *ddd + kDay < now);
    if (!go) continue;
    for (const Entry& e : all)
      if (Revision(e.name, nullptr) && e.name.compare(0, 9, root) == 0 && Delete(e.path) < 0)
        rc = MSG_FAIL;
  }
  // Leftovers of a partition merge that was stopped between its renames.
  for (const Entry& e : all)
    if (e.name.compare(0, 9, "_pmerge_.") == 0 && e.mtime + kDay < now && Delete(e.path) < 0)
      rc = MSG_FAIL;
  if (CleanTemps(gsv, dir, now) < 0) rc = MSG_FAIL;
  return rc;
}

}  // namespace

int ZelPrepReap(ZelEngineRec* engine, ZelCollectionRec* coll, int64_t now, const long* keep,
                int nkeep, const std::set<std::string>* items) {
  _GsvRec* gsv = engine->gsv;
  ZelAdminMakeProcessedCB(coll, 1, kCleanType, 0, 1);
  struct stat st;
  if (IO_sys()->stat(ZelIdxName(coll, "collectn.nrp").c_str(), &st) == 0) return 0;
  int64_t age = coll->mode ? coll->mode->housekeeping_age : 600;
  std::string pdd = ZelIdxName(coll, "pdd"), assists = ZelIdxName(coll, "assists");
  int rc = 0;
  if (Revisions(gsv, pdd, "pdd", now, age) < 0 || CleanTemps(gsv, pdd, now) < 0) rc = MSG_FAIL;
  if (Revisions(gsv, assists, "wld", now, age) < 0) rc = MSG_FAIL;
  if (Revisions(gsv, assists, "abt", now, age) < 0 || CleanTemps(gsv, assists, now) < 0)
    rc = MSG_FAIL;
  std::set<long> used = Used(coll, keep, nkeep);
  if (CardaIndexes(coll, now, age, used) < 0) rc = MSG_FAIL;
  if (Partitions(coll, now, age, used) < 0) rc = MSG_FAIL;
  for (const Entry& e : List(gsv, ZelIdxName(coll, "temp")))
    if (e.mtime + kDay < now && !(items && items->count(e.name)) && Delete(e.path) < 0)
      rc = MSG_FAIL;
  ZelAdminMakeProcessedCB(coll, 1, kCleanType, 0, 99);
  return rc;
}
