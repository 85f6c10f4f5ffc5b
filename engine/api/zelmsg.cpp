// Engine messages at the interface: how a kernel message becomes a line,
// a recorded status code, a status callback, a log line; the level masks;
// the yield check and the service request.
//
// Levels: the kernel class picks the level (1 Fatal ... 7 Dbg, 8 and 9
// App, any other class Error); each level has one bit in the 16-bit output
// and log masks and a seven-character label ("Dbg" is three).
//
// Lines: "<label> <number> (<group>): <text>" ("Dbg: <text>" for Dbg),
// never cut: a message that names a long path shows all of it. The
// message callback gets the line for Fatal, Error, Warn and Dbg and the
// bare text for the others; the log gets the line (OSTR_putline adds the
// line end, no blank line after). The callback's text is in the character
// map of the session it is told to; the log keeps the engine's characters.
//
// Status codes: kErrTbl maps message numbers to interface codes with a
// priority and the kind of object told (2 session, 3 collection, 4
// search). A code already recorded for the call survives a new one of
// lower priority; equal or higher priority replaces it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/index/chr.h"

namespace {

// A failed system call; its errno decides the code recorded.
const int kMsgSyscall = MN_GUIO_OPEN;
// Kernel hard-wired messages that stand for codes.
const int kMsgNoMemory = MSGH_OUT_OF_MEMORY;
const int kMsgNoCatalogue = MSGH_CATALOGUE;
const int kMsgDiskFull = MN_ZEL_DISK_SPACE;
const int kMsgNoHandles = MN_GUIO_NOFILES;
const int kMsgNoAccess = MN_ZEL_PERMISSION;
// Interface messages the table names that the catalogue does not hold
// (no part of the engine issues them today): E3-0022 and E3-0041/0042 of
// the collection group, and the environment group E3-07.
const int kMsgCollDown = -26602;    // E3-0022
const int kMsgStyle41 = -26583;     // E3-0041
const int kMsgStyle42 = -26582;     // E3-0042
constexpr int EnvMsg(int index) { return -26176 + index; }  // E3-07nn

// Priorities (higher survives lower) and the kind of object told.
enum : int { kSession = ZEL_H_SESSION, kColl = ZEL_H_COLLECTION, kSearch = ZEL_H_SEARCH };

struct ErrRow {
  int number;    // message number
  int code;      // interface status code
  int priority;  // higher survives lower
  int kind;      // object told: kSession, kColl or kSearch
};

// The status table, in its fixed order (a number's first row counts).
const ErrRow kErrTbl[] = {
    {MN_PQ_SYNTAX, ZEL_ERR_QUERY, 5, kSession},
    {MN_PQ_NOPARSE, ZEL_ERR_QUERY, 5, kSession},
    {kMsgDiskFull, ZEL_ERR_DISKFULL, 9, kColl},
    {kMsgCollDown, ZEL_ERR_COLLDOWN, 10, kColl},
    {MN_ZEL_RECOVER_DOWN, ZEL_ERR_COLLDOWN, 10, kColl},
    {kMsgNoAccess, ZEL_ERR_ACCESS, 8, kColl},
    {kMsgNoMemory, ZEL_ERR_NOMEM, 9, kSession},
    {kMsgNoHandles, ZEL_ERR_NOHANDLES, 4, kSession},
    {MN_VDEV_NOELEM, ZEL_ERR_NOHANDLES, 4, kSession},
    {kMsgNoCatalogue, ZEL_ERR_NOKERNEL, 10, kSession},
    {MN_ZEL_RECOVER_REPAIRED, ZEL_ERR_REPAIRED, 6, kColl},
    {MN_VDB_NO_TEMPLATE, ZEL_ERR_STYLE, 5, kColl},
    {MN_ZEL_STYLE_DDD, ZEL_ERR_STYLE, 5, kColl},
    {MN_ZEL_STYLE_DID, ZEL_ERR_STYLE, 5, kColl},
    {MN_ZEL_STYLE_PDD, ZEL_ERR_STYLE, 5, kColl},
    {kMsgStyle41, ZEL_ERR_STYLE, 5, kColl},
    {kMsgStyle42, ZEL_ERR_STYLE, 5, kColl},
    {EnvMsg(0), ZEL_ERR_ENV_50, 10, kSession},
    {EnvMsg(1), ZEL_ERR_ENV_51, 10, kSession},
    {EnvMsg(2), ZEL_ERR_ENV_52, 10, kSession},
    {EnvMsg(3), ZEL_ERR_ENV_53, 10, kSession},
    {EnvMsg(4), ZEL_ERR_ENV_54, 10, kSession},
    {EnvMsg(6), ZEL_ERR_ENV_56, 10, kSession},
    {EnvMsg(5), ZEL_ERR_ENV_67, 10, kSession},
    {EnvMsg(8), ZEL_ERR_ENV_57, 10, kSession},
    {EnvMsg(19), ZEL_ERR_ENV_68, 10, kSession},
    {EnvMsg(29), ZEL_ERR_ENV_69, 10, kSession},
    {EnvMsg(20), ZEL_ERR_ENV_59, 10, kSession},
    {EnvMsg(21), ZEL_ERR_ENV_60, 10, kSession},
    {EnvMsg(22), ZEL_ERR_ENV_61, 10, kSession},
    {MN_DYL_TOO_MANY, ZEL_WARN_COMPLEX, 2, kSearch},
    {MN_DYL_WILD_NOMEM, ZEL_WARN_COMPLEX, 2, kSearch},
    {MN_DYL_WILD_TOO_MANY, ZEL_WARN_COMPLEX, 2, kSearch},
    {MN_EV_TOO_MANY_WORDS, ZEL_WARN_COMPLEX, 2, kSearch},
    {MN_FW_MULTIPLEX_SIZE, ZEL_WARN_COMPLEX, 2, kSearch},
    {MN_ZEL_PURGE_REMOVE, ZEL_ERR_PURGE, 8, kColl},
    {MN_ZEL_PATH_LONG, ZEL_ERR_PATHLONG, 8, kColl},
    {MN_ZEL_KIND_REFUSES, ZEL_ERR_KIND, 8, kColl},
    {MN_FWI_CAPACITY_HALVED, ZEL_WARN_CAPACITY, 2, kColl},
    {EnvMsg(25), ZEL_ERR_ENV_64, 10, kSession},
    {EnvMsg(24), ZEL_ERR_ENV_63, 10, kSession},
    {EnvMsg(27), ZEL_ERR_ENV_66, 10, kSession},
    {EnvMsg(26), ZEL_ERR_ENV_65, 10, kSession},
    {0, 0, 0, 0},
};

const ErrRow* RowByNumber(int number) {
  for (const ErrRow* r = kErrTbl; r->number; r++)
    if (r->number == number) return r;
  return nullptr;
}

const ErrRow* RowByCode(int code) {
  for (const ErrRow* r = kErrTbl; r->number; r++)
    if (r->code == code) return r;
  return nullptr;
}

struct Level {
  uint16_t bit;
  const char* label;
};

Level LevelOf(MessageClass cls) {
  switch (cls) {
    case MC_FATAL: return {ZEL_LVL_FATAL, "Fatal  "};
    case MC_WARNING: return {ZEL_LVL_WARN, "Warn   "};
    case MC_INFO: return {ZEL_LVL_STATUS, "Status "};
    case MC_PLAIN5: return {ZEL_LVL_INFO, "Info   "};
    case MC_PLAIN6: return {ZEL_LVL_VERBOSE, "Verbose"};
    case MC_DEBUG: return {ZEL_LVL_DBG, "Dbg"};
    case MC_PLAIN8: return {ZEL_LVL_APP8, "App    "};
    case MC_PLAIN9: return {ZEL_LVL_APP9, "App    "};
    default: return {ZEL_LVL_ERROR, "Error  "};
  }
}

// The session a message or status is told to: the current search's, else
// the current collection's, else the root session.
ZelSessionRec* TellSession(ZelEngineRec* e, const UtlTaskRec* t) {
  if (t && t->search) return static_cast<ZelSearchRec*>(t->search)->session;
  if (t && t->collection)
    return static_cast<ZelCollectionRec*>(t->collection)->session;
  return e ? e->root : nullptr;
}

// The head of a search's status record (the search layer's full record
// continues with its progress fields); kind 1 is an error code.
struct SearchStatusRec {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelSearchRec* search;
  int16_t code;
  int16_t kind;
};

// Tells the status callback of the object the recorded code belongs to.
void zelMsgMaybeMakeCallback(_GsvRec* gsv, ZelEngineRec* e, int code) {
  const ErrRow* row = RowByCode(code);
  UtlTaskRec* t = UTL_task_rec(gsv);
  int kind = row ? row->kind : int(ZEL_H_SESSION);
  if (kind == ZEL_H_SESSION) {
    ZelSessionRec* s = TellSession(e, t);
    if (!s || !s->status_cb || !(s->status_flags & 1)) return;
    _ZelSessionStatusCBArg rec{};
    ZelRecInit(&rec);
    rec.session = s;
    rec.code = static_cast<int16_t>(code);
    rec.kind = ZEL_STATUS_ERROR;
    ZelMakeCallBackX(gsv, ZEL_CB_8, s->status_cb,
                     reinterpret_cast<intptr_t>(s->status_arg),
                     reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  } else if (kind == ZEL_H_COLLECTION && t && t->collection) {
    auto* c = static_cast<ZelCollectionRec*>(t->collection);
    if (!c->status_cb || !(c->status_mask & 1)) return;
    _ZelCollectionStatusCBArg rec{};
    ZelRecInit(&rec);
    rec.session = c->session;
    rec.collection = c;
    rec.code = static_cast<int16_t>(code);
    rec.kind = 1;
    ZelMakeCallBackX(gsv, ZEL_CB_8, c->status_cb,
                     reinterpret_cast<intptr_t>(c->status_arg),
                     reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  } else if (kind == ZEL_H_SEARCH && t && t->search) {
    auto* q = static_cast<ZelSearchRec*>(t->search);
    if (!q->status_cb || !(q->status_flags & 1)) return;
    SearchStatusRec rec{};
    ZelRecInit(&rec);
    rec.session = q->session;
    rec.search = q;
    rec.code = static_cast<int16_t>(code);
    rec.kind = 1;
    ZelMakeCallBackX(gsv, ZEL_CB_8, q->status_cb,
                     reinterpret_cast<intptr_t>(q->status_arg),
                     reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  }
}

// `text` in the character map of session `s` (unchanged when it has none
// or the map cannot convert it).
std::string ForSession(_GsvRec* gsv, const ZelSessionRec* s, const char* text) {
  auto* map = s ? static_cast<VduCharMap*>(s->charmap) : nullptr;
  if (!map) return text;
  std::string out(strlen(text) + 1, '\0');
  long need = VduStrNExportHuge(gsv, map, out.data(), text, long(out.size()), nullptr);
  if (need > long(out.size())) {  // a map that makes the text longer
    out.assign(size_t(need), '\0');
    need = VduStrNExportHuge(gsv, map, out.data(), text, long(out.size()), nullptr);
  }
  if (need < 1 || need > long(out.size())) return text;
  out.resize(size_t(need - 1));
  return out;
}

// Shows a message to the application's message callback, in the
// character map of the session it is told to.
void zelMsgShow(_GsvRec* gsv, ZelEngineRec* e,
                const _ZelSessionNewArg* create, uint16_t level,
                const char* text) {
  if (!create || !create->msg_cb) return;
  UtlTaskRec* t = UTL_task_rec(gsv);
  _ZelMessageCBArg rec{};
  ZelRecInit(&rec);
  rec.session = TellSession(e, t);
  rec.code = t ? t->code : 0;
  std::string shown = ForSession(gsv, rec.session, text);
  rec.text = shown.c_str();
  rec.level = level;
  rec.collection = t ? t->collection : nullptr;
  rec.search = t ? t->search : nullptr;
  ZelMakeCallBackX(gsv, ZEL_CB_8, create->msg_cb,
                   reinterpret_cast<intptr_t>(create->msg_cb_arg),
                   reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}

}  // namespace

void zelMsgErrno(_GsvRec* gsv, int number) {
  UtlTaskRec* t = UTL_task_rec(gsv);
  if (!t) return;
  const ErrRow* row = RowByNumber(number);
  if (!row) {
    if (number != kMsgSyscall) return;
    switch (MsgErrnoNum(gsv)) {
      case ENOMEM: zelMsgErrno(gsv, kMsgNoMemory); break;
      case ENOSPC: zelMsgErrno(gsv, kMsgDiskFull); break;
      case EBADF: case ENFILE: case EMFILE: zelMsgErrno(gsv, kMsgNoHandles); break;
      case EPERM: case EACCES: case EROFS: zelMsgErrno(gsv, kMsgNoAccess); break;
      default: break;
    }
    return;
  }
  if (t->code != 0) {
    const ErrRow* held = RowByCode(t->code);
    if (held && held->priority > row->priority) return;
  }
  t->code = row->code;
}

void ZelMsgHandler(_GsvRec* gsv, void* arg, MessageClass cls, int number,
                   const char* group, const char* text) {
  ZelEngineRec* e = gsv ? gsv->engine : nullptr;
  const auto* create =
      e ? e->create : static_cast<const _ZelSessionNewArg*>(arg);
  if (e) zelMsgErrno(gsv, number);
  Level lv = LevelOf(cls);
  std::string whole = lv.label;
  if (lv.bit != ZEL_LVL_DBG) {
    whole += ' ';
    whole += MsgName(gsv, number);
    whole += " (";
    whole += group ? group : "";
    whole += ')';
  }
  whole += ": ";
  whole += text ? text : "";
  const char* line = whole.c_str();

  UtlTaskRec* t = UTL_task_rec(gsv);
  if (e && e->busy && t && t->collection &&
      (lv.bit == ZEL_LVL_ERROR || lv.bit == ZEL_LVL_WARN)) {
    unsigned old = MsgClassPushMask(gsv, 2);
    ZelSysLogPuts(static_cast<ZelCollectionRec*>(t->collection), "msg", 1,
                  line);
    MsgClassPushMask(gsv, old);
  }
  uint16_t out_mask = e ? e->out_mask : create ? create->out_mask : 0;
  if (!e && !out_mask) out_mask = 15;  // during creation: the default
  if (out_mask & lv.bit) {
    bool formed = lv.bit == ZEL_LVL_FATAL || lv.bit == ZEL_LVL_ERROR ||
                  lv.bit == ZEL_LVL_WARN || lv.bit == ZEL_LVL_DBG;
    zelMsgShow(gsv, e, create, lv.bit, formed ? line : (text ? text : ""));
  }
  if (e && t && t->code != 0 && t->code != t->told_code) {
    t->told_code = t->code;
    zelMsgMaybeMakeCallback(gsv, e, t->code);
  }
  if (e && e->log && (e->log_mask & lv.bit)) {
    unsigned old = MsgClassPushMask(gsv, 2);
    OSTR_putline(gsv, e->log, line);
    MsgClassPushMask(gsv, old);
  }
}

void ZelMsgSetMask(_GsvRec* gsv, uint16_t out_mask, uint16_t log_mask) {
  unsigned levels = unsigned(out_mask) | log_mask;
  unsigned cls = 0;
  for (unsigned bit = ZEL_LVL_ERROR; bit <= ZEL_LVL_DBG; bit <<= 1)
    if (levels & bit) cls |= bit << 1;
  if (levels & ZEL_LVL_APP8) cls |= 0x0100;
  if (levels & ZEL_LVL_APP9) cls |= 0x0200;
  MsgClassPushMask(gsv, 0);
  MsgClassPushMask(gsv, cls);
}

void ZelMsgRegister() { ZelSetTaskYield(zelTaskYieldCheck); }

int zelTaskYieldCheck(_GsvRec* gsv) {
  ZelEngineRec* e = gsv ? gsv->engine : nullptr;
  if (!e || !e->busy) return 0;
  int64_t now = ZelSteadyMs();
  int64_t elapsed = now - e->last_yield;
  if (elapsed < 0) elapsed = -elapsed;
  if (elapsed < 100) return 0;
  const _ZelSessionNewArg* c = e->create;
  if (c && c->yield_cb) {
    _ZelYieldCBArg rec{};
    ZelRecInit(&rec);
    rec.session = e->root;
    rec.ms = elapsed > INT32_MAX ? INT32_MAX : int32_t(elapsed);
    int r = ZelMakeCallBackX(gsv, ZEL_CB_8, c->yield_cb,
                             reinterpret_cast<intptr_t>(c->yield_cb_arg),
                             reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
    if (r == 0) {
      e->last_yield = now;
      return 0;
    }
  }
  return MSG_FAIL;
}

void ZelServiceRequest(ZelEngineRec* e, int delay_ms) {
  const _ZelSessionNewArg* c = e ? e->create : nullptr;
  if (!c || !c->service_cb) return;
  _ZelYieldCBArg rec{};
  ZelRecInit(&rec);
  rec.session = e->root;
  rec.ms = delay_ms;
  ZelMakeCallBackX(e->gsv, ZEL_CB_8, c->service_cb,
                   reinterpret_cast<intptr_t>(c->service_cb_arg),
                   reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}
