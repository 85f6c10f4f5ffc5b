/*
** The operator table (see tpop.h).
**
** Name tables of a kernel record (gsv->optable): 49 display names copied
** from the message catalogue (the built-in name when the catalogue lacks
** the text), 49 override names (null until loaded), and four 32-byte
** output buffers used in turn by TpOp_name_withoparg.  The tables live in
** the default heap and are built into locals and published only when
** complete.
*/
#include "engine/query/tpop.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/text/date.h"
#include "engine/base/memory/heap.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/base/kernel/utl.h"
#include "engine/storage/vdb.h"
#include "engine/storage/vfloat.h"

// Maps query operators between text, numeric codes and behaviour, and runs the relational tests
// that filters need. TpOp_byname splits text into words, looks them up in the record's name tables
// and joins one operator row with its modifier bits; TpOp_name_withoparg turns such a code back
// into text. The name functions share gsv->optable, built on first use, while the predicates read
// just the static rows through rowOf. The tests reduce a pair of values to an ordering or a match
// and apply Not last. TpOp_register_vdb passes them to the database layer. Rows are found by
// position, so their order must agree with TpOpRow.
const TpOpDescRow TpOpDesc[TPOP_ROWS] = {
    /* name          prec ev res msg  flags accepts bit */
    {"None", 0, 0, 0, 0x80, 0, 0, 0},
    {"_Assign", 80, 0, 0, 0x81, 0, 0, 0},
    {"Not", 75, 0, 0, 0x82, 0, 0, 0x100},
    {"Case", 75, 0, 0, 0x83, 0, 0, 0x200},
    {"Many", 75, 0, 0, 0x84, 0, 0, 0x400},
    {"Accrue", 70, 1, 8, 0x85, 0, 0, 0},
    {"Or", 70, 1, 8, 0x86, 0, 0, 0},
    {"_Average", 70, 1, 8, 0x87, 4, 0, 0},
    {"And", 70, 1, 8, 0x88, 0, 0, 0},
    {"_System", 60, 0, 0, 0x89, 5, 0, 0},
    {"_Sql", 60, 0, 0, 0x8a, 5, 0, 0},
    {"All", 50, 2, 1, 0x8b, 0, 0xc00, 0},
    {"Paragraph", 45, 2, 1, 0x8c, 0, 0xc00, 0},
    {"Sentence", 40, 2, 1, 0x8d, 0, 0xc00, 0},
    {"Phrase", 30, 2, 1, 0x8e, 0, 0xc00, 0},
    {"Any", 25, 2, 1, 0x8f, 0, 0x400, 0},
    {"Carda", 20, 0, 0, 0x90, 0, 0, 0},
    {"Field", 20, 0, 0, 0x91, 0, 0, 0},
    {"Word", 10, 3, 1, 0x92, 1, 0x600, 0},
    {"Stem", 10, 3, 1, 0x93, 1, 0x400, 0},
    {"Soundex", 10, 3, 1, 0x94, 1, 0x400, 0},
    {"Thesaurus", 10, 3, 1, 0x95, 3, 0x400, 0},
    {"Wildcard", 10, 3, 1, 0x96, 1, 0x600, 0},
    {"=", 55, 4, 1, 0x97, 1, 0x300, 0},
    {">", 55, 4, 1, 0x98, 1, 0x300, 0},
    {"<", 55, 4, 1, 0x99, 1, 0x300, 0},
    {">=", 55, 4, 1, 0x9a, 1, 0x300, 0},
    {"<=", 55, 4, 1, 0x9b, 1, 0x300, 0},
    {"Substring", 55, 4, 1, 0x9c, 1, 0x300, 0},
    {"Starts", 55, 4, 1, 0x9d, 1, 0x300, 0},
    {"Ends", 55, 4, 1, 0x9e, 1, 0x300, 0},
    {"Matches", 55, 4, 1, 0x9f, 1, 0x300, 0},
    {"_Sec", 55, 4, 1, 0xa0, 1, 0x300, 0},
    {"Through", 55, 4, 1, 0xa1, 1, 0x300, 0},
    {"Contains", 55, 4, 1, 0xa2, 1, 0x300, 0},
    {"Typo", 10, 3, 1, 0xa8, 3, 0x400, 0},
    {"Suggest", 10, 3, 1, 0xa7, 3, 0x400, 0},
    {"_Leaf", 10, 0, 0, 0xa4, 0, 0, 0},
    {"_Comb", 70, 0, 0, 0xa5, 0, 0, 0},
    {"_Phrs", 30, 0, 0, 0xa6, 0, 0, 0},
    {"Near", 35, 2, 8, 0xa9, 0, 0xc00, 0},  // Many is taken too: "<Many> <Order> Near/5" is a valid text
    {"Recent", 55, 0, 8, 0xaa, 5, 0, 0},
    {"_ZoneType", 48, 0, 1, 0xac, 0, 0xc00, 0},
    {"In", 48, 2, 1, 0xab, 0, 0x400, 0},
    {"Order", 75, 0, 0, 0xad, 0, 0, 0x800},
    {"Sum", 70, 1, 8, 0xae, 0, 0, 0},
    {"Product", 70, 1, 8, 0xaf, 0, 0, 0},
    {"Complement", 70, 1, 8, 0xb0, 8, 0, 0},
    {"YesNo", 70, 1, 8, 0xb1, 8, 0, 0},
};

