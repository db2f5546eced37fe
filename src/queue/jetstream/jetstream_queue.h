// The message queue on a NATS JetStream cluster, shared by every daemon
// that names the same cluster: a subscriber may connect to any of them.
//
// Layout on the cluster (created when missing, never deleted):
//   - the stream `stream` with the subjects "<subject prefix>.<type>", one
//     per message type, replicated min(3, cluster size) times, messages
//     kept for the time to live (MaxAge), de-duplicated by message id, and
//     readable from any replica (direct get);
//   - the key-value bucket "<stream>-subscribers", with the stream's
//     replicas: per subscriber (key SubscriberName(id)) a SubscriberRecord,
//     its types, the stream sequence it confirmed and the daemon holding
//     its lease; per open queue (key "daemon.<id>") a heartbeat. Every
//     change of a subscriber record is a compare-and-set on its revision,
//     so two daemons never both take one subscriber's lease.
//
// Delivery: each daemon follows the stream once (one ordered consumer) and
// keeps the messages it has seen in a MessageIndex, each body once. A
// connected subscriber whose lease this daemon holds is served from there:
// Lease() is a lookup of the first message after its position of one of
// its types; one published before the index began is read from the stream
// by the keeper thread (direct get) and handed out when it is there.
// While the follower lags (its consumer on a node that does not answer, no
// new consumer made yet), the keeper reads the stream's new messages into
// the index from the stream's leader within a second or two, so delivery
// does not wait for the follower.
// ConfirmAll() writes the new positions into the records, all of a batch
// at once. One message of a subscriber is out at a time.
//
// Leases: a daemon holds the lease of each subscriber it delivers to. It
// lasts while the daemon's heartbeat, written every lease_time/10, is at
// most lease_time old: a daemon whose heartbeat fails stops delivering
// before lease_time has passed since its last success, and another daemon
// with a connection of the id takes the lease (checked every second) once
// lease_time has passed. After such a lapse the leases are checked again
// (their records written again with compare-and-set) before delivery
// resumes. The heartbeat has a thread of its own, so that no slow request
// of the keeper (a node that does not answer) lets it lapse. A lease is
// given up when the id's last connection here leaves and when the queue
// closes. So kill -9 of a daemon delays its subscribers, connected again
// elsewhere, by at most lease_time.
//
// Expiry: the bucket's MaxAge is the time to live, so a record that is not
// written for that long disappears. The holder rewrites the records of its
// connected subscribers every half time to live; the keeper's sweep (every
// quarter time to live, one daemon at a time in effect) rewrites the
// record of an absent subscriber while the stream holds a message of its
// types after its position. A one-off id thus leaves nothing behind once
// its last message has expired, and an absent one keeps its backlog.
//
// The connection to the cluster reconnects by itself. While no server can
// be reached, Problem() says "cluster unreachable", Publish() fails after
// its retries, Subscribe() fails with ErrorCode::kUnavailable, and
// delivery resumes when the cluster returns.
//
// Upgrade: a daemon that finds the durable consumers that earlier versions
// kept per subscriber moves each one's position and types into its record
// once, then deletes the consumer (MoveEarlierConsumers).
//
// Thread safety: as MessageQueue. The client library delivers the stream
// on its own thread; it takes the queue's lock briefly and calls back into
// connections only through Watch() functions. Two threads of the queue's
// own run while it is open, both ended by Close(): the keeper (Keep(): the
// layout, the follower, backlogs, positions, waiting leases, the sweep;
// it may block for request_timeout per request) and the beater (Beat():
// the heartbeat, and the leases checked again after a lapse; it waits on
// nothing but its own requests). They share state only under mutex_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "queue/jetstream/cluster_access.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/message_index.h"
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
  // Each request to the cluster (a lookup, a record write, one publish
  // attempt) waits at most this long.
  Duration request_timeout = 5 * kSecond;
  // A publish is tried again, with the same message id, until it is stored
  // or this much time has passed: a new stream leader takes seconds.
  Duration publish_deadline = 20 * kSecond;
  // How long a daemon's leases outlive its last heartbeat (see above).
  Duration lease_time = 10 * kSecond;
  // Replicas of the stream when it is created; 0: min(3, servers known).
  int stream_replicas = 0;
  // Bodies the index of recent messages keeps at most.
  size_t index_bytes = 256u << 20;
  Clock* clock = nullptr;  // nullptr: SystemClock()
};

class JetStreamQueue final : public MessageQueue {
 public:
  explicit JetStreamQueue(JetStreamSettings settings);
  // Closes the queue when it is still open.
  ~JetStreamQueue() override;
  JetStreamQueue(const JetStreamQueue&) = delete;
  JetStreamQueue& operator=(const JetStreamQueue&) = delete;

