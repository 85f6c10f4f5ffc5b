// Binding: a carda tree into evaluation nodes, one per carda node that is
// evaluated as a unit (see evprog.h).
//
// Accrual subtrees compile into a stack program (evacc.h) in post order:
// a child's weight is its link weight, or 50 under Accrue and 100
// elsewhere when the link has none; a negated link assembles its child at
// 100 and appends a negation with the link's weight. A carda reached a
// second time is read back from a register. Terms (non-accrual nodes, or
// accrual nodes with a stored index) are bound as nodes of their own: a
// term whose operator gives scores (result kind 8) is a score term, any
// other a bit term.
//
// Positional subtrees flatten into cells and words (evpxe.h): an Or is
// taken as Any. An expanding word operator (Thesaurus, Typo, Suggest) is
// expanded by its assist and the expansion bound in its place: inside a
// positional tree its cells are built and the expansion deleted at once;
// a word bound alone keeps its expansion with the node until it is
// unbound. The assist falls back to a Stem word when it has no data;
// should the expansion itself fail, the word is bound as Stem with the
// same modifiers. Either way the word carda is restamped (EvProgRestamp)
// so that a stored index of it follows the assist data.
//
// A Wildcard word with hyphen marks ("co[-]op", as the parser writes a
// hyphenated word when asked to) is bound the same way as the query of
// its variants, the word joined, apart and hyphenated ("coop,co op,co-op"):
// the indexer cuts words at hyphens, so the hyphenated text itself is
// never a word of the index. It is not restamped: it needs no assist.
//
// Failure unbinds everything bound so far; out of memory is -30592.
#include "engine/query/evbind.h"

#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/query/assist.h"
#include "engine/query/crd.h"
#include "engine/query/evacc.h"
#include "engine/query/evfld.h"
#include "engine/query/evpxe.h"
#include "engine/query/pqcarda.h"

namespace {

uint16_t acc_base(OpCode op) {
  switch (op & OP_ROW) {
    case TPOP_AND:
      return ACC_AND;
    case TPOP_OR:
      return ACC_OR;
    case TPOP_AVERAGE:
      return ACC_MEAN;
    case TPOP_ACCRUE:
      return ACC_ACCRUE;
    case TPOP_SUM:
      return ACC_SUM;
    case TPOP_PRODUCT:
      return ACC_PROD;
    case TPOP_COMPLEMENT:
      return ACC_COMPL;
    case TPOP_YESNO:
      return ACC_YESNO;
    default:
      return 0;
  }
}

bool is_expanding(OpCode op) {
  int row = op & OP_ROW;
  return row == TPOP_THESAURUS || row == TPOP_TYPO || row == TPOP_SUGGEST;
}

// The word operator actually evaluated: expansions fall back to Stem.
OpCode word_op(OpCode op) {
  return is_expanding(op) ? static_cast<OpCode>(TPOP_STEM | (op & OP_MODS)) : op;
}

// An expansion may name expanding words in its turn; those are expanded
// while they are bound inside it. The words being expanded on this thread,
// outermost first, bound that: a word already on its own path (an entry
// naming itself, or two naming each other) is not expanded again, a path
// goes no deeper than kExpandDepth, and one outermost word makes at most
// kExpandTotal expansions in all (entries that each name two others would
// double at every level). A word not expanded for these is bound as the
// word itself, as one the assist does not hold.
constexpr size_t kExpandDepth = 16;
constexpr long kExpandTotal = 1024;

struct ExpandPath {
  std::vector<std::pair<int, std::string>> words;  // operator row, word
  long made = 0;                                   // since the outermost began
};
thread_local ExpandPath t_expand_path;

// The assist's expansion of an expanding word carda while the scope lives
// (tree: 0 when not an expanding operator, no expansion, or one the path
// refuses); delete the tree with AssistFree inside the scope.
class ExpansionScope {
 public:
  ExpansionScope(_GsvRec* gsv, CrdTopHandle h, OpCode op) {
    if (!is_expanding(op)) return;
    ExpandPath& path = t_expand_path;
    if (path.words.empty()) path.made = 0;
    const char* w = CRD_sugar_text(gsv, h, CRDA_VALUE);
    std::string word = w ? w : "";
    int row = op & OP_ROW;
    if (path.words.size() >= kExpandDepth || path.made >= kExpandTotal) return;
    for (const auto& [r, on] : path.words)
      if (r == row && STR_stricmp(gsv, on.c_str(), word.c_str()) == 0) return;
    path.made++;
    if (AssistExpand(gsv, op, word.c_str(), CRD_sugar_int(gsv, h, CRDA_OPARG), &tree) < 0 ||
        !tree) {
      tree = 0;
      return;
    }
    path.words.emplace_back(row, std::move(word));
    pushed_ = true;
  }
  ~ExpansionScope() {
    if (pushed_) t_expand_path.words.pop_back();
  }
  ExpansionScope(const ExpansionScope&) = delete;
  ExpansionScope& operator=(const ExpansionScope&) = delete;

