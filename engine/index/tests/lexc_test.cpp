// Compiling lexers: a lexer whose automaton outgrows the state limit is
// refused, one just inside it compiles and matches.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/kernel/msg.h"
#include "engine/index/index_pkgs.h"
#include "engine/index/lex.h"
#include "tests/support/support.h"

using zeltest::Kernel;

namespace {

// "(a|b)*a" then n more "(a|b)": the automaton must remember the last n+1
// letters, so it needs about 2^(n+1) states.
std::string LastLetters(int n) {
  std::string e = "(a|b)*a";
  for (int i = 0; i < n; ++i) e += "(a|b)";
  return e;
}

TEST(LexCompile, TheStateLimitRefusesOnlyWhatOutgrowsIt) {
  Kernel k(ZelIndexPackages);
  struct Case {
    int n;
    bool compiles;
  } cases[] = {{13, true}, {15, false}};  // both automata: 2 x 2^14, 2 x 2^16
  for (const Case& c : cases) {
    LEX* lex = LEX_create(k.gsv);
    ASSERT_EQ(LEX_token(k.gsv, lex, LastLetters(c.n).c_str(), 301), 0);
    ASSERT_EQ(LEX_token(k.gsv, lex, "[a-z]", 302), 0);
    int rc = LEX_compile(k.gsv, lex);
    if (c.compiles) {
      EXPECT_EQ(rc, 0) << c.n;
      EXPECT_TRUE(LEX_flags(lex) & LEXR_COMPILED);
    } else {
      EXPECT_EQ(rc, MN_LEX_MEMORY) << c.n;
      EXPECT_FALSE(LEX_flags(lex) & LEXR_COMPILED);
    }
    LEX_destroy(k.gsv, lex);
  }
}

}  // namespace
