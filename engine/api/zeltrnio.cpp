// The transaction file on disk: the collection lock, unit locks, reading
// data.trn, writing its replacement and installing it, and the leftovers
// of a process that died while it held the collection lock.
//
// Writing: the whole text goes to a unique "P/trans/t???????.trn" (the
// housekeeping pass reaps such names when a crash leaves one), is synced,
// and is renamed to "temp.trn"; installing renames temp.trn over data.trn
// (IO_rename: one rename(2), directory synced). So temp.trn, when it
// exists, is always complete. A joint install first renames
// P/pdd/temp.pdd to the next descriptor revision: that rename commits the
// unit.
//
// Leftovers (found by ZelIdxLock, so from a process that died holding the
// lock; a live process deletes its own in ZelIdxUnlock, except a temp.trn
// whose descriptor it installed and which it could not install itself):
//   temp.pdd and temp.trn  the commit had not happened: both are deleted;
//   temp.trn alone         the descriptor (if any) is in place: temp.trn is
//                          installed, and the descriptors are touched;
//   temp.pdd alone         deleted.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"

namespace {

const char kLockFile[] = "collectn.lck";
const char kDataTrn[] = "trans/data.trn";
const char kTempTrn[] = "trans/temp.trn";
const char kTempPdd[] = "pdd/temp.pdd";
const int kNameSize = 256;

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

bool Exists(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0;
}

int LockRetries(ZelCollectionRec* c) { return c->mode ? c->mode->lock_retry_count : 0; }

std::string UnitLockName(ZelCollectionRec* c, long id) {
  char buf[32];
  snprintf(buf, sizeof buf, "trans/%08ld.lck", id);
  return ZelIdxName(c, buf);
}

// The whole file into `text`: 0, 1 when it does not exist, -2.
int ReadWhole(const std::string& path, std::string* text) {
  const IoSysOps* sys = IO_sys();
  int fd = sys->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 1 : MSG_FAIL;
  struct stat st;
  bool ok = sys->fstat(fd, &st) == 0;
  if (ok) text->resize(size_t(st.st_size));
  size_t got = 0;
  while (ok && got < text->size()) {
    ssize_t n = sys->read(fd, text->data() + got, text->size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  text->resize(got);
  sys->close(fd);
  return ok ? 0 : MSG_FAIL;
}

// Writes `text` into a fresh unique file of P/trans, synced; its name and
// time stamp (seconds). 0 / -2.
int WriteUnique(ZelCollectionRec* c, const std::string& text, std::string* name, int64_t* mtime) {
  _GsvRec* gsv = Gsv(c);
  char buf[kNameSize];
  std::string dir = ZelIdxName(c, "trans");
  uint32_t h = ZelUtlUniqueFD(c, buf, dir.c_str(), "trn");
  if (!h) return MSG_FAIL;
  *name = buf;
  bool ok = text.empty() || IO_write(gsv, h, text.data(), long(text.size())) == long(text.size());
  ok = ok && IO_flush(gsv, h) >= 0;
  struct stat st;
  if (ok && IO_sys()->fstat(IO_handle_fd(h), &st) == 0)
    *mtime = int64_t(st.st_mtime);
  else
    ok = false;
  if (IO_close(gsv, h) < 0) ok = false;
  if (!ok) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_CLOSE, buf);
    IO_delete(gsv, buf, 0);
    return MSG_FAIL;
  }
  return 0;
}

}  // namespace

// --- Locks -----------------------------------------------------------------------

