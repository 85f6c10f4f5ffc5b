// dlst.cpp - the document-list package: type slots with their method
// tables (empty slots take the defaults of "dlv_xdef"), the generic
// operations with the flat-key rules, the error report that names a list
// and key once, the tree view of flat lists, the typed comparison, and the
// built-in types PrimaryKey (4), Generic-VDB (6) and FlatList (7).
// Types 1 and 3 come from the layers that own them, type 5 from prtkey.cpp
// (DlstRegisterType).
#include "engine/index/dlst.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/btree.h"
#include "engine/base/text/str.h"
#include "engine/index/fwbuf.h"
#include "engine/index/part.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vfloat.h"

// Gives document lists of different kinds one calling interface. A public call checks the list,
// strips the flat bit from the key where the list is flat, and jumps through the list's method
// table; a default method for one entry maps the key to the list one layer down and repeats the
// call there, or reports that it cannot. Type tables are registered process-wide, then copied into
// session slots at package init, so registration must come before init, and init before lookup or
// allocation. Open lists hang on their slot's chain and point into the session's package block, so
// they end with it.
struct DlstSlot {
  Dlst list;            // the type's singleton list
  DlstMethods m;        // filled method table
  DlstFtab tab;         // the table as registered
  int used;
  Dlst *chain;          // open lists of the type
};

