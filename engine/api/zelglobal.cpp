// The engine instance: creation from the caller's creation record (kernel
// record, drivers, switches, masks and log, home and data path, working
// directory, retrieval kernel, preferences, global carda set, user
// lexer), where messages go, and destruction.
//
// Switches of an instance (value from the command line, else the
// environment variable "ZEL10" + name in upper case): -f Prefs, -d CWD,
// CardaSet, -v OutLevel, -e LogLevel, -l LogFile; each beats the matching
// field of the creation record.
//
// Failure rule: every step that fails after the kernel record exists
// undoes what was made, in reverse order; the out value stays null.
//
// The creation record is copied into the instance (callbacks are read
// from the copy); a record shorter than the struct counts its missing
// fields as zero.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/api/api_pkgs.h"
#include "engine/api/zel_engine.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zelvgw.h"
#include "engine/base/config/pref.h"
#include "engine/base/config/sw.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/date.h"
#include "engine/base/text/ostr.h"
#include "engine/index/dlst.h"
#include "engine/index/docpipe.h"
#include "engine/query/ksv.h"

namespace {

const int kArgvMax = 40;
const uint16_t kDefaultMask = 15;
const uint16_t kKernelFlagsHome = UTL_DEBUG_NOEXIT | UTL_DEBUG_NOBANNER;
const unsigned kLogMode = OSTR_FLUSH | OSTR_STAMP;
const int kPathMax = 1024;

enum Sw { SW_PREFS, SW_CWD, SW_CARDA, SW_OUT, SW_LOG, SW_LOGFILE, SW_ROWS };
const SwRow kArgFmts[SW_ROWS] = {
    {'f', "Prefs", SW_TEXT},  {'d', "CWD", SW_TEXT},
    {0, "CardaSet", SW_TEXT}, {'v', "OutLevel", SW_INT},
    {'e', "LogLevel", SW_INT}, {'l', "LogFile", SW_TEXT},
};

// Override record slots -> UtlFncs slots.
const int kOverMap[ZEL_OVERRIDE_SLOTS] = {1, 2, 3, 4, 5, 7, 9, 6, 10, 11,
                          12, 8, 19, 20, 21, 17, 15, 16, 18, 22};

// What creation builds before the instance record exists.
struct Build {
  _ZelSessionNewArg rec{};   // the caller's record, missing fields zero
  _ZelSessionNewArg* caller = nullptr;
  bool no_home = false;
  bool no_handler = false;
  bool argv_cut = false;
  std::string line;          // a split command string
  char* words[kArgvMax + 1] = {};
  int argc = 0;
  char** argv = nullptr;
  UtlFncOverride over[ZEL_OVERRIDE_SLOTS + 1] = {};
  SwResult sw[SW_ROWS] = {};
};

const char* SwText(const Build& b, Sw row) {
  return b.sw[row].present ? reinterpret_cast<const char*>(b.sw[row].value)
                           : nullptr;
}

void PrepareArgv(Build& b) {
  const _ZelSessionNewArg& r = b.rec;
  if (r.argc < 0 && r.argv) {
    b.line = reinterpret_cast<const char*>(r.argv);
    int n = zelMakeArgv(nullptr, b.line.data(), b.words, kArgvMax);
    b.argv_cut = n < 0;
    b.argv = b.words;
    for (b.argc = 0; b.words[b.argc]; b.argc++) {}
  } else if (b.no_home) {
    b.argc = r.argv ? r.argc : 0;
    b.argv = r.argv;
  } else if (r.argc > 0 && r.argv) {
    b.argc = r.argc > kArgvMax ? kArgvMax : r.argc;
    b.argv_cut = r.argc > kArgvMax;
    for (int i = 0; i < b.argc; i++) b.words[i] = r.argv[i];
    b.argv = b.words;
  }
}

UtlInitOptions Options(Build& b) {
  const _ZelSessionNewArg& r = b.rec;
  UtlInitOptions o{};
  o.max_files = r.max_files;
  o.cache_pages = r.num_pages;
  o.debug = r.kernel_flags | (b.no_home ? 0 : kKernelFlagsHome);
  o.stop_mode = 1;  // a missing catalogue comes back as 2
  if (!b.no_handler) {
    o.msg_handler = ZelMsgHandler;
    o.msg_handler_arg = &b.rec;
  }
  if (r.overrides) {
    int n = 0;
    for (int i = 0; i < ZEL_OVERRIDE_SLOTS; i++)
      if (ZelAnyFn fn = r.overrides->fn[i]) b.over[n++] = {kOverMap[i], fn};
    o.fnc_overrides = b.over;
  }
  o.language = r.language;
  if (!b.no_home && r.home && *r.home) o.common = r.home;
  return o;
}

// Frees what the instance record holds and the record; the kernel stays.
void FreeInstance(ZelEngineRec* e) {
  _GsvRec* gsv = e->gsv;
  if (e->log) OSTR_destroy(gsv, e->log);
  ZelArrayFree(gsv, &e->coll_array);
  ZelArrayFree(gsv, &e->coll_array2);
  ZelArrayFree(gsv, &e->kbs);
  ZelArrayFree(gsv, &e->held_colls);
  for (char* s : {e->home, e->data_path, e->log_template, e->log_name,
                  e->carda_set, e->prefs_name})
    ZelStrFree(gsv, s);
  ZelOutFreeX(gsv, e->create);
  ZelCallLockFree(e);
  gsv->engine = nullptr;
  ZelObjFreeX(gsv, e);
}

// Ends the kernel; messages raised meanwhile still reach the application
// through a copy of the creation record.
void EndKernel(_GsvRec* gsv, const _ZelSessionNewArg& rec) {
  ZelObjForget(gsv);  // what is left of its handles goes with its heaps
  _ZelSessionNewArg copy = rec;
  if (gsv->msg_handler == ZelMsgHandler) MsgHandlerSet(gsv, ZelMsgHandler, &copy);
  UTL_destroy(gsv, 1);
}

int CardaSet(ZelEngineRec* e, const Build& b) {
  const char* name = SwText(b, SW_CARDA);
  if (!name) name = b.rec.carda_set;
  if (!name || !*name) return 0;
  _GsvRec* gsv = e->gsv;
  if (b.no_home && !IO_isdir(gsv, name)) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_CARDA_DIR_MADE, name);
    if (IO_mkdir(gsv, name) != 0) return MSG_FAIL;  // reported
  }
  if (!(e->carda_set = ZelStrDup(gsv, name))) return MSG_FAIL;
  return ZelGblCardaNew(e, name, 0) < 0 ? MSG_FAIL : 0;
}

