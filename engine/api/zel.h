// The public engine interface: engine instances, sessions, the service
// call, and the records and callbacks they take.
//
// The public headers are these five, and nothing else: engine/api/zel.h
// (this one), engine/api/zelsearch.h, engine/api/zelkb.h,
// engine/api/zelassist.h and engine/api/zelrec.h (the record header, the
// handle names and the result codes). If it is not in these headers it is
// not a published interface: every other header of the engine is internal
// and may change. The public headers include only each other and the
// standard library, except that zelrec.h takes its definitions from
// engine/base/drivers/zelrecdef.h (the layers under the interface read the
// same records), which includes nothing of the engine; the build stops
// when one includes anything else (cmake/check_public.cmake), and
// tests/public compiles programs that include nothing more.
//
// Every public call is a guard in front of a worker. The guard tests, in
// this order: the out pointer (null: ZEL_ERR_POINTER; otherwise *out
// becomes null first), the handle (null, wrong type, queued for freeing,
// or already freed, alone or with its instance: ZEL_ERR_HANDLE), the argument record (null or too small:
// ZEL_ERR_RECORD), the engine instance (ZEL_ERR_HANDLE) and its terminated
// flag (ZEL_ERR_TERMINATED); then the worker runs and a generic ZEL_FAIL
// is replaced by the specific code recorded during the call (ZEL_ERR_NOMEM
// out of memory, ZEL_ERR_HANDLE a wrong handle in an array ...). Results
// are signed 16-bit. The comments below name these guard codes as "the
// guard codes" and list the others each call adds.
//
// Records: every argument, output and callback record starts with a
// ZelRecHeader {u16 size, 'V', 1}. The structs below are laid out
// naturally for the platform (pointer fields are pointer-sized); a guard
// accepts any size from the struct's own size up (from the named minimum
// for records whose later fields are optional; fields past the caller's
// size count as zero). Interface booleans are ZEL_YES (11) and ZEL_NO (10).
//
// Threads: an instance made single-tasking (multitask ZEL_NO, the
// default) runs its calls one at a time: they must not overlap, and they
// pay for no lock. An instance made with multitask ZEL_YES has a call
// lock that every public call on it holds, so sessions spawned from it may
// be used from several threads at once (their calls take turns);
// callbacks run with the lock held, so a callback may call the engine on
// its own thread but must not wait for another thread's call. Separate
// instances run in parallel. Application callbacks may call the engine;
// frees made inside a callback are deferred to the next ZelService or free
// call outside callbacks (when they freed every session of the instance,
// to the end of the call that ran the callback: the instance ends then).
//
// The "CWD" switch (and the ZEL10CWD environment variable) changes the
// working directory of the whole process when an instance is created.
//
// Searches, document reading and streams (with the token layouts of both
// stream forms and the field stream), highlights, query parsers and maps,
// computed fields and language drivers are declared in zelsearch.h.
#ifndef ZEL_ENGINE_API_ZEL_H
#define ZEL_ENGINE_API_ZEL_H

#include <cstddef>
#include <cstdint>

#include "engine/api/zelrec.h"

struct DriverRegistryEntry;  // an application driver (engine/base/drivers/drv.h)
struct SchemaField;          // a field of a collection's schema

enum : int32_t { ZEL_YES = 11, ZEL_NO = 10 };
// The interface version reported by ZelSessionGetInfo: 'V', 1 read as a
// little-endian 16-bit word.
enum : uint16_t { ZEL_INTERFACE_VERSION = 342 };
// Collection and knowledge-base counts of spawn and set-info records.
enum : uint16_t { ZEL_INHERIT = 0, ZEL_NONE = 65535 };

