// Collections through the public calls: creating a collection directory
// from a style, its layout and first about file, information, opening the
// same path again, the kinds a path can name, the limits, descriptors
// written and read back by a second engine, document keys, about changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelidx.h"
#include "engine/base/config/cdb.h"
#include "engine/base/kernel/msg.h"
#include "engine/index/part.h"

namespace fs = std::filesystem;
using namespace colltest;

namespace {

// Reads byte for byte, with no newline translation. A file that can't be opened gives an empty
// string, the same as an empty file, so callers compare the result with expected text instead of
// testing it for emptiness.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so the whole text
// is on disk before the next engine call reads it. The folder must exist already: a file that
// can't be opened is passed over without a report, and shows up later as a failed expectation.
void Spit(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string AboutValue(_ZelCollectionGetInfoOut* o, const char* name) {
  for (int i = 0; i < o->nabout; i++)
    if (strcmp(o->about[i]->name, name) == 0) return o->about[i]->value;
  return "<none>";
}

std::string AboutLabel(_ZelCollectionGetInfoOut* o, const char* name) {
  for (int i = 0; i < o->nabout; i++)
    if (strcmp(o->about[i]->name, name) == 0)
      return o->about[i]->external_name ? o->about[i]->external_name : "<null>";
  return "<none>";
}

TEST(CollectionOpen, CreateMakesTheLayoutAndReportsInfo) {
  Engine e;
  int rc = -1;
  ZelCollectionRec* c = e.Create("c1", &rc);
  ASSERT_EQ(rc, 0) << (e.sink.shown.empty() ? "" : e.sink.shown.back().text);
  for (const char* f : {"style/style.ddd", "style/style.did", "style/style.pdd"})
    EXPECT_TRUE(fs::is_regular_file(e.P("c1/") + f)) << f;
  for (const char* d : {"pdd", "parts", "assists", "work", "trans", "temp", "morgue", "cardaidx"})
    EXPECT_TRUE(fs::is_directory(e.P("c1/") + d)) << d;
  EXPECT_FALSE(fs::exists(e.P("c1/style.new")));
  // The first revision of the about file is written by the creation itself, so it can be read here
  // before any settings change.
  std::string about = Slurp(e.P("c1/assists/00000001.abt"));
  size_t at = 0;
  for (const char* n : {"ZelCreationDate", "ZelModificationDate", "ZelNumberDocuments",
                        "\"ZelName\"", "ZelType", "ZelDescription"}) {
    // Each search starts where the last name was found, so the loop checks the order of the fields
    // as well as their presence. When a name is missing, the position stays where it was and the
    // names after it are still checked. ZelName is searched with its quotes, as the file writes
    // it.
    size_t p = about.find(std::string("field_name: ") + n, at);
    EXPECT_NE(p, std::string::npos) << n << "\n" << about;
    at = p == std::string::npos ? at : p;
  }
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_EQ(o->kind, uint32_t(ZEL_KIND_DIR));
  EXPECT_EQ(o->state, uint32_t(ZEL_COLL_ONLINE));
  // The collection number less one fills the top byte of a document id, and ids in it count from
  // 1: number 1 starts at 1, number 2 at (1 << 24) + 1 = 16777217.
  EXPECT_EQ(o->first_id, (uint32_t(c->number - 1) << 24) + 1);
  // An empty collection has its last id one below its first, so the count last - first + 1 comes
  // out as 0.
  EXPECT_EQ(o->last_id, o->first_id - 1);
  EXPECT_STREQ(o->name, "c1");
  EXPECT_STREQ(o->mode, "DEFAULT");
  EXPECT_EQ(AboutValue(o, "ZelNumberDocuments"), "0");
  EXPECT_NE(AboutValue(o, "ZelName").find("c1"), std::string::npos);
  EXPECT_EQ(ZelCollectionGetInfoFree(o), 0);
  EXPECT_EQ(ZelCollectionClose(c), 0);
  // The handle is checked before it is used: closing it a second time gives the handle error and
  // not a second release.
  EXPECT_EQ(ZelCollectionClose(c), ZEL_ERR_HANDLE);
}

TEST(CollectionOpen, SamePathGivesTheSameHandleAndABadModeLeavesItAlone) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  _ZelSessionSpawnArg sa = apitest::SpawnArg();
  ZelSessionRec* s2 = nullptr;
  // The second session is spawned from the first, so both work on the same engine and share its
  // open collections. An independent Engine would get a handle of its own.
  ASSERT_EQ(ZelSessionSpawn(e.s, &s2, &sa), 0);
  // The trailing slash is deliberate: the path was created without one, and both spellings have to
  // lead to the same open collection.
  std::string path = e.P("c1/");
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* again = nullptr;
  // A return of 1 marks a path that was open already, where a first open returns 0. Both are
  // successes, so callers that only want the handle test for a negative result.
  EXPECT_EQ(ZelCollectionOpen(s2, &again, &a), 1);
  EXPECT_EQ(again, c);
  a.mode = "NO-SUCH-MODE";
  ZelCollectionRec* bad = nullptr;
  // The path is good and the collection is open, so the mode name is the one thing wrong. The call
  // must fail without handing out the shared handle and, as the information below shows, without
  // touching the mode the other holders use.
  EXPECT_LT(ZelCollectionOpen(e.s, &bad, &a), 0);
  EXPECT_EQ(bad, nullptr);
  _ZelCollectionGetInfoArg ia = InfoArg();
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_STREQ(o->mode, "DEFAULT");
  ZelCollectionGetInfoFree(o);
  EXPECT_EQ(ZelSessionFree(s2), 0);
}

TEST(CollectionOpen, PathsDifferingInCaseAreTwoCollections) {
  Engine e;
  ZelCollectionRec* upper = e.Create("Cx");
  ZelCollectionRec* lower = e.Create("cx");
  ASSERT_NE(upper, nullptr);
  ASSERT_NE(lower, nullptr);
  EXPECT_NE(upper, lower);
  // Different handles alone would not do: document ids are built from the number, so two
  // collections with one number would have overlapping ids.
  EXPECT_NE(upper->number, lower->number);
}

TEST(CollectionOpen, Limits) {
  Engine e;
  // 235 characters are accepted, 236 refused with -26407.
  std::string base = e.P("");
  // P("") ends in a slash, so the padding makes one last path component that brings the whole to
  // exactly 235 characters. With a scratch folder of 23 characters the base is 24 long and 211
  // letters are added.
  std::string ok = base + std::string(235 - base.size(), 'a');
  std::string tooLong = ok + "b";
  int rc = -1;
  _ZelCollectionOpenArg a = OpenArg(ok, true);
  ZelCollectionRec* c = nullptr;
  EXPECT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  a = OpenArg(tooLong, true);
  EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_PATH_LONG));
  // The length is checked before anything is made, so a refused path leaves no folder behind.
  EXPECT_FALSE(fs::exists(tooLong));
  // A missing collection without create.
  std::string missing = e.P("missing");
  a = OpenArg(missing);
  EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_COLL_MISSING));
  (void)rc;
}

