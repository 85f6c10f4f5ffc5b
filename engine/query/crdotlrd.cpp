// Outline text: reading an outline into a carda store (layout in
// crdotl.h).
//
// The text is split into lines first: "$..." control lines are skipped,
// a "#" that begins a word outside quotes and stands alone or is followed
// by a blank starts a comment to the end of the line ("#x" stays a word:
// carda names may begin with "#"),
// "/keyword = value" lines are attributes (of the root for the stamps and
// "opname", else of the carda line above), every other non-empty line is
// a carda line of d leading asterisks whose parent is the last line of
// depth d - 1.  Then pass 1 defines and links the cardas of defining
// lines in file order and pass 2 resolves the name-only lines and links
// each at its own place among its siblings.
// Values in double quotes take \n, \" and \\ escapes and may be of any
// length.  Each problem is reported with its line number; an error in
// pass 1 ends the load before pass 2.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"
#include "engine/query/crdotl.h"

namespace {

constexpr int kMaxDepth = 1000;
constexpr int kMaxPhrase = 32;
constexpr size_t kMaxWeightText = 7;
constexpr size_t kMaxWords = 6;
constexpr long kMaxFile = 256L << 20;

struct OLine {
  int lineno = 0;
  int depth = 0;
  int parent = -1;
  int nkids = 0;
  std::vector<std::string> words;
  std::map<std::string, std::string> attrs;
  // interpreted
  bool skip = false, ref = false, phrase = false, negate = false, linked = false;
  int weight = CRD_NO_WEIGHT;
  OpCode op = 0;
  long oparg = 0;
  std::string name, word;
  CrdTopHandle h = 0;
};

struct Loader {
  _GsvRec* gsv;
  CrdStore* store;
  std::string file;
  std::vector<OLine> lines;
  std::map<std::string, std::string> root;
  std::vector<std::string> opnames;
  int errors = 0;
  long maxIid = 0;  // the largest instance id read
  // a user's own outline: the operators the engine does not implement are refused
  bool imported = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reports a problem of line (error or warning) with its specific message.
template <class... A>
void problem(Loader& L, const OLine* line, bool error, int number, const A&... a) {
  char specific[MSG_TEXT_MAX];
  if (MSG_sprintf(L.gsv, specific, number, a...) < 0) std::snprintf(specific, sizeof specific, "?");
  int lineno = line ? line->lineno : 0;
  std::string who = line ? line->name : "";
  if (line && who.empty() && !line->words.empty()) who = line->words.back();
  MessageClass cls = error ? MC_ERROR : MC_WARNING;
  if (who.empty())
    MSG_message(L.gsv, cls, error ? MN_OTL_ERROR_NONAME : MN_OTL_WARNING_NONAME, lineno, specific);
  else
    MSG_message(L.gsv, cls, error ? MN_OTL_ERROR : MN_OTL_WARNING, lineno, who.c_str(), specific);
  if (error) L.errors++;
}

// ---- splitting ---------------------------------------------------------------------

// A value: "..." with escapes, '...' as it stands, else the rest trimmed.
bool ReadValue(const char*& p, const char* end, std::string& out) {
  while (p < end && IsBlank(*p)) p++;
  out.clear();
  if (p < end && (*p == '"' || *p == '\'')) {
    char q = *p++;
    while (p < end && *p != q) {
      char c = *p++;
      if (q == '"' && c == '\\' && p < end) {
        c = *p++;
        if (c == 'n') c = '\n';
      }
      out += c;
    }
    if (p >= end) return false;
    p++;
    return true;
  }
  const char* e = end;
  while (e > p && IsBlank(e[-1])) e--;
  out.assign(p, (size_t)(e - p));
  p = end;
  return true;
}

bool SplitWords(const char* p, const char* end, std::vector<std::string>& words) {
  while (p < end) {
    while (p < end && IsBlank(*p)) p++;
    if (p >= end) break;
    const char* s = p;
    char close = 0;
    if (*p == '"' || *p == '\'' || *p == '@' || *p == '`') close = *p;
    if (*p == '[') close = ']';
    if (close) {
      p++;
      while (p < end && *p != close) p++;
      if (p >= end) return false;
      p++;
    } else {
      while (p < end && !IsBlank(*p)) p++;
    }
    words.emplace_back(s, (size_t)(p - s));
    if (words.size() > kMaxWords) return false;
  }
  return true;
}

// The end of line [p, end) without its comment: a "#" at the start of a
// word, outside the quoted words of SplitWords and the quoted values of
// attribute lines, followed by a blank or the line end.
const char* CommentCut(const char* p, const char* end) {
  bool wordStart = true;
  while (p < end) {
    char c = *p;
    if (wordStart && c == '#' && (p + 1 == end || IsBlank(p[1]))) return p;
    char close = 0;
    if (wordStart && (c == '"' || c == '\'' || c == '@' || c == '`')) close = c;
    if (wordStart && c == '[') close = ']';
    p++;
    if (close) {
      while (p < end && *p != close) p += (close == '"' && *p == '\\' && p + 1 < end) ? 2 : 1;
      if (p < end) p++;
    }
    wordStart = IsBlank(c) || c == '=';
  }
  return end;
}

// The attributes of a carda line ("replaces" and "deleted" are read and
// not acted on).
bool CardaKeyword(const std::string& kw) {
  static const char* const known[] = {"definition", "ids",    "replaces", "deleted",
                                      "annotation", "author", "date",     "wordtext",
                                      "zonespec",   "wordclass", "indexed"};
  for (const char* k : known)
    if (kw == k) return true;
  return false;
}

bool RootKeyword(const std::string& kw) {
  return kw == "carda-major-id" || kw == "carda-minor-id" || kw == "opname";
}

bool AttrLine(Loader& L, const char* p, const char* end, int lineno, int last) {
  p++;  // the slash
  const char* k = p;
  while (p < end && !IsBlank(*p) && *p != '=') p++;
  std::string kw(k, (size_t)(p - k));
  while (p < end && IsBlank(*p)) p++;
  std::string value;
  if (p >= end || *p != '=' || !ReadValue(++p, end, value)) return false;
  if (RootKeyword(kw)) {
    if (kw == "opname")
      L.opnames.push_back(value);
    else
      L.root[kw] = value;
    return true;
  }
  if (last < 0) return false;
  OLine& owner = L.lines[(size_t)last];
  OLine at;  // the attribute line, named by its keyword in messages
  at.lineno = lineno;
  at.name = "/" + kw;
  if (!CardaKeyword(kw)) {
    problem(L, &at, false, MN_OTL_SYNTAX, "unknown attribute, ignored");
    return true;
  }
  if (owner.attrs.count(kw)) problem(L, &at, false, MN_OTL_SYNTAX, "given twice: the last counts");
  owner.attrs[kw] = value;
  return true;
}

int SplitLines(Loader& L, const char* text, long length) {
  const char* end = text + length;
  std::vector<int> stack;  // last line index per depth
  int lineno = 0, last = -1;
  for (const char* p = text; p < end;) {
    const char* e = static_cast<const char*>(std::memchr(p, '\n', (size_t)(end - p)));
    if (!e) e = end;
    lineno++;
    const char* s = p;
    p = e < end ? e + 1 : end;
    e = CommentCut(s, e);
    while (s < e && IsBlank(*s)) s++;
    if (s == e || *s == '$') continue;
    OLine probe;
    probe.lineno = lineno;
    // Words and values are C strings once stored: a NUL byte would cut
    // one short of what the line says (or leave it empty).
    if (std::memchr(s, '\0', (size_t)(e - s))) {
      problem(L, &probe, true, MN_OTL_SYNTAX, "the line holds a NUL byte");
      continue;
    }
    if (*s == '/') {
      if (!AttrLine(L, s, e, lineno, last))
        problem(L, &probe, true, MN_OTL_SYNTAX, "not an attribute line");
      continue;
    }
    OLine line;
    line.lineno = lineno;
    while (s < e && *s == '*') line.depth++, s++;
    if (line.depth > kMaxDepth || line.depth > (int)stack.size()) {
      problem(L, &probe, true, MN_OTL_SYNTAX, "the line is deeper than the line above allows");
      continue;
    }
    if (!SplitWords(s, e, line.words)) {
      problem(L, &probe, true, MN_OTL_SYNTAX, "an open quote or too many words");
      continue;
    }
    stack.resize((size_t)line.depth);
    if (line.depth) {
      line.parent = stack.back();
      L.lines[(size_t)line.parent].nkids++;
    }
    stack.push_back((int)L.lines.size());
    last = (int)L.lines.size();
    L.lines.push_back(std::move(line));
  }
  return L.errors ? MSG_FAIL : 0;
}

// ---- interpreting a carda line ------------------------------------------------------

bool IsNot(_GsvRec* gsv, const std::string& w) {
  const char* n = TpOp_display_name(gsv, TPOP_NOT);
  if (w == "~" || STR_stricmp_tbl(gsv, w.c_str(), n) == 0) return true;
  std::string b = std::string("<") + n + ">";
  return STR_stricmp_tbl(gsv, w.c_str(), b.c_str()) == 0;
}

// The writer gives every weight as three digits, 0 as "000", which the
// weight rules do not read (they take 0 only as "0"): the outline's own
// form is read back as 0.
int WeightOf(const std::string& w) {
  std::string in = w;
  if (w.size() >= 2 && w[0] == '[' && w.back() == ']') {
    in = w.substr(1, w.size() - 2);
    if (in.size() > kMaxWeightText) return -1;
  }
  if (in == "000") return 0;
  return CRD_is_weight(in.c_str());
}

bool quoted(const std::string& w) { return w.size() >= 2 && CRDtxt_is_quoted(w.c_str()); }

// The number of leading words that a line of depth gives its link: a NOT
// mark and a weight, in either order.  A root line has no link, so its
// first word is its name even when it reads as one ("100 Or"); a weight
// is taken only when a word follows it.
size_t LinkWords(_GsvRec* gsv, const std::vector<std::string>& w, int depth, bool* negate,
                 int* weight) {
  size_t i = 0;
  if (depth < 1) return 0;
  if (i < w.size() && IsNot(gsv, w[i])) *negate = true, i++;
  if (i < w.size() && w.size() - i > 1 && WeightOf(w[i]) >= 0) *weight = WeightOf(w[i++]);
  if (!*negate && i < w.size() && IsNot(gsv, w[i])) *negate = true, i++;
  return i;
}

// A quoted word or phrase into line (its operator and word).
void TakeQuoted(OLine& line, const std::string& w) {
  line.op = (OpCode)CRDtxt_is_quoted(w.c_str());
  line.word = w.substr(1, w.size() - 2);
  for (char c : line.word)
    if (c == ' ' || c == '\t') line.phrase = true;
}

// Modifiers given beside a quoted word, applied to the quote's operator
// as the operator's own words would read: Stem drops Case (the writer
// gives such a line as "<Case><Stem>", read as Stem), and a modifier the
// operator does not take is warned about and dropped.  Kept on the carda,
// either would be written as a line that reads back as another carda.
void ApplyModifiers(Loader& L, OLine& line, uint32_t mods, const std::string& given) {
  for (uint32_t row : {TPOP_NOT, TPOP_CASE, TPOP_MANY, TPOP_ORDER}) {
    if (!(mods & TpOpDesc[row].modbit)) continue;
    OpCode next = TpOp_modify(line.op, row, 1);
    if (next == line.op && !(line.op & TpOpDesc[row].modbit) &&
        !((line.op & OP_ROW) == TPOP_STEM && row == TPOP_CASE))
      problem(L, &line, false, MN_OTL_OP_CONFLICT, given.c_str());
    line.op = next;
  }
}

int InterpretTwo(Loader& L, OLine& line, const std::string& a, const std::string& b) {
  if (quoted(a) || quoted(b)) {
    const std::string& q = quoted(b) ? b : a;
    const std::string& o = quoted(b) ? a : b;
    TakeQuoted(line, q);
    OpCode code = TpOp_byname(L.gsv, o.c_str(), nullptr);
    if (code && (code & OP_ROW) == (line.op & OP_ROW))
      line.op = code;
    else if (code && TpOp_ismodifier(code))
      ApplyModifiers(L, line, TpOp_ismodifier(code) | (code & OP_MODS), o);
    else
      return problem(L, &line, true, MN_OTL_OP_CONFLICT, o.c_str()), MSG_FAIL;
    return 0;
  }
  line.name = a;
  line.op = TpOp_byname(L.gsv, b.c_str(), &line.oparg);
  if (!line.op) return problem(L, &line, true, MN_OTL_OP_CONFLICT, b.c_str()), MSG_FAIL;
  return 0;
}

int interpret(Loader& L, OLine& line) {
  std::vector<std::string>& w = line.words;
  size_t i = LinkWords(L.gsv, w, line.depth, &line.negate, &line.weight);
  size_t n = w.size() - i;
  if (n > 2) return problem(L, &line, true, MN_OTL_SYNTAX, "too many words"), MSG_FAIL;
  if (n == 2) {
    if (InterpretTwo(L, line, w[i], w[i + 1]) < 0) return MSG_FAIL;
  } else if (n == 1 && quoted(w[i])) {
    TakeQuoted(line, w[i]);
  } else if (n == 1) {
    long arg = 0;
    OpCode code = TpOp_byname(L.gsv, w[i].c_str(), &arg);
    if (code)
      line.op = code, line.oparg = arg;
    else
      line.name = w[i];
  }
  if (!line.op && line.nkids) line.op = TPOP_ACCRUE;
  if (!line.op && line.name.empty()) {
    problem(L, &line, false, MN_OTL_NO_OP_NAME);
    line.skip = true;
    return 0;
  }
  if (!line.op) {
    line.ref = true;
    return 0;
  }
  const char* opText = TpOp_name_withoparg(L.gsv, line.op, line.oparg);
  if (TpOp_ismodifier(line.op & OP_ROW))
    return problem(L, &line, true, MN_OTL_MODIFIER_ONLY, opText), MSG_FAIL;
  if ((line.op & OP_ROW) == TPOP_CARDA)
    return problem(L, &line, true, MN_OTL_CARDA_OP, opText), MSG_FAIL;
  // An operator the table marks as not implemented (the mean, the system
  // and SQL operators) has no query text: a carda of it fails in every
  // search that names it, so an outline a user imports may not make one.
  // Checkpoints still load such a carda, so that a set already holding one
  // opens (and rebuilds) as before.
  if (L.imported && !TpOp_isimplemented(line.op))
    return problem(L, &line, true, MN_OTL_NOT_IMPLEMENTED, opText), MSG_FAIL;
  if (TpOp_isunary(line.op) && line.nkids > 1)
    return problem(L, &line, true, MN_OTL_UNARY_KIDS, opText), MSG_FAIL;
  if (!TpOp_isterminal(line.op) && !line.nkids && (line.op & OP_ROW) != TPOP_FIELD &&
      (line.op & OP_ROW) != TPOP_IN && !line.phrase)
    problem(L, &line, false, MN_OTL_OP_CONFLICT, opText);
  return 0;
}

// ---- pass 1: defining lines --------------------------------------------------------

const std::string* attr(const OLine& line, const char* kw) {
  auto it = line.attrs.find(kw);
  return it == line.attrs.end() ? nullptr : &it->second;
}

// A word carda of op (name, word, argument): an existing one, else new.
// The words of a quoted phrase's text: split at blanks, tabs, line ends
// and the quote characters.
std::vector<std::string> PhraseWords(const std::string& text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text + " ") {
    if (std::strchr(" \t\n\r'\"@", c)) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return parts;
}

int FindWordCreate(Loader& L, const std::string& name, const std::string& word, OpCode op, long arg,
                   CrdTopHandle* out) {
  return CRD_findword_create(L.gsv, L.store, name.c_str(), word.c_str(), op, arg, out) < 0
             ? MSG_FAIL
             : 0;
}

int DefinePhrase(Loader& L, OLine& line) {
  std::vector<std::string> parts = PhraseWords(line.word);
  if (parts.empty()) return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  if (parts.size() > (size_t)kMaxPhrase)
    return problem(L, &line, true, MN_OTL_LONG_PHRASE, kMaxPhrase), MSG_FAIL;
  OpCode wop = line.op;
  std::vector<CrdTopHandle> kids;
  for (const std::string& p : parts) {
    CrdTopHandle k = 0;
    if (FindWordCreate(L, "", p, wop, 0, &k) < 0)
      return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
    kids.push_back(k);
  }
  if (kids.size() == 1) {
    line.h = kids[0];
    return 0;
  }
  if (CRDtop_create(L.gsv, L.store, nullptr, TPOP_PHRASE, &line.h) < 0)
    return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  for (CrdTopHandle k : kids) {
    CrdTopHandle l = 0;
    if (CRDlnk_create(L.gsv, &l, line.h, k, -1, nullptr) < 0)
      return problem(L, &line, true, MN_OTL_LINK), MSG_FAIL;
  }
  return 0;
}

int IsZone(OpCode op) { return (op & OP_ROW) == TPOP_IN; }

// The stored carda of the line's name when it is of the line's kind: a
// file that defines it again (a changed outline loaded into its set, a
// user's checkpoint over a new system set) gives it the new definition,
// as DefineOther does for operator cardas.  0 when there is none: a carda
// of another kind keeps its name and the new one is refused for it.
CrdTopHandle Stored(Loader& L, const OLine& line, int (*kind)(OpCode)) {
  if (line.name.empty()) return 0;
  CrdTopHandle old = L.store->namemap(L.gsv, 2, line.name.c_str(), 0);
  return old && kind(CRD_op(L.gsv, old)) ? old : 0;
}

// Removes the links below old (unnamed non-terminal children left without
// parents go with them).
int Unlink(Loader& L, OLine& line, CrdTopHandle old) {
  while (CrdTopHandle l = CRD_nth_child(L.gsv, old, 0)) {
    CrdTopHandle kid = CRD_link_child(L.gsv, l);
    if (CRDlnk_delete(L.gsv, l) < 0) return problem(L, &line, true, MN_OTL_LINK), MSG_FAIL;
    CRD_delete_unnamed(L.gsv, kid);
  }
  return 0;
}

int DefineFilter(Loader& L, OLine& line) {
  const std::string* def = attr(line, "definition");
  if (!def) return problem(L, &line, true, MN_OTL_NO_DEFINITION), MSG_FAIL;
  std::string field(def->size() + 1, '\0'), value(def->size() + 1, '\0');
  OpCode code = 0;
  if (TpOp_filter_dissect(L.gsv, def->c_str(), field.data(), (int)field.size(), &code, value.data(),
                          (int)value.size()) < 0)
    return problem(L, &line, true, MN_OTL_BAD_DEFINITION, def->c_str()), MSG_FAIL;
  field.resize(std::strlen(field.c_str()));
  value.resize(std::strlen(value.c_str()));
  if (CrdTopHandle old = Stored(L, line, TpOp_isfilter)) {
    if (CRD_filter_modify(L.gsv, old, code, field.c_str(), value.c_str()) < 0)
      return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
    line.h = old;
    return 0;
  }
  if (CRD_findfilt_create(L.gsv, L.store, line.name.c_str(), field.c_str(), code, value.c_str(),
                          &line.h) < 0)
    return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  return 0;
}

int DefineZone(Loader& L, OLine& line) {
  const std::string* zones = attr(line, "zonespec");
  if (!zones) return problem(L, &line, true, MN_OTL_NO_ZONESPEC), MSG_FAIL;
  if (zones->empty()) return problem(L, &line, true, MN_OTL_BAD_ZONESPEC, zones->c_str()), MSG_FAIL;
  if (CrdTopHandle old = Stored(L, line, IsZone)) {
    if (Unlink(L, line, old) < 0) return MSG_FAIL;
    if (CRD_zone_modify(L.gsv, old, zones->c_str()) < 0)
      return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
    line.h = old;
    return 0;
  }
  if (CRD_zone_create(L.gsv, L.store, line.op, zones->c_str(), &line.h) < 0)
    return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  if (!line.name.empty() && CRDtop_rename(L.gsv, line.h, line.name.c_str()) < 0)
    return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  return 0;
}

// An operator carda: a carda of the name is reused (its links removed),
// else a new one is made.
int DefineOther(Loader& L, OLine& line, bool* reused) {
  CrdTopHandle old = line.name.empty() ? 0 : L.store->namemap(L.gsv, 2, line.name.c_str(), 0);
  if (old) {
    *reused = true;
    line.h = old;
    if (Unlink(L, line, old) < 0) return MSG_FAIL;
    if (CRDtop_set_op(L.gsv, old, 1, line.op, 0, 0) < 0)
      return problem(L, &line, true, MN_OTL_SET_OP, TpOp_name_withoparg(L.gsv, line.op, 0)),
             MSG_FAIL;
  } else if (CRDtop_create(L.gsv, L.store, line.name.empty() ? nullptr : line.name.c_str(), line.op,
                           &line.h) < 0) {
    return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
  }
  if (line.oparg && CRDtop_set_op(L.gsv, line.h, 2, line.op, line.oparg, 0) < 0)
    return problem(L, &line, true, MN_OTL_OPARG, (int)line.oparg), MSG_FAIL;
  return 0;
}

// "ids": three numbers, the instance id (a stored 32-bit word) and the
// level and saved level (signed 16 bits).  A number out of its range is
// refused: stored, it would be cut to another id or level.
bool ReadIds(const std::string& text, int* iid, int* level, int* saved) {
  static const struct {
    long lo, hi;
  } range[] = {{INT32_MIN, INT32_MAX}, {INT16_MIN, INT16_MAX}, {INT16_MIN, INT16_MAX}};
  int* out[] = {iid, level, saved};
  const char* p = text.c_str();
  for (int i = 0; i < 3; i++) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < range[i].lo || v > range[i].hi) return false;
    if (i < 2 && !std::isspace((unsigned char)*end)) return false;
    *out[i] = (int)v;
    p = end;
  }
  while (std::isspace((unsigned char)*p)) p++;
  return *p == '\0';
}

