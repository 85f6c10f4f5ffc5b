// The message package: hard-wired texts, catalogue lookup, formatting,
// the class mask, the default handler and the error stack (contract in
// msg.h).
//
// Formatting runs over typed arguments (StrArg) through STR_format; the
// message's own scratch lives on the stack of each call, so a message
// issued while another is being formatted (an internal error of the
// formatter, a "%m" conversion) does not overwrite it. The record's
// scratch buffers (msg_name, msg_text ...) serve only the calls that
// return pointers into them (MsgName, MSG_text).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/kernel/utl.h"

namespace {

// A message issued to the handler is formatted into this many bytes, so
// that the paths and names it quotes (a path may have IO_PATH_SIZE - 1
// bytes) reach the handler whole; the texts themselves, and MSG_sprintf's
// output, stay within MSG_TEXT_MAX.
constexpr int kIssuedMax = 4096;

const char* const kHard[UTL_HARD_TEXTS] = {
    nullptr,
    "EOF",
    "FAIL",
    "Fatal Error %s (%s): %s",
    "Error %s (%s): %s",
    "Warning %s (%s): %s",
    "Error stack display:",
    "Debug %s (%s): %s",
    "Message %s Missing",
    "Assert \"%s\" at (%d:%s)",
    "%s - %s (%s, %s)",
    "Fatal error - exiting",
    "%s done",
    nullptr,
    "Warning initializing ",
    "Error during memory initialization",
    "Error during I/O initialization",
    "Available files (%d) less than min %d",
    "Error during Thread initialization",
    "Out of memory",
    "Error initializing message database",
    "Incorrect message database version (%s)",
    "Failed reading FD table size",
    "Error parsing command arguments",
};

// ---- the built-in catalogue (generated from messages.tbl) -------------

int BuiltinOpen(_GsvRec*, const char* name, void** cat) {
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (std::strcmp(base, "zel10.rsd") != 0) return MSG_FAIL;
  int n;
  *cat = const_cast<MsgCatalogueEntry*>(MsgCatalogueEntries(&n));
  return 0;
}

void BuiltinClose(_GsvRec*, void*) {}

int BuiltinRead(_GsvRec*, void* cat, const char* key, long entry, char* buf, int size) {
  int n;
  const MsgCatalogueEntry* e = MsgCatalogueEntries(&n);
  (void)cat;
  int lo = 0, hi = n;
  while (lo < hi) {  // first entry not less than (key, entry)
    int mid = (lo + hi) / 2;
    int c = std::strcmp(e[mid].key, key);
    if (c < 0 || (c == 0 && e[mid].entry < entry))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= n || std::strcmp(e[lo].key, key) != 0 || e[lo].entry != entry) return MSG_FAIL;
  if (size < 1) return MSG_FAIL;
  int len = e[lo].len < size - 1 ? e[lo].len : size - 1;
  std::memcpy(buf, e[lo].data, size_t(len));
  buf[len] = 0;
  return e[lo].len;
}

const MsgCatalogueOps kBuiltinOps = {BuiltinOpen, BuiltinClose, BuiltinRead};
// Reader for the next open; every instance's start sets it, from any thread.
std::atomic<const MsgCatalogueOps*> g_ops{&kBuiltinOps};

// Reads the texts of message `number` from a catalogue: its facility's
// name, its group's name (entry group + 1: the name, a NUL and the number
// of the group's first text) and its text. False when one is missing.
bool CatalogueText(_GsvRec* gsv, const MsgCatalogueOps* ops, void* cat, int number,
                   char* facility, char* group, char* text) {
  unsigned u = unsigned(number) & 0xFFFF;
  char key[4];
  std::snprintf(key, sizeof key, "%c%1X", (u & 0x8000) ? 'E' : 'M', (u >> 11) & 0xF);
  int grp = int((u >> 6) & 31), idx = int(u & 63);
  char buf[MSG_TEXT_MAX];
  if (facility && ops->read(gsv, cat, key, 0, facility, 64) < 0) return false;
  int len = ops->read(gsv, cat, key, grp + 1, buf, sizeof buf);
  // The group name ends at a NUL that must lie inside the bytes the
  // reader handed back (a longer entry is cut at sizeof buf - 1).
  int held = len < int(sizeof buf) ? len : int(sizeof buf) - 1;
  int gl = len >= 0 ? int(std::strlen(buf)) : 0;
  if (len < 0 || gl >= held) return false;
  if (group) STR_0ncpy(gsv, group, buf, 64);
  long first = STR_atol(buf + gl + 1);
  return first > 0 && first <= INT32_MAX - 64 &&
         ops->read(gsv, cat, key, first + idx, text, MSG_TEXT_MAX) >= 0;
}

int ReadText(_GsvRec* gsv, int number, char* facility, char* group, char* text, bool program_too);

// ---- hooks for the formatter and the task layer ------------------------

int MsgTextForStr(_GsvRec* gsv, long number, char* buf, int size) {
  char text[MSG_TEXT_MAX];
  int rc = MsgVdbRead(gsv, int(number), nullptr, nullptr, text);
  STR_0ncpy(gsv, buf, text, size);
  return rc == 0 ? 0 : MSG_FAIL;
}

// A format error met while one is being reported (a replaced hard-wired
// text that does not format, used by the handler that delivers the report)
// is not reported again: the call still fails, the loop ends.
thread_local bool t_reporting_format_error = false;

void StrErrorHook(_GsvRec* gsv, const char* text) {
  if (t_reporting_format_error) return;
  t_reporting_format_error = true;
  UTL_internal_error(gsv, 0, "%s", text);
  t_reporting_format_error = false;
}

bool ClassPasses(_GsvRec* gsv, int cls) {
  if (cls < 0) return false;
  if (cls > 15) return true;  // reaches the handler, which reports it
  return gsv->msg_mask & (1u << cls);
}

thread_local char t_errtext[128];

// The text of system error e in this thread's buffer; null when unknown.
const char* ErrnoText(int e) {
  if (e <= 0 || e >= 161) return nullptr;
  t_errtext[0] = 0;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* s = strerror_r(e, t_errtext, sizeof t_errtext);
  if (s != t_errtext) std::snprintf(t_errtext, sizeof t_errtext, "%s", s);
#else
  if (strerror_r(e, t_errtext, sizeof t_errtext) != 0) return nullptr;
#endif
  return t_errtext;
}

}  // namespace

