// System command construction: expands "$" templates (see syscmd.h).
//
// The expansion works on std::string and copies the result into the
// caller's buffer at the end, so a full buffer is detected exactly
// (result -2, output cut at size - 1 bytes). Formats from templates are
// checked before use: exactly one conversion of d i u x X o c s with
// flags, width and precision of at most three digits each; "%%" is
// allowed around it. The value is converted to the argument the
// conversion expects (a 64-bit integer read from the text, or the text),
// so a template can neither read memory it was not given nor write
// through "%n".
#include "engine/base/config/syscmd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/config/pref.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

namespace {

bool name_char(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '$';
}

// Reads a whole decimal (or 0x hexadecimal) integer. False when `s` is not
// one.
bool read_int(const char* s, long long* out) {
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno || end == s) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// Checks a format: exactly one conversion (flags, width and precision of
// at most three digits, an optional "l", one of d i u x X o c s) and "%%"
// anywhere. Sets *conv and *at (index of the conversion letter).
bool check_format(const std::string& f, char* conv, size_t* at) {
  int convs = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    ++i;
    while (i < f.size() && std::strchr("-+ #0", f[i])) ++i;
    int digits = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++digits;
    if (digits > 3) return false;
    if (i < f.size() && f[i] == '.') {
      ++i;
      digits = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++digits;
      if (digits > 3) return false;
    }
    if (i < f.size() && f[i] == 'l') ++i;
    if (i >= f.size() || !std::strchr("diuxXocs", f[i])) return false;
    *conv = f[i];
    *at = i;
    ++convs;
  }
  return convs == 1;
}

