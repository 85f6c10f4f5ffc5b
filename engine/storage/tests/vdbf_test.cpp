// Field access details: printed forms, filters over every storage kind and
// their combination, read-only-until-written databases, truncation,
// deletion, clusters and security words.
#include "engine/storage/tests/vdbtest.h"

#include <cstring>
#include <random>

namespace {

const char *kDesc = R"($control: 1
descriptor:
{
  data-table: t
  {
    fixwidth: hx 2 UNSIGNED-INTEGER
    {
      _hexdata: yes
    }
    fixwidth: n 4 SIGNED-INTEGER
    fixwidth: d 4 DATE
    varwidth: s sd
    constant: c TEXT "same"
    indirect: col word
    fixwidth: _SECURITY 4 SIGNED-INTEGER
  }
  data-table: w
  {
    varwidth: word wd
    {
      indexed: yes
    }
  }
}
$$
)";

class VdbField : public VdbTest {
 protected:
  VDB *db = nullptr;
  void SetUp() override {
    VdbTest::SetUp();
    Write("zel10.fld", kDesc);
    ASSERT_EQ(VDB_open_create(gsv, &db, P("f.ddd").c_str(), 0, VDB_OPEN_RW, "fld"), 0) << Msgs();
    const char *texts[] = {"Red apple", "green", "", "Yellow", "red"};
    const char *colours[] = {"red", "green", "red", "blue", "green"};
    for (long r = 0; r < 5; r++) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "hx", r, 0xAB + r), 0);
      ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r * 10 - 20), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "s", r, texts[r]), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "col", r, colours[r]), 0);
      ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", r, r == 4 ? -1 : 0), 0);
    }
  }
  void TearDown() override {
    if (db) VDB_destroy(gsv, db);
    VdbTest::TearDown();
  }
  // Reads, prints, filters and finds over every field of the open
  // database. Counts the calls that failed, and those of them that failed
  // without a message (a failure must always be reported).
  struct Touched {
    int failed = 0, silent = 0;
  };
  Touched TouchEverything() {
    Touched t;
    char buf[300];
    uint8_t bits[64];
    auto note = [&](int rc) {
      if (rc >= 0) return;
      t.failed++;
      if (!reported_) t.silent++;
    };
    for (int fid = 0; fid < VDB_num_fields(gsv, db); fid++) {
      long n = VDBF_num_entries(gsv, db, fid);
      for (long r = 0; r < std::min<long>(n, 8); r++) {
        note(Call([&] { return VDBF_read_entry(gsv, db, fid, r, buf, sizeof buf); }));
        note(Call([&] { return VDBF_read_printed(gsv, db, fid, r, buf, sizeof buf, 0); }));
      }
      std::memset(bits, 0, sizeof bits);
      note(Call([&] { return VDBF_filter(gsv, db, fid, 0, std::min<long>(n, 500), 23, "red", bits, buf, sizeof buf, 5); }));
      long pos, rec;
      Call([&] { return VDB_find_ez(gsv, db, fid, "red", &pos, &rec); });  // -1: not found
    }
    return t;
  }
  // Runs one call and notes whether it issued a message.
  bool reported_ = false;
  template <class F>
  int Call(F f) {
    size_t before = msgs.size();
    int rc = int(f());
    reported_ = msgs.size() > before;
    return rc;
  }
  std::string Bits(const char *field, int op, const char *operand, int combine = 5, uint8_t start = 0) {
    uint8_t bits[2] = {start, 0};
    uint8_t buf[1024];
    EXPECT_EQ(VDBF_filter(gsv, db, VDBN_id(gsv, db, field), 0, 5, op, operand, bits, buf, sizeof buf, combine), 0)
        << Msgs();
    std::string out;
    for (int i = 0; i < 5; i++) out += (bits[0] >> i) & 1 ? '1' : '0';
    return out;
  }
};

