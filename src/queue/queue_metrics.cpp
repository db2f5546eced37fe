/*
 * Registers the queue's counters on the first call and hands every caller the same set of
 * references.
 */
#include "queue/queue_metrics.h"

namespace zentiq {

QueueMetrics& QueueCounters() {
  // A function-local static is initialised once even when threads race here; the others wait until
  // it is complete.
  static QueueMetrics counters = [] {
    metrics::Registry& registry = metrics::Default();
    // The values follow QueueMetrics's member order; swapping two plain counters would still
    // compile. With({}) picks the single unlabelled counter now, while `published` stays a family.
    return QueueMetrics{
        registry.AddCounter("zentiq_messages_published_total", "Messages published, per message type.",
                            {"message_type"}),
        registry.AddCounter("zentiq_message_bodies_removed_total", "Message bodies deleted by the cleanup.")
            .With({}),
        registry
            .AddCounter("zentiq_messages_expired_total",
                        "Messages that expired before they reached their subscriber: skipped on delivery or "
                        "removed from the subscriber's queue by the cleanup.")
            .With({}),
        registry
            .AddCounter("zentiq_queue_publish_retries_total",
                        "Publishes to the JetStream cluster tried again after a failed attempt (the same message id "
                        "keeps a retried batch stored once).")
            .With({}),
    };
  }();
  return counters;
}

}  // namespace zentiq