// Steps after the instance record exists: output, paths, preferences,
// kernel services, carda set, lexer.
int Settle(ZelEngineRec* e, Build& b) {
  _GsvRec* gsv = e->gsv;
  const _ZelSessionNewArg& r = b.rec;
  int cache = IO_isfile_cache(gsv, 1);
  const char* home = b.no_home ? nullptr : r.home;
  e->home = ZelStrDup(gsv, home && *home ? home : ".");
  uint16_t out = b.sw[SW_OUT].present ? uint16_t(b.sw[SW_OUT].value)
                 : r.out_mask         ? r.out_mask
                                      : kDefaultMask;
  uint16_t log = b.sw[SW_LOG].present ? uint16_t(b.sw[SW_LOG].value)
                 : r.log_mask         ? r.log_mask
                                      : kDefaultMask;
  const char* logfile = SwText(b, SW_LOGFILE);
  if (!logfile) logfile = r.log_file;
  int rc = e->home ? ZelGlobalSetOutput(e, out, log, logfile) : MSG_FAIL;
  IO_isfile_cache(gsv, cache);
  if (rc != 0) return rc;
  if (r.data_path && *r.data_path && !IO_get_datapath(gsv))
    IO_set_datapath(gsv, r.data_path, nullptr);
  const PathList* dp = IO_get_datapath(gsv);
  if (dp && dp->dir && !(e->data_path = ZelStrDup(gsv, dp->dir)))
    return MSG_FAIL;
  const char* prefs = SwText(b, SW_PREFS);
  if (!prefs) prefs = r.prefs;
  if (const char* cwd = SwText(b, SW_CWD); cwd && *cwd && chdir(cwd) != 0)
    return MSG_message(gsv, MC_ERROR, MN_ZEL_CWD, cwd);
  if (KsvInit(gsv) < 0 || KsvSvcInit(gsv, 1) < 0) return MSG_FAIL;
  // The document lists start here unless indexing started them already:
  // reading a session document's fields goes through the "SrvSesKey" list.
  if (!DlstLookup(gsv, ZEL_DLST_SRVSESKEY) && DlstSrvPkgInit(gsv) < 0) return MSG_FAIL;
  e->dlst_srvkey = DlstLookup(gsv, ZEL_DLST_SRVSESKEY);
  if (e->dlst_srvkey) static_cast<Dlst*>(e->dlst_srvkey)->user = reinterpret_cast<intptr_t>(e);
  if (ZelQParserInitAll(e) < 0) return MSG_FAIL;
  if (prefs && *prefs) {
    if (!(e->prefs_name = ZelStrDup(gsv, prefs))) return MSG_FAIL;
    int pr = PREF_read(gsv, prefs, nullptr);
    if (pr < 0) return MSG_FAIL;
    // The engine's preferences as well as the foundation's.
    if (pr == 0 && PREF_refresh(gsv) < 0) return MSG_FAIL;
  }
  if (CardaSet(e, b) != 0) return MSG_FAIL;
  if (r.user_lexer && !DOCPIPE_set_userlex(gsv, r.user_lexer, e))
    return MSG_FAIL;
  return 0;
}

