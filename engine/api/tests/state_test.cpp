// Collection activation state (stop file, state-change reports) and the
// field schema, over a collection record standing alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/api/tests/coll_fixture.h"
#include "engine/api/zelidx.h"
#include "engine/base/files/sys.h"
#include "engine/storage/vdb.h"

using colltest::FakeColl;

namespace {

// Shared by all tests here, since the callback is a plain function. Live empties it, and a test
// clears it again when it wants to see only the later reports.
std::vector<int> g_codes;  // state codes reported, in order

int OnState(intptr_t, intptr_t rec) {
  auto* r = reinterpret_cast<const _ZelCollectionStateCBArg*>(rec);
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(r->h.size, sizeof *r);
  g_codes.push_back(r->code);
  return 0;
}

// A collection with its "pdd" and "parts" directories and a state
// callback.
struct Live : FakeColl {
  // Both directories have to exist before any state check: if one is missing, the collection
  // counts as down whatever the stop file says.
  Live() {
    ::mkdir(dir.P("pdd").c_str(), 0755);
    ::mkdir(dir.P("parts").c_str(), 0755);
    coll.status_cb = reinterpret_cast<ZelAnyFn>(OnState);
    coll.status_mask = ZEL_COLL_REPORT_STATE;
    g_codes.clear();
  }
};

TEST(Activation, DeactivateWritesTheStopFile) {
  Live f;
  // The second argument picks the state: 2 asks for repair, 1 for down.
  ASSERT_EQ(ZelIdxDeactivate(&f.coll, 2), 0);
  EXPECT_EQ(f.dir.Read("collectn.stp"), "REPAIR\n");
  EXPECT_EQ(f.coll.state, ZEL_STATE_REPAIR);
  ASSERT_EQ(ZelIdxDeactivate(&f.coll, 1), 0);
  EXPECT_EQ(f.dir.Read("collectn.stp"), "DOWN\n");
  EXPECT_EQ(f.coll.state, ZEL_STATE_DOWN);
  EXPECT_EQ(g_codes, (std::vector<int>{ZEL_COLL_REPAIR, ZEL_COLL_DOWN}));
  // The process's own change is not reported again by the next check.
  EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_DOWN);
  // Still the two codes from before: the check found the state this process had set itself and
  // added nothing.
  EXPECT_EQ(g_codes.size(), 2u);
  ASSERT_EQ(ZelIdxActivate(&f.coll), 0);
  EXPECT_FALSE(std::filesystem::exists(f.dir.P("collectn.stp")));
  EXPECT_EQ(g_codes.back(), ZEL_COLL_ONLINE);
}

// A process killed while it rewrites the stop file leaves one whole
// state behind.
TEST(Activation, StopFileIsWholeAfterAKill) {
  Live f;
  ASSERT_EQ(ZelIdxDeactivate(&f.coll, 1), 0);  // a whole state to start from
  for (int round = 0; round < 4; round++) {
    // The child works on the same directory as the parent. Its loop has no end, so it never gets
    // back into the test framework and goes away only by the signal.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Even rounds write REPAIR and odd ones DOWN, so every call changes the file.
      for (int i = 0;; i++) ZelIdxDeactivate(&f.coll, i % 2 ? 1 : 2);
    }
    // Waits 15, 22, 29 and 36 ms in the four rounds, so that the kill hits different points of the
    // rewriting.
    usleep(15000 + round * 7000);  // let it rewrite a while
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Either state is fine, as the kill may fall before or after any replacement. An empty file
    // would not be: the check reads it as REPAIR, even if DOWN was being written.
    std::string text = f.dir.Read("collectn.stp");
    EXPECT_TRUE(text == "DOWN\n" || text == "REPAIR\n") << "[" << text << "]";
  }
}

TEST(Activation, StopFileThatCannotBeWrittenFails) {
  Live f;
  ::mkdir(f.dir.P("collectn.stp").c_str(), 0755);  // in the way
  EXPECT_EQ(ZelIdxDeactivate(&f.coll, 1), -2);
  EXPECT_TRUE(f.k.log.Saw(-26596));
}

// A stop file that cannot be replaced leaves the state as every other
// process sees it: this process keeps its state, reports no change, and
// its next check finds nothing to report either.
int g_renames_fail = 0;
// The normal table with only rename exchanged. The switch is a global because the entries are
// plain function pointers and cannot carry state.
IoSysOps FailingRenames() {
  IoSysOps ops = *IO_sys_posix();
  ops.rename = [](const char* from, const char* to) {
    // Behaves as a failing rename does: errno is set and -1 returned.
    if (g_renames_fail) return errno = EIO, -1;
    return IO_sys_posix()->rename(from, to);
  };
  return ops;
}

