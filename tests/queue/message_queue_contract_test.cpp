// The behaviours every MessageQueue promises, run against both backends:
// the local queue in a private home folder and the queue on a real
// one-node JetStream server. What a backend does its own way (how it is
// made, restarted, and how time passes over its messages) sits in its
// fixture; the tests themselves are written once, so that the two cannot
// drift.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/time.h"
#include "queue/jetstream/jetstream_queue.h"
#include "queue/local/queue.h"
#include "queue/message_queue.h"
#include "queue/test_support.h"
#include "support/fake_clock.h"
#include "support/nats_server.h"

namespace zentiq {
namespace {

using Lease = MessageQueue::MessageLease;
using std::chrono::milliseconds;

const std::vector<std::string> kTypes = {"a", "b"};
constexpr uint64_t kTimeToLiveSeconds = 60;

// The local queue under "Zentiq" in a home folder of the fixture's own; a
// restart opens a new queue object on the same folder.
class LocalBackend {
 public:
  std::unique_ptr<MessageQueue> Make() {
    const TTLInSecondsQueueOption ttl(kTimeToLiveSeconds);
    const ClockQueueOption clock(clock_);
    auto made = NewQueue(Context::Background(), "Zentiq", std::make_shared<const std::vector<std::string>>(kTypes),
                         ttl, clock);
    local_ = made->get();
    return std::move(*made);
  }
  // The time to live passes: the queue's cleanup task, run here at once,
  // removes what expired.
  void PassTimeToLive() {
    clock_.Advance(static_cast<int64_t>(2 * kTimeToLiveSeconds) * kSecond);
    ASSERT_TRUE(local_->Vacuum().has_value());
  }
  void ResumeTime() {}

 private:
  testing::TempHome home_;
  testing::FakeClock clock_{Time::Now()};
  Queue* local_ = nullptr;
};

// The queue on one JetStream server shared by the suite, a stream of its
// own per test; a restart opens a new queue object on the same stream, as
// a daemon started again does.
class JetStreamBackend {
 public:
  JetStreamBackend() {
    EXPECT_TRUE(Server().Start()) << "nats-server did not start";
    static int stream_number = 0;
    stream_ = "CONTRACT" + std::to_string(++stream_number);
  }
  std::unique_ptr<MessageQueue> Make() {
    JetStreamSettings settings;
    settings.servers = {Server().url()};
    settings.stream = stream_;
    settings.subject_prefix = "c" + stream_ + ".messages";
    settings.message_types = std::make_shared<const std::vector<std::string>>(kTypes);
    settings.time_to_live_in_seconds = kTimeToLiveSeconds;
    settings.request_timeout = 2 * kSecond;
    settings.clock = &clock_;
    return std::make_unique<JetStreamQueue>(std::move(settings));
  }
  // The time to live passes: every message arrives later than its age
  // allows (the stream's own MaxAge works on the server's clock), until
  // ResumeTime() sets the queue's clock back to the real one.
  void PassTimeToLive() { clock_.Advance(static_cast<int64_t>(2 * kTimeToLiveSeconds) * kSecond); }
  void ResumeTime() { clock_.SetWallClock(Time::Now()); }

 private:
  // Started by the first test and stopped when the process ends.
  static testing::NatsServer& Server() {
    static testing::NatsServer server;
    return server;
  }

  std::string stream_;
  testing::FakeClock clock_{Time::Now()};
};

template <typename Backend>
class MessageQueueContractTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_ = Open(); }
  void TearDown() override {
    if (queue_ != nullptr && queue_->is_open()) (void)queue_->Close();
  }

  std::unique_ptr<MessageQueue> Open() {
    std::unique_ptr<MessageQueue> queue = backend_.Make();
    const Status opened = queue->Open();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return queue;
  }
  // The process ends in order and starts again: a new queue object on the
  // same store.
  void Restart() {
    ASSERT_TRUE(queue_->Close().has_value());
    queue_ = Open();
  }

  void Subscribe(const std::string& id, std::vector<std::string> types) {
    const Status subscribed = queue_->Subscribe(id, types);
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error().message();
  }
  void Publish(const std::string& type, const std::string& body) {
    static int number = 0;
    const Status published = queue_->Publish(type, body, body + " " + std::to_string(++number));
    ASSERT_TRUE(published.has_value()) << published.error().message();
  }

