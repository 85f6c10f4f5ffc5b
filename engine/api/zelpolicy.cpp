// Policy modes of a collection: the eight built-in modes and the policy
// file "<coll>/style/style.plc".
//
// Policy file: the configuration language with the root keyword "policy";
// its children are "mode: NAME { ... }" entries and "read_only: N". A mode
// holds the four groups index_policy, optimize_policy, work_policy and
// logfile_policy, "inherit", five sizing keywords, and every group keyword
// directly. Keyword ids are fixed (aliases share an id); values are
// integers, switches zero or nonzero.
//
// Filling one mode runs ten steps in a fixed order so that a later step
// overrides an earlier one: inherit, partition size, typical size,
// throughput and latency, the schedule they imply, the partition counts
// they imply, maintenance interval, groups, direct keywords, clamps. The
// partition counts given in the file are held aside until the clamps,
// which adjust them against each other and warn with -26397.
//
// Invariants: a mode in a collection's list is never freed while the
// collection is open; a failing read leaves the list as it was except for
// the modes fully read before the failure.
#include <strings.h>
#include <algorithm>

#include <cstring>
#include <string>

#include "engine/api/zelidx.h"
#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"

namespace {

// Gives a collection its list of policy modes and fills them from its policy file. ZelIdxLoadModes
// first builds the table of built-in modes, then has ZelPolicyParse walk the parsed file;
// ReadModeEntry turns a mode entry into a copy of a base mode, zelParseMode overwrites its fields,
// and ZelIdxAddMode links it in. The shared state is the list at coll->modes, searched by name
// from its head, and coll->mode, which points into that list. The built-in modes must be there
// before the file is read, because both the base mode and "inherit" are looked up in the list.
const int kColour = 13;

// Keyword ids of the policy schema.
enum : int {
  K_POLICY = 1,
  K_MODE = 2,
  K_ROOT_READ_ONLY = 3,
  // The hundreds matter: IsGroupKeyword tells a group's keywords from the sizing keywords by these
  // ranges, so a new group keyword needs an id between its group's id and the next group's.
  K_INDEX = 100,
  K_GOALDOCS = 101,
  K_FLOOR = 102,
  K_CEILING = 103,
  K_VERIFY = 105,
  K_ERROR_BAD_UPDATE = 106,
  K_KEEP_REVISIONS = 107,
  K_READ_ONLY = 108,
  K_DISABLE_LOCKING = 109,
  K_ENABLE_LOCKING = 110,
  K_OPTIMIZE = 200,
  K_MINPARTS = 201,
  K_MAXPARTS = 202,
  K_GOALPARTS = 203,
  K_MERGE_PARTS = 204,
  K_DEFRAGMENT = 205,
  K_COMPRESS = 206,
  K_SPANNING = 207,
  K_MAXDOCS = 208,
  K_MINDOCS = 209,
  K_MERGE_FULLY = 210,
  K_WORK = 300,
  K_WORK_INTERVAL = 301,
  K_EST_WORK = 302,
  K_HK_INTERVAL = 303,
  K_MAINT_INTERVAL = 304,
  K_MIN_DISK_FREE = 305,
  K_DISK_FREE_INTERVAL = 306,
  K_MAX_NEW_DOCS = 307,
  K_LOCK_RETRY = 308,
  K_GENERAL_RETRY = 309,
  K_MAX_NEW_WORK = 310,
  K_HK_AGE = 312,
  K_PERMISSIONS = 313,
  K_LOGFILE = 400,
  K_MIN_LOG = 401,
  K_MAX_LOG = 402,
  K_INHERIT = 500,
  K_PART_MAX_SIZE = 501,
  K_TYPICAL_SIZE = 502,
  K_THROUGHPUT = 503,
  K_LATENCY = 504,
  K_MAINT_WORK_INTERVAL = 505,
};

// --- Schema -------------------------------------------------------------

const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};

// A row made here takes its value from kInt and has no child rows. A new group keyword needs an
// id, a row, a place in its group's row array and a case in SetField; without that case it parses
// but changes nothing.
#define ZEL_KW(var, text, id) \
  const CdbSchemaKeyword var = {text, id, 1, 1, kInt, nullptr, CDBF_REPEAT, -1}
