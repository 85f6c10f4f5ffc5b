// Language files and character maps: the readers, the sort-map generator,
// stem tables, stemmer drivers, the "CMap" registry and the package that
// installs the base layer's loaders (STR_set_lang_loader,
// STR_set_charmap_loader, CDB_set_charmap_loader, COMP_set_charmap_lookup).
//
// Ownership: maps and stem tables read for a kernel record live in the
// package's state and are freed when the record ends; the character-set
// block only points at them. Import tables start as the identity, so bytes
// a map file leaves out convert to themselves.
#include "engine/index/chr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/config/comp.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/pkg.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/stem.h"
#include "engine/index/lex_int.h"

namespace {

// Index of this package's entry among a kernel record's states, taken once in
// CHR_register_package. It is shared by all records, while the ChrState found through it belongs
// to one. It stays -1 until registration, so nothing here may look up state before that.
int g_slot = -1;

// The destructor frees only the maps. Stem tables and stemmer drivers are released by ChrStop,
// because disconnecting a driver needs the kernel record, which a destructor does not get.
struct ChrState {
  CMapRec* maps = nullptr;
  std::vector<StemTable*> tables;
  std::vector<Driver*> stemmers;
  ~ChrState() {
    while (maps) {
      CMapRec* n = maps->next;
      delete maps;
      maps = n;
    }
  }
};

// Accepts null, and a table whose rules were never allocated; parse_stemtable relies on the latter
// when its second allocation fails.
void free_table(StemTable* t) {
  if (!t) return;
  delete[] t->rules;
  delete t;
}

// Null before ChrStart has stored the state and again after ChrStop has cleared it, so callers
// test the result.
ChrState* chr_state(_GsvRec* gsv) { return static_cast<ChrState*>(UTL_state(gsv, g_slot)); }

// Returns `k` itself or the first later sibling that is not a modifier. Loops use it both to enter
// a child list and to step on with child(k->next); passing `k` alone again would never advance.
CdbKw* child(CdbKw* k) {
  while (k && (k->flags & CDBKW_MODIFIER)) k = k->next;
  return k;
}

// Null when the keyword is missing or has too few values. `len` is written only when the value
// exists, so callers must preset it.
const char* arg(CdbKw* k, int i, int* len = nullptr) {
  if (!k || i >= k->nvals) return nullptr;
  if (len) *len = k->vals[i].len;
  return k->vals[i].raw;
}

// Fills `table` from the "text" children of `k`; false after reporting
// `overflow` with 256.
bool fill_texts(_GsvRec* gsv, CdbKw* k, unsigned char* table, int* used, int overflow) {
  // Where the next text goes. A text with no start, or start 0, continues after the one before:
  // three bytes at start 65 fill 65..67, and a following text with start 0 begins at 68.
  int pos = 0;
  for (CdbKw* t = child(k->child); t; t = child(t->next)) {
    if (strcasecmp(t->name, "text") != 0) continue;
    // Base 0 lets a map file write the start as decimal, as hex with 0x or as octal with a leading
    // 0.
    int start = arg(t, 0) ? int(std::strtol(arg(t, 0), nullptr, 0)) : 0;
    int len = 0;
    const char* bytes = arg(t, 1, &len);
    if (!bytes) len = 0;
    if (start > 0) pos = start;
    // A text may end exactly at the table's end: 6 bytes at 250 fit, 7 do not. Texts before the
    // failing one are already in the table, so callers fill a copy or a record they can discard.
    if (start < 0 || pos + len > 256) {
      MSG_message(gsv, MC_ERROR, overflow, 256);
      return false;
    }
    if (len) std::memcpy(table + pos, bytes, len);
    pos += len;
    if (used) *used = pos;
  }
  return true;
}

// Maps a table's name or its number to 1..5, the order of kNames, and to 0 when it is neither.
// Both "TOLOWER" and "3" give 3; atoi turns other words into 0, which the range test rejects.
int table_kind(const char* name) {
  static const char* const kNames[] = {"CTYPE", "TOUPPER", "TOLOWER", "SORTMAP", "SORTORDER"};
  if (!name) return 0;
  for (int i = 0; i < 5; ++i)
    if (!strcasecmp(kNames[i], name)) return i + 1;
  int n = std::atoi(name);
  return n >= 1 && n <= 5 ? n : 0;
}

// On success the caller owns the returned CDB and must destroy it, but only after it has finished
// walking `*top`. On failure the CDB is already destroyed and both results are null.
CDB* read_root(_GsvRec* gsv, const char* path, int desc, const char* root, CdbKw** top) {
  CDB* cdb = nullptr;
  *top = nullptr;
  if (CDB_create(gsv, &cdb, path) != 0) return nullptr;
  if (CDB_read(gsv, cdb, path, desc, nullptr, 0) != 0 || !(*top = LexCdbTop(gsv, cdb, root))) {
    CDB_destroy(gsv, cdb);
    return nullptr;
  }
  return cdb;
}

// ---- stem tables ----

struct Label {
  std::string name;
  // Index of the first rule added after the label: a label met when three rules exist gets 3.
  int rule;
};

// Fills one rule. A "map" has suffix and replacement before its label and minimum length (values 2
// and 3); a "doubles" has neither, so the same two sit at values 0 and 1.
bool stem_rule(_GsvRec* gsv, CdbKw* k, StemRule* r, int pos, int minlen,
               std::vector<std::pair<int, std::string>>* refs, int index) {
  bool doubles = !strcasecmp(k->name, "doubles");
  r->kind = doubles ? STEM_DOUBLES : STEM_REPLACE;
  r->position = pos;
  r->minlen = minlen;
  // -1 means the rule names no label to continue at; parse_stemtable overwrites it for the rules
  // recorded in `refs`.
  r->next = -1;
  int a = 0;
  if (!doubles) {
    STR_uppercpy(gsv, r->suffix, arg(k, 0) ? arg(k, 0) : "", sizeof r->suffix);
    STR_uppercpy(gsv, r->repl, arg(k, 1) ? arg(k, 1) : "", sizeof r->repl);
    a = 2;
  }
  const char* label = arg(k, a);
  // Only the name is noted, since the label may come later in the file. The rule is noted by index
  // because the vector moves its elements as it grows.
  if (label && *label) refs->push_back({index, label});
  if (arg(k, a + 1)) r->minlen = std::atoi(arg(k, a + 1));
  // Steps with plain `next`, not child(), so that entries flagged as modifiers are seen too. A
  // position given here overrides the one inherited from the label.
  for (CdbKw* m = k->child; m; m = m->next)
    if (!strcasecmp(m->name, "position") && arg(m, 0)) r->position = std::atoi(arg(m, 0));
  return true;
}

// Works in two passes: the first collects rules, labels and references, the second turns label
// names into rule indexes. Only then is the StemTable allocated, so the earlier error returns have
// nothing to free. The caller owns the result.
StemTable* parse_stemtable(_GsvRec* gsv, CdbKw* root) {
  std::vector<StemRule> rules;
  std::vector<Label> labels;
  std::vector<std::pair<int, std::string>> refs;
  // `minlen` is for the whole table. `pos` and `rmin` are defaults for the rules that follow; a
  // label changes only those it mentions, so a value carries over to later labels until it is
  // replaced.
  int minlen = 0, pos = -1, rmin = 0;
  for (CdbKw* k = root->child; k; k = k->next) {
    const char* a0 = arg(k, 0);
    if (!strcasecmp(k->name, "minlen")) {
      minlen = a0 ? std::atoi(a0) : 0;
    } else if (!strcasecmp(k->name, "label")) {
      if (!a0 || !*a0) return MSG_message(gsv, MC_ERROR, MN_STEM_LABEL_EMPTY), nullptr;
      // Label names are compared with case, unlike keywords, so "A" and "a" are two labels.
      // Refusing duplicates means a reference can match at most one.
      for (const Label& l : labels)
        if (l.name == a0) return MSG_message(gsv, MC_ERROR, MN_STEM_LABEL_DUP, a0), nullptr;
      labels.push_back({a0, int(rules.size())});
      for (CdbKw* m = k->child; m; m = m->next) {
        if (!arg(m, 0)) continue;
        if (!strcasecmp(m->name, "position")) pos = std::atoi(arg(m, 0));
        if (!strcasecmp(m->name, "minlen")) rmin = std::atoi(arg(m, 0));
      }
    } else if (!strcasecmp(k->name, "map") || !strcasecmp(k->name, "doubles")) {
      // Tested before adding, so a table with exactly STEM_MAX_RULES rules is still accepted.
      if (rules.size() >= size_t(STEM_MAX_RULES))
        return MSG_message(gsv, MC_ERROR, MN_STEM_TOOMANY, int(STEM_MAX_RULES)), nullptr;
      rules.emplace_back();
      stem_rule(gsv, k, &rules.back(), pos, rmin, &refs, int(rules.size()) - 1);
    }
  }
  for (const auto& r : refs) {
    // -2 marks a name not found, as -1 already means "no label" in a rule.
    int target = -2;
    for (const Label& l : labels)
      if (l.name == r.second) target = l.rule;
    if (target == -2)
      return MSG_message(gsv, MC_ERROR, MN_STEM_LABEL_UNDEF, r.second.c_str()), nullptr;
    rules[r.first].next = target;
  }
  auto* t = new (std::nothrow) StemTable{minlen, int(rules.size()), nullptr};
  // A table without rules is valid: its count is 0 and its `rules` stays null.
  if (t && !rules.empty()) t->rules = new (std::nothrow) StemRule[rules.size()];
  if (!t || (!rules.empty() && !t->rules)) {
    free_table(t);
    return MSG_message(gsv, MC_ERROR, MN_STEM_MEMORY), nullptr;
  }
  std::copy(rules.begin(), rules.end(), t->rules);
  return t;
}

// ---- stemmer drivers ----

const char* const kStemMethods[] = {"STEM", "STEMCPY", nullptr};

// Leaves the driver in ext[0] and its STEMCPY function in ext[2], where STR_stemcpy_drvr picks
// them up. Slot numbers follow kStemMethods, so 1 is STEMCPY; reordering that list breaks this.
bool connect_stemmer(_GsvRec* gsv, const char* name, StrCharset* cs) {
  Driver* d = nullptr;
  if (DRVR_connect(gsv, name, "STEMMER", kStemMethods, &d) != 0 || !d) return false;
  // Recorded so that ChrStop can disconnect it; the character set only borrows the driver.
  if (ChrState* st = chr_state(gsv)) st->stemmers.push_back(d);
  cs->ext[0] = d;
  cs->ext[2] = d->slots ? d->slots[1] : nullptr;
  cs->stemcpy = STR_stemcpy_drvr;
  return true;
}

// Reads the language keywords into `cs`; `table` receives a stem table.
bool parse_language(_GsvRec* gsv, CdbKw* root, StrCharset* cs, StemTable** table) {
  // The stemmer and the stem table are only remembered during the walk and set up after it, so
  // their order in the file does not matter. When both are given, the stemmer wins and the table
  // is not parsed.
  const char* stemmer = nullptr;
  CdbKw* stemtable = nullptr;
  for (CdbKw* k = child(root->child); k; k = child(k->next)) {
    if (!strcasecmp(k->name, "decimal") && arg(k, 0)) {
      cs->decimal_point = arg(k, 0)[0];
    } else if (!strcasecmp(k->name, "stemmer")) {
      stemmer = arg(k, 0);
    } else if (!strcasecmp(k->name, "stemtable")) {
      stemtable = k;
    } else if (!strcasecmp(k->name, "table")) {
      int kind = table_kind(arg(k, 0));
      unsigned char buf[256];
      // Indexed by table_kind, so entry 0 is never used. Kind 5 goes to a scratch buffer because
      // it lists bytes in sorting order and must first be turned into a map.
      unsigned char* dst[] = {nullptr, cs->ctype, cs->toupper, cs->tolower, cs->sort, buf};
      if (!kind) return false;
      int used = 0;
      // Positions that the texts skip stay 0, and chrGenSortMap ignores zeros, so gaps in a sort
      // order are harmless.
      if (kind == 5) std::memset(buf, 0, sizeof buf);
      if (!fill_texts(gsv, k, dst[kind], &used, MN_CHR_OVERFLOW)) return false;
      if (kind == 5 && chrGenSortMap(gsv, buf, used, cs->sort) != 0) return false;
    }
  }
  if (stemmer && *stemmer) {
    // Built-in stemmers are tried first; a name that is not one of them is taken as a driver's.
    if (StrStemcpyFn fn = STR_stemmer_by_name(stemmer)) {
      cs->stemcpy = fn;
    } else if (!connect_stemmer(gsv, stemmer, cs)) {
      return false;
    }
  } else if (stemtable) {
    if (!(*table = parse_stemtable(gsv, stemtable))) return false;
  }
  return true;
}

}  // namespace

