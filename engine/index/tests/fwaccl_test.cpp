// The search accelerator and word-list expansion: the accelerated search
// returns what the plain binary search returns for every probe (case
// variants included, over FWWORD and CASEDEX order), and every operator
// expands a word into the entries it stands for, with the limits and the
// once-per-session warnings.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

int FakeStem(_GsvRec*, char* dest, const char* word, int size) {
  std::string w = word;
  if (w == "ran") w = "run";
  // The length test spares words of three letters or fewer, so runs becomes run and runts becomes
  // runt, but a short word keeps its final s.
  if (w.size() > 3 && w.back() == 's') w.pop_back();
  std::snprintf(dest, (size_t)size, "%s", w.c_str());
  // The length returned is that of the whole stem, even where snprintf had to cut the copy to fit
  // size.
  return (int)w.size();
}
// Gives every word the stem x, so a stem cluster built with it is one group holding the whole word
// list.
int OneStem(_GsvRec*, char* dest, const char*, int size) {
  std::snprintf(dest, (size_t)size, "x");
  return 1;
}
// Splits words by first letter alone: r or R gives code 7, anything else 3. In kWords this puts
// ran, run, runs, runt and runts in one sound group.
long FakeSound(_GsvRec*, const char* word) {
  return (unsigned char)STR_toupper(nullptr, word[0]) == 'R' ? 7 : 3;
}

// Holds the one index a test works on. wf is the field id of FWWORD and is valid once Fill has
// run.
class FwAccl : public FwTest {
 protected:
  VDB* db = nullptr;
  int wf = -1;
  void TearDown() override {
    // A test that fails before Fill has no index, hence the null check.
    if (db) VDB_destroy(gsv, db);
  }
  // Sorts the words as the index does (exact weights), drops duplicates
  // and writes them into FWWORD of a fresh index.
  std::vector<std::string> Fill(std::vector<std::string> words, const std::string& cls = "") {
    FwCmpArg exact{FW_CMP_EXACT, 0};
    std::sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
      return FwAccl_compare(gsv, a.c_str(), b.c_str(), (long)b.size(), &exact) < 0;
    });
    // Equal words are neighbours after the sort, which std::unique relies on. The random lists do
    // contain repeats, as there are just ten different one-letter words.
    words.erase(std::unique(words.begin(), words.end()), words.end());
    // An empty cls takes the default index class; otherwise cls is the path of a class file that
    // the test wrote itself.
    db = cls.empty() ? CreatePsw() : Create("x.did", cls);
    wf = VDBN_id(gsv, db, "FWWORD");
    for (size_t i = 0; i < words.size(); i++)
      EXPECT_EQ(VDBF_write_string(gsv, db, wf, (long)i, words[i].c_str()), 0);
    return words;
  }
  // The engine's list starts with its length: {3, 0, 1, 2} comes back as {0, 1, 2}. A null list
  // also gives an empty vector, so a test that must tell a failure from no match has to look at
  // rc.
  std::vector<int32_t> Expand(const char* word, int op, int* rc = nullptr) {
    int32_t* l = nullptr;
    int r = DYL_expand_name(gsv, db, -1, word, &l, op);
    if (rc) *rc = r;
    std::vector<int32_t> v;
    if (l) v.assign(l + 1, l + 1 + l[0]);
    std::free(l);
    return v;
  }
  // Same list layout as Expand, but this calls the wildcard expansion directly on FWWORD, which
  // lets a test pass a mode such as DYL_WILD_EXACT.
  std::vector<int32_t> Wild(const char* pattern, int mode, int* rc = nullptr) {
    int32_t* l = nullptr;
    int r = DYL_expand_wild(gsv, &l, db, wf, pattern, mode);
    if (rc) *rc = r;
    std::vector<int32_t> v;
    if (l) v.assign(l + 1, l + 1 + l[0]);
    std::free(l);
    return v;
  }
  long Count(int number) const {
    return std::count_if(k.log.msgs.begin(), k.log.msgs.end(),
                         [&](const auto& m) { return m.number == number; });
  }
  int Depth(int kind) {
    // The buffer starts zeroed, so an entry that is not there counts as depth 0, the same as no
    // tree.
    uint8_t b[3] = {};
    VDBN_read_entry(gsv, db, "FWIDX", 1 + kind, b, 3);
    // The depth is in the low seven bits; the mask keeps the remaining bit of the byte out of it.
    return b[0] & 0x7F;
  }
  // Every probe: the accelerated and the plain search agree.
  void Agree(const std::vector<std::string>& probes, int orderFid, int mode) {
    FwCmpArg arg{mode, 0};
    for (const std::string& p : probes) {
      long pa = -9, ea = -9, pb = -9, eb = -9;
      int ra = FwAccl_search(gsv, db, orderFid, wf, FW_ACCL_WORDS, mode, p.c_str(), &pa, &ea);
      int rb = VDB_find(gsv, db, orderFid, wf, 0, -1, FwAccl_compare, &arg, p.c_str(), 1, &pb, &eb);
      ASSERT_EQ(ra, rb) << p;
      // The entry is compared on a miss too, so the accelerated search must report the same entry
      // as the plain one even for a word that is not in the list.
      ASSERT_EQ(ea, eb) << p;
      // The position is compared after a hit only; on a miss the two searches may leave different
      // values there.
      if (rb == 0) {
        ASSERT_EQ(pa, pb) << p;
      }
    }
  }
};