// Levels of engine messages (output and log masks).
enum : uint16_t {
  ZEL_LVL_FATAL = 0x0001,
  ZEL_LVL_ERROR = 0x0002,
  ZEL_LVL_WARN = 0x0004,
  ZEL_LVL_STATUS = 0x0008,
  ZEL_LVL_INFO = 0x0010,
  ZEL_LVL_VERBOSE = 0x0020,
  ZEL_LVL_DBG = 0x0040,
  ZEL_LVL_APP9 = 0x4000,
  ZEL_LVL_APP8 = 0x8000,
};

// Message callback: fn(arg, const _ZelMessageCBArg*) (ZelCbFn8).
// Status callback: fn(arg, const _ZelSessionStatusCBArg*) (ZelCbFn8).
// Yield callback: fn(arg, const _ZelYieldCBArg*): 0 goes on (ZelCbFn8).
// Service-request callback: fn(arg, const _ZelYieldCBArg*) (ZelCbFn8).

// Replacement kernel functions (creation record): each non-null slot
// replaces one of the kernel's utility functions, in this slot order:
// IO_close, IO_read, IO_write, IO_lseek, IO_flush, IO_get_tmpdir,
// IO_rename, IO_delete, IO_filelength, heap-0 alloc, heap-0 realloc,
// IO_isfile, user-heap free, MSG_message, STR_sprintf, user-heap alloc,
// user-heap create, user-heap destroy, user-heap realloc, DLL_open (the
// kernel's slots 1, 2, 3, 4, 5, 7, 9, 6, 10, 11, 12, 8, 19, 20, 21, 17,
// 15, 16, 18, 22).
enum { ZEL_OVERRIDE_SLOTS = 20 };
struct _ZelOverrideRec {
  ZelRecHeader h;
  ZelAnyFn fn[ZEL_OVERRIDE_SLOTS];
};

// Creation record of an instance and its root session. A null record
// means all zero.
struct _ZelSessionNewArg {
  ZelRecHeader h;
  uint32_t reserved1[2];
  int16_t argc;           // negative: argv is one command string to split
  char** argv;            // engine switches
  char** envp;            // the program's environment (given to the kernel)
  const char* home;       // engine home directory; "-": none (see below)
  const char* carda_set;  // global carda-set name
  const char* prefs;      // preferences file
  int32_t multitask;      // ZEL_YES, ZEL_NO
  uint16_t max_files;     // file-handle limit of the kernel
  uint16_t num_pages;     // page count of the kernel's block cache
  uint32_t reserved2;
  const char* import_datefmt;
  const char* export_datefmt;
  const _ZelOverrideRec* overrides;  // replacement kernel functions
  ZelAnyFn msg_cb;        // all ones: no message handler at all
  void* msg_cb_arg;
  ZelAnyFn yield_cb;
  void* yield_cb_arg;
  ZelAnyFn service_cb;
  void* service_cb_arg;
  ZelAnyFn user_lexer;    // document-pipeline lexer factory
  uint32_t reserved3;
  uint16_t driver_count;
  const DriverRegistryEntry* drivers;
  const char* language;   // character-set name given to the kernel
  const char* language_driver;
  const char* data_path;
  uint16_t kernel_flags;  // kernel debug flags
  uint16_t out_mask;      // levels shown (0: 15)
  uint16_t log_mask;      // levels logged (0: 15)
  const char* log_file;   // log file; may hold date codes ("$yyyy")
  const char* collection; // opened on the root session at once
  const char* kb;         // knowledge base opened at once
  void* appdata;
  uint32_t reserved4;
  void* default_qparser;
  const char* user_name;
  const char* user_password;  // not read by the engine
  const char* security_query;
  void* security_qparser;
  intptr_t security_level;
  ZelAnyFn status_cb;
  void* status_cb_arg;
  uint16_t status_flags;  // bit 0: session errors to the status callback
  const char* charmap;
};
// Home "-": no home is given to the kernel; argv is parsed in place and
// argc afterwards holds the words the engine switches left.

