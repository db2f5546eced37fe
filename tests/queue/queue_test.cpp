/*
 * Checks the queue through its own calls and, where the stored layout matters, by reading the
 * message store directly. The fixture provides a temporary home and a clock moved by hand from
 * kStart, so message keys can be predicted to the nanosecond. Messages go from Enqueue to the
 * subscribers registered at that moment and come out through Take, Drain, Lease or Dequeue.
 * Several tests close the queue and open the same folder again, with the same object or a new one,
 * to see what outlives a restart. A queue has to be closed before its store is read directly,
 * before Clear, and before another object opens its folder.
 */
#include "queue/local/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "queue/local/key_value_store.h"
#include "test_support.h"

namespace zentiq {
namespace {

using testing::Drain;
using testing::Take;
using testing::Taken;

// In nanoseconds since 1970 this is 1717243200000000000, the number that starts the key of a
// message published before the clock moves.
const Time kStart = Time::Date(2024, 6, 1, 12, 0, 0, 0, Zone::Utc());
constexpr uint64_t kTtlSeconds = 60;

const std::string kIfa = "ifa_nominations";
const std::string kIfa2 = "ifa2_nominations";
const std::string kBritNed = "brit_ned_nominations";
const std::string kNemo = "nemo_link_nominations";

// Gives a braced list a type, so that it can go through std::make_shared, which cannot deduce one
// from bare braces.
std::vector<std::string> Types(std::initializer_list<std::string> types) { return types; }

// The key expected for a body published at `t`: KeyAt(kStart, kIfa) is "1717243200000000000
// ifa_nominations". When one type is published several times at one clock reading, `t` has to
// include the nanoseconds by which the later keys were moved on.
std::string KeyAt(Time t, std::string_view type) { return fmt::format("{} {}", t.UnixNano(), type); }

// Compares the whole message, not a part of it. The ASSERT leaves just this helper, which keeps
// error() from being read on a success; the calling test goes on.
void ExpectError(const Status& status, std::string_view text) {
  ASSERT_FALSE(status.has_value()) << "expected: " << text;
  EXPECT_EQ(status.error().message(), text);
}

// Queues made by the fixture share one name and so one folder: a second object finds what the
// first one stored, and cannot open while the first is open. Tests keep their queues in local
// variables, which are gone before the clock and the home are destroyed.
class QueueTest : public ::testing::Test {
 protected:
  // Returns the queue unopened. With the default interval of an hour the cleanup task does not
  // come into play, as the tests that use it move the clock by a minute at most; they call Vacuum
  // themselves.
  std::unique_ptr<Queue> NewTestQueue(Duration cleanup_interval = kHour) {
    Result<std::unique_ptr<Queue>> queue =
        NewQueue(Context::Background(), "Zentiq", types_, CleanupIntervalQueueOption(cleanup_interval),
                 TTLInSecondsQueueOption(kTtlSeconds), ClockQueueOption(clock_));
    EXPECT_TRUE(queue.has_value());
    return std::move(*queue);
  }

  std::unique_ptr<Queue> OpenQueue(Duration cleanup_interval = kHour) {
    std::unique_ptr<Queue> queue = NewTestQueue(cleanup_interval);
    Status opened = queue->Open();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return queue;
  }

  std::filesystem::path QueueFolder() const { return home_.path() / "Zentiq"; }

  // Every record of the message store; the queue must be closed.
  std::map<std::string, std::string> StoreContents() {
    // Goes around the queue and opens the store itself, which fails on the store's lock while a
    // queue has it open. Keys are collected first and their values read after the walk.
    std::map<std::string, std::string> contents;
    Result<std::unique_ptr<KeyValueStore>> store = KeyValueStore::Open(QueueFolder() / "msg.db");
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return contents;
    std::vector<std::string> keys;
    // The upper bound of eight 0xFF bytes sorts after the stored keys, which begin with a digit or
    // with "subscriptions:". Returning true keeps the walk going.
    EXPECT_TRUE((*store)->WalkKeys("", std::string(8, '\xFF'), [&](std::string_view key) {
      keys.emplace_back(key);
      return true;
    }).has_value());
    // A key that was walked but has no value shows up as "<absent>", so the comparison with the
    // expected map fails instead of hiding it.
    for (const std::string& key : keys) contents[key] = (*store)->Get(key).value().value_or("<absent>");
    return contents;
  }

