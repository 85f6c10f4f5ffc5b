/*
** The query parser: a hand-written lexer (PqLex) and a precedence-climbing
** recursive-descent parser over the grammar of pq.h.
**
** Memory: every node, child array and string comes from the instance's
** heap "PqParse"; a new parse frees the previous one by colour.  Failures
** inside the parse (out of heap, an empty quoted phrase, a syntax error,
** too deep nesting) throw PqFail, which PqParse catches: the exception
** never leaves this file.
**
** Lexer state: a read position, one held-back word (after a '<' that is
** not an operator bracket) and a two-token look-ahead queue (the filter
** form "word relop" needs the second token).  Token spans are byte
** positions in the parser's copy of the text.
*/
#include "engine/query/pq.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/memory/heap.h"
#include "engine/base/text/str.h"
#include "engine/query/crd.h"

namespace {

constexpr int kParseColour = 1; /* everything of one parse */
constexpr int kMaxOpWord = 128; /* longer words are never operator names */
constexpr int kKidsFirst = 4;

struct PqFail {
  int code;
};

struct Tok {
  int t = PQT_END;
  OpCode code = 0;
  long arg = 0;
  int pos = 0, len = 0;
  const char* word = nullptr; /* WORD, WEIGHT: the text */
  int wlen = 0;
  PqNode* leaf = nullptr; /* LEAF: the ready node */
};

}  // namespace

struct PqParser {
  _GsvRec* gsv = nullptr;
  Heap* heap = nullptr;
  PqParserCfg cfg{};
  char* text = nullptr;
  int tlen = 0;
  int pos = 0;
  bool held = false;
  Tok heldTok;
  Tok la[2];
  int nla = 0;
  PqNode* root = nullptr;
  int errpos = 0;
  int depth = 0;
  bool reported = false; /* the failure's message is already out */
  char* cur = nullptr;   /* bump allocation inside the current chunk */
  size_t left = 0;
  std::vector<char*> chunks; /* kept from parse to parse */
  size_t nextChunk = 0;
};

