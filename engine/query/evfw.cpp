// Word-index postings for the evaluators (see evfw.h): the word table and
// its orders, expansion by operator, and the cursors over posting records.
//
// Cursor state (FwCur): `cur_` is the document reported by the last Seek
// (the record's first document before any); `have_` says pos_ holds its
// positions, in which case the word buffer already stands on the next
// document, and `look_` says that document's first instance was read
// ahead (the encoders' pop crosses documents) and waits in look_pos_.
#include "engine/query/evfw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/query/spanwl.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vdbcodec.h"

namespace {

constexpr int kWordBuf = 260;  // FWWORD entries hold at most 256 bytes

// Makes `v` at least `n` long. Position arrays are kept at their largest
// size, so that a document's positions write no zeros ahead of them.
void Room(std::vector<uint32_t>* v, size_t n) {
  if (v->size() < n) v->resize(std::max(n, v->size() * 2));
}

// One word entry's record, decoded forward.
class FwCur final : public EvCursor {
 public:
  FwCur() { FwWrd_reset(&w_); }
  ~FwCur() override {
    if (gsv_) FwWrd_clear(gsv_, &w_);
  }
  FwCur(const FwCur&) = delete;
  FwCur& operator=(const FwCur&) = delete;

  // Reads entry `entry` (a zone's spans when `span`): false when it
  // cannot be read.
  bool Load(_GsvRec* gsv, FwDid* did, int32_t entry, bool span) {
    gsv_ = gsv;
    did_ = did;
    w_.entry = entry;
    w_.span = span ? 1 : 0;
    drv_ = span ? &FwDrvWct : did->drv;
    if (drv_->read(gsv, did, &w_, FW_READ_IN_PLACE) < 0) return false;
    cur_ = w_.doc;
    return true;
  }

  uint32_t Seek(uint32_t d) override {
    if (cur_ >= d) return cur_;
    moved_ = true;
    if (have_) {  // the buffer already stands on the next document
      have_ = false;
      cur_ = w_.doc;
      if (cur_ >= d) return cur_;
    } else if (marked_) {  // a Mark walked part of the document: go on from there
      w_ = marked_w_;
      cur_ = w_.doc;
      if (cur_ >= d) return marked_ = false, cur_;
    }
    marked_ = false;
    look_ = false;
    drv_->skip(gsv_, did_, &w_, d);
    cur_ = w_.doc;
    return cur_;
  }

  const uint32_t* Positions(uint32_t doc, uint32_t* count) override {
    *count = 0;
    if (doc != cur_ || cur_ == FW_DOC_END) return nullptr;
    if (!have_) npos_ = Collect(&pos_, 0), own_ = true;
    *count = own_ ? npos_ : 0;
    return pos_.data();
  }

  // The positions of `doc`, where the cursor stands, written into `out`
  // from index `at` (out grows as Room makes it): their number. A
  // document's positions are read once, by this or by Positions (0 here
  // after either).
  uint32_t Append(uint32_t doc, std::vector<uint32_t>* out, size_t at) {
    if (doc != cur_ || cur_ == FW_DOC_END || have_) return 0;
    own_ = false;
    return Collect(out, at);
  }

  // Looked up in the record where the cursor stands, which does not move.
  void Mark(uint32_t doc, const uint32_t* want, uint32_t n, uint8_t* found) override {
    if (doc != cur_ || cur_ == FW_DOC_END) return;
    if (have_) {  // read already: by Positions into pos_, or handed on by Append
      if (own_) EvMarkIn(pos_.data(), npos_, want, n, found);
      return;
    }
    if (w_.span || (did_->cbMode && w_.filter)) return EvCursor::Mark(doc, want, n, found);
    FwWrd after;
    drv_->mark(&w_, want, n, found, &after);
    if (!marked_ || after.cur > marked_w_.cur) marked_w_ = after, marked_ = true;
  }
  uint64_t Weight() const override { return w_.len; }

  bool Each(EachFn fn, void* arg) override {
    if (moved_ || have_) return false;
    moved_ = true;
    drv_->tally(gsv_, did_, &w_, fn, arg);
    cur_ = FW_DOC_END;
    return true;
  }

