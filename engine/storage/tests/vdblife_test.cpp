// A database's state ends with it: after one database is destroyed and its
// files deleted, a new database at the same path starts empty, whatever the
// first one held (sequence A, B, A). Descriptors whose file names would make
// two things share one container (a reserved member's name, a data file
// named like a table) are refused with the descriptor line.
// What outlived a database was the device record of a data file opened
// twice by name (two fields sharing it): both opens got the same handle,
// closed once, so the record kept its size and pages for the next database
// at that path.
#include "engine/storage/tests/vdbtest.h"

#include <chrono>

#include "engine/storage/vdb.h"

namespace {

// Two varwidth fields share the data file "tx1"; the second table is
// indexed, so a find walks its records.
const char *kSharedData = R"($control: 1
descriptor:
{
  data-table: tab
  {
    fixwidth: u1 1 UNSIGNED-INTEGER
    fixwidth: s4 4 SIGNED-INTEGER
    varwidth: txt tx1
    varwidth: txu tx1
    indirect: ir word
  }
  data-table: wrd
  {
    varwidth: word wdv
    {
      indexed: yes
      minmax: yes
    }
  }
}
$$
)";

// Another layout at the same path: the same member names in other places.
const char *kOther = R"($control: 1
descriptor:
{
  data-table: wrd
  {
    varwidth: word tx1
    {
      indexed: yes
    }
  }
  data-table: tab
  {
    fixwidth: ft 6 TEXT
    varwidth: note wdv
  }
}
$$
)";

class VdbLife : public VdbTest {
 protected:
  // A kernel record as the fixture's, with the build's message catalogue:
  // the tests read message texts.
  void SetUp() override {
    VdbTest::SetUp();
    UTL_destroy(gsv, 1);
    UtlInitOptions o{};
    o.debug = 8;
    o.skip_prefs = 1;
    o.common = ZEL_BUILD_INSTALL_DIR;
    o.msg_handler = Handler;
    o.msg_handler_arg = this;
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    MsgClassPushMask(gsv, 0x1F);
    msgs.clear();
  }
  // Creates the database x.ddd of class `cls`; every table must be empty.
  VDB *CreateEmpty(const char *cls) {
    VDB *db = nullptr;
    EXPECT_EQ(VDB_open_create(gsv, &db, P("x.ddd").c_str(), 0, VDB_OPEN_RW, cls), 0) << Msgs();
    if (!db) return nullptr;
    for (int f = 0; f < VDB_num_fields(gsv, db); ++f)
      EXPECT_EQ(VDBF_num_entries(gsv, db, f), 0) << cls << " " << VDBF_name(gsv, db, f);
    return db;
  }
  // Writes records 0 and 1 of every field, checks a find, then destroys the
  // database and deletes its files.
  void FillAndDelete(VDB *db) {
    // A fresh data file: the first value lies right after its 32 reserved bytes.
    ASSERT_EQ(VDBN_write_string(gsv, db, "word", 0, "first"), 0) << Msgs();
    long of = -1;
    ASSERT_EQ(VDBN_read_integer(gsv, db, "word_OF", 0, &of), 0) << Msgs();
    EXPECT_EQ(of, 32);
    for (int f = 0; f < VDB_num_fields(gsv, db); ++f)
      for (long r = 0; r < 2; ++r) VDBF_write_printed(gsv, db, f, r, "7");
    auto t0 = std::chrono::steady_clock::now();
    long pos = -1, rec = -1;
    VDB_find_ez(gsv, db, VDBN_id(gsv, db, "word"), "7", &pos, &rec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(VDB_destroy(gsv, db), 0) << Msgs();
    EXPECT_LT(std::filesystem::file_size(P("x.ddd")), 64u * 1024);
    for (auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("zel10.", 0) != 0) std::filesystem::remove(e.path());
  }
};

TEST_F(VdbLife, NothingOutlivesADestroyedDatabase) {
  Write("zel10.a", kSharedData);
  Write("zel10.b", kOther);
  for (const char *cls : {"a", "b", "a"}) {
    SCOPED_TRACE(cls);
    VDB *db = CreateEmpty(cls);
    ASSERT_NE(db, nullptr);
    FillAndDelete(db);
  }
}

TEST_F(VdbLife, FileNamesThatWouldShareAContainerAreRefused) {
  struct Case {
    const char *what, *table, *field;
    int msg;
  } cases[] = {
      {"table named like the header", "$$$", "varwidth: v tx1", MN_VDB_RESERVED_NAME},
      {"table named like the dictionary data", "$$v", "fixwidth: a 1 TEXT", MN_VDB_RESERVED_NAME},
      {"table named like the dictionary", "$$f", "fixwidth: a 1 TEXT", MN_VDB_RESERVED_NAME},
      {"data file named like the header", "tab", "varwidth: v $$$", MN_VDB_RESERVED_NAME},
      {"data file named like the dictionary data", "tab", "varwidth: v $$v", MN_VDB_RESERVED_NAME},
      {"data file named like its table", "tab", "varwidth: v tab", MN_VDB_DATA_IS_TABLE},
      {"data file named like another table", "tab", "varwidth: v oth", MN_VDB_DATA_IS_TABLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    msgs.clear();
    Write("zel10.bad", std::string("$control: 1\ndescriptor:\n{\n  data-table: ") + c.table + "\n  {\n    " +
                           c.field + "\n  }\n  data-table: oth\n  {\n    fixwidth: o 1 TEXT\n  }\n}\n$$\n");
    VDB *db = nullptr;
    EXPECT_LT(VDB_open_create(gsv, &db, P("b.ddd").c_str(), 0, VDB_OPEN_RW, "bad"), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(Saw(c.msg)) << Msgs();
    // The message names the descriptor and the line of the name.
    int line = c.msg == MN_VDB_RESERVED_NAME && std::string(c.field).find('$') == std::string::npos ? 4 : 6;
    bool named = false;
    for (const VdbMsg &m : msgs)
      if (m.number == c.msg) named = m.text.find("zel10.bad") != std::string::npos &&
                                     m.text.find("line " + std::to_string(line)) != std::string::npos;
    EXPECT_TRUE(named) << Msgs();
    EXPECT_FALSE(std::filesystem::exists(P("b.ddd")));
  }
}

}  // namespace

// A database read while this kernel rewrites its file, in place or by a
// new file renamed over it: every later open reads what the file holds
// now, whether the reader is still open or was closed before.
class VdbReopen : public VdbLife {
 protected:
  void SetUp() override {
    VdbLife::SetUp();
    Write("zel10.p", R"($control: 1
descriptor:
{
  data-table: pd1
  {
    varwidth: NAME pd2
    fixwidth: NUM 4 UNSIGNED-INTEGER
  }
}
$$
)");
  }
  // Writes entry 0 of `path` (made when missing): NAME text, NUM num.
  void Put(const std::string& path, const char* text, long num) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, path.c_str(), 1, VDB_OPEN_RW, "p"), 0) << Msgs();
    EXPECT_EQ(VDBN_write_string(gsv, db, "NAME", 0, text), 0) << Msgs();
    EXPECT_EQ(VDBN_write_integer(gsv, db, "NUM", 0, num), 0) << Msgs();
    EXPECT_EQ(VDB_close(gsv, db, VCT_SYNC_COMMIT), 0) << Msgs();
  }
  // Entry 0 as "NAME/NUM" through a fresh open.
  std::string Get(const std::string& path) {
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, path.c_str(), 0) != 0 || !db) return "(no open) " + Msgs();
    char buf[64] = {};
    long num = -1;
    VDBN_read_entry(gsv, db, "NAME", 0, buf, sizeof buf - 1);
    VDBN_read_integer(gsv, db, "NUM", 0, &num);
    VDB_destroy(gsv, db);
    return std::string(buf) + "/" + std::to_string(num);
  }
};

