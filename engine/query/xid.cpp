// The carda-index drivers XID and TMRG, and the writer of carda-index
// entries (see xid.h for the format and the merge rule).
//
// XID_startup walks the set's cardas from its roots, children first, and
// keeps every carda with a stored-index slot, each once however often it is
// referenced; the programs are bound once and evaluated per partition.
// XID_driver evaluates every program over the whole partition (no
// candidates) and writes its entry; a failed evaluation fails the driver
// after every carda was tried.
//
// TMRG never writes an entry it cannot vouch for: an input without a
// complete carda index, or pack mode, abandons the merge for a rebuild;
// inputs of other set stamps fail it; an entry whose stamps or kinds differ
// between inputs is left out, so the reader evaluates that carda anew.
#include "engine/query/xid.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/dir.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/fwi.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/crdtdb.h"
#include "engine/query/evbind.h"
#include "engine/query/evprog.h"
#include "engine/query/evxid.h"
#include "engine/query/retpart.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

struct XidState {
  CrdStore* set = nullptr;
  long cardas = 0, maxiid = 0;
  std::unordered_set<CrdTopHandle> visited;
  std::vector<CrdTopHandle> list;  // cardas to index
  std::vector<EvProgNode*> progs;
};

namespace {

constexpr int kDebugSteps = 16;     // kernel debug flag: step messages
constexpr int kDebugProgress = 32;  // kernel debug flag: per-item progress
constexpr int kNameShown = 47;      // characters of a carda shown in progress

bool debug(_GsvRec* gsv, int flag) { return gsv && (gsv->debug & flag); }

int field(_GsvRec* gsv, VDB* db, const char* name) {
  return db ? VDBN_id_quiet(gsv, db, name) : -1;
}

// ---- XID ----

int descend(_GsvRec* gsv, XidState* s, CrdTopHandle h) {
  if (!h || !s->visited.insert(h).second) return 0;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l))
    if (descend(gsv, s, CRD_link_child(gsv, l)) < 0) return MSG_FAIL;
  if (CRD_sugar_int(gsv, h, CRDA_IID) > 0) {
    try {
      if (s->list.size() == s->list.capacity()) s->list.reserve(s->list.size() + 64);
      s->list.push_back(h);
    } catch (const std::bad_alloc&) {
      return MSG_message(gsv, MC_ERROR, MN_XID_NOMEM), MSG_FAIL;
    }
  }
  return 0;
}

// The folder a set's carda indexes live under: the collection folder, the
// parent of the folder of the set's file.
std::string set_home(_GsvRec* gsv, CrdStore* set) {
  const char* setPath = nullptr;
  long unused = 0;
  CRD_getinfo(gsv, set, CRDI_DBNAME, &unused, &setPath);
  std::string dir = setPath ? setPath : "";
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  slash = dir.rfind('/');
  if (slash != std::string::npos) dir = dir.substr(0, slash);
  return dir;
}

// The set folder and revision ("NNNNNNNN") of a set whose file is a
// numbered revision "<folder>/NNNNNNNN.std"; false for any other file.
bool set_revision(const std::string& file, std::string* folder, std::string* rev) {
  size_t slash = file.rfind('/');
  std::string leaf = slash == std::string::npos ? file : file.substr(slash + 1);
  if (leaf.size() != 12 || leaf.compare(8, 4, ".std") != 0) return false;
  for (size_t i = 0; i < 8; i++)
    if (leaf[i] < '0' || leaf[i] > '9') return false;
  *folder = slash == std::string::npos ? "." : file.substr(0, slash);
  *rev = leaf.substr(0, 8);
  return true;
}

}  // namespace

