// Built-in character sets (internal to the string package).
#ifndef ZEL_ENGINE_BASE_STR_TABLES_H
#define ZEL_ENGINE_BASE_STR_TABLES_H

#include "engine/base/text/str.h"

// Fills `cs` with the built-in character set `name` (case-insensitive), or
// with the 7-bit tables and no stemmer under `name` when it is not built
// in. Returns 1 when the name is built in, else 0.
int StrFillCharset(StrCharset* cs, const char* name);

// Table-driven functions installed by StrFillCharset.
int StrStrlenTbl(_GsvRec*, const char* s);
char* StrStrcpyTbl(_GsvRec*, char* d, const char* s);
char* StrStrcatTbl(_GsvRec*, char* d, const char* s);
int StrStemTbl(_GsvRec* gsv, char* word);
long StrSoundexNone(_GsvRec*, const char*);
const char* StrSoundexStringNone(_GsvRec*, long);

#endif
