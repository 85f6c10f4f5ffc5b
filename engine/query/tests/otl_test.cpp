// Outline text: a set written in detail mode and read into an empty store
// gives the same cardas, links, weights, NOT flags, ids, levels and texts;
// shared cardas are written once; long and escaped texts survive; the
// line grammar's errors and warnings; a checkpoint file is replaced whole.
#include "engine/query/crdotl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/base/msgnums.h"
#include "engine/query/pqcarda.h"
#include "engine/query/query_pkgs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

namespace {

// A carda and its subtree, with every property the outline carries.
std::string Dump(_GsvRec* gsv, CrdTopHandle h, int depth = 0) {
  if (depth > 30) return "...";
  OpCode op = CRD_op(gsv, h);
  std::string s = TpOpDesc[op & OP_ROW].name;
  if (op & OP_MODS) s += "+" + std::to_string(op >> 8);
  if (int32_t a = CRD_sugar_int(gsv, h, CRDA_OPARG)) s += "/" + std::to_string(a);
  for (int attr : {CRDA_NAME, CRDA_VALUE, CRDA_ANNOT, CRDA_AUTHOR, CRDA_DATE})
    if (const char* t = CRD_sugar_text(gsv, h, attr)) s += "|" + std::to_string(attr) + "=" + t;
  s += "#" + std::to_string(CRD_sugar_int(gsv, h, CRDA_IID)) + "," +
       std::to_string((int16_t)CRD_sugar_int(gsv, h, CRDA_LEVEL)) + "," +
       std::to_string((int16_t)CRD_sugar_int(gsv, h, CRDA_SAVLEV)) + "," +
       std::to_string(CRD_sugar_int(gsv, h, CRDA_FLAGS) & (CRDF_INDEXED | CRDF_NOTINDEXED));
  if (!CRD_sugar_int(gsv, h, CRDA_CHILD)) return s;
  s += "(";
  for (CrdTopHandle l = CRD_nth_child(gsv, h, 0); l; l = CRD_link_next(gsv, l)) {
    CrdLinkInfo info{};
    CRDlnk_getinfo(gsv, l, &info);
    if (info.negate) s += "!";
    if (info.weight != CRD_NO_WEIGHT) s += "[" + std::to_string(info.weight) + "]";
    s += Dump(gsv, CRD_link_child(gsv, l), depth + 1) + ";";
  }
  return s + ")";
}

int Collect(_GsvRec* gsv, CrdTopHandle h, void* arg) {
  if (!CRD_sugar_int(gsv, h, CRDA_PARENT))
    static_cast<std::vector<std::string>*>(arg)->push_back(Dump(gsv, h));
  return 0;
}

std::vector<std::string> Roots(_GsvRec* gsv) {
  std::vector<std::string> out;
  CRD_iterate(gsv, nullptr, 3, Collect, &out);
  std::sort(out.begin(), out.end());
  return out;
}

// The build's install tree: the message catalogue for the texts.
void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

int Append(_GsvRec*, void* arg, const char* line) {
  *static_cast<std::string*>(arg) += std::string(line) + "\n";
  return 0;
}

class OtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    ASSERT_EQ(CRD_generic_startup(k.gsv, nullptr, nullptr), 0);
    cfg.autoop = 1;
    cfg.defleaf = TPOP_STEM;
    cfg.defphrs = TPOP_PHRASE;
    cfg.defcomb = TPOP_ACCRUE;
  }
  CrdTopHandle Make(const char* q, const char* name = nullptr) {
    CrdTopHandle h = 0;
    EXPECT_EQ(PqStrToCarda(k.gsv, q, &cfg, nullptr, &h, nullptr), 0) << q << k.log.Text();
    if (name) {
      EXPECT_EQ(CRDtop_rename(k.gsv, h, name), 0) << k.log.Text();
    }
    return h;
  }
  std::string Print(CrdTopHandle h = 0, int mode = CRD_OTL_DETAIL) {
    std::string out;
    EXPECT_EQ(CRD_otl_print(k.gsv, nullptr, h, Append, &out, nullptr, mode), 0) << k.log.Text();
    return out;
  }
  // Loads text into a fresh session (imported: as a user's outline, not
  // a checkpoint); its result code.
  int Load(zeltest::Kernel& into, const std::string& text, bool imported = false) {
    if (CRD_generic_startup(into.gsv, nullptr, nullptr) != 0) return -99;
    CrdOtlLoadArgs a;
    a.imported = imported;
    return CRD_otl_load_text(into.gsv, nullptr, text.data(), (long)text.size(), "test.otl", a);
  }
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
  PqParserCfg cfg{};
};