namespace {

// Must stay plain data: it is zeroed with memset and released as a raw heap block, so no
// constructor or destructor runs.
struct TpOpTables {
  char *display[TPOP_ROWS];
  char *override_[TPOP_ROWS];
  // Each buffer holds 31 characters and a terminator.
  char out[4][32];
  unsigned counter;
};

inline TpOpTables *tablesOf(_GsvRec *gsv) { return gsv ? (TpOpTables *)gsv->optable : nullptr; }
// Masks off the modifiers and sends an index outside the table to row 0, so a bad code reads as
// None instead of running past the array. 0x117 gives row 0x17 = 23; 60 gives row 0.
inline const TpOpDescRow &rowOf(OpCode code) {
  uint32_t r = code & OP_ROW;
  return TpOpDesc[r < TPOP_ROWS ? r : 0];
}

// Takes the table as an argument, not from gsv->optable, so that it also serves a half-built table
// that was never published.
void freeTables(_GsvRec *gsv, TpOpTables *t) {
  if (!t) return;
  for (int i = 0; i < TPOP_ROWS; i++) {
    HEAP_free(gsv, gsv->heap0, t->display[i]);
    HEAP_free(gsv, gsv->heap0, t->override_[i]);
  }
  HEAP_free(gsv, gsv->heap0, t);
}

void destroyCallback(_GsvRec *gsv) { TpOp_destroy(gsv); }

// Builds the tables on first use. Null means gsv is null or the build failed, and callers must
// check for it.
TpOpTables *tables(_GsvRec *gsv) {
  if (!tablesOf(gsv) && TpOp_initialize(gsv)) return nullptr;
  return tablesOf(gsv);
}

// An override hides the display name in lookups: the display name no longer matches while an
// override is set. row must be within 0 to 48.
const char *lookupName(TpOpTables *t, int row) {
  return t->override_[row] ? t->override_[row] : t->display[row];
}

// Dash and slash count like blanks, which is why "Many-Order-Near/5" gives the same words as "Many
// Order Near 5".
inline bool isSep(char c) { return c == ' ' || c == '\t' || c == '-' || c == '/'; }

/* Splits operator text into words (see TpOp_byname).  A bracketed word's
** text ends at its '>' (or at the end of an enclosing bracket); brackets
** are followed in one pass, so deep nesting costs no stack. */
void splitWords(const char *s, std::vector<std::string> &out) {
  // limit is where the current word must stop: the end of the text, or the '>' of the open
  // bracket. In "<Near/5>" limit is 7, so the words are "Near" and "5".
  size_t n = std::strlen(s), i = 0, limit = n, gt = 0; /* gt: next '>' */
  while (i < n) {
    if (i == limit) { /* the closing '>' of a bracket */
      i++;
      limit = n;
      continue;
    }
    char c = s[i];
    if (isSep(c)) {
      i++;
      continue;
    }
    // '<' opens a bracket only when a name can follow. Before a separator, '=', '>' or the limit
    // it is an operator itself, so "<=" and a lone "<" remain words.
    if (c == '<' && i + 1 < limit && !isSep(s[i + 1]) && s[i + 1] != '=' && s[i + 1] != '>') {
      // The '>' found earlier stays valid until i passes it. Searching again only then keeps a
      // long run of '<' from rescanning the text each time.
      if (gt <= i) {
        gt = i + 1;
        while (gt < n && s[gt] != '>') gt++;
      }
      // An inner bracket may not reach beyond the enclosing one. With no '>' left, gt is n and the
      // word may run to the end of the text.
      limit = gt < limit ? gt : limit;
      i++;
      continue;
    }
    size_t j = i + 1;
    if (c == '>' || c == '<' || c == '!') {
      while (j < limit && !isSep(s[j])) j++; /* taken whole: ">", ">=", "<=", "!=" */
    } else {
      while (j < limit && !isSep(s[j]) && s[j] != '<') j++;
    }
    out.emplace_back(s + i, j - i);
    i = j;
  }
}

// An empty word is no number. Signs cannot pass either; a leading dash has already been dropped as
// a separator.
bool allDigits(const std::string &w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// The lengths must agree before the case-blind compare, so that "Near" does not match a longer
// word that starts with it.
bool sameName(_GsvRec *gsv, const char *a, const std::string &w) {
  return a && std::strlen(a) == w.size() && STR_strnicmp_tbl(gsv, a, w.c_str(), (int)w.size()) == 0;
}

} // namespace

int TpOp_initialize(_GsvRec *gsv) {
  if (!gsv) return MSG_FAIL;
  if (gsv->optable) return 0;
  TpOpTables *t = (TpOpTables *)HEAP_alloc(gsv, gsv->heap0, sizeof(TpOpTables), HEAP_NOCOLOUR);
  if (!t) return MSG_FAIL;
  // Null pointers in the unfilled slots let freeTables run after a failure part-way through the
  // loop, without meeting stray values.
  std::memset(t, 0, sizeof *t);
  for (int i = 0; i < TPOP_ROWS; i++) {
    char text[MSG_TEXT_MAX];
    const char *name = TpOpDesc[i].name;
    // An empty catalogue text counts as missing too. name may now point into text, which lasts for
    // this pass only, hence the copy right after.
    if (MsgVdbRead(gsv, TpOpDesc[i].message, nullptr, nullptr, text) == 0 && text[0]) name = text;
    t->display[i] = HEAP_strcpy(gsv, gsv->heap0, name, HEAP_NOCOLOUR);
    if (!t->display[i]) {
      freeTables(gsv, t);
      return MSG_FAIL;
    }
  }
  if (UTL_push_destroy(gsv, destroyCallback)) {
    /* no room for the clean-up: the heap goes with the record anyway */
  }
  gsv->optable = t;
  return 0;
}

void TpOp_destroy(_GsvRec *gsv) {
  if (!gsv || !gsv->optable) return;
  TpOpTables *t = tablesOf(gsv);
  // Unhooked before it is freed, so the record never points at released memory. A second call,
  // such as the clean-up callback after an explicit destroy, finds null and returns.
  gsv->optable = nullptr;
  freeTables(gsv, t);
}

const char *TpOp_display_name(_GsvRec *gsv, uint32_t row) {
  TpOpTables *t = tables(gsv);
  if (!t || row >= TPOP_ROWS) return "???";
  return t->display[row];
}

// Collects modifier bits and at most one main operator from the words, in any order, then checks
// the bits against what that operator accepts. "<Many> <Order> Near/5" gives 0x400 | 0x800 | 40 =
// 0xC28 with argument 5.
OpCode TpOp_byname(_GsvRec *gsv, const char *text, long *argument) {
  if (argument) *argument = 0;
  // May be null; the lookup then falls back to the built-in names, so parsing still works without
  // the tables.
  TpOpTables *t = tables(gsv);
  if (!text) return 0;
  std::vector<std::string> words;
  splitWords(text, words);
  uint32_t mods = 0, main = 0, single = 0;
  int opWords = 0;
  bool haveMain = false;
  long arg = 0;
  for (const std::string &w : words) {
    int row = -1;
    // The lowest matching row wins if two rows carry the same name.
    for (int i = 0; i < TPOP_ROWS; i++) {
      const char *name = t ? lookupName(t, i) : TpOpDesc[i].name;
      if (sameName(gsv, name, w)) {
        row = i;
        break;
      }
    }
    uint32_t addMod = 0;
    int addMain = -1;
    if (row >= 0) {
      if (TpOpDesc[row].modbit)
        addMod = TpOpDesc[row].modbit;
      else
        addMain = row;
    } else if (allDigits(w)) {
      /* A distance too large for 32 bits is refused, never cut. */
      arg = 0;
      // Testing after each digit stops at the first excess: 2147483648 is refused on its tenth
      // digit. The whole text fails, whatever the operator.
      for (char c : w) {
        arg = arg * 10 + (c - '0');
        if (arg > 0x7FFFFFFFL) return 0;
      }
      // Numbers do not count as operator words. If several are given, the last one stands.
      continue;
    } else if (w == "!=") {
      // One word that sets both a modifier and a main operator, so "Not !=" is refused below for
      // giving Not twice.
      addMod = OP_NOT;
      addMain = TPOP_EQ;
    } else if (STR_stricmp_tbl(gsv, w.c_str(), "Wordgroup") == 0) {
      // Wordgroup and Filter are extra spellings, tried after the table names, so a row that
      // carries such a name takes precedence.
      addMain = TPOP_ANY;
    } else if (STR_stricmp_tbl(gsv, w.c_str(), "Filter") == 0) {
      addMain = TPOP_FIELD;
    } else {
      return 0;
    }
    opWords++;
    if (addMod) {
      if (mods & addMod) return 0;
      mods |= addMod;
      single = (uint32_t)row;
    }
    if (addMain >= 0) {
      if (haveMain) return 0;
      haveMain = true;
      main = (uint32_t)addMain;
    }
  }
  // A modifier on its own yields its row number, not its bit: "Not" returns 2, not 0x100. Two
  // modifiers without an operator return 0.
  if (!haveMain) return opWords == 1 && mods ? single : 0;
  uint32_t accepts = TpOpDesc[main].accepts;
  // Stem does not accept Case, yet "Case Stem" is a valid text: the bit is dropped here, before
  // the check that would refuse it, and the result is plain Stem, 19.
  if (main == TPOP_STEM && (mods & OP_CASE)) mods &= ~OP_CASE;
  // A modifier the operator does not take voids the whole text: "Case Near" returns 0, as Near
  // accepts 0xC00 and Case is 0x200.
  if (mods & ~accepts) return 0;
  if (main == TPOP_NEAR && argument) *argument = arg;
  return main | mods;
}

const char *TpOp_name_withoparg(_GsvRec *gsv, OpCode code, long argument) {
  TpOpTables *t = tables(gsv);
  if (!t) return "???";
  // The fifth call overwrites the first result, so a caller that keeps a name longer must copy it.
  // The counter may wrap freely, since 2^32 is a multiple of 4.
  char *buf = t->out[t->counter++ % 4];
  uint32_t row = code & OP_ROW;
  if (row >= TPOP_ROWS) row = 0;
  std::string s;
  auto bracket = [&](const char *name) { s += "<"; s += name; s += ">"; };
  // Equality with Not has its own sign, so no separate Not bracket is printed. TpOp_byname reads
  // "!=" back as 0x117.
  bool ne = row == TPOP_EQ && (code & OP_NOT);
  if ((code & OP_NOT) && !ne) bracket(t->display[TPOP_NOT]);
  if (code & OP_MANY) bracket(t->display[TPOP_MANY]);
  if (code & OP_CASE) bracket(t->display[TPOP_CASE]);
  if (code & OP_ORDER) bracket(t->display[TPOP_ORDER]);
  const char *name = ne ? "!=" : t->display[row];
  unsigned char c0 = (unsigned char)name[0];
  if (row == TPOP_NEAR && argument) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "<%s/%ld>", name, argument);
    // Names that start with a letter, digit or underscore get brackets; signs such as ">=" are
    // printed bare.
    s += tmp;
  } else if (c0 == '_' || (c0 >= '0' && c0 <= '9') || STR_isalpha(gsv, c0)) {
    bracket(name);
  } else {
    s += name;
  }
  // A text longer than 31 characters is cut to fit the buffer.
  std::snprintf(buf, 32, "%s", s.c_str());
  return buf;
}

