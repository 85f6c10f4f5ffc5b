// Configuration trees: the tree heap, node access and building, value
// types, the schema parser and usage text.
//
// Parsing matches the children of a node against schema rows, in row
// order. Among several occurrences of a name the row flags choose: every
// one (repeatable), an error (unique), the one parsed by an earlier parse
// (flag 16), else the last; a node made from default texts gives way to a
// real occurrence. Chosen nodes have their value count checked, their
// values cooked once (a cooked node is not cooked again, so values set by
// program survive a re-parse), their id stored and their children parsed.
// Nodes not chosen are marked passed over and lose their parsed mark.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/config/cdb.h"
#include "engine/base/config/cdb_int.h"
#include "engine/base/memory/heap.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/ostr.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"

namespace {

// Stands in wherever a value has no descriptor: the null-descriptor paths in CDB_cook, CDB_uncook
// and CDB_usage_arg, and rows without value descriptions in desc_of. Such values are handled as
// ordinary strings.
const CdbValueDesc kPlainStr = {CDBT_STR, 0, nullptr};

CdbTypes* types(_GsvRec* gsv) {
  return gsv ? static_cast<CdbTypes*>(gsv->cdb_types) : nullptr;
}

// A leading slash in a schema row's name marks a modifier row. Nodes carry no slash; they use the
// CDBKW_MODIFIER flag, so a comparison needs both this test and row_match_name.
bool is_modifier_row(const CdbSchemaKeyword* row) {
  return row->name && row->name[0] == '/';
}

const char* row_match_name(const CdbSchemaKeyword* row) {
  return is_modifier_row(row) ? row->name + 1 : row->name;
}

// The kind is compared before the name, so a row "/x" matches only a modifier node named "x", and
// a row "x" only an ordinary one. Names compare without regard to case.
bool node_matches(_GsvRec* gsv, const CdbKw* n, const CdbSchemaKeyword* row) {
  bool mod = (n->flags & CDBKW_MODIFIER) != 0;
  if (mod != is_modifier_row(row)) return false;
  return STR_stricmp(gsv, n->name, row_match_name(row)) == 0;
}

// Flattens null-named rows into `out`.
void flatten(CdbSchema* rows, std::vector<const CdbSchemaKeyword*>* out) {
  // A schema is an array of row pointers ended by a null pointer. A null schema gives no rows.
  for (CdbSchema* r = rows; r && *r; ++r) {
    // A row without a name is a group whose children are spliced in at its place. Rows A, (null:
    // B, C), D come out as A, B, C, D, which matters because parsing follows row order.
    if (!(*r)->name) flatten((*r)->children, out);
    else out->push_back(*r);
  }
}

// The result is never null. Indexes past the end reuse the last descriptor: with maxct 2, value
// index 5 is described by vals[1].
const CdbValueDesc* desc_of(const CdbSchemaKeyword* row, int i) {
  if (!row || !row->vals || row->maxct <= 0) return &kPlainStr;
  if (i >= row->maxct) i = row->maxct - 1;
  return &row->vals[i];
}

const char* fname_of(const CdbKw* n) { return n->file ? n->file : ""; }

// --- Built-in types ----------------------------------------------------------

int cook_str(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* d, const char* raw,
             int, CdbVal* out) {
  // A descriptor with extra 1 denotes a file name. It is imported into a local buffer, so the
  // result has to be copied to the tree heap before returning.
  if (d && d->extra == 1) {
    char buf[IO_PATH_SIZE];
    if (!IO_fname_import(gsv, raw, buf)) return MN_IO_NAME_LONG;
    char* c = CDB_strcpy(gsv, cdb, buf);
    if (!c) return MN_CDB_CREATE;
    *out = reinterpret_cast<CdbVal>(c);
    // The cooked value of a plain string is the raw pointer itself, not a copy, so the raw text
    // must live as long as the cooked value does.
    return 0;
  }
  *out = reinterpret_cast<CdbVal>(raw);
  return 0;
}

int uncook_str(_GsvRec* gsv, const CdbValueDesc*, CdbVal v, std::string* out) {
  const char* s = reinterpret_cast<const char*>(v);
  if (!s) s = "";
  int n = int(std::strlen(s));
  // Escaping is given room for four characters per input byte, the length of an octal escape, plus
  // the terminator.
  std::vector<char> esc(size_t(n) * 4 + 1);
  if (STR_strUnparse(gsv, s, n, esc.data(), int(esc.size())) < 0) return MSG_FAIL;
  const char* e = esc.data();
  *out += '"';
  // Long texts continue across lines with a backslash before the line
  // end; an escape sequence is never split.
  int col = 0;
  while (*e) {
    // Works out how many characters form one unit: 1 for a plain character, 2 for a backslash and
    // one character, up to 4 for a backslash with three octal digits.
    int k = 1;
    if (e[0] == '\\') {
      k = 2;
      if (e[1] >= '0' && e[1] <= '7')
        while (k < 4 && e[k] >= '0' && e[k] <= '7') ++k;
    }
    // The break comes before the unit that would pass column 72. At column 70 a four-character
    // escape would reach 74, so it moves whole to the next line.
    if (col + k > 72) {
      *out += "\\\n";
      col = 0;
    }
    out->append(e, size_t(k));
    e += k;
    col += k;
  }
  *out += '"';
  return 0;
}

int usage_str(_GsvRec*, CDB*, const CdbValueDesc* d, std::string* out) {
  *out += d && d->extra == 1 ? "<fname>" : "<str>";
  return 0;
}

// Cooks text into a length byte followed by the bytes, so "abc" becomes 3, 'a', 'b', 'c'. One byte
// holds the length, hence the limit of 255. Zero bytes inside the text survive because len, not a
// terminator, decides how much is copied.
int cook_pstr(_GsvRec* gsv, CDB* cdb, const CdbValueDesc*, const char* raw,
              int len, CdbVal* out) {
  if (len > 255) {
    MSG_message(gsv, MC_ERROR, MN_CDB_PSTR_LONG, len);
    return MN_CDB_PSTR_LONG;
  }
  unsigned char* p = static_cast<unsigned char*>(CDB_alloc(gsv, cdb, size_t(len) + 2));
  if (!p) return MN_CDB_CREATE;
  p[0] = static_cast<unsigned char>(len);
  std::memcpy(p + 1, raw, size_t(len));
  *out = reinterpret_cast<CdbVal>(p);
  return 0;
}

// Writes each byte as a hexadecimal escape, so no byte needs special treatment. A null value gives
// an empty pair of quotes.
int uncook_pstr(_GsvRec*, const CdbValueDesc*, CdbVal v, std::string* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
  int n = p ? p[0] : 0;
  *out += '"';
  for (int i = 0; i < n; ++i) {
    // Breaks before bytes 16, 32 and so on, not after a full group. Twenty bytes give lines of 16
    // and 4, while exactly 16 give no trailing continuation.
    if (i && i % 16 == 0) *out += "\\\n";
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02X", p[1 + i]);
    *out += b;
  }
  *out += '"';
  return 0;
}

int usage_pstr(_GsvRec*, CDB*, const CdbValueDesc*, std::string* out) {
  *out += "<pstr>";
  return 0;
}


int cook_int(_GsvRec* gsv, CDB*, const CdbValueDesc*, const char* raw, int,
             CdbVal* out) {
  long v;
  if (!cdb_parse_int(raw, &v)) {
    MSG_message(gsv, MC_ERROR, MN_CDB_BAD_INT, raw ? raw : "");
    return MN_CDB_BAD_INT;
  }
  *out = CdbVal(v);
  return 0;
}

int uncook_int(_GsvRec*, const CdbValueDesc*, CdbVal v, std::string* out) {
  char b[32];
  // Narrowing to 32 signed bits first makes the output agree with cdb_parse_int: a value with the
  // low bits 0xFFFFFFFF prints as -1, whether it arrived sign-extended or not.
  std::snprintf(b, sizeof b, "%ld", long(int32_t(v)));
  *out += b;
  return 0;
}

int usage_int(_GsvRec*, CDB*, const CdbValueDesc*, std::string* out) {
  *out += "<int>";
  return 0;
}

// For enum types the descriptor's extra field holds the address of a table that ends at an entry
// with a null name. A null descriptor or a zero extra makes an empty table.
const CdbEnumName* enum_table(const CdbValueDesc* d) {
  return d ? reinterpret_cast<const CdbEnumName*>(d->extra) : nullptr;
}

std::string enum_names(const CdbValueDesc* d) {
  std::string s;
  for (const CdbEnumName* e = enum_table(d); e && e->name; ++e) {
    if (!s.empty()) s += ' ';
    s += e->name;
  }
  return s;
}

// Matches the text against the table without regard to case and stores the value of the first
// matching name. On failure the message lists the names that would have been accepted.
int cook_enum(_GsvRec* gsv, CDB*, const CdbValueDesc* d, const char* raw, int,
              CdbVal* out) {
  for (const CdbEnumName* e = enum_table(d); e && e->name; ++e)
    if (STR_stricmp(gsv, e->name, raw) == 0) {
      *out = CdbVal(e->value);
      return 0;
    }
  MSG_message(gsv, MC_ERROR, MN_CDB_BAD_ENUM, raw ? raw : "", enum_names(d).c_str());
  return MN_CDB_BAD_ENUM;
}

// The first entry with the value wins, so when two names share a value, the later one is read back
// as the earlier one.
int uncook_enum(_GsvRec* gsv, const CdbValueDesc* d, CdbVal v, std::string* out) {
  for (const CdbEnumName* e = enum_table(d); e && e->name; ++e)
    if (e->value == long(v)) {
      *out += e->name;
      return 0;
    }
  MSG_message(gsv, MC_ERROR, MN_CDB_ENUM_VALUE, long(v));
  return MN_CDB_ENUM_VALUE;
}

// Prints a number instead of the names; the names follow in a footnote under the same number.
// Without a tree there is nowhere to register the table, and with the register full no number is
// left; both cases print <enum0>.
int usage_enum(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* d, std::string* out) {
  int n = cdb ? CDB_usage_footnote_register(gsv, cdb, d) : 0;
  char b[32];
  std::snprintf(b, sizeof b, "<enum%d>", n < 0 ? 0 : n);
  *out += b;
  return 0;
}

int footnote_enum(_GsvRec*, const CdbValueDesc* d, int n, std::string* out) {
  char b[32];
  std::snprintf(b, sizeof b, "# <enum%d>:", n);
  *out += b;
  for (const CdbEnumName* e = enum_table(d); e && e->name; ++e) {
    *out += ' ';
    *out += e->name;
  }
  *out += '\n';
  return 0;
}

// Installs the type table on first use, so callers need not have run CDB_initialize. Returns null
// for a type outside the slots or when the table can't be created. A slot that is returned may
// still be empty, so callers test the function they want.
CdbTypeSlot* slot_of(_GsvRec* gsv, int type) {
  CdbTypes* t = types(gsv);
  if (!t) {
    if (CDB_initialize(gsv) < 0) return nullptr;
    t = types(gsv);
  }
  if (type < 0 || type >= CDB_TYPE_SLOTS) return nullptr;
  return &t->slot[type];
}

}  // namespace