namespace {

// One zeroed heap block per session. Lists and slots hold pointers into it (method tables, base
// lists), so it must never be moved or copied. errList is compared as an address and not followed.
struct DlstPkg {
  DlstSlot slots[DLST_TYPES];
  Dlst *errList;
  int32_t errKey;
  int errSet;
  DlstAvailFn avail;
};

int g_slot = -1;
// Shared by the sessions of the process. Only the pointers are kept, so a registered table must
// stay in place for as long as packages can be initialised.
const DlstFtab *g_types[DLST_TYPES] = {};

// Null before the package is initialised and after it is destroyed.
DlstPkg *pkg_of(_GsvRec *gsv) { return static_cast<DlstPkg *>(UTL_state(gsv, g_slot)); }

void PkgStop(_GsvRec *gsv) { DlstPkgDestroy(gsv); }

// Gives -1 for a null list or one without a slot, which equals no registered type, so callers can
// compare the result without checking the list first.
int32_t type_of(const Dlst *l) { return l && l->slot ? l->slot->tab.type : -1; }

// ----------------------------------------------------- default methods

int dlstFree(_GsvRec *, Dlst *) { return 0; }
int dlstGetInfo(_GsvRec *gsv, Dlst *l, int, intptr_t *) { return dlstError(gsv, l, 0, "GetInfo"); }
int dlstSetInfo(_GsvRec *gsv, Dlst *l, int, intptr_t) { return dlstError(gsv, l, 0, "SetInfo"); }
int dlstFind(_GsvRec *, Dlst *, int32_t, int32_t *base) {
  *base = 0;
  return 0;
}
// 0 means "no key below" throughout the mapping code. A type that leaves this method empty
// therefore has its entry calls refused by map_down.
int32_t dlstEntGetBase(_GsvRec *, Dlst *, int32_t) { return 0; }

// Maps a key one layer down: 0 (and the error reported) when it cannot.
int32_t map_down(_GsvRec *gsv, Dlst *l, int32_t key, const char *op) {
  // Calls the method directly, without prep, so the key must already be free of the flat bit. The
  // mapped key likewise goes straight to the base list's method.
  int32_t b = l->base && l->m->EntGetBase ? l->m->EntGetBase(gsv, l, key) : 0;
  if (!b) dlstError(gsv, l, key, op);
  return b;
}

int dlstEntGetPart(_GsvRec *gsv, Dlst *l, int32_t key, void **part, int32_t *index) {
  int32_t b = map_down(gsv, l, key, "EntGetPart");
  return b ? l->base->m->EntGetPart(gsv, l->base, b, part, index) : MSG_FAIL;
}
int dlstEntAccess(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, int mode, DlstAccess *acc) {
  int32_t b = map_down(gsv, l, key, "EntAccess");
  return b ? l->base->m->EntAccess(gsv, l->base, b, field, mode, acc) : MSG_FAIL;
}
int dlstEntMark(_GsvRec *gsv, Dlst *l, int32_t key, int) { return dlstError(gsv, l, key, "EntMark"); }
// Ranges are not mapped down as single entries are: neighbouring keys here need not be neighbours
// in the base list. A type that wants range access has to bring its own method.
int dlstRngRdInt(_GsvRec *gsv, Dlst *l, int32_t first, int32_t, const char *, void *, int) {
  return dlstError(gsv, l, first, "RngRdInt");
}
int dlstRngWrInt(_GsvRec *gsv, Dlst *l, int32_t first, int32_t, const char *, const void *, int) {
  return dlstError(gsv, l, first, "RngWrInt");
}

// Runs `fn` over a key array copied into 16 local slots or a heap array.
template <class Fn>
int with_keys(_GsvRec *gsv, int count, Fn fn) {
  // Up to 16 keys need no allocation. The array is only valid while fn runs, and fn's result is
  // passed through unchanged.
  int32_t local[16] = {};
  int32_t *k = count <= 16 ? local : static_cast<int32_t *>(FwHeapAlloc(gsv, sizeof(int32_t) * (size_t)count));
  if (!k) return MSG_message(gsv, MC_ERROR, MN_DLST_NOMEM_KEYS);
  int rc = fn(k);
  if (k != local) FwHeapFree(gsv, k);
  return rc;
}

// A key that does not map is reported and skipped; it counts as failed:
// its results slot gets 1 (the base list's results are put back on the
// slots of the keys they belong to), or the call gives -2 without a
// results array.
int dlstDelete(_GsvRec *gsv, Dlst *l, const int32_t *keys, int count, int flags, const char *field, int *results) {
  if (!l->base) return dlstError(gsv, l, count ? keys[0] : 0, "Delete");
  std::vector<uint8_t> skipped(count > 0 ? (size_t)count : 0, 0);
  return with_keys(gsv, count, [&](int32_t *k) {
    // n counts the mapped keys, packed to the front of k in their original order. That order is
    // what lets the base list's results be matched to the caller's slots afterwards.
    int n = 0;
    for (int i = 0; i < count; i++) {
      int32_t b = map_down(gsv, l, keys[i], "Delete");
      if (b)
        k[n++] = b;
      else
        skipped[(size_t)i] = 1;
    }
    if (n == count) return l->base->m->Delete(gsv, l->base, k, n, flags, field, results);
    // With keys A, B, C where B does not map, the base list sees A and C and fills results[0] and
    // results[1]. The loop below then moves results[1] to slot 2, sets slot 1 to 1 and leaves A's
    // result in slot 0. When no key maps, the base list is not called at all.
    int rc = n ? l->base->m->Delete(gsv, l->base, k, n, flags, field, results) : 0;
    if (!results) return MSG_FAIL;
    // From the end, so that no mapped result is read after its slot was
    // overwritten (slot j <= i always).
    for (int i = count - 1, j = n - 1; i >= 0; i--) results[i] = skipped[(size_t)i] ? 1 : results[j--];
    return rc;
  });
}

const DlstMethods kDefaults = {dlstFree,       dlstGetInfo,   dlstSetInfo, dlstFind,     dlstDelete,   dlstEntGetBase,
                               dlstEntGetPart, dlstEntAccess, dlstEntMark, dlstRngRdInt, dlstRngWrInt};

// Sets a slot only when it is null, so a type's own method always wins over the default.
template <class F>
void fill(F &slot, F def) {
  if (!slot) slot = def;
}

void fill_defaults(DlstMethods *m) {
  fill(m->Free, kDefaults.Free);
  fill(m->GetInfo, kDefaults.GetInfo);
  fill(m->SetInfo, kDefaults.SetInfo);
  fill(m->Find, kDefaults.Find);
  fill(m->Delete, kDefaults.Delete);
  fill(m->EntGetBase, kDefaults.EntGetBase);
  fill(m->EntGetPart, kDefaults.EntGetPart);
  fill(m->EntAccess, kDefaults.EntAccess);
  fill(m->EntMark, kDefaults.EntMark);
  fill(m->RngRdInt, kDefaults.RngRdInt);
  fill(m->RngWrInt, kDefaults.RngWrInt);
}

// ------------------------------------------------- type 7 "FlatList"

int32_t flat_EntGetBase(_GsvRec *gsv, Dlst *, int32_t key) {
  // Walks the partitions, taking off each count until the position falls inside one. With counts
  // 10 and 5, position 12 becomes index 2 of the second partition; if its pnum is 3 the key is
  // 0x30002. The index has the low 16 bits to itself. A position past the last document gives 0,
  // which map_down reports.
  uint32_t pos = (uint32_t)key, cursor = 0;
  while (Partition *p = PartLstLoop(gsv, &cursor)) {
    if (pos < p->count) return (int32_t)((uint32_t)p->pnum << 16 | pos);
    pos -= p->count;
  }
  return 0;
}

int flat_GetInfo(_GsvRec *gsv, Dlst *, int code, intptr_t *value) {
  // Each code in this range gets the same answer, the total number of documents over the
  // partitions.
  if (code < DLST_I_COUNT || code > 22) return MSG_FAIL;
  uint32_t s, e, total = 0;
  uint16_t n;
  PartPkgBegin(gsv, &s, &e, &total, &n);
  *value = total;
  return 0;
}

// ------------------------------------------------ type 4 "PrimaryKey"

int32_t srvpri_EntGetBase(_GsvRec *gsv, Dlst *, int32_t key) { return (int32_t)PartByPri(gsv, (uint32_t)key); }

// Takes a session key and gives its document id, the opposite direction to srvpri_EntGetBase. The
// id is read through the session key list, so it fails when that type is not registered, and an id
// of 0 counts as not found.
int srvpri_Find(_GsvRec *gsv, Dlst *, int32_t key, int32_t *base) {
  intptr_t id = 0;
  Dlst *ses = DlstLookup(gsv, DLST_T_SESKEY);
  *base = 0;
  if (!ses || DlstEntRdInt(gsv, ses, key, "_DOCID", &id) < 0 || id == 0) return MSG_FAIL;
  *base = (int32_t)id;
  return 0;
}

// ----------------------------------------------- type 6 "Generic-VDB"

struct GenericList {
  Dlst d;
  VDB *db;
  long count;
  void *source;
};

int generic_GetInfo(_GsvRec *, Dlst *l, int code, intptr_t *value) {
  if (code < DLST_I_COUNT || code > 22) return MSG_FAIL;
  *value = reinterpret_cast<GenericList *>(l)->count;
  return 0;
}

int generic_EntGetPart(_GsvRec *, Dlst *l, int32_t key, void **part, int32_t *index) {
  // There is no partition behind such a list, so it hands out itself as the part. DlstEntGetDDD
  // recognises this by comparing the part with the list; other callers must not treat the pointer
  // as a Partition.
  if (key < 0 || key >= reinterpret_cast<GenericList *>(l)->count) return MSG_FAIL;
  *part = l;
  *index = key;
  return 0;
}

// A field of record `key` of a record database, as `mode` asks.
int vdb_access(_GsvRec* gsv, VDB* db, int32_t key, const char* field, int mode, DlstAccess* a) {
  // The caller's report flag decides whether an unknown field name is looked up with the reporting
  // function or the quiet one. The result is MSG_FAIL either way.
  int fid = a && a->report ? VDBN_id(gsv, db, field) : VDBN_id_quiet(gsv, db, field);
  if (fid < 0) return MSG_FAIL;
  long v = 0;
  int rc;
  switch (mode) {
    case DLST_A_FTYPE:
      a->ftype = (uint8_t)VDBF_type(gsv, db, fid);
      return 0;
    // This mode returns the size itself instead of a status, which is why DlstEntSize passes the
    // return value straight on.
    case DLST_A_SIZE:
      return (int)VDBF_entry_size(gsv, db, fid, key);
    case DLST_A_RDINT:
      rc = VDBF_read_integer(gsv, db, fid, key, &v);
      // The value is stored even when the read failed; DlstEntRdInt copies it to its caller only
      // on success.
      a->value = v;
      return rc < 0 ? MSG_FAIL : 0;
    case DLST_A_WRINT:
      return VDBF_write_integer(gsv, db, fid, key, (long)a->value) < 0 ? MSG_FAIL : 0;
    case DLST_A_RDPRN:
      return VDBF_read_printed(gsv, db, fid, key, a->buf, a->len, a->flags) < 0 ? MSG_FAIL : 0;
    case DLST_A_WRPRN:
      return VDBF_write_printed(gsv, db, fid, key, a->text) < 0 ? MSG_FAIL : 0;
    case DLST_A_RDRAW:
      return VDBF_read_entry(gsv, db, fid, key, a->buf, a->len) < 0 ? MSG_FAIL : 0;
    case DLST_A_WRRAW:
      return VDBF_write_entry(gsv, db, fid, key, a->text, a->len) < 0 ? MSG_FAIL : 0;
    case DLST_A_STREAM:
      return VDBF_read_stream(gsv, db, fid, &a->stream, key, a->flags) < 0 ? MSG_FAIL : 0;
    case DLST_A_DSPFNAME:
      return VDBF_dispatch_fname(gsv, db, fid, key, a->buf, a->len) < 0 ? MSG_FAIL : 0;
    default:
      return UTL_internal_error(gsv, 2, "Generic Access mode %d", mode);
  }
}

int generic_EntAccess(_GsvRec* gsv, Dlst* l, int32_t key, const char* field, int mode,
                      DlstAccess* a) {
  return vdb_access(gsv, reinterpret_cast<GenericList*>(l)->db, key, field, mode, a);
}

const DlstFtab kGeneric = {DLST_T_GENERIC, -1, 1, 0, "Generic-VDB",
                           {nullptr, generic_GetInfo, nullptr, nullptr, nullptr, nullptr, generic_EntGetPart,
                            generic_EntAccess, nullptr, nullptr, nullptr}};
// Only the count and the position mapping are its own. Reading a field at a position runs the
// default EntAccess, which maps the position with flat_EntGetBase and asks the DLST_T_PRTKEY list.
const DlstFtab kFlat = {DLST_T_FLAT, DLST_T_PRTKEY, 1, 0, "FlatList",
                        {nullptr, flat_GetInfo, nullptr, nullptr, nullptr, flat_EntGetBase, nullptr, nullptr, nullptr,
                         nullptr, nullptr}};
const DlstFtab kPriKey = {DLST_T_PRIKEY, DLST_T_SESKEY, 0, 1, "PrimaryKey",
                          {nullptr, nullptr, nullptr, srvpri_Find, nullptr, srvpri_EntGetBase, nullptr, nullptr,
                           nullptr, nullptr, nullptr}};
const DlstFtab kDefault = {DLST_T_DEFAULT, -1, 0, 1, "", {}};
// Flat rules: -199 refused, the flat bit masked off. 0 / -2.
int prep(_GsvRec *gsv, Dlst *l, int32_t *key) {
  if (!l || !l->m) return MSG_FAIL;
  // Keys of other lists pass through untouched, whatever bits they have set.
  if (DlstIsFlat(l)) {
    if (*key == DLST_ROOT) return MSG_FAIL;
    *key &= ~DLST_FLAT_BIT;
  }
  (void)gsv;
  return 0;
}

int access(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, int mode, DlstAccess *a) {
  if (prep(gsv, l, &key) < 0) return MSG_FAIL;
  return l->m->EntAccess(gsv, l, key, field, mode, a);
}

}  // namespace

