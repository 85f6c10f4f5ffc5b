// Bit vectors: every truth-table code against a per-bit model, the merge
// codes and their refusal of unknown codes, masking and counting of
// partial bytes.
#include "engine/base/structs/bit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Checks single-bit, merge, mask and count operations on byte arrays in which bit i is bit i % 8
// of byte i / 8, lowest bit first. The first two share one truth-table function as their
// reference, and guard bytes or neighbouring bits show whether a call writes outside its range.
class BitTest : public zeltest::KernelTest {};

// The code is a four-entry truth table: bit 0 answers old 1 new 1, bit 1 old 1 new 0, bit 2 old 0
// new 1, bit 3 old 0 new 0. Code 7 therefore yields 1 unless both are 0, which is OR.
int model(int code, int oldBit, int newBit) {
  int index = (oldBit ? 0 : 2) + (newBit ? 0 : 1);
  return (code >> index) & 1;
}

TEST_F(BitTest, BooleAppliesEveryTruthTable) {
  for (int code = 0; code < 16; code++) {
    for (int o = 0; o < 2; o++) {
      for (int n = 0; n < 2; n++) {
        unsigned char v[2] = {0xA5, (unsigned char)(o ? 0xFF : 0x00)};
        unsigned char before0 = v[0];
        // Bit 13 is bit 5 of byte 1, mask 0x20. Passing 7 shows that a nonzero value counts as a
        // set bit, and the result is the bit in its place, 0x20, not 1.
        int r = BIT_boole(gsv, v, 13, code, n ? 7 : 0);
        int bit = (v[1] >> 5) & 1;
        EXPECT_EQ(bit, model(code, o, n)) << code << o << n;
        EXPECT_EQ(r, bit ? 0x20 : 0);
        EXPECT_EQ(v[0], before0);
        EXPECT_EQ(v[1] | 0x20, (o ? 0xFF : 0x00) | 0x20);  // neighbours kept
      }
    }
  }
}

TEST_F(BitTest, MergeAgreesWithPerBitModelAndRefusesUnknownCodes) {
  std::mt19937 rng(5);
  const int valid[] = {BIT_OP_AND, BIT_OP_COPY, BIT_OP_OR, BIT_OP_NOR, BIT_OP_NAND};
  for (int round = 0; round < 60; round++) {
    uint32_t bits = rng() % 300;
    uint32_t bytes = (bits + 7) / 8;
    // Three spare bytes lie past the merged range, to show that nothing there changes. A length of
    // 0 bits merges no byte.
    std::vector<unsigned char> t(bytes + 3), s(bytes + 3);
    for (auto &x : t) x = (unsigned char)rng();
    for (auto &x : s) x = (unsigned char)rng();
    for (int code = 0; code < 16; code++) {
      std::vector<unsigned char> got = t;
      MsgStackClear(gsv);
      int rc = BIT_merge(gsv, got.data(), s.data(), bits, code);
      bool ok = std::find(std::begin(valid), std::end(valid), code) != std::end(valid);
      if (!ok) {
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(got, t) << "code " << code;
        continue;
      }
      ASSERT_EQ(rc, 0);
      for (uint32_t i = 0; i < (bytes + 3) * 8; i++) {
        int o = (t[i / 8] >> (i % 8)) & 1, n = (s[i / 8] >> (i % 8)) & 1;
        // A length of 12 bits still merges bits 12 to 15, because the count is rounded up to two
        // bytes.
        int want = i < bytes * 8 ? model(code, o, n) : o;  // whole bytes only
        ASSERT_EQ((got[i / 8] >> (i % 8)) & 1, want) << "code " << code << " bit " << i;
      }
    }
  }
}

TEST_F(BitTest, BadComboIsReportedWithTheCode) {
  MsgStackClear(gsv);
  unsigned char t[2] = {1, 2}, s[2] = {3, 4};
  EXPECT_EQ(BIT_merge(gsv, t, s, 12, 3), -2);
  int cursor = 0, cls, num;
  const char *text = nullptr;
  ASSERT_EQ(MsgStackLoop(gsv, &cursor, &cls, &num, &text), 0);
  EXPECT_NE(std::string(text).find("Bad bit combo 3"), std::string::npos) << text;
}

TEST_F(BitTest, VctandMasksTheSourceTailAndCounts) {
  unsigned char t[2] = {0xFF, 0xFF}, s[2] = {0x0F, 0xFF};
  // Returns 1 when the vectors share a bit and 0 when they do not. Both arrays are written: the
  // target gets the result and the source loses its tail.
  EXPECT_EQ(BIT_vctand(gsv, t, s, 2, 12), 1);
  EXPECT_EQ(s[1], 0x0F);  // bits 12..15 of the source cleared
  EXPECT_EQ(t[0], 0x0F);
  EXPECT_EQ(t[1], 0x0F);
  unsigned char u[1] = {0xF0}, w[1] = {0x0F};
  EXPECT_EQ(BIT_vctand(gsv, u, w, 1, 8), 0);
  EXPECT_EQ(u[0], 0);

  unsigned char c[2] = {0xFF, 0xFF};
  EXPECT_EQ(BIT_count(gsv, c, 12), 12u);  // 8 + the low 4 of byte 1
  std::mt19937 rng(9);
  std::vector<unsigned char> v(100);
  for (auto &x : v) x = (unsigned char)rng();
  // Steps of 7 run through every remainder modulo 8, so each partial last byte length is counted.
  for (uint32_t bits = 0; bits <= 800; bits += 7) {
    uint32_t want = 0;
    for (uint32_t i = 0; i < bits; i++) want += (v[i / 8] >> (i % 8)) & 1;
    ASSERT_EQ(BIT_count(gsv, v.data(), bits), want) << bits;
  }
  for (int i = 0; i < 256; i++) EXPECT_EQ(BITMaskc[i], __builtin_popcount(i));
}

}  // namespace
