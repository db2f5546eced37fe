// A clock that tests move by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/stop_rendezvous.h"
#include "core/time.h"
#include "scheduling/clock.h"

namespace zentiq::testing {

// Generous bound for waiting on other threads; only reached on failure.
inline constexpr std::chrono::seconds kPatience{20};

// Its monotonic clock starts at zero and moves only when time passes
// (Set, Advance); SetWallClock sets the wall clock alone, as an operator
// or a time service would.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  Duration MonotonicNow() override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }

  // Time passes until the wall clock reads `t` (when `t` is later than the
  // clock; an earlier `t` sets the wall clock back and no time passes).
  void Set(Time t) {
    std::lock_guard lock(mutex_);
    if (now_.Before(t)) monotonic_ += t.Sub(now_);
    now_ = t;
    WakeLocked();
  }
  void Advance(Duration d) { Set(Now().Add(d)); }
  // The wall clock is set to `t`; no time passes.
  void SetWallClock(Time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    WakeLocked();
  }

  bool SleepUntil(const std::optional<Time>& deadline, StopRendezvous& stop) override {
    return Sleep(Deadline{.wall = deadline}, stop);
  }
  bool SleepUntilMonotonic(const std::optional<Duration>& deadline, StopRendezvous& stop) override {
    return Sleep(Deadline{.monotonic = deadline}, stop);
  }

  // Blocks until some thread sleeps with exactly `deadline` on the wall
  // clock (nullopt: waits for the stop signal only, on either clock). False
  // after kPatience.
  bool AwaitSleeper(const std::optional<Time>& deadline) {
    return AwaitMatchingSleeper([&](const Deadline& d) { return d.wall == deadline && (deadline || !d.monotonic); });
  }
  // The same for a sleeper on the monotonic clock.
  bool AwaitMonotonicSleeper(Duration deadline) {
    return AwaitMatchingSleeper([&](const Deadline& d) { return d.monotonic == deadline; });
  }

 private:
  struct Deadline {
    std::optional<Time> wall;
    std::optional<Duration> monotonic;
  };

  bool ReachedLocked(const Deadline& d) const {
    return (d.wall && !now_.Before(*d.wall)) || (d.monotonic && monotonic_ >= *d.monotonic);
  }

  // Sleepers whose deadline is reached leave the list at once, so that
  // AwaitSleeper() only ever sees sleeps that are still going on.
  void WakeLocked() {
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      it = ReachedLocked(it->second) ? sleepers_.erase(it) : std::next(it);
    }
    changed_.notify_all();
  }

  bool Sleep(const Deadline& deadline, StopRendezvous& stop) {
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (ReachedLocked(deadline)) return stop.TryTake();
      id = ++last_id_;
      sleepers_.emplace(id, deadline);
      changed_.notify_all();
    }
    // The stop signal has no hook for this clock's changes: look at both
    // every millisecond.
    while (true) {
      if (stop.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) {
        std::lock_guard lock(mutex_);
        sleepers_.erase(id);
        return true;
      }
      std::lock_guard lock(mutex_);
      if (!sleepers_.contains(id)) return false;
    }
  }

  template <typename Matches>
  bool AwaitMatchingSleeper(Matches matches) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& [id, d] : sleepers_) {
        if (matches(d)) return true;
      }
      return false;
    });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Time now_;
  Duration monotonic_{0};
  uint64_t last_id_ = 0;
  std::map<uint64_t, Deadline> sleepers_;
};

}  // namespace zentiq::testing