int ZelIdxLock(_GsvRec* gsv, ZelCollectionRec* c) {
  std::string lck = ZelIdxName(c, kLockFile);
  if (ZelLockCallCB(c, lck.c_str(), 0, ZEL_LOCK_CREATE) < 0) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_LOCK_FILE, lck.c_str());
    return MSG_FAIL;
  }
  std::string data = ZelIdxName(c, kDataTrn);
  // The lock calls are quiet: a lock that cannot be taken (a lock file that
  // does not open, or one held past the retries) is reported here, else the
  // service step would say it is idle while the work waits unheard.
  if (ZelLockCallCB(c, lck.c_str(), LockRetries(c), ZEL_LOCK_SET) < 0) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_LOCK, c->path, data.c_str());
    return MSG_FAIL;
  }
  int rc = 0;
  if (Exists(ZelIdxName(c, kTempTrn)) || Exists(ZelIdxName(c, kTempPdd)))
    rc = ZelTrnFailureRecovery(gsv, c);
  if (rc == 0 && !Exists(data)) rc = ZelTrnBootstrapTrnFile(c);
  if (rc < 0) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_LOCK, c->path, data.c_str());
    ZelLockCallCB(c, lck.c_str(), LockRetries(c), ZEL_LOCK_RESET);
    return MSG_FAIL;
  }
  return 0;
}

int ZelIdxUnlock(_GsvRec* gsv, ZelCollectionRec* c) {
  IO_delete(gsv, ZelIdxName(c, kTempPdd).c_str(), 0);
  if (!c->trn_owed) IO_delete(gsv, ZelIdxName(c, kTempTrn).c_str(), 0);
  c->trn_owed = 0;
  std::string lck = ZelIdxName(c, kLockFile);
  return ZelLockCallCB(c, lck.c_str(), LockRetries(c), ZEL_LOCK_RESET) < 0 ? MSG_FAIL : 0;
}

int ZelTrnUnitLock(ZelCollectionRec* c, long id) {
  std::string p = UnitLockName(c, id);
  if (ZelLockCallCB(c, p.c_str(), 0, ZEL_LOCK_CREATE) < 0) return MSG_FAIL;
  return ZelLockCallCB(c, p.c_str(), LockRetries(c), ZEL_LOCK_SET) < 0 ? MSG_FAIL : 0;
}

int ZelTrnUnitUnlock(ZelCollectionRec* c, long id) {
  std::string p = UnitLockName(c, id);
  int rc = ZelLockCallCB(c, p.c_str(), 0, ZEL_LOCK_RESET);
  ZelLockCallCB(c, p.c_str(), 0, ZEL_LOCK_DELETE);
  return rc < 0 ? MSG_FAIL : 0;
}

int ZelTrnUnitTest(ZelCollectionRec* c, long id) {
  std::string p = UnitLockName(c, id);
  if (ZelLockCallCB(c, p.c_str(), 0, ZEL_LOCK_TEST) == 0) return 0;
  ZelLockCallCB(c, p.c_str(), 0, ZEL_LOCK_DELETE);
  return MSG_FAIL;
}

// --- Reading and writing ---------------------------------------------------------------

int ZelTrnBootstrapTrnFile(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  std::string data = ZelIdxName(c, kDataTrn);
  if (Exists(data)) return 0;
  std::string name;
  int64_t t = 0;
  if (WriteUnique(c, std::string(), &name, &t) < 0 || IO_rename(gsv, name.c_str(), data.c_str()) < 0) {
    IO_delete(gsv, name.c_str(), 0);
    return MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_CREATE, data.c_str()), MSG_FAIL;
  }
  return 0;
}

int ZelTrnRead(ZelCollectionRec* c, TrnFile* f) {
  _GsvRec* gsv = Gsv(c);
  std::string data = ZelIdxName(c, kDataTrn), text;
  int rc = ReadWhole(data, &text);
  if (rc == 1) return ZelTrnBootstrapTrnFile(c);
  if (rc < 0) return MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_OPEN, data.c_str()), MSG_FAIL;
  return zelTrnFileParse(gsv, text.data(), text.size(), f);
}

int ZelTrnWriteTemp(ZelCollectionRec* c, TrnFile* f) {
  _GsvRec* gsv = Gsv(c);
  std::string text, name;
  zelTrnDumpZelTrnFile(gsv, *f, c->access, &text);
  int64_t t = 0;
  if (WriteUnique(c, text, &name, &t) < 0) return MSG_FAIL;
  if (!f->now) f->now = t;
  STEP_at(StepSite::ZEL_TRN_TEMP_WRITTEN);
  if (IO_rename(gsv, name.c_str(), ZelIdxName(c, kTempTrn).c_str()) < 0) {
    IO_delete(gsv, name.c_str(), 0);
    return MSG_FAIL;
  }
  STEP_at(StepSite::ZEL_TRN_TEMP_NAMED);
  return 0;
}

