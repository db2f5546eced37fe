// The limits of one subscriber connection.
#pragma once

#include <cstddef>

#include "core/duration.h"

namespace zentiq {

struct ConnectionLimits {
  Duration server_interval{0};            // pause after each delivered message
  Duration write_timeout = 5 * kMinute;   // a write that takes longer ends the connection
  size_t max_client_message = 64 * 1024;  // a larger client message ends the connection
};

}  // namespace zentiq
