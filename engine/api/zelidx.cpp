// The index object: names of the collection layout, identity of open
// collections, collection numbers, directory checks, the collection test,
// service levels and close.
//
// Identity: two paths name the same collection when their canonical names
// (absolute, symbolic links resolved) are equal byte for byte. On this
// platform "/d/News" and "/d/news" are two collections.
//
// Collection numbers: an engine keeps a 128-bit map; collection n owns the
// document ids ((n - 1) << 24) + 1 .. and frees its number at close.
//
// Close: children of a virtual collection close after it, last first, and
// only while they are still open. A collection's partitions, style
// databases, gateway, schema, modes and about records go with it. A close
// asked from inside an application callback (a service or search of the
// engine may be using the collection at that moment) waits on the
// engine's deferred-free list: the handle is refused from then on, the
// service passes it by, a new open of its path makes a new object, and
// the next service call or free outside callbacks closes it.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/config/cdb.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/storage/vdb.h"

namespace fs = std::filesystem;

namespace {

bool IsDir(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsFile(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Unlink(ZelEngineRec* e, ZelCollectionRec* coll) {
  for (ZelCollectionRec** p = &e->open_colls; *p; p = &(*p)->next_open)
    if (*p == coll) {
      *p = coll->next_open;
      break;
    }
  coll->next_open = nullptr;
  _GsvRec* gsv = e->gsv;
  ZelArrayDeleteX(gsv, &e->coll_array, coll);
  for (ZelSessionRec* s = e->sessions; s; s = s->next) {
    ZelArrayDeleteX(gsv, &s->opened_colls, coll);
    while (ZelArrayDeleteX(gsv, &s->collections, coll) == 0) {
    }
  }
}

void FreeNumber(ZelEngineRec* e, ZelCollectionRec* coll) {
  int n = coll->number - 1;
  if (n >= 0 && n < ZEL_MAX_COLLS) e->coll_numbers[n / 32] &= ~(1u << (n % 32));
  coll->number = 0;
}

void Release(ZelEngineRec* e, ZelCollectionRec* coll) {
  _GsvRec* gsv = e->gsv;
  ZelPddDrop(coll);
  if (coll->vgw_table) VgwTableFree(gsv, coll->vgw_table);
  if (coll->vgw_session) VgwSessionFree(gsv, coll->vgw_session);
  coll->vgw_table = nullptr;
  coll->vgw_session = nullptr;
  ZelIdxSchemaFree(coll);
  for (VDB** db : {&coll->style_ddd, &coll->style_did, &coll->style_pdd})
    if (*db) {
      VDB_close(gsv, *db, 0);
      *db = nullptr;
    }
  ZelIdxFreeModes(coll);
  ZelIdxAboutFree(coll);
  ZelArrayFree(gsv, &coll->members);
  FreeNumber(e, coll);
  for (char* s : {coll->path, coll->given_path, coll->name, coll->pdd_dir, coll->pdd_name,
                  coll->pdd_rev_name, coll->about_name, coll->about_pending})
    ZelStrFree(gsv, s);
  ZelObjFreeX(gsv, coll);
}

}  // namespace

std::string ZelIdxName(const ZelCollectionRec* coll, const char* name) {
  return std::string(coll->path ? coll->path : ".") + "/" + name;
}

int ZelIdxStyleFile(const ZelCollectionRec* coll, const char* ext, char* buf) {
  std::string p = ZelIdxName(coll, "style/style.") + ext;
  if (p.size() > ZEL_NAME_MAX) return MSG_FAIL;
  memcpy(buf, p.c_str(), p.size() + 1);
  return 0;
}

bool ZelIdxIsMapFile(const char* path) {
  if (!path || !*path) return false;
  if (path[0] == '@') return true;
  size_t n = strlen(path);
  const char* ext = n >= 3 ? path + n - 3 : "";
  if (strcasecmp(ext, "clm") != 0) return false;
  return n == 3 || path[n - 4] == '.' || path[n - 4] == '/';
}

std::string ZelIdxCanonical(const char* path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::string();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

ZelCollectionRec* ZelIdxFindOpen(ZelEngineRec* engine, const char* name) {
  for (ZelCollectionRec* c = engine->open_colls; c; c = c->next_open)
    if (c->path && !c->closing && strcmp(c->path, name) == 0) return c;
  return nullptr;
}

int ZelIdxDirectory(_GsvRec* gsv, const char* path, int create, int* created) {
  if (created) *created = 0;
  if (IsDir(path)) return 0;
  if (!create) return MSG_FAIL;
  // Another process opening the collection may make it at the same
  // moment: a folder that is there then is taken as it is.
  if (IO_sys()->mkdir(path, mode_t(0777 & ~UTL_task_cmask(gsv))) != 0) {
    if (errno == EEXIST && IsDir(path)) return 0;
    return IO_mkdir(gsv, path) < 0 ? MSG_FAIL : 0;  // reports the cause
  }
  if (created) *created = 1;
  return 0;
}

int ZelIdxChkDirs(ZelCollectionRec* coll, int create, int* created, int service) {
  _GsvRec* gsv = coll->session->engine->gsv;
  bool ro = coll->mode && coll->mode->read_only;
  if (created) *created = 0;
  auto check = [&](const char* d, bool may) {
    std::string p = ZelIdxName(coll, d);
    int made = 0;
    if (ZelIdxDirectory(gsv, p.c_str(), may, &made) < 0) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_DIR_MISSING, p.c_str());
      return false;
    }
    if (made && created) *created = 1;
    return true;
  };
  if ((create || service) && !ro)
    for (const char* d : {"trans", "work", "morgue", "temp", "cardaidx"})
      if (!check(d, create || service)) return MSG_FAIL;
  for (const char* d : {"pdd", "parts", "assists"})
    if (!check(d, create != 0)) return MSG_FAIL;
  return 0;
}

int ZelIdxTest(ZelEngineRec* engine, const char* path) {
  _GsvRec* gsv = engine->gsv;
  if (!path || !*path) return MSG_FAIL;
  if (ZelIdxIsMapFile(path)) return IsFile(path[0] == '@' ? path + 1 : path) ? 0 : MSG_FAIL;
  if (IsFile(path)) {
    std::string desc;
    return zelIdxPrefsDescriptor(gsv, path, &desc, 0);
  }
  if (!IsDir(path)) return MSG_FAIL;
  if (zelIdxIsOldIndex(path)) return 0;
  std::string p(path);
  for (const char* d : {"/style", "/pdd", "/parts"})
    if (!IsDir(p + d)) return MSG_FAIL;
  for (const char* f : {"/style/style.ddd", "/style/style.did", "/style/style.pdd"})
    if (!IsFile(p + f)) return MSG_FAIL;
  return 0;
}

int ZelIdxSetSvcLevel(ZelCollectionRec* coll, int level) {
  if (level == 0) level = ZEL_SVC_SEARCH;
  if (level != ZEL_SVC_SEARCH && (coll->read_only || (coll->mode && coll->mode->read_only)))
    level = ZEL_SVC_SEARCH;
  if (level == coll->svc_level) return 0;
  bool leaving = coll->svc_level == ZEL_SVC_SEARCH;
  if (leaving && coll->kind != ZEL_KIND_MAP &&
      ZelIdxChkDirs(coll, (level & ZEL_SVC_REPAIR) != 0, nullptr, 1) < 0)
    return MSG_FAIL;
  coll->svc_level = uint16_t(level);
  if (level != ZEL_SVC_SEARCH) {
    coll->svc_stamp = 0;
    ZelServiceRequest(coll->session->engine, 0);
  }
  return 0;
}

int ZelIdxClose(ZelCollectionRec* coll) {
  ZelEngineRec* e = coll->session->engine;
  bool listed = false;
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open) listed |= c == coll;
  if (!listed || coll->closing) return ZEL_ERR_NOTOWNED;
  coll->closing = 1;
  ZelIdxGoAway(coll, 1);
  ZelPddDrop(coll);
  ZelPddSpanWLDrop(coll);
  Unlink(e, coll);
  if (coll->use_count) coll->use_count--;
  // A child that was open before the virtual collection took it is held,
  // not owned: the hold is given back and the child stays open.
  for (int i = int(coll->members.count) - 1; i >= 0; i--) {
    auto* child = static_cast<ZelCollectionRec*>(coll->members.items[i]);
    bool open = false;
    for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open) open |= c == child;
    if (open && child->use_count > 1)
      child->use_count--;
    else if (open)
      ZelIdxClose(child);
  }
  // No virtual collection keeps a closed collection among its children.
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open)
    if (c->kind == ZEL_KIND_MAP)
      while (ZelArrayDeleteX(e->gsv, &c->members, coll) == 0) {
      }
  Release(e, coll);
  return 0;
}