// Decimal with an optional "-", or hexadecimal with "0x"; 32-bit values.
bool cdb_parse_int(const char* s, long* out) {
  if (!s || !*s) return false;
  const char* p = s;
  bool neg = false;
  long long v = 0;
  // The prefix is looked for only at the very start, so "-0x10" is refused: after the minus sign
  // the 'x' is not a decimal digit.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!*p) return false;
    for (; *p; ++p) {
      int h = tohex(static_cast<unsigned char>(*p));
      if (h < 0) return false;
      v = v * 16 + h;
      // Checked after each digit, so v cannot overflow however long the text is.
      if (v > 0xFFFFFFFFLL) return false;
    }
    *out = long(int32_t(uint32_t(v)));
    return true;
  }
  if (*p == '-') neg = true, ++p;
  if (!*p) return false;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Lets 2147483648 through for the moment, because with a minus sign it is the smallest 32-bit
    // value. Without the sign it is refused by the INT32_MAX test below.
    if (v > 0x80000000LL) return false;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) return false;
  *out = long(v);
  return true;
}

// --- Types -------------------------------------------------------------------

int CDB_initialize(_GsvRec* gsv) {
  // May be called repeatedly. An existing table is kept, and only the four built-in slots are
  // written again, so types added through CDB_addtype survive.
  if (!gsv) return MSG_FAIL;
  if (!gsv->cdb_types) {
    CdbTypes* t = new (std::nothrow) CdbTypes();
    if (!t) return MSG_FAIL;
    gsv->cdb_types = t;
  }
  CdbTypes* t = types(gsv);
  t->slot[CDBT_STR] = {cook_str, uncook_str, usage_str, nullptr};
  t->slot[CDBT_PSTR] = {cook_pstr, uncook_pstr, usage_pstr, nullptr};
  t->slot[CDBT_INT] = {cook_int, uncook_int, usage_int, nullptr};
  t->slot[CDBT_ENUM] = {cook_enum, uncook_enum, usage_enum, footnote_enum};
  return 0;
}

