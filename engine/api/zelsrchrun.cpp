// A search's retrieval step over its collections: the source tree selects
// the documents and the ranking query (the parsed query text, or the raw
// carda the caller gave, bound as it is) scores them (either alone does
// both); both are bound once and run over the open partitions of every
// searched collection in time order, oldest first, into the search's
// result list. The search's thresholds and retrieval options go with
// them: option 1 covers partitions a collection gains while the search
// runs (otherwise they wait for a later search), option 2 orders equal
// hits oldest first; option 8 (computed fields bound plainly rather than
// explained into a caller's table) is how this step always binds, as a
// search has no caller table to explain into.
// A retrieval installed with ZelSearchSetRetrieval (tests install a fake)
// runs instead.
//
// A document deleted in its partition ("_SECURITY" with the top bit set)
// is never a hit, whatever the session may see: its words stay in the word
// index until the partition is squeezed, so every search filters it out.
// What a session may not see is never a hit either: its security field
// (bound from its security query and level) restricts every search of the
// session as a restriction field does.
#include <algorithm>
#include <vector>

#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/retpart.h"
#include "engine/query/rsl.h"
#include "engine/query/tpop.h"

namespace {

ZelRetrievalFn g_retrieval = nullptr;
constexpr int kPermillePerPercent = 10;
constexpr char kSecurityField[] = "_SECURITY";
constexpr char kEveryLevel[] = "4294967295";

constexpr int kPercentRunning = 99;  // a step that is not the end

// Percent done: the partitions done and the documents searched of those
// in the collections, the lower of the two, within 1..100.
int PercentDone(const RetSearch* s) {
  int parts = RetProgress(s);
  int docs = s->docs_total ? int(uint64_t(s->docs_done) * 100 / s->docs_total) : 100;
  return std::clamp(std::min(parts, docs), 1, 100);
}

struct Running {
  ZelSearchObj* q;
  const RetSearch* s;
};

// After a partition's hits were merged: the counts and progress so far.
// The end is the search's own report, made once the list settles.
int Notify(void* arg, int loaded) {
  auto* r = static_cast<Running*>(arg);
  if (!loaded) return 0;
  ZelSearchObj* q = r->q;
  q->found = r->s->hits;
  q->searched = r->s->docs_done;
  return zelSrchUpd(q, ZEL_SK_PROGRESS,
                    std::min(PercentDone(r->s), kPercentRunning) * kPermillePerPercent);
}

bool Older(const Partition* a, const Partition* b) { return a->timeMinor < b->timeMinor; }

// The searched collections' partitions in time order; when they run out,
// the partitions the collections gained meanwhile follow (the engine
// searches those only for option 1).
// Partitions wholly outside the search's id ranges are left out; one
// that reaches past them (a merge of older and newer documents) is walked
// and its documents past the ranges taken out of the result afterwards.
class CollParts : public RetPartSource {
 public:
  explicit CollParts(ZelSearchObj* q) : q_(q) {
    // Lists refreshed moments ago, when the search was made, serve as
    // they are (a refresh costs a look at the descriptor's file).
    bool fresh = q->parts_fresh != 0;
    q->parts_fresh = 0;
    for (int i = 0; i < q->colls.count; i++) {
      auto* c = static_cast<ZelCollectionRec*>(q->colls.items[i]);
      if (!fresh && ZelPddRefresh(c) != ZEL_PDD_OK) continue;
      colls_.push_back(c);
      for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next)
        if (Searched(p->part)) parts_.push_back(p->part), docs_ += p->part->count;
    }
    std::sort(parts_.begin(), parts_.end(), Older);
    count_ = uint32_t(parts_.size());
  }
  bool straddles = false;  // a partition walked reaches past the ranges
  int Next(_GsvRec* gsv, RetPartInfo* out) override {
    if (at_ == parts_.size()) Gather();
    if (at_ == parts_.size()) return 0;
    Partition* p = parts_[at_++];
    cursor_ = p->timeMinor;
    RetPartInfoOf(gsv, p, out);
    return 1;
  }
  uint32_t Count() const override { return count_; }
  uint32_t Docs() const override { return docs_; }