TEST(Activation, AStopFileThatCannotBeReplacedChangesNothing) {
  // Static so that the table outlives every use of the pointer handed to IO_sys_set.
  static const IoSysOps ops = FailingRenames();
  struct Case {
    const char* what;
    int from;  // 0: active, else the state to deactivate to first
    int how;
    const char* file;  // the stop file left, null: none
  } cases[] = {{"active to down", 0, 1, nullptr},
               {"active to repair", 0, 2, nullptr},
               {"repair to down", 2, 1, "REPAIR\n"},
               {"down to repair", 1, 2, "DOWN\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live f;
    if (c.from) {
      ASSERT_EQ(ZelIdxDeactivate(&f.coll, c.from), 0);
    }
    int before = f.coll.state;
    // Drops the report of the deactivation that prepared the case, so that whatever is found later
    // comes from the failed call.
    g_codes.clear();
    const IoSysOps* old = IO_sys_set(&ops);
    g_renames_fail = 1;
    int rc = ZelIdxDeactivate(&f.coll, c.how);
    // The failure is switched off and the old table put back before anything is checked, with no
    // early return in between, so other tests never run with it.
    g_renames_fail = 0;
    IO_sys_set(old);
    EXPECT_EQ(rc, -2);
    EXPECT_TRUE(f.k.log.Saw(-26596));
    EXPECT_EQ(f.coll.state, before);
    EXPECT_TRUE(g_codes.empty());
    if (c.file) {
      EXPECT_EQ(f.dir.Read("collectn.stp"), c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(f.dir.P("collectn.stp")));
    }
    // The check goes by the stop file, so agreement with the earlier state shows that memory and
    // disk still say the same.
    EXPECT_EQ(ZelIdxCheckActivated(&f.coll), before);
    EXPECT_TRUE(g_codes.empty());
  }
}

TEST(Activation, CheckReadsTheStopFile) {
  struct Case {
    const char* what;
    const char* text;  // null: no stop file
    int state;
  };
  const Case cases[] = {
      {"REPAIR", "REPAIR\n", ZEL_STATE_REPAIR},
      {"empty", "", ZEL_STATE_REPAIR},
      {"DOWN", "DOWN\n", ZEL_STATE_DOWN},
      {"DOWN on the first line only", "REPAIR\nDOWN\n", ZEL_STATE_REPAIR},
      {"no stop file", nullptr, ZEL_STATE_ACTIVE},
  };
  for (const Case& c : cases) {
    // A new collection for each case, so that no state or log line is carried over from the one
    // before.
    Live f;
    if (c.text) f.dir.Write("collectn.stp", c.text);
    EXPECT_EQ(ZelIdxCheckActivated(&f.coll), c.state) << c.what;
    // The message is expected exactly when the collection turns out not to be active; the case
    // without a stop file must stay silent.
    EXPECT_EQ(f.k.log.Saw(-26592), c.state != ZEL_STATE_ACTIVE) << c.what;
  }
}

TEST(Activation, MissingDirectoriesMeanDown) {
  // Each directory is removed alone, as either one missing is enough.
  for (const char* gone : {"pdd", "parts"}) {
    Live f;
    std::filesystem::remove(f.dir.P(gone));
    EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_DOWN) << gone;
  }
}

TEST(Activation, UnreadableStopFileMeansRepair) {
  Live f;
  ::mkdir(f.dir.P("collectn.stp").c_str(), 0755);
  // A directory of that name exists but cannot be read as a file, and is judged like an empty stop
  // file: repair, not active.
  EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_REPAIR);
}

TEST(Activation, DeletingTheStopFileReportsActiveOnce) {
  Live f;
  f.dir.Write("collectn.stp", "DOWN\n");
  ASSERT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_DOWN);
  // Rewritten within the same second: still seen.
  f.dir.Write("collectn.stp", "REPAIR\n");
  EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_REPAIR);
  g_codes.clear();
  std::filesystem::remove(f.dir.P("collectn.stp"));
  EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_ACTIVE);
  // The second check sees no change any more, which is why the list below holds a single code.
  EXPECT_EQ(ZelIdxCheckActivated(&f.coll), ZEL_STATE_ACTIVE);
  EXPECT_EQ(g_codes, std::vector<int>{ZEL_COLL_ONLINE});
}

// --- Schema -------------------------------------------------------------------

