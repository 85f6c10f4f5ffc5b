// Outline text: the readable form of a carda set.
//
// One line per carda; nesting by leading asterisks; attributes on the
// lines below a carda as tab, slash, keyword, " = ", value:
//
//   $control: 1
//   \t/carda-major-id = 3              stamps (detail mode)
//   \t/carda-minor-id = 7
//                                      an empty line
//     /opname = 'Stem Root'            renamed operators
//   animals Or                         a root carda: name and operator
//   \t/ids = "4 1 0"                   instance id, level, saved level
//   \t/annotation = "two\nlines"       texts in double quotes (escapes below)
//   * ~ 050 "cat"                      depth 1, NOT, weight 50, a Word
//   * dogs                             a name only: a reference
//   # a comment                        "#" alone at a word's start: the
//                                      rest of the line is a comment
//
// Writing gives each named carda in full the first time it is met and as
// a name-only line after; values are written whole, however long.
// Reading runs two passes: the first defines and links the cardas of
// defining lines, the second resolves the name-only lines.  An error in
// the first pass ends the load before the second; warnings never fail it.
#ifndef ZEL_ENGINE_QUERY_CRDOTL_H
#define ZEL_ENGINE_QUERY_CRDOTL_H

#include <string>

#include "engine/query/crd.h"

// One output line (without its newline); non-zero stops the writing.
typedef int (*CrdOtlLineFn)(_GsvRec* gsv, void* arg, const char* line);

enum : int {
  CRD_OTL_USER = 1,   // the user's own changes, marked by their levels
  CRD_OTL_DETAIL = 2  // stamps, "indexed", "ids", annotation, author, date
};

// Writes the set of store (null: the default store), or the tree of
// carda when one is given, to fn (with arg) or, without fn, to the file
// target, replaced whole through a temporary beside it (crash points
// "crd.otl.*").  A carda without a name fails with -30685; a carda whose
// name its line would not give back (CRD_otl_line_names) fails with a
// message naming it, and nothing is written.
// 0 or -2.
int CRD_otl_print(_GsvRec* gsv, CrdStore* store, CrdTopHandle carda, CrdOtlLineFn fn, void* arg,
                  const char* target, int mode);

// How an outline is read.
struct CrdOtlLoadArgs {
  CrdStore* reference = nullptr;  // stamps compared with this set's
  int* stamps = nullptr;          // out: 1 when the file carries both stamps
                                  // (equal to the reference's, with one)
  long base = 0;                  // ids handed out by the load start above it
  int verbose = 0;                // progress messages
  int named = 0;                  // named cardas get instance ids too
  int imported = 0;               // the user's own outline: an operator the
                                  // engine does not implement is refused
                                  // (a checkpoint still loads one)
};

// Reads the outline file path into store (null: the default store).
// After the two passes a store writable without levels (CRDS_NOLEVELS)
// gets its ids (CRD_distribute_ids) above the largest id read and base.
// 0, or -2 after the messages.
int CRD_otl_load(_GsvRec* gsv, CrdStore* store, const char* path, const CrdOtlLoadArgs& args);
int CRD_otl_load(_GsvRec* gsv, CrdStore* store, const char* path, int verbose);
// The same over a text in memory (name: for messages).
int CRD_otl_load_text(_GsvRec* gsv, CrdStore* store, const char* text, long length,
                      const char* name, const CrdOtlLoadArgs& args);
int CRD_otl_load_text(_GsvRec* gsv, CrdStore* store, const char* text, long length,
                      const char* name, int verbose);

// True when the reader takes line, a carda line of depth, for a line of
// the carda name: not for an attribute, control or deeper line, a comment,
// a weight, a NOT mark, an operator or another word.  The writer refuses
// a carda whose line would read as something else.
bool CRD_otl_line_names(_GsvRec* gsv, const std::string& line, int depth, const std::string& name);

// True when a quoted phrase of text (without its quotes) reads back as
// the given number of words, each as written: a word holding a blank or a
// quote character, or more words than a line's phrase takes, does not.
bool CRD_otl_phrase_reads_back(const std::string& text, size_t words);

// Installs the outline reader and writer as the carda sets' checkpoint
// loader and writer; the query layer's registration list calls it.
void CRD_otl_register();

#endif
