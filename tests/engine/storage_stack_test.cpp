// The whole storage stack under kernel records started with the installed
// message catalogue: a database created from a descriptor file, written,
// read back by another kernel record and by other processes, appended to
// by a child while the parent keeps it open, then optimised.
#include "tests/engine/engine_e2e.h"

#include <algorithm>
#include <iterator>

namespace {

using namespace e2e;

constexpr long kRecords = 3000;

TEST(EngineStorage, DatabaseCrossesKernelRecordsProcessesAndTheOptimiser) {
  Scratch s;
  ASSERT_FALSE(s.dir.empty());
  WriteClass(s);
  const std::string path = s.P("big.ddd");
  Kernel k1;
  ASSERT_EQ(k1.rc, 0) << k1.Text();  // the installed catalogue was found
  ASSERT_EQ(MakeDatabase(k1.gsv, path, kRecords), "") << k1.Text();

  {
    // A second kernel record of the same process reads it all.
    Kernel k2;
    ASSERT_EQ(k2.rc, 0);
    EXPECT_EQ(CheckDatabase(k2.gsv, path, kRecords), "") << k2.Text();
  }
  // A child process with a kernel record of its own reads it and appends.
  int child = RunChild([&] {
    Kernel k;
    if (k.rc != 0) return 2;
    std::string err = CheckDatabase(k.gsv, path, kRecords);
    VDB *db = nullptr;
    if (err.empty() && (VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW) != 0 || !db)) err = "cannot open for writing";
    if (err.empty()) err = WriteRecords(k.gsv, db, kRecords, kRecords + 100);
    if (db && VDB_destroy(k.gsv, db) != 0 && err.empty()) err = "close failed";
    return ChildResult(err.empty() ? err : err + "\n" + k.Text());
  });
  ASSERT_EQ(child, 0);
  // The first record, untouched meanwhile, sees the child's records.
  EXPECT_EQ(CheckDatabase(k1.gsv, path, kRecords + 100), "") << k1.Text();

