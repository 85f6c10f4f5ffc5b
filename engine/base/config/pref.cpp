// Preferences: the PREF object, its getters and setters, the preferences
// file writer, the utility preferences and the WRAP_* helpers.
//
// PREF_dump rewrites the preferences file line by line: each modified
// keyword that came from the file replaces its own line, the others go in
// before a "$$" line or at the end; every other line (comments, other
// keywords, directives) is copied unchanged. The new text is written to a
// fresh file next to the old one (created exclusively), synced, and renamed
// over it, so a crash leaves either the old file or the new one; a file
// named through a symbolic link is replaced where the link leads. The file
// must not have changed since it was read: its modification time (to the
// nanosecond), size and identity are compared first.
#include "engine/base/files/sys.h"
#include "engine/base/config/pref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/config/cdb_int.h"
#include "engine/base/config/sw.h"
#include "engine/base/files/io.h"
#include "engine/base/files/vct_contract.h"  // the container hooks
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/step.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/date.h"
#include "engine/base/text/str.h"

namespace {

struct FileSig {
  bool exists = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const FileSig& o) const {
    return exists == o.exists && mtime_ns == o.mtime_ns && size == o.size &&
           ino == o.ino && dev == o.dev;
  }
};

FileSig file_sig(const char* path) {
  FileSig s;
  struct stat st;
  if (path && IO_sys()->stat(path, &st) == 0) {
    s.exists = true;
    s.mtime_ns = IO_sys_ns(st.st_mtim);
    s.size = int64_t(st.st_size);
    s.ino = uint64_t(st.st_ino);
    s.dev = uint64_t(st.st_dev);
  }
  return s;
}

struct PrefState {
  CDB* cdb = nullptr;
  CdbSchema* schemas[PREF_MAX_SCHEMAS] = {};
  int nschemas = 0;
  std::string fname;
  uint32_t vdate = 0;
  FileSig sig;
};

