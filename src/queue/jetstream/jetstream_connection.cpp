// The connection to the cluster: opening, closing, the layout on it and
// the health it shows.
#include "queue/jetstream/jetstream_queue.h"

#include <random>
#include <utility>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

namespace {

// A daemon's name in the records: random, new for every queue object.
std::string NewDaemonId() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

JetStreamQueue::JetStreamQueue(JetStreamSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? settings_.clock : &SystemClock()),
      daemon_id_(NewDaemonId()),
      index_(settings_.index_bytes) {}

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
  // A server that hangs or vanished without closing the connection is
  // noticed within about 4 to 6 s, and the connection moves to another.
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options, 2000);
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
  } else {
    (void)Heartbeat();
  }
  {
    std::lock_guard lock(keeper_mutex_);
    keeper_stop_ = false;
  }
  keeper_ = std::thread([this] { Keep(); });
  beater_ = std::thread([this] { Beat(); });
  return {};
}

Status JetStreamQueue::Close() {
  std::map<std::string, SubscriberPtr, std::less<>> subscribers;
  {
    std::lock_guard lock(mutex_);
    if (!is_open_) return Fail("queue was not opened yet");
    is_open_ = false;
    subscribers.swap(subscribers_);
  }
  {
    std::lock_guard lock(keeper_mutex_);
    keeper_stop_ = true;
  }
  keeper_wake_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  if (beater_.joinable()) beater_.join();
  StopFollowing();
  if (connection_->bucket != nullptr && natsConnection_Status(connection_->connection) == NATS_CONN_STATUS_CONNECTED) {
    // The next daemon takes these subscribers at once, not after
    // lease_time: all leases given up in one round trip. A record that
    // changed meanwhile keeps the lease until the heartbeat is stale.
    std::vector<RecordWrite> writes;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, subscriber] : subscribers) {
        if (!subscriber->holds || subscriber->revision == 0) continue;
        SubscriberRecord record = subscriber->record;
        record.holder.clear();
        record.confirmed = std::max(record.confirmed, subscriber->position);
        writes.push_back(RecordWrite{.key = subscriber->key, .value = EncodeSubscriberRecord(record),
                                     .revision = subscriber->revision});
      }
    }
    if (!writes.empty()) WriteTogether(writes);
    const std::string beat = std::string(kHeartbeatPrefix) + daemon_id_;
    (void)kvStore_Delete(connection_->bucket, beat.c_str());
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
  // Follow the stream from its end: older messages are read when a
  // subscriber needs them.
  Result<uint64_t> last = StreamLastSequence();
  if (!last) return std::unexpected(last.error());
  if (Status follow = StartFollowing(*last + 1); !follow) return follow;
  MoveEarlierConsumers();
  std::lock_guard lock(mutex_);
  layout_ready_ = true;
  return {};
}

uint64_t JetStreamQueue::WaitingKeys() const { return stream_messages_.load(); }

}  // namespace zentiq
