// Command-line switches and command-line preferences.
//
// UTL_argparse recognises switches against a table of rows, removes them
// from argv, and takes a switch that was not given from the environment
// variable "ZEL10" + its name in upper case. Forms:
//   -name [value]     the whole text after "-" matches a row name
//   -_name [value]    rows whose name begins with "_"
//   -x, -_x [value]   one letter: the row letters (case-insensitive)
//   /name=value, /name   a row name that is a prefix of the text after "/"
//   -?, -_?, /?, /_?  list the visible (or all) switches on channel 1
// A value row in the "-" forms takes the next argument, which must exist
// and must not begin with "-". A row given twice, or a missing value, fails
// the whole call with -2. Unknown switches stay in argv; an argument that is
// not a switch ends the parse unless the one before it began with "-".
//
// Command-line preferences turn every schema row with a switch letter
// other than -1 into a text switch named after the row; each switch given
// (or found in the environment) becomes a keyword of the tree. "_pref"
// switches ("-_pref name:value" or "/_pref=name:value") add any keyword.
#ifndef ZEL_ENGINE_BASE_SW_H
#define ZEL_ENGINE_BASE_SW_H

#include <cstdint>

#include "engine/base/config/cdb.h"

struct _GsvRec;

// Row value types.
enum : int {
  SW_FLAG = -1,   // no value
  SW_INT = -2,    // integer
  SW_INT2 = -3,   // integer
  SW_TEXT = -4,   // text (points into argv or the environment)
  SW_FNAME = -5,  // file name: imported, copied into the default heap
};

struct SwRow {
  char letter;       // switch letter, 0 for none
  const char* name;  // row name
  int type;          // SW_*
};

struct SwResult {
  int present;     // 0 not given, 1 command line, 2 environment
  intptr_t value;  // integer, or text pointer
};

// 0, or -2 for a malformed command line (no message). argc and argv are
// updated in place.
int UTL_argparse(_GsvRec* gsv, int* argc, char** argv, int rows,
                 const SwRow* table, SwResult* results);
// True for "-" followed by anything, and for "/?" alone.
int UTL_isswitch(_GsvRec* gsv, const char* text);
// The listing ("Args:" and one line per row) on channel 1; `slash` selects
// the "/" form, `hidden` includes rows beginning "_".
void UTL_argparse_list(_GsvRec* gsv, int rows, const SwRow* table,
                       int slash, int hidden);

// Switches of `schema` into keywords of the tree (source kind 2, or 3 from
// the environment), then the "_pref" switches; recognised switches leave
// argv. 0 / -2.
int CDB_cmdline_prslist(_GsvRec* gsv, CDB* cdb, CdbSchema* schema,
                        int* argc, char** argv);
// CDB_cmdline_prslist, then the schema is parsed. 0 / -2.
int CDB_cmdline(_GsvRec* gsv, CDB* cdb, CdbSchema* schema, int* argc,
                char** argv);
// The same over one command-line text, split at white space (quotes kept
// together).
int CDB_cmdline_string(_GsvRec* gsv, CDB* cdb, CdbSchema* schema,
                       const char* text);

// The start-up switch parser in the kernel's form (utl.h).
struct UtlSwitch;
struct UtlSwitchValue;
// Installs SW_utl_argparse as the kernel's start-up switch parser and
// UTL_argparse as utility callback 27.
void SW_register_package();
int SW_utl_argparse(_GsvRec* gsv, int* argc, char*** argv, int rows,
                    const UtlSwitch* table, UtlSwitchValue* values);

#endif  // ZEL_ENGINE_BASE_SW_H
