// Query text to carda trees (build_aux over the parse tree), automatic
// weights, canonical query text and word lists.
//
// Conversion runs children first, in order; each child is linked under its
// parent with the child's NOT and weight on the link.  Warnings drop the
// node (and only it); errors stop the whole conversion, after which every
// carda it made is deleted.  Cardas found by name (automatch, {name}) are
// linked, never copied or deleted.
#include "engine/query/pqcarda.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/config/pref.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"

namespace {

constexpr int kHyphenCap = 256;  // a hyphen wildcard stays below this
constexpr int kMaxBuildDepth = 1000;

CrdTopHandle DefaultResolver(_GsvRec* gsv, CrdStore* store, const char* name) {
  return store ? store->namemap(gsv, 2, name, 0) : 0;
}

PqCardaResolver g_resolver = DefaultResolver;

struct Conv {
  _GsvRec* gsv;
  PqParser* pq;
  const PqParserCfg* cfg;
  CrdStore* store;
  std::vector<CrdTopHandle> made;
  bool manyUsed = false;
  int depth = 0;
  bool zoneOverEvidence = false;  // an In holds an evidence operator
};

constexpr int kDropped = 1;  // a warning dropped the node

std::string leafText(const PqNode* n) { return std::string(n->text, (size_t)n->len); }

// The modifiers of a node on op; a modifier op does not take is warned
// about and skipped.
OpCode applyMods(Conv& x, OpCode op, bool cas, bool many, bool order) {
  const struct {
    bool on;
    uint32_t row;
  } mods[] = {{cas, TPOP_CASE}, {many, TPOP_MANY}, {order, TPOP_ORDER}};
  for (const auto& m : mods) {
    if (!m.on) continue;
    OpCode next = TpOp_modify(op, m.row, 1);
    if (next == op && !(op & TpOpDesc[m.row].modbit))
      MSG_message(x.gsv, MC_WARNING, MN_PQ_MOD_SKIPPED, TpOp_display_name(x.gsv, m.row),
                  TpOp_display_name(x.gsv, op & OP_ROW));
    op = next;
  }
  return op;
}

// Keeps a new carda for the clean-up of a failed conversion.
int track(Conv& x, int rc, const CrdTopHandle* h) {
  if (rc >= 0 && *h) x.made.push_back(*h);
  return rc;
}

CrdTopHandle resolve(Conv& x, const std::string& name) {
  const char* n = name.c_str();
  if (name.compare(0, 2, "..") == 0) n += 2;
  return *n ? g_resolver(x.gsv, x.store, n) : 0;
}

int build(Conv& x, const PqNode* n, OpCode parentOp, bool forcedCase, CrdTopHandle* out);

int filterCarda(Conv& x, OpCode op, const char* field, const std::string& value, bool cas,
                bool many, bool order, CrdTopHandle* out) {
  if (!field || !*field) field = x.cfg->deffield;
  if (!field || !*field) return MSG_message(x.gsv, MC_ERROR, MN_PQ_NO_FIELD, value.c_str());
  op = applyMods(x, op, cas || x.cfg->force_case, many, order);
  int rc = CRD_filter_create(x.gsv, x.store, nullptr, op, field, value.c_str(), out);
  return track(x, rc, out);
}

// The words the indexer makes of a query word: the hardwired lexer's
// rule (runs of letters and digits of the character set, a '.' between two
// of them staying inside), which cuts the documents of every collection
// without a lexer style of its own. The wildcard marks '*' and '?' stay in
// their words, and in a pattern '!' too (one character, as '?'); a pattern
// written with classes or alternatives is not cut.
std::vector<std::string> indexPieces(_GsvRec* gsv, const std::string& word, bool wildcard) {
  if (wildcard && word.find_first_of("[]{}\\") != std::string::npos) return {word};
  auto inWord = [&](size_t i) {
    unsigned char c = (unsigned char)word[i];
    return STR_isalnum(gsv, c) || c == '*' || c == '?' || (wildcard && c == '!');
  };
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < word.size()) {
    while (i < word.size() && !inWord(i)) i++;
    size_t a = i;
    while (i < word.size() && (inWord(i) || (word[i] == '.' && i > a && i + 1 < word.size() &&
                                             inWord(i + 1))))
      i++;
    if (i > a) pieces.push_back(word.substr(a, i - a));
  }
  return pieces;
}