// Applies a checked format; false when the value does not fit the
// conversion (a numeric conversion of a text that is no number).
bool apply_format(const std::string& fmt, char conv, size_t at,
                  const std::string& value, std::string* out) {
  // The conversion gets the argument actually passed: long long or text.
  size_t head = at;
  if (head > 0 && fmt[head - 1] == 'l') --head;
  std::string f = fmt.substr(0, head);
  if (conv == 's' || conv == 'c') f += conv;
  else f += std::string("ll") + conv;
  f += fmt.substr(at + 1);
  char buf[257];
  int n;
  if (conv == 's') {
    n = std::snprintf(buf, sizeof buf, f.c_str(), value.c_str());
  } else {
    long long v;
    if (!read_int(value.c_str(), &v)) return false;
    if (conv == 'c') n = std::snprintf(buf, sizeof buf, f.c_str(), int(v & 0xFF));
    else n = std::snprintf(buf, sizeof buf, f.c_str(), v);
  }
  if (n < 0) return false;
  out->assign(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  return true;
}

struct Lookup {
  bool found = false;
  bool fname = false;
  std::string value;
};

SyscallVar* table_row(_GsvRec* gsv, SyscallVar* table, const char* name) {
  for (SyscallVar* r = table; r && r->name; ++r)
    if (STR_stricmp(gsv, r->name, name) == 0) return r;
  return nullptr;
}

// Runs a row's getter once; the value stays in the row.
void row_fill(_GsvRec* gsv, SyscallVar* r) {
  if (r->value) return;
  if (r->get) r->value = r->get(gsv, r->arg);
  else if (r->tmpget) r->value = r->tmpget(gsv, r->arg);
}

Lookup lookup(_GsvRec* gsv, const std::string& name, SyscallVar* table,
              SyscallCallback cb, void* cbarg) {
  Lookup l;
  if (SyscallVar* r = table_row(gsv, table, name.c_str())) {
    row_fill(gsv, r);
    if (r->value) {
      l.found = true;
      l.value = r->value;
      l.fname = r->tmpget && !r->get;
      return l;
    }
  }
  if (cb) {
    char buf[1025];
    int n = cb(gsv, cbarg, name.c_str(), buf, int(sizeof buf));
    if (n >= 0) {
      l.found = true;
      l.value.assign(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
      return l;
    }
  }
  if (gsv && gsv->prefs) {
    if (const char* v = PREF_get_value_string(gsv, name.c_str())) {
      l.found = true;
      l.value = v;
      return l;
    }
  }
  if (const char* e = std::getenv(name.c_str())) {
    l.found = true;
    l.value = e;
  }
  return l;
}

void shell_quote(const std::string& v, std::string* out) {
  *out += '\'';
  for (char c : v) {
    if (c == '\'') *out += "'\\''";
    else *out += c;
  }
  *out += '\'';
}

int expand(_GsvRec* gsv, const char* tmpl, char* out, int size,
           const char* dollar, SyscallVar* table, SyscallCallback cb,
           void* cbarg, bool quote) {
  std::string r;
  int result = 0;
  const char* p = tmpl ? tmpl : "";
  auto insert = [&](const std::string& v) {
    if (quote) shell_quote(v, &r);
    else r += v;
  };
  while (*p) {
    if (*p != '$') {
      r += *p++;
      continue;
    }
    const char* start = p;
    if (p[1] == '$') {
      if (dollar) insert(dollar);
      else r += '$';
      p += 2;
      continue;
    }
    const char* q = p + 1;
    bool lng = *q == '{';
    if (lng) ++q;
    std::string fmt;
    bool has_fmt = false;
    if (*q == '(') {
      const char* e = std::strchr(q, ')');
      if (!e || e - q - 1 > 63) {  // not a format: copy the "$" as it is
        r += *p++;
        continue;
      }
      fmt.assign(q + 1, size_t(e - q - 1));
      has_fmt = true;
      q = e + 1;
    }
    std::string name;
    while (name_char(*q) && name.size() < 63) name += *q++;
    if (name.empty()) {
      r += *p++;
      continue;
    }
    char op = 0;
    std::string arg;
    if (lng) {
      if (*q == '+' || *q == '?' || *q == ':') {
        op = *q++;
        while (*q && *q != '}' && arg.size() < 255) arg += *q++;
      }
      if (*q != '}') {  // an unclosed long form stays as written
        r += *p++;
        continue;
      }
      ++q;
    }
    std::string written(start, size_t(q - start));
    p = q;
    Lookup l = lookup(gsv, name, table, cb, cbarg);
    // An alternative is template text, written by the template's author
    // like the rest of the command: it goes in as written, unquoted.
    if (!l.found) {
      if (op == ':') {
        r += arg;
      } else {
        r += written;
        result = 1;
      }
      continue;
    }
    if (op == '?') {
      r += arg;
      continue;
    }
    std::string v = l.value;
    if (l.fname) {
      char ex[IO_PATH_SIZE];
      if (IO_fname_export(gsv, v.c_str(), ex)) v = ex;
    }
    if (op == '+') {
      long long a = 0, b = 0, s;
      if (!read_int(v.c_str(), &a)) a = std::strtoll(v.c_str(), nullptr, 10);
      if (!read_int(arg.c_str(), &b) || __builtin_add_overflow(a, b, &s)) {
        r += written;
        result = 1;
        continue;
      }
      v = std::to_string(s);
    }
    if (has_fmt) {
      char conv = 0;
      size_t at = 0;
      std::string f;
      if (!check_format(fmt, &conv, &at) || !apply_format(fmt, conv, at, v, &f)) {
        MSG_message(gsv, MC_WARNING, MN_SYSCALL_FORMAT, fmt.c_str(), name.c_str());
        r += written;
        result = 1;
        continue;
      }
      v = f;
    }
    insert(v);
  }
  if (size < 1 || !out) return MSG_FAIL;
  if (r.size() >= size_t(size)) {
    std::memcpy(out, r.data(), size_t(size) - 1);
    out[size - 1] = 0;
    return MSG_FAIL;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  return result;
}

}  // namespace

int UTL_SYSCALL_construct(_GsvRec* gsv, const char* tmpl, char* out, int size,
                          const char* dollar, SyscallVar* table,
                          SyscallCallback cb, void* cbarg) {
  return expand(gsv, tmpl, out, size, dollar, table, cb, cbarg, false);
}

int UTL_SYSCALL_construct_shell(_GsvRec* gsv, const char* tmpl, char* out,
                                int size, const char* dollar,
                                SyscallVar* table, SyscallCallback cb,
                                void* cbarg) {
  return expand(gsv, tmpl, out, size, dollar, table, cb, cbarg, true);
}

const char* SYSCALL_get_text(_GsvRec* gsv, SyscallVar* table,
                             const char* name) {
  SyscallVar* r = table_row(gsv, table, name);
  if (!r) return nullptr;
  row_fill(gsv, r);
  return r->value;
}

void SYSCALL_cleanup(_GsvRec* gsv, SyscallVar* table) {
  for (SyscallVar* r = table; r && r->name; ++r) {
    if (!r->value || (!r->get && !r->tmpget)) continue;
    if (r->tmpget && !r->get) IO_delete(gsv, r->value, 0);
    std::free(r->value);
    r->value = nullptr;
  }
}

int UTL_SYSCALL_unconstruct(_GsvRec*, const char* text, char* out, int size,
                            int mode) {
  if (!out || size < 1) return MSG_FAIL;
  std::string r;
  if (mode != 1 && text)
    for (const char* p = text; *p; ++p) {
      if (*p == '$') r += '$';
      r += *p;
    }
  if (r.size() >= size_t(size)) {
    *out = 0;
    return MSG_FAIL;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

int SYSCALL_shell_quote(const char* value, char* out, int size) {
  std::string r;
  shell_quote(value ? value : "", &r);
  size_t have = out ? std::strlen(out) : 0;
  if (!out || have + r.size() >= size_t(size)) return MSG_FAIL;
  std::memcpy(out + have, r.c_str(), r.size() + 1);
  return 0;
}
