// The configuration language: reader, keyword trees, schemas and value
// types.
//
// Every text description the engine reads is written in one language.
// Reading has two passes: CDB_read runs a line-oriented preprocessor
// ($-directives, conditionals, loops, includes, command output) and builds
// a tree of keyword nodes, each with a name and up to 16 text values,
// nested by braces or leading stars; CDB_parse then matches the tree
// against a schema of keyword rows and converts (cooks) each value by its
// type. All nodes and texts of one tree come from the tree's own heap.
//
// File syntax, line by line:
//   # comment                      to the end of the line
//   $directive: values             preprocessor (see cdb_read.cpp)
//   name: value value ...          keyword (name <= 63 characters of
//                                  letters, digits, "-", "_", "$")
//   *name: ...                     one level below the previous keyword
//   /modifier  or  /modifier=value modifier of the previous keyword
//   {  ...  }                      children of the previous keyword
// Values are separated by white space; "..." or '...' hold spaces and
// backslash escapes. A read either builds the whole tree or, on the first
// error, reports it (its own message, then -31664 with file and line) and
// leaves no tree.
#ifndef ZEL_ENGINE_BASE_CDB_H
#define ZEL_ENGINE_BASE_CDB_H

#include <cstddef>
#include <cstdint>
#include <string>

struct _GsvRec;
struct CDB;

typedef intptr_t CdbVal;  // a cooked value: an integer or a pointer

enum {
  CDB_MAX_NAME = 63,      // characters of a name
  CDB_MAX_VALUES = 16,    // values of a keyword line
  CDB_MAX_VALUE = 32000,  // bytes of one value
  CDB_MAX_NEST = 15,      // nested conditionals
  CDB_MAX_FOR = 32,       // words of a FOR loop
  CDB_DEFAULT_DESC = -31666,
};

// Source kinds of a node.
enum : uint8_t {
  CDB_SRC_FILE = 0,
  CDB_SRC_SYSTEM = 1,
  CDB_SRC_CMDLINE = 2,
  CDB_SRC_ENV = 3,
  CDB_SRC_PROGRAM = 4,
  CDB_SRC_INCLUDE = 5,
};

// Node flags.
enum : uint16_t {
  CDBKW_PARSED = 1,
  CDBKW_COOKED = 2,
  CDBKW_DEFAULT = 8,    // made from the schema's default texts
  CDBKW_PASSED = 16,    // passed over by the parser
  CDBKW_MODIFIER = 0x100,  // a "/name" modifier of its parent
  CDBKW_CHANGED = 0x200,   // parsed or set since PREF_get_changed
  CDBKW_MODIFIED = 0x400,  // to be written back by PREF_dump
  CDBKW_QUOTES = 0x800,    // read in raw mode: each value's `len` is its
                           // quote character, not its length
};

// CDB_read flags.
enum : unsigned {
  CDB_READ_OPTIONAL = 1,  // no control line: result 1, not an error
  CDB_READ_RAW = 2,       // no control line needed, modifiers at the top,
                          // first name character unchecked, values record
                          // their quote character instead of their length
  CDB_READ_SUBST = 4,     // $-substitution on from the start
  CDB_READ_CONFINED = 8,  // for tests and fuzzing: side effects stay in the
                          // folder of the file read. $INCLUDE, $CPP and
                          // $USAGE use only the last part of their file
                          // name, in that folder; $SYSTEM builds its
                          // command but runs nothing, reading no output;
                          // nested $FOR loops stop after 256 KiB replayed
};

struct CdbValue {
  char* raw;     // the raw text (NUL-terminated)
  uint16_t len;  // its length (at most CDB_MAX_VALUE); in raw mode the
                 // quote character (0 none)
  CdbVal cooked;
};

struct CdbKw {
  CdbKw* next;    // next sibling
  CdbKw* child;   // first child: modifiers first, then nested keywords
  char* name;
  int id;         // keyword id from the schema row
  uint8_t source; // CDB_SRC_*
  const char* file;  // source file name (tree heap)
  int line;
  int nvals;
  CdbValue* vals;
  uint16_t flags; // CDBKW_*
};

// --- Schemas ---------------------------------------------------------------

// Value types of the type table.
enum : uint16_t { CDBT_STR = 0, CDBT_PSTR = 1, CDBT_INT = 2, CDBT_ENUM = 3,
                  CDB_TYPE_SLOTS = 17 };

struct CdbEnumName {  // a (value, name) pair; a null name ends the table
  long value;
  const char* name;
};

struct CdbValueDesc {
  uint16_t type;
  intptr_t extra;       // str: 1 = file name; enum: const CdbEnumName*
  const char* defval;   // default text (row flag 8)
};

