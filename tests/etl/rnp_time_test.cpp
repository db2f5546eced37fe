/*
 * Checks the two timestamp parsers and RnpTime, the wrapper that carries a Time through JSON and
 * database values. ParseTimestamp takes the full form with milliseconds and Z, and
 * ParseTimestampWithoutTimeZone the form without a zone. UnmarshalJSON accepts both forms, while
 * Scan accepts only the full one. Writing goes through MarshalJSON and Value, which differ for an
 * unset value. The tables pin both the results and the state a value is left in after an error.
 */
#include "etl/record/rnp_time.h"

#include <gtest/gtest.h>

#include <optional>

namespace zentiq {
namespace {

Time Utc(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond = 0) {
  return Time::Date(year, month, day, hour, minute, second, nanosecond, Zone::Utc());
}

// Either the instant the text gives, or a part of the error it gives.
struct ParseCase {
  const char* text;
  std::optional<Time> instant;
  const char* error = "";
};

// Takes the parser as a function pointer so that both parsers meet the same demands: the right
// instant in UTC, or an error holding the reason and the text. A failing ASSERT returns only from
// this function, so the caller's loop still runs the remaining cases.
void ExpectParse(Result<Time> (*parse)(std::string_view), const ParseCase& c) {
  SCOPED_TRACE(c.text);
  Result<Time> parsed = parse(c.text);
  if (c.instant) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, *c.instant);
    EXPECT_TRUE(parsed->GetZone().IsUtc());
  } else {
    ASSERT_FALSE(parsed.has_value()) << parsed->String();
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    // For the empty text this holds trivially, as find("") matches at position 0.
    EXPECT_NE(parsed.error().message().find(c.text), std::string::npos) << "the error names the text";
  }
}

// Only this part of the message is compared, by substring. The two constants differ in their
// ending, which lets the tests tell which parser produced an error.
constexpr const char* kNotFull = "not in the form YYYY-MM-DDThh:mm:ss.sssZ";
constexpr const char* kNotZoneless = "not in the form YYYY-MM-DDThh:mm:ss[.fraction]";