int wordCarda(Conv& x, const PqNode* n, OpCode op, std::string word, bool forcedCase,
              CrdTopHandle* out) {
  bool cas = n->cas || forcedCase;
  if (cas && !(TpOpDesc[op & OP_ROW].accepts & OP_CASE)) op = TPOP_WORD | (op & OP_MANY);
  if (TpOp_isfilter(op)) return filterCarda(x, op, nullptr, word, cas, n->many, n->order, out);
  bool hyphenMarked = false;
  // A Wildcard word is a pattern as written (the printed form of a hyphen
  // wildcard among them): its hyphens are not marked again.
  bool pattern = (op & OP_ROW) == TPOP_WILDCARD;
  if (x.cfg->autohyphen && !pattern && word.find('-') != std::string::npos) {
    hyphenMarked = true;
    std::string marked;
    for (char c : word) marked += c == '-' ? std::string("[-]") : std::string(1, c);
    if (marked.size() < (size_t)kHyphenCap) word = marked;
    op = TPOP_WILDCARD | (op & OP_MODS);
  } else if (x.cfg->autowild && word.find_first_of("*?") != std::string::npos) {
    op = TPOP_WILDCARD | (op & OP_MODS);
  }
  if (!(op & OP_ROW)) {
    MSG_message(x.gsv, MC_WARNING, MN_PQ_NO_LEAFOP, word.c_str());
    return kDropped;
  }
  if (x.cfg->deffield && *x.cfg->deffield) {
    MSG_message(x.gsv, MC_WARNING, MN_PQ_DEFFIELD_OP, TpOp_display_name(x.gsv, op & OP_ROW));
    return kDropped;
  }
  uint32_t row = op & OP_ROW;
  if (x.cfg->force_case && (row == TPOP_WORD || row == TPOP_WILDCARD))
    op = TpOp_modify(op, TPOP_CASE, 1);
  op = applyMods(x, op, cas, n->many, n->order);
  std::vector<std::string> pieces;
  if (!hyphenMarked) pieces = indexPieces(x.gsv, word, row == TPOP_WILDCARD);
  if (pieces.empty() && !hyphenMarked) {
    MSG_message(x.gsv, MC_WARNING, MN_PQ_NO_LETTERS, word.c_str());
    return kDropped;
  }
  long arg = x.cfg->force_oparg ? x.cfg->force_oparg : n->oparg;
  if (pieces.size() <= 1) {
    if (!pieces.empty()) word = pieces[0];
    int rc = track(x, CRDtop_create(x.gsv, x.store, word.c_str(), op, out), out);
    if (rc >= 0 && arg) rc = CRD_write_int(x.gsv, *out, CRDA_OPARG, (int32_t)arg);
    return rc;
  }
  // Cut into several words: the phrase of them, as the documents hold it.
  OpCode phrase = (op & OP_MANY) ? TpOp_modify(TPOP_PHRASE, TPOP_MANY, 1) : OpCode{TPOP_PHRASE};
  int rc = track(x, CRDtop_create(x.gsv, x.store, nullptr, phrase, out), out);
  std::vector<CrdTopHandle> kids;
  for (size_t i = 0; rc >= 0 && i < pieces.size(); i++) {
    CrdTopHandle k = 0;
    rc = track(x, CRDtop_create(x.gsv, x.store, pieces[i].c_str(), op, &k), &k);
    if (rc >= 0 && arg) rc = CRD_write_int(x.gsv, k, CRDA_OPARG, (int32_t)arg);
    if (rc >= 0) kids.push_back(k);
  }
  for (size_t i = kids.size(); rc >= 0 && i-- > 0;) {
    CrdLinkInfo info{};
    info.weight = CRD_NO_WEIGHT;
    CrdTopHandle l = 0;
    rc = CRDlnk_create(x.gsv, &l, *out, kids[i], 0, &info);
  }
  return rc < 0 ? rc : 0;
}

