// Lexers: the hardwired lexer, style compilation, the compiled lexer file,
// style reuse by date, expression errors, and the word lexicon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/config/comp.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/index_pkgs.h"
#include "engine/index/lex.h"
#include "tests/support/support.h"

using zeltest::Kernel;
using zeltest::ScratchDir;

namespace {

// "kind:text" per token of `lex` over `text` (bulk reads on or off).
std::vector<std::string> Tokens(_GsvRec* gsv, LEX* lex, const std::string& text, bool bulk = true) {
  Dstr* s = nullptr;
  EXPECT_EQ(DSTR_BUF_create(gsv, &s, text.data(), long(text.size())), 0);
  DSTR_set_bulk_enabled(bulk);
  LEX_reset(gsv, lex);
  LEX_dstr_attach(lex, s);
  std::vector<std::string> out;
  for (;;) {
    const char* t = nullptr;
    int code = LEX_match(gsv, lex, &t, LEX_dstr_source, s);
    if (code == -1 || code == -2) break;
    const char* name = token_name(gsv, code);
    out.push_back(std::string(name ? name : std::to_string(code)) + ":" + t);
  }
  DSTR_set_bulk_enabled(true);
  DSTR_destroy(gsv, s);
  return out;
}

using V = std::vector<std::string>;

TEST(Hardwired, TheDocumentedSequence) {
  Kernel k(ZelIndexPackages);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_load(k.gsv, lex, "-"), 0);
  EXPECT_EQ(Tokens(k.gsv, lex, "word, word.  word"),
            (V{"WORD:word", "PUNCT:,", "WHITE: ", "WORD:word", "EOS:.  ", "WORD:word"}));
  LEX_destroy(k.gsv, lex);
}

TEST(Hardwired, LineEndsWordsWithPointsAndLimits) {
  Kernel k(ZelIndexPackages);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(HWLEX_reset(k.gsv, lex), 0);
  EXPECT_EQ(Tokens(k.gsv, lex, "a \n  \n b\nc"),
            (V{"WORD:a", "EOP: \n  \n", "WHITE: ", "WORD:b", "NEWLINE:\n", "WORD:c"}));
  EXPECT_EQ(Tokens(k.gsv, lex, "pi is 3.14, e.g. this!? ok"),
            (V{"WORD:pi", "WHITE: ", "WORD:is", "WHITE: ", "WORD:3.14", "PUNCT:,",
               "WHITE: ", "WORD:e.g", "EOS:. ", "WORD:this", "EOS:!? ", "WORD:ok"}));
  EXPECT_EQ(Tokens(k.gsv, lex, "x--=y"), (V{"WORD:x", "PUNCT:--=", "WORD:y"}));
  // Words stop at 250 characters.
  V long_word = Tokens(k.gsv, lex, std::string(600, 'w'));
  ASSERT_EQ(long_word.size(), 3u);
  EXPECT_EQ(long_word[0].size(), 5u + 250);
  LEX_destroy(k.gsv, lex);
}

TEST(Hardwired, BulkAndBytePathsAgree) {
  Kernel k(ZelIndexPackages);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(HWLEX_reset(k.gsv, lex), 0);
  std::mt19937 rng(11);
  const char alphabet[] = "abc1. ,!?\t\n\n;-";
  for (int round = 0; round < 20; ++round) {
    std::string text(rng() % 5000, ' ');
    for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    EXPECT_EQ(Tokens(k.gsv, lex, text, true), Tokens(k.gsv, lex, text, false)) << round;
  }
  // Runs at the limits of a word (248 before a point, 250 in all) and of
  // white space, ended by each kind of byte and by the end of the input.
  for (int n = 245; n <= 252; ++n)
    for (const char* tail : {"", ".", ".a", "..", " ", "\n", "x", "!"}) {
      for (const std::string& run : {std::string(size_t(n), 'w'), std::string(size_t(n), ' ')}) {
        std::string text = "a " + run + tail + " z";
        EXPECT_EQ(Tokens(k.gsv, lex, text, true), Tokens(k.gsv, lex, text, false))
            << n << " '" << tail << "'";
      }
    }
  LEX_destroy(k.gsv, lex);
}

// A stream handing out a script of lines (257), chunks (258) and zone
// tokens (341), as the zone filter and the line reader do.
struct Script final : Dstr {
  std::vector<std::pair<int, std::string>> items;
  size_t at = 0;
  DstrChunk chunk{};
  DstrZone zone{};
  // Each chunk handed out from a fresh copy, freed at the next call: a
  // reader that keeps a chunk past it reads freed memory.
  bool copies = false;
  std::unique_ptr<std::string> copy;
};