TEST(CollectionOpen, The129thOpenFailsAndAClosedNumberIsReused) {
  Engine e;
  ZelCollectionRec* first = e.Create("base");
  ASSERT_NE(first, nullptr);
  // Closing gives the number back, so all 128 are free when the loop starts. It also means the
  // folder is copied while this engine doesn't have it open.
  ASSERT_EQ(ZelCollectionClose(first), 0);
  std::vector<ZelCollectionRec*> open;
  for (int i = 0; i < 128; i++) {
    std::string p = e.P("c" + std::to_string(i));
    // Each copy is a whole collection under its own path, style included, so it opens without
    // create. Opening one path 128 times would return the same handle and use up a single number.
    fs::copy(e.P("base"), p, fs::copy_options::recursive);
    _ZelCollectionOpenArg a = OpenArg(p);
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0) << i;
    open.push_back(c);
  }
  std::string basePath = e.P("base");
  _ZelCollectionOpenArg a = OpenArg(basePath);
  ZelCollectionRec* c = nullptr;
  // The collection is sound and was opened before; the lack of a free number is what refuses it.
  EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_COLL_NUMBERS));
  // The number is read while the collection is still open, since the record may not be used after
  // the close. With the other 127 still open, this is the one number the next open can get.
  int freed = open[5]->number;
  ASSERT_EQ(ZelCollectionClose(open[5]), 0);
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_EQ(c->number, freed);
}

TEST(CollectionOpen, AStyleWithoutDidFailsAndLeavesNothingBehind) {
  Engine e;
  std::string bad = e.P("badstyle");
  fs::create_directory(bad);
  // Style files carry the name of their folder: style/style.ddd becomes badstyle/badstyle.ddd.
  // Copied under the old name, the ddd and pdd would be missing too and the test would no longer
  // be about the did alone.
  for (const char* ext : {"ddd", "pdd"})
    fs::copy_file(kStyle + "/style." + ext, bad + "/badstyle." + ext);
  std::string path = e.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path, true, &bad);
  ZelCollectionRec* c = nullptr;
  EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0);
  // Two messages are expected for one failure: the cause, an incomplete style, and the creation
  // that failed because of it.
  EXPECT_TRUE(e.Saw(MN_ZEL_STYLE_INCOMPLETE));
  EXPECT_TRUE(e.Saw(MN_ZEL_COLL_CREATE));
  EXPECT_FALSE(fs::exists(path));
  // The same path with the complete style must now succeed as a first open, which shows that
  // neither the disk nor the engine kept anything of the failed attempt.
  a = OpenArg(path, true);
  EXPECT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
}

// A creation that fails removes its own folder only, also when the
// folder's name would read as a wild-card pattern: a collection whose name
// such a pattern matches stays whole.
TEST(CollectionOpen, AFailedCreationRemovesItsOwnFolderOnly) {
  Engine e;
  ASSERT_NE(e.Create("c1"), nullptr);
  std::string bad = e.P("badstyle");
  fs::create_directory(bad);
  for (const char* ext : {"ddd", "pdd"})
    fs::copy_file(kStyle + "/style." + ext, bad + "/badstyle." + ext);
  // Each name is a legal folder name and, read as a pattern, also matches "c1": the set [1] holds
  // the 1, the question mark stands for it, and the star takes any rest. A cleanup that expanded
  // the name would delete the good collection.
  for (const char* name : {"c[1]", "c?", "c*"}) {
    std::string path = e.P(name);
    _ZelCollectionOpenArg a = OpenArg(path, true, &bad);
    ZelCollectionRec* c = nullptr;
    EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0) << name;
    EXPECT_FALSE(fs::exists(path)) << name;
    EXPECT_TRUE(fs::exists(e.P("c1/style/style.ddd"))) << name;
    EXPECT_TRUE(fs::is_directory(e.P("c1/parts"))) << name;
  }
}

TEST(CollectionOpen, FromPath) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  ZelCollectionRec* found = nullptr;
  std::string p = e.P("c1");
  EXPECT_EQ(ZelCollectionFromPath(e.s, p.c_str(), &found), 0);
  EXPECT_EQ(found, c);
  ASSERT_EQ(ZelCollectionClose(c), 0);
  // A path that names a collection which isn't open is a success with a null handle. The variable
  // still holds the old handle from the lookup above, so this also checks that the call overwrites
  // it.
  EXPECT_EQ(ZelCollectionFromPath(e.s, p.c_str(), &found), 0);
  EXPECT_EQ(found, nullptr);
  std::string none = e.P("none");
  // A path with nothing behind it is an error, unlike a closed collection. Callers have to look at
  // the return code and the handle both.
  EXPECT_LT(ZelCollectionFromPath(e.s, none.c_str(), &found), 0);
}

// A session with a character map of its own opens, reports and finds a
// collection by the path in its own characters; the folder on disk and a
// session without a map use the engine's (850: e-acute is 0x82).
TEST(CollectionOpen, APathCrossesTheSessionsCharacterMapBothWays) {
  Engine e;
  _ZelSessionSpawnArg sa = apitest::SpawnArg();
  sa.charmap = "8859";
  ZelSessionRec* latin = nullptr;
  ASSERT_EQ(ZelSessionSpawn(e.s, &latin, &sa), 0);
  // One name in two encodings: e-acute is 0xE9 in the session's map 8859. These are raw bytes, not
  // UTF-8, so the folder is looked for on disk with the engine's byte.
  std::string given = e.P("caf\xe9"), engine = e.P("caf\x82");
  _ZelCollectionOpenArg a = OpenArg(given, true);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(latin, &c, &a), 0);
  EXPECT_TRUE(fs::is_directory(engine + "/style"));
  _ZelCollectionGetInfoArg ia = InfoArg();
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_EQ(std::string(o->path), given);
  ZelCollectionGetInfoFree(o);
  // Each session is paired with the spelling in its own characters, and both lookups must end at
  // the one handle, although the mapped session opened it.
  struct Case {
    ZelSessionRec* s;
    const std::string* path;
  } cases[] = {{latin, &given}, {e.s, &engine}};
  for (const Case& k : cases) {
    ZelCollectionRec* found = nullptr;
    EXPECT_EQ(ZelCollectionFromPath(k.s, k.path->c_str(), &found), 0) << *k.path;
    EXPECT_EQ(found, c) << *k.path;
  }
  EXPECT_EQ(ZelSessionFree(latin), 0);
}

TEST(CollectionKinds, OlderVersionAndOlderIndex) {
  Engine e;
  // A style descriptor whose version begins "ZEL10" makes kind 5.
  std::string style10 = e.P("s10");
  fs::create_directory(style10);
  for (const char* ext : {"ddd", "did", "pdd"}) {
    std::string text = Slurp(kStyle + "/style." + ext);
    // The mark is searched with its quotes, seven characters in all, and the replacement is one
    // longer. The added x shows that the beginning of the version decides and not the whole text.
    // A descriptor without the mark is copied unchanged.
    size_t v = text.find("\"ZEL15\"");
    if (v != std::string::npos) text.replace(v, 7, "\"ZEL10x\"");
    Spit(style10 + "/s10." + ext, text);
  }
  std::string p = e.P("old");
  _ZelCollectionOpenArg a = OpenArg(p, true, &style10);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_EQ(c->kind, ZEL_KIND_ZEL10);
  // The mode keeps the usual name, so the name doesn't tell the older kind apart; its smaller
  // record of limits, read from maxdocs next, does.
  EXPECT_STREQ(c->mode->name, "DEFAULT");
  EXPECT_EQ(c->mode->maxdocs, ZEL_ZEL10_MAX_DOCS);
  // "*.FT" holding "partind.pdd" is an older index: read-only, no settings.
  std::string ft = e.P("old.FT");
  fs::create_directory(ft);
  // Any real descriptor will do for the contents, so the one of the collection just made is
  // borrowed. The ending of the folder and the name of the file inside are what select the kind.
  fs::copy_file(e.P("old/style/style.pdd"), ft + "/partind.pdd");
  a = OpenArg(ft);
  ZelCollectionRec* f = nullptr;
  int rc = ZelCollectionOpen(e.s, &f, &a);
  // Non-negative codes other than 0 also mean that a collection was opened, so this asks for no
  // failure instead of for 0.
  ASSERT_GE(rc, 0);
  EXPECT_EQ(f->kind, ZEL_KIND_OLDFT);
  EXPECT_TRUE(f->mode->read_only);
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  si.mode = "DEFAULT";
  EXPECT_EQ(ZelCollectionSetInfo(f, &si), ZEL_ERR_KIND);
}

