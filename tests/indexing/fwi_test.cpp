// Partitions built from small documents through the document pipeline and
// the inverter, read back with the word-index readers: words in charset
// order with their positions, zones of HTML documents and the title field,
// words per document and the header stamps; batches of any size giving the
// same index; a word table grown inside a batch; location values of a
// document holding NUL bytes and of the batches around a word record;
// stop-word and go lists; the mkpart program; process deaths at the
// inverter's steps.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "engine/base/text/str.h"
#include "engine/index/docpipe.h"
#include "engine/index/lex.h"
#include "tests/indexing/indexing.h"
#include "tests/support/steps.h"

namespace {

using idx::Doc;
using idx::Hit;

uint32_t Psw(uint32_t p, uint32_t s, uint32_t w) { return p << 16 | s << 8 | w; }

const std::vector<Doc> kDocs = {
    {"a.txt", "The quick brown fox.\nJumps over the lazy dog.\n"},
    {"b.txt", "dog fox dog\n"},
    {"c.txt", "Nothing here but zebra.\n"},
    {"d.html",
     "<html><head><title>Hello   big\nWorld</title></head><body><h1>Fox news</h1>"
     "<p>The dog sleeps.</p></body></html>"},
};

class Fwi : public idx::IndexingTest {};

TEST_F(Fwi, WordsPositionsZonesAndHeader) {
  ASSERT_EQ(Build("p1", kDocs), 0) << k.log.Text();
  idx::Index x = Load("p1");
  ASSERT_FALSE(x.words.empty());
  for (size_t i = 1; i < x.words.size(); i++)
    EXPECT_LT(STR_strcmp(gsv, x.words[i - 1].c_str(), x.words[i].c_str()), 0) << x.words[i];
  EXPECT_EQ(x.postings["fox"], (std::vector<Hit>{{0, Psw(0, 0, 3), 0}, {1, Psw(0, 0, 1), 0}}));
  EXPECT_EQ(x.postings["dog"], (std::vector<Hit>{{0, Psw(0, 1, 4), 0},
                                                 {1, Psw(0, 0, 0), 0},
                                                 {1, Psw(0, 0, 2), 0},
                                                 {3, x.postings["dog"].back().pos, 0}}));
  EXPECT_EQ(x.postings["zebra"], (std::vector<Hit>{{2, Psw(0, 0, 3), 0}}));
  EXPECT_EQ(x.numdocs, 4);
  EXPECT_EQ(x.dddStamp, 0x12345678u);
  EXPECT_EQ(x.numwords, (std::vector<long>{9, 3, 4, x.numwords[3]}));
  EXPECT_EQ(x.casedex.size(), x.words.size());
  // The HTML document: its title is a zone and a document field.
  ASSERT_TRUE(x.spans.count("TITLE")) << ::testing::PrintToString(x.zones);
  ASSERT_EQ(x.spans["TITLE"].size(), 1u);
  EXPECT_EQ(x.spans["TITLE"][0].doc, 3u);
  EXPECT_TRUE(x.postings.count("Hello"));
  VDB* ddd = nullptr;
  ASSERT_EQ(VDB_open(gsv, &ddd, dir.P("p1.ddd").c_str(), 0), 0);
  char title[64] = "";
  VDBN_read_printed(gsv, ddd, "TITLE", 3, title, sizeof title, 0);
  EXPECT_STREQ(title, "Hello big World");
  long date = 0;
  VDBN_read_integer(gsv, ddd, "_INDEX_DATE", 0, &date);
  EXPECT_NE(date, 0);
  VDB_close(gsv, ddd, 0);
}

// A style lexer hands over words of any length: 251 characters are
// indexed, 252 are not.
TEST_F(Fwi, LongWordsAndParagraphs) {
  dir.Write("style.lex", R"($control: 1
lex:
{
  token: WORD "[A-Za-z0-9]+"
  token: EOS "[.?!]+"
  token: EOP "\n\n+"
  token: WHITE "[ \t\n]+"
  token: PUNCT "[^A-Za-z0-9.?! \t\n]"
}
$$
)");
  std::string w251(251, 'q'), w252(252, 'r');
  ASSERT_EQ(Build("p2", {{"a.txt", w251 + " " + w252 + " end\n\nnext para\n"}}), 0) << k.log.Text();
  idx::Index x = Load("p2");
  EXPECT_EQ(x.words, (std::vector<std::string>{"end", "next", "para", w251})) << k.log.Text();
  EXPECT_TRUE(Saw(MN_FWI_WORD_TOO_LONG));
  ASSERT_EQ(x.postings["next"].size(), 1u);
  EXPECT_EQ(x.postings["end"][0].pos, Psw(0, 0, 2));
  EXPECT_EQ(x.postings["next"][0].pos, Psw(1, 0, 0));
}

// Zones of a long document: each occurrence of a zone is written as the
// distance from the one before it (of the same zone, in the document) and
// its extent, numbers of at most 29 bits, while psw positions pass them
// from paragraph 8192 on. A zone that spans more paragraphs holds each of
// its words and only those; an occurrence that starts that far after the
// one before it cannot be written and is left out with a warning, never
// put where it does not lie. Document 0 has a body around everything and
// a second-level heading near the middle and at the end; document 1 has
// no body and its one second-level heading at the end.
TEST_F(Fwi, ZonesOfALongDocumentHoldTheirWordsOrAreLeftOut) {
  auto paras = [](int n) {
    std::string t;
    for (int i = 0; i < n; i++) t += "para\n\n";
    return t;
  };
  ASSERT_EQ(Build("zl", {{"a.html", "<html><body><h1>first</h1>" + paras(5000) +
                                        "<h2>mid</h2>" + paras(3300) +
                                        "<h2>lastword</h2></body></html>"},
                         {"b.html", "<h1>first</h1>" + paras(8300) + "<h2>lastword</h2>"}}),
            0)
      << k.log.Text();
  idx::Index x = Load("zl");
  auto in = [&](const char* zone, uint32_t doc, uint32_t pos) {
    int n = 0;
    for (const Hit& s : x.spans[zone]) n += s.doc == doc && s.pos <= pos && pos <= s.end;
    return n;
  };
  auto at = [&](const char* word, uint32_t doc) {
    for (const Hit& h : x.postings[word])
      if (h.doc == doc) return h.pos;
    return ~0u;
  };
  for (uint32_t doc : {0u, 1u}) {
    SCOPED_TRACE(doc);
    uint32_t first = at("first", doc), last = at("lastword", doc);
    ASSERT_GT(last >> 16, 8192u) << "the paragraphs do not reach paragraph 8192";
    size_t paraHits = 0;
    for (const Hit& h : x.postings["para"]) {
      if (h.doc != doc) continue;
      paraHits++;
      ASSERT_EQ(in("BODY", doc, h.pos), doc == 0 ? 1 : 0) << (h.pos >> 16);
      ASSERT_EQ(in("H1", doc, h.pos) + in("H2", doc, h.pos), 0) << (h.pos >> 16);
    }
    EXPECT_EQ(paraHits, 8300u);
    EXPECT_EQ(in("H1", doc, first), 1);
    EXPECT_EQ(in("H1", doc, last), 0);
    EXPECT_EQ(in("BODY", doc, first), doc == 0 ? 1 : 0);
    EXPECT_EQ(in("BODY", doc, last), doc == 0 ? 1 : 0);
    EXPECT_EQ(in("H2", doc, last), doc == 0 ? 1 : 0);
  }
  EXPECT_EQ(in("H2", 0, at("mid", 0)), 1);
  EXPECT_TRUE(Saw(MN_FWI_ZONE_TOO_FAR));
}

// In the wct encoding a word's position is written as its distance from
// the word's instance before it in the document (the first from 0), a
// number of at most 29 bits: past the last position every distance can
// hold, the rest of the document is not indexed, with a warning, rather
// than stored at positions cut to 29 bits. The limit is a document's:
// the next document is indexed whole. A test limit of 10 stands in for
// the 536,870,911 positions; a sentence end takes a position.
TEST_F(Fwi, WctPositionsPastTheLastAreNotIndexed) {
  std::string text = dir.Read("style.did");
  for (size_t at; (at = text.find("FWDATA")) != std::string::npos;) text.replace(at, 6, "FWCOUNT");
  dir.Write("wct.did", text);
  struct Reset {
    ~Reset() { FWI_set_test_position_limit(0); }
  } reset;
  FWI_set_test_position_limit(10);
  std::string many;
  for (int i = 1; i <= 15; i++) many += "w" + std::to_string(i) + (i == 5 ? ". " : " ");
  ASSERT_EQ(BuildInto("wp", {{"a.txt", many}, {"b.txt", "x1 x2 x3 x4 x5 x6 x7 x8 x9"}},
                      dir.P("wct.did"), 0, 0, 0, 0, 0),
            0)
      << k.log.Text();
  EXPECT_TRUE(Saw(MN_FWI_TOO_MANY_POSITIONS));
  idx::Index x = Load("wp");
  for (int i = 1; i <= 15; i++) {
    std::string w = "w" + std::to_string(i);
    // w1..w5 at 1..5, the sentence end at 6, w6..w9 at 7..10
    if (i <= 9)
      EXPECT_EQ(x.postings[w], (std::vector<Hit>{{0, uint32_t(i <= 5 ? i : i + 1), 0}})) << w;
    else
      EXPECT_FALSE(x.postings.count(w)) << w;
  }
  for (int i = 1; i <= 9; i++)
    EXPECT_EQ(x.postings["x" + std::to_string(i)], (std::vector<Hit>{{1, uint32_t(i), 0}})) << i;
}

// A sentence of more words than its word numbers hold goes on as the next
// sentence, and a stop word still takes its place: word k of the document
// is at (0, k / 256, k % 256), in a run of words short and long (the
// eight-byte steps of a word's text, up to the lexer's longest), whether
// the table holds the whole document or fills in the middle of it.
TEST_F(Fwi, LongSentencesKeepEveryWordsPlace) {
  dir.Write("style.stp", "w7xxxx\n");
  auto word = [](int k) {
    static const char* const kTails[] = {"", "x", "xxxx", "xxxxxxx", "xxxxxxxxxxxxxxx"};
    return k == 300 ? std::string(HWLEX_TOKEN_MAX, 'z') : "w" + std::to_string(k) + kTails[k % 5];
  };
  const int kWords = 700;
  std::string text;
  for (int k = 0; k < kWords; k++) text += word(k) + (k % 17 == 16 ? "\n" : " ");
  text += "\n";
  // 699 cells: every word but the stop word; a table of 700 holds them, but
  // not with the first document's two
  for (long cap : {0L, 700L}) {
    SCOPED_TRACE(cap);
    std::string part = "ls" + std::to_string(cap);
    // a first small document, so that the small table fills inside the
    // second, which then starts the next batch
    ASSERT_EQ(Build(part, {{"a.txt", "one two\n"}, {"b.txt", text}}, cap), 0) << k.log.Text();
    idx::Index x = Load(part);
    EXPECT_EQ(batches, cap ? 2 : 1);
    EXPECT_FALSE(x.postings.count(word(7)));
    for (int k = 0; k < kWords; k++) {
      if (k == 7) continue;
      std::string w = word(k);
      EXPECT_EQ(x.postings[w], (std::vector<Hit>{{1, Psw(0, uint32_t(k / 256), uint32_t(k % 256)), 0}}))
          << w;
    }
    EXPECT_EQ(x.numwords, (std::vector<long>{2, kWords}));
  }
}

// The strongest test of batching: any batch size gives the same index,
// whether the batches stay in memory or all go to temporary indexes that
// the merge joins (stored posting records byte for byte).
TEST_F(Fwi, BatchesOfAnySizeGiveTheSameIndex) {
  std::vector<Doc> docs = kDocs;
  for (int i = 0; i < 30; i++) {
    docs.push_back(
        {"x" + std::to_string(i) + ".txt", "fox " + std::to_string(i) + " dog. zebra\n"});
    if (i % 10 == 5)  // zones that hold no word: their spans are dropped
      docs.push_back({"z" + std::to_string(i) + ".html",
                      "<html><body><h2></h2><p>fox <b></b>dog <h1>zebra</h1></p></body></html>"});
  }
  ASSERT_EQ(Build("one", docs), 0) << k.log.Text();
  EXPECT_EQ(batches, 1);
  idx::Index one = Load("one");
  const struct {
    long cap, spill;
  // A budget of 1 byte: the segment is past it after every batch, so it
  // goes to a run whenever another batch comes, and the last batch's
  // segment is written as it stands (with one batch, no run at all).
  } kCases[] = {{40, 0}, {25, 0}, {40, FWI_SPILL_ALL}, {0, FWI_SPILL_ALL}, {40, 1}, {0, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.cap) + " " + std::to_string(c.spill));
    std::string part = "c" + std::to_string(c.cap) + (c.spill < 0 ? "s" : c.spill ? "b" : "");
    k.log.Clear();
    ASSERT_EQ(Build(part, docs, c.cap, 0, c.spill), 0) << k.log.Text();
    if (c.cap) {
      EXPECT_GT(batches, 3);
    }
    EXPECT_EQ(k.log.Saw(MN_FWI_MERGE_TMP), c.spill < 0 || (c.spill && c.cap));
    idx::Index b = Load(part);
    EXPECT_EQ(b.words, one.words);
    EXPECT_EQ(b.zones, one.zones);
    for (auto& [w, hits] : one.postings) EXPECT_EQ(b.postings[w], hits) << w;
    EXPECT_TRUE(b.spans == one.spans);
    EXPECT_EQ(b.numwords, one.numwords);
    EXPECT_EQ(b.numdocs, one.numdocs);
    EXPECT_EQ(b.casedex, one.casedex);
    EXPECT_TRUE(b.raw == one.raw);
    // The tables of postings, aux values and spans are the same files:
    // temporary indexes must not share (and leave their copy in) the files
    // of the index being built.
    for (const char* ext : {".fwd", ".fwq", ".fwl", ".fzd"})
      EXPECT_EQ(dir.Read(part + ext), dir.Read(std::string("one") + ext)) << ext;
    // The word index file itself has the same layout: only the build
    // time in its stamp (4 bytes) may differ.
    std::string built = dir.Read(part + ".did"), mem = dir.Read("one.did");
    ASSERT_EQ(built.size(), mem.size());
    size_t differ = 0;
    for (size_t i = 0; i < built.size(); i++) differ += built[i] != mem[i];
    EXPECT_LE(differ, 4u);
  }
  // Temporary indexes are gone.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(n.rfind("c", 0) == 0 || n.rfind("one", 0) == 0 || n.rfind("style", 0) == 0 ||
                n == "html.dft")
        << n;
  }
}

