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

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}

  Time Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Sleepers whose deadline is reached leave the list at once, so that
  // AwaitSleeper() only ever sees sleeps that are still going on.
  void Set(Time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      it = it->second && !now_.Before(*it->second) ? sleepers_.erase(it) : std::next(it);
    }
    changed_.notify_all();
  }
  void Advance(Duration d) { Set(Now().Add(d)); }

  bool SleepUntil(const std::optional<Time>& deadline, StopRendezvous& stop) override {
    uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (deadline && !now_.Before(*deadline)) return stop.TryTake();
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

  // Blocks until some thread sleeps with exactly `deadline` (nullopt: waits
  // for the stop signal only). False after kPatience.
  bool AwaitSleeper(const std::optional<Time>& deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& [id, d] : sleepers_) {
        if (d == deadline) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Time now_;
  uint64_t last_id_ = 0;
  std::map<uint64_t, std::optional<Time>> sleepers_;
};

}  // namespace zentiq::testing
