// Runs jobs on cron patterns (see schedule.h for the grammars).
//
//   CronRunner runner;
//   runner.AddCron("@every 1h0m", Zone::Utc(), [] { RunPipeline(); });
//   std::jthread loop([&] { runner.Start(); });
//   ...
//   runner.Stop();  // returns once the loop has ended
//
// Start() computes each job's first run from the current time (for
// "@every 1h0m": one hour after Start, not at Start), then sleeps until the
// earliest scheduled run or the stop signal. A job is due when its scheduled
// time is at most 500 ns ahead of the clock. Each due job is started in a
// thread of its own without waiting for it, so runs may overlap, and its
// next run is computed from the scheduled time, not from the moment it
// actually started. After the loop was held up (the process was suspended,
// the clock jumped), an interval job that missed n runs is started n times
// one right after the other until its schedule has caught up with the clock.
// A job whose next run cannot be computed (calendar patterns only) is still
// started for the run that is due and then dropped for good; one whose first
// run cannot be computed is never started. The runner logs nothing and does
// not look at the jobs' outcome, and Stop() does not wait for running jobs.
//
// Thread safety: AddCron() only before Start(), from one thread. Start()
// once, in the thread that is to run the loop. Stop() from any other thread,
// any number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/stop_rendezvous.h"
#include "core/time.h"
#include "scheduling/clock.h"
#include "scheduling/schedule.h"

namespace zentiq {

class CronRunner {
 public:
  // `clock` must outlive the runner.
  explicit CronRunner(Clock& clock = SystemClock());

  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Registers `task` under `cronPattern`, whose calendar fields are read in
  // `loc` (UTC when not given). Every registration gets a key of its own,
  // also when several are made at the same clock reading. Returns the error
  // of Schedule::initialize() for a pattern that does not parse or validate,
  // or "cron job must not be empty"; nothing is registered then.
  Status AddCron(std::string_view cronPattern, const Zone& loc, std::function<void()> task);
  Status AddCron(std::string_view cronPattern, std::function<void()> task);

  // Runs the loop in the calling thread until Stop(); blocks until then.
  // When Stop() came before, returns once the first run times are computed.
  void Start();

  // Hands the loop the stop signal and returns once the loop has taken it,
  // after the pass over due jobs in progress. Returns at once when no loop
  // runs (not started yet, or already stopped).
  void Stop();

 private:
  struct Cron {
    Schedule schedule;
    std::function<void()> work;
  };

  // One look at every scheduled job: starts the due ones and moves them on.
  void RunDueJobs();
  std::optional<Time> EarliestRunTime() const;
  static void Launch(const std::function<void()>& work);

  Clock& clock_;
  StopRendezvous control_chan_;
  std::unordered_map<int64_t, Cron> crons_;
  // Next scheduled run of every job that is still scheduled.
  std::unordered_map<int64_t, Time> next_run_times_;
  std::unordered_map<int64_t, Zone> timezones_;
};

}  // namespace zentiq
