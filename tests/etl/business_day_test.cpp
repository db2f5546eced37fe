#include "etl/record/business_day.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/scoped_time_zone.h"

namespace zentiq {
namespace {

using testing::ScopedTimeZone;

Time Utc(int64_t year, int month, int day, int hour, int minute) {
  return Time::Date(year, month, day, hour, minute, 0, 0, Zone::Utc());
}

// Local zones in POSIX form, so no zone database is needed.
constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";
constexpr const char* kTokyo = "JST-9";
constexpr const char* kLosAngeles = "PST8PDT,M3.2.0,M11.1.0";

TEST(BusinessDay, IsTheLocalDateOfTodayPlusOffsetMinusOneAt2200Z) {
  struct Case {
    const char* tz;
    Time now;
    int64_t offset;
    const char* text;
  };
  const Case cases[] = {
      // 15 June 2021: today is named as the 14th at 22:00, tomorrow as the 15th.
      {"UTC0", Utc(2021, 6, 15, 12, 0), 0, "2021-06-14T22:00:00.000Z"},
      {"UTC0", Utc(2021, 6, 15, 12, 0), 1, "2021-06-15T22:00:00.000Z"},
      {"UTC0", Utc(2021, 6, 15, 12, 0), -2, "2021-06-12T22:00:00.000Z"},
      // East of UTC: 05:00 on 1 July in Tokyo while UTC still reads 30 June.
      {kTokyo, Utc(2021, 6, 30, 20, 0), 0, "2021-06-30T22:00:00.000Z"},
      {kTokyo, Utc(2021, 6, 30, 20, 0), 1, "2021-07-01T22:00:00.000Z"},
      // West of UTC: 21:00 on 31 December in Los Angeles, 1 January in UTC.
      {kLosAngeles, Utc(2022, 1, 1, 5, 0), 0, "2021-12-30T22:00:00.000Z"},
      {kLosAngeles, Utc(2022, 1, 1, 5, 0), 2, "2022-01-01T22:00:00.000Z"},
      // Just after local midnight on the first of a month (summer time):
      // today's business day is named by the last day of the month before.
      {kLondon, Utc(2021, 3, 31, 23, 30), 0, "2021-03-31T22:00:00.000Z"},
      {kLondon, Utc(2021, 3, 31, 23, 30), -1, "2021-03-30T22:00:00.000Z"},
      // Year end and leap day.
      {"UTC0", Utc(2021, 1, 1, 0, 5), 0, "2020-12-31T22:00:00.000Z"},
      {"UTC0", Utc(2024, 3, 1, 9, 0), 0, "2024-02-29T22:00:00.000Z"},
      {"UTC0", Utc(2023, 3, 1, 9, 0), 0, "2023-02-28T22:00:00.000Z"},
      // Across a change to summer time the days stay whole calendar days.
      {kLosAngeles, Utc(2021, 3, 15, 12, 0), -2, "2021-03-12T22:00:00.000Z"},
      // Far offsets count calendar days, leap years included.
      {"UTC0", Utc(2021, 6, 15, 12, 0), 365 + 366, "2023-06-15T22:00:00.000Z"},
      // The first and the last business day that can be named.
      {"UTC0", Utc(1, 1, 1, 12, 0), 0, "0000-12-31T22:00:00.000Z"},
      {"UTC0", Utc(9999, 12, 31, 12, 0), 0, "9999-12-30T22:00:00.000Z"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    // Windows' C runtime applies the United States' summer time rules to
    // every TZ; the program there takes the system's zone.
    if (c.tz == kLondon) continue;
#endif
    ScopedTimeZone zone(c.tz);
    Result<std::string> text = BusinessDayText(c.now, c.offset);
    ASSERT_TRUE(text.has_value()) << c.tz << " " << c.offset << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.tz << " " << c.now.String() << " offset " << c.offset;
  }
}

TEST(BusinessDay, OutsideTheYears1To9999IsAnErrorNotAWrongDate) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    Time now;
    int64_t offset;
    const char* message;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {Utc(1, 1, 1, 12, 0), -1, "the business day -1 days from 0001-01-01 is outside the years 1 to 9999"},
      {Utc(9999, 12, 31, 12, 0), 1, "the business day 1 days from 9999-12-31 is outside the years 1 to 9999"},
      {Utc(2021, 6, 15, 12, 0), 3'000'000,
       "the business day 3000000 days from 2021-06-15 is outside the years 1 to 9999"},
      {Utc(2021, 6, 15, 12, 0), max,
       "the business day 9223372036854775807 days from 2021-06-15 is outside the years 1 to 9999"},
      {Utc(2021, 6, 15, 12, 0), -max,
       "the business day -9223372036854775807 days from 2021-06-15 is outside the years 1 to 9999"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = BusinessDayText(c.now, c.offset);
    ASSERT_FALSE(text.has_value()) << c.offset << " gave " << *text;
    EXPECT_EQ(text.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zentiq
