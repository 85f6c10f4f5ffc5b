// Engine instances and sessions through the public calls: creation over
// the install tree, the catalogue missing, information, the guard order,
// spawning, root hand-over, deferred frees inside callbacks.
#include <cstring>
#include <filesystem>

#include "engine/api/tests/api_fixture.h"
#include "engine/api/zelsearch_int.h"
#include "engine/base/config/pref.h"
#include "engine/base/drivers/drv.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/memory/heap.h"
#include "engine/index/dfld.h"

using namespace apitest;

namespace {

// Creation here must succeed silently: whatever the engine shows while starting lands in the sink,
// and each such text is turned into a failure of its own, so that the cause can be read in the
// test output.
TEST(SessionNew, CreatesInstanceReportsInfoAndFreesIt) {
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink);
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  ASSERT_NE(s, nullptr);
  for (const Shown& m : sink.shown) ADD_FAILURE() << "shown: " << m.text;
  _ZelSessionGetInfoArg ia = InfoArg();
  ia.release = ZEL_YES;
  _ZelSessionGetInfoOut* out = nullptr;
  ASSERT_EQ(ZelSessionGetInfo(s, &ia, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->version, 342);
  EXPECT_EQ(out->h.size, sizeof *out);
  EXPECT_GT(out->release_count, 0);
  ASSERT_NE(out->home, nullptr);
  EXPECT_STRNE(out->home, "");
  EXPECT_EQ(out->session, s);
  EXPECT_STREQ(out->charmap, "850");
  EXPECT_EQ(out->out_mask, 15);
  // The output record goes back before its session does, and its strings, such as home and
  // charmap, are not read after this point.
  EXPECT_EQ(ZelSessionGetInfoFree(out), 0);
  EXPECT_EQ(ZelSessionFree(s), 0);
}

TEST(SessionNew, NullRecordUsesTheEnvironmentsHome) {
  // With a null record there is no other place to name the install tree, so the variable has to be
  // set before the call. It is removed at the end so that later tests do not start from it.
  setenv("ZEL10ZELHOME", kInstall.c_str(), 1);
  ZelSessionRec* s = nullptr;
  EXPECT_EQ(ZelSessionNew(&s, nullptr), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ZelSessionFree(s), 0);
  unsetenv("ZEL10ZELHOME");
}

TEST(SessionNew, MissingCatalogueGivesMinus20AndNoSession) {
  Scratch tree;
  namespace fs = std::filesystem;
  // The test deletes a file, so it works on a private copy of the install tree; the tree in
  // kInstall is shared by the other tests.
  fs::copy(kInstall, tree.dir, fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(tree.P("common/english/zel10.rsd")));
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink, tree.dir.c_str());
  // Starts as a non-null address that is never followed. Only then does the null check below prove
  // that a failed creation writes the out pointer itself.
  ZelSessionRec* s = reinterpret_cast<ZelSessionRec*>(&a);
  EXPECT_EQ(ZelSessionNew(&s, &a), -20);
  EXPECT_EQ(s, nullptr);
  bool told = false;  // the application heard why
  for (const Shown& m : sink.shown)
    told |= m.level == ZEL_LVL_ERROR && m.text.find("message database") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST(SessionNew, UnknownUtlFncsPairFailsCreation) {
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink);
  // The attribute list has no count and ends at the pair with a null name, whereas the driver
  // table around it is measured by driver_count.
  const DriverAttr attrs[] = {{"YieldFnc", nullptr}, {"Bogus", nullptr},
                              {nullptr, nullptr}};
  const DriverRegistryEntry drivers[] = {{"UtlFncs", attrs}};
  a.driver_count = 1;
  a.drivers = drivers;
  ZelSessionRec* s = nullptr;
  EXPECT_EQ(ZelSessionNew(&s, &a), -2);
  EXPECT_EQ(s, nullptr);
}

