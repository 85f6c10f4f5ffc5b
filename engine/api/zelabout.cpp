// Collection about files: named, displayable facts about a collection.
//
// Files P/assists/NNNNNNNN.abt (newest highest), configuration text:
//   $control: 1
//   collection_about:
//   {
//   field_name: ZelCreationDate
//   {
//   external_name: "Created"
//   value: 3912345678
//   }
//   ...
//   }
// The first file holds the six built-in records in this order:
// ZelCreationDate, ZelModificationDate, ZelNumberDocuments, ZelName,
// ZelType, ZelDescription; its lines are "%s: %s", external names and the
// name and value of ZelName quoted and escaped. Later revisions quote and
// escape every text. The dates are VDATE numbers ("%010.10lu").
//
// Reserved names (ZelCreationDate, ZelModificationDate, ZelNumberDocuments)
// are computed when the file is read and cannot be set by an application
// (warning -26568, the rest of the submission goes on). A record with an
// empty value deletes its entry. The reader takes texts (name, external
// name, value) of at most CDB_MAX_VALUE bytes: a submission with a longer
// one is refused whole, before anything is written, so that the newest
// file always reads. A file holds at most 65535 records (the count
// callers get is 16 bits); a submission that would pass that is refused.
//
// Installing never changes a file in place: the new text is written to a
// unique temporary file, copied to a temporary name of its own in
// P/assists and renamed to the next revision; then every about file is touched so that readers reload.
// A change queued as ABOUT work is made on the last change this open
// queued while that one waits to be installed, so that changes made
// before the service runs are all kept.
// A submission when the collection has no about file writes nothing
// (nothing is installed, so the newest file never becomes empty).
#include <sys/time.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/config/cdb.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/date.h"
#include "engine/base/text/str.h"
#include "engine/index/chr.h"
#include "engine/storage/vdb.h"

