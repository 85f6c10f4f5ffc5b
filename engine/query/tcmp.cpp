// TCMP, the carda-set compiler (see tcmp.h).
//
// Steps of the driver: names, argument checks and the mode, the folders
// (version-3 naming), then the system compile (into the temporary set) or
// the user compile. Each set file "<root>.std" / ".utd" has its outline
// file beside it, "<root>.sbk" / ".ubk"; the outline of the new system set
// is written under the next revision's name, the name the set gets once
// the collection layer has renamed the temporary set.
#include "engine/query/tcmp.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/crdtdb.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

enum : int {
  M_RELOAD = 0,
  M_OUTLINE = 1,
  M_NEW = 16,
  M_NEW_OUTLINE = 17,
  M_FROM_USER = 256,
  M_PRINT = 512,
};
constexpr uint32_t kOpenRead = 0;
constexpr uint32_t kOpenCreate = 66;       // create, no levels
constexpr uint32_t kOpenUpdate = 129;      // write with levels
constexpr uint32_t kOpenUserUpdate = 133;  // write, stamp check, levels

// Copies a name into its argument field; a name that does not fit is
// refused (-2, reported), never cut.
int put(_GsvRec* gsv, char* dst, const std::string& src) {
  if (src.size() >= size_t(TCMP_NAME_SIZE)) {
    dst[0] = 0;
    return MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, int(src.size()), int(TCMP_NAME_SIZE) - 1,
                       src.c_str()),
           MSG_FAIL;
  }
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return 0;
}

// The outline file beside a set file.
std::string outline_of(const char* set, int kind) {
  std::string s = set;
  size_t dot = s.rfind('.'), slash = s.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.resize(dot);
  return s + (kind == 32 ? ".ubk" : ".sbk");
}

int names(_GsvRec* gsv, TcmpArgs* a) {
  char buf[IO_PATH_SIZE];
  a->sys_name[0] = a->usr_name[0] = a->tmp_name[0] = a->next_name[0] = 0;
  if (a->sys_dir) {
    if (CrdSetName(gsv, 16, a->sys_dir, buf) && put(gsv, a->sys_name, buf) < 0) return MSG_FAIL;
    if (a->v3_names)
      CrdV3SetName(gsv, 16, a->sys_dir, buf);
    else
      CrdSetNextName(gsv, a->sys_dir, buf);
    if (put(gsv, a->next_name, buf) < 0) return MSG_FAIL;
    std::string tmp = std::string(a->sys_dir) + (a->v3_names ? "/systop/temp.std" : "/temp.std");
    if (put(gsv, a->tmp_name, tmp) < 0) return MSG_FAIL;
  }
  if (a->usr_dir && CrdSetName(gsv, 32, a->usr_dir, buf) && put(gsv, a->usr_name, buf) < 0)
    return MSG_FAIL;
  return 0;
}

// Version-3 folders: the set folder and its index folder; a new set makes
// missing ones and empties an old index folder.
int dirs(_GsvRec* gsv, const char* base, int kind, bool fresh) {
  for (const char* sub : {kind == 32 ? "usrtop" : "systop", kind == 32 ? "usrind" : "sysind"}) {
    std::string d = std::string(base) + "/" + sub;
    bool index = sub[3] == 'i';
    if (IO_isdir(gsv, d.c_str()) > 0) {
      if (fresh && index && IO_rmstar(gsv, d.c_str()) < 0) return MSG_FAIL;
    } else if (!fresh) {
      return MSG_message(gsv, MC_ERROR, MN_TCMP_NO_DIR, d.c_str()), MSG_FAIL;
    } else if (IO_mkdir(gsv, d.c_str()) < 0) {
      return MSG_FAIL;
    }
  }
  return 0;
}

void verbose(_GsvRec* gsv, const TcmpArgs* a, int number, const char* text,
             const char* text2 = "") {
  if (a->verbose) MSG_message(gsv, MC_PLAIN6, number, text, text2);
}

