// Result lists as document lists: the list type 1 "ResultKey" over a
// result list (rsl.h), and the tree view of such lists (dlst.h). Keys of a
// "ResultKey" list are the result list's node ids; its base list is the
// result list's document list. Freeing the document list destroys the
// result list and detaches it from its search.
#ifndef ZEL_ENGINE_QUERY_RSLDLST_H
#define ZEL_ENGINE_QUERY_RSLDLST_H

#include <cstdint>

struct _GsvRec;
struct Dlst;
class Rsl;

// Registers the list type and the tree view (the query layer's list
// calls it).
void RSLDLST_register();
// A "ResultKey" list over `list` (which it then owns): 0 with *out, or -2.
int DlstCreateResult(_GsvRec* gsv, Dlst** out, Rsl* list, intptr_t user);
// The result list of a "ResultKey" list (null for any other list).
Rsl* DlstResultList(_GsvRec* gsv, Dlst* list);
// Percent done: the lower of the search's progress (100 without a search)
// and the documents searched of those expected (100 when not known),
// within 1..100.
int RslPercentDone(_GsvRec* gsv, Dlst* list);

#endif  // ZEL_ENGINE_QUERY_RSLDLST_H
