// One process that builds partitions again and again: create a collection,
// submit one document, service until idle, search, close. Every document
// must be found. Run by hand (MANYPARTS_LOOP=<cycles>, about 2,000 to
// reach the builds that fail today); it prints each failed cycle with its
// messages.
#include "engine/api/zelsearch.h"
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
