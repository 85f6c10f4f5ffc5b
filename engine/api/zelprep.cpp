// Building partitions from document keys and bulk files, committing a
// build into the next descriptor, and deleting documents.
//
// A build writes partition N (P/parts/NNNNNNNN.ddd, then .did) from
// nothing: files of N left by an earlier attempt are removed first, and a
// build that fails removes what it wrote. The partition is invisible until
// the commit lists it in a descriptor, so a kill at any step leaves the
// collection as it was (housekeeping removes the orphan after a day).
//
// Documents table of a build: "ZelVgwKey" (the key), "_DOCID" 0 (ids are
// handed out when the descriptor is built), and, when the table has a
// "DOC" dispatch field, the key as the document's file name (its size
// taken at build time).
//
// Bulk file (text, one field a line): empty lines and lines beginning '#'
// are skipped; "<<EOD>>" (any case) ends a record, as does the end of the
// file; any other line is NAME:VALUE with NAME of 1..64 letters, digits,
// '_' or '-' directly before the colon. Blanks after the colon and at the
// end go; a value of two or more characters in double (else single)
// quotes loses them; escapes are resolved into at most 8192 bytes (a
// longer value skips its record). Byte offsets are 64-bit: a unit stops
// after a number of records and the next continues at the offset where
// the following record begins. An update's commit deletes the older
// versions of its keys; a key listed again within one update keeps only
// its last accepted record.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/api/zel_engine.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/api/zeltrn.h"
#include "engine/api/zelwork_do.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/files/vct_contract.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/date.h"
#include "engine/base/text/str.h"
#include "engine/index/dbgen.h"
#include "engine/index/fwinv.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/storage/vct.h"
#include "engine/storage/vdb.h"

namespace {

const int kBatchKeys = 4000;         // keys of one delete / report batch
const long kFragmentedDocs = 1000;   // larger tables are written in fragments
const uint32_t kDebugFragments = 0x100;
const long kBatchBytes = 65536;      // their text
const int kValueMax = 8192;          // bytes of one bulk value
const int kNameMax = 64;             // characters of one bulk field name
const int kInstancesPerDoc = 3000;   // word-index cells a document gets
const int kBulkDeleteBatch = 16000;  // documents of one bulk-delete batch
const uint32_t kLocalMax = 0xFFFFFFu;
const uint32_t kDebugBulk = 0x4;  // message-class debug bits
const uint32_t kDebugRecords = 0x20;
const uint32_t kDebugTimes = 0x10;
const int kReportAdded = 16, kReportUpdated = 64;

_GsvRec* Gsv(ZelCollectionRec* c) { return c->session->engine->gsv; }
bool Debug(ZelCollectionRec* c, uint32_t bit) { return (c->session->engine->out_mask & bit) != 0; }
void Report(ZelCollectionRec* c, int type, int pct) { ZelAdminMakeProcessedCB(c, 1, type, 0, pct); }

std::string PartBase(ZelCollectionRec* c, long n) {
  char buf[256];
  return ZelPddFullName(c, n, buf) ? buf : "";
}

// --- The documents table of a build ------------------------------------------

struct Build {
  ZelCollectionRec* c = nullptr;
  long part = 0;
  std::string base;
  VDB* ddd = nullptr;
  int key = -1, docid = -1, doc = -1, doc_of = -1, doc_sz = -1, doc_fn = -1;
  long docs = 0;
  const PrepProgress* prog = nullptr;
  std::unordered_set<std::string> unknown;  // bulk fields reported once
  int step = 1;                              // the step under way (reported)
  int security = -1;                         // "_SECURITY", or -1
  long failed = 0;                           // documents that cannot be read
  // The process may read every file (its effective user is the superuser):
  // a document file's status then says whether it can be read.
  bool reads_all = geteuid() == 0;
};

// Creates the partition's documents table with its description and date
// stamp. 0 / -2.
int DDDInit(Build* b, long expected) {
  _GsvRec* gsv = Gsv(b->c);
  b->base = PartBase(b->c, b->part);
  for (ZelPddPart* p = b->c->parts; p; p = p->next)
    if (long(p->number) == b->part)
      return MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 1, b->base.c_str());
  ZelPrepRemovePart(gsv, b->base);
  std::string style = ZelIdxName(b->c, "style/style");
  if (DBGEN_mkddd(gsv, style.c_str(), b->base.c_str(), &b->ddd) < 0 || !b->ddd) return MSG_FAIL;
  if (expected > 8) VDB_setflags(gsv, b->ddd, VDB_OPEN_DEFER_INDEX, 1);
  b->key = VDBN_id_quiet(gsv, b->ddd, "ZelVgwKey");
  b->docid = VDBN_id_quiet(gsv, b->ddd, "_DOCID");
  b->doc = VDBN_id_quiet(gsv, b->ddd, "DOC");
  b->security = VDBN_id_quiet(gsv, b->ddd, "_SECURITY");
  if (b->doc >= 0 &&
      VDBF_dispatch_fids(gsv, b->ddd, b->doc, &b->doc_of, &b->doc_sz, &b->doc_fn) < 0)
    b->doc = -1;
  if (b->key < 0) return MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_FAILED, 1, b->base.c_str());
  if (DDD_write_partdesc(gsv, b->ddd) < 0 ||
      DDD_write_dddstamp(gsv, b->ddd, long(VDATE_now(gsv))) < 0)
    return MSG_FAIL;
  return STEP_at(StepSite::ZEL_PREP_BUILD_TABLE) ? MSG_FAIL : 0;
}

