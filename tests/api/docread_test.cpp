// Documents read back with a query's hits marked, over a collection mkcoll
// made of small files (HTML through the zone filter): which words come
// out as hits, in the first stream form (the word index's positions) and
// in the second (the words found again in the text as read), and what a
// reader gets for a document that changed or went away after indexing.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using e2e::Scratch;

std::string Words(const char* w, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? " " : "") + std::string(w);
  return s;
}

const e2e::Docs kDocs = {
    {"edges.txt", "omega first then middle words and last omega"},
    {"phrase.txt", "red apple and green apple and red car"},
    {"stem.txt", "Walk walks WALKED walking"},
    {"case.txt", "Apple apple APPLE"},
    {"lines.txt", "kiwi\nmango and kiwi"},
    {"near.txt", "lime pear. " + Words("x", 20) + " lime"},
    {"zones.html",
     "<html><head><title>Fig tree</title></head><body><p>tea &amp; fig &lt;b&gt;</p>"
     "<p>fi<b>g</b> and <b>fig</b></p></body></html>"},
    {"many.txt", Words("echo", 300)},
    {"big.txt", Words("filler", 700) + " zebra " + Words("filler", 700) + " zebra"},
};

// The first stream form and the second, with hits.
const int32_t kForms[] = {ZEL_DS_TOKENS_HITS, ZEL_DS_TOKENS_HITS | ZEL_DS_FORMATTED};

const int32_t kMarkupForms[] = {ZEL_DS_TOKENS_HITS | ZEL_DS_MARKUP,
                                ZEL_DS_TOKENS_HITS | ZEL_DS_MARKUP | ZEL_DS_FORMATTED};

struct Read {
  std::string marked;  // the text, each hit in [ ]
  int hits = 0;
  bool ended = false;
  int rc = 0;
};

// mkcoll's collection of the files `docs` in the folder "docs" of `dir`;
// a failure is fatal to the caller.
void MakeCollection(Scratch& dir, const e2e::Docs& docs) {
  std::filesystem::create_directory(dir.P("docs"));
  for (const auto& [key, text] : docs) dir.Write("docs/" + key, text + "\n");
  std::string cmd = std::string(ZEL_MKCOLL) + " -q " + dir.P("c1") + " " + ZEL_DOCSTYLE + " " +
                    dir.P("docs") + " > " + dir.P("mkcoll.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("mkcoll.txt");
}

// A session over the collection of a folder, and its documents read back.
struct Reader {
  Scratch* dir = nullptr;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;

  void Open(Scratch* d) {
    dir = d;
    ASSERT_NO_FATAL_FAILURE(e2e::OpenExisting(dir->P("c1"), &s, &c));
  }
  ~Reader() {
    if (s) ZelSessionFree(s);
  }

  // Document `key` read through a search for `query` in `mode`, `limit`
  // bytes a read.
  Read Show(const char* query, const std::string& key, int32_t mode, int limit = 0) {
    Read r;
    _ZelSearchNewArg sa{};
    ZelRecInit(&sa);
    sa.query_text = query;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &sa), 0) << query;
    uint32_t id = e2e::IdOf(s, (dir->P("docs/") + key).c_str());
    e2e::Streamed st =
        e2e::StreamDoc(s, q, id, mode, limit, [&r](int kind, const std::string& t, size_t) {
          if (kind == ZEL_TOK_HIT) {
            r.hits++;
            r.marked += "[" + t + "]";
          } else {
            r.marked += t;
          }
        });
    r.rc = st.rc;
    r.ended = st.ended;
    if (q) ZelSearchFree(q);
    return r;
  }
};