TEST_F(VdbField, PrintedForms) {
  char b[64];
  ASSERT_EQ(VDBN_read_printed(gsv, db, "hx", 0, b, sizeof b, 0), 0);
  EXPECT_STREQ(b, "0x00AB");
  ASSERT_EQ(VDBN_read_printed(gsv, db, "n", 1, b, sizeof b, 0), 0);
  EXPECT_STREQ(b, "-10");
  ASSERT_EQ(VDBN_read_printed(gsv, db, "n", 9, b, sizeof b, 0), 0);  // past the entries
  EXPECT_STREQ(b, "");
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 5, "tab\there\nline"), 0);
  ASSERT_EQ(VDBN_read_printed(gsv, db, "s", 5, b, sizeof b, 2), 0);
  EXPECT_STREQ(b, "tab here line");
  ASSERT_EQ(VDBN_read_printed(gsv, db, "s", 5, b, 6, 0), 0);
  EXPECT_STREQ(b, "tab\th");
  // A bad date stores 0 and says so.
  EXPECT_EQ(VDBN_write_printed(gsv, db, "d", 0, "not a date"), 1);
  EXPECT_TRUE(Saw(MN_VDBF_BAD_DATE));
  long v = 9;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "d", 0, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(VDBN_write_printed(gsv, db, "n", 2, "123"), 0);
  ASSERT_EQ(VDBN_read_integer(gsv, db, "n", 2, &v), 0);
  EXPECT_EQ(v, 123);
}

TEST_F(VdbField, FiltersOverEveryKindAndTheirCombination) {
  EXPECT_EQ(Bits("n", 26, "0"), "00111");            // n >= 0 (fixed width)
  EXPECT_EQ(Bits("n", 25 | 0x100, "-10"), "01111");  // not n < -10
  EXPECT_EQ(Bits("s", 23, "RED"), "00001");          // case-blind text (varwidth)
  EXPECT_EQ(Bits("s", 23 | 0x200, "RED"), "00000");  // Case
  EXPECT_EQ(Bits("s", 24, "red"), "10010");          // "red apple", "yellow" > "red"
  EXPECT_EQ(Bits("col", 23, "green"), "01001");      // indirect: through the referred field
  EXPECT_EQ(Bits("c", 23, "same"), "11111");         // constant: one test for all
  EXPECT_EQ(Bits("c", 23, "other"), "00000");
  EXPECT_EQ(Bits("n", 23, "0", 7, 0x01), "10100");   // OR into the vector
  EXPECT_EQ(Bits("n", 23, "0", 1, 0x05), "00100");   // AND
  // Entries far apart in the data file are read one by one.
  std::string big(60000, 'r');
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 5, big.c_str()), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "s", 6, "red"), 0);
  uint8_t wide[2] = {0, 0};
  uint8_t buf[1024];
  ASSERT_EQ(VDBF_filter(gsv, db, VDBN_id(gsv, db, "s"), 0, 7, 24, "q", wide, buf, sizeof buf, 5), 0) << Msgs();
  EXPECT_EQ(wide[0], 0x79);  // records 0, 3, 4, 5, 6 sort after "q"
  uint8_t bits[2] = {0, 0};
  EXPECT_LT(VDBF_filter(gsv, db, VDBN_id(gsv, db, "n"), 0, 5, 8, "0", bits, nullptr, 0, 5), 0);  // And: no filter
  EXPECT_TRUE(Saw(MN_VDBF_NOT_FILTER));
  EXPECT_LT(VDBF_filter(gsv, db, VDBN_id(gsv, db, "d"), 0, 5, 23, "no date", bits, nullptr, 0, 5), 0);
  EXPECT_TRUE(Saw(MN_VDBF_BAD_DATE_OPERAND));
}

