// Collection services over a collection record standing alone: merge
// planning, touching descriptor revisions across the wrap, unique
// temporary files, the disk and permission checks, lock dispatch and the
// system log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelcoll.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/io.h"
#include "engine/base/kernel/msg.h"
#include "tests/support/faultfs.h"

namespace fs = std::filesystem;
using colltest::FakeColl;

namespace {

// A fake collection with the built-in modes.
struct Coll : FakeColl {
  // The lookup of the default mode needs the built-in modes registered first, so these two calls
  // keep this order. The tests then change single settings through coll.mode before the call they
  // check.
  Coll() {
    ZelIdxInitBuiltinModes(&coll);
    ZelIdxFindMode(&coll, kZelModeDefault, &coll.mode, 0);
  }
  // Runs before the FakeColl base is destroyed, so coll is still whole when its modes are freed.
  ~Coll() { ZelIdxFreeModes(&coll); }
};

// A partition list of the given counts (numbers 1..n, consecutive ids).
struct List {
  // The next pointers and the result of head() point into this vector, so it must not grow after
  // construction, and a copied List would still be linked to the parts of the original.
  std::vector<ZelPddPart> parts;
  // no_merge holds zero-based positions while partition numbers start at 1, so {1} marks partition
  // 2.
  explicit List(const std::vector<int>& counts, const std::vector<int>& no_merge = {}) {
    parts.resize(counts.size());
    uint32_t first = 1;
    for (size_t i = 0; i < counts.size(); i++) {
      parts[i] = ZelPddPart{};
      parts[i].number = uint32_t(i + 1);
      parts[i].first = first;
      parts[i].count = uint16_t(counts[i]);
      first += uint32_t(counts[i]);
      // The last partition keeps its null next, which ends the list.
      if (i + 1 < counts.size()) parts[i].next = &parts[i + 1];
    }
    for (int n : no_merge) parts[size_t(n)].no_merge = 1;
  }
  const ZelPddPart* head() const { return parts.empty() ? nullptr : &parts[0]; }
  std::vector<const ZelPddPart*> all() const {
    std::vector<const ZelPddPart*> v;
    for (const ZelPddPart& p : parts) v.push_back(&p);
    return v;
  }
};

// Runs the planner and hands back partition numbers instead of pointers, so the result stays valid
// after a temporary List is gone. The document total is passed on only when the caller asks for
// it.
std::vector<uint32_t> Plan(const List& l, const PolicyMode& m, long* docs = nullptr) {
  std::vector<const ZelPddPart*> chosen;
  long sum = 0;
  ZelPddPlan(l.head(), &m, &chosen, &sum);
  if (docs) *docs = sum;
  std::vector<uint32_t> out;
  for (const ZelPddPart* p : chosen) out.push_back(p->number);
  return out;
}

PolicyMode Mode(uint16_t maxdocs, uint16_t mindocs, uint16_t goalparts, uint16_t maxparts,
                uint16_t minparts, bool fully) {
  PolicyMode m{};
  m.maxdocs = maxdocs;
  m.merge_mindocs = mindocs;
  m.goalparts = goalparts;
  m.maxparts = maxparts;
  m.minparts = minparts;
  m.merge_fully = fully ? 1 : 0;
  return m;
}

TEST(MergePlan, RunsSkipLargePartitions) {
  List l({10, 10, 65530});
  std::vector<std::pair<size_t, size_t>> runs;
  // 65530 documents exceed the limit of 65520, so only positions 0 and 1 form a run. As the run
  // starts at 0, the 2 reads the same as a length or as an end position.
  zelPddRuns(l.all(), 65520, &runs);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::pair<size_t, size_t>{0, 2}));
  EXPECT_EQ(Plan(l, Mode(65520, 0, 2, 64, 2, false)), (std::vector<uint32_t>{1, 2}));
}

