// The linked components: one list, in registration order. To add a
// component, write its file ending in its SvcComponent value
// (servicenode.h) and add one line to kLinkedComponents
// (components.cpp). Start-up (qsearchInitDrivers) registers each in the
// engine's driver registry under its long and its short name:
//   kRedirComponent      "RedirectService" / "vredir"    (server/vredir)
//   kSearchComponent     "SearchService" / "vsearch"     (server/wso)
//   kFormatterComponent  "FormatterService" / "vformat"  (server/tpl)
//   kReqFilterComponent  "ReqFilterService" / "vfilter"  (server/tpl)
//   kDocViewComponent    "DocViewService" / "vdocview"   (server/views)
// Registration runs with the driver-registry lock held (svcmgr.h).
#ifndef QSEARCH_SERVER_SERVICE_COMPONENTS_H
#define QSEARCH_SERVER_SERVICE_COMPONENTS_H

#include <cstddef>

#include "server/service/servicenode.h"

struct _GsvRec;
struct Driver;

extern const SvcComponent kRedirComponent;
extern const SvcComponent kSearchComponent;
extern const SvcComponent kFormatterComponent;
extern const SvcComponent kReqFilterComponent;
extern const SvcComponent kDocViewComponent;

extern const SvcComponent* const kLinkedComponents[];
extern const size_t kLinkedComponentCount;

// Registers the component's driver table under both its names: 0 or the
// registry's failure. A name already registered is no failure.
int SvcComponentRegister(_GsvRec* gsv, const SvcComponent& component);

// The adapter: the component a connected driver of kind "SERVICENODE" is,
// linked or loaded from a library, read from its entries. No settings
// table (a library's component declares none here).
SvcComponent SvcComponentOfDriver(const Driver* driver);

#endif