int ScriptGetc(_GsvRec*, Dstr* s) {
  auto* d = static_cast<Script*>(s);
  d->copy.reset();
  if (d->at >= d->items.size()) return DSTR_EOF;
  auto& [kind, text] = d->items[d->at++];
  if (kind == DSTR_TOK_CHUNK) {
    std::string* from = &text;
    if (d->copies) from = (d->copy = std::make_unique<std::string>(text)).get();
    d->chunk = {intptr_t(from->size()), from->data()};
    d->value = &d->chunk;
  } else if (kind == DSTR_TOK_ZONE) {
    d->zone = {text.c_str(), 0};
    d->value = &d->zone;
  } else {
    d->value = text.data();
  }
  return kind;
}

// "kind:text" per token of the hardwired lexer over the text splitter.
V SplitTokens(_GsvRec* gsv, LEX* lex, const std::vector<std::pair<int, std::string>>& items,
              bool bulk) {
  auto* in = new Script;
  in->items = items;
  in->getc = ScriptGetc;
  Dstr* t = nullptr;
  EXPECT_EQ(DSTR_TEXT_create(gsv, &t), 0);
  t->input = in;
  DSTR_set_bulk_enabled(bulk);
  LEX_reset(gsv, lex);
  LEX_dstr_attach(lex, t);
  V out;
  for (;;) {
    const char* text = nullptr;
    int code = LEX_match(gsv, lex, &text, LEX_dstr_source, t);
    if (code == -1 || code == -2) break;
    std::string shown = code == DSTR_TOK_ZONE && !*text ? static_cast<DstrZone*>(t->value)->name
                                                        : std::string(text);
    out.push_back(std::to_string(code) + ":" + shown);
  }
  DSTR_set_bulk_enabled(true);
  DSTR_destroy(gsv, t);
  return out;
}

TEST(Hardwired, TextSplitterHandsOutTokensBetweenTexts) {
  Kernel k(ZelIndexPackages);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(HWLEX_reset(k.gsv, lex), 0);
  const std::vector<std::pair<int, std::string>> items = {
      {DSTR_TOK_CHUNK, "ab c"}, {DSTR_TOK_ZONE, "Z1"}, {DSTR_TOK_CHUNK, ""}, {DSTR_TOK_CHUNK, "d"},
      {DSTR_TOK_CHUNK, "e f"},  {DSTR_TOK_LINE, ""},   {DSTR_TOK_LINE, "g"}, {DSTR_TOK_ZONE, "Z2"},
      {DSTR_TOK_ZONE, "Z3"},    {DSTR_TOK_LINE, "h."}, {DSTR_TOK_CHUNK, "i"}};
  V want = {"303:ab", "306: ",  "303:c",  "341:Z1", "303:de", "306: ", "303:f",  "305:\n",
            "303:g",  "305:\n", "341:Z2", "341:Z3", "303:h",  "302:.", "305:\n", "303:i"};
  EXPECT_EQ(SplitTokens(k.gsv, lex, items, true), want);
  EXPECT_EQ(SplitTokens(k.gsv, lex, items, false), want);
  LEX_destroy(k.gsv, lex);
}

// "kind:text" per token of a lexer stream over `in` (the hardwired lexer,
// as the pipeline builds it), read one token a call, or `many` a call;
// with `plain` false, WHITE, PUNCT, NEWLINE and MARKUP tokens are left
// out; with `bulk` false, the reference: every byte through every layer.
V StreamTokensOver(_GsvRec* gsv, Dstr* in, int many, bool plain, bool bulk = true) {
  DSTR_set_bulk_enabled(bulk);
  Dstr* s = nullptr;
  EXPECT_EQ(DSTR_LEX_create(gsv, &s), 0);
  s->input = in;
  DstrDocRef ref{nullptr, 0, "", 0};
  EXPECT_EQ(DSTR_init(gsv, s, &ref), 0);
  V out;
  auto add = [&](int code, int len, const void* value) {
    if (!plain && (code == DSTR_TOK_WHITE || code == DSTR_TOK_PUNCT ||
                   code == DSTR_TOK_NEWLINE || code == DSTR_TOK_MARKUP))
      return;
    auto* text = static_cast<const char*>(value);
    if (!text) {
      ADD_FAILURE() << "token " << code << " without a value";
      return;
    }
    std::string shown = code == DSTR_TOK_ZONE ? static_cast<const DstrZone*>(value)->name
                        : len >= 0            ? std::string(text, size_t(len))
                                              : std::string(text);
    out.push_back(std::to_string(code) + ":" + shown);
  };
  std::vector<LexTok> toks(size_t(many > 0 ? many : 1));
  for (bool end = false; !end;) {
    int n = 1;
    if (many > 0) {
      n = DSTR_LEX_read(gsv, s, toks.data(), many, plain ? 0 : DSTR_LEX_SKIP_PLAIN);
      EXPECT_GE(n, 1);
    } else {
      int code = DSTR_getc(gsv, s);
      toks[0] = {code, -1, s->value};
    }
    for (int i = 0; i < n; i++) {
      EXPECT_FALSE(end) << "a token after the end";
      end = toks[i].code < 0;
      if (!end) add(toks[i].code, toks[i].len, toks[i].value);
    }
  }
  DSTR_destroy(gsv, s);
  DSTR_set_bulk_enabled(true);
  return out;
}

