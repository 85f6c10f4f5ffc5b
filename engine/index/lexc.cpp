// Lexer construction: the lexer record, the expression parser (regular
// expressions to an NFA), the subset construction into the two automata,
// the compiled lexer file (save and checked load) and style files.
//
// NFA: a node has either a byte-set edge (to `t1`) or up to two empty
// edges (`t1`, `t2`, -1 = none). An empty edge of a node whose condition
// bit 0 is set (a "^") is followed only in the begin-of-line automaton.
// Accepting nodes carry their rule number (from 1; the lowest wins) and
// token code; bit 1 of the condition marks a rule that ended in "$".
//
// DFA: states are sets of NFA nodes (sorted ids), looked up per automaton;
// each state's transitions are the 256 moves merged into ranges. Bytes that
// no set tells apart share one move, and a move met before in the same
// automaton gives its state without its closure being worked out again. The
// begin-of-line automaton is built first; ids run on into the ordinary
// one. In memory each state also gets a dense 256-entry row (lexers of up
// to kDenseMax states) so matching is one load per byte.
//
// Invariants: a compiled or loaded lexer has valid ids only (every start
// and target below the state count); the rule parts are freed once the
// automata exist.
#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/lex_int.h"

namespace {

constexpr uint32_t kDenseMax = 8192;
constexpr size_t kMaxStates = 65535;
// Bound of the node sets of all states together (64 MB), so that a few
// lines of patterns cannot make one build take the machine's memory.
constexpr size_t kMaxSetNodes = size_t(1) << 24;
// Bound of the construction's work: the nodes its closures visit, its
// moves gather and its sets hash and compare, all together. Below the
// state and set bounds a few runs of "." can still make every state's set
// large and the work quadratic (tens of seconds for a 568-byte style); a
// style past this bound is refused as one past the state limit is. A
// lexer of 64,778 states from such a style takes 32.2 million steps; real
// styles take far fewer.
constexpr uint64_t kMaxWork = uint64_t(1) << 25;
constexpr int kMaxNest = 10;
// Groups ("(...)") nest at most this deep: the parser reads a group by
// recursion, and one value of a style file could nest thousands.
constexpr int kMaxDepth = 100;
constexpr int kMaxName = 255;

// ---- expression parser ----

struct Frag {
  int start, end;
};

class ExprParser {
 public:
  ExprParser(_GsvRec*, LexRec* lx, const char* text) : lx_(lx) {
    frames_.push_back({text, 0});
  }
  // Parses a whole rule; 0 or the message number.
  int rule(Frag* out, bool* dollar) {
    err_ = 0;
    *out = expression(true, dollar);
    if (!err_ && peek() != kEnd) err_ = MN_LEX_PAREN;
    return err_;
  }

 private:
  static constexpr int kEnd = -1;
  struct Frame {
    const char* text;
    size_t pos;
  };