// The size of the document file `name`; false, reported once by name,
// when it cannot be read: gone, not a regular file (a FIFO, a folder), a
// loop of symbolic links, refused, or longer than a document may be (its
// offsets are read as signed 32-bit numbers, and its size is kept in 32
// bits). The file is never opened here (a FIFO would block): its status
// says all but a refusal, which only a process without the power to read
// every file asks about.
bool DocFileSize(Build* b, const char* name, long* size) {
  _GsvRec* gsv = Gsv(b->c);
  *size = 0;
  const char* why = nullptr;
  struct stat st;
  if (IO_sys()->stat(name, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (int64_t(st.st_size) > int64_t(INT32_MAX))
    why = "longer than 2147483647 bytes";
  else if (!b->reads_all && IO_sys()->access(name, R_OK) != 0)
    why = strerror(errno);
  else
    *size = long(st.st_size);
  if (!why) return true;
  MSG_message(gsv, MC_ERROR, MN_ZEL_PREP_DOC_UNREADABLE, name, why);
  return false;
}

// Marks record `rec` as a document that failed, as the indexer marks one
// it cannot read: it is counted as failed and not indexed.
int MarkFailed(Build* b, long rec) {
  _GsvRec* gsv = Gsv(b->c);
  b->failed++;
  if (b->security < 0) return 0;
  return VDBF_write_integer(gsv, b->ddd, b->security, rec, long(INT32_MIN)) < 0 ? MSG_FAIL : 0;
}

// The "DOC" dispatch entry of record `rec`: file `name`, all of it. A file
// that cannot be read marks the document failed. Without `must_read` (a
// bulk record's key standing in for a file name) the key may name nothing
// at all: the record's fields are its document. A key that names
// something must name a readable file, as a document file submitted as
// such: a FIFO, a folder, a loop of symbolic links or a file refused is
// reported and the document marked failed (it is never opened to read).
int WriteDispatch(Build* b, long rec, const char* name, bool must_read) {
  _GsvRec* gsv = Gsv(b->c);
  long size = 0;
  struct stat st;
  bool names_nothing = !must_read && IO_sys()->stat(name, &st) != 0 &&
                       (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG);
  if (!names_nothing && !DocFileSize(b, name, &size) && MarkFailed(b, rec) < 0)
    return MSG_FAIL;
  if (VDBF_write_string(gsv, b->ddd, b->doc_fn, rec, name) < 0 ||
      VDBF_write_integer(gsv, b->ddd, b->doc_of, rec, 0) < 0 ||
      VDBF_write_integer(gsv, b->ddd, b->doc_sz, rec, size) < 0)
    return MSG_FAIL;
  return 0;
}

// Key, "_DOCID" 0 and, with a DOC dispatch field and `doc_name`, the file.
int WriteKey(Build* b, const char* key, const char* doc_name, bool must_read) {
  _GsvRec* gsv = Gsv(b->c);
  long rec = b->docs;
  if (VDBF_write_string(gsv, b->ddd, b->key, rec, key) < 0) return MSG_FAIL;
  if (b->docid >= 0 && VDBF_write_integer(gsv, b->ddd, b->docid, rec, 0) < 0) return MSG_FAIL;
  if (b->doc >= 0 && doc_name && WriteDispatch(b, rec, doc_name, must_read) < 0) return MSG_FAIL;
  b->docs++;
  return 0;
}

// Tables of many documents (of every build with kernel debug bit 0x100)
// are written in fragments; with defragment_parts they are rewritten in
// optimised layout once built.
bool Fragmented(const Build* b) {
  const ZelCollectionRec* c = b->c;
  return c->mode && c->mode->defragment &&
         (b->docs > kFragmentedDocs || (Gsv(b->c)->debug & kDebugFragments));
}

int Defragment(Build* b) {
  _GsvRec* gsv = Gsv(b->c);
  MSG_message(gsv, MC_INFO, MN_ZEL_PREP_DEFRAG);
  for (const char* ext : {".ddd", ".did"}) {
    std::string path = b->base + ext;
    if (VdbOptimize(gsv, path.c_str(), nullptr) < 0) return MSG_FAIL;
  }
  return 0;
}

// Word index, indexes, commit. On failure both tables are deleted.
int Index(Build* b) {
  _GsvRec* gsv = Gsv(b->c);
  ZelCollectionRec* c = b->c;
  int64_t t0 = ZelSteadyMs();
  long cells = b->docs * kInstancesPerDoc;
  if (c->mode) {
    cells = std::max<long>(cells, c->mode->instances_floor);
    if (c->mode->instances_ceiling > 0) cells = std::min<long>(cells, c->mode->instances_ceiling);
  }
  std::string did = b->base + ".did", tmp = ZelIdxName(c, "temp");
  FwiArgs a{};
  a.coll = c;
  a.ddd = b->ddd;
  a.did_path = did.c_str();
  a.capacity = std::max<long>(cells, FWI_CAPACITY_MIN);
  a.tmp_dir = IO_isdir(gsv, tmp.c_str()) ? tmp.c_str() : "";
  if (b->prog) a.progress = {uint16_t(b->prog->start), uint16_t(b->prog->end), 1};
  // Steps as reported: 2 the word index, 3 the document table's indexes
  // and close, 4 the carda index, 5 the optimised layout, 6 the check that
  // the new partition opens (its causes shown).
  b->step = 2;
  int rc = FWI_startup(gsv, &a);
  if (rc == 0) rc = FWI_driver(gsv, &a);
  if (FWI_shutdown(gsv, &a) != 0) rc = MSG_FAIL;
  if (rc == 0 && STEP_at(StepSite::ZEL_PREP_BUILD_WORDS)) rc = MSG_FAIL;
  if (rc == 0) b->step = 3;
  if (rc == 0 && VDB_index_update(gsv, b->ddd) < 0) rc = MSG_FAIL;
  if (rc == 0) VDB_setflags(gsv, b->ddd, VDB_OPEN_DEFER_INDEX, 0);
  if (rc == 0) {
    // The close frees the record whether or not its commit succeeds.
    VDB* ddd = b->ddd;
    b->ddd = nullptr;
    if (VDB_close(gsv, ddd, VCT_SYNC_COMMIT) < 0) rc = MSG_FAIL;
  }
  if (rc == 0 && STEP_at(StepSite::ZEL_PREP_BUILD_CLOSED)) rc = MSG_FAIL;
  if (rc == 0) b->step = 4;
  if (rc == 0) rc = ZelPrepSID(c, b->part);
  if (rc == 0) b->step = 5;
  if (rc == 0 && Fragmented(b)) rc = Defragment(b);
  if (rc == 0) b->step = 6;
  if (rc == 0 && ZelRecoverCheckPart(c, b->part, false) != 0) rc = MSG_FAIL;
  if (rc == 0 && Debug(c, kDebugTimes))
    MSG_message(gsv, MC_INFO, MN_ZEL_PREP_INDEX_TIME, int(ZelSteadyMs() - t0), int(b->docs),
                b->base.c_str());
  return rc;
}

// Deletes what a failed build wrote.
void Discard(Build* b) {
  _GsvRec* gsv = Gsv(b->c);
  if (b->ddd) VDB_destroy(gsv, b->ddd);
  b->ddd = nullptr;
  if (!b->base.empty()) ZelPrepRemovePart(gsv, b->base);
}

// After a build that failed: when a packed file ran out of room meanwhile
// (the container layer's full count moved from `full`) and the build had
// two documents or more, it is reported and discarded, and the next
// attempt (and every later build of the open collection) takes the first
// half of them: true, with *limit halved. Else false, the build as it is.
bool CutInHalf(Build* b, uint32_t full, long* limit) {
  _GsvRec* gsv = Gsv(b->c);
  if (b->docs < 2 || VCT_full_count(gsv) == full) return false;
  MSG_message(gsv, MC_WARNING, MN_ZEL_PREP_PART_FULL, int(b->docs), b->base.c_str(),
              int(b->docs / 2));
  Discard(b);
  *limit = b->docs / 2;
  b->c->fit_docs = int32_t(*limit);
  return true;
}

int Failed(Build* b) {
  MSG_message(Gsv(b->c), MC_ERROR, MN_ZEL_PREP_FAILED, b->step, b->base.c_str());
  Discard(b);
  return MSG_FAIL;
}

}  // namespace

void ZelPrepRemovePart(_GsvRec* gsv, const std::string& base) {
  std::string dir = base.substr(0, base.rfind('/'));
  std::string pat = base.substr(base.rfind('/') + 1) + ".*";
  std::vector<std::string> found;
  IO_dirscan(
      gsv, dir.c_str(), pat.c_str(), 0,
      [](_GsvRec*, void* arg, const char* path, IoDirScan*) {
        static_cast<std::vector<std::string>*>(arg)->push_back(path);
        return 0;
      },
      &found);
  for (const std::string& f : found) IO_sys()->unlink(f.c_str());
}

int ZelPrepBuildKeys(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* const* keys, int count, const PrepProgress* progress,
                     int* built) {
  _GsvRec* gsv = engine->gsv;
  PrepProgress none{1, 99, 0};
  const PrepProgress* pr = progress ? progress : &none;
  long step = count > 0 ? std::max<long>(1, long(pr->end + 1) * 200 / count) : 500;
  Report(coll, pr->work_type, pr->start);
  // As a bulk build: the keys that fit one partition (see ZelPrepBuildMeta).
  long limit = count;
  if (built && coll->fit_docs > 0 && coll->fit_docs < limit) limit = coll->fit_docs;
  Build b;
  int rc = 0;
  for (;;) {
    b = Build{};
    b.c = coll;
    b.part = partition;
    b.prog = pr;
    uint32_t full = VCT_full_count(gsv);
    rc = DDDInit(&b, limit);
    long last = pr->start;
    for (int i = 0; rc == 0 && i < limit; i++) {
      long at = step * i / 1000;
      if (at - last > 5) {
        last = at;
        Report(coll, pr->work_type, int(std::min<long>(at, pr->end)));
      }
      rc = WriteKey(&b, keys[i], keys[i], true);
    }
    if (rc == 0) {
      Report(coll, pr->work_type, (pr->end + 1) / 5);
      rc = Index(&b);
    }
    if (rc == 0 || !built || !CutInHalf(&b, full, &limit)) break;
  }
  if (rc < 0) Failed(&b);
  if (built) *built = rc < 0 ? 0 : int(limit);
  Report(coll, pr->work_type, pr->end);
  return rc < 0 ? MSG_FAIL : 0;
}

// --- Bulk files ------------------------------------------------------------

namespace {

struct BulkField {
  std::string name, value;
};

// A bulk file read line by line from a byte offset.
struct BulkReader {
  ZelCollectionRec* c = nullptr;
  std::string path;
  std::FILE* f = nullptr;
  char* line = nullptr;
  size_t cap = 0;
  int64_t pos = 0;  // offset after the last line read
  ~BulkReader() {
    if (f) std::fclose(f);
    std::free(line);
  }
};

bool NameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

// Parses NAME:VALUE. 1 a field, 0 a line to ignore, -1 a value too long.
int ParseField(_GsvRec* gsv, const char* s, size_t n, BulkField* out) {
  size_t k = 0;
  while (k < n && k <= size_t(kNameMax) && NameChar(s[k])) k++;
  if (k == 0 || k > size_t(kNameMax) || k >= n || s[k] != ':') return 0;
  out->name.assign(s, k);
  size_t b = k + 1, e = n;
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  if (e - b >= 2 && ((s[b] == '"' && s[e - 1] == '"') || (s[b] == '\'' && s[e - 1] == '\''))) {
    b++;
    e--;
  }
  if (e - b > size_t(4 * kValueMax)) return -1;
  char buf[kValueMax + 1];
  unsigned old = MsgClassPushMask(gsv, 1u << MC_FATAL);
  int len = STR_strParse(gsv, s + b, int(e - b), buf, sizeof buf);
  MsgClassPushMask(gsv, old);
  if (len < 0) return -1;
  out->value.assign(buf, size_t(len));
  return 1;
}

// The next record: its fields, and *start the offset of its first line.
// 1 a record (possibly without fields), 0 end of file, -2 read error.
int NextRecord(BulkReader* r, std::vector<BulkField>* fields, int64_t* start, bool* too_long) {
  _GsvRec* gsv = Gsv(r->c);
  fields->clear();
  *too_long = false;
  *start = -1;
  for (;;) {
    ssize_t n = ::getline(&r->line, &r->cap, r->f);
    if (n < 0) {
      if (std::ferror(r->f)) return MSG_message(gsv, MC_ERROR, MN_PERROR, r->path.c_str());
      return *start >= 0 ? 1 : 0;
    }
    int64_t at = r->pos;
    r->pos += n;
    while (n > 0 && (r->line[n - 1] == '\n' || r->line[n - 1] == '\r')) n--;
    if (n == 0 || r->line[0] == '#') continue;
    if (*start < 0) *start = at;
    if (n == 7 && strncasecmp(r->line, "<<EOD>>", 7) == 0) return 1;
    BulkField f;
    int rc = ParseField(gsv, r->line, size_t(n), &f);
    if (rc > 0) {
      fields->push_back(std::move(f));
    } else if (rc < 0) {
      *too_long = true;
    } else if (Debug(r->c, kDebugBulk)) {
      std::string text(r->line, size_t(n));
      MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_LINE, r->path.c_str(), text.c_str());
    }
  }
}

// Opens the bulk file (as given, else along the collection's directory) at
// `start`. 0, or 1 when it cannot be opened.
int OpenBulk(BulkReader* r, const char* name, int64_t start) {
  _GsvRec* gsv = Gsv(r->c);
  r->path = name ? name : "";
  if (IO_sys()->access(r->path.c_str(), R_OK) != 0 && name && name[0] != '/') {
    std::string alt = std::string(r->c->path) + "/" + name;
    if (IO_sys()->access(alt.c_str(), R_OK) == 0) r->path = alt;
  }
  r->f = IO_sys_fopen(r->path.c_str(), "rb");
  if (r->f && start > 0 && ::fseeko(r->f, off_t(start), SEEK_SET) != 0) {
    std::fclose(r->f);
    r->f = nullptr;
  }
  if (!r->f) {
    // The unit still succeeds: there is nothing to load.
    MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_MISSING, r->path.c_str());
    return 1;
  }
  r->pos = start > 0 ? start : 0;
  return 0;
}

