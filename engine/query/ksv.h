// Kernel services of a session: the record that starts and stops the
// query and retrieval layer of one kernel record, and the interface lock.
//
// The record (KsvRec) lives in a state slot of the kernel record from
// KsvInit to KsvDestroy. It keeps a stack of at most KSV_MAX_DESTROY
// shutdown functions (run in reverse order, once), three caller values
// (items 0-2), the status (item 4: -2 after a failed start) and the
// interface lock (item 5), which serialises result-list loads against
// readers.
//
// States: not started -> started (KsvInit) -> services started (first
// KsvSvcInit for a service other than KSV_SVC_PLAIN) -> shut down (last
// KsvSvcDestroy, or KsvDestroy, or the kernel record's end).
#ifndef ZEL_ENGINE_QUERY_KSV_H
#define ZEL_ENGINE_QUERY_KSV_H

#include <cstdint>

#include "engine/base/config/cdb.h"

struct _GsvRec;

constexpr int KSV_MAX_DESTROY = 8;
constexpr int KSV_SVC_PLAIN = 9;  // a service that starts nothing
enum KsvItem : int {
  KSV_I_USER0 = 0,
  KSV_I_USER1 = 1,
  KSV_I_USER2 = 2,
  KSV_I_STATUS = 4,
  KSV_I_LOCK = 5
};

typedef void (*KsvDstFn)(_GsvRec* gsv);

// The engine preferences (one value each) and the names the engine reads.
extern CdbSchema prefs_kernel[];
constexpr char KSV_P_PART_INDEX[] = "part_index";
constexpr char KSV_P_SYS_CARDAS[] = "sys_cardas";
constexpr char KSV_P_USR_CARDAS[] = "usr_cardas";
constexpr char KSV_P_PART_LIST[] = "_part_list";
constexpr char KSV_P_RETRIEVAL[] = "_retrieval";
constexpr char KSV_P_PART_NAMES[] = "???";  // partitions opened by name (blanks/commas between)
constexpr char KSV_P_PARSER_CFG[] = "_bplus_parser_cfg";
// Carda-index flags of the session's partition package: open the system
// carda indexes, make the user ones.
constexpr uint8_t KSV_PART_XID_FLAGS = 0x12;
// Parses the engine preferences, then the foundation's (UTL_PREF_refresh):
// 0, 1 (a value could not be applied), -2.
int PREF_refresh(_GsvRec* gsv);
// A preference's value: 0 / null when unset or not parsed.
long KsvPrefInt(_GsvRec* gsv, const char* name);
const char* KsvPrefText(_GsvRec* gsv, const char* name);

// Makes the record once; reads `prefs` (a preference file) when given.
// 0 / -2.
int KsvInit(_GsvRec* gsv, const char* prefs = nullptr);
// Counts a user of `service`; the first service other than
// KSV_SVC_PLAIN starts the retrieval services, in this order, pushing each
// shutdown: document fields, document lists, searches, the assist package
// (when "part_index" names a partition descriptor), the partition package
// ("part_index", "_part_list", KSV_PART_XID_FLAGS). 0, or -2 with status
// -2 and every service shut down.
int KsvSvcInit(_GsvRec* gsv, int service);
// One user less; the last shuts the services down.
void KsvSvcDestroy(_GsvRec* gsv);
// Runs the shutdown functions once and frees the record.
void KsvDestroy(_GsvRec* gsv);
// Pushes a shutdown function: 0, or -2 when the stack is full.
int KsvPushDstFnc(_GsvRec* gsv, KsvDstFn fn);
// Locks (1) or unlocks (0) the interface lock when one is set.
void KsvLockUI(_GsvRec* gsv, int on);
int KsvSetInfo(_GsvRec* gsv, int item, intptr_t value);
int KsvGetInfo(_GsvRec* gsv, int item, intptr_t* out);
// Frees parser settings made with new and filled by PREF_qparser: the
// default-field copy (on the default heap), then the record. Null is
// ignored.
struct PqParserCfg;
void PREF_qparser_free(_GsvRec* gsv, PqParserCfg* cfg);
// The operator code of `text` (TpOp_byname); 0 after a message naming the
// text when it is no operator.
uint32_t myTpOp_byname(_GsvRec* gsv, const char* text);
// Registers the package (the query layer's list calls it).
void KSV_register();

#endif  // ZEL_ENGINE_QUERY_KSV_H
