// The accrual machine (see evacc.h for the program image and opcodes) and
// the accrual evaluator: pre-optimise the OR groups into a candidate
// vector, evaluate every term into its vector, then run the program over
// the candidates in chunks.
//
// Failure rules: an opcode above ACC_LAST is an internal error (-2 with a
// message), never a silent stop with zero scores. A failing term ends the
// evaluation with -2. Memory is freed on every exit (vectors own it).
#include "engine/query/evacc.h"

#include <algorithm>
#include <cstring>

#include "engine/base/kernel/msg.h"
#include "engine/query/crd.h"
#include "engine/query/evfld.h"
#include "engine/query/tpop.h"

namespace {

// Product of two 1.15 fixed-point scores. At the top of the range 32768 * 32768 * 2 is 2^31, which
// still fits 32 bits and shifts down to 32768, so 1.0 times x gives x exactly. Neither operand may
// exceed EV_ONE.
inline uint32_t mul(uint32_t a, uint32_t b) { return (a * b * 2) >> 16; }
// Scales 0..32768 to 0..100 and rounds to nearest: 16384 gives 50 and 32768 gives 100. A score of
// 163 or less is nonzero yet becomes byte 0.
inline unsigned char result_byte(uint32_t a) {
  return static_cast<unsigned char>((a * 200 + 32768) >> 16);
}
// Takes a word index, while wr32 below takes a byte offset; hence the 4 * H_... in the writer and
// the plain H_... in the readers.
inline uint32_t rd32(const unsigned char* p, uint32_t word) {
  uint32_t v;
  std::memcpy(&v, p + word * 4, 4);
  return v;
}
inline void wr32(unsigned char* p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }

// Word indexes into the image header, in the order AccLoadImage writes them. Adding one means
// changing ACC_HEADER (ten words, 40 bytes) too.
enum : uint32_t {
  H_BITS_OFF,
  H_BITS,
  H_SCORES_OFF,
  H_SCORES,
  H_ZERO1,
  H_ZERO2,
  H_REGS_OFF,
  H_REGS,
  H_CODE_OFF,
  H_CODE
};

}  // namespace

// --- Assembly ---------------------------------------------------------------

void AccAsm::Push() {
  // Tracks the depth the program will reach at run time; only the high-water mark is kept, and
  // Finish compares it with the fixed stack of the machine.
  if (++depth_ > p_->max_depth) p_->max_depth = depth_;
}

// Bit and score terms are numbered separately, each by its position in its own list. A term takes
// three code words: opcode, index, weight.
uint16_t AccAsm::Term(EvProgNode* node, bool score, uint16_t w) {
  auto& list = score ? p_->score_terms : p_->bit_terms;
  uint16_t i = static_cast<uint16_t>(list.size());
  list.push_back(node);
  p_->code.push_back(score ? ACC_SCORE : ACC_BIT);
  Emit2(i, w);
  Push();
  return i;
}

// Folds the last n results into one, so the depth falls by n - 1. With n of 0 nothing is emitted.
void AccAsm::Op(uint16_t base, uint16_t n, uint16_t w) {
  if (n == 0) return;
  // And, Or, Mean and the like of a single value are just that value times its weight. Complement
  // and YesNo change even a lone value, so they keep their opcode.
  if (n == 1 && base != ACC_COMPL && base != ACC_YESNO) base = ACC_ONE;
  last_op_ = p_->code.size();
  // The opcode after the base is the form without a weight. The weight word is still emitted, so
  // both forms have the same length and the machine skips it.
  p_->code.push_back(static_cast<uint16_t>(w == EV_ONE ? base + 1 : base));
  Emit2(n, w);
  depth_ -= n - 1;
}

// The register keeps A before the weight is applied, so a later Load can apply a different weight
// to the same result. The depth does not change.
uint16_t AccAsm::Store(uint16_t w) {
  uint16_t j = p_->registers++;
  p_->code.push_back(ACC_STORE);
  Emit2(j, w);
  return j;
}