  // The optimiser rewrites the file; every value and the index survive,
  // in this kernel record, in a fresh one and in a child process.
  auto head = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {}).substr(0, 4);
  };
  const std::string before = head();
  ASSERT_EQ(VdbOptimize(k1.gsv, path.c_str(), nullptr), 0) << k1.Text();
  EXPECT_NE(head(), before) << "the file was not rewritten";
  EXPECT_EQ(CheckDatabase(k1.gsv, path, kRecords + 100), "") << k1.Text();
  Kernel k3;
  EXPECT_EQ(CheckDatabase(k3.gsv, path, kRecords + 100), "") << k3.Text();
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(k3.gsv, &db, path.c_str(), 0), 0);
  int key = VDBN_id(k3.gsv, db, "key");
  ASSERT_GE(key, 0);
  for (long r : {0L, 1L, 1234L, kRecords - 1, kRecords + 99}) {
    long pos = -1, rec = -1;
    EXPECT_EQ(VDB_find_ez(k3.gsv, db, key, Model(r).key.c_str(), &pos, &rec), 0) << r << k3.Text();
    EXPECT_EQ(rec, r);
  }
  long pos = -1, rec = -1;
  EXPECT_NE(VDB_find_ez(k3.gsv, db, key, "k-none", &pos, &rec), 0);
  EXPECT_EQ(rec, -1);
  VDB_destroy(k3.gsv, db);
  EXPECT_EQ(RunChild([&] {
              Kernel k;
              return ChildResult(k.rc != 0 ? "start" : CheckDatabase(k.gsv, path, kRecords + 100));
            }),
            0);
  // Nothing but the database and its class is left in the directory.
  std::vector<std::string> names;
  for (auto &e : std::filesystem::directory_iterator(s.dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.ddd", "zel10.e2e"}));
}

// A reader keeps the database open in one process while another process
// appends to it and changes records; after a refresh the reader sees the
// committed state, in each of two kernel records.
TEST(EngineStorage, OpenReaderRefreshesToAnotherProcessesCommits) {
  Scratch s;
  WriteClass(s);
  const std::string path = s.P("shared.ddd");
  Kernel k1, k2;
  ASSERT_EQ(MakeDatabase(k1.gsv, path, 200), "") << k1.Text();
  VDB *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(VDB_open(k1.gsv, &r1, path.c_str(), 0), 0) << k1.Text();
  ASSERT_EQ(VDB_open(k2.gsv, &r2, path.c_str(), 0), 0) << k2.Text();
  ASSERT_EQ(CheckRecords(k1.gsv, r1, 0, 200), "");
  ASSERT_EQ(CheckRecords(k2.gsv, r2, 0, 200), "");
  for (int round = 0; round < 3; round++) {
    const long from = 200 + round * 150;
    ASSERT_EQ(RunChild([&] {
                Kernel k;
                VDB *db = nullptr;
                if (VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW) != 0) return ChildResult("open\n" + k.Text());
                std::string err = WriteRecords(k.gsv, db, from, from + 150);
                // Rewrite the first records with another tag.
                if (err.empty()) err = WriteRecords(k.gsv, db, 0, 10, (char)('b' + round));
                if (VDB_destroy(k.gsv, db) != 0 && err.empty()) err = "close";
                return ChildResult(err);
              }),
              0);
    for (auto [k, db] : {std::pair<Kernel *, VDB *>{&k1, r1}, {&k2, r2}}) {
      SCOPED_TRACE(round);
      ASSERT_EQ(VDB_refresh(k->gsv, db), 0) << k->Text();
      EXPECT_EQ(VDBN_num_entries(k->gsv, db, "u1"), from + 150);
      EXPECT_EQ(CheckRecords(k->gsv, db, 0, 10, (char)('b' + round)), "") << k->Text();
      EXPECT_EQ(CheckRecords(k->gsv, db, 10, from + 150), "") << k->Text();
      long pos, rec;
      EXPECT_EQ(VDB_find_ez(k->gsv, db, VDBN_id(k->gsv, db, "key"), Model(from + 149).key.c_str(), &pos, &rec), 0);
      EXPECT_EQ(rec, from + 149);
    }
  }
  EXPECT_EQ(VDB_destroy(k1.gsv, r1), 0);
  EXPECT_EQ(VDB_destroy(k2.gsv, r2), 0);
}

