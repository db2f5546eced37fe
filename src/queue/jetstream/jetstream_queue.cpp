/*
 * Runs a message queue on NATS JetStream. Publish() writes to one stream; Subscribe() records a
 * subscriber's types in a key-value bucket, makes a durable push consumer and starts a Feed.
 * Accept() takes pushed messages on the library's threads, drops those not for the subscriber,
 * fetches bodies and holds the rest for Lease(), then ConfirmAll() or Release(). A keeper thread
 * extends the cluster's wait for held messages. mutex_ guards the feeds and is not held while an
 * answer of the cluster is awaited. Open() must come first; Close() stops the keeper and the feeds
 * before it frees the connection.
 */
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nats/nats.h>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/queue_metrics.h"

namespace zentiq {
namespace {

constexpr auto kPublishRetryPause = std::chrono::milliseconds(500);
// A pushed message whose body the stream does not hold is looked for this
// many times (half a second apart) before it counts as expired.
constexpr uint64_t kMissingBodyAttempts = 10;
// Subscribers waiting for the cluster, remembered with the stream's end as
// last seen; a list this long is dropped rather than grown.
constexpr size_t kLongestWaitingList = 65536;
// Message ids travel in a header; ours name a pipeline, a day and a time.
constexpr size_t kLongestMessageId = 256;
// Readers of a subscription record that changed under them try again.
constexpr int kRecordUpdateAttempts = 8;
// Subscribe() and Leave() of one id run one at a time; of different ids
// mostly at once.
constexpr size_t kSubscribeStripes = 64;

// Prefers the library's last error text, which belongs to the calling thread, so this must run on
// the thread of the failed call and before another library call there. A code of 0 means that the
// server gave none.
std::string StatusText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = (last != nullptr && *last != '\0') ? std::string(last) : natsStatus_GetText(status);
  if (code != 0) text += fmt::format(" (error code {})", static_cast<int>(code));
  return EscapeText(text);
}

// Statuses that mean the cluster did not answer, as opposed to refusing.
bool NotAnswered(natsStatus status) {
  // These statuses make Problem() report the cluster until a later request succeeds.
  // RecordSubscriptions() also relies on them to tell an outage, which it returns, from a lost
  // write race, which it retries.
  return status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS || status == NATS_CONNECTION_CLOSED ||
         status == NATS_CONNECTION_DISCONNECTED || status == NATS_NO_SERVER || status == NATS_STALE_CONNECTION;
}

std::string DeliverSubject(const JetStreamSettings& settings, std::string_view name) {
  return fmt::format("_{}.deliver.{}", settings.stream, name);
}

std::string BucketName(const JetStreamSettings& settings) { return settings.stream + "-subscriptions"; }

// The wildcard matches exactly one token, which is why TypeSubject() lets no dot into a type. The
// stream, the consumers' filter and the feeds' subscriptions share this text and must agree.
std::string AllTypes(const JetStreamSettings& settings) { return settings.subject_prefix + ".*"; }

std::mutex& SubscribeStripe(std::string_view subscriberId) {
  // Two ids may land on one stripe, for example hashes 3 and 67 (67 % 64 = 3); they then only wait
  // for each other. A stripe is taken before layout_mutex_ and mutex_, and stays locked during
  // requests.
  static std::array<std::mutex, kSubscribeStripes> stripes;
  return stripes[std::hash<std::string_view>{}(subscriberId) % kSubscribeStripes];
}

// What a consumer takes on a message's reply subject.
constexpr const char* kAck = "+ACK";
constexpr const char* kNak = "-NAK";
constexpr const char* kInProgress = "+WPI";
// Negatively acknowledged, to come again after half a second.
constexpr const char* kNakForHalfASecond = "-NAK {\"delay\": 500000000}";

// Sends `kind` for `message` to its reply subject, the consumer's
// acknowledgement subject. The client library's natsMsg_Ack family reads
// the subscription the message came by, which is freed once a feed has
// stopped, while a lease of its message may still be confirmed or released;
// the reply subject alone is all a consumer needs.
void Acknowledge(natsConnection* connection, natsMsg* message, const char* kind) {
  // Nothing awaits the result: a signal that gets lost leaves the message unacknowledged, and the
  // cluster delivers it again once the acknowledgement wait has passed.
  if (const char* subject = natsMsg_GetReply(message); subject != nullptr) {
    (void)natsConnection_PublishString(connection, subject, kind);
  }
}

// Acknowledges every lease's message at once, each asking for an answer on a
// subject of its own under one inbox, and awaits the answers together for
// up to `wait_ms`: a fan-out's batch costs one round trip instead of one
// each. Gives per lease NATS_OK (answered) or why it was not.
std::vector<natsStatus> AcknowledgeTogether(natsConnection* connection,
                                            std::span<const MessageQueue::MessageLease> leases, int64_t wait_ms) {
  natsInbox* inbox = nullptr;
  natsSubscription* answers = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  std::unique_ptr<char, decltype(&natsInbox_Destroy)> owned_inbox(inbox, natsInbox_Destroy);
  if (status == NATS_OK) {
    status = natsConnection_SubscribeSync(&answers, connection, fmt::format("{}.*", inbox).c_str());
  }
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> owned_answers(answers,
                                                                                      natsSubscription_Destroy);
  // No limit on pending answers: a large batch could otherwise overrun the subscription's default,
  // and dropped answers would look like missing ones.
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(answers, -1, -1);
  if (status != NATS_OK) return std::vector<natsStatus>(leases.size(), status);

  std::vector<std::optional<natsStatus>> outcome(leases.size());  // std::nullopt: awaiting its answer
  size_t waiting = 0;
  // The lease's index becomes the last token of the answer's subject, which is how an answer finds
  // its lease whatever order the answers arrive in.
  for (size_t i = 0; i < leases.size(); ++i) {
    const char* ack_subject = natsMsg_GetReply(static_cast<natsMsg*>(leases[i].handle.get()));
    if (ack_subject == nullptr) {
      outcome[i] = NATS_INVALID_ARG;  // not a JetStream message: nothing to acknowledge
    } else if (const natsStatus sent = natsConnection_PublishRequestString(
                   connection, ack_subject, fmt::format("{}.{}", inbox, i).c_str(), kAck);
               sent != NATS_OK) {
      outcome[i] = sent;
    } else {
      ++waiting;
    }
  }
  natsStatus unanswered = NATS_TIMEOUT;  // what the acknowledgements still awaited met
  const std::string_view prefix(inbox);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (waiting > 0) {
    // Rounded up, so that a remaining 0.4 ms waits 1 ms; rounding down would give 0 and end the
    // wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* answer = nullptr;
    const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
    if (next == NATS_NO_RESPONDERS) {
      // The library drops the refusal without saying which one it was:
      // the acknowledgements never answered count as refused.
      --waiting;
      // With three sent, two answered and one refused, waiting still falls from 3 to 0, and the
      // lease left without an outcome takes this status at the end.
      unanswered = NATS_NO_RESPONDERS;
      continue;
    }
    if (next != NATS_OK) {
      unanswered = next;
      break;
    }
    const std::string_view subject = natsMsg_GetSubject(answer);
    // Starts out of range: from_chars leaves the value alone when nothing parses, so a strange
    // subject matches no lease. With inbox "_INBOX.x", the subject "_INBOX.x.2" gives 2, the third
    // lease.
    size_t index = leases.size();
    if (subject.size() > prefix.size() + 1 && subject.starts_with(prefix)) {
      std::from_chars(subject.data() + prefix.size() + 1, subject.data() + subject.size(), index);
    }
    // The outcome test keeps a second answer for the same lease from lowering waiting twice, which
    // would end the loop with other answers outstanding.
    if (index < leases.size() && !outcome[index]) {
      outcome[index] = NATS_OK;
      --waiting;
    }
    natsMsg_Destroy(answer);
  }
  (void)natsSubscription_Unsubscribe(answers);
  std::vector<natsStatus> result;
  result.reserve(leases.size());
  for (const std::optional<natsStatus>& each : outcome) result.push_back(each.value_or(unanswered));
  return result;
}

}  // namespace

