// Template scanner and parser: one template file (and the files it
// includes) into a tree of statements and expressions (tpl.h).
//
// Scanner. Four start conditions: text (the initial one), code, comment
// and include. Rules by condition, the longest match winning and the
// earlier rule among equals:
//   text     "<%--#INCLUDE FILE =" enters include; "<%--" enters comment;
//            "<%" and "<!--%" open code (the token's value is its line);
//            "$$$" is the text "$$"; "$$name" and "$$(name)" are a
//            reference, "$$name[" and "$$name(" a bad reference; a run of
//            bytes other than "<", "$" and newline, or any single byte, is
//            text.
//   code     "%>" and "%-->" (one newline after them swallowed) close the
//            block; white space is skipped, and a newline in it is the
//            "cannot break line" error; operators, numbers, keywords,
//            identifiers, "$$name" (an identifier), strings; "].name" is
//            the "[index]" error and gives "]"; any other byte (a CR too)
//            is the "unexpected character" error.
//   comment  everything up to "--%>" (and one newline) is skipped.
//   include  "name" blanks "--%>" (and one newline) includes the file.
// Identifiers are a letter, then letters, digits, "_", "." and "-",
// ending in a letter, digit or "_". Letters of keywords match in any case.
//
// Token source. Consecutive text tokens are merged into one, so a text
// between two code blocks reaches the tree as one node however long.
//
// Parser. Recursive descent with operator precedence (lowest first):
// "?:" (right-associative), OR "||", AND "&&", "|", "^", "&", relational,
// "=", "+" "-", "*" "/" "%"; unary "-", NOT and "~" take a primary. An
// error inside a statement is reported with the statement's own message
// and the tokens up to the next "%>" are dropped; an unclosed IF or FOR
// block is reported with its first line. Nesting of blocks and the height
// of expressions are bounded, so that neither the parser nor the evaluator
// recurses without limit; a deeper template is a syntax error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "server/tpl/tpl.h"
#include "server/tpl/tpl_int.h"
#include "server/utility/vos.h"

namespace {

// Token kinds (the grammar's terminals).
enum Tok : int {
  T_EOF = 0,
  T_TEXT = 257, T_REF = 258, T_BADREF = 259, T_OPEN = 260, T_CLOSE = 261,
  T_IF = 262, T_ELSEIF = 263, T_ELSE = 264, T_ENDIF = 265, T_FOR = 266,
  T_FOREACH = 267, T_IN = 268, T_TO = 269, T_ENDFOR = 270, T_IDENT = 271,
  T_STRING = 272, T_BADSTRING = 273, T_INT = 274, T_REAL = 275, T_THEN = 276,
  T_NEXT = 277, T_EXIT = 278, T_END = 279, T_EXITFOR = 280, T_COMMA = 281,
  T_QUEST = 282, T_COLON = 283, T_OR = 284, T_AND = 285, T_BOR = 286,
  T_XOR = 287, T_BAND = 288, T_REL = 289, T_EQ = 290, T_ADD = 291,
  T_SUB = 292, T_MUL = 293, T_DIV = 294, T_MOD = 295, T_NOT = 296,
  T_COMPL = 297, T_LPAR = 298, T_RPAR = 299, T_LBRK = 300, T_RBRK = 301,
  T_STOP = 302, T_BAD = 313,
};

// Blocks nested deeper, or expressions higher, are refused.
constexpr int kMaxBlockDepth = 200;
constexpr int kMaxExprDepth = 400;

struct Token {
  int kind = T_EOF;
  int line = 0;
  int sub = 0;       // relational operators: their operator code
  std::string text;  // value tokens
};

struct Keyword {
  const char* word;
  int kind;
};
constexpr Keyword kKeywords[] = {
    {"IF", T_IF}, {"ELSEIF", T_ELSEIF}, {"ELSE", T_ELSE}, {"ENDIF", T_ENDIF},
    {"FOREACH", T_FOREACH}, {"FOR", T_FOR}, {"IN", T_IN}, {"TO", T_TO},
    {"ENDFOR", T_ENDFOR}, {"ENDFOREACH", T_ENDFOR}, {"NEXT", T_NEXT},
    {"THEN", T_THEN}, {"EXIT", T_EXIT}, {"EXITFOR", T_EXITFOR}, {"END", T_END},
    {"NOT", T_NOT}, {"AND", T_AND}, {"OR", T_OR}, {"STOP", T_STOP},
};

inline bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsIdentEnd(unsigned char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
inline bool IsIdentChar(unsigned char c) { return IsIdentEnd(c) || c == '.' || c == '-'; }
inline unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Does `s` (n bytes) start with `lit`, letters in any case?
bool StartsNoCase(const char* s, size_t n, const char* lit) {
  size_t k = std::strlen(lit);
  if (n < k) return false;
  for (size_t i = 0; i < k; i++)
    if (Upper(s[i]) != Upper(lit[i])) return false;
  return true;
}

// Length of the identifier at s (0 when none starts there).
size_t IdentLen(const char* s, size_t n) {
  if (n == 0 || !IsAlpha(s[0])) return 0;
  size_t j = 1;
  while (j < n && IsIdentChar(s[j])) j++;
  while (j > 1 && !IsIdentEnd(s[j - 1])) j--;
  return j;
}

size_t SkipBlanks(const char* s, size_t n, size_t i) {
  while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
  return i;
}

int CountNewlines(const char* s, size_t n) {
  int k = 0;
  for (size_t i = 0; i < n; i++) k += s[i] == '\n';
  return k;
}

// Reads a whole regular file. False when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t r = read(fd, out->data() + got, out->size() - got);
      if (r < 0) { ok = false; break; }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out->resize(got);
  }
  close(fd);
  return ok;
}

