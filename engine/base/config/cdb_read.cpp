// The configuration reader: a line-oriented preprocessor that builds the
// keyword tree.
//
// Bytes come from a stack of sources (CdbByteSource): the file, included
// files, the output of $SYSTEM commands (a temporary file, deleted when
// done) and the bodies of $FOR loops (a buffer replayed once per word).
// When a source ends it is popped; the end of the last one is the end of
// the input. A "$$" line ends its source early. The end of a source also
// ends its last line, so a file whose last line has no line end reads as
// if it had one; a source whose read fails is reported and read no
// further.
//
// Directives ("$name: values", names case-insensitive):
//   IFDEF n, IFNDEF n, IF a op b, ELIF a op b, ELIFDEF n, ELIFNDEF n,
//   ELSE, ENDIF        conditionals (at most 15 deep; op = != < <= > >=)
//   BEGIN, END         the same as "{" and "}"
//   DEFINE n [v], UNDEF n     symbols ($n with substitution on)
//   FOR n words..., DONE      repeat the lines between them per word
//   INCLUDE f          read f (relative to this file, then the data path)
//   SYSTEM cmd         run cmd ("$$" is the output file) and read its output
//   CONTROL 1          marks a configuration file
//   SUBST v            1/YES/TRUE on, 0/NO/FALSE off
//   CHARMAP name       later bytes go through the map's import table
//   CPP [f]            write a listing of what is read from here on
//   USAGE [f], _USAGE [f]     write the schema's usage text when parsed
// With CDB_READ_CONFINED, the file names of INCLUDE, CPP and USAGE keep
// only their last part and name files beside the file read, and SYSTEM
// runs no command (its output reads as empty), and it replays at most
// 256 KiB of $FOR bodies in all.
//
// Errors: the first error is reported with its own message, then -31664
// with the file and line; every source is popped and the root loses the
// children read so far, so no half-read tree is ever used.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/files/sys.h"
#include "engine/base/config/cdb.h"
#include "engine/base/config/cdb_int.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/text/str.h"
#include "engine/base/config/syscmd.h"
#include "engine/base/kernel/utl.h"

namespace {

// --- Byte sources ----------------------------------------------------------

class FileSource : public CdbByteSource {
 public:
  FileSource(_GsvRec* gsv, uint32_t h) : gsv_(gsv), h_(h) {}
  ~FileSource() override { IO_close(gsv_, h_); }
  long read(char* buf, long n) override { return IO_read(gsv_, h_, buf, n); }

 private:
  _GsvRec* gsv_;
  uint32_t h_;
};

class BufferSource : public CdbByteSource {
 public:
  explicit BufferSource(std::string text) : text_(std::move(text)) {}
  long read(char* buf, long n) override {
    long k = long(text_.size() - pos_);
    if (k > n) k = n;
    std::memcpy(buf, text_.data() + pos_, size_t(k));
    pos_ += size_t(k);
    return k;
  }
  void rewind() { pos_ = 0; }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

std::mutex g_userdef_mutex;
std::vector<std::string> g_userdefs;

struct Source {
  std::string name;          // file name (messages, includes, recursion)
  uint8_t kind = CDB_SRC_FILE;
  bool is_file = true;       // false for loop bodies
  CdbByteSource* src = nullptr;
  bool owned = false;
  std::string tmpfile;       // deleted when popped
  int line = 0;
  char buf[4096];
  long pos = 0, len = 0;
  bool eof = false;
  int error = 0;             // errno of a failed read (the source is cut)
  // $FOR loops.
  BufferSource* loop = nullptr;
  std::string var;
  std::vector<std::string> words;
  size_t iter = 0;
  int line0 = 0;
  const char* file_copy = nullptr;  // node file name (tree heap)
  dev_t dev = 0;                    // identity of a file source
  ino_t ino = 0;
};

struct Value {
  std::string text;
  char quote = 0;
};

struct Cond {
  bool active;       // lines of the current branch are read
  bool taken;        // a branch was taken
  bool else_seen;
  bool outer;        // the enclosing state was active
};

struct Frame {
  CdbKw* parent = nullptr;
  int base = 0;               // tree depth of the frame's keywords
  std::vector<CdbKw*> depth;  // last keyword at each star depth
  CdbKw* last = nullptr;      // last keyword of the frame (any depth)
  int last_depth = 0;
};

const char* const kPredefined[] = {
    "TP_UNIXOS=", "TP_OS=UNIXOS", "TP_unixware21=", "TP_MKENV=_unixware21",
    "TP_VERSION=1.5.0"};

std::atomic<bool> g_confine_all{false};  // CDB_confine_all

// Most bytes of $FOR bodies a confined read replays (Reader::loop_pass).
constexpr size_t kConfinedLoopBytes = size_t(1) << 18;

class Reader {
 public:
  Reader(_GsvRec* gsv, CDB* cdb, int desc, unsigned flags)
      : gsv_(gsv), cdb_(cdb), desc_(desc ? desc : CDB_DEFAULT_DESC),
        flags_(flags | (g_confine_all ? unsigned(CDB_READ_CONFINED) : 0u)) {
    raw_ = (flags & CDB_READ_RAW) != 0;
    subst_ = (flags & CDB_READ_SUBST) != 0;
  }
  ~Reader() {
    while (!stack_.empty()) pop();
    if (cpp_) {
      OSTR_putline(gsv_, cpp_, "$$");
      OSTR_destroy(gsv_, cpp_);
    }
  }

