// Highlighting: word positions, the highlight word table, the highlight
// stream's tokens per paragraph, and the display pipeline of highlight
// stream and format stream (chunks, stretches with their offsets, layout
// positions, long highlighted words).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/config/comp.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/dstr.h"
#include "engine/index/dstrfmt.h"
#include "engine/query/crd.h"
#include "engine/query/hl.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tpop.h"
#include "tests/support/support.h"

namespace {

// A stream of given tokens: (kind, text). Word records (308) carry the
// text in a record; 320 carries the CompPos of the item.
struct TokSource final : Dstr {
  // The stream reads these by index and hands out pointers into the strings, so fill the vector
  // before the run and leave it alone until the chain is done.
  std::vector<std::pair<int, std::string>> items;
  std::vector<CompPos> pos;  // for 320 items, in order
  // Two read positions: `at` moves with each token, `pos_at` with position tokens alone. src_init
  // sets both back to the start.
  size_t at = 0, pos_at = 0;
  // One record serves all word records of the stream. The next word record overwrites it, so a
  // reader has to take what it needs before asking for another token.
  DstrWordRec rec{};
};

// Token source of the chain: returns the kind and leaves the payload in `value`. Past the last
// item it keeps returning DSTR_EOF without moving on.
int src_getc(_GsvRec*, Dstr* s) {
  auto* t = static_cast<TokSource*>(s);
  if (t->at >= t->items.size()) return DSTR_EOF;
  auto& [k, text] = t->items[t->at++];
  if (k == DSTR_TOK_POS) {
    // The item's own text is ignored here. `pos` must hold at least as many entries as there are
    // position items, since nothing checks `pos_at` against its size.
    t->value = &t->pos[t->pos_at++];
  } else if (k == DSTR_TOK_WORDREC) {
    t->rec = {const_cast<char*>(text.c_str()), 0, 0, 0};
    t->value = &t->rec;
  } else {
    t->value = const_cast<char*>(text.c_str());
  }
  return k;
}

int src_init(_GsvRec*, Dstr* s, const DstrDocRef*) {
  auto* t = static_cast<TokSource*>(s);
  t->at = t->pos_at = 0;
  return 0;
}

// Tokens of a text: words, blanks, "." as EOS and "|" as a paragraph end.
TokSource* Tokens(const std::string& text) {
  // Example: "cat dog.|the" becomes word cat, white, word dog, sentence end, paragraph end, word
  // the. The caller gets a heap object, which Run puts at the bottom of its chain.
  auto* t = new TokSource;
  t->getc = src_getc;
  t->init = src_init;
  std::string w;
  auto flush = [&] {
    // The empty check matters where separators meet, as in ".|": without it an empty word token
    // would come between the sentence end and the paragraph end and take a word position.
    if (!w.empty()) t->items.push_back({DSTR_TOK_WORD, w});
    w.clear();
  };
  for (char c : text) {
    if (c == ' ') {
      flush();
      t->items.push_back({DSTR_TOK_WHITE, " "});
    } else if (c == '.') {
      flush();
      t->items.push_back({DSTR_TOK_EOS, "."});
    } else if (c == '|') {
      flush();
      t->items.push_back({DSTR_TOK_PARA, "\n\n"});
    } else {
      w += c;
    }
  }
  // A text need not end in a separator, so the last word is still held when the loop is over.
  flush();
  return t;
}

// A copy of one token, taken while the stream still holds its payload, so that a test can look at
// the whole output after the chain is gone.
struct Item {
  int kind;
  intptr_t value;  // 310: the hit
  // Filled for chunks, stretches and tokens whose value is a plain string. It stays empty for
  // hits, set tokens and word records, whose values are not strings.
  std::string text;
  long offset = -1;  // 313
};

// Fixture that parses a query, puts a highlight stream over a token source and, on request, a
// format stream over that. Tests of the raw tokens call Run without `fmt`; display tests pass
// true.
class Hl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
    cfg.autoop = 1;
    cfg.autowild = 1;
    // A bare word in a query becomes a plain word term, not a stem term. Tests that expect "cat"
    // to leave "cats" alone depend on this.
    cfg.defleaf = TPOP_WORD;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
  }
  CrdTopHandle Query(const char* q) {
    CrdTopHandle h = 0;
    // EXPECT does not leave the function, so a query that fails to parse is reported here and the
    // handle comes back as 0.
    EXPECT_EQ(PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    return h;
  }
  // Runs the chain (source -> highlight [-> format]) and collects its items.
  std::vector<Item> Run(TokSource* src, const char* q, bool fmt = false, int max = 4096,
                        int flat = 0, int markup = 0) {
    // Builds the chain from the bottom up, starts it, and drains it into copies. The source must
    // be new for each call, because the chain it joins is destroyed before Run returns.
    Dstr* hl = nullptr;
    EXPECT_EQ(DstrHlCreate(gsv, &hl, flat, nullptr, Query(q)), 0) << k.log.Text();
    hl->input = src;
    Dstr* top = hl;
    // The format stream replaces `top` but reads from `hl`, so the highlight stream stays linked
    // below it. Without `fmt` the highlight stream itself is read and its hits and sets become
    // visible.
    if (fmt) {
      DstrFmtOptions o;
      o.max_size = max;
      o.markup = markup;
      EXPECT_EQ(DstrFmtCreate(gsv, &top, &o), 0);
      top->input = hl;
    }
    // Initialisation comes after all inputs are linked and before the first token is read.
    EXPECT_EQ(DSTR_init(gsv, top, nullptr), 0);
    std::vector<Item> out;
    for (int c; (c = DSTR_getc(gsv, top)) != DSTR_EOF;) {
      EXPECT_NE(c, DSTR_ERR) << k.log.Text();
      // The expectation above does not stop the loop, and an error is not DSTR_EOF, so without
      // this break a failing stream could be read endlessly.
      if (c == DSTR_ERR) break;
      // For a hit the value is the number itself. For kinds with a pointer payload this number is
      // just an address and says nothing about the token.
      Item it{c, reinterpret_cast<intptr_t>(top->value), ""};
      if (c == DSTR_TOK_CHUNK) {
        auto* ch = static_cast<DstrChunk*>(top->value);
        // Chunk text is copied by its length, not up to a terminator, and before the next read can
        // change the buffer.
        it.text.assign(ch->text, size_t(ch->len));
      } else if (c == DSTR_TOK_STRETCH) {
        auto* st = static_cast<DstrStretch*>(top->value);
        it.text.assign(st->text, size_t(st->len));
        it.offset = long(st->offset);
      } else if (c > 255 && c != DSTR_TOK_HLHIT && c != DSTR_TOK_HLSET && top->value &&
                 c != DSTR_TOK_WORDREC) {
        it.text = static_cast<const char*>(top->value);
      }
      out.push_back(it);
    }
    // Given the top of the chain, not its parts. The items in `out` hold their own text and stay
    // usable afterwards.
    DSTR_destroy(gsv, top);
    return out;
  }
  // While `any` is true the value is ignored. A count of hit tokens then includes the -1 that
  // closes each paragraph, which is why callers subtract one per paragraph.
  static long Count(const std::vector<Item>& v, int kind, intptr_t value = 0, bool any = true) {
    long n = 0;
    for (const Item& i : v) n += i.kind == kind && (any || i.value == value);
    return n;
  }
  // The text a reader of the format stream sees, and its stretches.
  static std::string Text(const std::vector<Item>& v) {
    std::string s;
    for (const Item& i : v) s += i.text;
    return s;
  }
  // Declared before `gsv`, which is initialised from it; members are initialised in order of
  // declaration.
  zeltest::Kernel k{ZelQueryPackages};
  _GsvRec* gsv = k.gsv;
  PqParserCfg cfg{};
};