// A batch that meets more distinct words than its word table was made for
// grows the table while documents are inverted: the words met before and
// after keep their cells, as in a batch whose table was large enough from
// the start (the table is sized from the capacity).
TEST_F(Fwi, ABatchOfManyDistinctWordsGrowsItsTableAndKeepsEveryWord) {
  std::vector<Doc> docs;
  for (int d = 0; d < 6; d++) {
    std::string body;
    for (int i = 0; i < 3000; i++)
      body += "w" + std::to_string(d * 3000 + i) + (i % 8 == 7 ? " common\n" : " common ");
    docs.push_back({"m" + std::to_string(d) + ".txt", body + "\n"});
  }
  ASSERT_EQ(Build("grown", docs, 40000), 0) << k.log.Text();
  EXPECT_EQ(batches, 1);
  ASSERT_EQ(Build("roomy", docs, 400000), 0) << k.log.Text();
  idx::Index grown = Load("grown"), roomy = Load("roomy");
  EXPECT_EQ(grown.words.size(), 18001u);
  EXPECT_EQ(grown.postings["common"].size(), 18000u);
  EXPECT_TRUE(grown == roomy);
}

// The location values of every word of the only document of `part`, in
// document order of its instances.
std::map<std::string, std::vector<uint32_t>> Locations(_GsvRec* gsv, const std::string& did) {
  std::map<std::string, std::vector<uint32_t>> out;
  VDB* db = nullptr;
  if (VDB_open(gsv, &db, did.c_str(), 0) != 0) return out;
  FwDid fd;
  int wf = VDBN_id_quiet(gsv, db, "FWWORD");
  if (FwDid_init(gsv, &fd, db, nullptr, 1) == 0 && wf >= 0 && fd.locWidth > 0) {
    for (long e = 0, n = VDBF_num_entries(gsv, db, wf); e < n; e++) {
      char word[300] = "";
      VDBF_read_entry(gsv, db, wf, e, word, sizeof word - 1);
      FwWrd w;
      FwWrd_reset(&w);
      w.entry = int32_t(e);
      if (FwWrd_read(gsv, &fd, &w, 0, 1, 0) < 0) continue;
      for (int32_t i = 0; i < int32_t(w.aux2len / uint32_t(fd.locWidth)); i++)
        out[word].push_back(FwAuxGet(w.aux2, w.aux2len, fd.locWidth, i));
      FwWrd_clear(gsv, &w);
    }
  }
  VDB_close(gsv, db, 0);
  return out;
}