int cardaRef(Conv& x, const PqNode* n, const std::string& name, OpCode parentOp,
             CrdTopHandle* out) {
  *out = resolve(x, name);
  if (*out) return 0;
  if (!x.cfg->autocreate) {
    MSG_message(x.gsv, MC_WARNING, MN_PQ_NO_CARDA, name.c_str());
    return kDropped;
  }
  OpCode op = parentOp && TpOp_iscarda(parentOp) ? parentOp & OP_ROW : OpCode{TPOP_ACCRUE};
  op = applyMods(x, op, n->cas, n->many, n->order);
  return track(x, CRDtop_create(x.gsv, x.store, name.c_str(), op, out), out);
}

int buildLeaf(Conv& x, const PqNode* n, OpCode parentOp, bool forcedCase, CrdTopHandle* out) {
  uint32_t row = n->op & OP_ROW;
  std::string word = leafText(n);
  bool defCarda = (x.cfg->defleaf & OP_ROW) == TPOP_CARDA;
  if (row == TPOP_CARDA || (row == TPOP_LEAF && defCarda))
    return cardaRef(x, n, word, parentOp, out);
  OpCode op = n->op;
  if (row == TPOP_LEAF) {
    if (x.cfg->automatch && (*out = resolve(x, word))) return 0;
    op = x.cfg->defleaf;
  }
  return wordCarda(x, n, op, word, forcedCase, out);
}

std::string zoneList(const PqNode* z) {
  if (z->kind == PQN_LEAF) return leafText(z);
  std::string s = "(";
  for (int i = 0; i < z->nkids; i++) {
    if (i) s += ", ";
    s += z->kids[i]->kind == PQN_LEAF ? leafText(z->kids[i]) : zoneList(z->kids[i]);
  }
  return s + ")";
}

// A zone (In) over an evidence operator, "(a Or b) In TITLE": the zone
// passes its context through, and holds each of the evidence operator's
// words and positional operators (Or(a In TITLE, b In TITLE)). The link is
// made as it stands and the tree is rewritten so once it is built
// (CRD_resolve_prec puts the zone round every carda below it that does not
// combine evidence).
bool zoneOverEvidence(OpCode parent, OpCode child) {
  return (parent & OP_ROW) == TPOP_IN && TpOp_isevaccrue(child);
}

int linkChild(Conv& x, CrdTopHandle parent, const PqNode* kid, CrdTopHandle child, int autoWeight) {
  OpCode pop = CRD_op(x.gsv, parent), cop = CRD_op(x.gsv, child);
  bool zoned = zoneOverEvidence(pop, cop);
  // Only an evidence operator weighs a negated child: a positional one
  // matches by the positions of its children, and a NOT on its link would
  // go unread (apple Near Not banana finding apple near banana).
  if (kid->negate && TpOp_isposition(pop))
    return MSG_message(x.gsv, MC_ERROR, MN_PQ_NEED_ACCRUE, CRD_hname(x.gsv, child, 1));
  if (!zoned && TpOp_valid_precedence(pop, cop) < 0)
    return MSG_message(x.gsv, MC_ERROR, MN_PQ_NEED_ACCRUE, CRD_hname(x.gsv, child, 1));
  CrdLinkInfo info{};
  info.negate = kid->negate;
  // a weight written in the query wins over the automatic one
  info.weight = (uint8_t)(kid->weight != PQ_NO_WEIGHT ? kid->weight : autoWeight);
  CrdTopHandle l = 0;
  if (!zoned) return CRDlnk_create(x.gsv, &l, parent, child, 0, &info);
  x.zoneOverEvidence = true;
  return CRDlnk_create_noprec(x.gsv, &l, parent, child, 0, &info);
}