void AccAsm::Load(uint16_t reg, uint16_t w) {
  p_->code.push_back(ACC_LOAD);
  Emit2(reg, w);
  Push();
}

// Must be the last call: on success it appends the ACC_END that stops the machine. On an error
// that word is missing, so the program must not be run.
int AccAsm::Finish(_GsvRec* gsv, const char* name, uint8_t outputs) {
  // The one added is the closing ACC_END, which is not in the code yet.
  if (p_->code.size() + 1 > ACC_MAX_CODE)
    return MSG_message(gsv, MC_ERROR, MN_EV_TOO_LONG, name, static_cast<long>(p_->code.size() + 1),
                       static_cast<long>(ACC_MAX_CODE)),
           MSG_FAIL;
  if (p_->max_depth > ACC_MAX_DEPTH)
    return MSG_message(gsv, MC_ERROR, MN_EV_TOO_DEEP, name, static_cast<long>(p_->max_depth),
                       static_cast<long>(ACC_MAX_DEPTH)),
           MSG_FAIL;
  if (outputs > 1 && last_op_ != SIZE_MAX) {
    p_->code[last_op_] = ACC_EMIT;
    p_->code[last_op_ + 1] = outputs;
  }
  p_->outputs = outputs ? outputs : 1;
  p_->code.push_back(ACC_END);
  return 0;
}

// --- Image ------------------------------------------------------------------

std::vector<unsigned char> AccLoadImage(const AccProg& prog, uint32_t docs) {
  uint32_t nb = static_cast<uint32_t>(prog.bit_terms.size());
  uint32_t ns = static_cast<uint32_t>(prog.score_terms.size());
  uint32_t regs = ACC_HEADER + 4 * (nb + ns);
  uint32_t code = regs + 2 * prog.registers;
  uint32_t vec = code + 2 * static_cast<uint32_t>(prog.code.size());
  // Rounds the vectors' start up to 8 bytes. One bit term, one score term, no registers and 10
  // code words put the code at 48 and its end at 68, so the vectors start at 72.
  vec = (vec + 7) & ~7u;
  uint32_t bitlen = EvBitLen(docs);
  // The vector's constructor zeroes the block, which clears registers, term vectors and the two
  // header words not written below.
  std::vector<unsigned char> img(vec + nb * bitlen + ns * docs);
  unsigned char* p = img.data();
  wr32(p, 4 * H_BITS_OFF, ACC_HEADER);
  wr32(p, 4 * H_BITS, nb);
  wr32(p, 4 * H_SCORES_OFF, ACC_HEADER + 4 * nb);
  wr32(p, 4 * H_SCORES, ns);
  wr32(p, 4 * H_REGS_OFF, regs);
  wr32(p, 4 * H_REGS, prog.registers);
  wr32(p, 4 * H_CODE_OFF, code);
  wr32(p, 4 * H_CODE, static_cast<uint32_t>(prog.code.size()));
  for (uint32_t i = 0; i < nb; i++) wr32(p, ACC_HEADER + 4 * i, vec + i * bitlen);
  // The score table follows the bit table directly. SENG_RETRIEVE relies on this and reads both in
  // one loop.
  for (uint32_t i = 0; i < ns; i++)
    wr32(p, ACC_HEADER + 4 * (nb + i), vec + nb * bitlen + i * docs);
  std::memcpy(p + code, prog.code.data(), 2 * prog.code.size());
  return img;
}

// The pointer leads into the image's storage, so it holds only while the vector is not resized.
unsigned char* AccBitVector(std::vector<unsigned char>& image, uint32_t i) {
  return image.data() + rd32(image.data(), rd32(image.data(), H_BITS_OFF) / 4 + i);
}

unsigned char* AccScoreVector(std::vector<unsigned char>& image, uint32_t i) {
  return image.data() + rd32(image.data(), rd32(image.data(), H_SCORES_OFF) / 4 + i);
}

