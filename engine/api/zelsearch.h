// The public interface of query parsers, query maps, searches, reading
// documents (by field, batch and stream), computed fields, language
// drivers and highlights. Part of the public header set that zel.h lists;
// the workers behind these calls are in engine/api/zelsearch_int.h.
//
// Parser references: wherever a call takes a query parser, the values
// ZEL_QP_SIMPLE (0 or -1), ZEL_QP_ENGINE (-2) and ZEL_QP_FREETEXT (-3)
// name the instance's three built-in parsers; any other value must be a
// parser handle (type 5) made by ZelQParserNew. The free-text parser is
// made on first use; it loads the default stop-word file "zel10.stp" from
// the system data path.
//
// Parser settings are the query layer's PqParserCfg. A parser record sets
// them as follows: operator 1, 2 and 3 are the default leaf, phrase and
// combining operators; string 1 is the default field and string 2 the
// zone specification; the ten switches set, in order, automatch,
// autowild, autohyphen, autoop, punctleaf, autoweight, force_case,
// force_many, force_order and freetext. andornot is always 1.
//
// Stop-word lexicons: a source file "<name>.stp" (one word a line) and its
// compiled form "<name>.stc" next to it; the compiled form is loaded when
// it is at least as new as the source.
//
// Query maps (ZelQueryMap) join weighted terms into one query of the
// engine's own language. With pieces R1..Rn (required; an excluded piece
// written "<Not> piece") and W1..Wm (weighted, each "[1.0]piece" for
// weight 100, "[.ww]piece" below):
//   required only   R1                or <And>(R1, R2 ...)
//   weighted only   [.ww]W1           or <Accrue>([.ww]W1, ...)
//   both            <Accrue>([.10](R), [1.0]<And>((R), (W)))
// where R and W are the two group texts as above. A piece is the term
// parsed by its parser and printed in the engine's syntax (at most 32752
// bytes). Blank terms are skipped; no term left gives the empty text.
//
// The global carda set: a directory of carda-set revisions
// "????????.std"; the newest is in use. A refresh compares the file's
// modification time to the nanosecond (and its size), so a revision
// written twice within one second is still seen.
#ifndef ZEL_ENGINE_API_ZELSEARCH_H
#define ZEL_ENGINE_API_ZELSEARCH_H

#include <cstddef>
#include <cstdint>

#include "engine/api/zel.h"

// A carda tree of the query layer (a ready ranking query of a search).
typedef uint32_t CrdTopHandle;


// --- Query parsers -----------------------------------------------------------

#define ZEL_QP_SIMPLE (reinterpret_cast<void*>(intptr_t(0)))
#define ZEL_QP_SIMPLE2 (reinterpret_cast<void*>(intptr_t(-1)))
#define ZEL_QP_ENGINE (reinterpret_cast<void*>(intptr_t(-2)))
#define ZEL_QP_FREETEXT (reinterpret_cast<void*>(intptr_t(-3)))
// Operator and lexicon words of _ZelQParserNewArg.
#define ZEL_QP_CLEAR (reinterpret_cast<const char*>(intptr_t(-1)))
#define ZEL_QP_LEX_DEFAULT (reinterpret_cast<const char*>(intptr_t(-2)))
enum { ZEL_QP_SWITCHES = 10 };

struct _ZelQParserNewArg {
  ZelRecHeader h;
  void* base;                   // parser to copy (a reference; 0 the simple one)
  const char* op[3];            // null keeps the base's; "" or ZEL_QP_CLEAR clears
  const char* str[2];           // null keeps; "" clears
  int32_t sw[ZEL_QP_SWITCHES];  // 0 keeps; ZEL_YES on; any other value off
  const char* lexicon;          // null keeps the base's file; ZEL_QP_CLEAR none;
                                // ZEL_QP_LEX_DEFAULT the default file; else a file
                                // (relative to the working directory, else along
                                // the data path)
};