V StreamTokens(_GsvRec* gsv, const std::vector<std::pair<int, std::string>>& items, int many,
               bool plain) {
  auto* in = new Script;
  in->items = items;
  in->getc = ScriptGetc;
  return StreamTokensOver(gsv, in, many, plain);
}

// "" when equal, else the first token that differs and its neighbours.
std::string FirstDifference(const V& a, const V& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "";
  std::string out = "at " + std::to_string(i) + ":";
  for (size_t k = i > 2 ? i - 2 : 0; k < i + 3; ++k)
    out += " [" + (k < a.size() ? a[k] : "-") + " | " + (k < b.size() ? b[k] : "-") + "]";
  return out;
}

TEST(Hardwired, ReadManyGivesTheTokensOfOneAtATime) {
  Kernel k(ZelIndexPackages);
  std::mt19937 rng(5);
  // NUL, points, white space, line ends and runs at the limits, in chunks
  // cut at random, between zone and markup tokens of the input
  const char alphabet[] = "abc1. ,!?\t\n;-\0xyzw";
  for (int round = 0; round < 40; ++round) {
    std::string text(rng() % 3000, ' ');
    for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    static const char kRuns[] = "w .;\n";
    size_t at = rng() % (text.size() + 1);
    text.insert(at, std::string(240 + rng() % 20, kRuns[round % 5]));
    // NUL bytes anywhere: a PUNCT token that begins with one has an empty
    // text, and is a token of the lexer all the same (not an item of the
    // input, whose value would be the input's last one).
    std::vector<std::pair<int, std::string>> items;
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(text.size() - at, size_t(1 + rng() % 400));
      items.push_back({DSTR_TOK_CHUNK, text.substr(at, n)});
      if (rng() % 3 == 0) items.push_back({DSTR_TOK_ZONE, "Z" + std::to_string(at)});
      if (rng() % 3 == 0) items.push_back({DSTR_TOK_MARKUP, "<m" + std::to_string(at) + ">"});
      at += n;
    }
    V one = StreamTokens(k.gsv, items, 0, true);
    V words = StreamTokens(k.gsv, items, 0, false);
    for (int many : {1, 5, 64}) {
      EXPECT_EQ(FirstDifference(StreamTokens(k.gsv, items, many, true), one), "")
          << round << " " << many;
      EXPECT_EQ(FirstDifference(StreamTokens(k.gsv, items, many, false), words), "")
          << round << " " << many;
    }
  }
}

// A document assembled by the composite stream the way the pipeline
// assembles one: marked-up text through the zone filter, a field of
// scripted items through a filter that changes nothing, a literal, zone
// markers. Filtered parts are handed out through the layers unchanged, so
// the text splitter takes their items directly.
struct Document {
  std::string html, body;
  std::vector<std::pair<int, std::string>> items;  // the field's items
  std::vector<CompPart> parts = std::vector<CompPart>(5);
  char htmlFilter[12] = "zone -html";
  char nop[4] = "nop";
  char field[5] = "BODY";
  char zone[2] = "Z";
  char literal[10] = "literal\x01";
  DstrCompAccess acc{};
};

int DocFtype(_GsvRec*, void*, long, const char*) { return 1; }
int DocStream(_GsvRec*, void* list, long, const char*, int, Dstr** out) {
  auto* in = new Script;
  in->items = static_cast<Document*>(list)->items;
  in->getc = ScriptGetc;
  *out = in;
  return 0;
}

Dstr* Assemble(_GsvRec* gsv, Document* d) {
  std::vector<CompPart>& p = d->parts;
  p[0].kind = COMP_ZONE_BEGIN;
  p[0].text = d->zone;
  p[1].kind = COMP_CONSTANT;
  p[1].text = d->html.data();
  p[1].filter = d->htmlFilter;
  p[2].kind = COMP_FIELD;
  p[2].text = d->field;
  p[2].filter = d->nop;
  p[3].kind = COMP_CONSTANT;
  p[3].text = d->literal;
  p[4].kind = COMP_ZONE_END;
  p[4].text = d->zone;
  for (size_t i = 0; i + 1 < p.size(); ++i) p[i].next = &p[i + 1];
  d->acc = {d, 0, DocFtype, nullptr, nullptr, DocStream};
  Dstr* s = nullptr;
  EXPECT_EQ(DstrCompCreate(gsv, &s, p.data(), 0, &d->acc), 0);
  return s;
}