  testing::TempHome home_;
  // Stands still unless a test moves it, so publishes in a row read the same time and the queue
  // has to keep their keys apart.
  testing::FakeClock clock_{kStart};
  // The order matters to the tests that publish one message per type, since they expect delivery
  // in this order.
  MessageTypeList types_ = std::make_shared<const std::vector<std::string>>(Types({kIfa, kIfa2, kBritNed, kNemo}));
};

TEST_F(QueueTest, NewQueueHasDefaultsAppliesOptionsInOrderAndTouchesNoDisk) {
  Result<std::unique_ptr<Queue>> plain = NewQueue(Context::Background(), "Zentiq", types_);
  ASSERT_TRUE(plain.has_value());
  // 21600 seconds are six hours.
  EXPECT_EQ((*plain)->time_to_live_in_seconds(), 21600u);
  EXPECT_EQ((*plain)->cleanup_interval(), kHour);
  EXPECT_FALSE((*plain)->is_open());

  // Each option is given twice with different values, in mixed order: 5 then 7 for the time to
  // live, 5 s then 9 s for the interval. The last one of each kind has to win.
  Result<std::unique_ptr<Queue>> later_wins =
      NewQueue(Context::Background(), "Zentiq", types_, CleanupIntervalQueueOption(5 * kSecond),
               TTLInSecondsQueueOption(5), TTLInSecondsQueueOption(7), CleanupIntervalQueueOption(9 * kSecond));
  ASSERT_TRUE(later_wins.has_value());
  EXPECT_EQ((*later_wins)->time_to_live_in_seconds(), 7u);
  EXPECT_EQ((*later_wins)->cleanup_interval(), 9 * kSecond);
  // Holds because neither queue was opened; creating stores is left to Open.
  EXPECT_TRUE(home_.untouched());
}

TEST_F(QueueTest, EveryOperationNeedsAnOpenQueue) {
  // Both objects name the same folder. That works here because just one of them is ever opened,
  // and it is closed again before the calls are tried.
  std::unique_ptr<Queue> never_opened = NewTestQueue();
  std::unique_ptr<Queue> closed = OpenQueue();
  ASSERT_TRUE(closed->Close().has_value());
  for (Queue* queue : {never_opened.get(), closed.get()}) {
    // Nobody receives from this hand-off. Dequeue has to fail before it offers a message, or it
    // would wait here.
    MessageHandoff handoff;
    const std::vector<std::string> types = {kIfa};
    ExpectError(queue->Close(), "queue was not opened yet");  // also a second Close
    ExpectError(queue->Enqueue(kIfa, "x"), "queue was not opened yet");
    ExpectError(queue->Dequeue("app", handoff), "queue was not opened yet");
    ExpectError(queue->PutBack("app", "k"), "queue was not opened yet");
    ExpectError(queue->Subscribe("app", types), "queue was not opened yet");
    ExpectError(queue->Unsubscribe("app", types), "queue was not opened yet");
    ExpectError(queue->Vacuum(), "queue was not opened yet");
  }
}

// The stored layout: one body per publish under "<ns> <type>", even without
// subscribers, and subscription records with empty values.
TEST_F(QueueTest, PublishStoresEachBodyOnceUnderItsMessageKey) {
  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("app-1", Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Subscribe("app-2", Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "[{\"a\":1}]").has_value());
  // The length 14 counts the zero byte (2 + 1 + 11); without it the string would end at "no". The
  // clock has not moved, yet both bodies keep kStart in their keys because their types differ.
  ASSERT_TRUE(queue->Enqueue(kBritNed, std::string("no\0subscribers", 14)).has_value());
  // Subscribing after a publish does not bring that message.
  ASSERT_TRUE(queue->Subscribe("late", Types({kIfa, kBritNed})).has_value());
  ASSERT_TRUE(queue->Close().has_value());

  const std::string ifa_key = KeyAt(kStart, kIfa);
  EXPECT_EQ(ifa_key, "1717243200000000000 ifa_nominations");
  // Two bodies and one record per subscriber and type, so "late" has two. The two subscribers of
  // the first message share one body, and the keys queued for them do not appear, as they are not
  // kept in this store.
  const std::map<std::string, std::string> expected = {
      {KeyAt(kStart, kBritNed), std::string("no\0subscribers", 14)},
      {ifa_key, "[{\"a\":1}]"},
      {"subscriptions:brit_ned_nominations &Zentiq:late", ""},
      {"subscriptions:ifa_nominations &Zentiq:app-1", ""},
      {"subscriptions:ifa_nominations &Zentiq:app-2", ""},
      {"subscriptions:ifa_nominations &Zentiq:late", ""},
  };
  EXPECT_EQ(StoreContents(), expected);

  ASSERT_TRUE(queue->Open().has_value());
  // Both subscribers get the same key and body: taking it for one leaves it in place for the
  // other, also after the restart.
  for (const char* id : {"app-1", "app-2"}) {
    Taken taken = Take(*queue, id);
    ASSERT_TRUE(taken.status.has_value()) << taken.status.error().message();
    ASSERT_TRUE(taken.message.has_value());
    EXPECT_EQ(taken.message->key, ifa_key);
    EXPECT_EQ(taken.message->data, "[{\"a\":1}]");
  }
  EXPECT_EQ(Drain(*queue, "late"), std::vector<std::string>{});
  // An id that never subscribed gets the same error as a subscriber whose queue is empty.
  ExpectError(Take(*queue, "never-subscribed").status,
              "error retrieving next message id for subscriber never-subscribed: prefix queue is empty");
}

// An empty list means every type to Subscribe but nothing to Unsubscribe. The three tagged rounds
// show which subscriptions were in force: four messages, four again, then two.
TEST_F(QueueTest, SubscribeAndUnsubscribeByList) {
  std::unique_ptr<Queue> queue = OpenQueue();
  auto publish_all = [&](const std::string& tag) {
    for (const std::string& type : *types_) ASSERT_TRUE(queue->Enqueue(type, type + tag).has_value());
  };

  ASSERT_TRUE(queue->Subscribe("s", {}).has_value());  // every type of the queue
  ASSERT_TRUE(queue->Subscribe("s", {}).has_value());  // twice changes nothing
  // A type outside the queue's own list is accepted and does not disturb the other subscriptions.
  ASSERT_TRUE(queue->Subscribe("s", Types({"nobody_publishes_this"})).has_value());
  publish_all("#1");
  ASSERT_TRUE(queue->Unsubscribe("s", {}).has_value());  // removes nothing
  publish_all("#2");
  // Affects later publishes only: the messages of both types from the first two rounds are already
  // queued and still arrive. A type that was never subscribed is no error.
  ASSERT_TRUE(queue->Unsubscribe("s", Types({kIfa, kNemo, "never_subscribed"})).has_value());
  publish_all("#3");

  // This is publish order, not key order. In round one the four keys share the same nanosecond,
  // and sorted as text the one for kBritNed would come first. Each message appears once although
  // the subscription was made twice.
  const std::vector<std::string> expected = {
      kIfa + "#1", kIfa2 + "#1", kBritNed + "#1", kNemo + "#1", kIfa + "#2",
      kIfa2 + "#2", kBritNed + "#2", kNemo + "#2", kIfa2 + "#3", kBritNed + "#3",
  };
  EXPECT_EQ(Drain(*queue, "s"), expected);
}

// A body past its time to live is delivered until a vacuum deletes it; the
// vacuum deletes bodies published at most the time to live before now and
// removes their keys from the subscriber queues. A key that was leased
// meanwhile stays with its consumer and yields ErrStaleMessage once.
TEST_F(QueueTest, VacuumDeletesExpiredBodiesAndTheirKeys) {
  std::unique_ptr<Queue> queue = OpenQueue();
  // The three subscribers meet the vacuum in different states: "early" has already taken the
  // expired message, "reader" holds it on a lease, and "away" still has it waiting.
  for (const char* id : {"reader", "early", "away"}) ASSERT_TRUE(queue->Subscribe(id, Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "at the limit").has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa2, "no subscriber").has_value());
  clock_.Advance(kNanosecond);
  ASSERT_TRUE(queue->Enqueue(kIfa, "one nanosecond later").has_value());
  // Three subscribers times two messages of kIfa; the kIfa2 message has no subscriber and adds no
  // key.
  EXPECT_EQ(queue->WaitingKeys(), 6u);

