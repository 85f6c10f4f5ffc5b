// Filter streams: the per-kernel-record cache, the built-in filters
// ("auto", "autoicf", "zone", "nop"), outside filter drivers of kind
// "IOFILTER", and the auto filters that hand the document to the outside
// converter "msauto02" (a shared library; where libraries cannot be
// loaded, a command run without a shell).
//
// Spec matching: specs are normalised (blanks trimmed, inner runs cut to
// one); a cached filter matches when every word matches, words holding
// "/" or "." (file names) exactly and all others without regard to case.
#include "engine/index/flt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/storage/vct.h"

int FltZoneCreate(_GsvRec* gsv, Dstr* s);  // zone.cpp

namespace {

int g_slot = -1;

struct DstrFlt final : DstrFltHead {
  char* spec = nullptr;
  FltPrivDestroyFn priv_destroy = nullptr;
  int flags = 0;
  bool cached = false;
  DstrInitFn own_init = nullptr;  // the filter's own init
};

struct FltSlot {
  DstrFlt* flt = nullptr;
  char* spec = nullptr;
  bool in_use = false;
};

struct FltCache {
  FltSlot slots[FLT_CACHE_SLOTS];
};

FltCache* cache(_GsvRec* gsv) { return static_cast<FltCache*>(UTL_state(gsv, g_slot)); }

DstrFlt* as_flt(Dstr* s) { return s && s->kind == DSTR_FLT ? static_cast<DstrFlt*>(s) : nullptr; }

// Trims and cuts inner runs of white space to one blank, in place.
void normalise(char* spec) {
  char* w = spec;
  bool blank = false;
  for (const char* r = spec; *r; ++r) {
    if (std::isspace(static_cast<unsigned char>(*r))) {
      blank = w != spec;
      continue;
    }
    if (blank) *w++ = ' ';
    blank = false;
    *w++ = *r;
  }
  *w = 0;
}

bool is_file_word(const char* w, size_t n) {
  return std::memchr(w, '/', n) || std::memchr(w, '.', n);
}

bool same_spec(const char* a, const char* b) {
  std::string x = a, y = b;
  normalise(x.data());
  normalise(y.data());
  x.resize(std::strlen(x.c_str()));
  y.resize(std::strlen(y.c_str()));
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    size_t ie = x.find(' ', i), je = y.find(' ', j);
    if (ie == std::string::npos) ie = x.size();
    if (je == std::string::npos) je = y.size();
    if (ie - i != je - j) return false;
    bool exact = is_file_word(x.data() + i, ie - i);
    if (exact ? x.compare(i, ie - i, y, j, je - j) != 0
              : strncasecmp(x.data() + i, y.data() + j, ie - i) != 0)
      return false;
    i = ie + 1;
    j = je + 1;
  }
  return i >= x.size() && j >= y.size();
}

int flt_init(_GsvRec* gsv, Dstr* s, const DstrDocRef* doc) {
  auto* f = static_cast<DstrFlt*>(s);
  int rc = f->own_init ? f->own_init(gsv, s, doc) : 0;
  if (rc == 0 && f->input && doc) rc = DSTR_init(gsv, f->input, doc);
  return rc;
}

void free_flt(_GsvRec* gsv, DstrFlt* f) {
  if (f->priv_destroy) f->priv_destroy(gsv, f);
  std::free(f->priv);
  std::free(f->spec);
  delete f;
}

// ---- built-in filters ----

int nop_getc(_GsvRec* gsv, Dstr* s) {
  int c = DSTR_getc(gsv, s->input);
  s->value = s->input ? s->input->value : nullptr;
  return c;
}

int nop_bulk(_GsvRec* gsv, Dstr* s, const uint8_t** run) { return DSTR_bulk(gsv, s->input, run); }

int FLT_nop_create(_GsvRec* gsv, Dstr* s) {
  int rc = FLT_HW_create_aux(gsv, s, nullptr, nop_getc, 0);
  s->bulk = nop_bulk;
  return rc;
}

