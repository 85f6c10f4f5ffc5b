// The kernel record: start-up in three phases, destroy callbacks, package
// registration, and the small kernel services (yield, system commands,
// priority, console, internal errors). Contract in utl.h.
//
// Start-up builds the record on the stack first (phase 0), so that the
// character set and the message package work before memory exists; the
// record is then copied into memory from MEM_alloc, and the copy is the
// record from then on. Packages of other modules join through the
// registry; a phase whose packages are not registered does nothing.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "engine/base/drivers/drvtask.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

// ---- default callback table -------------------------------------------

void* FHeap0Alloc(_GsvRec* gsv, size_t n) { return HEAP_alloc(gsv, gsv->heap0, n, -1); }
void* FHeap0Realloc(_GsvRec* gsv, void* p, size_t n) {
  return HEAP_realloc(gsv, gsv->heap0, p, n, -1);
}
int FHeap0Free(_GsvRec* gsv, void* p) { return HEAP_free(gsv, gsv->heap0, p); }
char* FHeap0Strcpy(_GsvRec* gsv, const char* t) { return HEAP_strcpy(gsv, gsv->heap0, t, -1); }
Heap* FHeapCreate(_GsvRec* gsv, int first, int growth, const char* name) {
  return HEAP_create(gsv, first, growth, name);
}
int FHeapDestroy(_GsvRec* gsv, Heap* h) { return HEAP_destroy(gsv, h); }
void* FHeapAlloc(_GsvRec* gsv, Heap* h, size_t n, int c) { return HEAP_alloc(gsv, h, n, c); }
void* FHeapRealloc(_GsvRec* gsv, Heap* h, void* p, size_t n, int c) {
  return HEAP_realloc(gsv, h, p, n, c);
}
int FHeapFree(_GsvRec* gsv, Heap* h, void* p) { return HEAP_free(gsv, h, p); }
int FSprintf(_GsvRec* gsv, char* buf, int size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = STR_vsprintf(gsv, buf, size, fmt, ap);
  va_end(ap);
  return rc;
}
int FNothing() { return 0; }

UtlFncs g_default_fncs = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, FHeap0Alloc, FHeap0Realloc, FHeap0Free, FHeap0Strcpy, FHeapCreate, FHeapDestroy,
    FHeapAlloc, FHeapRealloc, FHeapFree, MSG_messagec, FSprintf, nullptr, nullptr, nullptr,
    FNothing, FNothing, nullptr,
};
static_assert(sizeof(UtlFncs) == UTL_FNC_SLOTS * sizeof(UtlAnyFn),
              "UtlFncs must be 28 pointer-sized slots");

void SetSlot(UtlFncs* t, int slot, UtlAnyFn fn) {
  std::memcpy(reinterpret_cast<char*>(t) + size_t(slot) * sizeof(UtlAnyFn), &fn, sizeof fn);
}

// ---- live records ----------------------------------------------------------
// UTL_destroy frees the record, so "a second call does nothing" needs to
// know which records are alive without reading the freed one.
//
// The registry is never destroyed: a record may be destroyed after the
// C++ runtime ran the destructors of static objects (a plug-in unloaded at
// process end, whose unload runs after them), and the registry must
// outlive every record.

std::mutex& LiveMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<const _GsvRec*>& LiveSet() {
  static std::set<const _GsvRec*>* s = new std::set<const _GsvRec*>;
  return *s;
}
void LiveAdd(const _GsvRec* g) {
  std::lock_guard<std::mutex> l(LiveMutex());
  LiveSet().insert(g);
}
bool LiveTake(const _GsvRec* g) {  // true when g was alive (now forgotten)
  std::lock_guard<std::mutex> l(LiveMutex());
  return LiveSet().erase(g) == 1;
}
bool IsLive(const _GsvRec* g) {
  std::lock_guard<std::mutex> l(LiveMutex());
  return LiveSet().count(g) == 1;
}

// ---- package registry ----------------------------------------------------

struct PkgEntry {
  UtlPkgPhase phase;
  char name[32];
  UtlPkgStart start;
  UtlPkgStop stop;
};
constexpr int kMaxPkgs = 64;
PkgEntry g_pkgs[kMaxPkgs];
int g_npkgs = 0;
UtlArgparseFn g_argparse = nullptr;
UtlBorrowFn g_borrow = nullptr;

