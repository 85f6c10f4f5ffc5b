// The carda-set knowledge-base gateway: a knowledge base made from an
// outline through the knowledge-base calls, read, found, browsed,
// exported and imported again; the instance's global set shared as carda
// references; the 30-second refresh; reaping of old revisions; refused
// updates that change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelsearch_int.h"
#include "engine/api/zelvgw.h"
#include "engine/query/crd.h"
#include "engine/query/kb.h"
#include "engine/query/kbexp.h"
#include "engine/query/pq.h"
#include "engine/query/pqcarda.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

// The number of stars is the depth of a row. farm is the only row no other one uses, pets hangs
// below an And without a name, and felines is reached through pets. The find and tree tests depend
// on this shape.
const char kTopics[] =
    "$control: 1\n"
    "\n"
    "felines Or\n"
    "* \"cat\"\n"
    "* \"lion\"\n"
    "pets Or\n"
    "* felines\n"
    "* \"dog\"\n"
    "farm Or\n"
    "* And\n"
    "** \"cow\"\n"
    "** pets\n"
    "* \"barn\"\n";

// Shares no name with kTopics, so a test can tell an import that adds from one that replaces.
const char kBirds[] =
    "$control: 1\n"
    "\n"
    "birds Or\n"
    "* \"owl\"\n"
    "* \"crow\"\n";

int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// Gives each test its own engine and folder and a clock set back to the same start, so no test
// depends on the time another one used up.
struct StdKb : ::testing::Test {
  Engine e;
  // Built from e, so it has to stay declared after it. Open and Revisions read it at each call, so
  // a test can point them at another folder by assigning to it.
  std::string folder = e.P("topics");
  void SetUp() override {
    g_now = 1000000;
    // The clock of the simple gateway drives this gateway's 30-second refresh as well. It has to
    // be in place before a knowledge base is opened.
    VgwSkbSetClock(FakeNow);
  }
  void TearDown() override { VgwSkbSetClock(nullptr); }
  std::string Outline(const std::string& name, const char* text) {
    std::string path = e.P(name);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  // A failed open is recorded but does not stop the test, so callers check the pointer for null
  // before using it.
  KbObject* Open(int mode = KB_MODE_OPEN) {
    KbObject* kb = nullptr;
    EXPECT_EQ(IZelKBOpen(e.gsv(), &kb, nullptr, folder.c_str(), mode, nullptr), 0);
    return kb;
  }
  // A knowledge base made from kTopics.
  KbObject* Made() {
    KbObject* kb = Open(KB_MODE_CREATE);
    // A failed import is recorded as well, yet the open object is still returned for the caller to
    // close.
    if (kb) {
      std::string otl = Outline("t.otl", kTopics);
      EXPECT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_CREATE, otl.c_str()), 0);
    }
    return kb;
  }
  // Lists by extension, so a leftover temp.std would appear beside the numbered sets and fail the
  // comparison.
  std::vector<std::string> Revisions() const {
    std::vector<std::string> v;
    for (const auto& f : fs::directory_iterator(folder))
      if (f.path().extension() == ".std") v.push_back(f.path().filename());
    // Directory order is unspecified. The names have eight digits, so sorting them as text also
    // sorts them by number.
    std::sort(v.begin(), v.end());
    return v;
  }
  // The text alone does not tell a failed read from an empty entry, so a caller that cares passes
  // rc.
  std::string Read(KbObject* kb, const char* key, int* rc = nullptr) {
    std::string t;
    int r = IZelKBRead(e.gsv(), kb, key, nullptr, &t);
    if (rc) *rc = r;
    return t;
  }
};

