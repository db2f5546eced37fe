/*
 * Registers the metrics in the default registry on the first call and hands every caller the same
 * struct of references to them.
 */
#include "messaging/messaging_metrics.h"

namespace zentiq {

MessagingMetrics& Messaging() {
  // A function-local static is initialised once even when several threads make the first call
  // together, so this code registers each name a single time.
  static MessagingMetrics messaging = [] {
    metrics::Registry& registry = metrics::Default();
    // The initialisers are positional and must follow the member order of MessagingMetrics: two
    // swapped counters would still compile but count under each other's name. The two families
    // with a label, message_type and reason, are kept whole so that the caller chooses the label
    // value. The others have no labels and are resolved here with an empty list, so callers can
    // add to them directly.
    return MessagingMetrics{
        registry.AddCounter("zentiq_messages_published_total", "Messages published, per message type.",
                            {"message_type"}),
        registry.AddCounter("zentiq_messages_delivered_total", "Messages written to a subscriber and confirmed.")
            .With({}),
        registry
            .AddCounter("zentiq_messages_redelivered_total",
                        "Messages given back to their subscriber queue after a failed or unconfirmed write.")
            .With({}),
        registry.AddCounter("zentiq_message_bodies_removed_total", "Message bodies deleted by the cleanup.")
            .With({}),
        registry
            .AddCounter("zentiq_messages_expired_total",
                        "Messages that expired before they reached their subscriber: skipped on delivery or "
                        "removed from the subscriber's queue by the cleanup.")
            .With({}),
        registry.AddGauge("zentiq_subscribers_connected", "Open subscriber connections.").With({}),
        registry
            .AddCounter("zentiq_subscriber_auth_failures_total",
                        "Opening requests refused because their token was missing or did not match.")
            .With({}),
        registry
            .AddCounter("zentiq_queue_publish_retries_total",
                        "Publishes to the JetStream cluster tried again after a failed attempt (the same message id "
                        "keeps a retried batch stored once).")
            .With({}),
        registry.AddCounter("zentiq_opening_refusals_total",
                            "Connections refused or ended before they became subscribers, per reason: the checks "
                            "of the opening request, tokens, unreadable requests, failed TLS handshakes and "
                            "upgrades, and openings closed to make room for newer ones.",
                            {"reason"}),
    };
  }();
  return messaging;
}

}  // namespace zentiq
