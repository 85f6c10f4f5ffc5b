// Partition merge and word-index merge against real process deaths and lost
// power: a run killed (SIGKILL) at any of its write, rename or commit steps,
// or losing power after any mutating call, loses nothing. Every database
// is whole under one of its names: the inputs as they were (at their own
// names or, once renamed away, as "_pmerge_"), the new partition complete
// (under its work name or the output name); the partition descriptor is
// the old one or the new one; and a killed word-index merge leaves its
// inputs whole and usable for a second run.
#include <csignal>
#include <filesystem>
#include <set>

#include "engine/index/tests/mrgtest.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"

namespace fs = std::filesystem;

namespace {

using mrgtest::Part;

class MergeCrash : public mrgtest::MergeTest {
 protected:
  void Fresh() {
    for (auto& f : fs::directory_iterator(dir)) {
      std::string n = f.path().filename().string();
      if (n != "style.did" && n != "style.ddd" && n != "zel10.tdd") fs::remove_all(f.path());
    }
    MakePartition("p1", mrgtest::PartA(), 1);
    MakePartition("p2", mrgtest::PartB(), 4);
  }
  int Describe(int create) {
    std::string base = P("parts"), p1 = P("p1"), p2 = P("p2");
    const char* both[] = {p1.c_str(), p2.c_str(), nullptr};
    PrtiArgs c{};
    c.pdd = base.c_str();
    c.add_list = both;
    c.create = create;
    c.id_mode = PRTI_NO_IDS;
    return PRTI_driver(gsv, &c);
  }
  int MergeInPlace() {
    std::string p1 = P("p1"), p2 = P("p2"), style = P("style"), base = P("parts");
    std::string out = p1;
    const char* in[] = {p1.c_str(), p2.c_str()};
    PrtiArgs u{};
    u.pdd = base.c_str();
    u.id_mode = PRTI_NO_IDS;
    PmrgArgs a{};
    a.output = out.data();
    a.style = style.c_str();
    a.inputs = in;
    a.input_count = 2;
    a.prti = &u;
    a.optimise = 1;
    return PMRG_driver(gsv, &a);
  }
  // Titles of a document database, or {"<missing>"}.
  std::vector<std::string> Titles(const std::string& path) {
    VDB* db = nullptr;
    if (!fs::exists(path) || VDB_open(gsv, &db, path.c_str(), 0) < 0) return {"<missing>"};
    std::vector<std::string> t;
    for (long i = 0; i < VDBN_num_entries(gsv, db, "TITLE"); i++)
      t.push_back(ReadText(db, "TITLE", i));
    VDB_close(gsv, db, 0);
    return t;
  }
  bool SameIndex(const std::string& path, const Part& want) {
    if (!fs::exists(path)) return false;
    Part got = Read(path);
    if (got.docs != want.docs || got.words.size() != want.words.size()) return false;
    for (auto& [w, v] : want.words) {
      std::vector<mrgtest::Inst> a = got.words[w], b = v;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
    }
    return true;
  }
  // The one database with extension `ext` that is neither an input nor
  // the old copy: the new partition under its work name.
  std::string WorkFile(const char* ext) {
    for (auto& f : fs::directory_iterator(dir)) {
      std::string n = f.path().filename().string();
      if (f.path().extension() == std::string(".") + ext && n.rfind("p1.", 0) &&
          n.rfind("p2.", 0) && n.rfind("_pmerge_.", 0) && n.rfind("style.", 0))
        return f.path().string();
    }
    return "";
  }
  std::vector<std::string> Listed() {
    VDB* db = nullptr;
    std::vector<std::string> s;
    if (VDB_open(gsv, &db, P("parts.pdd").c_str(), 0) < 0) return {"<broken>"};
    for (long i = 0; i < VDBN_num_entries(gsv, db, "_PDD_PARTPATH"); i++)
      s.push_back(ReadText(db, "_PDD_PARTPATH", i));
    VDB_close(gsv, db, 0);
    return s;
  }
};

// Lost power (tests/support/faultfs.h drops what was not synced, or a
// random part of it) after
// each mutating call of an in-place merge in turn: the descriptor is the
// old or the new one and names a whole partition; the old partition is
// whole under its name or as "_pmerge_" until the new one is whole under
// the output name; a merge that returned success survives.
TEST_F(MergeCrash, PartitionMergeLosingPowerAtAnyCallLosesNothing) {
  const Part a = mrgtest::PartA(), b = mrgtest::PartB(), ab = Join(a, b);
  const std::vector<std::string> oldTitles = {"p1-0", "p1-1", "p1-2"};
  const std::vector<std::string> newTitles = {"p1-0", "p1-1", "p1-2", "p2-0", "p2-1"};
  auto check = [&](const zeltest::LossRound& r) -> std::string {
    std::vector<std::string> listed = Listed();
    const std::vector<std::string> oldList = {P("p1"), P("p2")}, newList = {"", "", P("p1")};
    bool newWhole = Titles(P("p1.ddd")) == newTitles && SameIndex(P("p1.did"), ab);
    bool oldWhole = (Titles(P("p1.ddd")) == oldTitles || Titles(P("_pmerge_.ddd")) == oldTitles) &&
                    (SameIndex(P("p1.did"), a) || SameIndex(P("_pmerge_.did"), a));
    if (listed != oldList && listed != newList)
      return "the descriptor lists " + std::to_string(listed.size()) + " partitions";
    if (!SameIndex(P("p2.did"), b)) return "the second input's index is not whole";
    if ((r.done || listed == newList) && !newWhole) return "the new partition is not whole";
    if (!oldWhole && !newWhole) return "neither the old nor the new partition is whole";
    return "";
  };
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             // no real syncs while the inputs are made
                             zeltest::FaultFs quick(dir);
                             Fresh();
                             EXPECT_EQ(Describe(PRTI_CREATE), 0) << Msgs();
                             return dir;
                           },
                           [&](const zeltest::LossRound&) { return MergeInPlace(); }, check});
}