// Runs the start functions of `phase` in registration order. Returns the
// first negative result, else the first positive one, else 0.
int StartPhase(_GsvRec* gsv, UtlPkgPhase phase, const UtlInitOptions* o) {
  int warn = 0;
  for (int i = 0; i < g_npkgs; ++i) {
    if (g_pkgs[i].phase != phase || !g_pkgs[i].start) continue;
    int rc = g_pkgs[i].start(gsv, o);
    if (rc < 0) return rc;
    if (rc > 0 && !warn) warn = rc;
  }
  return warn;
}

void PushStops(_GsvRec* gsv, UtlPkgPhase phase) {
  for (int i = 0; i < g_npkgs; ++i)
    if (g_pkgs[i].phase == phase && g_pkgs[i].stop) UTL_push_destroy(gsv, g_pkgs[i].stop);
}

void CallStops(_GsvRec* gsv, UtlPkgPhase phase) {
  for (int i = 0; i < g_npkgs; ++i)
    if (g_pkgs[i].phase == phase && g_pkgs[i].stop) g_pkgs[i].stop(gsv);
}

// ---- start-up switches -----------------------------------------------------

enum { SW_LANGUAGE, SW_CHARMAP, SW_DEBUG, SW_MAX_FILES, SW_MEM_PAGES, SW_COMMON, SW_ZELHOME,
       SW_MAXFILES, SW_DISKCACHE, SW_COUNT };
const UtlSwitch kSwitches[SW_COUNT] = {
    {'l', "LANGUAGE", 2},   {'c', "CHARMAP", 2}, {'d', "_DEBUG", 4},
    {'f', "_MAX_FILES", 4}, {'m', "_MEM_PAGES", 4}, {0, "COMMON", 2},
    {'v', "ZELHOME", 2},    {0, "MAXFILES", 4},  {0, "DISKCACHE", 4},
};

void HeapPkgDestroyCb(_GsvRec* gsv) { HEAP_pkg_destroy(gsv); }
void Heap0DestroyCb(_GsvRec* gsv) { HEAP0_destroy(gsv); }

const char* Basename(const char* p) {
  const char* s = std::strrchr(p, '/');
  return s ? s + 1 : p;
}

