// The subscribers connected to this process: subscribing, the lease of a
// subscriber, and the end of its connections.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/logger.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

void JetStreamQueue::Adopt(Subscriber& subscriber, const Stored& stored) {
  if (!stored.record || stored.revision <= subscriber.revision) return;
  const bool held = subscriber.holds;
  subscriber.record = *stored.record;
  subscriber.revision = stored.revision;
  subscriber.holds = subscriber.record.holder == daemon_id_;
  if (subscriber.holds && held) {
    subscriber.position = std::max(subscriber.position, subscriber.record.confirmed);
    return;
  }
  // A lease taken (from where the record stands) or lost: what this
  // process knew of the subscriber's next messages starts again.
  subscriber.position = subscriber.record.confirmed;
  subscriber.leased.reset();
  subscriber.backlog = nullptr;
  subscriber.backlog_clear = 0;
}

JetStreamQueue::BusyId::BusyId(JetStreamQueue& queue, std::string_view id) : queue_(queue) {
  std::unique_lock lock(queue_.mutex_);
  queue_.id_free_.wait(lock, [&] { return !queue_.busy_ids_.contains(id); });
  at_ = queue_.busy_ids_.emplace(id).first;
}

JetStreamQueue::BusyId::~BusyId() {
  {
    std::lock_guard lock(queue_.mutex_);
    queue_.busy_ids_.erase(at_);
  }
  queue_.id_free_.notify_all();
}

Status JetStreamQueue::Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) {
  const Subscription subscription{.subscriber_id = subscriberId, .message_types = messageTypes};
  return std::move(SubscribeAll(std::span(&subscription, 1)).front());
}

std::vector<Status> JetStreamQueue::SubscribeAll(std::span<const Subscription> subscriptions) {
  std::vector<Status> statuses(subscriptions.size());
  if (!is_open()) {
    for (Status& status : statuses) status = Fail("queue was not opened yet");
    return statuses;
  }
  // Subscribe() and Leave() of one id run one at a time, of different ids
  // at once, and no lock is held while the cluster answers: an id busy
  // here (or named again in the list) is subscribed after the others, on
  // its own, once it is free.
  std::vector<size_t> firsts;
  std::vector<size_t> later;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < subscriptions.size(); ++i) {
      (busy_ids_.emplace(subscriptions[i].subscriber_id).second ? firsts : later).push_back(i);
    }
  }
  SubscribeDistinct(subscriptions, firsts, statuses);
  {
    std::lock_guard lock(mutex_);
    for (const size_t i : firsts) busy_ids_.erase(busy_ids_.find(subscriptions[i].subscriber_id));
  }
  id_free_.notify_all();
  for (const size_t i : later) {
    const BusyId busy(*this, subscriptions[i].subscriber_id);
    SubscribeDistinct(subscriptions, std::span(&i, 1), statuses);
  }
  return statuses;
}

