// The crash points: every site has a name of its own, and every site is
// walked by a crash table. Each table checks that it walks all the sites
// of its operation (zeltest::ExpectWalksAll, or by walking STEP_sites of
// its prefix); the list below says which table walks which operation, so
// that a site added without a table fails here.
#include "engine/base/kernel/step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

const struct {
  const char* prefix;
  const char* table;
} kWalked[] = {
    {"pref.dump", "PrefTest.CrashDuringDumpLeavesOldOrNewFile"},
    {"vdb.commit", "EngineCrash.CommitKilledAtAnyStepLeavesTheOldRecords"},
    {"vdb.optimize", "VdbMaint.ACrashAtAnyStepLeavesOneCompleteDatabase"},
    {"fwi", "Fwi.KilledAtAnyStepLeavesNoHalfIndex"},
    {"fw", "FwCrash.KilledAtAnyWriteStepLeavesTheOldOrTheNewIndex"},
    {"dfld.export", "DfldTest.ExportKilledBeforeItsRenameLeavesTheOldFile"},
    {"mrg.merge", "MergeCrash.WordMergeKilledAtAnyStepLeavesItsInputsWhole"},
    {"pmrg.merge", "MergeCrash.PartitionMergeKilledAtAnyStepLosesNothing"},
    {"prti.write", "PrtiCrash.KilledAtAnyStepLeavesTheOldOrTheNewDescriptor"},
    {"xid", "Xid.AnIndexCutShortByAKillIsRebuiltNotMerged"},
    {"crd.otl", "OtlTest.KilledWhileReplacingAFileLeavesTheOldOrTheNewOutline"},
    {"zel.create", "CollectionCrash.CreateKilledAtAnyStepCanBeRepeated"},
    {"zel.about", "CollectionCrash.AboutInstallKilledAtAnyStepKeepsOneWholeFile"},
    {"zel.backup", "AdminCrash.BackupKilledAtAnyStepLeavesSourceWholeAndCopyMarked"},
    {"zel.purge", "AdminCrash.PurgeKilledAtAnyStepLeavesAllOrNoDocuments"},
    {"zel.otl", "KbCrash.ImportKilledAtAnyStepLeavesTheSetWhole"},
    {"zel.docwrite", "Collection.DocWriteKilledAtEachStep"},
    {"zel.prep", "Maint.KilledBuildMergeAndOptimiseLeaveTheCommittedState"},
    {"zel.trn", "WorkEndToEnd.AWorkerKilledAtAnyStepLosesNothingAndDoublesNothing"},
    {"vsvc.start", "VSvcFaults.StartKilledAtEachStepLeavesNoTornFileAndTheNextStartWorks"},
};

TEST(StepSites, EachHasOneNameOfAreaOperationAndStep) {
  std::set<std::string> seen;
  for (StepSite s : STEP_sites()) {
    std::string name = STEP_name(s);
    SCOPED_TRACE(name);
    EXPECT_TRUE(seen.insert(name).second) << "named twice";
    EXPECT_GE(std::count(name.begin(), name.end(), '.'), 2);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz.-"), std::string::npos);
    StepSite found{};
    ASSERT_TRUE(STEP_find(name, &found));
    EXPECT_EQ(found, s);
    EXPECT_NE(std::string(STEP_what(s)), "");
  }
  EXPECT_FALSE(STEP_find("vdb.commit", nullptr)) << "an operation is not a site";
}

TEST(StepSites, EverySiteIsWalkedByOneCrashTable) {
  for (StepSite s : STEP_sites()) {
    int tables = 0;
    for (const auto& w : kWalked) tables += STEP_under(s, w.prefix) ? 1 : 0;
    EXPECT_EQ(tables, 1) << STEP_name(s) << " is walked by " << tables << " crash tables";
  }
  for (const auto& w : kWalked)
    EXPECT_FALSE(STEP_sites(w.prefix).empty()) << w.table << " walks no site under " << w.prefix;
}

}  // namespace