int buildOp(Conv& x, const PqNode* n, OpCode parentOp, bool forcedCase, CrdTopHandle* out) {
  OpCode op = n->op;
  uint32_t row = op & OP_ROW;
  const PqNode* const* kids = n->kids;
  int nk = n->nkids;
  std::string zones;
  if (row == TPOP_COMB) {
    if (!(x.cfg->defcomb & OP_ROW)) {
      MSG_message(x.gsv, MC_WARNING, MN_PQ_NO_COMBOP);
      return kDropped;
    }
    op = x.cfg->defcomb;
  } else if (row == TPOP_PHRS) {
    std::string joined = PqPhraseToStr(x.pq, n, '-') ? PqPhraseToStr(x.pq, n, '-') : "";
    if (x.cfg->automatch && (*out = resolve(x, joined))) return 0;
    if (!(x.cfg->defphrs & OP_ROW)) {
      MSG_message(x.gsv, MC_WARNING, MN_PQ_NO_PHRSOP, joined.c_str());
      return kDropped;
    }
    op = x.cfg->defphrs;
    if (TpOp_isfilter(op)) {
      const char* spaced = PqPhraseToStr(x.pq, n, ' ');
      return filterCarda(x, op, nullptr, spaced ? spaced : "", n->cas, n->many, n->order, out);
    }
  } else if (row == TPOP_IN && nk == 2) {
    zones = zoneList(kids[0]);
    kids++;
    nk--;
  }
  row = op & OP_ROW;
  // A default field makes every word a value of that field: an operator of
  // word positions has nothing to work on, and goes like its words.
  if (TpOp_isposition(op) && x.cfg->deffield && *x.cfg->deffield) {
    MSG_message(x.gsv, MC_WARNING, MN_PQ_DEFFIELD_OP, TpOp_display_name(x.gsv, row));
    return kDropped;
  }
  if (TpOp_isunary(op) && nk > 1)
    return MSG_message(x.gsv, MC_ERROR, MN_PQ_UNARY_KIDS, TpOp_display_name(x.gsv, row));
  bool passCase = forcedCase;
  bool cas = n->cas, many = n->many, order = n->order || (x.cfg->force_order != 0);
  if (TpOp_isposition(op)) {
    passCase = passCase || n->cas;
    cas = false;
    if (x.cfg->force_many && !x.manyUsed) {
      many = true;
      x.manyUsed = true;
    }
    if (row == TPOP_ANY) order = false;
  } else {
    order = n->order;
  }
  op = applyMods(x, op, cas, many, order);
  int rc = row == TPOP_IN ? CRD_zone_create(x.gsv, x.store, op, zones.c_str(), out)
                          : CRDtop_create(x.gsv, x.store, nullptr, op, out);
  if (track(x, rc, out) < 0) return rc;
  if (n->oparg) rc = CRD_write_int(x.gsv, *out, CRDA_OPARG, (int32_t)n->oparg);
  int autoWeight = x.cfg->autoweight && row == TPOP_ACCRUE ? PqNodeAutoweight(nk) : CRD_NO_WEIGHT;
  // children in order; then linked last first, each at the head of the
  // list, so that a long list costs no walk along it
  std::vector<std::pair<const PqNode*, CrdTopHandle>> built;
  for (int i = 0; rc >= 0 && i < nk; i++) {
    CrdTopHandle child = 0;
    rc = build(x, kids[i], op, passCase, &child);
    if (rc == kDropped) {
      rc = 0;
      continue;
    }
    if (rc >= 0) built.emplace_back(kids[i], child);
  }
  // Every operand dropped (each with its warning): the operator has
  // nothing to work on and goes with them, so that a query left with
  // nothing is reported as empty rather than searched as an empty carda.
  if (rc >= 0 && nk > 0 && built.empty()) {
    if (!x.made.empty() && x.made.back() == *out) x.made.pop_back();
    CRDtop_delete(x.gsv, *out, 0);
    *out = 0;
    return kDropped;
  }
  for (size_t i = built.size(); rc >= 0 && i-- > 0;)
    rc = linkChild(x, *out, built[i].first, built[i].second, autoWeight);
  return rc < 0 ? rc : 0;
}

