// The thesaurus gateway over a small thesaurus database written here:
// names and expansions of known words, wild-card and positional browsing,
// an empty database, and the operations it does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelvgw.h"
#include "engine/query/crd.h"
#include "engine/storage/vdb.h"

using colltest::FakeColl;

// Freed memory is given out again at once, as without the address
// checker: a database opened after another was closed may take its place.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }

namespace {

// One row per word. The tests fill in only WORD, SYNONYMS and, in the first row, THDSTAMP. The
// other fields stay unwritten.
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

// A thesaurus database of (word, synonyms), words in sorted order.
std::string MakeDb(FakeColl& f, const std::string& name,
                   const std::vector<std::pair<const char*, const char*>>& entries) {
  // The class text is put on disk first, because VDB_open_create is given its path to build the
  // database from.
  f.dir.Write("ast.ddd", kThesaurusClass);
  std::string path = f.dir.P(name);
  VDB* db = nullptr;
  EXPECT_EQ(VDB_open_create(f.gsv(), &db, path.c_str(), 0, VDB_OPEN_RW, f.dir.P("ast.ddd").c_str()),
            0)
      << f.k.log.Text();
  // The failure is already recorded. Returning here keeps the writes below from using a null
  // database.
  if (!db) return path;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& [word, syn] = entries[i];
    // The + 1 stores the terminating zero with the word, and likewise with the synonyms.
    EXPECT_EQ(VDBN_write_entry(f.gsv(), db, "WORD", long(i), word, long(strlen(word)) + 1), 0);
    EXPECT_EQ(VDBN_write_entry(f.gsv(), db, "SYNONYMS", long(i), syn, long(strlen(syn)) + 1), 0);
  }
  // An empty list must leave a database without rows, and this write would create row 0.
  if (!entries.empty()) {
    EXPECT_EQ(VDBN_write_integer(f.gsv(), db, "THDSTAMP", 0, 1), 0);
  }
  // Closed before the path is returned, so the gateway opens a finished database.
  EXPECT_EQ(VDB_close(f.gsv(), db, 4), 0);
  return path;
}

// Opens a thesaurus for one test and closes it at the end of the scope. rc is the session's
// result, where 13 is the normal read-only open, -99 means not opened and -100 means the table
// failed.
struct Thes {
  FakeColl& f;
  VgwKbOwner owner{};
  VgwSession* s = nullptr;
  VgwTable* t = nullptr;
  int rc = -99;
  Thes(FakeColl& fc, const std::string& path) : f(fc) {
    owner.path = path.c_str();
    rc = VgwSessionNew(&f.session, &s, nullptr, kVgwThesName, &owner, 0);
    // Not rc == 0, since the normal result of a thesaurus session is 13.
    if (rc >= 0 && VgwTableNew(f.gsv(), s, &t, "KB") < 0) rc = -100;
  }
  ~Thes() {
    VgwTableFree(f.gsv(), t);
    VgwSessionFree(f.gsv(), s);
  }
  // Flattens the rows, so key k and column c are at k * ncols + c. A refused call gives one
  // "<failed>", while a word that is not in the thesaurus gives "<null>" in each column.
  std::vector<std::string> Read(std::vector<const char*> keys, std::vector<const char*> cols) {
    _VgwReadArg a{};
    a.nkeys = uint16_t(keys.size());
    a.keys = keys.data();
    a.ncols = uint16_t(cols.size());
    a.cols = cols.data();
    VgwReadResult* r = nullptr;
    if (VgwTableRead(f.gsv(), t, &a, &r) != 0) return {"<failed>"};
    std::vector<std::string> out;
    for (int i = 0; i < r->nrows * r->ncols; i++)
      out.push_back(r->values[i] ? r->values[i] : "<null>");
    EXPECT_EQ(VgwTableReadFree(f.gsv(), t, r), 0);
    return out;
  }
};

