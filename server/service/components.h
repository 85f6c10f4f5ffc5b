// The linked components' registration functions, called by
// qsearchInitDrivers in this order (each registers its driver tables in
// the engine's driver registry under a long and a short name, and returns
// 0 or the first failing code):
//   VRedirRegister    "RedirectService" / "vredir"    (server/vredir)
//   VSNSearchRegister      "SearchService" / "vsearch"      (server/wso)
//   VSNFormatterRegister   "FormatterService" / "vformat"   (server/tpl)
//   VSNReqFilterRegister   "ReqFilterService" / "vfilter"   (server/tpl)
//   VSNDocViewRegister     "DocViewService" / "vdocview"    (server/views)
// They run with the driver-registry lock held (svcmgr.h). Each is
// defined in its component's own file, beside the component.
#ifndef QSEARCH_SERVER_SERVICE_COMPONENTS_H
#define QSEARCH_SERVER_SERVICE_COMPONENTS_H

struct _GsvRec;

int VRedirRegister(_GsvRec* gsv);
int VSNSearchRegister(_GsvRec* gsv);
int VSNFormatterRegister(_GsvRec* gsv);
int VSNReqFilterRegister(_GsvRec* gsv);
int VSNDocViewRegister(_GsvRec* gsv);

#endif