int FieldCount(const std::vector<BulkField>& fs, const char* name) {
  int n = 0;
  for (const BulkField& f : fs) n += strcasecmp(f.name.c_str(), name) == 0;
  return n;
}
const BulkField* FindField(const std::vector<BulkField>& fs, const std::string& name) {
  for (const BulkField& f : fs)
    if (strcasecmp(f.name.c_str(), name.c_str()) == 0) return &f;
  return nullptr;
}

// Writes an accepted record's fields.
int MetaWrite(Build* b, const std::vector<BulkField>& fs, const std::string& bulk) {
  _GsvRec* gsv = Gsv(b->c);
  const BulkField* key = FindField(fs, "ZelVgwKey");
  const BulkField* docfn = FindField(fs, "DOC_FN");
  long rec = b->docs;
  if (WriteKey(b, key->value.c_str(), docfn ? nullptr : key->value.c_str(), false) < 0)
    return MSG_FAIL;
  for (const BulkField& f : fs) {
    if (&f == key) continue;
    size_t n = f.name.size();
    if (n > 3 && strcasecmp(f.name.c_str() + n - 3, "_FN") == 0) {
      int fid = VDBN_id_quiet(gsv, b->ddd, f.name.substr(0, n - 3).c_str());
      int of = -1, sz = -1, fn = -1;
      if (fid >= 0 && VDBF_dispatch_fids(gsv, b->ddd, fid, &of, &sz, &fn) == 0) {
        long size = 0;
        if (!DocFileSize(b, f.value.c_str(), &size) && MarkFailed(b, rec) < 0) return MSG_FAIL;
        if (VDBF_write_string(gsv, b->ddd, fn, rec, f.value.c_str()) < 0 ||
            VDBF_write_integer(gsv, b->ddd, of, rec, 0) < 0 ||
            VDBF_write_integer(gsv, b->ddd, sz, rec, size) < 0)
          return MSG_FAIL;
        continue;
      }
    }
    int fid = VDBN_id_quiet(gsv, b->ddd, f.name.c_str());
    if (fid < 0 || f.name[0] == '_') {
      if (b->unknown.insert(f.name).second)
        MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_FIELD, f.name.c_str(), bulk.c_str());
      continue;
    }
    if (VDBF_write_printed(gsv, b->ddd, fid, rec, f.value.c_str()) < 0) return MSG_FAIL;
  }
  return 0;
}

