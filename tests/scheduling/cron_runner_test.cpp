#include "scheduling/cron_runner.h"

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

// The runner's loop in a thread of its own, stopped when it goes out of scope.
LoopThread RunLoop(CronRunner& runner) {
  return LoopThread([&runner] { runner.Start(); }, [&runner] { runner.Stop(); });
}

Time Utc(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
         int64_t nanosecond = 0) {
  return Time::Date(year, month, day, hour, minute, second, nanosecond, Zone::Utc());
}

// A runner on a fake clock; StartLoop() runs its loop in a thread of its
// own until the test ends.
class CronRunnerTest : public ::testing::Test {
 protected:
  void StartLoop() {
    loop_.emplace([this] { runner_.Start(); }, [this] { runner_.Stop(); });
  }
  std::function<void()> Counting(const std::shared_ptr<RunCounter>& counter) {
    return [counter] { counter->Add(); };
  }

  const Time start_ = Utc(2021, 6, 15, 10, 20, 30, 250'000'000);
  FakeClock clock_{start_};
  CronRunner runner_{clock_};
  std::optional<LoopThread> loop_;
};

TEST_F(CronRunnerTest, IntervalJobRunsOneIntervalAfterStartThenFromItsScheduledTimes) {
  auto runs = std::make_shared<RunCounter>();
  ASSERT_TRUE(runner_.AddCron("@every 1h0m", Zone::Utc(), Counting(runs)).has_value());
  StartLoop();

  // Not at Start: the loop sleeps until one hour later.
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(kHour)));
  EXPECT_EQ(runs->Runs(), 0);

  // Started late; the next run still counts from the scheduled time.
  clock_.Set(start_.Add(kHour + 3 * kMinute));
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(2 * kHour)));
  ASSERT_TRUE(runs->AwaitRuns(1));

  clock_.Set(start_.Add(2 * kHour));
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(3 * kHour)));
  ASSERT_TRUE(runs->AwaitRuns(2));
  EXPECT_EQ(runs->Runs(), 2);
}

TEST_F(CronRunnerTest, AfterAClockJumpMissedRunsStartOneAfterAnotherEachInItsOwnThread) {
  // Every run blocks until released: all of them must be running at once.
  struct Gate {
    RunCounter started;
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(runner_
                  .AddCron("@every 1h0m", Zone::Utc(),
                           [gate] {
                             gate->started.Add();
                             while (!gate->open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           })
                  .has_value());
  StartLoop();
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(kHour)));

  // Runs were due at +1h, +2h and +3h. The runner follows the wall clock:
  // setting it forward is enough, no time needs to pass.
  clock_.SetWallClock(start_.Add(3 * kHour + 20 * kMinute));
  const bool all_running = gate->started.AwaitRuns(3);
  gate->open = true;
  EXPECT_TRUE(all_running);
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(4 * kHour)));
  EXPECT_EQ(gate->started.Runs(), 3);
}

TEST_F(CronRunnerTest, JobWhoseNextRunCannotBeComputedRunsOnceAndIsDropped) {
  // Day 0 of every month: the first computation gives June 30 and the next
  // one builds June 30 again. The clock is set to exactly that time, where
  // the same time again must not count as a next run.
  auto dropped = std::make_shared<RunCounter>();
  auto kept = std::make_shared<RunCounter>();
  ASSERT_TRUE(runner_.AddCron("0 0 0 0 * * *", Zone::Utc(), Counting(dropped)).has_value());
  ASSERT_TRUE(runner_.AddCron("@every 23h", Zone::Utc(), Counting(kept)).has_value());
  StartLoop();
  const Time june_30 = Utc(2021, 6, 30, 0, 0, 0);
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(23 * kHour)));

  // The interval job's runs due by `t`, and the wake-up after them.
  const auto runs_by = [&](const Time& t) { return static_cast<int>(t.Sub(start_) / (23 * kHour)); };
  const auto wake_after = [&](const Time& t) { return start_.Add((runs_by(t) + 1) * 23 * kHour); };

  clock_.Set(june_30);
  ASSERT_TRUE(dropped->AwaitRuns(1));
  ASSERT_TRUE(clock_.AwaitSleeper(wake_after(clock_.Now())));

  // Only the interval job is left.
  clock_.Set(Utc(2021, 7, 31, 0, 0, 0).Add(kMicrosecond));
  ASSERT_TRUE(clock_.AwaitSleeper(wake_after(clock_.Now())));
  ASSERT_TRUE(kept->AwaitRuns(runs_by(clock_.Now())));
  EXPECT_EQ(dropped->Runs(), 1);
}

TEST_F(CronRunnerTest, JobWhoseFirstRunCannotBeComputedIsNeverStarted) {
  clock_.Set(Utc(2021, 6, 15, 10, 30, 15));
  auto runs = std::make_shared<RunCounter>();
  ASSERT_TRUE(runner_.AddCron("0 30 * * * * *", Zone::Utc(), Counting(runs)).has_value());
  StartLoop();
  // Nothing is scheduled: the loop waits for the stop signal only.
  ASSERT_TRUE(clock_.AwaitSleeper(std::nullopt));
  clock_.Set(Utc(2021, 6, 15, 12, 30, 0));
  loop_->StopAndJoin();
  EXPECT_EQ(runs->Runs(), 0);
}

