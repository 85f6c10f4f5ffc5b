// dstrfmt.h - the format stream (kind 14): the last link of a display
// pipeline. It reads a lexer's tokens (usually through a highlight
// stream), lays the text out again and hands it out as text chunks (258,
// DstrChunk) of at most max - 1 bytes and highlight stretches (313,
// DstrStretch) that carry their offset in the document's text. Nothing
// else reaches its reader but the end (-1) and errors (-2).
//
// Highlighting handshake with the highlight stream:
//   312  value DstrHlSetter*: how to give the highlight table a handle;
//   311  with text: a highlighted word (registered, then appended);
//        without text: the next word record (308) is the highlighted word;
//   310  a hit: the handle of a registered word, or -1 at the end of a
//        paragraph (the buffer is then split and delivered).
// Registering a word hands the table the value used << 8 | length (u32,
// `used` = the buffer's length before the word). A word of 256 bytes or
// more still gets that value, and the stream keeps each registered word's
// offset and length apart, so a long word comes out whole as one stretch.
// Registered values grow strictly with the offset, so a hit is found by a
// binary search over them.
//
// Layout tokens: 320 (CompPos: row and col from 0, extra newlines and
// spaces) appends LF characters up to the asked line (lines count from 1)
// and blanks up to the asked column.
//
// Invariants: a delivered chunk is a fresh copy owned by the stream until
// the reader's next getc; the buffer is split only when no registered word
// is in it (or at a paragraph's hits, or at the end).
#ifndef ZEL_ENGINE_INDEX_DSTRFMT_H
#define ZEL_ENGINE_INDEX_DSTRFMT_H

#include <cstdint>

#include "engine/index/dstr.h"

// The handle setter carried by a 312 token: the format stream calls
// set_handle(gsv, arg, handle) for every word it registers.
struct DstrHlSetter {
  void (*set_handle)(_GsvRec* gsv, void* arg, uint32_t handle);
  void* arg;
};

enum : int { DSTR_FMT_MAX_DEFAULT = 4096, DSTR_FMT_MAX_MIN = 2 };

struct DstrFmtOptions {
  int max_size = 0;  // chunk limit (0: 4096; at most 65535, at least 2)
  int markup = 0;    // non-zero: the text of MARKUP (309) tokens is kept
};

// A format stream; set its input after creating it. 0 / -2.
int DstrFmtCreate(_GsvRec* gsv, Dstr** out, const DstrFmtOptions* options);
// Changes the chunk limit (clamped as above): 0, or -2 when `s` is not a
// format stream.
int DstrFmtSetMaxSize(_GsvRec* gsv, Dstr* s, int size);

#endif  // ZEL_ENGINE_INDEX_DSTRFMT_H
