// Service slices through the public interface: ZelService runs queued
// work a unit at a time and says 0 while work remains and 1 when all is
// done (telling the service-request callback to come back in 30 s); a
// disk below min_disk_free stops the slices and loses nothing; a
// synchronous submit returns when its work is done.
#include <cstdio>
#include <ctime>

#include "engine/api/zel.h"
#include "tests/work/fake_ops.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kIndexing = 0x22;
const int kIdleDelayMs = 30000;

std::vector<int> g_told;
int OnService(intptr_t, intptr_t rec) {
  g_told.push_back(reinterpret_cast<const _ZelYieldCBArg*>(rec)->ms);
  return 0;
}

// An engine whose service requests are recorded.
struct Served {
  apitest::Sink sink;
  apitest::Scratch dir;
  ZelSessionRec* s = nullptr;
  ZelCollectionRec* c = nullptr;
  Served() {
    g_told.clear();
    _ZelSessionNewArg a = apitest::NewArg(&sink);
    a.service_cb = reinterpret_cast<ZelAnyFn>(OnService);
    EXPECT_EQ(ZelSessionNew(&s, &a), 0);
    std::string path = dir.P("c");
    _ZelCollectionOpenArg o = colltest::OpenArg(path, true);
    EXPECT_GE(ZelCollectionOpen(s, &c, &o), 0);
    if (c) {
      EXPECT_EQ(ZelIdxSetSvcLevel(c, kIndexing), 0);
    }
  }
  ~Served() {
    if (s) ZelSessionFree(s);
  }
  int Submit(const std::vector<std::string>& keys, bool wait = false) {
    std::vector<const char*> v;
    for (const std::string& k : keys) v.push_back(k.c_str());
    _ZelCollectionSubmitArg a{};
    ZelRecInit(&a);
    a.type = ZEL_SUBMIT_INSERT;
    a.count = uint32_t(v.size());
    a.items = v.data();
    a.queue_only = wait ? ZEL_NO : ZEL_YES;
    return ZelCollectionSubmit(c, &a);
  }
  std::string P(const std::string& n) const { return dir.P("c/" + n); }
};

TEST(WorkService, ServiceSaysZeroWhileWorkRemainsAndOneWhenIdle) {
  Served e;
  ASSERT_TRUE(e.c);
  FakeScope fake(e.dir.P("runs.log"));
  e.c->mode->max_new_docs = 1;
  ASSERT_EQ(e.Submit({"d1", "d2", "d3"}), 0);
  std::vector<int> results;
  for (int i = 0; i < 20; i++) {
    results.push_back(ZelService(e.s));
    if (results.back() == 1) break;
  }
  ASSERT_EQ(results.back(), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 3);
  EXPECT_EQ(ReadRuns(e.dir.P("runs.log")).size(), 3u);
  ASSERT_FALSE(g_told.empty());
  EXPECT_EQ(g_told.back(), kIdleDelayMs);
}

TEST(WorkService, TooLittleDiskStopsTheSlicesAndLosesNothing) {
  Served e;
  ASSERT_TRUE(e.c);
  FakeScope fake(e.dir.P("runs.log"));
  ASSERT_EQ(e.Submit({"d1"}), 0);
  int32_t enough = e.c->mode->min_disk_free;
  e.c->mode->min_disk_free = INT32_MAX;
  e.c->disk_check = 0;
  EXPECT_EQ(ZelService(e.s), 1);
  EXPECT_EQ(Files(e.P("work"), ".wrk").size(), 1u);
  EXPECT_TRUE(ReadRuns(e.dir.P("runs.log")).empty());
  // A submit now refuses to write.
  EXPECT_LT(e.Submit({"d2"}), 0);
  EXPECT_EQ(Files(e.P("work"), ".wrk").size(), 1u);
  e.c->mode->min_disk_free = enough;
  e.c->disk_check = 0;
  e.c->svc_stamp = 0;
  for (int i = 0; i < 10 && ZelService(e.s) == 0; i++) {
  }
  std::vector<UnitRun> runs = ReadRuns(e.dir.P("runs.log"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].items, std::vector<std::string>{"d1"});
}

// Times noted by earlier slices lie ahead once the clock is set back (here
// by an hour): the collection is due at once, and the disk is checked
// again, instead of both waiting until the clock catches up. Work that
// another process queues does not clear this process's service time.
TEST(WorkService, AClockSetBackLeavesNoCollectionWaiting) {
  Served e;
  ASSERT_TRUE(e.c);
  FakeScope fake(e.dir.P("runs.log"));
  ASSERT_EQ(e.Submit({"d1"}), 0);
  int64_t ahead = int64_t(time(nullptr)) + 3600;
  struct Case {
    const char* what;
    bool stamp, disk;
  } cases[] = {{"last idle slice ahead", true, false},
               {"short-disk check ahead", false, true},
               {"both ahead", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.stamp) e.c->svc_stamp = ahead;
    if (k.disk) {
      e.c->disk_check = ahead;
      e.c->disk_short = 1;
    }
    ZelService(e.s);
    EXPECT_EQ(ReadRuns(e.dir.P("runs.log")).size(), 1u);
    std::remove(e.dir.P("runs.log").c_str());
    ASSERT_EQ(e.Submit({"d1"}), 0);
  }
}

