/*
 * Produces ticks on demand: no thread runs here, and Wait() and Stop() work out from the clock
 * which ticks have fallen due.
 */
#include "scheduling/ticker.h"

#include <optional>

namespace zentiq {

Ticker::Ticker(Duration period, Clock& clock)
    : clock_(clock), period_(period), next_tick_(clock.MonotonicNow() + period) {}

void Ticker::CatchUpLocked(Duration now) {
  if (stopped_ || now < next_tick_) return;
  pending_ = true;
  const int64_t missed = (now - next_tick_) / period_;
  // Period 10, next tick 20, now 45: missed is 2 and the next tick becomes 50.
  next_tick_ += (missed + 1) * period_;
}

bool Ticker::Wait(StopRendezvous& stop) {
  while (true) {
    if (stop.TryTake()) return false;
    std::optional<Duration> deadline;
    {
      std::lock_guard lock(mutex_);
      CatchUpLocked(clock_.MonotonicNow());
      if (pending_) {
        pending_ = false;
        return true;
      }
      if (!stopped_) deadline = next_tick_;
    }
    // Sleeps without the mutex, so that Stop() can take it.
    if (clock_.SleepUntilMonotonic(deadline, stop)) return false;
  }
}

void Ticker::Stop() {
  std::lock_guard lock(mutex_);
  CatchUpLocked(clock_.MonotonicNow());
  stopped_ = true;
}

}  // namespace zentiq