  int peek() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.text[f.pos]) return static_cast<unsigned char>(f.text[f.pos]);
      if (frames_.size() == 1) return kEnd;
      frames_.pop_back();
    }
    return kEnd;
  }
  int get() {
    int c = peek();
    if (c != kEnd) ++frames_.back().pos;
    return c;
  }
  static int read_cb(void* arg) { return static_cast<ExprParser*>(arg)->get(); }

  int node() {
    lx_->nfa.emplace_back();
    return int(lx_->nfa.size()) - 1;
  }
  int set_node(const std::bitset<256>& set, int to) {
    int n = node();
    lx_->nfa[n].has_set = true;
    lx_->nfa[n].set = set;
    lx_->nfa[n].t1 = to;
    return n;
  }
  Frag empty() {
    int e = node();
    return {e, e};
  }
  Frag of_set(const std::bitset<256>& set) {
    int e = node();
    return {set_node(set, e), e};
  }
  void link(int from, int to) {
    NfaNode& n = lx_->nfa[from];
    if (n.t1 < 0)
      n.t1 = to;
    else
      n.t2 = to;
  }
  Frag concat(Frag a, Frag b) {
    link(a.end, b.start);
    return {a.start, b.end};
  }

  Frag fail(int code) {
    if (!err_) err_ = code;
    return empty();
  }

  Frag expression(bool top, bool* dollar) {
    Frag alt = term(top, dollar);
    while (!err_ && peek() == '|') {
      get();
      if (dollar && *dollar) return fail(MN_LEX_DOLLAR);
      Frag t = term(top, dollar);
      int s = node(), e = node();
      link(s, alt.start);
      link(s, t.start);
      link(alt.end, e);
      link(t.end, e);
      alt = {s, e};
    }
    return alt;
  }

  // factors up to "$", "|", ")" or the end
  Frag term(bool top, bool* dollar) {
    Frag f = empty();
    bool first = true;
    for (;;) {
      int c = peek();
      if (err_ || c == kEnd || c == '|' || c == ')') break;
      if (c == '$') {
        get();
        if (!top || first || *dollar) return fail(MN_LEX_DOLLAR);
        int p = peek();
        if (p != kEnd) return fail(MN_LEX_DOLLAR);
        *dollar = true;
        break;
      }
      if (c == '^') {
        get();
        if (!first) return fail(MN_LEX_CARET);
        int n = node();
        lx_->nfa[n].cond = kCondBol;
        f = concat(f, Frag{n, n});
        first = false;
        continue;
      }
      f = concat(f, factor());
      first = false;
    }
    return f;
  }

  Frag factor() {
    Frag f = item();
    for (int c = peek(); !err_ && (c == '*' || c == '+' || c == '?'); c = peek()) {
      get();
      int s = node(), e = node();
      link(s, f.start);
      link(f.end, e);
      if (c != '+') link(s, e);            // may be skipped
      if (c != '?') link(f.end, f.start);  // may repeat
      f = {s, e};
    }
    return f;
  }

  Frag literal_char(int c) {
    std::bitset<256> s;
    s.set(c);
    return of_set(s);
  }

  int escape() {
    int next = -2;
    int c = STR_backslash(read_cb, this, &next);
    if (next >= 0) {  // handed back: step back over it
      --frames_.back().pos;
    }
    if (c == 256) c = '\n';
    if (c < 0 || c > 255) return -1;
    return c;
  }

  Frag item() {
    int c = get();
    switch (c) {
      case kEnd:
        return fail(MN_LEX_BRACE);
      case '"': {
        Frag f = empty();
        for (;;) {
          int d = get();
          if (d == kEnd) return fail(MN_LEX_QUOTE);
          if (d == '"') return f;
          f = concat(f, literal_char(d));
        }
      }
      case '(': {
        if (depth_ >= kMaxDepth) return fail(MN_LEX_DEEP);
        ++depth_;
        Frag f = expression(false, nullptr);
        --depth_;
        if (err_) return f;
        if (get() != ')') return fail(MN_LEX_PAREN);
        return f;
      }
      case '.': {
        std::bitset<256> s;
        s.set();
        s.reset('\n');
        return of_set(s);
      }
      case '[':
        return char_set();
      case '^':
        return fail(MN_LEX_CARET);
      case '$':
        return fail(MN_LEX_DOLLAR);
      case '{':
        return reference();
      case '\\': {
        int e = escape();
        if (e < 0) return fail(MN_LEX_BRACE);
        return literal_char(e);
      }
      default:
        return literal_char(c);
    }
  }

  Frag char_set() {
    std::bitset<256> s;
    bool neg = false;
    if (peek() == '^') {
      get();
      neg = true;
    }
    bool any = false;
    for (;;) {
      int c = get();
      if (c == kEnd) return fail(MN_LEX_SET_OPEN);
      if (c == ']') break;
      if (c == '\\') {
        c = escape();
        if (c < 0) return fail(MN_LEX_SET_OPEN);
      }
      int last = c;
      if (peek() == '-') {
        get();
        int d = get();
        if (d == kEnd) return fail(MN_LEX_SET_OPEN);
        if (d == ']') {
          // "-" before "]": a control character's range ends at 31; after
          // any other character the "-" is one of the set ("[+-]"), where
          // a range to 31 would hold nothing
          if (c <= 31) {
            for (int x = c; x <= 31; ++x) s.set(x);
          } else {
            s.set(c);
            s.set('-');
          }
          any = true;
          break;
        }
        if (d == '\\') {
          d = escape();
          if (d < 0) return fail(MN_LEX_SET_OPEN);
        }
        last = d;
      }
      for (int x = c; x <= last; ++x) s.set(x);
      any = true;
    }
    if (!any) return fail(MN_LEX_SET_EMPTY);
    if (neg) s.flip();
    return of_set(s);
  }

  Frag reference() {
    std::string name;
    for (;;) {
      int c = get();
      if (c == kEnd) return fail(MN_LEX_BRACE);
      if (c == '}') break;
      if (name.size() >= size_t(kMaxName)) return fail(MN_LEX_BRACE);
      name.push_back(char(c));
    }
    for (const auto& d : lx_->defs)
      if (d.first == name) {
        if (frames_.size() > size_t(kMaxNest)) return fail(MN_LEX_NESTED);
        frames_.push_back({d.second.c_str(), 0});
        return empty();
      }
    if (!err_) {
      err_ = MN_LEX_UNDEFINED;
      bad_name_ = name;
    }
    return empty();
  }

 public:
  std::string bad_name_;

 private:
  LexRec* lx_;
  std::vector<Frame> frames_;
  int err_ = 0;
  int depth_ = 0;  // groups open
};