TEST(CollectionKinds, MapFilesOpenTheirChildren) {
  Engine e;
  ZelCollectionRec* a1 = e.Create("a1");
  ZelCollectionRec* b1 = e.Create("b1");
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(b1, nullptr);
  // Five nodes, two usable. The bare path a1 is found beside the map file; remote names a host,
  // wrong gives a path to a collection of another name, and self points back at the map. The last
  // node has no path and is found by its name. The bad nodes each cost a message, not the open.
  Spit(e.P("v.CLM"),
       "$control: 1\nvirtual-collection: news\n{\n"
       "node: a1\n{\ncollection-path: a1\n}\n"
       "node: remote\n{\nhost-name: far.example\n}\n"
       "node: wrong\n{\ncollection-path: b1\n}\n"
       "node: self\n{\ncollection-path: v.CLM\n}\n"
       "node: b1\n"
       "}\n");
  std::string p = e.P("v.CLM");
  _ZelCollectionOpenArg a = OpenArg(p);
  ZelCollectionRec* v = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &v, &a), 0);
  EXPECT_EQ(v->kind, ZEL_KIND_MAP);
  // The name comes from the virtual-collection entry of the file and not from the file name, which
  // would give "v".
  EXPECT_STREQ(v->name, "news");
  ASSERT_EQ(v->members.count, 2);
  EXPECT_EQ(v->members.items[0], a1);
  EXPECT_EQ(v->members.items[1], b1);
  EXPECT_TRUE(e.Saw(MN_ZEL_MAP_REMOTE));
  EXPECT_TRUE(e.Saw(MN_ZEL_MAP_NAME));
  EXPECT_TRUE(e.Saw(MN_ZEL_MAP_REUSED));
  // Depth 1 asks for one level of children. With depth 0, below, the children pointer stays null
  // even though the collection has members, so callers must look at it before reading the list.
  _ZelCollectionGetInfoArg ia = InfoArg(false, 1);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(v, &ia, &o), 0);
  ASSERT_EQ(o->nchildren, 2);
  EXPECT_EQ(o->children[0]->handle, a1);
  ZelCollectionGetInfoFree(o);
  ia = InfoArg(false, 0);
  ASSERT_EQ(ZelCollectionGetInfo(v, &ia, &o), 0);
  EXPECT_EQ(o->children, nullptr);
  ZelCollectionGetInfoFree(o);
  // "@" names a map file too; a missing one fails with -26303.
  std::string at = "@" + e.P("none.map");
  a = OpenArg(at);
  ZelCollectionRec* m = nullptr;
  EXPECT_LT(ZelCollectionOpen(e.s, &m, &a), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_MAP_MISSING));
  EXPECT_EQ(ZelCollectionClose(v), 0);
}

TEST(CollectionKinds, MapFilesNamingEachOtherDoNotLoop) {
  Engine e;
  // a.clm names b.clm and b.clm names a.clm. Opening a opens b as its member; b's node leads back
  // to a, which is still being opened, and is dropped with a message. So a ends with one member
  // and b with none.
  Spit(e.P("a.clm"),
       "$control: 1\nvirtual-collection: a\n{\nnode: b\n{\ncollection-path: b.clm\n}\n}\n");
  Spit(e.P("b.clm"),
       "$control: 1\nvirtual-collection: b\n{\nnode: a\n{\ncollection-path: a.clm\n}\n}\n");
  std::string p = e.P("a.clm");
  _ZelCollectionOpenArg a = OpenArg(p);
  ZelCollectionRec* v = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &v, &a), 0);
  ASSERT_EQ(v->members.count, 1);
  auto* b = static_cast<ZelCollectionRec*>(v->members.items[0]);
  EXPECT_EQ(b->members.count, 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_MAP_CHILD));
  EXPECT_EQ(ZelCollectionClose(v), 0);
}

// A virtual collection owns only the children it opened: one the
// application had open (by path, by name, a map file) stays open and in
// its searches when the virtual collection closes; one the application
// closes first leaves the virtual collection's children.
TEST(CollectionKinds, MapLeavesTheCollectionsItFoundOpen) {
  Engine e;
  for (const char* n : {"a1", "b1", "c1", "d1", "e1"}) ASSERT_NE(e.Create(n), nullptr) << n;
  // Builds one node entry with a path. The plain "node: b1" in v.clm is written out by hand
  // because it has no path and has to be found by name.
  auto node = [](const char* name, const char* path) {
    return std::string("node: ") + name + "\n{\ncollection-path: " + path + "\n}\n";
  };
  Spit(e.P("in.clm"), "$control: 1\nvirtual-collection: in\n{\n" + node("d1", "d1") + "}\n");
  Spit(e.P("own.clm"), "$control: 1\nvirtual-collection: own\n{\n" + node("e1", "e1") + "}\n");
  Spit(e.P("v.clm"), "$control: 1\nvirtual-collection: v\n{\n" + node("a1", "a1") +
                         "node: b1\n" + node("c1", "c1") + node("c1", "c1") +
                         node("in", "in.clm") + node("own", "own.clm") + "}\n");
  // The application's own: a1, b1 and in.clm (with d1) stay; c1, own.clm
  // and e1 were opened by v and go with it.
  ZelCollectionRec* in = nullptr;
  {
    std::string p = e.P("in.clm");
    _ZelCollectionOpenArg a = OpenArg(p);
    ASSERT_EQ(ZelCollectionOpen(e.s, &in, &a), 0);
  }
  // The open collection of a path, or null.
  auto handle = [&](const std::string& name) {
    ZelCollectionRec* c = nullptr;
    std::string p = (name.find(".clm") != std::string::npos ? "@" : "") + e.P(name);
    return ZelCollectionFromPath(e.s, p.c_str(), &c) == 0 ? c : nullptr;
  };
  auto open = [&](const std::string& name) { return handle(name) != nullptr; };
  // c1 and e1 must be closed before v opens: then v has to open them itself and owns them. The
  // other collections are still held by the application.
  for (const char* n : {"c1", "e1"}) ASSERT_EQ(ZelCollectionClose(handle(n)), 0) << n;
  std::string p = e.P("v.clm");
  _ZelCollectionOpenArg a = OpenArg(p);
  ZelCollectionRec* v = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &v, &a), 0);
  // The six are a1, b1, c1 twice, in.clm and own.clm. A node given twice takes two places although
  // there is one handle, so the close of v has to cope with the same collection standing in its
  // list twice. d1 and e1 belong to the inner maps and are not counted here.
  ASSERT_EQ(v->members.count, 6);
  for (const char* n : {"a1", "b1", "c1", "d1", "e1", "in.clm", "own.clm"})
    EXPECT_TRUE(open(n)) << n;
  EXPECT_EQ(ZelCollectionClose(v), 0);
  // What decides is who opened a collection, not how deep it sits: e1 goes because own.clm, opened
  // by v, opened it, while d1 at the same depth stays.
  struct {
    const char* name;
    bool open;
  } after[] = {{"a1", true},  {"b1", true},     {"c1", false},     {"d1", true},
               {"e1", false}, {"in.clm", true}, {"own.clm", false}};
  for (const auto& c : after) EXPECT_EQ(open(c.name), c.open) << c.name;
  // Closed by the application while a virtual collection holds it: the
  // virtual collection goes on without it.
  ASSERT_EQ(ZelCollectionOpen(e.s, &v, &a), 0);
  ZelCollectionRec* a1 = handle("a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(ZelCollectionClose(a1), 0);
  // The pointer is only compared, not followed: a1 is closed by now. If it stayed in the list, the
  // virtual collection would go on to use a dead handle, at the latest when it closes.
  for (uint16_t i = 0; i < v->members.count; i++) EXPECT_NE(v->members.items[i], a1);
  EXPECT_EQ(ZelCollectionClose(v), 0);
  EXPECT_TRUE(open("b1"));
  EXPECT_TRUE(open("in.clm"));
  EXPECT_EQ(ZelCollectionClose(in), 0);
}

