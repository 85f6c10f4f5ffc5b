// Preferences: one configuration tree per kernel record.
//
// Command-line settings, the preferences file ("defaults", in the
// configuration language) and program calls all add keywords to one tree.
// Packages register their schemas (at most 8) and read values by name or
// id. PREF_dump writes changed keywords back into the preferences file,
// keeping every other line, through a temporary file that atomically
// replaces it, and only when nobody changed the file since it was read.
//
// The utility preferences (data_path, tmp_dir, charmap, datefmt, ...) are
// applied to the running engine by UTL_PREF_refresh.
#ifndef ZEL_ENGINE_BASE_PREF_H
#define ZEL_ENGINE_BASE_PREF_H

#include <cstddef>

#include "engine/base/config/cdb.h"

struct _GsvRec;

enum { PREF_MAX_SCHEMAS = 8 };

// The utility preferences: data_path, tmp_dir, charmap, datefmt,
// date_export, _debug, _max_files, nice, _free_files, _pwd_file, USER,
// _gmtoff, _max_allocs (one value each, row flag 16).
extern CdbSchema prefs_utility[];

// A record of PREF_collect_kwlinks (callers may ask for larger records;
// the rest is zeroed).
struct PrefKwLink {
  PrefKwLink* next;
  CdbKw* kw;
};

int PREF_create(_GsvRec* gsv);  // no-op when it exists; 0 / -2
void PREF_destroy(_GsvRec* gsv);
CDB* PREF_cdb(_GsvRec* gsv);
const char* PREF_fname(_GsvRec* gsv);

// Reads the file (null or empty: "defaults") with description -31634 after
// remembering its name and date. 0, 1 (no such file or not a configuration
// file), or -2.
int PREF_read(_GsvRec* gsv, const char* fname, const char* const* defines);
// Registers the schema (a ninth: message -31632 and -2) and parses the tree.
int PREF_parse(_GsvRec* gsv, CdbSchema* schema);

CdbKw* PREF_get_kw(_GsvRec* gsv, const char* name);
CdbKw* PREF_get_kwc(_GsvRec* gsv, int id);
// Null when the keyword was made from defaults.
CdbKw* PREF_get_kw_not_defval(_GsvRec* gsv, const char* name);
CdbVal PREF_get_value(_GsvRec* gsv, const char* name);
CdbVal PREF_get_valuei(_GsvRec* gsv, const char* name, int i);
const char* PREF_get_value_string(_GsvRec* gsv, const char* name);
CdbVal PREF_get_valuec(_GsvRec* gsv, int id);
CdbVal PREF_get_valueic(_GsvRec* gsv, int id, int i);
const char* PREF_get_value_stringc(_GsvRec* gsv, int id);
// Whether the keyword was parsed or set since the last call; clears that.
int PREF_get_changed(_GsvRec* gsv, const char* name);

// Add the keyword when absent; mark it changed and modified and no longer a
// default. 0 / -2.
int PREF_set_value(_GsvRec* gsv, const char* name, CdbVal value);
int PREF_set_string(_GsvRec* gsv, const char* name, const char* text);
int PREF_set_valuei(_GsvRec* gsv, const char* name, int index, int count,
                    CdbVal value);

// All parsed children named `name` of `parent` (null: the root), as records
// of `size` bytes; free with PREF_free_kwlinks. Null when none or no memory.
PrefKwLink* PREF_collect_kwlinks(_GsvRec* gsv, const char* name, size_t size,
                                 CdbKw* parent);
void PREF_free_kwlinks(_GsvRec* gsv, PrefKwLink* list);

int PREF_modified_test(_GsvRec* gsv);
void PREF_modified_clear(_GsvRec* gsv);
void PREF_modified_setkw(_GsvRec* gsv, CdbKw* kw, int on);

// Writes the modified keywords back (see pref.cpp). 0, 1 (the file changed
// since it was read: warning -31633, nothing written), or -2.
int PREF_dump(_GsvRec* gsv, int force);

// Utility preferences from the command line, then UTL_PREF_refresh.
// 0, a positive warning, or -2 (message -32759).
int UTL_PREF_init(_GsvRec* gsv, int* argc, char** argv);
// Parses prefs_utility and applies the changed keys. 0, 1 when one of data
// path, temporary directory, character map or date rules could not be
// applied, -2 when parsing failed.
int UTL_PREF_refresh(_GsvRec* gsv);

// Registers files, configuration types, switches and preferences with the
// kernel's start-up (UTL_register_package). The base layer's registration
// list (ZelBasePackages, called by UTL_init) calls it.
void PREF_register();

// The name imported to the local form, copied into the default heap.
char* WRAP_filearg(_GsvRec* gsv, const char* name);
// Gives `name` the extension when it has none (another one: message -32752)
// and searches it along the data path (not found: -32751). 0 / -2.
int WRAP_findfile(_GsvRec* gsv, const char* name, const char* extension,
                  char* out);
int WRAP_fixup_findfile(_GsvRec* gsv, const char* name,
                        const char* extension, char* out);

#endif  // ZEL_ENGINE_BASE_PREF_H