// Longer programs get fewer documents per chunk, rounded up to a multiple of 64: 10 words give
// 2457, then 2496. The multiple keeps each chunk's start aligned for the 64-document path of
// SENG_RETRIEVE. ACC_MAX_CODE keeps the quotient at 1 or more; a chunk of 0 would stop
// acc_retrieve from advancing.
uint32_t AccChunk(uint32_t code) { return ((24576 / std::max<uint32_t>(3, code)) + 63) & ~63u; }

// --- The machine --------------------------------------------------------------

namespace {

// Working state shared by all documents of one SENG_RETRIEVE call. The registers lie in the image
// and are not cleared between documents.
struct Machine {
  const uint16_t* code;
  uint16_t* regs;
  const unsigned char* const* bits;
  const unsigned char* const* scores;
  uint16_t stack[ACC_MAX_DEPTH + 2];
};

// Runs the program for one document; returns the final A, or -1 after an
// unknown opcode. `out` receives bytes for ACC_EMIT.
int64_t run_doc(Machine& m, uint32_t doc, uint32_t a, unsigned char* out) {
  // The stack starts empty, but `a` still holds the previous document's result. The first term
  // pushes that stale value; it takes a slot, and a balanced program never pops it.
  uint32_t sp = 0;
  const uint16_t* pc = m.code;
  for (;;) {
    uint16_t op = *pc++;
    switch (op) {
      case ACC_END:
        return a;
      case ACC_NEG:
        a = a ? 0 : pc[0];
        pc += 1;
        break;
      case ACC_NOP:
        break;
      case ACC_AND:
      case ACC_AND + 1:
      case ACC_OR:
      case ACC_OR + 1: {
        uint32_t n = pc[0], w = pc[1];
        pc += 2;
        bool mn = op <= ACC_AND + 1;
        // A already holds the last operand, so n operands need only n - 1 pops. The other n-ary
        // operators count the same way.
        for (uint32_t k = 1; k < n; k++) {
          uint32_t x = m.stack[--sp];
          a = mn ? std::min(a, x) : std::max(a, x);
        }
        // And and Or have odd base opcodes, so the low bit marks the weighted form. Sum and
        // Product have even bases and must compare the opcode itself.
        if (op & 1) a = mul(a, w);
        break;
      }
      case ACC_MEAN:
      case ACC_MEAN + 1: {
        uint32_t n = pc[0], w = pc[1], s = a;
        pc += 2;
        for (uint32_t k = 1; k < n; k++) s += m.stack[--sp];
        a = n ? s / n : s;
        if (op == ACC_MEAN) a = mul(a, w);
        break;
      }
      case ACC_ACCRUE:
      case ACC_ACCRUE + 1: {
        // p is the running product of the complements. For 0.5 and 0.5 it goes from 16384 to 8192,
        // and A becomes 24576, or 0.75.
        uint32_t n = pc[0], w = pc[1], p = EV_ONE - a;
        pc += 2;
        for (uint32_t k = 1; k < n; k++) {
          uint32_t x = m.stack[--sp];
          // A zero operand would multiply by 1.0, so skipping it changes nothing.
          if (x) p = mul(EV_ONE - x, p);
        }
        a = EV_ONE - p;
        if (op == ACC_ACCRUE) a = mul(a, w);
        break;
      }
      case ACC_ONE:
        a = mul(a, pc[1]);
        pc += 2;
        break;
      case ACC_ONE + 1:
        pc += 2;
        break;
      case ACC_BIT: {
        m.stack[sp++] = static_cast<uint16_t>(a);
        // Bit vectors are lowest bit first: document 13 is bit 5 of byte 1. A set bit yields the
        // weight itself, with no multiplication.
        a = (m.bits[pc[0]][doc >> 3] >> (doc & 7)) & 1 ? pc[1] : 0;
        pc += 2;
        break;
      }
      case ACC_SCORE: {
        m.stack[sp++] = static_cast<uint16_t>(a);
        unsigned char b = m.scores[pc[0]][doc];
        // The byte indexes WTOS, so anything above 100 is held at 100 to stay within the weights.
        a = b ? mul(WTOS[b > 100 ? 100 : b], pc[1]) : 0;
        pc += 2;
        break;
      }
      case ACC_STORE:
        m.regs[pc[0]] = static_cast<uint16_t>(a);
        a = mul(a, pc[1]);
        pc += 2;
        break;
      case ACC_LOAD:
        m.stack[sp++] = static_cast<uint16_t>(a);
        a = mul(m.regs[pc[0]], pc[1]);
        pc += 2;
        break;
      case ACC_EMIT: {
        uint32_t n = pc[0];
        pc += 1;
        *out++ = result_byte(a);
        // Values come off the stack last first, so after A the bytes follow in the reverse of the
        // order they were pushed.
        for (uint32_t k = 1; k < n; k++) *out++ = result_byte(m.stack[--sp]);
        break;
      }
      case ACC_SUM:
      case ACC_SUM + 1: {
        uint32_t n = pc[0], w = pc[1], s = a;
        pc += 2;
        for (uint32_t k = 1; k < n; k++) {
          uint32_t x = m.stack[--sp];
          // Adding stops once the sum is past 1.0, but the pops go on, since the stack must be
          // left balanced for the operators that follow.
          if (s <= EV_ONE) s += x;
        }
        if (s > EV_ONE) s = EV_ONE;
        a = op == ACC_SUM ? mul(s, w) : s;
        break;
      }
      case ACC_PROD:
      case ACC_PROD + 1: {
        uint32_t n = pc[0], w = pc[1];
        pc += 2;
        for (uint32_t k = 1; k < n; k++) {
          uint32_t x = m.stack[--sp];
          // Once A is 0 the product stays 0; the operands are still popped.
          if (a) a = mul(a, x);
        }
        if (op == ACC_PROD) a = mul(a, w);
        break;
      }
      case ACC_COMPL:
        a = mul(EV_ONE - a, pc[1]);
        pc += 2;
        break;
      case ACC_COMPL + 1:
        a = EV_ONE - a;
        pc += 2;
        break;
      case ACC_YESNO:
        a = a ? pc[1] : 0;
        pc += 2;
        break;
      case ACC_YESNO + 1:
        a = a ? EV_ONE : 0;
        pc += 2;
        break;
      default:
        // The opcode is packed into a negative number: 30 returns -31, and the caller gets it back
        // as -1 - r. The 64-bit return type keeps this apart from any 32-bit score.
        return -1 - static_cast<int64_t>(op);
    }
  }
}

}  // namespace

