// Outline text: writing a carda set as outline lines, and reading them
// back into a store.  The layout and the two-pass reading are described in
// crdotl.h.
//
// Writing: a carda is written in full (operator, detail lines, children)
// the first time it is met; a named carda met again is a name-only line
// and its children are not repeated.  An unnamed carda has one parent: met
// again within one tree, the set is damaged and the writing stops.  User
// mode first marks each carda: 2 when a descendant is marked, else 2 for a
// saved level, 3 for a new or changed carda (negative level, or flag 2, 4
// or 8); cardas marked 2 (or 3 in detail mode) are written.  An unnamed
// Word, Stem or Soundex carda without modifiers is its quoted word, unless
// the word holds the quote; a named Accrue with children is its name
// alone.  Attribute values are written whole (no line cap).
// Terminal cardas (words, filters) are shared: one may be met any number
// of times in a tree and is written each time.
//
// Reading: the file is split into lines here (no configuration-reader
// mode: carda lines have no keyword).  A line of d asterisks is a child of
// the last line of depth d - 1.  A phrase longer than kMaxPhrase words is
// an error of its line rather than a shorter phrase.
#include "engine/query/crdotl.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"

namespace {

constexpr int kMaxDepth = 1000;
constexpr int kMarkWritten = 2, kMarkChanged = 3, kMarkSeen = 1;

// ---- writing ---------------------------------------------------------------------

std::string escaped(const std::string& v) {
  std::string s;
  s.reserve(v.size() + 8);
  for (char c : v) {
    if (c == '\n')
      s += "\\n";
    else if (c == '"')
      s += "\\\"";
    else if (c == '\\')
      s += "\\\\";
    else
      s += c;
  }
  return s;
}

std::string text(_GsvRec* gsv, CrdTopHandle h, int attr) {
  const char* t = CRD_sugar_text(gsv, h, attr);
  return t ? t : "";
}

bool HasBlank(const std::string& v) {
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return false;
}

struct Writer {
  _GsvRec* gsv;
  int mode;
  CrdOtlLineFn fn;
  void* arg;
  std::string out;
  std::unordered_set<CrdTopHandle> written;
  std::unordered_set<CrdTopHandle> unnamed;  // met in this tree: each has one parent
  bool stop = false;