int ZelTrnNow(ZelCollectionRec* c, int64_t* now) {
  std::string name;
  if (WriteUnique(c, std::string(), &name, now) < 0) return MSG_FAIL;
  IO_delete(Gsv(c), name.c_str(), 0);
  return 0;
}

// --- Installing --------------------------------------------------------------------------

int ZelTrnInstall(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  std::string temp = ZelIdxName(c, kTempTrn);
  if (!Exists(temp)) return 0;
  if (IO_rename(gsv, temp.c_str(), ZelIdxName(c, kDataTrn).c_str()) < 0) return MSG_FAIL;
  STEP_at(StepSite::ZEL_TRN_INSTALLED);
  return 0;
}

int ZelTrnCleanInstall(ZelCollectionRec* c, TrnFile* f) {
  if (ZelTrnInstall(c) < 0) return MSG_FAIL;
  for (const std::string& w : f->merged) IO_delete(Gsv(c), w.c_str(), 0);
  f->merged.clear();
  return 0;
}

namespace {

// temp.pdd as the next revision; touches the revisions. 0 / -2. *moved:
// temp.pdd has its new name, also when the rename could not be made
// durable (its folder's sync failed).
int InstallPdd(ZelCollectionRec* c, const std::string& temp, bool* moved) {
  _GsvRec* gsv = Gsv(c);
  char name[IO_PATH_SIZE];
  *moved = false;
  if (ZelPddNewName(c, name) < 0) return MSG_FAIL;
  int rc = IO_rename(gsv, temp.c_str(), name);
  *moved = rc == 0 || (!Exists(temp) && Exists(name));
  if (!*moved) return MSG_FAIL;
  long rev = ZelRevLast(gsv, ZelIdxName(c, "pdd").c_str(), "pdd");
  if (rev > 0) c->revision = int32_t(rev);
  ZelPddTouchPdds(c);
  c->pdd_stamp_ns = -1;
  return rc < 0 ? MSG_FAIL : 0;
}

}  // namespace

int ZelPddTrnInstall(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  std::string pdd = ZelIdxName(c, kTempPdd), trn = ZelIdxName(c, kTempTrn);
  bool moved = false;
  int rc = Exists(pdd) ? InstallPdd(c, pdd, &moved) : 0;
  if (rc < 0 && !moved) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_INSTALL, pdd.c_str(), trn.c_str());
    return MSG_FAIL;
  }
  STEP_at(StepSite::ZEL_TRN_PDD_INSTALLED);
  // A descriptor that took its name has passed the commit point, durable
  // or not: the transaction file goes with it, or its work would be taken
  // up and done a second time over the partition it already made.
  if (ZelTrnInstall(c) < 0 || rc < 0) {
    // A transaction file that could not follow it stays for the next lock
    // to install (as a process that died here leaves it).
    if (moved && Exists(trn)) c->trn_owed = 1;
    MSG_message(gsv, MC_ERROR, MN_ZEL_TRN_INSTALL, pdd.c_str(), trn.c_str());
    return MSG_FAIL;
  }
  return 0;
}

int ZelTrnFailureRecovery(_GsvRec* gsv, ZelCollectionRec* c) {
  std::string pdd = ZelIdxName(c, kTempPdd), trn = ZelIdxName(c, kTempTrn);
  bool has_pdd = Exists(pdd), has_trn = Exists(trn);
  if (has_pdd) {
    if (IO_delete(gsv, pdd.c_str(), 0) < 0) return MSG_FAIL;
    if (has_trn && IO_delete(gsv, trn.c_str(), 0) < 0) return MSG_FAIL;
    return 0;
  }
  if (!has_trn) return 0;
  ZelPddTouchPdds(c);
  c->pdd_stamp_ns = -1;
  return ZelTrnInstall(c);
}
