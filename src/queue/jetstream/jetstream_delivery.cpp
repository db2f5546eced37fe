// Delivery to the subscribers whose lease this process holds: the next
// message is a lookup in the index (or the backlog the keeper read),
// confirms are written into the subscribers' records, all of a batch at
// once.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

// Hands one message at a time to each subscriber held here and records its confirmation. Lease()
// marks a sequence as leased, and the mark stays until ConfirmAll() stores the progress or
// Release() gives the message back; both then notify the watchers so that Lease() is called again.
// NotifyType() does the same for newly indexed messages. Subscriber state is guarded by mutex_,
// which is let go before record writes and notifications. What Lease() cannot find in memory it
// leaves to the keeper thread.
bool JetStreamQueue::LeaseValidLocked(const Subscriber& subscriber) const {
  if (!subscriber.holds) return false;
  // Another daemon may take the lease lease_time after the last heartbeat:
  // delivery stops a fifth of it earlier.
  const auto margin = std::chrono::nanoseconds(settings_.lease_time - settings_.lease_time / 5);
  // With a lease_time of 10 s, delivery stops 8 s after heartbeat_sent_. The steady clock keeps
  // wall-clock jumps out of this.
  return std::chrono::steady_clock::now() < heartbeat_sent_ + margin;
}

// An empty result means nothing to deliver now: no valid lease here, a message still out, or none
// found. ErrStaleMessage reports one expired message per call.
Result<std::optional<MessageQueue::MessageLease>> JetStreamQueue::Lease(std::string_view subscriberId) {
  bool wake_keeper = false;
  Result<std::optional<MessageLease>> result = std::optional<MessageLease>();
  {
    std::lock_guard lock(mutex_);
    if (!is_open_) return Fail("queue was not opened yet");
    const auto found = subscribers_.find(subscriberId);
    if (found == subscribers_.end() || !LeaseValidLocked(*found->second)) return std::optional<MessageLease>();
    Subscriber& subscriber = *found->second;
    if (subscriber.stale > 0) {
      --subscriber.stale;
      return std::unexpected(ErrStaleMessage());
    }
    if (subscriber.leased) return std::optional<MessageLease>();  // one message at a time
    StreamMessagePtr next;
    // The index can answer only if nothing between the position and its start is unchecked. With
    // first() at 100 and position 40, the backlog is needed until the keeper raises backlog_clear
    // to 99; then 99 + 1 reaches 100.
    const uint64_t after = std::max(subscriber.position, subscriber.backlog_clear);
    if (after + 1 >= index_.first()) {
      next = index_.Next(subscriber.record.types, subscriber.position);
    } else if (subscriber.backlog != nullptr && subscriber.backlog->sequence > subscriber.position) {
      next = subscriber.backlog;
    } else {
      // A backlog message at or before the position is used up, so the keeper is asked for the one
      // after it.
      subscriber.backlog = nullptr;
      subscriber.backlog_wanted = true;
      wake_keeper = true;
    }
    if (next != nullptr) {
      const int64_t age_ns = clock_->Now().UnixNano() - next->published_ns;
      // The cast keeps the product in 64 bits: 3 seconds are already 3,000,000,000 ns, more than a
      // 32-bit int holds.
      if (age_ns > static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000) {
        // Skipped for good; the keeper writes the new position.
        subscriber.position = next->sequence;
        wake_keeper = true;
        result = std::unexpected(ErrStaleMessage());
      } else {
        subscriber.leased = next->sequence;
        result = std::optional<MessageLease>(MessageLease{
            .subscriber_id = subscriber.id,
            .key = fmt::format("{} {}", next->published_ns, next->type),
            .data = next->body,
            .sequence = next->sequence,
            .handle = std::const_pointer_cast<void>(std::static_pointer_cast<const void>(next)),
        });
      }
    }
  }
  if (wake_keeper) {
    {
      // Set under keeper_mutex_, or the keeper could miss it between testing its condition and
      // going to sleep.
      std::lock_guard lock(keeper_mutex_);
      keeper_work_ = true;
    }
    // The beater waits on the same condition variable, so waking just one thread might leave the
    // keeper asleep.
    keeper_wake_.notify_all();
  }
  return result;
}

