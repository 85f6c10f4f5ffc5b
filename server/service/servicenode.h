// The component convention: a component of an action is a driver of kind
// "SERVICENODE" (engine/base/drivers/drv.h) that offers the entries below.
// A linked component is one SvcComponent value (below), registered from
// the list in components.h; a component in a shared library ("DLL:file:
// entry") offers the same entries by name, and one adapter
// (SvcComponentOfDriver) makes the same value of either.
// The driver's own data comes from its constructor ("DriverNew", with the
// words of its spec); each action that uses the component gets an instance
// from New, which Process is given on every request and Free at the end.
//
// Results of Process: 0 or positive go on to the next component, 4001 asks
// for a redirect (to the action named by the property "action"), 4002 ends
// the request without an error, negative values are errors.
#ifndef QSEARCH_SERVER_SERVICE_SERVICENODE_H
#define QSEARCH_SERVER_SERVICE_SERVICENODE_H

#include <cstdint>

struct _NsRepos;
struct _VDelivery;

inline constexpr char kServiceNodeKind[] = "SERVICENODE";
inline constexpr char kServiceNodeNew[] = "SERVICENODE_NEW";
inline constexpr char kServiceNodeFree[] = "SERVICENODE_FREE";
inline constexpr char kServiceNodeProcess[] = "SERVICENODE_PROCESS";
inline constexpr char kServiceNodeVersion[] = "SERVICENODE_VERSION";

inline constexpr int SVC_REDIRECT = 4001;
inline constexpr int SVC_DONE = 4002;
inline constexpr int SVC_NO_ENTRY = -4001;  // a component lacks an entry

// What every component call is told about its place in the chain.
struct _VServiceInfo {
  const char* name;        // the component's name
  const char* actionName;
  const char* actionText;  // the action's second text (none here)
  uint16_t index;          // position in the chain, from 0
  uint16_t count;          // chain length
  uint8_t flags[4];        // 1, 0, 1, 0
};

// One component: what the service manager knows of it, declared once, as
// the one value its file ends in. `create` and `destroy` make and free
// the driver's own data (once per connection, from the words of its spec;
// null: none is kept); `open` gives each action that uses the component
// its instance, `process` runs it for one request and `close` frees it;
// `version` (may be null) names the component. `settings` is the table of
// what it reads (settings.h).
struct DriverAttr;
struct SvcSettingTable;
struct SvcComponent {
  const char* name;        // the long name ("SearchService")
  const char* short_name;  // the short one ("vsearch")
  int (*create)(void** data, intptr_t argc, char** argv, const DriverAttr* env);
  int (*destroy)(void* data, intptr_t zero);
  short (*open)(void* data, void** instance, _NsRepos* repos, _VDelivery* dlv);
  short (*close)(void* data, void* instance);
  short (*process)(void* data, void* instance, _NsRepos* repos, _VDelivery* dlv, _VServiceInfo* info);
  const char* (*version)(void* data, void* instance);
  const SvcSettingTable* settings;
};

#endif
