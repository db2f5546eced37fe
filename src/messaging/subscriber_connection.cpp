/*
 * Serves one WebSocket subscriber: after the handshake, one coroutine leases messages and writes
 * them while a second reads a single client message and notices a disconnect meanwhile. Both share
 * the socket and ended_; the delivery side uses the timer wake_ both for pauses and for idle
 * waits. Ending the connection sets ended_, cancels that timer and closes the socket, so pending
 * operations complete and the coroutines finish. A lease is confirmed after its write or released
 * when the write fails.
 */
#include "messaging/subscriber_connection.h"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "core/logger.h"
#include "messaging/messaging_metrics.h"

namespace zentiq {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The list as a typed literal: []string{"a", "b"}.
std::string StringListLiteral(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteText(list[i]);
  }
  return out + "}";
}

}  // namespace

SubscriberConnection::SubscriberConnection(asio::ip::tcp::socket socket, Queue& queue, ConnectionLimits limits,
                                           std::string subscriberId, std::vector<std::string> messageTypes)
    : ws_(std::move(socket)),
      wake_(ws_.get_executor()),
      write_deadline_(ws_.get_executor()),
      queue_(queue),
      limits_(limits),
      subscriberId_(std::move(subscriberId)),
      messageTypes_(std::move(messageTypes)) {}

asio::awaitable<void> SubscriberConnection::Run(HttpRequest request) {
  // Keeps the object alive until delivery ends; the reader coroutine holds its own copy because it
  // may finish later.
  const auto self = shared_from_this();
  ws_.auto_fragment(false);  // one frame per message, whatever its size
  ws_.read_message_max(limits_.max_client_message);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(boost::beast::http::field::server, "Zentiq"); }));
  auto [accept_error] = co_await ws_.async_accept(NormalisedOpeningRequest(request), kAwaitTuple);
  request = {};  // not needed any more: free its fields
  if (accept_error) {
    // Once the connection has been ended, a failing handshake is expected and not logged.
    if (!ended_) Logf("websocket upgrade error: {}", accept_error.message());
    End();
    co_return;
  }
  asio::co_spawn(ws_.get_executor(), [self]() { return self->readSubscriberMessage(); }, asio::detached);
  Messaging().connected.Add(1);
  co_await listenForMessages();
  Messaging().connected.Add(-1);
  End();
}

asio::awaitable<void> SubscriberConnection::listenForMessages() {
  if (Status subscribed = queue_.Subscribe(subscriberId_, messageTypes_); !subscribed) {
    Logf("error susbcribing {} for messageTypes {}", subscriberId_, StringListLiteral(messageTypes_));
    // Stays open, delivering nothing, until it ends for another reason.
    while (!ended_) {
      // This expiry is never reached, so the wait lasts until the timer is cancelled; the loop
      // then checks ended_ again.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwaitTuple);
    }
    co_return;
  }
  while (!ended_) {
    Result<std::optional<Queue::MessageLease>> leased = queue_.Lease(subscriberId_);
    if (!leased) {
      if (leased.error().Is(ErrorCode::kStaleMessage)) {
        // No pause, but a turn for the other connections.
        co_await asio::post(ws_.get_executor(), asio::use_awaitable);
      } else {
        co_await Pause(limits_.server_interval);
      }
      continue;
    }
    if (!*leased) {
      // Watch first, then look once more: a key that arrives between the
      // two looks still wakes the wait.
      if (idle_watch_ == 0) {
        Watch();
      } else {
        // Nothing suspends between an empty lease and arming the timer, so a wake-up posted in
        // between cannot run before there is a wait to cancel.
        co_await WaitForKey();
      }
      continue;
    }
    // The second look may have found a message while the watch is still registered. Clearing the
    // id also makes a wake-up that is already posted miss its match, so it cannot cut the pause
    // below short.
    Unwatch();
    if (!co_await Deliver(**leased)) break;
    co_await Pause(limits_.server_interval);
  }
  Unwatch();
}

