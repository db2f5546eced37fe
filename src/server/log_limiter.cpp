/*
 * Keeps one window per kind, opened by a line and not on a schedule. No timer ends it: the summary
 * of a window waits for the kind's next line after its end, or for Flush().
 */
#include "server/log_limiter.h"

#include <utility>

#include "core/logger.h"

namespace zentiq {

LogLimiter::LogLimiter(size_t lines_per_window, Duration window, std::string summary_prefix)
    : lines_per_window_(lines_per_window),
      window_(std::chrono::duration_cast<Clock::duration>(window)),
      summary_prefix_(std::move(summary_prefix)) {}

bool LogLimiter::Log(std::string_view kind, std::string_view line) {
  // Read before the lock, so a thread that waited may find a negative age, which counts as a
  // window still open.
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(kind);
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(kind), Window{now}).first;
  } else if (now - it->second.began >= window_) {
    // Must come before the reset, which sets left_out back to zero.
    SummariseLocked(kind, it->second);
    it->second = Window{now};
  }
  Window& window = it->second;
  // With a limit of 5, the sixth line finds written at 5.
  if (window.written >= lines_per_window_) {
    ++window.left_out;
    return false;
  }
  ++window.written;
  Logf("{}", line);
  return true;
}

void LogLimiter::Flush() {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.began < window_) {
      ++it;
      continue;
    }
    SummariseLocked(it->first, it->second);
    it = windows_.erase(it);
  }
}

void LogLimiter::SummariseLocked(std::string_view kind, Window& window) {
  if (window.left_out == 0) return;
  Logf("{}{} more lines of kind {} left out in the last {}", summary_prefix_, window.left_out, kind,
       FormatDuration(std::chrono::duration_cast<Duration>(window_)));
  window.left_out = 0;
}

}  // namespace zentiq
