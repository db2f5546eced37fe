#include "server/message_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/health.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/safe_text.h"
#include "server/handshake_budget.h"
#include "server/http_session.h"
#include "server/server_metrics.h"
#include "server/opening_refusals.h"
#include "server/server_loops.h"
#include "server/socket_system.h"
#include "server/subscriber_connection.h"
#include "server/waiting_connections.h"

namespace zentiq {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// After each accept that waited, up to this many more connections are
// taken from the backlog at once: a flood of new connections must not fill
// the backlog, where a newcomer's connection would wait for the others
// (its SYN dropped) before any check could count the flood's.
constexpr int kAcceptBatch = 256;
// Threads for the queue's calls that may wait on a cluster; subscriptions
// take at most this many at once, each call for many connections.
constexpr size_t kQueueWorkers = 4;

// How often the numbers of refusal lines left out are written.
constexpr auto kRefusalFlushPeriod = std::chrono::seconds(1);

using socket_system::ConnectionError;
using socket_system::EnableKeepAlive;
using socket_system::OutOfDescriptors;

}  // namespace

class MessageServer::Impl {
 public:
  enum class Phase { kIdle, kStarting, kServing, kEnded };

  Status Start(uint64_t port, MessageQueue& queue, Duration serverInterval);
  bool opened_queue() const { return opened_queue_.load(std::memory_order_acquire); }
  uint16_t port() const { return bound_port_.load(); }
  bool WaitUntilServing();
  void Shutdown();
  void WaitUntilEnded();
  void SetConnectionLimits(const ConnectionLimits& limits) { limits_ = limits; }
  void SetThreads(size_t threads) { threads_ = threads; }
  void SetSecurity(SubscriberSecurity security) {
    security_ = std::move(security);
    if (security_.tokens) ServerCounters();  // the failure counter shows from the start
  }

 private:
  Status Listen(uint64_t port);
  asio::awaitable<void> AcceptLoop();
  // Writes the numbers of refusal lines left out, until the server stops.
  asio::awaitable<void> FlushRefusals();
  // Accepts one pending connection with the spare descriptor and closes it
  // at once: the client is refused instead of waiting in the backlog.
  void RefusePendingConnection();
  RequestOutcome ServeHTTP(const HttpRequest& request) const;
  // The 401 of a request without the token of its subscriber; std::nullopt
  // when the request may be upgraded (its token's hash in `hash`).
  std::optional<HttpResponse> CheckToken(const HttpRequest& request, const std::string& subscriberId,
                                         SubscriberTokens::Hash& hash) const;
  // Starts the session of a connection accepted on `loop`.
  void Admit(ServerLoop& loop, tcp::socket socket);
  // Starts the HTTP session of a connection accepted from `source` on
  // `loop`, which the stream's socket belongs to.
  template <class Stream>
  void StartSession(ServerLoop& loop, Stream stream, const asio::ip::address& source);
  // The loop that runs on `context`.
  ServerLoop& LoopOf(asio::execution_context& context);
  asio::io_context& accept_io() { return accept_io_; }
  HttpResponse MetricsReply(const HttpRequest& request) const;
  HttpResponse HealthReply(const HttpRequest& request) const;
  // Makes the upgraded stream a subscriber connection on its loop; called
  // there.
  template <class Stream>
  void RunSubscriber(Stream stream, HttpRequest request, UpgradeToSubscriber upgrade, std::string early);
  // Serves: the acceptor on this thread, the loops on threads of their
  // own; returns once all have ended and every confirm is written.
  void Serve();
  void StopServing();
  void SetPhase(Phase phase);

