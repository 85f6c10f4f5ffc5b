// The partition package over real partition files: starting from a list
// or a ".pdd", lookups by number, session number, id and time, the stamp
// check between "ddd" and "did", and the "uid" rule for "_" names.
#include <cstring>

#include "engine/base/msgnums.h"
#include "engine/index/fwbuf.h"
#include "engine/index/part.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

// Document data cut down to what MakePartition writes: one id per document, and a header row with
// the key list and the stamp.
const char *kDdd = R"($control: 1
descriptor:
{
  data-table: doc
  {
    fixwidth: _DOCID 4 UNSIGNED-INTEGER
  }
  data-table: hdr
  {
    varwidth: _DOCIDX dix
    fixwidth: _DDDSTAMP 4 UNSIGNED-INTEGER
  }
}
$$
)";

// One row per partition. The document count has 2 bytes, so a row can state at most 65535
// documents.
const char *kPdd = R"($control: 1
descriptor:
{
  data-table: prt
  {
    varwidth: _PDD_PARTPATH ppv
    fixwidth: _PDD_NUMDOCS 2 UNSIGNED-INTEGER
    varwidth: _PDD_DOCIDX pdv
  }
}
$$
)";

// Each test builds its files in the scratch folder, starts a package on `gsv` and looks partitions
// up through the package functions.
class Part : public FwTest {
 protected:
  void SetUp() override {
    FwTest::SetUp();
    dir.Write("zel.ddd", kDdd);
    dir.Write("zel.pdd", kPdd);
  }
  // The package hangs on `gsv` rather than on the test object, so it is taken down here even when
  // an ASSERT leaves a test early.
  void TearDown() override { PartPkgDestroy(gsv); }

  // A partition "name" of `docs` documents whose key list is one run from
  // `firstId`, with stamps ddd / did.
  void MakePartition(const std::string &name, uint32_t docs, uint32_t firstId, uint32_t dddStamp, uint32_t didStamp) {
    VDB *ddd = Create(name + ".ddd", dir.P("zel.ddd"));
    ASSERT_NE(ddd, nullptr);
    for (uint32_t i = 0; i < docs; i++) ASSERT_EQ(VDBN_write_integer(gsv, ddd, "_DOCID", i, firstId + i), 0);
    // The key list is one 12-byte record: first id, number of ids, and four bytes left at zero.
    // With firstId 5 and docs 10 it covers the ids 5 to 14.
    uint8_t keys[12] = {};
    FwPut32(keys, firstId);
    FwPut32(keys + 4, docs);
    ASSERT_EQ(VDBN_write_entry(gsv, ddd, "_DOCIDX", 0, keys, sizeof keys), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, ddd, "_DDDSTAMP", 0, dddStamp), 0);
    VDB_destroy(gsv, ddd);
    VDB *did = CreatePsw(name + ".did");
    ASSERT_NE(did, nullptr);
    ASSERT_EQ(FW_write_numdocs(gsv, did, docs), 0);
    // `didStamp` goes into the word index's copy of the document-data stamp, which has to equal
    // _DDDSTAMP. The word index's own stamp is 99 for every partition, so passing different
    // arguments creates exactly one mismatch.
    ASSERT_EQ(FW_write_dddstamp(gsv, did, didStamp), 0);
    ASSERT_EQ(FW_write_didstamp(gsv, did, 99, "iso"), 0);
    VDB_destroy(gsv, did);
  }
  // Each path ends with a NUL and one more NUL closes the list, as in "a\0b\0\0". The caller must
  // keep the string alive while it uses the c_str() pointer.
  std::string List(std::initializer_list<std::string> names) {
    std::string s;
    for (auto &n : names) s += dir.P(n) + '\0';
    return s + '\0';
  }
};

TEST_F(Part, DescriptorDashOrNoEntriesGivesAnEmptyPackage) {
  PartPkgArg a{};
  a.descriptor = "-";
  ASSERT_EQ(PartPkgInit(gsv, &a), 0);
  uint32_t s, e, total;
  uint16_t n;
  PartPkgBegin(gsv, &s, &e, &total, &n);
  EXPECT_EQ(n, 0);
  VDB *pdd = Create("c.pdd", dir.P("zel.pdd"));
  VDB_destroy(gsv, pdd);
  std::string name = dir.P("c");
  // The name is given without its extension, and the package is started again with no destroy in
  // between.
  a.descriptor = name.c_str();
  EXPECT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
}