  CrdTopHandle tree = 0;

 private:
  bool pushed_ = false;
};

constexpr char kHyphenMark[] = "[-]";
constexpr size_t kHyphenMarkLen = 3;

// The variants of a text with hyphen marks, joined by commas: for A[-]B
// "AB,A B,A-B"; for A[-]B[-]C "ABC,AB C,A BC,A B C,A-B-C". Marks at the
// very start are dropped (the indexer keeps no hyphen before a word: the
// variant of "[-]mail" is "mail"); the first two others count and any
// further one is a hyphen. "" when the text has no mark.
std::string hyphen_variants(const std::string& text) {
  size_t from = 0;
  while (text.compare(from, kHyphenMarkLen, kHyphenMark) == 0) from += kHyphenMarkLen;
  std::vector<std::string> parts;
  size_t at = from;
  for (size_t m = text.find(kHyphenMark, from); m != std::string::npos && parts.size() < 2;
       m = text.find(kHyphenMark, at)) {
    parts.push_back(text.substr(at, m - at));
    at = m + kHyphenMarkLen;
  }
  if (parts.empty()) return from ? text.substr(from) : "";
  std::string rest = text.substr(at);
  for (size_t m = rest.find(kHyphenMark); m != std::string::npos; m = rest.find(kHyphenMark, m))
    rest.replace(m, kHyphenMarkLen, "-");
  parts.push_back(rest);
  size_t marks = parts.size() - 1;
  std::string out;
  for (unsigned apart = 0; apart < (1u << marks); apart++) {
    out += parts[0];
    for (size_t i = 1; i <= marks; i++) {
      if (apart & (1u << (marks - i))) out += ' ';
      out += parts[i];
    }
    out += ',';
  }
  out += parts[0];
  for (size_t i = 1; i <= marks; i++) out += "-" + parts[i];
  return out;
}

// The query of a hyphen wildcard's variants, in the default store (delete
// it with AssistFree), or 0: not such a word, or the variants do not parse.
CrdTopHandle hyphen_query(_GsvRec* gsv, CrdTopHandle h, OpCode op) {
  if ((op & OP_ROW) != TPOP_WILDCARD) return 0;
  const char* w = CRD_sugar_text(gsv, h, CRDA_VALUE);
  std::string text = hyphen_variants(w ? w : "");
  if (text.empty()) return 0;
  PqParserCfg cfg{};
  cfg.defleaf = (op & OP_CASE) ? OpCode(TPOP_WORD | OP_CASE) : OpCode(TPOP_STEM);
  cfg.defphrs = TPOP_PHRASE;
  cfg.defcomb = (op & OP_MANY) ? OpCode(TPOP_ANY | OP_MANY) : OpCode(TPOP_ANY);
  cfg.autowild = 1;
  cfg.force_oparg = CRD_sugar_int(gsv, h, CRDA_OPARG);
  CrdTopHandle tree = 0;
  if (PqStrToCarda(gsv, text.c_str(), &cfg, nullptr, &tree, nullptr) < 0) return 0;
  return tree;
}

constexpr int kStampShift = 5;
constexpr int kStampMask = 0x3FFF;
constexpr int kStampNone = 16384;  // not expanded, or no stamp known

struct Child {
  CrdTopHandle h;
  bool neg;
  int weight;  // 0..100, CRD_NO_WEIGHT
};

std::vector<Child> children(_GsvRec* gsv, CrdTopHandle h) {
  std::vector<Child> out;
  // A sound list holds at most CRD_MAX_LINKS links; a longer one runs in a
  // circle (the set refuses to open then; this bounds the walk anyway).
  CrdTopHandle l = CRD_nth_child(gsv, h, 0);
  for (int n = 0; l && n < CRD_MAX_LINKS; l = CRD_link_next(gsv, l), n++) {
    CrdLinkInfo info{0, CRD_NO_WEIGHT, 0};
    CRDlnk_getinfo(gsv, l, &info);
    out.push_back({CRD_link_child(gsv, l), info.negate != 0, info.weight});
  }
  return out;
}

int16_t xid_slot(_GsvRec* gsv, CrdTopHandle h) {
  return static_cast<int16_t>(CRD_sugar_int(gsv, h, CRDA_IID));
}

// The carda's entry in the stored index: its instance id when the id fits
// the slot (1..32767), else none. An id past 16 bits would name the slot
// of its low 16 bits, which may be another carda's id, and the stamp does
// not tell the two apart: such a carda is always evaluated.
int16_t stored_slot(_GsvRec* gsv, CrdTopHandle h) {
  int32_t iid = CRD_sugar_int(gsv, h, CRDA_IID);
  return iid >= 1 && iid <= INT16_MAX ? static_cast<int16_t>(iid) : 0;
}

bool is_term(_GsvRec* gsv, CrdTopHandle h) {
  OpCode op = CRD_op(gsv, h);
  return TpOp_evtype(op) != OPEV_ACCRUE || xid_slot(gsv, h) >= 1;
}

// --- Candidate mode ---------------------------------------------------------

const uint8_t kAndTab[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
const uint8_t kOrTab[3][3] = {{0, 1, 2}, {1, 1, 2}, {2, 2, 2}};

uint32_t acc_mul(uint32_t a, uint32_t b) { return (a * b * 2) >> 16; }

// The candidate state of a node (0 positive evidence: 0 wherever the
// evidence is not; 1 negated evidence: nonzero there; 2 either) and, in
// state 1, a bound below its score outside the evidence. A negation turns
// state 1 into state 0 only where that bound is above 0: scores shrink at
// each weight below 100 and in products and means, and one that reaches 0
// outside the evidence makes its negation score there.
struct Track {
  int state;
  uint32_t low;
};

// The bound of an accrual operator outside the evidence from its
// children's bounds (0 for a child in state 0), as the machine computes
// its score: the last child is A, the others are popped last first.
uint32_t low_of(int row, const std::vector<uint32_t>& v) {
  uint32_t a = v.back();
  size_t n = v.size();
  switch (row) {
    case TPOP_AND:
      for (uint32_t x : v) a = std::min(a, x);
      return a;
    case TPOP_OR:
      for (uint32_t x : v) a = std::max(a, x);
      return a;
    case TPOP_AVERAGE: {
      uint32_t sum = 0;
      for (uint32_t x : v) sum += x;
      return sum / static_cast<uint32_t>(n);
    }
    case TPOP_ACCRUE: {
      uint32_t p = EV_ONE - a;
      for (size_t i = n - 1; i-- > 0;)
        if (v[i]) p = acc_mul(EV_ONE - v[i], p);
      return EV_ONE - p;
    }
    case TPOP_SUM:
      for (size_t i = n - 1; i-- > 0;)
        if (a <= EV_ONE) a += v[i];
      return std::min(a, EV_ONE);
    case TPOP_PRODUCT:
      for (size_t i = n - 1; i-- > 0;)
        if (a) a = acc_mul(a, v[i]);
      return a;
    default:  // YesNo
      return a ? EV_ONE : 0;
  }
}

// `w` is the weight score of the link to the node: its own weight, or
// the negation's when the link is negated.
Track track_state(_GsvRec* gsv, CrdTopHandle h, bool neg, uint32_t w, int depth) {
  OpCode op = CRD_op(gsv, h);
  int ev = TpOp_evtype(op), row = op & OP_ROW;
  if (ev == OPEV_POSITION || ev == OPEV_WORD) return neg ? Track{1, w} : Track{0, 0};
  bool and_like = row == TPOP_AND || row == TPOP_PRODUCT;
  bool or_like = row == TPOP_OR || row == TPOP_ACCRUE || row == TPOP_AVERAGE || row == TPOP_SUM ||
                 row == TPOP_COMPLEMENT || row == TPOP_YESNO;
  if ((!and_like && !or_like) || depth > 2048) return {2, 0};
  bool accrue = row == TPOP_ACCRUE;
  int s = and_like ? 1 : 0;
  std::vector<uint32_t> lows;
  for (const Child& c : children(gsv, h)) {
    // A child linked with the weight 0 scores 0 in every document, negated
    // or not: it is nonzero nowhere, so never outside the evidence.
    int cw = c.weight == CRD_NO_WEIGHT ? (accrue ? 50 : 100) : c.weight;
    Track r = c.weight == 0
                  ? Track{0, 0}
                  : track_state(gsv, c.h, c.neg, static_cast<uint32_t>(CRD_weight_to_score(cw)),
                                depth + 1);
    s = and_like ? kAndTab[s][r.state] : kOrTab[s][r.state];
    lows.push_back(r.state == 1 ? r.low : 0);
    if ((and_like && r.state == 0) || (or_like && s == 2)) break;
  }
  if (s == 2) return {2, 0};
  uint32_t own = neg ? EV_ONE : w;  // a negated link weights its negation
  uint32_t low = 0;
  if (row == TPOP_COMPLEMENT) {
    // 1 - x is nonzero wherever the child scores below 1.0, not only
    // where it is 0: over negated evidence it may be nonzero or 0
    // anywhere. Over positive evidence it is 1.0 outside the evidence.
    if (s == 1) return {2, 0};
    low = own;
  } else if (s == 0) {
    return neg ? Track{1, w} : Track{0, 0};
  } else {
    low = lows.empty() ? 0 : acc_mul(low_of(row, lows), own);
    // A carda with a stored index is a score term of its own: its score
    // is read as a byte.
    if (depth > 0 && xid_slot(gsv, h) >= 1) {
      uint32_t b = (low_of(row, lows) * 200 + 32768) >> 16;
      low = b ? acc_mul(WTOS[std::min<uint32_t>(b, 100)], own) : 0;
    }
  }
  if (!neg) return {1, low};
  return low > 0 ? Track{0, 0} : Track{2, 0};
}

// --- Accrual ------------------------------------------------------------------

// Accrual levels a program can hold: each level that emits code takes at
// least three words, so a term deeper than this cannot fit in
// ACC_MAX_CODE words with the operators above it. Binding refuses deeper
// trees (and the terms of their own programs below) as too long instead
// of walking them; the walk is recursive.
constexpr int kMaxNest = static_cast<int>(ACC_MAX_CODE - 1) / 3 - 1;

struct AccBinder {
  _GsvRec* gsv;
  const EvBindOpts* opts;
  AccProg* prog;
  AccAsm as;
  std::map<CrdTopHandle, int> reach;     // parents inside the subtree
  std::map<CrdTopHandle, uint16_t> reg;  // register of a shared node
  std::map<CrdTopHandle, uint16_t> tag;  // term tag of a bound term
  const char* name;
  CrdTopHandle root = 0;  // the carda being bound: never a term of itself

  // A node bound as a term of its own (a stored-index slot, or no accrual
  // operator), except the root: an indexed accrual carda is bound here.
  bool term(CrdTopHandle h) const { return h != root && is_term(gsv, h); }

  void count(CrdTopHandle h, int depth) {
    if (reach[h]++ || term(h) || depth > kMaxNest) return;
    for (const Child& c : children(gsv, h)) count(c.h, depth + 1);
  }

  // Emits the code of h at `depth` accrual levels below the root of the
  // search's tree; returns 1 when it emitted any, 0 when not, -2.
  int emit(CrdTopHandle h, uint16_t w, int depth) {
    if (depth > kMaxNest) {
      // Too long whatever lies below: refused before the walk runs out
      // of stack.
      long least = 3L * (depth + 1) + 1;
      MSG_message(gsv, MC_ERROR, MN_EV_TOO_LONG, name, least, static_cast<long>(ACC_MAX_CODE));
      return MSG_FAIL;
    }
    auto r = reg.find(h);
    if (r != reg.end()) {
      as.Load(r->second, w);
      return 1;
    }
    bool shared = reach[h] > 1 || (opts->mode == EV_BIND_EXPLAIN && !term(h));
    uint16_t own = shared ? EV_ONE : w;
    if (term(h)) {
      EvProgNode* n = nullptr;
      EvBindOpts sub = *opts;
      if (sub.mode == EV_BIND_PER_CHILD) sub.mode = EV_BIND_PLAIN;
      sub.depth = depth + 1;
      if (EvProgBind(gsv, &n, h, &sub) < 0) return MSG_FAIL;
      bool score = TpOp_evres(n->op) == 8;
      uint16_t i = as.Term(n, score, own);
      tag[h] = score ? static_cast<uint16_t>(ACC_TAG_SCORE | i) : i;
      (score ? prog->score_cardas : prog->bit_cardas).push_back(h);
    } else {
      OpCode op = CRD_op(gsv, h);
      uint16_t base = acc_base(op);
      if (!base) return MSG_FAIL;  // not an accrual operator: a caller fault
      bool accrue = (op & OP_ROW) == TPOP_ACCRUE;
      uint16_t n = 0;
      for (const Child& c : children(gsv, h)) {
        int cw = c.weight == CRD_NO_WEIGHT ? (accrue ? 50 : 100) : c.weight;
        uint16_t cs = static_cast<uint16_t>(CRD_weight_to_score(cw));
        int rc = emit(c.h, c.neg ? EV_ONE : cs, depth + 1);
        if (rc < 0) return rc;
        if (rc == 0) continue;
        if (c.neg) as.Negate(cs);
        n++;
      }
      if (!n) return 0;
      as.Op(base, n, own);
    }
    if (shared) {
      reg[h] = as.Store(w);
      prog->reg_cardas.push_back(h);
    }
    return 1;
  }

  // The OR groups under a root And: each unnegated child forms one.
  void groups(CrdTopHandle h) {
    for (const Child& c : children(gsv, h)) {
      if (c.neg) continue;
      OpCode op = CRD_op(gsv, c.h);
      int row = op & OP_ROW;
      if (!is_term(gsv, c.h) && row == TPOP_AND) {
        groups(c.h);
        continue;
      }
      std::vector<uint16_t> g;
      if (collect(c.h, &g) && !g.empty()) prog->groups.push_back(g);
    }
  }
  bool collect(CrdTopHandle h, std::vector<uint16_t>* g) {
    auto t = tag.find(h);
    if (term(h)) {
      if (t == tag.end()) return false;  // shared: read from a register
      g->push_back(t->second);
      return true;
    }
    int row = CRD_op(gsv, h) & OP_ROW;
    if (row != TPOP_OR && row != TPOP_ACCRUE) return false;
    for (const Child& c : children(gsv, h))
      if (c.neg || !collect(c.h, g)) return false;
    return true;
  }
};

int bind_accrual(_GsvRec* gsv, EvProgNode* node, CrdTopHandle h, const EvBindOpts* opts) {
  AccProg* prog = new (std::nothrow) AccProg;
  if (!prog) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  node->kind = prog;
  if (opts->mode == EV_BIND_EXPLAIN) prog->explain = opts->table;
  AccBinder b{gsv, opts, prog, AccAsm(prog), {}, {}, {}, CRD_hname(gsv, h, 1)};
  std::string name = b.name ? b.name : "";
  b.name = name.c_str();
  b.root = h;
  b.count(h, opts->depth);
  int rc = b.emit(h, EV_ONE, opts->depth);
  if (rc < 0) return rc;
  uint8_t outputs = 1;
  if (opts->mode == EV_BIND_PER_CHILD) outputs = static_cast<uint8_t>(CRD_ccount(gsv, h));
  if (b.as.Finish(gsv, b.name, outputs) < 0) return MSG_FAIL;
  if ((CRD_op(gsv, h) & OP_ROW) == TPOP_AND && xid_slot(gsv, h) < 1) b.groups(h);
  node->cand_mode =
      track_state(gsv, h, false, EV_ONE, 0).state == 0 ? EV_CAND_EVIDENCE : EV_CAND_ANY;
  return 0;
}

// --- Positional -----------------------------------------------------------------

uint16_t pxe_cell(_GsvRec* gsv, PxeProg* p, CrdTopHandle h, int depth) {
  OpCode op = CRD_op(gsv, h);
  if (depth > 1024) return 0;
  if (TpOp_evtype(op) == OPEV_WORD) {
    if (CrdTopHandle x = hyphen_query(gsv, h, op)) {
      uint16_t cell = pxe_cell(gsv, p, x, depth + 1);
      AssistFree(gsv, x);
      if (cell) return cell;
    }
    ExpansionScope x(gsv, h, op);
    if (x.tree) {
      uint16_t cell = pxe_cell(gsv, p, x.tree, depth + 1);
      AssistFree(gsv, x.tree);
      if (cell) {
        EvProgRestamp(gsv, h, op, true);
        return cell;
      }
    }
    if (is_expanding(op)) EvProgRestamp(gsv, h, op, false);
    const char* w = CRD_sugar_text(gsv, h, CRDA_VALUE);
    return PxeWordCell(gsv, p, word_op(op),
                       static_cast<uint32_t>(CRD_sugar_int(gsv, h, CRDA_OPARG)), w ? w : "");
  }
  if ((op & OP_ROW) == TPOP_OR) op = static_cast<OpCode>(TPOP_ANY | (op & OP_MODS));
  if (TpOp_evtype(op) != OPEV_POSITION) return 0;
  std::vector<uint16_t> kids;
  bool many = false;
  if ((op & OP_ROW) == TPOP_IN) {
    // One zone is its name; a list ("(TITLE, H1)", as printed and
    // stored) the alternatives "{TITLE,H1}" of a word pattern.
    const char* z = CRD_sugar_text(gsv, h, CRDA_VALUE);
    std::vector<std::string> names;
    std::string zones = z ? z : "";
    if (CRD_zonespec_dissect(z, &names) > 0) {
      zones = names[0];
      for (size_t i = 1; i < names.size(); i++) zones += "," + names[i];
      if (names.size() > 1) zones = "{" + zones + "}";
    }
    uint16_t zc = PxeWordCell(gsv, p, TPOP_WORD, 0, zones.c_str(), true);
    if (!zc) return 0;
    kids.push_back(zc);
  }
  for (const Child& c : children(gsv, h)) {
    uint16_t k = pxe_cell(gsv, p, c.h, depth + 1);
    if (!k) return 0;
    many |= (p->cells[k].op & OP_MANY) != 0;
    kids.push_back(k);
  }
  if ((op & OP_ROW) == TPOP_IN && many) op = static_cast<OpCode>(op | OP_MANY);
  long wide = CRD_sugar_int(gsv, h, CRDA_OPARG);
  if ((op & OP_ROW) == TPOP_NEAR && (wide < 0 || wide > TPOP_NEAR_MAX)) {
    // a window cut to 16 bits would find another window's documents
    MSG_message(gsv, MC_ERROR, MN_EV_NEAR_WINDOW, wide, TPOP_NEAR_MAX);
    return 0;
  }
  uint16_t arg = static_cast<uint16_t>(wide);
  return PxeOpCell(gsv, p, static_cast<uint16_t>(op), arg, kids);
}

int bind_positional(_GsvRec* gsv, EvProgNode* node, CrdTopHandle h) {
  PxeProg* p = new (std::nothrow) PxeProg;
  if (!p) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  node->kind = p;
  p->root = pxe_cell(gsv, p, h, 0);
  if (!p->root) return MSG_FAIL;
  node->op = p->cells[p->root].op;
  return 0;
}

}  // namespace

int EvProgBind(_GsvRec* gsv, EvProgNode** out, CrdTopHandle carda, const EvBindOpts* opts) {
  static const EvBindOpts plain{};
  if (!opts) opts = &plain;
  *out = nullptr;
  EvProgNode* n = new (std::nothrow) EvProgNode;
  if (!n) return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  OpCode op = CRD_op(gsv, carda);
  n->carda = reinterpret_cast<void*>(static_cast<uintptr_t>(carda));
  n->op = static_cast<uint16_t>(op);
  n->ev_type = static_cast<uint8_t>(TpOp_evtype(op));
  if ((op & OP_ROW) == TPOP_OR && opts->in_positional) n->ev_type = EV_TYPE_POSITIONAL;
  int rc = MSG_FAIL;
  bool restamped = false;
  int16_t stamp = 0;
  switch (n->ev_type) {
    case EV_TYPE_ACCRUAL:
      rc = bind_accrual(gsv, n, carda, opts);
      break;
    case EV_TYPE_POSITIONAL:
      rc = bind_positional(gsv, n, carda);
      break;
    case EV_TYPE_WORD: {
      // The word bound as the query x stands for (the node then owns x),
      // or false with x freed.
      auto bind_as = [&](CrdTopHandle x) {
        EvProgNode* bound = nullptr;
        if (EvProgBind(gsv, &bound, x, opts) != 0) {
          AssistFree(gsv, x);
          return false;
        }
        delete n;
        n = bound;
        n->expansion = x;
        n->carda = reinterpret_cast<void*>(static_cast<uintptr_t>(carda));
        return true;
      };
      if (CrdTopHandle x = hyphen_query(gsv, carda, op); x && bind_as(x)) {
        rc = 0;
        break;
      }
      bool expanded = false;
      {
        ExpansionScope x(gsv, carda, op);
        expanded = x.tree && bind_as(x.tree);
      }
      if (expanded) {
        stamp = EvProgRestamp(gsv, carda, op, true);
        restamped = true;
        rc = 0;
        break;
      }
      if (is_expanding(op)) {
        stamp = EvProgRestamp(gsv, carda, op, false);
        restamped = true;
      }
      const char* w = CRD_sugar_text(gsv, carda, CRDA_VALUE);
      std::string text = w ? w : "";
      EvProgNode* wn =
          EvWrdNode(gsv, static_cast<uint16_t>(word_op(op)),
                    static_cast<uint32_t>(CRD_sugar_int(gsv, carda, CRDA_OPARG)), text.c_str());
      delete n;
      n = wn;
      n->carda = reinterpret_cast<void*>(static_cast<uintptr_t>(carda));
      rc = 0;
      break;
    }
    case EV_TYPE_FIELD:
      rc = EvFldBind(gsv, n, carda);
      break;
    default:
      break;
  }
  if (rc < 0) {
    EvProgUnbind(gsv, n);
    return MSG_FAIL;
  }
  n->xid_slot = stored_slot(gsv, carda);
  n->xid_stamp = restamped ? stamp : static_cast<int16_t>(CRD_sugar_int(gsv, carda, CRDA_LEVEL));
  *out = n;
  return 0;
}

int16_t EvProgRestamp(_GsvRec* gsv, CrdTopHandle carda, OpCode op, bool expanded) {
  long known = expanded ? AssistStamp(gsv, op) : -1;
  int stamp = known >= 0 ? static_cast<int>((known >> kStampShift) & kStampMask) : kStampNone;
  if (!stamp) stamp = 1;
  int old = static_cast<int16_t>(CRD_sugar_int(gsv, carda, CRDA_LEVEL));
  if (old < 0) stamp = -stamp;
  CrdStore* store = old != stamp ? CRDi_resolve(gsv, carda) : nullptr;
  if (store && store->writable()) CRD_write_int(gsv, carda, CRDA_LEVEL, stamp);
  return static_cast<int16_t>(stamp);
}

int EvProgRebind(_GsvRec* gsv, EvProgNode* node, CrdTopHandle carda, const EvBindOpts* opts) {
  if (!node) return MSG_FAIL;
  EvProgNode* fresh = nullptr;
  if (EvProgBind(gsv, &fresh, carda, opts) < 0) return MSG_FAIL;
  std::swap(*node, *fresh);
  EvProgUnbind(gsv, fresh);  // the old program, in the fresh node's shell
  return 0;
}
