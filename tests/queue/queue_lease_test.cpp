// Leases, wake-up watches and shutdown of a queue serving many connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "queue/local/queue.h"
#include "test_support.h"

namespace zentiq {
namespace {

using testing::Drain;

const std::string kIfa = "ifa_nominations";
const std::vector<std::string> kIfaOnly = {kIfa};

class QueueLeaseTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queue> OpenQueue() {
    Result<std::unique_ptr<Queue>> queue = NewQueue(Context::Background(), "Zentiq", types_);
    EXPECT_TRUE(queue.has_value());
    Status opened = (*queue)->Open();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return std::move(*queue);
  }

  // A queue with messages m1..m<count> for subscriber "s".
  std::unique_ptr<Queue> QueueWithMessages(int count) {
    std::unique_ptr<Queue> queue = OpenQueue();
    EXPECT_TRUE(queue->Subscribe("s", kIfaOnly).has_value());
    for (int i = 1; i <= count; ++i) EXPECT_TRUE(queue->Enqueue(kIfa, fmt::format("m{}", i)).has_value());
    return queue;
  }

  static Queue::MessageLease LeaseNext(Queue& queue, std::string_view subscriberId = "s") {
    Result<std::optional<Queue::MessageLease>> lease = queue.Lease(subscriberId);
    EXPECT_TRUE(lease.has_value()) << lease.error().message();
    EXPECT_TRUE(lease->has_value());
    return lease.value().value_or(Queue::MessageLease{"", "", std::make_shared<const std::string>("<none>"), 0});
  }

  static bool NothingToLease(Queue& queue, std::string_view subscriberId = "s") {
    Result<std::optional<Queue::MessageLease>> lease = queue.Lease(subscriberId);
    return lease.has_value() && !lease->has_value();
  }

  testing::TempHome home_;
  MessageTypeList types_ = std::make_shared<const std::vector<std::string>>(kIfaOnly);
};

TEST_F(QueueLeaseTest, LeasedMessagesStayUntilConfirmedAndReleasedOnesComeFirst) {
  std::unique_ptr<Queue> queue = QueueWithMessages(4);

  Queue::MessageLease m1 = LeaseNext(*queue);
  Queue::MessageLease m2 = LeaseNext(*queue);  // a second connection of the same id
  EXPECT_EQ(*m1.data, "m1");
  EXPECT_EQ(*m2.data, "m2");
  EXPECT_EQ(queue->WaitingKeys(), 4u);

  // m2 was written and confirmed; writing m1 failed, so it is released.
  ASSERT_TRUE(queue->ConfirmAll({&m2, 1}).has_value());
  queue->Release(m1);
  EXPECT_EQ(queue->WaitingKeys(), 3u);
  EXPECT_EQ(*LeaseNext(*queue).data, "m1");
  EXPECT_EQ(*LeaseNext(*queue).data, "m3");

  // Leases live in memory only: after a restart every message that was
  // not confirmed is back, in publish order.
  ASSERT_TRUE(queue->Close().has_value());
  ASSERT_TRUE(queue->Open().has_value());
  EXPECT_EQ(Drain(*queue, "s"), (std::vector<std::string>{"m1", "m3", "m4"}));
  EXPECT_TRUE(NothingToLease(*queue));
}

TEST_F(QueueLeaseTest, ConnectionsSharingAnIdNeverHoldTheSameMessage) {
  constexpr int kMessages = 400;
  std::unique_ptr<Queue> queue = QueueWithMessages(kMessages);
  std::vector<std::vector<std::string>> delivered(4);
  std::vector<std::thread> connections;
  for (auto& mine : delivered) {
    connections.emplace_back([&queue, &mine] {
      int round = 0;
      while (true) {
        Result<std::optional<Queue::MessageLease>> lease = queue->Lease("s");
        ASSERT_TRUE(lease.has_value());
        if (!*lease) return;
        // Every third write fails and its message goes back.
        if (++round % 3 == 0) {
          queue->Release(**lease);
          continue;
        }
        mine.push_back(*(*lease)->data);
        ASSERT_TRUE(queue->ConfirmAll({&**lease, 1}).has_value());
      }
    });
  }
  for (std::thread& connection : connections) connection.join();
  std::multiset<std::string> all;
  for (const auto& mine : delivered) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(queue->WaitingKeys(), 0u);
}

// A message waits in the hand-off while the connection puts back the one
// it failed to write, then goes away: the next connection gets both in
// publish order, then the rest.
TEST_F(QueueLeaseTest, BacklogKeepsPublishOrderAfterAPutBackAndAnAbandonedHandOff) {
  std::unique_ptr<Queue> queue = QueueWithMessages(3);
  Context connection = Context::WithCancel(Context::Background());
  MessageHandoff handoff(connection);
  std::optional<QueuedMessage> first;
  handoff.SetReadyCallback([&] {
    if (!first) first = handoff.TryReceive();
  });
  ASSERT_TRUE(queue->Dequeue("s", handoff).has_value());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "m1");

