// One subscriber's WebSocket connection, from the opening handshake to its
// end: subscribes the subscriber once, then delivers its messages, one
// text frame per message and at most one per server interval, and reads at
// most one message from the client.
//
// Delivery leases each message from the queue, writes it and confirms it
// only once the frame was written; a message whose write failed, or that
// was leased when the connection ended, is released and comes first at the
// subscriber's next connection. A connection whose subscriber queue is
// empty waits for a wake-up from the queue instead of polling it.
//
// The connection ends at the client's close frame, a failed read before a
// message began, a failed read inside a message (logged), a failed write
// (logged), a write that has not completed within the write time limit,
// or Close(). Beast answers the client's close frame with a close frame;
// the server then closes the TCP connection. Pings are answered while the
// reader waits for the client's one message.
//
// Thread safety: lives on the server's single event-loop thread; every
// member must be called there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/duration.h"
#include "messaging/connection_limits.h"
#include "messaging/opening_request.h"
#include "messaging/queue.h"
#include "messaging/server_connection.h"

namespace zentiq {

class SubscriberConnection final : public ServerConnection,
                                   public std::enable_shared_from_this<SubscriberConnection> {
 public:
  SubscriberConnection(boost::asio::ip::tcp::socket socket, Queue& queue, ConnectionLimits limits,
                       std::string subscriberId, std::vector<std::string> messageTypes);

  // Completes the opening handshake for `request` (which passed
  // CheckOpeningRequest()), then delivers until the connection ends. A
  // failed handshake logs "websocket upgrade error: <reason>".
  boost::asio::awaitable<void> Run(HttpRequest request);

  void Close() override;

 private:
  using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket, /*deflateSupported=*/false>;

  // Subscribes, then leases, writes and confirms one message after the
  // other until the connection ends.
  boost::asio::awaitable<void> listenForMessages();
  // Reads at most one message from the client; see the class comment.
  boost::asio::awaitable<void> readSubscriberMessage();
  // Sends one message; false when the connection ended.
  boost::asio::awaitable<bool> Deliver(const Queue::MessageLease& lease);
  // Waits for `pause` or the end of the connection.
  boost::asio::awaitable<void> Pause(Duration pause);
  // Asks the queue for a wake-up when a key reaches the subscriber's queue.
  void Watch();
  void Unwatch();
  // Waits for the wake-up of Watch() or the end of the connection.
  boost::asio::awaitable<void> WaitForKey();
  void End();

  WebSocket ws_;
  boost::asio::steady_timer wake_;            // pauses and idle waits
  boost::asio::steady_timer write_deadline_;
  Queue& queue_;
  const ConnectionLimits limits_;
  const std::string subscriberId_;
  const std::vector<std::string> messageTypes_;
  WatchId idle_watch_ = 0;  // the watch that may end the idle wait; 0: none
  bool write_timed_out_ = false;
  bool ended_ = false;
};

}  // namespace zentiq
