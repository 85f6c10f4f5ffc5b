// Database maintenance: optimiser (with crashes injected at every step),
// revision names, renaming, ordered lists and field copies.
#include "engine/storage/tests/vdbtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "engine/base/files/io.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"

namespace {

const char *kDesc = R"($control: 1
descriptor:
{
  data-table: num
  {
    fixwidth: v 4 SIGNED-INTEGER
    varwidth: s sd
  }
  data-table: sep
  {
    packed: no
    fixwidth: w 2 UNSIGNED-INTEGER
  }
}
$$
)";

class VdbMaint : public VdbTest {
 protected:
  // A database of n records; with `separate` its varwidth data file is a
  // separate file that the optimiser takes in as a member.
  void Make(const char *name, long n, bool separate = false) {
    Write("zel10.opt", kDesc);
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, P(name).c_str(), 0, VDB_OPEN_RW | (separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "opt"),
              0)
        << Msgs();
    for (long r = 0; r < n; r++) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "v", r, r * 7 - 3), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, ("text " + std::to_string(r)).c_str()), 0);
      ASSERT_EQ(VDBN_write_integer(gsv, db, "w", r, r + 100), 0);
    }
    ASSERT_EQ(VDB_destroy(gsv, db), 0);
  }
  void Check(const std::string &path, long n) {
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, path.c_str(), 0), 0) << path << Msgs();
    ASSERT_EQ(VDBN_num_entries(gsv, db, "v"), n);
    for (long r = 0; r < n; r++) {
      long v = 0, w = 0;
      char b[32];
      ASSERT_EQ(VDBN_read_integer(gsv, db, "v", r, &v), 0);
      ASSERT_EQ(VDBN_read_integer(gsv, db, "w", r, &w), 0);
      ASSERT_EQ(VDBN_read_entry(gsv, db, "s", r, b, sizeof b), 0);
      ASSERT_EQ(v, r * 7 - 3);
      ASSERT_EQ(w, r + 100);
      ASSERT_EQ(std::string(b), "text " + std::to_string(r));
    }
    VDB_destroy(gsv, db);
  }
};

TEST_F(VdbMaint, OptimizeGivesAVersion3FileWithTheSameValues) {
  Make("o.ddd", 50);
  std::string before = Read(P("o.ddd"));
  EXPECT_EQ(Hex(before, 0, 4), "74576263");  // "tWbc"
  ASSERT_EQ(VdbOptimize(gsv, P("o.ddd").c_str(), nullptr), 0) << Msgs();
  std::string after = Read(P("o.ddd"));
  EXPECT_EQ(Hex(after, 0, 4), "14576265");
  EXPECT_TRUE(std::filesystem::exists(P("o.sep")));
  Check(P("o.ddd"), 50);
  // Nothing else is left in the directory.
  int files = 0;
  for (auto &e : std::filesystem::directory_iterator(dir)) files += e.path().filename().string()[0] != 'z';
  EXPECT_EQ(files, 2);
}