TEST_F(StdKb, OutlineImportedThenReadFoundBrowsedAndExported) {
  KbObject* kb = Made();
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"00000000.std"}));
  EXPECT_FALSE(fs::exists(folder + "/temp.std"));
  std::string felines = Read(kb, "felines");
  EXPECT_NE(felines.find("cat"), std::string::npos) << felines;
  EXPECT_NE(felines.find("lion"), std::string::npos) << felines;
  EXPECT_NE(Read(kb, "FARM").find("barn"), std::string::npos) << "names are case-blind";
  int rc = 0;
  Read(kb, "nothing", &rc);
  EXPECT_EQ(rc, MSG_FAIL);
  EXPECT_EQ(ZelKBKeyExists(e.gsv(), kb, "pets"), 0);
  EXPECT_EQ(ZelKBKeyExists(e.gsv(), kb, "nothing"), MSG_FAIL);

  std::vector<std::string> names;
  // Mode 3 lists the named cardas under the key. pets is found through the And, while felines is
  // left out because it lies below pets, which has a name of its own.
  ASSERT_EQ(IZelKBFind(e.gsv(), kb, "farm", 3, 10, &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"pets"})) << "the unnamed And is walked into";
  // Mode 2 on farm comes back empty but succeeds: no row of the outline uses farm.
  ASSERT_EQ(IZelKBFind(e.gsv(), kb, "farm", 2, 10, &names), 0);
  EXPECT_TRUE(names.empty());

  int index = -2;
  // The names sort as farm, felines, pets. "fel" falls just ahead of felines, so a window with
  // none before it starts there.
  ASSERT_EQ(IZelKBBrowse(e.gsv(), kb, "fel", 0, 2, &names, &index), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"felines", "pets"}));
  EXPECT_EQ(index, -1) << "an absent key places the window, it is not found";
  ASSERT_EQ(IZelKBBrowse(e.gsv(), kb, "pets", 1, 5, &names, &index), 0);
  EXPECT_EQ(names.back(), "pets");
  // The index counts within the names handed back, not within the whole set.
  EXPECT_EQ(names[size_t(index)], "pets");

  std::string out = e.P("one.otl");
  ASSERT_EQ(IZelKBExportOtl(e.gsv(), kb, 0, out.c_str(), "felines"), 0);
  std::string text = e.dir.Read(out);
  // Exporting with a key writes that carda and not the rest of the set, hence no "barn".
  EXPECT_NE(text.find("felines"), std::string::npos) << text;
  EXPECT_EQ(text.find("barn"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(folder + "/temp.std")) << "the print's copy is removed";
  EXPECT_EQ(IZelKBExportOtl(e.gsv(), kb, 0, e.P("none.otl").c_str(), "nothing"), MSG_FAIL);

  // an import without replacing adds to the set, in a new revision
  ASSERT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_OPEN, Outline("b.otl", kBirds).c_str()), 0);
  // The earlier revision stays on disk beside the new one. Old ones go only when they are reaped.
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"00000000.std", "00000001.std"}));
  EXPECT_NE(Read(kb, "birds").find("owl"), std::string::npos);
  EXPECT_NE(Read(kb, "felines").find("cat"), std::string::npos);
  // replacing drops what the outline does not hold
  ASSERT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_CREATE, e.P("b.otl").c_str()), 0);
  // Together with the adding import above, this shows that the mode passed to the import decides
  // whether the old cardas are kept.
  EXPECT_EQ(ZelKBKeyExists(e.gsv(), kb, "felines"), MSG_FAIL);
  EXPECT_EQ(IZelKBClose(e.gsv(), kb), 0);
}

// An outline with the kinds of lines people write, imported into a
// knowledge base: each row reads as its query; the outline exported from
// it imports into a second knowledge base, which exports the same text.
TEST_F(StdKb, WrittenOutlineImportsAndExportsUnchanged) {
  // Covers an operator with a number, an operator nested in another, several words in one string,
  // and a row that uses a named row defined only after it.
  const char* written =
      "$control: 1\n"
      "\n"
      "fruit Or\n"
      "* \"apple\"\n"
      "* Near/5\n"
      "** \"apple\"\n"
      "** \"pie\"\n"
      "cars Or\n"
      "* \"big red car\"\n"
      "pets Phrase\n"
      "* kind\n"
      "* \"pets\"\n"
      "kind Phrase\n"
      "* \"small\"\n"
      "* \"tame\"\n";
  // The query text a row must read as: operators in angle brackets, words in quotes and a named
  // carda in braces. So pets, a Phrase of kind and "pets", reads <Phrase>({kind}, "pets"), with
  // kind left as a reference.
  const struct {
    const char* key;
    const char* query;
  } rows[] = {
      {"fruit", "<Or>(\"apple\", <Near/5>(\"apple\", \"pie\"))"},
      {"cars", "<Or>(\"big red car\")"},
      {"pets", "<Phrase>({kind}, \"pets\")"},
  };
  KbObject* kb = Open(KB_MODE_CREATE);
  ASSERT_NE(kb, nullptr);
  ASSERT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_CREATE, Outline("w.otl", written).c_str()), 0);
  for (const auto& r : rows) EXPECT_EQ(Read(kb, r.key), r.query) << r.key;
  std::string out = e.P("out.otl");
  ASSERT_EQ(IZelKBExportOtl(e.gsv(), kb, 0, out.c_str(), nullptr), 0);
  // Points Open at a second, still empty knowledge base. The first one stays open through its own
  // object.
  folder = e.P("again");
  KbObject* again = Open(KB_MODE_CREATE);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(IZelKBImportOtl(e.gsv(), again, KB_MODE_CREATE, out.c_str()), 0) << e.dir.Read(out);
  for (const auto& r : rows) EXPECT_EQ(Read(again, r.key), r.query) << r.key;
  std::string back = e.P("back.otl");
  ASSERT_EQ(IZelKBExportOtl(e.gsv(), again, 0, back.c_str(), nullptr), 0);
  // The two exports are compared with each other and not with the written outline, so the exporter
  // may choose its own layout as long as a round trip does not change it.
  EXPECT_EQ(e.dir.Read(back), e.dir.Read(out));
  IZelKBClose(e.gsv(), again);
  IZelKBClose(e.gsv(), kb);
}

