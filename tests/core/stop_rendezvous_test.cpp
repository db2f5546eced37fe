/*
 * Checks the handover of a stop request from a sender to a loop. While a loop is running, a send
 * blocks until the loop takes the request; before the loop begins or after it ends, a send returns
 * at once.
 */
#include "core/stop_rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zentiq {
namespace {

using Clock = std::chrono::steady_clock;

TEST(StopRendezvous, SendWithoutALoopReturnsAtOnceAndIsKeptForTheLoop) {
  StopRendezvous stop;
  stop.Send();  // no loop yet: must not block
  stop.Send();
  stop.BeginLoop();
  EXPECT_TRUE(stop.WaitUntil(Clock::now() + std::chrono::seconds(30)));
  stop.EndLoop();
  stop.Send();  // loop over: returns at once
}

TEST(StopRendezvous, SendWaitsUntilABusyLoopTakesIt) {
  StopRendezvous stop;
  std::atomic<bool> work_done{false};
  // The loop is announced before its thread starts. Otherwise the send below could find no loop
  // and return before the work is done.
  stop.BeginLoop();
  std::jthread loop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // busy with work
    work_done = true;
    stop.Wait();
    stop.EndLoop();
  });
  stop.Send();
  EXPECT_TRUE(work_done);
}

TEST(StopRendezvous, WaitUntilTimesOutWithoutARequest) {
  StopRendezvous stop;
  stop.BeginLoop();
  EXPECT_FALSE(stop.WaitUntil(Clock::now() + std::chrono::milliseconds(5)));
  EXPECT_FALSE(stop.TryTake());
  stop.EndLoop();
}

TEST(StopRendezvous, WallClockDeadlineTimesOutOrTakesTheRequest) {
  using WallClock = std::chrono::system_clock;
  StopRendezvous stop;
  stop.BeginLoop();
  const auto before = WallClock::now();
  EXPECT_FALSE(stop.WaitUntil(before + std::chrono::milliseconds(5)));
  EXPECT_GE(WallClock::now(), before + std::chrono::milliseconds(5));
  // The sender may run before or during the wait, and both must work. Its thread is joined at the
  // end of the test, which needs the request to have been taken.
  std::jthread sender([&] { stop.Send(); });
  EXPECT_TRUE(stop.WaitUntil(WallClock::now() + std::chrono::seconds(30)));
  stop.EndLoop();
}

}  // namespace
}  // namespace zentiq