// Phase 0: returns the new record or null.
_GsvRec* Phase0(UtlInitOptions* o) {
  _GsvRec st;
  std::memset(static_cast<void*>(&st), 0, sizeof st);
  st.fncs_own = g_default_fncs;
  for (const UtlFncOverride* f = o->fnc_overrides; f && f->fn; ++f)
    if (f->slot >= 0 && f->slot < UTL_FNC_SLOTS) SetSlot(&st.fncs_own, f->slot, f->fn);
  st.fncs = &st.fncs_own;
  // The caller's flags hold from the start (an embedder's flag 1 must
  // cover phase 0 too); phase 1 sets them again after the switches.
  st.debug = uint16_t(o->debug);
  STR_initialize(&st);
  ConsoleInit(&st);
  MsgPkgInit(&st, o->msg_overrides);
  if (o->msg_handler)
    MsgHandlerSet(&st, o->msg_handler, o->msg_handler_arg);
  else
    MsgHandlerSet(&st, MsgHandlerStdio, nullptr);
  MEM_initialize(&st, o->mem_alloc, o->mem_free, o->mem_realloc);
  _GsvRec* gsv = static_cast<_GsvRec*>(MEM_alloc(&st, sizeof(_GsvRec), MEM_ZERO));
  if (!gsv || HEAP_pkg_create(&st) != 0 || HEAP0_create(&st) != 0) {
    MSG_message(&st, MC_ERROR, MSGH_MEM_INIT);
    if (st.heap_pkg) HEAP_pkg_destroy(&st);
    if (gsv) MEM_free(&st, gsv);
    MsgPkgDestroy(&st);
    MutexDestroy(&st, &st.mem_mutex);
    return nullptr;
  }
  if (!o->msg_handler) st.msg_handler_arg = reinterpret_cast<void*>(uintptr_t(1));
  std::memcpy(static_cast<void*>(gsv), &st, sizeof st);
  LiveAdd(gsv);
  gsv->fncs = &gsv->fncs_own;
  gsv->state = 1;
  gsv->free_files = 0;
  gsv->common_dir = o->common;

  // Destroy callbacks (they run in reverse order). Pushed before the
  // packages start, so that a failed start still tears down cleanly.
  UTL_push_destroy(gsv, HeapPkgDestroyCb);
  UTL_push_destroy(gsv, Heap0DestroyCb);
  // File access stops after the containers, so cached pages written back at
  // the end still go out under this process's lock files.
  PushStops(gsv, UTL_PKG_FILES);
  PushStops(gsv, UTL_PKG_CONTAINERS);
  UTL_push_destroy(gsv, IO_stdio_destroy);
  UTL_push_destroy(gsv, MsgPkgDestroy);
  PushStops(gsv, UTL_PKG_DRIVERS);
  PushStops(gsv, UTL_PKG_CDBTYPES);
  PushStops(gsv, UTL_PKG_DATES);
  PushStops(gsv, UTL_PKG_INSTALL);
  PushStops(gsv, UTL_PKG_DATEFMT);
  PushStops(gsv, UTL_PKG_CATALOGUE);
  PushStops(gsv, UTL_PKG_ARGPARSE);
  PushStops(gsv, UTL_PKG_FILTERS);
  PushStops(gsv, UTL_PKG_CHARMAP);
  PushStops(gsv, UTL_PKG_PREFS_CREATE);
  PushStops(gsv, UTL_PKG_PREFS);
  PushStops(gsv, UTL_PKG_UPPER);

  int rc = StartPhase(gsv, UTL_PKG_CHARMAP, o);
  if (rc >= 0) rc = STR_initialize(gsv);
  if (rc >= 0) rc = StartPhase(gsv, UTL_PKG_FILES, o);
  if (rc >= 0) rc = StartPhase(gsv, UTL_PKG_CDBTYPES, o);
  if (rc >= 0) rc = StartPhase(gsv, UTL_PKG_FILTERS, o);
  if (rc >= 0) rc = StartPhase(gsv, UTL_PKG_DATES, o);
  if (rc >= 0) rc = StartPhase(gsv, UTL_PKG_PREFS_CREATE, o);
  if (rc < 0) {
    UTL_destroy(gsv, 1);
    return nullptr;
  }
  return gsv;
}