// Gives each row its built-in name as override, so that lookups take the built-in names even where
// the display names are translated. A failure part-way leaves the earlier rows changed.
int TpOp_opname_load_init(_GsvRec *gsv) {
  TpOpTables *t = tables(gsv);
  if (!t) return MSG_FAIL;
  for (int i = 0; i < TPOP_ROWS; i++) {
    char *c = HEAP_strcpy(gsv, gsv->heap0, TpOpDesc[i].name, HEAP_NOCOLOUR);
    if (!c) return MSG_FAIL;
    HEAP_free(gsv, gsv->heap0, t->override_[i]);
    t->override_[i] = c;
  }
  return 0;
}

int TpOp_opname_load(_GsvRec *gsv, const char *builtin, const char *name) {
  TpOpTables *t = tables(gsv);
  if (!t || !builtin || !name) return MSG_FAIL;
  for (int i = 0; i < TPOP_ROWS; i++) {
    if (STR_stricmp_tbl(gsv, TpOpDesc[i].name, builtin) == 0) {
      // The new copy is made before the old one is released, so running out of heap leaves the
      // previous override in place.
      char *c = HEAP_strcpy(gsv, gsv->heap0, name, HEAP_NOCOLOUR);
      if (!c) return MSG_FAIL;
      HEAP_free(gsv, gsv->heap0, t->override_[i]);
      t->override_[i] = c;
      return 0;
    }
  }
  return MSG_FAIL;
}

