// Stand-in for clearing documents by id: until document reading lands no
// search can hold a document, so there is nothing to clear.
#include "engine/api/zel_seams.h"

int ZelDocClearById(ZelEngineRec*, ZelSessionRec*, const uint32_t*, int, int, uint8_t* flags) {
  (void)flags;
  return 0;
}
