// Purge: empties a collection of all its documents, keeping its style
// directory, its about files and its stop and lock files.
//
// Order (zelAdminPurge): take the collection down (stop file "DOWN\n") so
// that other processes let go; wait in 20 steps, reporting 5 % to 100 %;
// then, under the collection lock, remove the documents and bring the
// collection up again. The removal runs in an order that keeps the
// collection whole at every point, so a purge killed on the way leaves
// either the old documents or none, never a descriptor that names a
// partition already gone: the descriptors first (oldest first, so the
// newest stays current until it goes last), then the partitions and the
// rest of the top level:
//   style                kept
//   assists              "????????.wld" deleted (about files stay)
//   trans                the transaction file deleted (made again empty)
//   pdd, work            emptied and made again
//   other directories    emptied, made again if gone
//   files                deleted, except the stop file and lock files
// Removal never follows a symbolic link out of the collection.
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

namespace {

enum : int { kRequestMax = 4096, kWaitSteps = 20 };
enum : long { kWaitMax = 2000000000L, kWaitPerInterval = 20000L, kIntervalMax = 100000L };

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

bool IsDir(const std::string& p) {
  struct stat st;
  return IO_sys()->lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = IO_sys()->opendir(dir.c_str())) {
    while (struct dirent* e = IO_sys()->readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    IO_sys()->closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Ends(const std::string& s, const char* ext) {
  size_t n = strlen(ext);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, ext) == 0;
}

// Removes one entry (a directory with everything in it), never following
// a symbolic link; names are taken as they are, not as patterns. A
// missing entry is no failure.
int Remove(_GsvRec*, const std::string& path, bool recursive) {
  if (!recursive && IsDir(path))
    return IO_sys()->rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : MSG_FAIL;
  return IO_sys_remove(path.c_str()) == 0 ? 0 : MSG_FAIL;
}

// Deletes the descriptors oldest first: the newest stays current to the
// last, and once it goes the collection has no partitions.
int RemoveDescriptors(_GsvRec* gsv, const std::string& dir) {
  for (const std::string& name : Entries(dir)) {
    std::string p = dir + "/" + name;
    if (Remove(gsv, p, IsDir(p)) < 0) return MSG_FAIL;
    STEP_at(StepSite::ZEL_PURGE_DESCRIPTOR);
  }
  return 0;
}

// zelAdminDoRm: one entry of the collection's top level.
int zelAdminDoRm(_GsvRec* gsv, const std::string& top, const std::string& name) {
  std::string p = top + "/" + name;
  const char* n = name.c_str();
  if (!IsDir(p)) {
    if (!strcasecmp(n, kZelStopFile) || Ends(name, ".lck")) return 0;
    return Remove(gsv, p, false);
  }
  if (!strcasecmp(n, "style")) return 0;
  if (!strcasecmp(n, "assists")) return IO_rmpattern(gsv, p.c_str(), "????????.wld");
  if (!strcasecmp(n, "trans")) return Remove(gsv, p + "/data.trn", false);
  for (const std::string& e : Entries(p)) {
    std::string q = p + "/" + e;
    if (Remove(gsv, q, IsDir(q)) < 0) return MSG_FAIL;
  }
  return 0;
}

// Steps 5-7 under the lock: removal, reset, empty transaction file.
int PurgeLocked(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  std::string top = c->path;
  ZelPddDrop(c);
  if (RemoveDescriptors(gsv, ZelIdxName(c, "pdd")) < 0)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_PURGE_REMOVE, c->path);
  for (const std::string& name : Entries(top))
    if (strcasecmp(name.c_str(), "pdd") && zelAdminDoRm(gsv, top, name) < 0)
      return MSG_message(gsv, MC_ERROR, MN_ZEL_PURGE_REMOVE, c->path);
  STEP_at(StepSite::ZEL_PURGE_REMOVED);
  if (ZelIdxChkDirs(c, 1, nullptr, 0) < 0) return MSG_FAIL;
  ZelIdxAboutLoad(c);
  char about[IO_PATH_SIZE];
  if (ZelIdxAboutLastName(c, about) == 0 && *about) IO_sys()->utimes(about, nullptr);
  if (ZelTrnBootstrapTrnFile(c) < 0) return MSG_FAIL;
  c->next_docid = (uint32_t(c->number - 1) << 24) + 1;
  c->highest_part = 0;
  STEP_at(StepSite::ZEL_PURGE_REBUILT);
  return 0;
}

// The request file of a PURGE unit, and the unit's submit. 0 / -2.
int zelPurgeSubmit(ZelCollectionRec* c, long wait) {
  _GsvRec* gsv = Gsv(c);
  char path[IO_PATH_SIZE];
  uint32_t h = ZelUtlUniqueFD(c, path, ZelIdxName(c, "temp").c_str(), "prg");
  if (!h) return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, path);
  char line[32];
  int len = snprintf(line, sizeof line, "%lu\n", (unsigned long)wait);
  bool ok = IO_write(gsv, h, line, len) == len;
  ok = IO_close(gsv, h) >= 0 && ok;
  const char* items[] = {path};
  if (ok && ZelSubmitWork(c->session->engine, c, TRN_S_PURGE, items, 1, 0, 0, 0) == 0) return 0;
  IO_delete(gsv, path, 0);
  return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, path);
}

}  // namespace