int build(Conv& x, const PqNode* n, OpCode parentOp, bool forcedCase, CrdTopHandle* out) {
  *out = 0;
  if (++x.depth > kMaxBuildDepth) return MSG_FAIL;
  int rc;
  if (n->kind == PQN_LEAF) {
    rc = buildLeaf(x, n, parentOp, forcedCase, out);
  } else if (n->kind == PQN_FILTER) {
    rc = filterCarda(x, n->op, n->field, n->text ? n->text : "", n->cas || forcedCase, n->many,
                     n->order, out);
  } else {
    rc = buildOp(x, n, parentOp, forcedCase, out);
  }
  x.depth--;
  return rc;
}

void undo(Conv& x) {
  for (size_t i = x.made.size(); i-- > 0;) {
    CrdTopHandle h = x.made[i];
    int32_t flags = 0;
    if (CRD_read_int(x.gsv, h, CRDA_FLAGS, &flags) >= 0 && !(flags & CRDF_DELETED))
      CRDtop_delete(x.gsv, h, 0);
  }
  x.made.clear();
}

}  // namespace

void PqSetCardaResolver(PqCardaResolver fn) { g_resolver = fn ? fn : DefaultResolver; }

int PqNodeAutoweight(int n) {
  static const int kWeightPos[46] = {0,  8,  9,  9,  9,  9,  10, 10, 10, 11, 11, 11, 12, 12, 12, 13,
                                     13, 14, 14, 15, 15, 16, 17, 17, 18, 19, 20, 21, 22, 23, 24, 26,
                                     27, 29, 31, 33, 36, 39, 42, 46, 51, 57, 64, 74, 86, 100};
  if (n >= 100) return 5;
  int k = 0;
  for (int i = 1; i < 46; i++) {
    k++;
    if (kWeightPos[i] > n) break;
  }
  return 51 - k;
}

int PqTreeToCarda(_GsvRec* gsv, PqParser* pq, CrdStore* store, CrdTopHandle* out,
                  PqFirstNode* first) {
  *out = 0;
  const PqNode* root = PqRoot(pq);
  if (!root) return MSG_FAIL;
  Conv x{gsv, pq, PqCfg(pq), store ? store : CRDi_deftrans(gsv), {}, false, 0};
  if (!x.store) return MSG_message(gsv, MC_ERROR, MN_CRD_NOSTORE, 0);
  CrdTopHandle h = 0;
  int rc = build(x, root, 0, false, &h);
  // The zones hold the query's words: a query of one field filter, which
  // a zone may not hold, stands as it is.
  if (rc >= 0 && rc != kDropped && x.cfg->zonespec && *x.cfg->zonespec &&
      !TpOp_isfilter(CRD_op(gsv, h))) {
    CrdTopHandle zone = 0;
    rc = track(x, CRD_zone_create(gsv, x.store, TPOP_IN, x.cfg->zonespec, &zone), &zone);
    CrdTopHandle l = 0;
    // The zone is positional and reads neither NOT nor a weight on its
    // link: the query's own NOT and weight go above the zone (first).
    CrdLinkInfo info{0, CRD_NO_WEIGHT, 0};
    if (rc >= 0 && zoneOverEvidence(TPOP_IN, CRD_op(gsv, h))) {
      x.zoneOverEvidence = true;
      rc = CRDlnk_create_noprec(gsv, &l, zone, h, -1, &info);
    } else if (rc >= 0) {
      rc = CRDlnk_create(gsv, &l, zone, h, -1, &info);
    }
    h = zone;
  }
  if (rc >= 0 && rc != kDropped && h && x.zoneOverEvidence) {
    CrdTopHandle fixed = 0;
    int r = CRD_resolve_prec(gsv, x.store, h, &fixed);
    if (r < 0) {
      rc = r;
    } else if (r == 1) {
      CRD_delete_unnamed(gsv, h);  // the rewritten copy replaces it
      h = fixed;
    }
  }
  if (rc < 0) {
    undo(x);
    return rc;
  }
  if (rc == kDropped || !h) return kDropped;
  int weight = root->weight == PQ_NO_WEIGHT ? CRD_NO_WEIGHT : root->weight;
  if (first) {
    first->negate = root->negate;
    first->weight = weight;
  } else if (root->negate) {
    // No caller to put the query's own NOT on a link ("Not draft" as a
    // search's filter text): it goes on the one link of a nameless And
    // over the query, rather than being lost and the query inverted.
    CrdTopHandle wrap = 0, l = 0;
    CrdLinkInfo info{1, (uint8_t)weight, 0};
    rc = CRDtop_create(gsv, x.store, nullptr, TPOP_AND, &wrap);
    if (rc >= 0) rc = CRDlnk_create(gsv, &l, wrap, h, -1, &info);
    if (rc < 0) {
      if (wrap) CRDtop_delete(gsv, wrap, 0);
      CRD_delete_unnamed(gsv, h);
      return rc;
    }
    h = wrap;
  }
  *out = h;
  return 0;
}

