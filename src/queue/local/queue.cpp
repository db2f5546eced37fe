/*
 * Stores each published body once and puts its key into the queue of every subscriber of its type.
 * Consumers lease a key, have the body looked up, and then confirm or release the lease; a
 * periodic cleanup deletes old bodies and then the keys that point to them. Operations hold the
 * state lock shared while they use the stores, and opening and closing take it exclusively.
 * Closing first raises a flag and a stop request, so that blocked hand-offs let go of the shared
 * lock it has to wait for.
 */
#include "queue/local/queue.h"

#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/local/home_directory.h"
#include "queue/queue_metrics.h"

namespace zentiq {
namespace {

// Both names are part of the path on disk: a changed one points Open() and Clear() at another
// folder, away from the data already stored.
constexpr std::string_view kMessageStoreFolder = "msg.db";
constexpr std::string_view kPrefixQueueFolder = "subs.db";
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Subscribers named in the log per cleanup; the rest are counted.
constexpr uint64_t kExpiredLogLines = 20;

std::unexpected<Error> NotOpenError() { return Fail("queue was not opened yet"); }

constexpr std::string_view kClosedWhileWaiting = "queue closed while the message was waiting";

// The time comes first, so the keys of all types lie together by age and the cleanup can select
// old ones as one range.
std::string MessageKey(int64_t nanoseconds, std::string_view messageType) {
  return fmt::format("{} {}", nanoseconds, messageType);
}

// Text that a fmt format prints as it is.
std::string EscapeForFormat(std::string_view text) {
  // Doubles braces, which fmt prints as single ones: a queue named "a{b}" goes into the format as
  // "a{{b}}" and adds no placeholder.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '{' || c == '}') out.push_back(c);
  }
  return out;
}

// now - seconds, or -1 when that lies before the epoch.
int64_t SubtractSeconds(int64_t now, uint64_t seconds) {
  // Works in whole seconds first, so that a huge age is turned away before it is multiplied. With
  // now at 5,500,000,000, an age of 5 gives 500,000,000, while 6 exceeds the 5 whole seconds and
  // gives -1.
  if (now < 0) return -1;
  const auto whole_seconds = static_cast<uint64_t>(now / kNanosecondsPerSecond);
  if (seconds > whole_seconds) return -1;
  // Both terms fit: seconds * 1e9 <= now.
  const int64_t limit = now - static_cast<int64_t>(seconds) * kNanosecondsPerSecond;
  return limit;
}

}  // namespace


void TTLInSecondsQueueOption::set(Queue& queue) const { queue.time_to_live_in_seconds_ = seconds; }
// Not checked here: a zero or negative interval is refused by Open().
void CleanupIntervalQueueOption::set(Queue& queue) const { queue.cleanup_interval_ = interval; }
// The clock is dereferenced by Open() and by every publish, so it must not be null.
void ClockQueueOption::set(Queue& queue) const { queue.clock_ = clock; }

Result<std::unique_ptr<Queue>> NewQueue(Context ctx, std::string name, MessageTypeList messageTypes,
                                        std::span<const QueueOption* const> options) {
  std::unique_ptr<Queue> queue(new Queue(std::move(ctx), std::move(name), std::move(messageTypes)));
  // Options are applied in order, so a later one overrides an earlier one of its kind; null
  // entries are skipped.
  for (const QueueOption* option : options) {
    if (option != nullptr) option->set(*queue);
  }
  return queue;
}

Queue::Queue(Context ctx, std::string name, MessageTypeList messageTypes)
    : ctx_(std::move(ctx)),
      name_(std::move(name)),
      message_types_(std::move(messageTypes)),
      clock_(&SystemClock()) {}

Queue::~Queue() {
  if (is_open()) (void)Close();
}

bool Queue::is_open() const {
  // Tested before the lock, so the answer turns false as soon as Close() starts, even while
  // operations are still finishing.
  if (closing_.load()) return false;
  std::shared_lock state(state_mutex_);
  return is_open_;
}

// The shared lock of an operation, or nothing when the queue is closing or
// not open.
std::optional<std::shared_lock<std::shared_mutex>> Queue::EnterOperation() const {
  // Keeps new operations from joining the shared holders that Close() waits for. A caller that
  // passes this test just before the flag is set is caught by the second test, or runs while
  // Close() waits for it.
  if (closing_.load()) return std::nullopt;
  std::shared_lock state(state_mutex_);
  if (!is_open_) return std::nullopt;
  return state;
}

// --- Paths and key layout ---------------------------------------------------