struct Window {
  int rc = -99;
  int total = 0, kind = 0, start = 0, size = 0, anchor = 0;
  std::vector<std::string> entries;
};
// With wild 0 the gateway decides from the key how to list. 11 forces a wild-card listing. The
// kind that comes back is 11 for such a listing and 10 for a window in sorted order.
Window Browse(Thes& th, const char* key, int position, int before, int wanted, int wild = 0) {
  _VgwBrowseArg a{};
  a.key = key;
  a.wild = wild;
  a.position = uint16_t(position);
  a.before = before;
  a.wanted = uint16_t(wanted);
  _VgwBrowseOut* out = nullptr;
  Window w;
  w.rc = VgwTableBrowse(th.f.gsv(), th.t, &a, &out);
  // No block was handed out, so there is nothing to copy or free.
  if (w.rc != 0) return w;
  w.total = out->total;
  w.kind = out->kind;
  w.start = out->start;
  w.size = out->size;
  w.anchor = out->anchor_index;
  for (int i = 0; i < out->count; i++) w.entries.push_back(out->entries[i]);
  EXPECT_EQ(VgwTableBrowseFree(th.f.gsv(), th.t, out), 0);
  return w;
}

// Sorted, as MakeDb needs. The browse numbers below count on these places: apple 0, apricot 1,
// banana 2, car 3, cat 4, dog 5.
const std::vector<std::pair<const char*, const char*>> kWords = {
    {"apple", "fruit, pome"},    {"apricot", "fruit"}, {"banana", "fruit"},
    {"car", "auto, automobile"}, {"cat", "feline"},    {"dog", "hound"},
};

struct ThesTest : ::testing::Test {
  FakeColl f;
  // Cardas have to be started before a thesaurus is opened. Each Thes is local to its test body,
  // so it is closed before TearDown shuts them down.
  void SetUp() override { ASSERT_EQ(CRD_generic_startup(f.gsv(), nullptr, nullptr), 0); }
  void TearDown() override { CRD_generic_shutdown(f.gsv()); }
};

TEST_F(ThesTest, NameAndExpansionOfKnownWords) {
  Thes th(f, MakeDb(f, "t.syd", kWords));
  ASSERT_EQ(th.rc, 13) << f.k.log.Text();
  ASSERT_EQ(th.t->ncols, 2);
  EXPECT_EQ(th.t->cols[1].maxlen, 4096);
  // Two keys by two columns: v[0] and v[1] belong to car, v[2] and v[3] to zebra.
  std::vector<std::string> v = th.Read({"car", "zebra"}, {"NAME", "EXPANSION"});
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], "car");
  EXPECT_NE(v[1].find("automobile"), std::string::npos) << v[1];
  EXPECT_NE(v[1].find("auto"), std::string::npos) << v[1];
  EXPECT_EQ(v[2], "<null>");
  EXPECT_EQ(v[3], "<null>");
  EXPECT_EQ(th.Read({"car"}, {"COLOUR"}), (std::vector<std::string>{"<failed>"}));
  // A read without keys is refused. It does not succeed with no rows.
  EXPECT_EQ(th.Read({}, {"NAME"}), (std::vector<std::string>{"<failed>"}));
}

// Each thesaurus opened answers from its own words, also one opened after
// another was closed (its database may be given the same place).
TEST_F(ThesTest, ExpansionsComeFromTheThesaurusOpenNow) {
  std::string a = MakeDb(f, "a.syd", {{"car", "auto"}});
  // car is in both databases, with other synonyms and in another row: row 0 in the first, row 1
  // here. Words kept from the first would give "auto", and a kept row number would give "coach".
  std::string b = MakeDb(f, "b.syd", {{"bus", "coach"}, {"car", "vehicle"}});
  for (int round = 0; round < 3; round++) {
    {
      // The inner scope closes this thesaurus before the next is opened, which is what lets the
      // second database take its place in memory.
      Thes th(f, a);
      ASSERT_EQ(th.rc, 13);
      std::vector<std::string> v = th.Read({"car"}, {"EXPANSION"});
      ASSERT_EQ(v.size(), 1u);
      EXPECT_NE(v[0].find("auto"), std::string::npos) << v[0];
    }
    Thes th(f, b);
    ASSERT_EQ(th.rc, 13);
    std::vector<std::string> v = th.Read({"car", "bus"}, {"EXPANSION"});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].find("vehicle"), std::string::npos) << v[0];
    EXPECT_EQ(v[0].find("coach"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("coach"), std::string::npos) << v[1];
  }
}

