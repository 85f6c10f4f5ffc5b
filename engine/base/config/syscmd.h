// System command construction: expanding "$" templates.
//
// Template syntax ("$" introduces a variable; every other byte is copied):
//   $$            a literal "$", or the dollar value when one is given
//   $name         name: letters, digits, "-", "_", "$" (at most 63)
//   ${name}       long form, which may add after the name:
//     +N            the value's numeric reading plus N (64-bit, decimal)
//     ?text         `text` instead of the value when the variable is set
//     :text         `text` when it is not set
//   $(fmt)name, ${(fmt)name}
//                 the value formatted by a printf format holding exactly one
//                 conversion (flags, width, precision, one of d i u x X o c
//                 s); a numeric conversion needs a numeric value. Any other
//                 format is refused: the variable stays as written (result
//                 1) and warning -31623 names the format.
// Values come from the caller's table, then its callback, then the
// preference of that name, then the environment. An unset variable with no
// ":" alternative stays as written and makes the result 1.
//
// The shell form quotes every inserted value for /bin/sh (single quotes),
// so that a value can never start a second command; "?" and ":"
// alternatives are template text and go in as written.
#ifndef ZEL_ENGINE_BASE_SYSCMD_H
#define ZEL_ENGINE_BASE_SYSCMD_H

#include <cstddef>

struct _GsvRec;

// A value getter returns a malloc'd text (freed by SYSCALL_cleanup) or null.
typedef char* (*SyscallGetter)(_GsvRec* gsv, void* arg);

// One variable; a table ends with a row whose name is null. A row whose
// value came from `tmpget` names a temporary file: it is exported as a file
// name when inserted and deleted by SYSCALL_cleanup.
struct SyscallVar {
  const char* name;
  char* value;           // cached text (the caller's, or a getter's)
  SyscallGetter get;     // called at most once when the value is needed
  SyscallGetter tmpget;  // the same, for temporary file names
  void* arg;
};

// (gsv, argument, name, out, room) -> negative "unknown", else the length
// written (0 allowed).
typedef int (*SyscallCallback)(_GsvRec* gsv, void* arg, const char* name,
                               char* out, int room);

// Expands `tmpl` into `out` (size bytes). 0, 1 when a variable stayed
// unresolved, -2 when the output filled size - 1 bytes (it is cut there).
int UTL_SYSCALL_construct(_GsvRec* gsv, const char* tmpl, char* out,
                          int size, const char* dollar, SyscallVar* table,
                          SyscallCallback cb, void* cbarg);
// The same, with every inserted value quoted for the shell.
int UTL_SYSCALL_construct_shell(_GsvRec* gsv, const char* tmpl, char* out,
                                int size, const char* dollar,
                                SyscallVar* table, SyscallCallback cb,
                                void* cbarg);
// The row's current value (case-insensitive name; getters run), or null.
const char* SYSCALL_get_text(_GsvRec* gsv, SyscallVar* table,
                             const char* name);
// Frees getter-made values and deletes temporary files named by them.
void SYSCALL_cleanup(_GsvRec* gsv, SyscallVar* table);
// Copies `text` doubling every "$" (mode 1: an empty text). 0, or -2 when it
// does not fit.
int UTL_SYSCALL_unconstruct(_GsvRec* gsv, const char* text, char* out,
                            int size, int mode);
// Appends `value` to `out` quoted for /bin/sh. 0, or -2 when it does not fit.
int SYSCALL_shell_quote(const char* value, char* out, int size);

#endif  // ZEL_ENGINE_BASE_SYSCMD_H