TEST_F(OtlTest, DetailRoundTripKeepsEveryProperty) {
  CrdTopHandle pets = Make("cat, dog", "pets");
  CrdTopHandle zoo = Make("[30] \"lion\" <Or> <Not> tiger <Or> {pets}", "zoo");
  Make("<Near/5>(apple, pear)", "fruit");
  Make("\"big red car\"", "phrase");
  Make("title <Substring> `some words`", "filt");
  std::string longText(500, 'x');
  longText += "\nline two with a \"quote\" and a back\\slash";
  ASSERT_EQ(CRD_write_text(k.gsv, pets, CRDA_ANNOT, longText.c_str()), 0);
  ASSERT_EQ(CRD_write_text(k.gsv, zoo, CRDA_AUTHOR, "someone"), 0);
  std::string text = Print();
  EXPECT_EQ(text.rfind("$control: 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("\t/carda-major-id = "), std::string::npos) << text;

  zeltest::Kernel k2{ZelQueryPackages, InstallTree};
  ASSERT_EQ(Load(k2, text), 0) << text << k2.log.Text();
  EXPECT_EQ(Roots(k2.gsv), Roots(k.gsv)) << text;
}

TEST_F(OtlTest, SharedCardaIsWrittenOnceAndReadBackWithTwoParents) {
  Make("cat, dog", "pets");
  Make("{pets}, horse", "farm");
  Make("{pets}, lion", "zoo");
  std::string text = Print(0, 0);
  auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("* pets\n"), 2) << text;  // in full once, by name once
  EXPECT_EQ(count("'cat'"), 1) << text;     // its children once

  zeltest::Kernel k2{ZelQueryPackages, InstallTree};
  ASSERT_EQ(Load(k2, text), 0) << text << k2.log.Text();
  CrdStore* s = CRDi_deftrans(k2.gsv);
  CrdTopHandle pets = s->namemap(k2.gsv, 2, "pets", 0);
  ASSERT_NE(pets, 0u);
  EXPECT_EQ(CRD_pcount(k2.gsv, pets), 2);
  EXPECT_EQ(CRD_ccount(k2.gsv, pets), 2);
}

TEST_F(OtlTest, ReferenceLineLinksExistingCardaWithWeightAndNot) {
  Make("cat, dog", "pets");
  std::string text = "$control: 1\n\nzoo Or\n* \"lion\"\n* ~ 050 pets\n";
  ASSERT_EQ(CRD_otl_load_text(k.gsv, nullptr, text.data(), (long)text.size(), "t", 0), 0)
      << k.log.Text();
  CrdStore* s = CRDi_deftrans(k.gsv);
  CrdTopHandle zoo = s->namemap(k.gsv, 2, "zoo", 0);
  ASSERT_NE(zoo, 0u);
  CrdTopHandle l = CRD_nth_child(k.gsv, zoo, 1);
  ASSERT_NE(l, 0u);
  CrdLinkInfo info{};
  CRDlnk_getinfo(k.gsv, l, &info);
  EXPECT_EQ(info.negate, 1);
  EXPECT_EQ(info.weight, 50);
  EXPECT_EQ(CRD_link_child(k.gsv, l), s->namemap(k.gsv, 2, "pets", 0));
}

TEST_F(OtlTest, BadLinesFailWithTheirLineNumber) {
  using namespace std::string_literals;
  struct {
    std::string text;
    int message;  // 0: loads, with or without warnings
  } cases[] = {
      {"a Or\n*** b\n", MN_OTL_SYNTAX},      // depth jumps
      {"a Or\n* \"open\n", MN_OTL_SYNTAX},   // open quote
      {"a Or\n* x y z w\n", MN_OTL_SYNTAX},  // too many words
      {"a Case\n", MN_OTL_MODIFIER_ONLY},    // modifier alone
      {"a Carda\n", MN_OTL_CARDA_OP},        // Carda refused
      // an operator the engine does not implement: a carda of it would
      // fail in every search that names it
      {"a _Average\n* \"x\"\n* \"y\"\n", MN_OTL_NOT_IMPLEMENTED},
      {"a Or\n* 050 _Average\n** \"x\"\n", MN_OTL_NOT_IMPLEMENTED},
      {"a Or\n* s _System\n", MN_OTL_NOT_IMPLEMENTED},
      {"a Or\n* q _Sql\n", MN_OTL_NOT_IMPLEMENTED},
      {"f Field\n", MN_OTL_NO_DEFINITION},  // no definition
      {"f =\n", MN_OTL_NO_DEFINITION},      // a relation is a filter too
      {"f Field\n\t/definition = \"nonsense\"\n", MN_OTL_BAD_DEFINITION},
      {"z In\n* \"w\"\n", MN_OTL_NO_ZONESPEC},
      {"a Or\n\t/ids = \"1 2\"\n* \"x\"\n", MN_OTL_BAD_IDS},
      // numbers an instance id (32 bits) or a level (signed 16 bits) cannot
      // hold would be stored cut to another id or level
      {"a Or\n\t/ids = \"99999999999 1 0\"\n* \"x\"\n", MN_OTL_BAD_IDS},
      {"a Or\n\t/ids = \"1 40000 0\"\n* \"x\"\n", MN_OTL_BAD_IDS},
      {"a Or\n\t/ids = \"1 -1 -40000\"\n* \"x\"\n", MN_OTL_BAD_IDS},
      {"a Or\n\t/ids = \"70000 -32768 32767\"\n* \"x\"\n", 0},
      {"a Or\n\t/indexed = maybe\n* \"x\"\n", MN_OTL_SYNTAX},
      // a word class that is no number was read as 0, one past 32 bits cut
      {"a Or\n* Word\n\t/wordtext = \"x\"\n\t/wordclass = abc\n", MN_OTL_SYNTAX},
      {"a Or\n* Word\n\t/wordtext = \"x\"\n\t/wordclass = 99999999999\n", MN_OTL_SYNTAX},
      {"a Or\n* <Stem> \"x\"\n", MN_OTL_OP_CONFLICT},  // operator clash
      {"a Or\n* \"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd ee ff gg\"\n",
       MN_OTL_LONG_PHRASE},  // 33 words: refused, not cut
      {"a Or\n* \"a b c\"\n* <Case> \"w\"\n", 0},
      {"\t/annotation = \"no carda\"\n", MN_OTL_SYNTAX},
      {"a Or\n* missing\n", 0},  // created with a warning
      // a NUL byte would store a word (or value) other than the line's
      {"a Or\n* \"apple\"\n* \"\0pie\"\n"s, MN_OTL_SYNTAX},
      {"a Or\n* <Word>\n\t/wordtext = \"pie\0\"\n"s, MN_OTL_SYNTAX},
  };
  // attributes the reader does not know, or is given twice: warnings that
  // name the line, and the load goes on
  struct {
    const char* text;
    const char* warning;
  } warned[] = {
      {"a Or\n\t/anotation = \"typo\"\n* \"x\"\n", "Outline line 2, /anotation"},
      {"a Or\n\t/author = \"one\"\n\t/author = \"two\"\n* \"x\"\n", "Outline line 3, /author"},
  };
  for (const auto& c : warned) {
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    EXPECT_EQ(Load(k2, c.text), 0) << c.text << k2.log.Text();
    EXPECT_TRUE(k2.log.Saw(MN_OTL_WARNING)) << c.text << k2.log.Text();
    EXPECT_NE(k2.log.Text().find(c.warning), std::string::npos) << k2.log.Text();
  }
  for (const auto& c : cases) {
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    std::string t = c.text;
    int rc = Load(k2, t, true);
    EXPECT_EQ(rc, c.message ? MSG_FAIL : 0) << t << k2.log.Text();
    if (c.message) {
      // the message's text before and after its first argument
      std::string text = MSG_text(k2.gsv, c.message);
      size_t arg = text.find("%$");
      std::string want = text.substr(0, arg);
      EXPECT_NE(k2.log.Text().find(want), std::string::npos) << t << k2.log.Text();
      if (arg != std::string::npos && arg + 4 <= text.size()) {
        std::string after = text.substr(arg + 4);
        after = after.substr(0, after.find("%$"));
        EXPECT_NE(k2.log.Text().find(after), std::string::npos) << t << k2.log.Text();
      }
      EXPECT_TRUE(k2.log.Saw(MN_OTL_ERROR) || k2.log.Saw(MN_OTL_ERROR_NONAME))
          << t << k2.log.Text();
    }
  }
}

// A set that already holds a carda of an operator the engine does not
// implement still reads back from its checkpoint (the reader without the
// import check), operator and all, so the set opens and rebuilds as before.
TEST_F(OtlTest, CheckpointsStillReadUnimplementedOperators) {
  const char* text = "a _Average\n* \"x\"\n* \"y\"\nb Or\n* 050 _Average\n** \"z\"\n";
  zeltest::Kernel k2{ZelQueryPackages, InstallTree};
  ASSERT_EQ(Load(k2, text), 0) << k2.log.Text();
  EXPECT_FALSE(k2.log.Saw(MN_OTL_NOT_IMPLEMENTED)) << k2.log.Text();
  CrdStore* s = CRDi_deftrans(k2.gsv);
  CrdTopHandle a = s->namemap(k2.gsv, 2, "a", 0);
  ASSERT_NE(a, 0u);
  EXPECT_EQ((OpCode)CRD_sugar_int(k2.gsv, a, CRDA_OP) & OP_ROW, (OpCode)TPOP_AVERAGE);
  EXPECT_EQ(CRD_ccount(k2.gsv, a), 2);
  CrdTopHandle b = s->namemap(k2.gsv, 2, "b", 0);
  ASSERT_NE(b, 0u);
  CrdTopHandle under = CRD_link_child(k2.gsv, CRD_nth_child(k2.gsv, b, 0));
  ASSERT_NE(under, 0u);
  EXPECT_EQ((OpCode)CRD_sugar_int(k2.gsv, under, CRDA_OP) & OP_ROW, (OpCode)TPOP_AVERAGE);
}

// The query text of the named carda of gsv's default store, "<none>"
// when there is no such carda.
std::string QueryOf(_GsvRec* gsv, const char* name) {
  CrdTopHandle h = CRDi_deftrans(gsv)->namemap(gsv, 2, name, 0);
  if (!h) return "<none>";
  char* t = CRDbplus_print(gsv, h, nullptr, 0, nullptr, 1);
  std::string q = t ? t : "<no text>";
  CRD_print_free(t);
  return q;
}

// Outlines as people write them: each loads, its named cardas read as the
// query texts given, and the set written back (in detail mode, as a
// checkpoint is) loads again into the same trees.
TEST_F(OtlTest, WrittenOutlinesLoadAndComeBackTheSame) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::pair<const char*, const char*>> queries;  // carda name, query text
  } cases[] = {
      {"comments",
       "$control: 1\n# the cats\nfelines Or  # and nothing else\n* \"cat\" #\n"
       "* \"c#\"\n  # an indented comment\n#x Or\n* 'y' # a word that begins with # is "
       "a name\n",
       {{"felines", "<Or>(\"cat\", \"c#\")"}, {"#x", "<Or>('y')"}}},
      {"one word twice in a tree",
       "$control: 1\nt Or\n* \"apple\"\n* Near/5\n** \"apple\"\n** \"pie\"\n",
       {{"t", "<Or>(\"apple\", <Near/5>(\"apple\", \"pie\"))"}}},
      {"quoted phrase",
       "$control: 1\nthings Or\n* \"big red car\"\n* 'big red'\n",
       {{"things", "<Or>(\"big red car\", 'big red')"}}},
      {"a phrase of one word, and a word also in another phrase",
       "$control: 1\nq Or\n* Phrase\n** \"x\"\np Phrase\n* \"y\"\n Phrase\n* \"y\"\n",
       {{"q", "<Or>(\"x\")"}, {"p", "\"y\""}}},
      // words added under a quoted phrase: one holding a quote, or one
      // past the words a quoted line takes, keep the phrase off one line
      {"a phrase whose words a quoted line would not give back",
       "$control: 1\nq Or\n* \"big red\"\n** x'y\n"
       "* \"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd ee ff\"\n"
       "** gg\n",
       {}},
      {"references keep their places",
       "$control: 1\nbig Phrase\n* \"very\"\n* \"big\"\np Phrase\n* big\n* \"cat\"\n* big\n"
       "* \"dog\"\nlist Or\n* later\n* \"x\"\n* ~ 050 p\nlater Or\n* \"y\"\n",
       {{"p", "<Phrase>({big}, \"cat\", {big}, \"dog\")"},
        {"list", "<Or>({later}, \"x\", <Not> [050] {p})"}}},
      {"words holding their quote",
       "$control: 1\nq Or\n* Stem\n\t/wordtext = \"don't\"\n* Word\n\t/wordtext = \"a\\\"b\"\n"
       "* Soundex\n\t/wordtext = \"a@b\"\n",
       {{"q", "<Or>(<Stem>`don't`, <Word>`a\"b`, <Soundex>`a@b`)"}}},
      {"roots named like a weight or a NOT mark",
       "$control: 1\n100 Or\n* \"x\"\n~ Or\n* \"y\"\np Or\n* 050 \"z\"\n",
       {{"100", "<Or>(\"x\")"}, {"~", "<Or>(\"y\")"}, {"p", "<Or>([050] \"z\")"}}},
      {"word classes, bare or after a bracket",
       "$control: 1\nc Or\n* Word\n\t/wordtext = \"x\"\n\t/wordclass = 5\n* Word\n"
       "\t/wordtext = \"y\"\n\t/wordclass = [7\n",
       {{"c", "<Or>(\"x\"[5], \"y\"[7])"}}},
      {"a link of weight 0, written back as 000",
       "$control: 1\nr Or\n* 0 \"z\"\n* 000 \"y\"\n",
       {{"r", "<Or>([000] \"z\", [000] \"y\")"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zeltest::Kernel k1{ZelQueryPackages, InstallTree};
    ASSERT_EQ(Load(k1, c.text), 0) << c.text << k1.log.Text();
    for (const auto& [name, query] : c.queries) EXPECT_EQ(QueryOf(k1.gsv, name), query) << name;
    std::string back;
    ASSERT_EQ(CRD_otl_print(k1.gsv, nullptr, 0, Append, &back, nullptr, CRD_OTL_DETAIL), 0)
        << k1.log.Text();
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    ASSERT_EQ(Load(k2, back), 0) << back << k2.log.Text();
    EXPECT_EQ(Roots(k2.gsv), Roots(k1.gsv)) << back;
  }
}

// A changed outline loaded into the store that holds the old one (an
// import that does not replace, a user's checkpoint over a new system
// set): its named words, filters and zones take their new definitions.
TEST_F(OtlTest, NamedCardasDefinedAgainTakeTheNewDefinition) {
  const char* before =
      "$control: 1\nttl Field\n\t/definition = \"title Substring x\"\nwc Word\n"
      "\t/wordtext = \"apple\"\nz In\n\t/zonespec = \"title\"\n* \"a\"\n";
  const char* after =
      "$control: 1\nttl Field\n\t/definition = \"title Substring y\"\nwc Stem\n"
      "\t/wordtext = \"pear\"\nz In\n\t/zonespec = \"body\"\n* \"b\"\n";
  ASSERT_EQ(Load(k, before), 0) << k.log.Text();
  ASSERT_EQ(CRD_otl_load_text(k.gsv, nullptr, after, (long)std::strlen(after), "t", 0), 0)
      << k.log.Text();
  const struct {
    const char *name, *query;
  } want[] = {
      {"ttl", "(title <Substring> y)"},
      {"wc", "'pear'"},
      {"z", "(\"b\") <In> body"},
  };
  for (const auto& w : want) EXPECT_EQ(QueryOf(k.gsv, w.name), w.query) << w.name;
}

// Carda names as the writer meets them, in each place a name can stand
// on a line: a root line, a child line, a child line after a NOT mark and
// a name alone (a named Accrue, a reference).  A name the reader would
// take for something else there (an attribute, control or deeper line, a
// comment, a weight, a NOT mark, an operator, two words) is refused by the
// writer with a message naming the carda, and the file is not written;
// every other name is written and read back the same.
TEST_F(OtlTest, NamesThatWouldReadBackAsAnotherLineAreRefused) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"/x", true},     {"/author=", true}, {"$x", true},    {"$x:", true},  {"*x", true},
      {"#", true},      {"=#", true},       {"50", true},    {"000", true},  {"[050]", true},
      {"~", true},      {"Not", true},      {"<Not>", true}, {"Or", true},   {"case", true},
      {"Near/5", true}, {"[x", true},       {"[x]y", true},  {"`x", true},   {"a\rb", true},
      {"#x", false},    {"x/y", false},     {"x$", false},   {"x*", false},  {"c#", false},
      {"[x]", false},   {"a=b", false},     {"x:", false},   {"Or2", false}, {"101", false},
  };
  // Each name in three sets: (1) a root; (2) a child and a reference after
  // a NOT mark; (3) a named Accrue, written as its name alone, met twice.
  auto build = [&](_GsvRec* gsv, const char* name, int shape) {
    CrdTopHandle cat = 0, n = 0, top = 0, top2 = 0, l = 0;
    ASSERT_GE(CRD_findword_create(gsv, nullptr, "", "cat", TPOP_STEM, 0, &cat), 0);
    ASSERT_EQ(CRDtop_create(gsv, nullptr, name, shape == 3 ? TPOP_ACCRUE : TPOP_OR, &n), 0)
        << k.log.Text();
    ASSERT_EQ(CRDlnk_create(gsv, &l, n, cat, -1, nullptr), 0);
    if (shape == 1) return;
    CrdLinkInfo plain{0, CRD_NO_WEIGHT, 0}, negated{1, CRD_NO_WEIGHT, 0};
    ASSERT_EQ(CRDtop_create(gsv, nullptr, "top", TPOP_OR, &top), 0);
    ASSERT_EQ(CRDtop_create(gsv, nullptr, "top2", TPOP_OR, &top2), 0);
    ASSERT_EQ(CRDlnk_create(gsv, &l, top, n, -1, &plain), 0);
    ASSERT_EQ(CRDlnk_create(gsv, &l, top2, n, -1, shape == 2 ? &negated : &plain), 0);
  };
  zeltest::ScratchDir dir;
  for (const auto& c : cases) {
    int refusals = 0;
    for (int shape = 1; shape <= 3; shape++) {
      SCOPED_TRACE(std::string("name ") + c.name + ", shape " + std::to_string(shape));
      zeltest::Kernel k1{ZelQueryPackages, InstallTree};
      ASSERT_EQ(CRD_generic_startup(k1.gsv, nullptr, nullptr), 0);
      build(k1.gsv, c.name, shape);
      std::string path = dir.path() + "/set" + std::to_string(shape) + ".otl";
      std::remove(path.c_str());
      if (CRD_otl_print(k1.gsv, nullptr, 0, nullptr, nullptr, path.c_str(), CRD_OTL_DETAIL) < 0) {
        refusals++;
        EXPECT_NE(k1.log.Text().find(std::string("carda ") + c.name + " "), std::string::npos)
            << k1.log.Text();
        EXPECT_FALSE(std::ifstream(path).good());
        continue;
      }
      // whatever is written reads back as the set written
      zeltest::Kernel k2{ZelQueryPackages, InstallTree};
      ASSERT_EQ(CRD_generic_startup(k2.gsv, nullptr, nullptr), 0);
      EXPECT_EQ(CRD_otl_load(k2.gsv, nullptr, path.c_str(), 0), 0) << k2.log.Text();
      EXPECT_EQ(Roots(k2.gsv), Roots(k1.gsv)) << zeltest::Slurp(path) << k2.log.Text();
    }
    if (c.refused)
      EXPECT_GT(refusals, 0) << c.name;
    else
      EXPECT_EQ(refusals, 0) << c.name;
  }
}