TEST(CollectionKinds, PreferencesFileWithoutPartIndexIsRefused) {
  Engine e;
  // The file is well formed and names a data path, so the missing part_index entry is the reason
  // for the refusal.
  Spit(e.P("c.prefs"), "$control: 1\npreferences:\n{\ndata_path: x\n}\n");
  std::string p = e.P("c.prefs");
  _ZelCollectionOpenArg a = OpenArg(p);
  ZelCollectionRec* c = nullptr;
  EXPECT_LT(ZelCollectionOpen(e.s, &c, &a), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_PREFS_NO_INDEX));
}

TEST(CollectionSubmit, LimitsAndServiceLevel) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  // The entries all point at one string, since the test is about the count. The array really holds
  // 8001 of them, so a call that did read the items would stay inside it.
  std::vector<const char*> items(8001, "k");
  _ZelCollectionSubmitArg sa{};
  ZelRecInit(&sa);
  sa.type = ZEL_SUBMIT_INSERT;
  sa.items = items.data();
  sa.count = 8001;
  sa.queue_only = ZEL_YES;
  EXPECT_EQ(ZelCollectionSubmit(c, &sa), ZEL_ERR_POINTER);
  // Now the count is back at 8000 and queue_only is off. The refusal has the same code as the
  // oversized count, so a caller can't tell the two apart by the code.
  sa.count = 8000;
  sa.queue_only = ZEL_NO;  // synchronous at level 1
  EXPECT_EQ(ZelCollectionSubmit(c, &sa), ZEL_ERR_POINTER);
  sa.queue_only = ZEL_YES;
  // An empty submission is an error of the field and not a success with nothing to do.
  sa.count = 0;
  EXPECT_EQ(ZelCollectionSubmit(c, &sa), ZEL_ERR_FIELD);
}

// --- Descriptors ------------------------------------------------------------

struct WithParts : ::testing::Test {
  Engine e;
  // Borrowed from the engine: the fixture has no teardown that closes it, so a test may close it
  // or leave it.
  ZelCollectionRec* c = nullptr;
  void SetUp() override {
    c = e.Create("c1");
    ASSERT_NE(c, nullptr);
    // The partitions are files on disk at this point; the collection doesn't know them until a
    // test passes their paths to ZelPddBuildAdd. "beta" is in both so that tests can see which one
    // wins, and "delta" has the security value -1 for the check that rejects it.
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"alpha", "beta"}));
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 2, {"gamma", "beta", "delta"}, {0, 0, -1}));
  }
};

TEST_F(WithParts, BuildAddWritesRevisionsAndASecondEngineSeesThem) {
  std::string p1 = e.P("c1/parts/00000001"), p2 = e.P("c1/parts/00000002");
  // The list of partition paths ends with a null pointer, as no count is passed.
  const char* one[] = {p1.c_str(), nullptr};
  const char* two[] = {p2.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0) << e.sink.shown.size();
  // A separate engine shares no memory with the first, so whatever it sees of the new partition it
  // read from the descriptor files.
  Engine reader;
  std::string path = e.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* r = nullptr;
  ASSERT_EQ(ZelCollectionOpen(reader.s, &r, &a), 0);
  ASSERT_NE(r->parts, nullptr);
  EXPECT_EQ(r->parts->next, nullptr);
  // The next revision, written within the same second, is still seen.
  ASSERT_EQ(ZelPddBuildAdd(c, two), 0);
  EXPECT_TRUE(fs::exists(e.P("c1/pdd/00000001.pdd")));
  EXPECT_TRUE(fs::exists(e.P("c1/pdd/00000002.pdd")));
  EXPECT_EQ(ZelPddRefresh(r), 0);
  ASSERT_NE(r->parts, nullptr);
  ASSERT_NE(r->parts->next, nullptr);
  EXPECT_EQ(r->parts->count, 2);
  EXPECT_EQ(r->parts->next->count, 3);
  EXPECT_EQ(r->parts->next->first, r->parts->first + 2);
  // Partitions get consecutive ids in the order they were added. With a first id of 1, the two
  // documents of the first take 1 and 2, the three of the second 3 to 5, and the next free id is
  // 6.
  EXPECT_EQ(r->next_docid, r->parts->first + 5);
  // Unchanged: nothing is read again.
  Partition* kept = r->parts->part;
  EXPECT_EQ(ZelPddRefresh(r), 0);
  // The same pointer means that the partition list was kept. A refresh that rebuilt it would give
  // equal counts, which is why the address is compared.
  EXPECT_EQ(r->parts->part, kept);
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(r, &ia, &o), 0);
  // The number is taken from the partitions, 2 + 3, and not from the about file, which was written
  // when the collection was empty.
  EXPECT_EQ(AboutValue(o, "ZelNumberDocuments"), "5");
  ZelCollectionGetInfoFree(o);
}

// An open collection reads each style descriptor once: the partition
// descriptors and the partitions' tables made on its style share the
// class it read, and a table opened while the collection was open still
// reads after the collection closed.
TEST_F(WithParts, TheStyleIsReadOnceAndSharedByTheDatabasesOnIt) {
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  Engine reader;
  std::string path = e.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* r = nullptr;
  ASSERT_EQ(ZelCollectionOpen(reader.s, &r, &a), 0);
  _GsvRec* gsv = reader.gsv();
  VDB *pdd = nullptr, *ddd = nullptr;
  ASSERT_EQ(VDB_open(gsv, &pdd, r->pdd_name, 0), 0);
  // Equal descriptor pointers show that the class is shared; a second reading of the same style
  // would give equal contents at another address.
  EXPECT_EQ(VDB_descriptor(gsv, pdd), VDB_descriptor(gsv, r->style_pdd));
  ASSERT_EQ(VDB_open(gsv, &ddd, (p1 + ".ddd").c_str(), 0), 0);
  EXPECT_EQ(VDB_descriptor(gsv, ddd), VDB_descriptor(gsv, r->style_ddd));
  EXPECT_EQ(VDB_close(gsv, pdd, 0), 0);
  // The document table is left open on purpose while its collection closes. The class must live on
  // until the last table using it closes, or the read below would go through freed memory.
  EXPECT_EQ(ZelCollectionClose(r), 0);
  char key[64] = {};
  EXPECT_EQ(VDBN_read_entry(gsv, ddd, "ZelVgwKey", 0, key, sizeof key), 0);
  EXPECT_STREQ(key, "alpha");
  EXPECT_EQ(VDB_close(gsv, ddd, 0), 0);
  // Opened again, the collection reads its style afresh.
  ASSERT_EQ(ZelCollectionOpen(reader.s, &r, &a), 0);
  EXPECT_EQ(ZelPddRefresh(r), 0);
  EXPECT_NE(r->parts, nullptr);
}

