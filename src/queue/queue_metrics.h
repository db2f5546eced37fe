// The counters of the queue, in the process's metrics registry, shared by
// both backends. Registered on first use; no subscriber id or payload ever
// becomes a label.
//
// Thread safety: QueueCounters() and every counter may be used from any
// thread.
#pragma once

#include "core/metrics.h"

namespace zentiq {

struct QueueMetrics {
  metrics::Family<metrics::Counter>& published;  // by message_type
  metrics::Counter& bodies_removed;              // by the cleanup
  metrics::Counter& expired;                     // keys skipped or removed because their body expired
  metrics::Counter& publish_retries;             // publishes to the cluster tried again
};

QueueMetrics& QueueCounters();

}  // namespace zentiq