  // Now is exactly 60 s after the first publish. The limit is now minus 60 s, which is kStart, so
  // a body published at kStart goes and one published at kStart + 1 ns stays.
  clock_.Set(kStart.Add(static_cast<int64_t>(kTtlSeconds) * kSecond));
  Taken expired = Take(*queue, "early");
  ASSERT_TRUE(expired.status.has_value());
  EXPECT_EQ(expired.message->data, "at the limit");

  Result<std::optional<Queue::MessageLease>> held = queue->Lease("reader");
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_TRUE(queue->Vacuum().has_value());
  // Of six keys, "early" took one and the vacuum removed one from "away". Left are two for
  // "reader", the leased one included, and one each for the others.
  EXPECT_EQ(queue->WaitingKeys(), 4u);  // away's first key went; reader's is leased
  // Puts the key back at the head of the queue although its body is gone, so the next Take runs
  // into it.
  queue->Release(**held);
  held->reset();  // a body still held by someone would be delivered from memory
  Taken stale = Take(*queue, "reader");
  ASSERT_FALSE(stale.status.has_value());
  EXPECT_TRUE(stale.status.error().Is(ErrorCode::kStaleMessage));
  EXPECT_EQ(stale.status.error().message(), "message is stale");
  EXPECT_FALSE(stale.message.has_value());
  // The stale key was dropped when it was reported, so "reader" now goes straight on to the later
  // message like the others.
  for (const char* id : {"reader", "early", "away"}) {
    EXPECT_EQ(Drain(*queue, id), std::vector<std::string>{"one nanosecond later"}) << id;
  }