struct _ZelSessionSpawnArg {
  ZelRecHeader h;
  void* appdata;
  uint32_t reserved;
  void* default_qparser;
  const char* user_name;
  const char* user_password;  // not read
  const char* security_query;
  void* security_qparser;
  intptr_t security_level;  // equal to the root session's: unrestricted
  ZelAnyFn status_cb;
  void* status_cb_arg;
  uint16_t status_flags;    // 0 means 1
  uint16_t coll_count;      // 0 inherit the parent's, 65535 none
  void* const* colls;
  uint16_t kb_count;        // 0 inherit the parent's
  void* const* kbs;
  const char* charmap;
  uint16_t driver_count;
  const DriverRegistryEntry* drivers;
};

enum : int32_t { ZEL_INFO_HEAP_DUMP = -99 };  // GetInfo's `release`: dump heap statistics
struct _ZelSessionGetInfoArg {
  ZelRecHeader h;
  ZelAnyFn cb;            // given: the output goes to cb (ZelCbFn10, with
  void* cb_arg;           // the status) instead of the out pointer
  int32_t release;        // ZEL_YES release strings; ZEL_INFO_HEAP_DUMP
  int32_t colls;          // the instance's collection array
  int32_t colls2;         // the second collection array
  int32_t searched;       // the searched collections
  int32_t searches;
  int32_t qparsers;
  int32_t fields;
  int32_t all_kbs;        // the session's, then the root session's
  int32_t own_kbs;
  int32_t kbs_in_order;
};

// A counted list of handles or strings in an output record.
struct ZelOutList {
  uint16_t count;
  uint16_t reserved;
  void** items;
};

struct _ZelSessionGetInfoOut {
  ZelRecHeader h;
  uint16_t version;       // 342
  uint16_t reserved;
  int32_t release_count;
  char** release;
  intptr_t run_queue;     // run-queue state of the task layer
  char* home;
  char* carda_set;
  char* data_path;
  uint16_t kernel_flags;
  uint16_t out_mask;
  uint16_t log_mask;
  char* log_file;
  ZelOutList colls;
  ZelOutList all_kbs;
  char* import_datefmt;
  char* export_datefmt;
  ZelSessionRec* session;
  void* appdata;
  void* default_qparser;
  char* user_name;
  char* security_query;
  intptr_t security_level;
  int32_t status_flags;
  char* charmap;          // "850" when the session has none
  ZelOutList colls2;
  ZelOutList searched;
  ZelOutList searches;
  ZelOutList qparsers;
  ZelOutList fields;
  ZelOutList own_kbs;
  ZelOutList kbs_in_order;
};

// Fields past the caller's size count as zero; a zero field changes
// nothing. Minimum size: up to and including coll_count.
#define ZEL_DATEFMT_DEFAULT (reinterpret_cast<const char*>(intptr_t(-2)))
struct _ZelSessionSetInfoArg {
  ZelRecHeader h;
  const char* data_path;
  uint16_t kernel_flags;
  uint16_t out_mask;
  uint16_t log_mask;
  const char* log_file;
  const char* import_datefmt;  // ZEL_DATEFMT_DEFAULT (or -1): restore the default
  const char* export_datefmt;
  uint16_t driver_count;
  const DriverRegistryEntry* drivers;
  void* appdata;
  void* default_qparser;
  uint16_t status_flags;
  uint16_t coll_count;     // 65535: clear the searched collections
  void* const* colls;
  uint16_t kb_count;       // 65535: clear
  void* const* kbs;
  int32_t cache;           // ZEL_YES release cached file handles; ZEL_NO
                           // run the preparation service's search step
};
inline constexpr size_t kZelSetInfoMinSize =
    offsetof(_ZelSessionSetInfoArg, colls);

// Message callback record.
struct _ZelMessageCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  int32_t code;           // the recorded status code
  const char* text;       // the line (Fatal, Error, Warn, Dbg) or the text
  uint16_t level;         // mask bit of the level
  uint16_t value;         // reserved for the task layer (0)
  void* collection;       // current collection
  void* search;           // current search
};

