// Documents by id over a collection with two partitions of keyed documents:
// keys to ids and back, clearing ids out of searches (and marking them
// deleted in their partitions), and deletes submitted per collection.
#include <string>
#include <vector>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelidx.h"
#include "engine/api/zelsearch_int.h"
#include "engine/index/dfld.h"
#include "engine/index/dlst.h"
#include "engine/query/rsl.h"

using namespace colltest;

namespace {

// The fake retrieval loads the collection's first five documents.
uint32_t g_first = 0;
// Stands in for the real retrieval when ZelSearchNew runs. The hit numbers are offsets from
// g_first, so a test must set g_first beforehand. Scores rise with the offset: first + 4 scores 90
// and ranks first, first scores 50 and ranks last.
int LoadFive(_GsvRec* gsv, ZelSearchRec* sr) {
  auto* q = static_cast<ZelSearchObj*>(sr);
  const uint16_t hits[] = {0, 1, 2, 3, 4};
  const unsigned char scores[] = {50, 60, 70, 80, 90};
  return RslLoad(gsv, q->list, hits, 5, g_first, 5, scores);
}

// What Writer was last handed. The keys are copied into strings, so a test can compare them after
// ZelDocDelete has returned, whatever becomes of the item array.
struct Submitted {
  int type = 0;
  std::vector<std::string> keys;
};
Submitted g_sub;
// Records a submission in g_sub instead of carrying it out. The assignment replaces the keys of an
// earlier call, so after several calls g_sub describes the last one.
int Writer(ZelCollectionRec*, int type, const char* const* items, int count, uint32_t, uint32_t,
           uint32_t) {
  g_sub.type = type;
  g_sub.keys.assign(items, items + count);
  return 0;
}

// Five documents in a fresh collection: alpha and beta at first and first + 1, then gamma, beta
// and delta at first + 2 to first + 4. The key beta stands in both partitions, which gives lookups
// by key a duplicate to resolve.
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
    // The list ends with a null pointer and borrows the characters of p1 and p2, so both strings
    // must live through the call. Partition 1 is named first and gets the lower ids, on which the
    // offsets in the tests rest.
    const char* names[] = {p1.c_str(), p2.c_str(), nullptr};
    ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
    ASSERT_NE(c->parts, nullptr);
    first = c->parts->first;
  }
  // Builds a lookup by key or by id. A null key or an id of 0 counts as not given. The key is
  // borrowed, so it must outlive the use of the record.
  _ZelDocMapArg MapArg(const char* key, uint32_t id) {
    _ZelDocMapArg a{};
    ZelRecInit(&a);
    a.key = key;
    a.id = id;
    return a;
  }
  // Reads a document's _SECURITY value. Narrowing to 32 bits makes 0x80000000 come out the same
  // whether the read extended its sign or not; callers cast back to uint32_t to compare it. The
  // check is an EXPECT because an ASSERT cannot stand in a function that returns a value.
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
  // A lookup takes a key or an id: neither gives ZEL_ERR_FIELD, both give ZEL_ERR_POINTER. The top
  // eight bits of an id select the collection, so (98 << 24) + 1 points at one that is not open
  // here.
  for (const Case& k : cases) {
    _ZelDocMapArg a = MapArg(k.key, k.id);
    _ZelDocMapOut* o = nullptr;
    EXPECT_EQ(ZelDocMap(e.s, &a, &o), k.rc) << (k.key ? k.key : "(id)");
    if (k.rc != 0) {
      // A failed lookup hands out no record, so there is nothing to free before the next case.
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->id, k.want_id);
    EXPECT_STREQ(o->key, k.want_key);
    EXPECT_EQ(o->coll, c);
    EXPECT_EQ(ZelDocMapFree(o), 0);
  }
  // Logged by the last case, whose id belongs to no open collection.
  EXPECT_TRUE(e.Saw(MN_ZEL_DOC_NO_COLL));
}