Result<std::filesystem::path> Queue::getStorePath(std::string_view folder) const {
  // For a queue named "/jobs" the result is jobs/msg.db or jobs/subs.db below the home directory.
  Result<std::filesystem::path> home = UserHomeDir();
  if (!home) return home;
  // Joined like path components: a name with a leading separator stays
  // inside the home directory.
  return (*home / std::filesystem::path(name_).relative_path() / folder).lexically_normal();
}

Result<std::filesystem::path> Queue::getMessageStorePath() const { return getStorePath(kMessageStoreFolder); }
Result<std::filesystem::path> Queue::getPrefixQueuePath() const { return getStorePath(kPrefixQueueFolder); }

// A queue named "jobs" gives " &jobs:". This text is part of every subscription key, so changing
// it or the queue's name hides the subscriptions already stored.
std::string Queue::getSubscriptionKeySeparator() const { return fmt::format(" &{}:", name_); }

std::string Queue::getSubscriptionKeyFormat() const {
  // The queue name goes into the format as literal text.
  return "subscriptions:{}" + EscapeForFormat(getSubscriptionKeySeparator()) + "{}";
}

// --- Lifecycle --------------------------------------------------------------

Status Queue::connectToMessageStore() {
  Result<std::filesystem::path> path = getMessageStorePath();
  if (!path) return Fail(path.error());
  Result<std::unique_ptr<KeyValueStore>> store = KeyValueStore::Open(*path);
  if (!store) return Fail(store.error());
  store_ = std::move(*store);
  return {};
}

Status Queue::connectToPrefixQueue() {
  Result<std::filesystem::path> path = getPrefixQueuePath();
  if (!path) return Fail(path.error());
  Result<std::unique_ptr<PrefixQueue>> pq = PrefixQueue::Open(*path);
  if (!pq) return Fail(pq.error());
  pq_ = std::move(*pq);
  return {};
}

Result<Task> Queue::makeCleanupTask() {
  return NewTask(cleanup_interval_, [this] { (void)Vacuum(); }, *clock_);
}

Status Queue::CloseStores() {
  // Both stores are closed even if the first fails, and the first error is the one reported.
  // Stores that were not opened are skipped, so Open() can use this to undo a partial start.
  Status first;
  if (pq_) {
    first = pq_->Close();
    pq_.reset();
  }
  if (store_) {
    Status closed = store_->Close();
    store_.reset();
    if (first && !closed) first = std::move(closed);
  }
  return first;
}

Status Queue::Open() {
  // The lifecycle mutex keeps Open(), Close() and Clear() apart for their whole length, also while
  // the state lock is released in between.
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::unique_lock state(state_mutex_);
  if (is_open_) return Fail("queue is already open");
  if (cleanup_interval_ <= Duration::zero()) {
    return Failf("cleanup interval must be greater than zero, got {}", FormatDuration(cleanup_interval_));
  }
  // A failure at any step closes what was opened before it, so is_open_ becomes true only with
  // both stores and the cleanup task in place.
  if (Status opened = connectToMessageStore(); !opened) return opened;
  if (Status opened = connectToPrefixQueue(); !opened) {
    (void)CloseStores();
    return opened;
  }
  Result<Task> task = makeCleanupTask();
  if (!task) {
    (void)CloseStores();
    return Fail(task.error());
  }
  cleanup_task_ = std::move(*task);
  // A stop request cannot be taken back: with the source of an earlier Close(), every hand-off
  // after reopening would give up at once.
  close_source_ = std::stop_source();
  is_open_ = true;
  // Released before the thread starts, so that a first Vacuum() need not wait for it. Close()
  // still cannot run, as the lifecycle mutex is held until the thread is stored.
  state.unlock();
  cleanup_thread_ = std::thread([task = cleanup_task_]() mutable { task.Start(); });
  return {};
}

Status Queue::Close() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::shared_lock state(state_mutex_);
    if (!is_open_) return NotOpenError();
    // From here on new calls fail at once, and waiting hand-offs give up.
    closing_.store(true);
    close_source_.request_stop();
  }
  // Before taking the lock exclusively: a Vacuum in progress holds it shared.
  cleanup_task_.Stop();
  // Joined before the stores are closed, since the task's function uses this object and its
  // stores.
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  cleanup_task_ = Task{};

  // Waits until the last running operation has left. Only then are the stores free of users and
  // can be closed.
  std::unique_lock state(state_mutex_);
  is_open_ = false;
  // Reset only after is_open_ is false; in the other order, a new call could slip in between.
  closing_.store(false);
  return CloseStores();
}

Status Queue::Clear() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    // The state lock is needed only for the test. The lifecycle mutex, still held during the
    // removal, keeps Open() from starting on half-removed folders.
    std::shared_lock state(state_mutex_);
    if (is_open_) return Fail("the queue is still open. Close it first");
  }
  return clear();
}