// ---------------------------------------------------------------------

int MsgPkgInit(_GsvRec* gsv, const UtlMsgOverride* overrides) {
  gsv->msg_mask = 31;
  for (int i = 0; i < UTL_HARD_TEXTS; ++i) gsv->msg_hard[i] = kHard[i];
  for (const UtlMsgOverride* o = overrides; o && o->number != 0; ++o)
    if (o->number >= 1 && o->number <= 23 && o->text) gsv->msg_hard[o->number] = o->text;
  MutexInit(gsv, &gsv->msg_mutex, 1);
  STR_set_msgtext_fn(MsgTextForStr);
  STR_set_error_fn(StrErrorHook);
  return 0;
}

void MsgPkgDestroy(_GsvRec* gsv) {
  MutexLock(gsv, &gsv->msg_mutex);
  if (gsv->msg_catalogue && gsv->msg_cat_ops) gsv->msg_cat_ops->close(gsv, gsv->msg_catalogue);
  gsv->msg_catalogue = nullptr;
  gsv->msg_cat_ops = nullptr;
  MutexUnlock(gsv, &gsv->msg_mutex);
  MsgStackClear(gsv);
  MsgStackSummarySet(gsv, nullptr);
  MutexDestroy(gsv, &gsv->msg_mutex);
}

void MSG_set_catalogue_ops(_GsvRec*, const MsgCatalogueOps* ops) {
  g_ops = ops ? ops : &kBuiltinOps;
}

