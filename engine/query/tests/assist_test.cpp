// Assists over small databases made through the database layer: thesaurus
// texts (brackets removed, expansion lists joined by Or and checked
// against the entry count), the parse into a carda tree and the fallback
// to one word with one warning, "QPARSER" decoding, collection word lists
// (absent, empty, reopened only on a change or a newer revision), and
// browsing and finding over a word list.
#include "engine/query/assist.h"

#include <gtest/gtest.h>
#include <utime.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/config/pref.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/base/text/str.h"
#include "engine/index/fwi.h"
#include "engine/query/crd.h"
#include "engine/query/evbind.h"
#include "engine/query/kbexp.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tpop.h"
#include "engine/query/wordlist.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace {

const char* const kThesaurusClass = R"($control: 1
descriptor:
{
  data-table: ast
  {
    varwidth: WORD awd
    varwidth: SYNONYMS asy
    varwidth: EXPLIST aex
    fixwidth: EXPLEN 4 UNSIGNED-INTEGER
    fixwidth: THDSTAMP 4 UNSIGNED-INTEGER
    varwidth: QPARSER aqp
  }
}
$$
)";

void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

std::string Le(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) s += (char)(w >> (8 * i) & 0xFF);
  return s;
}

std::string Le3(std::initializer_list<uint32_t> numbers) {
  std::string s;
  for (uint32_t n : numbers)
    for (int i = 0; i < 3; i++) s += (char)(n >> (8 * i) & 0xFF);
  return s;
}

struct Entry {
  const char* word;
  const char* synonyms;
  std::string explist;
  long explen;
};

class AssistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0);
    dir.Write("ast.ddd", kThesaurusClass);
  }
  // A thesaurus database at name with entries (and QPARSER bytes).
  std::string MakeDb(const std::string& name, const std::vector<Entry>& entries,
                     const std::string& qparser = "") {
    VDB* db = nullptr;
    std::string path = dir.P(name);
    EXPECT_EQ(VDB_open_create(k.gsv, &db, path.c_str(), 0, VDB_OPEN_RW, dir.P("ast.ddd").c_str()),
              0)
        << k.log.Text();
    if (!db) return path;
    for (size_t i = 0; i < entries.size(); i++) {
      const Entry& e = entries[i];
      EXPECT_EQ(VDBN_write_entry(k.gsv, db, "WORD", (long)i, e.word, (long)std::strlen(e.word) + 1),
                0);
      EXPECT_EQ(VDBN_write_entry(k.gsv, db, "SYNONYMS", (long)i, e.synonyms,
                                 (long)std::strlen(e.synonyms) + 1),
                0);
      if (!e.explist.empty()) {
        EXPECT_EQ(VDBN_write_entry(k.gsv, db, "EXPLIST", (long)i, e.explist.data(),
                                   (long)e.explist.size()),
                  0);
        EXPECT_EQ(VDBN_write_integer(k.gsv, db, "EXPLEN", (long)i, e.explen), 0);
      }
    }
    EXPECT_EQ(VDBN_write_integer(k.gsv, db, "THDSTAMP", 0, 4321), 0);
    if (!qparser.empty()) {
      EXPECT_EQ(VDBN_write_entry(k.gsv, db, "QPARSER", 0, qparser.data(), (long)qparser.size()), 0);
    }
    EXPECT_EQ(VDB_close(k.gsv, db, 4), 0);
    return path;
  }
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
  zeltest::ScratchDir dir;
};

