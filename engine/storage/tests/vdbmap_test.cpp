// Databases opened for reading are read from read-only mappings of their
// files: the values are the ones written, through every kind of read
// (fixed-width fields, a column picked out of wider records, varwidth
// entries in a separate file); the block cache is not asked; a file
// replaced or removed under an open keeps its bytes there; and what
// another open of the session has written but not yet put in the file is
// seen as before, and so are an open's own writes.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/cache.h"
#include "engine/storage/tests/vdbtest.h"

namespace {

const char *kDesc = R"($control: 1
descriptor:
{
  data-table: t
  {
    fixwidth: n 4 UNSIGNED-INTEGER
    fixwidth: pad 57 TEXT
    fixwidth: f 1 UNSIGNED-INTEGER
    varwidth: txt tx1
    {
      packed: no
    }
  }
}
$$
)";
constexpr long kRecs = 3000;

class VdbMapped : public VdbTest {
 protected:
  void SetUp() override {
    VdbTest::SetUp();
    VDB_map_reads(gsv, true);  // as while a search reads
  }

  // Database `name`, optimised (its members stored as one run each), its
  // varwidth data in a file of its own, record r holding n = r * mul, f = (r * mul) % 7 and txt "w<r * mul>".
  void Make(const std::string &name, long mul) {
    Write("zel10.map", kDesc);
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open_create(gsv, &db, P(name).c_str(), 0, VDB_OPEN_RW | VDB_OPEN_SEPARATE, "map"), 0)
        << Msgs();
    for (long r = 0; r < kRecs; r++) {
      ASSERT_EQ(VDBN_write_integer(gsv, db, "n", r, r * mul), 0) << Msgs();
      ASSERT_EQ(VDBN_write_integer(gsv, db, "f", r, (r * mul) % 7), 0);
      ASSERT_EQ(VDBN_write_string(gsv, db, "txt", r, ("w" + std::to_string(r * mul)).c_str()), 0);
    }
    ASSERT_EQ(VDB_destroy(gsv, db), 0) << Msgs();
    ASSERT_EQ(VdbOptimize(gsv, P(name).c_str(), P(name + ".tmp").c_str()), 0) << Msgs();
  }

  // Every value of `db` is that of Make(..., mul).
  void Expect(VDB *db, long mul) {
    for (long r = 0; r < kRecs; r++) {
      long v = -1;
      ASSERT_EQ(VDBN_read_integer(gsv, db, "n", r, &v), 0) << Msgs();
      ASSERT_EQ(v, r * mul) << r;
      char buf[32] = "";
      ASSERT_EQ(VDBN_read_entry(gsv, db, "txt", r, buf, sizeof buf - 1), 0) << Msgs();
      ASSERT_STREQ(buf, ("w" + std::to_string(r * mul)).c_str()) << r;
    }
    std::vector<unsigned char> col(kRecs);
    ASSERT_EQ(VDBF_read_column(gsv, db, VDBN_id(gsv, db, "f"), 0, kRecs, col.data(), kRecs), 0)
        << Msgs();
    for (long r = 0; r < kRecs; r++) ASSERT_EQ(col[size_t(r)], (r * mul) % 7) << r;
  }

  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  uint32_t Lookups() {
    VcmStats st{};
    VCM_stats(gsv, &st);
    return st.lookups + st.direct_reads;
  }
};

TEST_F(VdbMapped, AReadOnlyOpenReadsTheFilesBytesWithoutTheCache) {
  Make("x.ddd", 3);
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  Expect(db, 3);  // the first reads map the files
  uint32_t before = Lookups();
  Expect(db, 3);
  EXPECT_EQ(Lookups(), before) << "every read came from the mappings";
  VDB_destroy(gsv, db);
  // A database opened for writing goes through the cache as before, and
  // so does every read outside a search (an index being built or merged).
  ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_RW | VDB_OPEN_SEPARATE), 0) << Msgs();
  before = Lookups();
  Expect(db, 3);
  EXPECT_GT(Lookups(), before);
  VDB_destroy(gsv, db);
  ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  EXPECT_TRUE(VDB_map_reads(gsv, false));
  before = Lookups();
  Expect(db, 3);
  EXPECT_GT(Lookups(), before);
  VDB_destroy(gsv, db);
}

