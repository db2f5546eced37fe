/*
 * Tries gmock matchers and confirms that a failed expectation is recorded.
 */
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(GoogleTest, MatchersAndFailureReports) {
  EXPECT_THAT((std::vector<int>{3, 1, 2}), ElementsAre(3, 1, 2));
  EXPECT_THAT("zentiq on windows", HasSubstr("windows"));
  // A failing expectation must be reported, not lost.
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // The reporter diverts this failure into `failures`, so the test itself still passes; leaving
    // the block restores normal reporting for the checks below.
    EXPECT_EQ(1, 2);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).failed());
}

}  // namespace
