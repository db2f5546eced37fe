/*
 * Checks the conversions between durations and text, and the quoting of arbitrary bytes. Parsing
 * works on signed 64-bit nanoseconds and reports malformed or overflowing text as an error that
 * quotes the whole input. Formatted durations are parsed again to prove that no nanosecond is
 * lost, up to both ends of the range.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    int64_t nanoseconds;
  };
  // Zero is accepted without a unit, and a decimal point needs digits on just one side. Both UTF-8
  // spellings of the micro prefix count, the micro sign and the Greek mu. The lowest value has a
  // magnitude one above INT64_MAX, so it cannot be read as a positive int64_t and then negated.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"100ms", 100'000'000},
      {"2s", 2'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1h0m", 3'600'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"-1m30s", -90'000'000'000},
      {"250us", 250'000},
      {"250\xC2\xB5s", 250'000},
      {"250\xCE\xBCs", 250'000},
      {"7ns", 7},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.000000001s", 1},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedTextWithItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A space is taken as part of the unit, hence the unit " s". The last two rows overflow:
  // 3000000h is 1.08e19 ns, while INT64_MAX is about 9.22e18.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"2", "time: missing unit in duration \"2\""},
      {"1h2", "time: missing unit in duration \"1h2\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(FormatDuration, UsesTheLargestFittingUnits) {
  struct Case {
    int64_t nanoseconds;
    const char* text;
  };
  // Below one second a single unit with a fraction is used, so 1500 ns gives 1.5 microseconds.
  // From one second up, the smaller units follow even when they are zero: 5400.5 s is 1h30m0.5s,
  // and a full hour is 1h0m0s.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5\xC2\xB5s"},
      {100'000'000, "100ms"},
      {1'000'000'000, "1s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'500'000'000, "1h30m0.5s"},
      {-90'000'000'000, "-1m30s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.nanoseconds)), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->count(), c.nanoseconds) << c.text;
  }
}

// Go's %q: nothing that a terminal would act on leaves the quotes raw.
TEST(QuoteText, EscapesControlsStrayBytesAndCodePointsThatDoNotPrint) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string_view("\0\x01\x1b[31m\x7f", 8), R"("\x00\x01\x1b[31m\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xE2\x82", R"("\xe2\x82")"},                  // cut off
      {"\xC2\x9B" "2J", R"("\u009b2J")"},              // C1 control introducer
      {"a\xE2\x80\xA8" "b", R"("a\u2028b")"},           // line separator
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},          // not a character
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteText(c.text), c.quoted) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace zentiq
