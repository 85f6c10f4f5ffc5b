// vjournal.h - the rollback journal that makes the commit of a retained
// batch all or nothing.
//
// A commit runs with its database's devices under capture: their writes
// and extends are kept in memory (reads see them), not sent to the files.
// At the end the original bytes of every block about to change and the
// original size of every file go to the journal "<database path>.jnl",
// which is synced (with its folder); then the new bytes are written in
// place and the files synced; removing the journal (and syncing the
// folder) is the commit point. The format is in vjournal.cpp.
//
// Every open of a database first looks for its journal: a whole journal
// is rolled back (original bytes written back, files cut to their
// original sizes, synced, journal removed); a torn one (the commit died
// before the journal was synced, so nothing was written in place) is
// removed. The committer holds a record lock on the journal for as long
// as it exists, so an opener never takes a live commit for a dead one.
#ifndef ZEL_ENGINE_STORAGE_VJOURNAL_H
#define ZEL_ENGINE_STORAGE_VJOURNAL_H

#include <cstdint>
#include <string>

#include "engine/storage/vct.h"

struct VjFile;   // one file's captured writes
struct VjBatch;  // one commit's files

// The journal of the database at `dbpath`.
std::string VJ_journal_name(const char* dbpath);

// Puts the devices `devs` ("VDEV" handles; repeats are ignored) under a
// capture for one commit of the database at `dbpath`. 0, or -2 (reported).
int VJ_begin(_GsvRec* gsv, const char* dbpath, const VctHandle* devs, int n, VjBatch** out);
// Makes what the batch captured durable, all or nothing, and ends the
// capture (the batch is freed). 0; or -2 (reported) with the files as
// they were before the commit (a journal that could not be rolled back at
// once is left for the next open).
int VJ_commit(_GsvRec* gsv, VjBatch* b);
// Ends the capture with nothing written: the devices' sizes go back to
// the files' own. The batch is freed.
void VJ_abort(_GsvRec* gsv, VjBatch* b);

// Rolls back or removes the journal of the database at `dbpath`, if there
// is one. 0 (nothing there, or done), or -2 (reported: the journal cannot
// be read or rolled back, or another process commits for too long).
int VJ_recover(_GsvRec* gsv, const char* dbpath);

// Capture calls of the "VDEV" driver: a write or read of `n` bytes at
// `off` of a captured device whose real file is `real` and whose size is
// `size`. Bytes moved, or a negative error.
int32_t VJi_write(_GsvRec* gsv, VjFile* f, VctHandle real, int32_t off, int32_t n, const void* buf);
int32_t VJi_read(_GsvRec* gsv, VjFile* f, VctHandle real, int32_t off, int32_t n, void* buf,
                 int32_t size);

#endif
