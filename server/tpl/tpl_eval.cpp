// Template evaluation: runs a parsed tree for one request against the
// request's name spaces and writes the page through its delivery.
//
// Values. Expressions give a Val: empty, a name space, a string, a 32-bit
// integer, a double or a list (a list's elements are fetched one by one
// from the name space that answered). Strings made while running are
// owned by their Val, so a run allocates nothing that outlives an
// expression except what assignments store into the name spaces; strings
// of constants and of name-space values are borrowed.
//
// Run state (tpl->state): running, error (a message was written), EXITFOR
// pending, EXIT, STOP. A statement list stops after a statement that left
// EXIT or STOP, and after an EXITFOR inside a loop, which the loop then
// clears and ends; an EXITFOR outside any loop is an error at the next
// statement. Every name space a FOREACH pushes is popped again on every
// way out of its body.
//
// Integer arithmetic wraps at 32 bits as the language always did; division
// and remainder by zero are run-time errors and INT_MIN / -1 gives
// INT_MIN. Counted loops take 32-bit bounds and a counter that cannot wrap.
// A run's work is bounded (_Tpl's max_loops, max_output and max_text):
// passing a bound is a run-time error. The text bound counts the bytes of
// every string an operator or function takes and makes and every string
// stored, so neither a string doubled in a loop nor one grown a little at
// each turn can take the memory or the time of the server.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/date.h"
#include "server/namesp/namespace.h"
#include "server/tpl/tpl_int.h"
#include "server/utility/vos.h"

namespace {

constexpr const char* kIncompatible =
    "Line %$1d: Incompatible data-types in expression. Convert datatype using Str(), Val(), etc.";
constexpr const char* kNoMemory =
    "Line %$1d: Insufficient memory, or too many variables in the template";
constexpr const char* kDivZero = "Line %$1d: attempt to divide by zero";
constexpr int kMaxArgs = 4;
constexpr size_t kMaxDateText = 64 * 1024;

enum VType : int { V_EMPTY = 0, V_NS = 1, V_STR = 3, V_INT = 4, V_DBL = 5, V_LIST = 8 };

struct Val {
  int type = V_EMPTY;
  int i = 0;
  double d = 0;
  const char* ref = nullptr;  // a borrowed string (own false)
  std::string str;            // an owned string (own true)
  bool own = false;
  _NameSpace* ns = nullptr;   // V_NS: the name space; V_LIST: the one that answered
  int count = 0;              // V_LIST
  int elem = 0;               // V_LIST: element type

  const char* s() const { return own ? str.c_str() : (ref ? ref : ""); }
  bool IsNum() const { return type == V_INT || type == V_DBL; }
  bool IsStr() const { return type == V_STR; }
  static Val Int(int v) {
    Val x;
    x.type = V_INT;
    x.i = v;
    return x;
  }
  static Val Dbl(double v) {
    Val x;
    x.type = V_DBL;
    x.d = v;
    return x;
  }
  static Val Str(std::string v) {
    Val x;
    x.type = V_STR;
    x.str = std::move(v);
    x.own = true;
    return x;
  }
  static Val Ref(const char* v) {
    Val x;
    x.type = V_STR;
    x.ref = v;
    return x;
  }
};

// ---- name spaces ------------------------------------------------------------

Val FromProp(const _NsProp& p) {
  Val v;
  switch (p.type) {
    case NSPROP_NAMESPACE:
      v.type = V_NS;
      v.ns = p.value.ns;
      break;
    case NSPROP_STRING:
    case NSPROP_STRING3:
      v = Val::Ref(NsPropStr(&p));
      break;
    case NSPROP_INT:
      v = Val::Int(p.value.i);
      break;
    case NSPROP_DOUBLE:
      v = Val::Dbl(p.value.d);
      break;
    case NSPROP_LIST:
      v.type = V_LIST;
      v.elem = p.value.elemType;
      v.count = p.count;
      v.ns = p.answer;
      break;
    default:
      break;
  }
  return v;
}

// A value to store: false for a list, which cannot be stored by value.
bool ToProp(const Val& v, _NsProp* p) {
  *p = _NsProp{};
  switch (v.type) {
    case V_EMPTY: p->type = NSPROP_NONE; return true;
    case V_NS: p->type = NSPROP_NAMESPACE; p->value.ns = v.ns; return true;
    case V_STR: p->type = NSPROP_STRING3; p->value.str = v.s(); return true;
    case V_INT: p->type = NSPROP_INT; p->value.i = v.i; return true;
    case V_DBL: p->type = NSPROP_DOUBLE; p->value.d = v.d; return true;
    default: return false;
  }
}

// Property-get through the repository (ns null: the whole stack).
bool Get(_Tpl* t, const char* ns, const char* name, int index, Val* out, _NsProp* raw = nullptr) {
  _NsProp p{};
  if (!t->repos || _NsReposPropGet(t->repos, ns, name, &p, index) != 0)
    return false;
  *out = FromProp(p);
  if (raw) *raw = p;
  return true;
}

// Sets a variable of the template's own name space.
int AddTemplateVar(_NameSpace* ns, const char* name, const Val& v) {
  _NsProp p;
  _SetNsPropArg opts{-1, 1, 1, 1};
  if (!ns || !ns->_setProp || !ToProp(v, &p)) return TPL_ERR_RUN;
  return ns->_setProp(ns, name, &p, &opts) == 0 ? 0 : TPL_ERR_RUN;
}

// ---- coercions ------------------------------------------------------------------

// A number from a value: empty is 0, numbers stay, a string of digits,
// signs and points (after leading blanks) becomes an integer, or a double
// when it has a point. False for anything else.
bool NsPropCoerceNum(const Val& in, Val* out) {
  if (in.type == V_EMPTY) {
    *out = Val::Int(0);
    return true;
  }
  if (in.IsNum()) {
    *out = in.type == V_INT ? Val::Int(in.i) : Val::Dbl(in.d);
    return true;
  }
  if (!in.IsStr()) return false;
  const char* s = in.s();
  while (*s == ' ' || *s == '\t') s++;
  if (!*s) {
    *out = Val::Int(0);
    return true;
  }
  bool point = false;
  for (const char* c = s; *c; c++) {
    if (*c == '.') point = true;
    else if (!(*c >= '0' && *c <= '9') && *c != '+' && *c != '-') return false;
  }
  if (point) {
    *out = Val::Dbl(std::strtod(s, nullptr));
  } else {
    long long v = std::strtoll(s, nullptr, 10);
    *out = Val::Int(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v));
  }
  return true;
}

int Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return static_cast<int>(d);
}

bool NsPropCoerceInt(const Val& in, int* out) {
  Val n;
  if (!NsPropCoerceNum(in, &n)) return false;
  *out = n.type == V_INT ? n.i : Truncate(n.d);
  return true;
}

std::string FormatDouble(double d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

std::string NsPropCoerceStr(const Val& v) {
  switch (v.type) {
    case V_STR: return v.s();
    case V_INT: return std::to_string(v.i);
    case V_DBL: return FormatDouble(v.d);
    default: return {};
  }
}

bool Truth(const Val& v) {
  switch (v.type) {
    case V_INT: return v.i != 0;
    case V_DBL: return v.d != 0;
    case V_STR: return *v.s() != 0;
    default: return false;
  }
}

int Sign(long long c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}
bool White(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- the evaluator ----------------------------------------------------------------

class Eval {
 public:
  explicit Eval(_Tpl* t) : t_(t) {}

  int List(const TplStmt* s) {
    for (; s; s = s->next) {
      if (t_->state == TPL_STATE_ERROR) return TPL_ERR_RUN;
      if (t_->state == TPL_STATE_EXITFOR)
        return Fail(TPL_ERR_RUN, "Line %$1d: previous EXITFOR statement is outside FOR loop", s->line);
      int rc = Statement(s);
      if (rc != 0) return rc;
      int st = t_->state;
      if (st == TPL_STATE_ERROR) return TPL_ERR_RUN;
      if (st == TPL_STATE_EXIT || st == TPL_STATE_STOP || (st == TPL_STATE_EXITFOR && loops_ > 0))
        return 0;
    }
    return 0;
  }

 private:
  template <class... A>
  int Fail(int rc, const char* format, const A&... a) {
    ScriptError(t_, MSG_FORMAT, format, a...);
    t_->state = TPL_STATE_ERROR;
    return rc;
  }
  template <class... A>
  Val Error(const char* format, const A&... a) {
    Fail(TPL_ERR_RUN, format, a...);
    return Val{};
  }

  static size_t Length(const Val& v) {
    if (!v.IsStr()) return 0;
    return v.own ? v.str.size() : std::strlen(v.s());
  }
  // Counts `n` bytes of text against the run's bound: false (and a
  // run-time error) past it.
  bool Spend(size_t n, int line) {
    if (t_->max_text <= 0) return true;
    if (n <= size_t(t_->max_text - t_->text)) {
      t_->text += long(n);
      return true;
    }
    Fail(TPL_ERR_RUN, "Line %$1d: The template handled more than %$2d bytes of text", line,
         int(std::min<long>(t_->max_text, INT_MAX)));
    return false;
  }

  int Statement(const TplStmt* s) {
    switch (s->kind) {
      case TPL_TEXT:
        if (!t_->quiet) TplWrite(t_, s->text, s->len);
        return 0;
      case TPL_OUTPUT: {
        Val v = Expr(s->expr);
        if (t_->state == TPL_STATE_ERROR) return TPL_ERR_RUN;
        Write(v);
        return 0;
      }
      case TPL_IF: {
        // An else-list that is one IF alone (an ELSEIF) is taken in this
        // loop: running it as a list would be one level deeper for each
        // branch of a long chain.
        const TplStmt* list;
        for (;;) {
          Val c = Expr(s->cond);
          if (t_->state == TPL_STATE_ERROR) return TPL_ERR_RUN;
          list = Truth(c) ? s->body : s->else_list;
          if (list != s->else_list || !list || list->kind != TPL_IF || list->next) break;
          s = list;
        }
        int rc = List(list);
        if (rc != 0) return rc;
        return t_->state == TPL_STATE_ERROR ? TPL_ERR_RUN : 0;
      }
      case TPL_FOREACH: return Foreach(s);
      case TPL_FOR: return Counted(s);
      case TPL_ASSIGN: return Assign(s);
      case TPL_EXITFOR: t_->state = TPL_STATE_EXITFOR; return 0;
      case TPL_EXIT: t_->state = TPL_STATE_EXIT; return 0;
      case TPL_STOP:
        t_->state = TPL_STATE_STOP;
        TplWrite(t_, " ", 1);
        return 0;
      default:
        TplLog(t_, TPL_DLV_ERROR, "Unexpected Internal Error: Unknown Statement Type");
        return Fail(TPL_ERR_RUN, "Line %$1d: Unexpected Internal Error", s->line);
    }
  }

  // Writes a string or number as text (escaped in `mode` unless 0);
  // other values write nothing.
  void Write(const Val& v, int mode = 0) {
    if (v.IsStr()) {
      if (mode) TplWriteSafe(t_, v.s(), mode);
      else TplWrite(t_, v.s(), std::strlen(v.s()));
    } else if (v.IsNum()) {
      std::string text = NsPropCoerceStr(v);
      if (mode) TplWriteSafe(t_, text.c_str(), mode);
      else TplWrite(t_, text.data(), text.size());
    }
  }

  // After a loop's body: 1 to go on, 0 to end the loop with *rc.
  bool AfterBody(int body_rc, int* rc) {
    *rc = 0;
    if (body_rc != 0) {
      *rc = body_rc;
      return false;
    }
    switch (t_->state) {
      case TPL_STATE_ERROR: *rc = TPL_ERR_RUN; return false;
      case TPL_STATE_EXITFOR: t_->state = TPL_RUNNING; return false;
      case TPL_STATE_EXIT:
      case TPL_STATE_STOP: return false;
      default: return true;
    }
  }

  // Every turn of a loop counts against the run's bound, so no value a
  // request gives can make a template loop for ever. False (and a
  // run-time error) past it.
  bool Turn(const TplStmt* s) {
    if (t_->max_loops <= 0 || ++t_->loops <= t_->max_loops) return true;
    Fail(TPL_ERR_RUN, "Line %$1d: The template ran more than %$2d loop turns", s->line,
         int(std::min<long>(t_->max_loops, INT_MAX)));
    return false;
  }

  // The body of a loop for one turn (`counted`: the turn was counted
  // already).
  int Body(const TplStmt* s, bool counted = false) {
    if (!counted && !Turn(s)) return TPL_ERR_RUN;
    loops_++;
    int rc = List(s->body);
    loops_--;
    return rc;
  }

  // One element of a FOREACH: a name space is pushed under the loop name
  // for the body and popped after it, a value becomes the loop variable.
  int Element(const TplStmt* s, const Val& e, bool counted = false) {
    if (e.type == V_NS) {
      _NsRepos* r = t_->repos;
      if (_NsReposPush(r, e.ns, s->var) != 0)
        return Fail(TPL_ERR_RUN, kNoMemory, s->line);
      struct Popper {
        _NsRepos* r;
        ~Popper() { _NsReposPop(r); }
      } pop{r};
      return Body(s, counted);
    }
    if (e.type == V_STR || e.IsNum()) {
      if (!Spend(Length(e), s->line)) return TPL_ERR_RUN;
      if (AddTemplateVar(t_->ns, s->var, e) != 0) return Fail(TPL_ERR_RUN, kNoMemory, s->line);
      return Body(s, counted);
    }
    return Fail(TPL_ERR_RUN, "Line %$1d: Unexpected Internal Error", s->line);
  }

  int Foreach(const TplStmt* s) {
    Val coll;
    _NsProp raw{};
    if (!Get(t_, s->ns, s->prop, -1, &coll, &raw)) return 0;
    if (coll.type == V_EMPTY) return 0;
    int rc = 0;
    if (coll.type != V_LIST) {
      int body = Element(s, coll);
      AfterBody(body, &rc);
      return rc;
    }
    for (int i = 1; i <= coll.count; i++) {
      // An element that cannot be fetched (a gap of an array set at a high
      // index) is a turn too: it costs a look-up.
      if (!Turn(s)) return TPL_ERR_RUN;
      Val e;
      _NsProp p{};
      _NameSpace* from = coll.ns;
      int got = from && from->_getProp ? from->_getProp(from, s->prop, &p, i)
                                       : _NsReposPropGet(t_->repos, s->ns, s->prop, &p, i);
      if (got != 0) continue;
      e = FromProp(p);
      int body = Element(s, e, true);
      if (!AfterBody(body, &rc)) return rc;
    }
    return 0;
  }

  int Counted(const TplStmt* s) {
    int from = 0, to = 0;
    Val a = Expr(s->from);
    if (t_->state == TPL_STATE_ERROR || !Spend(Length(a), s->line)) return TPL_ERR_RUN;
    if (!NsPropCoerceInt(a, &from)) return Fail(TPL_ERR_RUN_BOUND, kIncompatible, s->line);
    Val b = Expr(s->to);
    if (t_->state == TPL_STATE_ERROR || !Spend(Length(b), s->line)) return TPL_ERR_RUN;
    if (!NsPropCoerceInt(b, &to)) return Fail(TPL_ERR_RUN_BOUND, kIncompatible, s->line);
    int rc = 0;
    for (long long i = from; i <= to; i++) {
      if (AddTemplateVar(t_->ns, s->var, Val::Int(static_cast<int>(i))) != 0)
        return Fail(TPL_ERR_RUN, kNoMemory, s->line);
      if (!AfterBody(Body(s), &rc)) return rc;
    }
    return 0;
  }

  int Assign(const TplStmt* s) {
    const char* ns = s->ns ? s->ns : t_->component;
    Val v = Expr(s->expr);
    if (t_->state == TPL_STATE_ERROR || !Spend(Length(v), s->line)) return TPL_ERR_RUN;
    int index = -1;
    if (s->index) {
      Val x = Expr(s->index);
      if (t_->state == TPL_STATE_ERROR) return TPL_ERR_RUN;
      if (x.type == V_INT) {
        if (x.i < -1 || x.i > NS_INDEX_MAX)
          return Fail(TPL_ERR_RUN, "Line %$1d: Invalid Index [%$2d] used with %$3s", s->line, x.i,
                      s->var);
        index = x.i;
      }
    }
    _NsRepos* r = t_->repos;
    _NsProp p;
    if (!r || !ToProp(v, &p)) return Fail(TPL_ERR_RUN, "Line %$1d: Assignement statement failed", s->line);
    // An element of a variable that holds one value: the value becomes
    // element 1 of an array and the new one element `index` (the store
    // turns a property into an array when it is set again at an index);
    // element 1 of it simply replaces the value.
    _SetNsPropArg opts{index, 1, 1, 1};
    Val old;
    if (index != -1 && Get(t_, ns, s->var, -1, &old) && old.type != V_LIST) {
      if (index == 1) opts.index = -1;
      else opts.replace = 0;
    }
    if (_NsReposPropSet(r, ns, s->var, &p, &opts) != 0)
      return Fail(TPL_ERR_RUN, "Line %$1d: Assignement statement failed", s->line);
    return 0;
  }

  // ---- expressions
  Val Expr(const TplExpr* e) {
    if (t_->state != TPL_RUNNING || !e) return Val{};
    switch (e->kind) {
      case TPLX_CONST:
        switch (e->ctype) {
          case TPL_CONST_INT: return Val::Int(e->ival);
          case TPL_CONST_DOUBLE: return Val::Dbl(e->dval);
          default: return Val::Ref(e->sval);
        }
      case TPLX_COND: {
        Val c = Expr(e->cond);
        if (t_->state != TPL_RUNNING) return Val{};
        return Expr(Truth(c) ? e->left : e->right);
      }
      case TPLX_VAR: return Var(e);
      case TPLX_OP: return Combo(e);
      case TPLX_FUNC: return Call(e);
      default: return Error("Line %$1d: Invalid operation used in expression", e->line);
    }
  }

  Val Lookup(int line, const char* ns, const char* name, int index) {
    Val v;
    if (ns) {
      Get(t_, ns, name, index, &v);
    } else if (!Get(t_, t_->component, name, index, &v)) {
      Get(t_, nullptr, name, index, &v);
    }
    return v;
  }

  Val Var(const TplExpr* e) {
    int index = -1;
    if (e->index) {
      Val x = Expr(e->index);
      if (t_->state != TPL_RUNNING) return Val{};
      if (x.type == V_INT) {
        if (x.i < -1 || x.i > NS_INDEX_MAX)
          return Error("Line %$1d: Invalid Index [%$2d] used with %$3s", e->line, x.i, e->name);
        index = x.i;
      }
    }
    return Lookup(e->line, e->ns, e->name, index);
  }

  Val Combo(const TplExpr* e) {
    Val l = Expr(e->left);
    if (t_->state != TPL_RUNNING) return Val{};
    if (l.type == V_EMPTY) l = Val::Ref("");
    int op = e->op;
    if (op == TPL_OP_OR || op == TPL_OP_AND) return Logic(e, l);
    bool has_r = e->right != nullptr;
    Val r;
    if (has_r) {
      r = Expr(e->right);
      if (t_->state != TPL_RUNNING) return Val{};
      if (r.type == V_EMPTY) r = l.IsNum() ? Val::Int(0) : Val::Ref("");
    }
    if (!Spend(Length(l) + Length(r), e->line)) return Val{};
    if (l.IsStr() && (!has_r || r.IsStr())) return StrOp(e, l, r, has_r);
    if (l.IsNum() && has_r && r.IsStr()) {
      Val n;
      if (!NsPropCoerceNum(r, &n)) return Error(kIncompatible, e->line);
      r = n;
    }
    if (l.IsNum() && (!has_r || r.IsNum())) {
      if (l.type == V_INT && (!has_r || r.type == V_INT)) return IntOp(e, l.i, r.i, has_r);
      double a = l.type == V_INT ? l.i : l.d;
      double b = !has_r ? 0 : r.type == V_INT ? r.i : r.d;
      return DblOp(e, a, b, has_r);
    }
    return Error(kIncompatible, e->line);
  }

  Val Logic(const TplExpr* e, const Val& l) {
    if (l.type != V_INT) return Error(kIncompatible, e->line);
    bool is_or = e->op == TPL_OP_OR;
    if (is_or ? l.i != 0 : l.i == 0) return Val::Int(is_or ? 1 : 0);
    Val r = Expr(e->right);
    if (t_->state != TPL_RUNNING) return Val{};
    if (r.type == V_EMPTY) r = Val::Int(0);
    if (r.type != V_INT) return Error(kIncompatible, e->line);
    return Val::Int(r.i != 0 ? 1 : 0);
  }

  // The result of a comparison for the relational operators; -2 when `op`
  // is not one.
  static int Compare(int op, int c) {
    switch (op) {
      case TPL_OP_EQ:
      case TPL_OP_EQEQ: return c == 0;
      case TPL_OP_GT: return c > 0;
      case TPL_OP_LT: return c < 0;
      case TPL_OP_GE: return c >= 0;
      case TPL_OP_LE: return c <= 0;
      case TPL_OP_NE: return c != 0;
      default: return -2;
    }
  }
  static bool Known(int op) {
    switch (op) {
      case TPL_OP_BOR: case TPL_OP_XOR: case TPL_OP_BAND: case TPL_OP_ADD: case TPL_OP_SUB:
      case TPL_OP_MUL: case TPL_OP_DIV: case TPL_OP_MOD: case TPL_OP_NOT: case TPL_OP_COMPL:
        return true;
      default: return Compare(op, 0) != -2;
    }
  }

  Val StrOp(const TplExpr* e, const Val& l, const Val& r, bool has_r) {
    if (!Known(e->op)) return Error("Line %$1d: Invalid operation used in expression", e->line);
    if (has_r) {
      int c = Compare(e->op, static_cast<int16_t>(Sign(VosStrCaseCmp(l.s(), r.s()))));
      if (c != -2) return Val::Int(c);
      if (e->op == TPL_OP_ADD) {
        std::string sum;
        size_t a = Length(l), b = Length(r);
        if (!Spend(a + b, e->line)) return Val{};
        sum.reserve(a + b);
        sum.append(l.s(), a).append(r.s(), b);
        return Val::Str(std::move(sum));
      }
    }
    return Error(kIncompatible, e->line);
  }

  Val IntOp(const TplExpr* e, int a, int b, bool has_r) {
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    if (!has_r) {
      switch (e->op) {
        case TPL_OP_SUB: return Val::Int(static_cast<int>(0u - ua));
        case TPL_OP_NOT: return Val::Int(a == 0);
        case TPL_OP_COMPL: return Val::Int(~a);
        default: return Error(kIncompatible, e->line);
      }
    }
    int c = Compare(e->op, Sign(static_cast<long long>(a) - b));
    if (c != -2) return Val::Int(c);
    switch (e->op) {
      case TPL_OP_BOR: return Val::Int(a | b);
      case TPL_OP_XOR: return Val::Int(a ^ b);
      case TPL_OP_BAND: return Val::Int(a & b);
      case TPL_OP_ADD: return Val::Int(static_cast<int>(ua + ub));
      case TPL_OP_SUB: return Val::Int(static_cast<int>(ua - ub));
      case TPL_OP_MUL: return Val::Int(static_cast<int>(ua * ub));
      case TPL_OP_DIV:
        if (b == 0) return Error(kDivZero, e->line);
        if (b == -1) return Val::Int(static_cast<int>(0u - ua));
        return Val::Int(a / b);
      case TPL_OP_MOD:
        if (b == 0) return Error(kDivZero, e->line);
        if (b == -1) return Val::Int(0);
        return Val::Int(a % b);
      case TPL_OP_NOT:
      case TPL_OP_COMPL: return Error(kIncompatible, e->line);
      default: return Error("Line %$1d: Invalid operation used in expression", e->line);
    }
  }

  Val DblOp(const TplExpr* e, double a, double b, bool has_r) {
    if (!has_r) {
      if (e->op == TPL_OP_SUB) return Val::Dbl(-a);
      return Error(Known(e->op) ? kIncompatible : "Line %$1d: Invalid operation used in expression",
                   e->line);
    }
    int c = Compare(e->op, a < b ? -1 : a == b ? 0 : 1);
    if (c != -2) return Val::Int(c);
    switch (e->op) {
      case TPL_OP_ADD: return Val::Dbl(a + b);
      case TPL_OP_SUB: return Val::Dbl(a - b);
      case TPL_OP_MUL: return Val::Dbl(a * b);
      case TPL_OP_DIV:
        if (b == 0) return Error(kDivZero, e->line);
        return Val::Dbl(a / b);
      default:
        return Error(Known(e->op) ? kIncompatible : "Line %$1d: Invalid operation used in expression",
                     e->line);
    }
  }

  // ---- functions
  struct Call_ {
    const TplExpr* e;
    Val a[kMaxArgs];
    int n = 0;
  };

  Val BadCount(const Call_& c) {
    return Error("Line %$1d: Invalid number of arguments in Function %$2s", c.e->line, c.e->name);
  }
  Val BadType(const Call_& c) {
    return Error(
        "Line %$1d: Function %$2s has invalid datatype argument. Convert datatype using Str(), "
        "Val(), etc.",
        c.e->line, c.e->name);
  }
  Val BadArg(const Call_& c, int k) {
    return Error("Line %$1d: Invalid argument (# %$3d) in function: %$2s", c.e->line, c.e->name, k);
  }
  // A whole-number argument: integers as they are, others converted.
  bool ArgInt(const Call_& c, int k, int* out) {
    const Val& v = c.a[k];
    if (v.type == V_INT) {
      *out = v.i;
      return true;
    }
    return (v.IsStr() || v.type == V_DBL) && NsPropCoerceInt(v, out);
  }

  Val Call(const TplExpr* e) {
    Call_ c;
    c.e = e;
    const Function* f = e->ival >= 0 && e->ival < kFunctionCount ? &kFunctions[e->ival] : nullptr;
    for (const TplArg* a = e->args; a && c.n < kMaxArgs; a = a->next) {
      Val v = Expr(a->expr);
      if (t_->state != TPL_RUNNING) return Val{};
      if (v.type == V_EMPTY && !(f && f->keep_empty && c.n == 0)) v = Val::Ref("");
      if (!Spend(Length(v), e->line)) return Val{};
      c.a[c.n++] = std::move(v);
    }
    if (!f) return Error("Line %$1d: Invalid Function: %$2s", e->line, e->name);
    if (c.n < f->min || c.n > f->max) return BadCount(c);
    Val result = (this->*f->fn)(c);
    if (t_->state == TPL_RUNNING && result.own && !Spend(result.str.size(), e->line)) return Val{};
    return result;
  }

 public:
  // The built-in functions; a call node keeps its function's index
  // (TplFunctionIndex), found when the template is parsed.
  struct Function {
    const char* name;
    int min, max;
    bool keep_empty;  // an empty first argument stays empty
    Val (Eval::*fn)(Call_&);
  };
  static const Function kFunctions[];
  static const int kFunctionCount;

 private:
  Val Cut(Call_& c, bool right) {
    int k;
    if (!c.a[0].IsStr() || !ArgInt(c, 1, &k)) return BadType(c);
    if (k < 0) return BadArg(c, 2);
    std::string s = c.a[0].s();
    if (static_cast<size_t>(k) >= s.size()) return Val::Str(s);
    return Val::Str(right ? s.substr(s.size() - k) : s.substr(0, k));
  }
  Val FLeft(Call_& c) { return Cut(c, false); }
  Val FRight(Call_& c) { return Cut(c, true); }

  Val FMid(Call_& c) {
    int p, k = -1;
    if (!c.a[0].IsStr() || !ArgInt(c, 1, &p) || (c.n == 3 && !ArgInt(c, 2, &k))) return BadType(c);
    if (p <= 0) return BadArg(c, 2);
    if (c.n == 3 && k < 0) return BadArg(c, 3);
    std::string s = c.a[0].s();
    if (static_cast<size_t>(p) > s.size() || k == 0) return Val::Str("");
    size_t rest = s.size() - (p - 1);
    return Val::Str(s.substr(p - 1, c.n == 3 && static_cast<size_t>(k) < rest ? k : rest));
  }

  Val FStrComp(Call_& c) {
    int m = 0;
    if (!c.a[0].IsStr() || !c.a[1].IsStr() || (c.n == 3 && !ArgInt(c, 2, &m))) return BadType(c);
    int r = m == 0 ? VosStrCaseCmp(c.a[0].s(), c.a[1].s()) : std::strcmp(c.a[0].s(), c.a[1].s());
    return Val::Int(Sign(r));
  }

  Val FInStr(Call_& c) {
    int p = 1, k = 0;
    if (c.n == 3) {
      if (!ArgInt(c, 0, &p)) return BadType(c);
      k = 1;
    }
    if (!c.a[k].IsStr() || !c.a[k + 1].IsStr()) return BadType(c);
    std::string s = c.a[k].s(), t = c.a[k + 1].s();
    if (p < 1) p = 1;
    if (s.empty() || t.empty() || static_cast<size_t>(p) > s.size()) return Val::Int(0);
    size_t at = s.find(t, p - 1);
    return Val::Int(at == std::string::npos ? 0 : static_cast<int>(at) + 1);
  }

  Val FPrint(Call_& c) {
    Write(c.a[0]);
    return Val{};
  }
  Val FPrintHtml(Call_& c) {
    Write(c.a[0], TPL_ESC_HTML);
    return Val{};
  }
  Val FPrintUrl(Call_& c) {
    Write(c.a[0], TPL_ESC_URL);
    return Val{};
  }

  Val Esc(Call_& c, int path) {
    if (!c.a[0].IsStr()) return BadType(c);
    const char* s = c.a[0].s();
    std::vector<char> out(3 * std::strlen(s) + 1);
    VosUrlEsc(out.data(), s, path);
    return Val::Str(out.data());
  }
  Val FUrlEsc(Call_& c) { return Esc(c, 0); }
  Val FUrlEscPath(Call_& c) { return Esc(c, 1); }

  Val FIsEmpty(Call_& c) {
    const Val& v = c.a[0];
    bool empty = v.type == V_EMPTY || (v.IsStr() && !*v.s()) || (v.type == V_INT && v.i == 0) ||
                 (v.type == V_DBL && v.d == 0);
    return Val::Int(empty);
  }
  Val FCount(Call_& c) {
    const Val& v = c.a[0];
    return Val::Int(v.type == V_LIST ? v.count : v.type == V_EMPTY ? 0 : 1);
  }
  Val FExist(Call_& c) { return Val::Int(c.a[0].type != V_EMPTY); }

  Val FNow(Call_&) { return Val::Int(static_cast<int>(VDATE_now(t_->gsv))); }

  bool DateArg(const Val& v, VDATE* d) {
    if (v.type == V_INT) {
      *d = static_cast<VDATE>(v.i);
      return true;
    }
    return v.IsStr() && VDATE_import(t_->gsv, v.s(), d) == 0;
  }
  Val FDate(Call_& c) {
    VDATE d = 0;
    if (!c.a[1].IsStr() || (!c.a[0].IsStr() && c.a[0].type != V_INT)) return BadType(c);
    if (!DateArg(c.a[0], &d)) return BadArg(c, 1);
    const char* format = c.a[1].s();
    // The text grows until it fits (a date code may expand a lot).
    for (size_t size = std::strlen(format) + 80;; size *= 2) {
      std::string buf(size, '\0');
      int rc = VDATE_export(t_->gsv, format, d, buf.data(), size);
      if (rc != -2 || size >= kMaxDateText) {
        buf.resize(std::strlen(buf.c_str()));
        return Val::Str(buf);
      }
    }
  }
  Val FUnDate(Call_& c) {
    VDATE d = 0;
    if (!c.a[0].IsStr()) return BadType(c);
    VDATE_import(t_->gsv, c.a[0].s(), &d);
    return Val::Int(static_cast<int>(d));
  }

  Val FVal(Call_& c) {
    Val n;
    return NsPropCoerceNum(c.a[0], &n) ? n : Val::Int(0);
  }

  Val FEval(Call_& c) {
    const Val& v = c.a[0];
    if (!v.IsStr() || std::strncmp(v.s(), "$$", 2) != 0) return std::move(c.a[0]);
    std::string name = std::string(v.s()).substr(2);
    if (name.size() >= 2 && name.front() == '(' && name.back() == ')')
      name = name.substr(1, name.size() - 2);
    size_t dot = name.find('.');
    if (dot == std::string::npos) return Copy(Lookup(c.e->line, nullptr, name.c_str(), -1));
    std::string ns = name.substr(0, dot);
    return Copy(Lookup(c.e->line, ns.c_str(), name.c_str() + dot + 1, -1));
  }
  // A looked-up string kept as a copy (the name strings above are local).
  static Val Copy(Val v) {
    if (v.IsStr() && !v.own) return Val::Str(v.s());
    return v;
  }

  Val FLen(Call_& c) {
    if (!c.a[0].IsStr()) return BadType(c);
    size_t n = std::strlen(c.a[0].s());
    return Val::Int(n > INT_MAX ? INT_MAX : static_cast<int>(n));
  }
  Val FLCase(Call_& c) { return c.a[0].IsStr() ? Val::Str(Lower(c.a[0].s())) : BadType(c); }
  Val FUCase(Call_& c) { return c.a[0].IsStr() ? Val::Str(Upper(c.a[0].s())) : BadType(c); }
  Val FStr(Call_& c) { return Val::Str(NsPropCoerceStr(c.a[0])); }

  Val FInt(Call_& c) {
    const Val& v = c.a[0];
    if (v.type == V_DBL) return Val::Int(Truncate(v.d));
    if (v.type == V_INT) return Val::Int(v.i);
    int i;
    if (v.IsStr() && NsPropCoerceInt(v, &i)) return Val::Int(i);
    return BadType(c);
  }

  Val FAsc(Call_& c) {
    if (!c.a[0].IsStr()) return BadType(c);
    return Val::Int(static_cast<unsigned char>(c.a[0].s()[0]));
  }
  Val FChr(Call_& c) {
    const Val& v = c.a[0];
    if (!v.IsNum()) return BadType(c);
    int code = v.type == V_INT ? v.i : Truncate(v.d);
    if (code < 0 || code > 255) return BadArg(c, 1);
    return Val::Str(code == 0 ? std::string() : std::string(1, static_cast<char>(code)));
  }

  Val Trim(Call_& c, bool left, bool right) {
    if (!c.a[0].IsStr()) return BadType(c);
    std::string s = c.a[0].s();
    size_t b = 0, e = s.size();
    if (left)
      while (b < e && White(s[b])) b++;
    if (right)
      while (e > b && White(s[e - 1])) e--;
    return Val::Str(s.substr(b, e - b));
  }
  Val FTrim(Call_& c) { return Trim(c, true, true); }
  Val FLTrim(Call_& c) { return Trim(c, true, false); }
  Val FRTrim(Call_& c) { return Trim(c, false, true); }
  Val FReverse(Call_& c) {
    if (!c.a[0].IsStr()) return BadType(c);
    std::string s = c.a[0].s();
    return Val::Str(std::string(s.rbegin(), s.rend()));
  }

  Val FLog(Call_& c) {
    int flag = 0;
    if (!c.a[0].IsStr() || (c.n == 2 && !ArgInt(c, 1, &flag))) return BadType(c);
    TplLog(t_, flag ? TPL_DLV_ERROR : TPL_DLV_LOG, c.a[0].s());
    return Val{};
  }

  _Tpl* t_;
  int loops_ = 0;
};

const Eval::Function Eval::kFunctions[] = {
    {"Left", 2, 2, false, &Eval::FLeft},          {"Right", 2, 2, false, &Eval::FRight},
    {"Mid", 2, 3, false, &Eval::FMid},            {"StrComp", 2, 3, false, &Eval::FStrComp},
    {"InStr", 2, 3, false, &Eval::FInStr},        {"Print", 1, 1, false, &Eval::FPrint},
    {"PrintHtmlEsc", 1, 1, false, &Eval::FPrintHtml},
    {"PrintUrlEsc", 1, 1, false, &Eval::FPrintUrl},
    {"UrlEsc", 1, 1, false, &Eval::FUrlEsc},      {"UrlEscPath", 1, 1, false, &Eval::FUrlEscPath},
    {"IsEmpty", 1, 1, false, &Eval::FIsEmpty},    {"Count", 1, 1, true, &Eval::FCount},
    {"Exist", 1, 1, true, &Eval::FExist},         {"Exists", 1, 1, true, &Eval::FExist},
    {"Now", 0, 0, false, &Eval::FNow},            {"Date", 2, 2, false, &Eval::FDate},
    {"UnDate", 1, 1, false, &Eval::FUnDate},      {"Val", 1, 1, false, &Eval::FVal},
    {"Eval", 1, 1, false, &Eval::FEval},          {"Len", 1, 1, false, &Eval::FLen},
    {"LCase", 1, 1, false, &Eval::FLCase},        {"UCase", 1, 1, false, &Eval::FUCase},
    {"Str", 1, 1, false, &Eval::FStr},            {"Int", 1, 1, false, &Eval::FInt},
    {"Asc", 1, 1, false, &Eval::FAsc},            {"Chr", 1, 1, false, &Eval::FChr},
    {"Trim", 1, 1, false, &Eval::FTrim},          {"LTrim", 1, 1, false, &Eval::FLTrim},
    {"RTrim", 1, 1, false, &Eval::FRTrim},        {"Reverse", 1, 1, false, &Eval::FReverse},
    {"Log", 1, 2, false, &Eval::FLog},
};
const int Eval::kFunctionCount = sizeof(Eval::kFunctions) / sizeof(Eval::kFunctions[0]);

}  // namespace

int TplFunctionIndex(const char* name) {
  for (int i = 0; i < Eval::kFunctionCount; i++)
    if (VosStrCaseCmp(Eval::kFunctions[i].name, name) == 0) return i;
  return -1;
}

int TplEvalDlv(_Tpl* tpl) {
  tpl->state = TPL_RUNNING;
  if (!tpl->tree) return TPL_ERR_RUN;
  Eval ev(tpl);
  int rc = ev.List(tpl->tree->list);
  if (tpl->state == TPL_STATE_STOP) return TPL_STOPPED;
  if (rc == 0 && tpl->state == TPL_STATE_ERROR) return TPL_ERR_RUN;
  return rc;
}