// ------------------------------------------------------------ package

void DLST_register() {
  // The state slot has to be known before any session package is made, since pkg_of and
  // UTL_set_state both go by it.
  g_slot = UTL_state_slot("doclists");
  UTL_register_package(UTL_PKG_UPPER, "doclists", nullptr, PkgStop);
  DlstRegisterType(&kDefault);
  DlstRegisterType(&kGeneric);
  DlstRegisterType(&kFlat);
  DlstRegisterType(&kPriKey);
}

// A later registration for the same type replaces the earlier one, but packages already
// initialised keep the copy they took. A null table or a type out of range is ignored without a
// message.
void DlstRegisterType(const DlstFtab *tab) {
  if (tab && tab->type >= 0 && tab->type < DLST_TYPES) g_types[tab->type] = tab;
}

void generic_LinkMe() {}

int DlstPkgInitAux(_GsvRec *gsv, const DlstFtab *const *tabs, int count) {
  // A package that already exists goes first, together with its open lists, so pointers to them
  // are dead after this call. If the allocation below fails, the session is left without a
  // package.
  DlstPkgDestroy(gsv);
  auto *pkg = static_cast<DlstPkg *>(FwHeapAlloc(gsv, sizeof(DlstPkg)));
  if (!pkg) return MSG_message(gsv, MC_ERROR, MN_DLST_NOMEM_KEYS);
  std::memset(pkg, 0, sizeof *pkg);
  UTL_set_state(gsv, g_slot, pkg);
  for (int i = 0; i < count; i++) {
    const DlstFtab *t = tabs[i];
    if (!t || t->type < 0 || t->type >= DLST_TYPES) continue;
    DlstSlot &s = pkg->slots[t->type];
    s.tab = *t;
    s.m = t->m;
    fill_defaults(&s.m);
    s.used = 1;
    s.list.m = &s.m;
    s.list.slot = &s;
  }
  // Needs its own pass, because a parent may come later in tabs than its child: DlstSrvPkgInit
  // puts DLST_T_FLAT before DLST_T_PRTKEY. A parent that is not in use leaves base null, and the
  // default methods then report an error instead of mapping.
  for (DlstSlot &s : pkg->slots)
    if (s.used && s.tab.parent >= 0 && s.tab.parent < DLST_TYPES && pkg->slots[s.tab.parent].used)
      s.list.base = &pkg->slots[s.tab.parent].list;
  return 0;
}