int report(_GsvRec* gsv, int code, const char* arg = "") {
  return MSG_message(gsv, MC_ERROR, code, arg);
}

// ---- subset construction ----

// Sets of node ids stored end to end in one array and found through an open
// hash table of their numbers, so that building even a lexer at the state
// limit allocates nothing per set.
class SetIndex {
 public:
  size_t count() const { return begin_.size() - 1; }
  const int* set(uint32_t i) const { return nodes_.data() + begin_[i]; }
  size_t size(uint32_t i) const { return begin_[i + 1] - begin_[i]; }
  size_t nodes() const { return nodes_.size(); }

  // Forgets every set.
  void clear() {
    nodes_.clear();
    begin_.assign(1, 0);
    clear_lookup();
  }
  // Keeps the sets, but finds only those added from now on.
  void clear_lookup() {
    slots_.assign(1024, 0);
    filled_ = 0;
  }

  // The number of the set p[0, n), or -1 and in `*slot` where to add it.
  long find(const int* p, size_t n, size_t* slot) const {
    size_t mask = slots_.size() - 1;
    size_t i = hash(p, n) & mask;
    for (; slots_[i]; i = (i + 1) & mask) {
      uint32_t id = slots_[i] - 1;
      if (size(id) == n && std::equal(p, p + n, set(id))) return id;
    }
    *slot = i;
    return -1;
  }
  // Adds the set p[0, n) at the slot `find` gave; its number.
  uint32_t add(const int* p, size_t n, size_t slot) {
    uint32_t id = uint32_t(count());
    slots_[slot] = id + 1;
    nodes_.insert(nodes_.end(), p, p + n);
    begin_.push_back(uint32_t(nodes_.size()));
    if (++filled_ * 2 > slots_.size()) grow();
    return id;
  }

 private:
  static uint64_t hash(const int* p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t i = 0; i < n; ++i) h = (h ^ uint32_t(p[i])) * 0x100000001B3ull;
    return h ^ (h >> 29);
  }

  void grow() {
    std::vector<uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (uint32_t v : old) {
      if (!v) continue;
      size_t i = hash(set(v - 1), size(v - 1)) & mask;
      while (slots_[i]) i = (i + 1) & mask;
      slots_[i] = v;
    }
  }

  std::vector<int> nodes_;
  std::vector<uint32_t> begin_{0};
  std::vector<uint32_t> slots_;  // set number + 1 (0: empty)
  size_t filled_ = 0;
};

// The states are the node sets of a SetIndex; a state's number is its id.
class Builder {
 public:
  Builder(LexRec* lx)
      : lx_(lx), mark_(lx->nfa.size(), 0) {
    classes();
    class_sets();
    states_.clear();
    tr_begin_.push_back(0);
  }

  // Builds one automaton from the NFA start in `mode`; its start id.
  bool build(int mode, uint32_t* start_id) {
    // A state is looked up only among the states of its own automaton.
    states_.clear_lookup();
    moves_.clear();
    move_state_.clear();
    int start = lx_->nfa_start;
    closure(&start, 1, mode);
    *start_id = add();
    for (size_t q = *start_id; q < count(); ++q) {
      if (count() > kMaxStates || states_.nodes() > kMaxSetNodes || overworked()) return false;
      moves(uint32_t(q), mode);
    }
    return !overworked();
  }
  bool overworked() const { return work_ > kMaxWork; }