// Whether another record with fields follows; *start its offset.
int LookAhead(BulkReader* r, int64_t* start) {
  std::vector<BulkField> fs;
  bool too_long = false;
  for (;;) {
    int rc = NextRecord(r, &fs, start, &too_long);
    if (rc <= 0) return rc;
    if (!fs.empty() || too_long) return 1;
  }
}

}  // namespace

int ZelPrepBuildMeta(ZelEngineRec* engine, ZelCollectionRec* coll, long partition,
                     const char* bulk_file, int64_t start, int64_t remaining, int64_t* next_start,
                     int64_t* still_remaining, long* done, const PrepProgress* progress) {
  _GsvRec* gsv = engine->gsv;
  PrepProgress none{1, 99, 0};
  const PrepProgress* pr = progress ? progress : &none;
  *next_start = -1;
  *still_remaining = -1;
  *done = 0;
  MSG_message(gsv, MC_INFO, MN_ZEL_BULK_BUILD, coll->path, PartBase(coll, partition).c_str(),
              bulk_file ? bulk_file : "", std::to_string(start).c_str(),
              std::to_string(remaining).c_str());
  Report(coll, pr->work_type, pr->start);
  long limit = coll->mode ? coll->mode->max_new_docs : 4000;
  if (limit <= 0) limit = 4000;
  if (remaining > 0 && remaining < limit) limit = long(remaining);
  if (coll->fit_docs > 0 && coll->fit_docs < limit) limit = coll->fit_docs;
  // A partition whose words outgrow one word index (a packed file of 64 MB:
  // millions of distinct tokens), or whose fields outgrow its documents
  // table, cannot be written. The build is then made again from the first
  // half of its records, and the rest is handed on as a bulk file left to
  // do, until it fits or one document is left. Later builds of this open
  // collection start from the count that fitted.
  Build b;
  int64_t next = -1, left = 0;
  int rc = 0;
  for (;;) {
    BulkReader r;
    r.c = coll;
    if (OpenBulk(&r, bulk_file, start) != 0) return 0;
    std::unordered_set<std::string> unknown = std::move(b.unknown);  // reported once
    b = Build{};
    b.unknown = std::move(unknown);
    b.c = coll;
    b.part = partition;
    b.prog = pr;
    uint32_t full = VCT_full_count(gsv);
    rc = DDDInit(&b, limit);
    std::vector<BulkField> fs;
    int64_t at = -1;
    bool too_long = false;
    while (rc == 0 && b.docs < limit) {
      int got = NextRecord(&r, &fs, &at, &too_long);
      if (got < 0) rc = MSG_FAIL;
      if (got <= 0) break;
      if (fs.empty() && !too_long) continue;
      if (too_long || FieldCount(fs, "ZelVgwKey") != 1) {
        MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_KEYS, coll->path, r.path.c_str(),
                    std::to_string(at).c_str());
        continue;
      }
      if (Debug(coll, kDebugRecords))
        MSG_message(gsv, MC_PLAIN5, MN_ZEL_BULK_RECORD, int(b.docs), "ZelVgwKey",
                    FindField(fs, "ZelVgwKey")->value.c_str());
      rc = MetaWrite(&b, fs, r.path);
    }
    next = -1;
    left = 0;
    bool look = (remaining == 0 && b.docs >= limit) || (remaining > 0 && b.docs < remaining);
    if (rc == 0 && look) {
      int more = LookAhead(&r, &at);
      if (more < 0) rc = MSG_FAIL;
      if (more > 0) {
        next = at;
        left = remaining > 0 ? std::max<int64_t>(0, remaining - b.docs) : 0;
      }
    }
    if (rc == 0 && b.docs == 0) {
      MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_EMPTY, coll->path, r.path.c_str());
      Discard(&b);
      Report(coll, pr->work_type, pr->end);
      return 0;
    }
    if (rc == 0) rc = Index(&b);
    if (rc == 0 || !CutInHalf(&b, full, &limit)) break;
  }
  if (rc < 0) {
    Failed(&b);
    Report(coll, pr->work_type, pr->end);
    return MSG_FAIL;
  }
  *next_start = next;
  *still_remaining = left;
  *done = b.docs;
  Report(coll, pr->work_type, pr->end);
  return 0;
}

