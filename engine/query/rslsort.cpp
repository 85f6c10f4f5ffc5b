// Sorting hits by their keys: the key values of a partition's hits
// (SortVals), the order they give (SortCompare), the partition's hit list
// in that order (SortPartAcalc over a partition), and the sorted result
// list (Brsl) that merges the partitions' hits by the same order.
//
// A row holds one number per key and, when any key is text, SORT_TEXT + 1
// bytes per key; a row keeps the kind of each value, as a field may be a
// number in one partition and a text (or missing) in another: values of
// different kinds order missing, numbers, texts. Keys compare in turn;
// the first unequal one decides, in its direction; equal rows fall to the tie rule on the collection-wide
// document number (descending unless the program says ascending).
//
// Brsl invariants: `view_` is sorted and holds at most `limit` entries
// after Merge; `pending_` holds the loads since; every entry's row is in
// `vals_`. The rows of dropped hits are compacted away once they outnumber
// the kept ones, so memory follows the hits kept, not the hits loaded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include <strings.h>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/dfld.h"
#include "engine/index/part.h"
#include "engine/query/evutil.h"
#include "engine/query/rsl.h"
#include "engine/query/rsl_int.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vdbcodec.h"
#include "engine/storage/vfloat.h"

namespace {

constexpr uint32_t kTextRow = SORT_TEXT + 1;
constexpr char kDocNumField[] = "DOCNUM";
constexpr int kValueClass = 0xF0;

bool is_docfield(const char* name) { return name[0] == '$' || name[0] == '#'; }

int cmp3(int64_t a, int64_t b) { return (a > b) - (a < b); }

// The order of kinds when two values of a key differ in kind (a field
// that is a number in one partition and a text or missing in another):
// missing values, then numbers, then texts.
int kind_rank(uint8_t kind) {
  return kind == SORT_V_NONE ? 0 : kind == SORT_V_TEXT ? 2 : 1;
}

double as_double(uint8_t kind, int64_t x) {
  if (kind != SORT_V_FLOAT) return static_cast<double>(x);
  double f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

int compare_key(const SortProg& p, uint32_t k, const SortVals& va, uint32_t a, const SortVals& vb,
                uint32_t b) {
  size_t n = p.keys.size();
  int64_t x = va.num[a * n + k], y = vb.num[b * n + k];
  uint8_t ka = va.KindOf(a, k), kb = vb.KindOf(b, k);
  if (ka != kb) {
    int ra = kind_rank(ka), rb = kind_rank(kb);
    if (ra != rb) return (ra > rb) - (ra < rb);
    double fx = as_double(ka, x), fy = as_double(kb, y);  // an integer against a float
    return (fx > fy) - (fx < fy);
  }
  switch (ka) {
    case SORT_V_INT:
      return cmp3(x, y);
    case SORT_V_FLOAT: {
      double fx = as_double(ka, x), fy = as_double(kb, y);
      return (fx > fy) - (fx < fy);
    }
    case SORT_V_TEXT: {
      const char* tx = &va.text[(a * n + k) * kTextRow];
      const char* ty = &vb.text[(b * n + k) * kTextRow];
      int c = p.gsv ? STR_strcmp(p.gsv, tx, ty) : std::strcmp(tx, ty);
      return (c > 0) - (c < 0);
    }
    default:
      return 0;
  }
}

// Fills the values of key k for the hits (documents `docs` of the
// partition, rows 0..n-1): 0, or -2 after a message.
int key_values(_GsvRec* gsv, Partition* part, uint32_t first_doc, const SortKey& key, uint32_t k,
               const uint16_t* hits, uint32_t n, const unsigned char* scores, SortVals* v) {
  size_t nk = v->kind.size();
  auto put = [&](uint32_t r, int64_t x) { v->num[r * nk + k] = x; };
  if (!key.field[0]) {
    v->kind[k] = SORT_V_INT;
    for (uint32_t r = 0; r < n; r++) put(r, scores ? std::min<int>(scores[hits[r]], 100) : 100);
    return 0;
  }
  if (strcasecmp(key.field, kDocNumField) == 0) {
    v->kind[k] = SORT_V_INT;
    for (uint32_t r = 0; r < n; r++) put(r, int64_t{first_doc} + hits[r]);
    return 0;
  }
  if (!part) return 0;  // SORT_V_NONE: every value equal
  if (is_docfield(key.field)) {
    if (!DfldByName(gsv, key.field, 0)) return 0;
    std::vector<unsigned char> bytes(part->count + 1, 0);
    DfldEvalState st{};
    st.todo = part->count;
    st.form = DFLD_FORM_BYTES;
    st.out = bytes.data();
    if (DfldSrvAcalc(gsv, part, key.field, &st) < 0) return MSG_FAIL;
    v->kind[k] = SORT_V_INT;
    for (uint32_t r = 0; r < n; r++) put(r, bytes[hits[r]]);
    return 0;
  }
  VDB* db = part->ddd;
  int fid = db ? VDBN_id_quiet(gsv, db, key.field) : -1;
  if (fid < 0) return 0;
  int cls = VDBF_type(gsv, db, fid) & kValueClass;
  char buf[kTextRow];
  if (cls == VDB_SIGNED || cls == VDB_UNSIGNED || cls == VDB_DATE || cls == VDB_XDATE) {
    v->kind[k] = SORT_V_INT;
    for (uint32_t r = 0; r < n; r++) {
      long x = 0;
      if (VDBF_read_integer(gsv, db, fid, hits[r], &x) < 0) x = 0;
      put(r, cls == VDB_SIGNED ? int64_t{x} : int64_t{static_cast<uint32_t>(x)});
    }
    return 0;
  }
  if (cls == VDB_FLOAT) {  // by value: a printed order would put 10 before 9
    v->kind[k] = SORT_V_FLOAT;
    for (uint32_t r = 0; r < n; r++) {
      // The printed number is read back as the field's own form, whose
      // bytes are a big-endian double: the language's decimal separator
      // may be a comma, which strtod would stop at.
      double x = 0;
      VFLOAT f;
      if (VDBF_read_printed(gsv, db, fid, hits[r], buf, sizeof buf, 0) >= 0 &&
          VFLOAT_import(gsv, buf, &f) == 0 && !VFLOAT_isbad(&f)) {
        uint64_t u = 0;
        for (unsigned char byte : f.b) u = u << 8 | byte;
        std::memcpy(&x, &u, sizeof x);
      }
      int64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      put(r, bits);
    }
    return 0;
  }
  v->kind[k] = SORT_V_TEXT;
  if (!v->has_text) {
    v->has_text = true;
    v->text.assign(static_cast<size_t>(n) * nk * kTextRow, 0);
  }
  for (uint32_t r = 0; r < n; r++) {
    char* t = &v->text[(r * nk + k) * kTextRow];
    if (VDBF_read_printed(gsv, db, fid, hits[r], t, kTextRow, 0) < 0) t[0] = 0;
    t[SORT_TEXT] = 0;
  }
  return 0;
}

// ---------------------------------------------------------------- Brsl

class Brsl : public RankArrayRsl {
 public:
  Brsl(const SortProg& p, uint32_t f, uint32_t lim) : prog_(p) {
    flags = f;
    limit = lim ? lim : RSL_DEFAULT_LIMIT;
    vals_.kind.assign(prog_.keys.size(), SORT_V_NONE);
  }
  int Type() const override { return RSL_BTREE; }
  int Delete(const uint32_t* nodes, uint32_t n) override {
    std::vector<char> gone(view_.size(), 0);
    for (uint32_t i = 0; i < n; i++)
      if (nodes[i] < view_.size()) gone[nodes[i]] = 1;
    size_t w = 0;
    for (size_t i = 0; i < view_.size(); i++)
      if (!gone[i]) view_[w++] = view_[i];
    view_.resize(w);
    kept = static_cast<uint32_t>(w);
    return 0;
  }
  int Merge() override;
  int Load(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total,
           const unsigned char* scores) override {
    return LoadKeyed(hits, count, first, total, scores, nullptr);
  }
  int LoadKeyed(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total,
                const unsigned char* scores, const SortVals* v) override;
  int HitScore(uint32_t node) override { return node < view_.size() ? view_[node].score : 100; }
  int DeleteRange(uint32_t first, uint32_t count) override {
    auto in = [&](const Ent& e) { return e.doc >= first && e.doc - first < count; };
    view_.erase(std::remove_if(view_.begin(), view_.end(), in), view_.end());
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), in), pending_.end());
    kept = static_cast<uint32_t>(view_.size());
    return 0;
  }
  void Ids(std::vector<uint32_t>* out) override {
    out->clear();
    for (const Ent& e : view_) out->push_back(e.doc);
  }

 protected:
  uint32_t Size() const override { return static_cast<uint32_t>(view_.size()); }
  uint32_t DocAt(uint32_t i) const override { return view_[i].doc; }

 private:
  struct Ent {
    uint32_t doc;
    uint32_t row;
    uint8_t score;
  };
  bool Before(const Ent& a, const Ent& b) const {
    return SortCompare(prog_, vals_, a.row, a.doc, vals_, b.row, b.doc) < 0;
  }
  void Compact();

  SortProg prog_;
  SortVals vals_;
  std::vector<Ent> view_, pending_;
};

