#include "server/subscriber_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/queue_metrics.h"
#include "server/server_metrics.h"
#include "server/send_progress.h"

namespace zentiq {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using std::chrono::steady_clock;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// While a frame is outstanding the socket is looked at after 1 ms, then
// ever less often, up to this: a peer that takes long to read has its
// message confirmed this much after its acknowledgement at the latest, and
// thousands of such peers in a fan-out cost few wake-ups.
constexpr auto kLongestAcknowledgementPoll = std::chrono::milliseconds(200);

// A subscription the queue could not make for now (its cluster did not
// answer) is tried again after this pause.
constexpr auto kSubscribeRetryPause = std::chrono::seconds(3);

// The list as a typed literal, []string{"a", "b"}, cut after the element
// that passes the bound of client text.
std::string StringListLiteral(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (out.size() > kClientTextLimit) {
      out += fmt::format(", ... ({} types)", list.size());
      break;
    }
    if (i > 0) out += ", ";
    const std::string_view type = list[i];
    out += QuoteText(type.substr(0, kClientTextLimit));
    if (type.size() > kClientTextLimit) out += fmt::format("... ({} bytes)", type.size());
  }
  return out + "}";
}

std::string Serialized(const HttpRequest& request) {
  std::ostringstream out;
  out << request;
  return std::move(out).str();
}

}  // namespace

template <class Stream>
SubscriberConnection<Stream>::SubscriberConnection(Stream stream, MessageQueue& queue, ConfirmBatcher& confirms,
                                                   SubscribeBatcher& subscriptions, WakeQueue& wakes,
                                                   asio::thread_pool& queue_worker, ConnectionLimits limits, UpgradeToSubscriber subscriber,
                                                   SubscriberTokens* tokens, SubscriberTokens::Hash token_hash,
                                                   OpeningRefusals* refusals)
    : ws_(std::move(stream)),
      wake_(ws_.get_executor()),
      ack_watch_(ws_.get_executor()),
      queue_(queue),
      confirms_(confirms),
      subscriptions_(subscriptions),
      wakes_(wakes),
      queue_worker_(queue_worker),
      limits_(limits),
      subscriber_(std::move(subscriber)),
      tokens_(tokens),
      token_hash_(token_hash),
      refusals_(refusals) {}

template <class Stream>
asio::awaitable<void> SubscriberConnection<Stream>::Run(HttpRequest request, std::string early_bytes) {
  const auto self = this->shared_from_this();
  ws_.auto_fragment(false);  // one frame per message, whatever its size
  ws_.read_message_max(limits_.max_client_message);
  ws_.set_option(websocket::stream_base::decorator([ack = subscriber_.acknowledgements](websocket::response_type& r) {
    r.set(boost::beast::http::field::server, "Zentiq");
    if (ack) r.set(boost::beast::http::field::sec_websocket_protocol, kAcknowledgementProtocol);
  }));
  // Bytes that followed the request belong to the WebSocket: the library
  // reads the request from the same buffer and keeps the rest as frames.
  std::string opening = Serialized(NormalisedOpeningRequest(request)) + early_bytes;
  request = {};  // not needed any more: free its fields
  early_bytes = {};
  // The queue learns of the end on its worker, after every release.
  struct LeaveAtEnd {
    SubscriberConnection& connection;
    ~LeaveAtEnd() {
      connection.left_ = true;
      if (!connection.subscribed_) return;
      asio::post(connection.queue_worker_,
                 [&queue = connection.queue_, id = connection.subscriber_.subscriberId] { queue.Leave(id); });
    }
  } leave_at_end{*this};
  // Subscribed before the handshake ends: a subscriber that sees its
  // connection open misses nothing published afterwards. A queue that
  // cannot be reached now (its cluster) is tried again once it is open.
  std::optional<Status> first_subscription = co_await SubscribeOnce();
  if (!first_subscription) {
    End();
    co_return;
  }
  auto [accept_error] = co_await ws_.async_accept(asio::buffer(opening), kAwaitTuple);
  std::string().swap(opening);  // this frame lasts as long as the connection
  if (accept_error) {
    if (!ended_ && refusals_ != nullptr) {
      refusals_->Refuse(kRefusedUpgradeFailed, accept_error.message());
    } else if (!ended_) {
      Logf("websocket upgrade error: {}", accept_error.message());
    }
    End();
    co_return;
  }
  ReadSubscriberMessage();
  ServerCounters().connected.Add(1);
  co_await listenForMessages(std::move(*first_subscription));
  ServerCounters().connected.Add(-1);
  ReportExpired();
  if (!closing_for_policy_) End();
}