// --- Commit of a build ---------------------------------------------------------

namespace {}  // namespace

int ZelPrepWritePdd(ZelCollectionRec* c, const std::vector<long>& numbers) {
  _GsvRec* gsv = Gsv(c);
  std::string path = ZelIdxName(c, "pdd/temp.pdd");
  IO_sys()->unlink(path.c_str());
  std::vector<std::string> rel;
  char buf[32];
  for (long n : numbers) {
    snprintf(buf, sizeof buf, "../parts/%8.8ld", n);
    rel.push_back(buf);
  }
  std::vector<const char*> names;
  for (const std::string& s : rel) names.push_back(s.c_str());
  names.push_back(nullptr);
  std::string fashion = "../style/style";
  PrtiArgs a{};
  a.pdd = path.c_str();
  a.create = PRTI_CREATE_NODIR;
  a.highest = long((c->next_docid - 1) & kLocalMax);
  a.fashion = fashion.c_str();
  a.add_list = names.data();
  a.no_list_file = 1;
  a.coll = c;
  int32_t was = c->revision;
  c->revision = c->revision + 1 > ZEL_REV_MAX ? 1 : c->revision + 1;
  int rc = PRTI_startup(gsv, &a);
  if (rc == 0) rc = PRTI_driver(gsv, &a);
  PRTI_shutdown(gsv, &a);
  if (rc != 0) {
    c->revision = was;
    IO_sys()->unlink(path.c_str());
    return MSG_FAIL;
  }
  return 0;
}

