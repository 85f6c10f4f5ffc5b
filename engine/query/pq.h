/*
** The query language: lexer, grammar and parse tree.
**
** A query is one line of text.  PqParse turns it into a tree of PqNode:
** operator nodes (children in order), leaves (a word, a quoted phrase
** word, a carda name) and filters (field, relational operator, value).
** PqStrToCarda (pqcarda.h) turns that tree into a carda tree.
**
** Grammar, loosest binding first (left-associative within a level):
**   list      expr (',' expr)*      commas make _Comb; stray commas skip
**   level 1   Or, Accrue, Any
**   level 2   And, All
**   level 3   Near, In (expr In zones)
**   level 4   Paragraph;  5 Sentence;  6 Phrase
**   level 7   infix Not (And(left, negated right)), postfix [n] (argument)
**   prefix    Not, [weight], Case, Many, Order (tightest)
**   primary   words (juxtaposed items make _Phrs), word relop words,
**             relop words, words Through words, Field(word relop words),
**             prefix-op(list), Complement(list), YesNo(list), (list)
** Not or a weight directly after a prefixed expression, or after an infix
** Not expression, is a syntax error.
**
** Invariants: every node and string of a parse lives on the parser's own
** heap ("PqParse") and goes with the next parse or PqDestroy.  A leaf's
** span is pos << 16 | len in the query text, so a query is shorter than
** PQ_MAX_TEXT bytes.  Nesting is bounded (PQ_MAX_DEPTH): deeper input
** fails the parse with -30626, never the stack.  Out-of-heap and fatal
** lexer errors unwind the parse inside PqParse; nothing escapes it.
*/
#ifndef ZEL_ENGINE_QUERY_PQ_H
#define ZEL_ENGINE_QUERY_PQ_H

#include <cstddef>
#include <cstdint>

#include "engine/query/tpop.h"

struct _GsvRec;
struct Heap;

constexpr int PQ_MAX_TEXT = 65535; /* texts of this length or more fail */
constexpr int PQ_MAX_DEPTH = 200;  /* the old parser's 200-state stack */
constexpr int PQ_NO_WEIGHT = 127;

/* Tokens of the lexer (0 = end of text). */
enum PqToken : int {
  PQT_END = 0,
  PQT_LEAF = 258,
  PQT_CARDAOP = 259,
  PQT_FIELD = 260,
  PQT_RELOP = 261,
  PQT_THROUGH = 262,
  PQT_WORD = 263,
  PQT_WEIGHT = 264,
  PQT_LPAREN = 265,
  PQT_RPAREN = 266,
  PQT_MANY = 267,
  PQT_NOT = 268,
  PQT_CASE = 269,
  PQT_LEXERR = 270,
  PQT_COMMA = 271,
  PQT_COMPLEMENT = 272,
  PQT_YESNO = 273,
  PQT_OR = 274,
  PQT_ACCRUE = 275,
  PQT_ANY = 276,
  PQT_SUM = 277,
  PQT_PRODUCT = 278,
  PQT_AND = 279,
  PQT_ALL = 280,
  PQT_UNUSED = 281,
  PQT_IN = 282,
  PQT_NEAR = 283,
  PQT_PARAGRAPH = 284,
  PQT_SENTENCE = 285,
  PQT_PHRASE = 286,
  PQT_ORDER = 287
};

/* The byte that opens a pre-tokenised operator: 0x1F then the row. */
constexpr unsigned char PQ_PRETOKEN = 0x1F;

/* Stop-word test of the word lexicon (settings word 20): non-zero when the
** word is to be skipped. */
typedef int (*PqLexiconFn)(void* arg, const char* word, int len);

