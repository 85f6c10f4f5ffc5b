// Opening and creating the index object.
//
// Open, in order: canonical name (an open collection of the same name is
// returned with 1); a new object; map files read their children; a
// collection number; the kind; the names of the layout; for collection
// directories: create when asked, the three style databases, the version
// test (no "_DBVERSION" text in style.pdd, or one beginning "zel10", makes
// kind 5), the policy modes, the gateway, the directory and about checks;
// then the partition descriptor (an unreadable one or a collection out of
// service gives 10, the open still succeeds) and the about records.
//
// Create: P and P/style are made when missing; when neither had to be made
// nothing more is done. The style files <root>.* of the style directory
// are copied as style.<ext> into a fresh directory of this creator's own,
// P/style.new.<pid>.<n>, which is renamed to P/style only when every copy
// succeeded and "ddd", "did" and "pdd" are among them. So a create that
// fails, or is killed, never leaves a half-filled P/style that a later
// create would take as done; on failure the directories this call made
// are removed again (P only while it holds no style), and a later create
// removes the folders of creators that are gone. Two processes creating
// one collection at once each copy into their own folder; the rename is
// atomic, so the first one's style stands and the other opens that
// collection, saying that another process created it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"

namespace fs = std::filesystem;

namespace {

const char kStyleNew[] = "style.new";
const char kDbVersion[] = "_DBVERSION";
const char kZel10[] = "zel10";

bool IsDir(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsFile(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Restores the existence cache's former setting on every exit.
struct ExistCache {
  _GsvRec* gsv;
  int was;
  explicit ExistCache(_GsvRec* g) : gsv(g), was(IO_isfile_cache(g, 1)) {}
  ~ExistCache() { IO_isfile_cache(gsv, was); }
};

void MakeReadOnly(ZelCollectionRec* c) {
  for (PolicyMode* m = c->modes; m; m = m->next) {
    m->read_only = 1;
    m->work_interval = -1;
    m->disk_free_interval = -1;
    m->maintenance_interval = -1;
    m->housekeeping_interval = -1;
  }
}

// Copies <src>/<root>.* to <dst>/style.<ext>; *copied counts the files
// and *have gets bit 1 ddd, 2 did, 4 pdd.
int CopyStyle(_GsvRec* gsv, const std::string& src, const std::string& dst, int* copied,
              int* have) {
  std::string root = fs::path(src).filename().string();
  DIR* d = IO_sys()->opendir(src.c_str());
  if (!d) return MSG_FAIL;
  int rc = 0;
  while (struct dirent* ent = IO_sys()->readdir(d)) {
    std::string f = ent->d_name;
    if (f.size() <= root.size() + 1 || f.compare(0, root.size(), root) != 0 ||
        f[root.size()] != '.')
      continue;
    std::string from = src + "/" + f;
    if (!IO_sys_isreg(from.c_str())) continue;
    std::string ext = f.substr(root.size() + 1);
    std::string to = dst + "/style." + ext;
    if (VCT_copy(gsv, to.c_str(), from.c_str()) < 0) {
      rc = MSG_FAIL;
      break;
    }
    (*copied)++;
    std::string e4 = ext.substr(0, 4);
    if (strcasecmp(e4.c_str(), "ddd") == 0) *have |= 1;
    if (strcasecmp(e4.c_str(), "did") == 0) *have |= 2;
    if (strcasecmp(e4.c_str(), "pdd") == 0) *have |= 4;
  }
  IO_sys()->closedir(d);
  return rc;
}

// Removes `path` and all it holds, silently. The name is taken as it
// stands: a collection folder named like a pattern ("c[1]") must never take
// the folders it would match ("c1") with it.
void RemoveTree(_GsvRec*, const std::string& path) { IO_sys_remove(path.c_str()); }

int CreateFail(_GsvRec* gsv, ZelCollectionRec* c, bool made_p, const std::string& tmp) {
  if (!tmp.empty()) RemoveTree(gsv, tmp);
  // P is ours to remove only while no other creator has put a style in it.
  if (made_p && !IsDir(ZelIdxName(c, "style"))) RemoveTree(gsv, c->path);
  return MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_CREATE, c->path);
}

// The creator's own folder for the copies: "style.new.<pid>.<n>", so that
// creators in other processes (or threads) never share one.
std::string OwnStyleNew(ZelCollectionRec* c) {
  static std::atomic<unsigned> n{0};
  return ZelIdxName(c, kStyleNew) + "." + std::to_string(long(getpid())) + "." +
         std::to_string(n.fetch_add(1));
}

// Removes the copy folders that creators killed on the way left behind:
// "style.new", and "style.new.<pid>.<n>" of a process that is gone.
void RemoveDeadStyleNew(_GsvRec* gsv, ZelCollectionRec* c) {
  DIR* d = IO_sys()->opendir(c->path);
  if (!d) return;
  std::vector<std::string> dead;
  const size_t k = strlen(kStyleNew);
  while (struct dirent* ent = IO_sys()->readdir(d)) {
    const char* n = ent->d_name;
    if (strncmp(n, kStyleNew, k) != 0 || (n[k] != 0 && n[k] != '.')) continue;
    long pid = n[k] ? atol(n + k + 1) : 0;
    if (pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno == ESRCH))
      dead.push_back(std::string(c->path) + "/" + n);
  }
  IO_sys()->closedir(d);
  for (const std::string& p : dead) RemoveTree(gsv, p);
}

int Create(ZelCollectionRec* c, const char* style_dir) {
  ZelEngineRec* e = c->session->engine;
  _GsvRec* gsv = e->gsv;
  std::string style = ZelIdxName(c, "style"), tmp = OwnStyleNew(c);
  bool made_p = false;
  if (!IsDir(c->path)) {
    // Another process may make it at the same moment: then it is there.
    if (IO_sys()->mkdir(c->path, mode_t(0777 & ~UTL_task_cmask(gsv))) == 0)
      made_p = true;
    else if (errno != EEXIST || !IsDir(c->path))
      return MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_CREATE, c->path);
  } else if (IsDir(style)) {
    return 0;
  }
  std::string src =
      style_dir && *style_dir ? style_dir : std::string(e->home ? e->home : ".") + "/style";
  if (!IsDir(src)) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_STYLE_MISSING, src.c_str());
    return CreateFail(gsv, c, made_p, "");
  }
  RemoveDeadStyleNew(gsv, c);
  if (IO_mkdir(gsv, tmp.c_str()) < 0 || STEP_at(StepSite::ZEL_CREATE_DIRS))
    return CreateFail(gsv, c, made_p, tmp);
  int copied = 0, have = 0;
  if (CopyStyle(gsv, src, tmp, &copied, &have) < 0) return CreateFail(gsv, c, made_p, tmp);
  if (copied && have != 7) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_STYLE_INCOMPLETE, src.c_str());
    return CreateFail(gsv, c, made_p, tmp);
  }
  if (STEP_at(StepSite::ZEL_CREATE_COPIED)) return CreateFail(gsv, c, made_p, tmp);
  // The copies' names are durable before the folder takes its name: a
  // "style" folder that a power loss left without its files would make
  // the collection one that neither opens nor is made again.
  if (IO_sys_sync_dir(tmp.c_str()) != 0) {
    MSG_perror(gsv, tmp.c_str(), 0);
    return CreateFail(gsv, c, made_p, tmp);
  }
  if (IO_sys()->rename(tmp.c_str(), style.c_str()) != 0) {
    // Another creator put its style in place first: its collection is
    // opened, with the message that says so.
    if ((errno == ENOTEMPTY || errno == EEXIST) && IsDir(style)) {
      RemoveTree(gsv, tmp);
      MSG_message(gsv, MC_INFO, MN_ZEL_COLL_CREATED_ELSEWHERE, c->path);
      return 0;
    }
    MSG_message(gsv, MC_ERROR, MN_IO_RENAME, tmp.c_str(), style.c_str());
    return CreateFail(gsv, c, made_p, tmp);
  }
  if (IO_sys_sync_parent(style.c_str()) != 0) return MSG_perror(gsv, style.c_str(), 0), MSG_FAIL;
  if (STEP_at(StepSite::ZEL_CREATE_STYLE)) return MSG_FAIL;
  c->style_copied = copied ? 1 : 0;
  return 0;
}

