// One subscriber's WebSocket connection, from the opening handshake to its
// end: subscribes the subscriber once, then delivers its messages, one
// text frame per message and at most one per server interval.
//
// What "delivered" means. The connection leases a message from the queue,
// writes its frame and sends nothing further until the message is
// delivered; then it confirms it (the key leaves the subscriber queue) and
// leases the next one once the server interval since the write has passed.
//   - By default a message is delivered when the peer's TCP stack has
//     acknowledged every byte of its frame (the socket's unsent and
//     unacknowledged bytes reach zero): the bytes reached the subscriber's
//     machine. A frame of which the peer acknowledges no new byte for the
//     acknowledgement time limit (60 s) ends the connection.
//   - A subscriber that lists the subprotocol "zentiq-ack" in its opening
//     request gets it back in the 101 and acknowledges each message itself
//     with a text message "ack" once it has processed it. The message is
//     delivered when its "ack" arrives; no "ack" within the time limit of
//     the write ends the connection. Any other client message (or an "ack"
//     with nothing to acknowledge) ends it with close code 1008.
// A message that was not delivered when the connection ended (its write
// failed, the peer went silent, the connection or the process ended) is
// released and comes first at the subscriber's next connection: delivery
// is at least once, in publish order apart from such repeats.
//
// Reading: without the subprotocol the connection reads at most one client
// message and ignores it; with it, it reads for the whole connection.
// Pings are answered while it reads. The connection ends at the client's
// close frame, a failed read before a message began, a failed read inside a
// message (logged), a failed write (logged), the time limits above, or
// Close(). Beast answers the client's close frame with a close frame; the
// server then closes the TCP connection.
//
// Log lines carry client bytes (subscriber ids, message text) escaped and
// cut as ClientText() does, and a failed write names the message's key and
// size, not its body: no client writes more than a few hundred bytes of log
// per connection.
//
// A connection whose subscriber queue is empty waits for a wake-up from the
// queue instead of polling it; only a connection with a frame outstanding
// looks at its socket, and only until the frame is acknowledged.
//
// With a token file, the connection looks before each delivery whether its
// subscriber still holds the token it opened with; a subscriber removed
// from the file, or given another token, is closed with code 1008 instead,
// and the message stays in its queue.
//
// Stream is PlainStream or TlsStream (see http_session.h); over TLS the
// acknowledgement of the peer's TCP stack is read from the TCP socket under
// the TLS layer, so a frame counts as delivered once its TLS record was.
//
// Thread safety: lives on the event-loop thread of its stream; every member
// must be called there, and the last reference is dropped there (the
// queue worker's answers come back to the loop with it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/duration.h"
#include "server/confirm_batcher.h"
#include "server/connection_limits.h"
#include "server/http_session.h"
#include "server/opening_refusals.h"
#include "server/opening_request.h"
#include "queue/message_queue.h"
#include "server/server_connection.h"
#include "server/subscribe_batcher.h"
#include "server/subscriber_tokens.h"
#include "server/wake_queue.h"