int DlstSrvPkgInit(_GsvRec *gsv) {
  static const int order[] = {DLST_T_DEFAULT, DLST_T_GENERIC, DLST_T_FLAT,  DLST_T_SESKEY,
                              DLST_T_PRIKEY,  DLST_T_PRTKEY,  DLST_T_RESULT};
  const DlstFtab *tabs[DLST_TYPES];
  int n = 0;
  // Types that no layer has registered are left out, and DlstLookup later gives null for them.
  for (int t : order)
    if (g_types[t]) tabs[n++] = g_types[t];
  int rc = DlstPkgInitAux(gsv, tabs, n);
  DlstPkg* pkg = rc < 0 ? nullptr : pkg_of(gsv);
  // DlstPkgInitAux hands back a zeroed package, so avail is null here. A package set up through
  // DlstPkgInitAux alone has no field lister until DlstSetAvailableFields is called.
  if (pkg && !pkg->avail) pkg->avail = DlstSrvAvailableFields;
  return rc;
}

void DlstPkgDestroy(_GsvRec *gsv) {
  DlstPkg *pkg = pkg_of(gsv);
  if (!pkg) return;
  // Open lists go while the package is still the session's state, because DlstFree and any error
  // report from a type's Free look it up. The loop ends because DlstFree unlinks the head of the
  // chain.
  for (DlstSlot &s : pkg->slots) {
    while (s.chain) DlstFree(gsv, s.chain);
    // The singleton lives inside the package block, but its name may have been allocated by
    // DlstName.
    FwHeapFree(gsv, s.list.name);
  }
  FwHeapFree(gsv, pkg);
  UTL_set_state(gsv, g_slot, nullptr);
}

// The singleton belongs to the package and must not be passed to DlstFree.
Dlst *DlstLookup(_GsvRec *gsv, int type) {
  DlstPkg *pkg = pkg_of(gsv);
  if (!pkg || type < 0 || type >= DLST_TYPES || !pkg->slots[type].used) return nullptr;
  return &pkg->slots[type].list;
}

int DlstAlloc(_GsvRec *gsv, Dlst **out, int type, int size) {
  *out = nullptr;
  Dlst *slotList = DlstLookup(gsv, type);
  if (!slotList) return MSG_FAIL;
  // Types with a larger struct pass its size and keep a Dlst as its first member. The whole block
  // is zeroed, so the members of the larger struct start at 0 as well.
  if (size < (int)sizeof(Dlst)) size = (int)sizeof(Dlst);
  auto *l = static_cast<Dlst *>(FwHeapAlloc(gsv, (size_t)size));
  if (!l) return MSG_message(gsv, MC_ERROR, MN_DLST_NOMEM_KEYS);
  std::memset(l, 0, (size_t)size);
  DlstSlot *s = slotList->slot;
  l->m = &s->m;
  l->slot = s;
  // Copied from the slot, so an open list maps down to the parent type's singleton and not to
  // another open list.
  l->base = s->list.base;
  l->next = s->chain;
  s->chain = l;
  *out = l;
  return 0;
}

// Only for lists from DlstAlloc. The type's Free runs first, while the list is still complete and
// linked.
int DlstFree(_GsvRec *gsv, Dlst *l) {
  if (!l || !l->slot) return MSG_FAIL;
  DlstPkg *pkg = pkg_of(gsv);
  l->m->Free(gsv, l);
  // A later list may get the same address, and its first error would then be taken for one already
  // reported. This comes after the type's Free, which may itself report an error.
  if (pkg && pkg->errList == l) pkg->errSet = 0;
  for (Dlst **p = &l->slot->chain; *p; p = &(*p)->next)
    if (*p == l) {
      *p = l->next;
      break;
    }
  FwHeapFree(gsv, l->name);
  FwHeapFree(gsv, l);
  return 0;
}

int DlstIter(_GsvRec *gsv, int (*cb)(_GsvRec *, Dlst *, void *), void *arg, int type) {
  Dlst *slotList = DlstLookup(gsv, type);
  if (!slotList) return MSG_FAIL;
  for (Dlst *l = slotList->slot->chain; l;) {
    // Read before the callback runs, so the current list can be freed by it or through
    // DLST_ITER_FREE. The callback must not free the following list. Lists it opens go to the head
    // of the chain and are not visited.
    Dlst *next = l->next;
    int rc = cb(gsv, l, arg);
    if (rc == DLST_ITER_FREE)
      DlstFree(gsv, l);
    else if (rc)
      return rc;
    l = next;
  }
  return 0;
}

const char *DlstName(_GsvRec *gsv, Dlst *l) {
  if (!l) return "???";
  // The name is made on first use from the list's address and kept until the list is freed, so
  // callers must not free it or hold it longer. If the allocation fails, the next call tries
  // again.
  if (!l->name) {
    char b[40];
    std::snprintf(b, sizeof b, "DLST: %lx", (unsigned long)(uintptr_t)l);
    l->name = static_cast<char *>(FwHeapAlloc(gsv, std::strlen(b) + 1));
    if (!l->name) return "???";
    std::strcpy(l->name, b);
  }
  return l->name;
}