TEST_F(StdKb, TreeBrowseListsNamedCardasDepthFirst) {
  KbObject* kb = Made();
  ASSERT_NE(kb, nullptr);
  _VgwBrowseArg a{};
  ZelRecInit(&a);
  // Selects the tree listing in place of the sorted names that IZelKBBrowse gave above.
  a.list = 1;
  a.key = "pets";
  a.before = 1;
  VgwSession* s = nullptr;
  VgwKbOwner owner{nullptr, nullptr, folder.c_str()};
  // 13 is a successful open here, not an error, so the test goes on to make the table.
  ASSERT_EQ(VgwSessionNew(e.s, &s, nullptr, kVgwStdName, &owner, 0), 13);
  VgwTable* table = nullptr;
  ASSERT_EQ(VgwTableNew(e.gsv(), s, &table, "kb"), 0);
  _VgwBrowseOut* out = nullptr;
  ASSERT_EQ(VgwTableBrowse(e.gsv(), table, &a, &out), 0);
  std::vector<std::string> got(out->entries, out->entries + out->count);
  EXPECT_EQ(out->kind, 10);
  // wanted is left to its default, and the whole small tree fits in one window.
  EXPECT_EQ(out->total, out->count);
  // Gives the size of the list for a name that is not in it, so the check of felines against
  // got.size() fails when it is missing.
  auto at = [&](const char* n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "farm") << "the only top carda";
  EXPECT_LT(at("pets"), at("felines"));
  EXPECT_LT(at("felines"), long(got.size()));
  ASSERT_GE(out->anchor_index, 0);
  EXPECT_EQ(got[size_t(out->anchor_index)], "pets");
  VgwTableBrowseFree(e.gsv(), table, out);
  VgwTableFree(e.gsv(), table);
  VgwSessionFree(e.gsv(), s);
  IZelKBClose(e.gsv(), kb);
}

TEST_F(StdKb, SharedGlobalSetAnswersCardaReferences) {
  {
    // Makes the set on disk and closes it, so that the instance can then load the folder as its
    // global set.
    KbObject* made = Made();
    ASSERT_NE(made, nullptr);
    IZelKBClose(e.gsv(), made);
  }
  ASSERT_EQ(ZelGblCardaNew(e.s->engine, folder.c_str(), 1), 0);
  // Opened after the global set is in place. This session answers from the shared set, which
  // changes what a read returns.
  KbObject* kb = Open();
  ASSERT_NE(kb, nullptr);
  std::string ref = Read(kb, "felines");
  ASSERT_FALSE(ref.empty());
  // The value is the mark followed by a hexadecimal number, a reference to the loaded carda, where
  // the other tests read query text.
  EXPECT_EQ(ref[0], KB_CARDA_MARK);
  EXPECT_EQ(ref.substr(1, 2), "0x");
  KbExpand* c = nullptr;
  ASSERT_EQ(ZelKBExpandCreate(e.gsv(), &c, 0, nullptr), 0);
  std::string text;
  ASSERT_EQ(ZelKBExpandTag(e.gsv(), c, "felines", &text, 0), 0);
  EXPECT_NE(text.find("felines"), std::string::npos) << "the carda as query text: " << text;
  ZelKBExpandTagFree(e.gsv(), c);
  // ZelKBExpandCarda is not handed c, so c has to be hooked in first. It is unhooked again before
  // it is freed, so the hook does not point at freed memory.
  ZelKBExpandHookSet(e.gsv(), c);
  CrdTopHandle h = 0;
  // 1 means a carda was found and h was set. A key that leads to no carda gives 0.
  EXPECT_EQ(ZelKBExpandCarda(e.gsv(), nullptr, "pets", &h), 1);
  EXPECT_EQ(CRD_sugar_text(e.gsv(), h, CRDA_NAME), std::string("pets"));
  ZelKBExpandHookSet(e.gsv(), nullptr);
  ZelKBExpandFree(e.gsv(), c);
  // an import through the shared session reloads the instance's set
  long before = ZelGblCardaChanges(e.s->engine);
  ASSERT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_OPEN, Outline("b.otl", kBirds).c_str()), 0);
  // Only a rise is required, since how many changes one reload counts for is not fixed here.
  EXPECT_GT(ZelGblCardaChanges(e.s->engine), before);
  EXPECT_EQ(Read(kb, "birds")[0], KB_CARDA_MARK);
  // The session that uses the shared set is closed before the set is freed.
  IZelKBClose(e.gsv(), kb);
  ZelGblCardaFree(e.s->engine);
}