  bool Record(std::vector<uint32_t>* out) override {
    if (moved_ || have_) return false;
    moved_ = true;
    // the tally's room is the record's bound, a few times what it writes:
    // kept from record to record, never cleared
    thread_local std::unique_ptr<uint32_t[]> room;
    thread_local size_t room_size = 0;
    size_t need = FwTallyRoom(&w_);
    if (need > room_size) {
      room.reset(new uint32_t[need]);
      room_size = need;
    }
    long n = drv_->tally_into(gsv_, did_, &w_, room.get());
    out->insert(out->end(), room.get(), room.get() + n);
    if (room_size > kRoomKept) room.reset(), room_size = 0;
    cur_ = FW_DOC_END;
    return true;
  }

 private:
  void Push(std::vector<uint32_t>* out, size_t* at, uint32_t pos, uint32_t end) {
    Room(out, *at + 2);
    (*out)[(*at)++] = pos;
    if (w_.span) (*out)[(*at)++] = end;
  }
  // The instances of cur_ into `out` from `at`, their number: with no
  // instance filter, up to the end of its block(s), the next document
  // then current with none of its instances read; else by pop, reading
  // one instance of the next document ahead.
  uint32_t Collect(std::vector<uint32_t>* out, size_t at) {
    moved_ = true;
    marked_ = false;
    size_t from = at;
    if (look_) Push(out, &at, look_pos_, look_end_);
    look_ = false;
    if (!w_.span && !(did_->cbMode && w_.filter)) {
      for (;;) {
        Room(out, at + kCollectRun);
        uint32_t n = drv_->collect(&w_, out->data() + at, kCollectRun);
        at += n;
        // a document's number repeated by the next block adds to it, as by pop
        if (n < kCollectRun && (w_.doc != cur_ || w_.doc == FW_DOC_END)) break;
      }
    } else {
      while (drv_->pop(gsv_, did_, &w_) == 0) {
        if (w_.doc != cur_) {
          look_ = true;
          look_pos_ = w_.pos;
          look_end_ = w_.spanEnd;
          break;
        }
        Push(out, &at, w_.pos, w_.spanEnd);
      }
    }
    have_ = true;
    return static_cast<uint32_t>(at - from);
  }

  static constexpr uint32_t kCollectRun = 64;  // positions room made at a time
  static constexpr size_t kRoomKept = 1 << 18;  // tally entries of room kept between records

  _GsvRec* gsv_ = nullptr;
  FwDid* did_ = nullptr;
  const FwDrv* drv_ = nullptr;
  FwWrd w_;
  uint32_t cur_ = FW_DOC_END;
  bool have_ = false, look_ = false, moved_ = false;
  bool own_ = false;     // with have_: pos_ holds them (not handed on by Append)
  bool marked_ = false;  // without have_: marked_w_ is the buffer past some of cur_'s instances
  FwWrd marked_w_;
  uint32_t look_pos_ = 0, look_end_ = 0;
  std::vector<uint32_t> pos_;  // the first npos_ are cur_'s positions
  uint32_t npos_ = 0;
};

// The cursors of an expanded word list merged by document. A few cursors
// (a word's case, accent and stem variants) keep their documents in an
// array that a seek scans, with its lowest kept; more (a prefix's words)
// go in a min-heap of document << 32 | cursor index, made when a walk
// first needs it. Either way the cursors standing on a document are taken
// in index order. A document's positions are those of its one cursor when
// only one stands on it, else the cursors' runs merged.
class MergeCur final : public EvCursor {
 public:
  MergeCur(std::unique_ptr<FwCur[]> subs, uint32_t n, bool span)
      : subs_(std::move(subs)), n_(n), span_(span), docs_(n) {
    for (uint32_t i = 0; i < n; i++) docs_[i] = subs_[i].Seek(0), low_ = std::min(low_, docs_[i]);
  }
  uint32_t Seek(uint32_t d) override {
    if (n_ <= kScanned) {
      if (low_ < d) {
        // which cursors stand before d, found without a branch on each
        for (uint32_t mask = Below(d); mask; mask &= mask - 1) {
          uint32_t i = static_cast<uint32_t>(__builtin_ctz(mask));
          docs_[i] = subs_[i].Seek(d);
        }
        moved_ = true;
        uint32_t low = FW_DOC_END;
        for (uint32_t i = 0; i < n_; i++) low = std::min(low, docs_[i]);
        low_ = low;
      }
      return low_ >= FW_DOC_END ? EV_NO_DOC : low_;
    }
    Heap();
    while (!heap_.empty() && Top() < d) {
      uint32_t i = Pop();
      Enter(i, subs_[i].Seek(d));
      moved_ = true;
    }
    return heap_.empty() ? EV_NO_DOC : Top();
  }
  const uint32_t* Positions(uint32_t doc, uint32_t* count) override {
    *count = 0;
    uint32_t at = Current();
    if (at >= FW_DOC_END || at != doc) return nullptr;
    if (pos_doc_ != doc) Gather(doc);
    *count = npos_;
    return pos_.data();
  }
  // Each cursor standing on `doc` marks what it has; once gathered, the
  // merged positions do.
  void Mark(uint32_t doc, const uint32_t* want, uint32_t n, uint8_t* found) override {
    if (span_) return EvCursor::Mark(doc, want, n, found);
    if (Current() != doc || doc >= FW_DOC_END) return;
    if (pos_doc_ == doc) return EvMarkIn(pos_.data(), npos_, want, n, found);
    if (n_ <= kScanned) {
      for (uint32_t i = 0; i < n_; i++)
        if (docs_[i] == doc) subs_[i].Mark(doc, want, n, found);
      return;
    }
    same_.clear();
    while (!heap_.empty() && Top() == doc) same_.push_back(Pop());
    for (uint32_t i : same_) Enter(i, doc);
    for (uint32_t i : same_) subs_[i].Mark(doc, want, n, found);
  }
  uint64_t Weight() const override {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n_; i++) sum += subs_[i].Weight();
    return sum;
  }
  bool Each(EachFn fn, void* arg) override {
    if (moved_) return false;
    for (uint32_t i = 0; i < n_; i++) subs_[i].Each(fn, arg);
    Walked();
    return true;
  }
  bool Record(std::vector<uint32_t>* out) override {
    if (moved_) return false;
    for (uint32_t i = 0; i < n_; i++) subs_[i].Record(out);
    Walked();
    return true;
  }

