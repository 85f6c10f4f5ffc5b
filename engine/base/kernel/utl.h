// The kernel record and engine start-up.
//
// Every engine operation receives, as its first argument, a pointer `gsv`
// to one kernel record (_GsvRec). The record carries the memory manager,
// the message sink, the character-set block, and one state slot for each
// engine package. UTL_init creates and fills it in three phases:
//
//   phase 0  record on the stack, character set, messages, memory and the
//            default heap, early packages, destroy callbacks; state 1.
//   phase 1  start-up switches, banner, containers and databases, install
//            search, message catalogue, character set and map; state 2.
//   phase 2  utility preferences (skipped when options->skip_prefs).
//
// UTL_destroy tears the record down by calling its destroy callbacks last
// in first out (at most UTL_MAX_DESTROY of them) and frees it. State: 0 new,
// 1 after phase 0, 2 after phase 1, -1 while being destroyed.
//
// Packages that live outside this module (containers, databases, the
// message catalogue, install-tree search, preferences, filters, character
// maps, dates, drivers ...) join start-up through their layer's explicit
// registration list (pkg.h): each registers a start function for one
// phase step and an optional stop function that runs among the destroy
// callbacks, and keeps its state in an indexed slot of the record. Until a
// package is registered its step does nothing, so the kernel works alone.
//
// Debug flags (UtlInitOptions::debug, _GsvRec::debug):
//   0x0001 internal errors and UTL_exit do not end the process (embedders
//          and tests set it)
//   0x0008 no banner and no "done" message
//   0x0020 opened files stay open across exec
//   0x4000 heap colours 9..63 are kept
//   0x8000 heap checking and fill of freed blocks
#ifndef ZEL_ENGINE_BASE_UTL_H
#define ZEL_ENGINE_BASE_UTL_H

#include <cstddef>
#include <cstdint>

#include "engine/base/kernel/pkg.h"
#include "engine/base/locks/locks.h"
#include "engine/base/text/str.h"

struct _GsvRec;
struct Heap;
struct HeapPkg;
struct OSTR;

// Debug flag bits.
enum : uint16_t {
  UTL_DEBUG_NOEXIT = 0x0001,
  UTL_DEBUG_NOBANNER = 0x0008,
  UTL_DEBUG_KEEPOPEN = 0x0020,
  UTL_DEBUG_COLOURS = 0x4000,
  UTL_DEBUG_HEAPCHECK = 0x8000,
};

// Message classes of the engine (one scale; the interface levels of the
// public API are a separate type of their own).
enum MessageClass : int {
  MC_NONE = 0,  // not used; the default handler reports it as invalid
  MC_FATAL = 1,
  MC_ERROR = 2,
  MC_WARNING = 3,
  MC_INFO = 4,
  MC_PLAIN5 = 5,
  MC_PLAIN6 = 6,
  MC_DEBUG = 7,
  MC_PLAIN8 = 8,
  MC_PLAIN9 = 9,
};

// The message sink: (gsv, handler argument, class, number, group name,
// text). The default is MsgHandlerStdio (msg.h).
typedef void (*MessageHandler)(_GsvRec* gsv, void* arg, MessageClass cls,
                               int number, const char* group,
                               const char* text);

// Application yield callback: (yield argument, reason flag) -> 0 go on,
// non-zero cancel. Reason flags: 0 sleeping, 1 container I/O, 2 directory
// operations, 3 file operations and locks, 4 install-tree search.
typedef int (*UtlYieldFn)(void* arg, int flag);

typedef void (*UtlDestroyFn)(_GsvRec* gsv);

// Low-level allocation functions (MEM_*, heap.h).
typedef void* (*MemAllocFn)(size_t size);
typedef void (*MemFreeFn)(void* ptr);
typedef void* (*MemReallocFn)(void* ptr, size_t size);

// One (number, text) pair of UtlInitOptions::msg_overrides; the list ends
// with number 0. Numbers 1..23 replace hard-wired texts; others are ignored.
struct UtlMsgOverride {
  int number;
  const char* text;
};

// One (slot, function) pair of UtlInitOptions::fnc_overrides; the list
// ends with a null function. Slots are numbered from 0 as in UtlFncs.
struct UtlFncOverride {
  int slot;
  void (*fn)(void);
};

