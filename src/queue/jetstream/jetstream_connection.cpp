// The connection to the cluster: opening, closing, the layout on it, the
// health it shows, and the keeper of held messages.
#include "queue/jetstream/jetstream_queue.h"

#include <utility>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

JetStreamQueue::JetStreamQueue(JetStreamSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock != nullptr ? settings_.clock : &SystemClock()) {}

JetStreamQueue::~JetStreamQueue() {
  if (is_open()) (void)Close();
}

namespace {

// The credentials and TLS settings of `settings` on `options`.
natsStatus ApplyAccess(natsOptions* options, const JetStreamSettings& settings) {
  natsStatus status = NATS_OK;
  const ClusterCredentials& credentials = settings.credentials;
  switch (credentials.kind) {
    case ClusterCredentials::Kind::kNone:
      break;
    case ClusterCredentials::Kind::kCredentialsFile:
      status = natsOptions_SetUserCredentialsFromFiles(options, credentials.credentials_file.c_str(), nullptr);
      break;
    case ClusterCredentials::Kind::kUserAndPassword:
      status = natsOptions_SetUserInfo(options, credentials.user.c_str(), credentials.password.c_str());
      break;
    case ClusterCredentials::Kind::kToken:
      status = natsOptions_SetToken(options, credentials.token.c_str());
      break;
  }
  const ClusterTls& tls = settings.tls;
  if (status != NATS_OK || !tls.required) return status;
  status = natsOptions_SetSecure(options, true);
  if (status == NATS_OK && !tls.ca_pem.empty()) status = natsOptions_SetCATrustedCertificates(options, tls.ca_pem.c_str());
  if (status == NATS_OK && !tls.certificate_pem.empty()) {
    status = natsOptions_SetCertificatesChain(options, tls.certificate_pem.c_str(), tls.key_pem.c_str());
  }
  return status;
}

}  // namespace

bool JetStreamQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return is_open_;
}

Status JetStreamQueue::Open() {
  {
    std::lock_guard lock(mutex_);
    if (is_open_) return Fail("queue is already open");
  }
  auto connection = std::make_unique<Connection>();
  connection->wait_ms = std::max<int64_t>(1, settings_.request_timeout / kMillisecond);
  std::vector<const char*> servers;
  for (const std::string& server : settings_.servers) servers.push_back(server.c_str());
  // Every subscription shares a few delivery threads instead of one thread
  // each: thousands of idle subscribers cost no thread.
  natsStatus status = nats_SetMessageDeliveryPoolSize(4);
  if (status == NATS_OK) status = natsOptions_Create(&connection->options);
  natsOptions* options = connection->options;
  if (status == NATS_OK) status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetName(options, "zentiq");
  if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 500);
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, connection->wait_ms);
  // A server that vanished without closing the connection is noticed
  // within about 10 s.
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 5000);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, 2);
  if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 64 * 1024 * 1024);
  if (status == NATS_OK) status = ApplyAccess(options, settings_);
  if (status != NATS_OK) return Failf("error connecting to the cluster: {}", StatusText(status));
  // A probe without retries first: a node that refuses the credentials or
  // fails the TLS handshake is an error at once, while a cluster that
  // cannot be reached is tried again in the background below.
  {
    natsConnection* probe = nullptr;
    const natsStatus probed = natsConnection_Connect(&probe, options);
    const std::string why = probed == NATS_OK ? std::string() : StatusText(probed);
    if (probe != nullptr) natsConnection_Destroy(probe);
    if (probed != NATS_OK && probed != NATS_NO_SERVER) return Failf("error connecting to the cluster: {}", why);
  }
  // Start even when no server answers yet: the connection keeps trying in
  // the background (with a connected handler, the connect does not wait).
  natsConnectionHandler on_connected = [](natsConnection*, void*) { Logf("queue: connected to the cluster"); };
  natsConnectionHandler on_disconnected = [](natsConnection* nc, void* closure) {
    // Closing the queue disconnects as well, which is no news.
    if (static_cast<ConnectionEvents*>(closure)->closing) return;
    const char* last = nullptr;
    if (natsConnection_GetLastError(nc, &last) != NATS_OK && last != nullptr && *last != '\0') {
      Logf("queue: disconnected from the cluster ({}); reconnecting", ClientText(last));
    } else {
      Logf("queue: disconnected from the cluster; reconnecting");
    }
  };
  natsConnectionHandler on_closed = [](natsConnection*, void* closure) {
    delete static_cast<ConnectionEvents*>(closure);
  };
  natsConnectionHandler on_reconnected = [](natsConnection*, void*) { Logf("queue: reconnected to the cluster"); };
  if (status == NATS_OK) status = natsOptions_SetRetryOnFailedConnect(options, true, on_connected, nullptr);
  if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, on_disconnected, connection->events);
  if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, connection->events);
  if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, nullptr);
  if (status != NATS_OK) return Failf("error connecting to the cluster: {}", StatusText(status));
  status = natsConnection_Connect(&connection->connection, options);
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    return Failf("error connecting to the cluster: {}", StatusText(status));
  }
  jsOptions js_options = connection->RequestOptions();
  status = natsConnection_JetStream(&connection->jetstream, connection->connection, &js_options);
  if (status != NATS_OK) return Failf("error connecting to the cluster: {}", StatusText(status));
  connection_ = std::move(connection);
  {
    std::lock_guard lock(mutex_);
    is_open_ = true;
    layout_ready_ = false;
  }
  if (Status layout = EnsureLayout(); !layout) {
    if (!layout.error().Is(ErrorCode::kUnavailable)) {
      (void)Close();
      return layout;
    }
    Logf("queue: the cluster is not reachable yet ({}); trying again before each publish and subscription",
         layout.error().message());
  }
  {
    std::lock_guard lock(keeper_mutex_);
    keeper_stop_ = false;
  }
  keeper_ = std::thread([this] { KeepHeldMessages(); });
  return {};
}