// The value of a string token: quotes removed, \" and \\ unescaped, any
// other backslash dropped.
std::string Unescape(const char* s, size_t n) {
  std::string v;
  v.reserve(n);
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '\\') {
      if (i + 1 < n && (s[i + 1] == '"' || s[i + 1] == '\\')) v += s[++i];
      continue;
    }
    v += s[i];
  }
  return v;
}

// ---------------------------------------------------------------------------
// Scanner.

class Lexer {
 public:
  explicit Lexer(_Tpl* tpl) : tpl_(tpl) {}

  void Open(std::string path, std::string name, std::string data) {
    auto f = std::make_unique<Frame>();
    f->path = std::move(path);
    f->name = std::move(name);
    f->data = std::move(data);
    frames_.push_back(std::move(f));
    Enter();
  }

  // The next token with merged text (one token of push-back).
  Token Get() {
    if (saved_) {
      saved_ = false;
      return std::move(save_);
    }
    std::string merged;
    int line = 0;
    for (;;) {
      Token t = Next();
      if (t.kind == T_TEXT) {
        if (merged.empty()) line = t.line;
        merged += t.text;
        continue;
      }
      if (merged.empty()) return t;
      save_ = std::move(t);
      saved_ = true;
      Token m;
      m.kind = T_TEXT;
      m.line = line;
      m.text = std::move(merged);
      return m;
    }
  }

 private:
  enum Cond { kText, kCode, kComment, kInclude };
  struct Frame {
    std::string path, name, data;
    size_t pos = 0;
    int line = 1;
  };

  // Makes the top frame's file the current one for messages.
  void Enter() {
    tpl_->file = frames_.back()->name.c_str();
    tpl_->path = frames_.back()->path.c_str();
  }

  Token Make(int kind, int line, std::string text = {}) {
    Token t;
    t.kind = kind;
    t.line = line;
    t.text = std::move(text);
    return t;
  }

  Token Next() {
    for (;;) {
      Frame& f = *frames_.back();
      if (f.pos >= f.data.size()) {
        if (frames_.size() == 1) return Make(T_EOF, f.line);
        frames_.pop_back();
        Enter();
        continue;
      }
      Token t;
      bool got = false;
      switch (cond_) {
        case kText: got = ScanText(f, &t); break;
        case kCode: got = ScanCode(f, &t); break;
        case kComment: ScanComment(f); break;
        case kInclude: ScanInclude(f); break;
      }
      if (got) return t;
    }
  }

  bool ScanText(Frame& f, Token* t) {
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    int line = f.line;
    if (StartsNoCase(s, n, "<%--")) {
      size_t i = 4;
      if (StartsNoCase(s + i, n - i, "#INCLUDE")) {
        size_t j = SkipBlanks(s, n, i + 8);
        if (StartsNoCase(s + j, n - j, "FILE")) {
          j = SkipBlanks(s, n, j + 4);
          if (j < n && s[j] == '=') {
            f.pos += SkipBlanks(s, n, j + 1);
            cond_ = kInclude;
            return false;
          }
        }
      }
      f.pos += 4;
      cond_ = kComment;
      return false;
    }
    if (StartsNoCase(s, n, "<!--%") || StartsNoCase(s, n, "<%")) {
      f.pos += s[1] == '!' ? 5 : 2;
      cond_ = kCode;
      *t = Make(T_OPEN, line);
      return true;
    }
    if (StartsNoCase(s, n, "$$$")) {
      f.pos += 3;
      *t = Make(T_TEXT, line, "$$");
      return true;
    }
    if (StartsNoCase(s, n, "$$")) {
      size_t k = IdentLen(s + 2, n - 2);
      if (k > 0) {
        size_t e = 2 + k;
        int kind = T_REF;
        if (e < n && (s[e] == '[' || s[e] == '(')) {
          e++;
          kind = T_BADREF;
        }
        f.pos += e;
        *t = Make(kind, line, std::string(s, e));
        return true;
      }
      if (n > 2 && s[2] == '(') {
        k = IdentLen(s + 3, n - 3);
        if (k > 0 && 3 + k < n && s[3 + k] == ')') {
          f.pos += 4 + k;
          *t = Make(T_REF, line, std::string(s, 4 + k));
          return true;
        }
      }
    }
    size_t i = 0;
    while (i < n && s[i] != '<' && s[i] != '$' && s[i] != '\n') i++;
    if (i == 0) {
      i = 1;
      if (s[0] == '\n') f.line++;
    }
    f.pos += i;
    *t = Make(T_TEXT, line, std::string(s, i));
    return true;
  }

