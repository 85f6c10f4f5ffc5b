// Crash safety with real process deaths: a process killed (SIGKILL) while
// it holds a retained batch, at any step of its commit, right after
// committing one, or at any step of the optimiser leaves a database that a
// new process opens in either its old or its new complete state; the
// optimiser then runs again cleanly.
#include "tests/engine/engine_e2e.h"

#include <algorithm>
#include <optional>
#include <set>

#include "engine/storage/vjournal.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"

namespace {

using namespace e2e;

constexpr long kOld = 400, kNew = 900;

// The child's part: opens the database, retains, rewrites every record
// with tag 'n' and appends up to kNew; with `commit` the batch is
// committed first. Then the process dies without closing anything.
int RetainAndDie(const std::string &path, bool commit) {
  Kernel k;
  VDB *db = nullptr;
  if (k.rc != 0 || VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW) != 0) return ChildResult("open\n" + k.Text());
  if (VDB_begin_retain(k.gsv, db) != 0) return ChildResult("retain\n" + k.Text());
  std::string err = WriteRecords(k.gsv, db, 0, kNew, 'n');
  if (err.empty() && commit && VDB_release_retain(k.gsv, db, 1) != 0) err = "commit\n" + k.Text();
  if (!err.empty()) return ChildResult(err);
  raise(SIGKILL);
  return 3;
}

// Killed while retaining: the old state; killed right after a commit: the
// new one. Either way another process finds the same.
TEST(EngineCrash, KilledWhileRetainingOrAfterACommit) {
  const struct {
    const char *what;
    bool commit;
    long records;
    char tag;
  } kCases[] = {
      {"killed while retaining leaves the old state", false, kOld, 'a'},
      {"killed after a commit keeps the new state", true, kNew, 'n'},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    WriteClass(s);
    const std::string path = s.P("r.ddd");
    Kernel k;
    ASSERT_EQ(MakeDatabase(k.gsv, path, kOld), "") << k.Text();
    EXPECT_EQ(RunChild([&] { return RetainAndDie(path, c.commit); }), 1000 + SIGKILL);
    EXPECT_EQ(CheckDatabase(k.gsv, path, c.records, c.tag), "") << k.Text();
    EXPECT_EQ(RunChild([&] {
                Kernel other;
                return ChildResult(CheckDatabase(other.gsv, path, c.records, c.tag));
              }),
              0);
  }
}

// The child's part: a retained batch (every record rewritten with tag 'n',
// appended up to kNew) whose commit is killed at `site` (none: it ends).
int CommitAndDieAt(const std::string& path, std::optional<StepSite> site) {
  Kernel k;
  VDB* db = nullptr;
  if (k.rc != 0 || VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW) != 0)
    return ChildResult("open\n" + k.Text());
  if (VDB_begin_retain(k.gsv, db) != 0) return ChildResult("retain\n" + k.Text());
  std::string err = WriteRecords(k.gsv, db, 0, kNew, 'n');
  if (!err.empty()) return ChildResult(err);
  if (site) zeltest::DieAtStep(*site);
  if (VDB_release_retain(k.gsv, db, 1) != 0) return ChildResult("commit\n" + k.Text());
  return 0;
}