int MsgVdbInit(_GsvRec* gsv, const char* name, int minimum) {
  char path[260];
  const char* base = name && *name ? name : "zel10";
  const char* slash = std::strrchr(base, '/');
  bool has_ext = std::strchr(slash ? slash : base, '.') != nullptr;
  int n = std::snprintf(path, sizeof path, "%s%s", base, has_ext ? "" : ".rsd");
  MutexLock(gsv, &gsv->msg_mutex);
  if (gsv->msg_catalogue && gsv->msg_cat_ops) gsv->msg_cat_ops->close(gsv, gsv->msg_catalogue);
  gsv->msg_catalogue = nullptr;
  gsv->msg_cat_ops = nullptr;
  unsigned old = MsgClassPushMask(gsv, 2);
  void* cat = nullptr;
  const MsgCatalogueOps* ops = g_ops.load();
  bool opened = n > 0 && size_t(n) < sizeof path && ops->open(gsv, path, &cat) == 0 && cat;
  if (opened) {
    gsv->msg_catalogue = cat;
    gsv->msg_cat_ops = ops;
  }
  MutexUnlock(gsv, &gsv->msg_mutex);
  if (!opened) {
    MsgClassPushMask(gsv, old);
    MSG_message(gsv, MC_ERROR, MSGH_CATALOGUE);
    return UTL_WARN_CATALOGUE_MISSING;
  }
  char text[MSG_TEXT_MAX];
  // The version is the opened catalogue's own.
  int rc = ReadText(gsv, MN_VERSION, nullptr, nullptr, text, false);
  MsgClassPushMask(gsv, old);
  if (rc != 0) {
    MSG_message(gsv, MC_ERROR, MSGH_CATALOGUE);
    return UTL_WARN_CATALOGUE_MISSING;
  }
  if (STR_atol(text) >= minimum) return 0;
  MSG_message(gsv, MC_WARNING, MSGH_CATALOGUE_VERSION, text);
  return UTL_WARN_CATALOGUE_OLD;
}

void MsgHandlerSet(_GsvRec* gsv, MessageHandler handler, void* arg) {
  gsv->msg_handler = handler;
  gsv->msg_handler_arg = arg;
}

unsigned MsgClassPushMask(_GsvRec* gsv, unsigned mask) {
  unsigned old = gsv->msg_mask;
  gsv->msg_mask = uint16_t(mask | 2);
  return old;
}

const char* MsgName(_GsvRec* gsv, int number) {
  char* out = gsv->msg_name;
  if (number == -1 || number == -2) {
    std::snprintf(out, sizeof gsv->msg_name, "%s", gsv->msg_hard[-number]);
  } else if ((number >= 0 && number <= 23) || number == -3 || number == -4) {
    out[0] = 0;
  } else {
    unsigned u = unsigned(number) & 0xFFFF;
    std::snprintf(out, sizeof gsv->msg_name, "%c%1X-%.2d%.2d", (u & 0x8000) ? 'E' : 'M',
                  (u >> 11) & 0xF, int((u >> 6) & 31), int(u & 63));
  }
  return out;
}

namespace {

// MsgVdbRead; `program_too` lets the program's own texts stand in for a
// catalogue that cannot give one.
int ReadText(_GsvRec* gsv, int number, char* facility, char* group, char* text, bool program_too) {
  if (facility) facility[0] = 0;
  if (group) group[0] = 0;
  text[0] = 0;
  if (number == -2) number = 2;
  if (number == -1) number = 1;
  if (number == 0) return 0;
  if (number >= 1 && number <= 23) {
    const char* t = gsv->msg_hard[number];
    std::snprintf(text, MSG_TEXT_MAX, "%s", t ? t : "???");
    return 0;
  }
  bool ok = false;
  if (number >= -32768 && number <= 65535) {
    MutexLock(gsv, &gsv->msg_mutex);
    void* cat = gsv->msg_catalogue;
    const MsgCatalogueOps* ops = gsv->msg_cat_ops;
    if (cat && ops) {
      ok = CatalogueText(gsv, ops, cat, number, facility, group, text);
      // A catalogue that fails to read (its pages cannot be had while a
      // file that can no longer grow holds the block cache dirty, say)
      // leaves the texts built into the program, made from the same table.
      if (!ok && program_too && ops != &kBuiltinOps) {
        if (facility) facility[0] = 0;
        if (group) group[0] = 0;
        ok = CatalogueText(gsv, &kBuiltinOps, nullptr, number, facility, group, text);
      }
    }
    MutexUnlock(gsv, &gsv->msg_mutex);
  }
  if (ok) return 0;
  if (facility) facility[0] = 0;
  if (group) group[0] = 0;
  char name[16];
  std::snprintf(name, sizeof name, "%s", MsgName(gsv, number));
  const char* fmt = gsv->msg_hard[MSGH_MISSING] ? gsv->msg_hard[MSGH_MISSING] : kHard[MSGH_MISSING];
  if (STR_sprintf(gsv, text, MSG_TEXT_MAX, fmt, name) < 0)
    STR_sprintf(gsv, text, MSG_TEXT_MAX, kHard[MSGH_MISSING], name);
  return MSG_FAIL;
}

}  // namespace