void JetStreamQueue::SubscribeDistinct(std::span<const Subscription> subscriptions, std::span<const size_t> which,
                                       std::vector<Status>& statuses) {
  // A subscription that could not be made is tried again by its
  // connection; when it succeeds, it begins where the stream ended as last
  // seen before the first try, so that nothing published meanwhile is
  // missed (a few earlier messages may come as well).
  auto failed = [&](size_t i, const Error& error) {
    const std::string_view subscriberId = subscriptions[i].subscriber_id;
    const bool lasting = error.Is(ErrorCode::kMalformed);
    if (!lasting) {
      std::lock_guard lock(mutex_);
      if (unavailable_since_.size() >= kLongestWaitingList) unavailable_since_.clear();
      if (const uint64_t seen = last_sequence_.load(); seen > 0) {
        unavailable_since_.try_emplace(std::string(subscriberId), seen);
      }
    }
    statuses[i] = std::unexpected(Error(lasting ? ErrorCode::kGeneric : ErrorCode::kUnavailable,
                                        "error subscribing: " + error.message()));
  };
  auto all_failed = [&](const Error& error) {
    for (const size_t i : which) failed(i, error);
  };
  if (natsConnection_Status(connection_->connection) != NATS_CONN_STATUS_CONNECTED) {
    return all_failed(Error("no server of the cluster is reachable"));
  }
  if (Status layout = EnsureLayout(); !layout) return all_failed(layout.error());
  bool beat_fresh = false;
  uint64_t stream_end = 0;
  bool following = false;
  {
    std::lock_guard lock(mutex_);
    beat_fresh = std::chrono::steady_clock::now() - heartbeat_sent_ < std::chrono::nanoseconds(settings_.lease_time / 2);
    following = following_;
    stream_end = std::max(last_sequence_.load(), index_.last());
  }
  if (!beat_fresh) {
    if (Status beat = Heartbeat(); !beat) return all_failed(beat.error());
  }
  if (!following) {
    // Without the follower's view, the stream's end is asked for.
    Result<uint64_t> last = StreamLastSequence();
    if (!last) return all_failed(last.error());
    stream_end = *last;
  }
  // Per subscription: its subscriber as this process knows it, the record
  // as last stored here, and the change to write.
  struct Pending {
    size_t index = 0;
    SubscriberPtr subscriber;
    bool known = false;
    std::span<const std::string> wanted;
    uint64_t since = 0;
    Stored stored;
    std::optional<Result<Stored>> result;
  };
  std::vector<Pending> pending;
  pending.reserve(which.size());
  {
    std::lock_guard lock(mutex_);
    for (const size_t i : which) {
      const Subscription& subscription = subscriptions[i];
      Pending& p = pending.emplace_back();
      p.index = i;
      std::optional<uint64_t> floor;
      if (const auto found = unavailable_since_.find(subscription.subscriber_id); found != unavailable_since_.end()) {
        floor = found->second;
      }
      p.since = floor ? std::min(*floor, stream_end) : stream_end;
      if (const auto found = subscribers_.find(subscription.subscriber_id); found != subscribers_.end()) {
        p.subscriber = found->second;
        p.known = true;
      } else {
        p.subscriber = std::make_shared<Subscriber>();
        p.subscriber->id = std::string(subscription.subscriber_id);
        p.subscriber->key = SubscriberName(subscription.subscriber_id);
      }
      p.wanted = subscription.message_types;
      if (p.wanted.empty() && settings_.message_types) p.wanted = *settings_.message_types;
      // A new id is written at once: its record is missing in most cases,
      // and the write finds out when it is not.
      if (p.subscriber->revision > 0) {
        p.stored = Stored{.record = p.subscriber->record, .revision = p.subscriber->revision};
      }
    }
  }
  std::map<std::string, bool> alive;
  auto change_for = [&](const Pending& p) -> Change {
    return [&](SubscriberRecord& record) {
      bool changes = false;
      if (record.types.empty() && record.holder.empty() && record.confirmed == 0) record.confirmed = p.since;
      for (const std::string& type : p.wanted) changes |= record.types.try_emplace(type, p.since).second;
      if (record.holder != daemon_id_ && (record.holder.empty() || !HolderAlive(record.holder, alive))) {
        record.holder = daemon_id_;
        changes = true;
      }
      return changes;
    };
  };
  // The first writes all at once, each a compare-and-set on the revision
  // known here (0: the record must not exist yet).
  std::vector<RecordWrite> writes;
  std::vector<std::pair<Pending*, SubscriberRecord>> written;
  for (Pending& p : pending) {
    SubscriberRecord changed = p.stored.record.value_or(SubscriberRecord{});
    if (!change_for(p)(changed)) {
      p.result = p.stored;
      continue;
    }
    writes.push_back(RecordWrite{.key = p.subscriber->key, .value = EncodeSubscriberRecord(changed),
                                 .revision = p.stored.revision});
    written.emplace_back(&p, std::move(changed));
  }
  if (!writes.empty()) WriteTogether(writes);
  for (size_t w = 0; w < writes.size(); ++w) {
    const RecordWrite& write = writes[w];
    Pending& p = *written[w].first;
    if (write.status == NATS_OK) {
      NoteAnswered(true);
      p.result = Stored{.record = std::move(written[w].second), .revision = write.written};
    } else if (NotAnswered(write.status)) {
      p.result = std::unexpected(Passing(write.status, "error writing the subscriber record: " + StatusText(write.status)));
    } else {
      // Written meanwhile (by another daemon, or another thread here):
      // read and tried again, one at a time.
      Result<Stored> now = ReadRecord(p.subscriber->key);
      p.result = now ? ChangeRecord(p.subscriber->key, std::move(*now), change_for(p)) : std::move(now);
    }
  }
  for (Pending& p : pending) {
    const Result<Stored>& changed = *p.result;
    if (!changed) {
      failed(p.index, changed.error());
      continue;
    }
    Subscriber& subscriber = *p.subscriber;
    {
      std::lock_guard lock(mutex_);
      unavailable_since_.erase(subscriber.id);
      Adopt(subscriber, *changed);
      if (changed->revision == subscriber.revision) subscriber.written = std::chrono::steady_clock::now();
      ++subscriber.connections;
      if (!p.known) {
        // Another connection of the id may have come in meanwhile.
        const auto [at, inserted] = subscribers_.try_emplace(subscriber.id, p.subscriber);
        if (!inserted) {
          Adopt(*at->second, *changed);
          ++at->second->connections;
        }
      }
    }
    statuses[p.index] = {};
    watch_.Notify(subscriber.id);
  }
}