Status JetStreamQueue::Close() {
  std::map<std::string, std::shared_ptr<Feed>, std::less<>> feeds;
  {
    std::lock_guard lock(mutex_);
    if (!is_open_) return Fail("queue was not opened yet");
    is_open_ = false;
    feeds.swap(feeds_);
  }
  {
    std::lock_guard lock(keeper_mutex_);
    keeper_stop_ = true;
  }
  keeper_wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  for (auto& [id, feed] : feeds) StopFeed(feed);
  {
    // The library reports each subscription's end once its last message
    // callback returned; the targets they use must outlive them.
    std::unique_lock lock(mutex_);
    subscriptions_ended_.wait_for(lock, std::chrono::seconds(5), [this] { return live_subscriptions_ == 0; });
  }
  connection_.reset();
  return {};
}

Error JetStreamQueue::Passing(int status, std::string message) {
  if (NotAnswered(static_cast<natsStatus>(status))) NoteAnswered(false);
  return Error(ErrorCode::kUnavailable, std::move(message));
}

void JetStreamQueue::NoteAnswered(bool answered) { unanswered_.store(!answered); }

void JetStreamQueue::SawSequence(uint64_t sequence) {
  uint64_t seen = last_sequence_.load();
  while (seen < sequence && !last_sequence_.compare_exchange_weak(seen, sequence)) {
  }
}

std::optional<std::string> JetStreamQueue::Problem() const {
  std::lock_guard lock(mutex_);
  if (!is_open_ || connection_ == nullptr) return std::nullopt;
  if (natsConnection_Status(connection_->connection) != NATS_CONN_STATUS_CONNECTED || unanswered_.load()) {
    return "cluster unreachable";
  }
  return std::nullopt;
}

Status JetStreamQueue::EnsureLayout() {
  std::lock_guard layout_lock(layout_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (layout_ready_) return {};
  }
  if (Status stream = EnsureStream(); !stream) return stream;
  if (Status bucket = EnsureBucket(); !bucket) return bucket;
  std::lock_guard lock(mutex_);
  layout_ready_ = true;
  return {};
}

uint64_t JetStreamQueue::WaitingKeys() const { return stream_messages_.load(); }

void JetStreamQueue::KeepHeldMessages() {
  std::unique_lock keeper_lock(keeper_mutex_);
  const auto period = std::chrono::nanoseconds(settings_.ack_wait / 3);
  while (!keeper_wake_.wait_for(keeper_lock, period, [this] { return keeper_stop_; })) {
    keeper_lock.unlock();
    std::vector<std::shared_ptr<natsMsg>> held;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, feed] : feeds_) {
        for (const Feed::Held& message : feed->held) held.push_back(message.message);
      }
    }
    // Still being delivered: the cluster must not hand it out again.
    for (const std::shared_ptr<natsMsg>& message : held) {
      Acknowledge(connection_->connection, message.get(), kInProgress);
    }
    if (EnsureLayout()) (void)StreamLastSequence();
    keeper_lock.lock();
  }
}

}  // namespace zentiq
