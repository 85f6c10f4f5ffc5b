// Evaluation: the scoring tables and functions, the accrual machine and
// its evaluator over word terms, positional trackers, and the binding
// limits. Postings come from memory (fakepost.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/evacc.h"
#include "engine/query/evpxe.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tests/fakepost.h"
#include "engine/query/tpop.h"
#include "tests/support/support.h"

namespace {

class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k = std::make_unique<zeltest::Kernel>(ZelQueryPackages);
    ASSERT_GE(k->rc, 0);
    gsv = k->gsv;
  }
  std::unique_ptr<zeltest::Kernel> k;
  _GsvRec* gsv = nullptr;
};

std::string filler(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += " f" + std::to_string(i);
  return s;
}

// The scoring fixture: d0 "cat dog", d1 cat + 99 words, d2 dog + 9, d3
// filler only.
std::vector<std::string> fixture() {
  return {"cat dog", "cat" + filler(99), "dog" + filler(9), filler(5)};
}

struct Part {
  explicit Part(const std::vector<std::string>& docs, bool plain = false) : post(docs, plain) {
    part.docs = static_cast<uint32_t>(docs.size());
    part.postings = &post;
    part.sizes = post.Sizes();
    part.sizes_unknown = false;
  }
  FakePostings post;
  EvPart part;
};

// Evaluates `node` into bytes (form 8) or bits (form 1).
std::vector<unsigned char> eval(_GsvRec* gsv, EvProgNode* node, EvPart* part,
                                int form = EV_FORM_BYTES, int* rc = nullptr) {
  std::vector<unsigned char> out(form == EV_FORM_BYTES ? part->docs : part->BitLen());
  EvRequest r;
  r.part = part;
  r.result = out.data();
  r.form = static_cast<uint8_t>(form);
  int got = EvPartAcalc(gsv, node, &r);
  if (rc)
    *rc = got;
  else
    EXPECT_EQ(got, 0);
  return out;
}

TEST(EvUtil, TablesMeetTheirAnchors) {
  const uint16_t* hm = EvUtlTable(EV_TAB_HBMANY);
  const uint16_t* lm = EvUtlTable(EV_TAB_LBMANY);
  const uint16_t* hn = EvUtlTable(EV_TAB_HBNEAR);
  const uint16_t* ln = EvUtlTable(EV_TAB_LBNEAR);
  std::vector<uint16_t> hm0(hm, hm + 8), lm0(lm, lm + 4), hn0(hn, hn + 4), ln0(ln, ln + 3);
  EXPECT_EQ(hm0, (std::vector<uint16_t>{32768, 14543, 6455, 2865, 1271, 564, 250, 111}));
  EXPECT_EQ(hm[128], 0);
  EXPECT_EQ(lm0, (std::vector<uint16_t>{32768, 32664, 32560, 32457}));
  EXPECT_NEAR(lm[255], 14590, 1);  // 14589.97: the ends of the published
                                   // low tables round either way
  EXPECT_EQ(hn0, (std::vector<uint16_t>{32768, 31041, 29405, 27855}));
  EXPECT_EQ(hn[64], 1024);
  EXPECT_EQ(hn[128], 32);
  EXPECT_EQ(hn[255], 0);
  EXPECT_EQ(ln0, (std::vector<uint16_t>{32768, 32761, 32754}));
  EXPECT_EQ(ln[255], 31047);
  EXPECT_EQ(WTOS[1], 327);
  EXPECT_EQ(WTOS[50], 16384);
  EXPECT_EQ(WTOS[99], 32440);
  EXPECT_EQ(WTOS[100], 32768);
}

TEST(EvUtil, DensityNearAndCombine) {
  uint16_t sizes[] = {1000, 100, 100, 1, 2, 0};
  EXPECT_EQ(EvUtlDensity(1, sizes, false, 0), 80);
  EXPECT_EQ(EvUtlDensity(1, sizes, false, 1), 97);
  EXPECT_EQ(EvUtlDensity(5, sizes, false, 2), 100);
  EXPECT_EQ(EvUtlDensity(1, sizes, false, 3), 100);  // a full match is 100
  EXPECT_EQ(EvUtlDensity(3, sizes, false, 4), 100);
  EXPECT_EQ(EvUtlDensity(1, sizes, false, 5), 100);  // size 0
  EXPECT_EQ(EvUtlDensity(0, sizes, false, 0), 0);
  EXPECT_EQ(EvUtlDensity(3, nullptr, true, 0), 82);
  EXPECT_EQ(EvUtlDensity(40, nullptr, true, 0), 100);
  struct {
    uint32_t span;
    int score;
  } near[] = {{1, 100}, {2, 99},   {5, 97},   {10, 94}, {20, 87},
              {50, 71}, {100, 51}, {200, 25}, {500, 3}, {1000, 0}};
  // The published examples are read off the curve: within one point.
  for (auto n : near) EXPECT_NEAR(EvUtlNear(n.span, 2, true), n.score, 1) << n.span;
  EXPECT_EQ(EvUtlNear(500, 1, true), 100);
  EXPECT_EQ(EvUtlNear(1 << 16, 2, false), 51);  // a paragraph is 100 words
  EXPECT_EQ(EvUtlCombine(80, 80), 84);
  EXPECT_EQ(EvUtlCombine(0, 0), 0);
}