  void define_all(const char* const* defines);
  int run(CdbByteSource* src, const std::string& name, bool owned);

 private:
  // Sources.
  void push(Source* s) { stack_.push_back(s); }
  void pop();
  int getc_top();
  bool next_line(std::string* line);
  Source* top() { return stack_.empty() ? nullptr : stack_.back(); }

  // Errors.
  template <class... A>
  int fail(int number, const A&... a);
  int read_failed();

  // Lines.
  int line(const std::string& text);
  int values(const char*& p, std::vector<Value>* out, size_t max, bool dosubst);
  int quoted(const char*& p, char q, std::string* out);
  int directive(const char* p);
  int keyword(const char* p);
  int modifier(const char* p);
  int open_brace();
  int close_brace();
  bool active() const { return conds_.empty() || conds_.back().active; }
  int check_control();

  // Directive helpers.
  int do_if(const std::string& dname, const std::vector<Value>& v, bool* truth);
  int do_for(const std::vector<Value>& v);
  int loop_pass(size_t bytes);
  int do_include(const std::vector<Value>& v);
  int do_system(const char* p);
  int do_cpp(const std::string& dname, const std::vector<Value>& v);
  int push_file(const std::string& path, uint8_t kind, const std::string& tmp);
  int drive();

  // Symbols.
  const std::string* symbol(const std::string& name) const;
  void define(const std::string& name, const std::string& value);
  static int symbol_cb(_GsvRec* gsv, void* arg, const char* name, char* out, int room);
  int substitute(std::string* text);

  // Tree.
  CdbKw* add_node(const std::string& name, int stars, bool mod,
                  const std::vector<Value>& vals, int* err);
  void listing_to(int depth);
  std::string listing_values(const CdbKw* n);
  void listing_kw(CdbKw* n, int depth);
  void listing_mod(CdbKw* n, int owner_depth);
  void listing_directive(const std::string& dname, const std::vector<Value>& v);
  std::string default_name(const std::string& dname);
  std::string confined(const std::string& file) const;