// A separate file the optimiser leaves as it is keeps its bytes where they
// are: the new database takes the same file (no copy), and no second name
// of it is left behind.
TEST_F(VdbMaint, OptimizeKeepsAnUnchangedSeparateFileInPlace) {
  Make("k.ddd", 40);
  struct stat before{}, after{};
  ASSERT_EQ(stat(P("k.sep").c_str(), &before), 0);
  ASSERT_EQ(VdbOptimize(gsv, P("k.ddd").c_str(), P("kt.tmp").c_str()), 0) << Msgs();
  ASSERT_EQ(stat(P("k.sep").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_FALSE(std::filesystem::exists(P("kt.sep")));
  Check(P("k.ddd"), 40);
}

// A stopped run can leave the temporary name of a separate file as a
// second name of a live file. The next run with that temporary name
// removes it rather than writing through it into the other database.
TEST_F(VdbMaint, ALeftoverAtTheTemporaryNameIsNotWrittenThrough) {
  Make("live.ddd", 30);
  Make("l.ddd", 12);
  std::string live = Read(P("live.sep"));
  ASSERT_EQ(link(P("live.sep").c_str(), P("lt.sep").c_str()), 0);
  ASSERT_EQ(VdbOptimize(gsv, P("l.ddd").c_str(), P("lt.tmp").c_str()), 0) << Msgs();
  EXPECT_EQ(Read(P("live.sep")), live);
  Check(P("live.ddd"), 30);
  Check(P("l.ddd"), 12);
}

TEST_F(VdbMaint, SeparateDataFilesBecomeMembers) {
  Make("s.ddd", 30, true);
  ASSERT_TRUE(std::filesystem::exists(P("s.sd")));
  Check(P("s.ddd"), 30);  // read either way
  ASSERT_EQ(VdbOptimize(gsv, P("s.ddd").c_str(), nullptr), 0) << Msgs();
  EXPECT_FALSE(std::filesystem::exists(P("s.sd")));
  EXPECT_TRUE(std::filesystem::exists(P("s.sep")));
  EXPECT_NE(Member(P("s.ddd"), "sd"), "<no member>");
  Check(P("s.ddd"), 30);
}

TEST_F(VdbMaint, ACrashAtAnyStepLeavesOneCompleteDatabase) {
  std::set<StepSite> walked;
  int n = 0;
  for (StepSite site : STEP_sites("vdb.optimize")) {
    for (bool separate : {false, true}) {  // the same steps with a data file to take in
      SCOPED_TRACE(std::string(STEP_name(site)) + (separate ? " separate" : ""));
      std::string name = "c" + std::to_string(++n) + ".ddd";
      Make(name.c_str(), 20, separate);
      zeltest::StepStop stop(site);
      VdbOptimize(gsv, P(name).c_str(), P("t" + std::to_string(n) + ".tmp").c_str());
      if (stop.hits()) walked.insert(site);
      Check(P(name), 20);
    }
  }
  zeltest::ExpectWalksAll("vdb.optimize", walked);
}

TEST_F(VdbMaint, RevisionNamesWrap) {
  std::string rd = P("rev");
  std::filesystem::create_directory(rd);
  auto touch = [&](const std::string &n) { Write("rev/" + n, "x"); };
  char name[IO_PATH_SIZE];
  int up = 9;
  EXPECT_EQ(UtlLastRev(gsv, rd.c_str(), "*.ext", &up), -3);
  EXPECT_EQ(UtlNextRev(gsv, rd.c_str(), "*.ext"), 0);
  touch("99999998.ext");
  touch("00000003.ext");
  EXPECT_EQ(UtlLastRev(gsv, rd.c_str(), "*.ext", &up), 3);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(UtlNextRev(gsv, rd.c_str(), "*.ext"), 4);
  ASSERT_EQ(UtlRevNextName(gsv, rd.c_str(), name, "*.ext", "ext"), 0);
  EXPECT_EQ(std::string(name), rd + "/00000004.ext");
  std::filesystem::remove(rd + "/00000003.ext");
  std::filesystem::remove(rd + "/99999998.ext");
  touch("99999999.ext");
  EXPECT_EQ(UtlNextRev(gsv, rd.c_str(), "*.ext"), 0);
  std::filesystem::remove(rd + "/99999999.ext");
  touch("00000042.EXT");
  EXPECT_EQ(UtlLastRev(gsv, rd.c_str(), "*.ext", &up), 42);
  EXPECT_EQ(up, 1);
  ASSERT_EQ(UtlRevLastName(gsv, rd.c_str(), name, "*.ext", "ext"), 0);
  EXPECT_EQ(std::string(name), rd + "/00000042.EXT");
  EXPECT_EQ(UtlRevNone(gsv, "00000042.ext"), 0);
  EXPECT_EQ(UtlRevNone(gsv, "0000004x.ext"), 1);
  EXPECT_EQ(UtlRevNone(gsv, "a.b"), 1);
  EXPECT_EQ(UtlLastRev(gsv, P("nodir").c_str(), "*.ext", &up), -4);
}

TEST_F(VdbMaint, RenameMovesEveryFile) {
  Make("a.ddd", 5);
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("a.ddd").c_str(), VDB_OPEN_RW), 0);
  ASSERT_EQ(VDB_rename(gsv, db, "b.ddd"), 0) << Msgs();
  EXPECT_FALSE(std::filesystem::exists(P("a.ddd")));
  EXPECT_FALSE(std::filesystem::exists(P("a.sep")));
  EXPECT_TRUE(std::filesystem::exists(P("b.sep")));
  Check(P("b.ddd"), 5);
}