 private:
  static constexpr uint32_t kScanned = 16;  // more cursors than this go in the heap

  // The scanned cursors (by index, a bit each) standing before d, and on d.
  uint32_t Below(uint32_t d) const {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < n_; i++) mask |= uint32_t(docs_[i] < d) << i;
    return mask;
  }
  uint32_t On(uint32_t d) const {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < n_; i++) mask |= uint32_t(docs_[i] == d) << i;
    return mask;
  }

  // Every entry walked to its end.
  void Walked() {
    std::fill(docs_.begin(), docs_.end(), FW_DOC_END);
    low_ = FW_DOC_END;
    heap_.clear();
    heaped_ = true;
    moved_ = true;
  }

  // The document the merged cursor stands on (FW_DOC_END at the end).
  uint32_t Current() {
    if (n_ > kScanned) return Heap(), heap_.empty() ? FW_DOC_END : Top();
    return low_;
  }
  void Heap() {
    if (heaped_) return;
    heaped_ = true;
    heap_.reserve(n_);
    for (uint32_t i = 0; i < n_; i++) Enter(i, docs_[i]);
  }
  // The positions of `doc` (where the merged cursor stands): each
  // cursor's run read in after the runs before, and merged with them when
  // it begins before their end.
  void Gather(uint32_t doc) {
    pos_doc_ = doc;
    moved_ = true;
    npos_ = 0;
    uint32_t runs = 0;
    auto take = [&](uint32_t i) {
      size_t have = npos_;
      uint32_t n = subs_[i].Append(doc, &pos_, have);
      if (!n) return;
      runs++;
      npos_ = static_cast<uint32_t>(have + n);
      if (!have || span_ || pos_[have - 1] <= pos_[have]) return;
      Room(&merged_, npos_);
      std::merge(pos_.data(), pos_.data() + have, pos_.data() + have, pos_.data() + npos_,
                 merged_.data());
      pos_.swap(merged_);
    };
    if (n_ <= kScanned) {
      for (uint32_t mask = On(doc); mask; mask &= mask - 1)
        take(static_cast<uint32_t>(__builtin_ctz(mask)));
    } else {
      same_.clear();
      while (!heap_.empty() && Top() == doc) same_.push_back(Pop());
      for (uint32_t i : same_) Enter(i, doc);
      for (uint32_t i : same_) take(i);
    }
    if (span_ && runs > 1) SortSpans();
  }
  // Zone spans as (start, end) pairs by start.
  void SortSpans() {
    pairs_.clear();
    for (size_t i = 0; i + 1 < npos_; i += 2)
      pairs_.push_back(static_cast<uint64_t>(pos_[i]) << 32 | pos_[i + 1]);
    std::sort(pairs_.begin(), pairs_.end());
    for (size_t i = 0; i < pairs_.size(); i++) {
      pos_[2 * i] = static_cast<uint32_t>(pairs_[i] >> 32);
      pos_[2 * i + 1] = static_cast<uint32_t>(pairs_[i]);
    }
  }
  uint32_t Top() const { return static_cast<uint32_t>(heap_.front() >> 32); }
  uint32_t Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<uint64_t>());
    uint32_t i = static_cast<uint32_t>(heap_.back());
    heap_.pop_back();
    return i;
  }
  void Enter(uint32_t i, uint32_t doc) {
    if (doc >= FW_DOC_END) return;
    heap_.push_back(static_cast<uint64_t>(doc) << 32 | i);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<uint64_t>());
  }
  std::unique_ptr<FwCur[]> subs_;
  uint32_t n_;
  bool span_;
  std::vector<uint32_t> docs_;  // each cursor's document, while scanned
  uint32_t low_ = FW_DOC_END;   // the lowest of docs_, while scanned
  std::vector<uint64_t> heap_, pairs_;
  std::vector<uint32_t> pos_, same_, merged_;
  uint32_t npos_ = 0;  // pos_doc_'s positions: the first npos_ of pos_
  uint32_t pos_doc_ = EV_NO_DOC;
  bool moved_ = false, heaped_ = false;
};

