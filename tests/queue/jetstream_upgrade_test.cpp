// The way up from the version that kept every subscriber as a durable
// consumer of its own: the consumers (made here exactly as that version
// made them) become subscriber records with their positions, and are gone.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/jetstream_queue.h"
#include "support/nats_server.h"

namespace zentiq {
namespace {

using Lease = MessageQueue::MessageLease;

const std::vector<std::string> kTypes = {"a", "b"};

// A plain client of the server, for doing what the earlier version did.
class EarlierVersion {
 public:
  explicit EarlierVersion(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&jetstream_, connection_, nullptr), NATS_OK);
  }
  ~EarlierVersion() {
    if (jetstream_ != nullptr) jsCtx_Destroy(jetstream_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
  }

  // The stream as that version made it (not readable from replicas).
  void MakeStream(const std::string& stream, const std::string& prefix) {
    const std::string subjects = prefix + ".*";
    const char* list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = stream.c_str();
    config.Subjects = list;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.MaxAge = int64_t{21600} * 1'000'000'000;
    jsStreamInfo* info = nullptr;
    ASSERT_EQ(js_AddStream(&info, jetstream_, &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
  }
  void Publish(const std::string& subject, const std::string& body) {
    jsPubAck* ack = nullptr;
    ASSERT_EQ(js_Publish(&ack, jetstream_, subject.c_str(), body.data(), static_cast<int>(body.size()), nullptr,
                         nullptr),
              NATS_OK);
    jsPubAck_Destroy(ack);
  }

  // The subscriber's durable consumer and its record of subscriptions, as
  // that version made them when `id` subscribed to `types` with the stream
  // at `since`.
  void Subscribe(const std::string& stream, const std::string& prefix, const std::string& id,
                 const SubscriptionRecord& types) {
    const std::string name = SubscriberName(id);
    const std::string deliver = "_" + stream + ".deliver." + name;
    const std::string filter = prefix + ".*";
    uint64_t first = UINT64_MAX;
    for (const auto& [type, since] : types) first = std::min(first, since + 1);
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = name.c_str();
    config.DeliverSubject = deliver.c_str();
    config.DeliverGroup = name.c_str();
    config.DeliverPolicy = js_DeliverByStartSequence;
    config.OptStartSeq = first;
    config.AckPolicy = js_AckExplicit;
    config.MaxAckPending = 1;
    config.FilterSubject = filter.c_str();
    config.Replicas = 1;
    config.HeadersOnly = true;
    jsConsumerInfo* info = nullptr;
    ASSERT_EQ(js_AddConsumer(&info, jetstream_, stream.c_str(), &config, nullptr, nullptr), NATS_OK);
    jsConsumerInfo_Destroy(info);
    kvStore* bucket = nullptr;
    const std::string bucket_name = stream + "-subscriptions";
    if (js_KeyValue(&bucket, jetstream_, bucket_name.c_str()) == NATS_NOT_FOUND) {
      kvConfig kv;
      kvConfig_Init(&kv);
      kv.Bucket = bucket_name.c_str();
      kv.History = 1;
      ASSERT_EQ(js_CreateKeyValue(&bucket, jetstream_, &kv), NATS_OK);
    }
    uint64_t revision = 0;
    ASSERT_EQ(kvStore_PutString(&revision, bucket, name.c_str(), EncodeSubscriptions(types).c_str()), NATS_OK);
    kvStore_Destroy(bucket);
  }

  // The consumer of `id` delivers its next `count` messages and has them
  // acknowledged, then one more that stays unacknowledged (the daemon died
  // with it).
  void Deliver(const std::string& stream, const std::string& id, int count) {
    const std::string name = SubscriberName(id);
    natsSubscription* subscription = nullptr;
    const std::string deliver = "_" + stream + ".deliver." + name;
    ASSERT_EQ(natsConnection_QueueSubscribeSync(&subscription, connection_, deliver.c_str(), name.c_str()), NATS_OK);
    for (int i = 0; i <= count; ++i) {
      natsMsg* message = nullptr;
      ASSERT_EQ(natsSubscription_NextMsg(&message, subscription, 5000), NATS_OK) << i;
      if (i < count) {  // acknowledged, and the server's answer awaited
        natsMsg* answer = nullptr;
        ASSERT_EQ(natsConnection_RequestString(&answer, connection_, natsMsg_GetReply(message), "+ACK", 5000), NATS_OK);
        natsMsg_Destroy(answer);
      }
      natsMsg_Destroy(message);
    }
    natsSubscription_Destroy(subscription);
  }

  std::vector<std::string> Consumers(const std::string& stream) {
    jsConsumerNamesList* list = nullptr;
    std::vector<std::string> names;
    if (js_ConsumerNames(&list, jetstream_, stream.c_str(), nullptr, nullptr) == NATS_OK) {
      for (int i = 0; i < list->Count; ++i) names.emplace_back(list->List[i]);
      jsConsumerNamesList_Destroy(list);
    }
    return names;
  }

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
};

Result<std::optional<Lease>> AwaitLease(MessageQueue& queue, const std::string& id,
                                        std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    Result<std::optional<Lease>> leased = queue.Lease(id);
    if (!leased || *leased || std::chrono::steady_clock::now() >= deadline) return leased;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The bodies `id` receives, each confirmed: `expected` of them, waited for,
// and any more that come within half a second.
std::vector<std::string> Drain(MessageQueue& queue, const std::string& id, size_t expected) {
  std::vector<std::string> bodies;
  while (true) {
    const auto patience = std::chrono::milliseconds(bodies.size() < expected ? 10'000 : 500);
    Result<std::optional<Lease>> leased = AwaitLease(queue, id, patience);
    if (!leased || !*leased) return bodies;
    bodies.push_back(*(*leased)->data);
    const Lease lease = **leased;
    EXPECT_TRUE(queue.ConfirmAll({&lease, 1}).has_value());
  }
}

TEST(JetStreamUpgradeTest, EarlierConsumersBecomeRecordsWithTheirBacklogAndAreRemoved) {
  testing::NatsServer server;
  ASSERT_TRUE(server.Start());
  JetStreamSettings settings;
  settings.servers = {server.url()};
  settings.stream = "UPGRADE";
  settings.subject_prefix = "upgrade.messages";
  settings.message_types = std::make_shared<const std::vector<std::string>>(kTypes);
  settings.request_timeout = 2 * kSecond;
  const std::string a = settings.subject_prefix + ".a";
  const std::string b = settings.subject_prefix + ".b";

  EarlierVersion earlier(server.url());
  earlier.MakeStream(settings.stream, settings.subject_prefix);
  earlier.Publish(b, "b0");  // 1
  earlier.Publish(a, "a0");  // 2: both subscribe after it
  const std::string hashed(150, 'x');  // a consumer named by the id's SHA-256
  earlier.Subscribe(settings.stream, settings.subject_prefix, "short", {{"a", 2}});
  earlier.Subscribe(settings.stream, settings.subject_prefix, hashed, {{"a", 2}, {"b", 2}});
  for (const auto& [subject, body] : std::vector<std::pair<std::string, std::string>>{
           {a, "a1"}, {b, "b1"}, {a, "a2"}, {b, "b2"}}) {
    earlier.Publish(subject, body);
  }
  // "short" had a1 confirmed and a2 on its way; the other a1 confirmed and
  // b1 on its way, when the earlier version stopped.
  earlier.Deliver(settings.stream, "short", 1);
  earlier.Deliver(settings.stream, hashed, 1);
  ASSERT_EQ(earlier.Consumers(settings.stream).size(), 2u);

  JetStreamQueue queue(settings);
  ASSERT_TRUE(queue.Open().has_value());
  // Left: the queue's own follower of the stream only.
  for (const std::string& name : earlier.Consumers(settings.stream)) {
    EXPECT_NE(name, SubscriberName("short"));
    EXPECT_NE(name, SubscriberName(hashed));
  }
  EXPECT_EQ(earlier.Consumers(settings.stream).size(), 1u);
  ASSERT_TRUE(queue.Subscribe("short", {}).has_value());
  ASSERT_TRUE(queue.Subscribe(hashed, {}).has_value());
  earlier.Publish(a, "a3");
  // b, subscribed to only now, begins now.
  EXPECT_EQ(Drain(queue, "short", 2), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(Drain(queue, hashed, 4), (std::vector<std::string>{"b1", "a2", "b2", "a3"}));
  ASSERT_TRUE(queue.Close().has_value());

  // Once: a daemon opened later finds records and no consumers.
  JetStreamQueue later(settings);
  ASSERT_TRUE(later.Open().has_value());
  ASSERT_TRUE(later.Subscribe("short", {}).has_value());
  earlier.Publish(a, "a4");
  EXPECT_EQ(Drain(later, "short", 1), (std::vector<std::string>{"a4"}));
}

}  // namespace
}  // namespace zentiq
