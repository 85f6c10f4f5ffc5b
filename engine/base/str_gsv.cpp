// Locates the character-set block inside the kernel record.
#include "engine/base/str.h"
#include "engine/base/utl.h"

StrCharset* StrGsvBlock(_GsvRec* gsv) { return gsv ? &gsv->cs : nullptr; }