TEST_F(WithParts, AnUnreadableNewestDescriptorOpensDownAndTouchesNothing) {
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  // The newest descriptor is the one with the highest number, so this text file takes the place of
  // the good revision 1.
  Spit(e.P("c1/pdd/00000002.pdd"), "not a database");
  Engine reader;
  std::string path = e.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* r = nullptr;
  // The open comes back with a handle, but marked as down. It doesn't fall back to revision 1: the
  // partition list stays empty, and the bad file is neither repaired nor replaced.
  ASSERT_EQ(ZelCollectionOpen(reader.s, &r, &a), ZEL_OPEN_DOWN);
  EXPECT_EQ(r->parts, nullptr);
  EXPECT_EQ(Slurp(e.P("c1/pdd/00000002.pdd")), "not a database");
  EXPECT_FALSE(fs::exists(e.P("c1/pdd/00000003.pdd")));
  // A new revision makes it whole again.
  fs::remove(e.P("c1/pdd/00000002.pdd"));
  // Clears the remembered time stamp of the descriptor. Without this the refresh could take the
  // folder for unchanged and skip the reading, as it does for an unchanged collection.
  r->pdd_stamp_ns = -1;
  EXPECT_EQ(ZelPddRefresh(r), 0);
  EXPECT_NE(r->parts, nullptr);
}

TEST_F(WithParts, KeysMapToTheFirstPartitionAndSecurityRejects) {
  std::string p1 = e.P("c1/parts/00000001"), p2 = e.P("c1/parts/00000002");
  const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, both), 0);
  // The check is set without naming an engine, so it is taken out again right after the lookup;
  // otherwise later tests would have their keys checked too. It accepts values from 0 up, which
  // turns away "delta" with its -1.
  ZelSetKeySecurity([](ZelSessionRec*, long v) { return v >= 0 ? 1 : 0; });
  const char* keys[] = {"beta", "delta", "gamma", "nope", "alpha"};
  uint32_t* ids = nullptr;
  int found = 0;
  ZelKeyPos* pos = nullptr;
  ASSERT_EQ(ZelKeyMap(c->session->engine, c, keys, 5, &ids, &found, &pos, 1), 0);
  ZelSetKeySecurity(nullptr);
  uint32_t first = c->parts->first;
  EXPECT_EQ(found, 3);
  EXPECT_EQ(pos[0].id, first + 1);  // beta: the first partition's
  EXPECT_EQ(pos[0].found, 1);
  EXPECT_EQ(pos[1].found, 0);  // delta: rejected by security
  // Positions follow the order of the request, ids the order of storage. "gamma" is record 0 of
  // the second partition, which starts after the two documents of the first, hence first + 2.
  EXPECT_EQ(pos[2].id, first + 2);
  EXPECT_EQ(pos[3].found, 0);
  EXPECT_EQ(pos[4].id, first);
  EXPECT_TRUE(e.Saw(MN_ZEL_KEY_NOT_FOUND));
  ZelKeyMapFree(c->session->engine, ids, found, pos);
}

// Keys differing only in case are different documents; a key given twice
// fills both its positions, and one no document holds exactly stays
// unfound wherever it stands among them.
TEST(CollectionKeys, RepeatedAndCaseVariantKeysGetTheirOwnPositions) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"A.txt", "b", "a.txt"}));
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  const char* keys[] = {"a.txt", "b", "A.txt", "zz", "a.txt", "A.TXT", "b", "A.txt"};
  // The stored order is A.txt, b, a.txt, so their records are 0, 1 and 2. "A.TXT" matches neither
  // spelling and must stay unfound, although it would fall between the two in a search that
  // ignores case.
  const int want[] = {2, 1, 0, -1, 2, -1, 1, 0};  // record, or -1 for not found
  uint32_t* ids = nullptr;
  int found = 0;
  ZelKeyPos* pos = nullptr;
  ASSERT_EQ(ZelKeyMap(c->session->engine, c, keys, 8, &ids, &found, &pos, 0), 0);
  // The count is of filled positions, not of different documents: three documents asked for twice
  // give 6, and the two unknown keys add nothing.
  EXPECT_EQ(found, 6);
  uint32_t first = c->parts->first;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(pos[i].found, want[i] >= 0 ? 1 : 0) << keys[i] << " at " << i;
    if (want[i] >= 0) {
      EXPECT_EQ(pos[i].id, first + uint32_t(want[i])) << keys[i] << " at " << i;
    }
  }
  ZelKeyMapFree(c->session->engine, ids, found, pos);
}

// More keys than a plain heap block has room for, as a search may name:
// every one is found and gets its own position (a key given twice, both).
TEST(CollectionKeys, ManyKeysAllGetTheirPositions) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  const int n = 4500;
  std::vector<std::string> stored;
  // Adding 100000 gives every number six digits, so the keys run from k100000 to k104499 and sort
  // as text in the order of their records.
  for (int i = 0; i < n; i++) stored.push_back("k" + std::to_string(100000 + i));
  ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, stored));
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  std::vector<const char*> keys;
  // The keys are asked for in reverse, so position i must get record n - 1 - i: position 0 gets
  // 4499. An answer left in stored order would fail at once. The pointers stay good because the
  // stored strings aren't changed any more.
  for (int i = n - 1; i >= 0; i--) keys.push_back(stored[size_t(i)].c_str());
  // Record 7 now stands at position 4492 and again at the end, position 4500, which is why the
  // count below is n + 1.
  keys.push_back(stored[7].c_str());  // twice
  uint32_t* ids = nullptr;
  int found = 0;
  ZelKeyPos* pos = nullptr;
  ASSERT_EQ(ZelKeyMap(c->session->engine, c, keys.data(), int(keys.size()), &ids, &found, &pos, 0),
            0);
  EXPECT_EQ(found, n + 1);
  uint32_t first = c->parts->first;
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(pos[i].found, 1) << i;
    ASSERT_EQ(pos[i].id, first + uint32_t(n - 1 - i)) << i;
  }
  EXPECT_EQ(pos[n].found, 1);
  EXPECT_EQ(pos[n].id, first + 7);
  ZelKeyMapFree(c->session->engine, ids, found, pos);
}

TEST_F(WithParts, APreferencesFileTakesItsSchemaFromTheFirstPartition) {
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);
  // The file lies in the pdd folder, beside the descriptor 00000001.pdd that its part_index names
  // without an ending.
  Spit(e.P("c1/pdd/c.prefs"), "$control: 1\npreferences:\n{\npart_index: 00000001\n}\n");
  Engine reader;
  std::string path = e.P("c1/pdd/c.prefs");
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* r = nullptr;
  ASSERT_EQ(ZelCollectionOpen(reader.s, &r, &a), 0);
  EXPECT_EQ(r->kind, ZEL_KIND_PREFS);
  ASSERT_NE(r->parts, nullptr);
  bool key = false;
  // A preferences file brings no style of its own, so finding the key field in the schema shows
  // that it came from the partition.
  for (int i = 0; i < r->nschema; i++) key |= strcmp(r->schema_index[i]->name, "ZelVgwKey") == 0;
  EXPECT_TRUE(key);
  // A descriptor without partitions: no schema, no failure.
  Spit(e.P("empty.prefs"), "$control: 1\npreferences:\n{\npart_index: nothing\n}\n");
  path = e.P("empty.prefs");
  a = OpenArg(path);
  ZelCollectionRec* none = nullptr;
  EXPECT_GE(ZelCollectionOpen(reader.s, &none, &a), 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->nschema, 0);
}