// Makes n words of one to seven letters from a tiny alphabet, so that shared prefixes and case
// variants are frequent. Every fifth word is followed by its swapped-case twin, so 9000 asked for
// gives 10800 before duplicates go. The fixed seed repeats the same list on each run.
std::vector<std::string> RandomWords(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char letters[] = "aAbBcCmMzZ";
  std::vector<std::string> w;
  for (size_t i = 0; i < n; i++) {
    std::string s;
    size_t len = 1 + rng() % 7;
    for (size_t j = 0; j < len; j++) s += letters[rng() % 10];
    w.push_back(s);
    if (i % 5 == 0) {  // a case variant of it
      std::string v = s;
      for (char& c : v)
        c = (char)(std::isupper((unsigned char)c) ? std::tolower(c) : std::toupper(c));
      w.push_back(v);
    }
  }
  return w;
}

// Mixes hits with near misses: the words themselves, fresh random words, and for every seventh
// word its first two letters and the word with an a added. A one-letter word is its own prefix, as
// substr stops at the end.
std::vector<std::string> Probes(const std::vector<std::string>& words, unsigned seed) {
  std::vector<std::string> p = words;
  for (const std::string& w : RandomWords(3000, seed)) p.push_back(w);
  for (size_t i = 0; i < words.size(); i += 7) {
    p.push_back(words[i].substr(0, 2));
    p.push_back(words[i] + "a");
  }
  // The empty probe checks a search for something shorter than any word in the list.
  p.push_back("");
  return p;
}

TEST(FwAcclDepth, FollowsTheWordCount) {
  struct Case {
    long words;
    // The cases sit on both sides of a step: 4095 words get no tree and 4096 get depth 7; 163839
    // words get 12 and 163840 get 13. Five million words still get 13, so the depth does not go on
    // growing with the list.
    int depth;
  } cases[] = {{4095, 0}, {4096, 7}, {8191, 8}, {163839, 12}, {163840, 13}, {5000000, 13}};
  for (const Case& c : cases) EXPECT_EQ(FwAccl_depth(c.words), c.depth) << c.words;
}

TEST_F(FwAccl, AcceleratedSearchAgreesWithThePlainSearchOverWordOrder) {
  auto words = Fill(RandomWords(9000, 1));
  ASSERT_EQ(FwAccl_create(gsv, db, 0), 0) << k.log.Text();
  ASSERT_EQ(Depth(FW_ACCL_WORDS), FwAccl_depth((long)words.size()));
  // A kind that already has a tree is refused, so a rebuild needs the old trees gone first,
  // through FwAccl_clear or FW_cluster.
  EXPECT_EQ(FwAccl_index(gsv, db, FW_ACCL_WORDS, 0), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_FW_ACCL_EXISTS));
  EXPECT_EQ(FwAccl_index(gsv, db, 5, 0), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_FW_ACCL_KIND));
  auto probes = Probes(words, 2);
  Agree(probes, -1, FW_CMP_EXACT);
  Agree(probes, -1, FW_CMP_NOCASE);
  // Building the clusters of a new batch drops the trees.
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_STEM), 0);
  EXPECT_EQ(Depth(FW_ACCL_WORDS), 0);
  // This second create succeeds because FW_cluster has just removed the trees of the first.
  ASSERT_EQ(FwAccl_create(gsv, db, 0), 0);
  EXPECT_GT(Depth(FW_ACCL_WORDS), 0);
  // A word list grown since the tree was built is searched plainly.
  ASSERT_EQ(VDBF_write_string(gsv, db, wf, (long)words.size(), "zzzzzzzz"), 0);
  Agree({"zzzzzzzz", "m", "ZZZ"}, -1, FW_CMP_EXACT);
}