// A session bound to the "8859" character map hands keys over in ISO
// 8859-1; the collection keeps them in the engine's own set (code page
// 850: e-acute is 0x82 there, 0xE9 in ISO 8859-1). A map name no map
// answers to fails the session.
TEST(DocsCharmap, SessionMapConvertsKeysBothWays) {
  Engine e;
  ZelCollectionRec* c = e.Create("c1");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(MakePart(e.gsv(), c->path, 1, {"caf\x82", "beta"}));
  std::string p1 = e.P("c1/parts/00000001");
  const char* names[] = {p1.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(c, names), 0);
  uint32_t first = c->parts->first;

  _ZelSessionSpawnArg sa{};
  ZelRecInit(&sa);
  sa.charmap = "8859";
  ZelSessionRec* child = nullptr;
  ASSERT_EQ(ZelSessionSpawn(e.s, &child, &sa), 0);
  ASSERT_NE(child->charmap, nullptr);
  struct Case {
    const char* key;
    uint32_t id;
  } cases[] = {{"caf\xe9", 0}, {nullptr, first}};
  // By key, 0xE9 must become 0x82 before the lookup can match, and the key found is turned back
  // into 0xE9. By id, just the way back is needed. Both cases therefore expect the same id and the
  // same key.
  for (const Case& k : cases) {
    _ZelDocMapArg a{};
    ZelRecInit(&a);
    a.key = k.key;
    a.id = k.id;
    _ZelDocMapOut* o = nullptr;
    ASSERT_EQ(ZelDocMap(child, &a, &o), 0) << (k.key ? "by key" : "by id");
    EXPECT_EQ(o->id, first);
    EXPECT_STREQ(o->key, "caf\xe9");
    EXPECT_EQ(ZelDocMapFree(o), 0);
  }
  // The root session has no map: the engine's own bytes.
  _ZelDocMapArg a{};
  ZelRecInit(&a);
  a.key = "caf\x82";
  _ZelDocMapOut* o = nullptr;
  ASSERT_EQ(ZelDocMap(e.s, &a, &o), 0);
  EXPECT_EQ(o->id, first);
  EXPECT_EQ(ZelDocMapFree(o), 0);
  EXPECT_EQ(ZelSessionFree(child), 0);

  sa.charmap = "nosuchmap";
  // child still holds the address of the freed session. Clearing it lets the check below tell that
  // the failed spawn put no session there.
  child = nullptr;
  EXPECT_LT(ZelSessionSpawn(e.s, &child, &sa), 0);
  EXPECT_EQ(child, nullptr);
  EXPECT_TRUE(e.Saw(MN_CMAP_NOTFOUND));
}

TEST_F(Docs, ClearByIdLeavesSearchesAndMarksDeleted) {
  g_first = first;
  // The retrieval runs inside ZelSearchNew, so the hook has to be in place just for that call. It
  // is process-wide state and is taken out again at once, so that searches made later do not load
  // these hits.
  ZelSearchSetRetrieval(LoadFive);
  _ZelSearchNewArg sa{};
  ZelRecInit(&sa);
  sa.query_text = "x";
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(e.s, &q, &sa), 0);
  ZelSearchSetRetrieval(nullptr);
  // The ids are out of order and touch both partitions: first + 3 is beta in the second, first + 1
  // is beta in the first. No partition holds first + 99, and its presence must not stop the other
  // two.
  const uint32_t ids[] = {first + 3, first + 99, first + 1};
  // 9 is neither of the expected results, so an entry the call left untouched would show.
  uint8_t flags[3] = {9, 9, 9};
  ASSERT_EQ(ZelDocClearById(e.s->engine, ids, 3, 1, flags), 0);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 1) << "no such document";
  EXPECT_EQ(flags[2], 0);
  std::vector<uint32_t> left;
  // Walks the ranks until one has no hit, which collects what is left of the result list without
  // asking for its length.
  for (int32_t i = 0;; i++) {
    uint32_t id = 0;
    if (ZelSearchNthToDocId(q, i, &id, nullptr) != 0) break;
    left.push_back(id);
  }
  // Five hits less two, best score first: 90 for first + 4, 70 for first + 2 and 50 for first.
  EXPECT_EQ(left, (std::vector<uint32_t>{first + 4, first + 2, first}));
  // The deleted mark is the top bit of _SECURITY. The fourth argument of ZelDocClearById, 1 above,
  // asks for it.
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
  // An engine or a session may be passed as the handle, as above, but a collection is refused.
  EXPECT_EQ(ZelDocClearById(c, ids, 3, 0, nullptr), ZEL_ERR_HANDLE);
  EXPECT_EQ(ZelDocClearById(e.s, nullptr, 3, 0, nullptr), ZEL_ERR_POINTER);
  ZelSearchFree(q);
}