namespace {

// Keys and security values of a built partition, in batches.
int ReadKeys(ZelCollectionRec* c, long part, std::vector<std::string>* keys,
             std::vector<long>* security) {
  _GsvRec* gsv = Gsv(c);
  std::string ddd = PartBase(c, part) + ".ddd";
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, ddd.c_str(), 0) < 0 || !db) return MSG_FAIL;
  int key = VDBN_id_quiet(gsv, db, "ZelVgwKey"), sec = VDBN_id_quiet(gsv, db, "_SECURITY");
  long n = DDD_count_docs(gsv, db);
  int rc = n < 0 || key < 0 ? MSG_FAIL : 0;
  // Whole keys: a bulk record's key may be longer than a work item, and
  // the older versions are found by the very key.
  for (long i = 0; rc == 0 && i < n; i++) {
    long s = 0, len = 0;
    void* raw = nullptr;
    if (VDBF_read_alloc(gsv, db, key, i, &raw, &len) < 0) rc = MSG_FAIL;
    const char* v = static_cast<const char*>(raw);
    keys->push_back(v && len > 0 ? std::string(v, strnlen(v, size_t(len))) : std::string());
    VDBF_read_free(gsv, &raw);
    if (sec >= 0 && VDBF_read_integer(gsv, db, sec, i, &s) < 0) s = 0;
    security->push_back(s);
  }
  VDB_destroy(gsv, db);
  return rc;
}

