#include "scheduling/ticker.h"

#include <optional>

namespace zentiq {

Ticker::Ticker(Duration period, Clock& clock)
    : clock_(clock), period_(period), next_tick_(clock.Now().Add(period)) {}

void Ticker::CatchUpLocked(const Time& now) {
  if (stopped_ || now.Before(next_tick_)) return;
  pending_ = true;
  const int64_t missed = now.Sub(next_tick_) / period_;
  next_tick_ = next_tick_.Add((missed + 1) * period_);
}

bool Ticker::Wait(StopRendezvous& stop) {
  while (true) {
    if (stop.TryTake()) return false;
    std::optional<Time> deadline;
    {
      std::lock_guard lock(mutex_);
      CatchUpLocked(clock_.Now());
      if (pending_) {
        pending_ = false;
        return true;
      }
      if (!stopped_) deadline = next_tick_;
    }
    if (clock_.SleepUntil(deadline, stop)) return false;
  }
}

void Ticker::Stop() {
  std::lock_guard lock(mutex_);
  CatchUpLocked(clock_.Now());
  stopped_ = true;
}

}  // namespace zentiq
