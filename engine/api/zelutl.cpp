// Collection file utilities: unique temporary files, a safe close, the
// list of partition names, the disk-space rule, the permission check, and
// the revision-name helpers the descriptors and about files share.
//
// Unique names are "<dir>/t%7.7lx.<ext>": a 28-bit counter in seven
// hexadecimal digits. The housekeeping pass removes leftovers by exactly
// this shape ("t", seven hex digits, ".", three characters), so the shape
// must not change. Each name is created exclusively (O_EXCL): two engines
// or processes never share one. The counter starts at the collection's
// open time in milliseconds; after a failed try it jumps to
// (now & 0x0FFFFFFF) + counter + 255. The mode's general_retry_count
// bounds the tries (0: none, and the failure is reported).
//
// Revisions: "%08ld.<ext>" in a directory, 0 .. 99999999, newest decided
// cyclically (UtlRevNewer). The first revision of an empty directory is 1.
#include <sys/time.h>

#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vdbcodec.h"

namespace {

const int kNameSize = 256;
const uint32_t kCounterMask = 0x0FFFFFFF;
const uint32_t kCounterJump = 255;
const int kColour = 13;

_GsvRec* Gsv(ZelCollectionRec* coll) { return coll->session->engine->gsv; }

int64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int RetryCount(ZelCollectionRec* coll) { return coll->mode ? coll->mode->general_retry_count : 1; }

}  // namespace

uint32_t ZelUtlUniqueFD(ZelCollectionRec* coll, char* buf, const char* dir, const char* ext) {
  _GsvRec* gsv = Gsv(coll);
  if (!coll->unique_counter)
    coll->unique_counter = uint32_t(coll->open_ms ? coll->open_ms : NowMs());
  buf[0] = 0;
  int tries = RetryCount(coll);
  for (int i = 0; i < tries; i++) {
    uint32_t n = coll->unique_counter & kCounterMask;
    coll->unique_counter++;
    int len = snprintf(buf, kNameSize, "%s/t%7.7lx.%s", dir, (unsigned long)n, ext);
    if (len < 0 || len >= kNameSize) {
      buf[0] = 0;
      break;
    }
    uint32_t h = IO_open(gsv, buf, IO_MODE_CREATE | IO_MODE_EXCL | IO_MODE_QUIET);
    if (h) return h;
    coll->unique_counter = (uint32_t(NowMs()) & kCounterMask) + coll->unique_counter + kCounterJump;
  }
  MSG_message(gsv, MC_ERROR, MN_ZEL_UNIQUE_FILE, buf);
  return 0;
}

int ZelUtlUniqueFilename(ZelCollectionRec* coll, char* buf, const char* dir, const char* ext) {
  uint32_t h = ZelUtlUniqueFD(coll, buf, dir, ext);
  if (!h) return MSG_FAIL;
  return IO_close(Gsv(coll), h) < 0 ? MSG_FAIL : 0;
}

int ZelUtlSafeClose(_GsvRec* gsv, uint32_t* handle) {
  if (!*handle) return 0;
  if (IO_close(gsv, *handle) < 0) return MSG_FAIL;
  *handle = 0;
  return 0;
}

int ZelUtlPartsToInfoLst(ZelCollectionRec* coll, char*** names, int* count) {
  _GsvRec* gsv = Gsv(coll);
  *names = nullptr;
  if (count) *count = 0;
  int n = 0;
  for (ZelPddPart* p = coll->parts; p; p = p->next) n++;
  auto** out = static_cast<char**>(HEAP_alloc(gsv, gsv->heap0, sizeof(char*) * (n + 1), kColour));
  if (!out) return MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, coll->path);
  int i = 0;
  for (ZelPddPart* p = coll->parts; p; p = p->next, i++) {
    out[i] = ZelPddFullName(coll, long(p->number), nullptr);
    if (!out[i]) {
      ZelUtlInfoLstFree(coll->session->engine, out, i);
      return MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, coll->path);
    }
  }
  out[n] = nullptr;
  *names = out;
  if (count) *count = n;
  return 0;
}

void ZelUtlInfoLstFree(ZelEngineRec* engine, char** names, int count) {
  if (!names) return;
  _GsvRec* gsv = engine->gsv;
  for (int i = 0; count < 0 ? names[i] != nullptr : i < count; i++)
    HEAP_free(gsv, gsv->heap0, names[i]);
  HEAP_free(gsv, gsv->heap0, names);
}

int ZelUtlCheckDiskSpace(ZelCollectionRec* coll) {
  _GsvRec* gsv = Gsv(coll);
  int64_t kb = 0;
  long want = coll->mode ? coll->mode->min_disk_free : 0;
  int rc = IO_kbytes_free(gsv, coll->path, &kb);
  if (rc == 0 && kb >= want) return 0;
  MSG_message(gsv, MC_ERROR, MN_ZEL_DISK_SPACE, long(kb), want);
  return MSG_FAIL;
}

int ZelUtlCheckPermissions(ZelCollectionRec* coll) {
  _GsvRec* gsv = Gsv(coll);
  const int kDirMask = IO_PERM_READ | IO_PERM_WRITE | IO_PERM_EXEC;
  const int kFileMask = IO_PERM_READ | IO_PERM_WRITE;
  bool ok = true;
  for (const char* d : {"pdd", "parts", "work", "temp", "morgue", "trans", "style"}) {
    std::string p = ZelIdxName(coll, d);
    if (IO_permissions(gsv, p.c_str(), kDirMask) != 0) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_PERMISSION, p.c_str());
      ok = false;
    }
  }
  std::vector<std::string> files = {
      coll->pdd_name ? coll->pdd_name : "", ZelIdxName(coll, "collectn.lck"),
      ZelIdxName(coll, "trans/data.trn"),   ZelIdxName(coll, "trans/temp.trn"),
      ZelIdxName(coll, "pdd/temp.pdd"),     ZelIdxName(coll, "sysinfo.log"),
      ZelIdxName(coll, "sysinfo.lck"),      ZelIdxName(coll, kZelStopFile)};
  for (const std::string& f : files) {
    if (f.empty() || !IO_fileexists(gsv, f.c_str())) continue;
    if (IO_permissions(gsv, f.c_str(), kFileMask) != 0) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_PERMISSION, f.c_str());
      ok = false;
    }
  }
  return ok ? 0 : MSG_FAIL;
}

// --- Revisions ----------------------------------------------------------------

long ZelRevLast(_GsvRec* gsv, const char* dir, const char* ext) {
  std::string pattern = std::string("????????.") + ext;
  long n = UtlLastRev(gsv, dir, pattern.c_str(), nullptr);
  if (n == -4) return MSG_FAIL;
  return n < 0 ? -1 : n;
}

long ZelRevNext(_GsvRec* gsv, const char* dir, const char* ext) {
  long last = ZelRevLast(gsv, dir, ext);
  if (last == MSG_FAIL) return MSG_FAIL;
  if (last < 0) return 1;
  return last >= ZEL_REV_MAX ? 0 : last + 1;
}

std::string ZelRevName(const char* dir, long rev, const char* ext) {
  char buf[32];
  snprintf(buf, sizeof buf, "/%08ld.", rev);
  return std::string(dir) + buf + ext;
}
