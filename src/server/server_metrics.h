// The counters of the message server, in the process's metrics registry.
// Registered on first use; no subscriber id or payload ever becomes a label.
//
// Thread safety: ServerCounters() and every counter may be used from any
// thread.
#pragma once

#include "core/metrics.h"

namespace zentiq {

struct ServerMetrics {
  metrics::Counter& delivered;      // frames written and confirmed
  metrics::Counter& redelivered;    // leases given back after a failed or unconfirmed write
  metrics::Gauge& connected;        // open subscriber connections
  metrics::Counter& auth_failures;  // opening requests refused for a missing or wrong token
};

ServerMetrics& ServerCounters();

}  // namespace zentiq