namespace {

/* ---- memory ---------------------------------------------------------- */

// Parse memory: zeroed chunks of the instance heap, handed out by a bump
// pointer (a parse never frees a node on its own: the whole parse goes by
// colour), so allocation stays constant-time however long the query.
// The first chunk is small: most queries need a few hundred bytes, and a
// parser is often made for one parse.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kFirstChunk = 4096;
constexpr size_t kAlign = alignof(std::max_align_t);

size_t chunk_size(size_t i) { return i ? kChunk : kFirstChunk; }

[[noreturn]] void fatal(PqParser* p, int code) {
  p->reported = true;
  throw PqFail{code};
}

void* rawAlloc(PqParser* p, size_t n) {
  void* m = n > (size_t)HEAP_MAX_BLOCK ? HEAP_alloc_huge(p->gsv, p->heap, n, kParseColour)
                                       : HEAP_alloc(p->gsv, p->heap, n, kParseColour);
  if (!m) {
    MSG_message(p->gsv, MC_ERROR, MN_PQ_NOMEM);
    p->reported = true;
    throw PqFail{MN_PQ_NOMEM};
  }
  return m;
}

void* palloc(PqParser* p, size_t n) {
  n = (n + kAlign - 1) & ~(kAlign - 1);
  if (n > kChunk / 4) return rawAlloc(p, n);
  while (n > p->left) {
    size_t size = chunk_size(p->nextChunk);
    if (p->nextChunk == p->chunks.size()) {
      // chunks outlive a parse (colour none): a long query does not fault
      // fresh pages in on every parse
      char* c = static_cast<char*>(HEAP_alloc_huge(p->gsv, p->heap, size, HEAP_NOCOLOUR));
      if (!c) {
        MSG_message(p->gsv, MC_ERROR, MN_PQ_NOMEM);
        fatal(p, MN_PQ_NOMEM);
      }
      p->chunks.push_back(c);
    }
    p->cur = p->chunks[p->nextChunk++];
    p->left = size;
  }
  void* m = p->cur;
  std::memset(m, 0, n);
  p->cur += n;
  p->left -= n;
  return m;
}

char* pstrndup(PqParser* p, const char* s, int n) {
  char* c = (char*)palloc(p, (size_t)n + 1);
  std::memcpy(c, s, (size_t)n);
  c[n] = 0;
  return c;
}

[[noreturn]] void syntax(PqParser* p, int pos) {
  p->errpos = pos;
  throw PqFail{MN_PQ_SYNTAX};
}

/* ---- nodes ------------------------------------------------------------ */

PqNode* newNode(PqParser* p, uint8_t kind, OpCode op) {
  PqNode* n = (PqNode*)palloc(p, sizeof(PqNode));
  n->kind = kind;
  n->op = op;
  n->weight = PQ_NO_WEIGHT;
  return n;
}

void addChild(PqParser* p, PqNode* parent, PqNode* kid) {
  if (parent->nkids == parent->kidcap) {
    int cap = parent->kidcap ? parent->kidcap * 2 : kKidsFirst;
    PqNode** k = (PqNode**)palloc(p, sizeof(PqNode*) * (size_t)cap);
    if (parent->nkids) std::memcpy(k, parent->kids, sizeof(PqNode*) * (size_t)parent->nkids);
    parent->kids = k;
    parent->kidcap = cap;
  }
  parent->kids[parent->nkids++] = kid;
}

PqNode* leafNode(PqParser* p, OpCode op, int pos, int len, const char* text) {
  PqNode* n = newNode(p, PQN_LEAF, op);
  n->span = (uint32_t)pos << 16 | (uint32_t)len;
  n->text = text ? text : p->text + pos;
  n->len = len;
  return n;
}

bool opRowIs(const PqNode* n, uint32_t row) { return (n->op & OP_ROW) == row; }

/* A node can take the other side's children: a non-atomic operator node
** of the same operator (or _Comb) made with the same argument, carrying
** no negation or weight of its own. */
bool canAbsorb(const PqNode* n, OpCode op, long arg) {
  return n->kind == PQN_OP && !n->atomic && !n->negate && n->weight == PQ_NO_WEIGHT &&
         n->combarg == arg && ((n->op & OP_ROW) == (op & OP_ROW) || opRowIs(n, TPOP_COMB));
}

PqNode* combine(PqParser* p, OpCode op, long arg, PqNode* l, PqNode* r) {
  bool canL = canAbsorb(l, op, arg), canR = canAbsorb(r, op, arg);
  if (!canL && !canR) {
    PqNode* n = newNode(p, PQN_OP, op);
    n->combarg = arg;
    n->oparg = arg;
    addChild(p, n, l);
    addChild(p, n, r);
    return n;
  }
  if (!canL) {
    addChild(p, r, l); /* the left comes last */
    if (opRowIs(r, TPOP_COMB)) r->op = op;
    return r;
  }
  if (canR)
    for (int i = 0; i < r->nkids; i++) addChild(p, l, r->kids[i]);
  else
    addChild(p, l, r);
  if (opRowIs(l, TPOP_COMB)) l->op = op;
  return l;
}

/* A prefix operator over a list: an open _Comb takes the operator,
** anything else gets a new node above it. */
PqNode* assignOp(PqParser* p, OpCode op, long arg, PqNode* list) {
  if (list->kind == PQN_OP && !list->atomic && opRowIs(list, TPOP_COMB) && !list->negate &&
      list->weight == PQ_NO_WEIGHT) {
    list->op = op;
    list->oparg = arg;
    list->combarg = arg;
    return list;
  }
  PqNode* n = newNode(p, PQN_OP, op);
  n->oparg = arg;
  n->combarg = arg;
  addChild(p, n, list);
  return n;
}

/* ---- lexer ------------------------------------------------------------ */

bool isAlnum(PqParser* p, int c) { return STR_isalnum(p->gsv, (unsigned char)c); }

// Bytes of 0x80 and above belong to words whatever the character set
// calls them: the byte sequences of letters in other character sets (UTF-8
// above all) are cut as the documents' words were when the word is looked
// up, never refused as punctuation.
bool isWordByte(PqParser* p, int c) { return isAlnum(p, c) || (unsigned char)c >= 0x80; }

bool isIdnc(PqParser* p, int c) {
  c = (unsigned char)c;
  return isWordByte(p, c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '*' ||
         c == '?' || c == '$' || c == ':';
}

int tokenOfRow(uint32_t row) {
  switch (row) {
    case TPOP_NOT:
      return PQT_NOT;
    case TPOP_CASE:
      return PQT_CASE;
    case TPOP_MANY:
      return PQT_MANY;
    case TPOP_ACCRUE:
      return PQT_ACCRUE;
    case TPOP_OR:
      return PQT_OR;
    case TPOP_AND:
      return PQT_AND;
    case TPOP_ALL:
      return PQT_ALL;
    case TPOP_PARAGRAPH:
      return PQT_PARAGRAPH;
    case TPOP_SENTENCE:
      return PQT_SENTENCE;
    case TPOP_PHRASE:
      return PQT_PHRASE;
    case TPOP_ANY:
      return PQT_ANY;
    case TPOP_CARDA:
      return PQT_CARDAOP;
    case TPOP_FIELD:
      return PQT_FIELD;
    case TPOP_THROUGH:
      return PQT_THROUGH;
    case TPOP_NEAR:
      return PQT_NEAR;
    case TPOP_IN:
      return PQT_IN;
    case TPOP_ORDER:
      return PQT_ORDER;
    case TPOP_SUM:
      return PQT_SUM;
    case TPOP_PRODUCT:
      return PQT_PRODUCT;
    case TPOP_COMPLEMENT:
      return PQT_COMPLEMENT;
    case TPOP_YESNO:
      return PQT_YESNO;
    default:
      break;
  }
  if (row >= TPOP_ROWS) return 0;
  if (TpOpDesc[row].evtype == OPEV_WORD) return PQT_CARDAOP;
  if (TpOpDesc[row].evtype == OPEV_FILTER) return PQT_RELOP;
  return 0;
}

/* The operator code of a word (0: none). */
OpCode lookupOp(PqParser* p, const char* w, int n, long* arg) {
  if (n <= 0 || n >= kMaxOpWord) return 0;
  char buf[kMaxOpWord];
  std::memcpy(buf, w, (size_t)n);
  buf[n] = 0;
  return TpOp_byname(p->gsv, buf, arg);
}

Tok lexError(PqParser* p, int pos) {
  Tok t;
  t.t = PQT_LEXERR;
  t.pos = pos;
  p->errpos = pos;
  return t;
}

/* A Near window the evaluator cannot hold (wider than TPOP_NEAR_MAX, or
** written negative: a '-' sign before its digits, as in "Near/-5", where
** "Near-5" joins name and number) is refused with a message rather than
** cut to 16 bits; true when refused. */
bool badNear(PqParser* p, OpCode code, long arg, const char* w, int n) {
  if ((code & OP_ROW) != TPOP_NEAR) return false;
  bool negative = false;
  for (int i = 0; i + 1 < n; i++)
    negative |= w[i] == '-' && w[i + 1] >= '0' && w[i + 1] <= '9' &&
                (i == 0 || !isAlnum(p, w[i - 1]));
  if (!negative && arg >= 0 && arg <= TPOP_NEAR_MAX) return false;
  MSG_message(p->gsv, MC_ERROR, MN_PQ_NEAR_WINDOW, std::string(w, (size_t)n).c_str());
  p->reported = true;
  return true;
}

/* A word that the operator table refuses only for its number: Near with a
** window past 32 bits ("near/99999999999").  Refused like any window too
** wide (true, after the message) rather than read as words. */
bool nearPast32Bits(PqParser* p, const char* w, int n) {
  if (n <= 0 || n >= kMaxOpWord) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  int run = 0, widest = 0;
  for (int i = 0; i < n; i++) widest = std::max(widest, run = digit(w[i]) ? run + 1 : 0);
  if (widest < 10) return false;  // fits: the table did not refuse it for that
  char t[kMaxOpWord];
  int k = 0;
  for (int i = 0; i < n; i++)
    if (!digit(w[i]) || i == 0 || !digit(w[i - 1])) t[k++] = digit(w[i]) ? '1' : w[i];
  t[k] = 0;
  long arg = 0;
  if ((TpOp_byname(p->gsv, t, &arg) & OP_ROW) != TPOP_NEAR) return false;
  MSG_message(p->gsv, MC_ERROR, MN_PQ_NEAR_WINDOW, std::string(w, (size_t)n).c_str());
  p->reported = true;
  return true;
}

/* Splits text[a..b) at blanks into leaves of op: one word a leaf,
** several a Phrase node. */
PqNode* phraseLeaf(PqParser* p, OpCode op, int a, int b) {
  while (a < b && STR_isspace(p->gsv, (unsigned char)p->text[a])) a++;
  while (b > a && STR_isspace(p->gsv, (unsigned char)p->text[b - 1])) b--;
  if (a == b) {
    MSG_message(p->gsv, MC_ERROR, MN_PQ_EMPTY_PHRASE);
    fatal(p, MN_PQ_EMPTY_PHRASE);
  }
  PqNode *phrase = nullptr, *first = nullptr;
  int i = a;
  while (i < b) {
    int s = i;
    while (i < b && !STR_isspace(p->gsv, (unsigned char)p->text[i])) i++;
    PqNode* leaf = leafNode(p, op, s, i - s, nullptr);
    if (!first) {
      first = leaf;
    } else {
      if (!phrase) {
        phrase = newNode(p, PQN_OP, TPOP_PHRASE);
        addChild(p, phrase, first);
      }
      addChild(p, phrase, leaf);
    }
    while (i < b && STR_isspace(p->gsv, (unsigned char)p->text[i])) i++;
  }
  return phrase ? phrase : first;
}

/* The end of a quoted run opened at open (the closing byte's position, or
** the end of text after warning -30611). */
int closeOf(PqParser* p, int open, char q) {
  const char* e = (const char*)std::memchr(p->text + open + 1, q, (size_t)(p->tlen - open - 1));
  if (e) return (int)(e - p->text);
  char qs[2] = {q, 0};
  MSG_message(p->gsv, MC_WARNING, MN_PQ_NO_CLOSE, qs);
  return p->tlen;
}

Tok lexQuoted(PqParser* p, int at, char q, OpCode op) {
  int end = closeOf(p, at, q);
  Tok t;
  t.t = PQT_LEAF;
  t.pos = at;
  t.len = (end < p->tlen ? end + 1 : end) - at;
  t.leaf = phraseLeaf(p, op, at + 1, end);
  p->pos = at + t.len;
  return t;
}

Tok lexBacked(PqParser* p, int at) {
  /* `literal`, a doubled back-quote standing for one */
  int i = at + 1, n = 0;
  bool escaped = false;
  while (i < p->tlen) {
    if (p->text[i] == '`') {
      if (i + 1 < p->tlen && p->text[i + 1] == '`') {
        escaped = true;
        i += 2;
        n++;
        continue;
      }
      break;
    }
    i++;
    n++;
  }
  Tok t;
  t.t = PQT_WORD;
  t.pos = at;
  t.len = (i < p->tlen ? i + 1 : i) - at;
  if (i >= p->tlen) MSG_message(p->gsv, MC_WARNING, MN_PQ_NO_CLOSE, "`");
  if (!escaped) {
    t.word = p->text + at + 1;
  } else {
    char* w = (char*)palloc(p, (size_t)n + 1);
    int k = 0;
    for (int j = at + 1; j < i; j++) {
      w[k++] = p->text[j];
      if (p->text[j] == '`') j++;
    }
    w[k] = 0;
    t.word = w;
  }
  t.wlen = n;
  p->pos = at + t.len;
  return t;
}

Tok opToken(int tok, OpCode code, long arg, int pos, int len) {
  Tok t;
  t.t = tok;
  t.code = code;
  t.arg = arg;
  t.pos = pos;
  t.len = len;
  return t;
}

Tok lexAngle(PqParser* p, int at) {
  int j = at + 1;
  while (j < p->tlen && isIdnc(p, p->text[j])) j++;
  if (j > at + 1 && j < p->tlen && p->text[j] == '>') {
    long arg = 0;
    OpCode code = lookupOp(p, p->text + at + 1, j - at - 1, &arg);
    int tok = code ? tokenOfRow(code & OP_ROW) : 0;
    if (!code && nearPast32Bits(p, p->text + at + 1, j - at - 1)) return lexError(p, at);
    if (!tok) {
      MSG_message(p->gsv, MC_ERROR, MN_PQ_NOT_OPERATOR,
                  std::string(p->text + at + 1, (size_t)(j - at - 1)).c_str());
      p->reported = true;
      return lexError(p, at);
    }
    if (badNear(p, code, arg, p->text + at + 1, j - at - 1)) return lexError(p, at);
    p->pos = j + 1;
    return opToken(tok, code, arg, at, j + 1 - at);
  }
  p->pos = at + 1;
  if (j > at + 1) {
    /* "<word": the word waits for the next call */
    p->held = true;
    p->heldTok = Tok();
    p->heldTok.t = PQT_WORD;
    p->heldTok.pos = at + 1;
    p->heldTok.len = j - at - 1;
    p->heldTok.word = p->text + at + 1;
    p->heldTok.wlen = j - at - 1;
    p->pos = j;
  }
  return opToken(PQT_RELOP, TPOP_LT, 0, at, 1);
}

Tok lexPunct(PqParser* p, int at) {
  char c = p->text[at];
  switch (c) {
    case (char)PQ_PRETOKEN: {
      if (at + 1 >= p->tlen) {
        MSG_message(p->gsv, MC_ERROR, MN_PQ_BAD_PRETOKEN, -1);
        p->reported = true;
        return lexError(p, at);
      }
      uint32_t row = (unsigned char)p->text[at + 1];
      int tok = row < TPOP_ROWS ? tokenOfRow(row) : 0;
      if (!tok) {
        MSG_message(p->gsv, MC_ERROR, MN_PQ_BAD_PRETOKEN, (int)row);
        p->reported = true;
        return lexError(p, at);
      }
      p->pos = at + 2;
      return opToken(tok, row, 0, at, 2);
    }
    case '"':
      return lexQuoted(p, at, c, TPOP_WORD);
    case '\'':
      return lexQuoted(p, at, c, TPOP_STEM);
    case '@':
      return lexQuoted(p, at, c, TPOP_SOUNDEX);
    case '{': {
      int end = closeOf(p, at, '}');
      Tok t;
      t.t = PQT_LEAF;
      t.pos = at;
      t.len = (end < p->tlen ? end + 1 : end) - at;
      int a = at + 1, b = end;
      while (a < b && STR_isspace(p->gsv, (unsigned char)p->text[a])) a++;
      while (b > a && STR_isspace(p->gsv, (unsigned char)p->text[b - 1])) b--;
      if (a == b) {
        MSG_message(p->gsv, MC_ERROR, MN_PQ_EMPTY_PHRASE);
        fatal(p, MN_PQ_EMPTY_PHRASE);
      }
      t.leaf = leafNode(p, TPOP_CARDA, a, b - a, nullptr);
      p->pos = at + t.len;
      return t;
    }
    case '[': {
      int end = closeOf(p, at, ']');
      Tok t;
      t.t = PQT_WEIGHT;
      t.pos = at;
      t.len = (end < p->tlen ? end + 1 : end) - at;
      t.word = p->text + at + 1;
      t.wlen = end - at - 1;
      p->pos = at + t.len;
      return t;
    }
    case '`':
      return lexBacked(p, at);
    case '(':
      p->pos = at + 1;
      return opToken(PQT_LPAREN, 0, 0, at, 1);
    case ')':
      p->pos = at + 1;
      return opToken(PQT_RPAREN, 0, 0, at, 1);
    case ',':
      p->pos = at + 1;
      return opToken(PQT_COMMA, 0, 0, at, 1);
    case '<':
      return lexAngle(p, at);
    default:
      break;
  }
  long arg = 0;
  OpCode code = lookupOp(p, p->text + at, 1, &arg);
  int tok = code ? tokenOfRow(code & OP_ROW) : 0;
  if (!tok) {
    char s[2] = {c, 0};
    MSG_message(p->gsv, MC_ERROR, MN_PQ_BAD_CHAR, s);
    p->reported = true;
    return lexError(p, at);
  }
  p->pos = at + 1;
  return opToken(tok, code, arg, at, 1);
}

/* A plain word at [at, end): an operator, a weight, a ready leaf or a
** word; 0 in t.t when it is a stop word. */
Tok lexWord(PqParser* p, int at, int end) {
  const char* w = p->text + at;
  int n = end - at;
  p->pos = end;
  const PqParserCfg& cfg = p->cfg;
  if (!cfg.freetext && (cfg.autoop || cfg.andornot)) {
    long arg = 0;
    OpCode code = lookupOp(p, w, n, &arg);
    uint32_t row = code & OP_ROW;
    bool take = cfg.autoop || row == TPOP_AND || row == TPOP_OR || code == TPOP_NOT;
    int tok = code && take ? tokenOfRow(row) : 0;
    if (tok && badNear(p, code, arg, w, n)) return lexError(p, at);
    if (tok) return opToken(tok, code, arg, at, n);
    if (!code && cfg.autoop && nearPast32Bits(p, w, n)) return lexError(p, at);
  }
  Tok t;
  t.pos = at;
  t.len = n;
  t.word = w;
  t.wlen = n;
  if ((cfg.defleaf & OP_ROW) == TPOP_CARDA && n <= 4) {
    char buf[8];
    std::memcpy(buf, w, (size_t)n);
    buf[n] = 0;
    if (CRD_is_weight(buf) >= 0) {
      t.t = PQT_WEIGHT;
      return t;
    }
  }
  if (cfg.punctleaf) {
    for (int i = 0; i < n; i++)
      if (!isAlnum(p, w[i])) {
        t.t = PQT_LEAF;
        t.leaf = leafNode(p, TPOP_LEAF, at, n, nullptr);
        return t;
      }
  }
  if (cfg.lexicon && cfg.lexicon(cfg.lexicon_arg, w, n)) {
    t.t = -1; /* a stop word: skipped */
    return t;
  }
  t.t = PQT_WORD;
  return t;
}

int scanWord(PqParser* p, int at) {
  int i = at;
  while (i < p->tlen) {
    char c = p->text[i];
    if (isIdnc(p, c)) {
      i++;
    } else if (c == '\'' && i > at && STR_isalpha(p->gsv, (unsigned char)p->text[i - 1])) {
      i++;
    } else {
      break;
    }
  }
  return i;
}

Tok lexOne(PqParser* p) {
  if (p->held) {
    p->held = false;
    return p->heldTok;
  }
  for (;;) {
    if (p->cfg.freetext) {
      while (p->pos < p->tlen && !isWordByte(p, p->text[p->pos])) p->pos++;
    } else {
      while (p->pos < p->tlen && STR_isspace(p->gsv, (unsigned char)p->text[p->pos])) p->pos++;
    }
    if (p->pos >= p->tlen) return opToken(PQT_END, 0, 0, p->tlen, 0);
    int at = p->pos;
    char c = p->text[at];
    if (!p->cfg.freetext && !isAlnum(p, c) && at + 1 < p->tlen && p->text[at + 1] == '=') {
      if (c == '<') {
        p->pos = at + 2;
        return opToken(PQT_RELOP, TPOP_LE, 0, at, 2);
      }
      if (c == '>') {
        p->pos = at + 2;
        return opToken(PQT_RELOP, TPOP_GE, 0, at, 2);
      }
      if (c == '!') {
        p->pos = at + 2;
        return opToken(PQT_RELOP, TPOP_EQ | OP_NOT, 0, at, 2);
      }
    }
    if (!isIdnc(p, c)) {
      if (p->cfg.freetext) {
        p->pos++;
        continue;
      }
      return lexPunct(p, at);
    }
    int end = scanWord(p, at);
    if (p->cfg.freetext)
      while (end > at && !isWordByte(p, p->text[end - 1])) end--;
    Tok t = lexWord(p, at, end);
    if (t.t >= 0) return t;
  }
}

const Tok& peek(PqParser* p, int k = 0) {
  while (p->nla <= k) p->la[p->nla++] = lexOne(p);
  return p->la[k];
}

Tok take(PqParser* p) {
  peek(p);
  Tok t = p->la[0];
  p->la[0] = p->la[1];
  p->nla--;
  return t;
}

/* ---- grammar ---------------------------------------------------------- */

struct Depth {
  explicit Depth(PqParser* p) : p_(p) {
    if (++p_->depth > PQ_MAX_DEPTH) syntax(p_, peek(p_).pos);
  }
  ~Depth() { p_->depth--; }
  PqParser* p_;
};

PqNode* parseList(PqParser* p);
PqNode* parseExpr(PqParser* p, int level);

void expect(PqParser* p, int tok) {
  if (peek(p).t != tok) syntax(p, peek(p).pos);
  take(p);
}

int levelOf(int tok) {
  switch (tok) {
    case PQT_OR:
    case PQT_ACCRUE:
    case PQT_ANY:
      return 1;
    case PQT_AND:
    case PQT_ALL:
      return 2;
    case PQT_NEAR:
    case PQT_IN:
      return 3;
    case PQT_PARAGRAPH:
      return 4;
    case PQT_SENTENCE:
      return 5;
    case PQT_PHRASE:
      return 6;
    default:
      return 0;
  }
}

bool isPrefixOp(int tok) {
  int l = levelOf(tok);
  return (l && tok != PQT_IN) || tok == PQT_SUM || tok == PQT_PRODUCT;
}

bool startsItem(int tok) { return tok == PQT_WORD || tok == PQT_CARDAOP || tok == PQT_LEAF; }

PqNode* parseItem(PqParser* p) {
  Tok t = take(p);
  if (t.t == PQT_LEAF) return t.leaf;
  if (t.t == PQT_WORD) return leafNode(p, TPOP_LEAF, t.pos, t.wlen, t.word);
  /* carda-op word, or carda-op ( word ) */
  bool paren = peek(p).t == PQT_LPAREN;
  if (paren) take(p);
  Tok w = take(p);
  if (w.t != PQT_WORD) syntax(p, w.pos);
  if (paren) expect(p, PQT_RPAREN);
  PqNode* n = leafNode(p, t.code, w.pos, w.wlen, w.word);
  n->oparg = t.arg;
  return n;
}

PqNode* parseWords(PqParser* p) {
  PqNode* n = parseItem(p);
  while (startsItem(peek(p).t)) n = combine(p, TPOP_PHRS, 0, n, parseItem(p));
  return n;
}

char* joinWords(PqParser* p, const PqNode* n) {
  char* s = PqPhraseToStr(p, n, ' ');
  if (!s) throw PqFail{MN_PQ_NOMEM};
  return s;
}

PqNode* filterNode(PqParser* p, const Tok* field, OpCode rel, const PqNode* words) {
  PqNode* f = newNode(p, PQN_FILTER, rel);
  if (field) {
    f->span = (uint32_t)field->pos << 16 | (uint32_t)field->wlen;
    f->field = pstrndup(p, field->word, field->wlen);
  }
  f->text = joinWords(p, words);
  f->len = (int)std::strlen(f->text);
  return f;
}

PqNode* parseFilterTail(PqParser* p, const Tok* field) {
  Tok rel = take(p);
  if (!startsItem(peek(p).t)) syntax(p, peek(p).pos);
  PqNode* words = parseWords(p);
  return filterNode(p, field, rel.code, words);
}

// (list), or op(list) when op is given: a comma list takes the operator
// (so a unary operator over two operands is seen by the conversion).
PqNode* parseBracketed(PqParser* p, OpCode op, long arg) {
  expect(p, PQT_LPAREN);
  PqNode* list = parseList(p);
  expect(p, PQT_RPAREN);
  PqNode* n = op ? assignOp(p, op, arg, list) : list;
  n->atomic = 1;
  return n;
}

PqNode* parsePrimary(PqParser* p) {
  const Tok& t = peek(p);
  if (t.t == PQT_WORD && peek(p, 1).t == PQT_RELOP) {
    Tok field = take(p);
    return parseFilterTail(p, &field);
  }
  if (startsItem(t.t)) {
    PqNode* words = parseWords(p);
    if (peek(p).t != PQT_THROUGH) return words;
    take(p);
    if (!startsItem(peek(p).t)) syntax(p, peek(p).pos);
    PqNode* upper = parseWords(p);
    PqNode* ge = filterNode(p, nullptr, TPOP_GE, words);
    PqNode* le = filterNode(p, nullptr, TPOP_LE, upper);
    return combine(p, TPOP_AND, 0, ge, le);
  }
  if (t.t == PQT_RELOP) return parseFilterTail(p, nullptr);
  if (t.t == PQT_FIELD) {
    take(p);
    expect(p, PQT_LPAREN);
    if (peek(p).t != PQT_WORD || peek(p, 1).t != PQT_RELOP) syntax(p, peek(p).pos);
    Tok field = take(p);
    PqNode* f = parseFilterTail(p, &field);
    expect(p, PQT_RPAREN);
    f->atomic = 1;
    return f;
  }
  if (isPrefixOp(t.t)) {
    Tok op = take(p);
    return parseBracketed(p, op.code, op.arg);
  }
  if (t.t == PQT_COMPLEMENT || t.t == PQT_YESNO) {
    Tok op = take(p);
    return parseBracketed(p, op.code, op.arg);
  }
  if (t.t == PQT_LPAREN) return parseBracketed(p, 0, 0);
  syntax(p, t.pos);
}

void setWeight(PqParser* p, PqNode* n, const Tok& w) {
  char buf[8];
  int v = -1;
  if (w.wlen <= 4) {
    std::memcpy(buf, w.word, (size_t)w.wlen);
    buf[w.wlen] = 0;
    // A printed query gives every weight as three digits, 0 as "000",
    // which the weight rules alone do not read: its own form reads back.
    v = std::strcmp(buf, "000") == 0 ? 0 : CRD_is_weight(buf);
  }
  if (v < 0) {
    MSG_message(p->gsv, MC_WARNING, MN_PQ_BAD_WEIGHT, std::string(w.word, (size_t)w.wlen).c_str());
    return;
  }
  if (n->weight != PQ_NO_WEIGHT)
    MSG_message(p->gsv, MC_WARNING, MN_PQ_TWO_WEIGHTS, v, (int)n->weight);
  n->weight = (int16_t)v;
}

void setOparg(PqParser* p, PqNode* n, const Tok& w) {
  std::string s(w.word, (size_t)w.wlen);
  bool digits = !s.empty() && s.size() < 10;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    MSG_message(p->gsv, MC_WARNING, MN_PQ_BAD_OPARG, s.c_str());
    return;
  }
  if (n->nargs++) {
    MSG_message(p->gsv, MC_WARNING, MN_PQ_TWO_OPARGS, s.c_str());
    return;
  }
  long arg = std::atol(s.c_str());
  if (badNear(p, n->op, arg, s.c_str(), (int)s.size())) syntax(p, w.pos);
  n->oparg = arg;
}

/* Prefix forms; *prefixed tells the caller the result was one. */
PqNode* parseUnary(PqParser* p, bool* prefixed) {
  int t = peek(p).t;
  if (t == PQT_NOT || t == PQT_WEIGHT || t == PQT_CASE || t == PQT_MANY || t == PQT_ORDER) {
    Depth d(p);
    Tok op = take(p);
    bool inner = false;
    PqNode* n = parseUnary(p, &inner);
    if (t == PQT_NOT) {
      n->negate ^= 1;
      n->atomic = 1;
    } else if (t == PQT_WEIGHT) {
      setWeight(p, n, op);
      n->atomic = 1;
    } else if (t == PQT_CASE) {
      n->cas = 1;
    } else if (t == PQT_MANY) {
      n->many = 1;
    } else {
      n->order = 1;
    }
    *prefixed = true;
    return n;
  }
  *prefixed = false;
  return parsePrimary(p);
}

/* Level 7: infix Not and postfix [argument]. */
PqNode* parseNotLevel(PqParser* p) {
  bool closed = false;
  PqNode* left = parseUnary(p, &closed);
  for (;;) {
    int t = peek(p).t;
    if (t != PQT_NOT && t != PQT_WEIGHT) return left;
    if (closed) syntax(p, peek(p).pos);
    Tok op = take(p);
    if (t == PQT_WEIGHT) {
      setOparg(p, left, op);
      continue;
    }
    bool rightPrefixed = false;
    PqNode* right = parseUnary(p, &rightPrefixed);
    right->negate ^= 1;
    left = combine(p, TPOP_AND, 0, left, right);
    closed = true;
  }
}

PqNode* parseZones(PqParser* p) {
  if (peek(p).t == PQT_WORD) {
    Tok w = take(p);
    PqNode* z = leafNode(p, TPOP_LEAF, w.pos, w.wlen, w.word);
    z->atomic = 1;
    return z;
  }
  expect(p, PQT_LPAREN);
  /* zone-list: word (',' word)*, built right to left as _Comb(rest, leaf) */
  PqNode* list = nullptr;
  for (;;) {
    Tok w = take(p);
    if (w.t != PQT_WORD) syntax(p, w.pos);
    PqNode* z = leafNode(p, TPOP_LEAF, w.pos, w.wlen, w.word);
    list = list ? combine(p, TPOP_COMB, 0, list, z) : z;
    if (peek(p).t != PQT_COMMA) break;
    take(p);
  }
  expect(p, PQT_RPAREN);
  list->atomic = 1;
  return list;
}

/* Levels 1-6 by precedence climbing, left-associative. */
PqNode* parseExpr(PqParser* p, int minLevel) {
  PqNode* left = parseNotLevel(p);
  for (;;) {
    int level = levelOf(peek(p).t);
    if (!level || level < minLevel) return left;
    Tok op = take(p);
    if (op.t == PQT_IN) {
      PqNode* zones = parseZones(p);
      PqNode* n = newNode(p, PQN_OP, op.code);
      addChild(p, n, zones);
      addChild(p, n, left);
      n->atomic = 1;
      left = n;
      continue;
    }
    PqNode* right = parseExpr(p, level + 1);
    left = combine(p, op.code, op.arg, left, right);
  }
}

PqNode* parseList(PqParser* p) {
  Depth d(p);
  PqNode* list = nullptr;
  for (;;) {
    int t = peek(p).t;
    if (t == PQT_COMMA) {
      take(p);
      continue;
    }
    if (t == PQT_RPAREN || t == PQT_END || t == PQT_LEXERR) break;
    PqNode* e = parseExpr(p, 1);
    list = list ? combine(p, TPOP_COMB, 0, list, e) : e;
    t = peek(p).t;
    if (t != PQT_COMMA && t != PQT_RPAREN && t != PQT_END) syntax(p, peek(p).pos);
  }
  if (peek(p).t == PQT_LEXERR) syntax(p, peek(p).pos);
  if (!list) syntax(p, peek(p).pos);
  return list;
}

void resetText(PqParser* p, const char* text, int len) {
  HEAP_free_color(p->gsv, p->heap, kParseColour);
  p->cur = nullptr;
  p->left = 0;
  p->nextChunk = 0;
  p->text = nullptr;
  p->root = nullptr;
  p->held = false;
  p->nla = 0;
  p->pos = 0;
  p->depth = 0;
  p->errpos = 0;
  p->reported = false;
  p->text = pstrndup(p, text, len);
  p->tlen = len;
}

}  // namespace