namespace zentiq {

template <class Stream>
class SubscriberConnection final : public ServerConnection,
                                   public std::enable_shared_from_this<SubscriberConnection<Stream>> {
 public:
  // `queue`, `confirms`, `subscriptions`, `wakes`, `queue_worker`, `tokens`
  // and `refusals` must outlive the connection; the queue's calls that may
  // wait run on `queue_worker` (Leave) or through `subscriptions`, and
  // `confirms` and `wakes` must belong to the loop of `stream`. `tokens` is nullptr when no token is asked for; otherwise
  // `token_hash` is the hash of the token the subscriber opened with. A
  // failed handshake is counted and logged through `refusals` (when not
  // nullptr; else logged).
  SubscriberConnection(Stream stream, MessageQueue& queue, ConfirmBatcher& confirms,
                       SubscribeBatcher& subscriptions, WakeQueue& wakes,
                       boost::asio::thread_pool& queue_worker, ConnectionLimits limits,
                       UpgradeToSubscriber subscriber, SubscriberTokens* tokens = nullptr,
                       SubscriberTokens::Hash token_hash = {}, OpeningRefusals* refusals = nullptr);

  // Completes the opening handshake for `request` (which passed
  // CheckOpeningRequest()) with `early_bytes`, the bytes that followed the
  // request (they count as WebSocket frames), then delivers until the
  // connection ends. A failed handshake logs "websocket upgrade error:
  // <reason>" (a request and early bytes beyond the WebSocket library's
  // 1,536-byte handshake buffer fail so).
  boost::asio::awaitable<void> Run(HttpRequest request, std::string early_bytes);

  void Close() override;

 private:
  using WebSocket = boost::beast::websocket::stream<Stream, /*deflateSupported=*/false>;

  // Leases, delivers and confirms one message after the other until the
  // connection ends, once subscribed: `subscription` is the outcome of the
  // subscription made before the handshake; while the queue is unavailable
  // (its cluster unreachable) it is tried again every few seconds.
  boost::asio::awaitable<void> listenForMessages(Status subscription);
  // Logs the failed subscription and tries it again every few seconds
  // while the queue is unavailable, until it is made or the connection ends.
  boost::asio::awaitable<void> RetrySubscription(Status subscription);
  // What the delivery loop does after one look at the queue.
  enum class NextStep { kLookAgain, kWaitForKey, kStop };
  // Leases the next message and delivers it, or says that there is none
  // (kWaitForKey) or that the connection is done with (kStop).
  boost::asio::awaitable<NextStep> DeliverNext();
  // Subscribes once, through `subscriptions`; std::nullopt when the
  // connection ended first.
  boost::asio::awaitable<std::optional<Status>> SubscribeOnce();
  // Reads the client's one message, or every message of the
  // acknowledgement protocol (see the class comment): each call reads
  // once, and OnSubscriberBytes() reads on until the message is done.
  void ReadSubscriberMessage();
  void OnSubscriberBytes(boost::system::error_code read_error, std::size_t size);
  // Sends one message and waits until it is delivered; false when the
  // connection ended first (the lease is then released).
  boost::asio::awaitable<bool> Deliver(MessageQueue::MessageLease lease);
  // Waits until the peer's TCP stack has acknowledged everything written;
  // false when the connection ended first.
  boost::asio::awaitable<bool> WaitForPeerAcknowledgement();
  // Waits for the subscriber's "ack"; false when the connection ended first.
  boost::asio::awaitable<bool> WaitForApplicationAcknowledgement();
  // Ends the connection when the outstanding frame goes unacknowledged for
  // too long: checks the peer's progress now and then (default), or once
  // at the time limit (acknowledgement protocol).
  void WatchAcknowledgements();
  void CheckPeerProgress();
  // Waits until `deadline` or the end of the connection.
  boost::asio::awaitable<void> PauseUntil(std::chrono::steady_clock::time_point deadline);
  // Asks the queue for a wake-up when a key reaches the subscriber's queue.
  void Watch();
  void Unwatch();
  // Logs and forgets the messages skipped as expired since the last report.
  void ReportExpired();
  // Whether the subscriber may still be served (see the class comment).
  bool StillAuthorized();
  // Sends a close frame with code 1008, then ends the connection.
  void CloseForPolicyViolation();
  void End();

  WebSocket ws_;
  boost::asio::steady_timer wake_;       // pauses, idle waits, acknowledgement waits
  boost::asio::steady_timer ack_watch_;  // the outstanding frame's time limit
  MessageQueue& queue_;
  ConfirmBatcher& confirms_;
  SubscribeBatcher& subscriptions_;
  WakeQueue& wakes_;
  boost::asio::thread_pool& queue_worker_;
  const ConnectionLimits limits_;
  const UpgradeToSubscriber subscriber_;
  SubscriberTokens* const tokens_;
  const SubscriberTokens::Hash token_hash_;
  OpeningRefusals* const refusals_;
  // The client's message being read: small, since the only message a
  // subscriber sends more than once is "ack"; `received_` holds at most
  // max_client_message bytes.
  std::array<char, 32> chunk_;
  std::string received_;
  bool message_began_ = false;
  WatchId idle_watch_ = 0;  // the watch that may end the idle wait; 0: none
  // The outstanding frame: whether there is one, whether its "ack" came,
  // and the peer's progress as last seen.
  bool outstanding_ = false;
  bool acknowledged_ = false;
  uint64_t peer_acknowledged_bytes_ = 0;
  std::chrono::steady_clock::time_point peer_progress_at_;
  bool went_silent_ = false;  // the time limit ended the connection
  uint64_t expired_ = 0;      // skipped since the last report
  bool closing_for_policy_ = false;  // a close frame with 1008 is on its way
  bool ended_ = false;
  bool subscribed_ = false;  // the queue is told when the connection ends
  bool left_ = false;        // ... which it was, or was not because unsubscribed
};

extern template class SubscriberConnection<PlainStream>;
extern template class SubscriberConnection<TlsStream>;

}  // namespace zentiq