const char* kDocs = R"($control: 1
descriptor:
{
  data-table: tab
  {
    varwidth: title tv
    fixwidth: title_ab 4 UNSIGNED-INTEGER
    fixwidth: size 4 UNSIGNED-INTEGER
    fixwidth: size_ab 6 TEXT
    fixwidth: _hidden 4 SIGNED-INTEGER
    constant: cn TEXT "x"
  }
}
$$
)";

TEST(Schema, HidesUnderscoreFieldsAndShadowsOfVarwidthFields) {
  FakeColl f;
  f.dir.Write("zel10.tst", kDocs);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open_create(f.gsv(), &db, f.dir.P("x.ddd").c_str(), 0, VDB_OPEN_RW, "tst"), 0)
      << f.k.log.Text();
  const ZelPddField pdd[] = {{"PddText", 1, 30, 1}, {"PddDate", 2, 4, 0}};
  ASSERT_EQ(ZelIdxSchemaLoad(&f.coll, db, pdd, 2), 0) << f.k.log.Text();
  // A set, because the order of the schema index is not part of what is tested.
  std::set<std::string> names;
  for (int i = 0; i < f.coll.nschema; i++) {
    const SchemaField* s = f.coll.schema_index[i];
    names.insert(s->name);
    EXPECT_GT(s->type, 0) << s->name;
    if (!strcmp(s->name, "size")) {
      EXPECT_EQ(s->width, 4);
      EXPECT_EQ(s->flag, ZEL_NO);
      EXPECT_EQ(s->source, ZEL_SCHEMA_DOCS);
    }
    if (!strcmp(s->name, "cn")) {
      EXPECT_EQ(s->flag, ZEL_YES);
    }
    if (!strcmp(s->name, "PddText")) {
      EXPECT_EQ(s->type, 1);
      EXPECT_EQ(s->flag, ZEL_YES);
      EXPECT_EQ(s->source, ZEL_SCHEMA_PDD);
    }
    if (!strcmp(s->name, "PddDate")) {
      EXPECT_EQ(s->type, 6);
    }
  }
  // This also proves that the checks inside the loop were reached. "title_ab" is hidden by the
  // varwidth field "title", while "size_ab" stays because "size" has a fixed width.
  EXPECT_EQ(names, (std::set<std::string>{"title", "size", "size_ab", "cn", "PddText", "PddDate"}));
  const ZelPddField bad[] = {{"Odd", 9, 0, 0}};
  // Type 9 is not known, so the load fails, and the schema loaded before is gone as well: the
  // count drops to 0.
  EXPECT_EQ(ZelIdxSchemaLoad(&f.coll, nullptr, bad, 1), -2);
  EXPECT_EQ(f.coll.nschema, 0);
  ZelIdxSchemaFree(&f.coll);
  VDB_close(f.gsv(), db, 0);
}

TEST(Partitions, OptimisedOnlyWhenBothContainersAre) {
  FakeColl f;
  f.dir.Write("zel10.tst", kDocs);
  // Partition 1 is looked up under its number written with eight digits, once with each ending.
  std::string base = f.dir.P("00000001");
  f.coll.pdd_dir = f.dir.dir.data();
  EXPECT_EQ(ZelIdxPartIsOptimized(&f.coll, 1), -2);  // nothing there yet
  for (const char* ext : {".ddd", ".did"}) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(f.gsv(), &db, (base + ext).c_str(), 0, VDB_OPEN_RW, "tst"), 0)
        << f.k.log.Text();
    // One record goes into each container, so that the optimiser has data to work on.
    ASSERT_EQ(VDBN_write_integer(f.gsv(), db, "size", 0, 7), 0);
    ASSERT_EQ(VDBN_write_string(f.gsv(), db, "title", 0, "a title"), 0);
    ASSERT_EQ(VDB_destroy(f.gsv(), db), 0);
  }
  EXPECT_EQ(ZelIdxPartIsOptimized(&f.coll, 1), 0);
  ASSERT_EQ(VdbOptimize(f.gsv(), (base + ".ddd").c_str(), nullptr), 0)
      << f.k.log.Text();
  // Only the first container is done at this point, so the partition as a whole still answers 0.
  EXPECT_EQ(ZelIdxPartIsOptimized(&f.coll, 1), 0);
  ASSERT_EQ(VdbOptimize(f.gsv(), (base + ".did").c_str(), nullptr), 0);
  EXPECT_EQ(ZelIdxPartIsOptimized(&f.coll, 1), 1);
}

}  // namespace
