/*
** Drivers and dynamic libraries.
**
** A driver is an entry that yields a list of named attributes (functions
** and data), optionally with a constructor and a destructor.  It lives in
** the program (kind "LINK", registered under a name with DriverRegister)
** or in a shared library loaded at run time (kind "DLL").
**
** Driver specification: blank-separated words; the first names the driver
** as "kind:library:entry" (everything up to the last ':' is the library,
** the rest the entry) or as a bare entry name, which becomes
** "LINK:0:name" when the name is registered and "DLL:name" otherwise.  The
** remaining words go to the constructor; more than 32 words in all are
** refused (-31282), never cut.
**
** Attribute lists: an array of DriverAttr.  The list of a registered
** entry, and the list a DLL entry hands back, starts with one element
** whose name is the driver's kind (null: no kind) and whose value is
** unused; then (name, value) pairs; a null name ends it.  Names with a
** fixed meaning: "DriverNew"/"CREATE" constructor, "DriverFree"/"DESTROY"
** destructor, "AppData" initial application data.
**
** A DLL entry is a C function `int entry(const DriverAttr** out)` that
** stores its attribute list and returns 0.
**
** Constructor: called through ZelMakeCallBackX (shape 16) as
**   ctor(&appdata, word count, words, attributes)
** where the attributes are "ERRFUNC" DriverMessageCB, "ERRARG" the driver,
** "YieldFunc" DriverYieldCB, "YieldArg" the driver, "DriverInfo" the
** driver's information block, "CollGetInfo", "CollGetInfoFree",
** "VgwDocRead" (the interface calls, null until the interface layer sets
** them), "GSV" the kernel record, then a null name.  A non-zero result
** (16 bits) refuses the connection.  Destructor: (appdata, 0), shape 8.
**
** Connections with the same specification text, kind and wanted names are
** shared and counted; libraries with the same text (any case) too.
*/
#ifndef ZEL_ENGINE_BASE_DRV_H
#define ZEL_ENGINE_BASE_DRV_H

#include <cstdint>

struct _GsvRec;
struct Driver;

enum Dltypes : int { DL_LINK = 1, DL_DLL = 2 };
enum { DRV_MAX_WORDS = 32 };

struct DriverAttr {
  const char* name;
  void* value;
};

struct DriverRegistryEntry {
  const char* name;        /* entry name */
  const DriverAttr* attrs; /* kind element, pairs, null name */
};

typedef int (*DriverNewFn)(void** appdata, intptr_t nwords, char** words,
                           const DriverAttr* attrs);
typedef int (*DriverFreeFn)(void* appdata, intptr_t zero);
typedef int (*DriverEntryFn)(const DriverAttr** out);
typedef int (*DriverMessageFn)(Driver* driver, intptr_t flags,
                               const char* text);
typedef int (*DriverYieldFn)(Driver* driver);

/* A loaded library (or the in-process registry for "LINK"). */
struct DrvLibrary {
  DrvLibrary* next;
  int kind;      /* DL_LINK or DL_DLL */
  char* text;    /* library text as given, e.g. "DLL:mylib" */
  int uses;
  void* handle;  /* shared-library handle; null for "LINK" */
};

/* Information block handed to the constructor as "DriverInfo". */
struct DriverInfo {
  _GsvRec* gsv;
  Driver* driver;
  const char* kind;  /* driver kind */
  const char* entry; /* entry name */
  const char* spec;  /* specification text */
};

/* A connected driver. */
struct Driver {
  Driver* next;
  char* kind;           /* driver kind of the entry (may be null) */
  char* entry;          /* entry name */
  int nwords;           /* specification words */
  char** words;
  DrvLibrary* lib;
  void* appdata;        /* application data */
  DriverNewFn ctor;
  DriverFreeFn dtor;
  _GsvRec* gsv;
  DriverInfo info;
  char* spec;           /* specification text (the sharing key) */
  char* want_kind;      /* kind the connection asked for (sharing key) */
  char* want_key;       /* wanted names joined (sharing key) */
  int uses;
  int nslots;
  void** slots;         /* one per wanted name, in the caller's order */
};

/* Registers an entry (the registry keeps copies of the name, kind and
** attribute names; the values themselves).  0; 1 when the name is already
** registered (warning -31283, nothing changed); -2 for a missing name or
** attribute list, or no memory (-31296). */
int DriverRegister(_GsvRec* gsv, const DriverRegistryEntry* entry);
/* Registers in order; stops at the first failure (-2).  A name already
** registered is not a failure. */
int DriverRegisterArray(_GsvRec* gsv, const DriverRegistryEntry* entries,
                        int count);
/* 0 and the registry's copy of the entry's attribute list; -2 when the
** name is not registered. */
int DriverRegistryGetEntry(_GsvRec* gsv, const char* name,
                           const DriverAttr** out);

/* Connects the driver named by `spec`.  `kind` is the driver kind the
** caller requires (null: any); `wanted` a null-terminated list of attribute
** names (may be null).  0 and the driver, or -2 and null. */
int DRVR_connect(_GsvRec* gsv, const char* spec, const char* kind,
                 const char* const* wanted, Driver** out);
/* Drops one use; at zero the destructor runs and the driver is freed.
** 0, or -2 when the destructor or the library release failed. */
int DRVR_disconnect(_GsvRec* gsv, Driver* driver);
/* Frees all connected drivers, libraries and the registry. */
void DRVR_destroy(_GsvRec* gsv);
// Registers the driver registry's stop and the dynamic-library entries of
// the callback table; called by the base layer's registration list.
void DRVR_register_package();

/* Libraries.  The text is "LINK:0" or "DLL:file". */
int DRVRLIB_open(_GsvRec* gsv, const char* text, DrvLibrary** out);
int DRVRLIB_get_attrs(_GsvRec* gsv, DrvLibrary* lib, const char* entry,
                      const DriverAttr** out);
int DRVRLIB_close(_GsvRec* gsv, DrvLibrary* lib);

/* Dynamic libraries. */
int DLL_support();
const char* DLL_extension();
/* One (name, offset) pair of a symbol table; a null name ends it. */
struct DllSymbol {
  const char* name;
  long offset;
};
/* Loads `file` (lazy binding, global symbols).  With a symbol table, each
** symbol's address is stored at base + offset; a missing one closes the
** library and fails (-31286).  0 / -2. */
int DLL_open(_GsvRec* gsv, const char* file, const DllSymbol* symbols,
             void** handle, void* base);
/* 0 and the address; -2 when missing (reported with `report`). */
int DLL_symbol(_GsvRec* gsv, void* handle, const char* name, void** address,
               int report);
int DLL_close(_GsvRec* gsv, void* handle);
/* Resolves a DLL file name: ".so" added when it has no extension; a
** relative name is looked for as "<install>/<platform>/dll/<name>", then
** lib, then bin; otherwise the name is kept for the system's search.
** `out` holds IO_PATH_SIZE bytes.  0, or -2 (reported) when the name does
** not fit a path. */
int DLL_resolve(_GsvRec* gsv, const char* name, char* out);
/* The platform folder of the install tree. */
extern const char DLL_PLATFORM_DIR[];

/* Callbacks handed to drivers. */
int DriverMessageCB(Driver* driver, intptr_t flags, const char* text);
int DriverYieldCB(Driver* driver);

/* The interface calls handed to constructors ("CollGetInfo",
** "CollGetInfoFree", "VgwDocRead"); set by the interface layer. */
void DRVR_set_api_calls(void* coll_get_info, void* coll_get_info_free,
                        void* vgw_doc_read);

#endif
