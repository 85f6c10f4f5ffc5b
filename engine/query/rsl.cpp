// Result lists (see rsl.h): the score-bucket list, the array list, the
// sort program and the ordered hit list of a partition.
//
// Srsl invariants: bucket s holds the kept hits of score s in rank order;
// `first_rank[s]` is the number of kept hits ranked before bucket s,
// valid after Merge (and after every DeleteRange); the sum of the bucket
// sizes is `kept` and never exceeds `limit` after a merge.
#include "engine/query/rsl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/structs/dim.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/evutil.h"
#include "engine/query/ksv.h"
#include "engine/query/rsl_int.h"

namespace {

class Srsl : public Rsl {
 public:
  Srsl(uint32_t f, uint32_t lim) {
    flags = f;
    limit = lim ? lim : RSL_DEFAULT_LIMIT;
  }
  int Type() const override { return RSL_SCORE; }
  int Delete(const uint32_t* nodes, uint32_t n) override {
    std::vector<uint32_t> docs;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t d;
      if (Leaf(nodes[i], &d) == 0 && nodes[i] != SRSL_ROOT) docs.push_back(d);
    }
    // One pass over the buckets, whatever the number of nodes: a
    // collection that goes away takes all of its hits at once.
    std::sort(docs.begin(), docs.end());
    auto gone = [&](uint32_t d) { return std::binary_search(docs.begin(), docs.end(), d); };
    if (!docs.empty())
      for (auto& b : b_) b.erase(std::remove_if(b.begin(), b.end(), gone), b.end());
    Rerank();
    return 0;
  }
  int Merge() override {
    if (!dirty_ && kept <= limit) return 0;  // a lowered limit cuts without a load
    dirty_ = false;
    uint32_t sum = 0;
    for (auto& b : b_) sum += static_cast<uint32_t>(b.size());
    // Drop from the worst buckets until the limit holds.
    for (uint32_t k = 0; sum > limit && k < RSL_SCORES; k++) {
      auto& b = b_[Worst(k)];
      uint32_t drop = std::min<uint32_t>(static_cast<uint32_t>(b.size()), sum - limit);
      b.resize(b.size() - drop);
      sum -= drop;
    }
    Rerank();
    return 0;
  }
  int NthChild(uint32_t root, uint32_t n, uint32_t* node) override {
    if (root != SRSL_ROOT || n < 1 || n > kept) return MSG_FAIL;
    for (uint32_t k = 0; k < RSL_SCORES; k++) {
      uint32_t s = Best(k);
      if (n <= first_[s] + b_[s].size()) {
        *node = s << 24 | (n - 1 - first_[s]);
        return 0;
      }
    }
    return MSG_FAIL;
  }
  uint32_t NumChildren(uint32_t root) override { return root == SRSL_ROOT ? kept : 0; }
  uint32_t GetRoot() override { return SRSL_ROOT; }
  int Leaf(uint32_t node, uint32_t* doc) override {
    if (node == SRSL_ROOT) {
      uint32_t best;
      if (NthChild(SRSL_ROOT, 1, &best) < 0) return MSG_FAIL;
      node = best;
    }
    uint32_t s = node >> 24, i = node & 0xFFFFFF;
    if (s >= RSL_SCORES || i >= b_[s].size()) return MSG_FAIL;
    *doc = b_[s][i];
    return 0;
  }
  // Walks the buckets' arrays from the bucket of rank `start` on.
  int Find(uint32_t start, uint32_t doc, uint32_t* node) override {
    uint32_t from = std::max<uint32_t>(start, 1) - 1;  // ranks before it are passed over
    for (uint32_t k = 0; k < RSL_SCORES; k++) {
      uint32_t s = Best(k);
      const auto& b = b_[s];
      if (first_[s] + b.size() <= from) continue;
      for (size_t i = from > first_[s] ? from - first_[s] : 0; i < b.size(); i++)
        if (b[i] == doc && first_[s] + i < kept) {
          *node = s << 24 | static_cast<uint32_t>(i);
          return 0;
        }
    }
    return MSG_FAIL;
  }
  int Load(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t tot,
           const unsigned char* scores) override;
  uint32_t Rank(uint32_t node) override {
    uint32_t s = node >> 24, i = node & 0xFFFFFF;
    if (node == SRSL_ROOT || s >= RSL_SCORES || i >= b_[s].size()) return 0;
    return first_[s] + i + 1;
  }
  int Comp(uint32_t a, uint32_t b) override {
    if (a == b) return 0;
    if (a == SRSL_ROOT) return -1;
    if (b == SRSL_ROOT) return 1;
    uint32_t ra = Rank(a), rb = Rank(b);
    return ra < rb ? -1 : 1;
  }
  int IdToNth(uint32_t doc) override {
    uint32_t node;
    return Find(1, doc, &node) == 0 ? static_cast<int>(Rank(node)) : MSG_FAIL;
  }
  int HitScore(uint32_t node) override {
    return node == SRSL_ROOT ? 100 : static_cast<int>(std::min<uint32_t>(node >> 24, 100));
  }
  int DeleteRange(uint32_t first, uint32_t count) override {
    for (auto& b : b_)
      b.erase(std::remove_if(b.begin(), b.end(), [&](uint32_t d) { return d - first < count; }),
              b.end());
    Rerank();
    return 0;
  }
  void Ids(std::vector<uint32_t>* out) override {
    out->clear();
    for (uint32_t k = 0; k < RSL_SCORES; k++)
      out->insert(out->end(), b_[Best(k)].begin(), b_[Best(k)].end());
  }

