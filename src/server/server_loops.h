// The event loops of the message server: one io_context per thread, each
// run by exactly one thread, so that a connection whose every step runs on
// its loop needs no lock of its own. The server spreads its connections
// over the loops as it accepts them, one after the other.
//
// Each loop has what its connections share: the registry with which the
// server closes them at shutdown, the batcher of their confirms (one store
// write per loop turn for every confirm of that turn), the queue of their
// wake-ups (a few per turn) and whether the server is stopping.
//
// Thread safety: loop(i) and Next() may be called from any thread once
// constructed (Next() by one thread at a time: the accepting thread). The
// members of a ServerLoop other than io(), wakes(), Deliver() and
// has_mail() belong to its thread. Start(), CloseAll() and Join() belong
// to the thread that constructed the object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/confirm_batcher.h"
#include "server/connection_limits.h"
#include "queue/message_queue.h"
#include "server/server_connection.h"
#include "server/wake_queue.h"

namespace zentiq {

// The number of loops for the setting `requested`: 0 means one per core
// (std::thread::hardware_concurrency(), at least 1, at most
// kDefaultServerThreadsCap); other values are capped at kMaxServerThreads.
size_t ServerThreadCount(size_t requested);

class ServerLoop {
 public:
  ServerLoop(boost::asio::thread_pool& store_worker, MessageQueue& queue);

  boost::asio::io_context& io() { return io_; }
  ConnectionRegistry& connections() { return connections_; }
  ConfirmBatcher& confirms() { return confirms_; }
  WakeQueue& wakes() { return wakes_; }
  bool stopping() const { return stopping_; }
  // Runs `work` on the loop's thread, after the work delivered before it.
  // Work delivered before the loop got to the earlier work shares its post:
  // a post that wakes the loop costs the caller a system call, and a flood
  // of connections would make the accepting thread pay two for each (its
  // start and the close of the one it crowds out). Any thread.
  void Deliver(std::function<void()> work);
  // Whether work delivered to the loop waits for it. Any thread.
  bool has_mail();
  // Closes every connection of the loop; later ones are closed as they
  // come (see stopping()). On the loop's thread.
  void CloseAll();

 private:
  boost::asio::io_context io_{1};
  ConnectionRegistry connections_;
  ConfirmBatcher confirms_;
  WakeQueue wakes_{io_};
  bool stopping_ = false;
  std::mutex mailbox_mutex_;
  std::vector<std::function<void()>> mailbox_;  // delivered, not yet run
};

class ServerLoops {
 public:
  // `count` loops (at least one) whose confirms go to `queue` on
  // `store_worker`, which must outlive them.
  ServerLoops(size_t count, boost::asio::thread_pool& store_worker, MessageQueue& queue);
  ServerLoops(const ServerLoops&) = delete;
  ServerLoops& operator=(const ServerLoops&) = delete;
  ~ServerLoops();

  size_t size() const { return loops_.size(); }
  ServerLoop& loop(size_t i) { return *loops_[i]; }
  // The loop for the next connection, in turn; but while the last one
  // handed out has not yet picked up the work delivered to it, that loop
  // again (up to a few times): the next delivery then shares the earlier
  // one's post, where a loop woken for each connection of a flood would
  // cost the accepting thread a system call each.
  ServerLoop& Next();

  // Runs every loop on a thread of its own, and keeps them running until
  // Join().
  void Start();
  // Asks every loop to close its connections (posts CloseAll()).
  void CloseAll();
  // Lets the loops end once their connections have, and waits for their
  // threads.
  void Join();

 private:
  std::vector<std::unique_ptr<ServerLoop>> loops_;
  std::vector<std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>> work_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
  size_t run_ = 0;  // connections handed to loops_[next_ - 1] in a row
};

}  // namespace zentiq