// Opens a style database, reporting `msg` on failure. The class is
// recorded by its path for as long as the collection holds it, so that
// the databases made on the style (the partition descriptors read at
// every refresh, the partitions' tables) share it instead of reading the
// descriptor again. A path already recorded is left as it is.
int OpenStyle(ZelCollectionRec* c, const char* ext, VDB** out, int msg) {
  _GsvRec* gsv = c->session->engine->gsv;
  char name[256];
  if (ZelIdxStyleFile(c, ext, name) < 0 || VDB_open_class(gsv, out, name) < 0 || !*out)
    return MSG_message(gsv, MC_ERROR, msg, c->path);
  if (!VDBu_reference_byname(gsv, VDB_path(gsv, *out)))
    VDBu_record_byname(gsv, VDB_path(gsv, *out), *out);
  return 0;
}

// The version test: kind 5 for no "_DBVERSION" text or one that begins
// "zel10" (any case).
int ReadVersion(ZelCollectionRec* c) {
  _GsvRec* gsv = c->session->engine->gsv;
  unsigned old = MsgClassPushMask(gsv, 1);
  int unique = VdbSegmentsUnique(gsv, c->style_ddd, c->style_did);
  MsgClassPushMask(gsv, old);
  char version[65] = {};
  if (unique < 0) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_STYLE_SEGMENTS, c->path);
  } else if (VDBN_id_quiet(gsv, c->style_pdd, kDbVersion) >= 0) {
    int fid = VDBN_id_quiet(gsv, c->style_pdd, kDbVersion);
    if (VDBF_read_printed(gsv, c->style_pdd, fid, 0, version, 64, 0) < 0)
      return MSG_message(gsv, MC_ERROR, MN_ZEL_STYLE_PDD, c->path);
  }
  c->fwcount = VDBN_id_quiet(gsv, c->style_did, "FWCOUNT") >= 0;
  if (!*version || strncasecmp(version, kZel10, 5) == 0) c->kind = ZEL_KIND_ZEL10;
  c->access = c->kind;
  return 0;
}

