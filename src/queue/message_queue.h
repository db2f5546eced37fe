// What the message server and the pipelines need of a durable queue: the
// local queue in the home folder (Queue) and the queue on a JetStream
// cluster shared by several daemons (JetStreamQueue) both provide it.
//
// A producer publishes a batch under its message type; every subscriber of
// the type receives it once its subscription began, in publish order. A
// subscriber's connections lease its messages one at a time: Lease() never
// waits, Watch() asks for a wake-up when one may be available, a delivered
// message is confirmed (ConfirmAll), an undelivered one released, and comes
// first again. Delivery is at least once: a crash may deliver a message
// again, never lose one that a publish reported as stored.
//
// Thread safety: every member may be called from any thread. Lease,
// Release, Watch, Unwatch, WaitingKeys and Problem never wait on a peer or
// a disk write and may be called on an event loop; Open, Close, Publish,
// Subscribe, SubscribeAll, Leave and ConfirmAll may wait (on the cluster,
// for up to their own time limits) and belong on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "queue/message_body_cache.h"
#include "queue/subscriber_watch.h"

namespace zentiq {

// All message types of the system, shared with the queue.
using MessageTypeList = std::shared_ptr<const std::vector<std::string>>;

// The log line of messages that expired before they reached their
// subscriber: "subscriber <id>: <count> messages expired before delivery",
// the id escaped and cut as client text is.
void LogExpired(std::string_view subscriberId, uint64_t count);

// "message is stale", code ErrorCode::kStaleMessage: recognise it with
// error.Is(ErrorCode::kStaleMessage), not by its text.
Error ErrStaleMessage();

class MessageQueue {
 public:
  // A message handed out by Lease() and not yet confirmed or released.
  struct MessageLease {
    std::string subscriber_id;
    std::string key;   // "<publish time in ns> <type>", for log lines
    MessageBody data;  // the body exactly as published, never null
    uint64_t sequence = 0;
    // What the queue needs to confirm or release the message; opaque to
    // everyone else.
    std::shared_ptr<void> handle;
  };

  virtual ~MessageQueue() = default;

  virtual Status Open() = 0;
  virtual Status Close() = 0;
  virtual bool is_open() const = 0;

  // Publishes `data` under `messageType` to every subscriber of the type.
  // `messageId` names the batch: a queue shared by several daemons stores
  // a batch published twice under one id once (a retried publish); the
  // local queue, which one process writes, ignores it.
  virtual Status Publish(std::string_view messageType, std::string_view data, std::string_view messageId) = 0;

  // Subscribes `subscriberId` to each type of `messageTypes` (empty: every
  // type) from now on, and readies its messages for this process's
  // connections. A connection calls it once before leasing, and Leave()
  // once when it ends. Errors whose code is ErrorCode::kUnavailable are
  // passing (the cluster is unreachable): the caller may try again.
  virtual Status Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) = 0;
  struct Subscription {
    std::string_view subscriber_id;
    std::span<const std::string> message_types;
  };
  // Subscribe() for each of `subscriptions`, in one call: the statuses in
  // their order. A queue on a cluster sends the subscriptions' writes
  // together and waits for the answers at once; by default each is
  // Subscribe()d in turn. An id may appear more than once.
  virtual std::vector<Status> SubscribeAll(std::span<const Subscription> subscriptions);
  // A connection of `subscriberId` that Subscribe()d has ended.
  virtual void Leave(std::string_view /*subscriberId*/) {}

  // The subscriber's next message, or std::nullopt when none is ready.
  // ErrStaleMessage() (ErrorCode::kStaleMessage): the next message outlived
  // its time to live and was skipped.
  virtual Result<std::optional<MessageLease>> Lease(std::string_view subscriberId) = 0;
  // Confirms every lease in `leases`: delivered, never handed out again.
  // On an error the leases not confirmed stay, for the caller to release.
  virtual Status ConfirmAll(std::span<const MessageLease> leases) = 0;
  // Gives a lease back: the message is the subscriber's next again.
  virtual void Release(const MessageLease& lease) = 0;

  // Calls `on_key` once, with the watch's id, when a message may be ready
  // for `subscriberId`; see SubscriberWatch for the rules of the function.
  virtual WatchId Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) = 0;
  virtual void Unwatch(WatchId id) = 0;

  // Messages waiting for subscribers, as far as this process knows them
  // (the gauge zentiq_queue_waiting_keys).
  virtual uint64_t WaitingKeys() const = 0;

  // A short text for the health answer while the queue cannot serve
  // ("cluster unreachable"), else std::nullopt.
  virtual std::optional<std::string> Problem() const { return std::nullopt; }
};

}  // namespace zentiq