int PqStrToCarda(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, CrdStore* store,
                 CrdTopHandle* out, PqFirstNode* first) {
  *out = 0;
  const char* t = text ? text : "";
  while (*t && STR_isspace(gsv, (unsigned char)*t)) t++;
  if (!*t) return MSG_message(gsv, MC_ERROR, MN_PQ_EMPTY);
  std::string shown(text, strnlen(text, 80));
  PqParser* pq = nullptr;
  if (PqCreate(gsv, &pq) < 0) return MSG_message(gsv, MC_ERROR, MN_PQ_NOPARSER, shown.c_str());
  PqParserCfg none{};
  int rc = PqParse(gsv, pq, cfg ? cfg : &none, text);
  if (rc < 0) {
    rc = MSG_message(gsv, MC_ERROR, MN_PQ_NOPARSE, shown.c_str());
  } else {
    rc = PqTreeToCarda(gsv, pq, store, out, first);
    if (rc == kDropped)
      rc = MSG_message(gsv, MC_ERROR, MN_PQ_EMPTY_RESULT, shown.c_str());
    else if (rc < 0)
      rc = MSG_message(gsv, MC_ERROR, MN_PQ_NOCONVERT, shown.c_str());
  }
  PqDestroy(gsv, pq);
  return rc;
}

// ---- canonical text -------------------------------------------------------------

namespace {

struct CanonState {
  _GsvRec* gsv;
  PqParser* pq;
  const char* text;
  std::string out;
  int at = 0;                              // next byte of text to copy
  std::vector<std::pair<int, int>> moves;  // (old position, change in length)
  PqCanonKeepFn keep;
  void* arg;
};

bool isTokenOp(int t) {
  return t == PQT_CARDAOP || t == PQT_FIELD || t == PQT_RELOP || t == PQT_THROUGH ||
         (t >= PQT_MANY && t <= PQT_ORDER && t != PQT_LEXERR && t != PQT_COMMA && t != PQT_UNUSED);
}

int CanonToken(void* a, const PqTokenInfo* t) {
  CanonState& s = *static_cast<CanonState*>(a);
  s.text = PqText(s.pq);  // the lexer's copy: spans index its bytes
  if (!isTokenOp(t->token)) return 0;
  s.out.append(s.text + s.at, (size_t)(t->pos - s.at));
  std::string rep;
  if (s.keep && s.keep(s.arg, t->code)) {
    rep = std::string(1, (char)PQ_PRETOKEN) + std::string(1, (char)(t->code & OP_ROW));
  } else if ((t->code & OP_ROW) != TPOP_AND || (t->code & OP_MODS)) {
    const char* name = TpOp_name_withoparg(s.gsv, t->code, t->arg);
    for (const char* c = name; *c; c++) rep += (char)STR_toupper(s.gsv, (unsigned char)*c);
    // With its modifiers the name prints one bracket per name, which reads
    // back as several tokens ("title <NOT><CONTAINS> x" no longer parses):
    // the names go in one bracket joined by '-', the one operator it was.
    for (size_t i = rep.find("><"); i != std::string::npos; i = rep.find("><", i))
      rep.replace(i, 2, "-");
    int end = t->pos + t->len;
    if (!s.out.empty() && PqIsIdnc(s.gsv, s.out.back()) && PqIsIdnc(s.gsv, rep.front()))
      rep = " " + rep;
    if (s.text[end] && PqIsIdnc(s.gsv, s.text[end]) && PqIsIdnc(s.gsv, rep.back())) rep += " ";
  } else if (!s.out.empty() && PqIsIdnc(s.gsv, s.out.back())) {
    // a dropped And between two words leaves them two words (an apostrophe
    // after a letter would carry the word on into a quoted one)
    char next = s.text[t->pos + t->len];
    if (PqIsIdnc(s.gsv, next) || (next == '\'' && STR_isalpha(s.gsv, (unsigned char)s.out.back())))
      rep = " ";
  }
  s.out += rep;
  s.at = t->pos + t->len;
  s.moves.emplace_back(t->pos + t->len, (int)rep.size() - t->len);
  return 0;
}

}  // namespace