  _GsvRec* gsv_;
  CDB* cdb_;
  int desc_;
  unsigned flags_;
  bool raw_, subst_;
  bool control_ = false;
  bool not_config_ = false;  // optional read without a control line
  bool failed_ = false;
  std::vector<Source*> stack_;
  std::vector<std::pair<std::string, std::string>> symbols_;
  std::vector<Cond> conds_;
  std::vector<Frame> frames_;
  bool have_map_ = false;
  unsigned char map_[256];
  OSTR* cpp_ = nullptr;
  int cpp_open_ = 0;  // braces open in the listing
  dev_t cpp_dev_ = 0;  // the listing file: never also read, or the reader
  ino_t cpp_ino_ = 0;  // would chase its own output forever
  int last_line_ = 0;
  int line_no_ = 0;  // first line of the keyword being read
  std::string last_file_;
  std::string confine_dir_;  // CDB_READ_CONFINED: the folder of the file read
  size_t looped_ = 0;        // bytes of $FOR bodies replayed so far
  std::deque<std::string> cont_;  // continuation lines of quoted values
  std::unordered_map<CdbKw*, CdbKw*> tails_;  // last child of each parent
};

CdbCharmapFn g_charmap_loader = nullptr;

// --- Sources -------------------------------------------------------------------

void Reader::pop() {
  Source* s = stack_.back();
  stack_.pop_back();
  last_line_ = s->line;
  last_file_ = s->name;
  if (s->owned) delete s->src;
  delete s->loop;
  if (!s->tmpfile.empty()) IO_delete(gsv_, s->tmpfile.c_str(), 0);
  delete s;
}

int Reader::getc_top() {
  Source* s = top();
  if (s->pos >= s->len) {
    if (s->eof) return -1;
    errno = 0;
    long n = s->src->read(s->buf, long(sizeof s->buf));
    if (n <= 0) {
      s->eof = true;
      if (n < 0) s->error = errno ? errno : EIO;
      return -1;
    }
    s->pos = 0;
    s->len = n;
  }
  unsigned char c = static_cast<unsigned char>(s->buf[s->pos++]);
  return have_map_ ? map_[c] : c;
}

// The next physical line of the top source (without the line end; the end
// of the input ends a last line too). False at the end of that source (a
// loop source starts its next pass there) and when reading failed: a line
// cut by a failed read is never used.
bool Reader::next_line(std::string* line) {
  Source* s = top();
  line->clear();
  int c;
  bool any = false;
  while ((c = getc_top()) >= 0) {
    any = true;
    if (c == '\n') break;
    *line += char(c);
  }
  if (!any || s->error) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  ++s->line;
  return true;
}

// A source that could not be read to its end: "cannot open" with the
// system's reason, so that nothing read before the failure is used.
int Reader::read_failed() {
  Source* s = top();
  char text[MSG_TEXT_MAX];
  MSG_text_buf(gsv_, desc_, text);
  errno = s->error;
  return fail(MN_CDB_OPEN, text, s->name.c_str());
}

template <class... A>
int Reader::fail(int number, const A&... a) {
  if (failed_) return MSG_FAIL;
  failed_ = true;
  MSG_message(gsv_, MC_ERROR, number, a...);
  Source* s = top();
  std::string file = s ? s->name : last_file_;
  int line = s ? s->line : last_line_;
  MSG_message(gsv_, MC_ERROR, MN_CDB_WHERE, file.c_str(), line);
  return MSG_FAIL;
}

// --- Symbols -----------------------------------------------------------------

const std::string* Reader::symbol(const std::string& name) const {
  for (size_t i = symbols_.size(); i-- > 0;)
    if (symbols_[i].first == name) return &symbols_[i].second;
  return nullptr;
}

void Reader::define(const std::string& name, const std::string& value) {
  for (auto& s : symbols_)
    if (s.first == name) {
      s.second = value;
      return;
    }
  symbols_.emplace_back(name, value);
}

void Reader::define_all(const char* const* defines) {
  auto add = [this](const char* t) {
    const char* eq = std::strchr(t, '=');
    if (eq) define(std::string(t, size_t(eq - t)), eq + 1);
    else define(t, "");
  };
  for (const char* t : kPredefined) add(t);
  define("TP_PROG", IO_get_progname(gsv_));
  {
    std::lock_guard<std::mutex> lk(g_userdef_mutex);
    for (const std::string& t : g_userdefs) add(t.c_str());
  }
  for (const char* const* d = defines; d && *d; ++d) add(*d);
}

int Reader::symbol_cb(_GsvRec*, void* arg, const char* name, char* out, int room) {
  const std::string* v = static_cast<Reader*>(arg)->symbol(name);
  if (!v) return -1;
  size_t n = v->size() < size_t(room) ? v->size() : size_t(room) - 1;
  std::memcpy(out, v->data(), n);
  out[n] = 0;
  return int(n);
}

// Expands the symbols of an unquoted value into at most 1024 bytes; a
// longer result is an error rather than a value cut short.
int Reader::substitute(std::string* text) {
  char out[1025];
  if (UTL_SYSCALL_construct(gsv_, text->c_str(), out, int(sizeof out), nullptr,
                            nullptr, symbol_cb, this) == -2)
    return fail(MN_CDB_VALUE_LONG, int(sizeof out) - 1);
  *text = out;
  return 0;
}

// --- Values ----------------------------------------------------------------------

int Reader::quoted(const char*& p, char q, std::string* out) {
  // p is after the opening quote. A backslash at the line end continues
  // the value on the next line of the same source.
  struct Rd {
    const char** p;
    static int get(void* a) {
      const char** pp = static_cast<Rd*>(a)->p;
      if (!**pp) return '\n';
      return static_cast<unsigned char>(*(*pp)++);
    }
  };
  for (;;) {
    if (!*p) return fail(MN_CDB_UNCLOSED);
    if (*p == q) {
      ++p;
      return 0;
    }
    int c;
    if (*p != '\\') {
      c = static_cast<unsigned char>(*p++);
    } else {
      ++p;
      Rd rd{&p};
      int next = -2;
      bool at_end = !*p;
      c = STR_backslash(&Rd::get, &rd, &next);
      if (c == 256 || (at_end && c == '\n')) {  // continuation
        std::string more;
        if (!next_line(&more)) return top()->error ? read_failed() : fail(MN_CDB_UNCLOSED);
        cont_.push_back(more);
        p = cont_.back().c_str();
        continue;
      }
      if (c == STR_BADESCAPE) return fail(MN_CDB_ESCAPE);
      if (c < 0) return fail(MN_CDB_UNCLOSED);
      if (next >= 0 && next != '\n') --p;  // hand back the non-octal character
    }
    if (out->size() >= size_t(CDB_MAX_VALUE))
      return fail(MN_CDB_VALUE_LONG, int(CDB_MAX_VALUE));
    *out += char(c);
  }
}

int Reader::values(const char*& p, std::vector<Value>* out, size_t max,
                   bool dosubst) {
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p || *p == '#') return 0;
    if (out->size() >= max) {
      if (max == 1) return fail(MN_CDB_MODIFIER);
      return fail(MN_CDB_VALUES, int(CDB_MAX_VALUES));
    }
    Value v;
    if (*p == '"' || *p == '\'') {
      v.quote = *p++;
      if (quoted(p, v.quote, &v.text) < 0) return MSG_FAIL;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != '#') {
        if (v.text.size() >= size_t(CDB_MAX_VALUE))
          return fail(MN_CDB_VALUE_LONG, int(CDB_MAX_VALUE));
        v.text += *p++;
      }
      if (dosubst && v.text.size() < 255 && v.text.find('$') != std::string::npos)
        if (substitute(&v.text) < 0) return MSG_FAIL;
    }
    out->push_back(std::move(v));
  }
}

// --- Lines -------------------------------------------------------------------------

bool name_char(_GsvRec* gsv, int c) {
  return STR_isalnum(gsv, c) || c == '-' || c == '_' || c == '$';
}

std::string upper(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

bool rest_blank(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return !*p || *p == '#';
}

int Reader::check_control() {
  if (control_ || raw_) return 0;
  if (flags_ & CDB_READ_OPTIONAL) {
    not_config_ = true;
    return 3;
  }
  return fail(MN_CDB_NO_CONTROL);
}

int Reader::line(const std::string& text) {
  cont_.clear();
  line_no_ = top()->line;
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p || *p == '#') return 0;
  if (*p == '$') return directive(p + 1);
  if (!active()) return 0;
  if (*p == '/') return modifier(p);
  if (*p == '{') {
    if (!rest_blank(p + 1)) return fail(MN_CDB_OPEN_BRACE);
    return open_brace();
  }
  if (*p == '}') {
    if (!rest_blank(p + 1)) return fail(MN_CDB_CLOSE_BRACE);
    return close_brace();
  }
  return keyword(p);
}

