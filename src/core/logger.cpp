#include "core/logger.h"

#include "core/process_exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "core/time.h"

namespace zentiq {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

// Gives the error number of a failed write, 0 once every byte is written.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A closed standard output or error (a reader that went away, with SIGPIPE
// ignored) is noted once on the other one; the process goes on without it.
// Called with the output mutex held.
void WriteOrNoteLoss(int fd, std::string_view bytes) {
  static bool output_lost = false;
  static bool log_lost = false;
  const int error = WriteAll(fd, bytes);
  if (error == 0) return;
  if (fd == STDOUT_FILENO && !output_lost) {
    output_lost = true;
    (void)WriteAll(STDERR_FILENO, Logger::FormatLine(fmt::format(
                                      "standard output lost ({}): confirmations are no longer shown",
                                      std::strerror(error))));
  } else if (fd == STDERR_FILENO && !log_lost) {
    log_lost = true;
    (void)WriteAll(STDOUT_FILENO, Logger::FormatLine(fmt::format(
                                      "standard error lost ({}): log lines are no longer shown",
                                      std::strerror(error))));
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
  WriteOrNoteLoss(fd_, line);
}

void Logger::Fatal(std::string_view message) const {
  const std::string line = FormatLine(message);
  std::cout.flush();
  std::fflush(nullptr);
  {
    std::lock_guard lock(OutputMutex());
    WriteAll(fd_, line);
  }
  ExitProcessNow(1);
}

void PrintToStandardOutput(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  WriteOrNoteLoss(STDOUT_FILENO, text);
}

const Logger& StandardLogger() {
  static const Logger logger(STDERR_FILENO);
  return logger;
}

}  // namespace zentiq
