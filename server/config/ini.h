// The INI file object: a configuration file parsed into memory with its
// comments and layout, changed there and written back whole.
//
// Text format (read with "\n" or "\r\n" line ends, written with "\n"):
//   ; comment            kept in place, as the whole (trimmed) line
//   # comment
//   [name]               a section; "\" in the name nests sections
//   key = value          the text between key and value (up to 8
//                        characters, "=" otherwise) is kept as the
//                        separator
//   .more                continues the value above: it gains "\r\n" + "more"
// Lines are trimmed of blanks, tabs and carriage returns at both ends and
// empty lines are dropped; what precedes the first header belongs to the
// first, unnamed section, which always exists and is the one the empty
// name names (the file's root: a configuration at the empty key reads
// its values there).
// Writing puts one empty line after every section (the unnamed one too).
//
// Invariants and failure rules:
//   - A line is at most INI_LINE_MAX bytes without its line end. A longer
//     line, a NUL byte, a line without "=" that is not a comment, a header
//     or a continuation, or a header without its closing "]" fails the
//     whole read (INI_SYNTAX): there is never a model of part of a file,
//     so a rewrite can never drop what followed a bad line.
//   - Every name and value set in memory reads back as itself: keys and
//     section names that would not (a "\n", "=" in a key, a key that
//     would read as a comment, header or continuation, blanks or a
//     carriage return at either end of a key) and lines that would be too
//     long are refused (INI_BADARG); a value may hold line breaks only as
//     "\r\n". A carriage return inside a line is text like any other, so
//     every name and value read from a file can be written back.
//   - A rewrite goes to a new file beside the old one that is synced and
//     then renamed over it: a failed or interrupted write leaves the old
//     file whole, and the model stays dirty so that a later flush retries.
//   - Names of sections and keys compare ignoring ASCII letter case;
//     values compare exactly (a change of letter case is a change).
// One thread at a time uses an object.
#ifndef QSEARCH_SERVER_CONFIG_INI_H
#define QSEARCH_SERVER_CONFIG_INI_H

#include <cstddef>
#include <string>

struct _IniFile;

enum IniResult {
  INI_OK = 0,
  INI_NO_SECTION = 1,
  INI_NO_ENTRY = 2,
  INI_NOMEM = -20,
  INI_OPEN_READ = -21,   // the file cannot be opened or read
  INI_WRITE = -22,       // the file cannot be written
  INI_SYNTAX = -23,
  INI_BADARG = -24,      // a name or value that would not read back
};

enum { INI_LINE_MAX = 2047 };

// Opens and parses `path`. Writable: a missing file counts as empty (it is
// made by the first flush); otherwise it must exist. On failure *out is
// null.
int IniNew(_IniFile** out, const char* path, int writable);
// The same over a text in memory (no file: flushing it fails).
int IniNewFromText(_IniFile** out, const char* text, size_t n);
// Rewrites the file when the model changed since it was read or written.
int IniFlush(_IniFile* ini);
void IniFree(_IniFile* ini);
// The text a flush would write.
std::string IniText(const _IniFile* ini);

// With a section name: that section's entry (INI_NO_SECTION when the
// section is missing); without one: the first entry of that key in any
// section, the unnamed first one first. INI_NO_ENTRY when there is none.
// *out points into the model until it changes.
int IniGetString(_IniFile* ini, const char* section, const char* key, const char** out);
// Sets an entry, appending the section and the entry when missing (with
// the separator "="). A null value is the empty text. An equal value
// leaves the model clean.
int IniSetString(_IniFile* ini, const char* section, const char* key, const char* value);
// Appends an empty section when there is none of that name.
int IniAddSect(_IniFile* ini, const char* section);
int IniDeletePair(_IniFile* ini, const char* section, const char* key);
int IniDeleteSect(_IniFile* ini, const char* section);
// Named sections of the file, and the n-th of them (from 0; INI_NO_SECTION
// beyond the end).
int IniSectCount(_IniFile* ini);
int IniSectNth(_IniFile* ini, int n, const char** name);
// Entries of a section, comments included (INI_NO_SECTION when missing),
// and the n-th of them (from 0; INI_NO_ENTRY beyond the end); a comment
// gives a null key and its line as the value.
int IniPairCount(_IniFile* ini, const char* section, int* count);
int IniPairNth(_IniFile* ini, const char* section, int n, const char** key, const char** value);

#endif
