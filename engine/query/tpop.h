/*
** The operator table.
**
** Every query-language operator is a row of the static table TpOpDesc;
** an operator code (OpCode) holds the row index in bits 0-7 and the
** modifiers Not 0x100, Case 0x200, Many 0x400 and Order 0x800 above it.
** Row indices are stored in carda sets, outlines and pre-tokenised query
** text, so rows are never renumbered or reordered.
**
** Each kernel record gets, on first use, its name tables: the display
** name of every row (the text of the row's catalogue message) and the
** override names an outline file may load; lookups by name use the
** override name where one is set, else the display name.
**
** Relational tests compare a stored field value a with a query value b
** and return 1 or 0; Not inverts a supported comparison.
*/
#ifndef ZEL_ENGINE_QUERY_TPOP_H
#define ZEL_ENGINE_QUERY_TPOP_H

#include <cstdint>

struct _GsvRec;
struct VFLOAT;

typedef uint32_t OpCode;

constexpr uint32_t OP_NOT = 0x100;
constexpr uint32_t OP_CASE = 0x200;
constexpr uint32_t OP_MANY = 0x400;
constexpr uint32_t OP_ORDER = 0x800;
constexpr uint32_t OP_MODS = 0xF00;
constexpr uint32_t OP_ROW = 0xFF;
/* The widest Near window the evaluator holds (its cells keep 16 bits);
** 0 is Near without a window. */
constexpr long TPOP_NEAR_MAX = 65535;

/* Rows of the table (stored values: never renumber). */
enum TpOpRow : int {
  TPOP_NONE = 0, TPOP_ASSIGN = 1, TPOP_NOT = 2, TPOP_CASE = 3, TPOP_MANY = 4,
  TPOP_ACCRUE = 5, TPOP_OR = 6, TPOP_AVERAGE = 7, TPOP_AND = 8, TPOP_SYSTEM = 9,
  TPOP_SQL = 10, TPOP_ALL = 11, TPOP_PARAGRAPH = 12, TPOP_SENTENCE = 13,
  TPOP_PHRASE = 14, TPOP_ANY = 15, TPOP_CARDA = 16, TPOP_FIELD = 17, TPOP_WORD = 18,
  TPOP_STEM = 19, TPOP_SOUNDEX = 20, TPOP_THESAURUS = 21, TPOP_WILDCARD = 22,
  TPOP_EQ = 23, TPOP_GT = 24, TPOP_LT = 25, TPOP_GE = 26, TPOP_LE = 27,
  TPOP_SUBSTRING = 28, TPOP_STARTS = 29, TPOP_ENDS = 30, TPOP_MATCHES = 31,
  TPOP_SEC = 32, TPOP_THROUGH = 33, TPOP_CONTAINS = 34, TPOP_TYPO = 35,
  TPOP_SUGGEST = 36, TPOP_LEAF = 37, TPOP_COMB = 38, TPOP_PHRS = 39, TPOP_NEAR = 40,
  TPOP_RECENT = 41, TPOP_ZONETYPE = 42, TPOP_IN = 43, TPOP_ORDER = 44, TPOP_SUM = 45,
  TPOP_PRODUCT = 46, TPOP_COMPLEMENT = 47, TPOP_YESNO = 48,
  TPOP_ROWS = 49
};

/* Evaluation types (OpEvType). */
enum OpEvType : uint16_t {
  OPEV_NONE = 0, OPEV_ACCRUE = 1, OPEV_POSITION = 2, OPEV_WORD = 3, OPEV_FILTER = 4
};

/* Row flags. */
enum : uint16_t {
  TPOP_F_TERMINAL = 1,
  TPOP_F_EXPAND = 2,
  TPOP_F_UNIMPLEMENTED = 4,
  TPOP_F_UNARY = 8
};

struct TpOpDescRow {
  const char *name;
  uint16_t precedence;
  uint16_t evtype;
  uint16_t result;  /* 0 none, 1 match, 8 graded score */
  uint16_t message; /* catalogue number of the display name */
  uint16_t flags;
  uint16_t accepts; /* modifier bits the operator takes */
  uint16_t modbit;  /* the modifier bit of a modifier row */
};

extern const TpOpDescRow TpOpDesc[TPOP_ROWS];

/* Builds the kernel record's name tables once (later calls return 0 at
** once).  Tables are published only when complete, so after a failure
** (-2, out of heap) the next call tries again. */
int TpOp_initialize(_GsvRec *gsv);
/* Frees the name tables (also done when the kernel record goes). */
void TpOp_destroy(_GsvRec *gsv);

