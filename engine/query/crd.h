/*
** Cardas: the nodes of weighted query trees, and the stores that keep them.
**
** A carda is an operator (OpCode, tpop.h) with an optional name, an
** optional value text and an ordered list of links to child cardas.  Every
** property of a carda or link is read and written by attribute number
** (CrdAttrNum) through the store that owns it; a store is one of
**   kind 0  a carda set (a database, or an empty set without one), and
**   kind 1  an edit layer: an in-memory copy-on-write layer over a store.
**
** Handles (CrdTopHandle, 32 bits): bits 24-29 the store's translator slot
** (2..62), bit 30 set for a link, bits 0-23 the object's number in its
** store.  0 is "none"; number 0 of each store is its root record and is
** never handed out.  Stored handles (set files) hold the number only.
**
** Link weight byte (attribute 17): bit 7 NOT, bits 0-6 the weight 0..100,
** 127 = no weight.  Weights map to scores at 327.68 per unit
** (CRD_weight_to_score: 50 -> 16384, 100 and more -> 32768).
**
** The carda context lives in a state slot of the kernel record: the
** translator registry (63 slots), the attribute names, the system and user
** sets and their edit layers.  CRD_initialize makes it; CRD_destroy (or
** the end of the kernel record) frees it with every store still open.
**
** Texts returned by CRD_sugar_text stay valid for three further
** CRD_sugar_text calls on the same store, not four: copy them.
*/
#ifndef ZEL_ENGINE_QUERY_CRD_H
#define ZEL_ENGINE_QUERY_CRD_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/tpop.h"

struct _GsvRec;

typedef uint32_t CrdTopHandle;

constexpr uint32_t CRD_LINK_BIT = 0x40000000u;
constexpr uint32_t CRD_NUMBER_MASK = 0x00FFFFFFu;
constexpr int CRD_SLOT_SHIFT = 24;
constexpr int CRD_SLOTS = 63;
constexpr int CRD_MAX_CARDAS = 20000;
constexpr int CRD_MAX_LINKS = 32000;
constexpr int CRD_NO_WEIGHT = 127;
constexpr int CRD_WEIGHT_NOT = 0x80;
constexpr int CRD_SCORE_ONE = 32768;

/* Attribute numbers (row of the attribute table; names are catalogue
** messages 2048 + row and the field names of set files). */
enum CrdAttrNum : int {
  CRDA_NONE = 0,
  CRDA_OP = 1,              /* operator word */
  CRDA_OPARG = 2,           /* operator argument */
  CRDA_IID = 3,             /* instance id (16 bits) */
  CRDA_LEVEL = 4,           /* modification level (signed 16 bits) */
  CRDA_SAVLEV = 5,          /* saved level (signed 16 bits) */
  CRDA_FLAGS = 6,           /* CRDF_* */
  CRDA_CHILD = 7,           /* first child link */
  CRDA_PARENT = 8,          /* first parent link (0: a root) */
  CRDA_NAME = 9,            /* text */
  CRDA_NAMEIDX = 10,        /* name index entry (carda handle) */
  CRDA_VALUE = 11,          /* text: word, filter key or zone list */
  CRDA_VALIDX = 12,         /* value index entry (carda handle) */
  CRDA_L_PARENT = 13,       /* link: parent carda */
  CRDA_L_CHILD = 14,        /* link: child carda */
  CRDA_L_NEXTOFCHILD = 15,  /* link: next link of the same child */
  CRDA_L_NEXTOFPARENT = 16, /* link: next link of the same parent */
  CRDA_L_WEIGHT = 17,       /* link: weight byte */
  CRDA_L_FLAGS = 18,        /* link: flags byte */
  CRDA_ANNOT = 19,          /* text */
  CRDA_AUTHOR = 20,         /* text */
  CRDA_DATE = 21,           /* text */
  CRDA_COUNT = 22
};

/* Attribute type bits. */
enum : int { CRDT_LINKH = 1, CRDT_CARDAH = 2, CRDT_LINK = 4, CRDT_TEXT = 8 };
extern const uint8_t CRDAttrType[CRDA_COUNT];

/* Carda flags (attribute 6). */
enum : int {
  CRDF_DELETED = 1,
  CRDF_INDEXED = 2,
  CRDF_NOTINDEXED = 4,
  CRDF_MARKED = 8,
  CRDF_EDITED = 16
};