// The caller's start-up options (all zero, or a null pointer, means the
// defaults: default message handler, stop mode 0).
struct UtlInitOptions {
  int32_t max_files;     // for the container package (_MAX_FILES, MAXFILES)
  int32_t cache_pages;   // for the container package (_MEM_PAGES, DISKCACHE)
  uint32_t debug;        // debug flags (16 bits used)
  const char* common;    // install or common directory (COMMON, ZELHOME)
  uint8_t skip_prefs;    // non-zero: phase 2 is not run
  uint8_t stop_mode;     // 0 warn and succeed; 1 return the warning code;
                         // 2 a warning abandons start-up
  MemAllocFn mem_alloc;  // low-level functions (null: the system's)
  MemFreeFn mem_free;
  MemReallocFn mem_realloc;
  MessageHandler msg_handler;  // null: MsgHandlerStdio
  void* msg_handler_arg;
  const char* charmap;   // character map name (CHARMAP)
  const char* language;  // character set name (LANGUAGE)
  const UtlMsgOverride* msg_overrides;
  const char* datefmt;         // sets the preference "datefmt"
  const char* date_export;     // sets the preference "date_export"
  const char* search_hint;     // for the install-tree search
  const UtlFncOverride* fnc_overrides;
};

// The 28 utility callbacks (slots numbered from 0). Each default entry
// forwards, with the kernel record first, to the engine function of the
// same name. Slots of packages outside this module (file access, dynamic
// libraries, switches) are filled by those packages through
// UTL_set_default_fnc; until then they are null. Their prototypes are the
// owning package's; here they are stored as plain function pointers.
typedef void (*UtlAnyFn)(void);
struct UtlFncs {
  UtlAnyFn uFncIO_open;        // 0  IO_open
  UtlAnyFn uFncIO_close;       // 1
  UtlAnyFn uFncIO_read;        // 2
  UtlAnyFn uFncIO_write;       // 3
  UtlAnyFn uFncIO_lseek;       // 4
  UtlAnyFn uFncIO_flush;       // 5
  UtlAnyFn uFncIO_delete;      // 6
  UtlAnyFn uFncIO_get_tmpdir;  // 7
  UtlAnyFn uFncIO_isfile;      // 8
  UtlAnyFn uFncIO_rename;      // 9
  UtlAnyFn uFncIO_filelength;  // 10
  void* (*uFncHeap0Alloc)(_GsvRec* gsv, size_t size);               // 11
  void* (*uFncHeap0Realloc)(_GsvRec* gsv, void* p, size_t size);    // 12
  int (*uFncHeap0Free)(_GsvRec* gsv, void* p);                      // 13
  char* (*uFncHeap0Strcpy)(_GsvRec* gsv, const char* text);         // 14
  Heap* (*uFncHeapUsrCreate)(_GsvRec* gsv, int first_kb, int growth_kb,
                             const char* name);                     // 15
  int (*uFncHeapUsrDestroy)(_GsvRec* gsv, Heap* heap);              // 16
  void* (*uFncHeapUsrAlloc)(_GsvRec* gsv, Heap* heap, size_t size,
                            int colour);                            // 17
  void* (*uFncHeapUsrRealloc)(_GsvRec* gsv, Heap* heap, void* p,
                              size_t size, int colour);             // 18
  int (*uFncHeapUsrFree)(_GsvRec* gsv, Heap* heap, void* p);        // 19
  int (*uFncMSG_message)(_GsvRec* gsv, int cls, int number, ...);   // 20
  int (*uFncSTR_sprintf)(_GsvRec* gsv, char* buf, int size,
                         const char* fmt, ...);                     // 21
  UtlAnyFn uFncDLL_open;       // 22
  UtlAnyFn uFncDLL_close;      // 23
  UtlAnyFn uFncDLL_symbol;     // 24
  int (*uFncunix2macpath)(void);  // 25: nothing, returns 0
  int (*uFncmac2unixpath)(void);  // 26: nothing, returns 0
  UtlAnyFn uFncUTL_argparse;   // 27
};
enum { UTL_FNC_SLOTS = 28 };

enum {
  UTL_MAX_DESTROY = 32,  // destroy callbacks per record
  UTL_MSG_STACK = 17,    // entries of the error stack
  UTL_HARD_TEXTS = 24,   // hard-wired texts 0..23 (0 unused)
};

// One entry of the error stack (newest is the last pushed).
struct MsgStackEntry {
  uint16_t cls;
  int16_t number;
  char* text;  // copy in the default heap (colour 21)
};