// Bytes and items of the text splitter over a document: read a piece at a
// time, or (bulk off) one item a call through every layer.
std::string Pieces(_GsvRec* gsv, Document* d, bool bulk) {
  DSTR_set_bulk_enabled(bulk);
  Dstr* t = nullptr;
  EXPECT_EQ(DSTR_TEXT_create(gsv, &t), 0);
  t->input = Assemble(gsv, d);
  EXPECT_EQ(DSTR_init(gsv, t, nullptr), 0);
  std::string out;
  for (int c = 0;;) {
    const uint8_t* run = nullptr;
    int n = bulk ? DSTR_piece(gsv, t, &run, &c) : 0;
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(run), size_t(n));
      continue;
    }
    if (!bulk) c = DSTR_getc(gsv, t);
    if (c < 0) {
      out += c == DSTR_EOF ? "" : "!";
      break;
    }
    if (c <= 255) {
      out.push_back(char(c));
      continue;
    }
    long len = 0;
    const char* text = DSTR_token_text(t, c, &len);
    out += "<" + std::to_string(c) + ":" + (text ? std::string(text, size_t(len)) : "") + ">";
  }
  DSTR_destroy(gsv, t);
  DSTR_set_bulk_enabled(true);
  return out;
}

TEST(Hardwired, ReadManyThroughTheLayersGivesTheUnbatchedTokens) {
  Kernel k(ZelIndexPackages);
  std::mt19937 rng(17);
  const char* const html[] = {"<p>", "</p>", "<b>", "</b>", "<h1>", "</h1>", "&amp;", "&lt;",
                              "word", "x.y", " ", "\n", "\r\n", ". ", "!", "<br/>", ",",
                              "<a href=\"u\">", "</a>", "\t", "<!-- c -->"};
  const char alphabet[] = "ab1. ,!?\t\n;-";
  for (int round = 0; round < 12; ++round) {
    Document d;
    for (int i = int(rng() % 400); i > 0; --i) d.html += html[rng() % std::size(html)];
    if (round % 3 == 0) d.html += std::string(240 + rng() % 20, "w \n"[round % 9 / 3]);
    for (int i = int(rng() % 30); i > 0; --i) {
      std::string text(rng() % 300, ' ');
      for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
      int kind = rng() % 4 == 0 ? DSTR_TOK_LINE : DSTR_TOK_CHUNK;
      d.items.push_back({kind, text});
      if (rng() % 3 == 0) d.items.push_back({DSTR_TOK_ZONE, "F" + std::to_string(i)});
    }
    EXPECT_EQ(Pieces(k.gsv, &d, true), Pieces(k.gsv, &d, false)) << round;
    for (bool plain : {true, false}) {
      V want = StreamTokensOver(k.gsv, Assemble(k.gsv, &d), 0, plain, false);
      ASSERT_GT(want.size(), 2u);
      for (int many : {0, 1, 5, 64})
        EXPECT_EQ(FirstDifference(StreamTokensOver(k.gsv, Assemble(k.gsv, &d), many, plain), want),
                  "")
            << round << " " << many << " " << plain;
    }
  }
}

// Bytes that the input hands out one a getc (no chunk around them) reach
// the lexer as text wherever they fall: after items of the input, between
// markup a read-many batch passes over, before and after chunks.
TEST(Hardwired, ReadManyTakesSingleBytesOfTheInputAsText) {
  Kernel k(ZelIndexPackages);
  using I = std::vector<std::pair<int, std::string>>;
  const std::pair<I, V> cases[] = {
      {{{DSTR_TOK_ZONE, "Z"}, {'a', ""}, {'b', ""}, {DSTR_TOK_CHUNK, "c d"}},
       {"341:Z", "303:abc", "303:d"}},
      {{{DSTR_TOK_MARKUP, "<m>"}, {'x', ""}, {DSTR_TOK_MARKUP, "<n>"}, {'y', ""}},
       {"303:x", "303:y"}},
      {{{DSTR_TOK_CHUNK, "e"}, {DSTR_TOK_MARKUP, "<m>"}, {DSTR_TOK_MARKUP, "<n>"}, {'.', ""},
        {DSTR_TOK_CHUNK, " f"}, {DSTR_TOK_ZONE, "Z"}, {'\n', ""}, {'g', ""}},
       {"303:e", "302:. ", "303:f", "341:Z", "303:g"}},
  };
  for (const auto& [items, words] : cases) {
    V one = StreamTokens(k.gsv, items, 0, true);
    EXPECT_EQ(StreamTokens(k.gsv, items, 0, false), words);
    for (int many : {1, 3, 64}) {
      EXPECT_EQ(StreamTokens(k.gsv, items, many, true), one) << many;
      EXPECT_EQ(StreamTokens(k.gsv, items, many, false), words) << many;
    }
  }
}