// A new parser of the session. ZEL_OK; ZEL_ERR_POINTER null out; ZEL_ERR_HANDLE bad session or an
// unknown base; ZEL_ERR_RECORD record; ZEL_ERR_NOFILE lexicon not found; ZEL_ERR_NOMEM memory;
// ZEL_FAIL an unknown operator name or a lexicon that cannot be read.
int ZelQParserNew(ZelSessionRec* session, void** out, const _ZelQParserNewArg* arg);
// Frees a parser made by ZelQParserNew. ZEL_ERR_POINTER for the built-in references;
// ZEL_ERR_HANDLE not a parser; ZEL_ERR_NOTOWNED not in its session's list.
int ZelQParserFree(void* parser);

// --- Query maps ----------------------------------------------------------------

enum : int32_t { ZEL_QMAP_ASSIST = 1, ZEL_QMAP_PARSER = 2 };
enum : uint16_t {
  ZEL_W_REQUIRED = 65535,
  ZEL_W_EXCLUDED = 65534,
  ZEL_W_IMPORTANT = 80,
  ZEL_W_NICE = 50,
  ZEL_W_OPTIONAL = 20,
  ZEL_W_FULL = 100,
};
struct _ZelQueryMapTerm {
  const char* text;  // in the session's character set
  void* arg;         // parser reference (ZEL_QMAP_PARSER) or assist argument
  uint16_t weight;
};
// The terms of a query map: mode ZEL_QMAP_ASSIST (each term expanded
// through an assist) or ZEL_QMAP_PARSER (each term parsed by its query
// parser); 1 to 65534 terms.
struct _ZelQueryMapArg {
  ZelRecHeader h;
  int32_t mode;
  uint16_t count;
  _ZelQueryMapTerm* const* terms;
  int16_t flags;   // parser flags
  int32_t option;  // parser option (ZEL_QMAP_PARSER), assist option (ZEL_QMAP_ASSIST)
};
struct _ZelQueryMapOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  char* text;  // query text (the session's character set)
};

// ZEL_OK; ZEL_ERR_POINTER bad mode or count (0, 65535 and above); ZEL_ERR_FIELD no terms or no out
// pointer; ZEL_ERR_NOMEM the result cannot be exported; ZEL_FAIL a term does not parse.
int ZelQueryMap(ZelSessionRec* session, const _ZelQueryMapArg* arg, _ZelQueryMapOut** out);
// Frees ZelQueryMap's output. ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelQueryMapFree(_ZelQueryMapOut* out);

// --- Searches -------------------------------------------------------------------
//
// A search (handle type 4) parses its queries, keeps its collections and a
// result list (a score-bucket list of session document ids), and runs its
// retrieval at once or, when queued, in
// ZelService. Positions in the result list count from 0.
//
// Sort specifications: blank-separated pairs of a field name and "asc" or
// "desc" (any case), at most 16 words; a field without an order word, any
// other order word or more than 16 words give ZEL_ERR_POINTER. The score field's name
// stands for the score. Without a specification the list is by score,
// descending.

enum : uint32_t {
  ZEL_SK_ERROR = 1,
  ZEL_SK_FINISHED = 2,
  ZEL_SK_PROGRESS = 4,
  ZEL_SK_STEP = 8,
  ZEL_SK_MERGED = 16,
  ZEL_SK_ALL = 31,
};
enum : uint32_t {
  ZEL_MAX_DEFAULT = 500,
  ZEL_MAX_FIELD_SORT = 15000,  // largest list not ordered by score
  ZEL_MAX_ALL = 0xFFFFFFFFu,
};
enum : int { ZEL_RES_MAX_LOWERED = 16, ZEL_RES_MORE = 15 };
// Key kinds of a search: document keys, in the session's character set,
// stand for their documents; keys of any other kind are kept as given.
enum : int32_t { ZEL_KEYS_DOC = 1 };
// Option bits of a search and the retrieval options they become.
enum : uint16_t { ZEL_SO_1 = 0x100, ZEL_SO_2 = 0x200, ZEL_SO_8 = 0x400 };
// The retrieval options: every partition, equal hits in ascending document
// order, computed fields bound in mode 3.
enum : uint16_t { ZEL_RO_ALL_PARTS = 1, ZEL_RO_TIES_ASC = 2, ZEL_RO_BIND_MODE3 = 8 };

