// Internals behind the public calls of zelsearch.h, zelkb.h and
// zelassist.h: the query-parser, query-map and global carda-set workers,
// the search object the retrieval fills, the document-stream and field
// helpers, and the registration of each package. The interface layer,
// its tests and the engine's own tools include this header; applications
// never do.
#ifndef ZEL_ENGINE_API_ZELSEARCH_INT_H
#define ZEL_ENGINE_API_ZELSEARCH_INT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/api/zelassist.h"
#include "engine/api/zelkb.h"
#include "engine/api/zelsearch.h"
#include "engine/base/drivers/zelsvc.h"
#include "engine/query/crd.h"
#include "engine/query/pq.h"

// --- Query parsers, query maps, the global carda set -------------------------

struct ZelQParserRec;
// The parser a reference stands for (null: the session's default, else
// the simple parser); null (-11 recorded) for a bad handle.
ZelQParserRec* ZelQParserLookup(ZelSessionRec* session, void* reference);
const PqParserCfg* ZelQParserCfg(const ZelQParserRec* parser);
// Parses `text` with the parser into a carda of the default store: 0 and
// *out (0 for blank text), or -2 after the parser's message. The tree goes
// with CRDbplus_delete. Carda names no set holds are expanded from the
// knowledge bases `kbs` (a search's), else the session's (flags < 0: from
// none).
int ZelQParserParse(ZelSessionRec* session, void* reference, const char* text, CrdTopHandle* out,
                    int flags, int option, const ZelArray* kbs = nullptr);
// Replaces a parsed tree whose operators stand where they may not by its
// repaired copy (CRD_resolve_prec; the tree as parsed is deleted). 0, or
// -2 with the tree deleted and *tree 0.
int ZelQParserResolve(ZelSessionRec* session, CrdTopHandle* tree);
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
// The pointer array over terms imported by ZelQueryMapAuxImport.
_ZelQueryMapTerm* const* zelQueryMapAuxTerms(void* imported);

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

// The outline compiler over the carda set of folder `dir`: an outline
// loaded (a new set with `new_set`) into a new revision, whose name goes
// to `made` (TCMP_NAME_SIZE bytes) when given; or, without an outline,
// the set (or the carda `carda` alone) printed to `print_file`. Runs on
// one folder are serialised. 0 / -2 (the current revision unchanged).
int zelOtlCompile(_GsvRec* gsv, const char* dir, const char* outline, int new_set,
                  const char* print_file, const char* carda, char* made);
// Removes the revisions of `dir` that the current revision `current` (a
// path) does not keep: it and the 24 before it, modulo 100000000. 0 / -2.
int MkCardaReap(_GsvRec* gsv, const char* dir, const char* current);
// True when revision `rev` goes beside current revision `current`.
bool MkCardaReapGoes(long rev, long current);

// --- Searches ----------------------------------------------------------------

// The search record behind the handle, for the retrieval that fills it.
struct SortKey;
class Rsl;
struct ZelSearchObj : ZelSearchRec {
  char* restrict_field;
  char* source_text;
  CrdTopHandle source_tree;
  CrdTopHandle raw_query;
  char* query_text;
  CrdTopHandle query_tree;
  ZelArray colls;  // leaf collections searched
  ZelArray kbs;
  char* sort_text;
  SortKey* sort_keys;  // null: by score, descending
  int nsort;
  uint32_t max_docs;
  uint32_t kinds;
  int32_t whole, merged, progressive;
  uint16_t options;  // retrieval options 1, 2 and 8
  uint8_t source_threshold, score_threshold;
  Rsl* list;  // the result list, or null
  char* score_field;
  int64_t started_ms;  // while a queued step waits
  int32_t progress;    // tenths of a percent
  uint32_t found, searched;
  int32_t stop;      // set: the retrieval is to stop
  int32_t passes;    // retrieval passes begun
  int32_t fault;     // a failure the retrieval met without failing the
                     // search (a carda index that did not commit), or 0
  int32_t changing;  // the list may still change
  // Keys (kind 1: document keys), in the caller's order, and the ids of
  // those found, in key order.
  char** keys;
  uint16_t nkeys;
  int32_t key_kind;
  int32_t from_keys;   // the result list is made from the keys
  int32_t keys_later;  // set: the keys are mapped when the queued search runs
  uint32_t* key_ids;
  int32_t nkey_ids;
  char key_field[8];  // the temporary restriction field ("#nnnn"), or ""
  // The searched id ranges, [first, end) per collection: the documents a
  // collection had when the search was made, or its whole 2^24 ids.
  uint32_t* ranges;
  int32_t nranges;
  // Every document the last retrieval matched, in its ranges and sorted
  // (however few the result list keeps), or null before it ran: what a
  // search refining this one is restricted to.
  std::vector<uint32_t>* matched;
  // An earlier search, still queued when this one was made, whose matches
  // restrict this one once it has run (taken when this one runs); null
  // otherwise. Set when that search was freed first.
  ZelSearchObj* refine_of;
  int32_t refine_gone;
  // Set while the partition lists that every collection's range was made
  // from are the retrieval's to walk: the search runs in the call that
  // made it, nothing ran in between, and each refresh succeeded.
  int32_t parts_fresh;
};
// Adds the id range of collection `coll` to the search's searched ranges
// (zelSearchDisablePart lifts it out of the disabled ids): from (number -
// 1) << 24 over the documents the collection has now (its partition list
// refreshed first), or over all 2^24 ids for a search of whole ranges or
// with retrieval option 1.
// 0 / -2.
int zelSearchDisablePart(_GsvRec* gsv, ZelSearchObj* search, ZelCollectionRec* coll);
// True when document `id` lies in one of the search's ranges.
bool zelSearchInRange(const ZelSearchObj* search, uint32_t id);
// Tells the search's status callback of one event of the retrieval
// (`kind` ZEL_SK_*, `permille` progress); nonzero asks the retrieval to
// stop. The retrieval calls it for progress after each partition's
// merge (at most 990 then), the result list when hits leave it
// (ZEL_SK_STEP); the search itself reports the end and ZelSearchMerge's
// merge.
int zelSrchUpd(ZelSearchObj* search, uint32_t kind, int32_t permille);
// Progressive delivery of one batch of hits (ids, score bytes) through the
// status callback (kind 4, progress at most 990 until the end); -2 asks
// the retrieval to stop (the callback returned nonzero, or a stop).
int zelSearchLoad(ZelSearchObj* search, const uint32_t* ids, const uint8_t* scores, uint32_t count);
// The queued retrieval step of a search (ZelService). 0 / -2.
int zelSearchStep(_GsvRec* gsv, ZelSearchRec* search);
// The score (0..100) of the result-list node `node` of a search with a
// list: a score-ordered list keeps it in the node id, any other list with
// the hit; 100 when none is known.
int zelSearchScore(const ZelSearchObj* search, uint32_t node);
// Registers the search package (free worker of type 4).
void ZelSearchRegister();
// Runs the retrieval of a search (at once or as its queued step): fills
// its result list and counts, telling progress through zelSrchUpd. 0 / -2.
int RetEngAcalc(_GsvRec* gsv, ZelSearchRec* search);
// Installs the retrieval RetEngAcalc runs (null: the engine's own; tests
// install a fake).
typedef int (*ZelRetrievalFn)(_GsvRec* gsv, ZelSearchRec* search);
void ZelSearchSetRetrieval(ZelRetrievalFn fn);

