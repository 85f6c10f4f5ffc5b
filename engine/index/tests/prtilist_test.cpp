// The lists partition info keeps beside the descriptor: "words.wld" (every
// word of the partitions with its clusters, as one index of all of them
// would hold them) rebuilt, updated with an added partition, and deleted;
// "choices.chd" with each distinct value of a chosen field once.
#include <filesystem>

#include "engine/index/tests/mrgtest.h"

namespace fs = std::filesystem;

namespace {

using mrgtest::Part;
using mrgtest::Pos;

// The tests build partitions that already carry ids, run the driver with a mode for each list, and
// compare the resulting columns with what the partitions hold. For the word list the yardstick is
// one index built over the joined documents. Each test goes through rebuild, update and delete in
// that order, since each step works on the files the one before it left.
const char kWldFashion[] = R"($control: 1
descriptor:
{
  data-table: wl1
  {
    varwidth: FWWORD wlw
    fixwidth: CASEDEX 3 UNSIGNED-INTEGER
    fixwidth: STEMDEX 3 UNSIGNED-INTEGER
    fixwidth: SOUNDEX 3 UNSIGNED-INTEGER
  }
  data-table: wlx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";

class PrtiList : public mrgtest::MergeTest {
 protected:
  void SetUp() override {
    MergeTest::SetUp();
    fs::create_directories(P("fashion"));
    Write("fashion/fashion.wld", kWldFashion);
  }
  // Ids are left alone here, because MakePartition has already given each partition its first id.
  int Run(int create, std::vector<std::string> add, int wld, int chd,
          const char* fields = nullptr) {
    std::string base = P("parts");
    std::vector<std::string> names;
    for (auto& a : add) names.push_back(P(a));
    std::vector<const char*> ptrs;
    // Pointers are taken only once names is complete, as a growing vector would move the strings
    // and leave them dangling.
    for (auto& n : names) ptrs.push_back(n.c_str());
    ptrs.push_back(nullptr);
    PrtiArgs a{};
    a.pdd = base.c_str();
    a.add_list = ptrs.data();
    a.create = create;
    a.id_mode = PRTI_NO_IDS;
    a.wld_mode = wld;
    a.chd_mode = chd;
    a.chd_fields = fields;
    return PRTI_driver(gsv, &a);
  }
  std::vector<std::string> Strings(const std::string& path, const char* field) {
    std::vector<std::string> out;
    // Going through c_str() cuts each value at its first null byte, so bytes stored after it don't
    // affect the comparison.
    for (std::string& s : Column(path, field)) out.push_back(s.c_str());
    return out;
  }
};

TEST_F(PrtiList, WordListHoldsEveryWordWithItsClusters) {
  Part c = mrgtest::PartC();
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  MakePartition("p3", c, 6);
  ASSERT_EQ(Run(PRTI_CREATE, {"p1", "p2"}, PRTI_LIST_REBUILD, PRTI_LIST_NONE), 0) << Msgs();
  // The reference index holds the same documents in the same order as the two partitions, so the
  // columns must match entry by entry.
  MakeDid("ab", Join(mrgtest::PartA(), mrgtest::PartB()));
  for (const char* f : {"FWWORD", "CASEDEX", "STEMDEX", "SOUNDEX"})
    EXPECT_EQ(Column(P("words.wld"), f), Column(P("ab.did"), f)) << f;

  // Adding a partition merges its words into the list.
  ASSERT_EQ(Run(PRTI_UPDATE, {"p3"}, PRTI_LIST_UPDATE, PRTI_LIST_NONE), 0) << Msgs();
  MakeDid("abc", Join(Join(mrgtest::PartA(), mrgtest::PartB()), c));
  for (const char* f : {"FWWORD", "CASEDEX", "STEMDEX", "SOUNDEX"})
    EXPECT_EQ(Column(P("words.wld"), f), Column(P("abc.did"), f)) << f;

  ASSERT_EQ(Run(PRTI_UPDATE, {}, PRTI_LIST_DELETE, PRTI_LIST_NONE), 0) << Msgs();
  EXPECT_FALSE(fs::exists(P("words.wld")));
}

TEST_F(PrtiList, ChoicesHoldEachValueOnce) {
  MakePartition("p1", mrgtest::PartA(), 1);
  MakePartition("p2", mrgtest::PartB(), 4);
  MakePartition("p3", mrgtest::PartC(), 6);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(gsv, &db, P("p2.ddd").c_str(), VDB_OPEN_RW), 0);
  ASSERT_EQ(VDBN_write_string(gsv, db, "TITLE", 0, "p1-0"), 0);  // a value p1 has too
  VDB_close(gsv, db, 4);

  ASSERT_EQ(Run(PRTI_CREATE, {"p1", "p2"}, PRTI_LIST_NONE, PRTI_LIST_REBUILD, "TITLE"), 0)
      << Msgs();
  EXPECT_TRUE(fs::exists(P("fashion/fashion.chd")));
  // Five documents give four values: p2's first title now equals p1's, so p2-0 is gone and p1-0
  // stands once.
  EXPECT_EQ(Strings(P("choices.chd"), "TITLE"),
            (std::vector<std::string>{"p1-0", "p1-1", "p1-2", "p2-1"}));

  // No field is named this time, yet the TITLE column still gains the four values of p3.
  ASSERT_EQ(Run(PRTI_UPDATE, {"p3"}, PRTI_LIST_NONE, PRTI_LIST_UPDATE), 0) << Msgs();
  EXPECT_EQ(
      Strings(P("choices.chd"), "TITLE"),
      (std::vector<std::string>{"p1-0", "p1-1", "p1-2", "p2-1", "p3-0", "p3-1", "p3-2", "p3-3"}));

  ASSERT_EQ(Run(PRTI_UPDATE, {}, PRTI_LIST_NONE, PRTI_LIST_DELETE), 0) << Msgs();
  EXPECT_FALSE(fs::exists(P("choices.chd")));
}

}  // namespace
