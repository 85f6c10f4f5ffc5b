// A collection filled by ZelService and searched in the same process: the
// session that fills it searches through the same handle without opening
// it again, and a second session that opened it before it was filled
// finds every committed document after each round.
#include "engine/api/zelsearch.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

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
  EXPECT_EQ(SearchHits(b.s, "penguin"), 0);
  for (int round = 1; round <= 3; round++) {
    std::vector<std::string> docs;
    for (int i = 0; i < 2; i++) {
      docs.push_back(a.P("d" + std::to_string(round) + "_" + std::to_string(i) + ".txt"));
      Spit(docs.back(), "penguin round" + std::to_string(round) + "\n");
    }
    ASSERT_EQ(SubmitAndServe(a.s, c, docs), 0);
    std::string word = "round" + std::to_string(round);
    EXPECT_EQ(SearchHits(a.s, "penguin"), 2 * round) << "the filling session, round " << round;
    EXPECT_EQ(SearchHits(a.s, word), 2);
    EXPECT_EQ(SearchHits(b.s, "penguin"), 2 * round) << "the other session, round " << round;
    EXPECT_EQ(SearchHits(b.s, word), 2);
  }
}

}  // namespace
