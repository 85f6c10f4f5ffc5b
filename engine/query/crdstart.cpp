// The session's cardas: start-up (system set, user set, edit layers),
// shutdown, and the rebuild of a user set whose stamps no longer match the
// system set.
//
// The rebuild never puts the user's set at risk: the system set is copied
// under a temporary name, the user's checkpoint is loaded into the copy,
// and only then is the copy renamed over the user set (the old one kept as
// "<name>.old" until the rename is done).  When the checkpoint cannot be
// loaded the user set stays as it was, and the session runs without the
// system set.  A user set with no cardas of its own (a new one) needs no
// checkpoint: it becomes the copy of the system set.
//
// Checkpoints are the sets' outlines ("<set>.sbk" / ".ubk"), written when
// an edit layer is pushed; the outline package installs the writer and
// the loader.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/query/crd_int.h"
#include "engine/query/crdtdb.h"
#include "engine/storage/vdb.h"

namespace {

CrdCheckpointLoadFn g_ckpload = nullptr;
CrdCheckpointWriteFn g_ckpwrite = nullptr;

constexpr uint32_t kSystemOpen = CRDS_SYSTEM;
constexpr uint32_t kUserOpen = CRDS_USER | CRDS_LEVELS | CRDS_WRITE | CRDS_CREATE;
constexpr uint32_t kSystemLayer = CRDS_PROTECT | CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE;  // 0x292
constexpr uint32_t kUserLayer = CRDS_LEVELS | CRDS_USER | CRDS_CREATE;                     // 0xA2
constexpr uint32_t kUserOverSystem = CRDS_LEVELS | CRDS_SYSTEM | CRDS_CREATE;              // 0x92

int OpenSystem(_GsvRec* gsv, CrdCtx* c, const char* path) {
  char name[IO_PATH_SIZE];
  const char* n = CrdSetName(gsv, 16, path, name);
  CrdStore* s = nullptr;
  if (!n || CRDtdb_create(gsv, &s, n, kSystemOpen, 0) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_SYSOPEN, n ? n : path), MSG_FAIL;
  c->sysset = c->current = s;
  CRD_getinfo(gsv, s, CRDI_STAMP_MAJ, &c->sysMaj);
  CRD_getinfo(gsv, s, CRDI_STAMP_MIN, &c->sysMin);
  return 0;
}

// The user's own cardas: made or changed by the user (negative levels,
// saved levels).
bool HasOwnCardas(_GsvRec* gsv, CrdStore* s) {
  auto own = [](_GsvRec* g, CrdTopHandle h, void*) -> int {
    return (int16_t)CRD_sugar_int(g, h, CRDA_LEVEL) < 0 || CRD_sugar_int(g, h, CRDA_SAVLEV) != 0;
  };
  return CRD_iterate(gsv, s, 3, own, nullptr) != 0;
}

// 0 matching, 2 major differs, 1 minor differs, -2 failure.  *own: the
// set closed for a mismatch held cardas of the user's own.
int OpenUser(_GsvRec* gsv, CrdCtx* c, const std::string& name, bool silent, bool* own = nullptr) {
  CrdStore* s = nullptr;
  if (CRDtdb_create(gsv, &s, name.c_str(), kUserOpen, 0) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CRD_USROPEN, name.c_str()), MSG_FAIL;
  c->usrset = c->current = s;
  CRD_getinfo(gsv, s, CRDI_STAMP_MAJ, &c->usrMaj);
  CRD_getinfo(gsv, s, CRDI_STAMP_MIN, &c->usrMin);
  if (!c->sysset) return 0;
  int mismatch = c->usrMaj != c->sysMaj ? 2 : c->usrMin != c->sysMin ? 1 : 0;
  if (!mismatch) return 0;
  if (!silent)
    MSG_message(gsv, MC_WARNING, mismatch == 2 ? MN_CRD_STAMP_MAJ : MN_CRD_STAMP_MIN, name.c_str());
  if (!silent && mismatch == 1) return mismatch;
  if (own) *own = HasOwnCardas(gsv, s);
  CRDtdb_destroy(gsv, s);
  c->usrset = nullptr;
  c->current = c->sysset;
  return mismatch;
}

// The copy of the system set as the new user set, under tmp, with the
// user's checkpoint loaded into it.  A user set without cardas of its own
// needs no checkpoint.
int BuildCopy(_GsvRec* gsv, CrdCtx* c, const std::string& tmp, const std::string& ckp, bool own) {
  CrdStore* copy = nullptr;
  if (CRDtdb_copy(gsv, &copy, c->sysset, tmp.c_str()) < 0) return MSG_FAIL;
  copy->flags |= CRDS_NOCOUNTDOWN;
  int rc = 0;
  if (own || IO_isfile(gsv, ckp.c_str()) > 0) {
    MSG_message(gsv, MC_INFO, MN_CRD_REBUILD_LOAD, ckp.c_str());
    rc = g_ckpload ? g_ckpload(gsv, copy, ckp.c_str()) : MSG_FAIL;
  }
  if (rc >= 0) rc = CRDtdb_commit(gsv, copy, 0);
  if (CRDtdb_destroy(gsv, copy) < 0) rc = MSG_FAIL;
  return rc;
}

int RebuildUser(_GsvRec* gsv, CrdCtx* c, const std::string& name, bool own) {
  MSG_message(gsv, MC_INFO, MN_CRD_REBUILD);
  std::string tmp = name + ".new", old = name + ".old";
  std::string ckp = name.substr(0, name.size() - 3) + "ubk";
  IO_sys()->unlink(tmp.c_str());
  if (BuildCopy(gsv, c, tmp, ckp, own) < 0) {
    IO_sys()->unlink(tmp.c_str());
    return MSG_FAIL;
  }
  IO_sys()->unlink(old.c_str());
  if (IO_rename(gsv, name.c_str(), old.c_str()) < 0) return MSG_FAIL;
  if (IO_rename(gsv, tmp.c_str(), name.c_str()) < 0) {
    IO_rename(gsv, old.c_str(), name.c_str());
    return MSG_FAIL;
  }
  IO_sys()->unlink(old.c_str());
  MSG_message(gsv, MC_INFO, MN_CRD_REBUILD_DONE);
  return 0;
}

std::string UserName(_GsvRec* gsv, const char* path) {
  char name[IO_PATH_SIZE];
  const char* dot = std::strrchr(path, '.');
  const char* slash = std::strrchr(path, '/');
  if (dot && (!slash || dot > slash)) return path;
  CrdV3SetName(gsv, 32, path, name);
  return name;
}

int StartUser(_GsvRec* gsv, CrdCtx* c, const char* path) {
  std::string name = UserName(gsv, path);
  bool own = false;
  int rc = OpenUser(gsv, c, name, true, &own);
  if (rc <= 0) return rc;
  if (RebuildUser(gsv, c, name, own) < 0) {
    // the user's own set is kept; the system set goes for this session
  }
  rc = OpenUser(gsv, c, name, false);
  if (rc == 2 && !c->usrset) {
    rc = OpenUser(gsv, c, name, true);
    if (c->sysset) {
      CRDtdb_destroy(gsv, c->sysset);
      c->sysset = nullptr;
    }
    if (rc < 0) return rc;
    if (!c->usrset) {
      CrdStore* s = nullptr;
      if (CRDtdb_create(gsv, &s, name.c_str(), kUserOpen, 1) < 0) return MSG_FAIL;
      c->usrset = c->current = s;
    }
  }
  return rc < 0 ? rc : 0;
}

int MakeLayers(_GsvRec* gsv, CrdCtx* c) {
  if (c->sysset && CRDted_create(gsv, &c->sysedit, c->sysset, kSystemLayer) < 0) return MSG_FAIL;
  if (c->usrset) return CRDted_create(gsv, &c->usredit, c->usrset, kUserLayer);
  return CRDted_create(gsv, &c->usredit, c->sysset, kUserOverSystem);
}

}  // namespace