// Turns a list of bytes, lowest first, into a rank for each byte. Bytes not listed follow in
// numeric order. With the order "ba", 'b' gets 1, 'a' gets 2, byte 1 gets 3, byte 96 gets 98, and
// from 'c' (99) on each byte keeps its own value.
int chrGenSortMap(_GsvRec* gsv, const unsigned char* order, int len, unsigned char map[256]) {
  bool seen[256] = {};
  unsigned char full[256];
  int n = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char b = order[i];
    if (b == 0) continue;
    // A repeated byte would have two ranks. The check also keeps `n` within `full`, and as `map`
    // is not written until later, a failed call leaves it unchanged.
    if (seen[b]) return MSG_message(gsv, MC_ERROR, MN_CHR_SORT_DUP, int(b)), MSG_FAIL;
    seen[b] = true;
    full[n++] = b;
  }
  for (int b = 1; b < 256; ++b)
    if (!seen[b]) full[n++] = uint8_t(b);
  // Zero keeps rank 0, below all others. The remaining 255 bytes share ranks 1..255 with no ties,
  // so distinct bytes never sort as equal.
  map[0] = 0;
  for (int i = 0; i < n; ++i) map[full[i]] = uint8_t(i + 1);
  return 0;
}

// Replaces `*cs` only when the whole file was accepted.
int CHR_parse(_GsvRec* gsv, const char* path, StrCharset* cs) {
  CdbKw* root = nullptr;
  CDB* cdb = read_root(gsv, path, MN_CHR_SYNTAX, "language", &root);
  // Parsing writes straight into the tables it is given, so it works on a copy. A file that fails
  // halfway leaves the caller's set as it was, and settings the file omits keep their present
  // values.
  StrCharset work = *cs;
  StemTable* table = nullptr;
  bool ok = cdb && parse_language(gsv, root, &work, &table);
  if (cdb) CDB_destroy(gsv, cdb);
  ChrState* st = chr_state(gsv);
  if (ok && table) {
    if (!st) {
      free_table(table);
      ok = false;
    } else {
      // The state takes over the table here; ext[1] only borrows it for STR_stemcpy_table. Without
      // a state nobody would free it, hence the failure above.
      st->tables.push_back(table);
      work.ext[1] = table;
      work.stemcpy = STR_stemcpy_table;
    }
  }
  if (!ok) return MSG_message(gsv, MC_ERROR, MN_CHR_FAILED, path), MSG_FAIL;
  *cs = work;
  return 0;
}

