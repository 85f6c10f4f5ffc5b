// Locates the character-set block inside the kernel record.
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

StrCharset* StrGsvBlock(_GsvRec* gsv) { return gsv ? &gsv->cs : nullptr; }