// A document holding NUL bytes (read through the zone filter, which keeps
// them): a PUNCT token that begins with one is the lexer's own, with an
// empty text, so a word's location value is the length of the token texts
// before it, never what lies behind an item of the input.
TEST_F(Fwi, NulBytesKeepTheLocationsOfWords) {
  const std::string html("<html><body><h1>ab</h1>\0\0;cd <h2>x</h2>\0ef\0 gh</body></html>", 60);
  ASSERT_EQ(BuildInto("n1", {{"n.html", html}}, dir.P("style.did"), 0, 0, 0, 0, 4), 0)
      << k.log.Text();
  auto locs = Locations(gsv, dir.P("n1.did"));
  using L = std::vector<uint32_t>;
  // "<html>" "<body>" "<h1>" | ab "</h1>" "\0\0;" (empty) | cd " " "<h2>" |
  // x "</h2>" "\0" (empty) | ef "\0" (empty) " " | gh
  EXPECT_EQ(locs["ab"], L{16});
  EXPECT_EQ(locs["cd"], L{23});
  EXPECT_EQ(locs["x"], L{30});
  EXPECT_EQ(locs["ef"], L{36});
  EXPECT_EQ(locs["gh"], L{39});
}

// The same through a lexer compiled from the style's rules, with NUL bytes
// at the start, inside and at the end of its punctuation tokens and a
// token of NULs only. "12" is punctuation by these rules (the hardwired
// lexer would index it as a word), which shows the compiled lexer ran.
TEST_F(Fwi, NulBytesKeepTheLocationsOfWordsWithACompiledLexer) {
  dir.Write("style.lex",
            "$control: 1\nlex:\n{\n"
            "  token: WORD \"[A-Za-z]+\"\n"
            "  token: EOP \"\\n\\n+\"\n"
            "  token: NEWLINE \"\\n\"\n"
            "  token: WHITE \"[ \\t]+\"\n"
            "  token: EOS \"[.?!]+\"\n"
            "  token: PUNCT \"[^A-Za-z.?! \\t\\n]+\"\n"
            "}\n$$\n");
  const std::string html(
      "<html><body><h1>ab</h1>\0;;cd ;\0;ef ;;\0gh \0\0ij 12 kl\0</body></html>", 67);
  ASSERT_EQ(BuildInto("n2", {{"n.html", html}}, dir.P("style.did"), 0, 0, 0, 0, 4), 0)
      << k.log.Text();
  auto locs = Locations(gsv, dir.P("n2.did"));
  using L = std::vector<uint32_t>;
  // "<html>" "<body>" "<h1>" | ab "</h1>" "\0;;" (empty) | cd " " ";\0;"
  // (";") | ef " " ";;\0" (";;") | gh " " "\0\0" (empty) | ij " " "12" " " | kl
  EXPECT_EQ(locs["ab"], L{16});
  EXPECT_EQ(locs["cd"], L{23});
  EXPECT_EQ(locs["ef"], L{27});
  EXPECT_EQ(locs["gh"], L{32});
  EXPECT_EQ(locs["ij"], L{35});
  EXPECT_EQ(locs["kl"], L{41});
  EXPECT_EQ(locs.count("12"), 0u);
}

