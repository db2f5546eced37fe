// Following the stream: one ordered consumer per process puts every
// message into the index and wakes the subscribers it is for.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <utility>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

namespace {

// What the follower's callbacks need; freed when the library reports the
// subscription's end, so that a late callback never meets a closed queue.
struct FollowTarget {
  JetStreamQueue* queue;
  std::function<void(natsMsg*)> on_message;
  std::function<void()> on_end;
};

}  // namespace

Status JetStreamQueue::StartFollowing(uint64_t first) {
  {
    std::lock_guard lock(mutex_);
    // A follower started again within what the index holds (or right
    // after it) keeps the index; what it brings twice is ignored.
    if (first > index_.last() + 1 || first < index_.first()) index_.Reset(first);
    followed_ = first - 1;
    ++followers_live_;
  }
  auto* target = new FollowTarget{this, [this](natsMsg* message) { Follow(message); },
                                  [this] {
                                    std::lock_guard lock(mutex_);
                                    --followers_live_;
                                  }};
  jsOptions options = connection_->RequestOptions();
  jsSubOptions subscription_options;
  jsSubOptions_Init(&subscription_options);
  subscription_options.Stream = settings_.stream.c_str();
  subscription_options.Ordered = true;
  subscription_options.Config.DeliverPolicy = js_DeliverByStartSequence;
  subscription_options.Config.OptStartSeq = first;
  const std::string filter = AllTypes(settings_);
  natsMsgHandler on_message = [](natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    static_cast<FollowTarget*>(closure)->on_message(message);
  };
  natsSubscription* subscription = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_Subscribe(&subscription, connection_->jetstream, filter.c_str(), on_message, target,
                                         &options, &subscription_options, &code);
  if (status != NATS_OK) {
    delete target;
    {
      std::lock_guard lock(mutex_);
      --followers_live_;
    }
    std::string message = fmt::format("error following stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  natsOnCompleteCB on_end = [](void* closure) {
    auto* ended = static_cast<FollowTarget*>(closure);
    ended->on_end();
    delete ended;
  };
  if (natsSubscription_SetOnCompleteCB(subscription, on_end, target) != NATS_OK) {
    // Without the report the target lives as long as the process.
    {
      std::lock_guard lock(mutex_);
      --followers_live_;
    }
    Logf("queue: the follower of stream {} cannot report its end", settings_.stream);
  }
  std::lock_guard lock(mutex_);
  connection_->follower = subscription;
  following_ = true;
  return {};
}

void JetStreamQueue::StopFollowing() {
  natsSubscription* subscription = nullptr;
  {
    std::lock_guard lock(mutex_);
    subscription = std::exchange(connection_->follower, nullptr);
    following_ = false;
  }
  if (subscription == nullptr) return;
  // Only the interest goes, no delete request: that would wait for a node
  // that may not answer (the one that holds a stuck consumer). The server
  // removes an ordered consumer without interest by itself.
  natsSubscription_Destroy(subscription);
  // The library reports the end once the last message callback returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (followers_live_ == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void JetStreamQueue::Follow(void* raw_message) {
  auto* raw = static_cast<natsMsg*>(raw_message);
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> owned(raw, natsMsg_Destroy);
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, raw) != NATS_OK) return;  // the library's flow control and heartbeats
  auto message = std::make_shared<StreamMessage>();
  message->sequence = meta->Sequence.Stream;
  message->published_ns = meta->Timestamp;
  jsMsgMetaData_Destroy(meta);
  std::optional<std::string> type = SubjectType(settings_.subject_prefix, natsMsg_GetSubject(raw));
  if (!type) {
    Logf("queue: a message on {} is no message type's", EscapeText(natsMsg_GetSubject(raw)));
    return;
  }
  message->type = std::move(*type);
  message->body = std::make_shared<const std::string>(natsMsg_GetData(raw), natsMsg_GetDataLength(raw));
  SawSequence(message->sequence);
  const std::string type_name = message->type;
  {
    std::lock_guard lock(mutex_);
    followed_ = std::max(followed_, message->sequence);
    index_.Add(std::move(message));
  }
  NotifyType(type_name);
}

}  // namespace zentiq
