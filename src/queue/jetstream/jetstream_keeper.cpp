// The queue's two threads. The beater: the heartbeat, and the leases
// checked again after it lapsed. The keeper: leases of connected subscribers that
// another daemon held, backlogs read from the stream, positions skipped
// past stale messages, the follower's health and the records' expiry.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::chrono::nanoseconds TimeToLive(const JetStreamSettings& settings) {
  return std::chrono::seconds(settings.time_to_live_in_seconds);
}

}  // namespace

void JetStreamQueue::Beat() {
  const auto beat_period = std::max(std::chrono::nanoseconds(settings_.lease_time / 10),
                                    std::chrono::nanoseconds(std::chrono::milliseconds(50)));
  std::unique_lock keeper_lock(keeper_mutex_);
  while (!keeper_wake_.wait_for(keeper_lock, beat_period, [this] { return keeper_stop_; })) {
    keeper_lock.unlock();
    bool ready = false;
    {
      std::lock_guard lock(mutex_);
      ready = layout_ready_;  // the keeper makes the layout
    }
    if (ready && Heartbeat()) {
      bool unverified = false;
      {
        std::lock_guard lock(mutex_);
        unverified = heartbeat_unverified_ > heartbeat_sent_;
      }
      if (unverified) VerifyLeases();
    }
    keeper_lock.lock();
  }
}

void JetStreamQueue::Keep() {
  const SteadyTime start = std::chrono::steady_clock::now();
  SteadyTime next_leases = start + kLeaseCheckPeriod;
  SteadyTime next_stream = start;
  // Daemons begin their sweeps at different moments.
  std::random_device random;
  SteadyTime next_sweep = start + TimeToLive(settings_) / 4 +
                          std::chrono::milliseconds(random() % (1 + settings_.time_to_live_in_seconds * 125));
  FollowerSeen seen;  // what the last check saw
  std::unique_lock keeper_lock(keeper_mutex_);
  while (true) {
    const SteadyTime wake = std::min({next_leases, next_stream, next_sweep});
    keeper_wake_.wait_until(keeper_lock, wake, [this] { return keeper_stop_ || keeper_work_; });
    if (keeper_stop_) return;
    const bool work = std::exchange(keeper_work_, false);
    keeper_lock.unlock();
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!EnsureLayout()) {
      next_leases = next_stream = now + kLeaseCheckPeriod;
    } else {
      if (work || now >= next_leases) {
        FetchBacklogs();
        WritePositions();
      }
      if (now >= next_leases) {
        next_leases = now + kLeaseCheckPeriod;
        TakeWaitingLeases();
        const int64_t oldest = clock_->Now().UnixNano() - static_cast<int64_t>(TimeToLive(settings_).count());
        std::lock_guard lock(mutex_);
        index_.DropPublishedBefore(oldest);
      }
      if (now >= next_stream) {
        next_stream = now + kStreamCheckPeriod;
        CheckFollower(seen);
      }
      if (now >= next_sweep) {
        next_sweep = now + TimeToLive(settings_) / 4;
        Sweep();
      }
    }
    keeper_lock.lock();
  }
}

void JetStreamQueue::VerifyLeases() {
  // Each held record written again unchanged, all at once, with
  // compare-and-set: a success proves the lease still ours. Writes go to
  // the bucket's leader, which has just stored the heartbeat; a read might
  // meet a replica that does not answer.
  std::vector<SubscriberPtr> held;
  std::vector<RecordWrite> writes;
  SteadyTime beat;
  {
    std::lock_guard lock(mutex_);
    beat = heartbeat_unverified_;
    for (const auto& [id, subscriber] : subscribers_) {
      if (!subscriber->holds || subscriber->revision == 0) continue;
      held.push_back(subscriber);
      writes.push_back(RecordWrite{.key = subscriber->key, .value = EncodeSubscriberRecord(subscriber->record),
                                   .revision = subscriber->revision});
    }
  }
  if (!writes.empty()) WriteTogether(writes);
  const SteadyTime now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < writes.size(); ++i) {
    Subscriber& subscriber = *held[i];
    if (writes[i].status == NATS_OK) {
      Result<SubscriberRecord> record = DecodeSubscriberRecord(writes[i].value);
      if (!record) continue;
      std::lock_guard lock(mutex_);
      Adopt(subscriber, Stored{.record = std::move(*record), .revision = writes[i].written});
      subscriber.written = now;
      continue;
    }
    if (!writes[i].conflict) return;  // unknown: the leases stay void until the next beat
    // Changed meanwhile: by another daemon that took it, or by this one.
    Result<Stored> stored = ReadRecord(subscriber.key);
    if (!stored) return;
    std::lock_guard lock(mutex_);
    Adopt(subscriber, *stored);
  }
  std::vector<std::string> holding;
  {
    std::lock_guard lock(mutex_);
    heartbeat_sent_ = std::max(heartbeat_sent_, beat);
    for (const auto& [id, subscriber] : subscribers_) {
      if (subscriber->holds) holding.push_back(id);
    }
  }
  // Their connections (those of leases taken meanwhile as well) found no
  // valid lease while the heartbeat lapsed and wait.
  watch_.Notify(holding);
}