// What the connection's event handlers share. The library calls them on a
// thread of its own, possibly after the queue is gone; the closed handler,
// always the last, frees it.
struct ConnectionEvents {
  std::atomic<bool> closing{false};
};

struct JetStreamQueue::Connection {
  ConnectionEvents* events = new ConnectionEvents;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* jetstream = nullptr;
  kvStore* bucket = nullptr;  // set once by EnsureBucket()
  int64_t wait_ms = 5000;

  jsOptions RequestOptions() const {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait_ms;
    return o;
  }

  // The bucket and the JetStream context go before the connection they work on. closing is set
  // before the close, so that the disconnect it causes is not logged. With a connection, events
  // belongs to the closed handler and must not be touched after the close; without one it is
  // deleted here.
  ~Connection() {
    if (bucket != nullptr) kvStore_Destroy(bucket);
    if (jetstream != nullptr) jsCtx_Destroy(jetstream);
    events->closing = true;
    if (connection != nullptr) {
      natsConnection_Close(connection);  // the closed handler frees `events`
      natsConnection_Destroy(connection);
    } else {
      delete events;
    }
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

// The delivery of one subscriber in this process, however many of its connections share it. Its
// changing fields are guarded by the queue's mutex_. It is held by shared_ptr so that Accept() can
// drop the lock during a request and afterwards compare its feed with the one in feeds_.
struct JetStreamQueue::Feed {
  struct Held {
    std::shared_ptr<natsMsg> message;
    std::string key;
    MessageBody body;
    uint64_t sequence = 0;
    // A leased message stays in held until ConfirmAll() removes it; this flag keeps Lease() from
    // handing it out twice.
    bool leased = false;
  };
  std::string subscriber_id;
  std::string name;
  // Distinguishes successive feeds of one id: a late message for feed 7 is not taken into feed 8.
  uint64_t generation = 0;
  natsSubscription* subscription = nullptr;
  int connections = 0;
  SubscriptionRecord record;
  std::deque<Held> held;  // in the order the cluster pushed them
  uint64_t stale = 0;     // skipped as expired, not yet reported by Lease()
};

// The closure of a consumer subscription: which feed its messages are for.
// Deleted when the client library reports the subscription's end.
struct JetStreamQueue::DeliveryTarget {
  // A bare pointer, which is why Close() waits for the subscriptions to end.
  JetStreamQueue* queue;
  std::string subscriber_id;
  uint64_t generation;
};

JetStreamQueue::JetStreamQueue(JetStreamSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock != nullptr ? settings_.clock : &SystemClock()) {}

JetStreamQueue::~JetStreamQueue() {
  // Close() joins the keeper; destroying a std::thread that is still joinable would end the
  // process.
  if (is_open()) (void)Close();
}

std::string JetStreamQueue::ConsumerName(std::string_view subscriberId) { return SubscriberName(subscriberId); }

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
  // The library takes whole milliseconds. A timeout below one would divide to 0, so 1 is the
  // least.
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
  // Start even when no server answers yet: the connection keeps trying in
  // the background (with a connected handler, the connect does not wait).
  natsConnectionHandler on_connected = [](natsConnection*, void*) { Logf("queue: connected to the cluster"); };
  natsConnectionHandler on_disconnected = [](natsConnection*, void* closure) {
    // Closing the queue disconnects as well, which is no news.
    if (!static_cast<ConnectionEvents*>(closure)->closing) Logf("queue: disconnected from the cluster; reconnecting");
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
  // With the retry option and its handler, NATS_NOT_YET_CONNECTED means that the library goes on
  // trying, which is not a failure here.
  if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
    return Failf("error connecting to the cluster: {}", StatusText(status));
  }
  jsOptions js_options = connection->RequestOptions();
  status = natsConnection_JetStream(&connection->jetstream, connection->connection, &js_options);
  if (status != NATS_OK) return Failf("error connecting to the cluster: {}", StatusText(status));
  // Set before is_open_, because methods that see the queue open use connection_ without a further
  // check.
  connection_ = std::move(connection);
  {
    std::lock_guard lock(mutex_);
    is_open_ = true;
    layout_ready_ = false;
  }
  // An unreachable cluster does not fail Open(): layout_ready_ stays false, and Publish(),
  // Subscribe() and the keeper call EnsureLayout() again. Other errors, such as a stream with
  // other subjects, close the queue and are returned.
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

// The order matters. Clearing is_open_ and feeds_ first turns new calls away and makes Accept()
// give late messages back. The keeper is joined next, since it uses the connection, then the
// subscriptions are stopped, and the connection goes last.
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

// Turns a failed request into kUnavailable, the code that Publish() and Open() treat as worth
// another try. The state behind Problem() changes only when the cluster was silent; a refusal is
// an answer.
Error JetStreamQueue::Passing(int status, std::string message) {
  if (NotAnswered(static_cast<natsStatus>(status))) NoteAnswered(false);
  return Error(ErrorCode::kUnavailable, std::move(message));
}

void JetStreamQueue::NoteAnswered(bool answered) { unanswered_.store(!answered); }

// Keeps the highest sequence seen, without a lock. A failed exchange reloads seen: offering 100
// over 90 while another thread stores 120 fails, sees 120 and stops, so the value does not go
// back.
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
  // Held during the requests, so one thread at a time makes the layout and the others then find it
  // ready. mutex_ is taken only for the flag, which keeps deliveries and leases from waiting for
  // the cluster.
  std::lock_guard layout_lock(layout_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (layout_ready_) return {};
  }
  // The stream comes first, as the bucket copies its replicas. The flag is set only after both
  // succeed, so the next caller repeats a failed try.
  if (Status stream = EnsureStream(); !stream) return stream;
  if (Status bucket = EnsureBucket(); !bucket) return bucket;
  std::lock_guard lock(mutex_);
  layout_ready_ = true;
  return {};
}

Status JetStreamQueue::EnsureStream() {
  jsOptions options = connection_->RequestOptions();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code);
  // JetStream counts in nanoseconds: 3600 s is 3,600,000,000,000. The cast comes before the
  // product so that it is computed in 64 bits.
  const int64_t max_age = static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000;
  const std::string subjects = AllTypes(settings_);
  if (status == NATS_OK) {
    std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)> owned(info, jsStreamInfo_Destroy);
    const jsStreamConfig& config = *info->Config;
    // A stream of this name with other subjects may serve someone else, so it is left unchanged
    // and its subjects are reported.
    if (config.SubjectsLen != 1 || subjects != config.Subjects[0]) {
      std::string found;
      for (int i = 0; i < config.SubjectsLen; ++i) found += (i > 0 ? ", " : "") + std::string(config.Subjects[i]);
      return Failf("stream {} exists with other subjects: {}", settings_.stream, EscapeText(found));
    }
    if (config.MaxAge != max_age) {
      // A new time to live applies to the stream; it is never deleted and
      // made again, which the cluster does not survive well.
      jsStreamConfig changed = config;
      changed.MaxAge = max_age;
      jsStreamInfo* updated = nullptr;
      status = js_UpdateStream(&updated, connection_->jetstream, &changed, &options, &code);
      if (updated != nullptr) jsStreamInfo_Destroy(updated);
      if (status != NATS_OK) {
        Error error(fmt::format("error setting the time to live of stream {}: {}", settings_.stream,
                                StatusText(status, code)));
        return std::unexpected(Passing(status, error.message()));
      }
    }
    NoteAnswered(true);
    return {};
  }
  if (code != JSStreamNotFoundErr) {
    std::string message = fmt::format("error looking up stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  int replicas = settings_.stream_replicas;
  if (replicas <= 0) {
    char** known = nullptr;
    int count = 0;
    // The servers known to the connection set the default: 1 gives 1 replica, 2 give 2, 5 give 3.
    // If the call fails, count stays 0 and the clamp makes it 1. The caller owns the array and its
    // strings.
    if (natsConnection_GetServers(connection_->connection, &known, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) free(known[i]);
      free(known);
    }
    replicas = std::clamp(count, 1, 3);
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings_.stream.c_str();
  const char* subject_list[] = {subjects.c_str()};
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  // Messages leave by age, not by acknowledgement: many consumers read the same stream, and
  // FetchBody() must still find a body that another subscriber has confirmed.
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = max_age;
  config.Replicas = replicas;
  status = js_AddStream(&info, connection_->jetstream, &config, &options, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  // Another daemon may create the stream between the lookup and this call, so a name that exists
  // by now is no error.
  if (status != NATS_OK && code != JSStreamNameExistErr) {
    std::string message = fmt::format("error creating stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  Logf("queue: created stream {} on the cluster ({} replicas)", settings_.stream, replicas);
  NoteAnswered(true);
  return {};
}

Status JetStreamQueue::EnsureBucket() {
  if (connection_->bucket != nullptr) return {};
  const std::string name = BucketName(settings_);
  natsStatus status = js_KeyValue(&connection_->bucket, connection_->jetstream, name.c_str());
  if (status == NATS_NOT_FOUND) {
    jsOptions options = connection_->RequestOptions();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    int replicas = 1;
    // The records are as precious as the stream: the same replicas.
    if (js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code) == NATS_OK) {
      replicas = static_cast<int>(info->Config->Replicas);
      jsStreamInfo_Destroy(info);
    }
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    config.History = 1;
    config.StorageType = js_FileStorage;
    config.Replicas = replicas;
    status = js_CreateKeyValue(&connection_->bucket, connection_->jetstream, &config);
  }
  if (status != NATS_OK) {
    connection_->bucket = nullptr;
    std::string message = fmt::format("error opening bucket {}: {}", name, StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  return {};
}

// Blocks until the cluster has stored the message or the attempts end. A layout that could not be
// made counts as a failed attempt, just like a failed publish.
Status JetStreamQueue::Publish(std::string_view messageType, std::string_view data, std::string_view messageId) {
  if (!is_open()) return Fail("queue was not opened yet");
  const std::optional<std::string> subject = TypeSubject(settings_.subject_prefix, messageType);
  if (!subject) return Failf("message type {} cannot be a subject", QuoteText(ClientText(messageType)));
  if (messageId.size() > kLongestMessageId) return Failf("message id is longer than {} bytes", kLongestMessageId);
  const std::string id(messageId);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(settings_.publish_deadline);
  for (int attempt = 1;; ++attempt) {
    std::string cause;
    bool lasting = false;  // trying again cannot help
    if (Status layout = EnsureLayout(); !layout) {
      cause = layout.error().message();
      lasting = !layout.error().Is(ErrorCode::kUnavailable);
    } else {
      jsPubOptions options;
      jsPubOptions_Init(&options);
      // The same id goes with each attempt. When a message was stored but its answer got lost, the
      // stream recognises the repeat within its duplicate window; without an id the repeat is
      // stored again.
      options.MsgId = id.empty() ? nullptr : id.c_str();
      options.ExpectStream = settings_.stream.c_str();
      options.MaxWait = connection_->wait_ms;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus status = js_Publish(&ack, connection_->jetstream, subject->c_str(), data.data(),
                                           static_cast<int>(data.size()), &options, &code);
      if (ack != nullptr) {
        if (status == NATS_OK) SawSequence(ack->Sequence);
        jsPubAck_Destroy(ack);
      }
      if (status == NATS_OK) {
        NoteAnswered(true);
        QueueCounters().published.With({std::string(messageType)}).Add();
        return {};
      }
      cause = StatusText(status, code);
      lasting = status == NATS_MAX_PAYLOAD || status == NATS_INVALID_ARG || code == JSStreamMessageExceedsMaximumErr;
      if (NotAnswered(status)) NoteAnswered(false);
    }
    // The first attempt is made whatever the deadline. With 2 s and attempts that fail at once,
    // they run at 0, 0.5, 1 and 1.5 s; another pause would reach 2 s, so the fourth reports the
    // error.
    if (lasting || std::chrono::steady_clock::now() + kPublishRetryPause >= deadline) {
      return Failf("error publishing to {}: {} (after {} attempts)", messageType, cause, attempt);
    }
    QueueCounters().publish_retries.Add();
    std::this_thread::sleep_for(kPublishRetryPause);
  }
}

// One request serves three uses: the result is where new subscriptions start, last_sequence_ gives
// a failed Subscribe() its floor, and stream_messages_ is what WaitingKeys() returns.
Result<uint64_t> JetStreamQueue::StreamLastSequence() {
  jsOptions options = connection_->RequestOptions();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code);
  if (status != NATS_OK) {
    std::string message = fmt::format("error looking up stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  NoteAnswered(true);
  const uint64_t last = info->State.LastSeq;
  SawSequence(last);
  stream_messages_.store(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return last;
}

Result<SubscriptionRecord> JetStreamQueue::ReadSubscriptions(std::string_view name) {
  kvEntry* entry = nullptr;
  const std::string key(name);
  const natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
  if (status == NATS_NOT_FOUND) return SubscriptionRecord{};
  if (status != NATS_OK) {
    std::string message = fmt::format("error reading subscriptions: {}", StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
  Result<SubscriptionRecord> record = DecodeSubscriptions(value);
  kvEntry_Destroy(entry);
  return record;
}

// Adds the missing types to the stored record by read, change and conditional write, so that
// daemons adding types at the same time do not erase each other's. Types already present keep
// their sequence, and nothing is written when none is missing.
Result<SubscriptionRecord> JetStreamQueue::RecordSubscriptions(std::string_view name,
                                                               std::span<const std::string> types,
                                                               std::optional<uint64_t> floor) {
  const std::string key(name);
  std::span<const std::string> wanted = types;
  // An empty list asks for the configured types; if none are configured either, the stored record
  // is returned unchanged.
  if (wanted.empty() && settings_.message_types) wanted = *settings_.message_types;
  for (int attempt = 0; attempt < kRecordUpdateAttempts; ++attempt) {
    kvEntry* entry = nullptr;
    natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
    SubscriptionRecord record;
    uint64_t revision = 0;
    if (status == NATS_OK) {
      const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
      Result<SubscriptionRecord> decoded = DecodeSubscriptions(value);
      revision = kvEntry_Revision(entry);
      kvEntry_Destroy(entry);
      if (!decoded) return decoded;
      record = std::move(*decoded);
    } else if (status != NATS_NOT_FOUND) {
      std::string message = fmt::format("error reading subscriptions: {}", StatusText(status));
      return std::unexpected(Passing(status, std::move(message)));
    }
    std::vector<std::string_view> missing;
    for (const std::string& type : wanted) {
      if (!record.contains(type)) missing.push_back(type);
    }
    if (missing.empty()) return record;
    // Messages after the stream's present end are the subscriber's.
    Result<uint64_t> last = StreamLastSequence();
    if (!last) return std::unexpected(last.error());
    // With a floor of 90 and a stream that ends at 120, the type starts after 90, so messages from
    // 91 on are the subscriber's. A floor above the end is cut to the end.
    const uint64_t since = floor ? std::min(*floor, *last) : *last;
    for (std::string_view type : missing) record.emplace(std::string(type), since);
    const std::string text = EncodeSubscriptions(record);
    uint64_t written = 0;
    const int size = static_cast<int>(text.size());
    // Revision 0 stands for no entry, as stored revisions start at 1. The create fails if the key
    // has appeared meanwhile, the update if its revision has moved on; both then lead to another
    // read.
    status = revision == 0 ? kvStore_Create(&written, connection_->bucket, key.c_str(), text.data(), size)
                           : kvStore_Update(&written, connection_->bucket, key.c_str(), text.data(), size, revision);
    if (status == NATS_OK) return record;
    if (NotAnswered(status)) {
      return std::unexpected(Passing(status, "error recording subscriptions: " + StatusText(status)));
    }
    // Another daemon wrote the record meanwhile: read it again.
  }
  return Fail("error recording subscriptions: the record kept changing");
}

Status JetStreamQueue::EnsureConsumer(std::string_view name, uint64_t first_sequence) {
  const std::string durable(name);
  jsOptions options = connection_->RequestOptions();
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  // Read before creating: adding an existing durable would change it.
  natsStatus status =
      js_GetConsumerInfo(&info, connection_->jetstream, settings_.stream.c_str(), durable.c_str(), &options, &code);
  if (status == NATS_OK) {
    jsConsumerInfo_Destroy(info);
    return {};
  }
  if (code != JSConsumerNotFoundErr) {
    std::string message = fmt::format("error looking up the consumer: {}", StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  const std::string deliver = DeliverSubject(settings_, durable);
  const std::string filter = AllTypes(settings_);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.Durable = durable.c_str();
  config.DeliverSubject = deliver.c_str();
  // Daemons that serve the same subscriber join this group, and the cluster gives a message to one
  // of them. StartFeed() must name the same group.
  config.DeliverGroup = durable.c_str();
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = first_sequence;
  config.AckPolicy = js_AckExplicit;
  config.AckWait = settings_.ack_wait.count();
  // One unacknowledged message at a time: the next is pushed only after this one is acknowledged,
  // which keeps the stream's order across redeliveries. It also means that a message neither
  // acknowledged nor given back holds up the subscriber until ack_wait has passed.
  config.MaxAckPending = 1;
  config.FilterSubject = filter.c_str();
  config.Replicas = 1;
  // A fan-out would otherwise move each body once per subscriber.
  config.HeadersOnly = true;
  info = nullptr;
  status = js_AddConsumer(&info, connection_->jetstream, settings_.stream.c_str(), &config, &options, &code);
  if (info != nullptr) jsConsumerInfo_Destroy(info);
  if (status != NATS_OK && code != JSConsumerNameExistErr) {
    std::string message = fmt::format("error creating the consumer: {}", StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  NoteAnswered(true);
  return {};
}

// Records the types, makes the consumer, then starts a feed or joins the running one. The record
// must precede the consumer, whose start is computed from it, and the feed needs the consumer to
// exist. The stripe makes Leave() and other calls for this id wait until all this is done.
Status JetStreamQueue::Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) {
  if (!is_open()) return Fail("queue was not opened yet");
  std::lock_guard stripe(SubscribeStripe(subscriberId));
  // A subscription that could not be made is tried again by its
  // connection; when it succeeds, it begins where the stream ended as last
  // seen before the first try, so that nothing published meanwhile is
  // missed (a few earlier messages may come as well).
  std::optional<uint64_t> floor;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = unavailable_since_.find(subscriberId); found != unavailable_since_.end()) {
      floor = found->second;
    }
  }
  // Only a malformed record is lasting; other failures become kUnavailable. try_emplace keeps the
  // first sequence seen: if tries fail at 90 and again at 120, the floor remains 90. A seen value
  // of 0 means that no sequence is known, and none is noted.
  auto failed = [&](const Error& error) {
    const bool lasting = error.Is(ErrorCode::kMalformed);
    if (!lasting) {
      std::lock_guard lock(mutex_);
      if (unavailable_since_.size() >= kLongestWaitingList) unavailable_since_.clear();
      if (const uint64_t seen = last_sequence_.load(); seen > 0) {
        unavailable_since_.try_emplace(std::string(subscriberId), seen);
      }
    }
    return std::unexpected(Error(lasting ? ErrorCode::kGeneric : ErrorCode::kUnavailable,
                                 "error subscribing: " + error.message()));
  };
  if (natsConnection_Status(connection_->connection) != NATS_CONN_STATUS_CONNECTED) {
    return failed(Error("no server of the cluster is reachable"));
  }
  if (Status layout = EnsureLayout(); !layout) return failed(layout.error());
  const std::string name = SubscriberName(subscriberId);
  Result<SubscriptionRecord> record = RecordSubscriptions(name, messageTypes, floor);
  if (!record) return failed(record.error());
  // The consumer starts at the earliest message its types need. With one type at 41 and another at
  // 57 it starts at 42, and Accept() drops the second type's messages up to 57. An empty record
  // would leave the maximum, so 1 is used instead.
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (const auto& [type, sequence] : *record) first = std::min(first, sequence + 1);
  if (record->empty()) first = 1;
  if (Status consumer = EnsureConsumer(name, first); !consumer) return failed(consumer.error());
  {
    std::lock_guard lock(mutex_);
    unavailable_since_.erase(std::string(subscriberId));
  }
  {
    std::lock_guard lock(mutex_);
    if (auto found = feeds_.find(subscriberId); found != feeds_.end()) {
      ++found->second->connections;
      found->second->record = std::move(*record);
      return {};
    }
  }
  if (Status started = StartFeed(std::string(subscriberId), name, std::move(*record)); !started) {
    return failed(started.error());
  }
  return {};
}

// Subscribes to the consumer's pushes. The new target has one owner at a time: this method until
// js_Subscribe() succeeds, deleting it on failure; afterwards on_end() deletes it, once no message
// callback can use it any more.
Status JetStreamQueue::StartFeed(const std::string& subscriberId, const std::string& name,
                                 SubscriptionRecord record) {
  auto feed = std::make_shared<Feed>();
  feed->subscriber_id = subscriberId;
  feed->name = name;
  feed->connections = 1;
  feed->record = std::move(record);
  {
    std::lock_guard lock(mutex_);
    feed->generation = next_generation_++;
  }
  auto* target = new DeliveryTarget{this, subscriberId, feed->generation};
  jsOptions options = connection_->RequestOptions();
  jsSubOptions subscription_options;
  jsSubOptions_Init(&subscription_options);
  subscription_options.Stream = settings_.stream.c_str();
  subscription_options.Consumer = name.c_str();
  // Binds to the consumer by name; the group must equal its DeliverGroup, or the library refuses
  // the subscription.
  subscription_options.Queue = name.c_str();
  // Without this the library would acknowledge a message as soon as on_message returns, before the
  // subscriber has confirmed it.
  subscription_options.ManualAck = true;
  subscription_options.Config.HeadersOnly = true;  // as the consumer was made
  const std::string filter = AllTypes(settings_);
  natsMsgHandler on_message = [](natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    const auto* delivery = static_cast<const DeliveryTarget*>(closure);
    delivery->queue->Accept(*delivery, message);
  };
  jsErrCode code = static_cast<jsErrCode>(0);
  natsSubscription* subscription = nullptr;
  // The feed is in place before the first message can arrive.
  {
    std::lock_guard lock(mutex_);
    feeds_.insert_or_assign(subscriberId, feed);
    ++live_subscriptions_;
  }
  const natsStatus status = js_Subscribe(&subscription, connection_->jetstream, filter.c_str(), on_message, target,
                                         &options, &subscription_options, &code);
  natsOnCompleteCB on_end = [](void* closure) {
    const auto* delivery = static_cast<const DeliveryTarget*>(closure);
    // Copied out first, since the delete frees the target that holds it. The notify happens under
    // the lock, so Close() cannot go on and let the queue be destroyed while this callback still
    // uses its members.
    JetStreamQueue* queue = delivery->queue;
    delete delivery;
    std::lock_guard lock(queue->mutex_);
    --queue->live_subscriptions_;
    queue->subscriptions_ended_.notify_all();
  };
  if (status == NATS_OK) {
    const bool end_reported = natsSubscription_SetOnCompleteCB(subscription, on_end, target) == NATS_OK;
    std::lock_guard lock(mutex_);
    // Without the report the target lives as long as the process.
    if (!end_reported) --live_subscriptions_;
    feed->subscription = subscription;
    NoteAnswered(true);
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    if (auto found = feeds_.find(subscriberId); found != feeds_.end() && found->second == feed) feeds_.erase(found);
    --live_subscriptions_;
  }
  delete target;
  std::string message = fmt::format("error starting the delivery: {}", StatusText(status, code));
  return std::unexpected(Passing(status, std::move(message)));
}

// Decides what becomes of a pushed message, on a delivery thread of the library. It is
// acknowledged when it is not for this subscriber or has expired, given back when its feed has
// ended or its body cannot be read yet, and otherwise held for Lease(). The lock is dropped around
// requests to the cluster.
void JetStreamQueue::Accept(const DeliveryTarget& target, void* raw_message) {
  auto* raw = static_cast<natsMsg*>(raw_message);
  std::shared_ptr<natsMsg> message(raw, natsMsg_Destroy);
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, raw) != NATS_OK) {
    Logf("queue: a message without JetStream metadata on {}: {}", EscapeText(natsMsg_GetSubject(raw)),
         StatusText(NATS_ERR));
    return;
  }
  const uint64_t sequence = meta->Sequence.Stream;
  const int64_t published_ns = meta->Timestamp;
  const uint64_t deliveries = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  const std::optional<std::string> type = SubjectType(settings_.subject_prefix, natsMsg_GetSubject(raw));

  std::unique_lock lock(mutex_);
  auto found = feeds_.find(target.subscriber_id);
  if (found == feeds_.end() || found->second->generation != target.generation) {
    // The feed ended while the message was on its way: back to the cluster.
    lock.unlock();
    Acknowledge(connection_->connection, raw, kNak);
    return;
  }
  std::shared_ptr<Feed> feed = found->second;
  for (Feed::Held& held : feed->held) {
    if (held.sequence == sequence) {  // handed out again by the cluster
      // The newest delivery replaces the stored one instead of adding an entry, so later signals
      // go to its reply subject, and the leased flag is kept.
      held.message = std::move(message);
      return;
    }
  }
  if (type && !feed->record.contains(*type)) {
    // Another daemon may have added the type since this feed began.
    lock.unlock();
    Result<SubscriptionRecord> latest = ReadSubscriptions(feed->name);
    lock.lock();
    if (latest) feed->record = std::move(*latest);
  }
  const auto since = type ? feed->record.find(*type) : feed->record.end();
  // The recorded sequence itself is excluded: with 41 recorded, 41 is skipped and 42 is the first
  // taken. A subject that yields no type is skipped as well.
  if (since == feed->record.end() || sequence <= since->second) {
    lock.unlock();
    Acknowledge(connection_->connection, raw, kAck);  // not the subscriber's: skipped
    return;
  }
  const int64_t age_ns = clock_->Now().UnixNano() - published_ns;
  if (age_ns > static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000) {
    ++feed->stale;
    lock.unlock();
    Acknowledge(connection_->connection, raw, kAck);
    watch_.Notify(target.subscriber_id);
    return;
  }
  MessageBody body;
  const char* size = nullptr;
  if (natsMsgHeader_Get(raw, JSMsgSize, &size) == NATS_OK) {
    // Headers only: the body comes from the stream, outside the lock.
    lock.unlock();
    Result<MessageBody> fetched = Body(sequence);
    // A message younger than the time to live that the stream does not
    // show yet (a replica behind its leader) is tried again, a few times.
    const bool missing = !fetched && fetched.error().Is(ErrorCode::kStaleMessage);
    // Deliveries count from 1: a missing body is given back on deliveries 1 to 9 and counts as
    // expired on the 10th, roughly 4.5 s later. Other read errors are retried without a limit,
    // since they say nothing about the message.
    if (!fetched && (!missing || deliveries < kMissingBodyAttempts)) {
      if (!missing) Logf("queue: {}; the cluster delivers the message again", fetched.error().message());
      Acknowledge(connection_->connection, raw, kNakForHalfASecond);
      return;
    }
    lock.lock();
    if (const auto still = feeds_.find(target.subscriber_id); still == feeds_.end() || still->second != feed) {
      lock.unlock();
      Acknowledge(connection_->connection, raw, kNak);
      return;
    }
    if (!fetched) {  // expired from the stream meanwhile
      ++feed->stale;
      lock.unlock();
      Acknowledge(connection_->connection, raw, kAck);
      watch_.Notify(target.subscriber_id);
      return;
    }
    body = std::move(*fetched);
  } else {
    body = std::make_shared<const std::string>(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
  }
  Feed::Held held;
  // Publish time 5000 and type "news" give "5000 news". type holds a value here, since the record
  // check above returns without one.
  held.key = fmt::format("{} {}", published_ns, *type);
  held.body = std::move(body);
  held.sequence = sequence;
  held.message = std::move(message);
  feed->held.push_back(std::move(held));
  // Unlocked before the notice, so a callback that calls Lease() straight away does not meet a
  // locked mutex_.
  lock.unlock();
  watch_.Notify(target.subscriber_id);
}

// One fetch of a body, awaited by every feed that asked meanwhile.
struct JetStreamQueue::BodyFetch {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Result<MessageBody> result = MessageBody();
};

// Lets feeds that receive the same message share one request and one copy: if three ask for
// sequence 42 together, the first fetches and the others wait for its result, even if it is an
// error. bodies_ keeps weak references, so a body lives only while a held message, a lease or
// another user has it.
Result<MessageBody> JetStreamQueue::Body(uint64_t sequence) {
  std::shared_ptr<BodyFetch> fetch;
  bool fetches = false;
  {
    std::lock_guard lock(bodies_mutex_);
    if (const auto found = bodies_.find(sequence); found != bodies_.end()) {
      if (MessageBody body = found->second.lock()) return body;
    }
    if (const auto running = fetching_.find(sequence); running != fetching_.end()) {
      fetch = running->second;
    } else {
      fetch = std::make_shared<BodyFetch>();
      fetching_.emplace(sequence, fetch);
      fetches = true;
    }
  }
  if (!fetches) {
    std::unique_lock lock(fetch->mutex);
    fetch->done_changed.wait(lock, [&] { return fetch->done; });
    return fetch->result;
  }
  Result<MessageBody> result = FetchBody(sequence);
  {
    std::lock_guard lock(bodies_mutex_);
    // Same lock for both changes: a caller that comes later finds either the running fetch or the
    // stored body. After a failure it finds neither and fetches anew.
    fetching_.erase(sequence);
    if (result) {
      // Bodies that no lease holds any more are forgotten now and then.
      if (bodies_.size() >= 1024) std::erase_if(bodies_, [](const auto& entry) { return entry.second.expired(); });
      bodies_.insert_or_assign(sequence, *result);
    }
  }
  {
    std::lock_guard lock(fetch->mutex);
    fetch->result = result;
    fetch->done = true;
  }
  fetch->done_changed.notify_all();
  return result;
}

Result<MessageBody> JetStreamQueue::FetchBody(uint64_t sequence) {
  jsOptions options = connection_->RequestOptions();
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetMsg(&message, connection_->jetstream, settings_.stream.c_str(), sequence, &options, &code);
  if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::unexpected(ErrStaleMessage());
  if (status != NATS_OK) {
    if (NotAnswered(status)) NoteAnswered(false);
    return Failf("error reading message {} of stream {}: {}", sequence, settings_.stream, StatusText(status, code));
  }
  auto body = std::make_shared<const std::string>(natsMsg_GetData(message), natsMsg_GetDataLength(message));
  natsMsg_Destroy(message);
  return MessageBody(std::move(body));
}

// Three results: an error for an expired message, an empty optional when nothing is ready, or the
// first message in push order not yet leased. Expired ones are reported first, one per call, so 3
// stale messages take 3 calls.
Result<std::optional<MessageQueue::MessageLease>> JetStreamQueue::Lease(std::string_view subscriberId) {
  std::lock_guard lock(mutex_);
  if (!is_open_) return Fail("queue was not opened yet");
  const auto found = feeds_.find(subscriberId);
  if (found == feeds_.end()) return std::optional<MessageLease>();
  Feed& feed = *found->second;
  if (feed.stale > 0) {
    --feed.stale;
    return std::unexpected(ErrStaleMessage());
  }
  for (Feed::Held& held : feed.held) {
    if (held.leased) continue;
    held.leased = true;
    return std::optional<MessageLease>(MessageLease{
        .subscriber_id = feed.subscriber_id,
        .key = held.key,
        .data = held.body,
        .sequence = held.sequence,
        .handle = std::static_pointer_cast<void>(held.message),
    });
  }
  return std::optional<MessageLease>();
}

// Acknowledges first and forgets second: a message leaves held only when the cluster has answered
// for it. One whose answer failed stays held and leased, so the keeper goes on extending it until
// it is confirmed or released. Only the first failure is reported, though later leases of the
// batch may have succeeded.
Status JetStreamQueue::ConfirmAll(std::span<const MessageLease> leases) {
  if (leases.empty()) return {};
  const std::vector<natsStatus> outcome = AcknowledgeTogether(connection_->connection, leases, connection_->wait_ms);
  std::optional<size_t> first_failure;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < leases.size(); ++i) {
      if (outcome[i] != NATS_OK) {
        if (!first_failure) first_failure = i;
        continue;
      }
      if (const auto found = feeds_.find(leases[i].subscriber_id); found != feeds_.end()) {
        std::erase_if(found->second->held,
                      [&](const Feed::Held& held) { return held.sequence == leases[i].sequence; });
      }
    }
  }
  if (!first_failure) {
    NoteAnswered(true);
    return {};
  }
  const natsStatus cause = outcome[*first_failure];
  if (NotAnswered(cause)) NoteAnswered(false);
  const MessageLease& failed = leases[*first_failure];
  return Failf("error confirming message id {} for subscriber {}: {}", failed.key, ClientText(failed.subscriber_id),
               StatusText(cause));
}

// Makes a leased message available again in its feed, without telling the cluster, and wakes the
// subscriber's watcher.
void JetStreamQueue::Release(const MessageLease& lease) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = feeds_.find(lease.subscriber_id); found != feeds_.end()) {
      for (Feed::Held& held : found->second->held) {
        if (held.sequence == lease.sequence) {
          held.leased = false;  // the next lease of this id takes it again
          break;
        }
      }
    } else {
      // Nobody here serves the id any more: another daemon may.
      Acknowledge(connection_->connection, static_cast<natsMsg*>(lease.handle.get()), kNak);
      return;
    }
  }
  watch_.Notify(lease.subscriber_id);
}

// Stops the feed when its last connection goes: with two, the first call lowers the count from 2
// to 1 and returns, the second reaches 0. The record and the consumer stay in the cluster, so a
// later Subscribe() goes on from there. The stripe keeps that Subscribe() waiting until the old
// subscription has been stopped.
void JetStreamQueue::Leave(std::string_view subscriberId) {
  std::lock_guard stripe(SubscribeStripe(subscriberId));
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lock(mutex_);
    const auto found = feeds_.find(subscriberId);
    if (found == feeds_.end() || --found->second->connections > 0) return;
    feed = found->second;
    feeds_.erase(found);
  }
  StopFeed(std::move(feed));
}

void JetStreamQueue::StopFeed(std::shared_ptr<Feed> feed) {
  natsSubscription* subscription = nullptr;
  std::deque<Feed::Held> held;
  {
    std::lock_guard lock(mutex_);
    subscription = std::exchange(feed->subscription, nullptr);
    held.swap(feed->held);
  }
  // Unsubscribing a consumer this process bound to leaves the consumer.
  if (subscription != nullptr) {
    (void)natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
  }
  // Leased messages come back through Release() or are confirmed.
  for (Feed::Held& message : held) {
    // Giving unleased messages back lets another daemon have them now rather than after ack_wait.
    if (!message.leased) Acknowledge(connection_->connection, message.message.get(), kNak);
  }
}

WatchId JetStreamQueue::Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  return watch_.Add(subscriberId, std::move(on_key));
}

void JetStreamQueue::Unwatch(WatchId id) { watch_.Remove(id); }

uint64_t JetStreamQueue::WaitingKeys() const { return stream_messages_.load(); }

void JetStreamQueue::KeepHeldMessages() {
  std::unique_lock keeper_lock(keeper_mutex_);
  // A third of the wait: with 30 s a signal goes out about every 10 s, so a single lost one still
  // leaves another before the cluster redelivers.
  const auto period = std::chrono::nanoseconds(settings_.ack_wait / 3);
  while (!keeper_wake_.wait_for(keeper_lock, period, [this] { return keeper_stop_; })) {
    // Unlocked during the requests, so Close() can set the stop flag; the predicate sees it before
    // the next wait.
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
    // Also makes the layout once a cluster that was unreachable at Open() answers, and refreshes
    // the sequence Subscribe() falls back on. Success clears the unanswered state that Problem()
    // reports.
    if (EnsureLayout()) (void)StreamLastSequence();
    keeper_lock.lock();
  }
}

}  // namespace zentiq
