/*
** Table-driven lexer matching: longest match over byte-range transitions,
** with a push-back ring, a beginning-of-line start state and line-end rules
** for which the end of input counts as a line end.  See lexm.h.
*/
#include "engine/base/text/lexm.h"

#include "engine/base/kernel/msg.h"

namespace {

/* Next value for the automaton: push-back ring, then the pending value,
** then the source. */
int lexNext(_GsvRec* gsv, LEX* lex, LexSourceFn src, void* source) {
  if (lex->pushcount > 0) {
    int c = lex->ring[lex->ringidx];
    lex->ringidx = (uint16_t)((lex->ringidx + 1) % LEX_RING);
    lex->pushcount--;
    return c;
  }
  if (lex->has_pending) {
    lex->has_pending = false;
    return lex->pending;
  }
  if (lex->wp < lex->we) return *lex->wp++;
  if (lex->bulk) {
    const uint8_t* run = nullptr;
    int c = 0;
    int n = lex->bulk(gsv, source, &run, &c);
    if (n <= 0) return c;
    lex->wp = run + 1;
    lex->we = run + n;
    return run[0];
  }
  return src(gsv, source);
}

/* Puts `n` bytes back in front of what the ring still holds, so that they
** are read first and in order. */
void lexUnread(LEX* lex, const uint8_t* bytes, int n) {
  for (int i = n - 1; i >= 0; i--) {
    if (lex->pushcount >= LEX_RING) return; /* cannot happen: see header */
    lex->ringidx = (uint16_t)((lex->ringidx + LEX_RING - 1) % LEX_RING);
    lex->ring[lex->ringidx] = bytes[i];
    lex->pushcount++;
  }
}

uint32_t lexTarget(const LEX* lex, uint32_t st, int c) {
  if (lex->dense) return lex->dense[size_t(st) * 256 + c];
  const LexState& ls = lex->states[st];
  for (uint16_t i = 0; i < ls.ntrans; i++)
    if (c >= ls.trans[i].lo && c <= ls.trans[i].hi) return ls.trans[i].target;
  return LEX_NO_TARGET;
}

const LexTrans* lexFind(const LexState& st, int c) {
  for (uint16_t i = 0; i < st.ntrans; i++) {
    if (c >= st.trans[i].lo && c <= st.trans[i].hi) return &st.trans[i];
  }
  return nullptr;
}

bool lexValid(const LEX* lex) {
  return (lex->kind & LEX_KIND_VALID) && lex->states != nullptr &&
         lex->bol_start < lex->nstates && lex->start < lex->nstates;
}

}  // namespace

int LEX_reset(_GsvRec* gsv, LEX* lex) {
  if (lex == nullptr) return MSG_message(gsv, MC_ERROR, MN_LEX_NULL);
  if (lex->kind & LEX_KIND_HANDWRITTEN) {
    return lex->hand_reset ? lex->hand_reset(gsv, lex) : 0;
  }
  if (!lexValid(lex)) return MSG_message(gsv, MC_ERROR, MN_LEX_INVALID);
  lex->flags = LEX_FLAG_BOL;
  lex->pushcount = 0;
  lex->ringidx = 0;
  lex->has_pending = false;
  lex->pending = 0;
  lex->text[0] = '\0';
  lex->wp = lex->we = nullptr;
  return 0;
}

int LEX_next(_GsvRec* gsv, LEX* lex, LexSourceFn src, void* source) {
  return lexNext(gsv, lex, src, source);
}

void LEX_unread(LEX* lex, const uint8_t* bytes, int n) { lexUnread(lex, bytes, n); }

namespace {
int lexMatchAutomaton(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src, void* source);
}  // namespace

/* The checks and the hand-written dispatch stay in a small function of
** their own, so that a call to a hand-written matcher pays nothing for the
** automaton's frame. */
int LEX_match(_GsvRec* gsv, LEX* lex, const char** text, LexSourceFn src,
              void* source) {
  static const char kEmpty[1] = {0};
  if (text) *text = kEmpty;
  if (lex == nullptr) return MSG_message(gsv, MC_ERROR, MN_LEX_NULL);
  lex->passed = false;
  if (lex->kind & LEX_KIND_HANDWRITTEN) {
    if (!lex->hand_match) return MSG_message(gsv, MC_ERROR, MN_LEX_INVALID);
    return lex->hand_match(gsv, lex, text, src, source);
  }
  if (!lexValid(lex)) return MSG_message(gsv, MC_ERROR, MN_LEX_INVALID);
  return lexMatchAutomaton(gsv, lex, text, src, source);
}