// "wordclass": a number (32 bits), with an optional leading '['.
bool ReadClass(const std::string& text, long* arg) {
  const char* p = text.c_str();
  while (std::isspace((unsigned char)*p)) p++;
  if (*p == '[') p++;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  while (std::isspace((unsigned char)*end)) end++;
  *arg = v;
  return *end == '\0';
}

// A boolean value: a number (non-zero is yes), or YES, TRUE, NO or FALSE
// in any case, as the configuration language writes them; -1 for
// anything else.
int ReadBoolean(_GsvRec* gsv, const std::string& text) {
  const char* p = text.c_str();
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (end != p) {
    while (std::isspace((unsigned char)*end)) end++;
    if (!*end) return v != 0;
  }
  for (const char* yes : {"YES", "TRUE"})
    if (STR_stricmp_tbl(gsv, p, yes) == 0) return 1;
  for (const char* no : {"NO", "FALSE"})
    if (STR_stricmp_tbl(gsv, p, no) == 0) return 0;
  return -1;
}

// "ids", "indexed", then annotation, author and date; written once every
// link is made, so that the levels read are the levels kept.
int ApplyDetail(Loader& L, OLine& line) {
  CrdStore* s = CRDi_resolve(L.gsv, line.h);
  if (!s) return MSG_FAIL;
  if (const std::string* ids = attr(line, "ids")) {
    int iid = 0, level = 0, saved = 0;
    if (!ReadIds(*ids, &iid, &level, &saved))
      return problem(L, &line, true, MN_OTL_BAD_IDS, ids->c_str()), MSG_FAIL;
    if (iid > L.maxIid) L.maxIid = iid;
    if (s->write_int(L.gsv, line.h, CRDA_IID, iid) < 0 ||
        s->write_int(L.gsv, line.h, CRDA_LEVEL, level) < 0 ||
        s->write_int(L.gsv, line.h, CRDA_SAVLEV, saved) < 0)
      return problem(L, &line, true, MN_OTL_ATTR_WRITE, "ids"), MSG_FAIL;
  }
  if (const std::string* ix = attr(line, "indexed")) {
    int on = ReadBoolean(L.gsv, *ix);
    if (on < 0)
      return problem(L, &line, true, MN_OTL_SYNTAX, "\"indexed\" is not yes or no"), MSG_FAIL;
    int32_t f = CRD_sugar_int(L.gsv, line.h, CRDA_FLAGS) & ~(CRDF_INDEXED | CRDF_NOTINDEXED);
    f |= on ? CRDF_INDEXED : CRDF_NOTINDEXED;
    if (s->write_int(L.gsv, line.h, CRDA_FLAGS, f) < 0)
      return problem(L, &line, true, MN_OTL_ATTR_WRITE, "indexed"), MSG_FAIL;
  }
  static const struct {
    const char* kw;
    int attr;
  } texts[] = {{"annotation", CRDA_ANNOT}, {"author", CRDA_AUTHOR}, {"date", CRDA_DATE}};
  for (const auto& t : texts)
    if (const std::string* v = attr(line, t.kw))
      if (s->write_text(L.gsv, line.h, t.attr, v->c_str(), (int)v->size()) < 0)
        return problem(L, &line, true, MN_OTL_ATTR_WRITE, t.kw), MSG_FAIL;
  return 0;
}