TEST_F(CronRunnerTest, RegistrationsAtTheSameClockReadingAreAllKept) {
  auto runs = std::make_shared<RunCounter>();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(runner_.AddCron("@every 1h0m", Counting(runs)).has_value());  // UTC
  }
  StartLoop();
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(kHour)));
  clock_.Set(start_.Add(kHour));
  ASSERT_TRUE(clock_.AwaitSleeper(start_.Add(2 * kHour)));
  ASSERT_TRUE(runs->AwaitRuns(4));
  EXPECT_EQ(runs->Runs(), 4);
}

TEST_F(CronRunnerTest, JobIsDueUpTo500NanosecondsEarlyAndRunsOncePerScheduledTime) {
  // An interval job wakes the loop `ahead` before 10:01:00, when a
  // second-0 job is scheduled.
  struct Case {
    int64_t ahead_ns;
    bool due_with_the_other;
  };
  for (const Case c : {Case{300, true}, Case{500, true}, Case{501, false}}) {
    SCOPED_TRACE(c.ahead_ns);
    const Time minute = Utc(2021, 6, 15, 10, 1, 0);
    FakeClock clock(minute.Add(-kSecond - Duration(c.ahead_ns)));
    CronRunner runner(clock);
    auto seconds = std::make_shared<RunCounter>();
    auto minutes = std::make_shared<RunCounter>();
    ASSERT_TRUE(runner.AddCron("@every 1s", Zone::Utc(), Counting(seconds)).has_value());
    ASSERT_TRUE(runner.AddCron("0 * * * * * *", Zone::Utc(), Counting(minutes)).has_value());
    LoopThread loop = RunLoop(runner);

    const Time interval_due = minute.Add(-Duration(c.ahead_ns));
    ASSERT_TRUE(clock.AwaitSleeper(interval_due));
    clock.Set(interval_due);
    const Time next_wake = c.due_with_the_other ? interval_due.Add(kSecond) : minute;
    ASSERT_TRUE(clock.AwaitSleeper(next_wake));
    ASSERT_TRUE(seconds->AwaitRuns(1));
    if (c.due_with_the_other) {
      ASSERT_TRUE(minutes->AwaitRuns(1));
    } else {
      EXPECT_EQ(minutes->Runs(), 0);
    }

    // At 10:01:00.5 the minute job has run exactly once for 10:01:00, and
    // it is still scheduled for 10:02:00.
    clock.Set(minute.Add(500 * kMillisecond));
    ASSERT_TRUE(clock.AwaitSleeper(interval_due.Add(kSecond)));
    ASSERT_TRUE(minutes->AwaitRuns(1));
    EXPECT_EQ(minutes->Runs(), 1);
    clock.Set(minute.Add(kMinute + 500 * kMillisecond));
    EXPECT_TRUE(minutes->AwaitRuns(2));
    loop.StopAndJoin();
    EXPECT_EQ(minutes->Runs(), 2);
  }
}

TEST(CronRunner, AddCronRejectsBadPatternsAndEmptyJobsAndRegistersNothing) {
  FakeClock clock(Utc(2021, 6, 15, 10, 0, 0));
  CronRunner runner(clock);
  const Status bad = runner.AddCron("*/5 * * * * *", Zone::Utc(), [] {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid cron string '*/5 * * * * *'. Do note that no slashes / are allowed");
  EXPECT_EQ(runner.AddCron("@every 24h", [] {}).error().message(), "everyHourSet: 24 is outside -1 to 23 range;");
  EXPECT_EQ(runner.AddCron("@every 1h", nullptr).error().message(), "cron job must not be empty");

  LoopThread loop = RunLoop(runner);
  EXPECT_TRUE(clock.AwaitSleeper(std::nullopt));  // nothing was registered
}

TEST(CronRunner, StopNeverBlocksOutsideTheLoopAndEndsARunningLoop) {
  {
    CronRunner never_started;
    never_started.Stop();
    never_started.Stop();
  }
  {
    // Stop before the loop begins: Start returns as soon as it waits.
    CronRunner stopped_early;
    ASSERT_TRUE(stopped_early.AddCron("@every 1h", [] {}).has_value());
    stopped_early.Stop();
    stopped_early.Start();
    stopped_early.Stop();
  }
  {
    // Stop while the loop sleeps ends the loop.
    FakeClock clock(Utc(2021, 6, 15, 10, 0, 0));
    CronRunner runner(clock);
    ASSERT_TRUE(runner.AddCron("@every 1h", [] {}).has_value());
    LoopThread loop = RunLoop(runner);
    ASSERT_TRUE(clock.AwaitSleeper(Utc(2021, 6, 15, 11, 0, 0)));
    loop.StopAndJoin();
    runner.Stop();  // already stopped
  }
  {
    // The real clock's sleep of an hour ends on Stop as well.
    CronRunner runner;
    ASSERT_TRUE(runner.AddCron("@every 1h", [] {}).has_value());
    LoopThread loop = RunLoop(runner);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.StopAndJoin();
  }
}

TEST(CronRunner, RealClockStartsShortIntervalJobs) {
  CronRunner runner;
  auto runs = std::make_shared<RunCounter>();
  ASSERT_TRUE(runner.AddCron("@every 20MS", [runs] { runs->Add(); }).has_value());
  LoopThread loop = RunLoop(runner);
  EXPECT_TRUE(runs->AwaitRuns(3));
}

}  // namespace
}  // namespace zentiq