  // The store writes of confirms run on a thread of their own.
  asio::thread_pool store_worker_{1};
  // Subscriptions and their ends, which may wait on a cluster.
  asio::thread_pool queue_worker_{kQueueWorkers};
  // The subscriptions of every loop, gathered into calls on queue_worker_;
  // made by Start().
  std::optional<SubscribeBatcher> subscriptions_;
  // Shared by every loop; made by Start(). The waiting connections and
  // the refusals outlive the loops, whose leftover sessions use them when
  // they are destroyed.
  std::optional<WaitingConnections> waiting_;
  mutable std::optional<OpeningRefusals> refusals_;  // counted from the const request handler
  std::optional<HandshakeBudget> handshakes_;
  std::optional<ServerLoops> loops_;
  // Accepting has a thread of its own, which hands each connection to a
  // loop: however busy the loops are with handshakes and fan-outs, the
  // listen backlog keeps moving, and a connection waits in it for the
  // accepts before it only.
  asio::io_context accept_io_{1};
  std::optional<tcp::acceptor> acceptor_;                   // on accept_io_
  std::optional<asio::steady_timer> refusal_flush_timer_;  // on accept_io_
  size_t threads_ = 0;
  RequestHandler handler_ = [this](const HttpRequest& request) { return ServeHTTP(request); };
  HttpSession<PlainStream>::Upgrader upgrader_ = [this](tcp::socket socket, HttpRequest request,
                                                        UpgradeToSubscriber upgrade, std::string early) {
    RunSubscriber(std::move(socket), std::move(request), std::move(upgrade), std::move(early));
  };
  HttpSession<TlsStream>::Upgrader tls_upgrader_ = [this](TlsStream stream, HttpRequest request,
                                                          UpgradeToSubscriber upgrade, std::string early) {
    RunSubscriber(std::move(stream), std::move(request), std::move(upgrade), std::move(early));
  };
  SubscriberSecurity security_;
  ConnectionLimits limits_;
  std::optional<socket_system::SpareDescriptor> spare_descriptor_;
  std::optional<Error> serve_error_;  // why the listener stopped, when it failed
  bool stopping_ = false;             // on accept_io_

  MessageQueue* queue_ = nullptr;  // the caller's, from Start() on
  std::atomic<bool> opened_queue_{false};
  std::atomic<uint16_t> bound_port_{0};

  std::mutex phase_mutex_;
  std::condition_variable phase_changed_;
  Phase phase_ = Phase::kIdle;
  bool shutdown_requested_ = false;
};

void MessageServer::Impl::SetPhase(Phase phase) {
  std::lock_guard lock(phase_mutex_);
  phase_ = phase;
  phase_changed_.notify_all();
}

bool MessageServer::Impl::WaitUntilServing() {
  std::unique_lock lock(phase_mutex_);
  phase_changed_.wait(lock, [this] { return phase_ == Phase::kServing || phase_ == Phase::kEnded; });
  return phase_ == Phase::kServing;
}

void MessageServer::Impl::WaitUntilEnded() {
  std::unique_lock lock(phase_mutex_);
  phase_changed_.wait(lock, [this] { return phase_ == Phase::kIdle || phase_ == Phase::kEnded; });
}

void MessageServer::Impl::Shutdown() {
  std::lock_guard lock(phase_mutex_);
  shutdown_requested_ = true;
  if (phase_ == Phase::kServing) asio::post(accept_io(), [this] { StopServing(); });
}

Status MessageServer::Impl::Start(uint64_t port, MessageQueue& queue, Duration serverInterval) {
  {
    std::lock_guard lock(phase_mutex_);
    if (phase_ != Phase::kIdle) return Fail("message server was already started");
    phase_ = Phase::kStarting;
  }
  if (Status opened = queue.Open(); !opened) {
    SetPhase(Phase::kEnded);
    return opened;
  }
  queue_ = &queue;
  opened_queue_.store(true, std::memory_order_release);
  limits_.server_interval = serverInterval;

  Logf("Opening MessageServer on 0.0.0.0:{}\n", port);
  socket_system::RaiseOpenFileLimit();
  spare_descriptor_.emplace();
  waiting_.emplace(limits_.max_waiting_openings, limits_.max_waiting_per_source,
                   [this] { refusals_->Refuse(kRefusedCrowdedOut); });
  refusals_.emplace(limits_.refusal_log_lines, limits_.refusal_log_window);
  handshakes_.emplace(limits_.handshake_burst_per_source, limits_.handshakes_per_source_per_second);
  loops_.emplace(ServerThreadCount(threads_), store_worker_, *queue_);
  subscriptions_.emplace(queue_worker_, *queue_, kQueueWorkers);
  acceptor_.emplace(accept_io());
  Status served = Listen(port);
  if (served) {
    bool shut_down_already = false;
    {
      std::lock_guard lock(phase_mutex_);
      shut_down_already = shutdown_requested_;
      phase_ = Phase::kServing;
      phase_changed_.notify_all();
    }
    if (shut_down_already) asio::post(accept_io(), [this] { StopServing(); });
    Serve();
    served = serve_error_ ? Status(Fail(*serve_error_)) : Status(Fail("message server shut down"));
  }
  spare_descriptor_.reset();
  (void)queue_->Close();
  SetPhase(Phase::kEnded);
  return served;
}