  // Fills the lexer's state and transition lists.
  void finish() {
    size_t n = count();
    lx_->st.assign(n, LexState{});
    lx_->tr.assign(tr_.begin(), tr_.end());
    for (size_t i = 0; i < n; ++i) {
      uint16_t tok = LEX_NO_TOKEN, fl = 0;
      int best = 0;
      const int* set = states_.set(uint32_t(i));
      for (size_t k = 0; k < states_.size(uint32_t(i)); ++k) {
        const NfaNode& nd = lx_->nfa[set[k]];
        if (nd.rule && (!best || nd.rule < best)) {
          best = nd.rule;
          tok = nd.token;
          fl = (nd.cond & kCondDollar) ? LEX_STATE_EOL : 0;
        }
      }
      lx_->st[i].token = tok;
      lx_->st[i].flags = fl;
      lx_->st[i].ntrans = uint16_t(tr_begin_[i + 1] - tr_begin_[i]);
    }
  }

 private:
  size_t count() const { return states_.count(); }

  // The empty-edge closure of `seed` into `set_`, sorted.
  void closure(const int* seed, size_t n, int mode) {
    ++gen_;
    set_.clear();
    stack_.assign(seed, seed + n);
    while (!stack_.empty()) {
      int id = stack_.back();
      stack_.pop_back();
      ++work_;
      if (id < 0 || mark_[id] == gen_) continue;
      mark_[id] = gen_;
      set_.push_back(id);
      const NfaNode& nd = lx_->nfa[id];
      if (nd.has_set) continue;
      if ((nd.cond & kCondBol) && mode != 1) continue;
      stack_.push_back(nd.t1);
      stack_.push_back(nd.t2);
    }
    std::sort(set_.begin(), set_.end());
  }

  // The state of the node set in `set_`, added if it is new.
  uint32_t add() {
    work_ += set_.size();  // hashed, and compared with the sets it meets
    size_t slot;
    long id = states_.find(set_.data(), set_.size(), &slot);
    return id >= 0 ? uint32_t(id) : states_.add(set_.data(), set_.size(), slot);
  }

  // The state a move leads to. A move (its targets in node order) decides
  // its closure, so a move met before in this automaton gives its state
  // without working out the closure again. Moves are kept up to the same
  // bound as the states' sets; past it they are only no longer kept.
  uint32_t target(const std::vector<int>& move, int mode) {
    size_t slot;
    work_ += move.size();
    long m = moves_.find(move.data(), move.size(), &slot);
    if (m >= 0) return move_state_[size_t(m)];
    closure(move.data(), move.size(), mode);
    uint32_t id = add();
    if (moves_.nodes() + move.size() <= kMaxSetNodes) {
      moves_.add(move.data(), move.size(), slot);
      move_state_.push_back(id);
    }
    return id;
  }

  // Splits the bytes into classes that no edge of the NFA tells apart: two
  // bytes of a class move every set alike, so a state's move is worked out
  // once a class (at its lowest byte, so that new states are found in the
  // same order as byte by byte).
  void classes() {
    uint8_t next[256];
    int n = 1;
    for (const NfaNode& nd : lx_->nfa) {
      if (!nd.has_set) continue;
      int split[2][256];
      std::fill(&split[0][0], &split[0][0] + 2 * 256, -1);
      int m = 0;
      for (int c = 0; c < 256; ++c) {
        int& k = split[nd.set.test(c)][class_[c]];
        if (k < 0) k = m++;
        next[c] = uint8_t(k);
      }
      if (m == n) continue;  // this set splits no class
      std::copy(next, next + 256, class_);
      n = m;
    }
    nclasses_ = n;
  }

  // For every node with a byte set, the classes its set holds (a class
  // lies wholly inside or outside each set).
  void class_sets() {
    node_classes_.assign(lx_->nfa.size(), {});
    for (size_t i = 0; i < lx_->nfa.size(); ++i) {
      const NfaNode& nd = lx_->nfa[i];
      if (!nd.has_set) continue;
      for (int c = 0; c < 256; ++c)
        if (nd.set.test(c)) node_classes_[i].set(class_[c]);
    }
    class_moves_.resize(nclasses_);
  }