long zelPurgeWait(long wait, long work_interval) {
  if (wait == 0) {
    if (work_interval <= 0) return 0;
    wait = work_interval > kIntervalMax ? kWaitMax : kWaitPerInterval * work_interval;
  }
  return std::clamp(wait, 0L, long(kWaitMax));
}

// zelAdminPurge: the purge itself. 0 / -2 (the collection stays down).
int zelAdminPurge(ZelCollectionRec* c, long wait_ms) {
  _GsvRec* gsv = Gsv(c);
  if (ZelIdxDeactivate(c, ZEL_STATE_DOWN) < 0) return MSG_FAIL;
  STEP_at(StepSite::ZEL_PURGE_DOWN);
  long wait = zelPurgeWait(wait_ms, c->mode ? c->mode->work_interval : 0);
  MSG_message(gsv, MC_PLAIN5, MN_ZEL_PURGE_WAIT, int(wait / 1000), c->path);
  for (int i = 1; i <= kWaitSteps; i++) {
    ZelServiceRequest(c->session->engine, int(wait / kWaitSteps));
    if (wait >= kWaitSteps) IO_sleep(gsv, wait / kWaitSteps * 1000);
    ZelAdminMakeProcessedCB(c, 1, ZEL_WORK_PURGE, 0, i * 100 / kWaitSteps);
  }
  ZelAdminLock lock(c);
  if (!lock.held() || PurgeLocked(c) < 0 || ZelIdxActivate(c) < 0) return MSG_FAIL;
  return ZelPddRefresh(c) == ZEL_PDD_OK ? 0 : MSG_FAIL;
}

int IZelAdminPurge(_GsvRec* gsv, ZelSessionRec*, const _ZelAdminPurgeArg* arg) {
  ZelCollectionRec* c = arg->collection;
  if (int rc = ZelGuardAdminColl(gsv, c, ZEL_ADMIN_NO_MAP)) return rc;
  if (arg->when == ZEL_YES) return zelPurgeSubmit(c, long(arg->wait_ms));
  return zelAdminPurge(c, long(arg->wait_ms)) < 0 ? MSG_FAIL : 0;
}

int ZelDoPurge(ZelEngineRec* engine, ZelCollectionRec* c, const char* request) {
  _GsvRec* gsv = engine->gsv;
  uint32_t h = request ? IO_open(gsv, request, IO_MODE_READ | IO_MODE_QUIET) : 0;
  char buf[kRequestMax];
  long n = h ? IO_read(gsv, h, buf, sizeof buf - 1) : -1;
  if (h) IO_close(gsv, h);
  char* end = nullptr;
  unsigned long wait = 0;
  if (n > 0 && buf[n - 1] == '\n') {
    buf[n] = 0;
    wait = strtoul(buf, &end, 10);
  }
  if (!end || end == buf || *end != '\n' ||
      zelAdminPurge(c, long(std::min(wait, 2000000000UL))) < 0)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_REQUEST_FILE, request ? request : "");
  return 0;
}

int ZelAdminPurge(ZelSessionRec* session, const _ZelAdminPurgeArg* arg) {
  return ZelSessionCall(session, arg, sizeof(_ZelAdminPurgeArg), [&] {
    ZelEngineRec* e = session->engine;
    return IZelAdminPurge(e->gsv, session, arg);
  });
}