// A collection that goes away takes its 2^24 document ids out of every
// search's result list and every document field; with drop it also leaves
// the searches' collection arrays. Ids of other collections stay.
TEST_F(Docs, GoAwayTakesTheCollectionOutOfSearchesAndFields) {
  g_first = first;
  ZelSearchSetRetrieval(LoadFive);
  _ZelSearchNewArg sa{};
  ZelRecInit(&sa);
  sa.query_text = "x";
  ZelSearchRec* q = nullptr;
  ASSERT_EQ(ZelSearchNew(e.s, &q, &sa), 0);
  ZelSearchSetRetrieval(nullptr);
  auto* obj = static_cast<ZelSearchObj*>(q);
  uint32_t top = 0;
  // Shows that the list has a hit to begin with; without this the check after ZelIdxGoAway would
  // pass on an empty search.
  ASSERT_EQ(ZelSearchNthToDocId(q, 0, &top, nullptr), 0);
  // The fake retrieval does not go through the collections, so the search may not list this one.
  // It is added when absent, because otherwise its removal by drop could not be seen.
  bool searched = false;
  for (int i = 0; i < obj->colls.count; i++) searched = searched || obj->colls.items[i] == c;
  if (!searched) {
    ASSERT_EQ(ZelArrayAppendX(e.gsv(), &obj->colls, c), 0);
  }

  char name[16] = "$gone";
  DfldBinding b{};
  b.kind = DFLD_KIND_STORED;
  b.width = 8;
  ASSERT_EQ(DfldBind(e.gsv(), name, &b), 0);
  // Each collection covers 2^24 ids, so collection 1 ends just below 1 << 24 = 16777216. The value
  // written at that id lies one past the range and has to survive.
  const uint32_t next = uint32_t(c->number) << 24;  // the next collection's first id
  const unsigned char mine[2] = {5, 6}, other[1] = {7};
  ASSERT_EQ(DfldRngWrInt(e.gsv(), "$gone", first + 1, 2, mine, 8), 0);
  ASSERT_EQ(DfldRngWrInt(e.gsv(), "$gone", next, 1, other, 8), 0);

  // The order matters: the pass with 0 empties the results but keeps the collection in the array,
  // so the pass with 1 still has something to remove.
  for (int drop : {0, 1}) {
    ASSERT_EQ(ZelIdxGoAway(c, drop), 0);
    uint32_t id = 0;
    EXPECT_NE(ZelSearchNthToDocId(q, 0, &id, nullptr), 0) << "no hit of the collection is left";
    bool still = false;
    for (int i = 0; i < obj->colls.count; i++) still = still || obj->colls.items[i] == c;
    EXPECT_EQ(still, !drop);
  }
  unsigned char got[2] = {9, 9}, kept[1] = {0};
  ASSERT_EQ(DfldRngRdInt(e.gsv(), "$gone", first + 1, 2, got, 8), 0);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  ASSERT_EQ(DfldRngRdInt(e.gsv(), "$gone", next, 1, kept, 8), 0);
  EXPECT_EQ(kept[0], 7);
  DfldUnbind(e.gsv(), "$gone");
  ZelSearchFree(q);
}

TEST_F(Docs, DeleteSubmitsTheKeysOfEachCollection) {
  ZelSetSubmitWriter(Writer, nullptr);
  // Given in descending order, while the submitted keys are expected by ascending id: alpha for
  // first, then delta for first + 4.
  const uint32_t ids[] = {first + 4, first};
  _ZelDocDeleteArg a{};
  ZelRecInit(&a);
  a.count = 2;
  a.ids = ids;
  g_sub = {};
  EXPECT_EQ(ZelDocDelete(e.s, &a), 0);
  EXPECT_EQ(g_sub.type, ZEL_SUBMIT_DELETE);
  EXPECT_EQ(g_sub.keys, (std::vector<std::string>{"alpha", "delta"})) << "ascending ids";
  // With ids present, a count of 0 gives ZEL_ERR_POINTER. Once ids is null as well the answer
  // changes to ZEL_ERR_FIELD, so the missing array is reported ahead of the count.
  a.count = 0;
  EXPECT_EQ(ZelDocDelete(e.s, &a), ZEL_ERR_POINTER);
  a.ids = nullptr;
  EXPECT_EQ(ZelDocDelete(e.s, &a), ZEL_ERR_FIELD);
  ZelSetSubmitWriter(nullptr, nullptr);
}

}  // namespace

