// The gateway layer: the package of an engine instance, driver binding and
// registration, gateway sessions and their style file, tables and the row
// operations. Streams are in zelvgwstream.cpp, the file-system driver in
// zelvgwfsys.cpp.
//
// Package: one per instance (ZelEngineRec::vgw), started by the first
// ZelSessionDefineGateway or VgwSessionNew; it registers the built-in
// drivers (a name already registered is skipped quietly, so a retry after
// a failure registers the rest) and binds "KorvelFileSystemGateway" as
// the default driver. vgwFree runs when the instance ends.
//
// Binding: a null name gives the default driver; any other name is a
// registered driver or a "kind:library:entry" spec (DRVR_connect). A
// session whose driver cannot be bound is opened on "KorvelStubROVgw"
// (warning -26239, result 14): its documents read as empty and every
// table operation but the description fails with -2.
//
// Every record passed to a driver starts with the interface header (size,
// 'V', 1). Records a driver hands back are checked before they are used:
// a description shorter than its first version gives -10.
//
// Character map ("charmap" of the style file): bound when the session
// starts; keys and update values go to the driver converted into the
// gateway's set (export), read values and stream text come back converted
// into the engine's (import). Without a map records pass unchanged.
#include <strings.h>

#include <cstring>

#include "engine/api/zel_engine.h"
#include "engine/api/zelguard.h"
#include "engine/api/zelvgw.h"
#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/index/chr.h"

// The order is a contract: the position of a name is the slot number that Has and Call use on a
// bound driver, so the list and the VGW_ slot constants have to change together. The null after
// the eighteen names ends the list.
const char* const VgwMethodNames[VGW_NMETHODS + 1] = {
    "SessionNew",       "SessionFree", "TableNew",      "TableFree",   "TableGetInfo",
    "TableGetInfoFree", "TableRead",   "TableReadFree", "TableExist",  "TableUpdate",
    "TableDelete",      "TableFind",   "TableFindFree", "TableBrowse", "TableBrowseFree",
    "StreamNew",        "StreamRead",  "StreamFree",    nullptr};

