/*
 * Pins the text that the JSON writer appends for single values: floats, integers, booleans and
 * strings. The expected texts are compared byte for byte, and random floats are also read back to
 * show that no bit is lost. Floats can fail, so their function returns a Status, while the other
 * writers are called without a result to check.
 */
#include "etl/record/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace zentiq {
namespace {

std::string Float(double value) {
  std::string out;
  // A failure is reported here and the text is returned anyway, so the caller's comparison fails
  // as well.
  Status status = AppendJsonFloat(out, value);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return out;
}

std::string String(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

TEST(JsonWriter, FloatsAreShortestWithExponentsOnlyAtTheExtremes) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals run from 1e-6 up to just below 1e21, which is why 9.99e-7 and 1e21 switch to an
  // exponent. 9007199254740993 is 2^53 + 1, which no double can hold, so the literal itself is
  // already ...992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(Float(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatsReadBackToTheSameBits) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(20210614);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    // Random bits can form a NaN or an infinity, which the writer refuses.
    if (!std::isfinite(value)) continue;
    const std::string text = Float(value);
    double back = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(error, std::errc()) << text;
    // Parsing must use up the whole text; from_chars alone would succeed on a valid beginning.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Compares bits because == would accept 0 for -0.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
  }
}

TEST(JsonWriter, NonFiniteFloatsAreRefused) {
  struct Case {
    double value;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // Starts with text already in place, to show that a refused value leaves the output as it was,
    // with no partial number.
    std::string out = "[";
    Status status = AppendJsonFloat(out, c.value);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(out, "[");
  }
}

TEST(JsonWriter, IntegersAndBooleans) {
  std::string out;
  // The smallest int64_t has no positive counterpart, so a writer that negates first would
  // overflow.
  AppendJsonInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  AppendJsonUint(out, std::numeric_limits<uint64_t>::max());
  out += ' ';
  AppendJsonBool(out, false);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 false");
}

TEST(JsonWriter, StringsEscapeForHtmlAndRepairInvalidUtf8) {
  struct Case {
    std::string_view text;
    const char* json;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {"IFA GB-FR", R"("IFA GB-FR")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f"sv, "\"\\u0001\\u001f\x7f\""},
      {"\0"sv, R"("\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"é € 😀 \u2027 \u202a", "\"é € 😀 \u2027 \u202a\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // U+FFFD itself is kept as it is
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},             // a cut-off sequence: one per byte
      {"\xE2\x82(", R"("\ufffd\ufffd(")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},             // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},   // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(c.text), c.json) << c.json;
}

}  // namespace
}  // namespace zentiq