int PqCreate(_GsvRec* gsv, PqParser** out) {
  *out = nullptr;
  PqParser* p = new (std::nothrow) PqParser;
  if (p) p->heap = HEAP_create(gsv, 16, 16, "PqParse");
  if (!p || !p->heap) {
    delete p;
    return MSG_message(gsv, MC_ERROR, MN_PQ_NOMEM), MSG_FAIL;
  }
  p->gsv = gsv;
  *out = p;
  return 0;
}

void PqDestroy(_GsvRec* gsv, PqParser* pq) {
  if (!pq) return;
  HEAP_destroy(gsv, pq->heap);
  delete pq;
}

int PqParse(_GsvRec* gsv, PqParser* p, const PqParserCfg* cfg, const char* text) {
  if (!p || !text) return MSG_FAIL;
  p->gsv = gsv;
  if (cfg) p->cfg = *cfg;
  int len = (int)strnlen(text, (size_t)PQ_MAX_TEXT);
  try {
    if (len >= PQ_MAX_TEXT) {
      /* spans hold 16-bit positions: a longer text would read wrong words */
      p->root = nullptr;
      p->errpos = PQ_MAX_TEXT;
      throw PqFail{MN_PQ_SYNTAX};
    }
    resetText(p, text, len);
    PqNode* root = parseList(p);
    if (peek(p).t != PQT_END) syntax(p, peek(p).pos);
    p->root = root;
    return 0;
  } catch (const PqFail& f) {
    p->root = nullptr;
    if (!p->reported || f.code == MN_PQ_SYNTAX) {
      MSG_message(gsv, MC_ERROR, MN_PQ_SYNTAX, std::string(text, strnlen(text, 80)).c_str(),
                  p->errpos);
    }
    return MSG_FAIL;
  }
}

