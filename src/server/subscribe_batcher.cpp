/*
 * Add() queues a request and starts a call if fewer than max_calls_ run; otherwise the request
 * waits for a finishing Call() to start the next batch. The counter and the waiting list change
 * under mutex_, which is not held during SubscribeAll().
 */
#include "server/subscribe_batcher.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace zentiq {

void SubscribeBatcher::Add(std::string_view subscriberId, std::span<const std::string> messageTypes,
                           boost::asio::any_io_executor executor, Answer answer) {
  std::lock_guard lock(mutex_);
  pending_.push_back(Request{.subscription = {.subscriber_id = subscriberId, .message_types = messageTypes},
                             .executor = std::move(executor),
                             .answer = std::move(answer)});
  if (running_ < max_calls_) StartCallLocked();
}

void SubscribeBatcher::StartCallLocked() {
  ++running_;
  boost::asio::post(worker_, [this, batch = std::exchange(pending_, {})]() mutable { Call(std::move(batch)); });
}

void SubscribeBatcher::Call(std::vector<Request> batch) {
  std::vector<MessageQueue::Subscription> subscriptions;
  subscriptions.reserve(batch.size());
  for (const Request& request : batch) subscriptions.push_back(request.subscription);
  std::vector<Status> statuses = queue_.SubscribeAll(subscriptions);
  for (size_t i = 0; i < batch.size(); ++i) {
    // Statuses are matched by position, so SubscribeAll() must return one per subscription, in the
    // same order.
    boost::asio::post(batch[i].executor,
                      [answer = std::move(batch[i].answer), status = std::move(statuses[i])]() mutable {
                        answer(std::move(status));
                      });
  }
  std::lock_guard lock(mutex_);
  --running_;
  // Requests that found every call taken are started here; without this they would wait for
  // another Add().
  if (!pending_.empty()) StartCallLocked();
}

}  // namespace zentiq
