// Compiling lexers: a lexer whose automaton outgrows the state limit is
// refused, one just inside it compiles and matches; the compiler gives the
// states of the plain subset construction, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/index/index_pkgs.h"
#include "engine/index/lex.h"
#include "engine/index/lex_int.h"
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

// Below the state limit the construction's work is bounded too: copies of
// one rule under other tokens leave the states as they are but make every
// state's node set larger, until the work passes the bound and the lexer
// is refused with its own message.
TEST(LexCompile, TheWorkBoundRefusesLargeSetsBelowTheStateLimit) {
  Kernel k(ZelIndexPackages);
  struct Case {
    int copies;
    bool compiles;
  } cases[] = {{1, true}, {16, false}};
  for (const Case& c : cases) {
    LEX* lex = LEX_create(k.gsv);
    for (int i = 0; i < c.copies; ++i)
      ASSERT_EQ(LEX_token(k.gsv, lex, LastLetters(12).c_str(), 301 + i), 0);
    int rc = LEX_compile(k.gsv, lex);
    if (c.compiles) {
      EXPECT_EQ(rc, 0) << c.copies;
    } else {
      EXPECT_EQ(rc, MN_LEX_WORK) << c.copies;
      EXPECT_TRUE(k.log.Saw(MN_LEX_WORK)) << k.log.Text();
    }
    EXPECT_EQ(bool(LEX_flags(lex) & LEXR_COMPILED), c.compiles);
    LEX_destroy(k.gsv, lex);
  }
}

// The subset construction as the file format describes it: for each state
// in turn and each byte in order, the closure of the move is looked up
// among the states of this automaton (sets compared by their sorted ids)
// or added. Returns each state's sorted node set and its 256 targets.
// The rules below tell apart only "\n", "a", "b", "c" and every other
// byte, and byte 0 comes before all the others, so those five bytes find
// the states in the order all 256 would.
struct Plain {
  std::vector<std::vector<int>> sets;
  std::vector<std::vector<uint32_t>> to;
};

std::vector<int> Closure(const std::vector<NfaNode>& nfa, std::vector<int> todo, int mode) {
  std::vector<bool> in(nfa.size());
  std::vector<int> out;
  while (!todo.empty()) {
    int id = todo.back();
    todo.pop_back();
    if (id < 0 || in[id]) continue;
    in[id] = true;
    out.push_back(id);
    const NfaNode& n = nfa[id];
    if (n.has_set || ((n.cond & kCondBol) && mode != 1)) continue;
    todo.push_back(n.t1);
    todo.push_back(n.t2);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void PlainBuild(const std::vector<NfaNode>& nfa, int start, int mode, Plain* p) {
  std::map<std::vector<int>, uint32_t> ids;
  auto state = [&](std::vector<int> set) {
    auto [it, added] = ids.emplace(set, uint32_t(p->sets.size()));
    if (added) p->sets.push_back(std::move(set));
    return it->second;
  };
  size_t q = state(Closure(nfa, {start}, mode));
  for (; q < p->sets.size(); ++q) {
    std::vector<uint32_t> to(256, LEX_NO_TARGET);
    for (int c : {0, int('\n'), int('a'), int('b'), int('c')}) {
      std::vector<int> move;
      for (int id : p->sets[q])
        if (nfa[id].has_set && nfa[id].set.test(c)) move.push_back(nfa[id].t1);
      if (!move.empty()) to[c] = state(Closure(nfa, move, mode));
    }
    for (int c = 1; c < 256; ++c)
      if (c != '\n' && (c < 'a' || c > 'c')) to[c] = to[0];
    p->to.push_back(to);
  }
}

// A random rule over a few bytes, with sets, groups, alternatives, the
// three repeats and the anchors.
std::string RandomRule(std::mt19937& rng, int depth = 0) {
  static const char* const kAtoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "\\n", "\"ab\""};
  std::string r;
  if (depth == 0 && rng() % 4 == 0) r += "^";
  int n = 1 + int(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (depth < 2 && rng() % 4 == 0)
      r += "(" + RandomRule(rng, depth + 1) + "|" + RandomRule(rng, depth + 1) + ")";
    else
      r += kAtoms[rng() % (sizeof kAtoms / sizeof *kAtoms)];
    static const char* const kRepeats[] = {"", "", "*", "+", "?"};
    r += kRepeats[rng() % 5];
  }
  if (depth == 0 && rng() % 4 == 0) r += "$";
  return r;
}

TEST(LexCompile, StatesAreThoseOfThePlainConstructionInItsOrder) {
  Kernel k(ZelIndexPackages);
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    LEX* lex = LEX_create(k.gsv);
    std::vector<std::string> rules;
    int n = 1 + int(rng() % 5);
    for (int i = 0; i < n; ++i) {
      rules.push_back(round == 0 ? LastLetters(6) : RandomRule(rng));
      ASSERT_EQ(LEX_token(k.gsv, lex, rules.back().c_str(), 301 + i), 0) << rules.back();
    }
    auto* lx = static_cast<LexRec*>(lex);
    const std::vector<NfaNode> nfa = lx->nfa;
    const int nfa_start = lx->nfa_start;
    ASSERT_EQ(LEX_compile(k.gsv, lex), 0);
    if (lx->nstates > 2000) {  // the plain construction would take long
      LEX_destroy(k.gsv, lex);
      continue;
    }
    Plain plain;
    PlainBuild(nfa, nfa_start, 1, &plain);
    const uint32_t bol = 0;
    const uint32_t start = uint32_t(plain.sets.size());
    Plain ordinary;
    PlainBuild(nfa, nfa_start, 0, &ordinary);
    for (size_t i = 0; i < ordinary.sets.size(); ++i) {
      plain.sets.push_back(ordinary.sets[i]);
      for (uint32_t& t : ordinary.to[i])
        if (t != LEX_NO_TARGET) t += start;
      plain.to.push_back(ordinary.to[i]);
    }
    std::string what = ::testing::PrintToString(rules);
    ASSERT_EQ(lx->nstates, plain.sets.size()) << what;
    EXPECT_EQ(lx->bol_start, bol);
    EXPECT_EQ(lx->start, start) << what;
    for (uint32_t i = 0; i < lx->nstates; ++i) {
      std::vector<uint32_t> to(256, LEX_NO_TARGET);
      const LexState& st = lx->states[i];
      for (uint16_t j = 0; j < st.ntrans; ++j)
        for (int c = st.trans[j].lo; c <= st.trans[j].hi; ++c) to[c] = st.trans[j].target;
      ASSERT_EQ(to, plain.to[i]) << what << " state " << i;
      int best = 0;
      uint16_t token = LEX_NO_TOKEN;
      for (int id : plain.sets[i])
        if (nfa[id].rule && (!best || nfa[id].rule < best)) best = nfa[id].rule, token = nfa[id].token;
      EXPECT_EQ(st.token, token) << what << " state " << i;
    }
    LEX_destroy(k.gsv, lex);
  }
}

}  // namespace