TEST_F(WithParts, ASecurityCheckRereadsOnlyChangedPartitions) {
  std::string p1 = e.P("c1/parts/00000001"), p2 = e.P("c1/parts/00000002");
  const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, both), 0);
  ZelPddPart* a = c->parts;
  ZelPddPart* b = a->next;
  ASSERT_NE(b, nullptr);
  // Both document tables are opened first, so that a null table later can only mean that the check
  // let it go.
  ASSERT_EQ(PartDbsOpen(e.gsv(), a->part, 2), 0);
  ASSERT_EQ(PartDbsOpen(e.gsv(), b->part, 2), 0);
  ASSERT_NE(a->part->ddd, nullptr);
  uint32_t was = b->date;
  EXPECT_EQ(ZelPddCheckSecurity(c), 0);
  EXPECT_NE(a->part->ddd, nullptr);
  EXPECT_NE(b->part->ddd, nullptr);
  // The second partition's documents change on disk: only it is let go.
  fs::last_write_time(p2 + ".ddd", fs::last_write_time(p2 + ".ddd") + std::chrono::hours(1));
  EXPECT_EQ(ZelPddCheckSecurity(c), 0);
  EXPECT_NE(a->part->ddd, nullptr);
  EXPECT_EQ(b->part->ddd, nullptr);
  EXPECT_NE(b->date, was);
  // Letting go of the table doesn't drop the keys already loaded for the partition.
  EXPECT_NE(b->part->keys, nullptr);
  // It opens again on use and still maps its keys.
  ASSERT_EQ(PartDbsOpen(e.gsv(), b->part, 2), 0);
  const char* keys[] = {"gamma"};
  uint32_t* ids = nullptr;
  int found = 0;
  ZelKeyPos* pos = nullptr;
  ASSERT_EQ(ZelKeyMap(c->session->engine, c, keys, 1, &ids, &found, &pos, 0), 0);
  EXPECT_EQ(found, 1);
  ZelKeyMapFree(c->session->engine, ids, found, pos);
}

// A state callback that closes its collection while the engine is inside
// the refresh that called it.
struct CloseInCallback {
  ZelCollectionRec* coll = nullptr;
  // The result of the close, with 1 standing for "not tried yet". Once the close has returned
  // something else, later calls leave the collection alone.
  int closed = 1;
  // Static, because the engine takes a plain function pointer. The object comes back through the
  // first argument, which the test sets as state_arg.
  static int Fire(intptr_t arg, intptr_t) {
    auto* self = reinterpret_cast<CloseInCallback*>(arg);
    // The handle is null until the test fills it in, so a callback during the open itself does
    // nothing.
    if (self->coll && self->closed == 1) self->closed = ZelCollectionClose(self->coll);
    return 0;
  }
};

TEST(CollectionClose, InsideACallbackWaitsForTheNextService) {
  Engine e;
  ASSERT_NE(e.Create("c1"), nullptr);
  ASSERT_TRUE(MakePart(e.gsv(), e.P("c1"), 1, {"alpha"}));
  // Declared before the engine that calls it, so it is destroyed after that engine: a callback
  // during the engine's shutdown still finds a live object.
  CloseInCallback hook;
  std::string path = e.P("c1");
  Engine other;
  _ZelCollectionOpenArg a = OpenArg(path);
  a.state_cb = reinterpret_cast<ZelAnyFn>(CloseInCallback::Fire);
  a.state_arg = &hook;
  a.cb_mask = ZEL_CB_REFRESHED;
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &c, &a), 0);
  hook.coll = c;
  std::string p1 = e.P("c1/parts/00000001");
  const char* one[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, one), 0);  // refreshes: the callback closes
  EXPECT_EQ(hook.closed, 0);
  ASSERT_NE(c->parts, nullptr);  // still whole for the refresh under way
  _ZelCollectionGetInfoArg ia = InfoArg();
  _ZelCollectionGetInfoOut* o = nullptr;
  // The handle is refused from the moment of the close, though the record is still in memory for
  // the refresh that was running. Being able to read c->parts here doesn't mean that the handle
  // can still be used.
  EXPECT_EQ(ZelCollectionGetInfo(c, &ia, &o), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelCollectionClose(c), ZEL_ERR_HANDLE);
  // A new open of the path is a new object; the service ends the old one.
  ZelCollectionRec* again = nullptr;
  _ZelCollectionOpenArg plain = OpenArg(path);
  ASSERT_EQ(ZelCollectionOpen(other.s, &again, &plain), 0);
  EXPECT_NE(again, c);
  EXPECT_GE(ZelService(other.s), 0);
  // After the service the new object heads the list of open collections and is alone in it. The
  // old record is gone by now, so c must not be followed from here on.
  EXPECT_EQ(other.s->engine->open_colls, again);
  EXPECT_EQ(again->next_open, nullptr);
  EXPECT_EQ(ZelCollectionClose(again), 0);
}

// An activation that cannot remove the stop file fails and leaves the
// collection out of service in this process as it is for every other:
// its state stays, and submissions stay refused. Once the stop file can
// go, activation brings it back.
TEST(CollectionState, AnActivationThatLeavesTheStopFileChangesNothing) {
  Engine e;
  ASSERT_NE(e.Create("c1"), nullptr);
  std::string path = e.P("c1");
  fs::create_directory(path + "/collectn.stp");  // cannot be unlinked
  // A file inside the folder keeps a plain removal of the folder from succeeding as well.
  Spit(path + "/collectn.stp/DOWN", "DOWN\n");
  Engine other;
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(other.s, &c, &a), ZEL_OPEN_DOWN);
  const char* keys[] = {"k"};
  _ZelCollectionSubmitArg sub{};
  ZelRecInit(&sub);
  sub.type = ZEL_SUBMIT_INSERT;
  sub.items = keys;
  sub.count = 1;
  sub.queue_only = ZEL_YES;
  _ZelCollectionSetInfoArg up{};
  ZelRecInit(&up);
  up.activation = ZEL_ACT_UP;
  struct Case {
    bool removable;
    int activation;
    uint32_t state;
    int submit;
  } cases[] = {{false, ZEL_FAIL, ZEL_COLL_REPAIR, ZEL_ERR_COLLOPEN},
               {true, 0, ZEL_COLL_ONLINE, 0}};
  // The order of the cases matters, as both work on the same collection: first the activation that
  // is blocked by the folder, then, with the folder removed, the one that succeeds. The state and
  // the submission are checked after each, so a half-done activation would show in one or the
  // other.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.removable);
    if (k.removable) fs::remove_all(path + "/collectn.stp");
    EXPECT_EQ(ZelCollectionSetInfo(c, &up), k.activation);
    _ZelCollectionGetInfoArg ia = InfoArg();
    _ZelCollectionGetInfoOut* o = nullptr;
    ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
    EXPECT_EQ(o->state, k.state);
    ZelCollectionGetInfoFree(o);
    EXPECT_EQ(ZelCollectionSubmit(c, &sub), k.submit);
  }
}