struct _ZelSearchNewArg {
  ZelRecHeader h;
  void* appdata;
  ZelSearchRec* refine;        // an earlier search restricting this one
  const char* restrict_field;  // restriction field name
  const char* source_text;     // selects the documents considered
  void* source_parser;
  CrdTopHandle raw_query;  // a ready ranking query (carda tree), bound as it
                           // is; the caller keeps it until the search is freed
  const char* query_text;  // the ranking query
  void* query_parser;
  uint16_t map_count;  // with map_terms: the query is mapped
  _ZelQueryMapTerm* const* map_terms;
  uint8_t source_threshold;
  uint8_t score_threshold;
  uint32_t max_docs;  // 0: 500
  const char* sort;
  ZelAnyFn status_cb;  // fn(arg, const _ZelSearchStatusCBArg*)
  void* status_arg;
  uint32_t kinds;       // ZEL_SK_* wanted (0: all)
  int32_t queue;        // ZEL_YES: run in ZelService
  int32_t whole;        // ZEL_YES: whole id ranges (queued only)
  int32_t merged;       // ZEL_NO: no merged list while running
  uint16_t options;     // ZEL_SO_*
  int32_t progressive;  // ZEL_YES: deliver results through the callback
  uint16_t coll_count;  // 0: the session's; 65535: none
  void* const* colls;
  uint16_t kb_count;  // 0: the session's; 65535: none
  void* const* kbs;
  // Optional from here on (fields past the caller's size count as zero).
  uint16_t key_count;
  const char* const* keys;
  int32_t key_kind;   // ZEL_KEYS_DOC: document keys
  int32_t from_keys;  // ZEL_YES: the result list is built from the keys
};
inline constexpr size_t kZelSearchNewMinSize = offsetof(_ZelSearchNewArg, key_count);

struct _ZelSearchStatusCBArg {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelSearchRec* search;
  int16_t code;       // kind ZEL_SK_ERROR: the status code
  uint16_t kind;      // ZEL_SK_*
  uint32_t merged;    // documents in the result list so far
  uint32_t found;     // documents found
  uint32_t searched;  // documents searched
  int32_t progress;   // tenths of a percent
  // Progressive delivery only.
  uint32_t count;
  const uint32_t* ids;
  const uint8_t* scores;
  // The result list's settable word (Rsl::settable) as it was before this
  // report; each report sets it to all ones. All ones without a list.
  intptr_t list_word;
};

struct _ZelSearchGetInfoArg {
  ZelRecHeader h;
  ZelAnyFn cb;  // given: the output goes to cb (ZelCbFn10)
  void* cb_arg;
  int32_t colls;  // ZEL_YES: the searched collections
  int32_t kbs;    // ZEL_YES: the knowledge bases
  int32_t keys;   // ZEL_YES: the keys
};
struct _ZelSearchGetInfoOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelSearchRec* search;
  void* appdata;
  char* field1;  // the retrieval's match field: the restriction field, or null
  char* field2;  // its score field (the search's score field)
  uint32_t max_docs;
  uint32_t merged, found, searched;
  int32_t progress;  // tenths of a percent (at most 990 while queued)
  int32_t whole, merged_flag, reserved, no_list, changing;  // ZEL_YES / ZEL_NO
  uint32_t kinds;
  ZelOutList colls;
  ZelOutList kbs;
  uint16_t key_count;
  char** keys;
  int32_t key_kind;
  int32_t from_keys;
};

struct _ZelSearchSetInfoArg {
  ZelRecHeader h;
  void* appdata;
  uint32_t max_docs;  // 0 keeps; only lowering is allowed
  int32_t merged;     // ZEL_YES on (merges now), ZEL_NO off, 0 keeps
  int32_t stop;       // ZEL_YES: stop the retrieval
  uint32_t kinds;     // 0 keeps
};