TEST(SessionNew, HomeDashParsesSwitchesInPlaceAndWritesTheCountBack) {
  // The home given below is "-", which names no directory, so the install tree has to come from
  // the environment.
  setenv("ZEL10ZELHOME", kInstall.c_str(), 1);
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink, "-");
  // The words are arrays and the vector is a local one with a closing null, because creation
  // rearranges argv in place.
  char w0[] = "prog", w1[] = "-OutLevel", w2[] = "3", w3[] = "rest";
  char* argv[] = {w0, w1, w2, w3, nullptr};
  a.argc = 4;
  a.argv = argv;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  // Four words go in; "-OutLevel" and its value "3" are taken out, which leaves "prog" and "rest".
  // The count drops from 4 to 2 and "rest" moves up from argv[3] to argv[1].
  EXPECT_EQ(a.argc, 2);
  EXPECT_STREQ(argv[1], "rest");
  _ZelSessionGetInfoArg ia = InfoArg();
  _ZelSessionGetInfoOut* out = nullptr;
  ASSERT_EQ(ZelSessionGetInfo(s, &ia, &out), 0);
  EXPECT_EQ(out->out_mask, 3);
  ZelSessionGetInfoFree(out);
  EXPECT_EQ(ZelSessionFree(s), 0);
  unsetenv("ZEL10ZELHOME");
}

TEST(SessionNew, CommandStringIsSplitIntoSwitches) {
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink);
  char line[] = "prog -OutLevel 1 -LogLevel 7";
  // A count of -1 says that argv is not a vector at all but the address of one command string,
  // hence the cast below. The string is a writable array, since the splitter takes a plain char
  // pointer.
  a.argc = -1;
  a.argv = reinterpret_cast<char**>(line);
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  EXPECT_EQ(s->engine->out_mask, 1);
  EXPECT_EQ(s->engine->log_mask, 7);
  EXPECT_EQ(ZelSessionFree(s), 0);
}

TEST(SessionNew, CommandStringOverFortyWordsIsCutWithAWarning) {
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink);
  std::string line = "prog -OutLevel 7";
  // "prog -OutLevel 7" is three words, so 45 more make 48, eight over the limit of forty. The
  // switch and its value stand at the front and so are among the words that are kept.
  for (int i = 0; i < 45; i++) line += " w";
  a.argc = -1;
  a.argv = reinterpret_cast<char**>(line.data());
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  bool warned = false;
  for (const Shown& m : sink.shown)
    warned |= m.level == ZEL_LVL_WARN && m.text.find("E3-0318") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(s->engine->out_mask, 7);  // the words kept still count
  EXPECT_EQ(ZelSessionFree(s), 0);
}

// Has the signature of the kernel's sprintf slot but leaves the buffer untouched, without even a
// terminator. What matters to the test is its address.
int NoPrint(_GsvRec*, char*, int, const char*, ...) { return 0; }

TEST(SessionNew, OverrideRecordReplacesKernelFunctionsByTheSlotMap) {
  Sink sink;
  _ZelSessionNewArg a = NewArg(&sink);
  _ZelOverrideRec over{};
  ZelRecInit(&over);
  // The plus sign turns the lambda into a plain function pointer, which the cast to ZelAnyFn
  // needs. Unlike NoPrint this one has to do real work, because the engine may allocate through it
  // as soon as it is installed.
  auto alloc = +[](_GsvRec* g, size_t n) { return HEAP_alloc(g, g->heap0, n, -1); };
  auto sprint = &NoPrint;
  // The index in the override record is not the kernel's slot number: 9 leads to slot 11 and 14 to
  // slot 21. Both pairs are checked below through the named members of the function table.
  over.fn[9] = reinterpret_cast<ZelAnyFn>(alloc);    // kernel slot 11
  over.fn[14] = reinterpret_cast<ZelAnyFn>(sprint);  // kernel slot 21
  a.overrides = &over;
  ZelSessionRec* s = nullptr;
  ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  const UtlFncs* f = ZelSessionGetGsv(s)->fncs;
  EXPECT_EQ(reinterpret_cast<void*>(f->uFncHeap0Alloc), reinterpret_cast<void*>(alloc));
  EXPECT_EQ(reinterpret_cast<void*>(f->uFncSTR_sprintf), reinterpret_cast<void*>(sprint));
  // A function the override record leaves null must not wipe out the kernel's own entry.
  EXPECT_NE(reinterpret_cast<void*>(f->uFncHeap0Realloc), nullptr);
  EXPECT_EQ(ZelSessionFree(s), 0);
}