// Links line under its parent after the parent's first `position` links
// (-1: last).
int LinkUnder(Loader& L, OLine& line, int position = -1) {
  if (line.parent < 0) return 0;
  CrdTopHandle parent = L.lines[(size_t)line.parent].h;
  if (!parent) return MSG_FAIL;  // the parent failed and was reported
  CrdLinkInfo info{(uint8_t)(line.negate ? 1 : 0), (uint8_t)line.weight, 0};
  CrdTopHandle l = 0;
  if (CRDlnk_create(L.gsv, &l, parent, line.h, position, &info) < 0)
    return problem(L, &line, true, MN_OTL_LINK), MSG_FAIL;
  line.linked = true;
  return 0;
}

int DefineLine(Loader& L, OLine& line) {
  if (interpret(L, line) < 0) return MSG_FAIL;
  if (line.skip || line.ref) return 0;
  int row = (int)(line.op & OP_ROW);
  bool reused = false;
  int rc;
  if (line.phrase) {
    rc = DefinePhrase(L, line);
  } else if (row == TPOP_FIELD || TpOp_isfilter(line.op)) {
    // every filter is written back as a Field line with its definition
    rc = DefineFilter(L, line);
  } else if (row == TPOP_IN) {
    rc = DefineZone(L, line);
  } else if (TpOp_isautodef(line.op)) {
    std::string word = line.word;
    if (word.empty())
      if (const std::string* wt = attr(line, "wordtext")) word = *wt;
    long arg = 0;
    if (const std::string* wc = attr(line, "wordclass"); wc && !ReadClass(*wc, &arg))
      return problem(L, &line, true, MN_OTL_SYNTAX, "the word class is not a number"), MSG_FAIL;
    CrdTopHandle old = word.empty() ? 0 : Stored(L, line, TpOp_isautodef);
    if (old) {
      // the operator first: the word is checked against its quote
      rc = CRDtop_set_op(L.gsv, old, 3, line.op, arg, 0) < 0 ||
                   CRDtop_set_wordbody(L.gsv, old, word.c_str()) < 0
               ? MSG_FAIL
               : 0;
      if (rc == 0) line.h = old;
    } else {
      rc = word.empty() ? (problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL)
                        : FindWordCreate(L, line.name, word, line.op, arg, &line.h);
    }
    if (rc < 0 && !word.empty()) problem(L, &line, true, MN_OTL_CREATE);
  } else {
    rc = DefineOther(L, line, &reused);
  }
  if (rc >= 0) rc = LinkUnder(L, line);
  return rc;
}