/* Store flags. */
enum : uint32_t {
  CRDS_WRITE = 0x01,
  CRDS_CREATE = 0x02,
  CRDS_STAMPCHECK = 0x04,
  CRDS_STAMPSILENT = 0x08,
  CRDS_SYSTEM = 0x10,
  CRDS_USER = 0x20,
  CRDS_NOLEVELS = 0x40,
  CRDS_LEVELS = 0x80,
  CRDS_NOCOUNTDOWN = 0x100,
  CRDS_PROTECT = 0x200,
  CRDS_WRITABLE = 0xC0,
  CRDS_MODE = 0xF0
};

/* Info items (CRD_getinfo / CRD_setinfo). */
enum CrdInfo : int {
  CRDI_STAMP_MAJ = 0,
  CRDI_STAMP_MIN = 1,
  CRDI_MAXIID = 2,
  CRDI_NCARDAS = 3,
  CRDI_NLINKS = 4,
  CRDI_NNAMED = 5,
  CRDI_DBNAME = 6,
  CRDI_CKPNAME = 7,
  CRDI_NVALUED = 8,
  CRDI_SUSPEND = 9,
  CRDI_PROTECTED = 10
};

/* Modification events (CRDtop_flagit). */
enum CrdEvent : int {
  CRDE_CREATED = 1,
  CRDE_MODIFIED = 2,
  CRDE_DESCENDANT = 3,
  CRDE_RENAMED = 4,
  CRDE_DELETED = 5,
  CRDE_MARKED = 6
};

struct CrdLinkInfo {
  uint8_t negate; /* NOT */
  uint8_t weight; /* 0..100, CRD_NO_WEIGHT */
  uint8_t flags;
};

/* A carda store: the driver operations every store kind provides.  Texts
** come back allocated by the store and go back through free_text. */
class CrdStore {
 public:
  virtual ~CrdStore() = default;
  int kind = 0;       /* 0 carda set, 1 edit layer */
  int slot = 0;       /* translator slot */
  uint32_t flags = 0; /* CRDS_* */
  uint32_t cprefix = 0, lprefix = 0;
  int suspend = 0; /* index maintenance suspended (info item 9) */
  struct RingEntry {
    CrdTopHandle handle;
    int attr;
    char* text;
  } ring[4] = {};
  int ringpos = 0;

  bool writable() const { return (flags & CRDS_WRITABLE) != 0; }

  virtual int read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len) = 0;
  virtual void free_text(_GsvRec* gsv, CrdTopHandle h, int attr, char* text) = 0;
  virtual int write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text, int len) = 0;
  virtual int read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* value) = 0;
  virtual int write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t value) = 0;
  virtual int top_alloc(_GsvRec* gsv, CrdTopHandle* out) = 0;
  virtual int top_free(_GsvRec* gsv, CrdTopHandle h) = 0;
  virtual int top_create(_GsvRec* gsv, const char* name, OpCode op, CrdTopHandle* out);
  virtual int top_delete(_GsvRec* gsv, CrdTopHandle h, int cascade);
  virtual int lnk_alloc(_GsvRec* gsv, CrdTopHandle* out) = 0;
  virtual int lnk_free(_GsvRec* gsv, CrdTopHandle h) = 0;
  virtual int lnk_create(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                         int position);
  virtual int lnk_delete(_GsvRec* gsv, CrdTopHandle link);
  /* mode 0/2: name -> carda (0 none); 1: number -> position in the name
  ** index; 3: the n-th entry of the name index -> carda. */
  virtual CrdTopHandle namemap(_GsvRec* gsv, int mode, const char* name, uint32_t number) = 0;
  /* The first position in the value index whose value is not below
  ** value (case-blind), or -2. */
  virtual int findval(_GsvRec* gsv, const char* value) = 0;
  /* Items 6 and 7 answer in *text; the others in *value. */
  virtual int getinfo(_GsvRec* gsv, int item, long* value, const char** text) = 0;
  virtual int setinfo(_GsvRec* gsv, int item, long value) = 0;
  virtual int handgetinfo(_GsvRec*, CrdTopHandle, int) { return 0; }
};

/* ---- context and registry ----------------------------------------------- */