  std::thread listener([&] {
    Status given_up = queue->Dequeue("s", handoff);  // m2 waits, untaken
    EXPECT_FALSE(given_up.has_value());
  });
  // Writing m1 failed: it goes back while m2 waits; then the connection ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(queue->PutBack("s", first->key).has_value());
  connection.Cancel();
  listener.join();

  EXPECT_EQ(Drain(*queue, "s"), (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(QueueLeaseTest, CloseAndDestructionEndWaitingHandOffsAndKeepTheirMessages) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destructor" : "Close");
    std::unique_ptr<Queue> queue = QueueWithMessages(1);
    MessageHandoff nobody_takes;
    std::atomic<bool> waiting = false;
    nobody_takes.SetReadyCallback([&] { waiting = true; });
    Status result;
    std::thread listener([&] { result = queue->Dequeue("s", nobody_takes); });
    while (!waiting) std::this_thread::yield();
    if (destroy) {
      queue.reset();
    } else {
      ASSERT_TRUE(queue->Close().has_value());
    }
    listener.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "queue closed while the message was waiting");

    if (destroy) queue = OpenQueue();
    else ASSERT_TRUE(queue->Open().has_value());
    EXPECT_EQ(Drain(*queue, "s"), (std::vector<std::string>{"m1"}));
    ASSERT_TRUE(queue->Close().has_value());
    ASSERT_TRUE(queue->Clear().has_value());
  }
}

TEST_F(QueueLeaseTest, CloseIsNotStarvedByConnectionsPollingWithoutPause) {
  std::unique_ptr<Queue> queue = QueueWithMessages(0);
  std::atomic<bool> stop = false;
  std::atomic<int64_t> polls = 0;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        (void)queue->Lease("s");
        (void)queue->Subscribers(kIfa);
        ++polls;
      }
    });
  }
  while (polls < 10'000) std::this_thread::yield();
  // Returns (the test's time limit would catch a starved Close), and later
  // calls fail cleanly instead of touching closed stores.
  ASSERT_TRUE(queue->Close().has_value());
  Result<std::optional<Queue::MessageLease>> after = queue->Lease("s");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "queue was not opened yet");
  stop = true;
  for (std::thread& poller : pollers) poller.join();
}

