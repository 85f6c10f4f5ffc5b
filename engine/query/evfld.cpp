// Field filters over one partition, and the query layer's side of the
// document fields (see evfld.h).
//
// Invariants: a field node's kind record is an EvFld; the result vector is
// zeroed by the caller and only bits of documents [0, docs) are set; the
// scratch vectors are per evaluation (one per node and partition, never per
// document).
#include "engine/query/evfld.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/drivers/zelsvc.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/dfld.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/evpinfo.h"
#include "engine/query/retpart.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

constexpr long kFilterBuffer = 8192;  // work buffer of the database's filter
constexpr int kRunValueMax = 8;       // widest value filter_column compares whole
constexpr size_t kOneRecordWork = 256;  // the filter's work buffer for one record
constexpr int kFilterMode = 5;        // the database writes the bits itself
constexpr int kCostWhole = 16384;
constexpr int kCostUnknown = -1;

struct EvFld {
  OpCode op;
  std::string field;
  std::string value;
  std::string key;  // of its bits kept in a partition's view (kept_column)
};

const EvFld* rec(const EvProgNode* n) { return static_cast<const EvFld*>(n->kind); }

bool is_docfield(const std::string& name) {
  return name.empty() || name[0] == '$' || name[0] == '#';
}

uint64_t value_of(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 10); }