Status Queue::clear() {
  for (auto getPath : {&Queue::getMessageStorePath, &Queue::getPrefixQueuePath}) {
    Result<std::filesystem::path> path = (this->*getPath)();
    if (!path) return Fail(path.error());
    std::error_code ec;
    // A folder that does not exist counts as removed, so clearing a queue that was never opened
    // succeeds. If the second folder fails, the first stays removed.
    std::filesystem::remove_all(*path, ec);
    if (ec) return Failf("remove {}: {}", path->string(), ec.message());
  }
  return {};
}

// --- Publishing -------------------------------------------------------------

Result<std::string> Queue::saveDataToStore(std::string_view id, std::string_view data) {
  // Covers the choice of the key and the write together: two publishers of one type could
  // otherwise both find a key free, and one body would replace the other.
  std::lock_guard lock(key_mutex_);
  int64_t nanoseconds = clock_->Now().UnixNano();
  const auto last = last_key_time_.find(std::string(id));
  // Keeps keys of one type rising when the clock stands still or steps back: with the last key at
  // 100 and the clock at 100 or 90, the next is 101.
  if (last != last_key_time_.end() && nanoseconds <= last->second) nanoseconds = last->second + 1;
  // The store may hold keys from before a restart (or a clock set back).
  std::string key = MessageKey(nanoseconds, id);
  // Moves on a nanosecond at a time until the key is free: if 101 and 102 are stored already, the
  // body goes under 103.
  while (true) {
    Result<std::optional<std::string>> existing = store_->Get(key);
    if (!existing) return Fail(existing.error().Wrap("error saving data to message store: "));
    if (!existing->has_value()) break;
    key = MessageKey(++nanoseconds, id);
  }
  if (Status put = store_->Put(key, data); !put) {
    return Fail(put.error().Wrap("error saving data to message store: "));
  }
  // Recorded only after the body is stored, with the time actually used, including the steps of
  // the loop above.
  last_key_time_.insert_or_assign(std::string(id), nanoseconds);
  return key;
}

Result<std::vector<std::string>> Queue::getSubscriberIdsForMessageType(std::string_view messageType) {
  const std::string subscriptionKeyFormat = getSubscriptionKeyFormat();
  const std::string startKey = fmt::format(fmt::runtime(subscriptionKeyFormat), messageType, "");
  // "!" is the character right after the blank that follows the type in a key. For the type "news"
  // in the queue "q", the range runs from "subscriptions:news &q:" to "subscriptions:news! &q:".
  const std::string nextMessageType = std::string(messageType) + "!";
  const std::string endKey = fmt::format(fmt::runtime(subscriptionKeyFormat), nextMessageType, "");

  // The range also holds the keys of types that are this type, a blank and
  // more text; only keys that begin with this type's full prefix belong to
  // it, and the rest of such a key is the subscriber id, whole.
  std::vector<std::string> subscriberIds;
  Status walked = store_->WalkKeys(startKey, endKey, [&](std::string_view key) {
    // For "news", a key of the type "news extra" lies in the range but lacks the full prefix and
    // is dropped here.
    if (key.starts_with(startKey)) subscriberIds.emplace_back(key.substr(startKey.size()));
    return true;
  });
  if (!walked) {
    return Failf("error retreiving subscriptions for {}: {}", messageType, walked.error().message());
  }
  return subscriberIds;
}

Status Queue::addDataToSubscriberQueues(std::span<const std::string> subscriberIds, std::string_view dataKey) {
  return pq_->EnqueueToAll(subscriberIds, dataKey);
}

Status Queue::Publish(std::string_view messageType, std::string_view data, std::string_view /*messageId*/) {
  return Enqueue(messageType, data);
}

Status Queue::Enqueue(std::string_view messageType, std::string_view data) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  // The body is stored before any subscriber can see its key. In the other order, a fast consumer
  // would find no body and drop the key as stale.
  Result<std::string> key = saveDataToStore(messageType, data);
  if (!key) return Fail(key.error());
  Result<std::vector<std::string>> subscriberIds = getSubscriberIdsForMessageType(messageType);
  if (!subscriberIds) return Fail(subscriberIds.error());
  // With no subscribers this succeeds without a write, and the body stays until the cleanup. If it
  // fails, no queue has the key, though the body is already stored.
  if (Status added = addDataToSubscriberQueues(*subscriberIds, *key); !added) {
    return Failf("error loading data to {} Queue: {}", messageType, added.error().message());
  }
  // Watchers are told only after the key is in their queues, so one that leases at once can find
  // it.
  watch_.Notify(*subscriberIds);
  QueueCounters().published.With({std::string(messageType)}).Add();
  return {};
}