  // The next lease of `id` within `patience` (the cluster pushes messages
  // a moment after they are published), std::nullopt when none came.
  Result<std::optional<Lease>> AwaitLease(const std::string& id, milliseconds patience = milliseconds(10'000)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      Result<std::optional<Lease>> leased = queue_->Lease(id);
      if (!leased || *leased || std::chrono::steady_clock::now() >= deadline) return leased;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  // The body of the next message of `id`, leased and kept leased.
  std::string Next(const std::string& id, std::optional<Lease>* held = nullptr) {
    Result<std::optional<Lease>> leased = AwaitLease(id);
    if (!leased) return "error: " + leased.error().message();
    if (!*leased) return "nothing";
    const std::string body = *(*leased)->data;
    if (held != nullptr) *held = std::move(*leased);
    return body;
  }
  // The bodies of `id`'s next `count` messages, each confirmed.
  std::vector<std::string> Take(const std::string& id, size_t count) {
    std::vector<std::string> bodies;
    for (size_t i = 0; i < count; ++i) {
      std::optional<Lease> lease;
      bodies.push_back(Next(id, &lease));
      if (!lease) break;
      const Status confirmed = queue_->ConfirmAll({&*lease, 1});
      EXPECT_TRUE(confirmed.has_value()) << confirmed.error().message();
    }
    return bodies;
  }
  void ExpectNothingFor(const std::string& id) {
    Result<std::optional<Lease>> leased = AwaitLease(id, milliseconds(300));
    ASSERT_TRUE(leased.has_value()) << leased.error().message();
    EXPECT_FALSE(leased->has_value()) << "unexpected message " << *(*leased)->data;
  }

  Backend backend_;
  std::unique_ptr<MessageQueue> queue_;
};

using Backends = ::testing::Types<LocalBackend, JetStreamBackend>;
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, LocalBackend> ? "Local" : "JetStream";
  }
};
TYPED_TEST_SUITE(MessageQueueContractTest, Backends, BackendNames);

TYPED_TEST(MessageQueueContractTest, EverySubscriberGetsItsTypesInPublishOrderFromItsSubscriptionOn) {
  this->Publish("a", "before");  // no subscriber yet: nobody receives it
  this->Subscribe("both", {});   // every type
  this->Subscribe("only-a", {"a"});
  this->Publish("a", "a1");
  this->Publish("b", "b1");
  this->Publish("a", "a2");
  EXPECT_EQ(this->Take("both", 3), (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(this->Take("only-a", 2), (std::vector<std::string>{"a1", "a2"}));
  this->ExpectNothingFor("both");
  this->ExpectNothingFor("only-a");
}

TYPED_TEST(MessageQueueContractTest, ASubscriptionNamingFewerTypesKeepsTheOthers) {
  this->Subscribe("s", {"a", "b"});
  this->Subscribe("s", {"a"});
  this->Publish("b", "b1");
  EXPECT_EQ(this->Take("s", 1), (std::vector<std::string>{"b1"}));
}

TYPED_TEST(MessageQueueContractTest, AConfirmedMessageNeverComesAgainAndAReleasedOneComesFirst) {
  this->Subscribe("s", {});
  this->Publish("a", "m1");
  this->Publish("a", "m2");
  std::optional<Lease> first;
  ASSERT_EQ(this->Next("s", &first), "m1");
  this->queue_->Release(*first);
  EXPECT_EQ(this->Take("s", 1), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(this->Take("s", 1), (std::vector<std::string>{"m2"}));
  this->Restart();
  this->ExpectNothingFor("s");
}

TYPED_TEST(MessageQueueContractTest, ALeaseLostWithItsProcessIsDeliveredAgainAfterTheRestart) {
  this->Subscribe("s", {});
  this->Publish("a", "m1");
  this->Publish("b", "m2");
  std::optional<Lease> lost;
  ASSERT_EQ(this->Next("s", &lost), "m1");  // leased, never confirmed
  this->Restart();
  this->Subscribe("s", {});  // the subscriber connects again
  EXPECT_EQ(this->Take("s", 2), (std::vector<std::string>{"m1", "m2"}));
}

TYPED_TEST(MessageQueueContractTest, SubscriptionsAndBacklogSurviveARestart) {
  this->Subscribe("s", {"b"});
  this->Publish("b", "kept");
  this->Restart();
  this->Subscribe("s", {"b"});
  this->Publish("a", "other type");
  this->Publish("b", "after");
  EXPECT_EQ(this->Take("s", 2), (std::vector<std::string>{"kept", "after"}));
}

TYPED_TEST(MessageQueueContractTest, AMessageThatExpiredWhileItsSubscriberWasAwayIsNeverDelivered) {
  this->Subscribe("s", {});
  this->Restart();  // the subscriber's connection ended with the process
  this->Publish("a", "old");
  this->backend_.PassTimeToLive();
  this->Subscribe("s", {});  // and comes back after the time to live
  // The expired message is skipped as stale (ErrStaleMessage) or was
  // removed before anyone asked for it; it is never handed out.
  Result<std::optional<Lease>> expired = this->AwaitLease("s", milliseconds(2'000));
  if (expired) {
    EXPECT_FALSE(expired->has_value()) << "delivered after its time to live: " << *(*expired)->data;
  } else {
    EXPECT_TRUE(expired.error().Is(ErrorCode::kStaleMessage)) << expired.error().message();
  }
  this->backend_.ResumeTime();
  this->Publish("a", "fresh");
  EXPECT_EQ(this->Take("s", 1), (std::vector<std::string>{"fresh"}));
  this->ExpectNothingFor("s");
}

}  // namespace
}  // namespace zentiq
