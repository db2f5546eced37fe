// The clocks that schedules read and that loops sleep on: the wall clock,
// which the cron runner follows as it is set, and a monotonic clock, which
// periodic tasks tick on so that setting the wall clock moves no tick. The
// process uses SystemClock(); tests substitute a clock they move by hand.
//
// Thread safety: implementations must allow every member to be called from
// any number of threads at once.
#pragma once

#include <optional>

#include "core/duration.h"
#include "core/stop_rendezvous.h"
#include "core/time.h"

namespace zentiq {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time (in any zone; callers convert it).
  virtual Time Now() = 0;

  // Blocks until Now() reaches `deadline` or `stop` holds a stop request.
  // Takes the request and returns true in the second case; when both hold,
  // the request wins. Without a deadline it waits for the request only.
  // Returns false when the deadline has passed, and may also return false
  // earlier: callers read the clock again and sleep once more if needed.
  // The caller must have called stop.BeginLoop().
  virtual bool SleepUntil(const std::optional<Time>& deadline, StopRendezvous& stop) = 0;

  // A reading of a clock that moves forward at the pace of real time,
  // whatever is done to the wall clock. Counted from an arbitrary start:
  // only differences between readings mean anything.
  virtual Duration MonotonicNow() = 0;

  // SleepUntil() with a deadline on MonotonicNow().
  virtual bool SleepUntilMonotonic(const std::optional<Duration>& deadline, StopRendezvous& stop) = 0;
};

// The machine's clocks. SleepUntil does not poll: it sleeps until the
// deadline, and a wall clock that is set forward ends the sleep at once.
// The monotonic clock is std::chrono::steady_clock. The returned clock lives
// for the whole process.
Clock& SystemClock();

}  // namespace zentiq