// --- Document fields ---------------------------------------------------------

// --- Document streams --------------------------------------------------------

// Registers the document-stream free worker (handle type 9).
void ZelDocStreamRegister();
// Installs the notes test's read of "_notes_fieldpara" (FwDid_set_notes_hooks).
void ZelDocFieldRegister();
// Exports the text of a text (258) or hit (313) token into `map` (null:
// nothing to do): the token gets a new text of the size the export needs
// and its length. 0 / -2.
struct VduCharMap;
struct Dlst;
int zelExportToken(_GsvRec* gsv, VduCharMap* map, _ZelToken* token);
// The document's default stream kind (4: composed of fields) and its
// display field name (`name`, 258 bytes), asked of a default document
// stream once per partition and format and kept for the kernel record.
// Warning -26405 when the kind is not 4 and no name was found. The kind,
// or -2.
int zelDocDftStreamGetInfo(_GsvRec* gsv, Dlst* list, uint32_t id, char* name);
// The document a call names (the id, else the search's document at the
// position) and its collection. 0; -13 no id and no search list; -25 a
// document the session may not see; -2.
int IZelWhichDoc(ZelSessionRec* session, ZelSearchRec* search, int32_t position, uint32_t* id,
                 ZelCollectionRec** coll);

// True when the session's security field (its security query and level)
// lets it see document `id`; true when it has none. The calls that name a
// document by id or key answer as if a document it may not see were not
// there.
bool zelSessionMaySee(ZelSessionRec* session, uint32_t id);

// True when the word index of the document counts plain word numbers
// (else paragraph << 16 | sentence << 8 | word).
struct Dlst;
bool zelDocFlatPositions(_GsvRec* gsv, Dlst* list, uint32_t id);

// --- Computed fields ---------------------------------------------------------

// Unbinds every field the session made (the session's free).
void zelTFieldFreeAll(ZelSessionRec* session);

// --- Language drivers --------------------------------------------------------

// Registers the language package (its state slot and stop).
void ZelLanguageRegister();

// --- Knowledge bases and assists ----------------------------------------------

struct KbObject;
// Opens the KB (or map file) of path on a session the caller already
// guards, as session creation does for the one its record names: 0, or -2
// after the message.
int zelKBOpenNamed(ZelSessionRec* session, const char* path);
// The query-layer KB of a handle; null when it is not a live KB handle.
KbObject* ZelKBObject(void* handle);
// The instance of a live KB handle; null for anything else.
ZelEngineRec* zelKBEngine(void* handle);
// Registers the KB free worker (the interface layer's list calls it).
void ZelKBRegister();
// Frees every assist of a session (its free calls this first, before its
// knowledge bases close).
void zelAssistFreeAll(ZelSessionRec* session);
// Registers the assist free worker (the interface layer's list calls it).
void ZelAssistRegister();

#endif  // ZEL_ENGINE_API_ZELSEARCH_INT_H