// Phase 1: 0, a warning code, or -2.
int Phase1(_GsvRec* gsv, UtlInitOptions* o, int* argc, char*** argv) {
  bool charmap_from_cmdline = false;
  // The program name first, so that a failure below can name it.
  if (argc && argv && *argc > 0 && (*argv)[0])
    std::snprintf(gsv->prog_name, sizeof gsv->prog_name, "%s", Basename((*argv)[0]));
  if (g_argparse && argc && argv) {
    UtlSwitchValue v[SW_COUNT] = {};
    if (g_argparse(gsv, argc, argv, SW_COUNT, kSwitches, v) != 0) {
      MSG_message(gsv, MC_ERROR, MSGH_ARGS);
      return MSG_FAIL;
    }
    if (v[SW_COMMON].set && v[SW_ZELHOME].set) {
      MSG_message(gsv, MC_ERROR, MSGH_ARGS);
      return MSG_FAIL;
    }
    if (v[SW_LANGUAGE].set) o->language = v[SW_LANGUAGE].text;
    if (v[SW_CHARMAP].set) {
      o->charmap = v[SW_CHARMAP].text;
      charmap_from_cmdline = true;
    }
    if (v[SW_DEBUG].set) o->debug = uint32_t(v[SW_DEBUG].num);
    if (v[SW_MAXFILES].set)
      o->max_files = int32_t(v[SW_MAXFILES].num);
    else if (v[SW_MAX_FILES].set)
      o->max_files = int32_t(v[SW_MAX_FILES].num);
    if (v[SW_DISKCACHE].set)
      o->cache_pages = int32_t(v[SW_DISKCACHE].num);
    else if (v[SW_MEM_PAGES].set)
      o->cache_pages = int32_t(v[SW_MEM_PAGES].num);
    if (v[SW_COMMON].set) o->common = v[SW_COMMON].text;
    if (v[SW_ZELHOME].set) o->common = v[SW_ZELHOME].text;
    gsv->common_dir = o->common;
  }
  // A character set that cannot be set (a name too long for the block)
  // counts as a character-set failure below, not as english.
  bool charset_failed =
      o->language && *o->language && STR_set_charset(gsv, o->language) != 0;
  gsv->debug = uint16_t(o->debug);
  if (!(gsv->debug & UTL_DEBUG_NOBANNER))
    MSG_message(gsv, MC_INFO, MSGH_BANNER, gsv->prog_name, "Zel search engine 1.0",
                "built " __DATE__, "Linux 64-bit");
  if (StartPhase(gsv, UTL_PKG_CONTAINERS, o) < 0) {
    MSG_message(gsv, MC_ERROR, MSGH_IO_INIT);
    return MSG_FAIL;
  }
  if (StartPhase(gsv, UTL_PKG_EXISTCACHE, o) < 0) return MSG_FAIL;
  if (StartPhase(gsv, UTL_PKG_DATEFMT, o) < 0) return MSG_FAIL;
  if (UTL_task_rec_create(gsv) != 0) return MSG_FAIL;
  if (StartPhase(gsv, UTL_PKG_INSTALL, o) < 0) return MSG_FAIL;
  int warn = 0;
  if (StartPhase(gsv, UTL_PKG_CATALOGUE, o) < 0) return MSG_FAIL;
  int rc = MsgVdbInit(gsv, nullptr, 1);
  if (rc > 0) {
    warn = rc;
    if (o->stop_mode == 2) return warn;
  }
  if ((STR_init_charset(gsv) != 0 || charset_failed) && !warn) {
    warn = UTL_WARN_CHARSET;
    if (o->stop_mode == 2) return warn;
  }
  if (o->charmap && *o->charmap &&
      STR_set_charmap(gsv, o->charmap, charmap_from_cmdline ? 3 : 1) != 0) {
    if (!warn) warn = UTL_WARN_CHARMAP;
    if (o->stop_mode == 2) return warn;
  }
  if (StartPhase(gsv, UTL_PKG_UPPER, o) < 0) return MSG_FAIL;
  gsv->state = 2;
  return warn;
}

}  // namespace

// ---------------------------------------------------------------------

int UTL_register_package(UtlPkgPhase phase, const char* name, UtlPkgStart start,
                         UtlPkgStop stop) {
  if (phase < 0 || phase >= UTL_PKG_PHASES || !name) return MSG_FAIL;
  for (int i = 0; i < g_npkgs; ++i)
    if (std::strcmp(g_pkgs[i].name, name) == 0) {
      g_pkgs[i].phase = phase;
      g_pkgs[i].start = start;
      g_pkgs[i].stop = stop;
      return 0;
    }
  if (g_npkgs >= kMaxPkgs || std::strlen(name) >= sizeof g_pkgs[0].name) return MSG_FAIL;
  PkgEntry& e = g_pkgs[g_npkgs++];
  e.phase = phase;
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.start = start;
  e.stop = stop;
  return 0;
}

int UTL_unregister_package(const char* name) {
  for (int i = 0; i < g_npkgs; ++i)
    if (std::strcmp(g_pkgs[i].name, name) == 0) {
      for (int j = i + 1; j < g_npkgs; ++j) g_pkgs[j - 1] = g_pkgs[j];
      --g_npkgs;
      return 0;
    }
  return 1;
}

// ---- state slots ----------------------------------------------------------