// Documents that are skipped leave their bytes in `out` untouched, so the caller must have cleared
// them. With more than one byte per document only ACC_EMIT writes.
int SENG_RETRIEVE(_GsvRec* gsv, unsigned char* image, unsigned char* out, const unsigned char* cand,
                  uint32_t first, uint32_t count, uint32_t bpd) {
  if (bpd == 0) bpd = 1;
  uint32_t nb = rd32(image, H_BITS), ns = rd32(image, H_SCORES);
  const unsigned char* tabs[2 * 256];
  std::vector<const unsigned char*> big;
  const unsigned char** ptrs = tabs;
  if (nb + ns > 2 * 256) {
    big.resize(nb + ns);
    ptrs = big.data();
  }
  // Turns the image's offsets into pointers once per call, bit vectors first and score vectors
  // from nb on.
  for (uint32_t i = 0; i < nb + ns; i++)
    ptrs[i] = image + rd32(image, rd32(image, H_BITS_OFF) / 4 + i);
  Machine* m = new Machine;
  m->code = reinterpret_cast<const uint16_t*>(image + rd32(image, H_CODE_OFF));
  m->regs = reinterpret_cast<uint16_t*>(image + rd32(image, H_REGS_OFF));
  m->bits = ptrs;
  m->scores = ptrs + nb;
  uint32_t a = 0, end = first + count;
  int rc = 0;
  auto run = [&](uint32_t d) {
    int64_t r = run_doc(*m, d, a, out + static_cast<size_t>(d) * bpd);
    if (r < 0) {
      MSG_message(gsv, MC_ERROR, MN_EV_BAD_PROGRAM, static_cast<long>(-1 - r));
      rc = MSG_FAIL;
      return false;
    }
    a = static_cast<uint32_t>(r);
    if (bpd == 1) out[d] = result_byte(a);
    return true;
  };
  for (uint32_t d = first; d < end && rc == 0;) {
    if (!cand) {
      run(d++);
      continue;
    }
    // Whole blocks only: an unaligned start or a short tail goes one document at a time below.
    // Candidate bits beyond `end` are therefore never run.
    if (!(d & 63) && d + 64 <= end) {  // 64 documents at a time, by their candidate bits
      uint64_t bits = 0;
      // Assembled from the highest byte down, so bit i stands for document d + i on any host.
      // Bytes 05 80 give 0x8005: documents d, d + 2 and d + 15.
      for (int i = 7; i >= 0; i--) bits = bits << 8 | cand[(d >> 3) + uint32_t(i)];
      // Takes the lowest set bit, runs that document and clears the bit. A failing run ends this
      // loop, and rc then ends the outer one.
      for (; bits && run(d + uint32_t(__builtin_ctzll(bits))); bits &= bits - 1) {
      }
      d += 64;
      continue;
    }
    if ((cand[d >> 3] >> (d & 7)) & 1) run(d);
    d++;
  }
  delete m;
  return rc;
}

