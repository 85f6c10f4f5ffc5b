/*
** The interface records and helpers every engine layer shares.
**
** Generic helpers (implemented with the foundation, so every layer links
** them): the application-callback dispatcher ZelMakeCallBackX, handle
** objects, output records, handle arrays, the per-call error record, the
** deferred-free list, partition descriptor names and processing-progress
** callbacks.  The records below (engine instance, session, collection,
** gateway arguments) are defined by the interface layer and read by the
** layers under it.  Services that the interface layer itself implements
** are declared in engine/api/zel_services.h; a lower layer reaches them
** only through hooks the interface layer installs when it starts.  The
** record header, result codes, callback shapes and the document token are
** public (engine/api/zelrec.h) and defined in zelrecdef.h.  This header is
** internal: applications never include it.
**
** Interface records begin with a 4-byte header: u16 size, 'V', 1.  Sizes
** are those of the in-memory structs below (natural 64-bit layout); a
** guard accepts any size from the version-1 struct up.
**
** Handles begin with {u32 type, link}; the link is null while the handle
** is live and points to the next queued handle (or the all-ones end mark)
** while it waits on its engine's deferred-free list.
*/
#ifndef ZEL_ENGINE_BASE_DRIVERS_ZELSVC_H
#define ZEL_ENGINE_BASE_DRIVERS_ZELSVC_H

#include <cstddef>
#include <cstdint>

#include "engine/base/drivers/zelrecdef.h"

struct _GsvRec;
struct DriverRegistryEntry;

/* --- Handles and records ----------------------------------------------- */

enum ZelHandleType : uint32_t {
  ZEL_H_ENGINE = 1,
  ZEL_H_SESSION = 2,
  ZEL_H_COLLECTION = 3,
  ZEL_H_SEARCH = 4,
  ZEL_H_QPARSER = 5,
  ZEL_H_ASSIST = 7,
  ZEL_H_GBLCARDA = 8,
  ZEL_H_DOCSTREAM = 9,
  ZEL_H_KB = 10,
};

struct ZelHandle {
  uint32_t type;   /* ZelHandleType; 0 once freed */
  ZelHandle* link; /* deferred-free list; null while live */
};

/* The end mark of a deferred-free list. */
inline ZelHandle* ZelFreeListEnd() {
  return reinterpret_cast<ZelHandle*>(~uintptr_t(0));
}

/* The interface's growable array of pointer-sized values. */
struct ZelArray {
  uint16_t capacity;
  uint16_t count;
  void** items;
};

/* The engine instance record (handle type 1): the fields the lower layers
** and the helpers below use. */
struct ZelEngineRec {
  ZelHandle h;            /* type 1; link = deferred-free list head
                             (ZelFreeListEnd() when empty) */
  _GsvRec* gsv;           /* the instance's kernel record */
  uint16_t busy;          /* set while ZelService runs */
  uint16_t cb_depth;      /* application callbacks in progress */
  int32_t terminated;     /* non-zero: public calls return -21 */
  ZelArray kbs;           /* the instance's knowledge bases */
  /* Engine object and sessions (interface layer). */
  void* dlst_srvkey;      /* document-list driver of type 3 */
  int64_t last_yield;     /* steady-clock ms of the last accepted yield */
  char* home;             /* engine home directory ("." when unknown) */
  char* data_path;        /* the kernel's data path */
  struct _ZelSessionNewArg* create; /* copy of the creation record */
  struct ZelSessionRec* freeing;    /* set while a session is freed */
  struct ZelSessionRec* sessions;   /* the instance's sessions, newest
                                       first */
  struct ZelSessionRec* root;       /* the root session */
  ZelArray held_colls;    /* collections held by the instance itself */
  ZelArray coll_array;    /* the instance's collection array */
  ZelArray coll_array2;   /* ... and the second one */
  uint16_t out_mask;      /* level mask of messages shown */
  uint16_t log_mask;      /* level mask of messages logged */
  char* log_template;     /* log file name as given (date codes) */
  char* log_name;         /* ... expanded when the output was set */
  struct OSTR* log;       /* open log stream, or null */
  void* stemmer;          /* the language driver's stemmer */
  char* carda_set;        /* the global carda-set name */
  void* gbl_carda;        /* the global carda set, when open */
  char* prefs_name;       /* the preferences file */
  int32_t ending;         /* set while the instance is being freed */
  struct VgwPackage* vgw; /* gateway package, started on first use */
  struct ZelCollectionRec* open_colls; /* open collections, newest first */
  uint32_t coll_numbers[4];     /* collection numbers in use (bit n: n+1) */
  int32_t svc_after;      /* number of the collection whose slice used up
                             the last service pass (0: none); the next
                             pass starts after it */
  /* Query parsers: the built-in simple, engine-syntax and free-text
  ** parsers (the last made on first use). */
  struct ZelQParserRec* qparsers[3];
  /* An instance made with multitask ZEL_YES: the lock every public call
  ** on it holds (engine/api/zel_engine.h, ZelLocked); null otherwise. */
  struct ZelCallLock* call_lock;
};