  ASSERT_TRUE(queue->Vacuum().has_value());  // nothing new to delete
  ASSERT_TRUE(queue->Close().has_value());
  // The kIfa2 body is gone as well: expiry goes by publish time, whether or not anyone subscribed.
  // Subscription records do not expire.
  const std::map<std::string, std::string> expected = {
      {KeyAt(kStart.Add(kNanosecond), kIfa), "one nanosecond later"},
      {"subscriptions:ifa_nominations &Zentiq:away", ""},
      {"subscriptions:ifa_nominations &Zentiq:early", ""},
      {"subscriptions:ifa_nominations &Zentiq:reader", ""},
  };
  EXPECT_EQ(StoreContents(), expected);
}

// What the subscriber would get next, without taking it away: the data,
// "<stale>" for a key whose body Vacuum removed (that key is gone then), or
// the error, such as kNothing.
constexpr std::string_view kNothing = "error retrieving next message id for subscriber s: prefix queue is empty";

// Takes the message and puts its key back at the head, so a second call sees the same one. Between
// the two steps the message is out of the queue, so this suits a test with no other consumer of
// that id.
std::string Peek(Queue& queue, std::string_view subscriberId) {
  Taken taken = Take(queue, subscriberId);
  if (!taken.status) return taken.status.error().Is(ErrorCode::kStaleMessage) ? "<stale>" : taken.status.error().message();
  EXPECT_TRUE(queue.PutBack(subscriberId, taken.message->key).has_value());
  return taken.message->data;
}

// The cleanup task runs no Vacuum at Open and exactly one per interval,
// counted on the monotonic clock: a message whose time to live is over by
// the wall clock stays until the next tick, and goes at that tick.
TEST_F(QueueTest, CleanupTaskRunsVacuumOncePerIntervalAndNotAtOpen) {
  constexpr Duration kInterval = 10 * kSecond;
  const Duration ttl = static_cast<int64_t>(kTtlSeconds) * kSecond;
  {
    // Leaves a message behind from kStart. If Open ran a vacuum, the next Open would delete it, as
    // the wall clock is by then 61 s ahead.
    std::unique_ptr<Queue> queue = OpenQueue(kInterval);
    ASSERT_TRUE(queue->Subscribe("s", Types({kIfa})).has_value());
    ASSERT_TRUE(queue->Enqueue(kIfa, "first").has_value());
    ASSERT_TRUE(queue->Close().has_value());
  }
  // Expired by the wall clock before the queue opens again; no time passes.
  clock_.SetWallClock(kStart.Add(ttl + kSecond));
  std::unique_ptr<Queue> queue = OpenQueue(kInterval);
  // The argument is a reading of the monotonic clock, which has not moved yet: 10 s for the first
  // tick, then 20 s and 30 s. Setting the wall clock does not change it.
  ASSERT_TRUE(clock_.AwaitMonotonicSleeper(kInterval));  // the cleanup loop waits for its first tick
  EXPECT_EQ(Peek(*queue, "s"), "first");

  clock_.Advance(kInterval);
  // Without this wait, Peek would race with the cleanup thread. The wall clock is now at kStart +
  // 71 s, so bodies from up to kStart + 11 s are deleted, "first" among them.
  ASSERT_TRUE(clock_.AwaitMonotonicSleeper(2 * kInterval));  // that tick's Vacuum is done
  EXPECT_EQ(Peek(*queue, "s"), kNothing);

  ASSERT_TRUE(queue->Enqueue(kIfa, "second").has_value());
  // "second" was published at kStart + 71 s and the wall clock jumps to kStart + 132 s, so its 60
  // s are over. The monotonic clock stays at 10 s, and the next tick is still due at 20 s.
  clock_.SetWallClock(clock_.Now().Add(ttl + kSecond));
  ASSERT_TRUE(clock_.AwaitMonotonicSleeper(2 * kInterval));
  EXPECT_EQ(Peek(*queue, "s"), "second");  // no Vacuum between two ticks

  // The tick comes at wall time kStart + 142 s, so the limit is kStart + 82 s and "second" falls
  // under it.
  clock_.Advance(kInterval);
  ASSERT_TRUE(clock_.AwaitMonotonicSleeper(3 * kInterval));
  EXPECT_EQ(Peek(*queue, "s"), kNothing);
  EXPECT_TRUE(queue->Close().has_value());
}

// The clock stands still throughout. Publishes of one type move on to the next nanosecond that is
// free for that type, which keeps keys unique and in publish order.
TEST_F(QueueTest, PublishesAtOneClockReadingTakeTheNextFreeNanosecond) {
  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("s", Types({kIfa})).has_value());
  for (const char* data : {"first", "second", "third"}) ASSERT_TRUE(queue->Enqueue(kIfa, data).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa2, "other type").has_value());
  // After a restart the clock reads the same again: the store still knows.
  ASSERT_TRUE(queue->Close().has_value());
  ASSERT_TRUE(queue->Open().has_value());
  // Gets kStart + 3 ns, because the store still holds bodies for the three readings before it.
  // Starting again at kStart would overwrite "first".
  ASSERT_TRUE(queue->Enqueue(kIfa, "fourth").has_value());

  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    Taken taken = Take(*queue, "s");
    ASSERT_TRUE(taken.status.has_value()) << taken.status.error().message();
    got.emplace_back(taken.message->key, taken.message->data);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {KeyAt(kStart, kIfa), "first"},
      {KeyAt(kStart.Add(kNanosecond), kIfa), "second"},
      {KeyAt(kStart.Add(2 * kNanosecond), kIfa), "third"},
      {KeyAt(kStart.Add(3 * kNanosecond), kIfa), "fourth"},
  };
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(queue->Close().has_value());
  // Still at kStart although three messages of kIfa came before it: the type is part of the key,
  // so there was no clash.
  EXPECT_EQ(StoreContents().at(KeyAt(kStart, kIfa2)), "other type");
}

