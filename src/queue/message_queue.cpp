/*
 * Supplies the default batch subscription for queues without a faster one, and fixes the wording
 * of the stale-message error and the expiry log line.
 */
#include "queue/message_queue.h"

#include "core/logger.h"
#include "core/safe_text.h"

namespace zentiq {

Error ErrStaleMessage() { return Error(ErrorCode::kStaleMessage, "message is stale"); }

std::vector<Status> MessageQueue::SubscribeAll(std::span<const Subscription> subscriptions) {
  std::vector<Status> statuses;
  statuses.reserve(subscriptions.size());
  for (const Subscription& subscription : subscriptions) {
    // A failed subscription does not end the loop, so statuses[i] belongs to subscriptions[i].
    statuses.push_back(Subscribe(subscription.subscriber_id, subscription.message_types));
  }
  return statuses;
}

void LogExpired(std::string_view subscriberId, uint64_t count) {
  Logf("subscriber {}: {} messages expired before delivery", ClientText(subscriberId), count);
}

}  // namespace zentiq