TEST(EvUtil, ConvertBothWaysAndInPlace) {
  unsigned char bytes[20] = {0, 5, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  unsigned char bits[3] = {};
  EXPECT_EQ(EvUtlConvert(bytes, bits, 0, 20, 1), 3u);
  EXPECT_EQ(bits[0], 0x02);
  EXPECT_EQ(bits[1], 0x01);
  EXPECT_EQ(bits[2], 0x02);
  unsigned char back[20];
  EXPECT_EQ(EvUtlConvert(bits, back, 0, 20, 0), 3u);
  EXPECT_EQ(back[1], 100);
  EXPECT_EQ(back[17], 100);
  EXPECT_EQ(back[2], 0);
  unsigned char inplace[20];
  memcpy(inplace, bytes, 20);
  EvUtlConvert(inplace, inplace, 0, 20, 1);
  EXPECT_EQ(inplace[0], 0x02);
  EXPECT_EQ(inplace[2], 0x02);
  for (int i = 3; i < 20; i++) EXPECT_EQ(inplace[i], 0) << i;
}

// Bytes to bits eight at a time where a run allows: mixed, empty and full
// groups (0x80, 0x7F and 0x01 are nonzero too), runs that start or end
// inside a group, and in place; against one byte at a time.
TEST(EvUtil, ConvertToBitsMatchesByteByByte) {
  std::vector<unsigned char> bytes(83);
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = i % 3 ? 0 : static_cast<unsigned char>((i * 37) % 256);
  std::fill(bytes.begin() + 16, bytes.begin() + 24, 0);
  std::fill(bytes.begin() + 24, bytes.begin() + 32, 0xFF);
  bytes[40] = 0x80, bytes[41] = 0x7F, bytes[42] = 0x01;
  for (auto [first, end] : {std::pair{0u, 83u}, {0u, 64u}, {3u, 83u}, {8u, 80u}, {5u, 6u}}) {
    std::vector<unsigned char> want(11, 0xAA), got(11, 0xAA);
    uint32_t set = 0;
    for (uint32_t d = first; d < end; d++) {
      unsigned char& b = want[d / 8];
      if (d == first || d % 8 == 0) b = d % 8 ? b & ((1u << (d % 8)) - 1) : 0;
      if (bytes[d]) b |= static_cast<unsigned char>(1u << (d % 8)), set++;
    }
    EXPECT_EQ(EvUtlConvert(bytes.data(), got.data(), first, end, 1), set) << first << ".." << end;
    EXPECT_EQ(got, want) << first << ".." << end;
    if (first == 0) {
      std::vector<unsigned char> inplace = bytes;
      EXPECT_EQ(EvUtlConvert(inplace.data(), inplace.data(), 0, end, 1), set);
      EXPECT_TRUE(std::equal(want.begin(), want.begin() + (end + 7) / 8, inplace.begin()));
    }
  }
}

// Bytes to bits where a mask allows runs of 64 documents to be passed
// over: bytes are 0 outside the mask (as the evaluator's are), so written
// bits equal the plain conversion, and added bits keep what was there.
TEST(EvUtil, MaskedBitsMatchConvert) {
  for (uint32_t docs : {1u, 63u, 64u, 200u, 517u}) {
    uint32_t bitlen = EvBitLen(docs);
    std::vector<unsigned char> none(bitlen, 0), some(bitlen, 0), all(bitlen, 0xFF);
    for (uint32_t b = 0; b < bitlen; b++)
      if (b / 8 % 3 == 1) some[b] = static_cast<unsigned char>(0x11 << (b % 4));
    for (const std::vector<unsigned char>* mask : {&none, &some, &all}) {
      std::vector<unsigned char> bytes(docs, 0);
      for (uint32_t d = 0; d < docs; d++)
        if ((*mask)[d / 8] >> (d % 8) & 1 && d % 5 != 2) bytes[d] = static_cast<unsigned char>(d % 7 + 1);
      std::vector<unsigned char> want(bitlen, 0), got(bitlen, 0xA5);
      EvUtlConvert(bytes.data(), want.data(), 0, docs, 1);
      EvUtlMaskedBits(bytes.data(), mask->data(), got.data(), docs, false);
      EXPECT_EQ(got, want) << docs;
      std::vector<unsigned char> added(bitlen, 0x24);
      EvUtlMaskedBits(bytes.data(), mask->data(), added.data(), docs, true);
      for (uint32_t b = 0; b < bitlen; b++) EXPECT_EQ(added[b], want[b] | 0x24) << docs << " " << b;
      EvUtlMaskedBits(bytes.data(), nullptr, got.data(), docs, false);
      EXPECT_EQ(got, want) << docs;
    }
  }
}

// The density's quotient n * 65536 / size saturates exactly from n ==
// size on, for the largest sizes too; against the 64-bit quotient.
TEST(EvUtil, DensityAtTheSaturationEdge) {
  const uint16_t* hi = EvUtlTable(EV_TAB_HBMANY);
  const uint16_t* lo = EvUtlTable(EV_TAB_LBMANY);
  for (uint32_t size : {1u, 2u, 3u, 255u, 256u, 1000u, 32768u, 65534u, 65535u}) {
    uint16_t sizes[] = {static_cast<uint16_t>(size)};
    for (uint32_t n : {1u, size - 1, size, size + 1, 65535u, 65536u, 1u << 20}) {
      if (n == 0) continue;
      uint64_t x = std::min<uint64_t>((uint64_t{n} << 16) / size, 0xFFFF);
      uint32_t f = (uint32_t{hi[x >> 8]} * lo[x & 255]) >> 16;
      EXPECT_EQ(EvUtlDensity(n, sizes, false, 0), 100 - static_cast<int>((f * 100) >> 16))
          << n << " / " << size;
    }
  }
}

// --- The machine, on hand-built programs -----------------------------------

// Runs `code` for one document whose bit terms are all set with the given
// scores as their operands (each child is `13 i s`).
int run(_GsvRec* gsv, std::vector<uint16_t> code, uint32_t bit_terms = 4) {
  AccProg p;
  p.code = std::move(code);
  p.bit_terms.assign(bit_terms, nullptr);
  auto img = AccLoadImage(p, 1);
  for (uint32_t i = 0; i < bit_terms; i++) AccBitVector(img, i)[0] = 1;
  unsigned char out = 0xEE;
  if (SENG_RETRIEVE(gsv, img.data(), &out, nullptr, 0, 1, 1) < 0) return -2;
  return out;
}

TEST_F(EvalTest, MachineOpcodes) {
  const uint16_t H = 16384, Q = 8192, T = 24576, ONE = 32768;
  struct {
    const char* what;
    std::vector<uint16_t> code;
    int want;
  } cases[] = {
      {"And(.5,.25)", {13, 0, H, 13, 1, Q, 4, 2, ONE, 0}, 25},
      {"Or(.5,.25)", {13, 0, H, 13, 1, Q, 6, 2, ONE, 0}, 50},
      {"Accrue(.5,.5)", {13, 0, H, 13, 1, H, 10, 2, ONE, 0}, 75},
      {"Sum(.75,.5)", {13, 0, T, 13, 1, H, 19, 2, ONE, 0}, 100},
      {"Product(.5,.5)", {13, 0, H, 13, 1, H, 21, 2, ONE, 0}, 25},
      {"Complement(.25)", {13, 0, Q, 23, 1, ONE, 0}, 75},
      {"Mean(1,0,0)", {13, 0, ONE, 13, 1, 0, 13, 2, 0, 8, 3, ONE, 0}, 33},
      {"And weighted .5", {13, 0, ONE, 13, 1, ONE, 3, 2, H, 0}, 50},
      {"negated 0 -> w", {13, 0, 0, 1, 30000, 0}, 92},
      {"negated .5 -> 0", {13, 0, H, 1, 30000, 0}, 0},
      {"YesNo(.25) w=.5", {13, 0, Q, 24, 1, H, 0}, 50},
      {"register", {13, 0, H, 15, 0, ONE, 16, 0, ONE, 10, 2, ONE, 0}, 75},
      {"one child", {13, 0, H, 11, 1, H, 0}, 25},
  };
  for (auto& c : cases) {
    AccProg p;
    p.code = c.code;
    p.bit_terms.assign(3, nullptr);
    p.registers = 1;
    auto img = AccLoadImage(p, 1);
    for (int i = 0; i < 3; i++) AccBitVector(img, i)[0] = 1;
    unsigned char out = 0xEE;
    ASSERT_EQ(SENG_RETRIEVE(gsv, img.data(), &out, nullptr, 0, 1, 1), 0) << c.what;
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST_F(EvalTest, UnknownOpcodeIsAnError) {
  k->log.Clear();
  EXPECT_EQ(run(gsv, {13, 0, 16384, 26, 0}), -2);
  EXPECT_TRUE(k->log.Saw(MN_EV_BAD_PROGRAM));
}

TEST_F(EvalTest, EmitWritesOneBytePerChild) {
  AccProg p;
  p.code = {13, 0, 32768, 13, 1, 16384, 13, 2, 0, 17, 3, 0};
  p.bit_terms.assign(3, nullptr);
  p.outputs = 3;
  auto img = AccLoadImage(p, 2);
  for (int i = 0; i < 3; i++) AccBitVector(img, i)[0] = 2;  // document 1 only
  unsigned char out[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_EQ(SENG_RETRIEVE(gsv, img.data(), out, nullptr, 0, 2, 3), 0);
  EXPECT_EQ(std::vector<unsigned char>(out + 3, out + 6),
            (std::vector<unsigned char>{0, 50, 100}));  // last child first
}

// Over candidate bits the machine runs exactly the candidates, in order:
// the running Or of a program carries the last candidate's result to the
// next, and no other document's byte is written.
TEST_F(EvalTest, MachineRunsOnlyTheCandidatesInOrder) {
  AccProg p;
  p.code = {ACC_BIT, 0, 32768, ACC_OR, 2, 32768, ACC_END};
  p.bit_terms.assign(1, nullptr);
  const uint32_t docs = 200;
  auto img = AccLoadImage(p, docs);
  AccBitVector(img, 0)[70 / 8] = 1 << (70 % 8);
  std::vector<unsigned char> cand(EvBitLen(docs), 0);
  const uint32_t picked[] = {3, 63, 64, 70, 71, 127, 130, 191, 192, 199};
  for (uint32_t d : picked) cand[d / 8] |= static_cast<unsigned char>(1 << (d % 8));
  std::vector<unsigned char> out(docs, 9), want(docs, 9);
  for (uint32_t d : picked) want[d] = d < 70 ? 0 : 100;
  ASSERT_EQ(SENG_RETRIEVE(gsv, img.data(), out.data(), cand.data(), 0, docs, 1), 0);
  EXPECT_EQ(out, want);
  std::vector<unsigned char> part(docs, 9);  // a range that starts inside a byte
  ASSERT_EQ(SENG_RETRIEVE(gsv, img.data(), part.data(), cand.data(), 65, 70, 1), 0);
  for (uint32_t d = 0; d < docs; d++)
    EXPECT_EQ(part[d], d >= 70 && d < 135 && want[d] != 9 ? 100 : 9) << d;
}

TEST(EvAcc, ChunkSize) {
  EXPECT_EQ(AccChunk(100), 256u);
  EXPECT_EQ(AccChunk(1), 8192u);
}

// --- Limits -------------------------------------------------------------------

TEST_F(EvalTest, ProgramLengthAndDepthLimits) {
  {  // 1 term + 5332 one-child ops = 3 + 3*5332 = 15999 words, +1 = 16000
    AccProg p;
    AccAsm a(&p);
    a.Term(nullptr, false, 32768);
    for (int i = 0; i < 5332; i++) a.Op(ACC_AND, 1, 16384);
    EXPECT_EQ(a.Finish(gsv, "q"), 0);
    EXPECT_EQ(p.code.size(), 16000u);
  }
  {
    k->log.Clear();
    AccProg p;
    AccAsm a(&p);
    a.Term(nullptr, false, 32768);
    for (int i = 0; i < 5332; i++) a.Op(ACC_AND, 1, 16384);
    a.Negate(100);  // two more words: 16002
    EXPECT_EQ(a.Finish(gsv, "q"), MSG_FAIL);
    EXPECT_TRUE(k->log.Saw(MN_EV_TOO_LONG));
  }
  for (uint32_t depth : {1024u, 1025u}) {
    k->log.Clear();
    AccProg p;
    AccAsm a(&p);
    for (uint32_t i = 0; i < depth; i++) a.Term(nullptr, false, 32768);
    a.Op(ACC_OR, static_cast<uint16_t>(depth), 32768);
    EXPECT_EQ(a.Finish(gsv, "q"), depth > 1024 ? MSG_FAIL : 0);
    EXPECT_EQ(k->log.Saw(MN_EV_TOO_DEEP), depth > 1024);
  }
}

TEST_F(EvalTest, NearOverSixtyFourChildrenRefused) {
  k->log.Clear();
  PxeProg p;
  std::vector<uint16_t> kids;
  for (int i = 0; i < 65; i++)
    kids.push_back(PxeWordCell(gsv, &p, TPOP_WORD, 0, ("w" + std::to_string(i)).c_str()));
  EXPECT_EQ(PxeOpCell(gsv, &p, TPOP_NEAR, 10, kids), 0);
  EXPECT_TRUE(k->log.Saw(MN_EV_NEAR_CHILDREN));
  kids.pop_back();
  EXPECT_NE(PxeOpCell(gsv, &p, TPOP_NEAR, 10, kids), 0);
}

// --- The accrual evaluator over word terms ------------------------------------

// Op(word, word) as an accrual node; weight per child as the binder gives
// (50 under Accrue, 100 elsewhere).
EvProgNode* acc2(_GsvRec* gsv, uint16_t base, const char* a, const char* b, bool groups) {
  AccProg* p = new AccProg;
  AccAsm as(p);
  uint16_t w = base == ACC_ACCRUE ? WTOS[50] : WTOS[100];
  as.Term(EvWrdNode(gsv, TPOP_WORD, 0, a), false, w);
  as.Term(EvWrdNode(gsv, TPOP_WORD, 0, b), false, w);
  as.Op(base, 2, 32768);
  EXPECT_EQ(as.Finish(gsv, "q"), 0);
  if (groups) p->groups = {{0}, {1}};
  return EvAccNode(gsv, p);
}

TEST_F(EvalTest, AccrueAndAndOverWords) {
  Part f(fixture());
  std::unique_ptr<EvProgNode, void (*)(EvProgNode*)> acc(
      acc2(gsv, ACC_ACCRUE, "cat", "dog", false), [](EvProgNode* n) { EvProgUnbind(nullptr, n); });
  EXPECT_EQ(eval(gsv, acc.get(), &f.part), (std::vector<unsigned char>{75, 50, 50, 0}));
  EvProgNode* both = acc2(gsv, ACC_AND, "cat", "dog", true);
  EXPECT_EQ(eval(gsv, both, &f.part), (std::vector<unsigned char>{100, 0, 0, 0}));
  EvProgUnbind(gsv, both);
}

TEST_F(EvalTest, EvidenceRestrictsScoringAndIsFilledOnce) {
  Part f(fixture());
  EvEvidence ev;
  ev.Init(f.part.docs);
  f.part.evidence = &ev;
  EvProgNode* n = acc2(gsv, ACC_ACCRUE, "dog", "cat", false);
  EXPECT_EQ(eval(gsv, n, &f.part), (std::vector<unsigned char>{75, 50, 50, 0}));
  EXPECT_EQ(ev.docs, (std::vector<uint16_t>{0, 2, 1}));
  EvProgUnbind(gsv, n);
}

TEST_F(EvalTest, AndWithoutWordIndexReadsNoPosting) {
  Part f(fixture());
  f.part.postings = nullptr;
  EvProgNode* n = acc2(gsv, ACC_AND, "cat", "dog", true);
  EXPECT_EQ(eval(gsv, n, &f.part), (std::vector<unsigned char>{0, 0, 0, 0}));
  EXPECT_EQ(f.part.posting_opens, 0u);
  EvProgUnbind(gsv, n);
}

TEST_F(EvalTest, AndGroupsNarrowLaterTerms) {
  // "rare" is in one document of 1000: the And reads the common word's
  // postings only for that candidate.
  std::vector<std::string> docs(1000, "common x");
  docs[700] = "common rare";
  Part f(docs);
  EvProgNode* n = acc2(gsv, ACC_AND, "common", "rare", true);
  static_cast<AccProg*>(n->kind)->groups = {{1}, {0}};  // sorted by cost anyway
  auto out = eval(gsv, n, &f.part);
  EXPECT_EQ(out[700], 100);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 999);
  EXPECT_LT(f.post.reads, 10u);
  EvProgUnbind(gsv, n);
}

// A search's And over words whose visits it keeps: the match pass narrows
// by each word's documents before scoring any, and the score pass over
// the matches is served from the scores the match pass made. Both answer,
// with the same evidence, what evaluating afresh answers, and candidates
// the kept scores do not cover are scored afresh.
TEST_F(EvalTest, AndOverKeptVisitsAnswersAsAfresh) {
  std::mt19937 rng(11);
  std::vector<std::string> docs(300);
  for (std::string& d : docs)
    for (int i = 0, n = 1 + int(rng() % 30); i < n; i++)
      d += (rng() % 3 == 0 ? " common" : rng() % 9 == 0 ? " rare" : " x") + std::string(" y");
  // the words as score terms (density bytes), each its own group
  AccProg* p = new AccProg;
  AccAsm as(p);
  as.Term(EvWrdNode(gsv, TPOP_WORD, 0, "common"), true, WTOS[100]);
  as.Term(EvWrdNode(gsv, TPOP_WORD, 0, "rare"), true, WTOS[100]);
  as.Op(ACC_AND, 2, 32768);
  ASSERT_EQ(as.Finish(gsv, "q"), 0);
  p->groups = {{ACC_TAG_SCORE | 0}, {ACC_TAG_SCORE | 1}};
  EvProgNode* n = EvAccNode(gsv, p);
  Part afresh(docs), kept(docs);
  kept.post.records = true;
  EvWordCache cache;
  EvEvidence ev;
  ev.Init(kept.part.docs);
  kept.part.words = &cache;
  kept.part.evidence = &ev;
  std::vector<unsigned char> bits = eval(gsv, n, &afresh.part, EV_FORM_BITS);
  EXPECT_EQ(eval(gsv, n, &kept.part, EV_FORM_BITS), bits);
  ASSERT_GT(std::count_if(bits.begin(), bits.end(), [](unsigned char b) { return b != 0; }), 3);
  uint32_t reads = kept.post.reads;
  for (bool over_matches : {true, false}) {
    std::vector<unsigned char> all(kept.part.BitLen(), 0xFF);
    std::vector<unsigned char> want(docs.size()), got(docs.size());
    EvRequest r;
    r.part = &afresh.part;
    r.cand = over_matches ? bits.data() : all.data();
    r.result = want.data();
    r.form = EV_FORM_BYTES;
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);
    r.part = &kept.part;
    r.result = got.data();
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);
    EXPECT_EQ(got, want) << over_matches;
    for (uint32_t d = 0; d < docs.size(); d++)
      if (want[d]) {
        EXPECT_TRUE((ev.bits[d >> 3] >> (d & 7)) & 1) << d;
      }
  }
  EXPECT_EQ(kept.post.reads, reads) << "each word's postings were read once";
  EvProgUnbind(gsv, n);
  // the word alone over every document: more candidates than its kept
  // scores were made for
  EvProgNode* word = EvWrdNode(gsv, TPOP_WORD, 0, "common");
  std::vector<unsigned char> all(kept.part.BitLen(), 0xFF), want(docs.size()), got(docs.size());
  EvRequest r;
  r.cand = all.data();
  r.form = EV_FORM_BYTES;
  r.part = &afresh.part;
  r.result = want.data();
  ASSERT_EQ(EvPartAcalc(gsv, word, &r), 0);
  r.part = &kept.part;
  r.result = got.data();
  ASSERT_EQ(EvPartAcalc(gsv, word, &r), 0);
  EXPECT_EQ(got, want);
  EvProgUnbind(gsv, word);
}

// --- Positional ---------------------------------------------------------------

struct Pxe {
  Pxe(_GsvRec* g) : gsv(g), p(new PxeProg) {}
  uint16_t w(const char* t) { return PxeWordCell(gsv, p, TPOP_WORD, 0, t); }
  uint16_t op(uint16_t o, uint16_t arg, std::vector<uint16_t> k) {
    return PxeOpCell(gsv, p, o, arg, k);
  }
  EvProgNode* node(uint16_t root) {
    p->root = root;
    return EvPxeNode(gsv, p);
  }
  _GsvRec* gsv;
  PxeProg* p;
};

std::vector<int> matches(_GsvRec* gsv, EvProgNode* n, EvPart* part) {
  auto bits = eval(gsv, n, part, EV_FORM_BITS);
  std::vector<int> docs;
  for (uint32_t d = 0; d < part->docs; d++)
    if ((bits[d >> 3] >> (d & 7)) & 1) docs.push_back(static_cast<int>(d));
  EvProgUnbind(gsv, n);
  return docs;
}

TEST_F(EvalTest, PhraseParagraphSentence) {
  Part f({"a b x c", "a a b c", "x a b c y", "a . b c", "a" + filler(200) + " b", "a | b"});
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_PHRASE, 0, {q.w("a"), q.w("b"), q.w("c")}));
    EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{1, 2}));
  }
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_PARAGRAPH, 0, {q.w("a"), q.w("b")}));
    EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0, 1, 2, 3, 4}));
  }
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_SENTENCE, 0, {q.w("a"), q.w("b")}));
    EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0, 1, 2, 4}));
  }
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_ALL, 0, {q.w("a"), q.w("b")}));
    EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_PHRASE, 0, {q.w("a"), q.op(TPOP_ANY, 0, {q.w("x"), q.w("b")})}));
    EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0, 1, 2}));
  }
}