void JetStreamQueue::TakeWaitingLeases() {
  std::vector<SubscriberPtr> waiting;
  std::vector<SubscriberPtr> due;  // records to write again before they expire
  const auto refresh_after = TimeToLive(settings_) / 2;
  const SteadyTime now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      if (!subscriber->holds) {
        waiting.push_back(subscriber);
      } else if (now - subscriber->written > refresh_after) {
        due.push_back(subscriber);
      }
    }
  }
  std::map<std::string, bool> alive;
  for (const SubscriberPtr& subscriber : waiting) (void)TryTakeLease(subscriber, alive);
  for (const SubscriberPtr& subscriber : due) {
    Stored stored;
    {
      std::lock_guard lock(mutex_);
      stored = Stored{.record = subscriber->record, .revision = subscriber->revision};
    }
    Result<Stored> written = ChangeRecord(subscriber->key, std::move(stored), [&](SubscriberRecord& record) {
      return record.holder == daemon_id_;  // the same record, written again
    });
    if (!written) continue;
    std::lock_guard lock(mutex_);
    Adopt(*subscriber, *written);
    subscriber->written = now;
  }
}

void JetStreamQueue::WritePositions() {
  std::vector<std::pair<SubscriberPtr, uint64_t>> moved;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      if (subscriber->holds && subscriber->position > subscriber->record.confirmed) {
        moved.emplace_back(subscriber, subscriber->position);
      }
    }
  }
  for (const auto& [subscriber, position] : moved) {
    Stored stored;
    {
      std::lock_guard lock(mutex_);
      stored = Stored{.record = subscriber->record, .revision = subscriber->revision};
    }
    Result<Stored> written = ChangeRecord(subscriber->key, std::move(stored), [&](SubscriberRecord& record) {
      if (record.holder != daemon_id_ || record.confirmed >= position) return false;
      record.confirmed = position;
      return true;
    });
    if (!written) continue;
    std::lock_guard lock(mutex_);
    Adopt(*subscriber, *written);
    subscriber->written = std::chrono::steady_clock::now();
  }
}

void JetStreamQueue::FetchBacklogs() {
  struct Want {
    SubscriberPtr subscriber;
    uint64_t position;
    uint64_t limit;  // the index knows every message from here on
    SubscriptionRecord types;
  };
  std::vector<Want> wants;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      if (!subscriber->backlog_wanted || !subscriber->holds) continue;
      subscriber->backlog_wanted = false;
      wants.push_back(Want{subscriber, subscriber->position, index_.first(), subscriber->record.types});
    }
  }
  for (const Want& want : wants) {
    StreamMessagePtr next;
    bool complete = true;
    for (const auto& [type, since] : want.types) {
      const uint64_t from = std::max(want.position, since) + 1;
      if (from >= want.limit) continue;
      Result<StreamMessagePtr> read = ReadNext(type, from);
      if (!read) {
        Logf("queue: {}; tried again in a moment", read.error().message());
        complete = false;
        break;
      }
      if (*read != nullptr && (*read)->sequence < want.limit && (next == nullptr || (*read)->sequence < next->sequence)) {
        next = *read;
      }
    }
    {
      std::lock_guard lock(mutex_);
      Subscriber& subscriber = *want.subscriber;
      if (subscriber.position != want.position || !subscriber.holds) continue;
      if (!complete) {
        subscriber.backlog_wanted = true;  // at the next round
        continue;
      }
      if (next != nullptr) {
        subscriber.backlog = next;
      } else {
        subscriber.backlog_clear = std::max(subscriber.backlog_clear, want.limit - 1);
      }
    }
    watch_.Notify(want.subscriber->id);
  }
}