// A position packs paragraph, sentence and word as paragraph << 16 | sentence << 8 | word. Word
// and sentence have eight bits each, so a full count has to carry into the next field and report
// the break.
TEST(FwPos, WordsSentencesAndParagraphsAsTheIndexCountsThem) {
  FwPos p;
  FwPosInit(&p, 0);
  for (int i = 0; i < 255; i++) EXPECT_EQ(FwPosBump(&p, DSTR_TOK_WORD), 0);
  EXPECT_EQ(FwPosValue(&p), 255u);
  EXPECT_EQ(FwPosBump(&p, DSTR_TOK_WORD), FWPOS_SENT_BREAK) << "the 256th word ends the sentence";
  EXPECT_EQ(FwPosValue(&p), 1u << 8) << "the 257th word starts sentence 1";
  // An explicit paragraph end returns 0, not a break code: breaks report limits reached by
  // counting. From sentence 1 it goes to paragraph 1 with sentence and word back at 0, which is
  // 65536.
  EXPECT_EQ(FwPosBump(&p, DSTR_TOK_PARA), 0);
  EXPECT_EQ(FwPosValue(&p), 1u << 16);
  // Sentence ends count even with no words between them. 255 of them reach sentence 255 and the
  // next one carries into paragraph 2, value 131072.
  for (int i = 0; i < 255; i++) EXPECT_EQ(FwPosBump(&p, DSTR_TOK_EOS), 0);
  EXPECT_EQ(FwPosBump(&p, DSTR_TOK_EOS), FWPOS_PARA_BREAK);
  EXPECT_EQ(FwPosValue(&p), 2u << 16);

  // Traced: start 1, word 2, sentence end 3, word 4, and the paragraph end adds two to give 6.
  FwPosInit(&p, 1);  // flat: words and sentence ends take a number each
  EXPECT_EQ(FwPosValue(&p), 1u);
  FwPosBump(&p, DSTR_TOK_WORD);
  FwPosBump(&p, DSTR_TOK_EOS);
  EXPECT_EQ(FwPosValue(&p), 3u);
  FwPosBump(&p, DSTR_TOK_WORD);
  FwPosBump(&p, DSTR_TOK_PARA);  // closes the open sentence too
  EXPECT_EQ(FwPosValue(&p), 6u);
}

