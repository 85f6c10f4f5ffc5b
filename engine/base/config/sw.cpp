// Command-line switches (UTL_argparse) and command-line preferences.
//
// The parse walks argv from index 1 and removes what it recognises, so the
// caller sees only its own arguments afterwards. A missing switch is taken
// from the environment ("ZEL10" + the row name in upper case). Malformed
// command lines give -2 without a message; the kernel reports them.
#include "engine/base/config/sw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/config/cdb_int.h"
#include "engine/base/memory/heap.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

namespace {

std::string upper(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return r;
}

int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

const char* type_text(int type) {
  switch (type) {
    case SW_FLAG: return "opt";
    case SW_INT: return "long";
    case SW_INT2: return "int";
    case SW_TEXT: return "str";
    case SW_FNAME: return "fname";
  }
  return "?";
}

// Converts a switch value by row type. False when it is not valid.
bool convert(_GsvRec* gsv, const SwRow& row, const char* text, intptr_t* out) {
  switch (row.type) {
    case SW_FLAG:
      *out = 1;
      return true;
    case SW_INT:
    case SW_INT2: {
      long v = 0;
      if (!cdb_parse_int(text, &v)) return false;  // as configuration files read numbers
      *out = intptr_t(v);
      return true;
    }
    case SW_FNAME: {
      char buf[IO_PATH_SIZE];
      if (!IO_fname_import(gsv, text, buf)) return false;
      char* c = HEAP0_strcpy(gsv, buf);
      if (!c) return false;
      *out = reinterpret_cast<intptr_t>(c);
      return true;
    }
    default:
      *out = reinterpret_cast<intptr_t>(text);
      return true;
  }
}

void remove_args(int* argc, char** argv, int at, int n) {
  for (int i = at; i + n <= *argc; ++i) argv[i] = argv[i + n];
  *argc -= n;
}

// Row of a "-" switch text (after the minus), or -1.
int find_dash(_GsvRec* gsv, const char* t, int rows, const SwRow* table) {
  bool under = t[0] == '_';
  const char* rest = under ? t + 1 : t;
  if (std::strlen(rest) > 1) {
    for (int r = 0; r < rows; ++r)
      if (table[r].name && STR_stricmp(gsv, table[r].name, t) == 0) return r;
    return -1;
  }
  if (!*rest) return -1;
  for (int r = 0; r < rows; ++r) {
    if (!table[r].letter || !table[r].name) continue;
    bool hidden = table[r].name[0] == '_';
    if (hidden == under && lower(table[r].letter) == lower(rest[0])) return r;
  }
  return -1;
}

// Row of a "/" switch (the longest name that is a prefix of the text and
// followed by nothing or "="), or -1; *value gets the text after "=".
int find_slash(_GsvRec* gsv, const char* t, int rows, const SwRow* table,
               const char** value) {
  int best = -1;
  size_t best_len = 0;
  for (int r = 0; r < rows; ++r) {
    const char* n = table[r].name;
    if (!n) continue;
    size_t len = std::strlen(n);
    if (STR_strnicmp(gsv, t, n, int(len)) != 0) continue;
    char next = t[len];
    if (next != 0 && next != '=') continue;
    if (best < 0 || len > best_len) best = r, best_len = len;
  }
  if (best >= 0) *value = t[best_len] == '=' ? t + best_len + 1 : nullptr;
  return best;
}

}  // namespace

int UTL_isswitch(_GsvRec*, const char* text) {
  if (!text) return 0;
  if (text[0] == '-') return 1;
  return std::strcmp(text, "/?") == 0;
}

void UTL_argparse_list(_GsvRec* gsv, int rows, const SwRow* table, int slash,
                       int hidden) {
  IO_fputs(gsv, "Args:\n", 1);
  for (int r = 0; r < rows; ++r) {
    const SwRow& row = table[r];
    if (!row.name) continue;
    bool is_hidden = row.name[0] == '_';
    if (is_hidden && !hidden) continue;
    std::string name = upper(row.name);
    std::string line;
    if (row.type == SW_FLAG) line = std::string("  ") + (slash ? '/' : '-') + name;
    else if (slash) line = "  /" + name + "=<" + type_text(row.type) + ">";
    else line = "  -" + name + " <" + type_text(row.type) + ">";
    if (!slash && row.letter) {
      if (line.size() < 24) line.append(24 - line.size(), ' ');
      line += is_hidden ? std::string(" (-_") + row.letter + ")"
                        : std::string("  (-") + row.letter + ")";
    }
    line += '\n';
    IO_fputs(gsv, line.c_str(), 1);
  }
}