TEST_F(Part, DescriptorWithoutDocumentCountsFailsTheStart) {
  dir.Write("bad.pdd.d", "$control: 1\ndescriptor:\n{\n  data-table: prt\n  {\n    varwidth: _PDD_PARTPATH ppv\n    "
                         "varwidth: _PDD_DOCIDX pdv\n  }\n}\n$$\n");
  VDB *pdd = Create("bad.pdd", dir.P("bad.pdd.d"));
  // One row is needed for the missing _PDD_NUMDOCS to matter, since a descriptor with no rows
  // starts without error in the test above.
  ASSERT_EQ(VDBN_write_string(gsv, pdd, "_PDD_PARTPATH", 0, dir.P("p1").c_str()), 0);
  VDB_destroy(gsv, pdd);
  PartPkgArg a{};
  std::string name = dir.P("bad.pdd");
  a.descriptor = name.c_str();
  EXPECT_LT(PartPkgInit(gsv, &a), 0);
  EXPECT_EQ(PartPkgGet(gsv), nullptr) << "the package is destroyed";
}

TEST_F(Part, KeyListOfCollectionThreeMapsIdsToSessionNumbers) {
  MakePartition("p1", 4, 1, 7, 7);
  MakePartition("p2", 10, 5, 8, 8);
  PartPkgArg a{};
  // With neither list nor descriptor the package starts empty, and the partitions are added one by
  // one below.
  ASSERT_EQ(PartPkgInit(gsv, &a), 0);
  Partition *p1 = nullptr, *p2 = nullptr;
  PartOpenArg o{};
  std::string path1 = dir.P("p1"), path2 = dir.P("p2");
  o.path = path1.c_str();
  o.timeMinor = 0xFFFFFFFFu;
  ASSERT_EQ(PartPartOpen(gsv, &p1, &o), 0) << k.log.Text();
  o.path = path2.c_str();
  o.collNum = 3;
  ASSERT_EQ(PartPartOpen(gsv, &p2, &o), 0) << k.log.Text();
  EXPECT_EQ(p1->first, 1u);
  EXPECT_EQ(p2->first, 5u);
  EXPECT_EQ(p2->count, 10);
  // Collection number 3 shows up as 2 in the top byte of the id. The id (2 << 24) + 5 is p2's
  // first and gives session number 5; the last, with i = 9, gives 14.
  for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(PartByPri(gsv, (2u << 24) + 5 + i), p2->first + i);
  // The ids of p2 end at 14, so 15 is the first one past the run, and 0 means not found.
  EXPECT_EQ(PartByPri(gsv, (2u << 24) + 15), 0u);
  EXPECT_EQ(PartByPri(gsv, 3), 3u) << "collection-less ids";
  Partition *q = nullptr;
  uint32_t idx = 0;
  // Session number 8 lies in p2, which starts at 5, so the index within the partition is 8 - 5 =
  // 3.
  ASSERT_EQ(PartBySes(gsv, 8, &q, &idx), 0);
  EXPECT_EQ(q, p2);
  EXPECT_EQ(idx, 3u);
  EXPECT_EQ(PartByPnum(gsv, p2->pnum, 0), p2);
  EXPECT_EQ(PartByName(gsv, path1.c_str()), p1);
  // time order: consecutive clock values as both keys
  uint32_t cursor = 0;
  // The cursor starts at 0 and is advanced by each call; a null result ends the walk.
  EXPECT_EQ(PartLstLoop(gsv, &cursor), p1);
  EXPECT_EQ(PartLstLoop(gsv, &cursor), p2);
  EXPECT_EQ(PartLstLoop(gsv, &cursor), nullptr);
  // databases: mode 0 opens "did" after the stamp check
  EXPECT_EQ(PartDbsOpen(gsv, p2, 5), 0) << k.log.Text();
  EXPECT_NE(p2->did, nullptr);
  char dump[300];
  PartDumpOne(p2, dump, sizeof dump);
  // The text holds the partition number, the file name without its folder, the document count and
  // the first session number.
  EXPECT_EQ(std::string(dump), "(" + std::to_string(p2->pnum) + " p2-10 <5>)");
}

TEST_F(Part, StampMismatchIsRefused) {
  MakePartition("p1", 2, 1, 7, 8);
  PartPkgArg a{};
  std::string list = List({"p1"});
  a.list = list.c_str();
  // The start succeeds in spite of the differing stamps 7 and 8; the mismatch is reported by
  // PartDbsOpen.
  ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  Partition *p = PartByName(gsv, dir.P("p1").c_str());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PartDbsOpen(gsv, p, 5), MN_PART_STAMP_DIFF);
  EXPECT_EQ(p->state, PART_STATE_FAILED);
  EXPECT_TRUE(k.log.Saw(MN_PART_STAMP_DIFF));
}