int ZelIdxCloseDeferred(ZelCollectionRec* coll) {
  ZelEngineRec* e = coll->session->engine;
  bool listed = false;
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open) listed |= c == coll;
  if (!listed || coll->closing) return ZEL_ERR_NOTOWNED;
  if (ZelSysFreeListAppend(e, coll) != 0) return ZEL_ERR_HANDLE;
  coll->closing = ZEL_CLOSE_DEFERRED;
  return 0;
}

int zelIdxNumber(ZelEngineRec* e, ZelCollectionRec* coll) {
  for (int n = 0; n < ZEL_MAX_COLLS; n++) {
    uint32_t bit = 1u << (n % 32);
    if (e->coll_numbers[n / 32] & bit) continue;
    e->coll_numbers[n / 32] |= bit;
    coll->number = n + 1;
    coll->next_docid = (uint32_t(n) << 24) + 1;
    return 0;
  }
  return MSG_message(e->gsv, MC_ERROR, MN_ZEL_COLL_NUMBERS, int(ZEL_MAX_COLLS));
}

bool zelIdxIsOldIndex(const char* path) {
  size_t n = strlen(path);
  if (n < 3 || strcasecmp(path + n - 3, ".ft") != 0) return false;
  return IsDir(path) && IsFile(std::string(path) + "/partind.pdd");
}

