// Searches through virtual collections (map files) with the public calls:
// three collections made by mkcoll, grouped by map files of several
// shapes; what a search finds, the document ids of the members and the
// documents read back through the map.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelsearch.h"
#include "engine_e2e.h"
#include "one_partition.h"

namespace {

using Keys = std::vector<std::string>;
using e2e::Scratch;

std::string Node(const std::string& name, const std::string& path) {
  return "node: " + name + "\n{\ncollection-path: " + path + "\n}\n";
}

std::string Map(const std::string& name, const std::string& nodes) {
  return "$control: 1\nvirtual-collection: " + name + "\n{\n" + nodes + "}\n";
}

struct VirtualCollections : ::testing::Test {
  static inline Scratch* made = nullptr;
  static void Make(const std::string& coll, const e2e::Docs& docs) {
    std::string d = "docs_" + coll;
    std::filesystem::create_directory(made->P(d));
    for (const auto& [key, text] : docs) made->Write(d + "/" + key, text + "\n");
    std::string cmd = std::string(ZEL_MKCOLL) + " -q " + made->P(coll) + " " + ZEL_DOCSTYLE + " " +
                      made->P(d) + " > " + made->P("mkcoll.txt") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << made->Read("mkcoll.txt");
  }
  static void SetUpTestSuite() {
    made = new Scratch;
    Make("c1", {{"a1.txt", "apples and pears"}, {"a2.txt", "apples only"}});
    Make("c2", {{"b1.txt", "apples and plums"}, {"b2.txt", "plums only"}});
    Make("c3", {{"z1.txt", "apples with zebras"}});
  }
  static void TearDownTestSuite() {
    delete made;
    made = nullptr;
  }
  void SetUp() override {
    _ZelSessionNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.home = e2e::kInstall.c_str();
    ASSERT_EQ(ZelSessionNew(&s, &a), 0);
  }
  void TearDown() override {
    if (s) ZelSessionFree(s);
  }

  ZelSessionRec* s = nullptr;

  ZelCollectionRec* Open(const std::string& path, int join = ZEL_YES) {
    _ZelCollectionOpenArg o{};
    o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    o.path = path.c_str();
    o.join = join;
    ZelCollectionRec* c = nullptr;
    return ZelCollectionOpen(s, &c, &o) >= 0 ? c : nullptr;
  }
  // The keys of what `text` finds over the session's collections, in
  // result order, with their ids; each document read back by its id.
  Keys Found(const char* text, std::vector<uint32_t>* ids = nullptr) {
    _ZelSearchNewArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.query_text = text;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &a), 0) << text;
    Keys keys;
    for (int32_t i = 0; q; i++) {
      uint32_t id = 0;
      if (ZelSearchNthToDocId(q, i, &id, nullptr) != 0) break;
      _ZelDocReadArg r{};
      r.h = {sizeof r, ZEL_REC_MAGIC, ZEL_REC_VERSION};
      r.id = id;
      r.field = "ZelVgwKey";
      r.mode = ZEL_FIELD_TEXT;
      _ZelDocReadOut* o = nullptr;
      EXPECT_EQ(ZelDocRead(s, &r, &o), 0) << id;
      if (!o) continue;
      std::string key(static_cast<const char*>(o->data), size_t(o->length));
      keys.push_back(std::filesystem::path(key).filename().string());
      if (ids) ids->push_back(id);
      ZelDocReadFree(s, o);
    }
    if (q) ZelSearchFree(q);
    return keys;
  }
  static Keys Sorted(Keys k) {
    std::sort(k.begin(), k.end());
    return k;
  }
};

}  // namespace

// Each shape of map finds the documents of its members once each, under
// ids that carry the member's collection number, and reads them back.
TEST_F(VirtualCollections, SearchesFindEachMemberDocumentOnce) {
  std::filesystem::create_directories(made->P("sub"));
  made->Write("in.clm", Map("in", Node("c1", "c1") + Node("c2", "c2")));
  struct Case {
    const char* file;
    std::string text;
    Keys apples;
  } cases[] = {
      {"two.clm", Map("two", Node("c1", "c1") + Node("c2", "c2")),
       {"a1.txt", "a2.txt", "b1.txt"}},
      {"twice.clm", Map("twice", Node("c1", "c1") + Node("c1", "c1") + Node("c2", "c2")),
       {"a1.txt", "a2.txt", "b1.txt"}},
      {"missing.clm", Map("missing", Node("gone", "no-such") + Node("c3", "c3")), {"z1.txt"}},
      {"nested.clm", Map("nested", Node("in", "in.clm") + Node("c3", "c3")),
       {"a1.txt", "a2.txt", "b1.txt", "z1.txt"}},
      {"sub/relative.CLM", Map("relative", Node("c2", "../c2") + Node("c3", "../c3")),
       {"b1.txt", "z1.txt"}},
      {"empty.clm", Map("empty", Node("gone", "no-such")), {}},
  };
  for (const Case& c : cases) {
    made->Write(c.file, c.text);
    ZelCollectionRec* v = Open(made->P(c.file));
    ASSERT_NE(v, nullptr) << c.file;
    std::vector<uint32_t> ids;
    Keys found = Found("apples", &ids);
    EXPECT_EQ(Sorted(found), c.apples) << c.file;
    // Ids are unique, and the documents of one member share its number.
    std::vector<uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.file;
    for (size_t i = 0; i < found.size(); i++)
      for (size_t j = 0; j < found.size(); j++)
        EXPECT_EQ(found[i][0] == found[j][0], ids[i] >> 24 == ids[j] >> 24)
            << c.file << " " << found[i] << " " << found[j];
    EXPECT_EQ(ZelCollectionClose(v), 0) << c.file;
  }
}

// The application's own collection, grouped by a map, is searched as
// before once the map is closed.
TEST_F(VirtualCollections, ClosingTheMapLeavesTheApplicationsCollection) {
  ZelCollectionRec* c1 = Open(made->P("c1"));
  ASSERT_NE(c1, nullptr);
  made->Write("held.clm", Map("held", Node("c1", "c1") + Node("c2", "c2")));
  ZelCollectionRec* v = Open(made->P("held.clm"), ZEL_NO);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(ZelCollectionClose(v), 0);
  EXPECT_EQ(Sorted(Found("apples")), (Keys{"a1.txt", "a2.txt"}));
  EXPECT_EQ(ZelCollectionClose(c1), 0);
}
