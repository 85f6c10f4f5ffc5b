// Collection activation state, the state-change report, the field schema
// and the partition tests.
//
// Stop file "<coll>/collectn.stp": exactly "DOWN\n" or "REPAIR\n"; no file
// means active. It is replaced whole (written beside it, then renamed).
// Every process that shares the collection reads it. The collection keeps the stop file's stamp (modification time in
// nanoseconds and size) from the last check, so a file that did not
// change is not read again, and a DOWN -> REPAIR rewrite within the same
// second is still seen. A stop file that cannot be read means repair.
// A collection without its "pdd" or "parts" directory is down.
//
// Schema: one entry per visible field of the documents table, then one
// per field of the partition descriptor's list. Hidden: names that are
// empty or begin with "_", and "<f>_xy" shadows of a field <f> whose base
// type is 3.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "engine/api/zel_engine.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vdir.h"

namespace {

const int kColour = 13;
const char kDown[] = "DOWN";
const char kRepair[] = "REPAIR";
enum : uint8_t { kStateReport = 2 };

_GsvRec* CollGsv(ZelCollectionRec* coll) { return coll->session->engine->gsv; }

std::string InColl(const ZelCollectionRec* coll, const char* name) {
  return std::string(coll->path ? coll->path : ".") + "/" + name;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return IO_sys()->stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stop file's stamp, or false when there is none.
bool Stamp(const std::string& path, int64_t* ns, int64_t* size) {
  struct stat st;
  if (IO_sys()->stat(path.c_str(), &st) != 0) return false;
  *ns = IO_sys_ns(st.st_mtim);
  *size = int64_t(st.st_size);
  return true;
}

void KeepStamp(ZelCollectionRec* coll) {
  int64_t ns = -1, size = 0;
  if (!Stamp(InColl(coll, kZelStopFile), &ns, &size)) ns = -1;
  coll->stop_mtime_ns = ns;
  coll->stop_size = size;
}

// Other processes notice a change by the descriptor's date.
void TouchDescriptors(ZelCollectionRec* coll) {
  if (coll->pdd_name) IO_sys()->utimes(coll->pdd_name, nullptr);
  if (coll->pdd_rev_name) IO_sys()->utimes(coll->pdd_rev_name, nullptr);
}

// Written beside the stop file and renamed over it, so that a process
// that dies while writing leaves the old state or the new one whole.
int WriteStopFile(ZelCollectionRec* coll, const char* word) {
  _GsvRec* gsv = CollGsv(coll);
  std::string path = InColl(coll, kZelStopFile);
  char line[9];
  int n = snprintf(line, sizeof line, "%s%c", word, '\n');
  const char* tmp_name = nullptr;
  uint32_t f = IO_gentmp_create(gsv, path.c_str(), &tmp_name);
  std::string tmp = tmp_name ? tmp_name : "";
  bool ok = f && IO_write(gsv, f, line, n) == n && IO_flush(gsv, f) == 0;
  if (f && IO_close(gsv, f) < 0) ok = false;
  if (ok) ok = IO_rename(gsv, tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (f) IO_delete(gsv, tmp.c_str(), 0);
    MSG_message(gsv, MC_ERROR, MN_ZEL_STOPFILE_WRITE, path.c_str());
    return MSG_FAIL;
  }
  return 0;
}

// Reads the first line of the stop file: down or repair.
int StateFromFile(_GsvRec* gsv, const std::string& path) {
  uint32_t f = IO_open(gsv, path.c_str(), IO_MODE_READ | IO_MODE_QUIET);
  if (!f) return ZEL_STATE_REPAIR;
  char buf[64];
  long n = IO_read(gsv, f, buf, sizeof buf - 1);
  IO_close(gsv, f);
  if (n <= 0) return ZEL_STATE_REPAIR;
  buf[n] = 0;
  if (char* nl = strchr(buf, '\n')) *nl = 0;
  return strstr(buf, kDown) ? ZEL_STATE_DOWN : ZEL_STATE_REPAIR;
}

void Changed(ZelCollectionRec* coll, int state) {
  if (coll->state == state) return;
  coll->state = state;
  if (state != ZEL_STATE_ACTIVE)
    MSG_message(CollGsv(coll), MC_ERROR, MN_ZEL_COLL_STOPPED,
                coll->name   ? coll->name
                : coll->path ? coll->path
                             : "");
  ZelIdxMakeStateChangeCB(coll);
}

// --- Schema -------------------------------------------------------------------

// Type code of a documents-table field; 0 for an unknown type byte.
int TypeCode(int type) {
  switch (type & 0xF0) {
    case 0x10:
      return 2;
    case 0x20:
      return 3;
    case 0x30:
    case 0x50:
      return 4;
    case 0x40:
      return 5;
    case 0x00:
      return (type & 15) == 4 ? 6 : 1;
    default:
      return 0;
  }
}

// "<f>_xy" where <f> is a field of base type 3.
bool IsShadow(_GsvRec* gsv, VDB* db, const char* name) {
  size_t n = strlen(name);
  if (n < 4 || name[n - 3] != '_') return false;
  std::string base(name, n - 3);
  int fid = VDBN_id_quiet(gsv, db, base.c_str());
  return fid >= 0 && (VDBF_type(gsv, db, fid) & 15) == 3;
}

int AddDocsFields(_GsvRec* gsv, VDB* db, SchemaField* out, int* n) {
  int count = VDB_num_fields(gsv, db);
  for (int fid = 0; fid < count; fid++) {
    const char* name = VDBF_name(gsv, db, fid);
    if (!name || !*name || *name == '_' || IsShadow(gsv, db, name)) continue;
    int type = VDBF_type(gsv, db, fid);
    int code = type < 0 ? 0 : TypeCode(type);
    if (!code) return MSG_FAIL;
    int base = type & 15;
    out[*n] = {name, code, ZEL_SCHEMA_DOCS, base == 2 ? VDBF_physical_width(gsv, db, fid) : 0,
               base == 1 ? ZEL_YES : ZEL_NO};
    ++*n;
  }
  return 0;
}

int AddPddFields(const ZelPddField* pdd, int npdd, SchemaField* out, int* n) {
  for (int i = 0; i < npdd; i++) {
    int code = pdd[i].kind == 1 ? 1 : pdd[i].kind == 2 ? 6 : 0;
    if (!code) return MSG_FAIL;
    out[*n] = {pdd[i].name, code, ZEL_SCHEMA_PDD, pdd[i].width,
               (pdd[i].flags & 1) ? ZEL_YES : ZEL_NO};
    ++*n;
  }
  return 0;
}

// Optimised test of one container of a partition: 1, 0 or -2.
int zelIdxPartIsOpt(_GsvRec* gsv, const std::string& path) {
  uint32_t h = IO_open(gsv, path.c_str(), IO_MODE_READ | IO_MODE_QUIET);
  if (!h) return MSG_FAIL;
  VDirInfo* info = nullptr;
  int rc = VDirGetInfo(gsv, h, &info) < 0 || !info ? MSG_FAIL : 0;
  if (rc == 0) {
    int v = info->version;
    rc = v == 1 || v == 2 ? 0 : v == 3 ? 1 : MSG_FAIL;
  }
  if (info) VDirGetInfoFree(gsv, info);
  IO_close(gsv, h);
  return rc;
}

}  // namespace

// --- Activation ---------------------------------------------------------------

int ZelIdxMakeStateChangeCB(ZelCollectionRec* coll) {
  if (!coll->status_cb || !(coll->status_mask & ZEL_COLL_REPORT_STATE)) return 0;
  _ZelCollectionStateCBArg rec{};
  ZelRecInit(&rec);
  rec.appdata = coll->appdata;
  rec.collection = coll;
  rec.kind = kStateReport;
  rec.code = coll->state >= 0 && coll->state <= 2 ? coll->state + 1 : 0;
  return ZelMakeCallBackX(CollGsv(coll), ZEL_CB_8, coll->status_cb,
                          reinterpret_cast<intptr_t>(coll->status_arg),
                          reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}

int ZelIdxDeactivate(ZelCollectionRec* coll, int how) {
  int state = how == 2 ? ZEL_STATE_REPAIR : ZEL_STATE_DOWN;
  // Nothing changes until the stop file says so for every process: a stop
  // file that cannot be written leaves this process's state, its searches
  // and its document fields as they were.
  if (WriteStopFile(coll, state == ZEL_STATE_REPAIR ? kRepair : kDown) < 0) return MSG_FAIL;
  ZelIdxGoAway(coll, 0);
  coll->state = state;
  KeepStamp(coll);
  TouchDescriptors(coll);
  ZelIdxMakeStateChangeCB(coll);
  return 0;
}

int ZelIdxActivate(ZelCollectionRec* coll) {
  _GsvRec* gsv = CollGsv(coll);
  std::string path = InColl(coll, kZelStopFile);
  // A stop file that stays keeps the collection out of service for every
  // process, this one too.
  if (IO_fileexists(gsv, path.c_str()) && IO_delete(gsv, path.c_str(), MN_ZEL_STOPFILE_WRITE) < 0)
    return MSG_FAIL;
  coll->state = ZEL_STATE_ACTIVE;
  coll->stop_mtime_ns = -1;
  TouchDescriptors(coll);
  ZelIdxMakeStateChangeCB(coll);
  return 0;
}

int ZelIdxCheckActivated(ZelCollectionRec* coll) {
  _GsvRec* gsv = CollGsv(coll);
  if (!IsDir(InColl(coll, "pdd")) || !IsDir(InColl(coll, "parts"))) {
    Changed(coll, ZEL_STATE_DOWN);
    return coll->state;
  }
  std::string path = InColl(coll, kZelStopFile);
  int64_t ns = 0, size = 0;
  if (!Stamp(path, &ns, &size)) {
    coll->stop_mtime_ns = -1;
    Changed(coll, ZEL_STATE_ACTIVE);
    return coll->state;
  }
  if (ns == coll->stop_mtime_ns && size == coll->stop_size) return coll->state;
  coll->stop_mtime_ns = ns;
  coll->stop_size = size;
  Changed(coll, StateFromFile(gsv, path));
  return coll->state;
}

// --- Schema -------------------------------------------------------------------

int ZelIdxSchemaLoad(ZelCollectionRec* coll, VDB* docs, const ZelPddField* pdd, int npdd) {
  _GsvRec* gsv = CollGsv(coll);
  ZelIdxSchemaFree(coll);
  int most = (docs ? VDB_num_fields(gsv, docs) : 0) + (pdd ? npdd : 0);
  if (most == 0) return 0;
  auto* fields = static_cast<SchemaField*>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(SchemaField) * most, kColour));
  if (!fields) return MSG_FAIL;
  int n = 0;
  if ((docs && AddDocsFields(gsv, docs, fields, &n) < 0) ||
      (pdd && AddPddFields(pdd, npdd, fields, &n) < 0)) {
    HEAP_free_huge(gsv, gsv->heap0, fields);
    return MSG_FAIL;
  }
  auto* index = static_cast<SchemaField**>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(SchemaField*) * (n ? n : 1), kColour));
  if (!index) {
    HEAP_free_huge(gsv, gsv->heap0, fields);
    return MSG_FAIL;
  }
  for (int i = 0; i < n; i++) index[i] = &fields[i];
  coll->schema = fields;
  coll->schema_index = index;
  coll->nschema = uint16_t(n);
  return 0;
}

