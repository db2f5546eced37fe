// The counters of the queue and the message server, in the process's
// metrics registry. Registered on first use; no subscriber id or payload
// ever becomes a label.
#pragma once

#include "core/metrics.h"

namespace zentiq {

struct MessagingMetrics {
  metrics::Family<metrics::Counter>& published;  // by message_type
  metrics::Counter& delivered;                   // frames written and confirmed
  metrics::Counter& redelivered;                 // leases given back after a failed or unconfirmed write
  metrics::Counter& bodies_removed;              // by the cleanup
  metrics::Counter& expired;                     // keys skipped or removed because their body expired
  metrics::Gauge& connected;                     // open subscriber connections
  metrics::Counter& auth_failures;               // opening requests refused for a missing or wrong token
  metrics::Counter& publish_retries;             // publishes to the cluster tried again
  metrics::Family<metrics::Counter>& refusals;   // by reason: openings refused or failed (OpeningRefusals)
};

MessagingMetrics& Messaging();

}  // namespace zentiq
