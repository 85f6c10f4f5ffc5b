// Templates: HTML files with embedded code blocks, parsed into a tree and
// run against the request's name spaces.
//
// Language. Text is copied to the page. "<%" (or "<!--%") opens a code
// block and "%>" (or "%-->") closes it; one newline right after the close
// is swallowed with it. A code block lies on one line. "<%-- ... --%>" is a
// comment, "<%--#INCLUDE FILE="name"--%>" includes another file (at most 10
// nested). In text, "$$name" and "$$(name)" print a variable, "$$$" prints
// "$$". Statements: <% expression %>, <% name = expression %>,
// <% name[index] = expression %>, IF / ELSEIF / ELSE / ENDIF,
// FOREACH v IN ns.list ... ENDFOR, FOR v = a TO b ... ENDFOR, EXITFOR,
// EXIT, STOP. Keywords match in any case.
//
// Files written with CR LF line ends keep a CR LF after each code block:
// the CR after "%>" is text, so the newline swallowing does not happen, and
// a CR inside a code block is an unexpected character.
//
// Tree. TplNew builds a tree of statements and expressions on a heap of
// its own ("Tpl"); nothing in a built tree changes afterwards, so a cached
// tree may be run by several requests at once. Everything a run changes
// (run state, error count, current file name, strings made while running)
// is in the caller's _Tpl record and on its heap, one per run.
//
// Errors. Every error, of parsing or of running, is written as an error
// block through the delivery by ScriptError (tpl_dlv.cpp): the first of a
// run is titled "component (file)", later ones have an empty title, and
// only the first nine of a run are written. A template with any parse
// error is refused with TPL_ERR_SYNTAX and never run.
#ifndef QSEARCH_SERVER_TPL_TPL_H
#define QSEARCH_SERVER_TPL_TPL_H

#include <cstddef>

#include "engine/base/text/str.h"

struct _GsvRec;
struct Heap;
struct _NameSpace;
struct _NsRepos;
struct _VDelivery;

// Results of parsing, running and of the formatter components.
enum : int {
  TPL_OK = 0,
  TPL_ERR_MEMORY = -2000,
  TPL_ERR_OPEN = -2002,        // the template file cannot be opened
  TPL_ERR_SYNTAX = -2003,      // parse errors were reported
  TPL_ERR_RUN_BOUND = -2004,   // run-time error in a counted loop's bound
  TPL_ERR_RUN = -2005,         // run-time error
  TPL_ERR_NO_TEMPLATE = -2006,
  TPL_ERR_NO_DIR = -2007,
  TPL_ERR_MULTIPLE = -2008,
  TPL_STOPPED = -2009,         // the template ran STOP
};

// Include nesting and the number of error blocks written per run.
inline constexpr int TPL_MAX_INCLUDE = 10;
inline constexpr int TPL_MAX_ERROR_BLOCKS = 9;

// Run states.
enum : int {
  TPL_RUNNING = 0,
  TPL_STATE_ERROR = 1,
  TPL_STATE_EXITFOR = 2,
  TPL_STATE_EXIT = 3,
  TPL_STATE_STOP = 4,
};

// Statement kinds.
enum TplStmtKind : int {
  TPL_TEXT = 0, TPL_OUTPUT = 1, TPL_IF = 2, TPL_FOREACH = 3, TPL_FOR = 4,
  TPL_ASSIGN = 5, TPL_EXITFOR = 6, TPL_EXIT = 7, TPL_STOP = 8,
};

// Expression kinds.
enum TplExprKind : int {
  TPLX_OP = 0, TPLX_COND = 1, TPLX_VAR = 2, TPLX_FUNC = 4, TPLX_CONST = 5,
};

// Operator codes (the tokens of the grammar; relational operators have
// codes of their own).
enum TplOp : int {
  TPL_OP_OR = 284, TPL_OP_AND = 285, TPL_OP_BOR = 286, TPL_OP_XOR = 287,
  TPL_OP_BAND = 288, TPL_OP_EQ = 290, TPL_OP_ADD = 291, TPL_OP_SUB = 292,
  TPL_OP_MUL = 293, TPL_OP_DIV = 294, TPL_OP_MOD = 295, TPL_OP_NOT = 296,
  TPL_OP_COMPL = 297,
  TPL_OP_GT = 304, TPL_OP_LT = 305, TPL_OP_EQEQ = 306, TPL_OP_NE = 307,
  TPL_OP_GE = 308, TPL_OP_LE = 309,
};

