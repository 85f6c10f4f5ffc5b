// Engine messages.
//
// The engine never prints directly: every condition worth telling is a
// numbered message sent with MSG_message(gsv, class, number, args...). The
// message package looks the number's text up (hard-wired for 1..23,
// otherwise in the message catalogue), formats it with the arguments
// through the engine formatter (STR_format, str.h: positional "%$1s",
// "%$2d"; "%$$d" / "%$$s" give the saved system error number / its text)
// and hands (class, number, group name, text) to the record's handler.
// MSG_message returns `number` in every case.
//
// Message numbers are 16-bit values carried in an int (engine numbers are
// written as negative values; the low 16 bits count): bit 15 "E" (1) or
// "M" (0), bits 11-14 facility (one hex digit), bits 6-10 group (0-31),
// bits 0-5 index (0-63); printable name "%c%1X-%02.2d%02.2d", e.g. -32747
// is "E0-0021". Special numbers: 0 no message; 1..23 hard-wired texts
// (empty name); -1 and -2 the hard-wired texts 1 ("EOF") and 2 ("FAIL");
// -4 the first argument is the whole text; -3 the first argument is the
// format and the rest its arguments.
//
// Symbolic names of every catalogue message are generated from the one
// message table engine/base/kernel/messages.tbl into
// "engine/base/msgnums.h" (e.g. MN_VERSION == -32747).
//
// Classes (MessageClass, utl.h) pass the record's class mask (bit n for
// class n, start value 31: classes 0..4; class 1 always passes
// MsgClassPushMask). The default handler MsgHandlerStdio prints fatal and
// plain classes, stacks errors and warnings (at most 17, shown newest first
// by MSG_display_stack) and sends debug lines to channel 3.
//
// Output channels 1 (standard output), 2 and 3 (standard error) may each be
// redirected to an output stream (ostr.h); an optional display map
// translates console text byte by byte.
#ifndef ZEL_ENGINE_BASE_MSG_H
#define ZEL_ENGINE_BASE_MSG_H

#include <cstdarg>
#include <cstddef>

#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"

struct OSTR;

// Plain ints, not an enum, so that `rc < 0 ? MSG_FAIL : rc` needs no cast.
inline constexpr int MSG_NONE = 0;
inline constexpr int MSG_EOF = -1;      // hard-wired text 1
inline constexpr int MSG_FAIL = -2;     // hard-wired text 2
inline constexpr int MSG_FORMAT = -3;   // first argument is the format
inline constexpr int MSG_TEXT = -4;     // first argument is the text ("%$1s")
inline constexpr int MSG_TEXT_MAX = 256;  // message texts and formatted messages, with the NUL

// Hard-wired message numbers (texts 1..23).
enum {
  MSGH_EOF = 1, MSGH_FAIL = 2, MSGH_FATAL_LINE = 3, MSGH_ERROR_LINE = 4,
  MSGH_WARNING_LINE = 5, MSGH_STACK_DISPLAY = 6, MSGH_DEBUG_LINE = 7,
  MSGH_MISSING = 8, MSGH_ASSERT = 9, MSGH_BANNER = 10, MSGH_FATAL_EXIT = 11,
  MSGH_DONE = 12, MSGH_WARN_INIT = 14, MSGH_MEM_INIT = 15, MSGH_IO_INIT = 16,
  MSGH_FILES_MIN = 17, MSGH_THREAD_INIT = 18, MSGH_OUT_OF_MEMORY = 19,
  MSGH_CATALOGUE = 20, MSGH_CATALOGUE_VERSION = 21, MSGH_FD_TABLE = 22,
  MSGH_ARGS = 23,
};

// ---------------------------------------------------------------------
// Package.