int UTL_argparse(_GsvRec* gsv, int* argc, char** argv, int rows,
                 const SwRow* table, SwResult* results) {
  for (int r = 0; r < rows; ++r) results[r] = SwResult{0, 0};
  int i = 1;
  while (argc && argv && i < *argc) {
    const char* a = argv[i];
    if (!a) break;
    if (a[0] == '-') {
      if (!a[1]) {
        ++i;
        continue;
      }
      if (!std::strcmp(a, "-?") || !std::strcmp(a, "-_?")) {
        UTL_argparse_list(gsv, rows, table, 0, a[1] == '_');
        ++i;
        continue;
      }
      int r = find_dash(gsv, a + 1, rows, table);
      if (r < 0) {  // unknown: stays
        ++i;
        continue;
      }
      if (results[r].present) return MSG_FAIL;
      int n = 1;
      const char* value = nullptr;
      if (table[r].type != SW_FLAG) {
        if (i + 1 >= *argc || !argv[i + 1] || argv[i + 1][0] == '-') return MSG_FAIL;
        value = argv[i + 1];
        n = 2;
      }
      if (!convert(gsv, table[r], value, &results[r].value)) return MSG_FAIL;
      results[r].present = 1;
      remove_args(argc, argv, i, n);
      continue;
    }
    if (a[0] == '/') {
      if (!std::strcmp(a, "/?") || !std::strcmp(a, "/_?")) {
        UTL_argparse_list(gsv, rows, table, 1, a[1] == '_');
        ++i;
        continue;
      }
      const char* value = nullptr;
      int r = find_slash(gsv, a + 1, rows, table, &value);
      if (r >= 0) {
        if (results[r].present) return MSG_FAIL;
        if (table[r].type == SW_FLAG ? value != nullptr : (!value || !*value)) return MSG_FAIL;
        if (!convert(gsv, table[r], value, &results[r].value)) return MSG_FAIL;
        results[r].present = 1;
        remove_args(argc, argv, i, 1);
        continue;
      }
    }
    // Not a switch: the value of an unknown switch before it, or the end.
    if (i > 1 && argv[i - 1] && argv[i - 1][0] == '-') {
      ++i;
      continue;
    }
    break;
  }
  for (int r = 0; r < rows; ++r) {
    if (results[r].present || !table[r].name) continue;
    std::string env = "ZEL10" + upper(table[r].name);
    const char* v = std::getenv(env.c_str());
    if (!v) continue;
    if (!convert(gsv, table[r], v, &results[r].value)) return MSG_FAIL;
    results[r].present = 2;
  }
  return 0;
}

int SW_utl_argparse(_GsvRec* gsv, int* argc, char*** argv, int rows,
                    const UtlSwitch* table, UtlSwitchValue* values) {
  std::vector<SwRow> sw(size_t(rows > 0 ? rows : 0));
  for (int r = 0; r < rows; ++r)
    sw[size_t(r)] = {table[r].letter, table[r].name, table[r].kind == 4 ? SW_INT : SW_TEXT};
  std::vector<SwResult> res(sw.size());
  int rc = UTL_argparse(gsv, argc, argv ? *argv : nullptr, rows, sw.data(), res.data());
  for (int r = 0; r < rows; ++r) {
    values[r] = UtlSwitchValue{};
    if (!res[size_t(r)].present) continue;
    values[r].set = 1;
    if (sw[size_t(r)].type == SW_INT) values[r].num = long(res[size_t(r)].value);
    else values[r].text = reinterpret_cast<const char*>(res[size_t(r)].value);
  }
  return rc == 0 ? 0 : 1;
}

// --- Command-line preferences --------------------------------------------