/* --- Application callbacks ---------------------------------------------- */

/* Calls application or outside-driver code: `fn` (of the shape's type)
** with a1 (the caller's user data), a2, a3, a4 and the 16-bit a5 as the
** shape says.  While it runs the instance's callback depth is raised, the
** per-task record is saved (and put back afterwards, so the callback may
** call the engine without disturbing the call in progress).  Returns the
** function's result cut to a signed 16-bit value; -2 for a null function
** or an unknown shape. */
int ZelMakeCallBackX(_GsvRec* gsv, int shape, ZelAnyFn fn, intptr_t a1,
                     intptr_t a2, intptr_t a3, intptr_t a4, int a5);

/* The yield check of long engine work (retrieval steps, maintenance):
** 0 to go on, -2 to end the current slice.  The interface layer installs
** the check when its packages register; until then work goes on (0). */
typedef int (*ZelYieldCheckFn)(_GsvRec* gsv);
void ZelSetTaskYield(ZelYieldCheckFn fn);
int ZelTaskYield(_GsvRec* gsv);

/* --- Objects, output records, arrays ------------------------------------ */

/* A new zeroed object of `size` bytes (at least a ZelHandle) whose type
** word is `type`; null (error -22 recorded) when memory is short. */
void* ZelObjAllocX(_GsvRec* gsv, size_t size, uint32_t type);
/* Clears the object's type word (stale handles then fail their check)
** and frees it.  Null is ignored. */
void ZelObjFreeX(_GsvRec* gsv, void* obj);
/* True when `obj` is the address of an object freed by ZelObjFreeX (or
** forgotten with its kernel record) and not made again since: a stale
** handle, whose memory must not be read. */
bool ZelObjFreed(const void* obj);
/* Counts every object still made in `gsv` as freed: its kernel record is
** about to go, with the heaps that hold them. */
void ZelObjForget(const _GsvRec* gsv);
/* A new zeroed output record of `size` bytes (at least the header) with
** the header (size, 'V', 1) written; null (error -22 recorded) when memory
** is short. */
void* ZelOutAllocX(_GsvRec* gsv, size_t size);
/* Frees an output record; null is ignored. */
void ZelOutFreeX(_GsvRec* gsv, void* rec);

/* Appends; grows the storage by 4 entries when full.  0, or -2 (error -22
** recorded) when memory is short. */
int ZelArrayAppendX(_GsvRec* gsv, ZelArray* array, void* value);
/* Makes the array hold `n` values (capacity n + 4 when too small) copied
** from `values`; with no values only the count is set.  With a non-zero
** `type` every value must be a handle of that type: values are copied up
** to the first that is not, then -11 is recorded and -2 returned with the
** count unchanged.  0 / -2. */
int ZelArrayCopyX(_GsvRec* gsv, uint32_t type, ZelArray* array, int n,
                  void* const* values);
/* Removes the first entry equal to `value`, closing the gap: 0; 1 when
** the value is not in the array. */
int ZelArrayDeleteX(_GsvRec* gsv, ZelArray* array, void* value);
/* Frees the storage; capacity and count become 0. */
void ZelArrayFree(_GsvRec* gsv, ZelArray* array);

/* --- Per-call error record and deferred frees --------------------------- */

/* Records a specific status code for the current call (per-task record). */
void ZelSysRecordError(_GsvRec* gsv, int code);
/* The code recorded for the current call (0 when none). */
int ZelSysRecordedError(_GsvRec* gsv);
/* The public result of a call: -2 becomes the recorded code when one is
** recorded; the recorded code and the current search are cleared in every
** case; the result is returned as a signed 16-bit value. */
int ZelSysErrorX(ZelEngineRec* engine, int result);
/* Queues a handle on the instance's deferred-free list (its link word
** becomes non-null, so every guard refuses it from then on).  0; -11 for a
** null or already queued handle. */
int ZelSysFreeListAppend(ZelEngineRec* engine, void* handle);
/* Fills `array` with the handles of the chain that starts at `first`,
** linked through the word after the handle head (sessions, searches and
** the other listed kinds), in chain order.  0, or -2 (error -22 recorded)
** when memory is short. */
int ZelArrayComposeX(_GsvRec* gsv, const void* first, ZelArray* array);

