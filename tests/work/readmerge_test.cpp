// Searches while others change the partitions they read. A second engine,
// in another thread, searches a collection in a loop while the first
// merges its partitions (new partition files written, the descriptor
// switched, the old files removed): every search finds every document,
// before, during and after, and the partitions that it had open keep
// serving it until it moves to the new ones. A session that has searched
// (and keeps what it read of its partitions) sees a deletion made by
// another process at its next search.
#include <utime.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";
const int kIndexing = 0x22;
constexpr int kDocs = 24;

int Parts(ZelCollectionRec* c) {
  int n = 0;
  for (ZelPddPart* p = ZelCollectionParts(c); p; p = p->next) n++;
  return n;
}

// ZelService until it says idle; false when it does not.
bool Serve(ZelSessionRec* s, ZelCollectionRec* c) {
  for (int i = 0; i < 200; i++) {
    c->svc_stamp = 0;
    int rc = ZelService(s);
    if (rc == 1) return true;
    if (rc < 0) return false;
  }
  return false;
}

// Collection P("c") of engine `e` filled with kDocs documents, three to a
// partition, merging off ("common doc<i> part<i % 3>"); its handle.
ZelCollectionRec* Fill(colltest::Engine& e) {
  std::string path = e.P("c");
  _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
  oa.svc_level = kIndexing;
  ZelCollectionRec* c = nullptr;
  EXPECT_EQ(ZelCollectionOpen(e.s, &c, &oa), 0);
  if (!c) return nullptr;
  std::string bulk = e.P("bulk"), rec;
  std::filesystem::create_directories(e.P("docs"));
  for (int i = 0; i < kDocs; i++) {
    std::string k = e.P("docs/d" + std::to_string(i) + ".txt");
    Spit(k, "common doc" + std::to_string(i) + " part" + std::to_string(i % 3) + "\n");
    rec += "ZelVgwKey:\"" + k + "\"\nDOC_FN:\"" + k + "\"\n<<EOD>>\n";
  }
  Spit(bulk, rec);
  c->mode->max_new_docs = 3;
  c->mode->merge_parts = 0;
  c->mode->work_interval = 0;
  EXPECT_EQ(SubmitQueued(c, ZEL_SUBMIT_BULK_INSERT, {bulk}), 0);
  EXPECT_TRUE(Serve(e.s, c));
  return c;
}

TEST(ReadWhileMerging, EverySearchFindsEveryDocumentWhileMergesReplaceThePartitions) {
  colltest::Engine e;
  ZelCollectionRec* c = Fill(e);
  ASSERT_TRUE(c);
  std::string path = e.P("c");
  int before = Parts(c);
  ASSERT_GE(before, 6);

  std::atomic<bool> merged{false};
  std::atomic<int> searches{0}, wrong{0};
  std::thread reader([&] {
    colltest::Engine r;
    _ZelCollectionOpenArg ra = colltest::OpenArg(path, false);
    ZelCollectionRec* rc = nullptr;
    if (ZelCollectionOpen(r.s, &rc, &ra) != 0) {
      wrong++;
      return;
    }
    // Until the merges are over, then a few more rounds over the result.
    for (int after = 0; after < 3; after += merged ? 1 : 0) {
      int all = SearchHits(r.s, "common"), one = SearchHits(r.s, "doc7"),
          third = SearchHits(r.s, "part1"), none = SearchHits(r.s, "nowhere");
      if (all != kDocs || one != 1 || third != kDocs / 3 || none != 0) wrong++;
      searches++;
    }
    ZelCollectionClose(rc);
  });
  ASSERT_EQ(ZelIdxSetSvcLevel(c, kAllWork), 0);  // merging is optimising work
  c->mode->merge_parts = 1;
  c->mode->merge_fully = 1;
  c->mode->merge_mindocs = 0;
  c->mode->minparts = c->mode->goalparts = 2;
  c->mode->maxparts = 4;
  bool served = Serve(e.s, c);
  merged = true;
  reader.join();
  EXPECT_TRUE(served);
  EXPECT_LT(Parts(c), before);
  EXPECT_GE(searches, 3);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(SearchHits(e.s, "common"), kDocs);
}

// The deletion is made within the second of the first process's last look
// at the partition: a change check in whole seconds missed it in about half
// the runs.
TEST(ReadWhileMerging, ADeletionByAnotherProcessIsSeenAtTheNextSearch) {
  colltest::Engine e;
  ZelCollectionRec* c = Fill(e);
  ASSERT_TRUE(c);
  ASSERT_GE(Parts(c), 6);
  ASSERT_EQ(SearchHits(e.s, "common"), kDocs);
  ASSERT_EQ(SearchHits(e.s, "doc4"), 1);
  std::string path = e.P("c"), key = e.P("docs/d4.txt");
  int rc = zeltest::RunChild([&] {
    colltest::Engine other;
    _ZelCollectionOpenArg oa = colltest::OpenArg(path, false, &kMaintStyle);
    oa.svc_level = kIndexing;
    ZelCollectionRec* oc = nullptr;
    if (ZelCollectionOpen(other.s, &oc, &oa) != 0) return 2;
    if (SubmitQueued(oc, ZEL_SUBMIT_DELETE, {key}) != 0 || !Serve(other.s, oc)) return 3;
    int left = SearchHits(other.s, "common");
    ZelCollectionClose(oc);
    return left == kDocs - 1 ? 0 : 4;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(SearchHits(e.s, "doc4"), 0);
  EXPECT_EQ(SearchHits(e.s, "common"), kDocs - 1);
  EXPECT_EQ(SearchHits(e.s, "part1"), kDocs / 3 - 1);
}

// The same when the partition's files then carry a modification time that
// no stored date holds (a clock far off): the change is still seen.
TEST(ReadWhileMerging, ADeletionIsSeenWhateverTheModificationTimeOfThePartition) {
  struct Case {
    const char* what;
    time_t t;
  } cases[] = {{"1903-12-31 23:59:59", time_t(-2082844801)},
               {"2040-02-06 06:28:16", time_t(2212122496)},
               {"2100-01-01 00:00:00", time_t(4102444800)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    colltest::Engine e;
    ZelCollectionRec* c = Fill(e);
    ASSERT_TRUE(c);
    ASSERT_EQ(SearchHits(e.s, "doc4"), 1);
    std::string path = e.P("c"), key = e.P("docs/d4.txt");
    int rc = zeltest::RunChild([&] {
      colltest::Engine other;
      _ZelCollectionOpenArg oa = colltest::OpenArg(path, false, &kMaintStyle);
      oa.svc_level = kIndexing;
      ZelCollectionRec* oc = nullptr;
      if (ZelCollectionOpen(other.s, &oc, &oa) != 0) return 2;
      if (SubmitQueued(oc, ZEL_SUBMIT_DELETE, {key}) != 0 || !Serve(other.s, oc)) return 3;
      ZelCollectionClose(oc);
      return 0;
    });
    ASSERT_EQ(rc, 0);
    for (const std::string& f : Files(path + "/parts", ".ddd")) {
      struct utimbuf t{k.t, k.t};
      ASSERT_EQ(utime(f.c_str(), &t), 0);
    }
    EXPECT_EQ(SearchHits(e.s, "doc4"), 0);
    EXPECT_EQ(SearchHits(e.s, "common"), kDocs - 1);
  }
}

}  // namespace