// Session status callback record: kind ZEL_STATUS_ERROR is an error code.
enum : int16_t { ZEL_STATUS_ERROR = 1 };
struct _ZelSessionStatusCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  int16_t code;
  int16_t kind;
};

// Yield and service-request callback record.
struct _ZelYieldCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;  // the root session
  int32_t ms;              // elapsed since the last yield / delay wanted
};

// Document ids: the number of the collection within its session minus 1 in
// the top 8 bits (collections are numbered from 1 as they are opened), the
// document's index within that collection in the low 24 bits.
inline uint32_t ZelDocIdMake(int coll_number, uint32_t index) {
  return (uint32_t(coll_number - 1) << 24) | (index & 0xFFFFFFu);
}
inline int ZelDocIdCollection(uint32_t id) { return int(id >> 24) + 1; }
inline uint32_t ZelDocIdIndex(uint32_t id) { return id & 0xFFFFFFu; }

// --- Sessions -------------------------------------------------------------

// Creates an engine instance and its root session. ZEL_OK;
// ZEL_ERR_POINTER null out; ZEL_ERR_RECORD record too small;
// ZEL_ERR_NOKERNEL the kernel cannot start (message catalogue missing);
// ZEL_ERR_NOMEM; ZEL_ERR_COLLOPEN the named collection failed; ZEL_FAIL
// or another code of the steps (messages say why).
int ZelSessionNew(ZelSessionRec** out, _ZelSessionNewArg* arg);
// A new session on the session's instance, inheriting from `session`.
// ZEL_OK; the guard codes; ZEL_ERR_HANDLE a bad handle in the record's
// collection or knowledge-base arrays; ZEL_ERR_NOMEM; ZEL_FAIL a charmap
// or driver that cannot be bound.
int ZelSessionSpawn(ZelSessionRec* session, ZelSessionRec** out,
                    const _ZelSessionSpawnArg* arg);
// What the session and its instance hold, in a new output record (or to
// the record's callback). ZEL_OK; the guard codes; ZEL_ERR_NOMEM.
int ZelSessionGetInfo(ZelSessionRec* session,
                      const _ZelSessionGetInfoArg* arg,
                      _ZelSessionGetInfoOut** out);
// Frees an output record (before its instance ends). With a callback in
// the argument record, the callback gets the output and the status instead
// (shape 10) and the engine frees the output when the callback returns.
// ZEL_OK; ZEL_ERR_RECORD not an output record.
int ZelSessionGetInfoFree(_ZelSessionGetInfoOut* out);
// Changes what the record's non-zero fields name. ZEL_OK; the guard
// codes; ZEL_ERR_HANDLE a bad handle in the arrays; ZEL_ERR_LOCK; ZEL_FAIL
// a log file, driver or date format that cannot be set.
int ZelSessionSetInfo(ZelSessionRec* session,
                      const _ZelSessionSetInfoArg* arg);
// Frees the session with what it holds; the last session of an instance
// frees the instance. Inside a callback the free is deferred (ZEL_OK).
// ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_TERMINATED.
int ZelSessionFree(ZelSessionRec* session);
// One slice of background work: ZEL_OK work done or more may come, 1
// nothing to do, ZEL_ERR_BUSY already running or called from a callback;
// ZEL_ERR_HANDLE; ZEL_ERR_TERMINATED; ZEL_ERR_LOCK.
int ZelService(ZelSessionRec* session);
// The session's kernel record (null for a bad handle).
_GsvRec* ZelSessionGetGsv(ZelSessionRec* session);

// --- Gateways ---------------------------------------------------------------

