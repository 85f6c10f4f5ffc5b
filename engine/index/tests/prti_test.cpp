// Partition descriptors: fashion texts, the id-range checker and key
// lists, and the PRTI driver creating and updating a descriptor over real
// partition databases (ids handed out, partition fields copied, failures
// leaving the old state).
#include <sys/stat.h>

#include <filesystem>

#include "engine/base/files/io.h"
#include "engine/base/memory/heap.h"
#include "engine/index/imdrv.h"
#include "engine/index/prti.h"
#include "engine/index/tests/index_test.h"
#include "tests/support/steps.h"

namespace fs = std::filesystem;

namespace {

using ztest::IndexTest;

// The tests drive partition runs over small databases built in a scratch directory, then reopen
// the files to see what a run left behind. Run passes one set of arguments through startup, driver
// and shutdown, while Listed and Keys turn descriptor and partition records into values that can
// be compared. A few tests call the mask, fashion, id-range and key-list helpers directly. The
// fixture's directory, messages and gsv are shared by all steps of a test, so an update step
// depends on the create step before it.
class Prti : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    mkdir(P("parts").c_str(), 0777);
  }
  // Runs PRTI over the descriptor "parts.pdd".
  int Run(int create, std::vector<const char*> add, long highest = 0, const char* remove = nullptr,
          const char* fashion = nullptr) {
    // The list must end in a null pointer, so its size is now at least 1. An empty argument
    // therefore gives size 1 and is passed as a null add_list below.
    add.push_back(nullptr);
    PrtiArgs a{};
    // The arguments keep a bare pointer into this string, so it has to live until shutdown
    // returns.
    std::string base = P("parts");
    a.pdd = base.c_str();
    a.add_list = add.size() > 1 ? add.data() : nullptr;
    a.create = create;
    a.highest = highest;
    a.remove = remove;
    a.fashion = fashion;
    EXPECT_EQ(PRTI_startup(gsv, &a), 0);
    int rc = PRTI_driver(gsv, &a);
    // Shutdown runs even when the driver failed, and the driver's own code is returned so that
    // tests can expect -2.
    EXPECT_EQ(PRTI_shutdown(gsv, &a), 0);
    return rc;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    VDB* db = nullptr;
    if (VDB_open(gsv, &db, P("parts.pdd").c_str(), 0) < 0) return {"<none>"};
    long n = VDBN_num_entries(gsv, db, "_PDD_PARTPATH");
    for (long i = 0; i < n; i++)
      out.push_back(ReadText(db, "_PDD_PARTPATH", i) + ":" +
                    std::to_string(ReadInt(db, "_PDD_NUMDOCS", i)));
    VDB_close(gsv, db, 0);
    return out;
  }
  // Returns a flat list of pairs, first id then count: {121, 3} stands for 121 to 123. A failed
  // read gives {999}, whose odd length can't equal any list of pairs.
  std::vector<uint32_t> Keys(VDB* db, const char* field, long rec) {
    void* buf = nullptr;
    long len = 0;
    std::vector<uint32_t> runs;
    int fid = VDBN_id(gsv, db, field);
    if (VDBF_read_alloc(gsv, db, fid, rec, &buf, &len) < 0) return {999};
    PRTI_keys_decode(static_cast<uint8_t*>(buf), len, &runs);
    VDBF_read_free(gsv, &buf);
    return runs;
  }
  // Looks at the top directory alone, so files inside parts/ are not seen. Sorting is needed
  // because directory iteration has no fixed order.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Prti, SecurityMaskFromTheDeleteField) {
  Write("del.tdd",
        "$control: 1\ndescriptor:\n{\n  data-table: dd1\n  {\n"
        "    fixwidth: _DOCID 4 UNSIGNED-INTEGER\n    fixwidth: _DELETE 4 SIGNED-INTEGER\n"
        "  }\n}\n$$\n");
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open_create(gsv, &db, P("d.ddd").c_str(), 0, VDB_OPEN_RW, P("del.tdd").c_str()), 0)
      << Msgs();
  // The 7 shows that any nonzero value counts as deleted, not just 1. Ten records make the mask
  // cross a byte: the first byte becomes 0xED (records 1 and 4 clear), and record 9 is bit 1 of
  // the second.
  const long deleted[] = {0, 1, 0, 0, 7, 0, 0, 0, 0, 1};
  for (long i = 0; i < 10; i++) {
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", i, i + 1), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, db, "_DELETE", i, deleted[i]), 0);
  }
  uint8_t* mask = nullptr;
  ASSERT_EQ(DDD_security_mask(gsv, db, 0, &mask), 0) << Msgs();
  ASSERT_NE(mask, nullptr);
  for (long i = 0; i < 10; i++)  // set: the documents whose _DELETE is 0
    EXPECT_EQ((mask[i / 8] >> (i % 8)) & 1, deleted[i] == 0 ? 1 : 0) << i;
  // The caller owns the mask and gives it back to heap0.
  HEAP_free_huge(gsv, gsv->heap0, mask);
  VDB_close(gsv, db, 0);
  // Neither field: no mask, no failure.
  Write("none.tdd",
        "$control: 1\ndescriptor:\n{\n  data-table: dd1\n  {\n"
        "    fixwidth: _DOCID 4 UNSIGNED-INTEGER\n  }\n}\n$$\n");
  ASSERT_EQ(VDB_open_create(gsv, &db, P("n.ddd").c_str(), 0, VDB_OPEN_RW, P("none.tdd").c_str()),
            0);
  ASSERT_EQ(VDBN_write_integer(gsv, db, "_DOCID", 0, 1), 0);
  // Starting from a pointer that is not null proves that the call itself stores the null.
  mask = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(DDD_security_mask(gsv, db, 0, &mask), 0);
  EXPECT_EQ(mask, nullptr);
  VDB_close(gsv, db, 0);
}