// Tokens cut inside the lexer's window are those of the byte-at-a-time
// rules: texts of every kind of token, line end and byte class (letters
// above 127 and bytes above 127 that are none), each split in two windows
// at every place, joined or with an item of the input between, read one
// token and many tokens a call, with and without the plain kinds. Under
// the installed character set, one whose classes move some bytes ("_" a
// letter, "#" white space, "\xe9" none), and ones whose classes the cuts
// cannot use ("." a letter; LF no white space), where every token takes
// the byte-at-a-time path.
TEST(Hardwired, WindowCutsGiveTheTokensOfTheByteRules) {
  Kernel k(ZelIndexPackages);
  const std::string texts[] = {
      "pi is 3.14, e.g. www.example.com. Done",
      "a.b.c.d x. y.. z.?! 1.2. .5 ab.,cd",
      "one\r\ntwo\rthree\fform\vvert\ttab end\r\n\r\n",
      "para\n\n\nnext \n \t\n  indent\n \t",
      "caf\xe9 na\xefve \xc0\xff\xd7\xf7 \xa0nbsp \xbf? \xe9.\xe8",
      "!!!?? ... ,;:-- (x) [y] {z} ~`@#$%^&*_+=|\\/<>'\"",
      std::string(247, 'w') + ".x " + std::string(248, 'v') + ".y " + std::string(249, 'u') + ". " +
          std::string(251, '7') + "!",
      " \n" + std::string(240, ' ') + "\n\n" + std::string(12, ' ') + "w" + std::string(251, '-') +
          std::string(251, '!'),
  };
  auto script = [](const std::vector<std::pair<int, std::string>>& items) {
    auto* in = new Script;
    in->items = items;
    in->getc = ScriptGetc;
    in->copies = true;
    return in;
  };
  const StrCharset installed = *STR_cs(k.gsv);
  for (int set = 0; set < 4; ++set) {
    StrCharset cs = installed;
    std::snprintf(cs.name, sizeof cs.name, "classes%d", set);
    if (set == 1) {
      cs.ctype[uint8_t('_')] = STR_LOWER;
      cs.ctype[uint8_t('#')] = STR_SPACE;
      cs.ctype[0xe9] = 0;
    }
    if (set == 2) cs.ctype[uint8_t('.')] = STR_LOWER;
    if (set == 3) cs.ctype[uint8_t('\n')] = 0;
    if (set) {
      ASSERT_EQ(STR_set_charset(k.gsv, cs.name, &cs), 0);
    }
    for (size_t t = 0; t < std::size(texts); ++t) {
      const std::string& text = texts[t] + (set == 1 ? " a_b #x# c#_\xe9" : "");
      for (size_t at = 0; at <= text.size(); at += set ? 3 : 1) {
        for (bool item : {false, true}) {
          std::vector<std::pair<int, std::string>> items = {{DSTR_TOK_CHUNK, text.substr(0, at)}};
          if (item) items.push_back({DSTR_TOK_ZONE, "Z"});
          items.push_back({DSTR_TOK_CHUNK, text.substr(at)});
          for (bool plain : {true, false}) {
            V want = StreamTokensOver(k.gsv, script(items), 0, plain, false);
            for (int many : {0, 64})
              EXPECT_EQ(FirstDifference(StreamTokensOver(k.gsv, script(items), many, plain), want),
                        "")
                  << "classes " << set << " text " << t << " split at " << at
                  << (item ? " by an item" : "") << " many " << many << " plain " << plain;
          }
        }
      }
    }
  }
  ASSERT_EQ(STR_set_charset(k.gsv, installed.name, &installed), 0);
}

// A PUNCT token that begins with NUL (its text is empty) after an item of
// the input is the lexer's: its value is its own text, not the item's.
TEST(Hardwired, PunctuationBegunByNulIsNoItemOfTheInput) {
  Kernel k(ZelIndexPackages);
  const std::vector<std::pair<int, std::string>> items = {
      {DSTR_TOK_ZONE, "Z1"}, {DSTR_TOK_CHUNK, std::string("\0\0;", 3)}, {DSTR_TOK_CHUNK, "x"}};
  for (int many : {0, 64})
    EXPECT_EQ(StreamTokens(k.gsv, items, many, true), (V{"341:Z1", "304:", "303:x"})) << many;
}

