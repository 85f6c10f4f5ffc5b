// The global carda set of an engine instance (handle type 8): a directory
// of carda-set revisions "????????.std" whose newest one the carda layer
// runs on as its system set.
//
// The object keeps the directory, the name of the set in use (initially
// the pattern "<dir>/????????.std", which carries no revision), and the
// set file's modification time in nanoseconds with its size: a refresh
// does nothing while the file in use is unchanged, so a revision replaced
// within the same second is still noticed. On a change the carda layer is
// shut down and started again on the directory; when that fails the
// instance goes on with an empty carda layer and no global set. A refresh
// with update then closes the open partitions' system carda indexes (each
// belongs to one set revision) and, when the set's stamp changed, marks
// the open searches for another pass.
//
// Invariant: engine->gbl_carda is either null or a live object whose
// `dir` is shorter than kMaxDir characters.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/part.h"
#include "engine/query/crdtdb.h"
#include "engine/storage/vdb.h"

namespace {

constexpr size_t kMaxDir = 247;  // a directory this long or longer is refused
constexpr size_t kNameSize = 256;
constexpr char kPattern[] = "????????.std";
constexpr char kRevDigits = 8;

struct GblCarda {
  ZelHandle h;  // type 8
  char* dir;
  char name[kNameSize];
  int64_t mtime_ns;  // of the set in use
  int64_t size;
  long stamp_maj, stamp_min;
  bool have_stamp;
  long changes;  // reloads that changed the set's stamp
};

GblCarda* Get(ZelEngineRec* e) { return static_cast<GblCarda*>(e->gbl_carda); }

// The file's modification time (any, 1970-01-01 00:00:00 included) and
// size; false when it cannot be looked at.
bool FileDate(const char* path, int64_t* ns, int64_t* size) {
  struct stat st;
  if (IO_sys()->stat(path, &st) != 0) return false;
  *ns = IO_sys_ns(st.st_mtim);
  *size = int64_t(st.st_size);
  return true;
}

int FreeHandle(_GsvRec* gsv, void* h) {
  auto* g = static_cast<GblCarda*>(h);
  ZelStrFree(gsv, g->dir);
  ZelObjFreeX(gsv, g);
  return 0;
}

// Drops the global set: the object goes and the carda layer restarts
// empty, so that queries still parse.
void Drop(ZelEngineRec* e) {
  _GsvRec* gsv = e->gsv;
  if (GblCarda* g = Get(e)) FreeHandle(gsv, g);
  e->gbl_carda = nullptr;
  CRD_generic_shutdown(gsv);
  CRD_generic_startup(gsv, nullptr, nullptr);
}

// The stamp of the system set now in use; false when there is none.
bool CurrentStamp(_GsvRec* gsv, long* maj, long* min) {
  CrdStore* sys = CRD_havedb(gsv, 16, 0);
  return sys && CRD_getinfo(gsv, sys, CRDI_STAMP_MAJ, maj) == 0 &&
         CRD_getinfo(gsv, sys, CRDI_STAMP_MIN, min) == 0;
}

// Closes the system carda index ("sid") of every open partition of the
// instance's collections: it belongs to the set revision it was opened
// for, and reopens for the one now in use when next needed.
void CloseCardaIndexes(ZelEngineRec* e) {
  for (ZelCollectionRec* c = e->open_colls; c; c = c->next_open)
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) {
      Partition* part = p->part;
      if (!part || !part->sid) continue;
      if (!(part->borrowed & PART_BORROW_SID)) VDB_destroy(e->gsv, part->sid);
      part->sid = nullptr;
      part->borrowed &= uint8_t(~PART_BORROW_SID);
    }
}

// Marks every open search of the instance for another retrieval pass.
void MarkSearches(ZelEngineRec* e) {
  bool any = false;
  for (ZelSessionRec* s = e->sessions; s; s = s->next)
    for (ZelSearchRec* q = s->searches; q; q = q->next) q->queued = any = true;
  if (any) ZelServiceRequest(e, 0);
}

