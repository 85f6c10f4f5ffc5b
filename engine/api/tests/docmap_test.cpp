// Documents by id over a collection with two partitions of keyed documents:
// keys to ids and back, clearing ids out of searches (and marking them
// deleted in their partitions), and deletes submitted per collection.
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zel_seams.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelsearch.h"
#include "engine/index/dlst.h"
#include "engine/query/rsl.h"

using namespace colltest;

namespace {

// The fake retrieval loads the collection's first five documents.
uint32_t g_first = 0;
int LoadFive(_GsvRec* gsv, ZelSearchRec* sr) {
  auto* q = static_cast<ZelSearchObj*>(sr);
  const uint16_t hits[] = {0, 1, 2, 3, 4};
  const unsigned char scores[] = {50, 60, 70, 80, 90};
  return RslLoad(gsv, q->list, hits, 5, g_first, 5, scores);
}

struct Submitted {
  int type = 0;
  std::vector<std::string> keys;
};
Submitted g_sub;
int Writer(ZelCollectionRec*, int type, const char* const* items, int count, uint32_t, uint32_t,
           uint32_t) {
  g_sub.type = type;
  g_sub.keys.assign(items, items + count);
  return 0;
}

struct Docs : ::testing::Test {
  Engine e;
  ZelCollectionRec* c = nullptr;
  uint32_t first = 0;  // alpha beta | gamma beta delta
  void SetUp() override {
    c = e.Create("c1");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"alpha", "beta"}));
    ASSERT_TRUE(MakePart(e.gsv(), c->path, 2, {"gamma", "beta", "delta"}));
    std::string p1 = e.P("c1/parts/00000001"), p2 = e.P("c1/parts/00000002");
    const char* names[] = {p1.c_str(), p2.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
    ASSERT_NE(c->parts, nullptr);
    first = c->parts->first;
  }
  _ZelDocMapArg MapArg(const char* key, uint32_t id) {
    _ZelDocMapArg a{};
    a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
    a.key = key;
    a.id = id;
    return a;
  }
  long Security(uint32_t id) {
    intptr_t v = 0;
    EXPECT_EQ(DlstEntRdInt(e.gsv(), static_cast<Dlst*>(e.s->engine->dlst_srvkey), int32_t(id),
                           "_SECURITY", &v),
              0);
    return long(int32_t(v));
  }
};

TEST_F(Docs, KeysMapToIdsAndBack) {
  struct Case {
    const char* key;
    uint32_t id;
    int rc;
    uint32_t want_id;
    const char* want_key;
  } cases[] = {
      {"gamma", 0, 0, first + 2, "gamma"},
      {"beta", 0, 0, first + 1, "beta"},  // the first partition's
      {nullptr, first + 4, 0, first + 4, "delta"},
      {"nope", 0, ZEL_ERR_NOTFOUND, 0, nullptr},
      {nullptr, 0, ZEL_ERR_FIELD, 0, nullptr},
      {"alpha", first, ZEL_ERR_POINTER, 0, nullptr},
      {nullptr, (98u << 24) + 1, MSG_FAIL, 0, nullptr},  // no such collection
  };
  for (const Case& k : cases) {
    _ZelDocMapArg a = MapArg(k.key, k.id);
    _ZelDocMapOut* o = nullptr;
    EXPECT_EQ(ZelDocMap(e.s, &a, &o), k.rc) << (k.key ? k.key : "(id)");
    if (k.rc != 0) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, k.want_id);
    EXPECT_STREQ(o->key, k.want_key);
    EXPECT_EQ(o->coll, c);
    EXPECT_EQ(ZelDocMapFree(o), 0);
  }
  EXPECT_TRUE(e.Saw(MN_ZEL_DOC_NO_COLL));
}

TEST_F(Docs, ClearByIdLeavesSearchesAndMarksDeleted) {
  g_first = first;
  ZelSearchSetRetrieval(LoadFive);
  _ZelSearchNewArg sa{};
  sa.h = {sizeof sa, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  sa.query_text = "x";
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(e.s, &q, &sa), 0);
  ZelSearchSetRetrieval(nullptr);
  const uint32_t ids[] = {first + 3, first + 99, first + 1};
  uint8_t flags[3] = {9, 9, 9};
  ASSERT_EQ(ZelDocClearById(e.s->engine, ids, 3, 1, flags), 0);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1) << "no such document";
  EXPECT_EQ(flags[2], 0);
  std::vector<uint32_t> left;
  for (int32_t i = 0;; i++) {
    uint32_t id = 0;
    if (ZelSearchNthToDocId(q, i, &id, nullptr) != 0) break;
    left.push_back(id);
  }
  EXPECT_EQ(left, (std::vector<uint32_t>{first + 4, first + 2, first}));
  EXPECT_EQ(uint32_t(Security(first + 3)), 0x80000000u);
  EXPECT_EQ(uint32_t(Security(first + 1)), 0x80000000u);
  EXPECT_EQ(Security(first + 2), 0);
  // A second clear changes nothing more; without the switch nothing is
  // marked.
  ASSERT_EQ(ZelDocClearById(e.s, ids, 3, 1, nullptr), 0);
  EXPECT_EQ(uint32_t(Security(first + 3)), 0x80000000u);
  const uint32_t keep[] = {first + 2};
  ASSERT_EQ(ZelDocClearById(e.s, keep, 1, 0, nullptr), 0);
  EXPECT_EQ(Security(first + 2), 0);
  EXPECT_EQ(ZelDocClearById(c, ids, 3, 0, nullptr), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelDocClearById(e.s, nullptr, 3, 0, nullptr), ZEL_ERR_POINTER);
  ZelSearchFree(q);
}

