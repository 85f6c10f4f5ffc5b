// Tests of dates: calendar round trips of both stored forms, the import
// rules and relative words, the export codes, and the interval helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/text/date.h"
#include "engine/base/kernel/msg.h"
#include "engine/base/config/syscmd.h"
#include "engine/base/kernel/utl.h"
#include "engine/base/tests/kernel_fixture.h"

namespace {

// Drives the date routines through a started kernel and compares them with known calendar values.
// A VDATE counts seconds from 1904 and an XDATE counts minutes from 0001-01-01; the tests build
// both from a VDATE_tm, send them through export and import, and compare what comes back. The GMT
// offset and the import rules are state held through the kernel handle, so a test that depends on
// them sets them before it converts. This vector collects message numbers, and SetUp clears it
// after start-up so that a test sees its own messages.
std::vector<int> g_numbers;

// Fixture whose tests begin at GMT offset 0, where local and GMT fields agree; a test that changes
// the offset puts it back before it builds further dates that assume GMT.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(zeltest::StartKernel(&gsv_, zeltest::CaptureNumbers, &g_numbers), 0);
    ASSERT_EQ(VDATE_initialize(gsv_), 0);
    VDATE_set_gmtoff(gsv_, 0);
    g_numbers.clear();
  }
  void TearDown() override { UTL_destroy(gsv_, 0); }

  // Takes the month as 1 to 12 and stores it from 0, so make(2000, 2, 29) has mon 1. The day of
  // week and day of year stay 0.
  VDATE_tm make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    VDATE_tm tm{};
    tm.year = y;
    tm.mon = mo - 1;
    tm.mday = d;
    tm.hour = h;
    tm.min = mi;
    tm.sec = s;
    return tm;
  }
  // Builds an expected value through the conversion under the current GMT offset. EXPECT is used
  // because a gtest ASSERT cannot stand in a function that returns a value.
  VDATE vdate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    VDATE_tm tm = make(y, mo, d, h, mi, s);
    VDATE v = 0;
    EXPECT_EQ(VDATE_tm_to_vdate(gsv_, &tm, &v), 0);
    return v;
  }
  // Returns the text as a std::string, copied before the local buffer goes away. The return code
  // is handed out when rc is given, so plain text checks can leave it off.
  std::string exp(const char* fmt, VDATE v, int* rc = nullptr) {
    char buf[256];
    int r = VDATE_export(gsv_, fmt, v, buf, sizeof buf);
    if (rc) *rc = r;
    return buf;
  }
  _GsvRec* gsv_ = nullptr;
};

// Converts all days of the 2000 years there and back at 12:34 and checks that neighbours lie one
// day apart. Even spacing alone would not show a constant shift of the whole scale, so two fixed
// anchors follow, and then dates that must be refused.
TEST_F(DateTest, XdateRoundTripsEveryDayFrom1000To2999) {
  // Day numbers must be contiguous (one day = 1440 minutes): a leap day
  // counted early would make two dates collide.
  XDATE prev = 0;
  // No weekday is compared until prev is set, so this -1 does not enter the arithmetic. From then
  // on the weekday has to step by one, with 6 going back to 0.
  int prev_wday = -1;
  for (int y = 1000; y <= 2999; y++) {
    for (int m = 1; m <= 12; m++) {
      // Takes the month from 0, unlike make, hence the m - 1.
      int nd = VDATE_month_days(y, m - 1);
      for (int d = 1; d <= nd; d++) {
        VDATE_tm tm = make(y, m, d, 12, 34);
        XDATE x = 0;
        ASSERT_EQ(VDATE_tm_to_xdate(gsv_, &tm, &x), 0) << y << "-" << m << "-" << d;
        VDATE_tm back{};
        VDATE_xdate_to_tm(gsv_, x, &back);
        ASSERT_EQ(back.year, y);
        ASSERT_EQ(back.mon, m - 1);
        ASSERT_EQ(back.mday, d);
        ASSERT_EQ(back.hour, 12);
        ASSERT_EQ(back.min, 34);
        if (prev) {
          // Catches leap year slips: 1900-02-28 and 1900-03-01 must be 1440 minutes apart, while
          // 2000 has a 29th between them.
          ASSERT_EQ(x - prev, 1440u) << y << "-" << m << "-" << d;
          ASSERT_EQ(back.wday, (prev_wday + 1) % 7);
        }
        prev = x;
        prev_wday = back.wday;
      }
    }
  }
  // Anchors: 2000-02-10 is day 730159 from 0001-01-01; 1066-10-14 was a
  // Sunday (proleptic Gregorian).
  VDATE_tm feb = make(2000, 2, 10);
  XDATE x;
  ASSERT_EQ(VDATE_tm_to_xdate(gsv_, &feb, &x), 0);
  // 730159 days of 1440 minutes make 1051428960, which still fits 32 unsigned bits.
  EXPECT_EQ(x, 730159u * 1440u);
  VDATE_tm hastings = make(1066, 10, 14);
  ASSERT_EQ(VDATE_tm_to_xdate(gsv_, &hastings, &x), 0);
  VDATE_tm back{};
  VDATE_xdate_to_tm(gsv_, x, &back);
  // Weekdays count from Sunday as 0.
  EXPECT_EQ(back.wday, 0);
  // Outside the range, or impossible days.
  VDATE_tm bad[] = {make(999, 12, 31), make(3000, 1, 1), make(2001, 2, 29),
                    make(1900, 2, 29), make(2000, 4, 31)};
  for (auto& tm : bad) {
    // A value other than 0 is put in first, so the check for 0 proves that a failed conversion
    // clears the result itself.
    x = 7;
    EXPECT_EQ(VDATE_tm_to_xdate(gsv_, &tm, &x), -2);
    EXPECT_EQ(x, 0u);
  }
  VDATE_tm leap = make(2000, 2, 29);
  // 2000 is divisible by 400 and so is a leap year, while 1900 in the list above is not.
  EXPECT_EQ(VDATE_tm_to_xdate(gsv_, &leap, &x), 0);
}