struct DocRead : ::testing::Test, Reader {
  static inline Scratch* made = nullptr;
  static void SetUpTestSuite() {
    made = new Scratch;
    MakeCollection(*made, kDocs);
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  void SetUp() override { Open(made); }
};

// Both forms mark the same words: those that satisfy the query, not every
// occurrence of a query word.
TEST_F(DocRead, TheHitsAreTheWordsThatSatisfyTheQuery) {
  struct Row {
    const char* query;
    const char* key;
    std::string want;
  } rows[] = {
      {"omega", "edges.txt", "[omega] first then middle words and last [omega]\n"},
      {"\"red apple\"", "phrase.txt", "[red] [apple] and green apple and red car\n"},
      {"walk", "stem.txt", "[Walk] [walks] [WALKED] [walking]\n"},
      {"<Case> Apple", "case.txt", "[Apple] apple APPLE\n"},
      {"\"kiwi mango\"", "lines.txt", "[kiwi]\n[mango] and kiwi\n"},
      {"lime <Near/2> pear", "near.txt", "[lime] [pear]. " + Words("x", 20) + " lime\n"},
      // Without markup the tags go (words either side of one meet); a word
      // cut by a tag is two words.
      {"fig", "zones.html", "[Fig] treetea &amp; [fig] &lt;b&gt;fig and [fig]\n"},
  };
  for (const Row& r : rows) {
    for (int32_t mode : kForms) {
      Read got = Show(r.query, r.key, mode);
      EXPECT_EQ(got.rc, 0) << r.query;
      EXPECT_TRUE(got.ended) << r.query;
      EXPECT_EQ(got.marked, r.want) << r.query << " mode " << mode;
    }
  }
  // With the markup, as the HTML view asks.
  for (int32_t mode : kMarkupForms) {
    Read got = Show("fig", "zones.html", mode);
    EXPECT_EQ(got.marked,
              "<html><head><title>[Fig] tree</title></head><body><p>tea &amp; [fig] &lt;b&gt;</p>"
              "<p>fi<b>g</b> and <b>[fig]</b></p></body></html>\n")
        << mode;
  }
}

// A document the search did not find is read without hits, though it
// holds words of the query: its words are not what the query found.
TEST_F(DocRead, ADocumentTheSearchDidNotFindHasNoHits) {
  struct Row {
    const char* query;
    const char* key;
    std::string want;
  } rows[] = {
      {"car <And> \"green car\"", "phrase.txt", "red apple and green apple and red car\n"},
      {"lime <Not> pear", "near.txt", "lime pear. " + Words("x", 20) + " lime\n"},
      // found by the other side of the Or: its hits stay
      {"(car <And> \"green car\") <Or> omega", "edges.txt",
       "[omega] first then middle words and last [omega]\n"},
  };
  for (const Row& r : rows) {
    for (int32_t mode : kForms) {
      Read got = Show(r.query, r.key, mode);
      EXPECT_EQ(got.rc, 0) << r.query;
      EXPECT_TRUE(got.ended) << r.query;
      EXPECT_EQ(got.marked, r.want) << r.query << " mode " << mode;
    }
  }
}

// The words a Not excludes are not hits of a document found otherwise;
// under a second Not they are wanted again.
TEST_F(DocRead, TheWordsANotExcludesAreNoHits) {
  struct Row {
    const char* query;
    std::string want;
  } rows[] = {
      {"(lime <Not> pear) <Or> x", "[lime] pear. " + Words("[x]", 20) + " [lime]\n"},
      {"x <Or> <Not> (lime <Phrase> pear)", "lime pear. " + Words("[x]", 20) + " lime\n"},
      {"lime <Not> (x <Not> pear)", "[lime] [pear]. " + Words("x", 20) + " [lime]\n"},
      {"<Not> <Not> pear", "lime [pear]. " + Words("x", 20) + " lime\n"},
  };
  for (const Row& r : rows) {
    for (int32_t mode : kForms) {
      Read got = Show(r.query, "near.txt", mode);
      EXPECT_EQ(got.rc, 0) << r.query;
      EXPECT_EQ(got.marked, r.want) << r.query << " mode " << mode;
    }
  }
}

TEST_F(DocRead, ManyHitsAndLongTexts) {
  for (int32_t mode : kForms) {
    for (int limit : {0, 7, 100000}) {
      SCOPED_TRACE(std::to_string(mode) + " limit " + std::to_string(limit));
      Read many = Show("echo", "many.txt", mode, limit);
      EXPECT_EQ(many.hits, 300);
      std::string want;
      for (int i = 0; i < 300; i++) want += i ? " [echo]" : "[echo]";
      EXPECT_EQ(many.marked, want + "\n");
      Read big = Show("zebra", "big.txt", mode, limit);
      EXPECT_EQ(big.marked, Words("filler", 700) + " [zebra] " + Words("filler", 700) + " [zebra]\n");
    }
  }
}

// A document whose file changed after it was indexed is marked where the
// query's words stand in it now, whatever the word index says; one whose
// file went away cannot be read (a failure, not an empty document).
TEST(ChangedDocument, HitsAreFoundInTheTextAsItReadsNow) {
  Scratch dir;
  ASSERT_NO_FATAL_FAILURE(MakeCollection(dir,
                                         {{"same.txt", "alpha beta gamma"},
                                          {"phrase.txt", "red apple and green apple"},
                                          {"shorter.txt", "alpha beta gamma delta"},
                                          {"emptied.txt", "alpha"},
                                          {"page.html", "<p>alpha <b>beta</b></p>"},
                                          {"gone.txt", "alpha"}}));
  dir.Write("docs/same.txt", "gamma alpha beta\n");  // the same size
  dir.Write("docs/phrase.txt", "green apple and red apple\n");
  dir.Write("docs/shorter.txt", "zzz alpha\n");
  dir.Write("docs/emptied.txt", "");
  dir.Write("docs/page.html", "<p>beta <b>alpha</b></p>\n");
  std::filesystem::remove(dir.P("docs/gone.txt"));
  Reader r;
  ASSERT_NO_FATAL_FAILURE(r.Open(&dir));
  struct Row {
    const char* query;
    const char* key;
    const char* want;
  } rows[] = {
      {"alpha", "same.txt", "gamma [alpha] beta\n"},
      {"\"red apple\"", "phrase.txt", "green apple and [red] [apple]\n"},
      {"alpha", "shorter.txt", "zzz [alpha]\n"},
      {"alpha", "emptied.txt", ""},
      {"alpha", "page.html", "beta [alpha]\n"},
  };
  for (const Row& row : rows) {
    for (int32_t mode : kForms) {
      Read got = r.Show(row.query, row.key, mode);
      EXPECT_EQ(got.marked, row.want) << row.key << " mode " << mode;
      EXPECT_EQ(got.rc, 0) << row.key << " mode " << mode;
      EXPECT_TRUE(got.ended) << row.key << " mode " << mode;
    }
  }
  for (int32_t mode : kMarkupForms)
    EXPECT_EQ(r.Show("alpha", "page.html", mode).marked, "<p>beta <b>[alpha]</b></p>\n") << mode;
  Read gone = r.Show("alpha", "gone.txt", ZEL_DS_TOKENS_HITS);
  EXPECT_LT(gone.rc, 0);
  EXPECT_FALSE(gone.ended);
}

}  // namespace
