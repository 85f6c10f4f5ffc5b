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
/* The descriptor path `desc` as the database `db` stores it: unchanged
** when absolute; beside an absolute `db`, made absolute (from the working
** directory); otherwise relative to the database's directory (the
** directories both paths begin with are dropped, and "../" is put in
** front once for each directory left in the database's path).  Into
** `out` (`size` bytes): 0, or -2 when it would not fit. */
int DBGEN_fixup(_GsvRec* gsv, const char* desc, const char* db, char* out, int size);
/* Makes the partition's directory when missing and creates
** "<path>.ddd" from the style's "ddd" descriptor.  0 / -2. */
int DBGEN_mkddd(_GsvRec* gsv, const char* style, const char* path, VDB** out);

#endif  // ZEL_ENGINE_INDEX_DBGEN_H