/* Registers an application's driver entries: an entry named "UtlFncs"
** (any case) is no driver: its attribute pairs "YieldFnc" and "YieldArg"
** set the kernel's yield callback and argument (any other name fails with
** -2); every other entry goes to DriverRegister.  Afterwards each name is
** offered to configuration reads as the define "Driver_<name>".  0 / -2. */
int zelKernelDriverRegister(_GsvRec* gsv, const DriverRegistryEntry* entries,
                            int count);

/* --- Sessions and collections ------------------------------------------ */

struct ZelSessionRec;
struct ZelCollectionRec;
struct Heap;
struct Dlst;
struct Dstr;
struct VDB;
struct _ZelDocReadArg;
struct _ZelDocReadOut;

/* The session record (handle type 2): the fields the lower layers read. */
struct ZelSessionRec {
  ZelHandle h;
  ZelSessionRec* next;    /* next session of the instance */
  void* appdata;          /* the application's word */
  ZelEngineRec* engine;   /* owning engine instance */
  ZelArray collections;   /* collection handles */
  ZelArray kbs;           /* knowledge-base handles (type 10) */
  void* charmap;          /* character map for importing and exporting */
  uint16_t busy;          /* a call is in progress */
  void* assists;          /* chain of assists */
  /* Sessions (interface layer). */
  struct ZelSearchRec* searches;   /* the session's searches, in order */
  ZelArray opened_colls;  /* collections opened on it (closed with it) */
  ZelArray opened_kbs;    /* knowledge bases opened on it */
  ZelArray fields;        /* field bindings (each begins with its field) */
  ZelArray qparsers;      /* query parsers */
  ZelArray coll_array2;   /* the second collection array */
  void* default_qparser;  /* the application's default query parser */
  char* user_name;
  char* security_query;
  intptr_t security_level; /* -1 (all ones): no restriction */
  char* charmap_name;     /* the session's character map by name */
  void* security_binding; /* security field binding */
  ZelAnyFn status_cb;     /* status callback (ZelCbFn8) */
  void* status_arg;
  uint16_t status_flags;  /* bit 0: report errors to status_cb */
  ZelArray docstreams;    /* open document streams (freed with it) */
};

/* The head every search record starts with (handle type 4); the search
** layer adds its own fields after it. */
struct ZelSearchRec {
  ZelHandle h;
  ZelSearchRec* next;     /* next search of the session */
  void* appdata;
  ZelSessionRec* session; /* owning session */
  int32_t queued;         /* non-zero: a retrieval step waits for
                             ZelService */
  ZelAnyFn status_cb;     /* status callback (ZelCbFn8) */
  void* status_arg;
  uint16_t status_flags;  /* bit 0: report errors to status_cb */
};