// Feeds the same tokens to both counters and compares return code and position after each one, so
// a failure names the first token where they part.
TEST(FwPos, TheInlineWordCountAgreesWithTheFullOne) {
  const int kinds[] = {DSTR_TOK_WORD, DSTR_TOK_WORDREC, DSTR_TOK_HLWORD, DSTR_TOK_EOS,
                       DSTR_TOK_PARA, DSTR_TOK_WHITE};
  for (int flat : {0, 1}) {
    FwPos full, quick;
    FwPosInit(&full, flat);
    FwPosInit(&quick, flat);
    // A fixed seed gives the same token sequence in each run. The unsigned multiplication wraps,
    // which is well defined.
    uint32_t r = 7;
    for (int i = 0; i < 200000; i++) {
      r = r * 1103515245u + 12345u;
      // long runs of words cross the 256-word and 256-sentence limits
      int kind = (r >> 16) % 100 < 97 ? DSTR_TOK_WORD : kinds[(r >> 8) % 6];
      ASSERT_EQ(FwPosBumpQuick(&quick, kind), FwPosBump(&full, kind)) << i;
      ASSERT_EQ(FwPosValue(&quick), FwPosValue(&full)) << i;
    }
    // The running totals are not part of the position value, so they need a comparison of their
    // own.
    EXPECT_EQ(quick.words, full.words);
    EXPECT_EQ(quick.paras, full.paras);
  }
}