// Clearing the pointer after the delete lets a later call to slot_of or CDB_initialize build a new
// table; types added by program must then be added again.
void CDB_terminate(_GsvRec* gsv) {
  if (!gsv) return;
  delete types(gsv);
  gsv->cdb_types = nullptr;
}

int CDB_addtype(_GsvRec* gsv, int type, CdbCookFn cook, CdbUncookFn uncook,
                CdbUsageFn usage, CdbFootnoteFn footnote) {
  if (type < 0 || type >= CDB_TYPE_SLOTS) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TYPE_RANGE, type);
    return MSG_FAIL;
  }
  // Going through slot_of installs the built-in types first if needed, so they count as taken even
  // when this is the first call made.
  CdbTypeSlot* s = slot_of(gsv, type);
  if (!s) return MSG_FAIL;
  // One function is enough to make a slot taken. A type may leave functions out; the dispatchers
  // below then report the missing one, except for the footnote, which is optional.
  if (s->cook || s->uncook || s->usage || s->footnote) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TYPE_TAKEN, type);
    return MSG_FAIL;
  }
  *s = {cook, uncook, usage, footnote};
  return 0;
}

// Dispatches to the type's cook function. Zero means success and leaves the result in *out; any
// other code is a failure, and out may be untouched. Depending on the type, the result may point
// into the tree heap or at raw itself.
int CDB_cook(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc, const char* raw,
             int len, CdbVal* out) {
  if (!desc) desc = &kPlainStr;
  CdbTypeSlot* s = slot_of(gsv, desc->type);
  if (!s || !s->cook) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TYPE_MISSING, int(desc->type), "cook");
    return MN_CDB_TYPE_MISSING;
  }
  return s->cook(gsv, cdb, desc, raw, len, out);
}

int CDB_uncook(_GsvRec* gsv, const CdbValueDesc* desc, CdbVal value,
               std::string* out) {
  if (!desc) desc = &kPlainStr;
  CdbTypeSlot* s = slot_of(gsv, desc->type);
  if (!s || !s->uncook) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TYPE_MISSING, int(desc->type), "uncook");
    return MN_CDB_TYPE_MISSING;
  }
  return s->uncook(gsv, desc, value, out);
}

int CDB_usage_arg(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc,
                  std::string* out) {
  if (!desc) desc = &kPlainStr;
  CdbTypeSlot* s = slot_of(gsv, desc->type);
  if (!s || !s->usage) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TYPE_MISSING, int(desc->type), "usage");
    return MN_CDB_TYPE_MISSING;
  }
  return s->usage(gsv, cdb, desc, out);
}

int CDB_usage_footnote(_GsvRec* gsv, const CdbValueDesc* desc, int n,
                       std::string* out) {
  CdbTypeSlot* s = slot_of(gsv, desc ? desc->type : 0);
  // Having no footnote is normal for a type, so this returns success and writes nothing.
  if (!s || !s->footnote) return 0;
  return s->footnote(gsv, desc, n, out);
}

// Numbers enum tables from 1 in order of first use. The key is the table's address, so descriptors
// sharing a table share a number. At most 16 are kept; further new tables get MSG_FAIL.
int CDB_usage_footnote_register(_GsvRec*, CDB* cdb, const CdbValueDesc* desc) {
  const void* key = reinterpret_cast<const void*>(desc->extra);
  for (size_t i = 0; i < cdb->footnotes.size(); ++i)
    if (cdb->footnotes[i] == key) return int(i) + 1;
  if (cdb->footnotes.size() >= 16) return MSG_FAIL;
  cdb->footnotes.push_back(key);
  return int(cdb->footnotes.size());
}