/* The parser settings (21 words; words 18-20 hold pointers, so this is a
** record of its own, never a stored 84-byte image). */
struct PqParserCfg {
  OpCode defleaf;       /* 0  default leaf operator (0: none) */
  OpCode defphrs;       /* 1  default phrase operator */
  int32_t word2;        /* 2  (unused) */
  OpCode defcomb;       /* 3  default combining operator */
  int32_t word4;        /* 4  (unused) */
  int32_t automatch;    /* 5  names of stored cardas become references */
  int32_t autocreate;   /* 6  unknown carda names make empty cardas */
  int32_t autowild;     /* 7  words with * or ? become Wildcard */
  int32_t autohyphen;   /* 8  hyphenated words become [-] wildcards */
  int32_t autoop;       /* 9  operator words are recognised */
  int32_t punctleaf;    /* 10 words with punctuation are ready leaves */
  int32_t autoweight;   /* 11 automatic weights under Accrue */
  int32_t andornot;     /* 12 operator words only for And, Or, Not */
  int32_t force_case;   /* 13 Case on Word, Wildcard and filters */
  int32_t force_many;   /* 14 Many on the first positional operator */
  int32_t force_order;  /* 15 Order on positional operators */
  long force_oparg;     /* 16 operator argument to force (0: none) */
  int32_t freetext;     /* 17 free-text mode */
  const char* deffield; /* 18 default field name */
  const char* zonespec; /* 19 zones to wrap the result in (In) */
  PqLexiconFn lexicon;  /* 20 stop words (with lexicon_arg) */
  void* lexicon_arg;
};

enum PqNodeKind : uint8_t { PQN_OP = 0, PQN_LEAF = 1, PQN_FILTER = 2 };

struct PqNode {
  uint8_t kind; /* PqNodeKind */
  uint8_t negate, cas, many, order;
  uint8_t atomic; /* closed by brackets or a prefix form */
  int16_t weight; /* 0..100, PQ_NO_WEIGHT when not given */
  OpCode op;      /* operator, leaf operator or relational operator */
  PqNode** kids;  /* operator nodes */
  int nkids, kidcap;
  uint32_t span;     /* leaf: its text; filter: its field (0: none) */
  const char* text;  /* leaf: the word (len bytes, not terminated);
                      ** filter: the value (terminated) */
  const char* field; /* filter: the field name (null: the default) */
  int len;
  long oparg;   /* operator argument */
  long combarg; /* argument of the operator that made the node */
  int nargs;    /* postfix arguments seen */
};

struct PqParser;

/* A new parser instance: 0, or -30627 (reported) and -2. */
int PqCreate(_GsvRec* gsv, PqParser** out);
/* Parses text with the settings (null: keep the last ones; a new
** instance has all zero).  0, or -2 after -30626 with the position (or
** the lexer's own message). */
int PqParse(_GsvRec* gsv, PqParser* pq, const PqParserCfg* cfg, const char* text);
/* The root of the last successful parse (null after a failure). */
PqNode* PqRoot(PqParser* pq);
/* The query text of the last parse (the parser's copy). */
const char* PqText(PqParser* pq);
const PqParserCfg* PqCfg(PqParser* pq);
/* The position reached by the last failed parse. */
int PqGetErrorPos(PqParser* pq);
void PqDestroy(_GsvRec* gsv, PqParser* pq);

/* The words of a leaf, or of the leaves under a phrase node, joined by
** sep, on the parser heap (null: no memory). */
char* PqPhraseToStr(PqParser* pq, const PqNode* node, char sep);
/* A copy of the span's text on the parser heap. */
char* PqIdnToStr(PqParser* pq, uint32_t span);
/* Blocks on the parser heap for callers of the parser (the grammar's own
** nodes come from its parse memory). They last until the next parse or
** PqDestroy, or until freed one by one: PqAlloc gives zeroed memory,
** PqRealloc grows or shrinks a block (a null block allocates; the old
** block stays when it fails), PqStrcpy copies a text, PqFree frees a block
** of these (and of PqPhraseToStr, PqIdnToStr). Out of heap: -30627
** reported and null; PqFree gives 0, or -2 for no such block. */
void* PqAlloc(PqParser* pq, size_t size);
void* PqRealloc(PqParser* pq, void* block, size_t size);
char* PqStrcpy(PqParser* pq, const char* text);
int PqFree(PqParser* pq, void* block);
/* Whether c belongs to a word: letter, digit or one of - _ . / * ? $ : */
int PqIsIdnc(_GsvRec* gsv, int c);

/* The lexer on its own, for canonical text and word lists: calls fn for
** every token with its operator code and span; a non-zero result stops.
** 0 at the end, -2 on a lexical error. */
struct PqTokenInfo {
  int token;
  OpCode code;
  long arg;
  int pos, len;     /* span in the text (brackets included) */
  const char* word; /* word tokens: the word */
  int wordlen;
};
typedef int (*PqTokenFn)(void* arg, const PqTokenInfo* tok);
int PqLexAll(_GsvRec* gsv, PqParser* pq, const PqParserCfg* cfg, const char* text, PqTokenFn fn,
             void* arg);

#endif