TEST_F(FwAccl, AcceleratedSearchAgreesOverCaseClusterOrder) {
  auto words = Fill(RandomWords(9000, 3));
  // The case cluster comes before the accelerator, since the tree takes its order from CASEDEX
  // only if that is filled when the tree is built.
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE), 0);
  ASSERT_EQ(FwAccl_create(gsv, db, 0), 0);
  uint8_t b[3] = {};
  // The entry is read raw because Depth masks the byte, while this test wants the order flag
  // stored beside the depth.
  ASSERT_EQ(VDBN_read_entry(gsv, db, "FWIDX", 1, b, 3), 0);
  EXPECT_TRUE(b[0] & FW_ACCL_CASEDEX) << "the tree follows CASEDEX";
  // The tree follows CASEDEX, so the plain search gets that field as its order as well, and the
  // comparison ignores case to match it.
  Agree(Probes(words, 4), VDBN_id(gsv, db, "CASEDEX"), FW_CMP_NOCASE);
}

TEST_F(FwAccl, FewerThan4096WordsGetNoAccelerator) {
  // 3000 draws plus 600 case variants make at most 3600 words, which stays under the threshold
  // whatever the seed yields.
  Fill(RandomWords(3000, 5));
  ASSERT_LT(VDBF_num_entries(gsv, db, wf), 4096);
  // Too few words is no error: the call returns 0 and simply leaves no tree.
  ASSERT_EQ(FwAccl_create(gsv, db, FW_CLUSTER_STEM), 0);
  EXPECT_EQ(Depth(FW_ACCL_WORDS), 0);
}

// A new index's builder hands the accelerator the words and cluster
// orders it holds: the trees are the ones built by reading the table.
TEST_F(FwAccl, TreesFromTheBuildersWordsAreTheTreesReadBack) {
  StrCharset over{};
  over.stemcpy = FakeStem;
  ASSERT_EQ(STR_set_charset(gsv, "english", &over), 0);
  auto words = Fill(RandomWords(9000, 7));
  std::string bytes;
  std::vector<uint32_t> at;
  for (const std::string& w : words) {
    at.push_back((uint32_t)bytes.size());
    // size() + 1 takes the terminating zero along, so each offset in at leads to a complete C
    // string.
    bytes.append(w.c_str(), w.size() + 1);
  }
  FwKeptWords kept;
  // kept borrows these buffers rather than owning them. The pointers are taken after the loop
  // because growing bytes or at could move their storage.
  kept.bytes = bytes.data();
  kept.at = at.data();
  kept.n = (long)words.size();
  // Passing kept lets the cluster build leave its CASEDEX and STEMDEX orders there, which the
  // accelerator then uses instead of reading the table.
  ASSERT_EQ(FW_cluster_words(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM, kept.bytes, kept.at, kept.n, &kept), 0);
  ASSERT_EQ(kept.casedex.size(), words.size());
  ASSERT_EQ(kept.stemdex.size(), words.size());
  // Reads all of FWIDX as raw three-byte entries, so headers and tree nodes are both part of the
  // comparison.
  auto trees = [&] {
    int idx = VDBN_id(gsv, db, "FWIDX");
    std::vector<uint8_t> all;
    for (long e = 0; e < VDBF_num_entries(gsv, db, idx); e++) {
      uint8_t b[3] = {};
      EXPECT_GE(VDBF_read_entry(gsv, db, idx, e, b, 3), 0);
      all.insert(all.end(), b, b + 3);
    }
    return all;
  };
  ASSERT_EQ(FwAccl_create(gsv, db, FW_CLUSTER_STEM, &kept), 0) << k.log.Text();
  ASSERT_GT(Depth(FW_ACCL_WORDS), 0);
  ASSERT_GT(Depth(FW_ACCL_STEMS), 0);
  std::vector<uint8_t> from_memory = trees();
  // The first trees must be copied out before this clear, which is needed because a kind with a
  // tree cannot be indexed again.
  ASSERT_EQ(FwAccl_clear(gsv, db), 0);
  ASSERT_EQ(FwAccl_create(gsv, db, FW_CLUSTER_STEM), 0);
  EXPECT_TRUE(trees() == from_memory);
  // Words that are not the whole table are not used: the table is read.
  ASSERT_EQ(FwAccl_clear(gsv, db), 0);
  // Dropping one word makes the count differ from the table's, which is what rules the kept words
  // out.
  kept.n--;
  ASSERT_EQ(FwAccl_create(gsv, db, FW_CLUSTER_STEM, &kept), 0);
  EXPECT_TRUE(trees() == from_memory);
}