// Stems through the driver that connect_stemmer stored in the current character set. When there is
// no driver or its answer is unusable, STR_stemcpy_nop handles the word instead.
int STR_stemcpy_drvr(_GsvRec* gsv, char* dest, const char* word, int size) {
  const StrCharset* cs = STR_cs(gsv);
  auto* d = static_cast<Driver*>(cs->ext[0]);
  auto fn = reinterpret_cast<ZelAnyFn>(cs->ext[2]);
  if (!d || !fn) return STR_stemcpy_nop(gsv, dest, word, size);
  int n = ZelMakeCallBackX(gsv, ZEL_CB_16, fn, intptr_t(d->appdata), intptr_t(dest), intptr_t(word),
                           intptr_t(size), 0);
  // A result equal to `size` is refused too, since dest[n] must hold the terminator: with size 32
  // the longest stem is 31 bytes.
  if (n < 0 || n >= size) return STR_stemcpy_nop(gsv, dest, word, size);
  dest[n] = 0;
  return n;
}

// ---- separate stemmers ----

struct LngStem {
  StrCharset cs;
  // Owned by this object, unlike the tables CHR_parse hands to the package state; LngStemFree
  // releases it.
  StemTable* table = nullptr;
};

// Returns 0 with a stemmer, 1 when the file is not found, and MSG_FAIL for other failures, so a
// caller can tell a missing file from a bad one.
int LngStemNew(_GsvRec* gsv, const char* file, LngStem** out) {
  *out = nullptr;
  char path[IO_PATH_SIZE];
  if (IO_findfile(gsv, nullptr, file, path, 4) != 0) return 1;
  auto* s = new (std::nothrow) LngStem;
  if (!s) return MSG_FAIL;
  // Starts from the current character set, so whatever the file leaves out behaves as in the
  // session.
  s->cs = *STR_cs(gsv);
  CdbKw* root = nullptr;
  CDB* cdb = read_root(gsv, path, MN_CHR_SYNTAX, "language", &root);
  bool ok = cdb && parse_language(gsv, root, &s->cs, &s->table);
  if (cdb) CDB_destroy(gsv, cdb);
  if (!ok) {
    free_table(s->table);
    delete s;
    return MSG_message(gsv, MC_ERROR, MN_CHR_FAILED, path), MSG_FAIL;
  }
  *out = s;
  return 0;
}

