// The component convention: a component of an action is a driver of kind
// "SERVICENODE" (engine/base/drivers/drv.h) that offers the entries below.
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

typedef short (*ServiceNodeNewFn)(void* driverData, void** instance, _NsRepos* repos, _VDelivery* dlv);
typedef short (*ServiceNodeFreeFn)(void* driverData, void* instance);
typedef short (*ServiceNodeProcessFn)(void* driverData, void* instance, _NsRepos* repos,
                                      _VDelivery* dlv, _VServiceInfo* info);
typedef const char* (*ServiceNodeVersionFn)(void* driverData, void* instance);

#endif