// A new search of the session: parses its queries, binds its collections and
// runs the retrieval now or, with `queue` ZEL_YES, in ZelService. ZEL_OK; the guard codes;
// ZEL_ERR_POINTER a bad sort specification; ZEL_ERR_HANDLE a bad handle in the arrays or
// refine; ZEL_ERR_QUERY a query that does not parse; ZEL_ERR_NOMEM; ZEL_FAIL the retrieval
// failed (messages say why).
int ZelSearchNew(ZelSessionRec* session, ZelSearchRec** out, const _ZelSearchNewArg* arg);
// Frees the search (deferred inside a callback). ZEL_OK; ZEL_ERR_HANDLE;
// ZEL_ERR_NOTOWNED not in its session's list; ZEL_ERR_TERMINATED.
int ZelSearchFree(ZelSearchRec* search);
// The search's state and counts, in a new output record (or to the record's
// callback). ZEL_OK; the guard codes; ZEL_ERR_NOMEM.
int ZelSearchGetInfo(ZelSearchRec* search, const _ZelSearchGetInfoArg* arg,
                     _ZelSearchGetInfoOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelSearchGetInfoFree(_ZelSearchGetInfoOut* out);
// ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_RECORD; ZEL_ERR_POINTER a larger max_docs, or
// merging without a result list.
int ZelSearchSetInfo(ZelSearchRec* search, const _ZelSearchSetInfoArg* arg);
// Merges the result list now. ZEL_OK; ZEL_ERR_HANDLE; ZEL_ERR_POINTER no result
// list; ZEL_FAIL.
int ZelSearchMerge(ZelSearchRec* search);
// The document at `position` (from 0) and, with `score`, its score byte.
// ZEL_ERR_HANDLE without a result list; ZEL_FAIL when there is no such position.
int ZelSearchNthToDocId(ZelSearchRec* search, int32_t position, uint32_t* doc_id, uint8_t* score);
// The position (from 0) of a document in the result list. ZEL_OK;
// ZEL_ERR_HANDLE without a result list; ZEL_FAIL the document is not in it.
int ZelSearchDocIdToNth(ZelSearchRec* search, uint32_t doc_id, int32_t* position);


// --- Reading documents ---------------------------------------------------------

struct Heap;
// A page of a search's result list (search, first, count) or given
// document ids (ids, nids): the values of `nfields` fields each. Beside
// the documents' own fields: "_ZelDocId", "_ZelDosType", "DOCNUM" (the
// place "<partition:index>") and, over a search, "SCORE" (the result's
// score 0..100 as weight text, "085") and "VALUE" (the same as "%ld").
struct _ZelDocReadBatchArg {
  ZelRecHeader h;
  void* reserved[2];
  ZelSearchRec* search;
  int32_t first;  // position in the result list, from 0
  int32_t count;
  int32_t nids;
  const uint32_t* ids;  // when no search is given
  uint16_t nfields;
  const char* const* fields;
  // Optional.
  uint16_t value_size;  // bytes of one value read (0: 132)
};
struct _ZelDocReadBatchOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  int32_t ndocs;
  uint16_t nfields;
  char** values;  // ndocs x nfields, row by row in request order
  Heap* heap;     // holds the values; goes with the free call
};
// ZEL_OK; ZEL_ERR_FIELD no fields or no ids; ZEL_ERR_POINTER a search and ids, or no ids counted;
// ZEL_ERR_TOOMANY more than 65536 values; ZEL_ERR_HANDLE a bad search; ZEL_ERR_NOMEM memory;
// ZEL_ERR_NOTFOUND an id the session's security does not let it see.
int ZelDocReadBatch(ZelSessionRec* session, const _ZelDocReadBatchArg* arg,
                    _ZelDocReadBatchOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelDocReadBatchFree(_ZelDocReadBatchOut* out);

// --- Documents by id and by key ----------------------------------------------

// The open collection that owns a document id: ZEL_OK, ZEL_ERR_HANDLE a bad
// session, or ZEL_FAIL after a message when no open collection has the id's number.
int ZelDocIdToIdx(ZelSessionRec* session, uint32_t id, ZelCollectionRec** out);

// Deletes documents by id: the ids of each collection go to it as one delete request of their keys.
// ZEL_OK; ZEL_ERR_FIELD no ids; ZEL_ERR_POINTER a count below 1; ZEL_FAIL a document without a key
// or a refused request.
struct _ZelDocDeleteArg {
  ZelRecHeader h;
  int32_t count;
  const uint32_t* ids;
};
int ZelDocDelete(ZelSessionRec* session, const _ZelDocDeleteArg* arg);

// A document key to its id, or an id to its key: exactly one of key and id (ZEL_ERR_FIELD neither,
// ZEL_ERR_POINTER both). ZEL_ERR_NOTFOUND when nothing matches, or the document is one the session's
// security does not let it see; ZEL_ERR_POINTER when the id belongs
// to another collection than the one given. With a callback the output (or null) and the status
// also go to it (ZelCbFn10); the output is then freed at once unless an out pointer is given.
struct _ZelDocMapArg {
  ZelRecHeader h;
  ZelAnyFn cb;
  void* cb_arg;
  ZelCollectionRec* coll;  // optional
  const char* key;         // in the session's character set
  uint32_t id;
};
struct _ZelDocMapOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelCollectionRec* coll;
  char* key;  // in the session's character set
  uint32_t id;
};
int ZelDocMap(ZelSessionRec* session, const _ZelDocMapArg* arg, _ZelDocMapOut** out);
int ZelDocMapFree(_ZelDocMapOut* out);