// ---- pass 2: name-only lines ----------------------------------------------------------

// position: the number of the line's earlier siblings already linked, so
// that the reference keeps its place among them (a phrase's words keep
// their order).
int ResolveLine(Loader& L, OLine& line, int position) {
  if (!line.ref) return 0;
  line.h = L.store->namemap(L.gsv, 2, line.name.c_str(), 0);
  if (!line.h) {
    OpCode op = TPOP_ACCRUE;
    if (line.parent >= 0) {
      OpCode pop = L.lines[(size_t)line.parent].op;
      if ((pop & OP_ROW) != TPOP_IN) op = pop;
    }
    if (TpOp_isautodef(op)) {
      if (FindWordCreate(L, "", line.name, op, 0, &line.h) < 0)
        return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
    } else {
      if (!TpOp_isevaccrue(op) && !TpOp_isposition(op)) op = TPOP_ACCRUE;
      problem(L, &line, false, MN_OTL_REF_CREATED, line.name.c_str());
      if (CRDtop_create(L.gsv, L.store, line.name.c_str(), op, &line.h) < 0)
        return problem(L, &line, true, MN_OTL_CREATE), MSG_FAIL;
    }
  }
  return LinkUnder(L, line, position);
}

// 1 when the file carries both stamps (equal to the reference set's when
// one is given), else 0.
int StampsFlag(Loader& L, CrdStore* reference) {
  auto maj = L.root.find("carda-major-id"), min = L.root.find("carda-minor-id");
  if (maj == L.root.end() || min == L.root.end()) return 0;
  if (!reference) return 1;
  long rmaj = 0, rmin = 0;
  CRD_getinfo(L.gsv, reference, CRDI_STAMP_MAJ, &rmaj);
  CRD_getinfo(L.gsv, reference, CRDI_STAMP_MIN, &rmin);
  return std::strtol(maj->second.c_str(), nullptr, 10) == rmaj &&
         std::strtol(min->second.c_str(), nullptr, 10) == rmin;
}