void MessageServer::Impl::Serve() {
  loops_->Start();
  asio::co_spawn(accept_io(), AcceptLoop(), [this](std::exception_ptr error) {
    if (!error) return;
    LogUnexpectedEnd(error);
    serve_error_ = Error("the listener ended unexpectedly");
    StopServing();
  });
  refusal_flush_timer_.emplace(accept_io());
  asio::co_spawn(accept_io(), FlushRefusals(), LogUnexpectedEnd);
  accept_io().run();
  // StopServing() has asked every loop to close its connections.
  loops_->Join();
  store_worker_.join();  // the last confirms, before the queue closes
  queue_worker_.join();
  refusals_->Flush();
}

asio::awaitable<void> MessageServer::Impl::FlushRefusals() {
  while (!stopping_) {
    refusal_flush_timer_->expires_after(kRefusalFlushPeriod);
    co_await refusal_flush_timer_->async_wait(kAwaitTuple);
    refusals_->Flush();
  }
}

Status MessageServer::Impl::Listen(uint64_t port) {
  if (port > 65535) return Failf("listen tcp: address {}: invalid port", port);
  const auto port16 = static_cast<uint16_t>(port);
  boost::system::error_code error;
  // Both address families on one socket where the system has IPv6.
  tcp::acceptor& acceptor = *acceptor_;
  acceptor.open(tcp::v6(), error);
  if (!error) {
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) socket_system::PrepareListener(acceptor, error);
    if (!error) acceptor.bind(tcp::endpoint(tcp::v6(), port16), error);
    if (error && error != asio::error::address_in_use) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  }
  if (!acceptor.is_open()) {
    error.clear();
    acceptor.open(tcp::v4(), error);
    if (!error) socket_system::PrepareListener(acceptor, error);
    if (!error) acceptor.bind(tcp::endpoint(tcp::v4(), port16), error);
  }
  if (error) return Failf("listen tcp :{}: bind: {}", port, error.message());
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Failf("listen tcp :{}: listen: {}", port, error.message());
  acceptor.non_blocking(true, error);  // AcceptLoop() drains the backlog without waiting
  if (error) return Failf("listen tcp :{}: {}", port, error.message());
  bound_port_.store(acceptor.local_endpoint().port());
  return {};
}

asio::awaitable<void> MessageServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(accept_io());
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    // The socket belongs to its connection's loop from the start: the TLS
    // state, and every step of the connection, stay there.
    ServerLoop& loop = loops_->Next();
    auto [error, socket] =
        co_await acceptor_->async_accept(asio::any_io_executor(loop.io().get_executor()), kAwaitTuple);
    if (stopping_) co_return;
    if (error) {
      if (ConnectionError(error)) continue;
      if (!OutOfDescriptors(error)) {
        serve_error_ = Error(fmt::format("accept tcp :{}: {}", bound_port_.load(), error.message()));
        StopServing();
        co_return;
      }
      Logf("http: Accept error: {}; connection refused", error.message());
      RefusePendingConnection();
      // Give connections a moment to end before trying again.
      backoff.expires_after(pause);
      co_await backoff.async_wait(kAwaitTuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    Admit(loop, std::move(socket));
    // Errors of these accepts come again to the one that waits.
    for (int more = 0; more < kAcceptBatch; ++more) {
      ServerLoop& next = loops_->Next();
      tcp::socket waiting(next.io());
      boost::system::error_code accept_error;
      acceptor_->accept(waiting, accept_error);
      if (accept_error) break;
      Admit(next, std::move(waiting));
    }
  }
}

