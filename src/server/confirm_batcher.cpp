/*
 * The first lease added to an empty list posts the flush, so leases added before it runs share its
 * batch.
 */
#include "server/confirm_batcher.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "core/logger.h"
#include "server/server_metrics.h"

namespace zentiq {

void ConfirmBatcher::Add(MessageQueue::MessageLease lease) {
  if (pending_.empty()) boost::asio::post(loop_, [this] { Flush(); });
  pending_.push_back(std::move(lease));
}

void ConfirmBatcher::Flush() {
  // The exchange leaves pending_ empty, so the next Add() posts a new flush; the worker never
  // touches pending_.
  boost::asio::post(worker_, [&queue = queue_, batch = std::exchange(pending_, {})] {
    Status confirmed = queue.ConfirmAll(batch);
    if (confirmed) {
      ServerCounters().delivered.Add(batch.size());
      return;
    }
    Logf("{}; they will be delivered again", confirmed.error().message());
    for (const MessageQueue::MessageLease& lease : batch) queue.Release(lease);
    ServerCounters().redelivered.Add(batch.size());
  });
}

}  // namespace zentiq