TEST_F(MergeCrash, PartitionMergeKilledAtAnyStepLosesNothing) {
  const Part a = mrgtest::PartA(), b = mrgtest::PartB(), ab = Join(a, b);
  const std::vector<std::string> oldTitles = {"p1-0", "p1-1", "p1-2"};
  const std::vector<std::string> newTitles = {"p1-0", "p1-1", "p1-2", "p2-0", "p2-1"};
  // `step` counts the sites in the order a merge reaches them.
  const std::vector<StepSite> sites = STEP_sites("pmrg.merge");
  ASSERT_EQ(sites.size(), 10u);
  for (int step = 1; step <= 10; step++) {
    SCOPED_TRACE(STEP_name(sites[size_t(step - 1)]));
    Fresh();
    ASSERT_EQ(Describe(PRTI_CREATE), 0) << Msgs();
    int rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(sites[size_t(step - 1)]);
      return MergeInPlace() == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);

    // The second input is never touched.
    EXPECT_TRUE(SameIndex(P("p2.did"), b));
    EXPECT_EQ(Titles(P("p2.ddd")).size(), 2u);
    // The old first input: at its name until renamed away.
    bool oldDddAway = step >= 5, oldDidAway = step >= 6;
    EXPECT_EQ(Titles(oldDddAway ? P("_pmerge_.ddd") : P("p1.ddd")), oldTitles);
    EXPECT_TRUE(SameIndex(oldDidAway ? P("_pmerge_.did") : P("p1.did"), a));
    // The new partition: complete once its databases were closed (step
    // 4), under its work name until it takes the output name.
    if (step >= 4) {
      std::string nd = step >= 7 ? P("p1.ddd") : WorkFile("ddd");
      std::string nw = step >= 8 ? P("p1.did") : WorkFile("did");
      EXPECT_EQ(Titles(nd), newTitles) << nd;
      EXPECT_TRUE(SameIndex(nw, ab)) << nw;
    }
    // The descriptor: the old list until partition info committed.
    if (step >= 9)
      EXPECT_EQ(Listed(), (std::vector<std::string>{"", "", P("p1")}));
    else
      EXPECT_EQ(Listed(), (std::vector<std::string>{P("p1"), P("p2")}));
    // Killed before any rename: the inputs are usable and a second run
    // completes the merge.
    if (step < 5) {
      ASSERT_EQ(MergeInPlace(), 0) << Msgs();
      EXPECT_TRUE(SameIndex(P("p1.did"), ab));
      EXPECT_EQ(Titles(P("p1.ddd")), newTitles);
    }
  }
}

TEST_F(MergeCrash, WordMergeKilledAtAnyStepLeavesItsInputsWhole) {
  std::set<StepSite> walked;
  for (StepSite step : STEP_sites("mrg.merge")) {
    SCOPED_TRACE(STEP_name(step));
    walked.insert(step);
    Fresh();
    auto merge = [&] {
      std::string p1 = P("p1"), p2 = P("p2"), out = P("o.did");
      const char* in[] = {p1.c_str(), p2.c_str()};
      VDB* db = nullptr;
      if (VDB_open_create(gsv, &db, out.c_str(), 0, VDB_OPEN_RW, P("style.did").c_str()) < 0)
        return -2;
      VDB_close(gsv, db, 4);
      MrgArgs m{};
      m.output = out.c_str();
      m.inputs = in;
      m.input_count = 2;
      m.input_ext = "did";
      return MRG_driver(gsv, &m);
    };
    int rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(step);
      return merge() == 0 ? 0 : 1;
    });
    ASSERT_EQ(rc, 1000 + SIGKILL);
    EXPECT_TRUE(SameIndex(P("p1.did"), mrgtest::PartA()));
    EXPECT_TRUE(SameIndex(P("p2.did"), mrgtest::PartB()));
    ASSERT_EQ(merge(), 0) << Msgs();
    EXPECT_TRUE(SameIndex(P("o.did"), Join(mrgtest::PartA(), mrgtest::PartB())));
  }
  zeltest::ExpectWalksAll("mrg.merge", walked);
}

}  // namespace