void ZelIdxSchemaFree(ZelCollectionRec* coll) {
  _GsvRec* gsv = CollGsv(coll);
  if (coll->schema) HEAP_free_huge(gsv, gsv->heap0, coll->schema);
  if (coll->schema_index) HEAP_free_huge(gsv, gsv->heap0, coll->schema_index);
  coll->schema = nullptr;
  coll->schema_index = nullptr;
  coll->nschema = 0;
}

// --- Partitions ---------------------------------------------------------------

int ZelIdxPartIsOptimized(ZelCollectionRec* coll, long partition) {
  _GsvRec* gsv = CollGsv(coll);
  // The partition's base name, as the descriptor names it.
  char base[IO_PATH_SIZE];
  if (!coll->pdd_dir ||
      snprintf(base, sizeof base, "%s/%8.8ld", coll->pdd_dir, partition) >= int(sizeof base))
    return MSG_FAIL;
  int ddd = zelIdxPartIsOpt(gsv, std::string(base) + ".ddd");
  if (ddd <= 0) return ddd;
  return zelIdxPartIsOpt(gsv, std::string(base) + ".did");
}

int ZelIdxPartRename(_GsvRec* gsv, const char* path, const char* new_name) {
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, path, 0) < 0 || !db) return MSG_FAIL;
  // VDB_rename closes the database in every case.
  return VDB_rename(gsv, db, new_name) < 0 ? MSG_FAIL : 0;
}