// --- The evaluator ------------------------------------------------------------

namespace {

constexpr int kCostUnknown = -1;
constexpr int kCostWhole = 16384;  // a group this dear is not narrowed by
constexpr int kGatherBudget = 128;

// Estimated cost of evaluating a term in `round` (0..2): 0 matches
// nothing, -1 not known yet.
int term_cost(_GsvRec* gsv, EvPart* part, EvProgNode* n, int round) {
  if (n->ev_type == EV_TYPE_FIELD) return EvFldCost(gsv, n, part, round);
  if (round < 2) return kCostUnknown;
  switch (n->ev_type) {
    case EV_TYPE_ACCRUAL:
      return 80;
    case EV_TYPE_POSITIONAL:
      return 50;
    case EV_TYPE_WORD: {
      // With no postings in the partition a word cannot be found, and cost 0 lets acc_preopt rule
      // out a group made up of such terms.
      if (!part->postings) return 0;
      int row = n->op & OP_ROW, c;
      c = row == TPOP_WORD || row == TPOP_WILDCARD  ? 25
          : row == TPOP_STEM || row == TPOP_SOUNDEX ? 40
                                                    : 50;
      if (n->op & OP_MANY) c += 5;
      return c;
    }
    default:
      return 75;
  }
}

// State of one evaluation. `cand` may point into `own_cand`, which acc_optimize narrows in place,
// so terms evaluated later see the smaller set without further work.
struct AccService {
  _GsvRec* gsv;
  EvProgNode* node;
  AccProg* prog;
  EvRequest* req;
  std::vector<unsigned char> image;
  std::vector<unsigned char> own_cand;  // all ones, narrowed by groups
  const unsigned char* cand = nullptr;
  std::vector<char> done;  // per term tag (bits, then scores)
};

// Maps a tag to its place in `done` and the cost table: with 3 bit terms, score term 2 is slot 5.
// The index has 13 bits, and ACC_MAX_CODE allows at most 5333 three-word terms, so it fits.
uint32_t slot(const AccProg* p, uint16_t tag) {
  return tag & ACC_TAG_SCORE ? static_cast<uint32_t>(p->bit_terms.size()) + (tag & 0x1FFF) : tag;
}

// Evaluates one term into its vector of the image (acc_getev).
int eval_term(AccService& s, uint16_t tag) {
  bool score = tag & ACC_TAG_SCORE;
  uint32_t i = tag & 0x1FFF;
  // Works on a copy of the request, so the changes below do not touch the caller's. The term's
  // result goes straight into its vector in the image.
  EvRequest r = *s.req;
  r.cand = s.cand;
  r.save = 0;
  r.started = false;
  r.form = score ? EV_FORM_BYTES : EV_FORM_BITS;
  r.bytes_per_doc = 1;
  r.result = score ? AccScoreVector(s.image, i) : AccBitVector(s.image, i);
  EvProgNode* n = score ? s.prog->score_terms[i] : s.prog->bit_terms[i];
  s.done[slot(s.prog, tag)] = 1;
  int rc = EvPartAcalc(s.gsv, n, &r);
  return rc < 0 ? MSG_FAIL : 0;
}

// A word term's documents under `cand` ORed into `m` without evaluating
// it: its scores are then made by the gathering for the candidates left
// only, not for every document a group's word has. (A term never yields
// a score of 0 where its word is found, so its documents are the bits its
// scores would give.) False when the term must be evaluated to know them;
// explaining evaluates every term as it stands.
bool found_bits(AccService& s, uint16_t tag, const unsigned char* cand, unsigned char* m) {
  if (s.prog->explain) return false;
  EvProgNode* n = tag & ACC_TAG_SCORE ? s.prog->score_terms[tag & 0x1FFF] : s.prog->bit_terms[tag];
  return EvWrdFoundBits(n, s.req->part, cand, m);
}

// Pre-optimisation: the groups' order by cost, or false when a group
// cannot match in this partition.
bool acc_preopt(AccService& s, std::vector<std::pair<int, size_t>>* order) {
  const AccProg* p = s.prog;
  std::vector<int> cost(p->bit_terms.size() + p->score_terms.size(), kCostUnknown);
  for (int round = 0; round < 3; round++) {
    for (const auto& g : p->groups) {
      for (uint16_t tag : g) {
        uint32_t k = slot(p, tag);
        // A term in several groups, or already priced in an earlier round, is not priced again.
        if (cost[k] == kCostUnknown) {
          EvProgNode* n = tag & ACC_TAG_SCORE ? p->score_terms[tag & 0x1FFF] : p->bit_terms[tag];
          cost[k] = term_cost(s.gsv, s.req->part, n, round);
        }
      }
    }
  }
  for (size_t gi = 0; gi < p->groups.size(); gi++) {
    int sum = 0;
    bool known = true, all_zero = true;
    for (uint16_t tag : p->groups[gi]) {
      int c = cost[slot(p, tag)];
      if (c == kCostUnknown)
        known = false;
      else
        sum += c;
      // An unknown cost is -1, not 0, so it keeps the group alive. A group with no terms counts as
      // one that cannot match.
      if (c != 0) all_zero = false;
    }
    if (all_zero) return false;
    // Groups with an unknown cost sort last, and known sums are capped at kCostWhole, so
    // acc_optimize can stop at the first group that reaches that value.
    order->push_back({known ? std::min(sum, kCostWhole) : INT32_MAX, gi});
  }
  std::stable_sort(order->begin(), order->end());
  return true;
}

// Narrows the candidates by each affordable group: the OR of its terms'
// vectors is ANDed in. Returns false when no candidate is left.
// Only the bits under candidates left are made: the others are ANDed away.
int acc_optimize(AccService& s, const std::vector<std::pair<int, size_t>>& order) {
  uint32_t bitlen = s.req->part->BitLen(), docs = s.req->part->docs;
  std::vector<unsigned char> merged(bitlen);
  unsigned char* m = merged.data();
  unsigned char* cand = s.own_cand.data();
  for (const auto& [cost, gi] : order) {
    if (cost >= kCostWhole) break;
    std::memset(m, 0, bitlen);
    for (uint16_t tag : s.prog->groups[gi]) {
      // When the documents are found this way the term is not marked done, so acc_gather still
      // evaluates it, by then under the narrowed candidates.
      if (!s.done[slot(s.prog, tag)] && found_bits(s, tag, cand, m)) continue;
      if (!s.done[slot(s.prog, tag)] && eval_term(s, tag) < 0) return MSG_FAIL;
      if (tag & ACC_TAG_SCORE) {
        EvUtlMaskedBits(AccScoreVector(s.image, tag & 0x1FFF), cand, m, docs, true);
      } else {
        const unsigned char* v = AccBitVector(s.image, tag);
        for (uint32_t b = 0; b < bitlen; b++) m[b] |= v[b];
      }
    }
    unsigned char any = 0;
    // Candidates are only ever removed, so a vector made for an earlier, wider set stays usable
    // for later groups.
    for (uint32_t b = 0; b < bitlen; b++) {
      cand[b] &= m[b];
      any |= cand[b];
    }
    if (!any) return 1;
  }
  return 0;
}

// Evaluates the terms acc_optimize has not already done. All vectors must be filled before the
// machine runs, as it reads them without checking.
int acc_gather(AccService& s) {
  int budget = kGatherBudget;
  uint32_t nb = static_cast<uint32_t>(s.prog->bit_terms.size());
  uint32_t ns = static_cast<uint32_t>(s.prog->score_terms.size());
  for (uint32_t k = 0; k < nb + ns; k++) {
    if (s.done[k]) {
      budget -= 1;
      continue;
    }
    // The inverse of slot(): positions below nb are bit terms, the rest score terms.
    uint16_t tag =
        k < nb ? static_cast<uint16_t>(k) : static_cast<uint16_t>(ACC_TAG_SCORE | (k - nb));
    if (eval_term(s, tag) < 0) return MSG_FAIL;
    budget -= 8;
    if (budget <= 0) budget = kGatherBudget;  // one step done: the wait point
  }
  return 0;
}

// Explain mode: the first document of the searched range is run alone
// and what its terms and operators got goes into the caller's table.
void acc_explain(AccService& s) {
  const AccProg* p = s.prog;
  uint32_t doc = s.req->part->first;
  if (!p->explain || doc >= s.req->part->docs) return;
  // SENG_RETRIEVE indexes its output by absolute document, so the buffer must reach up to `doc`
  // though one document is run.
  std::vector<unsigned char> out((static_cast<size_t>(doc) + 1) * p->outputs, 0);
  if (SENG_RETRIEVE(s.gsv, s.image.data(), out.data(), nullptr, doc, 1, p->outputs) < 0) return;
  for (size_t i = 0; i < p->bit_cardas.size(); i++) {
    const unsigned char* v = AccBitVector(s.image, static_cast<uint32_t>(i));
    CRDtmp_setx(s.gsv, p->explain, p->bit_cardas[i], (v[doc >> 3] >> (doc & 7)) & 1 ? 100 : 0);
  }
  for (size_t i = 0; i < p->score_cardas.size(); i++)
    CRDtmp_setx(s.gsv, p->explain, p->score_cardas[i],
                AccScoreVector(s.image, static_cast<uint32_t>(i))[doc]);
  // The registers still hold this document's values here; the next SENG_RETRIEVE on the image
  // would overwrite them.
  const uint16_t* regs =
      reinterpret_cast<const uint16_t*>(s.image.data() + rd32(s.image.data(), H_REGS_OFF));
  for (size_t j = 0; j < p->reg_cardas.size(); j++)
    CRDtmp_setx(s.gsv, p->explain, p->reg_cardas[j],
                static_cast<uint32_t>(CRD_score_to_weight(regs[j])));
}

int acc_retrieve(AccService& s, unsigned char* out) {
  // Must come before the chunks below, which reuse the same registers.
  acc_explain(s);
  EvPart* part = s.req->part;
  uint32_t docs = part->docs, bitlen = part->BitLen();
  const unsigned char* cand = s.cand;
  // Declared outside the block because `cand` may point into it until the last chunk is done.
  std::vector<unsigned char> both;
  if (part->evidence && s.node->cand_mode == EV_CAND_EVIDENCE) {
    const unsigned char* ev = part->evidence->bits.data();
    if (cand) {
      both.resize(bitlen);
      // A document must be both a candidate and in the evidence to be run.
      for (uint32_t b = 0; b < bitlen; b++) both[b] = cand[b] & ev[b];
      cand = both.data();
    } else {
      cand = ev;
    }
  }
  uint32_t chunk = AccChunk(static_cast<uint32_t>(s.prog->code.size()));
  for (uint32_t d = 0; d < docs; d += chunk) {
    uint32_t n = std::min(chunk, docs - d);
    if (SENG_RETRIEVE(s.gsv, s.image.data(), out, cand, d, n, s.prog->outputs) < 0) return MSG_FAIL;
  }
  return 0;
}

}  // namespace

