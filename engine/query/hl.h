// hl.h - highlighting: the places in a document that made it match a query.
//
// A highlight engine (HLeng) holds the evaluation program of a query and a
// highlight word table (HLtab) with every query word. The table is fed the
// document's word instances, either from its text by the highlight stream
// (kind 13) or from the word index of its partition (HLdid_create); the
// evaluators then mark the instances that really satisfy the query, and
// the marked ones come out as hits.
//
// Word positions (FwPos), the same as the word index records them:
//   hierarchical  paragraph << 16 | sentence << 8 | word, each from 0; the
//                 256th word ends its sentence, the 256th sentence its
//                 paragraph; at most 65536 paragraphs;
//   flat          a running count from 1 in which every word and sentence
//                 end takes one number, and a paragraph end one more.
//
// Table: 64 buckets of entries by the case-insensitive hash of the key,
// plus a list of wildcard and one of sound-alike entries. Entry kinds by
// the query word's operator: Word 18 (key = text), Word with Case 3, Stem
// 19 (key = the stem), Soundex 20 (key = the code), Wildcard 22 (key = the
// pattern), and 43 for a zone name inside a positional operator. The
// handle of an entry is the word's operator argument; no two entries have
// equal key, kind and handle. An instance is {position, length, handle,
// marked}; a table's instances are numbered in creation order.
//
// Highlight stream tokens (what the format stream, dstrfmt.h, reads):
//   312 at the start (value: DstrHlSetter for the handle of a word),
//   311 for a highlighted word (value: its text; without value before a
//   copy of a matching word record 308), and at the end of each paragraph
//   one 310 per hit (value: the handle the format stream gave the word, else
//   position << 16 | length in u32) and a 310 with -1.
// Past 65535 paragraphs the stream warns once and passes the rest of the
// document through without highlights.
#ifndef ZEL_ENGINE_QUERY_HL_H
#define ZEL_ENGINE_QUERY_HL_H

#include <cstdint>

#include "engine/index/dstr.h"

struct Dlst;
struct Partition;
struct EvProgNode;
typedef uint32_t CrdTopHandle;

// ---- word positions ----

struct FwPos {
  bool flat = false;
  long words = 0, sents = 0, paras = 0;  // totals
  uint32_t word = 0, sent = 0, para = 0;
  uint32_t count = 1;       // flat counter
  uint32_t sent_words = 0;  // words of the open sentence
};

// Results of FwPosBump besides 0: forced breaks.
enum : int {
  FWPOS_SENT_BREAK = -10,  // a sentence ended at its 256th word
  FWPOS_PARA_BREAK = -11,  // a paragraph ended at its 256th sentence
  FWPOS_PARA_LIMIT = -12,  // the paragraph number reached 65536
};
enum : uint32_t { FWPOS_LIMIT = 256, FWPOS_PARA_MAX = 65536 };

void FwPosInit(FwPos* p, int flat);
// Counts one item (303/308/311 words, 302, 301, -1 the end).
int FwPosBump(FwPos* p, int kind);
// The position the next word gets.
uint32_t FwPosValue(const FwPos* p);
// FwPosBump, with a word that ends no sentence counted in place.
inline int FwPosBumpQuick(FwPos* p, int kind) {
  bool word = kind == DSTR_TOK_WORD || kind == DSTR_TOK_WORDREC || kind == DSTR_TOK_HLWORD;
  if (!word || (!p->flat && p->word + 1 >= FWPOS_LIMIT)) return FwPosBump(p, kind);
  p->sent_words++;
  if (p->flat)
    p->count++;
  else
    p->word++;
  return 0;
}

// ---- highlight word table ----

struct HLtab;
struct HLEntry;

enum HLKind : int {
  HL_CASE = 3,
  HL_WORD = 18,
  HL_STEM = 19,
  HL_SOUND = 20,
  HL_WILD = 22,
  HL_ZONE = 43,
};
enum : uint32_t { HL_CURSOR_NONE = 65535 };