int DlstGetType(_GsvRec *, Dlst *l) { return type_of(l); }
int DlstIsFlat(const Dlst *l) { return l && l->slot && l->slot->tab.flat; }

void DlstSetAvailableFields(_GsvRec *gsv, DlstAvailFn fn) {
  if (DlstPkg *pkg = pkg_of(gsv)) pkg->avail = fn;
}

int DlstAvailableFields(_GsvRec *gsv, Dlst *l, int32_t key, char ***names, int *count) {
  DlstPkg *pkg = pkg_of(gsv);
  if (!pkg || !pkg->avail) return dlstError(gsv, l, key, "AvailableFields");
  return pkg->avail(gsv, l, key, names, count);
}

int DlstDumpNode(_GsvRec *gsv, Dlst *l, int32_t key, const char *const *fields, int count) {
  char **avail = nullptr;
  // Without a field list from the caller, the package's field lister supplies both the names and
  // the count.
  if (!fields || !count) {
    if (DlstAvailableFields(gsv, l, key, &avail, &count) < 0) return MSG_FAIL;
    fields = avail;
  }
  for (int i = 0; i < count; i++) {
    char buf[256];
    const char *text = buf;
    // An unreadable field gets a substitute text, so one bad field does not end the dump.
    if (DlstEntRdPrn(gsv, l, key, fields[i], buf, sizeof buf, 0) < 0) text = MSG_text(gsv, MN_DLST_FIELD_UNREADABLE);
    MSG_message(gsv, MC_DEBUG, MN_DLST_DUMP, DlstName(gsv, l), (long)key, fields[i], text ? text : "???");
  }
  FwHeapFree(gsv, avail);
  return 0;
}

int dlstError(_GsvRec *gsv, Dlst *l, int32_t key, const char *op) {
  DlstPkg *pkg = pkg_of(gsv);
  if (pkg) {
    // Only the last failure is remembered. Repeating the same list and key stays silent even for
    // another operation, while the sequence key 1, key 2, key 1 gives three reports. Without a
    // package, each call reports.
    if (pkg->errSet && pkg->errList == l && pkg->errKey == key) return MSG_FAIL;
    pkg->errSet = 1;
    pkg->errList = l;
    pkg->errKey = key;
  }
  if (type_of(l) == DLST_T_PRIKEY) {
    MSG_message(gsv, MC_ERROR, MN_DLST_NO_DOCID, (long)key);
    return MSG_FAIL;
  }
  if (op) MSG_message(gsv, MC_ERROR, MN_DLST_NOT_SUPPORTED, op);
  MSG_message(gsv, MC_ERROR, DlstIsFlat(l) ? MN_DLST_BAD_POS : MN_DLST_BAD_KEY, DlstName(gsv, l), (long)key);
  return MSG_FAIL;
}

// ------------------------------------------------- generic operations

int DlstEntFtype(_GsvRec *gsv, Dlst *l, int32_t key, const char *field) {
  // Must come before access, because prep refuses the root key. Elsewhere a result of 0 means the
  // type could not be read.
  if (l && DlstIsFlat(l) && key == DLST_ROOT) return 254;
  DlstAccess a{};
  return access(gsv, l, key, field, DLST_A_FTYPE, &a) < 0 ? 0 : a.ftype;
}

long DlstEntSize(_GsvRec *gsv, Dlst *l, int32_t key, const char *field) {
  DlstAccess a{};
  return access(gsv, l, key, field, DLST_A_SIZE, &a);
}

int DlstEntRdInt(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, intptr_t *value) {
  DlstAccess a{};
  int rc = access(gsv, l, key, field, DLST_A_RDINT, &a);
  // On failure the caller's variable keeps its old value.
  if (rc >= 0) *value = a.value;
  return rc;
}

int DlstEntWrInt(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, intptr_t value) {
  DlstAccess a{};
  a.value = value;
  return access(gsv, l, key, field, DLST_A_WRINT, &a);
}

int DlstEntRdPrn(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, char *buf, int len, int flags) {
  // Done before the key is checked, so the caller has an empty string even when the read is
  // refused early.
  if (buf && len > 0) buf[0] = 0;
  DlstAccess a{};
  a.buf = buf;
  a.len = len;
  a.flags = flags;
  return access(gsv, l, key, field, DLST_A_RDPRN, &a);
}

int DlstEntWrPrn(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, const char *text) {
  DlstAccess a{};
  a.text = text;
  a.len = text ? (int)std::strlen(text) : 0;
  return access(gsv, l, key, field, DLST_A_WRPRN, &a);
}

int DlstEntRdRaw(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, char *buf, int len) {
  DlstAccess a{};
  a.buf = buf;
  a.len = len;
  return access(gsv, l, key, field, DLST_A_RDRAW, &a);
}

int DlstEntWrRaw(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, const char *bytes, int len) {
  DlstAccess a{};
  a.text = bytes;
  a.len = len;
  return access(gsv, l, key, field, DLST_A_WRRAW, &a);
}

int DlstEntStream(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, void **stream, intptr_t arg) {
  DlstAccess a{};
  // The argument travels in the flags member and is cut to int on the way.
  a.flags = (int)arg;
  int rc = access(gsv, l, key, field, DLST_A_STREAM, &a);
  *stream = rc < 0 ? nullptr : a.stream;
  return rc < 0 ? MSG_FAIL : 0;
}

int DlstEntDspFname(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, char *buf, int len) {
  DlstAccess a{};
  a.buf = buf;
  a.len = len;
  return access(gsv, l, key, field, DLST_A_DSPFNAME, &a);
}

