// Highlights of documents in a partition that the mkpart program built
// from fixture documents: the hits read from the word index equal the hits
// the highlight stream finds in the document's text, in every mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/docpipe.h"
#include "engine/index/dstr.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/hl.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tpop.h"
#include "tests/support/support.h"

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;  // (position, length)

const std::string kDocs = std::string(ZEL_TEST_FIXTURES) + "/search/hl";

// Builds a fresh partition for each test and offers two helpers: Query turns query text into a
// handle, and FromText reads the source file again to find the hits without the index.
class HlIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    for (const char* f : {"style.ddd", "style.did", "html.dft"})
      std::filesystem::copy_file(std::string(ZEL_TEST_FIXTURES) + "/index/style/" + f, dir.P(f));
    // Must come before the tests call Query, whose parser builds these objects.
    ASSERT_EQ(CRD_generic_startup(gsv, nullptr, nullptr), 0);
    cfg.autoop = 1;
    cfg.autowild = 1;
    cfg.defleaf = TPOP_WORD;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
    PartPkgArg a{};
    ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
    std::string cmd = std::string(ZEL_MKPART) + " -q " + dir.P("style") + " " + dir.P("p1") + " " +
                      kDocs + " > " + dir.P("out.txt") + " 2>&1";
    // mkpart runs as its own program, so its messages are not in k.log; they are read back from
    // out.txt on failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("out.txt");
    std::string path = dir.P("p1");
    PartOpenArg o{};
    o.path = path.c_str();
    o.timeMinor = 0xFFFFFFFFu;
    ASSERT_EQ(PartPartOpen(gsv, &part, &o), 0) << k.log.Text();
  }
  // Runs before the members are destroyed, while the kernel behind gsv still exists.
  void TearDown() override { PartPkgDestroy(gsv); }
  // A parse error is recorded but does not stop the test; the handle returned is then whatever the
  // parser left, 0 at the start.
  CrdTopHandle Query(const char* q) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    return h;
  }
  // The hits the highlight stream finds in the document's text (the
  // paragraph of a hit is the number of paragraph ends before it), and
  // the texts of the highlighted words.
  Pairs FromText(const std::string& file, CrdTopHandle q, std::set<std::string>* words) {
    Dstr *f = nullptr, *lx = nullptr, *hl = nullptr;
    EXPECT_EQ(DSTR_FILE_create(gsv, &f, file.c_str(), DSTR_LINES, 0, -1), 0);
    EXPECT_EQ(DSTR_LEX_create(gsv, &lx), 0);
    // The streams form a chain, file to lexer to highlighter, and reading from the last one pulls
    // text through the others.
    lx->input = f;
    EXPECT_EQ(DstrHlCreate(gsv, &hl, 0, nullptr, q), 0);
    hl->input = lx;
    DstrDocRef ref{nullptr, 0, nullptr, 0};
    EXPECT_EQ(DSTR_init(gsv, hl, &ref), 0) << k.log.Text();
    Pairs out;
    uint32_t para = 0;
    for (int c; (c = DSTR_getc(gsv, hl)) != DSTR_EOF;) {
      EXPECT_NE(c, DSTR_ERR);
      // Without this, a stream that keeps answering with an error would never reach DSTR_EOF.
      if (c == DSTR_ERR) break;
      if (c == DSTR_TOK_HLWORD && hl->value)
        words->insert(Lower(static_cast<const char*>(hl->value)));
      if (c != DSTR_TOK_HLHIT) continue;
      intptr_t v = reinterpret_cast<intptr_t>(hl->value);
      // value carries a number here, not an address. The test for -1 has to come before the split
      // below, which would turn it into a hit at 0xFFFF with length 0xFFFF.
      if (v == -1) {
        para++;
        continue;
      }
      // The high half is the position in the paragraph and the low half the length. In paragraph
      // 2, the value 0x00050003 gives position 0x20005 and length 3.
      uint32_t u = uint32_t(v);
      out.push_back({para << 16 | u >> 16, u & 0xFFFF});
    }
    DSTR_destroy(gsv, hl);
    return out;
  }
  static std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can have, hence the cast.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Must stay above gsv, which is initialised from it; members are set up in the order they are
  // declared.
  zeltest::Kernel k{ZelQueryPackages};
  _GsvRec* gsv = k.gsv;
  zeltest::ScratchDir dir{"hlindex"};
  PqParserCfg cfg{};
  Partition* part = nullptr;
};