TEST(ZelMakeArgv, SplitsQuotedAndEscapedWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"a \"b c\" 'd e' f\\ g", {"a", "b c", "d e", "f g"}},
      {"", {}},
      {"  one\t two\nthree ", {"one", "two", "three"}},
      {"'open quote runs on", {"open quote runs on"}},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    // One more than the limit of 40 passed below, to leave room for the null that ends the vector
    // even when all forty words are used.
    char* argv[41];
    int n = zelMakeArgv(nullptr, buf.data(), argv, 40);
    ASSERT_EQ(n, (int)c.words.size()) << c.text;
    for (int i = 0; i < n; i++) EXPECT_EQ(argv[i], c.words[i]) << c.text;
    EXPECT_EQ(argv[n], nullptr);
  }
  std::string many;
  // 41 words against a limit of 40 give -2 here. Session creation is milder with a long command
  // string: it warns and goes on with the words that fit.
  for (int i = 0; i < 41; i++) many += "w ";
  char* argv[41];
  EXPECT_EQ(zelMakeArgv(nullptr, many.data(), argv, 40), -2);
}

// One engine with its root session for the tests below.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    a = NewArg(&sink);
    // A fatal failure in SetUp keeps the test body from running, so the bodies may use root, e and
    // gsv without checking them.
    ASSERT_EQ(ZelSessionNew(&root, &a), 0);
    e = root->engine;
    gsv = e->gsv;
  }
  // The root is null when creation failed or when a test freed it and cleared the pointer. A test
  // has to free the sessions it spawned itself: freeing the root only hands the instance over to
  // one that is left, and the instance would live on.
  void TearDown() override {
    if (root) {
      EXPECT_EQ(ZelSessionFree(root), 0);
    }
  }
  // The record is taken by value, so a caller can go on changing its own copy between spawns. A
  // failed spawn is reported but does not stop the test, and the caller then gets whatever the
  // call left in s, normally null.
  ZelSessionRec* Spawn(ZelSessionRec* from, _ZelSessionSpawnArg sa = SpawnArg()) {
    ZelSessionRec* s = nullptr;
    EXPECT_EQ(ZelSessionSpawn(from, &s, &sa), 0);
    return s;
  }
  std::vector<void*> Searched(ZelSessionRec* s) {
    _ZelSessionGetInfoArg ia = InfoArg();
    ia.searched = ZEL_YES;
    _ZelSessionGetInfoOut* out = nullptr;
    EXPECT_EQ(ZelSessionGetInfo(s, &ia, &out), 0);
    // The handles are copied out because the array belongs to the output record, which is freed
    // before the return.
    std::vector<void*> v(out->searched.items, out->searched.items + out->searched.count);
    ZelSessionGetInfoFree(out);
    return v;
  }
  // A collection record of this instance (opened on the root session),
  // enough for the session lists; freed with ZelObjFreeX.
  void* Coll() {
    auto* c = static_cast<ZelCollectionRec*>(
        ZelObjAllocX(gsv, sizeof(ZelCollectionRec), ZEL_H_COLLECTION));
    c->session = root;
    return c;
  }
  Sink sink;
  _ZelSessionNewArg a{};
  ZelSessionRec* root = nullptr;
  ZelEngineRec* e = nullptr;
  _GsvRec* gsv = nullptr;
};

