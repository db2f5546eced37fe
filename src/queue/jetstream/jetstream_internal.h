// What the files of the JetStream queue share: the client library's
// handles, a connected subscriber's state, the helpers that turn library
// statuses into texts, and the limits. Internal to zentiq_queue_jetstream:
// no header outside this folder includes it, so the NATS client's header
// stays here.
//
// Thread safety: as JetStreamQueue; every Subscriber is guarded by the
// queue's mutex_.
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <optional>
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
// Subscribers waiting for the cluster, remembered with the stream's end as
// last seen; a list this long is dropped rather than grown.
inline constexpr size_t kLongestWaitingList = 65536;
// Message ids travel in a header; ours name a pipeline, a day and a time.
inline constexpr size_t kLongestMessageId = 256;
// Writers of a record that changed under them read it and try again.
inline constexpr int kRecordUpdateAttempts = 8;
// How often a daemon with a connection of an id another daemon holds
// looks whether the lease became free.
inline constexpr auto kLeaseCheckPeriod = std::chrono::seconds(1);
// How often the stream's size is read (WaitingKeys) and the index and the
// follower are checked against the stream's end.
inline constexpr auto kStreamCheckPeriod = std::chrono::seconds(1);
// A follower silent this long while the stream grew is started again.
inline constexpr auto kFollowerSilence = std::chrono::seconds(3);
// Messages the keeper reads into the index from the stream's leader at
// most in a row (CatchUp()), waking their subscribers after every so many.
inline constexpr size_t kLongestCatchUp = 10000;
inline constexpr size_t kCatchUpNotifyEvery = 256;
// The key of daemon `id`'s heartbeat in the bucket; subscriber keys use
// only [0-9a-h-], so the two never meet.
inline constexpr std::string_view kHeartbeatPrefix = "daemon.";
// The header of a write that must find the key at a given revision.
inline constexpr const char* kExpectedRevision = "Nats-Expected-Last-Subject-Sequence";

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

inline std::string BucketName(const JetStreamSettings& settings) { return settings.stream + "-subscribers"; }
// The bucket of earlier versions: per consumer its subscriptions.
inline std::string EarlierBucketName(const JetStreamSettings& settings) { return settings.stream + "-subscriptions"; }

inline std::string AllTypes(const JetStreamSettings& settings) { return settings.subject_prefix + ".*"; }

inline int64_t WallMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  std::string bucket_name;
  natsSubscription* follower = nullptr;  // the ordered consumer of the stream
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

struct JetStreamQueue::Subscriber {
  std::string id;
  std::string key;  // SubscriberName(id)
  int connections = 0;
  SubscriberRecord record;  // as stored at `revision` (0: not stored yet)
  uint64_t revision = 0;
  std::chrono::steady_clock::time_point written{};  // when this daemon last stored it
  bool holds = false;  // record.holder is this daemon
  // The confirmed position and past it the messages skipped as stale;
  // written with the next confirm or by the keeper.
  uint64_t position = 0;
  std::optional<uint64_t> leased;  // the sequence handed out
  uint64_t stale = 0;              // skipped as expired, not yet reported by Lease()
  // Messages before the index: the next one of its, read by the keeper,
  // and up to where it is known that there is none.
  StreamMessagePtr backlog;
  uint64_t backlog_clear = 0;
  bool backlog_wanted = false;
};

// A record written by WriteTogether(): in, the key, value and revision to
// find; out, the status and the new revision.
struct JetStreamQueue::RecordWrite {
  std::string key;
  std::string value;
  uint64_t revision = 0;
  natsStatus status = NATS_OK;
  bool conflict = false;  // the key was at another revision
  uint64_t written = 0;
};

}  // namespace zentiq