char* PqCanonString(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, int* positions,
                    int count, PqCanonKeepFn keep, void* arg) {
  if (!text) return nullptr;
  PqParser* pq = nullptr;
  if (PqCreate(gsv, &pq) < 0) return nullptr;
  PqParserCfg none{};
  CanonState s{gsv, pq, nullptr, {}, 0, {}, keep, arg};
  int rc = PqLexAll(gsv, pq, cfg ? cfg : &none, text, CanonToken, &s);
  if (rc < 0) {
    PqDestroy(gsv, pq);
    return nullptr;
  }
  s.text = PqText(pq);
  s.out += s.text + s.at;
  PqDestroy(gsv, pq);
  for (int i = 0; positions && i < count; i++) {
    int shift = 0;
    for (const auto& m : s.moves)
      if (positions[i] >= m.first) shift += m.second;
    positions[i] += shift;
  }
  char* r = static_cast<char*>(std::malloc(s.out.size() + 1));
  if (r) std::memcpy(r, s.out.c_str(), s.out.size() + 1);
  return r;
}

void PqCanonFree(char* text) { std::free(text); }

namespace {

int CollectWord(void* a, const PqTokenInfo* t) {
  auto& v = *static_cast<std::vector<std::string>*>(a);
  if (t->token == PQT_WORD && t->word) v.emplace_back(t->word, (size_t)t->wordlen);
  return 0;
}

}  // namespace

int PqCanonList(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, char*** list, int* count) {
  *list = nullptr;
  *count = 0;
  PqParser* pq = nullptr;
  if (PqCreate(gsv, &pq) < 0) return MSG_FAIL;
  std::vector<std::string> words;
  PqParserCfg none{};
  int rc = PqLexAll(gsv, pq, cfg ? cfg : &none, text, CollectWord, &words);
  PqDestroy(gsv, pq);
  if (rc < 0) return MSG_FAIL;
  char** l = static_cast<char**>(std::calloc(words.size() + 1, sizeof(char*)));
  if (!l) return MSG_message(gsv, MC_ERROR, MN_PQ_NOMEM);
  for (size_t i = 0; i < words.size(); i++) {
    l[i] = static_cast<char*>(std::malloc(words[i].size() + 1));
    if (!l[i]) {
      PqCanonFreeList(l, (int)i);
      return MSG_message(gsv, MC_ERROR, MN_PQ_NOMEM);
    }
    std::memcpy(l[i], words[i].c_str(), words[i].size() + 1);
  }
  *list = l;
  *count = (int)words.size();
  return 0;
}