// Several cases carry two faults at once, and the code that comes back tells which guard ran
// first. Spawn with a null handle and a small record gives -10, so it looks at the record first;
// GetInfo with the same two faults gives -11, so it looks at the handle first.
TEST_F(Engine, GuardOrder) {
  _ZelSessionSpawnArg good = SpawnArg();
  _ZelSessionSpawnArg small = SpawnArg();
  small.h.size = 8;
  _ZelSessionGetInfoArg info = InfoArg();
  _ZelSessionGetInfoArg info_small = InfoArg();
  info_small.h.size = 4;
  _ZelSessionNewArg new_small = a;
  new_small.h.size = 100;
  ZelSessionRec* out = nullptr;
  _ZelSessionGetInfoOut* iout = nullptr;
  // A session record of the right type that its instance does not list.
  ZelSessionRec stray{};
  stray.h.type = ZEL_H_SESSION;
  stray.engine = e;
  // Its instance is valid and only the type differs, so the -11 can come from nothing but the type
  // check.
  ZelSessionRec wrong{};
  wrong.h.type = ZEL_H_SEARCH;
  wrong.engine = e;
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"new: null out", [&] { return ZelSessionNew(nullptr, &a); }, -14},
      {"new: small record", [&] { return ZelSessionNew(&out, &new_small); }, -10},
      {"spawn: null out", [&] { return ZelSessionSpawn(root, nullptr, &good); }, -14},
      {"spawn: record before handle", [&] { return ZelSessionSpawn(nullptr, &out, &small); }, -10},
      {"spawn: null handle", [&] { return ZelSessionSpawn(nullptr, &out, &good); }, -11},
      {"info: null out", [&] { return ZelSessionGetInfo(root, &info, nullptr); }, -14},
      {"info: handle before record", [&] { return ZelSessionGetInfo(nullptr, &info_small, &iout); }, -11},
      {"info: small record", [&] { return ZelSessionGetInfo(root, &info_small, &iout); }, -10},
      {"info: wrong type", [&] { return ZelSessionGetInfo(&wrong, &info, &iout); }, -11},
      {"free: not listed", [&] { return ZelSessionFree(&stray); }, -12},
      {"service: wrong type", [&] { return ZelService(&wrong); }, -11},
  };
  for (const Case& c : cases) {
    // Reset before each case to an address that is not null, which makes an untouched out pointer
    // distinguishable from one that the call cleared.
    out = reinterpret_cast<ZelSessionRec*>(&a);
    EXPECT_EQ(c.call(), c.want) << c.what;
    // Calls that do not take this pointer leave the marker in place and are passed over. Where a
    // failing call did write to it, the value has to be null, never a half-made session.
    if (c.want != -14 && out != reinterpret_cast<ZelSessionRec*>(&a)) {
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }

  // The flag is set by hand to reach the -21 guard without ending the instance, then cleared so
  // that root can be used again below.
  e->terminated = 1;
  EXPECT_EQ(ZelSessionGetInfo(root, &info, &iout), -21);
  EXPECT_EQ(ZelService(root), -21);
  e->terminated = 0;

  // A wrong handle inside a handle array comes back as -11, not -2.
  ZelSessionRec* child = Spawn(root);
  _ZelSessionSetInfoArg si{};
  ZelRecInit(&si);
  // The child is a genuine, listed handle, but a session and not a collection, so the type check
  // on the array entries has to catch it.
  void* colls[] = {child, nullptr};
  si.coll_count = 2;
  si.colls = colls;
  EXPECT_EQ(ZelSessionSetInfo(root, &si), -11);
  _ZelSessionSpawnArg sa = SpawnArg();
  sa.coll_count = 2;
  sa.colls = colls;
  EXPECT_EQ(ZelSessionSpawn(root, &out, &sa), -11);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ZelSessionFree(child), 0);

  // ... and leaves the session's array as it was, whether the new values
  // fit its block or not.
  void* c1 = Coll();
  void* c2 = Coll();
  void* before[] = {c1, c2};
  si.coll_count = 2;
  si.colls = before;
  ASSERT_EQ(ZelSessionSetInfo(root, &si), 0);
  // Each array holds good handles as well as the null that spoils it, and in another order than
  // c1, c2. If entries were stored before all of them had been checked, the list read back below
  // would differ from the old one.
  void* fits[] = {c2, nullptr, c1};
  void* grows[] = {c2, c1, c2, c1, c2, c1, c2, nullptr};
  for (auto [n, items] : {std::pair<int, void**>{3, fits}, {8, grows}}) {
    si.coll_count = uint16_t(n);
    si.colls = items;
    EXPECT_EQ(ZelSessionSetInfo(root, &si), -11) << n;
    EXPECT_EQ(Searched(root), (std::vector<void*>{c1, c2})) << n;
  }
  // The root's list is emptied before the two collections are freed, so that it never holds
  // handles of freed records.
  si.coll_count = ZEL_NONE;
  EXPECT_EQ(ZelSessionSetInfo(root, &si), 0);
  ZelObjFreeX(gsv, c1);
  ZelObjFreeX(gsv, c2);
}