int MsgVdbRead(_GsvRec* gsv, int number, char* facility, char* group, char* text) {
  return ReadText(gsv, number, facility, group, text, true);
}

const char* MSG_text(_GsvRec* gsv, int number) {
  MsgVdbRead(gsv, number, nullptr, nullptr, gsv->msg_text);
  return gsv->msg_text;
}

const char* MSG_text_buf(_GsvRec* gsv, int number, char* buf) {
  MsgVdbRead(gsv, number, nullptr, nullptr, buf);
  return buf;
}

char* MSG_strcpy(_GsvRec* gsv, int number) {
  char text[MSG_TEXT_MAX];
  MsgVdbRead(gsv, number, nullptr, nullptr, text);
  return HEAP_strcpy(gsv, gsv->heap0, text, -1);
}

namespace {

// Picks the format of `number` into fmtbuf (or the first argument for -3)
// and formats. Returns the length or -2; *group receives the group name.
int FormatMessage(_GsvRec* gsv, int number, const StrArg* args, int nargs, char* out, int size,
                  char* group, StrFmtErrno* err) {
  char fmtbuf[MSG_TEXT_MAX];
  const char* fmt;
  if (group) group[0] = 0;
  if (number == MSG_TEXT) {
    fmt = "%$1s";
  } else if (number == MSG_FORMAT) {
    if (nargs < 1 || args[0].kind != StrArg::kStr || !args[0].s) {
      STR_0ncpy(gsv, out, "", size);
      UTL_internal_error(gsv, 0, "%s", "MSG_message: format argument missing");
      return MSG_FAIL;
    }
    fmt = args[0].s;
    ++args;
    --nargs;
  } else {
    MsgVdbRead(gsv, number, nullptr, group, fmtbuf);
    fmt = fmtbuf;
  }
  int rc = STR_format(gsv, out, size, fmt, args, nargs, err);
  if (rc < 0) STR_0ncpy(gsv, out, fmt, size);  // deliver the raw text
  return rc;
}

}  // namespace

int MSG_messagea(_GsvRec* gsv, MessageClass cls, int number, const StrArg* args, int nargs) {
  if (!gsv || number == 0 || !gsv->msg_handler || !ClassPasses(gsv, cls)) return number;
  MsgErrnoSave(gsv);
  char out[kIssuedMax], group[64];
  StrFmtErrno err = {gsv->msg_errno, MsgErrnoStr(gsv), 0};
  FormatMessage(gsv, number, args, nargs, out, kIssuedMax, group, &err);
  if (err.used) MsgStackSummarySet(gsv, out);
  gsv->msg_handler(gsv, gsv->msg_handler_arg, cls, number, group, out);
  return number;
}

int MSG_sprintfa(_GsvRec* gsv, char* buf, int number, const StrArg* args, int nargs) {
  // The error number stays in this call: threads of a server format texts
  // on one kernel record at once, and nothing here reads it back later.
  int saved = errno;
  StrFmtErrno err = {saved, ErrnoText(saved), 0};
  return FormatMessage(gsv, number, args, nargs, buf, MSG_TEXT_MAX, nullptr, &err);
}

int MSG_perror(_GsvRec* gsv, const char* text, int code) {
  if (code != 0) return MSG_message(gsv, MC_ERROR, MN_PERROR_CODE, text, code);
  return MSG_message(gsv, MC_ERROR, MN_PERROR, text);
}

// ---------------------------------------------------------------------

int MsgStackPush(_GsvRec* gsv, int cls, int number, const char* text) {
  if (gsv->msg_stack_count >= UTL_MSG_STACK) return 0;
  if (!gsv->heap0) return MSG_FAIL;
  char* copy = HEAP_strcpy(gsv, gsv->heap0, text ? text : "", HEAP_COLOUR_MSGSTACK);
  if (!copy) return MSG_FAIL;
  MsgStackEntry& e = gsv->msg_stack[gsv->msg_stack_count++];
  e.cls = uint16_t(cls);
  e.number = int16_t(number);
  e.text = copy;
  return 0;
}

int MsgStackLoop(_GsvRec* gsv, int* cursor, int* cls, int* number, const char** text) {
  int i = gsv->msg_stack_count - 1 - *cursor;
  if (*cursor < 0 || i < 0) return MSG_FAIL;
  const MsgStackEntry& e = gsv->msg_stack[i];
  if (cls) *cls = e.cls;
  if (number) *number = e.number;
  if (text) *text = e.text;
  ++*cursor;
  return 0;
}

