// Command-line text of the terminal client: splitting a line into words,
// reading one whole line, and finding a section of the help file.
//
// Words: white space (blank, tab, newline, carriage return, vertical tab,
// form feed) separates them. A word that begins with '"' or '\'' starts
// after the quote and ends at the same quote character (or at the end of
// the text); any other word ends at white space. A backslash followed by a
// character makes that character part of the word; both characters stay.
// Splitting writes a NUL over the character that ends a word and resumes
// after it, so a quote may directly follow a quoted word. Counting and
// splitting run the same scanner, so the count always matches the split.
//
// Lines: a line is read whole, however long; the caller refuses one over
// its limit, so no tail of a long line is ever run as a command. A read
// that waits for input can be interrupted by a signal that sets a flag.
//
// Help file: plain text; a section begins after a line that holds its name
// between two '%' characters and runs to the next line that begins with
// '%'.
#ifndef ZEL_CLIENT_CMDLINE_H
#define ZEL_CLIENT_CMDLINE_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Without `words`: counts the words of `text` (at most `limit`; 0 means
// 32767) and leaves it unchanged. With `words` (room for limit + 1): splits
// `text` in place, words[i] pointing into it, and ends the array with a
// null. Returns the number of words.
int SplitWords(char* text, char** words, int limit);

enum LineResult { LINE_OK = 0, LINE_EOF = 1, LINE_TOO_LONG = 2, LINE_INTERRUPTED = 3 };
// Reads one line from `in` into `line` (without its newline). A line of
// more than `max` characters is read to its end and refused; only its
// first `max` characters are kept (in `line`). A last line
// without a newline still counts as a line. With `stop`: before each
// character the read waits for input itself (`in` must be unbuffered),
// and a signal that sets *stop while it waits drops what was read of the
// line and gives LINE_INTERRUPTED.
LineResult ReadWholeLine(FILE* in, std::string& line, size_t max,
                         const volatile sig_atomic_t* stop = nullptr);

enum HelpResult { HELP_FOUND = 0, HELP_NONE = 1, HELP_READ_ERROR = 2 };
// Appends the text of section `name` of the help file `in` to `out`.
HelpResult HelpSection(FILE* in, const char* name, std::string& out);

// A number typed by the user: decimal digits only (no sign, no blanks, not
// empty), at most `max`. False leaves *out unchanged.
bool ParsePlainNumber(const char* s, uint64_t max, uint64_t* out);

#endif  // ZEL_CLIENT_CMDLINE_H