// "indexed" is a boolean as the configuration language writes one: yes
// and true were read as 0, the opposite of what they say.
TEST_F(OtlTest, IndexedTakesTheWordsOfABoolean) {
  const struct {
    const char* value;
    int32_t flag;
  } cases[] = {{"1", CRDF_INDEXED},    {"0", CRDF_NOTINDEXED},  {"yes", CRDF_INDEXED},
               {"TRUE", CRDF_INDEXED}, {"No", CRDF_NOTINDEXED}, {"false", CRDF_NOTINDEXED}};
  for (const auto& c : cases) {
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    std::string text = std::string("$control: 1\na Or\n\t/indexed = ") + c.value + "\n* \"x\"\n";
    ASSERT_EQ(Load(k2, text), 0) << text << k2.log.Text();
    CrdTopHandle a = CRDi_deftrans(k2.gsv)->namemap(k2.gsv, 2, "a", 0);
    EXPECT_EQ(CRD_sugar_int(k2.gsv, a, CRDA_FLAGS) & (CRDF_INDEXED | CRDF_NOTINDEXED), c.flag)
        << c.value;
  }
}

TEST_F(OtlTest, FirstPassErrorLeavesReferencesUnresolved) {
  std::string text = "a Or\n* later\nb Carda\nlater Or\n* \"x\"\n";
  EXPECT_EQ(CRD_otl_load_text(k.gsv, nullptr, text.data(), (long)text.size(), "t", 0), MSG_FAIL);
  CrdStore* s = CRDi_deftrans(k.gsv);
  CrdTopHandle a = s->namemap(k.gsv, 2, "a", 0);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(CRD_ccount(k.gsv, a), 0);  // pass 2 did not run
}

