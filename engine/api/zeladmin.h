// Administration of a collection as a whole: backup and file lists
// (zelbackup.cpp) and purge (zelpurge.cpp), each run at once or as a
// BACKUP or PURGE unit of the work machinery.
//
// Request files of the units live in the collection's "temp" directory as
// "tNNNNNNN.bkp" ("<target> <create 1/0> <replace 1/0>\n": the last two
// words are the flags, everything before them the target, so targets
// with blanks work) and "tNNNNNNN.prg" ("<wait ms>\n"). A line without its
// newline is refused (-26621).
#ifndef ZEL_ENGINE_API_ZELADMIN_H
#define ZEL_ENGINE_API_ZELADMIN_H

#include <string>

#include "engine/api/zel.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/base/msgnums.h"

// A request file that cannot be written or read: the message that also
// reports a missing knowledge-base path (one number, a text for both).
inline constexpr int MN_ZEL_REQUEST_FILE = MN_KB_PATH_MISSING;
// Work types of the progress reports.
enum : int { ZEL_WORK_BACKUP = 5, ZEL_WORK_PURGE = 6 };
// The unit id of a backup run at once.
enum : long { ZEL_BACKUP_AT_ONCE = -1 };
inline constexpr char kZelNoRepairExt[] = "nrp";
inline constexpr char kZelNoRepairFile[] = "collectn.nrp";

int IZelAdminBackup(_GsvRec* gsv, ZelSessionRec* session, const _ZelAdminBackupArg* arg,
                    _ZelCollectionFilesOut** files);
int IZelAdminPurge(_GsvRec* gsv, ZelSessionRec* session, const _ZelAdminPurgeArg* arg);
// The BACKUP and PURGE units: the request file's work. 0 / -2 (-26621
// for a request file that cannot be read).
int ZelDoBackup(ZelEngineRec* engine, ZelCollectionRec* coll, const char* request, long unit);
int ZelDoPurge(ZelEngineRec* engine, ZelCollectionRec* coll, const char* request);

// Parses a backup request line. 0 / -2 (no message).
int zelBackupParseRequest(const std::string& text, std::string* target, int* create, int* replace);
// The purge wait: `wait` when given, else 20000 x work_interval, within
// 0..2000000000 ms.
long zelPurgeWait(long wait, long work_interval);

// The collection lock (ZelIdxLock) for administration work; a held lock
// is released when the guard goes.
class ZelAdminLock {
 public:
  explicit ZelAdminLock(ZelCollectionRec* coll);
  ~ZelAdminLock();
  bool held() const { return held_; }
  void Release();

 private:
  ZelCollectionRec* coll_;
  bool held_ = false;
};

#endif  // ZEL_ENGINE_API_ZELADMIN_H