TEST_F(Engine, SpawnInheritsSearchedCollectionsOrNone) {
  void* c1 = Coll();
  void* c2 = Coll();
  _ZelSessionSetInfoArg si{};
  ZelRecInit(&si);
  void* colls[] = {c1, c2};
  si.coll_count = 2;
  si.colls = colls;
  ASSERT_EQ(ZelSessionSetInfo(root, &si), 0);
  EXPECT_EQ(Searched(root), (std::vector<void*>{c1, c2}));

  // Nothing is said about collections here, so the parent's list is taken over; ZEL_NONE below
  // asks for an empty list instead.
  ZelSessionRec* inherit = Spawn(root);
  EXPECT_EQ(Searched(inherit), (std::vector<void*>{c1, c2}));
  _ZelSessionSpawnArg none = SpawnArg();
  none.coll_count = ZEL_NONE;
  ZelSessionRec* bare = Spawn(root, none);
  EXPECT_TRUE(Searched(bare).empty());
  _ZelSessionSpawnArg given = SpawnArg();
  given.coll_count = 1;
  // Points at the second entry, which with a count of 1 gives a list of c2 alone. The parent of
  // this spawn has both collections, so the result shows that a given list replaces the inherited
  // one.
  given.colls = colls + 1;
  ZelSessionRec* one = Spawn(inherit, given);
  EXPECT_EQ(Searched(one), (std::vector<void*>{c2}));

  // Freeing a spawned session leaves what it inherited alone.
  for (ZelSessionRec* s : {inherit, bare, one}) EXPECT_EQ(ZelSessionFree(s), 0);
  EXPECT_EQ(Searched(root), (std::vector<void*>{c1, c2}));
  si.coll_count = ZEL_NONE;
  ASSERT_EQ(ZelSessionSetInfo(root, &si), 0);
  EXPECT_TRUE(Searched(root).empty());
  ZelObjFreeX(gsv, c1);
  ZelObjFreeX(gsv, c2);
}

TEST_F(Engine, FreeingTheRootHandsOverToTheNewestSession) {
  ZelSessionRec* older = Spawn(root);
  ZelSessionRec* newer = Spawn(root);
  EXPECT_EQ(e->root, root);
  EXPECT_EQ(ZelSessionFree(root), 0);
  // Cleared so that TearDown does not free the same session again.
  root = nullptr;
  // With two candidates left the newer takes over, and when that one goes the older follows. At
  // every step the instance has a valid root until its last session is freed.
  EXPECT_EQ(e->root, newer);
  EXPECT_EQ(ZelSessionFree(newer), 0);
  EXPECT_EQ(e->root, older);
  EXPECT_EQ(ZelSessionFree(older), 0);  // the last one ends the instance
}

TEST_F(Engine, SecurityLevelEqualToTheRootsMeansNoRestriction) {
  // Set directly in the record, as the fixture creates the root without a level. The child that
  // asks for the same 5 is stored as -1, while the one that asks for 7 keeps its 7.
  root->security_level = 5;
  _ZelSessionSpawnArg sa = SpawnArg();
  sa.security_level = 5;
  ZelSessionRec* same = Spawn(root, sa);
  sa.security_level = 7;
  ZelSessionRec* other = Spawn(root, sa);
  EXPECT_EQ(same->security_level, -1);
  EXPECT_EQ(other->security_level, 7);
  EXPECT_EQ(ZelSessionFree(same), 0);
  EXPECT_EQ(ZelSessionFree(other), 0);
}

// A security query is parsed and bound, with the level, as the session's
// security field; freeing the session releases the field. A query that
// cannot be parsed (here: a parser handle of the wrong type) fails the
// spawn with nothing left behind.
TEST_F(Engine, SecurityQueryBindsTheSessionsSecurityField) {
  _ZelSessionSpawnArg sa = SpawnArg();
  sa.security_level = 7;
  sa.security_query = "secret";
  ZelSessionRec* s = Spawn(root, sa);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->security_binding, nullptr);
  // Copied into a string because the binding goes away with the session, and the name is needed
  // once more afterwards to show that the field is gone.
  std::string name = static_cast<const char*>(s->security_binding);
  Dfld* f = DfldByName(gsv, name.c_str(), 0);
  ASSERT_NE(f, nullptr) << name;
  EXPECT_EQ(f->kind, DFLD_KIND_EVAL);
  EXPECT_STREQ(s->security_query, "secret");
  EXPECT_EQ(ZelSessionFree(s), 0);
  EXPECT_EQ(DfldByName(gsv, name.c_str(), 0), nullptr) << "released with the session";

  // The level and the query are still those of the spawn that worked, so the handle is the only
  // thing that can make this one fail.
  sa.security_qparser = root;  // not a query parser
  ZelSessionRec* out = nullptr;
  EXPECT_LT(ZelSessionSpawn(root, &out, &sa), 0);
  EXPECT_EQ(out, nullptr);
}