const std::vector<std::string> kWords = {"APPLE", "Apple", "apple", "ran", "run",
                                         "runs",  "runt",  "runts", "bee"};
// In index order: APPLE 0, Apple 1, apple 2, bee 3, ran 4, run 5, runs 6, runt 7, runts 8.
using L = std::vector<int32_t>;

// Installs the stem and sound functions before any test fills an index, so that cluster building
// and later expansion derive the same stems and codes.
class FwExpand : public FwAccl {
 protected:
  void SetUp() override {
    FwAccl::SetUp();
    StrCharset over{};
    over.stemcpy = FakeStem;
    over.soundex = FakeSound;
    ASSERT_EQ(STR_set_charset(gsv, "english", &over), 0);
  }
};

TEST_F(FwExpand, WordFindsCaseVariantsThroughTheCaseCluster) {
  auto w = Fill(kWords);
  ASSERT_EQ(w[3], "bee");
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE), 0);
  EXPECT_EQ(Expand("apple", DYL_OP_WORD), (L{0, 1, 2}));
  EXPECT_EQ(Expand("APPLE", DYL_OP_WORD), (L{0, 1, 2}));
  EXPECT_EQ(Expand("Apple", DYL_OP_CASE), (L{1}));
  // The flag turns the case-blind word operator into an exact one, so apple finds entry 2 and not
  // its variants.
  EXPECT_EQ(Expand("apple", DYL_OP_WORD | DYL_OP_CASEFLAG), (L{2}));
  EXPECT_EQ(Expand("pear", DYL_OP_WORD), (L{}));
  EXPECT_EQ(Expand("pear", 17), (L{})) << "other operators give an empty list";
}

TEST_F(FwExpand, WordWalksNeighboursWhenTheCaseClusterIsUnfilled) {
  auto w = Fill(kWords);
  int cf = VDBN_id(gsv, db, "CASEDEX");
  // Zeros in every entry give a CASEDEX that exists but holds no order, which is the state this
  // test needs.
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(VDBF_write_integer(gsv, db, cf, (long)i, 0), 0);
  ASSERT_EQ(FW_access_cluster(gsv, db, "CASEDEX"), FW_CLUSTER_UNSORTED);
  EXPECT_EQ(Expand("aPPle", DYL_OP_WORD), (L{0, 1, 2}));
  // The neighbour walk compares whole words: RUNT reaches runt at 7 and stops short of runts at 8.
  EXPECT_EQ(Expand("RUNT", DYL_OP_WORD), (L{7}));
}

// FWWORD is in exact order, where the case variants of a word may lie apart
// ("CAT" < "Cab" < "cat"): with the case cluster unfilled or filled, a
// case-blind word reaches every variant, as a scan of the whole list does.
TEST_F(FwExpand, WordReachesEveryCaseVariantInExactOrder) {
  auto w = Fill(RandomWords(3000, 13));
  int cf = VDBN_id(gsv, db, "CASEDEX");
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(VDBF_write_integer(gsv, db, cf, (long)i, 0), 0);
  std::vector<std::string> probes = {"ABC", "CAB", "a", "Zz", "mAc", "nothing"};
  for (size_t i = 0; i < w.size(); i += 37) probes.push_back(w[i]);
  // The unfilled state has to come first, because building the cluster fills the field for the
  // rest of the test.
  for (bool filled : {false, true}) {
    if (filled) {
      ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE), 0);
    }
    ASSERT_EQ(FW_access_cluster(gsv, db, "CASEDEX") >= 0, filled);
    for (const std::string& p : probes) {
      // The probes hold no wildcard characters, so the match compares whole words without regard
      // to case. The scan runs in entry order, so the expansion must return its entries in
      // ascending order too.
      L want;
      for (size_t i = 0; i < w.size(); i++)
        if (STR_wildcard_match(gsv, p.c_str(), w[i].c_str(), (int)w[i].size(), 1) == 1)
          want.push_back((int32_t)i);
      int rc = -9;
      EXPECT_EQ(Expand(p.c_str(), DYL_OP_WORD, &rc), want) << p << (filled ? " filled" : "");
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(FwExpand, WithoutACaseClusterTheUpperCasedWordIsFoundExactly) {
  dir.Write("nocase.did", R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
    fixwidth: FWDATA_SZ 4 UNSIGNED-INTEGER
    varwidth: FWDATA fwd
  }
  data-table: fwx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)");
  Fill(kWords, dir.P("nocase.did"));
  EXPECT_EQ(Expand("apple", DYL_OP_WORD), (L{0}));
  EXPECT_EQ(Expand("apple", DYL_OP_CASE), (L{0}));
  // Without the cluster even the Case operator looks up the upper-cased form, so Apple gives APPLE
  // at 0 although Apple itself is entry 1.
  EXPECT_EQ(Expand("Apple", DYL_OP_CASE), (L{0}));
  EXPECT_EQ(Count(MN_DYL_WARN), 1) << "the Case warning is given once per session";
}