// Gives the bare text of a cooked value, without the quotes and escapes that CDB_uncook adds for
// strings. Types other than the four built-in ones fall back on CDB_uncook. Returns false if no
// text can be made, such as for an enum value that is not in its table.
bool cdb_raw_from_cooked(_GsvRec* gsv, const CdbValueDesc* desc, CdbVal v,
                         std::string* out) {
  out->clear();
  switch (desc ? int(desc->type) : int(CDBT_STR)) {
    case CDBT_STR: {
      const char* s = reinterpret_cast<const char*>(v);
      *out = s ? s : "";
      return true;
    }
    case CDBT_PSTR: {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
      // The length byte sets the size, so zero bytes stay in the result.
      if (p) out->assign(reinterpret_cast<const char*>(p + 1), p[0]);
      return true;
    }
    case CDBT_INT:
      return uncook_int(gsv, desc, v, out) == 0;
    case CDBT_ENUM:
      for (const CdbEnumName* e = enum_table(desc); e && e->name; ++e)
        if (e->value == long(v)) {
          *out = e->name;
          return true;
        }
      // Reports failure without a message, unlike uncook_enum.
      return false;
  }
  return CDB_uncook(gsv, desc, v, out) == 0;
}

// --- The tree ------------------------------------------------------------------

int CDB_create(_GsvRec* gsv, CDB** out, const char* path) {
  *out = nullptr;
  CDB* c = new (std::nothrow) CDB;
  if (!c) {
    MSG_message(gsv, MC_ERROR, MN_CDB_CREATE, path ? path : "");
    return MSG_FAIL;
  }
  c->name = path ? path : "";
  std::string hn = "CDB(" + c->name + ")";
  c->heap = HEAP_create(gsv, 1, 1, hn.c_str());
  if (!c->heap) {
    delete c;
    MSG_message(gsv, MC_ERROR, MN_CDB_CREATE, path ? path : "");
    return MSG_FAIL;
  }
  c->root = cdb_new_node(gsv, c, "", CDB_SRC_PROGRAM, nullptr, 0);
  if (!c->root) {
    HEAP_destroy(gsv, c->heap);
    delete c;
    MSG_message(gsv, MC_ERROR, MN_CDB_CREATE, path ? path : "");
    return MSG_FAIL;
  }
  // The root has no schema row to mark it parsed, so it is marked here.
  c->root->flags = CDBKW_PARSED;
  *out = c;
  return 0;
}

// Nodes, names and values live in the tree heap and go with it in one step, so pointers obtained
// from the accessors end here. The usage stream, opened by CDB_parse, gets its closing line first.
void CDB_destroy(_GsvRec* gsv, CDB* cdb) {
  if (!cdb) return;
  if (cdb->usage) {
    OSTR_putline(gsv, cdb->usage, "$$");
    OSTR_destroy(gsv, cdb->usage);
  }
  if (cdb->heap) HEAP_destroy(gsv, cdb->heap);
  delete cdb;
}

const char* CDB_name(CDB* cdb) { return cdb ? cdb->name.c_str() : ""; }

// Memory from here belongs to the tree and lasts until CDB_free or CDB_destroy. A size of zero
// gives null, the same result as a failure.
void* CDB_alloc(_GsvRec* gsv, CDB* cdb, size_t size) {
  if (!cdb || !size) return nullptr;
  return HEAP_alloc_huge(gsv, cdb->heap, size, -1);
}

void* CDB_realloc(_GsvRec* gsv, CDB* cdb, void* p, size_t size) {
  if (!cdb) return nullptr;
  return HEAP_realloc_huge(gsv, cdb->heap, p, size, -1);
}

char* CDB_strcpy(_GsvRec* gsv, CDB* cdb, const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(CDB_alloc(gsv, cdb, n + 1));
  if (p) std::memcpy(p, text, n + 1);
  return p;
}

void CDB_free(_GsvRec* gsv, CDB* cdb, void* p) {
  if (cdb && p) HEAP_free_huge(gsv, cdb->heap, p);
}

void CDB_OSTR_indent(_GsvRec*, std::string* out, int n) {
  // Indentation stops at 32 columns, so deeper levels line up with each other.
  if (n > 32) n = 32;
  if (n > 0) out->append(size_t(n), ' ');
}

// Makes an unlinked node. The name is copied into the tree heap, but the file pointer is stored as
// given and must outlive the node.
CdbKw* cdb_new_node(_GsvRec* gsv, CDB* cdb, const char* name, uint8_t source,
                    const char* file, int line) {
  CdbKw* n = static_cast<CdbKw*>(CDB_alloc(gsv, cdb, sizeof(CdbKw)));
  if (!n) return nullptr;
  // Zeroing gives a node with no links, no values, id 0 and no flags, so it counts as neither
  // parsed nor cooked.
  std::memset(n, 0, sizeof *n);
  n->name = CDB_strcpy(gsv, cdb, name ? name : "");
  if (!n->name) return nullptr;
  n->source = source;
  n->file = file;
  n->line = line;
  return n;
}

// Appends while keeping modifiers ahead of ordinary children. With children /a, /b, x, a new /c
// lands between /b and x, and a new y goes after x. Order within each kind is order of arrival.
// The modifier flag must be set before the call.
void cdb_link_child(CdbKw* parent, CdbKw* node) {
  CdbKw** pp = &parent->child;
  if (node->flags & CDBKW_MODIFIER) {
    while (*pp && ((*pp)->flags & CDBKW_MODIFIER)) pp = &(*pp)->next;
  } else {
    while (*pp) pp = &(*pp)->next;
  }
  node->next = *pp;
  *pp = node;
}

namespace {

// A value longer than a file may hold is refused: it could not be read back
// once written, and its length would not fit CdbValue::len.
bool value_fits(_GsvRec* gsv, size_t len) {
  if (len <= size_t(CDB_MAX_VALUE)) return true;
  MSG_message(gsv, MC_ERROR, MN_CDB_VALUE_LONG, int(CDB_MAX_VALUE));
  return false;
}

}  // namespace