// --- Field values of single documents ------------------------------------------------
//
// Modes: ZEL_FIELD_INT an integer, ZEL_FIELD_RAW raw bytes, ZEL_FIELD_TEXT
// text in the session's character set.
// ZEL_ERR_FIELD no field name; ZEL_ERR_POINTER another mode; ZEL_FAIL the value cannot be read or
// written. A write to a stored field is committed and published at once.
enum : int32_t { ZEL_FIELD_INT = 1, ZEL_FIELD_RAW = 2, ZEL_FIELD_TEXT = 3 };
struct _ZelDocWriteArg {
  ZelRecHeader h;
  ZelAnyFn cb;  // optional: receives the status (ZelCbFn10)
  void* cb_arg;
  uint32_t id;
  const char* field;
  int32_t mode;      // ZEL_FIELD_*
  intptr_t value;    // ZEL_FIELD_INT
  int32_t length;    // ZEL_FIELD_RAW
  const void* data;  // ZEL_FIELD_RAW bytes, ZEL_FIELD_TEXT text
};
int ZelDocWrite(ZelSessionRec* session, const _ZelDocWriteArg* arg);
struct _ZelDocReadArg {
  ZelRecHeader h;
  ZelAnyFn cb;  // optional: receives the output (or null) and the status
  void* cb_arg;
  uint32_t id;
  const char* field;
  int32_t mode;  // ZEL_FIELD_*
  int32_t size;  // the caller's buffer, or the text work buffer (0: 1024)
  void* buf;     // optional
};
struct _ZelDocReadOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  uint32_t id;
  char* field;
  int32_t mode;
  int32_t size;
  int32_t length;
  void* data;
  intptr_t value;  // ZEL_FIELD_INT
  int32_t owned;   // ZEL_YES: the output owns `data`
};
// Reads one field of one document in the record's mode. ZEL_OK;
// ZEL_ERR_POINTER no out pointer and no callback, another mode, or a text
// buffer of no size; ZEL_ERR_HANDLE a bad session; ZEL_ERR_RECORD;
// ZEL_ERR_FIELD no field name; ZEL_ERR_TERMINATED; ZEL_FAIL the value
// cannot be read (no such document or field); ZEL_ERR_NOTFOUND a document
// the session's security does not let it see. With a callback the output
// (or null) and the result also go to it (ZelCbFn10), and the output is
// freed when it returns unless an out pointer is given.
int ZelDocRead(ZelSessionRec* session, const _ZelDocReadArg* arg, _ZelDocReadOut** out);
// Frees ZelDocRead's output. ZEL_OK; ZEL_ERR_RECORD not an output record.
int ZelDocReadFree(ZelSessionRec* session, _ZelDocReadOut* out);

