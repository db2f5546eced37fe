// A piece of work repeated at a fixed period in a loop of its own.
//
// Build a Task with NewTask (the ticker starts at that moment), run Start()
// in a thread of its own and call Stop() from another thread to end it:
//
//   Result<Task> task = NewTask(kHour, [] { CheckForUpdate(); });
//   std::jthread loop([t = *task]() mutable { t.Start(); });
//   ...
//   task->Stop();  // returns once the loop has ended
//
// Work runs in the loop's thread, so runs never overlap. The first run
// follows the first tick, one period after NewTask; ticks are counted on the
// clock's monotonic time, so a wall clock set back or forward moves no run. A run that outlasts the
// period leaves one tick pending and the next run starts at once; further
// missed ticks are dropped, so there is no burst of catch-up runs.
//
// Copies share the ticker and the stop signal: Stop() on any copy ends the
// loop that Start() runs on any other. A stopped task is not restarted.
//
// Thread safety: Start() in one thread; Stop() from any thread, any number
// of times.
#pragma once

#include <functional>
#include <memory>

#include "core/duration.h"
#include "core/error.h"
#include "core/stop_rendezvous.h"
#include "scheduling/clock.h"
#include "scheduling/ticker.h"

namespace zentiq {

struct Task {
  std::shared_ptr<Ticker> ticker;
  std::shared_ptr<StopRendezvous> control_chan;  // a send completes when the loop takes it
  std::function<void()> work;

  // Loops until the stop signal: waits for a tick or the signal, and on a
  // tick calls `work` and waits for it to return. Blocks the caller. A task
  // that was stopped before Start() (or that has no ticker) returns at once.
  void Start();

  // Stops the ticker, then hands the loop the stop signal and returns once
  // the loop has taken it: after the run of `work` in progress, if any. When
  // no loop runs (not started yet, or already stopped) it returns at once;
  // a Start() that comes later returns at once as well.
  void Stop();
};

// A task that calls `work` every `period` from now on, ticking on the
// monotonic time of `clock` (which must outlive the task). Errors:
//   "task period must be greater than zero, got <period>"
//   "task work must not be empty"
Result<Task> NewTask(Duration period, std::function<void()> work, Clock& clock = SystemClock());

}  // namespace zentiq
