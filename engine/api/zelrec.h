// Part of the public engine interface (zel.h lists the public headers): the
// record header, the opaque handle names, every result code by name, the
// callback shapes and the document token. The definitions sit under
// engine/base/drivers/zelrecdef.h, where the layers under the interface,
// which read the same records, reach them too; this header is the name an
// application includes.
#ifndef ZEL_ENGINE_API_ZELREC_H
#define ZEL_ENGINE_API_ZELREC_H

#include "engine/base/drivers/zelrecdef.h"

#endif  // ZEL_ENGINE_API_ZELREC_H