TEST(CollectionAbout, EmptyValueRemovesAndReservedNamesStay) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  ZelAboutRec add{0, "Owner", "Owner", "library"};
  // The fields are set in the order flag, name, label, value. An empty value asks for removal, and
  // the label isn't needed for that.
  ZelAboutRec drop{0, "ZelType", nullptr, ""};
  ZelAboutRec reserved{0, "ZelNumberDocuments", nullptr, "99"};
  ZelAboutRec* recs[] = {&add, &drop, &reserved};
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  si.nabout = 3;
  si.about = recs;
  // The reserved name is skipped with a message while the other two records are applied, and the
  // call still returns 0. The messages are the one sign that part of a submission was ignored.
  ASSERT_EQ(ZelCollectionSetInfo(c, &si), 0);
  EXPECT_TRUE(e.Saw(MN_ZEL_ABOUT_RESERVED));
  EXPECT_TRUE(fs::exists(e.P("c1/assists/00000002.abt")));
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_EQ(AboutValue(o, "Owner"), "library");
  EXPECT_EQ(AboutValue(o, "ZelType"), "<none>");
  EXPECT_EQ(AboutValue(o, "ZelNumberDocuments"), "0");
  ZelCollectionGetInfoFree(o);
}


// Changes to a collection opened, not made, here are ABOUT work: each one
// made before the service installs the one before keeps that one's
// records, and the last revision holds them all.
TEST(CollectionAbout, ChangesQueuedBeforeTheServiceAreAllKept) {
  // Made apart from the engines and before them, so that the folder outlives the one that creates
  // the collection and the one that changes it.
  apitest::Scratch s;
  std::string path = s.P("c1");
  {
    // The inner block ends this engine before the next one starts. The collection is then opened
    // there and not made there, which is what turns the changes into queued work.
    Engine made;
    _ZelCollectionOpenArg a = OpenArg(path, true);
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(made.s, &c, &a), 0);
  }
  Engine e;
  _ZelCollectionOpenArg a = OpenArg(path);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  ZelAboutRec owner{0, "Owner", "Owner", "library"};
  ZelAboutRec shelf{0, "Shelf", "Shelf", "north"};
  ZelAboutRec drop{0, "ZelType", nullptr, ""};
  // Three separate calls with one record each. A change built on the installed file instead of on
  // the one queued before it would lose the earlier records, and the checks at the end would miss
  // "Owner" or "Shelf".
  for (ZelAboutRec* r : {&owner, &shelf, &drop}) {
    ZelAboutRec* recs[] = {r};
    _ZelCollectionSetInfoArg si{};
    ZelRecInit(&si);
    si.nabout = 1;
    si.about = recs;
    ASSERT_EQ(ZelCollectionSetInfo(c, &si), 0) << r->name;
  }
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
  // Runs the service until it has something other than 0 to say, at most 20 times, so a fault
  // can't hang the test. The stamp is cleared between rounds so that the time of the last round
  // doesn't hold back the next.
  for (int i = 0; i < 20 && ZelService(e.s) == 0; i++) c->svc_stamp = 0;
  // Revision 1 comes from the creation and each of the three changes adds one, so the last is 4.
  ASSERT_TRUE(fs::exists(path + "/assists/00000004.abt"));
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_EQ(AboutValue(o, "Owner"), "library");
  EXPECT_EQ(AboutValue(o, "Shelf"), "north");
  EXPECT_EQ(AboutValue(o, "ZelType"), "<none>");
  ZelCollectionGetInfoFree(o);
}

// A file holds as many records as the 16-bit count callers get: a
// submission within it is kept and read back whole, one past it is
// refused and changes nothing.
TEST(CollectionAbout, AFileHoldsUpToTheCountCallersGet) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  // The records a new collection starts with; they count towards the limit.
  const int builtin = 6;
  struct Case {
    int add;
    bool kept;
  } cases[] = {{5000, true}, {0xFFFF - builtin - 5000 + 1, false}, {0xFFFF - builtin - 5000, true}};
  int have = builtin;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.add);
    e.sink.shown.clear();
    // Three lists, each pointing into the one before: records point at the names, and the pointer
    // list at the records. Each is filled completely before the next is begun, because a vector
    // that grows moves its elements and would leave the pointers dangling.
    std::vector<std::string> names;
    for (int i = 0; i < k.add; i++) names.push_back("R" + std::to_string(have + i));
    std::vector<ZelAboutRec> recs;
    for (const std::string& n : names) recs.push_back({0, n.c_str(), nullptr, "v"});
    std::vector<ZelAboutRec*> ptrs;
    for (ZelAboutRec& r : recs) ptrs.push_back(&r);
    _ZelCollectionSetInfoArg si{};
    ZelRecInit(&si);
    // The largest case is 60530, so the cast to 16 bits loses nothing.
    si.nabout = uint16_t(ptrs.size());
    si.about = ptrs.data();
    EXPECT_EQ(ZelCollectionSetInfo(c, &si), k.kept ? 0 : ZEL_FAIL);
    EXPECT_EQ(e.Saw(MN_ZEL_ABOUT_MANY), !k.kept);
    if (k.kept) have += k.add;
    _ZelCollectionGetInfoArg ia = InfoArg(true);
    _ZelCollectionGetInfoOut* o = nullptr;
    ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
    EXPECT_EQ(o->nabout, have);
    // Looks up the last name that was kept. After the first case that is R5005; after the refused
    // one it is still R5005, since the running count didn't move.
    EXPECT_EQ(AboutValue(o, ("R" + std::to_string(have - 1)).c_str()), "v");
    ZelCollectionGetInfoFree(o);
  }
}