// Replaces the values of a node with copies in the tree heap. The node's flags are left alone, so
// the caller must see that they suit the new values.
int cdb_set_values(_GsvRec* gsv, CDB* cdb, CdbKw* node,
                   const std::vector<std::string>& vals,
                   const std::vector<char>* quotes) {
  for (const std::string& v : vals)  // refused before anything changes
    if (!value_fits(gsv, v.size())) return MSG_FAIL;
  // The count stays zero until every value is stored, so a failure halfway leaves a node that
  // reads as having none.
  node->nvals = 0;
  node->vals = nullptr;
  if (vals.empty()) return 0;
  node->vals = static_cast<CdbValue*>(CDB_alloc(gsv, cdb, sizeof(CdbValue) * vals.size()));
  if (!node->vals) return MSG_FAIL;
  for (size_t i = 0; i < vals.size(); ++i) {
    char* t = static_cast<char*>(CDB_alloc(gsv, cdb, vals[i].size() + 1));
    if (!t) return MSG_FAIL;
    std::memcpy(t, vals[i].data(), vals[i].size());
    t[vals[i].size()] = 0;
    node->vals[i].raw = t;
    // With quotes given, the len field holds the value's quote character instead of its length.
    // Readers must go through cdb_value_len, which tells the two uses apart by the CDBKW_QUOTES
    // flag. The cast through unsigned char avoids sign extension.
    node->vals[i].len = quotes ? uint16_t(static_cast<unsigned char>((*quotes)[i]))
                               : uint16_t(vals[i].size());
    node->vals[i].cooked = 0;
  }
  node->nvals = int(vals.size());
  return 0;
}

// --- Access ----------------------------------------------------------------------

int cdb_value_len(const CdbKw* n, int i) {
  const CdbValue& v = n->vals[i];
  // When len is occupied by the quote character, the length is taken from the terminator, so such
  // a value ends at its first zero byte.
  return (n->flags & CDBKW_QUOTES) ? int(std::strlen(v.raw)) : int(v.len);
}

CdbKw* CDB_get_rootkw(_GsvRec*, CDB* cdb) { return cdb ? cdb->root : nullptr; }

// Finds the n-th parsed child, counting from 0, with the given id; id 0 accepts any id. Children
// that are unparsed or passed over are invisible here.
CdbKw* CDB_get_childkw(_GsvRec*, CdbKw* node, int id, int n) {
  if (!node) return nullptr;
  for (CdbKw* c = node->child; c; c = c->next)
    if ((c->flags & CDBKW_PARSED) && (!id || c->id == id) && n-- <= 0) return c;
  return nullptr;
}

// Steps to the next parsed sibling with the same id as this node, which walks the occurrences of a
// repeatable keyword without recounting from the parent.
CdbKw* CDB_nextchildkw(_GsvRec*, CdbKw* node) {
  if (!node) return nullptr;
  for (CdbKw* c = node->next; c; c = c->next)
    if ((c->flags & CDBKW_PARSED) && c->id == node->id) return c;
  return nullptr;
}

int CDB_get_childct(_GsvRec*, CdbKw* node, int id) {
  int n = 0;
  for (CdbKw* c = node ? node->child : nullptr; c; c = c->next)
    if ((c->flags & CDBKW_PARSED) && (!id || c->id == id)) ++n;
  return n;
}

// Looks up by name instead of id, so it works before any parse; nodes that a parse passed over are
// still skipped. A leading slash in name asks for a modifier, as in schema rows.
CdbKw* CDBN_get_childkw(_GsvRec* gsv, CdbKw* node, const char* name, int n) {
  if (!node || !name) return nullptr;
  bool mod = name[0] == '/';
  if (mod) ++name;
  for (CdbKw* c = node->child; c; c = c->next)
    if (bool(c->flags & CDBKW_MODIFIER) == mod && !(c->flags & CDBKW_PASSED) &&
        STR_stricmp(gsv, c->name, name) == 0 && n-- <= 0)
      return c;
  return nullptr;
}

int CDBN_get_childct(_GsvRec* gsv, CdbKw* node, const char* name) {
  int n = 0;
  while (CDBN_get_childkw(gsv, node, name, n)) ++n;
  return n;
}

// The name counts as argument 0, so a parsed node with two values reports 3. Zero means the node
// is null or not parsed.
int CDB_get_argct(_GsvRec*, CdbKw* node) {
  return node && (node->flags & CDBKW_PARSED) ? node->nvals + 1 : 0;
}

// Index -1 gives the id, 0 the name, and 1 to nvals the cooked values. Zero is also returned for a
// bad index or a value not cooked yet, so the result alone does not tell these apart from a real
// zero.
CdbVal CDB_get_argval(_GsvRec*, CdbKw* node, int i) {
  if (!node) return 0;
  if (i == -1) return CdbVal(node->id);
  if (i == 0) return reinterpret_cast<CdbVal>(node->name);
  if (i < 0 || i > node->nvals) return 0;
  return node->vals[i - 1].cooked;
}

const char* CDB_get_argval_raw(_GsvRec*, CdbKw* node, int i) {
  if (!node) return nullptr;
  if (i == 0) return node->name;
  if (i < 0 || i > node->nvals) return nullptr;
  return node->vals[i - 1].raw;
}

// --- Building ------------------------------------------------------------------

CdbKw* CDB_add_childkw(_GsvRec* gsv, CDB* cdb, CdbKw* parent, CdbKw* after,
                       const char* name, int id) {
  if (!cdb) return nullptr;
  if (!parent) parent = cdb->root;
  CdbKw* n = cdb_new_node(gsv, cdb, name, CDB_SRC_PROGRAM, nullptr, 0);
  if (!n) return nullptr;
  n->id = id;
  if (after) {
    n->next = after->next;
    after->next = n;
  } else {
    n->next = parent->child;
    parent->child = n;
  }
  return n;
}