  bool ScanCode(Frame& f, Token* t) {
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    int line = f.line;
    unsigned char c = s[0];
    if (StartsNoCase(s, n, "%-->") || StartsNoCase(s, n, "%>")) {
      size_t k = s[1] == '-' ? 4 : 2;
      if (k < n && s[k] == '\n') {
        k++;
        f.line++;
      }
      f.pos += k;
      cond_ = kText;
      *t = Make(T_CLOSE, line);
      return true;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      size_t i = 0;
      int nl = 0;
      while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) nl += s[i++] == '\n';
      f.pos += i;
      if (nl) {
        f.line += nl;
        ScriptError(tpl_, MSG_FORMAT, "Line %$1d: cannot break line inside <%% - %%>",
                    f.line - 1);
      }
      return false;
    }
    if (c == ']' && n > 1 && s[1] == '.') {
      size_t k = IdentLen(s + 2, n - 2);
      if (k > 0) {
        f.pos += 2 + k;
        std::string text(s, 2 + k);
        ScriptError(tpl_, MSG_FORMAT,
                    "Line %$1d %$2s: Objects cannot be accessed by [index]. Use FOREACH "
                    "statement instead",
                    line, text.c_str());
        *t = Make(T_RBRK, line);
        return true;
      }
    }
    if (c == '$' && n > 2 && s[1] == '$') {
      size_t k = IdentLen(s + 2, n - 2);
      if (k > 0) {
        f.pos += 2 + k;
        *t = Make(T_IDENT, line, std::string(s, 2 + k));
        return true;
      }
    }
    if (c == '"') return ScanString(f, t);
    if (IsDigit(c) || (c == '.' && n > 1 && IsDigit(s[1]))) return ScanNumber(f, t);
    if (IsAlpha(c)) {
      size_t k = IdentLen(s, n);
      f.pos += k;
      for (const Keyword& kw : kKeywords)
        if (std::strlen(kw.word) == k && StartsNoCase(s, k, kw.word)) {
          *t = Make(kw.kind, line);
          return true;
        }
      *t = Make(T_IDENT, line, std::string(s, k));
      return true;
    }
    if (ScanOperator(f, t)) return true;
    f.pos += 1;
    std::string ch(1, static_cast<char>(c));
    ScriptError(tpl_, MSG_FORMAT, "Line %$1d: Syntax error: unexpected character %$2s", line,
                ch.c_str());
    *t = Make(T_BAD, line, ch);
    return true;
  }

  bool ScanOperator(Frame& f, Token* t) {
    struct Op {
      const char* text;
      int kind;
      int sub;
    };
    static constexpr Op kOps[] = {
        {"&&", T_AND, 0}, {"||", T_OR, 0}, {"==", T_REL, TPL_OP_EQEQ},
        {"!=", T_REL, TPL_OP_NE}, {"<>", T_REL, TPL_OP_NE}, {">=", T_REL, TPL_OP_GE},
        {"<=", T_REL, TPL_OP_LE}, {">", T_REL, TPL_OP_GT}, {"<", T_REL, TPL_OP_LT},
        {"(", T_LPAR, 0}, {")", T_RPAR, 0}, {"[", T_LBRK, 0}, {"]", T_RBRK, 0},
        {"?", T_QUEST, 0}, {":", T_COLON, 0}, {"~", T_COMPL, 0}, {"-", T_SUB, 0},
        {"^", T_XOR, 0}, {"&", T_BAND, 0}, {"|", T_BOR, 0}, {"+", T_ADD, 0},
        {"*", T_MUL, 0}, {"/", T_DIV, 0}, {"%", T_MOD, 0}, {",", T_COMMA, 0},
        {"=", T_EQ, 0}, {"!", T_NOT, 0},
    };
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    for (const Op& op : kOps) {
      size_t k = std::strlen(op.text);
      if (n >= k && std::memcmp(s, op.text, k) == 0) {
        f.pos += k;
        *t = Make(op.kind, f.line);
        t->sub = op.sub;
        return true;
      }
    }
    return false;
  }

  // A string: up to an unescaped quote, or up to a newline (or the end of
  // the file) as an unterminated string.
  bool ScanString(Frame& f, Token* t) {
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    int line = f.line;
    size_t i = 1;
    for (;;) {
      while (i < n && s[i] != '"' && s[i] != '\n') i++;
      if (i < n && s[i] == '"') {
        size_t b = 0;
        while (b < i - 1 && s[i - 1 - b] == '\\') b++;
        if (b % 2 == 1) {
          i++;
          continue;
        }
        f.pos += i + 1;
        *t = Make(T_STRING, line, Unescape(s + 1, i - 1));
        return true;
      }
      break;
    }
    size_t end = i;
    if (i < n) {  // the newline belongs to the token
      i++;
      f.line++;
    }
    f.pos += i;
    *t = Make(T_BADSTRING, line, Unescape(s + 1, end - 1));
    return true;
  }

  bool ScanNumber(Frame& f, Token* t) {
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    size_t i = 0;
    int kind = T_INT;
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && IsHex(s[2])) {
      i = 2;
      while (i < n && IsHex(s[i])) i++;
    } else {
      while (i < n && IsDigit(s[i])) i++;
      if (i < n && s[i] == '.') {
        kind = T_REAL;
        i++;
        while (i < n && IsDigit(s[i])) i++;
      }
    }
    f.pos += i;
    *t = Make(kind, f.line, std::string(s, i));
    return true;
  }

  void ScanComment(Frame& f) {
    size_t at = f.data.find("--%>", f.pos);
    size_t end = at == std::string::npos ? f.data.size() : at + 4;
    f.line += CountNewlines(f.data.data() + f.pos, end - f.pos);
    if (end < f.data.size() && f.data[end] == '\n') {
      end++;
      f.line++;
    }
    f.pos = end;
    cond_ = kText;
  }

  // "name" blanks "--%>" and one newline; anything else is reported as a
  // file that cannot be included, and skipped up to "--%>" (or the end of
  // the line when there is none).
  void ScanInclude(Frame& f) {
    const char* s = f.data.data() + f.pos;
    size_t n = f.data.size() - f.pos;
    int line = f.line;
    cond_ = kText;
    if (s[0] == '"') {
      size_t q = 1;
      while (q < n && s[q] != '"' && s[q] != '\n') q++;
      if (q < n && s[q] == '"') {
        size_t j = SkipBlanks(s, n, q + 1);
        if (StartsNoCase(s + j, n - j, "--%>")) {
          j += 4;
          if (j < n && s[j] == '\n') {
            j++;
            f.line++;
          }
          f.pos += j;
          Include(line, std::string(s + 1, q - 1));
          return;
        }
      }
    }
    size_t at = f.data.find("--%>", f.pos);
    size_t eol = f.data.find('\n', f.pos);
    size_t end;
    std::string raw;
    if (at != std::string::npos) {
      raw.assign(s, at - f.pos);
      end = at + 4;
      if (end < f.data.size() && f.data[end] == '\n') end++;
    } else {
      end = eol == std::string::npos ? f.data.size() : eol;
      raw.assign(s, end - f.pos);
    }
    f.line += CountNewlines(s, end - f.pos);
    f.pos = end;
    ScriptError(tpl_, MSG_FORMAT, "Line %$1d: Cannot open Server Side Include file: %$2s", line,
                raw.c_str());
  }

  void Include(int line, const std::string& name) {
    if (frames_.size() > static_cast<size_t>(TPL_MAX_INCLUDE)) {
      ScriptError(tpl_, MSG_FORMAT,
                  "Line %$1d: Too many nested Server Side Include files. Maximum nesting: %$2d",
                  line, TPL_MAX_INCLUDE);
      return;
    }
    std::string path, data;
    if (!IncludePath(frames_.back()->path, name, &path) || !VosFileExists(path.c_str()) ||
        !ReadFile(path, &data)) {
      ScriptError(tpl_, MSG_FORMAT, "Line %$1d: Cannot open Server Side Include file: %$2s", line,
                  name.c_str());
      return;
    }
    Open(path, name, std::move(data));
  }

  // The path of an included file, by the layer's rule for names relative
  // to the file being read.
  static bool IncludePath(const std::string& current, const std::string& name, std::string* out) {
    std::vector<char> buf(current.size() + name.size() + 2);
    if (VosFileBuildRelPath(nullptr, current.c_str(), name.c_str(), buf.data(), buf.size()) != 0)
      return false;
    *out = buf.data();
    return true;
  }

  _Tpl* tpl_;
  std::vector<std::unique_ptr<Frame>> frames_;
  Cond cond_ = kText;
  Token save_;
  bool saved_ = false;
};