TEST_F(FwExpand, StemAndSoundexTakeTheirClusterGroups) {
  Fill(kWords);
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND), 0)
      << k.log.Text();
  // ran and runs both reduce to run, so the group is ran 4, run 5 and runs 6.
  EXPECT_EQ(Expand("runs", DYL_OP_STEM), (L{4, 5, 6}));
  EXPECT_EQ(Expand("runts", DYL_OP_STEM), (L{7, 8}))
      << "the neighbouring group is told apart by its marks";
  // rat is not in the list; its code 7 alone leads to the group.
  EXPECT_EQ(Expand("rat", DYL_OP_SOUNDEX), (L{4, 5, 6, 7, 8}));
  // apples reduces to apple, and stems keep their case, so APPLE and Apple stay outside the group.
  EXPECT_EQ(Expand("apples", DYL_OP_STEM), (L{2}));
  EXPECT_FALSE(k.log.Saw(MN_DYL_WARN));
}

TEST_F(FwExpand, StemWithoutItsClusterWarnsOnceAndSearchesTheWord) {
  Fill(kWords);
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE), 0);
  EXPECT_EQ(Expand("runs", DYL_OP_STEM), (L{6}));
  // The fallback is the ordinary case-blind word search, which here goes through the case cluster
  // and finds all three variants.
  EXPECT_EQ(Expand("Apple", DYL_OP_STEM), (L{0, 1, 2}));
  EXPECT_EQ(Expand("run", DYL_OP_SOUNDEX), (L{5}));
  EXPECT_EQ(Count(MN_DYL_WARN), 2) << "once for Stem, once for Soundex";
}