// An update's bulk file may list a key more than once. As when each
// record is a unit of its own, the last accepted record wins: the earlier
// accepted ones of the new partition are marked deleted ("_SECURITY" with
// its top bit, as every delete marks a document) before the partition is
// listed, and *superseded[i] is set for them. 0 / -2.
int MarkSuperseded(ZelCollectionRec* c, long part, const std::vector<std::string>& keys,
                   std::vector<long>* security, std::vector<bool>* superseded) {
  superseded->assign(keys.size(), false);
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < keys.size(); i++)
    if ((*security)[i] >= 0 && !keys[i].empty()) last[keys[i]] = i;
  if (last.size() == keys.size()) return 0;
  std::vector<size_t> earlier;
  for (size_t i = 0; i < keys.size(); i++)
    if ((*security)[i] >= 0 && !keys[i].empty() && last[keys[i]] != i) earlier.push_back(i);
  if (earlier.empty()) return 0;
  _GsvRec* gsv = Gsv(c);
  std::string ddd = PartBase(c, part) + ".ddd";
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, ddd.c_str(), VDB_OPEN_RW) < 0 || !db) return MSG_FAIL;
  int sec = VDBN_id_quiet(gsv, db, "_SECURITY");
  int rc = sec < 0 ? MSG_FAIL : 0;
  for (size_t i : earlier) {
    long v = long(int32_t(uint32_t((*security)[i]) | 0x80000000u));
    if (rc == 0 && VDBF_write_integer(gsv, db, sec, long(i), v) < 0) rc = MSG_FAIL;
    (*security)[i] = v;
    (*superseded)[i] = true;
  }
  if (rc == 0) return VDB_close(gsv, db, VCT_SYNC_COMMIT) < 0 ? MSG_FAIL : 0;
  VDB_destroy(gsv, db);
  return MSG_FAIL;
}

struct KeysCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelCollectionRec* collection;
  int16_t code;
  int16_t kind;
  int32_t count;
  const char* const* keys;
};

void KeysReport(ZelCollectionRec* c, int code, const std::vector<const char*>& keys) {
  if (!c->status_cb || !(c->status_mask & uint32_t(code)) || keys.empty()) return;
  KeysCBArg rec{};
  ZelRecInit(&rec);
  rec.session = c->session;
  rec.collection = c;
  rec.code = int16_t(code);
  rec.count = int32_t(keys.size());
  rec.keys = keys.data();
  ZelMakeCallBackX(Gsv(c), ZEL_CB_8, c->status_cb, reinterpret_cast<intptr_t>(c->status_arg),
                   reinterpret_cast<intptr_t>(&rec), 0, 0, 0);
}

// One batch: an update deletes the older versions first, then reports.
int DoBatch(ZelCollectionRec* c, int update, const std::vector<const char*>& good,
            const std::vector<const char*>& bad) {
  if (update && !good.empty() &&
      ZelPrepDelete(c->session->engine, c, good.data(), int(good.size()), 1, 0) < 0)
    return MSG_FAIL;
  KeysReport(c, update ? kReportUpdated : kReportAdded, good);
  if (!bad.empty()) ZelAdminMakeBadKeyCB(c, int(bad.size()), bad.data());
  return 0;
}

}  // namespace

int ZelPrepBuildPdd(ZelCollectionRec* coll, long partition, int update) {
  if (update) Report(coll, 1, 79);
  // The older versions are deleted whether or not anyone listens to reports:
  // an update must not leave them searchable.
  bool want = update || (coll->status_cb && (coll->status_mask & (kReportAdded | ZEL_CB_BADKEY)));
  if (want) {
    std::vector<std::string> keys;
    std::vector<long> sec;
    if (ReadKeys(coll, partition, &keys, &sec) < 0) return MSG_FAIL;
    std::vector<bool> superseded(keys.size(), false);
    if (update && MarkSuperseded(coll, partition, keys, &sec, &superseded) < 0) return MSG_FAIL;
    std::vector<const char*> good, bad;
    long bytes = 0, total = long(keys.size()), doneKeys = 0;
    for (size_t i = 0; i <= keys.size(); i++) {
      bool end = i == keys.size();
      long len = end ? 0 : long(keys[i].size()) + 1;
      if (end || int(good.size() + bad.size()) >= kBatchKeys || bytes + len > kBatchBytes) {
        if (DoBatch(coll, update, good, bad) < 0) return MSG_FAIL;
        doneKeys += long(good.size() + bad.size());
        if (update && total > 0)
          Report(coll, 1, int(std::min<long>(98, 79 + 21 * doneKeys / total)));
        good.clear();
        bad.clear();
        bytes = 0;
      }
      if (end) break;
      if (superseded[i]) continue;
      (sec[i] < 0 ? bad : good).push_back(keys[i].c_str());
      bytes += len;
    }
  }
  std::vector<long> numbers;
  for (ZelPddPart* p = coll->parts; p; p = p->next) numbers.push_back(long(p->number));
  numbers.push_back(partition);
  int rc = ZelPrepWritePdd(coll, numbers);
  if (update) Report(coll, 1, 99);
  return rc;
}

// --- Deletes -------------------------------------------------------------------

namespace {

int ClearIds(ZelCollectionRec* c, std::vector<uint32_t>& ids) {
  if (ids.empty()) return 0;
  std::sort(ids.begin(), ids.end());
  std::vector<uint8_t> flags(ids.size(), 0);
  return ZelDocClearById(c->session->engine, ids.data(), int(ids.size()), 1, flags.data());
}

}  // namespace