int Brsl::LoadKeyed(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total_docs,
                    const unsigned char* scores, const SortVals* v) {
  loaded += count;
  total += total_docs;
  SortVals own;
  if (!v || v->rows != count || v->kind.size() != prog_.keys.size()) {
    // Values not given: the keys are made here from what the load carries.
    own.kind.assign(prog_.keys.size(), SORT_V_NONE);
    own.num.assign(static_cast<size_t>(count) * prog_.keys.size(), 0);
    own.rows = count;
    for (uint32_t k = 0; k < prog_.keys.size(); k++)
      key_values(nullptr, nullptr, first, prog_.keys[k], k, hits, count, scores, &own);
    v = &own;
  }
  for (uint32_t k = 0; k < v->kind.size(); k++)
    if (v->kind[k] != SORT_V_NONE) vals_.kind[k] = v->kind[k];
  pending_.reserve(pending_.size() + count);
  for (uint32_t r = 0; r < count; r++) {
    uint8_t sc = scores ? static_cast<uint8_t>(std::min<int>(scores[hits[r]], 100)) : 100;
    pending_.push_back({first + hits[r], vals_.rows, sc});
    vals_.Append(*v, r);
  }
  if (loads++ == 0) Merge();
  return 0;
}

int Brsl::Merge() {
  if (pending_.empty() && view_.size() <= limit) return 0;  // a lowered limit cuts too
  auto before = [this](const Ent& a, const Ent& b) { return Before(a, b); };
  std::sort(pending_.begin(), pending_.end(), before);
  std::vector<Ent> merged;
  merged.reserve(std::min<size_t>(view_.size() + pending_.size(), limit));
  std::merge(view_.begin(), view_.end(), pending_.begin(), pending_.end(),
             std::back_inserter(merged), before);
  if (merged.size() > limit) merged.resize(limit);
  view_.swap(merged);
  pending_.clear();
  kept = static_cast<uint32_t>(view_.size());
  if (vals_.rows > 2 * view_.size() + 1024) Compact();
  return 0;
}

