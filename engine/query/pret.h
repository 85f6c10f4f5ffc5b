// Prepared retrieval: one search of a session, from its request to the
// hits read by rank.
//
// HOW A SEARCH RUNS (the interface layer's view):
//
//   PretSpec spec;                   // all zeros is a valid request
//   spec.carda = match;              // what to match (0: every document)
//   spec.score_carda = match;        // how to score (0: every hit 100)
//   spec.limit = 50;                 // hits kept (0: 500)
//   Pret* s = nullptr;
//   if (PretCreate(gsv, &s, &spec) < 0) ...;          // message given
//   RetPartList parts(partitions);   // the collections' partitions,
//                                    // oldest first (retpart.h); or
//                                    // RetPartList(RetPartAll(gsv))
//   if (RetEngAcalc(gsv, s, &parts) < 0) ...;         // status item 3
//   Rsl* list = PretList(s);         // rsl.h: ranks from 1
//   for (uint32_t r = 1; r <= list->NumChildren(list->GetRoot()); r++) {
//     uint32_t node, doc;
//     list->NthChild(list->GetRoot(), r, &node);
//     list->Leaf(node, &doc);        // session document number
//     int score = PretScore(s, node);
//   }
//   PretDestroy(gsv, s);
//
// A search can be run again over more partitions (new partitions of a
// collection): partitions already searched are counted, not evaluated
// again (the processed map), so only the new hits are loaded.
//
// The match expression is the And of the parts present: the session's
// security field "$SECURITY" (a bit per document, when the session has
// one and the request does not switch it off), the filter text (query
// text, parsed by the default parser settings) and the carda; a match
// field (a document field named by the request, attached for the search's
// life) takes the place of the filter and the carda, within the security
// field still. The score expression is the score carda, or a score field
// whose bytes are the scores. Hits are ordered by score (the
// result list of RslCreate), ties newest document first unless
// PRET_F_TIES_ASC. The load callback (item 9, argument item 10) is called
// after a merge (at most once a second, always at the end) with whether a
// partition was loaded; a nonzero answer stops the search after the
// current partition.
//
// The session's search table (a state slot) numbers searches by a 16-bit
// slot; a search id is generation << 16 | slot, the generation counting
// up per search (never 0), so a slot used again gives a new id.
//
// Invariants: a search owns its bound expressions, sort program and
// result list; PretDestroy frees them and removes the search from the
// table; a failed PretCreate leaves nothing behind.
#ifndef ZEL_ENGINE_QUERY_PRET_H
#define ZEL_ENGINE_QUERY_PRET_H

#include <cstdint>

#include "engine/query/reteng.h"
#include "engine/query/rsl.h"

typedef uint32_t CrdTopHandle;
struct Dlst;

// Request flags (the interface's search options 1, 2 and 8).
enum : uint32_t {
  PRET_F_ALL_PARTS = 1,   // cover partitions opened while the search runs too
  PRET_F_TIES_ASC = 2,    // equal hits in ascending document order
  PRET_F_BIND_MODE3 = 8,  // computed fields bound in mode 3
};

// Items of PretGetInfo / PretSetInfo.
enum PretItem : int {
  PRET_I_ID = 1,
  PRET_I_DOCLIST = 2,
  PRET_I_STATUS = 3,
  PRET_I_PROGRESS = 4,
  PRET_I_FLAGS = 5,
  PRET_I_SCORE_FIELD = 6,
  PRET_I_MATCH_FIELD = 7,
  PRET_I_CALLBACK = 9,
  PRET_I_CALLBACK_ARG = 10,
  PRET_I_IGNORED = 11
};

