/*
 * Checks when a periodic task runs its work, how stopping it behaves and which arguments NewTask
 * refuses. The timing tests build the task on a fake clock, run its loop in a second thread and
 * wait until that loop sleeps with an exact deadline before they count runs. By then the loop has
 * finished the runs due so far, so the counts are exact. State the work touches sits behind a
 * shared_ptr, because copies of the callable can outlive the test body.
 */
#include "scheduling/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/fake_clock.h"
#include "test_helpers.h"

namespace zentiq {
namespace {

using testing::FakeClock;
using testing::LoopThread;
using testing::RunCounter;

// The task's loop in a thread of its own, stopped when it goes out of scope.
LoopThread RunLoop(const Task& task) {
  // Start and Stop are called on separate copies of the task, so this works only because copies
  // share the loop's state.
  return LoopThread([t = task]() mutable { t.Start(); }, [t = task]() mutable { t.Stop(); });
}

const Time kBuilt = Time::Date(2021, 6, 15, 10, 0, 0, 0, Zone::Utc());
constexpr Duration kPeriod = 10 * kSecond;

TEST(Task, FirstRunFollowsTheFirstTickAndTicksKeepThePhaseOfTheBuild) {
  FakeClock clock(kBuilt);
  auto runs = std::make_shared<RunCounter>();
  Result<Task> task = NewTask(kPeriod, [runs] { runs->Add(); }, clock);
  ASSERT_TRUE(task.has_value());

  clock.Set(kBuilt.Add(4 * kSecond));  // Start comes later than the build
  LoopThread loop = RunLoop(*task);
  // The deadline is 10 s on the monotonic clock, counted from the build, and not 14 s, counted
  // from Start.
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(kPeriod));
  EXPECT_EQ(runs->Runs(), 0);

  clock.Set(kBuilt.Add(kPeriod + 3 * kSecond));
  // At 13 s the 10 s tick is 3 s late, yet the next deadline is 20 s rather than 23 s.
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(2 * kPeriod));
  EXPECT_EQ(runs->Runs(), 1);
}

// Ticks count on the monotonic clock from the build: the wall clock set a
// day forward brings no tick, and set a day back delays none.
TEST(Task, TicksFollowTheMonotonicClockWhateverIsDoneToTheWallClock) {
  FakeClock clock(kBuilt);
  auto runs = std::make_shared<RunCounter>();
  Result<Task> task = NewTask(kPeriod, [runs] { runs->Add(); }, clock);
  ASSERT_TRUE(task.has_value());
  // Declared after the clock, so it is destroyed first and the loop is joined while its clock
  // still exists.
  LoopThread loop = RunLoop(*task);
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(kPeriod));

  clock.SetWallClock(kBuilt.Add(24 * kHour));
  // Setting the clock drops sleepers whose deadline is reached, so one still listed at 10 s shows
  // that the jump brought no tick.
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(kPeriod));
  EXPECT_EQ(runs->Runs(), 0);

  clock.SetWallClock(kBuilt.Add(-24 * kHour));
  // Advance starts from the wall clock as just set back and adds the same 10 s to the monotonic
  // clock, taking it from 0 to the first tick.
  clock.Advance(kPeriod);
  ASSERT_TRUE(runs->AwaitRuns(1));
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(2 * kPeriod));
  EXPECT_EQ(runs->Runs(), 1);
}