  // Connects to the cluster, makes or checks the stream and the bucket,
  // moves earlier versions' consumers, and begins following the stream at
  // its end. A cluster that cannot be reached is no error: the connection
  // keeps trying, and the layout is looked at again before the next
  // publish or subscription and by the keeper. A cluster that refuses the
  // credentials or whose certificate is not trusted is one. Errors:
  //   "queue is already open"
  //   "error connecting to the cluster: <cause>" (bad options, refused
  //     credentials, a TLS failure; the cause is the client library's or
  //     the node's text, never a secret)
  //   "stream <name> exists with other subjects: <subjects>"
  Status Open() override;
  // Gives up every lease this daemon holds (its subscribers' positions
  // written), removes its heartbeat and ends the connection. Error: "queue
  // was not opened yet".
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

  // Records the types (a type already recorded keeps its start) and tries
  // to take the subscriber's lease; while another daemon holds it, this
  // daemon's connections of the id wait, and the keeper tries again every
  // second. Errors: "error subscribing: <cause>", with code kUnavailable
  // unless the record is malformed: the cluster did not answer or could
  // not serve, and the connection tries again; the subscription then
  // begins where the stream ended when it was first tried.
  Status Subscribe(std::string_view subscriberId, std::span<const std::string> messageTypes) override;
  // Subscribe() of each, their first record writes sent together and
  // their answers awaited at once (one round trip for new ids).
  std::vector<Status> SubscribeAll(std::span<const Subscription> subscriptions) override;
  // The id's last connection here gives up its lease.
  void Leave(std::string_view subscriberId) override;

  Result<std::optional<MessageLease>> Lease(std::string_view subscriberId) override;
  // Writes every lease's subscriber record at once and waits up to
  // request_timeout for the cluster's answers. Error, naming the first
  // lease not confirmed: "error confirming message id <key> for subscriber
  // <id>: <cause>" (also "lease lost" when another daemon took the id
  // meanwhile); the leases confirmed stay confirmed, the rest stay leased.
  Status ConfirmAll(std::span<const MessageLease> leases) override;
  void Release(const MessageLease& lease) override;

  WatchId Watch(std::string_view subscriberId, std::function<void(WatchId)> on_key) override;
  void Unwatch(WatchId id) override;

  // The messages in the stream, as last read (every few seconds); 0 before.
  uint64_t WaitingKeys() const override;
  // "cluster unreachable" while the connection is down or the last request
  // to the cluster went unanswered.
  std::optional<std::string> Problem() const override;

 private:
  struct Connection;  // the client library's handles
  struct Subscriber;  // one subscriber connected to this process
  struct RecordWrite;
  // Marks an id busy for its lifetime, once no other call has it.
  class BusyId {
   public:
    BusyId(JetStreamQueue& queue, std::string_view id);
    ~BusyId();
    BusyId(const BusyId&) = delete;
    BusyId& operator=(const BusyId&) = delete;

   private:
    JetStreamQueue& queue_;
    std::set<std::string, std::less<>>::iterator at_;
  };
  using SubscriberPtr = std::shared_ptr<Subscriber>;

  // Layout (jetstream_connection.cpp, jetstream_stream.cpp, jetstream_records.cpp).
  Status EnsureLayout();
  Status EnsureStream();
  Status EnsureBucket();
  Result<uint64_t> StreamLastSequence();
  // The first message of `type` from `sequence` on, read from any replica;
  // nullptr when the stream holds none.
  Result<StreamMessagePtr> ReadNext(std::string_view type, uint64_t sequence);
  // The message `sequence`, read from the stream's leader (answered once a
  // leader is elected, whichever replica hangs); nullptr when the stream
  // holds none there. Its type is empty when its subject is no type's.
  Result<StreamMessagePtr> ReadFromLeader(uint64_t sequence);
  // The last sequence of each type in the stream (0: none).
  Result<std::map<std::string, uint64_t, std::less<>>> LastOfEachType(const SubscriptionRecord& types);

  // The stream, followed once (jetstream_follow.cpp).
  Status StartFollowing(uint64_t first);
  void StopFollowing();
  void Follow(void* message);

  // Records (jetstream_records.cpp). A change returns false when there is
  // nothing to write (or it must not be written).
  using Change = std::function<bool(SubscriberRecord&)>;
  struct Stored {
    std::optional<SubscriberRecord> record;  // std::nullopt: no record
    uint64_t revision = 0;
  };
  Result<Stored> ReadRecord(const std::string& key);
  // Applies `change` to the record of `key` as stored (starting from
  // `known`) and writes it with compare-and-set, reading it again after a
  // conflict. Returns what is stored afterwards.
  Result<Stored> ChangeRecord(const std::string& key, Stored known, const Change& change);
  // The writes of `writes` at once, each a compare-and-set on its
  // revision; per write NATS_OK and the new revision, or why not.
  void WriteTogether(std::vector<RecordWrite>& writes);
  // Writes this daemon's heartbeat. After a lapse (leases no longer valid)
  // a success is only noted: the leases count again once VerifyLeases()
  // has checked them, unless this daemon holds none.
  Status Heartbeat();
  // Whether daemon `holder`'s heartbeat is fresh; `cache` remembers the
  // answers of one round.
  bool HolderAlive(const std::string& holder, std::map<std::string, bool>& cache);