void LngStemFree(_GsvRec*, LngStem* s) {
  if (!s) return;
  free_table(s->table);
  delete s;
}

// Without a separate stemmer the session's own is used. A parsed stem table comes next, ahead of
// the copied `stemcpy`, because parse_language returns the table without installing it in the
// character set.
int LngStemCpy(_GsvRec* gsv, LngStem* s, char* dest, const char* word, int size) {
  if (!s) return STR_stemcpy(gsv, dest, word, size);
  if (s->table) return LngStemTable(gsv, s->table, dest, word, size);
  return s->cs.stemcpy ? s->cs.stemcpy(gsv, dest, word, size)
                       : STR_stemcpy_nop(gsv, dest, word, size);
}

// ---- character maps ----

void CMAP_derive_export(const unsigned char imp[256], unsigned char exp[256]) {
  // Values that no byte imports to have no way back and export as '~'.
  std::memset(exp, '~', 256);
  // Counts down so that the lowest byte is written last and wins when several import to one value.
  // If 65 and 97 both import to 65, then 65 exports as 65.
  for (int b = 255; b >= 0; --b) exp[imp[b]] = uint8_t(b);
}

namespace {

// The order fixes the driver's slot numbers: import/export pairs at 0, 2 and 4, then the tail at
// 6. VduCharMapBind reads the slots by these numbers.
const char* const kCMapMethods[] = {"ImportTable", "ExportTable", "Import",     "Export",
                                    "ImportHuge",  "ExportHuge",  "ImportTail", nullptr};
enum : int { CMAP_IMPORT_TAIL = 6 };  // slot of the optional ImportTail

CMapRec* find_map(_GsvRec* gsv, const char* name) {
  ChrState* st = chr_state(gsv);
  for (CMapRec* m = st ? st->maps : nullptr; m; m = m->next)
    if (!strcasecmp(m->name, name)) return m;
  return nullptr;
}

// Takes ownership of `m` only when it returns 0; on failure the caller still has to delete it. The
// driver attributes point at tables inside `m`, so the record is linked into the state to keep it
// alive.
int register_map(_GsvRec* gsv, CMapRec* m) {
  ChrState* st = chr_state(gsv);
  if (!st) return MSG_FAIL;
  DriverAttr attrs[] = {{"CMap", nullptr},
                        {"ImportTable", m->import_table},
                        {"ExportTable", m->export_table},
                        {nullptr, nullptr}};
  DriverRegistryEntry e{m->name, attrs};
  if (DriverRegister(gsv, &e) < 0)
    return MSG_message(gsv, MC_ERROR, MN_CMAP_REGISTER, m->name), MSG_FAIL;
  m->next = st->maps;
  st->maps = m;
  return 0;
}

}  // namespace