int FLT_DRVR_create(_GsvRec* gsv, Dstr* s, const char* spec);
int auto_create(_GsvRec* gsv, Dstr* s, const char* entry);
int FLT_auto_create(_GsvRec* gsv, Dstr* s) { return auto_create(gsv, s, "msauto"); }
int FLT_autoicf_create(_GsvRec* gsv, Dstr* s) { return auto_create(gsv, s, "icf"); }

struct HwFilter {
  const char* name;
  int (*create)(_GsvRec*, Dstr*);
};
const HwFilter kHwFilters[] = {
    {"auto", FLT_auto_create},
    {"autoicf", FLT_autoicf_create},
    {"zone", FltZoneCreate},
    {"nop", FLT_nop_create},
};

int FLT_HW_create(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFlt*>(s);
  normalise(f->spec);
  size_t n = std::strcspn(f->spec, " ");
  if (n == 0) return 0;
  for (const HwFilter& h : kHwFilters) {
    if (std::strlen(h.name) < n || strncasecmp(h.name, f->spec, n) != 0) continue;
    int rc = h.create(gsv, s);
    if (rc != 0) return MSG_FAIL;
    return f->own_init ? f->own_init(gsv, s, nullptr) : 0;
  }
  return 0;
}

// ---- driver filters ----

struct DrvState {
  Driver* driver;
  void* appdata;
  _GsvRec* gsv;
  ZelAnyFn init;
  ZelAnyFn getc;
};

const char* const kFltMethods[] = {"INIT", "GETC", nullptr};

// The input reader handed to drivers: the getc result of the filter's
// input.
int DRVR_FLT_getc_inp(intptr_t stream) {
  auto* f = reinterpret_cast<DstrFlt*>(stream);
  auto* d = static_cast<DrvState*>(f->priv);
  return DSTR_getc(d->gsv, f->input);
}

int drvr_init(_GsvRec* gsv, Dstr* s, const DstrDocRef*) {
  auto* f = static_cast<DstrFlt*>(s);
  auto* d = static_cast<DrvState*>(f->priv);
  int rc =
      ZelMakeCallBackX(gsv, ZEL_CB_12, d->init, intptr_t(d->appdata),
                       intptr_t(reinterpret_cast<void*>(DRVR_FLT_getc_inp)), intptr_t(f), 0, 0);
  if (rc == 1) f->flags |= FLT_WANTS_FNAME;
  return rc == 0 || rc == 1 ? 0 : MSG_FAIL;
}

int drvr_getc(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DrvState*>(static_cast<DstrFlt*>(s)->priv);
  return ZelMakeCallBackX(gsv, ZEL_CB_8, d->getc, intptr_t(d->appdata), intptr_t(&s->value), 0, 0,
                          0);
}

void drvr_destroy(_GsvRec* gsv, Dstr* s) {
  auto* d = static_cast<DrvState*>(static_cast<DstrFlt*>(s)->priv);
  if (d && d->driver) DRVR_disconnect(gsv, d->driver);
}

int FLT_DRVR_create(_GsvRec* gsv, Dstr* s, const char* spec) {
  if (FLT_HW_create_aux(gsv, s, drvr_init, drvr_getc, sizeof(DrvState)) != 0) return MSG_FAIL;
  auto* f = static_cast<DstrFlt*>(s);
  f->priv_destroy = drvr_destroy;
  auto* d = static_cast<DrvState*>(f->priv);
  d->gsv = gsv;
  if (DRVR_connect(gsv, spec, "IOFILTER", kFltMethods, &d->driver) != 0 || !d->driver) {
    d->driver = nullptr;
    f->getc = nullptr;
    return MSG_FAIL;
  }
  d->appdata = d->driver->appdata;
  d->init = reinterpret_cast<ZelAnyFn>(d->driver->slots[0]);
  d->getc = reinterpret_cast<ZelAnyFn>(d->driver->slots[1]);
  if (!d->init || !d->getc) {
    f->getc = nullptr;
    return MSG_FAIL;
  }
  return 0;
}

