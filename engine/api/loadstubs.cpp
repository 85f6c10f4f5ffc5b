// Links the built-in drivers and list types into the program. Nothing is
// built in yet: this stand-in goes when the built-in drivers land.
#include "engine/api/zel_seams.h"

void ZelLoadStubs() {}