  void emit(const std::string& line) {
    if (stop) return;
    if (fn) {
      stop = fn(gsv, arg, line.c_str()) != 0;
      return;
    }
    out += line;
    out += '\n';
  }
  void attrText(const char* kw, const std::string& v) {
    emit(std::string("\t/") + kw + " = \"" + escaped(v) + "\"");
  }
  void attrNum(const char* kw, long v) {
    emit(std::string("\t/") + kw + " = " + std::to_string(v));
  }
};

std::string prefix(int depth, const CrdLinkInfo* link) {
  if (depth < 1) return "";
  std::string s(depth, '*');
  s += ' ';
  if (link->negate) s += "~ ";
  if (link->weight != CRD_NO_WEIGHT) {
    char w[8];
    std::snprintf(w, sizeof w, "%03d ", link->weight > 100 ? 100 : link->weight);
    s += w;
  }
  return s;
}

std::string named(const std::string& name) { return name.empty() ? "" : name + " "; }

// The carda line's body and its kind lines (wordtext, definition, ...);
// *whole tells that the body holds the children too (a quoted phrase).
std::string body(Writer& w, CrdTopHandle h, const std::string& name,
                 std::vector<std::string>* extra, bool* whole) {
  *whole = false;
  _GsvRec* gsv = w.gsv;
  OpCode op = CRD_op(gsv, h);
  long arg = CRD_sugar_int(gsv, h, CRDA_OPARG);
  std::string value = text(gsv, h, CRDA_VALUE);
  auto attr = [&](const char* kw, const std::string& v) {
    extra->push_back(std::string("\t/") + kw + " = \"" + escaped(v) + "\"");
  };
  if (TpOp_isautodef(op)) {
    int q = CRDtxt_quote_char(op);
    // quoted only when the quote cannot end the word early
    if (name.empty() && q && !(op & OP_MODS) && !arg && !value.empty() && !HasBlank(value) &&
        value.find((char)q) == std::string::npos)
      return std::string(1, (char)q) + value + std::string(1, (char)q);
    attr("wordtext", value);
    if (arg) extra->push_back("\t/wordclass = " + std::to_string(arg));
    return named(name) + TpOp_name_withoparg(gsv, op, 0);
  }
  if (TpOp_isfilter(op)) {
    OpCode fop = 0;
    char field[256];
    const char* v = nullptr;
    if (CRD_filter_dissect(gsv, h, &fop, field, sizeof field, &v) == 0) {
      std::string val = v ? v : "";
      std::string q = HasBlank(val) ? "`" : "";
      attr("definition",
           std::string(field) + " " + TpOp_name_withoparg(gsv, op, 0) + " " + q + val + q);
    }
    return named(name) + TpOp_name_withoparg(gsv, TPOP_FIELD, 0);
  }
  if ((op & OP_ROW) == TPOP_IN) {
    attr("zonespec", value);
    return named(name) + TpOp_name_withoparg(gsv, op, arg);
  }
  if (name.empty() && op == TPOP_PHRASE) {
    if (char* t = CRDbplus_print(gsv, h, nullptr, 0, nullptr, 0)) {
      std::string s = t;
      CRD_print_free(t);
      // a quoted text of one word reads back as that word, not a phrase
      if (s.size() > 2 && s[0] == '"' && s.back() == '"' &&
          s.find_first_of(" \t") != std::string::npos &&
          CRD_otl_phrase_reads_back(s.substr(1, s.size() - 2), (size_t)CRD_ccount(gsv, h))) {
        *whole = true;
        return s;
      }
    }
  }
  if (op == TPOP_ACCRUE && !name.empty() && CRD_ccount(gsv, h) > 0) return name;
  return named(name) + TpOp_name_withoparg(gsv, op, arg);
}

void detail(Writer& w, CrdTopHandle h) {
  _GsvRec* gsv = w.gsv;
  int32_t flags = CRD_sugar_int(gsv, h, CRDA_FLAGS);
  if (flags & CRDF_INDEXED)
    w.attrNum("indexed", 1);
  else if (flags & CRDF_NOTINDEXED)
    w.attrNum("indexed", 0);
  char ids[48];
  std::snprintf(ids, sizeof ids, "%d %d %d", (int)CRD_sugar_int(gsv, h, CRDA_IID),
                (int)(int16_t)CRD_sugar_int(gsv, h, CRDA_LEVEL),
                (int)(int16_t)CRD_sugar_int(gsv, h, CRDA_SAVLEV));
  w.attrText("ids", ids);
  static const struct {
    const char* kw;
    int attr;
  } texts[] = {{"annotation", CRDA_ANNOT}, {"author", CRDA_AUTHOR}, {"date", CRDA_DATE}};
  for (const auto& t : texts) {
    std::string v = text(gsv, h, t.attr);
    if (!v.empty()) w.attrText(t.kw, v);
  }
}

// A name that its line would not give back (a root name beginning with
// "/", "$" or "*", a name read as a comment, weight, NOT mark or
// operator, or as two words) cannot be written: the text would load as
// another set.
bool NameReadsBack(Writer& w, const std::string& line, int depth, const std::string& name) {
  if (CRD_otl_line_names(w.gsv, line, depth, name)) return true;
  std::string why = "The carda " + name + " cannot be written as an outline: its line \"" + line +
                    "\" would be read back as another";
  MSG_message(w.gsv, MC_ERROR, MN_OTL_SYNTAX, why.c_str());
  return false;
}

int WriteCarda(Writer& w, CrdTopHandle h, int depth, const CrdLinkInfo* link) {
  if (depth > kMaxDepth) {
    // No line of an outline goes deeper (the reader refuses it), and the
    // walk would run out of stack on the deepest trees a set holds.
    std::string why = std::string("The carda ") + CRD_hname(w.gsv, h, 1) + " lies more than " +
                      std::to_string(kMaxDepth) + " levels below the carda written";
    MSG_message(w.gsv, MC_ERROR, MN_OTL_SYNTAX, why.c_str());
    return MSG_FAIL;
  }
  std::string name = text(w.gsv, h, CRDA_NAME);
  std::string pre = prefix(depth, link);
  if (!name.empty() && w.written.count(h)) {
    if (!NameReadsBack(w, pre + name, depth, name)) return MSG_FAIL;
    w.emit(pre + name);
    return 0;
  }
  if (!name.empty()) {
    w.written.insert(h);
  } else if (CRD_sugar_int(w.gsv, h, CRDA_CHILD) && !w.unnamed.insert(h).second) {
    // met again: a damaged set whose links share it or loop back to it
    // (word cardas are shared by every tree that holds the word: without
    // children they are simply written again)
    MSG_message(w.gsv, MC_ERROR, MN_CRD_UNNAME_SHARED, CRD_hname(w.gsv, h, 0));
    return MSG_FAIL;
  }
  std::vector<std::string> extra;
  bool whole = false;
  std::string line = pre + body(w, h, name, &extra, &whole);
  if (!name.empty() && !NameReadsBack(w, line, depth, name)) return MSG_FAIL;
  w.emit(line);
  for (const std::string& e : extra) w.emit(e);
  if (w.mode & CRD_OTL_DETAIL) detail(w, h);
  CrdTopHandle l = whole ? 0 : CRD_nth_child(w.gsv, h, 0);
  for (int n = 0; l && !w.stop && n < CRD_MAX_LINKS; l = CRD_link_next(w.gsv, l), n++) {
    CrdLinkInfo info{};
    CRDlnk_getinfo(w.gsv, l, &info);
    if (WriteCarda(w, CRD_link_child(w.gsv, l), depth + 1, &info) < 0) return MSG_FAIL;
  }
  return 0;
}

// User-mode marks (see the file comment); memo holds the marks so far.
int UserMark(_GsvRec* gsv, CrdTopHandle h, std::unordered_map<CrdTopHandle, int>& memo, int depth) {
  auto it = memo.find(h);
  if (it != memo.end()) return it->second;
  memo[h] = 0;  // a cycle reads as unmarked
  int mark = 0;
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l && depth < kMaxDepth; l = CRD_link_next(gsv, l))
    if (UserMark(gsv, CRD_link_child(gsv, l), memo, depth + 1) >= kMarkWritten) mark = kMarkWritten;
  if (!mark) {
    int16_t saved = (int16_t)CRD_sugar_int(gsv, h, CRDA_SAVLEV);
    int16_t level = (int16_t)CRD_sugar_int(gsv, h, CRDA_LEVEL);
    int32_t flags = CRD_sugar_int(gsv, h, CRDA_FLAGS);
    if (saved)
      mark = kMarkWritten;
    else if (level < 0 || (flags & (CRDF_INDEXED | CRDF_NOTINDEXED | CRDF_MARKED)))
      mark = kMarkChanged;
  }
  memo[h] = mark;
  return mark;
}

