// Knowledge bases: stores of named queries opened beside a session's
// collections, and the map files that open several at once.
//
// A knowledge base (KB) is a gateway table "KB" keyed by query name whose
// column "EXPANSION" holds each query's text.  The row "$ROOT" lists the
// top-level names joined by ", "; a parent's expansion is the Or of its
// words.  KB objects opened on one path share one binding (use count).
// The gateways themselves belong to the interface layer, which installs
// its table operations here (KbSetGatewayOps); until it does, opening a
// KB fails with a message.  Values are read whole: no 8192-byte cap on
// "$ROOT" or on an expansion.
//
// Key syntax: "alias:key" names the KB of that alias (case-blind; the
// last matching KB of the list wins), ".:key" the current KB, ":key" and
// "key" no particular KB.  White space around the text and the colon is
// ignored.
//
// Map file (".kbm", or a path starting with "@"): configuration text
//   $control: 1
//   kbases:
//   *kb: alias
//   **kb-path: relative/or/absolute      (relative: to the map's folder)
// A map file that names itself, or a cycle of them, fails (-26556).
#ifndef ZEL_ENGINE_QUERY_KB_H
#define ZEL_ENGINE_QUERY_KB_H

#include <string>
#include <vector>

struct _GsvRec;

// Results of the KB calls beside 0 and -2.
enum : int {
  KB_ERR_ARGS = -14,        // bad combination of arguments
  KB_ERR_NOTOFFERED = -19,  // the gateway does not offer the operation
  KB_ERR_READONLY = -32,
  KB_OPEN_READONLY = 13,  // a gateway session opened read-only
  KB_MODE_OPEN = 0,
  KB_MODE_READ = 10,
  KB_MODE_CREATE = 11
};

// Table operations of the KB gateways, installed by the interface layer.
// session_open: 0, KB_OPEN_READONLY, or negative; gateway is a gateway
// name, or null with description the ".vgw" file.  read: 0 with the whole
// value, 1 no such row, negative on failure.  exists: 0 or 1 (none).
struct KbGatewayOps {
  int (*session_open)(_GsvRec* gsv, const char* gateway, const char* description, const char* path,
                      void** session);
  void (*session_close)(_GsvRec* gsv, void* session);
  int (*table_open)(_GsvRec* gsv, void* session, const char* table, void** tab);
  void (*table_close)(_GsvRec* gsv, void* tab);
  int (*read)(_GsvRec* gsv, void* tab, const char* key, const char* column, std::string* value);
  int (*update)(_GsvRec* gsv, void* tab, const char* key, const char* column, const char* value);
  int (*exists)(_GsvRec* gsv, void* tab, const char* key);
  int (*remove)(_GsvRec* gsv, void* tab, const char* key);
  // kind 1 or 2; at most max names.
  int (*find)(_GsvRec* gsv, void* tab, const char* text, int kind, int max,
              std::vector<std::string>* names);
  // Up to max keys around key (before of them before it); *index the
  // key's place in names (-1 when absent).
  int (*browse)(_GsvRec* gsv, void* tab, const char* key, int before, int max,
                std::vector<std::string>* names, int* index);
  // One row of two values (an outline import "I" or export "E"): the
  // outline file and the option (null: none).
  int (*outline)(_GsvRec* gsv, void* tab, const char* key, const char* file, const char* option);
};
void KbSetGatewayOps(const KbGatewayOps* ops);

struct KbBinding;
struct KbObject {
  KbObject* next = nullptr;  // the session's chain (newest first)
  std::string alias;
  void* user = nullptr;
  KbBinding* binding = nullptr;
};

// Gateway names.
extern const char* const KB_GW_STD;
extern const char* const KB_GW_THES;
extern const char* const KB_GW_SKB;

// The gateway of a path: *gateway a name, or *description a ".vgw" file.
// 0; -26557 a file no gateway reads; -26621 no such path (messages unless
// quiet).
int ZelKBGetGwInfo(_GsvRec* gsv, const char* path, std::string* gateway, std::string* description,
                   int quiet);
// The default alias of a path (root name; the first character of each run
// of other characters than letters, digits, '-' and '_' becomes '-').
std::string ZelKBDefaultAlias(_GsvRec* gsv, const char* path);
// Parses a key against list (n KBs).  *kb the KB named (null: none), *key
// the key; *notKbKey 1 when an alias named no KB of the list.
int ZelKBParseKey(_GsvRec* gsv, KbObject* const* list, int n, const char* text, KbObject** kb,
                  std::string* key, int* notKbKey, KbObject* current);

// Opens a KB (or, for a map file, every KB it lists: *out is then the
// last one opened).  alias null: the default alias.
int IZelKBOpen(_GsvRec* gsv, KbObject** out, void* user, const char* path, int mode,
               const char* alias);
int ZelKBOpenMapFile(_GsvRec* gsv, const char* path, KbObject** last);
// The open KB of path in the session; null with 0 when none is open but
// the path is a KB or map file, -2 otherwise.
int IZelKBFromPath(_GsvRec* gsv, const char* path, KbObject** out);
int IZelKBClose(_GsvRec* gsv, KbObject* kb);
// alias: null keeps it, "-2" text restores the default (use
// KbRestoreAlias), others must be letters, digits, '-' and '_'.
int IZelKBSetInfo(_GsvRec* gsv, KbObject* kb, void* user, const char* alias);
extern const char* const KbRestoreAlias;
struct KbInfo {
  KbObject* kb;
  void* user;
  int mode;  // KB_MODE_CREATE read-only binding, else KB_MODE_READ
  std::string path, alias;
};
int IZelKBGetInfo(_GsvRec* gsv, KbObject* kb, KbInfo* out);
// The session's KBs, newest first.
std::vector<KbObject*> ZelKBList(_GsvRec* gsv);

int ZelKBKeyExists(_GsvRec* gsv, KbObject* kb, const char* key);
int IZelKBRead(_GsvRec* gsv, KbObject* kb, const char* key, const char* column, std::string* text);
int IZelKBWrite(_GsvRec* gsv, KbObject* kb, const char* key, const char* column, const char* text);
int IZelKBSaveQuery(_GsvRec* gsv, KbObject* kb, const char* key, const char* query,
                    const char* parent);
int IZelKBDelete(_GsvRec* gsv, KbObject* kb, const char* key, const char* parent);
int IZelKBFind(_GsvRec* gsv, KbObject* kb, const char* text, int mode, int count,
               std::vector<std::string>* names);
int IZelKBBrowse(_GsvRec* gsv, KbObject* kb, const char* key, int before, int max,
                 std::vector<std::string>* names, int* index);
int IZelKBImportOtl(_GsvRec* gsv, KbObject* kb, int mode, const char* file);
int IZelKBExportOtl(_GsvRec* gsv, KbObject* kb, int mode, const char* file, const char* key);

// Registers the KB package (state slot); the query layer's list calls it.
void KB_register();

#endif
