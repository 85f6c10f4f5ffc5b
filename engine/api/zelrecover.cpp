// Collection recovery: check a collection and, when its service level has
// 0x200 and the caller asks for it, repair it.
//
// Steps in order, each failing one ending the run with its own message:
// critical directories (P, P/style, P/pdd, P/parts), disk space, the
// directory check, permissions, the transaction file, the newest word
// list, the newest about file, the newest descriptor, every listed
// partition. A repair moves what does not open into P/morgue (a word list
// or about file that has older revisions is deleted instead), cuts the
// list to the partitions that open, and installs the list as a new
// descriptor revision, numbered above every revision seen (the damaged
// ones included). A collection whose every descriptor is bad cannot be
// repaired. A collection that cannot be repaired goes DOWN (its
// stop file says "DOWN\n"); what was moved to the morgue stays there.
//
// Morgue copies never overwrite: a second copy of the same name gets the
// first free suffix ".1", ".2" ..., so a partition damaged twice leaves
// both copies.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const int kPartDamaged = -3, kWordsDamaged = -4, kCardaDamaged = -5;

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }
bool Exists(const std::string& p) { return IO_sys_exists(p.c_str()); }

// Opens a database read-only, quietly: true when it opens.
bool Opens(_GsvRec* gsv, const std::string& path, VDB** keep = nullptr, bool quiet = true) {
  VDB* db = nullptr;
  unsigned old = quiet ? MsgClassPushMask(gsv, 1u << MC_FATAL) : 0;
  int rc = VDB_open(gsv, &db, path.c_str(), 0);
  if (quiet) MsgClassPushMask(gsv, old);
  if (rc < 0 || !db) return false;
  if (keep) {
    *keep = db;
  } else {
    VDB_destroy(gsv, db);
  }
  return true;
}

struct Run {
  ZelCollectionRec* c;
  bool repair;
  bool changed = false;
  long highest_rev = 0;  // highest descriptor revision seen
};

std::string Morgue(ZelCollectionRec* c, const std::string& file) {
  const char* f = std::strrchr(file.c_str(), '/');
  return ZelIdxName(c, "morgue") + "/" + (f ? f + 1 : file.c_str());
}

int StepDirs(Run& r) {
  int rc = 0;
  for (const char* d : {"", "style", "pdd", "parts"}) {
    std::string p = *d ? ZelIdxName(r.c, d) : std::string(r.c->path);
    if (!IO_isdir(Gsv(r.c), p.c_str())) {
      MSG_message(Gsv(r.c), MC_ERROR, MN_ZEL_RECOVER_DIR, p.c_str());
      rc = MN_ZEL_RECOVER_DIRS;
    }
  }
  return rc;
}

int StepTrans(Run& r) {
  std::string trn = ZelIdxName(r.c, "trans/data.trn");
  if (!Exists(trn)) return 0;
  std::string text;
  if (IO_sys_read_file(trn.c_str(), &text) != 0) text = "\x01";  // unreadable: does not parse
  TrnFile f;
  unsigned old = MsgClassPushMask(Gsv(r.c), 1u << MC_FATAL);
  int parsed = zelTrnFileParse(Gsv(r.c), text.data(), text.size(), &f);
  MsgClassPushMask(Gsv(r.c), old);
  if (parsed == 0) return 0;
  r.changed = true;
  if (!r.repair) return MN_ZEL_RECOVER_TRANS;
  MSG_message(Gsv(r.c), MC_WARNING, MN_ZEL_RECOVER_TRN, r.c->path);
  ZelEngineRec* e = r.c->session->engine;
  return ZelRecoverMvBadFile(e, trn.c_str(), Morgue(r.c, trn).c_str()) < 0 ? MN_ZEL_RECOVER_TRANS
                                                                           : 0;
}