TEST_F(AssistTest, ThesaurusTextDropsBracketsAndParsesIntoATree) {
  std::string path =
      MakeDb("thes.syd", {{"car", "auto, automobile [old]", "", 0}, {"pet", "", "", 0}});
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", path.c_str()), 0) << k.log.Text();
  VDB* db = nullptr;
  ASSERT_EQ(AssistVdb(k.gsv, TPOP_THESAURUS, &db, nullptr), 0) << k.log.Text();
  std::string text;
  ASSERT_EQ(AssistExpandStr(k.gsv, TPOP_THESAURUS, "CAR", db, &text), 0);
  EXPECT_EQ(text, "CAR, auto, automobile");
  ASSERT_EQ(AssistExpandStr(k.gsv, TPOP_THESAURUS, "bus", db, &text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(AssistExpandStr(k.gsv, TPOP_THESAURUS, "pet", db, &text), MSG_FAIL);  // empty synonyms
  EXPECT_EQ(AssistStamp(k.gsv, TPOP_THESAURUS), 4321);

  CrdTopHandle tree = 0;
  ASSERT_EQ(AssistExpand(k.gsv, TPOP_THESAURUS, "car", 0, &tree), 0) << k.log.Text();
  EXPECT_EQ(CRD_op(k.gsv, tree) & OP_ROW, (OpCode)TPOP_ANY);
  EXPECT_EQ(CRD_ccount(k.gsv, tree), 3);
  EXPECT_EQ(AssistFree(k.gsv, tree), 0);
}

TEST_F(AssistTest, ExpansionListsJoinByOrAndAreRangeChecked) {
  std::string path = MakeDb("list.syd", {{"a", "A", "", 0},
                                         {"b", "B", "", 0},
                                         {"both", "-", Le3({0, 1}), 2},
                                         {"bad", "-", Le3({0, 7}), 2}});
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", path.c_str()), 0);
  VDB* db = nullptr;
  ASSERT_EQ(AssistVdb(k.gsv, TPOP_THESAURUS, &db, nullptr), 0) << k.log.Text();
  std::string text;
  ASSERT_EQ(AssistExpandStr(k.gsv, TPOP_THESAURUS, "both", db, &text), 0);
  EXPECT_EQ(text, "(A) <Or> (B)");
  EXPECT_EQ(AssistExpandStr(k.gsv, TPOP_THESAURUS, "bad", db, &text), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_ASSIST_BAD_LIST));
  // the joined text parses under the default settings: both entries count
  CrdTopHandle tree = 0;
  ASSERT_EQ(AssistExpand(k.gsv, TPOP_THESAURUS, "both", 0, &tree), 0) << k.log.Text();
  EXPECT_EQ(CRD_op(k.gsv, tree), (OpCode)TPOP_OR);
  EXPECT_EQ(CRD_ccount(k.gsv, tree), 2);
  EXPECT_FALSE(k.log.Saw(MN_PQ_NOPARSE)) << k.log.Text();
  EXPECT_EQ(AssistFree(k.gsv, tree), 0);
}

TEST_F(AssistTest, DisabledAssistFallsBackToAStemWordWithOneWarning) {
  ASSERT_EQ(PREF_set_string(k.gsv, "_assist_typo", "-"), 0);
  for (int i = 0; i < 2; i++) {
    CrdTopHandle tree = 0;
    ASSERT_EQ(AssistExpand(k.gsv, TPOP_TYPO, "helo", 0, &tree), 0) << k.log.Text();
    EXPECT_EQ(CRD_op(k.gsv, tree), (OpCode)TPOP_STEM);
    AssistFree(k.gsv, tree);
  }
  int warnings = 0;
  for (const auto& m : k.log.msgs) warnings += m.number == MN_ASSIST_UNAVAILABLE;
  EXPECT_EQ(warnings, 1);
}

TEST_F(AssistTest, BadQParserDisablesTheThesaurusForGood) {
  std::string path = MakeDb("bad.syd", {{"car", "auto", "", 0}}, Le({0x2222, 0}));
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", path.c_str()), 0);
  VDB* db = nullptr;
  EXPECT_EQ(AssistVdb(k.gsv, TPOP_THESAURUS, &db, nullptr), MSG_FAIL);
  MakeDb("good.syd", {{"car", "auto", "", 0}});
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", dir.P("good.syd").c_str()), 0);
  EXPECT_EQ(AssistVdb(k.gsv, TPOP_THESAURUS, &db, nullptr), MSG_FAIL);  // never retried
}

// A bound expanding word carries the stamp of the assist data behind it
// (so a stored index built with other data is not used): the thesaurus's
// stamp, also for a word it does not hold (new data may hold it), 16384
// when the assist has no data; the carda's level takes it, keeping a
// negative level negative.
TEST_F(AssistTest, BindingRestampsExpandingWords) {
  std::string path = MakeDb("thes.syd", {{"car", "auto, automobile", "", 0}});
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", path.c_str()), 0);
  ASSERT_EQ(PREF_set_string(k.gsv, "_assist_typo", "-"), 0);
  const int16_t thes = (4321 >> 5) & 0x3FFF;
  struct {
    OpCode op;
    const char* word;
    int level;
    int16_t stamp;
  } cases[] = {{TPOP_THESAURUS, "car", 0, thes},
               {TPOP_THESAURUS, "car", -7, int16_t(-thes)},
               {TPOP_TYPO, "helo", 0, 16384},
               {TPOP_THESAURUS, "bus", 3, thes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    CrdTopHandle h = 0;
    ASSERT_EQ(CRDtop_create(k.gsv, nullptr, nullptr, c.op, &h), 0) << k.log.Text();
    ASSERT_EQ(CRD_write_text(k.gsv, h, CRDA_VALUE, c.word), 0);
    ASSERT_EQ(CRD_write_int(k.gsv, h, CRDA_LEVEL, c.level), 0);
    EvProgNode* n = nullptr;
    ASSERT_EQ(EvProgBind(k.gsv, &n, h, nullptr), 0) << k.log.Text();
    EXPECT_EQ(n->xid_stamp, c.stamp);
    EXPECT_EQ(int16_t(CRD_sugar_int(k.gsv, h, CRDA_LEVEL)), c.stamp);
    EvProgUnbind(k.gsv, n);
    CRDtop_delete(k.gsv, h, 1);
  }
}

// Entries that name expanding words again: each other, themselves, or a
// fan of distinct entries. Binding ends, each word on a path is expanded
// once, and the words stay searchable.
TEST_F(AssistTest, ExpansionsThatNameExpandingWordsEnd) {
  std::vector<Entry> entries = {{"car", "<Thesaurus> auto", "", 0},
                                {"auto", "<Thesaurus> car, <Typo> auto", "", 0},
                                {"self", "<Thesaurus> self", "", 0}};
  // w0 expands into w1a and w1b, each of those into two more, 24 levels
  // deep: sixteen million expansions if each were followed.
  std::vector<std::string> fan;
  for (int i = 0; i < 24; i++)
    fan.push_back("w" + std::to_string(i) + "a"), fan.push_back("w" + std::to_string(i) + "b");
  std::vector<std::string> syn;
  for (int i = 0; i < 48; i++)
      syn.push_back("<Thesaurus> w" + std::to_string(i / 2 + 1) + "a, <Thesaurus> w" +
                    std::to_string(i / 2 + 1) + "b");
  for (size_t i = 0; i < fan.size(); i++) entries.push_back({fan[i].c_str(), syn[i].c_str(), "", 0});
  std::string path = MakeDb("loop.syd", entries);
  ASSERT_EQ(PREF_set_string(k.gsv, "thesaurus", path.c_str()), 0);
  ASSERT_EQ(PREF_set_string(k.gsv, "_assist_typo", path.c_str()), 0);
  for (const char* word : {"car", "auto", "self", "w0a"}) {
    SCOPED_TRACE(word);
    CrdTopHandle h = 0;
    ASSERT_EQ(CRDtop_create(k.gsv, nullptr, word, TPOP_THESAURUS, &h), 0) << k.log.Text();
    EvProgNode* n = nullptr;
    ASSERT_EQ(EvProgBind(k.gsv, &n, h, nullptr), 0) << k.log.Text();
    EXPECT_FALSE(k.log.Saw(MN_EV_NOMEM)) << k.log.Text().substr(0, 300);
    EvProgUnbind(k.gsv, n);
    CRDtop_delete(k.gsv, h, 1);
  }
}

TEST(AssistDecode, QParserWordsAndExplistNumbers) {
  AssistQParser qp;
  std::string both =
      Le({0x1111, 3, TPOP_WORD, TPOP_WORD, TPOP_PHRASE, TPOP_OR, 1, 0, 1, 0, 1, 1, 0, 5}) + "field";
  ASSERT_EQ(AssistPqDecode((const uint8_t*)both.data(), (long)both.size(), &qp), 0);
  EXPECT_EQ(qp.defop, (OpCode)TPOP_WORD);
  EXPECT_EQ(qp.cfg.defleaf, (OpCode)TPOP_WORD);
  EXPECT_EQ(qp.cfg.defphrs, (OpCode)TPOP_PHRASE);
  EXPECT_EQ(qp.cfg.defcomb, (OpCode)TPOP_OR);
  EXPECT_EQ(qp.cfg.automatch, 1);
  EXPECT_EQ(qp.cfg.autowild, 1);
  EXPECT_EQ(qp.cfg.force_case, 1);
  EXPECT_EQ(qp.cfg.force_oparg, 5);
  EXPECT_EQ(qp.text, "field");
  struct {
    std::string bytes;
    int rc;
  } cases[] = {{"", 0},
               {Le({0x1111, 0}), 0},
               {Le({0x1112, 0}), MSG_FAIL},
               {Le({0x1111, 1, 1, 2}), MSG_FAIL},  // settings cut short
               {Le({0x1111, 2}), MSG_FAIL},        // default operator missing
               {"\x11\x11", MSG_FAIL}};
  for (const auto& c : cases)
    EXPECT_EQ(AssistPqDecode((const uint8_t*)c.bytes.data(), (long)c.bytes.size(), &qp), c.rc);
  std::string list = Le3({1, 0x123456}) + "x";
  const uint8_t* cur = (const uint8_t*)list.data();
  long rest = (long)list.size(), v = 0;
  ASSERT_EQ(AssistReadExplist(&cur, &rest, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(AssistReadExplist(&cur, &rest, &v), 0);
  EXPECT_EQ(v, 0x123456);
  EXPECT_EQ(AssistReadExplist(&cur, &rest, &v), MSG_FAIL);
}

// ---- word lists -----------------------------------------------------------------------

class WordListTest : public AssistTest {
 protected:
  // A word list revision with words (sorted as given).
  void MakeList(const std::string& name, const std::vector<std::string>& words,
                int clusters = 0) {
    mkdir(dir.P("assists").c_str(), 0777);
    VDB* db = nullptr;
    std::string style = std::string(ZEL_TEST_FIXTURES) + "/index/style/style.did";
    ASSERT_EQ(VDB_open_create(k.gsv, &db, dir.P("assists/" + name).c_str(), 0, VDB_OPEN_RW,
                              style.c_str()),
              0)
        << k.log.Text();
    int wf = VDBN_id(k.gsv, db, "FWWORD");
    for (size_t i = 0; i < words.size(); i++)
      ASSERT_EQ(VDBF_write_string(k.gsv, db, wf, (long)i, words[i].c_str()), 0);
    if (clusters) {
      ASSERT_EQ(FW_cluster(k.gsv, db, clusters), 0) << k.log.Text();
    }
    ASSERT_EQ(VDB_close(k.gsv, db, 4), 0);
  }
};

TEST_F(WordListTest, RefreshOpensTheNewestRevisionOnlyWhenItChanges) {
  ZelIdxQWord* wl = nullptr;
  ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
  EXPECT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0);  // no assists folder
  EXPECT_EQ(wl->db, nullptr);
  MakeList("00000001.wld", {});
  EXPECT_EQ(ZelIdxQWordRefresh(k.gsv, wl), MSG_FAIL);  // empty FWWORD
  EXPECT_EQ(wl->db, nullptr);
  MakeList("00000002.wld", {"alpha", "beta"});
  ASSERT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0) << k.log.Text();
  ASSERT_NE(wl->db, nullptr);
  EXPECT_EQ(wl->count, 2);
  int opens = wl->opens;
  ASSERT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0);
  EXPECT_EQ(wl->opens, opens);                           // unchanged: not opened again
  MakeList("00000003.wld", {"alpha", "beta", "gamma"});  // beside the unchanged open one
  ASSERT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0);
  EXPECT_EQ(wl->count, 3);
  EXPECT_EQ(wl->opens, opens + 1);
  ZelIdxAssistFree(k.gsv, wl);
}

