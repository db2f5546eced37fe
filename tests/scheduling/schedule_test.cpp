/*
 * Pins down how a cron pattern becomes a point in time, down to the exact error texts. Patterns go
 * through initialize, which fills the schedule's numeric fields and reports what is wrong with
 * them; getNextTimestamp then computes the next run from the last run and the current time.
 * Validation and the small conversion helpers are also called directly, for inputs that a pattern
 * cannot produce. Most checks are tables of cases, each run on a fresh Schedule. Times are passed
 * in as values, so no result depends on the real clock.
 */
#include "scheduling/schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace zentiq {
namespace {

// second, minute, hour, day, day_of_week, year, month, month_obj,
// every_millisecond_set, every_second_set, every_minute_set, every_hour_set
using Fields = std::array<int64_t, 12>;
// -1 marks a field as unset, because 0 is a real value for many of them, such as second 0 or hour
// 0. A pattern rejected before any field is read, such as "@every soon", must leave exactly this.
constexpr Fields kAllUnset = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Gathers the fields into one array so that a single comparison covers them all. The order must
// stay that of Fields and of the index enum below, otherwise a case would check the wrong field.
Fields FieldsOf(const Schedule& s) {
  return {s.second, s.minute, s.hour, s.day, s.day_of_week, s.year, s.month, s.month_obj,
          s.every_millisecond_set, s.every_second_set, s.every_minute_set, s.every_hour_set};
}

// Starts from all fields unset and changes just the listed ones, so each case also asserts that
// nothing else was touched. For example, {{kSec, 0}, {kMin, 30}} gives 0, 30 and then ten times
// -1.
Fields With(std::initializer_list<std::pair<int, int64_t>> changes) {
  Fields f = kAllUnset;
  for (const auto& [index, value] : changes) f[index] = value;
  return f;
}

// Indexes into Fields, not into the pattern. A pattern is written second, minute, hour, day,
// month, weekday, year, while here the weekday (4) and the year (5) come before the month (6).
// Inside this namespace kHour is therefore the index 2 and not a duration.
enum : int { kSec, kMin, kHour, kDay, kDow, kYear, kMonth, kMonthObj, kEveryMs, kEverySec, kEveryMin, kEveryHour };

// Covers three ways to fail. A pattern that matches neither form sets no field. A number too large
// to convert, or a month outside 1 to 12, stops at that point and keeps the fields read so far.
// Values out of range are stored first and then reported together, so "60 60 24 32 * 7 *" gives
// six messages in one error. Units are case-sensitive: in "@every 500ms" the 500 is read as
// minutes because of the m, and the s is ignored.
TEST(ScheduleInitialize, ParsesBothFormsAndReportsEachFailureExactly) {
  struct Case {
    const char* pattern;
    const char* error;  // nullptr: success
    // Compared after a failure as well: "@every 24h" is rejected, yet the hour interval must still
    // hold 24.
    Fields fields;
  };
  const Case cases[] = {
      {"@every 1h0m", nullptr, With({{kEveryHour, 1}, {kEveryMin, 0}})},
      {"@every 1h30m15s500MS", nullptr,
       With({{kEveryHour, 1}, {kEveryMin, 30}, {kEverySec, 15}, {kEveryMs, 500}})},
      {"@every 50MS", nullptr, With({{kEveryMs, 50}})},
      {"@every 30m1h", nullptr, With({{kEveryMin, 30}})},  // units out of order: the rest is ignored
      {"@every 0h", nullptr, With({{kEveryHour, 0}})},
      {"0 30 * * * * *", nullptr, With({{kSec, 0}, {kMin, 30}})},
      {"0 30 * * * * * 9", nullptr, With({{kSec, 0}, {kMin, 30}})},  // eighth field ignored
      {"*/5 * * * * * *", nullptr, With({{kSec, 5}})},  // the search starts at the 5
      {"0 0 9 * * 1 2030", nullptr, With({{kSec, 0}, {kMin, 0}, {kHour, 9}, {kDow, 1}, {kYear, 2030}})},
      {"0 0 0 0 * * *", nullptr, With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kDay, 0}})},
      {"0 0 0 29 2 * *", nullptr,
       With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kDay, 29}, {kMonth, 2}, {kMonthObj, 2}})},
      {"0 0 0 * 12 * *", nullptr, With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kMonth, 12}, {kMonthObj, 12}})},

      {"@every", "invalid cron string '@every'. Do note that no slashes / are allowed", kAllUnset},
      {"*/5 * * * * *", "invalid cron string '*/5 * * * * *'. Do note that no slashes / are allowed",
       kAllUnset},
      {"", "invalid cron string ''. Do note that no slashes / are allowed", kAllUnset},
      {"@every ", "invalid format of cron pattern", kAllUnset},
      {"@every soon", "invalid format of cron pattern", kAllUnset},
      {"@every 500ms", "everyMinuteSet: 500 is outside -1 to 59 range;", With({{kEveryMin, 500}})},
      {"@every 24h", "everyHourSet: 24 is outside -1 to 23 range;", With({{kEveryHour, 24}})},
      {"@every 60s", "everySecondSet: 60 is outside -1 to 59 range;", With({{kEverySec, 60}})},
      {"@every 1000MS", "everyMillisecondSet: 1000 is outside -1 to 999 range;", With({{kEveryMs, 1000}})},
      {"0 0 0 * 0 * *", "month index is out of bounds",
       With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kMonth, 0}, {kMonthObj, 0}})},
      {"0 0 0 * 13 * 2030", "month index is out of bounds",  // stops before the year
       With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kMonth, 13}, {kMonthObj, 0}})},
      {"0 0 0 30 2 * *", "day: 30 is outside -1 to 29 range;",
       With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kDay, 30}, {kMonth, 2}, {kMonthObj, 2}})},
      {"0 0 0 15 * 3 *", "dayOfWeek: 3 and day: 15 are both set, set only one;",
       With({{kSec, 0}, {kMin, 0}, {kHour, 0}, {kDay, 15}, {kDow, 3}})},
      {"60 60 24 32 * 7 *",
       "second: 60 is outside -1 to 59 range; minute: 60 is outside -1 to 59 range; "
       "hour: 24 is outside -1 to 23 range; day: 32 is outside -1 to 31 range; "
       "dayOfWeek: 7 is outside -1 to 6 range; dayOfWeek: 7 and day: 32 are both set, set only one;",
       With({{kSec, 60}, {kMin, 60}, {kHour, 24}, {kDay, 32}, {kDow, 7}})},
      // A conversion error ends parsing: earlier fields kept, the failing one 0.
      {"5 99999999999999999999 * * * * *", "parsing \"99999999999999999999\": value out of range",
       With({{kSec, 5}, {kMin, 0}})},
      {"@every 1h99999999999999999999m", "parsing \"99999999999999999999\": value out of range",
       With({{kEveryHour, 1}, {kEveryMin, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Schedule schedule;
    schedule.second = 42;  // initialize starts from scratch
    // A zone other than UTC, so that the check of loc below cannot pass on a UTC default. It must
    // be stored even when the pattern is rejected.
    const Status status = schedule.initialize(c.pattern, Zone::Fixed("CET", 3600));
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only if the
      // status is a failure.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(FieldsOf(schedule), c.fields);
    EXPECT_EQ(schedule.loc, Zone::Fixed("CET", 3600));
  }
}

// Sets the fields by hand, since the patterns take digits without a sign and so cannot give values
// such as -2. Validation does not stop at the first problem: the messages are joined in a fixed
// order, which is not the order of the assignments here. With the invalid month 14 the day is
// still checked, against a limit of 31.
TEST(ScheduleValidate, ChecksFieldsParsingCannotReachAndKeepsTheOrder) {
  Schedule every_check_fails;
  every_check_fails.second = -2;
  every_check_fails.minute = 60;
  every_check_fails.hour = -5;
  every_check_fails.day = 40;
  every_check_fails.day_of_week = 9;
  every_check_fails.month = 14;
  every_check_fails.month_obj = 14;
  every_check_fails.year = -3;
  every_check_fails.every_millisecond_set = 1000;
  every_check_fails.every_second_set = -2;
  every_check_fails.every_minute_set = 60;
  every_check_fails.every_hour_set = 24;
  const Status status = every_check_fails.validate();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "second: -2 is outside -1 to 59 range; minute: 60 is outside -1 to 59 range; "
            "hour: -5 is outside -1 to 23 range; day: 40 is outside -1 to 31 range; "
            "dayOfWeek: 9 is outside -1 to 6 range; dayOfWeek: 9 and day: 40 are both set, set only one; "
            "month: 14 is outside -1 to 12 range; monthObj: 14 is outside -1 to 12 range; "
            "year: -3 is outside -1 to positive infinity range; "
            "everyMillisecondSet: 1000 is outside -1 to 999 range; "
            "everySecondSet: -2 is outside -1 to 59 range; everyMinuteSet: 60 is outside -1 to 59 range; "
            "everyHourSet: 24 is outside -1 to 23 range;");

  // Day 0 together with a weekday is accepted, while day 15 with a weekday is refused in the table
  // above: the conflict check does not count day 0 as a set day.
  Schedule day_zero_with_weekday;
  day_zero_with_weekday.day = 0;
  day_zero_with_weekday.day_of_week = 3;
  // Month_obj is left alone, so the limit of 30 days expected below must come from this field.
  day_zero_with_weekday.month = 4;
  EXPECT_TRUE(day_zero_with_weekday.validate().has_value());
  day_zero_with_weekday.day = 31;  // April has 30 days
  EXPECT_EQ(day_zero_with_weekday.validate().error().message(),
            "day: 31 is outside -1 to 30 range; dayOfWeek: 3 and day: 31 are both set, set only one;");
}

TEST(ScheduleHelpers, ConvertNumbersMonthsAndMonthLengths) {
  struct NumberCase {
    const char* text;
    // The text that stands for "not set" and yields -1. It has to match the caller's form: "*" is
    // -1 when "*" is passed here, but a syntax error when the empty string is.
    const char* unset;
    // Empty when the conversion must fail; the error text is then compared instead.
    std::optional<int64_t> value;
    const char* error;
  };
  const NumberCase numbers[] = {
      {"*", "*", -1, nullptr},
      {"", "", -1, nullptr},
      {"42", "*", 42, nullptr},
      {"007", "", 7, nullptr},
      {"+7", "", 7, nullptr},
      {"-3", "", -3, nullptr},
      {"9223372036854775807", "", INT64_MAX, nullptr},
      {"9223372036854775808", "", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"", "*", std::nullopt, "parsing \"\": invalid syntax"},
      {"*", "", std::nullopt, "parsing \"*\": invalid syntax"},
      {"+-5", "", std::nullopt, "parsing \"+-5\": invalid syntax"},
      {"12h", "", std::nullopt, "parsing \"12h\": invalid syntax"},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.text);
    const Result<int64_t> result = extractNumberFromCronSection(c.text, c.unset);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }

  // The index counts from 0 and the result from 1, so 0 to 11 are valid and give January to
  // December as 1 to 12.
  EXPECT_EQ(getMonthByIndex(0).value(), 1);
  EXPECT_EQ(getMonthByIndex(11).value(), 12);
  EXPECT_EQ(getMonthByIndex(-1).error().message(), "month index is out of bounds");
  EXPECT_EQ(getMonthByIndex(12).error().message(), "month index is out of bounds");

  // February has 29 days whatever the year, so a schedule for February 29 passes validation while
  // one for February 30 does not.
  const int64_t expected_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int64_t month = 1; month <= 12; ++month) {
    EXPECT_EQ(getMaxNumberOfDaysInMonth(month), expected_days[month - 1]) << month;
  }
  // A month that does not exist gets the longest length instead of an error.
  EXPECT_EQ(getMaxNumberOfDaysInMonth(13), 31);
}