TEST_F(EvalTest, PlainPositionsUseDistances) {
  Part f({"a" + filler(50) + " b", "a" + filler(150) + " b"}, true);
  Pxe q(gsv);
  auto n = q.node(q.op(TPOP_PARAGRAPH, 0, {q.w("a"), q.w("b")}));
  EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0}));
}

TEST_F(EvalTest, NearScoresAndLimits) {
  Part f({"a b", "a x x x b", "a" + filler(20) + " b", "a", "a x x x b"});
  {
    Pxe q(gsv);
    EvProgNode* n = q.node(q.op(TPOP_NEAR, 3, {q.w("a"), q.w("b")}));
    EXPECT_EQ(eval(gsv, n, &f.part), (std::vector<unsigned char>{100, 100, 100, 0, 100}));
    EvProgUnbind(gsv, n);
  }
  {
    Pxe q(gsv);
    EvProgNode* n = q.node(q.op(TPOP_NEAR, 10, {q.w("b"), q.w("a")}));
    // span 1 -> 100; span 4 -> nearness of 4 words; 21 words apart: none
    EXPECT_EQ(eval(gsv, n, &f.part),
              (std::vector<unsigned char>{100, static_cast<unsigned char>(EvUtlNear(4, 2, true)), 0,
                                          0, static_cast<unsigned char>(EvUtlNear(4, 2, true))}));
    EvProgUnbind(gsv, n);
  }
  {
    Pxe q(gsv);
    auto n = q.node(q.op(TPOP_NEAR, 10, {q.w("a")}));
    EXPECT_TRUE(matches(gsv, n, &f.part).empty());
  }
}

