// Lexers: styles of regular expressions compiled into automata, the
// compiled lexer file (".lxt"), the hardwired lexer, and the word lexicon.
//
// A lexer is created empty, given rules (LEX_define / LEX_token, or a style
// file through LEX_parse), compiled (LEX_compile: two subset constructions,
// the begin-of-line automaton first, one shared state list) or loaded
// (LEX_load), then matched with LEX_match (engine/base/text/lexm.h) and
// reset per document. The hardwired lexer (HWLEX_match) has fixed rules.
//
// Compiled lexer file, all numbers little-endian:
//   u16 N; u32 begin-of-line start id; u32 start id;
//   N states: u8 flags, u16 token (65535 none), u16 T,
//             T x {u8 first byte, u8 last byte, u32 target id}.
// The loader checks every id against N and every count against the file
// size (-32686 otherwise). Saving writes a temporary file next to the
// target and renames it, so a reader never sees half a file.
//
// Expressions: alternatives "|", a final "$" (the rule ends at a line end),
// "^" (only at a line start) at the start of an alternative, factors with
// "*", "+", "?", "(...)" (nested at most 100 deep), "[set]" ("^" negates),
// ".", "\"literal\"", "{name}" (a definition), backslash escapes.
#ifndef ZEL_ENGINE_INDEX_LEX_H
#define ZEL_ENGINE_INDEX_LEX_H

#include <cstdint>

#include "engine/base/text/lexm.h"

struct _GsvRec;
struct Dstr;

// Token codes of styles.
enum : uint16_t {
  LEX_TOK_PARA = 301,  // "EOP" or "PARA"
  LEX_TOK_EOS = 302,
  LEX_TOK_WORD = 303,
  LEX_TOK_PUNCT = 304,
  LEX_TOK_NEWLINE = 305,
  LEX_TOK_WHITE = 306,
  LEX_TOK_TAB = 307,
  LEX_TOK_MARKUP = 309,
};

// Lexer record flags.
enum : uint8_t {
  LEXR_COMPILED = 0x01,
  LEXR_SHARED = 0x02,  // destroy leaves it alone; cannot be loaded into
  LEXR_HARDWIRED = 0x80,
};

// A new empty lexer, or null (-32704 reported).
LEX* LEX_create(_GsvRec* gsv);
void LEX_destroy(_GsvRec* gsv, LEX* lex);
// Lexer record flags (LEXR_*); LEX_set_shared marks a shared lexer.
int LEX_flags(const LEX* lex);
void LEX_set_shared(LEX* lex, bool shared);
// Adds a named sub-expression. 0 or the reported message number.
int LEX_define(_GsvRec* gsv, LEX* lex, const char* name, const char* expr);
// Adds the next rule. 0 or the reported message number.
int LEX_token(_GsvRec* gsv, LEX* lex, const char* expr, int token);
// Builds the automata. 0 or the reported message number.
int LEX_compile(_GsvRec* gsv, LEX* lex);
// Writes the compiled lexer to `path`. 0 or the message number.
int LEX_save(_GsvRec* gsv, LEX* lex, const char* path);
// Loads a compiled lexer; a null, empty or "-" name makes the lexer the
// hardwired one. 0 or the message number.
int LEX_load(_GsvRec* gsv, LEX* lex, const char* path);
// Loads from memory (the file's bytes); `name` for messages.
int LEX_load_bytes(_GsvRec* gsv, LEX* lex, const uint8_t* data, long size, const char* name);
// Reads a style file ("lex" root) into the lexer's rules. 0 or the number.
int LEX_parse(_GsvRec* gsv, const char* path, LEX* lex);
// Reuses "<style>.lxt" while it is newer than "<style>.lex", else compiles
// the style and saves the compiled file; without a style the lexer becomes
// the hardwired one. 0 / -2.
int LEX_load_style(_GsvRec* gsv, LEX* lex, const char* style);
// Makes `lex` the hardwired lexer.
int HWLEX_reset(_GsvRec* gsv, LEX* lex);
// The hardwired matcher (the hand-written slot of the matcher).
int HWLEX_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src, void* source);

// One token of a batch: its code, its text or the value of the input's
// item (as the one-token read gives them), and the length of the text;
// len < 0 when the value is a terminated text or no text at all.
struct LexTok {
  int code;
  int len;
  const void* value;
};
// Read-many for the hardwired lexer, after a token of HWLEX_match: the
// tokens that follow it wholly inside the bulk window, each with the byte
// that ends it in sight (so that HWLEX_match would give the same tokens
// and leave the same state), at most `max`. With `skip_plain`, WHITE,
// PUNCT and NEWLINE tokens are passed over rather than stored. Nothing is read from
// the source, so the texts (which point into the window, unterminated)
// stay valid until the lexer is called again. The count stored.
int HWLEX_take_window(_GsvRec* gsv, LEX* lex, LexTok* out, int max, bool skip_plain);
// The longest token of the hardwired lexer.
enum : int { HWLEX_TOKEN_MAX = 250 };
// The style name of a token code ("EOP" for 301), or null.
const char* token_name(_GsvRec* gsv, int code);

// Feeds a lexer from a document stream: LEX_match(gsv, lex, &text,
// LEX_dstr_source, stream) after LEX_dstr_attach (which sets the bulk read
// so the lexer scans the stream's runs in place).
int LEX_dstr_source(_GsvRec* gsv, void* stream);
void LEX_dstr_attach(LEX* lex, Dstr* stream);

// ---- word lexicon ----

struct WordLex;
enum : int { WORDLEX_IN = 100, WORDLEX_OTHER = 101, WORDLEX_LINE_MAX = 133 };

int WordLexCreate(_GsvRec* gsv, WordLex** out, int case_sensitive);
void WordLexDestroy(_GsvRec* gsv, WordLex* wl);
int WordLexAddWord(_GsvRec* gsv, WordLex* wl, const char* word);
int WordLexLoadFromFile(_GsvRec* gsv, WordLex* wl, const char* path);
int WordLexCompile(_GsvRec* gsv, WordLex* wl);
int WordLexSaveCompiled(_GsvRec* gsv, WordLex* wl, const char* path);
int WordLexLoadCompiled(_GsvRec* gsv, WordLex* wl, const char* path);
// 1 when the word is in the lexicon, 0 when not, or a failed compile's
// error.
int WordLexWordInLex(_GsvRec* gsv, WordLex* wl, const char* word);

#endif  // ZEL_ENGINE_INDEX_LEX_H