// The instance record: type 1, empty free list, linked with the kernel.
ZelEngineRec* NewInstance(_GsvRec* gsv, const Build& b) {
  auto* e = static_cast<ZelEngineRec*>(
      ZelObjAllocX(gsv, sizeof(ZelEngineRec), ZEL_H_ENGINE));
  if (!e) return nullptr;
  e->h.link = ZelFreeListEnd();
  e->gsv = gsv;
  e->last_yield = ZelSteadyMs();
  e->create = static_cast<_ZelSessionNewArg*>(
      ZelOutAllocX(gsv, sizeof(_ZelSessionNewArg)));
  if (!e->create) {
    ZelObjFreeX(gsv, e);
    return nullptr;
  }
  *e->create = b.rec;
  if (ZelCallLockNew(e, b.rec.multitask == ZEL_YES) != 0) {
    ZelOutFreeX(gsv, e->create);
    ZelObjFreeX(gsv, e);
    return nullptr;
  }
  gsv->engine = e;
  return e;
}

}  // namespace

int zelMakeArgv(_GsvRec* gsv, char* text, char** argv, int limit) {
  int n = 0;
  int rc = UTL_makeargv(gsv, text, argv, &n, limit + 1);
  return rc < 0 ? MSG_FAIL : n;
}

int ZelGlobalNew(ZelEngineRec** out, _ZelSessionNewArg* arg) {
  *out = nullptr;
  ZelApiPackages();
  Build b;
  b.caller = arg;
  if (arg)
    memcpy(&b.rec, arg, arg->h.size < sizeof b.rec ? arg->h.size : sizeof b.rec);
  b.no_home = b.rec.home && strcmp(b.rec.home, "-") == 0;
  if (b.rec.msg_cb == reinterpret_cast<ZelAnyFn>(~uintptr_t(0))) {
    b.no_handler = true;
    b.rec.msg_cb = nullptr;
    if (arg) arg->msg_cb = nullptr;
  }
  PrepareArgv(b);
  UtlInitOptions o = Options(b);
  _GsvRec* gsv = nullptr;
  int rc = UTL_init(&gsv, &b.argc, &b.argv, b.rec.envp, &o);
  if (rc == 2 || rc < 0) {
    if (gsv) EndKernel(gsv, b.rec);
    return rc == 2 ? int(ZEL_ERR_NOKERNEL) : int(MSG_FAIL);
  }
  if (b.argv_cut) MSG_message(gsv, MC_WARNING, MN_ZEL_ARGV_CUT, kArgvMax);
  ZelEngineRec* e = nullptr;
  rc = MSG_FAIL;
  if (b.rec.driver_count &&
             zelKernelDriverRegister(gsv, b.rec.drivers, b.rec.driver_count) != 0) {
  } else if (UTL_argparse(gsv, &b.argc, b.argv ? b.argv : b.words, SW_ROWS,
                          kArgFmts, b.sw) != 0) {
  } else if ((e = NewInstance(gsv, b)) != nullptr) {
    if (!b.no_handler) MsgHandlerSet(gsv, ZelMsgHandler, e);
    rc = Settle(e, b);
  }
  if (rc != 0) {
    int code = ZelSysRecordedError(gsv);
    if (e) FreeInstance(e);
    EndKernel(gsv, b.rec);
    return code ? code : MSG_FAIL;
  }
  if (b.no_home && arg) arg->argc = static_cast<int16_t>(b.argc);
  *out = e;
  return 0;
}

