// The process-wide logger: one line per message on standard error, each
// prefixed with the local date and time ("2026/12/15 09:05:01 "), with a
// line feed added when the message lacks one.
//
// Thread safety: lines from concurrent callers never interleave; each line
// reaches the file descriptor in one write.
//
// Errors: a write to standard output or error that fails (the reader went
// away; the program ignores SIGPIPE) is dropped, and the first such failure
// of each is noted once on the other: "standard output lost (<reason>):
// confirmations are no longer shown" or "standard error lost (<reason>):
// log lines are no longer shown".
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zentiq {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  void Print(std::string_view message) const;
  // Prints the message, flushes standard output, and ends the process with
  // exit status 1 at once: no destructors, no handlers.
  [[noreturn]] void Fatal(std::string_view message) const;

  // The line Print() writes for `message` at the current local time.
  static std::string FormatLine(std::string_view message);

 private:
  int fd_;
};

// Writes `text` to standard output as it is, in one write that no logger
// line interleaves with: for confirmations meant for the operator.
void PrintToStandardOutput(std::string_view text);

// The logger on standard error.
const Logger& StandardLogger();

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  StandardLogger().Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zentiq