namespace {

/* Longest match of the automaton; the lexer is valid and not hand-written. */
__attribute__((noinline)) int lexMatchAutomaton(_GsvRec* gsv, LEX* lex, const char** text,
                                                LexSourceFn src, void* source) {
  uint8_t* buf = reinterpret_cast<uint8_t*>(lex->text);
  uint32_t st = (lex->flags & LEX_FLAG_BOL) ? lex->bol_start : lex->start;
  int len = 0;          /* bytes read into the buffer */
  int acc_len = -1;     /* length of the longest accepted token */
  uint16_t acc_tok = LEX_NO_TOKEN;
  bool acc_eol = false;
  int last = -1;        /* last value read */
  bool stopped_on_byte = false; /* the last value read is a byte not in buf */

  auto accept = [&](uint32_t s, int at) {
    const LexState& ls = lex->states[s];
    if (ls.token != LEX_NO_TOKEN) {
      acc_len = at;
      acc_tok = ls.token;
      acc_eol = (ls.flags & LEX_STATE_EOL) != 0;
    }
  };
  /* A start state that accepts matches the empty text.  Away from a line
  ** start that token would leave everything as it was, and the next call
  ** would hand it out again, forever: there it is no match, so that the
  ** byte no rule takes is reported and passed over.  At a line start it is
  ** a token once; the call after it no longer starts a line. */
  if (lex->flags & LEX_FLAG_BOL) accept(st, 0);

  for (;;) {
    int c = lexNext(gsv, lex, src, source);
    last = c;
    if (c < 0 || c > 255) {
      if (len == 0) {
        lex->text[0] = '\0';
        if (text) *text = lex->text;
        lex->passed = true;
        return c;
      }
      if (c == -1) {
        /* End of input counts as a line end. */
        const LexTrans* t = lexFind(lex->states[st], '\n');
        if (t && t->target < lex->nstates) {
          const LexState& ls = lex->states[t->target];
          if (ls.token != LEX_NO_TOKEN && (ls.flags & LEX_STATE_EOL)) {
            acc_len = len;
            acc_tok = ls.token;
            acc_eol = false; /* no newline to give back */
          }
        }
      }
      lex->has_pending = true;
      lex->pending = c;
      break;
    }
    uint32_t target = lexTarget(lex, st, c);
    if (target >= lex->nstates) {
      stopped_on_byte = true;
      break;
    }
    if (len >= LEX_TOKEN_MAX) {
      stopped_on_byte = true;
      lex->text[len] = '\0';
      MSG_message(gsv, MC_WARNING, MN_LEX_TOKEN_LONG, lex->text);
      break;
    }
    buf[len++] = (uint8_t)c;
    st = target;
    accept(st, len);
  }

  if (acc_len < 0) {
    /* Nothing matched: consume the first byte, give the rest back. */
    int keep = len > 0 ? 1 : 0;
    if (stopped_on_byte) {
      uint8_t b = (uint8_t)last;
      if (keep == 0) {
        buf[0] = b;
        keep = 1;
        len = 1;
      } else {
        buf[len++] = b; /* len <= LEX_TOKEN_MAX here */
      }
    }
    lexUnread(lex, buf + keep, len - keep);
    lex->text[keep] = '\0';
    lex->flags = (keep && buf[0] == '\n') ? LEX_FLAG_BOL : 0;
    if (text) *text = lex->text;
    return MSG_message(gsv, MC_ERROR, MN_LEX_NOMATCH, last);
  }

  int tok_len = acc_len;
  if (acc_eol && tok_len > 0 && buf[tok_len - 1] == '\n') tok_len--;

  /* Give back what was read after the token, and the stopping byte. */
  uint8_t back[LEX_TOKEN_MAX + 2];
  int nback = 0;
  for (int i = tok_len; i < len; i++) back[nback++] = buf[i];
  if (stopped_on_byte) back[nback++] = (uint8_t)last;
  lexUnread(lex, back, nback);

  lex->text[tok_len] = '\0';
  if (tok_len > 0 && buf[tok_len - 1] == '\n')
    lex->flags |= LEX_FLAG_BOL;
  else
    lex->flags &= (uint16_t)~LEX_FLAG_BOL;
  if (text) *text = lex->text;
  return acc_tok;
}

}  // namespace
