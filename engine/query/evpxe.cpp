// Positional evaluation (see evpxe.h): the trackers that answer, for a cell
// and a window of positions in one document, whether the cell matches
// there, where first, and how often.
//
// The walk visits candidate documents only and jumps to the next document
// the word cursors can match in (a conjunction leaps to the furthest of
// its children until they all agree, Any to the nearest); cursors move
// forward only. Each word's positions are fetched once per document, but
// a phrase's common word is only looked up where its other words ask.
#include "engine/query/evpxe.h"

#include <algorithm>
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/query/tpop.h"

namespace {

constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint32_t kParaMask = 0xFFFF0000, kSentMask = 0xFFFFFF00;
constexpr uint32_t kParaDist = 100, kSentDist = 15;
constexpr uint16_t kNearScored = 255;  // a Near this close never scores 0

enum : int {
  M_FIRST = 1,   // first match only
  M_MARK = 2,    // mark the instances of a match for highlighting
  M_COUNT = 4,   // count every instance
  M_PLAIN = 8,   // plain positions
  M_EXACT = 16,  // the match must begin at the window's low end
  M_EARLY = 32   // Near: the match that begins first, not the closest
};

struct Win {
  uint32_t lo, hi;
};
struct Hit {
  uint32_t start, end;
};

struct WordCur {
  EvCursor* cur = nullptr;
  bool opened = false, exhausted = false;
  uint32_t at = EV_NO_DOC;   // the cursor's last Seek (its answer for any target up to it)
  uint32_t doc = EV_NO_DOC;  // document of pos/n
  const uint32_t* pos = nullptr;
  uint32_t n = 0;
  uint64_t weight = 0;  // the cursor's Weight
};

// How a Phrase of plain words is walked in one partition: its words, in
// the order of their weight, of which the first `light` are read and the
// rest looked up.
struct PhrasePlan {
  enum : uint8_t { kUnmade, kSuits, kNotWords, kNever } state = kUnmade;
  uint8_t m = 0, light = 0;
  uint16_t word[PXE_NEAR_MAX];
  uint8_t order[PXE_NEAR_MAX];
};

struct Ctx {
  _GsvRec* gsv;
  const PxeProg* p;
  EvPart* part;
  std::vector<WordCur> w;
  uint32_t doc = 0;
  bool near_scores = false;
  PxeHlSource* hl = nullptr;  // highlighting: positions come from the table
  std::vector<int> hl_id;     // the source's id per word entry
  std::vector<uint32_t> starts, want;  // a phrase's candidate starts, and where a word must be
  std::vector<uint8_t> found;
  std::vector<PhrasePlan> plans;  // by cell, made on a phrase's first document
};

// Highlighting: a word's instances of the one document in the source.
const uint32_t* hl_positions(Ctx& c, uint16_t wi, uint32_t* n) {
  WordCur& wc = c.w[wi];
  if (!wc.opened) {
    wc.opened = true;
    const PxeWord& w = c.p->words[wi];
    c.hl_id[wi] = c.hl->Lookup(c.p->pool.c_str() + w.text, w.op, w.arg, w.zone, &wc.pos, &wc.n);
    wc.exhausted = c.hl_id[wi] < 0 || !wc.n;
  }
  *n = wc.exhausted ? 0 : wc.n;
  return wc.pos;
}

// --- Words --------------------------------------------------------------------

WordCur& open_word(Ctx& c, uint16_t wi) {
  WordCur& wc = c.w[wi];
  if (!wc.opened) {
    wc.opened = true;
    const PxeWord& w = c.p->words[wi];
    c.part->posting_opens++;
    wc.cur =
        c.part->postings->OpenIn(c.part->words, c.p->pool.c_str() + w.text, w.op, w.arg, w.zone);
    wc.exhausted = !wc.cur;
    if (wc.cur) wc.at = wc.cur->Seek(0), wc.weight = wc.cur->Weight();
  }
  return wc;
}

// The word's first document at or after d (EV_NO_DOC past the end), asked
// of the cursor only when it stands before d. A cursor that stands past d
// answers with its own document: it was sent there by the conjunction of
// its cell, which has shown that nothing it holds matches before it (a
// cursor is its cell's alone, see PxeWordCell).
inline uint32_t seek_word(WordCur& wc, uint32_t d) {
  if (wc.at < d) wc.at = wc.cur->Seek(d);
  return wc.at;
}

// The word's positions in the current document (n = 0 when absent).
const uint32_t* positions(Ctx& c, uint16_t wi, uint32_t* n) {
  if (c.hl) return hl_positions(c, wi, n);
  WordCur& wc = open_word(c, wi);
  *n = 0;
  if (wc.exhausted) return nullptr;
  if (wc.doc != c.doc) {
    wc.n = 0;
    wc.pos = nullptr;
    uint32_t at = seek_word(wc, c.doc);
    wc.doc = c.doc;
    if (at == EV_NO_DOC || at >= c.part->docs) wc.exhausted = true;
    if (at == c.doc) wc.pos = wc.cur->Positions(at, &wc.n);
  }
  *n = wc.n;
  return wc.pos;
}

// Sets found[k] for each of the ascending want[0..n) that word `wi` has
// in the current document, its positions read only as far as they must
// be: false when it has none there.
bool mark_word(Ctx& c, uint16_t wi, const uint32_t* want, uint32_t n, uint8_t* found) {
  WordCur& wc = open_word(c, wi);
  if (wc.exhausted) return false;
  if (wc.doc == c.doc) {  // read already
    if (!wc.n) return false;
    EvCursor::EvMarkIn(wc.pos, wc.n, want, n, found);
    return true;
  }
  uint32_t at = seek_word(wc, c.doc);
  if (at == EV_NO_DOC || at >= c.part->docs) {
    wc.exhausted = true;
    return false;
  }
  if (at != c.doc) return false;
  wc.cur->Mark(at, want, n, found);
  return true;
}

// The first document at or after d that holds word `wi`.
inline uint32_t next_word_doc(Ctx& c, uint16_t wi, uint32_t d) {
  WordCur& wc = open_word(c, wi);
  if (wc.exhausted) return EV_NO_DOC;
  uint32_t at = seek_word(wc, d);
  return at >= c.part->docs ? EV_NO_DOC : at;
}

// The first document at or after d where the cell can match.
uint32_t next_doc(Ctx& c, uint16_t cell, uint32_t d) {
  const PxeCell& k = c.p->cells[cell];
  if (k.word) return next_word_doc(c, k.word, d);
  if ((k.op & OP_ROW) == TPOP_ANY || (k.op & OP_ROW) == TPOP_OR) {
    uint32_t best = EV_NO_DOC;
    for (uint16_t ch = k.child; ch; ch = c.p->cells[ch].next)
      best = std::min(best, next_doc(c, ch, d));
    return best;
  }
  // Every child must be there: leap to the furthest child's next document
  // until all of them stand on one, so the positions of documents that lack
  // a word are never read.
  uint32_t best = d;
  for (bool moved = true; moved;) {
    moved = false;
    for (uint16_t ch = k.child; ch; ch = c.p->cells[ch].next) {
      uint16_t wi = c.p->cells[ch].word;
      uint32_t n = wi ? next_word_doc(c, wi, best) : next_doc(c, ch, best);
      if (n == EV_NO_DOC) return EV_NO_DOC;
      if (n > best) best = n, moved = true;
    }
  }
  return best;
}

int track_cell(Ctx& c, uint16_t cell, int mode, Win w, Hit* h);

int track_word(Ctx& c, const PxeCell& k, int mode, Win w, Hit* h) {
  uint32_t n;
  const uint32_t* p = positions(c, k.word, &n);
  if (!n) return 0;
  const uint32_t* e = p + n;
  const uint32_t* f = std::lower_bound(p, e, w.lo);
  if (f == e || *f > w.hi) return 0;
  if ((mode & M_EXACT) && *f != w.lo) return 0;
  h->start = h->end = *f;
  if ((mode & M_MARK) && c.hl && !c.p->words[k.word].zone) {  // zone ranges are not marked
    const uint32_t* l = (mode & (M_FIRST | M_EXACT)) ? f + 1 : std::upper_bound(f, e, w.hi);
    for (const uint32_t* q = f; q < l; q++) c.hl->Mark(c.hl_id[k.word], uint32_t(q - p));
  }
  if (!(mode & M_COUNT) || (mode & M_EXACT)) return 1;
  return static_cast<int>(std::upper_bound(f, e, w.hi) - f);
}

// Highlighting: marks the children of a matching unit `u` (all their
// instances there; with Order each child's first one after the previous).
void mark_unit(Ctx& c, const PxeCell& k, int mode, Win u) {
  bool order = k.op & OP_ORDER;
  uint32_t lo = u.lo;
  for (uint16_t ch = k.child; ch; ch = c.p->cells[ch].next) {
    Hit x;
    int sub = M_MARK | (mode & M_PLAIN) | (order ? M_FIRST : 0);
    if (lo > u.hi || !track_cell(c, ch, sub, {lo, u.hi}, &x)) break;
    if (order) lo = x.end + 1;
  }
}

// Highlighting: marks a chain of matches that begin at the given starts.
void mark_chain(Ctx& c, const uint16_t* kids, const Hit* hits, uint32_t m, int mode, Win w) {
  for (uint32_t i = 0; i < m; i++) {
    Hit x;
    track_cell(c, kids[i], M_MARK | M_FIRST | M_EXACT | (mode & M_PLAIN), {hits[i].start, w.hi},
               &x);
  }
}

// The unit around position q: the sentence or paragraph, or a distance
// with plain positions, or the whole window.
Win unit_of(uint32_t q, uint32_t mask, uint32_t dist, int mode) {
  if (mode & M_PLAIN) {
    if (!dist) return {0, kAll};
    return {q > dist ? q - dist : 0, q + dist};
  }
  return {q & mask, q | ~mask};
}

// Whether a Near whose span is not held to one sentence stands at or under
// the cell.
bool reaches_far_near(const PxeProg* p, uint16_t cell) {
  const PxeCell& k = p->cells[cell];
  if (k.word) return false;
  if ((k.op & OP_ROW) == TPOP_NEAR && (k.arg == 0 || k.arg > 5)) return true;
  for (uint16_t ch = k.child; ch; ch = p->cells[ch].next)
    if (reaches_far_near(p, ch)) return true;
  return false;
}

// All, Paragraph, Sentence and short Near: every child inside one unit.
// The first child places the unit. A Near there is asked for its match
// that begins first (its closest may lie in a later unit) and must match
// inside the unit itself (its span may reach past it).
int track_aux(Ctx& c, const PxeCell& k, int mode, Win w, uint32_t mask, uint32_t dist, Hit* h) {
  bool order = k.op & OP_ORDER;
  bool far = reaches_far_near(c.p, k.child);
  int sub = M_FIRST | (mode & M_PLAIN) | (far ? M_EARLY : 0);
  int total = 0;
  uint32_t lo = w.lo;
  while (lo <= w.hi) {
    Hit first;
    if (!track_cell(c, k.child, sub, {lo, w.hi}, &first)) break;
    Win u = unit_of(first.start, mask, dist, mode);
    u.lo = std::max(u.lo, w.lo);
    u.hi = std::min(u.hi, w.hi);
    if (far && !track_cell(c, k.child, sub, u, &first)) {
      uint32_t next = (mode & M_PLAIN) && dist ? first.start + 1 : u.hi + 1;
      if (next <= lo || u.hi == kAll) break;
      lo = next;
      continue;
    }
    Hit prev = first, got = first;
    bool ok = true;
    int count = 1;
    for (uint16_t ch = c.p->cells[k.child].next; ch && ok; ch = c.p->cells[ch].next) {
      Win cw = u;
      if (order) cw.lo = std::max(cw.lo, prev.end + 1);
      Hit x;
      int r = cw.lo <= cw.hi ? track_cell(c, ch, M_FIRST | (mode & M_PLAIN), cw, &x) : 0;
      if (!r) {
        ok = false;
        break;
      }
      count += r;
      prev = x;
      got.start = std::min(got.start, x.start);
      got.end = std::max(got.end, x.end);
    }
    if (ok) {
      if (!total) *h = got;
      total += (mode & M_COUNT) ? count : 1;
      if (mode & M_MARK) mark_unit(c, k, mode, u);
      if (mode & M_FIRST) break;
    }
    uint32_t next = (mode & M_PLAIN) && dist ? first.start + 1 : u.hi + 1;
    if (next <= lo || u.hi == kAll) break;
    lo = next;
  }
  return total;
}

bool words_only(const Ctx& c, const uint16_t* kids, uint32_t m);

// The plan of Phrase cell `cell` in this partition, made on first use: a
// word many times the size of the smallest (a common one) is looked up
// rather than read.
const PhrasePlan& phrase_plan(Ctx& c, uint16_t cell) {
  constexpr uint64_t kLookedUp = 4;  // a word this many times the smallest is looked up
  if (c.plans.size() <= cell) c.plans.resize(c.p->cells.size());
  PhrasePlan& pl = c.plans[cell];
  if (pl.state != PhrasePlan::kUnmade) return pl;
  pl.state = PhrasePlan::kNotWords;
  for (uint16_t ch = c.p->cells[cell].child; ch; ch = c.p->cells[ch].next) {
    const PxeCell& kc = c.p->cells[ch];
    if (pl.m == PXE_NEAR_MAX || !kc.word || c.p->words[kc.word].zone) return pl;
    pl.word[pl.m++] = kc.word;
  }
  if (!pl.m) return pl;
  pl.state = PhrasePlan::kSuits;
  for (uint8_t i = 0; i < pl.m; i++) {
    const WordCur& wc = open_word(c, pl.word[i]);
    if (wc.exhausted) pl.state = PhrasePlan::kNever;
    uint8_t j = i;
    for (; j && c.w[pl.word[pl.order[j - 1]]].weight > wc.weight; j--)
      pl.order[j] = pl.order[j - 1];
    pl.order[j] = i;
  }
  uint64_t least = c.w[pl.word[pl.order[0]]].weight;
  uint64_t light = least > UINT64_MAX / kLookedUp ? UINT64_MAX : least * kLookedUp;
  while (pl.light < pl.m && c.w[pl.word[pl.order[pl.light]]].weight <= light) pl.light++;
  return pl;
}

// A Phrase of plain words whose words are all read: each instance of the
// first word from w.lo, with the next words found by walking their
// position arrays forward (what tracking each from the position after the
// previous finds).
int phrase_walk(Ctx& c, const PhrasePlan& pl, int mode, Win w, Hit* h) {
  const uint32_t m = pl.m;
  const uint32_t* at[PXE_NEAR_MAX];
  const uint32_t* begin[PXE_NEAR_MAX];
  const uint32_t* end[PXE_NEAR_MAX];
  for (uint32_t i = 0; i < m; i++) {
    uint32_t n = 0;
    begin[i] = at[i] = positions(c, pl.word[i], &n);
    end[i] = begin[i] + n;
    if (!n) return 0;
  }
  int total = 0;
  for (const uint32_t* f = std::lower_bound(begin[0], end[0], w.lo); f != end[0] && *f <= w.hi;) {
    uint32_t last = *f;
    bool ok = true;
    for (uint32_t i = 1; i < m && ok; i++) {
      uint32_t want = last + 1;
      if (want > w.hi) {
        ok = false;
        break;
      }
      if (want == 0) at[i] = begin[i];  // wrapped: look from the start again
      at[i] = std::lower_bound(at[i], end[i], want);
      ok = at[i] != end[i] && *at[i] == want;
      last = want;
    }
    if (ok) {
      if (!total) *h = {*f, last};
      total++;
      if (mode & M_FIRST) break;
    }
    uint32_t start = *f;
    while (f != end[0] && *f <= start) f++;  // the next instance after it
  }
  return total;
}

// A Phrase of plain words, nothing marked and no exact start asked: the
// starts where word i stands at start + i for every i (positions wrap as
// uint32_t), each inside the window with the phrase's end. With a common
// word among them, the others are read and the starts come from the one
// with the fewest positions in the document; the common words are looked
// up at the starts left only, so that each is read only as far as they
// ask. -1 when the phrase does not suit.
int phrase_words(Ctx& c, uint16_t cell, int mode, Win w, Hit* h) {
  const PhrasePlan& pl = phrase_plan(c, cell);
  if (pl.state == PhrasePlan::kNotWords) return -1;
  if (pl.state == PhrasePlan::kNever) return 0;
  if (pl.light == pl.m) return phrase_walk(c, pl, mode, w, h);
  const uint32_t m = pl.m, span = m - 1;
  uint32_t piv = 0, n = UINT32_MAX;
  const uint32_t* p = nullptr;
  for (uint32_t r = 0; r < pl.light; r++) {
    uint32_t i = pl.order[r], ni = 0;
    const uint32_t* q = positions(c, pl.word[i], &ni);
    if (!ni) return 0;
    if (ni < n) piv = i, n = ni, p = q;
  }
  const bool whole = w.lo == 0 && w.hi == kAll;
  auto fits = [&](uint32_t st) {
    if (st < w.lo || st > w.hi) return false;
    if (st <= UINT32_MAX - span) return st + span <= w.hi;
    for (uint32_t i = 1; i < m; i++)
      if (uint32_t(st + i) > w.hi) return false;
    return true;
  };
  // The starts, ascending: those of positions below piv wrap to the top.
  std::vector<uint32_t>& st = c.starts;
  if (st.size() < n) st.resize(n);
  size_t ns = 0, wrapped = 0;
  for (uint32_t x = 0; x < n; x++) {
    uint32_t s = p[x] - piv;
    bool f = whole || fits(s);
    st[ns] = s;
    ns += f;
    wrapped += f && p[x] < piv;
  }
  std::rotate(st.begin(), st.begin() + wrapped, st.begin() + ns);
  ns = size_t(std::unique(st.begin(), st.begin() + ns) - st.begin());
  for (uint32_t r = 0; r < m && ns; r++) {
    uint32_t i = pl.order[r];
    if (i == piv) continue;
    if (c.want.size() < ns) c.want.resize(ns), c.found.resize(ns);
    std::fill(c.found.begin(), c.found.begin() + ns, 0);
    size_t t = ns;  // from t on, start + i wraps (an ascending run of its own)
    for (size_t x = 0; x < ns; x++) {
      c.want[x] = st[x] + i;
      if (t == ns && st[x] > UINT32_MAX - i) t = x;
    }
    if (!mark_word(c, pl.word[i], c.want.data(), uint32_t(t), c.found.data())) return 0;
    if (t < ns &&
        !mark_word(c, pl.word[i], c.want.data() + t, uint32_t(ns - t), c.found.data() + t))
      return 0;
    size_t kept = 0;
    for (size_t x = 0; x < ns; x++) {
      st[kept] = st[x];
      kept += c.found[x];
    }
    ns = kept;
  }
  if (!ns) return 0;
  *h = {st[0], st[0] + span};
  return (mode & M_FIRST) ? 1 : static_cast<int>(ns);
}

int track_phrs(Ctx& c, uint16_t cell, const PxeCell& k, int mode, Win w, Hit* h) {
  if (!(mode & (M_MARK | M_EXACT)) && !c.hl) {
    int r = phrase_words(c, cell, mode, w, h);
    if (r >= 0) return r;
  }
  int total = 0;
  uint32_t lo = w.lo;
  int sub = (mode & M_PLAIN) | M_FIRST;
  std::vector<uint16_t> kids;
  std::vector<Hit> chain;
  while (lo <= w.hi) {
    Hit first;
    if (!track_cell(c, k.child, sub | (mode & M_EXACT), {lo, w.hi}, &first)) break;
    Hit prev = first;
    bool ok = true;
    if (mode & M_MARK) kids.assign(1, k.child), chain.assign(1, first);
    for (uint16_t ch = c.p->cells[k.child].next; ch; ch = c.p->cells[ch].next) {
      Hit x;
      if (prev.end + 1 > w.hi || !track_cell(c, ch, sub | M_EXACT, {prev.end + 1, w.hi}, &x)) {
        ok = false;
        break;
      }
      prev = x;
      if (mode & M_MARK) kids.push_back(ch), chain.push_back(x);
    }
    if (ok) {
      if (!total) *h = {first.start, prev.end};
      total++;
      if (mode & M_MARK) mark_chain(c, kids.data(), chain.data(), uint32_t(kids.size()), mode, w);
      if (mode & (M_FIRST | M_EXACT)) break;
    } else if (mode & M_EXACT) {
      break;
    }
    lo = first.start + 1;
  }
  return total;
}

int track_any(Ctx& c, const PxeCell& k, int mode, Win w, Hit* h) {
  int total = 0;
  bool have = false;
  for (uint16_t ch = k.child; ch; ch = c.p->cells[ch].next) {
    Hit x;
    int r = track_cell(c, ch, mode, w, &x);
    if (!r) continue;
    total += r;
    if (!have || x.start < h->start) *h = x, have = true;
  }
  return (mode & M_FIRST) && total ? 1 : total;
}

// Whether every child is a plain word (no zone), so that their positions
// can be walked in step directly.
bool words_only(const Ctx& c, const uint16_t* kids, uint32_t m) {
  for (uint32_t i = 0; i < m; i++) {
    const PxeCell& k = c.p->cells[kids[i]];
    if (!k.word || c.p->words[k.word].zone) return false;
  }
  return true;
}

// The unordered smallest span of word children inside `w`, walking their
// position arrays in step (what tracking each child again from its last
// instance finds): false when a child has no instance there. M is the
// number of children when known at compile time (two, the usual Near),
// else 0 and `m` says.
template <uint32_t M>
bool near_span(Ctx& c, const uint16_t* kids, uint32_t m, Win w, uint32_t* best, Hit* bh) {
  if (M) m = M;
  const uint32_t* at[PXE_NEAR_MAX];
  const uint32_t* end[PXE_NEAR_MAX];
  for (uint32_t i = 0; i < m; i++) {
    uint32_t n = 0;
    const uint32_t* p = positions(c, c.p->cells[kids[i]].word, &n);
    if (!n) return false;
    end[i] = p + n;
    at[i] = w.lo ? std::lower_bound(p, end[i], w.lo) : p;
    if (at[i] == end[i] || *at[i] > w.hi) return false;
  }
  if constexpr (M == 2) {  // the same walk with both cursors in registers
    const uint32_t *a = at[0], *ae = end[0], *b = at[1], *be = end[1];
    if (w.hi != kAll) {  // the arrays end at the window's end
      ae = std::upper_bound(a, ae, w.hi);
      be = std::upper_bound(b, be, w.hi);
    }
    uint32_t top = *best;
    // The lower one steps by one instance (a repeated position gives the
    // same span again, never a smaller one), without a branch on which.
    // A lower one at the window's end has the other there too: span 0.
    for (;;) {
      uint32_t va = *a, vb = *b;
      bool low_b = vb < va;
      uint32_t lo_v = low_b ? vb : va, hi_v = low_b ? va : vb;
      if (hi_v - lo_v < top) top = hi_v - lo_v, *bh = {lo_v, hi_v};
      if (top == 0) break;
      a += !low_b;
      b += low_b;
      if (a == ae || b == be) break;
    }
    *best = top;
    return true;
  }
  for (;;) {
    uint32_t lo_i = 0, hi_v = *at[0];
    for (uint32_t i = 1; i < m; i++) {
      if (*at[i] < *at[lo_i]) lo_i = i;
      hi_v = std::max(hi_v, *at[i]);
    }
    uint32_t lo_v = *at[lo_i];
    if (hi_v - lo_v < *best) *best = hi_v - lo_v, *bh = {lo_v, hi_v};
    if (*best == 0 || lo_v >= w.hi) break;
    const uint32_t*& q = at[lo_i];
    while (q != end[lo_i] && *q <= lo_v) q++;
    if (q == end[lo_i] || *q > w.hi) break;
  }
  return true;
}

// The distance from position lo to position hi (hi >= lo) that nearness
// scores: with structured positions the paragraphs apart, else the
// sentences apart, else the words apart, each in its own bits. (The packed
// difference borrows: the last word of one paragraph and the first of the
// next would be 255 sentences apart.)
inline uint32_t near_distance(uint32_t lo, uint32_t hi, int mode) {
  if (mode & M_PLAIN) return hi - lo;
  if (uint32_t paras = (hi >> 16) - (lo >> 16)) return paras << 16;
  if (uint32_t sents = ((hi >> 8) & 0xFF) - ((lo >> 8) & 0xFF)) return sents << 8;
  return hi - lo;
}

// Smallest span over the children's instances: one instance per child,
// advancing the earliest each step.
int track_near(Ctx& c, const PxeCell& k, int mode, Win w, Hit* h) {
  uint32_t n = k.arg;
  if (mode & M_MARK) {
    int r = track_aux(c, k, mode, w, kSentMask, n ? n : 250, h);
    if (r) return r;
  }
  if (n >= 1 && n <= 5) {
    int r = track_aux(c, k, mode | M_FIRST, w, kSentMask, n, h);
    return r ? (c.near_scores ? 100 : r) : 0;
  }
  uint16_t kids[PXE_NEAR_MAX];
  uint32_t at[PXE_NEAR_MAX];
  uint32_t m = 0;
  for (uint16_t ch = k.child; ch && m < PXE_NEAR_MAX; ch = c.p->cells[ch].next) kids[m++] = ch;
  if (m < 2) return 0;
  bool order = k.op & OP_ORDER;
  int sub = M_FIRST | (mode & M_PLAIN);
  uint32_t best = kAll;
  Hit bh{0, 0};
  Hit marks[PXE_NEAR_MAX];  // highlighting: each child's instance of the best span
  // Asked for the match that begins first: the first span the walk meets
  // that is near enough (the walk's lowest start only grows).
  bool early = mode & M_EARLY;
  auto near_enough = [&](uint32_t lo_v, uint32_t span) {
    return (!n || span <= n) &&
           EvUtlNear(near_distance(lo_v, lo_v + span, mode), static_cast<int>(m), mode & M_PLAIN);
  };
  if (order) {
    // Each start of the first child, then each child after the previous.
    for (uint32_t lo = w.lo; lo <= w.hi;) {
      Hit x, prev, got[PXE_NEAR_MAX];
      if (!track_cell(c, kids[0], sub, {lo, w.hi}, &x)) break;
      prev = got[0] = x;
      bool ok = true;
      for (uint32_t i = 1; i < m && ok; i++) {
        Hit y;
        ok = prev.end + 1 <= w.hi && track_cell(c, kids[i], sub, {prev.end + 1, w.hi}, &y);
        if (ok) prev = got[i] = y;
      }
      if (!ok) break;
      if (early && near_enough(x.start, prev.start - x.start)) {
        best = prev.start - x.start, bh = {x.start, prev.end};
        break;
      }
      if (!early && prev.start - x.start < best) {
        best = prev.start - x.start, bh = {x.start, prev.end};
        std::copy(got, got + m, marks);
      }
      lo = x.start + 1;
    }
  } else if (!early && !(mode & M_MARK) && !c.hl && words_only(c, kids, m)) {
    bool any =
        m == 2 ? near_span<2>(c, kids, m, w, &best, &bh) : near_span<0>(c, kids, m, w, &best, &bh);
    if (!any) return 0;
  } else {
    Hit hs[PXE_NEAR_MAX];
    for (uint32_t i = 0; i < m; i++) {
      if (!track_cell(c, kids[i], sub, w, &hs[i])) return 0;
      at[i] = hs[i].start;
    }
    for (;;) {
      uint32_t lo_i = 0, hi_v = at[0];
      for (uint32_t i = 1; i < m; i++) {
        if (at[i] < at[lo_i]) lo_i = i;
        hi_v = std::max(hi_v, at[i]);
      }
      if (early && near_enough(at[lo_i], hi_v - at[lo_i])) {
        best = hi_v - at[lo_i], bh = {at[lo_i], hi_v};
        break;
      }
      if (!early && hi_v - at[lo_i] < best) {
        best = hi_v - at[lo_i], bh = {at[lo_i], hi_v};
        std::copy(hs, hs + m, marks);
      }
      if (best == 0 || at[lo_i] >= w.hi) break;
      Hit y;
      if (!track_cell(c, kids[lo_i], sub, {at[lo_i] + 1, w.hi}, &y)) break;
      at[lo_i] = y.start;
      hs[lo_i] = y;
    }
  }
  if (best == kAll || (n && best > n)) return 0;
  // A span too far for any nearness is no match, whether scores are
  // wanted or not: the match pass and the score pass agree.
  int score = EvUtlNear(near_distance(bh.start, bh.start + best, mode), static_cast<int>(m),
                        mode & M_PLAIN);
  if (!score) return 0;
  *h = bh;
  if (mode & M_MARK) mark_chain(c, kids, marks, m, mode, w);
  return c.near_scores ? score : static_cast<int>(m);
}

// In: the zone word's ranges, and the content inside each.
int track_zone(Ctx& c, const PxeCell& k, int mode, Win w, Hit* h) {
  const PxeCell& zone = c.p->cells[k.child];
  uint16_t content = zone.next;
  if (!zone.word || !content) return 0;
  uint32_t n;
  const uint32_t* z = positions(c, zone.word, &n);
  int total = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    Win u{std::max(z[i], w.lo), std::min(z[i + 1], w.hi)};
    if (u.lo > u.hi) continue;
    Hit x;
    int r = track_cell(c, content, mode, u, &x);
    if (!r) continue;
    if (!total) *h = x;
    total += r;
    if (mode & M_FIRST) break;
  }
  return total;
}

