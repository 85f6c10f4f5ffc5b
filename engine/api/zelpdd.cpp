// Partition descriptors of a collection: the in-memory partition list, the
// refresh from the newest descriptor, new revisions, touching, dumping.
//
// Descriptor P/pdd/NNNNNNNN.pdd (a database; newest revision current), one
// entry per partition:
//   "_PDD_PARTNAME" text   partition name; its root is the partition number
//   "_PDD_NUMDOCS"  int    documents (a partition holds at most 65535)
//   "_PDD_DOCIDX"   bytes  key list, little-endian u32 pairs (first id,
//                          run) ending in 0; its first word is the first
//                          document id within the collection
//   "_PDD_PARTPATH" text   path (kinds 2 and 4; kind 1 uses P/parts/NNNNNNNN)
//   "_PDD_REVISION" int    optional: the descriptor's revision
// An entry with an empty name is a removed partition and is skipped. A
// descriptor without the first four fields is an empty list.
//
// Refresh: a reader is up to date while the descriptor's modification time
// (nanoseconds, not whole seconds) is the one it saw, so a revision written
// within the same second as the last refresh is still noticed. Writers
// never change a descriptor in place: a new revision is written under a
// temporary name and renamed into place (the partition driver does that).
//
// Partitions of the list are entered into the engine's partition table
// with their first id, count and key run from the descriptor; their
// databases open when first used, so opening a collection of many
// partitions reads one descriptor and stats one file per partition.
//
// Span word list: a plain collection (kind 1) holds one reference to its
// newest "????????.wld" while that is usable (engine/query/spanwl.h);
// a refresh that reads a new descriptor and the WORDS unit replace it,
// the close drops it. Searches share the list through that reference.
//
// Document ids: the collection's next id only grows. A merged partition
// that holds fewer documents than the ones it replaced (deleted documents
// dropped) leaves the next id where it was: ids are never reused.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/dfld.h"
#include "engine/index/imdrv.h"
#include "engine/index/part.h"
#include "engine/index/prti.h"
#include "engine/query/evpinfo.h"
#include "engine/query/spanwl.h"
#include "engine/storage/vdb.h"

namespace {

const char kPddExt[] = "pdd";
const char kNoRev[] = "????????.pdd";
const int kTextSize = 257;
const char kSecurityField[] = "$SECURITY";

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }

int64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Modification times to the nanosecond, -1 for a file that cannot be looked
// at. A time before 1970 is negative and as good as any other.
int64_t StampNs(const char* path) {
  struct stat st;
  if (!path || IO_sys()->stat(path, &st) != 0) return -1;
  return IO_sys_ns(st.st_mtim);
}

// The date of a partition's document database, shown in dumps: 0 (no
// date) for a modification time that no date holds (before 1904 or after
// 2040-02-06 06:28:15 GMT). The file is known by its time to the
// nanosecond, which holds any time, so such a partition opens and its
// changes are seen like any other's.
uint32_t DddDate(_GsvRec* gsv, const std::string& ddd) {
  uint32_t date = 0;
  return IO_filevdate(gsv, ddd.c_str(), &date) == 0 ? date : 0;
}

// The descriptor's modification time; the look at its file is the
// search's own (field filters decided from the descriptor use it).
int64_t PddStampNs(ZelCollectionRec* c) {
  struct stat st;
  if (!c->pdd_name || IO_sys()->stat(c->pdd_name, &st) != 0) return -1;
  EvPinfoSeen(Gsv(c), c->pdd_name, st);
  return IO_sys_ns(st.st_mtim);
}

bool Plain(const ZelCollectionRec* c) {
  return c->kind == ZEL_KIND_DIR || c->kind == ZEL_KIND_ZEL10;
}

void SetStr(_GsvRec* gsv, char** slot, const std::string& s) {
  ZelStrFree(gsv, *slot);
  *slot = ZelStrDup(gsv, s.c_str());
}

void FreeEntry(_GsvRec* gsv, ZelPddPart* p) {
  if (p->path) ZelStrFree(gsv, p->path);
  HEAP_free(gsv, gsv->heap0, p);
}

