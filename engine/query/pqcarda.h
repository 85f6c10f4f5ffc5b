// Query text to carda trees, and canonical query text.
//
// PqStrToCarda parses a query (pq.h) and builds its carda tree in a store
// (crd.h), applying the parser settings: default operators for words,
// phrases and comma lists, stored carda names, wildcards and hyphen
// variants, forced modifiers, a default field, automatic weights and a
// zone wrap.  Warnings drop a node; errors stop the conversion, and what
// was built is deleted.
#ifndef ZEL_ENGINE_QUERY_PQCARDA_H
#define ZEL_ENGINE_QUERY_PQCARDA_H

#include "engine/query/crd.h"
#include "engine/query/pq.h"

// Looks a carda up by name for the conversion (automatch, {name}); the
// default looks in the store by name.  Knowledge bases install their own.
typedef CrdTopHandle (*PqCardaResolver)(_GsvRec* gsv, CrdStore* store, const char* name);
void PqSetCardaResolver(PqCardaResolver fn);

// Flags of the first node (firstFlags out): the root's negation and
// weight, so the caller can put them on a link.  Without them (null), a
// negated query comes back as a nameless And whose one link carries the
// NOT (and the weight).
struct PqFirstNode {
  int negate;
  int weight;  // CRD_NO_WEIGHT when none
};

// Parses text and converts it into a carda of store (null: the default
// store).  0 and *out, or a negative code after its message: -30625 empty
// text, -30624 no parser, -30623 no parse, -30622 conversion failed,
// -30631 nothing left.
int PqStrToCarda(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, CrdStore* store,
                 CrdTopHandle* out, PqFirstNode* first);
// The same over an existing parse.
int PqTreeToCarda(_GsvRec* gsv, PqParser* pq, CrdStore* store, CrdTopHandle* out,
                  PqFirstNode* first);

// The automatic weight of each child of an Accrue node with n children.
int PqNodeAutoweight(int n);

// The canonical text of a query: operator tokens accepted by keep become
// 0x1F + row, And is dropped, other operators are written as their
// printed name in upper case (set apart from words by blanks).  Positions
// (count of them) are moved with the text.  A new text the caller frees
// with PqCanonFree; null on a lexical error.
typedef int (*PqCanonKeepFn)(void* arg, OpCode code);
char* PqCanonString(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, int* positions,
                    int count, PqCanonKeepFn keep, void* arg);
void PqCanonFree(char* text);
// The words of a query, in order; freed with PqCanonFreeList.
int PqCanonList(_GsvRec* gsv, const char* text, const PqParserCfg* cfg, char*** list, int* count);
void PqCanonFreeList(char** list, int count);

// The "qparser" settings of the configuration (base style 1 or 2, then
// the keys); -2 when an operator name is unknown.
// The section's keys are read by name (raw values), so the settings take
// no preference schema of their own.
int PREF_qparser(_GsvRec* gsv, PqParserCfg* cfg);
// The settings of a base style (1: Stem and Phrase with Many, Accrue,
// automatch, autowild; 2: Carda leaves and operator words; else none).
int PqParserStyle(PqParserCfg* cfg, int style);
// A "qparser" section (its value the base style, then the keys).
struct CdbKw;
int PqParserKeys(_GsvRec* gsv, CdbKw* section, PqParserCfg* cfg);

#endif
