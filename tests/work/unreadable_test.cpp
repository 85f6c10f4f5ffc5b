// Documents that cannot be read when their unit runs: a file gone since it
// was submitted, a FIFO, a loop of symbolic links and a folder. Each is
// reported once by name and marked failed instead of being indexed as an
// empty document; the other documents of the unit are indexed.
#include <sys/stat.h>
#include <unistd.h>

#include "engine/api/zelsearch.h"
#include "engine/storage/vdb.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

TEST(UnreadableDocuments, AreReportedOnceByNameAndMarkedFailedWhileTheRestIsIndexed) {
  colltest::Engine e;
  std::string path = e.P("c");
  _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kMaintStyle);
  ZelCollectionRec* c = nullptr;
  ASSERT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
  std::string good1 = e.P("good1.txt"), good2 = e.P("good2.txt"), gone = e.P("gone.txt"),
              fifo = e.P("fifo.txt"), loop = e.P("loop.txt"), dir = e.P("dir.txt");
  Spit(good1, "penguin one\n");
  Spit(good2, "penguin two\n");
  Spit(gone, "penguin gone\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  fs::create_directories(dir);
  const std::vector<std::string> bad = {gone, fifo, loop, dir};
  std::vector<const char*> items = {good1.c_str(), gone.c_str(), fifo.c_str(),
                                    loop.c_str(), dir.c_str(), good2.c_str()};
  _ZelCollectionSubmitArg s{};
  s.h = {uint16_t(sizeof s), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  s.type = ZEL_SUBMIT_INSERT;
  s.count = uint32_t(items.size());
  s.items = items.data();
  s.queue_only = ZEL_YES;
  ASSERT_EQ(ZelCollectionSubmit(c, &s), 0);
  fs::remove(gone);  // gone by the time the unit runs
  for (int k = 0; k < 30; k++) {
    c->svc_stamp = 0;
    if (ZelService(e.s) == 1) break;
  }
  EXPECT_EQ(SearchHits(e.s, "penguin"), 2);
  for (const std::string& b : bad) {
    int named = 0;
    for (const apitest::Shown& m : e.sink.shown)
      if (m.text.find(b) != std::string::npos) named++;
    EXPECT_EQ(named, 1) << b;
  }
  // In the partition each is marked failed; the readable ones are not.
  ASSERT_TRUE(c->parts);
  char ddd[64];
  snprintf(ddd, sizeof ddd, "/parts/%8.8lu.ddd", (unsigned long)c->parts->number);
  VDB* db = nullptr;
  ASSERT_EQ(VDB_open(e.gsv(), &db, (path + ddd).c_str(), 0), 0);
  int key = VDBN_id(e.gsv(), db, "ZelVgwKey"), sec = VDBN_id(e.gsv(), db, "_SECURITY");
  int failed = 0, ok = 0;
  for (long r = 0; r < VDBF_num_entries(e.gsv(), db, key); r++) {
    char k[1024] = {};
    long v = 0;
    VDBF_read_printed(e.gsv(), db, key, r, k, sizeof k, 0);
    VDBF_read_integer(e.gsv(), db, sec, r, &v);
    bool is_bad = std::find(bad.begin(), bad.end(), std::string(k)) != bad.end();
    EXPECT_EQ(v < 0, is_bad) << k;
    (v < 0 ? failed : ok)++;
  }
  VDB_destroy(e.gsv(), db);
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(ok, 2);
}

// The same files listed in a bulk file (each record's DOC_FN names its
// file), submitted whole and as three runs of its records, as a build on
// several processes submits it; the files break after the submit. Each
// bad one is reported once, by name, whichever run holds it; the others
// are indexed.
TEST(UnreadableDocuments, InABulkFileAreReportedOnceWhetherItIsSubmittedWholeOrInRuns) {
  for (int runs : {1, 3}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    colltest::Engine e;
    std::string path = e.P("c"), bulk = e.P("docs.bulk");
    _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kMaintStyle);
    ZelCollectionRec* c = nullptr;
    ASSERT_GE(ZelCollectionOpen(e.s, &c, &a), 0);
    ASSERT_EQ(ZelIdxSetSvcLevel(c, 0x22), 0);
    std::string good1 = e.P("good1.txt"), good2 = e.P("good2.txt"), gone = e.P("gone.txt"),
                fifo = e.P("fifo.txt"), loop = e.P("loop.txt"), dir = e.P("dir.txt");
    const std::vector<std::string> listed = {good1, gone, fifo, loop, dir, good2};
    const std::vector<std::string> bad = {gone, fifo, loop, dir};
    std::string text;
    std::vector<uint32_t> starts;
    for (const std::string& f : listed) {
      Spit(f, "penguin " + f + "\n");
      starts.push_back(uint32_t(text.size()));
      text += "ZelVgwKey: \"" + f + "\"\nDOC_FN: \"" + f + "\"\n<<EOD>>\n";
    }
    Spit(bulk, text);
    const char* items[] = {bulk.c_str()};
    const uint32_t per = uint32_t(listed.size()) / uint32_t(runs);
    for (int r = 0; r < runs; r++) {
      _ZelCollectionSubmitArg s{};
      ZelRecInit(&s);
      s.type = 4;
      s.count = 1;
      s.items = items;
      s.queue_only = ZEL_YES;
      if (runs > 1) {
        s.extra1 = starts[size_t(r) * per];
        s.extra2 = per;
      }
      ASSERT_EQ(ZelCollectionSubmit(c, &s), 0);
    }
    // Broken after the listing was submitted, before any unit runs.
    fs::remove(gone);
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::remove(loop);
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    fs::remove(dir);
    fs::create_directories(dir);
    for (int k = 0; k < 30; k++) {
      c->svc_stamp = 0;
      if (ZelService(e.s) == 1) break;
    }
    EXPECT_EQ(SearchHits(e.s, "penguin"), 2);
    for (const std::string& b : bad) {
      int named = 0;
      for (const apitest::Shown& m : e.sink.shown)
        if (m.text.find(b) != std::string::npos) named++;
      EXPECT_EQ(named, 1) << b;
    }
    int parts = 0;
    for (ZelPddPart* p = c->parts; p; p = p->next) parts++;
    EXPECT_EQ(parts, runs);
  }
}

}  // namespace