int ZelPrepDelete(ZelEngineRec* engine, ZelCollectionRec* coll, const char* const* items, int count,
                  int immediate, int by_id) {
  _GsvRec* gsv = engine->gsv;
  uint32_t base = uint32_t(coll->number > 0 ? coll->number - 1 : 0) << 24;
  std::vector<uint32_t> ids;
  int rc = 0;
  if (by_id) {
    for (int i = 0; i < count; i++) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(items[i], &end, 10);
      if (!items[i][0] || *end || errno || v < 0 || v > static_cast<long long>(kLocalMax)) {
        MSG_message(gsv, MC_WARNING, MN_ZEL_DELBYID_RANGE, items[i], coll->path);
        continue;
      }
      ids.push_back(base + uint32_t(v));
    }
    rc = ClearIds(coll, ids);
  } else if (count > 0) {
    uint32_t* found = nullptr;
    int nfound = 0;
    int report = immediate && coll->mode && coll->mode->error_on_bad_update;
    if (ZelKeyMap(engine, coll, items, count, &found, &nfound, nullptr, report) < 0)
      return MSG_FAIL;
    ids.assign(found, found + nfound);
    ZelKeyMapFree(engine, found, nfound, nullptr);
    rc = ClearIds(coll, ids);
    if (rc >= 0 && !ids.empty()) {
      // Every process applies the same deletion, by id.
      std::vector<std::string> text;
      char buf[16];
      for (uint32_t id : ids) {
        snprintf(buf, sizeof buf, "%010lu", (unsigned long)(id & kLocalMax));
        text.push_back(buf);
      }
      std::vector<const char*> ptrs;
      for (const std::string& s : text) ptrs.push_back(s.c_str());
      if (ZelTrnSubmitWork(coll, TRN_S_DELBYID, ptrs.data(), int(ptrs.size()), 0, 0, 0) < 0)
        rc = MSG_FAIL;
      else
        coll->svc_stamp = 0;  // the new work is due at the next service call
    }
  }
  if (ZelPddTouchPdds(coll) < 0) rc = MSG_FAIL;
  return rc < 0 ? MSG_FAIL : rc;
}

int ZelPrepDeleteMeta(ZelEngineRec* engine, ZelCollectionRec* coll, const char* bulk_file,
                      int64_t start, int64_t remaining, int64_t* next_start,
                      int64_t* still_remaining) {
  _GsvRec* gsv = engine->gsv;
  *next_start = -1;
  *still_remaining = -1;
  MSG_message(gsv, MC_INFO, MN_ZEL_BULK_DELETE, coll->path, bulk_file ? bulk_file : "",
              std::to_string(start).c_str(), std::to_string(remaining).c_str());
  Report(coll, 2, 1);
  BulkReader r;
  r.c = coll;
  if (OpenBulk(&r, bulk_file, start) != 0) return 0;
  long batch = std::min<long>(coll->mode ? coll->mode->max_new_docs : 4000, kBulkDeleteBatch);
  if (batch <= 0) batch = kBulkDeleteBatch;
  if (remaining > 0 && remaining < batch) batch = long(remaining);
  std::vector<std::string> keys, ids;
  auto flush = [&](std::vector<std::string>& v, int by_id) {
    if (v.empty()) return 0;
    std::vector<const char*> p;
    for (const std::string& s : v) p.push_back(s.c_str());
    int rc = ZelPrepDelete(engine, coll, p.data(), int(p.size()), 1, by_id);
    v.clear();
    return rc;
  };
  std::vector<BulkField> fs;
  int64_t at = -1;
  bool too_long = false;
  int rc = 0;
  for (;;) {
    int got = NextRecord(&r, &fs, &at, &too_long);
    if (got < 0) rc = MSG_FAIL;
    if (got <= 0) break;
    int nk = FieldCount(fs, "ZelVgwKey"), ni = FieldCount(fs, "_ZelDocId");
    if (nk && ni) {
      if (Debug(coll, kDebugBulk))
        MSG_message(gsv, MC_WARNING, MN_ZEL_BULK_LINE, r.path.c_str(), "ZelVgwKey/_ZelDocId");
      continue;
    }
    for (const BulkField& f : fs) {
      if (strcasecmp(f.name.c_str(), "ZelVgwKey") == 0) keys.push_back(f.value);
      if (strcasecmp(f.name.c_str(), "_ZelDocId") == 0) ids.push_back(f.value);
    }
    if (long(keys.size()) >= batch && flush(keys, 0) < 0) rc = MSG_FAIL;
    if (long(ids.size()) >= batch && flush(ids, 1) < 0) rc = MSG_FAIL;
    if (rc < 0) break;
  }
  if (rc == 0 && (flush(keys, 0) < 0 || flush(ids, 1) < 0)) rc = MSG_FAIL;
  if (rc < 0) return MSG_FAIL;
  *still_remaining = 0;
  Report(coll, 2, 99);
  return 0;
}