// ---------------------------------------------------------------------------
// Parser.

struct SyntaxError {};
struct OutOfMemory {};

class Parser {
 public:
  Parser(_Tpl* tpl, Lexer* lex, Heap* heap) : tpl_(tpl), lex_(lex), heap_(heap) {}

  TplStmt* Template() {
    int term;
    return Statements(kTop, &term);
  }
  int errors() const { return errors_; }
  bool failed() const { return failed_; }

 private:
  enum Ctx { kTop, kIfBody, kElseBody, kForBody };

  // ---- tokens
  const Token& Peek(size_t k = 0) {
    while (ahead_.size() <= k) {
      if (!ahead_.empty() && ahead_.back().kind == T_EOF) return ahead_.back();
      ahead_.push_back(lex_->Get());
    }
    return ahead_[k];
  }
  Token Take() {
    Peek();
    Token t = std::move(ahead_.front());
    if (t.kind != T_EOF) ahead_.pop_front();
    return t;
  }
  Token Expect(int kind) {
    if (Peek().kind != kind) throw SyntaxError{};
    return Take();
  }
  // Drops tokens up to and with the next "%>".
  void SkipToClose() {
    for (;;) {
      int k = Peek().kind;
      if (k == T_EOF) {
        failed_ = true;
        return;
      }
      Take();
      if (k == T_CLOSE) return;
    }
  }

