// Output streams (OSTR): line-oriented text output to a file or to the
// console (output channel 1).
//
// A stream is a kind (0 file, 1 console), flags, and three operations
// (destroy, put characters, flush) over the driver's data. Flags:
//   OSTR_FLUSH   (2) flush after each line
//   OSTR_STAMP   (4) stamp each line with "<date> (<program>): "
//   OSTR_PENDING (8) a stamp is due before the next characters
// A file stream appends to (OSTR_APPEND) or replaces the file; a console
// stream gathers characters in a 256-byte buffer. Lines written with
// OSTR_puts / OSTR_printf are cut to 255 characters plus the line end.
// All functions return 0 or -2 unless said otherwise.
//
// A file stream holds its own descriptor for its whole life, outside the
// file-handle pool of the container package: streams are few (the output
// channels' redirections, logs and traces), must keep appending whatever
// the pool does meanwhile, and are not containers. The pool bounds the
// descriptors of containers; a program sizing _MAX_FILES against the
// system limit counts one more descriptor per open file stream.
#ifndef ZEL_ENGINE_BASE_OSTR_H
#define ZEL_ENGINE_BASE_OSTR_H

#include <cstddef>
#include <cstdint>

#include "engine/base/text/str.h"

struct _GsvRec;

enum : uint16_t {
  OSTR_APPEND = 1,
  OSTR_FLUSH = 2,
  OSTR_STAMP = 4,
  OSTR_PENDING = 8,
};

enum { OSTR_KIND_FILE = 0, OSTR_KIND_CONSOLE = 1 };

struct OSTR {
  int kind;
  uint16_t flags;
  int (*destroy)(_GsvRec* gsv, OSTR* s);
  int (*put)(_GsvRec* gsv, OSTR* s, const char* bytes, size_t len);
  int (*flush)(_GsvRec* gsv, OSTR* s);
  // File stream.
  int fd;
  int64_t pos;
  // Console stream.
  char buf[256];
  size_t fill;
};

// A file stream on `path` (flags OSTR_APPEND, OSTR_FLUSH, OSTR_STAMP); a
// null path makes a console stream. On failure stores null and issues
// message -32318 (class 2) with the path.
int OSTR_FILE_create(_GsvRec* gsv, OSTR** out, const char* path,
                     unsigned flags);
int OSTR_CON_create(_GsvRec* gsv, OSTR** out);
int OSTR_putchars(_GsvRec* gsv, OSTR* s, const char* bytes, size_t len);
int OSTR_putline(_GsvRec* gsv, OSTR* s, const char* text);
int OSTR_puts(_GsvRec* gsv, OSTR* s, const char* text);
int OSTR_printfa(_GsvRec* gsv, OSTR* s, const char* fmt, const StrArg* args,
                 int nargs);
template <class... A>
int OSTR_printf(_GsvRec* gsv, OSTR* s, const char* fmt, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return OSTR_printfa(gsv, s, fmt, args, int(sizeof...(A)));
}
int OSTR_flush(_GsvRec* gsv, OSTR* s);
// Flushes and ends the stream (null is ignored).
int OSTR_destroy(_GsvRec* gsv, OSTR* s);
// The write position of a file stream (-2 for another kind).
int64_t OSTR_FILE_tell(_GsvRec* gsv, OSTR* s);

#endif  // ZEL_ENGINE_BASE_OSTR_H
