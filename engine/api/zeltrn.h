// Work files, the transaction file and work units of a collection.
//
// Nobody changes a collection in place. A submitter writes a work file
// P/work/<name>.wrk (name: eight characters, "t" and seven hex digits),
// one line per item, ending with the EOS line:
//   plain types  "SUBMIT 0  <TYPE> \"<item>\"\n"          (two blanks)
//   bulk types   "SUBMIT 0 <TYPE> \"<item>\" %ld %ld %d\n" (one blank)
//   end          "SUBMIT 0  EOS \"\"\n"
// Whoever works for the collection merges new work files into the
// transaction file P/trans/data.trn, groups pending submits into units,
// locks one unit at a time (P/trans/%08ld.lck) and applies it. data.trn is
// written in this order:
//   LAST <clock> "<time>"          LOGCHECK, CLEAN, OPTIMIZE, MAINTENANCE
//                                  (no MAINTENANCE for access mode 5)
//   START <fails> <id> <TYPE> <target %07ld or -> "<start>" "<end>" \n
//     (an MRG unit has its second number before the final blank)
//   <TYPE> <fails> "<item>"        (bulk: ... %ld %ld %d), none for CLEAN,
//                                  OPT and LOGCLEAN
//   END
//   SUBMIT <fails> <TYPE> "<item>" [<work name> "<work time>"]
//   SUBMIT <fails> <TYPE> "<item>" %ld %ld %d <work name> "<work time>"
//   SUBMIT <fails> <TYPE> "<item>" %ld %ld  %d \n     (bulk, no work file)
// Times are seconds since 1970 ("%ld"); access mode 5 writes them as date
// text "$Dy $Mon $dd $hh24:$mi:$ss $yyyy". A value whose first or second
// character is a digit is read as a number, any other as a date.
//
// Invariants:
//  - Items are at most 255 characters and never hold CR, LF, Ctrl-Z or a
//    double quote (the writer refuses them), so every line the writers make
//    reads back word for word, whatever its length.
//  - data.trn is only ever replaced whole, under the collection lock: the
//    new text goes to a unique "t???????.trn", is synced, renamed to
//    "temp.trn" (so temp.trn is always complete) and renamed over data.trn.
//    A joint install renames P/pdd/temp.pdd to the next descriptor
//    revision first; that rename is the commit point of a unit.
//  - A leftover temp.trn found under the collection lock came from a
//    process that died: with P/pdd/temp.pdd beside it the commit had not
//    happened and both are deleted; alone, it is installed (roll forward).
//  - A work file is merged exactly once: its submits enter data.trn named
//    by the work file (name and time), the new data.trn is installed, and
//    only then is the work file deleted. A work file that a later reader
//    finds still named in data.trn is a leftover of a crash after the
//    install and is deleted unread. Submits merged in a pass are taken
//    into units only after that merge is installed.
//  - "Now" for every decision of a pass is the time stamp of the pass's
//    fresh temporary file, so all processes use the file system's clock.
#ifndef ZEL_ENGINE_API_ZELTRN_H
#define ZEL_ENGINE_API_ZELTRN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/drivers/zelsvc.h"

// Submit types (index of Trn_STrans).
enum TrnSType : int {
  TRN_S_ADD = 0,
  TRN_S_DEL = 1,
  TRN_S_CLEAN = 2,
  TRN_S_WORDS = 3,
  TRN_S_DELBYID = 4,
  TRN_S_BULKADD = 5,
  TRN_S_ABOUT = 6,
  TRN_S_BACKUP = 7,
  TRN_S_UPDATE = 8,
  TRN_S_NONE = 9,
  TRN_S_PURGE = 10,
  TRN_S_BULKUPDATE = 11,
  TRN_S_BULKDELETE = 12,
  TRN_S_COUNT = 13,
};
// Unit types (index of Trn_TTrans).
enum TrnTType : int {
  TRN_T_ADD = 0,
  TRN_T_MRG = 1,
  TRN_T_DEL = 2,
  TRN_T_CLEAN = 3,
  TRN_T_OPT = 4,
  TRN_T_LOGCLEAN = 5,
  TRN_T_WORDS = 6,
  TRN_T_DELBYID = 7,
  TRN_T_BULKADD = 8,
  TRN_T_ABOUT = 9,
  TRN_T_BACKUP = 10,
  TRN_T_UPDATE = 11,
  TRN_T_NONE = 12,
  TRN_T_PURGE = 13,
  TRN_T_SQUEEZE = 14,
  TRN_T_DEFRAG = 15,
  TRN_T_BULKUPDATE = 16,
  TRN_T_BULKDELETE = 17,
  TRN_T_COUNT = 18,
};
// The clocks of the LAST lines.
enum TrnClock : int {
  TRN_LAST_LOGCHECK = 0,
  TRN_LAST_CLEAN = 1,
  TRN_LAST_OPTIMIZE = 2,
  TRN_LAST_MAINTENANCE = 3,
  TRN_LAST_COUNT = 4,
};
enum : int {
  TRN_ITEM_MAX = 255,        // longest item
  TRN_SUBMIT_MAX = 8000,     // items of one submit
  TRN_CTRL_Z = 26,           // refused in items
  TRN_BULK_DELETE_FILE = 11, // bulk kind: delete the bulk file when done
};