TEST_F(Hl, TableMatchesWordsStemsSoundAlikesAndWildcards) {
  HLtab* t = nullptr;
  ASSERT_EQ(HLtab_create(gsv, &t), 0);
  char a[64], b[64];
  // The stem and soundex facts that the cases below rest on are asserted first. If the language
  // data changes, the test fails here and not with a puzzling match count.
  STR_stemcpy(gsv, a, "connected", 64);
  STR_stemcpy(gsv, b, "connecting", 64);
  ASSERT_STREQ(a, b) << "the stemmer puts both words on one stem";
  const StrCharset* cs = STR_cs(gsv);
  ASSERT_TRUE(cs->soundex);
  ASSERT_EQ(cs->soundex(gsv, "Robert"), cs->soundex(gsv, "Rupert"));
  ASSERT_EQ(HLtab_insert(gsv, t, "Cat", TPOP_WORD, 0), 0);
  // OP_CASE makes this entry match "Dog" but not "DOG", while "Cat" above matches in any case.
  ASSERT_EQ(HLtab_insert(gsv, t, "Dog", TPOP_WORD | OP_CASE, 0), 0);
  ASSERT_EQ(HLtab_insert(gsv, t, "connected", TPOP_STEM, 0), 0);
  ASSERT_EQ(HLtab_insert(gsv, t, "Robert", TPOP_SOUNDEX, 0), 0);
  ASSERT_EQ(HLtab_insert(gsv, t, "ze*", TPOP_WILDCARD, 0), 0);
  ASSERT_EQ(HLtab_insert(gsv, t, "Cat", TPOP_WORD, 0), 0);  // no second entry
  struct Case {
    const char* word;
    int matches;
  } cases[] = {{"CAT", 1},     {"cats", 0},   {"Dog", 1},   {"DOG", 0},   {"connecting", 1},
               {"connect", 1}, {"Rupert", 1}, {"zebra", 1}, {"ZEBRA", 1}, {"house", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(HLtab_doword(gsv, t, c.word, uint32_t(std::strlen(c.word))), c.matches) << c.word;
  // Five different entries were inserted, as the second "Cat" adds none, yet the count after the
  // lookups is 7. It is therefore not simply the number of patterns inserted, and it depends on
  // being read at this point.
  EXPECT_EQ(HLtab_count(t), 7u);
  // With these arguments the entries survive the call: "DOG" now finds the exact-case entry, and
  // the stem lookup below still succeeds.
  HLtab_clear(gsv, t, 1, 1);  // fold case: an exact-case entry matches any case
  EXPECT_EQ(HLtab_doword(gsv, t, "DOG", 3), 1);
  EXPECT_NE(HLtab_find(gsv, t, "connecting", HL_STEM, 0), nullptr);
  EXPECT_EQ(HLtab_find(gsv, t, "Cat", HL_WORD, 7), nullptr) << "another handle";
  HLtab_destroy(gsv, t);
}

TEST_F(Hl, OneWordGivesAHighlightPerOccurrenceAndHitsAtEachParagraphEnd) {
  auto out = Run(Tokens("cat dog.|the cat sat|cat cat"), "cat");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].kind, DSTR_TOK_HLSET);
  EXPECT_EQ(Count(out, DSTR_TOK_HLWORD), 4);
  EXPECT_EQ(Count(out, DSTR_TOK_WORD), 3) << "dog, the, sat pass unchanged";
  // Per paragraph: its hits, then -1.
  std::vector<std::vector<intptr_t>> paras(1);
  // Each -1 closes one list and opens the next, so three paragraphs leave four lists with the last
  // one empty. The third paragraph has no "|" after it and still gets its end mark.
  for (const Item& i : out) {
    if (i.kind != DSTR_TOK_HLHIT) continue;
    if (i.value == -1)
      paras.emplace_back();
    else
      paras.back().push_back(i.value);
  }
  ASSERT_EQ(paras.size(), 4u);
  EXPECT_TRUE(paras[3].empty());
  // A hit packs the word position above the low 16 bits and the word length in them: 0 << 16 | 3
  // is 3.
  EXPECT_EQ(paras[0], (std::vector<intptr_t>{3})) << "position 0, length 3";
  EXPECT_EQ(paras[1].size(), 1u);
  EXPECT_EQ(paras[2].size(), 2u);
  // The hits of a paragraph come before its end mark.
  size_t para1 = 0;
  while (out[para1].kind != DSTR_TOK_PARA) para1++;
  EXPECT_EQ(out[para1 - 1].kind, DSTR_TOK_HLHIT);
  EXPECT_EQ(out[para1 - 1].value, -1);
}

TEST_F(Hl, WordsMatchInAnyCaseAndOnlyWhole) {
  auto out = Run(Tokens("Cat CAT cAt cats bat ca"), "cat");
  EXPECT_EQ(Count(out, DSTR_TOK_HLWORD), 3);
  EXPECT_EQ(Count(out, DSTR_TOK_WORD), 3) << "cats, bat, ca pass unchanged";
}

TEST_F(Hl, StemAndSoundAlikeQueriesMarkTheirInflections) {
  auto out = Run(Tokens("connecting connected connection robert rupert house"),
                 "Stem connect Or Soundex rupert");
  EXPECT_EQ(Count(out, DSTR_TOK_HLWORD), 5) << k.log.Text();
  // The text is one paragraph, so one hit token is its end mark and the other five belong to the
  // words.
  EXPECT_EQ(Count(out, DSTR_TOK_HLHIT) - 1, 5);
}