// A style rule that matches the empty text (WHITE "[ \t]*") where no rule
// takes the next byte: the document fails on that byte, as it does without
// such a rule, and the build goes on with the next document.
TEST_F(Fwi, AStyleRuleThatMatchesNothingFailsTheDocumentInsteadOfStopping) {
  dir.Write("style.lex",
            "$control: 1\nlex:\n{\n"
            "  token: WORD \"[A-Za-z]+\"\n"
            "  token: EOP \"\\n\\n+\"\n"
            "  token: NEWLINE \"\\n\"\n"
            "  token: WHITE \"[ \\t]*\"\n"
            "  token: EOS \"[.?!]+\"\n"
            "}\n$$\n");
  ASSERT_EQ(Build("e1", {{"a.txt", "ab ,cd\n"}, {"b.txt", "ef gh.\n"}}), 0) << k.log.Text();
  EXPECT_TRUE(Saw(MN_LEX_NOMATCH));
  idx::Index ix = Load("e1");
  EXPECT_EQ(ix.postings["ef"].size(), 1u);
  EXPECT_EQ(ix.postings["gh"].size(), 1u);
}

// The application's lexer: per document entry, its tokens (kind, text);
// 308 items are word records with no aux values.
struct ScriptLexer final : Dstr {
  std::vector<std::vector<std::pair<int, std::string>>> docs;
  size_t doc = 0, at = 0;
  DstrWordRec rec{};
};