/* Registers the carda package (state slot, shutdown); the query layer's
** list calls it. */
void CRD_register();
/* Makes the context of the kernel record (0; 0 when it exists). */
int CRD_initialize(_GsvRec* gsv);
/* Closes every store left and frees the context. */
void CRD_destroy(_GsvRec* gsv);
/* The store of a handle (null for none; a handle of no registered store
** is a programming error). */
CrdStore* CRDi_resolve(_GsvRec* gsv, CrdTopHandle handle);
int CRDi_trans_register(_GsvRec* gsv, CrdStore* store);
void CRDi_trans_unregister(_GsvRec* gsv, CrdStore* store);
/* The default store: user edit layer, current set, user set, system set. */
CrdStore* CRDi_deftrans(_GsvRec* gsv);
/* Session stores (kinds 16 system set, 32 user set, 64 user edit layer,
** 128 system edit layer); null when missing (-30719 with report for
** 128). */
CrdStore* CRD_havedb(_GsvRec* gsv, int kind, int report);

/* ---- attributes ----------------------------------------------------------- */

const char* TATTR_name(_GsvRec* gsv, int attr);
int TATTR_byname(_GsvRec* gsv, const char* name);

int CRD_read_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t* value);
int CRD_write_int(_GsvRec* gsv, CrdTopHandle h, int attr, int32_t value);
int CRD_read_text(_GsvRec* gsv, CrdTopHandle h, int attr, char** text, int* len);
void CRD_free_text(_GsvRec* gsv, CrdTopHandle h, int attr, char* text);
int CRD_write_text(_GsvRec* gsv, CrdTopHandle h, int attr, const char* text);
/* read_int, 0 on any failure. */
int32_t CRD_sugar_int(_GsvRec* gsv, CrdTopHandle h, int attr);
/* read_text into the store's ring (valid for three more calls); null on
** failure or empty text. */
const char* CRD_sugar_text(_GsvRec* gsv, CrdTopHandle h, int attr);
/* -2: key & 0xFFFFFF; -1: the carda handle of number key when it is not
** deleted; others as the store's namemap. */
CrdTopHandle CRD_namemap(_GsvRec* gsv, CrdStore* store, int mode, const char* name, uint32_t key);
int CRD_getinfo(_GsvRec* gsv, CrdStore* store, int item, long* value, const char** text = nullptr);
int CRD_setinfo(_GsvRec* gsv, CrdStore* store, int item, long value);

/* ---- objects ------------------------------------------------------------------ */

/* A new carda (store null: the default store). For a word operator name is
** the word.  0 or a negative code; *out the handle. */
int CRDtop_create(_GsvRec* gsv, CrdStore* store, const char* name, OpCode op, CrdTopHandle* out);
int CRDtop_delete(_GsvRec* gsv, CrdTopHandle h, int cascade);
int CRDtop_rename(_GsvRec* gsv, CrdTopHandle h, const char* name);
/* 0 when op may replace h's operator: a non-evidence op must hold every
** child, and every parent must hold op; an Any child or parent is looked
** through (its own children or parents must fit op too).  -2 otherwise. */
int CRD_confirm_op_change(_GsvRec* gsv, CrdTopHandle h, OpCode op);
/* what bit 1: the operator, bit 2: the argument; confirm: refused with
** -30700 when CRD_confirm_op_change refuses. */
int CRDtop_set_op(_GsvRec* gsv, CrdTopHandle h, int what, OpCode op, long arg, int confirm);
int CRDtop_set_wordbody(_GsvRec* gsv, CrdTopHandle h, const char* word);
int CRDtop_flagit(_GsvRec* gsv, CrdStore* store, CrdTopHandle h, int event, const char* name);
int CRDtop_modlev(_GsvRec* gsv, CrdTopHandle h);
/* A link under parent at position (0 first, n after the n-th, < 0 last);
** info null: no weight. */
int CRDlnk_create(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                  int position, const CrdLinkInfo* info);
int CRDlnk_create_noprec(_GsvRec* gsv, CrdTopHandle* out, CrdTopHandle parent, CrdTopHandle child,
                         int position, const CrdLinkInfo* info);
int CRDlnk_delete(_GsvRec* gsv, CrdTopHandle link);
int CRDlnk_getinfo(_GsvRec* gsv, CrdTopHandle link, CrdLinkInfo* info);
int CRDlnk_setinfo(_GsvRec* gsv, CrdTopHandle link, const CrdLinkInfo* info);

