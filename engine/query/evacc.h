// The accrual program and the retrieval machine.
//
// The accrual operators (And, Or, Accrue, _Average, Sum, Product,
// Complement, YesNo) are compiled into a stack program over u16 scores
// (EV_ONE = 1.0; a.b = (a * b * 2) >> 16, in 32-bit unsigned arithmetic so
// that 1.0 * 1.0 cannot overflow). Its leaves are terms: bit terms (a
// node evaluated to a document bit vector) and score terms (a node
// evaluated to a byte 0..100 per document). The machine runs the program
// once per candidate document and writes the result byte
// (A * 200 + 32768) >> 16.
//
// Program image (one block per partition evaluation), all offsets from the
// start of the block, u32 little-endian host words:
//   header, ten u32: 0 bit-term table offset, 1 bit terms, 2 score-term
//   table offset, 3 score terms, 4 and 5 zero, 6 register offset,
//   7 registers, 8 code offset, 9 code words
//   bit-term table at 40, one u32 offset per bit vector
//   score-term table, one u32 offset per byte vector
//   registers (u16 each, zeroed), code (u16 words)
//   the bit vectors (partition bit length each), then the byte vectors
// No pointer sits in the image.
//
// Opcodes and their operands: see AccOp. Limits: a program of at most
// ACC_MAX_CODE words including its closing 0; a stack of at most
// ACC_MAX_DEPTH values (plus the stale accumulator each document pushes).
#ifndef ZEL_ENGINE_QUERY_EVACC_H
#define ZEL_ENGINE_QUERY_EVACC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/query/evprog.h"

struct CrdTmp;

enum AccOp : uint16_t {
  ACC_END = 0,  // store the result byte of A
  ACC_NEG = 1,  // w: A = w when A is 0, else 0
  ACC_NOP = 2,
  ACC_AND = 3,     // n w: min; 4 without w
  ACC_OR = 5,      // n w: max; 6
  ACC_MEAN = 7,    // n w: mean; 8
  ACC_ACCRUE = 9,  // n w: 1 - prod(1 - x); 10
  ACC_ONE = 11,    // n w: A = A.w; 12 no change
  ACC_BIT = 13,    // i s: push A; A = s when bit term i is set, else 0
  ACC_SCORE = 14,  // i w: push A; A = WTOS[b].w for byte b of term i
  ACC_STORE = 15,  // j w: register j = A; A = A.w
  ACC_LOAD = 16,   // j w: push A; A = register j . w
  ACC_EMIT = 17,   // n: write A, then n - 1 popped values
  ACC_SUM = 18,    // n w: capped sum; 19
  ACC_PROD = 20,   // n w: product; 21
  ACC_COMPL = 22,  // n w: A = (1 - A).w; 23
  ACC_YESNO = 24,  // n w: A = w when A is not 0; 25: 1.0
  ACC_LAST = 25
};

constexpr uint32_t ACC_MAX_CODE = 16000;
constexpr uint32_t ACC_MAX_DEPTH = 1024;
constexpr uint32_t ACC_HEADER = 40;
constexpr uint16_t ACC_TAG_SCORE = 0x2000;  // OR-group tag of a score term

// The bound accrual program (kind record of an accrual node).
struct AccProg {
  std::vector<uint16_t> code;
  std::vector<EvProgNode*> bit_terms;
  std::vector<EvProgNode*> score_terms;
  uint16_t registers = 0;
  // OR groups for pre-optimisation: each a list of term tags (bit-term
  // index, or ACC_TAG_SCORE | score-term index).
  std::vector<std::vector<uint16_t>> groups;
  uint8_t outputs = 1;  // bytes per document (per-child programs)
  uint32_t max_depth = 0;
  // Explain mode: the table that receives the first document's results,
  // and the carda node of each bit term, score term and register.
  CrdTmp* explain = nullptr;
  std::vector<uint32_t> bit_cardas, score_cardas, reg_cardas;
};

// Assembles a program in post order. Every call checks nothing; Finish
// checks the limits and reports -30588 / -30591 naming `name`.
class AccAsm {
 public:
  explicit AccAsm(AccProg* prog) : p_(prog) {}
  // A term (bit or score) with its link weight; returns its index.
  uint16_t Term(EvProgNode* node, bool score, uint16_t w);
  // An operator over the last `n` results: `base` is the odd opcode of
  // the pair; weight EV_ONE picks the even one. One child: 11/12.
  void Op(uint16_t base, uint16_t n, uint16_t w);
  void Negate(uint16_t w) { Emit2(ACC_NEG, w); }
  uint16_t Store(uint16_t w);  // the last result into a new register
  void Load(uint16_t reg, uint16_t w);
  // Appends the closing 0 (or turns the root into an emit of `outputs`).
  int Finish(_GsvRec* gsv, const char* name, uint8_t outputs = 1);

 private:
  void Emit2(uint16_t a, uint16_t b) { p_->code.push_back(a), p_->code.push_back(b); }
  void Push();
  AccProg* p_;
  uint32_t depth_ = 0;
  std::size_t last_op_ = SIZE_MAX;
};

// Lays out the image for a partition of `docs` documents.
std::vector<unsigned char> AccLoadImage(const AccProg& prog, uint32_t docs);
// The term vectors inside an image.
unsigned char* AccBitVector(std::vector<unsigned char>& image, uint32_t i);
unsigned char* AccScoreVector(std::vector<unsigned char>& image, uint32_t i);

// Runs the program over documents [first, first + count): a document whose
// candidate bit is clear (cand null: all are candidates) is skipped. Writes
// `bpd` bytes per document into `out` (indexed by absolute document).
// 0, or -2 after an unknown opcode (message issued).
int SENG_RETRIEVE(_GsvRec* gsv, unsigned char* image, unsigned char* out, const unsigned char* cand,
                  uint32_t first, uint32_t count, uint32_t bpd);

// Documents per chunk of the retrieve step for a program of `code` words.
uint32_t AccChunk(uint32_t code);

// The accrual evaluator: a node whose kind record is an AccProg.
int EvAccAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req);
EvProgNode* EvAccNode(_GsvRec* gsv, AccProg* prog);

#endif  // ZEL_ENGINE_QUERY_EVACC_H