// The texts a session gave come back from GetInfo as it wrote them, in its
// own character map, though the engine keeps the security query in its
// own characters (0x82 is e acute there, 0xE9 in ISO 8859-1).
TEST_F(Engine, GetInfoGivesTheSessionsTextsBackInItsCharacterMap) {
  struct Case {
    const char* charmap;
    const char* word;  // as the session writes it
  } cases[] = {{nullptr, "caf\x82"}, {"8859", "caf\xe9"}};
  for (const Case& c : cases) {
    _ZelSessionSpawnArg sa = SpawnArg();
    sa.charmap = c.charmap;
    // The same bytes go in as user name and as security query, so both ways of keeping a text are
    // held to the same round trip.
    sa.user_name = c.word;
    sa.security_query = c.word;
    sa.security_level = 3;
    ZelSessionRec* s = Spawn(root, sa);
    ASSERT_NE(s, nullptr);
    _ZelSessionGetInfoArg ia = InfoArg();
    _ZelSessionGetInfoOut* out = nullptr;
    ASSERT_EQ(ZelSessionGetInfo(s, &ia, &out), 0);
    EXPECT_STREQ(out->security_query, c.word) << (c.charmap ? c.charmap : "no map");
    EXPECT_STREQ(out->user_name, c.word) << (c.charmap ? c.charmap : "no map");
    // A session that named no map reports the one it works with, 850, and not a null.
    EXPECT_STREQ(out->charmap, c.charmap ? c.charmap : "850");
    EXPECT_EQ(ZelSessionGetInfoFree(out), 0);
    EXPECT_EQ(ZelSessionFree(s), 0);
  }
}

// Blocks in use in the default heap, as the heap check reports them.
long UsedBlocks(_GsvRec* gsv, Sink& sink) {
  // Messages from before are dropped, so the loop below cannot pick up an older heap report.
  // Callers lose whatever the sink had collected.
  sink.shown.clear();
  EXPECT_EQ(HEAP_check(gsv, gsv->heap0, 1), 0);
  for (const Shown& m : sink.shown) {
    size_t at = m.text.find(" blocks used");
    if (at == std::string::npos) continue;
    // Cuts out the number in front of the words. In "heap: 12 blocks used" the match is at 8 and
    // the space before the number at 5, so two characters from position 6 are taken: "12".
    size_t from = m.text.rfind(' ', at - 1);
    return std::stol(m.text.substr(from + 1, at - from - 1));
  }
  // Reached only if the heap check showed no such line. The -1 cannot be mistaken for a block
  // count.
  ADD_FAILURE() << "no heap report";
  return -1;
}

// A root session (spawned from the instance itself) has no restriction
// when the preference "_optimize" is set.
TEST_F(Engine, RootSessionIsUnrestrictedWhenOptimizeIsSet) {
  _ZelSessionSpawnArg sa = SpawnArg();
  sa.security_level = 5;
  // The order matters: the preference stays set once it has been written, so the restricted case
  // has to run first.
  for (bool optimize : {false, true}) {
    if (optimize) {
      ASSERT_EQ(PREF_set_string(gsv, "_optimize", "yes"), 0);
    }
    ZelSessionRec* s = nullptr;
    // The internal call can be given the instance, while the public one needs a session handle to
    // spawn from.
    ASSERT_EQ(IZelSessionSpawn(gsv, e, nullptr, &s, &sa), 0);
    EXPECT_EQ(s->security_level, optimize ? -1 : 5);
    EXPECT_EQ(ZelSessionFree(s), 0);
  }
}