namespace {
char g_slot_names[UTL_STATE_SLOTS][32];
int g_nslots = 0;
std::mutex& SlotMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

int UTL_state_slot(const char* name) {
  if (!name || std::strlen(name) >= sizeof g_slot_names[0]) return MSG_FAIL;
  std::lock_guard<std::mutex> l(SlotMutex());
  for (int i = 0; i < g_nslots; ++i)
    if (std::strcmp(g_slot_names[i], name) == 0) return i;
  if (g_nslots >= UTL_STATE_SLOTS) return MSG_FAIL;
  std::snprintf(g_slot_names[g_nslots], sizeof g_slot_names[0], "%s", name);
  return g_nslots++;
}

void* UTL_state(const _GsvRec* gsv, int slot) {
  if (!gsv || slot < 0 || slot >= UTL_STATE_SLOTS) return nullptr;
  return gsv->pkg_state[slot];
}

int UTL_set_state(_GsvRec* gsv, int slot, void* state) {
  if (!gsv || slot < 0 || slot >= UTL_STATE_SLOTS) return MSG_FAIL;
  gsv->pkg_state[slot] = state;
  return 0;
}

void UTL_set_argparse(UtlArgparseFn fn) { g_argparse = fn; }
void UTL_set_file_borrow(UtlBorrowFn fn) { g_borrow = fn; }

int UTL_set_default_fnc(int slot, UtlAnyFn fn) {
  if (slot < 0 || slot >= UTL_FNC_SLOTS) return MSG_FAIL;
  SetSlot(&g_default_fncs, slot, fn);
  return 0;
}

const UtlFncs* UTL_default_fncs() { return &g_default_fncs; }

namespace {

// The C library's heap, set once per process: memory freed at its top is
// given back to the system only past 16 MB, and blocks of 8 MB and more
// get mappings of their own. Left to its defaults, which move with the
// largest block of its own mapping the process has freed, a process whose
// blocks stay smaller gives back the top of its heap and takes it again
// over and over: a search frees its cursors' memory after every partition,
// and the next partition's first touches fault each page in anew (searches
// of a common word or of many words ran two to three times slower so).
void SettleHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  });
}

}  // namespace

int UTL_init(_GsvRec** out, int* argc, char*** argv, void* /*reserved*/,
             const UtlInitOptions* options) {
  *out = nullptr;
  SettleHeap();
  ZelBasePackages();
  UtlInitOptions o = options ? *options : UtlInitOptions{};
  _GsvRec* gsv = Phase0(&o);
  if (!gsv) return MSG_FAIL;
  gsv->init_argc = argc;
  gsv->init_argv = argv;
  int warn = Phase1(gsv, &o, argc, argv);
  if (warn < 0) {
    UTL_destroy(gsv, -2);
    return MSG_FAIL;
  }
  if (warn > 0 && o.stop_mode == 2) {
    MSG_display_stack(gsv);  // no record remains to show them later
    UTL_destroy(gsv, warn);
    return warn;
  }
  if (!o.skip_prefs) {
    int rc = StartPhase(gsv, UTL_PKG_PREFS, &o);
    if (rc < 0) {
      UTL_destroy(gsv, -2);
      return MSG_FAIL;
    }
    if (rc > 0 && !warn) {
      warn = UTL_WARN_PREFS;
      if (o.stop_mode == 2) {
        MSG_display_stack(gsv);
        UTL_destroy(gsv, warn);
        return warn;
      }
    }
  }
  CallStops(gsv, UTL_PKG_EXISTCACHE);
  gsv->init_argc = nullptr;
  gsv->init_argv = nullptr;
  if (warn) MSG_message(gsv, MC_ERROR, MSGH_WARN_INIT);
  *out = gsv;
  return o.stop_mode == 1 ? warn : 0;
}

void UTL_destroy(_GsvRec* gsv, int status) {
  if (!gsv || !IsLive(gsv) || gsv->state < 1) return;
  gsv->state = -1;
  bool quiet = gsv->debug & UTL_DEBUG_NOBANNER;
  if (status <= 0) {
    if (status < 0) {
      if (!quiet) MSG_message(gsv, MC_ERROR, MSGH_FATAL_EXIT);
      MSG_display_stack(gsv);
    }
    if (!quiet) MSG_message(gsv, MC_INFO, MSGH_DONE, gsv->prog_name);
  }
  if (gsv->heap0) HEAP0_check(gsv, 0);
  CallStops(gsv, UTL_PKG_EXISTCACHE);
  while (gsv->destroy_count > 0) {
    UtlDestroyFn fn = gsv->destroy[--gsv->destroy_count];
    gsv->destroy[gsv->destroy_count] = nullptr;
    if (fn) fn(gsv);
  }
  LiveTake(gsv);
  MEM_destroy(gsv);
  SemaPkgTerm(nullptr);
}