TEST_F(VdbField, FindSkipsSecuredRecordsAndClustersExpand) {
  long pos, rec;
  int s = VDBN_id(gsv, db, "s");
  EXPECT_EQ(VDB_find(gsv, db, -1, s, 0, -1, nullptr, nullptr, "red", 0, &pos, &rec), 1);  // record 4 is secured
  EXPECT_EQ(VDB_find(gsv, db, -1, s, 0, -1, nullptr, nullptr, "green", 0, &pos, &rec), 0);
  EXPECT_EQ(rec, 1);
  // The word index groups equal values.
  int word = VDBN_id(gsv, db, "word"), ix = -1;
  ASSERT_EQ(VDB_index_id(gsv, db, word, &ix), 0);
  ASSERT_GE(ix, 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "word", 4, "GREEN"), 0);
  ASSERT_EQ(VDB_find_ez(gsv, db, word, "green", &pos, &rec), 0);
  std::vector<long> group;
  ASSERT_EQ(VDB_expand_cluster(gsv, db, ix, pos, [](_GsvRec *, void *d, long r) {
              static_cast<std::vector<long> *>(d)->push_back(r);
              return 0;
            }, &group), 0);
  std::sort(group.begin(), group.end());
  EXPECT_EQ(group, (std::vector<long>{2, 4}));
  int choices = -1;
  ASSERT_EQ(VDB_choices_id(gsv, db, VDBN_id(gsv, db, "col"), &choices), 0);
  EXPECT_EQ(choices, word);
}

TEST_F(VdbField, ReadOnlyUntilTheFirstWriteTruncateAndDelete) {
  VDB_destroy(gsv, db);
  db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("f.ddd").c_str(), VDB_OPEN_RW | VDB_OPEN_LAZY_WRITE), 0) << Msgs();
  long v;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "n", 4, &v), 0);
  EXPECT_EQ(v, 20);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "n", 5, 30), 0) << Msgs();
  EXPECT_EQ(VDBN_num_entries(gsv, db, "n"), 6);
  ASSERT_EQ(VDB_truncate(gsv, db), 0) << Msgs();
  EXPECT_EQ(VDBN_num_entries(gsv, db, "n"), 0);
  EXPECT_EQ(VDBN_num_entries(gsv, db, "word"), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "n", 0, 7), 0);
  VDB_destroy(gsv, db);
  ASSERT_EQ(VDB_open(gsv, &db, P("f.ddd").c_str(), VDB_OPEN_RW), 0) << Msgs();
  EXPECT_STREQ(VDB_sire(gsv, db), P("zel10.fld").c_str());
  ASSERT_EQ(VDBN_read_integer(gsv, db, "n", 0, &v), 0);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(VDB_delete(gsv, db, 1), 0);
  db = nullptr;
  EXPECT_FALSE(std::filesystem::exists(P("f.ddd")));
  EXPECT_TRUE(std::filesystem::exists(P("zel10.fld")));
}

TEST_F(VdbField, RefreshSeesWhatAnotherWriterAdded) {
  VDB *reader = nullptr;
  ASSERT_EQ(VDB_open(gsv, &reader, P("f.ddd").c_str(), 0), 0) << Msgs();
  EXPECT_EQ(VDBN_num_entries(gsv, reader, "n"), 5);
  for (long r = 5; r < 8; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r), 0);
  ASSERT_EQ(VDB_commit(gsv, db, 0), 0);
  EXPECT_EQ(VDBN_num_entries(gsv, reader, "n"), 5);
  ASSERT_EQ(VDBN_refresh_pattern(gsv, reader, "N*"), 0) << Msgs();
  EXPECT_EQ(VDBN_num_entries(gsv, reader, "n"), 8);
  long v = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, reader, "n", 7, &v), 0);
  EXPECT_EQ(v, 7);
  // A malformed pattern is reported and refreshes nothing.
  for (long r = 8; r < 10; r++) ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r), 0);
  ASSERT_EQ(VDB_commit(gsv, db, 0), 0);
  msgs.clear();
  EXPECT_LT(VDBN_refresh_pattern(gsv, reader, "[n"), 0);
  EXPECT_FALSE(msgs.empty());
  EXPECT_EQ(VDBN_num_entries(gsv, reader, "n"), 8);
  VDB_destroy(gsv, reader);
}