int HLtab_create(_GsvRec* gsv, HLtab** out);
void HLtab_destroy(_GsvRec* gsv, HLtab* t);
// Adds the word under operator word `op` (0: a zone name). 0 / -2.
int HLtab_insert(_GsvRec* gsv, HLtab* t, const char* text, uint16_t op, uint32_t handle);
// The entry of `word` (its key computed for `kind`) with that handle, or null.
HLEntry* HLtab_find(_GsvRec* gsv, HLtab* t, const char* word, int kind, uint32_t handle);
// The kind of the entries made for operator word `op`.
int HLtab_kind(uint16_t op);
// Records an instance at the table's position for every entry the word
// (len bytes) matches; the number of matches.
int HLtab_doword(_GsvRec* gsv, HLtab* t, const char* word, uint32_t len);
void HLtab_setpos(HLtab* t, uint32_t pos);
// Gives the newest instances of the last word's matches the handle.
void HLtab_sethandle(_GsvRec* gsv, HLtab* t, uint32_t handle);
// Puts every entry's instances in document order.
void HLtab_reverse(_GsvRec* gsv, HLtab* t);
// The next marked instance (unmarked on the way) as its handle, else as
// position << 16 | length; 0 when used up (the table is then cleared).
uint32_t HLtab_iterate(_GsvRec* gsv, HLtab* t, int free);
// Resets the matches and the cursor; fold >= 0 sets the fold-case flag;
// `free` drops every instance.
void HLtab_clear(_GsvRec* gsv, HLtab* t, int free, int fold);
// Number of instances held.
uint32_t HLtab_count(const HLtab* t);

// ---- highlight engine ----

struct HLeng;

// An engine for `query` (bound here), else for the program of the field
// `field` (attached); with neither it has no table. 0 / -2.
int HLeng_create(_GsvRec* gsv, HLeng** out, const char* field, CrdTopHandle query);
// Marks the instances that satisfy the collected nodes (those whose bit is
// set in `mask` when given). The number of marked instances.
long HLeng_highlight(_GsvRec* gsv, HLeng* e, const uint8_t* mask, int flat);
void HLeng_destroy(_GsvRec* gsv, HLeng* e);
HLtab* HLeng_table(HLeng* e);
// Marks every instance of a word node's word; their number. A word the
// table lacks is an internal error (reported) and gives 0.
long EvWrdHL(_GsvRec* gsv, EvProgNode* node, HLtab* t);

// The highlight stream (kind 13) over the query or the field; set its
// input (a lexer stream) after creating it. 0 / -2.
int DstrHlCreate(_GsvRec* gsv, Dstr** out, int flat, const char* field, CrdTopHandle query = 0);

// ---- highlights from the word index ----

// One hit. Modes 1 and 2 give the word text (copied by the caller's copy
// operation, else allocated with new[]).
struct HLHit {
  HLHit* next;
  uint32_t pos;    // word position
  uint32_t len;    // word length in bytes
  uint32_t entry;  // the word's entry in the index ("FWWORD")
  char* text;      // modes 1 and 2
};

enum : int {
  HLDID_BY_POS = 0,       // every hit, by position
  HLDID_TEXT_BY_POS = 1,  // with the word texts
  HLDID_WORDS = 2,        // one hit per distinct word, by entry, with texts
};
typedef char* (*HLCopyFn)(void* arg, const char* text, long len);
typedef void (*HLFreeFn)(char* text);

// The hits of document `entry` of `list` for the query (or field): 0 with
// the list (empty when the document is in no partition) and the
// document's word count, or -2 with nothing left allocated.
int HLdid_create(_GsvRec* gsv, Dlst* list, int32_t entry, const char* field, CrdTopHandle query,
                 int mode, HLHit** out, long* words, HLCopyFn copy, void* copy_arg,
                 HLFreeFn free_text);
// The same for document `doc` (from 0) of an open partition.
int HLdid_create_part(_GsvRec* gsv, Partition* part, uint32_t doc, const char* field,
                      CrdTopHandle query, int mode, HLHit** out, long* words, HLCopyFn copy,
                      void* copy_arg, HLFreeFn free_text);
void HLdid_destroy(_GsvRec* gsv, HLHit* list, int mode, HLFreeFn free_text);

// Reports -28416 (out of memory) and returns its result.
int HL_memerr(_GsvRec* gsv);

#endif  // ZEL_ENGINE_QUERY_HL_H
