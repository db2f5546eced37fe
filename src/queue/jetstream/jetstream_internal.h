// What the files of the JetStream queue share: the client library's
// handles, a subscriber's feed, the helpers that turn library statuses into
// texts, and the limits. Internal to zentiq_queue_jetstream: no header
// outside this folder includes it, so the NATS client's header stays here.
//
// Thread safety: as JetStreamQueue; every Feed is guarded by the queue's
// mutex_.
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nats/nats.h>

#include "core/safe_text.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/jetstream_queue.h"

namespace zentiq::jetstream_internal {

inline constexpr auto kPublishRetryPause = std::chrono::milliseconds(500);
// A pushed message whose body the stream does not hold is looked for this
// many times (half a second apart) before it counts as expired.
inline constexpr uint64_t kMissingBodyAttempts = 10;
// Subscribers waiting for the cluster, remembered with the stream's end as
// last seen; a list this long is dropped rather than grown.
inline constexpr size_t kLongestWaitingList = 65536;
// Message ids travel in a header; ours name a pipeline, a day and a time.
inline constexpr size_t kLongestMessageId = 256;
// Readers of a subscription record that changed under them try again.
inline constexpr int kRecordUpdateAttempts = 8;
// Subscribe() and Leave() of one id run one at a time; of different ids
// mostly at once.
inline constexpr size_t kSubscribeStripes = 64;

inline std::string StatusText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0)) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = (last != nullptr && *last != '\0') ? std::string(last) : natsStatus_GetText(status);
  // The library prefixes its texts with where it made them: "(conn.c:1905): ".
  if (text.starts_with('(')) {
    if (const size_t end = text.find("): "); end != std::string::npos) text.erase(0, end + 3);
  }
  if (code != 0) text += fmt::format(" (error code {})", static_cast<int>(code));
  return EscapeText(text);
}

// Statuses that mean the cluster did not answer, as opposed to refusing.
inline bool NotAnswered(natsStatus status) {
  return status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS || status == NATS_CONNECTION_CLOSED ||
         status == NATS_CONNECTION_DISCONNECTED || status == NATS_NO_SERVER || status == NATS_STALE_CONNECTION;
}

inline std::string DeliverSubject(const JetStreamSettings& settings, std::string_view name) {
  return fmt::format("_{}.deliver.{}", settings.stream, name);
}

inline std::string BucketName(const JetStreamSettings& settings) { return settings.stream + "-subscriptions"; }

inline std::string AllTypes(const JetStreamSettings& settings) { return settings.subject_prefix + ".*"; }

inline std::mutex& SubscribeStripe(std::string_view subscriberId) {
  static std::array<std::mutex, kSubscribeStripes> stripes;
  return stripes[std::hash<std::string_view>{}(subscriberId) % kSubscribeStripes];
}

// What a consumer takes on a message's reply subject.
inline constexpr const char* kAck = "+ACK";
inline constexpr const char* kNak = "-NAK";
inline constexpr const char* kInProgress = "+WPI";
// Negatively acknowledged, to come again after half a second.
inline constexpr const char* kNakForHalfASecond = "-NAK {\"delay\": 500000000}";

// Sends `kind` for `message` to its reply subject, the consumer's
// acknowledgement subject. The client library's natsMsg_Ack family reads
// the subscription the message came by, which is freed once a feed has
// stopped, while a lease of its message may still be confirmed or released;
// the reply subject alone is all a consumer needs.
inline void Acknowledge(natsConnection* connection, natsMsg* message, const char* kind) {
  if (const char* subject = natsMsg_GetReply(message); subject != nullptr) {
    (void)natsConnection_PublishString(connection, subject, kind);
  }
}

}  // namespace zentiq::jetstream_internal

namespace zentiq {

// What the connection's event handlers share. The library calls them on a
// thread of its own, possibly after the queue is gone; the closed handler,
// always the last, frees it.
struct ConnectionEvents {
  std::atomic<bool> closing{false};
};

struct JetStreamQueue::Connection {
  ConnectionEvents* events = new ConnectionEvents;
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* jetstream = nullptr;
  kvStore* bucket = nullptr;  // set once by EnsureBucket()
  int64_t wait_ms = 5000;

  jsOptions RequestOptions() const {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait_ms;
    return o;
  }

  ~Connection() {
    if (bucket != nullptr) kvStore_Destroy(bucket);
    if (jetstream != nullptr) jsCtx_Destroy(jetstream);
    events->closing = true;
    if (connection != nullptr) {
      natsConnection_Close(connection);  // the closed handler frees `events`
      natsConnection_Destroy(connection);
    } else {
      delete events;
    }
    if (options != nullptr) natsOptions_Destroy(options);
  }
};

struct JetStreamQueue::Feed {
  struct Held {
    std::shared_ptr<natsMsg> message;
    std::string key;
    MessageBody body;
    uint64_t sequence = 0;
    bool leased = false;
  };
  std::string subscriber_id;
  std::string name;
  uint64_t generation = 0;
  natsSubscription* subscription = nullptr;
  int connections = 0;
  SubscriptionRecord record;
  std::deque<Held> held;  // in the order the cluster pushed them
  uint64_t stale = 0;     // skipped as expired, not yet reported by Lease()
};

// The closure of a consumer subscription: which feed its messages are for.
// Deleted when the client library reports the subscription's end.
struct JetStreamQueue::DeliveryTarget {
  JetStreamQueue* queue;
  std::string subscriber_id;
  uint64_t generation;
};

// One fetch of a body, awaited by every feed that asked meanwhile.
struct JetStreamQueue::BodyFetch {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Result<MessageBody> result = MessageBody();
};

}  // namespace zentiq