// Registers each table of the file and sets `*out` to the first one, whether new or already known.
// An error stops the reading, but tables registered before it stay registered.
int CMAP_parse(_GsvRec* gsv, const char* path, CMapRec** out) {
  if (out) *out = nullptr;
  CdbKw* root = nullptr;
  CDB* cdb = read_root(gsv, path, MN_CMAP_SYNTAX, "charmap", &root);
  if (!cdb) return MSG_FAIL;
  int rc = 0;
  for (CdbKw* k = child(root->child); k && rc == 0; k = child(k->next)) {
    if (strcasecmp(k->name, "table") != 0) continue;
    const char* name = arg(k, 0);
    // The length test leaves room for the terminator and is what makes the later strcpy fit.
    if (!name || !*name || std::strlen(name) >= sizeof(CMapRec::name)) {
      MSG_message(gsv, MC_ERROR, MN_CMAP_REGISTER, name ? name : "");
      rc = MSG_FAIL;
      break;
    }
    if (CMapRec* old = find_map(gsv, name)) {  // already known: keep it
      if (out && !*out) *out = old;
      continue;
    }
    auto* m = new (std::nothrow) CMapRec{};
    if (!m) {
      MSG_message(gsv, MC_ERROR, MN_CMAP_REGISTER, name);
      rc = MSG_FAIL;
      break;
    }
    std::strcpy(m->name, name);
    for (int b = 0; b < 256; ++b) m->import_table[b] = uint8_t(b);
    if (!fill_texts(gsv, k, m->import_table, nullptr, MN_CMAP_OVERFLOW)) {
      delete m;
      rc = MSG_FAIL;
      break;
    }
    // Derived once all texts are in, since the export table has to reflect the finished import
    // table.
    CMAP_derive_export(m->import_table, m->export_table);
    if (register_map(gsv, m) != 0) {
      delete m;
      rc = MSG_FAIL;
      break;
    }
    if (out && !*out) *out = m;
  }
  CDB_destroy(gsv, cdb);
  return rc;
}

// Finds registered maps and "CMap" drivers but does not read map files; load_map does that. The
// caller must not free the table.
const unsigned char* CMAP_get_import(_GsvRec* gsv, const char* name) {
  const unsigned char* t = nullptr;
  if (VduCharMapTable(gsv, name, VDU_IMPORT, &t) != 0 || !t)
    return MSG_message(gsv, MC_ERROR, MN_CMAP_NOTFOUND, name ? name : ""), nullptr;
  return t;
}

const unsigned char* CMAP_get_export(_GsvRec* gsv, const char* name) {
  const unsigned char* t = nullptr;
  if (VduCharMapTable(gsv, name, VDU_EXPORT, &t) != 0 || !t)
    return MSG_message(gsv, MC_ERROR, MN_CMAP_NOTFOUND, name ? name : ""), nullptr;
  return t;
}

// ---- binding and converting ----

int VduCharMapBind(_GsvRec* gsv, const char* name, VduCharMap** out) {
  *out = nullptr;
  // No name is not an error: it gives a null map, which the conversion functions treat as a plain
  // copy.
  if (!name || !*name) return 0;
  Driver* d = nullptr;
  if (DRVR_connect(gsv, name, "CMap", kCMapMethods, &d) != 0 || !d)
    return MSG_message(gsv, MC_ERROR, MN_CMAP_NOTFOUND, name), MSG_FAIL;
  auto* m = new (std::nothrow) VduCharMap{};
  if (!m) {
    DRVR_disconnect(gsv, d);
    return MSG_FAIL;
  }
  m->driver = d;
  // Index 0 is import and 1 is export in all three arrays, matching the pairs in kCMapMethods.
  for (int i = 0; i < 2; ++i) {
    m->tables[i] = static_cast<const unsigned char*>(d->slots[i]);
    m->conv[i] = reinterpret_cast<ZelAnyFn>(d->slots[2 + i]);
    m->huge[i] = reinterpret_cast<ZelAnyFn>(d->slots[4 + i]);
  }
  m->tail = reinterpret_cast<ZelAnyFn>(d->slots[CMAP_IMPORT_TAIL]);
  *out = m;
  return 0;
}

// Ends what VduCharMapBind began. Null is accepted, so the result of binding an empty name can be
// passed straight in.
void VduCharMapUnbind(_GsvRec* gsv, VduCharMap* map) {
  if (!map) return;
  DRVR_disconnect(gsv, map->driver);
  delete map;
}

int VduCharMapTable(_GsvRec* gsv, const char* name, int direction, const unsigned char** out) {
  *out = nullptr;
  if (!name) return MSG_FAIL;
  if (CMapRec* m = find_map(gsv, name)) {  // the common case, no binding
    *out = direction ? m->export_table : m->import_table;
    return 0;
  }
  VduCharMap* map = nullptr;
  // An empty name binds with success but yields no map, so the pointer is tested as well.
  if (VduCharMapBind(gsv, name, &map) != 0 || !map) return MSG_FAIL;
  *out = map->tables[direction ? 1 : 0];
  VduCharMapUnbind(gsv, map);
  // Fails for a driver that converts only by callback and therefore has no table to give.
  return *out ? 0 : MSG_FAIL;
}