// A word list opens whatever its file's modification time, one that no
// stored date holds included (before 1904, from 2040-02-06 06:28:16 GMT
// on, past 2262), and is not opened again while the file is unchanged.
TEST_F(WordListTest, AListOpensWhateverTheModificationTimeOfItsFile) {
  MakeList("00000001.wld", {"alpha", "beta"});
  std::string file = dir.P("assists/00000001.wld");
  struct Case {
    const char* what;
    time_t t;
  } cases[] = {{"1901-12-13 20:45:52", time_t(INT32_MIN)},
               {"1904-01-01 00:00:00", time_t(-2082844800)},
               {"1970-01-01 00:00:00", time_t(0)},
               {"2040-02-06 06:28:16", time_t(2212122496)},
               {"2446-05-10 22:38:55", time_t(15032385535)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct utimbuf t{c.t, c.t};
    ASSERT_EQ(utime(file.c_str(), &t), 0);
    ZelIdxQWord* wl = nullptr;
    ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
    EXPECT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0);
    EXPECT_NE(wl->db, nullptr);
    EXPECT_EQ(wl->count, 2);
    int opens = wl->opens;
    EXPECT_EQ(ZelIdxQWordRefresh(k.gsv, wl), 0);
    EXPECT_EQ(wl->opens, opens);
    ZelIdxAssistFree(k.gsv, wl);
  }
}