// Only unlinks the node. Its memory stays in the tree heap, so the pointer remains usable until
// the tree is destroyed.
int CDB_remove_childkw(_GsvRec*, CDB* cdb, CdbKw* parent, CdbKw* node) {
  if (!cdb || !node) return MSG_FAIL;
  if (!parent) parent = cdb->root;
  for (CdbKw** pp = &parent->child; *pp; pp = &(*pp)->next)
    if (*pp == node) {
      *pp = node->next;
      node->next = nullptr;
      return 0;
    }
  return MSG_FAIL;
}

namespace {

// Makes room for at least n values and never shrinks. The larger array replaces the old one only
// after every allocation has worked, so a failure leaves the node as it was.
bool grow_values(_GsvRec* gsv, CDB* cdb, CdbKw* node, int n) {
  if (n <= node->nvals) return true;
  CdbValue* v = static_cast<CdbValue*>(CDB_alloc(gsv, cdb, sizeof(CdbValue) * size_t(n)));
  if (!v) return false;
  std::memset(v, 0, sizeof(CdbValue) * size_t(n));
  for (int i = 0; i < node->nvals; ++i) v[i] = node->vals[i];
  for (int i = node->nvals; i < n; ++i) {
    // New positions get an empty text, not a null pointer, because cooking and formatting read raw
    // directly. Setting value 3 on a node with one value leaves value 2 as an empty string.
    v[i].raw = CDB_strcpy(gsv, cdb, "");
    if (!v[i].raw) return false;
  }
  node->vals = v;
  node->nvals = n;
  return true;
}

}  // namespace

// The count includes the name, so 3 means two values. Lowering it just hides the tail; growing
// again later copies only the values still counted.
int CDB_set_argct(_GsvRec* gsv, CDB* cdb, CdbKw* node, int count) {
  if (!node || count < 1) return MSG_FAIL;
  if (!grow_values(gsv, cdb, node, count - 1)) return MSG_FAIL;
  node->nvals = count - 1;
  // A node without values will get no CDB_set_argval call to mark it, so it is marked parsed and
  // cooked here.
  if (count == 1) node->flags |= CDBKW_PARSED | CDBKW_COOKED;
  return 0;
}

int CDB_set_argval(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i, CdbVal v) {
  if (!node) return MSG_FAIL;
  if (i == -1) {
    node->id = int(v);
    return 0;
  }
  if (i == 0) {
    char* n = CDB_strcpy(gsv, cdb, reinterpret_cast<const char*>(v));
    if (!n) return MSG_FAIL;
    node->name = n;
    return 0;
  }
  if (i < 0 || !grow_values(gsv, cdb, node, i)) return MSG_FAIL;
  node->vals[i - 1].cooked = v;
  // The cooked mark covers the whole node, so a later parse will cook none of its values. A node
  // built this way needs each of its values set in cooked form. The raw text is not updated.
  node->flags |= CDBKW_PARSED | CDBKW_COOKED;
  return 0;
}

// Stores text for a later parse to cook. The length test comes before grow_values, so text that is
// too long leaves the number of values unchanged.
int CDB_set_argval_raw(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i,
                       const char* text) {
  if (!node || i < 1 || !value_fits(gsv, text ? std::strlen(text) : 0) ||
      !grow_values(gsv, cdb, node, i))
    return MSG_FAIL;
  char* t = CDB_strcpy(gsv, cdb, text ? text : "");
  if (!t) return MSG_FAIL;
  node->vals[i - 1].raw = t;
  node->vals[i - 1].len = uint16_t(std::strlen(t));
  node->vals[i - 1].cooked = 0;
  // Clearing the marks makes the next parse cook all the node's values again from their raw texts,
  // replacing cooked values set by program. Until then the node is hidden from id lookups.
  node->flags &= uint16_t(~(CDBKW_PARSED | CDBKW_COOKED));
  return 0;
}

int CDB_set_argval_string(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i,
                          const char* text) {
  if (CDB_set_argval_raw(gsv, cdb, node, i, text) < 0) return MSG_FAIL;
  // Points the cooked value at the stored text, as cooking a plain string does, but without
  // running the type's cook function. File name import, for example, does not take place.
  node->vals[i - 1].cooked = reinterpret_cast<CdbVal>(node->vals[i - 1].raw);
  node->flags |= CDBKW_PARSED | CDBKW_COOKED;
  return 0;
}

const CdbSchemaKeyword* CDB_schema_find(_GsvRec* gsv, CdbSchema* schema,
                                        const char* name) {
  std::vector<const CdbSchemaKeyword*> rows;
  flatten(schema, &rows);
  // Compares the row's name as written, so a modifier must be asked for with its slash. Rows
  // inside unnamed groups are found; children of named rows are not searched.
  for (const CdbSchemaKeyword* r : rows)
    if (STR_stricmp(gsv, r->name, name) == 0) return r;
  return nullptr;
}

// Leaves a value bare when nothing in it needs quoting, otherwise escapes it and puts it in single
// quotes. An empty value counts as not plain and becomes ''. Braces force quotes only in first
// position, so a{b stays bare.
std::string cdb_list_value(_GsvRec* gsv, const char* text, int len) {
  bool plain = len > 0;
  for (int i = 0; i < len && plain; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == '#' || c == '"' || c == '\'' || c == '\\' || c >= 127)
      plain = false;
  }
  if (plain && text[0] != '{' && text[0] != '}') return std::string(text, size_t(len));
  std::vector<char> esc(size_t(len) * 4 + 1);
  STR_strUnparse(gsv, text, len, esc.data(), int(esc.size()));
  return "'" + std::string(esc.data()) + "'";
}

