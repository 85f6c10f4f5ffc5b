// Carda weights: the text forms that are (and are not) weights, and the
// score scale with its edge values.
#include <gtest/gtest.h>

#include "engine/query/crd.h"

namespace {

TEST(CrdWeight, TextForms) {
  struct {
    const char* text;
    // The expected weight in hundredths, or -1 where the text must be refused; a bare "1" counts
    // as 1.00 and gives 100, while "10" gives 10.
    int weight;
  } cases[] = {
      {"0.5", 50},  {".5", 50},    {"50", 50},  {",55", 55},   {".05", 5},   {"0", 0},
      {"0,55", 55}, {"1.00", 100}, {"1", 100},  {"1.", 100},   {"100", 100}, {"050", 50},
      {"10", 10},   {"101", -1},   {"1.5", -1}, {"00050", -1}, {"", -1},     {"000", -1},
      {".", -1},    {"0.555", -1}, {"a", -1},   {"5a", -1},    {".5x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CRD_is_weight(c.text), c.weight) << c.text;
  // Text that is no weight falls back to full weight here, not to -1.
  EXPECT_EQ(CRD_string_to_weight("x"), 100);
}

TEST(CrdWeight, Scores) {
  EXPECT_EQ(CRD_weight_to_score(50), 16384);
  // 99 * 32768 / 100 is 32440.32, so the fraction is dropped.
  EXPECT_EQ(CRD_weight_to_score(99), 32440);
  EXPECT_EQ(CRD_weight_to_score(100), 32768);
  // Weights above 100 score as 100.
  EXPECT_EQ(CRD_weight_to_score(127), 32768);
  // The NOT flag shares the int with the weight and must not alter the score.
  EXPECT_EQ(CRD_weight_to_score(50 | CRD_WEIGHT_NOT), 16384);
  EXPECT_EQ(CRD_score_to_weight(32768), 100);
  EXPECT_EQ(CRD_score_to_weight(16384), 50);
  // Room for three zero-padded digits and the terminating NUL.
  char buf[4];
  EXPECT_STREQ(CRD_weight_to_string(5, buf), "005");
  EXPECT_STREQ(CRD_weight_to_string(127, buf), "100");
}

}  // namespace