// --- Consuming --------------------------------------------------------------

Result<std::optional<Queue::MessageLease>> Queue::leaseLocked(std::string_view subscriberId) {
  // The caller must hold the shared state lock. Once a key is leased, each way out hands the lease
  // on, releases it or confirms it; a lease left behind would block its item until the queue is
  // reopened.
  Result<std::optional<PrefixQueue::LeasedItem>> leased = pq_->Lease(subscriberId);
  if (!leased) {
    return Failf("error retrieving next message id for subscriber {}: {}", subscriberId, leased.error().message());
  }
  if (!*leased) return std::nullopt;
  PrefixQueue::LeasedItem& item = **leased;
  MessageBody body = bodies_.Find(item.item);
  // The kept bodies are asked first; only a miss costs a read from the store.
  if (!body) {
    Result<std::optional<std::string>> stored = store_->Get(item.item);
    // This release goes straight to the prefix queue, so no watcher is woken for a body that has
    // just failed to read.
    if (!stored) {
      // The body may be readable later: the key stays first.
      pq_->Release(subscriberId, item.sequence);
      return Failf("error retrieving message of id: {} for susbcriber: {}: {}", item.item, subscriberId,
                   stored.error().message());
    }
    if (!stored->has_value()) {
      // The cleanup deleted the body: the key can only be skipped.
      (void)pq_->Confirm(subscriberId, item.sequence);
      return Fail(ErrStaleMessage());
    }
    body = bodies_.Keep(item.item, std::move(**stored));
  }
  return MessageLease{std::string(subscriberId), std::move(item.item), std::move(body), item.sequence};
}

void Queue::releaseLocked(std::string_view subscriberId, uint64_t sequence) {
  // Released before the notice goes out, so that a woken watcher can lease the item again.
  pq_->Release(subscriberId, sequence);
  watch_.Notify(subscriberId);
}

Result<std::optional<Queue::MessageLease>> Queue::Lease(std::string_view subscriberId) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  return leaseLocked(subscriberId);
}

Status Queue::ConfirmAll(std::span<const MessageLease> leases) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  // The references only view the subscriber ids inside the leases, which outlive this call.
  std::vector<PrefixQueue::LeaseRef> refs;
  refs.reserve(leases.size());
  for (const MessageLease& lease : leases) refs.push_back({lease.subscriber_id, lease.sequence});
  if (Status confirmed = pq_->ConfirmAll(refs); !confirmed) {
    return Failf("error confirming {} messages: {}", leases.size(), confirmed.error().message());
  }
  return {};
}

void Queue::Release(const MessageLease& lease) {
  const auto state = EnterOperation();
  // On a closed queue there is nothing to do: leases are held in memory only, so the item is
  // available again after the next Open().
  if (state) releaseLocked(lease.subscriber_id, lease.sequence);
}

Status Queue::Dequeue(std::string_view subscriberId, MessageHandoff& messageChan) {
  // Held while the hand-off waits, so that Close() cannot free the stores
  // under it; Close() ends the wait through close_source_ first.
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  Result<std::optional<MessageLease>> leased = leaseLocked(subscriberId);
  if (!leased) return Fail(leased.error());
  // Also reached when other consumers have leased all the items, so this error does not mean that
  // Length() is zero.
  if (!*leased) {
    return Failf("error retrieving next message id for subscriber {}: prefix queue is empty", subscriberId);
  }
  const MessageLease& lease = **leased;
  Status handed =
      messageChan.Send(QueuedMessage{lease.key, *lease.data}, close_source_.get_token(), kClosedWhileWaiting);
  // Not taken, so the item goes back in front of those never leased, and the hand-off's own error
  // tells the caller why.
  if (!handed) {
    releaseLocked(subscriberId, lease.sequence);
    return handed;
  }
  // The receiver has the message; if its removal fails, it comes again.
  (void)pq_->Confirm(subscriberId, lease.sequence);
  return {};
}

Status Queue::PutBack(std::string_view subscriberId, std::string_view messageKey) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  if (Status back = pq_->PutBack(subscriberId, messageKey); !back) {
    return Failf("error putting back message id {} for subscriber {}: {}", messageKey, subscriberId,
                 back.error().message());
  }
  watch_.Notify(subscriberId);
  return {};
}

WatchId Queue::Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) {
  // Needs no open queue and no state lock, so a watcher can be added before Open().
  return watch_.Add(subscriberId, std::move(on_key));
}