TEST_F(Prti, FashionFilesAreFramedAndExact) {
  ASSERT_EQ(PDD_write_fashion(gsv, P("f").c_str()), 0) << Msgs();
  std::string t = Read(P("f.pdd"));
  std::string head = "# f.pdd - written by ";
  // The rest of the first line varies, so only its start is compared here, and the exact
  // comparison below begins after the first newline.
  ASSERT_EQ(t.compare(0, head.size(), head), 0) << t;
  std::string body = t.substr(t.find('\n') + 1);
  EXPECT_EQ(body,
            "$control: 1\ndescriptor:\n{\n"
            "  data-table: pd1\n  {\n    varwidth: _PDD_PARTNAME\tpd2\n"
            "      /indexed = yes\n  }\n"
            "  data-table: pdf\n  {\n    varwidth: _PDD_PARTPATH\tpdv\n"
            "    fixwidth: _PDD_NUMDOCS\t2 unsigned-integer\n"
            "    varwidth: _PDD_DOCIDX\tpdv\n      /_hexdata = yes\n"
            "    varwidth: _PDD_VALID\tpdv\n"
            "# Start of partition fields\n# End of partition fields\n"
            "  }\n}\n$$\n");

  // Each field of the list gets a data table of its own, c00 and then c01, and the blank after the
  // comma does not become part of the name.
  ASSERT_EQ(CHD_write_fashion(gsv, P("f").c_str(), "AUTHOR, KIND"), 0);
  t = Read(P("f.chd"));
  EXPECT_EQ(t.substr(t.find('\n') + 1),
            "$control: 1\ndescriptor:\n{\n"
            "  data-table: c00\n  {\n    varwidth: AUTHOR\tchv\n"
            "      /indexed = yes\n  }\n"
            "  data-table: c01\n  {\n    varwidth: KIND\tchv\n"
            "      /indexed = yes\n  }\n}\n$$\n");
}

TEST_F(Prti, IdRangesRefuseOverlapsAndJoinNeighbours) {
  // Input is a first id and a count, while runs hold the first and last id. (10, 5) is 10 to 14,
  // so adding 14 overlaps and leaves the list as it was, 15 joins on the right, and (8, 2), which
  // is 8 to 9, joins on the left. (7, 4) reaches 10 and is refused.
  struct Case {
    long f1, n1, f2, n2;
    int rc;
    std::vector<std::pair<long, long>> runs;
  } cases[] = {
      {10, 5, 14, 2, -2, {{10, 14}}}, {10, 5, 15, 2, 0, {{10, 16}}},
      {15, 2, 10, 5, 0, {{10, 16}}},  {10, 5, 20, 2, 0, {{10, 14}, {20, 21}}},
      {10, 5, 8, 2, 0, {{8, 14}}},    {10, 5, 7, 4, -2, {{10, 14}}},
  };
  for (const Case& c : cases) {
    ChkIdList l;
    CHKID_init(gsv, &l);
    ASSERT_EQ(CHKID_next(gsv, &l, c.f1, c.n1), 0);
    EXPECT_EQ(CHKID_next(gsv, &l, c.f2, c.n2), c.rc) << c.f2;
    EXPECT_EQ(l.runs, c.runs) << c.f2;
    CHKID_term(gsv, &l);
  }
}

