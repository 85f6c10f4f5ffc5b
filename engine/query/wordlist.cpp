// Collection word lists: finding, opening and refreshing the newest
// "assists/????????.wld" revision of a collection (state in wordlist.h).
#include "engine/query/wordlist.h"

#include <sys/stat.h>

#include <new>

#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/storage/vdb.h"

namespace {

const char* const kWordPattern = "????????.wld";
const char* const kWordExt = "wld";

// The file's modification time in nanoseconds; false when it cannot be
// looked at. Every time counts, one no date holds included.
bool fileStamp(const std::string& name, int64_t* ns) {
  struct stat st;
  if (name.empty() || IO_sys()->stat(name.c_str(), &st) != 0) return false;
  *ns = IO_sys_ns(st.st_mtim);
  return true;
}

}  // namespace

int ZelIdxAssistNew(_GsvRec* gsv, const char* collDir, ZelIdxQWord** out) {
  *out = nullptr;
  auto* wl = new (std::nothrow) ZelIdxQWord;
  if (!wl) return MSG_FAIL;
  wl->dir = std::string(collDir ? collDir : ".") + "/assists";
  wl->pattern = wl->dir + "/" + kWordPattern;
  wl->tempName = wl->dir + "/temp." + kWordExt;
  wl->aboutPattern = wl->dir + "/????????.abt";
  *out = wl;
  return 0;
}

void ZelIdxAssistFree(_GsvRec* gsv, ZelIdxQWord* wl) {
  if (!wl) return;
  ZelIdxQWordReset(gsv, wl);
  delete wl;
}

void ZelIdxQWordReset(_GsvRec* gsv, ZelIdxQWord* wl) {
  if (wl->db) VDB_close(gsv, wl->db, 0);
  wl->db = nullptr;
  wl->name.clear();
  wl->stamp_ns = -1;
  wl->count = 0;
  wl->fwword = wl->casedex = wl->stemdex = wl->soundex = -1;
}

int ZelIdxQWordLastName(_GsvRec* gsv, const char* dir, char* out) {
  return UtlRevLastName(gsv, dir, out, kWordPattern, kWordExt);
}

int ZelIdxQWordNextName(_GsvRec* gsv, const char* dir, char* out) {
  return UtlRevNextName(gsv, dir, out, kWordPattern, kWordExt);
}

int ZelIdxQWordNone(_GsvRec* gsv, const char* name) { return UtlRevNone(gsv, name); }

int ZelIdxQWordRefresh(_GsvRec* gsv, ZelIdxQWord* wl) {
  char newest[IO_PATH_SIZE];
  auto findNewest = [&] {
    return IO_isdir(gsv, wl->dir.c_str()) > 0 &&
           ZelIdxQWordLastName(gsv, wl->dir.c_str(), newest) == 0 && newest[0] &&
           !ZelIdxQWordNone(gsv, newest);
  };
  bool haveNewest = findNewest();
  if (wl->db) {
    int64_t ns = 0;
    if (fileStamp(wl->name, &ns) && ns == wl->stamp_ns && haveNewest && wl->name == newest)
      return 0;
    ZelIdxQWordReset(gsv, wl);
  }
  // A list removed between finding its name and opening it (a purge in
  // another process) is no list: the newest is looked for again. One that
  // is there and does not open is reported.
  for (int tries = 0;; tries++) {
    int64_t ns = 0;
    if (!haveNewest || !fileStamp(newest, &ns)) return 0;
    wl->stamp_ns = ns;
    unsigned old = MsgClassPushMask(gsv, 2);  // fatal only
    int rc = VDB_open(gsv, &wl->db, newest, 0);
    MsgClassPushMask(gsv, old);
    if (rc >= 0 && wl->db) break;
    wl->db = nullptr;
    if (tries < 2 && !IO_sys_exists(newest)) {
      haveNewest = findNewest();
      continue;
    }
    if (VDB_open(gsv, &wl->db, newest, 0) >= 0 && wl->db) break;  // only now
    wl->db = nullptr;
    ZelIdxQWordReset(gsv, wl);
    return MSG_FAIL;
  }
  wl->opens++;
  wl->name = newest;
  wl->fwword = VDBN_id_quiet(gsv, wl->db, "FWWORD");
  wl->count = wl->fwword >= 0 ? VDBF_num_entries(gsv, wl->db, wl->fwword) : 0;
  if (wl->fwword < 0 || wl->count < 1) {
    ZelIdxQWordReset(gsv, wl);
    return MSG_FAIL;
  }
  wl->casedex = VDBN_id_quiet(gsv, wl->db, "CASEDEX");
  wl->stemdex = VDBN_id_quiet(gsv, wl->db, "STEMDEX");
  wl->soundex = VDBN_id_quiet(gsv, wl->db, "SOUNDEX");
  return 0;
}