// A Near whose span is too far for any nearness (a score of 0) is no
// match: its bit is clear as its byte is 0, unbounded or with a bound past
// that distance, in order or not, as words apart or paragraphs apart.
TEST_F(EvalTest, NearTooFarToScoreIsNoMatch) {
  std::string paras;
  for (int i = 0; i < 12; i++) paras += " x |";
  struct {
    bool plain;
    std::vector<std::string> docs;
    std::vector<uint16_t> bounds;  // a bound on packed positions counts their bits
    std::vector<int> want;
  } cases[] = {
      {true,
       {"a b", "a" + filler(1100) + " b", "a" + filler(300) + " b", "b" + filler(2000) + " a"},
       {0, 3000},
       {0, 2}},
      {false, {"a b", "a" + paras + " b", "a | x | b"}, {0}, {0, 2}},
  };
  for (const auto& t : cases) {
    Part f(t.docs, t.plain);
    for (uint16_t bound : t.bounds) {
      for (uint16_t order : {uint16_t(0), uint16_t(OP_ORDER)}) {
        Pxe q(gsv);
        EvProgNode* n = q.node(q.op(TPOP_NEAR | order, bound, {q.w("a"), q.w("b")}));
        std::vector<unsigned char> bytes = eval(gsv, n, &f.part);
        EvProgUnbind(gsv, n);
        Pxe q2(gsv);
        n = q2.node(q2.op(TPOP_NEAR | order, bound, {q2.w("a"), q2.w("b")}));
        std::vector<int> got = matches(gsv, n, &f.part), scored;
        for (uint32_t d = 0; d < f.part.docs; d++)
          if (bytes[d]) scored.push_back(static_cast<int>(d));
        EXPECT_EQ(got, t.want) << "plain " << t.plain << " bound " << bound << " order " << order;
        EXPECT_EQ(scored, t.want) << "plain " << t.plain << " bound " << bound << " order " << order;
      }
    }
  }
}

