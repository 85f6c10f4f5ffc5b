// Tests of table-driven lexer matching: longest match, push-back, line-end
// rules, the beginning-of-line start state, non-byte values and the token
// limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/msgnums.h"
#include "engine/base/text/lexm.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// A source over a vector of values (bytes, or other values such as token
// kinds); -1 after the end.
struct VecSource {
  std::vector<int> v;
  size_t i = 0;
};
int vecGetc(_GsvRec*, void* arg) {
  auto* s = static_cast<VecSource*>(arg);
  return s->i < s->v.size() ? s->v[s->i++] : -1;
}
VecSource fromText(const std::string& t) {
  VecSource s;
  for (unsigned char c : t) s.v.push_back(c);
  return s;
}

// Messages are collected rather than printed.
using zeltest::Msg;
std::vector<Msg> g_msgs;

class LexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zeltest::StartKernel(&gsv_, zeltest::Capture, &g_msgs), 0);
    ASSERT_NE(gsv_, nullptr);
    gsv_->msg_mask = 0xFFFF;
    g_msgs.clear();
  }
  void TearDown() override { UTL_destroy(gsv_, 0); }

  // Builds `lex` over `states`.
  void init(LEX* lex, const LexState* states, uint32_t n, uint32_t bol,
            uint32_t start) {
    *lex = LEX{};
    lex->kind = LEX_KIND_VALID;
    lex->states = states;
    lex->nstates = n;
    lex->bol_start = bol;
    lex->start = start;
    ASSERT_EQ(LEX_reset(gsv_, lex), 0);
  }
  _GsvRec* gsv_ = nullptr;
};

// Rules: "ab" -> 1, "abc" -> 2, "abd" -> 3, "a" -> 4, "d" -> 5.
// States: 0 start, 1 "a", 2 "ab", 3 "abc", 4 "abd", 5 "d".
const LexTrans t0[] = {{'a', 'a', 1}, {'d', 'd', 5}};
const LexTrans t1[] = {{'b', 'b', 2}};
const LexTrans t2[] = {{'c', 'c', 3}, {'d', 'd', 4}};
const LexState kOverlap[] = {
    {LEX_NO_TOKEN, 0, 2, t0}, {4, 0, 1, t1}, {1, 0, 2, t2},
    {2, 0, 0, nullptr},       {3, 0, 0, nullptr}, {5, 0, 0, nullptr}};

TEST_F(LexTest, LongestMatchOverOverlappingRules) {
  LEX lex;
  init(&lex, kOverlap, 6, 0, 0);
  struct Case {
    const char* input;
    std::vector<std::pair<int, std::string>> tokens;
  } cases[] = {
      {"abc", {{2, "abc"}}},
      {"abd", {{3, "abd"}}},
      {"abab", {{1, "ab"}, {1, "ab"}}},
      {"abdabca", {{3, "abd"}, {2, "abc"}, {4, "a"}}},
      {"abx", {{1, "ab"}}},  // then "x" fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(LEX_reset(gsv_, &lex), 0);
    VecSource src = fromText(c.input);
    for (const auto& [tok, text] : c.tokens) {
      const char* t = nullptr;
      EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), tok);
      EXPECT_STREQ(t, text.c_str());
    }
  }
}

TEST_F(LexTest, RulesForAbAndAbcLeaveDForTheNextCall) {
  // With only "ab" and "abc" (and "d"), "abd" yields "ab" then "d".
  const LexTrans u2[] = {{'c', 'c', 3}};
  const LexState st[] = {{LEX_NO_TOKEN, 0, 2, t0}, {LEX_NO_TOKEN, 0, 1, t1},
                         {1, 0, 1, u2},           {2, 0, 0, nullptr},
                         {9, 0, 0, nullptr},      {5, 0, 0, nullptr}};
  LEX lex;
  init(&lex, st, 6, 0, 0);
  VecSource src = fromText("abd");
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_STREQ(t, "ab");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 5);
  EXPECT_STREQ(t, "d");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), -1);
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), -1);
}

