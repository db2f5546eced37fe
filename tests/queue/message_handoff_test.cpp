/*
 * Exercises a hand-off in which a sender stays blocked until a receiver takes its message, so
 * nothing is buffered between them. Senders run on other threads while the test thread receives,
 * cancels or closes. The tests follow a message that is taken, one whose receiver goes away first,
 * and many sent at once, and check that each is delivered once or reported to its sender as
 * failed.
 */
#include "queue/local/message_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zentiq {
namespace {

using testing::kPatience;

TEST(MessageHandoff, SendCompletesOnlyWhenTheReceiverHasTakenTheMessage) {
  MessageHandoff handoff;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(handoff.Send({"k1", "body"}).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause gives the sender time to reach Send. A slow start cannot fail this check, because
  // the flag stays false until Receive below takes the message.
  EXPECT_FALSE(sent);

  std::optional<QueuedMessage> got = handoff.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "k1");
  EXPECT_EQ(got->data, "body");
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(handoff.TryReceive().has_value());
}

// The receiver goes away in one of two ways; a waiting sender gives up and
// its message is not delivered afterwards.
TEST(MessageHandoff, WaitingSenderGivesUpWhenTheReceiverGoesAway) {
  struct Case {
    const char* name;
    bool cancel_context;
    ErrorCode code;
    const char* text;
  };
  for (const Case& c : {Case{"context ends", true, ErrorCode::kCanceled, "context canceled"},
                        Case{"closed", false, ErrorCode::kGeneric, "message hand-off closed"}}) {
    SCOPED_TRACE(c.name);
    Context receiver = Context::WithCancel(Context::Background());
    MessageHandoff handoff(receiver);
    std::promise<void> waiting;
    // Set before the sender starts, so the signal cannot be missed. A promise takes one value: a
    // second call of this callback would throw.
    handoff.SetReadyCallback([&] { waiting.set_value(); });
    auto sent = std::async(std::launch::async, [&] { return handoff.Send({"k", "lost"}); });
    ASSERT_EQ(waiting.get_future().wait_for(kPatience), std::future_status::ready);

    if (c.cancel_context) {
      receiver.Cancel();
    } else {
      handoff.Close();
    }
    ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    Status status = sent.get();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(c.code));
    EXPECT_EQ(status.error().message(), c.text);
    // The message went with its sender: Send reported failure, so delivering it now would
    // contradict that answer.
    EXPECT_FALSE(handoff.TryReceive().has_value());
    EXPECT_FALSE(handoff.Receive().has_value());  // does not block either

    // A later sender does not wait at all.
    Status later = handoff.Send({"k2", "also lost"});
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), c.text);
  }
}

TEST(MessageHandoff, EachMessageOfSeveralSendersIsTakenExactlyOnce) {
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  MessageHandoff handoff;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(handoff.Send({"", std::to_string(s) + ":" + std::to_string(i)}).has_value());
      }
    });
  }
  std::multiset<std::string> received;
  // Exactly 4 * 50 = 200 receives. With fewer, a sender would stay blocked in Send and the joins
  // below would hang.
  for (int n = 0; n < kSenders * kEach; ++n) {
    std::optional<QueuedMessage> got = handoff.Receive();
    ASSERT_TRUE(got.has_value());
    received.insert(got->data);
  }
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kSenders * kEach));
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(received.count(std::to_string(s) + ":" + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace zentiq
