/*
 * Checks the record of runs under way: a run lasts as long as the object Begin returns, Names
 * gives one entry per open run in sorted order, and WaitUntilNoneFor returns the names still open
 * when it stops waiting.
 */
#include "scheduling/runs_in_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

namespace zentiq {
namespace {

using Names = std::vector<std::string>;

TEST(RunsInProgress, CountsEachRunUntilItEndsOverlapsIncluded) {
  RunsInProgress runs;
  EXPECT_EQ(runs.Names(), Names{});
  {
    auto a = runs.Begin("nemo");
    auto b = runs.Begin("ifa");
    {
      auto again = runs.Begin("nemo");
      EXPECT_EQ(runs.Names(), (Names{"ifa", "nemo", "nemo"}));
    }
    EXPECT_EQ(runs.Names(), (Names{"ifa", "nemo"}));
  }
  EXPECT_EQ(runs.Names(), Names{});
  EXPECT_EQ(runs.WaitUntilNoneFor(Duration(0)), Names{});
}

TEST(RunsInProgress, WaitEndsWhenTheLastRunEnds) {
  // Declared before the threads, so their joining destructors finish before it is destroyed.
  RunsInProgress runs;
  std::latch begun(2);
  const auto run_for = [&runs, &begun](const char* name, int milliseconds) {
    return std::jthread([&runs, &begun, name, milliseconds] {
      auto run = runs.Begin(name);
      begun.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    });
  };
  std::jthread short_run = run_for("ifa", 20);
  std::jthread longer_run = run_for("ifa2", 80);
  // Without this the wait could start before either thread has called Begin, and return at once
  // with nothing to wait for.
  begun.wait();
  // Far longer than the runs: it returns when they end, with nothing cut off.
  EXPECT_EQ(runs.WaitUntilNoneFor(60 * kSecond), Names{});
}

TEST(RunsInProgress, WaitGivesUpAfterTheLimitAndNamesTheRunsCutOff) {
  RunsInProgress runs;
  auto stuck = runs.Begin("brit_ned");
  EXPECT_EQ(runs.WaitUntilNoneFor(20 * kMillisecond), Names{"brit_ned"});
}

}  // namespace
}  // namespace zentiq
