/*
 * Formats failed and slow statements as coloured entries and writes them to the descriptor given
 * at construction, which stays open and belongs to the caller.
 */
#include "etl/loading/statement_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/time.h"

namespace zentiq {
namespace {

constexpr std::string_view kRed = "\x1b[31;1m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBoldYellow = "\x1b[33;1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Stamp() {
  const CivilTime now = Time::Now().Civil();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", now.year, now.month, now.day, now.hour, now.minute,
                     now.second);
}

std::string Milliseconds(Duration elapsed) {
  // The count is in nanoseconds: 250,000,000 becomes "[250.000ms]".
  return fmt::format("[{:.3f}ms]", static_cast<double>(elapsed.count()) / 1e6);
}

}  // namespace

StatementLog::StatementLog(int fd) : fd_(fd) {}

void StatementLog::Write(std::string_view entry) const {
  while (!entry.empty()) {
    const ssize_t n = ::write(fd_, entry.data(), entry.size());
    // An interrupted write took nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently, so a log that cannot be written does not fail the statement being logged.
    if (n <= 0) return;
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

void StatementLog::Failed(std::string_view error, Duration elapsed, std::string_view statement) const {
  Write(fmt::format("\r\n{} {}{}{}\n{}{}{} {}\n", Stamp(), kRed, error, kReset, kYellow, Milliseconds(elapsed), kReset,
                    statement));
}

void StatementLog::IfSlow(Duration elapsed, std::string_view statement) const {
  // The threshold itself is logged: exactly 200 ms passes, 199.9 ms returns here.
  if (elapsed < kSlowThreshold) return;
  Write(fmt::format("\r\n{} {}SLOW SQL >= {}{}\n{}{}{} {}\n", Stamp(), kBoldYellow, FormatDuration(kSlowThreshold),
                    kReset, kYellow, Milliseconds(elapsed), kReset, statement));
}

}  // namespace zentiq