// The callback holds only a weak pointer, so a registered watch does not keep the connection
// alive.
void SubscriberConnection::Watch() {
  // The wake-up is posted to this connection's loop and ends only the idle
  // wait it was registered for, never a pause.
  idle_watch_ = queue_.Watch(subscriberId_, [weak = weak_from_this(), executor = ws_.get_executor()](WatchId fired) {
    asio::post(executor, [weak, fired] {
      const auto self = weak.lock();
      if (self && self->idle_watch_ == fired) self->wake_.cancel();
    });
  });
}

void SubscriberConnection::Unwatch() {
  if (idle_watch_ == 0) return;
  queue_.Unwatch(idle_watch_);
  idle_watch_ = 0;
}

asio::awaitable<bool> SubscriberConnection::Deliver(const Queue::MessageLease& lease) {
  write_timed_out_ = false;
  write_deadline_.expires_after(limits_.write_timeout);
  // Captures this for member access but uses it only after the weak pointer shows that the object
  // still exists. An error code here means the timer was cancelled because the write finished
  // first.
  write_deadline_.async_wait([this, weak = weak_from_this()](boost::system::error_code ec) {
    if (ec || weak.expired()) return;
    write_timed_out_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);  // the write ends with an error
  });
  ws_.text(true);
  auto [write_error, written] = co_await ws_.async_write(asio::buffer(*lease.data), kAwaitTuple);
  write_deadline_.cancel();
  if (write_error) {
    // A write that fails because the connection was already ended is not logged, but one cut off
    // by the deadline is.
    if (!ended_ || write_timed_out_) {
      const std::string cause = write_timed_out_ ? fmt::format("the write did not complete within {}",
                                                        FormatDuration(limits_.write_timeout))
                                          : write_error.message();
      Logf("error writing websocket message {}: {}", *lease.data, cause);
    }
    // How much of the message reached the client is unknown after a failed write, so it goes back
    // to the queue and may arrive twice.
    queue_.Release(lease);
    Messaging().redelivered.Add();
    End();
    co_return false;
  }
  // If the removal fails, the message is simply delivered again later.
  if (queue_.Confirm(lease)) {
    Messaging().delivered.Add();
  } else {
    Messaging().redelivered.Add();
  }
  co_return true;
}

asio::awaitable<void> SubscriberConnection::Pause(Duration pause) {
  // With the default server_interval of 0 the coroutine still goes through the loop once per
  // message, so a long queue does not keep other connections from running.
  if (pause <= Duration::zero()) {
    co_await asio::post(ws_.get_executor(), asio::use_awaitable);
    co_return;
  }
  // A wait started after End() would miss its cancel and hold the connection for the whole pause.
  if (ended_) co_return;
  wake_.expires_after(pause);
  co_await wake_.async_wait(kAwaitTuple);
}

asio::awaitable<void> SubscriberConnection::WaitForKey() {
  if (ended_) co_return;
  wake_.expires_at(asio::steady_timer::time_point::max());
  co_await wake_.async_wait(kAwaitTuple);
  // Resets the id to 0, so the next empty lease registers a new watch before it waits again.
  Unwatch();
}

asio::awaitable<void> SubscriberConnection::readSubscriberMessage() {
  std::array<char, 256> chunk;
  std::string received;
  bool began = false;
  while (true) {
    auto [read_error, size] = co_await ws_.async_read_some(asio::buffer(chunk), kAwaitTuple);
    if (read_error) {
      if (ended_) co_return;
      // A normal close, or an error before any part of a message was read, ends the connection
      // without a log line. A message over the limit is logged even when the very first read
      // fails.
      const bool inside_message = read_error != websocket::error::closed &&
                                  (began || read_error == websocket::error::message_too_big);
      if (inside_message) Logf("error reading subscriber message: {}, error: {}", received, read_error.message());
      End();
      co_return;
    }
    began = true;
    received.append(chunk.data(), size);
    // Returns without End(), so delivery goes on after the client's message.
    if (ws_.is_message_done()) co_return;  // one message is all the server reads
  }
}

void SubscriberConnection::Close() { End(); }

// Can be reached several times for one connection, for example from a failed write and then from
// Run(); only the first call acts. Socket errors are ignored because the peer or the write
// deadline may have closed the connection already.
void SubscriberConnection::End() {
  if (ended_) return;
  ended_ = true;
  wake_.cancel();
  boost::system::error_code ignored;
  ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

}  // namespace zentiq
