// The subscribers' consumers on this process: subscribing, the feed of
// pushed messages, leases, acknowledgements and releases.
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

namespace {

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
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(answers, -1, -1);
  if (status != NATS_OK) return std::vector<natsStatus>(leases.size(), status);

  std::vector<std::optional<natsStatus>> outcome(leases.size());  // std::nullopt: awaiting its answer
  size_t waiting = 0;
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* answer = nullptr;
    const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
    if (next == NATS_NO_RESPONDERS) {
      // The library drops the refusal without saying which one it was:
      // the acknowledgements never answered count as refused.
      --waiting;
      unanswered = NATS_NO_RESPONDERS;
      continue;
    }
    if (next != NATS_OK) {
      unanswered = next;
      break;
    }
    const std::string_view subject = natsMsg_GetSubject(answer);
    size_t index = leases.size();
    if (subject.size() > prefix.size() + 1 && subject.starts_with(prefix)) {
      std::from_chars(subject.data() + prefix.size() + 1, subject.data() + subject.size(), index);
    }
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
  config.DeliverGroup = durable.c_str();
  config.DeliverPolicy = js_DeliverByStartSequence;
  config.OptStartSeq = first_sequence;
  config.AckPolicy = js_AckExplicit;
  config.AckWait = settings_.ack_wait.count();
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
  subscription_options.Queue = name.c_str();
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
  held.key = fmt::format("{} {}", published_ns, *type);
  held.body = std::move(body);
  held.sequence = sequence;
  held.message = std::move(message);
  feed->held.push_back(std::move(held));
  lock.unlock();
  watch_.Notify(target.subscriber_id);
}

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
    if (!message.leased) Acknowledge(connection_->connection, message.message.get(), kNak);
  }
}

WatchId JetStreamQueue::Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  return watch_.Add(subscriberId, std::move(on_key));
}

void JetStreamQueue::Unwatch(WatchId id) { watch_.Remove(id); }

}  // namespace zentiq
