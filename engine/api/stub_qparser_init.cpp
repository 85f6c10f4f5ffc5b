// Stand-in for the query-parser registry: an instance starts with no
// built-in parsers. Goes when the registry lands.
#include "engine/api/zel_seams.h"

int ZelQParserInitAll(ZelEngineRec*) { return 0; }