// The cleanup takes expired keys out of the subscriber queues, so a
// subscriber that was away skips nothing; a key leased during the cleanup
// is stale when it comes back, and is removed at its next lease.
TEST_F(QueueLeaseTest, ExpiredKeysLeaveTheQueueAtCleanupOrWhenLeased) {
  std::unique_ptr<Queue> queue = QueueWithMessages(2);
  // Both bodies expire; a third message comes later.
  testing::FakeClock later(Time::Now().Add(2 * kHour));
  ASSERT_TRUE(queue->Close().has_value());
  {
    Result<std::unique_ptr<Queue>> expiring = NewQueue(Context::Background(), "Zentiq", types_,
                                                       TTLInSecondsQueueOption(60), ClockQueueOption(later));
    ASSERT_TRUE((*expiring)->Open().has_value());
    ASSERT_TRUE((*expiring)->Subscribe("t", kIfaOnly).has_value());
    ASSERT_TRUE((*expiring)->Enqueue(kIfa, "m-t").has_value());
    // Leased while the cleanup runs: stays, and is stale afterwards.
    Result<std::optional<Queue::MessageLease>> held = (*expiring)->Lease("s");
    ASSERT_TRUE(held.has_value() && held->has_value());
    ASSERT_TRUE((*expiring)->Vacuum().has_value());
    (*expiring)->Release(**held);
    ASSERT_TRUE((*expiring)->Close().has_value());
  }
  ASSERT_TRUE(queue->Open().has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "m3").has_value());
  Result<std::optional<Queue::MessageLease>> stale = queue->Lease("s");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrorCode::kStaleMessage));
  EXPECT_EQ(*LeaseNext(*queue).data, "m-t");  // not expired: kept
  EXPECT_EQ(*LeaseNext(*queue).data, "m3");
  EXPECT_EQ(*LeaseNext(*queue, "t").data, "m-t");
}

// A body that cannot be read is not an expired one: its key stays first in
// the subscriber's queue, and the message comes once the store reads again.
TEST_F(QueueLeaseTest, UnreadableBodyKeepsItsKey) {
  for (int open = 0; open < 2; ++open) {  // the second open writes the log into a table file
    std::unique_ptr<Queue> queue = open == 0 ? QueueWithMessages(1) : OpenQueue();
    ASSERT_TRUE(queue->Close().has_value());
  }
  std::vector<std::filesystem::path> tables;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() / "Zentiq" / "msg.db")) {
    if (entry.path().extension() == ".sst") tables.push_back(entry.path());
  }
  ASSERT_EQ(tables.size(), 1u);
  const std::string intact = testing::ReadFile(tables[0]);
  std::string damaged = intact;
  for (size_t i = 0; i < 32 && i < damaged.size(); ++i) damaged[i] = static_cast<char>(~damaged[i]);
  testing::WriteFile(tables[0], damaged);
  {
    std::unique_ptr<Queue> queue = OpenQueue();
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<std::optional<Queue::MessageLease>> lease = queue->Lease("s");
      ASSERT_FALSE(lease.has_value());
      EXPECT_FALSE(lease.error().Is(ErrorCode::kStaleMessage));
      EXPECT_TRUE(lease.error().message().starts_with("error retrieving message of id: ")) << lease.error().message();
    }
    EXPECT_EQ(queue->WaitingKeys(), 1u);
    ASSERT_TRUE(queue->Close().has_value());
  }
  testing::WriteFile(tables[0], intact);
  std::unique_ptr<Queue> queue = OpenQueue();
  EXPECT_EQ(*LeaseNext(*queue).data, "m1");
}

TEST_F(QueueLeaseTest, WatchesFireOnceOnPublishReleaseAndPutBackButNotAfterUnwatch) {
  std::unique_ptr<Queue> queue = QueueWithMessages(0);
  ASSERT_TRUE(queue->Subscribe("other", kIfaOnly).has_value());
  std::atomic<int> woken = 0;
  auto watch = [&] { return queue->Watch("s", [&](WatchId) { ++woken; }); };

  watch();
  ASSERT_TRUE(queue->Enqueue(kIfa, "m1").has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "m2").has_value());
  EXPECT_EQ(woken, 1);  // once: a watch fires a single time

  Queue::MessageLease m1 = LeaseNext(*queue);
  watch();
  queue->Release(m1);
  EXPECT_EQ(woken, 2);

  watch();
  ASSERT_TRUE(queue->PutBack("s", "1 gone").has_value());
  EXPECT_EQ(woken, 3);

  const WatchId forgotten = watch();
  queue->Unwatch(forgotten);
  queue->Watch("other", [&](WatchId) { woken += 100; });
  ASSERT_TRUE(queue->Subscribe("third", kIfaOnly).has_value());
  ASSERT_TRUE(queue->Unsubscribe("other", kIfaOnly).has_value());
  ASSERT_TRUE(queue->Enqueue(kIfa, "m3").has_value());
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace zentiq
