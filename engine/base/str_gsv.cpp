// Locates the character-set block inside the kernel record.
#include "engine/base/str.h"

StrCharset* StrGsvBlock(_GsvRec* gsv) {
  (void)gsv;  // the kernel record does not carry the block yet
  return nullptr;
}