// A rename stopped after each of its mutating calls, by a kill (the files
// stay as the kernel has them, links included) or by lost power (what was
// not synced goes, all of it or a random part): the database opens whole
// under exactly one of its two names, and a database made afterwards at
// the other name never writes through a file the whole one still uses.
TEST_F(VdbMaint, RenameStoppedAtAnyCallLeavesOneWholeDatabase) {
  namespace fs = std::filesystem;
  long steps = 0;
  for (const char *stop : {"killed", "power lost", "power lost partially"}) {
    bool power = stop[0] == 'p', partial = std::strlen(stop) > 10;
    for (long n = 0; n == 0 || n <= steps; n++) {
      SCOPED_TRACE(std::string(stop) + " after mutating call " + std::to_string(n) + " of " +
                   std::to_string(steps));
      for (const char *f : {"a.ddd", "a.sep", "a.sd", "b.ddd", "b.sep", "b.sd"}) {
        fs::remove(P(f));
      }
      Make("a.ddd", 5, true);
      ASSERT_TRUE(fs::exists(P("a.sep")) && fs::exists(P("a.sd")));
      {
        zeltest::FaultFs f(dir);
        f.CrashAfter(n);
        VDB *db = nullptr;
        int rc = VDB_open(gsv, &db, P("a.ddd").c_str(), VDB_OPEN_RW);  // stopped there too
        if (rc == 0) rc = VDB_rename(gsv, db, "b.ddd");
        if (n == 0) {
          ASSERT_EQ(rc, 0) << Msgs();
          steps = f.Mutations();
          continue;
        }
        if (partial)
          f.PartialPowerLoss(uint64_t(n));
        else if (power)
          f.PowerLoss();
      }
      bool atA = fs::exists(P("a.ddd")), atB = fs::exists(P("b.ddd"));
      ASSERT_NE(atA, atB);
      std::string whole = P(atA ? "a.ddd" : "b.ddd"), other = P(atA ? "b.ddd" : "a.ddd");
      Check(whole, 5);
      VDB *db = nullptr;
      ASSERT_EQ(VDB_open_create(gsv, &db, other.c_str(), 0, VDB_OPEN_RW | VDB_OPEN_SEPARATE, "opt"), 0) << Msgs();
      for (long r = 0; r < 5; r++) {
        ASSERT_EQ(VDBN_write_integer(gsv, db, "w", r, 9), 0);
        ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, "other"), 0);
      }
      ASSERT_EQ(VDB_destroy(gsv, db), 0);
      Check(whole, 5);
    }
  }
}

// The n-th link, rename or fsync of a rename fails: a failure is reported
// and leaves the database whole under its old name with nothing at the
// new one; a success has moved it whole.
TEST_F(VdbMaint, RenameFailingAtAnyCallIsReportedAndKeepsTheDatabase) {
  namespace fs = std::filesystem;
  for (zeltest::FaultFs::Kind kind : {zeltest::FaultFs::kRename, zeltest::FaultFs::kFsync}) {
    bool failed = true;
    for (long n = 1; failed; n++) {
      SCOPED_TRACE(std::string(zeltest::FaultFs::KindName(kind)) + " " + std::to_string(n) + " fails");
      for (const char *f : {"a.ddd", "a.sep", "a.sd", "b.ddd", "b.sep", "b.sd"}) {
        fs::remove(P(f));
      }
      Make("a.ddd", 5, true);
      msgs.clear();
      int rc;
      {
        zeltest::FaultFs f(dir);
        f.FailNth(kind, n);
        VDB *db = nullptr;
        ASSERT_EQ(VDB_open(gsv, &db, P("a.ddd").c_str(), VDB_OPEN_RW), 0) << Msgs();
        rc = VDB_rename(gsv, db, "b.ddd");
        failed = f.Failed();
      }
      if (rc < 0) {
        // Refused before the switch, or switched without knowing that it
        // is durable: whole under one name.
        EXPECT_TRUE(failed);
        EXPECT_FALSE(msgs.empty());
        bool atA = fs::exists(P("a.ddd"));
        ASSERT_NE(atA, fs::exists(P("b.ddd")));
        if (atA) {
          EXPECT_FALSE(fs::exists(P("b.sep")) || fs::exists(P("b.sd")));
        }
        Check(P(atA ? "a.ddd" : "b.ddd"), 5);
      } else {
        EXPECT_FALSE(fs::exists(P("a.ddd")));
        Check(P("b.ddd"), 5);
      }
    }
  }
}

