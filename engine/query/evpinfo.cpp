// Partition information for field filters (see evpinfo.h).
//
// Session state (slot "evpinfo"):
// - the descriptors open in the current search, by path: the open
//   database, the file's stamp (identity, size, modification and change
//   times) and the process's database write count when it was opened, and
//   its partition names with their entries. One whose stamp or count
//   changed is opened again; all are closed at the search's end, so that
//   the session's own writers never share an open descriptor with us;
// - by path, what a descriptor can decide, kept across searches while its
//   stamp and the process's database write count stay the same (a write
//   by any session of the process may not show in the stamp within one
//   tick of the file clock): whether it
//   serves, its partition names, and by field whether it has the field or
//   both of its range fields. A test it cannot decide opens nothing.
// Tests read one entry through the database's own filter, so values
// compare as the documents' do.
#include "engine/query/evpinfo.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/kernel/utl.h"
#include "engine/index/part.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

constexpr long kWork = 2048;     // work buffer of a one-entry filter
constexpr int kQuiet = 2;        // message classes shown while testing
constexpr int kTypeKind = 0xF0;  // value-type bits of a field type

struct Stamp {
  int64_t dev = -1, ino = -1, size = -1, mtime = -1, ctime = -1;
  bool operator==(const Stamp&) const = default;
};

struct Pdd {
  VDB* db = nullptr;
  Stamp stamp;
  uint64_t writes = 0;  // VDB_write_count when opened
  int valid = -1;  // "_PDD_VALID"
  std::unordered_map<std::string, long> entries;
  ~Pdd() = default;
};

struct Shape {
  Stamp stamp;
  uint64_t writes = 0;
  bool serves = false;
  std::unordered_map<std::string, long> entries;
  std::unordered_map<std::string, bool> fields;  // has the field or both range fields
};

struct Pinfo {
  _GsvRec* gsv = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Pdd>> pdds;
  std::unordered_map<std::string, Shape> shapes;
  // The descriptor files' stamps looked at in this search: once each.
  std::unordered_map<std::string, Stamp> seen;
  // The descriptor the last test looked at, its entries of `seen` and
  // `shapes` (a search tests the partitions of one collection in a row).
  std::string last;
  const Stamp* last_seen = nullptr;
  Shape* last_shape = nullptr;
  void Close() {
    for (auto& [path, p] : pdds)
      if (p->db) VDB_destroy(gsv, p->db);
    pdds.clear();
    seen.clear();
    last.clear();
    last_seen = nullptr;
    last_shape = nullptr;
  }
  ~Pinfo() { Close(); }
};

int g_slot = -1;

void pinfo_stop(_GsvRec* gsv) {
  if (g_slot < 0) return;
  delete static_cast<Pinfo*>(UTL_state(gsv, g_slot));
  UTL_set_state(gsv, g_slot, nullptr);
}

void stamp_of(const struct stat& st, Stamp* s) {
  s->dev = int64_t(st.st_dev);
  s->ino = int64_t(st.st_ino);
  s->size = int64_t(st.st_size);
  s->mtime = IO_sys_ns(st.st_mtim);
  s->ctime = IO_sys_ns(st.st_ctim);
}

bool file_stamp(const char* path, Stamp* s) {
  struct stat st;
  if (IO_sys()->stat(path, &st) != 0) return false;
  stamp_of(st, s);
  return true;
}

// Opens the descriptor and reads its partition names; false when it
// cannot serve.
bool load(_GsvRec* gsv, const char* path, Pdd* p) {
  if (VDB_open(gsv, &p->db, path, 0) != 0 || !p->db) return false;
  int name = VDBN_id_quiet(gsv, p->db, "_PDD_PARTNAME");
  p->valid = VDBN_id_quiet(gsv, p->db, "_PDD_VALID");
  if (name < 0 || p->valid < 0) return false;
  long n = VDBF_num_entries(gsv, p->db, name);
  char buf[257];
  for (long e = 0; e < n; e++) {
    buf[0] = 0;
    if (VDBF_read_entry(gsv, p->db, name, e, buf, 256) < 0) return false;
    buf[256] = 0;
    if (buf[0]) p->entries.emplace(buf, e);
  }
  return true;
}

Pinfo* state(_GsvRec* gsv) {
  auto* s = static_cast<Pinfo*>(UTL_state(gsv, g_slot));
  if (!s) {
    s = new (std::nothrow) Pinfo;
    if (!s) return nullptr;
    s->gsv = gsv;
    UTL_set_state(gsv, g_slot, s);
  }
  return s;
}