Time Utc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
         int64_t nanosecond = 0) {
  return Time::Date(year, month, day, hour, minute, second, nanosecond, Zone::Utc());
}

// An interval is added to the last run, or to now on the first computation: 10:20:30.25 plus one
// hour is 11:20:30.25. Calendar results earlier than now are errors, and a result equal to now is
// accepted. Day 0 shows why this matters: after the run on June 30 the next month is July, whose
// day 0 is June 30 again. An unset day also moves on after a yearly run, from 2021-12-01 to
// 2022-12-02. An interval of zero is treated as no interval, and the calendar rules drop the
// fraction of a second.
TEST(ScheduleNextTimestamp, FollowsTheIntervalAndCalendarRules) {
  struct Case {
    const char* what;
    const char* pattern;
    Time last_run;  // zero: first computation
    Time now;
    const char* expected;  // Time::String() of the result, or the error text
  };
  // 2021-06-15 is a Tuesday.
  const Case cases[] = {
      {"interval, first", "@every 1h0m", Time(), Utc(2021, 6, 15, 10, 20, 30, 250'000'000),
       "2021-06-15 11:20:30.25 +0000 UTC"},
      {"interval, from the last run, not from now", "@every 1h0m", Utc(2021, 6, 15, 11, 20, 30, 250'000'000),
       Utc(2021, 6, 15, 11, 20, 31), "2021-06-15 12:20:30.25 +0000 UTC"},
      {"interval, last run far back stays in the past", "@every 1h0m", Utc(2021, 6, 10, 0, 0, 0),
       Utc(2021, 6, 15, 10, 0, 0), "2021-06-10 01:00:00 +0000 UTC"},
      {"interval, every unit", "@every 1h30m15s500MS", Time(), Utc(2021, 6, 15, 10, 0, 0),
       "2021-06-15 11:30:15.5 +0000 UTC"},

      {"minute 30, first", "0 30 * * * * *", Time(), Utc(2021, 6, 15, 10, 20, 45, 500'000'000),
       "2021-06-15 10:30:00 +0000 UTC"},
      {"minute 30, after a run", "0 30 * * * * *", Utc(2021, 6, 15, 10, 30, 0), Utc(2021, 6, 15, 10, 30, 0, 1000),
       "2021-06-15 11:30:00 +0000 UTC"},
      {"minute 30, first after it passed", "0 30 * * * * *", Time(), Utc(2021, 6, 15, 10, 30, 15, 500'000'000),
       "next timestamp 2021-06-15 10:30:00 +0000 UTC is before now 2021-06-15 10:30:15.5 +0000 UTC"},

      {"Mondays, first on a Tuesday", "0 0 9 * * 1 *", Time(), Utc(2021, 6, 15, 10, 20, 45, 500'000'000),
       "2021-06-21 09:00:00 +0000 UTC"},
      {"Mondays, after a run", "0 0 9 * * 1 *", Utc(2021, 6, 21, 9, 0, 0), Utc(2021, 6, 21, 9, 0, 0, 1000),
       "2021-06-28 09:00:00 +0000 UTC"},
      {"Mondays, first on a Monday before nine", "0 0 9 * * 1 *", Time(), Utc(2021, 6, 21, 8, 0, 0),
       "2021-06-21 09:00:00 +0000 UTC"},
      {"Mondays, first on a Monday after nine", "0 0 9 * * 1 *", Time(), Utc(2021, 6, 21, 10, 0, 0),
       "next timestamp 2021-06-21 09:00:00 +0000 UTC is before now 2021-06-21 10:00:00 +0000 UTC"},
      {"Thursdays, the weekday step runs past the month's end", "0 0 9 * * 4 *", Time(),
       Utc(2021, 6, 30, 10, 0, 0), "2021-07-01 09:00:00 +0000 UTC"},

      {"the 1st, first", "0 0 0 1 * * *", Time(), Utc(2021, 6, 15, 10, 0, 0), "2021-07-01 00:00:00 +0000 UTC"},
      {"the 1st, after a run", "0 0 0 1 * * *", Utc(2021, 7, 1, 0, 0, 0), Utc(2021, 7, 1, 0, 0, 0, 1000),
       "2021-08-01 00:00:00 +0000 UTC"},
      {"the 1st, December carries into the next year", "0 0 0 1 * * *", Utc(2021, 12, 1, 0, 0, 0),
       Utc(2021, 12, 1, 0, 0, 0, 1000), "2022-01-01 00:00:00 +0000 UTC"},
      {"second 0, first", "0 * * * * * *", Time(), Utc(2021, 6, 15, 10, 0, 30, 500'000'000),
       "2021-06-15 10:01:00 +0000 UTC"},
      {"second 0, after a run", "0 * * * * * *", Utc(2021, 6, 15, 10, 1, 0), Utc(2021, 6, 15, 10, 1, 0, 1000),
       "2021-06-15 10:02:00 +0000 UTC"},
      {"second 0, at 23:59 the hour 24 becomes the next day", "0 * * * * * *", Time(),
       Utc(2021, 6, 30, 23, 59, 30), "2021-07-01 00:00:00 +0000 UTC"},
      {"December, first", "0 0 0 * 12 * *", Time(), Utc(2021, 6, 15, 10, 0, 0), "2021-12-01 00:00:00 +0000 UTC"},
      {"December, after a run", "0 0 0 * 12 * *", Utc(2021, 12, 1, 0, 0, 0), Utc(2021, 12, 1, 0, 0, 0, 1000),
       "2022-12-02 00:00:00 +0000 UTC"},
      {"January, first in June moves the year on", "0 0 0 * 1 * *", Time(), Utc(2021, 6, 15, 10, 0, 0),
       "2022-01-01 00:00:00 +0000 UTC"},
      {"day 0 is the last day of the month before", "0 0 0 0 * * *", Time(), Utc(2021, 6, 15, 10, 0, 0),
       "2021-06-30 00:00:00 +0000 UTC"},
      {"day 0 after a run is before now", "0 0 0 0 * * *", Utc(2021, 6, 30, 0, 0, 0),
       Utc(2021, 6, 30, 0, 0, 0, 1000),
       "next timestamp 2021-06-30 00:00:00 +0000 UTC is before now 2021-06-30 00:00:00.000001 +0000 UTC"},
      {"a fixed year in the past", "0 0 0 1 1 * 2020", Time(), Utc(2021, 6, 15, 10, 0, 0),
       "next timestamp 2020-01-01 00:00:00 +0000 UTC is before now 2021-06-15 10:00:00 +0000 UTC"},
      {"@every 0h computes in calendar mode", "@every 0h", Time(), Utc(2021, 6, 15, 10, 0, 0, 500'000'000),
       "next timestamp 2021-06-15 10:00:00 +0000 UTC is before now 2021-06-15 10:00:00.5 +0000 UTC"},
      {"@every 0h on a whole second", "@every 0h", Time(), Utc(2021, 6, 15, 10, 0, 0),
       "2021-06-15 10:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule schedule;
    ASSERT_TRUE(schedule.initialize(c.pattern, Zone::Utc()).has_value());
    const Result<Time> next = schedule.getNextTimestamp(c.last_run, c.now);
    // One expected text serves both outcomes, because an error text never equals a formatted time:
    // a case that succeeds where it should fail, or the reverse, still fails the comparison.
    if (next.has_value()) {
      EXPECT_EQ(next->String(), c.expected);
    } else {
      EXPECT_EQ(next.error().message(), c.expected);
    }
  }
}

// The same pattern and zone are tried on both sides of nine o'clock local time, to show that the
// hour is taken in the schedule's zone. Read as UTC, nine o'clock would still be ahead at both
// moments.
TEST(ScheduleNextTimestamp, ReadsAndBuildsCalendarFieldsInTheSchedulesZone) {
  const Zone cet = Zone::Fixed("CET", 3600);
  Schedule nine;
  ASSERT_TRUE(nine.initialize("0 0 9 * * * *", cet).has_value());
  // 07:30 UTC is 08:30 in the zone: nine o'clock there is still ahead.
  const Time now = Utc(2021, 6, 15, 7, 30, 0).In(cet);
  const Result<Time> next = nine.getNextTimestamp(Time(), now);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->String(), "2021-06-15 09:00:00 +0100 CET");
  // Equality compares the moment and not the zone: 09:00 at +0100 is 08:00 UTC.
  EXPECT_EQ(*next, Utc(2021, 6, 15, 8, 0, 0));

  // 08:30 UTC is 09:30 in the zone, half an hour too late. A first computation does not move on to
  // the next day but reports the missed time.
  const Result<Time> late = nine.getNextTimestamp(Time(), Utc(2021, 6, 15, 8, 30, 0).In(cet));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(),
            "next timestamp 2021-06-15 09:00:00 +0100 CET is before now 2021-06-15 09:30:00 +0100 CET");
}

}  // namespace
}  // namespace zentiq