// An application gateway: its methods (null: not offered; such a gateway
// offers no find or browse) take `appdata` first. With make_default ZEL_YES
// the gateway is bound at once and serves every later session opened
// without a gateway name.
struct _ZelSessionDefineGatewayArg {
  ZelRecHeader h;
  void* appdata;
  const char* name;  // required
  ZelAnyFn session_new, session_free, table_new, table_free, table_get_info,
      table_get_info_free, table_read, table_read_free, table_exist,
      table_update, table_delete, stream_new, stream_free, stream_read;
  int32_t make_default;
};
// Registers an application gateway. ZEL_OK; ZEL_ERR_HANDLE bad session;
// ZEL_ERR_RECORD record too small; ZEL_ERR_FIELD no name;
// ZEL_ERR_TERMINATED; ZEL_FAIL the registration failed.
int ZelSessionDefineGateway(ZelSessionRec* session,
                            const _ZelSessionDefineGatewayArg* arg);

// Splits `text` in place into at most `limit` words (quotes ' and " group,
// a backslash makes the next character ordinary); argv gets a null after
// the last word. The word count, or ZEL_FAIL when more words follow (the
// first `limit` words are kept).
int zelMakeArgv(_GsvRec* gsv, char* text, char** argv, int limit);

// --- Collections ------------------------------------------------------------
//
// A collection is opened on a session with ZelCollectionOpen and lives
// until ZelCollectionClose or the end of its session. The path names one
// of five kinds (GetInfo's `kind`, ZEL_KIND_* below): a collection
// directory, a preferences file, a virtual collection (a map file: the
// path begins with "@" or ends in ".clm"), an older index directory
// ("*.ft" holding "partind.pdd"), a collection directory of the older
// version. Paths are
// compared exactly (case matters) after canonicalisation: opening a path
// that is already open in the instance returns the same handle with 1.
//
// Readers (searches, document reads) reach the partitions of an open
// collection through ZelCollectionParts (engine/api/zelcoll.h).

// Kinds of collection.
enum : int {
  ZEL_KIND_DIR = 1,    // a collection directory
  ZEL_KIND_PREFS = 2,  // a preferences file
  ZEL_KIND_MAP = 3,    // a virtual collection (map file)
  ZEL_KIND_OLDFT = 4,  // an older index directory
  ZEL_KIND_ZEL10 = 5,  // a collection directory of the older version
};
// States of a collection (GetInfo's `state`, the state-change report).
enum : int { ZEL_COLL_UNKNOWN = 0, ZEL_COLL_ONLINE = 1, ZEL_COLL_DOWN = 2, ZEL_COLL_REPAIR = 3 };

// One about record: a named, displayable fact about a collection.
struct ZelAboutRec {
  uint32_t reserved;
  const char* name;           // "ZelName", "ZelDescription", ... kept as given
  const char* external_name;  // display label (null: keep the old one)
  const char* value;          // empty: delete the record
};

// Service levels (bit mask). 1 search only; 0x02 or 0x20 allow indexing
// work (a synchronous submit needs one); 0x200 lets a level change create
// missing work directories; 0x400 purges. With 0x200 or 0x400 the work
// goes on when the partition descriptors fail to refresh.
enum : uint16_t {
  ZEL_SVC_SEARCH = 0x001,
  ZEL_SVC_INDEX = 0x002,
  ZEL_SVC_INDEX2 = 0x020,
  ZEL_SVC_REPAIR = 0x200,
  ZEL_SVC_PURGE = 0x400,
};
// Callback mask bits of a collection (0 at open means the default).
enum : uint16_t {
  ZEL_CB_STATE = 0x0002,
  ZEL_CB_BADKEY = 0x0200,
  ZEL_CB_PROCESSED = 0x0400,
  ZEL_CB_REFRESHED = 0x0800,
  ZEL_CB_DEFAULT = 0x0803,
};
// Activation requests of open and set-info.
enum : uint32_t { ZEL_ACT_NONE = 0, ZEL_ACT_UP = 1, ZEL_ACT_DOWN = 2, ZEL_ACT_REPAIR = 3 };
// Open results above 0.
enum : int { ZEL_OPEN_ALREADY = 1, ZEL_OPEN_DOWN = 10, ZEL_OPEN_STUB = 14 };