// Appends one line without a line end and without the node's children. Cooked values are written
// through their type; an uncooked node, or one without a row, falls back on raw text. On failure,
// out keeps the part already written.
int CDB_format_kw(_GsvRec* gsv, const CdbSchemaKeyword* row, CdbKw* node,
                  int depth, std::string* out) {
  CDB_OSTR_indent(gsv, out, depth);
  *out += node->name;
  *out += ':';
  for (int i = 0; i < node->nvals; ++i) {
    *out += ' ';
    if ((node->flags & CDBKW_COOKED) && row) {
      if (CDB_uncook(gsv, desc_of(row, i), node->vals[i].cooked, out) != 0) return MSG_FAIL;
    } else {
      *out += cdb_list_value(gsv, node->vals[i].raw, cdb_value_len(node, i));
    }
  }
  return 0;
}

// --- Parsing -------------------------------------------------------------------

namespace {

// Declared ahead because parsing is mutually recursive: parse_rows calls parse_row, which calls
// parse_node, which calls parse_rows for the children.
int parse_rows(_GsvRec* gsv, CDB* cdb, CdbKw* parent, CdbSchema* rows, bool top);

int parse_node(_GsvRec* gsv, CDB* cdb, CdbKw* node, const CdbSchemaKeyword* row) {
  if (node->nvals > row->maxct) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TOO_MANY, node->name, int(row->maxct),
                fname_of(node), node->line);
    return MSG_FAIL;
  }
  if (node->nvals < row->minct) {
    MSG_message(gsv, MC_ERROR, MN_CDB_TOO_FEW, node->name, int(row->minct),
                fname_of(node), node->line);
    return MSG_FAIL;
  }
  // If a value fails to cook, the mark is not set, so another parse starts again from the first
  // value.
  if (!(node->flags & CDBKW_COOKED)) {
    for (int i = 0; i < node->nvals; ++i) {
      CdbVal v = 0;
      if (CDB_cook(gsv, cdb, desc_of(row, i), node->vals[i].raw,
                   cdb_value_len(node, i), &v) != 0) {
        MSG_message(gsv, MC_ERROR, MN_CDB_COOK, i + 1, node->name,
                    fname_of(node), node->line);
        return MSG_FAIL;
      }
      node->vals[i].cooked = v;
    }
    node->flags |= CDBKW_COOKED | CDBKW_CHANGED;
  }
  node->id = row->id;
  node->flags = uint16_t((node->flags | CDBKW_PARSED) & ~CDBKW_PASSED);
  if (row->children && parse_rows(gsv, cdb, node, row->children, false) < 0)
    return MSG_FAIL;
  if (row->flags & CDBF_ALLCHILD) {
    for (CdbKw* c = node->child; c; c = c->next) c->flags |= CDBKW_PARSED;
  } else if (!(row->flags & CDBF_ANYCHILD)) {
    // This has to run after the children's rows, whose marks it relies on. A child that no row
    // took is an error; a passed-over one is not, since a row did recognize it.
    for (CdbKw* c = node->child; c; c = c->next)
      if (!(c->flags & (CDBKW_PARSED | CDBKW_PASSED))) {
        MSG_message(gsv, MC_ERROR, MN_CDB_UNKNOWN_CHILD, c->name, node->name,
                    fname_of(c), c->line);
        return MSG_FAIL;
      }
  }
  return 0;
}

// The passed mark keeps the node from being reported as unknown or unparsed, and dropping the
// parsed mark hides it from id lookups. If a later parse chooses the node, parse_node reverses
// both.
void pass_over(CdbKw* n) {
  n->flags = uint16_t((n->flags | CDBKW_PASSED) & ~CDBKW_PARSED);
}

int parse_row(_GsvRec* gsv, CDB* cdb, CdbKw* parent,
              const CdbSchemaKeyword* row, bool top) {
  std::vector<CdbKw*> m;
  for (CdbKw* c = parent->child; c; c = c->next)
    if (node_matches(gsv, c, row)) m.push_back(c);
  if (m.empty()) {
    // Tested before the default flag, so a row with both flags still fails when the keyword is
    // absent.
    if (row->flags & CDBF_REQUIRED) {
      if (top) MSG_message(gsv, MC_ERROR, MN_CDB_REQUIRED, row->name);
      else
        MSG_message(gsv, MC_ERROR, MN_CDB_CHILD_REQUIRED, row->name,
                    parent->name, parent->line);
      return MSG_FAIL;
    }
    if (!(row->flags & CDBF_DEFAULT)) return 0;
    CdbKw* n = cdb_new_node(gsv, cdb, row_match_name(row), CDB_SRC_PROGRAM,
                            nullptr, 0);
    if (!n) return MSG_FAIL;
    if (is_modifier_row(row)) n->flags |= CDBKW_MODIFIER;
    std::vector<std::string> vals;
    // Fills all maxct positions, with empty text where there is no default, then lets parse_node
    // cook them like values read from input. The node is linked into the tree, so a later parse
    // finds it instead of making another.
    for (int i = 0; i < row->maxct; ++i) {
      const CdbValueDesc* d = desc_of(row, i);
      vals.push_back(d->defval ? d->defval : "");
    }
    if (cdb_set_values(gsv, cdb, n, vals, nullptr) < 0) return MSG_FAIL;
    n->flags |= CDBKW_DEFAULT;
    cdb_link_child(parent, n);
    return parse_node(gsv, cdb, n, row);
  }
  if (row->flags & CDBF_REPEAT) {
    for (CdbKw* n : m)
      if (parse_node(gsv, cdb, n, row) < 0) return MSG_FAIL;
    return 0;
  }
  if ((row->flags & CDBF_UNIQUE) && m.size() > 1) {
    MSG_message(gsv, MC_ERROR, MN_CDB_UNIQUE, m[1]->name, fname_of(m[1]), m[1]->line);
    return MSG_FAIL;
  }
  // Picks one occurrence. For three real ones with values 1, 2, 3 the last is taken, and 1 and 2
  // are passed over. With CDBF_KEEP, if 1 was parsed earlier, it stays chosen.
  CdbKw* chosen = nullptr;
  if (row->flags & CDBF_KEEP)
    for (CdbKw* n : m)
      if ((n->flags & CDBKW_PARSED) && !(n->flags & CDBKW_DEFAULT)) {
        chosen = n;
        break;
      }
  if (!chosen)
    for (CdbKw* n : m)
      if (!(n->flags & CDBKW_DEFAULT)) chosen = n;  // the last real one
  // Reached when only nodes made from defaults exist, as in a second parse with no real occurrence
  // added.
  if (!chosen) chosen = m.back();
  for (CdbKw* n : m)
    if (n != chosen) pass_over(n);
  return parse_node(gsv, cdb, chosen, row);
}