  template <class... A>
  void Error(const char* format, const A&... a) {
    errors_++;
    ScriptError(tpl_, MSG_FORMAT, format, a...);
  }

  // ---- nodes
  template <class T>
  T* New() {
    void* p = HEAP_alloc(tpl_->gsv, heap_, sizeof(T), -1);
    if (!p) throw OutOfMemory{};
    return static_cast<T*>(p);
  }
  const char* Copy(const char* s, size_t n) {
    char* p = static_cast<char*>(HEAP_alloc_huge(tpl_->gsv, heap_, n + 1, -1));
    if (!p) throw OutOfMemory{};
    std::memcpy(p, s, n);
    p[n] = 0;
    return p;
  }
  const char* Copy(const std::string& s) { return Copy(s.data(), s.size()); }
  TplStmt* Stmt(int kind, int line) {
    TplStmt* s = New<TplStmt>();
    s->kind = kind;
    s->line = line;
    return s;
  }
  TplExpr* Expr(int kind, int line) {
    TplExpr* e = New<TplExpr>();
    e->kind = kind;
    e->line = line;
    e->depth = 1;
    return e;
  }
  void Height(TplExpr* e, const TplExpr* child) {
    if (child && child->depth + 1 > e->depth) e->depth = child->depth + 1;
    if (e->depth > kMaxExprDepth) throw SyntaxError{};
  }

  // A reference "$$ns.name", "$$(name)" or an identifier: "$$" and the
  // parentheses are dropped, and a name-space name ends at the first ".".
  void SplitVar(const std::string& ref, const char** ns, const char** name) {
    std::string v = ref;
    if (v.compare(0, 2, "$$") == 0) v.erase(0, 2);
    if (!v.empty() && v[0] == '(') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
    if (!v.empty() && (v.back() == '[' || v.back() == '(')) v.pop_back();
    size_t dot = v.find('.');
    if (dot == std::string::npos) {
      *ns = nullptr;
      *name = Copy(v);
    } else {
      *ns = Copy(v.data(), dot);
      *name = Copy(v.substr(dot + 1));
    }
  }
  TplExpr* Var(const Token& t) {
    TplExpr* e = Expr(TPLX_VAR, t.line);
    SplitVar(t.text, &e->ns, &e->name);
    return e;
  }

  // ---- statements
  static bool Ends(Ctx ctx, int kind) {
    switch (ctx) {
      case kIfBody: return kind == T_ELSEIF || kind == T_ELSE || kind == T_ENDIF;
      case kElseBody: return kind == T_ENDIF;
      case kForBody: return kind == T_ENDFOR;
      case kTop: return false;
    }
    return false;
  }

  // Statements up to a block's end in this context ("<%" and its keyword
  // left unread), or to the end of the file (*term = T_EOF).
  TplStmt* Statements(Ctx ctx, int* term) {
    TplStmt* first = nullptr;
    TplStmt** tail = &first;
    for (;;) {
      if (failed_) {
        *term = T_EOF;
        return first;
      }
      const Token& t = Peek();
      TplStmt* s = nullptr;
      switch (t.kind) {
        case T_EOF:
          *term = T_EOF;
          return first;
        case T_TEXT: {
          Token x = Take();
          s = Stmt(TPL_TEXT, x.line);
          s->text = Copy(x.text);
          s->len = x.text.size();
          break;
        }
        case T_REF:
        case T_BADREF: {
          Token x = Take();
          s = Stmt(TPL_OUTPUT, x.line);
          s->expr = Var(x);
          if (x.kind == T_BADREF)
            Error("Line %$1d: %$2s -Identifier cannot have [] or () outside <%% - %%>",
                  x.line, x.text.c_str());
          break;
        }
        case T_OPEN:
          if (Ends(ctx, Peek(1).kind)) {
            *term = Peek(1).kind;
            return first;
          }
          s = Code();
          break;
        default:  // code tokens outside a block: only after a damaged file
          Error("Line %$1d: Syntax Error in expression", t.line);
          SkipToClose();
          break;
      }
      if (s) {
        *tail = s;
        tail = &s->next;
      }
    }
  }