// ---- auto filters ----

constexpr char kConverter[] = "msauto02";

int empty_getc(_GsvRec*, Dstr*) { return DSTR_EOF; }

// The command variant (platforms without library loading): the input
// delivers the document's file name; the converter runs as
// "msauto02 <document> <output>" in its directory, without a shell.
struct AutoCmd {
  int state;
  uint32_t h;
  char out[IO_PATH_SIZE];
  uint8_t buf[1024];
  int fill, pos;
  long off;
};

void auto_close(_GsvRec* gsv, AutoCmd* a) {
  if (a->h) VCT_close(gsv, a->h, 0);
  a->h = 0;
  if (a->out[0]) IO_delete(gsv, a->out, 0);
  a->out[0] = 0;
}

int auto_fail(_GsvRec* gsv, AutoCmd* a, int msg, const char* arg) {
  if (msg) MSG_message(gsv, MC_ERROR, msg, arg);
  auto_close(gsv, a);
  a->state = 2;
  return DSTR_EOF;
}

int auto_init(_GsvRec* gsv, Dstr* s, const DstrDocRef*) {
  auto* a = static_cast<AutoCmd*>(FLT_priv(s));
  auto_close(gsv, a);
  a->state = 0;
  a->fill = a->pos = 0;
  a->off = 0;
  return 0;
}

int run_converter(const char* dir, const char* doc, const char* out) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    std::string prog = std::string(dir) + "/" + kConverter;
    execl(prog.c_str(), kConverter, doc, out, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int auto_getc(_GsvRec* gsv, Dstr* s) {
  auto* a = static_cast<AutoCmd*>(FLT_priv(s));
  if (a->state == 2) return DSTR_EOF;
  if (a->state == 0) {
    char doc[257];
    int n = 0;
    for (int c; n < 256 && (c = DSTR_getc(gsv, s->input)) >= 0 && c <= 255;) doc[n++] = char(c);
    doc[n] = 0;
    if (!IO_fileexists(gsv, doc)) return auto_fail(gsv, a, 0, nullptr);
    const char* tmp = IO_gentmp(gsv);
    if (!tmp) return auto_fail(gsv, a, 0, nullptr);
    std::strncpy(a->out, tmp, sizeof a->out - 1);
    char dir[IO_PATH_SIZE];
    if (FLT_auto_filters_dir(gsv, dir, sizeof dir) != 0)
      return auto_fail(gsv, a, MN_FLT_AUTO_DIR, kConverter);
    if (run_converter(dir, doc, a->out) != 0) return auto_fail(gsv, a, MN_FLT_AUTO_CMD, doc);
    a->state = 1;
  }
  if (a->pos >= a->fill) {
    if (!a->h &&
        VCT_attach(gsv, 3, 0, &a->h, a->out, VCT_ACC_READ | VCT_MODE_QUIET, 0, nullptr) != 0) {
      a->h = 0;
      return auto_fail(gsv, a, 0, nullptr);
    }
    int32_t n = VCT_read(gsv, a->h, int32_t(a->off), sizeof a->buf, a->buf);
    if (n < 1) return auto_fail(gsv, a, 0, nullptr);
    a->off += n;
    a->fill = n;
    a->pos = 0;
  }
  return a->buf[a->pos++];
}

void auto_destroy(_GsvRec* gsv, Dstr* s) { auto_close(gsv, static_cast<AutoCmd*>(FLT_priv(s))); }

int auto_create(_GsvRec* gsv, Dstr* s, const char* entry) {
  auto* f = static_cast<DstrFlt*>(s);
  char dir[IO_PATH_SIZE];
  bool found = FLT_auto_filters_dir(gsv, dir, sizeof dir) == 0;
  if (!DLL_support()) {
    f->flags |= FLT_WANTS_FNAME;
    int rc = FLT_HW_create_aux(gsv, s, auto_init, auto_getc, sizeof(AutoCmd));
    f->priv_destroy = auto_destroy;
    return rc;
  }
  if (!found) {
    // No converter: the document comes out empty, not as an error.
    MSG_message(gsv, MC_ERROR, MN_FLT_AUTO_DIR, kConverter);
    MSG_display_stack(gsv);
    return FLT_HW_create_aux(gsv, s, nullptr, empty_getc, 0);
  }
  // The filter's spec names the library in quotes; the driver layer takes
  // the words unquoted.
  const char* rest = std::strchr(f->spec, ' ');
  std::string lib =
      std::string("DLL:") + dir + "/" + kConverter + DLL_extension() + ":" + entry;
  std::string spec = "\"" + lib + "\"" + (rest ? rest : "");
  std::string driver = lib + (rest ? rest : "");
  char* copy = strdup(spec.c_str());
  if (!copy) return MSG_message(gsv, MC_ERROR, MN_FLT_AUTO_MEMORY), MSG_FAIL;
  std::free(f->spec);
  f->spec = copy;
  return FLT_DRVR_create(gsv, s, driver.c_str());
}

// ---- the package ----

int FltStart(_GsvRec* gsv, const UtlInitOptions*) {
  DSTR_FLT_destroy_all(gsv);
  auto* c = new (std::nothrow) FltCache;
  if (!c) return MSG_FAIL;
  UTL_set_state(gsv, g_slot, c);
  return 0;
}

void FltStop(_GsvRec* gsv) {
  DSTR_FLT_destroy_all(gsv);
  delete cache(gsv);
  UTL_set_state(gsv, g_slot, nullptr);
}

}  // namespace