TEST_F(Prti, KeyListsJoinWhenContiguous) {
  std::vector<uint32_t> a = {1, 10};
  // The list covers 1 to 10 and the new pair starts at 11, so the counts add up to 15.
  PRTI_keys_join(&a, {11, 5});
  EXPECT_EQ(a, (std::vector<uint32_t>{1, 15}));
  // 30 does not follow 15, so the pairs are appended. The two added pairs stay apart although 30
  // to 31 and 32 are neighbours.
  PRTI_keys_join(&a, {30, 2, 32, 1});
  EXPECT_EQ(a, (std::vector<uint32_t>{1, 15, 30, 2, 32, 1}));
  // Each number takes four bytes, low byte first, and four zero bytes end the list. Decoding gives
  // back the pair without that end mark.
  std::vector<uint8_t> bytes = PRTI_keys_encode({121, 3});
  EXPECT_EQ(bytes, (std::vector<uint8_t>{121, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint32_t> back;
  PRTI_keys_decode(bytes.data(), long(bytes.size()), &back);
  EXPECT_EQ(back, (std::vector<uint32_t>{121, 3}));
}

TEST_F(Prti, CreateGivesNewPartitionsTheIdsAfterTheHighest) {
  MakeDdd("parts/p1", 3);
  MakeDdd("parts/p2", 2);
  // With 120 as the highest id, p1 gets 121 to 123 and p2 gets 124 to 125.
  ASSERT_EQ(Run(PRTI_CREATE, {"parts/p1", "parts/p2"}, 120), 0) << Msgs();
  EXPECT_EQ(Listed(), (std::vector<std::string>{"parts/p1:3", "parts/p2:2"}));
  EXPECT_EQ(Read(P("parts.pil")), "parts/p1\nparts/p2\n");

  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("parts/p1.ddd").c_str(), 0), 0);
  EXPECT_EQ(ReadInt(db, "_DOCID", 0), 121);
  EXPECT_EQ(ReadInt(db, "_DOCID", 2), 123);
  EXPECT_EQ(Keys(db, "_DOCIDX", 0), (std::vector<uint32_t>{121, 3}));
  EXPECT_NE(ReadText(db, "_PARTDESC", 0).find("(Version 1.5.6) - "), std::string::npos);
  VDB_close(gsv, db, 0);
  ASSERT_EQ(VDB_open(gsv, &db, P("parts.pdd").c_str(), 0), 0);
  EXPECT_EQ(Keys(db, "_PDD_DOCIDX", 1), (std::vector<uint32_t>{124, 2}));
  EXPECT_EQ(ReadText(db, "_PDD_PARTNAME", 1), "p2");
  VDB_close(gsv, db, 0);

  // Update: a third partition continues after the highest id in use; a
  // name that is not listed only warns.
  MakeDdd("parts/p3", 1);
  // A highest of 0 does not restart the numbering: 125 is the last id in use, so p3 gets 126.
  ASSERT_EQ(Run(PRTI_UPDATE, {"parts/p3"}, 0, "nosuch"), 0) << Msgs();
  EXPECT_TRUE(Saw(MN_PRTI_NOT_LISTED));
  ASSERT_EQ(VDB_open(gsv, &db, P("parts/p3.ddd").c_str(), 0), 0);
  EXPECT_EQ(ReadInt(db, "_DOCID", 0), 126);
  VDB_close(gsv, db, 0);

  // Removing blanks the entry and leaves the others.
  ASSERT_EQ(Run(PRTI_UPDATE, {}, 0, "parts/p1"), 0) << Msgs();
  // The blanked record keeps its place and its count, so the record numbers of the other
  // partitions do not shift. The .pil file just leaves it out.
  EXPECT_EQ(Listed(), (std::vector<std::string>{":3", "parts/p2:2", "parts/p3:1"}));
  EXPECT_EQ(Read(P("parts.pil")), "parts/p2\nparts/p3\n");
}

TEST_F(Prti, FailuresLeaveTheOldStateWhole) {
  MakeDdd("parts/p1", 5, {10, 11, 12, 13, 14});
  ASSERT_EQ(Run(PRTI_CREATE, {"parts/p1"}), 0) << Msgs();
  auto before = Listed();
  std::string pdd_bytes = Read(P("parts.pdd"));

  // The listed partition holds 10 to 14. The cases reuse 14, mix an unset id 0 with a set one, ask
  // for three ids after 0xFFFFFE (which would run to 0x1000001), and add p1 a second time.
  struct Case {
    const char* name;
    std::vector<long> ids;
    int count;
    long highest;
    int message;
  } cases[] = {
      {"overlap", {14, 15}, 2, 0, MN_PRTI_ID_OVERLAP},
      {"inconsistent", {0, 15}, 2, 0, MN_PRTI_BAD_DOCIDS},
      {"overflow", {}, 3, 0xFFFFFE, MN_PRTI_ID_OVERFLOW},
      {"duplicate", {}, 1, 0, MN_PRTI_DUPLICATE},
  };
  for (const Case& c : cases) {
    // Without this, a message from an earlier case could satisfy the check below.
    msgs.clear();
    std::string part = std::string("parts/") + (strcmp(c.name, "duplicate") ? "q" : "p1");
    if (strcmp(c.name, "duplicate")) MakeDdd(part, c.count, c.ids);
    EXPECT_EQ(Run(PRTI_UPDATE, {part.c_str()}, c.highest), -2) << c.name;
    EXPECT_TRUE(Saw(c.message)) << c.name << "\n" << Msgs();
    EXPECT_EQ(Listed(), before) << c.name;
    // Comparing the raw bytes also catches changes that Listed doesn't read.
    EXPECT_TRUE(Read(P("parts.pdd")) == pdd_bytes) << c.name;
  }
  // (10, 5) then (15, 2) is accepted.
  MakeDdd("parts/q", 2, {15, 16});
  EXPECT_EQ(Run(PRTI_UPDATE, {"parts/q"}), 0) << Msgs();
}

TEST_F(Prti, FailedCreateLeavesNoDescriptor) {
  MakeDdd("parts/p1", 3);
  // One good partition before the missing one: the run fails as a whole and p1 is not listed
  // alone.
  EXPECT_EQ(Run(PRTI_CREATE, {"parts/p1", "parts/missing"}), -2);
  EXPECT_FALSE(fs::exists(P("parts.pdd")));
  // Any other name here would be a leftover of the failed run. The .pil file may be there but need
  // not be.
  for (const std::string& f : Files())
    EXPECT_TRUE(f == "parts" || f == "fashion" || f == "zel10.tdd" || f == "parts.pil") << f;
  // Stopped after the entries are written: the same.
  {
    // The stop makes the driver return -2 inside this process, and the braces limit it to this one
    // run.
    zeltest::StepStop stop(StepSite::PRTI_WRITE_ENTRIES);
    EXPECT_EQ(Run(PRTI_CREATE, {"parts/p1"}), -2);
  }
  EXPECT_FALSE(fs::exists(P("parts.pdd")));
  // ... and the partition kept no ids from the failed run.
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("parts/p1.ddd").c_str(), 0), 0);
  EXPECT_EQ(ReadInt(db, "_DOCID", 0), 0);
  VDB_close(gsv, db, 0);
}