int script_getc(_GsvRec*, Dstr* s) {
  auto* t = static_cast<ScriptLexer*>(s);
  if (t->doc >= t->docs.size() || t->at >= t->docs[t->doc].size()) return DSTR_EOF;
  auto& [kind, text] = t->docs[t->doc][t->at++];
  t->rec = {const_cast<char*>(text.c_str()), 0, 0, 0};
  t->value = kind == DSTR_TOK_WORDREC ? static_cast<void*>(&t->rec) : text.data();
  return kind;
}

int script_init(_GsvRec*, Dstr* s, const DstrDocRef* ref) {
  auto* t = static_cast<ScriptLexer*>(s);
  t->doc = size_t(ref->entry);
  t->at = 0;
  return 0;
}

intptr_t script_factory(intptr_t, intptr_t out, intptr_t arg) {
  auto* src = reinterpret_cast<const ScriptLexer*>(arg);
  auto* t = new ScriptLexer;
  t->docs = src->docs;
  t->getc = script_getc;
  t->init = script_init;
  *reinterpret_cast<Dstr**>(out) = t;
  return 0;
}

// A word record ends the character offsets for the rest of its batch only:
// the words after it in its batch all take the offset reached before it,
// and the next batch counts offsets again from each document's start.
TEST_F(Fwi, AWordRecordStopsCharacterOffsetsForItsBatchOnly) {
  ScriptLexer script;
  script.docs = {{{DSTR_TOK_WORD, "ab"}, {DSTR_TOK_WHITE, " "}, {DSTR_TOK_WORDREC, "cd"},
                  {DSTR_TOK_WHITE, " "}, {DSTR_TOK_WORD, "ef"}},
                 {{DSTR_TOK_WORD, "gh"}, {DSTR_TOK_WHITE, "  "}, {DSTR_TOK_WORD, "ij"}},
                 {{DSTR_TOK_WORD, "kl"}, {DSTR_TOK_WHITE, "   "}, {DSTR_TOK_WORD, "mn"}}};
  ASSERT_TRUE(DOCPIPE_set_userlex(gsv, reinterpret_cast<ZelAnyFn>(&script_factory),
                                  &script));
  std::vector<Doc> docs = {{"a.txt", "-"}, {"b.txt", "-"}, {"c.txt", "-"}};
  // a table of six cells: the first two documents make the first batch
  int rc = BuildInto("w1", docs, dir.P("style.did"), 6, 0, 0, 0, 4);
  DOCPIPE_set_userlex(gsv, nullptr, nullptr);
  ASSERT_EQ(rc, 0) << k.log.Text();
  EXPECT_EQ(batches, 2);
  // first batch: offsets up to the word record, then none; second batch:
  // offsets again
  EXPECT_EQ(Locations(gsv, dir.P("w1.did")),
            (std::map<std::string, std::vector<uint32_t>>{
                {"ab", {0}}, {"cd", {3}}, {"ef", {3}}, {"gh", {0}},
                {"ij", {0}}, {"kl", {0}}, {"mn", {5}}}));
}