TEST_F(VdbReopen, AnOpenSeesTheFileAsItIsNowWhileAnOlderOpenReads) {
  enum How { kInPlace, kRenamedOver, kRenamedOverFromOtherKernel };
  for (How how : {kInPlace, kRenamedOver, kRenamedOverFromOtherKernel}) {
    for (bool closeFirst : {false, true}) {
      SCOPED_TRACE(std::to_string(int(how)) +
                   (closeFirst ? " reader closed first" : " reader open"));
      std::string pdd = P("00000001.pdd"), tmp = P("t0000001.pdd");
      std::filesystem::remove(pdd);
      Put(pdd, "old", 1);
      VDB* reader = nullptr;
      ASSERT_EQ(VDB_open(gsv, &reader, pdd.c_str(), 0), 0) << Msgs();
      char buf[64] = {};
      EXPECT_GE(VDBN_read_entry(gsv, reader, "NAME", 0, buf, sizeof buf - 1), 0) << Msgs();
      EXPECT_STREQ(buf, "old");
      if (how == kInPlace) {
        Put(pdd, "newer", 2);
      } else {
        std::filesystem::remove(tmp);
        if (how == kRenamedOver) {
          Put(tmp, "newer", 2);
        } else {
          zeltest::Kernel other{ZelStoragePackages};
          VDB* db = nullptr;
          ASSERT_EQ(VDB_open_create(other.gsv, &db, tmp.c_str(), 0, VDB_OPEN_RW, "p"), 0);
          VDBN_write_string(other.gsv, db, "NAME", 0, "newer");
          VDBN_write_integer(other.gsv, db, "NUM", 0, 2);
          ASSERT_EQ(VDB_close(other.gsv, db, VCT_SYNC_COMMIT), 0);
        }
        std::filesystem::rename(tmp, pdd);
      }
      if (closeFirst) VDB_destroy(gsv, reader);
      EXPECT_EQ(Get(pdd), "newer/2");
      if (!closeFirst) {
        if (how != kInPlace) {
          // The older open still reads the file it opened.
          buf[0] = 0;
          EXPECT_GE(VDBN_read_entry(gsv, reader, "NAME", 0, buf, sizeof buf - 1), 0) << Msgs();
          EXPECT_STREQ(buf, "old");
        }
        VDB_destroy(gsv, reader);
      }
      EXPECT_EQ(Get(pdd), "newer/2");
    }
  }
}