// The kernel record. One flat record, zeroed before use.
struct _GsvRec {
  uint16_t debug;           // debug flags (UTL_DEBUG_*)
  int16_t state;            // 0 new, 1 after phase 0, 2 after phase 1,
                            // -1 being destroyed
  int16_t free_files;       // borrowed file count (_free_files)
  uint16_t msg_mask;        // bit n: class n delivered; starts at 31
  uint32_t trace;           // bit 2: heap trace lines on channel 3
  OSTR* channels[3];        // redirections of output channels 1, 2, 3

  HeapPkg* heap_pkg;        // list of heaps and its mutex
  Heap* heap0;              // the default heap

  const UtlFncs* fncs;      // the callback table
  UtlFncs fncs_own;         // this record's copy (after overrides)

  void* task_rec;           // per-task record (made at start-up)

  UtlYieldFn yield_fn;      // application yield callback
  void* yield_arg;

  int32_t destroy_count;    // destroy callbacks, run last in first out
  UtlDestroyFn destroy[UTL_MAX_DESTROY];

  // Low-level memory (MEM_*).
  MemAllocFn mem_alloc;
  MemFreeFn mem_free;
  MemReallocFn mem_realloc;
  int32_t mem_limit;        // allocation limit (0 = none, _max_allocs)
  int32_t mem_live;         // live allocations
  Mutex mem_mutex;

  StrCharset cs;            // character-set block (str.h)

  const unsigned char* display_map;  // optional byte map for console output

  // Message package (msg.h).
  MessageHandler msg_handler;
  void* msg_handler_arg;
  void* msg_catalogue;      // opened catalogue (null: none)
  const struct MsgCatalogueOps* msg_cat_ops;  // its reader
  char msg_name[16];        // scratch: printable message name
  char msg_facility[64];    // scratch: facility name
  char msg_group[64];       // scratch: group name
  char msg_text[256];       // scratch: message text
  const char* msg_hard[UTL_HARD_TEXTS];  // texts of messages 1..23
  char* msg_summary;        // error-stack summary (default heap)
  MsgStackEntry msg_stack[UTL_MSG_STACK];
  int32_t msg_stack_count;
  int32_t msg_errno;        // system error number saved by a message
  Mutex msg_mutex;          // guards catalogue reads

  // Start-up data kept for the packages.
  char prog_name[256];      // program name (from argv[0])
  const char* common_dir;   // install or common directory (options)
  int* init_argc;           // the command line, during UTL_init only
  char*** init_argv;

  // ---- package state -------------------------------------------------
  // The named fields are the state of the packages of the first layers.
  // Do NOT add fields here: a new package takes an indexed slot
  // (UTL_state_slot, UTL_state in pkg.h), so this record stays stable.
  void* cdb_types;          // configuration value types
  void* drivers;            // driver registry and loaded libraries
  void* files;              // file-access record
  void* prefs;              // PREF object of the utility preferences
  void* optable;            // query operator table
  struct VctState* vct;     // container package
  struct VcmState* vcm;     // block cache
  struct VdevState* vdev;   // virtual-device pool
  const struct VctHooks* vct_hooks;  // container calls for file access
  void* vdb;                // database package
  void* dates;              // date rules and time-zone offset
  void* locklist;           // record locks held by this process
  void* charmap;            // current character map block
  struct ZelEngineRec* engine;  // engine instance of the interface layer
  void* pkg_state[UTL_STATE_SLOTS];  // indexed slots (pkg.h)
  // ---- end of package state -------------------------------------------
};

// ---------------------------------------------------------------------
// Start-up and tear-down.

// The positive warnings of start-up (UTL_init under stop mode 1, and the
// catalogue check MsgVdbInit, which gives the first two).
enum UtlInitWarning : int {
  UTL_WARN_CATALOGUE_MISSING = 2,  // the message catalogue cannot be read
  UTL_WARN_CATALOGUE_OLD = 3,      // the message catalogue is too old
  UTL_WARN_CHARSET = 4,            // the character set could not be set
  UTL_WARN_CHARMAP = 5,            // the character map could not be set
  UTL_WARN_PREFS = 6,              // the utility preferences gave a warning
};

// Creates a kernel record. `argc`/`argv` may be null; recognised start-up
// switches are removed from argv. `options` may be null. Stores the record
// (or null) through `out` and returns 0, a positive warning code (2
// catalogue missing, 3 catalogue too old, 4 character set, 5 character
// map, 6 preferences) -- under stop mode 1 the record exists, under stop
// mode 2 it does not -- or -2 (no record).
int UTL_init(_GsvRec** out, int* argc, char*** argv, void* reserved,
             const UtlInitOptions* options);