PqNode* PqRoot(PqParser* pq) { return pq ? pq->root : nullptr; }
const char* PqText(PqParser* pq) { return pq && pq->text ? pq->text : ""; }
const PqParserCfg* PqCfg(PqParser* pq) { return &pq->cfg; }
int PqGetErrorPos(PqParser* pq) { return pq ? pq->errpos : 0; }

int PqIsIdnc(_GsvRec* gsv, int c) {
  c = (unsigned char)c;
  if (!c) return 0;
  return STR_isalnum(gsv, c) || c >= 0x80 || std::strchr("-_./*?$:", c) != nullptr;
}

namespace {

void joinInto(const PqNode* n, char sep, std::string& out) {
  if (n->kind == PQN_LEAF) {
    if (!out.empty()) out += sep;
    out.append(n->text, (size_t)n->len);
    return;
  }
  if (n->kind == PQN_FILTER) {
    if (!out.empty()) out += sep;
    out += n->text;
    return;
  }
  for (int i = 0; i < n->nkids; i++) joinInto(n->kids[i], sep, out);
}

}  // namespace

char* PqPhraseToStr(PqParser* p, const PqNode* node, char sep) {
  std::string s;
  joinInto(node, sep, s);
  void* m = HEAP_alloc_huge(p->gsv, p->heap, s.size() + 1, kParseColour);
  if (!m) return nullptr;
  std::memcpy(m, s.c_str(), s.size() + 1);
  return (char*)m;
}

