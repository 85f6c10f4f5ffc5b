// Engine messages at the interface: how a kernel message becomes a line,
// a recorded status code, a status callback, a log line; the level masks;
// the yield check and the service request.
//
// Levels: the kernel class picks the level (1 Fatal ... 7 Dbg, 8 and 9
// App, any other class Error); each level has one bit in the 16-bit output
// and log masks and a seven-character label ("Dbg" is three).
//
// Lines: "<label> <number> (<group>): <text>" ("Dbg: <text>" for Dbg),
// at most kLineMax - 1 bytes. The message callback gets the line for
// Fatal, Error, Warn and Dbg and the bare text for the others; the log
// gets the line (OSTR_putline adds the line end, no blank line after).
//
// Status codes: kErrTbl maps message numbers to interface codes with a
// priority and the kind of object told (2 session, 3 collection, 4
// search). A code already recorded for the call survives a new one of
// lower priority; equal or higher priority replaces it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_seams.h"
#include "engine/api/zelcoll.h"
#include "engine/base/drivers/drvtask.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"

namespace {

const int kLineMax = 288;
// A failed system call; its errno decides the code recorded.
const int kMsgSyscall = MN_GUIO_OPEN;
// Kernel hard-wired messages that stand for codes.
const int kMsgNoMemory = MSGH_OUT_OF_MEMORY;
const int kMsgDiskFull = -26619;
const int kMsgNoHandles = -32490;
const int kMsgNoAccess = -26591;

struct ErrRow {
  int number;    // message number
  int code;      // interface status code
  int priority;  // higher survives lower
  int kind;      // object told: 2 session, 3 collection, 4 search
};

// The status table, in its fixed order (a number's first row counts).
const ErrRow kErrTbl[] = {
    {-30626, -40, 5, 2},  {-30623, -40, 5, 2},  {-26619, -23, 9, 3},
    {-26602, -34, 10, 3}, {-26595, -34, 10, 3}, {-26591, -32, 8, 3},
    {19, -22, 9, 2},      {-32490, -24, 4, 2},  {-32491, -24, 4, 2},
    {20, -20, 10, 2},     {-26594, -36, 6, 3},  {-32254, -31, 5, 3},
    {-26586, -31, 5, 3},  {-26585, -31, 5, 3},  {-26584, -31, 5, 3},
    {-26583, -31, 5, 3},  {-26582, -31, 5, 3},  {-26176, -50, 10, 2},
    {-26175, -51, 10, 2}, {-26174, -52, 10, 2}, {-26173, -53, 10, 2},
    {-26172, -54, 10, 2}, {-26170, -56, 10, 2}, {-26171, -67, 10, 2},
    {-26168, -57, 10, 2}, {-26157, -68, 10, 2}, {-26147, -69, 10, 2},
    {-26156, -59, 10, 2}, {-26155, -60, 10, 2}, {-26154, -61, 10, 2},
    {-28201, 11, 2, 4},   {-28203, 11, 2, 4},   {-28202, 11, 2, 4},
    {-28211, 11, 2, 4},   {-26408, -38, 8, 3},  {-26407, -39, 8, 3},
    {-26404, -35, 8, 3},  {-28189, 12, 2, 3},   {-26151, -64, 10, 2},
    {-26152, -63, 10, 2}, {-26149, -66, 10, 2}, {-26150, -65, 10, 2},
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
    rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    rec.session = s;
    rec.code = static_cast<int16_t>(code);
    rec.kind = 1;
    ZelMakeCallBackX(gsv, ZEL_CB_8, s->status_cb,
                     reinterpret_cast<intptr_t>(s->status_arg),
                     reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  } else if (kind == ZEL_H_COLLECTION && t && t->collection) {
    auto* c = static_cast<ZelCollectionRec*>(t->collection);
    if (!c->status_cb || !(c->status_mask & 1)) return;
    _ZelCollectionStatusCBArg rec{};
    rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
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
    rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    rec.session = q->session;
    rec.search = q;
    rec.code = static_cast<int16_t>(code);
    rec.kind = 1;
    ZelMakeCallBackX(gsv, ZEL_CB_8, q->status_cb,
                     reinterpret_cast<intptr_t>(q->status_arg),
                     reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  }
}

// Shows a message to the application's message callback.
void zelMsgShow(_GsvRec* gsv, ZelEngineRec* e,
                const _ZelSessionNewArg* create, uint16_t level,
                const char* text) {
  if (!create || !create->msg_cb) return;
  UtlTaskRec* t = UTL_task_rec(gsv);
  _ZelMessageCBArg rec{};
  rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  rec.session = TellSession(e, t);
  rec.code = t ? t->code : 0;
  rec.text = text;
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
  char line[kLineMax];
  if (lv.bit == ZEL_LVL_DBG)
    snprintf(line, sizeof line, "%s: %s", lv.label, text ? text : "");
  else
    snprintf(line, sizeof line, "%s %s (%s): %s", lv.label,
             MsgName(gsv, number), group ? group : "", text ? text : "");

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
  bool waiters = gsv->multitask && SemaHasWaiters(gsv, &gsv->kernel_sema) > 0;
  if (!waiters && c && c->yield_cb) {
    _ZelYieldCBArg rec{};
    rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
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
  if (gsv->multitask) TaskSchedule(gsv);
  return MSG_FAIL;
}

void ZelServiceRequest(ZelEngineRec* e, int delay_ms) {
  const _ZelSessionNewArg* c = e ? e->create : nullptr;
  if (!c || !c->service_cb) return;
  _ZelYieldCBArg rec{};
  rec.h = {sizeof rec, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  rec.session = e->root;
  rec.ms = delay_ms;
  ZelMakeCallBackX(e->gsv, ZEL_CB_8, c->service_cb,
                   reinterpret_cast<intptr_t>(c->service_cb_arg),
                   reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}