TEST_F(HlIndex, IndexHighlightsEqualTheTextStreamInEveryMode) {
  // d is both the place in this list and the document number in the partition, so the order must
  // match the order mkpart stored them in.
  const char* files[] = {"d100.txt", "d101.txt", "d102.txt"};
  const char* queries[] = {"cat", "'connect' Or @robert@", "cat Paragraph connect", "\"the cat\""};
  for (const char* q : queries) {
    long total = 0;
    CrdTopHandle h = Query(q);
    for (uint32_t d = 0; d < 3; d++) {
      SCOPED_TRACE(std::string(q) + " in " + files[d]);
      std::set<std::string> words;
      Pairs text = FromText(kDocs + "/" + files[d], h, &words);
      HLHit* hits = nullptr;
      long nwords = 0;
      ASSERT_EQ(HLdid_create_part(gsv, part, d, nullptr, h, HLDID_BY_POS, &hits, &nwords, nullptr,
                                  nullptr, nullptr),
                0)
          << k.log.Text();
      Pairs index;
      for (HLHit* x = hits; x; x = x->next) index.push_back({x->pos, x->len});
      HLdid_destroy(gsv, hits, HLDID_BY_POS, nullptr);
      // Comparing the vectors checks order as well as content.
      EXPECT_EQ(index, text);
      // Holds even where there are no hits, as for "cat" in d101.txt, so nwords is not the number
      // of hits.
      EXPECT_GT(nwords, 0);
      total += long(index.size());

      // Mode 1: the same hits with the word texts.
      ASSERT_EQ(HLdid_create_part(gsv, part, d, nullptr, h, HLDID_TEXT_BY_POS, &hits, nullptr,
                                  nullptr, nullptr, nullptr),
                0);
      Pairs again;
      // A set, so a word hit many times counts once, ready to compare with mode 2.
      std::set<uint32_t> entries;
      for (HLHit* x = hits; x; x = x->next) {
        again.push_back({x->pos, x->len});
        ASSERT_NE(x->text, nullptr);
        EXPECT_EQ(std::string(x->text).size(), x->len);
        EXPECT_TRUE(words.count(Lower(x->text))) << x->text;
        entries.insert(x->entry);
      }
      HLdid_destroy(gsv, hits, HLDID_TEXT_BY_POS, nullptr);
      EXPECT_EQ(again, text);

      // Mode 2: one hit per word of the index, with its text.
      ASSERT_EQ(HLdid_create_part(gsv, part, d, nullptr, h, HLDID_WORDS, &hits, nullptr, nullptr,
                                  nullptr, nullptr),
                0);
      std::set<uint32_t> seen;
      for (HLHit* x = hits; x; x = x->next) {
        // insert reports false for an entry already there, which catches a word listed twice.
        EXPECT_TRUE(seen.insert(x->entry).second) << "one hit per word";
        ASSERT_NE(x->text, nullptr);
      }
      HLdid_destroy(gsv, hits, HLDID_WORDS, nullptr);
      EXPECT_EQ(seen, entries);
    }
    // Summed over the three documents, since a single one may have no hit. Without it, empty lists
    // on both sides would pass.
    EXPECT_GT(total, 1) << q << " finds something";
  }
}

TEST_F(HlIndex, ACopyOperationReceivesTheWordTexts) {
  struct Arena {
    std::vector<std::string> texts;
  } arena;
  // Captures nothing, so it can be passed as a plain function; the arena reaches it through arg.
  auto copy = [](void* arg, const char* text, long len) -> char* {
    auto* a = static_cast<Arena*>(arg);
    a->texts.emplace_back(text, size_t(len));
    return const_cast<char*>(a->texts.back().c_str());
  };
  // Growing the vector would move the strings, and a short one keeps its characters inside itself,
  // so pointers already handed out would dangle. Up to 64 texts fit without that.
  arena.texts.reserve(64);
  HLHit* hits = nullptr;
  ASSERT_EQ(HLdid_create_part(gsv, part, 0, nullptr, Query("cat"), HLDID_TEXT_BY_POS, &hits,
                              nullptr, copy, &arena, [](char*) {}),
            0);
  long n = 0;
  for (HLHit* x = hits; x; x = x->next) n++;
  EXPECT_EQ(size_t(n), arena.texts.size());
  EXPECT_GE(n, 5);
  // The arena owns the texts, so the free operation does nothing.
  HLdid_destroy(gsv, hits, HLDID_TEXT_BY_POS, [](char*) {});
  // A query with no word of the document gives an empty list.
  ASSERT_EQ(HLdid_create_part(gsv, part, 1, nullptr, Query("cat"), HLDID_BY_POS, &hits, nullptr,
                              nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(hits, nullptr);
}

}  // namespace
