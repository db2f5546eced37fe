/*
 * Sends real signals to the test process and checks that StopSignals turns the first one into a
 * callback with its number. WithActions sets a known starting action for the three signals and
 * restores the old ones, since signal actions belong to the whole process and would leak into
 * later tests. The callbacks hand the number over through a promise, which the test awaits with a
 * time limit, so a lost signal fails instead of hanging.
 */
#include "app/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace zentiq {
namespace {

// Runs `body` with SIGINT, SIGTERM and SIGHUP set to `action` and puts the
// test process's own actions back afterwards.
template <typename Body>
void WithActions(void (*action)(int), Body body) {
  struct sigaction saved[3];
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) {
    // A null new action just reads the current one; this has to come before the call that replaces
    // it.
    sigaction(signals[i], nullptr, &saved[i]);
    ::signal(signals[i], action);
  }
  // A failed ASSERT in the body returns from the lambda alone, so the restoring loop still runs.
  body();
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &saved[i], nullptr);
}

TEST(StopSignals, TheFirstSignalCallsBackOnceWithItsNumber) {
  for (int sent : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(StopSignals::SignalName(sent));
    WithActions(SIG_DFL, [sent] {
      // Declared before StopSignals, so it outlives the callback that refers to it. A promise
      // takes one value; a second callback would throw.
      std::promise<int> got;
      StopSignals signals([&got](int signal_number) { got.set_value(signal_number); });
      ASSERT_EQ(::kill(::getpid(), sent), 0);  // the process lives on: the handler has it
      std::future<int> first = got.get_future();
      ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(first.get(), sent);
    });
  }
}

TEST(StopSignals, ARequestDeliveredAsASignalStopsAsTheSignalWould) {
  StopSignals::Deliver(SIGTERM);  // no StopSignals: nothing happens
  WithActions(SIG_DFL, [] {
    std::promise<int> got;
    StopSignals signals([&got](int signal_number) { got.set_value(signal_number); });
    StopSignals::Deliver(StopSignals::kServiceStop);
    std::future<int> first = got.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get(), StopSignals::kServiceStop);
  });
}

TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
  WithActions(SIG_IGN, [] {
    ::signal(SIGTERM, SIG_DFL);
    // SIGTERM was set back to default above so that one signal is still caught and can end the
    // wait.
    std::promise<int> got;
    StopSignals signals([&got](int signal_number) { got.set_value(signal_number); });
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::future<int> first = got.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get(), SIGTERM);  // SIGHUP, sent first, did nothing
  });
}

TEST(StopSignals, TheDestructorPutsTheEarlierActionsBack) {
  WithActions(SIG_IGN, [] {
    ::signal(SIGTERM, SIG_DFL);
    { StopSignals signals([](int) {}); }
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  });
}

TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcessAtOnceAsTheSignalWould) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Waiting for the first callback makes sure SIGINT arrives as the second signal. It counts as
  // "again" although the first was SIGTERM: the number of signals matters, not their kind.
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        std::promise<void> first;
        // The first stop takes long (runs in progress); the second ends it.
        StopSignals signals([&first](int) { first.set_value(); });
        ::kill(::getpid(), SIGTERM);
        first.get_future().wait();
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "received SIGINT again: ending at once");
}

}  // namespace
}  // namespace zentiq