 private:
  void Gather() {
    size_t from = parts_.size();
    for (ZelCollectionRec* c : colls_)
      for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next)
        if (Searched(p->part) && p->part->timeMinor > cursor_) parts_.push_back(p->part);
    std::sort(parts_.begin() + long(from), parts_.end(), Older);
  }
  bool Searched(const Partition* p) {
    if (!p || p->count == 0) return p != nullptr;
    bool first = zelSearchInRange(q_, p->first);
    if (first && !zelSearchInRange(q_, p->first + p->count - 1)) straddles = true;
    return first;
  }
  ZelSearchObj* q_;
  std::vector<ZelCollectionRec*> colls_;
  std::vector<Partition*> parts_;
  size_t at_ = 0;
  uint32_t cursor_ = 0, count_ = 0, docs_ = 0;
};

// The documents not deleted: "_SECURITY" passes the security test of a
// session that may see every level.
int BindLive(_GsvRec* gsv, EvProgNode** out) {
  CrdTopHandle h = 0;
  if (CRD_filter_create(gsv, nullptr, nullptr, TPOP_SEC, kSecurityField, kEveryLevel, &h) < 0)
    return MSG_FAIL;
  int rc = EvProgBind(gsv, out, h, nullptr);
  CRD_delete_unnamed(gsv, h);
  return rc;
}

// The restriction: documents whose value in the restriction field is
// above 0, and that the session's security field (its security query and
// level) lets it see; both under an And when both are there. 0 with *out
// (null: no restriction) / -2.
int BindRestriction(_GsvRec* gsv, ZelSearchObj* q, EvProgNode** out) {
  *out = nullptr;
  CrdStore* store = CRDi_deftrans(gsv);
  const char* sec = static_cast<const char*>(q->session->security_binding);
  CrdTopHandle field = 0, secure = 0, both = 0;
  int rc = 0;
  if (q->restrict_field) rc = CRD_filter_create(gsv, store, nullptr, TPOP_GT, q->restrict_field, "0", &field);
  if (rc >= 0 && sec) rc = CRD_filter_create(gsv, store, nullptr, TPOP_GT, sec, "0", &secure);
  if (rc >= 0 && field && secure) {
    CrdTopHandle l = 0;
    CrdLinkInfo info{0, CRD_NO_WEIGHT, 0};
    rc = CRDtop_create(gsv, store, nullptr, TPOP_AND, &both);
    if (rc >= 0 && (rc = CRDlnk_create_noprec(gsv, &l, both, field, 0, &info)) >= 0) field = 0;
    if (rc >= 0 && (rc = CRDlnk_create_noprec(gsv, &l, both, secure, 1, &info)) >= 0) secure = 0;
  }
  CrdTopHandle tree = both ? both : field ? field : secure;
  if (rc >= 0 && tree) rc = EvProgBind(gsv, out, tree, nullptr);
  // The And takes the filters linked under it; one not linked goes alone.
  for (CrdTopHandle h : {both, field, secure})
    if (h) CRDbplus_delete(gsv, h);
  return rc == 0 ? 0 : MSG_FAIL;
}

// Progressive delivery: a list that keeps nothing and hands each
// partition's hits (ids and score bytes) to the search's status callback;
// a nonzero callback result stops the retrieval.
class DeliverList : public Rsl {
 public:
  DeliverList(ZelSearchObj* q, const RetSearch* s) : q_(q), s_(s) {}
  int Type() const override { return RSL_ARRAY; }
  int Delete(const uint32_t*, uint32_t) override { return 0; }
  int Merge() override { return 0; }
  int NthChild(uint32_t, uint32_t, uint32_t*) override { return MSG_FAIL; }
  uint32_t NumChildren(uint32_t) override { return 0; }
  uint32_t GetRoot() override { return RSL_ROOT; }
  int Leaf(uint32_t, uint32_t*) override { return MSG_FAIL; }
  int Find(uint32_t, uint32_t, uint32_t*) override { return MSG_FAIL; }
  uint32_t Rank(uint32_t) override { return 0; }
  int Comp(uint32_t, uint32_t) override { return 0; }
  int IdToNth(uint32_t) override { return MSG_FAIL; }
  int DeleteRange(uint32_t, uint32_t) override { return 0; }
  void Ids(std::vector<uint32_t>* out) override { out->clear(); }
  int Load(const uint16_t* hits, uint32_t count, uint32_t first, uint32_t total,
           const unsigned char* scores) override {
    loaded += count;
    this->total += total;
    if (count == 0) return 0;
    ids_.clear();
    bytes_.clear();
    for (uint32_t i = 0; i < count; i++) {
      if (!zelSearchInRange(q_, first + hits[i])) continue;
      ids_.push_back(first + hits[i]);
      bytes_.push_back(scores ? scores[hits[i]] : uint8_t(100));
    }
    if (ids_.empty()) return 0;
    // The counts and progress of the retrieval so far (this partition's
    // included).
    q_->found = s_->hits;
    q_->searched = s_->docs_done;
    q_->progress = std::min(PercentDone(s_), kPercentRunning) * kPermillePerPercent;
    return zelSearchLoad(q_, ids_.data(), bytes_.data(), uint32_t(ids_.size()));
  }