TEST_F(Docs, DeleteSubmitsTheKeysOfEachCollection) {
  ZelSetSubmitWriter(Writer, nullptr);
  const uint32_t ids[] = {first + 4, first};
  _ZelDocDeleteArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.count = 2;
  a.ids = ids;
  g_sub = {};
  EXPECT_EQ(ZelDocDelete(e.s, &a), 0);
  EXPECT_EQ(g_sub.type, 3);
  EXPECT_EQ(g_sub.keys, (std::vector<std::string>{"alpha", "delta"})) << "ascending ids";
  a.count = 0;
  EXPECT_EQ(ZelDocDelete(e.s, &a), ZEL_ERR_POINTER);
  a.ids = nullptr;
  EXPECT_EQ(ZelDocDelete(e.s, &a), ZEL_ERR_FIELD);
  ZelSetSubmitWriter(nullptr, nullptr);
}

}  // namespace

namespace {

_ZelDocReadArg ReadArg(uint32_t id, const char* field, int32_t mode, int32_t size = 0,
                       void* buf = nullptr) {
  _ZelDocReadArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.id = id;
  a.field = field;
  a.mode = mode;
  a.size = size;
  a.buf = buf;
  return a;
}

TEST_F(Docs, WrittenTextIsSeenByAnotherEngineAfterItsRefresh) {
  Engine reader;
  std::string path = e.P("c1");
  _ZelCollectionOpenArg oa = OpenArg(path);
  ZelCollectionRec* rc = nullptr;
  ASSERT_EQ(ZelCollectionOpen(reader.s, &rc, &oa), 0);
  uint32_t rfirst = rc->parts->first;
  _ZelDocWriteArg w{};
  w.h = {sizeof w, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  w.id = first + 3;
  w.field = "TITLE";
  w.mode = 3;
  w.data = "A new title";
  ASSERT_EQ(ZelDocWrite(e.s, &w), 0);
  ASSERT_EQ(ZelPddRefresh(rc), 0);
  _ZelDocReadArg a = ReadArg(rfirst + 3, "TITLE", 3);
  _ZelDocReadOut* o = nullptr;
  ASSERT_EQ(ZelDocRead(reader.s, &a, &o), 0);
  EXPECT_STREQ(static_cast<char*>(o->data), "A new title");
  EXPECT_EQ(o->owned, ZEL_YES);
  EXPECT_EQ(o->length, 11);
  EXPECT_EQ(ZelDocReadFree(reader.s, o), 0);
  // Into the caller's buffer, cut to it; raw reads report at least 1 byte.
  char buf[6];
  a = ReadArg(first + 3, "TITLE", 3, sizeof buf, buf);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_STREQ(buf, "A new");
  EXPECT_EQ(o->owned, ZEL_NO);
  ZelDocReadFree(e.s, o);
  a = ReadArg(first, "TITLE", 2);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_EQ(o->size, 1) << "an empty entry";
  ZelDocReadFree(e.s, o);
  w.mode = 1;
  w.field = "_SECURITY";
  w.value = 7;
  ASSERT_EQ(ZelDocWrite(e.s, &w), 0);
  a = ReadArg(first + 3, "_SECURITY", 1);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_EQ(o->value, 7);
  ZelDocReadFree(e.s, o);
  struct Bad {
    const char* field;
    int32_t mode;
    int rc;
  } bad[] = {{nullptr, 3, ZEL_ERR_FIELD}, {"", 3, ZEL_ERR_FIELD}, {"TITLE", 5, ZEL_ERR_POINTER}};
  for (const Bad& b : bad) {
    a = ReadArg(first, b.field, b.mode);
    EXPECT_EQ(ZelDocRead(e.s, &a, &o), b.rc);
    EXPECT_EQ(o, nullptr);
    w.field = b.field;
    w.mode = b.mode;
    EXPECT_EQ(ZelDocWrite(e.s, &w), b.rc);
  }
}

}  // namespace
