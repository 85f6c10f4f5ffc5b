// A collection filled by ZelService and searched in the same process: the
// session that fills it searches through the same handle without opening
// it again, and a second session that opened it before it was filled
// finds every committed document after each round.
#include "engine/api/zelsearch.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

int Hits(ZelSessionRec* s, const std::string& q) {
  _ZelSearchNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.query_text = q.c_str();
  a.max_docs = 1000;
  ZelSearchRec* r = nullptr;
  if (ZelSearchNew(s, &r, &a) != 0) return -1;
  int n = 0;
  uint32_t id = 0;
  while (ZelSearchNthToDocId(r, n, &id, nullptr) == 0) n++;
  ZelSearchFree(r);
  return n;
}

TEST(FilledInTheSameProcess, BothSessionsFindEveryCommittedDocumentAfterEachRound) {
  colltest::Engine a, b;
  std::string path = a.P("c");
  _ZelCollectionOpenArg oa = colltest::OpenArg(path, true, &kMaintStyle);
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(a.s, &c, &oa), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
  _ZelCollectionOpenArg ob = colltest::OpenArg(path);
  ZelCollectionRec* cb = nullptr;
  ASSERT_GE(ZelCollectionOpen(b.s, &cb, &ob), 0);
  EXPECT_EQ(Hits(b.s, "penguin"), 0);
  for (int round = 1; round <= 3; round++) {
    std::vector<std::string> docs;
    for (int i = 0; i < 2; i++) {
      docs.push_back(a.P("d" + std::to_string(round) + "_" + std::to_string(i) + ".txt"));
      Spit(docs.back(), "penguin round" + std::to_string(round) + "\n");
    }
    std::vector<const char*> items;
    for (const std::string& d : docs) items.push_back(d.c_str());
    _ZelCollectionSubmitArg s{};
    s.h = {uint16_t(sizeof s), ZEL_REC_MAGIC, ZEL_REC_VERSION};
    s.type = 1;
    s.count = uint32_t(items.size());
    s.items = items.data();
    s.queue_only = ZEL_YES;
    ASSERT_EQ(ZelCollectionSubmit(c, &s), 0);
    for (int k = 0; k < 30; k++) {
      c->svc_stamp = 0;
      if (ZelService(a.s) == 1) break;
    }
    std::string word = "round" + std::to_string(round);
    EXPECT_EQ(Hits(a.s, "penguin"), 2 * round) << "the filling session, round " << round;
    EXPECT_EQ(Hits(a.s, word), 2);
    EXPECT_EQ(Hits(b.s, "penguin"), 2 * round) << "the other session, round " << round;
    EXPECT_EQ(Hits(b.s, word), 2);
  }
}

}  // namespace
