// Printing a carda tree back as query text, and boolean-plus cardas made
// from query text.
//
// The printed text parses back (whatever the parser settings, short of
// free-text mode) into the same tree: operator names are written in angle
// brackets, words of leaves between quotes or back-quotes, filter values
// between back-quotes when they hold anything but letters and digits or
// could be read as an operator word or a weight (so could field and zone
// names).
// Modifier names are written by the printer itself (the operator table's
// printed form is cut at 31 characters).
//
//   named carda     {name}, or {.prefix.name} with the caller's prefix
//                   (a name with a dotted prefix of its own keeps it)
//   word            "word" 'word' @word@ [arg] or (<Many> <Case> <Wildcard>`w*`)[arg]
//   phrase          "a b c" (plain Word or Stem children of one kind)
//   filter          <Case> (field <Substring> `value`)
//   zone            ([050] child) <In> (title, body), <Many-In> with Many;
//                   under a NOT or weight of its own ([030] ((child) <In> title))
//   operators       <Many> <Order> <Near/5>(<Not> a, [030] b)
//
// A text that does not fit the caller's room is no text at all (null): a
// clause is never silently dropped from a stored query.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"
#include "engine/query/ksv.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"

namespace {

constexpr int kDefaultSize = 8192;
constexpr int kSpare = 256;
constexpr int kMaxDepth = 1000;

struct Printer {
  _GsvRec* gsv;
  std::string out;
  bool failed = false;
  size_t limit;        // the text can no longer fit: stop (shared subtrees)
  const char* prefix;  // the dotted prefix a bare carda name is given
};

// "{name}", the name completed with the caller's dotted prefix when it has
// none of its own.
void PrintName(Printer& p, const std::string& name) {
  if (!p.prefix || !*p.prefix) {
    p.out += "{" + name + "}";
    return;
  }
  std::string pfx(name.size() + std::strlen(p.prefix) + 3, '\0'), rest(name.size() + 1, '\0');
  if (STR_prefix(p.gsv, name.c_str(), p.prefix, pfx.data(), (int)pfx.size(), rest.data(),
                 (int)rest.size()) < 0) {
    p.failed = true;
    return;
  }
  p.out += "{" + std::string(pfx.c_str()) + rest.c_str() + "}";
}

std::string text(_GsvRec* gsv, CrdTopHandle h, int attr) {
  const char* t = CRD_sugar_text(gsv, h, attr);
  return t ? t : "";
}

std::string BracketName(Printer& p, uint32_t row) {
  return std::string("<") + TpOp_display_name(p.gsv, row) + ">";
}

bool PlainWord(Printer& p, const std::string& w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (!STR_isalnum(p.gsv, c)) return false;
  return true;
}

// A word the parser reads as itself whatever its settings: not an operator
// name (operator words) nor a weight (words that name cardas).
bool ReadsAsItself(Printer& p, const std::string& w) {
  return TpOp_byname(p.gsv, w.c_str(), nullptr) == 0 && CRD_is_weight(w.c_str()) < 0;
}

std::string backquoted(const std::string& w) {
  std::string s = "`";
  for (char c : w) s += c == '`' ? std::string("``") : std::string(1, c);
  return s + "`";
}

// Many, Case, Not, Order, each with a blank after it.
std::string modifiers(Printer& p, OpCode op, bool withCase) {
  std::string s;
  if (op & OP_MANY) s += BracketName(p, TPOP_MANY) + " ";
  if ((op & OP_CASE) && withCase) s += BracketName(p, TPOP_CASE) + " ";
  if (op & OP_NOT) s += BracketName(p, TPOP_NOT) + " ";
  if (op & OP_ORDER) s += BracketName(p, TPOP_ORDER) + " ";
  return s;
}

std::string OpName(Printer& p, OpCode op, long arg) {
  uint32_t row = op & OP_ROW;
  if (row == TPOP_NEAR && arg)
    return "<" + std::string(TpOp_display_name(p.gsv, row)) + "/" + std::to_string(arg) + ">";
  return BracketName(p, row);
}

std::string LinkText(Printer& p, CrdTopHandle l, OpCode parentOp) {
  CrdLinkInfo info{};
  CRDlnk_getinfo(p.gsv, l, &info);
  std::string s;
  if (info.negate) s += BracketName(p, TPOP_NOT) + " ";
  int deflt = (parentOp & OP_ROW) == TPOP_ACCRUE ? 50 : 100;
  if (info.weight != CRD_NO_WEIGHT && info.weight != deflt) {
    char w[4];
    s += std::string("[") + CRD_weight_to_string(info.weight, w) + "] ";
  }
  return s;
}

void print(Printer& p, CrdTopHandle h, bool top, bool inlineNamed, int depth);

bool PlainPhrase(Printer& p, CrdTopHandle h, OpCode* kind, std::string* words) {
  OpCode seen = 0;
  int n = 0;
  for (CrdTopHandle l = CRD_nth_child(p.gsv, h, 0); l && n < CRD_MAX_LINKS;
       l = CRD_link_next(p.gsv, l), n++) {
    CrdTopHandle c = CRD_link_child(p.gsv, l);
    OpCode op = CRD_op(p.gsv, c);
    CrdLinkInfo info{};
    CRDlnk_getinfo(p.gsv, l, &info);
    if ((op != TPOP_WORD && op != TPOP_STEM) || (seen && op != seen)) return false;
    if (info.negate || info.weight != CRD_NO_WEIGHT || CRD_sugar_int(p.gsv, c, CRDA_OPARG))
      return false;
    if (!text(p.gsv, c, CRDA_NAME).empty()) return false;
    std::string w = text(p.gsv, c, CRDA_VALUE);
    if (w.empty() || w.find((char)CRDtxt_quote_char(op)) != std::string::npos ||
        w.find_first_of(" \t\n") != std::string::npos)
      return false;
    seen = op;
    if (n) *words += " ";
    *words += w;
    if (words->size() > p.limit) return false;  // cannot fit: printed (and refused) as an operator
  }
  *kind = seen;
  return n > 0;
}

void PrintFilter(Printer& p, CrdTopHandle h, OpCode op) {
  char field[256];
  const char* value = nullptr;
  OpCode fop = 0;
  if (CRD_filter_dissect(p.gsv, h, &fop, field, sizeof field, &value) < 0) {
    p.failed = true;
    return;
  }
  std::string v = value ? value : "";
  uint32_t row = op & OP_ROW;
  const char* name = TpOp_display_name(p.gsv, row);
  bool alpha = STR_isalpha(p.gsv, (unsigned char)name[0]) || name[0] == '_';
  std::string opText, outer;
  if (op & OP_CASE) outer += BracketName(p, TPOP_CASE) + " ";
  if (!(op & OP_NOT)) {
    opText = alpha ? BracketName(p, row) : name;
  } else if (row == TPOP_EQ) {
    opText = "!=";
  } else if (alpha) {
    opText = "<" + std::string(TpOp_display_name(p.gsv, TPOP_NOT)) + "-" + name + ">";
  } else {
    outer += BracketName(p, TPOP_NOT) + " ";  // no bracket form: a negated clause
    opText = name;
  }
  std::string f = field;
  bool plainField = !f.empty();
  for (unsigned char c : f) plainField = plainField && PqIsIdnc(p.gsv, c);
  plainField = plainField && ReadsAsItself(p, f);
  bool plainValue = PlainWord(p, v) && ReadsAsItself(p, v);
  p.out += outer + "(" + (plainField ? f : backquoted(f)) + " " + opText + " " +
           (plainValue ? v : backquoted(v)) + ")";
}

void PrintWord(Printer& p, CrdTopHandle h, OpCode op) {
  std::string w = text(p.gsv, h, CRDA_VALUE);
  long arg = CRD_sugar_int(p.gsv, h, CRDA_OPARG);
  int q = CRDtxt_quote_char(op);
  if (q && !(op & OP_MODS) && !w.empty() && w.find((char)q) == std::string::npos &&
      w.find_first_of(" \t\n") == std::string::npos) {
    p.out += std::string(1, (char)q) + w + std::string(1, (char)q);
    if (arg) p.out += "[" + std::to_string(arg) + "]";
    return;
  }
  if (arg) p.out += "(";
  p.out +=
      modifiers(p, op & (OP_MANY | OP_CASE), true) + BracketName(p, op & OP_ROW) + backquoted(w);
  if (arg) p.out += ")[" + std::to_string(arg) + "]";
}

void PrintChildren(Printer& p, CrdTopHandle h, OpCode op, int depth) {
  p.out += "(";
  int n = 0;
  for (CrdTopHandle l = CRD_nth_child(p.gsv, h, 0); l && n < CRD_MAX_LINKS && !p.failed;
       l = CRD_link_next(p.gsv, l), n++) {
    if (n) p.out += ", ";
    std::string link = LinkText(p, l, op);
    CrdTopHandle child = CRD_link_child(p.gsv, l);
    // A NOT or weight written before "(child) <In> zones" would bind to
    // the zone's own child: a zone under one is bracketed whole.
    bool bracket = !link.empty() && (CRD_op(p.gsv, child) & OP_ROW) == TPOP_IN &&
                   text(p.gsv, child, CRDA_NAME).empty();
    p.out += link + (bracket ? "(" : "");
    print(p, child, false, false, depth + 1);
    if (bracket) p.out += ")";
  }
  p.out += ")";
}

// A zone carda's list, "name" or "(name, name)", with every name that the
// parser would not read as a plain word between back-quotes.
std::string ZoneList(Printer& p, const std::string& zones) {
  bool list = !zones.empty() && zones[0] == '(';
  std::string names = list ? zones.substr(1, zones.find(')') - 1) : zones;
  std::string out;
  bool changed = false;
  size_t i = 0;
  while (i <= names.size()) {
    size_t e = names.find(',', i);
    if (e == std::string::npos) e = names.size();
    size_t a = names.find_first_not_of(" \t", i), b = names.find_last_not_of(" \t", e - 1);
    std::string n = a < e && b != std::string::npos && b >= a ? names.substr(a, b - a + 1) : "";
    bool plain = !n.empty() && ReadsAsItself(p, n);
    for (unsigned char c : n) plain = plain && PqIsIdnc(p.gsv, c);
    changed |= !plain;
    if (!out.empty()) out += ", ";
    out += plain ? n : backquoted(n);
    i = e + 1;
  }
  if (!changed) return zones;
  return list ? "(" + out + ")" : out;
}

void print(Printer& p, CrdTopHandle h, bool top, bool inlineNamed, int depth) {
  if (p.failed || depth > kMaxDepth || !h || p.out.size() > p.limit) {
    p.failed = true;
    return;
  }
  std::string name = text(p.gsv, h, CRDA_NAME);
  if (!name.empty() && !(top && inlineNamed)) {
    PrintName(p, name);
    return;
  }
  OpCode op = CRD_op(p.gsv, h);
  uint32_t row = op & OP_ROW;
  OpCode kind = 0;
  std::string words;
  if (row == TPOP_PHRASE && PlainPhrase(p, h, &kind, &words)) {
    char q = (char)CRDtxt_quote_char(kind);
    p.out += modifiers(p, op, true) + q + words + q;
  } else if (TpOp_isfilter(op)) {
    PrintFilter(p, h, op);
  } else if (row == TPOP_IN) {
    CrdTopHandle l = CRD_nth_child(p.gsv, h, 0);
    p.out += "(";
    if (l) {
      p.out += LinkText(p, l, op);
      print(p, CRD_link_child(p.gsv, l), false, false, depth + 1);
    }
    std::string zones = text(p.gsv, h, CRDA_VALUE);
    // Its modifiers go in the operator's bracket (<Many-In>): written apart
    // between the child and the operator they do not parse.
    std::string name = OpName(p, op, 0), mods = modifiers(p, op, true);
    for (size_t i = mods.find("> <"); i != std::string::npos; i = mods.find("> <", i))
      mods.replace(i, 3, "-");
    if (!mods.empty()) name = mods.substr(0, mods.size() - 2) + "-" + name.substr(1);
    p.out += ") " + name + " " + ZoneList(p, zones);
  } else if (TpOp_isautodef(op)) {
    PrintWord(p, h, op);
  } else if ((TpOp_isevaccrue(op) || TpOp_isposition(op)) && row != TPOP_SYSTEM &&
             row != TPOP_SQL) {
    p.out += modifiers(p, op, true) + OpName(p, op, CRD_sugar_int(p.gsv, h, CRDA_OPARG));
    PrintChildren(p, h, op, depth);
  } else {
    p.out += "(??? " + std::string(TpOp_display_name(p.gsv, row)) + ")";
  }
}

}  // namespace