  // One "<% ... %>" statement, or a whole IF or FOR block.
  TplStmt* Code() {
    int line = Take().line;  // "<%"
    switch (Peek().kind) {
      case T_IF: return If(line);
      case T_FOR:
      case T_FOREACH: return For(line);
      case T_EXITFOR: return Simple(line, TPL_EXITFOR, "Line %$1d: EXITFOR statement has no closing %%>");
      case T_EXIT: return Simple(line, TPL_EXIT, "Line %$1d: EXIT statement has no closing %%>");
      case T_STOP: return Simple(line, TPL_STOP, "Line %$1d: STOP statement has no closing %%>");
      case T_IDENT:
        if (Peek(1).kind == T_EQ || Peek(1).kind == T_LBRK) return AssignOrOutput(line);
        break;
      default: break;
    }
    TplStmt* s = Stmt(TPL_OUTPUT, line);
    try {
      s->expr = Expression();
      Expect(T_CLOSE);
    } catch (const SyntaxError&) {
      s->expr = nullptr;
      Error("Line %$1d: Syntax Error in expression", line);
      SkipToClose();
    }
    return s;
  }

  TplStmt* Simple(int line, int kind, const char* message) {
    Take();
    if (Peek().kind == T_CLOSE) {
      Take();
    } else {
      Error(message, line);
      SkipToClose();
    }
    return Stmt(kind, line);
  }

  // "name = value", "name[index] = value", or an expression that starts
  // with "name[index]".
  TplStmt* AssignOrOutput(int line) {
    Token id = Take();
    TplExpr* index = nullptr;
    if (Peek().kind == T_LBRK) {
      TplExpr* var = nullptr;
      try {
        Take();
        index = Expression();
        Expect(T_RBRK);
        if (Peek().kind != T_EQ) {
          var = Var(id);
          var->index = index;
          Height(var, index);
          TplStmt* s = Stmt(TPL_OUTPUT, line);
          s->expr = Binary(var, 1);
          Expect(T_CLOSE);
          return s;
        }
      } catch (const SyntaxError&) {
        Error("Line %$1d: Syntax Error in expression", line);
        SkipToClose();
        return Stmt(TPL_OUTPUT, line);
      }
    }
    Take();  // "="
    TplStmt* s = Stmt(TPL_ASSIGN, line);
    try {
      s->expr = Expression();
      Expect(T_CLOSE);
      s->index = index;
      std::string name = id.text.compare(0, 2, "$$") == 0 ? id.text.substr(2) : id.text;
      size_t dot = name.find('.');
      if (dot == std::string::npos) {
        s->var = Copy(name);
      } else {
        s->ns = Copy(name.data(), dot);
        s->var = Copy(name.substr(dot + 1));
      }
    } catch (const SyntaxError&) {
      s->expr = nullptr;
      s->var = nullptr;
      Error("Line %$1d: Syntax Error in Assignement statement", line);
      SkipToClose();
    }
    return s;
  }

  // IF or ELSEIF head: condition [THEN] "%>".
  TplExpr* Condition(int line, const char* message) {
    Take();  // IF / ELSEIF
    try {
      TplExpr* c = Expression();
      if (Peek().kind == T_THEN) Take();
      Expect(T_CLOSE);
      return c;
    } catch (const SyntaxError&) {
      Error(message, line);
      SkipToClose();
      return nullptr;
    }
  }

  // A block keyword that must be followed by "%>": "<%" KEYWORD "%>".
  void Closer(const char* message) {
    int line = Take().line;  // "<%"
    Take();                  // the keyword
    if (Peek().kind == T_CLOSE) {
      Take();
    } else {
      Error(message, line);
      SkipToClose();
    }
  }

  void Deeper(int line, const char* message) {
    if (++depth_ > kMaxBlockDepth) {
      Error(message, line);
      failed_ = true;
    }
  }

  TplStmt* If(int line) {
    TplStmt* s = Stmt(TPL_IF, line);
    s->cond = Condition(line, "Line %$1d: Syntax Error in IF statement");
    Deeper(line, "IF block starting at Line# %$1d has syntax error");
    IfRest(s, line);
    depth_--;
    return s;
  }