namespace {

const char kAboutExt[] = "abt";
const char kRoot[] = "collection_about";
const char kCreated[] = "ZelCreationDate";
const char kModified[] = "ZelModificationDate";
const char kNumDocs[] = "ZelNumberDocuments";
const char kName[] = "ZelName";
const char kType[] = "ZelType";
const char kDescription[] = "ZelDescription";
const int kColour = 13;
// The records one file may hold: the count callers get is 16 bits.
const size_t kMaxRecords = 0xFFFF;

ZelAboutQueueFn g_queue = nullptr;

struct Rec {
  std::string name, ext, value;
  bool has_ext = false;
};

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

std::string Lower(std::string s) {
  for (char& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool Reserved(const char* n) {
  return strcasecmp(n, kCreated) == 0 || strcasecmp(n, kModified) == 0 ||
         strcasecmp(n, kNumDocs) == 0;
}

// True, with the message, when a text of the record is too long for the
// reader to take back.
bool TooLong(_GsvRec* gsv, const ZelAboutRec& r) {
  for (const char* t : {r.name, r.external_name, r.value})
    if (t && strlen(t) > size_t(CDB_MAX_VALUE)) {
      std::string shown(r.name, strnlen(r.name, 63));
      MSG_message(gsv, MC_ERROR, MN_ZEL_ABOUT_LONG, shown.c_str(), int(CDB_MAX_VALUE));
      return true;
    }
  return false;
}

std::string Quote(_GsvRec* gsv, const std::string& s) {
  std::vector<char> buf(4 * s.size() + 1);
  if (STR_strUnparse(gsv, s.data(), int(s.size()), buf.data(), int(buf.size())) < 0) return "\"\"";
  return "\"" + std::string(buf.data()) + "\"";
}

// --- Reading --------------------------------------------------------------------

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
enum { K_ROOT = 1, K_FIELD, K_EXT, K_VALUE };
const CdbSchemaKeyword kExtRow = {"external_name", K_EXT, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword kValueRow = {"value", K_VALUE, 1, 1, kStr, nullptr, 0, -1};
const CdbSchemaKeyword* const kFieldRows[] = {&kExtRow, &kValueRow, nullptr};
const CdbSchemaKeyword kFieldRow = {"field_name", K_FIELD, 1, 1, kStr, kFieldRows, CDBF_REPEAT, -1};
const CdbSchemaKeyword* const kRootRows[] = {&kFieldRow, nullptr};
const CdbSchemaKeyword kRootRow = {kRoot, K_ROOT, 0, 0, nullptr, kRootRows, 0, -1};
CdbSchema kSchema[] = {&kRootRow, nullptr};

// Parses an about file into records as stored. 0 / -2.
int ParseFile(_GsvRec* gsv, const char* path, std::vector<Rec>* out) {
  CDB* cdb = nullptr;
  CdbKw* root = nullptr;
  if (CDB_readparse(gsv, &cdb, path, MN_ZEL_POLICY_SYNTAX, kSchema, &root, kRoot) < 0 || !root)
    return MSG_FAIL;
  for (CdbKw* f = CDB_get_childkw(gsv, root, K_FIELD, 0); f; f = CDB_nextchildkw(gsv, f)) {
    CdbKw* v = CDB_get_childkw(gsv, f, K_VALUE, 0);
    const char* name = CDB_get_argval_raw(gsv, f, 1);
    if (!v || !name) continue;
    Rec r;
    r.name = name;
    const char* val = CDB_get_argval_raw(gsv, v, 1);
    r.value = val ? val : "";
    if (CdbKw* e = CDB_get_childkw(gsv, f, K_EXT, 0)) {
      const char* t = CDB_get_argval_raw(gsv, e, 1);
      r.ext = t ? t : "";
      r.has_ext = true;
    }
    out->push_back(r);
  }
  CDB_destroy(gsv, cdb);
  return 0;
}

// --- Records in engine memory -------------------------------------------------------

void FreeRec(_GsvRec* gsv, ZelAboutRec* r) {
  if (!r) return;
  for (const char* s : {r->name, r->external_name, r->value}) ZelStrFree(gsv, const_cast<char*>(s));
  HEAP_free(gsv, gsv->heap0, r);
}

ZelAboutRec* NewRec(_GsvRec* gsv, const char* name, const char* ext, const char* value) {
  auto* r = static_cast<ZelAboutRec*>(HEAP_alloc(gsv, gsv->heap0, sizeof(ZelAboutRec), kColour));
  if (!r) return nullptr;
  *r = ZelAboutRec{};
  r->name = ZelStrDup(gsv, name ? name : "");
  r->external_name = ext ? ZelStrDup(gsv, ext) : nullptr;
  r->value = ZelStrDup(gsv, value ? value : "");
  if (!r->name || !r->value || (ext && !r->external_name)) {
    FreeRec(gsv, r);
    return nullptr;
  }
  return r;
}

ZelAboutRec** NewArray(_GsvRec* gsv, int n) {
  return static_cast<ZelAboutRec**>(
      HEAP_alloc_huge(gsv, gsv->heap0, sizeof(ZelAboutRec*) * size_t(n > 0 ? n : 1), kColour));
}

std::string Number(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lu", v);
  return buf;
}

// The value a reserved record shows: computed, or a date text.
std::string Computed(ZelCollectionRec* c, const Rec& r) {
  _GsvRec* gsv = Gsv(c);
  if (strcasecmp(r.name.c_str(), kNumDocs) == 0)
    return Number(c->next_docid - ((uint32_t(c->number - 1) << 24) + 1));
  bool created = strcasecmp(r.name.c_str(), kCreated) == 0;
  bool modified = strcasecmp(r.name.c_str(), kModified) == 0;
  if (!created && !modified) return r.value;
  // A date is at most ten decimal digits (as the writer makes it) that fit
  // the 32 bits of a date; anything else (a sign, blanks, a wider number)
  // is shown as it is stored.
  if (r.value.empty() || r.value.size() > 10 ||
      r.value.find_first_not_of("0123456789") != std::string::npos ||
      std::stoull(r.value) > UINT32_MAX)
    return r.value;
  uint32_t date = uint32_t(std::stoull(r.value));
  if (modified) {
    std::string trn = ZelIdxName(c, "trans/data.trn");
    uint32_t d = 0;
    if (IO_filevdate(gsv, trn.c_str(), &d) == 0 && d) date = d;
  }
  char buf[MSG_TEXT_MAX];
  if (VDATE_export(gsv, nullptr, date, buf, sizeof buf) < 0) return r.value;
  return buf;
}

int MadeUp(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  std::string desc = std::string(MSG_text(gsv, c->kind == ZEL_KIND_PREFS ? MN_ZEL_ABOUT_PREFS
                                                                         : MN_ZEL_ABOUT_OLDFT)) +
                     " " + (c->pdd_name ? c->pdd_name : "");
  unsigned long docs = 0;
  for (ZelPddPart* p = c->parts; p; p = p->next) docs += p->count;
  c->about = NewArray(gsv, 2);
  if (!c->about) return MSG_FAIL;
  c->about[0] = NewRec(gsv, kDescription, MSG_text(gsv, MN_ZEL_ABOUT_DESCRIPTION), desc.c_str());
  c->about[1] = NewRec(gsv, kNumDocs, MSG_text(gsv, MN_ZEL_ABOUT_NUMDOCS), Number(docs).c_str());
  c->nabout = uint16_t((c->about[0] ? 1 : 0) + (c->about[1] ? 1 : 0));
  if (c->nabout != 2) {
    ZelIdxAboutFree(c);
    return MSG_FAIL;
  }
  return 0;
}

// --- Writing -----------------------------------------------------------------------

std::string Text(_GsvRec* gsv, const std::vector<Rec>& recs) {
  std::string t = std::string("$control: 1\n") + kRoot + ":\n{\n";
  for (const Rec& r : recs) {
    t += "field_name: " + Quote(gsv, r.name) + "\n{\n";
    if (r.has_ext) t += "external_name: " + Quote(gsv, r.ext) + "\n";
    t += "value: " + Quote(gsv, r.value) + "\n}\n";
  }
  return t + "}\n";
}

int WriteFile(_GsvRec* gsv, const char* path, const std::string& text) {
  uint32_t h = IO_open(gsv, path, IO_MODE_CREATE);
  if (!h) return MSG_FAIL;
  bool ok = IO_write(gsv, h, text.data(), long(text.size())) == long(text.size());
  ok = IO_flush(gsv, h) >= 0 && ok;
  ok = IO_close(gsv, h) >= 0 && ok;
  return ok ? 0 : MSG_FAIL;
}

std::string TempDir(ZelCollectionRec* c) {
  std::string t = ZelIdxName(c, "temp");
  return IO_isdir(Gsv(c), t.c_str()) ? t : ZelIdxName(c, "assists");
}

int TouchAll(_GsvRec* gsv, void*, const char* path, IoDirScan*) {
  IO_sys()->utimes(path, nullptr);
  (void)gsv;
  return 0;
}

}  // namespace

void ZelSetAboutQueue(ZelAboutQueueFn fn) { g_queue = fn; }

void ZelIdxAboutFree2(ZelEngineRec* engine, int count, ZelAboutRec** records) {
  if (!records) return;
  _GsvRec* gsv = engine->gsv;
  for (int i = 0; i < count; i++) FreeRec(gsv, records[i]);
  HEAP_free(gsv, gsv->heap0, records);
}

void ZelIdxAboutFree(ZelCollectionRec* c) {
  if (!c->about) return;
  _GsvRec* gsv = Gsv(c);
  for (int i = 0; i < c->nabout; i++) FreeRec(gsv, c->about[i]);
  HEAP_free(gsv, gsv->heap0, c->about);
  c->about = nullptr;
  c->nabout = 0;
}

int ZelIdxAboutLastName(ZelCollectionRec* c, char* out) {
  out[0] = 0;
  std::string dir = ZelIdxName(c, "assists");
  long last = ZelRevLast(Gsv(c), dir.c_str(), kAboutExt);
  if (last == MSG_FAIL) return MSG_FAIL;
  if (last >= 0)
    snprintf(out, IO_PATH_SIZE, "%s", ZelRevName(dir.c_str(), last, kAboutExt).c_str());
  return 0;
}

int ZelIdxAboutLoad(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  if (c->kind == ZEL_KIND_MAP) return 0;
  ZelIdxAboutFree(c);
  if (c->kind == ZEL_KIND_PREFS || c->kind == ZEL_KIND_OLDFT) return MadeUp(c);
  char name[IO_PATH_SIZE];
  if (ZelIdxAboutLastName(c, name) < 0) return MSG_FAIL;
  if (!*name) return 0;
  std::vector<Rec> recs;
  if (ParseFile(gsv, name, &recs) < 0) return MSG_FAIL;
  if (recs.size() > kMaxRecords) recs.resize(kMaxRecords);  // made by hand
  ZelStrFree(gsv, c->about_name);
  c->about_name = ZelStrDup(gsv, name);
  ZelAboutRec** arr = NewArray(gsv, int(recs.size()));
  if (!arr) return MSG_FAIL;
  int n = 0;
  for (const Rec& r : recs) {
    std::string v = Computed(c, r);
    if (!(arr[n] = NewRec(gsv, r.name.c_str(), r.has_ext ? r.ext.c_str() : nullptr, v.c_str()))) {
      ZelIdxAboutFree2(gsv->engine, n, arr);
      return MSG_FAIL;
    }
    n++;
  }
  c->about = arr;
  c->nabout = uint16_t(n);
  return 0;
}

int ZelIdxAboutWriteCDB(ZelCollectionRec* c, std::string* out, int count,
                        ZelAboutRec* const* records, int internal) {
  _GsvRec* gsv = Gsv(c);
  char name[IO_PATH_SIZE];
  if (ZelIdxAboutLastName(c, name) < 0) return MSG_FAIL;
  if (!*name) return 1;
  for (int i = 0; i < count; i++) {
    const ZelAboutRec* n = records[i];
    if (n && n->name && (internal || !Reserved(n->name)) && TooLong(gsv, *n)) return MSG_FAIL;
  }
  // A change queued here and not yet installed holds every change before
  // it: the next one is made on it, or it would be lost when both are
  // installed in turn.
  std::vector<Rec> recs;
  const char* pending = c->about_pending;
  bool based = false;
  if (pending && IO_fileexists(gsv, pending)) {
    based = ParseFile(gsv, pending, &recs) == 0;
    if (!based && IO_fileexists(gsv, pending)) return MSG_FAIL;
  }
  if (!based) {
    recs.clear();
    if (ParseFile(gsv, name, &recs) < 0) return MSG_FAIL;
  }
  // The blocks by name (any case), earliest first: a new record replaces
  // the earliest block of its name still there, which goes to the end.
  std::vector<bool> gone(recs.size());
  std::unordered_map<std::string, std::deque<size_t>> by_name;
  for (size_t k = 0; k < recs.size(); k++) by_name[Lower(recs[k].name)].push_back(k);
  for (int i = 0; i < count; i++) {
    const ZelAboutRec* n = records[i];
    if (!n || !n->name) continue;
    if (!internal && Reserved(n->name)) {
      MSG_message(gsv, MC_WARNING, MN_ZEL_ABOUT_RESERVED, n->name);
      continue;
    }
    Rec add;
    add.name = n->name;
    std::deque<size_t>& same = by_name[Lower(add.name)];
    if (!same.empty()) {
      size_t k = same.front();
      same.pop_front();
      add.ext = recs[k].ext;
      add.has_ext = recs[k].has_ext;
      gone[k] = true;
    }
    if (n->external_name) {
      add.ext = n->external_name;
      add.has_ext = true;
    }
    add.value = n->value ? n->value : "";
    if (add.value.empty()) continue;
    same.push_back(recs.size());
    recs.push_back(add);
    gone.push_back(false);
  }
  std::vector<Rec> kept;
  for (size_t k = 0; k < recs.size(); k++)
    if (!gone[k]) kept.push_back(std::move(recs[k]));
  recs.swap(kept);
  if (recs.size() > kMaxRecords) {
    MSG_message(gsv, MC_ERROR, MN_ZEL_ABOUT_MANY, c->path, int(kMaxRecords));
    return MSG_FAIL;
  }
  *out = Text(gsv, recs);
  return 0;
}

int ZelPrepBuildAbout(ZelCollectionRec* c, const char* file) {
  _GsvRec* gsv = Gsv(c);
  std::string dir = ZelIdxName(c, "assists");
  long next = ZelRevNext(gsv, dir.c_str(), kAboutExt);
  if (next == MSG_FAIL) return MSG_FAIL;
  std::string target = ZelRevName(dir.c_str(), next, kAboutExt);
  if (IO_fileexists(gsv, file)) {
    // A temporary name of this writer's own: two processes installing at
    // once (the first about file of a collection both create) never
    // rename each other's copy.
    const char* t = IO_gentmp_in(gsv, dir.c_str());
    if (!t) return MSG_FAIL;
    std::string temp = t;
    if (VCT_copy(gsv, temp.c_str(), file) < 0) return IO_delete(gsv, temp.c_str(), 0), MSG_FAIL;
    if (STEP_at(StepSite::ZEL_ABOUT_COPIED)) return MSG_FAIL;
    if (IO_rename(gsv, temp.c_str(), target.c_str()) < 0)
      return IO_delete(gsv, temp.c_str(), 0), MSG_FAIL;
    if (STEP_at(StepSite::ZEL_ABOUT_RENAMED)) return MSG_FAIL;
    IO_delete(gsv, file, 0);
  }
  IO_dirscan(gsv, dir.c_str(), "????????.abt", 0, TouchAll, nullptr);
  return 0;
}

int ZelIdxAboutBootstrap(ZelCollectionRec* c, const char* name) {
  _GsvRec* gsv = Gsv(c);
  if (WriteFile(gsv, name, "$control: 1\n") < 0) return MSG_FAIL;
  uint32_t date = 0;
  if (IO_filevdate(gsv, name, &date) < 0) return MSG_FAIL;
  char stamp[16];
  snprintf(stamp, sizeof stamp, "%.10lu", (unsigned long)date);
  auto line = [](const char* k, const std::string& v) { return std::string(k) + ": " + v + "\n"; };
  auto block = [&](const char* n, int ext, const std::string& value, bool quote_name) {
    return line("field_name", quote_name ? Quote(gsv, n) : std::string(n)) + "{\n" +
           line("external_name", Quote(gsv, MSG_text(gsv, ext))) + line("value", value) + "}\n";
  };
  std::string t = std::string("$control: 1\n") + kRoot + ":\n{\n";
  t += block(kCreated, MN_ZEL_ABOUT_CREATED, stamp, false);
  t += block(kModified, MN_ZEL_ABOUT_MODIFIED, stamp, false);
  t += block(kNumDocs, MN_ZEL_ABOUT_NUMDOCS, "0", false);
  t += block(kName, MN_ZEL_ABOUT_NAME, Quote(gsv, c->path ? c->path : ""), true);
  t += block(kType, MN_ZEL_ABOUT_TYPE, "\" \"", false);
  t += block(kDescription, MN_ZEL_ABOUT_DESCRIPTION, "\" \"", false);
  t += "}\n";
  if (WriteFile(gsv, name, t) < 0) return MSG_FAIL;
  return ZelPrepBuildAbout(c, name);
}

int ZelIdxAboutSubmit(ZelCollectionRec* c, int count, ZelAboutRec* const* records, int bootstrap) {
  _GsvRec* gsv = Gsv(c);
  char temp[256];
  std::string dir = TempDir(c);
  if (ZelUtlUniqueFilename(c, temp, dir.c_str(), kAboutExt) < 0) return MSG_FAIL;
  int rc;
  if (bootstrap) {
    rc = ZelIdxAboutBootstrap(c, temp);
  } else {
    std::string text;
    rc = ZelIdxAboutWriteCDB(c, &text, count, records, 0);
    if (rc == 1) {
      IO_delete(gsv, temp, 0);
      return 0;
    }
    if (rc == 0) rc = WriteFile(gsv, temp, text);
    if (rc == 0) {
      bool queue = !c->style_copied && g_queue;
      rc = queue ? g_queue(c, temp) : ZelPrepBuildAbout(c, temp);
      if (rc == 0 && queue) {
        ZelStrFree(gsv, c->about_pending);
        c->about_pending = ZelStrDup(gsv, temp);
      }
    }
  }
  if (rc < 0) {
    IO_delete(gsv, temp, 0);
    return MSG_FAIL;
  }
  return ZelIdxAboutLoad(c);
}

namespace {

// A copy of `r` with its external name and value through `map` (import or
// export); the name is kept as it is.
ZelAboutRec* MapRec(_GsvRec* gsv, VduCharMap* map, bool import, const ZelAboutRec& r) {
  char* ext = nullptr;
  char* value = nullptr;
  auto conv = [&](const char* t) {
    return !map ? VduStrCpy(gsv, t) : import ? VduStrImport(gsv, map, t) : VduStrExport(gsv, map, t);
  };
  bool ok = (!r.external_name || (ext = conv(r.external_name))) &&
            (value = conv(r.value ? r.value : ""));
  ZelAboutRec* out = ok ? NewRec(gsv, r.name, ext, value) : nullptr;
  if (ext) VduStrFree(gsv, ext);
  if (value) VduStrFree(gsv, value);
  return out;
}

int MapRecs(ZelEngineRec* e, VduCharMap* map, bool import, int count,
            ZelAboutRec* const* records, ZelAboutRec*** out) {
  _GsvRec* gsv = e->gsv;
  *out = nullptr;
  if (count <= 0) return 0;
  ZelAboutRec** arr = NewArray(gsv, count);
  if (!arr) return MSG_FAIL;
  for (int i = 0; i < count; i++) {
    const ZelAboutRec* r = records[i];
    arr[i] = nullptr;
    if (r && r->name && !(arr[i] = MapRec(gsv, map, import, *r))) {
      ZelIdxAboutFree2(e, i, arr);
      return MSG_FAIL;
    }
  }
  *out = arr;
  return 0;
}

}  // namespace

int ZelIdxAboutImport(ZelEngineRec* e, void* charmap, int count, ZelAboutRec* const* records,
                      ZelAboutRec*** out) {
  *out = nullptr;
  for (int i = 0; i < count; i++) {
    const ZelAboutRec* n = records[i];
    if (n && n->name && !Reserved(n->name) && TooLong(e->gsv, *n)) return MSG_FAIL;
  }
  return MapRecs(e, static_cast<VduCharMap*>(charmap), true, count, records, out);
}

int ZelIdxAboutExport(ZelEngineRec* e, ZelCollectionRec* c, uint16_t* count, ZelAboutRec*** out) {
  *count = 0;
  auto* map = static_cast<VduCharMap*>(c->session->charmap);
  if (MapRecs(e, map, false, c->nabout, c->about, out) < 0) return MSG_FAIL;
  *count = c->nabout;
  return 0;
}

namespace {

struct BadKeyCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelCollectionRec* collection;
  int16_t code;
  int16_t kind;
  int32_t count;
  const char* const* keys;
};

}  // namespace

int ZelAdminMakeBadKeyCB(ZelCollectionRec* c, int count, const char* const* keys) {
  if (!c->status_cb || !(c->status_mask & ZEL_CB_BADKEY)) return 0;
  BadKeyCBArg rec{};
  ZelRecInit(&rec);
  rec.session = c->session;
  rec.collection = c;
  rec.code = int16_t(ZEL_CB_BADKEY);
  rec.count = count;
  rec.keys = keys;
  int rc =
      ZelMakeCallBackX(Gsv(c), ZEL_CB_8, c->status_cb, reinterpret_cast<intptr_t>(c->status_arg),
                       reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
  return rc == MSG_FAIL ? MSG_FAIL : 0;
}