namespace {

// Without buf the call allocates the data and the record says owned ZEL_YES; with buf it fills the
// caller's memory, up to size bytes, and says ZEL_NO.
_ZelDocReadArg ReadArg(uint32_t id, const char* field, int32_t mode, int32_t size = 0,
                       void* buf = nullptr) {
  _ZelDocReadArg a{};
  ZelRecInit(&a);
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
  // The second engine numbers its documents itself, so its reads go by its own first id and not by
  // the fixture's.
  uint32_t rfirst = rc->parts->first;
  _ZelDocWriteArg w{};
  ZelRecInit(&w);
  w.id = first + 3;
  w.field = "TITLE";
  w.mode = ZEL_FIELD_TEXT;
  w.data = "A new title";
  ASSERT_EQ(ZelDocWrite(e.s, &w), 0);
  ASSERT_EQ(ZelPddRefresh(rc), 0);
  _ZelDocReadArg a = ReadArg(rfirst + 3, "TITLE", ZEL_FIELD_TEXT);
  _ZelDocReadOut* o = nullptr;
  ASSERT_EQ(ZelDocRead(reader.s, &a, &o), 0);
  EXPECT_STREQ(static_cast<char*>(o->data), "A new title");
  EXPECT_EQ(o->owned, ZEL_YES);
  EXPECT_EQ(o->length, 11);
  EXPECT_EQ(ZelDocReadFree(reader.s, o), 0);
  // Into the caller's buffer, cut to it; raw reads report at least 1 byte.
  char buf[6];
  // Six bytes hold five characters and the NUL, so "A new title" is cut to "A new".
  a = ReadArg(first + 3, "TITLE", ZEL_FIELD_TEXT, sizeof buf, buf);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_STREQ(buf, "A new");
  EXPECT_EQ(o->owned, ZEL_NO);
  ZelDocReadFree(e.s, o);
  a = ReadArg(first, "TITLE", ZEL_FIELD_RAW);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_EQ(o->size, 1) << "an empty entry";
  ZelDocReadFree(e.s, o);
  w.mode = ZEL_FIELD_INT;
  w.field = "_SECURITY";
  w.value = 7;
  ASSERT_EQ(ZelDocWrite(e.s, &w), 0);
  a = ReadArg(first + 3, "_SECURITY", ZEL_FIELD_INT);
  ASSERT_EQ(ZelDocRead(e.s, &a, &o), 0);
  EXPECT_EQ(o->value, 7);
  ZelDocReadFree(e.s, o);
  struct Bad {
    const char* field;
    int32_t mode;
    int rc;
  } bad[] = {{nullptr, ZEL_FIELD_TEXT, ZEL_ERR_FIELD},
             {"", ZEL_FIELD_TEXT, ZEL_ERR_FIELD},
             {"TITLE", 5, ZEL_ERR_POINTER}};
  for (const Bad& b : bad) {
    a = ReadArg(first, b.field, b.mode);
    EXPECT_EQ(ZelDocRead(e.s, &a, &o), b.rc);
    // On the first round o still holds the record freed above, so this also shows that a refused
    // read resets the pointer.
    EXPECT_EQ(o, nullptr);
    w.field = b.field;
    w.mode = b.mode;
    EXPECT_EQ(ZelDocWrite(e.s, &w), b.rc);
  }
}

// Raw bytes read into the caller's buffer: at most the buffer, never more.
// A buffer of negative size is refused as it is for text, and the buffer
// is left alone.
TEST_F(Docs, RawReadsIntoTheCallersBufferKeepToItsSize) {
  _ZelDocWriteArg w{};
  ZelRecInit(&w);
  w.id = first + 3;
  w.field = "TITLE";
  w.mode = ZEL_FIELD_RAW;
  w.data = "0123456789";
  w.length = 10;
  ASSERT_EQ(ZelDocWrite(e.s, &w), 0);
  struct Case {
    int32_t size;
    int rc;
    int32_t length;
    const char* bytes;
  } cases[] = {{4, 0, 4, "0123"}, {0, 0, 0, ""}, {-1, ZEL_ERR_POINTER, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Zero filling ends the raw bytes for the string comparison, since four bytes read into the
    // buffer bring no NUL of their own. It also makes any byte written by the refused read
    // visible.
    char buf[16] = {};
    _ZelDocReadArg a = ReadArg(first + 3, "TITLE", ZEL_FIELD_RAW, c.size, buf);
    _ZelDocReadOut* o = nullptr;
    ASSERT_EQ(ZelDocRead(e.s, &a, &o), c.rc);
    EXPECT_STREQ(buf, c.bytes);
    if (!o) continue;
    // size tells how long the stored entry is and length how much was copied, so 10 against 4
    // tells the caller that the data was cut.
    EXPECT_EQ(o->size, 10);
    EXPECT_EQ(o->length, c.length);
    EXPECT_EQ(o->owned, ZEL_NO);
    ZelDocReadFree(e.s, o);
  }
}

}  // namespace
