// Kernel services of a session (see ksv.h). A ninth shutdown function is
// refused with a message rather than written past the stack.
//
// The engine preferences (prefs_kernel) are one value each: file names
// for the databases, a number for "_retrieval", and texts for the rest
// (their readers decide what a value means; a switch counts when set). The
// parser settings are read apart by PREF_qparser from their own section.
#include "engine/query/ksv.h"

#include <cstring>
#include <new>
#include <string>

#include "engine/base/config/pref.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/locks/locks.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/index/part.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/pq.h"
#include "engine/query/pret.h"
#include "engine/query/tpop.h"

namespace {

// Holds the per-session record that ties the query layer's start and stop together. KsvInit puts a
// KsvRec in the kernel record's state slot, loads the preferences and starts the carda package.
// The first KsvSvcInit for a real service then runs start_services. Each started part pushes a
// shutdown function on the record's stack, and run_shutdown unwinds that stack after a failed
// start or from KsvDestroy. KSV_register must run before the rest, since it obtains the slot that
// ksv() reads.
const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kFname[] = {{CDBT_STR, 1, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};

// Gives every preference the same one-value shape, so that entries differ only in name and value
// descriptor. The results are stored in named objects because prefs_kernel keeps their addresses.
constexpr CdbSchemaKeyword kw(const char* name, const CdbValueDesc* vals) {
  return {name, 0, 1, 1, vals, nullptr, CDBF_KEEP, 0};
}
const CdbSchemaKeyword kPartIndex = kw(KSV_P_PART_INDEX, kFname);
const CdbSchemaKeyword kDisearch = kw("_disearch", kStr);
const CdbSchemaKeyword kOptimize = kw("_optimize", kStr);
const CdbSchemaKeyword kSysCardas = kw(KSV_P_SYS_CARDAS, kFname);
const CdbSchemaKeyword kUsrCardas = kw(KSV_P_USR_CARDAS, kFname);
const CdbSchemaKeyword kSysIndex = kw("_sys_cardas_index", kStr);
const CdbSchemaKeyword kUsrIndex = kw("_usr_cardas_index", kStr);
const CdbSchemaKeyword kAltIndex = kw("_alt_cardas_index", kStr);
const CdbSchemaKeyword kThesaurus = kw("thesaurus", kFname);
const CdbSchemaKeyword kAssistWords = kw("_assist_words", kStr);
const CdbSchemaKeyword kAssistSuggest = kw("_assist_suggest", kStr);
const CdbSchemaKeyword kAssistChoices = kw("_assist_choices", kStr);
const CdbSchemaKeyword kAssistTypo = kw("_assist_typo", kStr);
const CdbSchemaKeyword kPartList = kw(KSV_P_PART_LIST, kStr);
const CdbSchemaKeyword kUninvert = kw("_uninvert", kStr);
const CdbSchemaKeyword kRetrieval = kw(KSV_P_RETRIEVAL, kInt);
const CdbSchemaKeyword kPartSource = kw("part_source", kStr);
const CdbSchemaKeyword kPartNames = kw(KSV_P_PART_NAMES, kStr);
const CdbSchemaKeyword kParserCfg = kw(KSV_P_PARSER_CFG, kStr);

struct KsvRec {
  int ndst = 0;
  KsvDstFn dst[KSV_MAX_DESTROY] = {};
  intptr_t user[3] = {};
  int status = 0;
  Mutex* lock = nullptr;
  bool ending = false;
  bool started = false;
  int users = 0;
  uint32_t services = 0;
};

int g_slot = -1;

KsvRec* ksv(_GsvRec* gsv) { return static_cast<KsvRec*>(UTL_state(gsv, g_slot)); }

void ksv_stop(_GsvRec* gsv) { KsvDestroy(gsv); }

// Pops each entry before calling it, so a function that comes back here cannot be run twice. With
// ndst 3 the order is dst[2], dst[1], dst[0]. Clearing started lets a later KsvSvcInit try again.
void run_shutdown(_GsvRec* gsv, KsvRec* k) {
  while (k->ndst > 0) k->dst[--k->ndst](gsv);
  k->started = false;
}

void stop_assist(_GsvRec* gsv) { AssistPkgDestroy(gsv); }
void stop_lists(_GsvRec* gsv) { DlstPkgDestroy(gsv); }
void stop_parts(_GsvRec* gsv) { PartPkgDestroy(gsv); }

// The partition names of `text` (separated by blanks or commas) as the
// partition package's explicit list: each name NUL-ended, then an empty
// name. Empty when there are none.
std::string name_list(const char* text) {
  std::string out;
  // "a, b" becomes a NUL b NUL NUL: strcspn finds one byte, strspn skips the comma and the blank,
  // then b follows. Leading separators give n = 0 and add no name, so an empty name can only be
  // the end mark.
  for (const char* p = text; p && *p;) {
    size_t n = std::strcspn(p, " \t,");
    if (n) out.append(p, n).push_back('\0');
    p += n;
    p += std::strspn(p, " \t,");
  }
  if (!out.empty()) out.push_back('\0');
  return out;
}

// The retrieval services, in order, each pushing its shutdown: document
// fields (started with the index layer), document lists, searches, the
// assist package (with a partition descriptor), partitions.
int start_services(_GsvRec* gsv) {
  if (KsvPushDstFnc(gsv, DfldPkgDestroy) < 0) return MSG_FAIL;
  if (!DlstLookup(gsv, DLST_T_GENERIC) && DlstSrvPkgInit(gsv) < 0) return MSG_FAIL;
  if (KsvPushDstFnc(gsv, stop_lists) < 0 || KsvPushDstFnc(gsv, PretPkgDestroy) < 0) return MSG_FAIL;
  const char* pdd = KsvPrefText(gsv, KSV_P_PART_INDEX);
  if (pdd) {
    if (AssistPkgInit(gsv, pdd) < 0) return MSG_FAIL;
    if (KsvPushDstFnc(gsv, stop_assist) < 0) return MSG_FAIL;
  }
  // a.list points into this string, so it must stay alive across PartPkgInit and is gone once this
  // function returns.
  std::string names = name_list(KsvPrefText(gsv, KSV_P_PART_NAMES));
  PartPkgArg a{};
  a.descriptor = pdd;
  a.listSpec = KsvPrefText(gsv, KSV_P_PART_LIST);
  a.list = names.empty() ? nullptr : names.c_str();
  a.indexFlags = KSV_PART_XID_FLAGS;
  if (PartPkgInit(gsv, &a) < 0) return MSG_FAIL;
  return KsvPushDstFnc(gsv, stop_parts);
}

}  // namespace

// The closing null must stay last, because PREF_parse is given no count. A keyword missing here is
// not parsed by PREF_refresh.
CdbSchema prefs_kernel[] = {&kPartIndex,  &kDisearch,    &kOptimize,      &kSysCardas,
                            &kUsrCardas,  &kSysIndex,    &kUsrIndex,      &kAltIndex,
                            &kThesaurus,  &kAssistWords, &kAssistSuggest, &kAssistChoices,
                            &kAssistTypo, &kPartList,    &kUninvert,      &kPartNames,
                            &kRetrieval,  &kPartSource,  &kParserCfg,     nullptr};

int PREF_refresh(_GsvRec* gsv) {
  // The foundation's refresh is skipped when this parse fails. A positive result is not a failure
  // here or in KsvInit, which both test for less than 0.
  if (PREF_parse(gsv, prefs_kernel) < 0) return MSG_FAIL;
  return UTL_PREF_refresh(gsv);
}

long KsvPrefInt(_GsvRec* gsv, const char* name) {
  return PREF_get_kw(gsv, name) ? static_cast<long>(PREF_get_value(gsv, name)) : 0;
}

const char* KsvPrefText(_GsvRec* gsv, const char* name) {
  const char* v = PREF_get_kw(gsv, name) ? PREF_get_value_string(gsv, name) : nullptr;
  // An empty value counts as unset, so an empty "part_index" also leaves the assist package out.
  return v && *v ? v : nullptr;
}

void KSV_register() {
  g_slot = UTL_state_slot("ksv");
  UTL_register_package(UTL_PKG_UPPER, "ksv", nullptr, ksv_stop);
}

int KsvInit(_GsvRec* gsv, const char* prefs) {
  if (ksv(gsv)) return 0;
  KsvRec* k = new (std::nothrow) KsvRec;
  if (!k) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  // Stored before the preferences are read, so that after a failure KsvGetInfo can still report
  // the status and KsvDestroy can free the record.
  UTL_set_state(gsv, g_slot, k);
  if ((prefs && *prefs && PREF_read(gsv, prefs, nullptr) < 0) || PREF_refresh(gsv) < 0) {
    k->status = MSG_FAIL;
    return MSG_FAIL;
  }
  // No shutdown is pushed in this case: the package was not started here, so this record does not
  // stop it.
  if (CRDi_deftrans(gsv)) return 0;  // the carda package runs already
  if (CRD_generic_startup(gsv, KsvPrefText(gsv, KSV_P_SYS_CARDAS),
                          KsvPrefText(gsv, KSV_P_USR_CARDAS)) < 0) {
    k->status = MSG_FAIL;
    return MSG_FAIL;
  }
  // Pushed before any service, hence run last, after the services have stopped.
  return KsvPushDstFnc(gsv, CRD_generic_shutdown);
}

int KsvSvcInit(_GsvRec* gsv, int service) {
  KsvRec* k = ksv(gsv);
  if (!k) return MSG_FAIL;
  // Counted even if the start below fails, and for KSV_SVC_PLAIN too; each call adds one that
  // KsvSvcDestroy takes off.
  k->users++;
  if (service >= 0 && service < 32) k->services |= 1u << service;
  if (service == KSV_SVC_PLAIN || k->started) return 0;
  // Set before the start so that a nested KsvSvcInit does not start the services a second time.
  k->started = true;
  if (start_services(gsv) < 0) {
    k->status = MSG_FAIL;
    // Unwinds the whole stack, including the carda shutdown from KsvInit, but the record itself
    // stays in its slot.
    run_shutdown(gsv, k);
    return MSG_FAIL;
  }
  return 0;
}

void KsvSvcDestroy(_GsvRec* gsv) {
  KsvRec* k = ksv(gsv);
  if (!k) return;
  if (k->users > 0) k->users--;
  if (k->users == 0) KsvDestroy(gsv);
}

void KsvDestroy(_GsvRec* gsv) {
  KsvRec* k = ksv(gsv);
  if (!k || k->ending) return;
  // The record stays reachable while the shutdown functions run, so one of them may call back in;
  // this flag makes a nested KsvDestroy return instead of deleting the record under the loop.
  k->ending = true;
  run_shutdown(gsv, k);
  UTL_set_state(gsv, g_slot, nullptr);
  delete k;
}

int KsvPushDstFnc(_GsvRec* gsv, KsvDstFn fn) {
  KsvRec* k = ksv(gsv);
  if (!k) return MSG_FAIL;
  if (k->ndst >= KSV_MAX_DESTROY)
    return MSG_message(gsv, MC_ERROR, MN_KSV_PUSH_FULL, static_cast<long>(KSV_MAX_DESTROY)),
           MSG_FAIL;
  k->dst[k->ndst++] = fn;
  return 0;
}

// The mutex belongs to whoever set it through KSV_I_LOCK; the record never frees it. Replacing it
// between the two calls would unlock a different mutex from the one locked.
void KsvLockUI(_GsvRec* gsv, int on) {
  KsvRec* k = ksv(gsv);
  if (!k || !k->lock) return;
  if (on)
    MutexLock(gsv, k->lock);
  else
    MutexUnlock(gsv, k->lock);
}

int KsvSetInfo(_GsvRec* gsv, int item, intptr_t value) {
  KsvRec* k = ksv(gsv);
  if (!k) return MSG_FAIL;
  switch (item) {
    case KSV_I_USER0:
    case KSV_I_USER1:
    case KSV_I_USER2:
      // Items 0 to 2 serve directly as the index, so their enum values must match the array. Item
      // 3 is unassigned and fails.
      k->user[item] = value;
      return 0;
    case KSV_I_STATUS:
      k->status = static_cast<int>(value);
      return 0;
    case KSV_I_LOCK:
      k->lock = reinterpret_cast<Mutex*>(value);
      return 0;
    default:
      return MSG_FAIL;
  }
}

// On failure *out is left untouched, so the caller must test the result before using it.
int KsvGetInfo(_GsvRec* gsv, int item, intptr_t* out) {
  KsvRec* k = ksv(gsv);
  if (!k) return MSG_FAIL;
  switch (item) {
    case KSV_I_USER0:
    case KSV_I_USER1:
    case KSV_I_USER2:
      *out = k->user[item];
      return 0;
    case KSV_I_STATUS:
      *out = k->status;
      return 0;
    case KSV_I_LOCK:
      *out = reinterpret_cast<intptr_t>(k->lock);
      return 0;
    default:
      return MSG_FAIL;
  }
}

void PREF_qparser_free(_GsvRec* gsv, PqParserCfg* cfg) {
  if (!cfg) return;
  // The string goes first, as its only pointer here is in the record. It must come from heap0; a
  // literal must not be left in deffield.
  if (cfg->deffield) HEAP_free(gsv, gsv->heap0, const_cast<char*>(cfg->deffield));
  delete cfg;
}

uint32_t myTpOp_byname(_GsvRec* gsv, const char* text) {
  OpCode op = TpOp_byname(gsv, text, nullptr);
  if (!op) MSG_message(gsv, MC_ERROR, MN_OTL_SYNTAX, text ? text : "");
  return op;
}