int track_cell(Ctx& c, uint16_t cell, int mode, Win w, Hit* h) {
  if (!cell) return 0;
  const PxeCell& k = c.p->cells[cell];
  if (k.word) return track_word(c, k, mode, w, h);
  switch (k.op & OP_ROW) {
    case TPOP_ALL:
      if (c.hl) return track_any(c, k, mode, w, h);  // highlighting: All marks as Any
      return track_aux(c, k, mode, w, 0, 0, h);
    case TPOP_PARAGRAPH:
      return track_aux(c, k, mode, w, kParaMask, kParaDist, h);
    case TPOP_SENTENCE:
      return track_aux(c, k, mode, w, kSentMask, kSentDist, h);
    case TPOP_PHRASE:
      return track_phrs(c, cell, k, mode, w, h);
    case TPOP_NEAR:
      return track_near(c, k, mode, w, h);
    case TPOP_IN:
      return track_zone(c, k, mode, w, h);
    default:
      return track_any(c, k, mode, w, h);
  }
}

uint16_t phrase_len(const PxeProg* p, uint16_t cell) {
  const PxeCell& k = p->cells[cell];
  if (k.word) return 1;
  uint32_t row = k.op & OP_ROW, len = 0;
  for (uint16_t ch = k.child; ch; ch = p->cells[ch].next) {
    uint32_t l = phrase_len(p, ch);
    len = row == TPOP_PHRASE ? len + l : std::max(len, l);
  }
  return static_cast<uint16_t>(std::min<uint32_t>(len ? len : 1, 0xFFFF));
}

