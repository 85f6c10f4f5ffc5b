// dfld.h - document fields: per-session columns of small values, one per
// session document number, either one bit (a yes/no result) or one byte (a
// score 0..100 or a weight) per document.
//
// Names: a named field begins with "$"; an anonymous field is "#%4.4d" of
// its slot (1..9999). Names qualified by an owner read "$$%4.4x<name>".
//
// A field is bound to an evaluation program (a compiled query) or to none.
// Its values live in a dimension set indexed by session document number
// (kind 1: `width` 1 -> bits, else bytes; kind 2: bits with a default byte
// for documents without a value; kind 3: no store, always evaluated).
// The field service (DfldSrvAcalc) hands a partition's values to the
// evaluator: stored values when the store covers the partition (or the
// field is tracked or has no program), otherwise it evaluates the program
// over the partition and keeps the values in the store for later searches.
//
// Compiling and evaluating programs is the query layer's work: it installs
// DfldEvalOps at start-up; without them a field can hold written values but
// binding a query or computing values fails with a message.
//
// Invariants: a field lives from DfldBind until the refs reach 0; the
// store, once made, keeps its kind; session document numbers are u32.
#ifndef ZEL_ENGINE_INDEX_DFLD_H
#define ZEL_ENGINE_INDEX_DFLD_H

#include <cstddef>
#include <cstdint>

struct _GsvRec;
struct Tdim;
struct Dlst;
struct DlstAccess;
struct Partition;

enum : int {
  DFLD_KIND_STORED = 1,   // stored values of `width` bits
  DFLD_KIND_DEFAULT = 2,  // stored single bits, a default byte elsewhere
  DFLD_KIND_EVAL = 3,     // no store: always evaluated
  DFLD_ANON_MAX = 9999,   // last anonymous slot
  DFLD_ANON_NAME = 6,     // bytes of "#nnnn" with its NUL
  DFLD_OWNER_PREFIX = 6,  // "$$" and four hex digits
  DFLD_FORM_BITS = 1,     // result forms of the field service
  DFLD_FORM_BYTES = 8,
  DFLD_FTYPE = 34,       // file type of a field value (the '"' character)
  DFLD_SCORE_SET = 100,  // a set bit read as a byte
};

// DfldGetInfo codes.
enum : int { DFLD_I_NONE = 0, DFLD_I_STORE = 1, DFLD_I_PROGRAM = 4, DFLD_I_WIDTH = 5 };

// One bound field.
struct Dfld {
  char* name;
  Tdim* store;    // null for kind 3
  void* program;  // the evaluation program, or null
  int16_t refs;
  uint8_t kind;
  uint8_t width;    // 1 bit or 8 bits per document
  uint8_t type;     // type letter of the values, kept for the list layer
  uint8_t tracked;  // stored values are trusted when they cover part of a range
  uint8_t defaultByte;
  uint32_t userWord;
  int slot;    // anonymous slot, 0 for a named field
  long index;  // position in the package's table of named fields
};

// What DfldBind is given.
struct DfldBinding {
  int kind;             // DFLD_KIND_*
  void* query;          // query (carda tree) to compile, or null
  intptr_t compileArg;  // handed to the compiler
  void* program;        // a ready program, taken instead of compiling
  uint32_t userWord;
  uint8_t defaultByte;
  uint8_t width;  // 0 = 1
  uint8_t type;
  uint8_t tracked;
};

// One partition's evaluation as the field service sees it. The output
// covers the partition's documents (index 0 = the partition's first
// session document) in the requested form.
struct DfldEvalState {
  uint32_t todo;              // documents to evaluate (the partition's count: all)
  int form;                   // DFLD_FORM_BITS or DFLD_FORM_BYTES
  unsigned char* out;         // result: bits or bytes
  const unsigned char* cand;  // candidate bits, or null (every document)
  uint8_t noCompute;          // the state forbids evaluating
  uint8_t stashed;            // out: values were computed and kept
  void* user;                 // the evaluator's own state
};