// Step 9g: the mode of the open record, or DEFAULT.
int SelectMode(ZelCollectionRec* c, const char* name) {
  PolicyMode* m = nullptr;
  if (ZelIdxFindMode(c, name && *name ? name : kZelModeDefault, &m, 1) < 0) return MSG_FAIL;
  if (c->kind == ZEL_KIND_ZEL10 && name && *name && m->builtin && !m->read_only &&
      strcasecmp(m->name, kZelModeZel10) != 0)
    ZelIdxFindMode(c, kZelModeZel10, &m, 1);
  c->mode = m;
  return 0;
}

// The about check at open: a first about file when there is none. 0 or -2.
int AboutCheck(ZelCollectionRec* c) {
  char name[IO_PATH_SIZE];
  if (ZelIdxAboutLastName(c, name) < 0) return MSG_FAIL;
  if (*name || c->mode->read_only) return 0;
  return ZelIdxAboutSubmit(c, 0, nullptr, 1);
}

// Step 9 for kinds 1 and 5. The open result (0 or 14) or -2.
int OpenDirectory(ZelCollectionRec* c, const _ZelCollectionOpenArg* arg, const char* style_dir,
                  int create) {
  ZelSessionRec* s = c->session;
  if (create && Create(c, style_dir) < 0) return MSG_FAIL;
  if (OpenStyle(c, "ddd", &c->style_ddd, MN_ZEL_STYLE_DDD) < 0 ||
      OpenStyle(c, "did", &c->style_did, MN_ZEL_STYLE_DID) < 0 ||
      OpenStyle(c, "pdd", &c->style_pdd, MN_ZEL_STYLE_PDD) < 0 || ReadVersion(c) < 0)
    return MSG_FAIL;
  if (ZelIdxLoadModes(c) < 0 || SelectMode(c, arg ? arg->mode : nullptr) < 0) return MSG_FAIL;
  char vgw[256];
  int result = 0;
  if (ZelIdxStyleFile(c, "vgw", vgw) < 0) return MSG_FAIL;
  int rc = VgwSessionNew(s, &c->vgw_session, vgw, nullptr, c, 1);
  if (rc < 0) return MSG_FAIL;
  if (rc == ZEL_OPEN_STUB) result = ZEL_OPEN_STUB;
  if (c->vgw_session) VgwTableNew(s->engine->gsv, c->vgw_session, &c->vgw_table, "DOCUMENTS");
  ZelIdxSchemaLoad(c, c->style_ddd, nullptr, 0);
  if (c->read_only) MakeReadOnly(c);
  bool may_create = create && !c->mode->read_only;
  if (ZelIdxChkDirs(c, may_create, nullptr, c->svc_level != ZEL_SVC_SEARCH) < 0) return MSG_FAIL;
  // A first about file that cannot be made (its name taken by a folder,
  // say) is reported by the writer; as with one that does not load, the
  // collection opens without about records.
  AboutCheck(c);
  return result;
}