int DlstEntTypeRd(_GsvRec *gsv, Dlst *l, int32_t key, const char *field, DlstTypedValue *out) {
  // Clearing the whole value also gives the unused bytes a fixed content, which matters because it
  // is stored whole as a B-tree column value.
  std::memset(out, 0, sizeof *out);
  int t = DlstEntFtype(gsv, l, key, field);
  if (!t) return MSG_FAIL;
  // The high four bits select how the value is read and compared. A document field's type 34 is
  // 0x22, so its family is 0x20 and it is read as an integer. The root's 254 gives 0xF0, falls
  // through to the printed read and fails there.
  int family = t & 0xF0;
  out->type = (uint8_t)family;
  if (family == 0x10 || family == 0x20 || family == 0x30 || family == 0x50) {
    intptr_t v = 0;
    if (DlstEntRdInt(gsv, l, key, field, &v) < 0) return MSG_FAIL;
    out->value = (int32_t)v;
    return 0;
  }
  // Kept as eight raw bytes, which DlstEntTypeCmp reads back as a VFLOAT.
  if (family == 0x40) return DlstEntRdRaw(gsv, l, key, field, out->text, 8);
  if (DlstEntRdPrn(gsv, l, key, field, out->text, sizeof out->text, 0) < 0) return MSG_FAIL;
  // The low bits were masked off above, so this bit is free to mark an empty text.
  if (!out->text[0]) out->type |= 4;  // no value
  return 0;
}

int DlstEntMark(_GsvRec *gsv, Dlst *l, int32_t key, int flag) {
  if (prep(gsv, l, &key) < 0) return MSG_FAIL;
  return l->m->EntMark(gsv, l, key, flag);
}

int DlstRngRdInt(_GsvRec *gsv, Dlst *l, int32_t first, int32_t count, const char *field, void *buf, int width) {
  if (prep(gsv, l, &first) < 0) return MSG_FAIL;
  return l->m->RngRdInt(gsv, l, first, count, field, buf, width);
}

int DlstRngWrInt(_GsvRec *gsv, Dlst *l, int32_t first, int32_t count, const char *field, const void *buf,
                 int width) {
  if (prep(gsv, l, &first) < 0) return MSG_FAIL;
  return l->m->RngWrInt(gsv, l, first, count, field, buf, width);
}

int DlstEntGetPart(_GsvRec *gsv, Dlst *l, int32_t key, void **part, int32_t *index) {
  *part = nullptr;
  if (prep(gsv, l, &key) < 0) return MSG_FAIL;
  int rc = l->m->EntGetPart(gsv, l, key, part, index);
  // A method that reports success but sets no part also counts as a failure.
  return rc < 0 || !*part ? MSG_FAIL : 0;
}

int DlstEntGetDDD(_GsvRec *gsv, Dlst *l, int32_t key, VDB **ddd, int32_t *index) {
  void *part = nullptr;
  *ddd = nullptr;
  if (DlstEntGetPart(gsv, l, key, &part, index) < 0) return MSG_FAIL;
  // Has to be decided before the cast below, since the part of a generic list is the list and not
  // a Partition.
  if (part == l && type_of(l) == DLST_T_GENERIC) {
    *ddd = reinterpret_cast<GenericList *>(l)->db;
    return 0;
  }
  auto *p = static_cast<Partition *>(part);
  // The partition's database is opened on first need and stays in p->ddd for later calls.
  if (!p->ddd && PartDbsOpen(gsv, p, 2) < 0) return MSG_FAIL;
  *ddd = p->ddd;
  return *ddd ? 0 : MSG_FAIL;
}

int DlstFind(_GsvRec *gsv, Dlst *l, int32_t key, int32_t *base) {
  if (prep(gsv, l, &key) < 0) return MSG_FAIL;
  return l->m->Find(gsv, l, key, base);
}

int DlstDelete(_GsvRec *gsv, Dlst *l, const int32_t *keys, int count, int flags, const char *field, int *results) {
  if (!l || !l->m) return MSG_FAIL;
  if (!DlstIsFlat(l)) return l->m->Delete(gsv, l, keys, count, flags, field, results);
  // The keys are all checked before any is deleted, so a root key among them refuses the whole
  // call with nothing done.
  for (int i = 0; i < count; i++)
    if (keys[i] == DLST_ROOT) return MSG_FAIL;
  return with_keys(gsv, count, [&](int32_t *k) {
    // The caller's keys are const, so the flat bit is removed in a copy. The order is kept, so
    // results[i] still belongs to keys[i].
    for (int i = 0; i < count; i++) k[i] = keys[i] & ~DLST_FLAT_BIT;
    return l->m->Delete(gsv, l, k, count, flags, field, results);
  });
}

int DlstGetInfo(_GsvRec *gsv, Dlst *l, int code, intptr_t *value) {
  if (!l || !l->m) return MSG_FAIL;
  *value = 0;
  switch (code) {
    case DLST_I_TYPE:
      *value = type_of(l);
      return 0;
    case DLST_I_BASE:
      *value = (intptr_t)l->base;
      return 0;
    case DLST_I_DATA:
      *value = (intptr_t)l->data;
      return 0;
    case DLST_I_NAME1:  // the addresses of the result list's two field names
    case DLST_I_NAME2:
    case DLST_I_WORD1:
    case DLST_I_WORD2:
    case DLST_I_FLAG32:
      // These codes concern result data. With none attached the call fails here; otherwise the
      // type's method answers.
      if (!l->data) return MSG_FAIL;
      break;
    case DLST_I_NAME:
      *value = (intptr_t)DlstName(gsv, l);
      return 0;
    case DLST_I_USER:
      *value = l->user;
      return 0;
  }
  return l->m->GetInfo(gsv, l, code, value);
}