// Prints the set (or one carda of it) into `file`: 0, or 1 when the carda
// is not in the set or the print failed.
int print(_GsvRec* gsv, const TcmpArgs* a, CrdStore* set, const char* file, int kind, bool user) {
  CrdTopHandle h = 0;
  if (a->carda && *a->carda) {
    if (CRD_findbytext(gsv, set, a->carda, &h) < 0 || !h)
      return MSG_message(gsv, MC_INFO, MN_TCMP_CARDA_NOT_FOUND, a->carda), 1;
    verbose(gsv, a, user ? MN_TCMP_USR_PRINT_ONE : MN_TCMP_PRINT_ONE, file, a->carda);
  } else {
    verbose(gsv, a, user ? MN_TCMP_USR_PRINT_ALL : MN_TCMP_PRINT_ALL, file, "");
  }
  return CRD_otl_print(gsv, set, h, nullptr, nullptr, file, kind) < 0 ? 1 : 0;
}

// Loads an outline into set; withBase hands the loader the base value,
// reference is the set the outline's stamps are compared with. imported:
// the outline is the caller's own (a->outline), not a set's checkpoint.
int load(_GsvRec* gsv, const TcmpArgs* a, CrdStore* set, const std::string& outline, bool withBase,
         bool imported, CrdStore* reference = nullptr) {
  CrdOtlLoadArgs la;
  la.imported = imported;
  la.reference = reference;
  la.base = withBase ? a->base : 0;
  la.verbose = a->verbose;
  la.named = a->loader_option == 2;
  return CRD_otl_load(gsv, set, outline.c_str(), la);
}

int user_compile(_GsvRec* gsv, TcmpArgs* a, int mode);

int system_compile(_GsvRec* gsv, TcmpArgs* a, int mode) {
  bool fresh = mode == M_NEW || mode == M_NEW_OUTLINE;
  uint32_t flags = mode == M_PRINT                              ? kOpenRead
                   : (mode == M_OUTLINE || mode == M_FROM_USER) ? kOpenUpdate
                                                                : kOpenCreate;
  if (mode == M_PRINT)
    verbose(gsv, a, MN_TCMP_PRINT_SET, a->next_name);
  else if (mode == M_RELOAD)
    verbose(gsv, a, MN_TCMP_RELOAD, a->next_name);
  else
    verbose(gsv, a, flags == kOpenCreate ? MN_TCMP_CREATE : MN_TCMP_UPDATE, a->next_name);
  IO_sys()->unlink(a->tmp_name);
  if (!fresh && (!a->sys_name[0] || VCT_copy(gsv, a->tmp_name, a->sys_name) < 0))
    return MSG_message(gsv, MC_ERROR, MN_CRD_SETOPEN, a->sys_name), MSG_FAIL;
  CrdStore* set = nullptr;
  if (CRDtdb_create(gsv, &set, a->tmp_name,
                    flags | CRDS_SYSTEM | (fresh ? uint32_t(CRDS_CREATE) : 0u), 1) < 0)
    return MSG_FAIL;
  int rc = 0;
  long maj = 0, min = 0;
  CRD_getinfo(gsv, set, CRDI_STAMP_MAJ, &maj);
  CRD_getinfo(gsv, set, CRDI_STAMP_MIN, &min);
  if (mode != M_PRINT) {
    if (fresh) maj = long(std::time(nullptr)), min = 1;
    if (min == 0) min = 1;
    if (mode == M_OUTLINE || mode == M_FROM_USER) min++;
    if (CRD_setinfo(gsv, set, CRDI_STAMP_MAJ, maj) < 0 ||
        CRD_setinfo(gsv, set, CRDI_STAMP_MIN, min) < 0)
      rc = MSG_FAIL;
  }
  std::string from;
  if (mode == M_RELOAD) from = outline_of(a->sys_name, 16);
  if (mode == M_OUTLINE || mode == M_NEW_OUTLINE) from = a->outline;
  if (mode == M_FROM_USER) {
    verbose(gsv, a, MN_TCMP_USR_FROM, a->usr_name);
    from = outline_of(a->usr_name, 32);
  }
  if (rc == 0 && !from.empty()) {
    if (mode != M_FROM_USER) verbose(gsv, a, MN_TCMP_LOAD, from.c_str());
    bool imported = mode == M_OUTLINE || mode == M_NEW_OUTLINE;
    rc = load(gsv, a, set, from, imported, imported);
  }
  std::string own = outline_of(a->next_name[0] ? a->next_name : a->tmp_name, 16);
  if (rc == 0 && mode != M_RELOAD && mode != M_PRINT) {
    verbose(gsv, a, MN_TCMP_OTL_WRITE, own.c_str());
    rc = CRD_otl_print(gsv, set, 0, nullptr, nullptr, own.c_str(), CRD_OTL_DETAIL);
  }
  int result = 0;
  if (rc == 0 && a->print && *a->print) result = print(gsv, a, set, a->print, 0, false);
  if (rc == 0 && set->writable()) rc = CRDtdb_commit(gsv, set, 0);
  if (CRDtdb_destroy(gsv, set) < 0) rc = MSG_FAIL;
  if (rc == 0 && mode == M_FROM_USER) {
    verbose(gsv, a, MN_TCMP_USR_COMPILE, a->usr_name);
    TcmpArgs u = *a;
    u.kind = 32;
    u.new_set = 1;
    u.outline = nullptr;
    std::snprintf(u.sys_name, TCMP_NAME_SIZE, "%s", a->tmp_name);  // the set just made
    rc = user_compile(gsv, &u, M_NEW);
  }
  if (rc < 0) IO_sys()->unlink(a->tmp_name);
  if (rc == 0 && a->sys_name[0] && UtlRevNone(gsv, a->sys_name) == 0 &&
      IO_isfile(gsv, a->sys_name) > 0)
    VCT_touch(gsv, VCT_CLASS_UIO, a->sys_name);
  return rc < 0 ? MSG_FAIL : result;
}