std::string upper(_GsvRec* gsv, const char* s) {
  char buf[kWordBuf];
  STR_uppercpy(gsv, buf, s, sizeof buf);
  return buf;
}

}  // namespace

// A sorted text field read once (the zone names): the texts by entry, and
// the entries in case-folded order.
struct FwPostings::Table {
  std::string pool, folded_pool;
  std::vector<uint32_t> off, folded_off;
  std::vector<int32_t> folded;

  const char* Text(int32_t e) const { return pool.c_str() + off[e]; }
  const char* Folded(int32_t e) const { return folded_pool.c_str() + folded_off[e]; }

  int Read(_GsvRec* gsv, VDB* db, const char* field) {
    int fid = VDBN_id_quiet(gsv, db, field);
    if (fid < 0) return 0;
    long n = VDBF_num_entries(gsv, db, fid);
    char buf[kWordBuf];
    try {
      for (long i = 0; i < n; i++) {
        std::memset(buf, 0, sizeof buf);
        if (VDBF_read_entry(gsv, db, fid, i, buf, kWordBuf - 4) < 0) return MSG_FAIL;
        off.push_back(static_cast<uint32_t>(pool.size()));
        pool.append(buf, std::strlen(buf) + 1);
        folded_off.push_back(static_cast<uint32_t>(folded_pool.size()));
        std::string f = upper(gsv, buf);
        folded_pool.append(f.c_str(), f.size() + 1);
      }
      Order(&folded, [this](int32_t e) { return Folded(e); });
    } catch (const std::bad_alloc&) {
      return MSG_FAIL;
    }
    return 0;
  }
  template <class Key>
  void Order(std::vector<int32_t>* o, Key key) {
    o->resize(off.size());
    for (size_t i = 0; i < o->size(); i++) (*o)[i] = static_cast<int32_t>(i);
    std::stable_sort(o->begin(), o->end(),
                     [&](int32_t a, int32_t b) { return std::strcmp(key(a), key(b)) < 0; });
  }
  // Entries of order `o` whose key begins with `k` (its whole length when
  // `prefix`, else equal to it).
  template <class Key>
  void Range(const std::vector<int32_t>& o, Key key, const std::string& k, bool prefix,
             std::vector<int32_t>* out) const {
    auto it = std::lower_bound(o.begin(), o.end(), k, [&](int32_t e, const std::string& v) {
      return std::strcmp(key(e), v.c_str()) < 0;
    });
    for (; it != o.end(); ++it) {
      const char* t = key(*it);
      if (prefix ? std::strncmp(t, k.c_str(), k.size()) != 0 : k != t) break;
      out->push_back(*it);
    }
  }
};

FwPostings::~FwPostings() = default;

int FwPostings::Make(_GsvRec* gsv, VDB* did, std::unique_ptr<FwPostings>* out) {
  out->reset();
  if (!did) return 1;
  if (VDBN_id_quiet(gsv, did, "FWCOUNT") < 0 && VDBN_id_quiet(gsv, did, "FWDATA") < 0) return 1;
  std::unique_ptr<FwPostings> p(new (std::nothrow) FwPostings);
  if (!p) return MSG_FAIL;
  p->gsv_ = gsv;
  if (FwDid_init(gsv, &p->did_, did, nullptr, 0) < 0) return MSG_FAIL;
  p->word_fid_ = VDBN_id_quiet(gsv, did, "FWWORD");
  *out = std::move(p);
  return 0;
}