// A whole-file copy sees what a cached open of the source has written and
// not yet committed; a missing source is reported and creates nothing.
TEST_F(VdbMaint, CopyOfAFileSeesCachedWrites) {
  std::string big(70000, 'a');
  Write("src.bin", big);
  VctHandle h = 0;
  ASSERT_EQ(VCT_open(gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, P("src.bin").c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
  ASSERT_EQ(VCT_write(gsv, h, 40000, 3, "xyz"), 3);
  ASSERT_EQ(VCT_copy(gsv, P("dst.bin").c_str(), P("src.bin").c_str()), 0) << Msgs();
  big.replace(40000, 3, "xyz");
  EXPECT_TRUE(Read(P("dst.bin")) == big);
  char back[4] = {0};
  ASSERT_EQ(VCT_read(gsv, h, 40000, 3, back), 3);  // the writer's changes stay
  EXPECT_STREQ(back, "xyz");
  ASSERT_EQ(VCT_close(gsv, h, VCT_SYNC_COMMIT), 0);
  EXPECT_TRUE(Read(P("src.bin")) == big);
  msgs.clear();
  EXPECT_LT(VCT_copy(gsv, P("dst2.bin").c_str(), P("none.bin").c_str()), 0);
  EXPECT_TRUE(Saw(MN_VCT_COPY)) << Msgs();
  EXPECT_FALSE(std::filesystem::exists(P("dst2.bin")));
}

TEST_F(VdbMaint, OrderedListsAndFieldCopy) {
  Write("zel10.ord", "$control: 1\ndescriptor:\n{\n  data-table: k\n  {\n    fixwidth: key 4 SIGNED-INTEGER\n  }\n"
                     "  data-table: o\n  {\n    fixwidth: ord 4 SIGNED-INTEGER\n  }\n  data-table: c\n  {\n"
                     "    fixwidth: cp 4 SIGNED-INTEGER\n  }\n}\n$$\n");
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("r.ddd").c_str(), 0, VDB_OPEN_RW, "ord"), 0) << Msgs();
  int key = VDBN_id(gsv, db, "key"), ord = VDBN_id(gsv, db, "ord");
  long keys[] = {50, 10, 40, 20};
  for (long r = 0; r < 4; r++) {
    ASSERT_EQ(VDBN_write_integer(gsv, db, "key", r, keys[r]), 0);
    uint8_t k[4];
    VDBu_ltod(keys[r], k, 4, VDB_SIGNED);
    ASSERT_EQ(VDB_reindex(gsv, db, ord, key, r, nullptr, k, 1), 0) << Msgs();
  }
  auto list = [&]() {
    std::vector<long> out;
    for (long p = 0; p < VDBF_num_entries(gsv, db, ord); p++) {
      long v;
      VDBF_read_integer(gsv, db, ord, p, &v);
      out.push_back(v);
    }
    return out;
  };
  EXPECT_EQ(list(), (std::vector<long>{1, 3, 2, 0}));
  long out = -1, rec = 2;
  ASSERT_EQ(VDB_mapindex(gsv, db, ord, key, nullptr, 1, &rec, &out), 0);
  EXPECT_EQ(out, 2);
  ASSERT_EQ(VDB_reindex(gsv, db, ord, key, 3, nullptr, nullptr, 0), 0);
  EXPECT_EQ(list(), (std::vector<long>{1, 2, 0, -1}));
  uint8_t k[4];
  VDBu_ltod(40, k, 4, VDB_SIGNED);
  ASSERT_EQ(VDB_mapindex(gsv, db, ord, key, nullptr, 2, k, &out), 0);
  EXPECT_EQ(out, 2);
  // Copy of a fixed-width column, then with a skip vector.
  ASSERT_EQ(VDBF_copy(gsv, db, VDBN_id(gsv, db, "cp"), 0, db, key, 0, 4, nullptr), 0);
  uint8_t skip[1] = {0x2};
  ASSERT_EQ(VDBF_copy(gsv, db, VDBN_id(gsv, db, "cp"), 4, db, key, 0, 4, skip), 0);
  std::vector<long> cp;
  for (long r = 0; r < VDBN_num_entries(gsv, db, "cp"); r++) {
    long v;
    VDBN_read_integer(gsv, db, "cp", r, &v);
    cp.push_back(v);
  }
  EXPECT_EQ(cp, (std::vector<long>{50, 10, 40, 20, 50, 40, 20}));
  VDB_destroy(gsv, db);
}

}  // namespace
