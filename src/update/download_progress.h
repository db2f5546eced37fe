// Progress of a download for the operator, drawn while the bytes arrive:
//
//   Received 3.2 MiB of 10.0 MiB (32%), 1.1 MiB/s
//   Received 3.2 MiB, 1.1 MiB/s                     (no length announced)
//
// On a terminal the line is redrawn in place (a carriage return, the text,
// blanks over what the last one left) at most kTerminalRedraw apart;
// elsewhere (a log file, a pipe) a plain line is written at most
// kPlainLineInterval apart. Finish() writes the final state and ends the
// line, so that whatever comes next starts on a line of its own. The rate
// is the average since the first byte.
//
// DownloadProgress passes every call on to the sink it wraps and counts
// what that sink accepted.
//
// Thread safety: one thread at a time. Blocking: the writer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/http_client.h"

namespace zentiq {

class DownloadProgress final : public http::BodySink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTerminalRedraw = std::chrono::milliseconds(250);
  static constexpr Clock::duration kPlainLineInterval = std::chrono::seconds(5);

  // `write` gets the text to show; `now` tells the time (tests pass their
  // own). Both must outlive the object, as must `inner`.
  DownloadProgress(http::BodySink& inner, bool on_terminal, std::function<void(std::string_view)> write,
                   std::function<Clock::time_point()> now = Clock::now);

  Status Announce(int64_t length) override;
  Status Append(std::string_view piece) override;
  // Shows the final count once, if any byte arrived; later calls do nothing.
  void Finish();

  // "Received <n> of <total> (<p>%), <rate>/s" with sizes in B, KiB, MiB
  // or GiB (one decimal above bytes); without " of ... (...%)" when
  // `total` is negative.
  static std::string Line(uint64_t received, int64_t total, double bytes_per_second);

 private:
  void Show(Clock::time_point now);

  http::BodySink& inner_;
  const bool on_terminal_;
  const std::function<void(std::string_view)> write_;
  const std::function<Clock::time_point()> now_;
  int64_t total_ = -1;
  uint64_t received_ = 0;
  uint64_t shown_received_ = 0;
  Clock::time_point first_byte_{};
  Clock::time_point last_shown_{};
  bool shown_ = false;
  bool finished_ = false;
  size_t last_width_ = 0;
};

}  // namespace zentiq