int Reader::open_brace() {
  int r = check_control();
  if (r) return r;
  Frame& f = frames_.back();
  if (!f.last) return fail(MN_CDB_OPEN_BRACE);
  Frame nf;
  nf.parent = f.last;
  nf.base = f.last_depth + 1;
  frames_.push_back(nf);
  return 0;
}

int Reader::close_brace() {
  int r = check_control();
  if (r) return r;
  if (frames_.size() <= 1) return fail(MN_CDB_TRAILING);
  frames_.pop_back();
  return 0;
}

int Reader::keyword(const char* p) {
  int stars = 0;
  while (*p == '*') ++stars, ++p;
  while (*p == ' ' || *p == '\t') ++p;
  std::string name;
  while (name_char(gsv_, static_cast<unsigned char>(*p))) name += *p++;
  if (name.size() > size_t(CDB_MAX_NAME)) return fail(MN_CDB_NAME_LONG, int(CDB_MAX_NAME) + 1);
  if (name.empty() || (!raw_ && !STR_isalpha(gsv_, static_cast<unsigned char>(name[0])) &&
                       name[0] != '_'))
    return fail(MN_CDB_NO_COLON, name.empty() ? p : name.c_str());
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != ':') return fail(MN_CDB_NO_COLON, name.c_str());
  ++p;
  std::vector<Value> v;
  if (values(p, &v, CDB_MAX_VALUES, subst_) < 0) return MSG_FAIL;
  int r = check_control();
  if (r) return r;
  int err = 0;
  add_node(name, stars, false, v, &err);
  return err;
}

int Reader::modifier(const char* p) {
  ++p;
  std::string name;
  while (name_char(gsv_, static_cast<unsigned char>(*p))) name += *p++;
  if (name.empty() || name.size() > size_t(CDB_MAX_NAME)) return fail(MN_CDB_MODIFIER);
  while (*p == ' ' || *p == '\t') ++p;
  std::vector<Value> v;
  if (*p == '=') {
    ++p;
    if (values(p, &v, 1, subst_) < 0) return MSG_FAIL;
    if (v.size() != 1) return fail(MN_CDB_MODIFIER);
  } else if (!rest_blank(p)) {
    return fail(MN_CDB_MODIFIER);
  }
  int r = check_control();
  if (r) return r;
  int err = 0;
  add_node(name, 0, true, v, &err);
  return err;
}

// --- Tree ------------------------------------------------------------------------

CdbKw* Reader::add_node(const std::string& name, int stars, bool mod,
                        const std::vector<Value>& vals, int* err) {
  Frame& f = frames_.back();
  Source* s = top();
  CdbKw* parent;
  int depth;
  if (mod) {
    parent = f.last ? f.last : (raw_ ? f.parent : nullptr);
    if (!parent) {
      *err = fail(MN_CDB_MODIFIER);
      return nullptr;
    }
    depth = f.last ? f.last_depth : f.base - 1;
  } else if (stars == 0) {
    parent = f.parent;
    depth = f.base;
  } else {
    if (size_t(stars - 1) >= f.depth.size()) {
      *err = fail(MN_CDB_STARS, name.c_str());
      return nullptr;
    }
    parent = f.depth[size_t(stars - 1)];
    depth = f.base + stars;
  }
  // A node records the line it starts on (a quoted value may continue
  // on later lines).
  CdbKw* n = cdb_new_node(gsv_, cdb_, name.c_str(), s->kind, s->file_copy, line_no_);
  std::vector<std::string> texts;
  std::vector<char> quotes;
  for (const Value& v : vals) {
    texts.push_back(v.text);
    quotes.push_back(v.quote);
  }
  if (!n || cdb_set_values(gsv_, cdb_, n, texts, raw_ ? &quotes : nullptr) < 0) {
    *err = fail(MN_CDB_CREATE, cdb_->name.c_str());
    return nullptr;
  }
  if (raw_) n->flags |= CDBKW_QUOTES;
  if (mod) {
    n->flags |= CDBKW_MODIFIER;
    cdb_link_child(parent, n);
    if (cpp_) listing_mod(n, depth);
    return n;
  }
  // Append after the parent's last keyword (kept per parent: appending by
  // walking the children would make long files quadratic).
  CdbKw*& tail = tails_[parent];
  if (!tail || (tail->flags & CDBKW_MODIFIER))
    for (CdbKw* c = parent->child; c; c = c->next) tail = c;
  if (tail) {
    n->next = tail->next;
    tail->next = n;
  } else {
    parent->child = n;
  }
  tail = n;
  f.depth.resize(size_t(stars));
  f.depth.push_back(n);
  f.last = n;
  f.last_depth = depth;
  if (cpp_) listing_kw(n, depth);
  return n;
}

// --- Listing -------------------------------------------------------------------

void Reader::listing_to(int depth) {
  while (cpp_open_ > depth) {
    --cpp_open_;
    std::string l;
    CDB_OSTR_indent(gsv_, &l, cpp_open_ * 2);
    l += "}";
    OSTR_putline(gsv_, cpp_, l.c_str());
  }
}

