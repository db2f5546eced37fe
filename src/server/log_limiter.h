// A bound on the log lines that strangers can cause: lines of one kind
// (a refusal reason, say) are written up to a number per time window;
// the rest of the window's lines of that kind are counted and, once the
// window has ended, summed up in one line:
//   "<summary prefix><n> more lines of kind <kind> left out in the last 10s"
// so that a client that repeats a refused request without end writes a few
// lines per window, not one per request.
//
//   LogLimiter limiter(5, 10 * kSecond, "websocket upgrade error: ");
//   limiter.Log("method", "websocket upgrade error: request method is not GET");
//   ... now and then: limiter.Flush();  // the summaries of ended windows
//
// The limiter does not escape: lines carry client bytes only as
// ClientText() made them.
//
// Thread safety: every member may be called from any thread; Log() and
// Flush() write under the limiter's lock, so a kind's summary never comes
// before the lines it follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/duration.h"

namespace zentiq {

class LogLimiter {
 public:
  // At most `lines_per_window` lines per kind in each `window` (which must
  // be positive), the first of which begins at that kind's first line.
  LogLimiter(size_t lines_per_window, Duration window, std::string summary_prefix);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Writes `line` to the log unless its kind has used up the window.
  // Returns whether it was written.
  bool Log(std::string_view kind, std::string_view line);

  // Writes the summary of each window that has ended with lines left out,
  // and forgets ended windows.
  void Flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point began;
    size_t written = 0;
    uint64_t left_out = 0;
  };
  // Writes the summary of `window` of `kind` if it left lines out; mutex_ held.
  void SummariseLocked(std::string_view kind, Window& window);

  const size_t lines_per_window_;
  const Clock::duration window_;
  const std::string summary_prefix_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace zentiq