void MessageServer::Impl::Admit(ServerLoop& loop, tcp::socket socket) {
  boost::system::error_code peer_error;
  const asio::ip::address source = socket.remote_endpoint(peer_error).address();
  if (peer_error) return;  // the client is gone; the socket closes with it
  EnableKeepAlive(socket);
  // Every write is a whole reply or frame, never a piece to be merged with
  // the next: over TLS a reply's header and body, and a frame's header and
  // payload, go out as separate records, and with Nagle's rule the second
  // would wait for the peer's delayed acknowledgement of the first (40 ms).
  boost::system::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);  // a socket that cannot is merely slower
  if (security_.tls) {
    StartSession(loop, TlsStream(std::move(socket), *security_.tls), source);
  } else {
    StartSession(loop, std::move(socket), source);
  }
}

template <class Stream>
void MessageServer::Impl::StartSession(ServerLoop& loop, Stream stream, const asio::ip::address& source) {
  const auto& upgrader = [this]() -> const auto& {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return tls_upgrader_;
    } else {
      return upgrader_;
    }
  }();
  auto session = std::make_shared<HttpSession<Stream>>(std::move(stream), loop.io().get_executor(), handler_,
                                                       upgrader, *waiting_, *refusals_, *handshakes_,
                                                       limits_.opening_timeout);
  // Counted before its loop gets to it: a flood of connections from one
  // source closes that source's oldest, however busy the loops are.
  session->Admit(source, [&loop](std::function<void()> step) { loop.Deliver(std::move(step)); });
  loop.Deliver([&loop, session = std::move(session)] {
    session->Register(loop.connections());
    if (loop.stopping()) session->Close();
    asio::co_spawn(loop.io(), session->Run(), LogUnexpectedEnd);
  });
}

ServerLoop& MessageServer::Impl::LoopOf(asio::execution_context& context) {
  for (size_t i = 0; i < loops_->size(); ++i) {
    if (&loops_->loop(i).io() == &context) return loops_->loop(i);
  }
  std::abort();  // every connection's socket belongs to one of the loops
}

void MessageServer::Impl::RefusePendingConnection() {
  if (spare_descriptor_) spare_descriptor_->RefuseOne(*acceptor_);
}