// Steps 6 and 7: the kind and the names of the layout.
int Kind(ZelCollectionRec* c, int create) {
  _GsvRec* gsv = c->session->engine->gsv;
  std::string pdd;
  if (IsDir(c->path) && zelIdxIsOldIndex(c->path)) {
    c->kind = ZEL_KIND_OLDFT;
    pdd = std::string(c->path) + "/partind.pdd";
  } else if (IsFile(c->path)) {
    if (zelIdxPrefsDescriptor(gsv, c->path, &pdd, 1) < 0) return MSG_FAIL;
    c->kind = ZEL_KIND_PREFS;
  } else if (!IsDir(c->path) && !create) {
    return MSG_message(gsv, MC_ERROR, MN_ZEL_COLL_MISSING, c->path);
  } else {
    c->kind = ZEL_KIND_DIR;
  }
  c->access = c->kind;
  if (c->kind == ZEL_KIND_PREFS || c->kind == ZEL_KIND_OLDFT) {
    c->read_only = 1;
    c->pdd_name = ZelStrDup(gsv, pdd.c_str());
    std::string dir = fs::path(pdd).parent_path().string();
    c->pdd_dir = ZelStrDup(gsv, dir.c_str());
  } else {
    c->pdd_dir = ZelStrDup(gsv, ZelIdxName(c, "parts").c_str());
  }
  if (!c->pdd_dir) return MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, c->path);
  return 0;
}

// Step 2: a new object linked into the engine and the session.
ZelCollectionRec* New(ZelSessionRec* s, const char* given, const std::string& canon,
                      const _ZelCollectionOpenArg* arg) {
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  auto* c =
      static_cast<ZelCollectionRec*>(ZelObjAllocX(gsv, sizeof(ZelCollectionRec), ZEL_H_COLLECTION));
  if (!c) return nullptr;
  c->session = s;
  c->stop_mtime_ns = -1;
  c->pdd_stamp_ns = -1;
  c->svc_level = ZEL_SVC_SEARCH;
  c->use_count = 1;
  c->open_ms = NowMs();
  c->next_open = e->open_colls;
  e->open_colls = c;
  c->given_path = ZelStrDup(gsv, given);
  c->path = ZelStrDup(gsv, canon.c_str());
  std::string root = fs::path(canon).stem().string();
  c->name = ZelStrDup(gsv, root.empty() ? canon.c_str() : root.c_str());
  if (arg) {
    c->appdata = arg->appdata;
    c->status_cb = arg->state_cb;
    c->status_arg = arg->state_arg;
    c->status_mask = arg->cb_mask ? arg->cb_mask : uint16_t(ZEL_CB_DEFAULT);
    c->cb2 = arg->cb2;
    c->cb2_arg = arg->cb2_arg;
    c->cb3 = arg->cb3;
    c->cb3_arg = arg->cb3_arg;
  } else {
    c->status_mask = ZEL_CB_DEFAULT;
  }
  if (ZelArrayAppendX(gsv, &e->coll_array, c) < 0 ||
      ZelArrayAppendX(gsv, &s->opened_colls, c) < 0 || !c->given_path || !c->path || !c->name) {
    ZelIdxClose(c);
    return nullptr;
  }
  return c;
}