// A document that alone fills the table is inverted again in a batch of
// its own with twice the cells, up to eight times the run's; past that it
// is done without words. The batches after it have the run's cells again
// (two short documents that would share twelve cells do not share six).
TEST_F(Fwi, ADocumentThatAloneFillsTheTableGetsALargerOneWithinABound) {
  std::string many;
  for (int i = 1; i <= 60; i++) many += "m" + std::to_string(i) + " ";
  std::vector<Doc> docs = {{"a.txt", "one two\n"},
                           {"b.txt", "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12\n"},
                           {"c.txt", "three four\n"},
                           {"d.txt", "five six seven eight nine\n"},
                           {"e.txt", many + "\n"},
                           {"f.txt", "ten eleven\n"}};
  ASSERT_EQ(Build("p3", docs, 6), 0) << k.log.Text();
  EXPECT_EQ(batches, 6);
  EXPECT_TRUE(Saw(MN_FWI_DOC_TOO_BIG)) << "60 words pass 8 x 6 cells";
  idx::Index x = Load("p3");
  EXPECT_EQ(x.postings["w12"], (std::vector<Hit>{{1, Psw(0, 0, 11), 0}}));
  EXPECT_FALSE(x.postings.count("m1"));
  EXPECT_EQ(x.postings["four"], (std::vector<Hit>{{2, Psw(0, 0, 1), 0}}));
  EXPECT_EQ(x.postings["eleven"], (std::vector<Hit>{{5, Psw(0, 0, 1), 0}}));
  EXPECT_EQ(x.numwords, (std::vector<long>{2, 12, 2, 5, 0, 2}));
}