// Covers whole years up to 2037 at three offsets in minutes. The last stretch of the range, into
// February 2040, is tested by its exact end here and by the read-back test further down.
TEST_F(DateTest, VdateRoundTripsEveryDayItCanHold) {
  for (int off : {0, -300, 330}) {
    SCOPED_TRACE(off);
    VDATE_set_gmtoff(gsv_, off);
    VDATE prev = 0;
    for (int y = 1904; y <= 2037; y++) {
      for (int m = 1; m <= 12; m++) {
        int nd = VDATE_month_days(y, m - 1);
        for (int d = 1; d <= nd; d++) {
          // Noon keeps the first day representable at all three offsets: 1904-01-01 12:00 at +330
          // is 06:30 GMT, while local midnight would fall before the epoch. The 7 seconds show
          // that seconds survive.
          VDATE_tm tm = make(y, m, d, 12, 0, 7);
          VDATE v = 0;
          ASSERT_EQ(VDATE_tm_to_vdate(gsv_, &tm, &v), 0);
          VDATE_tm back{};
          VDATE_vdate_to_tm(gsv_, v, &back);
          ASSERT_EQ(back.year, y);
          ASSERT_EQ(back.mon, m - 1);
          ASSERT_EQ(back.mday, d);
          ASSERT_EQ(back.hour, 12);
          ASSERT_EQ(back.sec, 7);
          if (prev) {
            // The offset is fixed, with no daylight saving step, so neighbouring noons differ by
            // exactly 86400 seconds.
            ASSERT_EQ(v - prev, 86400u);
          }
          prev = v;
        }
      }
    }
  }
  VDATE_set_gmtoff(gsv_, 0);
  // 1970-01-01 00:00 GMT and a Friday for 1904-01-01.
  EXPECT_EQ(vdate(1970, 1, 1), VDATE_UNIX_EPOCH);
  VDATE_tm tm{};
  // One o'clock is used because midnight on this day at offset 0 is VDATE 0, the value that export
  // treats as no date.
  VDATE_vdate_to_tm(gsv_, vdate(1904, 1, 1, 1), &tm);
  EXPECT_EQ(tm.wday, 5);
  VDATE_tm out = make(1903, 12, 31);
  VDATE v = 9;
  EXPECT_EQ(VDATE_tm_to_vdate(gsv_, &out, &v), -2);
  EXPECT_EQ(v, 0u);
  // The largest VDATE, 4294967295, is 06:28:15 on this day, so :16 would need 2 to the power of
  // 32.
  out = make(2040, 2, 6, 6, 28, 16);  // one second past the form's end
  EXPECT_EQ(VDATE_tm_to_vdate(gsv_, &out, &v), -2);
  // The system clock: a VDATE counts from 1904, VDATE_raw from 1970.
  EXPECT_NEAR((double)VDATE_now(gsv_),
              (double)(VDATE_raw() + VDATE_UNIX_EPOCH), 2.0);
}

