// The limits of the message server's connections.
//
// Thread safety: a plain value, copied into the server before it starts.
#pragma once

#include <cstddef>

#include "app/config.h"
#include "core/duration.h"

namespace zentiq {

// The most event-loop threads the message server takes (kMaxServerThreads,
// in app/config.h beside the setting). Its default: one per processor core, at most this many.
inline constexpr size_t kDefaultServerThreadsCap = 16;

struct ConnectionLimits {
  Duration server_interval{0};  // pause after each delivered message
  // A frame outstanding this long without the peer acknowledging one more
  // byte of it (or, in the acknowledgement protocol, without "ack" for this
  // long after it was sent) ends the connection; its message comes again.
  Duration ack_timeout = kMinute;
  // The whole opening request must arrive within this time of the accept.
  Duration opening_timeout = 10 * kSecond;
  // At most this many connections wait for their opening request; one
  // more closes the one that has waited longest.
  size_t max_waiting_openings = 1024;
  // ... and at most this many of them from one source address (an IPv6
  // /64); one more closes that source's oldest. A subscriber application
  // opens its connections a few at a time; a flood of TLS handshakes from
  // one host holds no more than this.
  size_t max_waiting_per_source = 128;
  // TLS handshakes of one source that the server works on without waiting:
  // this many, then this many per second; a handshake the client completes
  // gives its share back (HandshakeBudget). Only a source whose handshakes
  // are left unfinished waits.
  size_t handshake_burst_per_source = 64;
  double handshakes_per_source_per_second = 100;
  // Refusals and failed upgrades write at most this many log lines per
  // reason in each window (then one line with the number left out).
  size_t refusal_log_lines = 10;
  Duration refusal_log_window = 10 * kSecond;
  size_t max_client_message = 64 * 1024;  // a larger client message ends the connection
};

}  // namespace zentiq