bool room(_GsvRec* gsv, size_t n) {
  if (n < 0xFFFF) return true;
  MSG_message(gsv, MC_ERROR, MN_EV_NOMEM);
  return false;
}

}  // namespace

// Every word cell has a word entry, and with it a cursor, of its own, even
// where the same word stands in another cell: the branches of an Any each
// leap their cursors to their own next documents, and a cursor shared by
// two of them would be asked for a document behind where the other left it
// (opened again each time: a walk from the record's start per document).
uint16_t PxeWordCell(_GsvRec* gsv, PxeProg* p, uint16_t op, uint32_t arg, const char* text,
                     bool zone) {
  if (!room(gsv, p->words.size())) return 0;
  uint16_t wi = static_cast<uint16_t>(p->words.size());
  p->words.push_back({static_cast<uint32_t>(p->pool.size()), op, arg, zone});
  p->pool.append(text).push_back('\0');
  if (!room(gsv, p->cells.size())) return 0;
  p->cells.push_back({op, 1, 0, 0, wi});
  return static_cast<uint16_t>(p->cells.size() - 1);
}

uint16_t PxeOpCell(_GsvRec* gsv, PxeProg* p, uint16_t op, uint16_t arg,
                   const std::vector<uint16_t>& children) {
  if ((op & OP_ROW) == TPOP_NEAR && children.size() > PXE_NEAR_MAX) {
    MSG_message(gsv, MC_ERROR, MN_EV_NEAR_CHILDREN, "Near", static_cast<long>(PXE_NEAR_MAX),
                static_cast<long>(children.size()));
    return 0;
  }
  if (!room(gsv, p->cells.size())) return 0;
  uint16_t id = static_cast<uint16_t>(p->cells.size());
  p->cells.push_back({op, arg, 0, children.empty() ? uint16_t(0) : children[0], 0});
  for (size_t i = 0; i + 1 < children.size(); i++) p->cells[children[i]].next = children[i + 1];
  if ((op & OP_ROW) == TPOP_PHRASE) p->cells[id].arg = phrase_len(p, id);
  return id;
}