TEST_F(Engine, SessionFreedInsideACallbackIsDeferredToTheNextService) {
  // Taken before the child exists, so that the same figure at the end proves that everything the
  // child took was given back.
  long baseline = UsedBlocks(gsv, sink);
  ZelSessionRec* child = Spawn(root);
  EXPECT_GT(UsedBlocks(gsv, sink), baseline);
  // 99 is returned by neither call, so a value left at 99 would show that the callback never ran.
  int inner_free = 99, inner_service = 99;
  // Runs while the sink is being handed a message, that is, from within the engine's own call to
  // the application.
  sink.inside = [&] {
    inner_free = ZelSessionFree(child);
    inner_service = ZelService(root);
  };
  MSG_message(gsv, MC_ERROR, MN_ZEL_NOT_BUILT, "something");
  // The free reports success although the session is merely queued. Service is refused with -17
  // inside a callback, so the queue cannot be emptied while the engine is still in the middle of a
  // call.
  EXPECT_EQ(inner_free, 0);
  EXPECT_EQ(inner_service, -17);
  // Queued: every guard refuses it now.
  _ZelSessionGetInfoArg ia = InfoArg();
  _ZelSessionGetInfoOut* out = nullptr;
  EXPECT_EQ(ZelSessionGetInfo(child, &ia, &out), -11);
  EXPECT_EQ(ZelSessionFree(child), -11);
  // The child is still linked at the head of the list, in front of the root; the next service call
  // takes it out.
  EXPECT_EQ(e->sessions->next, root);
  EXPECT_GE(ZelService(root), 0);
  EXPECT_EQ(e->sessions, root);
  EXPECT_EQ(root->next, nullptr);
  EXPECT_EQ(UsedBlocks(gsv, sink), baseline);
}

// Searches queued for freeing are freed in the order queued; a queued
// handle of a type without a free worker counts as -11.
TEST_F(Engine, FreeListFreesInQueueOrderWithTheTypesWorker) {
  // Static because the worker below has to be a plain function pointer, and a lambda that captures
  // locals cannot become one. It is cleared in case the test runs more than once in a process.
  static std::vector<void*> freed;
  freed.clear();
  // Workers are registered by handle type without naming an instance, so the old one is kept here
  // and put back at the end for the tests that follow.
  ZelFreeFn old = ZelSysFreeGet(ZEL_H_SEARCH);
  ZelSysFreeSet(ZEL_H_SEARCH, [](_GsvRec* g, void* h) {
    freed.push_back(h);
    auto* q = static_cast<ZelSearchRec*>(h);
    // Walks the addresses of the links and not the records, so the first search in the list is
    // unlinked in the same way as the others.
    for (ZelSearchRec** pp = &q->session->searches; *pp; pp = &(*pp)->next)
      if (*pp == q) {
        *pp = q->next;
        break;
      }
    ZelObjFreeX(g, h);
    return 0;
  });
  auto* q1 = static_cast<ZelSearchRec*>(ZelObjAllocX(gsv, sizeof(ZelSearchRec), ZEL_H_SEARCH));
  auto* q2 = static_cast<ZelSearchRec*>(ZelObjAllocX(gsv, sizeof(ZelSearchRec), ZEL_H_SEARCH));
  q1->session = q2->session = root;
  root->searches = q1;
  q1->next = q2;
  constexpr uint32_t kNoWorker = 6;  // no handle type has that number
  auto* stream = ZelObjAllocX(gsv, sizeof(ZelHandle), kNoWorker);
  // Queued as q2, stream, q1, while the session lists q1 before q2. The order in which they are
  // freed therefore shows that the queue decides and not the session's list.
  ASSERT_EQ(ZelSysFreeListAppend(e, q2), 0);
  ASSERT_EQ(ZelSysFreeListAppend(e, stream), 0);
  ASSERT_EQ(ZelSysFreeListAppend(e, q1), 0);
  EXPECT_EQ(ZelSysFreeListAppend(e, q1), -11);  // already queued
  // The entry without a worker sets the result to -11 but does not stop the run: q1, queued behind
  // it, is freed all the same.
  EXPECT_EQ(ZelSysFreeListFree(e), -11);
  EXPECT_EQ(freed, (std::vector<void*>{q2, q1}));
  EXPECT_EQ(root->searches, nullptr);
  // The refused handle is off the queue though not freed, so the test still owns it and releases
  // it here.
  EXPECT_EQ(static_cast<ZelHandle*>(stream)->link, nullptr);
  ZelObjFreeX(gsv, stream);
  ZelSysFreeSet(ZEL_H_SEARCH, old);
}