// A disk-check interval of 0 or below checks the disk at every slice: a
// disk found short goes back to work as soon as there is space again (a
// negative interval checked once and never again, so the first short
// disk stopped the collection's work until it was opened anew).
TEST(WorkService, ADiskCheckIntervalOfZeroOrBelowChecksAtEverySlice) {
  for (int every : {0, -1}) {
    SCOPED_TRACE(every);
    Served e;
    ASSERT_TRUE(e.c);
    FakeScope fake(e.dir.P("runs.log"));
    ASSERT_EQ(e.Submit({"d1"}), 0);
    e.c->mode->disk_free_interval = every;
    int32_t enough = e.c->mode->min_disk_free;
    e.c->mode->min_disk_free = INT32_MAX;
    EXPECT_EQ(ZelService(e.s), 1);
    EXPECT_TRUE(ReadRuns(e.dir.P("runs.log")).empty());
    e.c->mode->min_disk_free = enough;
    e.c->svc_stamp = 0;
    for (int i = 0; i < 10 && ZelService(e.s) == 0; i++) {
    }
    EXPECT_EQ(ReadRuns(e.dir.P("runs.log")).size(), 1u);
  }
}

TEST(WorkService, ASynchronousSubmitReturnsWhenItsWorkIsDone) {
  Served e;
  ASSERT_TRUE(e.c);
  FakeScope fake(e.dir.P("runs.log"));
  ASSERT_EQ(e.Submit({"d1", "d2"}, true), 0);
  std::vector<UnitRun> runs = ReadRuns(e.dir.P("runs.log"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].items, (std::vector<std::string>{"d1", "d2"}));
}

TEST(WorkService, ACollectionAtSearchLevelIsNeverWorkedOn) {
  Served e;
  ASSERT_TRUE(e.c);
  FakeScope fake(e.dir.P("runs.log"));
  ASSERT_EQ(e.Submit({"d1"}), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(e.c, ZEL_SVC_SEARCH), 0);
  EXPECT_EQ(ZelService(e.s), 1);
  EXPECT_TRUE(ReadRuns(e.dir.P("runs.log")).empty());
  EXPECT_EQ(Files(e.P("work"), ".wrk").size(), 1u);
}

// A slice that runs out of time ends after the collection that used it;
// the next slice starts with the collection after that one, so that a
// collection with long work does not hold the others back until it is
// done. Each unit here takes the whole slice (it moves the time of the
// last yield back a second), so each ZelService runs one unit.
_GsvRec* g_slow_gsv = nullptr;

TEST(WorkService, CollectionsTakeTurnsWhenSlicesRunOutOfTime) {
  Served e;
  ASSERT_TRUE(e.c);
  std::string other = e.dir.P("c2");
  _ZelCollectionOpenArg o = colltest::OpenArg(other, true);
  ZelCollectionRec* c2 = nullptr;
  ASSERT_GE(ZelCollectionOpen(e.s, &c2, &o), 0);
  ASSERT_EQ(ZelIdxSetSvcLevel(c2, kIndexing), 0);
  FakeScope fake(e.dir.P("runs.log"));
  for (ZelCollectionRec* c : {e.c, c2}) c->mode->max_new_docs = 1;
  ASSERT_EQ(e.Submit({"a1", "a2", "a3"}), 0);
  ASSERT_EQ(SubmitQueued(c2, ZEL_SUBMIT_INSERT, {"b1", "b2", "b3"}), 0);
  g_slow_gsv = e.s->engine->gsv;
  g_in_run = [] {
    g_slow_gsv->engine->last_yield -= 1000;
    return 0;
  };
  for (int i = 0; i < 20 && ZelService(e.s) == 0; i++) {
    for (ZelCollectionRec* c : {e.c, c2}) c->svc_stamp = 0;
  }
  g_in_run = nullptr;
  std::string order;
  for (const UnitRun& r : ReadRuns(e.dir.P("runs.log")))
    for (const std::string& item : r.items) order += item[0];
  EXPECT_EQ(order.size(), 6u) << order;
  for (size_t i = 1; i < order.size(); i++)
    EXPECT_NE(order[i], order[i - 1]) << "the same collection twice in a row: " << order;
}

}  // namespace
