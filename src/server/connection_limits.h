// The limits of the message server's connections.
//
// Thread safety: a plain value, copied into the server before it starts.
#pragma once

#include <cstddef>

#include "core/duration.h"

namespace zentiq {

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
  size_t max_client_message = 64 * 1024;  // a larger client message ends the connection
};

}  // namespace zentiq