  // The then-list of `s` and what follows it, up to ENDIF. Each ELSEIF is
  // an IF node alone in the else-list of the one before; a chain of them
  // is read in a loop, so that a long one is not a deep recursion.
  void IfRest(TplStmt* s, int head) {
    static const char* kBlock = "IF block starting at Line# %$1d has syntax error";
    int term;
    s->body = Statements(kIfBody, &term);
    while (term == T_ELSEIF) {
      int line = Take().line;  // "<%"
      TplStmt* e = Stmt(TPL_IF, line);
      e->cond = Condition(line, "Line %$1d: ELSEIF statement has syntax error");
      s->else_list = e;
      s = e;
      s->body = Statements(kIfBody, &term);
    }
    if (term == T_ELSE) {
      Closer("Line %$1d: ELSE statement has no closing %%>");
      s->else_list = Statements(kElseBody, &term);
    }
    if (term == T_ENDIF) {
      Closer("Line %$1d: ENDIF statement has no closing %%>");
      return;
    }
    if (!failed_) Error(kBlock, head);
    failed_ = true;
  }

  TplStmt* For(int line) {
    bool each = Take().kind == T_FOREACH;
    TplStmt* s = Stmt(TPL_FOR, line);
    try {
      Token var = Expect(T_IDENT);
      s->var = Copy(var.text.compare(0, 2, "$$") == 0 ? var.text.substr(2) : var.text);
      if (each) {
        Expect(T_IN);
        if (Peek().kind == T_IDENT && Peek(1).kind == T_CLOSE) {
          Token coll = Take();
          s->kind = TPL_FOREACH;
          SplitVar(coll.text, &s->ns, &s->prop);
        } else {
          s->from = Expression();
          Expect(T_TO);
          s->to = Expression();
        }
      } else {
        Expect(T_EQ);
        s->from = Expression();
        Expect(T_TO);
        s->to = Expression();
      }
      Expect(T_CLOSE);
    } catch (const SyntaxError&) {
      s->from = s->to = nullptr;
      Error(each ? "Line %$1d: FOREACH statement has syntax error"
                 : "Line %$1d: FOR statement has syntax error",
            line);
      SkipToClose();
    }
    Deeper(line, "FOR block starting at Line# %$1d has syntax error");
    int term;
    s->body = Statements(kForBody, &term);
    depth_--;
    if (term == T_ENDFOR) {
      Closer("Line %$1d: ENDFOR statement has no closing %%>");
    } else {
      if (!failed_) Error("FOR block starting at Line# %$1d has syntax error", line);
      failed_ = true;
    }
    return s;
  }

  // ---- expressions
  static int Level(int kind) {
    switch (kind) {
      case T_QUEST: return 1;
      case T_OR: return 2;
      case T_AND: return 3;
      case T_BOR: return 4;
      case T_XOR: return 5;
      case T_BAND: return 6;
      case T_REL: return 7;
      case T_EQ: return 8;
      case T_ADD: case T_SUB: return 9;
      case T_MUL: case T_DIV: case T_MOD: return 10;
      default: return 0;
    }
  }

  TplExpr* Expression() { return Binary(Primary(), 1); }

  // One level of the parser's recursion into an expression, refused past
  // the highest expression allowed.
  struct Nest {
    explicit Nest(int* n) : n(n) {
      if (++*n > kMaxExprDepth) {
        --*n;
        throw SyntaxError{};
      }
    }
    ~Nest() { --*n; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    int* n;
  };

  // Operators of level `min` and up after the operand `left`.
  TplExpr* Binary(TplExpr* left, int min) {
    for (;;) {
      const Token& t = Peek();
      int level = Level(t.kind);
      if (level == 0 || level < min) return left;
      Token op = Take();
      if (op.kind == T_QUEST) {
        // A conditional's branches nest like parentheses: a chain of them
        // is as deep as it is long.
        Nest nest(&nest_);
        TplExpr* e = Expr(TPLX_COND, op.line);
        e->cond = left;
        e->left = Binary(Primary(), 1);
        Expect(T_COLON);
        e->right = Binary(Primary(), 1);
        Height(e, e->cond);
        Height(e, e->left);
        Height(e, e->right);
        left = e;
        continue;
      }
      TplExpr* e = Expr(TPLX_OP, op.line);
      e->op = op.kind == T_REL ? op.sub : op.kind;
      e->left = left;
      e->right = Binary(Primary(), level + 1);
      Height(e, e->left);
      Height(e, e->right);
      left = e;
    }
  }