int collect(_GsvRec*, CrdTopHandle h, void* arg) {
  static_cast<std::vector<CrdTopHandle>*>(arg)->push_back(h);
  return 0;
}

int header(Writer& w, CrdStore* store) {
  w.emit("$control: 1");
  if (w.mode & CRD_OTL_DETAIL) {
    long maj = 0, min = 0;
    CRD_getinfo(w.gsv, store, CRDI_STAMP_MAJ, &maj);
    CRD_getinfo(w.gsv, store, CRDI_STAMP_MIN, &min);
    w.attrNum("carda-major-id", maj);
    w.attrNum("carda-minor-id", min);
  }
  w.emit("");
  int index = 0;
  const char *builtin = nullptr, *display = nullptr;
  while (TpOp_opname_loop(w.gsv, &index, &builtin, &display) == 0)
    w.emit(std::string("  /opname = '") + builtin + " " + display + "'");
  return 0;
}

int WriteAll(Writer& w, CrdStore* store) {
  std::vector<CrdTopHandle> all;
  if (CRD_iterate(w.gsv, store, 3, collect, &all) < 0) return MSG_FAIL;
  std::unordered_map<CrdTopHandle, int> marks;
  bool user = (w.mode & CRD_OTL_USER) != 0;
  for (CrdTopHandle h : all) {
    if (user) {
      int m = UserMark(w.gsv, h, marks, 0);
      bool keep = m == kMarkWritten || (m == kMarkChanged && (w.mode & CRD_OTL_DETAIL));
      if (!keep) marks[h] = kMarkSeen;
      if (!keep || w.written.count(h)) continue;
    } else if (CRD_sugar_int(w.gsv, h, CRDA_PARENT)) {
      continue;
    }
    w.unnamed.clear();  // user mode writes a changed child again as a tree of its own
    if (WriteCarda(w, h, 0, nullptr) < 0) return MSG_FAIL;
  }
  return 0;
}

// Replaces target with text: a temporary file beside it, synced, renamed.
int WriteFile(_GsvRec* gsv, const char* target, const std::string& text) {
  const char* tmp = nullptr;
  uint32_t fh = IO_gentmp_create(gsv, target, &tmp);
  if (!fh || !tmp) return MSG_message(gsv, MC_ERROR, MN_OTL_WRITE, target), MSG_FAIL;
  std::string tmpName = tmp;
  bool ok = IO_write(gsv, fh, text.data(), (long)text.size()) == (long)text.size();
  STEP_at(StepSite::CRD_OTL_WRITTEN);
  if (ok) ok = IO_flush(gsv, fh) == 0;
  STEP_at(StepSite::CRD_OTL_SYNCED);
  if (IO_close(gsv, fh) != 0) ok = false;
  if (ok) ok = IO_rename(gsv, tmpName.c_str(), target) == 0;
  if (ok) STEP_at(StepSite::CRD_OTL_RENAMED);
  if (!ok) {
    IO_delete(gsv, tmpName.c_str(), 0);
    return MSG_message(gsv, MC_ERROR, MN_OTL_WRITE, target), MSG_FAIL;
  }
  return 0;
}

}  // namespace

int CRD_otl_print(_GsvRec* gsv, CrdStore* store, CrdTopHandle carda, CrdOtlLineFn fn, void* arg,
                  const char* target, int mode) {
  if (!store) store = carda ? CRDi_resolve(gsv, carda) : CRDi_deftrans(gsv);
  if (!store || (!fn && (!target || !*target))) return MSG_FAIL;
  if (carda && text(gsv, carda, CRDA_NAME).empty()) {
    MSG_message(gsv, MC_ERROR, MN_OTL_UNNAMED, CRD_hname(gsv, carda, 0));
    return MSG_FAIL;
  }
  Writer w{gsv, mode, fn, arg, {}, {}, {}, false};
  header(w, store);
  int rc = carda ? WriteCarda(w, carda, 0, nullptr) : WriteAll(w, store);
  if (rc < 0 || w.stop) return MSG_FAIL;
  return fn ? 0 : WriteFile(gsv, target, w.out);
}