// Class mask 31, hard-wired texts, then the overrides (numbers 1..23),
// message mutex; registers the formatter hooks. 0.
int MsgPkgInit(_GsvRec* gsv, const UtlMsgOverride* overrides);
// Forgets the catalogue, frees the error stack, destroys the mutex.
void MsgPkgDestroy(_GsvRec* gsv);
// Opens the catalogue `name` (null: "zel10") with extension "rsd" and
// checks that its version (text of message -32747) is at least `minimum`.
// 0; UTL_WARN_CATALOGUE_OLD (3; message 21, class 3) when too old;
// UTL_WARN_CATALOGUE_MISSING (2; message 20, class 2) when it cannot be
// opened or read.
int MsgVdbInit(_GsvRec* gsv, const char* name, int minimum);

// ---------------------------------------------------------------------
// Issuing messages.

int MSG_messagea(_GsvRec* gsv, MessageClass cls, int number,
                 const StrArg* args, int nargs);
template <class... A>
int MSG_message(_GsvRec* gsv, MessageClass cls, int number, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return MSG_messagea(gsv, cls, number, args, int(sizeof...(A)));
}
// C-varargs entries (UtlFncs slot 20, outside drivers): the text is looked
// up first and the arguments are read as its conversions say. A text whose
// conversions cannot be read is reported as a format error and the message
// goes out unformatted.
int MSG_messagev(_GsvRec* gsv, int cls, int number, va_list ap);
int MSG_messagec(_GsvRec* gsv, int cls, int number, ...);

// Installs the handler and its argument.
void MsgHandlerSet(_GsvRec* gsv, MessageHandler handler, void* arg);
// Sets the mask (class 1 always added); returns the old mask.
unsigned MsgClassPushMask(_GsvRec* gsv, unsigned mask);
// Printable name of `number` ("" for 1..23 and 0; "EOF"/"FAIL" for -1/-2),
// kept in gsv->msg_name.
const char* MsgName(_GsvRec* gsv, int number);
// Looks the text of `number` up into `text` (MSG_TEXT_MAX bytes); facility
// and group names (64 bytes each) when their pointers are non-null. A
// catalogue that cannot give the text leaves the program's own (made from
// the same table). 0, or -2 when neither has it: `text` then holds
// "Message <name> Missing".
int MsgVdbRead(_GsvRec* gsv, int number, char* facility, char* group,
               char* text);
// The text in gsv->msg_text / in the caller's 256-byte buffer / a copy in
// the default heap.
const char* MSG_text(_GsvRec* gsv, int number);
const char* MSG_text_buf(_GsvRec* gsv, int number, char* buf);
char* MSG_strcpy(_GsvRec* gsv, int number);
// The message's text formatted into `buf` (MSG_TEXT_MAX bytes). Returns
// the length, or -2 for a format error.
int MSG_sprintfa(_GsvRec* gsv, char* buf, int number, const StrArg* args,
                 int nargs);
template <class... A>
int MSG_sprintf(_GsvRec* gsv, char* buf, int number, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return MSG_sprintfa(gsv, buf, number, args, int(sizeof...(A)));
}
int MSG_vsprintf(_GsvRec* gsv, char* buf, int number, va_list ap);
// Class 2: message -32763 with (text, code) when code != 0, else -32764
// with the text.
int MSG_perror(_GsvRec* gsv, const char* text, int code);

// ---------------------------------------------------------------------
// Error stack.

// Pushes a copy of `text` (ignored when 17 entries are held). 0 / -2.
int MsgStackPush(_GsvRec* gsv, int cls, int number, const char* text);
// Walks newest first: *cursor starts at 0. 0, or -2 when exhausted.
int MsgStackLoop(_GsvRec* gsv, int* cursor, int* cls, int* number,
                 const char** text);
void MsgStackClear(_GsvRec* gsv);
// Replaces the summary ("" or null clears it).
void MsgStackSummarySet(_GsvRec* gsv, const char* text);
const char* MsgStackSummary(_GsvRec* gsv);
// If the stack holds entries: message 6, then each text (class 4, -4)
// newest first, then the stack is cleared.
void MSG_display_stack(_GsvRec* gsv);

