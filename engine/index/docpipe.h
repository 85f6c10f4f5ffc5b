// docpipe.h - the document pipeline: the default document stream (kind 5),
// which decides where a document's text comes from, the lexer stream (kind
// 6), which runs the style's lexer over it, and the pair built per kernel
// record unless the application replaced a half.
//
// Where a document's text comes from (default stream, per document):
//   DOCFORMAT of storage kind 5 (compound)  that field, as a raw stream
//   DOCFORMAT present but empty             DOC, line by line
//   otherwise                               the composition description
//     "<DOCFORMAT or root(_STYLE)>.dft" found beside _STYLE; DOC line by
//     line when that file does not exist
// The style is the document's "_STYLE" field, else the caller's, else the
// style the document's partition was made from (the sire of its document
// data), so a document reads the same when displayed as when indexed.
// The parsed description is kept across documents while its path stays the
// same (compared ignoring case); the lexer is kept while the style name
// stays the same (compared exactly).
//
// The lexer stream hands out the lexer's tokens with their text as value,
// and every token of its input that is not text (zones, fields, paragraph
// marks of a filter) with the input's value. Lines of the input reach the
// lexer followed by LF, so line-anchored rules see line ends.
#ifndef ZEL_ENGINE_INDEX_DOCPIPE_H
#define ZEL_ENGINE_INDEX_DOCPIPE_H

#include "engine/base/drivers/zelsvc.h"
#include "engine/index/dstr.h"
#include "engine/index/lex.h"

struct VDB;

// The default stream (kind 5). 0 / -2.
int DSTR_DFT_create(_GsvRec* gsv, Dstr** out);
// What the current document's text is: 1 the DOC field (or one field
// without a filter, whose name goes to `field`, 258 bytes), 2 one field
// through the filter "auto", 3 one field through another filter, 4 a
// composition of several parts; -2 when the stream is no default stream
// or holds no document.
int DstrDftGetInfo(_GsvRec* gsv, Dstr* s, char* field);
// The documents of a document database: the entries of the first field
// among "ZelVgwKey", "_DOCID", "DOCFORMAT", "DOC". 0, or -2 with message
// -28413 when none exists or the count fails.
int DSTR_DFT_numdocs(_GsvRec* gsv, VDB* db, long* count);

// The lexer stream (kind 6); the caller sets its input. 0 / -2.
int DSTR_LEX_create(_GsvRec* gsv, Dstr** out);

// Read-many: the tokens DSTR_getc would give one after another, at most
// `max` (> 0), into `out` (LexTok, lex.h), and their count. A token whose
// value is an item of the input (a zone, a field, a word record, the end,
// an error) ends the batch: its value is the input's, with len -1. Texts
// of the lexer come with their lengths (the length strlen gives),
// unterminated: copied into the stream, or (the hardwired lexer's tokens
// cut in its window) in place in the input's text, the batch then ending
// before the lexer reads on. With DSTR_LEX_SKIP_PLAIN, WHITE, PUNCT,
// NEWLINE and MARKUP tokens are read but not stored. Every value stays
// valid until the next call on the stream. A stream that is no lexer
// stream of this file gives one token a call.
enum : int { DSTR_LEX_SKIP_PLAIN = 1 };
int DSTR_LEX_read(_GsvRec* gsv, Dstr* s, LexTok* out, int max, int flags);

// Application factories: called (shape 12) with the kernel record, the
// address of the out stream and their argument; 0 on success. Each call
// returns the override record, or null when it cannot be allocated.
void* DOCPIPE_set_userlex(_GsvRec* gsv, ZelAnyFn factory, void* arg);
void* DOCPIPE_set_userdft(_GsvRec* gsv, ZelAnyFn factory, void* arg);
// A whole pipeline: the application's lexer-stream factory when installed;
// else a lexer stream over the application's default stream, or over
// DSTR_DFT_create. 0 / -2.
int DOCPIPE_create_lex(_GsvRec* gsv, Dstr** out);

// The package: the overrides per kernel record (index layer's list).
void DOCPIPE_register();

#endif  // ZEL_ENGINE_INDEX_DOCPIPE_H