// Garbage in the tables and the dictionary gives errors, never a crash or
// a read outside the buffers.
TEST_F(VdbField, DamagedFilesGiveErrorsNotCrashes) {
  VDB_destroy(gsv, db);
  db = nullptr;
  std::mt19937 rng(5);
  int refused = 0, failed = 0;
  for (int round = 0; round < 20; round++) {
    for (const char *member : {"t", "w", "$$f", "$$v", "sd", "wd"}) {
      VctHandle pf = 0, m = 0;
      ASSERT_EQ(VCT_open(gsv, VCT_CLASS_VDEV, &pf, P("f.ddd").c_str(), VCT_ACC_RDWR, 0, nullptr), 0);
      VctAttr at[2] = {{VCT_ATTR_VDIR, (int64_t)pf}, {VCT_ATTR_END, 0}};
      if (VCT_open(gsv, VCT_CW_VDIR, &m, member, VCT_ACC_RDWR, 0, at) == 0) {
        int32_t size = VCT_getsize(gsv, m);
        for (int k = 0; k < 4 && size > 0; k++) {
          uint8_t b = (uint8_t)rng();
          VCT_write(gsv, m, (int32_t)(rng() % (uint32_t)size), 1, &b);
        }
        VCT_close(gsv, m, VCT_SYNC_COMMIT);
      }
      VCT_close(gsv, pf, VCT_SYNC_COMMIT);
    }
    size_t before = msgs.size();
    if (VDB_open(gsv, &db, P("f.ddd").c_str(), 0) < 0) {
      EXPECT_GT(msgs.size(), before) << "a refused open says why";
      refused++;
      continue;
    }
    Touched t = TouchEverything();
    EXPECT_EQ(t.silent, 0) << "round " << round << ": failures without a message\n" << Msgs();
    failed += t.failed;
    VDB_destroy(gsv, db);
    db = nullptr;
  }
  // The damage was noticed: some opens were refused or some calls failed.
  EXPECT_GT(refused + failed, 0);
}

// Hidden columns that point outside their files give errors, never a read
// past the bytes the files hold.
TEST_F(VdbField, ColumnsPointingOutsideTheirFilesGiveErrors) {
  ASSERT_EQ(VDBN_write_integer(gsv, db, "s_OF", 1, 0x7FFFFF00L), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "s_SZ", 2, 65535), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "s_OF", 2, 32), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "col_RN", 3, 0xFFFFFF), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "word_IX", 0, 0x7FFFFF), 0);
  char buf[300];
  msgs.clear();
  EXPECT_LT(VDBN_read_entry(gsv, db, "s", 1, buf, sizeof buf), 0);
  EXPECT_LT(VDBN_read_entry(gsv, db, "s", 2, buf, sizeof buf), 0);
  void *all = nullptr;
  EXPECT_LT(VDBF_read_alloc(gsv, db, VDBN_id(gsv, db, "s"), 2, &all, nullptr), 0);
  EXPECT_EQ(all, nullptr);
  EXPECT_LT(VDBN_read_entry(gsv, db, "col", 3, buf, sizeof buf), 0);
  EXPECT_TRUE(Saw(MN_VDBF_READ)) << Msgs();
  // Reads of the sound records still work.
  ASSERT_EQ(VDBN_read_entry(gsv, db, "s", 3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Yellow");
  long pos, rec;
  EXPECT_LT(VDB_find_ez(gsv, db, VDBN_id(gsv, db, "word"), "a", &pos, &rec), 0);  // meets the bad entry
  uint8_t bits[2] = {0, 0};
  uint8_t fb[1024];
  VDBF_filter(gsv, db, VDBN_id(gsv, db, "s"), 0, 5, 23, "red", bits, fb, sizeof fb, 5);
  VDBF_filter(gsv, db, VDBN_id(gsv, db, "col"), 0, 5, 23, "red", bits, fb, sizeof fb, 5);
}

// Indirect values longer than the 255 bytes a find compares are kept
// apart when they differ later on.
TEST_F(VdbField, LongIndirectValuesStayDistinct) {
  std::string a = std::string(280, 'x') + "A", b = std::string(280, 'x') + "B";
  ASSERT_EQ(VDBN_write_string(gsv, db, "col", 0, a.c_str()), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "col", 1, b.c_str()), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, db, "col", 2, a.c_str()), 0) << Msgs();
  char buf[400];
  for (long r = 0; r < 3; r++) {
    ASSERT_EQ(VDBN_read_entry(gsv, db, "col", r, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), r == 1 ? b : a) << r;
  }
  long rn0 = 0, rn2 = 0;
  ASSERT_EQ(VDBN_read_integer(gsv, db, "col_RN", 0, &rn0), 0);
  ASSERT_EQ(VDBN_read_integer(gsv, db, "col_RN", 2, &rn2), 0);
  EXPECT_EQ(rn0, rn2);  // equal values still share one entry
}