bool JetStreamQueue::TryTakeLease(const SubscriberPtr& subscriber, std::map<std::string, bool>& alive) {
  Stored stored;
  {
    std::lock_guard lock(mutex_);
    if (subscriber->holds) return true;
    stored = Stored{.record = subscriber->record, .revision = subscriber->revision};
  }
  // The record as it is now: the holder may have given the lease up.
  Result<Stored> now = ReadRecord(subscriber->key);
  if (!now) return false;
  Result<Stored> changed = ChangeRecord(subscriber->key, std::move(*now), [&](SubscriberRecord& record) {
    if (record.holder == daemon_id_) return false;
    if (!record.holder.empty() && HolderAlive(record.holder, alive)) return false;
    record.holder = daemon_id_;
    return true;
  });
  if (!changed) return false;
  bool holds = false;
  {
    std::lock_guard lock(mutex_);
    Adopt(*subscriber, *changed);
    if (changed->revision == subscriber->revision) subscriber->written = std::chrono::steady_clock::now();
    holds = subscriber->holds;
  }
  if (holds) watch_.Notify(subscriber->id);
  return holds;
}

void JetStreamQueue::GiveUpLease(const SubscriberPtr& subscriber) {
  Stored stored;
  uint64_t position = 0;
  {
    std::lock_guard lock(mutex_);
    if (!subscriber->holds) return;
    stored = Stored{.record = subscriber->record, .revision = subscriber->revision};
    position = subscriber->position;
    subscriber->holds = false;
  }
  Result<Stored> changed = ChangeRecord(subscriber->key, std::move(stored), [&](SubscriberRecord& record) {
    if (record.holder != daemon_id_) return false;
    record.holder.clear();
    record.confirmed = std::max(record.confirmed, position);
    return true;
  });
  if (!changed) {
    // The lease ends anyway once this daemon's heartbeat stops.
    Logf("queue: {} (subscriber {})", changed.error().message(), ClientText(subscriber->id));
  }
}

void JetStreamQueue::Leave(std::string_view subscriberId) {
  const BusyId busy(*this, subscriberId);
  SubscriberPtr subscriber;
  {
    std::lock_guard lock(mutex_);
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end() || --found->second->connections > 0) return;
    subscriber = found->second;
    subscribers_.erase(found);
  }
  // A message still leased comes again, to whichever daemon delivers next.
  GiveUpLease(subscriber);
}

}  // namespace zentiq