/* The code for an operator text such as "<Many> <Order> Near/5",
** "Many-Order-Near 5", "!=", "Case Stem"; 0 when the text is not one
** operator.  *argument (may be null) receives Near's numeric argument
** (0 when none was given); a number above 2^31 - 1 makes the text no
** operator. */
OpCode TpOp_byname(_GsvRec *gsv, const char *text, long *argument);
/* The printed form of a code ("<Not><Many><Word>", "!=", "<Near/5>") in
** one of four rotating buffers; "???" when the tables cannot be made. */
const char *TpOp_name_withoparg(_GsvRec *gsv, OpCode code, long argument);
/* The display name of a row ("???" when the tables cannot be made). */
const char *TpOp_display_name(_GsvRec *gsv, uint32_t row);

/* Override names for localised outlines. */
int TpOp_opname_load_init(_GsvRec *gsv);
/* Sets the override name of the row whose built-in name is builtin
** (case-blind); -2 when there is none. */
int TpOp_opname_load(_GsvRec *gsv, const char *builtin, const char *name);
int TpOp_opname_load_clear(_GsvRec *gsv);
/* From *index on, the next row whose display name differs (case-blind)
** from its built-in name: both names, *index past it.  -2 when none. */
int TpOp_opname_loop(_GsvRec *gsv, int *index, const char **builtin, const char **display);

/* Predicates on the row of a code. */
int TpOp_iscarda(OpCode code);
int TpOp_isfilter(OpCode code);
int TpOp_isevaccrue(OpCode code);
int TpOp_isposition(OpCode code);
int TpOp_isautodef(OpCode code);
int TpOp_isterminal(OpCode code);
int TpOp_isexpand(OpCode code);
int TpOp_isimplemented(OpCode code);
int TpOp_isunary(OpCode code);
/* The row's modifier bit (0 for other rows). */
uint32_t TpOp_ismodifier(OpCode code);
int TpOp_evtype(OpCode code);
/* The precedence, 0 for a row of evaluation type 0. */
int TpOp_precedence(OpCode code);
/* The result kind; a match operator carrying Many gives a score (8). */
int TpOp_evres(OpCode code);
/* The code's bits under the modifier row's bit. */
uint32_t TpOp_ismod(OpCode code, uint32_t modifierRow);
/* Sets (sign > 0) or clears (sign < 0) a modifier the operator accepts. */
OpCode TpOp_modify(OpCode code, uint32_t modifierRow, int sign);
/* to | (from & accepted modifiers of to & 0xF00). */
OpCode TpOp_copymods(OpCode to, OpCode from);
/* 0 when the child operator may stand under the parent, else -2 (child
** 0: no child). */
int TpOp_valid_precedence(OpCode parent, OpCode child);

/* Splits "field operator value": the field name into field (at most
** fieldRoom bytes with its terminator), the filter operator's code, and
** the value (trailing blanks removed, matching outer quotes removed when
** longer than two characters) into value (valueRoom bytes).  -2 when a
** part is empty or does not fit, or the operator is not a filter. */
int TpOp_filter_dissect(_GsvRec *gsv, const char *text, char *field, int fieldRoom,
                        OpCode *code, char *value, int valueRoom);

/* Relational tests (a stored, b from the query). */
int TpOp_strtest(_GsvRec *gsv, OpCode code, const char *a, const char *b, int lenA, int lenB);
/* Integers compare at full width, so a query value beyond the 32 bits of a
   stored field never wraps into range. */
int TpOp_inttest(OpCode code, int64_t a, int64_t b);
int TpOp_uinttest(OpCode code, uint64_t a, uint64_t b);
/* Dates in seconds (VDATE); a query value on a local midnight stands for
** the whole day. */
int TpOp_datetest(_GsvRec *gsv, OpCode code, uint32_t a, uint32_t b);
/* Dates in minutes (XDATE), the same rule. */
int TpOp_xdatetest(_GsvRec *gsv, OpCode code, uint32_t a, uint32_t b);
int TpOp_floattest(_GsvRec *gsv, OpCode code, const VFLOAT *a, const VFLOAT *b);
/* Whether a user's security word admits a document's. */
int TpOp_security_okay(uint32_t user, uint32_t document);

/* Hands the filter tests to the database layer (VDB_set_filter_ops).  The
** query layer's registration list calls it; calling it again is
** harmless. */
void TpOp_register_vdb();

#endif