void CRD_set_checkpoint_loader(CrdCheckpointLoadFn fn) { g_ckpload = fn; }
void CRD_set_checkpoint_writer(CrdCheckpointWriteFn fn) { g_ckpwrite = fn; }

int CRD_checkpoint(_GsvRec* gsv, CrdStore* set) {
  CrdCtx* c = crd_ctx(gsv);
  if (!set && c) set = c->current;
  if (!set || !CRDtdb_getstd(set) || !g_ckpwrite) return 0;
  long dummy = 0;
  const char* name = nullptr;
  if (CRD_getinfo(gsv, set, CRDI_CKPNAME, &dummy, &name) < 0 || !name || !*name) return MSG_FAIL;
  return g_ckpwrite(gsv, set, name, (set->flags & CRDS_USER) != 0);
}

int CRD_generic_startup(_GsvRec* gsv, const char* systemPath, const char* userPath) {
  if (CRD_initialize(gsv) < 0) return MSG_FAIL;
  CrdCtx* c = crd_ctx(gsv);
  c->syspath = systemPath ? systemPath : "";
  c->usrpath = userPath ? userPath : "";
  int rc = 0;
  if (systemPath && *systemPath) rc = OpenSystem(gsv, c, systemPath);
  if (rc >= 0 && userPath && *userPath) rc = StartUser(gsv, c, userPath);
  if (rc >= 0 && !c->sysset && !c->usrset) {
    rc = CRDtdb_create_empty(gsv, &c->usrset, CRDS_USER);
    c->current = c->usrset;
  }
  if (rc >= 0) rc = MakeLayers(gsv, c);
  if (rc < 0) {
    CRD_generic_shutdown(gsv);
    return MSG_FAIL;
  }
  return 0;
}

void CRD_generic_shutdown(_GsvRec* gsv) {
  CrdCtx* c = crd_ctx(gsv);
  if (!c) return;
  if (c->usredit) CRDted_destroy(gsv, c->usredit);
  if (c->sysedit) CRDted_destroy(gsv, c->sysedit);
  if (c->usrset) CRDtdb_destroy(gsv, c->usrset);
  if (c->sysset) CRDtdb_destroy(gsv, c->sysset);
  c->usredit = c->sysedit = c->usrset = c->sysset = c->current = nullptr;
}