HttpResponse MessageServer::Impl::MetricsReply(const HttpRequest& request) const {
  // The queue belongs to this server, so its gauge is read here and now.
  metrics::Registry server;
  server.AddGauge("zentiq_subscriber_queue_keys",
                  "Keys waiting in subscriber queues, leased ones included (with --queueurl: the messages in the "
                  "cluster's stream, read every few seconds).")
      .With({})
      .Set(static_cast<double>(queue_->WaitingKeys()));
  std::string text = metrics::Default().Render() + server.Render();
  HttpResponse response(boost::beast::http::status::ok, request.version() == 10 ? 10 : 11);
  response.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body() = std::move(text);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

HttpResponse MessageServer::Impl::HealthReply(const HttpRequest& request) const {
  std::vector<std::string> problems = ProcessHealth().Problems();
  if (!queue_->is_open()) {
    problems.insert(problems.begin(), "queue: not open");
  } else if (std::optional<std::string> problem = queue_->Problem()) {
    problems.insert(problems.begin(), "queue: " + *problem);
  }
  const std::optional<std::string> role = ProcessHealth().Role();
  std::string text = problems.empty() ? "ok" : "";
  for (const std::string& problem : problems) text += (text.empty() ? "" : "\n") + problem;
  if (role) text += "\nrole: " + *role;
  return TextReply(request, problems.empty() ? 200 : 503, text);
}

RequestOutcome MessageServer::Impl::ServeHTTP(const HttpRequest& request) const {
  // Monitoring shares the port; an opening request to these paths is
  // still an opening request.
  if (!AsksForWebSocket(request)) {
    const std::string_view path = TargetPath(request.target());
    if (path == "/metrics") return MetricsReply(request);
    if (path == "/healthz") return HealthReply(request);
  }
  if (std::optional<Refusal> refusal = CheckOpeningRequest(request)) {
    refusals_->Refuse(refusal->kind, refusal->reason);
    return TextReply(request, refusal->status, refusal->text, refusal->names_websocket_version);
  }
  UpgradeToSubscriber upgrade{*FirstQueryValue(request.target(), "subscriberId"),
                              ParseMessageTypes(FirstQueryValue(request.target(), "messageTypes").value_or("")),
                              AsksForAcknowledgements(request)};
  if (std::optional<HttpResponse> refused = CheckToken(request, upgrade.subscriberId, upgrade.token_hash)) {
    return std::move(*refused);
  }
  return upgrade;
}

std::optional<HttpResponse> MessageServer::Impl::CheckToken(const HttpRequest& request,
                                                            const std::string& subscriberId,
                                                            SubscriberTokens::Hash& hash) const {
  if (!security_.tokens) return std::nullopt;
  const auto authorization = request.find(boost::beast::http::field::authorization);
  const std::optional<std::string_view> token =
      authorization == request.end() ? std::nullopt : SubscriberTokens::BearerToken(authorization->value());
  if (std::optional<SubscriberTokens::Hash> matched = security_.tokens->Authenticate(subscriberId, token)) {
    hash = *matched;
    return std::nullopt;
  }
  ServerCounters().auth_failures.Add();
  refusals_->Refuse(kRefusedUnauthorized, fmt::format("unauthorized subscriber {}", ClientText(subscriberId)));
  HttpResponse reply = TextReply(request, 401, "unauthorized");
  reply.set(boost::beast::http::field::www_authenticate, "Bearer");
  return reply;
}

template <class Stream>
void MessageServer::Impl::RunSubscriber(Stream stream, HttpRequest request, UpgradeToSubscriber upgrade,
                                        std::string early) {
  ServerLoop& loop = LoopOf(stream.get_executor().context());
  const SubscriberTokens::Hash token_hash = upgrade.token_hash;
  auto connection = std::make_shared<SubscriberConnection<Stream>>(
      std::move(stream), *queue_, loop.confirms(), *subscriptions_, loop.wakes(), queue_worker_, limits_,
      std::move(upgrade), security_.tokens.get(), token_hash, &*refusals_);
  connection->Register(loop.connections());
  if (loop.stopping()) connection->Close();
  asio::co_spawn(loop.io(), connection->Run(std::move(request), std::move(early)), LogUnexpectedEnd);
}

void MessageServer::Impl::StopServing() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  refusal_flush_timer_->cancel();
  loops_->CloseAll();
}

MessageServer::MessageServer() : impl_(std::make_unique<Impl>()) {}

MessageServer::~MessageServer() {
  impl_->Shutdown();
  impl_->WaitUntilEnded();
}

Status MessageServer::Start(uint64_t port, MessageQueue& queue, Duration serverInterval) {
  return impl_->Start(port, queue, serverInterval);
}

bool MessageServer::opened_queue() const { return impl_->opened_queue(); }
uint16_t MessageServer::port() const { return impl_->port(); }
bool MessageServer::WaitUntilServing() { return impl_->WaitUntilServing(); }
void MessageServer::Shutdown() { impl_->Shutdown(); }
void MessageServer::SetConnectionLimits(const ConnectionLimits& limits) { impl_->SetConnectionLimits(limits); }
void MessageServer::SetSecurity(SubscriberSecurity security) { impl_->SetSecurity(std::move(security)); }
void MessageServer::SetThreads(size_t threads) { impl_->SetThreads(threads); }

}  // namespace zentiq