// A column read of a contiguous varwidth field whose last records were
// appended through another field (their entries never written).
// A field inside wider records is read in runs of records: every entry of
// a column, from any first record, equals its single read; a filter over
// runs of equal values marks every entry of each run. A column written
// over existing records (in runs too) and on past the last record changes
// that field only.
TEST_F(VdbField, ColumnsOfFieldsInsideWiderRecords) {
  const long kRecs = 3000;
  for (long r = 0; r < kRecs; r++) {
    ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r * 7 - 5000), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_SECURITY", r, (r / 100) % 3 == 2 ? -1 : 0), 0);
  }
  int n = VDBN_id(gsv, db, "n");
  std::vector<uint8_t> col(4 * kRecs);
  for (long first : {0L, 1L, 777L}) {
    ASSERT_EQ(VDBF_read_column(gsv, db, n, first, kRecs, col.data(), (long)col.size()), 0)
        << Msgs();
    for (long r = first; r < kRecs; r++) {
      uint8_t one[4];
      ASSERT_EQ(VDBF_read_entry(gsv, db, n, r, one, 4), 0);
      ASSERT_EQ(std::memcmp(col.data() + (r - first) * 4, one, 4), 0)
          << "from " << first << ", record " << r;
    }
  }
  std::vector<uint8_t> bits(kRecs / 8 + 1), work(8192);
  ASSERT_EQ(VDBF_filter(gsv, db, VDBN_id(gsv, db, "_SECURITY"), 0, kRecs, 23, "0", bits.data(),
                        work.data(), (long)work.size(), 5),
            0)
      << Msgs();
  for (long r = 0; r < kRecs; r++)
    ASSERT_EQ((bits[(size_t)r / 8] >> (r % 8)) & 1, (r / 100) % 3 == 2 ? 0 : 1) << r;
  const long kMore = 300, kFirst = 5, kSplit = kRecs - 7;
  std::vector<uint8_t> put(4 * (kRecs + kMore));
  for (long r = 0; r < kRecs + kMore; r++) VDBu_ltod(r * 3 + 1, &put[(size_t)r * 4], 4, VDB_SIGNED);
  for (auto [from, to] : {std::pair{kFirst, kSplit}, std::pair{kSplit, kRecs + kMore}})
    ASSERT_EQ(VDBF_write_column(gsv, db, n, from, to, put.data() + from * 4,
                                (long)put.size() - from * 4),
              0)
        << Msgs();
  for (long r = 0; r < kRecs + kMore; r++) {
    long v = 0, sec = 0;
    ASSERT_EQ(VDBN_read_integer(gsv, db, "n", r, &v), 0);
    ASSERT_EQ(v, r < kFirst ? r * 7 - 5000 : r * 3 + 1) << r;
    ASSERT_EQ(VDBN_read_integer(gsv, db, "_SECURITY", r, &sec), 0);
    ASSERT_EQ(sec, r < kRecs && (r / 100) % 3 == 2 ? -1 : 0) << r;
  }
}