// With positions numbered by paragraph and sentence, a Near's distance is
// the paragraphs apart, else the sentences apart, else the words apart,
// wherever in its sentence or paragraph each word stands.
TEST_F(EvalTest, NearCountsWholeParagraphsAndSentencesApart) {
  struct {
    const char* doc;
    uint32_t apart;  // paragraphs << 16, sentences << 8, or words
  } cases[] = {
      {"x . x . a | b", 1 << 16},     // the next paragraph, from a later sentence
      {"a | b", 1 << 16},
      {"x . a | x | b", 2 << 16},     // two paragraphs on
      {"x x x x x x x x x x a . x b", 1 << 8},  // the next sentence, from a later word
      {"a . x b", 1 << 8},
      {"x a x x b", 3},
  };
  std::vector<std::string> docs;
  std::vector<unsigned char> want;
  for (const auto& t : cases) {
    docs.push_back(t.doc);
    want.push_back(static_cast<unsigned char>(EvUtlNear(t.apart, 2, false)));
  }
  Part f(docs);
  for (uint16_t order : {uint16_t(0), uint16_t(OP_ORDER)}) {
    Pxe q(gsv);
    EvProgNode* n = q.node(q.op(TPOP_NEAR | order, 0, {q.w("a"), q.w("b")}));
    std::vector<unsigned char> got = eval(gsv, n, &f.part);
    EvProgUnbind(gsv, n);
    if (order) {
      for (auto& b : got) b = b ? 100 : 0;  // a Near in order scores a match 100
      std::vector<unsigned char> matched = want;
      for (auto& b : matched) b = b ? 100 : 0;
      EXPECT_EQ(got, matched);
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// A bounded Near of two words scores the smallest distance between any of
// their instances (the earliest such pair), however their instances lie (long runs of one word
// between the other's, sentences and paragraphs apart), as a look at
// every pair finds it.
TEST_F(EvalTest, NearScoresTheSmallestSpanOfEveryPair) {
  std::mt19937 rng(5);
  for (bool plain : {false, true}) {
    std::vector<std::string> docs(200);
    std::vector<std::vector<uint32_t>> pa(docs.size()), pb(docs.size());
    for (size_t d = 0; d < docs.size(); d++) {
      uint32_t para = 0, sent = 0, word = 0, flat = 0;
      int skew = int(rng() % 4);  // which word comes in long runs
      for (int i = 0, n = 5 + int(rng() % 120); i < n; i++) {
        uint32_t r = rng() % 100, at = plain ? flat : (para << 16 | sent << 8 | word);
        if (r < 3) {
          docs[d] += " |", para++, sent = 0, word = 0;
          continue;
        }
        if (r < 8) {
          docs[d] += " .", sent++, word = 0;
          continue;
        }
        const char* w = "x";
        uint32_t a_to = 8 + (skew == 1 ? 40 : 6), b_to = a_to + (skew == 2 ? 40 : 6);
        if (r < a_to)
          w = "a", pa[d].push_back(at);
        else if (r < b_to)
          w = "b", pb[d].push_back(at);
        docs[d] += std::string(" ") + w;
        word++, flat++;
      }
    }
    Part f(docs, plain);
    for (uint16_t bound : {6, 10, 40, 0}) {
      Pxe q(gsv);
      EvProgNode* n = q.node(q.op(TPOP_NEAR, bound, {q.w("a"), q.w("b")}));
      std::vector<unsigned char> want(docs.size(), 0);
      for (size_t d = 0; d < docs.size(); d++) {
        uint32_t best = UINT32_MAX, lo = 0;  // the earliest of the closest pairs
        for (uint32_t x : pa[d])
          for (uint32_t y : pb[d]) {
            uint32_t span = x > y ? x - y : y - x, from = std::min(x, y);
            if (span < best || (span == best && from < lo)) best = span, lo = from;
          }
        // scored by the paragraphs, else sentences, else words apart
        uint32_t hi = lo + best, apart = best;
        if (!plain && (hi >> 16) != (lo >> 16))
          apart = ((hi >> 16) - (lo >> 16)) << 16;
        else if (!plain && (hi >> 8) != (lo >> 8))
          apart = ((hi >> 8 & 0xFF) - (lo >> 8 & 0xFF)) << 8;
        if (best != UINT32_MAX && (!bound || best <= bound))
          want[d] = static_cast<unsigned char>(EvUtlNear(apart, 2, plain));
      }
      EXPECT_EQ(eval(gsv, n, &f.part), want) << "plain " << plain << " bound " << bound;
      EvProgUnbind(gsv, n);
    }
  }
}

// A search evaluates a node for its match (bits), then scores the matches
// (bytes over them); with the search's word cache the second pass is served
// from the first one's walk and must answer exactly as a walk of its own.
TEST_F(EvalTest, MatchAndScorePassesShareOneWalkAndAnswerAsTwo) {
  std::vector<std::string> docs = {
      "a b c",       "a x x x b",   "b a a b a", "a" + filler(40) + " b",
      "c a b x a b", "a . b c a b", "x y",       "b x a x x x x c"};
  for (int k = 0; k < 4; k++) {
    Pxe q(gsv);
    uint16_t root = k == 0   ? q.op(TPOP_PHRASE, 0, {q.w("a"), q.w("b")})
                    : k == 1 ? q.op(TPOP_NEAR, 10, {q.w("a"), q.w("b")})
                    : k == 2
                        ? q.op(TPOP_NEAR, 6, {q.w("c"), q.op(TPOP_ANY, 0, {q.w("a"), q.w("b")})})
                        : q.op(TPOP_SENTENCE | OP_MANY, 0, {q.w("a"), q.w("b")});
    EvProgNode* n = q.node(root);
    Part alone(docs), shared(docs);
    std::vector<unsigned char> bits = eval(gsv, n, &alone.part, EV_FORM_BITS);
    std::vector<unsigned char> bytes(docs.size());
    EvRequest r;
    r.part = &alone.part;
    r.cand = bits.data();
    r.result = bytes.data();
    r.form = EV_FORM_BYTES;
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);

    EvWordCache cache;
    EvEvidence ev;
    ev.Init(shared.part.docs);
    shared.part.words = &cache;
    shared.part.evidence = &ev;
    EXPECT_EQ(eval(gsv, n, &shared.part, EV_FORM_BITS), bits) << k;
    uint32_t reads = shared.post.reads;
    std::vector<unsigned char> served(docs.size());
    r.part = &shared.part;
    r.result = served.data();
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);
    EXPECT_EQ(served, bytes) << k;
    EXPECT_EQ(shared.post.reads, reads) << "the score pass read no posting again";
    // Candidates the walk did not see are walked afresh.
    std::vector<unsigned char> one(shared.part.BitLen(), 0), part_bits = one;
    one[0] = 1;  // document 0 only
    r.cand = one.data();
    r.result = part_bits.data();
    r.form = EV_FORM_BITS;
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);
    std::vector<unsigned char> all(shared.part.BitLen(), 0xFF);
    r.cand = all.data();
    std::fill(part_bits.begin(), part_bits.end(), 0);
    ASSERT_EQ(EvPartAcalc(gsv, n, &r), 0);
    EXPECT_EQ(part_bits, bits) << k;
    EvProgUnbind(gsv, n);
  }
}