// A stored creation date is shown as a date only when it is at most ten
// decimal digits that fit a date's 32 bits; any other text is shown as
// stored.
TEST(CollectionAbout, OnlyAStoredDateThatFitsIsShownAsADate) {
  Engine e;
  ASSERT_NE(e.Create("c1"), nullptr);
  std::string path = e.P("c1");
  struct Case {
    const char* stored;
    bool date;
  } cases[] = {{"0000000012", true}, {"4294967295", true}, {"4294967296", false},
               {"9999999999", false}, {"-5", false},          {" 12", false},
               {"12x", false},        {"00000000012", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    // Number 9 is higher than the revision 1 of the creation, so it is read as the newest. Each
    // case overwrites it and starts a new engine, so nothing read for the case before is left
    // over.
    Spit(path + "/assists/00000009.abt",
         std::string("$control: 1\ncollection_about:\n{\nfield_name: ZelCreationDate\n{\n"
                     "external_name: \"Created\"\nvalue: \"") +
             k.stored + "\"\n}\n}\n");
    Engine other;
    _ZelCollectionOpenArg a = OpenArg(path);
    ZelCollectionRec* c = nullptr;
    ASSERT_EQ(ZelCollectionOpen(other.s, &c, &a), 0);
    _ZelCollectionGetInfoArg ia = InfoArg(true);
    _ZelCollectionGetInfoOut* o = nullptr;
    ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
    std::string shown = AboutValue(o, "ZelCreationDate");
    // Whether a date was made of it is judged by the text having changed, so the test doesn't
    // depend on the format or time zone of the shown date.
    EXPECT_EQ(shown != k.stored, k.date) << shown;
    EXPECT_NE(shown, "<none>");
    ZelCollectionGetInfoFree(o);
  }
}

// About labels and values are kept in the engine's characters: a session
// with a map of its own sets and reads them in its characters, a session
// without one reads the engine's (850: e-acute is 0x82). Names stay as
// given.
TEST(CollectionAbout, LabelsAndValuesCrossTheSessionsCharacterMap) {
  Engine e;
  _ZelSessionSpawnArg sa = apitest::SpawnArg();
  sa.charmap = "8859";
  ZelSessionRec* latin = nullptr;
  ASSERT_EQ(ZelSessionSpawn(e.s, &latin, &sa), 0);
  std::string path = e.P("c1");
  _ZelCollectionOpenArg a = OpenArg(path, true);
  ZelCollectionRec* c = nullptr;
  ASSERT_EQ(ZelCollectionOpen(latin, &c, &a), 0);
  // A hex escape takes in every hex digit that follows it, so the letter after one matters: the
  // "t" here ends the escape, where a letter from a to f would be swallowed.
  ZelAboutRec add{0, "Caf\xe9", "Propri\xe9t\xe9", "caf\xe9"};
  ZelAboutRec* recs[] = {&add};
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  si.nabout = 1;
  si.about = recs;
  ASSERT_EQ(ZelCollectionSetInfo(c, &si), 0);
  Engine plain;
  _ZelCollectionOpenArg pa = OpenArg(path);
  ZelCollectionRec* pc = nullptr;
  ASSERT_EQ(ZelCollectionOpen(plain.s, &pc, &pa), 0);
  struct Case {
    const char* who;
    ZelCollectionRec* c;
    const char* label;
    const char* value;
  } cases[] = {{"mapped", c, "Propri\xe9t\xe9", "caf\xe9"},
               {"plain", pc, "Propri\x82t\x82", "caf\x82"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.who);
    _ZelCollectionGetInfoArg ia = InfoArg(true);
    _ZelCollectionGetInfoOut* o = nullptr;
    ASSERT_EQ(ZelCollectionGetInfo(k.c, &ia, &o), 0);
    // The name is looked up with the same bytes in both sessions, because names aren't converted;
    // the label and the value differ from one to the other.
    EXPECT_EQ(AboutLabel(o, "Caf\xe9"), k.label);
    EXPECT_EQ(AboutValue(o, "Caf\xe9"), k.value);
    ZelCollectionGetInfoFree(o);
  }
  EXPECT_EQ(ZelSessionFree(latin), 0);
}

// A text the about file's reader could not take back is refused, and the
// whole submission with it: the newest file still reads and keeps its
// records. The longest text the reader takes is stored and read back.
TEST(CollectionAbout, ATextTooLongToReadBackIsRefusedWhole) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  const std::string longest(CDB_MAX_VALUE, 'v'), over(CDB_MAX_VALUE + 1, 'v');
  const std::string name_over(CDB_MAX_VALUE + 1, 'N');
  struct Case {
    const char* what;
    ZelAboutRec rec;
    bool stored;
  } cases[] = {
      {"longest value", {0, "Long", "Long", longest.c_str()}, true},
      {"longest label", {0, "Label", longest.c_str(), "v"}, true},
      {"value over", {0, "Over", "Over", over.c_str()}, false},
      {"label over", {0, "Over", over.c_str(), "v"}, false},
      {"name over", {0, name_over.c_str(), "Over", "v"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    e.sink.shown.clear();
    // The owner is given a new value in each case, beside the text under test. If a refused
    // submission were applied in part, this good record would show it.
    ZelAboutRec owner{0, "Owner", "Owner", k.what};
    ZelAboutRec* recs[] = {&owner, const_cast<ZelAboutRec*>(&k.rec)};
    _ZelCollectionSetInfoArg si{};
    ZelRecInit(&si);
    si.nabout = 2;
    si.about = recs;
    EXPECT_EQ(ZelCollectionSetInfo(c, &si), k.stored ? 0 : ZEL_FAIL);
    EXPECT_EQ(e.Saw(MN_ZEL_ABOUT_LONG), !k.stored);
    _ZelCollectionGetInfoArg ia = InfoArg(true);
    _ZelCollectionGetInfoOut* o = nullptr;
    ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
    if (k.stored) {
      EXPECT_EQ(AboutValue(o, "Owner"), k.what);
      // Compared inside EXPECT_TRUE, which reports the expression and not the two texts, so a
      // failure doesn't print thousands of characters.
      EXPECT_TRUE(AboutValue(o, k.rec.name) == k.rec.value);
      EXPECT_TRUE(AboutLabel(o, k.rec.name) == k.rec.external_name);
    } else {
      // The last case that was stored is "longest label", so every refused case after it must
      // still find that owner.
      EXPECT_EQ(AboutValue(o, "Owner"), "longest label");
      EXPECT_TRUE(AboutValue(o, k.rec.name) == "<none>");
    }
    ZelCollectionGetInfoFree(o);
  }
  // One revision from the creation and one from each of the two stored cases make three. The
  // refused cases didn't write a file.
  EXPECT_TRUE(fs::exists(e.P("c1/assists/00000003.abt")));
  EXPECT_FALSE(fs::exists(e.P("c1/assists/00000004.abt")));
}

// An about count without the records is refused before anything changes,
// whether it comes with an open or with a settings change.
TEST(CollectionAbout, ACountWithoutRecordsIsRefusedAndChangesNothing) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  // Closed first, so that the "open" case is a real opening and not the return of a handle that is
  // already there.
  ASSERT_EQ(ZelCollectionClose(c), 0);
  std::string path = e.P("c1"), fresh = e.P("c2");
  struct Case {
    const char* what;
    const std::string* path;
    bool create;
  } cases[] = {{"open", &path, false}, {"open creating", &fresh, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    _ZelCollectionOpenArg a = OpenArg(*k.path, k.create);
    // The count is set while the record pointer is left empty. In the creating case this has to be
    // caught before the folder is made, which is checked after the loop.
    a.nabout = 2;
    ZelCollectionRec* got = nullptr;
    EXPECT_EQ(ZelCollectionOpen(e.s, &got, &a), ZEL_ERR_FIELD);
    EXPECT_EQ(got, nullptr);
    ZelCollectionRec* found = nullptr;
    // The result isn't checked because it differs: the existing path succeeds with a null handle,
    // the missing one fails. In both cases no collection may be left open.
    ZelCollectionFromPath(e.s, k.path->c_str(), &found);
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_FALSE(fs::exists(fresh));
  _ZelCollectionOpenArg a = OpenArg(path);
  ASSERT_EQ(ZelCollectionOpen(e.s, &c, &a), 0);
  _ZelCollectionSetInfoArg si{};
  ZelRecInit(&si);
  int mine = 0;
  // The address serves as a mark that is certainly not null. This and the request to go down are
  // valid by themselves, so if either were carried out before the count is checked, it would show
  // in the information below.
  si.appdata = &mine;
  si.activation = ZEL_ACT_DOWN;
  si.nabout = 3;
  EXPECT_EQ(ZelCollectionSetInfo(c, &si), ZEL_ERR_FIELD);
  _ZelCollectionGetInfoArg ia = InfoArg(true);
  _ZelCollectionGetInfoOut* o = nullptr;
  ASSERT_EQ(ZelCollectionGetInfo(c, &ia, &o), 0);
  EXPECT_EQ(o->appdata, nullptr);
  EXPECT_EQ(o->state, uint32_t(ZEL_COLL_ONLINE));
  // A new collection has a single space as its type, so this tells the untouched record from one
  // that was emptied or removed.
  EXPECT_EQ(AboutValue(o, "ZelType"), " ");
  ZelCollectionGetInfoFree(o);
  EXPECT_FALSE(fs::exists(e.P("c1/assists/00000002.abt")));
  EXPECT_FALSE(fs::exists(e.P("c1/collectn.stp")));
}

}  // namespace
