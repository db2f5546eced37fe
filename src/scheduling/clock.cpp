/*
 * Implements the wall and monotonic clocks on the standard library's clocks, with sleeps that wait
 * on the StopRendezvous so that a stop request can end them.
 */
#include "scheduling/clock.h"

#include <chrono>

namespace zentiq {
namespace {

// Longest single sleep: keeps far deadlines inside the range of
// system_clock; a sleep that ends early only costs one more look.
constexpr Duration kLongestSleep = 24 * kHour;

class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

  bool SleepUntil(const std::optional<Time>& deadline, StopRendezvous& stop) override {
    if (!deadline) {
      stop.Wait();
      return true;
    }
    const Duration remaining = deadline->Sub(Now());
    // The deadline has already passed, but a pending request still has to be taken and win over
    // it.
    if (remaining <= Duration::zero()) return stop.TryTake();
    // A deadline 30 hours away sleeps 24 hours here and returns false; the caller looks again and
    // sleeps the other 6.
    if (remaining > kLongestSleep) return stop.WaitUntil(std::chrono::system_clock::now() + kLongestSleep);
    return stop.WaitUntil(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(deadline->ToSysTime()));
  }

  Duration MonotonicNow() override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }

  bool SleepUntilMonotonic(const std::optional<Duration>& deadline, StopRendezvous& stop) override {
    if (!deadline) {
      stop.Wait();
      return true;
    }
    return stop.WaitUntil(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline)));
  }
};

}  // namespace

Clock& SystemClock() {
  // Constructed on the first call, which the language makes safe when several threads arrive
  // together.
  static RealClock clock;
  return clock;
}

}  // namespace zentiq