namespace {

// A map's conversion callback, reached through the callback path (which
// cuts results to 16 bits) by CallConverter, which keeps the callback's
// whole result here: a converted text may need more than 32767 bytes.
struct ConvCall {
  ZelAnyFn fn;
  bool huge;  // an ImportHuge/ExportHuge callback (32-bit size)
  intptr_t appdata;
  long result;
};

// The return value goes through the 16-bit path, so it is a constant 0 and the real result travels
// in `call`. Narrowing `size` to int loses nothing, as convert_by_call caps it for callbacks that
// are not Huge.
int CallConverter(intptr_t call, intptr_t dest, intptr_t src, intptr_t size) {
  auto* c = reinterpret_cast<ConvCall*>(call);
  c->result = c->huge ? reinterpret_cast<ZelCbFn16>(c->fn)(c->appdata, dest, src, size)
                      : reinterpret_cast<ZelCbFn14>(c->fn)(c->appdata, dest, src, int(size));
  return 0;
}

// Converts by the map's callback: the Huge one for more than 32767 bytes
// of room (or when it is the only one). A 16-bit callback gets at most
// 32767 bytes of room, so a text that needs more than that cannot
// convert by it: -2, never a text cut short behind the caller's back.
long convert_by_call(_GsvRec* gsv, VduCharMap* map, int dir, char* dest, const char* src,
                     long size) {
  // With both callbacks, room for 1024 bytes uses the plain one and room for 40000 the Huge one.
  bool huge = map->huge[dir] && (size > 32767 || !map->conv[dir]);
  ConvCall call{huge ? map->huge[dir] : map->conv[dir], huge, intptr_t(map->driver->appdata), 0};
  if (!call.fn) return MSG_FAIL;
  long room = huge ? size : std::min<long>(size, 32767);
  if (ZelMakeCallBackX(gsv, ZEL_CB_16, reinterpret_cast<ZelAnyFn>(CallConverter), intptr_t(&call),
                       intptr_t(dest), intptr_t(src), intptr_t(room), 0) != 0)
    return MSG_FAIL;
  // Matters only when the room was cut. With size 65536 a plain callback gets 32767, and a result
  // of 40000 fails. With size 1024 a result of 3000 is passed on, so that the caller can retry
  // with more room.
  if (!huge && room < size && call.result > room) return MSG_FAIL;
  return call.result;
}

// Converts into dest (size bytes): the size the whole result needs, or a
// negative error.
long convert(_GsvRec* gsv, VduCharMap* map, int dir, char* dest, const char* src, long size) {
  long n = long(std::strlen(src));
  const unsigned char* t = map ? map->tables[dir] : nullptr;
  if (map && !t) return convert_by_call(gsv, map, dir, dest, src, size);
  // With no room nothing is written, which lets a caller ask for the size alone.
  if (size < 1) return n + 1;
  // Keeps one byte for the terminator. "hello" into 4 bytes stores "hel" and returns 6; the caller
  // sees from 6 > 4 that the text was cut.
  long k = n < size - 1 ? n : size - 1;
  // The uint8_t cast matters where char is signed: bytes above 127 would otherwise index before
  // the table.
  for (long i = 0; i < k; ++i) dest[i] = t ? char(t[uint8_t(src[i])]) : src[i];
  dest[k] = 0;
  return n + 1;
}

char* convert_alloc(_GsvRec* gsv, VduCharMap* map, int dir, const char* text) {
  if (!text) text = "";
  std::vector<char> scratch(1024);
  long need = 0;
  // Converts again from the start with twice the room, 1024, 2048 and so on, until the result fits
  // or VDU_SCRATCH_MAX is reached.
  for (;;) {
    need = convert(gsv, map, dir, scratch.data(), text, long(scratch.size()));
    if (need < 0) return nullptr;
    if (need <= long(scratch.size()) || scratch.size() >= size_t(VDU_SCRATCH_MAX)) break;
    scratch.resize(std::min<size_t>(scratch.size() * 2, VDU_SCRATCH_MAX));
  }
  // `need` is still larger than the buffer only when the limit stopped the loop; the text is then
  // cut to the limit.
  long len = std::min<long>(need, long(scratch.size()));
  char* out = new (std::nothrow) char[len];
  if (!out) {
    MSG_message(gsv, MC_ERROR, dir ? MN_CMAP_EXPORT_MEM : MN_CMAP_IMPORT_MEM, text);
    return nullptr;
  }
  std::memcpy(out, scratch.data(), len - 1);
  out[len - 1] = 0;
  return out;
}

}  // namespace

// The result is a new[] copy to release with VduStrFree. A null text converts as an empty one, and
// null comes back on failure.
char* VduStrImport(_GsvRec* gsv, VduCharMap* map, const char* text) {
  return convert_alloc(gsv, map, VDU_IMPORT, text);
}
char* VduStrExport(_GsvRec* gsv, VduCharMap* map, const char* text) {
  return convert_alloc(gsv, map, VDU_EXPORT, text);
}

namespace {

// A converted copy moved into `heap` (none: the new[] copy itself).
char* convert_into(_GsvRec* gsv, Heap* heap, int tag, VduCharMap* map, int dir, const char* text) {
  char* c = convert_alloc(gsv, map, dir, text);
  // Without a heap the caller receives the new[] copy itself, so how the result must be freed
  // depends on whether a heap was passed.
  if (!heap || !c) return c;
  size_t n = std::strlen(c) + 1;
  auto* out = static_cast<char*>(HEAP_alloc_huge(gsv, heap, n, tag));
  if (out) std::memcpy(out, c, n);
  else MSG_message(gsv, MC_ERROR, dir ? MN_CMAP_EXPORT_MEM : MN_CMAP_IMPORT_MEM, text ? text : "");
  // The intermediate copy goes whether or not the heap had room.
  delete[] c;
  return out;
}

}  // namespace