const char kStyle[] =
    "$control: 1\n"
    "lex:\n"
    "{\n"
    "  define: letter \"[A-Za-z]\"\n"
    "  token: WORD \"{letter}+\"\n"
    "  token: PUNCT \"ab\"\n"      // loses to WORD on the same text
    "  token: MARKUP \"^#.*$\"\n"  // a whole comment line
    "  token: EOS \"[.?!]+\"\n"
    "  token: EOP \"\\n\\n+\"\n"
    "  token: NEWLINE \"\\n\"\n"
    "  token: WHITE \"[ \\t]+\"\n"
    "  token: PUNCT \"[^A-Za-z.?! \\t\\n]\"\n"
    "}\n$$\n";

TEST(Style, RulesPriorityAnchorsAndReload) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("s.lex", kStyle);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), 0) << k.log.Text();
  EXPECT_TRUE(zeltest::Slurp(dir.P("s.lxt")).size() > 10);
  EXPECT_EQ(Tokens(k.gsv, lex, "ab #x\n# c\nab."),
            (V{"WORD:ab", "WHITE: ", "PUNCT:#", "WORD:x", "NEWLINE:\n", "MARKUP:# c", "NEWLINE:\n",
               "WORD:ab", "EOS:."}));
  // "$" matches a last line without LF at the end of input.
  EXPECT_EQ(Tokens(k.gsv, lex, "#end"), (V{"MARKUP:#end"}));
  // A reloaded compiled file gives the same tokens as the fresh lexer.
  std::mt19937 rng(3);
  const char alphabet[] = "abXY .!?#\n\t,";
  std::string corpus(1 << 20, ' ');
  for (char& c : corpus) c = alphabet[rng() % (sizeof alphabet - 1)];
  LEX* back = LEX_create(k.gsv);
  ASSERT_EQ(LEX_load(k.gsv, back, dir.P("s.lxt").c_str()), 0);
  EXPECT_TRUE(Tokens(k.gsv, lex, corpus) == Tokens(k.gsv, back, corpus));
  LEX_destroy(k.gsv, back);
  LEX_destroy(k.gsv, lex);
}

void SetMtime(const std::string& path, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(Style, CompiledFileIsReusedWhileNewer) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("s.lex", kStyle);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), 0);
  LEX_destroy(k.gsv, lex);
  // Touching the compiled file: it is loaded, the style is not read.
  SetMtime(dir.P("s.lex"), 1000000);
  SetMtime(dir.P("s.lxt"), 2000000);
  dir.Write("s.lex", "garbage that would not parse");
  SetMtime(dir.P("s.lex"), 1000000);
  k.log.Clear();
  lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), 0) << k.log.Text();
  LEX_destroy(k.gsv, lex);
  // Touching the style: compiled again (and the bad style now fails).
  SetMtime(dir.P("s.lex"), 3000000);
  lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), -2);
  LEX_destroy(k.gsv, lex);
  dir.Write("s.lex", kStyle);
  SetMtime(dir.P("s.lex"), 4000000);
  lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), 0);
  EXPECT_GT(zeltest::Slurp(dir.P("s.lxt")).size(), 10u);
  LEX_destroy(k.gsv, lex);
}

TEST(Style, DamagedCompiledFileIsRecompiledFromItsStyle) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("s.lex", kStyle);
  dir.Write("s.lxt", std::string("\x05\x00\x09\x00\x00\x00", 6));  // short
  SetMtime(dir.P("s.lex"), 1000000);
  SetMtime(dir.P("s.lxt"), 2000000);
  LEX* lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), 0);
  EXPECT_TRUE(k.log.Saw(MN_LEX_CORRUPT));
  EXPECT_TRUE(k.log.Saw(MN_LEXC_BADLXT));
  EXPECT_EQ(Tokens(k.gsv, lex, "ab"), (V{"WORD:ab"}));
  LEX_destroy(k.gsv, lex);
  // Without a style the damaged file is an error.
  std::remove(dir.P("s.lex").c_str());
  dir.Write("s.lxt", "xx");
  lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("s").c_str()), -2);
  LEX_destroy(k.gsv, lex);
}