int LoadLines(Loader& L, const CrdOtlLoadArgs& a) {
  if (a.stamps) *a.stamps = StampsFlag(L, a.reference);
  if (!L.opnames.empty()) {
    TpOp_opname_load_init(L.gsv);
    for (const std::string& v : L.opnames) {
      size_t sp = v.find(' ');
      if (sp != std::string::npos)
        TpOp_opname_load(L.gsv, v.substr(0, sp).c_str(), v.substr(sp + 1).c_str());
    }
  }
  if (a.verbose) MSG_message(L.gsv, MC_INFO, MN_OTL_PASS, 1);
  for (OLine& line : L.lines)
    if (line.parent < 0 || L.lines[(size_t)line.parent].h) DefineLine(L, line);
  if (!L.errors) {
    if (a.verbose) MSG_message(L.gsv, MC_INFO, MN_OTL_PASS, 2);
    std::vector<int> linked(L.lines.size(), 0);  // per parent, in file order
    for (OLine& line : L.lines) {
      if (line.ref && (line.parent < 0 || L.lines[(size_t)line.parent].h))
        ResolveLine(L, line, line.parent < 0 ? -1 : linked[(size_t)line.parent]);
      if (line.parent >= 0 && line.linked) linked[(size_t)line.parent]++;
    }
    // ids and levels last: linking marks the parents as modified
    for (OLine& line : L.lines)
      if (line.h) ApplyDetail(L, line);
  }
  if (!L.opnames.empty()) TpOp_opname_load_clear(L.gsv);
  if (!L.errors && !L.lines.empty() && (L.store->flags & CRDS_NOLEVELS)) {
    if (a.verbose) MSG_message(L.gsv, MC_INFO, MN_OTL_IDS);
    if (CRD_distribute_ids(L.gsv, L.store, -std::max(L.maxIid, a.base), a.named) < 0)
      problem(L, nullptr, true, MN_OTL_ATTR_WRITE, "ids");
  }
  return L.errors ? MSG_FAIL : 0;
}

}  // namespace

