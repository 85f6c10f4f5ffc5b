// Carda sets: the database-backed carda store (kind 0), its file names and
// stamps.  The set file is a database of the class "zel10.cds" (installed
// from engine/query/data): one field per carda attribute.
#ifndef ZEL_ENGINE_QUERY_CRDTDB_H
#define ZEL_ENGINE_QUERY_CRDTDB_H

#include "engine/query/crd.h"

struct VDB;

constexpr const char* CRD_SET_CLASS = "cds";

// Opens (or with CRDS_CREATE makes) the set at path; flags must hold
// CRDS_SYSTEM or CRDS_USER.  A path without a database gives the empty
// set.  With report, a failure names the path (-30684).  Opened for
// writing, nameless parentless cardas are deleted first.
int CRDtdb_create(_GsvRec* gsv, CrdStore** out, const char* path, uint32_t flags, int report);
// Commits the set's database; with checkpoint also writes its outline.
int CRDtdb_commit(_GsvRec* gsv, CrdStore* set, int checkpoint);
// Copies the source set's file to path and opens the copy for writing as
// a user set ("TOPTYPE" 32, MAXIID 0).  On failure the copy is removed.
int CRDtdb_copy(_GsvRec* gsv, CrdStore** out, CrdStore* source, const char* path);
VDB* CRDtdb_getstd(CrdStore* set);
// One retained write around a batch of changes: begin, then end with
// commit (ok) or discard.  Sets without a database do nothing.
int CRDtdb_begin(_GsvRec* gsv, CrdStore* set);
int CRDtdb_end(_GsvRec* gsv, CrdStore* set, bool ok);

// Names.  out holds IO_PATH_SIZE bytes.
const char* CrdSetName(_GsvRec* gsv, int kind, const char* dir, char* out);
const char* CrdV3SetName(_GsvRec* gsv, int kind, const char* name, char* out);
const char* CrdSetNextName(_GsvRec* gsv, const char* dir, char* out);
// The carda index file of a set ("sid" for kind 16, else "uid").  With
// global sets (collection modes 1 and 5): <indexRoot>/<last component of
// the set path>/<root name of the newest set file>/<base>.<ext> (the two
// folders made when asked); else <set path>/sysind|usrind/<base>.<ext>.
// A missing set path takes the session's system path; none gives "".
int CrdIdxName(_GsvRec* gsv, int globalSets, const char* indexRoot, int kind, const char* setPath,
               const char* base, char* out, int makeDirs);

// The stamps that bind a carda index database to the session's sets (the
// user set's for kind 32, else the system set's).  Check: 1 when
// "_DIDSTAMP" differs from didStamp (tested only when given), 2 when
// "TOPSTAMP_MAJ" differs, 3 when "TOPSTAMP_MIN" differs, else 0.  Write:
// both set stamps and, when given, didStamp; 0 or -2.
int CRDinv_stamps(_GsvRec* gsv, VDB* db, long didStamp, int kind, int write);
int CRDinv_write_stamp(_GsvRec* gsv, VDB* db, int kind);

#endif