// Lookups fall back to the display names afterwards.
int TpOp_opname_load_clear(_GsvRec *gsv) {
  TpOpTables *t = tables(gsv);
  if (!t) return MSG_FAIL;
  for (int i = 0; i < TPOP_ROWS; i++) {
    HEAP_free(gsv, gsv->heap0, t->override_[i]);
    t->override_[i] = nullptr;
  }
  return 0;
}

// Start with *index at 0 and call until it fails; *index is not changed on failure. The returned
// pointers belong to the tables, so they must not be freed or kept beyond TpOp_destroy.
int TpOp_opname_loop(_GsvRec *gsv, int *index, const char **builtin, const char **display) {
  TpOpTables *t = tables(gsv);
  if (!t || !index || *index < 0) return MSG_FAIL;
  for (int i = *index; i < TPOP_ROWS; i++) {
    if (STR_stricmp_tbl(gsv, t->display[i], TpOpDesc[i].name) != 0) {
      if (builtin) *builtin = TpOpDesc[i].name;
      if (display) *display = t->display[i];
      *index = i + 1;
      return 0;
    }
  }
  return MSG_FAIL;
}

// Covers accrue, position and word rows; filters, type 4, are left out.
int TpOp_iscarda(OpCode c) { int e = rowOf(c).evtype; return e >= 1 && e <= 3; }
int TpOp_isfilter(OpCode c) { return rowOf(c).evtype == OPEV_FILTER; }
int TpOp_isevaccrue(OpCode c) { return rowOf(c).evtype == OPEV_ACCRUE; }
int TpOp_isposition(OpCode c) { return rowOf(c).evtype == OPEV_POSITION; }
int TpOp_isautodef(OpCode c) { return rowOf(c).evtype == OPEV_WORD; }
int TpOp_isterminal(OpCode c) { return (rowOf(c).flags & TPOP_F_TERMINAL) ? 1 : 0; }
int TpOp_isexpand(OpCode c) { return (rowOf(c).flags & TPOP_F_EXPAND) ? 1 : 0; }
int TpOp_isimplemented(OpCode c) { return (rowOf(c).flags & TPOP_F_UNIMPLEMENTED) ? 0 : 1; }
int TpOp_isunary(OpCode c) { return (rowOf(c).flags & TPOP_F_UNARY) ? 1 : 0; }
uint32_t TpOp_ismodifier(OpCode c) { return rowOf(c).modbit; }
int TpOp_evtype(OpCode c) { return rowOf(c).evtype; }
// Not has 75 in its row but evaluation type 0, so it reports 0 here.
int TpOp_precedence(OpCode c) { return rowOf(c).evtype ? rowOf(c).precedence : 0; }

