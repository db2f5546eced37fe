// The stream: making or checking it, publishing with retries, its end, and
// reading its older messages from any replica.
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

// Looks the stream up first, then takes one of three paths: accept it, update its age limit and
// direct reads in place, or create it. A stream with other subjects is refused and left untouched,
// since it may belong to something else. Running it again on a stream that already fits changes
// nothing.
Status JetStreamQueue::EnsureStream() {
  jsOptions options = connection_->RequestOptions();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code);
  // The server counts age in nanoseconds: 60 s becomes 60,000,000,000, which needs the cast to 64
  // bits before multiplying.
  const int64_t max_age = static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000;
  const std::string subjects = AllTypes(settings_);
  if (status == NATS_OK) {
    // config refers into info, so the owner has to live until the end of this block.
    std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)> owned(info, jsStreamInfo_Destroy);
    const jsStreamConfig& config = *info->Config;
    if (config.SubjectsLen != 1 || subjects != config.Subjects[0]) {
      std::string found;
      for (int i = 0; i < config.SubjectsLen; ++i) found += (i > 0 ? ", " : "") + std::string(config.Subjects[i]);
      return Failf("stream {} exists with other subjects: {}", settings_.stream, EscapeText(found));
    }
    if (config.MaxAge != max_age || !config.AllowDirect) {
      // A new time to live applies to the stream; it is never deleted and
      // made again, which the cluster does not survive well. Streams made
      // by earlier versions are made readable from any replica.
      jsStreamConfig changed = config;
      // changed is a shallow copy whose strings and subject list still belong to info; only these
      // two fields differ from what the server has, so its other settings are sent back as they
      // were.
      changed.MaxAge = max_age;
      changed.AllowDirect = true;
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
  // Only a definite "not found" leads on to creating the stream. A timeout or any other failure
  // says nothing about whether it exists.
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
    // Without a configured number, one replica per known server, up to three: 5 servers give 3, 2
    // give 2, and a failed server lookup leaves count at 0 and gives 1.
    replicas = std::clamp(count, 1, 3);
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings_.stream.c_str();
  const char* subject_list[] = {subjects.c_str()};
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  // Messages stay until a limit such as MaxAge removes them, whether or not they have been
  // consumed; reading older messages depends on this.
  config.Retention = js_LimitsPolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = max_age;
  config.Replicas = replicas;
  // The direct reads in ReadNext() and LastOfEachType() need this setting.
  config.AllowDirect = true;
  status = js_AddStream(&info, connection_->jetstream, &config, &options, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  // The name can be taken between the lookup and this call when another daemon starts at the same
  // time; that counts as success.
  if (status != NATS_OK && code != JSStreamNameExistErr) {
    std::string message = fmt::format("error creating stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(message)));
  }
  Logf("queue: created stream {} on the cluster ({} replicas)", settings_.stream, replicas);
  NoteAnswered(true);
  return {};
}

// Checks the arguments once, then tries until the server acknowledges, the error is one that
// trying again cannot cure, or the deadline leaves no room for another pause. The deadline limits
// when an attempt may start, not how long it runs, so the call can last up to about one request
// wait longer.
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
    // Checked on each attempt, because the connection or the stream may have come or gone since
    // the last one. Only kUnavailable is worth another try; an error such as a stream with other
    // subjects ends the call at once.
    if (Status layout = EnsureLayout(); !layout) {
      cause = layout.error().message();
      lasting = !layout.error().Is(ErrorCode::kUnavailable);
    } else {
      jsPubOptions options;
      jsPubOptions_Init(&options);
      // The server drops a second message with the same id inside its duplicate window, so a retry
      // after a lost acknowledgement does not store the message twice. An empty id is sent as no
      // id, and then nothing detects such a repeat.
      options.MsgId = id.empty() ? nullptr : id.c_str();
      // Makes the server refuse the message if the subject leads to a different stream.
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
      // A message that is too large or malformed stays so, and waiting would only delay the
      // caller's error.
      lasting = status == NATS_MAX_PAYLOAD || status == NATS_INVALID_ARG || code == JSStreamMessageExceedsMaximumErr;
      if (NotAnswered(status)) NoteAnswered(false);
    }
    // Gives up now if the pause would end at or after the deadline. With a deadline of 5,000 ms
    // and a pause of 250 ms, a failure at 4,750 ms is final.
    if (lasting || std::chrono::steady_clock::now() + kPublishRetryPause >= deadline) {
      return Failf("error publishing to {}: {} (after {} attempts)", messageType, cause, attempt);
    }
    QueueCounters().publish_retries.Add();
    std::this_thread::sleep_for(kPublishRetryPause);
  }
}

// Asks the server for the stream's state and, on the way, refreshes what this object remembers:
// the highest sequence seen and the number of stored messages.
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
  // Copied out because info is destroyed before the return.
  const uint64_t last = info->State.LastSeq;
  SawSequence(last);
  stream_messages_.store(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return last;
}