// Queued retrieval steps run in list order; when the yield check ends the
// slice, the searches after the one just run move ahead of it.
TEST_F(Engine, ServiceRunsQueuedStepsAndRotatesWhenTheSliceEnds) {
  ZelSearchRec* q[3];
  for (auto*& p : q) {
    // Allocated at the size of the larger ZelSearchObj, because the real retrieval step that runs
    // later keeps its result in a member of it.
    p = static_cast<ZelSearchRec*>(ZelObjAllocX(gsv, sizeof(ZelSearchObj), ZEL_H_SEARCH));
    p->session = root;
    p->queued = 1;
  }
  root->searches = q[0];
  q[0]->next = q[1];
  q[1]->next = q[2];
  // The first step takes longer than a slice; the application then asks
  // the engine to stop.
  ZelSearchSetRetrieval([](_GsvRec*, ZelSearchRec*) { return usleep(120 * 1000); });
  // A nonzero answer asks for a stop. The step sleeps 120 ms, so the slice is already over when
  // the check comes after the first search.
  e->create->yield_cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t, intptr_t) { return 1; });
  EXPECT_EQ(ZelService(root), 0);
  EXPECT_EQ(q[0]->queued, 0);
  EXPECT_EQ(q[1]->queued, 1);
  // The list turns from q0, q1, q2 into q1, q2, q0, so the searches that are still waiting get
  // their turn before the one that has just run.
  EXPECT_EQ(root->searches, q[1]);
  EXPECT_EQ(q[1]->next, q[2]);
  EXPECT_EQ(q[2]->next, q[0]);
  EXPECT_EQ(q[0]->next, nullptr);
  // Without the stop the rest run in one slice.
  ZelSearchSetRetrieval(nullptr);
  e->create->yield_cb = nullptr;
  EXPECT_EQ(ZelService(root), 0);
  for (auto* p : q) EXPECT_EQ(p->queued, 0);
  ZelSearchSetRetrieval(nullptr);
  // Unhooked first, so that freeing the root in TearDown does not walk into records released here.
  root->searches = nullptr;
  for (auto* p : q) {
    // The match result is a separate C++ object that ZelObjFreeX knows nothing of, so it has to be
    // deleted while the record that points to it still exists.
    delete static_cast<ZelSearchObj*>(p)->matched;  // what the retrieval kept
    ZelObjFreeX(gsv, p);
  }
}

TEST_F(Engine, ServiceReportsNothingToDoAndAsksForALaterCall) {
  // Static so that the captureless callback can reach it; -1 shows whether the callback was called
  // at all.
  static int delay = -1;
  e->create->service_cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t, intptr_t rec) {
    delay = reinterpret_cast<const _ZelYieldCBArg*>(rec)->ms;
    return 0;
  });
  // With no search queued and nothing to free the answer is 1, and the engine asks through
  // service_cb to be called again after 30000 ms.
  EXPECT_EQ(ZelService(root), 1);
  EXPECT_EQ(delay, 30000);
  EXPECT_EQ(e->busy, 0);
}

}  // namespace

namespace {

TEST_F(Engine, GetInfoHandsTheOutputToACallbackWhenOneIsGiven) {
  static int calls = 0, status = 99;
  static ZelSessionRec* seen = nullptr;
  _ZelSessionGetInfoArg ia = InfoArg();
  ia.cb = reinterpret_cast<ZelAnyFn>(+[](intptr_t, intptr_t out, int st) {
    calls++;
    status = st;
    // Only the session handle is kept. The record itself is read inside the callback and not
    // afterwards.
    seen = reinterpret_cast<_ZelSessionGetInfoOut*>(out)->session;
    return 0;
  });
  ia.all_kbs = ZEL_YES;
  // A null out pointer, refused with -14 elsewhere, is accepted here because the callback receives
  // the record instead.
  EXPECT_EQ(ZelSessionGetInfo(root, &ia, nullptr), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen, root);
}

TEST(DocumentIds, TopByteAddressesTheCollection) {
  // The top byte holds the collection number less one and the low 24 bits the index, so collection
  // 3 with index 0x123456 becomes 0x02123456.
  uint32_t id = ZelDocIdMake(3, 0x123456);
  EXPECT_EQ(id >> 24, 2u);
  EXPECT_EQ(ZelDocIdCollection(id), 3);
  EXPECT_EQ(ZelDocIdIndex(id), 0x123456u);
  EXPECT_EQ(ZelDocIdCollection(0x02000001u), 3);
}

}  // namespace
