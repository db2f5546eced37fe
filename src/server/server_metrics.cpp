/*
 * Registers the message server's three counters and one gauge in the default metrics registry and
 * hands every caller the same set of references.
 */
#include "server/server_metrics.h"

namespace zentiq {

ServerMetrics& ServerCounters() {
  static ServerMetrics counters = [] {
    metrics::Registry& registry = metrics::Default();
    // The initialisers bind by position, so their order must follow the members of ServerMetrics;
    // two swapped counters would still compile.
    return ServerMetrics{
        registry.AddCounter("zentiq_messages_delivered_total", "Messages written to a subscriber and confirmed.")
            .With({}),
        registry
            .AddCounter("zentiq_messages_redelivered_total",
                        "Messages given back to their subscriber queue after a failed or unconfirmed write.")
            .With({}),
        registry.AddGauge("zentiq_subscribers_connected", "Open subscriber connections.").With({}),
        registry
            .AddCounter("zentiq_subscriber_auth_failures_total",
                        "Opening requests refused because their token was missing or did not match.")
            .With({}),
    };
  }();
  return counters;
}

}  // namespace zentiq