// Killed at any step of a commit before its journal is gone: the next open
// (in this process or another) rolls the journal back and finds the old
// records; the journal is gone then, and a later commit succeeds. A
// journal torn by the kill (cut short) is dropped.
TEST(EngineCrash, CommitKilledAtAnyStepLeavesTheOldRecords) {
  Scratch s;
  WriteClass(s);
  Kernel k;
  std::set<StepSite> walked;
  int n = 0;
  for (StepSite step : STEP_sites("vdb.commit")) {
    walked.insert(step);
    n++;
    for (bool separate : {false, true}) {
      for (bool torn : {false, true}) {
        // only a journal not yet synced can be torn
        if (torn && step != StepSite::VDB_COMMIT_JOURNAL_WRITTEN) continue;
        SCOPED_TRACE(std::string(STEP_name(step)) + (separate ? " with separate data files" : "") +
                     (torn ? ", journal torn" : ""));
        const std::string path =
            s.P("c" + std::to_string(n) + (separate ? "s" : "") + (torn ? "t" : "") + ".ddd");
        const std::string journal = VJ_journal_name(path.c_str());
        ASSERT_EQ(MakeDatabase(k.gsv, path, kOld, separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "")
            << k.Text();
        EXPECT_EQ(RunChild([&] { return CommitAndDieAt(path, step); }), 1000 + SIGKILL);
        ASSERT_TRUE(std::filesystem::exists(journal));
        if (torn) std::filesystem::resize_file(journal, std::filesystem::file_size(journal) / 2);
        EXPECT_EQ(RunChild([&] {
                    Kernel other;
                    return ChildResult(CheckDatabase(other.gsv, path, kOld));
                  }),
                  0);
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(CheckDatabase(k.gsv, path, kOld), "") << k.Text();
        EXPECT_EQ(RunChild([&] { return CommitAndDieAt(path, std::nullopt); }), 0);
        EXPECT_EQ(CheckDatabase(k.gsv, path, kNew, 'n'), "") << k.Text();
        EXPECT_FALSE(std::filesystem::exists(journal));
      }
    }
  }
  zeltest::ExpectWalksAll("vdb.commit", walked);
}

// An opener that finds a journal it cannot roll back (here: the journal
// does not open) refuses the database with a message instead of reading a
// torn state; the next opener that can rolls it back.
TEST(EngineCrash, AJournalThatCannotBeRolledBackRefusesTheOpen) {
  Scratch s;
  WriteClass(s);
  Kernel k;
  const std::string path = s.P("n.ddd");
  ASSERT_EQ(MakeDatabase(k.gsv, path, kOld), "") << k.Text();
  EXPECT_EQ(RunChild([&] { return CommitAndDieAt(path, StepSite::VDB_COMMIT_HALF_WRITTEN); }),
            1000 + SIGKILL);
  {
    zeltest::FaultFs fs(s.dir);
    fs.FailNth(zeltest::FaultFs::kOpen, 1);
    Kernel other;
    VDB *db = nullptr;
    EXPECT_NE(VDB_open(other.gsv, &db, path.c_str(), 0), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(other.Saw(MN_VDB_ROLLBACK)) << other.Text();
  }
  EXPECT_TRUE(std::filesystem::exists(VJ_journal_name(path.c_str())));
  EXPECT_EQ(CheckDatabase(k.gsv, path, kOld), "") << k.Text();
}

// A commit that fails part-way (an I/O error at a step) is reported, undone
// at once, and leaves the old records to this open and to others.
TEST(EngineCrash, CommitFailingAtAnyStepIsUndone) {
  Scratch s;
  WriteClass(s);
  int n = 0;
  for (StepSite step : STEP_sites("vdb.commit")) {
    SCOPED_TRACE(STEP_name(step));
    const std::string path = s.P("f" + std::to_string(++n) + ".ddd");
    Kernel k;
    ASSERT_EQ(MakeDatabase(k.gsv, path, kOld), "") << k.Text();
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW), 0) << k.Text();
    ASSERT_EQ(VDB_begin_retain(k.gsv, db), 0) << k.Text();
    ASSERT_EQ(WriteRecords(k.gsv, db, 0, kNew, 'n'), "");
    {
      zeltest::StepStop stop(step);
      EXPECT_LT(VDB_release_retain(k.gsv, db, 1), 0);
      EXPECT_EQ(stop.hits(), 1);
    }
    EXPECT_TRUE(k.Saw(MN_VDB_JOURNAL)) << k.Text();
    EXPECT_FALSE(std::filesystem::exists(VJ_journal_name(path.c_str())));
    EXPECT_EQ(VDBN_num_entries(k.gsv, db, "u1"), kOld);
    EXPECT_EQ(CheckRecords(k.gsv, db, 0, kOld), "");
    EXPECT_EQ(VDB_destroy(k.gsv, db), 0) << k.Text();
    EXPECT_EQ(CheckDatabase(k.gsv, path, kOld), "") << k.Text();
  }
}

TEST(EngineCrash, OptimiserKilledAtAnyStepLeavesOneCompleteDatabase) {
  Scratch s;
  WriteClass(s);
  Kernel k;
  int n = 0;
  for (StepSite step : STEP_sites("vdb.optimize")) {
    n++;
    for (bool separate : {false, true}) {
      SCOPED_TRACE(std::string(STEP_name(step)) + (separate ? " with separate data files" : ""));
      const std::string path = s.P("o" + std::to_string(n) + (separate ? "s" : "") + ".ddd");
      ASSERT_EQ(MakeDatabase(k.gsv, path, kOld, separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "") << k.Text();
      int rc = RunChild([&] {
        Kernel c;
        zeltest::DieAtStep(step);
        return VdbOptimize(c.gsv, path.c_str(), nullptr) == 0 ? 0 : 1;
      });
      // Copies of data files kept beside the database, which this class
      // has none of, are not made.
      if (step == StepSite::VDB_OPTIMIZE_COPIED || step == StepSite::VDB_OPTIMIZE_COPY_RENAMED)
        EXPECT_EQ(rc, 0);
      else EXPECT_EQ(rc, 1000 + SIGKILL);
      EXPECT_EQ(CheckDatabase(k.gsv, path, kOld), "") << k.Text();
      // A new process optimises what is there and finds it all again.
      EXPECT_EQ(RunChild([&] {
                  Kernel c;
                  if (VdbOptimize(c.gsv, path.c_str(), nullptr) != 0) return ChildResult("optimise\n" + c.Text());
                  return ChildResult(CheckDatabase(c.gsv, path, kOld));
                }),
                0);
    }
  }
  // Leftovers of the killed runs are temporary files only; every database
  // opens.
  for (auto &e : std::filesystem::directory_iterator(s.dir)) {
    std::string n = e.path().filename().string();
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ddd") {
      EXPECT_EQ(CheckDatabase(k.gsv, e.path().string(), kOld), "") << n;
    }
  }
}

}  // namespace
