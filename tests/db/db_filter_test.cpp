// Field filters through the query layer's operator table: text operators
// beyond the relational ones, dates that stand for a whole day, and the
// refusal of operators that are not filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/text/date.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/kernel/utl.h"
#include "engine/query/query_pkgs.h"
#include "engine/query/tpop.h"
#include "engine/storage/vdb.h"

namespace {

// Each test gets its own temporary directory, kernel and database with five text records, so the
// bit strings expected below depend on the row order written in SetUp.
class DbFilter : public ::testing::Test {
 protected:
  _GsvRec *gsv = nullptr;
  VDB *db = nullptr;
  std::string dir;
  void SetUp() override {
    TpOp_register_vdb();
    char t[] = "/tmp/dbfilterXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    // The class "flt" named when the database is created is defined here, so the file has to be
    // written first.
    std::ofstream(dir + "/zel10.flt") << "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: s sd\n"
                                         "    fixwidth: d 4 DATE\n  }\n}\n$$\n";
    UtlInitOptions o{};
    o.debug = 8;
    o.skip_prefs = 1;
    ZelQueryPackages();
    ASSERT_GE(UTL_init(&gsv, nullptr, nullptr, nullptr, &o), 0);
    // A zero offset makes the GMT midnight used in the date test export as a midnight.
    VDATE_set_gmtoff(gsv, 0);
    ASSERT_EQ(VDB_open_create(gsv, &db, (dir + "/f.ddd").c_str(), 0, VDB_OPEN_RW, "flt"), 0);
    const char *texts[] = {"Alpha beta", "gamma", "beta", "alphabet", "delta"};
    for (long r = 0; r < 5; r++) ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, texts[r]), 0);
  }
  void TearDown() override {
    // TearDown also runs when an assertion stops SetUp early, and db may then still be null.
    if (db) VDB_destroy(gsv, db);
    UTL_destroy(gsv, 1);
    std::filesystem::remove_all(dir);
  }
  // Filters rows 0 to 4 and returns one character per row, or "error" for a negative result.
  std::string Bits(const char *field, int op, const char *operand) {
    uint8_t bits[1] = {0};
    uint8_t buf[512];
    int rc = VDBF_filter(gsv, db, VDBN_id(gsv, db, field), 0, 5, op, operand, bits, buf, sizeof buf, 5);
    if (rc < 0) return "error";
    std::string out;
    // Row i is bit i, lowest first: rows 0 and 3 matching give the byte 0x09 and the string
    // "10010".
    for (int i = 0; i < 5; i++) out += (bits[0] >> i) & 1 ? '1' : '0';
    return out;
  }
};

TEST_F(DbFilter, TextOperatorsOfTheOperatorTable) {
  EXPECT_EQ(Bits("s", 28, "ph"), "10010");       // Substring
  EXPECT_EQ(Bits("s", 29, "alpha"), "10010");    // Starts, case-blind
  // With 0x200 added case counts, so "Alpha beta" in row 0 drops out.
  EXPECT_EQ(Bits("s", 29 | 0x200, "alpha"), "00010");
  EXPECT_EQ(Bits("s", 30, "ta"), "10101");       // Ends
  EXPECT_EQ(Bits("s", 31, "*a"), "11101");       // Matches
  EXPECT_EQ(Bits("s", 8, "x"), "error");         // And is no filter
}

TEST_F(DbFilter, AMidnightDateStandsForTheWholeDay) {
  VDATE day = 3066508800u;  // 2001-03-04 00:00:00 GMT
  VDATE noon = day + 12 * 3600, next = day + 86400 + 60;
  // Row 2 is 00:01 on the following day and row 3 is one second before midnight, just outside the
  // day on either side.
  long vals[] = {(long)day, (long)noon, (long)next, (long)(day - 1), (long)noon};
  for (long r = 0; r < 5; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "d", r, vals[r]), 0);
  char midnight[64];
  ASSERT_GE(VDATE_export(gsv, nullptr, day, midnight, sizeof midnight), 0);
  // The filter takes its operand as text, so the text must first prove to read back as exactly
  // midnight.
  VDATE back = 0;
  ASSERT_EQ(VDATE_import(gsv, midnight, &back), 0) << midnight;
  ASSERT_EQ(back, day) << midnight;
  EXPECT_EQ(Bits("d", 23, midnight), "11001");
  // The noon rows are later than midnight but still within the day, so only row 2 matches.
  EXPECT_EQ(Bits("d", 24, midnight), "00100");
}

}  // namespace