// The system error number saved when a message starts, and its text
// (null for numbers from 161 up and for 0).
void MsgErrnoSave(_GsvRec* gsv);
int MsgErrnoNum(_GsvRec* gsv);
const char* MsgErrnoStr(_GsvRec* gsv);

// The default handler. Argument 0: raw console output (standard error for
// classes 1-3). Argument 1: class 1 "Fatal Error" line on channel 1; 2 and
// 3 stacked; 4, 5, 6, 8, 9 text on channel 1; 7 "Debug" line on channel 3;
// other classes "MsgHandlerStdio: MCLASS_INVALID".
void MsgHandlerStdio(_GsvRec* gsv, void* arg, MessageClass cls, int number,
                     const char* group, const char* text);

// ---------------------------------------------------------------------
// The catalogue.
//
// A catalogue holds one record per facility, keyed "%c%1X" ("E0", "MF");
// entry 0 is the facility name, entry g+1 the group name, a NUL and the
// decimal number of the group's first text entry, entry (first + index)
// the text. The database package installs its reader with
// MsgCatalogueSetOps; until then the catalogue is the in-memory table
// generated from messages.tbl, which opens under the name "zel10.rsd".

struct MsgCatalogueOps {
  // Opens the catalogue `name` ("zel10.rsd", found by the reader along the
  // data path) into *cat. 0 / -2.
  int (*open)(_GsvRec* gsv, const char* name, void** cat);
  void (*close)(_GsvRec* gsv, void* cat);
  // Reads entry `entry` of record `key` into `buf` (cut at size - 1 bytes
  // and terminated). Returns the entry's length in bytes (a group entry
  // holds a NUL inside), or -2.
  int (*read)(_GsvRec* gsv, void* cat, const char* key, long entry, char* buf,
              int size);
};
// Process-wide (the gsv argument is not used); null restores the built-in
// table. Takes effect at the next MsgVdbInit.
void MSG_set_catalogue_ops(_GsvRec* gsv, const MsgCatalogueOps* ops);

// The generated catalogue contents, for the catalogue builder: every
// (key, entry, bytes) in key then entry order.
struct MsgCatalogueEntry {
  const char* key;   // "E0" ...
  int entry;
  const char* data;  // bytes (a group entry holds a NUL)
  int len;
};
const MsgCatalogueEntry* MsgCatalogueEntries(int* count);

// ---------------------------------------------------------------------
// Output channels (1 standard output, 2 and 3 standard error).

// Writes `text` to channel 1..3 (the display map applies to at most 255
// bytes); a redirected channel takes it through OSTR_puts (a text ending in
// a newline is a line of the stream). Another channel is the internal error
// "invalid arg to display_string". 0 / -2.
int IO_fputs(_GsvRec* gsv, const char* text, int channel);
// `text` and a newline on channel 1.
int IO_puts(_GsvRec* gsv, const char* text);
// Formats (up to 256 bytes) to channel 1 / to a channel.
int IO_fprintfa(_GsvRec* gsv, int channel, const char* fmt,
                const StrArg* args, int nargs);
template <class... A>
int IO_printf(_GsvRec* gsv, const char* fmt, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return IO_fprintfa(gsv, 1, fmt, args, int(sizeof...(A)));
}
template <class... A>
int IO_fprintf(_GsvRec* gsv, int channel, const char* fmt, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return IO_fprintfa(gsv, channel, fmt, args, int(sizeof...(A)));
}
// Redirects `channel` (1..3) to `stream` (null: back to the console). The
// record owns the stream afterwards (IO_stdio_destroy ends it). 0 / -2.
int IO_stdio_redirect(_GsvRec* gsv, int channel, OSTR* stream);
// Destroys the redirection streams (a shared one once) and clears the heap
// trace word.
void IO_stdio_destroy(_GsvRec* gsv);
// Sets the display map (256 bytes, kept by pointer; null: none).
void IO_set_display_map(_GsvRec* gsv, const unsigned char* map);

#endif  // ZEL_ENGINE_BASE_MSG_H