/* The collection record (handle type 3): the fields the lower layers
** read. */
struct ZelCollectionRec {
  ZelHandle h;
  ZelSessionRec* session;
  int32_t number;         /* from 1; document ids carry number - 1 in their
                             top 8 bits */
  char* pdd_dir;          /* partition directory */
  char* pdd_name;         /* partition descriptor name */
  char* pdd_rev_name;     /* ... and its revision name */
  char* carda_set;        /* carda-set name used in "sid" descriptor names */
  int32_t revision;       /* written into "_PDD_REVISION" */
  void* wordlist;         /* word-list state of the collection */
  int32_t access;         /* access mode; 1 and 5 open partitions shared */
  int32_t kind;           /* what the path names: 1 collection directory,
                             2 preferences file, 3 virtual collection (map
                             file), 4 older index directory, 5 collection
                             of the older version */
  ZelArray members;       /* a virtual collection's children, in order */
  ZelAnyFn status_cb;     /* status callback (ZelCbFn8) */
  void* status_arg;       /* its argument */
  uint32_t status_mask;   /* callback mask; 0x2: state changes, 0x400:
                             processing progress */
  /* Policy modes, activation, schema and gateway (interface layer). */
  void* appdata;          /* the application's word */
  char* path;             /* collection directory */
  char* name;             /* collection name as opened */
  struct PolicyMode* modes; /* mode list, newest first */
  struct PolicyMode* mode;  /* current mode */
  uint8_t read_only;      /* or-ed from the policy file */
  int32_t state;          /* 0 active, 1 down, 2 repair */
  int64_t stop_mtime_ns;  /* stop file stamp (-1: no stop file seen) */
  int64_t stop_size;
  struct SchemaField* schema;        /* visible fields */
  struct SchemaField** schema_index; /* a pointer to each */
  uint16_t nschema;
  struct VgwSession* vgw_session;    /* gateway session, or null */
  struct VgwTable* vgw_table;        /* its "DOCUMENTS" table, or null */
  /* Collection directory and index object (interface layer). */
  ZelCollectionRec* next_open;  /* next open collection of the engine */
  char* given_path;       /* the path as the application gave it */
  struct ZelPddPart* parts;     /* partition list, descriptor order */
  uint32_t next_docid;    /* starts at ((number - 1) << 24) + 1 */
  uint16_t use_count;
  uint16_t svc_level;     /* service level bits (1: search only) */
  int64_t pdd_stamp_ns;   /* descriptor modification time at the last
                             refresh (nanoseconds; -1 none) */
  int64_t refresh_ms;     /* time of the last refresh */
  long highest_part;      /* highest partition number in use */
  char* about_name;       /* newest about file when loaded */
  char* about_pending;    /* the last about change queued by this open,
                             until its work installs it */
  uint16_t nabout;        /* loaded about records */
  struct ZelAboutRec** about;
  int64_t svc_stamp;      /* service time-stamp (0: serve now) */
  VDB* style_ddd;         /* the three style databases */
  VDB* style_did;
  VDB* style_pdd;
  uint8_t style_copied;   /* created in this open */
  uint8_t sync_prep;      /* a synchronous submit is being prepared */
  uint8_t trn_owed;       /* P/trans/temp.trn goes with a descriptor already
                             installed: the unlock keeps it for the next
                             lock to install */
  uint8_t fwcount;        /* the did style has "FWCOUNT" */
  uint8_t log_written;    /* the system log had its line this opening */
  ZelAnyFn cb2;           /* second and third callback pairs of the open */
  void* cb2_arg;
  ZelAnyFn cb3;
  void* cb3_arg;
  ZelAnyFn lock_fn;       /* lock callback (ZelLockCallCB); null: files */
  void* lock_arg;
  uint16_t descendants;   /* virtual collection: collections below it */
  int64_t open_ms;        /* open time (milliseconds, wall clock) */
  struct SpanWL* spanwl;  /* open span word list (one reference), or null */
  uint32_t unique_counter; /* counter of the unique temporary names */
  uint8_t closing;        /* set while the object is being closed */
  /* Work machinery and service scheduling (interface layer). */
  uint16_t maint_passes;  /* work passes since the maintenance group ran */
  uint16_t clean_run;     /* CLEAN units run in a row */
  uint8_t disk_short;     /* the last disk check found too little space */
  int64_t disk_check;     /* time of the last disk check (s, 1970) */
  int64_t security_check; /* time of the last security check (s, 1970) */
  int32_t fit_docs;       /* records a bulk build last had to shrink to, to
                             fit one partition's files (0: none); later
                             builds of this open start from it */
};

/* --- Gateways ------------------------------------------------------------ */

struct VgwSession;
struct VgwTable;
struct VgwStream;

/* Method slots of a gateway driver, in the order of VgwMethodNames. Every
** method takes the driver's AppData word first. */
enum VgwMethod : int {
  VGW_SESSION_NEW, VGW_SESSION_FREE, VGW_TABLE_NEW, VGW_TABLE_FREE,
  VGW_TABLE_GET_INFO, VGW_TABLE_GET_INFO_FREE, VGW_TABLE_READ,
  VGW_TABLE_READ_FREE, VGW_TABLE_EXIST, VGW_TABLE_UPDATE, VGW_TABLE_DELETE,
  VGW_TABLE_FIND, VGW_TABLE_FIND_FREE, VGW_TABLE_BROWSE,
  VGW_TABLE_BROWSE_FREE, VGW_STREAM_NEW, VGW_STREAM_READ, VGW_STREAM_FREE,
  VGW_NMETHODS
};

struct _VgwSessionNewArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  void* owner;
  void* coll;              /* the owner when it is a collection, else null */
  const char* repository;
  const char* user;
  const char* configuration;
  uint16_t nconfig;
  const char* const* config_names;
  const char* const* config_values;
};
struct _VgwTableNewArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  void* owner;
  void* coll;              /* the owner when it is a collection, else null */
  const char* name;        /* the driver's table name */
  const char* key;         /* key column name, or null */
  uint16_t flags;          /* 0; built-in drivers refuse bit 0 */
  uint16_t batch;
};
enum : int32_t { VGW_INFO_COLUMNS = 11 };
struct _VgwTableInfoArg {
  ZelRecHeader h;
  int32_t what;            /* VGW_INFO_COLUMNS: include the column list */
};
enum : int32_t { VGW_COL_TEXT = 1, VGW_COL_STREAM = 2 };
struct VgwColumn {
  const char* name;
  uint16_t maxlen;
  uint16_t flags;
  int32_t type;            /* VGW_COL_TEXT or VGW_COL_STREAM */
};
/* A driver's table description (an output record). A record too short to
** hold `largest_batch` comes from a driver without batches: batch 1. */
struct _VgwTableInfo {
  ZelRecHeader h;
  uint16_t ncols;
  VgwColumn** cols;
  uint16_t largest_batch;  /* 0: no limit */
};
/* A driver's read-out: nrows x ncols values, row by row (null: none). */
struct _VgwReadOut {
  ZelRecHeader h;
  uint16_t nrows;
  uint16_t ncols;
  char** values;
};

