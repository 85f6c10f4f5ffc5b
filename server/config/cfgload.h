// Loading the plug-in's configuration at start-up, starting the engine
// kernel from it, and reading its collection entries.
//
// Start-up pushes two configuration name spaces on the start-up stack:
//   "CommonConfig"  the section "Common" below the located key;
//   "AppConfig"     the application's section: the parent of the common
//                   key + "KVAPP\2.0.0", moved by the server map or a
//                   redirect when the file says so.
//
// Collections are the configuration property "Collections": one section
// or an array of them, each with "Path", "State" ("Enabled" to be used),
// "DefaultList" ("False": left out unless asked for) and "Alias". A request
// asks for collections by alias in "Collection" (one or an array).
#ifndef QSEARCH_SERVER_CONFIG_CFGLOAD_H
#define QSEARCH_SERVER_CONFIG_CFGLOAD_H

#include "engine/base/kernel/utl.h"

class CHttpAdapter;
struct _NsRepos;
struct _NsProp;
struct _NameSpace;

// The location from the adapter's server variables and the rules of
// cfgpath.h. 0, or CFG_BADARG for a value too long.
int GetConfigPath(CHttpAdapter* adapter, int* argc, char*** argv, char* path, char* key);
// The server map of cfgpath.h over the adapter's server variables.
int FindServerInitPath(CHttpAdapter* adapter, char* path, char* key);

// Pushes the common configuration (name null: "CommonConfig"). 0, -2, or
// -2006 when the repository cannot push.
int LoadCommonCfg(_NsRepos* repos, const char* name, CHttpAdapter* adapter, int* argc, char*** argv);
// The application's location below the common one (section, subsection,
// then appendSection). 0 or -2.
int GetAppCfgPath(_NsRepos* repos, const char* commonName, CHttpAdapter* adapter, const char* section,
                  const char* subsection, const char* appendSection, char* path, char* key,
                  int noServerMap);
// Pushes the application configuration (name null: "AppConfig").
int LoadAppCfg(_NsRepos* repos, const char* commonName, const char* name, CHttpAdapter* adapter,
               const char* section, const char* subsection, const char* appendSection,
               int noServerMap);
// Reloads a configuration name space (null: "AppConfig"); -2 when missing.
// Not for the request road: readers must be stopped first.
int RefreshAppCfg(_NsRepos* repos, const char* name);

// Starts the plug-in's kernel record from the configuration ("cardaHome",
// "charmap" (default "8859"), "language", "impDateFmt", "expDateFmt"):
// 16 files, 64 cache pages, no exit on internal errors, no banner; the
// message classes fatal, error and warning reach `handler`. The result of
// UTL_init; a record is left in *out only on 0. The engine's packages are
// registered first by the caller (ZelApiPackages, once per process).
int UtilPkgInit(_GsvRec** out, _NsRepos* repos, int* argc, char*** argv, char* arg,
                MessageHandler handler, void* handlerArg, int protect);

// The paths of the enabled collections to search: those the request asks
// for ("Collection"), else those in the default list. A null-terminated
// array of heap strings, or null; FreeCollPathArray frees it.
// The collections' settings.
struct SvcSettingTable;
extern const SvcSettingTable kCollectionSettings;
// What the plug-in's kernel record is started with (UtilPkgInit).
extern const SvcSettingTable kStartSettings;
char** GetCollPathArray(_NsRepos* repos);
void FreeCollPathArray(char** paths);
// 1 when the entry's "Alias" is the requested text or one of a requested
// list (ignoring case).
int IsCollectionRequested(_NsProp* entry, _NsProp* requested);
// The text of a string property of a name space, else null.
const char* GetCollAttribute(_NameSpace* ns, const char* name);
// An action's own configuration: a new name space over (path, key +
// section) when a path is given (*owned 1), else the name space or
// property of that name on the stack (*owned 0).
_NameSpace* GetActionCfgNS(_NsRepos* repos, const char* section, const char* path, const char* key,
                           int* owned);
// The first collection entry whose attribute equals the value (ignoring
// case), or null.
_NameSpace* GetCollNSFromAttr(_NsRepos* repos, const char* attribute, const char* value);

#endif
