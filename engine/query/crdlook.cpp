// Finding cardas by their value or by a text that names them, and reading
// back the two value forms of query text:
//
//   word    (<Many> <Case> <Stem> `word`)[3]     modifiers, the operator,
//                                                the word, the word class
//   filter  <Case> (title <Substring> `a b`)     modifiers, the definition
//           (<Case> <Not> <Field> title = x)     (the Field operator may be
//                                                written before it)
//
// Word and filter cardas are found through the store's value index (the
// value text compared case-blind); among the entries of an equal value the
// one of the exact value wins over one that differs only in case.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/query/crd_int.h"

namespace {

// The first carda of the value index at or after value's position whose
// value equals value (exactly first, else case-blind), whose operator is
// op, whose name is name (none: unnamed) and, with checkArg, whose argument
// is arg.
int ScanValues(_GsvRec* gsv, CrdStore* s, const char* name, const std::string& value, OpCode op,
               bool checkArg, long arg, CrdTopHandle* out) {
  *out = 0;
  int pos = s->findval(gsv, value.c_str());
  long n = 0;
  s->getinfo(gsv, CRDI_NVALUED, &n, nullptr);
  std::string want = name ? name : "";
  CrdTopHandle caseBlind = 0;
  for (long i = pos; pos >= 0 && i < n; i++) {
    int32_t e = 0;
    if (s->read_int(gsv, s->cprefix | (uint32_t)i, CRDA_VALIDX, &e) < 0 || !e) break;
    CrdTopHandle h = (CrdTopHandle)e;
    std::string v;
    if (const char* t = CRD_sugar_text(gsv, h, CRDA_VALUE)) v = t;
    if (STR_stricmp_tbl(gsv, v.c_str(), value.c_str()) != 0) break;
    if (CRD_op(gsv, h) != op || (checkArg && CRD_sugar_int(gsv, h, CRDA_OPARG) != arg)) continue;
    const char* nm = CRD_sugar_text(gsv, h, CRDA_NAME);
    if ((nm ? std::string(nm) : std::string()) != want) continue;
    if (v == value) {
      *out = h;
      return 0;
    }
    if (!caseBlind) caseBlind = h;
  }
  *out = caseBlind;
  return caseBlind ? 0 : MSG_FAIL;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool TokenEnd(char c) { return !c || blank(c) || std::strchr("()[]`", c); }

const char* SkipBlanks(const char* p) {
  while (blank(*p)) p++;
  return p;
}

// A backquoted word at p (on the opening backquote): `` and \` are a
// backquote.  p is left past the closing one; false when it is missing.
bool backquoted(const char*& p, std::string& out) {
  out.clear();
  for (p++; *p; p++) {
    if ((*p == '\\' || *p == '`') && p[1] == '`') {
      out += '`';
      p++;
    } else if (*p == '`') {
      p++;
      return true;
    } else {
      out += *p;
    }
  }
  return false;
}

bool CopyOut(const std::string& s, char* buf, int room) {
  if (!buf || room <= 0 || s.size() >= (size_t)room) return false;
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return true;
}

// ")" when the form was opened, then "[digits]"; only blanks after.
bool closing(const char* p, bool paren, long* arg) {
  p = SkipBlanks(p);
  if (paren) {
    if (*p != ')') return false;
    p = SkipBlanks(p + 1);
  }
  if (*p == '[') {
    char* end = nullptr;
    long v = std::strtol(p + 1, &end, 10);
    if (end == p + 1 || *end != ']') return false;
    if (arg) *arg = v;
    p = end + 1;
  }
  return *SkipBlanks(p) == 0;
}

bool IsRow(_GsvRec* gsv, const std::string& word, uint32_t row) {
  OpCode c = TpOp_byname(gsv, word.c_str(), nullptr);
  return c && (c & OP_ROW) == row;
}

}  // namespace

int CRDtxt_dissect_wordval(_GsvRec* gsv, const char* text, OpCode* op, char* word, int wordRoom,
                           long* arg) {
  if (arg) *arg = 0;
  if (!text) return MSG_FAIL;
  const char* p = SkipBlanks(text);
  bool paren = *p == '(';
  if (paren) p++;
  std::string opText, w;
  bool haveWord = false;
  while (*(p = SkipBlanks(p)) && *p != ')' && *p != '[') {
    if (*p == '`') {
      if (haveWord || !backquoted(p, w)) return MSG_FAIL;
      haveWord = true;
      continue;
    }
    if (haveWord || *p == '(' || *p == ']') return MSG_FAIL;
    const char* s = p;
    while (!TokenEnd(*p)) p++;
    std::string tok(s, (size_t)(p - s));
    const char* next = SkipBlanks(p);
    if (*next == '`' || TpOp_byname(gsv, tok.c_str(), nullptr)) {
      opText += (opText.empty() ? "" : " ") + tok;
    } else {
      w = tok;  // a plain word ends the form
      haveWord = true;
    }
  }
  if (!haveWord || w.empty() || !closing(p, paren, arg)) return MSG_FAIL;
  OpCode code = TpOp_byname(gsv, opText.c_str(), nullptr);
  if (!code || !TpOp_isautodef(code) || !CopyOut(w, word, wordRoom)) return MSG_FAIL;
  *op = code;
  return 0;
}

int CRDtxt_dissect_filtval(_GsvRec* gsv, const char* text, OpCode* op, char* field, int fieldRoom,
                           char* value, int valueRoom) {
  if (!text) return MSG_FAIL;
  const char* p = text;
  bool paren = false;
  uint32_t mods = 0;
  // modifiers, before or inside the opening parenthesis, then the Field
  // operator when it is written
  for (;;) {
    p = SkipBlanks(p);
    if (*p == '(' && !paren) {
      paren = true;
      p++;
      continue;
    }
    const char* s = p;
    while (!TokenEnd(*p)) p++;
    std::string tok(s, (size_t)(p - s));
    if (!tok.empty() && IsRow(gsv, tok, TPOP_CASE)) {
      mods |= OP_CASE;
    } else if (!tok.empty() && IsRow(gsv, tok, TPOP_NOT)) {
      mods |= OP_NOT;
    } else {
      if (tok.empty() || !IsRow(gsv, tok, TPOP_FIELD)) p = s;
      break;
    }
  }
  // the definition runs to the form's closing parenthesis
  std::string def = p;
  if (paren) {
    size_t close = def.rfind(')');
    if (close == std::string::npos || *SkipBlanks(def.c_str() + close + 1)) return MSG_FAIL;
    def.resize(close);
  }
  std::string f(def.size() + 1, '\0'), v(def.size() + 1, '\0');
  OpCode code = 0;
  if (TpOp_filter_dissect(gsv, def.c_str(), f.data(), (int)f.size(), &code, v.data(),
                          (int)v.size()) < 0)
    return MSG_FAIL;
  f.resize(std::strlen(f.c_str()));
  v.resize(std::strlen(v.c_str()));
  if (mods & OP_CASE) code = TpOp_modify(code, TPOP_CASE, 1);
  if (mods & OP_NOT) code = TpOp_modify(code, TPOP_NOT, 1);
  if (!CopyOut(f, field, fieldRoom) || !CopyOut(v, value, valueRoom)) return MSG_FAIL;
  *op = code;
  return 0;
}

int CRD_findword(_GsvRec* gsv, CrdStore* s, const char* name, const char* word, OpCode op, long arg,
                 CrdTopHandle* out) {
  *out = 0;
  if (!s) s = CRDi_deftrans(gsv);
  if (!s || !word) return MSG_FAIL;
  return ScanValues(gsv, s, name, word, op, true, arg, out);
}

int CRD_findword_create(_GsvRec* gsv, CrdStore* s, const char* name, const char* word, OpCode op,
                        long arg, CrdTopHandle* out) {
  if (!s) s = CRDi_deftrans(gsv);
  if (CRD_findword(gsv, s, name && *name ? name : nullptr, word, op, arg, out) == 0) return 1;
  int rc = CRDtop_create(gsv, s, word, op, out);
  if (rc >= 0 && name && *name) rc = CRDtop_rename(gsv, *out, name);
  if (rc >= 0 && arg) rc = CRDtop_set_op(gsv, *out, 2, op, arg, 0);
  if (rc < 0 && *out) {
    CRDtop_delete(gsv, *out, 1);
    *out = 0;
  }
  return rc < 0 ? MSG_FAIL : 0;
}

int CRD_findfilt(_GsvRec* gsv, CrdStore* s, const char* name, const char* field, OpCode op,
                 const char* value, CrdTopHandle* out) {
  *out = 0;
  if (!s) s = CRDi_deftrans(gsv);
  if (!s || !field || !*field) return MSG_FAIL;
  std::string key = std::string(field) + " " + (value ? value : "");
  return ScanValues(gsv, s, name, key, op, false, 0, out);
}

int CRD_findfilt_create(_GsvRec* gsv, CrdStore* s, const char* name, const char* field, OpCode op,
                        const char* value, CrdTopHandle* out) {
  if (!s) s = CRDi_deftrans(gsv);
  if (CRD_findfilt(gsv, s, name && *name ? name : nullptr, field, op, value, out) == 0) return 1;
  return CRD_filter_create(gsv, s, name && *name ? name : nullptr, op, field, value, out) < 0
             ? MSG_FAIL
             : 0;
}

int CRD_findbytext(_GsvRec* gsv, CrdStore* s, const char* text, CrdTopHandle* out) {
  *out = 0;
  if (!s) s = CRDi_deftrans(gsv);
  if (!s || !text) return MSG_FAIL;
  const char* p = SkipBlanks(text);
  if (int qop = CRDtxt_is_quoted(p)) {
    const char* end = std::strchr(p + 1, *p);
    long arg = 0;
    if (!end || end == p + 1 || !closing(end + 1, false, &arg)) return MSG_FAIL;
    std::string word(p + 1, (size_t)(end - p - 1));
    return CRD_findword(gsv, s, nullptr, word.c_str(), (OpCode)qop, arg, out);
  }
  if (*p == '(' || *p == '<') {
    size_t room = std::strlen(p) + 1;
    std::string a(room, '\0'), b(room, '\0');
    OpCode op = 0;
    long arg = 0;
    if (CRDtxt_dissect_wordval(gsv, p, &op, a.data(), (int)room, &arg) == 0)
      return CRD_findword(gsv, s, nullptr, a.c_str(), op, arg, out);
    if (CRDtxt_dissect_filtval(gsv, p, &op, a.data(), (int)room, b.data(), (int)room) == 0)
      return CRD_findfilt(gsv, s, nullptr, a.c_str(), op, b.c_str(), out);
    return MSG_FAIL;
  }
  std::string name(p);
  while (!name.empty() && blank(name.back())) name.pop_back();
  if (name.size() > 2 && name.front() == '{' && name.back() == '}')  // as printed
    name = name.substr(1, name.size() - 2);
  if (name.empty()) return MSG_FAIL;
  *out = CRD_namemap(gsv, s, 2, name.c_str(), 0);
  return *out ? 0 : MSG_FAIL;
}