// The session's open descriptor of `path`, current with its file.
Pdd* descriptor(_GsvRec* gsv, Pinfo* s, const char* path, const Stamp& stamp) {
  std::unique_ptr<Pdd>& p = s->pdds[path];
  if (p && p->stamp == stamp && p->writes == VDB_write_count(gsv)) return p->db ? p.get() : nullptr;
  if (p && p->db) VDB_destroy(gsv, p->db);
  p = std::make_unique<Pdd>();
  p->stamp = stamp;
  bool ok = load(gsv, path, p.get());
  p->writes = VDB_write_count(gsv);
  if (!ok) {
    if (p->db) VDB_destroy(gsv, p->db);
    p->db = nullptr;
    return nullptr;
  }
  return p.get();
}

struct Entry {
  _GsvRec* gsv;
  Pdd* pdd;
  long e;
  std::vector<unsigned char> valid;
  const char* value;

  bool IsValid(int fid) const {
    return fid >= 0 && size_t(fid) / 8 < valid.size() &&
           ((valid[size_t(fid) / 8] >> (fid % 8)) & 1);
  }
  // 1 when the entry's value of `fid` passes `op value`, 0 when not, -1
  // when it cannot be tested.
  int Pass(int fid, OpCode op) const {
    std::array<unsigned char, kWork> work;
    unsigned char bit = 0;
    if (VDBF_filter(gsv, pdd->db, fid, e, e + 1, int(op), value, &bit, work.data(), kWork, 5) < 0)
      return -1;
    return bit & 1;
  }
};

// A relational test over the range [min, max]: ALL, NONE or UNKNOWN.
int range_test(const Entry& en, int mi, int mx, OpCode op) {
  int row = int(op & OP_ROW);
  if (row < TPOP_EQ || row > TPOP_LE) return EV_PINFO_UNKNOWN;
  OpCode base = op & ~OP_NOT;
  int lo = en.Pass(mi, base), hi = en.Pass(mx, base);
  if (lo < 0 || hi < 0) return EV_PINFO_UNKNOWN;
  int r = EV_PINFO_UNKNOWN;
  if (lo && hi) {
    r = EV_PINFO_ALL;  // the passing values are an interval holding both ends
  } else if (row == TPOP_GT || row == TPOP_GE) {
    r = hi ? EV_PINFO_UNKNOWN : EV_PINFO_NONE;
  } else if (row == TPOP_LT || row == TPOP_LE) {
    r = lo ? EV_PINFO_UNKNOWN : EV_PINFO_NONE;
  } else {  // equal: the value must lie within the range
    OpCode mods = base & OP_MODS;
    int above = en.Pass(mi, TPOP_LE | mods), below = en.Pass(mx, TPOP_GE | mods);
    if (above < 0 || below < 0) return EV_PINFO_UNKNOWN;
    r = above && below ? EV_PINFO_UNKNOWN : EV_PINFO_NONE;
  }
  if (op & OP_NOT) r = r == EV_PINFO_ALL ? EV_PINFO_NONE : r == EV_PINFO_NONE ? EV_PINFO_ALL : r;
  return r;
}

int test_entry(Entry& en, const char* field, OpCode op) {
  VDB* db = en.pdd->db;
  long n = VDBF_entry_size(en.gsv, db, en.pdd->valid, en.e);
  if (n <= 0) return EV_PINFO_UNKNOWN;
  en.valid.assign(size_t(n), 0);
  if (VDBF_read_entry(en.gsv, db, en.pdd->valid, en.e, en.valid.data(), n) < 0)
    return EV_PINFO_UNKNOWN;
  int fid = VDBN_id_quiet(en.gsv, db, field);
  if (en.IsValid(fid)) {
    int pass = en.Pass(fid, op);
    return pass < 0 ? EV_PINFO_UNKNOWN : pass ? EV_PINFO_ALL : EV_PINFO_NONE;
  }
  std::string f = field;
  int mi = VDBN_id_quiet(en.gsv, db, (f + "_MI").c_str());
  int mx = VDBN_id_quiet(en.gsv, db, (f + "_MX").c_str());
  if (!en.IsValid(mi) || !en.IsValid(mx)) return EV_PINFO_UNKNOWN;
  // Text ranges are ordered by the field's own case rule, which the
  // filter's may not share: the documents decide.
  if ((VDBF_type(en.gsv, db, mi) & kTypeKind) == VDB_TEXT) return EV_PINFO_UNKNOWN;
  return range_test(en, mi, mx, op);
}