// Whether `dir` holds a revision "NNNNNNNN.<ext>" other than `rev`.
bool OtherRevision(const std::string& dir, long rev, const char* ext) {
  bool found = false;
  if (DIR* d = IO_sys()->opendir(dir.c_str())) {
    while (struct dirent* ent = IO_sys()->readdir(d)) {
      const char* n = ent->d_name;
      if (std::strlen(n) != 12 || n[8] != '.' || std::strcmp(n + 9, ext) != 0) continue;
      bool digits = true;
      for (int i = 0; i < 8; i++) digits = digits && n[i] >= '0' && n[i] <= '9';
      if (digits && std::strtol(n, nullptr, 10) != rev) found = true;
    }
    IO_sys()->closedir(d);
  }
  return found;
}

// The newest revision of `ext` in P/assists must load; a repair deletes a
// newest one that does not and tries the next. The last one left goes to
// the morgue instead: nothing older holds what it held.
int StepRevisions(Run& r, const char* ext, int error) {
  _GsvRec* gsv = Gsv(r.c);
  std::string dir = ZelIdxName(r.c, "assists");
  for (;;) {
    long last = ZelRevLast(gsv, dir.c_str(), ext);
    if (last == MSG_FAIL) return error;
    if (last < 0) return 0;
    std::string name = ZelRevName(dir.c_str(), last, ext);
    bool ok = std::strcmp(ext, "wld") == 0 ? Opens(gsv, name) : ZelIdxAboutLoad(r.c) == 0;
    if (ok) return 0;
    if (!r.repair) return error;
    r.changed = true;
    if (!OtherRevision(dir, last, ext)) {
      ZelEngineRec* e = r.c->session->engine;
      if (ZelRecoverMvBadFile(e, name.c_str(), Morgue(r.c, name).c_str()) < 0 || Exists(name))
        return error;
    } else if (IO_sys()->unlink(name.c_str()) != 0) {
      return error;
    }
  }
}

// The newest descriptor must open; a repair moves bad ones to the morgue.
// When it has moved every one, no list says which partitions hold the
// collection: an empty one would hide them all (and let housekeeping take
// them once a new partition is listed above them), so the repair fails.
int StepPdd(Run& r) {
  _GsvRec* gsv = Gsv(r.c);
  std::string dir = ZelIdxName(r.c, "pdd");
  bool moved = false;
  for (;;) {
    long last = ZelRevLast(gsv, dir.c_str(), "pdd");
    if (last == MSG_FAIL) return MN_ZEL_RECOVER_PDD;
    if (last > r.highest_rev) r.highest_rev = last;
    ZelPddDrop(r.c);
    if (last < 0 && moved) return MN_ZEL_RECOVER_PDD;
    if (last < 0) return ZelPddReadNewest(r.c) == ZEL_PDD_BAD ? MN_ZEL_RECOVER_PDD : 0;
    std::string name = ZelRevName(dir.c_str(), last, "pdd");
    // The list is read whatever the state: a collection under repair must
    // keep every partition that opens.
    if (Opens(gsv, name) && ZelPddReadNewest(r.c) == ZEL_PDD_OK) return 0;
    if (!r.repair) return MN_ZEL_RECOVER_PDD;
    r.changed = true;
    ZelEngineRec* e = r.c->session->engine;
    if (ZelRecoverMvBadFile(e, name.c_str(), Morgue(r.c, name).c_str()) < 0 || Exists(name))
      return MN_ZEL_RECOVER_PDD;
    moved = true;
  }
}