// Runs of entries read at once give each entry as a read of it alone
// gives it: varwidth entries written in order, rewritten elsewhere (a
// longer value goes to the file's end), rewritten in place, empty and
// never written; a fixed-width field (entry by entry); a run cut by a
// byte limit; integers of a column inside wider records; a run past the
// last record fails with a message.
TEST_F(VdbField, RunsOfEntriesReadAsEachEntryAlone) {
  const long kRecs = 2500;
  std::mt19937 rng(11);
  for (long r = 5; r < kRecs; r++) {
    std::string v(rng() % 40, char('a' + r % 26));
    ASSERT_EQ(VDBN_write_entry(gsv, db, "s", r, v.data(), (long)v.size()), 0) << r;
    ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, (long)(rng() % 100000) - 50000), 0);
  }
  for (long r : {7L, 300L, 2400L}) {  // moved to the end, and shorter in place
    std::string v = r == 300 ? "x" : std::string(90, 'z');
    ASSERT_EQ(VDBN_write_entry(gsv, db, "s", r, v.data(), (long)v.size()), 0);
  }
  for (const char* field : {"s", "n"}) {
    int fid = VDBN_id(gsv, db, field);
    for (auto [first, n] : {std::pair{0L, kRecs}, std::pair{1L, 1024L}, std::pair{2399L, 101L}}) {
      SCOPED_TRACE(std::string(field) + " from " + std::to_string(first));
      VdbEntries run;
      ASSERT_EQ(VDBF_read_entries(gsv, db, fid, first, n, &run), 0) << Msgs();
      ASSERT_EQ(run.size.size(), (size_t)n);
      for (long i = 0; i < n; i++) {
        long sz = VDBF_entry_size(gsv, db, fid, first + i);
        std::string one((size_t)sz, '\0');
        ASSERT_EQ(VDBF_read_entry(gsv, db, fid, first + i, one.data(), sz), 0);
        ASSERT_EQ(
            std::string((const char*)run.bytes.data() + run.at[(size_t)i], run.size[(size_t)i]),
            one)
            << "entry " << first + i;
      }
    }
  }
  // A byte limit ends the run before the entry that would pass it (the
  // first entry is read whatever its size).
  int sf = VDBN_id(gsv, db, "s");
  for (long limit : {1L, 100L, 5000L}) {
    VdbEntries run;
    ASSERT_EQ(VDBF_read_entries(gsv, db, sf, 6, 1024, &run, limit), 0) << Msgs();
    size_t got = run.size.size(), bytes = 0;
    ASSERT_GE(got, 1u);
    for (size_t i = 0; i < got; i++) bytes += run.size[i];
    EXPECT_TRUE(got == 1 || (long)bytes <= limit) << limit;
    if (got < 1024) {
      EXPECT_GT((long)bytes + VDBF_entry_size(gsv, db, sf, 6 + (long)got), limit);
    }
  }
  int n = VDBN_id(gsv, db, "n");
  std::vector<long> ints(kRecs);
  ASSERT_EQ(VDBF_read_integers(gsv, db, n, 0, kRecs, ints.data()), 0) << Msgs();
  for (long r = 0; r < kRecs; r++) {
    long v = 0;
    ASSERT_EQ(VDBF_read_integer(gsv, db, n, r, &v), 0);
    ASSERT_EQ(ints[(size_t)r], v) << r;
  }
  VdbEntries past;
  int s = VDBN_id(gsv, db, "s");
  EXPECT_LT(Call([&] { return VDBF_read_entries(gsv, db, s, kRecs - 10, 11, &past); }), 0);
  EXPECT_TRUE(reported_);
  EXPECT_LT(Call([&] { return VDBF_read_integers(gsv, db, n, kRecs - 10, 11, ints.data()); }), 0);
  EXPECT_TRUE(reported_);
}

