// Field filters: a relational test of a field against a value ("_DOCID >
// 2", "TITLE Starts cat"), evaluated over one partition into a document bit
// vector (or bytes of 100 for the byte form).
//
// A field record holds the filter operator (with its Not and Case
// modifiers), the field name (at most EV_FIELD_NAME characters) and the
// value text. Which field is tested decides how:
// - a document field of the session ("$name" or "#nnnn", engine/index
//   dfld.h), the value read as an unsigned integer: a bit field is tried
//   with the values 0 and 1 (both fail: nothing matches, both pass: every
//   document, else the field's bits, inverted when 0 is the value that
//   passes); a byte field sets every document whose byte passes;
// - "_PARTNAME": the partition's name, tested as text, selects or rejects
//   the whole partition; so does a field the collection's partition
//   descriptor knows for the partition (evpinfo.h);
// - any other name: the field of the partition's document database,
//   filtered document by document by the database (its value index first);
//   a field the database does not have matches nothing.
// Results are restricted to the request's candidate vector. A filter does
// not enter documents in the evidence list: it is no word evidence.
//
// The file also holds the query layer's side of the document fields
// (DfldEvalOps): compiling a carda into a program, evaluating it over a
// partition, and the security query of a session. EV_register installs them.
#ifndef ZEL_ENGINE_QUERY_EVFLD_H
#define ZEL_ENGINE_QUERY_EVFLD_H

#include <cstdint>

#include "engine/query/evprog.h"

typedef uint32_t CrdTopHandle;

constexpr int EV_FIELD_NAME = 128;  // longest field name of a filter
constexpr char EV_PARTNAME[] = "_PARTNAME";
constexpr char EV_SECURITY_FIELD[] = "_SECURITY";

// Binds the filter carda `h` into `node` (its kind record): 0, or -2
// after a message.
int EvFldBind(_GsvRec* gsv, EvProgNode* node, CrdTopHandle h);
int EvFldAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req);
void EvFldUnbind(EvProgNode* node);
// The field name of a field node.
const char* EvFldName(const EvProgNode* node);
// Estimated cost of a field node in an optimiser round (0..2): 0 matches
// nothing in the partition, 16384 matches it whole, -1 not known yet.
int EvFldCost(_GsvRec* gsv, EvProgNode* node, EvPart* part, int round);

// Installs the document fields' evaluation hooks (the query layer's list
// calls it; calling it again is harmless).
void EV_register();

#endif  // ZEL_ENGINE_QUERY_EVFLD_H
