// What a search's status callback hears over a collection opened through
// the public calls: progress after each partition and the end, the
// result list's settable word, the further step when hits leave the list,
// and a carda index that cannot be committed while the search still
// gives its hits.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zel_services.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelsearch_int.h"
#include "engine/index/part.h"
#include "engine/query/crd.h"
#include "engine/query/crdotl.h"
#include "engine/query/crdtdb.h"
#include "engine/query/retpart.h"
#include "engine/query/rsl.h"
#include "engine_e2e.h"
#include "one_partition.h"
#include "tests/support/faultfs.h"

namespace {

const e2e::Docs kDocs = {
    {"a.txt", "cat dog"},
    {"b.txt", "a lion"},
    {"c.txt", "horse"},
    {"d.txt", "lion and cat, and apple"},
    {"e.txt", "apple pie, apple tart"},
};

struct Heard {
  std::vector<uint16_t> kinds;
  std::vector<intptr_t> words;
  std::vector<int16_t> codes;
  std::vector<uint32_t> merged;
};

int Hear(intptr_t arg, intptr_t rec) {
  auto* h = reinterpret_cast<Heard*>(arg);
  auto* r = reinterpret_cast<const _ZelSearchStatusCBArg*>(rec);
  h->kinds.push_back(r->kind);
  h->words.push_back(r->list_word);
  h->codes.push_back(r->code);
  h->merged.push_back(r->merged);
  return 0;
}

struct Status : e2e::OnePartitionTest {
  Status() : OnePartitionTest(kDocs) {}
  ZelSearchRec* Search(const char* text, Heard* h) {
    _ZelSearchNewArg a{};
    ZelRecInit(&a);
    a.query_text = text;
    a.status_cb = reinterpret_cast<ZelAnyFn>(Hear);
    a.status_arg = h;
    ZelSearchRec* q = nullptr;
    EXPECT_EQ(ZelSearchNew(s, &q, &a), 0);
    return q;
  }
  std::vector<uint32_t> Ids(ZelSearchRec* q) {
    std::vector<uint32_t> ids;
    uint32_t id = 0;
    for (int32_t n = 0; ZelSearchNthToDocId(q, n, &id, nullptr) == 0; n++) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

constexpr intptr_t kAllOnes = -1;

// Progress once the partition's hits are in, then the end; each report
// carries the list's settable word as it stood and leaves it all ones.
TEST_F(Status, ReportsCarryTheListsWordOnce) {
  Heard h;
  ZelSearchRec* q = Search("apple", &h);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(h.kinds, (std::vector<uint16_t>{ZEL_SK_PROGRESS, ZEL_SK_FINISHED}));
  EXPECT_EQ(h.words, (std::vector<intptr_t>{0, kAllOnes}));
  EXPECT_EQ(h.merged.back(), 2u);
  // The retrieval's two fields: no match field, the score field.
  _ZelSearchGetInfoOut* info = nullptr;
  ASSERT_EQ(ZelSearchGetInfo(q, nullptr, &info), 0);
  EXPECT_EQ(info->field1, nullptr);
  EXPECT_STREQ(info->field2, "$SECURITY");
  ZelSearchGetInfoFree(info);
  // A word set on the list reaches the next report only.
  static_cast<ZelSearchObj*>(q)->list->settable = 7;
  EXPECT_EQ(ZelSearchMerge(q), 0);
  EXPECT_EQ(ZelSearchMerge(q), 0);
  EXPECT_EQ(h.kinds.back(), ZEL_SK_MERGED);
  EXPECT_EQ(std::vector<intptr_t>(h.words.end() - 2, h.words.end()),
            (std::vector<intptr_t>{7, kAllOnes}));
  ZelSearchFree(q);
}

// Hits taken out of the result list (a document cleared out of every
// search, a collection gone) are a further step (kind 8), told only to a
// callback that asked for it.
TEST_F(Status, HitsLeavingTheListAreAFurtherStep) {
  Heard h, quiet;
  ZelSearchRec* q = Search("apple", &h);
  ZelSearchRec* other = Search("lion", &quiet);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(other, nullptr);
  _ZelSearchSetInfoArg set{};
  ZelRecInit(&set);
  set.appdata = nullptr;
  set.kinds = ZEL_SK_FINISHED;
  ASSERT_EQ(ZelSearchSetInfo(other, &set), 0);
  size_t before = h.kinds.size(), quiet_before = quiet.kinds.size();
  uint32_t d = IdOf("d.txt");
  ASSERT_EQ(ZelDocClearById(s, &d, 1, 0, nullptr), 0);
  ASSERT_EQ(h.kinds.size(), before + 1);
  EXPECT_EQ(h.kinds.back(), ZEL_SK_STEP);
  EXPECT_EQ(h.merged.back(), 1u) << "the report follows the change";
  EXPECT_EQ(Ids(q), (std::vector<uint32_t>{IdOf("e.txt")}));
  EXPECT_EQ(quiet.kinds.size(), quiet_before) << "kind 8 not asked for";
  EXPECT_EQ(Ids(other), (std::vector<uint32_t>{IdOf("b.txt")}));
  // Clearing a document no list holds changes no list: nothing to tell.
  uint32_t c_txt = IdOf("c.txt");
  ASSERT_EQ(ZelDocClearById(s, &c_txt, 1, 0, nullptr), 0);
  EXPECT_EQ(h.kinds.size(), before + 1);
  ZelSearchFree(other);
  ZelSearchFree(q);
}

// A search marked for another pass (as a new global carda set marks every
// open search) runs again in ZelService: its list then holds the hits of
// that pass, each once, and its callback hears progress and the end again.
TEST_F(Status, AnotherPassReplacesTheList) {
  Heard h;
  ZelSearchRec* q = Search("apple", &h);
  ASSERT_NE(q, nullptr);
  const std::vector<uint32_t> want = {IdOf("d.txt"), IdOf("e.txt")};
  ASSERT_EQ(Ids(q), want);
  h = Heard{};
  q->queued = 1;
  EXPECT_GE(ZelService(s), 0);
  EXPECT_EQ(q->queued, 0);
  EXPECT_EQ(Ids(q), want);
  EXPECT_EQ(h.kinds, (std::vector<uint16_t>{ZEL_SK_PROGRESS, ZEL_SK_FINISHED}));
  ZelSearchFree(q);
}

// A user carda of a stored-index slot is written into the partition's
// user carda index by the first search that evaluates it. When that
// commit fails, the search still gives every hit and its status callback
// hears of the failure (kind 1) before the end; the next search commits.
TEST_F(Status, ACardaIndexThatDoesNotCommitIsToldNotFatal) {
  _GsvRec* gsv = s->engine->gsv;
  std::filesystem::create_directory(dir.P("usrtop"));
  std::string user = dir.P("usrtop/u.utd");
  dir.Write("user.otl", "$control: 1\n\ncats Or\n\t/ids = \"7 -3 0\"\n* \"cat\"\n* \"lion\"\n");
  CrdStore* u = nullptr;
  ASSERT_EQ(CRDtdb_create(gsv, &u, user.c_str(), CRDS_USER | CRDS_CREATE | CRDS_LEVELS, 1), 0);
  ASSERT_EQ(CRD_otl_load(gsv, u, dir.P("user.otl").c_str(), 0), 0);
  CRDtdb_destroy(gsv, u);
  CRD_generic_shutdown(gsv);
  ASSERT_EQ(CRD_generic_startup(gsv, nullptr, user.c_str()), 0);
  auto reopen = [&] {
    for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) {
      ASSERT_EQ(PartDbsClose(gsv, p->part), 0);
      RetPartForget(gsv, p->part);
    }
  };
  // The partitions open again, making their user carda indexes, and close.
  for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) RetPartView(gsv, p->part);
  reopen();
  ASSERT_TRUE(std::filesystem::exists(dir.P("usrind/00000001.uid")));
  const std::vector<uint32_t> want = {IdOf("a.txt"), IdOf("b.txt"), IdOf("d.txt")};
  Heard h;
  {
    zeltest::FaultFs fs(dir.path());
    fs.FailNth(zeltest::FaultFs::kWrite, 1);
    ZelSearchRec* q = Search("{cats}", &h);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(fs.Failed()) << "the search wrote its entry";
    EXPECT_EQ(Ids(q), want) << "the hits stand";
    ZelSearchFree(q);
    reopen();
  }
  ASSERT_GE(h.kinds.size(), 2u);
  EXPECT_EQ(h.kinds[h.kinds.size() - 2], ZEL_SK_ERROR);
  EXPECT_LT(h.codes[h.kinds.size() - 2], 0);
  EXPECT_EQ(h.kinds.back(), ZEL_SK_FINISHED);
  Heard again;
  ZelSearchRec* q = Search("{cats}", &again);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Ids(q), want);
  EXPECT_EQ(std::count(again.kinds.begin(), again.kinds.end(), ZEL_SK_ERROR), 0);
  ZelSearchFree(q);
  CRD_generic_shutdown(gsv);
}

}  // namespace