TEST_F(Part, PackageFromADescriptorAndDeleteRangeIncludesItsEnd) {
  MakePartition("p1", 3, 1, 1, 1);
  MakePartition("p2", 3, 4, 1, 1);
  VDB *pdd = Create("c.pdd", dir.P("zel.pdd"));
  const char *names[2] = {"p1", "p2"};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(VDBN_write_string(gsv, pdd, "_PDD_PARTPATH", i, dir.P(names[i]).c_str()), 0);
    ASSERT_EQ(VDBN_write_integer(gsv, pdd, "_PDD_NUMDOCS", i, 3), 0);
    uint8_t keys[12] = {};
    // Gives the runs 1 to 3 and 4 to 6, the same ids that MakePartition stored.
    FwPut32(keys, 1 + 3 * i);
    FwPut32(keys + 4, 3);
    ASSERT_EQ(VDBN_write_entry(gsv, pdd, "_PDD_DOCIDX", i, keys, sizeof keys), 0);
  }
  VDB_destroy(gsv, pdd);
  PartPkgArg a{};
  std::string name = dir.P("c");
  a.descriptor = name.c_str();
  a.first = 100;
  ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  Partition *p2 = PartByName(gsv, dir.P("p2").c_str());
  ASSERT_NE(p2, nullptr);
  // Numbering starts at 100, so p1 has 100 to 102 and p2 has 103 to 105. Id 5 is p2's second
  // document, hence 104 below.
  EXPECT_EQ(p2->first, 103u);
  EXPECT_EQ(p2->ddd, nullptr) << "count and keys given: nothing opened";
  EXPECT_EQ(PartByPri(gsv, 5), 104u);
  PartSesDeleteRange(gsv, 101, 2);  // 101 .. 103, both ends included
  // The range reaches 103, p2's first number, so p2 is gone. p1 starts at 100, ahead of the range,
  // and stays although 101 and 102 are its numbers.
  EXPECT_EQ(PartByName(gsv, dir.P("p2").c_str()), nullptr);
  EXPECT_NE(PartByName(gsv, dir.P("p1").c_str()), nullptr);
  EXPECT_EQ(PartByPri(gsv, 5), 0u);
}

TEST_F(Part, ClosingAfterItsDatabasesForgetsThePartitionsIds) {
  MakePartition("p1", 4, 1, 1, 1);
  MakePartition("p2", 3, 20, 1, 1);
  PartPkgArg a{};
  std::string list = List({"p1", "p2"});
  a.list = list.c_str();
  ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  Partition *p1 = PartByName(gsv, dir.P("p1").c_str());
  ASSERT_NE(p1, nullptr);
  // Looked up once while the databases are open, so the later checks can tell a kept answer from a
  // lost one.
  ASSERT_EQ(PartByPri(gsv, 2), 2u);
  // The key list goes with the databases; the ids still answer.
  ASSERT_EQ(PartDbsClose(gsv, p1), 0);
  EXPECT_EQ(p1->keys, nullptr);
  EXPECT_EQ(PartByPri(gsv, 4), 4u);
  ASSERT_EQ(PartPartClose(gsv, p1, 0), 0);
  for (uint32_t id : {1u, 2u, 4u}) EXPECT_EQ(PartByPri(gsv, id), 0u) << id;
  // p2 follows p1's four documents with the numbers 5 to 7, and id 21 is its second document, so
  // the answer is still 6.
  EXPECT_EQ(PartByPri(gsv, 21), 6u) << "the other partition keeps its ids";
}