// Every partition must open. 0 with the numbers kept in *keep.
int StepParts(Run& r, std::vector<long>* keep) {
  ZelEngineRec* e = r.c->session->engine;
  bool bad = false;
  for (ZelPddPart* p = r.c->parts; p; p = p->next) {
    long n = long(p->number);
    int rc = ZelRecoverCheckPart(r.c, n);
    if (rc == 0 || rc == kCardaDamaged) {
      // No carda indexes are made before the carda-index driver is
      // available; a damaged one would be deleted here.
      keep->push_back(n);
      continue;
    }
    bad = true;
    if (!r.repair) continue;
    r.changed = true;
    char base[256];
    ZelPddFullName(r.c, n, base);
    for (const char* ext : {".ddd", ".did"}) {
      std::string f = std::string(base) + ext;
      if (ZelRecoverMvBadFile(e, f.c_str(), Morgue(r.c, f).c_str()) < 0)
        return MN_ZEL_RECOVER_PARTS;
    }
  }
  return bad && !r.repair ? MN_ZEL_RECOVER_PARTS : 0;
}

// Writes the kept list as the next revision and installs it.
int Install(Run& r, const std::vector<long>& keep) {
  _GsvRec* gsv = Gsv(r.c);
  ZelPddDrop(r.c);
  if (r.c->revision < r.highest_rev) r.c->revision = int32_t(r.highest_rev);
  if (ZelPrepWritePdd(r.c, keep) < 0) return MN_ZEL_RECOVER_PDD;
  long next = r.highest_rev + 1 > ZEL_REV_MAX ? 1 : r.highest_rev + 1;
  std::string tmp = ZelIdxName(r.c, "pdd/temp.pdd");
  std::string name = ZelRevName(ZelIdxName(r.c, "pdd").c_str(), next, "pdd");
  if (!Exists(tmp) || IO_rename(gsv, tmp.c_str(), name.c_str()) < 0) return MN_ZEL_RECOVER_PDD;
  ZelPddTouchPdds(r.c);
  return 0;
}

int Steps(Run& r) {
  int rc = StepDirs(r);
  if (rc) return rc;
  if (ZelUtlCheckDiskSpace(r.c) < 0) return MSG_FAIL;
  int created = 0;
  if (ZelIdxChkDirs(r.c, r.repair ? 1 : 0, &created, r.repair ? 1 : 0) < 0)
    return MN_ZEL_RECOVER_DIRS;
  if (ZelUtlCheckPermissions(r.c) < 0) return MN_ZEL_RECOVER_PERMS;
  if ((rc = StepTrans(r)) != 0) return rc;
  if ((rc = StepRevisions(r, "wld", MN_ZEL_RECOVER_WLD)) != 0) return rc;
  if ((rc = StepRevisions(r, "abt", MN_ZEL_RECOVER_ABT)) != 0) return rc;
  if ((rc = StepPdd(r)) != 0) return rc;
  std::vector<long> keep;
  if ((rc = StepParts(r, &keep)) != 0) return rc;
  if (r.repair && r.changed && (rc = Install(r, keep)) != 0) return rc;
  if (r.repair && ZelIdxActivate(r.c) < 0) return MSG_FAIL;
  return 0;
}

std::string LockPath(ZelCollectionRec* c) { return ZelIdxName(c, "collectn.lck"); }

}  // namespace

int ZelRecoverCollection(ZelEngineRec* engine, ZelCollectionRec* coll, int check_only) {
  _GsvRec* gsv = engine->gsv;
  Run r{coll, !check_only && (coll->svc_level & ZEL_SVC_REPAIR) != 0};
  std::string lock = LockPath(coll);
  int wait = coll->mode ? coll->mode->lock_retry_count : 0;
  bool locked = IO_isdir(gsv, coll->path) &&
                ZelLockCallCB(coll, lock.c_str(), 0, ZEL_LOCK_CREATE) == 0 &&
                ZelLockCallCB(coll, lock.c_str(), wait, ZEL_LOCK_SET) == 0;
  if (!locked && IO_isdir(gsv, coll->path)) return MSG_FAIL;
  if (r.repair) MSG_message(gsv, MC_WARNING, MN_ZEL_RECOVER_START, coll->path);
  int rc = Steps(r);
  if (rc == 0 && r.repair && r.changed)
    MSG_message(gsv, MC_WARNING, MN_ZEL_RECOVER_REPAIRED, coll->path);
  if (rc != 0) {
    if (r.repair) {
      ZelIdxDeactivate(coll, ZEL_STATE_DOWN);
      MSG_message(gsv, MC_ERROR, MN_ZEL_RECOVER_DOWN, coll->path);
    } else if (rc != MSG_FAIL) {
      MSG_message(gsv, MC_ERROR, rc, coll->path);
    }
  }
  if (locked) ZelLockCallCB(coll, lock.c_str(), 0, ZEL_LOCK_RESET);
  // Readers notice the outcome by the changed dates.
  ZelPddDrop(coll);
  ZelPddTouchPdds(coll);
  return rc == 0 ? 0 : MSG_FAIL;
}