bool FwPostings::PlainPositions() const { return did_.drv == &FwDrvWct; }

int FwPostings::LoadZones() {
  if (zones_) return 0;
  auto t = std::make_unique<Table>();
  if (t->Read(gsv_, did_.db, "FWZONE") < 0) return MSG_FAIL;
  zones_ = std::move(t);
  return 0;
}

namespace {

// The operator that picks a word's cluster.
OpCode cluster_op(uint16_t op) {
  int row = op & OP_ROW;
  if (row != TPOP_CASE && row != TPOP_STEM && row != TPOP_SOUNDEX && row != TPOP_WILDCARD)
    row = TPOP_WORD;  // operators without clusters of their own
  return static_cast<OpCode>(row | (op & OP_CASE));
}

}  // namespace

namespace {

// The key of a kept expansion: the text, NUL, the cluster operator.
std::string expansion_key(const char* text, int how) {
  std::string key = text;
  key.push_back('\0');
  key += std::to_string(how);
  return key;
}

}  // namespace

const std::vector<int32_t>* FwPostings::Kept(const char* text, uint16_t op) const {
  auto kept = expanded_.find(expansion_key(text, cluster_op(op)));
  return kept == expanded_.end() ? nullptr : &kept->second;
}

int FwPostings::Expand(const char* text, uint16_t op, std::vector<int32_t>* out) {
  out->clear();
  int how = cluster_op(op);
  std::string key = expansion_key(text, how);
  auto kept = expanded_.find(key);
  if (kept != expanded_.end()) {
    *out = kept->second;
    return 0;
  }
  int32_t* list = nullptr;
  int rc = DYL_expand_name(gsv_, did_.db, word_fid_, text, &list, how);
  if (rc < 0) return MSG_FAIL;
  if (list) out->assign(list + 1, list + 1 + list[0]);
  std::free(list);
  try {
    if (expanded_.size() >= kExpansionsKept || expanded_entries_ + out->size() > kEntriesKept) {
      expanded_.clear();
      expanded_entries_ = 0;
    }
    expanded_.emplace(std::move(key), *out);
    expanded_entries_ += out->size();
  } catch (const std::bad_alloc&) {  // not kept: found again next time
  }
  return 0;
}

int FwPostings::ExpandIn(EvWordCache* cache, const char* text, uint16_t op,
                         std::vector<int32_t>* out) {
  if (!cache || !cache->span) return Expand(text, op, out);
  std::vector<uint32_t> ids;
  if (SpanWLLookup(gsv_, cache->span, cache->span_index, text, cluster_op(op), &ids) < 0)
    return Expand(text, op, out);
  if (word_count_ < 0)
    word_count_ = word_fid_ >= 0 ? VDBF_num_entries(gsv_, did_.db, word_fid_) : 0;
  out->clear();
  for (uint32_t id : ids) {
    if (static_cast<long>(id) >= word_count_) return Expand(text, op, out);  // not this table's
    out->push_back(static_cast<int32_t>(id));
  }
  std::sort(out->begin(), out->end());
  return 0;
}

EvCursor* FwPostings::Open(const char* text, uint16_t op, uint32_t, bool zone) {
  std::vector<int32_t> list;
  if (zone) {
    if (did_.zoneFid < 0 || LoadZones() < 0) return nullptr;
    const Table& t = *zones_;
    if (STR_wildcard_test(gsv_, text, -1) == 1) {  // "{title,head}": a few zones
      for (size_t e = 0; e < t.off.size(); e++)
        if (STR_wildcard_match(gsv_, text, t.Text(static_cast<int32_t>(e)), -1, 1) == 1)
          list.push_back(static_cast<int32_t>(e));
    } else {
      auto folded = [&t](int32_t e) { return t.Folded(e); };
      t.Range(t.folded, folded, upper(gsv_, text), false, &list);
    }
  } else if (Expand(text, op, &list) < 0) {
    return nullptr;
  }
  return Cursor(list, zone);
}

