/*
** Databases of a new partition (see dbgen.cpp for the naming rules).
*/
#ifndef ZEL_ENGINE_INDEX_DBGEN_H
#define ZEL_ENGINE_INDEX_DBGEN_H

struct _GsvRec;
struct VDB;

/* Checks a partition path against the style path: 0, or the (negative)
** number of the message that names the fault. */
int DBGEN_check_name(_GsvRec* gsv, const char* style, const char* path);
/* Makes the partition's directory when missing and creates
** "<path>.ddd" from the style's "ddd" descriptor.  0 / -2. */
int DBGEN_mkddd(_GsvRec* gsv, const char* style, const char* path, VDB** out);

#endif  // ZEL_ENGINE_INDEX_DBGEN_H