TEST_F(Hl, The257thWordStartsANewSentence) {
  std::string text;
  // The filler has no sentence end, so 256 words use up sentence 0 by count alone. None of w0 to
  // w9 can match "zz".
  for (int i = 0; i < 256; i++) text += "w" + std::to_string(i % 10) + " ";
  text += "zz";
  auto out = Run(Tokens(text), "zz");
  std::vector<intptr_t> hits;
  for (const Item& i : out)
    if (i.kind == DSTR_TOK_HLHIT && i.value != -1) hits.push_back(i.value);
  // sentence 1, word 0; length 2.
  EXPECT_EQ(hits, (std::vector<intptr_t>{intptr_t(uint32_t(1u << 8) << 16 | 2u)}));
}

TEST_F(Hl, PositionalQueriesMarkOnlyTheMatchingPlaces) {
  // Phrase: only "a b" together; Paragraph: both words in one paragraph.
  auto out = Run(Tokens("b a b x a|a x b"), "\"a b\"");
  EXPECT_EQ(Count(out, DSTR_TOK_HLHIT) - 2, 2) << "a and b of the one phrase";
  out = Run(Tokens("a x|b y|a b"), "a Paragraph b");
  std::vector<long> per;
  long n = 0;
  for (const Item& i : out)
    if (i.kind == DSTR_TOK_HLHIT) {
      if (i.value == -1)
        per.push_back(n), n = 0;
      else
        n++;
    }
  // The first two paragraphs hold one of the words each, so they close with no hits. The third
  // holds both and gets two.
  EXPECT_EQ(per, (std::vector<long>{0, 0, 2}));
}

TEST_F(Hl, PastTheParagraphLimitTheRestPassesUnchanged) {
  auto* src = new TokSource;
  src->getc = src_getc;
  src->init = src_init;
  // One word per paragraph keeps the sums simple. Paragraph numbers start at bit 16 of a 32-bit
  // position, which leaves room for 0 to 65535, so four of these 65540 paragraphs lie past the
  // limit.
  for (uint32_t i = 0; i < 65540; i++) {
    src->items.push_back({DSTR_TOK_WORD, "cat"});
    src->items.push_back({DSTR_TOK_PARA, "\n"});
  }
  auto out = Run(src, "cat");
  EXPECT_EQ(Count(out, DSTR_TOK_HLWORD), 65536);
  EXPECT_EQ(Count(out, DSTR_TOK_WORD), 4) << "words after the limit are not highlighted";
  EXPECT_EQ(Count(out, DSTR_TOK_PARA), 65540) << "nothing of the document is lost";
  EXPECT_TRUE(k.log.Saw(MN_HL_TOO_MANY_PARAS));
}

// ---- display pipeline: highlight stream and format stream ----

TEST_F(Hl, AWordThatFillsItsParagraphIsHighlightedWhereItStands) {
  // 65536 words without a sentence end fill a paragraph (256 sentences of
  // 256 words): the last one ends it, and the paragraph's hits follow the
  // word. Its stretch must still be found, as a word record's too.
  for (int kind : {DSTR_TOK_WORD, DSTR_TOK_WORDREC}) {
    SCOPED_TRACE(kind);
    auto* src = new TokSource;
    src->getc = src_getc;
    src->init = src_init;
    std::string text;
    std::vector<long> at;
    for (uint32_t i = 0; i <= 65536; i++) {
      // The three marked words are the first of the paragraph, the one that fills it, and the
      // first of the next paragraph.
      bool cat = i == 0 || i == 65535 || i == 65536;
      // The offset is noted before the word is appended. Four bytes for "cat " and 65534 times two
      // for "w " put the second at 131072 and the third at 131076.
      if (cat) at.push_back(long(text.size()));
      // Just the word that fills the paragraph takes the kind under test; the rest are ordinary
      // words.
      src->items.push_back({i == 65535 ? kind : DSTR_TOK_WORD, cat ? "cat" : "w"});
      src->items.push_back({DSTR_TOK_WHITE, " "});
      text += cat ? "cat " : "w ";
    }
    auto out = Run(src, "cat", true);
    EXPECT_EQ(Text(out), text);
    std::vector<long> got;
    for (const Item& i : out)
      if (i.kind == DSTR_TOK_STRETCH) {
        got.push_back(i.offset);
        EXPECT_EQ(i.text, "cat");
      }
    EXPECT_EQ(got, at);
  }
}