struct _ZelCollectionOpenArg {
  ZelRecHeader h;
  void* appdata;          // kept with the collection, returned by GetInfo
  const char* path;       // required
  const char* style_dir;  // style files a new collection copies (optional)
  int32_t create;         // ZEL_YES: create the collection directory if missing
  int32_t reserved;       // callers set ZEL_NO
  const char* mode;       // policy mode; null: "DEFAULT"
  uint32_t svc_level;     // 0 leaves it at 1
  uint32_t activation;    // ZEL_ACT_*
  int32_t join;           // anything but ZEL_NO: joins the session's searches
  ZelAnyFn state_cb;      // status callback (ZelCbFn8) and its argument
  void* state_arg;
  uint16_t cb_mask;       // 0: ZEL_CB_DEFAULT
  ZelAnyFn cb2;           // kept and passed on to children of a map file
  void* cb2_arg;
  ZelAnyFn cb3;
  void* cb3_arg;
  uint16_t nabout;        // about records submitted at open
  ZelAboutRec* const* about;
};

struct _ZelCollectionSetInfoArg {
  ZelRecHeader h;
  void* appdata;          // non-null replaces
  const char* mode;       // non-null: switch mode
  uint32_t svc_level;     // non-zero: new level
  uint32_t activation;    // ZEL_ACT_UP / DOWN / REPAIR; other: nothing
  uint16_t cb_mask;       // non-zero replaces
  uint16_t nabout;        // non-zero: submit these about records
  ZelAboutRec* const* about;
};

// Submit types: the items are document keys for the first three, bulk
// file names for the bulk ones.
enum : int {
  ZEL_SUBMIT_INSERT = 1,
  ZEL_SUBMIT_UPDATE = 2,
  ZEL_SUBMIT_DELETE = 3,
  ZEL_SUBMIT_BULK_INSERT = 4,
  ZEL_SUBMIT_BULK_UPDATE = 5,
  ZEL_SUBMIT_BULK_DELETE = 6,
};
enum : uint32_t { ZEL_SUBMIT_MAX_ITEMS = 8000 };
struct _ZelCollectionSubmitArg {
  ZelRecHeader h;
  uint32_t type;          // ZEL_SUBMIT_*
  uint32_t count;
  const char* const* items;
  int32_t queue_only;     // ZEL_NO: also prepare the work before returning
  uint32_t extra3;        // passed to the work file writer: last number
  uint32_t extra1;        // ... first number
  uint32_t extra2;        // ... second number
};

struct _ZelCollectionGetInfoArg {
  ZelRecHeader h;
  ZelAnyFn cb;            // optional: also receives the result (ZelCbFn10)
  void* cb_arg;
  int32_t want_fields;    // ZEL_YES: include the field list
  int32_t want_about;     // ZEL_YES: include the about records
  int16_t depth;          // virtual collection: levels of children
};

// A child of a virtual collection in GetInfo's reply.
struct ZelCollectionChild {
  const char* name;
  ZelCollectionRec* handle;
  uint16_t nchildren;
  ZelCollectionChild** children;
};

struct _ZelCollectionGetInfoOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelCollectionRec* collection;
  void* appdata;
  char* path;             // as given at open
  const char* name;       // the collection's own string
  uint32_t kind;          // ZEL_KIND_*
  const char* mode;       // the mode's own string
  uint16_t svc_level;
  uint32_t state;         // ZEL_COLL_*
  uint32_t first_id;      // ((number - 1) << 24) + 1
  uint32_t last_id;       // next document id - 1
  uint16_t cb_mask;
  uint16_t nfields;
  struct SchemaField* fields;  // the collection's own array
  uint16_t nabout;
  ZelAboutRec** about;
  uint16_t nchildren;
  ZelCollectionChild** children;
};

