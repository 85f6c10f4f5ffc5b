// fwstop.h - the stop words of a style: "<style>.stp" lists words that are
// not indexed; "<style>.go" lists the only words that are. Each line is a
// lexer expression matched against a whole word (compiled as "^line$",
// case-folded when the index folds words); a catch-all rule ".|\n" takes
// every other word. A list stays loaded while the same file is asked for
// with the same case mode.
#ifndef ZEL_ENGINE_INDEX_FWSTOP_H
#define ZEL_ENGINE_INDEX_FWSTOP_H

#include <cstddef>
#include <string>

struct _GsvRec;
struct LEX;

struct FwStops {
  LEX* lex = nullptr;  // null: no stop words
  std::string file;    // the file it was loaded from
  bool fold = false;   // lines were case-folded
  bool go = false;     // ".go" list: the listed words are indexed
  bool loaded = false;
};

enum : int { FWSTOP_LINE_MAX = 132 };  // bytes of a folded line

// Prepares the list of `style` (a path whose extension is replaced):
// ".stp", else ".go", else none. 0, or -2 after message -28196.
int FWSTOP_prepare(_GsvRec* gsv, FwStops* st, const char* style, bool fold);
// Loads the list from `file` (go: a ".go" list). 0 / -2 (-28196).
int FWSTOP_load(_GsvRec* gsv, FwStops* st, const char* file, bool go, bool fold);
// 1 when the word (`len` bytes) is a stop word, else 0.
int FWSTOP_is_stop(_GsvRec* gsv, FwStops* st, const char* word, size_t len);
void FWSTOP_free(_GsvRec* gsv, FwStops* st);

#endif  // ZEL_ENGINE_INDEX_FWSTOP_H