void PqCanonFreeList(char** list, int count) {
  for (int i = 0; list && i < count; i++) std::free(list[i]);
  std::free(list);
}

// ---- parser settings from the configuration ---------------------------------------

namespace {

enum QpWord { QP_OPERATOR, QP_INT, QP_TEXT };

struct QpKey {
  const char* name;
  QpWord kind;
  size_t offset;
};

const QpKey kQpKeys[] = {
    {"op_defleaf", QP_OPERATOR, offsetof(PqParserCfg, defleaf)},
    {"op_defphrs", QP_OPERATOR, offsetof(PqParserCfg, defphrs)},
    {"op_defcomb", QP_OPERATOR, offsetof(PqParserCfg, defcomb)},
    {"automatch", QP_INT, offsetof(PqParserCfg, automatch)},
    {"autocreate", QP_INT, offsetof(PqParserCfg, autocreate)},
    {"autowild", QP_INT, offsetof(PqParserCfg, autowild)},
    {"autohyphen", QP_INT, offsetof(PqParserCfg, autohyphen)},
    {"autoop", QP_INT, offsetof(PqParserCfg, autoop)},
    {"force_case", QP_INT, offsetof(PqParserCfg, force_case)},
    {"force_many", QP_INT, offsetof(PqParserCfg, force_many)},
    {"force_oparg", QP_INT, offsetof(PqParserCfg, force_oparg)},
    {"deffield", QP_TEXT, offsetof(PqParserCfg, deffield)},
};

}  // namespace

int PqParserStyle(PqParserCfg* cfg, int style) {
  *cfg = PqParserCfg{};
  if (style == 1) {
    cfg->defleaf = TPOP_STEM | OP_MANY;
    cfg->defphrs = TPOP_PHRASE | OP_MANY;
    cfg->defcomb = TPOP_ACCRUE;
    cfg->automatch = 1;
    cfg->autowild = 1;
  } else if (style == 2) {
    cfg->defleaf = TPOP_CARDA;
    cfg->autoop = 1;
  }
  return 0;
}

int PqParserKeys(_GsvRec* gsv, CdbKw* section, PqParserCfg* cfg) {
  const char* base = CDB_get_argval_raw(gsv, section, 1);
  PqParserStyle(cfg, base ? std::atoi(base) : 0);
  for (const QpKey& key : kQpKeys) {
    CdbKw* kw = CDBN_get_childkw(gsv, section, key.name, 0);
    const char* raw = kw ? CDB_get_argval_raw(gsv, kw, 1) : nullptr;
    if (!raw) continue;
    char* field = reinterpret_cast<char*>(cfg) + key.offset;
    if (key.kind == QP_OPERATOR) {
      OpCode op = TpOp_byname(gsv, raw, nullptr);
      if (!op) return MSG_message(gsv, MC_ERROR, MN_PQ_NOT_OPERATOR, raw), MSG_FAIL;
      *reinterpret_cast<OpCode*>(field) = op;
    } else if (key.kind == QP_INT) {
      long v = std::atol(raw);
      if (key.offset == offsetof(PqParserCfg, force_oparg))
        *reinterpret_cast<long*>(field) = v;
      else
        *reinterpret_cast<int32_t*>(field) = (int32_t)v;
    } else {
      char* copy = HEAP_strcpy(gsv, gsv->heap0, raw, HEAP_NOCOLOUR);
      if (!copy) return MSG_message(gsv, MC_ERROR, MN_PQ_NOMEM), MSG_FAIL;
      *reinterpret_cast<const char**>(field) = copy;
    }
  }
  return 0;
}

int PREF_qparser(_GsvRec* gsv, PqParserCfg* cfg) {
  *cfg = PqParserCfg{};
  CDB* prefs = PREF_cdb(gsv);
  CdbKw* root = prefs ? CDB_get_rootkw(gsv, prefs) : nullptr;
  CdbKw* section = root ? CDBN_get_childkw(gsv, root, "qparser", 0) : nullptr;
  return section ? PqParserKeys(gsv, section, cfg) : 0;
}