TEST_F(Fwi, StopAndGoLists) {
  dir.Write("style.stp", "the\nfox\n");
  ASSERT_EQ(Build("s1", kDocs), 0) << k.log.Text();
  idx::Index stp = Load("s1");
  EXPECT_FALSE(stp.postings.count("the"));
  EXPECT_FALSE(stp.postings.count("fox"));
  EXPECT_TRUE(stp.postings.count("The"));
  EXPECT_EQ(stp.postings["dog"].size(), 4u);
  std::filesystem::remove(dir.P("style.stp"));
  dir.Write("style.go", "dog\n");
  ASSERT_EQ(Build("s2", kDocs), 0) << k.log.Text();
  idx::Index go = Load("s2");
  EXPECT_EQ(go.words, (std::vector<std::string>{"dog"}));
}

TEST_F(Fwi, FailuresLeaveNoWordIndex) {
  // A bad stop list fails the run before anything is written.
  dir.Write("style.stp", "((\n");
  EXPECT_NE(Build("f1", kDocs), 0);
  EXPECT_TRUE(Saw(MN_FWI_STOPS_FAILED));
  EXPECT_FALSE(std::filesystem::exists(dir.P("f1.did")));
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("f1", 0) == 0) {
      EXPECT_EQ(e.path().extension(), ".ddd");
    }
}

TEST_F(Fwi, ADocumentDatabaseOfMoreDocumentsThanAPartitionHoldsIsRefused) {
  // Document numbers of the postings are 16 bits, 65535 ending a record:
  // 65536 documents cannot be numbered.
  std::string path = dir.P("big");
  VDB* ddd = WriteDocs(path, kDocs);
  ASSERT_NE(ddd, nullptr);
  for (const char* f : {"_DOCID", "_SECURITY", "DOCFORMAT", "DOC"})
    ASSERT_EQ(VDBF_null_to_record(gsv, ddd, VDBN_id(gsv, ddd, f), 65535), 0) << f;
  ASSERT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", 65535, 65536), 0) << k.log.Text();
  ASSERT_EQ(VDBN_write_entry(gsv, ddd, "DOC", 65535, "last words\n", 11), 0);
  FwiArgs a{};
  a.ddd = ddd;
  std::string did = path + ".did";
  a.did_path = did.c_str();
  EXPECT_NE(Invert(&a), 0);
  VDB_close(gsv, ddd, VCT_SYNC_COMMIT);
  EXPECT_TRUE(Saw(MN_DMRG_TOO_MANY)) << k.log.Text();
  EXPECT_FALSE(std::filesystem::exists(did));
}