TEST_F(Part, APartitionCountedLateTakesSessionNumbersOfItsOwn) {
  // p1's document data is not there when the package starts: its open
  // fails and it has no documents yet; p2 opens behind it.
  MakePartition("p2", 3, 20, 1, 1);
  PartPkgArg a{};
  std::string list = List({"p1", "p2"});
  a.list = list.c_str();
  ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  Partition *p1 = PartByName(gsv, dir.P("p1").c_str()), *p2 = PartByName(gsv, dir.P("p2").c_str());
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->state, PART_STATE_FAILED);
  EXPECT_EQ(p1->count, 0);
  // A partition without a count takes up no session numbers, so p2 begins at 1 although it is
  // second in the list.
  EXPECT_EQ(p2->first, 1u);
  // Once it is there, the next open counts it.
  MakePartition("p1", 4, 1, 1, 1);
  // Mode 2 makes the lookup try the open again, while the mode 0 used in an earlier test is a
  // plain lookup.
  ASSERT_EQ(PartByPnum(gsv, p1->pnum, 2), p1);
  ASSERT_EQ(p1->count, 4);
  EXPECT_EQ(p1->first, 4u) << "after p2's numbers, not on them";
  // p2 holds 1 to 3 and p1 holds 4 to 7; the cases check the first and last number of each.
  struct {
    uint32_t ses;
    Partition *part;
    uint32_t index;
  } cases[] = {{1, p2, 0}, {3, p2, 2}, {4, p1, 0}, {7, p1, 3}};
  for (auto &c : cases) {
    Partition *q = nullptr;
    // Starts at a value no case expects, so an index that was never filled in can't pass for 0.
    uint32_t idx = 99;
    ASSERT_EQ(PartBySes(gsv, c.ses, &q, &idx), 0) << c.ses;
    EXPECT_EQ(q, c.part) << c.ses;
    EXPECT_EQ(idx, c.index) << c.ses;
  }
  Partition *q = nullptr;
  uint32_t idx = 0;
  EXPECT_LT(PartBySes(gsv, 8, &q, &idx), 0);
  // Id 2 is p1's second document, 4 + 1 = 5, and id 21 is p2's second, 1 + 1 = 2.
  EXPECT_EQ(PartByPri(gsv, 2), 5u);
  EXPECT_EQ(PartByPri(gsv, 21), 2u);
  // A partition opened after keeps clear of both.
  MakePartition("p3", 2, 40, 1, 1);
  Partition *p3 = nullptr;
  PartOpenArg o{};
  std::string path3 = dir.P("p3");
  o.path = path3.c_str();
  o.timeMinor = 0xFFFFFFFFu;
  ASSERT_EQ(PartPartOpen(gsv, &p3, &o), 0) << k.log.Text();
  // p1's last number is 7, so the new partition starts at 8, even though p1 comes before p2 in the
  // list.
  EXPECT_EQ(p3->first, 8u);
  ASSERT_EQ(PartPartClose(gsv, p1, 0), 0);
  EXPECT_EQ(PartByPri(gsv, 2), 0u);
  // Number 4 was p1's first; closing p1 leaves a gap that neither p2 nor p3 answers for.
  EXPECT_LT(PartBySes(gsv, 4, &q, &idx), 0);
}

// Supplies a name for kind 32 only and returns 1 for the other kinds. The caller's buffer must
// hold 256 bytes.
int FakeXidName(_GsvRec *, Partition *p, int kind, char *buf) {
  if (kind != 32) return 1;
  std::snprintf(buf, 256, "%s.uid", p->path);
  return 0;
}

TEST_F(Part, UnderscoreNamesOpenNoUserIndex) {
  dir.Write("zel10.uid", "$control: 1\ndescriptor:\n{\n  data-table: u\n  {\n    fixwidth: NUMDOCS 4 UNSIGNED-INTEGER\n"
                         "    varwidth: PARTNAME pnv\n  }\n}\n$$\n");
  MakePartition("x", 2, 1, 1, 1);
  MakePartition("_x", 2, 3, 1, 1);
  // This is a local object whose address is handed over, so it must be unset before the test body
  // ends, as the last line does.
  PartXidOps ops{FakeXidName, nullptr, nullptr};
  PartSetXidOps(&ops);
  PartPkgArg a{};
  a.indexFlags = PART_XID_UID_CREATE;
  std::string list = List({"x", "_x"});
  a.list = list.c_str();
  ASSERT_EQ(PartPkgInit(gsv, &a), 0) << k.log.Text();
  Partition *x = PartByName(gsv, dir.P("x").c_str()), *ux = PartByName(gsv, dir.P("_x").c_str());
  ASSERT_TRUE(x && ux);
  // The return values are left unchecked here; the test judges by which database pointers are set
  // afterwards.
  PartDbsOpen(gsv, x, 5);
  PartDbsOpen(gsv, ux, 5);
  EXPECT_EQ(ux->uid, nullptr);
  // Shows that the open did get as far as the word index, so the null `uid` isn't just the result
  // of an open that failed early.
  EXPECT_NE(ux->did, nullptr);
  PartSetXidOps(nullptr);
}

}  // namespace