  void moves(uint32_t q, int mode) {
    // Per byte class, the targets of the state's set edges that hold it,
    // in the order of the state's nodes.
    for (std::vector<int>& m : class_moves_) m.clear();
    const int* set = states_.set(q);
    work_ += states_.size(q);
    for (size_t k = 0; k < states_.size(q); ++k) {
      const int id = set[k];
      const NfaNode& nd = lx_->nfa[id];
      if (!nd.has_set) continue;
      const std::bitset<256>& in = node_classes_[id];
      for (size_t c = in._Find_first(); c < in.size(); c = in._Find_next(c))
        class_moves_[c].push_back(nd.t1);
    }
    uint32_t to[256];
    uint32_t by_class[256];
    bool done[256] = {};
    for (int c = 0; c < 256; ++c) {
      const int k = class_[c];
      if (done[k]) {
        to[c] = by_class[k];
        continue;
      }
      done[k] = true;
      const std::vector<int>& move = class_moves_[k];
      if (move.empty()) {
        to[c] = by_class[k] = LEX_NO_TARGET;
        continue;
      }
      to[c] = by_class[k] = target(move, mode);
    }
    for (int c = 0; c < 256;) {
      if (to[c] == LEX_NO_TARGET) {
        ++c;
        continue;
      }
      int d = c;
      while (d + 1 < 256 && to[d + 1] == to[c]) ++d;
      tr_.push_back(LexTrans{uint8_t(c), uint8_t(d), to[c]});
      c = d + 1;
    }
    tr_begin_.push_back(uint32_t(tr_.size()));
  }

  LexRec* lx_;
  uint8_t class_[256] = {};
  SetIndex states_;                 // every state's node set
  SetIndex moves_;                  // the moves met in this automaton
  std::vector<uint32_t> move_state_;  // per move: the state it leads to
  std::vector<LexTrans> tr_;        // every state's ranges, in state order
  std::vector<uint32_t> tr_begin_;  // state i's ranges: tr_[tr_begin_[i], tr_begin_[i+1])
  int nclasses_ = 1;
  std::vector<std::bitset<256>> node_classes_;  // per node: the classes of its byte set
  std::vector<std::vector<int>> class_moves_;   // per class: the current state's move
  std::vector<int> set_, stack_;
  std::vector<uint32_t> mark_;
  uint32_t gen_ = 0;
  uint64_t work_ = 0;  // both automata together
};

void le16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void le32(std::vector<uint8_t>& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
uint32_t rd16(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (rd16(p + 2) << 16); }

}  // namespace

// ---- the record ----

void LexRecPublish(LexRec* lx) {
  lx->kind = LEX_KIND_VALID;
  lx->states = lx->st.data();
  lx->nstates = uint32_t(lx->st.size());
  size_t k = 0;
  for (LexState& s : lx->st) {
    s.trans = lx->tr.data() + k;
    k += s.ntrans;
  }
  lx->dense_rows.clear();
  if (lx->nstates <= kDenseMax) {
    lx->dense_rows.assign(size_t(lx->nstates) * 256, LEX_NO_TARGET);
    for (uint32_t i = 0; i < lx->nstates; ++i)
      for (uint16_t j = 0; j < lx->st[i].ntrans; ++j) {
        const LexTrans& t = lx->st[i].trans[j];
        for (int c = t.lo; c <= t.hi; ++c) lx->dense_rows[size_t(i) * 256 + c] = t.target;
      }
  }
  lx->dense = lx->dense_rows.empty() ? nullptr : lx->dense_rows.data();
  lx->rflags |= LEXR_COMPILED;
  lx->nfa.clear();
  lx->nfa.shrink_to_fit();
  lx->defs.clear();
}

LEX* LEX_create(_GsvRec* gsv) {
  auto* lx = new (std::nothrow) LexRec();
  if (!lx) report(gsv, MN_LEX_MEMORY);
  return lx;
}

void LEX_destroy(_GsvRec*, LEX* lex) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx || (lx->rflags & LEXR_SHARED)) return;
  delete lx;
}

int LEX_flags(const LEX* lex) { return lex ? static_cast<const LexRec*>(lex)->rflags : 0; }

void LEX_set_shared(LEX* lex, bool shared) {
  auto* lx = static_cast<LexRec*>(lex);
  if (shared)
    lx->rflags |= LEXR_SHARED;
  else
    lx->rflags &= uint8_t(~LEXR_SHARED);
}

int LEX_define(_GsvRec* gsv, LEX* lex, const char* name, const char* expr) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx || !name || !expr) return report(gsv, MN_LEX_NULL);
  if (lx->rflags & (LEXR_COMPILED | LEXR_HARDWIRED)) return report(gsv, MN_LEX_COMPILED);
  lx->defs.emplace_back(name, expr);
  return 0;
}

