// One process that builds partitions again and again: create a collection,
// submit one document, service until idle, search, close. Every document
// must be found. The long loop runs by hand (MANYPARTS_LOOP=<cycles>); it
// prints each failed cycle with its messages.
#include "engine/api/zelsearch.h"
#include "engine/base/files/io.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const std::string kMaintStyle = std::string(ZEL_TEST_FIXTURES) + "/maint/style";

// One create-fill-search-close cycle; the hits of the document's word.
int Cycle(colltest::Engine& e, int i) {
  std::string path = e.P("c" + std::to_string(i)), doc = e.P("d" + std::to_string(i) + ".txt");
  Spit(doc, "penguin word" + std::to_string(i) + "\n");
  _ZelCollectionOpenArg a = colltest::OpenArg(path, true, &kMaintStyle);
  ZelCollectionRec* c = nullptr;
  if (ZelCollectionOpen(e.s, &c, &a) < 0 || !c) return -1;
  int hits = -2;
  if (ZelIdxSetSvcLevel(c, 0x22) == 0 && SubmitAndServe(e.s, c, {doc}) == 0)
    hits = SearchHits(e.s, "word" + std::to_string(i));
  ZelCollectionClose(c);
  std::error_code ec;
  fs::remove_all(path, ec);
  return hits;
}

// A process that had handed out about 3,950 temporary names built a
// partition whose word index, made under such a name, shared the name of
// one of its own data files (".fwd", ".fwl", ".fwq", ".fzd"): the build
// failed and the document was lost. The builds here start at the names
// around each of those numbers, instead of after 2,000 builds.
TEST(ManyPartitions, BuildsAfterThousandsOfTemporaryNames) {
  colltest::Engine e;
  int i = 0;
  for (const char* ext : {"fwd", "fwl", "fwq", "fzd"})
    for (int back = 0; back < 3; back++, i++) {
      IO_gentmp_counter_set(uint32_t(IO_untrailer(e.gsv(), ext) - back));
      EXPECT_EQ(Cycle(e, i), 1) << ext << " - " << back;
      for (auto& m : e.sink.shown)
        if (m.code < 0) ADD_FAILURE() << m.code << " " << m.text;
      e.sink.shown.clear();
    }
}

TEST(ManyPartitions, LoopOfBuildsInOneProcess) {
  const char* env = getenv("MANYPARTS_LOOP");
  if (!env) GTEST_SKIP();
  colltest::Engine e;
  int n = atoi(env);
  for (int i = 0; i < n; i++) {
    int h = Cycle(e, i);
    if (h != 1 || i % 100 == 0) printf("cycle %d hits %d\n", i, h), fflush(stdout);
    if (h != 1) {
      for (auto& m : e.sink.shown) printf("  %d %s\n", m.code, m.text.c_str());
    }
    e.sink.shown.clear();
  }
}

}  // namespace
