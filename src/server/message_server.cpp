#include "server/message_server.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <exception>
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
#include "server/confirm_batcher.h"
#include "server/http_session.h"
#include "server/server_metrics.h"
#include "server/subscriber_connection.h"

namespace zentiq {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Lets the process hold as many connections as the system allows it.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

// Notices a vanished peer within about two minutes instead of hours.
void EnableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 60, interval = 10, count = 6;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// System error numbers are compared directly: these checks run when the
// process may have no descriptor left, and need nothing from it.
bool IsSystemError(const boost::system::error_code& error, std::initializer_list<int> numbers) {
  if (error.category() != boost::system::system_category()) return false;
  return std::find(numbers.begin(), numbers.end(), error.value()) != numbers.end();
}

bool OutOfDescriptors(const boost::system::error_code& error) {
  return IsSystemError(error, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

bool ConnectionError(const boost::system::error_code& error) {
  return IsSystemError(error, {ECONNABORTED, ECONNRESET, EPROTO});
}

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
  void SetSecurity(SubscriberSecurity security) {
    security_ = std::move(security);
    if (security_.tokens) ServerCounters();  // the failure counter shows from the start
  }

 private:
  Status Listen(uint64_t port);
  asio::awaitable<void> AcceptLoop();
  // Accepts one pending connection with the spare descriptor and closes it
  // at once: the client is refused instead of waiting in the backlog.
  void RefusePendingConnection();
  RequestOutcome ServeHTTP(const HttpRequest& request) const;
  // The 401 of a request without the token of its subscriber; std::nullopt
  // when the request may be upgraded (its token's hash in `hash`).
  std::optional<HttpResponse> CheckToken(const HttpRequest& request, const std::string& subscriberId,
                                         SubscriberTokens::Hash& hash) const;
  // Starts the HTTP session of an accepted connection.
  template <class Stream>
  void StartSession(Stream stream);
  HttpResponse MetricsReply(const HttpRequest& request) const;
  HttpResponse HealthReply(const HttpRequest& request) const;
  void StartSubscriber(tcp::socket socket, HttpRequest request, UpgradeToSubscriber upgrade, std::string early);
  // A TLS stream whose socket belongs to the delivery loop already.
  void StartSubscriber(TlsStream stream, HttpRequest request, UpgradeToSubscriber upgrade, std::string early);
  template <class Stream>
  void RunSubscriber(Stream stream, HttpRequest request, UpgradeToSubscriber upgrade, std::string early);
  // Serves: the delivery loop on a thread of its own, the accepting loop
  // on this one; returns once both have ended and every confirm is written.
  void Serve();
  void StopServing();
  void SetPhase(Phase phase);

  // Accepting, opening requests and monitoring run on one event loop, the
  // subscriber connections on another, so that a fan-out to thousands of
  // subscribers does not hold up /healthz or new connections. The store
  // writes of confirms run on a third thread.
  asio::io_context io_{1};
  asio::io_context delivery_io_{1};
  asio::thread_pool store_worker_{1};
  // Subscriptions and their ends, which may wait on a cluster.
  asio::thread_pool queue_worker_{4};
  tcp::acceptor acceptor_{io_};
  ConnectionRegistry connections_;  // on io_
  ConnectionRegistry subscribers_;  // on delivery_io_
  std::optional<WaitingConnections> waiting_;  // on io_
  std::optional<ConfirmBatcher> confirms_;     // on delivery_io_
  bool delivery_stopping_ = false;             // on delivery_io_
  RequestHandler handler_ = [this](const HttpRequest& request) { return ServeHTTP(request); };
  HttpSession<PlainStream>::Upgrader upgrader_ = [this](tcp::socket socket, HttpRequest request,
                                                        UpgradeToSubscriber upgrade, std::string early) {
    StartSubscriber(std::move(socket), std::move(request), std::move(upgrade), std::move(early));
  };
  HttpSession<TlsStream>::Upgrader tls_upgrader_ = [this](TlsStream stream, HttpRequest request,
                                                          UpgradeToSubscriber upgrade, std::string early) {
    StartSubscriber(std::move(stream), std::move(request), std::move(upgrade), std::move(early));
  };
  SubscriberSecurity security_;
  ConnectionLimits limits_;
  int spare_descriptor_ = -1;
  std::optional<Error> serve_error_;  // why the listener stopped, when it failed
  bool stopping_ = false;             // on the loop thread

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
  if (phase_ == Phase::kServing) asio::post(io_, [this] { StopServing(); });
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
  RaiseOpenFileLimit();
  spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Status served = Listen(port);
  if (served) {
    bool shut_down_already = false;
    {
      std::lock_guard lock(phase_mutex_);
      shut_down_already = shutdown_requested_;
      phase_ = Phase::kServing;
      phase_changed_.notify_all();
    }
    if (shut_down_already) asio::post(io_, [this] { StopServing(); });
    Serve();
    served = serve_error_ ? Status(Fail(*serve_error_)) : Status(Fail("message server shut down"));
  }
  if (spare_descriptor_ >= 0) ::close(spare_descriptor_);
  (void)queue_->Close();
  SetPhase(Phase::kEnded);
  return served;
}

void MessageServer::Impl::Serve() {
  waiting_.emplace(limits_.max_waiting_openings);
  confirms_.emplace(delivery_io_, store_worker_, *queue_);
  auto delivery_work = asio::make_work_guard(delivery_io_);
  std::thread delivery([this] { delivery_io_.run(); });
  asio::co_spawn(io_, AcceptLoop(), [this](std::exception_ptr error) {
    if (!error) return;
    LogUnexpectedEnd(error);
    serve_error_ = Error("the listener ended unexpectedly");
    StopServing();
  });
  io_.run();
  // StopServing() has closed the subscriber connections as well.
  delivery_work.reset();
  delivery.join();
  store_worker_.join();  // the last confirms, before the queue closes
  queue_worker_.join();
}

Status MessageServer::Impl::Listen(uint64_t port) {
  if (port > 65535) return Failf("listen tcp: address {}: invalid port", port);
  const auto port16 = static_cast<uint16_t>(port);
  boost::system::error_code error;
  // Both address families on one socket where the system has IPv6.
  acceptor_.open(tcp::v6(), error);
  if (!error) {
    acceptor_.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(tcp::endpoint(tcp::v6(), port16), error);
    if (error && error != asio::error::address_in_use) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
  }
  if (!acceptor_.is_open()) {
    error.clear();
    acceptor_.open(tcp::v4(), error);
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(tcp::endpoint(tcp::v4(), port16), error);
  }
  if (error) return Failf("listen tcp :{}: bind: {}", port, error.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Failf("listen tcp :{}: listen: {}", port, error.message());
  bound_port_.store(acceptor_.local_endpoint().port());
  return {};
}

asio::awaitable<void> MessageServer::Impl::AcceptLoop() {
  asio::steady_timer backoff(io_);
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    // A TLS connection's socket belongs to the delivery loop from the start:
    // the TLS state cannot move between loops as a plain descriptor can.
    // (No co_await inside a conditional expression: GCC mishandles its temporaries.)
    std::tuple<boost::system::error_code, tcp::socket> accepted{boost::system::error_code(), tcp::socket(io_)};
    if (security_.tls) {
      accepted = co_await acceptor_.async_accept(asio::any_io_executor(delivery_io_.get_executor()), kAwaitTuple);
    } else {
      accepted = co_await acceptor_.async_accept(kAwaitTuple);
    }
    auto& [error, socket] = accepted;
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
    EnableKeepAlive(socket);
    if (security_.tls) {
      StartSession(TlsStream(std::move(socket), *security_.tls));
    } else {
      StartSession(std::move(socket));
    }
  }
}

template <class Stream>
void MessageServer::Impl::StartSession(Stream stream) {
  const auto& upgrader = [this]() -> const auto& {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return tls_upgrader_;
    } else {
      return upgrader_;
    }
  }();
  auto session = std::make_shared<HttpSession<Stream>>(std::move(stream), io_.get_executor(), handler_, upgrader,
                                                       *waiting_, limits_.opening_timeout);
  session->Register(connections_);
  asio::co_spawn(io_, session->Run(), LogUnexpectedEnd);
}

void MessageServer::Impl::RefusePendingConnection() {
  if (spare_descriptor_ < 0) return;
  ::close(spare_descriptor_);
  const int accepted = ::accept(acceptor_.native_handle(), nullptr, nullptr);
  if (accepted >= 0) ::close(accepted);
  spare_descriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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
    if (!refusal->reason.empty()) Logf("websocket upgrade error: {}", refusal->reason);
    return TextReply(request, refusal->status, refusal->text, refusal->names_websocket_version);
  }
  if (std::optional<std::string> reason = CheckLibraryLimits(request)) {
    Logf("websocket upgrade error: {}", *reason);
    return TextReply(request, 500, "Websocket connection failed");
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
  Logf("websocket upgrade error: unauthorized subscriber {}", ClientText(subscriberId));
  HttpResponse reply = TextReply(request, 401, "unauthorized");
  reply.set(boost::beast::http::field::www_authenticate, "Bearer");
  return reply;
}

void MessageServer::Impl::StartSubscriber(tcp::socket socket, HttpRequest request, UpgradeToSubscriber upgrade,
                                          std::string early) {
  // The socket moves to the delivery loop as its descriptor.
  boost::system::error_code error;
  const tcp protocol = socket.local_endpoint(error).protocol();
  if (error) return;  // the client is gone; the socket closes with it
  const tcp::socket::native_handle_type fd = socket.release(error);
  if (error) return;
  asio::post(delivery_io_, [this, protocol, fd, request = std::move(request), upgrade = std::move(upgrade),
                            early = std::move(early)]() mutable {
    tcp::socket moved(delivery_io_);
    boost::system::error_code assign_error;
    moved.assign(protocol, fd, assign_error);
    if (assign_error) {
      ::close(fd);
      return;
    }
    RunSubscriber(std::move(moved), std::move(request), std::move(upgrade), std::move(early));
  });
}

void MessageServer::Impl::StartSubscriber(TlsStream stream, HttpRequest request, UpgradeToSubscriber upgrade,
                                          std::string early) {
  // No operation of the stream is pending: it moves to its loop whole.
  auto moved = std::make_shared<TlsStream>(std::move(stream));
  asio::post(delivery_io_, [this, moved, request = std::move(request), upgrade = std::move(upgrade),
                            early = std::move(early)]() mutable {
    RunSubscriber(std::move(*moved), std::move(request), std::move(upgrade), std::move(early));
  });
}

template <class Stream>
void MessageServer::Impl::RunSubscriber(Stream stream, HttpRequest request, UpgradeToSubscriber upgrade,
                                        std::string early) {
  const SubscriberTokens::Hash token_hash = upgrade.token_hash;
  auto connection = std::make_shared<SubscriberConnection<Stream>>(
      std::move(stream), *queue_, *confirms_, queue_worker_, limits_, std::move(upgrade), security_.tokens.get(),
      token_hash);
  connection->Register(subscribers_);
  if (delivery_stopping_) connection->Close();
  asio::co_spawn(delivery_io_, connection->Run(std::move(request), std::move(early)), LogUnexpectedEnd);
}

void MessageServer::Impl::StopServing() {
  if (stopping_) return;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  connections_.CloseAll();
  asio::post(delivery_io_, [this] {
    delivery_stopping_ = true;
    subscribers_.CloseAll();
  });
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

}  // namespace zentiq