TEST_F(Fwi, MkpartBuildsThePartition) {
  std::string docs = dir.P("docs");
  std::filesystem::create_directory(docs);
  for (const Doc& d : kDocs) dir.Write("docs/" + d.name, d.text);
  std::string cmd = std::string(ZEL_MKPART) + " -q " + style + " " + dir.P("m1") + " " + docs +
                    " > " + dir.P("out.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
  EXPECT_NE(dir.Read("out.txt").find("docs\t4\n"), std::string::npos) << dir.Read("out.txt");
  ASSERT_EQ(Build("p1", kDocs), 0);
  idx::Index a = Load("m1"), b = Load("p1");
  EXPECT_EQ(a.words, b.words);
  EXPECT_EQ(a.postings, b.postings);
  EXPECT_EQ(a.spans, b.spans);
  cmd = std::string(ZEL_MKPART) + " " + style + " " + dir.P("x.ext") + " " + docs + " > " +
        dir.P("bad.txt") + " 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.P("x.ext.ddd")));
}

// A failed build names its cause on standard error, where the engine's
// message goes, and prints no figures; the kernel's own handler kept the
// message on its stack and mkpart exited 2 without a word.
TEST_F(Fwi, MkpartSaysWhyItFailed) {
  std::string docs = dir.P("docs");
  std::filesystem::create_directory(docs);
  dir.Write("docs/a.txt", "dog fox dog\n");
  const struct {
    const char* what;
    std::string style, part, message;
  } kCases[] = {
      {"missing style", dir.P("nostyle"), dir.P("n1"),
       "mkpart: Error E0-0802 (Databases): Cannot find the database template " +
           dir.P("nostyle.ddd") + "\n"},
      {"partition name with an extension", style, dir.P("x.ext"),
       "mkpart: Error E2-0904 (Partition descriptors): The partition name " + dir.P("x.ext") +
           " may not have an extension\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const char* quiet : {"", "-q "}) {
      std::string cmd = std::string(ZEL_MKPART) + " " + quiet + c.style + " " + c.part + " " +
                        docs + " > " + dir.P("out.txt") + " 2> " + dir.P("err.txt");
      int rc = std::system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(rc)) << quiet;
      EXPECT_EQ(WEXITSTATUS(rc), 2) << quiet;
      EXPECT_EQ(dir.Read("err.txt"), c.message) << quiet;
      EXPECT_EQ(dir.Read("out.txt"), "") << quiet;
      EXPECT_FALSE(std::filesystem::exists(c.part + ".ddd")) << quiet;
    }
  }
}

// A process killed after a batch (the first, or one after batches went to
// temporary indexes), after writing the word index or right before it is
// renamed into place leaves no word index under the partition's name; a
// new run then builds it whole.
TEST_F(Fwi, KilledAtAnyStepLeavesNoHalfIndex) {
  std::vector<Doc> docs = kDocs;
  for (int i = 0; i < 12; i++) docs.push_back({"y" + std::to_string(i) + ".txt", "fox dog cat\n"});
  ASSERT_EQ(Build("ref", docs), 0);
  idx::Index ref = Load("ref");
  const struct {
    StepSite site;
    int nth;
    long cap, spill;
  } kCases[] = {{StepSite::FWI_BUILD_BATCH, 1, 0, 0},
                {StepSite::FWI_BUILD_INDEXED, 1, 0, 0},
                {StepSite::FWI_BUILD_COMMITTED, 1, 0, 0},
                {StepSite::FWI_BUILD_BATCH, 3, 25, FWI_SPILL_ALL},
                {StepSite::FWI_BUILD_INDEXED, 1, 25, FWI_SPILL_ALL},
                {StepSite::FWI_BUILD_BATCH, 3, 25, 1},
                {StepSite::FWI_BUILD_INDEXED, 1, 25, 1}};
  std::set<StepSite> walked;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(STEP_name(c.site)) + "/" + std::to_string(c.nth) + " " +
                 std::to_string(c.cap));
    walked.insert(c.site);
    std::string part = "k" + std::to_string(++n);
    int rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(c.site, c.nth);
      Build(part, docs, c.cap, 0, c.spill);
      return 0;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(dir.P(part + ".did")));
    ASSERT_EQ(Build(part, docs, c.cap, 0, c.spill), 0) << k.log.Text();
    EXPECT_TRUE(Load(part) == ref);
  }
  zeltest::ExpectWalksAll("fwi", walked);
}

}  // namespace