  TplExpr* Primary() {
    Nest nest(&nest_);
    switch (Peek().kind) {
      case T_STRING: case T_BADSTRING: case T_INT: case T_REAL: case T_SUB: case T_NOT:
      case T_COMPL: case T_LPAR: case T_IDENT:
        break;
      default:
        throw SyntaxError{};  // left unread for the recovery
    }
    Token t = Take();
    switch (t.kind) {
      case T_STRING:
      case T_BADSTRING: {
        TplExpr* e = Expr(TPLX_CONST, t.line);
        e->ctype = TPL_CONST_STRING;
        e->sval = Copy(t.text);
        if (t.kind == T_BADSTRING)
          Error("Line %$1d: Unterminated String: \"%$2s", t.line, t.text.c_str());
        return e;
      }
      case T_INT: {
        TplExpr* e = Expr(TPLX_CONST, t.line);
        e->ctype = TPL_CONST_INT;
        bool hex = t.text.size() > 2 && (t.text[1] == 'x' || t.text[1] == 'X');
        long long v = std::strtoll(t.text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
        e->ival = v > INT_MAX ? INT_MAX : static_cast<int>(v);
        return e;
      }
      case T_REAL: {
        TplExpr* e = Expr(TPLX_CONST, t.line);
        e->ctype = TPL_CONST_DOUBLE;
        e->dval = std::strtod(t.text.c_str(), nullptr);
        return e;
      }
      case T_SUB:
      case T_NOT:
      case T_COMPL: {
        TplExpr* e = Expr(TPLX_OP, t.line);
        e->op = t.kind;
        e->left = Primary();
        Height(e, e->left);
        return e;
      }
      case T_LPAR: {
        TplExpr* e = Expression();
        Expect(T_RPAR);
        return e;
      }
      case T_IDENT: {
        if (Peek().kind == T_LPAR) return Call(t);
        TplExpr* e = Var(t);
        if (Peek().kind == T_LBRK) {
          Take();
          e->index = Expression();
          Expect(T_RBRK);
          Height(e, e->index);
        }
        return e;
      }
      default:
        throw SyntaxError{};
    }
  }

  TplExpr* Call(const Token& name) {
    Take();  // "("
    TplExpr* e = Expr(TPLX_FUNC, name.line);
    e->name = Copy(name.text.compare(0, 2, "$$") == 0 ? name.text.substr(2) : name.text);
    e->ival = TplFunctionIndex(e->name);
    TplArg** tail = &e->args;
    while (Peek().kind != T_RPAR) {
      TplArg* a = New<TplArg>();
      a->expr = Expression();
      Height(e, a->expr);
      *tail = a;
      tail = &a->next;
      if (Peek().kind != T_COMMA) break;
      Take();
    }
    Expect(T_RPAR);
    return e;
  }

  _Tpl* tpl_;
  Lexer* lex_;
  Heap* heap_;
  std::deque<Token> ahead_;
  int errors_ = 0;
  bool failed_ = false;
  int depth_ = 0;
  int nest_ = 0;
};

}  // namespace

int TplNewText(const char* path, const char* text, size_t len, _Tpl* tpl) {
  tpl->tree = nullptr;
  Heap* heap = HEAP_create(tpl->gsv, 0, 0, "Tpl");
  if (!heap) return TPL_ERR_MEMORY;
  const char* file = tpl->file;
  const char* cur = tpl->path;
  int before = tpl->errors;
  int rc = TPL_OK;
  TplStmt* list = nullptr;
  {
    Lexer lex(tpl);
    std::string name = file && *file ? file : path;
    lex.Open(path, name, std::string(text, len));
    Parser parser(tpl, &lex, heap);
    try {
      list = parser.Template();
      if (parser.failed() || parser.errors() > 0 || tpl->errors != before) rc = TPL_ERR_SYNTAX;
    } catch (const OutOfMemory&) {
      rc = TPL_ERR_MEMORY;
    } catch (const std::bad_alloc&) {
      rc = TPL_ERR_MEMORY;
    }
  }
  tpl->file = file;
  tpl->path = cur;
  TplTree* tree = rc == TPL_OK ? static_cast<TplTree*>(HEAP_alloc(tpl->gsv, heap, sizeof(TplTree), -1)) : nullptr;
  if (!tree) {
    HEAP_destroy(tpl->gsv, heap);
    return rc == TPL_OK ? TPL_ERR_MEMORY : rc;
  }
  tree->heap = heap;
  tree->list = list;
  tpl->tree = tree;
  return TPL_OK;
}

int TplNew(const char* path, _Tpl* tpl) {
  tpl->tree = nullptr;
  std::string data;
  if (!path || !*path || !ReadFile(path, &data)) return TPL_ERR_OPEN;
  return TplNewText(path, data.data(), data.size(), tpl);
}

void TplFree(_GsvRec* gsv, TplTree* tree) {
  if (tree) HEAP_destroy(gsv, tree->heap);
}