// Row flags.
enum : uint16_t {
  CDBF_REQUIRED = 1,
  CDBF_REPEAT = 2,     // every occurrence is parsed
  CDBF_UNIQUE = 4,     // a second occurrence is an error
  CDBF_DEFAULT = 8,    // made from the default texts when absent
  CDBF_KEEP = 16,      // an occurrence parsed earlier keeps priority
  CDBF_ANYCHILD = 32,  // unknown children allowed
  CDBF_ALLCHILD = 64,  // every child counts as parsed
};

// One keyword row. A null name includes the rows of `children` in its
// place. A name beginning with "/" matches modifiers. `vals` holds
// `maxct` descriptors (null: every value a plain str). `sw` is the
// command-line switch letter: -1 none, 0 long name only.
struct CdbSchemaKeyword {
  const char* name;
  int id;
  int16_t minct;
  int16_t maxct;
  const CdbValueDesc* vals;
  const CdbSchemaKeyword* const* children;  // null-terminated
  uint16_t flags;
  int8_t sw;
};
typedef const CdbSchemaKeyword* const CdbSchema;  // schema = CdbSchema*

// Type functions. cook: raw text -> *out (0, or a message number already
// issued). uncook: the external form appended to `out` (0 / message).
// usage: the usage text ("<int>"). footnote: footnote lines for the type.
typedef int (*CdbCookFn)(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc,
                         const char* raw, int len, CdbVal* out);
typedef int (*CdbUncookFn)(_GsvRec* gsv, const CdbValueDesc* desc,
                           CdbVal value, std::string* out);
typedef int (*CdbUsageFn)(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc,
                          std::string* out);
typedef int (*CdbFootnoteFn)(_GsvRec* gsv, const CdbValueDesc* desc, int n,
                             std::string* out);

// --- Byte sources ----------------------------------------------------------

// The reader takes its bytes through this interface, so that document
// streams and character-map import can feed it.
class CdbByteSource {
 public:
  virtual ~CdbByteSource() = default;
  // Up to n bytes into buf: the count, 0 at the end, negative on error.
  virtual long read(char* buf, long n) = 0;
};

// --- Trees and reading -----------------------------------------------------

// A new tree with its heap "CDB(<path>)". 0, or -2 (message -31680).
int CDB_create(_GsvRec* gsv, CDB** out, const char* path);
// Ends the usage stream ("$$") and frees the tree and its heap.
void CDB_destroy(_GsvRec* gsv, CDB* cdb);

// Reads `path` into the tree. `desc` names the file kind in messages
// (0: -31666); `defines` is a null-terminated list of "name=value" texts.
// 0, 1 (CDB_READ_OPTIONAL and no control line), or -2 (reported, the tree
// left empty).
int CDB_read(_GsvRec* gsv, CDB* cdb, const char* path, int desc,
             const char* const* defines, unsigned flags);
// The same over a caller's byte source; `name` is the file name used in
// messages and for relative includes.
int CDB_read_source(_GsvRec* gsv, CDB* cdb, CdbByteSource* src,
                    const char* name, int desc, const char* const* defines,
                    unsigned flags);
// Create, read and parse; with `first` the root must have a child named
// `required` (else message -31635 with (description, name)). On failure the
// tree is destroyed and null stored. 0 / -2.
int CDB_readparse(_GsvRec* gsv, CDB** out, const char* path, int desc,
                  CdbSchema* schema, CdbKw** first, const char* required);

// For tests and fuzzing only: with `on`, every later read of the process
// is confined as with CDB_READ_CONFINED (readers reached through other
// packages, such as preferences and database descriptors, included).
void CDB_confine_all(int on);

// Loader of character maps for $CHARMAP: fills the import table of the
// named map. 0 / -2. Without a loader, $CHARMAP is an error.
typedef int (*CdbCharmapFn)(_GsvRec* gsv, const char* name,
                            unsigned char table[256]);
void CDB_set_charmap_loader(CdbCharmapFn fn);

// Extra "name=value" defines for every later read (process-wide).
int CDB_set_userdef(_GsvRec* gsv, const char* const* texts, int count);

// The tree heap.
void* CDB_alloc(_GsvRec* gsv, CDB* cdb, size_t size);
void* CDB_realloc(_GsvRec* gsv, CDB* cdb, void* p, size_t size);
char* CDB_strcpy(_GsvRec* gsv, CDB* cdb, const char* text);
void CDB_free(_GsvRec* gsv, CDB* cdb, void* p);
// min(n, 32) spaces appended to `out`.
void CDB_OSTR_indent(_GsvRec* gsv, std::string* out, int n);
// The file the tree was created for.
const char* CDB_name(CDB* cdb);

