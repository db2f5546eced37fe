#include "core/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "core/time.h"

namespace zentiq {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Logger::FormatLine(std::string_view message) {
  const CivilTime now = Time::Now().Civil();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", now.year, now.month, now.day,
                                 now.hour, now.minute, now.second);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Print(std::string_view message) const {
  const std::string line = FormatLine(message);
  std::lock_guard lock(OutputMutex());
  WriteAll(fd_, line);
}

void Logger::Fatal(std::string_view message) const {
  const std::string line = FormatLine(message);
  std::cout.flush();
  std::fflush(nullptr);
  {
    std::lock_guard lock(OutputMutex());
    WriteAll(fd_, line);
  }
  std::_Exit(1);
}

void PrintToStandardOutput(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  WriteAll(STDOUT_FILENO, text);
}

const Logger& StandardLogger() {
  static const Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace zentiq