bool FwPostings::Charge(EvWordCache* cache, const std::string& key, size_t entries) {
  if (cache->charged.count(key)) return true;
  if (cache->over || cache->charged_entries + entries > kEntriesPerSearch) {
    if (!cache->over)
      MSG_message(gsv_, MC_ERROR, MN_EV_TOO_MANY_WORDS, static_cast<long>(kEntriesPerSearch),
                  VDB_name(gsv_, did_.db));
    cache->over = true;
    return false;
  }
  cache->charged.insert(key);
  cache->charged_entries += entries;
  return true;
}

EvCursor* FwPostings::OpenIn(EvWordCache* cache, const char* text, uint16_t op, uint32_t arg,
                             bool zone) {
  if (!cache || zone) return Open(text, op, arg, zone);
  std::string key = text;
  key.push_back('\0');
  key += std::to_string(op);
  if (cache->over && !cache->charged.count(key)) return nullptr;  // no more words are looked up
  // Without a span word list, the expansion these postings keep serves
  // as it is.
  if (!cache->span)
    if (const std::vector<int32_t>* kept = Kept(text, op))
      return Charge(cache, key, kept->size()) ? Cursor(*kept, false) : nullptr;
  auto it = cache->entries.find(key);
  if (it == cache->entries.end()) {
    std::vector<int32_t> list;
    if (ExpandIn(cache, text, op, &list) < 0) return nullptr;
    try {
      it = cache->entries.emplace(key, std::move(list)).first;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return Charge(cache, key, it->second.size()) ? Cursor(it->second, false) : nullptr;
}

EvCursor* FwPostings::Cursor(const std::vector<int32_t>& list, bool zone) {
  if (list.empty()) return nullptr;
  uint32_t n = static_cast<uint32_t>(list.size());
  if (n == 1) {
    FwCur* one = new (std::nothrow) FwCur;
    if (!one || !one->Load(gsv_, &did_, list[0], zone)) {
      delete one;
      return nullptr;
    }
    return one;
  }
  std::unique_ptr<FwCur[]> subs(new (std::nothrow) FwCur[n]);
  if (!subs) return nullptr;
  // The entries' reads below then wait for memory about once, not per entry.
  int fid = zone ? did_.zoneFid : did_.postFid;
  if (fid >= 0) VDBF_prefetch_entries(gsv_, did_.db, fid, list.data(), n);
  for (uint32_t i = 0; i < n; i++)
    if (!subs[i].Load(gsv_, &did_, list[i], zone)) return nullptr;
  return new (std::nothrow) MergeCur(std::move(subs), n, zone);
}

// Word counts of documents from `first` on (a run of at most kSizeRun): a
// fixed-width integer field is read as one column, other fields entry by
// entry; an entry that cannot be read counts 0. The next document to read.
long FwPostings::ReadSizes(int fid, long first, long end) {
  constexpr long kSizeRun = 4096;
  long n = std::min(end - first, kSizeRun);
  int width = VDBF_physical_width(gsv_, did_.db, fid);
  int vtype = VDBF_type(gsv_, did_.db, fid) & 0xF0;
  bool integer = vtype == VDB_SIGNED || vtype == VDB_UNSIGNED;
  uint8_t col[kSizeRun * 4];
  if (integer && width >= 1 && width <= 4 &&
      VDBF_read_column(gsv_, did_.db, fid, first, first + n, col, n * width) >= 0) {
    for (long i = 0; i < n; i++) {
      int64_t v = VDBu_dtol(col + i * width, width, vtype);
      sizes_[static_cast<size_t>(first + i)] =
          static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
    }
    return first + n;
  }
  for (long d = first; d < first + n; d++) {
    long v = 0;
    if (VDBF_read_integer(gsv_, did_.db, fid, d, &v) < 0) v = 0;
    sizes_[static_cast<size_t>(d)] = static_cast<uint16_t>(std::clamp<long>(v, 0, 65535));
  }
  return first + n;
}

const uint16_t* FwPostings::Sizes(uint32_t docs) {
  if (sizes_state_ == 0) {
    sizes_state_ = -1;
    int fid = VDBN_id_quiet(gsv_, did_.db, "NUMWORDS");
    if (fid >= 0 && VDBF_num_entries(gsv_, did_.db, fid) > 0) {
      sizes_.assign(docs, 0);
      long n = std::min<long>(docs, VDBF_num_entries(gsv_, did_.db, fid));
      for (long d = 0; d < n; d = ReadSizes(fid, d, n)) {
      }
      sizes_state_ = 1;
    }
  }
  return sizes_state_ > 0 ? sizes_.data() : nullptr;
}