TEST_F(ThesTest, ExistFindAndNoWrites) {
  Thes th(f, MakeDb(f, "t.syd", kWords));
  ASSERT_EQ(th.rc, 13);
  const char* keys[] = {"cat", "cow"};
  // 9 is neither 0 nor 1, so a flag that was not filled in is noticed.
  uint8_t flags[2] = {9, 9};
  _VgwExistArg e{};
  e.nkeys = 2;
  e.keys = keys;
  e.flags = flags;
  ASSERT_EQ(VgwTableExist(f.gsv(), th.t, &e), 0);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 0);
  // "fruit" is a synonym of three words, yet both modes succeed with no names: the thesaurus takes
  // the call but does not search its text.
  for (int mode : {1, 2}) {
    _VgwFindArg a{};
    a.mode = mode;
    a.text = "fruit";
    a.max = 10;
    _VgwFindOut* out = nullptr;
    ASSERT_EQ(VgwTableFind(f.gsv(), th.t, &a, &out), 0);
    EXPECT_EQ(out->total, 0);
    EXPECT_EQ(out->count, 0);
    EXPECT_EQ(VgwTableFindFree(f.gsv(), th.t, out), 0);
  }
  const char* col = "EXPANSION";
  const char* value = "x";
  _VgwUpdateArg u{};
  u.nrows = 1;
  u.keys = keys;
  u.ncols = 1;
  u.cols = &col;
  u.values = &value;
  EXPECT_EQ(VgwTableUpdate(f.gsv(), th.t, &u), -2);
}

TEST_F(ThesTest, BrowseByWildCardAndByPosition) {
  Thes th(f, MakeDb(f, "t.syd", kWords));
  ASSERT_EQ(th.rc, 13);
  Window w = Browse(th, "ap*", 0, 0, 0);
  EXPECT_EQ(w.rc, 0) << f.k.log.Text();
  EXPECT_EQ(w.kind, 11);
  // The listing holds every match, so its size is the full 1000 thousandths. A pattern has no
  // single word to mark, hence no anchor.
  EXPECT_EQ(w.size, 1000);
  EXPECT_EQ(w.anchor, -1);
  EXPECT_EQ(w.entries, (std::vector<std::string>{"apple", "apricot"}));
  // 1 means that nothing matched, which is not a failure.
  EXPECT_EQ(Browse(th, "zz*", 0, 0, 0).rc, 1);
  // A key that is no well-formed pattern is browsed as a word; forced to
  // a wild-card listing it fails.
  struct {
    const char* key;
    std::vector<std::string> entries;
  } words[] = {{"ap[", {"apple", "apricot"}}, {"c{a", {"car", "cat"}}, {"[", {"apple", "apricot"}}};
  for (const auto& c : words) {
    w = Browse(th, c.key, 0, 0, 2);
    EXPECT_EQ(w.rc, 0) << c.key;
    EXPECT_EQ(w.kind, 10) << c.key;
    EXPECT_EQ(w.entries, c.entries) << c.key;
  }
  EXPECT_EQ(Browse(th, "ap[", 0, 0, 2, 11).rc, -2);
  // An absent key: no anchor, the window at its sorted place.
  w = Browse(th, "bz", 0, 1, 2);
  // "bz" would stand at place 3, between banana and car. One before that is 2, so the window opens
  // with banana.
  EXPECT_EQ(w.kind, 10);
  EXPECT_EQ(w.anchor, -1);
  EXPECT_EQ(w.entries, (std::vector<std::string>{"banana", "car"}));
  w = Browse(th, "cat", 0, 1, 3);
  // cat is at 4, one before it is 3, and the anchor is at 4 - 3 = 1. Three of six words before the
  // window give start 500, and three words in it give size 500.
  EXPECT_EQ(w.entries, (std::vector<std::string>{"car", "cat", "dog"}));
  EXPECT_EQ(w.anchor, 1);
  EXPECT_EQ(w.start, 500);
  EXPECT_EQ(w.size, 500);
  w = Browse(th, "cat", 0, 3, 3);  // the window ends before the anchor
  EXPECT_EQ(w.entries, (std::vector<std::string>{"apricot", "banana", "car"}));
  EXPECT_EQ(w.anchor, -1);
  w = Browse(th, nullptr, 500, 1, 2);
  // 500 thousandths of six words is place 3, and one before it is banana at 2.
  EXPECT_EQ(w.entries, (std::vector<std::string>{"banana", "car"}));
  EXPECT_EQ(w.total, 6);
}

