#include "core/duration.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    int64_t nanoseconds;
  };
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

}  // namespace
}  // namespace zentiq