/* Tree walking. */
int CRD_ccount(_GsvRec* gsv, CrdTopHandle h);
int CRD_pcount(_GsvRec* gsv, CrdTopHandle h);
/* The n-th child link (n < 0: the last); 0 when none. */
CrdTopHandle CRD_nth_child(_GsvRec* gsv, CrdTopHandle h, int n);
/* Shorthands over links. */
CrdTopHandle CRD_link_child(_GsvRec* gsv, CrdTopHandle link);
CrdTopHandle CRD_link_next(_GsvRec* gsv, CrdTopHandle link);
OpCode CRD_op(_GsvRec* gsv, CrdTopHandle h);
/* 0 when a is b or a descendant of b, -2 otherwise. */
int CRD_is_visible(_GsvRec* gsv, CrdTopHandle a, CrdTopHandle b);
int CRD_delete_unnamed(_GsvRec* gsv, CrdTopHandle h);
int CRD_is_empty(_GsvRec* gsv, CrdTopHandle h);
typedef int (*CrdIterFn)(_GsvRec* gsv, CrdTopHandle h, void* arg);
/* item 3 every carda, 5 every named carda; stops at a non-zero result. */
int CRD_iterate(_GsvRec* gsv, CrdStore* store, int item, CrdIterFn fn, void* arg);
/* The carda's name, or "[Carda: 0x..]" / "[Link:  0x..]" (two alternating
** buffers). */
const char* CRD_hname(_GsvRec* gsv, CrdTopHandle h, int allowName);

/* ---- weights ------------------------------------------------------------------- */

int CRD_weight_to_score(int weight);
int CRD_score_to_weight(int score);
/* The weight of a text of at most 4 characters ("0.5", ".5", "50", "1.00"),
** or -1 when it is none. */
int CRD_is_weight(const char* text);
int CRD_string_to_weight(const char* text);
int CRD_string_to_score(const char* text);
/* "%03d" of min(w, 100) into buf (4 bytes). */
char* CRD_weight_to_string(int weight, char* buf);
char* CRD_score_to_string(int score, char* buf);

/* ---- scratch tables -------------------------------------------------------------- */

/* One value of width 1, 2 or 4 bytes per carda or link number (the low 16
** bits of a handle, below CRD_MAX_CARDAS); never-written values read 0. */
struct CrdTmp;
int CRDtmp_create(_GsvRec* gsv, CrdTmp** out, int width);
/* Empties the table; -30720 when no new array could be had (the old one is
** then cleared in place: the table stays usable). */
int CRDtmp_reset(_GsvRec* gsv, CrdTmp* t);
void CRDtmp_destroy(_GsvRec* gsv, CrdTmp* t);
/* -30697 beyond the table. */
int CRDtmp_setx(_GsvRec* gsv, CrdTmp* t, CrdTopHandle h, uint32_t value);
/* 0 (and -30697 reported) beyond the table. */
uint32_t CRDtmp_get(_GsvRec* gsv, CrdTmp* t, CrdTopHandle h);
/* Sets value for root and, unless its operator is terminal, below it:
** always below evidence operators; below others when mode is non-zero,
** but with mode 2 only below Any and All. */
int CRDtmp_recurse(_GsvRec* gsv, CrdTmp* t, CrdTopHandle root, uint32_t value, int mode);
/* The session's table of 2-byte values (made or emptied by init). */
int CRD_data1_init(_GsvRec* gsv);
uint32_t CRD_data1_get(_GsvRec* gsv, CrdTopHandle h);
int CRD_data1_set(_GsvRec* gsv, CrdTopHandle h, uint32_t value);
int CRD_data1_recurse(_GsvRec* gsv, CrdTopHandle root, uint32_t value, int mode);

/* ---- instance ids and change stamps ------------------------------------------ */

/* MAXIID set to n (n > 0) or raised to -n (n < 0); then every named root
** carda and its descendants, each once, get level 1 (system store) or level
** and saved level -1, and the next ids where they lack one and need one
** (with named, every named carda needs one).  MAXIID is stored. */
int CRD_distribute_ids(_GsvRec* gsv, CrdStore* store, long n, int named);
/* 1 when *stamp differs from the session's change stamp (*stamp then
** receives it), else 0.  Every change of a carda moves the stamp on. */
int CRD_check_modstamp(_GsvRec* gsv, long* stamp);