// Runs texts under a named rule and compares the result with the same date built by vdate(). The
// rule settles the order in forms like 12/31/98, which fails under DMY because 31 is no month.
// Runs of digits go by their length instead: 5 are year and day of year, 6 and 8 are dates, 12 and
// 14 add a time.
TEST_F(DateTest, ImportTable) {
  // Some rows worked out: in 98185, day 185 is July 4, because June ends on day 181; 96366 passes
  // and 97366 fails because only 1996 has 366 days. A zone is converted to GMT, so 10:30 -0500 and
  // 10:30 EST both give 15:30.
  struct Case {
    const char* rules;
    const char* text;
    // The huge clock parts are picked so that cutting them to 32 bits would give a believable
    // time: 4294967306 leaves 10, 4294967326 leaves 30 and 4294967301 leaves 5. 4294967295 leaves
    // -1, which 12 added for PM would turn into 11.
    int y, mo, d, h, mi, s;  // y == 0: the import fails
  } cases[] = {
      {"MDY", "12/31/98", 1998, 12, 31, 0, 0, 0},
      {"DMY", "12/31/98", 0, 0, 0, 0, 0, 0},
      {"DMY", "31/12/98", 1998, 12, 31, 0, 0, 0},
      {"YMD", "1998/12/31", 1998, 12, 31, 0, 0, 0},
      {"MDY", "12-25-1998", 1998, 12, 25, 0, 0, 0},
      {"MDY", "19980704", 1998, 7, 4, 0, 0, 0},
      {"MDY", "980704", 1998, 7, 4, 0, 0, 0},
      {"MDY", "050704", 1905, 7, 4, 0, 0, 0},  // two-digit years are 19xx
      {"MDY", "98185", 1998, 7, 4, 0, 0, 0},   // YYDDD
      {"MDY", "98001", 1998, 1, 1, 0, 0, 0},
      {"MDY", "96366", 1996, 12, 31, 0, 0, 0},
      {"MDY", "97366", 0, 0, 0, 0, 0, 0},
      {"MDY", "98000", 0, 0, 0, 0, 0, 0},
      {"MDY", "19980704103005", 1998, 7, 4, 10, 30, 5},
      {"MDY", "199807041030", 1998, 7, 4, 10, 30, 0},
      {"MDY", "4 Jul 1998 10:30", 1998, 7, 4, 10, 30, 0},
      {"MDY", "4 Jul 1998 1030", 1998, 7, 4, 10, 30, 0},
      {"DMY", "Saturday, July 4, 1998", 1998, 7, 4, 0, 0, 0},
      {"MDY", "Jul 1998", 1998, 7, 1, 0, 0, 0},
      {"MDY", "7/1998", 1998, 7, 1, 0, 0, 0},
      {"MDY", "7/4/98 12:30 PM", 1998, 7, 4, 12, 30, 0},
      {"MDY", "7/4/98 12:30 AM", 1998, 7, 4, 0, 30, 0},
      {"MDY", "7/4/98 1:15 pm", 1998, 7, 4, 13, 15, 0},
      {"MDY", "Sat, 04 Jul 1998 10:30:00 -0500", 1998, 7, 4, 15, 30, 0},
      {"MDY", "Jul 4 1998 10:30 EST", 1998, 7, 4, 15, 30, 0},
      {"MDY", "041030Z JUL 1998", 1998, 7, 4, 10, 30, 0},
      {"MDY", "10 30 4 7 1998", 1998, 7, 4, 10, 30, 0},
      {"MDY", "4 Jul 25", 0, 0, 0, 0, 0, 0},   // year 25 is not > 31
      {"MDY", "31 April 1998", 0, 0, 0, 0, 0, 0},
      {"MDY", "2/29/1999", 0, 0, 0, 0, 0, 0},
      {"MDY", "2/29/2000", 2000, 2, 29, 0, 0, 0},
      {"MDY", "1998", 0, 0, 0, 0, 0, 0},
      // A clock part too large for any time is no time, whatever its
      // digits would leave when cut to a machine word.
      {"MDY", "4 Jul 1998 4294967306:30", 0, 0, 0, 0, 0, 0},
      {"MDY", "4 Jul 1998 10:4294967326", 0, 0, 0, 0, 0, 0},
      {"MDY", "4 Jul 1998 10:30:4294967301", 0, 0, 0, 0, 0, 0},
      {"MDY", "4294967295:30 PM 4 Jul 1998", 0, 0, 0, 0, 0, 0},
      {"MDY", "4 Jul 1998 0010:0030", 1998, 7, 4, 10, 30, 0},
      {"MDY", "hello", 0, 0, 0, 0, 0, 0},
      {"MDY", "", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " " + c.text);
    // The rules stay set in the kernel between imports, so they are set anew for each row.
    ASSERT_EQ(VDATE_rules_init(gsv_, c.rules), 0);
    // Starts at 1 so that the 0 expected after a failure must have been written by the import.
    VDATE v = 1;
    int rc = VDATE_import(gsv_, c.text, &v);
    if (c.y == 0) {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(v, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // The offset is 0 here, so the fields in the table are GMT and can go straight into vdate().
    EXPECT_EQ(v, vdate(c.y, c.mo, c.d, c.h, c.mi, c.s));
  }
  VDATE v = 1;
  EXPECT_NE(VDATE_import(gsv_, nullptr, &v), 0);
  EXPECT_EQ(v, 0u);
}

// Reads a date centuries before 1904 as an XDATE, then shows that the same text fails as a VDATE
// and that the year 3000 is beyond XDATE too. The rule name is given in lower case on purpose.
TEST_F(DateTest, XdateImportReachesBeyondVdate) {
  ASSERT_EQ(VDATE_rules_init(gsv_, "dmy"), 0);
  XDATE x = 0;
  ASSERT_EQ(XDATE_import(gsv_, "14 October 1066", &x), 0);
  VDATE_tm tm{};
  VDATE_xdate_to_tm(gsv_, x, &tm);
  EXPECT_EQ(tm.year, 1066);
  // Months are stored from 0, so October is 9.
  EXPECT_EQ(tm.mon, 9);
  EXPECT_EQ(tm.mday, 14);
  char buf[64];
  EXPECT_EQ(XDATE_export(gsv_, "$Day $d0 $Month $yyyy", x, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "Sunday 14 October 1066");
  VDATE v = 1;
  EXPECT_NE(VDATE_import(gsv_, "14 October 1066", &v), 0);
  EXPECT_NE(XDATE_import(gsv_, "1 January 3000", &x), 0);
}

// Rule names match in any case and a null name is accepted. An unknown name gives -2 and reports
// MN_DATE_RULES.
TEST_F(DateTest, RulesByNameAndUnknownRules) {
  for (const char* ok : {"MDY", "dmy", "Ymd", "USA", "eur"})
    EXPECT_EQ(VDATE_rules_init(gsv_, ok), 0) << ok;
  EXPECT_EQ(VDATE_rules_init(gsv_, nullptr), 0);
  EXPECT_EQ(VDATE_rules_init(gsv_, "XYZ"), -2);
  // Must come first, because back() on an empty vector is undefined.
  ASSERT_FALSE(g_numbers.empty());
  EXPECT_EQ(g_numbers.back(), MN_DATE_RULES);
}

// Checks the words against each other and against the clock. Today is the midnight that starts the
// current day, and a number after + or - counts days: tomorrow-2 is today + 1 - 2, which is
// yesterday.
TEST_F(DateTest, RelativeWords) {
  VDATE now = VDATE_now(gsv_);
  VDATE today = 0, tomorrow = 0, yest = 0, plus3 = 0, minus2 = 0, n = 0;
  ASSERT_EQ(VDATE_import(gsv_, "today", &today), 0);
  ASSERT_EQ(VDATE_import(gsv_, "Tomorrow", &tomorrow), 0);
  ASSERT_EQ(VDATE_import(gsv_, "yesterday", &yest), 0);
  ASSERT_EQ(VDATE_import(gsv_, "today+3", &plus3), 0);
  ASSERT_EQ(VDATE_import(gsv_, "tomorrow-2", &minus2), 0);
  ASSERT_EQ(VDATE_import(gsv_, "now", &n), 0);
  // VDATE counts from a midnight, so a midnight GMT is a whole multiple of 86400.
  EXPECT_EQ(today % 86400, 0u);  // gmtoff 0: midnight GMT
  EXPECT_LE(today, now);
  EXPECT_GT(today + 86400, now);
  EXPECT_EQ(tomorrow, today + 86400);
  EXPECT_EQ(yest, today - 86400);
  EXPECT_EQ(plus3, today + 3 * 86400);
  EXPECT_EQ(minus2, today - 86400);
  EXPECT_NEAR((double)n, (double)now, 2.0);
  // A time of exactly midnight is what counts as imprecise, so "today" qualifies.
  EXPECT_EQ(VDATE_is_imprecise(gsv_, today), 1);
  XDATE x = 0;
  ASSERT_EQ(XDATE_import(gsv_, "today", &x), 0);
  // An XDATE holds minutes, so its midnights are multiples of 1440.
  EXPECT_EQ(x % 1440, 0u);
}

// Checks each code on one date, then the clock codes, the switch to GMT, the return codes and a
// caller's own variables.
TEST_F(DateTest, ExportCodes) {
  VDATE v = vdate(1998, 7, 4, 10, 30, 5);  // a Saturday
  // 899548205 seconds from 1970 plus the 2082844800 seconds between 1904 and 1970.
  EXPECT_EQ(v, 2982393005u);
  // $hh is the 12-hour clock, the same as $hh12, which the PM checks below make visible. $mon has
  // no lower-case form and gives Jul like $Mon, while $ap and $anno do change case. Braces end a
  // name where the next characters could belong to it.
  struct Case {
    const char* fmt;
    const char* out;
  } cases[] = {
      {"$dd", "04"},        {"$d0", "4"},          {"$DD", "04"},
      {"$ddd", "185"},      {"$MON", "JUL"},       {"$Mon", "Jul"},
      {"$mon", "Jul"},      {"$MONTH", "JULY"},    {"$Month", "July"},
      {"$Day", "Saturday"}, {"$DY", "SAT"},        {"$dy", "Sat"},
      {"$hh", "10"},        {"$hh12", "10"},       {"$hh24", "10"},
      {"$mi", "30"},        {"$ss", "05"},         {"$mm", "07"},
      {"$m0", "7"},         {"$q", "3"},           {"$w", "6"},
      {"$yy", "98"},        {"$yyyy", "1998"},     {"$AM", "AM"},
      {"$AP", "A"},         {"$ap", "a"},          {"$ANNO", "MCMXCVIII"},
      {"$anno", "mcmxcviii"}, {"$$", "$"},
      {"${yyyy}${mm}${dd}${hh24}${mi}${ss}", "19980704103005"},
      {"$Dy $Mon $dd $hh24:$mi:$ss $yyyy", "Sat Jul 04 10:30:05 1998"},
  };
  for (const auto& c : cases) {
    int rc = -9;
    EXPECT_EQ(exp(c.fmt, v, &rc), c.out) << c.fmt;
    EXPECT_EQ(rc, 0) << c.fmt;
  }
  // The names are the message catalogue's texts.
  char text[256];
  // Reads the catalogue directly by number. Text 64 is the same pattern that a null format
  // produces below.
  ASSERT_EQ(MsgVdbRead(gsv_, 87, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "May");
  ASSERT_EQ(MsgVdbRead(gsv_, 64, nullptr, nullptr, text), 0);
  EXPECT_STREQ(text, "$Dy $Mon $dd $hh24:$mi:$ss $yyyy");
  // Default format, PM and the 12-hour clock.
  EXPECT_EQ(exp(nullptr, v), "Sat Jul 04 10:30:05 1998");
  // 13:05 must show as 01 PM and, two lines on, 00:05 as 12 AM: the 12-hour clock has no hour 0.
  VDATE pm = vdate(1998, 7, 4, 13, 5, 0);
  EXPECT_EQ(exp("$hh:$mi $AM $hh24", pm), "01:05 PM 13");
  EXPECT_EQ(exp("$hh $AM", vdate(1998, 7, 4, 0, 5, 0)), "12 AM");
  // GMT switches the codes that follow to GMT.
  VDATE_set_gmtoff(gsv_, -300);
  // At -300 minutes the stored 10:30 GMT is 05:30 local. The first $hh24 comes before the switch
  // and stays local, the second follows it.
  EXPECT_EQ(exp("$hh24 ${GMT}$hh24", v), "05 10");
  VDATE_set_gmtoff(gsv_, 0);
  // An unknown code stays; a zero date is empty with -2.
  int rc = 0;
  // An unknown name followed by a blank does not stop the codes after it; the 1 returned tells the
  // caller that something was left unresolved.
  EXPECT_EQ(exp("$zz $dd", v, &rc), "$zz 04");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(exp("$dd", 0, &rc), "");
  EXPECT_EQ(rc, -2);
  // Export of broken-down time.
  VDATE_tm tm = make(2000, 2, 29, 23, 59, 0);
  char buf[64];
  EXPECT_EQ(VDATE_export_tm(gsv_, "${yyyy}-${mm}-${dd} $Dy $ddd", &tm, buf,
                            sizeof buf), 0);
  EXPECT_STREQ(buf, "2000-02-29 Tue 060");
  VDATE_tm by_yday{};  // day of month 0: the day of year counts
  // With mday and yday both 0 the result is January 1, so the day of year counts from 0 here,
  // although $ddd prints it from 1.
  by_yday.year = 2000;
  EXPECT_EQ(VDATE_export_tm(gsv_, "${yyyy}-${mm}-${dd} $Dy", &by_yday, buf,
                            sizeof buf), 0);
  EXPECT_STREQ(buf, "2000-01-01 Sat");
  // The leap year 2000 has days 0 to 365, so 366 is one too many.
  by_yday.yday = 366;
  EXPECT_EQ(VDATE_export_tm(gsv_, "$yyyy", &by_yday, buf, sizeof buf), -2);
  // A caller's variables come before the date codes.
  char host[] = "srv";
  // The entry with a null name ends the array. The name dd is the same as a date code, to show
  // which of the two wins.
  SyscallVar vars[] = {{"host", host, nullptr, nullptr, nullptr},
                       {"dd", host, nullptr, nullptr, nullptr},
                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
  EXPECT_EQ(VDATE_export_pairs(gsv_, "${host}_$yyyy $dd", v, buf, sizeof buf,
                               vars), 0);
  EXPECT_STREQ(buf, "srv_1998 srv");
  ASSERT_NE(VDATE_asctime(gsv_), nullptr);
  // The length of "Sat Jul 04 10:30:05 1998".
  EXPECT_EQ(std::string(VDATE_asctime(gsv_)).size(), 24u);
}

// Every code works in any order and between any separators, "-", "_" and
// "$" included (the substitution routine reads those as part of a name).
TEST_F(DateTest, ExportCodesInAnyOrderWithAnySeparators) {
  VDATE v = vdate(1998, 7, 4, 13, 5, 9);  // a Saturday afternoon
  // Some rows hold more than a separator: $$ writes one dollar sign, $(%6s) pads the value to six
  // places, and $GMT writes nothing itself, which is why that result starts with the dash.
  struct Case {
    const char* fmt;
    const char* out;
  } cases[] = {
      {"$yyyy-$mm-$dd", "1998-07-04"},
      {"$dd-$mm-$yyyy", "04-07-1998"},
      {"$yyyy$mm$dd", "19980704"},
      {"$yyyy_$mm_$dd", "1998_07_04"},
      {"$yyyy/$m0/$d0", "1998/7/4"},
      {"$dd.$mm.$yy", "04.07.98"},
      {"$hh24-$mi-$ss", "13-05-09"},
      {"$hh12-$mi-$AM", "01-05-PM"},
      {"$Day-$d0-$Month-$yyyy", "Saturday-4-July-1998"},
      {"$DY-$MON-$yy", "SAT-JUL-98"},
      {"$ddd-$q-$w", "185-3-6"},
      {"$ap-$anno", "p-mcmxcviii"},
      {"$yyyy-$mm-${dd}T$hh24:$mi", "1998-07-04T13:05"},
      {"($yyyy)-[$mm]", "(1998)-[07]"},
      {"$yyyy-", "1998-"},
      {"$yyyy$$-$mm", "1998$-07"},
      {"$(%6s)yyyy-$mm", "  1998-07"},
      {"$GMT-$hh24", "-13"},
  };
  for (const auto& c : cases) {
    int rc = -9;
    EXPECT_EQ(exp(c.fmt, v, &rc), c.out) << c.fmt;
    EXPECT_EQ(rc, 0) << c.fmt;
  }
  // A name that starts with no code stays as written, as before.
  int rc = 0;
  // Here the dash ties the unknown name to what follows, so $dd stays unexpanded as well; with a
  // blank between them it was replaced.
  EXPECT_EQ(exp("$zz-$dd", v, &rc), "$zz-$dd");
  EXPECT_EQ(rc, 1);
  // A code followed directly by letters is not split off either, so year and month without a
  // separator need ${yyyy}${mm} or $yyyy$mm.
  EXPECT_EQ(exp("$yyyymm-$dd", v, &rc), "$yyyymm-$dd");
  EXPECT_EQ(rc, 1);
  // A caller's variable named with "-" is taken whole; one named like a
  // code before a separator is split off like a code.
  char host[] = "srv";
  SyscallVar vars[] = {{"my-host", host, nullptr, nullptr, nullptr},
                       {"site", host, nullptr, nullptr, nullptr},
                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
  char buf[64];
  // my-host is found under its full name; site-, which no variable is called, is split into site
  // and a dash.
  EXPECT_EQ(VDATE_export_pairs(gsv_, "$my-host $site-$yyyy-$mm", v, buf, sizeof buf, vars), 0);
  EXPECT_STREQ(buf, "srv srv-1998-07");
  // XDATE and broken-down time go the same way.
  XDATE x = 0;
  // 1066 is outside the range of a VDATE, so this goes through the XDATE and VDATE_tm exports
  // alone.
  VDATE_tm tm = make(1066, 10, 14, 9, 0, 0);
  ASSERT_EQ(VDATE_tm_to_xdate(gsv_, &tm, &x), 0);
  EXPECT_EQ(XDATE_export(gsv_, "$yyyy-$mm-$dd", x, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1066-10-14");
  EXPECT_EQ(VDATE_export_tm(gsv_, "$dd-$mm-$yyyy", &tm, buf, sizeof buf, nullptr), 0);
  EXPECT_STREQ(buf, "14-10-1066");
}

// Sends one time through two layouts: words with blanks, "Tue Nov 30 23:45:12 2021", and the bare
// 14 digits 20211130234512.
TEST_F(DateTest, ImportExportRoundTrip) {
  ASSERT_EQ(VDATE_rules_init(gsv_, "MDY"), 0);
  VDATE v = vdate(2021, 11, 30, 23, 45, 12);
  std::string text = exp("$Dy $Mon $dd $hh24:$mi:$ss $yyyy", v);
  VDATE back = 0;
  ASSERT_EQ(VDATE_import(gsv_, text.c_str(), &back), 0) << text;
  EXPECT_EQ(back, v);
  text = exp("${yyyy}${mm}${dd}${hh24}${mi}${ss}", v);
  ASSERT_EQ(VDATE_import(gsv_, text.c_str(), &back), 0);
  EXPECT_EQ(back, v);
}

// What the engine writes of a date reads back as that date: every VDATE to
// the end of its range at local offsets either side of GMT (work files and
// transaction files written from 2038 on among them), and the XDATEs of
// the valid years to their ends.
TEST_F(DateTest, EveryDateOfEitherFormReadsBackAsWritten) {
  ASSERT_EQ(VDATE_rules_init(gsv_, "MDY"), 0);
  const char* form = "$Dy $Mon $dd $hh24:$mi:$ss $yyyy";
  // Values sit at the edges: 1 because 0 means no date, both sides of the first midnight, both
  // sides of 2038-01-19 03:14:07 where signed 32-bit Unix time ends, and the largest value. They
  // are computed while the offset is still 0, so the same numbers are used at all offsets.
  const VDATE vdates[] = {1u,           86399u,      86400u,
                          vdate(2037, 12, 31, 23, 59, 59), vdate(2038, 1, 1),
                          vdate(2038, 1, 19, 3, 14, 7),    vdate(2038, 1, 19, 3, 14, 8),
                          vdate(2039, 12, 31, 23, 59, 59), UINT32_MAX - 86400u,
                          UINT32_MAX};
  for (int off : {0, -720, 840}) {
    // The offset moves the written date past the usual years: VDATE 1 at -720 is written as
    // 1903-12-31 12:00:01, and the largest value at +840 as 20:28:15 on 2040-02-06. Import has to
    // take both back.
    VDATE_set_gmtoff(gsv_, off);
    for (VDATE v : vdates) {
      std::string text = exp(form, v);
      VDATE back = 0;
      EXPECT_EQ(VDATE_import(gsv_, text.c_str(), &back), 0) << text << " offset " << off;
      EXPECT_EQ(back, v) << text << " offset " << off;
    }
  }
  VDATE_set_gmtoff(gsv_, 0);
  std::vector<XDATE> xdates;
  // The first and last valid years, and between them 2040-02-07, the day after the range of VDATE
  // ends.
  for (VDATE_tm tm : {make(1000, 1, 1), make(2040, 2, 7), make(2999, 12, 31, 23, 59)}) {
    XDATE x = 0;
    ASSERT_EQ(VDATE_tm_to_xdate(gsv_, &tm, &x), 0);
    xdates.push_back(x);
  }
  for (XDATE x : xdates) {
    char buf[64];
    // No seconds in the format, because an XDATE does not hold any.
    ASSERT_EQ(XDATE_export(gsv_, "$Mon $dd $hh24:$mi $yyyy", x, buf, sizeof buf), 0);
    XDATE back = 0;
    EXPECT_EQ(XDATE_import(gsv_, buf, &back), 0) << buf;
    EXPECT_EQ(back, x) << buf;
  }
}

// The caller owns the start time in last. While it is 0, the first call stores the current time
// and returns 0; later calls return 1 once the interval has gone by.
TEST_F(DateTest, ElapsedAndClock) {
  int64_t last = 0;
  EXPECT_EQ(VDATE_elapsed(gsv_, &last, 100), 0);  // first call: arms it
  EXPECT_NE(last, 0);
  int64_t armed = last;
  EXPECT_EQ(VDATE_elapsed(gsv_, &last, 100), 0);  // not yet
  // A call made too early must leave the stored time alone, or frequent polling would push the end
  // away for good.
  EXPECT_EQ(last, armed);
  EXPECT_EQ(VDATE_elapsed(gsv_, &last, 0), 1);    // passed
  uint32_t a = VDATE_milli();
  EXPECT_NE(a, 0u);
  // Unsigned subtraction gives the right distance even if the counter wraps between the two calls.
  EXPECT_LT(VDATE_milli() - a, 10000u);
}

// The third argument picks the schedule: 8 is daily, 7 hourly, 9 monthly, and 6 and 1 are
// weekdays, Saturday and Monday. The fourth is the time as hhmm, or the minute for the hourly one.
// The result is the number of seconds until the next such moment.
TEST_F(DateTest, IntervalsAndImprecision) {
  VDATE sat1030 = vdate(1998, 7, 4, 10, 30, 0);
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 8, 1100), 1800);
  // 09:30 passed an hour ago, so the next one is a day less 3600 seconds away.
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 8, 930), 86400 - 3600);
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 7, 45), 900);
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 7, 15), 3600 - 900);
  // It is Saturday but 09:00 is 5400 seconds past, so the wait is a week less that time.
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 6, 900), 604800 - 5400);
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 1, 1030), 2 * 86400);
  // Monthly, already past today: + the days left in July, today included,
  // which lands on the first of August; on the 31st it lands on the 1st.
  EXPECT_EQ(VDATE_interval_seconds(gsv_, sat1030, 9, 900),
            28L * 86400 - 5400);
  EXPECT_EQ(VDATE_interval_seconds(gsv_, vdate(1998, 7, 31, 10, 30), 9, 900),
            86400L - 5400);
  // February 2000 has 29 days, so the 10th to the 29th are 20 days and the result is March 1 at
  // 09:00.
  EXPECT_EQ(VDATE_interval_seconds(gsv_, vdate(2000, 2, 10, 10, 30), 9, 900),
            20L * 86400 - 5400);
  char buf[80];
  // 90061 is 86400 + 3600 + 60 + 1. The units stay plural even for 1.
  EXPECT_STREQ(VDATE_interval_pretty(90061, buf, sizeof buf),
               "1 days 1 hours 1 minutes 1 seconds");
  // Parts that are zero are left out, and the blank after "minutes" stays.
  EXPECT_STREQ(VDATE_interval_pretty(120, buf, sizeof buf), "2 minutes ");
  EXPECT_EQ(VDATE_is_imprecise(gsv_, vdate(1998, 7, 4)), 1);
  EXPECT_EQ(VDATE_is_imprecise(gsv_, sat1030), 0);
  VDATE_set_gmtoff(gsv_, 60);
  // Midnight is judged in local time: with offset 60 this value is 23:00 GMT of the day before and
  // still counts as imprecise.
  EXPECT_EQ(VDATE_is_imprecise(gsv_, vdate(1998, 7, 4)), 1);
}

}  // namespace