int UTL_push_destroy(_GsvRec* gsv, UtlDestroyFn fn) {
  if (!gsv || !fn || gsv->destroy_count >= UTL_MAX_DESTROY) return MSG_FAIL;
  gsv->destroy[gsv->destroy_count++] = fn;
  return 0;
}

void UTL_exit(_GsvRec* gsv, int status) {
  if (gsv && IsLive(gsv) && gsv->state == -1) return;
  UTL_destroy(gsv, status);
  std::exit(status);
}

int UTL_yield(_GsvRec* gsv, int flag) {
  if (!gsv || !gsv->yield_fn) return 0;
  int rc = gsv->yield_fn(gsv->yield_arg, flag);
  if (rc && flag) MSG_message(gsv, MC_ERROR, MN_YIELD_CANCEL, rc);
  return rc;
}

void UTL_set_yield(_GsvRec* gsv, UtlYieldFn fn, void* arg) {
  gsv->yield_fn = fn;
  gsv->yield_arg = arg;
}

int UTL_assertx(_GsvRec* gsv, const char* file, int line, const char* expr) {
  MSG_message(gsv, MC_FATAL, MSGH_ASSERT, expr ? expr : "", line, file ? file : "Unknown-File");
  return MSG_FAIL;
}

int UTL_system(_GsvRec* gsv, const char* command, int files) {
  int count = files < 0 ? gsv->free_files : files;
  bool borrowed = false;
  if (count > 0 && g_borrow) {
    unsigned old = MsgClassPushMask(gsv, 2);
    if (g_borrow(gsv, count) != 0)
      gsv->free_files = 0;
    else
      borrowed = true;
    MsgClassPushMask(gsv, old);
  }
  std::fflush(nullptr);
  int status = std::system(command);
  if (borrowed) g_borrow(gsv, -count);
  if (status != 0) {
    MSG_message(gsv, MC_ERROR, MN_SYSTEM_FAILED, "system", status);
    return MSG_FAIL;
  }
  return 0;
}

int UTL_setprio(_GsvRec* gsv, int increment) {
  errno = 0;
  if (nice(increment) == -1 && errno != 0) {
    MSG_message(gsv, MC_ERROR, MN_SETPRIO_FAILED, increment);
    return MSG_FAIL;
  }
  return 0;
}

void UTL_set_freeptrs(_GsvRec* gsv, int count) { gsv->free_files = int16_t(count); }

void ConsoleInit(_GsvRec*) {}

int ConsoleDisplay(_GsvRec*, const char* buf, size_t len, int error) {
  int fd = error ? 2 : 1;
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MSG_FAIL;
    buf += n;
    len -= size_t(n);
  }
  return 0;
}

void ConsoleBeep(_GsvRec* gsv) { ConsoleDisplay(gsv, "\a", 1, 0); }

int UTL_internal_error_a(_GsvRec* gsv, int code, const char* fmt, const StrArg* args, int nargs) {
  char text[MSG_TEXT_MAX];
  if (STR_format(gsv, text, sizeof text, fmt, args, nargs) < 0)
    std::snprintf(text, sizeof text, "%s", fmt ? fmt : "");
  if (!gsv) {
    std::fprintf(stderr, "Internal error: %s\n", text);
    return code;
  }
  if (code < 0 && !(gsv->debug & UTL_DEBUG_NOEXIT)) {
    IO_fputs(gsv, "Internal error: ", 1);
    IO_fputs(gsv, text, 1);
    IO_fputs(gsv, "\a\n", 1);
    UTL_exit(gsv, code);
    return code;  // only while the record is being destroyed
  }
  MSG_message(gsv, code < 0 ? MC_FATAL : MC_ERROR, MSG_FORMAT, "Internal error: %$1s", text);
  return code;
}

int programming_error(_GsvRec* gsv, int code) {
  return UTL_internal_error(gsv, -1, "error %d", code);
}
