// What the message server does with a connection it refuses before it
// becomes a subscriber: counts it per reason in
// zentiq_opening_refusals_total{reason="<kind>"} (every one), and writes
// its log line, if it has one, through a LogLimiter: at most a few lines
// per reason in each window, then one line with the number left out. The
// log stays bounded however many clients are refused; /metrics has the
// full count.
//
// Reasons are fixed short names (see Refusal::kind and the constants
// below), never client bytes: the number of label values is bounded.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <string_view>

#include "core/duration.h"
#include "server/log_limiter.h"

namespace zentiq {

// Reasons outside CheckOpeningRequest().
inline constexpr std::string_view kRefusedUnauthorized = "unauthorized";
inline constexpr std::string_view kRefusedUnreadable = "unreadable_request";  // 400, 413, 431 of the parser
inline constexpr std::string_view kRefusedTlsHandshake = "tls_handshake";
inline constexpr std::string_view kRefusedUpgradeFailed = "upgrade_failed";  // the 101 could not be completed
inline constexpr std::string_view kRefusedCrowdedOut = "crowded_out";        // closed to make room (WaitingConnections)

class OpeningRefusals {
 public:
  // At most `lines_per_window` log lines per reason in each `window`.
  OpeningRefusals(size_t lines_per_window, Duration window);

  // Counts one refusal of `reason`; when `log_text` is not empty, logs
  // "websocket upgrade error: <log_text>" within the bound.
  void Refuse(std::string_view reason, std::string_view log_text = {});

  // Logs the numbers left out of windows that have ended; called now and
  // then by the server.
  void Flush() { log_.Flush(); }

 private:
  LogLimiter log_;
};

}  // namespace zentiq