bool CRD_otl_phrase_reads_back(const std::string& text, size_t words) {
  std::vector<std::string> parts = PhraseWords(text);
  if (parts.size() != words || parts.size() > (size_t)kMaxPhrase) return false;
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : " ") + p;
  return joined == text;
}

bool CRD_otl_line_names(_GsvRec* gsv, const std::string& line, int depth, const std::string& name) {
  const char* s = line.data();
  const char* e = s + line.size();
  if (CommentCut(s, e) != e) return false;
  while (s < e && IsBlank(*s)) s++;
  if (s == e || *s == '$' || *s == '/') return false;
  int d = 0;
  while (s < e && *s == '*') d++, s++;
  std::vector<std::string> words;
  if (d != depth || !SplitWords(s, e, words)) return false;
  bool negate = false;
  int weight = CRD_NO_WEIGHT;
  size_t i = LinkWords(gsv, words, depth, &negate, &weight);
  if (i >= words.size() || words[i] != name) return false;
  // a word alone is an operator, or a quoted word, before it is a name
  return words.size() - i > 1 || (!quoted(name) && !TpOp_byname(gsv, name.c_str(), nullptr));
}

int CRD_otl_load_text(_GsvRec* gsv, CrdStore* store, const char* text, long length,
                      const char* name, const CrdOtlLoadArgs& args) {
  if (!store) store = CRDi_deftrans(gsv);
  if (args.stamps) *args.stamps = 0;
  if (!store || !text || length < 0) return MSG_FAIL;
  Loader L{gsv, store, name ? name : "", {}, {}, {}, 0, 0, args.imported != 0};
  if (args.verbose) MSG_message(gsv, MC_INFO, MN_OTL_PARSING, L.file.c_str());
  if (SplitLines(L, text, length) < 0) return MSG_FAIL;
  return LoadLines(L, args);
}

