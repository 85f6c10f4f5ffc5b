// Fuzz harness of the lexer matcher over automata built from the input.
// Layout: byte 0 the state count (1..32), bytes 1-2 the start states at a
// line beginning and elsewhere; then per state a token byte (255: none), a
// flag byte (bit 0: anchored at the line end), a transition count (0..7)
// and per transition lo, hi and target bytes (targets and start states are
// taken modulo the state count, as a compiled lexer's always lie in range).
// The rest is the text: byte 0xFE in it gives a non-byte source value.
// Tokens are matched until the end of the input (or a run of empty
// tokens, which make no progress).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/text/lexm.h"
#include "fuzz/fuzz_util.h"

namespace {

struct Source {
  const uint8_t* p;
  const uint8_t* end;
};

int Next(_GsvRec*, void* arg) {
  Source* s = static_cast<Source*>(arg);
  if (s->p == s->end) return -1;
  uint8_t c = *s->p++;
  return c == 0xFE ? 1000 : c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zelfuzz::Kernel kernel;
  _GsvRec* gsv = kernel.gsv();
  if (!gsv || size < 3) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint32_t n = p[0] % 32 + 1;
  uint32_t bol = p[1] % n, start = p[2] % n;
  p += 3;
  std::vector<LexState> states(n);
  std::vector<std::vector<LexTrans>> trans(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (end - p < 3) return 0;
    uint16_t token = p[0] == 255 ? uint16_t(LEX_NO_TOKEN) : p[0];
    uint16_t flags = (p[1] & 1) ? uint16_t(LEX_STATE_EOL) : uint16_t(0);
    int nt = p[2] % 8;
    p += 3;
    for (int t = 0; t < nt; ++t) {
      if (end - p < 3) return 0;
      trans[i].push_back({p[0], p[1], uint32_t(p[2] % n)});
      p += 3;
    }
    states[i] = {token, flags, uint16_t(trans[i].size()), trans[i].data()};
  }
  LEX lex{};
  lex.kind = LEX_KIND_VALID;
  lex.bol_start = bol;
  lex.start = start;
  lex.nstates = n;
  lex.states = states.data();
  if (LEX_reset(gsv, &lex) < 0) return 0;
  Source src{p, end};
  // A start state that accepts matches the empty token, and goes on
  // matching it at the same place: a run of empty tokens ends the input.
  int empties = 0;
  for (int i = 0; i < 100000 && empties < 4; ++i) {
    const char* text = nullptr;
    int r = LEX_match(gsv, &lex, &text, Next, &src);
    if (!text || std::strlen(text) > LEX_TOKEN_MAX) __builtin_trap();
    if (r == -1) break;
    empties = r >= 0 && !*text ? empties + 1 : 0;
  }
  return 0;
}
