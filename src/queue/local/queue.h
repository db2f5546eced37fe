// A durable publish/subscribe queue kept in two embedded stores in the
// folder `name` of the user's home directory ($HOME, else the user
// database's entry): the message store "msg.db" and the subscriber queues
// "subs.db", each created with any missing parents when first opened.
//
// A producer publishes an opaque byte payload under a message type with
// Enqueue(). The body is stored once, under its message key: the publish
// time as decimal nanoseconds since the Unix epoch, a blank and the type
// ("1718000000000000000 ifa_nominations"). The key is then appended to the
// subscriber queue of every subscriber of that type. A consumer takes its
// messages one at a time with Dequeue(), in the order in which their keys
// reached its queue. Vacuum(), run once per cleanup interval by a task that
// Open() starts, deletes the bodies older than the time to live; a consumer
// that reaches the key of a deleted body gets ErrStaleMessage() and goes on
// with the next one. Subscriptions are records of the message store with an
// empty value under "subscriptions:<type> &<name>:<subscriber id>".
//
// Durability: every write is in RocksDB's write-ahead log before the call
// that made it returns, so whatever a call reported as done survives a
// crash of the process. The log is not synced to the disk: a power loss or
// an operating-system crash can lose the writes of the last moments (a
// publish may vanish or a dequeued key come back; nothing is reordered).
//
// Errors are values; their texts are listed with each operation. Every
// operation but Open() and Clear() fails with "queue was not opened yet" on
// a queue that is not open.
//
// Consumers either take messages with Dequeue() and a hand-off (the
// system's single-message dequeue, with PutBack() for a message taken but
// not delivered; the server does not use it), or lease them, as the server
// does: Lease() hands out the next message without removing it,
// ConfirmAll() removes it once it was delivered, Release() makes it the
// next to deliver again. Leases live in memory only: after a crash every leased message is
// still in its subscriber queue and is delivered again, so delivery through
// leases is at least once. Watch() asks for a wake-up when a key reaches a
// subscriber queue, so that an idle consumer needs no polling.
//
// Thread safety: Enqueue, Dequeue, Lease, ConfirmAll, Release, PutBack, Watch,
// Subscribe, Unsubscribe and Vacuum may be called from any number of
// threads at once. Open, Close and Clear may be called from any thread;
// Close refuses new calls at once, ends every Dequeue() that waits on its
// hand-off (its message goes back to the head of its subscriber queue),
// waits for the calls in progress and only then closes the stores.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "queue/local/key_value_store.h"
#include "queue/message_body_cache.h"
#include "queue/local/message_handoff.h"
#include "queue/message_queue.h"
#include "queue/local/prefix_queue.h"
#include "queue/subscriber_watch.h"
#include "scheduling/clock.h"
#include "scheduling/task.h"

namespace zentiq {

class Queue;

// One setting of a Queue; NewQueue applies the options in the order given,
// so a later option of the same kind wins.
class QueueOption {
 public:
  virtual ~QueueOption() = default;
  virtual void set(Queue& queue) const = 0;
};

// The time to live of a message body, in seconds (default 21600).
struct TTLInSecondsQueueOption final : QueueOption {
  explicit TTLInSecondsQueueOption(uint64_t seconds) : seconds(seconds) {}
  void set(Queue& queue) const override;
  uint64_t seconds;
};

// The period of the cleanup task (default one hour). Open() refuses a
// period that is not greater than zero.
struct CleanupIntervalQueueOption final : QueueOption {
  explicit CleanupIntervalQueueOption(Duration interval) : interval(interval) {}
  void set(Queue& queue) const override;
  Duration interval;
};

// The clock for message keys, Vacuum's "now" and the cleanup task's ticks
// (default SystemClock()). It must outlive the queue. For tests.
struct ClockQueueOption final : QueueOption {
  explicit ClockQueueOption(Clock& clock) : clock(&clock) {}
  void set(Queue& queue) const override;
  Clock* clock;
};

class Queue final : public MessageQueue {
 public:
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Closes the queue when it is still open.
  ~Queue();

  // Opens the message store, then the subscriber queues, and starts the
  // cleanup task: the first Vacuum runs one cleanup interval after Open.
  // Errors, after which the queue stays not open and holds no store:
  //   "queue is already open"
  //   "cleanup interval must be greater than zero, got <duration>"
  //   "$HOME is not defined"
  //   "create <path>: <reason>" (a folder cannot be made)
  //   RocksDB's error, unchanged (for example a store held by another
  //   process: "IO error: While lock file: <path>/LOCK: ...", code
  //   ErrorCode::kInUse)
  //   "prefix queue: malformed record <hex>" (subs.db holds foreign data)
  Status Open() override;

  // Stops the cleanup task (after a Vacuum in progress), marks the queue
  // not open and closes both stores. Errors: "queue was not opened yet";
  // a store's error from closing, unchanged (both stores are released
  // anyway, so the queue can be opened again).
  Status Close() override;