// --- Types and parsing -----------------------------------------------------

// Installs the types str, pstr, int, enum. 0 / -2.
int CDB_initialize(_GsvRec* gsv);
void CDB_terminate(_GsvRec* gsv);
// Registers the value types with the kernel's start-up.
void CDB_register_package();
// Adds a type (above 16: -31679; slot taken: -31678). 0 / -2.
int CDB_addtype(_GsvRec* gsv, int type, CdbCookFn cook, CdbUncookFn uncook,
                CdbUsageFn usage, CdbFootnoteFn footnote);
int CDB_cook(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc,
             const char* raw, int len, CdbVal* out);
int CDB_uncook(_GsvRec* gsv, const CdbValueDesc* desc, CdbVal value,
               std::string* out);
int CDB_usage_arg(_GsvRec* gsv, CDB* cdb, const CdbValueDesc* desc,
                  std::string* out);
int CDB_usage_footnote(_GsvRec* gsv, const CdbValueDesc* desc, int n,
                       std::string* out);
// Numbers an enum table for the footnotes (1.., at most 16); -2 when full.
int CDB_usage_footnote_register(_GsvRec* gsv, CDB* cdb,
                                const CdbValueDesc* desc);
// Writes the usage text of `schema` into `out`.
int CDB_usage_dump(_GsvRec* gsv, CDB* cdb, CdbSchema* schema,
                   std::string* out);

// Parses the root's children against `schema` (writing the usage file
// first when the text asked for one). 0 / -2 (the tree is kept).
int CDB_parse(_GsvRec* gsv, CDB* cdb, CdbSchema* schema);
// Parses one node against the row of its name among `schema`.
int CDB_parse_kw(_GsvRec* gsv, CDB* cdb, CdbKw* node, CdbSchema* schema);
// Warning -31628 for each child neither parsed nor passed over; 1 when any.
int CDB_warn_unparsed(_GsvRec* gsv, CdbKw* node);

// --- Tree access -----------------------------------------------------------

CdbKw* CDB_get_rootkw(_GsvRec* gsv, CDB* cdb);
// The n-th (0-based) parsed child with `id` (id 0: any child).
CdbKw* CDB_get_childkw(_GsvRec* gsv, CdbKw* node, int id, int n);
// The next parsed sibling with the same id.
CdbKw* CDB_nextchildkw(_GsvRec* gsv, CdbKw* node);
int CDB_get_childct(_GsvRec* gsv, CdbKw* node, int id);
// By name (case-insensitive), parsed or not, modifiers excluded.
CdbKw* CDBN_get_childkw(_GsvRec* gsv, CdbKw* node, const char* name, int n);
int CDBN_get_childct(_GsvRec* gsv, CdbKw* node, const char* name);
// Value count + 1 (0 for an unparsed node).
int CDB_get_argct(_GsvRec* gsv, CdbKw* node);
// -1 the id, 0 the name, i the cooked value i (0 when absent).
CdbVal CDB_get_argval(_GsvRec* gsv, CdbKw* node, int i);
// 0 the name, i the raw text of value i (null when absent).
const char* CDB_get_argval_raw(_GsvRec* gsv, CdbKw* node, int i);

// --- Tree building ---------------------------------------------------------

// A new child (source kind 4) after `after` (first child when null).
CdbKw* CDB_add_childkw(_GsvRec* gsv, CDB* cdb, CdbKw* parent, CdbKw* after,
                       const char* name, int id);
int CDB_remove_childkw(_GsvRec* gsv, CDB* cdb, CdbKw* parent, CdbKw* node);
// `count` includes the name; 1 marks the node parsed. 0 / -2.
int CDB_set_argct(_GsvRec* gsv, CDB* cdb, CdbKw* node, int count);
// Cooked value (-1 sets the id, 0 the name); marks the node parsed.
int CDB_set_argval(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i, CdbVal v);
// Raw text; marks the node unparsed (to be cooked again).
int CDB_set_argval_raw(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i,
                       const char* text);
// Raw text and its cooked form as a string.
int CDB_set_argval_string(_GsvRec* gsv, CDB* cdb, CdbKw* node, int i,
                          const char* text);
// A keyword line in configuration syntax ("name: v1 v2", values in their
// external form by `row`, indented by `depth`), without the line end.
int CDB_format_kw(_GsvRec* gsv, const CdbSchemaKeyword* row, CdbKw* node,
                  int depth, std::string* out);
// The schema row named `name` (case-insensitive; rows of null-named rows
// searched too), or null.
const CdbSchemaKeyword* CDB_schema_find(_GsvRec* gsv, CdbSchema* schema,
                                        const char* name);

#endif  // ZEL_ENGINE_BASE_CDB_H
