/*
 * Checks fmt's padding, rounding, hex prefix and range output.
 */
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace {

TEST(Fmt, FormatsAndReportsBadFormats) {
  EXPECT_EQ(fmt::format("{:>6}|{:.3f}|{:#x}", "ab", 2.0 / 3, 255), "    ab|0.667|0xff");
  EXPECT_EQ(fmt::format("{}", std::vector<int>{1, 2}), "[1, 2]");
  // runtime() defers the format check, so the mismatch throws instead of failing to compile.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), "text"), fmt::format_error);
}

}  // namespace