/* The text a gateway stores in a file-name field when the document text
** must be fetched through a gateway stream. */
inline constexpr char kZelFNameVgwStream[] = "<<KorvelFNameVgwStream>>";

struct _VgwReadArg {
  ZelRecHeader h;
  uint16_t nkeys;
  const char* const* keys;
  uint16_t ncols;          /* low 14 bits used */
  const char* const* cols;
  void* extra;             /* passed through unchanged */
};
/* The engine's read result: nrows x ncols values, row by row. */
struct VgwReadResult {
  uint16_t nrows;
  uint16_t ncols;
  char** values;
  Heap* heap;              /* converted values, or null */
  void* driver_out;        /* the driver's read-out, or null */
};
struct _VgwExistArg {
  ZelRecHeader h;
  uint16_t nkeys;
  const char* const* keys;
  uint8_t* flags;          /* one per key, 1 when it exists */
};
struct _VgwUpdateArg {
  ZelRecHeader h;
  uint16_t nrows;
  const char* const* keys;
  uint16_t ncols;
  const char* const* cols;
  const char* const* values; /* nrows x ncols */
};
struct _VgwDeleteArg {
  ZelRecHeader h;
  uint16_t nkeys;
  const char* const* keys;
};
struct _VgwFindArg {
  ZelRecHeader h;
  int32_t mode;            /* find kind 1 or 2 */
  const char* text;
  int32_t max;             /* largest number of names to return */
};
struct _VgwFindOut {
  ZelRecHeader h;
  int32_t total;
  int32_t count;
  char** names;
};
struct _VgwBrowseArg {
  ZelRecHeader h;
  int32_t list;            /* list selector */
  int32_t wild;            /* 11 force a wild-card listing, 0 by the key */
  const char* key;         /* anchor key or null */
  uint16_t position;       /* thousandths of the list, without a key */
  int32_t before;          /* entries wanted before the anchor */
  uint16_t wanted;         /* entries wanted (0 = 128) */
};
struct _VgwBrowseOut {
  void* unset[3];
  int32_t total;
  char* anchor;
  uint16_t kind;           /* 10 positional window, 11 wild-card listing */
  uint16_t start;          /* window start, thousandths */
  uint16_t size;           /* window size, thousandths */
  int32_t anchor_index;    /* -1 when none */
  int32_t count;
  char** entries;
};
struct _VgwStreamNewArg {
  ZelRecHeader h;
  void* driver_session;
  void* coll_word;
  void* spare1;
  void* owner;
  const char* field;
  const char* key;
  void* docref;            /* document reference for ZelVgwDocRead */
  void* spare2;
  uint8_t flags;
};
/* A batch of tokens: `stride` bytes per record (0 means sizeof(_ZelToken)),
** each a 16-bit token kind and its payload in the layout of _ZelToken; 0
** records = end. */
struct _VgwStreamReadOut {
  ZelRecHeader h;
  uint32_t stride;
  uint32_t count;
  _ZelToken* tokens;
};



/* --- Collection helpers -------------------------------------------------- */

/* Processing progress for collections whose callback mask has 0x400: the
** status callback (shape 8) receives _ZelCollectionStatusCBArg (zelrecdef.h).
** 0, or -2 when the callback answers -2. */
int ZelAdminMakeProcessedCB(ZelCollectionRec* coll, int phase, int kind,
                            int reserved, int percent);
/* "%s/%8.8ld" of the partition directory and number, into `buf` (256
** bytes) or, with a null buffer, as a default-heap copy. */
char* ZelPddFullName(ZelCollectionRec* coll, long partition, char* buf);

/* --- Document lists of the interface ------------------------------------- */

enum : int { ZEL_DLST_SRVSESKEY = 3, ZEL_DLST_GENERIC = 6 };
inline constexpr char kZelDlstSrvSesKey[] = "SrvSesKey";
inline constexpr char kZelDlstGeneric[] = "Generic-VDB";

#endif
