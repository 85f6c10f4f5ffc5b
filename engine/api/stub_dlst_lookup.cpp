// Stand-in for the document-list type table: no list type is registered.
// Goes when document lists land.
#include "engine/api/zel_seams.h"

void* DlstLookup(_GsvRec*, int) { return nullptr; }
