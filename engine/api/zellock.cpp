// Collection lock dispatch and the collection system log.
//
// Lock operations on a lock file: 1 create (holding two newlines), 2
// delete (only while nobody holds its record lock), 3 test that it exists,
// 4 set the exclusive record lock (retried `wait` times, 250 ms apart), 5
// reset it, 6 test it. A collection whose policy disables locking, or
// whose lock function is ZelLockNoop, succeeds at every operation except
// the test of a record lock (6), which fails. An application's lock
// function gets the 28-byte lock record; otherwise the file locks of the
// engine (open-file-description locks) are used.
//
// System log P/sysinfo.log: at most one line block per collection and
// opening, "<date>\n<tag>(<number>): <text>\n", appended under the record
// lock of P/sysinfo.lck. A log that cannot be made or locked is skipped
// silently. Trimming keeps the last min_log_size kilobytes (from the first
// whole line) once the log reaches max_log_size kilobytes; lines appended
// meanwhile are kept.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/date.h"

namespace {

const char kTwoNewlines[] = "\n\n";
const char kLogDate[] = "$Dy $Mon $dd $hh24:$mi:$ss $yyyy\n";
const int kFirstLineMax = 256;

bool Exists(const std::string& p) { return IO_sys_exists(p.c_str()); }

long Size(const std::string& p) {
  struct stat st;
  return IO_sys()->stat(p.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

int CreateFile(_GsvRec* gsv, const char* path) {
  if (Exists(path)) return 0;
  uint32_t h = IO_open(gsv, path, IO_MODE_RDWR | IO_MODE_QUIET);
  if (!h) return MSG_FAIL;
  bool ok = IO_write(gsv, h, kTwoNewlines, 2) == 2;
  return IO_close(gsv, h) >= 0 && ok ? 0 : MSG_FAIL;
}

int Retries(ZelCollectionRec* c) { return c->mode ? c->mode->lock_retry_count : 0; }

// The file from byte `offset` on in *out; false when it cannot be read
// (nothing read is taken for an empty file).
bool ReadFrom(const std::string& path, long offset, std::string* out) {
  if (IO_sys_read_file(path.c_str(), out) != 0) return false;
  out->erase(0, std::min(out->size(), size_t(offset)));
  return true;
}

bool Append(const std::string& path, const std::string& text) {
  return IO_sys_append_file(path.c_str(), text.data(), text.size()) == 0;
}

}  // namespace

int ZelLockNoop(intptr_t, intptr_t) { return 0; }

int ZelLockDefault(_GsvRec* gsv, const _ZelLockCBArg* a) {
  const char* p = a->path;
  switch (a->op) {
    case ZEL_LOCK_CREATE:
      return CreateFile(gsv, p);
    case ZEL_LOCK_DELETE:
      if (IO_lock_test(gsv, p, 0) == 0) return MSG_FAIL;
      return IO_delete(gsv, p, 0) < 0 ? MSG_FAIL : 0;
    case ZEL_LOCK_EXISTS:
      return Exists(p) ? 0 : MSG_FAIL;
    case ZEL_LOCK_SET:
      return IO_lock_set(gsv, p, 0, a->wait, 1) < 0 ? MSG_FAIL : 0;
    case ZEL_LOCK_RESET:
      return IO_lock_reset(gsv, p, 0, a->wait, 1) < 0 ? MSG_FAIL : 0;
    case ZEL_LOCK_TEST:
      return IO_lock_test(gsv, p, 0) == 0 ? 0 : MSG_FAIL;
    default:
      return MSG_FAIL;
  }
}

int ZelLockCallCB(ZelCollectionRec* c, const char* path, int wait, int op) {
  _GsvRec* gsv = c->session->engine->gsv;
  bool noop = reinterpret_cast<ZelCbFn8>(c->lock_fn) == ZelLockNoop;
  if ((c->mode && c->mode->disable_locking) || noop) return op == ZEL_LOCK_TEST ? MSG_FAIL : 0;
  _ZelLockCBArg rec{};
  ZelRecInit(&rec);
  rec.collection = c;
  rec.session = c->session;
  rec.op = op;
  rec.path = path;
  rec.app_path = path;
  rec.wait = uint16_t(wait);
  if (c->lock_fn)
    return ZelMakeCallBackX(gsv, ZEL_CB_8, c->lock_fn, reinterpret_cast<intptr_t>(c->lock_arg),
                            reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  return ZelLockDefault(gsv, &rec);
}

int ZelSysLogPuts(ZelCollectionRec* c, const char* tag, int number, const char* line) {
  if (!c || c->log_written || c->kind == ZEL_KIND_MAP || !c->path || !*c->path) return 0;
  c->log_written = 1;
  _GsvRec* gsv = c->session->engine->gsv;
  std::string lck = ZelIdxName(c, "sysinfo.lck"), log = ZelIdxName(c, "sysinfo.log");
  if (ZelLockCallCB(c, lck.c_str(), 0, ZEL_LOCK_CREATE) < 0) return 0;
  if (!Exists(log) && (IO_permissions(gsv, c->path, 2) != 0 || CreateFile(gsv, log.c_str()) < 0))
    return 0;
  if (ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_SET) < 0) return 0;
  char date[MSG_TEXT_MAX] = {};
  VDATE_export(gsv, kLogDate, VDATE_now(gsv), date, sizeof date);
  std::string text = std::string(date) + (tag ? tag : "") + "(" + std::to_string(number) +
                     "): " + (line ? line : "") + "\n";
  Append(log, text);
  ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_RESET);
  return 0;
}

int ZelSysLogClnUp(ZelEngineRec*, ZelCollectionRec* c) {
  std::string lck = ZelIdxName(c, "sysinfo.lck"), log = ZelIdxName(c, "sysinfo.log");
  if (!Exists(log)) return 0;
  long max = c->mode ? long(c->mode->max_log_size) * 1024 : 0;
  long keep = c->mode ? long(c->mode->min_log_size) * 1024 : 0;
  if (ZelLockCallCB(c, lck.c_str(), 0, ZEL_LOCK_CREATE) < 0 ||
      ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_SET) < 0)
    return MSG_FAIL;
  long size = Size(log);
  if (size < max) {
    ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_RESET);
    return 0;
  }
  std::string old = log + ".old", fresh = log + ".new";
  bool ok = IO_sys()->rename(log.c_str(), old.c_str()) == 0;
  ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_RESET);
  if (!ok) return MSG_FAIL;
  std::string tail, more;
  if (!ReadFrom(old, size > keep ? size - keep : 0, &tail)) return MSG_FAIL;
  size_t nl = tail.find('\n');
  if (nl != std::string::npos && nl < size_t(kFirstLineMax)) tail.erase(0, nl + 1);
  IO_sys()->unlink(fresh.c_str());
  if (!Append(fresh, tail)) return MSG_FAIL;
  if (ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_SET) < 0) return MSG_FAIL;
  if (Exists(log))
    ok = ReadFrom(log, 0, &more) && Append(fresh, more) && IO_sys()->unlink(log.c_str()) == 0;
  ok = ok && IO_sys()->rename(fresh.c_str(), log.c_str()) == 0;
  if (ok) IO_sys()->unlink(old.c_str());
  ZelLockCallCB(c, lck.c_str(), Retries(c), ZEL_LOCK_RESET);
  return ok ? 0 : MSG_FAIL;
}