ZEL_KW(kGoaldocs, "goaldocs", K_GOALDOCS);
ZEL_KW(kFloor, "instances_floor", K_FLOOR);
ZEL_KW(kCeiling, "instances_ceiling", K_CEILING);
ZEL_KW(kMaxdocs, "maxdocs", K_MAXDOCS);
ZEL_KW(kReadOnly, "read_only", K_READ_ONLY);
ZEL_KW(kVerify, "verify_on_submit", K_VERIFY);
ZEL_KW(kErrBad, "error_on_bad_update", K_ERROR_BAD_UPDATE);
ZEL_KW(kKeepRev, "keep_revisions", K_KEEP_REVISIONS);
ZEL_KW(kEnableLock, "enable_locking", K_ENABLE_LOCKING);
ZEL_KW(kDisableLock, "disable_locking", K_DISABLE_LOCKING);
ZEL_KW(kMinparts, "minparts", K_MINPARTS);
ZEL_KW(kMaxparts, "maxparts", K_MAXPARTS);
ZEL_KW(kGoalparts, "goalparts", K_GOALPARTS);
ZEL_KW(kMergeParts, "merge_parts", K_MERGE_PARTS);
ZEL_KW(kDefrag, "defragment_parts", K_DEFRAGMENT);
ZEL_KW(kCompress, "compress_deleted_docs", K_COMPRESS);
ZEL_KW(kSpanning, "spanning_index", K_SPANNING);
ZEL_KW(kMergeFully, "merge_fully", K_MERGE_FULLY);
// The merge_ spellings share ids with minparts, maxparts and goalparts, so the two forms overwrite
// one another and the last one read wins. Warnings about adjusted counts print the merge_ spelling
// whichever one the file used.
ZEL_KW(kMergeMin, "merge_minparts", K_MINPARTS);
ZEL_KW(kMergeMax, "merge_maxparts", K_MAXPARTS);
ZEL_KW(kMergeGoal, "merge_goalparts", K_GOALPARTS);
ZEL_KW(kMergeMindocs, "merge_mindocs", K_MINDOCS);
ZEL_KW(kMergeMaxdocs, "merge_maxdocs", K_MAXDOCS);
ZEL_KW(kMergePartitions, "merge_partitions", K_MERGE_PARTS);
ZEL_KW(kDefragPartitions, "defragment_partitions", K_DEFRAGMENT);
ZEL_KW(kWorkInterval, "work_interval", K_WORK_INTERVAL);
ZEL_KW(kEstWork, "est_work_length", K_EST_WORK);
ZEL_KW(kHkInterval, "housekeeping_interval", K_HK_INTERVAL);
ZEL_KW(kMinDisk, "min_disk_free", K_MIN_DISK_FREE);
ZEL_KW(kMaintInterval, "maintenance_interval", K_MAINT_INTERVAL);
ZEL_KW(kDiskInterval, "disk_free_interval", K_DISK_FREE_INTERVAL);
ZEL_KW(kMaxNewDocs, "max_new_docs", K_MAX_NEW_DOCS);
ZEL_KW(kLockRetry, "lock_retry_count", K_LOCK_RETRY);
ZEL_KW(kGeneralRetry, "general_retry_count", K_GENERAL_RETRY);
ZEL_KW(kMaxNewWork, "max_new_work", K_MAX_NEW_WORK);
ZEL_KW(kHkAge, "housekeeping_age", K_HK_AGE);
ZEL_KW(kPermissions, "permissions", K_PERMISSIONS);
ZEL_KW(kMinLog, "min_log_size", K_MIN_LOG);
ZEL_KW(kMaxLog, "max_log_size", K_MAX_LOG);
ZEL_KW(kPartMax, "partition_max_size", K_PART_MAX_SIZE);
ZEL_KW(kTypical, "typical_document_size", K_TYPICAL_SIZE);
ZEL_KW(kThroughput, "document_throughput", K_THROUGHPUT);
ZEL_KW(kLatency, "document_latency", K_LATENCY);
ZEL_KW(kMaintWork, "maintenance_work_interval", K_MAINT_WORK_INTERVAL);
// Same text as the read_only row of a mode but another id: at the root it sets the collection's
// own flag, inside a mode it sets the mode's field.
ZEL_KW(kRootReadOnly, "read_only", K_ROOT_READ_ONLY);
#undef ZEL_KW

// The row arrays carry no length and end with nullptr, which must stay last when a row is added.
const CdbSchemaKeyword* const kIndexRows[] = {
    &kGoaldocs, &kFloor,      &kCeiling,     &kMaxdocs,  &kReadOnly, &kVerify,    &kErrBad,
    &kKeepRev,  &kEnableLock, &kDisableLock, &kMinparts, &kMaxparts, &kGoalparts, nullptr};
// The partition counts and maxdocs are listed here as well as in the index group. SetField treats
// maxdocs differently by group: it counts under index_policy and is ignored under optimize_policy.
const CdbSchemaKeyword* const kOptimizeRows[] = {
    &kMergeParts,   &kDefrag,       &kCompress,        &kSpanning,
    &kMergeFully,   &kMergeMin,     &kMergeMax,        &kMergeGoal,
    &kMergeMindocs, &kMergeMaxdocs, &kMergePartitions, &kDefragPartitions,
    &kMinparts,     &kMaxparts,     &kGoalparts,       &kMaxdocs,
    nullptr};
const CdbSchemaKeyword* const kWorkRows[] = {
    &kWorkInterval, &kEstWork,     &kHkInterval, &kMinDisk,      &kMaintInterval,
    &kDiskInterval, &kMaxNewDocs,  &kLockRetry,  &kGeneralRetry, &kMaxNewWork,
    &kHkAge,        &kPermissions, nullptr};
const CdbSchemaKeyword* const kLogRows[] = {&kMinLog, &kMaxLog, nullptr};