void Queue::Unwatch(WatchId id) { watch_.Remove(id); }

Result<std::vector<std::string>> Queue::Subscribers(std::string_view messageType) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  return getSubscriberIdsForMessageType(messageType);
}

uint64_t Queue::WaitingKeys() const {
  const auto state = EnterOperation();
  // A closed queue gives the same answer as an empty one; callers that care must ask is_open().
  if (!state) return 0;
  return pq_->TotalLength();
}

// --- Subscriptions ----------------------------------------------------------

Status Queue::Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  // An empty list means all the types the queue was created with. Without such a list, nothing is
  // subscribed and the call still succeeds.
  if (messageTypes.empty() && message_types_) messageTypes = *message_types_;
  const std::string subscriptionKeyFormat = getSubscriptionKeyFormat();
  for (const std::string& messageType : messageTypes) {
    const std::string key = fmt::format(fmt::runtime(subscriptionKeyFormat), messageType, subscriberId);
    // A subscriber that reconnects is usually subscribed already: a read
    // instead of a write keeps reconnects from growing the store's log.
    Result<std::optional<std::string>> existing = store_->Get(key);
    // A failed read is not reported; the write below is then tried and decides the outcome.
    if (existing && existing->has_value()) continue;
    if (Status put = store_->Put(key, ""); !put) return Fail(put.error().Wrap("error subscribing: "));
  }
  return {};
}

Status Queue::Unsubscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  const std::string subscriptionKeyFormat = getSubscriptionKeyFormat();
  // An empty list removes nothing here, unlike in Subscribe(). Keys already in the subscriber's
  // queue stay there, and a failure leaves the earlier types unsubscribed.
  for (const std::string& messageType : messageTypes) {
    const std::string key = fmt::format(fmt::runtime(subscriptionKeyFormat), messageType, subscriberId);
    if (Status deleted = store_->Delete(key); !deleted) {
      return Fail(deleted.error().Wrap("error unsubscribing: "));
    }
  }
  return {};
}

// --- Cleanup ----------------------------------------------------------------

Status Queue::Vacuum() {
  const auto state = EnterOperation();
  if (!state) return NotOpenError();
  // When the age reaches back before the epoch this is -1, and the bound "-1!" sorts below "0", so
  // no key counts as expired.
  const int64_t limitNs = SubtractSeconds(clock_->Now().UnixNano(), time_to_live_in_seconds_);
  // "<limitNs> <type>" sorts below "<limitNs>!" because a blank sorts below
  // "!"; a key one nanosecond later sorts above it.
  const std::string lastStaleKey = fmt::format("{}!", limitNs);
  std::vector<std::string> staleKeys;
  // Starts at "0", so the subscription keys in the same store, which begin with "s", are out of
  // reach.
  Status walked = store_->WalkKeys("0", lastStaleKey, [&](std::string_view key) {
    staleKeys.emplace_back(key);
    return true;
  });
  if (!walked) return Fail(walked.error().Wrap("error accessing stale messages: "));
  // Bodies go before the keys that name them. A consumer that leases such a key in between can get
  // the stale error, which removes the key as well.
  if (Status deleted = store_->DeleteAll(staleKeys); !deleted) return deleted;
  QueueCounters().bodies_removed.Add(staleKeys.size());
  return removeExpiredKeys(lastStaleKey);
}

Status Queue::removeExpiredKeys(std::string_view lastStaleKey) {
  // The keys whose bodies the cleanup deletes: they could only ever be
  // skipped as stale.
  const auto expired = [lastStaleKey](std::string_view key) { return key >= "0" && key < lastStaleKey; };
  // Counts subscribers, not messages, as the callback runs once per queue that lost items. With 23
  // of them, 20 are logged by name and the rest as "3 more".
  uint64_t subscribers = 0;
  const auto removed = [&](std::string_view subscriberId, uint64_t count) {
    QueueCounters().expired.Add(count);
    if (++subscribers <= kExpiredLogLines) LogExpired(subscriberId, count);
  };
  Status cleaned = pq_->RemoveExpired(expired, removed);
  // Logged before the error is looked at, so queues cleaned ahead of a failure are still reported.
  if (subscribers > kExpiredLogLines) {
    Logf("cleanup: {} more subscribers had messages expire before delivery", subscribers - kExpiredLogLines);
  }
  if (!cleaned) return Fail(cleaned.error().Wrap("error removing expired keys from subscriber queues: "));
  // Compaction goes through the whole queue database, so it is skipped when no queue lost a key.
  if (subscribers == 0) return {};
  // Deleted records take disk space until they are compacted away.
  return pq_->Compact();
}

}  // namespace zentiq