// The query layer's side (installed once per process).
struct DfldEvalOps {
  // Compiles `query` into *program: 0 or -2 after a message.
  int (*bind)(_GsvRec* gsv, void* query, intptr_t arg, void** program);
  void (*unbind)(_GsvRec* gsv, void* program);
  // Evaluates `program` over every document of `part` into `buf` (zeroed,
  // `form` bits or bytes, part->count documents): 0 or < 0.
  int (*eval)(_GsvRec* gsv, void* program, Partition* part, DfldEvalState* state, int form,
              unsigned char* buf);
  // The program's tracking word (1 = tracked).
  int (*tracked)(_GsvRec* gsv, void* program);
  // The security query: the "_SECURITY" `_Sec` mask filter (none when the
  // mask is all ones), And-combined with `filter` when given, precedence
  // resolved. 0 with *query (null: no filter needed) or < 0.
  int (*security)(_GsvRec* gsv, uint32_t mask, void* filter, void** query);
  void (*free_query)(_GsvRec* gsv, void* query);
};
void DfldSetEvalOps(const DfldEvalOps* ops);

// ---- package ----
void DFLD_register();
int dfldPkgInit(_GsvRec* gsv);
void DfldPkgDestroy(_GsvRec* gsv);

// ---- binding ----
// Binds a field. An empty `name` binds an anonymous field and writes its
// name into the buffer (DFLD_ANON_NAME bytes); a "$" name binds a named
// field. 0 or -2 after a message (-30463 bad name, -30462 already bound,
// -30464 out of memory); on failure an anonymous name is cleared.
int DfldBind(_GsvRec* gsv, char* name, const DfldBinding* binding);
int DfldAttach(_GsvRec* gsv, const char* name);
int DfldUnbind(_GsvRec* gsv, const char* name);
// "#n" through the slots, "$..." through the names, anything else none;
// `report` issues -30461 on a miss.
Dfld* DfldByName(_GsvRec* gsv, const char* name, int report);
// Named (`named` != 0) or anonymous fields in turn, from *cursor 0; null
// and *cursor -1 at the end.
Dfld* DfldLoop(_GsvRec* gsv, long* cursor, int named);
int DfldGetInfo(_GsvRec* gsv, const char* name, int code, intptr_t* value);
int DfldIsTracked(_GsvRec* gsv, const char* name);
// Owner-qualified names into out (size bytes): see the file top. -2 when
// the result does not fit. `out` may be `name`.
int DfldNameMap(_GsvRec* gsv, unsigned owner, const char* name, char* out, size_t size);

// ---- values ----
int DfldDeleteRange(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count);
// Runs of equal stored values from *cursor (0 first): 0 with the run, -1
// at the end.
int DfldIter(_GsvRec* gsv, const char* name, uint32_t* cursor, uint32_t* first, uint32_t* length,
             uint32_t* value);
int DfldCopy(_GsvRec* gsv, const char* from, const char* to);
// One document's value through the document-list access modes (dlst.h).
int DfldAccess(_GsvRec* gsv, const char* name, uint32_t sesno, int mode, DlstAccess* acc);
// A range of stored values: `width` 1 reads/writes a bit array from bit 0,
// 8 a byte array (bits widen to 0/100, bytes narrow to non-zero bits).
int DfldRngRdInt(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count, void* buf,
                 int width);
int DfldRngWrInt(_GsvRec* gsv, const char* name, uint32_t first, uint32_t count, const void* buf,
                 int width);
// Each run of equal non-zero values as (first id, last id, value), then
// (0, 0, 0). Without a callback `arg` names a file that gets one line per
// run ("%ld", "%ld-%ld", or "%ld-%ld %d" for values other than 100).
typedef int (*DfldExportFn)(void* arg, long first, long last, int value);
int DfldExport(_GsvRec* gsv, const char* name, DfldExportFn cb, void* arg);
// The file is written beside its name and renamed over it at the end: a
// reader sees the old file or the whole new one (crash point
// "dfld.export.written" before the rename).

// ---- security ----
// With a name, attaches it and keeps it as the session's default security
// field. The default's name (or null).
const char* DfldNoUsrGrpFld(_GsvRec* gsv, const char* name);
// Binds the security field of `mask` (all ones: none) and `filter` into
// name (size bytes; empty: anonymous). 0 or -30460.
int DfldInitSecurity(_GsvRec* gsv, char* name, size_t size, uint32_t mask, void* filter);

// ---- field service ----
// Fills state->out for partition `part`: 1 with values, 0 when the field
// has none to give (out untouched), -2 after a message.
int DfldSrvAcalc(_GsvRec* gsv, Partition* part, const char* name, DfldEvalState* state);
// One document's value (bit 0/1 or byte) of key `id` of `list`.
int DfldSrvForce(_GsvRec* gsv, const char* name, Dlst* list, int32_t id, intptr_t* value);

#endif  // ZEL_ENGINE_INDEX_DFLD_H
