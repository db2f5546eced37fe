// Confirms of delivered messages, gathered over one turn of the server's
// event loop and written to the queue in one write batch on a worker
// thread: a fan-out to thousands of subscribers makes a handful of store
// writes instead of one each, and the event loop never waits for the store.
//
// A confirm that fails (the write batch failed) releases its lease, so the
// message is delivered again, first, on a live connection of its
// subscriber; it counts as redelivered, and the batch logs "error
// confirming <n> messages: <cause>; they will be delivered again". One that succeeds counts as
// delivered. Until its batch is written a lease stays leased: no other
// connection of the subscriber is handed the message meanwhile, and a
// crash before the write delivers it again (at least once).
//
// Thread safety: Add() on the loop thread only. The worker runs the
// writes; join it (after the loop has stopped) before the queue closes.
#pragma once

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "queue/message_queue.h"

namespace zentiq {

class ConfirmBatcher {
 public:
  // `loop`, `worker` and `queue` must outlive the batcher and every batch
  // it posted.
  ConfirmBatcher(boost::asio::io_context& loop, boost::asio::thread_pool& worker, MessageQueue& queue)
      : loop_(loop), worker_(worker), queue_(queue) {}
  ConfirmBatcher(const ConfirmBatcher&) = delete;
  ConfirmBatcher& operator=(const ConfirmBatcher&) = delete;

  // Confirms `lease` with the other confirms of this loop turn.
  void Add(MessageQueue::MessageLease lease);

 private:
  // Hands the turn's confirms to the worker.
  void Flush();

  boost::asio::io_context& loop_;
  boost::asio::thread_pool& worker_;
  MessageQueue& queue_;
  std::vector<MessageQueue::MessageLease> pending_;
};

}  // namespace zentiq