// Order matters: groups are priced before memory is taken, candidates narrowed before the
// remaining terms are gathered, and the program run last. The early returns of 0 write no result.
int EvAccAcalc(_GsvRec* gsv, EvProgNode* node, EvRequest* req) {
  AccProg* prog = static_cast<AccProg*>(node->kind);
  if (prog->bit_terms.empty() && prog->score_terms.empty()) return 0;
  AccService s{gsv, node, prog, req, {}, {}, nullptr, {}};
  std::vector<std::pair<int, size_t>> order;
  bool groups = !prog->groups.empty();
  if (req->save >= 0 && groups && !acc_preopt(s, &order)) return 0;
  uint32_t docs = req->part->docs, bitlen = req->part->BitLen();
  try {
    s.image = AccLoadImage(*prog, docs);
    s.done.assign(prog->bit_terms.size() + prog->score_terms.size(), 0);
    // With OR groups the candidates are narrowed here, on a copy; a stored
    // result covers every document.
    if (req->save == 0 && !groups) {
      s.cand = req->cand;
    } else {
      // Starts with every document a candidate and then takes in the request's own set, so the
      // caller's bits are never changed by the narrowing.
      s.own_cand.assign(bitlen, 0xFF);
      if (req->cand)
        for (uint32_t b = 0; b < bitlen; b++) s.own_cand[b] &= req->cand[b];
      s.cand = s.own_cand.data();
    }
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  req->started = true;
  if (req->save >= 0 && groups) {
    int rc = acc_optimize(s, order);
    if (rc < 0) return rc;
    if (rc == 1) return 0;  // no candidate left: every document scores 0
  }
  if (acc_gather(s) < 0) return MSG_FAIL;
  if (req->form != EV_FORM_BITS) return acc_retrieve(s, req->result);
  // A match: score bytes, then a bit for every nonzero byte.
  std::vector<unsigned char> bytes;
  try {
    // The zero fill is needed, as documents outside the candidates are never written and must read
    // as no match.
    bytes.assign(static_cast<size_t>(docs) * prog->outputs, 0);
  } catch (const std::bad_alloc&) {
    return MSG_message(gsv, MC_ERROR, MN_EV_NOMEM), MSG_FAIL;
  }
  if (acc_retrieve(s, bytes.data()) < 0) return MSG_FAIL;
  // No byte outside the candidates was written.
  if (prog->outputs == 1)
    EvUtlMaskedBits(bytes.data(), s.cand, req->result, docs, false);
  else
    EvUtlConvert(bytes.data(), req->result, 0, docs, 1);
  return 0;
}

// Keeps the pointer and does not copy the program, so `prog` must stay alive as long as the node
// is evaluated.
EvProgNode* EvAccNode(_GsvRec*, AccProg* prog) {
  EvProgNode* n = new EvProgNode;
  n->op = TPOP_ACCRUE;
  n->ev_type = EV_TYPE_ACCRUAL;
  n->kind = prog;
  return n;
}