void EvPxeFree(PxeProg* p) { delete p; }

EvProgNode* EvPxeNode(_GsvRec*, PxeProg* p) {
  EvProgNode* n = new EvProgNode;
  n->op = p->cells[p->root].op;
  n->ev_type = EV_TYPE_POSITIONAL;
  n->cand_mode = EV_CAND_EVIDENCE;
  n->kind = p;
  return n;
}

namespace {

using Found = EvWordCache::Positional;

inline bool in_cand(const unsigned char* cand, uint32_t d) {
  return !cand || ((cand[d >> 3] >> (d & 7)) & 1);
}

// A document's score byte from its tracking result `r` (0 when none).
unsigned char score_byte(const EvProgNode* node, const EvPart* part, uint32_t d, int r) {
  if (r <= 0) return 0;
  if (node->op == TPOP_NEAR) return static_cast<unsigned char>(r);
  if (node->op & OP_MANY)
    return static_cast<unsigned char>(
        EvUtlDensity(static_cast<uint32_t>(r), part->sizes, part->sizes_unknown, d));
  return 100;
}

// One walk over the candidates: every document where the root matches,
// with the byte the score pass gives it (tracked again only where the
// score's mode differs from the match's).
void walk(Ctx& c, const EvProgNode* node, const unsigned char* cand, Found* out) {
  const PxeProg* p = c.p;
  EvPart* part = c.part;
  int plain = part->postings->PlainPositions() ? M_PLAIN : 0;
  int match_mode = M_FIRST | plain;
  int score_mode = ((node->op & OP_MANY) ? M_COUNT : M_FIRST) | plain;
  bool near = node->op == TPOP_NEAR;
  bool again = near || score_mode != match_mode;
  // A Near of at most kNearScored words scores every span it matches above
  // 0, so its scoring track alone tells the match.
  uint16_t span = p->cells[p->root].arg;
  bool once = near && score_mode == match_mode && span >= 1 && span <= kNearScored;
  c.near_scores = once;
  for (uint32_t d = 0; d < part->docs;) {
    d = std::max(d, next_doc(c, p->root, d));
    if (d >= part->docs) break;
    if (!in_cand(cand, d)) {
      d++;
      continue;
    }
    c.doc = d;
    Hit h;
    int r = track_cell(c, p->root, match_mode, {0, kAll}, &h);
    if (r > 0) {
      if (again && !once) {
        c.near_scores = near;
        r = track_cell(c, p->root, score_mode, {0, kAll}, &h);
        c.near_scores = false;
      }
      out->docs.push_back(static_cast<uint16_t>(d));
      out->bytes.push_back(score_byte(node, part, d, r));
    }
    d++;
  }
}

// Whether a walk over `f`'s candidates saw every candidate of `cand`.
bool covers(const Found& f, const unsigned char* cand, uint32_t bitlen) {
  if (f.all) return true;
  if (!cand) return false;
  for (uint32_t b = 0; b < bitlen; b++)
    if (cand[b] & static_cast<unsigned char>(~f.cand[b])) return false;
  return true;
}

// The request answered from a walk: what the pass of its form would find.
void serve(const Found& f, EvRequest* req) {
  bool bytes = req->form == EV_FORM_BYTES;
  EvPart* part = req->part;
  for (size_t i = 0; i < f.docs.size(); i++) {
    uint32_t d = f.docs[i];
    if (!in_cand(req->cand, d) || (bytes && !f.bytes[i])) continue;
    if (bytes)
      req->result[d] = f.bytes[i];
    else
      req->result[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
    if (part->evidence) part->evidence->Add(d);
  }
}

// Evaluation over every candidate, walking the positions for this pass.
void walk_pass(Ctx& c, const EvProgNode* node, EvRequest* req) {
  const PxeProg* p = c.p;
  EvPart* part = req->part;
  bool bytes = req->form == EV_FORM_BYTES;
  bool many = node->op & OP_MANY;
  c.near_scores = bytes && node->op == TPOP_NEAR;
  int mode = (bytes && many) ? M_COUNT : M_FIRST;
  if (part->postings->PlainPositions()) mode |= M_PLAIN;
  const unsigned char* cand = req->save ? nullptr : req->cand;
  for (uint32_t d = 0; d < part->docs;) {
    d = std::max(d, next_doc(c, p->root, d));
    if (d >= part->docs) break;
    if (!in_cand(cand, d)) {
      d++;
      continue;
    }
    c.doc = d;
    Hit h;
    int r = track_cell(c, p->root, mode, {0, kAll}, &h);
    if (r > 0) {
      if (!bytes)
        req->result[d >> 3] |= static_cast<unsigned char>(1u << (d & 7));
      else
        req->result[d] = score_byte(node, part, d, r);
      if (part->evidence) part->evidence->Add(d);
    }
    d++;
  }
}

}  // namespace

// Within a search (the partition's word cache given), the walk is kept by
// node: the score pass over the matches is served from the match pass's
// walk instead of reading the positions again.
int EvPxeAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  const PxeProg* p = static_cast<const PxeProg*>(node->kind);
  EvPart* part = req->part;
  req->started = true;
  if (!part->postings || !p->root) return 0;
  Ctx c{gsv, p, part, std::vector<WordCur>(p->words.size()), 0, false, nullptr, {}, {}, {}, {}, {}};
  struct Close {
    Ctx& c;
    ~Close() {
      for (WordCur& wc : c.w) delete wc.cur;
    }
  } close{c};
  if (!part->words || req->save) {
    walk_pass(c, node, req);
    return 0;
  }
  auto it = part->words->positional.find(node);
  if (it == part->words->positional.end() || !covers(it->second, req->cand, part->BitLen())) {
    Found f;
    f.all = !req->cand;
    if (req->cand) f.cand.assign(req->cand, req->cand + part->BitLen());
    walk(c, node, req->cand, &f);
    it = part->words->positional.insert_or_assign(node, std::move(f)).first;
  }
  serve(it->second, req);
  return 0;
}

int EvPxeHL(_GsvRec* gsv, EvProgNode* node, PxeHlSource* src, bool plain) {
  const PxeProg* p = static_cast<const PxeProg*>(node->kind);
  if (!p || !p->root || !src) return 0;
  EvPart part;
  part.docs = 1;
  Ctx c{gsv, p,     &part, std::vector<WordCur>(p->words.size()),
        0,   false, src,   std::vector<int>(p->words.size(), -1),
        {},  {},    {},    {}};
  Hit h;
  int r = track_cell(c, p->root, M_MARK | (plain ? M_PLAIN : 0), {0, kAll}, &h);
  for (WordCur& wc : c.w) wc.pos = nullptr;  // the source owns the positions
  return r;
}