char* PqIdnToStr(PqParser* p, uint32_t span) {
  int pos = (int)(span >> 16), len = (int)(span & 0xFFFF);
  if (pos + len > p->tlen) return nullptr;
  void* m = HEAP_alloc_huge(p->gsv, p->heap, (size_t)len + 1, kParseColour);
  if (!m) return nullptr;
  std::memcpy(m, p->text + pos, (size_t)len);
  ((char*)m)[len] = 0;
  return (char*)m;
}

void* PqAlloc(PqParser* p, size_t size) {
  if (!p) return nullptr;
  void* m = HEAP_alloc_huge(p->gsv, p->heap, size ? size : 1, kParseColour);
  if (!m) MSG_message(p->gsv, MC_ERROR, MN_PQ_NOMEM);
  return m;
}

void* PqRealloc(PqParser* p, void* block, size_t size) {
  if (!p) return nullptr;
  if (!block) return PqAlloc(p, size);
  void* m = HEAP_realloc_huge(p->gsv, p->heap, block, size ? size : 1, kParseColour);
  if (!m) MSG_message(p->gsv, MC_ERROR, MN_PQ_NOMEM);
  return m;
}

char* PqStrcpy(PqParser* p, const char* text) {
  if (!p || !text) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* m = static_cast<char*>(PqAlloc(p, n));
  if (m) std::memcpy(m, text, n);
  return m;
}