// Opens a collection on the session. ZEL_OK opened; ZEL_OPEN_ALREADY
// already open (the existing handle); ZEL_OPEN_DOWN opened, but down, under
// repair or with an unreadable partition descriptor; ZEL_OPEN_STUB opened
// with the read-only stub gateway. The guard codes; ZEL_ERR_FIELD no path,
// or an about count without records; ZEL_ERR_PATHLONG; ZEL_ERR_LOCK;
// ZEL_FAIL failure (messages say why).
int ZelCollectionOpen(ZelSessionRec* session, ZelCollectionRec** out,
                      const _ZelCollectionOpenArg* arg);
// Closes it. ZEL_OK; ZEL_ERR_HANDLE not a collection; ZEL_ERR_NOTOWNED not
// open; ZEL_ERR_TERMINATED; ZEL_ERR_LOCK.
int ZelCollectionClose(ZelCollectionRec* coll);
// Changes its application word, mode, service level, activation, callback
// mask or about records. ZEL_OK; the guard codes; ZEL_ERR_FIELD an about
// count without records (nothing is changed); ZEL_ERR_KIND a kind that
// takes no settings; ZEL_ERR_READONLY about records in a read-only mode;
// ZEL_ERR_LOCK; ZEL_FAIL an unknown mode or a failed activation.
int ZelCollectionSetInfo(ZelCollectionRec* coll,
                         const _ZelCollectionSetInfoArg* arg);
// Submits documents to insert, update or delete (ZEL_SUBMIT_* above).
// ZEL_OK; the guard codes; ZEL_ERR_FIELD no items; ZEL_ERR_POINTER an
// unknown type, more than ZEL_SUBMIT_MAX_ITEMS items, or a synchronous
// submit without an indexing service level; ZEL_ERR_COLLOPEN not online;
// ZEL_ERR_KIND a kind that takes no submissions; ZEL_ERR_READONLY;
// ZEL_ERR_LOCK; ZEL_FAIL the work file cannot be written.
int ZelCollectionSubmit(ZelCollectionRec* coll,
                        const _ZelCollectionSubmitArg* arg);