TEST(CompiledFile, BadIdsAndCountsAreRefused) {
  Kernel k(ZelIndexPackages);
  // One state with one transition to state 7 (of 1).
  const uint8_t bad_target[] = {1,    0,    0, 0, 0,   0,   0, 0, 0, 0, 0,
                                0xFF, 0xFF, 1, 0, 'a', 'z', 7, 0, 0, 0};
  const uint8_t bad_start[] = {1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  const uint8_t bad_count[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 9, 0};
  const uint8_t good[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F, 0x01, 1, 0, 'a', 'z', 0, 0, 0, 0};
  for (auto* bytes : {bad_target, bad_start, bad_count}) {
    LEX* lex = LEX_create(k.gsv);
    EXPECT_EQ(
        LEX_load_bytes(k.gsv, lex, bytes, sizeof bad_target - (bytes == bad_target ? 0 : 6), "t"),
        MN_LEX_CORRUPT);
    LEX_destroy(k.gsv, lex);
  }
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_load_bytes(k.gsv, lex, good, sizeof good, "t"), 0);
  EXPECT_EQ(Tokens(k.gsv, lex, "abc"), (V{"WORD:abc"}));
  EXPECT_EQ(LEX_load_bytes(k.gsv, lex, good, sizeof good, "t"), MN_LEX_LOADED);
  LEX_destroy(k.gsv, lex);
}

TEST(Expressions, EachMalformedExpressionHasItsNumber) {
  Kernel k(ZelIndexPackages);
  struct Case {
    const char* expr;
    int code;
  } cases[] = {
      {"a$b", MN_LEX_DOLLAR},
      {"$a", MN_LEX_DOLLAR},
      {"a$|b", MN_LEX_DOLLAR},
      {"(a$)", MN_LEX_DOLLAR},
      {"\"abc", MN_LEX_QUOTE},
      {"(ab", MN_LEX_PAREN},
      {"[]", MN_LEX_SET_EMPTY},
      {"[ab", MN_LEX_SET_OPEN},
      {"{nope}", MN_LEX_UNDEFINED},
      {"{loop}", MN_LEX_NESTED},
      {"{abc", MN_LEX_BRACE},
      {"a^", MN_LEX_CARET},
      {"a|", 0},
      {"^a|^b$", 0},
      {"[a-]", 0},
  };
  for (const Case& c : cases) {
    LEX* lex = LEX_create(k.gsv);
    LEX_define(k.gsv, lex, "loop", "x{loop}");
    EXPECT_EQ(LEX_token(k.gsv, lex, c.expr, 303), c.code) << c.expr;
    LEX_destroy(k.gsv, lex);
  }
}

// Groups nest up to 100 deep. A deeper rule, up to what one value of a
// style file holds, is refused with its message rather than read by a
// recursion as deep as the rule.
TEST(Expressions, GroupsNestedTooDeepAreRefused) {
  Kernel k(ZelIndexPackages);
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  LEX* lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_token(k.gsv, lex, nested(100).c_str(), 303), 0);
  EXPECT_EQ(LEX_token(k.gsv, lex, nested(101).c_str(), 303), MN_LEX_DEEP);
  ASSERT_EQ(LEX_compile(k.gsv, lex), 0);
  EXPECT_EQ(Tokens(k.gsv, lex, "aa"), (V{"WORD:a", "WORD:a"}));
  LEX_destroy(k.gsv, lex);
  ScratchDir dir;
  dir.Write("deep.lex", "$control: 1\nlex:\n{\n  token: WORD \"" + nested(15000) +
                            "\"\n  token: EOS \"x\"\n  token: EOP \"y\"\n"
                            "  token: WHITE \" \"\n}\n$$\n");
  lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_load_style(k.gsv, lex, dir.P("deep").c_str()), -2);
  EXPECT_TRUE(k.log.Saw(MN_LEX_DEEP));
  LEX_destroy(k.gsv, lex);
}

