// Stemmers and sound-alike codes: pure byte functions over the internal
// character set (code page 850), installed in the built-in character sets.
//
// Every stemmer has the shape (gsv, dest, word, size) -> stem length: it
// copies the word upper-cased into `dest` (at most size - 1 bytes, always
// terminated) and shortens or rewrites the copy. No write ever passes
// dest[size - 1]: a rule that would lengthen the word past the destination
// does not apply.
//
// Stem tables: rules a language file defines (the parser is the language
// package's). A rule is a replace rule (suffix -> replacement) or a doubles
// rule; each has a minimum word length, a position (0 everywhere, p > 0 at
// byte p - 1, p < 0 ending p + 1 bytes before the end, -1 = at the end) and
// the rule to go on with when it applies (`next`, -1 = the following one).
#ifndef ZEL_ENGINE_BASE_TEXT_STEM_H
#define ZEL_ENGINE_BASE_TEXT_STEM_H

#include "engine/base/text/str.h"

int STR_stemcpy_english(_GsvRec* gsv, char* dest, const char* word, int size);
int STR_stemcpy_espanol(_GsvRec* gsv, char* dest, const char* word, int size);
int STR_stemcpy_german(_GsvRec* gsv, char* dest, const char* word, int size);
int STR_stemcpy_swedish(_GsvRec* gsv, char* dest, const char* word, int size);
int STR_stemcpy_sw8859(_GsvRec* gsv, char* dest, const char* word, int size);

// The built-in stemmer named `name` ("english", "espanol", "german" or
// "deutsch", "swedish" or "svenska", "sw8859", "nop"; any case), or null.
StrStemcpyFn STR_stemmer_by_name(const char* name);

// Sound-alike code: first letter << 12 | three 4-bit digits; 0 for an
// empty word. The printable form "%c-%03.3X" lives in the character-set
// block's 8-byte buffer until the next call.
long STR_soundex_english(_GsvRec* gsv, const char* word);
const char* STR_soundex_string_english(_GsvRec* gsv, long code);

enum : int { STEM_MAX_RULES = 1000, STEM_AFFIX_MAX = 63 };
enum StemRuleKind : int { STEM_REPLACE = 0, STEM_DOUBLES = 1 };

struct StemRule {
  int kind;
  int position;
  int minlen;
  int next;                         // rule index, -1: the following one
  char suffix[STEM_AFFIX_MAX + 1];  // upper case
  char repl[STEM_AFFIX_MAX + 1];    // upper case
};

struct StemTable {
  int minlen;  // shorter words are not stemmed
  int nrules;
  StemRule* rules;
};

// Runs `table` over `word` (upper-case copy first). The stem length.
int LngStemTable(_GsvRec* gsv, const StemTable* table, char* dest, const char* word, int size);
// The stem copy of a character set whose ext[1] holds its stem table.
int STR_stemcpy_table(_GsvRec* gsv, char* dest, const char* word, int size);

#endif  // ZEL_ENGINE_BASE_TEXT_STEM_H