// In numbers: with partition 2 of three barred, 1 and 3 stand alone and nothing merges, while a
// fourth gives 3 a neighbour. 5+5 only equals merge_mindocs 10 but 5+6 exceeds it. 600+600 passes
// maxdocs 1000, so the plan takes 600+300 instead. 900+900 passes it too and leaves two single
// partitions.
TEST(MergePlan, Table) {
  const struct {
    const char* what;
    std::vector<int> counts;
    std::vector<int> no_merge;
    PolicyMode mode;
    std::vector<uint32_t> chosen;
  } kCases[] = {
      {"maxparts 2 over five small partitions merges two", {5, 5, 5, 5, 5}, {},
       Mode(1000, 0, 2, 2, 2, false), {1, 2}},
      {"a do-not-merge partition ends a candidate", {5, 5, 5}, {1},
       Mode(1000, 0, 2, 64, 2, true), {}},
      {"a do-not-merge partition leaves the rest of its run", {5, 5, 5, 5}, {1},
       Mode(1000, 0, 2, 64, 2, true), {3, 4}},
      {"below merge_mindocs nothing is merged", {5, 5}, {}, Mode(1000, 10, 2, 64, 2, true), {}},
      {"the sum must exceed merge_mindocs", {5, 6}, {}, Mode(1000, 10, 2, 64, 2, true), {1, 2}},
      {"a run stops before maxdocs", {600, 600, 300}, {}, Mode(1000, 0, 2, 64, 2, true), {2, 3}},
      {"a single partition is no run", {900, 900}, {}, Mode(1000, 0, 2, 64, 2, true), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    List l(c.counts, c.no_merge);
    EXPECT_EQ(Plan(l, c.mode), c.chosen);
  }
}

// The goal rule skips a candidate whose largest (scaled) count is 65 or
// more when the sum is within a factor of four of it: scaled hi 64
// (unscaled 259) is scored, scaled hi 65 (unscaled 1025 and more keep
// their size) is not.
TEST(MergePlan, GoalRuleSkipBound) {
  PolicyMode m = Mode(65520, 0, 2, 2, 50, false);
  // 259 scales to 64 by whole division by four, the largest value that is still scored.
  EXPECT_EQ(Plan(List({259, 1}), m), (std::vector<uint32_t>{1, 2}));
  // The sum 2001 is below 4 * 2000, so the candidate is skipped, as is 3500 on the next line.
  EXPECT_EQ(Plan(List({2000, 1}), m), (std::vector<uint32_t>{}));
  EXPECT_EQ(Plan(List({2000, 1500}), m), (std::vector<uint32_t>{}));
  // Four equal partitions sum to 8000, exactly four times the largest, and the candidate is
  // chosen: the skip applies only below that factor.
  EXPECT_EQ(Plan(List({2000, 2000, 2000, 2000}), Mode(65520, 0, 4, 4, 50, false)),
            (std::vector<uint32_t>{1, 2, 3, 4}));
}

// A merge whose documents table, word index or postings would not fit one
// file is not planned: the candidate stops before the partition that would
// take a sum past 3/4 of a packed file (64 MB) or of a plain file (2 GB).
TEST(MergePlan, CandidatesStayWithinWhatOneFileHolds) {
  // The limits come to 48 MB for a packed file and 1.5 GB for a plain one. Word indexes of 20+20
  // MB fit but 60 MB do not, 30+30 MB of documents tables are already too much, and so are two
  // postings files of 1 GB. Postings of 3 * 100 MB pass, so they are held to the plain limit.
  const int64_t MB = 1 << 20, GB = int64_t(1) << 30;
  const struct {
    const char* what;
    int64_t ddd, did, fwd;  // of each of the three partitions
    std::vector<uint32_t> chosen;
  } kCases[] = {
      {"small files merge whole", 1 * MB, 5 * MB, 100 * MB, {1, 2, 3}},
      {"word indexes of 20 MB: two of them", 1 * MB, 20 * MB, 100 * MB, {1, 2}},
      {"documents tables of 30 MB: none", 30 * MB, 1 * MB, 100 * MB, {}},
      {"postings of 1 GB: none", 1 * MB, 1 * MB, GB, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Thirty documents in all are far below maxdocs 1000, which leaves the byte sizes to decide.
    List l({10, 10, 10});
    for (ZelPddPart& p : l.parts) {
      p.ddd_bytes = c.ddd;
      p.did_bytes = c.did;
      p.fwd_bytes = c.fwd;
    }
    EXPECT_EQ(Plan(l, Mode(1000, 0, 2, 64, 2, true)), c.chosen);
  }
}

// All 60 partitions fit one candidate: 60 is within maxparts 64 and 60000 documents are within
// maxdocs 65520. The total is beyond what a signed 16-bit value can hold.
TEST(MergePlan, MinimumRuleDoesNotOverflowWithManyPartitions) {
  std::vector<int> counts(60, 1000);
  List l(counts);
  long docs = 0;
  std::vector<uint32_t> chosen = Plan(l, Mode(65520, 0, 2, 64, 2, true), &docs);
  EXPECT_EQ(chosen.size(), 60u);
  EXPECT_EQ(docs, 60000);
}

void Touch(const std::string& p, time_t when) {
  // The temporary stream closes at the end of this statement, so its write cannot replace the time
  // set below.
  std::ofstream(p) << "x";
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ::utimes(p.c_str(), tv);
}

TEST(PddTouch, KeepsTheRevisionWindowAcrossTheWrap) {
  Coll f;
  fs::create_directory(f.dir.P("pdd"));
  const time_t kOld = 1000000;
  for (const char* n : {"00000001", "00000002", "00000003", "00000004", "99999997", "99999998",
                        "99999999"})
    Touch(f.dir.P("pdd/") + n + ".pdd", kOld);
  // Five revisions counted back from 3 are 3, 2, 1, 99999999 and 99999998; zero is not counted.
  // 99999997 is one too old, and 4 lies ahead of the current revision.
  f.coll.revision = 3;
  f.coll.mode->keep_revisions = 5;
  ASSERT_EQ(ZelPddTouchPdds(&f.coll), 0);
  auto touched = [&](const char* n) {
    struct stat st;
    ::stat((f.dir.P("pdd/") + n + ".pdd").c_str(), &st);
    return st.st_mtime != kOld;
  };
  for (const char* n : {"00000001", "00000002", "00000003", "99999998", "99999999"})
    EXPECT_TRUE(touched(n)) << n;
  for (const char* n : {"00000004", "99999997"}) EXPECT_FALSE(touched(n)) << n;
}

TEST(CollUtl, UniqueFilesAreExclusiveAndRetriesAreBounded) {
  Coll f;
  char a[256], b[256];
  ASSERT_EQ(ZelUtlUniqueFilename(&f.coll, a, f.path.c_str(), "abt"), 0);
  ASSERT_EQ(ZelUtlUniqueFilename(&f.coll, b, f.path.c_str(), "abt"), 0);
  EXPECT_STRNE(a, b);
  std::string name = fs::path(a).filename().string();
  // Eight characters, the first a t, and the four of ".abt".
  ASSERT_EQ(name.size(), 12u);
  EXPECT_EQ(name[0], 't');
  EXPECT_EQ(name.substr(8), ".abt");
  EXPECT_TRUE(fs::exists(a));
  // With no attempts allowed the call fails even though free names remain, and it logs the reason.
  f.coll.mode->general_retry_count = 0;
  EXPECT_EQ(ZelUtlUniqueFilename(&f.coll, a, f.path.c_str(), "abt"), MSG_FAIL);
  EXPECT_TRUE(f.k.log.Saw(MN_ZEL_UNIQUE_FILE));
}

TEST(CollUtl, DiskSpaceAndPermissions) {
  Coll f;
  f.coll.mode->min_disk_free = 0;
  EXPECT_EQ(ZelUtlCheckDiskSpace(&f.coll), 0);
  // The test counts on the disk having less free space than this largest signed 32-bit setting
  // asks for.
  f.coll.mode->min_disk_free = 0x7FFFFFFF;
  EXPECT_EQ(ZelUtlCheckDiskSpace(&f.coll), MSG_FAIL);
  EXPECT_TRUE(f.k.log.Saw(MN_ZEL_DISK_SPACE));
  for (const char* d : {"pdd", "parts", "work", "temp", "morgue", "trans", "style"})
    fs::create_directory(f.dir.P(d));
  EXPECT_EQ(ZelUtlCheckPermissions(&f.coll), 0);  // no sysinfo.log: no failure
  std::ofstream(f.dir.P("sysinfo.log")) << "\n\n";
  ::chmod(f.dir.P("sysinfo.log").c_str(), 0444);
  // Root may write to a read-only file, so the failure can be expected only from an ordinary user.
  if (::geteuid() != 0) {
    EXPECT_EQ(ZelUtlCheckPermissions(&f.coll), MSG_FAIL);
    EXPECT_TRUE(f.k.log.Saw(MN_ZEL_PERMISSION));
  }
}

TEST(CollLock, DisabledLockingAnswersOnlyTheTestWithFailure) {
  Coll f;
  std::string lck = f.dir.P("collectn.lck");
  f.coll.mode->disable_locking = 1;
  // The test operation answers with failure below, so it is none of these five numbers.
  for (int op : {1, 2, 3, 4, 5}) EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, op), 0) << op;
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_TEST), MSG_FAIL);
  // The create operation reported success too, yet nothing reached the disk.
  EXPECT_FALSE(fs::exists(lck));
  f.coll.mode->disable_locking = 0;
  // From here each step relies on the state left by the one before: the lock file must be created
  // before it is set, and while it is set a delete is refused until the reset.
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_EXISTS), MSG_FAIL);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_CREATE), 0);
  EXPECT_EQ(fs::file_size(lck), 2u);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_SET), 0);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_TEST), 0);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_DELETE), MSG_FAIL);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_RESET), 0);
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, ZEL_LOCK_DELETE), 0);
  EXPECT_FALSE(fs::exists(lck));
  // An operation number the dispatcher does not know is a failure.
  EXPECT_EQ(ZelLockCallCB(&f.coll, lck.c_str(), 0, 9), MSG_FAIL);
}

