/*
 * Collects the leases added before the posted flush runs and confirms them in one call on the
 * worker executor, releasing the whole batch if that fails.
 */
#include "messaging/confirm_batcher.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "messaging/messaging_metrics.h"

namespace zentiq {

void ConfirmBatcher::Add(Queue::MessageLease lease) {
  if (pending_.empty()) boost::asio::post(loop_, [this] { Flush(); });
  pending_.push_back(std::move(lease));
}

void ConfirmBatcher::Flush() {
  // Leaves pending_ empty, so the next Add() posts a new flush.
  boost::asio::post(worker_, [&queue = queue_, batch = std::exchange(pending_, {})] {
    if (queue.ConfirmAll(batch)) {
      Messaging().delivered.Add(batch.size());
      return;
    }
    for (const Queue::MessageLease& lease : batch) queue.Release(lease);
    Messaging().redelivered.Add(batch.size());
  });
}

}  // namespace zentiq
