/*
 * Checks that RFC 3339 texts and Time values convert both ways through ParseRfc3339 and
 * AppendRfc3339. Texts already in the writer's own spelling must come back unchanged, while other
 * valid spellings come back in that spelling. Malformed texts must fail with an error that holds
 * both the reason and the text. Times the writer cannot express must fail and leave the output
 * string alone. The cases run from tables, with SCOPED_TRACE naming the case that failed.
 */
#include "etl/record/rfc3339.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

TEST(Rfc3339, ParsesAndWritesBackTheSameText) {
  // These texts are already in the writer's spelling: Z for a zero offset and no trailing zeros in
  // the fraction. Another spelling belongs in the next test, where the expected output is given
  // separately.
  const char* texts[] = {
      "2021-06-14T22:00:00Z",
      "2021-06-14T22:00:00.5Z",
      "2021-06-14T22:00:00.123456789+01:00",
      "2021-06-14T22:00:00.00012-05:30",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999+23:59",
      "2024-02-29T12:00:00Z",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Time> parsed = ParseRfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    std::string written;
    ASSERT_TRUE(AppendRfc3339(*parsed, written).has_value());
    EXPECT_EQ(written, text);
  }
  // The round trip alone does not show that the offset is applied to the instant: 23:00 at +01:00
  // must equal 22:00 UTC.
  Result<Time> with_offset = ParseRfc3339("2021-06-14T23:00:00+01:00");
  ASSERT_TRUE(with_offset.has_value());
  EXPECT_EQ(*with_offset, Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc()));
}

TEST(Rfc3339, ParsingNormalisesWhatTheWriterWouldWriteDifferently) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"2021-06-14T22:00:00.500Z", "2021-06-14T22:00:00.5Z"},
      {"2021-06-14T22:00:00.0000000001Z", "2021-06-14T22:00:00Z"},  // past the ninth digit
      {"2021-06-14T22:00:00.1234567891Z", "2021-06-14T22:00:00.123456789Z"},
      {"2021-06-14T22:00:00+00:00", "2021-06-14T22:00:00Z"},
      {"2021-06-14T22:00:00-00:00", "2021-06-14T22:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    std::string written;
    ASSERT_TRUE(AppendRfc3339(*parsed, written).has_value());
    EXPECT_EQ(written, c.written);
  }
}

TEST(Rfc3339, RefusesMalformedTextsAndFieldsOutOfRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  constexpr const char* kForm = "not in the form";
  const Case cases[] = {
      {"2021-06-14T22:00:00", kForm},
      {"2021-06-14T22:00:00.Z", kForm},
      {"2021-06-14T22:00:00z", kForm},
      {"2021-06-14t22:00:00Z", kForm},
      {"2021-06-14T22:00:00+0100", kForm},
      {"2021-06-14T22:00:00+01", kForm},
      {"2021-06-14T22:00:00Z ", kForm},
      {"2021-06-14", kForm},
      {"2021-06-14T2:00:00Z", kForm},
      {"2021-02-29T00:00:00Z", "day out of range"},
      {"2021-13-01T00:00:00Z", "month out of range"},
      {"2021-06-14T24:00:00Z", "hour out of range"},
      {"2021-06-14T22:00:60Z", "second out of range"},
      {"2021-06-14T22:00:00+24:00", "time zone offset out of range"},
      {"2021-06-14T22:00:00+01:60", "time zone offset out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> parsed = ParseRfc3339(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos) << parsed.error().message();
    EXPECT_NE(parsed.error().message().find(c.text), std::string::npos) << parsed.error().message();
  }
}

TEST(Rfc3339, WriterRefusesTimesThatCannotBeReadBack) {
  struct Case {
    Time time;
    const char* error;
  };
  // The years lie one beyond each end of the writable range, and an offset of 24 * 3600 seconds is
  // hour 24, one past the last allowed.
  const Case cases[] = {
      {Time::Date(10000, 1, 1, 0, 0, 0, 0, Zone::Utc()), "year outside of range [0,9999]"},
      {Time::Date(-1, 1, 1, 0, 0, 0, 0, Zone::Utc()), "year outside of range [0,9999]"},
      {Time::Date(2021, 1, 1, 0, 0, 0, 0, Zone::Fixed("", 24 * 3600)), "timezone hour outside of range [0,23]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The string starts non-empty so that a partial write or a clearing before the error would
    // show.
    std::string out = "kept";
    Status status = AppendRfc3339(c.time, out);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(out, "kept");
  }
  // Seconds of an offset are dropped, not rounded.
  std::string out;
  // An offset of -75 seconds is one minute and 15 seconds west, so cutting towards zero leaves
  // -00:01.
  ASSERT_TRUE(AppendRfc3339(Time::Date(2021, 1, 1, 0, 0, 0, 0, Zone::Fixed("LMT", -75)), out).has_value());
  EXPECT_EQ(out, "2021-01-01T00:00:00-00:01");
}

}  // namespace
}  // namespace zentiq
