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
