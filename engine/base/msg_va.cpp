// C-varargs entries of the message package (MSG_messagev, MSG_messagec,
// MSG_vsprintf), used by outside drivers through the UtlFncs table.
//
// A va_list carries no types, so the message's format is looked up first
// and scanned: each conversion says what its argument is (d i u o x X c r R
// m: int, or long with "l"; s S v: text; f t: pointer; "*" widths: int),
// positional ("%$n") or in order. The arguments are then read in argument
// order into typed StrArg values and formatted like MSG_message. A format
// whose conversions cannot be read (unknown conversion, an argument used
// with two types, a gap) is reported and the message goes out with its
// text unformatted; no argument is read then.
#include <cstdarg>
#include <cstring>

#include "engine/base/msg.h"
#include "engine/base/utl.h"

namespace {

constexpr int kMaxArgs = 32;

// Records type `t` for argument `n` (0-based). false on a conflict.
bool Put(char* types, int* count, int n, char t) {
  if (n < 0 || n >= kMaxArgs) return false;
  if (types[n] && types[n] != t) return false;
  types[n] = t;
  if (n + 1 > *count) *count = n + 1;
  return true;
}

// Scans `fmt`: types[i] for argument i ('i' int, 'l' long, 's' text, 'p'
// pointer). Returns the argument count, or -1 when the format cannot be
// read.
int ScanTypes(const char* fmt, char* types) {
  std::memset(types, 0, kMaxArgs);
  int count = 0, seq = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    int pos = -1;       // positional argument (0-based), -1 sequential
    bool errno_arg = false;
    if (*p == '$') {
      ++p;
      if (*p == '$') errno_arg = true;
      else if (*p >= '1' && *p <= '9') pos = *p - '1';
      else return -1;
      ++p;
    }
    while (*p && std::strchr("-+ #0", *p)) ++p;
    for (int part = 0; part < 2; ++part) {  // width, then precision
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        ++p;
        int n;
        if (*p == '$') {
          ++p;
          if (*p < '1' || *p > '9') return -1;
          n = *p++ - '1';
        } else {
          n = seq++;
        }
        if (!Put(types, &count, n, 'i')) return -1;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    bool l = false;
    if (*p == 'l' || *p == 'h') l = *p++ == 'l';
    char t;
    switch (*p) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      case 'c': case 'r': case 'R': case 'm':
        t = l ? 'l' : 'i';
        break;
      case 's': case 'S': case 'v':
        t = 's';
        break;
      case 'f': case 't':
        t = 'p';
        break;
      default:
        return -1;
    }
    if (errno_arg) continue;  // takes the saved error number
    int n = pos >= 0 ? pos : seq++;
    if (!Put(types, &count, n, t)) return -1;
  }
  for (int i = 0; i < count; ++i)
    if (!types[i]) return -1;  // a gap
  return count;
}

// Reads the arguments of `fmt` from `ap` into args[first..]. Returns the
// total count or -1.
int ReadArgs(const char* fmt, va_list ap, StrArg* args, int first) {
  char types[kMaxArgs];
  int n = ScanTypes(fmt, types);
  if (n < 0 || first + n > kMaxArgs) return -1;
  for (int i = 0; i < n; ++i) {
    switch (types[i]) {
      case 'i': args[first + i] = StrArg(va_arg(ap, int)); break;
      case 'l': args[first + i] = StrArg(va_arg(ap, long)); break;
      case 's': args[first + i] = StrArg(va_arg(ap, const char*)); break;
      default: args[first + i] = StrArg(va_arg(ap, void*)); break;
    }
  }
  return first + n;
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
    int n = ReadArgs(fmt, ap, args, 1);
    if (n < 0) STR_0ncpy(gsv, fmtout, fmt, MSG_TEXT_MAX);
    return n;
  }
  MsgVdbRead(gsv, number, nullptr, nullptr, fmtout);
  return ReadArgs(fmtout, ap, args, 0);
}

}  // namespace

int MSG_messagev(_GsvRec* gsv, int cls, int number, va_list ap) {
  if (!gsv || number == 0 || !gsv->msg_handler) return number;
  if (cls >= 0 && cls <= 15 && !(gsv->msg_mask & (1u << cls))) return number;
  StrArg args[kMaxArgs];
  char fmt[MSG_TEXT_MAX];
  va_list aq;
  va_copy(aq, ap);
  int n = ArgsOf(gsv, number, aq, args, fmt);
  va_end(aq);
  if (n < 0) {
    UTL_internal_error(gsv, 0, "STR_sprintf: Invalid format (%s)", fmt);
    char group[64];
    char text[MSG_TEXT_MAX];
    MsgVdbRead(gsv, number, nullptr, group, text);
    gsv->msg_handler(gsv, gsv->msg_handler_arg, MessageClass(cls), number, group, fmt);
    return number;
  }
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
  StrArg args[kMaxArgs];
  char fmt[MSG_TEXT_MAX];
  va_list aq;
  va_copy(aq, ap);
  int n = ArgsOf(gsv, number, aq, args, fmt);
  va_end(aq);
  if (n < 0) {
    UTL_internal_error(gsv, 0, "STR_sprintf: Invalid format (%s)", fmt);
    STR_0ncpy(gsv, buf, fmt, MSG_TEXT_MAX);
    return -2;
  }
  return MSG_sprintfa(gsv, buf, number, args, n);
}