namespace {

CdbKw* add_keyword(_GsvRec* gsv, CDB* cdb, const char* name, const char* value,
                   uint8_t source) {
  CdbKw* n = cdb_new_node(gsv, cdb, name, source, nullptr, 0);
  if (!n) return nullptr;
  std::vector<std::string> vals;
  if (value) vals.push_back(value);
  if (cdb_set_values(gsv, cdb, n, vals, nullptr) < 0) return nullptr;
  cdb_link_child(CDB_get_rootkw(gsv, cdb), n);
  return n;
}

// Takes the "_pref" switches out of argv. 0 / -2.
int pref_switches(_GsvRec* gsv, CDB* cdb, int* argc, char** argv) {
  int i = 1;
  while (i < *argc) {
    const char* a = argv[i];
    const char* v = nullptr;
    int n = 0;
    if (a && a[0] == '-' && STR_stricmp(gsv, a + 1, "_pref") == 0) {
      if (i + 1 >= *argc || !argv[i + 1]) return MSG_FAIL;
      v = argv[i + 1];
      n = 2;
    } else if (a && a[0] == '/' && STR_strnicmp(gsv, a + 1, "_pref=", 6) == 0) {
      v = a + 7;
      n = 1;
    }
    if (!n) {
      ++i;
      continue;
    }
    const char* colon = std::strchr(v, ':');
    if (!colon || colon == v) return MSG_FAIL;
    std::string name(v, size_t(colon - v));
    const char* val = colon + 1;
    while (*val == ' ' || *val == '\t') ++val;
    if (!add_keyword(gsv, cdb, name.c_str(), *val ? val : nullptr, CDB_SRC_CMDLINE))
      return MSG_FAIL;
    remove_args(argc, argv, i, n);
  }
  return 0;
}

void schema_rows(CdbSchema* rows, std::vector<const CdbSchemaKeyword*>* out) {
  for (CdbSchema* r = rows; r && *r; ++r) {
    if (!(*r)->name) schema_rows((*r)->children, out);
    else if ((*r)->sw != -1) out->push_back(*r);
  }
}

}  // namespace

int CDB_cmdline_prslist(_GsvRec* gsv, CDB* cdb, CdbSchema* schema, int* argc,
                        char** argv) {
  if (!cdb) return MSG_FAIL;
  int zero = 0;
  if (!argc || !argv) argc = &zero;
  if (*argc > 0 && pref_switches(gsv, cdb, argc, argv) < 0) return MSG_FAIL;
  std::vector<const CdbSchemaKeyword*> rows;
  schema_rows(schema, &rows);
  std::vector<SwRow> sw;
  for (const CdbSchemaKeyword* r : rows)
    sw.push_back({char(r->sw > 0 ? r->sw : 0), r->name, SW_TEXT});
  std::vector<SwResult> res(sw.size());
  if (UTL_argparse(gsv, argc, argv, int(sw.size()), sw.data(), res.data()) < 0) return MSG_FAIL;
  for (size_t r = 0; r < sw.size(); ++r) {
    if (!res[r].present) continue;
    const char* v = reinterpret_cast<const char*>(res[r].value);
    if (!add_keyword(gsv, cdb, sw[r].name, v,
                     res[r].present == 2 ? CDB_SRC_ENV : CDB_SRC_CMDLINE))
      return MSG_FAIL;
  }
  return 0;
}

int CDB_cmdline(_GsvRec* gsv, CDB* cdb, CdbSchema* schema, int* argc,
                char** argv) {
  if (CDB_cmdline_prslist(gsv, cdb, schema, argc, argv) < 0) return MSG_FAIL;
  return CDB_parse(gsv, cdb, schema);
}

int CDB_cmdline_string(_GsvRec* gsv, CDB* cdb, CdbSchema* schema,
                       const char* text) {
  std::string copy = std::string("prog ") + (text ? text : "");
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back(0);
  std::vector<char> scratch = buf;  // counting may split its text
  int count = 0;
  if (UTL_makeargv(gsv, scratch.data(), nullptr, &count, 32767) < 0) return MSG_FAIL;
  std::vector<char*> argv(size_t(count) + 1, nullptr);
  if (UTL_makeargv(gsv, buf.data(), argv.data(), &count, count + 1) < 0) return MSG_FAIL;
  return CDB_cmdline(gsv, cdb, schema, &count, argv.data());
}

void SW_register_package() {
  UTL_set_argparse(SW_utl_argparse);
  UTL_set_default_fnc(27, reinterpret_cast<UtlAnyFn>(&UTL_argparse));
}