TEST_F(Hl, HighlightedFirstWordIsAStretchAtOffsetZero) {
  auto out = Run(Tokens("cat dog cat"), "cat", true);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].kind, DSTR_TOK_STRETCH) << "no empty chunk before it";
  EXPECT_EQ(out[0].text, "cat");
  EXPECT_EQ(out[0].offset, 0);
  EXPECT_EQ(Text(out), "cat dog cat");
  ASSERT_EQ(Count(out, DSTR_TOK_STRETCH), 2);
  // The output is stretch "cat", chunk " dog ", stretch "cat", so item 2 is the second stretch,
  // after 3 + 5 bytes.
  EXPECT_EQ(out[2].offset, 8);
  for (const Item& i : out) EXPECT_TRUE(i.kind == DSTR_TOK_CHUNK || i.kind == DSTR_TOK_STRETCH);
}

TEST_F(Hl, LongTextComesOutInChunksBelowTheMaximum) {
  std::string text;
  while (text.size() < 10000) text += "abcdefghi ";
  // Cutting the final blank makes the text end in a word. With chunks of at most 4095 bytes, two
  // hold 8190, so 9999 bytes need at least three.
  auto out = Run(Tokens(text.substr(0, 9999)), "nothing", true, 4096);
  EXPECT_EQ(Text(out), text.substr(0, 9999));
  EXPECT_GE(out.size(), 3u);
  for (const Item& i : out) {
    EXPECT_EQ(i.kind, DSTR_TOK_CHUNK);
    EXPECT_LE(i.text.size(), 4095u);
  }
  auto small = Run(Tokens("short text"), "nothing", true);
  ASSERT_EQ(small.size(), 1u) << "a short text is one chunk";
  EXPECT_EQ(small[0].text, "short text");
}

TEST_F(Hl, TokensOfEveryLengthFillTheChunksInOrder) {
  // Before a token joins the text held, the text is delivered in chunks
  // of max - 1 bytes when the token would bring it to max bytes.
  auto expected = [](const std::vector<std::string>& tokens, size_t max) {
    std::vector<std::string> out;
    std::string held;
    auto flush = [&] {
      // More than one piece results when a single token is longer than a chunk. With max 100, a
      // held token of 1000 bytes gives ten pieces of 99 and one of 10.
      for (size_t p = 0; p < held.size(); p += max - 1) out.push_back(held.substr(p, max - 1));
      held.clear();
    };
    for (const std::string& t : tokens) {
      // An empty buffer is not flushed, so an oversized token is first held whole and cut up
      // later. With max 33, a held 32-byte word is delivered before the blank, since 32 + 1
      // reaches 33.
      if (!held.empty() && held.size() + t.size() >= max) flush();
      held += t;
    }
    flush();
    return out;
  };
  std::vector<std::string> tokens;
  for (size_t len : {1, 5, 30, 31, 32, 33, 64, 100, 1000, 2, 31, 32}) {
    // Neighbouring lengths get different letters, so bytes delivered in the wrong order show up in
    // the comparison.
    tokens.push_back(std::string(len, char('a' + len % 26)));
    tokens.push_back(" ");
  }
  // Max 2 forces chunks of one byte. The values 32 to 34 lie around the tokens of 30 to 33 bytes,
  // where an error of one in the limit would show.
  for (int max : {2, 3, 32, 33, 34, 100, 4096}) {
    auto* src = new TokSource;
    src->getc = src_getc;
    src->init = src_init;
    for (size_t i = 0; i < tokens.size(); i++)
      src->items.push_back({i % 2 ? DSTR_TOK_WHITE : DSTR_TOK_WORD, tokens[i]});
    std::vector<std::string> got;
    for (const Item& i : Run(src, "nothing", true, max)) {
      EXPECT_EQ(i.kind, DSTR_TOK_CHUNK);
      got.push_back(i.text);
    }
    EXPECT_EQ(got, expected(tokens, size_t(max))) << "max " << max;
  }
}