// Tears the record down: for status <= 0 the "done" line (and, for a
// negative status, "Fatal error - exiting" and the error stack) unless
// debug flag 8; then the destroy callbacks last in first out, then the
// record is freed. Does nothing on a null record, one in state 0, one
// being destroyed, or one already destroyed (records are tracked, so a
// second call never reads freed memory).
void UTL_destroy(_GsvRec* gsv, int status);
// Appends a destroy callback. 0, or -2 when the table already holds
// UTL_MAX_DESTROY callbacks (the callback is then not registered).
int UTL_push_destroy(_GsvRec* gsv, UtlDestroyFn fn);
// Destroys the record with `status` and ends the process with it. A record
// being destroyed (state -1) makes it return without doing anything (so a
// destroy callback that calls it does not recurse).
void UTL_exit(_GsvRec* gsv, int status);
// Calls the yield callback (if set) with the yield argument and `flag`; a
// non-zero result with a non-zero flag is reported as message -32755.
// Returns the callback's result (0 without callback).
int UTL_yield(_GsvRec* gsv, int flag);
// Sets the yield callback and its argument (the API's "UtlFncs" entry).
void UTL_set_yield(_GsvRec* gsv, UtlYieldFn fn, void* arg);
// Issues message 9 (class 1) for a failed assertion; returns -2.
int UTL_assertx(_GsvRec* gsv, const char* file, int line, const char* expr);
// Runs a shell command; `files` < 0 means the borrowed file count. A
// non-zero exit status gives message -32762 and -2; 0 otherwise.
int UTL_system(_GsvRec* gsv, const char* command, int files);
// Changes the process priority by `increment`; -2 (message -32761) on
// failure.
int UTL_setprio(_GsvRec* gsv, int increment);
// Sets the borrowed file count.
void UTL_set_freeptrs(_GsvRec* gsv, int count);

// The console: ConsoleDisplay writes `len` bytes to standard error when
// `error` is non-zero, else to standard output; -2 on a short write.
void ConsoleInit(_GsvRec* gsv);
int ConsoleDisplay(_GsvRec* gsv, const char* buf, size_t len, int error);
void ConsoleBeep(_GsvRec* gsv);

// Fills a slot of the default UtlFncs table (process-wide; used by the
// packages that own slots 0-10, 22-24 and 27). -2 for a bad slot.
int UTL_set_default_fnc(int slot, UtlAnyFn fn);
// The default table.
const UtlFncs* UTL_default_fncs();

// ---------------------------------------------------------------------
// Package registration: see engine/base/kernel/pkg.h.

// The start-up switch parser (the preferences package provides it):
// fills `values` (one per UtlSwitch row; texts point into argv or the
// environment, integers are parsed) and removes recognised switches from
// argv. 0, or non-zero on a malformed switch.
struct UtlSwitch {
  char letter;       // switch letter, 0 for none
  const char* name;  // long name (also "ZEL10" + name in the environment)
  int kind;          // 2 text, 4 integer
};
struct UtlSwitchValue {
  int set;           // 1 when given
  const char* text;
  long num;
};
typedef int (*UtlArgparseFn)(_GsvRec* gsv, int* argc, char*** argv,
                             int rows, const UtlSwitch* table,
                             UtlSwitchValue* values);
void UTL_set_argparse(UtlArgparseFn fn);

// Borrowing file handles around a system command (the file-handle pool
// provides it): count > 0 releases that many handles, count < 0 takes
// them back. 0 / non-zero.
typedef int (*UtlBorrowFn)(_GsvRec* gsv, int count);
void UTL_set_file_borrow(UtlBorrowFn fn);

// ---------------------------------------------------------------------
// Internal errors.

// Reports an internal error: the text is `fmt` formatted with the
// arguments. For a negative code without debug flag 1 it prints
// "Internal error: <text>", a bell and a newline on channel 1 and ends the
// process through UTL_exit(code). Otherwise it issues message -3 with
// "Internal error: %$1s" in class 1 (negative code) or 2. Returns `code`.
int UTL_internal_error_a(_GsvRec* gsv, int code, const char* fmt,
                         const StrArg* args, int nargs);
template <class... A>
int UTL_internal_error(_GsvRec* gsv, int code, const char* fmt,
                       const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return UTL_internal_error_a(gsv, code, fmt, args, int(sizeof...(A)));
}
// Reports the internal error "error %d" with `code` and code -1.
int programming_error(_GsvRec* gsv, int code);

#endif  // ZEL_ENGINE_BASE_UTL_H