const char* FLT_spec(Dstr* s) {
  DstrFlt* f = as_flt(s);
  return f ? f->spec : "";
}

void FLT_set_priv_destroy(Dstr* s, FltPrivDestroyFn fn) {
  if (DstrFlt* f = as_flt(s)) f->priv_destroy = fn;
}

void FLT_set_flags(Dstr* s, int flags) {
  if (DstrFlt* f = as_flt(s)) f->flags = flags;
}

int FLT_HW_create_aux(_GsvRec*, Dstr* s, DstrInitFn init, DstrGetcFn getc, int size) {
  auto* f = static_cast<DstrFlt*>(s);
  f->own_init = init;
  f->getc = getc;
  if (size > 0 && !(f->priv = std::calloc(1, size))) {
    f->getc = nullptr;
    return MSG_FAIL;
  }
  return 0;
}

int DSTR_FLT_flags(_GsvRec*, Dstr* s) {
  DstrFlt* f = as_flt(s);
  return f ? f->flags : 0;
}

int DSTR_FLT_create(_GsvRec* gsv, Dstr** out, const char* spec) {
  *out = nullptr;
  if (!spec) spec = "";
  FltCache* c = cache(gsv);
  for (int i = 0; c && i < FLT_CACHE_SLOTS; ++i) {
    FltSlot& sl = c->slots[i];
    if (sl.flt && !sl.in_use && same_spec(sl.spec, spec)) {
      sl.flt->input = nullptr;
      if (DSTR_init(gsv, sl.flt, nullptr) < 0) return MSG_FAIL;  // stays free in the cache
      sl.in_use = true;
      *out = sl.flt;
      return 0;
    }
  }
  auto* f = new (std::nothrow) DstrFlt;
  if (!f || !(f->spec = strdup(spec))) {
    delete f;
    return MSG_FAIL;
  }
  f->kind = DSTR_FLT;
  f->init = flt_init;
  f->destroy = DSTR_FLT_destroy;
  if (FLT_HW_create(gsv, f) != 0) {
    free_flt(gsv, f);
    return MSG_FAIL;
  }
  if (!f->getc) {
    if (FLT_DRVR_create(gsv, f, f->spec) == 0 && flt_init(gsv, f, nullptr) < 0) {
      free_flt(gsv, f);  // its driver turned the filter down
      return MSG_FAIL;
    }
  }
  if (!f->getc) {
    MSG_message(gsv, MC_ERROR, MN_FLT_UNKNOWN, spec);
    free_flt(gsv, f);
    return MSG_FAIL;
  }
  for (int i = 0; c && i < FLT_CACHE_SLOTS; ++i) {
    FltSlot& sl = c->slots[i];
    if (sl.flt) continue;
    if (!(sl.spec = strdup(spec))) break;  // the requested spec
    sl.flt = f;
    sl.in_use = true;
    f->cached = true;
    break;
  }
  *out = f;
  return 0;
}