// A varwidth entry looked at where it lies (a search's postings): the
// mapping's bytes, valid while the open lasts even when the file is
// replaced; none while reads are not mapped, once the open wrote, or where
// another open of the session changed the entry and the file does not
// hold it yet: the read then gives the bytes.
TEST_F(VdbMapped, EntriesLookedAtInPlaceAreTheEntriesBytes) {
  namespace fs = std::filesystem;
  Make("x.ddd", 3);
  Make("y.ddd", 5);
  VDB *db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  int txt = VDBN_id(gsv, db, "txt");
  auto read = [&](VDB *d, long r) {
    std::string v(size_t(VDBF_entry_size(gsv, d, txt, r)), '\0');
    EXPECT_EQ(VDBF_read_entry(gsv, d, txt, r, v.data(), long(v.size())), 0) << Msgs();
    return v;
  };
  // The entry's bytes in place, or "" when it is not looked at in place.
  auto view = [&](VDB *d, long r) {
    const uint8_t *p = nullptr;
    long n = -1;
    int rc = VDBF_view_entry(gsv, d, txt, r, &p, &n);
    EXPECT_GE(rc, 0) << Msgs();
    return rc > 0 ? std::string(reinterpret_cast<const char *>(p), size_t(n)) : std::string();
  };
  for (long r : {0L, 1L, kRecs / 2, kRecs - 1}) {
    EXPECT_EQ(view(db, r), read(db, r)) << r;
    EXPECT_EQ(view(db, r).c_str(), "w" + std::to_string(r * 3)) << r;
  }
  // Starting the loads of entries touches nothing past the table, even for
  // records it does not have (ASan watches).
  const int32_t recs[] = {0, 7, int32_t(kRecs - 1), int32_t(kRecs), -1};
  VDBF_prefetch_entries(gsv, db, txt, recs, 5);
  EXPECT_EQ(view(db, kRecs - 1), read(db, kRecs - 1));
  const uint8_t *kept = nullptr;
  long kept_n = 0;
  ASSERT_EQ(VDBF_view_entry(gsv, db, txt, 7, &kept, &kept_n), 1);
  for (const auto &f : Listing())
    if (f.rfind("y.", 0) == 0 && f.find(".tmp") == std::string::npos)
      fs::rename(P(f), P("x." + f.substr(2)));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(kept), size_t(kept_n)).c_str(),
            std::string("w21"));
  EXPECT_EQ(VDBF_view_entry(gsv, db, txt, kRecs, &kept, &kept_n), 0) << "no such entry";
  VDB_map_reads(gsv, false);
  EXPECT_EQ(view(db, 7), "");
  EXPECT_EQ(read(db, 7).c_str(), std::string("w21"));
  VDB_map_reads(gsv, true);
  VDB_destroy(gsv, db);

  // x now holds y's values (5 each).
  VDB *reader = nullptr, *writer = nullptr;
  ASSERT_EQ(VDB_open(gsv, &reader, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  ASSERT_EQ(VDB_open(gsv, &writer, P("x.ddd").c_str(), VDB_OPEN_SEPARATE | VDB_OPEN_LAZY_WRITE), 0)
      << Msgs();
  EXPECT_EQ(view(reader, 10).c_str(), std::string("w50"));
  ASSERT_EQ(VDBN_write_string(gsv, writer, "txt", 10, "w"), 0) << Msgs();  // in place, cached
  ASSERT_EQ(VDBN_write_string(gsv, writer, "txt", 11, "a longer value"), 0) << Msgs();
  for (long r : {10L, 11L, 12L}) {
    std::string v = view(reader, r);
    if (!v.empty()) {
      EXPECT_EQ(v, read(reader, r)) << r;
    }
  }
  EXPECT_EQ(read(reader, 10).c_str(), std::string("w"));
  EXPECT_EQ(read(reader, 11).c_str(), std::string("a longer value"));
  EXPECT_EQ(view(writer, 12), "") << "an open that wrote reads through the cache";
  EXPECT_EQ(read(writer, 12).c_str(), std::string("w60"));
  VDB_destroy(gsv, writer);
  VDB_destroy(gsv, reader);
}

// As a merge replaces a partition: new files renamed over the old ones, or
// the old ones removed, while a search has them open.
TEST_F(VdbMapped, FilesReplacedOrRemovedUnderAnOpenKeepTheirBytes) {
  namespace fs = std::filesystem;
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "replaced");
    Make("x.ddd", 3);
    Make("y.ddd", 5);
    VDB *db = nullptr;
    ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
    Expect(db, 3);
    // Every file of database y (its packed file and its data file) put
    // in the place of x's, or x's removed.
    int moved = 0;
    for (const auto &f : Listing())
      if (remove && f.rfind("x.", 0) == 0)
        moved += fs::remove(P(f)) ? 1 : 0;
      else if (!remove && f.rfind("y.", 0) == 0 && f.find(".tmp") == std::string::npos)
        fs::rename(P(f), P("x." + f.substr(2))), moved++;
    ASSERT_EQ(moved, 2) << testing::PrintToString(Listing());
    Expect(db, 3);
    VDB_destroy(gsv, db);
    if (!remove) {
      ASSERT_EQ(VDB_open(gsv, &db, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
      Expect(db, 5);  // a new open reads the new files
      VDB_destroy(gsv, db);
    }
    for (const auto &f : Listing())
      if (f.rfind("x.", 0) == 0 || f.rfind("y.", 0) == 0) fs::remove(P(f));
  }
}

// A deletion as the work machinery makes it (a lazy-write open of the
// same file in the same session) is seen by the reading open before and
// after it reaches the file, and an open sees its own writes.
TEST_F(VdbMapped, ChangesOfTheSessionAreSeenBeforeTheyReachTheFile) {
  Make("x.ddd", 3);
  VDB *reader = nullptr, *writer = nullptr;
  ASSERT_EQ(VDB_open(gsv, &reader, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  Expect(reader, 3);
  ASSERT_EQ(VDB_open(gsv, &writer, P("x.ddd").c_str(), VDB_OPEN_SEPARATE | VDB_OPEN_LAZY_WRITE), 0)
      << Msgs();
  Expect(writer, 3);
  int fid = VDBN_id(gsv, reader, "f");
  auto column_at = [&](VDB *db, long r) {
    std::vector<unsigned char> col(kRecs);
    EXPECT_EQ(VDBF_read_column(gsv, db, fid, 0, kRecs, col.data(), kRecs), 0) << Msgs();
    return int(col[size_t(r)]);
  };
  long v = 0;
  ASSERT_EQ(VDBN_write_integer(gsv, writer, "f", 10, 6), 0) << Msgs();
  ASSERT_EQ(VDBN_write_integer(gsv, writer, "n", 11, 99), 0) << Msgs();
  EXPECT_EQ(column_at(writer, 10), 6);
  EXPECT_EQ(column_at(reader, 10), 6);
  ASSERT_EQ(VDBN_read_integer(gsv, reader, "n", 11, &v), 0);
  EXPECT_EQ(v, 99);
  ASSERT_EQ(VDB_commit(gsv, writer, 0), 0) << Msgs();
  EXPECT_EQ(column_at(reader, 10), 6);
  ASSERT_EQ(VDBN_read_integer(gsv, reader, "n", 11, &v), 0);
  EXPECT_EQ(v, 99);
  VDB_destroy(gsv, writer);
  VDB_destroy(gsv, reader);
  ASSERT_EQ(VDB_open(gsv, &reader, P("x.ddd").c_str(), VDB_OPEN_SEPARATE), 0) << Msgs();
  EXPECT_EQ(column_at(reader, 10), 6);
  EXPECT_EQ(column_at(reader, 12), (12 * 3) % 7);
  VDB_destroy(gsv, reader);
}

}  // namespace
