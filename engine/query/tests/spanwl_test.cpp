// Span word lists over a small list of three partitions (its words stored
// in upper case, as a word table without a case cluster keeps them): a word is
// expanded once per search for every partition, ids come back per span
// index, a word with too many instances falls back to its partitions, a
// single-partition list is no list, and a newer revision makes the list
// stale.
#include "engine/query/spanwl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>

#include <string>
#include <vector>

#include "engine/base/kernel/msg.h"
#include "engine/index/fwi.h"
#include "engine/query/query_pkgs.h"
#include "engine/storage/vdb.h"
#include "tests/support/support.h"

namespace {

const char* const kSpanClass = R"($control: 1
descriptor:
{
  data-table: fwi
  {
    varwidth: FWWORD fww
    varwidth: FWSPAN fsp
  }
  data-table: prt
  {
    fixwidth: PARTNUM 4 UNSIGNED-INTEGER
  }
  data-table: fwx
  {
    fixwidth: FWIDX 3 UNSIGNED-INTEGER
  }
}
$$
)";

void InstallTree(UtlInitOptions& o) { o.common = ZEL_BUILD_INSTALL_DIR; }

struct SpanWord {
  const char* word;
  std::vector<uint32_t> instances;  // span << 24 | id
};

class SpanWlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(k.rc, 0);
    dir.Write("span.ddd", kSpanClass);
    mkdir(dir.P("assists").c_str(), 0777);
  }
  void Make(const std::string& name, const std::vector<long>& parts,
            const std::vector<SpanWord>& words) {
    VDB* db = nullptr;
    ASSERT_EQ(VDB_open_create(k.gsv, &db, dir.P("assists/" + name).c_str(), 0, VDB_OPEN_RW,
                              dir.P("span.ddd").c_str()),
              0)
        << k.log.Text();
    for (size_t i = 0; i < parts.size(); i++)
      ASSERT_EQ(VDBN_write_integer(k.gsv, db, "PARTNUM", (long)i, parts[i]), 0);
    int wf = VDBN_id(k.gsv, db, "FWWORD"), sf = VDBN_id(k.gsv, db, "FWSPAN");
    for (size_t i = 0; i < words.size(); i++) {
      ASSERT_EQ(VDBF_write_string(k.gsv, db, wf, (long)i, words[i].word), 0);
      std::string bytes;
      for (uint32_t v : words[i].instances)
        for (int b = 0; b < 4; b++) bytes += (char)(v >> (8 * b) & 0xFF);
      if (!bytes.empty()) {
        ASSERT_EQ(VDBF_write_entry(k.gsv, db, sf, (long)i, bytes.data(), (long)bytes.size()), 0);
      }
    }
    ASSERT_EQ(FW_write_dddstamp(k.gsv, db, 77), 0);
    ASSERT_EQ(VDB_close(k.gsv, db, 4), 0);
  }
  zeltest::Kernel k{ZelQueryPackages, InstallTree};
  zeltest::ScratchDir dir;
};

TEST_F(SpanWlTest, WordIsExpandedOnceAndSplitBySpan) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 8190; i++) many.push_back(1u << 24 | i);
  Make("00000001.wld", {12, 13, 14},
       {{"ALPHA", {1u << 24 | 3}},
        {"BETA", {1u << 24 | 5, 3u << 24 | 9, 3u << 24 | 10}},
        {"COMMON", many}});
  SpanWL* s = SpanWLNew(k.gsv, dir.path().c_str());
  ASSERT_NE(s, nullptr) << k.log.Text();
  EXPECT_EQ(s->nparts, 3);
  SpanWLCache* chain = nullptr;
  struct {
    const char* part;
    int span;
    std::vector<uint32_t> beta;
  } parts[] = {
      {"/c/00000014.did", 3, {9, 10}}, {"/c/00000013.did", 2, {}}, {"/c/00000012.did", 1, {5}}};
  SpanWLCache* cache = nullptr;
  for (const auto& p : parts) {
    int span = 0;
    ASSERT_EQ(SpanWLCacheForPart(k.gsv, s, p.part, &chain, &cache, &span), 0) << p.part;
    EXPECT_EQ(span, p.span);
    std::vector<uint32_t> ids;
    ASSERT_EQ(SpanWLLookup(k.gsv, cache, span, "BETA", TPOP_WORD, &ids), 0) << k.log.Text();
    EXPECT_EQ(ids, p.beta) << p.part;
    EXPECT_EQ(SpanWLLookup(k.gsv, cache, span, "common", TPOP_WORD, &ids), MSG_FAIL);  // too many
  }
  EXPECT_EQ(cache->expansions, 2);  // beta and common, once each for three partitions
  std::vector<uint32_t> ids;
  SpanWLLookup(k.gsv, cache, 1, "beta", TPOP_WORD | OP_CASE, &ids);
  EXPECT_EQ(cache->expansions, 3);  // a Case word is a word of its own
  int span = 0;
  EXPECT_EQ(SpanWLCacheForPart(k.gsv, s, "/c/00000099.did", &chain, &cache, &span), MSG_FAIL);
  EXPECT_EQ(SpanWLisStale(k.gsv, s, dir.path().c_str()), 0);
  Make("00000002.wld", {12, 13}, {{"alpha", {1u << 24 | 3}}});
  EXPECT_EQ(SpanWLisStale(k.gsv, s, dir.path().c_str()), MSG_FAIL);
  SpanWLDetach(k.gsv, s);  // the cache still holds it
  SpanWLCacheFree(k.gsv, chain, &chain);
  EXPECT_EQ(chain, nullptr);
}

// A partition whose word index was written after the list (its number
// given again) is not covered: the list's ids are not its own.
TEST_F(SpanWlTest, APartitionNewerThanTheListIsNotCovered) {
  Make("00000001.wld", {12, 13}, {{"ALPHA", {1u << 24 | 3, 2u << 24 | 4}}});
  SpanWL* s = SpanWLNew(k.gsv, dir.path().c_str());
  ASSERT_NE(s, nullptr) << k.log.Text();
  dir.Write("00000012.did", "old");
  dir.Write("00000013.did", "rebuilt");
  struct timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(dir.P("00000012.did").c_str(), past), 0);
  struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimes(dir.P("00000013.did").c_str(), later), 0);
  SpanWLCache *chain = nullptr, *cache = nullptr;
  int span = 0;
  EXPECT_EQ(SpanWLCacheForPart(k.gsv, s, dir.P("00000012").c_str(), &chain, &cache, &span), 0);
  EXPECT_EQ(span, 1);
  EXPECT_EQ(SpanWLCacheForPart(k.gsv, s, dir.P("00000013").c_str(), &chain, &cache, &span),
            MSG_FAIL);
  SpanWLDetach(k.gsv, s);
  SpanWLCacheFree(k.gsv, chain, &chain);
}

TEST_F(SpanWlTest, SinglePartitionOrNoListGivesNone) {
  EXPECT_EQ(SpanWLNew(k.gsv, dir.P("nowhere").c_str()), nullptr);
  EXPECT_EQ(SpanWLNew(k.gsv, dir.path().c_str()), nullptr);  // no revision
  Make("00000001.wld", {12}, {{"alpha", {1u << 24 | 3}}});
  EXPECT_EQ(SpanWLNew(k.gsv, dir.path().c_str()), nullptr);
  EXPECT_TRUE(k.log.msgs.empty()) << k.log.Text();
}

}  // namespace