// Finds the first message of this type at or after sequence, so a caller walks a type by passing
// the sequence it got plus one. A null pointer without an error means there is none at present; a
// failed read is an error instead, so the two must not be treated alike.
Result<StreamMessagePtr> JetStreamQueue::ReadNext(std::string_view type, uint64_t sequence) {
  const std::optional<std::string> subject = TypeSubject(settings_.subject_prefix, type);
  // A type that cannot be a subject cannot have been published either, so there is nothing to
  // find.
  if (!subject) return StreamMessagePtr();
  jsOptions options = connection_->RequestOptions();
  jsDirectGetMsgOptions get;
  jsDirectGetMsgOptions_Init(&get);
  // With messages of this type at 8 and 15, a sequence of 10 finds 15, and a sequence of 15 finds
  // 15 again.
  get.Sequence = sequence;
  get.NextBySubject = subject->c_str();
  natsMsg* message = nullptr;
  const natsStatus status = js_DirectGetMsg(&message, connection_->jetstream, settings_.stream.c_str(), &options, &get);
  if (status == NATS_NOT_FOUND) return StreamMessagePtr();
  if (status != NATS_OK) {
    std::string why = fmt::format("error reading stream {}: {}", settings_.stream, StatusText(status));
    return std::unexpected(Passing(status, std::move(why)));
  }
  auto read = std::make_shared<StreamMessage>();
  read->sequence = natsMsg_GetSequence(message);
  read->published_ns = natsMsg_GetTime(message);
  read->type = std::string(type);
  // The body is copied with its length, so it may hold zero bytes and outlives the message
  // destroyed below.
  read->body = std::make_shared<const std::string>(natsMsg_GetData(message), natsMsg_GetDataLength(message));
  natsMsg_Destroy(message);
  NoteAnswered(true);
  return StreamMessagePtr(std::move(read));
}

// Reads exactly this sequence, whatever its type, through the stream's leader. A direct read may
// be answered by a replica that has not caught up, so this is the way to settle whether a message
// is really gone. As in ReadNext(), null means no such message.
Result<StreamMessagePtr> JetStreamQueue::ReadFromLeader(uint64_t sequence) {
  jsOptions options = connection_->RequestOptions();
  natsMsg* message = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status =
      js_GetMsg(&message, connection_->jetstream, settings_.stream.c_str(), sequence, &options, &code);
  // The absence can show in the status or only in the JetStream error code, so both are tested
  // before anything is treated as a failure.
  if (status == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return StreamMessagePtr();
  if (status != NATS_OK) {
    std::string why = fmt::format("error reading stream {}: {}", settings_.stream, StatusText(status, code));
    return std::unexpected(Passing(status, std::move(why)));
  }
  auto read = std::make_shared<StreamMessage>();
  read->sequence = natsMsg_GetSequence(message);
  read->published_ns = natsMsg_GetTime(message);
  // The caller gave no type, so it is recovered from the subject; one that does not fit the prefix
  // leaves the type empty.
  read->type = SubjectType(settings_.subject_prefix, natsMsg_GetSubject(message)).value_or(std::string());
  read->body = std::make_shared<const std::string>(natsMsg_GetData(message), natsMsg_GetDataLength(message));
  natsMsg_Destroy(message);
  NoteAnswered(true);
  return StreamMessagePtr(std::move(read));
}

// Asks for the newest message of each type, one request after another, so the time grows with the
// number of types. The first failed read drops the whole map: a partial one would look like a
// complete answer.
Result<std::map<std::string, uint64_t, std::less<>>> JetStreamQueue::LastOfEachType(const SubscriptionRecord& types) {
  std::map<std::string, uint64_t, std::less<>> last;
  for (const auto& [type, since] : types) {
    const std::optional<std::string> subject = TypeSubject(settings_.subject_prefix, type);
    // Such a type is left out of the map, unlike one with no messages, which is present with 0.
    if (!subject) continue;
    jsOptions options = connection_->RequestOptions();
    jsDirectGetMsgOptions get;
    jsDirectGetMsgOptions_Init(&get);
    get.LastBySubject = subject->c_str();
    natsMsg* message = nullptr;
    const natsStatus status =
        js_DirectGetMsg(&message, connection_->jetstream, settings_.stream.c_str(), &options, &get);
    if (status == NATS_NOT_FOUND) {
      // Stream sequences start at 1, so 0 cannot be confused with a real message.
      last.emplace(type, 0);
      continue;
    }
    if (status != NATS_OK) {
      return std::unexpected(Passing(status, fmt::format("error reading stream {}: {}", settings_.stream,
                                                         StatusText(status))));
    }
    last.emplace(type, natsMsg_GetSequence(message));
    natsMsg_Destroy(message);
  }
  return last;
}

}  // namespace zentiq