int XidIdxName(_GsvRec* gsv, const ZelCollectionRec* coll, int kind, const char* setHome,
               const char* base, char* out, int makeDirs) {
  out[0] = 0;
  CrdStore* set = CRD_havedb(gsv, kind, 0);
  const char* file = nullptr;
  long unused = 0;
  std::string folder, rev;
  if (set && CRD_getinfo(gsv, set, CRDI_DBNAME, &unused, &file) == 0 && file && coll &&
      coll->path && kind == XID_SYSTEM && (coll->access == 1 || coll->access == 5) &&
      set_revision(file, &folder, &rev)) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string d1 =
        std::string(coll->path) + "/" + kXidIndexRoot + "/" + folder.substr(folder.rfind('/') + 1);
    std::string d2 = d1 + "/" + rev;
    if (makeDirs) {
      for (const std::string& d : {std::string(coll->path) + "/" + kXidIndexRoot, d1, d2})
        if (!IO_isdir(gsv, d.c_str()) && IO_mkdir(gsv, d.c_str()) < 0) return MSG_FAIL;
    }
    if (d2.size() + std::strlen(base) + 6 > IO_PATH_SIZE) return 0;
    std::snprintf(out, IO_PATH_SIZE, "%s/%s.sid", d2.c_str(), base);
    return 0;
  }
  std::string home = setHome && *setHome ? setHome : set ? set_home(gsv, set) : "";
  if (home.empty()) return 0;
  if (makeDirs) {
    std::string d = home + (kind == XID_USER ? "/usrind" : "/sysind");
    if (!IO_isdir(gsv, d.c_str()) && IO_mkdir(gsv, d.c_str()) < 0) return MSG_FAIL;
  }
  return CrdIdxName(gsv, 0, nullptr, kind, home.c_str(), base, out, 0);
}

namespace {

// The carda index the driver writes: given, or opened (made) by name.
VDB* open_output(_GsvRec* gsv, XidArgs* a, bool* owned) {
  *owned = false;
  if (a->output) return a->output;
  char path[IO_PATH_SIZE];
  if (a->output_path && *a->output_path) {
    std::snprintf(path, sizeof path, "%s", a->output_path);
  } else if (XidIdxName(gsv, a->partition->collection, a->kind, nullptr, a->partition->name, path,
                        0) < 0 ||
             !path[0]) {
    return nullptr;
  }
  VDB* db = nullptr;
  if (VDB_open_create(gsv, &db, path, 1, VDB_OPEN_RW, a->kind == XID_USER ? "uid" : "sid") < 0)
    return nullptr;
  *owned = true;
  return db;
}

// Null "STAMP" records for every slot of the set: an entry never written
// reads as absent. Slots end at 32767 (an id past it has none), so a set
// whose ids run higher gets no records past the last slot.
int null_records(_GsvRec* gsv, VDB* db, long maxiid) {
  int stamp = field(gsv, db, "STAMP");
  if (stamp < 0) return MSG_FAIL;
  long slots = std::min<long>(maxiid, INT16_MAX) + 1;
  return VDBF_null_to_record(gsv, db, stamp, slots) < 0 ? MSG_FAIL : 0;
}

// The header record that binds the index to partition and set, written
// after the entries: an index cut short has none and is not trusted.
int write_header(_GsvRec* gsv, VDB* db, long docs, const char* part, long maj, long min,
                 long didStamp) {
  if (VDBN_write_integer(gsv, db, "NUMDOCS", 0, docs) < 0 ||
      VDBN_write_string(gsv, db, "PARTNAME", 0, part) < 0 ||
      VDBN_write_integer(gsv, db, "_DIDSTAMP", 0, didStamp) < 0 ||
      VDBN_write_integer(gsv, db, "TOPSTAMP_MAJ", 0, maj) < 0 ||
      VDBN_write_integer(gsv, db, "TOPSTAMP_MIN", 0, min) < 0)
    return MSG_FAIL;
  return 0;
}

int write_xid_header(_GsvRec* gsv, VDB* db, XidArgs* a) {
  Partition* p = a->partition;
  long maj = 0, min = 0;
  CRD_getinfo(gsv, a->set, CRDI_STAMP_MAJ, &maj);
  CRD_getinfo(gsv, a->set, CRDI_STAMP_MIN, &min);
  uint32_t didStamp = 0;
  if (p->did) FW_read_dddstamp(gsv, p->did, &didStamp);
  return write_header(gsv, db, p->count, p->name ? p->name : "", maj, min, long(didStamp));
}

// Evaluates one program over the partition and stores its entry; a
// program without a slot of its own has none to store.
int index_one(_GsvRec* gsv, EvPart* ev, VDB* db, EvProgNode* n, std::vector<unsigned char>* buf) {
  if (n->xid_slot < 1) return 0;
  bool bytes = TpOp_evres(n->op) != 1;
  uint32_t len = bytes ? ev->docs : ev->BitLen();
  buf->assign(len + 1, 0);
  EvRequest r;
  r.part = ev;
  r.result = buf->data();
  r.form = bytes ? EV_FORM_BYTES : EV_FORM_BITS;
  r.save = -1;  // every document: the index holds the whole result
  if (ev->docs && EvPartAcalc(gsv, n, &r) < 0) return MSG_FAIL;
  return EvPartSaveRawIndex(gsv, db, n->xid_slot, n->xid_stamp, buf->data(), len, bytes);
}

}  // namespace