int DlstSetInfo(_GsvRec *gsv, Dlst *l, int code, intptr_t value) {
  if (!l || !l->m) return MSG_FAIL;
  switch (code) {
    case DLST_I_DATA:
      // The pointer is stored as it is. Giving data to a flat list also takes it out of the plain
      // tree view: the tree calls then go to the installed tree operations, or fail if there are
      // none.
      l->data = reinterpret_cast<void *>(value);
      return 0;
    case DLST_I_USER:
      l->user = value;
      return 0;
    case DLST_I_WORD1:
    case DLST_I_WORD2:
    case DLST_I_FLAG32:
      if (!l->data) return MSG_FAIL;
      break;
  }
  return l->m->SetInfo(gsv, l, code, value);
}

intptr_t DlstGetValue(_GsvRec *gsv, Dlst *l, int code) {
  intptr_t v = 0;
  // A failure and a real value of 0 look the same here; use DlstGetInfo where that matters.
  return DlstGetInfo(gsv, l, code, &v) < 0 ? 0 : v;
}

uint32_t DlstGetPriKey(_GsvRec *gsv, Dlst *l, int32_t key) {
  // The key is returned without checking that such a document exists.
  if (type_of(l) == DLST_T_PRIKEY) return (uint32_t)key;
  intptr_t v = 0;
  return DlstEntRdInt(gsv, l, key, "_DOCID", &v) < 0 ? 0 : (uint32_t)v;
}

// Follows the base lists down until it reaches the session key list. A key that does not map, or a
// layer without a base, gives 0.
uint32_t DlstGetSesKey(_GsvRec *gsv, Dlst *l, int32_t key) {
  while (l) {
    // A result list's first hit may have the position key 0.
    if (key == 0 && type_of(l) != DLST_T_RESULT) return 0;
    if (type_of(l) == DLST_T_SESKEY) return (uint32_t)key;
    if (!l->base || !l->m->EntGetBase) return 0;
    // Needed because the method is called without prep. It must follow the test for 0 above:
    // position 0 with the flat bit set is a valid key, but would look like "no key" once masked.
    if (DlstIsFlat(l)) key &= ~DLST_FLAT_BIT;
    key = l->m->EntGetBase(gsv, l, key);
    l = l->base;
  }
  return 0;
}

int DlstBestRep(_GsvRec *gsv, Dlst *l, int32_t key, Dlst **l2, int32_t *k2) {
  *l2 = l;
  *k2 = key;
  if (type_of(l) == DLST_T_RESULT && l->data && l->base) {
    int32_t b = 0;
    if (l->m->Find(gsv, l, key, &b) < 0) return MSG_FAIL;
    *l2 = l->base;
    *k2 = b;
  }
  return 0;
}

// Rank of a value family: higher ranks sort later.
static int rank(uint8_t type) {
  // Gives the order text, VFLOAT, integers, 0x30, 0x50. Signed and unsigned integers share rank 3
  // so that they are compared by value; 0 marks a family that cannot be compared.
  switch (type & 0xF0) {
    case 0x00: return 1;
    case 0x10: return 3;
    case 0x20: return 3;
    case 0x30: return 4;
    case 0x40: return 2;
    case 0x50: return 5;
    default: return 0;
  }
}

