// A periodic ticker that keeps its phase: tick k falls k periods after the
// ticker was made, counted on the monotonic clock, so setting the wall clock
// back or forward neither delays nor hastens a tick. Ticks are not queued:
// at most one is pending, and ticks that fall due while one is pending are
// dropped.
//
// Thread safety: all members may be called from any thread; Wait() is meant
// for one loop at a time.
#pragma once

#include <mutex>

#include "core/duration.h"
#include "core/stop_rendezvous.h"
#include "scheduling/clock.h"

namespace zentiq {

class Ticker {
 public:
  // Starts ticking at once on `clock`, which must outlive the ticker.
  // `period` must be greater than zero.
  Ticker(Duration period, Clock& clock);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until a tick is pending (takes it and returns true) or `stop`
  // holds a stop request (takes it and returns false). A request that is
  // there first wins over a pending tick. Sleeps between ticks; never polls
  // on the system clock. The caller must have called stop.BeginLoop().
  bool Wait(StopRendezvous& stop);

  // No further ticks are produced; a tick already pending stays pending.
  void Stop();

  Duration period() const { return period_; }

 private:
  // Marks a tick pending when `now` (monotonic) has reached the next tick,
  // and moves the next tick past `now` on the original phase.
  void CatchUpLocked(Duration now);

  Clock& clock_;
  const Duration period_;
  std::mutex mutex_;
  Duration next_tick_;  // on the monotonic clock
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace zentiq