// Word gives 1, and Word with Many gives 8. Results other than 1 are unaffected by Many.
int TpOp_evres(OpCode c) {
  int r = rowOf(c).result;
  return r == 1 && (c & OP_MANY) ? 8 : r;
}

// A modifierRow that is no modifier has bit 0, so the answer is 0.
uint32_t TpOp_ismod(OpCode code, uint32_t modifierRow) {
  return code & rowOf(modifierRow).modbit;
}

// Returns the code unchanged when the row is no modifier, the operator does not accept the bit, or
// sign is 0. Setting Not on "=" turns 0x17 into 0x117.
OpCode TpOp_modify(OpCode code, uint32_t modifierRow, int sign) {
  uint32_t bit = rowOf(modifierRow).modbit;
  if (!bit || !(rowOf(code).accepts & bit) || sign == 0) return code;
  return sign > 0 ? (code | bit) : (code & ~bit);
}

// Adds bits and never clears those already in to. Copying from Word with Case and Many (0x612) to
// Phrase (0x0E) gives 0x40E, because Phrase does not take Case.
OpCode TpOp_copymods(OpCode to, OpCode from) {
  return to | (from & rowOf(to).accepts & OP_MODS);
}

// A child must not bind more loosely than its parent: Word (10) may stand under Phrase (30), "="
// (55) may not. Accrue parents skip the comparison and take any child that has an evaluation type.
int TpOp_valid_precedence(OpCode parent, OpCode child) {
  const TpOpDescRow &p = rowOf(parent);
  if (p.evtype == OPEV_NONE || (p.flags & TPOP_F_TERMINAL)) return MSG_FAIL;
  if ((child & OP_ROW) == 0) return 0;
  const TpOpDescRow &c = rowOf(child);
  if (c.evtype == OPEV_NONE) return MSG_FAIL;
  if (p.evtype == OPEV_ACCRUE) return 0;
  // As a parent, Any is measured with All's 50 instead of its own 25, so it can hold a Sentence
  // (40). As a child it still counts as 25.
  int pp = (parent & OP_ROW) == TPOP_ANY ? TpOpDesc[TPOP_ALL].precedence : p.precedence;
  int cp = c.precedence;
  // Near needs a strictly lower child, which rules out Near inside Near (35 against 35) but allows
  // Phrase (30).
  if ((parent & OP_ROW) == TPOP_NEAR) return cp < pp ? 0 : MSG_FAIL;
  return cp <= pp ? 0 : MSG_FAIL;
}