template <class T>
static int cmp3(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Returns -1, 0 or 1, or MSG_FAIL (-2) when the values cannot be compared. Callers must not read
// that as "less".
int DlstEntTypeCmp(_GsvRec *gsv, const DlstTypedValue *a, const DlstTypedValue *b) {
  int ra = rank(a->type), rb = rank(b->type);
  if (!ra || !rb) return MSG_FAIL;
  if (ra != rb) return ra < rb ? -1 : 1;
  int fa = a->type & 0xF0, fb = b->type & 0xF0;
  switch (fa) {
    case 0x00: {
      bool na = a->type & 4, nb = b->type & 4;
      // Two missing values have no order between them; a single missing value sorts before any
      // text.
      if (na && nb) return MSG_FAIL;
      if (na || nb) return na ? -1 : 1;
      int c = STR_strcmp(gsv, a->text, b->text);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 0x40:
      return cmp3(VFLOAT_cmp(gsv, reinterpret_cast<const VFLOAT *>(a->text), reinterpret_cast<const VFLOAT *>(b->text)),
                  0);
    case 0x10:
    case 0x20:
      if (fa != fb) {  // signed against unsigned
        // A negative int32 here is either a signed value below 0 or an unsigned one of 2^31 or
        // more, and in both cases the signed side is smaller. Signed 7 against unsigned
        // 3000000000, held as -1294967296, gives -1 when the signed value is a.
        if (a->value < 0 || b->value < 0) return fa == 0x10 ? -1 : 1;
        return cmp3((uint32_t)a->value, (uint32_t)b->value);
      }
      return fa == 0x10 ? cmp3(a->value, b->value) : cmp3((uint32_t)a->value, (uint32_t)b->value);
    default:
      return cmp3((uint32_t)a->value, (uint32_t)b->value);
  }
}

// ------------------------------------------------ tree view (flat lists)

static long flat_count(_GsvRec *gsv, Dlst *l) {
  intptr_t n = 0;
  // A list that cannot tell its count is treated as empty, so it has a root but no children.
  return l->m->GetInfo(gsv, l, DLST_I_COUNT, &n) < 0 ? 0 : (long)n;
}

static bool flat_plain(Dlst *l) { return l && DlstIsFlat(l) && !l->data; }

// Shared by the process and kept as a pointer, so the table must outlive its use.
static const DlstTreeOps* g_tree = nullptr;

void DlstSetTreeOps(const DlstTreeOps* ops) { g_tree = ops; }

// A list with data goes to the result list's own method.
static bool tree_of_data(Dlst* l) { return l && l->data && g_tree; }

// The plain view has two levels: the root, and below it one child per position. A list with data
// but no installed operations is not plain either and gets MSG_FAIL.
int32_t DlstRoot(_GsvRec* gsv, Dlst* l) {
  if (tree_of_data(l)) return g_tree->Root(gsv, l);
  return flat_plain(l) ? DLST_ROOT : MSG_FAIL;
}

int32_t DlstParent(_GsvRec* gsv, Dlst* l, int32_t key) {
  if (tree_of_data(l)) return g_tree->Parent(gsv, l, key);
  if (!flat_plain(l) || key == DLST_ROOT) return MSG_FAIL;
  return DLST_ROOT;
}

int32_t DlstNthChild(_GsvRec *gsv, Dlst *l, int32_t key, int32_t n) {
  if (tree_of_data(l)) return g_tree->NthChild(gsv, l, key, n);
  if (!flat_plain(l) || key != DLST_ROOT || n < 0 || n >= flat_count(gsv, l)) return MSG_FAIL;
  // Child keys carry the flat bit, which keeps position 0 distinct from the key 0. prep removes
  // the bit again when the key is used.
  return n | DLST_FLAT_BIT;
}

int32_t DlstNumChildren(_GsvRec *gsv, Dlst *l, int32_t key) {
  if (tree_of_data(l)) return g_tree->NumChildren(gsv, l, key);
  if (!flat_plain(l)) return MSG_FAIL;
  return key == DLST_ROOT ? (int32_t)flat_count(gsv, l) : 0;
}

int DlstDepth(_GsvRec* gsv, Dlst* l, int32_t key) {
  if (tree_of_data(l)) return g_tree->Depth(gsv, l, key);
  if (!flat_plain(l)) return MSG_FAIL;
  // Counts the levels below the key: one under the root, even when the list is empty, and none
  // under a document.
  return key == DLST_ROOT ? 1 : 0;
}

int32_t DlstWalk(_GsvRec *gsv, Dlst *l, int32_t key, int dir) {
  if (tree_of_data(l)) return g_tree->Walk(gsv, l, key, dir);
  if (!flat_plain(l)) return MSG_FAIL;
  // Negative steps back, anything else forward. With three documents the forward walk goes from
  // the root through positions 0, 1 and 2 and then fails; the backward walk ends at the root and
  // fails from there.
  if (dir < 0) {
    if (key == DLST_ROOT) return MSG_FAIL;
    int32_t n = key & ~DLST_FLAT_BIT;
    return n == 0 ? DLST_ROOT : (n - 1) | DLST_FLAT_BIT;
  }
  int32_t n = key == DLST_ROOT ? 0 : (key & ~DLST_FLAT_BIT) + 1;
  return n < flat_count(gsv, l) ? (n | DLST_FLAT_BIT) : MSG_FAIL;
}

int DlstIdToNth(_GsvRec* gsv, Dlst* l, uint32_t doc) {
  return tree_of_data(l) ? g_tree->IdToNth(gsv, l, doc) : MSG_FAIL;
}

int DlstComp(_GsvRec* gsv, Dlst* l, int32_t a, int32_t b) {
  if (tree_of_data(l)) return g_tree->Comp(gsv, l, a, b);
  // Two child keys both have the flat bit set, so they compare as their positions do.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int DlstDeleteRange(_GsvRec* gsv, Dlst* l, uint32_t first, uint32_t count) {
  return tree_of_data(l) ? g_tree->DeleteRange(gsv, l, first, count) : MSG_FAIL;
}

int DlstMerge(_GsvRec* gsv, Dlst* l) { return tree_of_data(l) ? g_tree->Merge(gsv, l) : MSG_FAIL; }

// ----------------------------------------------------- generic lists

Dlst *DlstCreateGeneric(_GsvRec *gsv, VDB *db, long count, void *source) {
  Dlst *l = nullptr;
  if (!db || DlstAlloc(gsv, &l, DLST_T_GENERIC, (int)sizeof(GenericList)) < 0) return nullptr;
  auto *g = reinterpret_cast<GenericList *>(l);
  g->db = db;
  g->source = source;
  // A negative count asks for it to be worked out from the database. A count of 0 is accepted and
  // makes an empty list.
  if (count < 0) {
    // The records of the first document field the database has.
    count = MSG_FAIL;
    for (const char* name : {"DOCFORMAT", "_DOCID", "DOC"}) {
      int f = VDBN_id_quiet(gsv, db, name);
      // The search stops at the first field that exists, even if its entry count is negative; a
      // later name is not tried. With no usable count the new list is freed and the caller gets
      // null.
      if (f < 0) continue;
      count = VDBF_num_entries(gsv, db, f);
      break;
    }
    if (count < 0) {
      DlstFree(gsv, l);
      return nullptr;
    }
  }
  g->count = count;
  return l;
}

// ------------------------------------------------ B-tree column reads

static int btree_read(_GsvRec *gsv, void *list, uint32_t doc, const char *field, void *value) {
  // value points to a B-tree slot of BTREE_VALUE_SIZE bytes that DlstEntTypeRd clears and fills as
  // a whole, so a size mismatch would overrun it or leave part of it unset.
  static_assert(sizeof(DlstTypedValue) == BTREE_VALUE_SIZE, "a typed value is one B-tree column value");
  return DlstEntTypeRd(gsv, static_cast<Dlst *>(list), (int32_t)doc, field, static_cast<DlstTypedValue *>(value));
}

static int btree_cmp(_GsvRec *gsv, void *, const void *a, const void *b) {
  // Needs no list, since both values carry their type. Values without an order give MSG_FAIL here
  // too.
  return DlstEntTypeCmp(gsv, static_cast<const DlstTypedValue *>(a), static_cast<const DlstTypedValue *>(b));
}

const BtreeListOps DlstBtreeOps = {btree_read, btree_cmp};
