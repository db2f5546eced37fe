// The message queue on a NATS JetStream cluster, shared by every daemon
// that names the same cluster: a subscriber may connect to any of them.
//
// Layout on the cluster (created when missing, never deleted):
//   - the stream `stream` with the subjects "<subject prefix>.<type>", one
//     per message type, replicated min(3, cluster size) times, messages
//     kept for the time to live (MaxAge) and de-duplicated by message id;
//   - per subscriber id a durable push consumer (SubscriberName(id)) of one
//     replica, explicit acknowledgement, at most one message outstanding,
//     pushing headers only (a body is fetched from the stream once per
//     process and shared by every subscriber it goes to),
//     delivered to the queue group of the daemons that have a connection of
//     the id; so a subscriber of several types gets them in publish order
//     and connections of one id on several daemons share its messages;
//   - the key-value bucket "<stream>-subscriptions": per subscriber the
//     types it subscribed to, each with the stream sequence at which the
//     subscription began. A message of a type it is not subscribed to, or
//     published before its subscription, is acknowledged and skipped.
//
// Delivery here: while a connection of an id is on this process its
// consumer pushes messages into memory, one at a time; Lease() hands out
// the one held, ConfirmAll() acknowledges synchronously, Release() keeps it
// as the next to lease, and when the id's last connection leaves, what is
// held is negatively acknowledged, so that another daemon gets it at once.
// A held message is marked in progress every third of ack_wait, so the
// cluster does not hand it out twice while a slow delivery lasts; if this
// process dies the cluster delivers it again after ack_wait (10 s). A
// message older than the time to live when it arrives is acknowledged and
// reported stale.
//
// The connection to the cluster reconnects by itself. While no server can
// be reached, Problem() says "cluster unreachable", Publish() fails after
// its retries, Subscribe() fails with ErrorCode::kUnavailable, and the
// consumers of connected subscribers resume when the cluster returns.
//
// Thread safety: as MessageQueue. The client library delivers messages on
// its own threads; they take the queue's lock briefly and never call back
// into a connection except through Watch() functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "queue/jetstream/cluster_access.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/message_queue.h"
#include "scheduling/clock.h"

namespace zentiq {

struct JetStreamSettings {
  std::vector<std::string> servers;  // "nats://host:port" or "tls://host:port", see ParseQueueUrl()
  ClusterCredentials credentials;    // none by default
  ClusterTls tls;                    // plain by default; tls:// servers ask for TLS as well
  std::string stream = "ZENTIQ";
  std::string subject_prefix = "zentiq.messages";
  uint64_t time_to_live_in_seconds = 21600;
  MessageTypeList message_types;  // the types an empty subscription list stands for
  // Each request to the cluster (a stream or consumer lookup, an
  // acknowledgement, one publish attempt) waits at most this long.
  Duration request_timeout = 5 * kSecond;
  // A publish is tried again, with the same message id, until it is stored
  // or this much time has passed: a new stream leader takes seconds.
  Duration publish_deadline = 20 * kSecond;
  // How long the cluster waits for the acknowledgement of a message pushed
  // to a daemon before it hands it out again (to any daemon): a held
  // message is marked in progress every third of it. After a daemon dies,
  // its held messages come back after this long.
  Duration ack_wait = 10 * kSecond;
  // Replicas of the stream when it is created; 0: min(3, servers known).
  int stream_replicas = 0;
  Clock* clock = nullptr;  // nullptr: SystemClock()
};

class JetStreamQueue final : public MessageQueue {
 public:
  explicit JetStreamQueue(JetStreamSettings settings);
  // Closes the queue when it is still open.
  ~JetStreamQueue() override;
  JetStreamQueue(const JetStreamQueue&) = delete;
  JetStreamQueue& operator=(const JetStreamQueue&) = delete;

  // Connects to the cluster and makes or checks the stream and the bucket.
  // A cluster that cannot be reached is no error: the connection keeps
  // trying, and the stream is looked at again before the next publish or
  // subscription. A cluster that refuses the credentials or whose
  // certificate is not trusted is one. Errors:
  //   "queue is already open"
  //   "error connecting to the cluster: <cause>" (bad options, refused
  //     credentials, a TLS failure; the cause is the client library's or
  //     the node's text, never a secret)
  //   "stream <name> exists with other subjects: <subjects>"
  Status Open() override;
  // Ends every consumer subscription (held messages are negatively
  // acknowledged) and the connection. Error: "queue was not opened yet".
  Status Close() override;
  bool is_open() const override;