// Field and operator each end at the first blank, and the rest is the value: "price >= 10" gives
// "price", 26 and "10". Modifiers must therefore be joined to the operator, as in
// "<Not><Contains>".
int TpOp_filter_dissect(_GsvRec *gsv, const char *text, char *field, int fieldRoom,
                        OpCode *code, char *value, int valueRoom) {
  if (!text) return MSG_FAIL;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const char *p = text;
  while (blank(*p)) p++;
  const char *f = p;
  while (*p && !blank(*p)) p++;
  size_t flen = (size_t)(p - f);
  // Equal length is refused as well, to keep a byte for the terminator.
  if (flen == 0 || !field || fieldRoom <= 0 || flen >= (size_t)fieldRoom) return MSG_FAIL;
  while (blank(*p)) p++;
  const char *o = p;
  while (*p && !blank(*p)) p++;
  size_t olen = (size_t)(p - o);
  if (olen == 0 || olen > 62) return MSG_FAIL;
  std::string op(o, olen);
  OpCode c = TpOp_byname(gsv, op.c_str(), nullptr);
  if (!c || !TpOp_isfilter(c)) return MSG_FAIL;
  while (blank(*p)) p++;
  const char *v = p;
  size_t vlen = std::strlen(v);
  while (vlen && blank(v[vlen - 1])) vlen--;
  // Two quotes with nothing between them stay as the value, since stripping them would leave it
  // empty and make the call fail.
  if (vlen > 2 && (v[0] == '\'' || v[0] == '"' || v[0] == '`') && v[vlen - 1] == v[0]) {
    v++;
    vlen -= 2;
  }
  if (vlen == 0 || !value || valueRoom <= 0 || vlen >= (size_t)valueRoom) return MSG_FAIL;
  // The outputs are written only after all parts have passed, so a failed call leaves them
  // untouched.
  std::memcpy(field, f, flen);
  field[flen] = 0;
  std::memcpy(value, v, vlen);
  value[vlen] = 0;
  if (code) *code = c;
  return 0;
}