TEST(CollSysLog, OneLinePerOpeningAndTrimmingAtTheMaximum) {
  Coll f;
  f.coll.kind = ZEL_KIND_DIR;
  ASSERT_EQ(ZelSysLogPuts(&f.coll, "msg", 7, "first"), 0);
  // The second message is dropped but the call still returns 0, so a caller cannot tell from the
  // result whether its line was written.
  ASSERT_EQ(ZelSysLogPuts(&f.coll, "msg", 8, "second"), 0);
  std::ifstream in(f.dir.P("sysinfo.log"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("msg(7): first\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("second"), std::string::npos);
  // Trimming: one byte below the maximum stays, the maximum is trimmed.
  f.coll.mode->max_log_size = 1;
  f.coll.mode->min_log_size = 0;
  std::string log = f.dir.P("sysinfo.log");
  // Resizing sets the exact length whatever the log holds. A max_log_size of 1 stands for 1024
  // bytes, so 1023 is the last size left alone.
  fs::resize_file(log, 1023);
  EXPECT_EQ(ZelSysLogClnUp(&f.engine, &f.coll), 0);
  EXPECT_EQ(fs::file_size(log), 1023u);
  fs::resize_file(log, 1024);
  EXPECT_EQ(ZelSysLogClnUp(&f.engine, &f.coll), 0);
  EXPECT_LT(fs::file_size(log), 1024u);
}

// Trimming a log under a failing disk, each call of each kind failing in
// turn (a read too): a trim that reports success leaves the whole lines of
// the last kilobyte, and one that fails leaves the last line in the log or
// in the files it was moving (and says so).
TEST(CollSysLog, TrimmingUnderAFailingDiskLosesNoKeptLine) {
  using zeltest::FaultFs;
  std::string text;
  for (int i = 0; i < 200; i++) text += "line " + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i) + "\n";
  const std::string kept = text.substr(text.size() - 1020);  // the whole lines of the last 1024 bytes
  long calls[FaultFs::kKinds] = {};
  {
    Coll f;
    f.coll.mode->max_log_size = f.coll.mode->min_log_size = 1;
    std::ofstream(f.dir.P("sysinfo.log")) << text;
    // Created after the log is written, so the calls of the setup are not counted. In this scope
    // the name hides the filesystem alias.
    FaultFs fs(f.dir.path());
    ASSERT_EQ(ZelSysLogClnUp(&f.engine, &f.coll), 0);
    // This undisturbed trim tells how many calls of each kind there are to fail below. The counts
    // are taken before the log is read back, which keeps that read out of them.
    for (int k = 0; k < FaultFs::kKinds; k++) calls[k] = fs.Calls(FaultFs::Kind(k));
    std::ifstream in(f.dir.P("sysinfo.log"));
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
  }
  // A file that is missing reads as an empty string, so the names a failed trim did not leave
  // behind can be probed as well.
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (FaultFs::Kind kind : {FaultFs::kRead, FaultFs::kCreate, FaultFs::kWrite, FaultFs::kShort,
                             FaultFs::kRename, FaultFs::kClose}) {
    for (long n = 1; n <= calls[kind]; n++) {
      SCOPED_TRACE(std::string(FaultFs::KindName(kind)) + " " + std::to_string(n) + " fails");
      // A new collection for every fault, so no files left by one failed trim reach the next.
      Coll f;
      f.coll.mode->max_log_size = f.coll.mode->min_log_size = 1;
      const std::string log = f.dir.P("sysinfo.log");
      std::ofstream(log) << text;
      int rc;
      {
        // The inner scope ends the fault injection before the results are read, so the checks see
        // the real files.
        FaultFs fs(f.dir.path());
        fs.FailNth(kind, n);
        rc = ZelSysLogClnUp(&f.engine, &f.coll);
      }
      // A failed call need not fail the trim, but success is accepted only with the complete kept
      // text.
      if (rc == 0) {
        EXPECT_EQ(read(log), kept);
      } else {
        EXPECT_EQ(rc, MSG_FAIL);
        bool found = false;
        for (const char* ext : {"", ".old", ".new"})
          found = found || read(log + ext).find("line 0199\n") != std::string::npos;
        EXPECT_TRUE(found);
      }
    }
  }
}

}  // namespace