 private:
  ZelSearchObj* q_;
  const RetSearch* s_;
  std::vector<uint32_t> ids_;
  std::vector<uint8_t> bytes_;
};

// Takes the documents past each collection's searched range out of the
// result list.
void DropOutOfRange(ZelSearchObj* q) {
  constexpr uint64_t kCollIds = uint64_t(1) << 24;
  for (int i = 0; i < q->nranges; i++) {
    uint32_t first = q->ranges[2 * i], end = q->ranges[2 * i + 1];
    uint64_t stop = (uint64_t(first) / kCollIds + 1) * kCollIds;
    if (end < stop) q->list->DeleteRange(end, uint32_t(stop - end));
  }
}

// The bound programs of one retrieval, unbound when it ends.
struct Progs {
  _GsvRec* gsv;
  EvProgNode *match = nullptr, *score = nullptr, *live = nullptr, *filter = nullptr;
  ~Progs() {
    for (EvProgNode* p : {match, score, live, filter})
      if (p) EvProgUnbind(gsv, p);
  }
};

int Retrieve(_GsvRec* gsv, ZelSearchObj* q) {
  if (!q->matched && !(q->matched = new (std::nothrow) std::vector<uint32_t>))
    return ZelSysRecordError(gsv, ZEL_ERR_NOMEM), MSG_FAIL;
  q->matched->clear();
  Progs p{gsv};
  CrdTopHandle rank = q->query_tree ? q->query_tree : q->raw_query;
  if (q->source_tree && EvProgBind(gsv, &p.match, q->source_tree, nullptr) != 0) return MSG_FAIL;
  if (rank && EvProgBind(gsv, &p.score, rank, nullptr) != 0) return MSG_FAIL;
  if (BindLive(gsv, &p.live) != 0 || BindRestriction(gsv, q, &p.filter) != 0) return MSG_FAIL;
  // Retrieval option 2: equal hits in ascending document order (the
  // result list was made for it).
  bool ties_asc = q->options & ZEL_RO_TIES_ASC;
  SortProg sort;
  if (q->nsort) {
    sort.keys.assign(q->sort_keys, q->sort_keys + q->nsort);
  } else {
    SortKey by_score;
    by_score.flags = SORT_K_DESC;
    sort.keys.push_back(by_score);
  }
  sort.gsv = gsv;
  sort.min_score = q->score_threshold;
  sort.tie = ties_asc ? SORT_TIE_DOC_ASC : SORT_TIE_DOC_DESC;
  RetSearch s;
  s.security = p.live;
  s.match = p.match ? p.match : p.score;
  s.score = p.score ? p.score : p.match;
  s.min_match = p.match ? q->source_threshold : 0;
  s.filter = p.filter;
  s.all_parts = (q->options & ZEL_RO_ALL_PARTS) != 0;
  s.matched = q->matched;
  s.sort = &sort;
  DeliverList deliver(q, &s);
  if (!q->list && q->progressive) s.list = &deliver;
  s.list = q->list ? q->list : s.list;
  Running running{q, &s};
  s.notify = Notify;
  s.notify_arg = &running;
  CollParts src(q);
  int rc = RetEngRun(gsv, &s, &src);
  if (rc == 0 && src.straddles) {
    if (q->list) DropOutOfRange(q);
    // Hits past the ranges are no hits of this search: the count found
    // leaves them out as the list does.
    uint32_t past = 0;
    for (uint32_t id : *q->matched) past += !zelSearchInRange(q, id);
    s.hits -= std::min(past, s.hits);
  }
  // A carda index that did not commit leaves the hits whole: the search
  // stands and its status callback hears of the failure.
  if (rc == 0 && s.status < 0) q->fault = s.status;
  q->found = s.hits;
  q->searched = s.docs_done;
  q->progress = RetProgress(&s) * kPermillePerPercent;
  return rc;
}

}  // namespace

void ZelSearchSetRetrieval(ZelRetrievalFn fn) { g_retrieval = fn; }

int RetEngAcalc(_GsvRec* gsv, ZelSearchRec* search) {
  if (g_retrieval) return g_retrieval(gsv, search);
  return Retrieve(gsv, static_cast<ZelSearchObj*>(search));
}