namespace {

inline int notted(OpCode code, int result) { return (code & OP_NOT) ? !result : result; }

/* Generic ordered comparison result for = > < >= <= and Contains (-1
** for any other code). cmp: <0, 0, >0 of a against b. */
int relate(OpCode code, int cmp) {
  switch (code & OP_ROW) {
  case TPOP_EQ:
  case TPOP_CONTAINS: return cmp == 0;
  case TPOP_GT: return cmp > 0;
  case TPOP_LT: return cmp < 0;
  case TPOP_GE: return cmp >= 0;
  case TPOP_LE: return cmp <= 0;
  default: return -1;
  }
}

// An unsupported operator (-1) ends as 0 before Not is applied; otherwise Not would turn it into a
// match.
int finish(OpCode code, int r) { return r < 0 ? 0 : notted(code, r); }

/* Dates: b on a local midnight stands for [b, b + day). */
int dateRelate(OpCode code, uint64_t a, uint64_t b, uint64_t day, bool midnight) {
  if (!midnight) return finish(code, relate(code, (a > b) - (a < b)));
  // Computed in 64 bits, so the end of a day close to the 32-bit limit does not wrap to a small
  // number.
  uint64_t end = b + day;
  int r;
  switch (code & OP_ROW) {
  case TPOP_EQ:
  case TPOP_CONTAINS: r = b <= a && a < end; break;
  case TPOP_GT: r = a >= end; break;
  case TPOP_LT: r = a < b; break;
  case TPOP_GE: r = a >= b; break;
  case TPOP_LE: r = a < end; break;
  default: return 0;
  }
  return notted(code, r);
}

} // namespace

// A negative length means the text is terminated and gets measured; a null text counts as empty.
// Comparison ignores case unless the code carries Case.
int TpOp_strtest(_GsvRec *gsv, OpCode code, const char *a, const char *b, int lenA, int lenB) {
  if (!a) a = "", lenA = 0;
  if (!b) b = "", lenB = 0;
  if (lenA < 0) lenA = (int)std::strlen(a);
  if (lenB < 0) lenB = (int)std::strlen(b);
  bool exact = (code & OP_CASE) != 0;
  auto ncmp = [&](const char *x, const char *y, int n) {
    // Zero characters compare as equal, so an empty b passes Starts and Ends for any a.
    if (n <= 0) return 0;
    return exact ? STR_strncmp_tbl(gsv, x, y, n) : STR_strnicmp_tbl(gsv, x, y, n);
  };
  int r;
  switch (code & OP_ROW) {
  case TPOP_EQ: r = lenA == lenB && ncmp(a, b, lenA) == 0; break;
  case TPOP_SUBSTRING:
    r = (exact ? STR_substr(gsv, a, b, lenA, lenB) : STR_isubstr(gsv, a, b, lenA, lenB)) != nullptr;
    break;
  case TPOP_STARTS: r = lenB <= lenA && ncmp(a, b, lenB) == 0; break;
  case TPOP_ENDS: r = lenB <= lenA && ncmp(a + (lenA - lenB), b, lenB) == 0; break;
  /* A malformed or too long pattern matches nothing, with Not as well. */
  case TPOP_MATCHES: {
    // The copy ends the pattern at lenB, as the matcher is given no length for it.
    std::string pat(b, (size_t)lenB);
    r = STR_wildcard_match(gsv, pat.c_str(), a, lenA, exact ? 0 : 1);
    if (r < 0) return 0;
    break;
  }
  case TPOP_CONTAINS:
    // An empty stored value contains nothing, but this is a proper result, so Not turns it into 1.
    if (lenA <= 0) {
      r = 0;
      break;
    }
    r = str_subtok(gsv, a, lenA, b, lenB, exact ? 1 : 0);
    // A failed search returns at once, so Not cannot make a match of it.
    if (r < 0) return 0;
    break;
  case TPOP_GT:
  case TPOP_LT:
  case TPOP_GE:
  case TPOP_LE: {
    int c = ncmp(a, b, lenA < lenB ? lenA : lenB);
    // When the common part is equal the shorter text sorts first: "ab" against "abc" gives 2 - 3 =
    // -1, which is less.
    if (c == 0) c = lenA - lenB;
    r = relate(code, c);
    break;
  }
  default: return 0;
  }
  return notted(code, r);
}

