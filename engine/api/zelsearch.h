// The public interface of query parsers, query maps and the global carda
// set, with the workers the rest of the interface layer calls.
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

#include <cstdint>

#include "engine/api/zel.h"
#include "engine/query/crd.h"
#include "engine/query/pq.h"

// Interface codes of these calls beyond zelsvc.h's.
enum : int {
  ZEL_ERR_NOTFOUND = -25,  // no document for a key
  ZEL_ERR_NOFILE = -26,    // a named file (stop words) was not found
  ZEL_ERR_TOOMANY = -27,   // more than 65536 values in one batch
};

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
  int32_t sw[ZEL_QP_SWITCHES];  // 0 keeps; 11 on; any other value off
  const char* lexicon;          // null keeps the base's file; ZEL_QP_CLEAR none;
                                // ZEL_QP_LEX_DEFAULT the default file; else a file
                                // (relative to the working directory, else along
                                // the data path)
};

// A new parser of the session. 0; -14 null out; -11 bad session or an
// unknown base; -10 record; -26 lexicon not found; -22 memory; -2 an
// unknown operator name or a lexicon that cannot be read.
int ZelQParserNew(ZelSessionRec* session, void** out, const _ZelQParserNewArg* arg);
// Frees a parser made by ZelQParserNew. -14 for the built-in references;
// -11 not a parser; -12 not in its session's list.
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
  void* arg;         // parser reference (mode 2) or assist argument
  uint16_t weight;
};

// 0; -14 bad mode or count (0, 65535 and above); -13 no terms or no out
// pointer; -22 the result cannot be exported; -2 a term does not parse.
int ZelQueryMap(ZelSessionRec* session, const _ZelQueryMapArg* arg, _ZelQueryMapOut** out);
int ZelQueryMapFree(_ZelQueryMapOut* out);

// --- Workers used inside the engine ----------------------------------------------

struct ZelQParserRec;
// The parser a reference stands for (null: the session's default, else
// the simple parser); null (-11 recorded) for a bad handle.
ZelQParserRec* ZelQParserLookup(ZelSessionRec* session, void* reference);
const PqParserCfg* ZelQParserCfg(const ZelQParserRec* parser);
// Parses `text` with the parser into a carda of the default store: 0 and
// *out (0 for blank text), or -2 after the parser's message. The tree goes
// with CRDbplus_delete.
int ZelQParserParse(ZelSessionRec* session, void* reference, const char* text, CrdTopHandle* out,
                    int flags, int option);
// Makes the built-in parsers (and starts the carda layer when nothing has
// started it). 0, or -2 after message -26607.
int ZelQParserInitAll(ZelEngineRec* engine);
// Frees the built-in parsers of the instance.
void ZelQParserFreeAll(ZelEngineRec* engine);
// Registers the parser package (free worker of type 5).
void ZelQParserRegister();

// The map of engine-character terms into engine query text (out->text,
// default heap). 0 / a status.
int IZelQueryMap(ZelEngineRec* engine, ZelSessionRec* session, const _ZelQueryMapArg* arg,
                 _ZelQueryMapOut** out);
int IZelQueryMapFree(ZelEngineRec* engine, _ZelQueryMapOut* out);

// The global carda set. `keep`: keep the object even when the directory
// holds no set yet. 0 / -2.
int ZelGblCardaNew(ZelEngineRec* engine, const char* dir, int keep);
void ZelGblCardaFree(ZelEngineRec* engine);
// 0 unchanged or reloaded; -2 reloading failed (the set is dropped). With
// `update` a changed set marks open searches for re-evaluation.
int ZelGblCardaRefresh(ZelEngineRec* engine, int update);
// Reloads that changed the set's stamp (-1: no global set).
long ZelGblCardaChanges(ZelEngineRec* engine);
// Registers the free worker of type 8.
void ZelGblCardaRegister();

#endif  // ZEL_ENGINE_API_ZELSEARCH_H