// The frame of this coroutine lasts as long as the connection, so it keeps
// no more than the loop itself: whatever one delivery needs lives in the
// frame of DeliverNext(), which exists only while a message is on its way.
template <class Stream>
asio::awaitable<void> SubscriberConnection<Stream>::listenForMessages(Status subscription) {
  if (!subscribed_) co_await RetrySubscription(std::move(subscription));
  if (!subscribed_) {
    // Stays open, delivering nothing, until it ends for another reason.
    while (!ended_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAwaitTuple);
    }
    co_return;
  }
  while (!ended_ && !closing_for_policy_) {
    const NextStep step = co_await DeliverNext();
    if (step == NextStep::kStop) break;
    if (step != NextStep::kWaitForKey) continue;
    // Watch first, then look once more: a key that arrives between the
    // two looks still wakes the wait.
    if (idle_watch_ == 0) {
      Watch();
      continue;
    }
    if (ended_) break;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kAwaitTuple);
    Unwatch();
  }
  Unwatch();
}

template <class Stream>
asio::awaitable<void> SubscriberConnection<Stream>::RetrySubscription(Status subscription) {
  const std::string& id = subscriber_.subscriberId;
  Logf("error susbcribing {} for messageTypes {}", ClientText(id), StringListLiteral(subscriber_.messageTypes));
  if (subscription.error().Is(ErrorCode::kUnavailable)) {
    Logf("subscriber {}: {}; trying again every {}", ClientText(id), subscription.error().message(),
         FormatDuration(std::chrono::duration_cast<Duration>(kSubscribeRetryPause)));
  }
  while (!ended_ && subscription.error().Is(ErrorCode::kUnavailable)) {
    co_await PauseUntil(steady_clock::now() + kSubscribeRetryPause);
    if (ended_) break;
    std::optional<Status> again = co_await SubscribeOnce();
    if (!again) break;
    subscription = std::move(*again);
    if (subscribed_) break;
  }
}

template <class Stream>
asio::awaitable<typename SubscriberConnection<Stream>::NextStep> SubscriberConnection<Stream>::DeliverNext() {
  const std::string& id = subscriber_.subscriberId;
  Result<std::optional<MessageQueue::MessageLease>> leased = queue_.Lease(id);
  if (!leased) {
    if (leased.error().Is(ErrorCode::kStaleMessage)) {
      ++expired_;
      QueueCounters().expired.Add();
      // No pause, but a turn for the other connections.
      co_await asio::post(ws_.get_executor(), asio::use_awaitable);
    } else {
      co_await PauseUntil(steady_clock::now() + limits_.server_interval);
    }
    co_return NextStep::kLookAgain;
  }
  ReportExpired();
  if (!*leased) co_return NextStep::kWaitForKey;
  Unwatch();
  if (!StillAuthorized()) {
    queue_.Release(**leased);
    Logf("subscriber {}: its token was revoked, closing the connection (1008)", ClientText(id));
    CloseForPolicyViolation();
    co_return NextStep::kStop;
  }
  const auto next_at = steady_clock::now() + limits_.server_interval;
  if (!co_await Deliver(std::move(**leased))) co_return NextStep::kStop;
  co_await PauseUntil(next_at);
  co_return NextStep::kLookAgain;
}

template <class Stream>
asio::awaitable<std::optional<Status>> SubscriberConnection<Stream>::SubscribeOnce() {
  // A worker subscribes, with the other connections that open meanwhile;
  // the answer comes back on this loop and ends the wait
  // below (which is the only one while subscribing).
  auto answer = std::make_shared<std::optional<Status>>();
  // The reference travels on with the answer: the connection is never
  // destroyed on the worker.
  subscriptions_.Add(subscriber_.subscriberId, subscriber_.messageTypes, ws_.get_executor(),
                     [self = this->shared_from_this(), answer](Status subscribed) {
                       if (subscribed && self->left_) {
                         // The connection ended while it was subscribing.
                         asio::post(self->queue_worker_,
                                    [&queue = self->queue_, id = self->subscriber_.subscriberId] { queue.Leave(id); });
                       } else if (subscribed) {
                         self->subscribed_ = true;
                       }
                       *answer = std::move(subscribed);
                       self->wake_.cancel();
                     });
  while (!answer->has_value() && !ended_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kAwaitTuple);
  }
  if (ended_) co_return std::nullopt;
  co_return std::move(*answer);
}