int LEX_token(_GsvRec* gsv, LEX* lex, const char* expr, int token) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx || !expr) return report(gsv, MN_LEX_NULL);
  if (lx->rflags & (LEXR_COMPILED | LEXR_HARDWIRED)) return report(gsv, MN_LEX_COMPILED);
  size_t mark = lx->nfa.size();
  ExprParser p(gsv, lx, expr);
  Frag f{};
  bool dollar = false;
  int rc = p.rule(&f, &dollar);
  if (rc) {
    lx->nfa.resize(mark);  // drop the half-built rule
    return report(gsv, rc, p.bad_name_.empty() ? expr : p.bad_name_.c_str());
  }
  int acc = int(lx->nfa.size());
  lx->nfa.emplace_back();
  if (dollar) {
    std::bitset<256> lf;
    lf.set('\n');
    lx->nfa.emplace_back();
    int edge = acc + 1;
    lx->nfa[edge].has_set = true;
    lx->nfa[edge].set = lf;
    lx->nfa[edge].t1 = acc;
    NfaNode& e = lx->nfa[f.end];
    (e.t1 < 0 ? e.t1 : e.t2) = edge;
    lx->nfa[acc].cond = kCondDollar;
  } else {
    NfaNode& e = lx->nfa[f.end];
    (e.t1 < 0 ? e.t1 : e.t2) = acc;
  }
  lx->nfa[acc].rule = ++lx->nrules;
  lx->nfa[acc].token = uint16_t(token);
  if (lx->nfa_start < 0) {
    lx->nfa_start = f.start;
  } else {
    lx->nfa.emplace_back();
    int s = int(lx->nfa.size()) - 1;
    lx->nfa[s].t1 = f.start;
    lx->nfa[s].t2 = lx->nfa_start;
    lx->nfa_start = s;
  }
  return 0;
}

int LEX_compile(_GsvRec* gsv, LEX* lex) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx) return report(gsv, MN_LEX_NULL);
  if (lx->rflags & (LEXR_COMPILED | LEXR_HARDWIRED)) return report(gsv, MN_LEX_COMPILED);
  if (lx->nfa_start < 0) return report(gsv, MN_LEX_NORULES);
  try {
    Builder b(lx);
    uint32_t bol = 0, start = 0;
    if (!b.build(1, &bol) || !b.build(0, &start)) {
      if (!b.overworked()) return report(gsv, MN_LEX_MEMORY);
      return report(gsv, MN_LEX_WORK, std::to_string(kMaxWork).c_str());
    }
    b.finish();
    lx->bol_start = bol;
    lx->start = start;
  } catch (const std::bad_alloc&) {
    return report(gsv, MN_LEX_MEMORY);
  }
  LexRecPublish(lx);
  LEX_reset(gsv, lx);
  return 0;
}

// ---- compiled lexer file ----

int LEX_save(_GsvRec* gsv, LEX* lex, const char* path) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx) return report(gsv, MN_LEX_NULL);
  if (!(lx->rflags & LEXR_COMPILED) || (lx->rflags & LEXR_HARDWIRED))
    return report(gsv, MN_LEX_INVALID);
  std::vector<uint8_t> b;
  le16(b, lx->nstates);
  le32(b, lx->bol_start);
  le32(b, lx->start);
  for (const LexState& s : lx->st) {
    b.push_back(uint8_t(s.flags));
    le16(b, s.token);
    le16(b, s.ntrans);
    for (uint16_t j = 0; j < s.ntrans; ++j) {
      b.push_back(s.trans[j].lo);
      b.push_back(s.trans[j].hi);
      le32(b, s.trans[j].target);
    }
  }
  const char* tmp = nullptr;
  uint32_t h = IO_gentmp_create(gsv, path, &tmp);
  if (!h || !tmp) return report(gsv, MN_LEX_FILE, path);
  std::string tmpname = tmp;
  bool ok = IO_write(gsv, h, b.data(), long(b.size())) == long(b.size());
  ok = IO_close(gsv, h) == 0 && ok;
  if (ok) ok = IO_rename(gsv, tmpname.c_str(), path) == 0;
  if (!ok) {
    IO_delete(gsv, tmpname.c_str(), 0);
    return report(gsv, MN_LEX_FILE, path);
  }
  return 0;
}