TEST_F(StdKb, AnotherWritersRevisionIsSeenAfterThirtySeconds) {
  KbObject* kb = Made();
  ASSERT_NE(kb, nullptr);
  // Makes sure the set is loaded while the clock still stands at its start, so the seconds below
  // count from here.
  ASSERT_EQ(ZelKBKeyExists(e.gsv(), kb, "felines"), 0);
  {
    // A second engine has its own state, so the first one can learn of the new revision only from
    // the folder.
    Engine other;
    KbObject* o = nullptr;
    ASSERT_EQ(IZelKBOpen(other.gsv(), &o, nullptr, folder.c_str(), KB_MODE_OPEN, nullptr), 0);
    ASSERT_EQ(IZelKBImportOtl(other.gsv(), o, KB_MODE_OPEN, Outline("b.otl", kBirds).c_str()), 0);
    IZelKBClose(other.gsv(), o);
  }
  g_now += 29000;
  EXPECT_EQ(ZelKBKeyExists(e.gsv(), kb, "birds"), MSG_FAIL) << "within 30 s the loaded set serves";
  // 29000 + 2000 = 31000 ms since the load, just beyond the 30-second limit.
  g_now += 2000;
  EXPECT_EQ(ZelKBKeyExists(e.gsv(), kb, "birds"), 0);
  IZelKBClose(e.gsv(), kb);
}

TEST_F(StdKb, RefusedWritesChangeNothing) {
  KbObject* kb = Made();
  ASSERT_NE(kb, nullptr);
  // Single entries cannot be written in a carda set. It changes only by importing an outline.
  EXPECT_EQ(IZelKBWrite(e.gsv(), kb, "felines", nullptr, "x"), KB_ERR_READONLY);
  // a broken outline: the current revision stays and still reads
  std::string bad = Outline("bad.otl", "$control: 1\n\nx Or\n*** y\n");
  // The row with three stars follows one with none, so its parents are missing and the outline
  // cannot be read.
  EXPECT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_OPEN, bad.c_str()), MSG_FAIL);
  EXPECT_EQ(IZelKBImportOtl(e.gsv(), kb, KB_MODE_OPEN, e.P("missing.otl").c_str()), MSG_FAIL);
  // Neither failure used up a revision number or left its working copy behind.
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"00000000.std"}));
  EXPECT_FALSE(fs::exists(folder + "/temp.std"));
  EXPECT_NE(Read(kb, "felines").find("cat"), std::string::npos);
  // one row of one value is no import or export
  VgwSession* s = nullptr;
  VgwKbOwner owner{nullptr, nullptr, folder.c_str()};
  ASSERT_EQ(VgwSessionNew(e.s, &s, nullptr, kVgwStdName, &owner, 0), 13);
  VgwTable* table = nullptr;
  ASSERT_EQ(VgwTableNew(e.gsv(), s, &table, "KB"), 0);
  const char* key = "I";
  const char* col = "EXPANSION";
  std::string outline = e.P("b.otl");
  const char* value = outline.c_str();
  _VgwUpdateArg u{};
  ZelRecInit(&u);
  u.nrows = 1;
  u.keys = &key;
  u.ncols = 1;
  u.cols = &col;
  u.values = &value;
  EXPECT_EQ(VgwTableUpdate(e.gsv(), table, &u), MSG_FAIL);
  // The message shows that the update itself was refused for its form.
  EXPECT_TRUE(e.Saw(MN_ZEL_STDKB_UPDATE));
  EXPECT_EQ(Revisions(), (std::vector<std::string>{"00000000.std"}));
  VgwTable* other = nullptr;
  // The gateway offers only the knowledge-base table, whose name it takes in either case: "kb"
  // works in the tree test and "KB" above.
  EXPECT_LT(VgwTableNew(e.gsv(), s, &other, "DOCUMENTS"), 0);
  VgwTableFree(e.gsv(), table);
  VgwSessionFree(e.gsv(), s);
  IZelKBClose(e.gsv(), kb);
}