int parse_rows(_GsvRec* gsv, CDB* cdb, CdbKw* parent, CdbSchema* rows, bool top) {
  std::vector<const CdbSchemaKeyword*> flat;
  flatten(rows, &flat);
  for (const CdbSchemaKeyword* row : flat)
    if (parse_row(gsv, cdb, parent, row, top) < 0) return MSG_FAIL;
  return 0;
}

void usage_rows(_GsvRec* gsv, CDB* cdb, CdbSchema* rows, int depth,
                std::string* out) {
  std::vector<const CdbSchemaKeyword*> flat;
  flatten(rows, &flat);
  for (const CdbSchemaKeyword* row : flat) {
    const char* nm = row_match_name(row);
    // Names starting with an underscore are left out along with their children, unless the tree
    // asks for hidden rows.
    if (nm[0] == '_' && !cdb->show_hidden) continue;
    CDB_OSTR_indent(gsv, out, depth * 2);
    if (is_modifier_row(row)) *out += "/" + std::string(nm);
    else *out += std::string(nm) + ":";
    for (int i = 0; i < row->maxct; ++i) {
      // Separates required values from optional ones. With minct 1 and maxct 3 the row reads: one
      // argument, "Optional:", then two more.
      if (i == row->minct) *out += " Optional:";
      *out += ' ';
      const CdbValueDesc* d = desc_of(row, i);
      CDB_usage_arg(gsv, cdb, d, out);
      if ((row->flags & CDBF_DEFAULT) && d->defval) *out += "[" + std::string(d->defval) + "]";
    }
    *out += '\n';
    if (row->children) usage_rows(gsv, cdb, row->children, depth + 1, out);
  }
}

}  // namespace

int CDB_usage_dump(_GsvRec* gsv, CDB* cdb, CdbSchema* schema, std::string* out) {
  if (!cdb) return MSG_FAIL;
  // Must run before the footnote loop, because printing the rows is what registers the enum
  // tables.
  usage_rows(gsv, cdb, schema, 0, out);
  // Footnotes of enum types, in order of first use.
  for (size_t i = 0; i < cdb->footnotes.size(); ++i) {
    // The register keeps just the table address, so a temporary descriptor is built around it.
    CdbValueDesc d = {CDBT_ENUM, reinterpret_cast<intptr_t>(cdb->footnotes[i]), nullptr};
    CDB_usage_footnote(gsv, &d, int(i) + 1, out);
  }
  return 0;
}

int CDB_parse(_GsvRec* gsv, CDB* cdb, CdbSchema* schema) {
  if (!cdb) return MSG_FAIL;
  // The usage text is written by the first parse that manages to open the file; the open stream
  // then stops later parses from repeating it. Failing to open it does not affect the parse.
  if (!cdb->usage_file.empty() && !cdb->usage) {
    std::string text;
    CDB_usage_dump(gsv, cdb, schema, &text);
    if (OSTR_FILE_create(gsv, &cdb->usage, cdb->usage_file.c_str(), 0) == 0 && cdb->usage)
      OSTR_putchars(gsv, cdb->usage, text.data(), text.size());
  }
  // Children of the root that match no row are not an error here; CDB_warn_unparsed is what
  // reports them.
  return parse_rows(gsv, cdb, cdb->root, schema, true);
}

// Parses a single node against the first row that matches it. The rules about several occurrences,
// required rows and defaults are not applied to the node itself, only to its children. With no
// matching row it fails without a message.
int CDB_parse_kw(_GsvRec* gsv, CDB* cdb, CdbKw* node, CdbSchema* schema) {
  std::vector<const CdbSchemaKeyword*> flat;
  flatten(schema, &flat);
  for (const CdbSchemaKeyword* row : flat)
    if (node_matches(gsv, node, row)) return parse_node(gsv, cdb, node, row);
  return MSG_FAIL;
}

// Looks at direct children only and returns 1 if it warned about at least one, otherwise 0.
int CDB_warn_unparsed(_GsvRec* gsv, CdbKw* node) {
  int any = 0;
  for (CdbKw* c = node ? node->child : nullptr; c; c = c->next)
    if (!(c->flags & (CDBKW_PARSED | CDBKW_PASSED))) {
      MSG_message(gsv, MC_WARNING, MN_CDB_UNPARSED, c->name, fname_of(c), c->line);
      any = 1;
    }
  return any;
}

namespace {

// Adapts CDB_initialize to the signature a package start function needs; the options are ignored.
int cdbtypes_start(_GsvRec* gsv, const UtlInitOptions*) { return CDB_initialize(gsv); }

}  // namespace

void CDB_register_package() {
  UTL_register_package(UTL_PKG_CDBTYPES, "cdbtypes", cdbtypes_start, CDB_terminate);
}
