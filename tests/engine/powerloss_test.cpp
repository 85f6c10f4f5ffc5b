// Power loss and failing I/O, through the test file system of
// tests/support/faultfs.h (which keeps what was last synced and can drop
// the rest). A real SIGKILL never tests a missing fsync: the kernel keeps a
// dead process's writes; these tests do.
//
// Power-loss tables: the operation runs once to count its mutating system
// calls; then, for every count k, it runs again on a fresh copy with the
// power lost right after its k-th call. Afterwards the old or the new state
// must open whole; after the last step (the operation returned success)
// it must be the new one.
#include "tests/engine/engine_e2e.h"
#include "tests/support/faultfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <memory>

#include "engine/base/config/pref.h"
#include "engine/base/files/io.h"
#include "engine/base/files/sys.h"
#include "engine/storage/storage_pkgs.h"

namespace {

using namespace e2e;
using zeltest::FaultFs;

constexpr long kOld = 60, kNew = 90;

// The bytes of every regular file in `dir` by name.
std::map<std::string, std::string> Files(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Runs `op` (which starts its own kernel record) with the power lost after
// each mutating call in turn (zeltest::PowerLossTable), each round in a
// scratch folder of its own that `setup` fills with the old state; `check`
// (given whether the op had returned success) says what is wrong with the
// state found afterwards, or "".
void PowerLossTable(const std::function<void(const Scratch &)> &setup,
                    const std::function<int(const Scratch &)> &op,
                    const std::function<std::string(const Scratch &, bool done)> &check) {
  std::unique_ptr<Scratch> s;
  zeltest::PowerLossTable({[&](const zeltest::LossRound &) {
                             s = std::make_unique<Scratch>();
                             setup(*s);
                             return s->dir;
                           },
                           [&](const zeltest::LossRound &) { return op(*s); },
                           [&](const zeltest::LossRound &r) { return check(*s, r.done); }});
}

// The database `path` holds the old records, or (when `may_be_new`) the
// new ones; "" or what is wrong.
std::string OldOrNew(const std::string &path, bool must_be_new, long new_n, char new_tag) {
  Kernel k;
  std::string old_err = must_be_new ? "must be new" : CheckDatabase(k.gsv, path, kOld);
  if (old_err.empty()) return "";
  std::string new_err = CheckDatabase(k.gsv, path, new_n, new_tag);
  if (new_err.empty()) return "";
  return "neither old (" + old_err + ") nor new (" + new_err + ")\n" + k.Text();
}

// The test class with the varwidth text's data file kept out of the packed
// file: the optimiser copies it beside the new file and renames the copy
// before the main file.
std::string KeptApartClass() {
  std::string t = kClassText;
  const std::string field = "    varwidth: txt tx1\n";
  t.replace(t.find(field), field.size(), field + "    {\n      packed: no\n    }\n");
  return t;
}

// The partial loss itself: of three unsynced writes over a synced file,
// each 1024 bytes, a seed keeps some (a prefix or any subset) and tears the
// last kept one at a sector boundary; the rest of the file stays as synced.
// One seed always loses the same way; the all-or-nothing loss keeps none.
TEST(PowerLoss, PartialLossKeepsSomeUnsyncedWritesAndTearsTheLastAtASector) {
  Scratch s;
  const std::string path = s.P("f");
  auto lose = [&](long seed) {
    s.Write("f", std::string(4096, 'o'));
    {
      FaultFs fs(s.dir);
      int fd = IO_sys()->open(path.c_str(), O_WRONLY, 0);
      EXPECT_GE(fd, 0);
      for (int i = 0; i < 3; i++) {
        std::string bytes(1024, char('a' + i));
        EXPECT_EQ(IO_sys()->pwrite(fd, bytes.data(), bytes.size(), off_t(i) * 1024), 1024);
      }
      IO_sys()->close(fd);
      if (seed)
        fs.PartialPowerLoss(uint64_t(seed));
      else
        fs.PowerLoss();
    }
    return s.Read("f");
  };
  EXPECT_EQ(lose(0), std::string(4096, 'o'));
  std::set<std::string> seen;
  int torn = 0;
  for (long seed = 1; seed <= 64; seed++) {
    std::string got = lose(seed);
    ASSERT_EQ(got.size(), 4096u);
    ASSERT_EQ(got.substr(3072), std::string(1024, 'o'));
    std::string shape;
    for (int i = 0; i < 6; i++) {  // sectors of the three writes
      std::string sector = got.substr(size_t(i) * 512, 512);
      char mine = char('a' + i / 2);
      ASSERT_TRUE(sector == std::string(512, 'o') || sector == std::string(512, mine)) << i;
      shape += sector[0];
    }
    for (int w = 0; w < 3; w++) {
      ASSERT_FALSE(shape[size_t(w) * 2] == 'o' && shape[size_t(w) * 2 + 1] != 'o') << shape;
      torn += shape[size_t(w) * 2] != 'o' && shape[size_t(w) * 2 + 1] == 'o';
    }
    seen.insert(shape);
    EXPECT_EQ(lose(seed), got) << "seed " << seed << " replays";
  }
  EXPECT_GT(seen.size(), 4u) << "the seeds keep different writes";
  EXPECT_TRUE(seen.count("oooooo") && seen.count("aabbcc")) << "none and all are among them";
  EXPECT_GT(torn, 0) << "some write is torn";
}

// Large writes start their file's writeback (every 4 MB) with a hint that
// the model passes on: it is no mutating call, and nothing it did survives
// a power loss that the missing fsync would not let survive.
TEST(PowerLoss, WritebackHintsMakeNothingDurable) {
  Scratch s;
  s.Write("f", std::string(4096, 'o'));
  {
    Kernel k;
    FaultFs fs(s.dir);
    uint32_t h = IO_open(k.gsv, s.P("f").c_str(), IO_MODE_RDWR);
    ASSERT_NE(h, 0u);
    long before = fs.Mutations();
    std::string mb(1 << 20, 'n');
    for (int i = 0; i < 5; i++)
      ASSERT_EQ(IO_write(k.gsv, h, mb.data(), long(mb.size())), long(mb.size()));
    EXPECT_EQ(fs.Mutations() - before, 5);
    EXPECT_EQ(IO_close(k.gsv, h), 0);
    fs.PowerLoss();
  }
  EXPECT_EQ(s.Read("f"), std::string(4096, 'o'));
}

TEST(PowerLoss, OptimiserLeavesTheOldOrTheNewDatabase) {
  for (const char *variant : {"packed", "with separate data files", "with a data file kept apart"}) {
    SCOPED_TRACE(variant);
    bool separate = std::string(variant) == "with separate data files";
    bool apart = std::string(variant) == "with a data file kept apart";
    PowerLossTable(
        [&](const Scratch &s) {
          if (apart)
            s.Write(std::string("zel10.") + kClass, KeptApartClass());
          else
            WriteClass(s);
          Kernel k;
          ASSERT_EQ(MakeDatabase(k.gsv, s.P("o.ddd"), kOld, separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "");
          if (apart) {
            ASSERT_TRUE(std::filesystem::exists(s.P("o.tx1")));
          }
        },
        [](const Scratch &s) {
          Kernel k;
          return VdbOptimize(k.gsv, s.P("o.ddd").c_str(), nullptr);
        },
        [](const Scratch &s, bool done) {
          Kernel k;
          std::string err = CheckDatabase(k.gsv, s.P("o.ddd"), kOld);
          if (!err.empty()) return err + "\n" + k.Text();
          // Optimised and durable: a second run finds nothing to move
          // (the main file is a version-3 file) and succeeds.
          if (VdbOptimize(k.gsv, s.P("o.ddd").c_str(), nullptr) != 0) return "optimising again failed\n" + k.Text();
          (void)done;
          return CheckDatabase(k.gsv, s.P("o.ddd"), kOld);
        });
  }
}

TEST(PowerLoss, RetainedBatchCommitLeavesTheOldOrTheNewRecords) {
  for (bool separate : {false, true}) {
  SCOPED_TRACE(separate ? "with separate data files" : "packed");
  PowerLossTable(
      [&](const Scratch &s) {
        WriteClass(s);
        Kernel k;
        ASSERT_EQ(MakeDatabase(k.gsv, s.P("r.ddd"), kOld, separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "");
      },
      [](const Scratch &s) -> int {
        Kernel k;
        VDB *db = nullptr;
        if (VDB_open(k.gsv, &db, s.P("r.ddd").c_str(), VDB_OPEN_RW) != 0) return MSG_FAIL;
        int rc = VDB_begin_retain(k.gsv, db);
        if (rc == 0 && !WriteRecords(k.gsv, db, 0, kNew, 'n').empty()) rc = MSG_FAIL;
        if (rc == 0) rc = VDB_release_retain(k.gsv, db, 1);
        if (VDB_destroy(k.gsv, db) != 0) rc = MSG_FAIL;
        return rc;
      },
      [](const Scratch &s, bool done) { return OldOrNew(s.P("r.ddd"), done, kNew, 'n'); });
  }
}

TEST(PowerLoss, PreferencesDumpLeavesTheOldOrTheNewFile) {
  const std::string old_text = "$control: 1\ncolour: \"blue\"\n";
  PowerLossTable(
      [&](const Scratch &s) { s.Write("prefs", old_text); },
      [](const Scratch &s) -> int {
        Kernel k;
        static const CdbValueDesc kStr[] = {{CDBT_STR, 0, nullptr}};
        static const CdbSchemaKeyword kColour = {"colour", 31, 1, 1, kStr, nullptr, 0, -1};
        static CdbSchema kSchema[] = {&kColour, nullptr};
        if (PREF_read(k.gsv, s.P("prefs").c_str(), nullptr) != 0) return MSG_FAIL;
        if (PREF_parse(k.gsv, kSchema) != 0) return MSG_FAIL;
        if (PREF_set_string(k.gsv, "colour", "red") != 0) return MSG_FAIL;
        return PREF_dump(k.gsv, 1);
      },
      [&](const Scratch &s, bool done) -> std::string {
        std::map<std::string, std::string> f = Files(s.dir);
        std::string now = f["prefs"];
        std::string want_new = old_text;
        want_new.replace(want_new.find("\"blue\""), 6, "\"red\"");
        if (now == want_new) return "";
        if (now == old_text && !done) return "";
        return "preferences file is '" + now + "'";
      });
}

TEST(PowerLoss, PackedFileMemberWriteLeavesTheOldOrTheNewMember) {
  auto bytes = [](size_t n, int seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; i++) b[i] = char((i * 31 + size_t(seed)) % 251 + 1);
    return b;
  };
  auto write_member = [](_GsvRec *gsv, const std::string &file, const std::string &data) -> int {
    VctHandle f = 0, m = 0;
    if (VCT_open(gsv, VCT_CLASS_VDEV, &f, file.c_str(), VCT_ACC_RDWR, 0, nullptr) != 0) return MSG_FAIL;
    VctAttr at[2] = {{VCT_ATTR_VDIR, int64_t(f)}, {VCT_ATTR_END, 0}};
    int rc = VCT_open(gsv, VCT_CW_VDIR, &m, "mem", VCT_ACC_RDWR, 0, at);
    if (rc == 0 && VCT_write(gsv, m, 0, int32_t(data.size()), data.data()) != int32_t(data.size())) rc = MSG_FAIL;
    if (m && VCT_close(gsv, m, VCT_SYNC_COMMIT) != 0) rc = MSG_FAIL;
    if (VCT_close(gsv, f, VCT_SYNC_COMMIT) != 0) rc = MSG_FAIL;
    return rc;
  };
  const std::string old_data = bytes(5000, 1), new_data = bytes(9000, 2);
  PowerLossTable(
      [&](const Scratch &s) {
        Kernel k;
        ASSERT_EQ(write_member(k.gsv, s.P("p.pak"), old_data), 0) << k.Text();
      },
      [&](const Scratch &s) {
        Kernel k;
        return write_member(k.gsv, s.P("p.pak"), new_data);
      },
      [&](const Scratch &s, bool done) -> std::string {
        Kernel k;
        VctHandle f = 0, m = 0;
        if (VCT_open(k.gsv, VCT_CLASS_VDEV, &f, s.P("p.pak").c_str(), VCT_ACC_READ, 0, nullptr) != 0)
          return "packed file does not open\n" + k.Text();
        VctAttr at[2] = {{VCT_ATTR_VDIR, int64_t(f)}, {VCT_ATTR_END, 0}};
        std::string got;
        if (VCT_open(k.gsv, VCT_CW_VDIR, &m, "mem", VCT_ACC_READ, 0, at) == 0) {
          got.resize(size_t(std::max(0, VCT_getsize(k.gsv, m))));
          VCT_read(k.gsv, m, 0, int32_t(got.size()), got.data());
          VCT_close(k.gsv, m, 0);
        }
        VCT_close(k.gsv, f, 0);
        if (got == new_data || (got == old_data && !done)) return "";
        return "member holds " + std::to_string(got.size()) + " bytes, neither old nor new";
      });
}

}  // namespace

namespace {

// Runs `op` once to count its calls of each kind, then again for every
// kind and every n with the n-th call of that kind failing. When the fault
// was hit the operation must report a failure (a non-zero result); then
// `check` says what is wrong with the state left behind, or "".
void FailingCallTable(const std::function<void(const Scratch &)> &setup,
                      const std::function<int(const Scratch &, FaultFs &)> &op,
                      const std::function<std::string(const Scratch &, int rc)> &check) {
  long calls[FaultFs::kKinds] = {};
  {
    Scratch s;
    setup(s);
    FaultFs fs(s.dir);
    ASSERT_EQ(op(s, fs), 0);
    for (int k = 0; k < FaultFs::kKinds; k++) calls[k] = fs.Calls(FaultFs::Kind(k));
  }
  for (int kind = 0; kind < FaultFs::kKinds; kind++) {
    for (long n = 1; n <= calls[kind]; n++) {
      SCOPED_TRACE(std::string(FaultFs::KindName(FaultFs::Kind(kind))) + " call " + std::to_string(n) + " of " +
                   std::to_string(calls[kind]) + " fails");
      Scratch s;
      setup(s);
      int rc = 0;
      {
        FaultFs fs(s.dir);
        fs.FailNth(FaultFs::Kind(kind), n);
        rc = op(s, fs);
        // A failed read after a short one may come back as a short count
        // (the caller's next read meets the error); every other failure
        // is reported.
        if (fs.Failed() && kind != FaultFs::kRead) {
          EXPECT_NE(rc, 0) << "the failure was not reported";
        }
      }
      std::string err = check(s, rc);
      EXPECT_EQ(err, "");
      if (!err.empty()) return;
    }
  }
}

TEST(FailingIo, OptimiserReportsTheFailureAndKeepsTheDatabase) {
  for (const char *variant : {"packed", "with separate data files", "with a data file kept apart"}) {
    SCOPED_TRACE(variant);
    bool separate = std::string(variant) == "with separate data files";
    bool apart = std::string(variant) == "with a data file kept apart";
    FailingCallTable(
        [&](const Scratch &s) {
          if (apart)
            s.Write(std::string("zel10.") + kClass, KeptApartClass());
          else
            WriteClass(s);
          Kernel k;
          ASSERT_EQ(MakeDatabase(k.gsv, s.P("o.ddd"), kOld, separate ? uint32_t(VDB_OPEN_SEPARATE) : 0u), "");
        },
        [](const Scratch &s, FaultFs &) {
          Kernel k;
          return VdbOptimize(k.gsv, s.P("o.ddd").c_str(), nullptr);
        },
        [](const Scratch &s, int) {
          Kernel k;
          std::string err = CheckDatabase(k.gsv, s.P("o.ddd"), kOld);
          if (err.empty() && VdbOptimize(k.gsv, s.P("o.ddd").c_str(), nullptr) != 0) err = "optimising again failed";
          if (err.empty()) err = CheckDatabase(k.gsv, s.P("o.ddd"), kOld);
          return err.empty() ? err : err + "\n" + k.Text();
        });
  }
}

// A cache flush that fails loses nothing: the pages stay dirty, and the
// next flush writes them.
TEST(FailingIo, CacheFlushReportsTheFailureAndKeepsTheChanges) {
  const std::string old_data(6000, 'o'), new_data(9000, 'n');
  FailingCallTable(
      [&](const Scratch &s) { s.Write("c.dat", old_data); },
      [&](const Scratch &s, FaultFs &fs) -> int {
        Kernel k;
        VctHandle h = 0;
        if (VCT_open(k.gsv, VCT_CLASS_VDEV | VCT_CW_CACHE, &h, s.P("c.dat").c_str(), VCT_ACC_RDWR, 0, nullptr) != 0)
          return MSG_FAIL;
        int rc = 0;
        if (VCT_write(k.gsv, h, 0, int32_t(new_data.size()), new_data.data()) != int32_t(new_data.size())) rc = MSG_FAIL;
        if (rc == 0 && VCT_sync(k.gsv, h, VCT_SYNC_COMMIT) < 0) rc = MSG_FAIL;
        // The fault has passed: closing with a commit writes what is left.
        fs.FailNth(FaultFs::kOpen, 0);
        if (VCT_close(k.gsv, h, VCT_SYNC_COMMIT) != 0) rc = MSG_FAIL;
        return rc;
      },
      [&](const Scratch &s, int rc) -> std::string {
        std::string now = Files(s.dir)["c.dat"];
        if (now == new_data) return "";
        if (now == old_data && rc != 0) return "";  // failed before any write
        return "the file holds " + std::to_string(now.size()) + " bytes, neither old nor new";
      });
}

// A retained batch whose commit fails is reported, and the database
// still opens whole with its old records or its new ones.
TEST(FailingIo, DatabaseCommitReportsTheFailureAndStaysWhole) {
  FailingCallTable(
      [](const Scratch &s) {
        WriteClass(s);
        Kernel k;
        ASSERT_EQ(MakeDatabase(k.gsv, s.P("r.ddd"), kOld), "");
      },
      [](const Scratch &s, FaultFs &) -> int {
        Kernel k;
        VDB *db = nullptr;
        if (VDB_open(k.gsv, &db, s.P("r.ddd").c_str(), VDB_OPEN_RW) != 0) return MSG_FAIL;
        int rc = VDB_begin_retain(k.gsv, db);
        if (rc != 0) return VDB_destroy(k.gsv, db), MSG_FAIL;
        if (WriteRecords(k.gsv, db, 0, kNew, 'n').empty()) {
          rc = VDB_release_retain(k.gsv, db, 1);
        } else {
          VDB_release_retain(k.gsv, db, 0);  // the batch is dropped
          rc = MSG_FAIL;
        }
        if (VDB_destroy(k.gsv, db) != 0) rc = MSG_FAIL;
        return rc;
      },
      [](const Scratch &s, int rc) { return OldOrNew(s.P("r.ddd"), rc == 0, kNew, 'n'); });
}

}  // namespace