  // Publishes `data` under `messageType`: stores the body, even when the
  // type has no subscriber, then appends its key to the queue of every
  // subscriber of the type in one atomic write, so each subscriber queue
  // receives it exactly once. Publishes of one thread keep their order in
  // every subscriber queue; those of different threads may interleave.
  // Two publishes of one type at the same clock reading get different keys:
  // the later one takes the next free nanosecond. Errors:
  //   "error saving data to message store: <cause>"
  //   "error retreiving subscriptions for <type>: <cause>"
  //   "error loading data to <type> Queue: <cause>" (the body stays stored)
  Status Enqueue(std::string_view messageType, std::string_view data);
  // Enqueue(); one process writes this queue, so a retried publish cannot
  // meet an earlier one and `messageId` is not needed.
  Status Publish(std::string_view messageType, std::string_view data, std::string_view messageId) override;

  // Takes the subscriber's next message (as Lease() does), hands key and
  // body to `messageChan`, blocking until the receiver has taken them, and
  // then removes the key (as ConfirmAll() does). Does not look at the
  // message's age. Errors:
  //   "error retrieving next message id for subscriber <id>: <cause>", the
  //     cause "prefix queue is empty" for an empty or never used queue;
  //     answered from memory, without touching the disk
  //   ErrStaleMessage(): the body was deleted; the key is gone as well
  //   "error retrieving message of id: <key> for susbcriber: <id>: <cause>"
  //     (the key is gone)
  //   the hand-off's error ("context canceled", "message hand-off closed")
  //     when the receiver went away before taking the message, and
  //     "queue closed while the message was waiting" when Close() ended the
  //     wait: the message stays first in the subscriber's queue
  Status Dequeue(std::string_view subscriberId, MessageHandoff& messageChan);

  // Leases the subscriber's next message without waiting and without
  // removing it: the first released one, else the next in its queue. No
  // other consumer of the id is handed the same message while the lease
  // lasts. std::nullopt when no message is available. Errors:
  //   "error retrieving next message id for subscriber <id>: <cause>"
  //   ErrStaleMessage(): the body was deleted; the key is removed
  //   "error retrieving message of id: <key> for susbcriber: <id>: <cause>"
  //     (the body could not be read: the key stays first in the queue, so
  //     that the message is not lost when the store recovers)
  Result<std::optional<MessageLease>> Lease(std::string_view subscriberId) override;

  // Confirms every lease of `leases` in one atomic write: all or none.
  // Leases that were confirmed or released already are skipped. Error:
  // "error confirming <n> messages: <cause>"; every lease then stays, for
  // the caller to release.
  Status ConfirmAll(std::span<const MessageLease> leases) override;

  // Gives the lease back: the message is the next that the subscriber's
  // consumers lease, ahead of every message published after it. Wakes the
  // subscriber's watches. Does nothing on a closed queue, whose leases are
  // over anyway.
  void Release(const MessageLease& lease) override;

  // Calls `on_key` once, with the watch's id, on the thread that adds it,
  // when the next key
  // reaches `subscriberId`'s queue (a publish to one of its types, a
  // release or a put-back). It runs under a lock of the queue: it must be
  // quick and must not call the queue. A watch stays registered across
  // Close() and Open(). See SubscriberWatch.
  WatchId Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) override;
  // Forgets a watch; once it returns, its function is not running and is
  // never called.
  void Unwatch(WatchId id) override;

  // The ids subscribed to `messageType`, in ascending order of their
  // subscription keys. Error: "error retreiving subscriptions for <type>:
  // <cause>".
  Result<std::vector<std::string>> Subscribers(std::string_view messageType);

  // Keys in every subscriber queue, leased ones included; 0 when not open.
  uint64_t WaitingKeys() const override;

  // Puts `messageKey` back at the head of the subscriber's queue, so that
  // its next Dequeue() delivers it: for a receiver that took a message from
  // a hand-off but could not deliver it. Wakes the subscriber's watches. Where several connections share one subscriber id
  // a put-back message may come after one that a sibling delivered
  // meanwhile. Error: "error putting back message id <key> for subscriber
  // <id>: <cause>".
  Status PutBack(std::string_view subscriberId, std::string_view messageKey);