// An optimised database stores each table as one run of a fixed size:
// changes in place are kept, growth is refused at the write that asks for
// it (with the message naming the member), and neither loses the other
// changes made before the close.
TEST(EngineStorage, AnOptimisedDatabaseKeepsChangesInPlaceAndRefusesGrowth) {
  Scratch s;
  WriteClass(s);
  const std::string path = s.P("opt.ddd");
  Kernel k;
  ASSERT_EQ(MakeDatabase(k.gsv, path, 300), "") << k.Text();
  ASSERT_EQ(VdbOptimize(k.gsv, path.c_str(), nullptr), 0) << k.Text();
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(k.gsv, &db, path.c_str(), VDB_OPEN_RW), 0) << k.Text();
  for (long r = 0; r < 300; r += 7) ASSERT_EQ(VDBN_write_integer(k.gsv, db, "s4", r, -r), 0) << k.Text();
  ASSERT_EQ(VDBN_write_entry(k.gsv, db, "ft", 299, "zzzzzz", 6), 0) << k.Text();
  k.msgs.clear();
  // A longer text needs room at the end of its data file; a new record
  // needs room at the end of its table.
  EXPECT_LT(VDBN_write_string(k.gsv, db, "txt", 3, std::string(200, 'x').c_str()), 0);
  ASSERT_TRUE(k.Saw(MN_VDIR_FIXEDSIZE)) << k.Text();
  EXPECT_NE(k.Text().find("Member tx1 of " + path), std::string::npos) << k.Text();
  k.msgs.clear();
  EXPECT_NE(WriteRecords(k.gsv, db, 300, 301), "");
  EXPECT_TRUE(k.Saw(MN_VDIR_FIXEDSIZE)) << k.Text();
  // What was refused changed nothing.
  EXPECT_EQ(CheckRecords(k.gsv, db, 3, 4), "") << k.Text();
  EXPECT_EQ(VDBN_num_entries(k.gsv, db, "u1"), 300);
  k.msgs.clear();
  EXPECT_EQ(VDB_destroy(k.gsv, db), 0) << k.Text();
  EXPECT_TRUE(k.msgs.empty()) << k.Text();
  EXPECT_EQ(RunChild([&] {
              Kernel c;
              VDB *d = nullptr;
              if (VDB_open(c.gsv, &d, path.c_str(), 0) != 0) return ChildResult("open\n" + c.Text());
              std::string err;
              if (VDBN_num_entries(c.gsv, d, "u1") != 300) err = "record count";
              for (long r = 0; r < 300 && err.empty(); r++) {
                long v = 0;
                if (VDBN_read_integer(c.gsv, d, "s4", r, &v) != 0 || v != (r % 7 ? Model(r).s4 : -r))
                  err = "s4 of record " + std::to_string(r) + " is " + std::to_string(v);
              }
              char ft[8] = {0};
              if (err.empty() && (VDBN_read_entry(c.gsv, d, "ft", 299, ft, 6) != 0 || std::string(ft) != "zzzzzz"))
                err = std::string("ft of record 299 is ") + ft;
              for (long r = 0; r < 299 && err.empty(); r++) {
                // Everything but s4 is as written first.
                Rec v = Model(r);
                char b[256] = {0};
                if (VDBN_read_entry(c.gsv, d, "txt", r, b, sizeof b - 1) != 0 || v.txt != b) err = "txt of " + std::to_string(r);
              }
              VDB_destroy(c.gsv, d);
              return ChildResult(err);
            }),
            0);
}

// A database written with its data files beside it (open flag 0x1000) is
// opened for writing by a program that does not know that, in another
// process: it must find the data where it is and keep writing there, not
// start empty data files of its own that hide the old values.
TEST(EngineStorage, DataFilesAreFoundWhereTheyAreWhateverTheWriterAsks) {
  Scratch s;
  WriteClass(s);
  struct Case {
    const char *name;
    uint32_t made, opened;
  } cases[] = {
      {"sep.ddd", VDB_OPEN_SEPARATE, 0},
      {"mem.ddd", 0, VDB_OPEN_SEPARATE},
  };
  Kernel k;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = s.P(c.name);
    ASSERT_EQ(MakeDatabase(k.gsv, path, 100, c.made), "") << k.Text();
    const std::string datafile = s.P(std::string(c.name, 3) + ".tx1");  // the extension replaced
    const bool separate = std::filesystem::exists(datafile);
    ASSERT_EQ(separate, c.made != 0);
    ASSERT_EQ(RunChild([&] {
                Kernel w;
                VDB *db = nullptr;
                if (VDB_open(w.gsv, &db, path.c_str(), VDB_OPEN_RW | c.opened) != 0) return ChildResult("open\n" + w.Text());
                std::string err = CheckRecords(w.gsv, db, 0, 100);
                if (err.empty()) err = WriteRecords(w.gsv, db, 100, 150);
                if (err.empty()) err = WriteRecords(w.gsv, db, 0, 5, 'w');
                if (VDB_destroy(w.gsv, db) != 0 && err.empty()) err = "close\n" + w.Text();
                return ChildResult(err.empty() ? err : err + "\n" + w.Text());
              }),
              0);
    // Still in one place only, and complete whichever way it is opened.
    EXPECT_EQ(std::filesystem::exists(datafile), separate);
    for (uint32_t flags : {0u, (uint32_t)VDB_OPEN_SEPARATE}) {
      VDB *db = nullptr;
      ASSERT_EQ(VDB_open(k.gsv, &db, path.c_str(), flags), 0) << k.Text();
      EXPECT_EQ(VDBN_num_entries(k.gsv, db, "u1"), 150);
      EXPECT_EQ(CheckRecords(k.gsv, db, 0, 5, 'w'), "") << flags << k.Text();
      EXPECT_EQ(CheckRecords(k.gsv, db, 5, 150), "") << flags << k.Text();
      VDB_destroy(k.gsv, db);
    }
  }
}

