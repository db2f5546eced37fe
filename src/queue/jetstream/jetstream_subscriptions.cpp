// The subscription registry: the key-value bucket that records the types
// of every subscriber and the stream sequence where each began.
#include "queue/jetstream/jetstream_queue.h"

#include <utility>

#include "core/logger.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

Status JetStreamQueue::EnsureBucket() {
  if (connection_->bucket != nullptr) return {};
  const std::string name = BucketName(settings_);
  natsStatus status = js_KeyValue(&connection_->bucket, connection_->jetstream, name.c_str());
  if (status == NATS_NOT_FOUND) {
    jsOptions options = connection_->RequestOptions();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    int replicas = 1;
    // The records are as precious as the stream: the same replicas.
    if (js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code) == NATS_OK) {
      replicas = static_cast<int>(info->Config->Replicas);
      jsStreamInfo_Destroy(info);
    }
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    config.History = 1;
    config.StorageType = js_FileStorage;
    config.Replicas = replicas;
    status = js_CreateKeyValue(&connection_->bucket, connection_->jetstream, &config);
  }
  if (status != NATS_OK) {
    connection_->bucket = nullptr;
    std::string message = fmt::format("error opening bucket {}: {}", name, StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  return {};
}

Result<SubscriptionRecord> JetStreamQueue::ReadSubscriptions(std::string_view name) {
  kvEntry* entry = nullptr;
  const std::string key(name);
  const natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
  if (status == NATS_NOT_FOUND) return SubscriptionRecord{};
  if (status != NATS_OK) {
    std::string message = fmt::format("error reading subscriptions: {}", StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
  Result<SubscriptionRecord> record = DecodeSubscriptions(value);
  kvEntry_Destroy(entry);
  return record;
}

Result<SubscriptionRecord> JetStreamQueue::RecordSubscriptions(std::string_view name,
                                                               std::span<const std::string> types,
                                                               std::optional<uint64_t> floor) {
  const std::string key(name);
  std::span<const std::string> wanted = types;
  if (wanted.empty() && settings_.message_types) wanted = *settings_.message_types;
  for (int attempt = 0; attempt < kRecordUpdateAttempts; ++attempt) {
    kvEntry* entry = nullptr;
    natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
    SubscriptionRecord record;
    uint64_t revision = 0;
    if (status == NATS_OK) {
      const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
      Result<SubscriptionRecord> decoded = DecodeSubscriptions(value);
      revision = kvEntry_Revision(entry);
      kvEntry_Destroy(entry);
      if (!decoded) return decoded;
      record = std::move(*decoded);
    } else if (status != NATS_NOT_FOUND) {
      std::string message = fmt::format("error reading subscriptions: {}", StatusText(status));
      return std::unexpected(Passing(status, std::move(message)));
    }
    std::vector<std::string_view> missing;
    for (const std::string& type : wanted) {
      if (!record.contains(type)) missing.push_back(type);
    }
    if (missing.empty()) return record;
    // Messages after the stream's present end are the subscriber's.
    Result<uint64_t> last = StreamLastSequence();
    if (!last) return std::unexpected(last.error());
    const uint64_t since = floor ? std::min(*floor, *last) : *last;
    for (std::string_view type : missing) record.emplace(std::string(type), since);
    const std::string text = EncodeSubscriptions(record);
    uint64_t written = 0;
    const int size = static_cast<int>(text.size());
    status = revision == 0 ? kvStore_Create(&written, connection_->bucket, key.c_str(), text.data(), size)
                           : kvStore_Update(&written, connection_->bucket, key.c_str(), text.data(), size, revision);
    if (status == NATS_OK) return record;
    if (NotAnswered(status)) {
      return std::unexpected(Passing(status, "error recording subscriptions: " + StatusText(status)));
    }
    // Another daemon wrote the record meanwhile: read it again.
  }
  return Fail("error recording subscriptions: the record kept changing");
}

}  // namespace zentiq