 private:
  uint32_t Best(uint32_t k) const { return flags & RSL_F_ASCENDING ? k : RSL_SCORES - 1 - k; }
  uint32_t Worst(uint32_t k) const { return Best(RSL_SCORES - 1 - k); }
  void Rerank() {
    uint32_t r = 0;
    for (uint32_t k = 0; k < RSL_SCORES; k++) {
      first_[Best(k)] = r;
      r += static_cast<uint32_t>(b_[Best(k)].size());
    }
    kept = r;
  }
  std::vector<uint32_t> b_[RSL_SCORES];
  uint32_t first_[RSL_SCORES] = {};
  bool have_last_ = false, dirty_ = false;
  uint32_t last_first_ = 0;
};

int Srsl::Load(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t tot,
               const unsigned char* scores) {
  loaded += count;
  total += tot;
  if (!count) {  // a partition without hits: only its place is noted
    have_last_ = true;
    last_first_ = first;
    dirty_ = true;
    if (loads++ == 0) Merge();
    return 0;
  }
  bool front = have_last_ && ((first > last_first_) != !!(flags & RSL_F_OLDEST_FIRST));
  uint32_t per[RSL_SCORES] = {};
  uint32_t lo = RSL_SCORES, hi = 0;  // the scores the hits have lie within [lo, hi]
  for (uint32_t i = 0; i < count; i++) {
    uint32_t s = scores ? std::min<uint32_t>(scores[hits[i]], 100) : 100;
    per[s]++;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  uint32_t at[RSL_SCORES];
  for (uint32_t s = lo; s <= hi; s++) {
    if (!per[s]) continue;
    auto& b = b_[s];
    // A bucket never holds more than the limit: hits that go behind the
    // bucket's take the room left; hits that go in front of it rank
    // better and push the bucket's last ones out (below).
    uint32_t room = front ? limit
                    : b.size() >= limit ? 0
                                        : limit - static_cast<uint32_t>(b.size());
    per[s] = std::min(per[s], room);
    at[s] = front ? 0 : static_cast<uint32_t>(b.size());
    if (per[s]) b.insert(front ? b.begin() : b.end(), per[s], 0);
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t s = scores ? std::min<uint32_t>(scores[hits[i]], 100) : 100;
    if (per[s]) b_[s][at[s]++] = first + hits[i], per[s]--;
  }
  if (front)
    for (uint32_t s = lo; s <= hi; s++)
      if (b_[s].size() > limit) b_[s].resize(limit);
  have_last_ = true;
  last_first_ = first;
  dirty_ = true;
  if (loads++ == 0) Merge();
  return 0;
}

class Arsl : public RankArrayRsl {
 public:
  int Type() const override { return RSL_ARRAY; }
  int Delete(const uint32_t*, uint32_t) override { return 0; }
  int Merge() override { return 0; }
  int Load(const uint16_t*, uint32_t, uint32_t, uint32_t, const unsigned char*) override {
    return 0;
  }
  int DeleteRange(uint32_t, uint32_t) override { return 0; }
  void Ids(std::vector<uint32_t>* out) override { *out = d_; }
  std::vector<uint32_t> d_;

 protected:
  uint32_t Size() const override { return static_cast<uint32_t>(d_.size()); }
  uint32_t DocAt(uint32_t i) const override { return d_[i]; }
};

bool computed(const char* name) { return name[0] == '$' || name[0] == '#'; }

}  // namespace

