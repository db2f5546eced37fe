/*
 * Checks calendar arithmetic on Time: building a time from fields, showing it in a zone, shifting
 * it and rounding it. Most expectations compare the String form, which shows date, clock, offset
 * and zone name together. The local zone test changes the TZ variable of the whole process, so it
 * has to put it back and reset the local zone before it ends.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_platform.h"

namespace zentiq {
namespace {

TEST(Time, DefaultIsTheZeroTimeOfYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  // Year one lies 719,162 days before 1970, and 719,162 times 86,400 seconds gives this number.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.GetWeekday(), Weekday::kMonday);
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, DateNormalisesOutOfRangeFields) {
  struct Case {
    int64_t year, month, day, hour, minute, second, nanosecond;
    const char* expected;
  };
  // Fields out of range carry into the next larger one. Day 0 is the last day of the month before,
  // and February 31, 2021 is three days past the 28th, so March 3. In the 61-minute case, 1.5
  // billion nanoseconds add 1.5 seconds, giving 01:01:01.5.
  const Case cases[] = {
      {2021, 6, 14, 22, 0, 0, 0, "2021-06-14 22:00:00 +0000 UTC"},
      {2021, 13, 1, 0, 0, 0, 0, "2022-01-01 00:00:00 +0000 UTC"},
      {2021, 0, 1, 0, 0, 0, 0, "2020-12-01 00:00:00 +0000 UTC"},
      {2021, 3, 0, 0, 0, 0, 0, "2021-02-28 00:00:00 +0000 UTC"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29 00:00:00 +0000 UTC"},
      {2021, 2, 31, 0, 0, 0, 0, "2021-03-03 00:00:00 +0000 UTC"},
      {2021, 12, 31, 24, 0, 0, 0, "2022-01-01 00:00:00 +0000 UTC"},
      {2021, 1, 1, 0, 0, -1, 0, "2020-12-31 23:59:59 +0000 UTC"},
      {2021, 1, 1, 0, 61, 0, 1'500'000'000, "2021-01-01 01:01:01.5 +0000 UTC"},
      {2021, 1, 1, 0, 0, 0, -1, "2020-12-31 23:59:59.999999999 +0000 UTC"},
      {2000, 2, 29, 12, 30, 0, 120'000, "2000-02-29 12:30:00.00012 +0000 UTC"},
  };
  for (const Case& c : cases) {
    Time t = Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, Zone::Utc());
    EXPECT_EQ(t.String(), c.expected);
  }
}

TEST(Time, FixedZonesKeepTheInstantAndShowTheirClock) {
  Time utc = Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc());
  Time ahead = utc.In(Zone::Fixed("CET", 3600));
  // Equality compares the instant and ignores the zone it is shown in.
  EXPECT_EQ(ahead, utc);
  EXPECT_EQ(ahead.Hour(), 23);
  EXPECT_EQ(ahead.String(), "2021-06-14 23:00:00 +0100 CET");
  // An empty zone name is shown as the offset itself, hence -0530 twice; 22:00 less five and a
  // half hours is 16:30.
  EXPECT_EQ(utc.In(Zone::Fixed("", -(5 * 3600 + 30 * 60))).String(),
            "2021-06-14 16:30:00 -0530 -0530");
  EXPECT_EQ(Time::Date(2021, 6, 14, 23, 0, 0, 0, Zone::Fixed("CET", 3600)), utc);
}

TEST(Time, LocalZoneFollowsDaylightSaving) {
#ifdef _WIN32
  GTEST_SKIP() << "zone names in TZ (Europe/London) are the POSIX C library's; Windows' C runtime takes only "
                  "'NAME[+-]h[DST]' with the United States' rules, and the program takes the system's zone";
#endif
  const char* previous = std::getenv("TZ");
  testing::SetEnv("TZ", "Europe/London");
  // Needed after a change of TZ, here and at the end, so that Zone::Local takes up the new value.
  testing::ResetLocalZone();
  Time summer = Time::Date(2021, 6, 14, 12, 0, 0, 0, Zone::Local());
  Time winter = Time::Date(2021, 12, 14, 12, 0, 0, 0, Zone::Local());
  EXPECT_EQ(summer.String(), "2021-06-14 12:00:00 +0100 BST");
  EXPECT_EQ(summer.Utc().Hour(), 11);
  EXPECT_EQ(winter.String(), "2021-12-14 12:00:00 +0000 GMT");
  // 01:30 on the spring-forward day does not exist; it lands next to the gap.
  Time skipped = Time::Date(2021, 3, 28, 1, 30, 0, 0, Zone::Local());
  // The missing time is read with the winter offset of zero, so it becomes 01:30 UTC.
  EXPECT_EQ(skipped.Utc().String(), "2021-03-28 01:30:00 +0000 UTC");
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  if (previous != nullptr) {
    testing::SetEnv("TZ", previous);
  } else {
    testing::UnsetEnv("TZ");
  }
  testing::ResetLocalZone();
}

TEST(Time, ArithmeticAndCalendarFields) {
  Time t = Time::Date(2021, 1, 31, 10, 0, 0, 0, Zone::Utc());
  // One month after January 31 is February 31, which carries over to March 3.
  EXPECT_EQ(t.AddDate(0, 1, 0).String(), "2021-03-03 10:00:00 +0000 UTC");
  EXPECT_EQ(t.Add(-kHour * 11).String(), "2021-01-30 23:00:00 +0000 UTC");
  EXPECT_EQ(t.AddDate(0, 0, 1).Sub(t), kHour * 24);
  // Nearly ten thousand years do not fit into 64 bits of nanoseconds, which reach about 292 years,
  // so the difference stops at the smallest value instead of wrapping around.
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1, 0, 0, 0, 0, Zone::Utc())).count(), INT64_MIN);
  EXPECT_EQ(t.GetWeekday(), Weekday::kSunday);
  EXPECT_EQ(t.YearDay(), 31);
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0, Zone::Utc()).YearDay(), 366);
  EXPECT_EQ(Time::Unix(1, 500, Zone::Utc()).UnixNano(), 1'000'000'500);
  EXPECT_EQ(Time::UnixNano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
}

// At 22:07:45.6, truncating to the minute drops the 45.6 seconds, while rounding goes up because
// they are more than half a minute. Steps count from midnight UTC of year one, so 24 hours
// truncates to midnight UTC.
TEST(Time, TruncateAndRoundCountFromTheZeroTime) {
  Time t = Time::Date(2021, 6, 14, 22, 7, 45, 600'000'000, Zone::Utc());
  EXPECT_EQ(t.Truncate(kMinute).String(), "2021-06-14 22:07:00 +0000 UTC");
  EXPECT_EQ(t.Round(kMinute).String(), "2021-06-14 22:08:00 +0000 UTC");
  EXPECT_EQ(t.Round(kSecond).String(), "2021-06-14 22:07:46 +0000 UTC");
  EXPECT_EQ(t.Truncate(kHour * 24).String(), "2021-06-14 00:00:00 +0000 UTC");
  // A zero step leaves the time as it is; there is nothing to divide by.
  EXPECT_EQ(t.Truncate(Duration(0)), t);
}

TEST(Time, DaysInMonthKnowsLeapYears) {
  EXPECT_EQ(DaysInMonth(2021, 2), 28);
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  // Century years are leap years only when 400 divides them: 1900 is not one, 2000 is.
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2021, 4), 30);
  EXPECT_EQ(DaysInMonth(2021, 12), 31);
}

}  // namespace
}  // namespace zentiq
