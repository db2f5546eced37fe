// The periodic new-version check against the update simulator, with a short
// interval instead of twelve hours.
#include "update/version_check.h"

#include "update_test_support.h"

namespace zentiq {
namespace {

using testing::CapturedStderr;
using testing::InScratchDirectory;

constexpr Duration kShortInterval = 200 * kMillisecond;
constexpr std::string_view kChecking = "Checking For new version\n";
constexpr std::string_view kDone = "Done checking new version\n";

// The log without its date and time prefixes.
std::string Messages(const std::string& log) {
  std::string messages;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // A last line without a newline ends at the final character, so the length below still covers
    // it and at then reaches log.size(), which ends the loop.
    if (end == std::string::npos) end = log.size() - 1;
    std::string_view line(log.data() + at, end + 1 - at);
    // Continuation lines of a multi-line message carry no prefix.
    const bool prefixed = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ';
    // The prefix is 20 characters: ten of date, a space, eight of time, a space. The size test
    // runs first, so a short line such as a lone newline is never indexed past its end.
    messages += prefixed ? line.substr(20) : line;
    at = end + 1;
  }
  return messages;
}

using PeriodicCheck = InScratchDirectory;

TEST_F(PeriodicCheck, LogsWhatEachTickFoundBetweenTheTwoFixedLines) {
  const std::string banner = "=======\n\nA new version 0.0.2 is available for download\n\n==========\n";
  struct Case {
    std::vector<std::string> options;
    std::string between;  // what one tick logs between the two fixed lines
  };
  const Case cases[] = {
      {{"--version", "0.0.2"}, banner},
      {{"--version", "0.0.1-alpha.3"}, ""},
      {{"--view-status", "500"}, "latest version check failed with status code: 500\n"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.options, " "));
    auto simulator = StartSimulator(c.options);
    CapturedStderr log;
    Result<Task> task = MakeNewVersionCheckTask(simulator->base_url(), "0.0.1-alpha.3", "Zentiq", kShortInterval);
    ASSERT_TRUE(task.has_value()) << task.error().message();
    // The thread runs its own copy of the task while Stop is called on the original, so the test
    // relies on copies sharing the stop signal; without that, join would not return.
    std::thread loop([t = *task]() mutable { t.Start(); });
    // Kept in a variable and asserted after join: a failing ASSERT returns from the test at once,
    // and destroying a thread that is still joinable calls std::terminate.
    const bool two_ticks = log.AwaitCount(kDone, 2);
    task->Stop();
    loop.join();
    ASSERT_TRUE(two_ticks) << label << ": " << log.Text();

    // A failed check still logs the closing line, so the 500 case can wait on the same text, and
    // equal versions leave just the two fixed lines.
    const std::string tick = std::string(kChecking) + c.between + std::string(kDone);
    const std::string messages = Messages(log.Text());
    // A pending tick may give one more run before the loop takes the stop.
    EXPECT_TRUE(messages == tick + tick || messages == tick + tick + tick) << label << ":\n" << messages;
    // Each tick asked the service; none downloaded.
    for (const std::string& line : simulator->RequestLines()) {
      EXPECT_NE(line.find("/view-latest/"), std::string::npos) << line;
    }
  }
}

TEST_F(PeriodicCheck, TheFirstCheckComesOneIntervalAfterTheTaskWasMade) {
  auto simulator = StartSimulator({"--version", "0.0.2"});
  CapturedStderr log;
  Result<Task> task = MakeNewVersionCheckTask(simulator->base_url(), "0.0.1-alpha.3", "Zentiq", kHour);
  ASSERT_TRUE(task.has_value());
  std::thread loop([t = *task]() mutable { t.Start(); });
  // Stop may come before the new thread has reached Start and has to count then too: the first
  // tick is an hour away, so join would otherwise hang.
  task->Stop();
  loop.join();
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(simulator->RequestLines().empty());

  Result<Task> zero = MakeNewVersionCheckTask(simulator->base_url(), "0.0.1-alpha.3", "Zentiq", Duration::zero());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "task period must be greater than zero, got 0s");
}

TEST_F(PeriodicCheck, VersionCheckRunsUntilItIsDestroyed) {
  auto simulator = StartSimulator({"--version", "0.0.2"});
  CapturedStderr log;
  {
    VersionCheck check(simulator->base_url(), "0.0.1-alpha.3", "Zentiq", kShortInterval);
    ASSERT_TRUE(log.AwaitCount(kDone, 1)) << log.Text();
  }
  // Read after the closing brace has run the destructor, so this is the final log. Equal counts
  // below mean that a check already begun was finished.
  const std::string after_stop = log.Text();
  EXPECT_EQ(log.Count(kChecking), log.Count(kDone)) << "a check was cut off:\n" << after_stop;
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(kShortInterval));
  EXPECT_EQ(log.Text(), after_stop) << "checks went on after the destructor";

  // No update service: nothing starts, nothing is logged.
  const size_t requests = simulator->RequestLines().size();
  { VersionCheck none("", "0.0.1-alpha.3", "Zentiq", kShortInterval); }
  std::this_thread::sleep_for(3 * std::chrono::nanoseconds(kShortInterval));
  EXPECT_EQ(log.Text(), after_stop);
  EXPECT_EQ(simulator->RequestLines().size(), requests);
}

}  // namespace
}  // namespace zentiq
