// Lexer internals shared by the lexer files of the index layer: the lexer
// record behind every LEX that LEX_create hands out, and its NFA nodes.
#ifndef ZEL_ENGINE_INDEX_LEX_INT_H
#define ZEL_ENGINE_INDEX_LEX_INT_H

#include <bitset>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/lex.h"

struct CDB;
struct CdbKw;

enum : uint8_t {
  kCondBol = 1,     // an empty edge followed only at a line start ("^")
  kCondDollar = 2,  // accepting node of a rule that ended in "$"
};

struct NfaNode {
  int rule = 0;  // 0: not accepting
  uint16_t token = 0;
  uint8_t cond = 0;
  bool has_set = false;  // a byte-set edge to t1; else empty edges
  std::bitset<256> set;
  int t1 = -1, t2 = -1;
};

// State of the hardwired lexer: white space read after a line end, handed
// out as the next WHITE token; the character classes of the kernel record
// it last matched for (looked up again at every reset and for another
// record), and the byte classes made from them for the cuts inside a
// window (hwlex.cpp; `cuts` false when the classes do not keep to what
// those cuts assume, and every token takes the one-byte-a-time path).
struct HwLexState {
  int wlen = 0;
  char white[256];
  const _GsvRec* gsv = nullptr;
  const unsigned char* ctype = nullptr;
  bool cuts = false;
  uint8_t cls[256];
};

struct LexRec : LEX {
  uint8_t rflags = 0;  // LEXR_*
  // rules, before compiling
  std::vector<std::pair<std::string, std::string>> defs;
  std::vector<NfaNode> nfa;
  int nfa_start = -1;
  uint16_t nrules = 0;
  // automata
  std::vector<LexState> st;
  std::vector<LexTrans> tr;
  std::vector<uint32_t> dense_rows;
  HwLexState hw;

  LexRec() : LEX{} {}
  void ClearRules() {
    defs.clear();
    nfa.clear();
    nfa_start = -1;
    nrules = 0;
  }
  // Drops automata and hardwired state: the record takes rules again.
  void Uncompile() {
    st.clear();
    tr.clear();
    dense_rows.clear();
    kind = 0;
    states = nullptr;
    nstates = 0;
    dense = nullptr;
    hand_match = nullptr;
    hand_reset = nullptr;
    hand_data = nullptr;
    rflags &= uint8_t(~(LEXR_COMPILED | LEXR_HARDWIRED));
    ClearRules();
  }
};

// Points the matcher view at the record's automata, builds the dense rows
// and drops the rules.
void LexRecPublish(LexRec* lx);
// The top keyword `name` of a configuration tree (the root or one of its
// children), or null.
CdbKw* LexCdbTop(_GsvRec* gsv, CDB* cdb, const char* name);

#endif  // ZEL_ENGINE_INDEX_LEX_INT_H
