// The subscribers' consumers on this process: subscribing, the feed of
// pushed messages, leases and the end of a subscriber's connections.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/queue_metrics.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

// Makes sure the durable consumer `name` exists. `first_sequence` counts only when the consumer is
// created here; an existing one keeps its own position.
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
  // Only a clear "not found" leads on to creating. Any other failure leaves open whether the
  // consumer exists, so it is returned as unavailable.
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
  // StartFeed() subscribes with the same name as its queue group. The two must match, and daemons
  // that serve the same subscriber then share its messages instead of each getting a copy.
  config.DeliverGroup = durable.c_str();
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = first_sequence;
  config.AckPolicy = js_AckExplicit;
  config.AckWait = settings_.ack_wait.count();
  // The cluster sends the next message only once the previous one is acknowledged, which keeps a
  // subscriber's messages in order. It also means that a message left without an answer holds up
  // the rest until ack_wait has passed.
  config.MaxAckPending = 1;
  config.FilterSubject = filter.c_str();
  config.Replicas = 1;
  // A fan-out would otherwise move each body once per subscriber.
  config.HeadersOnly = true;
  info = nullptr;
  status = js_AddConsumer(&info, connection_->jetstream, settings_.stream.c_str(), &config, &options, &code);
  if (info != nullptr) jsConsumerInfo_Destroy(info);
  // Another daemon may create the consumer between the lookup and this call; that it exists
  // already is then as good as success.
  if (status != NATS_OK && code != JSConsumerNameExistErr) {
    std::string message = fmt::format("error creating the consumer: {}", StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  NoteAnswered(true);
  return {};
}

Status JetStreamQueue::Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) {
  if (!is_open()) return Fail("queue was not opened yet");
  // Held to the end, so that Subscribe() and Leave() for one id never overlap, while mutex_ is
  // taken only briefly and not across requests to the cluster.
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
  auto failed = [&](const Error& error) {
    const bool lasting = error.Is(ErrorCode::kMalformed);
    if (!lasting) {
      std::lock_guard lock(mutex_);
      if (unavailable_since_.size() >= kLongestWaitingList) unavailable_since_.clear();
      // try_emplace keeps the position of the first failure: after failures at sequences 40 and 55
      // the floor stays 40. A value of 0 means that no sequence has been seen yet, so there is
      // nothing to remember.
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
  // The consumer must start early enough for the oldest subscription. With type a recorded at 10
  // and type b at 25, it starts at 11, and Accept() skips b's messages from 11 to 25.
  uint64_t first = std::numeric_limits<uint64_t>::max();
  for (const auto& [type, sequence] : *record) first = std::min(first, sequence + 1);
  // Without any entry, `first` would still be the largest sequence number, and the consumer would
  // start beyond every message.
  if (record->empty()) first = 1;
  if (Status consumer = EnsureConsumer(name, first); !consumer) return failed(consumer.error());
  {
    std::lock_guard lock(mutex_);
    unavailable_since_.erase(std::string(subscriberId));
  }
  {
    std::lock_guard lock(mutex_);
    // A further connection of the same subscriber shares the running feed: it is counted and the
    // record is renewed, but no second subscription is made.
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

// Registers a feed for the subscriber, then starts the cluster's delivery into it; if that fails,
// the registration is undone. Called with the subscriber's stripe held.
Status JetStreamQueue::StartFeed(const std::string& subscriberId, const std::string& name,
                                 SubscriptionRecord record) {
  auto feed = std::make_shared<Feed>();
  feed->subscriber_id = subscriberId;
  feed->name = name;
  feed->connections = 1;
  feed->record = std::move(record);
  {
    std::lock_guard lock(mutex_);
    // Tells this feed from an earlier one of the same id, whose last messages may still be on
    // their way through a delivery thread.
    feed->generation = next_generation_++;
  }
  // Used by the message callback for as long as the subscription lives, hence not owned by this
  // function: on_end deletes it, or the failure path below when no subscription came about.
  auto* target = new DeliveryTarget{this, subscriberId, feed->generation};
  jsOptions options = connection_->RequestOptions();
  jsSubOptions subscription_options;
  jsSubOptions_Init(&subscription_options);
  subscription_options.Stream = settings_.stream.c_str();
  subscription_options.Consumer = name.c_str();
  subscription_options.Queue = name.c_str();
  // Otherwise the library would acknowledge a message as soon as the callback returns, before any
  // client has received it.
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
    // Copied out first, because the target is deleted before the queue is used.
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
    // Removes the entry only if it is still this feed.
    if (auto found = feeds_.find(subscriberId); found != feeds_.end() && found->second == feed) feeds_.erase(found);
    --live_subscriptions_;
  }
  delete target;
  std::string message = fmt::format("error starting the delivery: {}", StatusText(status, code));
  return std::unexpected(Passing(status, std::move(message)));
}

// Runs on one of the library's delivery threads. A message ends up held for Lease(), acknowledged
// because the subscriber must not get it, or refused so that the cluster delivers it again. mutex_
// is released before each request to the cluster, so a slow answer does not stall other
// subscribers.
void JetStreamQueue::Accept(const DeliveryTarget& target, void* raw_message) {
  auto* raw = static_cast<natsMsg*>(raw_message);
  // Destroys the message on every early return; a held entry and its lease share it, because
  // acknowledging needs the original message.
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
    // The cluster repeats a message that was not acknowledged in time. Only the handle is
    // replaced; the body and the leased mark stay, so the subscriber does not get a second entry.
    if (held.sequence == sequence) {  // handed out again by the cluster
      held.message = std::move(message);
      return;
    }
  }
  if (type && !feed->record.contains(*type)) {
    // Another daemon may have added the type since this feed began.
    lock.unlock();
    // Reading the record asks the cluster, hence without the lock; the local shared_ptr keeps the
    // feed alive meanwhile.
    Result<SubscriptionRecord> latest = ReadSubscriptions(feed->name);
    lock.lock();
    if (latest) feed->record = std::move(*latest);
  }
  const auto since = type ? feed->record.find(*type) : feed->record.end();
  // The recorded sequence is the last one before the subscription: with type a recorded at 10,
  // message 10 is skipped and 11 is delivered.
  if (since == feed->record.end() || sequence <= since->second) {
    lock.unlock();
    Acknowledge(connection_->connection, raw, kAck);  // not the subscriber's: skipped
    return;
  }
  const int64_t age_ns = clock_->Now().UnixNano() - published_ns;
  // With a time to live of 60 s, a message aged 61 s is acknowledged without being delivered. It
  // is counted instead, and the wake-up lets the next Lease() report it.
  if (age_ns > static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000) {
    ++feed->stale;
    lock.unlock();
    Acknowledge(connection_->connection, raw, kAck);
    watch_.Notify(target.subscriber_id);
    return;
  }
  MessageBody body;
  const char* size = nullptr;
  // This header is there only when the consumer sends headers without bodies; otherwise the data
  // is in the message itself.
  if (natsMsgHeader_Get(raw, JSMsgSize, &size) == NATS_OK) {
    // Headers only: the body comes from the stream, outside the lock.
    lock.unlock();
    Result<MessageBody> fetched = Body(sequence);
    // A message younger than the time to live that the stream does not
    // show yet (a replica behind its leader) is tried again, a few times.
    const bool missing = !fetched && fetched.error().Is(ErrorCode::kStaleMessage);
    // A body the stream does not show is retried until the delivery count reaches
    // kMissingBodyAttempts and then treated as expired; any other error is retried without such a
    // limit.
    if (!fetched && (!missing || deliveries < kMissingBodyAttempts)) {
      if (!missing) Logf("queue: {}; the cluster delivers the message again", fetched.error().message());
      Acknowledge(connection_->connection, raw, kNakForHalfASecond);
      return;
    }
    lock.lock();
    // The last connection may have left during the fetch, and a new feed may have taken the id. A
    // message put into the old feed would never be leased.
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
  // `type` has a value here, since a subject without one was skipped above. The key has the form
  // "1700000000000000000 a".
  held.key = fmt::format("{} {}", published_ns, *type);
  held.body = std::move(body);
  held.sequence = sequence;
  held.message = std::move(message);
  feed->held.push_back(std::move(held));
  lock.unlock();
  // Notified after the unlock: a callback that called Lease() at once would otherwise block on
  // mutex_.
  watch_.Notify(target.subscriber_id);
}

// Hands out the oldest held message that is not leased yet. An empty result means that nothing
// waits or that the id has no feed here.
Result<std::optional<MessageQueue::MessageLease>> JetStreamQueue::Lease(std::string_view subscriberId) {
  std::lock_guard lock(mutex_);
  if (!is_open_) return Fail("queue was not opened yet");
  const auto found = feeds_.find(subscriberId);
  if (found == feeds_.end()) return std::optional<MessageLease>();
  Feed& feed = *found->second;
  // Expired messages are reported before any held one, one per call: with two counted, two calls
  // return the stale error and the third gives a message.
  if (feed.stale > 0) {
    --feed.stale;
    return std::unexpected(ErrStaleMessage());
  }
  for (Feed::Held& held : feed.held) {
    if (held.leased) continue;
    // The entry stays in the feed while leased, so another connection of the same subscriber
    // cannot take it. ConfirmAll() removes it, and Release() clears the mark.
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

// Ends one connection's share of the feed. The stripe stays locked until the feed is stopped, so a
// new Subscribe() for the id waits until the old subscription is gone.
void JetStreamQueue::Leave(std::string_view subscriberId) {
  std::lock_guard stripe(SubscribeStripe(subscriberId));
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard lock(mutex_);
    const auto found = feeds_.find(subscriberId);
    // With two connections the first call counts down to 1 and returns; the second reaches 0 and
    // goes on. An unknown id is ignored.
    if (found == feeds_.end() || --found->second->connections > 0) return;
    feed = found->second;
    // Once the entry is gone, Accept() refuses messages still on their way, which returns them to
    // the cluster.
    feeds_.erase(found);
  }
  StopFeed(std::move(feed));
}

void JetStreamQueue::StopFeed(std::shared_ptr<Feed> feed) {
  natsSubscription* subscription = nullptr;
  std::deque<Feed::Held> held;
  {
    // Both are taken out under the lock, and the calls to the cluster follow without it.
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
    // Refusing lets the cluster deliver the message elsewhere at once instead of after ack_wait.
    // For a leased one, Release() finds no feed and refuses it then.
    if (!message.leased) Acknowledge(connection_->connection, message.message.get(), kNak);
  }
}

// The watch is woken when Accept() holds a message or counts an expired one, and when Release()
// frees a lease.
WatchId JetStreamQueue::Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  return watch_.Add(subscriberId, std::move(on_key));
}

void JetStreamQueue::Unwatch(WatchId id) { watch_.Remove(id); }

}  // namespace zentiq
