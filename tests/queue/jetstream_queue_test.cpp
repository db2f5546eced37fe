// The queue on a JetStream cluster, against a real nats-server: who gets
// which message, in which order, across daemons, retries, expiry and a
// cluster that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/jetstream_queue.h"
#include "support/fake_clock.h"
#include "support/nats_server.h"

namespace zentiq {
namespace {

using Lease = MessageQueue::MessageLease;
using std::chrono::milliseconds;

const std::vector<std::string> kTypes = {"a", "b"};
const std::vector<std::string> kOnlyA = {"a"};

// Subscriber i of a test with many. (Not SubscriberId(i): GCC 12
// warns falsely about that concatenation once it is inlined.)
std::string SubscriberId(int i) { return std::string("s").append(std::to_string(i)); }

// The next lease of `id` within `patience`: the message, std::nullopt when
// none came, or the queue's error.
Result<std::optional<Lease>> AwaitLease(MessageQueue& queue, const std::string& id,
                                        milliseconds patience = milliseconds(10'000)) {
  // Polls Lease() with pauses of 5 ms. The deadline is tested after the call, so there is at least
  // one attempt, and the last result is returned as it is. An error ends the wait at once, which
  // lets a test see a stale message's error.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    Result<std::optional<Lease>> leased = queue.Lease(id);
    if (!leased || *leased || std::chrono::steady_clock::now() >= deadline) return leased;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// The server is shared by the suite and the stream belongs to one test, so messages and
// subscriptions of one test do not reach another even though ids such as "s" recur.
class JetStreamQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::NatsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A test that stops the server and then fails leaves it stopped; starting it here gives the
    // next test a running one.
    ASSERT_TRUE(server_->Start()) << "nats-server did not start";
    // Every test has a stream of its own on the shared server.
    static int test_number = 0;
    ++test_number;
    stream_ = "TEST" + std::to_string(test_number);
  }

  JetStreamSettings Settings() const {
    JetStreamSettings settings;
    settings.servers = {server_->url()};
    settings.stream = stream_;
    // The stream's name is part of the prefix because JetStream refuses streams with overlapping
    // subjects in one account. In TEST3, type a goes to tTEST3.messages.a.
    settings.subject_prefix = "t" + stream_ + ".messages";
    settings.message_types = std::make_shared<const std::vector<std::string>>(kTypes);
    settings.request_timeout = 2 * kSecond;
    return settings;
  }

  std::unique_ptr<JetStreamQueue> OpenQueue(JetStreamSettings settings) {
    auto queue = std::make_unique<JetStreamQueue>(std::move(settings));
    Status opened = queue->Open();
    // EXPECT, since ASSERT cannot be used in a function that returns a value. Open() also succeeds
    // while the cluster is unreachable, so this check says nothing about a connection.
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return queue;
  }
  std::unique_ptr<JetStreamQueue> OpenQueue() { return OpenQueue(Settings()); }

  // Leases, checks and confirms the next message of `id`.
  static void ExpectNext(MessageQueue& queue, const std::string& id, const std::string& body) {
    // A failed ASSERT leaves this helper but not the calling test, so the steps after it still
    // run.
    Result<std::optional<Lease>> leased = AwaitLease(queue, id);
    ASSERT_TRUE(leased.has_value()) << leased.error().message();
    ASSERT_TRUE(leased->has_value()) << "no message for " << id << ", expected " << body;
    EXPECT_EQ(*(*leased)->data, body);
    const Lease lease = **leased;
    // The confirm is part of the check: an unconfirmed message holds back the subscriber's next
    // one, and a following ExpectNext would not find it.
    ASSERT_TRUE(queue.ConfirmAll({&lease, 1}).has_value());
  }
  // The next message of `id` is `body`, perhaps after `earlier` once more:
  // a server killed with SIGKILL may forget the last delivery or
  // acknowledgement of `earlier`.
  static void ExpectNextPerhapsAfter(MessageQueue& queue, const std::string& id, const std::string& earlier,
                                     const std::string& body) {
    Result<std::optional<Lease>> leased = AwaitLease(queue, id);
    ASSERT_TRUE(leased.has_value() && leased->has_value()) << "no message for " << id << ", expected " << body;
    // With m1 as `earlier` and m2 as `body`: if m2 comes, the check ends with m2 still leased; if
    // m1 comes, it is confirmed and m2 must follow. A second m1 fails.
    if (*(*leased)->data != earlier) {
      EXPECT_EQ(*(*leased)->data, body);
      return;
    }
    const Lease again = **leased;
    ASSERT_TRUE(queue.ConfirmAll({&again, 1}).has_value());
    ExpectNext(queue, id, body);
  }
  static void ExpectNone(MessageQueue& queue, const std::string& id) {
    // A passing check takes the full 300 ms, and a message that arrives later goes unnoticed.
    Result<std::optional<Lease>> leased = AwaitLease(queue, id, milliseconds(300));
    ASSERT_TRUE(leased.has_value()) << leased.error().message();
    EXPECT_FALSE(leased->has_value()) << "unexpected message " << *(*leased)->data;
  }
  static void Publish(MessageQueue& queue, const std::string& type, const std::string& body, std::string id = "") {
    // Without an id the body serves as one. The stream drops a repeated id, so a test that
    // publishes the same body twice needs two ids.
    Status published = queue.Publish(type, body, id.empty() ? body : id);
    ASSERT_TRUE(published.has_value()) << published.error().message();
  }

  static testing::NatsServer* server_;
  std::string stream_;
};

testing::NatsServer* JetStreamQueueTest::server_ = nullptr;

TEST_F(JetStreamQueueTest, DeliversEveryTypeInPublishOrderFromTheSubscriptionOn) {
  auto queue = OpenQueue();
  Publish(*queue, "a", "before");
  Status every = queue->Subscribe("s", {});  // every type
  ASSERT_TRUE(every.has_value()) << every.error().message();
  Publish(*queue, "a", "a1");
  Publish(*queue, "b", "b1");
  Publish(*queue, "a", "a2");
  // `before` was published ahead of the subscription and must not come. b1 between a1 and a2 shows
  // that the types share one order instead of being delivered type by type.
  ExpectNext(*queue, "s", "a1");
  ExpectNext(*queue, "s", "b1");
  ExpectNext(*queue, "s", "a2");
  ExpectNone(*queue, "s");
}

TEST_F(JetStreamQueueTest, TypesStaySubscribedWhenAReconnectNamesFewer) {
  auto queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("both", kTypes).has_value());
  ASSERT_TRUE(queue->Subscribe("only-a", kOnlyA).has_value());
  // Leave() ends the subscriber's stay on this daemon, not its subscription: the reconnect names
  // only a, yet b1 must still come, and before a1.
  queue->Leave("both");
  ASSERT_TRUE(queue->Subscribe("both", kOnlyA).has_value());
  Publish(*queue, "b", "b1");
  Publish(*queue, "a", "a1");
  ExpectNext(*queue, "both", "b1");
  ExpectNext(*queue, "both", "a1");
  ExpectNext(*queue, "only-a", "a1");
  ExpectNone(*queue, "only-a");
}

TEST_F(JetStreamQueueTest, ReleasedMessageComesFirstAndTheBacklogMovesToAnotherDaemon) {
  auto daemon_a = OpenQueue();
  auto daemon_b = OpenQueue();
  ASSERT_TRUE(daemon_a->Subscribe("s", kOnlyA).has_value());
  for (const char* body : {"m1", "m2", "m3"}) Publish(*daemon_b, "a", body);

  Result<std::optional<Lease>> first = AwaitLease(*daemon_a, "s");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(*(*first)->data, "m1");
  ExpectNone(*daemon_a, "s");  // one message at a time
  // Once released, m1 must come again ahead of m2 and m3: a release returns the message to the
  // front of the backlog.
  daemon_a->Release(**first);
  ExpectNext(*daemon_a, "s", "m1");

  Result<std::optional<Lease>> second = AwaitLease(*daemon_a, "s");
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(*(*second)->data, "m2");
  daemon_a->Release(**second);
  daemon_a->Leave("s");  // the subscriber leaves daemon A undelivered

  ASSERT_TRUE(daemon_b->Subscribe("s", kOnlyA).has_value());
  // m1 was confirmed on daemon A and m2 only released, so daemon B starts at m2: the position
  // belongs to the subscriber, not the daemon.
  ExpectNext(*daemon_b, "s", "m2");
  ExpectNext(*daemon_b, "s", "m3");
  ExpectNone(*daemon_b, "s");
}

// A delivery can outlast its connection: a lease given back after the
// subscriber left this daemon (its subscription gone) goes back to the
// cluster at once, for another daemon to deliver.
TEST_F(JetStreamQueueTest, LeaseReleasedAfterTheSubscriberLeftGoesToAnotherDaemon) {
  JetStreamSettings settings = Settings();
  settings.lease_time = 60 * kSecond;  // longer than the wait below: only the release can bring it back
  auto daemon_a = OpenQueue(settings);
  auto daemon_b = OpenQueue(settings);
  ASSERT_TRUE(daemon_a->Subscribe("s", kOnlyA).has_value());
  Publish(*daemon_a, "a", "m1");
  Result<std::optional<Lease>> leased = AwaitLease(*daemon_a, "s");
  ASSERT_TRUE(leased.has_value() && leased->has_value());
  const Lease lease = **leased;
  daemon_a->Leave("s");
  std::this_thread::sleep_for(milliseconds(300));  // the client library ends the subscription meanwhile
  daemon_a->Release(lease);
  ASSERT_TRUE(daemon_b->Subscribe("s", kOnlyA).has_value());
  ExpectNext(*daemon_b, "s", "m1");
}

TEST_F(JetStreamQueueTest, ConnectionsOfOneIdShareItsMessagesAcrossDaemons) {
  auto daemon_a = OpenQueue();
  auto daemon_b = OpenQueue();
  ASSERT_TRUE(daemon_a->Subscribe("s", kOnlyA).has_value());
  ASSERT_TRUE(daemon_b->Subscribe("s", kOnlyA).has_value());
  for (int i = 1; i <= 6; ++i) Publish(*daemon_a, "a", "m" + std::to_string(i));
  std::vector<std::string> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The two daemons are asked in turn and each lease is confirmed before the next is asked for.
  // With one message outstanding per id, the six must arrive in publish order whichever daemon
  // hands them out. A repeated message would take one of the six places and fail the comparison.
  while (received.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    for (JetStreamQueue* daemon : {daemon_a.get(), daemon_b.get()}) {
      Result<std::optional<Lease>> leased = daemon->Lease("s");
      ASSERT_TRUE(leased.has_value());
      if (!*leased) continue;
      received.push_back(*(*leased)->data);
      const Lease lease = **leased;
      ASSERT_TRUE(daemon->ConfirmAll({&lease, 1}).has_value());
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6"}));
}

TEST_F(JetStreamQueueTest, SubscriptionsWrittenTogetherByTwoDaemonsGiveEachIdOneHolder) {
  auto daemon_a = OpenQueue();
  auto daemon_b = OpenQueue();
  // The same new ids from both daemons at once (the loser of each record's
  // creation reads it and finds the lease taken), one of them twice.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(SubscriberId(i));
  std::vector<MessageQueue::Subscription> list;
  for (const std::string& id : ids) list.push_back({.subscriber_id = id, .message_types = kOnlyA});
  // 21 entries for 20 ids: the first id comes again with both types, so it ends with the union of
  // the two.
  list.push_back({.subscriber_id = ids[0], .message_types = kTypes});
  std::vector<Status> from_a;
  std::vector<Status> from_b;
  // The thread writes only from_b and reads the shared list, and from_b is read after join(), so
  // no lock is needed.
  std::thread other([&] { from_b = daemon_b->SubscribeAll(list); });
  from_a = daemon_a->SubscribeAll(list);
  other.join();
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(from_a[i].has_value()) << from_a[i].error().message();
    EXPECT_TRUE(from_b[i].has_value()) << from_b[i].error().message();
  }
  Publish(*daemon_a, "a", "m1");
  Publish(*daemon_a, "b", "m2");
  for (const std::string& id : ids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::pair<JetStreamQueue*, Lease>> got;  // by the daemon that handed it out
    // Both daemons are asked in each pass before the loop looks at `got`. If both held the id, two
    // entries could land in one pass and the size check would fail; stopping at the first lease
    // would hide that.
    while (got.empty() && std::chrono::steady_clock::now() < deadline) {
      for (JetStreamQueue* daemon : {daemon_a.get(), daemon_b.get()}) {
        Result<std::optional<Lease>> leased = daemon->Lease(id);
        ASSERT_TRUE(leased.has_value()) << leased.error().message();
        if (*leased) got.emplace_back(daemon, **leased);
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(*got[0].second.data, "m1") << id;
    ASSERT_TRUE(got[0].first->ConfirmAll({&got[0].second, 1}).has_value());
    // The repeated subscription added type b to the first id.
    if (id == ids[0]) ExpectNext(*got[0].first, id, "m2");
  }
}

TEST_F(JetStreamQueueTest, OneBodyServesEverySubscriberItGoesTo) {
  auto queue = OpenQueue();
  const int subscribers = 20;
  for (int i = 0; i < subscribers; ++i) ASSERT_TRUE(queue->Subscribe(SubscriberId(i), kOnlyA).has_value());
  // The id is given because the body, 102400 bytes, would be used as the id otherwise, and ids end
  // at 256 bytes.
  Publish(*queue, "a", std::string(100 * 1024, 'x'), "big");
  // The set holds addresses, not texts: equal copies held apart would count as several.
  std::set<const std::string*> bodies;
  for (int i = 0; i < subscribers; ++i) {
    Result<std::optional<Lease>> leased = AwaitLease(*queue, SubscriberId(i));
    ASSERT_TRUE(leased.has_value() && leased->has_value()) << i;
    EXPECT_EQ((**leased).data->size(), 100u * 1024);
    bodies.insert((**leased).data.get());
  }
  EXPECT_EQ(bodies.size(), 1u);  // fetched once, held once
}

// One batch of confirms for many subscribers, as a fan-out makes them,
// written together: a confirm that never reached a record would hold the
// subscriber's next message back (one outstanding per subscriber).
TEST_F(JetStreamQueueTest, ConfirmAllAcknowledgesABatchOfSubscribersAtOnce) {
  JetStreamSettings settings = Settings();
  settings.lease_time = 2 * kSecond;
  auto queue = OpenQueue(settings);
  const int subscribers = 30;
  for (int i = 0; i < subscribers; ++i) ASSERT_TRUE(queue->Subscribe(SubscriberId(i), kOnlyA).has_value());
  // m2 is queued behind m1 for every subscriber, so its arrival is the proof that the confirm of
  // m1 took effect. After a lost confirm, m1 would return when its 2 s lease ends, and ExpectNext
  // would fail on it.
  Publish(*queue, "a", "m1");
  Publish(*queue, "a", "m2");
  std::vector<Lease> batch;
  for (int i = 0; i < subscribers; ++i) {
    Result<std::optional<Lease>> leased = AwaitLease(*queue, SubscriberId(i));
    ASSERT_TRUE(leased.has_value() && leased->has_value()) << i;
    EXPECT_EQ(*(*leased)->data, "m1");
    batch.push_back(**leased);
  }
  Status confirmed = queue->ConfirmAll(batch);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  for (int i = 0; i < subscribers; ++i) ExpectNext(*queue, SubscriberId(i), "m2");
  ExpectNone(*queue, "s0");
}

TEST_F(JetStreamQueueTest, ConfirmWhileTheClusterIsAwayFailsAndTheMessageComesAgain) {
  JetStreamSettings settings = Settings();
  // Short, so that the confirm against the stopped server fails soon.
  settings.request_timeout = 300 * kMillisecond;
  settings.lease_time = 2 * kSecond;
  auto queue = OpenQueue(settings);
  ASSERT_TRUE(queue->Subscribe("s", kOnlyA).has_value());
  Publish(*queue, "a", "m1");
  Result<std::optional<Lease>> leased = AwaitLease(*queue, "s");
  ASSERT_TRUE(leased.has_value() && leased->has_value());
  const Lease lease = **leased;

  server_->Stop();
  Status confirmed = queue->ConfirmAll({&lease, 1});
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_TRUE(confirmed.error().message().starts_with("error confirming message id " + lease.key + " for subscriber s: "))
      << confirmed.error().message();
  queue->Release(lease);
  ASSERT_TRUE(server_->Start());
  Publish(*queue, "a", "m2");  // waits until the queue is connected again
  // The failed confirm must not count: m1 comes before m2, which was published later.
  ExpectNext(*queue, "s", "m1");
  ExpectNextPerhapsAfter(*queue, "s", "m1", "m2");
}

TEST_F(JetStreamQueueTest, PublishRetriedWithItsIdIsStoredOnce) {
  auto queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("s", kOnlyA).has_value());
  EXPECT_EQ(queue->Publish("a", "x", std::string(257, 'i')).error().message(), "message id is longer than 256 bytes");
  // The first two share an id and differ in body, so the id alone decides: the first body is kept
  // and the retry reports success without being stored. The third id is new.
  Publish(*queue, "a", "first try", "ifa 2026-12-16 1");
  Publish(*queue, "a", "retry", "ifa 2026-12-16 1");
  Publish(*queue, "a", "next firing", "ifa 2026-12-16 2");
  ExpectNext(*queue, "s", "first try");
  ExpectNext(*queue, "s", "next firing");
  ExpectNone(*queue, "s");
}

TEST_F(JetStreamQueueTest, MessageOlderThanItsTimeToLiveIsSkippedAsStale) {
  // The queue is given a pointer to the clock, so the clock is declared first and outlives it. It
  // starts at the real time because the server stamps messages with its own clock.
  testing::FakeClock clock(Time::Now());
  JetStreamSettings settings = Settings();
  settings.time_to_live_in_seconds = 60;
  settings.clock = &clock;
  auto queue = OpenQueue(settings);
  ASSERT_TRUE(queue->Subscribe("s", kOnlyA).has_value());
  clock.Advance(61 * kSecond);  // every message arrives 61 s late
  Publish(*queue, "a", "old");
  Result<std::optional<Lease>> leased = AwaitLease(*queue, "s");
  ASSERT_FALSE(leased.has_value());
  // The stale message is reported once as an error and then gone: nothing here confirms it, yet
  // the next lease must be `fresh`.
  EXPECT_TRUE(leased.error().Is(ErrorCode::kStaleMessage));
  clock.SetWallClock(Time::Now());
  Publish(*queue, "a", "fresh");
  ExpectNext(*queue, "s", "fresh");
}

TEST_F(JetStreamQueueTest, UnreachableClusterFailsPublishesAndComesBack) {
  JetStreamSettings quick = Settings();
  // A server killed with SIGKILL may forget the last confirm, and the
  // heartbeat lapses while it is away: short leases come back soon.
  quick.lease_time = 2 * kSecond;
  auto queue = OpenQueue(quick);
  ASSERT_TRUE(queue->Subscribe("s", kOnlyA).has_value());
  Publish(*queue, "a", "m1");
  ExpectNext(*queue, "s", "m1");

  server_->Stop();
  JetStreamSettings settings = Settings();
  settings.publish_deadline = 1 * kSecond;
  settings.request_timeout = 200 * kMillisecond;
  auto late = OpenQueue(settings);  // opens while nothing answers
  EXPECT_EQ(late->Problem(), "cluster unreachable");
  Status published = late->Publish("a", "lost", "lost");
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().message().starts_with("error publishing to a: ")) << published.error().message();
  Status subscribed = late->Subscribe("t", kOnlyA);
  ASSERT_FALSE(subscribed.has_value());
  EXPECT_TRUE(subscribed.error().Is(ErrorCode::kUnavailable)) << subscribed.error().message();
  // A subscriber that connects meanwhile: its subscription, made later,
  // still begins before everything published once the cluster is back.
  Status waiting = queue->Subscribe("u", kOnlyA);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().Is(ErrorCode::kUnavailable)) << waiting.error().message();

  ASSERT_TRUE(server_->Start());
  // Both queues reconnect; the subscriber's delivery resumes by itself.
  Publish(*late, "a", "m2");
  // The publish above succeeded, so the queue is connected again and must report no problem.
  EXPECT_EQ(late->Problem(), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each failed try is repeated after 100 ms, as this queue may reconnect later than `late` did.
  // m2 is already published by the time the subscription succeeds, and the next check expects it
  // all the same.
  while (!queue->Subscribe("u", kOnlyA) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ExpectNext(*queue, "u", "m2");
  ExpectNextPerhapsAfter(*queue, "s", "m1", "m2");  // m1 may come again (at least once)
  ASSERT_TRUE(late->Subscribe("t", kOnlyA).has_value());
}

TEST_F(JetStreamQueueTest, StreamWithOtherSubjectsIsRefused) {
  // Opening creates the stream with this test's subjects, and it stays on the server after
  // Close().
  auto queue = OpenQueue();
  ASSERT_TRUE(queue->Close().has_value());
  JetStreamSettings other = Settings();
  other.subject_prefix = "elsewhere";
  // Built directly, since OpenQueue would record the expected failure as a test failure.
  JetStreamQueue refused(other);
  Status opened = refused.Open();
  ASSERT_FALSE(opened.has_value());
  // The message shows the subjects found, for TEST12 "tTEST12.messages.*", where the star covers
  // one token, the type.
  EXPECT_EQ(opened.error().message(), "stream " + stream_ + " exists with other subjects: t" + stream_ + ".messages.*");
}

TEST(JetStreamNamingTest, QueueUrls) {
  struct Case {
    std::string url;
    std::optional<std::vector<std::string>> servers;
    std::string error;
  };
  // Servers are counted from 1 and the bad one is named, so a good first entry gives "server 2".
  // Ports run from 1 to 65535; 0 and 65536 are the values just outside. The message for
  // credentials does not repeat them.
  const std::vector<Case> cases = {
      {"nats://127.0.0.1:4222", std::vector<std::string>{"nats://127.0.0.1:4222"}, ""},
      {"nats://a:1,nats://b.example:65535", std::vector<std::string>{"nats://a:1", "nats://b.example:65535"}, ""},
      {"nats://[::1]:4222", std::vector<std::string>{"nats://[::1]:4222"}, ""},
      {"", std::nullopt, "server 1 is not nats://host:port"},
      {"http://a:1", std::nullopt, "server 1 is not nats://host:port"},
      {"nats://a:1,nats://b", std::nullopt, "server 2 is not nats://host:port"},
      {"nats://a:0", std::nullopt, "server 1 is not nats://host:port"},
      {"nats://a:65536", std::nullopt, "server 1 is not nats://host:port"},
      {"nats://a b:1", std::nullopt, "server 1 is not nats://host:port"},
      {"nats://user:secret@a:1", std::nullopt, "credentials in the URL are not supported"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> parsed = ParseQueueUrl(c.url);
    if (c.servers) {
      ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.servers) << c.url;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.url;
      EXPECT_EQ(parsed.error().message(), c.error) << c.url;
    }
  }
}

TEST(JetStreamNamingTest, SubscriberNamesAreDistinctAndSafe) {
  const std::string long_id(101, 'x');
  // Dots, * and > have a meaning in NATS subjects, and \xff is not valid UTF-8. The last two ids
  // are over 100 bytes and differ only in the final y, so a name made by cutting a long id short
  // would be the same for both.
  const std::vector<std::string> ids = {"app-1", "a.b", "a b", "*", ">", "/", "\xff", std::string(100, 'x'), long_id,
                                        long_id + "y"};
  std::set<std::string> names;
  for (const std::string& id : ids) {
    const std::string name = SubscriberName(id);
    EXPECT_TRUE(names.insert(name).second) << id;
    EXPECT_LE(name.size(), 200u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefh-"), std::string::npos) << name;
  }
  EXPECT_TRUE(SubscriberName(long_id).starts_with("h-"));
}

TEST(JetStreamNamingTest, SubscriptionRecordsKeepAnyTypeBytes) {
  // The types hold a blank, a newline and a zero byte, which would break a line-based format if
  // stored raw. The length 2 keeps the zero byte, where a plain literal would end at it. The
  // numbers include 0 and the largest 64-bit value, 2^64 - 1.
  const SubscriptionRecord record = {{"a b\n", 7}, {"ifa_nominations", 0}, {std::string("\0x", 2), 18446744073709551615u}};
  Result<SubscriptionRecord> decoded = DecodeSubscriptions(EncodeSubscriptions(record));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, record);
  // A good line is "61 1" with a newline, 61 being the hex code of a. In turn: no newline, half a
  // byte, no number, a number that is not one, digits that are not hex, and a field too many.
  for (const char* malformed : {"61 1", "6 1\n", "61\n", "61 x\n", "zz 1\n", "61 1 2\n"}) {
    Result<SubscriptionRecord> refused = DecodeSubscriptions(malformed);
    ASSERT_FALSE(refused.has_value()) << malformed;
    EXPECT_EQ(refused.error().message(), "malformed subscription record line 1");
  }
  EXPECT_EQ(TypeSubject("p", "ifa_nominations"), "p.ifa_nominations");
  // A dot would split the type into two subject tokens, so there is no subject for it.
  EXPECT_EQ(TypeSubject("p", "a.b"), std::nullopt);
  EXPECT_EQ(SubjectType("p", "p.ifa_nominations"), "ifa_nominations");
  EXPECT_EQ(SubjectType("p", "q.ifa_nominations"), std::nullopt);
}

}  // namespace
}  // namespace zentiq