int TpOp_inttest(OpCode code, int64_t a, int64_t b) {
  // a security word is stored signed; its test reads the 32 bits as they are
  if ((code & OP_ROW) == TPOP_SEC) return TpOp_uinttest(code, (uint32_t)a, (uint32_t)b);
  // Two comparisons give the sign, because subtracting 64-bit values could overflow.
  return finish(code, relate(code, (a > b) - (a < b)));
}

int TpOp_uinttest(OpCode code, uint64_t a, uint64_t b) {
  // The order of the tests decides. A zero a passes, and bit 31 refuses. Any of bits 8 to 23 in a
  // then calls for one in common with b, and the low byte is not looked at; otherwise a's low byte
  // must not exceed b's. So 5 against 7 passes, as does 0x100 against 0x300.
  if ((code & OP_ROW) == TPOP_SEC) {
    int r;
    if (a == 0)
      r = 1;
    else if (a & 0x80000000u)
      r = 0;
    else if (a & 0x00FFFF00u)
      r = (a & b & 0x00FFFF00u) != 0;
    else
      r = (a & 0xFF) <= (b & 0xFF);
    return notted(code, r);
  }
  return finish(code, relate(code, (a > b) - (a < b)));
}

int TpOp_security_okay(uint32_t user, uint32_t document) {
  // The document's word goes first, as the stored value. The test is not symmetric: document 5
  // with user 7 passes, the reverse does not.
  return TpOp_uinttest(TPOP_SEC, document, user);
}

int TpOp_datetest(_GsvRec *gsv, OpCode code, uint32_t a, uint32_t b) {
  // The offset is in minutes and the dates are in seconds, hence the factor of 60.
  int64_t off = (int64_t)VDATE_get_gmtoff(gsv) * 60;
  int64_t local = (int64_t)b + off;
  // The second modulo keeps times before zero right, where % gives a negative remainder. With an
  // offset of -300 minutes, b = 18000 is local 0, a midnight, while b = 0 becomes 68400 and is
  // not.
  bool midnight = ((local % 86400) + 86400) % 86400 == 0;
  return dateRelate(code, a, b, 86400, midnight);
}

int TpOp_xdatetest(_GsvRec *gsv, OpCode code, uint32_t a, uint32_t b) {
  // Both values are in minutes here, so the offset is added as it stands and a day is 1440.
  int64_t local = (int64_t)b + VDATE_get_gmtoff(gsv);
  bool midnight = ((local % 1440) + 1440) % 1440 == 0;
  return dateRelate(code, a, b, 1440, midnight);
}

int TpOp_floattest(_GsvRec *gsv, OpCode code, const VFLOAT *a, const VFLOAT *b) {
  return finish(code, relate(code, VFLOAT_cmp(gsv, a, b)));
}

namespace {
// The entries are matched to the members of VdbFilterOps by position, so their order must follow
// that struct. The lambdas convert the int operator to OpCode.
const VdbFilterOps kVdbOps = {
    [](_GsvRec *, int op) { return TpOp_isfilter((OpCode)op); },
    [](_GsvRec *g, int op, const char *a, const char *b, int la, int lb) {
      return TpOp_strtest(g, (OpCode)op, a, b, la, lb);
    },
    [](_GsvRec *, int op, long a, long b) { return TpOp_inttest((OpCode)op, a, b); },
    [](_GsvRec *, int op, unsigned long a, unsigned long b) {
      return TpOp_uinttest((OpCode)op, a, b);
    },
    [](_GsvRec *g, int op, uint32_t a, uint32_t b) { return TpOp_datetest(g, (OpCode)op, a, b); },
    [](_GsvRec *g, int op, uint32_t a, uint32_t b) { return TpOp_xdatetest(g, (OpCode)op, a, b); },
    [](_GsvRec *g, int op, const VFLOAT *a, const VFLOAT *b) { return TpOp_floattest(g, (OpCode)op, a, b); },
    [](_GsvRec *g, int op) { return TpOp_name_withoparg(g, (OpCode)op, 0); },
};
} // namespace

// Passes the address of a constant that lasts as long as the program, so the receiver may keep the
// pointer.
void TpOp_register_vdb() { VDB_set_filter_ops(&kVdbOps); }