// A "-" before "]" runs a control character's range to 31, and after any
// other character stands for itself.
TEST(Expressions, DashBeforeTheEndOfASet) {
  Kernel k(ZelIndexPackages);
  struct Case {
    const char* expr;
    const char* text;
    V want;
  } cases[] = {
      {"[+-]", "+-a", {"WORD:+", "WORD:-", "PUNCT:a"}},
      {"[ab-]", "b-a", {"WORD:b", "WORD:-", "WORD:a"}},
      {"[\\001-]", "\x01\x1f-", {"WORD:\x01", "WORD:\x1f", "PUNCT:-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    LEX* lex = LEX_create(k.gsv);
    ASSERT_EQ(LEX_token(k.gsv, lex, c.expr, 303), 0);
    ASSERT_EQ(LEX_token(k.gsv, lex, ".", 304), 0);
    ASSERT_EQ(LEX_compile(k.gsv, lex), 0);
    EXPECT_EQ(Tokens(k.gsv, lex, c.text), c.want);
    LEX_destroy(k.gsv, lex);
  }
}

// A rule that matches the empty text ("[ \t]*") takes no byte where no rule
// takes the next one: that byte is reported and passed over, and the input
// is read to its end.
TEST(Style, ARuleThatMatchesNothingNeverStopsTheInput) {
  Kernel k(ZelIndexPackages);
  LEX* lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_token(k.gsv, lex, "[a-z]+", 303), 0);
  ASSERT_EQ(LEX_token(k.gsv, lex, "[ \\t]*", 306), 0);
  ASSERT_EQ(LEX_compile(k.gsv, lex), 0);
  const std::string text = "ab ,cd";
  Dstr* s = nullptr;
  ASSERT_EQ(DSTR_BUF_create(k.gsv, &s, text.data(), long(text.size())), 0);
  LEX_reset(k.gsv, lex);
  LEX_dstr_attach(lex, s);
  V got;
  int code = 0;
  for (int calls = 0; calls < 20 && code != -1; ++calls) {
    const char* t = nullptr;
    code = LEX_match(k.gsv, lex, &t, LEX_dstr_source, s);
    if (code != -1) got.push_back(std::to_string(code) + ":" + t);
  }
  EXPECT_EQ(code, -1);
  EXPECT_EQ(got, (V{"303:ab", "306: ", std::to_string(MN_LEX_NOMATCH) + ":,", "303:cd"}));
  DSTR_destroy(k.gsv, s);
  LEX_destroy(k.gsv, lex);
}

TEST(Style, MissingEopIsRefusedAndLongTokensAreCut) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  dir.Write("n.lex",
            "$control: 1\nlex:\n{\n token: WORD \"[a-z]+\"\n token: EOS \"\\\\.\"\n"
            " token: WHITE \" +\"\n}\n$$\n");
  LEX* lex = LEX_create(k.gsv);
  EXPECT_EQ(LEX_parse(k.gsv, dir.P("n.lex").c_str(), lex), MN_LEXS_REQUIRED);
  EXPECT_TRUE(k.log.Saw(MN_LEXS_REQUIRED));
  EXPECT_STREQ(token_name(k.gsv, 301), "EOP");  // the name the message carries
  LEX_destroy(k.gsv, lex);
  // A 1100-character token of a compiled style is cut at 1023.
  lex = LEX_create(k.gsv);
  ASSERT_EQ(LEX_token(k.gsv, lex, "[a-z]+", 303), 0);
  ASSERT_EQ(LEX_compile(k.gsv, lex), 0);
  k.log.Clear();
  V t = Tokens(k.gsv, lex, std::string(1100, 'q'));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].size(), 5u + 1023);
  EXPECT_TRUE(k.log.Saw(MN_LEX_TOKEN_LONG));
  LEX_destroy(k.gsv, lex);
}

TEST(WordLexicon, MembershipCaseFilesAndSaving) {
  Kernel k(ZelIndexPackages);
  ScratchDir dir;
  WordLex* wl = nullptr;
  ASSERT_EQ(WordLexCreate(k.gsv, &wl, 0), 0);
  ASSERT_EQ(WordLexAddWord(k.gsv, wl, "Apple"), 0);
  ASSERT_EQ(WordLexAddWord(k.gsv, wl, "gr[ae]y"), 0);
  // Asking compiles first.
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "APPLE"), 1);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "apple"), 1);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "apples"), 0);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "appl"), 0);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "grey"), 1);
  EXPECT_EQ(WordLexAddWord(k.gsv, wl, "late"), -2);  // compiled already
  ASSERT_EQ(WordLexSaveCompiled(k.gsv, wl, dir.P("w.lxt").c_str()), 0);
  WordLexDestroy(k.gsv, wl);

  ASSERT_EQ(WordLexCreate(k.gsv, &wl, 1), 0);
  ASSERT_EQ(WordLexLoadCompiled(k.gsv, wl, dir.P("w.lxt").c_str()), 0);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "APPLE"), 1);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "pear"), 0);
  WordLexDestroy(k.gsv, wl);

  dir.Write("words", "# fruit\n\nPear\nplum\n");
  ASSERT_EQ(WordLexCreate(k.gsv, &wl, 1), 0);
  ASSERT_EQ(WordLexLoadFromFile(k.gsv, wl, dir.P("words").c_str()), 0);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "Pear"), 1);
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "pear"), 0);  // case-sensitive
  EXPECT_EQ(WordLexWordInLex(k.gsv, wl, "# fruit"), 0);
  WordLexDestroy(k.gsv, wl);

  dir.Write("long", std::string(134, 'a') + "\n");
  ASSERT_EQ(WordLexCreate(k.gsv, &wl, 0), 0);
  EXPECT_EQ(WordLexLoadFromFile(k.gsv, wl, dir.P("long").c_str()), -2);
  EXPECT_TRUE(k.log.Saw(MN_LEXS_LINE_LONG));
  WordLexDestroy(k.gsv, wl);
}

}  // namespace