// What the descriptor of `path` can decide, current with its file and the
// session's writes; null when it cannot serve.
const Shape* shape(_GsvRec* gsv, Pinfo* s, const char* path, const Stamp& stamp) {
  if (!s->last_shape || s->last != path) {
    s->last_shape = &s->shapes[path];
    s->last = path;
    s->last_seen = nullptr;
  }
  Shape& sh = *s->last_shape;
  if (sh.stamp == stamp && sh.writes == VDB_write_count(gsv)) return sh.serves ? &sh : nullptr;
  sh = Shape{};
  Pdd* pdd = descriptor(gsv, s, path, stamp);
  sh.stamp = stamp;
  sh.writes = VDB_write_count(gsv);
  sh.serves = pdd != nullptr;
  if (pdd) sh.entries = pdd->entries;
  return sh.serves ? &sh : nullptr;
}

// Whether the descriptor has `field` or both of its range fields (else it
// decides nothing about the field).
bool has_field(Pdd* pdd, _GsvRec* gsv, const std::string& field) {
  if (VDBN_id_quiet(gsv, pdd->db, field.c_str()) >= 0) return true;
  return VDBN_id_quiet(gsv, pdd->db, (field + "_MI").c_str()) >= 0 &&
         VDBN_id_quiet(gsv, pdd->db, (field + "_MX").c_str()) >= 0;
}

int test(_GsvRec* gsv, const Partition* part, OpCode op, const char* field, const char* value) {
  const char* path = part->collection->pdd_name;
  Pinfo* s = state(gsv);
  if (!s) return EV_PINFO_UNKNOWN;
  const Stamp* seen = s->last_seen && s->last == path ? s->last_seen : nullptr;
  if (!seen) {
    auto at = s->seen.find(path);
    if (at == s->seen.end()) {
      Stamp st;
      if (!file_stamp(path, &st)) return EV_PINFO_UNKNOWN;
      at = s->seen.emplace(path, st).first;
    }
    seen = &at->second;
  }
  const Stamp stamp = *seen;
  const Shape* sh = shape(gsv, s, path, stamp);
  s->last_seen = seen;  // shape() made `path` the last
  if (!sh) return EV_PINFO_UNKNOWN;
  auto known = sh->fields.find(field);
  if (known != sh->fields.end() && !known->second) return EV_PINFO_UNKNOWN;
  if (!sh->entries.count(part->name)) return EV_PINFO_UNKNOWN;
  Pdd* pdd = descriptor(gsv, s, path, stamp);
  if (!pdd) return EV_PINFO_UNKNOWN;
  if (known == sh->fields.end()) {
    bool has = has_field(pdd, gsv, field);
    s->shapes[path].fields.emplace(field, has);
    if (!has) return EV_PINFO_UNKNOWN;
  }
  auto it = pdd->entries.find(part->name);
  if (it == pdd->entries.end()) return EV_PINFO_UNKNOWN;
  Entry en{gsv, pdd, it->second, {}, value ? value : ""};
  return test_entry(en, field, op);
}

}  // namespace

void EvPinfoRelease(_GsvRec* gsv) {
  if (g_slot < 0) return;
  if (auto* s = static_cast<Pinfo*>(UTL_state(gsv, g_slot))) s->Close();
}

void EvPinfoSeen(_GsvRec* gsv, const char* path, const struct stat& st) {
  if (g_slot < 0 || !path) return;
  Pinfo* s = state(gsv);
  if (!s) return;
  Stamp stamp;
  stamp_of(st, &stamp);
  s->seen[path] = stamp;
}

void EVPINFO_register() {
  g_slot = UTL_state_slot("evpinfo");
  UTL_register_package(UTL_PKG_UPPER, "evpinfo", nullptr, pinfo_stop);
}

int EvPinfoTest(_GsvRec* gsv, const Partition* part, OpCode op, const char* field,
                const char* value) {
  const ZelCollectionRec* c = part ? part->collection : nullptr;
  if (!c || !c->pdd_name || !*c->pdd_name || !part->name || !field || !*field)
    return EV_PINFO_UNKNOWN;
  unsigned old = MsgClassPushMask(gsv, kQuiet);
  int r = test(gsv, part, op, field, value);
  MsgClassPushMask(gsv, old);
  return r;
}