TEST(Task, RunsNeverOverlapAndMissedTicksCollapseIntoOne) {
  FakeClock clock(kBuilt);
  struct State {
    RunCounter runs;
    std::atomic<int> active{0};
    std::atomic<int> most_active{0};
    std::atomic<bool> first_may_end{false};
  };
  auto state = std::make_shared<State>();
  Result<Task> task = NewTask(
      kPeriod,
      [state] {
        const int active = ++state->active;
        if (active > state->most_active) state->most_active = active;
        state->runs.Add();
        while (!state->first_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --state->active;
      },
      clock);
  ASSERT_TRUE(task.has_value());
  LoopThread loop = RunLoop(*task);

  clock.Set(kBuilt.Add(kPeriod));
  ASSERT_TRUE(state->runs.AwaitRuns(1));
  // Four and a half periods pass while the first run is busy.
  clock.Set(kBuilt.Add(5 * kPeriod + kPeriod / 2));
  // Released only after the clock has reached 55 s, so the ticks at 20, 30, 40 and 50 s all fall
  // due during the first run. The flag stays set, so the second run ends at once.
  state->first_may_end = true;

  // One tick was kept: one more run at once, then the next tick on the phase.
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(6 * kPeriod));
  EXPECT_EQ(state->runs.Runs(), 2);
  EXPECT_EQ(state->most_active, 1);
}

TEST(Task, StopDuringARunReturnsAfterThatRun) {
  FakeClock clock(kBuilt);
  struct State {
    RunCounter started;
    std::atomic<bool> may_end{false};
    std::atomic<bool> ended{false};
  };
  auto state = std::make_shared<State>();
  Result<Task> task = NewTask(
      kPeriod,
      [state] {
        state->started.Add();
        while (!state->may_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state->ended = true;
      },
      clock);
  ASSERT_TRUE(task.has_value());
  LoopThread loop = RunLoop(*task);
  clock.Set(kBuilt.Add(kPeriod));
  ASSERT_TRUE(state->started.AwaitRuns(1));

  std::atomic<bool> stop_returned{false};
  // Stop blocks until the run ends, so it needs a thread of its own while this one releases the
  // run.
  std::jthread stopper([&] {
    task->Stop();
    stop_returned = true;
    EXPECT_TRUE(state->ended);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stop_returned);
  state->may_end = true;
  stopper.join();
  loop.StopAndJoin();
  EXPECT_EQ(state->started.Runs(), 1);
}

TEST(Task, StopNeverBlocksOutsideTheLoopAndReachesTheLoopThroughCopies) {
  FakeClock clock(kBuilt);
  auto runs = std::make_shared<RunCounter>();

  Result<Task> never_started = NewTask(kPeriod, [runs] { runs->Add(); }, clock);
  ASSERT_TRUE(never_started.has_value());
  never_started->Stop();
  never_started->Stop();
  never_started->Start();  // stopped before it began: returns at once

  Task empty;
  empty.Start();
  empty.Stop();

  // Stopped before its first period, through a copy: Work never runs.
  Result<Task> task = NewTask(kPeriod, [runs] { runs->Add(); }, clock);
  ASSERT_TRUE(task.has_value());
  Task copy = *task;
  LoopThread loop([&] { task->Start(); }, [copy]() mutable { copy.Stop(); });
  // The loop must be asleep before the stop, or this could repeat the stopped-before-start case
  // above.
  ASSERT_TRUE(clock.AwaitMonotonicSleeper(kPeriod));
  loop.StopAndJoin();
  copy.Stop();
  task->Stop();
  EXPECT_EQ(runs->Runs(), 0);
}

TEST(Task, NewTaskRejectsAPeriodBelowOneNanosecondAndEmptyWork) {
  EXPECT_EQ(NewTask(Duration::zero(), [] {}).error().message(),
            "task period must be greater than zero, got 0s");
  EXPECT_EQ(NewTask(-kSecond, [] {}).error().message(), "task period must be greater than zero, got -1s");
  EXPECT_EQ(NewTask(kSecond, nullptr).error().message(), "task work must not be empty");
}

TEST(Task, RealClockRunsShortPeriodsUntilStopped) {
  auto runs = std::make_shared<RunCounter>();
  Result<Task> task = NewTask(20 * kMillisecond, [runs] { runs->Add(); });
  ASSERT_TRUE(task.has_value());
  LoopThread loop = RunLoop(*task);
  EXPECT_TRUE(runs->AwaitRuns(3));
  loop.StopAndJoin();
  const int after_stop = runs->Runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(runs->Runs(), after_stop);
}

}  // namespace
}  // namespace zentiq