int ZelRecoverPddInstallError(ZelEngineRec* engine, ZelCollectionRec* coll) {
  MSG_message(engine->gsv, MC_ERROR, MN_ZEL_RECOVER_PDD_INSTALL, coll->path);
  return ZelRecoverCollection(engine, coll, 0);
}

int ZelRecoverIdxGoAway(ZelCollectionRec* coll, int detach) {
  int rc = ZelIdxGoAway(coll, detach);
  ZelPddDrop(coll);
  uint32_t base = uint32_t(coll->number > 0 ? coll->number - 1 : 0) << 24;
  if (PartSesDeleteRange(Gsv(coll), base, 1u << 24) < 0) rc = MSG_FAIL;
  return rc < 0 ? MSG_FAIL : 0;
}

// A partition's document data and word index must open, agree on the
// document count, and hold every byte their headers place in them: the
// count comes from the instance header alone, so a file cut short would
// otherwise pass and fail each search that reads its documents.
int ZelRecoverCheckPart(ZelCollectionRec* coll, long partition, bool quiet) {
  _GsvRec* gsv = Gsv(coll);
  char base[256];
  if (!ZelPddFullName(coll, partition, base)) return MSG_FAIL;
  VDB* ddd = nullptr;
  VDB* did = nullptr;
  if (!Opens(gsv, std::string(base) + ".ddd", &ddd, quiet)) return kPartDamaged;
  unsigned old = quiet ? MsgClassPushMask(gsv, 1u << MC_FATAL) : 0;
  bool whole = VDB_check_extent(gsv, ddd) == 0;
  if (quiet) MsgClassPushMask(gsv, old);
  long docs = whole ? DDD_count_docs(gsv, ddd) : -1, words = -1;
  VDB_destroy(gsv, ddd);
  if (docs < 0) return kPartDamaged;
  if (!Opens(gsv, std::string(base) + ".did", &did, quiet)) return kWordsDamaged;
  old = quiet ? MsgClassPushMask(gsv, 1u << MC_FATAL) : 0;
  int rc = VDB_check_extent(gsv, did);
  if (rc == 0) rc = FW_read_numdocs(gsv, did, &words);
  if (quiet) MsgClassPushMask(gsv, old);
  VDB_destroy(gsv, did);
  if (rc < 0 || (words >= 0 && words != docs)) return kWordsDamaged;
  return 0;
}

int ZelRecoverMvBadFile(ZelEngineRec* engine, const char* from, const char* to) {
  _GsvRec* gsv = engine->gsv;
  if (!Exists(from)) return 0;
  std::string dest = to;
  for (int i = 1; Exists(dest); i++) dest = std::string(to) + "." + std::to_string(i);
  std::string dir = dest.substr(0, dest.rfind('/'));
  if (!IO_isdir(gsv, dir.c_str()) && IO_mkdir(gsv, dir.c_str()) < 0) return MSG_FAIL;
  MSG_message(gsv, MC_WARNING, MN_ZEL_RECOVER_MOVED, from, dest.c_str());
  if (VCT_copy(gsv, dest.c_str(), from) < 0) return MSG_FAIL;
  return IO_sys()->unlink(from) == 0 ? 0 : MSG_FAIL;
}