int CRD_otl_load_text(_GsvRec* gsv, CrdStore* store, const char* text, long length,
                      const char* name, int verbose) {
  CrdOtlLoadArgs a;
  a.verbose = verbose;
  return CRD_otl_load_text(gsv, store, text, length, name, a);
}

int CRD_otl_load(_GsvRec* gsv, CrdStore* store, const char* path, const CrdOtlLoadArgs& args) {
  if (args.stamps) *args.stamps = 0;
  if (!path) return MSG_FAIL;
  if (args.verbose) MSG_message(gsv, MC_INFO, MN_OTL_READING, path);
  uint32_t fh = IO_open(gsv, path, IO_MODE_READ | IO_MODE_QUIET);
  if (!fh) return MSG_message(gsv, MC_ERROR, MN_OTL_OPEN, path), MSG_FAIL;
  long size = IO_filelength(gsv, fh);
  std::string text;
  bool ok = size >= 0 && size <= kMaxFile;
  if (ok) {
    text.resize((size_t)size);
    ok = IO_read(gsv, fh, text.data(), size) == size;
  }
  IO_close(gsv, fh);
  if (!ok) return MSG_message(gsv, MC_ERROR, MN_OTL_OPEN, path), MSG_FAIL;
  return CRD_otl_load_text(gsv, store, text.data(), (long)text.size(), path, args);
}

int CRD_otl_load(_GsvRec* gsv, CrdStore* store, const char* path, int verbose) {
  CrdOtlLoadArgs a;
  a.verbose = verbose;
  return CRD_otl_load(gsv, store, path, a);
}

namespace {
int LoadCheckpoint(_GsvRec* gsv, CrdStore* set, const char* checkpoint) {
  return CRD_otl_load(gsv, set, checkpoint, 0);
}
int WriteCheckpoint(_GsvRec* gsv, CrdStore* set, const char* checkpoint, int userMode) {
  return CRD_otl_print(gsv, set, 0, nullptr, nullptr, checkpoint,
                       CRD_OTL_DETAIL | (userMode ? CRD_OTL_USER : 0));
}
}  // namespace

void CRD_otl_register() {
  CRD_set_checkpoint_loader(LoadCheckpoint);
  CRD_set_checkpoint_writer(WriteCheckpoint);
}