// Whether a line of a configuration file goes on on the next line: only a
// quoted value that reaches the line end with a backslash does. `quote`
// carries the open quote character from line to line (0 outside quotes).
// As in the reader, a quote opens a value only where a value begins (after
// the keyword's colon, the directive's name or the modifier's "=", after
// white space, or right after a closing quote); inside a plain value, or
// in a comment, a quote is an ordinary character.
bool line_continues(const std::string& line, char* quote) {
  size_t n = line.size();
  if (n && line[n - 1] == '\r') --n;
  auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  size_t i = 0;
  if (!*quote) {  // skip what comes before the values
    while (i < n && blank(i)) ++i;
    if (i < n && line[i] == '$') {
      ++i;
      while (i < n && (std::isalpha(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
      while (i < n && blank(i)) ++i;
      if (i < n && line[i] == ':') ++i;
    } else if (i < n && line[i] == '/') {
      while (i < n && !blank(i) && line[i] != '=') ++i;
      while (i < n && blank(i)) ++i;
      if (i < n && line[i] == '=') ++i;
    } else if (i < n && line[i] != '#') {
      size_t colon = line.find(':', i);
      i = colon < n ? colon + 1 : n;
    } else {
      i = n;
    }
  }
  bool word = false;  // inside a plain value
  for (; i < n; ++i) {
    char c = line[i];
    if (*quote) {
      if (c == '\\') {
        if (i + 1 == n) return true;
        ++i;
      } else if (c == *quote) {
        *quote = 0;
        word = false;
      }
    } else if (c == '#') {
      break;
    } else if (blank(i)) {
      word = false;
    } else if ((c == '"' || c == '\'') && !word) {
      *quote = c;
    } else {
      word = true;
    }
  }
  *quote = 0;
  return false;
}

PrefState* state(_GsvRec* gsv) {
  return gsv ? static_cast<PrefState*>(gsv->prefs) : nullptr;
}

CdbKw* root(_GsvRec* gsv) {
  PrefState* p = state(gsv);
  return p ? CDB_get_rootkw(gsv, p->cdb) : nullptr;
}

// The schema row of `name` among the registered schemas, or null.
const CdbSchemaKeyword* row_of(_GsvRec* gsv, const char* name) {
  PrefState* p = state(gsv);
  if (!p) return nullptr;
  for (int i = 0; i < p->nschemas; ++i)
    if (const CdbSchemaKeyword* r = CDB_schema_find(gsv, p->schemas[i], name)) return r;
  return nullptr;
}

const CdbValueDesc* desc_of(const CdbSchemaKeyword* row, int i) {
  static const CdbValueDesc plain = {CDBT_STR, 0, nullptr};
  if (!row || !row->vals || row->maxct <= 0) return &plain;
  return &row->vals[i < row->maxct ? i : row->maxct - 1];
}

// The parsed keyword of that name (or, with `any`, an unparsed one too).
CdbKw* find(_GsvRec* gsv, const char* name, bool any) {
  CdbKw* r = root(gsv);
  CdbKw* fallback = nullptr;
  for (CdbKw* c = r ? r->child : nullptr; c; c = c->next) {
    if ((c->flags & CDBKW_MODIFIER) || STR_stricmp(gsv, c->name, name) != 0) continue;
    if (c->flags & CDBKW_PARSED) return c;
    if (any && !(c->flags & CDBKW_PASSED)) fallback = c;
  }
  return fallback;
}

// The keyword to set: the parsed one, else a new one at the end.
CdbKw* find_or_add(_GsvRec* gsv, const char* name) {
  CdbKw* k = find(gsv, name, true);
  if (k) return k;
  PrefState* p = state(gsv);
  if (!p) return nullptr;
  CdbKw* last = nullptr;
  for (CdbKw* c = root(gsv)->child; c; c = c->next) last = c;
  const CdbSchemaKeyword* row = row_of(gsv, name);
  return CDB_add_childkw(gsv, p->cdb, nullptr, last, name, row ? row->id : 0);
}

void mark_set(CdbKw* k) {
  k->flags = uint16_t((k->flags | CDBKW_PARSED | CDBKW_COOKED | CDBKW_CHANGED |
                       CDBKW_MODIFIED) &
                      ~(CDBKW_DEFAULT | CDBKW_PASSED));
}

// Stores value i (1-based) of `k` as cooked value and raw text.
int store(_GsvRec* gsv, CdbKw* k, int i, CdbVal value) {
  PrefState* p = state(gsv);
  const CdbSchemaKeyword* row = row_of(gsv, k->name);
  const CdbValueDesc* d = desc_of(row, i - 1);
  std::string raw;
  if (d->type == CDBT_STR) {
    const char* s = reinterpret_cast<const char*>(value);
    raw = s ? s : "";
  } else if (!cdb_raw_from_cooked(gsv, d, value, &raw)) {
    return MSG_FAIL;
  }
  if (CDB_set_argval_raw(gsv, p->cdb, k, i, raw.c_str()) < 0) return MSG_FAIL;
  CdbVal v = d->type == CDBT_STR ? reinterpret_cast<CdbVal>(k->vals[i - 1].raw) : value;
  if (d->type == CDBT_STR && d->extra == 1) {
    char buf[IO_PATH_SIZE];
    if (!IO_fname_import(gsv, raw.c_str(), buf)) return MSG_FAIL;
    v = reinterpret_cast<CdbVal>(CDB_strcpy(gsv, p->cdb, buf));
  }
  if (CDB_set_argval(gsv, p->cdb, k, i, v) < 0) return MSG_FAIL;
  return 0;
}

}  // namespace

// --- The object ---------------------------------------------------------------

int PREF_create(_GsvRec* gsv) {
  if (!gsv) return MSG_FAIL;
  if (gsv->prefs) return 0;
  PrefState* p = new (std::nothrow) PrefState;
  if (!p) return MSG_FAIL;
  if (CDB_create(gsv, &p->cdb, "cdb_pref.c") < 0) {
    delete p;
    return MSG_FAIL;
  }
  gsv->prefs = p;
  return 0;
}

void PREF_destroy(_GsvRec* gsv) {
  PrefState* p = state(gsv);
  if (!p) return;
  CDB_destroy(gsv, p->cdb);
  delete p;
  gsv->prefs = nullptr;
}

CDB* PREF_cdb(_GsvRec* gsv) {
  PrefState* p = state(gsv);
  return p ? p->cdb : nullptr;
}

const char* PREF_fname(_GsvRec* gsv) {
  PrefState* p = state(gsv);
  return p && !p->fname.empty() ? p->fname.c_str() : nullptr;
}

int PREF_read(_GsvRec* gsv, const char* fname, const char* const* defines) {
  if (PREF_create(gsv) < 0) return MSG_FAIL;
  PrefState* p = state(gsv);
  p->fname = fname && *fname ? fname : "defaults";
  p->sig = file_sig(p->fname.c_str());
  IO_filevdate(gsv, p->fname.c_str(), &p->vdate);
  if (!p->sig.exists) return 1;
  return CDB_read(gsv, p->cdb, p->fname.c_str(), MN_PREF_DESC, defines, 0);
}

int PREF_parse(_GsvRec* gsv, CdbSchema* schema) {
  if (PREF_create(gsv) < 0) return MSG_FAIL;
  PrefState* p = state(gsv);
  bool known = false;
  for (int i = 0; i < p->nschemas; ++i) known = known || p->schemas[i] == schema;
  if (!known) {
    if (p->nschemas >= PREF_MAX_SCHEMAS) {
      MSG_message(gsv, MC_ERROR, MN_PREF_SCHEMAS);
      return MSG_FAIL;
    }
    p->schemas[p->nschemas++] = schema;
  }
  return CDB_parse(gsv, p->cdb, schema);
}

// --- Getters ---------------------------------------------------------------------

CdbKw* PREF_get_kw(_GsvRec* gsv, const char* name) {
  return name ? find(gsv, name, false) : nullptr;
}

CdbKw* PREF_get_kwc(_GsvRec* gsv, int id) {
  return CDB_get_childkw(gsv, root(gsv), id, 0);
}

CdbKw* PREF_get_kw_not_defval(_GsvRec* gsv, const char* name) {
  CdbKw* k = PREF_get_kw(gsv, name);
  return k && !(k->flags & CDBKW_DEFAULT) ? k : nullptr;
}

CdbVal PREF_get_value(_GsvRec* gsv, const char* name) {
  return CDB_get_argval(gsv, PREF_get_kw(gsv, name), 1);
}

CdbVal PREF_get_valuei(_GsvRec* gsv, const char* name, int i) {
  return CDB_get_argval(gsv, PREF_get_kw(gsv, name), i);
}

const char* PREF_get_value_string(_GsvRec* gsv, const char* name) {
  return CDB_get_argval_raw(gsv, PREF_get_kw(gsv, name), 1);
}

CdbVal PREF_get_valuec(_GsvRec* gsv, int id) {
  return CDB_get_argval(gsv, PREF_get_kwc(gsv, id), 1);
}

CdbVal PREF_get_valueic(_GsvRec* gsv, int id, int i) {
  return CDB_get_argval(gsv, PREF_get_kwc(gsv, id), i);
}

const char* PREF_get_value_stringc(_GsvRec* gsv, int id) {
  return CDB_get_argval_raw(gsv, PREF_get_kwc(gsv, id), 1);
}

int PREF_get_changed(_GsvRec* gsv, const char* name) {
  CdbKw* k = PREF_get_kw(gsv, name);
  if (!k || !(k->flags & CDBKW_CHANGED)) return 0;
  k->flags &= uint16_t(~CDBKW_CHANGED);
  return 1;
}

// --- Setters ---------------------------------------------------------------------

int PREF_set_value(_GsvRec* gsv, const char* name, CdbVal value) {
  return PREF_set_valuei(gsv, name, 1, 1, value);
}

int PREF_set_valuei(_GsvRec* gsv, const char* name, int index, int count,
                    CdbVal value) {
  if (PREF_create(gsv) < 0 || !name || index < 1) return MSG_FAIL;
  CdbKw* k = find_or_add(gsv, name);
  if (!k) return MSG_FAIL;
  if (count < index) count = index;
  // Values other than `index` keep their cooked form.
  if (!(k->flags & CDBKW_COOKED) && k->nvals > 0) {
    const CdbSchemaKeyword* row = row_of(gsv, name);
    for (int i = 0; i < k->nvals; ++i) {
      CdbVal v = 0;
      if (CDB_cook(gsv, state(gsv)->cdb, desc_of(row, i), k->vals[i].raw,
                   cdb_value_len(k, i), &v) != 0)
        return MSG_FAIL;
      k->vals[i].cooked = v;
    }
  }
  if (CDB_set_argct(gsv, state(gsv)->cdb, k, count + 1) < 0) return MSG_FAIL;
  if (store(gsv, k, index, value) < 0) return MSG_FAIL;
  mark_set(k);
  return 0;
}

int PREF_set_string(_GsvRec* gsv, const char* name, const char* text) {
  if (PREF_create(gsv) < 0 || !name) return MSG_FAIL;
  const CdbSchemaKeyword* row = row_of(gsv, name);
  const CdbValueDesc* d = desc_of(row, 0);
  if (d->type == CDBT_STR) return PREF_set_value(gsv, name, reinterpret_cast<CdbVal>(text));
  CdbVal v = 0;
  if (CDB_cook(gsv, state(gsv)->cdb, d, text ? text : "", int(text ? std::strlen(text) : 0), &v) != 0)
    return MSG_FAIL;
  return PREF_set_value(gsv, name, v);
}

// --- Lists and marks -------------------------------------------------------------

PrefKwLink* PREF_collect_kwlinks(_GsvRec* gsv, const char* name, size_t size,
                                 CdbKw* parent) {
  if (!parent) parent = root(gsv);
  if (!parent || !name) return nullptr;
  if (size < sizeof(PrefKwLink)) size = sizeof(PrefKwLink);
  PrefKwLink* head = nullptr;
  PrefKwLink** tail = &head;
  for (CdbKw* c = parent->child; c; c = c->next) {
    if (!(c->flags & CDBKW_PARSED) || STR_stricmp(gsv, c->name, name) != 0) continue;
    PrefKwLink* l = static_cast<PrefKwLink*>(HEAP0_alloc(gsv, size));
    if (!l) {
      PREF_free_kwlinks(gsv, head);
      return nullptr;
    }
    l->kw = c;
    *tail = l;
    tail = &l->next;
  }
  return head;
}

void PREF_free_kwlinks(_GsvRec* gsv, PrefKwLink* list) {
  while (list) {
    PrefKwLink* n = list->next;
    HEAP0_free(gsv, list);
    list = n;
  }
}

int PREF_modified_test(_GsvRec* gsv) {
  CdbKw* r = root(gsv);
  for (CdbKw* c = r ? r->child : nullptr; c; c = c->next)
    if (c->flags & CDBKW_MODIFIED) return 1;
  return 0;
}

void PREF_modified_clear(_GsvRec* gsv) {
  CdbKw* r = root(gsv);
  for (CdbKw* c = r ? r->child : nullptr; c; c = c->next)
    c->flags &= uint16_t(~CDBKW_MODIFIED);
}

void PREF_modified_setkw(_GsvRec*, CdbKw* kw, int on) {
  if (!kw) return;
  if (on) kw->flags |= CDBKW_MODIFIED;
  else kw->flags &= uint16_t(~CDBKW_MODIFIED);
}

// --- Writing the file --------------------------------------------------------------

int PREF_dump(_GsvRec* gsv, int force) {
  PrefState* p = state(gsv);
  if (!p) return MSG_FAIL;
  if (p->fname.empty()) p->fname = "defaults";
  const char* fname = p->fname.c_str();
  FileSig now = file_sig(fname);
  if (!force && !(now == p->sig)) {
    MSG_message(gsv, MC_WARNING, MN_PREF_CHANGED, fname);
    return 1;
  }
  struct Item {
    CdbKw* kw;
    const CdbSchemaKeyword* row;
    long line;
  };
  std::vector<Item> items;
  for (CdbKw* c = root(gsv)->child; c; c = c->next) {
    if (!(c->flags & CDBKW_MODIFIED) || c->child || (c->flags & CDBKW_MODIFIER)) continue;
    const CdbSchemaKeyword* row = row_of(gsv, c->name);
    if (!row) continue;
    bool from_file = c->source == CDB_SRC_FILE && c->file && p->fname == c->file && c->line > 0;
    long line = from_file ? long(c->line) : 0x7FFFFFFFL;
    if (!from_file) {
      // Set by the program or given on the command line while the file has
      // its own line for the name: that line takes the new value. Appending
      // would leave the name twice in the file, the old line stale (and
      // one more line at every dump).
      for (CdbKw* d = root(gsv)->child; d; d = d->next)
        if (d != c && !d->child && !(d->flags & (CDBKW_MODIFIED | CDBKW_MODIFIER)) &&
            d->source == CDB_SRC_FILE && d->file && p->fname == d->file && d->line > 0 &&
            STR_stricmp(gsv, d->name, c->name) == 0)
          line = long(d->line);  // the last one, which is the one read back
    }
    items.push_back({c, row, line});
  }
  if (items.empty()) {
    MSG_message(gsv, MC_ERROR, MN_PREF_NOTHING);
    return MSG_FAIL;
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.line < b.line; });

  std::string out;
  size_t next = 0;
  auto put_kw = [&](const Item& it) {
    std::string l;
    if (CDB_format_kw(gsv, it.row, it.kw, 0, &l) < 0) return false;
    out += l;
    out += '\n';
    return true;
  };
  if (now.exists) {
    std::string text;
    if (IO_sys_read_file(fname, &text) != 0) {
      MSG_message(gsv, MC_ERROR, MN_CDB_OPEN, "preferences file", fname);
      return MSG_FAIL;
    }
    std::istringstream in(text);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
      ++n;
      std::string t = line;
      size_t a = t.find_first_not_of(" \t\r");
      bool end_marker = a != std::string::npos && t.compare(a, 2, "$$") == 0 &&
                        t.find_first_not_of(" \t\r", a + 2) == std::string::npos;
      if (end_marker)
        while (next < items.size())
          if (!put_kw(items[next++])) return MSG_FAIL;
      if (next < items.size() && items[next].line == n) {
        if (!put_kw(items[next++])) return MSG_FAIL;
        // The old keyword's continuation lines go with it.
        char quote = 0;
        while (line_continues(line, &quote) && std::getline(in, line)) ++n;
        continue;
      }
      out += line;
      out += '\n';
    }
  } else {
    out += "$control: 1\n";
  }
  while (next < items.size())
    if (!put_kw(items[next++])) return MSG_FAIL;

  // A fresh file next to the old one, then an atomic replace. A file
  // reached through a symbolic link is replaced where it lives: renaming
  // over the link would turn it into a file of its own and leave the
  // file it named unchanged.
  std::string target = fname;
  struct stat lst;
  if (IO_sys()->lstat(fname, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(fname, nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const char* t = nullptr;
  uint32_t h = IO_gentmp_create(gsv, target.c_str(), &t);
  if (!h) {
    MSG_message(gsv, MC_ERROR, MN_GUIO_OPEN, "UIO", fname, "C");
    return MSG_FAIL;
  }
  std::string tmp = t;
  if (now.exists) {
    struct stat st;
    if (IO_sys()->stat(target.c_str(), &st) == 0)
      (void)IO_sys()->fchmod(IO_handle_fd(h), st.st_mode & 07777);
  }
  if (STEP_at(StepSite::PREF_DUMP_TEMP_MADE)) return MSG_FAIL;
  bool ok = IO_write(gsv, h, out.data(), long(out.size())) == long(out.size());
  if (STEP_at(StepSite::PREF_DUMP_TEMP_WRITTEN)) return MSG_FAIL;
  if (IO_flush(gsv, h) != 0) ok = false;
  if (IO_close(gsv, h) != 0) ok = false;
  if (STEP_at(StepSite::PREF_DUMP_TEMP_CLOSED)) return MSG_FAIL;
  if (!ok) {
    IO_sys()->unlink(tmp.c_str());
    return MSG_FAIL;
  }
  if (IO_rename(gsv, tmp.c_str(), target.c_str()) < 0) {
    IO_sys()->unlink(tmp.c_str());
    return MSG_FAIL;
  }
  if (STEP_at(StepSite::PREF_DUMP_RENAMED)) return MSG_FAIL;
  p->sig = file_sig(fname);
  IO_filevdate(gsv, fname, &p->vdate);
  for (const Item& it : items) it.kw->flags &= uint16_t(~CDBKW_MODIFIED);
  return 0;
}

// --- The utility preferences ----------------------------------------------------------

namespace {

const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
const CdbValueDesc kFname[] = {{CDBT_STR, 1, nullptr}};
const CdbValueDesc kInt[] = {{CDBT_INT, 0, nullptr}};

// name, id, min, max, values, children, flags, switch letter (0: long name)
const CdbSchemaKeyword kDataPath = {"data_path", -2, 1, 1, kStr, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kTmpDir = {"tmp_dir", -2, 1, 1, kFname, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kCharmap = {"charmap", 0, 1, 1, kStr, nullptr, CDBF_KEEP, -1};
const CdbSchemaKeyword kDatefmt = {"datefmt", 0, 1, 1, kStr, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kDateExport = {"date_export", 0, 1, 1, kStr, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kDebug = {"_debug", 0, 1, 1, kInt, nullptr, CDBF_KEEP, -1};
const CdbSchemaKeyword kMaxFiles = {"_max_files", 0, 1, 1, kInt, nullptr, CDBF_KEEP, -1};
const CdbSchemaKeyword kNice = {"nice", 0, 1, 1, kInt, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kFreeFiles = {"_free_files", 0, 1, 1, kInt, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kPwdFile = {"_pwd_file", -2, 1, 1, kFname, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kUser = {"USER", -2, 1, 1, kStr, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kGmtoff = {"_gmtoff", 0, 1, 1, kInt, nullptr, CDBF_KEEP, 0};
const CdbSchemaKeyword kMaxAllocs = {"_max_allocs", 0, 1, 1, kInt, nullptr, CDBF_KEEP, 0};

}  // namespace

CdbSchema prefs_utility[] = {&kDataPath, &kTmpDir,   &kCharmap,  &kDatefmt,
                             &kDateExport, &kDebug,  &kMaxFiles, &kNice,
                             &kFreeFiles, &kPwdFile, &kUser,     &kGmtoff,
                             &kMaxAllocs, nullptr};

int UTL_PREF_refresh(_GsvRec* gsv) {
  if (PREF_parse(gsv, prefs_utility) < 0) return MSG_FAIL;
  int result = 0;
  PrefState* p = state(gsv);
  const char* base = p->fname.empty() ? "" : p->fname.c_str();
  if (PREF_get_changed(gsv, "data_path") &&
      IO_set_datapath(gsv, PREF_get_value_string(gsv, "data_path"), base) != 0)
    result = 1;
  if (PREF_get_changed(gsv, "tmp_dir") &&
      IO_set_tmpdir(gsv, reinterpret_cast<const char*>(PREF_get_value(gsv, "tmp_dir"))) != 0)
    result = 1;
  if (PREF_get_changed(gsv, "charmap") &&
      STR_set_charmap(gsv, PREF_get_value_string(gsv, "charmap"), 1) != 0)
    result = 1;
  if (PREF_get_changed(gsv, "datefmt") &&
      VDATE_rules_init(gsv, PREF_get_value_string(gsv, "datefmt")) != 0)
    result = 1;
  if (PREF_get_changed(gsv, "date_export")) VDATE_clear_default(gsv);
  if (PREF_get_changed(gsv, "_debug")) gsv->debug = uint16_t(PREF_get_value(gsv, "_debug"));
  // The file-handle pool takes a new size unless a switch fixed it.
  if (PREF_get_changed(gsv, "_max_files") && gsv->vct_hooks && gsv->vct_hooks->reinitialize)
    gsv->vct_hooks->reinitialize(gsv, int(PREF_get_value(gsv, "_max_files")));
  if (PREF_get_changed(gsv, "nice")) UTL_setprio(gsv, int(PREF_get_value(gsv, "nice")));
  if (PREF_get_changed(gsv, "_free_files"))
    UTL_set_freeptrs(gsv, int(PREF_get_value(gsv, "_free_files")));
  if (PREF_get_changed(gsv, "_gmtoff"))
    VDATE_set_gmtoff(gsv, int(PREF_get_value(gsv, "_gmtoff")));
  if (PREF_get_changed(gsv, "_max_allocs"))
    MEM_safety(gsv, int(PREF_get_value(gsv, "_max_allocs")));
  return result;
}

int UTL_PREF_init(_GsvRec* gsv, int* argc, char** argv) {
  if (PREF_create(gsv) < 0 ||
      CDB_cmdline_prslist(gsv, PREF_cdb(gsv), prefs_utility, argc, argv) < 0) {
    MSG_message(gsv, MC_ERROR, MN_PREF_INIT);
    return MSG_FAIL;
  }
  int r = UTL_PREF_refresh(gsv);
  if (r < 0) MSG_message(gsv, MC_ERROR, MN_PREF_INIT);
  return r;
}

// --- WRAP ------------------------------------------------------------------------------

char* WRAP_filearg(_GsvRec* gsv, const char* name) {
  char buf[IO_PATH_SIZE];
  if (!name || !IO_fname_import(gsv, name, buf)) return nullptr;
  return HEAP0_strcpy(gsv, buf);
}

int WRAP_findfile(_GsvRec* gsv, const char* name, const char* extension,
                  char* out) {
  if (!name || !extension) return MSG_FAIL;
  if (std::strlen(name) >= size_t(IO_PATH_SIZE)) {
    MSG_message(gsv, MC_ERROR, MN_IO_NAME_LONG, long(std::strlen(name)), int(IO_PATH_SIZE - 1), name);
    return MSG_FAIL;
  }
  char nm[IO_PATH_SIZE];
  std::strcpy(nm, name);
  const char* ext = IO_get_extension(gsv, nm);
  if (*ext) {
    if (STR_stricmp(gsv, ext + 1, extension) != 0) {
      MSG_message(gsv, MC_ERROR, MN_WRAP_EXT, name, extension);
      return MSG_FAIL;
    }
  } else if (IO_add_extension(gsv, nm, extension, 0) < 0) {
    return MSG_FAIL;
  }
  if (IO_findfile(gsv, "", nm, out, 3) != 0) {
    MSG_message(gsv, MC_ERROR, MN_WRAP_NOTFOUND, name, extension);
    return MSG_FAIL;
  }
  return 0;
}

int WRAP_fixup_findfile(_GsvRec* gsv, const char* name, const char* extension,
                        char* out) {
  char buf[IO_PATH_SIZE];
  if (!name || !IO_fname_import(gsv, name, buf)) return MSG_FAIL;
  return WRAP_findfile(gsv, buf, extension, out);
}

// --- Start-up --------------------------------------------------------------------------

namespace {

int prefs_create_start(_GsvRec* gsv, const UtlInitOptions*) { return PREF_create(gsv); }

int datefmt_start(_GsvRec* gsv, const UtlInitOptions* o) {
  // The caller's date formats: set, but not to be written back.
  if (o && o->datefmt && PREF_set_string(gsv, "datefmt", o->datefmt) == 0)
    PREF_modified_setkw(gsv, PREF_get_kw(gsv, "datefmt"), 0);
  if (o && o->date_export && PREF_set_string(gsv, "date_export", o->date_export) == 0)
    PREF_modified_setkw(gsv, PREF_get_kw(gsv, "date_export"), 0);
  return 0;
}

int prefs_start(_GsvRec* gsv, const UtlInitOptions*) {
  int r = UTL_PREF_init(gsv, gsv->init_argc, gsv->init_argv ? *gsv->init_argv : nullptr);
  return r < 0 ? MSG_FAIL : r;
}

}  // namespace

void PREF_register() {
  IO_register_package();
  CDB_register_package();
  SW_register_package();
  UTL_register_package(UTL_PKG_PREFS_CREATE, "prefs", prefs_create_start, PREF_destroy);
  UTL_register_package(UTL_PKG_DATEFMT, "datefmt", datefmt_start, nullptr);
  UTL_register_package(UTL_PKG_PREFS, "utility-prefs", prefs_start, nullptr);
}