TEST_F(EvalTest, InMatchesInsideZonesOnly) {
  Part f({"cat x y", "x y cat", "cat"});
  f.post.Zone("title", 0, 0, 0);
  f.post.Zone("title", 1, 0, 1);
  Pxe q(gsv);
  uint16_t zone = PxeWordCell(gsv, q.p, TPOP_WORD, 0, "title", true);
  auto n = q.node(q.op(TPOP_IN, 0, {zone, q.w("cat")}));
  EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{0}));
}

// A Near inside a zone sees the instances inside each range only: the
// range cuts a word off, holds a closer pair than the document, or has a
// closer pair just before or after it.
TEST_F(EvalTest, NearInsideAZoneSpansOnlyItsRange) {
  auto xs = [](int k) {
    std::string s;
    for (int i = 0; i < k; i++) s += " x";
    return s;
  };
  Part f({"a b" + xs(20), xs(2) + " a b" + xs(2), "a" + xs(8) + " b", "b" + xs(12) + " a x b",
          "a" + xs(12) + " b", "a" + xs(11) + " b a b", "a b" + xs(12) + " a" + xs(11) + " b"});
  const uint32_t ranges[][2] = {{2, 21}, {0, 2}, {0, 9}, {13, 15}, {1, 13}, {0, 12}, {2, 26}};
  for (uint32_t d = 0; d < 7; d++) f.post.Zone("title", d, ranges[d][0], ranges[d][1]);
  Pxe q(gsv);
  uint16_t zone = PxeWordCell(gsv, q.p, TPOP_WORD, 0, "title", true);
  auto n = q.node(q.op(TPOP_IN, 0, {zone, q.op(TPOP_NEAR, 10, {q.w("a"), q.w("b")})}));
  EXPECT_EQ(matches(gsv, n, &f.part), (std::vector<int>{2, 3}));
}

TEST_F(EvalTest, ManyCountsInstancesForDensity) {
  Part f({"cat cat dog", "cat" + filler(999)});
  f.part.sizes_unknown = true;
  f.part.sizes = nullptr;
  Pxe q(gsv);
  EvProgNode* n = q.node(q.op(TPOP_ANY | OP_MANY, 0, {q.w("cat")}));
  EXPECT_EQ(eval(gsv, n, &f.part), (std::vector<unsigned char>{80, 78}));
  EvProgUnbind(gsv, n);
}

}  // namespace