TEST_F(StdKb, ExportOnASimpleFileIsRefusedAndTheFileUnchanged) {
  std::string path = e.P("plain.skb");
  std::ofstream(path) << "a:q1\n";
  KbObject* kb = nullptr;
  // The same call opens a simple file: the path decides which gateway serves it.
  ASSERT_EQ(IZelKBOpen(e.gsv(), &kb, nullptr, path.c_str(), KB_MODE_OPEN, nullptr), 0);
  EXPECT_EQ(IZelKBExportOtl(e.gsv(), kb, 0, e.P("x.otl").c_str(), "a"), MSG_FAIL);
  EXPECT_EQ(e.dir.Read(path), "a:q1\n");
  // a stored carda reference that names no carda expands to nothing, safely
  std::ofstream(path) << "a:\x03"
                         "0x02FFFFFF\nb:\x03zz\n";
  // Passes the 30 seconds so that the new text is loaded. In that text the literal is split after
  // \x03 because a hex escape takes in all hex digits that follow, and the 0 of 0x is one.
  g_now += 31000;
  KbExpand* c = nullptr;
  ASSERT_EQ(ZelKBExpandCreate(e.gsv(), &c, 0, nullptr), 0);
  ZelKBExpandHookSet(e.gsv(), c);
  CrdTopHandle h = 0;
  // "a" holds a well-formed number that belongs to no carda and "b" holds no number at all. Both
  // give 0.
  EXPECT_EQ(ZelKBExpandCarda(e.gsv(), nullptr, "a", &h), 0);
  EXPECT_EQ(ZelKBExpandCarda(e.gsv(), nullptr, "b", &h), 0);
  ZelKBExpandHookSet(e.gsv(), nullptr);
  ZelKBExpandFree(e.gsv(), c);
  IZelKBClose(e.gsv(), kb);
}

TEST(StdKbReap, KeepsTheCurrentAndTwentyFourBeforeAcrossTheWrap) {
  // Revisions are compared by their distance behind the current one, modulo 100000000. For current
  // 3, 99999979 is 24 behind and stays while 99999978 is 25 behind and goes. A number just ahead,
  // such as 4, counts as almost a full turn behind, so it goes too.
  struct Case {
    long rev, current;
    bool goes;
  } cases[] = {
      {30, 30, false},
      {6, 30, false},
      {5, 30, true},
      {31, 30, true},
      {99999999, 3, false},
      {99999979, 3, false},
      {99999978, 3, true},
      {4, 3, true},
      {0, 3, false},
      {99999990, 99999999, false},
      {99999974, 99999999, true},
      {0, 99999999, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MkCardaReapGoes(c.rev, c.current), c.goes) << c.rev << " beside " << c.current;

  apitest::Scratch s;
  Engine e;
  char name[32];
  // Each revision with its checkpoint outline, and outlines whose set is
  // already gone (99999960, 5): they go with their revision number.
  for (long r : {99999970L, 99999979L, 99999999L, 0L, 1L, 2L, 3L, 4L}) {
    snprintf(name, sizeof name, "%08ld.std", r);
    std::ofstream(s.P(name)) << "x";
  }
  for (long r : {99999960L, 99999970L, 99999999L, 2L, 3L, 4L, 5L}) {
    snprintf(name, sizeof name, "%08ld.sbk", r);
    std::ofstream(s.P(name)) << "x";
  }
  std::ofstream(s.P("temp.std")) << "x";
  std::ofstream(s.P("temp.sbk")) << "x";
  // The current revision is given by the path of its set. From 3, 99999979 is 24 behind and stays,
  // 99999970 is 33 behind and goes, and 4 and 5 lie ahead and go. The temp files carry no revision
  // number and are left alone.
  ASSERT_EQ(MkCardaReap(e.gsv(), s.dir.c_str(), s.P("00000003.std").c_str()), 0);
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(s.dir)) left.push_back(f.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"00000000.std", "00000001.std", "00000002.sbk",
                                            "00000002.std", "00000003.sbk", "00000003.std",
                                            "99999979.std", "99999999.sbk", "99999999.std",
                                            "temp.sbk", "temp.std"}));
}

}  // namespace