// Kinds 2 and 4 have no style: the document database of their first
// partition stands in for it (kept open in the style slot, since the
// schema names its fields). Without partitions there is no schema.
void ForeignSchema(ZelCollectionRec* c) {
  _GsvRec* gsv = c->session->engine->gsv;
  if (!c->parts || !c->parts->path) return;
  std::string ddd = std::string(c->parts->path) + ".ddd";
  unsigned old = MsgClassPushMask(gsv, 1);
  int rc = VDB_open(gsv, &c->style_ddd, ddd.c_str(), 0);
  MsgClassPushMask(gsv, old);
  if (rc < 0 || !c->style_ddd) {
    c->style_ddd = nullptr;
    return;
  }
  ZelIdxSchemaLoad(c, c->style_ddd, nullptr, 0);
}

int OpenRest(ZelCollectionRec* c, const _ZelCollectionOpenArg* arg, const char* style_dir,
             int create, bool map, const std::string& map_file) {
  ZelEngineRec* e = c->session->engine;
  if (map) {
    c->kind = c->access = ZEL_KIND_MAP;
    c->read_only = 1;
    if (ZelIdxInitBuiltinModes(c) < 0 || SelectMode(c, nullptr) < 0) return MSG_FAIL;
    MakeReadOnly(c);
    return zelIdxMapFileParse(c, map_file.c_str());
  }
  if (zelIdxNumber(e, c) < 0 || Kind(c, create) < 0) return MSG_FAIL;
  int result = 0;
  if (c->kind == ZEL_KIND_DIR) {
    result = OpenDirectory(c, arg, style_dir, create);
    if (result < 0) return MSG_FAIL;
  } else {
    if (ZelIdxInitBuiltinModes(c) < 0 || SelectMode(c, arg ? arg->mode : nullptr) < 0)
      return MSG_FAIL;
    MakeReadOnly(c);
  }
  _GsvRec* gsv = e->gsv;
  if (!PartPkgGet(gsv) && PartPkgInit(gsv, nullptr) < 0) return MSG_FAIL;
  if (ZelPddRefresh(c) != ZEL_PDD_OK) result = ZEL_OPEN_DOWN;
  if (c->kind != ZEL_KIND_DIR && c->kind != ZEL_KIND_ZEL10) ForeignSchema(c);
  // The about records are only shown: an about file that does not load is
  // reported by its reader and leaves the collection without them, still
  // searched, and open to the repair that replaces the file.
  ZelIdxAboutLoad(c);
  return result;
}

}  // namespace

int ZelIdxOpen(ZelSessionRec* s, ZelCollectionRec** out, const _ZelCollectionOpenArg* arg,
               const char* style_dir, int create) {
  ZelEngineRec* e = s->engine;
  _GsvRec* gsv = e->gsv;
  *out = nullptr;
  if (!arg || !arg->path || !*arg->path) return MSG_FAIL;
  // The path in the engine's characters (the session's map imports it).
  auto* cmap = static_cast<VduCharMap*>(s->charmap);
  char* imported = cmap ? VduStrImport(gsv, cmap, arg->path) : VduStrCpy(gsv, arg->path);
  if (!imported) return MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, arg->path);
  std::string path = imported;
  VduStrFree(gsv, imported);
  const char* given = path.c_str();
  bool map = ZelIdxIsMapFile(given);
  std::string file = map && given[0] == '@' ? given + 1 : given;
  std::string canon = ZelIdxCanonical(file.c_str());
  if (canon.empty() || canon.size() > ZEL_PATH_MAX)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_PATH_LONG, int(ZEL_PATH_MAX));
  if (map) canon = "@" + canon;
  if (ZelCollectionRec* open = ZelIdxFindOpen(e, canon.c_str())) {
    *out = open;
    return ZEL_OPEN_ALREADY;
  }
  ZelCollectionRec* c = New(s, given, canon, arg);
  if (!c) return MSG_FAIL;
  ExistCache cache(gsv);
  int rc = OpenRest(c, arg, style_dir, create, map, canon.substr(map ? 1 : 0));
  if (rc < 0) {
    ZelIdxClose(c);
    return MSG_FAIL;
  }
  *out = c;
  return rc;
}