void Brsl::Compact() {
  SortVals fresh;
  fresh.kind = vals_.kind;
  for (Ent& e : view_) {
    uint32_t r = fresh.rows;
    fresh.Append(vals_, e.row);
    e.row = r;
  }
  vals_ = std::move(fresh);
}

}  // namespace

void SortVals::Append(const SortVals& from, uint32_t r) {
  size_t n = kind.size();
  num.insert(num.end(), from.num.begin() + r * n, from.num.begin() + (r + 1) * n);
  if (row_kind.size() < size_t(rows) * n)  // rows of this one's own kinds first
    for (uint32_t i = uint32_t(row_kind.size() / n); i < rows; i++)
      row_kind.insert(row_kind.end(), kind.begin(), kind.end());
  if (from.row_kind.empty())
    row_kind.insert(row_kind.end(), from.kind.begin(), from.kind.end());
  else
    row_kind.insert(row_kind.end(), from.row_kind.begin() + r * n,
                    from.row_kind.begin() + (r + 1) * n);
  if (from.has_text) {
    if (!has_text) {
      has_text = true;
      text.assign(static_cast<size_t>(rows) * n * kTextRow, 0);
    }
    auto at = from.text.begin() + static_cast<size_t>(r) * n * kTextRow;
    text.insert(text.end(), at, at + n * kTextRow);
  } else if (has_text) {
    text.insert(text.end(), n * kTextRow, 0);
  }
  rows++;
}