/* ---- zone and filter cardas --------------------------------------------------- */

int CRD_zone_create(_GsvRec* gsv, CrdStore* store, OpCode op, const char* zones, CrdTopHandle* out);
/* field and value into a filter carda (op a filter operator). */
int CRD_filter_create(_GsvRec* gsv, CrdStore* store, const char* name, OpCode op, const char* field,
                      const char* value, CrdTopHandle* out);
/* Splits a filter carda: operator, field (fieldRoom bytes), value (a
** pointer into the carda's text, valid as CRD_sugar_text's). */
int CRD_filter_dissect(_GsvRec* gsv, CrdTopHandle h, OpCode* op, char* field, int fieldRoom,
                       const char** value);

/* Rewrites a zone carda's zone list. */
int CRD_zone_modify(_GsvRec* gsv, CrdTopHandle h, const char* zones);
/* The names of a zone list: one name, or "(" names joined by "," ")".
** Their count, -2 when there is none. */
int CRD_zonespec_dissect(const char* text, std::vector<std::string>* names);
/* The value of a filter carda: field, a blank, the value. */
std::string CRD_filter_valkey(const char* field, const char* value);
/* A filter carda's operator, field and value: only what differs is written
** and the carda marked modified. */
int CRD_filter_modify(_GsvRec* gsv, CrdTopHandle h, OpCode op, const char* field,
                      const char* value);

/* ---- text rules -------------------------------------------------------------- */

/* The quoting operator of a text's first character (Word ", Stem ',
** Soundex @), else 0; and the reverse. */
int CRDtxt_is_quoted(const char* text);
int CRDtxt_quote_char(OpCode op);
int CRDtxt_is_valid_topname(_GsvRec* gsv, const char* name, int report);
int CRDtxt_is_valid_wordbody(_GsvRec* gsv, const char* word, OpCode op, int report);
/* The text with (add) or without the quotes of op's kind, into out (room
** bytes); texts already so are copied.  -2 when it does not fit. */
int CRDtxt_do_quote(const char* text, OpCode op, int add, char* out, int room);

/* The two value forms of query text, read back:
**   word    "(" [Many] [Case] operator word ")[" class "]"  (brackets and
**           class optional; the word plain or between backquotes, where \`
**           or `` is a backquote)
**   filter  [Case] [Not] "(" [Case] [Not] [Field] field operator value ")"
** Operator names bare or in angle brackets.  0 or -2 (not that form). */
int CRDtxt_dissect_wordval(_GsvRec* gsv, const char* text, OpCode* op, char* word, int wordRoom,
                           long* arg);
int CRDtxt_dissect_filtval(_GsvRec* gsv, const char* text, OpCode* op, char* field, int fieldRoom,
                           char* value, int valueRoom);

/* ---- look-up ------------------------------------------------------------------------ */

/* A carda of the store with this value, operator, argument and name (word
** compared exactly first, then case-blind); -2 when none. */
int CRD_findword(_GsvRec* gsv, CrdStore* store, const char* name, const char* word, OpCode op,
                 long arg, CrdTopHandle* out);
/* The first position of the store's value index not below value, -2. */
int CRD_findval(_GsvRec* gsv, CrdStore* store, const char* value);
/* No carda is replaceable: always 0. */
int CRD_replaceable(_GsvRec* gsv, CrdTopHandle h);
/* 1 when found, else the carda is made (0); -2 on failure. */
int CRD_findword_create(_GsvRec* gsv, CrdStore* store, const char* name, const char* word,
                        OpCode op, long arg, CrdTopHandle* out);
/* The same for filter cardas of key "field value". */
int CRD_findfilt(_GsvRec* gsv, CrdStore* store, const char* name, const char* field, OpCode op,
                 const char* value, CrdTopHandle* out);
int CRD_findfilt_create(_GsvRec* gsv, CrdStore* store, const char* name, const char* field,
                        OpCode op, const char* value, CrdTopHandle* out);