int PqFree(PqParser* p, void* block) {
  if (!p || !block) return 0;
  return HEAP_free_huge(p->gsv, p->heap, block) < 0 ? MSG_FAIL : 0;
}

int PqLexAll(_GsvRec* gsv, PqParser* p, const PqParserCfg* cfg, const char* text, PqTokenFn fn,
             void* arg) {
  if (!p || !text) return MSG_FAIL;
  p->gsv = gsv;
  if (cfg) p->cfg = *cfg;
  int len = (int)strnlen(text, (size_t)PQ_MAX_TEXT);
  if (len >= PQ_MAX_TEXT) return MSG_FAIL;
  try {
    resetText(p, text, len);
    for (;;) {
      Tok t = take(p);
      if (t.t == PQT_END) return 0;
      if (t.t == PQT_LEXERR) return MSG_FAIL;
      PqTokenInfo info{t.t, t.code, t.arg, t.pos, t.len, t.word, t.wlen};
      if (t.t == PQT_LEAF && t.leaf && t.leaf->kind == PQN_LEAF && t.leaf->nkids == 0) {
        info.word = t.leaf->text;
        info.wordlen = t.leaf->len;
      }
      if (fn(arg, &info)) return 0;
    }
  } catch (const PqFail&) {
    return MSG_FAIL;
  }
}