namespace {

const int kColour = 13;

// Keyword ids of the gateway style schema.
enum : int {
  // ReadStyle and ReadTable switch on these ids. An id that neither has a case for is accepted by
  // the schema and then dropped.
  K_GATEWAY = 1,
  K_DDA = 2,
  K_REPOSITORY = 3,
  K_USER = 4,
  K_CONFIGURATION = 5,
  K_TABLE = 6,
  K_GWKEY = 7,
  K_GWTABLE = 8,
  K_STREAM = 10,
  K_KEY = 11,
  K_FIELD_LIST = 12,
  K_ORDER = 13,
  K_FILE_POINTERS = 14,
  K_CONFIG = 15,
  K_COPY = 20,
  K_BATCH_LIMIT = 31,
  K_CACHE = 50,
  K_FIELD = 100,
  K_CHARMAP = 150,
};

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kStr2[] = {{CDBT_STR, 0, nullptr}, {CDBT_STR, 0, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};
const CdbValueDesc kStrInt[] = {{CDBT_STR, 0, nullptr}, {CDBT_INT, 0, nullptr}};
// The schema lists one table name, so ReadTable need not look at the value of the "table" line. A
// gateway that calls its table something else says so with "gwtable".
const CdbEnumName kTables[] = {{1, "DOCUMENTS"}, {0, nullptr}};
const CdbValueDesc kTableV[] = {{CDBT_ENUM, intptr_t(kTables), nullptr}};

const CdbSchemaKeyword kDda = {"dda", K_DDA, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kRepository = {"repository", K_REPOSITORY, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kUser = {"user", K_USER, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kConfiguration = {
    "configuration", K_CONFIGURATION, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kConfig = {"config", K_CONFIG, 2, 2, kStr2, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword kFilePointers = {"filePointers", K_FILE_POINTERS, 1, 1,
                                        kInt,           nullptr,         0, -1};
const CdbSchemaKeyword kCopy = {"copy", K_COPY, 2, 2, kStr2, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword kCharmap = {"charmap", K_CHARMAP, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kField = {"field", K_FIELD, 2, 2, kStrInt, nullptr, CDBF_REPEAT, -1};
const CdbSchemaKeyword* const kCacheRows[] = {&kField, nullptr};
const CdbSchemaKeyword kCache = {"cache", K_CACHE, 0, 0, nullptr, kCacheRows, 0, -1};
const CdbSchemaKeyword kGwkey = {"gwkey", K_GWKEY, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kGwtable = {"gwtable", K_GWTABLE, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kKey = {"key", K_KEY, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kFieldList = {"field_list", K_FIELD_LIST, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kOrder = {"order", K_ORDER, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword* const kStreamRows[] = {&kKey, &kFieldList, &kOrder, nullptr};
const CdbSchemaKeyword kStream = {"stream", K_STREAM, 1, 1, kStr, kStreamRows, 0, -1};
const CdbSchemaKeyword kBatchLimit = {"batchLimit", K_BATCH_LIMIT, 1, 1, kInt, nullptr, 0, -1};
const CdbSchemaKeyword* const kTableRows[] = {&kGwkey, &kGwtable,    &kStream,
                                              &kCopy,  &kBatchLimit, nullptr};
const CdbSchemaKeyword kTable = {"table", K_TABLE, 1, 1, kTableV, kTableRows, 0, -1};
const CdbSchemaKeyword* const kGatewayRows[] = {&kDda,    &kRepository,   &kUser,  &kConfiguration,
                                                &kConfig, &kFilePointers, &kTable, &kCache,
                                                &kCopy,   &kCharmap,      nullptr};
const CdbSchemaKeyword kGateway = {"gateway", K_GATEWAY, 0, 0, nullptr, kGatewayRows, 0, -1};
// The tree is built from the leaves up, because each keyword points at the null-ended list of its
// children. A new keyword needs its id, its own record, an entry in the parent's list and a case
// in the reader.
CdbSchema kSchema[] = {&kGateway, nullptr};

// The record fields of the define argument, in attribute order.
struct MapRow {
  size_t offset;
  const char* name;
};
#define ZEL_MAP(field, name) \
  { offsetof(_ZelSessionDefineGatewayArg, field), name }
// TableFind, TableBrowse and their Free partners have no row here. A gateway defined by the
// application therefore registers none of them, and the find and browse calls on it end with -2 in
// Missing.
const MapRow VgwMap[] = {
    ZEL_MAP(appdata, "AppData"),
    ZEL_MAP(session_new, "SessionNew"),
    ZEL_MAP(session_free, "SessionFree"),
    ZEL_MAP(table_new, "TableNew"),
    ZEL_MAP(table_free, "TableFree"),
    ZEL_MAP(table_get_info, "TableGetInfo"),
    ZEL_MAP(table_get_info_free, "TableGetInfoFree"),
    ZEL_MAP(table_read, "TableRead"),
    ZEL_MAP(table_read_free, "TableReadFree"),
    ZEL_MAP(table_exist, "TableExist"),
    ZEL_MAP(table_update, "TableUpdate"),
    ZEL_MAP(table_delete, "TableDelete"),
    ZEL_MAP(stream_new, "StreamNew"),
    ZEL_MAP(stream_free, "StreamFree"),
    ZEL_MAP(stream_read, "StreamRead"),
};
#undef ZEL_MAP

const DriverRegistryEntry* const kBaseDrivers[] = {
    &VgwStubRODriver, &VgwSkbKBDriver, &VgwStdKBDriver, &VgwThesKBDriver, &VgwFsysDriver};

// The fallback column of a driver without TableGetInfo.
VgwColumn VgwDefColRec = {"DOC", 32767, 0, VGW_COL_STREAM};

// Callers count on zeroed memory: VgwSessionNew tests s->gateway without having set it,
// FreeTableRec may run before cols is filled, and ImportValues skips null values without writing
// their place.
void* Alloc(_GsvRec* gsv, size_t size) {
  void* p = HEAP_alloc_huge(gsv, gsv->heap0, size, kColour);
  if (!p) ZelSysRecordError(gsv, ZEL_ERR_NOMEM);
  return p;
}
void Free(_GsvRec* gsv, void* p) {
  if (p) HEAP_free_huge(gsv, gsv->heap0, p);
}

// The shape counts the AppData word as well as the arguments: SessionNew passes two, so it goes as
// ZEL_CB_12, and TableRead passes three, so ZEL_CB_16. Unused words are zero. The slot is not
// tested here, so the caller must have asked Has or Missing first.
template <class... A>
int Call(_GsvRec* gsv, Driver* d, int slot, A... a) {
  static_assert(sizeof...(A) >= 1 && sizeof...(A) <= 3);
  intptr_t args[3] = {intptr_t(a)...};
  const int shape = sizeof...(A) == 1 ? ZEL_CB_8 : sizeof...(A) == 2 ? ZEL_CB_12 : ZEL_CB_16;
  return ZelMakeCallBackX(gsv, shape, reinterpret_cast<ZelAnyFn>(d->slots[slot]),
                          reinterpret_cast<intptr_t>(d->appdata), args[0], args[1], args[2], 0);
}
bool Has(const Driver* d, int slot) { return d && d->slots && d->slots[slot]; }

// --- Package and drivers --------------------------------------------------

int BindDriver(VgwPackage* pkg, const char* name, Driver** out) {
  *out = nullptr;
  // The default is connected again through its spec instead of handing out pkg->deflt itself. The
  // DRVR_disconnect in FreeSessionRec then gives back only the session's own use, and the package
  // keeps its one.
  if (!name) {
    if (!pkg->deflt) return MSG_FAIL;
    // Each session holds a use of its driver.
    return DRVR_connect(pkg->gsv, pkg->deflt->spec, kVgwKind, VgwMethodNames, out);
  }
  return DRVR_connect(pkg->gsv, name, kVgwKind, VgwMethodNames, out);
}

// Registers what is not registered yet: a retry does not warn again.
int RegisterBaseDrivers(_GsvRec* gsv) {
  for (const DriverRegistryEntry* e : kBaseDrivers) {
    const DriverAttr* attrs = nullptr;
    // A result of 0 means the name is already known. The loop stops at the first failure and
    // leaves the earlier entries registered, which is why this test is needed when vgwNew runs
    // again.
    if (DriverRegistryGetEntry(gsv, e->name, &attrs) == 0) continue;
    if (DriverRegisterArray(gsv, e, 1) < 0) return MSG_FAIL;
  }
  return 0;
}

// Turns the filled fields of the argument into an attribute list: the kind first, then one pair
// for each field that is not null, then the null pair. The two extra places in the array are for
// the kind and the end, so 15 map rows give 17 places.
int RegisterGateway(VgwPackage* pkg, const _ZelSessionDefineGatewayArg* arg) {
  DriverAttr attrs[sizeof VgwMap / sizeof VgwMap[0] + 2] = {};
  int n = 0;
  attrs[n++] = {kVgwKind, nullptr};
  for (const MapRow& row : VgwMap) {
    // The field is read as a plain pointer at its offset, so a row may be added to VgwMap only for
    // a pointer-sized field.
    void* value = *reinterpret_cast<void* const*>(reinterpret_cast<const char*>(arg) + row.offset);
    if (value) attrs[n++] = {row.name, value};
  }
  attrs[n] = {nullptr, nullptr};
  DriverRegistryEntry entry = {arg->name, attrs};
  if (DriverRegister(pkg->gsv, &entry) != 0) return MSG_FAIL;
  if (arg->make_default != ZEL_YES) return 0;
  Driver* d = nullptr;
  // The new default is bound before the old one is let go. If the binding fails, the call gives -2
  // with the former default still in place, although the new name stays registered. Sessions
  // already open keep the driver they connected to.
  if (BindDriver(pkg, arg->name, &d) < 0) return MSG_FAIL;
  if (pkg->deflt) DRVR_disconnect(pkg->gsv, pkg->deflt);
  pkg->deflt = d;
  return 0;
}

// --- Sessions -------------------------------------------------------------

int SetStr(_GsvRec* gsv, char** dst, const char* text) {
  ZelStrFree(gsv, *dst);
  *dst = nullptr;
  if (!text) return 0;
  *dst = ZelStrDup(gsv, text);
  return *dst ? 0 : MSG_FAIL;
}

// Takes a session at any stage of building, since VgwSessionNew calls it on each failure after the
// allocation. It does not call the driver's SessionFree; VgwSessionFree does that beforehand,
// while the driver is still connected.
void FreeSessionRec(_GsvRec* gsv, VgwSession* s) {
  if (!s) return;
  for (char* p : {s->gateway, s->repository, s->user, s->configuration, s->gwtable, s->gwkey,
                  s->charmap_name})
    ZelStrFree(gsv, p);
  while (VgwCopy* c = s->copies) {
    s->copies = c->next;
    ZelStrFree(gsv, c->from);
    ZelStrFree(gsv, c->to);
    Free(gsv, c);
  }
  for (ZelArray* a : {&s->config_names, &s->config_values}) {
    for (int i = 0; i < a->count; i++) ZelStrFree(gsv, static_cast<char*>(a->items[i]));
    ZelArrayFree(gsv, a);
  }
  VduCharMapUnbind(gsv, static_cast<VduCharMap*>(s->charmap));
  if (s->driver) DRVR_disconnect(gsv, s->driver);
  Free(gsv, s);
}

// Arguments count from 1. A missing value becomes an empty text and not null, so a keyword that is
// present always sets its field.
const char* Raw(_GsvRec* gsv, CdbKw* k, int i) {
  const char* v = CDB_get_argval_raw(gsv, k, i);
  return v ? v : "";
}

int AddCopy(_GsvRec* gsv, VgwSession* s, CdbKw* k) {
  auto* c = static_cast<VgwCopy*>(Alloc(gsv, sizeof(VgwCopy)));
  if (!c) return MSG_FAIL;
  // The record is linked into the list before the two copies are checked. If one of them failed,
  // FreeSessionRec still finds the record and frees what there is.
  c->from = ZelStrDup(gsv, Raw(gsv, k, 1));
  c->to = ZelStrDup(gsv, Raw(gsv, k, 2));
  c->next = s->copies;
  s->copies = c;  // prepended: the list runs from the last line back
  return c->from && c->to ? 0 : MSG_FAIL;
}

int ReadTable(_GsvRec* gsv, VgwSession* s, CdbKw* table) {
  // These defaults apply only when the style file has a "table" line. Without one, gwtable stays
  // null and VgwTableNew passes the driver the name its caller gave.
  int rc = SetStr(gsv, &s->gwkey, "DOC");
  if (rc == 0) rc = SetStr(gsv, &s->gwtable, kVgwDocumentsTable);
  for (CdbKw* k = table->child; rc == 0 && k; k = k->next) {
    if (!(k->flags & CDBKW_PARSED)) continue;
    switch (k->id) {
      case K_GWKEY:
        rc = SetStr(gsv, &s->gwkey, Raw(gsv, k, 1));
        break;
      case K_GWTABLE:
        rc = SetStr(gsv, &s->gwtable, Raw(gsv, k, 1));
        break;
      case K_COPY:
        rc = AddCopy(gsv, s, k);
        break;
      case K_BATCH_LIMIT: {
        long v = long(CDB_get_argval(gsv, k, 1));
        // Clamped before narrowing to 16 bits: 0 gives 1, 200 stays 200, and 70000 gives 65535
        // where a bare cast would give 4464.
        s->batch_limit = uint16_t(v < 1 ? 1 : v > 65535 ? 65535 : v);
        break;
      }
      default:
        break;  // "stream" is read and not kept
    }
  }
  return rc;
}

// Names and values are two parallel arrays: entry i of one belongs to entry i of the other, and
// nconfig is their common length as told to the driver.
int AddConfig(_GsvRec* gsv, VgwSession* s, CdbKw* k) {
  char* name = ZelStrDup(gsv, Raw(gsv, k, 1));
  char* value = ZelStrDup(gsv, Raw(gsv, k, 2));
  if (!name || !value || ZelArrayAppendX(gsv, &s->config_names, name) < 0) {
    ZelStrFree(gsv, name);
    ZelStrFree(gsv, value);
    return MSG_FAIL;
  }
  if (ZelArrayAppendX(gsv, &s->config_values, value) < 0) {
    // The name was already appended, so it is taken off again before it is freed. Otherwise
    // FreeSessionRec would free it a second time and the arrays would differ in length.
    s->config_names.count--;
    ZelStrFree(gsv, name);
    ZelStrFree(gsv, value);
    return MSG_FAIL;
  }
  s->nconfig++;
  return 0;
}

// Stops at the first failure and leaves the session partly filled. Nothing is undone here; the
// caller has to drop the whole session.
int ReadStyle(_GsvRec* gsv, VgwSession* s, CdbKw* root) {
  int rc = 0;
  for (CdbKw* k = root->child; rc == 0 && k; k = k->next) {
    if (!(k->flags & CDBKW_PARSED)) continue;
    switch (k->id) {
      case K_DDA:
        rc = SetStr(gsv, &s->gateway, Raw(gsv, k, 1));
        break;
      case K_REPOSITORY:
        rc = SetStr(gsv, &s->repository, Raw(gsv, k, 1));
        break;
      case K_USER:
        rc = SetStr(gsv, &s->user, Raw(gsv, k, 1));
        break;
      case K_CONFIGURATION:
        rc = SetStr(gsv, &s->configuration, Raw(gsv, k, 1));
        break;
      case K_CONFIG:
        rc = AddConfig(gsv, s, k);
        break;
      case K_FILE_POINTERS:
        s->file_pointers = uint16_t(CDB_get_argval(gsv, k, 1));
        break;
      case K_TABLE:
        rc = ReadTable(gsv, s, k);
        break;
      case K_CHARMAP:
        rc = SetStr(gsv, &s->charmap_name, Raw(gsv, k, 1));
        break;
      default:
        break;  // "cache" and top-level "copy" are accepted only
    }
  }
  return rc;
}

// Steps 5-7 of opening a session: driver, character map, SessionNew.
int ConnectSession(_GsvRec* gsv, VgwSession* s) {
  int result = 0;
  // A null gateway asks for the default driver. A failed binding is not the end: the warning is
  // given, the stub is tried, and only when that fails too does the session fail.
  if (BindDriver(s->pkg, s->gateway, &s->driver) < 0) {
    const char* owner = vgwOwnerName(s->owner, s->owner_is_coll);
    MSG_message(gsv, MC_WARNING, MN_ZEL_VGW_BIND, s->gateway ? s->gateway : "(default)", owner);
    if (BindDriver(s->pkg, kVgwStubName, &s->driver) < 0) {
      MSG_message(gsv, MC_ERROR, MN_ZEL_VGW_BIND, kVgwStubName, owner);
      return MSG_FAIL;
    }
    result = VGW_FALLBACK;
  }
  // The map is bound before the driver's SessionNew is called, so a bad map name fails the session
  // without the driver having opened anything. There is no fallback for it, unlike for the driver.
  if (s->charmap_name) {
    VduCharMap* map = nullptr;
    if (VduCharMapBind(gsv, s->charmap_name, &map) != 0) return MSG_FAIL;
    s->charmap = map;
  }
  if (!Has(s->driver, VGW_SESSION_NEW)) return result;
  _VgwSessionNewArg a{};
  ZelRecInit(&a);
  a.session = s->session;
  a.owner = s->owner;
  a.coll = s->owner_is_coll ? s->owner : nullptr;
  a.repository = s->repository;
  a.user = s->user;
  a.configuration = s->configuration;
  a.nconfig = s->nconfig;
  // The driver gets the session's own arrays and texts, not copies. They stay valid until
  // FreeSessionRec runs.
  a.config_names = reinterpret_cast<const char* const*>(s->config_names.items);
  a.config_values = reinterpret_cast<const char* const*>(s->config_values.items);
  // The session record itself is passed, because the driver writes its handle into the first word.
  int rc = Call(gsv, s->driver, VGW_SESSION_NEW, s, &a);
  if (rc < 0) return MSG_FAIL;
  // VGW_FALLBACK wins over whatever the stub's SessionNew returned, so the caller can tell that
  // the wanted driver was not bound. Otherwise a result of the driver that is not negative goes
  // through unchanged.
  return result == VGW_FALLBACK ? result : rc;
}

// --- Tables ---------------------------------------------------------------

void FreeTableRec(_GsvRec* gsv, VgwTable* t) {
  if (!t) return;
  // Only the first ncols names belong to the table. TakeColumns raises the count as it copies, so
  // this also fits a copy that broke off halfway.
  for (int i = 0; i < t->ncols; i++) ZelStrFree(gsv, const_cast<char*>(t->cols[i].name));
  Free(gsv, t->cols);
  ZelStrFree(gsv, t->name);
  Free(gsv, t);
}

// Copies the columns of a description into the table; applies its batch.
int TakeColumns(_GsvRec* gsv, VgwTable* t, const _VgwTableInfo* info) {
  // The size is checked only up to largest_batch, so a first-version record without that field
  // still passes.
  if (!ZelRecordOk(info, offsetof(_VgwTableInfo, largest_batch))) {
    ZelSysRecordError(gsv, ZEL_ERR_RECORD);
    return MSG_FAIL;
  }
  if (info->ncols) {
    if (!info->cols) return MSG_FAIL;
    t->cols = static_cast<VgwColumn*>(Alloc(gsv, sizeof(VgwColumn) * info->ncols));
    if (!t->cols) return MSG_FAIL;
  }
  for (int i = 0; i < info->ncols; i++) {
    const VgwColumn* c = info->cols[i];
    if (!c) return MSG_FAIL;
    // The whole column is copied first, with the driver's name pointer in it, and the name is
    // replaced before ncols counts the column. FreeTableRec thus never frees a name the driver
    // owns, and the description can be released after this.
    t->cols[i] = *c;
    t->cols[i].name = ZelStrDup(gsv, c->name ? c->name : "");
    t->ncols = uint16_t(i + 1);
    if (!t->cols[i].name) return MSG_FAIL;
  }
  // A description without the batch field comes from a driver that
  // takes one row at a time.
  if (info->h.size < offsetof(_VgwTableInfo, largest_batch) + sizeof info->largest_batch)
    t->batch = 1;
  else if (info->largest_batch > 0 && info->largest_batch < t->batch)
    t->batch = info->largest_batch;
  return 0;
}

const Driver* DriverOf(const VgwTable* t) { return t && t->session ? t->session->driver : nullptr; }

// A null table, or one without a session, also counts as missing. Row operations rely on this:
// once it returns 0 they use t->session without another test, as MapOf does.
int Missing(const VgwTable* t, int slot) { return Has(DriverOf(t), slot) ? 0 : MSG_FAIL; }

VduCharMap* MapOf(const VgwTable* t) { return static_cast<VduCharMap*>(t->session->charmap); }

// Texts the engine hands a driver, in the gateway's character set: copies
// converted through the session's map (export), or the caller's texts
// themselves without a map. The copies live as long as the record.
struct ToGateway {
  _GsvRec* gsv;
  char** copy = nullptr;
  int n = 0;
  ~ToGateway() { VduCharMapArrayFree(gsv, copy, n); }
  // 0 / -2.
  int Take(VduCharMap* map, const char* const* in, int count, const char* const** out) {
    *out = in;
    // Without a map, a list or a positive count nothing is allocated and *out stays the caller's
    // list.
    if (!map || !in || count <= 0) return 0;
    if (VduCharMapArray(gsv, map, VDU_EXPORT, in, count, &copy) != 0) return MSG_FAIL;
    // Set only after the conversion succeeded; the destructor needs it to free every text. The
    // record has to stay in scope until the driver call has returned.
    n = count;
    *out = copy;
    return 0;
  }
};

// The driver's values imported through the map into a heap of the
// result's own. 0 / -2.
int ImportValues(_GsvRec* gsv, VduCharMap* map, const _VgwReadOut* got, VgwReadResult* r) {
  // Widened before multiplying, so that large row and column counts do not overflow. With 3 rows
  // of 4 columns there are 12 values in one flat array.
  size_t n = size_t(got->nrows) * got->ncols;
  r->heap = HEAP_create(gsv, 0, 0, "vgw values");
  if (!r->heap) return MSG_FAIL;
  if (n) {
    r->values = static_cast<char**>(HEAP_alloc_huge(gsv, r->heap, n * sizeof(char*), kColour));
    if (!r->values) return MSG_FAIL;
  }
  for (size_t i = 0; i < n; i++) {
    // A null from the driver stays null in the result, so the reader can tell it from an empty
    // text.
    if (!got->values[i]) continue;
    char* v = VduStrImport(gsv, map, got->values[i]);
    // The converted text is copied into the result's heap and released at once. VgwTableReadFree
    // can then drop all values by destroying that one heap, also after a failure in the middle of
    // the loop.
    r->values[i] = v ? HEAP_strcpy(gsv, r->heap, v, kColour) : nullptr;
    VduStrFree(gsv, v);
    if (!r->values[i]) return MSG_FAIL;
  }
  return 0;
}

}  // namespace

const char* vgwOwnerName(const void* owner, int owner_is_coll) {
  // The owner is read as a collection only when the flag says so, since otherwise the pointer may
  // be a different record. A collection without a name is shown by its path.
  if (!owner_is_coll || !owner) return "<kbase>";
  auto* c = static_cast<const ZelCollectionRec*>(owner);
  return c->name ? c->name : c->path ? c->path : "";
}

// --- Package --------------------------------------------------------------

int vgwNew(ZelEngineRec* e) {
  if (e->vgw) return 0;
  _GsvRec* gsv = e->gsv;
  auto* pkg = static_cast<VgwPackage*>(Alloc(gsv, sizeof(VgwPackage)));
  if (!pkg) return MSG_FAIL;
  pkg->engine = e;
  pkg->gsv = gsv;
  // The file-system driver can be connected only after the built-in drivers are registered. e->vgw
  // is set last, so a package without a default driver is never visible and a failed start can be
  // tried again.
  if (RegisterBaseDrivers(gsv) < 0 ||
      DRVR_connect(gsv, kVgwFsysName, kVgwKind, VgwMethodNames, &pkg->deflt) < 0) {
    Free(gsv, pkg);
    return MSG_FAIL;
  }
  e->vgw = pkg;
  return 0;
}

// Harmless when the package was never started. Clearing e->vgw lets a later vgwNew start a fresh
// one.
void vgwFree(ZelEngineRec* e) {
  VgwPackage* pkg = e ? e->vgw : nullptr;
  if (!pkg) return;
  if (pkg->deflt) DRVR_disconnect(e->gsv, pkg->deflt);
  Free(e->gsv, pkg);
  e->vgw = nullptr;
}

int IZelSessionDefineGateway(_GsvRec* gsv, ZelSessionRec* session,
                             const _ZelSessionDefineGatewayArg* arg) {
  // Tested before vgwNew, so a call without a name does not start the package.
  if (!arg->name) return ZEL_ERR_FIELD;
  ZelEngineRec* e = session->engine;
  if (vgwNew(e) < 0) return MSG_FAIL;
  (void)gsv;
  return RegisterGateway(e->vgw, arg);
}

int ZelSessionDefineGateway(ZelSessionRec* session, const _ZelSessionDefineGatewayArg* arg) {
  // The engine is looked up inside the lambda, so this function does not touch the session before
  // ZelSessionCall has taken over.
  return ZelSessionCall(session, arg, sizeof(_ZelSessionDefineGatewayArg), [&] {
    ZelEngineRec* e = session->engine;
    return IZelSessionDefineGateway(e->gsv, session, arg);
  });
}

// --- Sessions -------------------------------------------------------------

int VgwStyleParse(_GsvRec* gsv, VgwSession* s, const char* path) {
  CDB* cdb = nullptr;
  CdbKw* root = nullptr;
  // A failed parse can still leave a cdb behind, so it is destroyed on this path too.
  if (CDB_readparse(gsv, &cdb, path, 0, kSchema, &root, "gateway") < 0 || !root) {
    if (cdb) CDB_destroy(gsv, cdb);
    return MSG_FAIL;
  }
  // ReadStyle keeps copies and numbers, never pointers into the parsed tree, so the cdb can go
  // right after it.
  int rc = ReadStyle(gsv, s, root);
  CDB_destroy(gsv, cdb);
  return rc;
}

int VgwSessionNew(ZelSessionRec* session, VgwSession** out, const char* style_path,
                  const char* gateway_name, void* owner, int owner_is_collection) {
  *out = nullptr;
  ZelEngineRec* e = session->engine;
  _GsvRec* gsv = e->gsv;
  if (vgwNew(e) < 0) return MSG_FAIL;
  auto* s = static_cast<VgwSession*>(Alloc(gsv, sizeof(VgwSession)));
  if (!s) return MSG_FAIL;
  s->pkg = e->vgw;
  s->session = session;
  s->owner = owner;
  s->owner_is_coll = owner_is_collection;
  // The limit in force when the style file gives no "batchLimit": one row at a time.
  s->batch_limit = 1;
  int rc = 0;
  // A missing style file is not an error, but one that exists and cannot be parsed fails the
  // session. The "dda" line comes first, then gateway_name, and if neither is given ConnectSession
  // takes the default driver.
  if (style_path && IO_isfile(gsv, style_path)) rc = VgwStyleParse(gsv, s, style_path);
  if (rc == 0 && !s->gateway && gateway_name) rc = SetStr(gsv, &s->gateway, gateway_name);
  if (rc == 0) rc = ConnectSession(gsv, s);
  // Only negative results are failures. VGW_FALLBACK and other positive results reach the caller
  // together with a usable session, so testing for 0 alone would lose it.
  if (rc < 0) {
    FreeSessionRec(gsv, s);
    return MSG_FAIL;
  }
  *out = s;
  return rc;
}

int VgwSessionFree(_GsvRec* gsv, VgwSession* s) {
  if (!s) return 0;
  int rc = 0;
  // The driver is told first, while its handle and connection still exist. If it reports a failure
  // the record is freed all the same, so the session must not be used after either result.
  if (Has(s->driver, VGW_SESSION_FREE) && Call(gsv, s->driver, VGW_SESSION_FREE, s->handle) < 0)
    rc = MSG_FAIL;
  FreeSessionRec(gsv, s);
  return rc;
}

// --- Tables ---------------------------------------------------------------

int VgwTableNew(_GsvRec* gsv, VgwSession* s, VgwTable** out, const char* name) {
  *out = nullptr;
  if (!s || !name) return MSG_FAIL;
  auto* t = static_cast<VgwTable*>(Alloc(gsv, sizeof(VgwTable)));
  if (!t) return MSG_FAIL;
  t->session = s;
  t->name = ZelStrDup(gsv, name);
  // Starts from the session's limit. The driver sees this value in its TableNew, and TakeColumns
  // may lower it afterwards.
  t->batch = s->batch_limit < 1 ? 1 : s->batch_limit;
  int rc = t->name ? 0 : MSG_FAIL;
  if (rc == 0 && Has(s->driver, VGW_TABLE_NEW)) {
    _VgwTableNewArg a{};
    ZelRecInit(&a);
    a.session = s->session;
    a.owner = s->owner;
    a.coll = s->owner_is_coll ? s->owner : nullptr;
    // The "gwtable" name replaces the caller's for the driver only. t->name keeps the caller's,
    // and that is the one VgwTableGetInfo compares.
    a.name = s->gwtable ? s->gwtable : name;
    a.key = s->gwkey;
    a.batch = t->batch;
    if (Call(gsv, s->driver, VGW_TABLE_NEW, s->handle, t, &a) < 0) rc = MSG_FAIL;
  }
  _VgwTableInfo* info = nullptr;
  if (rc == 0) {
    _VgwTableInfoArg ia{{sizeof ia, ZEL_REC_MAGIC, ZEL_REC_VERSION}, VGW_INFO_COLUMNS};
    rc = VgwTableGetInfo(gsv, t, &ia, &info);
    if (rc == 0) rc = TakeColumns(gsv, t, info);
  }
  // Released whether or not TakeColumns succeeded, because the table holds copies by now. A failed
  // release makes the whole call fail.
  if (info && VgwTableGetInfoFree(gsv, t, info) < 0) rc = MSG_FAIL;
  if (rc < 0) {
    // VgwTableFree and not FreeTableRec, because the driver may already have opened its table and
    // must close it.
    VgwTableFree(gsv, t);
    return MSG_FAIL;
  }
  *out = t;
  return 0;
}

int VgwTableFree(_GsvRec* gsv, VgwTable* t) {
  if (!t) return 0;
  int rc = 0;
  // The handle is null when the driver's TableNew never ran or wrote none; then there is nothing
  // for the driver to close.
  if (t->handle && Has(DriverOf(t), VGW_TABLE_FREE) &&
      Call(gsv, t->session->driver, VGW_TABLE_FREE, t->handle) < 0)
    rc = MSG_FAIL;
  FreeTableRec(gsv, t);
  return rc;
}

int VgwTableGetInfo(_GsvRec* gsv, VgwTable* t, _VgwTableInfoArg* arg, _VgwTableInfo** out) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  if (Has(DriverOf(t), VGW_TABLE_GET_INFO))
    return Call(gsv, t->session->driver, VGW_TABLE_GET_INFO, t->handle, arg, out) < 0 ? MSG_FAIL
                                                                                      : 0;
  // Without the driver's TableGetInfo only the documents table can be described, by the single
  // fallback column. Any other name fails, and with it VgwTableNew.
  if (!t || strcasecmp(t->name, kVgwDocumentsTable) != 0) return MSG_FAIL;
  auto* info = static_cast<_VgwTableInfo*>(ZelOutAllocX(gsv, sizeof(_VgwTableInfo)));
  if (!info) return MSG_FAIL;
  // The list is static, so releasing the description frees the record alone and never the column.
  static VgwColumn* const kDefCols[] = {&VgwDefColRec};
  if (arg && arg->what == VGW_INFO_COLUMNS) {
    info->ncols = 1;
    info->cols = const_cast<VgwColumn**>(kDefCols);
  }
  *out = info;
  return 0;
}

int VgwTableGetInfoFree(_GsvRec* gsv, VgwTable* t, _VgwTableInfo* info) {
  if (Has(DriverOf(t), VGW_TABLE_GET_INFO_FREE))
    return Call(gsv, t->session->driver, VGW_TABLE_GET_INFO_FREE, t->handle, info) < 0 ? MSG_FAIL
                                                                                       : 0;
  // Reached when the driver has no TableGetInfoFree. The record is released as one from
  // ZelOutAllocX, so a driver that leaves the method out must have allocated its description in
  // the matching way.
  if (!info) return 0;
  if (!ZelRecordOk(info, sizeof(_VgwTableInfo))) return ZEL_ERR_RECORD;
  ZelOutFreeX(gsv, info);
  return 0;
}

// The result points into the table's own column array and is valid until the table is freed.
const VgwColumn* VgwUtlColInfo(_GsvRec*, const VgwTable* t, const char* field) {
  if (!t || !field) return nullptr;
  for (int i = 0; i < t->ncols; i++)
    if (strcasecmp(t->cols[i].name, field) == 0) return &t->cols[i];
  return nullptr;
}

// --- Row operations -------------------------------------------------------

int VgwTableRead(_GsvRec* gsv, VgwTable* t, const _VgwReadArg* arg, VgwReadResult** out) {
  if (!out) return MSG_FAIL;
  *out = nullptr;
  if (!arg || Missing(t, VGW_TABLE_READ) < 0) return MSG_FAIL;
  // A private copy, so that the fresh header and the converted key list never show in the caller's
  // record.
  _VgwReadArg a = *arg;
  ZelRecInit(&a);
  VduCharMap* map = MapOf(t);
  ToGateway keys{gsv};
  if (keys.Take(map, arg->keys, arg->nkeys, &a.keys) < 0) return MSG_FAIL;
  _VgwReadOut* got = nullptr;
  Driver* d = t->session->driver;
  if (Call(gsv, d, VGW_TABLE_READ, t->handle, &a, &got) < 0) return MSG_FAIL;
  // Used only where the read has already failed, so the driver's status is ignored.
  auto release = [&] {
    if (got && Has(d, VGW_TABLE_READ_FREE)) Call(gsv, d, VGW_TABLE_READ_FREE, t->handle, got);
  };
  if (!ZelRecordOk(got, sizeof(_VgwReadOut))) {
    release();
    ZelSysRecordError(gsv, ZEL_ERR_RECORD);
    return MSG_FAIL;
  }
  auto* r = static_cast<VgwReadResult*>(Alloc(gsv, sizeof(VgwReadResult)));
  if (!r) {
    release();
    return MSG_FAIL;
  }
  r->nrows = got->nrows;
  r->ncols = got->ncols;
  // The values stay in the driver's memory here. driver_out keeps the record alive until
  // VgwTableReadFree hands it back.
  if (!map) {
    r->values = got->values;
    r->driver_out = got;
    *out = r;
    return 0;
  }
  // With a map the values are the engine's own; the driver's go at once.
  int rc = ImportValues(gsv, map, got, r);
  // driver_out is left null on this path, so the later VgwTableReadFree does not give the same
  // record back to the driver twice.
  if (Has(d, VGW_TABLE_READ_FREE) && Call(gsv, d, VGW_TABLE_READ_FREE, t->handle, got) < 0)
    rc = MSG_FAIL;
  if (rc < 0) {
    VgwTableReadFree(gsv, t, r);
    return MSG_FAIL;
  }
  *out = r;
  return 0;
}

// Needs the table the rows were read from, still open, because the driver's record goes back
// through it. Exactly one of driver_out and heap is set in a complete result.
int VgwTableReadFree(_GsvRec* gsv, VgwTable* t, VgwReadResult* r) {
  if (!r) return 0;
  int rc = 0;
  if (r->driver_out && Has(DriverOf(t), VGW_TABLE_READ_FREE) &&
      Call(gsv, t->session->driver, VGW_TABLE_READ_FREE, t->handle, r->driver_out) < 0)
    rc = MSG_FAIL;
  if (r->heap) HEAP_destroy(gsv, r->heap);
  Free(gsv, r);
  return rc;
}

int VgwTableExist(_GsvRec* gsv, VgwTable* t, _VgwExistArg* arg) {
  if (!arg || Missing(t, VGW_TABLE_EXIST) < 0) return MSG_FAIL;
  _VgwExistArg a = *arg;
  ToGateway keys{gsv};
  if (keys.Take(MapOf(t), arg->keys, arg->nkeys, &a.keys) < 0) return MSG_FAIL;
  // The driver's result is returned as it is, so a caller has to expect the driver's own codes
  // besides -2. Update and delete do the same.
  return Call(gsv, t->session->driver, VGW_TABLE_EXIST, t->handle, &a);
}

int VgwTableUpdate(_GsvRec* gsv, VgwTable* t, const _VgwUpdateArg* arg) {
  if (!arg || Missing(t, VGW_TABLE_UPDATE) < 0) return MSG_FAIL;
  _VgwUpdateArg a = *arg;
  ZelRecInit(&a);
  ToGateway keys{gsv}, values{gsv};
  // One key for each row, but one value for each row and column: 3 rows of 4 columns convert 3
  // keys and 12 values. If the values fail, the destructor still frees the converted keys.
  if (keys.Take(MapOf(t), arg->keys, arg->nrows, &a.keys) < 0 ||
      values.Take(MapOf(t), arg->values, int(arg->nrows) * arg->ncols, &a.values) < 0)
    return MSG_FAIL;
  return Call(gsv, t->session->driver, VGW_TABLE_UPDATE, t->handle, &a);
}

int VgwTableDelete(_GsvRec* gsv, VgwTable* t, const _VgwDeleteArg* arg) {
  if (!arg || Missing(t, VGW_TABLE_DELETE) < 0) return MSG_FAIL;
  _VgwDeleteArg a = *arg;
  ToGateway keys{gsv};
  if (keys.Take(MapOf(t), arg->keys, arg->nkeys, &a.keys) < 0) return MSG_FAIL;
  return Call(gsv, t->session->driver, VGW_TABLE_DELETE, t->handle, &a);
}

// The argument goes to the driver as given, without the session's character map, and the result
// record is the driver's own. VgwTableFindFree has to hand it back.
int VgwTableFind(_GsvRec* gsv, VgwTable* t, const _VgwFindArg* arg, _VgwFindOut** out) {
  if (!out || Missing(t, VGW_TABLE_FIND) < 0) return MSG_FAIL;
  *out = nullptr;
  return Call(gsv, t->session->driver, VGW_TABLE_FIND, t->handle, arg, out);
}

int VgwTableFindFree(_GsvRec* gsv, VgwTable* t, _VgwFindOut* out) {
  // Null is accepted before the driver is asked, so cleaning up after an empty result works even
  // with a driver that has no TableFindFree.
  if (!out) return 0;
  if (Missing(t, VGW_TABLE_FIND_FREE) < 0) return MSG_FAIL;
  return Call(gsv, t->session->driver, VGW_TABLE_FIND_FREE, t->handle, out);
}

int VgwTableBrowse(_GsvRec* gsv, VgwTable* t, const _VgwBrowseArg* arg, _VgwBrowseOut** out) {
  if (!out || Missing(t, VGW_TABLE_BROWSE) < 0) return MSG_FAIL;
  *out = nullptr;
  return Call(gsv, t->session->driver, VGW_TABLE_BROWSE, t->handle, arg, out);
}

// The counterpart of VgwTableBrowse, to be called while the table is still open, since the record
// is returned through the table's handle.
int VgwTableBrowseFree(_GsvRec* gsv, VgwTable* t, _VgwBrowseOut* out) {
  if (!out) return 0;
  if (Missing(t, VGW_TABLE_BROWSE_FREE) < 0) return MSG_FAIL;
  return Call(gsv, t->session->driver, VGW_TABLE_BROWSE_FREE, t->handle, out);
}