int DSTR_FLT_destroy(_GsvRec* gsv, Dstr* s) {
  auto* f = static_cast<DstrFlt*>(s);
  int rc = DSTR_destroy_input(gsv, f);
  FltCache* c = cache(gsv);
  for (int i = 0; f->cached && c && i < FLT_CACHE_SLOTS; ++i)
    if (c->slots[i].flt == f) {
      c->slots[i].in_use = false;
      return rc;
    }
  free_flt(gsv, f);
  return rc;
}

void DSTR_FLT_destroy_all(_GsvRec* gsv) {
  FltCache* c = cache(gsv);
  if (!c) return;
  for (FltSlot& sl : c->slots) {
    if (sl.flt) {
      DSTR_destroy_input(gsv, sl.flt);
      free_flt(gsv, sl.flt);
    }
    std::free(sl.spec);
    sl = FltSlot{};
  }
}

void FLT_HW_print(_GsvRec* gsv) {
  MSG_message(gsv, MC_INFO, MN_FLT_LIST);
  std::string line = "       ";
  for (const HwFilter& h : kHwFilters) line += std::string(h.name) + " ";
  MSG_message(gsv, MC_INFO, MSG_TEXT, line.c_str());
}

int FLT_auto_filters_dir(_GsvRec* gsv, char* out, int size) {
  static const char* const kNames[] = {"msflt120", "filters"};
  std::string lib = std::string(kConverter) + (DLL_support() ? DLL_extension() : "");
  auto take = [&](const std::string& dir) {
    if (int(dir.size()) >= size) return false;
    std::strcpy(out, dir.c_str());
    return true;
  };
  char buf[IO_PATH_SIZE];
  for (const char* name : kNames) {
    const PathList* cur = IO_get_progpath(gsv);
    while (cur && IO_path_walk(gsv, &cur, (std::string("../") + name).c_str(), buf) == 0) {
      if (IO_fileexists(gsv, (std::string(buf) + "/" + lib).c_str()) && take(buf)) return 0;
    }
    cur = IO_get_progpath(gsv);
    while (cur &&
           IO_path_walk(gsv, &cur, (std::string("../_unixware21/") + name).c_str(), buf) == 0)
      if (IO_isdir(gsv, buf) && take(buf)) return 0;
  }
  const char* path = std::getenv("PATH");
  for (const char* name : kNames) {
    for (const char* p = path; p && *p;) {
      const char* e = std::strchr(p, ':');
      std::string dir(p, e ? size_t(e - p) : std::strlen(p));
      std::string cand = dir + "/" + name;
      if (!dir.empty() && IO_fileexists(gsv, (cand + "/" + lib).c_str()) && take(cand)) return 0;
      p = e ? e + 1 : nullptr;
    }
  }
  return MSG_FAIL;
}

void FLT_register_package() {
  g_slot = UTL_state_slot("flt");
  UTL_register_package(UTL_PKG_FILTERS, "flt", FltStart, FltStop);
}