void JetStreamQueue::CheckFollower(FollowerSeen& seen) {
  Result<uint64_t> last = StreamLastSequence();
  if (!last) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  uint64_t index_last = 0;
  uint64_t followed = 0;
  bool following = false;
  {
    std::lock_guard lock(mutex_);
    index_last = index_.last();
    followed = followed_;
    following = following_;
  }
  // Messages in the stream at the last check and still not in the index:
  // the follower is slow or stuck, and the subscribers do not wait for it.
  if (!following || (seen.stream_last > seen.index_last && index_last < seen.stream_last)) CatchUp(*last);
  if (followed != seen.followed || followed >= *last) seen.followed_moved = now;
  seen.followed = followed;
  seen.stream_last = *last;
  {
    std::lock_guard lock(mutex_);
    seen.index_last = index_.last();
  }
  // A follower that fell silent while the stream grew (its consumer lost
  // with a node, say) is started again after the index's end. The client
  // library resets an ordered consumer by itself after most faults; a
  // restart here only after a longer silence keeps clear of those resets
  // (the library's unsubscribe reads a consumer name that a reset frees).
  const bool stuck = following && now - seen.followed_moved >= kFollowerSilence;
  if (following && !stuck) return;
  if (stuck) Logf("queue: the follower of stream {} stopped at {}; following again", settings_.stream, followed);
  StopFollowing();
  seen.followed_moved = now;  // the new one has as long
  if (Status started = StartFollowing(seen.index_last + 1); !started) {
    Logf("queue: {}; tried again in a moment", started.error().message());
  }
}

void JetStreamQueue::CatchUp(uint64_t last) {
  uint64_t next = 0;
  {
    std::lock_guard lock(mutex_);
    next = index_.last() + 1;
  }
  std::set<std::string> types;
  for (size_t read_count = 0; next <= last && read_count < kLongestCatchUp; ++read_count) {
    // The leader, not any replica: a replica that hangs would let each
    // read wait for its whole timeout.
    Result<StreamMessagePtr> read = ReadFromLeader(next);
    if (!read) {
      Logf("queue: {}; tried again in a moment", read.error().message());
      break;
    }
    ++next;
    const StreamMessagePtr& message = *read;
    if (message == nullptr || message->type.empty()) continue;  // expired, or logged by the follower
    types.insert(message->type);
    {
      std::lock_guard lock(mutex_);
      index_.Add(message);
    }
    // The first subscribers get theirs while the rest is read.
    if (read_count % kCatchUpNotifyEvery == 0 || next > last) {
      for (const std::string& type : types) NotifyType(type);
      types.clear();
    }
  }
  for (const std::string& type : types) NotifyType(type);
}

void JetStreamQueue::Sweep() {
  kvKeysList keys{};
  if (kvStore_Keys(&keys, connection_->bucket, nullptr) != NATS_OK) return;
  std::vector<std::string> names;
  for (int i = 0; i < keys.Count; ++i) names.emplace_back(keys.Keys[i]);
  kvKeysList_Destroy(&keys);
  const int64_t now_ns = WallMilliseconds() * 1'000'000;  // the nodes' clock, as kvEntry_Created()
  const int64_t half_ns = static_cast<int64_t>(TimeToLive(settings_).count()) / 2;
  std::map<std::string, bool> alive;
  std::optional<std::map<std::string, uint64_t, std::less<>>> last;
  SubscriptionRecord all_types;
  if (settings_.message_types) {
    for (const std::string& type : *settings_.message_types) all_types.emplace(type, 0);
  }
  for (const std::string& key : names) {
    if (key.starts_with(kHeartbeatPrefix)) continue;
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, connection_->bucket, key.c_str()) != NATS_OK) continue;
    const int64_t created = kvEntry_Created(entry);
    const uint64_t revision = kvEntry_Revision(entry);
    const std::string value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
    kvEntry_Destroy(entry);
    if (now_ns - created < half_ns) continue;  // written lately: lives a while yet
    Result<SubscriberRecord> record = DecodeSubscriberRecord(value);
    if (!record || (!record->holder.empty() && HolderAlive(record->holder, alive))) continue;
    if (!last) {
      Result<std::map<std::string, uint64_t, std::less<>>> read = LastOfEachType(all_types);
      if (!read) return;
      last = std::move(*read);
    }
    bool waiting = false;
    for (const auto& [type, since] : record->types) {
      const auto found = last->find(type);
      waiting |= found != last->end() && found->second > std::max(since, record->confirmed);
    }
    // Messages wait for the absent subscriber: its record stays as long.
    if (waiting) {
      uint64_t written = 0;
      (void)kvStore_Update(&written, connection_->bucket, key.c_str(), value.data(), static_cast<int>(value.size()),
                           revision);
    }
  }
}

}  // namespace zentiq