// Takes over at once the work of units that no process holds any more
// (the process that ran one ended, or its run failed): the work goes back
// to the collection's queue for the next service steps, as it does by
// itself once a unit's estimated end has passed. Units that a live
// process holds stay its own; with locking off (the policy's
// disable_locking, or a lock callback that does nothing) nothing is taken
// over. `taken` (may be null): the units taken over. ZEL_OK; the guard
// codes; ZEL_ERR_KIND a kind that has no work of its own; ZEL_ERR_READONLY;
// ZEL_ERR_COLLOPEN not active; ZEL_ERR_LOCK; ZEL_FAIL the transaction file
// could not be read or replaced.
int ZelCollectionTakeOverWork(ZelCollectionRec* coll, int32_t* taken);
// What the collection is, in a new output record (or to the record's
// callback). ZEL_OK; the guard codes; ZEL_ERR_NOMEM; ZEL_ERR_LOCK.
int ZelCollectionGetInfo(ZelCollectionRec* coll,
                         const _ZelCollectionGetInfoArg* arg,
                         _ZelCollectionGetInfoOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record; ZEL_ERR_HANDLE.
int ZelCollectionGetInfoFree(_ZelCollectionGetInfoOut* out);
// The open collection of `path` in the session's instance (ZEL_OK with
// the handle), ZEL_OK with a null handle when the path is a collection
// that is not open, ZEL_FAIL when it is none; ZEL_ERR_POINTER;
// ZEL_ERR_HANDLE; ZEL_ERR_LOCK.
int ZelCollectionFromPath(ZelSessionRec* session, const char* path,
                          ZelCollectionRec** out);

// --- Backup, file lists and purge -------------------------------------------

// A backup of a collection into `target` (a directory that must not hold a
// collection and must not be, lie inside or contain the collection's own
// directory), at once (when ZEL_NO) or as work.
struct _ZelAdminBackupArg {
  ZelRecHeader h;
  ZelCollectionRec* collection;  // required
  const char* target;            // required
  int32_t create;                // ZEL_YES: create a missing target
  int32_t replace;               // ZEL_YES: replace an existing target
  int32_t when;                  // ZEL_NO at once, anything else as work
};
// ZEL_OK; ZEL_ERR_RECORD; ZEL_ERR_HANDLE session or collection handle;
// ZEL_ERR_FIELD no collection or target; ZEL_ERR_TERMINATED;
// ZEL_ERR_COLLOPEN not active; ZEL_ERR_KIND a kind that refuses;
// ZEL_ERR_READONLY; ZEL_ERR_LOCK; ZEL_FAIL the backup failed (messages say
// why).
int ZelAdminBackup(ZelSessionRec* session, const _ZelAdminBackupArg* arg);

// The files to save of a collection: those that do not change while it is
// open, and those that do (transaction and work files), as "dir/file"
// relative to the collection directory. With no_repair ZEL_YES,
// housekeeping deletes nothing until the list is freed.
struct _ZelCollectionFilesArg {
  ZelRecHeader h;
  ZelCollectionRec* collection;
  int32_t no_repair;  // ZEL_YES: keep the listed files in place
};
struct _ZelCollectionFilesOut {
  ZelRecHeader h;
  ZelCollectionRec* collection;
  int32_t no_repair;
  uint16_t nfixed;
  char** fixed;
  uint16_t nchanging;
  char** changing;
  void* internal;
};
// ZEL_OK; the guard codes; ZEL_ERR_LOCK; ZEL_FAIL the collection's
// directory cannot be listed.
int ZelCollectionFiles(ZelCollectionRec* coll, const _ZelCollectionFilesArg* arg,
                       _ZelCollectionFilesOut** out);
// Frees the list (and lets housekeeping delete again). ZEL_OK;
// ZEL_ERR_RECORD; ZEL_ERR_HANDLE.
int ZelCollectionFilesFree(_ZelCollectionFilesOut* out);

// Empties a collection of all its documents (style, about, stop and lock
// files stay): takes it down, waits `wait_ms` (0: from the policy) for
// other processes to let go, removes the rest and brings it up again.
struct _ZelAdminPurgeArg {
  ZelRecHeader h;
  ZelCollectionRec* collection;  // required
  uint32_t wait_ms;
  int32_t when;  // ZEL_YES as work, anything else at once
};
// ZEL_OK; ZEL_ERR_RECORD; ZEL_ERR_HANDLE session, or no collection or not
// one; ZEL_ERR_TERMINATED; ZEL_ERR_KIND a kind that refuses (a combined
// collection among them); ZEL_ERR_READONLY; ZEL_ERR_PURGE an entry could
// not be removed; ZEL_ERR_LOCK; ZEL_FAIL.
int ZelAdminPurge(ZelSessionRec* session, const _ZelAdminPurgeArg* arg);

// Builds the collection's assist word list: nothing when `build` is not
// ZEL_YES; as WORDS work when `background` is ZEL_YES; else at once.
// ZEL_OK; ZEL_ERR_RECORD; ZEL_ERR_HANDLE; ZEL_ERR_FIELD no collection;
// ZEL_ERR_COLLOPEN not online; ZEL_ERR_KIND a kind without word lists;
// ZEL_ERR_READONLY; ZEL_ERR_LOCK; ZEL_FAIL the build failed.
struct _ZelAdminAssistArg {
  ZelRecHeader h;
  ZelCollectionRec* collection;  // required
  int32_t background;            // ZEL_YES: queue the work
  int32_t build;                 // ZEL_YES: build (ZEL_NO: nothing)
};
int ZelAdminAssist(ZelSessionRec* session, const _ZelAdminAssistArg* arg);

#endif  // ZEL_ENGINE_API_ZEL_H