std::string Reader::listing_values(const CdbKw* n) {
  std::string l;
  for (int i = 0; i < n->nvals; ++i) {
    l += ' ';
    l += cdb_list_value(gsv_, n->vals[i].raw, cdb_value_len(n, i));
  }
  return l;
}

void Reader::listing_kw(CdbKw* n, int depth) {
  listing_to(depth);
  if (depth > cpp_open_) {  // the first child of the previous keyword
    std::string l;
    CDB_OSTR_indent(gsv_, &l, cpp_open_ * 2);
    l += "{";
    OSTR_putline(gsv_, cpp_, l.c_str());
    ++cpp_open_;
  }
  std::string l;
  CDB_OSTR_indent(gsv_, &l, depth * 2);
  l += n->name;
  l += ':';
  l += listing_values(n);
  OSTR_putline(gsv_, cpp_, l.c_str());
}

void Reader::listing_mod(CdbKw* n, int owner_depth) {
  if (owner_depth < 0) owner_depth = 0;
  listing_to(owner_depth);
  std::string l;
  CDB_OSTR_indent(gsv_, &l, owner_depth * 2);
  l += "/";
  l += n->name;
  if (n->nvals) l += " =" + listing_values(n);
  OSTR_putline(gsv_, cpp_, l.c_str());
}

void Reader::listing_directive(const std::string& dname, const std::vector<Value>& v) {
  std::string l;
  CDB_OSTR_indent(gsv_, &l, cpp_open_ * 2);
  l += "#$" + dname + ":";
  for (const Value& x : v) l += " " + cdb_list_value(gsv_, x.text.data(), int(x.text.size()));
  OSTR_putline(gsv_, cpp_, l.c_str());
}

std::string Reader::default_name(const std::string& dname) {
  std::string n;
  for (char c : dname) n += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  Source* s = top();
  if (s) n += IO_get_extension(gsv_, s->name.c_str());
  return n;
}