  // Subscribers (jetstream_subscriptions.cpp).
  // Takes the lease when it is free (or its holder's heartbeat stale);
  // true when this daemon holds it afterwards.
  // SubscribeAll() of `which` (indexes into `subscriptions`, distinct ids
  // marked busy), the statuses into `statuses`.
  void SubscribeDistinct(std::span<const Subscription> subscriptions, std::span<const size_t> which,
                         std::vector<Status>& statuses);
  bool TryTakeLease(const SubscriberPtr& subscriber, std::map<std::string, bool>& alive);
  void GiveUpLease(const SubscriberPtr& subscriber);
  // Keeps what the bucket holds of `subscriber` (a newer revision only).
  void Adopt(Subscriber& subscriber, const Stored& stored);

  // The beater thread (jetstream_keeper.cpp).
  void Beat();
  // Checks the leases held here after a heartbeat lapse (each record
  // written again unchanged with compare-and-set, one read where that
  // conflicts), then lets them count from the heartbeat written since.
  void VerifyLeases();

  // The keeper thread (jetstream_keeper.cpp).
  void Keep();
  void TakeWaitingLeases();  // and writes due records again
  void WritePositions();
  void FetchBacklogs();
  // What CheckFollower() saw the last time.
  struct FollowerSeen {
    uint64_t index_last = 0;
    uint64_t stream_last = 0;
    uint64_t followed = 0;  // followed_
    std::chrono::steady_clock::time_point followed_moved{};
  };
  // Reads the stream's end and size; reads into the index what the
  // follower has not brought since the last check; starts the follower
  // again when it is missing or stuck.
  void CheckFollower(FollowerSeen& seen);
  // Reads the messages after the index's end, up to `last` (or a bounded
  // number of them), from the stream's leader into the index. A follower
  // may add at the same time: each adds its messages in order from at most
  // the index's end on, and the index ignores what it holds already.
  void CatchUp(uint64_t last);
  void Sweep();

  // Upgrade (jetstream_upgrade.cpp).
  void MoveEarlierConsumers();

  // A failure worth trying again (code kUnavailable); `status` tells
  // whether the cluster answered at all.
  Error Passing(int status, std::string message);
  void SawSequence(uint64_t sequence);
  void NoteAnswered(bool answered);
  bool LeaseValidLocked(const Subscriber& subscriber) const;
  void NotifyType(const std::string& type);

  const JetStreamSettings settings_;
  Clock* clock_;
  const std::string daemon_id_;
  std::unique_ptr<Connection> connection_;

  mutable std::mutex mutex_;  // guards everything below and every Subscriber
  bool is_open_ = false;
  bool layout_ready_ = false;
  bool following_ = false;   // a follower is subscribed
  int followers_live_ = 0;   // followers whose end was not reported yet
  uint64_t followed_ = 0;    // the last sequence the follower brought (or started after)
  MessageIndex index_;
  std::map<std::string, SubscriberPtr, std::less<>> subscribers_;
  // When the last heartbeat that the cluster stored was sent; the leases
  // are this daemon's until lease_time - a margin after it.
  std::chrono::steady_clock::time_point heartbeat_sent_{};
  // A heartbeat stored after a lapse, waiting for VerifyLeases().
  std::chrono::steady_clock::time_point heartbeat_unverified_{};
  SubscriberWatch watch_;
  // The ids whose Subscribe or Leave runs; another of the same id waits
  // for id_free_.
  std::set<std::string, std::less<>> busy_ids_;
  std::condition_variable id_free_;

  std::mutex layout_mutex_;  // serialises EnsureLayout()
  std::atomic<bool> unanswered_{false};
  std::atomic<uint64_t> stream_messages_{0};
  std::atomic<uint64_t> last_sequence_{0};  // the stream's end as last seen
  // Subscriber ids whose subscription failed for now, with last_sequence_
  // at the first failure; guarded by mutex_.
  std::map<std::string, uint64_t, std::less<>> unavailable_since_;
  std::mutex keeper_mutex_;  // guards the two flags below; the beater waits on it too
  std::condition_variable keeper_wake_;
  bool keeper_stop_ = false;  // the keeper and the beater end
  bool keeper_work_ = false;  // a backlog to fetch or a position to write
  std::thread keeper_;
  std::thread beater_;
};

}  // namespace zentiq