  // Stores `data` under the type's subject with `messageId`, trying again
  // until publish_deadline (each retry counted in
  // zentiq_queue_publish_retries_total). Errors:
  //   "queue was not opened yet"
  //   "message type <type> cannot be a subject"
  //   "message id is longer than 256 bytes"
  //   "error publishing to <type>: <cause> (after <n> attempts)"
  Status Publish(std::string_view messageType, std::string_view data, std::string_view messageId) override;

  // Records the types (a type already recorded keeps its sequence), makes
  // the consumer when missing and starts its delivery to this process.
  // Errors: "error subscribing: <cause>", with code kUnavailable unless the
  // subscription record is malformed: the cluster did not answer or could
  // not serve, and the connection tries again; the subscription then
  // begins where the stream ended when it was first tried.
  Status Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) override;
  void Leave(std::string_view subscriberId) override;

  Result<std::optional<MessageLease>> Lease(std::string_view subscriberId) override;
  // Acknowledges every lease at once and waits up to request_timeout for
  // the cluster's answers. Error, naming the first lease left unanswered or
  // refused: "error confirming message id <key> for subscriber <id>:
  // <cause>"; the leases answered are confirmed, the rest stay leased.
  Status ConfirmAll(std::span<const MessageLease> leases) override;
  void Release(const MessageLease& lease) override;

  WatchId Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) override;
  void Unwatch(WatchId id) override;

  // The messages in the stream, as last read (every third of ack_wait); 0
  // before.
  uint64_t WaitingKeys() const override;
  // "cluster unreachable" while the connection is down or the last request
  // to the cluster went unanswered.
  std::optional<std::string> Problem() const override;

 private:
  struct Connection;  // the client library's handles
  struct Feed;        // one subscriber's consumer subscription on this process
  struct DeliveryTarget;

  // Takes a message the cluster pushed for `target` (a natsMsg, owned from
  // here on): holds it for Lease(), or acknowledges and skips it.
  void Accept(const DeliveryTarget& target, void* message);
  Status EnsureLayout();
  Status EnsureStream();
  Status EnsureBucket();
  Result<uint64_t> StreamLastSequence();
  // Adds the missing types, beginning after the stream's present end, or
  // after `floor` when that is earlier.
  Result<SubscriptionRecord> RecordSubscriptions(std::string_view name, std::span<const std::string> types,
                                                 std::optional<uint64_t> floor);
  Result<SubscriptionRecord> ReadSubscriptions(std::string_view name);
  Status EnsureConsumer(std::string_view name, uint64_t first_sequence);
  Status StartFeed(const std::string& subscriberId, const std::string& name, SubscriptionRecord record);
  // The body of the stream's message `sequence`, fetched once however many
  // feeds ask at the same time, and shared while any lease holds it.
  // ErrStaleMessage() when the stream no longer holds it (expired).
  Result<MessageBody> Body(uint64_t sequence);
  Result<MessageBody> FetchBody(uint64_t sequence);
  void StopFeed(std::shared_ptr<Feed> feed);
  void KeepHeldMessages();
  // A failure worth trying again (code kUnavailable); `status` tells
  // whether the cluster answered at all.
  Error Passing(int status, std::string message);
  void SawSequence(uint64_t sequence);
  void NoteAnswered(bool answered);

  const JetStreamSettings settings_;
  Clock* clock_;
  std::unique_ptr<Connection> connection_;

  mutable std::mutex mutex_;  // guards everything below and every Feed
  bool is_open_ = false;
  bool layout_ready_ = false;
  std::map<std::string, std::shared_ptr<Feed>, std::less<>> feeds_;
  uint64_t next_generation_ = 1;
  int live_subscriptions_ = 0;  // subscriptions whose end was not reported yet
  std::condition_variable subscriptions_ended_;
  SubscriberWatch watch_;

  struct BodyFetch;
  std::mutex bodies_mutex_;  // guards the two maps below
  std::map<uint64_t, std::weak_ptr<const std::string>> bodies_;
  std::map<uint64_t, std::shared_ptr<BodyFetch>> fetching_;

  std::mutex layout_mutex_;  // serialises EnsureLayout()
  std::atomic<bool> unanswered_{false};
  std::atomic<uint64_t> stream_messages_{0};
  std::atomic<uint64_t> last_sequence_{0};  // the stream's end as last seen
  // Subscriber ids whose subscription failed for now, with last_sequence_
  // at the first failure; guarded by mutex_.
  std::map<std::string, uint64_t, std::less<>> unavailable_since_;
  std::mutex keeper_mutex_;
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;
  std::thread keeper_;
};

}  // namespace zentiq
