// Collection services of the interface layer: policy modes, the
// activation state and its stop file, the field schema, and the test
// whether a partition is optimised.
//
// Policy modes: every open collection keeps a list of named modes (newest
// first, so a later mode of the same name hides an earlier one) and points
// at its current mode. Eight modes are built in (ZelIdxInitBuiltinModes,
// fixed order); a collection may add its own in "<coll>/style/style.plc",
// a file in the configuration language with the root keyword "policy".
// Mode names are matched without regard to case. The 16-bit fields keep
// their width so that the clamps (65520 documents, 64 partitions) hold.
//
// Activation: state 0 active, 1 down, 2 repair. The stop file
// "<coll>/collectn.stp" holds exactly "DOWN\n" or "REPAIR\n"; no file means
// active. The collection keeps the stop file's modification time (in
// nanoseconds) and size, so that a rewrite within the same second is
// still seen.
#ifndef ZEL_ENGINE_API_ZELIDX_H
#define ZEL_ENGINE_API_ZELIDX_H

#include <cstdint>

#include "engine/base/drivers/zelsvc.h"

struct VDB;

// One policy mode. Fields in the order of the mode table.
struct PolicyMode {
  PolicyMode* next;
  char* name;
  int32_t housekeeping_age;
  int32_t instances_ceiling;
  int32_t instances_floor;
  uint16_t goaldocs;
  uint16_t maxdocs;
  uint16_t merge_mindocs;
  uint16_t goalparts;
  uint16_t maxparts;
  uint16_t minparts;
  int32_t work_interval;
  int32_t est_work_length;
  uint16_t max_new_docs;
  uint16_t lock_retry_count;
  uint16_t general_retry_count;
  uint16_t disable_locking;
  int32_t min_disk_free;
  int32_t disk_free_interval;
  int32_t min_log_size;
  int32_t max_log_size;
  int32_t max_new_work;
  int32_t maintenance_interval;  // -1: never
  int32_t permissions;
  uint8_t verify_on_submit;
  int32_t housekeeping_interval;
  uint8_t error_on_bad_update;
  uint8_t read_only;
  uint16_t keep_revisions;
  uint8_t defragment;
  uint8_t compress_deleted;
  uint8_t spanning;
  uint8_t merge_parts;
  uint8_t merge_fully;
  uint8_t builtin;
  int32_t typical_size;
  int32_t throughput;
  int32_t latency;
};

enum : int {
  ZEL_ACCESS_PLAIN = 1,  // an ordinary collection directory
  ZEL_ACCESS_ZEL10 = 5,  // a collection in the older "zel10" format
};
enum : int { ZEL_STATE_ACTIVE = 0, ZEL_STATE_DOWN = 1, ZEL_STATE_REPAIR = 2 };
enum : uint16_t { ZEL_MAX_DOCS = 65520, ZEL_ZEL10_MAX_DOCS = 16380 };
enum : int { ZEL_MAX_PARTS = 64 };

inline constexpr char kZelModeGeneric[] = "GENERIC";
inline constexpr char kZelModeZel10[] = "_ZEL10COMPAT";
inline constexpr char kZelModeDefault[] = "DEFAULT";
inline constexpr char kZelModeReadOnly[] = "READONLY";
inline constexpr char kZelStopFile[] = "collectn.stp";

// --- Policy modes -----------------------------------------------------------

// Builds the eight built-in modes, adds each to the list and makes GENERIC
// current; for a collection of access mode 5 DEFAULT then takes the values
// of _ZEL10COMPAT (keeping its name, link and built-in 0). 0, or -2 when
// memory runs out.
int ZelIdxInitBuiltinModes(ZelCollectionRec* coll);
// A new mode, a whole copy of `base` when given, with its own name and
// built-in 1. 0, or -2 (message -26624) and *out null.
int zelIdxMkNewMode(ZelCollectionRec* coll, const PolicyMode* base, PolicyMode** out,
                    const char* name);
// Pushes `mode` at the head of the collection's list.
void ZelIdxAddMode(ZelCollectionRec* coll, PolicyMode* mode);
// The first mode named `name` (any case): 0, or -2 (with `report`, message
// -26603 with the name).
int ZelIdxFindMode(ZelCollectionRec* coll, const char* name, PolicyMode** out, int report);
// Frees every mode of the collection; the list and current mode become
// null.
void ZelIdxFreeModes(ZelCollectionRec* coll);
// Reads the policy file `path` into the collection's list. 0 or -2 (a
// file that does not parse reports -26618).
int ZelPolicyParse(ZelCollectionRec* coll, const char* path);
// The collection-open step: the built-in modes, then "<path>/style/
// style.plc" when present; a policy file that fails reports -26622 with
// the collection path and leaves the built-in modes in force. 0, or -2
// when the built-in modes cannot be made.
int ZelIdxLoadModes(ZelCollectionRec* coll);
// The number of times n can be halved before it drops below 2.
int zelLog2(long n);

// --- Activation state -------------------------------------------------------

// how 2: repair, else down. Writes the stop file and reports the change.
// 0, or -2 (message -26596) when the stop file cannot be written.
int ZelIdxDeactivate(ZelCollectionRec* coll, int how);
// Deletes the stop file (when present) and reports the change. 0 / -2.
int ZelIdxActivate(ZelCollectionRec* coll);
// Recomputes the state from the directories and the stop file and
// returns it (a change reports -26592 for down and repair, and the
// state-change report).
int ZelIdxCheckActivated(ZelCollectionRec* coll);
// Sends the state-change report to the collection's status callback when
// its mask has bit 0x2.
int ZelIdxMakeStateChangeCB(ZelCollectionRec* coll);
// Removes the collection's documents from the session's open searches.
int ZelIdxGoAway(ZelCollectionRec* coll, int drop);

// The state-change report.
struct _ZelCollectionStateCBArg {
  ZelRecHeader h;
  void* appdata;
  ZelCollectionRec* collection;
  uint8_t kind;  // 2
  int32_t code;  // ZEL_COLL_ONLINE, ZEL_COLL_DOWN or ZEL_COLL_REPAIR
};
enum : uint32_t { ZEL_COLL_REPORT_STATE = 0x2 };

// --- Field schema -----------------------------------------------------------

enum : uint8_t { ZEL_SCHEMA_DOCS = 1, ZEL_SCHEMA_PDD = 2 };
struct SchemaField {
  const char* name;
  int32_t type;    // 1..6
  uint8_t source;  // ZEL_SCHEMA_DOCS or ZEL_SCHEMA_PDD
  int32_t width;
  int32_t flag;  // 11 or 10
};
// One field of the partition descriptor's own list.
struct ZelPddField {
  const char* name;
  int32_t kind;  // 1 text, 2 date
  int32_t width;
  uint32_t flags;  // bit 0: shown as key
};
// Loads the schema from the documents table `docs` (may be null) and the
// descriptor's fields. 0, or -2 on memory or an unknown field type (the
// collection keeps no schema then).
int ZelIdxSchemaLoad(ZelCollectionRec* coll, VDB* docs, const ZelPddField* pdd, int npdd);
void ZelIdxSchemaFree(ZelCollectionRec* coll);

// --- Partitions -------------------------------------------------------------

// 1 when the partition's "ddd" and "did" containers are both optimised, 0
// when not, -2 on failure.
int ZelIdxPartIsOptimized(ZelCollectionRec* coll, long partition);
// Opens the partition database at `path` and renames it. 0 / -2.
int ZelIdxPartRename(_GsvRec* gsv, const char* path, const char* new_name);

#endif  // ZEL_ENGINE_API_ZELIDX_H