/* A carda named by text: a quoted word (with "[class]" after it), a
** word or filter value form, else a carda name (bare or as "{name}").
** The text CRDbplus_print gives a carda finds it.  -2 when none. */
int CRD_findbytext(_GsvRec* gsv, CrdStore* store, const char* text, CrdTopHandle* out);

/* ---- precedence repair -------------------------------------------------------------- */

/* 0 with *out = root when every operator of the tree may stand where it
** is.  Otherwise *out is a repaired copy in store (null: root's store):
** evidence operators under positional ones become All (from And) or Any,
** a positional operator too strong for its parent lends the parent its
** operator (a Phrase keeping its order), and zones go down to the
** non-evidence cardas below them.  Terminal cardas are shared.  1 when a
** copy was made; -2 when it failed (nothing is left of the copy). */
int CRD_resolve_prec(_GsvRec* gsv, CrdStore* store, CrdTopHandle root, CrdTopHandle* out);

/* ---- printing and parsing ------------------------------------------------------- */

struct PqParserCfg;

/* The carda as query text.  buf null: a new buffer of size bytes (8192
** when size < 1) that the caller frees with CRD_print_free; the text must
** then leave 256 bytes spare.  Null when the text does not fit: a clause
** is never dropped.  prefix (null or empty: none): the dotted prefix
** ".prefix." given to a carda name that has none of its own; a name that
** cannot take it fails the print.  inlineNamed: print a named root by its
** tree. */
char* CRDbplus_print(_GsvRec* gsv, CrdTopHandle carda, char* buf, int size, const char* prefix,
                     int inlineNamed);
void CRD_print_free(char* text);
/* Parses text into a carda of the default store (weighted or negated
** results get a nameless And above them); 0 and -2 when it fails (what
** was built is deleted). */
int CRDbplus_create_pq(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, CrdTopHandle* out);
int CRDbplus_delete(_GsvRec* gsv, CrdTopHandle h);
/* CRDbplus_create_pq with the session's parser settings (the "qparser"
** configuration, read once per session). */
int CRDbplus_create(_GsvRec* gsv, const char* text, CrdTopHandle* out);
/* Nothing to keep: cardas live until deleted. */
int CRDbplus_keep(_GsvRec* gsv, CrdTopHandle h);

/* ---- session start-up ---------------------------------------------------------- */

/* Context, the sets named by the paths (null: none), the edit layers.
** Without paths the user set is an empty set without a database. */
int CRD_generic_startup(_GsvRec* gsv, const char* systemPath, const char* userPath);
void CRD_generic_shutdown(_GsvRec* gsv);
// Loads a checkpoint (outline text) into a set: the outline package
// installs it; until then a user-set rebuild fails and keeps the user's
// set as it was.
typedef int (*CrdCheckpointLoadFn)(_GsvRec* gsv, CrdStore* set, const char* checkpoint);
void CRD_set_checkpoint_loader(CrdCheckpointLoadFn fn);
// Writes a set (null: the current set) whole as outline text to its
// checkpoint name, with stamps; a user set in user mode.  The outline
// package installs the writer; until then there is no checkpoint (0).
typedef int (*CrdCheckpointWriteFn)(_GsvRec* gsv, CrdStore* set, const char* checkpoint,
                                    int userMode);
void CRD_set_checkpoint_writer(CrdCheckpointWriteFn fn);
int CRD_checkpoint(_GsvRec* gsv, CrdStore* set);
/* The names of the three standard collection fields (0 score, 1 value,
** 2 document number), from the catalogue; "???" when missing. */
const char* FIELD_translate(_GsvRec* gsv, int n);

/* ---- edit layers ----------------------------------------------------------------- */

int CRDted_create(_GsvRec* gsv, CrdStore** out, CrdStore* base, uint32_t flags);
int CRDted_destroy(_GsvRec* gsv, CrdStore* layer);
/* Writes the layer's changes into its base and commits it. */
int CRDted_push(_GsvRec* gsv, CrdStore* layer);
int CRD_isedited(_GsvRec* gsv, CrdTopHandle h);
int CRD_issysed(_GsvRec* gsv, CrdTopHandle h, int report);
/* An empty carda set without a database (reads 0/empty, writes -30680). */
int CRDtdb_create_empty(_GsvRec* gsv, CrdStore** out, uint32_t flags);
int CRDtdb_destroy(_GsvRec* gsv, CrdStore* set);

#endif