// Two opens of one database in one kernel record share its containers and
// cache. While one of them retains a batch, what the other does (refresh,
// commit, close) neither commits nor drops that batch: the retainer alone
// decides, and another process sees only what it committed.
TEST(EngineStorage, AnotherOpenLeavesARetainedBatchAlone) {
  Scratch s;
  WriteClass(s);
  const std::string path = s.P("ret.ddd");
  Kernel k;
  ASSERT_EQ(MakeDatabase(k.gsv, path, 100), "") << k.Text();
  auto on_disk = [&](long n, char tag) {
    return RunChild([&] {
      Kernel c;
      return ChildResult(CheckDatabase(c.gsv, path, n, tag));
    });
  };
  VDB *a = nullptr, *b = nullptr;
  ASSERT_EQ(VDB_open(k.gsv, &a, path.c_str(), VDB_OPEN_RW), 0) << k.Text();
  ASSERT_EQ(VDB_open(k.gsv, &b, path.c_str(), 0), 0) << k.Text();
  const int txt = VDBN_id(k.gsv, b, "txt");

  // Discarded after the other open refreshed and committed.
  ASSERT_EQ(VDB_begin_retain(k.gsv, a), 0) << k.Text();
  ASSERT_EQ(WriteRecords(k.gsv, a, 0, 150, 'n'), "") << k.Text();
  EXPECT_EQ(VDB_refresh(k.gsv, b), 0) << k.Text();
  EXPECT_EQ(VDB_commit(k.gsv, b, 0), 0) << k.Text();
  EXPECT_EQ(VDBF_refresh(k.gsv, b, txt), 0) << k.Text();
  EXPECT_EQ(on_disk(100, 'a'), 0);
  // A second retain of the same database is refused, and so is emptying it.
  k.msgs.clear();
  EXPECT_LT(VDB_begin_retain(k.gsv, b), 0);
  EXPECT_TRUE(k.Saw(MN_VDB_RETAIN_ACTIVE)) << k.Text();
  EXPECT_LT(VDB_truncate(k.gsv, b), 0);
  ASSERT_EQ(VDB_release_retain(k.gsv, a, 0), 0) << k.Text();
  EXPECT_EQ(VDBN_num_entries(k.gsv, a, "u1"), 100);
  EXPECT_EQ(CheckRecords(k.gsv, a, 0, 100), "") << k.Text();
  EXPECT_EQ(on_disk(100, 'a'), 0);
  ASSERT_EQ(VDB_refresh(k.gsv, b), 0);
  EXPECT_EQ(VDBN_num_entries(k.gsv, b, "u1"), 100);

  // Committed after the other open was closed meanwhile.
  ASSERT_EQ(VDB_begin_retain(k.gsv, a), 0) << k.Text();
  ASSERT_EQ(WriteRecords(k.gsv, a, 0, 150, 'n'), "") << k.Text();
  EXPECT_EQ(VDB_destroy(k.gsv, b), 0) << k.Text();
  EXPECT_EQ(on_disk(100, 'a'), 0);
  ASSERT_EQ(VDB_release_retain(k.gsv, a, 1), 0) << k.Text();
  EXPECT_EQ(on_disk(150, 'n'), 0);
  EXPECT_EQ(VDB_destroy(k.gsv, a), 0) << k.Text();
  EXPECT_EQ(on_disk(150, 'n'), 0);
}

}  // namespace
