// The way up from earlier versions, which kept every subscriber as a
// durable consumer of the stream and its types in the bucket
// "<stream>-subscriptions": each such consumer's position (its
// acknowledgement floor) and types become the subscriber's record, once,
// and then the consumer and its old record are deleted.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/logger.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

namespace {

bool IsSubscriberName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789abcdefh-") == std::string_view::npos;
}

}  // namespace

void JetStreamQueue::MoveEarlierConsumers() {
  jsOptions options = connection_->RequestOptions();
  jsConsumerNamesList* list = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_ConsumerNames(&list, connection_->jetstream, settings_.stream.c_str(), &options, &code) != NATS_OK) return;
  std::vector<std::string> names;
  for (int i = 0; i < list->Count; ++i) {
    if (IsSubscriberName(list->List[i])) names.emplace_back(list->List[i]);
  }
  jsConsumerNamesList_Destroy(list);
  if (names.empty()) return;
  kvStore* earlier = nullptr;
  const std::string earlier_name = EarlierBucketName(settings_);
  if (js_KeyValue(&earlier, connection_->jetstream, earlier_name.c_str()) != NATS_OK) earlier = nullptr;
  size_t moved = 0;
  for (const std::string& name : names) {
    jsConsumerInfo* info = nullptr;
    if (js_GetConsumerInfo(&info, connection_->jetstream, settings_.stream.c_str(), name.c_str(), &options, &code) !=
        NATS_OK) {
      continue;
    }
    // Earlier versions' consumers: durable, delivered to a group of their own name.
    const jsConsumerConfig& config = *info->Config;
    const bool earlier_kind = config.Durable != nullptr && name == config.Durable && config.DeliverGroup != nullptr &&
                              name == config.DeliverGroup;
    const uint64_t floor = info->AckFloor.Stream;
    jsConsumerInfo_Destroy(info);
    if (!earlier_kind) continue;
    SubscriberRecord record;
    if (earlier != nullptr) {
      kvEntry* entry = nullptr;
      if (kvStore_Get(&entry, earlier, name.c_str()) == NATS_OK) {
        const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
        if (Result<SubscriptionRecord> types = DecodeSubscriptions(value); types) record.types = std::move(*types);
        kvEntry_Destroy(entry);
      }
    }
    // Nothing acknowledged yet: the consumer began after its earliest type.
    uint64_t start = std::numeric_limits<uint64_t>::max();
    for (const auto& [type, since] : record.types) start = std::min(start, since);
    record.confirmed = record.types.empty() ? floor : std::max(floor, start);
    const std::string text = EncodeSubscriberRecord(record);
    uint64_t revision = 0;
    const natsStatus created =
        kvStore_Create(&revision, connection_->bucket, name.c_str(), text.data(), static_cast<int>(text.size()));
    // A record already there was moved by another daemon, or made since.
    if (created != NATS_OK && NotAnswered(created)) continue;
    if (js_DeleteConsumer(connection_->jetstream, settings_.stream.c_str(), name.c_str(), &options, &code) != NATS_OK) {
      continue;
    }
    if (earlier != nullptr) (void)kvStore_Delete(earlier, name.c_str());
    ++moved;
  }
  if (earlier != nullptr) kvStore_Destroy(earlier);
  if (moved > 0) Logf("queue: moved {} subscribers of an earlier version into bucket {}", moved, BucketName(settings_));
}

}  // namespace zentiq