// Word cardas with the modifiers their operators take, named and unnamed,
// are written as lines that read back as the same operators and words.
TEST_F(OtlTest, WordCardasWithModifiersReadBackAsWritten) {
  const struct {
    OpCode op;
    const char* word;
  } words[] = {
      {TPOP_WORD | OP_CASE, "Apple"},       {TPOP_WORD | OP_MANY, "apple"},
      {TPOP_WORD | OP_CASE | OP_MANY, "Pear"}, {TPOP_STEM | OP_MANY, "run"},
      {TPOP_SOUNDEX | OP_MANY, "smith"},    {TPOP_WILDCARD | OP_CASE, "Ap*"},
      {TPOP_WILDCARD | OP_MANY, "ap?le"},   {TPOP_THESAURUS | OP_MANY, "car"},
      {TPOP_TYPO | OP_MANY, "banana"},      {TPOP_SUGGEST | OP_MANY, "cherry"},
  };
  CrdTopHandle root = 0;
  ASSERT_EQ(CRDtop_create(k.gsv, nullptr, "w", TPOP_OR, &root), 0) << k.log.Text();
  int i = 0;
  for (const auto& w : words) {
    std::string name = "n" + std::to_string(i++);
    CrdTopHandle unnamed = 0, named = 0, l = 0;
    ASSERT_EQ(CRD_findword_create(k.gsv, nullptr, "", w.word, w.op, 0, &unnamed), 0)
        << w.word << k.log.Text();
    ASSERT_EQ(CRDlnk_create(k.gsv, &l, root, unnamed, -1, nullptr), 0) << k.log.Text();
    ASSERT_EQ(CRD_findword_create(k.gsv, nullptr, name.c_str(), w.word, w.op, 0, &named), 0)
        << w.word << k.log.Text();
  }
  std::string text = Print();
  zeltest::Kernel k2{ZelQueryPackages, InstallTree};
  ASSERT_EQ(Load(k2, text), 0) << text << k2.log.Text();
  EXPECT_EQ(Roots(k2.gsv), Roots(k.gsv)) << text;
}

