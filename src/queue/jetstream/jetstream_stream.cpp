// The stream: making or checking it, publishing with retries, its end, and
// the bodies of its messages, fetched once and shared.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/queue_metrics.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

Status JetStreamQueue::EnsureStream() {
  jsOptions options = connection_->RequestOptions();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code);
  const int64_t max_age = static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000;
  const std::string subjects = AllTypes(settings_);
  if (status == NATS_OK) {
    std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)> owned(info, jsStreamInfo_Destroy);
    const jsStreamConfig& config = *info->Config;
    if (config.SubjectsLen != 1 || subjects != config.Subjects[0]) {
      std::string found;
      for (int i = 0; i < config.SubjectsLen; ++i) found += (i > 0 ? ", " : "") + std::string(config.Subjects[i]);
      return Failf("stream {} exists with other subjects: {}", settings_.stream, EscapeText(found));
    }
    if (config.MaxAge != max_age) {
      // A new time to live applies to the stream; it is never deleted and
      // made again, which the cluster does not survive well.
      jsStreamConfig changed = config;
      changed.MaxAge = max_age;
      jsStreamInfo* updated = nullptr;
      status = js_UpdateStream(&updated, connection_->jetstream, &changed, &options, &code);
      if (updated != nullptr) jsStreamInfo_Destroy(updated);
      if (status != NATS_OK) {
        Error error(fmt::format("error setting the time to live of stream {}: {}", settings_.stream,
                                StatusText(status, code)));
        return std::unexpected(Passing(status, error.message()));
      }
    }
    NoteAnswered(true);
    return {};
  }
  if (code != JSStreamNotFoundErr) {
    std::string message = fmt::format("error looking up stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  int replicas = settings_.stream_replicas;
  if (replicas <= 0) {
    char** known = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection_->connection, &known, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) free(known[i]);
      free(known);
    }
    replicas = std::clamp(count, 1, 3);
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings_.stream.c_str();
  const char* subject_list[] = {subjects.c_str()};
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = max_age;
  config.Replicas = replicas;
  status = js_AddStream(&info, connection_->jetstream, &config, &options, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (status != NATS_OK && code != JSStreamNameExistErr) {
    std::string message = fmt::format("error creating stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  Logf("queue: created stream {} on the cluster ({} replicas)", settings_.stream, replicas);
  NoteAnswered(true);
  return {};
}

Status JetStreamQueue::Publish(std::string_view messageType, std::string_view data, std::string_view messageId) {
  if (!is_open()) return Fail("queue was not opened yet");
  const std::optional<std::string> subject = TypeSubject(settings_.subject_prefix, messageType);
  if (!subject) return Failf("message type {} cannot be a subject", QuoteText(ClientText(messageType)));
  if (messageId.size() > kLongestMessageId) return Failf("message id is longer than {} bytes", kLongestMessageId);
  const std::string id(messageId);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(settings_.publish_deadline);
  for (int attempt = 1;; ++attempt) {
    std::string cause;
    bool lasting = false;  // trying again cannot help
    if (Status layout = EnsureLayout(); !layout) {
      cause = layout.error().message();
      lasting = !layout.error().Is(ErrorCode::kUnavailable);
    } else {
      jsPubOptions options;
      jsPubOptions_Init(&options);
      options.MsgId = id.empty() ? nullptr : id.c_str();
      options.ExpectStream = settings_.stream.c_str();
      options.MaxWait = connection_->wait_ms;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus status = js_Publish(&ack, connection_->jetstream, subject->c_str(), data.data(),
                                           static_cast<int>(data.size()), &options, &code);
      if (ack != nullptr) {
        if (status == NATS_OK) SawSequence(ack->Sequence);
        jsPubAck_Destroy(ack);
      }
      if (status == NATS_OK) {
        NoteAnswered(true);
        QueueCounters().published.With({std::string(messageType)}).Add();
        return {};
      }
      cause = StatusText(status, code);
      lasting = status == NATS_MAX_PAYLOAD || status == NATS_INVALID_ARG || code == JSStreamMessageExceedsMaximumErr;
      if (NotAnswered(status)) NoteAnswered(false);
    }
    if (lasting || std::chrono::steady_clock::now() + kPublishRetryPause >= deadline) {
      return Failf("error publishing to {}: {} (after {} attempts)", messageType, cause, attempt);
    }
    QueueCounters().publish_retries.Add();
    std::this_thread::sleep_for(kPublishRetryPause);
  }
}

Result<uint64_t> JetStreamQueue::StreamLastSequence() {
  jsOptions options = connection_->RequestOptions();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code);
  if (status != NATS_OK) {
    std::string message = fmt::format("error looking up stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  NoteAnswered(true);
  const uint64_t last = info->State.LastSeq;
  SawSequence(last);
  stream_messages_.store(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return last;
}

Result<MessageBody> JetStreamQueue::Body(uint64_t sequence) {
  std::shared_ptr<BodyFetch> fetch;
  bool fetches = false;
  {
    std::lock_guard lock(bodies_mutex_);
    if (const auto found = bodies_.find(sequence); found != bodies_.end()) {
      if (MessageBody body = found->second.lock()) return body;
    }
    if (const auto running = fetching_.find(sequence); running != fetching_.end()) {
      fetch = running->second;
    } else {
      fetch = std::make_shared<BodyFetch>();
      fetching_.emplace(sequence, fetch);
      fetches = true;
    }
  }
  if (!fetches) {
    std::unique_lock lock(fetch->mutex);
    fetch->done_changed.wait(lock, [&] { return fetch->done; });
    return fetch->result;
  }
  Result<MessageBody> result = FetchBody(sequence);
  {
    std::lock_guard lock(bodies_mutex_);
    fetching_.erase(sequence);
    if (result) {
      // Bodies that no lease holds any more are forgotten now and then.
      if (bodies_.size() >= 1024) std::erase_if(bodies_, [](const auto& entry) { return entry.second.expired(); });
      bodies_.insert_or_assign(sequence, *result);
    }
  }
  {
    std::lock_guard lock(fetch->mutex);
    fetch->result = result;
    fetch->done = true;
  }
  fetch->done_changed.notify_all();
  return result;
}

Result<MessageBody> JetStreamQueue::FetchBody(uint64_t sequence) {
  jsOptions options = connection_->RequestOptions();
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetMsg(&message, connection_->jetstream, settings_.stream.c_str(), sequence, &options, &code);
  if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::unexpected(ErrStaleMessage());
  if (status != NATS_OK) {
    if (NotAnswered(status)) NoteAnswered(false);
    return Failf("error reading message {} of stream {}: {}", sequence, settings_.stream, StatusText(status, code));
  }
  auto body = std::make_shared<const std::string>(natsMsg_GetData(message), natsMsg_GetDataLength(message));
  natsMsg_Destroy(message);
  return MessageBody(std::move(body));
}

}  // namespace zentiq