void MsgStackClear(_GsvRec* gsv) {
  for (int i = 0; i < gsv->msg_stack_count; ++i) {
    if (gsv->heap0) HEAP_free_huge(gsv, gsv->heap0, gsv->msg_stack[i].text);
    gsv->msg_stack[i] = MsgStackEntry{};
  }
  gsv->msg_stack_count = 0;
}

void MsgStackSummarySet(_GsvRec* gsv, const char* text) {
  if (gsv->msg_summary && gsv->heap0) HEAP_free_huge(gsv, gsv->heap0, gsv->msg_summary);
  gsv->msg_summary = nullptr;
  if (text && *text && gsv->heap0) gsv->msg_summary = HEAP_strcpy(gsv, gsv->heap0, text, -1);
}

const char* MsgStackSummary(_GsvRec* gsv) { return gsv->msg_summary; }

void MSG_display_stack(_GsvRec* gsv) {
  if (gsv->msg_stack_count == 0) return;
  MSG_message(gsv, MC_INFO, MSGH_STACK_DISPLAY);
  // Take the entries off first: a handler that stacks while we display
  // must not see them again.
  int n = gsv->msg_stack_count;
  MsgStackEntry entries[UTL_MSG_STACK];
  std::memcpy(entries, gsv->msg_stack, sizeof entries);
  std::memset(gsv->msg_stack, 0, sizeof gsv->msg_stack);
  gsv->msg_stack_count = 0;
  for (int i = n - 1; i >= 0; --i) MSG_message(gsv, MC_INFO, MSG_TEXT, entries[i].text);
  for (int i = 0; i < n; ++i)
    if (gsv->heap0) HEAP_free_huge(gsv, gsv->heap0, entries[i].text);
}

void MsgErrnoSave(_GsvRec* gsv) { gsv->msg_errno = errno; }
int MsgErrnoNum(_GsvRec* gsv) { return gsv->msg_errno; }

const char* MsgErrnoStr(_GsvRec* gsv) { return ErrnoText(gsv->msg_errno); }

// ---------------------------------------------------------------------

void MsgHandlerStdio(_GsvRec* gsv, void* arg, MessageClass cls, int number, const char* group,
                     const char* text) {
  if (!text) text = "";
  if (!group) group = "";
  if (!arg) {  // raw console output (before memory exists)
    bool err = cls >= MC_FATAL && cls <= MC_WARNING;
    ConsoleDisplay(gsv, text, std::strlen(text), err);
    ConsoleDisplay(gsv, "\n", 1, err);
    return;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%s", MsgName(gsv, number));
  char line[kIssuedMax + 2 * MSG_TEXT_MAX];
  auto Line = [&](int hard) {
    const char* fmt = gsv->msg_hard[hard] ? gsv->msg_hard[hard] : kHard[hard];
    if (STR_sprintf(gsv, line, sizeof line, fmt, name, group, text) < 0)
      STR_sprintf(gsv, line, sizeof line, kHard[hard], name, group, text);
  };
  switch (cls) {
    case MC_FATAL:
      Line(MSGH_FATAL_LINE);
      IO_fputs(gsv, line, 1);
      IO_fputs(gsv, "\n", 1);
      IO_fputs(gsv, "MsgHandlerStdio(): Fatal error\n", 1);
      break;
    case MC_ERROR:
      Line(MSGH_ERROR_LINE);
      MsgStackPush(gsv, cls, number, line);
      break;
    case MC_WARNING:
      Line(MSGH_WARNING_LINE);
      MsgStackPush(gsv, cls, number, line);
      break;
    case MC_INFO:
    case MC_PLAIN5:
    case MC_PLAIN6:
    case MC_PLAIN8:
    case MC_PLAIN9:
      IO_fputs(gsv, text, 1);
      IO_fputs(gsv, "\n", 1);
      break;
    case MC_DEBUG:
      Line(MSGH_DEBUG_LINE);
      IO_fputs(gsv, line, 3);
      IO_fputs(gsv, "\n", 3);
      break;
    default:
      IO_fputs(gsv, "MsgHandlerStdio: MCLASS_INVALID\n", 1);
      break;
  }
}
