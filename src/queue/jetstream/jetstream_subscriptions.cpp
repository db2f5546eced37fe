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
  bool beat_fresh = false;
  SubscriberPtr subscriber;
  uint64_t stream_end = 0;
  bool following = false;
  {
    std::lock_guard lock(mutex_);
    beat_fresh = std::chrono::steady_clock::now() - heartbeat_sent_ < std::chrono::nanoseconds(settings_.lease_time / 2);
    if (const auto found = subscribers_.find(subscriberId); found != subscribers_.end()) subscriber = found->second;
    following = following_;
    stream_end = std::max(last_sequence_.load(), index_.last());
  }
  if (!beat_fresh) {
    if (Status beat = Heartbeat(); !beat) return failed(beat.error());
  }
  if (!following) {
    // Without the follower's view, the stream's end is asked for.
    Result<uint64_t> last = StreamLastSequence();
    if (!last) return failed(last.error());
    stream_end = *last;
  }
  const bool known = subscriber != nullptr;
  if (!known) {
    subscriber = std::make_shared<Subscriber>();
    subscriber->id = std::string(subscriberId);
    subscriber->key = SubscriberName(subscriberId);
  }
  std::span<const std::string> wanted = messageTypes;
  if (wanted.empty() && settings_.message_types) wanted = *settings_.message_types;
  const uint64_t since = floor ? std::min(*floor, stream_end) : stream_end;
  // A new id is written at once: its record is missing in most cases, and
  // the write finds out when it is not.
  Stored stored;
  {
    std::lock_guard lock(mutex_);
    if (subscriber->revision > 0) stored = Stored{.record = subscriber->record, .revision = subscriber->revision};
  }
  std::map<std::string, bool> alive;
  Result<Stored> changed = ChangeRecord(subscriber->key, std::move(stored), [&](SubscriberRecord& record) {
    bool changes = false;
    if (record.types.empty() && record.holder.empty() && record.confirmed == 0) record.confirmed = since;
    for (const std::string& type : wanted) changes |= record.types.try_emplace(type, since).second;
    if (record.holder != daemon_id_ && (record.holder.empty() || !HolderAlive(record.holder, alive))) {
      record.holder = daemon_id_;
      changes = true;
    }
    return changes;
  });
  if (!changed) return failed(changed.error());
  {
    std::lock_guard lock(mutex_);
    unavailable_since_.erase(std::string(subscriberId));
    Adopt(*subscriber, *changed);
    if (changed->revision == subscriber->revision) subscriber->written = std::chrono::steady_clock::now();
    ++subscriber->connections;
    if (!known) {
      // Another connection of the id may have come in meanwhile.
      const auto [at, inserted] = subscribers_.try_emplace(subscriber->id, subscriber);
      if (!inserted) {
        Adopt(*at->second, *changed);
        ++at->second->connections;
      }
    }
  }
  watch_.Notify(subscriberId);
  return {};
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
  std::lock_guard stripe(SubscribeStripe(subscriberId));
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