char* VduStrImportX(_GsvRec* gsv, Heap* heap, int tag, VduCharMap* map, const char* text) {
  return convert_into(gsv, heap, tag, map, VDU_IMPORT, text);
}
char* VduStrExportX(_GsvRec* gsv, Heap* heap, int tag, VduCharMap* map, const char* text) {
  return convert_into(gsv, heap, tag, map, VDU_EXPORT, text);
}

// Returns the size needed with the terminator, or a negative error. "hello" through a table map
// needs 6: with size 5 the call returns 6 and leaves `dest` empty.
int VduStrNImport(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, int size) {
  long need = convert(gsv, map, VDU_IMPORT, dest, src ? src : "", size);
  // convert has already stored a cut text by now; emptying it keeps a caller from using a partial
  // result.
  if (need > size && size > 0) dest[0] = 0;
  return int(need);
}
int VduStrNExport(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, int size) {
  long need = convert(gsv, map, VDU_EXPORT, dest, src ? src : "", size);
  if (need > size && size > 0) dest[0] = 0;
  return int(need);
}
long VduStrNImportHuge(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, long size,
                       long* outlen) {
  long need = convert(gsv, map, VDU_IMPORT, dest, src ? src : "", size);
  if (need > size && size > 0) dest[0] = 0;
  // Length without the terminator: a need of 6 that fits gives 5, and a text that does not fit
  // gives 0, matching the emptied `dest`.
  if (outlen) *outlen = need > size ? 0 : need - 1;
  return need;
}
long VduStrNExportHuge(_GsvRec* gsv, VduCharMap* map, char* dest, const char* src, long size,
                       long* outlen) {
  long need = convert(gsv, map, VDU_EXPORT, dest, src ? src : "", size);
  if (need > size && size > 0) dest[0] = 0;
  if (outlen) *outlen = need > size ? 0 : need - 1;
  return need;
}

long VduStrImportTail(_GsvRec* gsv, VduCharMap* map, const char* src, long len) {
  // A table converts byte by byte, so such a map has no tail to report; only a driver with an
  // ImportTail callback gets past here.
  if (!map || map->tables[VDU_IMPORT] || !map->tail || len <= 0) return 0;
  int n = ZelMakeCallBackX(gsv, ZEL_CB_12, map->tail, intptr_t(map->driver->appdata), intptr_t(src),
                           intptr_t(len), 0, 0);
  return n < 0 ? MSG_FAIL : n > len ? 0 : n;  // a tail longer than the text: none
}

char* VduStrCpy(_GsvRec* gsv, const char* text) {
  return convert_alloc(gsv, nullptr, VDU_IMPORT, text);
}
void VduStrFree(_GsvRec*, char* text) { delete[] text; }

int VduCharMapArray(_GsvRec* gsv, VduCharMap* map, int direction, const char* const* in, int count,
                    char*** out) {
  *out = nullptr;
  // At least one slot, so that an empty list still gives a non-null array.
  auto** arr = new (std::nothrow) char*[count > 0 ? count : 1]();
  if (!arr) return MSG_FAIL;
  for (int i = 0; i < count; ++i) {
    // Null and empty entries both become "" without going through the map, so a converter is not
    // called for them.
    arr[i] = in[i] && *in[i] ? convert_alloc(gsv, map, direction, in[i]) : VduStrCpy(gsv, "");
    if (!arr[i]) {
      // Entry `i` failed, so just the `i` entries before it are freed, together with the array.
      VduCharMapArrayFree(gsv, arr, i);
      return MSG_FAIL;
    }
  }
  *out = arr;
  return 0;
}

// For arrays made without a heap. `count` must be the one the array was made with, since the array
// does not record it.
void VduCharMapArrayFree(_GsvRec*, char** array, int count) {
  if (!array) return;
  for (int i = 0; i < count; ++i) delete[] array[i];
  delete[] array;
}

int VduCharMapArrayX(_GsvRec* gsv, VduCharMap* map, int direction, const char* const* in,
                     int count, char*** out, Heap* heap) {
  *out = nullptr;
  if (!heap) return VduCharMapArray(gsv, map, direction, in, count, out);
  size_t slots = size_t(count > 0 ? count : 1);
  auto** arr = static_cast<char**>(HEAP_alloc_huge(gsv, heap, slots * sizeof(char*), HEAP_NOCOLOUR));
  if (!arr) return MSG_FAIL;
  for (int i = 0; i < count; ++i) {
    const char* text = in[i] && *in[i] ? in[i] : "";
    // An empty text is given a null map, so it is copied and not converted, as in VduCharMapArray.
    arr[i] = convert_into(gsv, heap, HEAP_NOCOLOUR, *text ? map : nullptr, direction, text);
    if (!arr[i]) {
      // Undoes a partial result: the strings made so far first, then the array that holds their
      // pointers.
      for (int k = 0; k < i; ++k) HEAP_free_huge(gsv, heap, arr[k]);
      HEAP_free_huge(gsv, heap, arr);
      return MSG_FAIL;
    }
  }
  *out = arr;
  return 0;
}

// ---- the package ----