namespace {

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
enum { K_PREFS = 1, K_PART_INDEX, K_DATA_PATH };
const CdbSchemaKeyword kPartIndex = {"part_index", K_PART_INDEX, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kDataPath = {"data_path", K_DATA_PATH, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword* const kPrefsRows[] = {&kPartIndex, &kDataPath, nullptr};
const CdbSchemaKeyword kPrefs = {"preferences", K_PREFS,       0, 0, nullptr,
                                 kPrefsRows,    CDBF_ANYCHILD, -1};
CdbSchema kPrefsSchema[] = {&kPrefs, nullptr};

}  // namespace

int zelIdxPrefsDescriptor(_GsvRec* gsv, const char* path, std::string* desc, int report) {
  CDB* cdb = nullptr;
  CdbKw* root = nullptr;
  desc->clear();
  unsigned old = report ? 0 : MsgClassPushMask(gsv, 1);
  int rc = CDB_readparse(gsv, &cdb, path, 0, kPrefsSchema, &root, "preferences");
  if (!report) MsgClassPushMask(gsv, old);
  if (rc < 0 || !root) return MSG_FAIL;
  CdbKw* pi = CDB_get_childkw(gsv, root, K_PART_INDEX, 0);
  CdbKw* dp = CDB_get_childkw(gsv, root, K_DATA_PATH, 0);
  const char* raw = pi ? CDB_get_argval_raw(gsv, pi, 1) : nullptr;
  std::string index = raw ? raw : "";
  std::string data = dp && CDB_get_argval_raw(gsv, dp, 1) ? CDB_get_argval_raw(gsv, dp, 1) : "";
  std::string base = fs::path(path).parent_path().string();
  if (base.empty()) base = ".";
  CDB_destroy(gsv, cdb);
  if (index.empty()) {
    if (report) MSG_message(gsv, MC_ERROR, MN_ZEL_PREFS_NO_INDEX, path);
    return MSG_FAIL;
  }
  std::vector<std::string> dirs;
  std::string cur;
  for (size_t i = 0; i <= data.size(); i++) {
    if (i == data.size() || data[i] == ';' || data[i] == ':' || data[i] == ' ') {
      if (!cur.empty()) dirs.push_back(cur[0] == '/' ? cur : base + "/" + cur);
      cur.clear();
    } else {
      cur += data[i];
    }
  }
  if (dirs.empty()) dirs.push_back(base);
  for (const std::string& d : dirs) {
    std::string p = d + "/" + index + ".pdd";
    if (IsFile(p)) {
      *desc = p;
      return 0;
    }
  }
  *desc = dirs.front() + "/" + index + ".pdd";
  return 0;
}

namespace {

int FreeCollection(_GsvRec*, void* handle) {
  auto* c = static_cast<ZelCollectionRec*>(handle);
  if (c->closing == ZEL_CLOSE_DEFERRED) c->closing = 0;
  return ZelIdxClose(c);
}

}  // namespace

void ZelCollRegister() { ZelSysFreeSet(ZEL_H_COLLECTION, FreeCollection); }
