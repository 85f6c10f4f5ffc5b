// Submitting work: one work file per submit (format in zeltrn.h).
//
// A work file appears whole or not at all: its eight-character name is
// reserved by creating "P/work/<name>.wrk" empty and exclusively, the
// lines are written to a unique "P/work/t???????.tmp" (not a work name),
// synced, and renamed over the reservation. Readers skip empty work files
// (a submit in progress), so a reader never takes a half-written file for
// a bad one. Items are checked before anything is written; the lines go
// out in one write.
#include <sys/stat.h>

#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/text/date.h"

namespace {

const int kNameSize = 256;
const char kDateForm[] = "$Dy $Mon $dd $hh24:$mi:$ss $yyyy";

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

bool Verified(int stype) {
  return stype == TRN_S_ADD || stype == TRN_S_UPDATE || TrnIsBulkS(stype);
}

// An item found along the document path (or as it stands).
bool Findable(_GsvRec* gsv, const char* item) {
  struct stat st;
  if (IO_sys()->stat(item, &st) == 0) return true;
  char out[IO_PATH_SIZE];
  return IO_path_find(gsv, IO_get_datapath(gsv), item, out) == 0;
}

// The text of the work file: one line per accepted item, then EOS.
void Lines(ZelCollectionRec* c, int stype, const char* const* items, int count, int64_t b1,
           int64_t b2, int32_t b3, std::string* text) {
  _GsvRec* gsv = Gsv(c);
  bool skip_type = stype == TRN_S_NONE || stype < 0 || stype >= TRN_S_COUNT;
  bool verify = c->mode && c->mode->verify_on_submit && !skip_type && Verified(stype);
  for (int i = 0; i < count && !skip_type; i++) {
    const char* item = items[i] ? items[i] : "";
    if (verify && *item && !Findable(gsv, item)) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_WORK_NOT_FOUND, item);
      continue;
    }
    if (zelTrnCheckItem(gsv, item, 1) != 0) continue;
    zelTrnWorkLine(text, stype, item, b1, b2, b3);
  }
  zelTrnWorkEnd(text);
}

// Writes `text` to a temporary of `dir` and renames it over `final`.
int Publish(ZelCollectionRec* c, const std::string& dir, const std::string& text,
            const char* final) {
  _GsvRec* gsv = Gsv(c);
  char tmp[kNameSize];
  uint32_t h = ZelUtlUniqueFD(c, tmp, dir.c_str(), "tmp");
  if (!h) return MSG_FAIL;
  bool ok = IO_write(gsv, h, text.data(), long(text.size())) == long(text.size());
  ok = IO_flush(gsv, h) >= 0 && ok;
  ok = IO_close(gsv, h) >= 0 && ok;
  if (ok) ok = !STEP_at(StepSite::ZEL_TRN_TEMP_WRITTEN) && IO_rename(gsv, tmp, final) == 0;
  if (!ok) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_WORK_WRITE, final);
    IO_delete(gsv, tmp, 0);
  }
  return ok ? 0 : MSG_FAIL;
}

}  // namespace

int ZelTrnSubmitWork(ZelCollectionRec* c, int stype, const char* const* items, int count,
                     int64_t b1, int64_t b2, int32_t b3) {
  _GsvRec* gsv = Gsv(c);
  if (ZelUtlCheckDiskSpace(c) < 0) return MSG_FAIL;
  std::string text;
  Lines(c, stype, items, count, b1, b2, b3, &text);
  std::string dir = ZelIdxName(c, "work");
  char name[kNameSize];
  uint32_t h = ZelUtlUniqueFD(c, name, dir.c_str(), "wrk");
  if (!h) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_WORK_CREATE, dir.c_str());
    return MSG_FAIL;
  }
  IO_close(gsv, h);
  if (Publish(c, dir, text, name) < 0) {
    IO_delete(gsv, name, 0);
    return MSG_FAIL;
  }
  return 0;
}

int ZelTrnMakeSubmit(ZelCollectionRec* c, int stype) {
  _GsvRec* gsv = Gsv(c);
  VDATE now = VDATE_now(gsv);
  if (stype == TRN_S_CLEAN && c->mode) now += VDATE(c->mode->housekeeping_age);
  char buf[MSG_TEXT_MAX];
  if (VDATE_export(gsv, kDateForm, now, buf, sizeof buf) != 0) return MSG_FAIL;
  const char* items[] = {buf};
  return ZelTrnSubmitWork(c, stype, items, 1, 0, 0, 0);
}
