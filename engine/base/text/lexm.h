/*
** Table-driven lexer matching.
**
** A compiled lexer is a deterministic automaton over bytes: a list of
** states, each with an accepted token number (LEX_NO_TOKEN when the state
** does not accept), flags, and a list of byte-range transitions.  Two start
** states exist: one used at the beginning of a line, one used elsewhere.
**
** LEX_match() runs the automaton over a character source with longest-match
** semantics.  Characters read beyond the accepted token go back into a
** 1024-byte push-back ring and are read first by the next call.  A source
** value that is not a byte (0..255) is held as the pending value: when it
** comes first it is the result of the call, otherwise it ends the token.
** End of input (-1) counts as a line end for rules anchored at the line end.
**
** Invariants: the push-back ring never holds more than LEX_RING bytes; the
** token text is at most LEX_TOKEN_MAX bytes and always NUL-terminated.
*/
#ifndef ZEL_ENGINE_BASE_LEXM_H
#define ZEL_ENGINE_BASE_LEXM_H

#include <cstdint>

struct _GsvRec;

enum : uint16_t { LEX_NO_TOKEN = 65535 };
enum : int { LEX_RING = 1024, LEX_TOKEN_MAX = 1023 };

/* Lexer kind bits. */
enum : uint8_t {
  LEX_KIND_VALID = 0x01,       /* holds a valid compiled automaton */
  LEX_KIND_HANDWRITTEN = 0x80  /* matched by the lexer's own matcher */
};

/* Lexer flags. */
enum : uint16_t { LEX_FLAG_BOL = 0x0001 /* next token starts a line */ };

/* State flags. */
enum : uint16_t {
  LEX_STATE_EOL = 0x0002 /* anchored at the line end: the final newline is
                            not part of the token */
};

/* One transition: bytes lo..hi (inclusive) lead to state `target`, an index
** into the lexer's state list. */
struct LexTrans {
  uint8_t lo;
  uint8_t hi;
  uint32_t target;
};

struct LexState {
  uint16_t token;        /* accepted token number, LEX_NO_TOKEN for none */
  uint16_t flags;        /* LEX_STATE_* */
  uint16_t ntrans;       /* number of transitions */
  const LexTrans* trans; /* transitions; the first whose range holds the
                            byte is followed */
};

/* Character source: returns a byte 0..255, -1 at the end of input, or any
** other value, which is handed to the caller of LEX_match unchanged. */
typedef int (*LexSourceFn)(_GsvRec* gsv, void* source);

struct LEX;

/* Bulk source (optional): the source's next piece at once: its current run
** of plain bytes (the length, with *run pointing at it, valid until the next
** call), or 0 with the next value in *value, taken from the source as the
** per-character source would give it.  A lexer with a bulk source reads
** through it alone. */
typedef int (*LexBulkFn)(_GsvRec* gsv, void* source, const uint8_t** run, int* value);

/* Matcher of a hand-written lexer (kind bit LEX_KIND_HANDWRITTEN). */
typedef int (*LexHandMatchFn)(_GsvRec* gsv, LEX* lex, const char** text,
                              LexSourceFn src, void* source);
typedef int (*LexHandResetFn)(_GsvRec* gsv, LEX* lex);

struct LEX {
  uint8_t kind;             /* LEX_KIND_* */
  uint32_t bol_start;       /* start state at the beginning of a line */
  uint32_t start;           /* start state elsewhere */
  uint32_t nstates;         /* number of states */
  const LexState* states;   /* state list */
  uint16_t flags;           /* LEX_FLAG_* */
  uint16_t pushcount;       /* bytes waiting in the ring */
  uint16_t ringidx;         /* ring position of the next byte to read */
  bool has_pending;         /* a non-byte value is pending */
  int pending;              /* that value */
  uint8_t ring[LEX_RING];   /* push-back ring */
  char text[LEX_TOKEN_MAX + 1]; /* text of the last token */
  LexHandMatchFn hand_match;    /* hand-written kind: its matcher */
  LexHandResetFn hand_reset;    /* hand-written kind: its reset */
  void* hand_data;              /* hand-written kind: its state */
  /* Optional speed-ups, both held only in memory:
  ** dense: nstates rows of 256 targets (LEX_NO_TARGET: no transition),
  **        used in place of the range lists when present;
  ** bulk:  read runs of bytes from the source in place; the window
  **        [wp, we) is what is left of the last run. */
  const uint32_t* dense;
  LexBulkFn bulk;
  const uint8_t* wp;
  const uint8_t* we;
  /* Set by every match: the result is a value of the source (an item that
  ** is no byte, the end included) rather than a token of the lexer.  A
  ** token's text may be empty (it begins with a NUL byte), so the text
  ** cannot tell the two apart. */
  bool passed;
};
enum : uint32_t { LEX_NO_TARGET = 0xFFFFFFFFu };

/* The next value for a lexer from its push-back ring, pending value, bulk
** window or source (for hand-written matchers). */
int LEX_next(_GsvRec* gsv, LEX* lex, LexSourceFn src, void* source);
/* Gives `n` bytes back to the push-back ring, to be read first, in order. */
void LEX_unread(LEX* lex, const uint8_t* bytes, int n);

/* Prepares `lex` for a new input: at the beginning of a line, empty ring,
** nothing pending.  0; message -32702 for a null lexer, -32693 for one that
** is neither a valid automaton nor hand-written. */
int LEX_reset(_GsvRec* gsv, LEX* lex);

/* Matches the next token.  Returns the token number and points *text at the
** token text; or a non-byte source value (end of input -1 included) that
** came before any byte (lex->passed set, *text empty); or the negative message number -32685 when no rule
** matched (the offending byte is consumed, so that a caller that skips
** errors makes progress).  An empty token (a start state that accepts) is
** given only at the beginning of a line: elsewhere it would be given again
** and again at the same place, and counts as no match.  A token cut at LEX_TOKEN_MAX bytes is reported
** with warning -32687.  *text is never null after the call. */
int LEX_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
              void* source);

#endif
