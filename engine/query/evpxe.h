// Positional evaluation: All, Paragraph, Sentence, Phrase, Any, Near and In
// match by the positions of words inside a document.
//
// A positional subtree is bound into cells and word entries (PxeProg):
// cells are numbered from 1 (0 = none); an operator cell chains its
// children through their next-sibling numbers; a word cell names its word
// entry. A word entry (text, operator with modifiers, argument) appears
// once however often the query names it. Cell and word numbers are u16:
// a program that would need more than 65535 of either fails to bind.
//
// Positions are u32: (paragraph << 16) | (sentence << 8) | word, or plain
// word counts when the postings say so (paragraphs and sentences are then
// 100 and 15 words around a position). A zone word's positions are pairs
// (start, end) of zone ranges.
//
// Limits: a Near cell has at most PXE_NEAR_MAX children (more fail the
// bind: extra children are never dropped silently).
#ifndef ZEL_ENGINE_QUERY_EVPXE_H
#define ZEL_ENGINE_QUERY_EVPXE_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine/query/evprog.h"

constexpr uint32_t PXE_NEAR_MAX = 64;

struct PxeCell {
  uint16_t op;     // operator code with modifiers
  uint16_t arg;    // Near: distance; Phrase: length in words; word: 1
  uint16_t next;   // next sibling cell
  uint16_t child;  // first child cell (operator cells)
  uint16_t word;   // word entry (word cells), else 0
};

struct PxeWord {
  uint32_t text;  // offset in the text pool
  uint16_t op;
  uint32_t arg;
  bool zone;  // a zone name (In)
};

struct PxeProg {
  std::vector<PxeCell> cells{PxeCell{}};  // cell 0 = none
  std::vector<PxeWord> words{PxeWord{}};  // word 0 = none
  std::string pool;
  uint16_t root = 0;
};

// Building (the positional binder's steps). Each returns the new cell, or 0
// after a message (too many cells or words, too many Near children).
uint16_t PxeWordCell(_GsvRec* gsv, PxeProg* p, uint16_t op, uint32_t arg, const char* text,
                     bool zone = false);
uint16_t PxeOpCell(_GsvRec* gsv, PxeProg* p, uint16_t op, uint16_t arg,
                   const std::vector<uint16_t>& children);
void EvPxeFree(PxeProg* p);

// A positional evaluation node over a built program (root = p->root).
EvProgNode* EvPxeNode(_GsvRec* gsv, PxeProg* p);
int EvPxeAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req);

// What the highlighter offers the trackers: the instances of one document
// (its highlight table). Lookup gives a word's positions (ascending; zone
// words: start, end pairs) and an id for Mark, or -1 when the table lacks
// the word; Mark marks the word's i-th instance of those positions.
class PxeHlSource {
 public:
  virtual ~PxeHlSource() = default;
  virtual int Lookup(const char* text, uint16_t op, uint32_t arg, bool zone, const uint32_t** pos,
                     uint32_t* n) = 0;
  virtual void Mark(int id, uint32_t i) = 0;
};

// Highlighting of a positional node over the source's document: every
// match of the root cell (All behaving as Any) marks the instances that
// make it; `plain` for word-count positions. The number of matches.
int EvPxeHL(_GsvRec* gsv, EvProgNode* node, PxeHlSource* src, bool plain);

#endif  // ZEL_ENGINE_QUERY_EVPXE_H