const CdbSchemaKeyword kIndex = {"index_policy", K_INDEX,    0,           0,
                                 nullptr,        kIndexRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kOptimize = {"optimize_policy", K_OPTIMIZE,    0,           0,
                                    nullptr,           kOptimizeRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kWork = {"work_policy", K_WORK, 0, 0, nullptr, kWorkRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword kLog = {"logfile_policy", K_LOGFILE, 0,           0,
                               nullptr,          kLogRows,  CDBF_REPEAT, -1};
const CdbSchemaKeyword kInherit = {"inherit", K_INHERIT, 1, 1, kStr, nullptr, CDBF_REPEAT, -1};
// Rows of null name include their children's rows in place.
const CdbSchemaKeyword kIndexAll = {nullptr, 0, 0, 0, nullptr, kIndexRows, 0, -1};
const CdbSchemaKeyword kOptimizeAll = {nullptr, 0, 0, 0, nullptr, kOptimizeRows, 0, -1};
const CdbSchemaKeyword kWorkAll = {nullptr, 0, 0, 0, nullptr, kWorkRows, 0, -1};
const CdbSchemaKeyword kLogAll = {nullptr, 0, 0, 0, nullptr, kLogRows, 0, -1};
// The four group rows accept the nested form and the four nameless rows accept the same keywords
// directly in the mode, so a keyword added to a group's array becomes valid in both places.
const CdbSchemaKeyword* const kModeRows[] = {&kIndex,   &kOptimize,  &kWork,     &kLog,
                                             &kInherit, &kPartMax,   &kTypical,  &kThroughput,
                                             &kLatency, &kMaintWork, &kIndexAll, &kOptimizeAll,
                                             &kWorkAll, &kLogAll,    nullptr};
const CdbSchemaKeyword kMode = {"mode", K_MODE, 1, 1, kStr, kModeRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword* const kPolicyRows[] = {&kMode, &kRootReadOnly, nullptr};
const CdbSchemaKeyword kPolicy = {"policy", K_POLICY, 0, 0, nullptr, kPolicyRows, 0, -1};
CdbSchema kSchema[] = {&kPolicy, nullptr};

// --- Built-in modes -------------------------------------------------------

PolicyMode GenericMode() {
  // The braces zero the whole structure, so fields not set below, such as read_only, spanning,
  // merge_fully, compress_deleted and permissions, start at 0 in GENERIC and in the modes derived
  // from it.
  PolicyMode m{};
  m.housekeeping_age = 600;
  m.instances_ceiling = 524288;
  m.instances_floor = 16384;
  m.goaldocs = 60000;
  m.maxdocs = ZEL_MAX_DOCS;
  m.merge_mindocs = 0;
  m.goalparts = 4;
  m.maxparts = 16;
  m.minparts = 2;
  m.work_interval = 30;
  m.est_work_length = 300;
  m.max_new_docs = 4000;
  m.lock_retry_count = 250;
  m.general_retry_count = 3;
  m.min_disk_free = 1000;
  m.disk_free_interval = 300;
  m.min_log_size = 500;
  m.max_log_size = 1000;
  m.max_new_work = 500;
  m.maintenance_interval = 28800;
  m.housekeeping_interval = 300;
  m.keep_revisions = 5;
  m.defragment = 1;
  m.merge_parts = 1;
  m.builtin = 1;
  m.typical_size = 2000;
  m.throughput = 60;
  m.latency = 200;
  return m;
}

// Several lines repeat the GENERIC values, for instance work_interval 30 and housekeeping_age 600.
// They pin the values here, so that a change to GENERIC does not move this mode.
void Zel10Deltas(PolicyMode* m) {
  m->goaldocs = ZEL_ZEL10_MAX_DOCS;
  m->maxdocs = ZEL_ZEL10_MAX_DOCS;
  m->max_new_docs = 4000;
  m->defragment = 0;
  m->spanning = 0;
  m->merge_parts = 1;
  m->work_interval = 30;
  m->housekeeping_interval = 300;
  m->housekeeping_age = 600;
  m->disk_free_interval = 120;
}

// BULKLOAD is derived from this mode without deltas of its own, so a change here alters both.
void FastSearchDeltas(PolicyMode* m) {
  m->goaldocs = ZEL_MAX_DOCS;
  m->maxdocs = ZEL_MAX_DOCS;
  m->max_new_docs = ZEL_MAX_DOCS;
  m->defragment = 1;
  m->spanning = 1;
  m->merge_parts = 1;
  m->merge_fully = 1;
  m->work_interval = 10;
  m->est_work_length = 2400;
  m->housekeeping_interval = 300;
  m->housekeeping_age = 600;
  m->disk_free_interval = 60;
}

// Built-in modes do not pass through zelParseMode: latency 60 and throughput 1000 derive nothing
// here and no clamp runs. The schedule and the partition counts must therefore agree as written,
// with minparts 4, goalparts 8 and maxparts 32 in rising order.
void NewsFeedIdxDeltas(PolicyMode* m) {
  m->goaldocs = 1000;
  m->maxdocs = 1000;
  m->max_new_docs = 1000;
  m->defragment = 0;
  m->spanning = 0;
  m->merge_parts = 1;
  m->work_interval = 10;
  m->est_work_length = 300;
  m->maxparts = 32;
  m->goalparts = 8;
  m->minparts = 4;
  m->housekeeping_interval = 150;
  m->housekeeping_age = 300;
  m->disk_free_interval = 60;
  m->throughput = 1000;
  m->latency = 60;
  m->maintenance_interval = -1;
}

void NewsFeedOptDeltas(PolicyMode* m) {
  m->merge_mindocs = 1000;
  m->work_interval = 300;
  m->merge_parts = 1;
  m->defragment = 1;
  m->spanning = 1;
  m->maxparts = 16;
  m->goalparts = 4;
  m->minparts = 2;
  m->disk_free_interval = 1200;
}

void ReadOnlyDeltas(PolicyMode* m) { m->read_only = 1; }
// DEFAULT has the GENERIC values but is not marked built-in, which is what lets a policy file
// define a mode of that name.
void DefaultDeltas(PolicyMode* m) { m->builtin = 0; }

// One built-in mode: a copy of the values of `base`, then changed by `deltas`, which may be null
// when the copy is enough.
struct BuiltinRow {
  const char* name;
  const char* base;  // null: the GENERIC column
  void (*deltas)(PolicyMode*);
};
// Order matters: a base is looked up among the modes already added, so a row must come after the
// row it names. BULKLOAD, for example, has to follow FASTSEARCH, or loading the modes fails.
const BuiltinRow kBuiltins[] = {
    {kZelModeGeneric, nullptr, nullptr},
    {kZelModeZel10, kZelModeGeneric, Zel10Deltas},
    {"FASTSEARCH", kZelModeGeneric, FastSearchDeltas},
    {"BULKLOAD", "FASTSEARCH", nullptr},
    {"NEWSFEEDIDX", kZelModeGeneric, NewsFeedIdxDeltas},
    {"NEWSFEEDOPT", kZelModeGeneric, NewsFeedOptDeltas},
    {kZelModeReadOnly, kZelModeGeneric, ReadOnlyDeltas},
    {kZelModeDefault, kZelModeGeneric, DefaultDeltas},
};

_GsvRec* CollGsv(ZelCollectionRec* coll) { return coll->session->engine->gsv; }

// Frees the name and the structure but does not unlink, so the mode must be out of the list, or
// not yet in it. The name goes first because it is reached through the mode.
void FreeMode(_GsvRec* gsv, PolicyMode* m) {
  if (!m) return;
  HEAP_free(gsv, gsv->heap0, m->name);
  HEAP_free(gsv, gsv->heap0, m);
}

// Copies everything but the name and the link.
void CopyValues(PolicyMode* to, const PolicyMode* from) {
  // Both pointers are saved because the structure copy overwrites them. Without this the target
  // would drop out of its place in the list and share a name with the source, which would then be
  // freed twice. The builtin flag is copied too, so callers reset it.
  PolicyMode* next = to->next;
  char* name = to->name;
  *to = *from;
  to->next = next;
  to->name = name;
}

// --- Filling one mode -----------------------------------------------------

// The partition counts given in the file, held aside until the clamps.
struct Held {
  bool has_min = false, has_max = false, has_goal = false;
  long min = 0, max = 0, goal = 0;
};

// Limits to the range of the 16-bit fields instead of wrapping: 70000 becomes 65535 and -1 becomes
// 0.
uint16_t U16(long v) { return uint16_t(std::clamp(v, 0L, 65535L)); }

void Adjusted(_GsvRec* gsv, const PolicyMode* m, const char* keyword, long value) {
  MSG_message(gsv, MC_WARNING, MN_ZEL_MODE_ADJUSTED, m->name, keyword, int(value));
}

long Value(_GsvRec* gsv, CdbKw* kw) { return long(CDB_get_argval(gsv, kw, 1)); }

// Sets the field of keyword `id`; partition counts go to `held`. The
// optimize group sets neither documents limits nor merge_fully.
void SetField(PolicyMode* m, Held* held, int id, long v, int group) {
  // Partition counts return here before the mode is touched, so ClampParts can still compare what
  // the file asked for with what the mode had from its base or from the sizing step.
  switch (id) {
    case K_MINPARTS:
      held->has_min = true;
      held->min = v;
      return;
    case K_MAXPARTS:
      held->has_max = true;
      held->max = v;
      return;
    case K_GOALPARTS:
      held->has_goal = true;
      held->goal = v;
      return;
    default:
      break;
  }
  if (group == K_OPTIMIZE && (id == K_MAXDOCS || id == K_MINDOCS || id == K_MERGE_FULLY))
    return;  // accepted by the grammar, read only when given directly
  switch (id) {
    case K_GOALDOCS:
      m->goaldocs = U16(v);
      break;
    case K_FLOOR:
      m->instances_floor = int32_t(v);
      break;
    case K_CEILING:
      m->instances_ceiling = int32_t(v);
      break;
    case K_MAXDOCS:
      m->maxdocs = U16(v);
      break;
    case K_MINDOCS:
      m->merge_mindocs = U16(v);
      break;
    case K_READ_ONLY:
      m->read_only = v != 0;
      break;
    case K_VERIFY:
      m->verify_on_submit = v != 0;
      break;
    case K_ERROR_BAD_UPDATE:
      m->error_on_bad_update = v != 0;
      break;
    case K_KEEP_REVISIONS:
      m->keep_revisions = U16(v);
      break;
    case K_DISABLE_LOCKING:
      // Unlike the switches around it, this one stores the number itself, limited to 16 bits, not
      // 0 or 1.
      m->disable_locking = U16(v);
      break;
    case K_MERGE_PARTS:
      m->merge_parts = v != 0;
      break;
    case K_DEFRAGMENT:
      m->defragment = v != 0;
      break;
    case K_COMPRESS:
      m->compress_deleted = v != 0;
      break;
    case K_SPANNING:
      m->spanning = v != 0;
      break;
    case K_MERGE_FULLY:
      m->merge_fully = v != 0;
      break;
    case K_WORK_INTERVAL:
      m->work_interval = int32_t(v);
      break;
    case K_EST_WORK:
      m->est_work_length = int32_t(v);
      break;
    case K_HK_INTERVAL:
      m->housekeeping_interval = int32_t(v);
      break;
    case K_MAINT_INTERVAL:
      m->maintenance_interval = int32_t(v);
      break;
    case K_MIN_DISK_FREE:
      m->min_disk_free = int32_t(v);
      break;
    case K_DISK_FREE_INTERVAL:
      m->disk_free_interval = int32_t(v);
      break;
    case K_MAX_NEW_DOCS:
      m->max_new_docs = U16(v);
      break;
    case K_LOCK_RETRY:
      m->lock_retry_count = U16(v);
      break;
    case K_GENERAL_RETRY:
      m->general_retry_count = U16(v);
      break;
    case K_MAX_NEW_WORK:
      m->max_new_work = int32_t(v);
      break;
    case K_HK_AGE:
      m->housekeeping_age = int32_t(v);
      break;
    case K_PERMISSIONS:
      m->permissions = int32_t(v);
      break;
    case K_MIN_LOG:
      m->min_log_size = int32_t(v);
      break;
    case K_MAX_LOG:
      m->max_log_size = int32_t(v);
      break;
    default:
      break;  // enable_locking sets nothing
  }
}

// Values the engine cannot run with are refused and the mode keeps what
// it had: a negative housekeeping age would delete superseded descriptors
// and merged partitions while searches still read them; a max_new_work of
// 0 or below would leave every submitted work waiting for ever; a
// creation mask taking the owner's own access would make files and
// folders the engine cannot read back.
bool Refused(_GsvRec* gsv, const PolicyMode* m, const char* path, int id, long v) {
  const char* keyword = nullptr;
  long kept = 0;
  switch (id) {
    case K_HK_AGE:
      if (v >= 0) return false;
      keyword = "housekeeping_age", kept = m->housekeeping_age;
      break;
    case K_MAX_NEW_WORK:  // no work file would ever be read
      if (v > 0) return false;
      keyword = "max_new_work", kept = m->max_new_work;
      break;
    case K_PERMISSIONS:  // a creation mask: the owner must keep read, write and search
      // The mask lists the permissions taken away: 077 passes since it leaves the owner's bits
      // alone, while 0277 is refused because it takes the owner's write permission.
      if (v >= 0 && v <= 0777 && (v & 0700) == 0) return false;
      keyword = "permissions", kept = m->permissions;
      break;
    default:
      return false;
  }
  MSG_message(gsv, MC_WARNING, MN_ZEL_MODE_REFUSED, m->name, path ? path : "", keyword, int(v),
              int(kept));
  return true;
}

// The bounds are exclusive, so the group keywords themselves (100, 200, 300, 400) and everything
// from "inherit" (500) up are left out; those are handled by the earlier steps.
bool IsGroupKeyword(int id) {
  return (id > K_INDEX && id < K_OPTIMIZE) || (id > K_OPTIMIZE && id < K_WORK) ||
         (id > K_WORK && id < K_LOGFILE) || (id > K_LOGFILE && id < K_INHERIT);
}

CdbKw* Child(_GsvRec* gsv, CdbKw* node, int id) { return CDB_get_childkw(gsv, node, id, 0); }

// Steps 1-4: inherit, partition size, typical size, throughput, latency.
// Sets *sched when throughput or latency was given, *sizing for step 6.
void ReadSizing(_GsvRec* gsv, ZelCollectionRec* coll, PolicyMode* m, CdbKw* node, bool* sched,
                bool* sizing) {
  if (CdbKw* k = Child(gsv, node, K_INHERIT)) {
    const char* from = CDB_get_argval_raw(gsv, k, 1);
    PolicyMode* base = nullptr;
    // The mode being filled is not in the list yet, so this finds built-in modes, modes defined
    // earlier in the file, or an earlier mode of the same name. A mode defined further down is not
    // found: a warning is given and the values of the base stay.
    if (from && ZelIdxFindMode(coll, from, &base, 0) == 0) {
      CopyValues(m, base);
      // CopyValues brought the source's flag along; left at 1 after inheriting from a built-in
      // mode, it would make later entries of this name be refused.
      m->builtin = 0;
    } else {
      MSG_message(gsv, MC_WARNING, MN_ZEL_MODE_INHERIT, from ? from : "");
    }
  }
  if (CdbKw* k = Child(gsv, node, K_PART_MAX_SIZE)) {
    long v = Value(gsv, k);
    if (v > ZEL_MAX_DOCS) {
      v = ZEL_MAX_DOCS;
      Adjusted(gsv, m, "partition_max_size", v);
    }
    // One size sets all three document limits, so new, target and largest partitions start out
    // equal until a group or direct keyword changes one of them.
    m->max_new_docs = m->goaldocs = m->maxdocs = U16(v);
  }
  if (CdbKw* k = Child(gsv, node, K_TYPICAL_SIZE)) {
    long v = Value(gsv, k);
    // A size of 0 counts as not given: the instance limits stay and no partition counts are
    // derived from it.
    if (v != 0) {
      m->typical_size = int32_t(v);
      m->instances_ceiling = 500000;
      // Ten instances per byte of typical size: 2000 gives a floor of 20000, under the fixed
      // ceiling of 500000.
      m->instances_floor = int32_t(v * 10);
      *sizing = true;
    }
  }
  // Throughput asks for both derivations, the schedule and the partition counts, while latency
  // below asks for the schedule alone. When just one is given, the other keeps the value inherited
  // or taken from the base.
  if (CdbKw* k = Child(gsv, node, K_THROUGHPUT)) {
    m->throughput = int32_t(Value(gsv, k));
    *sched = *sizing = true;
  }
  if (CdbKw* k = Child(gsv, node, K_LATENCY)) {
    long v = Value(gsv, k);
    if (v < 10) {
      v = 10;
      Adjusted(gsv, m, "document_latency", v);
    }
    m->latency = int32_t(v);
    *sched = true;
  }
}

// Step 5. The divisor is 1 for every throughput, 0 included (a
// throughput of 0 would otherwise divide by zero).
void ScheduleFromLatency(_GsvRec* gsv, PolicyMode* m) {
  const long d = 1;
  long latency = m->latency;
  // A third of the latency, at most 3000: the GENERIC latency of 200 gives 66.
  m->work_interval = int32_t(std::min(latency / 3, 3000 / d));
  // With the divisor at 1, a latency up to 60000 gives the age 900, and a larger one gives three
  // times itself: 70000 gives 210000.
  long age = 3 * latency > 180000 / d ? 3 * latency : std::min(180000 / d, 900L);
  // The whole-number division makes this true from an age of 723600, that is, a latency of 241200.
  // The latency then drops to 60000 and the age to 120, while work_interval stays at 3000. Unless
  // the file sets other values, Clamp later finds 120 below twice 3000 and raises the age to 9000.
  if (d * age / 3600 > 200) {
    if (latency > 120) {
      latency = std::max(180000 / (3 * d), 40L);
      m->latency = int32_t(latency);
      Adjusted(gsv, m, "document_latency", latency);
    }
    age = std::min(3 * latency, 120L);
  }
  m->housekeeping_age = int32_t(age);
  m->housekeeping_interval = int32_t(age / 2);
}

// Step 6.
void PartsFromSizing(PolicyMode* m) {
  // zelLog2 returns 0 for anything below 2, so the divisor is at least 1, also for sizes under
  // 8192. Throughput 60 with size 2000 gives 4 * 5 / 1 = 20; with size 16384 it gives 20 / 3 = 6.
  long q = 4L * zelLog2(m->throughput) / (1 + zelLog2(long(m->typical_size) / 4096));
  // At least 8, and made even by clearing the lowest bit, so the 6 of the larger size becomes 8.
  long maxparts = std::max(q, 8L) & ~1L;
  m->maxparts = U16(maxparts);
  // A quarter of maxparts, at least 4 and even: 20 gives 5 and then 4, and 36 gives 9 and then 8.
  m->goalparts = U16(std::max(maxparts / 4, 4L) & ~1L);
}

// Settles minparts first, then maxparts, then the goal, so that minparts <= goalparts <= maxparts
// can be restored with the goal having the last word. A count missing from the file is moved to
// suit one that is given.
void ClampParts(_GsvRec* gsv, PolicyMode* m, const Held& h) {
  if (h.has_min) {
    long min = h.min;
    // Both given but crossed: maxparts is believed. With minparts 10 and maxparts 6, minparts
    // becomes 2, not 6.
    if (h.has_max && min > h.max) {
      min = std::min(h.max, 2L);
      Adjusted(gsv, m, "merge_minparts", min);
    } else if (!h.has_max && min > m->maxparts) {
      // With minparts alone above the mode's maxparts, the maximum gives way: 20 against 16 raises
      // maxparts to 40, and the goal of 4 is lifted to 20 further down.
      m->maxparts = U16(2 * min);
      Adjusted(gsv, m, "merge_maxparts", m->maxparts);
    }
    m->minparts = U16(min);
  }
  if (h.has_max) {
    long max = h.max;
    if (max > ZEL_MAX_PARTS) {
      max = ZEL_MAX_PARTS;
      Adjusted(gsv, m, "merge_maxparts", max);
    }
    // Here the mode's own minparts gives way to a given maxparts: 2 against a maximum of 1 becomes
    // 1.
    if (!h.has_min && m->minparts > max) {
      m->minparts = U16(std::min(max, 2L));
      Adjusted(gsv, m, "merge_minparts", m->minparts);
    }
    m->maxparts = U16(max);
    // maxparts 0 switches merging off altogether. It runs after Clamp has let merge_fully turn
    // merge_parts on, so the 0 wins over both switches.
    if (max == 0) m->merge_parts = m->merge_fully = 0;
  }
  if (!h.has_goal) {
    // Without a given goal, the mode's goal is pulled into the range: GENERIC with maxparts 3 has
    // its goal lowered from 4 to 3.
    if (m->goalparts > m->maxparts) {
      m->goalparts = m->maxparts;
      Adjusted(gsv, m, "merge_goalparts", m->goalparts);
    }
    if (m->goalparts < m->minparts) {
      m->goalparts = m->minparts;
      Adjusted(gsv, m, "merge_goalparts", m->goalparts);
    }
  } else {
    // A given goal raises maxparts past the 64 cap: kept as files rely
    // on it.
    uint16_t goal = U16(h.goal);
    if (m->maxparts < goal) {
      m->maxparts = goal;
      Adjusted(gsv, m, "merge_maxparts", goal);
    }
    // A given goal also wins over a given minparts: with minparts 6 and goal 4, minparts becomes
    // 4.
    if (m->minparts > goal) {
      m->minparts = goal;
      Adjusted(gsv, m, "merge_minparts", goal);
    }
    m->goalparts = goal;
  }
}

// Step 10.
void Clamp(_GsvRec* gsv, ZelCollectionRec* coll, PolicyMode* m, const Held& h) {
  // Merging fully makes no sense with merging off, so the stronger switch turns the other on. This
  // must come before ClampParts, which may clear both.
  if (m->merge_fully && !m->merge_parts) {
    m->merge_parts = 1;
    Adjusted(gsv, m, "merge_parts", 1);
  }
  ClampParts(gsv, m, h);
  if (m->maxdocs > ZEL_MAX_DOCS) {
    m->maxdocs = ZEL_MAX_DOCS;
    Adjusted(gsv, m, "maxdocs", m->maxdocs);
  }
  // Lowered without a warning: a file that sets just maxdocs 1000 over GENERIC also brings
  // goaldocs down from 60000 to 1000.
  m->goaldocs = std::min(m->goaldocs, m->maxdocs);
  m->max_new_docs = std::min<uint16_t>(m->max_new_docs, ZEL_MAX_DOCS);
  m->max_new_work = std::min(m->max_new_work, 4000);
  // The values 0 and -1 are left out of the comparison below, so neither is replaced by a computed
  // age.
  auto set = [](int32_t v) { return v != 0 && v != -1; };
  // Keeps the housekeeping age at two work intervals or more. A work_interval of 400 with age 600
  // is below 800, so the age becomes 1200. The sums are done in 64 bits so that the test itself
  // cannot overflow.
  if (set(m->work_interval) && set(m->housekeeping_age) &&
      int64_t(m->housekeeping_age) < 2 * int64_t(m->work_interval)) {
    // Three long work intervals may pass the 32-bit range: the longest
    // age then, never one that wraps below zero.
    m->housekeeping_age = int32_t(std::min<int64_t>(3 * int64_t(m->work_interval), INT32_MAX));
    Adjusted(gsv, m, "housekeeping_age", m->housekeeping_age);
  }
  // Done last, so neither a keyword nor an inherited mode can lift these limits for such a
  // collection, whichever mode it uses.
  if (coll->access == ZEL_ACCESS_ZEL10) {
    m->maxdocs = std::min<uint16_t>(m->maxdocs, ZEL_ZEL10_MAX_DOCS);
    m->goaldocs = std::min<uint16_t>(m->goaldocs, ZEL_ZEL10_MAX_DOCS);
    m->defragment = m->compress_deleted = m->spanning = 0;
  }
}

// Fills a mode that already holds the values of its base. The order of the calls is the order of
// precedence, and the mode must not be in the list yet. Refused and adjusted values give warnings,
// not a failure.
int zelParseMode(_GsvRec* gsv, ZelCollectionRec* coll, PolicyMode* m, CdbKw* node,
                 const char* path) {
  bool sched = false, sizing = false;
  ReadSizing(gsv, coll, m, node, &sched, &sizing);
  if (sched) ScheduleFromLatency(gsv, m);
  if (sizing) PartsFromSizing(m);
  if (CdbKw* k = Child(gsv, node, K_MAINT_WORK_INTERVAL))
    m->maintenance_interval = int32_t(Value(gsv, k));
  // Shared by both passes below, so a partition count given directly replaces one given in a
  // group, and ClampParts sees one final set.
  Held held;
  for (CdbKw* g = node->child; g; g = g->next) {  // step 8: groups
    if (!(g->flags & CDBKW_PARSED)) continue;
    // Direct keywords and sizing keywords are siblings of the groups in this list; they are
    // skipped here so that the second pass can apply direct keywords over the groups, wherever
    // they stand in the file.
    if (g->id != K_INDEX && g->id != K_OPTIMIZE && g->id != K_WORK && g->id != K_LOGFILE) continue;
    for (CdbKw* k = g->child; k; k = k->next)
      if ((k->flags & CDBKW_PARSED) && !Refused(gsv, m, path, k->id, Value(gsv, k)))
        SetField(m, &held, k->id, Value(gsv, k), g->id);
  }
  for (CdbKw* k = node->child; k; k = k->next)  // step 9: direct keywords
    if ((k->flags & CDBKW_PARSED) && IsGroupKeyword(k->id) &&
        !Refused(gsv, m, path, k->id, Value(gsv, k)))
      SetField(m, &held, k->id, Value(gsv, k), 0);
  Clamp(gsv, coll, m, held);
  return 0;
}

// Picks by access kind the mode that the file's modes start from. Access kinds other than the two
// named fall back to the read-only mode, so modes defined there have read_only set unless the file
// changes it.
const char* BaseModeName(const ZelCollectionRec* coll) {
  if (coll->access == ZEL_ACCESS_PLAIN) return kZelModeGeneric;
  if (coll->access == ZEL_ACCESS_ZEL10) return kZelModeZel10;
  return kZelModeReadOnly;
}

// One "mode" entry of the file: refused when it names a built-in mode,
// else made from `base`, filled and added. 0 / -2.
int ReadModeEntry(_GsvRec* gsv, ZelCollectionRec* coll, const PolicyMode* base, CdbKw* entry,
                  const char* path) {
  const char* name = CDB_get_argval_raw(gsv, entry, 1);
  if (!name) name = "";
  PolicyMode* old = nullptr;
  // The name is compared without regard to case. Redefining a mode that is not built-in passes:
  // the new one is added in front of the old, which stays in the list.
  if (ZelIdxFindMode(coll, name, &old, 0) == 0 && old->builtin) {
    MSG_message(gsv, MC_WARNING, MN_ZEL_MODE_BUILTIN, name);
    // Success, so that the remaining entries of the file are still read.
    return 0;
  }
  PolicyMode* m = nullptr;
  if (zelIdxMkNewMode(coll, base, &m, name) < 0) return MSG_FAIL;
  m->next = nullptr;
  // zelIdxMkNewMode marks every new mode built-in; the flag is cleared here so that a later entry
  // may redefine this one.
  m->builtin = 0;
  if (zelParseMode(gsv, coll, m, entry, path) < 0) {
    // The mode is not in the list yet, so nobody else would free it.
    FreeMode(gsv, m);
    return MSG_FAIL;
  }
  ZelIdxAddMode(coll, m);
  return 0;
}

}  // namespace

// Whole part of the base-2 logarithm, by repeated halving: 60 gives 5 and 1000 gives 9. Zero, one
// and negative numbers give 0, which PartsFromSizing relies on.
int zelLog2(long n) {
  int k = 0;
  while (n >= 2) {
    n /= 2;
    ++k;
  }
  return k;
}

// Makes a mode with its own copy of the name and the values of `base`. It is not linked into the
// list: the caller adds it, after which ZelIdxFreeModes releases it, or frees it itself.
int zelIdxMkNewMode(ZelCollectionRec* coll, const PolicyMode* base, PolicyMode** out,
                    const char* name) {
  _GsvRec* gsv = CollGsv(coll);
  *out = nullptr;
  auto* m = static_cast<PolicyMode*>(HEAP_alloc(gsv, gsv->heap0, sizeof(PolicyMode), kColour));
  char* copy = m ? HEAP_strcpy(gsv, gsv->heap0, name, kColour) : nullptr;
  if (!copy) {
    if (m) HEAP_free(gsv, gsv->heap0, m);
    MSG_message(gsv, MC_ERROR, MN_ZEL_MODE_NOMEM, name ? name : "");
    return MSG_FAIL;
  }
  if (base) *m = *base;
  // Must follow the structure copy, which brought in the base's name pointer. The link was copied
  // as well and still points at the base's successor, so callers clear it before going on.
  m->name = copy;
  m->builtin = 1;
  *out = m;
  return 0;
}

// Adds at the head, so of two modes with the same name the newer one is found first. The list owns
// the mode from here on.
void ZelIdxAddMode(ZelCollectionRec* coll, PolicyMode* mode) {
  mode->next = coll->modes;
  coll->modes = mode;
}

// Returns the first mode whose name matches without regard to case. A null name matches nothing,
// and *out is null on failure; `report` decides whether the miss is an error shown to the user.
int ZelIdxFindMode(ZelCollectionRec* coll, const char* name, PolicyMode** out, int report) {
  *out = nullptr;
  for (PolicyMode* m = coll->modes; m && name; m = m->next) {
    if (strcasecmp(m->name, name) == 0) {
      *out = m;
      return 0;
    }
  }
  if (report) MSG_message(CollGsv(coll), MC_ERROR, MN_ZEL_MODE_UNKNOWN, name ? name : "");
  return MSG_FAIL;
}

void ZelIdxFreeModes(ZelCollectionRec* coll) {
  _GsvRec* gsv = CollGsv(coll);
  while (PolicyMode* m = coll->modes) {
    // The head moves on before the mode is freed, since its link is gone afterwards.
    coll->modes = m->next;
    FreeMode(gsv, m);
  }
  // This pointed at one of the freed modes.
  coll->mode = nullptr;
}

int ZelIdxInitBuiltinModes(ZelCollectionRec* coll) {
  const PolicyMode generic = GenericMode();
  for (const BuiltinRow& row : kBuiltins) {
    // The first row, GENERIC, has no base in the list, so it is copied from the local values;
    // later rows replace this pointer with the mode they name.
    const PolicyMode* base = &generic;
    PolicyMode* found = nullptr;
    if (row.base && ZelIdxFindMode(coll, row.base, &found, 1) == 0)
      base = found;
    else if (row.base)
      return MSG_FAIL;
    PolicyMode* m = nullptr;
    if (zelIdxMkNewMode(coll, base, &m, row.name) < 0) return MSG_FAIL;
    m->next = nullptr;
    if (row.deltas) row.deltas(m);
    ZelIdxAddMode(coll, m);
    // One row has no base, so GENERIC becomes the collection's current mode here.
    if (!row.base) coll->mode = m;
  }
  // For this access kind DEFAULT takes over the other mode's values in place. Being in the list
  // already, it keeps its name and link, and its builtin flag has to be cleared again after the
  // copy.
  if (coll->access == ZEL_ACCESS_ZEL10) {
    PolicyMode *def = nullptr, *zel10 = nullptr;
    ZelIdxFindMode(coll, kZelModeDefault, &def, 0);
    ZelIdxFindMode(coll, kZelModeZel10, &zel10, 0);
    CopyValues(def, zel10);
    def->builtin = 0;
  }
  return 0;
}

int ZelPolicyParse(ZelCollectionRec* coll, const char* path) {
  _GsvRec* gsv = CollGsv(coll);
  CDB* cdb = nullptr;
  CdbKw* root = nullptr;
  if (CDB_readparse(gsv, &cdb, path, 0, kSchema, &root, "policy") < 0 || !root) {
    // A failed parse may still have produced a database, which has to be released.
    if (cdb) CDB_destroy(gsv, cdb);
    MSG_message(gsv, MC_ERROR, MN_ZEL_POLICY_SYNTAX, path);
    return MSG_FAIL;
  }
  PolicyMode* base = nullptr;
  // Looked up once, so modes of the file all start from the same base and not from one another,
  // unless they say "inherit".
  int rc = ZelIdxFindMode(coll, BaseModeName(coll), &base, 1);
  // Stops at the first failure, leaving the modes added so far. A read_only entry at the root is
  // OR-ed into the collection, so it can set the flag, but a later 0 does not clear it.
  for (CdbKw* c = root->child; rc == 0 && c; c = c->next) {
    if (!(c->flags & CDBKW_PARSED)) continue;
    if (c->id == K_MODE)
      rc = ReadModeEntry(gsv, coll, base, c, path);
    else if (c->id == K_ROOT_READ_ONLY)
      coll->read_only |= Value(gsv, c) != 0;
  }
  // Freed after the loop because keyword values and names are read from its tree; the modes hold
  // their own copies of their names.
  CDB_destroy(gsv, cdb);
  return rc;
}

int ZelIdxLoadModes(ZelCollectionRec* coll) {
  if (ZelIdxInitBuiltinModes(coll) < 0) return MSG_FAIL;
  // Without a directory there is no policy file to look for, and the built-in modes are enough.
  if (!coll->path) return 0;
  _GsvRec* gsv = CollGsv(coll);
  std::string path = std::string(coll->path) + "/style/style.plc";
  // A missing file is normal. A failing one is reported, but the collection still loads with the
  // built-in modes and those read before the error.
  if (IO_isfile(gsv, path.c_str()) && ZelPolicyParse(coll, path.c_str()) < 0)
    MSG_message(gsv, MC_ERROR, MN_ZEL_POLICY_FAILED, coll->path);
  return 0;
}