TEST_F(VdbField, ColumnReadsWithUnwrittenTrailingEntries) {
  Write("zel10.crd", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    varwidth: s sd\n"
                     "    fixwidth: n 2 UNSIGNED-INTEGER\n  }\n}\n$$\n");
  VDB *c = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &c, P("c.ddd").c_str(), 0, VDB_OPEN_RW, "crd"), 0) << Msgs();
  const char *texts[] = {"a", "bb", "ccc"};
  for (long r = 0; r < 3; r++) ASSERT_EQ(VDBN_write_string(gsv, c, "s", r, texts[r]), 0);
  ASSERT_EQ(VDBN_write_integer(gsv, c, "n", 3, 1), 0);
  char col[32];
  std::memset(col, 'x', sizeof col);
  ASSERT_EQ(VDBN_read_column(gsv, c, "s", 0, 3, col, sizeof col), 0) << Msgs();
  EXPECT_EQ(std::string(col, 9), std::string("a\0bb\0ccc\0", 9));
  std::memset(col, 'x', sizeof col);
  ASSERT_EQ(VDBN_read_column(gsv, c, "s", 0, 4, col, sizeof col), 0) << Msgs();
  EXPECT_EQ(std::string(col, 10), std::string("a\0bb\0ccc\0\0", 10));
  VDB_destroy(gsv, c);
}

// A size column that claims far more than the file holds: printing reads
// no more than it can show, and reads fail with a message.
TEST_F(VdbField, HugeSizeColumnsArePrintedBounded) {
  Write("zel10.wsz", "$control: 1\ndescriptor:\n{\n  data-table: t\n  {\n    fixwidth: s_SZ 4 UNSIGNED-INTEGER\n"
                     "    varwidth: s sd\n  }\n}\n$$\n");
  VDB *w = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &w, P("w.ddd").c_str(), 0, VDB_OPEN_RW, "wsz"), 0) << Msgs();
  ASSERT_EQ(VDBN_write_string(gsv, w, "s", 0, "short"), 0);
  char buf[64];
  ASSERT_EQ(VDBN_read_printed(gsv, w, "s", 0, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "short");
  ASSERT_EQ(VDBN_write_integer(gsv, w, "s_SZ", 0, 0xFFFFFFF0L), 0);
  msgs.clear();
  EXPECT_LT(VDBN_read_printed(gsv, w, "s", 0, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(msgs.empty());
  VDB_destroy(gsv, w);
}

// A packed file cut short anywhere either opens with an error or opens
// with what is left; nothing reads past the end of the file.
TEST_F(VdbField, TruncatedFilesGiveErrors) {
  VDB_destroy(gsv, db);
  db = nullptr;
  std::string whole = Read(P("f.ddd"));
  ASSERT_GT(whole.size(), 100u);
  for (size_t cut : {(size_t)0, (size_t)3, (size_t)4, (size_t)16, (size_t)64, whole.size() / 4, whole.size() / 2,
                     whole.size() - 200, whole.size() - 1}) {
    Write("f.ddd", whole.substr(0, cut));
    msgs.clear();
    if (VDB_open(gsv, &db, P("f.ddd").c_str(), 0) < 0) {
      EXPECT_FALSE(msgs.empty()) << "cut at " << cut;
      db = nullptr;
      continue;
    }
    TouchEverything();
    VDB_destroy(gsv, db);
    db = nullptr;
  }
  // A header member shorter than its version text is a bad header.
  Write("f.ddd", whole);
  ASSERT_TRUE(PutMember(P("f.ddd"), "$$$", "3.0", true));
  msgs.clear();
  EXPECT_LT(VDB_open(gsv, &db, P("f.ddd").c_str(), 0), 0);
  EXPECT_TRUE(Saw(MN_VDB_BAD_HEADER)) << Msgs();
  db = nullptr;
}

// Bytes changed anywhere in the packed file, its directory included: the
// database opens with an error or reads what it can, never past a buffer.
TEST_F(VdbField, ChangedBytesAnywhereGiveErrorsNotCrashes) {
  VDB_destroy(gsv, db);
  db = nullptr;
  std::string whole = Read(P("f.ddd"));
  std::mt19937 rng(77);
  for (int it = 0; it < 200; it++) {
    std::string d = whole;
    int edits = 1 + (int)(rng() % 6);
    for (int e = 0; e < edits; e++) d[rng() % d.size()] = (char)rng();
    Write("f.ddd", d);
    if (VDB_open(gsv, &db, P("f.ddd").c_str(), 0) < 0) {
      db = nullptr;
      continue;
    }
    TouchEverything();
    VDB_destroy(gsv, db);
    db = nullptr;
  }
}

}  // namespace