TEST_F(Hl, StretchOffsetsPointIntoTheWholeTextAcrossChunks) {
  std::string text;
  for (int i = 0; i < 3000; i++) text += i % 97 == 5 ? "cat " : "word ";
  text.pop_back();
  auto out = Run(Tokens(text), "cat", true, 512);
  EXPECT_EQ(Text(out), text);
  long stretches = 0;
  for (const Item& i : out) {
    if (i.kind == DSTR_TOK_CHUNK) {
      EXPECT_LE(i.text.size(), 511u);
    }
    if (i.kind != DSTR_TOK_STRETCH) continue;
    stretches++;
    // Reading the source text at the offset shows that it counts from the start of the whole text,
    // not from the current chunk.
    EXPECT_EQ(text.substr(size_t(i.offset), 3), "cat") << i.offset;
  }
  // The marked words are i = 5, 102 and so on up to 2915, which makes 31 below 3000.
  EXPECT_EQ(stretches, 31);
}

TEST_F(Hl, LayoutPositionInsertsLinesAndBlanks) {
  auto* src = Tokens("a");
  src->items.push_back({DSTR_TOK_NEWLINE, "\n"});
  // The empty text is a placeholder. src_getc takes the position from `pos`, where entries must
  // stand in the same order as their items.
  src->items.push_back({DSTR_TOK_POS, ""});
  CompPos p;
  p.row = 4;  // line 5
  p.col = 2;
  src->pos.push_back(p);
  src->items.push_back({DSTR_TOK_WORD, "b"});
  auto out = Run(src, "nothing", true);
  EXPECT_EQ(Text(out), "a\n\n\n\n  b") << "three LF from line 2 to line 5, then two blanks";
}

TEST_F(Hl, MarkupIsDroppedUnlessAsked) {
  auto* src = Tokens("a");
  // Markup stands directly between two words, so dropping it joins them to "ab" with no blank put
  // in its place.
  src->items.push_back({DSTR_TOK_MARKUP, "<b>"});
  src->items.push_back({DSTR_TOK_WORD, "b"});
  EXPECT_EQ(Text(Run(src, "nothing", true)), "ab");
  src = Tokens("a");
  src->items.push_back({DSTR_TOK_MARKUP, "<b>"});
  EXPECT_EQ(Text(Run(src, "nothing", true, 4096, 0, 1)), "a<b>");
}

TEST_F(Hl, LongHighlightedWordComesOutWhole) {
  std::string big(300, 'x');
  auto* src = Tokens("ab " + big + " cd " + big);
  auto out = Run(src, "x*", true, 4096);
  ASSERT_EQ(Count(out, DSTR_TOK_STRETCH), 2) << k.log.Text();
  std::vector<Item> st;
  for (const Item& i : out)
    if (i.kind == DSTR_TOK_STRETCH) st.push_back(i);
  EXPECT_EQ(st[0].text, big);
  EXPECT_EQ(st[0].offset, 3);
  EXPECT_EQ(st[1].text, big);
  // 3 bytes of "ab ", 300 of the first long word and 4 of " cd " put the second one at 307.
  EXPECT_EQ(st[1].offset, 307);
  EXPECT_EQ(Text(out), "ab " + big + " cd " + big);
}

TEST_F(Hl, HighlightedWordRecordsAreRegisteredAndCounted) {
  auto* src = new TokSource;
  src->getc = src_getc;
  src->init = src_init;
  src->items = {{DSTR_TOK_WORDREC, "cat"}, {DSTR_TOK_WHITE, " "}, {DSTR_TOK_WORDREC, "cat"}};
  auto out = Run(src, "cat", true);
  ASSERT_EQ(Count(out, DSTR_TOK_STRETCH), 2);
  EXPECT_EQ(Text(out), "cat cat");
  auto raw = Run(
      [] {
        auto* s = new TokSource;
        s->getc = src_getc;
        s->init = src_init;
        // No blank separates the two tokens, so the second word's position 1 comes from counting
        // the record as a word. Its hit is 1 << 16 | 3, or 65539.
        s->items = {{DSTR_TOK_WORDREC, "cat"}, {DSTR_TOK_WORD, "cat"}};
        return s;
      }(),
      "cat");
  std::vector<intptr_t> hits;
  for (const Item& i : raw)
    if (i.kind == DSTR_TOK_HLHIT && i.value != -1) hits.push_back(i.value);
  EXPECT_EQ(hits, (std::vector<intptr_t>{3, 1 << 16 | 3})) << "the record took position 0";
}

}  // namespace
