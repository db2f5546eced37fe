/*
 * Checks the format of log lines, that lines from several threads stay whole, and that Fatal ends
 * the process. The threads share one logger writing to a pipe, whose contents are read back and
 * split at the newlines.
 */
#include "core/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zentiq {
namespace {

TEST(Logger, PrefixesLocalDateAndTimeAndEndsEveryLine) {
  // The dot does not match a newline, so a message that brings its own must not get a second one.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::smatch match;
  for (const char* message : {"hello", "hello\n", ""}) {
    std::string formatted = Logger::FormatLine(message);
    ASSERT_TRUE(std::regex_match(formatted, match, line)) << formatted;
    EXPECT_EQ(match[1].str(), std::string(message).substr(0, std::string(message).find('\n')));
  }
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 1 << 20, _O_BINARY), 0);  // holds every line: read after the writers end
#else
  // Nothing reads until the writers are done, so the pipe must hold everything: 200 lines of 221
  // bytes, 44,200 in total.
  ASSERT_EQ(::pipe(fds), 0);
#endif
  Logger logger(fds[1]);
  const std::string payload(200, 'x');
  {
    // Leaving this block joins the threads, so the write end is closed after the last line;
    // without that close the read loop would not see the end.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        for (int n = 0; n < 50; ++n) logger.Print(payload);
      });
    }
  }
  ::close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ::close(fds[0]);

  size_t lines = 0;
  for (size_t start = 0; start < all.size(); ++lines) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // The prefix is 20 characters: date 10, space, time 8, space.
    EXPECT_EQ(all.substr(start + 20, end - start - 20), payload);
    start = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(LoggerDeathTest, FatalPrintsTheLineAndExitsWithStatusOne) {
#ifdef _WIN32
  // GoogleTest's own simple expressions on Windows: \d, no classes or counts.
  constexpr const char* kLine = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Error running CLI App: boom\n$";
#else
  constexpr const char* kLine = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error running CLI App: boom\n$";
#endif
  EXPECT_EXIT(StandardLogger().Fatal("Error running CLI App: boom"), ::testing::ExitedWithCode(1), kLine);
}

}  // namespace
}  // namespace zentiq