// Rules: "x$" -> 1 (line end), "\n" -> 2, "^y" -> 3 (line start), "y" -> 4,
// "x" -> 5 only when no newline follows is shadowed by "x$" at line ends.
// States: 0 ordinary start, 1 after "x" (accepts 5), 2 "x\n" (accepts 1,
// EOL), 3 "\n", 4 "y" ordinary, 5 BOL start, 6 "y" at BOL.
const LexTrans e0[] = {{'x', 'x', 1}, {'\n', '\n', 3}, {'y', 'y', 4}};
const LexTrans e1[] = {{'\n', '\n', 2}};
const LexTrans e5[] = {{'x', 'x', 1}, {'\n', '\n', 3}, {'y', 'y', 6}};
const LexState kEol[] = {
    {LEX_NO_TOKEN, 0, 3, e0}, {5, 0, 1, e1},      {1, LEX_STATE_EOL, 0, nullptr},
    {2, 0, 0, nullptr},       {4, 0, 0, nullptr}, {LEX_NO_TOKEN, 0, 3, e5},
    {3, 0, 0, nullptr}};

TEST_F(LexTest, LineEndRuleGivesTheNewlineBackAndNextLineStartsAtBol) {
  LEX lex;
  init(&lex, kEol, 7, 5, 0);
  VecSource src = fromText("yx\nyx");
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 3);  // ^y
  EXPECT_STREQ(t, "y");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);  // x$
  EXPECT_STREQ(t, "x");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 2);  // newline
  EXPECT_STREQ(t, "\n");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 3);  // ^y again
  // End of input counts as a line end: "x$" matches the final x.
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_STREQ(t, "x");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), -1);
}

TEST_F(LexTest, NonByteValuesPassThroughAndEndTokens) {
  LEX lex;
  init(&lex, kOverlap, 6, 0, 0);
  VecSource src;
  src.v = {300, 'a', 'b', 301, 'd'};
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 300);
  EXPECT_STREQ(t, "");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_STREQ(t, "ab");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 301);
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 5);
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), -1);
}

TEST_F(LexTest, NoMatchReportsAndMakesProgress) {
  LEX lex;
  init(&lex, kOverlap, 6, 0, 0);
  VecSource src = fromText("qab");
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), MN_LEX_NOMATCH);
  ASSERT_FALSE(g_msgs.empty());
  EXPECT_EQ(g_msgs.back().number, MN_LEX_NOMATCH);
  EXPECT_EQ(g_msgs.back().cls, 2);
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_STREQ(t, "ab");
}

TEST_F(LexTest, LongTokenIsCutAt1023WithWarning) {
  // "a+" -> 1
  const LexTrans loop[] = {{'a', 'a', 1}};
  const LexState st[] = {{LEX_NO_TOKEN, 0, 1, loop}, {1, 0, 1, loop}};
  LEX lex;
  init(&lex, st, 2, 0, 0);
  VecSource src = fromText(std::string(1100, 'a'));
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_EQ(std::string(t).size(), 1023u);
  bool warned = false;
  for (const auto& m : g_msgs) warned |= m.number == MN_LEX_TOKEN_LONG && m.cls == 3;
  EXPECT_TRUE(warned);
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 1);
  EXPECT_EQ(std::string(t).size(), 77u);
}

int g_hand_resets = 0;
int handMatch(_GsvRec*, LEX* lex, const char** text, LexSourceFn src,
              void* source) {
  int c = src(nullptr, source);
  lex->text[0] = char(c);
  lex->text[1] = '\0';
  *text = lex->text;
  return c < 0 ? c : 77;
}
int handReset(_GsvRec*, LEX*) {
  g_hand_resets++;
  return 0;
}

TEST_F(LexTest, HandWrittenLexersUseTheirOwnMatcher) {
  LEX lex{};
  lex.kind = LEX_KIND_HANDWRITTEN;
  lex.hand_match = handMatch;
  lex.hand_reset = handReset;
  EXPECT_EQ(LEX_reset(gsv_, &lex), 0);
  EXPECT_EQ(g_hand_resets, 1);
  VecSource src = fromText("q");
  const char* t;
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), 77);
  EXPECT_STREQ(t, "q");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), -1);
}

TEST_F(LexTest, ResetRefusesNullAndInvalidLexers) {
  EXPECT_EQ(LEX_reset(gsv_, nullptr), MN_LEX_NULL);
  LEX lex{};
  EXPECT_EQ(LEX_reset(gsv_, &lex), MN_LEX_INVALID);
  const char* t;
  VecSource src = fromText("a");
  EXPECT_EQ(LEX_match(gsv_, &lex, &t, vecGetc, &src), MN_LEX_INVALID);
}

}  // namespace