TEST_F(FwExpand, WildcardsTakeThePrefixRange) {
  Fill(kWords);
  EXPECT_EQ(Wild("ru*", 0), (L{5, 6, 7, 8}));
  EXPECT_EQ(Wild("RU*", 0), (L{5, 6, 7, 8}));
  EXPECT_EQ(Wild("RU*", DYL_WILD_EXACT), (L{}));
  EXPECT_EQ(Wild("r?n", 0), (L{4, 5}));
  // With no literal prefix there is no range to narrow to, so words from anywhere in the list can
  // match.
  EXPECT_EQ(Wild("*s", 0), (L{6, 8}));
  EXPECT_EQ(Wild("ap*", DYL_WILD_EXACT), (L{2}));
  EXPECT_EQ(Wild("q*", 0), (L{}));
  EXPECT_EQ(Expand("app*", DYL_OP_WILDCARD), (L{0, 1, 2}));
  int rc = 0;
  // The bracket is left open, so the pattern itself is refused, unlike q* above, which is valid
  // and matches nothing.
  Wild("[a", 0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(k.log.Saw(MN_DYL_WILD_FILTER));
}

TEST_F(FwExpand, AWildcardWhosePrefixEndsInTheLastCharacterReachesTheEnd) {
  const StrCharset* cs = STR_cs(gsv);
  // Finds the byte with the highest case-folded sort weight. No character sorts after it, so the
  // end of its prefix range cannot be found by stepping to a next character and must be the end of
  // the list.
  int top = 1;
  for (int b = 1; b < 256; b++)
    if (cs->sort[cs->toupper[b]] > cs->sort[cs->toupper[top]]) top = b;
  std::string t(1, (char)top);
  auto w = Fill({"abc", "m", t + "a", t + "b", t});
  std::string pat = t + "*";
  auto got = Wild(pat.c_str(), 0);
  L want;
  for (size_t i = 0; i < w.size(); i++)
    if (w[i][0] == (char)top) want.push_back((int32_t)i);
  EXPECT_EQ(want.size(), 3u);
  EXPECT_EQ(got, want);
}

// FWWORD is in exact order, where the case variants of a prefix lie apart
// ("PYTHON" < "Py" < "package" < "py"): a case-blind prefix reaches every
// variant, a case-exact one only its own.
TEST_F(FwExpand, APrefixReachesEveryCaseVariant) {
  const StrCharset* cs = STR_cs(gsv);
  bool latin = cs->toupper[0xE9] == 0xC9;  // the charset folds e-acute
  // The byte is built apart from the text because c is a hex digit: written as one literal, the
  // escape would swallow it.
  const std::string upper = std::string(1, '\xC9') + "cole",
                    lower = std::string(1, '\xE9') + "cole";
  auto w = Fill({"Python", "python", "PYTHON", "pyramid", "package", "Pascal", "py", "Py", "apple",
                 "zebra", upper, lower});
  using S = std::vector<std::string>;
  struct Case {
    const char* pattern;
    int mode;
    S want;
  } cases[] = {
      {"py*", 0, {"PYTHON", "Py", "Python", "py", "pyramid", "python"}},
      {"PY*", 0, {"PYTHON", "Py", "Python", "py", "pyramid", "python"}},
      {"pyt*", 0, {"PYTHON", "Python", "python"}},
      {"python*", 0, {"PYTHON", "Python", "python"}},  // a whole word
      {"p*", 0, {"PYTHON", "Pascal", "Py", "Python", "package", "py", "pyramid", "python"}},
      {"py*", DYL_WILD_EXACT, {"py", "pyramid", "python"}},
      {"Py*", DYL_WILD_EXACT, {"Py", "Python"}},
      {"PY*", DYL_WILD_EXACT, {"PYTHON"}},
      {"pyx*", 0, {}},
      {"q*", 0, {}},
      {"py*n", 0, {"PYTHON", "Python", "python"}},  // literal prefix, then filtered
      {"p?t*", 0, {"PYTHON", "Python", "python"}},
      {"py*n", DYL_WILD_EXACT, {"python"}},
      {"\xE9*", 0, latin ? S{upper, lower} : S{lower}},
      {"\xC9*", DYL_WILD_EXACT, {upper}},
  };
  for (const Case& c : cases) {
    int rc = -9;
    auto got = Wild(c.pattern, c.mode, &rc);
    EXPECT_EQ(rc, 0) << c.pattern;
    S words;
    for (int32_t e : got) words.push_back(w[(size_t)e]);
    // Both sides are sorted bytewise, so this check covers which words are found and not their
    // order.
    S want = c.want;
    std::sort(want.begin(), want.end());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, want) << c.pattern << " mode " << c.mode;
  }
}

// Over many mixed-case words, every prefix expansion is what a scan of the
// whole list with the pattern gives.
TEST_F(FwExpand, PrefixExpansionAgreesWithAFullScan) {
  auto w = Fill(RandomWords(3000, 11));
  for (const char* pat : {"a*", "Ab*", "mZc*", "cab*", "zZzZ*", "B*m", "ab?*", "*"}) {
    for (int mode : {0, (int)DYL_WILD_EXACT}) {
      L want;
      // The matcher's last argument means ignore case, the reverse of DYL_WILD_EXACT, hence the
      // swap of 0 and 1.
      for (size_t i = 0; i < w.size(); i++)
        if (STR_wildcard_match(gsv, pat, w[i].c_str(), (int)w[i].size(), mode ? 0 : 1) == 1)
          want.push_back((int32_t)i);
      int rc = -9;
      EXPECT_EQ(Wild(pat, mode, &rc), want) << pat << " mode " << mode;
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST_F(FwExpand, ListsOf10000EntriesAreRefused) {
  StrCharset over{};
  over.stemcpy = OneStem;
  // Replaces the stem function that SetUp installed; it must happen before FW_cluster computes the
  // stems.
  ASSERT_EQ(STR_set_charset(gsv, "english", &over), 0);
  auto w = Fill(RandomWords(14000, 7));
  ASSERT_GE(w.size(), 10000u);
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_STEM), 0);
  int rc = 0;
  Wild("*", 0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(k.log.Saw(MN_DYL_WILD_TOO_MANY));
  // abc has the stem x like every other word, so its group is the entire list and passes the
  // limit.
  Expand("abc", DYL_OP_STEM, &rc);
  EXPECT_EQ(rc, MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_DYL_TOO_MANY));
  // The same long list still answers a narrow prefix, so the limit applies to the entries found
  // and not to the size of the index.
  EXPECT_EQ(Wild("aaa*", 0, &rc).size() > 0, true);
  EXPECT_EQ(rc, 0);
}

}  // namespace