// With CDB_READ_CONFINED: the last part of `file` in the folder of the
// file read ("_" for a name without one); otherwise `file` itself.
std::string Reader::confined(const std::string& file) const {
  if (!(flags_ & CDB_READ_CONFINED)) return file;
  size_t slash = file.find_last_of('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "_";
  return confine_dir_ + base;
}

int Reader::do_cpp(const std::string& dname, const std::vector<Value>& v) {
  if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
  std::string file = confined(v.empty() ? default_name(dname) : v[0].text);
  if (cpp_) {
    listing_to(0);
    OSTR_putline(gsv_, cpp_, "$$");
    OSTR_destroy(gsv_, cpp_);
    cpp_ = nullptr;
  }
  struct stat st;
  if (IO_sys()->stat(file.c_str(), &st) == 0)
    for (Source* s : stack_)
      if (s->is_file && (s->name == file || (s->ino && s->dev == st.st_dev && s->ino == st.st_ino)))
        return fail(MN_CDB_CPP, file.c_str());
  if (OSTR_FILE_create(gsv_, &cpp_, file.c_str(), 0) != 0 || !cpp_) {
    cpp_ = nullptr;
    return fail(MN_CDB_CPP, file.c_str());
  }
  cpp_dev_ = 0;
  cpp_ino_ = 0;
  if (IO_sys()->stat(file.c_str(), &st) == 0) {
    cpp_dev_ = st.st_dev;
    cpp_ino_ = st.st_ino;
  }
  cpp_open_ = 0;
  char date[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tmv);
  char head[IO_PATH_SIZE + 256];
  Source* s = top();
  std::snprintf(head, sizeof head, "# %s for %s - written by %s - %s\n",
                dname.c_str(), s ? s->name.c_str() : "", IO_get_progname(gsv_), date);
  OSTR_putchars(gsv_, cpp_, head, std::strlen(head));
  OSTR_putline(gsv_, cpp_, "$control: 1");
  return 0;
}

// --- Directives --------------------------------------------------------------------

int Reader::do_if(const std::string& dname, const std::vector<Value>& v, bool* truth) {
  if (dname == "IF" || dname == "ELIF") {
    if (v.size() != 3) return fail(MN_CDB_IF_VALUES, dname.c_str());
    int c = STR_strcmp(gsv_, v[0].text.c_str(), v[2].text.c_str());
    const std::string& op = v[1].text;
    if (op == "=") *truth = c == 0;
    else if (op == "!=") *truth = c != 0;
    else if (op == "<") *truth = c < 0;
    else if (op == "<=") *truth = c <= 0;
    else if (op == ">") *truth = c > 0;
    else if (op == ">=") *truth = c >= 0;
    else return fail(MN_CDB_IF_OP, op.c_str());
    return 0;
  }
  if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
  if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
  bool def = symbol(v[0].text) != nullptr;
  *truth = (dname == "IFDEF" || dname == "ELIFDEF") ? def : !def;
  return 0;
}

int Reader::do_for(const std::vector<Value>& v) {
  if (v.empty()) return fail(MN_CDB_DIR_FEW, "FOR");
  std::vector<std::string> words;
  for (size_t i = 1; i < v.size(); ++i) {
    const std::string& t = v[i].text;
    size_t a = 0;
    while (a < t.size()) {
      while (a < t.size() && (t[a] == ' ' || t[a] == '\t')) ++a;
      size_t b = a;
      while (b < t.size() && t[b] != ' ' && t[b] != '\t') ++b;
      if (b > a) words.push_back(t.substr(a, b - a));
      a = b;
    }
  }
  if (words.size() > size_t(CDB_MAX_FOR)) return fail(MN_CDB_FOR_WORDS, int(CDB_MAX_FOR));
  Source* s = top();
  int line0 = s->line;
  std::string body, text;
  int nest = 0;
  for (;;) {
    if (!next_line(&text)) return s->error ? read_failed() : fail(MN_CDB_NO_DONE);
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '$') {
      std::string dn;
      for (++p; (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_'; ++p) dn += *p;
      dn = upper(dn);
      if (dn == "FOR") ++nest;
      if (dn == "DONE" && nest-- == 0) break;
    }
    body += text;
    body += '\n';
    if (body.size() > size_t(CDB_MAX_VALUE)) return fail(MN_CDB_FOR_BODY, int(CDB_MAX_VALUE));
  }
  if (words.empty()) return 0;
  if (loop_pass(body.size()) < 0) return MSG_FAIL;
  Source* ls = new Source;
  ls->name = s->name;
  ls->kind = s->kind;
  ls->is_file = false;
  ls->file_copy = s->file_copy;
  ls->loop = new BufferSource(body);
  ls->src = ls->loop;
  ls->var = v[0].text;
  ls->words = words;
  ls->line0 = line0;
  ls->line = line0;
  define(ls->var, words[0]);
  push(ls);
  return 0;
}

// Counts one pass over a loop body. Loops nest, so their passes multiply:
// a confined read (tests and fuzzing, where the text is anything at all)
// stops at kConfinedLoopBytes replayed rather than spend minutes on a few
// lines of nested loops; an ordinary read goes on as its text says.
int Reader::loop_pass(size_t bytes) {
  looped_ += bytes;
  if ((flags_ & CDB_READ_CONFINED) && looped_ > kConfinedLoopBytes)
    return fail(MN_CDB_FOR_BODY, int(kConfinedLoopBytes));
  return 0;
}

int Reader::push_file(const std::string& path, uint8_t kind, const std::string& tmp) {
  if (IO_isdir(gsv_, path.c_str())) return -1;
  uint32_t h = IO_open(gsv_, path.c_str(), IO_MODE_READ | IO_MODE_QUIET);
  if (!h) return -1;
  Source* s = new Source;
  s->name = path;
  s->kind = kind;
  s->src = new FileSource(gsv_, h);
  s->owned = true;
  s->tmpfile = tmp;
  s->file_copy = CDB_strcpy(gsv_, cdb_, path.c_str());
  struct stat st;
  if (IO_handle_fd(h) >= 0 && IO_sys()->fstat(IO_handle_fd(h), &st) == 0) {
    s->dev = st.st_dev;
    s->ino = st.st_ino;
  }
  push(s);
  return 0;
}

int Reader::do_include(const std::vector<Value>& v) {
  if (v.empty()) return fail(MN_CDB_DIR_FEW, "INCLUDE");
  if (v.size() > 1) return fail(MN_CDB_DIR_MANY, "INCLUDE");
  char name[IO_PATH_SIZE], path[IO_PATH_SIZE];
  if (!IO_fname_import(gsv_, v[0].text.c_str(), name)) return fail(MN_CDB_INCLUDE, v[0].text.c_str());
  const char* base = "";
  for (size_t i = stack_.size(); i-- > 0;)
    if (stack_[i]->is_file) {
      base = stack_[i]->name.c_str();
      break;
    }
  if (flags_ & CDB_READ_CONFINED) std::snprintf(path, sizeof path, "%s", confined(name).c_str());
  else IO_findfile(gsv_, base, name, path, 3);
  struct stat st;
  bool have = IO_sys()->stat(path, &st) == 0;
  if (have && cpp_ && cpp_ino_ && st.st_dev == cpp_dev_ && st.st_ino == cpp_ino_)
    return fail(MN_CDB_RECURSIVE, path);
  for (Source* s : stack_) {
    if (!s->is_file) continue;
    if (s->name == path || (have && s->ino && s->dev == st.st_dev && s->ino == st.st_ino))
      return fail(MN_CDB_RECURSIVE, path);
  }
  if (push_file(path, CDB_SRC_INCLUDE, "") < 0) return fail(MN_CDB_INCLUDE, path);
  return 0;
}

int Reader::do_system(const char* p) {
  std::vector<Value> v;
  if (values(p, &v, CDB_MAX_VALUES, false) < 0) return MSG_FAIL;
  if (v.empty()) return fail(MN_CDB_DIR_FEW, "SYSTEM");
  std::string tmpl;
  for (const Value& x : v) {
    if (!tmpl.empty()) tmpl += ' ';
    tmpl += x.text;
  }
  if (cpp_) listing_directive("SYSTEM", v);
  // The output file is created here, exclusively, so that no other
  // process or engine can take the same name; only its owner reads it.
  const char* t = nullptr;
  uint32_t h = IO_gentmp_create(gsv_, nullptr, &t);
  if (!h) return fail(MN_CDB_SYSTEM, tmpl.c_str());
  std::string tmp = t;
  (void)IO_sys()->fchmod(IO_handle_fd(h), 0600);
  IO_close(gsv_, h);
  std::vector<char> cmd(8192);
  int r = UTL_SYSCALL_construct_shell(gsv_, tmpl.c_str(), cmd.data(), int(cmd.size()),
                                      tmp.c_str(), nullptr, symbol_cb, this);
  if (r == -2) {
    IO_delete(gsv_, tmp.c_str(), 0);
    return fail(MN_CDB_COMMAND_LONG);
  }
  bool run = !(flags_ & CDB_READ_CONFINED);
  if ((run && UTL_system(gsv_, cmd.data(), -1) < 0) || push_file(tmp, CDB_SRC_SYSTEM, tmp) < 0) {
    IO_delete(gsv_, tmp.c_str(), 0);
    return fail(MN_CDB_SYSTEM, cmd.data());
  }
  return 0;
}

int Reader::directive(const char* p) {
  if (*p == '$') {  // "$$": end of this source
    if (!active()) return 0;
    return 2;
  }
  std::string dname;
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_') dname += *p++;
  dname = upper(dname);
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == ':') ++p;
  bool is_cond = dname == "IF" || dname == "IFDEF" || dname == "IFNDEF" ||
                 dname == "ELIF" || dname == "ELIFDEF" || dname == "ELIFNDEF" ||
                 dname == "ELSE" || dname == "ENDIF";
  if (!active() && !is_cond) return 0;
  if (dname == "SYSTEM") return do_system(p);
  // Values of a conditional in a skipped branch are not read.
  bool evaluate = active() || (is_cond && !conds_.empty() && conds_.back().outer &&
                               dname != "IF" && dname != "IFDEF" && dname != "IFNDEF");
  std::vector<Value> v;
  if (evaluate && values(p, &v, CDB_MAX_VALUES, subst_) < 0) return MSG_FAIL;
  if (cpp_ && evaluate) listing_directive(dname, v);

  if (dname == "IF" || dname == "IFDEF" || dname == "IFNDEF") {
    if (conds_.size() >= size_t(CDB_MAX_NEST)) return fail(MN_CDB_NEST, int(CDB_MAX_NEST) + 1);
    if (!active()) {
      conds_.push_back({false, true, false, false});
      return 0;
    }
    bool t = false;
    if (do_if(dname, v, &t) < 0) return MSG_FAIL;
    conds_.push_back({t, t, false, true});
    return 0;
  }
  if (dname == "ELIF" || dname == "ELIFDEF" || dname == "ELIFNDEF" || dname == "ELSE") {
    if (conds_.empty() || conds_.back().else_seen) return fail(MN_CDB_NO_IF, dname.c_str());
    Cond& c = conds_.back();
    if (dname == "ELSE") {
      if (evaluate && !v.empty()) return fail(MN_CDB_DIR_MANY, dname.c_str());
      c.else_seen = true;
      c.active = c.outer && !c.taken;
      c.taken = true;
      return 0;
    }
    if (!c.outer) return 0;
    if (c.taken) {
      c.active = false;
      return 0;
    }
    std::string base = dname.substr(2);  // IF, IFDEF, IFNDEF
    bool t = false;
    if (do_if(dname == "ELIF" ? "ELIF" : dname, v, &t) < 0) return MSG_FAIL;
    c.active = t;
    c.taken = t;
    return 0;
  }
  if (dname == "ENDIF") {
    if (conds_.empty()) return fail(MN_CDB_NO_IF, dname.c_str());
    if (evaluate && !v.empty()) return fail(MN_CDB_DIR_MANY, dname.c_str());
    conds_.pop_back();
    return 0;
  }
  if (dname == "BEGIN" || dname == "END") {
    if (!v.empty()) return fail(MN_CDB_DIR_MANY, dname.c_str());
    return dname == "BEGIN" ? open_brace() : close_brace();
  }
  if (dname == "DEFINE") {
    if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
    if (v.size() > 2) return fail(MN_CDB_DIR_MANY, dname.c_str());
    define(v[0].text, v.size() > 1 ? v[1].text : std::string());
    return 0;
  }
  if (dname == "UNDEF") {
    if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
    if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
    for (size_t i = 0; i < symbols_.size(); ++i)
      if (symbols_[i].first == v[0].text) {
        symbols_.erase(symbols_.begin() + long(i));
        return 0;
      }
    return fail(MN_CDB_UNDEF, v[0].text.c_str());
  }
  if (dname == "FOR") return do_for(v);
  if (dname == "INCLUDE") return do_include(v);
  if (dname == "CONTROL") {
    if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
    if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
    if (v[0].text != "1") return fail(MN_CDB_CONTROL, v[0].text.c_str());
    control_ = true;
    return 0;
  }
  if (dname == "SUBST") {
    if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
    if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
    std::string t = upper(v[0].text);
    if (t == "1" || t == "YES" || t == "TRUE") subst_ = true;
    else if (t == "0" || t == "NO" || t == "FALSE") subst_ = false;
    return 0;
  }
  if (dname == "CHARMAP") {
    if (v.empty()) return fail(MN_CDB_DIR_FEW, dname.c_str());
    if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
    if (!g_charmap_loader || g_charmap_loader(gsv_, v[0].text.c_str(), map_) != 0)
      return fail(MN_CDB_CHARMAP, v[0].text.c_str());
    have_map_ = true;
    return 0;
  }
  if (dname == "CPP") return do_cpp(dname, v);
  if (dname == "USAGE" || dname == "_USAGE") {
    if (v.size() > 1) return fail(MN_CDB_DIR_MANY, dname.c_str());
    cdb_->usage_file = confined(v.empty() ? default_name(dname) : v[0].text);
    cdb_->show_hidden = dname == "_USAGE";
    return 0;
  }
  return fail(MN_CDB_DIRECTIVE, dname.c_str());
}

// --- Driver ------------------------------------------------------------------------

int Reader::run(CdbByteSource* src, const std::string& name, bool owned) {
  size_t slash = name.find_last_of('/');
  confine_dir_ = slash == std::string::npos ? "./" : name.substr(0, slash + 1);
  Source* s = new Source;
  s->name = name;
  s->kind = CDB_SRC_FILE;
  s->src = src;
  s->owned = owned;
  s->file_copy = CDB_strcpy(gsv_, cdb_, name.c_str());
  push(s);
  return drive();
}

int Reader::drive() {
  // The tree may already hold keywords (preferences add the command line
  // first); a failed read restores exactly those.
  std::vector<CdbKw*> before;
  for (CdbKw* c = cdb_->root->child; c; c = c->next) before.push_back(c);
  auto restore = [&]() {
    CdbKw** pp = &cdb_->root->child;
    for (CdbKw* c : before) {
      *pp = c;
      pp = &c->next;
    }
    *pp = nullptr;
  };
  Frame root;
  root.parent = cdb_->root;
  frames_.push_back(root);
  std::string text;
  int r = 0;
  while (!stack_.empty()) {
    if (!next_line(&text)) {
      Source* t = top();
      if (t->error) {
        r = read_failed();
        break;
      }
      if (t->loop && ++t->iter < t->words.size()) {
        if (loop_pass(t->loop->size()) < 0) {
          r = MSG_FAIL;
          break;
        }
        t->loop->rewind();
        t->eof = false;
        t->pos = t->len = 0;
        t->line = t->line0;
        define(t->var, t->words[t->iter]);
        continue;
      }
      pop();
      continue;
    }
    r = line(text);
    if (r == 2) {  // "$$"
      pop();
      r = 0;
      continue;
    }
    if (r != 0) break;
  }
  if (r == 0 && !failed_) {
    if (frames_.size() > 1) r = fail(MN_CDB_MISSING_BRACE);
    else if (!conds_.empty()) r = fail(MN_CDB_OPEN_IF);
    else r = check_control();
  }
  while (!stack_.empty()) pop();
  if (failed_ || r < 0) {
    restore();
    return MSG_FAIL;
  }
  if (r == 3 || not_config_) {
    restore();
    return 1;
  }
  if (cpp_) listing_to(0);
  return 0;
}

}  // namespace

