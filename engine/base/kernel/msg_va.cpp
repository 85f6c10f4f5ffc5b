// C-varargs entries of the message package (MSG_messagev, MSG_messagec,
// MSG_vsprintf), used by outside drivers through the UtlFncs table.
//
// A va_list carries no types, so the message's format is looked up first
// and scanned by the formatter (STR_args_from_va): each conversion says
// what its argument is (d i u o x X c r R m: int, or long with "l"; s S v:
// text; f t: pointer; "*" widths: int), positional ("%$n") or in order. The
// arguments are read into typed StrArg values and formatted like
// MSG_message. A format
// whose conversions cannot be read (unknown conversion, an argument used
// with two types, a gap) is reported and the message goes out with its
// text unformatted; no argument is read then.
#include <cerrno>
#include <cstdarg>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"

namespace {

constexpr int kMaxArgs = 32;

// Reads the arguments of `fmt` from `ap` into args[first..] (the
// formatter's own pre-scan). Returns the total count or -1.
int ReadArgs(_GsvRec* gsv, const char* fmt, va_list ap, StrArg* args, int first) {
  int n = STR_args_from_va(gsv, fmt, ap, args + first, kMaxArgs - first);
  return n < 0 ? -1 : first + n;
}

// Builds the typed arguments of message `number` from `ap`. Returns the
// count, or -1 with the unreadable format in `fmtout`.
int ArgsOf(_GsvRec* gsv, int number, va_list ap, StrArg* args, char* fmtout) {
  if (number == MSG_TEXT) {
    args[0] = StrArg(va_arg(ap, const char*));
    return 1;
  }
  if (number == MSG_FORMAT) {
    const char* fmt = va_arg(ap, const char*);
    if (!fmt) {
      fmtout[0] = 0;
      return -1;
    }
    args[0] = StrArg(fmt);
    int n = ReadArgs(gsv, fmt, ap, args, 1);
    if (n < 0) STR_0ncpy(gsv, fmtout, fmt, MSG_TEXT_MAX);
    return n;
  }
  MsgVdbRead(gsv, number, nullptr, nullptr, fmtout);
  return ReadArgs(gsv, fmtout, ap, args, 0);
}

// Reads the typed arguments of message `number` from a copy of `ap`. A
// format whose conversions cannot be read is reported (the system error
// number is kept for the message that follows) and -1 returned with the
// format in `fmt`.
int ReadMessageArgs(_GsvRec* gsv, int number, va_list ap, StrArg* args, char* fmt) {
  va_list aq;
  va_copy(aq, ap);
  int n = ArgsOf(gsv, number, aq, args, fmt);
  va_end(aq);
  if (n < 0) {
    int saved = errno;
    UTL_internal_error(gsv, 0, "STR_sprintf: Invalid format (%s)", fmt);
    errno = saved;
  }
  return n;
}

}  // namespace

int MSG_messagev(_GsvRec* gsv, int cls, int number, va_list ap) {
  if (!gsv || number == 0 || !gsv->msg_handler || cls < 0) return number;
  if (cls <= 15 && !(gsv->msg_mask & (1u << cls))) return number;
  // The message's system error number is the one at this call: the text
  // lookup below may touch files.
  int saved = errno;
  StrArg args[kMaxArgs];
  char fmt[MSG_TEXT_MAX];
  int n = ReadMessageArgs(gsv, number, ap, args, fmt);
  if (n < 0) {
    char group[64];
    char text[MSG_TEXT_MAX];
    MsgVdbRead(gsv, number, nullptr, group, text);
    gsv->msg_handler(gsv, gsv->msg_handler_arg, MessageClass(cls), number, group, fmt);
    return number;
  }
  errno = saved;
  return MSG_messagea(gsv, MessageClass(cls), number, args, n);
}

int MSG_messagec(_GsvRec* gsv, int cls, int number, ...) {
  va_list ap;
  va_start(ap, number);
  int rc = MSG_messagev(gsv, cls, number, ap);
  va_end(ap);
  return rc;
}

int MSG_vsprintf(_GsvRec* gsv, char* buf, int number, va_list ap) {
  int saved = errno;
  StrArg args[kMaxArgs];
  char fmt[MSG_TEXT_MAX];
  int n = ReadMessageArgs(gsv, number, ap, args, fmt);
  if (n < 0) {
    STR_0ncpy(gsv, buf, fmt, MSG_TEXT_MAX);
    return MSG_FAIL;
  }
  errno = saved;
  return MSG_sprintfa(gsv, buf, number, args, n);
}
