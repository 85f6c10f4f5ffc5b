// Partition descriptors against real process deaths: a PRTI run killed
// (SIGKILL) at any of its commit steps leaves either no descriptor (create
// mode) or the old one (update mode), or the complete new one; a later run
// then succeeds and gives the same ids as an undisturbed run.
#include <csignal>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/index/tests/index_test.h"
#include "tests/support/steps.h"

namespace fs = std::filesystem;

namespace {

class PrtiCrash : public ztest::IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    mkdir(P("parts").c_str(), 0777);
  }
  int Run(int create, const char* add) {
    const char* list[] = {add, nullptr};
    std::string base = P("parts");
    PrtiArgs a{};
    a.pdd = base.c_str();
    a.add_list = list;
    a.create = create;
    return PRTI_driver(gsv, &a);
  }
  // The listed paths, or "<none>" when the descriptor is missing.
  std::string Listed() {
    if (!fs::exists(P("parts.pdd"))) return "<none>";
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, P("parts.pdd").c_str(), 0) < 0) return "<broken>";
    std::string s;
    for (long i = 0; i < VDBN_num_entries(gsv, db, "_PDD_PARTPATH"); i++)
      s += ReadText(db, "_PDD_PARTPATH", i) + ";";
    VDB_close(gsv, db, 0);
    return s;
  }
  long FirstId(const std::string& part) {
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, P(part + ".ddd").c_str(), 0) < 0) return -1;
    long id = ReadInt(db, "_DOCID", 0);
    VDB_close(gsv, db, 0);
    return id;
  }
};

TEST_F(PrtiCrash, KilledAtAnyStepLeavesTheOldOrTheNewDescriptor) {
  // `step` counts the sites in the order a run reaches them.
  const std::vector<StepSite> sites = STEP_sites("prti.write");
  ASSERT_EQ(sites.size(), 5u);
  for (int step = 1; step <= 5; step++) {
    SCOPED_TRACE(STEP_name(sites[size_t(step - 1)]));
    fs::remove_all(P("parts"));
    fs::remove(P("parts.pdd"));
    mkdir(P("parts").c_str(), 0777);
    MakeDdd("parts/p1", 3);
    MakeDdd("parts/p2", 2);

    // Create mode, killed: no descriptor or the whole one.
    int rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(sites[size_t(step - 1)]);
      return Run(PRTI_CREATE, "parts/p1") == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    std::string after = Listed();
    EXPECT_TRUE(after == (step < 5 ? "<none>" : "parts/p1;")) << after;
    if (step < 5) {
      EXPECT_EQ(FirstId("parts/p1"), step < 4 ? 0 : 1);
      ASSERT_EQ(Run(PRTI_CREATE, "parts/p1"), 0) << Msgs();
    }
    EXPECT_EQ(Listed(), "parts/p1;");
    EXPECT_EQ(FirstId("parts/p1"), 1);

    // Update mode, killed: the old descriptor or the whole new one.
    rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(sites[size_t(step - 1)]);
      return Run(PRTI_UPDATE, "parts/p2") == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, step == 1 ? 0 : 1000 + SIGKILL);  // no create step
    after = Listed();
    if (after == "parts/p1;") {
      ASSERT_EQ(Run(PRTI_UPDATE, "parts/p2"), 0) << Msgs();
    }
    EXPECT_EQ(Listed(), "parts/p1;parts/p2;");
    EXPECT_EQ(FirstId("parts/p2"), 4);
  }
}

}  // namespace
