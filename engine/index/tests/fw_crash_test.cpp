// Word-index writes against real process deaths: a batch that rewrites the
// words with their postings, builds the case, stem and sound-alike clusters
// and the accelerator inside a
// retained batch, killed (SIGKILL) at any write step or right after its
// commit, leaves an index that opens in its old or its new complete state;
// in the new state the accelerated search agrees with the plain one and
// expansion finds every case variant.
#include <csignal>
#include <optional>
#include <set>

#include "engine/base/kernel/msg.h"
#include "engine/base/text/str.h"
#include "engine/index/tests/fwtest.h"
#include "tests/support/steps.h"

using namespace fwtest;

namespace {

constexpr long kOld = 10, kNew = 5000;

// Word i of a state: sorted as the index sorts (upper case first).
std::string Word(long i, bool upper) {
  char b[16];
  std::snprintf(b, sizeof b, "%c%05ld", upper ? 'W' : 'w', i);
  return b;
}

// Writes the words (kNew: half upper, half lower case), then the clusters
// and the accelerator; the caller retains and commits.
int WriteState(_GsvRec* gsv, VDB* db, long n) {
  int wf = VDBN_id(gsv, db, "FWWORD");
  FwDid did;
  if (FwDid_init(gsv, &did, db, nullptr, 0) < 0) return -1;
  for (long i = 0; i < n; i++) {
    // word i occurs in documents i % 50 and i % 50 + 1
    FwInvCell c[2] = {{1, 0x000102, (uint16_t)(i % 50), 0},
                      {-1, 0x000301, (uint16_t)(i % 50 + 1), 0}};
    FwWrd w;
    FwWrd_reset(&w);
    FwLimit lim{0x7FFFFFFF, 0};
    int rc = did.drv->compress(gsv, &w, c, 0, 2, 2, &lim);
    if (rc == 0) rc = FwWrd_write(gsv, &did, &w, i, wf, Word(i % (n / 2), i < n / 2).c_str());
    FwWrd_clear(gsv, &w);
    if (rc < 0) return -1;
  }
  if (FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND) < 0) return -1;
  return FwAccl_create(gsv, db, FW_CLUSTER_STEM);
}

class FwCrash : public FwTest {
 protected:
  std::string path;
  void SetUp() override {
    FwTest::SetUp();
    path = dir.P("c.did");
    VDB* db = CreatePsw("c.did");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(WriteState(gsv, db, kOld), 0) << k.log.Text();
    ASSERT_EQ(VDB_close(gsv, db, 4), 0);
  }
  // "old", "new", or what is wrong.
  std::string State() {
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, path.c_str(), 0) < 0) return "cannot open\n" + k.log.Text();
    std::string r = Check(db);
    VDB_close(gsv, db, 0);
    return r;
  }
  std::string Check(VDB* db) {
    long n = VDBN_num_entries(gsv, db, "FWWORD");
    if (n != kOld && n != kNew) return "word count " + std::to_string(n);
    int wf = VDBN_id(gsv, db, "FWWORD");
    FwCmpArg exact{FW_CMP_EXACT, 0};
    for (long i = 0; i < n; i += 97) {
      std::string w = Word(i % (n / 2), i < n / 2);
      long pa = 0, ea = -1, pb = 0, eb = -1;
      int ra = FwAccl_search(gsv, db, -1, wf, FW_ACCL_WORDS, FW_CMP_EXACT, w.c_str(), &pa, &ea);
      int rb = VDB_find(gsv, db, -1, wf, 0, -1, FwAccl_compare, &exact, w.c_str(), 1, &pb, &eb);
      if (ra != 0 || rb != 0 || ea != eb || ea != i) return "search of " + w;
      int32_t* list = nullptr;
      if (DYL_expand_name(gsv, db, -1, w.c_str(), &list, DYL_OP_WORD) != 0 || !list ||
          list[0] != 2) {
        std::free(list);
        return "case group of " + w;
      }
      std::free(list);
      FwDid did;
      FwWrd p;
      FwWrd_reset(&p);
      p.entry = (int32_t)i;
      if (FwDid_init(gsv, &did, db, nullptr, 0) < 0 || did.drv->read(gsv, &did, &p, 0) < 0)
        return "postings of " + w;
      std::string docs;
      while (did.drv->pop(gsv, &did, &p) == 0) docs += std::to_string(p.doc) + " ";
      FwWrd_clear(gsv, &p);
      if (docs != std::to_string(i % 50) + " " + std::to_string(i % 50 + 1) + " ")
        return "postings of " + w + ": " + docs;
    }
    return n == kOld ? "old" : "new";
  }
};

TEST_F(FwCrash, KilledAtAnyWriteStepLeavesTheOldOrTheNewIndex) {
  const struct {
    std::optional<StepSite> site;  // none: right after the commit
    const char* want;
  } cases[] = {
      {StepSite::FW_CLUSTER_CASE_WRITTEN, "old"},  {StepSite::FW_CLUSTER_STEM_WRITTEN, "old"},
      {StepSite::FW_CLUSTER_SOUND_WRITTEN, "old"}, {StepSite::FW_ACCEL_NODES_WRITTEN, "old"},
      {StepSite::FW_ACCEL_COUNT_WRITTEN, "old"},   {std::nullopt, "new"}};
  std::set<StepSite> walked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site ? STEP_name(*c.site) : "committed");
    if (c.site) walked.insert(*c.site);
    int rc = zeltest::RunChild([&] {
      zeltest::Kernel child{ZelIndexPackages};
      VDB* db = nullptr;
      if (child.rc < 0 || VDB_open(child.gsv, &db, path.c_str(), VDB_OPEN_RW) < 0) return 2;
      if (VDB_begin_retain(child.gsv, db) < 0) return 3;
      if (c.site) zeltest::DieAtStep(*c.site);
      if (WriteState(child.gsv, db, kNew) < 0) return 4;
      if (VDB_release_retain(child.gsv, db, 1) < 0) return 5;
      if (!c.site) raise(SIGKILL);
      return 6;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    EXPECT_EQ(State(), c.want);
  }
  zeltest::ExpectWalksAll("fw", walked);
  // A later batch over the survivor completes.
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, path.c_str(), VDB_OPEN_RW), 0);
  EXPECT_EQ(Check(db), "new");
  VDB_close(gsv, db, 0);
}

}  // namespace