void CDB_set_charmap_loader(CdbCharmapFn fn) { g_charmap_loader = fn; }

int CDB_set_userdef(_GsvRec*, const char* const* texts, int count) {
  std::lock_guard<std::mutex> lk(g_userdef_mutex);
  for (int i = 0; i < count; ++i)
    if (texts && texts[i]) g_userdefs.emplace_back(texts[i]);
  return 0;
}

void CDB_confine_all(int on) { g_confine_all = on != 0; }

int CDB_read_source(_GsvRec* gsv, CDB* cdb, CdbByteSource* src,
                    const char* name, int desc, const char* const* defines,
                    unsigned flags) {
  if (!cdb || !src) return MSG_FAIL;
  Reader r(gsv, cdb, desc, flags);
  r.define_all(defines);
  return r.run(src, name ? name : "", false);
}

int CDB_read(_GsvRec* gsv, CDB* cdb, const char* path, int desc,
             const char* const* defines, unsigned flags) {
  if (!cdb || !path) return MSG_FAIL;
  if (!desc) desc = CDB_DEFAULT_DESC;
  uint32_t h = 0;
  if (IO_isdir(gsv, path)) errno = EISDIR;
  else h = IO_open(gsv, path, IO_MODE_READ | IO_MODE_QUIET);
  if (!h) {
    char text[MSG_TEXT_MAX];
    MSG_text_buf(gsv, desc, text);
    MSG_message(gsv, MC_ERROR, MN_CDB_OPEN, text, path);
    return MSG_FAIL;
  }
  Reader r(gsv, cdb, desc, flags);
  r.define_all(defines);
  return r.run(new FileSource(gsv, h), path, true);
}

int CDB_readparse(_GsvRec* gsv, CDB** out, const char* path, int desc,
                  CdbSchema* schema, CdbKw** first, const char* required) {
  *out = nullptr;
  if (first) *first = nullptr;
  CDB* cdb = nullptr;
  if (CDB_create(gsv, &cdb, path) < 0) return MSG_FAIL;
  if (CDB_read(gsv, cdb, path, desc, nullptr, 0) != 0 || CDB_parse(gsv, cdb, schema) < 0) {
    CDB_destroy(gsv, cdb);
    return MSG_FAIL;
  }
  if (first) {
    CdbKw* k = CDBN_get_childkw(gsv, cdb->root, required ? required : "", 0);
    if (!k) {
      char text[MSG_TEXT_MAX];
      MSG_text_buf(gsv, desc ? desc : CDB_DEFAULT_DESC, text);
      MSG_message(gsv, MC_ERROR, MN_CDB_ROOT, text, required ? required : "");
      CDB_destroy(gsv, cdb);
      return MSG_FAIL;
    }
    *first = k;
  }
  *out = cdb;
  return 0;
}