// A modifier beside a quoted word applies to the quote's operator as the
// operator words read: Case on a Stem is dropped, as "<Case><Stem>" reads
// as Stem; one the operator does not take is warned about and dropped.
// The set loaded is written as a text that reads back as that set.
TEST_F(OtlTest, ModifierBesideAQuotedWordAppliesAsTheOperatorWordsRead) {
  const struct {
    const char* line;
    const char* query;  // of the carda "q"
    bool warned;
  } cases[] = {
      {"* <Case> \"Big\"", "<Or>(<Case> <Word>`Big`)", false},
      {"* <Many> \"big red\"", "<Or>(<Phrase>(<Many> <Word>`big`, <Many> <Word>`red`))", false},
      {"* ~ <Case> 'big red'", "<Or>(<Not> 'big red')", false},
      {"* <Case> 'big'", "<Or>('big')", false},
      {"* <Many> @smith@", "<Or>(<Many> <Soundex>`smith`)", false},
      {"* <Case> @smith@", "<Or>(@smith@)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = std::string("$control: 1\nq Or\n") + c.line + "\n";
    zeltest::Kernel k1{ZelQueryPackages, InstallTree};
    ASSERT_EQ(Load(k1, text), 0) << k1.log.Text();
    EXPECT_EQ(QueryOf(k1.gsv, "q"), c.query);
    std::string conflict = MSG_text(k1.gsv, MN_OTL_OP_CONFLICT);
    conflict = conflict.substr(0, conflict.find("%$"));
    EXPECT_EQ(k1.log.Text().find(conflict) != std::string::npos, c.warned) << k1.log.Text();
    std::string back;
    ASSERT_EQ(CRD_otl_print(k1.gsv, nullptr, 0, Append, &back, nullptr, CRD_OTL_DETAIL), 0);
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    ASSERT_EQ(Load(k2, back), 0) << back << k2.log.Text();
    EXPECT_EQ(Roots(k2.gsv), Roots(k1.gsv)) << back;
  }
}

TEST_F(OtlTest, UnnamedCardaCannotBePrinted) {
  CrdTopHandle h = Make("cat, dog");
  std::string out;
  EXPECT_EQ(CRD_otl_print(k.gsv, nullptr, h, Append, &out, nullptr, 0), MSG_FAIL);
  EXPECT_TRUE(k.log.Saw(MN_OTL_UNNAMED));
}

TEST_F(OtlTest, FileTargetIsReplacedWholeAndLoadsBack) {
  zeltest::ScratchDir dir;
  std::string path = dir.path() + "/set.otl";
  { std::ofstream(path) << "old contents that are not an outline\n"; }
  Make("cat, dog", "pets");
  ASSERT_EQ(CRD_otl_print(k.gsv, nullptr, 0, nullptr, nullptr, path.c_str(), CRD_OTL_DETAIL), 0)
      << k.log.Text();
  EXPECT_EQ(zeltest::Slurp(path), Print());
  zeltest::Kernel k2{ZelQueryPackages, InstallTree};
  ASSERT_EQ(CRD_generic_startup(k2.gsv, nullptr, nullptr), 0);
  ASSERT_EQ(CRD_otl_load(k2.gsv, nullptr, path.c_str(), 1), 0) << k2.log.Text();
  EXPECT_EQ(Roots(k2.gsv), Roots(k.gsv));
  EXPECT_EQ(CRD_otl_load(k2.gsv, nullptr, (dir.path() + "/none.otl").c_str(), 0), MSG_FAIL);
  EXPECT_TRUE(k2.log.Saw(MN_OTL_OPEN));
}

TEST_F(OtlTest, KilledWhileReplacingAFileLeavesTheOldOrTheNewOutline) {
  zeltest::ScratchDir dir;
  std::string path = dir.path() + "/set.ubk";
  Make("cat, dog", "pets");
  ASSERT_EQ(CRD_otl_print(k.gsv, nullptr, 0, nullptr, nullptr, path.c_str(), CRD_OTL_DETAIL), 0);
  std::string oldText = zeltest::Slurp(path);
  for (int i = 0; i < 300; i++)
    Make(("w" + std::to_string(i) + ", x").c_str(), ("n" + std::to_string(i)).c_str());
  std::string newText = Print();
  const struct {
    StepSite site;
    bool replaced;
  } kCases[] = {{StepSite::CRD_OTL_WRITTEN, false},
                {StepSite::CRD_OTL_SYNCED, false},
                {StepSite::CRD_OTL_RENAMED, true}};
  std::set<StepSite> walked;
  for (const auto& c : kCases) {
    SCOPED_TRACE(STEP_name(c.site));
    walked.insert(c.site);
    int status = zeltest::RunChild([&] {
      zeltest::DieAtStep(c.site);
      CRD_otl_print(k.gsv, nullptr, 0, nullptr, nullptr, path.c_str(), CRD_OTL_DETAIL);
      return 0;
    });
    EXPECT_EQ(status, 1000 + SIGKILL);
    std::string now = zeltest::Slurp(path);
    EXPECT_TRUE(now == (c.replaced ? newText : oldText));
    zeltest::Kernel k2{ZelQueryPackages, InstallTree};
    ASSERT_EQ(CRD_generic_startup(k2.gsv, nullptr, nullptr), 0);
    EXPECT_EQ(CRD_otl_load(k2.gsv, nullptr, path.c_str(), 0), 0) << k2.log.Text();
  }
  zeltest::ExpectWalksAll("crd.otl", walked);
}

}  // namespace