TEST_F(WordListTest, BrowseAndFindOverTheWordList) {
  std::vector<std::string> words;
  for (char c = 'a'; c < 'a' + 10; c++) words.push_back(std::string(3, c));
  MakeList("00000001.wld", words);
  ZelIdxQWord* wl = nullptr;
  ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
  ZelAssist a;
  ASSERT_EQ(IZelAssistSetInfo(k.gsv, &a, {wl}, {}), 0);
  EXPECT_EQ(a.sources, (std::vector<intptr_t>{ASSIST_SRC_WORDS, ASSIST_SRC_CASE, ASSIST_SRC_STEM,
                                              ASSIST_SRC_SOUND}));

  AssistBrowse req;
  req.source = ASSIST_SRC_WORDS;
  req.start = "eee";  // the fifth word
  req.before = 3;
  req.max = 5;
  AssistBrowseOut out;
  ASSERT_EQ(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  EXPECT_EQ(out.words, (std::vector<std::string>{"bbb", "ccc", "ddd", "eee", "fff"}));
  EXPECT_EQ(out.exact, 3);
  EXPECT_EQ(out.mode, ASSIST_MODE_POSITION);
  EXPECT_EQ(out.position, 100);
  EXPECT_EQ(out.span, 500);
  req.start = "[h-j]*";
  ASSERT_EQ(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  EXPECT_EQ(out.words, (std::vector<std::string>{"hhh", "iii", "jjj"}));
  EXPECT_EQ(out.mode, ASSIST_MODE_WILDCARD);

  std::vector<std::string> names;
  std::vector<intptr_t> sources;
  EXPECT_EQ(IZelAssistFind(k.gsv, &a, "x:foo", 10, &names, &sources), ASSIST_ERR_ARGS);
  ASSERT_EQ(IZelAssistFind(k.gsv, &a, "n:ddd", 10, &names, &sources), 0);
  EXPECT_EQ(names, std::vector<std::string>(4, "ddd"));  // one hit per pseudo source
  EXPECT_EQ(sources, a.sources);
  ASSERT_EQ(IZelAssistFind(k.gsv, &a, "zzz", 10, &names, &sources), 0);
  EXPECT_TRUE(names.empty());
  ZelIdxAssistFree(k.gsv, wl);
}

// A newer revision that cannot be read leaves the collection without a
// usable word list: browsing and finding say so instead of answering as
// from an empty list.
TEST_F(WordListTest, ADamagedNewerRevisionFailsBrowseAndFind) {
  MakeList("00000001.wld", {"alpha", "beta"});
  ZelIdxQWord* wl = nullptr;
  ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
  ZelAssist a;
  ASSERT_EQ(IZelAssistSetInfo(k.gsv, &a, {wl}, {}), 0);
  ASSERT_NE(a.wordList, nullptr);
  dir.Write("assists/00000002.wld", "not a word list\n");
  AssistBrowse req;
  req.source = ASSIST_SRC_WORDS;
  req.start = "alpha";
  AssistBrowseOut out;
  EXPECT_LT(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  EXPECT_TRUE(out.words.empty());
  req.start = "al*";
  EXPECT_LT(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  std::vector<std::string> names;
  std::vector<intptr_t> sources;
  EXPECT_LT(IZelAssistFind(k.gsv, &a, "alpha", 10, &names, &sources), 0);
  EXPECT_TRUE(names.empty());
  // Once a readable revision is newest again, both answer from it.
  MakeList("00000003.wld", {"alpha", "beta", "gamma"});
  req.start = "gamma";
  ASSERT_EQ(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  EXPECT_EQ(out.total, 3);
  ASSERT_EQ(IZelAssistFind(k.gsv, &a, "gamma", 10, &names, &sources), 0);
  EXPECT_FALSE(names.empty());
  ZelIdxAssistFree(k.gsv, wl);
}

// Expanding a word through the case cluster shows every spelling of it
// the list holds; through the word list, the word alone.
TEST_F(WordListTest, TheCaseClusterExpandsAWordIntoItsSpellings) {
  std::vector<std::string> words = {"APPLE", "Apple", "apple", "banana"};
  std::sort(words.begin(), words.end(), [&](const std::string& x, const std::string& y) {
    int c = STR_strcmp(k.gsv, x.c_str(), y.c_str());
    return c ? c < 0 : x < y;
  });
  MakeList("00000001.wld", words, FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND);
  ZelIdxQWord* wl = nullptr;
  ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
  ZelAssist a;
  ASSERT_EQ(IZelAssistSetInfo(k.gsv, &a, {wl}, {}), 0);
  std::string caseName = TpOp_display_name(k.gsv, TPOP_CASE);
  std::string stemName = TpOp_display_name(k.gsv, TPOP_STEM);
  std::string wordName = TpOp_display_name(k.gsv, TPOP_WORD);
  // A word is without variants when the list holds no word of its cluster
  // but itself; one other word is a variant.
  struct {
    intptr_t source;
    const char* key;
    std::vector<std::string> labels;  // below the root, sorted
  } cases[] = {{ASSIST_SRC_CASE, "apple", {"APPLE", "Apple", caseName, "apple"}},
               {ASSIST_SRC_CASE, "banana", {wordName}},
               {ASSIST_SRC_CASE, "BANANA", {caseName, "banana"}},
               {ASSIST_SRC_STEM, "bananas", {stemName, "banana"}},
               {ASSIST_SRC_STEM, "banana", {wordName}},
               {ASSIST_SRC_CASE, "cherry", {wordName}},
               {ASSIST_SRC_WORDS, "apple", {wordName}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.source));
    AssistExpandReq req;
    req.key = c.key;
    req.source = c.source;
    ZelKBGraph* g = nullptr;
    ASSERT_EQ(IZelAssistExpand(k.gsv, &a, req, &g), 0) << k.log.Text();
    std::vector<std::string> labels;
    for (size_t i = 1; i < g->nodes.size(); i++) labels.push_back(g->nodes[i].label);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, c.labels);
    ZelKBGraphFree(k.gsv, g);
  }
  ZelIdxAssistFree(k.gsv, wl);
}

// The word index orders its words by the character set's sort table
// (then byte by byte), which puts capitals beside their small letters:
// "Apple" comes before "abc". Looking a word up must follow that order.
TEST_F(WordListTest, MixedCaseWordsAreFoundInTheListsOwnOrder) {
  std::vector<std::string> words = {"Banana", "apple", "Apple", "abc", "banana", "cherry", "Zebra"};
  std::sort(words.begin(), words.end(), [&](const std::string& x, const std::string& y) {
    int c = STR_strcmp(k.gsv, x.c_str(), y.c_str());
    return c ? c < 0 : x < y;
  });
  ASSERT_EQ(words.front(), "Apple");  // before "abc": capitals are not sorted apart
  MakeList("00000001.wld", words);
  ZelIdxQWord* wl = nullptr;
  ASSERT_EQ(ZelIdxAssistNew(k.gsv, dir.path().c_str(), &wl), 0);
  ZelAssist a;
  ASSERT_EQ(IZelAssistSetInfo(k.gsv, &a, {wl}, {}), 0);
  for (size_t i = 0; i < words.size(); i++) {
    SCOPED_TRACE(words[i]);
    AssistBrowse req;
    req.source = ASSIST_SRC_WORDS;
    req.mode = ASSIST_MODE_POSITION;
    req.start = words[i];
    req.max = 3;
    AssistBrowseOut out;
    ASSERT_EQ(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
    ASSERT_GE(out.exact, 0);
    EXPECT_EQ(out.words.at((size_t)out.exact), words[i]);
    std::vector<std::string> names;
    std::vector<intptr_t> sources;
    ASSERT_EQ(IZelAssistFind(k.gsv, &a, words[i].c_str(), 10, &names, &sources), 0);
    EXPECT_EQ(names.size(), a.sources.size());
  }
  // A word the list lacks is placed where it would be, with no match.
  AssistBrowse req;
  req.source = ASSIST_SRC_WORDS;
  req.start = "abd";
  req.max = 1;
  AssistBrowseOut out;
  ASSERT_EQ(IZelAssistBrowse(k.gsv, &a, req, &out), 0);
  EXPECT_EQ(out.exact, -1);
  auto after = std::find_if(words.begin(), words.end(), [&](const std::string& w) {
    return STR_strcmp(k.gsv, w.c_str(), "abd") > 0;
  });
  ASSERT_NE(after, words.end());
  EXPECT_EQ(out.words, std::vector<std::string>{*after});
  ZelIdxAssistFree(k.gsv, wl);
}

}  // namespace