template <class Stream>
void SubscriberConnection<Stream>::Watch() {
  // The wake-up goes through the loop's wake queue, a few at a time, and
  // ends only the idle wait it was registered for, never a pause.
  idle_watch_ = queue_.Watch(subscriber_.subscriberId, [weak = this->weak_from_this(), &wakes = wakes_](WatchId fired) {
    wakes.Post([weak, fired] {
      const auto self = weak.lock();
      if (self && self->idle_watch_ == fired) self->wake_.cancel();
    });
  });
}

template <class Stream>
void SubscriberConnection<Stream>::Unwatch() {
  if (idle_watch_ == 0) return;
  queue_.Unwatch(idle_watch_);
  idle_watch_ = 0;
}

template <class Stream>
asio::awaitable<bool> SubscriberConnection<Stream>::Deliver(MessageQueue::MessageLease lease) {
  outstanding_ = true;
  acknowledged_ = false;
  WatchAcknowledgements();
  ws_.text(true);
  auto [write_error, written] = co_await ws_.async_write(asio::buffer(*lease.data), kAwaitTuple);
  bool delivered = false;
  if (!write_error && !ended_) {
    delivered = subscriber_.acknowledgements ? co_await WaitForApplicationAcknowledgement()
                                             : co_await WaitForPeerAcknowledgement();
  }
  outstanding_ = false;
  ack_watch_.cancel();
  if (!delivered) {
    std::string cause;
    if (went_silent_) {
      cause = subscriber_.acknowledgements
                  ? fmt::format("no \"ack\" within {}", FormatDuration(limits_.ack_timeout))
                  : fmt::format("the subscriber acknowledged no byte for {}", FormatDuration(limits_.ack_timeout));
    } else if (write_error && !ended_) {
      cause = write_error.message();
    }
    if (!cause.empty()) {
      Logf("error writing websocket message {} ({} bytes): {}", lease.key, lease.data->size(), cause);
    }
    queue_.Release(lease);
    ServerCounters().redelivered.Add();
    if (!closing_for_policy_) End();
    co_return false;
  }
  confirms_.Add(std::move(lease));
  co_return true;
}

template <class Stream>
asio::awaitable<bool> SubscriberConnection<Stream>::WaitForPeerAcknowledgement() {
  auto pause = std::chrono::milliseconds(1);
  while (!ended_) {
    const std::optional<SendProgress> progress = ReadSendProgress(beast::get_lowest_layer(ws_).native_handle());
    if (!progress) co_return false;
    if (progress->all_acknowledged) co_return true;
    wake_.expires_after(pause);
    co_await wake_.async_wait(kAwaitTuple);
    pause = std::min(pause * 2, kLongestAcknowledgementPoll);
  }
  co_return false;
}

template <class Stream>
asio::awaitable<bool> SubscriberConnection<Stream>::WaitForApplicationAcknowledgement() {
  while (!acknowledged_ && !ended_ && !closing_for_policy_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kAwaitTuple);
  }
  co_return acknowledged_ && !ended_;
}

template <class Stream>
void SubscriberConnection<Stream>::WatchAcknowledgements() {
  went_silent_ = false;
  if (subscriber_.acknowledgements) {
    ack_watch_.expires_after(limits_.ack_timeout);
    ack_watch_.async_wait([this, weak = this->weak_from_this()](boost::system::error_code error) {
      if (error || weak.expired()) return;
      went_silent_ = true;
      End();
    });
    return;
  }
  const std::optional<SendProgress> progress = ReadSendProgress(beast::get_lowest_layer(ws_).native_handle());
  peer_acknowledged_bytes_ = progress ? progress->acknowledged : 0;
  peer_progress_at_ = steady_clock::now();
  CheckPeerProgress();
}