int EvPartSaveRawIndex(_GsvRec* gsv, VDB* db, int slot, int stamp, const unsigned char* vec,
                       uint32_t len, bool bytes) {
  if (!db || slot < 1) return 0;
  int tinv = field(gsv, db, "TINV"), fst = field(gsv, db, "STAMP"), flag = field(gsv, db, "FLAG");
  if (tinv < 0 || fst < 0 || flag < 0) return MSG_FAIL;
  EvXidEntry e;
  if (!EvXidEncode(vec, len, bytes, &e)) return 0;
  if (VDBF_null_to_record(gsv, db, tinv, slot) < 0) return MSG_FAIL;
  if (VDBF_write_entry(gsv, db, tinv, slot, vec + e.offset, long(e.length)) < 0 ||
      VDBF_write_integer(gsv, db, flag, slot, long(e.flag)) < 0 ||
      VDBF_write_integer(gsv, db, fst, slot, stamp) < 0)
    return MSG_FAIL;
  return 0;
}

int XID_startup(_GsvRec* gsv, XidArgs* a) {
  MSG_message(gsv, debug(gsv, kDebugProgress) ? MC_PLAIN5 : MC_DEBUG, MN_XID_START);
  if (!a || !a->set) return MSG_message(gsv, MC_ERROR, MN_TMRG_NO_SET), MSG_FAIL;
  if (!a->kind) a->kind = XID_SYSTEM;
  auto* s = new (std::nothrow) XidState;
  if (!s) return MSG_message(gsv, MC_ERROR, MN_XID_NOMEM), MSG_FAIL;
  a->state = s;
  s->set = a->set;
  CRD_getinfo(gsv, a->set, CRDI_NNAMED, &s->cardas);
  CRD_getinfo(gsv, a->set, CRDI_MAXIID, &s->maxiid);
  MSG_message(gsv, MC_PLAIN5, MN_XID_CARDAS, s->cardas);
  for (long i = 0; i < s->cardas; i++) {
    CrdTopHandle h = CRD_namemap(gsv, a->set, 3, nullptr, uint32_t(i));
    if (h && CRD_sugar_int(gsv, h, CRDA_PARENT) == 0 && descend(gsv, s, h) < 0) return MSG_FAIL;
  }
  MSG_message(gsv, MC_PLAIN5, MN_XID_INDEXED, long(s->list.size()));
  MSG_message(gsv, MC_PLAIN5, MN_XID_BINDING);
  try {
    s->progs.reserve(s->list.size());
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  for (CrdTopHandle h : s->list) {
    EvProgNode* n = nullptr;
    if (EvProgBind(gsv, &n, h, nullptr) < 0) return MSG_FAIL;
    s->progs.push_back(n);
  }
  return 0;
}

int XID_driver(_GsvRec* gsv, XidArgs* a) {
  if (!a || !a->state || !a->partition)
    return MSG_message(gsv, MC_ERROR, MN_TMRG_NO_OUTPUT), MSG_FAIL;
  Partition* p = a->partition;
  if (debug(gsv, kDebugSteps)) MSG_message(gsv, MC_PLAIN6, MN_XID_PART, p->name ? p->name : "");
  EvPart* ev = RetPartView(gsv, p);
  if (!ev) return MSG_FAIL;
  bool owned = false;
  VDB* db = open_output(gsv, a, &owned);
  if (!db) return MSG_FAIL;
  XidState* s = a->state;
  int rc = null_records(gsv, db, s->maxiid);
  bool failed = false;
  std::vector<unsigned char> buf;
  for (size_t i = 0; rc == 0 && i < s->progs.size(); i++) {
    if (index_one(gsv, ev, db, s->progs[i], &buf) < 0) failed = true;
    STEP_at(StepSite::XID_BUILD_TOPIC);
    if (debug(gsv, kDebugSteps) && i % 25 == 24) {
      std::string name = CRD_hname(gsv, s->list[i], 1);
      MSG_message(gsv, MC_PLAIN6, MN_XID_PROGRESS, long(i + 1), long(s->progs.size()),
                  name.substr(0, kNameShown).c_str());
    }
  }
  if (rc == 0 && !failed) rc = write_xid_header(gsv, db, a);
  if (owned && VDB_destroy(gsv, db) < 0) rc = MSG_FAIL;
  return rc < 0 || failed ? MSG_FAIL : 0;
}

// ---- the partition package's carda-index services

namespace {

constexpr size_t kPartNameBuf = 256;  // name buffer of the partition package

// The carda index of the session's set of `kind` for `p`: 0, or 1 when the
// session has no such set on disk (or the name does not fit). The folder
// of the user indexes is made beside the user set when missing.
int xid_name(_GsvRec* gsv, Partition* p, int kind, char* buf) {
  buf[0] = 0;
  CrdStore* set = CRD_havedb(gsv, kind, 0);
  const char* file = nullptr;
  long unused = 0;
  if (!set || !p->name || CRD_getinfo(gsv, set, CRDI_DBNAME, &unused, &file) < 0 || !file || !*file)
    return 1;
  char path[IO_PATH_SIZE];
  if (XidIdxName(gsv, p->collection, kind, nullptr, p->name, path, kind == XID_USER) < 0 ||
      !path[0] || std::strlen(path) >= kPartNameBuf)
    return 1;
  std::memcpy(buf, path, std::strlen(path) + 1);
  return 0;
}

uint32_t did_stamp(_GsvRec* gsv, Partition* p) {
  uint32_t stamp = 0;
  if (p && p->did) FW_read_dddstamp(gsv, p->did, &stamp);
  return stamp;
}

// 0 the index belongs to the partition and the set, 1 the partition's
// word index changed (or the index counts other documents than the
// partition holds: the word index's stamp is only the second it was
// built), 2 the set's major stamp, 3 only its minor stamp.
int xid_check(_GsvRec* gsv, VDB* db, int kind, Partition* p) {
  CrdStore* set = CRD_havedb(gsv, kind, 0);
  if (!set) return 2;
  long maj = 0, min = 0, dmaj = 0, dmin = 0, ddid = 0, docs = 0;
  CRD_getinfo(gsv, set, CRDI_STAMP_MAJ, &maj);
  CRD_getinfo(gsv, set, CRDI_STAMP_MIN, &min);
  unsigned old = MsgClassPushMask(gsv, 2);
  VDBN_read_integer(gsv, db, "TOPSTAMP_MAJ", 0, &dmaj);
  VDBN_read_integer(gsv, db, "TOPSTAMP_MIN", 0, &dmin);
  VDBN_read_integer(gsv, db, "_DIDSTAMP", 0, &ddid);
  bool counted = VDBN_read_integer(gsv, db, "NUMDOCS", 0, &docs) >= 0;
  MsgClassPushMask(gsv, old);
  if (p && p->did && ddid != long(did_stamp(gsv, p))) return 1;
  if (p && p->count && counted && docs != long(p->count)) return 1;
  return dmaj != maj ? 2 : dmin != min ? 3 : 0;
}

int xid_stamps(_GsvRec* gsv, VDB* db, int kind, Partition* p, uint32_t* stamp) {
  CrdStore* set = CRD_havedb(gsv, kind, 0);
  long maj = 0, min = 0;
  if (set) {
    CRD_getinfo(gsv, set, CRDI_STAMP_MAJ, &maj);
    CRD_getinfo(gsv, set, CRDI_STAMP_MIN, &min);
  }
  uint32_t did = did_stamp(gsv, p);
  if (stamp) *stamp = did;
  if (VDBN_write_integer(gsv, db, "TOPSTAMP_MAJ", 0, maj) < 0 ||
      VDBN_write_integer(gsv, db, "TOPSTAMP_MIN", 0, min) < 0 ||
      (p && p->did && VDBN_write_integer(gsv, db, "_DIDSTAMP", 0, long(did)) < 0))
    return MSG_FAIL;
  return 0;
}

}  // namespace

void XID_register() {
  static const PartXidOps ops{xid_name, xid_check, xid_stamps};
  PartSetXidOps(&ops);
}

int XID_shutdown(_GsvRec* gsv, XidArgs* a) {
  if (!a || !a->state) return 0;
  for (EvProgNode* n : a->state->progs) EvProgUnbind(gsv, n);
  delete a->state;
  a->state = nullptr;
  return 0;
}

// ================================================================ TMRG

namespace {

constexpr long kMaxPartDocs = 65535;  // documents of one partition

struct TmrgInput {
  VDB* db = nullptr;
  int tinv = -1, stamp = -1, flag = -1;
  long docs = 0, maj = 0, min = 0, entries = 0;
};

struct TmrgState {
  std::vector<TmrgInput> in;
  VDB* out = nullptr;
  bool owned = false;
  bool rebuild = false;  // the merge is abandoned for a rebuild
  long total = 0;
  ~TmrgState() = default;
};

std::string root_of(const char* path) {
  std::string s = path ? path : "";
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(0, dot);
}

// Opens an input's carda index; false when it is missing or incomplete.
bool open_input(_GsvRec* gsv, TmrgArgs* a, const char* name, TmrgInput* in) {
  char path[IO_PATH_SIZE];
  if (XidIdxName(gsv, a->coll, a->kind, a->set_name, root_of(name).c_str(), path, 0) < 0 ||
      !path[0] || IO_isfile(gsv, path) <= 0)
    return false;
  unsigned old = MsgClassPushMask(gsv, 2);
  int rc = VDB_open(gsv, &in->db, path, 0);
  MsgClassPushMask(gsv, old);
  if (rc < 0 || !in->db) return false;
  in->tinv = field(gsv, in->db, "TINV");
  in->stamp = field(gsv, in->db, "STAMP");
  in->flag = field(gsv, in->db, "FLAG");
  if (in->tinv < 0 || in->stamp < 0 || in->flag < 0 ||
      VDBN_read_integer(gsv, in->db, "NUMDOCS", 0, &in->docs) < 0 ||
      VDBN_read_integer(gsv, in->db, "TOPSTAMP_MAJ", 0, &in->maj) < 0 ||
      VDBN_read_integer(gsv, in->db, "TOPSTAMP_MIN", 0, &in->min) < 0)
    return false;
  // A partition holds at most 65535 documents: a count outside that is
  // damage, and the entries cannot be placed by it.
  if (in->docs < 0 || in->docs > kMaxPartDocs) return false;
  in->entries = VDBF_num_entries(gsv, in->db, in->tinv);
  return true;
}

void close_all(_GsvRec* gsv, TmrgState* s, bool commit) {
  for (TmrgInput& i : s->in)
    if (i.db) VDB_destroy(gsv, i.db), i.db = nullptr;
  if (s->out && s->owned)
    VDB_destroy(gsv, s->out);
  else if (s->out && commit)
    VDB_commit(gsv, s->out, 0);
  s->out = nullptr;
}

// ORs `bits` bits of `src` into `dst` at bit offset `at` (bits LSB first).
void place_bits(unsigned char* dst, const unsigned char* src, long n, long at) {
  if (at % 8 == 0) {
    for (long i = 0; i < n; i++) dst[at / 8 + i] |= src[i];
    return;
  }
  for (long b = 0; b < n * 8; b++)
    if ((src[b >> 3] >> (b & 7)) & 1)
      dst[(at + b) >> 3] |= static_cast<unsigned char>(1u << ((at + b) & 7));
}

// Merges entry i of every input into out (len bytes). False when the
// entry must be left out.
bool merge_entry(_GsvRec* gsv, TmrgState* s, long i, std::vector<unsigned char>* out, bool* bytes,
                 long* stamp) {
  long first = -1;
  int kind = -1;  // 0 bits, 1 bytes
  long at = 0;    // documents placed so far
  std::vector<unsigned char> vec;
  for (TmrgInput& in : s->in) {
    long docs = in.docs;
    if (i < in.entries) {
      long st = 0, flag = 0;
      if (VDBF_read_integer(gsv, in.db, in.stamp, i, &st) < 0 ||
          VDBF_read_integer(gsv, in.db, in.flag, i, &flag) < 0 || st == 0)
        return false;
      if (first < 0) first = st;
      if (st != first) return false;
      if (flag != long(XID_FLAG_EMPTY)) {
        int k = flag & long(XID_FLAG_BYTES) ? 1 : 0;
        if (kind >= 0 && k != kind) return false;
        kind = k;
        uint32_t len = k ? uint32_t(docs) : EvBitLen(uint32_t(docs));
        long size = VDBF_entry_size(gsv, in.db, in.tinv, i);
        std::vector<unsigned char> tinv(size_t(std::max(0L, size)) + 1);
        vec.assign(len + 1, 0);
        if (size > 0 && VDBF_read_entry(gsv, in.db, in.tinv, i, tinv.data(), size) < 0)
          return false;
        if (EvXidDecode(uint32_t(flag), tinv.data(), uint32_t(std::max(0L, size)), k, vec.data(),
                        len))
          return false;
        if (k)
          std::memcpy(out->data() + at, vec.data(), len);
        else
          place_bits(out->data(), vec.data(), long(len), at);
      }
    } else {
      return false;  // an input that does not know the carda
    }
    at += docs;
  }
  if (first < 0) return false;
  *bytes = kind == 1;
  *stamp = first;
  return true;
}

}  // namespace

int TMRG_startup(_GsvRec*, TmrgArgs*) { return 0; }
int TMRG_shutdown(_GsvRec*, TmrgArgs*) { return 0; }

int TMRG_driver(_GsvRec* gsv, TmrgArgs* a) {
  if (!a->set_name || !*a->set_name) return MSG_message(gsv, MC_ERROR, MN_TMRG_NO_SET), MSG_FAIL;
  if ((!a->output || !*a->output) && !a->output_db)
    return MSG_message(gsv, MC_ERROR, MN_TMRG_NO_OUTPUT), MSG_FAIL;
  if (a->input_count < 1) return MSG_message(gsv, MC_ERROR, MN_TMRG_NO_INPUTS), MSG_FAIL;
  if (!a->kind) a->kind = XID_SYSTEM;
  TmrgState s;
  s.in.resize(size_t(a->input_count));
  s.rebuild = a->pack != 0;
  for (int i = 0; !s.rebuild && i < a->input_count; i++) {
    if (!open_input(gsv, a, a->inputs[i], &s.in[size_t(i)])) {
      s.rebuild = true;
      break;
    }
    const TmrgInput& in = s.in[size_t(i)];
    if (in.maj != s.in[0].maj || in.min != s.in[0].min) {
      MSG_message(gsv, MC_ERROR, MN_TMRG_STAMP, VDB_path(gsv, in.db));
      close_all(gsv, &s, false);
      return MSG_FAIL;
    }
    s.total += in.docs;
    if (debug(gsv, kDebugSteps))
      MSG_message(gsv, MC_PLAIN6, MN_TMRG_INPUT, VDB_path(gsv, in.db), in.docs);
  }
  if (s.rebuild) {
    close_all(gsv, &s, false);
    if (!a->rebuild) return 0;
    std::string digits;
    for (char c : root_of(a->output))
      if (c >= '0' && c <= '9') digits += c;
    return a->rebuild(a->coll, std::strtol(digits.c_str(), nullptr, 10)) < 0 ? MSG_FAIL : 0;
  }
  s.out = a->output_db;
  if (!s.out) {
    char path[IO_PATH_SIZE];
    if (XidIdxName(gsv, a->coll, a->kind, a->set_name, root_of(a->output).c_str(), path, 1) < 0)
      path[0] = 0;
    if (path[0]) std::remove(path);  // an index left under this name is stale
    if (!path[0] || VDB_open_create(gsv, &s.out, path, 1, VDB_OPEN_RW,
                                    a->kind == XID_USER ? "uid" : "sid") < 0) {
      MSG_message(gsv, MC_WARNING, MN_ZEL_SID_CREATE, a->set_name);
      close_all(gsv, &s, false);
      return 0;  // the partition is left without carda index
    }
    s.owned = true;
  }
  int rc = 0;
  long entries = 0;
  for (const TmrgInput& in : s.in) entries = std::max(entries, in.entries);
  entries = std::min<long>(entries, INT16_MAX + 1);  // no slot lies past 32767
  if (debug(gsv, kDebugSteps)) MSG_message(gsv, MC_PLAIN6, MN_TMRG_ENTRIES, entries);
  std::vector<unsigned char> vec;
  for (long i = 1; rc == 0 && i < entries; i++) {
    if (debug(gsv, kDebugSteps) && i % 150 == 0) MSG_message(gsv, MC_PLAIN6, MN_TMRG_PROGRESS, i);
    bool bytes = false;
    long stamp = 0;
    vec.assign(size_t(s.total) + 1, 0);
    if (!merge_entry(gsv, &s, i, &vec, &bytes, &stamp)) continue;
    uint32_t len = bytes ? uint32_t(s.total) : EvBitLen(uint32_t(s.total));
    rc = EvPartSaveRawIndex(gsv, s.out, int(i), int(stamp), vec.data(), len, bytes);
    STEP_at(StepSite::XID_MERGE_ENTRY);
  }
  if (rc == 0)
    rc = write_header(gsv, s.out, s.total, root_of(a->output).c_str(), s.in[0].maj, s.in[0].min,
                      a->did_stamp);
  close_all(gsv, &s, rc == 0);
  return rc;
}

void TMRG_register() {
  static const TmrgHooks hooks{TMRG_startup, TMRG_driver, TMRG_shutdown};
  PMRG_set_tmrg_hooks(&hooks);
}