int LEX_load_bytes(_GsvRec* gsv, LEX* lex, const uint8_t* p, long size, const char* name) {
  auto* lx = static_cast<LexRec*>(lex);
  if (!lx) return report(gsv, MN_LEX_NULL);
  if (lx->rflags & LEXR_SHARED) return report(gsv, MN_LEX_SHARED);
  if (lx->rflags & LEXR_COMPILED) return report(gsv, MN_LEX_LOADED);
  if (size < 10) return report(gsv, MN_LEX_CORRUPT, name);
  uint32_t n = rd16(p), bol = rd32(p + 2), start = rd32(p + 6);
  if (n == 0 || bol >= n || start >= n) return report(gsv, MN_LEX_CORRUPT, name);
  std::vector<LexState> st(n);
  std::vector<LexTrans> tr;
  long off = 10;
  for (uint32_t i = 0; i < n; ++i) {
    if (off + 5 > size) return report(gsv, MN_LEX_CORRUPT, name);
    st[i].flags = p[off] & LEX_STATE_EOL;
    st[i].token = uint16_t(rd16(p + off + 1));
    st[i].ntrans = uint16_t(rd16(p + off + 3));
    off += 5;
    if (off + long(st[i].ntrans) * 6 > size) return report(gsv, MN_LEX_CORRUPT, name);
    for (uint16_t j = 0; j < st[i].ntrans; ++j, off += 6) {
      LexTrans t{p[off], p[off + 1], rd32(p + off + 2)};
      if (t.target >= n || t.lo > t.hi) return report(gsv, MN_LEX_CORRUPT, name);
      tr.push_back(t);
    }
  }
  lx->st = std::move(st);
  lx->tr = std::move(tr);
  lx->bol_start = bol;
  lx->start = start;
  lx->rflags &= uint8_t(~LEXR_HARDWIRED);
  LexRecPublish(lx);
  LEX_reset(gsv, lx);
  return 0;
}

int LEX_load(_GsvRec* gsv, LEX* lex, const char* path) {
  if (!lex) return report(gsv, MN_LEX_NULL);
  if (!path || !*path || !std::strcmp(path, "-")) return HWLEX_reset(gsv, lex);
  auto* lx = static_cast<LexRec*>(lex);
  if (lx->rflags & LEXR_SHARED) return report(gsv, MN_LEX_SHARED);
  if (lx->rflags & LEXR_COMPILED) return report(gsv, MN_LEX_LOADED);
  uint32_t h = IO_open(gsv, path, IO_MODE_READ | IO_MODE_QUIET);
  if (!h) return report(gsv, MN_LEX_FILE, path);
  long size = IO_filelength(gsv, h);
  std::vector<uint8_t> b(size > 0 ? size_t(size) : 0);
  long got = size > 0 ? IO_read(gsv, h, b.data(), size) : 0;
  IO_close(gsv, h);
  if (got != size) return report(gsv, MN_LEX_CORRUPT, path);
  return LEX_load_bytes(gsv, lex, b.data(), size, path);
}

// ---- style files ----

namespace {

struct TokName {
  const char* name;
  int code;
};
const TokName kTokens[] = {
    {"WORD", 303}, {"EOS", 302},   {"NEWLINE", 305}, {"EOP", 301},    {"PARA", 301},
    {"TAB", 307},  {"WHITE", 306}, {"PUNCT", 304},   {"MARKUP", 309},
};
const int kRequired[] = {303, 302, 301, 306};

int token_code(const char* name) {
  for (const TokName& t : kTokens)
    if (!strcasecmp(t.name, name)) return t.code;
  return -1;
}

CdbKw* top_keyword(CDB* cdb, _GsvRec* gsv, const char* name) {
  CdbKw* root = CDB_get_rootkw(gsv, cdb);
  if (!root) return nullptr;
  if (root->name && !strcasecmp(root->name, name)) return root;
  for (CdbKw* c = root->child; c; c = c->next)
    if (c->name && !strcasecmp(c->name, name)) return c;
  return nullptr;
}

}  // namespace

const char* token_name(_GsvRec*, int code) {
  for (const TokName& t : kTokens)
    if (t.code == code) return t.name;
  return nullptr;
}

CdbKw* LexCdbTop(_GsvRec* gsv, CDB* cdb, const char* name) { return top_keyword(cdb, gsv, name); }