// Subscription keys are "subscriptions:<type> &Zentiq:<id>": ids and types
// may hold the separator's pieces without a subscriber receiving another
// one's messages.
TEST_F(QueueTest, SubscribersAreFoundByTheirWholeIdAndTheirExactType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subscriptions;  // id, type
    std::map<std::string, std::vector<std::string>> expected;        // id -> messages
  };
  // In the first case, cutting the key at its last separator would turn "app &Zentiq:1" into "1".
  // In the second, both types' records begin with "subscriptions:ifa_nominations ", so a scan for
  // the shorter type can meet the longer one. In the third, braces must not be read as format
  // fields, and explicit lengths keep the zero bytes in the strings.
  const std::vector<Case> cases = {
      {"ids holding the separator",
       {{"app &Zentiq:1", kIfa}, {"app &Zentiq:2", kIfa}, {"app", kIfa}},
       {{"app &Zentiq:1", {kIfa}}, {"app &Zentiq:2", {kIfa}}, {"app", {kIfa}}}},
      {"a type that lies inside another type's scan",
       {{"reporter", kIfa + " report"}, {"plain", kIfa}},
       {{"reporter", {kIfa + " report"}}, {"plain", {kIfa}}}},
      {"types with format braces and zero bytes",
       {{"b{}", "t{0}"}, {std::string("z\0z", 3), std::string("t\0", 2)}},
       {{"b{}", {"t{0}"}}, {std::string("z\0z", 3), {std::string("t\0", 2)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Queue> queue = OpenQueue();
    // A set, so that a type with several subscribers is published once; otherwise the first case
    // would deliver three copies to each.
    std::set<std::string> types;
    for (const auto& [id, type] : c.subscriptions) {
      ASSERT_TRUE(queue->Subscribe(id, Types({type})).has_value());
      types.insert(type);
    }
    // The body is the type itself, so what a subscriber drains tells which type reached it.
    for (const std::string& type : types) ASSERT_TRUE(queue->Enqueue(type, type).has_value());
    for (const auto& [id, messages] : c.expected) EXPECT_EQ(Drain(*queue, id), messages) << id;
    ASSERT_TRUE(queue->Close().has_value());
    // Removes this case's subscriptions, which would otherwise receive messages in the next case.
    // Clear needs the queue closed first.
    ASSERT_TRUE(queue->Clear().has_value());
  }
}

TEST_F(QueueTest, ClearRemovesBothStoresOfAQueueThatIsNotOpen) {
  std::unique_ptr<Queue> never_opened = NewTestQueue();
  EXPECT_TRUE(never_opened->Clear().has_value());  // nothing there yet

  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("s", Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "x").has_value());
  ExpectError(queue->Clear(), "the queue is still open. Close it first");
  EXPECT_TRUE(std::filesystem::exists(QueueFolder() / "msg.db"));
  EXPECT_TRUE(std::filesystem::exists(QueueFolder() / "subs.db"));
  // The refused Clear has left subscription, key and body in place.
  EXPECT_EQ(Drain(*queue, "s"), std::vector<std::string>{"x"});
  // Stays queued, so that the Clear below has a waiting message to remove.
  ASSERT_TRUE(queue->Enqueue(kIfa, "y").has_value());

  ASSERT_TRUE(queue->Close().has_value());
  ASSERT_TRUE(queue->Clear().has_value());
  EXPECT_FALSE(std::filesystem::exists(QueueFolder() / "msg.db"));
  EXPECT_FALSE(std::filesystem::exists(QueueFolder() / "subs.db"));

  // The same object opens again after Clear and creates its stores anew.
  ASSERT_TRUE(queue->Open().has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "z").has_value());
  EXPECT_EQ(Drain(*queue, "s"), std::vector<std::string>{});  // the subscription went too
}

// Two types alternate while the clock moves 1 ms between them, so "nemo 1" and "2" share a clock
// reading. The queue has to keep their publish order across the restart, although sorted as text
// the key of "2" comes first.
TEST_F(QueueTest, SubscriptionsBodiesAndQueuedKeysSurviveARestart) {
  {
    std::unique_ptr<Queue> queue = OpenQueue();
    ASSERT_TRUE(queue->Subscribe("away", Types({kIfa, kNemo})).has_value());
    for (const char* data : {"1", "2", "3"}) {
      ASSERT_TRUE(queue->Enqueue(kIfa, data).has_value());
      clock_.Advance(kMillisecond);
      ASSERT_TRUE(queue->Enqueue(kNemo, std::string("nemo ") + data).has_value());
    }
    // Taken before the restart, so it must not come back after it.
    EXPECT_EQ(Take(*queue, "away").message->data, "1");
    ASSERT_TRUE(queue->Close().has_value());
  }
  std::unique_ptr<Queue> queue = OpenQueue();  // a new process would do the same
  ASSERT_TRUE(queue->Enqueue(kIfa, "4").has_value());
  const std::vector<std::string> expected = {"nemo 1", "2", "nemo 2", "3", "nemo 3", "4"};
  EXPECT_EQ(Drain(*queue, "away"), expected);
}

// A message whose receiver goes away during the hand-off, or which the
// receiver took but could not deliver, goes back to the head of the queue.
TEST_F(QueueTest, UndeliveredMessagesGoBackToTheHeadOfTheSubscriberQueue) {
  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("s", Types({kIfa})).has_value());
  for (const char* data : {"m1", "m2", "m3"}) ASSERT_TRUE(queue->Enqueue(kIfa, data).has_value());

  // The connection ends while the message waits for it.
  Context connection = Context::WithCancel(Context::Background());
  MessageHandoff handoff(connection);
  // Runs when the message is offered, so the connection ends exactly while the message waits,
  // without a second thread or a sleep.
  handoff.SetReadyCallback([&] { connection.Cancel(); });
  Status given_up = queue->Dequeue("s", handoff);
  ASSERT_FALSE(given_up.has_value());
  EXPECT_TRUE(given_up.error().Is(ErrorCode::kCanceled));

  // The connection took m1 but writing it failed.
  Taken taken = Take(*queue, "s");
  // Getting m1 here, not m2, shows that the abandoned hand-off returned it to the head.
  ASSERT_TRUE(taken.status.has_value());
  EXPECT_EQ(taken.message->data, "m1");
  ASSERT_TRUE(queue->PutBack("s", taken.message->key).has_value());

  // A put-back outlives a restart.
  ASSERT_TRUE(queue->Close().has_value());
  ASSERT_TRUE(queue->Open().has_value());
  const std::vector<std::string> expected = {"m1", "m2", "m3"};
  EXPECT_EQ(Drain(*queue, "s"), expected);
}