extern const char* const Trn_STrans[TRN_S_COUNT];  // null for none
extern const char* const Trn_TTrans[TRN_T_COUNT];  // null for none

bool TrnIsBulkS(int stype);
bool TrnIsBulkT(int ttype);

// A pending submit. `file` indexes TrnFile::files (-1: no work file).
struct TrnSubmit {
  int type;
  std::string item;
  int32_t file;
  int64_t bulk1, bulk2;
  int32_t bulk3;
  uint16_t fails;
  uint8_t taken;
};

// A work file a submit came from: its eight-character name and time.
struct TrnWorkFile {
  std::string name;
  int64_t time;
};

// A transaction unit.
struct TrnUnit {
  int type;
  long id;
  int64_t start, end;
  long target;  // 0 or less: none
  std::vector<std::string> items;
  std::vector<uint16_t> fails;  // per item
  long second;                  // MRG: its second number
  int64_t bulk1, bulk2;         // bulk: next start, remaining
  int32_t bulk3;                // bulk: delete the file when done
  uint8_t failed;               // set by the run
  int32_t fail_count;           // the unit's own failure count
  int64_t docs;                 // bulk: documents the run produced
  // ADD / UPDATE: the keys a run could not fit in its partition, handed
  // on as submits when the unit commits (not written).
  std::vector<TrnSubmit> rest;
};

struct TrnFile {
  std::vector<TrnSubmit> submits;
  std::vector<TrnWorkFile> files;
  std::vector<std::unique_ptr<TrnUnit>> units;
  int counts[TRN_T_COUNT] = {};
  int64_t last[TRN_LAST_COUNT] = {};
  long highest_id = 0;
  // Pass state (not written).
  int64_t now = 0;
  bool changed = false;
  std::vector<std::string> merged;  // work files merged this pass (paths)
};

// --- Formats (zeltrnfmt.cpp): pure text, no collection ----------------------

// Appends one work-file line of submit type `stype` (plain or bulk form).
void zelTrnWorkLine(std::string* out, int stype, const char* item, int64_t b1, int64_t b2,
                    int32_t b3);
// The EOS line.
void zelTrnWorkEnd(std::string* out);
// Writes the whole file; `access` 5 writes times as dates.
void zelTrnDumpZelTrnFile(_GsvRec* gsv, const TrnFile& f, int access, std::string* out);
// Reads a transaction file. 0, or -2 (message -26494 with the line, the
// file left as it was read so far).
int zelTrnFileParse(_GsvRec* gsv, const char* text, size_t size, TrnFile* f);
// Reads the lines of one work file (named `name`, time `time`) as pending
// submits appended to `f`. 0; -2 when a line does not parse, or the EOS
// line is missing (the submits read are withdrawn).
int zelTrnWorkParse(_GsvRec* gsv, const char* text, size_t size, const char* name, int64_t time,
                    TrnFile* f, std::vector<std::string>* withdrawn = nullptr);
// One line of a file being read: LF ends it, CR is dropped. Reader state
// is per file. False at the end.
struct TrnLineReader {
  const char* p;
  const char* end;
  bool Next(std::string* line);
};
// An item the writer accepts: 0; -26359 too long; -26358 holds CR, LF,
// Ctrl-Z or a double quote. `report` issues the message.
int zelTrnCheckItem(_GsvRec* gsv, const char* item, int report);
// Removes unit `u` from the file (and the unit count).
void zelTrnRemoveUnit(TrnFile* f, const TrnUnit* u);
TrnUnit* zelTrnFindUnit(TrnFile* f, long id);
// A time as the file writes it (seconds, or a date for access 5).
std::string zelTrnTime(_GsvRec* gsv, int64_t t, int access);

// --- Submitting (zeltrnsub.cpp) -----------------------------------------------

int ZelTrnSubmitWork(ZelCollectionRec* coll, int stype, const char* const* items, int count,
                     int64_t bulk1, int64_t bulk2, int32_t bulk3);
// One item holding the current date (CLEAN: plus housekeeping_age).
int ZelTrnMakeSubmit(ZelCollectionRec* coll, int stype);

// --- Locks, reading, installing (zeltrnio.cpp) ----------------------------------