template <class Stream>
void SubscriberConnection<Stream>::CheckPeerProgress() {
  const Duration period =
      std::clamp<Duration>(limits_.ack_timeout / 4, 10 * kMillisecond, kSecond);
  ack_watch_.expires_after(period);
  ack_watch_.async_wait([this, weak = this->weak_from_this()](boost::system::error_code error) {
    if (error || weak.expired() || !outstanding_) return;
    const std::optional<SendProgress> progress = ReadSendProgress(beast::get_lowest_layer(ws_).native_handle());
    const auto now = steady_clock::now();
    if (progress && progress->acknowledged != peer_acknowledged_bytes_) {
      peer_acknowledged_bytes_ = progress->acknowledged;
      peer_progress_at_ = now;
    } else if (now - peer_progress_at_ >= limits_.ack_timeout) {
      went_silent_ = true;
      End();
      return;
    }
    CheckPeerProgress();
  });
}

template <class Stream>
asio::awaitable<void> SubscriberConnection<Stream>::PauseUntil(steady_clock::time_point deadline) {
  if (deadline <= steady_clock::now()) {
    co_await asio::post(ws_.get_executor(), asio::use_awaitable);
    co_return;
  }
  if (ended_) co_return;
  wake_.expires_at(deadline);
  co_await wake_.async_wait(kAwaitTuple);
}

// A callback rather than a coroutine: the read waits as long as the
// connection lasts, and a coroutine's frames would cost every idle
// connection about a kilobyte more.
template <class Stream>
void SubscriberConnection<Stream>::ReadSubscriberMessage() {
  ws_.async_read_some(asio::buffer(chunk_), [self = this->shared_from_this()](boost::system::error_code error,
                                                                             std::size_t size) {
    self->OnSubscriberBytes(error, size);
  });
}

template <class Stream>
void SubscriberConnection<Stream>::OnSubscriberBytes(boost::system::error_code read_error, std::size_t size) {
  if (read_error) {
    if (ended_ || closing_for_policy_) return;
    const bool inside_message = read_error != websocket::error::closed &&
                                (message_began_ || read_error == websocket::error::message_too_big);
    if (inside_message) {
      Logf("error reading subscriber message: {}, error: {}", ClientText(received_), read_error.message());
    }
    End();
    return;
  }
  message_began_ = true;
  received_.append(chunk_.data(), size);
  if (!ws_.is_message_done()) return ReadSubscriberMessage();
  if (!subscriber_.acknowledgements) {
    std::string().swap(received_);  // one message is all the server reads
    return;
  }
  if (ws_.got_text() && received_ == "ack" && outstanding_ && !acknowledged_) {
    acknowledged_ = true;
    wake_.cancel();
  } else {
    Logf("subscriber {}: unexpected message {}, closing the connection (1008)",
         ClientText(subscriber_.subscriberId), ClientText(received_));
    CloseForPolicyViolation();
    return;
  }
  received_.clear();
  message_began_ = false;
  ReadSubscriberMessage();
}

template <class Stream>
bool SubscriberConnection<Stream>::StillAuthorized() {
  return tokens_ == nullptr || tokens_->StillValid(subscriber_.subscriberId, token_hash_);
}

template <class Stream>
void SubscriberConnection<Stream>::CloseForPolicyViolation() {
  if (ended_ || closing_for_policy_) return;
  closing_for_policy_ = true;
  wake_.cancel();
  // A client that does not take the close frame is not waited for long.
  auto deadline = std::make_shared<asio::steady_timer>(ws_.get_executor());
  deadline->expires_after(limits_.ack_timeout);
  deadline->async_wait([self = this->shared_from_this()](boost::system::error_code error) {
    if (!error) self->End();
  });
  ws_.async_close(websocket::close_code::policy_error,
                  [self = this->shared_from_this(), deadline](boost::system::error_code) {
                    deadline->cancel();
                    self->End();
                  });
}

template <class Stream>
void SubscriberConnection<Stream>::ReportExpired() {
  if (expired_ == 0) return;
  LogExpired(subscriber_.subscriberId, expired_);
  expired_ = 0;
}

template <class Stream>
void SubscriberConnection<Stream>::Close() { End(); }

template <class Stream>
void SubscriberConnection<Stream>::End() {
  if (ended_) return;
  ended_ = true;
  wake_.cancel();
  ack_watch_.cancel();
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template class SubscriberConnection<PlainStream>;
template class SubscriberConnection<TlsStream>;

}  // namespace zentiq