TEST(ParseTimestamp, AcceptsOnlyTheExactFullFormWithValidFields) {
  // The shape is strict: exactly three fraction digits, two-digit fields and capital T and Z.
  // Well-shaped texts with impossible fields name the field instead. Leap years follow the
  // Gregorian rule: 2000 is divisible by 400 and has a 29 February, 1900 is divisible only by 100
  // and has none. The first instant of year 1 equals a default Time().
  const ParseCase cases[] = {
      {"2021-06-14T22:00:00.000Z", Utc(2021, 6, 14, 22, 0, 0)},
      {"2024-02-29T23:59:59.999Z", Utc(2024, 2, 29, 23, 59, 59, 999'000'000)},
      {"2000-02-29T00:00:00.001Z", Utc(2000, 2, 29, 0, 0, 0, 1'000'000)},
      {"0001-01-01T00:00:00.000Z", Time()},
      {"9999-12-31T23:59:59.999Z", Utc(9999, 12, 31, 23, 59, 59, 999'000'000)},
      {"2021-06-14T22:00:00Z", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.5Z", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.0000Z", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.000", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.000Z ", std::nullopt, kNotFull},
      {" 2021-06-14T22:00:00.000Z", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.000z", std::nullopt, kNotFull},
      {"2021-06-14t22:00:00.000Z", std::nullopt, kNotFull},
      {"2021-06-14 22:00:00.000Z", std::nullopt, kNotFull},
      {"2021-6-14T22:00:00.000Z", std::nullopt, kNotFull},
      {"2021-06-14T2:00:00.000Z", std::nullopt, kNotFull},
      {"+021-06-14T22:00:00.000Z", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.00AZ", std::nullopt, kNotFull},
      {"2021-06-14T22:00:00.000+01:00", std::nullopt, kNotFull},
      {"", std::nullopt, kNotFull},
      {"2021-00-10T00:00:00.000Z", std::nullopt, "month out of range"},
      {"2021-13-10T00:00:00.000Z", std::nullopt, "month out of range"},
      {"2021-06-00T00:00:00.000Z", std::nullopt, "day out of range"},
      {"2021-02-30T00:00:00.000Z", std::nullopt, "day out of range"},
      {"2021-02-29T00:00:00.000Z", std::nullopt, "day out of range"},
      {"1900-02-29T00:00:00.000Z", std::nullopt, "day out of range"},
      {"2021-04-31T00:00:00.000Z", std::nullopt, "day out of range"},
      {"2021-06-14T24:00:00.000Z", std::nullopt, "hour out of range"},
      {"2021-06-14T23:60:00.000Z", std::nullopt, "minute out of range"},
      {"2021-06-14T23:59:60.000Z", std::nullopt, "second out of range"},
  };
  for (const ParseCase& c : cases) ExpectParse(&ParseTimestamp, c);
}

TEST(ParseTimestampWithoutTimeZone, AcceptsAnOptionalFractionOfOneToNineDigits) {
  // The fraction is scaled by its number of digits: ".5" is 500'000'000 ns and ".01" is 10'000'000
  // ns. A tenth digit is refused here, whereas ParseRfc3339 drops digits past the ninth. A
  // trailing Z is refused too, whatever the fraction.
  const ParseCase cases[] = {
      {"2021-06-14T22:00:00", Utc(2021, 6, 14, 22, 0, 0)},
      {"2021-06-14T22:00:00.5", Utc(2021, 6, 14, 22, 0, 0, 500'000'000)},
      {"2021-06-14T22:00:00.000", Utc(2021, 6, 14, 22, 0, 0)},
      {"2021-06-14T22:00:00.123456789", Utc(2021, 6, 14, 22, 0, 0, 123'456'789)},
      {"2020-02-29T12:30:45.01", Utc(2020, 2, 29, 12, 30, 45, 10'000'000)},
      {"2021-06-14T22:00:00.1234567890", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00.", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00.5Z", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00.000Z", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00Z", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00,5", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00:00.-5", std::nullopt, kNotZoneless},
      {"2021-06-14T22:00", std::nullopt, kNotZoneless},
      {"2021-02-30T00:00:00", std::nullopt, "day out of range"},
      {"2021-06-14T22:00:61", std::nullopt, "second out of range"},
  };
  for (const ParseCase& c : cases) ExpectParse(&ParseTimestampWithoutTimeZone, c);
}

TEST(RnpTime, UnmarshalJSONReadsBothFormsAndNull) {
  struct Case {
    const char* raw;
    std::optional<Time> instant;  // nullopt: fails; Time(): unset
    const char* error = "";
  };
  // Surrounding quotes are stripped however many there are, so null counts as null bare or quoted.
  // 30 February shows the order of the attempts: in the full form the date error is lost and the
  // zoneless form's complaint about the shape is returned, while the zoneless text itself reports
  // the day.
  const Case cases[] = {
      {"null", Time()},
      {R"("null")", Time()},
      {R"("""null""")", Time()},
      {R"("2021-06-14T22:00:00.000Z")", Utc(2021, 6, 14, 22, 0, 0)},
      {R"("2021-06-14T22:00:00")", Utc(2021, 6, 14, 22, 0, 0)},
      {R"("2021-06-14T22:00:00.5")", Utc(2021, 6, 14, 22, 0, 0, 500'000'000)},
      // The zoneless form's error is the one returned.
      {R"("2021-06-14T22:00:00Z")", std::nullopt, kNotZoneless},
      {R"("2021-06-14T22:00:00.5Z")", std::nullopt, kNotZoneless},
      {R"("2021-02-30T00:00:00.000Z")", std::nullopt, kNotZoneless},
      {R"("2021-02-30T00:00:00")", std::nullopt, "day out of range"},
      {"12345", std::nullopt, R"("12345")"},
      {"true", std::nullopt, kNotZoneless},
      {R"("")", std::nullopt, kNotZoneless},
      // Escapes are not decoded.
      {R"("2021-06-14T22:00:00.000\u005a")", std::nullopt, kNotZoneless},
      {R"("\u0032021-06-14T22:00:00")", std::nullopt, kNotZoneless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    RnpTime value(Utc(1999, 1, 1, 0, 0, 0));  // every outcome replaces it
    Status status = value.UnmarshalJSON(c.raw);
    if (c.instant) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(value.time(), *c.instant);
      // Success does not imply a set value: the null rows succeed and leave it unset.
      EXPECT_EQ(value.IsSet(), !c.instant->IsZero());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
      // A failed read also clears the value, so the 1999 instant must not survive it.
      EXPECT_FALSE(value.IsSet());
    }
  }
}

TEST(RnpTime, MarshalJSONAndValueWriteTheValuesOwnClockWithTruncatedMilliseconds) {
  struct Case {
    Time time;
    const char* json;
    const char* value;
  };
  // An unset value is null in JSON, but Value still writes its year 1 text. One nanosecond later
  // the value is set, so JSON gives a quoted text, although truncation makes it look like year 1
  // exactly. 999'999'999 ns becomes .999 and does not carry into the next second. The clock
  // written is that of the value's zone, so 00:30 UTC at one hour west falls on the previous day
  // and year.
  const Case cases[] = {
      {Time(), "null", "0001-01-01T00:00:00.000Z"},
      {Utc(2021, 6, 14, 22, 0, 0), R"("2021-06-14T22:00:00.000Z")", "2021-06-14T22:00:00.000Z"},
      {Utc(2021, 6, 14, 22, 0, 0, 999'999'999), R"("2021-06-14T22:00:00.999Z")", "2021-06-14T22:00:00.999Z"},
      {Utc(2021, 6, 14, 22, 0, 0).In(Zone::Fixed("CET", 3600)), R"("2021-06-14T23:00:00.000Z")",
       "2021-06-14T23:00:00.000Z"},
      {Utc(2021, 1, 1, 0, 30, 0).In(Zone::Fixed("", -3600)), R"("2020-12-31T23:30:00.000Z")",
       "2020-12-31T23:30:00.000Z"},
      {Utc(0, 1, 1, 0, 0, 0), R"("0000-01-01T00:00:00.000Z")", "0000-01-01T00:00:00.000Z"},
      {Utc(12021, 6, 14, 0, 0, 0), R"("12021-06-14T00:00:00.000Z")", "12021-06-14T00:00:00.000Z"},
      {Time().Add(kNanosecond), R"("0001-01-01T00:00:00.000Z")", "0001-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    RnpTime value(c.time);
    EXPECT_EQ(value.MarshalJSON(), c.json);
    EXPECT_EQ(value.Value(), c.value);
  }
}

TEST(RnpTime, IsSetFollowsTheWrappingNanosecondCount) {
  EXPECT_FALSE(RnpTime().IsSet());
  EXPECT_TRUE(RnpTime(Time().Add(kNanosecond)).IsSet());
  // The Unix epoch counts as set: unset is measured from year 1, not from 1970.
  EXPECT_TRUE(RnpTime(Time::Unix(0, 0)).IsSet());
  // 2^55 seconds after year 1: 2^55 * 10^9 is a multiple of 2^64.
  constexpr int64_t kYearOneToUnix = 62'135'596'800;
  // 10^9 is 2^9 * 5^9, so 2^55 seconds are 2^64 * 5^9 nanoseconds, which wraps to 0 in 64 bits.
  // Time::Unix counts from 1970, hence the subtraction of the seconds between year 1 and 1970.
  RnpTime wrapped(Time::Unix((int64_t{1} << 55) - kYearOneToUnix, 0));
  // Confirms that the instant was built as intended; otherwise the checks below would not be
  // testing the wrap.
  ASSERT_EQ(wrapped.SecondsSinceYearOne(), int64_t{1} << 55);
  EXPECT_FALSE(wrapped.IsSet());
  EXPECT_EQ(wrapped.MarshalJSON(), "null");
}

TEST(RnpTime, ScanTakesNullBytesAndTextInTheFullFormOnly) {
  const RnpTime before(Utc(1999, 1, 1, 0, 0, 0));
  const std::string full = "2021-06-14T22:00:00.000Z";
  struct Case {
    const char* name;
    DbValue value;
    std::optional<Time> instant;  // nullopt: fails
    const char* error;
    // Tells two kinds of failure apart: a value of the wrong type leaves the old time in place,
    // while a text that does not parse resets it to Time().
    bool unchanged_on_error;
  };
  // The zoneless text, which UnmarshalJSON accepts, is refused here. A timestamp value is refused
  // as well, even though it already holds a Time.
  const Case cases[] = {
      {"null", std::monostate{}, Time(), "", false},
      {"bytes", DbBytes(full.begin(), full.end()), Utc(2021, 6, 14, 22, 0, 0), "", false},
      {"text", full, Utc(2021, 6, 14, 22, 0, 0), "", false},
      {"zoneless text", std::string("2021-06-14T22:00:00"), std::nullopt, kNotFull, false},
      {"bad bytes", DbBytes{'x'}, std::nullopt, kNotFull, false},
      {"integer", int64_t{5}, std::nullopt, "invalid type for RnpTime", true},
      {"float", 1.5, std::nullopt, "invalid type for RnpTime", true},
      {"boolean", true, std::nullopt, "invalid type for RnpTime", true},
      {"timestamp", Utc(2021, 6, 14, 22, 0, 0), std::nullopt, "invalid type for RnpTime", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the 1999 instant, which differs from both Time() and the parsed
    // result, so kept, cleared and replaced can be told apart.
    RnpTime value = before;
    Status status = value.Scan(c.value);
    if (c.instant) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(value.time(), *c.instant);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_NE(status.error().message().find(c.error), std::string::npos) << status.error().message();
      EXPECT_EQ(value.time(), c.unchanged_on_error ? before.time() : Time());
    }
  }
}

TEST(RnpTime, ForwardsTheTimeAccessors) {
  RnpTime value(Utc(2021, 6, 14, 22, 0, 0));
  EXPECT_EQ(value.Year(), 2021);
  EXPECT_EQ(value.Hour(), 22);
  Time later = value.Add(kHour);  // arithmetic gives a plain Time
  EXPECT_EQ(later.Hour(), 23);
  // Holds only if Add left `value` itself at 22:00 and returned the later time separately.
  EXPECT_TRUE(value.Before(later));
}

}  // namespace
}  // namespace zentiq