Rsl::~Rsl() {
  if (attached & 1) DfldUnbind(gsv, name1);
  if (attached & 2) DfldUnbind(gsv, name2);
}

int Rsl::FieldPop() {
  if (!source || !name1[0]) return MSG_FAIL;
  int rc = 0;
  for (uint32_t r = 1, n = NumChildren(GetRoot()); r <= n; r++) {
    uint32_t node = 0, doc = 0;
    if (NthChild(GetRoot(), r, &node) < 0 || Leaf(node, &doc) < 0) return MSG_FAIL;
    if (DlstEntWrInt(gsv, source, static_cast<int32_t>(doc), name1, HitScore(node)) < 0)
      rc = MSG_FAIL;
  }
  return rc;
}

int RslSetSource(_GsvRec* gsv, Rsl* list, Dlst* source, const char* field1, const char* field2) {
  list->gsv = gsv;
  list->source = source;
  const char* names[2] = {field1 ? field1 : "", field2 ? field2 : ""};
  char* slots[2] = {list->name1, list->name2};
  for (int i = 0; i < 2; i++) {
    std::snprintf(slots[i], sizeof list->name1, "%s", names[i]);
    if (!computed(slots[i])) continue;
    if (DfldAttach(gsv, slots[i]) < 0) return MSG_FAIL;
    list->attached |= static_cast<uint8_t>(1u << i);
  }
  return 0;
}

int RslDoDel(_GsvRec* gsv, Rsl* list, uint32_t doc, int flags, const char* field, int* result) {
  if (!list->source) return MSG_FAIL;
  int32_t key = static_cast<int32_t>(doc);
  if (DlstDelete(gsv, list->source, &key, 1, flags, field, result) < 0) return MSG_FAIL;
  constexpr int kKeepFields = 2;
  if ((flags & 0xF) == kKeepFields) return 0;
  for (const char* name : {list->name1, list->name2})
    if (computed(name)) DlstEntWrInt(gsv, list->source, key, name, 0);
  return 0;
}

Rsl* SrslCreate(_GsvRec* gsv, uint32_t flags, uint32_t limit) {
  Rsl* r = new (std::nothrow) Srsl(flags, limit);
  if (!r) MSG_message(gsv, MC_ERROR, MN_RSL_NOMEM);
  return r;
}

Rsl* ArslCreate(_GsvRec* gsv, const uint32_t* docs, uint32_t count) {
  Arsl* r = new (std::nothrow) Arsl;
  if (!r) return MSG_message(gsv, MC_ERROR, MN_RSL_NOMEM), nullptr;
  r->d_.assign(docs, docs + count);
  r->kept = r->loaded = count;
  return r;
}

int RslCreate(_GsvRec* gsv, Rsl** out, const SortKey* key, uint32_t option, uint32_t limit,
              uint32_t nkeys, Dlst* source) {
  *out = nullptr;
  constexpr int kUnlimitedType = 2;
  if (source && DlstGetType(gsv, source) == kUnlimitedType && KsvPrefText(gsv, KSV_P_PART_NAMES))
    limit = 0;
  uint32_t flags = RSL_F_MERGE | (option & RSL_F_OLDEST_FIRST);
  // A field key after the score orders hits of equal score, which score
  // buckets cannot do across partitions: such keys make a sorted list too.
  SortProg p;
  if (key && nkeys) p.keys.assign(key, key + nkeys);
  if (key && nkeys && (!p.ByScoreOnly() || (key->flags & SORT_K_KEEP_RUNS))) {
    p.tie = option & RSL_F_OLDEST_FIRST ? SORT_TIE_DOC_ASC : SORT_TIE_DOC_DESC;
    p.gsv = gsv;
    *out = BrslCreate(gsv, p, flags, limit);
    return *out ? 0 : MSG_FAIL;
  }
  if (key && !(key->flags & SORT_K_DESC)) flags |= RSL_F_ASCENDING;
  *out = SrslCreate(gsv, flags, limit);
  return *out ? 0 : MSG_FAIL;
}

int RslLoad(_GsvRec* gsv, Rsl* list, const uint16_t* hits, uint32_t count, uint32_t first,
            uint32_t total, const unsigned char* scores, const SortVals* vals) {
  KsvLockUI(gsv, 1);
  int rc;
  try {
    rc = list->LoadKeyed(hits, count, first, total, scores, vals);
  } catch (const std::bad_alloc&) {
    MSG_message(gsv, MC_ERROR, MN_RSL_NOMEM);
    rc = MSG_FAIL;
  }
  KsvLockUI(gsv, 0);
  list->since_compact += count;
  return rc;
}