int ZelGlobalSetOutput(ZelEngineRec* e, uint16_t out_mask, uint16_t log_mask,
                       const char* log_file) {
  _GsvRec* gsv = e->gsv;
  if (out_mask) e->out_mask = out_mask | ZEL_LVL_FATAL;
  bool reopen = !e->log;
  if (log_mask || log_file) {
    if (e->log) OSTR_destroy(gsv, e->log);
    e->log = nullptr;
    reopen = true;
    if (log_file) {
      ZelStrFree(gsv, e->log_template);
      e->log_template = nullptr;
      if (*log_file && !(e->log_template = ZelStrDup(gsv, log_file)))
        return MSG_FAIL;
    }
  }
  int rc = 0;
  if (reopen && e->log_template) {
    char name[kPathMax];
    if (VDATE_export(gsv, e->log_template, VDATE_now(gsv), name, sizeof name) != 0)
      snprintf(name, sizeof name, "%s", e->log_template);
    // The log this instance wrote, opened again (a new mask, the same file
    // named again), keeps its lines; a new log starts afresh.
    bool same = e->log_name && strcmp(e->log_name, name) == 0;
    ZelStrFree(gsv, e->log_name);
    e->log_name = ZelStrDup(gsv, name);
    unsigned mode = kLogMode | (same ? OSTR_APPEND : 0);
    if (!e->log_name || OSTR_FILE_create(gsv, &e->log, name, mode) != 0) {
      e->log = nullptr;
      rc = MSG_FAIL;
    }
  }
  if (log_mask) e->log_mask = log_mask;
  ZelMsgSetMask(gsv, e->out_mask, e->log_mask);
  return rc;
}

int ZelGlobalFree(ZelEngineRec* e) {
  if (!e || e->h.type != ZEL_H_ENGINE) return ZEL_ERR_HANDLE;
  if (e->cb_depth > 0) return ZEL_ERR_INCALLBACK;
  _GsvRec* gsv = e->gsv;
  int result = e->terminated;
  e->terminated = 0;
  e->ending = 1;
  ZelSysFreeListFree(e);
  while (e->sessions) zelSessionRelease(e, e->sessions);
  zelFreeHandles(gsv, &e->held_colls);
  ZelQParserFreeAll(e);
  if (ZelFreeFn close = ZelSysFreeGet(ZEL_H_GBLCARDA); close && e->gbl_carda)
    close(gsv, e->gbl_carda);
  e->gbl_carda = nullptr;
  KsvSvcDestroy(gsv);
  vgwFree(e);
  _ZelSessionNewArg rec = *e->create;
  FreeInstance(e);
  EndKernel(gsv, rec);
  return result;
}
