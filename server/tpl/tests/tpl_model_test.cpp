// The template language against a small evaluator written from its rules:
// random well-formed expressions (integers in decimal, with leading zeros
// and in hexadecimal, reals of every written form, strings with escaped
// quotes, backslashes and markup, request values of every type, unary
// minus, NOT and "~", every two-operand operator at every precedence,
// conditionals and nested calls of the built-in functions with boundary
// arguments) and random programs (text, references, assignments, IF /
// ELSEIF / ELSE chains, counted loops and FOREACH with EXITFOR, EXIT and
// STOP) are written as template text, run by the formatter, and the page
// must be what the evaluator below makes of them, error blocks included.
//
// Seeds are fixed; ZEL_TPL_MODEL_SEEDS=N runs N seeds of each kind in
// place of the few the suite runs, ZEL_TPL_MODEL_FIRST=S starts at seed S.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/tpl/tests/tpl_fixture.h"

namespace tpltest {
namespace {

// ---- values -------------------------------------------------------------------------

struct MV {
  // Only the field that k selects has a meaning. E is a value that is missing, which is not the
  // same as S with an empty text: Exist gives 0 for the first and 1 for the second.
  enum Kind { E, S, I, D, L } k = E;  // empty, string, integer, double, list
  std::string s;
  int32_t i = 0;
  double d = 0;
  int count = 0;
  // False for E as well as for texts and lists, so code that wants a missing value to count as 0
  // has to replace it before asking.
  bool Num() const { return k == I || k == D; }
};
MV MStr(std::string s) {
  MV v;
  v.k = MV::S;
  v.s = std::move(s);
  return v;
}
// Takes 64 bits and keeps the low 32, so results wrap round: 2147483648 becomes -2147483648. Where
// the rules want the nearest limit instead, the caller goes through Sat or Trunc first.
MV MInt(int64_t i) {
  MV v;
  v.k = MV::I;
  v.i = static_cast<int32_t>(static_cast<uint32_t>(i));
  return v;
}
MV MDbl(double d) {
  MV v;
  v.k = MV::D;
  v.d = d;
  return v;
}

// A run-time error: its message after "Line 1: "; "*" when the rules
// leave the message open (any error block is right).
struct MFail {
  std::string msg;
};
const char* const kIncompat =
    "Incompatible data-types in expression. Convert datatype using Str(), Val(), etc.";

// The largest double has 309 digits before the point; with a sign, the point, two decimals and the
// terminator that is 314 bytes, so the buffer does not cut a number short.
std::string Fmt2(double d) {
  char b[400];
  std::snprintf(b, sizeof b, "%.2f", d);
  return b;
}
// Lists and missing values write nothing. A double loses all but two decimals, so 3.14159 becomes
// "3.14", also when Str() makes a text of it that is used further.
std::string AsText(const MV& v) {
  switch (v.k) {
    case MV::S: return v.s;
    case MV::I: return std::to_string(v.i);
    case MV::D: return Fmt2(v.d);
    default: return "";
  }
}
// A text is true when it has any character, so "0" is true. IF and the conditional use this test;
// AND and OR do not, they accept integers only (see Combo).
bool Truth(const MV& v) {
  switch (v.k) {
    case MV::I: return v.i != 0;
    case MV::D: return v.d != 0;
    case MV::S: return !v.s.empty();
    default: return false;
  }
}
// Clamps where MInt would wrap: 99999999999 becomes 2147483647. CoerceNum needs it for long runs
// of digits.
int32_t Sat(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int32_t(v); }
// Drops the fraction towards zero, so -2.9 gives -2. The range is tested before the cast because
// converting a double that does not fit an int32_t is undefined in C++; a NaN gives 0.
int32_t Trunc(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return int32_t(d);
}
// Text to number: blanks skipped, then digits, signs and points only; with
// a point a double, else a (32-bit) integer; nothing left is 0.
bool CoerceNum(const MV& in, MV* out) {
  // Each success stores the result and returns true in one comma expression. On false, for a list
  // or a text with other characters, *out is left as it was.
  if (in.k == MV::E) return *out = MInt(0), true;
  if (in.Num()) return *out = in, true;
  if (in.k != MV::S) return false;
  // Only leading blanks and tabs are skipped. A trailing one fails the character test below, so "
  // 12" converts and "12 " does not.
  size_t b = in.s.find_first_not_of(" \t");
  if (b == std::string::npos) return *out = MInt(0), true;
  std::string t = in.s.substr(b);
  if (t.find_first_not_of("0123456789+-.") != std::string::npos) return false;
  // Both conversions read the longest number at the start and ignore the rest, so "1-2" gives 1
  // and a lone "-" gives 0. The base is fixed at 10, so "007" is 7 and not octal.
  if (t.find('.') != std::string::npos) *out = MDbl(std::strtod(t.c_str(), nullptr));
  else *out = MInt(Sat(std::strtoll(t.c_str(), nullptr, 10)));
  return true;
}
// Reads 0 past the end of a text, so a text sorts before a longer one that starts with it. Only A
// to Z are folded, and bytes compare as unsigned: "abc" equals "ABC", but the bytes E9 and C9
// differ.
int CaseCmp(const std::string& a, const std::string& b) {
  for (size_t k = 0;; k++) {
    int x = k < a.size() ? (unsigned char)a[k] : 0, y = k < b.size() ? (unsigned char)b[k] : 0;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}
// strcmp promises only the sign of its result. It is reduced to -1, 0 or 1 because StrComp puts
// this number on the page, where it is compared as text.
int ByteCmp(const std::string& a, const std::string& b) {
  int c = std::strcmp(a.c_str(), b.c_str());
  return c < 0 ? -1 : c > 0;
}
// Looks at each byte of the input once, so the "&" of an entity just added is not escaped again:
// "<" becomes "&lt;" and not "&amp;lt;".
std::string HtmlSafe(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '"': o += "&quot;"; break;
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}
// Setting bit 32 maps the ASCII capitals onto the small letters ('A' is 65, 65 | 32 is 97), so one
// range covers both. Bytes from 128 up stay outside it, whatever the locale.
bool Alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'); }
std::string Hex(unsigned char c) {
  char b[4];
  std::snprintf(b, sizeof b, "%%%02X", c);
  return b;
}
// The delivery's URL-safe form: letters and digits stay, a blank is "+".
std::string UrlSafe(const std::string& s) {
  // Stricter than UrlEscape: "_", "." and "-" are encoded too, so "a b_c" becomes "a+b%5Fc".
  std::string o;
  for (unsigned char c : s) o += Alnum(c) ? std::string(1, char(c)) : c == ' ' ? "+" : Hex(c);
  return o;
}
// UrlEsc (query form) and UrlEscPath.
std::string UrlEscape(const std::string& s, bool path) {
  // The two forms differ in the blank and in the separators: "a b/c" becomes "a+b%2Fc" as a query
  // and "a%20b/c" as a path. strchr also finds the terminating zero, so the tests below count on
  // texts without zero bytes.
  std::string o;
  for (unsigned char c : s) {
    if (Alnum(c) || std::strchr("._-@*", c)) o += char(c);
    else if (path && std::strchr(";/?:&=", c)) o += char(c);
    else if (!path && c == ' ') o += '+';
    else o += Hex(c);
  }
  return o;
}

// ---- expressions ---------------------------------------------------------------------

// Operators, with their written forms (one picked at random) and levels.
enum Op { OR, AND, BOR, XOR, BAND, GT, LT, EQEQ, NE, GE, LE, EQ, ADD, SUB, MUL, DIV, MOD, NOT, COMPL };
struct OpInfo {
  std::vector<const char*> text;
  // A higher level binds tighter. "=" stands one above "==" although both compare alike, so "a ==
  // b = c" is read as "a == (b = c)".
  int level;
};
const OpInfo& Info(Op op) {
  // Each operator needs an entry, as at() throws for one that has none. Write decides about
  // parentheses from these levels, so a wrong level gives a page that differs from the model.
  static const std::map<Op, OpInfo> k = {
      {OR, {{"||", "OR", "or"}, 2}},  {AND, {{"&&", "AND", "And"}, 3}}, {BOR, {{"|"}, 4}},
      {XOR, {{"^"}, 5}},              {BAND, {{"&"}, 6}},               {GT, {{">"}, 7}},
      {LT, {{"<"}, 7}},               {EQEQ, {{"=="}, 7}},              {NE, {{"!=", "<>"}, 7}},
      {GE, {{">="}, 7}},              {LE, {{"<="}, 7}},                {EQ, {{"="}, 8}},
      {ADD, {{"+"}, 9}},              {SUB, {{"-"}, 9}},                {MUL, {{"*"}, 10}},
      {DIV, {{"/"}, 10}},             {MOD, {{"%"}, 10}},               {NOT, {{"!", "NOT", "not"}, 11}},
      {COMPL, {{"~"}, 11}},
  };
  return k.at(op);
}

// A node of an expression tree, which owns its operands: one for UNARY, two for BINARY, three for
// COND (condition, value if true, value if false), and the arguments for CALL. For a constant,
// text goes to the template and value to the evaluator, so the two must mean the same.
struct X {
  enum Kind { CONST, VAR, UNARY, BINARY, COND, CALL } kind = CONST;
  std::string text;  // written form of a constant; a variable's or function's name
  MV value;          // a constant's value
  Op op = ADD;
  std::string optext;
  std::vector<std::unique_ptr<X>> kids;
  // A unary node counts as 12 like a leaf, so it gets no parentheses it needs as an operand, not
  // even under another unary operator: "- - 1" is written as such.
  int Level() const { return kind == BINARY ? Info(op).level : kind == COND ? 1 : 12; }
};
using XP = std::unique_ptr<X>;

// The request's values the expressions read (and "nothing", which is not
// there).
struct ReqVal {
  const char* name;
  MV v;
};
// Gen::Var, the Model and the fixture's SetUp all take the values from here, so template and
// evaluator see the same request. The list stands for two values, "x" and "y", which SetUp adds
// one by one; its count has to agree with that.
std::vector<ReqVal> RequestValues() {
  MV list;
  list.k = MV::L;
  list.count = 2;
  return {{"sA", MStr("abc")},      {"sUp", MStr("ABC")},       {"sNum", MStr("42")},
          {"sBlank", MStr("  12")}, {"sDbl", MStr("2.5")},      {"sNeg", MStr("-7")},
          {"sEmpty", MStr("")},     {"sMark", MStr("<a href='x'>&\"q\"</a>")},
          {"sSpace", MStr(" \t a b \r\n")},                     {"sHigh", MStr("\xe9t\xc9")},
          {"sRef", MStr("$$sA")},   {"iV", MInt(5)},            {"iNeg", MInt(-3)},
          {"iZero", MInt(0)},       {"iMax", MInt(INT_MAX)},    {"iMin", MInt(INT_MIN)},
          {"dV", MDbl(1.25)},       {"dNeg", MDbl(-0.5)},       {"dZero", MDbl(0)},
          {"multi", list},          {"nothing", MV{}}};
}

class Gen {
 public:
  // A seed repeats its templates only while the number and order of draws stay the same. Writing
  // an expression draws as well, so a change in Write or Sub also changes what later expressions
  // look like.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must be above 0.
  int R(int n) { return int(rng_() % uint32_t(n)); }
  bool P(int percent) { return R(100) < percent; }

  XP Const() {
    auto x = std::make_unique<X>();
    x->kind = X::CONST;
    switch (R(3)) {
      case 0: {  // integers, in every written form
        static const char* const forms[] = {"0",          "1",          "2",         "3",
                                            "7",          "10",         "255",       "65536",
                                            "2147483647", "2147483648", "99999999999", "007",
                                            "0x1F",       "0XfF",       "0x7fffffff", "0x80000000",
                                            "0x0"};
        if (P(40)) {
          x->text = std::to_string(R(40));
        } else {
          x->text = forms[R(sizeof forms / sizeof *forms)];
        }
        const std::string& t = x->text;
        // strtoll gets the digits after the "0x" with base 16 and everything else with base 10. So
        // "0x1F" is 31, "007" is 7, and "0x80000000", which is 2147483648, is clamped to
        // 2147483647 before MInt could wrap it.
        bool hex = t.size() > 2 && (t[1] == 'x' || t[1] == 'X');
        // Read as the 32-bit system read it: past the range is the largest.
        x->value = MInt(std::min<long long>(std::strtoll(t.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10),
                                            INT_MAX));
        break;
      }
      case 1: {
        static const char* const forms[] = {"1.5", "2.", ".25", "0.0", "3.14159", "100.005", "0.001", "7.0", "1.125"};
        x->text = forms[R(sizeof forms / sizeof *forms)];
        x->value = MDbl(std::strtod(x->text.c_str(), nullptr));
        break;
      }
      default: {
        // "%>" and "<%" are among the pieces because within quotes they are plain text: the model
        // expects them in the value and not as the end or start of a block.
        static const char* const pieces[] = {"a", "B", "c", " ", "1", "2", "-", ".", "+", "<", ">", "&",
                                             "'", "\"", "\\", "%", "$$", "x", "Z", "\t", "%>", "<%", "\xe9"};
        std::string v;
        int n = P(20) ? 0 : R(6);
        if (P(15)) n = 0;
        for (int k = 0; k < n; k++) v += pieces[R(sizeof pieces / sizeof *pieces)];
        // Each of these draws replaces the whole text when it hits: a number from -20 to 79, a
        // blank and a real such as " 3.5", a reference that the function Eval follows, and a text
        // of 3000 to 5999 characters.
        if (P(10)) v = std::to_string(R(100) - 20);
        if (P(5)) v = " " + std::to_string(R(9)) + "." + std::to_string(R(9));
        if (P(3)) v = "$$sA";
        if (P(2)) v = std::string(3000 + R(3000), 'w');
        // Builds the quoted source from v while value keeps v itself. The value a"b, for example,
        // is written with a backslash before its inner quote and is three characters long for the
        // evaluator.
        std::string src = "\"";
        for (char c : v) {
          if (c == '"') src += "\\\"";
          else if (c == '\\') src += "\\\\";
          else if (c >= 'a' && c <= 'z' && P(10)) src += std::string("\\") + c;  // the backslash is dropped
          else src += c;
        }
        x->text = src + "\"";
        x->value = MStr(v);
      }
    }
    return x;
  }

  XP Var() {
    static const std::vector<ReqVal> vals = RequestValues();
    auto x = std::make_unique<X>();
    x->kind = X::VAR;
    x->text = vals[R(int(vals.size()))].name;
    // The prefixed form reads the request directly; Model::Lookup strips the prefix and passes
    // over the template's own variables.
    if (P(10)) x->text = "Request." + x->text;
    return x;
  }

  XP Leaf() { return P(60) ? Const() : Var(); }

  XP Expr(int depth) {
    // Each step down passes depth - 1, so the tree ends in leaves at the latest when depth is used
    // up.
    if (depth <= 0 || P(25)) return Leaf();
    auto x = std::make_unique<X>();
    int w = R(100);
    if (w < 10) {
      x->kind = X::UNARY;
      // NOT, minus and "~" come up a third of the time each. The minus shares SUB with the
      // subtraction, and Combo tells the two apart by the missing right operand.
      x->op = R(3) == 0 ? NOT : R(2) ? SUB : COMPL;
      if (x->op == SUB) x->optext = "-";
      else x->optext = Info(x->op).text[R(int(Info(x->op).text.size()))];
      x->kids.push_back(Expr(depth - 1));
    } else if (w < 60) {
      x->kind = X::BINARY;
      // Draws from OR to MOD, so the two-operand operators must stay together at the front of Op,
      // with MOD the last of them.
      x->op = Op(R(MOD + 1));
      x->optext = Info(x->op).text[R(int(Info(x->op).text.size()))];
      x->kids.push_back(Expr(depth - 1));
      x->kids.push_back(Expr(depth - 1));
    } else if (w < 68) {
      x->kind = X::COND;
      for (int k = 0; k < 3; k++) x->kids.push_back(Expr(depth - 1));
    } else {
      return Call(depth);
    }
    return x;
  }

  XP Call(int depth) {
    struct F {
      const char* name;
      int min, max;
    };
    // The argument counts here have to agree with the arity table in Model::Call. "Nope" is left
    // out of that table, so calls of it check the message for an unknown function.
    static const F fs[] = {{"Left", 2, 2},    {"Right", 2, 2},  {"Mid", 2, 3},     {"StrComp", 2, 3},
                           {"InStr", 2, 3},   {"Len", 1, 1},    {"LCase", 1, 1},   {"UCase", 1, 1},
                           {"Str", 1, 1},     {"Int", 1, 1},    {"Val", 1, 1},     {"Asc", 1, 1},
                           {"Chr", 1, 1},     {"Trim", 1, 1},   {"LTrim", 1, 1},   {"RTrim", 1, 1},
                           {"Reverse", 1, 1}, {"IsEmpty", 1, 1}, {"Count", 1, 1},  {"Exist", 1, 1},
                           {"Exists", 1, 1},  {"UrlEsc", 1, 1}, {"UrlEscPath", 1, 1}, {"Eval", 1, 1},
                           {"Print", 1, 1},   {"PrintHtmlEsc", 1, 1}, {"PrintUrlEsc", 1, 1}, {"Nope", 1, 1}};
    const F& f = fs[R(sizeof fs / sizeof *fs)];
    auto x = std::make_unique<X>();
    x->kind = X::CALL;
    x->text = f.name;
    if (P(10)) {  // names in any case
      for (char& c : x->text) c = char(P(50) ? std::toupper(c) : std::tolower(c));
    }
    int n = f.min + R(f.max - f.min + 1);
    // Now and then 0 to 5 arguments whatever the function takes, to reach the error for a wrong
    // number.
    if (P(5)) n = R(6);
    for (int k = 0; k < n; k++) {
      // Counts and positions: boundary numbers most of the time.
      bool count_arg = k > 0 || (std::strcmp(f.name, "InStr") == 0 && n == 3 && k == 0);
      if (count_arg && P(50)) {
        static const char* const b[] = {"0", "1", "2", "3", "- 1", "100", "\"2\"", "\" 3\"", "1.5", "2147483647",
                                        "- 2147483647"};
        auto c = std::make_unique<X>();
        c->kind = X::CONST;
        c->text = b[R(sizeof b / sizeof *b)];
        // The constant holds the bare number and a unary node above it the minus, so the tree has
        // the shape of the written text. "- 1" loses its first two characters and becomes minus
        // over 1.
        if (c->text[0] == '-') {  // written as the unary minus of a number
          auto m = std::make_unique<X>();
          m->kind = X::UNARY;
          m->op = SUB;
          m->optext = "-";
          c->text = c->text.substr(2);
          c->value = MInt(std::strtoll(c->text.c_str(), nullptr, 10));
          m->kids.push_back(std::move(c));
          x->kids.push_back(std::move(m));
          continue;
        }
        // The quoted forms in the table hold no backslashes, so taking off the two quotes gives
        // the value: the text " 3", which Count later turns into 3.
        if (c->text[0] == '"') c->value = MStr(c->text.substr(1, c->text.size() - 2));
        else if (c->text.find('.') != std::string::npos) c->value = MDbl(std::strtod(c->text.c_str(), nullptr));
        else c->value = MInt(std::strtoll(c->text.c_str(), nullptr, 10));
        x->kids.push_back(std::move(c));
      } else {
        x->kids.push_back(Expr(depth - 1));
      }
    }
    return x;
  }

  // The written form: parentheses where the levels need them, and now and
  // then where they do not.
  std::string Write(const X& x) {
    switch (x.kind) {
      case X::CONST:
      case X::VAR: return x.text;
      case X::UNARY: return x.optext + " " + Sub(*x.kids[0], x.kids[0]->Level() < 12);
      case X::BINARY: {
        // Operators of one level group from the left. A left operand of the same level therefore
        // needs no parentheses, while a right one does: a - (b - c) would otherwise be read as (a
        // - b) - c.
        int l = x.Level();
        return Sub(*x.kids[0], x.kids[0]->Level() < l) + " " + x.optext + " " +
               Sub(*x.kids[1], x.kids[1]->Level() <= l);
      }
      // The conditional groups to the right, so another one may stand bare in either branch but
      // needs parentheses as the condition.
      case X::COND:
        return Sub(*x.kids[0], x.kids[0]->Level() <= 1) + " ? " + Sub(*x.kids[1], false) + " : " +
               Sub(*x.kids[2], false);
      case X::CALL: {
        std::string s = x.text + "(";
        for (size_t k = 0; k < x.kids.size(); k++) s += (k ? ", " : "") + Sub(*x.kids[k], false);
        return s + ")";
      }
    }
    return "";
  }
  // The extra parentheses must not change the value. When need is set, P is not called and no
  // random number is used up.
  std::string Sub(const X& x, bool need) {
    return need || P(8) ? "( " + Write(x) + " )" : Write(x);
  }

 private:
  std::mt19937 rng_;
};

// ---- the evaluator -------------------------------------------------------------------

class Model {
 public:
  Model() {
    // The missing value stays out of the map, so Lookup gives E for it, as for any unknown name.
    for (const ReqVal& r : RequestValues())
      if (r.v.k != MV::E) request_[r.name] = r.v;
  }
  std::string out;
  std::map<std::string, MV> own;  // the template's own variables

  // The template's own variable hides a request value of the same name unless the name is written
  // with "Request.". An unknown name is no error but gives a missing value.
  MV Lookup(const std::string& written) {
    std::string name = written;
    bool req = name.compare(0, 8, "Request.") == 0;
    if (req) name = name.substr(8);
    if (!req) {
      auto o = own.find(name);
      if (o != own.end()) return o->second;
    }
    auto r = request_.find(name);
    return r == request_.end() ? MV{} : r->second;
  }

  MV Eval(const X& x) {
    switch (x.kind) {
      case X::CONST: return x.value;
      case X::VAR: return Lookup(x.text);
      // Only the chosen branch is evaluated, so a division by zero or a Print in the other one has
      // no effect.
      case X::COND: return Eval(*x.kids[Truth(Eval(*x.kids[0])) ? 1 : 2]);
      // A unary node is passed as a whole, with a null right side; Combo takes the operand out of
      // it.
      case X::UNARY: return Combo(x.op, x, nullptr);
      case X::BINARY: return Combo(x.op, *x.kids[0], x.kids[1].get());
      case X::CALL: return Call(x);
    }
    return MV{};
  }

 private:
  // Takes a three-way result c below, at or above 0 and gives 0 or 1. The answer -2 means that op
  // is no comparison, and the caller goes on to the other operators.
  static int Compare(Op op, int c) {
    switch (op) {
      case EQ:
      case EQEQ: return c == 0;
      case GT: return c > 0;
      case LT: return c < 0;
      case GE: return c >= 0;
      case LE: return c <= 0;
      case NE: return c != 0;
      default: return -2;
    }
  }

  MV Combo(Op op, const X& lx, const X* rx) {
    bool unary = rx == nullptr;
    MV l = Eval(unary ? *lx.kids[0] : lx);
    // The sides treat a missing value differently. On the left it becomes an empty text, so
    // nothing + 5 fails; on the right it takes the kind of the left side, so 5 + nothing is 5.
    if (l.k == MV::E) l = MStr("");
    if (op == OR || op == AND) {
      if (l.k != MV::I) throw MFail{kIncompat};
      // The left side alone decides here and the right side is not evaluated: 0 AND (1 / 0) gives
      // 0 without an error. The type of the left side has been checked by then, so a text or a
      // double on the left fails in any case.
      if (op == OR ? l.i != 0 : l.i == 0) return MInt(op == OR);
      MV r = Eval(*rx);
      if (r.k == MV::E) r = MInt(0);
      if (r.k != MV::I) throw MFail{kIncompat};
      return MInt(r.i != 0);
    }
    MV r;
    if (!unary) {
      r = Eval(*rx);
      if (r.k == MV::E) r = l.Num() ? MInt(0) : MStr("");
    }
    // Two texts compare without regard to case and are joined by "+"; the other operators fail. So
    // does a unary operator on a text: NOT "" is an error, although IF takes "" as false.
    if (l.k == MV::S && (unary || r.k == MV::S)) {
      if (!unary) {
        int c = Compare(op, CaseCmp(l.s, r.s));
        if (c != -2) return MInt(c);
        if (op == ADD) return MStr(l.s + r.s);
      }
      throw MFail{kIncompat};
    }
    // Only a text on the right is converted: 5 + "42" is 47, but "42" + 5 ends in the type error
    // below.
    if (l.Num() && !unary && r.k == MV::S) {
      MV n;
      if (!CoerceNum(r, &n)) throw MFail{kIncompat};
      r = n;
    }
    if (!l.Num() || (!unary && !r.Num())) throw MFail{kIncompat};
    if (l.k == MV::I && (unary || r.k == MV::I)) {
      // Sums, differences and products are formed unsigned, where overflow wraps round instead of
      // being undefined: 2147483647 + 1 gives -2147483648.
      uint32_t a = uint32_t(l.i), b = uint32_t(r.i);
      if (unary) {
        if (op == SUB) return MInt(int64_t(0u - a));
        if (op == NOT) return MInt(l.i == 0);
        return MInt(~l.i);
      }
      int c = Compare(op, l.i < r.i ? -1 : l.i > r.i);
      if (c != -2) return MInt(c);
      switch (op) {
        case BOR: return MInt(l.i | r.i);
        case XOR: return MInt(l.i ^ r.i);
        case BAND: return MInt(l.i & r.i);
        case ADD: return MInt(int64_t(a + b));
        case SUB: return MInt(int64_t(a - b));
        case MUL: return MInt(int64_t(a * b));
        case DIV:
          if (r.i == 0) throw MFail{"attempt to divide by zero"};
          // INT_MIN / -1 does not fit an int32_t and is undefined in C++. The unsigned negation
          // gives INT_MIN back, and the remainder below returns 0 for -1 for the same reason.
          if (r.i == -1) return MInt(int64_t(0u - a));
          return MInt(l.i / r.i);
        case MOD:
          if (r.i == 0) throw MFail{"*"};  // left open
          if (r.i == -1) return MInt(0);
          return MInt(l.i % r.i);
        default: throw MFail{kIncompat};
      }
    }
    // One double among the operands makes the whole operation one of doubles. They take minus, the
    // comparisons and the four basic operations; NOT, "~", "%" and the bit operators fail.
    double a = l.k == MV::I ? l.i : l.d;
    if (unary) {
      if (op == SUB) return MDbl(-a);
      throw MFail{kIncompat};
    }
    double b = r.k == MV::I ? r.i : r.d;
    int c = Compare(op, a < b ? -1 : a == b ? 0 : 1);
    if (c != -2) return MInt(c);
    switch (op) {
      case ADD: return MDbl(a + b);
      case SUB: return MDbl(a - b);
      case MUL: return MDbl(a * b);
      case DIV:
        if (b == 0) throw MFail{"attempt to divide by zero"};
        return MDbl(a / b);
      default: throw MFail{kIncompat};
    }
  }

  // Keeps the call node beside its values because the messages name the function as the template
  // wrote it, not in the lower case used for the lookup.
  struct Args {
    const X* x;
    std::vector<MV> a;
  };
  [[noreturn]] static void BadType(const Args& c) {
    throw MFail{"Function " + c.x->text + " has invalid datatype argument. Convert datatype using Str(), Val(), etc."};
  }
  // k counts from 1 as the message does, while c.a counts from 0: BadArg(c, 2) speaks of c.a[1].
  [[noreturn]] static void BadArg(const Args& c, int k) {
    throw MFail{"Invalid argument (# " + std::to_string(k) + ") in function: " + c.x->text};
  }
  // A count or position: an integer as it is; another number (or a text)
  // through the integer conversion.
  static int Count(const Args& c, int k) {
    // The text "2" gives 2 and 1.5 gives 1. A missing argument has become "" before and so gives
    // 0; a list, or a text that is no number, is a type error.
    const MV& v = c.a[k];
    if (v.k == MV::I) return v.i;
    MV n;
    if ((v.k != MV::S && v.k != MV::D) || !CoerceNum(v, &n)) BadType(c);
    return n.k == MV::I ? n.i : Trunc(n.d);
  }
  // Numbers are not turned into text, so Len(5) is an error. The reference points into c.a and is
  // good as long as c lives.
  static const std::string& Text(const Args& c, int k) {
    if (c.a[k].k != MV::S) BadType(c);
    return c.a[k].s;
  }

  MV Call(const X& x) {
    std::string name;
    for (char ch : x.text) name += char(std::tolower(ch));
    Args c{&x, {}};
    // The arguments are evaluated before the name and the count are checked, so Nope(Print("a"))
    // writes "a" ahead of its error. At most four are evaluated: a fifth, which Gen::Call can
    // write, leaves no trace on the page.
    for (size_t k = 0; k < x.kids.size() && k < 4; k++) {
      MV v = Eval(*x.kids[k]);
      // Only these functions have to see that the value is missing; the others get an empty text
      // for it.
      bool keep = k == 0 && (name == "exist" || name == "exists" || name == "count");
      if (v.k == MV::E && !keep) v = MStr("");
      c.a.push_back(v);
    }
    static const std::map<std::string, std::pair<int, int>> arity = {
        {"left", {2, 2}},    {"right", {2, 2}},   {"mid", {2, 3}},       {"strcomp", {2, 3}},
        {"instr", {2, 3}},   {"len", {1, 1}},     {"lcase", {1, 1}},     {"ucase", {1, 1}},
        {"str", {1, 1}},     {"int", {1, 1}},     {"val", {1, 1}},       {"asc", {1, 1}},
        {"chr", {1, 1}},     {"trim", {1, 1}},    {"ltrim", {1, 1}},     {"rtrim", {1, 1}},
        {"reverse", {1, 1}}, {"isempty", {1, 1}}, {"count", {1, 1}},     {"exist", {1, 1}},
        {"exists", {1, 1}},  {"urlesc", {1, 1}},  {"urlescpath", {1, 1}}, {"eval", {1, 1}},
        {"print", {1, 1}},   {"printhtmlesc", {1, 1}}, {"printurlesc", {1, 1}}};
    auto ar = arity.find(name);
    if (ar == arity.end()) throw MFail{"Invalid Function: " + x.text};
    int n = int(c.a.size());
    if (n < ar->second.first || n > ar->second.second)
      throw MFail{"Invalid number of arguments in Function " + x.text};
    if (name == "left" || name == "right") {
      const std::string& s = Text(c, 0);
      int k = Count(c, 1);
      if (k < 0) BadArg(c, 2);
      // A count past the end gives the whole text. k is known not to be negative here, which the
      // cast to an unsigned type relies on.
      if (size_t(k) >= s.size()) return MStr(s);
      return MStr(name == "left" ? s.substr(0, k) : s.substr(s.size() - k));
    }
    if (name == "mid") {
      const std::string& s = Text(c, 0);
      // Both numbers are converted before either is judged, so a wrong type in the third argument
      // is reported ahead of a position of 0. Positions count from 1: Mid("abc", 2, 1) is "b".
      int p = Count(c, 1), k = n == 3 ? Count(c, 2) : -1;
      if (p <= 0) BadArg(c, 2);
      if (n == 3 && k < 0) BadArg(c, 3);
      // Has to come before substr, which throws when its start lies past the end of the text.
      if (size_t(p) > s.size() || k == 0) return MStr("");
      return MStr(n == 3 ? s.substr(p - 1, k) : s.substr(p - 1));
    }
    if (name == "strcomp") {
      const std::string& a = Text(c, 0);
      const std::string& b = Text(c, 1);
      // Without a third argument, or with 0, case is ignored: "abc" against "ABC" gives 0. With
      // any other number the bytes decide and the same pair gives 1.
      int m = n == 3 ? Count(c, 2) : 0;
      return MInt(m == 0 ? CaseCmp(a, b) : ByteCmp(a, b));
    }
    if (name == "instr") {
      int p = n == 3 ? Count(c, 0) : 1, k = n == 3 ? 1 : 0;
      const std::string& s = Text(c, k);
      const std::string& t = Text(c, k + 1);
      // A position below 1 starts at the beginning, where Mid would report an error.
      if (p < 1) p = 1;
      if (s.empty() || t.empty() || size_t(p) > s.size()) return MInt(0);
      // The result counts from the start of the text, not from p: InStr(3, "abcb", "b") searches
      // from offset 2, finds offset 3 and gives 4. An empty search text was answered with 0 above,
      // as find would report it as found.
      size_t at = s.find(t, p - 1);
      return MInt(at == std::string::npos ? 0 : int(at) + 1);
    }
    if (name == "len") return MInt(int(Text(c, 0).size()));
    if (name == "lcase" || name == "ucase") {
      std::string s = Text(c, 0);
      for (char& ch : s) {
        if (name == "lcase" && ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        if (name == "ucase" && ch >= 'a' && ch <= 'z') ch = char(ch - 32);
      }
      return MStr(s);
    }
    if (name == "str") return MStr(AsText(c.a[0]));
    if (name == "int") {
      const MV& v = c.a[0];
      if (v.k == MV::D) return MInt(Trunc(v.d));
      if (v.k == MV::I) return v;
      MV num;
      if (v.k == MV::S && CoerceNum(v, &num)) return MInt(num.k == MV::I ? num.i : Trunc(num.d));
      BadType(c);
    }
    // Never fails: what CoerceNum refuses counts as 0. Val("12abc") is therefore 0 and not 12, and
    // a list gives 0 too.
    if (name == "val") {
      MV num;
      return CoerceNum(c.a[0], &num) ? num : MInt(0);
    }
    // Through unsigned char, so that a byte such as E9 gives 233 and not a negative number.
    if (name == "asc") return MInt(Text(c, 0).empty() ? 0 : (unsigned char)Text(c, 0)[0]);
    if (name == "chr") {
      const MV& v = c.a[0];
      if (!v.Num()) BadType(c);
      int code = v.k == MV::I ? v.i : Trunc(v.d);
      if (code < 0 || code > 255) throw MFail{"*"};  // no such character
      // Character 0 gives an empty text, which keeps zero bytes out of the model's values.
      return MStr(code == 0 ? "" : std::string(1, char(code)));
    }
    if (name == "trim" || name == "ltrim" || name == "rtrim") {
      const std::string& s = Text(c, 0);
      const char* ws = " \t\n\r";
      size_t b = name == "rtrim" ? 0 : s.find_first_not_of(ws);
      if (b == std::string::npos) return MStr("");
      // For RTrim of a text of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0,
      // so the result is empty. The other two have returned above in that case.
      size_t e = name == "ltrim" ? s.size() : s.find_last_not_of(ws) + 1;
      return MStr(s.substr(b, e - b));
    }
    if (name == "reverse") {
      std::string s = Text(c, 0);
      return MStr(std::string(s.rbegin(), s.rend()));
    }
    if (name == "isempty") {
      const MV& v = c.a[0];
      return MInt(v.k == MV::E || (v.k == MV::S && v.s.empty()) || (v.k == MV::I && v.i == 0) ||
                  (v.k == MV::D && v.d == 0));
    }
    if (name == "count") return MInt(c.a[0].k == MV::L ? c.a[0].count : c.a[0].k == MV::E ? 0 : 1);
    if (name == "exist" || name == "exists") return MInt(c.a[0].k != MV::E);
    if (name == "urlesc" || name == "urlescpath") return MStr(UrlEscape(Text(c, 0), name == "urlescpath"));
    if (name == "eval") {
      const MV& v = c.a[0];
      // Only a text that starts with "$$" is followed, and by one step: "$$sA" and "$$(sA)" both
      // give "abc", and a "$$" in the value found would stay as it is.
      if (v.k != MV::S || v.s.compare(0, 2, "$$") != 0) return v;
      std::string ref = v.s.substr(2);
      if (ref.size() >= 2 && ref.front() == '(' && ref.back() == ')') ref = ref.substr(1, ref.size() - 2);
      return Lookup(ref);
    }
    // The print functions write at once and give a missing value, so Print("a") + "b" puts "a" on
    // the page and then comes to "b".
    if (name == "print") out += AsText(c.a[0]);
    if (name == "printhtmlesc") out += HtmlSafe(AsText(c.a[0]));
    if (name == "printurlesc") out += UrlSafe(AsText(c.a[0]));
    return MV{};
  }

  std::map<std::string, MV> request_;
};

// ---- programs -------------------------------------------------------------------------

// A statement of a generated program, written and run by the model.
struct St {
  // Branch b of an IF is lists[b] under conds[b]. With has_else set, lists holds one entry more
  // than conds, and that last one is the ELSE part.
  enum Kind { TEXT, OUT, ASSIGN, IF, FOR, FOREACH, EXITFOR, EXIT, STOP } kind = TEXT;
  std::string text;     // TEXT: source; OUT, ASSIGN: the target name (ASSIGN)
  std::string model;    // TEXT: what it writes
  XP a, b;              // OUT, ASSIGN: the value; FOR: the bounds
  std::vector<XP> conds;                     // IF: one condition per branch
  std::vector<std::vector<std::unique_ptr<St>>> lists;  // IF: the branches (+ ELSE); loops: [0]
  bool has_else = false;
  std::string var;      // loop variable
  // For an IF, anything but an empty text adds THEN. For a FOR, exactly "FOR" selects the form
  // with "=", and anything else the one with FOREACH and IN.
  std::string words;    // keyword spellings chosen at generation
};
using SP = std::unique_ptr<St>;
using SList = std::vector<SP>;

// Expressions of a known type over the program's variables: n1..n3 and
// the loop counters hold integers, s1..s3 strings.
class ProgGen : public Gen {
 public:
  explicit ProgGen(uint32_t seed) : Gen(seed) {}

  // The text is what the template gets and v what the evaluator uses, so the caller must pass a
  // pair that agrees. The text is copied, so it may come from a temporary.
  XP Leaf(const char* text, MV v) {
    auto x = std::make_unique<X>();
    x->kind = X::CONST;
    x->text = text;
    x->value = std::move(v);
    return x;
  }
  XP Name(const std::string& n) {
    auto x = std::make_unique<X>();
    x->kind = X::VAR;
    x->text = n;
    return x;
  }
  XP Bin(Op op, XP l, XP r) {
    auto x = std::make_unique<X>();
    x->kind = X::BINARY;
    x->op = op;
    x->optext = Info(op).text[R(int(Info(op).text.size()))];
    x->kids.push_back(std::move(l));
    x->kids.push_back(std::move(r));
    return x;
  }
  XP Fn(const char* name, XP a, XP b = nullptr) {
    auto x = std::make_unique<X>();
    x->kind = X::CALL;
    x->text = name;
    x->kids.push_back(std::move(a));
    if (b) x->kids.push_back(std::move(b));
    return x;
  }
  XP Num(int depth) {
    if (depth <= 0 || P(35)) {
      static const char* const names[] = {"n1", "n2", "n3", "i", "j", "iV", "iNeg"};
      if (P(50)) return Name(names[R(7)]);
      // From -3 to 8; a negative number becomes a unary minus over its positive value, as it is
      // written.
      int v = R(12) - 3;
      if (v < 0) {
        auto m = std::make_unique<X>();
        m->kind = X::UNARY;
        m->op = SUB;
        m->optext = "-";
        m->kids.push_back(Leaf(std::to_string(-v).c_str(), MInt(-v)));
        return m;
      }
      return Leaf(std::to_string(v).c_str(), MInt(v));
    }
    switch (R(6)) {
      case 0: return Bin(ADD, Num(depth - 1), Num(depth - 1));
      case 1: return Bin(SUB, Num(depth - 1), Num(depth - 1));
      case 2: return Bin(MUL, Num(depth - 1), Num(depth - 1));
      case 3: return Fn("Len", Str(depth - 1));
      case 4: return Cond(depth - 1);
      default: return Fn("Val", Str(depth - 1));
    }
  }
  XP Str(int depth) {
    if (depth <= 0 || P(35)) {
      static const char* const names[] = {"s1", "s2", "s3", "sA", "sMark", "e"};
      if (P(50)) return Name(names[R(6)]);
      static const char* const lits[] = {"x", "Ab", "<b>", "&", "", " ", "'q'", "12"};
      const char* v = lits[R(8)];
      std::string src = "\"";
      src += v;
      return Leaf((src + "\"").c_str(), MStr(v));
    }
    switch (R(5)) {
      case 0: return Bin(ADD, Str(depth - 1), Str(depth - 1));
      case 1: return Fn("Str", Num(depth - 1));
      case 2: {
        int k = R(4);
        return Fn("Left", Str(depth - 1), Leaf(std::to_string(k).c_str(), MInt(k)));
      }
      case 3: return Fn("UCase", Str(depth - 1));
      default: return Fn("Reverse", Str(depth - 1));
    }
  }
  XP Cond(int depth) {
    static const Op rel[] = {GT, LT, EQEQ, NE, GE, LE, EQ};
    // Depth does not stop the recursion through AND, OR and NOT; it ends by chance. One draw in
    // five makes two further conditions and one in five makes one, 0.6 on average, so the chain
    // dies out.
    switch (R(5)) {
      case 0: return Bin(rel[R(7)], Num(depth), Num(depth));
      case 1: return Bin(rel[R(7)], Str(depth), Str(depth));
      case 2: return Bin(P(50) ? AND : OR, Cond(depth - 1), Cond(depth - 1));
      case 3: {
        auto x = std::make_unique<X>();
        x->kind = X::UNARY;
        x->op = NOT;
        x->optext = P(50) ? "NOT" : "!";
        x->kids.push_back(Cond(depth - 1));
        return x;
      }
      default: return Num(depth);
    }
  }
  // An expression of any kind now and then (it may well fail).
  XP Any(int depth) { return P(10) ? Expr(depth) : P(50) ? Num(depth) : Str(depth); }

  // Zero to four statements, so empty branches and loop bodies come up as well.
  SList Stmts(int depth, int loops) {
    SList l;
    int n = R(5);
    for (int k = 0; k < n; k++) l.push_back(Stmt(depth, loops));
    return l;
  }
  SP Stmt(int depth, int loops) {
    auto s = std::make_unique<St>();
    int w = R(100);
    // With the depth used up, a draw for an IF or a loop is replaced by one below 45, which gives
    // text, output or an assignment, so that the nesting ends.
    if (depth <= 0 && w >= 45 && w < 80) w = R(45);
    if (w < 20) {
      // Source and expected page side by side. The entry with n1 has no fixed result:
      // ProgModel::Stmt recognises it by its source and reads the variable when the statement
      // runs. The draw below must match the number of pairs.
      static const char* const pieces[][2] = {
          {"a", "a"},       {" b ", " b "},     {"<p>", "<p>"}, {"&amp;", "&amp;"},
          {"[$$sA]", "[abc]"}, {"[$$$]", "[$$]"}, {"[$$(iV)]", "[5]"}, {"[$$nothing]", "[]"},
          {"[$ 5]", "[$ 5]"}, {"{$$Request.sNum}", "{42}"}, {"[$$n1]", ""}, {"[\n]", "[\n]"}};
      int k = R(12);
      s->kind = St::TEXT;
      s->text = pieces[k][0];
      s->model = pieces[k][1];
    } else if (w < 35) {
      s->kind = St::OUT;
      s->a = Any(2);
    } else if (w < 45) {
      s->kind = St::ASSIGN;
      int v = 1 + R(3);
      bool num = P(50);
      // Names with n get integers and those with s texts, which Num and Str rely on when they use
      // these names.
      s->text = (num ? "n" : "s") + std::to_string(v);
      s->a = num ? Num(2) : Str(2);
    } else if (w < 60) {
      s->kind = St::IF;
      int branches = 1 + (P(40) ? R(3) : 0);
      for (int b = 0; b < branches; b++) {
        s->conds.push_back(P(85) ? Cond(2) : Any(1));
        s->lists.push_back(Stmts(depth - 1, loops));
      }
      if (P(40)) {
        s->has_else = true;
        s->lists.push_back(Stmts(depth - 1, loops));
      }
      s->words = P(30) ? "then" : "";
    } else if (w < 75) {
      s->kind = St::FOR;
      // Inner loops mostly count with j, but one in five takes i and so writes over the variable
      // of an outer loop that uses it.
      s->var = P(20) && loops ? "i" : loops ? "j" : "i";
      s->a = P(90) ? Num(0) : Any(0);
      s->b = P(90) ? Num(1) : Any(0);
      s->words = P(50) ? "FOR" : "FOREACH";
      s->lists.push_back(Stmts(depth - 1, loops + 1));
    } else if (w < 80) {
      s->kind = St::FOREACH;
      s->var = "e";
      s->lists.push_back(Stmts(depth - 1, loops + 1));
    } else if (w < 92 && loops) {
      // EXITFOR, most of the time under an IF.
      if (P(70)) {
        s->kind = St::IF;
        s->conds.push_back(Cond(1));
        auto e = std::make_unique<St>();
        e->kind = St::EXITFOR;
        s->lists.emplace_back();
        s->lists.back().push_back(Stmt(0, loops));
        s->lists.back().push_back(std::move(e));
        // In a loop, a statement behind the EXITFOR is not reached and must leave nothing on the
        // page.
        if (P(50)) s->lists.back().push_back(Stmt(0, loops));
      } else {
        s->kind = St::EXITFOR;
      }
    } else if (w < 95) {
      // Outside a loop the draws from 80 to 91 land here as well, since the branch above asks for
      // a loop, so EXIT and STOP are more frequent at the top level.
      s->kind = P(50) ? St::EXIT : St::STOP;
      if (P(70)) {  // under an IF
        auto inner = std::move(s);
        s = std::make_unique<St>();
        s->kind = St::IF;
        s->conds.push_back(Cond(1));
        s->lists.emplace_back();
        s->lists.back().push_back(std::move(inner));
      }
    } else if (w < 97) {
      s->kind = St::EXITFOR;  // also outside any loop
    } else {
      s->kind = St::OUT;
      s->a = Any(3);
    }
    return s;
  }

  std::string Code(const std::string& inner) { return "<% " + inner + " %>"; }
  // At the start of a block "name = ..." is an assignment, so a comparison written that way is put
  // in parentheses: n1 = 2 becomes ( n1 = 2 ). The search for " = " with both blanks leaves "=="
  // alone.
  std::string Top(const X& x) {
    std::string text = Write(x);
    size_t id = 0;
    while (id < text.size() && (std::isalnum((unsigned char)text[id]) || std::strchr("_.-", text[id]))) id++;
    if (id > 0 && text.compare(id, 3, " = ") == 0) text = "( " + text + " )";
    return text;
  }
  // The overloads of Write below hide the inherited one, so this passes expressions on to it.
  std::string Write(const X& x) { return Gen::Write(x); }
  std::string Write(const SList& l) {
    std::string o;
    for (const SP& s : l) o += Write(*s);
    return o;
  }
  std::string Write(const St& s) {
    switch (s.kind) {
      case St::TEXT: return s.text;
      case St::OUT: return Code(Top(*s.a));
      // Needs no Top: the first "=" is the assignment already, and a further one in the value is
      // read as a comparison.
      case St::ASSIGN: return Code(s.text + " = " + Write(*s.a));
      case St::IF: {
        std::string o;
        for (size_t b = 0; b < s.conds.size(); b++) {
          o += Code(std::string(b ? "ELSEIF " : "IF ") + Write(*s.conds[b]) + (s.words.empty() ? "" : " THEN"));
          o += Write(s.lists[b]);
        }
        if (s.has_else) o += Code("ELSE") + Write(s.lists.back());
        return o + Code(P(50) ? "ENDIF" : "EndIf");
      }
      case St::FOR:
        return Code(s.words == "FOR" ? "FOR " + s.var + " = " + Write(*s.a) + " TO " + Write(*s.b)
                                     : "FOREACH " + s.var + " IN " + Write(*s.a) + " TO " + Write(*s.b)) +
               Write(s.lists[0]) + Code(P(50) ? "ENDFOR" : "ENDFOREACH");
      case St::FOREACH: return Code("FOREACH e IN multi") + Write(s.lists[0]) + Code("ENDFOR");
      case St::EXITFOR: return Code(P(50) ? "EXITFOR" : "ExitFor");
      case St::EXIT: return Code("EXIT");
      case St::STOP: return Code(P(50) ? "STOP" : "stop");
    }
    return "";
  }
};

// Runs a program as the rules say: the page, and the run's result.
constexpr long kTurns = 5000;  // the programs' bound of loop turns
class ProgModel : public Model {
 public:
  // What is left to do after a statement. EXITFOR unwinds to the nearest loop, whose Body sets RUN
  // again; EXIT and STOP stay set and make each enclosing List and Body return up to Run.
  enum State { RUN, EXITFOR, EXIT, STOP };
  int Run(const SList& l) {
    try {
      List(l);
    } catch (const MFail& f) {
      error = f.msg;
      // bound_ is true only when the failure was a FOR bound that is no number, because Stmt
      // throws right after setting it. An error inside the bound's expression gives the ordinary
      // code.
      return bound_ ? TPL_ERR_RUN_BOUND : TPL_ERR_RUN;
    }
    return state_ == STOP ? TPL_STOPPED : TPL_OK;
  }
  std::string error;  // set when the run failed

 private:
  void List(const SList& l) {
    for (const SP& s : l) {
      // Reached only outside loops, since in a loop List has returned by then. An EXITFOR there
      // fails at the next statement and not by itself, so a program that ends with it succeeds.
      if (state_ == EXITFOR) throw MFail{"previous EXITFOR statement is outside FOR loop"};
      Stmt(*s);
      if (state_ == EXIT || state_ == STOP || (state_ == EXITFOR && loops_ > 0)) return;
    }
  }
  // One turn of a loop's body; false to end the loop.
  bool Body(const St& s) {
    // turns_ counts over the whole program and not per loop. The limit has to equal the max_loops
    // that the test hands to the run.
    if (++turns_ > kTurns) throw MFail{"The template ran more than " + std::to_string(kTurns) + " loop turns"};
    loops_++;
    List(s.lists[0]);
    loops_--;
    // Resetting the state here makes EXITFOR end the innermost loop only; the statements after
    // that loop run on.
    if (state_ == EXITFOR) {
      state_ = RUN;
      return false;
    }
    return state_ == RUN;
  }
  void Stmt(const St& s) {
    switch (s.kind) {
      case St::TEXT: {
        if (s.text == "[$$n1]") out += "[" + AsText(Lookup("n1")) + "]";
        else out += s.model;
        return;
      }
      case St::OUT: out += AsText(Eval(*s.a)); return;
      case St::ASSIGN: {
        MV v = Eval(*s.a);
        if (v.k == MV::L) throw MFail{"Assignement statement failed"};
        own[s.text] = v;
        return;
      }
      case St::IF:
        // Conditions are evaluated in order up to the first that holds, so errors and output of
        // the later ones do not occur.
        for (size_t b = 0; b < s.conds.size(); b++) {
          if (Truth(Eval(*s.conds[b]))) return List(s.lists[b]);
        }
        if (s.has_else) List(s.lists.back());
        return;
      case St::FOR: {
        // The first bound is evaluated and converted before the second is looked at, so when it
        // fails, nothing the second would print is on the page.
        MV a = Eval(*s.a), n;
        bound_ = !CoerceNum(a, &n);
        if (bound_) throw MFail{kIncompat};
        int from = n.k == MV::I ? n.i : Trunc(n.d);
        MV b = Eval(*s.b);
        bound_ = !CoerceNum(b, &n);
        if (bound_) throw MFail{kIncompat};
        int to = n.k == MV::I ? n.i : Trunc(n.d);
        // k is wider than int so that a loop up to 2147483647 does not overflow its counter. It is
        // also apart from the variable, so an assignment in the body does not change the number of
        // turns. With from above to, the variable keeps its old value.
        for (long long k = from; k <= to; k++) {
          own[s.var] = MInt(k);
          if (!Body(s)) return;
        }
        return;
      }
      case St::FOREACH:
        // The two values that SetUp adds under "multi", in the same order.
        for (const char* v : {"x", "y"}) {
          own[s.var] = MStr(v);
          if (!Body(s)) return;
        }
        return;
      case St::EXITFOR: state_ = EXITFOR; return;
      case St::EXIT: state_ = EXIT; return;
      case St::STOP:
        state_ = STOP;
        // A stopped run leaves one blank on the page, behind what was written before.
        out += " ";
        return;
    }
  }
  State state_ = RUN;
  int loops_ = 0;
  long turns_ = 0;
  bool bound_ = false;
};

// ---- the fixture ------------------------------------------------------------------------

int Seeds(int normal) {
  const char* env = std::getenv("ZEL_TPL_MODEL_SEEDS");
  // A value that is no number reads as 0 and is raised to one seed, so the test does not pass by
  // running nothing.
  return env ? std::max(1, std::atoi(env)) : normal;
}
uint32_t FirstSeed() {
  const char* env = std::getenv("ZEL_TPL_MODEL_FIRST");
  return env ? uint32_t(std::strtoul(env, nullptr, 10)) : 1;
}

class TplModel : public TplTest {
 protected:
  void SetUp() override {
    TplTest::SetUp();
    for (const ReqVal& r : values_) {
      switch (r.v.k) {
        case MV::S: request.Add(r.name, r.v.s.c_str()); break;
        case MV::I: request.Add(r.name, r.v.i); break;
        case MV::D: request.AddDouble(r.name, r.v.d); break;
        case MV::L:
          // Adding the same name twice turns the property into a list of two.
          request.Add(r.name, "x");
          request.Add(r.name, "y");
          break;
        default: break;
      }
    }
  }
  // What the model expects of a page: the text written before an error,
  // then the error's block.
  // (`lines`: the block may name any line, as programs have text over
  // several.)
  static bool Matches(const std::string& got, const std::string& before, const std::string* error,
                      bool lines = false) {
    if (!error) return got == before;
    if (lines && *error != "*") {
      std::string head = before + "<h3>Formatter (t.htm)</h3>\n<b>Line ";
      // Skips the line number: the head ends after "Line ", and the comparison goes on at the next
      // ": ". The test for npos has to come before substr, which would throw on it.
      size_t at = got.find(": ", head.size());
      return got.compare(0, head.size(), head) == 0 && at != std::string::npos &&
             got.substr(at) == ": " + HtmlEsc(*error) + "</b>\n";
    }
    // Any message will do, but the block must start exactly where the text written before the
    // error ends.
    if (*error == "*") return got.compare(0, before.size(), before) == 0 && got.find("<h3>", before.size()) == before.size();
    return got == before + "<h3>Formatter (t.htm)</h3>\n<b>" + HtmlEsc("Line 1: " + *error) + "</b>\n";
  }
  std::vector<ReqVal> values_ = RequestValues();  // the request's strings point here
};

TEST_F(TplModel, ExpressionsWriteWhatTheRulesMake) {
  int seeds = Seeds(4);
  int failures = 0, errors = 0, values = 0;
  for (uint32_t seed = FirstSeed(); seed < FirstSeed() + uint32_t(seeds); seed++) {
    Gen g(seed);
    for (int k = 0; k < 300 && failures < 20; k++) {
      // Expressions that come to an error are drawn again most of the
      // time, so that deep ones that come to a value are common.
      XP x;
      Model m;
      std::string error;
      bool failed = false;
      for (int draw = 0; draw < 30; draw++) {
        x = g.Expr(1 + g.R(5));
        // Each draw needs a fresh model, or the text that a rejected expression printed would stay
        // in out.
        m = Model();
        failed = false;
        try {
          // Print functions add to out during Eval, so their text stands before the value. When
          // Eval throws, it stays there as the text expected ahead of the error block.
          m.out += AsText(m.Eval(*x));
        } catch (const MFail& f) {
          failed = true;
          error = f.msg;
        }
        // Keeps each value but only about 15 in 100 errors; if all 30 draws are used up, the last
        // one stands.
        if (!failed || g.P(15)) break;
      }
      // Written once and kept, because writing draws random parentheses and a second call could
      // give another text.
      std::string text = g.Write(*x);
      // "name = ..." at the start of a block is an assignment.
      size_t id = 0;
      while (id < text.size() && (std::isalnum((unsigned char)text[id]) || std::strchr("_.-", text[id]))) id++;
      if (id > 0 && text.compare(id, 3, " = ") == 0) text = "( " + text + " )";
      std::string src = "<% " + text + " %>";
      int rc = Render(src);
      (failed ? errors : values)++;
      bool ok = Matches(cap.out, m.out, failed ? &error : nullptr) && rc == (failed ? TPL_ERR_RUN : TPL_OK);
      if (!ok) {
        failures++;
        ADD_FAILURE() << "seed " << seed << " #" << k << "\n  template: " << src.substr(0, 400)
                      << "\n  expected: " << (m.out + (failed ? "[error: " + error + "]" : "")).substr(0, 400)
                      << "\n  got (" << rc << "): " << cap.out.substr(0, 400);
      }
    }
  }
  // Most expressions must come to a value, or the check sees little.
  EXPECT_GT(values, errors) << values << " values, " << errors << " errors";
}

TEST_F(TplModel, ProgramsRunAsTheRulesSay) {
  // Record passes this to the run, so template and model give up after the same number of turns.
  max_loops = kTurns;
  int seeds = Seeds(3);
  int failures = 0;
  for (uint32_t seed = FirstSeed(); seed < FirstSeed() + uint32_t(seeds); seed++) {
    ProgGen g(seed);
    for (int k = 0; k < 150 && failures < 10; k++) {
      SList prog = g.Stmts(3, 0);
      // Every variable starts with a value of its type.
      std::string src = "<% n1 = 0 %><% n2 = 1 %><% n3 = 2 %><% i = 0 %><% j = 0 %><% s1 = \"\" %>"
                        "<% s2 = \"s\" %><% s3 = \"T\" %><% e = \"\" %>" + g.Write(prog);
      // The starting values must repeat the assignments at the head of src, as the model runs only
      // prog and never sees them.
      ProgModel m;
      for (const char* n : {"n1", "i", "j"}) m.own[n] = MInt(0);
      m.own["n2"] = MInt(1);
      m.own["n3"] = MInt(2);
      m.own["s1"] = MStr("");
      m.own["s2"] = MStr("s");
      m.own["s3"] = MStr("T");
      m.own["e"] = MStr("");
      int want = m.Run(prog);
      // TPL_STOPPED is no failure: the page of a stopped program is compared in full, without an
      // error block.
      bool failed = want == TPL_ERR_RUN || want == TPL_ERR_RUN_BOUND;
      int rc = Render(src);
      // The line number is left open because the text pieces include a line break, which puts
      // later errors on later lines.
      bool ok = Matches(cap.out, m.out, failed ? &m.error : nullptr, true) && rc == want;
      if (!ok) {
        failures++;
        ADD_FAILURE() << "seed " << seed << " #" << k << "\n  template: " << src.substr(0, 1500)
                      << "\n  expected (" << want << "): " << (m.out + (failed ? "[error: " + m.error + "]" : "")).substr(0, 600)
                      << "\n  got (" << rc << "): " << cap.out.substr(0, 600);
      }
    }
  }
}

// Every byte a request value can hold (1 to 255) through each escaping
// function: the text the rules make, and none of the characters that end
// an HTML attribute or text, or a URL part, left as they are.
TEST_F(TplModel, EscapesOfEveryByte) {
  std::string all;
  // Starts at 1 because the value is handed over as a C string, which a zero byte would end.
  for (int c = 1; c < 256; c++) all += char(c);
  request.Add("all", all.c_str());
  struct Case {
    const char* call;
    std::string out;
    // Includes the "%" and "+" that the escaping itself writes; null marks the HTML form, which is
    // checked for forbidden characters instead.
    const char* kept;  // besides letters and digits
  } cases[] = {
      {"PrintHtmlEsc(all)", HtmlSafe(all), nullptr},
      {"PrintUrlEsc(all)", UrlSafe(all), "%+"},
      {"UrlEsc(all)", UrlEscape(all, false), "%+._-@*"},
      {"UrlEscPath(all)", UrlEscape(all, true), "%._-@*;/?:&="},
  };
  for (const Case& c : cases) {
    std::string got = Out(std::string("<% ") + c.call + " %>");
    EXPECT_EQ(got, c.out) << c.call;
    for (unsigned char ch : got) {
      if (!c.kept) {
        // "&" is not in this set, since the entities themselves begin with it; the comparison with
        // HtmlSafe covers it.
        EXPECT_EQ(std::strchr("<>\"'", ch), nullptr) << c.call << " " << int(ch);
      } else {
        EXPECT_TRUE(Alnum(ch) || std::strchr(c.kept, ch)) << c.call << " " << int(ch);
      }
    }
  }
}

}  // namespace
}  // namespace tpltest