// Constant types (those of the name spaces' typed values).
enum : int { TPL_CONST_STRING = 3, TPL_CONST_INT = 4, TPL_CONST_DOUBLE = 5 };

struct TplExpr;

struct TplArg {
  TplArg* next;
  TplExpr* expr;
};

struct TplExpr {
  int kind;       // TplExprKind
  int line;
  int depth;      // height of the subtree (bounded by the parser)
  int op;         // TPLX_OP: TplOp
  TplExpr* left;  // TPLX_OP: operands (no right one for a unary operator);
  TplExpr* right; // TPLX_COND: then and else
  TplExpr* cond;  // TPLX_COND
  const char* ns;    // TPLX_VAR: name-space name or null
  const char* name;  // TPLX_VAR: variable name; TPLX_FUNC: function name
  TplExpr* index;    // TPLX_VAR: index expression or null
  TplArg* args;      // TPLX_FUNC
  int ctype;         // TPLX_CONST: TPL_CONST_*
  int ival;          // TPLX_CONST integer; TPLX_FUNC: the function (-1: unknown)
  double dval;
  const char* sval;
};

struct TplStmt {
  TplStmt* next;
  int kind;  // TplStmtKind
  int line;
  const char* text;   // TPL_TEXT
  size_t len;
  TplExpr* expr;      // TPL_OUTPUT (null after a syntax error), TPL_ASSIGN value
  TplExpr* cond;      // TPL_IF (null after a syntax error)
  TplStmt* body;      // TPL_IF then-list; TPL_FOREACH, TPL_FOR body
  TplStmt* else_list; // TPL_IF (an ELSEIF is a lone TPL_IF here)
  const char* var;    // loop variable; TPL_ASSIGN variable name
  const char* ns;     // TPL_FOREACH collection's name space; TPL_ASSIGN target
  const char* prop;   // TPL_FOREACH collection's property name
  TplExpr* from;      // TPL_FOR
  TplExpr* to;
  TplExpr* index;     // TPL_ASSIGN index or null
};

// One parsed template and the heap that holds all of it.
struct TplTree {
  Heap* heap;
  TplStmt* list;
};

// One parse or run of a template: filled by the formatter before parsing,
// shared with the evaluator. One per request; the tree may be shared.
struct _Tpl {
  _GsvRec* gsv = nullptr;
  TplTree* tree = nullptr;
  _NameSpace* ns = nullptr;      // the template's own variables
  _NsRepos* repos = nullptr;
  _VDelivery* dlv = nullptr;
  int quiet = 0;                 // literal text is not written
  const char* component = "";    // title of the first error; own name space
  const char* file = "";         // current file name (an include's while read)
  const char* path = "";         // current file path
  int state = TPL_RUNNING;
  int errors = 0;                // errors reported in this run
  // The run's bound of work: loop iterations, bytes written and bytes of
  // text its expressions take and make (0 or less: none), and what the run
  // has done so far.
  long max_loops = 0;
  long max_output = 0;
  long max_text = 0;
  long loops = 0;
  long output = 0;
  long text = 0;
};

// Parses the file `path` into tpl->tree. TPL_OK, TPL_ERR_MEMORY,
// TPL_ERR_OPEN (nothing reported) or TPL_ERR_SYNTAX (errors were
// reported); on failure no tree is kept.
int TplNew(const char* path, _Tpl* tpl);
// The same over a text in memory, read as the file `path` (includes are
// found beside it). Used by tests and fuzzing.
int TplNewText(const char* path, const char* text, size_t len, _Tpl* tpl);
// Frees a tree and everything in it (null is accepted).
void TplFree(_GsvRec* gsv, TplTree* tree);

// Runs tpl->tree: TPL_OK, TPL_ERR_RUN, TPL_ERR_RUN_BOUND or TPL_STOPPED.
int TplEvalDlv(_Tpl* tpl);

// Reports a template error (code is the message mode, -3: the format is
// the text) with positional arguments ("%$1d", "%$2s"). Always returns
// `code`.
int ScriptErrora(_Tpl* tpl, int code, const char* format, const StrArg* args, int nargs);
template <class... A>
int ScriptError(_Tpl* tpl, int code, const char* format, const A&... a) {
  const StrArg args[sizeof...(A) + 1] = {StrArg(a)...};
  return ScriptErrora(tpl, code, format, args, int(sizeof...(A)));
}

#endif
