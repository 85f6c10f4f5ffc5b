// The outline compiler of the interface layer and the reaping of old
// carda-set revisions.
//
// A carda set lives in a folder as revisions "????????.std" (eight
// digits, counting modulo 100000000; the newest is the current set). The
// compiler (TCMP, engine/query/tcmp.h) never writes the current revision:
// it works on "<folder>/temp.std" and leaves the next revision's name in
// its argument record; only after it succeeded is the temporary set
// renamed to that name (one atomic rename), so a run killed at any step
// leaves the current revision as it was, at worst beside a stale
// "temp.std" that the next run replaces. A print run leaves its copy of
// the current set in "temp.std" too: it is removed.
//
// Runs on one folder are serialised by the record lock of
// "<folder>/temp.lck": two importers never share "temp.std".
//
// Reaping keeps the current revision and the 24 before it: a revision n
// ("nnnnnnnn.std" with its checkpoint outline "nnnnnnnn.sbk") is
// removed when n - current is in 1 .. 99999975 or is -25 or below. So a
// revision numbered above the current one is removed too, even one that
// another program has just written (the rule as the set format's users
// know it).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/query/tcmp.h"

namespace {

const int kLockRetries = 240;  // 250 ms apart: a minute for another compile
const long kRevisions = 100000000;
const long kKeepBefore = 24;
const int kRevDigits = 8;
const char kSetExt[] = ".std";
const char kOutlineExt[] = ".sbk";  // a revision's checkpoint outline

// The revision number of a file name "nnnnnnnn<ext>", or -1.
long RevisionOf(const char* base, const char* ext = kSetExt) {
  for (int i = 0; i < kRevDigits; i++)
    if (base[i] < '0' || base[i] > '9') return -1;
  if (std::strcmp(base + kRevDigits, ext) != 0) return -1;
  return std::strtol(std::string(base, kRevDigits).c_str(), nullptr, 10);
}

}  // namespace

bool MkCardaReapGoes(long rev, long current) {
  long diff = rev - current;
  return (diff >= 1 && diff < kRevisions - kKeepBefore) || diff <= -(kKeepBefore + 1);
}

int MkCardaReap(_GsvRec* gsv, const char* dir, const char* current) {
  if (!dir || !current) return MSG_FAIL;
  const char* slash = std::strrchr(current, '/');
  long cur = RevisionOf(slash ? slash + 1 : current);
  if (cur < 0) return 0;  // no numbered revision: nothing to compare with
  DIR* d = IO_sys()->opendir(dir);
  if (!d) return MSG_perror(gsv, dir, 0), MSG_FAIL;
  int rc = 0;
  while (dirent* e = IO_sys()->readdir(d)) {
    long rev = RevisionOf(e->d_name);
    if (rev < 0) rev = RevisionOf(e->d_name, kOutlineExt);
    if (rev < 0 || !MkCardaReapGoes(rev, cur)) continue;
    std::string path = std::string(dir) + "/" + e->d_name;
    if (IO_delete(gsv, path.c_str(), 0) < 0) rc = MSG_FAIL;
  }
  IO_sys()->closedir(d);
  return rc;
}

int zelOtlCompile(_GsvRec* gsv, const char* dir, const char* outline, int new_set,
                  const char* print_file, const char* carda, char* made) {
  if (made) made[0] = 0;
  if (!dir || (!(outline && *outline) && !(print_file && *print_file))) return MSG_FAIL;
  ZelLockFile lock(gsv, std::string(dir) + "/temp.lck", kLockRetries);  // the compile lock
  if (!lock.held()) return MSG_FAIL;
  TcmpArgs a{};
  a.kind = 16;
  a.sys_dir = dir;
  a.verbose = 1;
  if (outline && *outline) {
    a.outline = outline;
    a.new_set = new_set;
  } else {
    a.print = print_file;
    a.carda = carda && *carda ? carda : nullptr;
  }
  int rc = TCMP_startup(gsv, &a);
  if (rc == 0) rc = TCMP_driver(gsv, &a);
  STEP_at(StepSite::ZEL_OTL_COMPILED);
  if (TCMP_shutdown(gsv, &a) < 0 && rc == 0) rc = MSG_FAIL;
  if (!a.outline) {
    if (a.tmp_name[0]) IO_delete(gsv, a.tmp_name, 0);  // the print's copy
    return rc == 0 ? 0 : MSG_FAIL;                     // 1: the carda was not there to print
  }
  if (rc != 0 || !a.tmp_name[0] || !a.next_name[0]) return MSG_FAIL;
  if (IO_rename(gsv, a.tmp_name, a.next_name) < 0) return MSG_FAIL;
  STEP_at(StepSite::ZEL_OTL_RENAMED);
  if (made) std::snprintf(made, TCMP_NAME_SIZE, "%s", a.next_name);
  return 0;
}

int otlInterface(ZelCollectionRec* coll, const char* outline, int new_set, const char* print_file,
                 const char* carda) {
  if (!coll || !coll->session) return MSG_FAIL;
  ZelEngineRec* e = coll->session->engine;
  char made[TCMP_NAME_SIZE];
  if (zelOtlCompile(e->gsv, coll->path, outline, new_set, print_file, carda, made) < 0)
    return MSG_FAIL;
  if (!made[0]) return 0;
  if (e->gbl_carda) return ZelGblCardaRefresh(e, 1) < 0 ? MSG_FAIL : 0;
  return ZelGblCardaNew(e, coll->path, 1) < 0 ? MSG_FAIL : 0;
}
