// Word clusters: case and stem groups built after a batch, marked by bit
// 23 and read back by their marks (neighbouring groups of one stem field
// hold distinct entry numbers, so only the marks tell them apart).
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/text/str.h"
#include "engine/index/tests/fwtest.h"

using namespace fwtest;

namespace {

int FakeStem(_GsvRec *, char *dest, const char *word, int size) {
  std::string w = word;
  if (w == "ran") w = "run";
  if (w.size() > 3 && w.back() == 's') w.pop_back();
  std::strncpy(dest, w.c_str(), (size_t)size);
  return (int)w.size();
}

class FwCluster : public FwTest {};

TEST_F(FwCluster, StemAndCaseGroupsAreMarkedAndReadBack) {
  StrCharset over{};
  over.stemcpy = FakeStem;
  ASSERT_EQ(STR_set_charset(gsv, "english", &over), 0);
  VDB *db = CreatePsw();
  ASSERT_NE(db, nullptr);
  const char *words[] = {"APPLE", "Apple", "apple", "ran", "run", "runs", "runt", "runts"};
  int wf = VDBN_id(gsv, db, "FWWORD");
  for (int i = 0; i < 8; i++) ASSERT_EQ(VDBF_write_string(gsv, db, wf, i, words[i]), 0);
  ASSERT_EQ(FW_cluster(gsv, db, FW_CLUSTER_CASE | FW_CLUSTER_STEM), 0) << k.log.Text();
  int sf = VDBN_id(gsv, db, "STEMDEX"), cf = VDBN_id(gsv, db, "CASEDEX");
  std::vector<long> stem;
  for (int i = 0; i < 8; i++) {
    long v = 0;
    ASSERT_EQ(VDBF_read_integer(gsv, db, sf, i, &v), 0);
    stem.push_back(v);
  }
  const long M = FW_CLUSTER_MARK;
  // stems: apple (0), Apple (1), APPLE (2) stay apart (exact), run {3,4,5}, runt {6,7}
  EXPECT_EQ(stem, (std::vector<long>{0, 1 | M, 2, 3 | M, 4 | M, 5 | M, 6, 7}));
  int32_t g[10];
  ASSERT_EQ(FW_cluster_group(gsv, db, sf, 5, g, 10), 3);
  EXPECT_EQ(std::vector<int32_t>(g, g + 3), (std::vector<int32_t>{3, 4, 5}));
  ASSERT_EQ(FW_cluster_group(gsv, db, sf, 6, g, 10), 2);
  EXPECT_EQ(std::vector<int32_t>(g, g + 2), (std::vector<int32_t>{6, 7}));
  ASSERT_EQ(FW_cluster_group(gsv, db, cf, 1, g, 10), 3);
  EXPECT_EQ(std::vector<int32_t>(g, g + 3), (std::vector<int32_t>{0, 1, 2})) << "case variants form one group";
  EXPECT_EQ(FW_access_cluster(gsv, db, "CASEDEX"), cf);
  EXPECT_EQ(FW_access_cluster(gsv, db, "SOUNDEX"), FW_CLUSTER_UNSORTED) << "not built: first two entries 0";
  VDB_destroy(gsv, db);
}

// The clusters of the words a writer hands over are those made from the
// words read back; a list that is not the whole field (here one word
// short) is not taken: the words are read.
TEST_F(FwCluster, WordsHandedOverGiveTheClustersOfTheWordsRead) {
  StrCharset over{};
  over.stemcpy = FakeStem;
  ASSERT_EQ(STR_set_charset(gsv, "english", &over), 0);
  const std::vector<std::string> words = {"APPLE", "Apple", "apple", "ran", "run", "runs", "runt", "runts"};
  auto fields = [&](VDB *db) {
    std::vector<long> out;
    for (const char *f : {"STEMDEX", "CASEDEX", "SOUNDEX"}) {
      int fid = VDBN_id(gsv, db, f);
      for (int i = 0; i < 8; i++) {
        long v = -1;
        VDBF_read_integer(gsv, db, fid, i, &v);
        out.push_back(v);
      }
    }
    return out;
  };
  auto build = [&](long given) {
    VDB *db = CreatePsw();
    EXPECT_NE(db, nullptr);
    int wf = VDBN_id(gsv, db, "FWWORD");
    std::string bytes;
    std::vector<uint32_t> at;
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(VDBF_write_string(gsv, db, wf, i, words[i].c_str()), 0);
      at.push_back(uint32_t(bytes.size()));
      bytes += words[i] + '\0';
    }
    const int flags = FW_CLUSTER_CASE | FW_CLUSTER_STEM | FW_CLUSTER_SOUND;
    EXPECT_EQ(given < 0 ? FW_cluster(gsv, db, flags)
                        : FW_cluster_words(gsv, db, flags, bytes.data(), at.data(), given),
              0)
        << k.log.Text();
    std::vector<long> out = fields(db);
    VDB_destroy(gsv, db);
    return out;
  };
  std::vector<long> read = build(-1);
  EXPECT_EQ(build(8), read);
  EXPECT_EQ(build(7), read);
}

}  // namespace