  // Subscribes `subscriberId` to each type of `messageTypes` in order; an
  // empty list stands for every type of the queue's message types.
  // Subscribing twice changes nothing. Stops at the first failed write with
  // "error subscribing: <cause>"; earlier subscriptions stay.
  Status Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) override;

  // Removes the subscriptions of `subscriberId` to each type of the list;
  // an empty list removes nothing, and removing a missing subscription
  // succeeds. Stops at the first failed delete with
  // "error unsubscribing: <cause>".
  Status Unsubscribe(std::string_view subscriberId, std::span<const std::string> messageTypes);

  // Deletes, in one atomic write, every body published at most the time to
  // live before now; then removes their keys from every subscriber queue
  // (they could only ever be skipped as stale), counting them in
  // zentiq_messages_expired_total and logging "subscriber <id>: <n>
  // messages expired before delivery" for the first 20 subscribers (then
  // one line with the number of the others), and compacts the subscriber
  // queues so that the space is given back. Subscriptions stay. Errors:
  // "error accessing stale messages: <cause>" (nothing deleted); the
  // store's error from the write, unchanged; "error removing expired keys
  // from subscriber queues: <cause>"; the compaction's error.
  Status Vacuum();

  // Deletes both store folders with everything in them, when the queue is
  // not open; missing folders are no failure. Errors:
  //   "the queue is still open. Close it first" (nothing removed)
  //   "$HOME is not defined"
  //   "remove <path>: <reason>"
  Status Clear();

  uint64_t time_to_live_in_seconds() const { return time_to_live_in_seconds_; }
  Duration cleanup_interval() const { return cleanup_interval_; }
  bool is_open() const override;

 private:
  friend struct TTLInSecondsQueueOption;
  friend struct CleanupIntervalQueueOption;
  friend struct ClockQueueOption;
  friend Result<std::unique_ptr<Queue>> NewQueue(Context, std::string, MessageTypeList,
                                                 std::span<const QueueOption* const>);

  Queue(Context ctx, std::string name, MessageTypeList messageTypes);

  // Stores `data` under a fresh message key of type `id`; returns the key.
  Result<std::string> saveDataToStore(std::string_view id, std::string_view data);
  // Subscriber ids of `messageType`, in ascending key order.
  Result<std::vector<std::string>> getSubscriberIdsForMessageType(std::string_view messageType);
  Status addDataToSubscriberQueues(std::span<const std::string> subscriberIds, std::string_view dataKey);
  Result<Task> makeCleanupTask();
  Status connectToMessageStore();
  Status connectToPrefixQueue();
  Result<std::filesystem::path> getMessageStorePath() const;
  Result<std::filesystem::path> getPrefixQueuePath() const;
  Result<std::filesystem::path> getStorePath(std::string_view folder) const;
  // " &<name>:"
  std::string getSubscriptionKeySeparator() const;
  // A fmt format with two places, the type and the subscriber id.
  std::string getSubscriptionKeyFormat() const;
  // Lease() and Release() with state_mutex_ already held shared. A key
  // whose body cannot be read is removed.
  Result<std::optional<MessageLease>> leaseLocked(std::string_view subscriberId);
  void releaseLocked(std::string_view subscriberId, uint64_t sequence);
  Status clear();
  Status CloseStores();
  // Vacuum's second half: keys below `lastStaleKey` leave the subscriber
  // queues.
  Status removeExpiredKeys(std::string_view lastStaleKey);
  std::optional<std::shared_lock<std::shared_mutex>> EnterOperation() const;

  // Parent of any work a publish starts; the fan-out is one atomic write,
  // so nothing the queue does today waits on it.
  Context ctx_;
  std::string name_;
  MessageTypeList message_types_;
  std::unique_ptr<PrefixQueue> pq_;
  std::unique_ptr<KeyValueStore> store_;
  uint64_t time_to_live_in_seconds_ = 21600;
  Duration cleanup_interval_ = kHour;
  Task cleanup_task_;
  bool is_open_ = false;  // written under both locks below, read under either
  // Set while Close() runs: new calls fail at once instead of queueing up
  // before Close() on the shared lock, which readers would otherwise hold
  // without pause at high call rates.
  std::atomic<bool> closing_{false};
  std::stop_source close_source_;  // ends the hand-off waits of Dequeue()

  Clock* clock_;
  std::thread cleanup_thread_;
  std::mutex lifecycle_mutex_;          // serialises Open, Close and Clear
  mutable std::shared_mutex state_mutex_;  // shared by operations, exclusive to open/close
  std::mutex key_mutex_;                // serialises the choice of message keys
  std::unordered_map<std::string, int64_t> last_key_time_;  // per type, nanoseconds
  MessageBodyCache bodies_;
  SubscriberWatch watch_;
};

// A queue with the defaults (time to live 21600 s, cleanup every hour), then
// each option applied in order. Keeps `ctx`, `name` and the shared list of
// message types. Never fails and does not touch the disk; the queue is not
// open.
Result<std::unique_ptr<Queue>> NewQueue(Context ctx, std::string name, MessageTypeList messageTypes,
                                        std::span<const QueueOption* const> options);

template <std::derived_from<QueueOption>... Options>
Result<std::unique_ptr<Queue>> NewQueue(Context ctx, std::string name, MessageTypeList messageTypes,
                                        const Options&... options) {
  const std::array<const QueueOption*, sizeof...(Options)> list{&options...};
  return NewQueue(std::move(ctx), std::move(name), std::move(messageTypes),
                  std::span<const QueueOption* const>(list));
}

}  // namespace zentiq