int RslDeleteNodes(Rsl* list, const uint32_t* nodes, uint32_t n) {
  if (!list || n == 0) return 0;
  int rc = list->Delete(nodes, n);
  if (list->change) list->change(list->change_arg, RSL_CHANGE_DELETED);
  return rc;
}

int RslMerge(_GsvRec* gsv, Rsl* list) {
  KsvLockUI(gsv, 1);
  int rc = list->Merge();
  KsvLockUI(gsv, 0);
  // After many loads the value store of a tracked first sort field is
  // compacted.
  constexpr uint32_t kCompactAfter = 10000, kCompactLimit = 32768;
  if (list->since_compact < kCompactAfter || list->limit > kCompactLimit || !list->source ||
      !computed(list->name1) || DfldIsTracked(gsv, list->name1) <= 0)
    return rc;
  intptr_t store = 0;
  if (DfldGetInfo(gsv, list->name1, DFLD_I_STORE, &store) == 0 && store)
    TdimCompress(gsv, reinterpret_cast<Tdim*>(store));
  list->since_compact = 0;
  return rc;
}

SortProg* SortProgCreate(_GsvRec* gsv, const SortKey* keys, uint32_t n, uint8_t min_score,
                         bool ascending_ties, uint8_t option) {
  SortProg* p = new SortProg;
  p->gsv = gsv;
  p->keys.assign(keys, keys + n);
  p->min_score = min_score;
  p->tie = ascending_ties ? SORT_TIE_DOC_ASC : SORT_TIE_DOC_DESC;
  p->no_list = option;
  return p;
}

void SortProgDestroy(SortProg* p) { delete p; }

uint32_t SortPartAcalc(const SortProg* p, const unsigned char* match, const unsigned char* scores,
                       uint32_t docs, uint16_t* out) {
  if (p->no_list) return 0;
  uint32_t min = p->min_score ? p->min_score : 1;
  bool desc_docs = p->tie == SORT_TIE_DOC_DESC;
  bool by_score = scores && !p->keys.empty() && !p->keys[0].field[0];
  bool desc = by_score && (p->keys[0].flags & SORT_K_DESC);
  // One pass over the matches (eight documents per zero byte) lists the
  // hits in document order into `out`, counting each score.
  uint32_t cnt[RSL_SCORES] = {}, n = 0;
  const uint32_t bytes = EvBitLen(docs);
  for (uint32_t b = 0; b < bytes; b++) {
    if (!(b & 7) && b + 8 <= bytes && (match || (scores && b * 8 + 64 <= docs))) {
      // 64 documents at once where none matches (or, with no match bits,
      // none has a score: a score below 1 never lists)
      uint64_t eight[8] = {};
      bool none = true;
      if (match) {
        std::memcpy(eight, match + b, 8);
        none = !eight[0];
      } else {
        std::memcpy(eight, scores + b * 8, 64);
        for (uint64_t e : eight) none = none && !e;
      }
      if (none) {
        b += 7;
        continue;
      }
    }
    unsigned char m = match ? match[b] : 0xFF;
    while (m) {
      uint32_t d = b * 8 + __builtin_ctz(m);
      m &= static_cast<unsigned char>(m - 1);
      if (d >= docs || (scores && scores[d] < min)) continue;
      out[n++] = static_cast<uint16_t>(d);
      if (by_score)
        cnt[desc ? 100 - std::min<uint32_t>(scores[d], 100) : std::min<uint32_t>(scores[d], 100)]++;
    }
  }
  if (!by_score) {
    if (desc_docs) std::reverse(out, out + n);
    return n;
  }
  // Counting sort over the 101 scores: bucket order by direction, each
  // bucket in document order, or reversed for the descending tie rule.
  thread_local std::vector<uint16_t> tmp;
  tmp.assign(out, out + n);
  uint32_t at[RSL_SCORES], sum = 0;
  for (uint32_t k = 0; k < RSL_SCORES; k++) {
    sum += cnt[k];
    at[k] = desc_docs ? sum : sum - cnt[k];
  }
  for (uint16_t d : tmp) {
    uint32_t sc = std::min<uint32_t>(scores[d], 100), k = desc ? 100 - sc : sc;
    if (desc_docs)
      out[--at[k]] = d;
    else
      out[at[k]++] = d;
  }
  return n;
}