// Restarts the carda layer on the newest set `newest`. 0 / -2.
int Reload(ZelEngineRec* e, GblCarda* g, const char* newest, bool* changed) {
  _GsvRec* gsv = e->gsv;
  long maj = 0, min = 0;
  bool had = CurrentStamp(gsv, &maj, &min);
  CRD_generic_shutdown(gsv);
  int64_t ns = 0, size = 0;
  size_t len = std::strlen(newest);
  if (len >= kNameSize || CRD_generic_startup(gsv, g->dir, nullptr) != 0 || !FileDate(newest, &ns, &size))
    return MSG_message(gsv, MC_ERROR, MN_ZEL_GBLCARDA_LOAD, newest);
  std::memcpy(g->name, newest, len + 1);
  g->mtime_ns = ns;
  g->size = size;
  long nmaj = 0, nmin = 0;
  bool now = CurrentStamp(gsv, &nmaj, &nmin);
  *changed = !had || !g->have_stamp || !now || nmaj != maj || nmin != min || nmaj != g->stamp_maj ||
             nmin != g->stamp_min;
  g->stamp_maj = nmaj;
  g->stamp_min = nmin;
  g->have_stamp = now;
  return 0;
}

}  // namespace

void ZelGblCardaRegister() { ZelSysFreeSet(ZEL_H_GBLCARDA, FreeHandle); }

int ZelGblCardaNone(ZelEngineRec*, const char* name) {
  if (!name) return 1;
  if (std::strstr(name, "systop")) return 0;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  for (int i = 0; i < kRevDigits; i++)
    if (base[i] < '0' || base[i] > '9') return 1;
  return std::strcmp(base + kRevDigits, ".std") != 0;
}

int ZelGblCardaLastName(ZelEngineRec* e, const char* dir, char* out) {
  out[0] = 0;
  if (!dir || !CrdSetName(e->gsv, 16, dir, out) || ZelGblCardaNone(e, out)) {
    out[0] = 0;
    return MSG_FAIL;
  }
  return 0;
}

int ZelGblCardaRefresh(ZelEngineRec* e, int update) {
  GblCarda* g = Get(e);
  if (!g) return 0;
  // The newest revision is looked up every time: a newer file beside an
  // unchanged one in use must be seen too.
  int64_t ns = 0, size = 0;
  char newest[IO_PATH_SIZE];
  if (ZelGblCardaLastName(e, g->dir, newest) != 0) return 0;
  if (!std::strcmp(newest, g->name) && FileDate(newest, &ns, &size) && ns == g->mtime_ns &&
      size == g->size)
    return 0;
  bool changed = false;
  if (Reload(e, g, newest, &changed) != 0) {
    Drop(e);
    return MSG_FAIL;
  }
  if (!update) return 0;
  CloseCardaIndexes(e);
  if (changed) {
    g->changes++;
    MarkSearches(e);
  }
  return 0;
}

int ZelGblCardaNew(ZelEngineRec* e, const char* dir, int keep) {
  _GsvRec* gsv = e->gsv;
  if (!dir || std::strlen(dir) >= kMaxDir) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_GBLCARDA_DIR, int(kMaxDir - 1));
    return keep ? MSG_FAIL : 0;
  }
  ZelGblCardaFree(e);
  auto* g = static_cast<GblCarda*>(ZelObjAllocX(gsv, sizeof(GblCarda), ZEL_H_GBLCARDA));
  if (g && !(g->dir = ZelStrDup(gsv, dir))) {
    FreeHandle(gsv, g);
    g = nullptr;
  }
  if (!g) return MSG_FAIL;
  std::snprintf(g->name, kNameSize, "%s/%s", dir, kPattern);
  e->gbl_carda = g;
  // A set that does not load has been reported and dropped: the engine goes
  // on without it, unless the caller needs this set.
  if (ZelGblCardaRefresh(e, 1) != 0) return keep ? MSG_FAIL : 0;
  if (keep || !ZelGblCardaNone(e, g->name)) return 0;
  MSG_message(gsv, MC_WARNING, MN_ZEL_GBLCARDA_NONE, dir);
  Drop(e);
  return 0;
}

void ZelGblCardaFree(ZelEngineRec* e) {
  if (GblCarda* g = Get(e)) FreeHandle(e->gsv, g);
  e->gbl_carda = nullptr;
}

long ZelGblCardaChanges(ZelEngineRec* e) {
  GblCarda* g = Get(e);
  return g ? g->changes : -1;
}