struct PretSpec {
  uint32_t flags = 0;            // PRET_F_*
  uint8_t no_security = 0;       // set: the "$SECURITY" field does not restrict
  uint8_t min_match = 0;         // the source threshold: documents whose match
                                 // score is below it are not considered (0: any match)
  uint8_t min_score = 0;         // hits below this score are left out
  CrdTopHandle carda = 0;        // match carda (0: none)
  const char* filter = nullptr;  // filter query text (null/empty: none)
  CrdTopHandle score_carda = 0;  // score carda (0: hits score 100)
  const SortKey* keys = nullptr;
  uint32_t nkeys = 0;   // sort keys (0: by score, descending)
  uint32_t limit = 0;   // hits kept (0: RSL_DEFAULT_LIMIT)
  uint8_t no_list = 0;  // set: hits are counted, no result list
  uint8_t no_stored_index = 0;  // set: stored carda indexes are neither read nor written
  const char* list_field = nullptr;  // the result list's first field (its
                                     // score; a computed "$"/"#" field is attached)
  const char* match_field = nullptr;  // a document field that matches (null/empty: none)
  const char* score_field = nullptr;  // a document field whose bytes score (null/empty: none)
};

// The caller record of PretCreate (optional): a first word of 1 binds the
// search's expressions in explain mode into the caller's carda scratch
// table `table` (2-byte values; see evbind.h), 2 or 3 binds plainly (like
// PRET_F_BIND_MODE3).
struct CrdTmp;
struct PretCaller {
  uint32_t mode = 0;
  CrdTmp* table = nullptr;
};

struct Pret;

// Makes a search: 0 with *out, or -2 after a message (-30589 the session
// holds 65535 searches, -30592 out of memory, a bind or parse failure)
// with *out null. A null request counts as all zeros. When a result list
// is made and the session has document lists, its result document list
// ("ResultKey", rsldlst.h) is made too: with `doclist` the caller gets and
// owns it (freeing it destroys the result list); without, the search
// frees it. A caller asking for one gets -2 when none can be made.
int PretCreate(_GsvRec* gsv, Pret** out, Dlst** doclist, const PretSpec* spec,
               const PretCaller* caller = nullptr);
inline int PretCreate(_GsvRec* gsv, Pret** out, const PretSpec* spec) {
  return PretCreate(gsv, out, nullptr, spec);
}
// Frees a search. Returns its status. A search whose retrieval runs (its
// load callback ends it) stops after the current partition, its callback
// is not called again, and it is freed when the retrieval returns.
int PretDestroy(_GsvRec* gsv, Pret* s);
// Runs the search over `src` synchronously: 0, or -2 (status set; also
// for a search ended from outside while it ran, which is then gone). A
// failure the retrieval goes on after (a stored carda index that did not
// commit) leaves the status (item 3) negative with a result of 0.
int RetEngAcalc(_GsvRec* gsv, Pret* s, RetPartSource* src);

// The result list (null when none was asked for).
Rsl* PretList(const Pret* s);
// The score of a result-list node (0..100).
int PretScore(const Pret* s, uint32_t node);
// Counters: hits found, documents searched.
uint32_t PretHits(const Pret* s);
uint32_t PretDocsSearched(const Pret* s);

// Items: 0, or 1 for an item the search does not have. Items 6 and 7 give
// the score and match field names (const char*, null when none).
int PretGetInfo(Pret* s, int item, intptr_t* out);
int PretSetInfo(Pret* s, int item, intptr_t value);
// The load callback of items 9/10: (argument, partition loaded) -> nonzero
// to stop.
typedef int (*PretLoadFn)(void* arg, int loaded);

// The session's searches: by id (kind 0) or by result document list or
// result list (kind 1).
Pret* PretFind(_GsvRec* gsv, int kind, intptr_t key);
// The next search after *cursor (start at 0); null at the end.
Pret* PretLoop(_GsvRec* gsv, uint32_t* cursor);
// The search's status for a result list, -2 when it has none.
int PretIsActive(_GsvRec* gsv, const Rsl* list);
// Ends the search of a result list from outside (status -2, destroyed).
int PretDeactivate(_GsvRec* gsv, const Rsl* list);
// Destroys every search of the session.
void PretPkgDestroy(_GsvRec* gsv);
// Forgets a result document list that its owner frees: its search keeps
// counting hits but lists none.
void PretForgetList(_GsvRec* gsv, Dlst* doclist);

// Registers the package (the query layer's list calls it).
void PRET_register();

#endif  // ZEL_ENGINE_QUERY_PRET_H