namespace {

// A map by name, reading "<name>" or "<name>.chm" along the data path
// when it is not registered yet.
CMapRec* load_map(_GsvRec* gsv, const char* name) {
  if (CMapRec* m = find_map(gsv, name)) return m;
  char path[IO_PATH_SIZE];
  // The name with ".chm" is tried before the bare name, so it wins when both files exist.
  std::string file = std::string(name) + ".chm";
  if (IO_findfile(gsv, nullptr, file.c_str(), path, 4) != 0 &&
      IO_findfile(gsv, nullptr, name, path, 4) != 0) {
    MSG_message(gsv, MC_ERROR, MN_CMAP_NOFILE, name);
    return nullptr;
  }
  CMapRec* first = nullptr;
  if (CMAP_parse(gsv, path, &first) != 0) return nullptr;
  // A file may hold several tables or name its table differently from itself. The one asked for is
  // preferred, then the file's first; a file without tables gives null.
  CMapRec* m = find_map(gsv, name);
  return m ? m : first;
}

// An empty name counts as success with nothing to load. A name without a usable map file may still
// be served by a "CMap" driver, provided it has an import table.
int str_charmap_loader(_GsvRec* gsv, const char* name, int) {
  if (!name || !*name) return 0;
  if (load_map(gsv, name)) return 0;
  const unsigned char* t = nullptr;  // an outside "CMap" driver
  return VduCharMapTable(gsv, name, VDU_IMPORT, &t) == 0 ? 0 : MSG_FAIL;
}

// Copies the table, so the caller's version does not depend on the life of the map. Drivers are
// not consulted here, only registered maps and map files.
int cdb_charmap_loader(_GsvRec* gsv, const char* name, unsigned char table[256]) {
  CMapRec* m = name ? load_map(gsv, name) : nullptr;
  if (!m) return MSG_FAIL;
  std::memcpy(table, m->import_table, 256);
  return 0;
}

// Hands out the map's own table, which lasts until ChrStop deletes the state.
const unsigned char* comp_charmap_lookup(_GsvRec* gsv, const char* name) {
  CMapRec* m = name ? load_map(gsv, name) : nullptr;
  return m ? m->import_table : nullptr;
}

int chr_lang_loader(_GsvRec* gsv, const char* path, StrCharset* cs) {
  return CHR_parse(gsv, path, cs);
}

int ChrStart(_GsvRec* gsv, const UtlInitOptions*) {
  auto* st = new (std::nothrow) ChrState;
  if (!st) return MSG_FAIL;
  // Has to come before register_map, which looks the state up to link the new map into it.
  UTL_set_state(gsv, g_slot, st);
  auto* m = new (std::nothrow) CMapRec{};
  if (!m) return MSG_FAIL;
  std::strcpy(m->name, "8859");
  std::memcpy(m->import_table, kCMap8859, 256);
  CMAP_derive_export(m->import_table, m->export_table);
  if (register_map(gsv, m) != 0) {
    delete m;
    return MSG_FAIL;
  }
  return 0;
}

// The order matters: the character set lets go first, then drivers and stem tables are released,
// and deleting the state frees the maps.
void ChrStop(_GsvRec* gsv) {
  ChrState* st = chr_state(gsv);
  if (!st) return;
  // The charset block may point at these: make it plain again.
  STR_set_charset(gsv, STR_cs(gsv)->name);
  for (Driver* d : st->stemmers) DRVR_disconnect(gsv, d);
  for (StemTable* t : st->tables) free_table(t);
  delete st;
  // Makes later lookups through chr_state find null and not the deleted object.
  UTL_set_state(gsv, g_slot, nullptr);
}

}  // namespace

void CHR_register_package() {
  // Comes first because ChrStart and the loaders installed below all reach their state through
  // this slot.
  g_slot = UTL_state_slot("chr");
  STR_set_lang_loader(chr_lang_loader);
  STR_set_charmap_loader(str_charmap_loader);
  CDB_set_charmap_loader(cdb_charmap_loader);
  COMP_set_charmap_lookup(comp_charmap_lookup);
  UTL_register_package(UTL_PKG_CHARMAP, "chr", ChrStart, ChrStop);
}

// ISO 8859-1 -> code page 850. The 96 printable Latin-1 characters go to
// their code page 850 places; the 32 C1 controls (128..159) take the 32
// places left (box-drawing), in order, so the map is one to one.
const unsigned char kCMap8859[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,
    38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 159, 176, 177, 178, 179,
    180, 185, 186, 187, 188, 191, 192, 193, 194, 195, 196, 197, 200, 201, 202, 203, 204, 205, 206,
    213, 217, 218, 219, 220, 223, 242, 254, 255, 173, 189, 156, 207, 190, 221, 245, 249, 184, 166,
    174, 170, 240, 169, 238, 248, 241, 253, 252, 239, 230, 244, 250, 247, 251, 167, 175, 172, 171,
    243, 168, 183, 181, 182, 199, 142, 143, 146, 128, 212, 144, 210, 211, 222, 214, 215, 216, 209,
    165, 227, 224, 226, 229, 153, 158, 157, 235, 233, 234, 154, 237, 232, 225, 133, 160, 131, 198,
    132, 134, 145, 135, 138, 130, 136, 137, 141, 161, 140, 139, 208, 164, 149, 162, 147, 228, 148,
    246, 155, 151, 163, 150, 129, 236, 231, 152,
};
