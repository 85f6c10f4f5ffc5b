// Times of the transaction file that lie ahead of the clock: the clock was
// set back after they were noted (a wrong date fixed by hand, a machine
// restored from a backup). Housekeeping, log clean-up and the units of a
// dead worker go on as they would, instead of waiting until the clock
// catches up with the stored times.
#include <cstdint>
#include <ctime>

#include "tests/work/fake_ops.h"
#include "tests/work/work_support.h"

namespace {

using namespace worktest;

const int kClean = 0x10;
const int kIndexing = 0x22;
const int64_t kYear = 365 * 86400;

int64_t Clock() { return int64_t(time(nullptr)); }

// A housekeeping or log clean-up unit is made when its clock in the file is
// due, and a clock noted a moment ago is not: one noted a year ahead counts
// as due.
TEST(WorkClockSetBack, AClockOfTheFileAheadOfNowIsDue) {
  struct Case {
    const char* what;
    int clock;    // TRN_LAST_*
    int64_t ago;  // seconds before now (negative: ahead)
    int unit;     // the unit expected, -1 none
  } cases[] = {{"clean noted just now", TRN_LAST_CLEAN, 5, -1},
               {"clean noted a year ahead", TRN_LAST_CLEAN, -kYear, TRN_T_CLEAN},
               {"log check noted just now", TRN_LAST_LOGCHECK, 5, -1},
               {"log check noted a year ahead", TRN_LAST_LOGCHECK, -kYear, TRN_T_LOGCLEAN}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Coll k(kClean);
    ASSERT_TRUE(k.c);
    ASSERT_GT(k.c->mode->housekeeping_interval, 5);
    k.c->mode->maintenance_interval = -1;
    TrnFile f = k.Parsed();
    f.last[TRN_LAST_CLEAN] = f.last[TRN_LAST_LOGCHECK] = Clock() - 5;
    f.last[t.clock] = Clock() - t.ago;
    k.Write(f);
    std::unique_ptr<TrnUnit> u = k.Start();
    ASSERT_EQ(u ? u->type : -1, t.unit);
    if (!u) continue;
    ZelTrnUnitUnlock(k.c, u->id);
    // The clock is noted anew: the next pass makes no second unit.
    int64_t noted = k.Parsed().last[t.clock];
    EXPECT_LE(noted, Clock());
    EXPECT_GE(noted, Clock() - 60);
    EXPECT_FALSE(k.Start());
  }
}

// A unit whose worker died, stamped by a clock a year ahead: it counts from
// now with the time it was given, so that it is taken over once that time
// has passed, not a year later; a unit whose worker still holds its lock
// stays its own.
TEST(WorkClockSetBack, AUnitStartedAheadOfNowCountsFromNow) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "its worker holds the unit" : "its worker died");
    Coll k(kIndexing);
    ASSERT_TRUE(k.c);
    FakeScope fake(k.P("runs.log"));
    ASSERT_EQ(k.Submit(TRN_S_ADD, {"a", "b"}), 0);
    std::unique_ptr<TrnUnit> first = k.Start();
    ASSERT_TRUE(first);
    if (!held) ZelTrnUnitUnlock(k.c, first->id);
    TrnFile f = k.Parsed();
    ASSERT_EQ(f.units.size(), 1u);
    int64_t length = f.units[0]->end - f.units[0]->start;
    f.units[0]->start += kYear;
    f.units[0]->end += kYear;
    k.Write(f);
    EXPECT_FALSE(k.Start());  // within its time: nobody takes it
    TrnFile g = k.Parsed();
    ASSERT_EQ(g.units.size(), 1u);
    EXPECT_LE(g.units[0]->start, Clock());
    EXPECT_GE(g.units[0]->start, Clock() - 60);
    EXPECT_EQ(g.units[0]->end - g.units[0]->start, length);
    // Once its time has passed it is taken over, unless its lock is held.
    g.units[0]->start -= length + 1;
    g.units[0]->end -= length + 1;
    k.Write(g);
    std::unique_ptr<TrnUnit> u = k.Start();
    if (held) {
      EXPECT_FALSE(u);
      ZelTrnUnitUnlock(k.c, first->id);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->items, (std::vector<std::string>{"a", "b"}));
    ZelTrnUnitUnlock(k.c, u->id);
  }
}

// Times no clock could have written (a damaged transaction file): the pass
// reads, writes and reports them as they are and goes on, in either form of
// the file.
TEST(WorkClockSetBack, TimesOutOfAnyClocksRangeAreCarriedAsTheyAre) {
  const int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    const char* what;
    int64_t start, end, last;
    int dropped;  // the dead unit is dropped: 1 yes, 0 no (its end lies
                  // ahead), -1 either (it ends now, as it is made to start)
  } cases[] = {{"largest", kMax, kMax, kMax, -1},
               {"smallest", kMin, kMin, kMin, 1},
               {"start largest, end smallest", kMax, kMin, kMax, -1},
               {"start smallest, end largest", kMin, kMax, kMin, 0}};
  for (int access : {int(ZEL_ACCESS_PLAIN), int(ZEL_ACCESS_ZEL10)}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(std::string(t.what) + (access == ZEL_ACCESS_ZEL10 ? ", dated form" : ""));
      Coll k(kIndexing);
      ASSERT_TRUE(k.c);
      k.c->access = access;
      FakeScope fake(k.P("runs.log"));
      ASSERT_EQ(k.Submit(TRN_S_ADD, {"a"}), 0);
      std::unique_ptr<TrnUnit> first = k.Start();
      ASSERT_TRUE(first);
      ZelTrnUnitUnlock(k.c, first->id);
      TrnFile f = k.Parsed();
      ASSERT_EQ(f.units.size(), 1u);
      f.units[0]->start = t.start;
      f.units[0]->end = t.end;
      // Past the retry count: the unit is dropped and named in messages.
      f.units[0]->fails = {uint16_t(k.c->mode->general_retry_count + 1)};
      for (int64_t& l : f.last) l = t.last;
      k.Write(f);
      std::string text = k.Trn();
      TrnFile g = k.Parsed();
      EXPECT_EQ(g.units.at(0)->start, t.start) << text;
      EXPECT_EQ(g.units.at(0)->end, t.end) << text;
      EXPECT_EQ(g.last[TRN_LAST_CLEAN], t.last) << text;
      k.Start();
      k.Start();
      if (t.dropped >= 0) {
        EXPECT_EQ(k.Saw(MN_ZEL_TRN_DROPPED), t.dropped == 1);
      }
    }
  }
}

}  // namespace