char* CRDbplus_print(_GsvRec* gsv, CrdTopHandle carda, char* buf, int size, const char* prefix,
                     int inlineNamed) {
  size_t room = buf ? (size_t)std::max(size, 1) : (size_t)(size < 1 ? kDefaultSize : size);
  Printer p{gsv, {}, false, room, prefix};
  print(p, carda, true, inlineNamed != 0, 0);
  if (p.failed) return nullptr;
  if (buf) {
    if (size < 1 || p.out.size() >= (size_t)size) return nullptr;
    std::memcpy(buf, p.out.c_str(), p.out.size() + 1);
    return buf;
  }
  if (size < 1) size = kDefaultSize;
  if (p.out.size() + kSpare > (size_t)size) return nullptr;
  char* r = static_cast<char*>(std::malloc(p.out.size() + 1));
  if (r) std::memcpy(r, p.out.c_str(), p.out.size() + 1);
  return r;
}

void CRD_print_free(char* text) { std::free(text); }

int CRDbplus_create_pq(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, CrdTopHandle* out) {
  *out = 0;
  PqFirstNode first{0, CRD_NO_WEIGHT};
  CrdTopHandle h = 0;
  int rc = PqStrToCarda(gsv, text, cfg, nullptr, &h, &first);
  if (rc < 0) return MSG_FAIL;
  if (first.negate || first.weight != CRD_NO_WEIGHT) {
    CrdTopHandle wrap = 0, l = 0;
    CrdLinkInfo info{(uint8_t)first.negate, (uint8_t)first.weight, 0};
    rc = CRDtop_create(gsv, CRDi_resolve(gsv, h), nullptr, TPOP_AND, &wrap);
    if (rc >= 0) rc = CRDlnk_create(gsv, &l, wrap, h, -1, &info);
    if (rc < 0) {
      if (wrap) CRDtop_delete(gsv, wrap, 0);
      CRD_delete_unnamed(gsv, h);
      return MSG_message(gsv, MC_ERROR, MN_PQ_WRAP, text), MSG_FAIL;
    }
    h = wrap;
  }
  *out = h;
  return 0;
}

int CRDbplus_delete(_GsvRec* gsv, CrdTopHandle h) { return CRD_delete_unnamed(gsv, h); }

int CRDbplus_create(_GsvRec* gsv, const char* text, CrdTopHandle* out) {
  *out = 0;
  CrdCtx* c = crd_ctx(gsv);
  if (!c) return MSG_FAIL;
  if (!c->bplus) {
    c->bplus = new (std::nothrow) PqParserCfg{};
    if (!c->bplus) return MSG_message(gsv, MC_ERROR, MN_CRD_NOMEM), MSG_FAIL;
    if (PREF_qparser(gsv, c->bplus) < 0) {
      PREF_qparser_free(gsv, c->bplus);
      c->bplus = nullptr;
      return MSG_FAIL;
    }
  }
  return CRDbplus_create_pq(gsv, text, c->bplus, out);
}

int CRDbplus_keep(_GsvRec*, CrdTopHandle) { return 0; }