// Receiver and Dequeue run on two threads and either may come first; the hand-off has to work both
// ways.
TEST_F(QueueTest, BlockingReceiverGetsTheMessageAfterDequeueWaitedForIt) {
  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("s", Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "hello").has_value());
  MessageHandoff handoff;
  std::optional<QueuedMessage> received;
  std::thread receiver([&] { received = handoff.Receive(); });
  EXPECT_TRUE(queue->Dequeue("s", handoff).has_value());
  // `received` is written by the other thread without a lock, so it may be read only after the
  // join.
  receiver.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data, "hello");
}

// Producers publish while consumers take: every subscriber queue gets each
// message exactly once, consumers sharing an id never get the same message,
// and one producer's messages keep their order.
TEST_F(QueueTest, ConcurrentProducersAndConsumersKeepOrderAndExactlyOnce) {
  constexpr int kProducers = 3;
  constexpr int kEach = 60;
  constexpr int kTotal = kProducers * kEach;
  std::unique_ptr<Queue> queue = OpenQueue();
  ASSERT_TRUE(queue->Subscribe("solo", Types({kIfa})).has_value());
  ASSERT_TRUE(queue->Subscribe("pair", Types({kIfa})).has_value());

  // One per consumer thread. A thread appends to its own `got` only, and the lists are read after
  // the threads are joined, so they need no lock.
  struct Consumer {
    std::string id;
    std::vector<std::string> got;
  };
  std::vector<Consumer> consumers = {{"solo", {}}, {"pair", {}}, {"pair", {}}};
  // Messages still to come per id; the two "pair" consumers count down the same 180. Both entries
  // are made before the threads start, so the lookups in the threads find them and insert nothing.
  std::map<std::string, std::atomic<int>> remaining;
  remaining["solo"] = kTotal;
  remaining["pair"] = kTotal;

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    // `p` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(queue->Enqueue(kIfa, fmt::format("{}:{}", p, i)).has_value());
      }
    });
  }
  for (Consumer& consumer : consumers) {
    threads.emplace_back([&] {
      // If a message gets lost, the counter never reaches zero; the deadline then ends the loop
      // and the counts below report the loss, instead of the test hanging.
      const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
      while (remaining[consumer.id] > 0 && std::chrono::steady_clock::now() < deadline) {
        Taken taken = Take(*queue, consumer.id);
        // An empty queue is the usual reason for an error here, as the producers may be behind or
        // the other "pair" consumer was faster. The consumer pauses briefly and tries again.
        if (!taken.status) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        --remaining[consumer.id];
        consumer.got.push_back(taken.message->data);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::map<std::string, std::multiset<std::string>> per_id;
  for (const Consumer& consumer : consumers) {
    // Starts at -1 so that message 0 counts as larger.
    std::vector<int> last(kProducers, -1);
    for (const std::string& data : consumer.got) {
      per_id[consumer.id].insert(data);
      // The body "2:17" is message 17 of producer 2. Numbers need only rise, not follow one
      // another, since a "pair" consumer misses those its partner took.
      const int producer = std::stoi(data.substr(0, data.find(':')));
      const int n = std::stoi(data.substr(data.find(':') + 1));
      EXPECT_GT(n, last[producer]) << consumer.id << " got " << data << " out of order";
      last[producer] = n;
    }
  }
  for (const char* id : {"solo", "pair"}) {
    SCOPED_TRACE(id);
    // A multiset keeps duplicates, so a total of 180 together with a count of one for each
    // expected body rules out lost, repeated and foreign messages.
    EXPECT_EQ(per_id[id].size(), static_cast<size_t>(kTotal));
    for (int p = 0; p < kProducers; ++p) {
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(per_id[id].count(fmt::format("{}:{}", p, i)), 1u);
    }
    EXPECT_EQ(Drain(*queue, id), std::vector<std::string>{});
  }
}

TEST_F(QueueTest, OpenRefusesBadSettingsAndLeavesNothingHeldWhenItFails) {
  // Zero and one nanosecond below it are the refused values nearest the limit. Nothing has been
  // opened in this home before, so the missing folder shows that the check comes before any store
  // is created.
  for (Duration interval : {Duration::zero(), -kNanosecond}) {
    std::unique_ptr<Queue> queue = NewTestQueue(interval);
    ExpectError(queue->Open(), "cleanup interval must be greater than zero, got " + FormatDuration(interval));
    EXPECT_FALSE(queue->is_open());
    EXPECT_FALSE(std::filesystem::exists(QueueFolder()));
  }

  std::unique_ptr<Queue> first = OpenQueue();
  ExpectError(first->Open(), "queue is already open");
  std::unique_ptr<Queue> second = NewTestQueue();  // same folders
  Status held = second->Open();
  ASSERT_FALSE(held.has_value());
  // Looks for the one word instead of comparing the whole text as ExpectError does.
  EXPECT_NE(held.error().message().find("lock"), std::string::npos) << held.error().message();
  EXPECT_FALSE(second->is_open());
  ASSERT_TRUE(first->Subscribe("s", Types({kIfa})).has_value());  // the first one is unharmed
  ASSERT_TRUE(first->Close().has_value());

  // The subscriber queues cannot be opened: the message store is released.
  std::filesystem::remove_all(QueueFolder() / "subs.db");
  { std::ofstream blocker(QueueFolder() / "subs.db"); }
  // A plain file now stands where the store of subscriber queues belongs, so Open gets past the
  // message store and fails on the second one.
  Status blocked = second->Open();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(second->is_open());
  // Opens only if the failed Open gave up the store's lock. The temporary result releases it again
  // at the end of the statement, before the next Open needs it.
  EXPECT_TRUE(KeyValueStore::Open(QueueFolder() / "msg.db").has_value());

  std::filesystem::remove(QueueFolder() / "subs.db");
  ASSERT_TRUE(second->Open().has_value());
  ASSERT_TRUE(second->Enqueue(kIfa, "x").has_value());
  // The subscription made through `first` is still there: it is recorded in msg.db, and just
  // subs.db was deleted.
  EXPECT_EQ(Drain(*second, "s"), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace zentiq