int LEX_parse(_GsvRec* gsv, const char* path, LEX* lex) {
  CDB* cdb = nullptr;
  if (CDB_create(gsv, &cdb, path) != 0) return MSG_FAIL;
  int rc = CDB_read(gsv, cdb, path, MN_LEXS_SYNTAX, nullptr, 0);
  CdbKw* root = rc == 0 ? top_keyword(cdb, gsv, "lex") : nullptr;
  if (rc == 0 && !root) rc = report(gsv, MN_LEXS_REQUIRED, "lex");
  bool have[4] = {false, false, false, false};
  for (CdbKw* k = root ? root->child : nullptr; k && rc == 0; k = k->next) {
    if (k->flags & CDBKW_MODIFIER) continue;
    const char* a0 = k->nvals > 0 ? k->vals[0].raw : "";
    const char* a1 = k->nvals > 1 ? k->vals[1].raw : nullptr;
    if (!strcasecmp(k->name, "define")) {
      if (!a1 || LEX_define(gsv, lex, a0, a1) != 0) rc = report(gsv, MN_LEXS_DEFINE, a0);
    } else if (!strcasecmp(k->name, "token")) {
      int code = token_code(a0);
      if (code < 0)
        rc = report(gsv, MN_LEXS_TOKEN_NAME, a0);
      else if (!a1 || LEX_token(gsv, lex, a1, code) != 0)
        rc = report(gsv, MN_LEXS_TOKEN, a0);
      for (int i = 0; i < 4 && rc == 0; ++i)
        if (kRequired[i] == code) have[i] = true;
    }
  }
  for (int i = 0; i < 4 && rc == 0; ++i)
    if (!have[i]) rc = report(gsv, MN_LEXS_REQUIRED, token_name(gsv, kRequired[i]));
  CDB_destroy(gsv, cdb);
  return rc;
}

namespace {

// Modification time in nanoseconds; 0 (the oldest) for a missing file.
long long mtime_ns(const char* path) {
  struct stat st;
  if (IO_sys()->stat(path, &st) != 0) return 0;
  return IO_sys_ns(st.st_mtim);
}

int compile_style(_GsvRec* gsv, LEX* lex, const char* lexfile, const char* lxtfile, bool had_lxt) {
  auto* lx = static_cast<LexRec*>(lex);
  MSG_message(gsv, MC_INFO, had_lxt ? MN_LEXC_RECOMPILE : MN_LEXC_COMPILE);
  MSG_message(gsv, MC_INFO, MN_LEXC_STYLE, lexfile);
  lx->ClearRules();
  if (LEX_parse(gsv, lexfile, lex) != 0) return MSG_FAIL;
  MSG_message(gsv, MC_INFO, MN_LEXC_AUTOMATA);
  if (LEX_compile(gsv, lex) != 0) return MSG_FAIL;
  MSG_message(gsv, MC_INFO, MN_LEXC_SAVED, lxtfile);
  return LEX_save(gsv, lex, lxtfile) == 0 ? 0 : MSG_FAIL;
}

}  // namespace

int LEX_load_style(_GsvRec* gsv, LEX* lex, const char* style) {
  if (!lex) return report(gsv, MN_LEX_NULL), MSG_FAIL;
  if (!style || !*style) return HWLEX_reset(gsv, lex) == 0 ? 0 : MSG_FAIL;
  char lxt[IO_PATH_SIZE], lexf[IO_PATH_SIZE];
  if (std::strlen(style) >= sizeof lxt) return MSG_FAIL;
  std::strcpy(lxt, style);
  std::strcpy(lexf, style);
  if (IO_add_extension(gsv, lxt, "lxt", 1) < 0 || IO_add_extension(gsv, lexf, "lex", 1) < 0)
    return MSG_FAIL;
  long long t_lxt = mtime_ns(lxt), t_lex = mtime_ns(lexf);
  if (t_lxt && t_lxt > t_lex) {
    if (LEX_load(gsv, lex, lxt) == 0) return 0;
    if (!t_lex) return MSG_FAIL;
    // A damaged compiled file: compile its style again.
    MSG_message(gsv, MC_WARNING, MN_LEXC_BADLXT, lxt);
    static_cast<LexRec*>(lex)->Uncompile();
  }
  if (t_lex) return compile_style(gsv, lex, lexf, lxt, t_lxt != 0);
  return HWLEX_reset(gsv, lex) == 0 ? 0 : MSG_FAIL;
}