TEST_F(Prti, PartitionFieldsAreCopiedWithTheirValidBits) {
  // A fashion with two partition fields.
  Write("fash.pdd", R"($control: 1
descriptor:
{
  data-table: pd1
  {
    varwidth: _PDD_PARTNAME	pd2
      /indexed = yes
  }
  data-table: pdf
  {
    varwidth: _PDD_PARTPATH	pdv
    fixwidth: _PDD_NUMDOCS	2 unsigned-integer
    varwidth: _PDD_DOCIDX	pdv
    varwidth: _PDD_VALID	pdv
    varwidth: PSOURCE	pdv
  }
}
$$
)");
  MakeDdd("parts/p1", 1);
  MakeDdd("parts/p2", 1);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("parts/p1.ddd").c_str(), VDB_OPEN_RW), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "PSOURCE", 0, "archive"), 0) << Msgs();
  VDB_close(gsv, db, 4);
  ASSERT_EQ(VDB_open(gsv, &db, P("parts/p2.ddd").c_str(), VDB_OPEN_RW), 0);
  // 1100 characters are too many to copy. The run still succeeds, but it reports the field and
  // leaves its valid bit clear.
  ASSERT_EQ(VDBN_write_string(gsv, db, "PSOURCE", 0, std::string(1100, 'x').c_str()), 0);
  VDB_close(gsv, db, 4);

  ASSERT_EQ(Run(PRTI_CREATE, {"parts/p1", "parts/p2"}, 0, nullptr, P("fash").c_str()), 0) << Msgs();
  EXPECT_TRUE(Saw(MN_PRTI_FIELD_TOO_BIG));
  ASSERT_EQ(VDB_open(gsv, &db, P("parts.pdd").c_str(), 0), 0);
  // The field's id in the descriptor is also its bit number in _PDD_VALID: id 10, for example,
  // would be byte 1, mask 4.
  int src = VDBN_id(gsv, db, "PSOURCE");
  EXPECT_EQ(ReadText(db, "PSOURCE", 0), "archive");
  uint8_t v[8] = {};
  VDBN_read_entry(gsv, db, "_PDD_VALID", 0, v, sizeof v);
  EXPECT_TRUE(v[src / 8] & (1 << (src % 8)));
  // Cleared so that a bit read from record 0 cannot be mistaken for one of record 1.
  memset(v, 0, sizeof v);
  VDBN_read_entry(gsv, db, "_PDD_VALID", 1, v, sizeof v);
  EXPECT_FALSE(v[src / 8] & (1 << (src % 8)));
  VDB_close(gsv, db, 0);
}

}  // namespace