Status JetStreamQueue::ConfirmAll(std::span<const MessageLease> leases) {
  if (leases.empty()) return {};
  // One write per subscriber whose lease is here; the others (the
  // subscriber left meanwhile) one by one.
  std::vector<RecordWrite> writes;
  std::vector<SubscriberPtr> writers;
  std::vector<size_t> lease_of_write;
  std::vector<size_t> alone;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < leases.size(); ++i) {
      const auto found = subscribers_.find(leases[i].subscriber_id);
      // Revision 0 means the record is not stored yet, so there is no revision to compare against.
      if (found == subscribers_.end() || !found->second->holds || found->second->revision == 0) {
        alone.push_back(i);
        continue;
      }
      Subscriber& subscriber = *found->second;
      SubscriberRecord record = subscriber.record;
      // Progress never moves back, and skipped stale messages are stored along: confirmed 10,
      // position 14 and lease 15 give 15, while a late lease 12 gives 14.
      record.confirmed = std::max({record.confirmed, subscriber.position, leases[i].sequence});
      writes.push_back(RecordWrite{.key = subscriber.key, .value = EncodeSubscriberRecord(record),
                                   .revision = subscriber.revision});
      // Kept so that the outcome can be applied even if the id leaves subscribers_ during the
      // write.
      writers.push_back(found->second);
      lease_of_write.push_back(i);
    }
  }
  if (!writes.empty()) WriteTogether(writes);
  std::optional<std::pair<size_t, std::string>> first_failure;
  auto fail = [&](size_t lease, std::string why) {
    // Retries run after the batch, so a later failure can belong to an earlier lease; the lowest
    // index is reported.
    if (!first_failure || lease < first_failure->first) first_failure.emplace(lease, std::move(why));
  };
  std::vector<std::string> settled;  // their next message may go out now
  // Needs mutex_ held. A late confirm of 12 while 15 is out leaves 15 leased.
  auto settle = [&](Subscriber& subscriber, const MessageLease& lease) {
    subscriber.position = std::max(subscriber.position, lease.sequence);
    if (subscriber.leased == lease.sequence) subscriber.leased.reset();
    subscriber.written = std::chrono::steady_clock::now();
    settled.push_back(subscriber.id);
  };
  std::vector<size_t> again;
  {
    std::lock_guard lock(mutex_);
    for (size_t w = 0; w < writes.size(); ++w) {
      Subscriber& subscriber = *writers[w];
      const MessageLease& lease = leases[lease_of_write[w]];
      if (writes[w].status == NATS_OK) {
        if (Result<SubscriberRecord> record = DecodeSubscriberRecord(writes[w].value); record) {
          Adopt(subscriber, Stored{.record = std::move(*record), .revision = writes[w].written});
        }
        settle(subscriber, lease);
      } else if (writes[w].conflict) {
        again.push_back(lease_of_write[w]);  // changed meanwhile: read and try again below
      } else {
        if (NotAnswered(writes[w].status)) NoteAnswered(false);
        fail(lease_of_write[w], StatusText(writes[w].status));
      }
    }
  }
  // Conflicts count as answers too; any other failure in the batch prevents this.
  if (!writes.empty() && !first_failure) NoteAnswered(true);
  again.insert(again.end(), alone.begin(), alone.end());
  for (const size_t i : again) {
    const MessageLease& lease = leases[i];
    const std::string key = SubscriberName(lease.subscriber_id);
    Result<Stored> now = ReadRecord(key);
    if (!now) {
      fail(i, now.error().message());
      continue;
    }
    bool lost = false;
    Result<Stored> changed = ChangeRecord(key, std::move(*now), [&](SubscriberRecord& record) {
      // Confirmed after its connection left is confirmed still, unless
      // another daemon delivers to the id by now.
      lost = !record.holder.empty() && record.holder != daemon_id_;
      // An already confirmed sequence needs no write and counts as success.
      if (lost || record.confirmed >= lease.sequence) return false;
      record.confirmed = lease.sequence;
      return true;
    });
    if (!changed) {
      fail(i, changed.error().message());
      continue;
    }
    if (lost) {
      fail(i, "lease lost to another daemon");
      continue;
    }
    std::lock_guard lock(mutex_);
    if (const auto found = subscribers_.find(lease.subscriber_id); found != subscribers_.end()) {
      Adopt(*found->second, *changed);
      settle(*found->second, lease);
    }
  }
  // Runs before the failure is returned: subscribers that were settled go on even if another lease
  // failed.
  watch_.Notify(settled);
  if (!first_failure) return {};
  const MessageLease& failed = leases[first_failure->first];
  return Failf("error confirming message id {} for subscriber {}: {}", failed.key, ClientText(failed.subscriber_id),
               first_failure->second);
}

void JetStreamQueue::Release(const MessageLease& lease) {
  {
    std::lock_guard lock(mutex_);
    const auto found = subscribers_.find(lease.subscriber_id);
    // Nobody here serves the id any more: its position is where it was.
    if (found == subscribers_.end() || found->second->leased != lease.sequence) return;
    found->second->leased.reset();  // the next lease of this id takes it again
  }
  watch_.Notify(lease.subscriber_id);
}

WatchId JetStreamQueue::Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  return watch_.Add(subscriberId, std::move(on_key));
}

void JetStreamQueue::Unwatch(WatchId id) { watch_.Remove(id); }

// Call it after the message is in the index, as Follow() and CatchUp() do; a subscriber woken
// earlier would find nothing.
void JetStreamQueue::NotifyType(const std::string& type) {
  std::vector<std::string> ready;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, subscriber] : subscribers_) {
      // Subscribers with a message out are left alone, as its confirm or release notifies them.
      if (subscriber->holds && !subscriber->leased && subscriber->record.types.contains(type)) ready.push_back(id);
    }
  }
  watch_.Notify(ready);
}

}  // namespace zentiq