int ZelIdxLock(_GsvRec* gsv, ZelCollectionRec* coll);
int ZelIdxUnlock(_GsvRec* gsv, ZelCollectionRec* coll);
int ZelTrnUnitLock(ZelCollectionRec* coll, long id);
int ZelTrnUnitUnlock(ZelCollectionRec* coll, long id);
// 0 when someone holds the unit's lock; otherwise deletes the lock file
// and gives -2.
int ZelTrnUnitTest(ZelCollectionRec* coll, long id);
int ZelTrnBootstrapTrnFile(ZelCollectionRec* coll);
// Reads data.trn (bootstrapping a missing one). 0 / -2.
int ZelTrnRead(ZelCollectionRec* coll, TrnFile* f);
// Writes `f` through a unique temporary into temp.trn (synced); sets
// f->now when it is 0 to the temporary's time stamp. 0 / -2.
int ZelTrnWriteTemp(ZelCollectionRec* coll, TrnFile* f);
// A fresh "now" from the file system's clock (a unique temporary in
// P/trans, removed again). 0 / -2.
int ZelTrnNow(ZelCollectionRec* coll, int64_t* now);
// temp.trn over data.trn (one rename). 0 / -2.
int ZelTrnInstall(ZelCollectionRec* coll);
// Installs, then deletes the work files merged into the new file.
int ZelTrnCleanInstall(ZelCollectionRec* coll, TrnFile* f);
// P/pdd/temp.pdd as the next descriptor revision (when present), then
// temp.trn over data.trn. -26489 when either fails.
int ZelPddTrnInstall(ZelCollectionRec* coll);
// The leftover rules of a dead process (see above). 0 / -2.
int ZelTrnFailureRecovery(_GsvRec* gsv, ZelCollectionRec* coll);

// --- Reading new work and choosing units (zeltrnfind.cpp) -----------------------

// Merges new work files into `f` (bad work recovery included). 0 / -2.
int zelTrnGetNewWork(ZelCollectionRec* coll, TrnFile* f);
// Picks the next unit of `f` (added to it, also returned); *busy set when a
// kind of work waits behind a present unit. 0 / -2.
int ZelTrnFindWork(ZelCollectionRec* coll, TrnFile* f, TrnUnit** unit, int* busy);
// The next free partition number: past the descriptor's highest, every
// unit's target and every name in P/parts.
long zelTrnNextPart(ZelCollectionRec* coll, const TrnFile* f);
// Reads, merges new work, installs, picks a unit and installs again (the
// unit's lock taken before the second install). Under the collection
// lock. *unit: a copy the caller frees. 0 / -2.
int ZelTrnGetWork(ZelCollectionRec* coll, std::unique_ptr<TrnUnit>* unit, int* busy);
// Takes over at once, under the collection lock, every unit whose lock no
// process holds (its process ended, or its run failed), whatever its
// estimated end: its work goes back as submits, as a pass does once the
// end has passed. Nothing when locking is off (holders cannot be told).
// *taken: the units taken over. 0 / -2.
int ZelTrnTakeOverNow(ZelCollectionRec* coll, int* taken);
// Reports a unit that failed for good (the bad-work report).
void ZelDumpBadZelTrn(ZelCollectionRec* coll, const TrnUnit* u);

// --- Work units (zelwork.cpp) --------------------------------------------------

// Result codes of start, run and commit.
enum : int {
  ZEL_WORK_OK = 0,
  ZEL_WORK_RECOVER = 2,
  ZEL_WORK_REPAIR = 3,
  ZEL_WORK_NOMEM = 4,
  ZEL_WORK_STOP = 5,
  ZEL_WORK_CANCELLED = 6,
};
int ZelSubmitWork(ZelEngineRec* engine, ZelCollectionRec* coll, int stype,
                  const char* const* items, int count, int64_t bulk1, int64_t bulk2,
                  int bulk_kind);
int ZelStartWork(ZelEngineRec* engine, ZelCollectionRec* coll, std::unique_ptr<TrnUnit>* unit,
                 int* busy);
int ZelDoWork(ZelEngineRec* engine, ZelCollectionRec* coll, TrnUnit* unit);
// The dispatch table of the run step and of the commit's descriptor step,
// by unit type (null: nothing to do). Tests of the machinery install their
// own table; null puts the default back. The previous table is returned.
typedef int (*ZelWorkFn)(ZelEngineRec* engine, ZelCollectionRec* coll, TrnUnit* unit);
struct ZelWorkOps {
  ZelWorkFn run[TRN_T_COUNT];
  ZelWorkFn pdd[TRN_T_COUNT];
};
const ZelWorkOps* ZelWorkSetOps(const ZelWorkOps* ops);
const ZelWorkOps* ZelWorkDefaultOps();
int ZelCommitWork(ZelEngineRec* engine, ZelCollectionRec* coll, TrnUnit* unit);
// The work type of a unit type for progress reports (-1: none).
int zelWorkGetType(int ttype);
// Installs the submit writer, the synchronous preparation and the queueing
// of about changes as ABOUT work (package start-up).
void ZelWorkRegister();

// --- Service scheduling (zelprepsvc.cpp) ----------------------------------------

int ZelPrepSvcPrep(ZelCollectionRec* coll);
int ZelPrepSvcPrepTillDone(ZelCollectionRec* coll);
int ZelPrepSvcDeadIdx(ZelCollectionRec* coll);

#endif  // ZEL_ENGINE_API_ZELTRN_H