void SortVals::Clear() {
  num.clear();
  row_kind.clear();
  text.clear();
  rows = 0;
  has_text = false;
}

bool SortProg::ByScoreOnly() const {
  for (const SortKey& k : keys)
    if (k.field[0]) return false;
  return true;
}

int SortCompare(const SortProg& p, const SortVals& va, uint32_t a, uint32_t da, const SortVals& vb,
                uint32_t b, uint32_t db) {
  for (uint32_t k = 0; k < p.keys.size(); k++) {
    int c = compare_key(p, k, va, a, vb, b);
    if (c) return p.keys[k].flags & SORT_K_DESC ? -c : c;
  }
  if (da == db) return 0;
  bool asc = p.tie == SORT_TIE_DOC_ASC;
  return (da < db) == asc ? -1 : 1;
}

int SortPartAcalc(_GsvRec* gsv, Partition* part, uint32_t first_doc, const SortProg* p,
                  const unsigned char* match, const unsigned char* scores, uint32_t docs,
                  uint16_t* out, SortVals* vals) {
  if (p->ByScoreOnly() && !vals)
    return static_cast<int>(SortPartAcalc(p, match, scores, docs, out));
  SortProg plain = *p;  // the hits in document order, then sorted here
  plain.keys.clear();
  plain.tie = SORT_TIE_DOC_ASC;
  uint32_t n = SortPartAcalc(&plain, match, scores, docs, out);
  if (p->no_list) return 0;
  SortVals local;
  SortVals* v = vals ? vals : &local;
  v->Clear();
  v->kind.assign(p->keys.size(), SORT_V_NONE);
  try {
    v->num.assign(static_cast<size_t>(n) * p->keys.size(), 0);
    v->rows = n;
    for (uint32_t k = 0; k < p->keys.size(); k++)
      if (key_values(gsv, part, first_doc, p->keys[k], k, out, n, scores, v) < 0) return MSG_FAIL;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return SortCompare(*p, *v, a, out[a], *v, b, out[b]) < 0;
    });
    std::vector<uint16_t> docs_sorted(n);
    SortVals sorted;
    sorted.kind = v->kind;
    for (uint32_t i = 0; i < n; i++) {
      docs_sorted[i] = out[order[i]];
      sorted.Append(*v, order[i]);
    }
    std::copy(docs_sorted.begin(), docs_sorted.end(), out);
    *v = std::move(sorted);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_RSL_NOMEM), MSG_FAIL;
  }
  return static_cast<int>(n);
}

Rsl* BrslCreate(_GsvRec* gsv, const SortProg& p, uint32_t flags, uint32_t limit) {
  Rsl* r = new (std::nothrow) Brsl(p, flags, limit);
  if (!r) MSG_message(gsv, MC_ERROR, MN_RSL_NOMEM);
  return r;
}