// A wild-card listing wants a window of words, not every match: a pattern
// that matches more words than a word expansion may hold still lists the
// first ones.
TEST_F(ThesTest, WildCardMatchingManyWordsListsTheFirst) {
  std::vector<std::string> words;
  // The end is included, so there are 10001 words. Five digits with leading zeros keep them in
  // sorted order.
  for (int i = 0; i <= 10000; i++) {
    char w[16];
    snprintf(w, sizeof w, "a%05d", i);
    words.push_back(w);
  }
  // Holds bare pointers into the strings of words, so it is filled only once that vector has
  // stopped growing and no longer moves them.
  std::vector<std::pair<const char*, const char*>> entries;
  for (const std::string& w : words) entries.push_back({w.c_str(), "syn"});
  Thes th(f, MakeDb(f, "many.syd", entries));
  ASSERT_EQ(th.rc, 13);
  // One pattern is open-ended and the other has a fixed length. Both match every word.
  for (const char* key : {"a*", "a?????"}) {
    SCOPED_TRACE(key);
    Window w = Browse(th, key, 0, 0, 3);
    ASSERT_EQ(w.rc, 0) << f.k.log.Text();
    EXPECT_EQ(w.kind, 11);
    // The total still counts all matches, though only three are handed back.
    EXPECT_EQ(w.total, 10001);
    EXPECT_EQ(w.entries, (std::vector<std::string>{"a00000", "a00001", "a00002"}));
  }
}

// A window whose text block fills before the wanted count ends early: the
// anchor index and the size describe the entries handed back.
TEST_F(ThesTest, WindowCutByItsTextBlock) {
  std::vector<std::string> words;
  for (int i = 0; i < 200; i++) {
    char w[64];
    // Each word has 45 characters, 46 bytes with its zero. The 2048 bytes of text that 128 entries
    // are given have room for at most 44 of them.
    snprintf(w, sizeof w, "w%03d-%s", i, std::string(40, 'x').c_str());
    words.push_back(w);
  }
  std::vector<std::pair<const char*, const char*>> entries;
  for (const std::string& w : words) entries.push_back({w.c_str(), "syn"});
  Thes th(f, MakeDb(f, "long.syd", entries));
  ASSERT_EQ(th.rc, 13);
  // In the first case the anchor would be entry 100, beyond the cut, so it may not be reported. In
  // the second it is entry 5 and survives. The third has no key and so no anchor.
  struct Case {
    const char* key;
    int before;
  } cases[] = {{words[100].c_str(), 100}, {words[10].c_str(), 5}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(position)");
    Window w = Browse(th, c.key, 0, c.before, 128);
    ASSERT_EQ(w.rc, 0);
    ASSERT_GT(w.entries.size(), 0u);
    EXPECT_LT(w.entries.size(), 128u);  // 128 x 16 bytes hold fewer of these
    // Counted from the words really returned, not from the 128 wanted: 40 words, for example,
    // would give 40 * 1000 / 200 = 200.
    EXPECT_EQ(w.size, int(w.entries.size() * 1000 / 200));
    if (w.anchor >= 0) {
      // Stops the round before an index outside the window is used on the next line.
      ASSERT_LT(size_t(w.anchor), w.entries.size());
      EXPECT_EQ(w.entries[size_t(w.anchor)], c.key);
    }
  }
  // The loop accepts a missing anchor, so this makes sure that one ahead of the cut is reported.
  EXPECT_EQ(Browse(th, words[10].c_str(), 0, 5, 128).anchor, 5);
}

TEST_F(ThesTest, EmptyDatabaseHasNothingToShow) {
  Thes th(f, MakeDb(f, "e.syd", {}));
  ASSERT_EQ(th.rc, 13);
  // Opening an empty thesaurus works. A browse then answers 1, and a read succeeds with a null for
  // the unknown word.
  EXPECT_EQ(Browse(th, nullptr, 0, 0, 0).rc, 1);
  EXPECT_EQ(th.Read({"x"}, {"NAME"}), (std::vector<std::string>{"<null>"}));
}

TEST_F(ThesTest, MissingDatabaseFailsTheSession) {
  Thes th(f, f.dir.P("none.syd"));
  // The gateway does not create a database that is missing: the open itself fails.
  EXPECT_EQ(th.rc, -2);
}

}  // namespace