// The user set to work on: for mode 1 (and printing) the set itself; else
// a new set under a temporary name, a copy of the system set when one is
// open, renamed over the user set once the work succeeded.
int open_user(_GsvRec* gsv, int mode, const std::string& path, const std::string& tmp,
              CrdStore* sys, CrdStore** set) {
  if (mode == M_PRINT) return CRDtdb_create(gsv, set, path.c_str(), kOpenRead | CRDS_USER, 1);
  if (mode == M_OUTLINE)
    return CRDtdb_create(gsv, set, path.c_str(), kOpenUserUpdate | CRDS_USER, 1);
  IO_sys()->unlink(tmp.c_str());
  if (sys) return CRDtdb_copy(gsv, set, sys, tmp.c_str());
  return CRDtdb_create(gsv, set, tmp.c_str(), kOpenCreate | CRDS_USER, 1);
}

int user_compile(_GsvRec* gsv, TcmpArgs* a, int mode) {
  if (mode == M_PRINT)
    verbose(gsv, a, MN_TCMP_USR_PRINT_SET, a->usr_name);
  else if (mode == M_RELOAD)
    verbose(gsv, a, MN_TCMP_USR_RELOAD, a->usr_name);
  else
    verbose(gsv, a, a->new_set ? MN_TCMP_USR_CREATE : MN_TCMP_USR_UPDATE, a->usr_name);
  CrdStore* sys = nullptr;
  if (a->sys_dir && a->sys_name[0]) {
    verbose(gsv, a, MN_TCMP_USR_SYS, a->sys_name);
    if (CRDtdb_create(gsv, &sys, a->sys_name, CRDS_SYSTEM, 1) < 0) return MSG_FAIL;
  }
  std::string path = a->usr_name[0] ? a->usr_name : std::string(a->usr_dir) + "/usrtop.utd";
  std::string tmp = path + ".new";
  bool renamed = mode != M_PRINT && mode != M_OUTLINE;
  CrdStore* set = nullptr;
  int rc = open_user(gsv, mode, path, tmp, sys, &set);
  std::string from;
  if (rc == 0 && mode == M_RELOAD) {
    set->flags |= CRDS_NOCOUNTDOWN;
    from = outline_of(path.c_str(), 32);
  }
  if (mode == M_OUTLINE || mode == M_NEW_OUTLINE) from = a->outline ? a->outline : "";
  if (rc == 0 && !from.empty()) {
    verbose(gsv, a, MN_TCMP_USR_LOAD, from.c_str());
    rc = load(gsv, a, set, from, mode != M_RELOAD || sys != nullptr,
              mode == M_OUTLINE || mode == M_NEW_OUTLINE, sys);
  }
  if (rc == 0 && mode != M_PRINT) {
    std::string own = outline_of(path.c_str(), 32);
    verbose(gsv, a, MN_TCMP_OTL_WRITE, own.c_str());
    rc = CRD_otl_print(gsv, set, 0, nullptr, nullptr, own.c_str(), CRD_OTL_USER | CRD_OTL_DETAIL);
  }
  int result = 0;
  const char* file = a->usr_print && *a->usr_print ? a->usr_print : a->print;
  if (rc == 0 && file && *file) result = print(gsv, a, set, file, CRD_OTL_USER, true);
  if (rc == 0 && set && set->writable()) rc = CRDtdb_commit(gsv, set, 0);
  if (set && CRDtdb_destroy(gsv, set) < 0) rc = MSG_FAIL;
  if (sys) CRDtdb_destroy(gsv, sys);
  if (renamed && rc == 0 && IO_rename(gsv, tmp.c_str(), path.c_str()) < 0) rc = MSG_FAIL;
  if (renamed && rc < 0) IO_sys()->unlink(tmp.c_str());
  return rc < 0 ? MSG_FAIL : result;
}

}  // namespace