// --- Document streams ------------------------------------------------------------
//
// Modes of _ZelDocStreamNewArg (ZEL_DS_* below; see zeldocstream.cpp):
// tokens, tokens with the search's hits, raw text, text with hits, a
// field's stream. The document's markup (the tags of a zoned document) is
// text only with ZEL_DS_MARKUP or-ed into a token mode. The document is
// `id`, else the search's document at position `selector`. A read gives
// tokens ZEL_TOK_TEXT {length, text}, ZEL_TOK_HIT {length, text, byte
// offset of the word in the text given so far} and ZEL_TOK_END at the end
// (_ZelToken, zelrec.h). The token modes give their texts in the session's
// character set (zelExportToken); the text modes (ZEL_DS_TEXT,
// ZEL_DS_TEXT_HITS and ZEL_DS_FIELD) give the bytes as the stream reads
// them. Concatenated, the texts of the text and hit tokens are the
// document as displayed.
//
// The field stream (ZEL_DS_FIELD) gives the field's bytes as text tokens
// in pieces of at most 1024 bytes, like the text modes.
//
// The second form (ZEL_DS_FORMATTED or-ed into a token mode; the text
// modes ignore it): the same three token kinds in the same layout, made by the format
// stream over the highlight stream, so a text token is a laid-out piece
// of at most limit bytes (layout tokens already expanded; markup text kept
// in the 128 modes) and a hit is never split. A read stops before the
// token that would pass its byte limit (that token comes first in the
// next read), except that a read's first token is given whole. The
// highlight request word (hl_word) is kept for applications and not read:
// the hits are those of the search's query.
enum : int32_t {
  ZEL_DS_TOKENS = 0,
  ZEL_DS_TOKENS_HITS = 1,
  ZEL_DS_TEXT = 2,
  ZEL_DS_TEXT_HITS = 3,
  ZEL_DS_FIELD = 4,
  ZEL_DS_MARKUP = 128,       // or-ed into ZEL_DS_TOKENS or ZEL_DS_TOKENS_HITS
  ZEL_DS_FORMATTED = 0x800,  // or-ed into a token mode: the second form
};
struct ZelDocStreamRec;
struct _ZelDocStreamNewArg {
  ZelRecHeader h;
  int32_t mode;          // ZEL_DS_*
  ZelSearchRec* search;  // optional: its query gives the hits
  int32_t hl_word;       // highlight request word (second form)
  int32_t selector;      // position in the search's result list
  uint32_t id;           // 0: by the selector
};
struct _ZelDocStreamReadArg {
  ZelRecHeader h;
  int32_t limit;      // bytes of text (0: 4096; ZEL_FAIL: only the output head)
  int32_t no_output;  // ZEL_YES: no output wanted: the out pointer may be null
                      // (the read still moves the stream on)
  int32_t reserved;
};
struct _ZelDocStreamReadOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  ZelDocStreamRec* stream;
  uint32_t id;
  int32_t mode;
  int32_t selector;
  uint32_t token_size;  // sizeof(_ZelToken)
  uint32_t count;
  _ZelToken* tokens;
};
// ZEL_OK; ZEL_ERR_POINTER an unknown mode or no out pointer; ZEL_ERR_FIELD neither id nor search;
// ZEL_ERR_HANDLE a bad search; ZEL_FAIL no such position, an id of no open collection, or a
// document that cannot be read.
int ZelDocStreamNew(ZelSessionRec* session, ZelDocStreamRec** out, const _ZelDocStreamNewArg* arg);
// 0 at the end of the document, ZEL_RES_MORE when there is more to read, ZEL_FAIL.
int ZelDocStreamRead(ZelDocStreamRec* stream, const _ZelDocStreamReadArg* arg,
                     _ZelDocStreamReadOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelDocStreamReadFree(_ZelDocStreamReadOut* out);
// Frees the stream (deferred inside a callback). ZEL_OK; ZEL_ERR_HANDLE;
// ZEL_ERR_TERMINATED.
int ZelDocStreamFree(ZelDocStreamRec* stream);

// --- Computed fields -------------------------------------------------------------
//
// Document fields of the session's own: plain ones (ZelTFieldNew) and ones
// whose values are a query evaluated for each document (ZelTFieldBoundNew).
// A field's name is its handle: "$name", or "#nnnn" made for a field
// created without a name. The session keeps the fields it made and
// unbinds them when it is freed. Values are bits (value kind 1) or bytes
// 0..255 (value kind 8); they are read and written like any field
// (ZelDocRead, ZelDocWrite, the document list).
//
// What a field holds: bits or bytes; a bound field given neither
// (ZEL_TF_AUTO) holds what its query's top operator gives.
enum : int32_t { ZEL_TF_AUTO = 0, ZEL_TF_BITS = 1, ZEL_TF_BYTES = 2 };
struct _ZelTFieldNewArg {
  ZelRecHeader h;
  const char* name;  // null or "": a name is made
  int32_t kind;      // ZEL_TF_BYTES: bytes; any other: bits
  const char* copy;  // optional: a field whose values are copied
  uint8_t type;      // the values' type byte, kept for the document list
};
struct _ZelTFieldBoundNewArg {
  ZelRecHeader h;
  const char* name;    // null or "": a name is made
  int32_t mode;        // ZEL_TF_BITS, ZEL_TF_BYTES, other: as the query's top operator gives
  void* parser;        // null: the session's default parser
  const char* query;   // the query (session's character set), or
  uint16_t map_count;  // ... query-map terms (mapped by parsers)
  _ZelQueryMapTerm* const* map_terms;
  uint8_t type;  // the values' type byte
  int16_t parser_flags;
  int32_t parser_option;
};
struct _ZelTFieldIterateArg {
  ZelRecHeader h;
  uint32_t id;        // out: the next document with a value (0 at the end)
  intptr_t value;     // out: its value
  uint8_t byte;       // out: the value as a byte
  uint32_t state[2];  // zero to start
};
struct _ZelTFieldWriteRangeArg {
  ZelRecHeader h;
  uint32_t first;  // first document id
  uint32_t count;  // documents (at most 2^24, one collection's range)
  intptr_t value;
};
// *out is the field's name (valid until ZelTFieldFree). ZEL_OK; ZEL_ERR_FIELD no out
// pointer; ZEL_FAIL binding or copying fails.
int ZelTFieldNew(ZelSessionRec* session, const char** out, const _ZelTFieldNewArg* arg);
// ZEL_OK; ZEL_ERR_FIELD neither query nor terms; ZEL_ERR_POINTER both; ZEL_FAIL the query does not
// parse or bind (nothing is left bound).
int ZelTFieldBoundNew(ZelSessionRec* session, const char** out, const _ZelTFieldBoundNewArg* arg);
// The next document with a nonzero value: 0 (id 0, value 0 at the end); ZEL_FAIL
// for a field that is not bound.
int ZelTFieldIterate(ZelSessionRec* session, const char* field, _ZelTFieldIterateArg* arg);
// ZEL_OK; ZEL_FAIL no such field; ZEL_ERR_POINTER a count above 2^24.
int ZelTFieldWriteRange(ZelSessionRec* session, const char* field,
                        const _ZelTFieldWriteRangeArg* arg);
// ZEL_OK; ZEL_ERR_NOTOWNED the session made no field of that name (any case); ZEL_FAIL.
int ZelTFieldFree(ZelSessionRec* session, const char* field);

// --- Language drivers ------------------------------------------------------------

// Binds the language driver `spec` (kind "Lng"; see zellng.cpp) to the
// session's instance: its tables and string functions become the
// instance's character set. An empty spec binds nothing. ZEL_OK; ZEL_ERR_HANDLE;
// ZEL_ERR_TERMINATED; ZEL_ERR_NOMEM; ZEL_FAIL the driver cannot be bound.
int ZelLanguageBind(ZelSessionRec* session, const char* spec);

// --- Highlights ----------------------------------------------------------------
//
// ZelHighlightRead: the hits of a query in one document, from the word
// index of its partition. Kinds ZEL_HL_TEXT and ZEL_HL_WORDS give the hits
// with their word texts (ZEL_HL_WORDS: one per distinct word), any other
// kind (ZEL_HL_BY_POS) the hits by position.
//
// ZelHighlightMS: the places of those hits in text the caller holds in two
// pieces (read as one text, the first piece first). Each place is
// (word length << 24) | byte offset, the offset capped at 0xFFFFFF (hits
// past 16 MiB all point there; the packing is the interface), in
// out->places (pointer-wide, zero-extended), one per hit found in the
// text, in text order. A call
// replaces the places of an earlier one.
struct HLHit;
enum : int32_t { ZEL_HL_BY_POS = 0, ZEL_HL_TEXT = 3, ZEL_HL_WORDS = 4 };
struct _ZelHighlightReadArg {
  ZelRecHeader h;
  ZelAnyFn cb;  // optional: receives the output (or null) and the status
  void* cb_arg;
  int32_t kind;  // ZEL_HL_*
  uint32_t id;
  const char* query;  // the query (session's character set); "": no hits
  int32_t selector;
  intptr_t keep;  // kept in the output
};
struct _ZelHighlightReadOut {
  ZelRecHeader h;
  ZelSessionRec* session;
  uint32_t id;
  char* query;
  intptr_t keep;
  int32_t kind;
  int32_t count;    // hits
  HLHit* hits;      // by position (ZEL_HL_WORDS: by word)
  int32_t flat;     // ZEL_YES: positions are plain word numbers
  uint32_t nplaces;   // ZelHighlightMS: the places found,
  uintptr_t* places;  // ... (length << 24) | offset each
};
enum : uint32_t { ZEL_HL_OFFSET_MAX = 0xFFFFFF, ZEL_HL_LEN_SHIFT = 24 };
// ZEL_OK; ZEL_ERR_FIELD no document id; ZEL_FAIL no such document or a query that does not
// parse; ZEL_ERR_RECORD / ZEL_ERR_HANDLE / ZEL_ERR_POINTER as the other calls.
int ZelHighlightRead(ZelSessionRec* session, const _ZelHighlightReadArg* arg,
                     _ZelHighlightReadOut** out);
// ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelHighlightReadFree(_ZelHighlightReadOut* out);
// One hit of ZelHighlightRead's output: its word position (a plain word
// number from 1 when the output's `flat` is ZEL_YES, else paragraph,
// sentence and word numbers of 8 bits each), its length in bytes and, for
// kinds ZEL_HL_TEXT and ZEL_HL_WORDS, its word's text as the index holds it.
enum : int { ZEL_HL_END = 1 };
struct _ZelHighlightHit {
  uint32_t pos;
  uint32_t len;
  const char* text;  // valid until the output is freed; null for other kinds
};
// Walks the hits in the output's order: *at null gives the first, else the
// one after *at; *at moves to the hit given. ZEL_OK; ZEL_HL_END past the
// last; ZEL_ERR_RECORD not an output record of this call; ZEL_ERR_POINTER
// no cursor or no hit record.
int ZelHighlightNext(const _ZelHighlightReadOut* out, const HLHit** at, _ZelHighlightHit* hit);
// ZEL_OK; ZEL_FAIL the text cannot be lexed (message -28191 for a bad token).
int ZelHighlightMS(_ZelHighlightReadOut* out, const char* first, const char* second);
// Frees the places of ZelHighlightMS; the output stays. ZEL_OK; ZEL_ERR_RECORD not an output record of this call.
int ZelHighlightMSFree(_ZelHighlightReadOut* out);
// Copies the automatic filters' folder into buf. ZEL_OK; ZEL_ERR_POINTER no buffer; ZEL_FAIL the
// folder cannot be found or does not fit (its length must be below size).
int ZelFiltersDirectory(ZelSessionRec* session, char* buf, int size);

#endif  // ZEL_ENGINE_API_ZELSEARCH_H