void CloseEntry(_GsvRec* gsv, ZelPddPart* p) {
  if (p->part) PartPartClose(gsv, p->part, PART_CLOSE_QUIET);
  p->part = nullptr;
}

void FreeList(_GsvRec* gsv, ZelPddPart* list, bool close) {
  while (ZelPddPart* p = list) {
    list = p->next;
    if (close) CloseEntry(gsv, p);
    FreeEntry(gsv, p);
  }
}

// The partition's path: P/parts/NNNNNNNN, or the stored path.
std::string PartPath(ZelCollectionRec* c, const ZelPddPart* p) {
  if (p->path) return p->path;
  char buf[256];
  return ZelPddFullName(c, long(p->number), buf) ? buf : "";
}

struct Fields {
  int name = -1, numdocs = -1, docidx = -1, path = -1, revision = -1;
};

// Reads the descriptor into a new list; *revision gets the stored one.
int ReadList(ZelCollectionRec* c, VDB* db, ZelPddPart** out, long* revision) {
  _GsvRec* gsv = Gsv(c);
  *out = nullptr;
  Fields f;
  f.name = VDBN_id_quiet(gsv, db, "_PDD_PARTNAME");
  f.numdocs = VDBN_id_quiet(gsv, db, "_PDD_NUMDOCS");
  f.docidx = VDBN_id_quiet(gsv, db, "_PDD_DOCIDX");
  f.path = VDBN_id_quiet(gsv, db, "_PDD_PARTPATH");
  f.revision = VDBN_id_quiet(gsv, db, "_PDD_REVISION");
  // A collection's own descriptors always carry the list's fields, an empty
  // list too: a database without them is not a descriptor (another file
  // put in its place), and read as an empty list it would hide every
  // partition.
  if (f.name < 0 || f.numdocs < 0 || f.docidx < 0 || f.path < 0) return Plain(c) ? MSG_FAIL : 0;
  if (f.revision >= 0 && VDBF_num_entries(gsv, db, f.revision) > 0)
    VDBF_read_integer(gsv, db, f.revision, 0, revision);
  long n = VDBF_num_entries(gsv, db, f.name);
  ZelPddPart** tail = out;
  uint32_t base = uint32_t(c->number > 0 ? c->number - 1 : 0) << 24;
  std::string dir = c->pdd_name ? c->pdd_name : "";
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  for (long i = 0; i < n; i++) {
    char name[kTextSize] = {}, path[kTextSize] = {};
    long count = 0;
    void* raw = nullptr;
    long len = 0;
    if (VDBF_read_entry(gsv, db, f.name, i, name, kTextSize - 1) < 0 ||
        VDBF_read_integer(gsv, db, f.numdocs, i, &count) < 0 ||
        VDBF_read_entry(gsv, db, f.path, i, path, kTextSize - 1) < 0 ||
        VDBF_read_alloc(gsv, db, f.docidx, i, &raw, &len) < 0)
      return MSG_FAIL;
    uint32_t first = 0;
    if (raw && len >= 4) {
      const auto* b = static_cast<const uint8_t*>(raw);
      first = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    VDBF_read_free(gsv, &raw);
    if (!*name || (c->kind == ZEL_KIND_PREFS && !*path)) continue;
    auto* p = static_cast<ZelPddPart*>(HEAP_alloc(gsv, gsv->heap0, sizeof(ZelPddPart), 13));
    if (!p) return MSG_FAIL;
    *p = ZelPddPart{};
    p->number = uint32_t(STR_atol(IO_getroot(gsv, name)));
    p->first = (first & 0xFFFFFFu) + base;
    p->count = uint16_t(count < 0 ? 0 : count > 65535 ? 65535 : count);
    *tail = p;
    tail = &p->next;
    if (!Plain(c)) {
      std::string full = c->kind == ZEL_KIND_OLDFT ? std::string(c->path) + "/" + path
                         : path[0] == '/'          ? std::string(path)
                                                   : dir + "/" + path;
      if (!(p->path = ZelStrDup(gsv, full.c_str()))) return MSG_FAIL;
    }
  }
  return 0;
}

// Key list of an entry for the partition package (runs, then 0).
int OpenEntry(ZelCollectionRec* c, ZelPddPart* p) {
  _GsvRec* gsv = Gsv(c);
  std::string path = PartPath(c, p);
  // The partition's databases open on first use (the partition package
  // opens them); here only its document database must exist.
  if (Partition* found = PartByName(gsv, path.c_str())) {
    p->part = found;
  } else {
    uint32_t keys[3] = {p->first & 0xFFFFFFu, p->count, 0};
    PartOpenArg a{};
    a.path = path.c_str();
    a.mode = 0;
    a.keys = p->count ? keys : nullptr;
    a.count = p->count;
    a.copyKeys = 1;
    a.first = p->first;
    a.flags = Plain(c) ? uint8_t(PART_FLAG_SHARED) : uint8_t(0);
    a.collection = c;
    a.collNum = uint8_t(c->number);
    a.timeMinor = 0xFFFFFFFFu;
    if (PartPartOpen(gsv, &p->part, &a) < 0) return MSG_FAIL;
  }
  if (!p->count) p->count = p->part->count;
  std::string ddd = path + ".ddd";
  p->ddd_ns = StampNs(ddd.c_str());
  if (p->ddd_ns == -1) {
    // The whole list fails with it: say which partition.
    MSG_message(gsv, MC_ERROR, MN_PART_DDD_OPEN, path.c_str());
    return MSG_FAIL;
  }
  p->date = DddDate(gsv, ddd);
  p->did_ns = StampNs((path + ".did").c_str());
  if (p->first + p->count > c->next_docid) c->next_docid = p->first + p->count;
  return 0;
}

// The security check of one open partition: when its document database
// changed since it was opened or last checked, the cached "$SECURITY" range
// of its documents is dropped and the database is closed, so that both are
// read again on next use. The key list stays. A database that cannot be
// looked at (moved away by recovery) counts as unchanged: its readers report.
// The change is told by the file's modification time to the nanosecond:
// the entry's date has whole seconds, and a deletion by another process
// within the second of the last look would go unseen (its documents still
// found from this process's cached pages).
int CheckSecurity(ZelCollectionRec* c, ZelPddPart* p) {
  _GsvRec* gsv = Gsv(c);
  if (!p->part) return 0;
  struct stat st;
  std::string ddd = PartPath(c, p) + ".ddd";
  if (IO_sys()->stat(ddd.c_str(), &st) != 0) return 0;
  int64_t ns = IO_sys_ns(st.st_mtim);
  if (ns == p->ddd_ns) return 0;
  p->date = DddDate(gsv, ddd);
  p->ddd_ns = ns;
  Partition* part = p->part;
  if (DfldByName(gsv, kSecurityField, 0) &&
      DfldDeleteRange(gsv, kSecurityField, part->first, part->count) < 0)
    return MSG_FAIL;
  if (part->ddd && !(part->borrowed & PART_BORROW_DDD)) VDB_destroy(gsv, part->ddd);
  part->ddd = nullptr;
  part->borrowed &= uint8_t(~PART_BORROW_DDD);
  return 0;
}

// Whether an open partition of the list was built again under its number
// since it was opened: its word index, written once when a partition is
// built, is another file. A purge empties the collection and starts the
// partition numbers over, so a process that did not look while it ran
// finds new partitions, of other documents, under the names of the ones
// it has open.
bool Rebuilt(ZelCollectionRec* c, const ZelPddPart* fresh) {
  if (!c->parts) return false;
  std::vector<uint32_t> listed;
  for (const ZelPddPart* n = fresh; n; n = n->next) listed.push_back(n->number);
  std::sort(listed.begin(), listed.end());
  for (const ZelPddPart* p = c->parts; p; p = p->next) {
    if (!p->part || !std::binary_search(listed.begin(), listed.end(), p->number)) continue;
    int64_t ns = StampNs((PartPath(c, p) + ".did").c_str());
    if (ns != -1 && ns != p->did_ns) return true;
  }
  return false;
}

// Walks the open list and the new one together (see the file head).
int Update(ZelCollectionRec* c, ZelPddPart* fresh) {
  _GsvRec* gsv = Gsv(c);
  if (Rebuilt(c, fresh)) {
    // Nothing open serves the new list, and what searches hold is gone,
    // as for a process that saw the collection go down.
    ZelIdxGoAway(c, 0);
    FreeList(gsv, c->parts, true);
    c->parts = nullptr;
  }
  ZelPddPart* old = c->parts;
  int rc = 0;
  for (ZelPddPart* n = fresh; n && rc == 0; n = n->next) {
    while (old && old->first < n->first) old = old->next;
    if (old && old->number == n->number) {
      n->part = old->part;
      n->date = old->date;
      n->ddd_ns = old->ddd_ns;
      n->did_ns = old->did_ns;
      old->part = nullptr;
      old = old->next;
      rc = CheckSecurity(c, n);
      continue;
    }
    if (old && old->first == n->first) {
      long covered = 0;
      // The partitions it replaces are closed before it opens: their ids
      // are its ids, and closing them afterwards would take the ids out
      // of the partition table under it.
      while (old && old->first >= n->first && covered < n->count) {
        covered += old->count;
        CloseEntry(gsv, old);
        old = old->next;
      }
    } else if (old && old->first > n->first) {
      rc = MSG_FAIL;
      break;
    }
    rc = OpenEntry(c, n);
  }
  if (rc < 0) {
    FreeList(gsv, fresh, true);
    FreeList(gsv, c->parts, true);
    c->parts = nullptr;
    return MSG_FAIL;
  }
  FreeList(gsv, c->parts, true);
  c->parts = fresh;
  return 0;
}

int GoAway(ZelCollectionRec* c, int result) {
  ZelIdxGoAway(c, 0);
  ZelPddDrop(c);
  return result;
}

void RefreshedCB(ZelCollectionRec* c) {
  if (!c->status_cb || !(c->status_mask & ZEL_CB_REFRESHED)) return;
  _ZelCollectionStatusCBArg rec{};
  ZelRecInit(&rec);
  rec.session = c->session;
  rec.collection = c;
  rec.code = int16_t(ZEL_CB_REFRESHED);
  ZelMakeCallBackX(Gsv(c), ZEL_CB_8, c->status_cb, reinterpret_cast<intptr_t>(c->status_arg),
                   reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}

// The named descriptor's list and revision, read quietly: 0, or -2 with
// nothing handed out when it does not open or read.
int ReadNamed(ZelCollectionRec* c, ZelPddPart** fresh, long* revision) {
  _GsvRec* gsv = Gsv(c);
  VDB* db = nullptr;
  unsigned old = MsgClassPushMask(gsv, 1);
  int rc = VDB_open(gsv, &db, c->pdd_name, 0);
  MsgClassPushMask(gsv, old);
  if (rc < 0 || !db) return MSG_FAIL;
  rc = ReadList(c, db, fresh, revision);
  VDB_close(gsv, db, 0);
  if (rc < 0) {
    FreeList(gsv, *fresh, false);
    *fresh = nullptr;
    return MSG_FAIL;
  }
  return 0;
}

// Steps 4 on of the refresh: read the named descriptor into the list.
int Reload(ZelCollectionRec* c) {
  int64_t ns = PddStampNs(c);
  if (ns == -1) return GoAway(c, ZEL_PDD_BAD);
  c->pdd_stamp_ns = ns;
  c->refresh_ms = NowMs();
  ZelPddPart* fresh = nullptr;
  long revision = 0;
  if (ReadNamed(c, &fresh, &revision) < 0) return GoAway(c, ZEL_PDD_BAD);
  if (c->revision && revision && revision != c->revision) ZelIdxGoAway(c, 0);
  if (revision) c->revision = int32_t(revision);
  if (Update(c, fresh) < 0) return GoAway(c, ZEL_PDD_BAD);
  long high = 0;
  for (ZelPddPart* p = c->parts; p; p = p->next)
    if (long(p->number) > high) high = long(p->number);
  c->highest_part = high;
  if (c->kind == ZEL_KIND_DIR) ZelPddSpanWL(c, 1);
  c->state = ZEL_STATE_ACTIVE;
  RefreshedCB(c);
  if (c->session->engine->out_mask >= 128) ZelPddDump(c);
  return ZEL_PDD_OK;
}

// The named descriptor's list alone, its partitions not opened: a listed
// partition whose files are gone or do not open fails the reload, and the
// recovery still needs the list to check each of them.
int ReadListOnly(ZelCollectionRec* c) {
  ZelPddPart* fresh = nullptr;
  long revision = 0;
  if (ReadNamed(c, &fresh, &revision) < 0) return ZEL_PDD_BAD;
  ZelPddDrop(c);
  c->parts = fresh;
  if (revision) c->revision = int32_t(revision);
  long high = 0;
  for (ZelPddPart* p = fresh; p; p = p->next) {
    high = std::max(high, long(p->number));
    if (p->first + p->count > c->next_docid) c->next_docid = p->first + p->count;
  }
  c->highest_part = high;
  return ZEL_PDD_OK;
}

}  // namespace

int ZelPddLastName(ZelCollectionRec* c, char* out) {
  std::string dir = ZelIdxName(c, "pdd");
  out[0] = 0;
  long last = ZelRevLast(Gsv(c), dir.c_str(), kPddExt);
  if (last == MSG_FAIL) return MSG_FAIL;
  if (last >= 0) snprintf(out, IO_PATH_SIZE, "%s", ZelRevName(dir.c_str(), last, kPddExt).c_str());
  return 0;
}

int ZelPddNewName(ZelCollectionRec* c, char* out) {
  std::string dir = ZelIdxName(c, "pdd");
  long next = ZelRevNext(Gsv(c), dir.c_str(), kPddExt);
  if (next == MSG_FAIL) return MSG_FAIL;
  snprintf(out, IO_PATH_SIZE, "%s", ZelRevName(dir.c_str(), next, kPddExt).c_str());
  return 0;
}

int ZelPddNone(ZelCollectionRec*, const char* name) {
  if (!name || !*name) return 1;
  size_t n = strlen(name);
  return n >= 12 && strcmp(name + n - 12, kNoRev) == 0 ? 1 : 0;
}

int ZelPddCheckSecurity(ZelCollectionRec* c) {
  int rc = 0;
  for (ZelPddPart* p = c->parts; p; p = p->next)
    if (CheckSecurity(c, p) < 0) rc = MSG_FAIL;
  return rc;
}

int ZelPddIsModified(ZelCollectionRec* c) {
  return StampNs(c->pdd_name) != c->pdd_stamp_ns ? 1 : 0;
}

int ZelPddRefresh(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  if (Plain(c)) {
    if (c->pdd_name && !ZelPddNone(c, c->pdd_name) && c->state == ZEL_STATE_ACTIVE &&
        c->pdd_stamp_ns != -1 && PddStampNs(c) == c->pdd_stamp_ns)
      return ZEL_PDD_OK;
    int state = ZelIdxCheckActivated(c);
    if (state != ZEL_STATE_ACTIVE)
      return GoAway(c, state == ZEL_STATE_DOWN ? ZEL_PDD_DOWN : ZEL_PDD_REPAIR);
    char name[IO_PATH_SIZE];
    if (ZelPddLastName(c, name) < 0) return GoAway(c, ZEL_PDD_BAD);
    if (!*name) {
      GoAway(c, 0);
      SetStr(gsv, &c->pdd_name, ZelIdxName(c, "pdd/") + kNoRev);
      c->pdd_stamp_ns = -1;
      return ZEL_PDD_OK;
    }
    if (!c->pdd_name || strcmp(c->pdd_name, name) != 0) SetStr(gsv, &c->pdd_name, name);
    if (!c->pdd_name) return GoAway(c, ZEL_PDD_BAD);
  } else if (c->pdd_name && c->pdd_stamp_ns != -1 && PddStampNs(c) == c->pdd_stamp_ns &&
             c->parts) {
    return ZEL_PDD_OK;
  }
  return Reload(c);
}

int ZelPddReadNewest(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  char name[IO_PATH_SIZE];
  ZelPddDrop(c);
  if (ZelPddLastName(c, name) < 0) return GoAway(c, ZEL_PDD_BAD);
  if (!*name) {
    SetStr(gsv, &c->pdd_name, ZelIdxName(c, "pdd/") + kNoRev);
    return ZEL_PDD_OK;
  }
  SetStr(gsv, &c->pdd_name, name);
  if (!c->pdd_name) return GoAway(c, ZEL_PDD_BAD);
  int state = c->state;
  int rc = Reload(c);
  c->state = state;
  return rc == ZEL_PDD_BAD ? ReadListOnly(c) : rc;
}

void ZelPddDrop(ZelCollectionRec* c) {
  FreeList(Gsv(c), c->parts, true);
  c->parts = nullptr;
  c->pdd_stamp_ns = -1;
}

void ZelPddSpanWL(ZelCollectionRec* c, int when_stale) {
  _GsvRec* gsv = Gsv(c);
  // A list whose file is gone (a purge) is not kept, though none is newer.
  struct stat st;
  if (when_stale && c->spanwl && SpanWLisStale(gsv, c->spanwl, c->path) == 0 &&
      IO_sys()->stat(c->spanwl->name.c_str(), &st) == 0)
    return;
  SpanWL* fresh = SpanWLNew(gsv, c->path);
  ZelPddSpanWLDrop(c);
  c->spanwl = fresh;
}

void ZelPddSpanWLDrop(ZelCollectionRec* c) {
  if (c->spanwl) SpanWLDetach(Gsv(c), c->spanwl);
  c->spanwl = nullptr;
}

long ZelPickNextPart(ZelCollectionRec* c) {
  return c->highest_part >= ZEL_REV_MAX ? 0 : c->highest_part + 1;
}

namespace {

// Runs the partition driver over `rel` (names relative to P/pdd) into a
// new descriptor `path`, then re-reads it.
int Build(ZelCollectionRec* c, const char* path, const std::vector<std::string>& rel,
          int increment) {
  _GsvRec* gsv = Gsv(c);
  std::vector<const char*> names;
  for (const std::string& s : rel) names.push_back(s.c_str());
  names.push_back(nullptr);
  // Descriptors name their style relative to themselves, so that a
  // collection directory can be moved or copied whole.
  std::string fashion = "../style/style";
  PrtiArgs a{};
  a.pdd = path;
  a.create = PRTI_CREATE_NODIR;
  a.highest = long((c->next_docid - 1) & 0xFFFFFFu);
  a.fashion = fashion.c_str();
  a.add_list = names.data();
  a.no_list_file = 1;
  a.coll = c;
  int32_t was = c->revision;
  c->revision += increment;
  if (c->revision > ZEL_REV_MAX || c->revision <= 0) c->revision = 1;
  if (PRTI_startup(gsv, &a) != 0 || PRTI_driver(gsv, &a) != 0) {
    PRTI_shutdown(gsv, &a);
    c->revision = was;
    return MSG_FAIL;
  }
  PRTI_shutdown(gsv, &a);
  // Readers notice the new revision by the changed dates of the older ones.
  ZelPddTouchPdds(c);
  c->pdd_stamp_ns = -1;
  int rc = ZelPddRefresh(c);
  return rc == ZEL_PDD_OK ? 0 : MSG_FAIL;
}

std::string Rel(long number) {
  char buf[32];
  snprintf(buf, sizeof buf, "../parts/%8.8ld", number);
  return buf;
}

long NumberOf(_GsvRec* gsv, const char* name) { return STR_atol(IO_getroot(gsv, name)); }

int BuildNext(ZelCollectionRec* c, const std::vector<std::string>& rel) {
  char path[IO_PATH_SIZE];
  if (ZelPddNewName(c, path) < 0) return MSG_FAIL;
  return Build(c, path, rel, 1);
}

}  // namespace

int ZelPddBuild(ZelCollectionRec* c, const char* path, int increment) {
  std::vector<std::string> rel;
  for (ZelPddPart* p = c->parts; p; p = p->next) rel.push_back(Rel(long(p->number)));
  return Build(c, path, rel, increment);
}

int ZelPddBuildAdd(ZelCollectionRec* c, const char* const* names) {
  _GsvRec* gsv = Gsv(c);
  std::vector<std::string> rel;
  for (ZelPddPart* p = c->parts; p; p = p->next) rel.push_back(Rel(long(p->number)));
  for (const char* const* n = names; n && *n; n++) rel.push_back(Rel(NumberOf(gsv, *n)));
  return BuildNext(c, rel);
}

int ZelPddBuildDelete(ZelCollectionRec* c, const char* const* names) {
  _GsvRec* gsv = Gsv(c);
  std::vector<std::string> rel;
  for (ZelPddPart* p = c->parts; p; p = p->next) {
    bool gone = false;
    for (const char* const* n = names; n && *n && !gone; n++)
      gone = NumberOf(gsv, *n) == long(p->number);
    if (!gone) rel.push_back(Rel(long(p->number)));
  }
  return BuildNext(c, rel);
}

int ZelPddBuildMerge(ZelCollectionRec* c, const char* name, const char* const* names) {
  _GsvRec* gsv = Gsv(c);
  std::vector<std::string> rel;
  bool placed = false;
  for (ZelPddPart* p = c->parts; p; p = p->next) {
    bool merged = false;
    for (const char* const* n = names; n && *n && !merged; n++)
      merged = NumberOf(gsv, *n) == long(p->number);
    if (!merged) {
      rel.push_back(Rel(long(p->number)));
    } else if (!placed) {
      rel.push_back(Rel(NumberOf(gsv, name)));
      placed = true;
    }
  }
  if (!placed) return MSG_FAIL;
  return BuildNext(c, rel);
}

namespace {

struct TouchScan {
  long n, k;
  int rc = 0;
};

bool InWindow(long m, long n, long k) {
  if (n - k > 0) return m > n - k;
  return m <= n || m > n - k + ZEL_REV_MAX;
}

int TouchOne(_GsvRec* gsv, void* arg, const char* path, IoDirScan*) {
  auto* t = static_cast<TouchScan*>(arg);
  const char* f = IO_getfname(gsv, path);
  if (!f || strlen(f) != 12) return 0;
  for (int i = 0; i < 8; i++)
    if (f[i] < '0' || f[i] > '9') return 0;
  if (!InWindow(STR_atol(f), t->n, t->k)) return 0;
  if (IO_sys()->utimes(path, nullptr) == 0) return 0;
  if (IO_delete(gsv, path, 0) < 0) {
    t->rc = MSG_FAIL;
    return MSG_FAIL;
  }
  return 0;
}

}  // namespace

int ZelPddTouchPdds(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  TouchScan t;
  t.n = c->revision;
  t.k = c->mode ? c->mode->keep_revisions : 1;
  std::string dir = ZelIdxName(c, "pdd");
  IO_dirscan(gsv, dir.c_str(), kNoRev, 0, TouchOne, &t);
  return t.rc;
}

void ZelPddDump(ZelCollectionRec* c) {
  _GsvRec* gsv = Gsv(c);
  auto line = [&](const std::string& s) { MSG_message(gsv, MC_DEBUG, MSG_TEXT, s.c_str()); };
  char buf[512];
  line(std::string("Pdd Dump for Collection: ") + (c->path ? c->path : ""));
  line(std::string("pddname: ") + (c->pdd_name ? c->pdd_name : ""));
  snprintf(buf, sizeof buf, "Stamps : %lld %lld", (long long)c->pdd_stamp_ns,
           (long long)c->refresh_ms);
  line(buf);
  int i = 0;
  for (ZelPddPart* p = c->parts; p; p = p->next, i++) {
    snprintf(buf, sizeof buf, "%d) [%d] %p 0x%lX %8.8ld %d\t%u", i,
             p->part ? int(p->part->count) : 0, static_cast<void*>(p->part),
             (unsigned long)p->first, long(p->number), int(p->count), p->date);
    line(buf);
  }
  if (!c->parts) line("No Parts");
  line(std::string("End of PDD Dump for Collection ") + (c->path ? c->path : ""));
}