int TCMP_startup(_GsvRec*, TcmpArgs*) { return 0; }
int TCMP_shutdown(_GsvRec*, TcmpArgs*) { return 0; }

int TCMP_driver(_GsvRec* gsv, TcmpArgs* a) {
  if (names(gsv, a) < 0) return MSG_FAIL;
  if (a->outline && *a->outline && IO_isfile(gsv, a->outline) <= 0)
    return MSG_message(gsv, MC_INFO, MN_TCMP_NO_OUTLINE, a->outline), MSG_FAIL;
  bool outline = a->outline && *a->outline;
  bool printing = (a->print && *a->print) || (a->usr_print && *a->usr_print);
  int mode = (outline ? M_OUTLINE : 0) | (a->new_set ? M_NEW : 0);
  if (mode == M_RELOAD && printing) mode = M_PRINT;
  if (a->kind == 16) {
    if (!a->sys_dir) return MSG_message(gsv, MC_ERROR, MN_TCMP_NO_SYSDIR), MSG_FAIL;
    if (a->usr_dir && (outline || a->new_set))
      return MSG_message(gsv, MC_ERROR, MN_TCMP_USR_WITH_OTL), MSG_FAIL;
    if (a->usr_dir) mode = M_FROM_USER;
    if (a->v3_names && dirs(gsv, a->sys_dir, 16, a->new_set) < 0) return MSG_FAIL;
    return system_compile(gsv, a, mode);
  }
  if (a->kind == 32) {
    if (!a->usr_dir) return MSG_message(gsv, MC_ERROR, MN_TCMP_NO_USRDIR), MSG_FAIL;
    if (a->v3_names && dirs(gsv, a->usr_dir, 32, a->new_set) < 0) return MSG_FAIL;
    return user_compile(gsv, a, mode);
  }
  return MSG_FAIL;
}
