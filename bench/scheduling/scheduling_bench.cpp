// Cost of the scheduling loops when idle, and how late jobs start.
//
//   scheduling_bench [idle_seconds=30] [latency_samples=500]
//
// Idle: one CronRunner with four "@every 1h0m" registrations and two Tasks
// (periods of 12 h and 1 h) run for `idle_seconds` of wall time; the
// process's CPU time (getrusage, user + system) over that window is the
// cost of the idle loops. The number of sleeps the loops began shows that
// they do not poll.
//
// Latency: a runner holding the same four hourly registrations plus one
// "@every 20MS" job; each run records how long after its scheduled time it
// began executing (the due time is the first sleep deadline of the loop
// plus whole intervals, as interval schedules count from the scheduled time).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "scheduling/clock.h"
#include "scheduling/cron_runner.h"
#include "scheduling/task.h"

namespace zentiq {
namespace {

// The system clock, counting the sleeps begun on either clock and keeping
// the first wall-clock deadline.
class ObservedClock final : public Clock {
 public:
  Time Now() override { return SystemClock().Now(); }
  bool SleepUntil(const std::optional<Time>& deadline, StopRendezvous& stop) override {
    ++sleeps_;
    {
      std::lock_guard lock(mutex_);
      if (!first_deadline_ && deadline) first_deadline_ = deadline;
    }
    return SystemClock().SleepUntil(deadline, stop);
  }
  Duration MonotonicNow() override { return SystemClock().MonotonicNow(); }
  bool SleepUntilMonotonic(const std::optional<Duration>& deadline, StopRendezvous& stop) override {
    ++sleeps_;
    return SystemClock().SleepUntilMonotonic(deadline, stop);
  }
  int64_t sleeps() const { return sleeps_; }
  std::optional<Time> first_deadline() {
    std::lock_guard lock(mutex_);
    return first_deadline_;
  }

 private:
  std::atomic<int64_t> sleeps_{0};
  std::mutex mutex_;
  std::optional<Time> first_deadline_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Check(const Status& status) {
  if (!status) {
    fmt::print(stderr, "{}\n", status.error().message());
    std::exit(1);
  }
}

void Idle(int idle_seconds) {
  ObservedClock clock;
  CronRunner runner(clock);
  for (int i = 0; i < 4; ++i) Check(runner.AddCron("@every 1h0m", Zone::Utc(), [] {}));
  Result<Task> update_check = NewTask(12 * kHour, [] {}, clock);
  Result<Task> cleanup = NewTask(kHour, [] {}, clock);
  if (!update_check || !cleanup) std::exit(1);

  std::jthread runner_loop([&] { runner.Start(); });
  std::jthread update_loop([t = *update_check]() mutable { t.Start(); });
  std::jthread cleanup_loop([t = *cleanup]() mutable { t.Start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // loops settle into their sleeps

  const int64_t sleeps_before = clock.sleeps();
  const double cpu_before = CpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = CpuSeconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const int64_t sleeps = clock.sleeps() - sleeps_before;

  runner.Stop();
  update_check->Stop();
  cleanup->Stop();

  fmt::print("idle: 4 x \"@every 1h0m\" + 2 Tasks, wall {:.3f} s\n", wall);
  fmt::print("idle: CPU time {:.6f} s = {:.5f} % of one core (goal < 0.1 %)\n", cpu, 100.0 * cpu / wall);
  fmt::print("idle: sleeps begun by the loops during the window: {}\n", sleeps);
}

void Latency(int samples) {
  constexpr Duration kInterval = 20 * kMillisecond;
  ObservedClock clock;
  CronRunner runner(clock);
  for (int i = 0; i < 4; ++i) Check(runner.AddCron("@every 1h0m", Zone::Utc(), [] {}));

  std::mutex mutex;
  std::vector<Duration> late;
  late.reserve(samples);
  std::atomic<int64_t> run{0};
  std::atomic<bool> done{false};
  Check(runner.AddCron("@every 20MS", Zone::Utc(), [&] {
    const Time started = SystemClock().Now();
    const int64_t k = run++;
    const Time scheduled = clock.first_deadline()->Add(k * kInterval);
    std::lock_guard lock(mutex);
    if (static_cast<int>(late.size()) < samples) late.push_back(started.Sub(scheduled));
    if (static_cast<int>(late.size()) == samples) done = true;
  }));

  std::jthread loop([&] { runner.Start(); });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  runner.Stop();
  loop.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // last runs finish

  std::lock_guard lock(mutex);
  std::sort(late.begin(), late.end());
  const auto at = [&](double q) {
    return std::chrono::duration<double, std::micro>(late[static_cast<size_t>(q * (late.size() - 1))]).count();
  };
  fmt::print("latency: {} runs of \"@every 20MS\" beside 4 hourly registrations\n", late.size());
  fmt::print("latency: start after due time: min {:.1f} us, median {:.1f} us, p99 {:.1f} us, max {:.1f} us "
             "(goal: median < 1000 us)\n",
             at(0.0), at(0.5), at(0.99), at(1.0));
}

}  // namespace
}  // namespace zentiq

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 500;
  if (idle_seconds <= 0 || samples <= 0) {
    std::fprintf(stderr, "usage: scheduling_bench [idle_seconds>0] [latency_samples>0]\n");
    return 2;
  }
  zentiq::Idle(idle_seconds);
  zentiq::Latency(samples);
  return 0;
}