// Every document of the partition (restricted to cand) into bits.
void set_all(unsigned char* bits, const unsigned char* cand, uint32_t docs) {
  uint32_t full = docs / 8;
  if (cand)
    std::memmove(bits, cand, full);
  else
    std::memset(bits, 0xFF, full);
  for (uint32_t d = full * 8; d < docs; d++)
    if (!cand || ((cand[d >> 3] >> (d & 7)) & 1))
      bits[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
}

void and_cand(unsigned char* bits, const unsigned char* cand, uint32_t docs) {
  if (!cand) return;
  for (uint32_t b = 0; b < EvBitLen(docs); b++) bits[b] &= cand[b];
}

// Bits [0, docs) inverted (the bits past the last document stay clear).
void invert(unsigned char* bits, uint32_t docs) {
  uint32_t len = EvBitLen(docs);
  for (uint32_t b = 0; b < len; b++) bits[b] = static_cast<unsigned char>(~bits[b]);
  if (docs & 7) bits[len - 1] &= static_cast<unsigned char>((1u << (docs & 7)) - 1);
}

// A document field of the session: 0 filled, -2.
int eval_docfield(_GsvRec* gsv, const EvFld* f, Dfld* d, Partition* p, const unsigned char* cand,
                  unsigned char* bits) {
  uint32_t docs = p->count;
  uint64_t v = value_of(f->value);
  DfldEvalState st{};
  st.todo = docs;
  if (d->width == 1) {
    int pass0 = TpOp_uinttest(f->op, 0, v), pass1 = TpOp_uinttest(f->op, 1, v);
    if (!pass0 && !pass1) return 0;
    if (pass0 && pass1) return set_all(bits, cand, docs), 0;
    st.form = DFLD_FORM_BITS;
    st.out = bits;
    if (DfldSrvAcalc(gsv, p, d->name, &st) < 0) return MSG_FAIL;
    if (pass0) invert(bits, docs);
    and_cand(bits, cand, docs);
    return 0;
  }
  std::vector<unsigned char> bytes;
  try {
    bytes.assign(docs + 1, 0);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  st.form = DFLD_FORM_BYTES;
  st.out = bytes.data();
  st.cand = cand;
  if (DfldSrvAcalc(gsv, p, d->name, &st) < 0) return MSG_FAIL;
  for (uint32_t i = 0; i < docs; i++)
    if ((!cand || ((cand[i >> 3] >> (i & 7)) & 1)) && TpOp_uinttest(f->op, bytes[i], v))
      bits[i >> 3] |= static_cast<unsigned char>(1u << (i & 7));
  return 0;
}

// The partition-level test: 0 no document can pass, 16384 every document
// passes, -1 undecided (the partition's name, else its information in the
// collection's partition descriptor).
int part_test(_GsvRec* gsv, const EvFld* f, const Partition* p) {
  if (f->field != EV_PARTNAME)
    return EvPinfoTest(gsv, p, f->op, f->field.c_str(), f->value.c_str());
  const char* name = p->name ? p->name : "";
  return TpOp_strtest(gsv, f->op, name, f->value.c_str(), -1, -1) ? kCostWhole : 0;
}

// A security test where the partition has no such field: documents
// without a security value are open to everyone.
bool unrestricted(const EvFld* f) { return (f->op & OP_ROW) == TPOP_SEC; }

// The values of a fixed-width field seen so far in one column, each with
// the database filter's answer for it.
class Answers {
 public:
  // The answer for `v`: 1 pass, 0 fail, -1 not known yet.
  int Find(uint64_t v) const {
    for (int i = 0; i < n_; i++)
      if (vals_[i] == v) return pass_[i];
    return -1;
  }
  void Keep(uint64_t v, int pass) {
    int at = n_ < kKept ? n_++ : next_++ % kKept;  // past kKept, the oldest goes
    vals_[at] = v;
    pass_[at] = pass;
  }

 private:
  static constexpr int kKept = 16;
  uint64_t vals_[kKept] = {};
  int pass_[kKept] = {};
  int n_ = 0, next_ = 0;
};

// Bits [from, to).
void set_range(unsigned char* bits, uint32_t from, uint32_t to) {
  for (; from < to && (from & 7); from++) bits[from >> 3] |= static_cast<unsigned char>(1u << (from & 7));
  if (to - from >= 8) {
    std::memset(bits + (from >> 3), 0xFF, (to - from) >> 3);
    from += (to - from) & ~7u;
  }
  for (; from < to; from++) bits[from >> 3] |= static_cast<unsigned char>(1u << (from & 7));
}

// A stored value of `width` bytes (at most 8) as a number to compare.
inline uint64_t value_at(const unsigned char* at, int width) {
  uint32_t w4;
  uint16_t w2;
  uint64_t v = 0;
  switch (width) {
    case 1:
      return at[0];
    case 2:
      return std::memcpy(&w2, at, 2), w2;
    case 4:
      return std::memcpy(&w4, at, 4), w4;
    default:
      return std::memcpy(&v, at, size_t(width)), v;
  }
}

// A fixed-width field of the database over its first `n` records into
// bits (zeroed by the caller). The test of a fixed-width value depends on
// its bytes alone, so the column is read in large runs and the database's
// own filter answers once for each value, on a record that holds it (a
// column of levels or deletion marks has a handful of values): the bits
// are the filter's over the whole range, without its test per record.
int filter_column(_GsvRec* gsv, const EvFld* f, VDB* db, int fid, int width, long n,
                  unsigned char* bits, unsigned char* buf) {
  Answers known;
  std::array<unsigned char, kOneRecordWork> one;
  long per = kFilterBuffer / width;
  for (long s = 0; s < n; s += per) {
    long m = std::min(per, n - s);
    if (VDBF_read_column(gsv, db, fid, s, s + m, buf, kFilterBuffer) < 0) return MSG_FAIL;
    // A run of equal values from i: one answer, its bits set together.
    for (long i = 0; i < m;) {
      uint64_t v = value_at(buf + i * width, width);
      long end = i + 1;
      while (end < m && value_at(buf + end * width, width) == v) end++;
      int pass = known.Find(v);
      if (pass < 0) {
        unsigned char bit = 0;
        if (VDBF_filter(gsv, db, fid, s + i, s + i + 1, f->op, f->value.c_str(), &bit, one.data(),
                        long(one.size()), kFilterMode) < 0)
          return MSG_FAIL;
        pass = bit & 1;
        known.Keep(v, pass);
      }
      if (pass) set_range(bits, uint32_t(s + i), uint32_t(s + end));
      i = end;
    }
  }
  return 0;
}

// filter_column's bits, kept in the partition's view between searches
// while nothing can have changed the column: no database of the process
// written since, and the same collection descriptor stamp (a deletion
// touches the descriptors, which every search looks at first, so that
// other processes' changes are seen). A partition's view has a handful of
// filters (the live documents, a restriction).
constexpr size_t kKeptFilters = 4;

// The database filter's work buffer, made at its first use.
class Work {
 public:
  unsigned char* Get() {
    if (!buf_) buf_.reset(new (std::nothrow) unsigned char[kFilterBuffer]);
    return buf_.get();
  }

 private:
  std::unique_ptr<unsigned char[]> buf_;
};

int filter_column(_GsvRec* gsv, const EvFld* f, VDB* db, int fid, int width, long n,
                  unsigned char* bits, Work* work) {
  unsigned char* buf = work->Get();
  if (!buf) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  return filter_column(gsv, f, db, fid, width, n, bits, buf);
}

int64_t kept_stamp(const Partition* p) {
  const ZelCollectionRec* c = p->collection;
  return c ? c->pdd_stamp_ns : -1;
}

// The filter's bits kept in the view, still good, into bits within cand:
// false when none are. Bits that pass every document (a column of
// deletion marks with none set, the usual case) are not read again: the
// candidates are the answer.
bool kept_bits(_GsvRec* gsv, const EvFld* f, const EvPart* part, const Partition* p,
               const unsigned char* cand, unsigned char* bits) {
  int64_t stamp = kept_stamp(p);
  if (stamp < 0 || part->kept.empty()) return false;
  uint64_t writes = VDB_write_count(gsv);
  size_t len = part->BitLen();
  for (const EvKeptBits& k : part->kept)
    if (k.key == f->key && k.db == p->ddd && k.writes == writes && k.stamp == stamp &&
        k.bits.size() == len) {
      if (k.all && k.docs == p->count) return set_all(bits, cand, p->count), true;
      std::memcpy(bits, k.bits.data(), len);
      and_cand(bits, cand, p->count);
      return true;
    }
  return false;
}

// Whether bits hold every document [0, docs).
bool all_set(const unsigned char* bits, uint32_t docs) {
  uint32_t full = docs / 8;
  for (uint32_t b = 0; b < full; b++)
    if (bits[b] != 0xFF) return false;
  for (uint32_t d = full * 8; d < docs; d++)
    if (!((bits[d >> 3] >> (d & 7)) & 1)) return false;
  return true;
}

int kept_column(_GsvRec* gsv, const EvFld* f, EvPart* part, Partition* p, int fid, int width,
                long n, unsigned char* bits, Work* buf) {
  int64_t stamp = kept_stamp(p);
  if (stamp < 0) return filter_column(gsv, f, p->ddd, fid, width, n, bits, buf);
  const std::string& key = f->key;
  uint64_t writes = VDB_write_count(gsv);
  size_t len = part->BitLen();
  if (filter_column(gsv, f, p->ddd, fid, width, n, bits, buf) < 0) return MSG_FAIL;
  auto same = std::find_if(part->kept.begin(), part->kept.end(),
                           [&](const EvKeptBits& k) { return k.key == key; });
  if (same == part->kept.end() && part->kept.size() >= kKeptFilters) return 0;
  try {
    if (same == part->kept.end()) same = part->kept.insert(part->kept.end(), EvKeptBits{});
    same->key = key;
    same->db = p->ddd;
    same->writes = writes;
    same->stamp = stamp;
    same->bits.assign(bits, bits + len);
    same->docs = p->count;
    same->all = n == long(p->count) && all_set(bits, p->count);
  } catch (const std::bad_alloc&) {
    part->kept.clear();  // nothing kept: read again next time
  }
  return 0;
}

// The field of the partition's document database, document by document.
int eval_dbfield(_GsvRec* gsv, const EvFld* f, EvPart* part, Partition* p,
                 const unsigned char* cand, unsigned char* bits) {
  int whole = part_test(gsv, f, p);
  if (whole == 0) return 0;
  if (whole == kCostWhole) return set_all(bits, cand, p->count), 0;
  // Bits kept from an earlier search need no look at the database.
  if (p->ddd && kept_bits(gsv, f, part, p, cand, bits)) return 0;
  int fid = p->ddd ? VDBN_id_quiet(gsv, p->ddd, f->field.c_str()) : -1;
  if (fid < 0 && unrestricted(f)) return set_all(bits, cand, p->count), 0;
  if (fid < 0) return 0;
  Work work;
  int width = VDBF_physical_width(gsv, p->ddd, fid);
  long n = std::min<long>(p->count, VDBF_num_entries(gsv, p->ddd, fid));
  int rc = 0;
  if (width > 0 && width <= kRunValueMax && n > 0)
    rc = kept_column(gsv, f, part, p, fid, width, n, bits, &work);
  else if (!work.Get())
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  else
    rc = VDBF_filter(gsv, p->ddd, fid, 0, p->count, f->op, f->value.c_str(), bits, work.Get(),
                     kFilterBuffer, kFilterMode);
  if (rc < 0) return MSG_FAIL;
  and_cand(bits, cand, p->count);
  return 0;
}

}  // namespace

int EvFldBind(_GsvRec* gsv, EvProgNode* node, CrdTopHandle h) {
  char field[EV_FIELD_NAME + 1];
  OpCode op{};
  const char* value = nullptr;
  if (CRD_filter_dissect(gsv, h, &op, field, sizeof field, &value) < 0)
    return MSG_message(gsv, MC_ERROR, MN_EV_BAD_FILTER, CRD_hname(gsv, h, 1)), MSG_FAIL;
  EvFld* f = new (std::nothrow) EvFld;
  if (!f) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  f->op = op;
  f->field = field;
  f->value = value ? value : "";
  try {
    f->key = f->field + '\x1f' + std::to_string(int(f->op)) + '\x1f' + f->value;
  } catch (const std::bad_alloc&) {
    delete f;
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  node->kind = f;
  node->cand_mode = EV_CAND_ANY;
  return 0;
}

void EvFldUnbind(EvProgNode* node) { delete static_cast<EvFld*>(node->kind); }

const char* EvFldName(const EvProgNode* node) { return rec(node)->field.c_str(); }

int EvFldAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  const EvFld* f = rec(node);
  EvPart* part = req->part;
  req->started = true;
  Partition* p = part->partition;
  if (!p || !part->docs) return 0;
  bool bytes = req->form == EV_FORM_BYTES;
  std::vector<unsigned char> own;
  unsigned char* bits = req->result;
  if (bytes) {
    try {
      own.assign(part->BitLen() + 1, 0);
    } catch (const std::bad_alloc&) {
      return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
    }
    bits = own.data();
  }
  Dfld* d = is_docfield(f->field) ? DfldByName(gsv, f->field.c_str(), 0) : nullptr;
  int rc = 0;
  if (d)
    rc = eval_docfield(gsv, f, d, p, req->cand, bits);
  else if (!is_docfield(f->field))
    rc = eval_dbfield(gsv, f, part, p, req->cand, bits);
  if (rc < 0) return MSG_FAIL;
  if (bytes) EvUtlConvert(bits, req->result, 0, part->docs, 0);
  return 0;
}

int EvFldCost(_GsvRec* gsv, EvProgNode* node, EvPart* part, int round) {
  const EvFld* f = rec(node);
  Partition* p = part->partition;
  if (!p) return 0;
  if (is_docfield(f->field)) return DfldByName(gsv, f->field.c_str(), 0) ? 1 : 0;
  if (round == 0) return part_test(gsv, f, p);
  if (round == 2) return 75;
  int fid = p->ddd ? VDBN_id_quiet(gsv, p->ddd, f->field.c_str()) : -1;
  if (fid < 0) return unrestricted(f) ? kCostWhole : 0;
  int answer = 1;
  if (VDBF_filter_fast(gsv, p->ddd, fid, f->op, f->value.c_str(), &answer) != 0)
    return kCostUnknown;
  return answer == 0 || answer == kCostWhole ? answer : kCostUnknown;
}

// ---------------------------------------------------------------- document fields

namespace {

CrdTopHandle handle(void* q) { return static_cast<CrdTopHandle>(reinterpret_cast<uintptr_t>(q)); }
void* query_of(CrdTopHandle h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }

int dfld_bind(_GsvRec* gsv, void* query, intptr_t mode, void** program) {
  EvBindOpts opts;
  opts.mode =
      mode == EV_BIND_EXPLAIN || mode == EV_BIND_PER_CHILD ? static_cast<int>(mode) : EV_BIND_PLAIN;
  EvProgNode* n = nullptr;
  if (EvProgBind(gsv, &n, handle(query), &opts) < 0) return MSG_FAIL;
  *program = n;
  return 0;
}

void dfld_unbind(_GsvRec* gsv, void* program) {
  EvProgUnbind(gsv, static_cast<EvProgNode*>(program));
}

// The program over every document of the partition. The partition's
// evidence list (of a search under way) is left untouched.
int dfld_eval(_GsvRec* gsv, void* program, Partition* p, DfldEvalState*, int form,
              unsigned char* buf) {
  if (!p->count) return 0;
  EvPart* ev = RetPartView(gsv, p);
  if (!ev) return MSG_FAIL;
  EvEvidence* keep = ev->evidence;
  ev->evidence = nullptr;
  EvRequest r;
  r.part = ev;
  r.result = buf;
  r.form = form == DFLD_FORM_BYTES ? EV_FORM_BYTES : EV_FORM_BITS;
  int rc = EvPartAcalc(gsv, static_cast<EvProgNode*>(program), &r);
  ev->evidence = keep;
  return rc < 0 ? MSG_FAIL : 0;
}

int dfld_tracked(_GsvRec*, void*) { return 0; }

// A link of `parent` to `child` (first position), without a weight.
int link(_GsvRec* gsv, CrdTopHandle parent, CrdTopHandle child) {
  CrdTopHandle l = 0;
  CrdLinkInfo info{0, CRD_NO_WEIGHT, 0};
  return CRDlnk_create_noprec(gsv, &l, parent, child, 0, &info);
}

// The security filter ("_SECURITY" _Sec mask), And-combined with `filter`.
int dfld_security(_GsvRec* gsv, uint32_t mask, void* filter, void** query) {
  *query = nullptr;
  CrdTopHandle sec = 0, top = 0;
  if (mask != 0xFFFFFFFFu) {
    std::string v = std::to_string(mask);
    if (CRD_filter_create(gsv, nullptr, nullptr, TPOP_SEC, EV_SECURITY_FIELD, v.c_str(), &sec) < 0)
      return MSG_FAIL;
  }
  if (!filter) {
    *query = query_of(sec);
    return 0;
  }
  int rc = CRDtop_create(gsv, nullptr, nullptr, TPOP_AND, &top);
  if (rc >= 0) rc = link(gsv, top, handle(filter));
  if (rc >= 0 && sec) rc = link(gsv, top, sec);
  if (rc < 0) {
    if (top) CRDtop_delete(gsv, top, 0);
    if (sec) CRD_delete_unnamed(gsv, sec);
    return MSG_FAIL;
  }
  *query = query_of(top);
  return 0;
}

// Frees a security query: the caller's filter under an And is unlinked
// first, so that only what dfld_security made goes.
void dfld_free_query(_GsvRec* gsv, void* query) {
  CrdTopHandle h = handle(query);
  if (!h) return;
  if ((CRD_op(gsv, h) & OP_ROW) == TPOP_AND) {
    for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l;) {
      CrdTopHandle next = CRD_link_next(gsv, l);
      if ((CRD_op(gsv, CRD_link_child(gsv, l)) & OP_ROW) != TPOP_SEC) CRDlnk_delete(gsv, l);
      l = next;
    }
  }
  CRD_delete_unnamed(gsv, h);
}

const DfldEvalOps kOps = {dfld_bind,    dfld_unbind,   dfld_eval,
                          dfld_tracked, dfld_security, dfld_free_query};

}  // namespace

void EV_register() { DfldSetEvalOps(&kOps); }
