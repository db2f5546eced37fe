// The subscriptions of new connections, gathered from every event loop and
// made on worker threads in MessageQueue::SubscribeAll() calls, at most
// `max_calls` at once: while those run, the subscriptions of the
// connections that open meanwhile wait for the next call together. On a
// cluster, connections that open together thus wait for one round trip of
// record writes instead of one each, and no event loop waits for the queue.
//
// Thread safety: Add() from any thread. The workers run the calls; join
// them before the queue closes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "queue/message_queue.h"

namespace zentiq {

class SubscribeBatcher {
 public:
  using Answer = std::function<void(Status)>;

  // `worker` and `queue` must outlive the batcher and every call it
  // posted; `max_calls` is at least 1.
  SubscribeBatcher(boost::asio::thread_pool& worker, MessageQueue& queue, size_t max_calls)
      : worker_(worker), queue_(queue), max_calls_(max_calls < 1 ? 1 : max_calls) {}
  SubscribeBatcher(const SubscribeBatcher&) = delete;
  SubscribeBatcher& operator=(const SubscribeBatcher&) = delete;

  // Subscribes `subscriberId` to `messageTypes` in the next call, then
  // posts `answer` with the outcome to `executor`. The id and the types
  // must stay until `answer` has run (`answer` may own them).
  void Add(std::string_view subscriberId, std::span<const std::string> messageTypes,
           boost::asio::any_io_executor executor, Answer answer);

 private:
  struct Request {
    MessageQueue::Subscription subscription;
    boost::asio::any_io_executor executor;
    Answer answer;
  };
  // Posts a call with every waiting request; with mutex_ held, and fewer
  // than max_calls_ running.
  void StartCallLocked();
  void Call(std::vector<Request> batch);

  boost::asio::thread_pool& worker_;
  MessageQueue& queue_;
  const size_t max_calls_;
  std::mutex mutex_;  // guards the two below
  std::vector<Request> pending_;
  size_t running_ = 0;
};

}  // namespace zentiq
